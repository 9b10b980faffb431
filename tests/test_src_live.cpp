/* quorvelsrc in live pipelines, on the device double: running-time stamps
 * with do-timestamp on clocks other than the system's monotonic one, the
 * caps it adopts from downstream, and its LATENCY answer. */
#include <gst/check/gsttestclock.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <ostream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "devicedouble.h"
#include "gstquorvelsrc.h"
#include "testutil.h"

using devdouble::Op;
using devdouble::Reply;
using testutil::kTimeoutMs;

namespace {

gint64
clock_ns (clockid_t id)
{
  struct timespec ts;
  clock_gettime (id, &ts);
  return static_cast<gint64> (ts.tv_sec) * GST_SECOND + ts.tv_nsec;
}

/* a read of one whole block captured at `ns` (CLOCK_MONOTONIC) */
Reply
read_at (int bytes, gint64 ns)
{
  Reply r;
  r.value = bytes;
  r.tv.tv_sec = ns / GST_SECOND;
  r.tv.tv_usec = (ns % GST_SECOND) / 1000;
  return r;
}

gint64
tv_ns (const Reply & r)
{
  return static_cast<gint64> (r.tv.tv_sec) * GST_SECOND +
      static_cast<gint64> (r.tv.tv_usec) * 1000;
}

/* downstream: answers caps queries with fixed or open caps of the test's
 * choosing (ANY when none) and keeps what arrives */
class Peer {
public:
  explicit Peer (const char *caps)
  {
    if (caps && *caps)
      caps_ = gst_caps_from_string (caps);
    pad = gst_pad_new ("sink", GST_PAD_SINK);
    gst_object_ref_sink (pad);
    g_object_set_data (G_OBJECT (pad), "peer", this);
    gst_pad_set_chain_function (pad, chain);
    gst_pad_set_query_function (pad, query);
    gst_pad_set_event_function (pad, event);
    gst_pad_set_active (pad, TRUE);
  }
  ~Peer ()
  {
    gst_pad_set_active (pad, FALSE);
    for (GstBuffer *b : buffers_)
      gst_buffer_unref (b);
    if (caps_)
      gst_caps_unref (caps_);
    gst_object_unref (pad);
  }

  /* what the next caps query answers */
  void set_caps (const char *caps)
  {
    std::lock_guard<std::mutex> g (lock_);
    if (caps_)
      gst_caps_unref (caps_);
    caps_ = caps && *caps ? gst_caps_from_string (caps) : nullptr;
  }

  /* the first n buffers (referenced by the peer), waiting up to the bound */
  std::vector<GstBuffer *> wait_buffers (size_t n)
  {
    std::unique_lock<std::mutex> g (lock_);
    changed_.wait_for (g, std::chrono::milliseconds (kTimeoutMs),
        [&] { return buffers_.size () >= n; });
    return buffers_;
  }

  GstPad *pad;

private:
  static Peer *self (GstPad * pad)
  {
    return static_cast<Peer *> (g_object_get_data (G_OBJECT (pad), "peer"));
  }
  static GstFlowReturn chain (GstPad * pad, GstObject *, GstBuffer * buf)
  {
    Peer *p = self (pad);
    std::lock_guard<std::mutex> g (p->lock_);
    p->buffers_.push_back (buf);
    p->changed_.notify_all ();
    return GST_FLOW_OK;
  }
  static gboolean event (GstPad *, GstObject *, GstEvent * ev)
  {
    gst_event_unref (ev);
    return TRUE;
  }
  static gboolean query (GstPad * pad, GstObject * parent, GstQuery * q)
  {
    Peer *p = self (pad);
    if (GST_QUERY_TYPE (q) == GST_QUERY_CAPS) {
      std::lock_guard<std::mutex> g (p->lock_);
      if (p->caps_) {
        gst_query_set_caps_result (q, p->caps_);
        return TRUE;
      }
    }
    return gst_pad_query_default (pad, parent, q);
  }

  GstCaps *caps_ = nullptr;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<GstBuffer *> buffers_;
};

/* a source linked to a Peer, not in a bin: the test gives it its clock and
 * base time, which no pipeline then changes */
class LiveSrc : public ::testing::Test {
protected:
  /* the element decides its time base at construction, from the system
   * clock of that moment */
  void link (const char *caps, bool realtime_domain = false)
  {
    devdouble::reset ();
    if (realtime_domain) {
      GstClock *system = GST_CLOCK (gst_object_ref_sink (g_object_new
              (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME,
                  nullptr)));
      gst_system_clock_set_default (system);
      gst_object_unref (system);
    }
    element = gst_element_factory_make ("quorvelsrc", nullptr);
    if (realtime_domain)
      gst_system_clock_set_default (nullptr);
    ASSERT_NE (element, nullptr);
    gst_object_ref_sink (element);
    peer = new Peer (caps);
    GstPad *srcpad = gst_element_get_static_pad (element, "src");
    ASSERT_EQ (gst_pad_link (srcpad, peer->pad), GST_PAD_LINK_OK);
    gst_object_unref (srcpad);
  }

  void TearDown () override
  {
    if (element) {
      EXPECT_NE (set_state (GST_STATE_NULL), GST_STATE_CHANGE_FAILURE);
      gst_object_unref (element);
    }
    delete peer;
    if (clock)
      gst_object_unref (clock);
    devdouble::reset ();
  }

  /* a state change that does not come back within the bound ends the
   * program with a message instead of hanging the suite */
  GstStateChangeReturn set_state (GstState state)
  {
    auto f = std::async (std::launch::async, [this, state] {
          return gst_element_set_state (element, state);
        });
    if (f.wait_for (std::chrono::milliseconds (kTimeoutMs)) !=
        std::future_status::ready) {
      fprintf (stderr, "HANG: set_state (%s)\n",
          gst_element_state_get_name (state));
      fflush (stderr);
      std::abort ();
    }
    return f.get ();
  }

  /* answers the element's LATENCY query, with `live` and the bounds */
  bool latency (gboolean * live, GstClockTime * min, GstClockTime * max)
  {
    GstQuery *q = gst_query_new_latency ();
    GstPad *srcpad = gst_element_get_static_pad (element, "src");
    bool ok = gst_pad_query (srcpad, q);
    gst_object_unref (srcpad);
    gst_query_parse_latency (q, live, min, max);
    gst_query_unref (q);
    return ok;
  }

