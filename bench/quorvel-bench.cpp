/* quorvel-bench: what quorvelsrc and quorvelsink cost per block, next to
 * GStreamer's fdsrc and fdsink on the same work and next to the floor no
 * element can go below; how fast a flush or a stop ends a blocked call;
 * what an idle and a paced pipeline cost. Prints markdown tables. Never
 * fails on a slow machine: it only reports.
 *
 * Every pipeline runs inside this process (gst_parse_launch), with the
 * plug-in from the build tree. Per-block figures take start-up out:
 * (t(2N) - t(N)) / N, the two elements alternating round by round, medians
 * over the rounds.
 *
 *   quorvel-bench [--rounds R] [--trials T] [--idle-seconds S]
 *                 [--rt-seconds S] [--rt-tick-ms MS] [--sizes a,b,c]
 *                 [--only SECTIONS]
 *                 [--no-callgrind]
 *   SECTIONS: comma-separated of block,wake,idle,rt,callgrind
 */
#include <gst/gst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

/* ---------------------------------------------------------------- helpers */

double
now_s ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double
thread_cpu_s ()
{
  struct timespec ts;
  clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double
process_cpu_s ()
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 +
      ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

double
percentile (std::vector<double> v, double p)
{
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  double pos = p * (v.size () - 1);
  size_t lo = static_cast<size_t> (pos);
  size_t hi = std::min (lo + 1, v.size () - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - lo);
}

double
median (const std::vector<double> &v)
{
  return percentile (v, 0.5);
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
  std::string out (s);
  g_free (s);
  return out;
}

/* a private folder for FIFOs, removed at exit */
std::string temp_dir;

std::string
make_fifo (const char *name)
{
  std::string path = temp_dir + "/" + name;
  unlink (path.c_str ());
  if (mkfifo (path.c_str (), 0600) != 0) {
    g_printerr ("mkfifo %s: %s\n", path.c_str (), g_strerror (errno));
    exit (1);
  }
  return path;
}

void
remove_temp_dir ()
{
  if (temp_dir.empty ())
    return;
  GDir *dir = g_dir_open (temp_dir.c_str (), 0, nullptr);
  if (dir) {
    const gchar *name;
    while ((name = g_dir_read_name (dir)))
      unlink ((temp_dir + "/" + name).c_str ());
    g_dir_close (dir);
  }
  rmdir (temp_dir.c_str ());
}

/* fills a pipe until a writer would block */
void
fill_pipe (int fd)
{
  static char junk[65536];
  while (write (fd, junk, sizeof junk) > 0 || errno == EINTR) {
  }
  while (write (fd, junk, 1) > 0 || errno == EINTR) {
  }
}

/* ------------------------------------------------------------- pipelines */

enum class Kind {
  QUORVEL_SRC, FD_SRC, QUORVEL_SINK, FD_SINK, FLOOR, BARE_READ, BARE_WRITE,
  FLOOR_READ, FLOOR_WRITE,
};

const Kind kAllKinds[] = {Kind::QUORVEL_SRC, Kind::FD_SRC, Kind::QUORVEL_SINK,
  Kind::FD_SINK, Kind::FLOOR, Kind::BARE_READ, Kind::BARE_WRITE,
  Kind::FLOOR_READ, Kind::FLOOR_WRITE};

const char *
kind_name (Kind k)
{
  switch (k) {
    case Kind::QUORVEL_SRC: return "quorvelsrc";
    case Kind::FD_SRC: return "fdsrc";
    case Kind::QUORVEL_SINK: return "quorvelsink";
    case Kind::FD_SINK: return "fdsink";
    case Kind::FLOOR: return "floor";
    case Kind::BARE_READ: return "bare-read";
    case Kind::BARE_WRITE: return "bare-write";
    case Kind::FLOOR_READ: return "floor-with-read";
    case Kind::FLOOR_WRITE: return "floor-with-write";
  }
  return "?";
}

bool
kind_from_name (const char *name, Kind * k)
{
  for (Kind c : kAllKinds) {
    if (strcmp (kind_name (c), name) == 0) {
      *k = c;
      return true;
    }
  }
  return false;
}

/* the stand-in library reads its transfer size at each start */
void
set_block_size (int block)
{
  g_setenv ("QUORVEL_RWSIZE", std::to_string (block).c_str (), TRUE);
}

const char *kFakeSrc =
    "fakesrc silent=true sizetype=fixed filltype=nothing";

/* the launch line for N blocks of `block` bytes; fd is the peer's
 * descriptor, opened by the caller */
std::string
block_pipeline (Kind k, int block, long n, int fd)
{
  switch (k) {
    case Kind::QUORVEL_SRC:
      return strf ("quorvelsrc device=/dev/zero num-buffers=%ld"
          " ! fakesink silent=true sync=false", n);
    case Kind::FD_SRC:
      return strf ("fdsrc fd=%d blocksize=%d num-buffers=%ld"
          " ! fakesink silent=true sync=false", fd, block, n);
    case Kind::QUORVEL_SINK:
      return strf ("%s sizemax=%d num-buffers=%ld"
          " ! quorvelsink device=/dev/null", kFakeSrc, block, n);
    case Kind::FD_SINK:
      return strf ("%s sizemax=%d num-buffers=%ld"
          " ! fdsink fd=%d sync=false", kFakeSrc, block, n, fd);
    case Kind::FLOOR:
    case Kind::FLOOR_READ:
    case Kind::FLOOR_WRITE:
      return strf ("%s sizemax=%d num-buffers=%ld"
          " ! fakesink silent=true sync=false", kFakeSrc, block, n);
    default:
      return "";
  }
}

/* runs a launch line from PLAYING to EOS; seconds, or NAN on failure;
 * setup, where given, sees the pipeline first */
double
run_to_eos (const std::string &desc,
    const std::function<void (GstElement *)> &setup = nullptr)
{
  GError *error = nullptr;
  GstElement *pipeline = gst_parse_launch (desc.c_str (), &error);
  if (!pipeline) {
    g_printerr ("cannot build '%s': %s\n", desc.c_str (),
        error ? error->message : "?");
    g_clear_error (&error);
    return NAN;
  }
  GstBus *bus = gst_element_get_bus (pipeline);
  if (setup)
    setup (pipeline);

  double t0 = now_s ();
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 300 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  double t1 = now_s ();

  double result = t1 - t0;
  if (!msg || GST_MESSAGE_TYPE (msg) != GST_MESSAGE_EOS) {
    if (msg) {
      GError *err = nullptr;
      gchar *dbg = nullptr;
      gst_message_parse_error (msg, &err, &dbg);
      g_printerr ("'%s': %s (%s)\n", desc.c_str (), err->message,
          GST_STR_NULL (dbg));
      g_clear_error (&err);
      g_free (dbg);
    } else {
      g_printerr ("'%s': no EOS within 300 s\n", desc.c_str ());
    }
    result = NAN;
  }
  if (msg)
    gst_message_unref (msg);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (pipeline);
  return result;
}

/* n rounds of poll (on the descriptor and an idle wake-up socket, as any
 * element that can be unlocked must) plus one transfer; seconds */
double
bare_loop (Kind k, int block, long n)
{
  bool reading = k == Kind::BARE_READ;
  int fd = open (reading ? "/dev/zero" : "/dev/null",
      (reading ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
  int wake[2];
  if (fd < 0 || socketpair (AF_UNIX, SOCK_STREAM, 0, wake) != 0) {
    g_printerr ("bare loop: %s\n", g_strerror (errno));
    return NAN;
  }
  std::vector<char> buf (block);
  long bytes = 0;

  double t0 = now_s ();
  for (long i = 0; i < n; i++) {
    struct pollfd set[2] = {
      {fd, static_cast<short> (reading ? POLLIN : POLLOUT), 0},
      {wake[0], POLLIN, 0},
    };
    if (poll (set, 2, -1) < 0)
      continue;
    ssize_t r = reading ? read (fd, buf.data (), block) :
        write (fd, buf.data (), block);
    if (r > 0)
      bytes += r;
  }
  double t1 = now_s ();

  close (fd);
  close (wake[0]);
  close (wake[1]);
  return bytes == static_cast<long> (block) * n ? t1 - t0 : NAN;
}

/* one poll (descriptor and an idle wake-up socket) and one transfer */
struct InlineTransfer {
  int fd = -1, wake[2] = {-1, -1};
  bool reading = true;
  std::vector<char> buf;

  void open (bool read_side, int block)
  {
    reading = read_side;
    fd = ::open (reading ? "/dev/zero" : "/dev/null",
        (reading ? O_RDONLY : O_WRONLY) | O_NONBLOCK | O_CLOEXEC);
    if (socketpair (AF_UNIX, SOCK_STREAM, 0, wake) != 0)
      wake[0] = wake[1] = -1;
    buf.resize (block);
  }
  void once ()
  {
    struct pollfd set[2] = {
      {fd, static_cast<short> (reading ? POLLIN : POLLOUT), 0},
      {wake[0], POLLIN, 0},
    };
    if (poll (set, 2, -1) > 0)
      (void) !(reading ? read (fd, buf.data (), buf.size ()) :
          write (fd, buf.data (), buf.size ()));
  }
  ~InlineTransfer ()
  {
    for (int d : {fd, wake[0], wake[1]})
      if (d >= 0)
        close (d);
  }
};

/* one run of n blocks of any kind; seconds */
double
run_kind (Kind k, int block, long n)
{
  if (k == Kind::BARE_READ || k == Kind::BARE_WRITE)
    return bare_loop (k, block, n);

  int fd = -1;
  if (k == Kind::FD_SRC)
    fd = open ("/dev/zero", O_RDONLY | O_CLOEXEC);
  else if (k == Kind::FD_SINK)
    fd = open ("/dev/null", O_WRONLY | O_CLOEXEC);
  set_block_size (block);

  /* the floor with the bare loop's poll and transfer done in-line, once per
   * buffer in the streaming thread: both floors together, as an element
   * meets them */
  InlineTransfer inline_io;
  std::function<void (GstElement *)> setup;
  if (k == Kind::FLOOR_READ || k == Kind::FLOOR_WRITE) {
    inline_io.open (k == Kind::FLOOR_READ, block);
    setup = [&inline_io] (GstElement * pipeline) {
      GstIterator *it = gst_bin_iterate_sinks (GST_BIN (pipeline));
      GValue v = G_VALUE_INIT;
      if (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
        GstPad *pad = gst_element_get_static_pad (
            GST_ELEMENT (g_value_get_object (&v)), "sink");
        gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER,
            [] (GstPad *, GstPadProbeInfo *, gpointer data) {
              static_cast<InlineTransfer *> (data)->once ();
              return GST_PAD_PROBE_OK;
            }, &inline_io, nullptr);
        gst_object_unref (pad);
      }
      g_value_unset (&v);
      gst_iterator_free (it);
    };
  }
  double t = run_to_eos (block_pipeline (k, block, n, fd), setup);
  if (fd >= 0)
    close (fd);
  return t;
}

/* start-up taken out */
double
per_block_s (Kind k, int block, long n)
{
  double t1 = run_kind (k, block, n);
  double t2 = run_kind (k, block, 2 * n);
  if (g_getenv ("QUORVEL_BENCH_VERBOSE"))
    g_printerr ("\n  %s %d: t(%ld) = %.4f s, t(%ld) = %.4f s", kind_name (k),
        block, n, t1, 2 * n, t2);
  return (t2 - t1) / n;
}

long
blocks_for (int block)
{
  /* about the same wall time per size; 200000 at 2048 bytes */
  if (block <= 2048)
    return 200000;
  return std::max (20000L, 200000L * 2048 / block * 2);
}

/* ------------------------------------------------------- per-block table */

struct BlockFigures {
  std::map<Kind, double> us;       /* medians, microseconds per block */
};

std::map<int, BlockFigures>
measure_blocks (const std::vector<int> &sizes, int rounds)
{
  std::map<int, BlockFigures> out;

  for (int block : sizes) {
    long n = blocks_for (block);
    std::map<Kind, std::vector<double>> samples;
    g_printerr ("per block: %d bytes, N=%ld, %d rounds ", block, n, rounds);
    for (int r = 0; r < rounds; r++) {
      /* each element right next to its peer, the lead swapped per round */
      for (int pair = 0; pair < 2; pair++) {
        Kind a = pair == 0 ? Kind::QUORVEL_SRC : Kind::QUORVEL_SINK;
        Kind b = pair == 0 ? Kind::FD_SRC : Kind::FD_SINK;
        if (r % 2)
          std::swap (a, b);
        samples[a].push_back (per_block_s (a, block, n));
        samples[b].push_back (per_block_s (b, block, n));
      }
      for (Kind k : {Kind::FLOOR, Kind::BARE_READ, Kind::BARE_WRITE,
              Kind::FLOOR_READ, Kind::FLOOR_WRITE})
        samples[k].push_back (per_block_s (k, block, n));
      g_printerr (".");
    }
    g_printerr ("\n");
    for (Kind k : kAllKinds)
      out[block].us[k] = median (samples[k]) * 1e6;
  }
  return out;
}

void
print_block_table (const std::map<int, BlockFigures> &figs, int rounds)
{
  g_print ("\n### Cost per block (in-process pipelines, medians of %d rounds,"
      " (t(2N) - t(N)) / N)\n\n", rounds);
  g_print ("| block | what | us/block | blocks/s |\n|---:|---|---:|---:|\n");
  for (const auto &[block, f] : figs) {
    for (const auto &[k, us] : f.us)
      g_print ("| %d | %s | %.3f | %.0f |\n", block, kind_name (k), us,
          1e6 / us);
  }
  g_print ("\n### Ratios\n\n");
  g_print ("| block | quorvelsrc / fdsrc | quorvelsrc / (floor + bare-read) |"
      " quorvelsink / fdsink | quorvelsink / (floor + bare-write) |"
      " fdsrc / (floor + bare-read) | fdsink / (floor + bare-write) |"
      " quorvelsrc / floor-with-read | quorvelsink / floor-with-write |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (const auto &[block, f] : figs) {
    auto u = [&f] (Kind k) { return f.us.at (k); };
    double fr = u (Kind::FLOOR) + u (Kind::BARE_READ);
    double fw = u (Kind::FLOOR) + u (Kind::BARE_WRITE);
    g_print ("| %d | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f | %.2f |\n",
        block, u (Kind::QUORVEL_SRC) / u (Kind::FD_SRC),
        u (Kind::QUORVEL_SRC) / fr, u (Kind::QUORVEL_SINK) / u (Kind::FD_SINK),
        u (Kind::QUORVEL_SINK) / fw, u (Kind::FD_SRC) / fr,
        u (Kind::FD_SINK) / fw, u (Kind::QUORVEL_SRC) / u (Kind::FLOOR_READ),
        u (Kind::QUORVEL_SINK) / u (Kind::FLOOR_WRITE));
  }
}

/* ----------------------------------------------------- wake-up latency */

struct WakeSetup {
  std::string src_fifo;         /* never written: a source waits forever */
  int src_fd;                   /* our own reader-writer end of it */
  std::string sink_fifo;        /* full, never read: a sink waits forever */
  int sink_fd;
};

WakeSetup
make_wake_setup ()
{
  WakeSetup s;
  s.src_fifo = make_fifo ("idle-src");
  /* O_RDWR: a writer exists, so the reader sees no end of stream */
  s.src_fd = open (s.src_fifo.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  s.sink_fifo = make_fifo ("full-sink");
  s.sink_fd = open (s.sink_fifo.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (s.src_fd < 0 || s.sink_fd < 0) {
    g_printerr ("open fifo: %s\n", g_strerror (errno));
    exit (1);
  }
  fill_pipe (s.sink_fd);
  return s;
}

std::string
idle_pipeline (Kind k, const WakeSetup &s)
{
  switch (k) {
    case Kind::QUORVEL_SRC:
      return strf ("quorvelsrc name=el device=%s"
          " ! fakesink silent=true sync=false", s.src_fifo.c_str ());
    case Kind::FD_SRC:
      return strf ("fdsrc name=el fd=%d blocksize=2048"
          " ! fakesink silent=true sync=false", s.src_fd);
    case Kind::QUORVEL_SINK:
      return strf ("%s sizemax=2048 ! quorvelsink name=el device=%s",
          kFakeSrc, s.sink_fifo.c_str ());
    case Kind::FD_SINK:
      return strf ("%s sizemax=2048 ! fdsink name=el fd=%d sync=false",
          kFakeSrc, s.sink_fd);
    default:
      return "";
  }
}

GstElement *
start_idle (Kind k, const WakeSetup &s)
{
  g_unsetenv ("QUORVEL_RWSIZE");
  GstElement *pipeline = gst_parse_launch (idle_pipeline (k, s).c_str (),
      nullptr);
  if (!pipeline)
    return nullptr;
  /* without data the sources' fakesink never prerolls, so only the sinks
   * complete the change (fdsrc, not live, waits in create in PAUSED
   * already) */
  GstStateChangeReturn ret = gst_element_set_state (pipeline,
      GST_STATE_PLAYING);
  if (k == Kind::QUORVEL_SINK || k == Kind::FD_SINK)
    ret = gst_element_get_state (pipeline, nullptr, nullptr, 5 * GST_SECOND);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
    return nullptr;
  }
  return pipeline;
}

/* one trial: the element blocked in create or render, then a flush (time
 * until the streaming call has returned, seen as its pad's stream lock
 * coming free) or set_state (NULL) (time until it returns); seconds */
double
wake_trial (Kind k, const WakeSetup &s, bool flush)
{
  GstElement *pipeline = start_idle (k, s);
  if (!pipeline)
    return NAN;
  /* let the streaming thread reach its wait */
  g_usleep (3000);

  double t = NAN;
  GstElement *el = gst_bin_get_by_name (GST_BIN (pipeline), "el");
  bool source = k == Kind::QUORVEL_SRC || k == Kind::FD_SRC;
  GstPad *pad = gst_element_get_static_pad (el, source ? "src" : "sink");

  if (flush) {
    double t0 = now_s ();
    if (source)
      gst_element_send_event (el, gst_event_new_flush_start ());
    else
      gst_pad_send_event (pad, gst_event_new_flush_start ());
    GST_PAD_STREAM_LOCK (pad);
    t = now_s () - t0;
    GST_PAD_STREAM_UNLOCK (pad);
  } else {
    double t0 = now_s ();
    gst_element_set_state (pipeline, GST_STATE_NULL);
    t = now_s () - t0;
  }
  gst_object_unref (pad);
  gst_object_unref (el);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return t;
}

void
measure_wake (int trials)
{
  WakeSetup s = make_wake_setup ();
  struct Case { Kind k; bool flush; };
  std::map<std::pair<Kind, bool>, std::vector<double>> samples;
  const Kind kinds[] = {Kind::QUORVEL_SRC, Kind::FD_SRC, Kind::QUORVEL_SINK,
    Kind::FD_SINK};

  g_printerr ("wake-up: %d trials each ", trials);
  for (int i = 0; i < trials; i++) {
    for (bool flush : {true, false}) {
      for (Kind k : kinds)
        samples[{k, flush}].push_back (wake_trial (k, s, flush));
    }
    if (i % 50 == 0)
      g_printerr (".");
  }
  g_printerr ("\n");

  g_print ("\n### Wake-up latency (in-process, %d trials each, us)\n\n",
      trials);
  g_print ("| element | waits on | after | median | p99 | max |\n"
      "|---|---|---|---:|---:|---:|\n");
  for (bool flush : {true, false}) {
    for (Kind k : kinds) {
      auto &v = samples[{k, flush}];
      v.erase (std::remove_if (v.begin (), v.end (),
              [] (double x) { return std::isnan (x); }), v.end ());
      bool source = k == Kind::QUORVEL_SRC || k == Kind::FD_SRC;
      g_print ("| %s | %s | %s | %.1f | %.1f | %.1f |\n", kind_name (k),
          source ? "FIFO, no data" : "full FIFO",
          flush ? "FLUSH_START" : "set_state (NULL)", median (v) * 1e6,
          percentile (v, 0.99) * 1e6,
          v.empty () ? NAN : *std::max_element (v.begin (), v.end ()) * 1e6);
    }
  }
  close (s.src_fd);
  close (s.sink_fd);
}

/* ------------------------------------------------------------ idle cost */

void
measure_idle (double seconds)
{
  WakeSetup s = make_wake_setup ();
  g_print ("\n### Idle cost (PLAYING, waiting on a device that never becomes"
      " ready, %.0f s)\n\n", seconds);
  g_print ("| element | waits on | CPU ms in %.0f s | %% of a core |\n"
      "|---|---|---:|---:|\n", seconds);
  for (Kind k : {Kind::QUORVEL_SRC, Kind::FD_SRC, Kind::QUORVEL_SINK,
          Kind::FD_SINK}) {
    g_printerr ("idle: %s\n", kind_name (k));
    GstElement *pipeline = start_idle (k, s);
    if (!pipeline)
      continue;
    g_usleep (200000);
    double c0 = process_cpu_s ();
    g_usleep (static_cast<gulong> (seconds * 1e6));
    double cpu = process_cpu_s () - c0;
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
    bool source = k == Kind::QUORVEL_SRC || k == Kind::FD_SRC;
    g_print ("| %s | %s | %.3f | %.4f |\n", kind_name (k),
        source ? "FIFO, no data" : "full FIFO", cpu * 1e3,
        cpu / seconds * 100);
  }
  close (s.src_fd);
  close (s.sink_fd);
}

/* ------------------------------------------------------------ real time */

/* A port that moves bytes_per_s: for capture it produces them, for
 * playback it consumes them. pacer_cpu_s is the CPU time the pacing itself
 * used, left out of the pipeline's figure. */
class PacedPort {
public:
  virtual ~PacedPort () = default;
  virtual std::string path () const = 0;
  /* a descriptor on the same port for fdsrc / fdsink, or -1 */
  virtual int peer_fd () const = 0;
  virtual double pacer_cpu_s () const = 0;
  /* bytes the pipeline moved through the port so far, or -1 unknown */
  virtual gint64 moved () const = 0;
};

/* how often the stand-in's pacing thread moves its bytes */
int rt_tick_ms = 10;

/* The stand-in's pacing: a FIFO that a thread of ours feeds (capture) or
 * drains (playback) every rt_tick_ms at the rate. */
class FifoPacer : public PacedPort {
public:
  FifoPacer (bool capture, int bytes_per_s) : capture_ (capture),
      bytes_per_tick_ (bytes_per_s * rt_tick_ms / 1000)
  {
    path_ = make_fifo (capture ? "paced-capture" : "paced-playback");
    fd_ = open (path_.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    peer_ = open (path_.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0 || peer_ < 0) {
      g_printerr ("paced fifo: %s\n", g_strerror (errno));
      exit (1);
    }
    thread_ = std::thread ([this] { run (); });
  }
  ~FifoPacer () override
  {
    stop_ = true;
    thread_.join ();
    close (fd_);
    close (peer_);
  }
  std::string path () const override { return path_; }
  int peer_fd () const override { return peer_; }
  double pacer_cpu_s () const override { return cpu_.load (); }
  gint64 moved () const override
  {
    /* what the pacer moved, less what still waits in the FIFO for the
     * source, plus what waits in it from the sink */
    int level = 0;
    (void) ioctl (fd_, FIONREAD, &level);
    gint64 paced = bytes_.load ();
    return capture_ ? paced - level : paced + level;
  }

private:
  void run ()
  {
    std::vector<char> buf (bytes_per_tick_);
    struct timespec next;
    clock_gettime (CLOCK_MONOTONIC, &next);
    while (!stop_) {
      next.tv_nsec += rt_tick_ms * 1000000L;
      while (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        next.tv_sec++;
      }
      clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      ssize_t r = capture_ ? write (fd_, buf.data (), buf.size ()) :
          read (fd_, buf.data (), buf.size ());
      if (r > 0)
        bytes_ += r;
      cpu_.store (thread_cpu_s ());
    }
  }

  bool capture_;
  int bytes_per_tick_;
  std::string path_;
  int fd_ = -1, peer_ = -1;
  std::atomic<bool> stop_ {false};
  std::atomic<double> cpu_ {0.0};
  std::atomic<gint64> bytes_ {0};
  std::thread thread_;
};

/* An externally paced port (QUORVEL_BENCH_RT_DEVICE, e.g. the emulator's
 * node): it paces itself, so nothing is left out. */
class ExternalPort : public PacedPort {
public:
  explicit ExternalPort (const char *path) : path_ (path) {}
  std::string path () const override { return path_; }
  int peer_fd () const override { return -1; }
  double pacer_cpu_s () const override { return 0.0; }
  gint64 moved () const override { return -1; }
private:
  std::string path_;
};

/* where the real-time figures come from */
std::unique_ptr<PacedPort>
make_paced_port (bool capture, int bytes_per_s)
{
  if (const char *dev = g_getenv ("QUORVEL_BENCH_RT_DEVICE"))
    return std::make_unique<ExternalPort> (dev);
  return std::make_unique<FifoPacer> (capture, bytes_per_s);
}

/* the same wake-ups without GStreamer: poll plus one transfer of up to a
 * block; CPU seconds of the loop's thread over the window */
double
bare_paced_cpu (bool capture, int fd, double seconds, guint64 * moved)
{
  int wake[2];
  if (socketpair (AF_UNIX, SOCK_STREAM, 0, wake) != 0)
    return NAN;
  std::atomic<double> cpu {0.0};
  std::atomic<guint64> bytes {0};
  std::thread loop ([&] {
    std::vector<char> buf (2048);
    for (;;) {
      struct pollfd set[2] = {
        {fd, static_cast<short> (capture ? POLLIN : POLLOUT), 0},
        {wake[0], POLLIN, 0},
      };
      if (poll (set, 2, -1) < 0)
        continue;
      if (set[1].revents)
        break;
      ssize_t r = capture ? read (fd, buf.data (), buf.size ()) :
          write (fd, buf.data (), buf.size ());
      if (r > 0)
        bytes += r;
      cpu.store (thread_cpu_s ());
    }
  });
  g_usleep (500000);
  double c0 = cpu.load ();
  guint64 b0 = bytes.load ();
  g_usleep (static_cast<gulong> (seconds * 1e6));
  double used = cpu.load () - c0;
  *moved = bytes.load () - b0;
  (void) !write (wake[1], "x", 1);
  loop.join ();
  close (wake[0]);
  close (wake[1]);
  return used;
}

void
measure_realtime (double seconds)
{
  g_print ("\n### Real time (S16LE mono, 2048-byte blocks, %s, %.0f s"
      " each)\n\n", g_getenv ("QUORVEL_BENCH_RT_DEVICE") ?
      "externally paced device" : strf ("FIFO paced by a thread every %d ms",
      rt_tick_ms).c_str (), seconds);
  g_print ("| direction | rate Hz | element | CPU us per s | %% of a core |"
      " bytes moved |\n|---|---:|---|---:|---:|---:|\n");
  g_unsetenv ("QUORVEL_RWSIZE");

  for (bool capture : {true, false}) {
    for (int rate : {16000, 32000}) {
      for (int variant = 0; variant < 3; variant++) {
        bool ours = variant == 0;
        auto port = make_paced_port (capture, rate * 2);
        if (!ours && port->peer_fd () < 0)
          continue;
        if (variant == 2) {
          guint64 moved = 0;
          double cpu = bare_paced_cpu (capture, port->peer_fd (), seconds,
              &moved);
          g_print ("| %s | %d | bare poll+%s | %.1f | %.4f | %"
              G_GUINT64_FORMAT " |\n", capture ? "capture" : "playback", rate,
              capture ? "read" : "write", cpu / seconds * 1e6,
              cpu / seconds * 100, moved);
          continue;
        }
        std::string desc;
        if (capture)
          desc = ours ? strf ("quorvelsrc device=%s rate=%d ! fakesink"
              " silent=true sync=false", port->path ().c_str (), rate)
              : strf ("fdsrc fd=%d blocksize=2048 ! fakesink silent=true"
              " sync=false", port->peer_fd ());
        else
          desc = ours ? strf ("%s sizemax=2048 ! quorvelsink device=%s",
              kFakeSrc, port->path ().c_str ()) :
              strf ("%s sizemax=2048 ! fdsink fd=%d sync=false", kFakeSrc,
              port->peer_fd ());
        g_printerr ("real time: %s %d %s\n", capture ? "capture" : "playback",
            rate, ours ? "ours" : "peer");

        GstElement *pipeline = gst_parse_launch (desc.c_str (), nullptr);
        if (!pipeline)
          continue;
        gst_element_set_state (pipeline, GST_STATE_PLAYING);
        g_usleep (500000);
        /* bytes moved: a stalled pipeline would look cheap */
        double c0 = process_cpu_s (), p0 = port->pacer_cpu_s ();
        gint64 b0 = port->moved ();
        g_usleep (static_cast<gulong> (seconds * 1e6));
        double cpu = process_cpu_s () - c0 - (port->pacer_cpu_s () - p0);
        gint64 moved = b0 < 0 ? -1 : port->moved () - b0;
        gst_element_set_state (pipeline, GST_STATE_NULL);
        gst_object_unref (pipeline);

        g_print ("| %s | %d | %s | %.1f | %.4f | %" G_GINT64_FORMAT " |\n",
            capture ? "capture" : "playback", rate,
            ours ? (capture ? "quorvelsrc" : "quorvelsink") :
            (capture ? "fdsrc" : "fdsink"), cpu / seconds * 1e6,
            cpu / seconds * 100, moved);
      }
    }
  }
}

/* ------------------------------------------------------------ callgrind */

std::string self_path;

/* instructions of one whole run of n blocks under callgrind, or -1 */
double
callgrind_instructions (Kind k, int block, long n)
{
  std::string out = temp_dir + "/callgrind.out";
  unlink (out.c_str ());
  std::string blocks = std::to_string (block), count = std::to_string (n);
  std::string outarg = "--callgrind-out-file=" + out;
  const char *argv[] = {"valgrind", "--tool=callgrind", "--quiet",
    outarg.c_str (), self_path.c_str (), "--single", kind_name (k),
    blocks.c_str (), count.c_str (), nullptr};
  gint status = 0;
  GError *error = nullptr;
  if (!g_spawn_sync (nullptr, const_cast<gchar **> (argv), nullptr,
          (GSpawnFlags) (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr, nullptr, nullptr, &status,
          &error) || !g_spawn_check_wait_status (status, nullptr)) {
    g_printerr ("callgrind %s: %s\n", kind_name (k),
        error ? error->message : "failed");
    g_clear_error (&error);
    return -1;
  }
  gchar *text = nullptr;
  double total = -1;
  if (g_file_get_contents (out.c_str (), &text, nullptr, nullptr)) {
    gchar **lines = g_strsplit (text, "\n", -1);
    for (gchar **p = lines; *p; p++) {
      /* "summary:" is the whole run; "totals:" where it is missing */
      bool summary = g_str_has_prefix (*p, "summary:");
      if (summary || (total < 0 && g_str_has_prefix (*p, "totals:")))
        total = g_ascii_strtod (strchr (*p, ':') + 1, nullptr);
      if (summary)
        break;
    }
    g_strfreev (lines);
    g_free (text);
  }
  return total;
}

void
measure_callgrind (const std::vector<int> &sizes)
{
  if (!g_find_program_in_path ("valgrind")) {
    g_print ("\n(valgrind not installed: no instruction counts)\n");
    return;
  }
  const long n = 10000;
  g_print ("\n### Instructions per block (callgrind, (I(2N) - I(N)) / N,"
      " N = %ld)\n\n", n);
  g_print ("| block | quorvelsrc | fdsrc | quorvelsink | fdsink | floor |"
      " bare-read | bare-write | src / fdsrc | sink / fdsink |"
      " src / (floor + read) | sink / (floor + write) |\n"
      "|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (int block : sizes) {
    std::map<Kind, double> ipb;
    for (Kind k : {Kind::QUORVEL_SRC, Kind::FD_SRC, Kind::QUORVEL_SINK,
            Kind::FD_SINK, Kind::FLOOR, Kind::BARE_READ, Kind::BARE_WRITE}) {
      g_printerr ("callgrind: %s %d\n", kind_name (k), block);
      double i1 = callgrind_instructions (k, block, n);
      double i2 = callgrind_instructions (k, block, 2 * n);
      ipb[k] = (i1 < 0 || i2 < 0) ? NAN : (i2 - i1) / n;
    }
    g_print ("| %d | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f | %.0f |"
        " %.2f | %.2f | %.2f | %.2f |\n", block,
        ipb[Kind::QUORVEL_SRC], ipb[Kind::FD_SRC], ipb[Kind::QUORVEL_SINK],
        ipb[Kind::FD_SINK], ipb[Kind::FLOOR], ipb[Kind::BARE_READ],
        ipb[Kind::BARE_WRITE], ipb[Kind::QUORVEL_SRC] / ipb[Kind::FD_SRC],
        ipb[Kind::QUORVEL_SINK] / ipb[Kind::FD_SINK],
        ipb[Kind::QUORVEL_SRC] / (ipb[Kind::FLOOR] + ipb[Kind::BARE_READ]),
        ipb[Kind::QUORVEL_SINK] / (ipb[Kind::FLOOR] +
            ipb[Kind::BARE_WRITE]));
  }
}

/* ----------------------------------------------------------------- main */

void
print_machine ()
{
  gchar *cpuinfo = nullptr;
  std::string model = "unknown";
  if (g_file_get_contents ("/proc/cpuinfo", &cpuinfo, nullptr, nullptr)) {
    const char *m = strstr (cpuinfo, "model name");
    if (m && (m = strchr (m, ':'))) {
      m++;
      while (*m == ' ' || *m == '\t')
        m++;
      model.assign (m, strcspn (m, "\n"));
    }
    g_free (cpuinfo);
  }
  GDateTime *dt = g_date_time_new_now_utc ();
  gchar *date = g_date_time_format (dt, "%Y-%m-%d %H:%M UTC");
  gchar *gst = gst_version_string ();
  g_print ("## quorvel-bench\n\n- machine: %s, %ld online CPUs\n- date: %s\n"
      "- %s\n", model.c_str (), sysconf (_SC_NPROCESSORS_ONLN), date, gst);
  g_free (gst);
  g_free (date);
  g_date_time_unref (dt);
}

std::vector<int>
parse_sizes (const char *text)
{
  std::vector<int> sizes;
  gchar **parts = g_strsplit (text, ",", -1);
  for (gchar **p = parts; *p; p++)
    if (atoi (*p) > 0)
      sizes.push_back (atoi (*p));
  g_strfreev (parts);
  return sizes;
}

void
usage ()
{
  g_printerr ("usage: quorvel-bench [--rounds R] [--trials T]"
      " [--idle-seconds S] [--rt-seconds S] [--rt-tick-ms MS]"
      " [--sizes 256,2048,16384]"
      " [--only block,wake,idle,rt,callgrind] [--no-callgrind]\n"
      "       quorvel-bench --single KIND BLOCK N\n");
  exit (2);
}

}  // namespace

int
main (int argc, char **argv)
{
  /* the plug-in from the build tree, a registry of our own */
  g_setenv ("GST_PLUGIN_PATH", QUORVEL_BENCH_PLUGIN_DIR, FALSE);
  g_setenv ("GST_REGISTRY", QUORVEL_BENCH_BUILD_DIR "/bench-registry.bin",
      FALSE);
  gst_init (&argc, &argv);

  self_path = argv[0];
  if (!g_path_is_absolute (argv[0]) && strchr (argv[0], '/')) {
    gchar *cwd = g_get_current_dir ();
    self_path = std::string (cwd) + "/" + argv[0];
    g_free (cwd);
  }

  gchar *tmpl = g_strdup ("/tmp/quorvel-bench-XXXXXX");
  if (!g_mkdtemp (tmpl)) {
    g_printerr ("mkdtemp: %s\n", g_strerror (errno));
    return 1;
  }
  temp_dir = tmpl;
  g_free (tmpl);
  atexit (remove_temp_dir);

  /* one run, for callgrind */
  if (argc == 5 && strcmp (argv[1], "--single") == 0) {
    Kind k;
    if (!kind_from_name (argv[2], &k))
      usage ();
    double t = run_kind (k, atoi (argv[3]), atol (argv[4]));
    g_print ("%.6f\n", t);
    return std::isnan (t) ? 1 : 0;
  }

  int rounds = 7, trials = 500;
  double idle_s = 5, rt_s = 5;
  std::vector<int> sizes = {256, 2048, 16384};
  std::set<std::string> only;
  bool callgrind = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has = i + 1 < argc;
    if (a == "--rounds" && has)
      rounds = std::max (1, atoi (argv[++i]));
    else if (a == "--trials" && has)
      trials = std::max (1, atoi (argv[++i]));
    else if (a == "--idle-seconds" && has)
      idle_s = std::max (0.1, atof (argv[++i]));
    else if (a == "--rt-seconds" && has)
      rt_s = std::max (0.1, atof (argv[++i]));
    else if (a == "--rt-tick-ms" && has)
      rt_tick_ms = std::max (1, atoi (argv[++i]));
    else if (a == "--sizes" && has)
      sizes = parse_sizes (argv[++i]);
    else if (a == "--only" && has) {
      gchar **parts = g_strsplit (argv[++i], ",", -1);
      for (gchar **p = parts; *p; p++)
        only.insert (*p);
      g_strfreev (parts);
    } else if (a == "--no-callgrind")
      callgrind = false;
    else
      usage ();
  }
  auto want = [&only] (const char *s) {
    return only.empty () || only.count (s) > 0;
  };

  for (const char *name : {"quorvelsrc", "quorvelsink", "fdsrc", "fdsink",
          "fakesrc", "fakesink"}) {
    GstElementFactory *f = gst_element_factory_find (name);
    if (!f) {
      g_printerr ("element %s not found (GST_PLUGIN_PATH=%s)\n", name,
          g_getenv ("GST_PLUGIN_PATH"));
      return 1;
    }
    gst_object_unref (f);
  }

  print_machine ();
  if (want ("block"))
    print_block_table (measure_blocks (sizes, rounds), rounds);
  if (want ("wake"))
    measure_wake (trials);
  if (want ("idle"))
    measure_idle (idle_s);
  if (want ("rt"))
    measure_realtime (rt_s);
  if (callgrind && want ("callgrind"))
    measure_callgrind (sizes);
  return 0;
}
