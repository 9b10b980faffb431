/* The port clock fed numbers: a reader that stamps its reads (a FIFO, a
 * character device) and stalls, a port that loses blocks, restarts. The
 * clock is a real GstSystemClock; its calibration is read back and
 * evaluated at the test's own instants. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "quorvelportclock.h"

namespace {

constexpr gint kRate = 16000;
constexpr guint64 kBlock = 1024;              /* frames: 64 ms */
/* the monotonic clock of a machine up for a while */
constexpr GstClockTime kBoot = 5000 * GST_SECOND;

/* the clock's time at CLOCK_MONOTONIC instant `t`, by its calibration */
GstClockTime
clock_at (GstClock * clock, GstClockTime t)
{
  GstClockTime internal, external, num, denom;
  gst_clock_get_calibration (clock, &internal, &external, &num, &denom);
  return gst_clock_adjust_with_calibration (clock, t, internal, external, num,
      denom);
}

double
clock_rate (GstClock * clock)
{
  GstClockTime internal, external, num, denom;
  gst_clock_get_calibration (clock, &internal, &external, &num, &denom);
  return static_cast<double> (num) / static_cast<double> (denom);
}

class PortClockTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    system = GST_CLOCK (gst_object_ref_sink (g_object_new
            (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_MONOTONIC,
                nullptr)));
    clock = new QuorvelPortClock (system);
  }
  void TearDown () override
  {
    delete clock;
    EXPECT_EQ (GST_OBJECT_REFCOUNT (system), 1) << "a reference kept";
    gst_object_unref (system);
  }

  GstClock *system = nullptr;
  QuorvelPortClock *clock = nullptr;
};

/* A port written into a FIFO in chunks of 10 ms, on time (the writer's
 * pace is CLOCK_MONOTONIC at 16 kHz), read in blocks: a read completes
 * when the chunk holding the block's last byte arrives, and is stamped
 * then, a little late. The streaming thread stalls; afterwards it reads
 * the backlog in a burst, each read stamped as it is made. */
struct Reader {
  double ppm = 0;
  GstClockTime chunk = 10 * GST_MSECOND;
  GstClockTime read_cost = 200 * GST_USECOND;

  /* when the port captured frame `f`, by the writer's pace */
  double due (guint64 f) const
  {
    return static_cast<double> (kBoot) + f * 1e9 / (kRate * (1 + ppm * 1e-6));
  }
  /* when the writer has written it */
  double written (guint64 f) const
  {
    const double c = static_cast<double> (chunk);
    return std::ceil ((due (f) - static_cast<double> (kBoot)) / c) * c +
        static_cast<double> (kBoot);
  }
};

struct StallCase {
  const char *name;
  double ppm;
  GstClockTime stall;
};

class PortClockStall : public PortClockTest,
    public ::testing::WithParamInterface<StallCase> {
};

/* the clock stays on the writer's pace through the stall and the burst:
 * nothing counted as lost, the clock where the frame count puts it and
 * its rate the port's */
TEST_P (PortClockStall, ABurstOfReadsIsNoLoss)
{
  const StallCase c = GetParam ();
  Reader port { c.ppm };
  clock->start ({ kRate, 2 });

  double now = 0;
  guint64 f = kBlock;
  int moves = 0;
  auto read_until = [&](double seconds) {
    for (; f <= seconds * kRate; f += kBlock) {
      now = std::max (now + static_cast<double> (port.read_cost),
          port.written (f));
      moves += clock->observe (f, static_cast<GstClockTime> (now)) ==
          QuorvelPace::Seen::kMoved;
    }
  };
  read_until (10);
  /* the streaming thread stops for the stall after this read */
  now += static_cast<double> (c.stall);
  read_until (25);

  /* the clock, at the moment the writer's pace captured a frame, reads
   * that frame's count */
  const GstClockTime at = clock_at (system, static_cast<GstClockTime>
      (port.due (f - kBlock)));
  const double offset = static_cast<double> (GST_CLOCK_DIFF (
          clock->time_of (f - kBlock), at));
  printf ("[ stall    ] %s: clock %+.2f ms off the frame count, rate %+.1f "
      "ppm (port %+.0f), %llu frames lost\n", c.name, offset / 1e6,
      (clock_rate (system) - 1) * 1e6, c.ppm,
      static_cast<unsigned long long> (clock->lost ()));
  EXPECT_EQ (clock->lost (), 0u);
  EXPECT_EQ (moves, 0);
  EXPECT_NEAR (offset, 0, 10e6);
  EXPECT_NEAR ((clock_rate (system) - 1) * 1e6, c.ppm, 50);
}