  GstElement *element = nullptr;
  Peer *peer = nullptr;
  GstClock *clock = nullptr;
};

enum class ClockKind { Test, Realtime, Monotonic };

struct StampCase {
  const char *name;
  ClockKind kind;
  const char *caps;             /* what downstream fixes; "" none */
  bool do_timestamp;
  GstClockTime duration;        /* of a 2048-byte block; NONE unset */
  bool realtime_domain = false; /* built while the system clock is REALTIME */
};

void
PrintTo (const StampCase & c, std::ostream * os)
{
  *os << c.name;
}

const GstClockTime kBlock16k = 64 * GST_MSECOND;

class LiveStamp : public LiveSrc,
    public ::testing::WithParamInterface<StampCase> {
};

/* re-timestamp: blocks captured 300 ms before the start land at the
 * running time of that instant on the element's clock, whatever the clock
 * runs on */
TEST_P (LiveStamp, CarriesTheCaptureTimeOntoTheElementsClock)
{
  const StampCase c = GetParam ();
  link (c.caps, c.realtime_domain);
  ASSERT_EQ (GST_QUORVEL_SRC (element)->clock_domain, c.realtime_domain ?
      QUORVEL_CLOCK_REALTIME : QUORVEL_CLOCK_MONOTONIC);
  g_object_set (element, "rate", 16000, "do-timestamp", c.do_timestamp,
      nullptr);
  gst_util_set_object_arg (G_OBJECT (element), "slave-method",
      "re-timestamp");

  gint64 offset = 0;            /* the element's clock minus monotonic */
  switch (c.kind) {
    case ClockKind::Test:
      /* stands still, far from any system clock's reading */
      clock = gst_test_clock_new_with_start_time (5000 * GST_SECOND);
      break;
    case ClockKind::Realtime:
      clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
              GST_CLOCK_TYPE_REALTIME, nullptr));
      offset = clock_ns (CLOCK_REALTIME) - clock_ns (CLOCK_MONOTONIC);
      break;
    case ClockKind::Monotonic:
      clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
              GST_CLOCK_TYPE_MONOTONIC, nullptr));
      break;
  }
  /* clocks come without a floating reference */
  if (g_object_is_floating (clock))
    gst_object_ref_sink (clock);
  const GstClockTime now = gst_clock_get_time (clock);
  const GstClockTime base = now - 2 * GST_SECOND;
  gst_element_set_clock (element, clock);
  gst_element_set_base_time (element, base);

  /* three blocks, the first two 64 ms apart, all in the past */
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC);
  std::vector<Reply> reads = {
    read_at (2048, mono0 - 300 * GST_MSECOND),
    read_at (2048, mono0 - 236 * GST_MSECOND),
    read_at (2048, mono0 - 172 * GST_MSECOND),
  };
  for (const Reply & r : reads)
    devdouble::script (Op::Read, r);

  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (reads.size ());
  const gint64 mono1 = clock_ns (CLOCK_MONOTONIC);
  ASSERT_GE (got.size (), reads.size ());

  for (size_t i = 0; i < reads.size (); i++) {
    GstBuffer *b = got[i];
    const gint64 captured = tv_ns (reads[i]);
    SCOPED_TRACE ("block " + std::to_string (i));
    /* in both modes the absolute capture time of the first sample rides
     * along: a block at the port's rate before the last read */
    GstCaps *ref = gst_caps_from_string (c.realtime_domain ?
        "timestamp/x-unix" : "timestamp/x-monotonic");
    GstReferenceTimestampMeta *meta =
        gst_buffer_get_reference_timestamp_meta (b, ref);
    gst_caps_unref (ref);
    ASSERT_NE (meta, nullptr);
    const gint64 domain = c.realtime_domain ?
        GST_QUORVEL_SRC (element)->clock_offset : 0;
    EXPECT_EQ (meta->timestamp, static_cast<GstClockTime> (captured + domain) -
        (GST_CLOCK_TIME_IS_VALID (c.duration) ? c.duration : kBlock16k));
    if (!c.do_timestamp) {
      /* the absolute capture time, untouched by clock and base time */
      EXPECT_EQ (GST_BUFFER_PTS (b), static_cast<GstClockTime> (captured));
      EXPECT_FALSE (GST_BUFFER_DTS_IS_VALID (b));
      EXPECT_FALSE (GST_BUFFER_DURATION_IS_VALID (b));
      continue;
    }
    ASSERT_TRUE (GST_BUFFER_PTS_IS_VALID (b));
    EXPECT_EQ (GST_BUFFER_DTS (b), GST_BUFFER_PTS (b));
    EXPECT_EQ (GST_BUFFER_DURATION (b), c.duration);
    const gint64 shift = GST_CLOCK_TIME_IS_VALID (c.duration) ?
        static_cast<gint64> (c.duration) : 0;
    const gint64 pts = static_cast<gint64> (GST_BUFFER_PTS (b));
    if (c.kind == ClockKind::Test) {
      /* the clock stood at `now` while the element read the monotonic
       * clock somewhere between mono0 and mono1 */
      const gint64 at_most = static_cast<gint64> (now - base) -
          (mono0 - captured) - shift;
      const gint64 at_least = static_cast<gint64> (now - base) -
          (mono1 - captured) - shift;
      EXPECT_LE (pts, at_most + 1);
      EXPECT_GE (pts, at_least - 1);
    } else {
      /* a running clock: the capture instant itself, on that clock */
      const gint64 want = captured + offset - static_cast<gint64> (base) -
          shift;
      EXPECT_NEAR (pts, want, 20 * GST_MSECOND);
    }
  }
  if (c.do_timestamp) {
    /* a clock that stands still takes the time between the two stampings
     * off the step; a running one leaves the capture times' 64 ms */
    const gint64 step = static_cast<gint64> (GST_BUFFER_PTS (got[1]) -
        GST_BUFFER_PTS (got[0]));
    const gint64 slack = c.kind == ClockKind::Test ? mono1 - mono0 :
        5 * GST_MSECOND;
    EXPECT_LE (step, 64 * GST_MSECOND + 5 * GST_MSECOND);
    EXPECT_GE (step, 64 * GST_MSECOND - slack - GST_MSECOND);
  }
}

