/* The pace unit fed numbers: ports that drift, observations that come
 * late by a wake-up's latency or a stall's backlog, and ports that lose
 * time. No element, no pipeline. */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "quorvelpace.h"

namespace {

constexpr gint kRate = 16000;
constexpr guint64 kBlock = 1024;              /* frames: 64 ms */
/* where the 10 ms ticks of a kTick port fall against frame 0: the first
 * write accepted 6 ms late, the next 2 ms */
constexpr double kTickPhase = 3.94e6;
/* a reference clock far from zero, as a realtime one is */
constexpr GstClockTime kEpoch = G_GUINT64_CONSTANT (1700000000) * GST_SECOND;

/* kTick: a port that takes what is due every 10 ms, so that a write it
 * made wait is accepted at the next tick, 0 to 10 ms after the port got
 * there, and a wake-up's fraction of a ms later */
enum class Noise { kNone, kLate, kBoth, kTick };

/* a port whose crystal runs `ppm` fast: the reference time at which it has
 * moved `frames` */
double
true_time (double ppm, double frames)
{
  return static_cast<double> (kEpoch) + frames * 1e9 / (kRate * (1 + ppm *
          1e-6));
}

struct Port {
  double ppm;
  Noise noise;
  std::mt19937 rng { 7 };
  std::exponential_distribution<double> late { 1.0 / 1e6 };  /* mean 1 ms */
  std::uniform_real_distribution<double> both { -5e5, 5e5 };