INSTANTIATE_TEST_SUITE_P (Stalls, PortClockStall, ::testing::Values (
        StallCase { "ms100", 0, 100 * GST_MSECOND },
        StallCase { "ms500", 0, 500 * GST_MSECOND },
        StallCase { "ms500Fast", 1000, 500 * GST_MSECOND },
        StallCase { "s2Slow", -1000, 2 * GST_SECOND }),
    [](const auto & info) { return std::string (info.param.name); });

/* blocks the port lost show as a lateness that persists: counted once,
 * before the first block after them, exactly; the clock goes on without a
 * step, since the count it follows includes them */
TEST_F (PortClockTest, ALossIsCountedOnceBeforeTheBlockAfterIt)
{
  for (guint confirm : { 2u, 4u }) {
    SCOPED_TRACE ("confirm " + std::to_string (confirm));
    clock->start ({ kRate, confirm });
    const guint64 lost = 3 * kBlock + 100;
    auto at = [](guint64 frame) {
      return kBoot + gst_util_uint64_scale (frame, GST_SECOND, kRate);
    };
    guint64 f = kBlock, read = kBlock;
    for (; f <= 5 * kRate; f += kBlock, read += kBlock)
      clock->observe (read, at (f));
    const GstClockTime before = clock_at (system, at (f));

    f += lost;
    guint moves = 0;
    for (guint n = 1; n <= confirm + 20; n++, f += kBlock, read += kBlock) {
      const QuorvelPace::Seen seen = clock->observe (read, at (f));
      if (n < confirm) {
        EXPECT_EQ (seen, QuorvelPace::Seen::kLate);
        EXPECT_EQ (clock->undecided (), n) << "observation " << n;
      } else if (n == confirm) {
        ASSERT_EQ (seen, QuorvelPace::Seen::kMoved);
        EXPECT_EQ (clock->gap (), lost);
        EXPECT_EQ (clock->undecided (), 0u);
        /* the clock at the moment the loss ended has not moved */
        EXPECT_NEAR (static_cast<double> (clock_at (system, at (f - (n - 1) *
                        kBlock - lost))), static_cast<double> (before),
            0.1e6);
      }
      moves += seen == QuorvelPace::Seen::kMoved;
    }
    EXPECT_EQ (moves, 1u);
    EXPECT_EQ (clock->lost (), lost);
    /* the count, lost frames included, is where the clock stands */
    EXPECT_NEAR (static_cast<double> (clock_at (system, at (f - kBlock))),
        static_cast<double> (clock->time_of (read - kBlock + lost)), 0.1e6);
  }
}

/* a block late by a loss, and then nothing: the caller, whom the port
 * leaves waiting, takes the lateness for the loss it is */
