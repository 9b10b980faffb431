/* quorvel-port: the far end of a synchronous serial audio port, in software.
 *
 * Serves one emulated port on a Unix-domain stream socket; the socket's path
 * is what the elements take as their "device". The stand-in libquorvel talks
 * to it in the format of quorvelwire.h. Capture delivers 16-bit mono samples
 * at the rate the element opened with, paced by absolute deadlines on
 * CLOCK_MONOTONIC; playback drains what it is sent at the port's rate. The
 * port's sample clock may drift against CLOCK_MONOTONIC (--drift), as a real
 * port's crystal does. Runs until SIGINT or SIGTERM, then prints what it
 * moved and how long playback starved.
 */
#include "quorvelwire.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

namespace wire = quorvel_wire;

constexpr int64_t kNsPerSec = 1000000000;
constexpr int64_t kTickNs = 10 * 1000000;         /* one chunk per tick */
constexpr int kPollMs = 50;                       /* how soon a stop shows */
constexpr uint32_t kMaxChunkSamples = 16384;

/* value * mul / div without overflowing 64 bits for any run length (no
 * 128-bit type on 32-bit targets) */
uint64_t
scale (uint64_t value, uint64_t mul, uint64_t div)
{
  return value / div * mul + value % div * mul / div;
}

/* the port's sample clock against CLOCK_MONOTONIC: port time = monotonic
 * time * mul / div. mul and div stay near 1e9, so scale never overflows
 * (value % div * mul < 2^63) */
struct PortClock {
  uint64_t mul = 1, div = 1;

  uint64_t port_ns (uint64_t mono_ns) const { return scale (mono_ns, mul, div); }
  uint64_t mono_ns (uint64_t port_ns) const { return scale (port_ns, div, mul); }
};

/* PPM as [+-]digits[.digits], within +-100000, to the nearest 0.001 ppm */
bool
parse_drift (const char *text, PortClock * clock)
{
  const char *p = text + (*text == '+' || *text == '-');
  size_t digits = strspn (p, "0123456789");
  if (digits == 0)
    return false;
  if (p[digits] == '.') {
    size_t decimals = strspn (p + digits + 1, "0123456789");
    if (decimals == 0)
      return false;
    digits += 1 + decimals;
  }
  if (p[digits] != '\0')
    return false;
  double ppm = strtod (text, nullptr);
  if (!(std::fabs (ppm) <= 100000))
    return false;
  const int64_t ppb = std::llround (ppm * 1000);
  uint64_t mul = 1000000000 + ppb, div = 1000000000;
  uint64_t a = mul, b = div;
  while (b) {
    uint64_t r = a % b;
    a = b;
    b = r;
  }
  clock->mul = mul / a;
  clock->div = div / a;
  return true;
}

void
usage (FILE * out)
{
  /* README.md quotes this text: change both together */
  fprintf (out,
      "usage: quorvel-port [options] SOCKET\n"
      "Serves one emulated port on the Unix-domain socket SOCKET.\n"
      "  --line SIGNAL       line input (default tone:440)\n"
      "  --mic SIGNAL        microphone input (default tone:1000)\n"
      "                      SIGNAL: tone:HZ, wav:FILE (16-bit PCM, first channel,\n"
      "                      looped) or count (sample n is n mod 65536)\n"
      "  --record FILE       write what playback receives to a WAV file\n"
      "  --loopback          capture delivers what playback received\n"
      "  --drift PPM         the port's clock runs PPM parts per million fast\n"
      "                      (negative: slow) against CLOCK_MONOTONIC, for\n"
      "                      capture and playback alike; -100000 to 100000,\n"
      "                      rounded to 0.001 (default 0)\n"
      "  --play-log FILE     log each chunk playback takes and each time it\n"
      "                      starves: lines \"play NS OFFSET BYTES SAMPLE\" and\n"
      "                      \"starve NS LENGTH\"\n"
      "  --frame-bytes N     playback plays N bytes a frame (default 2: 16-bit\n"
      "                      mono), for streams in other formats\n"
      "  --stop-playback AT:SECONDS\n"
      "                      playback takes nothing from AT to AT + SECONDS\n"
      "                      seconds after it opened: the port stands still\n"
      "                      and then plays on from where it stopped\n"
      "  --close-drops       a playback connection that closes loses what the\n"
      "                      port has not taken yet, as a closed port does\n"
      "faults, for tests:\n"
      "  --refuse-open       answer every open with EBUSY\n"
      "  --drop-after N      close each data connection after N bytes\n"
      "  --partial-write N   a write accepts at most N bytes\n"
      "  --stall             never deliver capture, never drain playback\n"
      "  --fail-switch [INPUT]\n"
      "                      refuse input switches (EIO): every one, or only\n"
      "                      those to INPUT (mic or line)\n");
}

