/* Real time: CPU time and wake-ups per second of audio while a pipeline
 * moves S16LE mono in 2048-byte blocks through a port that sets the pace,
 * next to the reference, the peer where it can reach the port, and a bare
 * loop of one poll and one library transfer of up to a block.
 *
 * Two ports: the port emulator the build makes (started here on a socket
 * of our own; QUORVEL_BENCH_RT_DEVICE names an externally run node
 * instead), and a FIFO a thread of ours feeds or drains every
 * --rt-tick-ms, on which fdsrc and fdsink can run too. CPU time is the
 * whole process's less the pacing thread's; wake-ups are voluntary context
 * switches of the process less the pacing thread's and this thread's own.
 * The emulator's process is not counted. */
#include "harness.h"

#include "quorvel.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kBlock = 2048;

class Port {
public:
  virtual ~Port () = default;
  virtual const char *name () const = 0;
  virtual std::string path () const = 0;
  /* a descriptor on the same port for fdsrc / fdsink, or -1 */
  virtual int peer_fd () const { return -1; }
  /* the pacing thread's CPU seconds and wake-ups so far */
  virtual double pacer_cpu_s () const { return 0; }
  virtual long pacer_wakeups () const { return 0; }
  /* playback always runs at this rate, or 0 when at the one asked for */
  virtual int fixed_playback_rate () const { return 0; }
};

/* the emulator, a process of its own */
class EmulatorPort : public Port {
public:
  EmulatorPort (const char *bin)
  {
    path_ = temp_path ("port.sock");
    const char *argv[] = {bin, path_.c_str (), nullptr};
    GError *error = nullptr;
    if (!g_spawn_async (nullptr, const_cast<gchar **> (argv), nullptr,
            (GSpawnFlags) (G_SPAWN_DO_NOT_REAP_CHILD |
                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, &pid_, &error)) {
      g_printerr ("port emulator: %s\n", error->message);
      g_clear_error (&error);
      return;
    }
    struct stat st;
    for (int i = 0; i < 500; i++) {
      if (stat (path_.c_str (), &st) == 0 && S_ISSOCK (st.st_mode))
        return;
      g_usleep (10000);
    }
    g_printerr ("port emulator: no socket after 5 s\n");
  }
  ~EmulatorPort () override
  {
    if (pid_ > 0) {
      kill (pid_, SIGTERM);
      waitpid (pid_, nullptr, 0);
    }
  }
  bool ok () const { return pid_ > 0; }
  const char *name () const override { return "emulator"; }
  std::string path () const override { return path_; }
  int fixed_playback_rate () const override { return 16000; }

private:
  std::string path_;
  GPid pid_ = 0;
};

/* a node some other program paces */
class ExternalPort : public Port {
public:
  explicit ExternalPort (const char *path) : path_ (path) {}
  const char *name () const override { return "external"; }
  std::string path () const override { return path_; }

private:
  std::string path_;
};

/* a FIFO our own thread feeds (capture) or drains (playback) every tick */
class FifoPort : public Port {
public:
  FifoPort (bool capture, int bytes_per_s, int tick_ms) : capture_ (capture),
      tick_ms_ (tick_ms), bytes_per_tick_ (bytes_per_s * tick_ms / 1000)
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
  ~FifoPort () override
  {
    stop_ = true;
    thread_.join ();
    close (fd_);
    close (peer_);
  }
  const char *name () const override { return "FIFO"; }
  std::string path () const override { return path_; }
  int peer_fd () const override { return peer_; }
  double pacer_cpu_s () const override { return cpu_.load (); }
  long pacer_wakeups () const override { return wakeups_.load (); }

private:
  void run ()
  {
    std::vector<char> buf (bytes_per_tick_);
    struct timespec next;
    clock_gettime (CLOCK_MONOTONIC, &next);
    while (!stop_) {
      next.tv_nsec += tick_ms_ * 1000000L;
      while (next.tv_nsec >= 1000000000) {
        next.tv_nsec -= 1000000000;
        next.tv_sec++;
      }
      clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
      (void) !(capture_ ? write (fd_, buf.data (), buf.size ()) :
          read (fd_, buf.data (), buf.size ()));
      cpu_.store (thread_cpu_s ());
      wakeups_.store (thread_wakeups ());
    }
  }

