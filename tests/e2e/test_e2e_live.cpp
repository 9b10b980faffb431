/* The built plug-in in the live pipelines a GStreamer user writes first,
 * against a running port emulator: a syncing sink, RTP over loopback, a
 * live mixer, and the LATENCY answer with the default absolute stamps. */
#include "e2eutil.h"
#include "emulator.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using e2e::bounded_set_state;
using e2e::monotonic_ns;
using e2e::Pipeline;

constexpr guint64 kPullTimeoutNs = 2 * GST_SECOND;

std::string
raw_caps (int rate, const char *format = "S16LE")
{
  return std::string ("audio/x-raw,format=") + format +
      ",channels=1,layout=interleaved,rate=" + std::to_string (rate);
}

/* what a pad probe saw pass: counts, the stamps and the element's running
 * time at each push, in order */
struct Seen {
  std::mutex lock;
  std::vector<GstClockTime> pts, dts, duration, pushed_at;
  GstElement *element = nullptr;

  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo * info,
      gpointer data)
  {
    auto *self = static_cast<Seen *> (data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    GstClockTime at = GST_CLOCK_TIME_NONE;
    if (GstClock *clock = gst_element_get_clock (self->element)) {
      at = gst_clock_get_time (clock) -
          gst_element_get_base_time (self->element);
      gst_object_unref (clock);
    }
    std::lock_guard<std::mutex> g (self->lock);
    self->pts.push_back (GST_BUFFER_PTS (buf));
    self->dts.push_back (GST_BUFFER_DTS (buf));
    self->duration.push_back (GST_BUFFER_DURATION (buf));
    self->pushed_at.push_back (at);
    return GST_PAD_PROBE_OK;
  }
  void attach (GstElement * e, const char *pad)
  {
    element = e;
    GstPad *p = gst_element_get_static_pad (element, pad);
    gst_pad_add_probe (p, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
    gst_object_unref (p);
  }
  /* how long after its stamp the last block was pushed, and the longest */
  std::string lateness ()
  {
    std::lock_guard<std::mutex> g (lock);
    gint64 longest = 0;
    for (size_t i = 0; i < pts.size (); i++)
      longest = std::max (longest, GST_CLOCK_DIFF (pts[i], pushed_at[i]));
    if (pts.empty ())
      return "no block pushed";
    return "block " + std::to_string (pts.size () - 1) + " pushed " +
        std::to_string (GST_CLOCK_DIFF (pts.back (), pushed_at.back ()) /
            GST_MSECOND) + " ms after its stamp, the latest of all " +
        std::to_string (longest / GST_MSECOND) + " ms";
  }
  size_t count ()
  {
    std::lock_guard<std::mutex> g (lock);
    return pts.size ();
  }
};

/* up to ms for cond, in small naps */
template <typename F>
bool
wait_for (F cond, int ms)
{
  for (int i = 0; i < ms / 10; ++i) {
    if (cond ())
      return true;
    g_usleep (10000);
  }
  return cond ();
}

/* ---- a syncing sink ---- */

struct SyncCase {
  const char *name;
  bool realtime_clock;          /* a pipeline clock that is not monotonic */
};

class SyncingSink : public ::testing::TestWithParam<SyncCase> {
};

/* about 3 s into fakesink sync=true, with a switch to the microphone half
 * way: nearly every block is rendered, on time, with monotonic stamps */
TEST_P (SyncingSink, RendersEveryBlockOnTime)
{
  const SyncCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  /* before the pipeline: its probe must outlive the streaming */
  Seen pushed;
  Pipeline p ("quorvelsrc name=src do-timestamp=true rate=16000 device=" +
      port.socket () + " ! " + raw_caps (16000) +
      " ! fakesink name=sink sync=true");
  ASSERT_NE (p.get (), nullptr);
  GstClock *clock = nullptr;
  if (c.realtime_clock) {
    clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
            GST_CLOCK_TYPE_REALTIME, nullptr));
    gst_pipeline_use_clock (GST_PIPELINE (p.get ()), clock);
  }
  pushed.attach (p.by_name ("src"), "src");
  ASSERT_TRUE (p.play ()) << p.problems ();

  g_usleep (1500 * 1000);
  g_object_set (p.by_name ("src"), "inputtype", "mic", nullptr);
  g_usleep (1500 * 1000);
  const GstClockTime end = p.running_time ();
  GObject *sink = G_OBJECT (p.by_name ("sink"));
  GstStructure *stats = nullptr;
  g_object_get (sink, "stats", &stats, nullptr);
  guint64 dropped = 0, sink_rendered = 0;
  gst_structure_get_uint64 (stats, "dropped", &dropped);
  gst_structure_get_uint64 (stats, "rendered", &sink_rendered);
  gst_structure_free (stats);
  GstClock *used = gst_element_get_clock (p.by_name ("src"));
  bounded_set_state (p.get (), GST_STATE_NULL);
  if (clock) {
    EXPECT_EQ (used, clock) << "the pipeline did not run on the given clock";
    gst_object_unref (clock);
  }
  if (used)
    gst_object_unref (used);

  std::lock_guard<std::mutex> g1 (pushed.lock);
  const size_t n = pushed.pts.size ();
  printf ("[ sync     ] %s: %zu blocks pushed, %zu rendered, %" G_GUINT64_FORMAT
      " dropped, last PTS %" GST_TIME_FORMAT " at running time %"
      GST_TIME_FORMAT "\n", c.name, n, (size_t) sink_rendered, dropped,
      GST_TIME_ARGS (n ? pushed.pts.back () : 0), GST_TIME_ARGS (end));
  /* 3 s are 46 blocks of 64 ms; the port's pace is checked elsewhere */
  ASSERT_GE (n, 35u) << p.problems () << port.log ();
  EXPECT_GE (sink_rendered + 2, n) << "blocks captured but not rendered";
  EXPECT_EQ (dropped, 0u);
  EXPECT_EQ (p.problems (), "");

  for (size_t i = 0; i < n; i++) {
    ASSERT_EQ (pushed.dts[i], pushed.pts[i]) << "block " << i;
    /* the first starts where the PLAYING period does: part of a block */
    if (i == 0)
      ASSERT_LE (pushed.duration[i], 64 * GST_MSECOND);
    else
      ASSERT_EQ (pushed.duration[i], 64 * GST_MSECOND) << "block " << i;
    if (i > 0) {
      gint64 step = GST_CLOCK_DIFF (pushed.pts[i - 1], pushed.pts[i]);
      if (c.realtime_clock) {
        /* carried onto another clock: the port delivers in 10 ms chunks,
         * a step may be a chunk off */
        ASSERT_GT (step, 0) << "block " << i;
        ASSERT_NEAR (step, 64 * GST_MSECOND, 25 * GST_MSECOND) << "block " <<
            i;
      } else {
        /* on the port's own clock: gapless */
        ASSERT_EQ (step, static_cast<gint64> (pushed.duration[i - 1])) <<
            "block " << i;
      }
    }
  }
  /* the last block ended a block's capture, and not much more, before the
   * end; a few blocks of slack for a busy machine */
  gint64 behind = GST_CLOCK_DIFF (pushed.pts.back (), end);
  EXPECT_GE (behind, 0);
  EXPECT_LE (behind, 4 * 64 * GST_MSECOND);
}