int64_t
now_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNsPerSec + ts.tv_nsec;
}

/* "12.345 ms" */
std::string
millis (uint64_t ns)
{
  char text[32];
  snprintf (text, sizeof (text), "%llu.%03llu ms",
      static_cast<unsigned long long> (ns / 1000000),
      static_cast<unsigned long long> (ns / 1000 % 1000));
  return text;
}

void
sleep_until (int64_t deadline)
{
  struct timespec ts = { static_cast<time_t> (deadline / kNsPerSec),
    static_cast<long> (deadline % kNsPerSec) };
  while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) ==
      EINTR) {
  }
}

struct Signal {
  enum Kind { kTone, kWav, kCount } kind = kTone;
  double hz = 440;
  std::vector<int16_t> samples;

  int16_t at (uint64_t n, int rate) const
  {
    switch (kind) {
      case kCount:
        return static_cast<int16_t> (static_cast<uint16_t> (n));
      case kWav:
        return samples[n % samples.size ()];
      case kTone:
      default:{
        /* phase from the sample number alone: continuous across switches */
        double cycles = std::fmod (hz * static_cast<double> (n), rate);
        return static_cast<int16_t> (16384.0 * std::sin (2 * M_PI * cycles /
                rate));
      }
    }
  }
};

bool
load_wav (const char *path, std::vector<int16_t> *out)
{
  FILE *f = fopen (path, "rb");
  if (!f)
    return false;
  std::vector<unsigned char> data;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread (buf, 1, sizeof (buf), f)) > 0)
    data.insert (data.end (), buf, buf + n);
  fclose (f);

  auto u16 = [&](size_t o) { return data[o] | data[o + 1] << 8; };
  auto u32 = [&](size_t o) {
    return static_cast<uint32_t> (u16 (o) | u16 (o + 2) << 16);
  };
  if (data.size () < 12 || memcmp (&data[0], "RIFF", 4) ||
      memcmp (&data[8], "WAVE", 4))
    return false;
  int channels = 0, bits = 0;
  for (size_t o = 12; o + 8 <= data.size ();) {
    uint32_t size = u32 (o + 4);
    if (!memcmp (&data[o], "fmt ", 4) && o + 24 <= data.size ()) {
      channels = u16 (o + 10);
      bits = u16 (o + 22);
    } else if (!memcmp (&data[o], "data", 4) && channels > 0 && bits == 16) {
      size_t end = std::min (data.size (), o + 8 + static_cast<size_t> (size));
      for (size_t s = o + 8; s + 2 * channels <= end; s += 2 * channels)
        out->push_back (static_cast<int16_t> (u16 (s)));
      return !out->empty ();
    }
    o += 8 + size + (size & 1);
  }
  return false;
}

bool
parse_signal (const char *text, Signal * s)
{
  if (!strcmp (text, "count")) {
    s->kind = Signal::kCount;
    return true;
  }
  if (!strncmp (text, "tone:", 5)) {
    char *end = nullptr;
    s->kind = Signal::kTone;
    s->hz = strtod (text + 5, &end);
    return *end == '\0' && s->hz >= 0;
  }
  if (!strncmp (text, "wav:", 4)) {
    s->kind = Signal::kWav;
    if (load_wav (text + 4, &s->samples))
      return true;
    fprintf (stderr, "quorvel-port: cannot read 16-bit PCM from %s\n",
        text + 4);
    return false;
  }
  return false;
}

