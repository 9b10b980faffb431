/* The built plug-in and the stand-in library against a running port
 * emulator: what capture delivers, byte for byte and stamp for stamp, and
 * a source and a sink on the same port at once. */
#include "e2eutil.h"
#include "emulator.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

namespace {

using e2e::monotonic_ns;
using e2e::Pipeline;

constexpr guint64 kPullTimeoutNs = 2 * GST_SECOND;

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

  GstBus *bus = gst_element_get_bus (p.get ());
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  gst_object_unref (bus);
  ASSERT_NE (msg, nullptr) << "no EOS within 10 s";
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS) << p.error ();
  gst_message_unref (msg);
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

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  /* appsink from its library, not from the machine's plug-ins: only our
   * own plug-in is loaded from disk */
  gst_element_register (nullptr, "appsink", GST_RANK_NONE, GST_TYPE_APP_SINK);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
