/* Wake-up latency: the element waits in create on a FIFO that never gets
 * data (sources) or in render on a full one nobody reads (sinks); 3 ms
 * later either FLUSH_START is sent and the figure is the time until the
 * pad's stream lock comes free (create/render and the loop's iteration
 * have returned), or set_state (NULL) is called and the figure is the time
 * until it returns. The kinds alternate trial by trial. */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace bench {

namespace {

const Kind kWakeKinds[] = {Kind::QUORVEL_SRC, Kind::REF_SRC, Kind::FD_SRC,
  Kind::QUORVEL_SINK, Kind::REF_SINK, Kind::FD_SINK};

double
wake_trial (Kind k, const StalledDevice & s, bool flush)
{
  GstElement *pipeline = start_stalled (k, s);
  if (!pipeline)
    return NAN;
  /* let the streaming thread reach its wait */
  g_usleep (3000);

  double t = NAN;
  GstElement *el = gst_bin_get_by_name (GST_BIN (pipeline), "el");
  bool source = is_source (k);
  GstPad *pad = gst_element_get_static_pad (el, source ? "src" : "sink");

  double t0 = now_s ();
  if (flush) {
    if (source)
      gst_element_send_event (el, gst_event_new_flush_start ());
    else
      gst_pad_send_event (pad, gst_event_new_flush_start ());
    GST_PAD_STREAM_LOCK (pad);
    t = now_s () - t0;
    GST_PAD_STREAM_UNLOCK (pad);
  } else {
    gst_element_set_state (pipeline, GST_STATE_NULL);
    t = now_s () - t0;
  }
  gst_object_unref (pad);
  gst_object_unref (el);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return t;
}

}  // namespace

void
measure_wake (const Options & o)
{
  StalledDevice s;
  std::map<std::pair<Kind, bool>, std::vector<double>> samples;

  g_printerr ("wake-up: %d trials each ", o.trials);
  for (int i = 0; i < o.trials; i++) {
    for (bool flush : {true, false})
      for (Kind k : kWakeKinds)
        samples[{k, flush}].push_back (wake_trial (k, s, flush));
    if (i % 50 == 0)
      g_printerr (".");
  }
  g_printerr ("\n");

  g_print ("\n### Wake-up latency (in-process, %d trials each, us)\n\n",
      o.trials);
  g_print ("| element | waits on | after | median | p99 | max |\n"
      "|---|---|---|---:|---:|---:|\n");
  for (bool flush : {true, false}) {
    for (Kind k : kWakeKinds) {
      const auto &v = samples[{k, flush}];
      g_print ("| %s | %s | %s | %.1f | %.1f | %.1f |\n", kind_name (k),
          is_source (k) ? "FIFO, no data" : "full FIFO",
          flush ? "FLUSH_START" : "set_state (NULL)", median (v) * 1e6,
          percentile (v, 0.99) * 1e6, percentile (v, 1.0) * 1e6);
    }
  }
}

}  // namespace bench