struct Options {
  std::string path;
  Signal line, mic;
  std::string record;
  std::string play_log;
  PortClock clock;
  bool loopback = false;
  bool refuse_open = false;
  uint64_t drop_after = 0;
  int partial_write = 0;
  bool stall = false;
  bool fail_switch = false;
  int frame_bytes = 2;
  double stop_at = 0, stop_for = 0;     /* s */
  bool close_drops = false;
  int fail_selection = -1;      /* with fail_switch: -1 any, else 1 line, 0 mic */
};

/* what every connection of the one port shares */
struct Port {
  Options opt;
  std::atomic<bool> stopping { false };
  std::atomic<int> selection { 1 };           /* 1 line, 0 microphone */
  std::atomic<uint64_t> captured { 0 };
  std::atomic<uint64_t> received { 0 };
  std::atomic<uint64_t> starved_ns { 0 };     /* port time */
  std::atomic<int> opens { 0 };

  /* the data connection open in each direction, -1 for none: a port takes
   * one capture and one playback at a time */
  std::mutex open_lock;
  int open_fd[2] = { -1, -1 };

  /* connection threads still running; every input switch is one */
  std::mutex active_lock;
  std::condition_variable active_done;
  int active = 0;

  std::mutex loop_lock;
  std::deque<unsigned char> loop;

  std::mutex record_lock;
  FILE *record = nullptr;
  uint32_t record_bytes = 0;
  int record_rate = 16000;

  std::mutex play_log_lock;
  FILE *play_log = nullptr;
};

/* 16-bit mono, or with --frame-bytes one channel of that many bytes */
void
write_wav_header (FILE * f, int rate, uint32_t bytes, int frame = 2)
{
  auto le32 = [](unsigned char *p, uint32_t v) {
    p[0] = v; p[1] = v >> 8; p[2] = v >> 16; p[3] = v >> 24;
  };
  unsigned char h[44] = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
    'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0 };
  le32 (h + 4, 36 + bytes);
  le32 (h + 24, rate);
  le32 (h + 28, rate * frame);
  h[32] = frame;
  h[34] = 8 * frame;
  le32 (h + 40, bytes);
  fseek (f, 0, SEEK_SET);
  fwrite (h, 1, sizeof (h), f);
  fseek (f, 0, SEEK_END);
  fflush (f);
}

bool
recv_all (Port & port, int fd, void *buf, size_t len, int timeout_ms)
{
  auto *p = static_cast<char *> (buf);
  int waited = 0;

  while (len > 0 && !port.stopping) {
    struct pollfd pfd = { fd, POLLIN, 0 };
    if (poll (&pfd, 1, kPollMs) == 0) {
      if ((waited += kPollMs) >= timeout_ms)
        return false;
      continue;
    }
    ssize_t n = recv (fd, p, len, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      return false;
    if (n > 0) {
      p += n;
      len -= n;
    }
  }
  return len == 0;
}

/* false once the peer is gone or the port stops */
bool
send_all (Port & port, int fd, struct iovec *iov, int count)
{
  while (count > 0 && !port.stopping) {
    struct pollfd pfd = { fd, POLLOUT, 0 };
    if (poll (&pfd, 1, kPollMs) == 0)
      continue;
    struct msghdr msg {};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = sendmsg (fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR)
        continue;
      return false;
    }
    while (count > 0 && static_cast<size_t> (n) >= iov->iov_len) {
      n -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *> (iov->iov_base) + n;
      iov->iov_len -= n;
    }
  }
  return count == 0;
}

bool
peer_gone (int fd)
{
  struct pollfd pfd = { fd, POLLRDHUP, 0 };
  return poll (&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLRDHUP |
          POLLERR));
}

/* takes the direction for fd; false while another connection holds it. A
 * holder whose peer has gone (a stop just before this start) lets go at
 * once: its thread may not have noticed yet */
bool
claim_direction (Port & port, int direction, int fd)
{
  std::lock_guard<std::mutex> guard (port.open_lock);
  int & holder = port.open_fd[direction];
  if (holder >= 0 && !peer_gone (holder))
    return false;
  holder = fd;
  return true;
}

void
release_direction (Port & port, int direction, int fd)
{
  std::lock_guard<std::mutex> guard (port.open_lock);
  if (port.open_fd[direction] == fd)
    port.open_fd[direction] = -1;
}

