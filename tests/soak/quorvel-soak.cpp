/* quorvel-soak: endurance, storms, property races, long capture, playback
 * integrity and bad input of the built elements, against the port emulator
 * and against FIFOs. Prints one markdown table, a row per check.
 *
 * Each row runs in a child process of its own (this program again, with
 * --row): a hung state change cannot be rescued from inside the process,
 * since GstBaseSink's render holds the preroll lock. The child names each
 * operation before it starts it in a small shared file; the parent kills
 * the child's process group when no operation completes within the
 * operation limit and marks the row "hung in <operation>". The parent
 * never loads GStreamer and never blocks on the child. */
#include "emulator.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr gint64 kMs = 1000000;
constexpr gint64 kSec = 1000 * kMs;
constexpr int kBlock = 2048;              /* the library's default transfer */
/* RSS may move by allocator pages and GLib's caches; a leak of 200 bytes a
 * cycle over 10 000 cycles is 2 MiB */
constexpr long kRssBound = 2 << 20;
constexpr gint64 kNullBound = 2 * kSec;

/* ---------------------------------------------------------------- options */

struct Options {
  long cycles = 10000;
  long storm = 1000;
  double seconds = 60;
  double race_seconds = 10;
  int playback_blocks = 64;
  long playback_mib = 1024;
  double drift_seconds = 300;
  double op_timeout = 10;
  double row_limit = 1800;
  bool peer = false;
  bool ci = false;
  std::vector<std::string> only;
  std::string row;                /* child: the row to run */
  std::string dir;                /* child: its folder */
  std::string progress;           /* child: the shared progress file */
};

void
usage (FILE * out)
{
  fprintf (out,
      "usage: quorvel-soak [options]\n"
      "  --cycles N          start/stop cycles per endurance row (10000)\n"
      "  --storm N           operations per storm row (1000)\n"
      "  --seconds S         long capture (60)\n"
      "  --race-seconds S    each property race (10)\n"
      "  --playback-blocks N blocks per playback row (64)\n"
      "  --playback-mib N    MiB of the long playback (1024)\n"
      "  --drift-seconds S   each row on a drifting port (300)\n"
      "  --op-timeout S      an operation taking longer is a hang (10)\n"
      "  --row-limit S       a row taking longer is a hang (1800)\n"
      "  --only WORD         rows whose name contains WORD (repeatable)\n"
      "  --peer              storms with GStreamer's fdsrc/fdsink on a FIFO\n"
      "  --ci                short run: 200 cycles, 50 storm operations, 3 s\n"
      "                      capture, 2 s races, 8 blocks, 256 MiB of long\n"
      "                      playback, 20 s on a drifting port, 5 s\n"
      "                      operations,\n"
      "                      without the rows GStreamer itself hangs in\n"
      "  --list              print the row names\n");
}

bool
parse_options (int argc, char **argv, Options * o, bool *list)
{
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        fprintf (stderr, "quorvel-soak: %s needs a value\n", a.c_str ());
        exit (2);
      }
      return argv[++i];
    };
    if (a == "--cycles")
      o->cycles = atol (next ());
    else if (a == "--storm")
      o->storm = atol (next ());
    else if (a == "--seconds")
      o->seconds = atof (next ());
    else if (a == "--race-seconds")
      o->race_seconds = atof (next ());
    else if (a == "--playback-blocks")
      o->playback_blocks = atoi (next ());
    else if (a == "--playback-mib")
      o->playback_mib = atol (next ());
    else if (a == "--drift-seconds")
      o->drift_seconds = atof (next ());
    else if (a == "--op-timeout")
      o->op_timeout = atof (next ());
    else if (a == "--row-limit")
      o->row_limit = atof (next ());
    else if (a == "--only")
      o->only.push_back (next ());
    else if (a == "--peer")
      o->peer = true;
    else if (a == "--ci") {
      o->ci = true;
      o->cycles = 200;
      o->storm = 50;
      o->seconds = 3;
      o->race_seconds = 2;
      o->playback_blocks = 8;
      o->playback_mib = 256;
      o->drift_seconds = 20;
      o->op_timeout = 5;
      o->row_limit = 120;
    } else if (a == "--list")
      *list = true;
    else if (a == "--row")
      o->row = next ();
    else if (a == "--dir")
      o->dir = next ();
    else if (a == "--progress")
      o->progress = next ();
    else if (a == "-h" || a == "--help") {
      usage (stdout);
      exit (0);
    } else {
      usage (stderr);
      return false;
    }
  }
  if (o->cycles < 20 || o->storm < 1 || o->seconds < 1 ||
      o->race_seconds < 0.5 || o->playback_blocks < 1 ||
      o->playback_mib < 8 || o->op_timeout < 1 || o->drift_seconds < 12) {
    fprintf (stderr, "quorvel-soak: counts or durations too small\n");
    return false;
  }
  return true;
}

/* ------------------------------------------------------------- utilities */

gint64
now_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return static_cast<gint64> (ts.tv_sec) * kSec + ts.tv_nsec;
}

void
nap_ms (double ms)
{
  g_usleep (static_cast<gulong> (ms * 1000));
}

std::string
strf (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

std::string
strf (const char *fmt, ...)
{
  va_list ap;
  va_start (ap, fmt);
  gchar *s = g_strdup_vprintf (fmt, ap);
  va_end (ap);
  std::string r (s);
  g_free (s);
  return r;
}

std::string
read_text (const std::string & path)
{
  std::ifstream in (path, std::ios::binary);
  return std::string (std::istreambuf_iterator<char> (in), {});
}

int
count_entries (const char *dir)
{
  DIR *d = opendir (dir);
  if (!d)
    return -1;
  int n = 0;
  while (struct dirent *e = readdir (d))
    if (e->d_name[0] != '.')
      ++n;
  closedir (d);
  return n - (strcmp (dir, "/proc/self/fd") == 0 ? 1 : 0);  /* opendir's */
}

long
rss_bytes ()
{
  long size = 0, resident = 0;
  FILE *f = fopen ("/proc/self/statm", "r");
  if (f) {
    if (fscanf (f, "%ld %ld", &size, &resident) != 2)
      resident = 0;
    fclose (f);
  }
  return resident * sysconf (_SC_PAGESIZE);
}

constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

/* the counting pattern of the emulator: sample n is n mod 2^16, LE */
std::vector<unsigned char>
counting (size_t bytes, size_t first_sample = 0)
{
  std::vector<unsigned char> v (bytes);
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    guint16 s = static_cast<guint16> (first_sample + i / 2);
    v[i] = s & 0xff;
    v[i + 1] = s >> 8;
  }
  return v;
}

/* ------------------------------------------------------ progress sharing */

struct Progress {
  guint64 seq;
  char op[248];
};

Progress *progress = nullptr;