INSTANTIATE_TEST_SUITE_P (Clocks, SyncingSink, ::testing::Values (
        SyncCase { "systemClock", false },
        SyncCase { "realtimeClock", true }),
    [](const auto & info) { return std::string (info.param.name); });

/* ---- RTP over loopback ---- */

/* a UDP port that was free a moment ago */
int
free_udp_port ()
{
  int fd = socket (AF_INET, SOCK_DGRAM, 0);
  if (fd < 0)
    return -1;
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind (fd, reinterpret_cast<sockaddr *> (&a), sizeof a) == 0 &&
      getsockname (fd, reinterpret_cast<sockaddr *> (&a), &len) == 0)
    port = ntohs (a.sin_port);
  close (fd);
  return port;
}

/* every sample the port captured reaches the receiver, in order: the
 * sender's udpsink syncs on the stamps */
TEST (RtpLoopback, CountingPatternArrivesUnbroken)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  const int udp = free_udp_port ();
  ASSERT_GT (udp, 0);

  Pipeline rx ("udpsrc address=127.0.0.1 port=" + std::to_string (udp) +
      " caps=\"application/x-rtp,media=audio,clock-rate=16000,"
      "encoding-name=L16,channels=1,payload=96\" ! rtpL16depay ! "
      "audioconvert ! " + raw_caps (16000) + " ! appsink name=out sync=false");
  ASSERT_NE (rx.get (), nullptr);
  ASSERT_TRUE (rx.play ()) << rx.problems ();
  Pipeline tx ("quorvelsrc do-timestamp=true rate=16000 device=" +
      port.socket () + " ! " + raw_caps (16000) + " ! audioconvert ! " +
      raw_caps (16000, "S16BE") + " ! rtpL16pay ! udpsink host=127.0.0.1 port=" +
      std::to_string (udp));
  ASSERT_NE (tx.get (), nullptr);
  ASSERT_TRUE (tx.play ()) << tx.problems ();

  GstAppSink *out = GST_APP_SINK (rx.by_name ("out"));
  const gint64 until = monotonic_ns () + 3 * GST_SECOND;
  size_t samples = 0;
  guint16 expect = 0;
  while (monotonic_ns () < until) {
    GstSample *s = gst_app_sink_try_pull_sample (out, kPullTimeoutNs);
    ASSERT_NE (s, nullptr) << "nothing received for 2 s after " << samples <<
        " samples\n" << tx.problems () << rx.problems ();
    GstMapInfo map;
    GstBuffer *buf = gst_sample_get_buffer (s);
    ASSERT_TRUE (gst_buffer_map (buf, &map, GST_MAP_READ));
    for (gsize i = 0; i + 1 < map.size; i += 2, ++samples, ++expect) {
      guint16 got = map.data[i] | map.data[i + 1] << 8;
      if (samples == 0)
        expect = got;
      ASSERT_EQ (got, expect) << "sample " << samples;
    }
    gst_buffer_unmap (buf, &map);
    gst_sample_unref (s);
  }
  printf ("[ rtp      ] %zu samples in order over 3 s\n", samples);
  /* 3 s at 16000 Hz, less the start-up and one block in flight */
  EXPECT_GE (samples, 40000u);
  EXPECT_EQ (tx.problems (), "");
}

/* ---- a live mixer ---- */

/* the mixer waits for a block until the pipeline's latency (the source's
 * one block, its own 10 ms output and this margin) has passed its stamp.
 * A block leaves the port a block's length and up to one of its 10 ms
 * ticks after its stamp (70 ms here); loaded, the sanitizer build pushed
 * some 112 ms after, and a 30 ms margin was missed once in a full run */
constexpr GstClockTime kMixerMargin = 100 * GST_MSECOND;

/* with a silent live partner the mix is the port's counting pattern: a
 * late drop would break it. The partner's own latency is 10 ms: only the
 * source's answer brings the pipeline's up to a block */