/* answers the bytes sent */
uint64_t
serve_capture (Port & port, int fd, int rate)
{
  const int64_t start = now_ns ();
  uint64_t sent = 0;            /* samples */
  std::vector<int16_t> samples;

  for (int64_t tick = 1; !port.stopping; ++tick) {
    sleep_until (start + tick * kTickNs);
    if (port.opt.stall) {
      if (peer_gone (fd))
        return sent * 2;
      continue;
    }
    /* every sample due by now on the port's clock, and not one more */
    const uint64_t due = scale (port.opt.clock.port_ns (now_ns () - start),
        rate, kNsPerSec);
    while (sent < due && !port.stopping) {
      uint64_t n = std::min<uint64_t> (due - sent, kMaxChunkSamples);
      bool last = false;
      if (port.opt.drop_after) {
        uint64_t left = port.opt.drop_after > sent * 2 ?
            (port.opt.drop_after - sent * 2) / 2 : 0;
        if (n >= left) {
          n = left;
          last = true;
        }
      }
      samples.resize (n);
      if (port.opt.loopback) {
        std::lock_guard<std::mutex> guard (port.loop_lock);
        auto *bytes = reinterpret_cast<unsigned char *> (samples.data ());
        for (uint64_t i = 0; i < n * 2; ++i) {
          bytes[i] = port.loop.empty () ? 0 : port.loop.front ();
          if (!port.loop.empty ())
            port.loop.pop_front ();
        }
      } else {
        const Signal & s = port.selection ? port.opt.line : port.opt.mic;
        for (uint64_t i = 0; i < n; ++i)
          samples[i] = s.at (sent + i, rate);
      }
      /* the monotonic instant at which the port completed the chunk's
       * last sample */
      const int64_t t = start + static_cast<int64_t> (port.opt.clock.mono_ns
          (scale (sent + n, kNsPerSec, rate)));
      wire::ChunkHeader h {};
      h.length = n * 2;
      h.tv_sec = t / kNsPerSec;
      h.tv_usec = (t % kNsPerSec) / 1000;
      struct iovec iov[2] = { {&h, sizeof (h)},
        {samples.data (), static_cast<size_t> (n * 2)} };
      if (n > 0 && !send_all (port, fd, iov, 2))
        return sent * 2;
      sent += n;
      port.captured += n * 2;
      if (last)
        return sent * 2;
    }
  }
  return sent * 2;
}

/* what one playback connection moved */
struct Playback {
  uint64_t got = 0;             /* bytes received */
  uint64_t starved_ns = 0;      /* port time with nothing to play */
};

void
play_log_line (Port & port, const char *format, ...)
    __attribute__ ((format (printf, 2, 3)));

void
play_log_line (Port & port, const char *format, ...)
{
  std::lock_guard<std::mutex> guard (port.play_log_lock);
  va_list args;
  va_start (args, format);
  vfprintf (port.play_log, format, args);
  va_end (args);
}

