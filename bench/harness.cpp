/*
 * Builds and runs the benchmark's GStreamer pipelines and supplies the clocks, counters,
 * statistics and temporary files used around them. For a timed run, run_blocks opens a device if
 * the kind needs one, sets the transfer size in the environment, and hands a textual pipeline to
 * run_to_eos, which returns seconds or NAN. NAN then passes through to percentile, which drops it.
 * For idle measurements, a StalledDevice provides one pipe that stays empty and one that stays
 * full, and start_stalled leaves a pipeline playing against them. The temporary folder is shared
 * state: make_temp_dir has to come before anything that asks for a path in it.
 */
#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define RUN_BEGIN() CALLGRIND_ZERO_STATS
#define RUN_END() CALLGRIND_DUMP_STATS_AT ("run")
#else
// An empty statement, so the calls in run_to_eos still take their semicolon in a build without the
// valgrind header.
#define RUN_BEGIN() do { } while (0)
#define RUN_END() do { } while (0)
#endif

namespace bench {

namespace {

// Empty until make_temp_dir has succeeded, which is how the exit handler knows there is nothing to
// remove.
std::string temp_dir;

// Exit handler. It deletes plain entries only and does not descend, so a subdirectory would make
// the final rmdir fail and leave the folder behind.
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

double
seconds_of (clockid_t id)
{
  struct timespec ts;
  clock_gettime (id, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

/* fills a pipe until a writer would block */
void
fill_pipe (int fd)
{
  // The contents do not matter; static keeps 64 KiB off the stack.
  static char junk[65536];
  // The descriptor must be non-blocking, or the write that finds the pipe full would hang here
  // instead of ending the loop.
  while (write (fd, junk, sizeof junk) > 0 || errno == EINTR) {
  }
  // A large write can be refused while a little room is left, so single bytes take up the rest.
  // Otherwise a sink's small write might still get through.
  while (write (fd, junk, 1) > 0 || errno == EINTR) {
  }
}

/* the stand-in library and the references read their transfer size at
 * each start */
void
set_block_size (int block)
{
  // Overwrites the size of the run before. The quorvel and benchref descriptions carry no transfer
  // size of their own, so this has to precede their start.
  g_setenv ("QUORVEL_RWSIZE", std::to_string (block).c_str (), TRUE);
}

// The buffer count makes each pipeline end by itself with EOS after n buffers. Only the two fd
// kinds use fd; the others name their device in the text or have none.
std::string
block_pipeline (Kind k, int block, long n, int fd)
{
  const char *to_fakesink = " ! fakesink silent=true sync=false";
  switch (k) {
    case Kind::QUORVEL_SRC:
      return strf ("quorvelsrc device=/dev/zero num-buffers=%ld%s", n,
          to_fakesink);
    case Kind::REF_SRC:
      return strf ("benchrefsrc device=/dev/zero num-buffers=%ld%s", n,
          to_fakesink);
    case Kind::FD_SRC:
      return strf ("fdsrc fd=%d blocksize=%d num-buffers=%ld%s", fd, block, n,
          to_fakesink);
    case Kind::QUORVEL_SINK:
      return strf ("%s sizemax=%d num-buffers=%ld"
          " ! quorvelsink device=/dev/null", kFakeSrc, block, n);
    case Kind::REF_SINK:
      return strf ("%s sizemax=%d num-buffers=%ld"
          " ! benchrefsink device=/dev/null", kFakeSrc, block, n);
    case Kind::REF_SINK_ADAPTER:
      return strf ("%s sizemax=%d num-buffers=%ld"
          " ! benchrefsink adapter=true device=/dev/null", kFakeSrc, block, n);
    case Kind::FD_SINK:
      return strf ("%s sizemax=%d num-buffers=%ld ! fdsink fd=%d sync=false",
          kFakeSrc, block, n, fd);
    case Kind::FLOOR:
      return strf ("%s sizemax=%d num-buffers=%ld%s", kFakeSrc, block, n,
          to_fakesink);
  }
  return "";
}

}  // namespace

// Monotonic, so setting the system's date during a run does not disturb a difference of two
// readings.
double now_s () { return seconds_of (CLOCK_MONOTONIC); }
double thread_cpu_s () { return seconds_of (CLOCK_THREAD_CPUTIME_ID); }

// User plus system time of all the process's threads, GStreamer's streaming threads included. It
// counts from process start, so callers subtract two readings.
double
process_cpu_s ()
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec * 1e-6 +
      ru.ru_stime.tv_sec + ru.ru_stime.tv_usec * 1e-6;
}

// Voluntary context switches stand for wakeups: a thread that blocks gives up the CPU and has to
// be woken later. Preemptions are counted elsewhere and left out.
long
process_wakeups ()
{
  struct rusage ru;
  getrusage (RUSAGE_SELF, &ru);
  return ru.ru_nvcsw;
}

// The same count for the calling thread alone, so it has to be called on the thread being
// measured.
long
thread_wakeups ()
{
  struct rusage ru;
  getrusage (RUSAGE_THREAD, &ru);
  return ru.ru_nvcsw;
}

// p runs from 0 to 1, with linear interpolation between neighbours: the 0.5 point of 1, 2, 4, 8 is
// at position 1.5, giving 3. The vector is taken by value because callers index theirs by round,
// an order that sorting would destroy.
double
percentile (std::vector<double> v, double p)
{
  // Failed runs are NAN. They have to go before the sort, since NAN has no place in an ordering.
  v.erase (std::remove_if (v.begin (), v.end (),
          [] (double x) { return std::isnan (x); }), v.end ());
  // Also keeps size () - 1 below from wrapping round.
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  double pos = p * (v.size () - 1);
  size_t lo = static_cast<size_t> (pos);
  // At p = 1 there is no upper neighbour, so the last element serves as both.
  size_t hi = std::min (lo + 1, v.size () - 1);
  return v[lo] + (v[hi] - v[lo]) * (pos - lo);
}

double
median (const std::vector<double> &v)
{
  return percentile (v, 0.5);
}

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

void
make_temp_dir ()
{
  // g_mkdtemp writes the final name over the X's, so it needs a writable copy and not the literal.
  gchar *tmpl = g_strdup ("/tmp/quorvel-bench-XXXXXX");
  if (!g_mkdtemp (tmpl)) {
    g_printerr ("mkdtemp: %s\n", g_strerror (errno));
    exit (1);
  }
  temp_dir = tmpl;
  g_free (tmpl);
  // Registered after temp_dir was constructed, so at exit the handler runs before the string is
  // destroyed.
  atexit (remove_temp_dir);
}

std::string
temp_path (const char *name)
{
  return temp_dir + "/" + name;
}

std::string
make_fifo (const char *name)
{
  std::string path = temp_path (name);
  // mkfifo fails on an existing name, and each StalledDevice uses the same two. A second one made
  // while the first lives takes over the paths, though the first keeps its open pipes.
  unlink (path.c_str ());
  if (mkfifo (path.c_str (), 0600) != 0) {
    g_printerr ("mkfifo %s: %s\n", path.c_str (), g_strerror (errno));
    exit (1);
  }
  return path;
}

// measure_blocks rotates these two lists separately. FLOOR is in neither and is measured once a
// round on its own.
const std::vector<Kind> kSourceKinds = {Kind::QUORVEL_SRC, Kind::REF_SRC,
  Kind::FD_SRC};
const std::vector<Kind> kSinkKinds = {Kind::QUORVEL_SINK, Kind::REF_SINK,
  Kind::REF_SINK_ADAPTER, Kind::FD_SINK};
const std::vector<Kind> kAllKinds = {Kind::QUORVEL_SRC, Kind::REF_SRC,
  Kind::FD_SRC, Kind::QUORVEL_SINK, Kind::REF_SINK, Kind::REF_SINK_ADAPTER,
  Kind::FD_SINK, Kind::FLOOR};

// Each pair stays within the sources or within the sinks, so both sides come from the same rotated
// group and are measured close together in time.
const std::vector<Ratio> kRatios = {
  {"quorvelsrc / ref-src", Kind::QUORVEL_SRC, Kind::REF_SRC},
  {"quorvelsrc / fdsrc", Kind::QUORVEL_SRC, Kind::FD_SRC},
  {"ref-src / fdsrc", Kind::REF_SRC, Kind::FD_SRC},
  {"quorvelsink / ref-sink", Kind::QUORVEL_SINK, Kind::REF_SINK},
  {"quorvelsink / ref-sink-adapter", Kind::QUORVEL_SINK,
    Kind::REF_SINK_ADAPTER},
  {"quorvelsink / fdsink", Kind::QUORVEL_SINK, Kind::FD_SINK},
  {"ref-sink / fdsink", Kind::REF_SINK, Kind::FD_SINK},
};

// With a fixed size type fakesrc takes the size from sizemax, which each user of this string
// appends. Buffers are left unfilled, so the source adds little cost of its own.
const char *const kFakeSrc =
    "fakesrc silent=true sizetype=fixed filltype=nothing";

const char *
kind_name (Kind k)
{
  switch (k) {
    case Kind::QUORVEL_SRC: return "quorvelsrc";
    case Kind::REF_SRC: return "ref-src";
    case Kind::FD_SRC: return "fdsrc";
    case Kind::QUORVEL_SINK: return "quorvelsink";
    case Kind::REF_SINK: return "ref-sink";
    case Kind::REF_SINK_ADAPTER: return "ref-sink-adapter";
    case Kind::FD_SINK: return "fdsink";
    case Kind::FLOOR: return "floor";
  }
  return "?";
}

// The inverse of kind_name, by exact match over kAllKinds: a kind missing from that list cannot be
// found by name. On failure *k is left as it was.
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

bool
is_source (Kind k)
{
  return k == Kind::QUORVEL_SRC || k == Kind::REF_SRC || k == Kind::FD_SRC;
}

// The time includes start-up, which callers can cancel by differencing two lengths. setup may
// adjust the pipeline before it starts, but the reference stays here. A failed build, an error or
// a timeout gives NAN.
double
run_to_eos (const std::string &desc,
    const std::function<void (GstElement *)> &setup)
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

