/*
 * Fills buffers with samples that count upwards and hands them to an appsrc through its action
 * signals. LiveCount does so from its own thread, paced by the pipeline's clock, and its
 * destructor ends that thread; push_count does so in the caller's thread without waiting. Values
 * and timestamps both derive from the sample position, so they stay in step.
 */
#include "livecount.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr int kRate = 16000;
}

LiveCount::LiveCount (GstElement * pipeline, double seconds, double gap_every)
    : pipeline_ (pipeline), seconds_ (seconds), gap_every_ (gap_every)
{
  src_ = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  thread_ = std::thread ([this] { run (); });
}

LiveCount::~LiveCount ()
{
  // The thread uses src_ and the unreferenced pipeline_, so join before the unref and keep the
  // pipeline alive until then.
  stop_ = true;
  thread_.join ();
  gst_object_unref (src_);
}

void
LiveCount::run ()
{
  const int frames = kRate / 50;
  GstClock *clock = nullptr;
  /* up to 5 s for the pipeline to have a clock */
  for (int i = 0; !stop_ && !(clock = gst_element_get_clock (pipeline_)) &&
      i < 5000; i++)
    g_usleep (1000);
  if (!clock)
    return;
  const GstClockTime base = gst_element_get_base_time (pipeline_);
  bool discont = false;
  for (gint64 k = 0; !stop_ && k * 0.02 < seconds_; k++) {
    const GstClockTime end = base + (k + 1) * 20 * GST_MSECOND;
    while (!stop_ && gst_clock_get_time (clock) < end)
      g_usleep (500);
    // With gap_every 2, k = 100 is skipped: buffer 99 ends on value 31999 and 101 starts at 32320,
    // its timestamp jumping too.
    if (gap_every_ > 0 && k > 0 &&
        k % static_cast<gint64> (gap_every_ * 50) == 0) {
      discont = true;
      gaps_++;
      continue;
    }
    GstBuffer *buf = gst_buffer_new_allocate (nullptr, frames * 2, nullptr);
    GstMapInfo map;
    gst_buffer_map (buf, &map, GST_MAP_WRITE);
    for (int i = 0; i < frames; i++) {
      // Wraps to 0 after 65536 samples, about 4.1 s.
      const guint16 v = static_cast<guint16> (k * frames + i);
      memcpy (map.data + 2 * i, &v, 2);
    }
    gst_buffer_unmap (buf, &map);
    GST_BUFFER_PTS (buf) = k * 20 * GST_MSECOND;
    GST_BUFFER_DURATION (buf) = 20 * GST_MSECOND;
    if (discont)
      GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
    discont = false;
    GstFlowReturn ret;
    g_signal_emit_by_name (src_, "push-buffer", buf, &ret);
    // The signal leaves our reference with us, unlike gst_app_src_push_buffer.
    gst_buffer_unref (buf);
  }
  gst_object_unref (clock);
  // A count cut short by the destructor sends no end of stream.
  if (!stop_) {
    GstFlowReturn ret;
    g_signal_emit_by_name (src_, "end-of-stream", &ret);
  }
}

void
push_count (GstElement * src, int samples, int frames)
{
  for (int at = 0; at < samples; at += frames) {
    // The last buffer may be shorter: 1000 samples in 320s end with 40.
    const int n = std::min (frames, samples - at);
    GstBuffer *buf = gst_buffer_new_allocate (nullptr, n * 2, nullptr);
    GstMapInfo map;
    gst_buffer_map (buf, &map, GST_MAP_WRITE);
    for (int i = 0; i < n; i++) {
      const guint16 v = static_cast<guint16> (at + i + 1);
      memcpy (map.data + 2 * i, &v, 2);
    }
    gst_buffer_unmap (buf, &map);
    GST_BUFFER_PTS (buf) = gst_util_uint64_scale_int (at, GST_SECOND, kRate);
    GST_BUFFER_DURATION (buf) = gst_util_uint64_scale_int (n, GST_SECOND,
        kRate);
    GstFlowReturn ret;
    g_signal_emit_by_name (src, "push-buffer", buf, &ret);
    gst_buffer_unref (buf);
  }
  GstFlowReturn ret;
  g_signal_emit_by_name (src, "end-of-stream", &ret);
}