Playback
serve_playback (Port & port, int fd, int rate)
{
  int64_t start = now_ns ();
  const int64_t opened = start;
  const int64_t frame = port.opt.frame_bytes;
  const int64_t bytes_per_sec = static_cast<int64_t> (rate) * frame;
  const int64_t stop_from = opened + static_cast<int64_t> (port.opt.stop_at *
      kNsPerSec);
  const int64_t stop_until = stop_from + static_cast<int64_t>
      (port.opt.stop_for * kNsPerSec);
  const PortClock & clock = port.opt.clock;
  /* an underrun plays silence: the port does not catch up afterwards.
   * two ticks at the port's pace, or a fast port starves on the ticks
   * alone */
  const int64_t slack = static_cast<int64_t> (scale (clock.port_ns (2 *
              kTickNs), bytes_per_sec, kNsPerSec)) / frame * frame;
  int64_t played = 0;           /* bytes of port time, silence included */
  Playback result;
  uint64_t & got = result.got;
  /* the silence being played: from which byte of port time, how much */
  int64_t gap_from = 0, gap_bytes = 0;
  std::vector<unsigned char> buf;

  auto end_gap = [&]() {
    if (gap_bytes == 0)
      return;
    const uint64_t length = scale (gap_bytes, kNsPerSec, bytes_per_sec);
    if (port.play_log) {
      const int64_t at = start + static_cast<int64_t> (clock.mono_ns (scale
              (gap_from, kNsPerSec, bytes_per_sec)));
      play_log_line (port, "starve %lld %llu\n", static_cast<long long> (at),
          static_cast<unsigned long long> (length));
    }
    result.starved_ns += length;
    port.starved_ns += length;
    gap_bytes = 0;
  };

  {
    std::lock_guard<std::mutex> guard (port.record_lock);
    port.record_rate = rate;
  }
  for (int64_t tick = 1; !port.stopping; ++tick) {
    sleep_until (opened + tick * kTickNs);
    if (port.opt.stall) {
      if (peer_gone (fd))
        break;
      continue;
    }
    if (port.opt.close_drops && peer_gone (fd))
      break;
    const int64_t tick_at = now_ns ();
    if (port.opt.stop_for > 0 && tick_at >= stop_from && tick_at < stop_until) {
      /* the port's clock stands still: it goes on later where it was */
      start += kTickNs;
      continue;
    }
    int64_t due = static_cast<int64_t> (scale (clock.port_ns (tick_at -
                start), bytes_per_sec, kNsPerSec));
    due -= due % frame;
    /* the port ran dry once its position passed the slack */
    const int64_t dry_from = played + slack;
    int64_t skipped = 0;
    if (due - played > slack) {
      skipped = due - slack - played;
      played = due - slack;
    }
    int64_t want = due - played;
    if (port.opt.drop_after)
      want = std::min<int64_t> (want, port.opt.drop_after - got);
    if (port.opt.drop_after && got >= port.opt.drop_after)
      break;
    if (want <= 0)
      continue;
    buf.resize (want);
    const uint64_t offset = got;
    ssize_t n = recv (fd, buf.data (), want, MSG_DONTWAIT);
    /* silence after the stream's end, or before its first byte, is no
     * starvation */
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
      break;
    if (skipped > 0 && got > 0) {
      if (gap_bytes == 0)
        gap_from = dry_from;
      gap_bytes += skipped;
    }
    if (n < 0)
      continue;
    const int64_t taken = now_ns ();
    end_gap ();
    played += n;
    got += n;
    port.received += n;
    if (port.play_log) {
      /* the first sample that starts inside the chunk */
      const size_t first = offset & 1;
      char sample[8] = "-";
      if (first + 2 <= static_cast<size_t> (n))
        snprintf (sample, sizeof (sample), "%u", buf[first] |
            buf[first + 1] << 8);
      play_log_line (port, "play %lld %llu %lld %s\n",
          static_cast<long long> (taken),
          static_cast<unsigned long long> (offset),
          static_cast<long long> (n), sample);
    }
    if (port.opt.loopback) {
      std::lock_guard<std::mutex> guard (port.loop_lock);
      port.loop.insert (port.loop.end (), buf.begin (), buf.begin () + n);
    }
    std::lock_guard<std::mutex> guard (port.record_lock);
    if (port.record) {
      fwrite (buf.data (), 1, n, port.record);
      port.record_bytes += n;
    }
  }
  end_gap ();
  return result;
}

