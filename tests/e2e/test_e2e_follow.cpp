/* quorvelsink with sync=true through the port emulator: a tone on a port
 * whose crystal drifts comes out clean, a counting pattern on a port that
 * keeps time comes out bit-exact, a port that stops under max-lateness
 * plays near its delay again soon after, a stream with a gap every 2 s
 * keeps its delay, a pause starves the port only while it lasts, and the
 * EOS (in both modes) waits for the port to play the last sample. */
#include "analysis.h"
#include "e2eutil.h"
#include "emulator.h"
#include "livecount.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using e2e::monotonic_ns;
using e2e::Pipeline;

constexpr int kRate = 16000;
constexpr double kMs = 1e6;
const char *const kCountCaps =
    "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved";

/* up to `seconds` for the EOS: when it was popped from the bus
 * (CLOCK_MONOTONIC), or -1 */
gint64
wait_eos (const Pipeline & p, double seconds)
{
  GstBus *bus = gst_element_get_bus (p.get ());
  GstMessage *msg = gst_bus_timed_pop_filtered (bus,
      static_cast<GstClockTime> (seconds * GST_SECOND),
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  const gint64 at = monotonic_ns ();
  gst_object_unref (bus);
  if (!msg)
    return -1;
  const bool eos = GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS;
  gst_message_unref (msg);
  EXPECT_TRUE (eos) << p.problems ();
  return eos ? at : -1;
}

std::string
count_pipeline (const Emulator & port, const char *extra = "")
{
  return std::string ("appsrc name=src is-live=true format=time "
      "min-latency=20000000 caps=\"") + kCountCaps + "\" ! quorvelsink "
      "name=sink sync=true " + extra + " device=" + port.socket ();
}

/* the delay of each chunk the port took that begins with a sample of the
 * count: when it was due less the sample's running time; the 16-bit count
 * is unwrapped against the time it plays at, so that a jump of seconds
 * (what a stopped port's sink dropped) still reads right */
struct Delay {
  double at;                    /* s since the base time */
  double ms;
};

std::vector<Delay>
count_delays (const analysis::PlayLog & log, GstClockTime base,
    double reference_ms)
{
  std::vector<Delay> out;
  for (const auto & p : log.plays) {
    if (p.sample < 0)
      continue;
    const double due = p.at - p.bytes * 1e9 / (2.0 * kRate);
    const double guess = (due - static_cast<double> (base)) / 1e9 * kRate -
        reference_ms * kRate / 1e3;
    const double count = p.sample + 65536 * std::llround ((guess -
            p.sample) / 65536);
    out.push_back ({ (p.at - static_cast<double> (base)) / 1e9,
            (due - static_cast<double> (base)) / 1e6 - count * 1e3 / kRate });
  }
  return out;
}

double
median_delay (const std::vector<Delay> & d, double from, double to)
{
  std::vector<double> v;
  for (const auto & x : d)
    if (x.at >= from && x.at < to)
      v.push_back (x.ms);
  if (v.empty ())
    return NAN;
  std::nth_element (v.begin (), v.begin () + v.size () / 2, v.end ());
  return v[v.size () / 2];
}

/* starvation between `from` and `to` (s since the base time), ms */
double
starved_ms (const analysis::PlayLog & log, GstClockTime base, double from,
    double to)
{
  double ms = 0;
  for (const auto & s : log.starves) {
    const double at = (s.at - static_cast<double> (base)) / 1e9;
    if (at >= from && at < to)
      ms += s.length / 1e6;
  }
  return ms;
}

/* ------------------------------------------------------------------ */

struct ToneCase {
  const char *name;
  const char *format;
  int channels;
  int frame;
  double ppm;
};

class Tone : public ::testing::TestWithParam<ToneCase> {};

/* 20 s of a 1 kHz tone in 20 ms live buffers on a port 1000 ppm off: each
 * second after the first 8, on each channel, a clean sine at the shifted
 * pitch, without a click */
TEST_P (Tone, PlaysCleanOnADriftingPort)
{
  const ToneCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({ "--drift", std::to_string (c.ppm),
              "--frame-bytes", std::to_string (c.frame), "--record",
              "@/rec.wav" })) << port.error ();
  {
    Pipeline p ("audiotestsrc is-live=true wave=sine freq=1000 volume=0.5 "
        "samplesperbuffer=320 num-buffers=1000 ! audio/x-raw,format=" +
        std::string (c.format) + ",channels=" + std::to_string (c.channels) +
        ",rate=16000,layout=interleaved ! quorvelsink sync=true device=" +
        port.socket ());
    ASSERT_TRUE (p.play ()) << p.problems ();
    ASSERT_GE (wait_eos (p, 40), 0) << "no EOS in 40 s";
  }
  ASSERT_TRUE (port.wait_log ("playback closed", 5000));
  for (int ch = 0; ch < c.channels; ch++) {
    SCOPED_TRACE ("channel " + std::to_string (ch));
    std::vector<double> v;
    ASSERT_TRUE (analysis::read_samples (port.file ("rec.wav"), c.frame == 2 ?
            analysis::Sample::kS16 : analysis::Sample::kF32, c.channels, ch,
            &v));
    /* the tone without the silence that completes its last block */
    while (!v.empty () && v.back () == 0)
      v.pop_back ();
    v.resize (v.size () > kRate / 10 ? v.size () - kRate / 10 : 0);
    const auto fits = analysis::fit_windows (v, kRate, 1000 / (1 + c.ppm *
            1e-6), 8 * kRate, kRate);
    ASSERT_GE (fits.size (), 10u) << "the port played too little";
    double worst = -INFINITY;
    int clicks = 0;
    for (const auto & f : fits) {
      worst = std::max (worst, f.thdn_db);
      clicks += f.clicks;
    }
    printf ("[ tone     ] %s channel %d: THD+N %.1f dB at worst in %zu "
        "windows, %d clicks\n", c.name, ch, worst, fits.size (), clicks);
    EXPECT_LE (worst, -60);
    EXPECT_EQ (clicks, 0);
  }
}

