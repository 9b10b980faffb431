/* The stand-in library's six operations against a running port emulator:
 * what the elements rely on, including the corners they reach only
 * sometimes (short reads across chunks, a new handle from a switch, the
 * port going away). */
#include "emulator.h"
#include "quorvel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

DeviceParams capture_params (int rate) { return { rate, 2, 1, 0 }; }
DeviceParams playback_params () { return { 16000, 2, 1, 1 }; }

bool
wait_readable (int fd, short events = POLLIN)
{
  struct pollfd p = { fd, events, 0 };
  return poll (&p, 1, 2000) == 1;
}

int64_t
usec (const struct timeval &tv)
{
  return static_cast<int64_t> (tv.tv_sec) * 1000000 + tv.tv_usec;
}

/* reads of odd sizes cut chunks anywhere; each must go straight on with the
 * port's sequence and report the capture time of its own last sample */
TEST (Library, ShortReadsKeepSequenceAndPerByteTimes)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  DeviceParams params = capture_params (16000);
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0) << strerror (errno);

  const int sizes[] = { 1, 3, 7, 1000, 333, 2 };
  std::vector<unsigned char> bytes;
  int64_t first_time = -1;
  size_t first_bytes = 0;
  for (int i = 0; bytes.size () < 16000; ++i) {
    unsigned char buf[1000];
    struct timeval tv = { 0, 0 };
    ASSERT_TRUE (wait_readable (h)) << "no data within 2 s";
    int n = quorvel_read (h, buf, sizes[i % 6], &tv);
    if (n < 0 && errno == EAGAIN)
      continue;
    ASSERT_GT (n, 0) << strerror (errno);
    ASSERT_LE (n, sizes[i % 6]);
    bytes.insert (bytes.end (), buf, buf + n);
    if (first_time < 0) {
      first_time = usec (tv);
      first_bytes = bytes.size ();
    } else {
      /* samples between the one holding the first read's last byte and
       * the one holding this read's */
      int64_t samples = (bytes.size () - 1) / 2 - (first_bytes - 1) / 2;
      ASSERT_NEAR (usec (tv) - first_time, samples * 1000000 / 16000, 2) <<
          "read " << i;
    }
  }
  for (size_t i = 0; i + 1 < bytes.size (); i += 2)
    ASSERT_EQ (bytes[i] | bytes[i + 1] << 8, static_cast<int> ((i / 2) &
            0xffff)) << "byte " << i;
  EXPECT_EQ (quorvel_close (h), 0);
}

/* a switch hands back a new descriptor of the same stream and lets go of
 * the old one; a refused switch leaves no handle at all */
TEST (Library, InputSwitchReplacesTheHandle)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count", "--mic", "count"})) <<
      port.error ();
  DeviceParams params = capture_params (8000);
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0) << strerror (errno);

  unsigned char buf[64];
  struct timeval tv;
  ASSERT_TRUE (wait_readable (h));
  int n = quorvel_read (h, buf, 2, &tv);
  ASSERT_EQ (n, 2);
  int moved = quorvel_set_input_type (&params, port.socket ().c_str (), h, 0,
      2);
  ASSERT_GE (moved, 0);
  EXPECT_NE (moved, h);
  EXPECT_EQ (fcntl (h, F_GETFD), -1) << "the old handle is still open";
  ASSERT_TRUE (wait_readable (moved));
  n = quorvel_read (moved, buf, 2, &tv);
  ASSERT_EQ (n, 2);
  EXPECT_EQ (buf[0] | buf[1] << 8, 1) << "the stream did not go straight on";
  EXPECT_EQ (quorvel_close (moved), 0);

  Emulator refusing;
  ASSERT_TRUE (refusing.start ({"--fail-switch"})) << refusing.error ();
  h = quorvel_open (&params, refusing.socket ().c_str ());
  ASSERT_GE (h, 0);
  EXPECT_LT (quorvel_set_input_type (&params, refusing.socket ().c_str (), h,
          1, 2), 0);
  EXPECT_EQ (fcntl (h, F_GETFD), -1) << "a refused switch leaked the handle";
  /* what the elements hand to close after a refused switch */
  EXPECT_NE (quorvel_close (-1), 0);
}