void
serve (Port & port, int fd)
{
  wire::Hello hello {};
  wire::Reply reply {};

  if (!recv_all (port, fd, &hello, sizeof (hello), 2000) ||
      hello.magic != wire::kMagic) {
    close (fd);
    return;
  }
  const int rate = hello.params[0];
  const int direction = hello.params[3];

  if (hello.kind == wire::kSwitch) {
    if (port.opt.fail_switch && (port.opt.fail_selection < 0 ||
            port.opt.fail_selection == hello.selection))
      reply.status = EIO;
    else if (hello.selection != 0 && hello.selection != 1)
      reply.status = EINVAL;
    else if (direction == wire::kCapture)
      port.selection = hello.selection;
    /* a playback handle's selection has no input to change */
  } else if (hello.kind != wire::kOpen) {
    reply.status = EINVAL;
  } else if (port.opt.refuse_open) {
    reply.status = EBUSY;
  } else if (rate <= 0 || rate > 384000 ||
      (direction != wire::kCapture && direction != wire::kPlayback)) {
    reply.status = EINVAL;
  } else if (!claim_direction (port, direction, fd)) {
    /* as a real port: one open at a time in each direction */
    reply.status = EBUSY;
  } else {
    reply.max_write = port.opt.partial_write;
  }
  struct iovec iov = { &reply, sizeof (reply) };
  if (!send_all (port, fd, &iov, 1) || reply.status != 0 ||
      hello.kind != wire::kOpen) {
    if (hello.kind == wire::kOpen && reply.status == 0)
      release_direction (port, direction, fd);
    close (fd);
    return;
  }
  ++port.opens;
  const char *what = direction == wire::kCapture ? "capture" : "playback";
  int64_t t = now_ns ();
  fprintf (stderr, "quorvel-port: %s opened at %lld.%09lld, %d Hz\n", what,
      static_cast<long long> (t / kNsPerSec),
      static_cast<long long> (t % kNsPerSec), rate);
  uint64_t moved;
  Playback playback;
  if (direction == wire::kCapture) {
    moved = serve_capture (port, fd, rate);
  } else {
    int small = 4096;
    setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));
    playback = serve_playback (port, fd, rate);
    moved = playback.got;
  }
  release_direction (port, direction, fd);
  close (fd);
  {
    std::lock_guard<std::mutex> guard (port.record_lock);
    if (port.record)
      write_wav_header (port.record, port.record_rate, port.record_bytes,
          port.opt.frame_bytes);
  }
  if (port.play_log) {
    /* complete before the line below, which tests wait for */
    std::lock_guard<std::mutex> guard (port.play_log_lock);
    fflush (port.play_log);
  }
  /* scripts wait for this line before they stop the port; they match
   * its text up to the time */
  t = now_ns ();
  char starved[64] = "";
  if (direction == wire::kPlayback)
    snprintf (starved, sizeof (starved), ", starved %s",
        millis (playback.starved_ns).c_str ());
  fprintf (stderr, "quorvel-port: %s closed after %llu bytes at "
      "%lld.%09lld%s\n", what, static_cast<unsigned long long> (moved),
      static_cast<long long> (t / kNsPerSec),
      static_cast<long long> (t % kNsPerSec), starved);
}

bool
parse_args (int argc, char **argv, Options * opt)
{
  opt->line.hz = 440;
  opt->mic.hz = 1000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char * {
      return i + 1 < argc ? argv[++i] : nullptr;
    };
    const char *v = nullptr;
    if (a == "-h" || a == "--help") {
      usage (stdout);
      exit (0);
    } else if (a == "--line" || a == "--mic") {
      if (!(v = value ()) || !parse_signal (v, a == "--line" ? &opt->line :
              &opt->mic))
        return false;
    } else if (a == "--record" || a == "--play-log") {
      if (!(v = value ()))
        return false;
      (a == "--record" ? opt->record : opt->play_log) = v;
    } else if (a == "--drift") {
      if (!(v = value ()) || !parse_drift (v, &opt->clock))
        return false;
    } else if (a == "--drop-after" || a == "--partial-write") {
      char *end = nullptr;
      if (!(v = value ()))
        return false;
      long long n = strtoll (v, &end, 10);
      if (*end || n <= 0 || (a == "--partial-write" && n > (1 << 24)))
        return false;
      if (a == "--drop-after")
        opt->drop_after = n;
      else
        opt->partial_write = static_cast<int> (n);
    } else if (a == "--frame-bytes") {
      char *end = nullptr;
      if (!(v = value ()))
        return false;
      long n = strtol (v, &end, 10);
      if (*end || n < 1 || n > 64)
        return false;
      opt->frame_bytes = static_cast<int> (n);
    } else if (a == "--stop-playback") {
      char *end = nullptr;
      if (!(v = value ()))
        return false;
      opt->stop_at = strtod (v, &end);
      if (*end != ':' || opt->stop_at < 0)
        return false;
      opt->stop_for = strtod (end + 1, &end);
      if (*end || opt->stop_for <= 0)
        return false;
    } else if (a == "--close-drops") {
      opt->close_drops = true;
    } else if (a == "--loopback") {
      opt->loopback = true;
    } else if (a == "--refuse-open") {
      opt->refuse_open = true;
    } else if (a == "--stall") {
      opt->stall = true;
    } else if (a == "--fail-switch") {
      opt->fail_switch = true;
      /* the input is optional: only these two words are taken for it */
      if (i + 1 < argc && (!strcmp (argv[i + 1], "mic") ||
              !strcmp (argv[i + 1], "line")))
        opt->fail_selection = !strcmp (argv[++i], "line") ? 1 : 0;
    } else if (a.size () > 1 && a[0] == '-') {
      return false;
    } else if (opt->path.empty ()) {
      opt->path = a;
    } else {
      return false;
    }
  }
  return !opt->path.empty ();
}

}  // namespace