INSTANTIATE_TEST_SUITE_P (Ports, Tone, ::testing::Values (
        ToneCase { "S16fast", "S16LE", 1, 2, 1000 },
        ToneCase { "F32stereoSlow", "F32LE", 2, 8, -1000 }),
    [](const auto & info) { return std::string (info.param.name); });

/* a port that keeps time gets the count as it was sent, every sample, and
 * the latency the sink answers is about the delay it plays at */
TEST (KeepsTime, ACountReachesThePortBitExact)
{
  const double seconds = 16;
  Emulator port;
  ASSERT_TRUE (port.start ({ "--record", "@/rec.wav", "--play-log",
              "@/play.log" })) << port.error ();
  GstClockTime base, latency = GST_CLOCK_TIME_NONE;
  {
    Pipeline p (count_pipeline (port));
    ASSERT_TRUE (p.play ()) << p.problems ();
    LiveCount counter (p.get (), seconds);
    g_usleep (static_cast<gulong> ((seconds - 2) * G_USEC_PER_SEC));
    GstQuery *q = gst_query_new_latency ();
    if (gst_element_query (p.get (), q))
      gst_query_parse_latency (q, nullptr, &latency, nullptr);
    gst_query_unref (q);
    base = gst_element_get_base_time (p.get ());
    ASSERT_GE (wait_eos (p, 10), 0) << "no EOS";
  }
  ASSERT_TRUE (port.wait_log ("playback closed", 5000));
  std::vector<double> rec;
  ASSERT_TRUE (analysis::read_samples (port.file ("rec.wav"),
          analysis::Sample::kS16, 1, 0, &rec));
  const size_t total = static_cast<size_t> (seconds * kRate);
  ASSERT_GE (rec.size (), total);
  analysis::PlayLog log;
  ASSERT_TRUE (analysis::read_play_log (port.file ("play.log"), &log));

  /* a machine too busy to feed the port in time starves it: the delay
   * steps, and the sink rightly resamples it back. The count is exact up
   * to the first starvation after the start */
  size_t exact = total;
  for (const auto & s : log.starves) {
    if (s.at < static_cast<gint64> (base + GST_SECOND))
      continue;
    for (const auto & pl : log.plays)
      if (pl.at >= s.at) {
        exact = std::min<size_t> (exact, pl.offset / 2);
        break;
      }
    break;
  }
  size_t off = 0;
  for (size_t i = 0; i < exact; i++)
    off += static_cast<gint16> (std::lround (rec[i] * 32768)) !=
        static_cast<gint16> (i);
  printf ("[ exact    ] %zu samples checked of %zu\n", exact, total);
#ifndef QUORVEL_E2E_SANITIZED
  EXPECT_EQ (off, 0u) << "samples the port got other than sent";
  EXPECT_GE (exact, total / 8) << "the port starved early in the run";
#else
  /* instrumented, the emulator takes blocks up to 8 ms late at random:
   * not a port that keeps time. The run still checks memory and the
   * latency */
  printf ("[ exact    ] sanitizer build: %zu samples off, not checked\n",
      off);
#endif

  const auto d = count_delays (log, base, 100);
  const double plays = median_delay (d, 2, seconds - 1);
  printf ("[ delay    ] plays at %.1f ms, answers %.1f ms\n", plays,
      latency / 1e6);
  ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (latency));
  EXPECT_NEAR (latency / 1e6, plays, 10);
}

