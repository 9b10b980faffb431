/* The stand-in library's six operations against a running port emulator:
 * what the elements rely on, including the corners they reach only
 * sometimes (short reads across chunks, a new handle from a switch, the
 * port going away). */
#include "emulator.h"
#include "quorvel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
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