INSTANTIATE_TEST_SUITE_P (Clocks, LiveStamp, ::testing::Values (
        StampCase { "TestClockRawAudio", ClockKind::Test,
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved",
            true, kBlock16k },
        StampCase { "TestClockNoCaps", ClockKind::Test, "", true,
            GST_CLOCK_TIME_NONE },
        StampCase { "TestClockOtherCaps", ClockKind::Test,
            "application/x-quorvel-test", true, GST_CLOCK_TIME_NONE },
        /* 1024 samples at the port's 16000 Hz, whatever rate the caps
         * claim */
        StampCase { "RealtimeCaps8k", ClockKind::Realtime,
            "audio/x-raw,format=S16LE,channels=1,rate=8000,layout=interleaved",
            true, kBlock16k },
        /* absolute stamps of this element would be realtime ones; running
         * times stay on the pipeline's clock */
        StampCase { "RealtimeDomainOnARealtimeClock", ClockKind::Realtime,
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved",
            true, kBlock16k, true },
        StampCase { "MonotonicRawAudio", ClockKind::Monotonic,
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved",
            true, kBlock16k },
        StampCase { "DefaultModeOnATestClock", ClockKind::Test,
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved",
            false, GST_CLOCK_TIME_NONE }),
    [](const auto & info) { return std::string (info.param.name); });

/* a block that takes two reads is stamped from the read that completed it;
 * what was captured before the PLAYING period began is not delivered: a
 * block wholly before it is dropped, the block that holds its beginning
 * starts there, and the stream after them is gapless. Blocks of a second,
 * so that how long the element takes (qemu, a loaded machine) moves no
 * block across the period's start */
TEST_F (LiveSrc, StampsFromTheLastReadAndDropsWhatCameBeforePlaying)
{
  constexpr gsize kSize = 32000;
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  devdouble::set_rwsize (kSize);
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  gst_util_set_object_arg (G_OBJECT (element), "slave-method",
      "re-timestamp");
  clock = gst_test_clock_new_with_start_time (100 * GST_SECOND);
  gst_element_set_clock (element, clock);
  gst_element_set_base_time (element, 99 * GST_SECOND);
  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_DEBUG);

  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC);
  /* 3 s ago: running time -2 s, wholly before the period */
  devdouble::script (Op::Read, read_at (kSize, mono0 - 3 * GST_SECOND));
  /* ends half a second into the period: its first half came before */
  const Reply straddles = read_at (kSize, mono0 - 500 * GST_MSECOND);
  devdouble::script (Op::Read, straddles);
  /* the next block in two reads; the first one's time must not count */
  devdouble::script (Op::Read, read_at (kSize / 2, mono0 - 2 * GST_SECOND));
  devdouble::script (Op::Read, read_at (kSize / 2,
          mono0 + 500 * GST_MSECOND));

  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (2);
  const gint64 mono1 = clock_ns (CLOCK_MONOTONIC);
  ASSERT_GE (got.size (), 2u);

  /* the clock stood at 1 s of running time while the element read the
   * monotonic clock somewhere between mono0 and mono1 */
  const gint64 late = mono1 - mono0;
  const GstClockTime sample = GST_SECOND / 16000;
  GstBuffer *held = got[0];
  EXPECT_LT (GST_BUFFER_PTS (held), sample);
  EXPECT_EQ (GST_BUFFER_DTS (held), GST_BUFFER_PTS (held));
  const gint64 end = static_cast<gint64> (GST_BUFFER_PTS (held) +
      GST_BUFFER_DURATION (held));
  EXPECT_LE (end, 500 * GST_MSECOND + 1);
  EXPECT_GE (end, 500 * GST_MSECOND - late - 1);
  const gsize size = gst_buffer_get_size (held);
  EXPECT_EQ (size % 2, 0u);
  EXPECT_NEAR (static_cast<double> (size), 2.0 * end * 16000 / GST_SECOND, 4);
  EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (held, GST_BUFFER_FLAG_DISCONT));
  /* the tail of the second block: the double counts bytes from 0 */
  GstMapInfo map;
  ASSERT_TRUE (gst_buffer_map (held, &map, GST_MAP_READ));
  for (gsize i = 0; i < map.size; i++)
    ASSERT_EQ (map.data[i], static_cast<guint8> (2 * kSize - size + i)) <<
        "byte " << i;
  gst_buffer_unmap (held, &map);
  /* the capture time it carries is that of its first delivered sample */
  GstCaps *ref = gst_caps_from_string ("timestamp/x-monotonic");
  GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (held, ref);
  gst_caps_unref (ref);
  ASSERT_NE (meta, nullptr);
  EXPECT_NEAR (static_cast<double> (meta->timestamp),
      static_cast<double> (tv_ns (straddles) -
          static_cast<gint64> (size / 2) * GST_SECOND / 16000),
      static_cast<double> (sample));
  /* OFFSET counts the samples delivered: the first one is 0 */
  EXPECT_EQ (GST_BUFFER_OFFSET (held), 0u);
  EXPECT_EQ (GST_BUFFER_OFFSET_END (held), size / 2);
  bool traced = false;
  for (auto & l : log.lines ())
    traced |= l.level == GST_LEVEL_DEBUG &&
        l.message.rfind ("dropped 1 blocks and ", 0) == 0;
  EXPECT_TRUE (traced) << "no trace of the dropped block";

  /* whole, where the last one ended: to within a sample and the time the
   * two stampings were apart, which a clock that stands still does not
   * count */
  GstBuffer *next = got[1];
  EXPECT_EQ (gst_buffer_get_size (next), kSize);
  EXPECT_EQ (GST_BUFFER_OFFSET (next), GST_BUFFER_OFFSET_END (held));
  EXPECT_FALSE (GST_BUFFER_FLAG_IS_SET (next, GST_BUFFER_FLAG_DISCONT));
  EXPECT_LE (static_cast<gint64> (GST_BUFFER_PTS (next)), end +
      static_cast<gint64> (sample));
  EXPECT_GE (static_cast<gint64> (GST_BUFFER_PTS (next)), end - late -
      static_cast<gint64> (sample));
  EXPECT_EQ (GST_BUFFER_DURATION (next), GST_SECOND);
  /* the streaming thread logs on: stopped before the capture goes */
  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

