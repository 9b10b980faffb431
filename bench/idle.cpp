/* Idle cost: CPU time of the whole process while a pipeline waits in
 * PLAYING on a device that never becomes ready (fdsrc: PAUSED, it is not
 * live), after 0.2 s to settle. */
#include "harness.h"

namespace bench {

void
measure_idle (const Options & o)
{
  StalledDevice s;
  g_print ("\n### Idle cost (PLAYING, waiting on a device that never becomes"
      " ready, %.0f s)\n\n", o.idle_s);
  g_print ("| element | waits on | CPU ms in %.0f s | %% of a core |"
      " wake-ups |\n|---|---|---:|---:|---:|\n", o.idle_s);
  for (Kind k : {Kind::QUORVEL_SRC, Kind::REF_SRC, Kind::FD_SRC,
          Kind::QUORVEL_SINK, Kind::REF_SINK, Kind::FD_SINK}) {
    g_printerr ("idle: %s\n", kind_name (k));
    GstElement *pipeline = start_stalled (k, s);
    if (!pipeline)
      continue;
    g_usleep (200000);
    double c0 = process_cpu_s ();
    long w0 = process_wakeups (), m0 = thread_wakeups ();
    g_usleep (static_cast<gulong> (o.idle_s * 1e6));
    double cpu = process_cpu_s () - c0;
    /* the waits of this thread's own sleep are not the pipeline's */
    long wakeups = process_wakeups () - w0 - (thread_wakeups () - m0);
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (pipeline);
    g_print ("| %s | %s | %.3f | %.4f | %ld |\n", kind_name (k),
        is_source (k) ? "FIFO, no data" : "full FIFO", cpu * 1e3,
        cpu / o.idle_s * 100, wakeups);
  }
}

}  // namespace bench
