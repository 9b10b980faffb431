/* The stall watch fed numbers: how long each wait may last, when the quiet
 * time is used up, what is warned and when, what a pause and a recovery
 * do. No clock and no device: the element tests run it against both. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvelstall.h"

namespace {

constexpr gint64 kMs = 1000000;
constexpr gint64 kS = 1000 * kMs;

TEST (StallWatch, BoundsEachWaitByTheQuietTimeLeft)
{
  QuorvelStall s;
  quorvel_stall_init (&s);
  const struct {
    gint timeout_ms;
    gint bound;
  } cases[] = {
    {-1, 2000}, {0, 0}, {500, 500}, {1999, 1999}, {2000, 2000},
    {5000, 2000},
  };
  for (const auto & c : cases)
    EXPECT_EQ (quorvel_stall_bound (&s, c.timeout_ms), c.bound) <<
        c.timeout_ms;

  /* waits that ran out use the time up, in any pieces */
  EXPECT_FALSE (quorvel_stall_ran_out (&s, 0));
  EXPECT_FALSE (quorvel_stall_ran_out (&s, 700));
  EXPECT_EQ (quorvel_stall_bound (&s, -1), 1300);
  EXPECT_EQ (quorvel_stall_bound (&s, 5000), 1300);
  EXPECT_FALSE (quorvel_stall_ran_out (&s, 1299));
  EXPECT_TRUE (quorvel_stall_ran_out (&s, 1));

  /* data, or a wake-up, and the full quiet time is back */
  EXPECT_FALSE (quorvel_stall_moved (&s));
  EXPECT_EQ (quorvel_stall_bound (&s, -1), 2000);
  EXPECT_FALSE (quorvel_stall_ran_out (&s, 1500));
  quorvel_stall_restart (&s);
  EXPECT_EQ (quorvel_stall_bound (&s, -1), 2000);
}

/* each step: the quiet time ran out at `at`, the element PLAYING for
 * `playing` since its last pause; or, with `moved`, the port moved data */
struct Step {
  const char *what;
  gint64 at;
  gint64 playing;
  bool moved;
  bool warns;                   /* or, with `moved`, reports a recovery */
  gint64 silent;                /* what it says, ns */
  gint next_bound;              /* the next untimed wait's bound, ms */
};

TEST (StallWatch, WarnsAfterTwoPlayingSecondsThenEachMinuteAtMost)
{
  const gint64 forever = G_MAXINT64;
  const Step steps[] = {
    {"paused", 2 * kS, 0, false, false, 0, 2000},
    {"resumed 0.5 s before", 4 * kS, 500 * kMs, false, false, 0, 1500},
    {"2 s of PLAYING", 5500 * kMs, 2 * kS, false, true, 2 * kS, 60000},
    {"a minute later", 65500 * kMs, forever, false, true, 62 * kS, 60000},
    /* a wake-up restarted the quiet time 2 s after that warning */
    {"a pause since", 67500 * kMs, 10 * kS, false, false, 0, 58000},
    {"a minute after the last", 125500 * kMs, forever, false, true, 122 * kS,
        60000},
    {"data again", 130 * kS, 0, true, true, 126500 * kMs, 2000},
    {"quiet anew", 140 * kS, forever, false, true, 2 * kS, 60000},
  };
  QuorvelStall s;
  quorvel_stall_init (&s);
  for (const Step & st : steps) {
    SCOPED_TRACE (st.what);
    gint64 silent = -1;
    if (st.moved) {
      ASSERT_EQ (quorvel_stall_moved (&s), st.warns);
      silent = quorvel_stall_recovered (&s, st.at);
      EXPECT_FALSE (quorvel_stall_moved (&s)) << "recovered twice";
    } else {
      /* the quiet time is used up in one wait or in many */
      quorvel_stall_ran_out (&s, quorvel_stall_bound (&s, -1));
      ASSERT_EQ (quorvel_stall_expired (&s, st.at, st.playing, &silent),
          st.warns);
    }
    if (st.warns) {
      EXPECT_EQ (silent, st.silent);
    }
    EXPECT_EQ (quorvel_stall_bound (&s, -1), st.next_bound);
  }
}

/* a port that was reported silent and then restarted (a new start) has
 * nothing to recover from */
TEST (StallWatch, InitForgetsAReportedStall)
{
  QuorvelStall s;
  quorvel_stall_init (&s);
  gint64 silent = 0;
  quorvel_stall_ran_out (&s, 2000);
  ASSERT_TRUE (quorvel_stall_expired (&s, 10 * kS, G_MAXINT64, &silent));
  quorvel_stall_init (&s);
  EXPECT_FALSE (quorvel_stall_moved (&s));
  EXPECT_EQ (quorvel_stall_bound (&s, -1), 2000);
}

}  // namespace
