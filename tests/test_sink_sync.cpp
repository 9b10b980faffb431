/* quorvelsink with sync=true, on the device double and a test clock: a
 * buffer waits for its running time, a late one is dropped under
 * max-lateness, raw audio holds a block and a margin and starts when its
 * first frame is due, DISCONT keeps what the sink holds, a stalled port
 * keeps no more than the reserve, the EOS waits for the port, and a run
 * follows the clock on a port that takes blocks faster or slower than the
 * clock runs; the default mode writes what it gets, exactly. */
#include <gtest/gtest.h>

#include <gst/base/gstbasesink.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicedouble.h"
#include "gstquorvelsink.h"
#include "testutil.h"

using devdouble::Op;
using testutil::ErrorCollector;
using testutil::kTimeoutMs;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr const char *kS16 =
    "audio/x-raw, format=S16LE, layout=interleaved, channels=1, rate=16000";
constexpr const char *kS32 =
    "audio/x-raw, format=S32LE, layout=interleaved, channels=1, rate=16000";
/* caps that are not audio: the base class's sync alone, no reserve */
constexpr const char *kOther = "application/x-quorvel-test";

constexpr gsize kBlock = 2048;

GstBuffer *
stamped (const Bytes & bytes, GstClockTime pts, GstClockTime duration)
{
  GstBuffer *buf = gst_buffer_new_memdup (bytes.data (), bytes.size ());
  GST_BUFFER_PTS (buf) = pts;
  GST_BUFFER_DURATION (buf) = duration;
  return buf;
}

Bytes
pattern (size_t n, uint8_t seed)
{
  Bytes b (n);
  for (size_t i = 0; i < n; i++)
    b[i] = static_cast<uint8_t> (seed + i * 7);
  return b;
}

class SyncTest : public ::testing::Test {
protected:
  void SetUp () override { devdouble::reset (); }

  void TearDown () override
  {
    if (h) {
      /* renders still waiting are freed by the way to NULL; a stuck one
       * ends the program rather than the run */
      stop_ = true;
      devdouble::set_writable (true);
      errors.reset ();
      GstHarness *harness = h;
      testutil::bounded_call ("harness teardown", [harness] {
            gst_harness_teardown (harness);
            return 0;
          });
      h = nullptr;
      for (auto & t : threads)
        t.join ();
      threads.clear ();
    }
    if (clock)
      gst_object_unref (clock);
    clock = nullptr;
    stop_ = false;
    devdouble::reset ();
  }

  /* the sink between test pads on a test clock at `now`; a render-delay
   * of the application's before the caps */
  void start (bool sync, const char *caps, gint64 max_lateness = -1,
      GstClockTime now = 0, GstClockTime render_delay = 0)
  {
    GstElement *element = gst_element_factory_make ("quorvelsink", nullptr);
    ASSERT_NE (element, nullptr);
    h = gst_harness_new_with_element (element, "sink", nullptr);
    gst_object_unref (element);
    /* after the harness, which turns a sink's sync off */
    g_object_set (h->element, "sync", sync, "max-lateness", max_lateness,
        "render-delay", render_delay, nullptr);
    errors = std::make_unique<ErrorCollector> (h->element);
    gst_harness_use_testclock (h);
    clock = GST_TEST_CLOCK (gst_harness_get_testclock (h));
    if (now > 0)
      gst_test_clock_set_time (clock, now);
    gst_harness_set_src_caps_str (h, caps);
  }

  GstQuorvelSink *sink () { return GST_QUORVEL_SINK (h->element); }

  /* f on a thread the fixture joins after the teardown, which frees a
   * call the element keeps waiting; a future that would wait for it on
   * its own destruction could hang the run */
  template <typename F>
  auto call_async (F f) -> std::future<decltype (f ())>
  {
    using R = decltype (f ());
    auto task = std::make_shared<std::packaged_task<R ()>> (std::move (f));
    auto result = task->get_future ();
    threads.emplace_back ([task] { (*task) (); });
    return result;
  }

  std::future<GstFlowReturn> push_async (GstBuffer * buf)
  {
    GstHarness *harness = h;
    return call_async ([harness, buf] {
          return gst_harness_push (harness, buf);
        });
  }

  /* the answer of a call that must come back within the bound */
  template <typename T>
  T finish (std::future<T> & f, const char *what = "a push")
  {
    if (f.wait_for (std::chrono::milliseconds (kTimeoutMs)) !=
        std::future_status::ready)
      testutil::give_up (what, kTimeoutMs);
    return f.get ();
  }