TEST (LiveMixer, MixesAtTheRateWithoutLateDrops)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  /* before the pipeline: its probe must outlive the streaming */
  Seen pushed;
  Pipeline p ("audiomixer name=mix latency=" + std::to_string (kMixerMargin) +
      " ! " + raw_caps (16000) + " ! appsink name=out sync=true "
      "quorvelsrc name=src do-timestamp=true rate=16000 device=" +
      port.socket () + " ! " + raw_caps (16000) + " ! mix. "
      "audiotestsrc is-live=true samplesperbuffer=160 wave=silence ! " +
      raw_caps (16000) + " ! mix.");
  ASSERT_NE (p.get (), nullptr);
  pushed.attach (p.by_name ("src"), "src");
  ASSERT_TRUE (p.play ()) << p.problems ();

  GstAppSink *out = GST_APP_SINK (p.by_name ("out"));
  const gint64 start = monotonic_ns ();
  size_t samples = 0, counted = 0;
  bool started = false;
  guint16 expect = 0;
  while (monotonic_ns () - start < 3 * GST_SECOND) {
    GstSample *s = gst_app_sink_try_pull_sample (out, kPullTimeoutNs);
    ASSERT_NE (s, nullptr) << "no output for 2 s\n" << p.problems ();
    GstMapInfo map;
    GstBuffer *buf = gst_sample_get_buffer (s);
    ASSERT_TRUE (gst_buffer_map (buf, &map, GST_MAP_READ));
    for (gsize i = 0; i + 1 < map.size; i += 2, ++samples) {
      guint16 got = map.data[i] | map.data[i + 1] << 8;
      /* silence until the port's first block; its first sample is 0 */
      if (!started && got != 0) {
        started = true;
        expect = got;
      }
      if (started) {
        ASSERT_EQ (got, expect) << "output sample " << samples << ", " <<
            counted << " into the pattern; " << pushed.lateness () << "\n" <<
            p.problems ();
        ++expect;
        ++counted;
      }
    }
    gst_buffer_unmap (buf, &map);
    gst_sample_unref (s);
  }
  const double seconds = (monotonic_ns () - start) / 1e9;
  GstQuery *q = gst_query_new_latency ();
  GstClockTime latency = 0;
  if (gst_element_query (p.get (), q))
    gst_query_parse_latency (q, nullptr, &latency, nullptr);
  gst_query_unref (q);
  printf ("[ mixer    ] %zu samples out in %.2f s, %zu of them the port's; "
      "latency %" GST_TIME_FORMAT ", %s\n", samples, seconds, counted,
      GST_TIME_ARGS (latency), pushed.lateness ().c_str ());
  EXPECT_NEAR (samples / seconds, 16000, 16000 * 0.15);
  EXPECT_GE (counted, 2u * 16000);
  EXPECT_GE (latency, 64 * GST_MSECOND + kMixerMargin);
  EXPECT_EQ (p.problems (), "");
}

/* ---- pause and resume ---- */

/* every buffer as it left the source, with the moment it did */
struct Pushed {
  std::mutex lock;
  struct Entry {
    GstClockTime pts, duration;
    guint64 offset;
    gsize size;
    bool discont;
    gint64 at;                  /* CLOCK_MONOTONIC */
    guint16 first;              /* its first sample */
  };
  std::vector<Entry> all;

  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo * info,
      gpointer data)
  {
    auto *self = static_cast<Pushed *> (data);
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    guint8 head[2] = { 0, 0 };
    gst_buffer_extract (buf, 0, head, 2);
    std::lock_guard<std::mutex> g (self->lock);
    self->all.push_back ({GST_BUFFER_PTS (buf), GST_BUFFER_DURATION (buf),
          GST_BUFFER_OFFSET (buf), gst_buffer_get_size (buf),
          GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DISCONT),
          monotonic_ns (), static_cast<guint16> (head[0] | head[1] << 8)});
    return GST_PAD_PROBE_OK;
  }
  void attach (GstElement * element)
  {
    GstPad *p = gst_element_get_static_pad (element, "src");
    gst_pad_add_probe (p, GST_PAD_PROBE_TYPE_BUFFER, probe, this, nullptr);
    gst_object_unref (p);
  }
};

struct PauseCase {
  const char *name;
  bool before_first;            /* 1 s in PAUSED before the first PLAYING */
};

class PauseResume : public ::testing::TestWithParam<PauseCase> {
};

/* with running-time stamps nothing the port captured while not PLAYING is
 * delivered: the audio is the time spent PLAYING, within a block; the
 * stamps never step back or overlap, audiorate finds nothing to fill or
 * drop, and the first buffer of the new period says it is discontinuous */