/* --fail-switch refuses every switch, or only those to the input it names,
 * for capture and playback handles alike: a refused switch can come in
 * the middle of a stream that a switch to the other input keeps going */
TEST (Library, FailSwitchRefusesTheInputItNames)
{
  const struct {
    std::vector<std::string> args;
    bool line_refused, mic_refused;
  } cases[] = {
    {{"--fail-switch"}, true, true},
    {{"--fail-switch", "mic"}, false, true},
    {{"--fail-switch", "line"}, true, false},
    {{}, false, false},
  };
  for (const auto & c : cases) {
    std::string name;
    for (const auto & a : c.args)
      name += a + " ";
    SCOPED_TRACE (name);
    Emulator port;
    ASSERT_TRUE (port.start (c.args)) << port.error ();
    for (bool capture : {true, false}) {
      SCOPED_TRACE (capture ? "capture" : "playback");
      DeviceParams params = capture ? capture_params (16000) :
          playback_params ();
      int h = quorvel_open (&params, port.socket ().c_str ());
      ASSERT_GE (h, 0) << strerror (errno);
      for (int selection : {1, 0, 1}) {
        const bool refused = selection ? c.line_refused : c.mic_refused;
        errno = 0;
        int moved = quorvel_set_input_type (&params, port.socket ().c_str (),
            h, selection, 2);
        if (refused) {
          EXPECT_LT (moved, 0) << "selection " << selection;
          EXPECT_EQ (errno, EIO);
          /* the library let go of the handle: open again */
          h = quorvel_open (&params, port.socket ().c_str ());
          ASSERT_GE (h, 0) << strerror (errno);
        } else {
          ASSERT_GE (moved, 0) << "selection " << selection << ": " <<
              strerror (errno);
          h = moved;
        }
      }
      EXPECT_EQ (quorvel_close (h), 0);
    }
  }
}

/* one capture and one playback at a time, as a real port: a second open in
 * a direction already open is refused with EBUSY, and the direction is free
 * again as soon as its handle is closed */
TEST (Library, SecondOpenInTheSameDirectionIsBusy)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  DeviceParams capture = capture_params (16000);
  DeviceParams playback = playback_params ();
  const char *path = port.socket ().c_str ();

  int c1 = quorvel_open (&capture, path);
  ASSERT_GE (c1, 0) << strerror (errno);
  int p1 = quorvel_open (&playback, path);
  ASSERT_GE (p1, 0) << "capture and playback together: " << strerror (errno);
  for (DeviceParams *params : {&capture, &playback}) {
    errno = 0;
    EXPECT_LT (quorvel_open (params, path), 0);
    EXPECT_EQ (errno, EBUSY);
  }
  /* at another rate too: the port has one clock */
  DeviceParams other = capture_params (8000);
  EXPECT_LT (quorvel_open (&other, path), 0);
  EXPECT_EQ (errno, EBUSY);

  /* a switch hands over the same connection: it is no second open */
  int moved = quorvel_set_input_type (&capture, path, c1, 0, 2);
  ASSERT_GE (moved, 0) << strerror (errno);
  EXPECT_LT (quorvel_open (&capture, path), 0);
  EXPECT_EQ (errno, EBUSY);

  /* closed, and open again at once, as a stop and a start do */
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ (quorvel_close (moved), 0);
    moved = quorvel_open (&capture, path);
    ASSERT_GE (moved, 0) << "reopen " << i << ": " << strerror (errno);
  }
  EXPECT_EQ (quorvel_close (moved), 0);
  EXPECT_EQ (quorvel_close (p1), 0);
  int p2 = quorvel_open (&playback, path);
  ASSERT_GE (p2, 0) << strerror (errno);
  EXPECT_EQ (quorvel_close (p2), 0);
}

