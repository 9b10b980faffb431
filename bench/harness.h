/* The benchmark's harness: what every measurement shares. Timers and
 * statistics, the temporary folder, the pipelines of each kind, and the
 * stalled devices the wake-up and idle measurements wait on. */
#ifndef QUORVEL_BENCH_HARNESS_H
#define QUORVEL_BENCH_HARNESS_H

#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

namespace bench {

/* --------------------------------------------------------------- figures */

double now_s ();
double thread_cpu_s ();
double process_cpu_s ();
/* voluntary context switches: each one is a sleep that ended in a wake-up */
long process_wakeups ();
long thread_wakeups ();

double percentile (std::vector<double> v, double p);
double median (const std::vector<double> &v);
std::string strf (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

/* a FIFO in the benchmark's private folder, removed at exit */
std::string make_fifo (const char *name);
std::string temp_path (const char *name);
void make_temp_dir ();

/* ------------------------------------------------------------- pipelines */

/* what runs a block: the element, the reference next to it, GStreamer's
 * peer, and the base classes alone */
enum class Kind {
  QUORVEL_SRC, REF_SRC, FD_SRC,
  QUORVEL_SINK, REF_SINK, REF_SINK_ADAPTER, FD_SINK,
  FLOOR,
};

extern const std::vector<Kind> kSourceKinds;   /* element, reference, peer */
extern const std::vector<Kind> kSinkKinds;     /* element, references, peer */
extern const std::vector<Kind> kAllKinds;

const char *kind_name (Kind k);
bool kind_from_name (const char *name, Kind * k);
bool is_source (Kind k);

extern const char *const kFakeSrc;

/* the figures the targets are about: element over reference and over peer,
 * and where the references stand against the peers */
struct Ratio {
  const char *label;
  Kind num, den;
};
extern const std::vector<Ratio> kRatios;

/* PLAYING to EOS; seconds, or NAN on failure; setup sees the pipeline
 * first */
double run_to_eos (const std::string &desc,
    const std::function<void (GstElement *)> &setup = nullptr);

/* one run of n blocks of `block` bytes from /dev/zero or to /dev/null */
double run_blocks (Kind k, int block, long n);

/* ----------------------------------------------- a device that never moves */

/* a FIFO with no data for the sources, a full one for the sinks */
struct StalledDevice {
  std::string src_fifo;
  int src_fd = -1;              /* our reader-writer end: no end of stream */
  std::string sink_fifo;
  int sink_fd = -1;

  StalledDevice ();
  ~StalledDevice ();
  StalledDevice (const StalledDevice &) = delete;
  StalledDevice & operator= (const StalledDevice &) = delete;
};

/* the element named "el" waiting on the stalled device in PLAYING; fdsrc is
 * not live and waits in create in PAUSED already */
GstElement *start_stalled (Kind k, const StalledDevice & s);

/* --------------------------------------------------------- measurements */

struct Options {
  int rounds = 7;
  int trials = 500;
  double idle_s = 5;
  double rt_s = 4;
  int rt_rounds = 3;
  int rt_tick_ms = 10;
  int callgrind_runs = 3;
  double follow_s = 30;         /* each run on a drifting or even port */
  double stall_s = 30;          /* a port that stops for this long */
  std::vector<int> sizes = {256, 2048, 16384};
  std::string self_path;        /* this program, for callgrind's runs */
};

void measure_blocks (const Options & o);
void measure_wake (const Options & o);
void measure_idle (const Options & o);
void measure_realtime (const Options & o);
void measure_instructions (const Options & o);
void measure_memories (const Options & o);
void measure_follow (const Options & o);

}  // namespace bench

#endif