  /* the clock wait the base class makes next, and its time */
  GstClockTime next_wait ()
  {
    GstTestClock *c = clock;
    return testutil::bounded_call ("a wait on the clock", [c] {
          GstClockID id = nullptr;
          gst_test_clock_wait_for_next_pending_id (c, &id);
          GstClockTime t = gst_clock_id_get_time (id);
          gst_clock_id_unref (id);
          return t;
        });
  }

  /* releases the waits whose time has come, as the clock would */
  void release_waits ()
  {
    while (gst_test_clock_peek_id_count (clock) > 0) {
      GstClockID id = gst_test_clock_process_next_clock_id (clock);
      if (!id)
        break;
      gst_clock_id_unref (id);
    }
  }

  /* releases waits until cond holds; false when it did not in the bound */
  bool drive (const std::function<bool ()> & cond)
  {
    const auto end = std::chrono::steady_clock::now () +
        std::chrono::milliseconds (kTimeoutMs);
    while (!cond ()) {
      if (std::chrono::steady_clock::now () > end)
        return false;
      release_waits ();
      std::this_thread::sleep_for (std::chrono::microseconds (50));
    }
    return true;
  }

  GstHarness *h = nullptr;
  GstTestClock *clock = nullptr;
  std::unique_ptr<ErrorCollector> errors;
  std::vector<std::thread> threads;
  std::atomic<bool> stop_ { false };
};

/* ------------------------------------------------------------------ */
/* the base class's sync */

TEST_F (SyncTest, BufferWaitsForItsRunningTimeOnlyWithSync)
{
  for (bool sync : {false, true}) {
    SCOPED_TRACE (sync ? "sync=true" : "sync=false");
    TearDown ();
    SetUp ();
    start (sync, kOther);
    const Bytes data = pattern (kBlock, 1);

    auto f = push_async (stamped (data, GST_SECOND, 64 * GST_MSECOND));
    if (sync) {
      EXPECT_EQ (next_wait (), GST_SECOND);
      std::this_thread::sleep_for (std::chrono::milliseconds (30));
      EXPECT_TRUE (devdouble::written ().empty ()) << "written before its time";
      EXPECT_TRUE (gst_test_clock_crank (clock));
    }
    EXPECT_EQ (finish (f), GST_FLOW_OK);
    EXPECT_EQ (devdouble::written (), data);
    EXPECT_EQ (gst_test_clock_peek_id_count (clock), 0u);
    EXPECT_EQ (gst_clock_get_time (GST_CLOCK (clock)), sync ? GST_SECOND : 0);
  }
}

TEST_F (SyncTest, LateBufferIsDroppedUnderMaxLatenessAndPlaysWithout)
{
  struct Case {
    gint64 max_lateness;
    bool plays;
  } cases[] = { {-1, true}, {20 * GST_MSECOND, false} };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.max_lateness);
    TearDown ();
    SetUp ();
    /* the clock at 10 s: a buffer of 1 s is 9 s late */
    start (true, kOther, c.max_lateness, 10 * GST_SECOND);
    const Bytes late = pattern (kBlock, 1), in_time = pattern (kBlock, 2);

    auto f = push_async (stamped (late, GST_SECOND, 64 * GST_MSECOND));
    EXPECT_EQ (next_wait (), GST_SECOND);
    release_waits ();
    EXPECT_EQ (finish (f), GST_FLOW_OK);

    /* and the sink plays on with one in time */
    auto g = push_async (stamped (in_time, 10 * GST_SECOND,
            64 * GST_MSECOND));
    EXPECT_EQ (next_wait (), 10 * GST_SECOND);
    release_waits ();
    EXPECT_EQ (finish (g), GST_FLOW_OK);

    Bytes expected = c.plays ? late : Bytes ();
    expected.insert (expected.end (), in_time.begin (), in_time.end ());
    EXPECT_EQ (devdouble::written (), expected);
  }
}

/* with max-lateness the wait on a port that takes nothing ends in time for
 * the next buffer; without, render waits as long as the port does */