TEST_P (PauseResume, DeliversOnlyWhatPlayingCaptured)
{
  const PauseCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  Pipeline p ("quorvelsrc name=src do-timestamp=true rate=16000 device=" +
      port.socket () + " ! " + raw_caps (16000) +
      " ! audiorate name=rate ! fakesink sync=true");
  ASSERT_NE (p.get (), nullptr);
  Pushed pushed;
  pushed.attach (p.by_name ("src"));

  gint64 playing = 0, resumed = 0;
  if (c.before_first) {
    ASSERT_NE (bounded_set_state (p.get (), GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE);
    g_usleep (1000 * 1000);
    resumed = monotonic_ns ();
    ASSERT_TRUE (p.play ()) << p.problems ();
    g_usleep (1500 * 1000);
    playing = monotonic_ns () - resumed;
  } else {
    gint64 t0 = monotonic_ns ();
    ASSERT_TRUE (p.play ()) << p.problems ();
    g_usleep (1000 * 1000);
    gint64 t1 = monotonic_ns ();
    ASSERT_NE (bounded_set_state (p.get (), GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE);
    g_usleep (1500 * 1000);
    resumed = monotonic_ns ();
    ASSERT_TRUE (p.play ()) << p.problems ();
    g_usleep (1500 * 1000);
    playing = (t1 - t0) + (monotonic_ns () - resumed);
  }
  bounded_set_state (p.get (), GST_STATE_NULL);
  guint64 in = 0, out = 0, add = 0, drop = 0;
  g_object_get (p.by_name ("rate"), "in", &in, "out", &out, "add", &add,
      "drop", &drop, nullptr);

  std::lock_guard<std::mutex> g (pushed.lock);
  const auto & all = pushed.all;
  ASSERT_GE (all.size (), 10u) << p.problems () << port.log ();
  guint64 samples = 0;
  gint64 min_step = G_MAXINT64, max_step = 0;
  size_t first_after = all.size ();
  const gint64 sample_ns = GST_SECOND / 16000;
  for (size_t i = 0; i < all.size (); i++) {
    samples += all[i].size / 2;
    if (i == 0)
      continue;
    /* the port counts on while paused: the new period starts where the
     * count jumps */
    const bool jump = all[i].first != static_cast<guint16> (all[i - 1].first +
        all[i - 1].size / 2);
    if (jump && first_after == all.size ())
      first_after = i;
    else
      EXPECT_FALSE (all[i].discont) << "buffer " << i;
    const gint64 end = static_cast<gint64> (all[i - 1].pts +
        all[i - 1].duration);
    const gint64 step = static_cast<gint64> (all[i].pts) - end;
    /* OFFSET goes on with the stamps, across the pause too */
    EXPECT_EQ (all[i].offset, all[i - 1].offset + all[i - 1].size / 2) <<
        "buffer " << i;
    min_step = std::min (min_step, step);
    max_step = std::max (max_step, step);
    ASSERT_GE (step, -sample_ns) << "buffer " << i << " steps back";
  }
  const gint64 captured = samples * GST_SECOND / 16000;
  printf ("[ pause    ] %s: %.3f s PLAYING, %.3f s captured in %zu buffers, "
      "gaps between stamps %" G_GINT64_FORMAT " to %" G_GINT64_FORMAT
      " ns, first after the resume %zu (DISCONT %d, PTS %" GST_TIME_FORMAT
      "), audiorate in %" G_GUINT64_FORMAT " out %" G_GUINT64_FORMAT
      " add %" G_GUINT64_FORMAT " drop %" G_GUINT64_FORMAT "\n", c.name,
      playing / 1e9, captured / 1e9, all.size (), min_step, max_step,
      first_after, first_after < all.size () && all[first_after].discont,
      GST_TIME_ARGS (first_after < all.size () ? all[first_after].pts : 0),
      in, out, add, drop);
  /* a block may be in flight at either end; a little for the state
   * changes on a busy machine */
  EXPECT_NEAR (captured, playing, 64 * GST_MSECOND + 30 * GST_MSECOND);
  EXPECT_LE (max_step, sample_ns) << "a hole between buffers";
  EXPECT_EQ (add, 0u);
  EXPECT_EQ (drop, 0u);
  if (c.before_first) {
    /* the stream starts at running time 0, after a second of dropped
     * capture, and goes on without a break */
    EXPECT_EQ (first_after, all.size ());
    EXPECT_TRUE (all[0].discont);
    EXPECT_LT (all[0].pts, static_cast<GstClockTime> (sample_ns));
    /* OFFSET counts what is delivered, not what was dropped */
    EXPECT_EQ (all[0].offset, 0u);
  } else {
    ASSERT_LT (first_after, all.size ()) << "no break in the count";
    EXPECT_TRUE (all[first_after].discont);
    EXPECT_GT (all[first_after].at, resumed);
  }
  EXPECT_EQ (p.problems (), "");
}

INSTANTIATE_TEST_SUITE_P (Moments, PauseResume, ::testing::Values (
        PauseCase { "midStream", false },
        PauseCase { "pausedBeforeTheFirstPlaying", true }),
    [](const auto & info) { return std::string (info.param.name); });

/* the default absolute stamps deliver every block the port captured, the
 * pause's included, each with its capture time */
TEST (PauseResumeDefault, DeliversEveryBlockWithItsCaptureTime)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  Pipeline p ("quorvelsrc name=src rate=16000 device=" + port.socket () +
      " ! " + raw_caps (16000) + " ! fakesink sync=false");
  ASSERT_NE (p.get (), nullptr);
  Pushed pushed;
  pushed.attach (p.by_name ("src"));
  const gint64 t0 = monotonic_ns ();
  ASSERT_TRUE (p.play ()) << p.problems ();
  g_usleep (1000 * 1000);
  ASSERT_NE (bounded_set_state (p.get (), GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  g_usleep (1500 * 1000);
  ASSERT_TRUE (p.play ()) << p.problems ();
  g_usleep (1000 * 1000);
  const gint64 t1 = monotonic_ns ();
  bounded_set_state (p.get (), GST_STATE_NULL);

  std::lock_guard<std::mutex> g (pushed.lock);
  const auto & all = pushed.all;
  ASSERT_GE (all.size (), 10u) << p.problems () << port.log ();
  guint16 expect = all[0].first;
  for (size_t i = 0; i < all.size (); i++) {
    ASSERT_EQ (all[i].size, 2048u) << "buffer " << i;
    ASSERT_EQ (all[i].first, expect) << "buffer " << i << ": a block lost";
    expect = static_cast<guint16> (expect + 1024);
    ASSERT_FALSE (GST_CLOCK_TIME_IS_VALID (all[i].duration));
    if (i > 0) {
      ASSERT_NEAR (static_cast<gint64> (all[i].pts - all[i - 1].pts),
          64 * GST_MSECOND, GST_MSECOND) << "buffer " << i;
    }
  }
  /* the whole time, pause included, less a block in flight at each end */
  const gint64 captured = all.size () * 64 * GST_MSECOND;
  printf ("[ pause    ] default stamps: %.3f s from PLAYING to NULL, %.3f s "
      "captured\n", (t1 - t0) / 1e9, captured / 1e9);
  EXPECT_NEAR (captured, t1 - t0, 3 * 64 * GST_MSECOND);
  EXPECT_LT (static_cast<gint64> (all.back ().pts), t1);
  EXPECT_GT (static_cast<gint64> (all.front ().pts), t0);
  EXPECT_EQ (p.problems (), "");
}

/* ---- the port's clock ---- */

class PortClock : public ::testing::TestWithParam<int> {
};

/* on a port whose crystal runs fast or slow, the source's clock runs at
 * the port's pace: a syncing sink on it renders every block on time, and
 * the stamps stay gapless */
TEST_P (PortClock, RunsAtThePortsPace)
{
  const int ppm = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count", "--drift",
              std::to_string (ppm)})) << port.error ();
  Pipeline p ("quorvelsrc name=src do-timestamp=true rate=16000 device=" +
      port.socket () + " ! " + raw_caps (16000) +
      " ! fakesink name=sink sync=true");
  ASSERT_NE (p.get (), nullptr);
  Pushed pushed;
  pushed.attach (p.by_name ("src"));
  ASSERT_TRUE (p.play ()) << p.problems ();
  /* a second for the calibration to settle */
  g_usleep (1500 * 1000);
  GstClock *clock = gst_element_get_clock (p.get ());
  ASSERT_NE (clock, nullptr);
  EXPECT_STREQ (GST_OBJECT_NAME (clock), "GstQuorvelSrcClock");
  const gint64 m1 = monotonic_ns ();
  const GstClockTime c1 = gst_clock_get_time (clock);
  g_usleep (1500 * 1000);
  const gint64 m2 = monotonic_ns ();
  const GstClockTime c2 = gst_clock_get_time (clock);
  gst_object_unref (clock);
  const GstClockTime end = p.running_time ();
  GstStructure *stats = nullptr;
  g_object_get (p.by_name ("sink"), "stats", &stats, nullptr);
  guint64 dropped = 0;
  gst_structure_get_uint64 (stats, "dropped", &dropped);
  gst_structure_free (stats);
  bounded_set_state (p.get (), GST_STATE_NULL);

  const double pace = static_cast<double> (c2 - c1) / (m2 - m1);
  std::lock_guard<std::mutex> g (pushed.lock);
  const auto & all = pushed.all;
  ASSERT_GE (all.size (), 30u) << p.problems ();
  for (size_t i = 1; i < all.size (); i++)
    ASSERT_EQ (all[i].pts, all[i - 1].pts + all[i - 1].duration) <<
        "buffer " << i;
  const gint64 behind = GST_CLOCK_DIFF (all.back ().pts + all.back ().duration,
      end);
  printf ("[ clock    ] %+d ppm: the clock ran %.6f times as fast as "
      "CLOCK_MONOTONIC; %zu buffers gapless, the last ending %.1f ms before "
      "the running time, %" G_GUINT64_FORMAT " dropped by the sink\n", ppm,
      pace, all.size (), behind / 1e6, dropped);
  EXPECT_NEAR (pace, 1 + ppm / 1e6, 0.002);
  EXPECT_GE (behind, 0);
  EXPECT_LT (behind, 3 * 64 * GST_MSECOND);
  EXPECT_EQ (dropped, 0u);
  EXPECT_EQ (p.problems (), "");
}