TEST (Library, OpenFailuresCarryTheSystemsErrno)
{
  Emulator busy;
  ASSERT_TRUE (busy.start ({"--refuse-open"})) << busy.error ();
  const std::string stale = busy.file ("stale.sock");
  int s = socket (AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  strcpy (addr.sun_path, stale.c_str ());
  ASSERT_EQ (bind (s, reinterpret_cast<struct sockaddr *> (&addr),
          sizeof (addr)), 0);
  close (s);

  const struct {
    std::string path;
    int err;
  } cases[] = {
    { busy.socket (), EBUSY },
    { stale, ECONNREFUSED },
    { busy.file ("nothing"), ENOENT },
  };
  for (const auto & c : cases) {
    DeviceParams params = capture_params (16000);
    errno = 0;
    EXPECT_LT (quorvel_open (&params, c.path.c_str ()), 0) << c.path;
    EXPECT_EQ (errno, c.err) << c.path << ": " << strerror (errno);
  }
}

/* the port closing its end is the end of the stream for a reader and an
 * error, not a signal, for a writer */
TEST (Library, DroppedConnectionEndsReadsAndFailsWrites)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--drop-after", "1000"})) << port.error ();
  DeviceParams params = capture_params (16000);
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  int total = 0, n = 0;
  unsigned char buf[4096];
  struct timeval tv;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE (wait_readable (h));
    n = quorvel_read (h, buf, sizeof (buf), &tv);
    if (n <= 0 && !(n < 0 && errno == EAGAIN))
      break;
    total += n > 0 ? n : 0;
  }
  EXPECT_EQ (n, 0);
  EXPECT_EQ (total, 1000);
  EXPECT_EQ (quorvel_close (h), 0);

  params = playback_params ();
  h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  int result = 0;
  std::vector<unsigned char> block (2048);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE (wait_readable (h, POLLOUT)) << "never writable";
    result = quorvel_write (h, block.data (), block.size ());
    if (result < 0 && errno != EAGAIN)
      break;
  }
  EXPECT_EQ (result, -1);
  EXPECT_EQ (errno, EPIPE);
  EXPECT_EQ (quorvel_close (h), 0);
}

TEST (Library, PartialWriteAcceptsAtMostTheLimit)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--partial-write", "700"})) << port.error ();
  DeviceParams params = playback_params ();
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  std::vector<unsigned char> block (2048);
  ASSERT_TRUE (wait_readable (h, POLLOUT));
  EXPECT_EQ (quorvel_write (h, block.data (), block.size ()), 700);
  EXPECT_EQ (quorvel_close (h), 0);
}

}  // namespace

namespace {

/* what playback received comes back out of capture, in order */
TEST (Library, LoopbackReturnsPlayedBytesToCapture)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--loopback"})) << port.error ();
  DeviceParams params = playback_params ();
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  std::vector<unsigned char> played (4096);
  for (size_t i = 0; i < played.size (); ++i)
    played[i] = static_cast<unsigned char> (i * 7 + 3);
  size_t sent = 0;
  while (sent < played.size ()) {
    ASSERT_TRUE (wait_readable (h, POLLOUT));
    int n = quorvel_write (h, played.data () + sent, played.size () - sent);
    ASSERT_TRUE (n > 0 || (n < 0 && errno == EAGAIN)) << strerror (errno);
    sent += n > 0 ? n : 0;
  }
  EXPECT_EQ (quorvel_close (h), 0);
  for (int i = 0; i < 200 && port.log ().find ("playback closed") ==
      std::string::npos; ++i)
    usleep (25000);

  params = capture_params (16000);
  h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  std::vector<unsigned char> got;
  while (got.size () < played.size ()) {
    unsigned char buf[4096];
    struct timeval tv;
    ASSERT_TRUE (wait_readable (h));
    int n = quorvel_read (h, buf, played.size () - got.size (), &tv);
    ASSERT_TRUE (n > 0 || (n < 0 && errno == EAGAIN)) << strerror (errno);
    got.insert (got.end (), buf, buf + (n > 0 ? n : 0));
  }
  EXPECT_EQ (got, played);
  EXPECT_EQ (quorvel_close (h), 0);
}

}  // namespace