TEST_F (PortClockTest, ALossTheCallerCommitsIsCountedAtOnce)
{
  clock->start ({ kRate, 3 });
  auto at = [](guint64 frame) {
    return kBoot + gst_util_uint64_scale (frame, GST_SECOND, kRate);
  };
  guint64 f = kBlock;
  for (; f <= 5 * kRate; f += kBlock)
    clock->observe (f, at (f));
  EXPECT_EQ (clock->commit (), 0u) << "nothing was pending";
  EXPECT_EQ (clock->lost (), 0u);

  const guint64 lost = 5 * kRate;
  EXPECT_EQ (clock->observe (f, at (f + lost)), QuorvelPace::Seen::kLate);
  EXPECT_EQ (clock->undecided (), 1u);
  EXPECT_EQ (clock->commit (), 1u);
  EXPECT_EQ (clock->undecided (), 0u);
  EXPECT_EQ (clock->gap (), lost);
  EXPECT_EQ (clock->lost (), lost);
  /* and the next observation lies on the moved line */
  f += kBlock;
  EXPECT_EQ (clock->observe (f, at (f + lost)), QuorvelPace::Seen::kOnLine);
}

/* a new run starts from a fresh anchor and no loss; the clock carries on
 * from where it stood, at the pace it had, and never steps back */
TEST_F (PortClockTest, ARestartCarriesOnFromWhereTheClockStood)
{
  const double ppm = 500;
  auto at = [&](GstClockTime start, guint64 frame) {
    return start + static_cast<GstClockTime> (frame * 1e9 / (kRate * (1 +
                ppm * 1e-6)));
  };
  clock->start ({ kRate, 2 });
  guint64 f = kBlock;
  for (; f <= 20 * kRate; f += kBlock)
    clock->observe (f, at (kBoot, f));
  /* a loss, to see that none is carried */
  for (guint n = 0; n < 4; n++, f += kBlock)
    clock->observe (f, at (kBoot, f + 4 * kBlock));
  ASSERT_GT (clock->lost (), 0u);
  const GstClockTime stopped = at (kBoot, f);

  /* two seconds later, a run from frame 0 */
  const GstClockTime restart = stopped + 2 * GST_SECOND;
  const GstClockTime held = clock_at (system, restart + 64 * GST_MSECOND);
  clock->start ({ kRate, 2 });
  EXPECT_EQ (clock->lost (), 0u);
  EXPECT_FALSE (clock->anchored ());
  EXPECT_EQ (clock->observe (kBlock, restart + 64 * GST_MSECOND),
      QuorvelPace::Seen::kFirst);
  EXPECT_EQ (clock_at (system, restart + 64 * GST_MSECOND), held) <<
      "the clock jumped at the restart";
  EXPECT_EQ (clock->time_of (kBlock), held);
  GstClockTime last = held;
  for (guint64 g = 2 * kBlock; g <= 10 * kRate; g += kBlock) {
    clock->observe (g, at (restart, g));
    const GstClockTime now = clock_at (system, at (restart, g));
    EXPECT_GE (now + GST_MSECOND / 10, last) << "back at frame " << g;
    last = now;
  }
  EXPECT_EQ (clock->lost (), 0u);
  EXPECT_NEAR ((clock_rate (system) - 1) * 1e6, ppm, 5);
}

/* the first read of a run came late: the line comes down to the reads
 * after it, the clock steps forward to the frame count, never back, and
 * nothing is lost */
TEST_F (PortClockTest, ALateAnchorStepsTheClockForward)
{
  clock->start ({ kRate, 2 });
  auto at = [](guint64 frame) {
    return kBoot + gst_util_uint64_scale (frame, GST_SECOND, kRate);
  };
  clock->observe (kBlock, at (kBlock) + 80 * GST_MSECOND);
  GstClockTime last = 0;
  bool moved = false;
  for (guint64 f = 2 * kBlock; f <= 5 * kRate; f += kBlock) {
    moved |= clock->observe (f, at (f)) == QuorvelPace::Seen::kMoved;
    const GstClockTime now = clock_at (system, at (f));
    EXPECT_GE (now + GST_MSECOND / 10, last) << "back at frame " << f;
    last = now;
  }
  EXPECT_TRUE (moved);
  EXPECT_EQ (clock->lost (), 0u);
  EXPECT_NEAR (static_cast<double> (clock_at (system, at (5 * kRate))),
      static_cast<double> (clock->time_of (5 * kRate)), 0.1e6);
}

}  // namespace