INSTANTIATE_TEST_SUITE_P (Drift, PortClock, ::testing::Values (-50000, 50000),
    [](const auto & info) {
      return std::string (info.param < 0 ? "slow" : "fast") +
          std::to_string (std::abs (info.param)) + "ppm";
    });

/* ---- a library that stamps the read ---- */

/* a port on a FIFO, written at 16 kHz by a paced writer: every 10 ms the
 * samples due by then, by absolute deadlines on CLOCK_MONOTONIC, the
 * counting pattern. The stand-in library stamps each read of a FIFO when
 * it completes, so the capture times the source sees are the reads' */
class PacedFifo {
public:
  bool open ()
  {
    gchar *dir = g_dir_make_tmp ("quorvel-fifo-XXXXXX", nullptr);
    if (!dir)
      return false;
    dir_ = dir;
    g_free (dir);
    path_ = dir_ + "/port";
    if (mkfifo (path_.c_str (), 0600) < 0)
      return false;
    /* read and write: the writer never waits for a reader, nor sees one
     * go */
    fd_ = ::open (path_.c_str (), O_RDWR | O_CLOEXEC);
    return fd_ >= 0;
  }
  ~PacedFifo ()
  {
    stop ();
    if (fd_ >= 0)
      close (fd_);
    if (!path_.empty ())
      unlink (path_.c_str ());
    if (!dir_.empty ())
      rmdir (dir_.c_str ());
  }
  void start ()
  {
    run_ = true;
    thread_ = std::thread ([this] {
          struct timespec at;
          clock_gettime (CLOCK_MONOTONIC, &at);
          const gint64 t0 = at.tv_sec * GST_SECOND + at.tv_nsec;
          guint64 sent = 0;
          std::vector<guint8> chunk;
          for (gint64 tick = 1; run_; tick++) {
            const gint64 due = t0 + tick * 10 * GST_MSECOND;
            at.tv_sec = due / GST_SECOND;
            at.tv_nsec = due % GST_SECOND;
            while (clock_nanosleep (CLOCK_MONOTONIC, TIMER_ABSTIME, &at,
                    nullptr) == EINTR) {
            }
            const guint64 upto = static_cast<guint64> (tick) * 160;
            chunk.clear ();
            for (; sent < upto; sent++) {
              chunk.push_back (sent & 0xff);
              chunk.push_back ((sent >> 8) & 0xff);
            }
            if (write (fd_, chunk.data (), chunk.size ()) !=
                static_cast<ssize_t> (chunk.size ()))
              short_writes_++;
          }
        });
  }
  void stop ()
  {
    run_ = false;
    if (thread_.joinable ())
      thread_.join ();
  }
  const std::string & path () const { return path_; }
  int short_writes () const { return short_writes_; }

private:
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> run_ { false };
  std::atomic<int> short_writes_ { 0 };
  std::thread thread_;
};