  GstClockTime at (guint64 frames)
  {
    double t = true_time (ppm, static_cast<double> (frames));

    if (noise == Noise::kLate)
      t += late (rng);
    else if (noise == Noise::kBoth)
      t += both (rng);
    else if (noise == Noise::kTick)
      t = std::ceil ((t - kEpoch - kTickPhase) / 1e7) * 1e7 + kEpoch +
          kTickPhase + late (rng) / 5;
    return static_cast<GstClockTime> (std::llround (t));
  }
};

struct DriftCase {
  double ppm;
  Noise noise;
  double ppm_tolerance;
  /* how far the line may be from the port plus the noise's mean, ns */
  double place_tolerance = 0.5e6;
};

std::string
drift_name (const ::testing::TestParamInfo<DriftCase> & info)
{
  const char *noise[] = { "exact", "late", "both", "tick" };
  std::string ppm = std::to_string (static_cast<int> (info.param.ppm));

  for (char &c : ppm)
    if (c == '-')
      c = 'm';
  return "ppm" + ppm + "_" + noise[static_cast<int> (info.param.noise)];
}

class PaceDrift : public ::testing::TestWithParam<DriftCase> {};

/* two minutes of blocks: the pace found to a few ppm, the line where the
 * port is, nothing moved */
TEST_P (PaceDrift, FindsThePortsRateAndPlace)
{
  const DriftCase c = GetParam ();
  Port port { c.ppm, c.noise };
  QuorvelPace pace (QuorvelPace::Params {});
  int moved = 0, late = 0;

  EXPECT_FALSE (pace.anchored ());
  for (guint64 f = 0; f <= 120 * kRate; f += kBlock) {
    switch (pace.observe (f, port.at (f))) {
      case QuorvelPace::Seen::kMoved:
        moved++;
        break;
      case QuorvelPace::Seen::kLate:
        late++;
        break;
      default:
        break;
    }
    if (f == 2 * kRate) {
      EXPECT_FALSE (pace.settled ()) << "settled after 2 s of 3";
    }
  }
  EXPECT_TRUE (pace.settled ());
  EXPECT_EQ (moved, 0);
  /* a late observation now and then is fine: an exponential tail */
  EXPECT_LT (late, 20);
  EXPECT_NEAR (pace.ppm (), c.ppm, c.ppm_tolerance);

  /* where the port stands, now and a second ahead */
  const double f = 120.0 * kRate;
  const double noise_mean = c.noise == Noise::kLate ? 1e6 :
      c.noise == Noise::kTick ? 5e6 : 0;
  EXPECT_NEAR (static_cast<double> (pace.time_at (f)),
      true_time (c.ppm, f) + noise_mean, c.place_tolerance);
  EXPECT_NEAR (static_cast<double> (pace.time_at (f + kRate)),
      true_time (c.ppm, f + kRate) + noise_mean, c.place_tolerance);
  EXPECT_NEAR (pace.frames_at (pace.time_at (f)), f, 0.01);
}

INSTANTIATE_TEST_SUITE_P (Ports, PaceDrift, ::testing::Values (
        DriftCase { 0, Noise::kNone, 0.01 },
        DriftCase { 50, Noise::kNone, 0.01 },
        DriftCase { -50, Noise::kNone, 0.01 },
        DriftCase { 1000, Noise::kNone, 0.01 },
        DriftCase { -1000, Noise::kNone, 0.01 },
        DriftCase { 50000, Noise::kNone, 0.01 },
        DriftCase { -50000, Noise::kNone, 0.01 },
        DriftCase { 0, Noise::kLate, 15 },
        DriftCase { 1000, Noise::kLate, 15 },
        DriftCase { -1000, Noise::kLate, 15 },
        DriftCase { 0, Noise::kBoth, 15 },
        DriftCase { -1000, Noise::kBoth, 15 },
        DriftCase { 0, Noise::kTick, 5, 1.5e6 },
        DriftCase { 1000, Noise::kTick, 5, 1.5e6 },
        DriftCase { -1000, Noise::kTick, 5, 1.5e6 },
        DriftCase { 50, Noise::kTick, 10, 1.5e6 }), drift_name);

/* a reader that stalled and then took the backlog in a burst, each read
 * stamped when it was made (not when the port captured it): late by the
 * stall, less by a block with every read, and nothing moves */
TEST (Pace, ABurstAfterAStallMovesNothing)
{
  for (GstClockTime stall : { 100 * GST_MSECOND, 500 * GST_MSECOND,
          2 * GST_SECOND }) {
    SCOPED_TRACE ("stall " + std::to_string (stall / GST_MSECOND) + " ms");
    QuorvelPace::Params params;
    params.confirm = 2;
    QuorvelPace pace (params);
    Port port { -1000, Noise::kLate };
    guint64 f = 0;

    for (; f <= 20 * kRate; f += kBlock)
      pace.observe (f, port.at (f));
    /* the read after f stalls; the port goes on */
    const double resume = true_time (-1000, static_cast<double> (f)) +
        static_cast<double> (stall);
    double now = resume;
    for (f += kBlock; true_time (-1000, static_cast<double> (f)) < now;
        f += kBlock) {
      EXPECT_NE (pace.observe (f, static_cast<GstClockTime> (now)),
          QuorvelPace::Seen::kMoved) << "at frame " << f;
      now += 0.2e6;             /* a read takes a moment */
    }
    for (guint64 end = f + 20 * kRate; f <= end; f += kBlock)
      EXPECT_NE (pace.observe (f, port.at (f)), QuorvelPace::Seen::kMoved);
    EXPECT_NEAR (pace.ppm (), -1000, 15);
    EXPECT_NEAR (static_cast<double> (pace.time_at (static_cast<double> (f))),
        true_time (-1000, static_cast<double> (f)) + 1e6, 0.5e6);
  }
}

/* a port that lost time (blocks it dropped, a stop): the line moves once,
 * by what was lost, when enough observations agree; its pace stays */
TEST (Pace, APersistentLatenessMovesTheLineOnce)
{
  struct Case {
    guint confirm;
    Noise noise;
    GstClockTime lost;
  } cases[] = {
    { 2, Noise::kNone, 3 * 64 * GST_MSECOND },
    { 2, Noise::kLate, 3 * 64 * GST_MSECOND },
    { 3, Noise::kBoth, 5 * GST_SECOND },
    { 2, Noise::kNone, 25 * GST_MSECOND },
  };

  for (const Case & c : cases) {
    SCOPED_TRACE ("lost " + std::to_string (c.lost / GST_MSECOND) +
        " ms, confirm " + std::to_string (c.confirm));
    QuorvelPace::Params params;
    params.confirm = c.confirm;
    QuorvelPace pace (params);
    Port port { 1000, c.noise };
    guint64 f = 0;
    int moves = 0;

    for (; f <= 10 * kRate; f += kBlock)
      pace.observe (f, port.at (f));
    for (guint n = 1; n <= c.confirm + 100; n++, f += kBlock) {
      const QuorvelPace::Seen seen = pace.observe (f, port.at (f) + c.lost);

      if (n < c.confirm) {
        EXPECT_EQ (seen, QuorvelPace::Seen::kLate);
        EXPECT_GE (pace.pending (), n);
      } else if (n == c.confirm) {
        ASSERT_EQ (seen, QuorvelPace::Seen::kMoved);
        /* the least lateness of those that agreed: noise only adds */
        EXPECT_NEAR (static_cast<double> (pace.moved ()),
            static_cast<double> (c.lost), 2.5e6);
        moves++;
      } else {
        moves += seen == QuorvelPace::Seen::kMoved;
      }
    }
    EXPECT_EQ (moves, 1);
    EXPECT_NEAR (pace.ppm (), 1000, 15);
    EXPECT_NEAR (static_cast<double> (pace.time_at (static_cast<double> (f))),
        true_time (1000, static_cast<double> (f)) + static_cast<double>
        (c.lost) + (c.noise == Noise::kLate ? 1e6 : 0), 1e6);
  }
}

/* an anchor that came late (the first read took long) puts every later
 * observation early: the line comes down to them, it is not a loss */
TEST (Pace, ALateAnchorIsCorrectedEarlier)
{
  QuorvelPace pace (QuorvelPace::Params {});
  Port port { 0, Noise::kNone };
  bool moved_early = false;

  pace.observe (0, port.at (0) + 100 * GST_MSECOND);
  for (guint64 f = kBlock; f <= 10 * kRate; f += kBlock) {
    if (pace.observe (f, port.at (f)) == QuorvelPace::Seen::kMoved) {
      EXPECT_FALSE (moved_early) << "moved twice";
      EXPECT_NEAR (static_cast<double> (pace.moved ()), -100e6, 1e3);
      moved_early = true;
    }
  }
  EXPECT_TRUE (moved_early);
  EXPECT_NEAR (pace.ppm (), 0, 0.01);
  EXPECT_NEAR (static_cast<double> (pace.time_at (10.0 * kRate)),
      true_time (0, 10.0 * kRate), 1e3);
}

/* a late observation between the band and a jump is left out of the fit;
 * one that disagrees breaks a run of agreeing ones */
TEST (Pace, OutliersTakeNoPartAndResetAgreement)
{
  QuorvelPace::Params params;
  params.confirm = 3;
  QuorvelPace pace (params);
  Port port { 0, Noise::kNone };
  guint64 f = 0;

  for (; f <= 5 * kRate; f += kBlock)
    pace.observe (f, port.at (f));
  EXPECT_EQ (pace.residual (f, port.at (f)), 0);
  /* 10 ms late: outside the 4 ms band, under the 20 ms jump */
  EXPECT_EQ (pace.observe (f, port.at (f) + 10 * GST_MSECOND),
      QuorvelPace::Seen::kLate);
  EXPECT_EQ (pace.pending (), 0u);
  EXPECT_NEAR (pace.residual (f, port.at (f)), 0, 1e3) << "the fit moved";
  f += kBlock;
  /* two that agree, one on the line, two more: nothing moves */
  for (GstClockTimeDiff late : { 300, 300, 0, 300, 300 }) {
    EXPECT_NE (pace.observe (f, port.at (f) + late * GST_MSECOND),
        QuorvelPace::Seen::kMoved);
    f += kBlock;
  }
  /* two that disagree by more than the band do not move it either */
  EXPECT_EQ (pace.observe (f, port.at (f) + 100 * GST_MSECOND),
      QuorvelPace::Seen::kLate);
  f += kBlock;
  EXPECT_EQ (pace.observe (f, port.at (f) + 300 * GST_MSECOND),
      QuorvelPace::Seen::kLate);
  EXPECT_EQ (pace.pending (), 1u);
}

/* the fit's weight halves every horizon: a crystal that warms up and
 * moves by 50 ppm is followed within a dozen horizons, without a jump */
TEST (Pace, FollowsAChangeOfRate)
{
  QuorvelPace::Params params;
  params.horizon = 10 * GST_SECOND;
  QuorvelPace pace (params);
  double t = 0;                 /* from the epoch: a double holds it exactly */
  guint64 f = 0;

  for (; f <= 60 * kRate; f += kBlock) {
    pace.observe (f, kEpoch + static_cast<GstClockTime> (t));
    t += kBlock * 1e9 / (kRate * (1 - 1000e-6));
  }
  EXPECT_NEAR (pace.ppm (), -1000, 0.1);
  for (guint64 end = f + 120 * kRate; f <= end; f += kBlock) {
    EXPECT_EQ (pace.observe (f, kEpoch + static_cast<GstClockTime> (t)),
        QuorvelPace::Seen::kOnLine);
    t += kBlock * 1e9 / (kRate * (1 - 950e-6));
  }
  EXPECT_NEAR (pace.ppm (), -950, 2);
}

}  // namespace