/* a port that stops for 3 s under max-lateness: what became late is
 * dropped, so that once it goes on the port plays near the delay of
 * before within a few seconds, not the stop's length later (3 s: the
 * 16-bit count cannot tell a multiple of its 4.1 s wrap) */
TEST (Stops, MaxLatenessDropsWhatBecameLate)
{
  const double stop_at = 4, stop_for = 3, seconds = 13;
  Emulator port;
  ASSERT_TRUE (port.start ({ "--play-log", "@/play.log", "--stop-playback",
              std::to_string (stop_at) + ":" + std::to_string (stop_for) }))
      << port.error ();
  GstClockTime base;
  {
    Pipeline p (count_pipeline (port, "max-lateness=20000000"));
    ASSERT_TRUE (p.play ()) << p.problems ();
    LiveCount counter (p.get (), seconds);
    base = gst_element_get_base_time (p.get ());
    ASSERT_GE (wait_eos (p, seconds + 10), 0) << "no EOS";
  }
  ASSERT_TRUE (port.wait_log ("playback closed", 5000));
  analysis::PlayLog log;
  ASSERT_TRUE (analysis::read_play_log (port.file ("play.log"), &log));
  const auto d = count_delays (log, base, 100);
  const double before = median_delay (d, 1, stop_at - 0.5);
  const double resumed = stop_at + stop_for;
  const double after = median_delay (d, resumed + 4, resumed + 5);
  printf ("[ stop     ] delay %.1f ms before, %.1f ms 4 s after\n", before,
      after);
  EXPECT_NEAR (after, before, 100);
}

/* a lost buffer every 2 s, the next one marked DISCONT, on a port 1000 ppm
 * fast: the sink keeps what it holds and its pace, a gap plays as silence
 * of its length, and the delay does not drift. The port may run short at
 * a gap by what the lost buffer was longer than the reserve's margin: the
 * sink learns of the loss only from the next buffer */
TEST (Gaps, ADiscontEveryTwoSecondsKeepsTheDelay)
{
  const double seconds = 16;
  Emulator port;
  ASSERT_TRUE (port.start ({ "--drift", "1000", "--play-log",
              "@/play.log" })) << port.error ();
  GstClockTime base;
  int gaps;
  {
    Pipeline p (count_pipeline (port));
    ASSERT_TRUE (p.play ()) << p.problems ();
    LiveCount counter (p.get (), seconds, 2);
    base = gst_element_get_base_time (p.get ());
    ASSERT_GE (wait_eos (p, seconds + 10), 0) << "no EOS";
    gaps = counter.gaps ();
  }
  ASSERT_TRUE (port.wait_log ("playback closed", 5000));
  analysis::PlayLog log;
  ASSERT_TRUE (analysis::read_play_log (port.file ("play.log"), &log));
  const auto d = count_delays (log, base, 100);
  const double early = median_delay (d, 5, 6), late = median_delay (d, 14, 15);
  const double starved = starved_ms (log, base, 1.5, seconds - 0.5);
  printf ("[ gaps     ] %d gaps: delay %.1f ms at 5 s, %.1f ms at 14 s, "
      "starved %.1f ms\n", gaps, early, late, starved);
  EXPECT_GE (gaps, 6);
  EXPECT_NEAR (late, early, 5);
  EXPECT_LT (starved, 10.0 * gaps);
}

/* a stream pushed at once in buffers of 4096 bytes, as wavparse reads a
 * file, paused for 1 s and resumed: the port starves while paused, and not
 * again after */