/* holds the streaming thread in one push for `stall`, once */
struct Stall {
  std::atomic<int> buffers { 0 };
  int at = 0;
  GstClockTime stall = 0;
  static GstPadProbeReturn probe (GstPad *, GstPadProbeInfo *, gpointer data)
  {
    auto *self = static_cast<Stall *> (data);
    if (self->buffers++ == self->at)
      g_usleep (self->stall / GST_USECOND);
    return GST_PAD_PROBE_OK;
  }
};

class ReadStamps : public ::testing::TestWithParam<GstClockTime> {
};

/* the streaming thread stalls, then reads the FIFO's backlog in a burst:
 * no sample is taken for lost, the stream goes on gapless in its stamps,
 * OFFSET and samples, and the clock keeps the writer's pace */
TEST_P (ReadStamps, AStallOfTheStreamingThreadLosesNothing)
{
  const GstClockTime stall_time = GetParam ();
  PacedFifo port;
  ASSERT_TRUE (port.open ()) << g_strerror (errno);
  Pushed pushed;
  Stall stall;
  stall.at = 60;                /* 3.8 s in: the pace has settled */
  stall.stall = stall_time;
  Pipeline p ("quorvelsrc name=src do-timestamp=true rate=16000 device=" +
      port.path () + " ! " + raw_caps (16000) + " ! fakesink sync=false");
  ASSERT_NE (p.get (), nullptr);
  pushed.attach (p.by_name ("src"));
  GstPad *pad = gst_element_get_static_pad (p.by_name ("src"), "src");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, Stall::probe, &stall,
      nullptr);
  gst_object_unref (pad);
  ASSERT_TRUE (p.play ()) << p.problems ();
  port.start ();

  GstClock *clock = gst_element_get_clock (p.get ());
  ASSERT_NE (clock, nullptr);
  EXPECT_STREQ (GST_OBJECT_NAME (clock), "GstQuorvelSrcClock");
  /* the clock against the writer's pace (CLOCK_MONOTONIC): before the
   * stall, a second after it and at the end */
  auto sample = [&] {
    const gint64 m = monotonic_ns ();
    return std::make_pair (m, static_cast<gint64> (gst_clock_get_time
            (clock)));
  };
  ASSERT_TRUE (wait_for ([&] { return stall.buffers >= 50; }, 10000));
  const auto before = sample ();
  ASSERT_TRUE (wait_for ([&] { return stall.buffers >= 60 + 30; }, 10000));
  const auto after = sample ();
  g_usleep (1500 * 1000);
  const auto end = sample ();
  const GstClockTime running = p.running_time ();
  gst_object_unref (clock);
  bounded_set_state (p.get (), GST_STATE_NULL);
  port.stop ();

  const double offset = ((end.second - before.second) - (end.first -
          before.first)) / 1e6;
  const double ppm = (static_cast<double> (end.second - after.second) /
      (end.first - after.first) - 1) * 1e6;
  std::lock_guard<std::mutex> g (pushed.lock);
  const auto & all = pushed.all;
  ASSERT_GE (all.size (), 100u) << p.problems ();
  size_t gaps = 0, disconts = 0;
  for (size_t i = 1; i < all.size (); i++) {
    gaps += all[i].offset != all[i - 1].offset + all[i - 1].size / 2 ||
        all[i].pts != all[i - 1].pts + all[i - 1].duration ||
        all[i].first != static_cast<guint16> (all[i - 1].first +
        all[i - 1].size / 2);
    disconts += all[i].discont;
  }
  const gint64 behind = GST_CLOCK_DIFF (all.back ().pts +
      all.back ().duration, running);
  printf ("[ fifo     ] stall %" G_GUINT64_FORMAT " ms: the clock %+.2f ms "
      "off the writer's pace, %+.0f ppm after the stall; %zu buffers, %zu "
      "breaks, %zu DISCONT; the last ends %.1f ms before the running time\n",
      stall_time / GST_MSECOND, offset, ppm, all.size (), gaps, disconts,
      behind / 1e6);
  EXPECT_EQ (port.short_writes (), 0);
  EXPECT_EQ (gaps, 0u);
  EXPECT_EQ (disconts, 0u);
  EXPECT_LT (std::fabs (offset), 10.0);
  EXPECT_LT (std::fabs (ppm), 500.0);
  /* the stamps keep to the clock, a block and the writer's chunk behind */
  EXPECT_GE (behind, -10 * GST_MSECOND);
  EXPECT_LT (behind, 3 * 64 * GST_MSECOND);
  EXPECT_EQ (p.problems (), "");
}

INSTANTIATE_TEST_SUITE_P (Stalls, ReadStamps, ::testing::Values (
        100 * GST_MSECOND, 500 * GST_MSECOND),
    [](const auto & info) {
      return "ms" + std::to_string (info.param / GST_MSECOND);
    });

/* ---- flushes and quick toggles ---- */

enum class Step { kPause, kPlay, kFlushReset };

struct PeriodCase {
  const char *name;
  std::vector<std::pair<Step, int>> steps;  /* each, then ms to wait */
};

