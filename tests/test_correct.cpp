/* The correction unit fed numbers: GStreamer's resampler at a ratio near 1
 * for every raw format, in buffers of any length, engaged in the middle of
 * a stream; and the control of the ratio against a lag that drifts. No
 * element, no pipeline. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "quorvelcorrect.h"

namespace {

constexpr gint kRate = 16000;

/* a tone per channel, as a stream of `format` */
struct Tone {
  GstAudioInfo info;
  std::vector<double> hz;       /* per channel */

  Tone (GstAudioFormat format, gint channels)
  {
    gst_audio_info_set_format (&info, format, kRate, channels, nullptr);
    for (gint c = 0; c < channels; c++)
      hz.push_back (1000.0 + 500.0 * c);
  }

  /* frames [from, from + n) at input position x = from + i, packed */
  std::vector<guint8> frames (gsize from, gsize n) const
  {
    const GstAudioFormatInfo *f = info.finfo;
    const gint channels = GST_AUDIO_INFO_CHANNELS (&info);
    const bool floats = GST_AUDIO_FORMAT_INFO_IS_FLOAT (f);
    std::vector<guint8> out (n * GST_AUDIO_INFO_BPF (&info));
    /* through the unpack format: 32-bit integers or doubles */
    std::vector<gint32> ints (n * channels);
    std::vector<double> doubles (n * channels);

    for (gsize i = 0; i < n; i++)
      for (gint c = 0; c < channels; c++) {
        const double v = 0.5 * std::sin (2 * M_PI * hz[c] * (from + i) / kRate);
        if (floats)
          doubles[i * channels + c] = v;
        else
          ints[i * channels + c] = static_cast<gint32> (std::lround (v *
                  2147483647.0));
      }
    f->pack_func (f, GST_AUDIO_PACK_FLAG_NONE,
        floats ? static_cast<gpointer> (doubles.data ()) : ints.data (),
        out.data (), static_cast<gint> (n * channels));
    return out;
  }

  /* channel c of packed frames as doubles */
  std::vector<double> channel (const std::vector<guint8> & packed, gint c)
      const
  {
    const GstAudioFormatInfo *f = info.finfo;
    const gint channels = GST_AUDIO_INFO_CHANNELS (&info);
    const gsize n = packed.size () / GST_AUDIO_INFO_BPF (&info);
    const bool floats = GST_AUDIO_FORMAT_INFO_IS_FLOAT (f);
    std::vector<gint32> ints (n * channels);
    std::vector<double> doubles (n * channels);
    std::vector<double> out (n);

    f->unpack_func (f, GST_AUDIO_PACK_FLAG_NONE,
        floats ? static_cast<gpointer> (doubles.data ()) : ints.data (),
        packed.data (), static_cast<gint> (n * channels));
    for (gsize i = 0; i < n; i++)
      out[i] = floats ? doubles[i * channels + c] :
          ints[i * channels + c] / 2147483648.0;
    return out;
  }
};

/* the resampler's output for `total` frames of the tone, fed in buffers
 * of the lengths in `sizes`, taken in turn */
std::vector<guint8>
resample (QuorvelResampler & r, const Tone & tone, gsize total,
    const std::vector<gsize> & sizes)
{
  std::vector<guint8> out;
  gsize at = 0;
  for (size_t k = 0; at < total; k++) {
    const gsize n = std::min (sizes[k % sizes.size ()], total - at);
    const std::vector<guint8> in = tone.frames (at, n);
    std::vector<guint8> made (r.max_out (n) * r.bpf ());
    const gsize m = r.process (in.data (), n, made.data ());
    EXPECT_LE (m, r.max_out (n));
    out.insert (out.end (), made.begin (), made.begin () + m * r.bpf ());
    at += n;
  }
  return out;
}

struct FormatCase {
  const char *name;
  GstAudioFormat format;
  gint channels;
  double worst_db;              /* THD+N the format's depth and the filter allow */
};

class ResamplerFormats : public ::testing::TestWithParam<FormatCase> {};

/* a port 1000 ppm fast and one 1000 ppm slow: as many frames as the ratio
 * asks, each channel still its own clean tone at the shifted pitch, and
 * the same output whether buffers are one frame or a thousand long: the
 * filter's state and phase carry from call to call */