/* the port's own clock, provided with do-timestamp only: on it the stamps
 * follow the sample count, each PTS the previous one plus its duration and
 * OFFSET counting samples; blocks the port lost, which only the capture
 * times show, start a new run with the gap in both and DISCONT */
TEST_F (LiveSrc, OnThePortsClockStampsFollowTheSampleCount)
{
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  g_object_set (element, "rate", 16000, nullptr);
  EXPECT_EQ (gst_element_provide_clock (element), nullptr) <<
      "a clock without do-timestamp";
  g_object_set (element, "do-timestamp", TRUE, nullptr);
  clock = gst_element_provide_clock (element);
  ASSERT_NE (clock, nullptr);
  EXPECT_STREQ (GST_OBJECT_NAME (clock), "GstQuorvelSrcClock");
  gst_element_set_clock (element, clock);
  gst_element_set_base_time (element, gst_clock_get_time (clock) -
      GST_SECOND);

  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC);
  const int blocks[] = { 0, 1, 2, 3, 4, 5, 9, 10 };
  for (int k : blocks)
    devdouble::script (Op::Read, read_at (2048, mono0 + k * 64 *
            GST_MSECOND));
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (G_N_ELEMENTS (blocks));
  ASSERT_GE (got.size (), G_N_ELEMENTS (blocks));

  for (size_t i = 1; i < G_N_ELEMENTS (blocks); i++) {
    SCOPED_TRACE ("buffer " + std::to_string (i));
    GstBuffer *prev = got[i - 1], *b = got[i];
    EXPECT_EQ (GST_BUFFER_DURATION (b), kBlock16k);
    EXPECT_EQ (GST_BUFFER_OFFSET_END (b) - GST_BUFFER_OFFSET (b), 1024u);
    const guint64 lost = (blocks[i] - blocks[i - 1] - 1) * 1024u;
    EXPECT_EQ (GST_BUFFER_OFFSET (b), GST_BUFFER_OFFSET_END (prev) + lost);
    EXPECT_EQ (GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DISCONT), lost > 0);
    const GstClockTime end = GST_BUFFER_PTS (prev) + GST_BUFFER_DURATION (prev);
    if (lost == 0)
      EXPECT_EQ (GST_BUFFER_PTS (b), end);
    else
      EXPECT_NEAR (static_cast<double> (GST_BUFFER_PTS (b) - end),
          static_cast<double> (lost * GST_SECOND / 16000), 1e3);
  }
  /* the running time on that clock of the first block's first sample, a
   * block before its capture time */
  EXPECT_NEAR (static_cast<double> (GST_BUFFER_PTS (got[0])), 1e9 - 64e6, 5e6);
}

/* a flush that resets the running time: what the source pushes before the
 * pipeline hands out a new base time starts the new timeline at 0 (a sink
 * that lost its state prerolls on it), and the new base time starts a
 * period that goes on from there */
TEST_F (LiveSrc, AFlushThatResetsTheRunningTimeStartsAtZero)
{
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  clock = gst_element_provide_clock (element);
  ASSERT_NE (clock, nullptr);
  gst_element_set_clock (element, clock);
  gst_element_set_base_time (element, gst_clock_get_time (clock) -
      5 * GST_SECOND);

  /* captured as the test goes, a block every 64 ms from now; the last of
   * each batch leaves the device idle */
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC);
  auto batch = [&](int from, int to) {
    for (int k = from; k < to; k++) {
      Reply r = read_at (2048, mono0 + k * 64 * GST_MSECOND);
      if (k == to - 1)
        r.readable_after = 0;
      devdouble::script (Op::Read, r);
    }
    devdouble::set_readable (true);
  };
  batch (0, 4);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_GE (peer->wait_buffers (4).size (), 4u);
  EXPECT_GT (GST_BUFFER_PTS (peer->wait_buffers (4)[3]), 4 * GST_SECOND);

  ASSERT_TRUE (gst_element_send_event (element, gst_event_new_flush_start ()));
  ASSERT_TRUE (gst_element_send_event (element,
          gst_event_new_flush_stop (TRUE)));
  batch (4, 6);
  std::vector<GstBuffer *> got = peer->wait_buffers (6);
  ASSERT_GE (got.size (), 6u);
  EXPECT_EQ (GST_BUFFER_PTS (got[4]), 0u);
  EXPECT_TRUE (GST_BUFFER_FLAG_IS_SET (got[4], GST_BUFFER_FLAG_DISCONT));
  EXPECT_EQ (GST_BUFFER_PTS (got[5]), kBlock16k);
  EXPECT_EQ (GST_BUFFER_OFFSET (got[5]), GST_BUFFER_OFFSET_END (got[4]));

  /* the pipeline PLAYING again: running time 0 about now */
  gst_element_set_base_time (element, gst_clock_get_time (clock) -
      50 * GST_MSECOND);
  batch (6, 9);
  got = peer->wait_buffers (9);
  ASSERT_GE (got.size (), 9u);
  for (size_t i = 6; i < 9; i++) {
    SCOPED_TRACE ("buffer " + std::to_string (i));
    EXPECT_GE (GST_BUFFER_PTS (got[i]), GST_BUFFER_PTS (got[i - 1]) +
        GST_BUFFER_DURATION (got[i - 1]));
    EXPECT_LT (GST_BUFFER_PTS (got[i]), GST_SECOND);
  }
}


/* provide-clock=false: the source offers no clock, and tells bins so, as
 * GStreamer's audio sources do; in the default stamp mode it offers none
 * either way */
