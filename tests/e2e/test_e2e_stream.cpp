/* The built plug-in and the stand-in library against a running port
 * emulator: what capture delivers, byte for byte and stamp for stamp, and
 * a source and a sink on the same port at once. */
#include "e2eutil.h"
#include "emulator.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using e2e::monotonic_ns;
using e2e::Pipeline;

constexpr guint64 kPullTimeoutNs = 2 * GST_SECOND;

/* an end of stream within 10 s, and no error before it */
void
expect_eos (const Pipeline & p)
{
  GstBus *bus = gst_element_get_bus (p.get ());
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref (bus);
  ASSERT_NE (msg, nullptr) << "no EOS within 10 s";
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS) << p.problems ();
  gst_message_unref (msg);
}

struct CaptureCase {
  int rate;
  const char *rwsize;         /* QUORVEL_RWSIZE, "" for the library's 0 */
  int block;                  /* bytes per buffer that follow from it */
};

class CountingCapture : public ::testing::TestWithParam<CaptureCase> {
};

/* every buffer one block, the bytes exactly the emulator's counting
 * sequence from its first sample, each stamp one block after the last */
TEST_P (CountingCapture, DeliversThePortsSequenceInStampedBlocks)
{
  const CaptureCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  setenv ("QUORVEL_RWSIZE", c.rwsize, 1);

  Pipeline p ("quorvelsrc name=src device=" + port.socket () + " rate=" +
      std::to_string (c.rate) + " ! appsink name=out sync=false");
  ASSERT_NE (p.get (), nullptr);
  GstAppSink *out = GST_APP_SINK (p.by_name ("out"));
  ASSERT_NE (gst_element_set_state (p.get (), GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE) << p.error ();

  const guint64 samples_per_block = c.block / 2;
  const gint64 block_ns = gst_util_uint64_scale (samples_per_block,
      GST_SECOND, c.rate);
  const guint64 total_blocks = 3 * c.rate / samples_per_block;
  guint16 expect = 0;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  gint64 first_pull = 0, last_pull = 0;

  for (guint64 n = 0; n < total_blocks; ++n) {
    GstSample *sample = gst_app_sink_try_pull_sample (out, kPullTimeoutNs);
    ASSERT_NE (sample, nullptr) << "no block " << n << " within 2 s; " <<
        p.error () << "\n" << port.log ();
    last_pull = monotonic_ns ();
    if (n == 0)
      first_pull = last_pull;
    GstBuffer *buf = gst_sample_get_buffer (sample);
    GstMapInfo map;
    ASSERT_TRUE (gst_buffer_map (buf, &map, GST_MAP_READ));
    ASSERT_EQ (map.size, static_cast<gsize> (c.block)) << "block " << n;
    for (gsize i = 0; i < map.size; i += 2, ++expect) {
      guint16 got = map.data[i] | map.data[i + 1] << 8;
      ASSERT_EQ (got, expect) << "block " << n << ", byte " << i;
    }
    GstClockTime pts = GST_BUFFER_PTS (buf);
    gst_buffer_unmap (buf, &map);
    gst_sample_unref (sample);

    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (pts)) << "block " << n;
    if (GST_CLOCK_TIME_IS_VALID (last_pts)) {
      gint64 step = static_cast<gint64> (pts - last_pts);
      ASSERT_NEAR (step, block_ns, GST_MSECOND) << "block " << n;
    }
    last_pts = pts;
  }

  /* stamps are absolute monotonic capture times: the last one is recent */
  gint64 age = monotonic_ns () - static_cast<gint64> (last_pts);
  EXPECT_GE (age, 0);
  EXPECT_LT (age, GST_SECOND);

  /* the port's pace, as the application saw it arrive */
  double seconds = (last_pull - first_pull) / 1e9;
  double rate = (total_blocks - 1) * c.block / seconds;
  printf ("pacing: %.0f bytes/s over %.2f s (port rate %d bytes/s)\n", rate,
      seconds, c.rate * 2);
  EXPECT_NEAR (rate, c.rate * 2, c.rate * 2 * 0.1);
  unsetenv ("QUORVEL_RWSIZE");
}