TEST_F (SyncTest, WaitOnThePortEndsInTimeForTheNextBufferUnderMaxLateness)
{
  for (gint64 lateness : {(gint64) 20 * GST_MSECOND, (gint64) -1}) {
    SCOPED_TRACE (lateness);
    TearDown ();
    SetUp ();
    start (true, kOther, lateness, 10 * GST_SECOND);
    devdouble::set_writable (false);
    const Bytes a = pattern (kBlock, 1), b = pattern (kBlock, 2);

    auto f = push_async (stamped (a, 10 * GST_SECOND, 64 * GST_MSECOND));
    next_wait ();
    release_waits ();
    if (lateness >= 0) {
      /* the clock stands still: the deadline, 74 ms on it, is as many on
       * the system's */
      EXPECT_EQ (finish (f), GST_FLOW_OK);
      EXPECT_TRUE (devdouble::written ().empty ());
      EXPECT_EQ (gst_adapter_available (sink ()->adapter), kBlock);
      devdouble::set_writable (true);
      auto g = push_async (stamped (b, 10 * GST_SECOND + 64 * GST_MSECOND,
              64 * GST_MSECOND));
      EXPECT_EQ (next_wait (), 10 * GST_SECOND + 64 * GST_MSECOND);
      EXPECT_TRUE (gst_test_clock_crank (clock));
      EXPECT_EQ (finish (g), GST_FLOW_OK);
      Bytes both = a;
      both.insert (both.end (), b.begin (), b.end ());
      EXPECT_EQ (devdouble::written (), both);
    } else {
      ASSERT_TRUE (testutil::wait_until ([] {
            return devdouble::device_polls () >= 1;
          }));
      EXPECT_EQ (f.wait_for (std::chrono::milliseconds (300)),
          std::future_status::timeout) << "render left a port that took nothing";
      devdouble::set_writable (true);
      EXPECT_EQ (finish (f), GST_FLOW_OK);
      EXPECT_EQ (devdouble::written (), a);
    }
  }
}

/* a run that syncs waits on the device as the default does: a flush ends
 * the wait and keeps the bytes */
TEST_F (SyncTest, FlushEndsTheWaitOfARunThatSyncs)
{
  for (const char *caps : {kOther, kS16}) {
    SCOPED_TRACE (caps);
    TearDown ();
    SetUp ();
    /* buffers of 1 s on a clock at 10 s: each rendered once released */
    start (true, caps, -1, 10 * GST_SECOND);
    devdouble::set_writable (false);

    /* enough for a raw run's reserve of two blocks */
    std::vector<std::future<GstFlowReturn>> pushed;
    for (int i = 0; i < 3; i++) {
      pushed.push_back (push_async (stamped (pattern (kBlock, i),
                  GST_SECOND + i * 64 * GST_MSECOND, 64 * GST_MSECOND)));
      ASSERT_TRUE (drive ([&] {
            return pushed.back ().wait_for (std::chrono::seconds (0)) ==
                std::future_status::ready || devdouble::device_polls () >= 1;
          }));
      if (devdouble::device_polls () >= 1)
        break;
    }
    ASSERT_GE (devdouble::device_polls (), 1u) << "render never waited";

    GstHarness *harness = h;
    ASSERT_TRUE (testutil::run_detached ([harness] {
          gst_harness_push_event (harness, gst_event_new_flush_start ());
        }));
    EXPECT_EQ (finish (pushed.back ()), GST_FLOW_FLUSHING);
    EXPECT_TRUE (devdouble::written ().empty ());
    EXPECT_GE (gst_adapter_available (sink ()->adapter), kBlock);
    gst_harness_push_event (h, gst_event_new_flush_stop (TRUE));
  }
}

/* a pause while render waits on the port: on resume the run starts again
 * where it is and writes on, rather than leaving its blocks behind for
 * every pause to pile up */
TEST_F (SyncTest, ResumeAfterAPauseInTheWaitWritesOn)
{
  start (true, kS16, -1, 10 * GST_SECOND);
  devdouble::set_writable (false);
  std::vector<std::future<GstFlowReturn>> pushed;
  Bytes all;
  for (int i = 0; i < 3 && devdouble::device_polls () == 0; i++) {
    const Bytes b = pattern (kBlock, i);
    all.insert (all.end (), b.begin (), b.end ());
    pushed.push_back (push_async (stamped (b,
                GST_SECOND + i * 64 * GST_MSECOND, 64 * GST_MSECOND)));
    ASSERT_TRUE (drive ([&] {
          return pushed.back ().wait_for (std::chrono::seconds (0)) ==
              std::future_status::ready || devdouble::device_polls () >= 2;
        }));
  }
  ASSERT_GE (devdouble::device_polls (), 2u) << "render never waited";

  GstElement *e = h->element;
  for (GstState state : {GST_STATE_PAUSED, GST_STATE_PLAYING}) {
    auto change = call_async ([e, state] {
          return gst_element_set_state (e, state);
        });
    if (!drive ([&] {
          return change.wait_for (std::chrono::seconds (0)) ==
              std::future_status::ready;
        }))
      testutil::give_up (std::string ("the way to ") +
          gst_element_state_get_name (state), kTimeoutMs);
    EXPECT_NE (change.get (), GST_STATE_CHANGE_FAILURE);
  }

  /* the port takes what it is given: render writes every whole block */
  devdouble::set_writable (true);
  EXPECT_EQ (finish (pushed.back ()), GST_FLOW_OK);
  EXPECT_EQ (devdouble::written (), all);
  EXPECT_LT (gst_adapter_available (sink ()->adapter), kBlock);
}