TEST_F (LiveSrc, ProvideClockFalseOffersNone)
{
  link ("");
  g_object_set (element, "do-timestamp", TRUE, nullptr);
  EXPECT_TRUE (GST_OBJECT_FLAG_IS_SET (element,
          GST_ELEMENT_FLAG_PROVIDE_CLOCK));
  g_object_set (element, "provide-clock", FALSE, nullptr);
  EXPECT_FALSE (GST_OBJECT_FLAG_IS_SET (element,
          GST_ELEMENT_FLAG_PROVIDE_CLOCK));
  EXPECT_EQ (gst_element_provide_clock (element), nullptr);
  g_object_set (element, "provide-clock", TRUE, "do-timestamp", FALSE,
      nullptr);
  EXPECT_EQ (gst_element_provide_clock (element), nullptr);
  g_object_set (element, "do-timestamp", TRUE, nullptr);
  clock = gst_element_provide_clock (element);
  EXPECT_NE (clock, nullptr);
}

/* whoever asks for the port's clock gets a reference of their own, which
 * a pipeline drops again when it shuts down */
TEST_F (LiveSrc, EachProvidedClockIsAReferenceOfTheCallers)
{
  link ("");
  g_object_set (element, "do-timestamp", TRUE, nullptr);
  GstClock *first = gst_element_provide_clock (element);
  ASSERT_NE (first, nullptr);
  const gint refs = GST_OBJECT_REFCOUNT_VALUE (first);
  GstClock *second = gst_element_provide_clock (element);
  ASSERT_EQ (second, first);
  /* checked before anything is released: one unref too many would free
   * the element's own clock */
  const gint held = GST_OBJECT_REFCOUNT_VALUE (first);
  ASSERT_EQ (held, refs + 1) << "the clock was handed out without a "
      "reference";
  gst_object_unref (second);
  const gint released = GST_OBJECT_REFCOUNT_VALUE (first);
  EXPECT_EQ (released, refs);
  /* the fixture's to release */
  clock = first;
}

/* ---- a restart ---- */

struct RestartCase {
  const char *name;
  bool port_clock;              /* the source's own, else the system's */
};

void
PrintTo (const RestartCase & c, std::ostream * os)
{
  *os << c.name;
}

class LiveRestart : public LiveSrc,
    public ::testing::WithParamInterface<RestartCase> {
};

/* a run stopped (READY) and started again seconds later starts as the
 * first one did: OFFSET from 0, a PTS from its own capture times, nothing
 * of what the first run counted or lost */
TEST_P (LiveRestart, SecondRunStartsFromScratch)
{
  const RestartCase c = GetParam ();
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  if (c.port_clock) {
    clock = gst_element_provide_clock (element);
  } else {
    clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
            GST_CLOCK_TYPE_MONOTONIC, nullptr));
    if (g_object_is_floating (clock))
      gst_object_ref_sink (clock);
  }
  ASSERT_NE (clock, nullptr);
  gst_element_set_clock (element, clock);
  gst_element_set_base_time (element, gst_clock_get_time (clock) -
      20 * GST_SECOND);

  /* the first run: three blocks, 5 s the port lost, one more block; then
   * the device goes quiet */
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC) - 9 * GST_SECOND;
  const int blocks[] = { 0, 1, 2, 80 };
  for (int k : blocks) {
    Reply r = read_at (2048, mono0 + k * 64 * GST_MSECOND);
    r.readable_after = k == 80 ? 0 : -1;
    devdouble::script (Op::Read, r);
  }
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (G_N_ELEMENTS (blocks));
  ASSERT_EQ (got.size (), G_N_ELEMENTS (blocks));
  if (c.port_clock) {
    EXPECT_GT (GST_BUFFER_OFFSET (got.back ()), 3 * 1024u) <<
        "the first run saw no loss";
  }
  ASSERT_EQ (set_state (GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);

  /* the second, some 4 s after the first one's last block, with a base
   * time 10 s before now: its first sample is at running time 10 s */
  const GstClockTime base = gst_clock_get_time (clock) - 10 * GST_SECOND;
  const gint64 mono1 = clock_ns (CLOCK_MONOTONIC);
  for (int k = 1; k <= 2; k++) {
    Reply r = read_at (2048, mono1 + k * 64 * GST_MSECOND);
    r.readable_after = k == 2 ? 0 : -1;
    devdouble::script (Op::Read, r);
  }
  devdouble::set_readable (true);
  gst_element_set_base_time (element, base);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  got = peer->wait_buffers (G_N_ELEMENTS (blocks) + 2);
  ASSERT_EQ (got.size (), G_N_ELEMENTS (blocks) + 2);

  GstBuffer *again = got[G_N_ELEMENTS (blocks)];
  EXPECT_EQ (GST_BUFFER_OFFSET (again), 0u);
  EXPECT_EQ (GST_BUFFER_OFFSET_END (again), 1024u);
  EXPECT_NEAR (static_cast<double> (GST_BUFFER_PTS (again)), 10e9, 250e6);
}

INSTANTIATE_TEST_SUITE_P (Clocks, LiveRestart, ::testing::Values (
        RestartCase { "portClock", true },
        RestartCase { "systemClock", false }),
    [](const auto & info) { return std::string (info.param.name); });

/* with do-timestamp and no clock at all, as in a pipeline told
 * gst_pipeline_use_clock (pipeline, NULL), blocks still flow and the
 * element stops */
TEST_F (LiveSrc, DoTimestampWithoutAClockStillStreams)
{
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  ASSERT_EQ (GST_ELEMENT_CLOCK (element), nullptr);

  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  EXPECT_GE (peer->wait_buffers (2).size (), 2u) <<
      "no blocks without a clock within the bound";
  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

/* a run at 8000 Hz, then one at 16000 Hz with 16 kHz caps: the second's
 * blocks are 64 ms long and stamped 64 ms apart, not by the first run's
 * 128 ms */
TEST_F (LiveSrc, EachRunStampsBlocksOfItsOwnCaps)
{
  link ("audio/x-raw,format=S16LE,channels=1,rate=8000,layout=interleaved");
  g_object_set (element, "rate", 8000, "do-timestamp", TRUE, nullptr);
  clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
          GST_CLOCK_TYPE_MONOTONIC, nullptr));
  if (g_object_is_floating (clock))
    gst_object_ref_sink (clock);
  gst_element_set_clock (element, clock);
  gst_element_set_base_time (element, gst_clock_get_time (clock) -
      2 * GST_SECOND);

  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> first = peer->wait_buffers (1);
  ASSERT_GE (first.size (), 1u) << "no block at 8000 Hz";
  EXPECT_EQ (GST_BUFFER_DURATION (first[0]), 128 * GST_MSECOND);
  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  const size_t before = peer->wait_buffers (0).size ();

  peer->set_caps
      ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  g_object_set (element, "rate", 16000, nullptr);
  /* captured 64 ms apart, after the second run has begun */
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC) + 500 * GST_MSECOND;
  for (int i = 0; i < 3; i++)
    devdouble::script (Op::Read, read_at (2048, mono0 + i * 64 * GST_MSECOND));
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (before + 3);
  ASSERT_GE (got.size (), before + 3) << "no blocks at 16000 Hz";
  for (size_t i = before; i < before + 3; i++) {
    SCOPED_TRACE ("block " + std::to_string (i - before));
    EXPECT_EQ (GST_BUFFER_DURATION (got[i]), 64 * GST_MSECOND);
    if (i > before) {
      EXPECT_NEAR (static_cast<gint64> (GST_BUFFER_PTS (got[i]) -
              GST_BUFFER_PTS (got[i - 1])), 64 * GST_MSECOND,
          5 * GST_MSECOND);
    }
  }
}