void
PrintTo (const PeriodCase & c, std::ostream * os)
{
  *os << c.name;
}

class Periods : public ::testing::TestWithParam<PeriodCase> {
};

/* every buffer is pushed after its own end was captured (its running time
 * on the pipeline clock), stamps never step back, and after a flush that
 * resets the running time the stream starts again at 0 at once */
TEST_P (Periods, EachBufferLiesInThePeriodItIsPushedIn)
{
  const PeriodCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  /* before the pipeline: its probe must outlive the streaming */
  Seen seen;
  Pipeline p ("quorvelsrc name=src do-timestamp=true rate=16000 device=" +
      port.socket () + " ! " + raw_caps (16000) +
      " ! fakesink name=sink sync=true");
  ASSERT_NE (p.get (), nullptr);
  seen.attach (p.by_name ("src"), "src");
  ASSERT_TRUE (p.play ()) << p.problems ();

  size_t flushed_at = 0;
  for (const auto & step : c.steps) {
    switch (step.first) {
      case Step::kPause:
        ASSERT_NE (bounded_set_state (p.get (), GST_STATE_PAUSED),
            GST_STATE_CHANGE_FAILURE);
        break;
      case Step::kPlay:
        ASSERT_NE (bounded_set_state (p.get (), GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);
        break;
      case Step::kFlushReset:
        ASSERT_TRUE (gst_element_send_event (p.get (),
                gst_event_new_flush_start ()));
        /* nothing is pushed while flushing */
        flushed_at = seen.count ();
        ASSERT_TRUE (gst_element_send_event (p.get (),
                gst_event_new_flush_stop (TRUE)));
        break;
    }
    g_usleep (step.second * 1000);
  }
  bounded_set_state (p.get (), GST_STATE_NULL);

  std::lock_guard<std::mutex> g (seen.lock);
  const size_t n = seen.pts.size ();
  ASSERT_GE (n, 10u) << p.problems ();
  size_t early = 0, back = 0;
  gint64 worst = 0;
  const gint64 sample = GST_SECOND / 16000;
  for (size_t i = 0; i < n; i++) {
    const gint64 ahead = GST_CLOCK_DIFF (seen.pushed_at[i], seen.pts[i] +
        seen.duration[i]);
    worst = std::max (worst, ahead);
    early += ahead > GST_MSECOND;
    if (i > 0 && i != flushed_at)
      back += GST_CLOCK_DIFF (seen.pts[i - 1] + seen.duration[i - 1],
          seen.pts[i]) < -sample;
  }
  std::string figure = std::to_string (n) + " buffers, " +
      std::to_string (early) + " pushed before their end (worst " +
      std::to_string (worst / 1000) + " us), " + std::to_string (back) +
      " stepping back";
  if (flushed_at > 0) {
    const size_t after = n - flushed_at;
    figure += "; " + std::to_string (after) + " after the flush, the first "
        "at PTS " + std::to_string (after ? seen.pts[flushed_at] / GST_MSECOND
        : 0) + " ms";
    /* a second of capture after the flush, less a block or two, all of
     * it on the new timeline */
    EXPECT_GE (after, 12u);
    ASSERT_GT (after, 0u);
    EXPECT_LT (seen.pts[flushed_at], 2 * 64 * GST_MSECOND);
    for (size_t i = flushed_at; i < n; i++)
      EXPECT_LT (seen.pts[i], c.steps.back ().second * GST_MSECOND +
          GST_SECOND / 2) << "buffer " << i << " stamped on the old timeline";
  }
  printf ("[ periods  ] %s: %s\n", c.name, figure.c_str ());
  EXPECT_EQ (early, 0u);
  EXPECT_EQ (back, 0u);
  EXPECT_EQ (p.problems (), "");
}

std::vector<std::pair<Step, int>>
toggles ()
{
  std::vector<std::pair<Step, int>> out = { { Step::kPlay, 500 } };
  /* pauses and plays a block or less apart, so that blocks complete in
   * either state */
  for (int i = 0; i < 15; i++) {
    out.push_back ({ Step::kPause, 17 + 7 * (i % 4) });
    out.push_back ({ Step::kPlay, 23 + 11 * (i % 5) });
  }
  out.push_back ({ Step::kPlay, 300 });
  return out;
}

INSTANTIATE_TEST_SUITE_P (Steps, Periods, ::testing::Values (
        PeriodCase { "flushResetAfterPause", { { Step::kPlay, 2000 },
                { Step::kPause, 500 }, { Step::kPlay, 500 },
                { Step::kFlushReset, 1000 } } },
        PeriodCase { "flushResetPlaying", { { Step::kPlay, 2000 },
                { Step::kFlushReset, 1000 } } },
        PeriodCase { "quickToggles", toggles () }),
    [](const auto & info) { return std::string (info.param.name); });

/* ---- latency, default stamps ---- */

class Latency : public ::testing::TestWithParam<int> {
};

/* one 2048-byte block at each rate; without do-timestamp the stamps stay
 * absolute CLOCK_MONOTONIC capture times, with no DTS or duration */
TEST_P (Latency, OneBlockAndAbsoluteStamps)
{
  const int rate = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  /* before the pipeline: its probe must outlive the streaming */
  Seen seen;
  Pipeline p ("quorvelsrc name=src rate=" + std::to_string (rate) +
      " device=" + port.socket () + " ! " + raw_caps (rate) +
      " ! fakesink sync=false");
  ASSERT_NE (p.get (), nullptr);
  seen.attach (p.by_name ("src"), "src");
  ASSERT_TRUE (p.play ()) << p.problems ();
  ASSERT_TRUE (wait_for ([&] { return seen.count () >= 3; }, 5000)) <<
      "no blocks within 5 s\n" << p.problems ();
  const gint64 now = monotonic_ns ();

  const GstClockTime block = gst_util_uint64_scale (2048 / 2, GST_SECOND,
      rate);
  GstQuery *q = gst_query_new_latency ();
  GstPad *pad = gst_element_get_static_pad (p.by_name ("src"), "src");
  ASSERT_TRUE (gst_pad_query (pad, q));
  gst_object_unref (pad);
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency (q, &live, &min, &max);
  printf ("[ latency  ] %d Hz: live %d, min %" GST_TIME_FORMAT ", max %s\n",
      rate, live, GST_TIME_ARGS (min),
      GST_CLOCK_TIME_IS_VALID (max) ? "set" : "none");
  EXPECT_TRUE (live);
  EXPECT_EQ (min, block);
  EXPECT_EQ (max, GST_CLOCK_TIME_NONE);
  gst_query_unref (q);

  std::lock_guard<std::mutex> g (seen.lock);
  for (size_t i = 0; i < seen.pts.size (); i++) {
    gint64 age = now - static_cast<gint64> (seen.pts[i]);
    EXPECT_GE (age, 0) << "block " << i;
    EXPECT_LT (age, 5 * GST_SECOND) << "block " << i;
    EXPECT_FALSE (GST_CLOCK_TIME_IS_VALID (seen.dts[i])) << "block " << i;
    EXPECT_FALSE (GST_CLOCK_TIME_IS_VALID (seen.duration[i])) << "block " << i;
  }
  EXPECT_EQ (p.problems (), "");
}

INSTANTIATE_TEST_SUITE_P (Rates, Latency, ::testing::Values (8000, 16000,
        32000), [](const auto & info) {
      return "rate" + std::to_string (info.param);
    });

/* ---- a switch the port refuses in the middle of a capture ---- */

/* the samples of a WAV file's data chunk, and whether its header's sizes
 * cover the file as written (wavenc completes them at the end of stream) */
bool
read_wav (const std::string & path, std::vector<guint16> * samples)
{
  gchar *data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents (path.c_str (), &data, &size, nullptr))
    return false;
  auto u32 = [data] (gsize at) {
    return GUINT32_FROM_LE (*reinterpret_cast<const guint32 *> (data + at));
  };
  bool whole = size >= 12 && memcmp (data, "RIFF", 4) == 0 &&
      memcmp (data + 8, "WAVE", 4) == 0 && u32 (4) + 8 == size;
  for (gsize at = 12; whole && at + 8 <= size;) {
    const guint32 len = u32 (at + 4);
    if (memcmp (data + at, "data", 4) == 0) {
      whole = at + 8 + len == size;
      for (gsize i = at + 8; whole && i + 1 < at + 8 + len; i += 2)
        samples->push_back (static_cast<guint8> (data[i]) |
            static_cast<guint8> (data[i + 1]) << 8);
      break;
    }
    at += 8 + len + (len & 1);
  }
  g_free (data);
  return whole;
}