/* ------------------------------------------------------------------ */
/* the reserve of raw audio */

/* a block and a margin of render delay, counted in the delay; the first
 * write waits for the running time of the frame it starts with, not for a
 * number of bytes */
TEST_F (SyncTest, RawAudioHoldsABlockAheadAndStartsWhenItsFirstFrameIsDue)
{
  start (true, kS16);
  GstBaseSink *bsink = GST_BASE_SINK (h->element);
  /* a block of 1024 frames at 16 kHz and 25 ms */
  EXPECT_EQ (gst_base_sink_get_render_delay (bsink), 89 * GST_MSECOND);

  /* handed over that much early; not due yet, and the next buffer is due
   * before it: nothing written, no wait. Buffers of a block: the reserve
   * grows by what they are longer than the margin */
  const Bytes a = pattern (kBlock, 1), b = pattern (kBlock, 2);
  auto f = push_async (stamped (a, GST_SECOND, 64 * GST_MSECOND));
  EXPECT_EQ (next_wait (), GST_SECOND - 89 * GST_MSECOND);
  EXPECT_TRUE (gst_test_clock_crank (clock));
  EXPECT_EQ (finish (f), GST_FLOW_OK);
  EXPECT_TRUE (devdouble::written ().empty ()) << "wrote before its time";
  const GstClockTime delay = gst_base_sink_get_render_delay (bsink);
  EXPECT_EQ (delay, 128 * GST_MSECOND);

  /* the next one: the first frame is due before it, so render waits for
   * that on the clock, and then writes */
  auto g = push_async (stamped (b, GST_SECOND + 64 * GST_MSECOND,
          64 * GST_MSECOND));
  EXPECT_EQ (next_wait (), GST_SECOND + 64 * GST_MSECOND - delay);
  EXPECT_TRUE (gst_test_clock_crank (clock));
  EXPECT_EQ (next_wait (), GST_SECOND) << "the run's first frame's time";
  std::this_thread::sleep_for (std::chrono::milliseconds (30));
  EXPECT_TRUE (devdouble::written ().empty ()) << "wrote before its time";
  EXPECT_TRUE (gst_test_clock_crank (clock));
  EXPECT_EQ (finish (g), GST_FLOW_OK);
  Bytes both = a;
  both.insert (both.end (), b.begin (), b.end ());
  EXPECT_EQ (devdouble::written (), both);
}

/* a longer render-delay than the reserve, the application's, stays: the
 * base class hands each buffer over that early */
TEST_F (SyncTest, ApplicationsLongerRenderDelayStays)
{
  constexpr GstClockTime kDelay = 500 * GST_MSECOND;
  start (true, kS16, -1, 0, kDelay);
  GstBaseSink *bsink = GST_BASE_SINK (h->element);
  EXPECT_EQ (gst_base_sink_get_render_delay (bsink), kDelay) <<
      "changed when the caps came";

  auto f = push_async (stamped (pattern (kBlock, 1), GST_SECOND,
          64 * GST_MSECOND));
  EXPECT_EQ (next_wait (), GST_SECOND - kDelay);
  EXPECT_TRUE (gst_test_clock_crank (clock));
  EXPECT_EQ (finish (f), GST_FLOW_OK);
  EXPECT_EQ (gst_base_sink_get_render_delay (bsink), kDelay) <<
      "changed when the run began";
}

/* without a duration a buffer ends after its frames in the caps' format,
 * where the base class times the end of stream */
