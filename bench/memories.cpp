/* Buffer layout: CPU time per MiB of one large buffer rendered by each sink,
 * the buffer made of one memory or of several of equal size. The buffer is
 * pushed from a pad of ours in this thread, so render runs here and the
 * figure is this thread's CPU time around the push, after a one-block
 * buffer has taken the sink through preroll. We keep a reference to the
 * buffer: a sink cannot merge its memories in place, as it cannot in a
 * pipeline that tees or queues it. */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <tuple>
#include <unistd.h>

namespace bench {

namespace {

constexpr int kBlock = 2048;
constexpr int kRounds = 3;
constexpr gsize kMiB = 1024 * 1024;
const gsize kSizes[] = {4 * kMiB, 16 * kMiB};
const guint kMemories[] = {1, 16};

/* memories of equal size, written once so no page is first touched in a
 * sink */
GstBuffer *
make_layout (gsize size, guint memories)
{
  GstBuffer *buf = gst_buffer_new ();
  for (guint i = 0; i < memories; i++) {
    gsize part = size / memories + (i + 1 == memories ? size % memories : 0);
    GstMemory *mem = gst_allocator_alloc (nullptr, part, nullptr);
    GstMapInfo map;
    if (gst_memory_map (mem, &map, GST_MAP_WRITE)) {
      memset (map.data, 0x5a, map.size);
      gst_memory_unmap (mem, &map);
    }
    gst_buffer_append_memory (buf, mem);
  }
  return buf;
}

std::string
sink_desc (Kind k, int fd)
{
  switch (k) {
    case Kind::QUORVEL_SINK:
      return "quorvelsink device=/dev/null";
    case Kind::REF_SINK:
      return "benchrefsink device=/dev/null";
    case Kind::REF_SINK_ADAPTER:
      return "benchrefsink adapter=true device=/dev/null";
    case Kind::FD_SINK:
      return strf ("fdsink fd=%d sync=false", fd);
    default:
      return "";
  }
}

/* CPU seconds of one render of buf, or NAN */
double
render_cpu_s (Kind k, GstBuffer * buf)
{
  int fd = k == Kind::FD_SINK ? open ("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
  GError *error = nullptr;
  GstElement *sink = gst_parse_launch (sink_desc (k, fd).c_str (), &error);
  if (!sink) {
    g_printerr ("cannot build %s: %s\n", kind_name (k),
        error ? error->message : "?");
    g_clear_error (&error);
    if (fd >= 0)
      close (fd);
    return NAN;
  }
  GstElement *pipeline = gst_pipeline_new (nullptr);
  gst_bin_add (GST_BIN (pipeline), sink);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  GstPad *src = gst_pad_new ("src", GST_PAD_SRC);
  gst_pad_set_active (src, TRUE);
  gst_pad_link (src, sinkpad);
  gst_object_unref (sinkpad);

  double cpu = NAN;
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  gst_pad_push_event (src, gst_event_new_stream_start ("memories"));
  gst_pad_push_event (src, gst_event_new_segment (&segment));
  /* preroll on a block of its own, written whole by every sink */
  if (gst_pad_push (src, gst_buffer_new_allocate (nullptr, kBlock,
              nullptr)) == GST_FLOW_OK) {
    double c0 = thread_cpu_s ();
    GstFlowReturn ret = gst_pad_push (src, gst_buffer_ref (buf));
    double c1 = thread_cpu_s ();
    if (ret == GST_FLOW_OK)
      cpu = c1 - c0;
    else
      g_printerr ("%s: %s\n", kind_name (k), gst_flow_get_name (ret));
  }
  gst_pad_push_event (src, gst_event_new_eos ());
  GstBus *bus = gst_element_get_bus (pipeline);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg || GST_MESSAGE_TYPE (msg) != GST_MESSAGE_EOS) {
    g_printerr ("%s: no EOS\n", kind_name (k));
    cpu = NAN;
  }
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_pad_set_active (src, FALSE);
  gst_object_unref (src);
  gst_object_unref (pipeline);
  if (fd >= 0)
    close (fd);
  return cpu;
}

}  // namespace

void
measure_memories (const Options &)
{
  g_setenv ("QUORVEL_RWSIZE", std::to_string (kBlock).c_str (), TRUE);
  /* (size, memories, kind) -> CPU seconds of each round */
  std::map<std::tuple<gsize, guint, Kind>, std::vector<double>> samples;

  for (gsize size : kSizes) {
    for (guint memories : kMemories) {
      g_printerr ("memories: %zu MiB in %u, %d rounds ", size / kMiB,
          memories, kRounds);
      GstBuffer *buf = make_layout (size, memories);
      for (int r = 0; r < kRounds; r++) {
        std::vector<Kind> order = kSinkKinds;
        std::rotate (order.begin (), order.begin () + r % order.size (),
            order.end ());
        for (Kind k : order)
          samples[{size, memories, k}].push_back (render_cpu_s (k, buf));
        g_printerr (".");
      }
      gst_buffer_unref (buf);
      g_printerr ("\n");
    }
  }

  g_print ("\n### Buffer layout: CPU time of one render per MiB (one buffer,"
      " memories of equal size, %d-byte blocks, medians of %d rounds)\n\n",
      kBlock, kRounds);
  g_print ("| buffer | memories | what | CPU ms | ms/MiB | vs 1 memory |\n"
      "|---:|---:|---|---:|---:|---:|\n");
  for (gsize size : kSizes) {
    for (guint memories : kMemories) {
      for (Kind k : kSinkKinds) {
        double ms = median (samples[{size, memories, k}]) * 1e3;
        double one = median (samples[{size, 1u, k}]) * 1e3;
        g_print ("| %zu MiB | %u | %s | %.3f | %.4f | %.2f |\n", size / kMiB,
            memories, kind_name (k), ms, ms / (size / kMiB), ms / one);
      }
    }
  }
}

}  // namespace bench