INSTANTIATE_TEST_SUITE_P (Rates, CountingCapture, ::testing::Values (
        CaptureCase { 16000, "", 2048 },
        CaptureCase { 8000, "1000", 1000 },
        CaptureCase { 32000, "4096", 4096 }),
    [](const auto & info) {
      return "rate" + std::to_string (info.param.rate);
    });

std::vector<unsigned char>
read_file (const std::string & path)
{
  std::ifstream in (path, std::ios::binary);
  return std::vector<unsigned char> (std::istreambuf_iterator<char> (in), {});
}

/* capture straight into playback: two handles of one library in one
 * process, each element on its own thread; the port must record its own
 * sequence unbroken */
TEST (SourceAndSink, CaptureLoopsIntoPlaybackIntact)
{
  unsetenv ("QUORVEL_RWSIZE");
  Emulator live;
  ASSERT_TRUE (live.start ({"--line", "count", "--record", "@/received.wav"}))
      << live.error ();

  Pipeline p ("quorvelsrc name=src num-buffers=40 device=" + live.socket () +
      " rate=16000 ! quorvelsink name=sink device=" + live.socket ());
  ASSERT_NE (p.get (), nullptr);
  ASSERT_NE (gst_element_set_state (p.get (), GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE) << p.error ();

  expect_eos (p);
  gst_element_set_state (p.get (), GST_STATE_NULL);

  /* the port drains at its own pace; let it take the last block */
  live.wait_log ("playback closed", 5000);
  EXPECT_EQ (live.stop (), 0);

  std::vector<unsigned char> wav = read_file (live.file ("received.wav"));
  ASSERT_EQ (wav.size (), 44u + 40 * 2048) << live.log ();
  for (size_t i = 44, n = 0; i < wav.size (); i += 2, ++n)
    ASSERT_EQ (wav[i] | wav[i + 1] << 8, static_cast<int> (n & 0xffff)) <<
        "sample " << n;
}

struct ReferenceCase {
  const char *name;
  bool realtime;                /* the system clock's type at construction */
  bool do_timestamp;
};

class CaptureTimeMeta : public ::testing::TestWithParam<ReferenceCase> {
};

/* every buffer carries the capture time of its first sample on the
 * source's clock domain, whatever its stamps are: the emulator's sample n
 * is captured n / rate after the port opened */
TEST_P (CaptureTimeMeta, NamesTheFirstSamplesCaptureTime)
{
  const ReferenceCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({"--line", "count"})) << port.error ();
  unsetenv ("QUORVEL_RWSIZE");
  GstClock *sysclock = nullptr;
  if (c.realtime) {
    sysclock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
            GST_CLOCK_TYPE_REALTIME, nullptr));
    gst_object_ref_sink (sysclock);
    gst_system_clock_set_default (sysclock);
  }
  Pipeline p (std::string ("quorvelsrc name=src rate=16000 do-timestamp=") +
      (c.do_timestamp ? "true" : "false") + " device=" + port.socket () +
      " ! appsink name=out sync=false");
  if (sysclock) {
    gst_system_clock_set_default (nullptr);
    gst_object_unref (sysclock);
  }
  ASSERT_NE (p.get (), nullptr);
  ASSERT_TRUE (p.play ()) << p.problems ();
  GstAppSink *out = GST_APP_SINK (p.by_name ("out"));
  GstCaps *ref = gst_caps_from_string (c.realtime ? "timestamp/x-unix" :
      "timestamp/x-monotonic");

  std::vector<std::pair<guint16, GstClockTime>> seen;
  for (int n = 0; n < 10; n++) {
    GstSample *sample = gst_app_sink_try_pull_sample (out, kPullTimeoutNs);
    ASSERT_NE (sample, nullptr) << "no block " << n << "; " << p.problems ();
    GstBuffer *buf = gst_sample_get_buffer (sample);
    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (buf, ref);
    ASSERT_NE (meta, nullptr) << "block " << n;
    /* one, also on a buffer that came back from the pool */
    gpointer state = nullptr;
    int metas = 0;
    while (gst_buffer_iterate_meta_filtered (buf, &state,
            GST_REFERENCE_TIMESTAMP_META_API_TYPE))
      metas++;
    EXPECT_EQ (metas, 1) << "block " << n;
    guint8 head[2];
    ASSERT_EQ (gst_buffer_extract (buf, 0, head, 2), 2u);
    seen.push_back ({static_cast<guint16> (head[0] | head[1] << 8),
            meta->timestamp});
    gst_sample_unref (sample);
  }
  gst_caps_unref (ref);
  const gint64 offset = c.realtime ? e2e::realtime_ns () - monotonic_ns () : 0;

  /* "capture opened at S.NNNNNNNNN": the port's sample 0, to within the
   * moment its connection thread took to start */
  const std::string log = port.log ();
  const size_t at = log.find ("capture opened at ");
  ASSERT_NE (at, std::string::npos) << log;
  const double opened = std::stod (log.substr (at + 18));
  for (size_t i = 0; i < seen.size (); i++) {
    const gint64 want = static_cast<gint64> (opened * 1e9) + offset +
        static_cast<gint64> (seen[i].first) * GST_SECOND / 16000;
    EXPECT_NEAR (static_cast<gint64> (seen[i].second), want,
        2 * GST_MSECOND) << "block " << i;
  }
  printf ("[ meta     ] %s: first block's capture time %.6f s after the "
      "port opened\n", c.name, (static_cast<gint64> (seen[0].second) -
          offset - static_cast<gint64> (opened * 1e9)) / 1e9);
}