  bool capture_;
  int tick_ms_, bytes_per_tick_;
  std::string path_;
  int fd_ = -1, peer_ = -1;
  std::atomic<bool> stop_ {false};
  std::atomic<double> cpu_ {0.0};
  std::atomic<long> wakeups_ {0};
  std::thread thread_;
};

/* something that moves bytes through the port until stopped */
class Mover {
public:
  virtual ~Mover () = default;
  virtual bool start () = 0;
  virtual void stop () = 0;
  virtual guint64 moved () const = 0;
};

/* a pipeline; bytes counted on the element's own pad */
class PipelineMover : public Mover {
public:
  explicit PipelineMover (std::string desc, bool source) : desc_ (desc),
      source_ (source) {}
  ~PipelineMover () override { stop (); }
  bool start () override
  {
    pipeline_ = gst_parse_launch (desc_.c_str (), nullptr);
    if (!pipeline_)
      return false;
    GstElement *el = gst_bin_get_by_name (GST_BIN (pipeline_), "el");
    GstPad *pad = gst_element_get_static_pad (el, source_ ? "src" : "sink");
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER,
        [] (GstPad *, GstPadProbeInfo * info, gpointer data) {
          static_cast<std::atomic<guint64> *> (data)->fetch_add (
              gst_buffer_get_size (GST_PAD_PROBE_INFO_BUFFER (info)));
          return GST_PAD_PROBE_OK;
        }, &bytes_, nullptr);
    gst_object_unref (pad);
    gst_object_unref (el);
    return gst_element_set_state (pipeline_, GST_STATE_PLAYING) !=
        GST_STATE_CHANGE_FAILURE;
  }
  void stop () override
  {
    if (!pipeline_)
      return;
    gst_element_set_state (pipeline_, GST_STATE_NULL);
    gst_object_unref (pipeline_);
    pipeline_ = nullptr;
  }
  guint64 moved () const override { return bytes_.load (); }

private:
  std::string desc_;
  bool source_;
  GstElement *pipeline_ = nullptr;
  std::atomic<guint64> bytes_ {0};
};

/* the same wake-ups without GStreamer: one poll on the device and a wake-up
 * socket, one library transfer of up to a block */
class BareMover : public Mover {
public:
  BareMover (std::string path, bool capture, int rate) : path_ (path),
      capture_ (capture), rate_ (rate) {}
  ~BareMover () override { stop (); }
  bool start () override
  {
    DeviceParams params = { rate_, 2, 1, capture_ ? 0 : 1 };
    handle_ = quorvel_open (&params, path_.c_str ());
    if (handle_ < 0 || socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0,
            wake_) != 0)
      return false;
    thread_ = std::thread ([this] { run (); });
    return true;
  }
  void stop () override
  {
    if (thread_.joinable ()) {
      (void) !write (wake_[1], "x", 1);
      thread_.join ();
    }
    for (int &fd : wake_)
      if (fd >= 0)
        close (fd), fd = -1;
    if (handle_ >= 0)
      quorvel_close (handle_), handle_ = -1;
  }
  guint64 moved () const override { return bytes_.load (); }

private:
  void run ()
  {
    std::vector<char> buf (kBlock);
    struct timeval tv;
    for (;;) {
      struct pollfd set[2] = {
        {handle_, static_cast<short> (capture_ ? POLLIN : POLLOUT), 0},
        {wake_[0], POLLIN, 0},
      };
      if (poll (set, 2, -1) < 0)
        continue;
      if (set[1].revents)
        break;
      int r = capture_ ? quorvel_read (handle_, buf.data (), kBlock, &tv) :
          quorvel_write (handle_, buf.data (), kBlock);
      if (r > 0)
        bytes_ += r;
      else if (r == 0 || (errno != EINTR && errno != EAGAIN))
        break;
    }
  }

  std::string path_;
  bool capture_;
  int rate_;
  int handle_ = -1, wake_[2] = {-1, -1};
  std::atomic<guint64> bytes_ {0};
  std::thread thread_;
};

struct Row {
  std::string what;
  double cpu_us_per_s = NAN, wakeups_per_s = NAN, bytes_per_s = NAN;
};

Row
measure_mover (const char *what, Mover & m, const Port & port, double seconds)
{
  Row row;
  row.what = what;
  g_printerr ("real time: %s on %s\n", what, port.name ());
  if (!m.start ())
    return row;
  g_usleep (500000);
  double c0 = process_cpu_s (), p0 = port.pacer_cpu_s ();
  long w0 = process_wakeups (), pw0 = port.pacer_wakeups (),
      m0 = thread_wakeups ();
  guint64 b0 = m.moved ();
  g_usleep (static_cast<gulong> (seconds * 1e6));
  double cpu = process_cpu_s () - c0 - (port.pacer_cpu_s () - p0);
  long wakeups = process_wakeups () - w0 - (port.pacer_wakeups () - pw0) -
      (thread_wakeups () - m0);
  guint64 bytes = m.moved () - b0;
  m.stop ();
  row.cpu_us_per_s = cpu / seconds * 1e6;
  row.wakeups_per_s = wakeups / seconds;
  row.bytes_per_s = bytes / seconds;
  return row;
}

void
print_header (const char *port_text, int rounds, double seconds)
{
  g_print ("\n### Real time on %s S16LE mono, 2048-byte blocks, medians"
      " of %d rounds of %.0f s each\n\n", port_text, rounds, seconds);
  g_print ("| direction | rate Hz | what | CPU us per s | %% of a core |"
      " wake-ups per s | bytes per s | CPU / bare | wake-ups / bare |\n"
      "|---|---:|---|---:|---:|---:|---:|---:|---:|\n");
}

/* one direction and rate on one port: element, reference, peer and bare
 * loop take turns for a few rounds, the order rotating; medians of the
 * rounds, and the ratios to the bare loop are the medians of each round's
 * own */