TEST_P (ResamplerFormats, ResamplesEveryChannelCleanlyInBuffersOfAnyLength)
{
  const FormatCase c = GetParam ();
  const Tone tone (c.format, c.channels);
  const gsize total = 3 * kRate;

  for (double ppm : { 1000.0, -1000.0 }) {
    SCOPED_TRACE (std::to_string (ppm) + " ppm");
    const double ratio = 1 + ppm * 1e-6;
    QuorvelResampler a, b;
    ASSERT_TRUE (a.configure (&tone.info));
    ASSERT_TRUE (b.configure (&tone.info));
    EXPECT_FALSE (a.engaged ());
    EXPECT_EQ (a.pending (), 0);
    a.engage (ratio);
    b.engage (ratio);
    EXPECT_TRUE (a.engaged ());
    EXPECT_NEAR (a.ratio (), ratio, 0.3e-6);

    const std::vector<guint8> odd = resample (a, tone, total,
        { 1, 320, 7, 1024, 2, 3, 999 });
    const std::vector<guint8> even = resample (b, tone, total, { 4096 });
    EXPECT_TRUE (odd == even) << "the buffers' lengths changed the output";

    /* every input frame comes out once: made + still to come */
    const double made = static_cast<double> (odd.size ()) / a.bpf ();
    EXPECT_NEAR (made + a.pending (), total * ratio, 1.0);
    EXPECT_NEAR (a.pending (), a.latency () * ratio, 1.0);

    for (gint ch = 0; ch < c.channels; ch++) {
      SCOPED_TRACE ("channel " + std::to_string (ch));
      const std::vector<double> v = tone.channel (odd, ch);
      const auto fits = analysis::fit_windows (v, kRate, tone.hz[ch] / ratio,
          kRate / 4, kRate / 2);
      ASSERT_GE (fits.size (), 4u);
      for (const auto & f : fits) {
        EXPECT_LE (f.thdn_db, c.worst_db);
        EXPECT_NEAR (f.hz, tone.hz[ch] / ratio, 0.01);
        EXPECT_NEAR (f.amplitude, 0.5, 0.01);
        EXPECT_EQ (f.clicks, 0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P (Formats, ResamplerFormats, ::testing::Values (
        FormatCase { "S16", GST_AUDIO_FORMAT_S16, 1, -75 },
        FormatCase { "S16stereo", GST_AUDIO_FORMAT_S16, 2, -75 },
        FormatCase { "S16BE", GST_AUDIO_FORMAT_S16BE, 1, -75 },
        FormatCase { "S24", GST_AUDIO_FORMAT_S24, 1, -75 },
        FormatCase { "S32", GST_AUDIO_FORMAT_S32, 1, -75 },
        FormatCase { "U8", GST_AUDIO_FORMAT_U8, 1, -35 },
        FormatCase { "F32", GST_AUDIO_FORMAT_F32, 1, -80 },
        FormatCase { "F32stereo", GST_AUDIO_FORMAT_F32, 2, -80 },
        FormatCase { "F64", GST_AUDIO_FORMAT_F64, 1, -80 }),
    [](const auto & info) { return std::string (info.param.name); });

/* caps that the converter cannot take only pass through */
TEST (Resampler, LayoutsItCannotTakeOnlyPassThrough)
{
  GstAudioInfo info;
  gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_S16, kRate, 2, nullptr);
  info.layout = GST_AUDIO_LAYOUT_NON_INTERLEAVED;
  QuorvelResampler r;
  EXPECT_FALSE (r.configure (&info));
  EXPECT_FALSE (r.can_engage ());
  r.engage (1.001);
  EXPECT_FALSE (r.engaged ());
  EXPECT_EQ (r.ratio (), 1.0);
}

/* 100 ppm in buffers of 20 ms is 0.032 frames a buffer: the fractions add
 * up to the frames the ratio asks for, they are not lost one by one */
TEST (Resampler, FractionsOfAFrameAddUpOverBuffers)
{
  const Tone tone (GST_AUDIO_FORMAT_S16, 1);
  for (double ppm : { 100.0, -100.0, 10.0 }) {
    SCOPED_TRACE (std::to_string (ppm) + " ppm");
    QuorvelResampler r;
    ASSERT_TRUE (r.configure (&tone.info));
    r.engage (1 + ppm * 1e-6);
    const gsize total = 20 * kRate;
    const std::vector<guint8> out = resample (r, tone, total, { 320 });
    const double made = static_cast<double> (out.size ()) / r.bpf ();
    /* what the filter holds back is its latency, not a growing count */
    EXPECT_LE (r.pending (), r.latency () + 2.0);
    EXPECT_NEAR (made + r.pending () - total, total * ppm * 1e-6, 1.0);
    EXPECT_NEAR (made - total, total * ppm * 1e-6, r.latency () + 2.0);
  }
}

class Junction : public ::testing::TestWithParam<std::tuple<GstAudioFormat,
    double>> {};

/* passthrough, then engaged in the middle of the tone: the port gets the
 * passed frames exactly and then the resampled ones, which continue the
 * tone from the next frame on, in phase: no step where they meet. Also
 * when the ratio changes buffer by buffer afterwards */
TEST_P (Junction, EngagingContinuesTheStreamWithoutAStep)
{
  const GstAudioFormat format = std::get<0> (GetParam ());
  const Tone tone (format, 1);
  /* the filter's own error stays below; a junction off by the fraction
   * of a frame that the filter lags is 2.5e-2 here, one primed from
   * silence far more */
  const double tolerance = 1e-3;

  for (bool wobble : { false, true }) {
    SCOPED_TRACE (wobble ? "ratio moving" : "ratio still");
    QuorvelResampler r;
    ASSERT_TRUE (r.configure (&tone.info));
    std::vector<guint8> out;
    gsize at = 0;
    /* 1000 frames through in buffers of 100 */
    for (; at < 1000; at += 100) {
      const std::vector<guint8> in = tone.frames (at, 100);
      r.pass (in.data (), 100);
      out.insert (out.end (), in.begin (), in.end ());
    }
    const gsize junction = out.size () / r.bpf ();
    double ratio = std::get<1> (GetParam ());
    r.engage (ratio);
    EXPECT_NEAR (r.pending (), 0, 1e-9) << "nothing taken yet";

    /* the ideal output: frame j after the junction at input position
     * 1000 + (the sum of 1 / ratio over the frames before it) */
    std::vector<double> ideal;
    double x = static_cast<double> (at);
    std::mt19937 rng (3);
    std::uniform_real_distribution<double> step (-1e-6, 1e-6);
    for (int k = 0; k < 40; k++, at += 80) {
      const std::vector<guint8> in = tone.frames (at, 80);
      std::vector<guint8> made (r.max_out (80) * r.bpf ());
      const gsize m = r.process (in.data (), 80, made.data ());
      out.insert (out.end (), made.begin (), made.begin () + m * r.bpf ());
      const double used = r.ratio ();
      for (gsize j = 0; j < m; j++, x += 1 / used)
        ideal.push_back (0.5 * std::sin (2 * M_PI * tone.hz[0] * x / kRate));
      if (wobble) {
        ratio += step (rng);
        r.set_ratio (ratio);
      }
    }
    const std::vector<double> v = tone.channel (out, 0);
    ASSERT_GT (v.size (), junction + ideal.size () - 1);
    double worst = 0;
    size_t worst_at = 0;
    for (size_t j = 0; j < ideal.size (); j++) {
      const double e = std::fabs (v[junction + j] - ideal[j]);
      if (e > worst) {
        worst = e;
        worst_at = j;
      }
    }
    EXPECT_LT (worst, tolerance) << "at frame " << worst_at << " after "
        "the junction";
    /* the frames before it are the ones that went through */
    for (size_t j = 0; j < junction; j++)
      ASSERT_NEAR (v[j], 0.5 * std::sin (2 * M_PI * tone.hz[0] * j / kRate),
          tolerance) << "frame " << j;
  }
}

/* a ratio of exactly 1 too: the control engages before it moves */
INSTANTIATE_TEST_SUITE_P (Formats, Junction, ::testing::Combine (
        ::testing::Values (GST_AUDIO_FORMAT_S16, GST_AUDIO_FORMAT_F64),
        ::testing::Values (1.0005, 1.0)),
    [](const auto & info) {
      return std::string (gst_audio_format_to_string (std::get<0>
              (info.param))) + (std::get<1> (info.param) == 1.0 ? "_one" :
          "_off");
    });

/* ------------------------------------------------------------------ */
/* the control */

/* a lag that the ratio moves: it grows by (ratio - port) each second; the
 * control is told the port's ratio with an error that shrinks as a pace
 * would learn it, and the lag with the slow wander of a fitted line */
struct Loop {
  double port;                  /* the ratio that holds the lag still */
  double nominal_error = 0;     /* ppm, at t = 0; falls as a fit's */
  double lag_noise = 0;         /* ns, standard deviation */
  double lag = 50e6;            /* ns */
  std::mt19937 rng { 11 };

  struct Step {
    double t, ratio, error;
    bool engaged;
  };

  std::vector<Step> run (QuorvelRateControl & c, double seconds)
  {
    std::vector<Step> steps;
    std::normal_distribution<double> noise (0, lag_noise);
    const double dt = 0.02, keep = std::exp (-dt / 2.0);
    double wander = 0;
    for (double t = 0; t < seconds; t += dt) {
      wander = wander * keep + noise (rng) * std::sqrt (1 - keep * keep);
      /* a slope fitted over t more seconds of noisy observations */
      const double nominal = port + nominal_error * 1e-6 *
          std::pow (1 + t / 3, -1.5);
      const double r = c.update (static_cast<GstClockTime> (t * 1e9),
          static_cast<GstClockTimeDiff> (lag + wander), nominal);
      steps.push_back ({ t, r, lag - 50e6, c.engaged () });
      lag += (r - port) * dt * 1e9;
    }
    return steps;
  }
};

/* a port that keeps time, the lag measured with noise within the band:
 * no correction ever */
TEST (RateControl, NoCorrectionWhileTheLagStaysWithinTheBand)
{
  QuorvelRateControl c;
  Loop loop { 1.0 + 2e-6, 100, 0.3e6 };
  for (const auto & s : loop.run (c, 300))
    ASSERT_EQ (s.ratio, 1.0) << "at " << s.t << " s";
  EXPECT_FALSE (c.engaged ());
}

struct Drift {
  double ppm;
  double nominal_error;         /* ppm */
};

class RateControlDrift : public ::testing::TestWithParam<Drift> {};

/* a drifting port: the control engages once the lag leaves the band, or
 * at once where the pace says the port is far off; a few seconds later
 * the ratio moves so slowly that no window of a second hears it, and the
 * lag stays within a few ms of where it settled for five minutes */
TEST_P (RateControlDrift, HoldsTheLagAndMovesTheRatioSlowlyOnceSettled)
{
  const Drift d = GetParam ();
  QuorvelRateControl c;
  Loop loop { 1.0 + d.ppm * 1e-6, d.nominal_error, 0.1e6 };
  const auto steps = loop.run (c, 300);

  ASSERT_TRUE (c.engaged ());
  size_t engaged = 0;
  while (!steps[engaged].engaged)
    engaged++;
  if (std::fabs (d.ppm) > c.params ().engage_ppm) {
    EXPECT_EQ (engaged, 0u) << "a port that far off is corrected at once";
  }
  /* the fast start, and a second for the windows to be clear of it */
  const double quiet = steps[engaged].t + c.params ().acquire / 1e9 + 1;
  double worst_error = 0, worst_move = 0;
  for (size_t i = 0; i < steps.size (); i++) {
    worst_error = std::max (worst_error, std::fabs (steps[i].error));
    if (steps[i].t >= quiet && i >= 50)
      worst_move = std::max (worst_move,
          std::fabs (steps[i].ratio - steps[i - 50].ratio));
  }
  EXPECT_LT (worst_error, 5e6) << "the lag went " << worst_error / 1e6
      << " ms off where it settled";
  EXPECT_LE (worst_move, c.params ().max_slew * 1.0001e-6) << "the ratio "
      "moved " << worst_move * 1e6 << " ppm within a second";
  EXPECT_NEAR (steps.back ().ratio, loop.port, 2e-6);
  EXPECT_LT (std::fabs (steps.back ().error), 1e6);
}

INSTANTIATE_TEST_SUITE_P (Ports, RateControlDrift, ::testing::Values (
        Drift { 1000, 0 }, Drift { -1000, 0 }, Drift { 1000, 150 },
        Drift { -1000, -150 }, Drift { 50, 30 }, Drift { -50, 0 },
        /* late out of the band, from a pace that settled long before */
        Drift { 150, 0 }, Drift { -120, 20 }),
    [](const auto & info) {
      std::string name = "ppm" + std::to_string (static_cast<int>
          (std::fabs (info.param.ppm)));
      name += info.param.ppm < 0 ? "slow" : "fast";
      return name + "_error" + std::to_string (static_cast<int>
          (std::fabs (info.param.nominal_error)));
    });

/* a port beyond the bound gets the bound and no more: 2000 ppm, ten times
 * what crystals are off by, as before the resampler */
TEST (RateControl, TheRatioStaysWithinItsBound)
{
  constexpr double kBound = 2000e-6;
  for (double ppm : { 5000.0, -5000.0, 30000.0 }) {
    SCOPED_TRACE (std::to_string (ppm) + " ppm");
    QuorvelRateControl c;
    Loop loop { 1.0 + ppm * 1e-6 };
    double most = 0;
    for (const auto & s : loop.run (c, 60))
      most = std::max (most, std::fabs (s.ratio - 1));
    EXPECT_LE (most, kBound + 1e-12);
    EXPECT_GT (most, 0.9 * kBound);
  }
}

/* a reset forgets where the lag settled: a new run settles where it is */
TEST (RateControl, AResetSettlesAgainWhereTheLagIs)
{
  QuorvelRateControl c;
  EXPECT_EQ (c.update (0, 100 * GST_MSECOND, 1.0), 1.0);
  EXPECT_EQ (c.update (GST_SECOND, 100 * GST_MSECOND, 1.0), 1.0);
  c.reset ();
  EXPECT_FALSE (c.settled ());
  for (GstClockTime t = 0; t < 30 * GST_SECOND; t += 20 * GST_MSECOND)
    ASSERT_EQ (c.update (t, 130 * GST_MSECOND, 1.0), 1.0);
  EXPECT_FALSE (c.engaged ());
  EXPECT_EQ (c.settled_lag (), 130 * GST_MSECOND);
}

}  // namespace