int
main (int argc, char **argv)
{
  static Port port;

  if (!parse_args (argc, argv, &port.opt)) {
    usage (stderr);
    return 2;
  }
  const std::string & path = port.opt.path;
  struct sockaddr_un addr {};
  /* bound under a temporary name and renamed once listening, so a client
   * never finds a socket that refuses it */
  const std::string temp = path + ".tmp" + std::to_string (getpid ());
  if (temp.size () >= sizeof (addr.sun_path)) {
    fprintf (stderr, "quorvel-port: socket path too long: %s\n", path.c_str ());
    return 2;
  }
  if (!port.opt.record.empty ()) {
    port.record = fopen (port.opt.record.c_str (), "wb+");
    if (!port.record) {
      fprintf (stderr, "quorvel-port: %s: %s\n", port.opt.record.c_str (),
          strerror (errno));
      return 1;
    }
    write_wav_header (port.record, port.record_rate, 0);
  }
  if (!port.opt.play_log.empty ()) {
    port.play_log = fopen (port.opt.play_log.c_str (), "w");
    if (!port.play_log) {
      fprintf (stderr, "quorvel-port: %s: %s\n", port.opt.play_log.c_str (),
          strerror (errno));
      return 1;
    }
  }

  sigset_t stop_signals;
  sigemptyset (&stop_signals);
  sigaddset (&stop_signals, SIGINT);
  sigaddset (&stop_signals, SIGTERM);
  pthread_sigmask (SIG_BLOCK, &stop_signals, nullptr);
  signal (SIGPIPE, SIG_IGN);
  int sfd = signalfd (-1, &stop_signals, SFD_CLOEXEC);

  int lfd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr.sun_family = AF_UNIX;
  strcpy (addr.sun_path, temp.c_str ());
  unlink (temp.c_str ());
  if (sfd < 0 || lfd < 0 ||
      bind (lfd, reinterpret_cast<struct sockaddr *> (&addr),
          sizeof (addr)) < 0 || listen (lfd, 16) < 0 ||
      rename (temp.c_str (), path.c_str ()) < 0) {
    fprintf (stderr, "quorvel-port: %s: %s\n", path.c_str (), strerror (errno));
    unlink (temp.c_str ());
    return 1;
  }
  fprintf (stderr, "quorvel-port: serving %s\n", path.c_str ());

  for (;;) {
    struct pollfd p[2] = { {lfd, POLLIN, 0}, {sfd, POLLIN, 0} };
    if (poll (p, 2, -1) < 0 && errno != EINTR)
      break;
    if (p[1].revents)
      break;
    if (p[0].revents & POLLIN) {
      int fd = accept4 (lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        {
          std::lock_guard<std::mutex> guard (port.active_lock);
          ++port.active;
        }
        std::thread ([fd] {
          serve (port, fd);
          std::lock_guard<std::mutex> guard (port.active_lock);
          --port.active;
          port.active_done.notify_all ();
        }).detach ();
      }
    }
  }

  port.stopping = true;
  close (lfd);
  unlink (path.c_str ());
  {
    /* each notices the stop within a poll period */
    std::unique_lock<std::mutex> guard (port.active_lock);
    port.active_done.wait (guard, [] { return port.active == 0; });
  }
  if (port.record) {
    write_wav_header (port.record, port.record_rate, port.record_bytes,
        port.opt.frame_bytes);
    fclose (port.record);
  }
  if (port.play_log)
    fclose (port.play_log);
  fprintf (stderr, "quorvel-port: %d opens, capture sent %llu bytes, "
      "playback received %llu bytes, starved %s\n", port.opens.load (),
      static_cast<unsigned long long> (port.captured.load ()),
      static_cast<unsigned long long> (port.received.load ()),
      millis (port.starved_ns.load ()).c_str ());
  return 0;
}