INSTANTIATE_TEST_SUITE_P (Domains, CaptureTimeMeta, ::testing::Values (
        ReferenceCase { "monotonicAbsolute", false, false },
        ReferenceCase { "monotonicRunningTime", false, true },
        ReferenceCase { "realtimeAbsolute", true, false },
        ReferenceCase { "realtimeRunningTime", true, true }),
    [](const auto & info) { return std::string (info.param.name); });

/* plays `samples` 16-bit samples through appsrc to the port, to EOS */
void
play_prompt (const Emulator & port, const std::vector<unsigned char> & bytes)
{
  Pipeline p ("appsrc name=in format=time caps=\"audio/x-raw,format=S16LE,"
      "channels=1,rate=16000,layout=interleaved\" ! quorvelsink device=" +
      port.socket ());
  ASSERT_NE (p.get (), nullptr);
  GstElement *in = p.by_name ("in");
  GstBuffer *buf = gst_buffer_new_memdup (bytes.data (), bytes.size ());
  GST_BUFFER_PTS (buf) = 0;
  GstFlowReturn ret = GST_FLOW_ERROR;
  g_signal_emit_by_name (in, "push-buffer", buf, &ret);
  gst_buffer_unref (buf);
  ASSERT_EQ (ret, GST_FLOW_OK);
  g_signal_emit_by_name (in, "end-of-stream", &ret);
  ASSERT_TRUE (p.play ()) << p.problems ();
  expect_eos (p);
}

/* a prompt shorter than a block, or any stream's last part of one, plays
 * whole: its last block is completed with silence; two prompts one after
 * the other each arrive whole */