/* line input streams into a WAV file when the port refuses the switch to
 * the microphone: one error on the bus, from the source, naming the
 * switch; the end of stream after it completes the file, which holds the
 * line input up to the switch, unbroken */
TEST (RefusedSwitch, MidStreamIsOneErrorAndTheWavKeepsWhatCameBefore)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count", "--fail-switch", "mic"})) <<
      port.error ();
  const std::string wav = port.file ("capture.wav");
  Pipeline p ("quorvelsrc name=src rate=16000 inputtype=line device=" +
      port.socket () + " ! " + raw_caps (16000) + " ! wavenc ! filesink "
      "location=" + wav);
  ASSERT_NE (p.get (), nullptr);
  ASSERT_TRUE (p.play ()) << p.problems ();

  /* a second of line input written */
  ASSERT_TRUE (wait_for ([&] {
        GStatBuf st;
        return g_stat (wav.c_str (), &st) == 0 && st.st_size > 44 + 32000;
      }, 10000)) << "no capture in the file\n" << p.problems ();
  g_object_set (p.by_name ("src"), "inputtype", "mic", nullptr);

  GstBus *bus = gst_element_get_bus (p.get ());
  GstMessage *eos = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      GST_MESSAGE_EOS);
  gst_object_unref (bus);
  ASSERT_NE (eos, nullptr) << "no end of stream after the error\n" <<
      p.problems ();
  gst_message_unref (eos);
  ASSERT_EQ (bounded_set_state (p.get (), GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);

  /* "TYPE from NAME: text / location:\ndebug\n", one a problem */
  const std::string problems = p.problems ();
  printf ("[ switch   ] %s", problems.c_str ());
  const std::string head = "error from src: Could not read from resource. / ";
  const std::string tail = "\ninput switch to mic failed: " +
      std::string (g_strerror (EIO)) + " (5)\n";
  EXPECT_EQ (problems.substr (0, head.size ()), head);
  ASSERT_GE (problems.size (), tail.size ());
  EXPECT_EQ (problems.substr (problems.size () - tail.size ()), tail);
  EXPECT_EQ (problems.find ("error from", 1), std::string::npos) <<
      "more than one error";
  std::vector<guint16> samples;
  ASSERT_TRUE (read_wav (wav, &samples)) << "the WAV file is not complete";
  ASSERT_GE (samples.size (), 16000u);
  EXPECT_EQ (samples.size () % 1024, 0u) << "not whole blocks";
  for (size_t i = 0; i < samples.size (); i++)
    ASSERT_EQ (samples[i], static_cast<guint16> (i)) << "sample " << i;
  printf ("[ switch   ] the WAV holds %zu samples of line input\n",
      samples.size ());
}

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