void
measure_group (const Port & port, bool capture, int rate, const Options & o)
{
  std::string dev = port.path ();
  int open_rate = capture || !port.fixed_playback_rate () ? rate :
      port.fixed_playback_rate ();

  struct Candidate {
    const char *what;
    std::function<std::unique_ptr<Mover> ()> make;
  };
  auto pipeline = [capture] (std::string desc) {
    return [desc, capture] {
      return std::unique_ptr<Mover> (new PipelineMover (desc, capture));
    };
  };
  std::vector<Candidate> candidates;
  candidates.push_back ({capture ? "quorvelsrc" : "quorvelsink",
        pipeline (capture ?
            strf ("quorvelsrc name=el device=%s rate=%d ! fakesink"
                " silent=true sync=false", dev.c_str (), rate) :
            strf ("%s sizemax=%d ! quorvelsink name=el device=%s", kFakeSrc,
                kBlock, dev.c_str ()))});
  candidates.push_back ({capture ? "ref-src" : "ref-sink",
        pipeline (capture ?
            strf ("benchrefsrc name=el device=%s rate=%d ! fakesink"
                " silent=true sync=false", dev.c_str (), rate) :
            strf ("%s sizemax=%d ! benchrefsink name=el device=%s", kFakeSrc,
                kBlock, dev.c_str ()))});
  if (port.peer_fd () >= 0)
    candidates.push_back ({capture ? "fdsrc" : "fdsink",
          pipeline (capture ?
              strf ("fdsrc name=el fd=%d blocksize=%d ! fakesink silent=true"
                  " sync=false", port.peer_fd (), kBlock) :
              strf ("%s sizemax=%d ! fdsink name=el fd=%d sync=false",
                  kFakeSrc, kBlock, port.peer_fd ()))});
  /* the bare loop last in the list: the ratios' denominator */
  candidates.push_back ({capture ? "bare poll+read" : "bare poll+write",
        [dev, capture, open_rate] {
          return std::unique_ptr<Mover> (new BareMover (dev, capture,
                  open_rate));
        }});

  const size_t count = candidates.size ();
  std::vector<std::vector<Row>> rows (count);
  for (int r = 0; r < o.rt_rounds; r++) {
    for (size_t j = 0; j < count; j++) {
      size_t i = (j + r) % count;
      std::unique_ptr<Mover> m = candidates[i].make ();
      rows[i].push_back (measure_mover (candidates[i].what, *m, port,
              o.rt_s));
    }
  }

  const std::vector<Row> &bare = rows.back ();
  for (size_t i = 0; i < count; i++) {
    std::vector<double> cpu, wake, bytes, cpu_ratio, wake_ratio;
    for (size_t r = 0; r < rows[i].size (); r++) {
      cpu.push_back (rows[i][r].cpu_us_per_s);
      wake.push_back (rows[i][r].wakeups_per_s);
      bytes.push_back (rows[i][r].bytes_per_s);
      cpu_ratio.push_back (rows[i][r].cpu_us_per_s / bare[r].cpu_us_per_s);
      wake_ratio.push_back (rows[i][r].wakeups_per_s /
          bare[r].wakeups_per_s);
    }
    g_print ("| %s | %s | %s | %.1f | %.4f | %.1f | %.0f | %.2f | %.2f |\n",
        capture ? "capture" : "playback", open_rate == rate ?
        std::to_string (rate).c_str () :
        strf ("%d (runs at %d)", rate, open_rate).c_str (),
        candidates[i].what, median (cpu), median (cpu) / 1e4, median (wake),
        median (bytes), median (cpu_ratio), median (wake_ratio));
  }
}

}  // namespace

void
measure_realtime (const Options & o)
{
  g_unsetenv ("QUORVEL_RWSIZE");

  const char *external = g_getenv ("QUORVEL_BENCH_RT_DEVICE");
  std::unique_ptr<Port> device;
#ifdef QUORVEL_BENCH_PORT_BIN
  if (!external) {
    auto emulator = std::make_unique<EmulatorPort> (QUORVEL_BENCH_PORT_BIN);
    if (emulator->ok ())
      device = std::move (emulator);
  }
#endif
  if (external)
    device = std::make_unique<ExternalPort> (external);

  if (device) {
    print_header (external ? strf ("the node %s,", external).c_str () :
        "the port emulator, a chunk every 10 ms,", o.rt_rounds, o.rt_s);
    for (bool capture : {true, false}) {
      for (int rate : {16000, 32000}) {
        /* the emulator plays back at one rate whatever is asked */
        if (!capture && rate != 16000 && device->fixed_playback_rate ())
          continue;
        measure_group (*device, capture, rate, o);
      }
    }
  } else {
    g_print ("\n(no port emulator in this build: real time on the FIFO"
        " only)\n");
  }

  print_header (strf ("a FIFO paced by a thread every %d ms,",
          o.rt_tick_ms).c_str (), o.rt_rounds, o.rt_s);
  for (bool capture : {true, false}) {
    for (int rate : {16000, 32000}) {
      FifoPort port (capture, rate * 2, o.rt_tick_ms);
      measure_group (port, capture, rate, o);
    }
  }
}

}  // namespace bench