TEST (EndOfStream, EveryPromptArrivesWhole)
{
  Emulator port;
  ASSERT_TRUE (port.start ({"--record", "@/received.wav"})) << port.error ();
  std::vector<unsigned char> expect;
  /* in samples; the port gets whole 2048-byte blocks */
  const size_t prompts[] = { 1000, 3000, 1500 };
  for (size_t n : prompts) {
    std::vector<unsigned char> bytes (2 * n);
    for (size_t i = 0; i < bytes.size (); i++)
      bytes[i] = static_cast<unsigned char> (1 + (i * 7 + n) % 251);
    play_prompt (port, bytes);
    /* the port drains at its own pace: each prompt's connection closes */
    ASSERT_TRUE (port.wait_log (std::string ("playback closed after ") +
            std::to_string ((bytes.size () + 2047) / 2048 * 2048) +
            " bytes", 5000)) << port.log ();
    expect.insert (expect.end (), bytes.begin (), bytes.end ());
    expect.resize ((expect.size () + 2047) / 2048 * 2048, 0);
    printf ("[ eos      ] %zu samples in, %zu bytes at the port\n", n,
        (bytes.size () + 2047) / 2048 * 2048);
  }
  EXPECT_EQ (port.stop (), 0);
  std::vector<unsigned char> wav = read_file (port.file ("received.wav"));
  ASSERT_EQ (wav.size (), 44 + expect.size ()) << port.log ();
  EXPECT_TRUE (std::equal (expect.begin (), expect.end (), wav.begin () + 44))
      << "the recording is not the prompts, each completed with silence";
}

/* ---- one failure, one error ---- */

struct FailureCase {
  const char *name;
  std::vector<std::string> port_args;
  /* what breaks: the port killed, a switch to the microphone, another
   * handle holding the port; nothing else: the port's own fault */
  enum { kNone, kKill, kSwitch, kHold } act;
  bool at_start;                /* the failure fails the start */
};

void
PrintTo (const FailureCase & c, std::ostream * os)
{
  *os << c.name;
}

class OneError : public ::testing::TestWithParam<std::tuple<bool,
    FailureCase>> {
};

/* a buffer count at a pad, for the moment data flows */
gint *
count_buffers (GstElement * element, const char *pad_name)
{
  auto *count = g_new0 (gint, 1);
  GstPad *pad = gst_element_get_static_pad (element, pad_name);
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, [] (GstPad *,
          GstPadProbeInfo *, gpointer data) {
        g_atomic_int_inc (static_cast<gint *> (data));
        return GST_PAD_PROBE_OK;
      }, count, g_free);
  gst_object_unref (pad);
  return count;
}

/* every failure the emulator can make, for each element: exactly one error
 * on the bus from the element, with the text the README gives; the
 * element upstream of a failing sink adds only its own flow error */