TEST (PauseResume, StarvesThePortDuringThePauseOnly)
{
  const int samples = 9 * kRate;
  Emulator port;
  ASSERT_TRUE (port.start ({ "--play-log", "@/play.log" })) << port.error ();
  gint64 paused_at, resumed_at;
  {
    Pipeline p (std::string ("appsrc name=src format=time caps=\"") +
        kCountCaps + "\" ! quorvelsink sync=true device=" + port.socket ());
    push_count (p.by_name ("src"), samples, 2048);
    ASSERT_TRUE (p.play ()) << p.problems ();
    g_usleep (4 * G_USEC_PER_SEC);
    paused_at = monotonic_ns ();
    ASSERT_NE (e2e::bounded_set_state (p.get (), GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE);
    g_usleep (G_USEC_PER_SEC);
    resumed_at = monotonic_ns ();
    ASSERT_NE (e2e::bounded_set_state (p.get (), GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    ASSERT_GE (wait_eos (p, 15), 0) << "no EOS";
  }
  ASSERT_TRUE (port.wait_log ("playback closed", 5000));
  analysis::PlayLog log;
  ASSERT_TRUE (analysis::read_play_log (port.file ("play.log"), &log));
  int after = 0;
  double during = 0, after_ms = 0;
  const double last = log.plays.empty () ? 0 : log.plays.back ().at;
  for (const auto & s : log.starves) {
    if (s.at >= paused_at && s.at < resumed_at + 100 * kMs)
      during += s.length / 1e6;
    else if (s.at >= resumed_at + 100 * kMs && s.at < last) {
      after++;
      after_ms += s.length / 1e6;
    }
  }
  printf ("[ pause    ] starved %.1f ms in the pause, %d times (%.1f ms) "
      "after it\n", during, after, after_ms);
  EXPECT_GT (during, 500) << "the port did not starve in the pause";
  /* a shared machine may starve the port for a fraction of a ms now and
   * then; a run that restarts badly starves it for ms, again and again */
  EXPECT_LT (after_ms, 4.0) << after << " starvations after the resume";
}

struct EosCase {
  const char *name;
  int samples;
  bool sync;
};

class EndOfStream : public ::testing::TestWithParam<EosCase> {};

/* a prompt, and a stream of 10 s, pushed at once: the EOS reaches the bus
 * once the port has taken the last sample, not before and not long after,
 * and a player that closes the port at the EOS loses nothing */
TEST_P (EndOfStream, ComesOnceThePortPlayedTheLastSample)
{
  const EosCase c = GetParam ();
  Emulator port;
  ASSERT_TRUE (port.start ({ "--play-log", "@/play.log", "--close-drops" }))
      << port.error ();
  gint64 eos;
  {
    Pipeline p (std::string ("appsrc name=src format=time caps=\"") +
        kCountCaps + "\" ! quorvelsink sync=" + (c.sync ? "true" : "false") +
        " device=" + port.socket ());
    push_count (p.by_name ("src"), c.samples);
    ASSERT_TRUE (p.play ()) << p.problems ();
    eos = wait_eos (p, c.samples / kRate + 10.0);
    ASSERT_GE (eos, 0) << "no EOS";
    /* the player closes at once */
  }
  ASSERT_TRUE (port.wait_log ("playback closed", 5000));
  analysis::PlayLog log;
  ASSERT_TRUE (analysis::read_play_log (port.file ("play.log"), &log));
  guint64 got = 0;
  for (const auto & pl : log.plays)
    got += pl.bytes;
  const gint64 last = analysis::taken_at (log, 2 * c.samples - 1);
  printf ("[ eos      ] %s: the port got %" G_GUINT64_FORMAT " of %d bytes, "
      "EOS %+.1f ms after the last sample\n", c.name, got, 2 * c.samples,
      last < 0 ? NAN : (eos - last) / 1e6);
  EXPECT_GE (got, static_cast<guint64> (2 * c.samples)) << "samples lost";
  ASSERT_GE (last, 0) << "the last sample never reached the port";
  EXPECT_GE (eos - last, 0) << "EOS before the port played the last sample";
  EXPECT_LE (eos - last, 80 * kMs);
}

INSTANTIATE_TEST_SUITE_P (Streams, EndOfStream, ::testing::Values (
        EosCase { "promptDefault", 1000, false },
        EosCase { "promptSync", 1000, true },
        EosCase { "tenSecondsDefault", 10 * kRate, false },
        EosCase { "tenSecondsSync", 10 * kRate, true }),
    [](const auto & info) { return std::string (info.param.name); });

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