/* ---- on another clock than the port's ---- */

struct SlaveCase {
  const char *name;
  const char *method;
  double ppm;
  int frames = 1024;            /* a block */
  int seconds = 60;
};

void
PrintTo (const SlaveCase & c, std::ostream * os)
{
  *os << c.name;
}

class LiveSlave : public LiveSrc,
    public ::testing::WithParamInterface<SlaveCase> {
};

/* a port up to 2000 ppm fast or slow, on a pipeline clock of the system's,
 * for a minute or two of blocks captured in the past: resample corrects
 * the stream to the clock, its stamps gapless and where the capture puts
 * them, to within the resampler's few ms; re-timestamp carries every
 * block's capture time onto the clock, however long the port drifts; none
 * counts samples from where it began, each buffer where the last ended,
 * and drifts as the port does */
TEST_P (LiveSlave, StampsFollowTheMethod)
{
  const SlaveCase c = GetParam ();
  const bool none = strcmp (c.method, "none") == 0;
  const bool resample = strcmp (c.method, "resample") == 0;
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  devdouble::set_rwsize (2 * c.frames);
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  gst_util_set_object_arg (G_OBJECT (element), "slave-method", c.method);
  clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
          GST_CLOCK_TYPE_MONOTONIC, nullptr));
  if (g_object_is_floating (clock))
    gst_object_ref_sink (clock);
  gst_element_set_clock (element, clock);
  const GstClockTime base = gst_clock_get_time (clock) -
      (c.seconds + 40) * GST_SECOND;
  gst_element_set_base_time (element, base);

  const int blocks = c.seconds * 16000 / c.frames;
  const GstClockTime block = gst_util_uint64_scale (c.frames, GST_SECOND,
      16000);
  const double step = block / (1 + c.ppm * 1e-6);
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC) - (c.seconds + 5) *
      GST_SECOND;
  std::vector<gint64> captured;
  for (int k = 0; k < blocks; k++) {
    captured.push_back (mono0 + static_cast<gint64> (k * step));
    devdouble::script (Op::Read, read_at (2 * c.frames, captured.back ()));
  }
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (blocks);
  ASSERT_GE (got.size (), static_cast<size_t> (blocks));

  /* buffer k comes of block k: how much earlier than the block's capture
   * its end is stamped */
  std::vector<gint64> behind (blocks);
  guint64 out = 0, disconts = 0;
  for (int k = 0; k < blocks; k++) {
    GstBuffer *b = got[k];
    const gint64 end = static_cast<gint64> (GST_BUFFER_PTS (b) +
        GST_BUFFER_DURATION (b));
    behind[k] = captured[k] - static_cast<gint64> (base) - end;
    out += gst_buffer_get_size (b) / 2;
    if (k > 0)
      disconts += GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DISCONT);
    ASSERT_EQ (GST_BUFFER_DURATION (b), gst_util_uint64_scale
        (gst_buffer_get_size (b) / 2, GST_SECOND, 16000)) << "buffer " << k;
    if ((none || resample) && k > 0)
      ASSERT_EQ (GST_BUFFER_PTS (b), GST_BUFFER_PTS (got[k - 1]) +
          GST_BUFFER_DURATION (got[k - 1])) << "buffer " << k;
    /* a buffer is held only by whom it was pushed to */
    ASSERT_EQ (GST_MINI_OBJECT_REFCOUNT_VALUE (b), 1) << "buffer " << k;
  }
  /* after the first seconds, in which the correction finds its ratio */
  gint64 worst = 0;
  for (int k = blocks / c.seconds * 5; k < blocks; k++)
    worst = std::max<gint64> (worst, std::llabs (behind[k]));
  const gint64 in = static_cast<gint64> (blocks) * c.frames;
  if (resample) {
    /* every block read went back to the pool once corrected: only those
     * passed on as they were are still out (the peer holds them) */
    ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    std::set<const void *> blocks_read;
    for (const auto & call : devdouble::calls (Op::Read))
      blocks_read.insert (call.ptr);
    size_t passed = 0;
    for (GstBuffer *b : peer->wait_buffers (0)) {
      GstMapInfo map;
      ASSERT_TRUE (gst_buffer_map (b, &map, GST_MAP_READ));
      passed += blocks_read.count (map.data);
      gst_buffer_unmap (b, &map);
    }
    EXPECT_LE (blocks_read.size (), passed + 16) << "blocks kept";
  }
  printf ("[ slave    ] %s: %d blocks, %+lld frames corrected, %llu DISCONT; "
      "the last ends %+.3f ms before its capture, at worst %.3f ms\n",
      c.name, blocks, static_cast<long long> (out) - in,
      static_cast<unsigned long long> (disconts), behind.back () / 1e6,
      worst / 1e6);
  EXPECT_EQ (disconts, 0u);
  if (none) {
    /* the drift, to within the first block's placing */
    const double drift = (blocks - 1) * (block - step);
    EXPECT_NEAR (static_cast<double> (-behind.back ()), drift, 1e6);
  } else if (resample) {
    EXPECT_LT (worst, 6 * GST_MSECOND);
    /* as many frames as the pipeline clock counts, less what the filter
     * holds */
    EXPECT_NEAR (static_cast<double> (out), in / (1 + c.ppm * 1e-6), 200);
  } else {
    EXPECT_LT (worst, 1 * GST_MSECOND);
    EXPECT_EQ (static_cast<gint64> (out), in);
  }
}