/* names the operation about to start; the parent judges hangs by it */
void
step (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

void
step (const char *fmt, ...)
{
  if (!progress)
    return;
  va_list ap;
  va_start (ap, fmt);
  vsnprintf (progress->op, sizeof (progress->op), fmt, ap);
  va_end (ap);
  __atomic_add_fetch (&progress->seq, 1, __ATOMIC_RELEASE);
}

/* --------------------------------------------------------------- results */

struct Result {
  enum State { kPass, kFail, kSkip } state = kPass;
  std::string figure;
  /* elements that did not come back: leave without tearing down */
  bool abandoned = false;

  static Result pass (std::string f) { return { kPass, std::move (f), false }; }
  static Result fail (std::string f) { return { kFail, std::move (f), false }; }
  static Result skip (std::string f) { return { kSkip, std::move (f), false }; }
};

/* a FIFO that the program itself holds open for reading and writing, so the
 * element never sees the other end close */
class Fifo {
public:
  bool make (const std::string & path)
  {
    path_ = path;
    unlink (path.c_str ());
    if (mkfifo (path.c_str (), 0600) < 0)
      return false;
    fd_ = open (path.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
  }
  ~Fifo ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  /* what is in it now */
  size_t drain ()
  {
    char buf[65536];
    size_t total = 0;
    ssize_t n;
    while ((n = read (fd_, buf, sizeof (buf))) > 0)
      total += n;
    return total;
  }
  bool put (size_t bytes)
  {
    std::vector<char> buf (bytes, 0x5a);
    return write (fd_, buf.data (), bytes) == static_cast<ssize_t> (bytes);
  }
  int fd () const { return fd_; }
  const std::string & path () const { return path_; }

private:
  std::string path_;
  int fd_ = -1;
};

/* ------------------------------------------------------------- pipelines */

std::string
error_text (GstMessage * msg)
{
  GError *err = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (msg, &err, &debug);
  std::string t = std::string (err ? err->message : "?") + " / " +
      (debug ? debug : "");
  g_clear_error (&err);
  g_free (debug);
  return t;
}

class Pipeline {
public:
  explicit Pipeline (const std::string & description)
  {
    GError *err = nullptr;
    p_ = gst_parse_launch (description.c_str (), &err);
    if (err) {
      error_ = err->message;
      g_clear_error (&err);
      if (p_)
        gst_object_unref (p_);
      p_ = nullptr;
    }
  }
  ~Pipeline ()
  {
    if (p_) {
      step ("tear down: set NULL");
      gst_element_set_state (p_, GST_STATE_NULL);
      gst_object_unref (p_);
    }
  }
  /* leaves the pipeline to the process's exit */
  void abandon () { p_ = nullptr; }

  GstElement *get () const { return p_; }
  const std::string & parse_error () const { return error_; }
  GstElement *by_name (const char *name) const
  {
    GstElement *e = gst_bin_get_by_name (GST_BIN (p_), name);
    if (e)
      gst_object_unref (e);   /* the bin keeps it */
    return e;
  }
  /* drops every message on the bus; answers the first error ("" for none)
   * and how many there were */
  std::string drain (int *errors = nullptr)
  {
    GstBus *bus = gst_element_get_bus (p_);
    std::string first;
    int n = 0;
    while (GstMessage * m = gst_bus_pop (bus)) {
      if (GST_MESSAGE_TYPE (m) == GST_MESSAGE_ERROR) {
        if (first.empty ())
          first = error_text (m);
        ++n;
      }
      gst_message_unref (m);
    }
    gst_object_unref (bus);
    if (errors)
      *errors = n;
    return first;
  }
  /* the next EOS or error within bound: "eos", "error: ...", or "" */
  std::string wait_end (gint64 bound)
  {
    GstBus *bus = gst_element_get_bus (p_);
    std::string r;
    gint64 end = now_ns () + bound;
    while (r.empty () && now_ns () < end) {
      GstMessage *m = gst_bus_timed_pop_filtered (bus, 200 * GST_MSECOND,
          static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
      if (!m)
        continue;
      r = GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS ? "eos" :
          "error: " + error_text (m);
      gst_message_unref (m);
    }
    gst_object_unref (bus);
    return r;
  }
  /* set_state, then bounded get_state */
  GstStateChangeReturn set (GstState s, gint64 bound = 2 * kSec)
  {
    GstStateChangeReturn r = gst_element_set_state (p_, s);
    if (r == GST_STATE_CHANGE_ASYNC)
      r = gst_element_get_state (p_, nullptr, nullptr, bound);
    return r;
  }

private:
  GstElement *p_ = nullptr;
  std::string error_;
};

/* time a state change to NULL takes, in ns */
gint64
timed_null (Pipeline & p, const char *what)
{
  step ("%s: set NULL", what);
  gint64 t0 = now_ns ();
  gst_element_set_state (p.get (), GST_STATE_NULL);
  return now_ns () - t0;
}

/* feeds an appsrc with blocks, keeping a little queued, until stopped */
class Feeder {
public:
  Feeder (GstElement * appsrc, size_t chunk) : src_ (appsrc), chunk_ (chunk) {}
  ~Feeder () { stop (); }
  void start ()
  {
    run_ = true;
    thread_ = std::thread ([this] {
      while (run_) {
        if (gst_app_src_get_current_level_bytes (GST_APP_SRC (src_)) >
            4 * chunk_) {
          nap_ms (2);
          continue;
        }
        GstBuffer *b = gst_buffer_new_allocate (nullptr, chunk_, nullptr);
        gst_buffer_memset (b, 0, 0x11, chunk_);
        gst_app_src_push_buffer (GST_APP_SRC (src_), b);
        pushed_ += chunk_;
      }
    });
  }
  void stop ()
  {
    run_ = false;
    if (thread_.joinable ())
      thread_.join ();
  }
  guint64 pushed () const { return pushed_; }

private:
  GstElement *src_;
  size_t chunk_;
  std::atomic<bool> run_ { false };
  std::atomic<guint64> pushed_ { 0 };
  std::thread thread_;
};

/* counts buffers that arrive at a pad */
class PadCounter {
public:
  PadCounter (GstElement * element, const char *pad)
  {
    pad_ = gst_element_get_static_pad (element, pad);
    id_ = gst_pad_add_probe (pad_, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad *, GstPadProbeInfo *, gpointer data) {
          static_cast<std::atomic<guint64> *> (data)->fetch_add (1);
          return GST_PAD_PROBE_OK;
        }, &count_, nullptr);
  }
  ~PadCounter ()
  {
    gst_pad_remove_probe (pad_, id_);
    gst_object_unref (pad_);
  }
  guint64 get () const { return count_; }

private:
  GstPad *pad_;
  gulong id_;
  std::atomic<guint64> count_ { 0 };
};

/* ------------------------------------------------------------------ rows */

struct Row {
  std::string name;
  std::string check;            /* what the row checks, for the table */
  std::function<Result (const Options &)> run;
  bool peer = false;            /* a --peer row: GStreamer's fdsrc/fdsink */
  bool system = false;          /* needs GStreamer's own elements too */
  bool ci = true;               /* part of the short run */
};

/* ---- start/stop endurance */

struct Sample {
  int fds, threads;
  long rss;
};

/* a streaming thread that finished its task waits half a second for
 * another task of its pool before it leaves: the fewest threads over a
 * second are the threads in use */
int
settled_threads ()
{
  int n = count_entries ("/proc/self/task");
  for (int i = 0; i < 20; ++i) {
    nap_ms (50);
    n = std::min (n, count_entries ("/proc/self/task"));
  }
  return n;
}

Sample
sample_process ()
{
  return { count_entries ("/proc/self/fd"), settled_threads (), rss_bytes () };
}

Result
endurance (const Options & o, bool src, bool fifo, bool reuse)
{
  /* small blocks: a source delivers its first one within a port tick */
  const int block = 64;
  g_setenv ("QUORVEL_RWSIZE", std::to_string (block).c_str (), TRUE);
  Emulator port;
  Fifo node;
  std::string device;
  if (fifo) {
    if (!node.make (o.dir + "/node"))
      return Result::fail (strf ("FIFO: %s", g_strerror (errno)));
    device = node.path ();
  } else {
    if (!port.start ({ "--line", "count" }, o.dir))
      return Result::fail (port.error ());
    device = port.socket ();
  }
  const std::string desc = src ?
      "quorvelsrc name=e rate=32000 device=" + device +
      " ! appsink name=out sync=false max-buffers=2 drop=true" :
      "appsrc name=in ! quorvelsink name=e device=" + device;

  /* GLib would keep up to two finished streaming threads idle for reuse,
   * now one and now two: without that the count is threads in use */
  g_thread_pool_set_max_unused_threads (0);
  std::unique_ptr<Pipeline> p;
  const long warm = std::max (10L, o.cycles / 10);
  Sample first {}, last {};
  gint64 t0 = now_ns ();
  for (long c = 0; c < o.cycles; ++c) {
    if (!p || !reuse) {
      p.reset ();
      p = std::make_unique<Pipeline> (desc);
      if (!p->get ())
        return Result::fail ("parse: " + p->parse_error ());
    }
    if (fifo && src)
      node.put (block);
    step ("cycle %ld: set PLAYING", c);
    /* a sink prerolls on the block pushed below: no wait here */
    if (gst_element_set_state (p->get (), GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE)
      return Result::fail (strf ("cycle %ld: PLAYING failed: %s", c,
              p->drain ().c_str ()));
    if (src) {
      step ("cycle %ld: first block", c);
      GstSample *s = gst_app_sink_try_pull_sample (GST_APP_SINK (p->by_name
              ("out")), 2 * GST_SECOND);
      if (!s)
        return Result::fail (strf ("cycle %ld: no block within 2 s %s", c,
                p->drain ().c_str ()));
      gst_sample_unref (s);
    } else {
      step ("cycle %ld: one block to EOS", c);
      GstElement *in = p->by_name ("in");
      gst_app_src_push_buffer (GST_APP_SRC (in),
          gst_buffer_new_allocate (nullptr, block, nullptr));
      gst_app_src_end_of_stream (GST_APP_SRC (in));
      std::string end = p->wait_end (2 * kSec);
      if (end != "eos")
        return Result::fail (strf ("cycle %ld: %s", c, end.empty () ?
                "no EOS within 2 s" : end.c_str ()));
    }
    step ("cycle %ld: set NULL", c);
    gst_element_set_state (p->get (), GST_STATE_NULL);
    p->drain ();
    if (fifo && !src)
      node.drain ();
    if (!reuse)
      p.reset ();
    /* both at the same point of a cycle */
    if (c + 1 == warm)
      first = sample_process ();
    if (c + 1 == o.cycles)
      last = sample_process ();
  }
  p.reset ();
  double per_cycle = (now_ns () - t0) / 1e6 / o.cycles;
  long grown = last.rss - first.rss;
  std::string fig = strf ("%ld cycles, %.1f ms each: fds %d->%d, threads "
      "%d->%d, RSS %+.0f KiB", o.cycles, per_cycle, first.fds, last.fds,
      first.threads, last.threads, grown / 1024.0);
  bool ok = last.fds <= first.fds && last.threads <= first.threads;
  if (kSanitized)
    fig += " (RSS not judged: the sanitizer holds freed memory)";
  else
    ok = ok && grown < kRssBound;
  g_unsetenv ("QUORVEL_RWSIZE");
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- storms */

enum class Storm {
  kFlush, kFlushGap, kFlips, kFlipsPause, kEosFlush, kEosFlushReset, kSeek
};

const char *
storm_name (Storm s)
{
  switch (s) {
    case Storm::kFlush: return "flush";
    case Storm::kFlushGap: return "flush-gap";
    case Storm::kFlips: return "flips";
    case Storm::kFlipsPause: return "flips-pause";
    case Storm::kEosFlush: return "eos-flush";
    case Storm::kEosFlushReset: return "eos-flush-reset";
    case Storm::kSeek: default: return "seek";
  }
}

const char *
storm_check (Storm s)
{
  switch (s) {
    case Storm::kFlush: return "flush start/stop";
    case Storm::kFlushGap: return "flush start, 1-10 ms, flush stop";
    case Storm::kFlips: return "PAUSED/PLAYING flips, 0-0.4 ms apart";
    case Storm::kFlipsPause: return "PAUSED/PLAYING flips, 5-20 ms apart";
    case Storm::kEosFlush: return "EOS, then flush start/stop";
    case Storm::kEosFlushReset:
      return "EOS, then flush start/stop with reset-time";
    case Storm::kSeek: default: return "flushing seeks";
  }
}

/* a pacer for the peer's FIFO: writes (source) or drains (sink) at the
 * port's 32000 bytes a second */
class FifoPacer {
public:
  FifoPacer (int fd, bool writer) : fd_ (fd), writer_ (writer) {}
  ~FifoPacer () { stop (); }
  void start ()
  {
    run_ = true;
    thread_ = std::thread ([this] {
      std::vector<char> buf (640, 0x22);
      while (run_) {
        nap_ms (20);
        if (writer_)
          (void) !write (fd_, buf.data (), buf.size ());
        else
          (void) !read (fd_, buf.data (), buf.size ());
      }
    });
  }
  void stop ()
  {
    run_ = false;
    if (thread_.joinable ())
      thread_.join ();
  }

private:
  int fd_;
  bool writer_;
  std::atomic<bool> run_ { false };
  std::thread thread_;
};

gboolean
accept_seek (GstAppSrc *, guint64, gpointer)
{
  return TRUE;
}

Result
storm (const Options & o, bool src, bool stalled, Storm kind, bool peer)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  Emulator port;
  Fifo node;
  std::string desc;
  if (peer) {
    if (!node.make (o.dir + "/node"))
      return Result::fail (strf ("FIFO: %s", g_strerror (errno)));
    const std::string fd = std::to_string (node.fd ());
    desc = src ? "fdsrc name=e blocksize=2048 fd=" + fd +
        " ! appsink name=out sync=false max-buffers=8 drop=true" :
        "appsrc name=in ! fdsink name=e sync=false fd=" + fd;
  } else {
    std::vector<std::string> args = { "--line", "count" };
    if (stalled)
      args.push_back ("--stall");
    if (!port.start (args, o.dir))
      return Result::fail (port.error ());
    desc = src ? "quorvelsrc name=e rate=32000 device=" + port.socket () +
        " ! appsink name=out sync=false max-buffers=8 drop=true" :
        "appsrc name=in ! quorvelsink name=e device=" + port.socket ();
  }
  Pipeline p (desc);
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstElement *e = p.by_name ("e");
  /* fdsrc as a live source, like quorvelsrc: data only in PLAYING */
  if (peer && src)
    gst_base_src_set_live (GST_BASE_SRC (e), TRUE);
  GstElement *in = src ? nullptr : p.by_name ("in");
  /* the element that flush, EOS and seek events start from */
  GstElement *origin = src ? e : in;
  std::unique_ptr<Feeder> feeder;
  if (!src) {
    /* time segments: fdsink would seek its FIFO on a byte segment */
    g_object_set (in, "stream-type", GST_APP_STREAM_TYPE_SEEKABLE,
        "format", GST_FORMAT_TIME, nullptr);
    g_signal_connect (in, "seek-data", G_CALLBACK (accept_seek), nullptr);
    feeder = std::make_unique<Feeder> (in, kBlock);
    feeder->start ();
  }
  FifoPacer pacer (node.fd (), src);
  if (peer && !stalled)
    pacer.start ();
  PadCounter moved (e, src ? "src" : "sink");

  step ("set PLAYING");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  /* a sink on a stalled port takes its first buffers before it blocks */
  step ("first data");
  for (int i = 0; i < 100 && (!stalled || !src) && moved.get () == 0; ++i)
    nap_ms (20);
  if ((!stalled || !src) && moved.get () == 0)
    return Result::fail ("no data before the storm " + p.drain ());
  nap_ms (50);

  int refused = 0;
  for (long i = 0; i < o.storm; ++i) {
    switch (kind) {
      case Storm::kFlush:
      case Storm::kFlushGap:
      case Storm::kEosFlush:
      case Storm::kEosFlushReset:
        if (kind == Storm::kEosFlush || kind == Storm::kEosFlushReset) {
          step ("op %ld: EOS", i);
          gst_element_send_event (origin, gst_event_new_eos ());
        }
        step ("op %ld: flush start", i);
        gst_element_send_event (origin, gst_event_new_flush_start ());
        if (kind == Storm::kFlushGap)
          nap_ms (1 + i % 10);
        step ("op %ld: flush stop", i);
        gst_element_send_event (origin,
            gst_event_new_flush_stop (kind != Storm::kEosFlush));
        break;
      case Storm::kFlips:
      case Storm::kFlipsPause:
        step ("op %ld: set PAUSED", i);
        gst_element_set_state (p.get (), GST_STATE_PAUSED);
        /* without a pause: none or a fraction of a millisecond, which lets
         * the streaming thread run between the two */
        nap_ms (kind == Storm::kFlipsPause ? 5 + i % 4 * 5 : i % 5 * 0.1);
        step ("op %ld: set PLAYING", i);
        gst_element_set_state (p.get (), GST_STATE_PLAYING);
        if (kind == Storm::kFlipsPause)
          nap_ms (5 + i % 4 * 5);
        break;
      case Storm::kSeek:
        step ("op %ld: flushing seek", i);
        if (!gst_element_seek_simple (p.get (), GST_FORMAT_TIME,
                GST_SEEK_FLAG_FLUSH, 0))
          ++refused;
        break;
    }
  }
  int errors = 0;
  std::string first_error = p.drain (&errors);

  std::string fig = strf ("%ld ops", o.storm);
  if (kind == Storm::kSeek)
    fig += strf (" (%d refused)", refused);
  bool ok = errors == 0;
  if (errors)
    fig += strf (", %d errors: %s", errors, first_error.c_str ());
  if (!stalled) {
    step ("data after the storm");
    gst_element_set_state (p.get (), GST_STATE_PLAYING);
    guint64 before = moved.get ();
    nap_ms (1000);
    guint64 after = moved.get () - before;
    fig += strf (", %llu buffers in the next 1 s",
        static_cast<unsigned long long> (after));
    ok = ok && after >= 3;
  }
  if (feeder)
    feeder->stop ();
  gint64 null_ns = timed_null (p, "after the storm");
  pacer.stop ();
  fig += strf (", NULL in %.0f ms", null_ns / 1e6);
  ok = ok && null_ns < kNullBound;
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- property races */

Result
race (const Options & o, bool src)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  Emulator a, b;
  if (!a.start ({ "--line", "count" }, o.dir))
    return Result::fail (a.error ());
  if (!b.start ({ "--line", "count" }, o.dir))
    return Result::fail (b.error ());
  const std::string desc = src ?
      "quorvelsrc name=e rate=16000 device=" + a.socket () +
      " ! appsink name=out sync=false max-buffers=8 drop=true" :
      "appsrc name=in ! quorvelsink name=e device=" + a.socket ();
  Pipeline p (desc);
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstElement *e = p.by_name ("e");
  std::unique_ptr<Feeder> feeder;
  if (!src) {
    feeder = std::make_unique<Feeder> (p.by_name ("in"), kBlock);
    feeder->start ();
  }
  PadCounter moved (e, src ? "src" : "sink");

  /* both sockets, and one of them spelled another way: every switch has a
   * port to reach */
  const std::string same = "/" + a.socket ();
  const std::string devices[] = { a.socket (), b.socket (), same };
  const std::string long_text (300, 'm');
  const char *inputs[] = { "mic", "line", "MIC", "Mic", "", "microphone",
    "mic ", "xyz", nullptr, long_text.c_str () };
  const int rates[] = { 8000, 16000, 32000, 12345 };
  std::atomic<bool> run { true };
  std::atomic<guint64> sets { 0 };
  std::atomic<int> bad_reads { 0 };
  std::thread racer ([&] {
    for (guint64 i = 0; run; ++i) {
      g_object_set (e, "device", devices[i % 3].c_str (), nullptr);
      g_object_set (e, "inputtype", inputs[i % G_N_ELEMENTS (inputs)],
          nullptr);
      if (src)
        g_object_set (e, "rate", rates[i % 4], nullptr);
      gchar *dev = nullptr, *input = nullptr;
      g_object_get (e, "device", &dev, "inputtype", &input, nullptr);
      if (!dev || !input || (strcmp (input, "mic") && strcmp (input, "line")))
        ++bad_reads;
      g_free (dev);
      g_free (input);
      sets += src ? 3 : 2;
    }
  });

  step ("set PLAYING");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  gint64 end = now_ns () + static_cast<gint64> (o.race_seconds * kSec);
  gint64 longest_gap = 0, last_move = now_ns ();
  guint64 seen = 0;
  while (now_ns () < end) {
    step ("streaming while racing");
    nap_ms (20);
    guint64 m = moved.get ();
    gint64 t = now_ns ();
    if (m != seen) {
      seen = m;
      last_move = t;
    }
    longest_gap = std::max (longest_gap, t - last_move);
  }
  run = false;
  racer.join ();
  if (feeder)
    feeder->stop ();
  int errors = 0;
  std::string first_error = p.drain (&errors);
  gint64 null_ns = timed_null (p, "after the race");
  std::string fig = strf ("%llu sets, %llu buffers, longest gap %.0f ms, "
      "NULL in %.0f ms", static_cast<unsigned long long> (sets.load ()),
      static_cast<unsigned long long> (seen), longest_gap / 1e6,
      null_ns / 1e6);
  if (bad_reads)
    fig += strf (", %d bad read-backs", bad_reads.load ());
  if (errors)
    fig += strf (", %d errors: %s", errors, first_error.c_str ());
  bool ok = errors == 0 && bad_reads == 0 && seen > 0 &&
      longest_gap < kSec && null_ns < kNullBound;
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- long capture */

Result
long_capture (const Options & o)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  const int rate = 32000;
  const gint64 block_ns = static_cast<gint64> (kBlock / 2) * kSec / rate;
  Emulator port;
  if (!port.start ({ "--line", "count" }, o.dir))
    return Result::fail (port.error ());
  Pipeline p ("quorvelsrc name=e rate=32000 device=" + port.socket () +
      " ! appsink name=out sync=false max-buffers=0");
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstAppSink *out = GST_APP_SINK (p.by_name ("out"));
  step ("set PLAYING");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);

  guint16 expect = 0;
  guint64 blocks = 0, breaks = 0;
  gint64 first_pts = -1, last_pts = -1, first_arrival = 0, arrival = 0;
  gint64 max_step_err = 0, max_drift = 0, max_age = 0;
  const gint64 run_ns = static_cast<gint64> (o.seconds * kSec);
  std::string stop_reason;
  for (;;) {
    step ("block %llu", static_cast<unsigned long long> (blocks));
    GstSample *s = gst_app_sink_try_pull_sample (out, 2 * GST_SECOND);
    if (!s) {
      stop_reason = "no block within 2 s " + p.drain ();
      break;
    }
    arrival = now_ns ();
    GstBuffer *buf = gst_sample_get_buffer (s);
    GstMapInfo map;
    gst_buffer_map (buf, &map, GST_MAP_READ);
    if (map.size != static_cast<gsize> (kBlock))
      ++breaks;
    for (gsize i = 0; i + 1 < map.size; i += 2, ++expect) {
      guint16 got = map.data[i] | map.data[i + 1] << 8;
      if (got != expect) {
        ++breaks;
        expect = got;
      }
    }
    gst_buffer_unmap (buf, &map);
    gint64 pts = static_cast<gint64> (GST_BUFFER_PTS (buf));
    gst_sample_unref (s);
    if (first_pts < 0) {
      first_pts = pts;
      first_arrival = arrival;
    } else {
      max_step_err = std::max<gint64> (max_step_err, std::llabs (pts -
              last_pts - block_ns));
    }
    /* the emulator stamps each sample from its own start: a block's stamp
     * is the first's plus whole blocks */
    max_drift = std::max<gint64> (max_drift, std::llabs (pts - first_pts -
            static_cast<gint64> (blocks) * block_ns));
    max_age = std::max (max_age, arrival - pts);
    last_pts = pts;
    ++blocks;
    if (arrival - first_arrival >= run_ns)
      break;
  }
  gint64 null_ns = timed_null (p, "after the capture");
  /* blocks the port's pace gives over the time the blocks arrived in */
  const double span = (arrival - first_arrival) / 1e9;
  const guint64 expected = static_cast<guint64> (span * 1e9 / block_ns) + 1;
  const long long off = static_cast<long long> (blocks) -
      static_cast<long long> (expected);
  std::string fig = strf ("%.1f s: %llu blocks (expected %llu), stamp steps "
      "within %lld us, drift %lld us, latest block %.1f ms after its stamp, "
      "%llu breaks, NULL in %.0f ms", span,
      static_cast<unsigned long long> (blocks),
      static_cast<unsigned long long> (expected),
      static_cast<long long> (max_step_err / 1000),
      static_cast<long long> (max_drift / 1000), max_age / 1e6,
      static_cast<unsigned long long> (breaks), null_ns / 1e6);
  if (!stop_reason.empty ())
    fig += "; " + stop_reason;
  bool ok = stop_reason.empty () && breaks == 0 && std::llabs (off) <= 2 &&
      max_step_err <= kMs && max_drift <= kMs && max_age < kSec &&
      null_ns < kNullBound;
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- playback integrity */

Result
playback (const Options & o, int limit, bool pauses)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  Emulator port;
  std::vector<std::string> args = { "--record", o.dir + "/received.wav" };
  if (limit > 0) {
    args.push_back ("--partial-write");
    args.push_back (std::to_string (limit));
  }
  if (!port.start (args, o.dir))
    return Result::fail (port.error ());
  const size_t tail = 1234;     /* the final partial block */
  const size_t total = static_cast<size_t> (o.playback_blocks) * kBlock +
      tail;
  const std::vector<unsigned char> input = counting (total);

  Pipeline p ("appsrc name=in max-bytes=0 ! quorvelsink name=e device=" +
      port.socket ());
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstAppSrc *in = GST_APP_SRC (p.by_name ("in"));
  /* uneven pieces: blocks form in the sink's adapter across buffers */
  const size_t pieces[] = { 700, 1500, 3001, 2048, 17 };
  for (size_t at = 0, k = 0; at < total; ++k) {
    size_t n = std::min (pieces[k % G_N_ELEMENTS (pieces)], total - at);
    gst_app_src_push_buffer (in, gst_buffer_new_memdup (&input[at], n));
    at += n;
  }
  gst_app_src_end_of_stream (in);

  step ("set PLAYING");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  /* the port plays 32000 bytes a second */
  const gint64 bound = static_cast<gint64> (total) * kSec / 32000 * 3 +
      5 * kSec;
  const gint64 end = now_ns () + bound;
  std::string got;
  int cycles = 0;
  while (got.empty () && now_ns () < end) {
    if (pauses) {
      step ("pause cycle %d: set PAUSED", cycles);
      gst_element_set_state (p.get (), GST_STATE_PAUSED);
      nap_ms (30 + cycles % 3 * 20);
      step ("pause cycle %d: set PLAYING", cycles);
      gst_element_set_state (p.get (), GST_STATE_PLAYING);
      ++cycles;
    }
    step ("playing to EOS");
    got = p.wait_end (pauses ? 60 * kMs : 500 * kMs);
  }
  gint64 null_ns = timed_null (p, "after playback");
  step ("port finishes");
  port.wait_log ("playback closed", 5000);
  port.stop ();

  const std::string wav = read_text (o.dir + "/received.wav");
  const size_t recorded = wav.size () > 44 ? wav.size () - 44 : 0;
  size_t same = 0;
  while (same < recorded && same < total &&
      static_cast<unsigned char> (wav[44 + same]) == input[same])
    ++same;
  /* then the silence that completed the last block; a write cut short
   * leaves the rest of its block to be completed again, so with partial
   * writes up to a block more of it */
  size_t silent = 0;
  while (same + silent < recorded && wav[44 + same + silent] == 0)
    ++silent;
  const bool cut = limit > 0 && limit < kBlock;
  const size_t whole = (total + kBlock - 1) / kBlock * kBlock;
  std::string fig = strf ("%s%zu of %zu bytes recorded, an exact prefix for "
      "%zu bytes, then %zu of silence; %s", pauses ?
      strf ("%d pause cycles: ", cycles).c_str () : "", recorded, total, same,
      silent, cut ? "less than two blocks of silence expected" :
      strf ("expected %zu bytes, whole blocks", whole).c_str ());
  if (got != "eos")
    fig += got.empty ()? "; no EOS in time" : "; " + got;
  fig += strf (", NULL in %.0f ms", null_ns / 1e6);
  bool ok = got == "eos" && same == total && same + silent == recorded &&
      (cut ? silent < 2 * static_cast<size_t> (kBlock) : recorded == whole) &&
      null_ns < kNullBound;
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- capture from a port whose crystal drifts */

/* whether the buffers leaving a pad are stamped gaplessly: each PTS the
 * previous one plus its duration */
class Contiguity {
public:
  Contiguity (GstElement * element)
  {
    pad_ = gst_element_get_static_pad (element, "src");
    id_ = gst_pad_add_probe (pad_, GST_PAD_PROBE_TYPE_BUFFER, probe, this,
        nullptr);
  }
  ~Contiguity ()
  {
    gst_pad_remove_probe (pad_, id_);
    gst_object_unref (pad_);
  }
  guint64 buffers () const { return buffers_; }
  guint64 breaks () const { return breaks_; }
  gint64 worst () const { return worst_; }

private:
  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo * info,
      gpointer data)
  {
    auto *self = static_cast<Contiguity *> (data);
    GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
    /* the streaming thread only */
    if (self->buffers_++ > 0) {
      const gint64 d = GST_CLOCK_DIFF (self->next_, GST_BUFFER_PTS (b));
      if (d != 0)
        ++self->breaks_;
      self->worst_ = std::max<gint64> (self->worst_, std::llabs (d));
    }
    self->next_ = GST_BUFFER_PTS (b) + GST_BUFFER_DURATION (b);
    return GST_PAD_PROBE_OK;
  }

  GstPad *pad_;
  gulong id_;
  GstClockTime next_ = 0;
  std::atomic<guint64> buffers_ { 0 }, breaks_ { 0 };
  std::atomic<gint64> worst_ { 0 };
};

const char *const kCaps16k =
    "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved";

/* do-timestamp capture on a port PPM fast or slow, into audiorate or a live
 * audiomixer, on the port's own clock or on the system clock, which the
 * source follows by resampling or, as before it could, by carrying its
 * capture times onto it (re-timestamp) */
Result
drift_capture (const Options & o, int ppm, bool mixer, bool port_clock,
    bool retimestamp)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  Emulator port;
  if (!port.start ({ "--line", "count", "--drift", std::to_string (ppm) },
          o.dir))
    return Result::fail (port.error ());
  const std::string src = std::string ("quorvelsrc name=e do-timestamp=true "
      "rate=16000 ") + (retimestamp ? "slave-method=re-timestamp " : "") +
      "device=" + port.socket () + " ! " + kCaps16k;
  Pipeline p (mixer ? "audiomixer name=mix latency=30000000 ! " +
      std::string (kCaps16k) + " ! appsink name=out sync=true " + src +
      " ! mix. audiotestsrc is-live=true wave=silence ! " + kCaps16k +
      " ! mix." : src + " ! audiorate name=r ! fakesink sync=true");
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstClock *system = nullptr;
  if (!port_clock) {
    system = gst_system_clock_obtain ();
    gst_pipeline_use_clock (GST_PIPELINE (p.get ()), system);
  }
  Contiguity stamps (p.by_name ("e"));

  step ("set PLAYING");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  const gint64 end = now_ns () + static_cast<gint64> (o.drift_seconds * kSec);
  guint64 out_samples = 0, out_breaks = 0, out_silent = 0;
  guint16 expect = 0;
  bool started = false;
  std::string stop_reason;
  while (now_ns () < end && stop_reason.empty ()) {
    step ("capturing, %.0f s to go", (end - now_ns ()) / 1e9);
    if (!mixer) {
      nap_ms (200);
      continue;
    }
    GstSample *sample = gst_app_sink_try_pull_sample (GST_APP_SINK
        (p.by_name ("out")), 2 * GST_SECOND);
    if (!sample) {
      stop_reason = "no output within 2 s " + p.drain ();
      break;
    }
    GstMapInfo map;
    GstBuffer *buf = gst_sample_get_buffer (sample);
    gst_buffer_map (buf, &map, GST_MAP_READ);
    /* silence until the port's first block; then the port's count, which a
     * resync or a late drop would break */
    for (gsize i = 0; i + 1 < map.size; i += 2, ++out_samples) {
      const guint16 got = map.data[i] | map.data[i + 1] << 8;
      if (!started && got != 0) {
        started = true;
        expect = got;
      }
      if (!started)
        continue;
      if (got != expect) {
        ++out_breaks;
        out_silent += got == 0;
        expect = got;
      }
      ++expect;
    }
    gst_buffer_unmap (buf, &map);
    gst_sample_unref (sample);
  }
  guint64 add = 0, drop = 0;
  if (!mixer)
    g_object_get (p.by_name ("r"), "add", &add, "drop", &drop, nullptr);
  int errors = 0;
  std::string first_error = p.drain (&errors);
  gint64 null_ns = timed_null (p, "after the capture");
  if (system)
    gst_object_unref (system);

  std::string fig = strf ("%+d ppm, %s clock%s, %.0f s: %llu buffers, stamps ",
      ppm, port_clock ? "the port's" : "the system", port_clock ? "" :
      retimestamp ? " (re-timestamp)" : " (resample)", o.drift_seconds,
      static_cast<unsigned long long> (stamps.buffers ()));
  fig += stamps.breaks () == 0 ? std::string ("gapless") :
      strf ("off their run %llu times (worst %.3f ms)",
      static_cast<unsigned long long> (stamps.breaks ()),
      stamps.worst () / 1e6);
  if (mixer)
    fig += strf ("; mixer: %llu samples out, the count broken %llu times "
        "(%llu by silence)", static_cast<unsigned long long> (out_samples),
        static_cast<unsigned long long> (out_breaks),
        static_cast<unsigned long long> (out_silent));
  else
    fig += strf ("; audiorate added %llu, dropped %llu samples",
        static_cast<unsigned long long> (add),
        static_cast<unsigned long long> (drop));
  if (errors)
    fig += strf ("; %d errors: %s", errors, first_error.c_str ());
  if (!stop_reason.empty ())
    fig += "; " + stop_reason;
  fig += strf (", NULL in %.0f ms", null_ns / 1e6);
  const bool clean = stamps.breaks () == 0 && add == 0 && drop == 0 &&
      out_breaks == 0 && (!mixer || out_samples > 0);
  /* re-timestamp on the system clock must show the drift, as the source
   * did before it could resample: the comparison is only worth its name
   * then */
  bool ok = errors == 0 && stop_reason.empty () && null_ns < kNullBound &&
      (retimestamp ? !clean : clean);
  if (retimestamp)
    fig += " (as before: the drift shows)";
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* what the sources say, as they stop, they resampled: element name to
 * the frames in and out */
class CorrectionLog {
public:
  CorrectionLog ()
  {
    gst_debug_set_threshold_for_name ("quorvelsrc", GST_LEVEL_INFO);
    gst_debug_add_log_function (log, this, nullptr);
  }
  ~CorrectionLog () { gst_debug_remove_log_function_by_data (this); }
  /* out minus in; 0 for a source that resampled nothing */
  long long corrections (const std::string & name)
  {
    std::lock_guard<std::mutex> g (lock_);
    auto it = seen_.find (name);
    return it == seen_.end () ? 0 : it->second.second - it->second.first;
  }

private:
  static void log (GstDebugCategory * cat, GstDebugLevel level, const gchar *,
      const gchar *, gint, GObject * object, GstDebugMessage * message,
      gpointer data)
  {
    unsigned long long in = 0, out = 0;
    if (level != GST_LEVEL_INFO || !object || !GST_IS_OBJECT (object) ||
        strcmp (gst_debug_category_get_name (cat), "quorvelsrc") != 0 ||
        sscanf (gst_debug_message_get (message),
            "resampled %llu frames into %llu", &in, &out) != 2)
      return;
    auto *self = static_cast<CorrectionLog *> (data);
    std::lock_guard<std::mutex> g (self->lock_);
    self->seen_[GST_OBJECT_NAME (object)] = { static_cast<long long> (in),
      static_cast<long long> (out) };
  }

  std::mutex lock_;
  std::map<std::string, std::pair<long long, long long>> seen_;
};

enum class TwoPorts { kPortClock, kSystemClock, kRetimestamp };

/* two ports, one 1000 ppm fast and one 1000 ppm slow, each into audiorate
 * and both into a live audiomixer: one port is the pipeline's clock (or
 * the system clock is), the other source follows it, by default with the
 * correction: audiorate finds nothing to add or drop on either branch.
 * re-timestamp carries capture times onto the clock instead: the stamps
 * of the branch that follows are off their run, and audiorate splices as
 * soon as that exceeds its tolerance, as before there was a correction */
Result
drift_two_ports (const Options & o, TwoPorts mode)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  Emulator fast, slow;
  if (!fast.start ({ "--line", "count", "--drift", "1000" }, o.dir))
    return Result::fail (fast.error ());
  if (!slow.start ({ "--line", "count", "--drift", "-1000" }, o.dir))
    return Result::fail (slow.error ());
  const std::string method = mode == TwoPorts::kRetimestamp ?
      " slave-method=re-timestamp" : "";
  auto branch = [&](const char *name, const Emulator & port) {
    return strf ("quorvelsrc name=%s do-timestamp=true rate=16000%s "
        "device=%s ! %s ! audiorate name=r%s ! mix. ", name, method.c_str (),
        port.socket ().c_str (), kCaps16k, name);
  };
  Pipeline p (std::string ("audiomixer name=mix latency=30000000 ! ") +
      kCaps16k + " ! fakesink sync=true " + branch ("fast", fast) +
      branch ("slow", slow));
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstClock *system = nullptr;
  if (mode == TwoPorts::kSystemClock) {
    system = gst_system_clock_obtain ();
    gst_pipeline_use_clock (GST_PIPELINE (p.get ()), system);
  }
  CorrectionLog corrections;
  Contiguity stamps_fast (p.by_name ("fast")), stamps_slow (p.by_name
      ("slow"));

  step ("set PLAYING");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  const gint64 end = now_ns () + static_cast<gint64> (o.drift_seconds * kSec);
  while (now_ns () < end) {
    step ("capturing, %.0f s to go", (end - now_ns ()) / 1e9);
    nap_ms (200);
  }
  /* which port the pipeline runs on */
  std::string clock_of = "the system clock";
  GstClock *used = gst_element_get_clock (p.get ());
  for (const char *name : { "fast", "slow" }) {
    GstClock *own = gst_element_provide_clock (p.by_name (name));
    if (own && own == used)
      clock_of = std::string ("the ") + name + " port";
    if (own)
      gst_object_unref (own);
  }
  if (used)
    gst_object_unref (used);
  guint64 add[2] = { 0, 0 }, drop[2] = { 0, 0 };
  g_object_get (p.by_name ("rfast"), "add", &add[0], "drop", &drop[0],
      nullptr);
  g_object_get (p.by_name ("rslow"), "add", &add[1], "drop", &drop[1],
      nullptr);
  int errors = 0;
  std::string first_error = p.drain (&errors);
  gint64 null_ns = timed_null (p, "after the capture");
  if (system)
    gst_object_unref (system);

  std::string fig = strf ("%.0f s on %s: fast port %llu buffers, %s, "
      "audiorate +%llu -%llu, %+lld frames corrected; slow port %llu "
      "buffers, %s, audiorate +%llu -%llu, %+lld frames corrected",
      o.drift_seconds, clock_of.c_str (),
      static_cast<unsigned long long> (stamps_fast.buffers ()),
      stamps_fast.breaks () ? strf ("%llu breaks", static_cast<unsigned long
              long> (stamps_fast.breaks ())).c_str () : "gapless",
      static_cast<unsigned long long> (add[0]),
      static_cast<unsigned long long> (drop[0]),
      corrections.corrections ("fast"),
      static_cast<unsigned long long> (stamps_slow.buffers ()),
      stamps_slow.breaks () ? strf ("%llu breaks", static_cast<unsigned long
              long> (stamps_slow.breaks ())).c_str () : "gapless",
      static_cast<unsigned long long> (add[1]),
      static_cast<unsigned long long> (drop[1]),
      corrections.corrections ("slow"));
  if (errors)
    fig += strf ("; %d errors: %s", errors, first_error.c_str ());
  fig += strf (", NULL in %.0f ms", null_ns / 1e6);
  const bool ran = errors == 0 && null_ns < kNullBound &&
      stamps_fast.buffers () > 0 && stamps_slow.buffers () > 0;
  bool ok;
  if (mode == TwoPorts::kRetimestamp) {
    /* the branch that is not the clock is off its run: audiorate splices
     * once that exceeds its tolerance (40 ms) */
    ok = ran && stamps_fast.breaks () + stamps_slow.breaks () > 0;
    fig += " (as before: the branch that follows splices)";
  } else {
    ok = ran && add[0] + drop[0] + add[1] + drop[1] == 0 &&
        stamps_fast.breaks () == 0 && stamps_slow.breaks () == 0;
  }
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- long playback */

/* hours of playback into a FIFO drained at once: the sink keeps nothing
 * of what it has written, so RSS stays flat. A reference kept per buffer
 * would grow it by all the bytes played (115 MB an hour at 16 kHz), and
 * neither the leak checker (GLib's slice allocator hides buffers) nor
 * the start/stop rows, one block a cycle, would see it */
Result
playback_long (const Options & o)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  Fifo node;
  if (!node.make (o.dir + "/node"))
    return Result::fail (strf ("FIFO: %s", g_strerror (errno)));
  /* whole blocks: nothing for the end of stream to leave or complete */
  const guint64 total = static_cast<guint64> (o.playback_mib) << 20;
  const size_t chunk = 4 * kBlock;
  Pipeline p ("appsrc name=in block=true max-bytes=65536 ! quorvelsink "
      "name=e device=" + node.path ());
  if (!p.get ())
    return Result::fail ("parse: " + p.parse_error ());
  GstAppSrc *in = GST_APP_SRC (p.by_name ("in"));

  std::atomic<bool> run { true };
  std::atomic<guint64> drained { 0 };
  std::thread reader ([&] {
    std::vector<char> buf (65536);
    while (run) {
      struct pollfd pfd = { node.fd (), POLLIN, 0 };
      if (poll (&pfd, 1, 100) <= 0)
        continue;
      ssize_t n;
      while ((n = read (node.fd (), buf.data (), buf.size ())) > 0)
        drained += n;
    }
  });
  std::thread feeder ([&] {
    for (guint64 at = 0; at < total && run; at += chunk) {
      GstBuffer *b = gst_buffer_new_allocate (nullptr, chunk, nullptr);
      gst_buffer_memset (b, 0, 0x33, chunk);
      if (gst_app_src_push_buffer (in, b) != GST_FLOW_OK)
        break;
    }
    gst_app_src_end_of_stream (in);
  });

  step ("set PLAYING");
  const gint64 t0 = now_ns ();
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  /* RSS once an eighth is played, and at the end; a step only on progress,
   * so that playback stalled for the operation limit counts as a hang */
  long first = -1;
  guint64 seen = ~0ull;
  std::string end;
  while (end.empty ()) {
    const guint64 d = drained;
    if (d != seen) {
      seen = d;
      step ("playing: %llu of %llu bytes",
          static_cast<unsigned long long> (d),
          static_cast<unsigned long long> (total));
    }
    if (first < 0 && d >= total / 8)
      first = rss_bytes ();
    end = p.wait_end (100 * kMs);
  }
  const double seconds = (now_ns () - t0) / 1e9;
  /* the last writes of the stream leave the FIFO after its end */
  for (int i = 0; i < 100 && drained < total; ++i)
    nap_ms (10);
  const long last = rss_bytes ();
  run = false;
  feeder.join ();
  reader.join ();
  gint64 null_ns = timed_null (p, "after the long playback");
  if (first < 0)
    first = last;

  const long grown = last - first;
  std::string fig = strf ("%llu of %llu MiB played (%.1f h at 16 kHz) in "
      "%.1f s: RSS %+.0f KiB from the first eighth on",
      static_cast<unsigned long long> (drained.load () >> 20),
      static_cast<unsigned long long> (total >> 20),
      total / 32000.0 / 3600.0, seconds, grown / 1024.0);
  if (end != "eos")
    fig += "; " + end;
  fig += strf (", NULL in %.0f ms", null_ns / 1e6);
  bool ok = end == "eos" && drained == total && null_ns < kNullBound;
  if (kSanitized)
    fig += " (RSS not judged: the sanitizer holds freed memory)";
  else
    ok = ok && grown < kRssBound;
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- playback of a live stream on a drifting port */

/* a UDP port on the loopback nobody uses now */
int
free_udp_port ()
{
  int fd = socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  socklen_t len = sizeof (addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  int port = -1;
  if (fd >= 0 && bind (fd, reinterpret_cast<struct sockaddr *> (&addr),
          sizeof (addr)) == 0 &&
      getsockname (fd, reinterpret_cast<struct sockaddr *> (&addr),
          &len) == 0)
    port = ntohs (addr.sin_port);
  if (fd >= 0)
    close (fd);
  return port;
}

/* samples either side of the count's wrap that a resampler's filter (of
 * a few dozen taps) makes ring */
constexpr long long kWrapReach = 48;

/* what the receiving port's play log says about a stream of the sender's
 * counting pattern */
struct DriftFigures {
  size_t lines = 0, unreadable = 0;
  double after10 = 0, end = 0;          /* delay, ms */
  double largest = 0;                   /* single correction, ms */
  double starved = 0;                   /* after the first second, ms */
  int starvations = 0;
  double played = 0;                    /* s from the first play line */
  long long net = 0;                    /* samples added (+) or dropped */
};

/* Delay of a played sample = when the port played it - when the sender's
 * port captured it. Capture: sample n of the count at "capture opened at"
 * + (n + 1) / 16 kHz (the sender's port does not drift). Play: each line
 * is a 10 ms chunk the port took at NS, its first sample due BYTES / 32000
 * s earlier. The count comes 16-bit: it is unwrapped against the sample
 * index in the played stream (OFFSET / 2), whose difference to the count
 * moves only where the sink added or dropped samples. */
bool
drift_figures (const std::string & play_log, const std::string & capture_log,
    DriftFigures * f, std::string * why)
{
  const char *opened = strstr (capture_log.c_str (), "capture opened at ");
  long long sec = 0, nsec = 0;
  if (!opened || sscanf (opened, "capture opened at %lld.%lld", &sec,
          &nsec) != 2) {
    *why = "no capture start in the sender's port log";
    return false;
  }
  const gint64 captured0 = sec * kSec + nsec;
  std::istringstream in (play_log);
  std::string kind;
  struct Played {
    gint64 at;
    double delay;
  };
  std::vector<Played> played;
  std::vector<std::pair<gint64, gint64>> starves;
  bool have = false;
  long long shift = 0, shift0 = 0;     /* count - played index */
  while (in >> kind) {
    if (kind == "starve") {
      long long at, length;
      if (in >> at >> length)
        starves.push_back ({ at, length });
      continue;
    }
    long long at, offset, bytes;
    std::string sample;
    if (kind != "play" || !(in >> at >> offset >> bytes >> sample))
      break;
    f->lines++;
    if (sample == "-")
      continue;
    const long long index = (offset + (offset & 1)) / 2;
    const long long value = atoll (sample.c_str ());
    long long count;
    if (!have) {
      count = value;
      shift = shift0 = count - index;
      have = true;
    } else {
      const long long expect = index + shift;
      long long d = (value - expect) % 65536;
      if (d < -32768)
        d += 65536;
      else if (d >= 32768)
        d -= 65536;
      /* a sample interpolated across the count's 16-bit wrap, or one
       * within a resampler's filter of it, where the step rings */
      const long long from_wrap = std::llabs (((expect % 65536) + 65536) %
          65536 - 32768);
      if (std::llabs (d) > 320 || from_wrap < kWrapReach) {
        f->unreadable++;
        continue;
      }
      f->largest = std::max (f->largest, std::llabs (d) / 16.0);
      count = expect + d;
      shift = count - index;
    }
    const gint64 play = at - bytes * kSec / 32000;
    const gint64 capture = captured0 + (count + 1) * kSec / 16000;
    played.push_back ({ at, (play - capture) / 1e6 });
  }
  if (played.size () < 100) {
    *why = strf ("%zu play lines", played.size ());
    return false;
  }
  f->net = shift0 - shift;
  const gint64 t0 = played.front ().at, last = played.back ().at;
  f->played = (last - t0) / 1e9;
  auto median = [&](double from, double to) {
    std::vector<double> v;
    for (const Played & p : played) {
      const double t = (p.at - t0) / 1e9;
      if (t >= from && t < to)
        v.push_back (p.delay);
    }
    if (v.empty ())
      return std::nan ("");
    std::nth_element (v.begin (), v.begin () + v.size () / 2, v.end ());
    return v[v.size () / 2];
  };
  f->after10 = median (9.5, 10.5);
  f->end = median (f->played - 1, f->played + 1);
  for (const auto & s : starves)
    if (s.first > t0 + kSec && s.first < last) {
      f->starved += s.second / 1e6;
      f->starvations++;
    }
  return true;
}

Result
playback_drift (const Options & o, double ppm, bool sync)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  for (const char *name : { "udpsrc", "udpsink", "rtpjitterbuffer",
        "rtpL16pay", "rtpL16depay", "audioconvert" }) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory)
      return Result::skip (strf ("GStreamer's %s is not installed", name));
    gst_object_unref (factory);
  }
  Emulator sender, receiver;
  if (!sender.start ({ "--line", "count" }, o.dir))
    return Result::fail (sender.error ());
  if (!receiver.start ({ "--drift", strf ("%+g", ppm), "--play-log",
              "@/play.log" }, o.dir))
    return Result::fail (receiver.error ());
  const int udp = free_udp_port ();
  if (udp <= 0)
    return Result::fail (strf ("no UDP port: %s", g_strerror (errno)));

  const std::string raw = "audio/x-raw,format=S16LE,channels=1,rate=16000";
  Pipeline rx (strf ("udpsrc port=%d caps=\"application/x-rtp,media=audio,"
          "clock-rate=16000,encoding-name=L16,channels=1,payload=96\" "
          "! rtpjitterbuffer latency=100 ! rtpL16depay ! audioconvert ! %s "
          "! quorvelsink name=e sync=%s device=%s", udp, raw.c_str (),
          sync ? "true" : "false", receiver.socket ().c_str ()));
  Pipeline tx (strf ("quorvelsrc rate=16000 do-timestamp=true device=%s "
          "! %s,layout=interleaved ! audioconvert ! rtpL16pay "
          "! udpsink host=127.0.0.1 port=%d", sender.socket ().c_str (),
          raw.c_str (), udp));
  if (!rx.get () || !tx.get ())
    return Result::fail ("parse: " + rx.parse_error () + tx.parse_error ());

  step ("receiver: set PLAYING");
  if (rx.set (GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Result::fail ("receiver: PLAYING failed: " + rx.drain ());
  step ("sender: set PLAYING");
  if (tx.set (GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return Result::fail ("sender: PLAYING failed: " + tx.drain ());
  int errors = 0;
  std::string first_error;
  const gint64 end = now_ns () + static_cast<gint64> (o.drift_seconds * kSec);
  for (int s = 1; now_ns () < end; ++s) {
    step ("playing: %d of %.0f s", s, o.drift_seconds);
    nap_ms (std::min<double> (1000, (end - now_ns ()) / 1e6));
    for (Pipeline *p : { &rx, &tx }) {
      int n = 0;
      std::string e = p->drain (&n);
      if (n && first_error.empty ())
        first_error = e;
      errors += n;
    }
  }
  /* the receiver first: the port then closes with the stream, unstarved */
  gint64 null_rx = timed_null (rx, "receiver");
  gint64 null_tx = timed_null (tx, "sender");
  step ("the receiving port's play log");
  receiver.wait_log ("playback closed", 5000);
  receiver.stop ();

  DriftFigures f;
  std::string why;
  if (!drift_figures (read_text (receiver.file ("play.log")), sender.log (),
          &f, &why))
    return Result::fail (why + (errors ? "; " + first_error : ""));
  /* what the drift alone does to the delay after the first 10 s */
  const double drift = -ppm / 1e3 * (f.played - 10);
  const double moved = f.end - f.after10;
  std::string fig = strf ("%.0f s: delay %.1f ms after 10 s, %.1f ms at the "
      "end (%+.1f; the drift alone %+.1f), %+lld samples in all, largest "
      "correction %.3f ms, starved %.1f ms after 1 s (%d times), %zu of %zu "
      "lines unread", f.played, f.after10, f.end, moved, drift, f.net,
      f.largest, f.starved, f.starvations, f.unreadable, f.lines);
  fig += strf (", NULL in %.0f/%.0f ms", null_rx / 1e6, null_tx / 1e6);
  if (errors)
    fig += strf ("; %d errors: %s", errors, first_error.c_str ());
  bool ok = errors == 0 && f.played >= o.drift_seconds - 3 &&
      std::isfinite (f.after10) && std::isfinite (f.end) &&
      f.unreadable * 100 < f.lines && null_rx < kNullBound &&
      null_tx < kNullBound;
  if (sync) {
    ok = ok && std::fabs (moved) <= 5 && f.largest <= 2 && f.starved < 20;
  } else {
    /* today's defaults: the delay goes with the port until a fast one has
     * drained the cushion and starves. This also shows that the figures
     * above would see a drift */
    const bool followed = ppm < 0 ? moved >= 0.5 * drift :
        moved <= 0.5 * std::max (drift, -40.0) || f.starved > 0;
    ok = ok && followed;
  }
  return ok ? Result::pass (fig) : Result::fail (fig);
}

/* ---- bad input */

/* starts the element on device; answers what happened: "" when it
 * started, else the first error, and whether NULL came back in time */
std::string
try_open (bool src, const char *device, bool *null_ok, const std::string & what)
{
  Pipeline p (src ? "quorvelsrc name=e ! appsink sync=false" :
      "appsrc ! quorvelsink name=e");
  g_object_set (p.by_name ("e"), "device", device, nullptr);
  step ("%s: set PLAYING", what.c_str ());
  GstStateChangeReturn r = p.set (GST_STATE_PLAYING);
  std::string e = p.drain ();
  if (r != GST_STATE_CHANGE_FAILURE && e.empty ())
    e = "";                     /* started */
  else if (e.empty ())
    e = "state change failed without an error message";
  gint64 ns = timed_null (p, what.c_str ());
  *null_ok = ns < kNullBound;
  return e;
}

/* each element refuses the device with "Unable to open device PATH: TEXT" */
Result
bad_device (const Options & o, const std::string & device, bool is_null,
    int expected_errno, const std::string & shown)
{
  std::string fig;
  bool ok = true;
  for (bool src : { true, false }) {
    bool null_ok = false;
    std::string what = src ? "quorvelsrc" : "quorvelsink";
    std::string e = try_open (src, is_null ? nullptr : device.c_str (),
        &null_ok, what);
    /* the library is not asked about NULL: any reason will do there */
    const std::string want = "Unable to open device " + shown + ": " +
        (expected_errno ? g_strerror (expected_errno) + std::string (" / ") :
        "");
    bool good = e.rfind (want, 0) == 0 && null_ok;
    std::string text = e.substr (0, e.find (" / "));
    if (text.size () > 90)
      text = text.substr (0, 40) + "..." + text.substr (text.size () - 40);
    /* the run's folder is a temporary name */
    for (size_t at; (at = text.find (o.dir)) != std::string::npos;)
      text.replace (at, o.dir.size (), "DIR");
    fig += strf ("%s%s: \"%s\"%s", fig.empty () ? "" : "; ",
        what.c_str (), e.empty () ? "started" : text.c_str (),
        null_ok ? "" : " (NULL too slow)");
    ok = ok && good;
  }
  return ok ? Result::pass (fig) : Result::fail (fig);
}

Result
bad_regular_file (const Options & o)
{
  /* a regular file is a plain node to the library: the source reads what
   * is there and ends with an error at its end, the sink writes it in
   * whole blocks, the last one completed with silence */
  const std::string path = o.dir + "/plain";
  const std::vector<unsigned char> content = counting (3 * kBlock + 100);
  {
    std::ofstream f (path, std::ios::binary);
    f.write (reinterpret_cast<const char *> (content.data ()), content.size ());
  }
  Pipeline p ("quorvelsrc name=e device=" + path +
      " ! appsink name=out sync=false max-buffers=0");
  step ("regular file: source");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  int blocks = 0;
  bool same = true;
  while (GstSample * s = gst_app_sink_try_pull_sample (GST_APP_SINK
          (p.by_name ("out")), GST_SECOND)) {
    GstMapInfo map;
    GstBuffer *b = gst_sample_get_buffer (s);
    gst_buffer_map (b, &map, GST_MAP_READ);
    same = same && map.size == static_cast<gsize> (kBlock) &&
        memcmp (map.data, &content[blocks * kBlock], kBlock) == 0;
    gst_buffer_unmap (b, &map);
    gst_sample_unref (s);
    ++blocks;
  }
  std::string end = p.wait_end (2 * kSec);
  gint64 null_src = timed_null (p, "regular file: source");
  bool src_ok = blocks == 3 && same &&
      end.find ("read failed: EOS") != std::string::npos &&
      null_src < kNullBound;

  unlink (path.c_str ());
  Pipeline q ("appsrc name=in ! quorvelsink name=e device=" + path);
  {
    std::ofstream f (path, std::ios::binary);
  }
  GstAppSrc *in = GST_APP_SRC (q.by_name ("in"));
  gst_app_src_push_buffer (in, gst_buffer_new_memdup (content.data (),
          content.size ()));
  gst_app_src_end_of_stream (in);
  step ("regular file: sink");
  gst_element_set_state (q.get (), GST_STATE_PLAYING);
  std::string qend = q.wait_end (2 * kSec);
  gint64 null_sink = timed_null (q, "regular file: sink");
  const std::string written = read_text (path);
  /* every byte, the last block completed with zeros */
  bool sink_ok = qend == "eos" && written.size () == 4 * kBlock &&
      memcmp (written.data (), content.data (), content.size ()) == 0 &&
      written.find_first_not_of ('\0', content.size ()) == std::string::npos &&
      null_sink < kNullBound;
  const size_t at = end.find ("read failed");
  std::string fig = strf ("quorvelsrc: %d blocks as in the file, then \"%s\"; "
      "quorvelsink: %zu bytes written (the last block completed), %s", blocks,
      at == std::string::npos ? end.c_str () : end.substr (at).c_str (),
      written.size (), qend.c_str ());
  return src_ok && sink_ok ? Result::pass (fig) : Result::fail (fig);
}

Result
bad_permission (const Options & o)
{
  const std::string path = o.dir + "/closed";
  if (mkfifo (path.c_str (), 0) < 0)
    return Result::fail (strf ("mkfifo: %s", g_strerror (errno)));
  chmod (o.dir.c_str (), 0755);
  /* root passes every permission check: the check runs with the effective
   * user dropped to nobody, which takes the override capabilities too */
  const bool root = geteuid () == 0;
  if (root && seteuid (65534) < 0)
    return Result::skip (strf ("running as root and cannot drop to nobody: "
            "%s", g_strerror (errno)));
  int probe = open (path.c_str (), O_RDWR | O_NONBLOCK);
  if (probe >= 0) {
    close (probe);
    if (root)
      (void) !seteuid (0);
    return Result::skip ("this user may open a mode 000 FIFO: no denial to "
        "provoke");
  }
  Result r = bad_device (o, path, false, EACCES, path);
  if (root && seteuid (0) < 0)
    r.abandoned = true;
  if (root)
    r.figure += " (as nobody)";
  return r;
}

Result
bad_stale_socket (const Options & o)
{
  const std::string path = o.dir + "/stale.sock";
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  snprintf (addr.sun_path, sizeof (addr.sun_path), "%s", path.c_str ());
  int fd = socket (AF_UNIX, SOCK_STREAM, 0);
  /* bound, never listening, closed: what a crashed emulator leaves */
  if (fd < 0 || bind (fd, reinterpret_cast<struct sockaddr *> (&addr),
          sizeof (addr)) < 0)
    return Result::fail (strf ("socket: %s", g_strerror (errno)));
  close (fd);
  return bad_device (o, path, false, ECONNREFUSED, path);
}

Result
bad_rates (const Options & o)
{
  /* outside 8000..32000 GLib refuses the value; inside, only the three
   * port rates are taken; either way the rate stays */
  const int values[] = { 0, -1, 7999, 32001, 44100, G_MAXINT, G_MININT,
    16001, 12000, 24000 };
  GstElement *e = gst_element_factory_make ("quorvelsrc", nullptr);
  g_object_set (e, "rate", 16000, nullptr);
  int kept = 0;
  for (int v : values) {
    step ("rate %d", v);
    g_object_set (e, "rate", v, nullptr);
    int got = 0;
    g_object_get (e, "rate", &got, nullptr);
    kept += got == 16000;
  }
  gst_object_unref (e);

  /* and the device opens at the rate that stayed */
  Emulator port;
  if (!port.start ({ "--line", "count" }, o.dir))
    return Result::fail (port.error ());
  Pipeline p ("quorvelsrc name=e device=" + port.socket () +
      " ! appsink name=out sync=false");
  GstElement *src = p.by_name ("e");
  g_object_set (src, "rate", 16000, nullptr);
  for (int v : values)
    g_object_set (src, "rate", v, nullptr);
  step ("capture after the rates");
  gst_element_set_state (p.get (), GST_STATE_PLAYING);
  GstSample *s = gst_app_sink_try_pull_sample (GST_APP_SINK (p.by_name
          ("out")), 2 * GST_SECOND);
  if (s)
    gst_sample_unref (s);
  gint64 null_ns = timed_null (p, "after the rates");
  bool opened = port.log ().find ("16000 Hz") != std::string::npos;
  std::string fig = strf ("%d of %zu refused values left the rate at 16000; "
      "the port opened at %s; NULL in %.0f ms", kept, G_N_ELEMENTS (values),
      opened ? "16000 Hz" : "another rate", null_ns / 1e6);
  bool ok = kept == static_cast<int> (G_N_ELEMENTS (values)) && opened && s &&
      null_ns < kNullBound;
  return ok ? Result::pass (fig) : Result::fail (fig);
}

Result
bad_inputtype (const Options & o)
{
  const std::string long_text (4096, 'x');
  struct Case {
    const char *text;
    const char *reads;
  } cases[] = {
    { "mic", "mic" }, { "MIC", "mic" }, { "mIc", "mic" }, { "line", "line" },
    { "", "line" }, { nullptr, "line" }, { "microphone", "line" },
    { "mic ", "line" }, { " mic", "line" }, { "LINE", "line" },
    { "m", "line" }, { long_text.c_str (), "line" },
  };
  int right = 0, total = 0;
  std::string wrong;
  for (const char *factory : { "quorvelsrc", "quorvelsink" }) {
    GstElement *e = gst_element_factory_make (factory, nullptr);
    for (const Case & c : cases) {
      step ("%s inputtype", factory);
      g_object_set (e, "inputtype", "mic", nullptr);
      g_object_set (e, "inputtype", c.text, nullptr);
      gchar *got = nullptr;
      g_object_get (e, "inputtype", &got, nullptr);
      ++total;
      if (got && !strcmp (got, c.reads))
        ++right;
      else if (wrong.empty ())
        wrong = strf ("%s \"%.20s\" read back \"%s\"", factory,
            c.text ? c.text : "NULL", got ? got : "NULL");
      g_free (got);
    }
    gst_object_unref (e);
  }

  /* and it selects what it reads back: "MiC" the microphone (silence
   * here), "xyz" line input (the count) */
  Emulator port;
  if (!port.start ({ "--line", "count", "--mic", "tone:0" }, o.dir))
    return Result::fail (port.error ());
  bool selected = true;
  for (const char *text : { "MiC", "xyz" }) {
    Pipeline p ("quorvelsrc name=e rate=16000 device=" + port.socket () +
        " ! appsink name=out sync=false");
    g_object_set (p.by_name ("e"), "inputtype", text, nullptr);
    step ("capture with inputtype %s", text);
    gst_element_set_state (p.get (), GST_STATE_PLAYING);
    GstSample *s = gst_app_sink_try_pull_sample (GST_APP_SINK (p.by_name
            ("out")), 2 * GST_SECOND);
    bool nonzero = false;
    if (s) {
      GstMapInfo map;
      GstBuffer *b = gst_sample_get_buffer (s);
      gst_buffer_map (b, &map, GST_MAP_READ);
      for (gsize i = 2; i < map.size; ++i)
        nonzero = nonzero || map.data[i];
      gst_buffer_unmap (b, &map);
      gst_sample_unref (s);
    }
    const bool mic = !strcmp (text, "MiC");
    selected = selected && s && nonzero != mic;
    if (timed_null (p, "after the capture") >= kNullBound)
      selected = false;
  }
  std::string fig = strf ("%d of %d texts read back by the rule; capture "
      "followed \"MiC\" and \"xyz\": %s", right, total, selected ? "yes" : "no");
  if (!wrong.empty ())
    fig += "; " + wrong;
  return right == total && selected ? Result::pass (fig) : Result::fail (fig);
}

std::vector<Row>
all_rows ()
{
  std::vector<Row> rows;
  for (bool src : { true, false })
    for (bool fifo : { false, true })
      for (bool reuse : { true, false }) {
        std::string el = src ? "quorvelsrc" : "quorvelsink";
        rows.push_back ({ strf ("endurance %s %s %s", el.c_str (), fifo ?
                    "fifo" : "emulator", reuse ? "reused" : "new"),
              strf ("start/stop, %s, %s pipeline", fifo ? "FIFO" :
                  "emulator", reuse ? "one" : "a new"),
              [=](const Options & o) {
                return endurance (o, src, fifo, reuse);
              }});
      }
  const Storm storms[] = { Storm::kFlush, Storm::kFlushGap, Storm::kFlips,
    Storm::kFlipsPause, Storm::kEosFlush, Storm::kEosFlushReset,
    Storm::kSeek };
  for (bool peer : { false, true })
    for (bool src : { true, false })
      for (bool stalled : { true, false })
        for (Storm s : storms) {
          std::string el = peer ? (src ? "fdsrc" : "fdsink") :
              (src ? "quorvelsrc" : "quorvelsink");
          const char *port = peer ? (stalled ? "idle-fifo" : "paced-fifo") :
              (stalled ? "stalled" : "live");
          /* a live source's flush-stop with reset-time after EOS
           * deadlocks GStreamer 1.22's bin, fdsrc alike: the full run
           * shows it, the short run leaves it out */
          const bool gst_deadlock = src && s == Storm::kEosFlushReset;
          /* after an EOS event basesrc's streaming thread asserts, outside
           * its lock, that the EOS it was forced to is still pending, while
           * a flush clears the two under that lock one after the other: a
           * check between them aborts the process. None of our code runs
           * there (the thread meets the pending EOS before it would call
           * create); the short run leaves these rows out too */
          const bool gst_assert = src && s == Storm::kEosFlush;
          Row r { strf ("storm %s %s %s", el.c_str (), port,
                  storm_name (s)),
                strf ("%s, %s port%s", storm_check (s), stalled ? "stalled" :
                    "live", gst_deadlock ? " (GStreamer's live fdsrc hangs "
                    "here too: --peer)" : gst_assert ? " (GStreamer's "
                    "basesrc may abort here: a flush races its own check of "
                    "the pending EOS)" : ""),
                [=](const Options & o) {
                  return storm (o, src, stalled, s, peer);
                }};
          r.peer = peer;
          r.ci = !gst_deadlock && !gst_assert;
          rows.push_back (r);
        }
  for (bool src : { true, false })
    rows.push_back ({ strf ("race %s", src ? "quorvelsrc" : "quorvelsink"),
          src ? "device, inputtype, rate from a second thread while capturing"
          : "device, inputtype from a second thread while playing",
          [=](const Options & o) { return race (o, src); }});
  rows.push_back ({ "capture long 32000 Hz",
        "counting pattern: blocks, stamp steps, drift, breaks",
        [](const Options & o) { return long_capture (o); }});
  /* the emulator's socket charges each send a buffer's overhead, so limits
   * far below 64 bytes play at a few hundred bytes a second */
  for (int limit : { 64, 1000, 2047, 2048, 2049, 4095 })
    rows.push_back ({ strf ("playback partial-write %d", limit),
          "recording: every byte in order, then the last block's silence",
          [=](const Options & o) { return playback (o, limit, false); }});
  rows.push_back ({ "playback pause cycles",
        "PAUSED/PLAYING during playback: recording as above",
        [](const Options & o) { return playback (o, 0, true); }});
  rows.push_back ({ "playback long fifo",
        "hours of playback into a FIFO: all bytes out, RSS flat",
        [](const Options & o) { return playback_long (o); }});

  /* a crystal 1000 ppm off, what 100 ppm does in ten times as long */
  for (bool mixer : { false, true })
    for (int ppm : { -1000, 1000 })
      for (int clock : { 0, 1, 2 }) {
        const bool port_clock = clock == 0, retimestamp = clock == 2;
        Row r { strf ("drift %s %+d %s", mixer ? "audiomixer" :
                "audiorate", ppm, port_clock ? "port-clock" : retimestamp ?
                "system-clock re-timestamp" : "system-clock"),
              strf ("do-timestamp into %s, %s: %s", mixer ?
                  "a live audiomixer" : "audiorate", port_clock ?
                  "on the source's clock" : retimestamp ?
                  "on the system clock, slave-method=re-timestamp" :
                  "on the system clock, resampled to it",
                  retimestamp ? "the drift shows, as before" :
                  "gapless stamps, nothing added or dropped"),
              [=](const Options & o) {
                return drift_capture (o, ppm, mixer, port_clock, retimestamp);
              }};
        r.system = true;
        /* the short run cannot show what the drift does in minutes */
        r.ci = port_clock;
        rows.push_back (r);
      }
  /* two ports 1000 ppm fast and slow in one mixer */
  {
    const struct {
      TwoPorts mode;
      const char *name, *check;
    } two[] = {
      { TwoPorts::kPortClock, "drift audiomixer two-ports port-clock",
        "two sources at +-1000 ppm into audiorate and a live audiomixer, on "
        "one port's clock: nothing added or dropped on either branch" },
      { TwoPorts::kSystemClock, "drift audiomixer two-ports system-clock",
        "the same on the system clock: nothing added or dropped" },
      { TwoPorts::kRetimestamp, "drift audiomixer two-ports re-timestamp",
        "the same with slave-method=re-timestamp: the branch that follows "
        "splices, as before" },
    };
    for (const auto & t : two) {
      const TwoPorts mode = t.mode;
      Row r { t.name, t.check, [=](const Options & o) {
            return drift_two_ports (o, mode);
          }};
      r.system = true;
      rows.push_back (r);
    }
  }
  /* a live RTP stream onto a port whose crystal runs 1000 ppm slow or
   * fast, with sync=true and with today's defaults */
  for (bool sync : { true, false })
    for (double ppm : { -1000.0, 1000.0 }) {
      Row r { strf ("playback drift %s %+.0f ppm", sync ? "sync" : "default",
              ppm), strf ("RTP receiver into quorvelsink %s, port %+.0f "
              "ppm: delay, corrections, starvation", sync ? "sync=true" :
              "with its defaults", ppm),
            [=](const Options & o) { return playback_drift (o, ppm, sync); }};
      r.system = true;
      rows.push_back (r);
    }

  rows.push_back ({ "badinput empty device", "device \"\"",
        [](const Options & o) {
          return bad_device (o, "", false, ENOENT, "");
        }});
  rows.push_back ({ "badinput long device", "device of 5000 characters",
        [](const Options & o) {
          std::string d = "/tmp/" + std::string (4995, 'a');
          return bad_device (o, d, false, ENAMETOOLONG, d);
        }});
  rows.push_back ({ "badinput directory", "device a directory",
        [](const Options & o) {
          return bad_device (o, o.dir, false, EISDIR, o.dir);
        }});
  rows.push_back ({ "badinput missing", "device a path with nothing there",
        [](const Options & o) {
          return bad_device (o, o.dir + "/none", false, ENOENT,
              o.dir + "/none");
        }});
  rows.push_back ({ "badinput regular file", "device a regular file",
        [](const Options & o) { return bad_regular_file (o); }});
  rows.push_back ({ "badinput no permission", "device a FIFO of mode 000",
        [](const Options & o) { return bad_permission (o); }});
  rows.push_back ({ "badinput stale socket",
        "device a socket nobody listens on",
        [](const Options & o) { return bad_stale_socket (o); }});
  rows.push_back ({ "badinput null device", "device NULL",
        [](const Options & o) {
          return bad_device (o, "", true, 0, "(NULL)");
        }});
  rows.push_back ({ "badinput rates", "rates out of range and between",
        [](const Options & o) { return bad_rates (o); }});
  rows.push_back ({ "badinput inputtype", "odd inputtype texts and NULL",
        [](const Options & o) { return bad_inputtype (o); }});
  return rows;
}

bool
selected (const Row & r, const Options & o)
{
  if (r.peer != o.peer || (o.ci && !r.ci))
    return false;
  if (o.only.empty ())
    return true;
  for (const auto & w : o.only)
    if (r.name.find (w) != std::string::npos)
      return true;
  return false;
}

/* ----------------------------------------------------------- child side */

int
run_child (const Options & o)
{
  int fd = open (o.progress.c_str (), O_RDWR);
  if (fd >= 0) {
    void *m = mmap (nullptr, sizeof (Progress), PROT_READ | PROT_WRITE,
        MAP_SHARED, fd, 0);
    close (fd);
    if (m != MAP_FAILED)
      progress = static_cast<Progress *> (m);
  }
  std::vector<Row> rows = all_rows ();
  const Row *row = nullptr;
  for (const auto & r : rows)
    if (r.name == o.row)
      row = &r;
  if (!row) {
    fprintf (stderr, "quorvel-soak: no row \"%s\"\n", o.row.c_str ());
    return 2;
  }

  /* only our plug-in from the build tree, plus GStreamer's own for the
   * peer rows; a registry of the run's own; loaded in this process, which
   * a sanitizer build needs */
  g_setenv ("GST_PLUGIN_PATH_1_0", QUORVEL_SOAK_PLUGIN_DIR, TRUE);
  const std::string parent_dir = o.dir.substr (0, o.dir.rfind ('/'));
  if (row->system) {
    /* only the plug-ins such a row uses, through links in a folder of its
     * own: a registry built in-process from every plug-in on the machine
     * interns more quarks than GLib's first table holds, and the leak
     * checker reports the table GLib drops when it grows */
    const std::string dir = o.dir + "/plugins";
    mkdir (dir.c_str (), 0700);
    for (const char *name : { "coreelements", "audiorate", "audiomixer",
            "audiotestsrc", "audioconvert", "audioresample", "udp", "rtp",
            "rtpmanager" }) {
      const std::string file = std::string ("libgst") + name + ".so";
      (void) !symlink ((std::string (QUORVEL_SOAK_SYSTEM_PLUGINS) + "/" +
              file).c_str (), (dir + "/" + file).c_str ());
    }
    g_setenv ("GST_PLUGIN_SYSTEM_PATH_1_0", dir.c_str (), TRUE);
    g_setenv ("GST_REGISTRY_1_0", (o.dir + "/registry.bin").c_str (), TRUE);
  } else {
    g_setenv ("GST_PLUGIN_SYSTEM_PATH_1_0", row->peer ?
        QUORVEL_SOAK_SYSTEM_PLUGINS : "", TRUE);
    g_setenv ("GST_REGISTRY_1_0", (parent_dir + (row->peer ?
                "/registry-peer.bin" : "/registry.bin")).c_str (), TRUE);
  }
  g_setenv ("GST_REGISTRY_FORK", "no", TRUE);
  g_setenv ("GST_DEBUG_NO_COLOR", "1", TRUE);
  step ("gst_init");
  gst_init (nullptr, nullptr);
  gst_element_register (nullptr, "appsrc", GST_RANK_NONE, GST_TYPE_APP_SRC);
  gst_element_register (nullptr, "appsink", GST_RANK_NONE, GST_TYPE_APP_SINK);

  Result r = row->run (o);
  const char *state = r.state == Result::kPass ? "pass" :
      r.state == Result::kSkip ? "skip" : "fail";
  std::string figure = r.figure;
  for (char &c : figure)
    if (c == '\t' || c == '\n' || c == '|')
      c = ' ';
  printf ("RESULT\t%s\t%s\n", state, figure.c_str ());
  fflush (stdout);
  step ("exit");
  if (r.abandoned)
    _exit (0);
  gst_deinit ();
  return 0;
}

/* ---------------------------------------------------------- parent side */

struct Outcome {
  std::string state, figure;
};

std::string self_path;
volatile sig_atomic_t interrupted = 0;

void
on_stop_signal (int)
{
  interrupted = 1;
}

Outcome
run_row (const Options & o, const Row & row, const std::string & top, int n)
{
  const std::string dir = top + "/r" + std::to_string (n);
  const std::string prog = dir + ".op";
  const std::string log = dir + ".log";
  mkdir (dir.c_str (), 0700);
  int pfd = open (prog.c_str (), O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (pfd < 0 || ftruncate (pfd, sizeof (Progress)) < 0)
    return { "fail", "cannot create the progress file" };
  auto *shared = static_cast<Progress *> (mmap (nullptr, sizeof (Progress),
          PROT_READ | PROT_WRITE, MAP_SHARED, pfd, 0));
  close (pfd);
  if (shared == MAP_FAILED)
    return { "fail", "cannot map the progress file" };

  std::vector<std::string> args = { self_path, "--row", row.name, "--dir", dir,
    "--progress", prog,
    "--cycles", std::to_string (o.cycles), "--storm", std::to_string (o.storm),
    "--seconds", strf ("%g", o.seconds),
    "--race-seconds", strf ("%g", o.race_seconds),
    "--playback-blocks", std::to_string (o.playback_blocks),
    "--playback-mib", std::to_string (o.playback_mib),
    "--drift-seconds", strf ("%g", o.drift_seconds) };
  if (o.peer)
    args.push_back ("--peer");
  std::vector<char *> argv;
  for (auto & a : args)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);

  int out[2];
  if (pipe2 (out, O_CLOEXEC) < 0)
    return { "fail", "pipe failed" };
  pid_t pid = fork ();
  if (pid == 0) {
    setpgid (0, 0);
    dup2 (out[1], 1);
    int lfd = open (log.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (lfd >= 0)
      dup2 (lfd, 2);
    execv (argv[0], argv.data ());
    _exit (127);
  }
  close (out[1]);
  if (pid < 0) {
    close (out[0]);
    return { "fail", "fork failed" };
  }
  setpgid (pid, pid);

  std::string text;
  const gint64 start = now_ns ();
  const gint64 op_limit = static_cast<gint64> (o.op_timeout * kSec);
  const gint64 row_limit = static_cast<gint64> (o.row_limit * kSec);
  guint64 seen = 0;
  gint64 last_change = start;
  int status = 0;
  bool exited = false, hung = false, eof = false;
  while (!exited) {
    struct pollfd p = { out[0], POLLIN, 0 };
    if (!eof && poll (&p, 1, 100) > 0) {
      char buf[4096];
      ssize_t k = read (out[0], buf, sizeof (buf));
      if (k > 0)
        text.append (buf, k);
      else
        eof = true;
    } else if (eof) {
      nap_ms (100);
    }
    if (waitpid (pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    guint64 seq = __atomic_load_n (&shared->seq, __ATOMIC_ACQUIRE);
    gint64 t = now_ns ();
    if (seq != seen) {
      seen = seq;
      last_change = t;
    }
    if (t - last_change > op_limit || t - start > row_limit) {
      hung = true;
      break;
    }
    if (interrupted)
      break;
  }
  std::string op (shared->op, strnlen (shared->op, sizeof (shared->op)));
  /* the child's group: the row and the emulators it started */
  kill (-pid, SIGKILL);
  if (!exited) {
    /* SIGKILL is not refused; still, never wait without a bound */
    for (int i = 0; i < 100 && waitpid (pid, &status, WNOHANG) != pid; ++i)
      nap_ms (50);
  }
  for (;;) {
    char buf[4096];
    struct pollfd p = { out[0], POLLIN, 0 };
    if (poll (&p, 1, 0) <= 0)
      break;
    ssize_t k = read (out[0], buf, sizeof (buf));
    if (k <= 0)
      break;
    text.append (buf, k);
  }
  close (out[0]);
  munmap (shared, sizeof (Progress));

  Outcome res;
  if (interrupted && !exited)
    return { "fail", "interrupted in " + op };
  size_t at = text.find ("RESULT\t");
  if (at != std::string::npos) {
    std::string line = text.substr (at + 7);
    line = line.substr (0, line.find ('\n'));
    size_t tab = line.find ('\t');
    res.state = line.substr (0, tab);
    res.figure = tab == std::string::npos ? "" : line.substr (tab + 1);
  }
  if (hung) {
    res.state = "fail";
    const gint64 t = now_ns ();
    res.figure = (t - last_change > op_limit ?
        strf ("hung in %s (killed after %.0f s)", op.c_str (),
            (t - last_change) / 1e9) :
        strf ("over the row limit of %.0f s, in %s", o.row_limit,
            op.c_str ())) + (res.figure.empty () ? "" : "; " + res.figure);
  } else if (WIFSIGNALED (status)) {
    res.state = "fail";
    res.figure = strf ("crashed with signal %d in %s", WTERMSIG (status),
        op.c_str ());
  } else if (res.state.empty ()) {
    res.state = "fail";
    res.figure = strf ("exited %d without a result, in %s",
        WIFEXITED (status) ? WEXITSTATUS (status) : -1, op.c_str ());
  } else if (WEXITSTATUS (status) != 0) {
    /* a sanitizer's report at exit */
    res.state = "fail";
    res.figure += strf ("; exited %d after the row (sanitizer report?)",
        WEXITSTATUS (status));
  }
  if (res.state == "fail")
    res.figure += " [log: " + log + "]";
  return res;
}

int
run_parent (const Options & o, const std::vector<Row> & rows)
{
  char exe[4096];
  ssize_t n = readlink ("/proc/self/exe", exe, sizeof (exe) - 1);
  if (n <= 0) {
    fprintf (stderr, "quorvel-soak: cannot find its own program\n");
    return 2;
  }
  self_path.assign (exe, n);
  char templ[] = "/tmp/qsoak-XXXXXX";
  if (!mkdtemp (templ)) {
    fprintf (stderr, "quorvel-soak: mkdtemp: %s\n", g_strerror (errno));
    return 2;
  }
  const std::string top = templ;
  chmod (top.c_str (), 0755);

  printf ("quorvel-soak: %ld cycles, %ld storm operations, %g s capture, "
      "%g s races, %d playback blocks, %g s on a drifting port, operations "
      "bounded at %g s%s%s\n\n", o.cycles, o.storm, o.seconds,
      o.race_seconds, o.playback_blocks, o.drift_seconds, o.op_timeout,
      kSanitized ? ", sanitizer build" : "",
      o.peer ? ", GStreamer's fdsrc/fdsink" : "");
  printf ("| Row | Checks | Figure | Result |\n|---|---|---|---|\n");
  fflush (stdout);
  int failed = 0, index = 0;
  const gint64 t0 = now_ns ();
  for (const Row & r : rows) {
    gint64 t = now_ns ();
    Outcome res = run_row (o, r, top, index++);
    if (res.state == "fail")
      ++failed;
    printf ("| %s | %s | %s (%.1f s) | %s |\n", r.name.c_str (),
        r.check.c_str (), res.figure.c_str (), (now_ns () - t) / 1e9,
        res.state.c_str ());
    fflush (stdout);
    if (interrupted) {
      printf ("\ninterrupted after %d of %zu rows\n", index, rows.size ());
      return 1;
    }
  }
  printf ("\n%zu rows, %d failed, %.0f s\n", rows.size (), failed,
      (now_ns () - t0) / 1e9);
  if (failed == 0) {
    std::string cmd = "rm -rf '" + top + "'";
    (void) !system (cmd.c_str ());
  } else {
    printf ("logs of the run: %s\n", top.c_str ());
  }
  return failed ? 1 : 0;
}

}  // namespace

int
main (int argc, char **argv)
{
  Options o;
  bool list = false;
  if (!parse_options (argc, argv, &o, &list))
    return 2;
  if (!o.row.empty ())
    return run_child (o);

  std::vector<Row> rows;
  for (const Row & r : all_rows ())
    if (selected (r, o))
      rows.push_back (r);
  if (list) {
    for (const Row & r : rows)
      printf ("%s\n", r.name.c_str ());
    return 0;
  }
  if (rows.empty ()) {
    fprintf (stderr, "quorvel-soak: no row matches\n");
    return 2;
  }
  signal (SIGPIPE, SIG_IGN);
  /* a stop takes the running row's process group with it */
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction (SIGINT, &sa, nullptr);
  sigaction (SIGTERM, &sa, nullptr);
  return run_parent (o, rows);
}