TEST_F (SyncTest, BufferWithoutADurationEndsAfterTheCapsFrames)
{
  for (const char *caps : {kS32, "audio/x-raw, format=S16LE, "
            "layout=interleaved, channels=2, rate=16000"}) {
    SCOPED_TRACE (caps);
    TearDown ();
    SetUp ();
    start (true, caps);
    /* 800 frames of 4 bytes: 50 ms */
    auto f = push_async (stamped (pattern (3200, 1), GST_SECOND,
            GST_CLOCK_TIME_NONE));
    next_wait ();
    EXPECT_TRUE (gst_test_clock_crank (clock));
    EXPECT_EQ (finish (f), GST_FLOW_OK);
    /* the reserve grows with the longest buffer once it is seen */
    const GstClockTime delay = gst_base_sink_get_render_delay (GST_BASE_SINK
        (h->element));

    GstHarness *harness = h;
    auto eos = call_async ([harness] {
          return gst_harness_push_event (harness, gst_event_new_eos ()) != 0;
        });
    EXPECT_EQ (next_wait (), GST_SECOND + 50 * GST_MSECOND - delay);
    /* ended by a flush: no call may outlive its harness */
    testutil::bounded_call ("a flush", [harness] {
          return gst_harness_push_event (harness,
              gst_event_new_flush_start ()) != 0;
        });
    finish (eos, "the end of stream after a flush");
  }
}

/* a port that takes nothing under max-lateness: each render waits until
 * the next buffer is due (plus half the lateness) and no longer, and what
 * became late is dropped, so that the sink holds its reserve and no more */
TEST_F (SyncTest, AStalledPortHoldsTheReserveUnderMaxLateness)
{
  const GstClockTime lateness = 20 * GST_MSECOND;
  start (true, kS16, lateness, 10 * GST_SECOND);
  devdouble::set_writable (false);
  const GstClockTime delay = gst_base_sink_get_render_delay (GST_BASE_SINK
      (h->element));
  const GstClockTime step = 20 * GST_MSECOND;
  double longest = 0;
  size_t most = 0;
  /* buffers of 20 ms from 11 s on, each handed over at its time */
  for (int k = 0; k < 40; k++) {
    const GstClockTime pts = 11 * GST_SECOND + k * step;
    auto f = push_async (stamped (pattern (640, k), pts, step));
    EXPECT_EQ (next_wait (), pts - delay);
    const auto t0 = std::chrono::steady_clock::now ();
    /* the clock to each wait's time: the base class's for the buffer, and
     * once the sink's for the run's first frame */
    ASSERT_TRUE (drive ([&] {
          if (gst_test_clock_peek_id_count (clock) > 0)
            gst_test_clock_crank (clock);
          return f.wait_for (std::chrono::seconds (0)) ==
              std::future_status::ready;
        }));
    EXPECT_EQ (f.get (), GST_FLOW_OK);
    longest = std::max (longest, std::chrono::duration<double,
            std::milli> (std::chrono::steady_clock::now () - t0).count ());
    most = std::max (most, gst_adapter_available (sink ()->adapter));
  }
  EXPECT_TRUE (devdouble::written ().empty ());
  /* the clock stands still here: the wait is the next buffer's time plus
   * half the lateness less the clock, on the system's clock: 30 ms */
  EXPECT_LT (longest, 150) << "a render waited past the next buffer's time";
  /* the reserve, the lateness and a buffer of 16-bit mono at 16 kHz */
  EXPECT_LE (most, static_cast<size_t> ((delay + lateness + step) * 32000 /
              GST_SECOND) + 2);
  EXPECT_GT (most, kBlock);
}

/* with sync a DISCONT keeps what the sink holds: the stamps place the next
 * buffer, a gap in them is silence of its length */
TEST_F (SyncTest, DiscontKeepsWhatTheSinkHoldsAndAGapIsSilence)
{
  start (true, kS16, -1, 10 * GST_SECOND);
  devdouble::set_writable (false);
  const Bytes a = pattern (1600, 1), b = pattern (3000, 2);
  /* 50 ms, then 10 ms later a buffer marked DISCONT */
  auto f = push_async (stamped (a, GST_SECOND, 50 * GST_MSECOND));
  ASSERT_TRUE (drive ([&] {
        return f.wait_for (std::chrono::seconds (0)) ==
            std::future_status::ready;
      }));
  EXPECT_EQ (f.get (), GST_FLOW_OK);
  GstBuffer *later = stamped (b, GST_SECOND + 60 * GST_MSECOND,
      GST_CLOCK_TIME_NONE);
  GST_BUFFER_FLAG_SET (later, GST_BUFFER_FLAG_DISCONT);
  auto g = push_async (later);
  ASSERT_TRUE (drive ([] { return devdouble::device_polls () >= 1; }));
  devdouble::set_writable (true);
  ASSERT_TRUE (drive ([&] {
        return g.wait_for (std::chrono::seconds (0)) ==
            std::future_status::ready;
      }));
  EXPECT_EQ (g.get (), GST_FLOW_OK);

  Bytes expected = a;
  expected.resize (expected.size () + 320, 0);
  expected.insert (expected.end (), b.begin (), b.end ());
  expected.resize (expected.size () / kBlock * kBlock);
  EXPECT_EQ (devdouble::written (), expected);
  EXPECT_EQ (gst_adapter_available (sink ()->adapter),
      1600 + 320 + 3000 - expected.size ());
}