INSTANTIATE_TEST_SUITE_P (Methods, LiveSlave, ::testing::Values (
        SlaveCase { "resampleFast1000", "resample", 1000 },
        SlaveCase { "resampleSlow1000", "resample", -1000 },
        SlaveCase { "resampleFast2000", "resample", 2000 },
        SlaveCase { "resampleSlow2000", "resample", -2000 },
        /* a drift that takes 20 s to show, in 20 ms blocks: a fraction
         * of a frame a block, carried */
        SlaveCase { "resample100ppm20ms", "resample", 100, 320, 120 },
        SlaveCase { "retimestampFast2000", "re-timestamp", 2000 },
        SlaveCase { "retimestampFast1000", "re-timestamp", 1000 },
        SlaveCase { "retimestampSlow2000", "re-timestamp", -2000 },
        SlaveCase { "noneFast2000", "none", 2000 },
        SlaveCase { "noneSlow2000", "none", -2000 }),
    [](const auto & info) { return std::string (info.param.name); });

/* a port further off than the correction may go (2000 ppm, as GStreamer's
 * own audio elements bound it): the ratio stays within the bound, and the
 * stream starts again from the capture time, with DISCONT, whenever it
 * falls 40 ms behind or ahead */
TEST_F (LiveSrc, BeyondTheCorrectionsBoundTheStreamStartsAgain)
{
  link ("audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved");
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  clock = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "clock-type",
          GST_CLOCK_TYPE_MONOTONIC, nullptr));
  if (g_object_is_floating (clock))
    gst_object_ref_sink (clock);
  gst_element_set_clock (element, clock);
  const GstClockTime base = gst_clock_get_time (clock) - 100 * GST_SECOND;
  gst_element_set_base_time (element, base);

  constexpr int kBlocks = 900;
  constexpr double kPpm = 5000;
  const double step = 64e6 / (1 + kPpm * 1e-6);
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC) - 65 * GST_SECOND;
  for (int k = 0; k < kBlocks; k++)
    devdouble::script (Op::Read, read_at (2048, mono0 + static_cast<gint64>
            (k * step)));
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  std::vector<GstBuffer *> got = peer->wait_buffers (kBlocks);
  ASSERT_GE (got.size (), static_cast<size_t> (kBlocks));

  /* the ratio over each run after its first seconds */
  std::vector<double> ratios;
  size_t run_start = 0;
  for (size_t k = 1; k <= kBlocks; k++) {
    if (k < kBlocks && !GST_BUFFER_FLAG_IS_SET (got[k],
            GST_BUFFER_FLAG_DISCONT))
      continue;
    guint64 out = 0, blocks = 0;
    for (size_t i = run_start + 80; i < k; i++, blocks++)
      out += gst_buffer_get_size (got[i]) / 2;
    if (blocks > 20)
      ratios.push_back (static_cast<double> (out) / (blocks * 1024.0));
    run_start = k;
  }
  std::string seen;
  for (double r : ratios)
    seen += " " + std::to_string ((r - 1) * 1e6);
  printf ("[ slave    ] a port %+.0f ppm fast: %zu runs, ppm of each:%s\n",
      kPpm, ratios.size (), seen.c_str ());
  ASSERT_GE (ratios.size (), 2u) << "no new start";
  for (double r : ratios)
    EXPECT_GE (r, 1 - 2050e-6) << "beyond the bound";
}

/* ---- caps that contradict the port ---- */

struct PortCapsCase {
  const char *name;
  const char *caps;
  const char *says;             /* what the warning names; "" none */
};

void
PrintTo (const PortCapsCase & c, std::ostream * os)
{
  *os << c.name;
}

class PortCaps : public LiveSrc,
    public ::testing::WithParamInterface<PortCapsCase> {
};

/* raw-audio caps whose format or channels are not the port's 16-bit mono
 * get one WARNING, also when the source negotiates again, naming what
 * they say and what the port moves; the stamps, durations, the latency
 * and the port's clock count the port's 2-byte samples whatever the caps
 * claim */
