/* quorvel-bench: what quorvelsrc and quorvelsink cost, each measured next to
 * a reference element that does only what any element of this port must
 * (reference.cpp) and next to GStreamer's fdsrc and fdsink. Prints markdown
 * tables; never fails on a slow machine: it only reports.
 *
 *   quorvel-bench [--rounds R] [--trials T] [--idle-seconds S]
 *                 [--rt-seconds S] [--rt-rounds R] [--rt-tick-ms MS]
 *                 [--sizes a,b,c]
 *                 [--callgrind-runs K] [--only SECTIONS] [--no-callgrind]
 *                 [--follow-seconds S] [--stall-seconds S]
 *   SECTIONS: comma-separated of block,wake,idle,rt,callgrind,memories,
 *   follow
 *   quorvel-bench --single KIND BLOCK N     one run, for callgrind
 *
 * One file per measurement: block.cpp (wall time per block), wake.cpp
 * (wake-up latency), idle.cpp, realtime.cpp, instructions.cpp (callgrind),
 * memories.cpp (CPU per MiB by buffer layout), follow.cpp (playback that
 * follows the clock, on the port emulator); harness.cpp holds what they
 * share, analysis.cpp the sine fits and play logs. Every pipeline runs inside the process, with the plug-in from the
 * build tree. */
#include "harness.h"
#include "reference.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <unistd.h>

namespace {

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

[[noreturn]] void
usage ()
{
  g_printerr ("usage: quorvel-bench [--rounds R] [--trials T]"
      " [--idle-seconds S] [--rt-seconds S] [--rt-rounds R] [--rt-tick-ms MS]"
      " [--sizes 256,2048,16384] [--callgrind-runs K]"
      " [--only block,wake,idle,rt,callgrind,memories,follow] [--no-callgrind]\n"
      " [--follow-seconds S] [--stall-seconds S]\n"
      "       quorvel-bench --single KIND BLOCK N\n");
  exit (2);
}

const char *const kSections[] = {"block", "wake", "idle", "rt", "callgrind",
  "memories", "follow"};

}  // namespace

int
main (int argc, char **argv)
{
  /* the plug-in from the build tree, a registry of our own */
  g_setenv ("GST_PLUGIN_PATH", QUORVEL_BENCH_PLUGIN_DIR, FALSE);
  g_setenv ("GST_REGISTRY", QUORVEL_BENCH_BUILD_DIR "/bench-registry.bin",
      FALSE);
  gst_init (&argc, &argv);
  if (!bench_register_references ()) {
    g_printerr ("cannot register the reference elements\n");
    return 1;
  }

  bench::Options o;
  o.self_path = argv[0];
  if (!g_path_is_absolute (argv[0]) && strchr (argv[0], '/')) {
    gchar *cwd = g_get_current_dir ();
    o.self_path = std::string (cwd) + "/" + argv[0];
    g_free (cwd);
  }
  bench::make_temp_dir ();

  if (argc == 5 && strcmp (argv[1], "--single") == 0) {
    bench::Kind k;
    if (!bench::kind_from_name (argv[2], &k))
      usage ();
    double t = bench::run_blocks (k, atoi (argv[3]), atol (argv[4]));
    g_print ("%.6f\n", t);
    return std::isnan (t) ? 1 : 0;
  }

  std::set<std::string> only;
  bool callgrind = true;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    bool has = i + 1 < argc;
    if (a == "--rounds" && has)
      o.rounds = std::max (1, atoi (argv[++i]));
    else if (a == "--trials" && has)
      o.trials = std::max (1, atoi (argv[++i]));
    else if (a == "--idle-seconds" && has)
      o.idle_s = std::max (0.1, atof (argv[++i]));
    else if (a == "--rt-seconds" && has)
      o.rt_s = std::max (0.1, atof (argv[++i]));
    else if (a == "--rt-rounds" && has)
      o.rt_rounds = std::max (1, atoi (argv[++i]));
    else if (a == "--rt-tick-ms" && has)
      o.rt_tick_ms = std::max (1, atoi (argv[++i]));
    else if (a == "--follow-seconds" && has)
      o.follow_s = std::max (10.0, atof (argv[++i]));
    else if (a == "--stall-seconds" && has)
      o.stall_s = std::max (2.0, atof (argv[++i]));
    else if (a == "--callgrind-runs" && has)
      o.callgrind_runs = std::max (1, atoi (argv[++i]));
    else if (a == "--sizes" && has)
      o.sizes = parse_sizes (argv[++i]);
    else if (a == "--only" && has) {
      gchar **parts = g_strsplit (argv[++i], ",", -1);
      for (gchar **p = parts; *p; p++) {
        bool known = false;
        for (const char *s : kSections)
          known = known || strcmp (s, *p) == 0;
        if (!known)
          usage ();
        only.insert (*p);
      }
      g_strfreev (parts);
    } else if (a == "--no-callgrind")
      callgrind = false;
    else
      usage ();
  }
  if (o.sizes.empty ())
    usage ();
  auto want = [&only] (const char *s) {
    return only.empty () || only.count (s) > 0;
  };

  for (const char *name : {"quorvelsrc", "quorvelsink", "benchrefsrc",
          "benchrefsink", "fdsrc", "fdsink", "fakesrc", "fakesink"}) {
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
    bench::measure_blocks (o);
  if (want ("wake"))
    bench::measure_wake (o);
  if (want ("idle"))
    bench::measure_idle (o);
  if (want ("rt"))
    bench::measure_realtime (o);
  if (callgrind && want ("callgrind"))
    bench::measure_instructions (o);
  if (want ("memories"))
    bench::measure_memories (o);
  if (want ("follow"))
    bench::measure_follow (o);
  return 0;
}