/* a change of sync on a playing sink takes effect with the next buffer,
 * not at the next pause */
TEST_F (SyncTest, AChangeOfSyncTakesEffectWithTheNextBuffer)
{
  start (false, kS16);
  const Bytes a = pattern (kBlock, 1), b = pattern (kBlock, 2);
  auto f = push_async (stamped (a, 5 * GST_SECOND, 64 * GST_MSECOND));
  EXPECT_EQ (finish (f), GST_FLOW_OK);
  EXPECT_EQ (devdouble::written (), a) << "sync off waits for nothing";

  g_object_set (h->element, "sync", TRUE, nullptr);
  auto g = push_async (stamped (b, 6 * GST_SECOND, 64 * GST_MSECOND));
  /* the base class times it; the run that then begins holds a reserve */
  EXPECT_EQ (next_wait (), 6 * GST_SECOND);
  EXPECT_EQ (devdouble::written (), a);
  ASSERT_TRUE (drive ([&] {
        if (gst_test_clock_peek_id_count (clock) > 0)
          gst_test_clock_crank (clock);
        return g.wait_for (std::chrono::seconds (0)) ==
            std::future_status::ready;
      }));
  EXPECT_EQ (g.get (), GST_FLOW_OK);
  EXPECT_GT (gst_base_sink_get_render_delay (GST_BASE_SINK (h->element)),
      0u) << "raw audio with sync on holds a reserve";
}

class EndOfStream : public SyncTest, public ::testing::WithParamInterface<bool>
{
};

/* the EOS goes on once the port has played the last block: in both modes
 * the sink waits for the device to take it (ready for another block) and
 * for what it then holds to play; a flush ends that wait at once */
TEST_P (EndOfStream, GoesOnOnceThePortHasTakenTheLastBlock)
{
  const bool sync = GetParam ();
  for (bool flush : { false, true }) {
    SCOPED_TRACE (flush ? "flushed" : "played out");
    TearDown ();
    SetUp ();
    start (sync, kS16, -1, 10 * GST_SECOND);
    const Bytes data = pattern (1000, 3);
    /* the device keeps the final block, as a port plays it */
    devdouble::Reply take;
    take.value = kBlock;
    take.writable_after = 0;
    devdouble::script (Op::Write, take);
    auto f = push_async (stamped (data, GST_SECOND, GST_CLOCK_TIME_NONE));
    ASSERT_TRUE (drive ([&] {
          return f.wait_for (std::chrono::seconds (0)) ==
              std::future_status::ready;
        }));
    EXPECT_EQ (f.get (), GST_FLOW_OK);

    GstHarness *harness = h;
    auto eos = call_async ([harness] {
          return gst_harness_push_event (harness, gst_event_new_eos ()) != 0;
        });
    ASSERT_TRUE (drive ([] {
          return devdouble::written ().size () >= kBlock;
        }));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    EXPECT_EQ (eos.wait_for (std::chrono::seconds (0)),
        std::future_status::timeout) << "EOS before the port took the block";
    if (flush) {
      ASSERT_TRUE (testutil::run_detached ([harness] {
            gst_harness_push_event (harness, gst_event_new_flush_start ());
          }));
      finish (eos, "the end of stream");
      gst_harness_push_event (h, gst_event_new_flush_stop (TRUE));
      continue;
    }
    devdouble::set_writable (true);
    EXPECT_TRUE (finish (eos, "the end of stream"));
  }
}

INSTANTIATE_TEST_SUITE_P (Modes, EndOfStream, ::testing::Values (false, true),
    [](const auto & info) {
      return std::string (info.param ? "Sync" : "Default");
    });

TEST_F (SyncTest, DefaultModeAsksNoReserveAndNoClock)
{
  start (false, kS16);
  EXPECT_EQ (gst_base_sink_get_render_delay (GST_BASE_SINK (h->element)), 0u);
  const Bytes data = pattern (3 * kBlock + 100, 4);
  auto f = push_async (stamped (data, 5 * GST_SECOND, GST_SECOND));
  EXPECT_EQ (finish (f), GST_FLOW_OK);
  EXPECT_EQ (gst_test_clock_peek_id_count (clock), 0u);
  EXPECT_TRUE (devdouble::written () ==
      Bytes (data.begin (), data.begin () + 3 * kBlock));
}