namespace {

int64_t
now_us ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t> (ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

/* a writer that never waits for anything but POLLOUT gets no further than
 * the port plays, give or take the small socket buffer */
TEST (Library, PlaybackIsWritableOnlyAsFastAsThePortDrains)
{
  Emulator port;
  ASSERT_TRUE (port.start ({})) << port.error ();
  DeviceParams params = playback_params ();
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  std::vector<unsigned char> block (2048);
  int64_t accepted = 0;
  const int64_t start = now_us ();
  while (now_us () - start < 2000000) {
    ASSERT_TRUE (wait_readable (h, POLLOUT)) << "not writable for 2 s";
    int n = quorvel_write (h, block.data (), block.size ());
    ASSERT_TRUE (n > 0 || (n < 0 && errno == EAGAIN)) << strerror (errno);
    accepted += n > 0 ? n : 0;
  }
  const double seconds = (now_us () - start) / 1e6;
  printf ("playback: %lld bytes accepted in %.2f s (port rate 32000 bytes/s)\n",
      static_cast<long long> (accepted), seconds);
  EXPECT_GT (accepted, 0.9 * 32000 * seconds);
  EXPECT_LT (accepted, 32000 * seconds + 20000);
  EXPECT_EQ (quorvel_close (h), 0);
}

}  // namespace

namespace {

/* any node that is not the emulator's socket is read directly, each read
 * stamped when it completes on the clock the elements expect */
TEST (Library, PlainNodeReadsAreStampedOnTheMonotonicClock)
{
  char dir[] = "/tmp/quorvel-fifo-XXXXXX";
  ASSERT_NE (mkdtemp (dir), nullptr) << strerror (errno);
  const std::string fifo = std::string (dir) + "/port";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0) << strerror (errno);
  DeviceParams params = capture_params (16000);
  int h = quorvel_open (&params, fifo.c_str ());
  ASSERT_GE (h, 0) << strerror (errno);
  int feed = open (fifo.c_str (), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE (feed, 0) << strerror (errno);

  /* nothing to read: no stamp either */
  unsigned char buf[64];
  struct timeval tv = { 7, 7 };
  errno = 0;
  EXPECT_EQ (quorvel_read (h, buf, sizeof (buf), &tv), -1);
  EXPECT_EQ (errno, EAGAIN);
  EXPECT_EQ (tv.tv_sec, 7);
  EXPECT_EQ (tv.tv_usec, 7);

  int64_t last = -1;
  for (unsigned char round = 0; round < 3; ++round) {
    const unsigned char data[5] = { round, 1, 2, 3, 4 };
    ASSERT_EQ (write (feed, data, sizeof (data)), 5);
    const int64_t before = now_us ();
    ASSERT_EQ (quorvel_read (h, buf, sizeof (buf), &tv), 5);
    const int64_t after = now_us ();
    EXPECT_EQ (memcmp (buf, data, sizeof (data)), 0);
    EXPECT_GE (tv.tv_usec, 0);
    EXPECT_LT (tv.tv_usec, 1000000);
    EXPECT_GE (usec (tv), before) << "round " << int (round);
    EXPECT_LE (usec (tv), after) << "round " << int (round);
    EXPECT_GT (usec (tv), last);
    last = usec (tv);
    usleep (2000);
  }

  /* a plain node has one input: the switch keeps the handle */
  EXPECT_EQ (quorvel_set_input_type (&params, fifo.c_str (), h, 0, 2), h);
  EXPECT_EQ (fcntl (h, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  close (feed);
  EXPECT_EQ (quorvel_close (h), 0);
  unlink (fifo.c_str ());
  rmdir (dir);
}

}  // namespace

namespace {

std::string
ppm_arg (double ppm)
{
  char text[32];
  snprintf (text, sizeof (text), "%+.0f", ppm);
  return text;
}

/* the README quotes the program's own help */
TEST (Library, ReadmeQuotesTheHelpText)
{
  std::string help, readme;
  char buf[4096];
  size_t n;
  FILE *p = popen (QUORVEL_PORT_BIN " --help", "r");
  ASSERT_NE (p, nullptr);
  while ((n = fread (buf, 1, sizeof (buf), p)) > 0)
    help.append (buf, n);
  EXPECT_EQ (pclose (p), 0);
  FILE *f = fopen (QUORVEL_README, "r");
  ASSERT_NE (f, nullptr) << QUORVEL_README;
  while ((n = fread (buf, 1, sizeof (buf), f)) > 0)
    readme.append (buf, n);
  fclose (f);

  const std::string heading = "### Command line\n\n```\n";
  size_t from = readme.find (heading);
  ASSERT_NE (from, std::string::npos) << "no quoted command line";
  from += heading.size ();
  const size_t to = readme.find ("```\n", from);
  ASSERT_NE (to, std::string::npos);
  EXPECT_EQ (readme.substr (from, to - from), help);
}

std::string
read_text (const char *path)
{
  std::string text;
  char buf[4096];
  size_t n;
  FILE *f = fopen (path, "r");
  if (!f)
    return text;
  while ((n = fread (buf, 1, sizeof (buf), f)) > 0)
    text.append (buf, n);
  fclose (f);
  return text;
}

/* the README quotes the test command's last line as the script prints it:
 * its $variables read as N */
TEST (Library, ReadmeQuotesTheTestCommandsLastLine)
{
  const std::string script = read_text (QUORVEL_TEST_SCRIPT);
  const std::string readme = read_text (QUORVEL_README);
  ASSERT_FALSE (readme.empty ()) << QUORVEL_README;
  const size_t at = script.rfind ("echo \"tests: ");
  ASSERT_NE (at, std::string::npos) << "no tests line in " QUORVEL_TEST_SCRIPT;
  const size_t end = script.find ('"', at + 6);
  std::string printed;
  for (size_t i = at + 6; i < end; i++) {
    if (script[i] == '$') {
      printed += 'N';
      while (i + 1 < end && (isalnum (script[i + 1]) || script[i + 1] == '_'))
        i++;
    } else {
      printed += script[i];
    }
  }
  int quoted = 0;
  for (size_t q = readme.find ("`tests: "); q != std::string::npos;
      q = readme.find ("`tests: ", q + 1), quoted++)
    EXPECT_EQ (readme.substr (q + 1, readme.find ('`', q + 1) - q - 1),
        printed);
  EXPECT_GT (quoted, 0) << "the README does not quote the line";
}

TEST (Library, DriftTakesADecimalWithinTenPercent)
{
  for (const char *good : { "0", "-100000", "+1000", "50.5", "100000.000" }) {
    Emulator port;
    EXPECT_TRUE (port.start ({"--drift", good})) << good << ": " <<
        port.error ();
  }
  for (const char *bad : { "100000.5", "-100001", "1e3", "0x10", "abc", "",
          "5.", "nan" }) {
    Emulator port;
    EXPECT_FALSE (port.start ({"--drift", bad})) << "took " << bad;
    EXPECT_NE (port.error ().find ("usage: quorvel-port"), std::string::npos)
        << bad << ": " << port.error ();
  }
}

/* the drifted number of samples, spaced by the drifted rate in the chunks'
 * capture times, which still stay near the time they arrive */
TEST (Library, CaptureFollowsTheDriftingPortClockOnMonotonicTime)
{
  for (double ppm : { 0.0, 50000.0, -50000.0 }) {
    SCOPED_TRACE ("drift " + ppm_arg (ppm));
    const double rate = 16000 * (1 + ppm / 1e6);
    Emulator port;
    ASSERT_TRUE (port.start ({"--drift", ppm_arg (ppm)})) << port.error ();
    DeviceParams params = capture_params (16000);
    const int64_t opened = now_us ();
    int h = quorvel_open (&params, port.socket ().c_str ());
    ASSERT_GE (h, 0) << strerror (errno);

    uint64_t bytes = 0, first_bytes = 0;
    int64_t first_time = -1, last_time = -1, last_arrival = -1;
    int64_t late_lag = INT64_MAX;
    while (now_us () - opened < 2000000) {
      unsigned char buf[8192];
      struct timeval tv;
      ASSERT_TRUE (wait_readable (h)) << "no data within 2 s";
      int n = quorvel_read (h, buf, sizeof (buf), &tv);
      const int64_t arrived = now_us ();
      if (n < 0 && errno == EAGAIN)
        continue;
      ASSERT_GT (n, 0) << strerror (errno);
      bytes += n;
      last_time = usec (tv);
      last_arrival = arrived;
      ASSERT_LE (last_time, arrived) << "a capture time in the future";
      if (first_time < 0) {
        first_time = last_time;
        first_bytes = bytes;
      }
      if (arrived - opened > 1500000)
        late_lag = std::min (late_lag, arrived - last_time);
    }
    EXPECT_EQ (quorvel_close (h), 0);

    const double spacing = (bytes - first_bytes) / 2 * 1e6 /
        (last_time - first_time);
    const double delivered = bytes / 2 * 1e6 / (last_arrival - opened);
    printf ("drift %s: capture times spaced at %.1f Hz, %.1f samples a "
        "second delivered, lag at the end %lld us (port %.1f Hz)\n",
        ppm_arg (ppm).c_str (), spacing, delivered,
        static_cast<long long> (late_lag), rate);
    EXPECT_NEAR (spacing, rate, rate * 0.001);
    EXPECT_NEAR (delivered, rate, rate * 0.02);
    /* stamps on the port's own time would be 75 ms or more off by now */
    EXPECT_LT (late_lag, 50000) << "capture times drift away from arrival";
  }
}

struct PlayLine {
  std::string kind;             /* "play" or "starve" */
  int64_t ns = 0;
  uint64_t offset = 0, length = 0;
  std::string sample;
};

std::vector<PlayLine>
read_play_log (const std::string & path)
{
  std::vector<PlayLine> lines;
  FILE *f = fopen (path.c_str (), "r");
  if (!f)
    return lines;
  char text[256];
  while (fgets (text, sizeof (text), f)) {
    PlayLine l;
    char sample[16] = "";
    long long ns = 0;
    unsigned long long a = 0, b = 0;
    if (sscanf (text, "play %lld %llu %llu %15s", &ns, &a, &b, sample) == 4) {
      l.kind = "play";
      l.offset = a;
      l.length = b;
      l.sample = sample;
    } else if (sscanf (text, "starve %lld %llu", &ns, &b) == 2) {
      l.kind = "starve";
      l.length = b;
    } else {
      l.kind = "bad";
      l.sample = text;
    }
    l.ns = ns;
    lines.push_back (l);
  }
  fclose (f);
  return lines;
}

/* byte i of the counting stream: sample i / 2 is its number mod 65536 */
unsigned char
count_byte (uint64_t i)
{
  return static_cast<unsigned char> (i & 1 ? i / 2 >> 8 : i / 2);
}

/* writes the counting stream in odd-sized pieces as fast as the port takes
 * it, until `until` (now_us); false when the port is not writable for 2 s */
bool
feed (int h, uint64_t * sent, int64_t until)
{
  unsigned char piece[2047];
  while (now_us () < until) {
    if (!wait_readable (h, POLLOUT))
      return false;
    for (size_t i = 0; i < sizeof (piece); ++i)
      piece[i] = count_byte (*sent + i);
    int n = quorvel_write (h, piece, sizeof (piece));
    if (n < 0 && errno != EAGAIN)
      return false;
    *sent += n > 0 ? n : 0;
  }
  return true;
}

/* "starved 12.345 ms" in the line that holds `prefix`, -1 if none */
double
starved_ms (const std::string & log, const std::string & prefix)
{
  size_t at = log.find (prefix);
  if (at == std::string::npos)
    return -1;
  size_t end = log.find ('\n', at);
  size_t s = log.rfind ("starved ", end);
  if (s == std::string::npos || s < at)
    return -1;
  return strtod (log.c_str () + s + 8, nullptr);
}

/* the play log accounts for every byte in order, and the port takes them
 * at its drifted pace */
TEST (Library, PlaybackDrainsAtTheDriftingPortsPace)
{
  for (double ppm : { 50000.0, -50000.0 }) {
    SCOPED_TRACE ("drift " + ppm_arg (ppm));
    const double rate = 32000 * (1 + ppm / 1e6);
    Emulator port;
    ASSERT_TRUE (port.start ({"--drift", ppm_arg (ppm), "--play-log",
                "@/play.log"})) << port.error ();
    DeviceParams params = playback_params ();
    const int64_t opened = now_us ();
    int h = quorvel_open (&params, port.socket ().c_str ());
    ASSERT_GE (h, 0);
    uint64_t sent = 0;
    ASSERT_TRUE (feed (h, &sent, opened + 2000000)) << strerror (errno);
    EXPECT_EQ (quorvel_close (h), 0);
    ASSERT_TRUE (port.wait_log ("playback closed", 5000)) << port.log ();
    const int64_t closed = now_us ();

    const auto lines = read_play_log (port.file ("play.log"));
    uint64_t taken = 0;
    /* bytes taken against time, fitted past the start while the writer
     * kept the socket full: a tick that found it empty is one point */
    double n = 0, st = 0, sb = 0, stt = 0, stb = 0;
    int starves = 0;
    for (const auto & l : lines) {
      ASSERT_NE (l.kind, "bad") << l.sample;
      /* a writer that was late: the test of starvation looks at those */
      if (l.kind == "starve") {
        ++starves;
        continue;
      }
      ASSERT_EQ (l.offset, taken) << "a chunk missing or out of order";
      ASSERT_GT (l.length, 0u);
      ASSERT_GE (l.ns / 1000, opened);
      ASSERT_LE (l.ns / 1000, closed);
      const uint64_t first = l.offset + (l.offset & 1);
      const std::string sample = first + 2 <= l.offset + l.length ?
          std::to_string (first / 2 & 0xffff) : "-";
      ASSERT_EQ (l.sample, sample) << "chunk at " << l.offset;
      taken += l.length;
      const double t = (l.ns / 1000 - opened) / 1e6;
      if (t > 0.3 && t < 1.9) {
        n += 1;
        st += t;
        sb += taken;
        stt += t * t;
        stb += t * taken;
      }
    }
    EXPECT_EQ (taken, sent);
    ASSERT_GT (n, 100) << lines.size () << " lines";
    const double measured = (n * stb - st * sb) / (n * stt - st * st);
    printf ("drift %s: the port took %.1f bytes a second (port %.1f), "
        "%d starvations\n", ppm_arg (ppm).c_str (), measured, rate, starves);
    EXPECT_NEAR (measured, rate, rate * 0.015);
  }
}

/* a writer that pauses starves the port for about as long; one that keeps
 * it fed, or has not started yet, does not */
TEST (Library, StarvationIsReportedOnlyWhileAStartedWriterPauses)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--play-log", "@/play.log"})) << port.error ();
  DeviceParams params = playback_params ();

  /* fed throughout, after a wait before its first byte */
  int h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  usleep (300000);
  uint64_t sent = 0;
  ASSERT_TRUE (feed (h, &sent, now_us () + 1000000)) << strerror (errno);
  EXPECT_EQ (quorvel_close (h), 0);
  ASSERT_TRUE (port.wait_log ("playback closed", 5000)) << port.log ();
  const double fed_ms = starved_ms (port.log (), "playback closed");
  const size_t fed_lines = read_play_log (port.file ("play.log")).size ();

  /* a pause of 300 ms in the middle */
  h = quorvel_open (&params, port.socket ().c_str ());
  ASSERT_GE (h, 0);
  sent = 0;
  ASSERT_TRUE (feed (h, &sent, now_us () + 500000)) << strerror (errno);
  const int64_t paused = now_us ();
  usleep (300000);
  const int64_t resumed = now_us ();
  ASSERT_TRUE (feed (h, &sent, now_us () + 500000)) << strerror (errno);
  EXPECT_EQ (quorvel_close (h), 0);
  ASSERT_TRUE (port.wait_log ("playback closed after " + std::to_string
          (sent), 5000)) << port.log ();
  const std::string closing = "playback closed after " +
      std::to_string (sent) + " bytes at ";
  const double paused_ms = starved_ms (port.log (), closing);

  const auto lines = read_play_log (port.file ("play.log"));
  std::vector<PlayLine> fed_starves, starves;
  for (size_t i = 0; i < lines.size (); ++i) {
    ASSERT_NE (lines[i].kind, "bad") << lines[i].sample;
    if (lines[i].kind == "starve")
      (i < fed_lines ? fed_starves : starves).push_back (lines[i]);
  }
  EXPECT_EQ (port.stop (), 0);
  const double total_ms = starved_ms (port.log (), "playback received ");
  printf ("starved %.3f ms fed, %.3f ms with a 300 ms pause, %.3f ms in "
      "all\n", fed_ms, paused_ms, total_ms);

  EXPECT_GE (fed_ms, 0) << port.log ();
  EXPECT_LT (fed_ms, 50) << "counted the wait before the first byte?";
  double logged_ms = 0;
  for (const auto & s : fed_starves)
    logged_ms += s.length / 1e6;
  EXPECT_NEAR (fed_ms, logged_ms, 0.01);

  /* the port runs dry after the writer stops, once its small cushion is
   * played, and plays again as soon as the writer is back */
  ASSERT_FALSE (starves.empty ()) << port.log ();
  const PlayLine & gap = *std::max_element (starves.begin (), starves.end (),
      [](const PlayLine & a, const PlayLine & b) {
        return a.length < b.length;
      });
  const int64_t gap_start = gap.ns / 1000;
  const int64_t gap_end = gap_start + static_cast<int64_t> (gap.length / 1000);
  EXPECT_GE (gap_start, paused);
  EXPECT_LE (gap_start, paused + 200000);
  EXPECT_GE (gap_end, resumed - 40000);
  EXPECT_LE (gap_end, resumed + 150000);
  EXPECT_GT (paused_ms, 100);
  EXPECT_LT (paused_ms, 600);
  logged_ms = 0;
  for (const auto & s : starves)
    logged_ms += s.length / 1e6;
  EXPECT_NEAR (paused_ms, logged_ms, 0.01);
  EXPECT_NEAR (total_ms, fed_ms + paused_ms, 0.01);
}

/* the playback options that tests of other formats, of a port that stops
 * and of a closing player use: a frame of 8 bytes drains four times the
 * bytes; a stopped port takes nothing meanwhile and does not count it as
 * starvation, then goes on; a closing writer loses what was not taken */
TEST (Library, PlaybackFramesStopsAndClosesAsAsked)
{
  DeviceParams params = playback_params ();
  {
    SCOPED_TRACE ("--frame-bytes 8");
    Emulator port;
    ASSERT_TRUE (port.start ({"--frame-bytes", "8"})) << port.error ();
    int h = quorvel_open (&params, port.socket ().c_str ());
    ASSERT_GE (h, 0);
    uint64_t sent = 0;
    ASSERT_TRUE (feed (h, &sent, now_us () + 300000));
    const uint64_t before = sent;
    const int64_t from = now_us ();
    ASSERT_TRUE (feed (h, &sent, from + 1000000));
    const double rate = (sent - before) / ((now_us () - from) / 1e6);
    EXPECT_NEAR (rate, 128000, 128000 * 0.05);
    EXPECT_EQ (quorvel_close (h), 0);
  }
  {
    SCOPED_TRACE ("--stop-playback 0.5:0.5");
    Emulator port;
    ASSERT_TRUE (port.start ({"--stop-playback", "0.5:0.5", "--play-log",
                "@/play.log"})) << port.error ();
    const int64_t opened = now_us ();
    int h = quorvel_open (&params, port.socket ().c_str ());
    ASSERT_GE (h, 0);
    uint64_t sent = 0;
    ASSERT_TRUE (feed (h, &sent, opened + 2000000));
    EXPECT_EQ (quorvel_close (h), 0);
    ASSERT_TRUE (port.wait_log ("playback closed", 5000)) << port.log ();
    int64_t longest = 0, last = opened * 1000;
    for (const auto & l : read_play_log (port.file ("play.log"))) {
      EXPECT_EQ (l.kind, "play") << "a stop is no starvation";
      longest = std::max (longest, l.ns - last);
      last = l.ns;
    }
    EXPECT_GT (longest, 450000000) << "no pause in what the port took";
    EXPECT_LT (longest, 600000000);
    /* 1.5 s of playing, give or take the socket's block */
    EXPECT_NEAR (static_cast<double> (sent), 1.5 * 32000, 4096 + 640);
  }
  for (bool drops : { false, true }) {
    SCOPED_TRACE (drops ? "--close-drops" : "default");
    Emulator port;
    std::vector<std::string> args = { "--record", "@/got.wav" };
    if (drops)
      args.push_back ("--close-drops");
    ASSERT_TRUE (port.start (args)) << port.error ();
    int h = quorvel_open (&params, port.socket ().c_str ());
    ASSERT_GE (h, 0);
    unsigned char block[2048] = { 1 };
    ASSERT_TRUE (wait_readable (h, POLLOUT));
    ASSERT_EQ (quorvel_write (h, block, sizeof (block)), 2048);
    EXPECT_EQ (quorvel_close (h), 0);
    ASSERT_TRUE (port.wait_log ("playback closed after ", 5000));
    const std::string log = port.log ();
    const size_t at = log.find ("playback closed after ");
    const long got = atol (log.c_str () + at + 22);
    if (drops)
      EXPECT_LT (got, 2048) << log;
    else
      EXPECT_EQ (got, 2048) << log;
  }
}

}  // namespace