TEST_P (OneError, FromTheElementThatFailed)
{
  const bool src = std::get<0> (GetParam ());
  const FailureCase & c = std::get<1> (GetParam ());
  unsetenv ("QUORVEL_RWSIZE");
  Emulator port, feed;
  ASSERT_TRUE (port.start (c.port_args)) << port.error ();
  ASSERT_TRUE (feed.start ({"--line", "count"})) << feed.error ();
  const std::string el = src ?
      "quorvelsrc name=el rate=16000 device=" + port.socket () +
      " ! appsink sync=false drop=true max-buffers=4 wait-on-eos=false" :
      "quorvelsrc rate=16000 device=" + feed.socket () +
      " ! quorvelsink name=el device=" + port.socket ();

  /* a second handle in the same direction, opened first */
  std::unique_ptr<Pipeline> holder;
  if (c.act == FailureCase::kHold) {
    holder = std::make_unique<Pipeline> (src ?
        "quorvelsrc device=" + port.socket () + " ! appsink sync=false" :
        "appsrc ! quorvelsink device=" + port.socket ());
    ASSERT_NE (e2e::bounded_set_state (holder->get (), GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE) << holder->problems ();
  }

  Pipeline p (el);
  ASSERT_NE (p.get (), nullptr);
  GstElement *element = p.by_name ("el");
  GstStateChangeReturn ret = e2e::bounded_set_state (p.get (),
      GST_STATE_PLAYING);
  if (c.at_start) {
    EXPECT_EQ (ret, GST_STATE_CHANGE_FAILURE);
  } else {
    ASSERT_NE (ret, GST_STATE_CHANGE_FAILURE) << p.problems ();
    /* the failure comes in the middle of the stream */
    gint *blocks = count_buffers (element, src ? "src" : "sink");
    for (int i = 0; i < 1000 && g_atomic_int_get (blocks) < 3 &&
        p.problems ().empty (); i++)
      g_usleep (10000);
    ASSERT_GE (g_atomic_int_get (blocks), 3) << p.problems ();
    if (c.act == FailureCase::kKill)
      port.kill_now ();
    else if (c.act == FailureCase::kSwitch)
      g_object_set (element, "inputtype", "mic", nullptr);
    for (int i = 0; i < 1000 && p.problems ().find ("error from el") ==
        std::string::npos; i++)
      g_usleep (10000);
    GstPad *pad = gst_element_get_static_pad (element, src ? "src" :
        "sink");
    GstPad *streaming = src ? GST_PAD (gst_object_ref (pad)) :
        gst_pad_get_peer (pad);
    e2e::wait_streaming_parked (streaming);
    gst_object_unref (streaming);
    gst_object_unref (pad);
  }
  ASSERT_EQ (e2e::bounded_set_state (p.get (), GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);

  /* each problem "TYPE from NAME: text / location:\ndebug\n"; an error
   * without a debug string of its own has no second line */
  const std::string problems = p.problems ();
  printf ("[ errors   ] %s", problems.c_str ());
  std::vector<std::string> ours, others;
  for (size_t at = problems.find ("error from "); at != std::string::npos;
      at = problems.find ("error from ", at + 1)) {
    const std::string line = problems.substr (at, problems.find ('\n', at)
        - at);
    (line.rfind ("error from el: ", 0) == 0 ? ours : others).push_back
        (problems.substr (at));
  }
  ASSERT_EQ (ours.size (), 1u) << problems;
  for (const auto & o : others) {
    /* a failing sink's upstream element adds its flow error, no more */
    EXPECT_NE (o.find ("Internal data stream error"), std::string::npos) <<
        o;
  }

  const std::string & mine = ours[0];
  if (c.at_start) {
    EXPECT_NE (mine.find ("Unable to open device " + port.socket () + ": " +
            g_strerror (EBUSY)), std::string::npos) << mine;
    return;
  }
  const size_t from = mine.find ('\n') + 1;
  const std::string why = mine.substr (from, mine.find ('\n', from) - from);
  std::vector<std::string> allowed;
  if (c.act == FailureCase::kSwitch) {
    allowed = {"input switch to mic failed: " + std::string (g_strerror (EIO))
          + " (5)"};
  } else if (src) {
    allowed = {"read failed: EOS"};
  } else {
    /* the write finds the connection gone, or the poll sees it first */
    allowed = {"write failed -1: " + std::string (g_strerror (EPIPE)) +
          " (32)", "poll reported POLLERR on the device",
      "poll reported POLLHUP on the device",
      "poll reported POLLERR POLLHUP on the device"};
  }
  EXPECT_NE (std::find (allowed.begin (), allowed.end (), why),
      allowed.end ()) << why;
}

INSTANTIATE_TEST_SUITE_P (Failures, OneError, ::testing::Combine (
        ::testing::Bool (), ::testing::Values (
            FailureCase { "portKilled", {"--line", "count"},
                FailureCase::kKill, false },
            FailureCase { "endOfStream", {"--line", "count", "--drop-after",
                "40000"}, FailureCase::kNone, false },
            FailureCase { "refusedSwitch", {"--line", "count",
                "--fail-switch", "mic"}, FailureCase::kSwitch, false },
            FailureCase { "refusedOpen", {"--refuse-open"},
                FailureCase::kNone, true },
            FailureCase { "portBusy", {"--line", "count"},
                FailureCase::kHold, true })),
    [](const auto & info) {
      return std::string (std::get<0> (info.param) ? "src_" : "sink_") +
          std::get<1> (info.param).name;
    });

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  /* appsink from its library, not from the machine's plug-ins: only our
   * own plug-in is loaded from disk */
  gst_element_register (nullptr, "appsink", GST_RANK_NONE, GST_TYPE_APP_SINK);
  gst_element_register (nullptr, "appsrc", GST_RANK_NONE, GST_TYPE_APP_SRC);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