/* ------------------------------------------------------------------ */
/* following the clock on a drifting port */

/* A port whose crystal runs `ppm` fast or slow: block m is accepted at
 * clock time start + m block durations / (1 + ppm/1e6), each only once the
 * sink waits for it. Buffers of 50 ms of a ramp are all late, so render
 * always has the next block ready: the port alone sets the pace, as it
 * does for the reserve in a live pipeline. The ramp: frame n holds 256 n in
 * 32 bits, so that a resampled frame holds where it lies, and 4n (wrapping)
 * in 16, which only the default mode plays (its wraps ring through a
 * resampler). */
struct Played {
  std::vector<GstClockTime> accepted;   /* per block */
  std::vector<double> first;            /* the input frame heading it */
  std::vector<double> frames;           /* where each written one lies */
  int unreadable = 0;                   /* 16-bit samples at the wrap */
  int kept = 0;                         /* buffers still referenced */
};

class FollowTest : public SyncTest,
    public ::testing::WithParamInterface<std::tuple<bool, const char *,
        double>> {
protected:
  Played simulate (bool sync, const char *caps, double ppm, double seconds)
  {
    const bool s16 = strstr (caps, "S16") != nullptr;
    const gint width = s16 ? 2 : 4;
    const gint64 block_frames = kBlock / width;
    const gint64 buffer_frames = 800;
    const GstClockTime start_at = 100 * GST_SECOND;
    const double period = (double) block_frames / 16000 * GST_SECOND /
        (1 + ppm / 1e6);
    const int blocks = (int) (seconds * 16000 / block_frames);
    /* a run that syncs looks at the port before it waits */
    const size_t polls_per_block = sync ? 2 : 1;

    start (sync, caps, -1, start_at);
    devdouble::set_writable (false);
    std::atomic<bool> pusher_done { false };
    /* every 50th buffer, with a reference of ours to see it released */
    std::vector<GstBuffer *> watched;
    std::mutex watched_lock;
    threads.emplace_back ([&, this] {
          for (gint64 k = 0; !stop_; k++) {
            std::vector<uint8_t> bytes (buffer_frames * width);
            for (gint64 i = 0; i < buffer_frames; i++) {
              const gint64 n = k * buffer_frames + i;
              if (s16) {
                const gint16 v = static_cast<gint16> ((4 * n) & 0xffff);
                memcpy (&bytes[i * 2], &v, 2);
              } else {
                const gint32 v = static_cast<gint32> (256 * n);
                memcpy (&bytes[i * 4], &v, 4);
              }
            }
            GstBuffer *buf = stamped (bytes, k * 50 * GST_MSECOND,
                50 * GST_MSECOND);
            if (k % 50 == 49) {
              std::lock_guard<std::mutex> guard (watched_lock);
              watched.push_back (gst_buffer_ref (buf));
            }
            if (gst_harness_push (h, buf) != GST_FLOW_OK)
              break;
          }
          pusher_done = true;
        });

    Played run;
    for (int m = 0; m < blocks; m++) {
      if (!drive ([&] {
            return devdouble::device_polls () >= polls_per_block * (m + 1);
          })) {
        ADD_FAILURE () << "the sink did not wait for block " << m;
        break;
      }
      const GstClockTime at = start_at + GST_MSECOND +
          (GstClockTime) llround (m * period);
      gst_test_clock_set_time (clock, at);
      run.accepted.push_back (at);
      devdouble::Reply take;
      take.value = kBlock;
      take.writable_after = 0;
      devdouble::script (Op::Write, take);
      devdouble::set_writable (true);
      if (!drive ([&] {
            return devdouble::count (Op::Write) >= (size_t) m + 1;
          })) {
        ADD_FAILURE () << "block " << m << " was not written";
        break;
      }
    }
    stop_ = true;
    devdouble::set_writable (true);
    EXPECT_TRUE (drive ([&] { return pusher_done.load (); }));
    {
      /* the written ones are released: not one reference kept of them, nor
       * of what the correction made of them */
      std::lock_guard<std::mutex> guard (watched_lock);
      for (size_t i = 0; i + 4 < watched.size (); i++)
        run.kept += GST_MINI_OBJECT_REFCOUNT_VALUE (watched[i]) > 1;
      for (GstBuffer *b : watched)
        gst_buffer_unref (b);
    }

    /* the input frame each written frame carries */
    const Bytes out = devdouble::written ();
    const size_t n_out = run.accepted.size () * block_frames;
    double expect = 0;
    for (size_t j = 0; j < n_out && (j + 1) * width <= out.size (); j++) {
      double at;
      if (s16) {
        gint16 v;
        memcpy (&v, &out[j * 2], 2);
        /* the ramp wraps at 16 bits: read near the frame expected */
        const gint64 near = std::llround (expect);
        const gint16 off = (gint16) (v - (gint16) ((4 * near) & 0xffff));
        at = near + off / 4.0;
        if (j > 0 && std::abs (off) > 8) {
          run.unreadable++;
          at = expect;
        }
      } else {
        gint32 v;
        memcpy (&v, &out[j * 4], 4);
        at = v / 256.0;
      }
      run.frames.push_back (at);
      expect = at + 1;
    }
    for (size_t m = 0; m < run.accepted.size (); m++)
      run.first.push_back (m * block_frames < run.frames.size () ?
          run.frames[m * block_frames] : -1.0);
    return run;
  }
};