TEST_P (PortCaps, StampsCountThePortsSamples)
{
  const PortCapsCase c = GetParam ();
  link (c.caps);
  testutil::ErrorCollector bus (element);
  g_object_set (element, "rate", 16000, "do-timestamp", TRUE, nullptr);
  clock = gst_element_provide_clock (element);
  ASSERT_NE (clock, nullptr);
  gst_element_set_clock (element, clock);
  const GstClockTime base = gst_clock_get_time (clock) - GST_SECOND;
  gst_element_set_base_time (element, base);

  constexpr int kBlocks = 8;
  const gint64 mono0 = clock_ns (CLOCK_MONOTONIC);
  for (int k = 0; k < kBlocks; k++)
    devdouble::script (Op::Read, read_at (2048, mono0 + k * 64 *
            GST_MSECOND));
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_GE (peer->wait_buffers (2).size (), 2u);
  /* a second negotiation: the same caps warn no more */
  gst_pad_push_event (peer->pad, gst_event_new_reconfigure ());
  std::vector<GstBuffer *> got = peer->wait_buffers (kBlocks);
  ASSERT_GE (got.size (), static_cast<size_t> (kBlocks));

  for (int k = 0; k < kBlocks; k++) {
    SCOPED_TRACE ("buffer " + std::to_string (k));
    EXPECT_EQ (GST_BUFFER_DURATION (got[k]), kBlock16k);
    EXPECT_EQ (GST_BUFFER_OFFSET_END (got[k]) - GST_BUFFER_OFFSET (got[k]),
        1024u);
    if (k > 0)
      EXPECT_EQ (GST_BUFFER_PTS (got[k]), GST_BUFFER_PTS (got[k - 1]) +
          kBlock16k);
  }
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  ASSERT_TRUE (latency (&live, &min, &max));
  EXPECT_EQ (min, kBlock16k);

  /* the clock counts samples: at the last capture it stands at the end of
   * the last buffer, at the port's rate */
  GstClockTime internal, external, num, denom;
  gst_clock_get_calibration (clock, &internal, &external, &num, &denom);
  EXPECT_NEAR (static_cast<double> (num) / denom, 1.0, 1e-4);
  const GstClockTime end = GST_BUFFER_PTS (got[kBlocks - 1]) + kBlock16k;
  EXPECT_NEAR (static_cast<double> (gst_clock_adjust_with_calibration (clock,
              mono0 + (kBlocks - 1) * 64 * GST_MSECOND, internal, external,
              num, denom) - base), static_cast<double> (end), 1e6);

  std::vector<std::string> said;
  for (const auto & w : bus.warnings ())
    if (w.text.find ("the port moves") != std::string::npos)
      said.push_back (w.text);
  if (*c.says) {
    ASSERT_EQ (said.size (), 1u);
    EXPECT_EQ (said[0], std::string ("caps ask for ") + c.says + " but the "
        "port moves S16LE mono: set format=S16LE,channels=1 after quorvelsrc "
        "and convert downstream");
  } else {
    EXPECT_TRUE (said.empty ()) << said[0];
  }
  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P (Formats, PortCaps, ::testing::Values (
        PortCapsCase { "S16Mono",
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved",
            "" },
        PortCapsCase { "U8",
            "audio/x-raw,format=U8,channels=1,rate=16000,layout=interleaved",
            "U8 mono" },
        PortCapsCase { "S24",
            "audio/x-raw,format=S24LE,channels=1,rate=16000,layout=interleaved",
            "S24LE mono" },
        PortCapsCase { "F64Stereo",
            "audio/x-raw,format=F64LE,channels=2,rate=16000,layout=interleaved",
            "F64LE stereo" },
        PortCapsCase { "S16Stereo",
            "audio/x-raw,format=S16LE,channels=2,rate=16000,layout=interleaved",
            "S16LE stereo" }),
    [](const auto & info) { return std::string (info.param.name); });

/* ---- latency ---- */

struct LatencyCase {
  const char *name;
  int rate;
  int rwsize;                   /* 0: the library's default, 2048 */
  const char *caps;             /* what downstream offers; "" ANY */
  bool adopts;                  /* fixed caps: they become the pad's */
  GstClockTime min;
};

void
PrintTo (const LatencyCase & c, std::ostream * os)
{
  *os << c.name;
}

class LiveLatency : public LiveSrc,
    public ::testing::WithParamInterface<LatencyCase> {
};

/* one block while started; before start and after stop the base class's
 * own answer */
TEST_P (LiveLatency, AnswersOneBlockWhileStarted)
{
  const LatencyCase c = GetParam ();
  link (c.caps);
  devdouble::set_rwsize (c.rwsize);
  g_object_set (element, "rate", c.rate, nullptr);

  gboolean live = FALSE, base_live = FALSE;
  GstClockTime min = 0, max = 0, base_min = 0, base_max = 0;
  ASSERT_TRUE (gst_base_src_query_latency (GST_BASE_SRC (element), &base_live,
          &base_min, &base_max));
  ASSERT_TRUE (latency (&live, &min, &max));
  EXPECT_EQ (live, base_live);
  EXPECT_EQ (min, base_min);
  EXPECT_EQ (max, base_max);

  /* a block has gone out: negotiation is over */
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_GE (peer->wait_buffers (1).size (), 1u) << "no block within the bound";
  GstPad *srcpad = gst_element_get_static_pad (element, "src");
  GstCaps *cur = gst_pad_get_current_caps (srcpad);
  gst_object_unref (srcpad);
  if (c.adopts) {
    GstCaps *want = gst_caps_from_string (c.caps);
    EXPECT_TRUE (cur && gst_caps_is_equal (cur, want)) <<
        "the caps downstream fixed were not adopted";
    gst_caps_unref (want);
  } else {
    EXPECT_EQ (cur, nullptr) << "caps were set that downstream left open";
  }
  if (cur)
    gst_caps_unref (cur);

  ASSERT_TRUE (latency (&live, &min, &max));
  EXPECT_TRUE (live);
  EXPECT_EQ (min, c.min);
  EXPECT_EQ (max, GST_CLOCK_TIME_NONE);
  printf ("[ latency  ] %s: live %d, min %" GST_TIME_FORMAT ", max %s\n",
      c.name, live, GST_TIME_ARGS (min),
      GST_CLOCK_TIME_IS_VALID (max) ? "set" : "none");

  ASSERT_EQ (set_state (GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (gst_base_src_query_latency (GST_BASE_SRC (element), &base_live,
          &base_min, &base_max));
  ASSERT_TRUE (latency (&live, &min, &max));
  EXPECT_EQ (min, base_min);
  EXPECT_EQ (max, base_max);
}

INSTANTIATE_TEST_SUITE_P (Blocks, LiveLatency, ::testing::Values (
        LatencyCase { "rate8000", 8000, 0, "", false, 128 * GST_MSECOND },
        LatencyCase { "rate16000", 16000, 0, "", false, 64 * GST_MSECOND },
        LatencyCase { "rate32000", 32000, 0, "", false, 32 * GST_MSECOND },
        LatencyCase { "rwsize1000", 16000, 1000, "", false,
            31250 * GST_USECOND },
        /* the port's 2 bytes a sample, whatever frames the caps claim */
        LatencyCase { "stereoCaps", 16000, 0,
            "audio/x-raw,format=S16LE,channels=2,rate=16000,layout=interleaved",
            true, 64 * GST_MSECOND },
        LatencyCase { "otherCaps", 16000, 0, "application/x-quorvel-test",
            true, 64 * GST_MSECOND },
        /* caps that claim another rate than the port's: the port's counts */
        LatencyCase { "wrongCapsRate", 8000, 0,
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved",
            true, 128 * GST_MSECOND },
        /* open caps stay downstream's to fix, as before */
        LatencyCase { "openCaps", 8000, 0,
            "audio/x-raw,format=S16LE,channels=1,rate=[8000,32000]", false,
            128 * GST_MSECOND }),
    [](const auto & info) { return std::string (info.param.name); });

}  // namespace