  /* under callgrind only this part is counted; outside it costs nothing */
  RUN_BEGIN ();
  double t0 = now_s ();
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 300 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  // Read before the dump, so writing the profile is not part of the time.
  double t1 = now_s ();
  RUN_END ();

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
  // GStreamer wants an element back in NULL before its last reference goes; this also ends the
  // streaming threads.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (pipeline);
  return result;
}

double
run_blocks (Kind k, int block, long n)
{
  int fd = -1;
  if (k == Kind::FD_SRC)
    fd = open ("/dev/zero", O_RDONLY | O_CLOEXEC);
  else if (k == Kind::FD_SINK)
    fd = open ("/dev/null", O_WRONLY | O_CLOEXEC);
  set_block_size (block);
  // The descriptor stays open until the pipeline is gone and is closed here afterwards, so each
  // run starts with a fresh one.
  double t = run_to_eos (block_pipeline (k, block, n, fd));
  if (fd >= 0)
    close (fd);
  return t;
}

StalledDevice::StalledDevice ()
{
  src_fifo = make_fifo ("stalled-src");
  /* O_RDWR: a writer exists, so the reader sees no end of stream */
  src_fd = open (src_fifo.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  sink_fifo = make_fifo ("stalled-sink");
  // Holding the read end too means a writer finds a reader and gets no broken pipe, yet nobody
  // drains what it writes.
  sink_fd = open (sink_fifo.c_str (), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (src_fd < 0 || sink_fd < 0) {
    g_printerr ("open fifo: %s\n", g_strerror (errno));
    exit (1);
  }
  fill_pipe (sink_fd);
}

// Pipelines from start_stalled must be stopped first, as the fd kinds use these very descriptors.
// The fifo files stay until the folder is removed at exit.
StalledDevice::~StalledDevice ()
{
  close (src_fd);
  close (sink_fd);
}

// Returns a playing pipeline that the caller owns and must set to NULL and release, or nullptr.
// The element under test is named el in every description, so it can be looked up.
GstElement *
start_stalled (Kind k, const StalledDevice & s)
{
  const char *to_fakesink = " ! fakesink silent=true sync=false";
  std::string desc;
  switch (k) {
    case Kind::QUORVEL_SRC:
      desc = strf ("quorvelsrc name=el device=%s%s", s.src_fifo.c_str (),
          to_fakesink);
      break;
    case Kind::REF_SRC:
      desc = strf ("benchrefsrc name=el device=%s%s", s.src_fifo.c_str (),
          to_fakesink);
      break;
    case Kind::FD_SRC:
      desc = strf ("fdsrc name=el fd=%d blocksize=2048%s", s.src_fd,
          to_fakesink);
      break;
    case Kind::QUORVEL_SINK:
      desc = strf ("%s sizemax=2048 ! quorvelsink name=el device=%s",
          kFakeSrc, s.sink_fifo.c_str ());
      break;
    case Kind::REF_SINK:
      desc = strf ("%s sizemax=2048 ! benchrefsink name=el device=%s",
          kFakeSrc, s.sink_fifo.c_str ());
      break;
    case Kind::REF_SINK_ADAPTER:
      desc = strf ("%s sizemax=2048 ! benchrefsink adapter=true name=el"
          " device=%s", kFakeSrc, s.sink_fifo.c_str ());
      break;
    case Kind::FD_SINK:
      desc = strf ("%s sizemax=2048 ! fdsink name=el fd=%d sync=false",
          kFakeSrc, s.sink_fd);
      break;
    // The floor has no device that could stall.
    case Kind::FLOOR:
      return nullptr;
  }
  // run_blocks may have left its size behind; without it every element starts from its default.
  g_unsetenv ("QUORVEL_RWSIZE");
  GstElement *pipeline = gst_parse_launch (desc.c_str (), nullptr);
  if (!pipeline)
    return nullptr;
  /* without data the sources' fakesink never prerolls, so only the sinks
   * complete the change */
  GstStateChangeReturn ret = gst_element_set_state (pipeline,
      GST_STATE_PLAYING);
  if (!is_source (k))
    ret = gst_element_get_state (pipeline, nullptr, nullptr, 5 * GST_SECOND);
  // Only an outright failure counts: a source still changing state, or a sink not done after 5 s,
  // is returned as it is.
  if (ret == GST_STATE_CHANGE_FAILURE) {
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
    return nullptr;
  }
  return pipeline;
}

}  // namespace bench