/* the delay of block m: accepted at, against its first frame's running
 * time (frame n at n / 16 kHz) */
gint64
delay_of (const Played & r, size_t m)
{
  return (gint64) r.accepted[m] - (gint64) (r.first[m] * GST_SECOND / 16000);
}

TEST_P (FollowTest, DelayHeldWithoutCuttingOrRepeatingAFrame)
{
  const bool sync = std::get<0> (GetParam ());
  const char *caps = std::get<1> (GetParam ());
  const double ppm = std::get<2> (GetParam ());
  const double seconds = 40;
  Played r = simulate (sync, caps, ppm, seconds);
  ASSERT_GE (r.accepted.size (), 100u);
  ASSERT_EQ (r.first.back () >= 0, true) << "fewer frames than blocks";
  EXPECT_EQ (r.kept, 0) << "buffers kept after they were written";

  /* the delay after 10 s and at the end */
  size_t at10 = 0;
  while (r.accepted[at10] - r.accepted[0] < 10 * GST_SECOND)
    at10++;
  const gint64 after10 = delay_of (r, at10);
  gint64 worst = 0;
  for (size_t m = at10; m < r.accepted.size (); m++)
    worst = std::max<gint64> (worst, std::llabs (delay_of (r, m) - after10));
  const gint64 end = delay_of (r, r.accepted.size () - 1);

  /* frame to frame one step of the input at the ratio, never a frame cut,
   * repeated or jumped; the default mode writes every frame as it came */
  gint64 off_step = 0;
  for (size_t j = 1; j < r.frames.size (); j++) {
    const double step = r.frames[j] - r.frames[j - 1];
    if (std::fabs (step - 1) > (sync ? 0.01 : 0))
      off_step++;
  }
  EXPECT_EQ (off_step, 0) << "frames cut, repeated or jumped";
  EXPECT_EQ (r.frames.front (), 0);
  EXPECT_LE (r.unreadable, 2 * (int) (r.frames.size () / 16384 + 1));
  /* frames written beyond what they carry of the input */
  const double added = (r.frames.size () - 1) -
      (r.frames.back () - r.frames.front ());

  /* what the drift does in the 30 s after the first 10 */
  const double drift_ns = ppm / 1e6 * (seconds - 10) * GST_SECOND;
  if (!sync) {
    /* as before: the delay goes with the port, every byte as it came */
    EXPECT_EQ (added, 0);
    EXPECT_NEAR ((double) (after10 - end), drift_ns, 2.0 * GST_MSECOND);
    return;
  }
  EXPECT_LE (worst, 3 * GST_MSECOND) << "the delay moved by " << worst / 1e6
      << " ms after 10 s, uncorrected it would by " << drift_ns / 1e6;
  /* a fast port gets frames added, a slow one loses some, about what the
   * drift asks over the whole run */
  const double owed = ppm / 1e6 * r.frames.size ();
  EXPECT_NEAR (added, owed, 0.5 * std::fabs (owed));
}

INSTANTIATE_TEST_SUITE_P (Ports, FollowTest, ::testing::Values (
        std::make_tuple (true, kS32, 1000.0),
        std::make_tuple (true, kS32, -1000.0),
        std::make_tuple (false, kS16, 1000.0)),
    [](const ::testing::TestParamInfo<FollowTest::ParamType> & info) {
      std::string name = std::get<0> (info.param) ? "Sync" : "Default";
      name += strstr (std::get<1> (info.param), "S16") ? "S16" : "S32";
      name += std::get<2> (info.param) > 0 ? "FastPort" : "SlowPort";
      return name;
    });

}  // namespace
