/* quorvelsink against the device double: properties, block writing,
 * failures, the input switch, wake-ups, start and stop, and the element in
 * real pipelines. */
#include <gtest/gtest.h>

#include <gst/base/gstbasesink.h>
#include <gst/check/gstharness.h>
#include <gst/check/gsttestclock.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devicedouble.h"
#include "gstquorvelsink.h"
#include "testutil.h"

using devdouble::Op;
using testutil::ErrorCollector;
using testutil::ErrorMessage;
using testutil::LogCapture;
using testutil::kTimeoutMs;

namespace {

using Bytes = std::vector<uint8_t>;

/* the text a posted debug string ends with, after the location GStreamer
 * puts in front of it */
std::string
debug_tail (const std::string & debug)
{
  size_t nl = debug.rfind ('\n');
  return nl == std::string::npos ? debug : debug.substr (nl + 1);
}

std::string
errno_text (const char *what, int err)
{
  return std::string (what) + " -1: " + g_strerror (err) + " (" +
      std::to_string (err) + ")";
}

GstBuffer *
make_buffer (const Bytes & bytes, bool discont = false)
{
  GstBuffer *buf = gst_buffer_new_memdup (bytes.data (), bytes.size ());
  if (discont)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
  return buf;
}

/* a buffer of one memory per size, holding `bytes` in order; `data` gets
 * where each memory holds its part */
GstBuffer *
make_buffer_of (const Bytes & bytes, const std::vector<size_t> & sizes,
    std::vector<const uint8_t *> * data = nullptr)
{
  GstBuffer *buf = gst_buffer_new ();
  size_t at = 0;
  for (size_t n : sizes) {
    GstMemory *mem = gst_allocator_alloc (nullptr, n, nullptr);
    GstMapInfo info;
    if (gst_memory_map (mem, &info, GST_MAP_WRITE)) {
      memcpy (info.data, bytes.data () + at, n);
      if (data)
        data->push_back (info.data);
      gst_memory_unmap (mem, &info);
    }
    gst_buffer_append_memory (buf, mem);
    at += n;
  }
  return buf;
}

Bytes
slice (const Bytes & b, size_t from, size_t n)
{
  return Bytes (b.begin () + from, b.begin () + from + n);
}

/* bytes without a period that could hide a shifted or repeated block */
class Stream {
public:
  explicit Stream (unsigned seed = 1) : rng_ (seed) {}
  Bytes next (size_t n)
  {
    Bytes out (n);
    for (auto & b : out)
      b = static_cast<uint8_t> (rng_ ());
    all.insert (all.end (), out.begin (), out.end ());
    return out;
  }
  Bytes all;

private:
  std::mt19937 rng_;
};

/* the answer of a call that must come back within the bound; one that
 * does not ends the program with a message naming it. A rescue that let
 * the test go on would leave the next call to hang the same way, test
 * after test, until the harness's time-out */
template <typename T>
T
bounded_get (std::future<T> & f, const std::string & what)
{
  if (f.wait_for (std::chrono::milliseconds (kTimeoutMs)) !=
      std::future_status::ready)
    testutil::give_up (what, kTimeoutMs);
  return f.get ();
}

/* bytes waiting in a socket without taking them */
int
pending_bytes (int fd)
{
  int n = -1;
  if (ioctl (fd, FIONREAD, &n) < 0)
    return -1;
  return n;
}

constexpr const char *kCaps =
    "audio/x-raw, format=S16LE, layout=interleaved, channels=1, rate=16000";

class SinkTest : public ::testing::Test {
protected:
  void SetUp () override { devdouble::reset (); }

  void TearDown () override
  {
    if (h)
      stop_harness ();
    devdouble::reset ();
  }

  /* the sink, configured before it starts, started between test pads */
  void start_harness (int rwsize = 0,
      const std::function<void (GstElement *)> & configure = nullptr,
      const char *caps = kCaps)
  {
    devdouble::set_rwsize (rwsize);
    GstElement *element = gst_element_factory_make ("quorvelsink", nullptr);
    ASSERT_NE (element, nullptr);
    if (configure)
      configure (element);
    /* the harness starts the sink: PLAYING, then the stream's first events */
    h = testutil::bounded_call ("the sink's start in its harness", [element] {
          return gst_harness_new_with_element (element, "sink", nullptr);
        });
    gst_object_unref (element);
    errors = std::make_unique<ErrorCollector> (h->element);
    GstHarness *harness = h;
    testutil::bounded_call ("the caps event", [harness, caps] {
          gst_harness_set_src_caps_str (harness, caps);
          return 0;
        });
  }

  /* an end of stream pushed on a thread the fixture joins, like a push */
  std::future<GstFlowReturn> eos_async ()
  {
    reap ();
    GstHarness *harness = h;
    auto done = std::make_shared<std::atomic<bool>> (false);
    std::packaged_task<GstFlowReturn ()> task ([harness, done] {
          gboolean ok = gst_harness_push_event (harness, gst_event_new_eos ());
          *done = true;
          return ok ? GST_FLOW_OK : GST_FLOW_FLUSHING;
        });
    auto f = task.get_future ();
    pushes.push_back ({std::thread (std::move (task)), done});
    return f;
  }

  /* stop, start again and resend what the pad lost on deactivation */
  void restart ()
  {
    ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE (send (gst_event_new_stream_start ("restarted")));
    ASSERT_TRUE (send (gst_event_new_caps (gst_caps_from_string (kCaps))));
    new_segment ();
  }

  /* a flush stop takes the segment away */
  void new_segment ()
  {
    GstSegment segment;
    gst_segment_init (&segment, GST_FORMAT_TIME);
    ASSERT_TRUE (send (gst_event_new_segment (&segment)));
  }

  /* an event from the test's thread: flushes and serialized events take
   * the preroll lock, which a stuck render holds */
  bool send (GstEvent * event)
  {
    GstHarness *harness = h;
    return testutil::bounded_call (std::string (GST_EVENT_TYPE_NAME (event)) +
        " event", [harness, event] {
          return gst_harness_push_event (harness, event) != FALSE;
        });
  }

  GstStateChangeReturn set_state (GstState state)
  {
    GstElement *e = h->element;
    return testutil::bounded_call (std::string ("sink to ") +
        gst_element_state_get_name (state), [e, state] {
          return gst_element_set_state (e, state);
        });
  }

  /* for tests that start the sink once per case; renders a failed test
   * left waiting are freed first, so no push outlives its harness */
  void stop_harness ()
  {
    release_pushes ();
    errors.reset ();
    GstHarness *harness = h;
    testutil::bounded_call ("harness teardown", [harness] {
          gst_harness_teardown (harness);
          return 0;
        });
    h = nullptr;
    stream = Stream ();
  }

  /* joins the pushes that have returned: thousands of finished threads
   * left unjoined would exhaust a 32-bit address space */
  void reap ()
  {
    for (auto it = pushes.begin (); it != pushes.end ();) {
      if (*it->done) {
        it->thread.join ();
        it = pushes.erase (it);
      } else {
        ++it;
      }
    }
  }

  void release_pushes ()
  {
    auto all_done = [this] {
      for (auto & p : pushes)
        if (!*p.done)
          return false;
      return true;
    };
    if (!all_done ()) {
      if (!testutil::run_detached ([this] { rescue (); }))
        testutil::give_up ("the flush freeing a waiting render", kTimeoutMs);
      if (!testutil::wait_until (all_done))
        testutil::give_up ("a render after a flush", kTimeoutMs);
    }
    for (auto & p : pushes)
      p.thread.join ();
    pushes.clear ();
  }

  /* frees a waiting render; it may block while a render holds the preroll
   * lock, so callers run it detached */
  void rescue ()
  {
    devdouble::set_writable (true);
    gst_harness_push_event (h, gst_event_new_flush_start ());
  }

  GstQuorvelSink *sink () { return GST_QUORVEL_SINK (h->element); }
  gsize held () { return gst_adapter_available (sink ()->adapter); }

  /* a call on a thread the fixture joins: unlike std::async's, the future
   * does not wait for the call when a failed test drops it */
  template <typename F>
  auto run_async (F f) -> std::future<decltype (f ())>
  {
    using R = decltype (f ());
    reap ();
    auto done = std::make_shared<std::atomic<bool>> (false);
    std::packaged_task<R ()> task ([f, done] {
          R ret = f ();
          *done = true;
          return ret;
        });
    auto fut = task.get_future ();
    pushes.push_back ({std::thread (std::move (task)), done});
    return fut;
  }

  std::future<GstFlowReturn> push_async (GstBuffer * buf)
  {
    GstHarness *harness = h;
    return run_async ([harness, buf] {
          return gst_harness_push (harness, buf);
        });
  }

  /* a render that does not come back ends the program with a message */
  GstFlowReturn finish (std::future<GstFlowReturn> & f)
  {
    return bounded_get (f, "render");
  }

  GstFlowReturn push (const Bytes & bytes, bool discont = false)
  {
    auto f = push_async (make_buffer (bytes, discont));
    return finish (f);
  }

  void unlock ()
  {
    GST_BASE_SINK_GET_CLASS (h->element)->unlock (GST_BASE_SINK (h->element));
  }

  /* the one error posted: RESOURCE/WRITE with this debug string, also
   * logged at WARNING */
  void expect_write_error (const LogCapture & log, const std::string & debug)
  {
    auto errs = errors->errors ();
    ASSERT_EQ (errs.size (), 1u);
    EXPECT_EQ (errs[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_WRITE);
    EXPECT_EQ (debug_tail (errs[0].debug), debug);
    EXPECT_TRUE (log.contains ("error: " + debug, GST_LEVEL_WARNING));
  }

  struct Push {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  GstHarness *h = nullptr;
  std::unique_ptr<ErrorCollector> errors;
  Stream stream;
  std::vector<Push> pushes;
};

/* ------------------------------------------------------------------ */
/* definition */

TEST_F (SinkTest, ConstructionTurnsClockSyncOff)
{
  GstElement *e = gst_element_factory_make ("quorvelsink", nullptr);

  EXPECT_FALSE (gst_base_sink_get_sync (GST_BASE_SINK (e)));
  EXPECT_NE (GST_QUORVEL_SINK (e)->adapter, nullptr);
  gst_object_unref (e);
}

TEST_F (SinkTest, SecondDisposeReleasesNothingTwice)
{
  GstElement *e = gst_element_factory_make ("quorvelsink", nullptr);
  GstQuorvelSink *self = GST_QUORVEL_SINK (e);

  gst_object_ref_sink (e);
  g_object_run_dispose (G_OBJECT (e));
  EXPECT_EQ (self->adapter, nullptr);
  EXPECT_EQ (self->port.device, nullptr);
  /* the last unref disposes again; the sanitizer build sees a double free */
  gst_object_unref (e);
}

/* ------------------------------------------------------------------ */
/* render: whole blocks from the head of the adapter */

TEST_F (SinkTest, ShortBufferWritesNothing)
{
  start_harness ();
  EXPECT_EQ (push (stream.next (2047)), GST_FLOW_OK);
  EXPECT_EQ (devdouble::count (Op::Write), 0u);
  EXPECT_EQ (held (), 2047u);
}

TEST_F (SinkTest, TwoAndAHalfBlocksMakeTwoWritesInOneRender)
{
  start_harness ();
  ASSERT_EQ (push (stream.next (1000)), GST_FLOW_OK);
  ASSERT_EQ (devdouble::count (Op::Write), 0u);

  ASSERT_EQ (push (stream.next (5 * 2048 / 2 - 1000)), GST_FLOW_OK);
  auto writes = devdouble::calls (Op::Write);
  ASSERT_EQ (writes.size (), 2u);
  for (size_t i = 0; i < writes.size (); i++) {
    EXPECT_EQ (writes[i].count, 2048);
    EXPECT_EQ (writes[i].handle, devdouble::current_handle ());
    EXPECT_EQ (writes[i].bytes, slice (stream.all, i * 2048, 2048));
  }
  EXPECT_EQ (held (), 1024u);
}

TEST_F (SinkTest, WritesPointIntoTheBufferThatArrived)
{
  start_harness ();
  GstBuffer *buf = make_buffer (stream.next (2 * 2048));
  GstMapInfo info;
  ASSERT_TRUE (gst_buffer_map (buf, &info, GST_MAP_READ));
  const uint8_t *data = info.data;
  gst_buffer_unmap (buf, &info);

  auto f = push_async (buf);
  ASSERT_EQ (finish (f), GST_FLOW_OK);
  auto writes = devdouble::calls (Op::Write);
  ASSERT_EQ (writes.size (), 2u);
  /* no copy of our own: each block is read where the buffer holds it */
  EXPECT_EQ (writes[0].ptr, data);
  EXPECT_EQ (writes[1].ptr, data + 2048);
}

/* memories shorter and longer than a block, one of exactly a block, and
 * blocks that start where a memory starts */
TEST_F (SinkTest, BufferOfManyMemoriesIsWrittenInOrderFromWhereEachLies)
{
  const std::vector<size_t> sizes = {100, 5000, 1044, 2048, 3000, 700};
  constexpr size_t kTotal = 11892, kWhole = 5 * 2048;
  /* what the next buffer brings to end the sixth block */
  constexpr size_t kFill = 6 * 2048 - kTotal;
  struct Case {
    const char *name;
    bool no_share;              /* a memory not to put in a second buffer */
  } cases[] = {
    {"memories to share", false},
    {"a memory not to share", true},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    /* the base class's last sample would hold the buffer too */
    start_harness (0, [] (GstElement * e) {
          g_object_set (e, "enable-last-sample", FALSE, nullptr);
        });
    auto refs = [] (GstBuffer * b) {
      return GST_MINI_OBJECT_REFCOUNT_VALUE (b);
    };
    std::vector<const uint8_t *> data;
    GstBuffer *buf = make_buffer_of (stream.next (kTotal), sizes, &data);
    if (c.no_share)
      GST_MINI_OBJECT_FLAG_SET (gst_buffer_peek_memory (buf, 1),
          GST_MEMORY_FLAG_NO_SHARE);
    GST_BUFFER_PTS (buf) = 5 * GST_SECOND;
    /* ours, to see the count come back */
    gst_buffer_ref (buf);

    auto f = push_async (buf);
    ASSERT_EQ (finish (f), GST_FLOW_OK);
    auto writes = devdouble::calls (Op::Write);
    ASSERT_EQ (writes.size (), kWhole / 2048);
    EXPECT_EQ (held (), kTotal - kWhole);
    size_t inside = 0;
    for (size_t i = 0; i < writes.size (); i++) {
      const size_t at = i * 2048;
      EXPECT_EQ (writes[i].bytes, slice (stream.all, at, 2048)) << "block "
          << i;
      /* no copy of our own: a block inside one memory is read there */
      for (size_t m = 0, start = 0; m < sizes.size (); start += sizes[m++]) {
        if (!c.no_share && at >= start && at + 2048 <= start + sizes[m]) {
          EXPECT_EQ (writes[i].ptr, data[m] + (at - start)) << "block " << i;
          inside++;
        }
      }
    }
    EXPECT_EQ (inside, c.no_share ? 0u : 3u);
    guint64 distance = 0;
    EXPECT_EQ (gst_adapter_prev_pts (sink ()->adapter, &distance),
        5 * GST_SECOND) << "the stamp went missing";
    EXPECT_EQ (distance, kWhole) << "the stamp moved to a later part";
    /* the rest lies in the buffer's own memories; only a memory not to
     * share keeps the whole buffer in the adapter */
    EXPECT_EQ (refs (buf), c.no_share ? 2 : 1);

    GstBuffer *more = make_buffer (stream.next (kFill));
    gst_buffer_ref (more);
    auto g = push_async (more);
    ASSERT_EQ (finish (g), GST_FLOW_OK);
    EXPECT_EQ (devdouble::written (), stream.all);
    EXPECT_EQ (held (), 0u);
    EXPECT_EQ (refs (buf), 1);
    EXPECT_EQ (refs (more), 1);
    /* and no part of it outlived its bytes */
    EXPECT_TRUE (gst_buffer_is_all_memory_writable (buf));
    gst_buffer_unref (more);
    gst_buffer_unref (buf);
    EXPECT_TRUE (errors->errors ().empty ());
    stop_harness ();
    devdouble::reset ();
  }
}

/* once its bytes are written a buffer is its caller's alone again: a
 * reference kept per buffer would hold every block ever played, which
 * GLib's slice allocator hides from the leak checker */
TEST_F (SinkTest, WrittenBuffersAreReleased)
{
  start_harness (0, [] (GstElement * e) {
        /* the base class would keep the last buffer for its last sample */
        g_object_set (e, "enable-last-sample", FALSE, nullptr);
      });
  std::vector<GstBuffer *> kept;
  /* two whole blocks: the last buffer ends the second one */
  for (size_t n : {1000, 3000, 96}) {
    GstBuffer *buf = make_buffer (stream.next (n));
    kept.push_back (gst_buffer_ref (buf));
    auto f = push_async (buf);
    EXPECT_EQ (finish (f), GST_FLOW_OK);
  }
  EXPECT_EQ (devdouble::written (), stream.all);
  EXPECT_EQ (held (), 0u);
  for (GstBuffer *b : kept) {
    const gint refs = GST_MINI_OBJECT_REFCOUNT_VALUE (b);
    EXPECT_EQ (refs, 1) << "the buffer of " << gst_buffer_get_size (b) <<
        " bytes";
    gst_buffer_unref (b);
  }
}

TEST_F (SinkTest, RestOfAPartlyAcceptedBlockHeadsTheNextWrite)
{
  start_harness ();
  devdouble::Reply part;
  part.value = 500;
  devdouble::script (Op::Write, part);

  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  ASSERT_EQ (devdouble::count (Op::Write), 1u);
  EXPECT_EQ (held (), 2048u - 500);

  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  auto writes = devdouble::calls (Op::Write);
  ASSERT_EQ (writes.size (), 2u);
  EXPECT_EQ (writes[1].count, 2048);
  EXPECT_EQ (writes[1].bytes, slice (stream.all, 500, 2048));
  EXPECT_EQ (held (), 4096u - 500 - 2048);
  EXPECT_EQ (devdouble::written (), slice (stream.all, 0, 2548));
}

TEST_F (SinkTest, RandomSizesAndPartialAcceptanceKeepEveryByteInOrder)
{
  constexpr int kBlock = 256;
  std::mt19937 rng (20261222);
  std::uniform_int_distribution<int> size (1, 3 * kBlock);
  std::uniform_int_distribution<int> accept (1, kBlock);
  std::uniform_int_distribution<int> pick (0, 19);

  start_harness (kBlock);
  for (int i = 0; i < 3000; i++) {
    int p = pick (rng);
    if (p == 0)
      devdouble::script_error (Op::Write, -1, EAGAIN);
    else if (p == 1)
      devdouble::script_error (Op::Write, -1, EINTR);
    else {
      devdouble::Reply r;
      r.value = p < 10 ? kBlock : accept (rng);
      devdouble::script (Op::Write, r);
    }
  }
  for (int i = 0; i < 400; i++)
    ASSERT_EQ (push (stream.next (size (rng))), GST_FLOW_OK) << "push " << i;

  Bytes written = devdouble::written ();
  ASSERT_LE (written.size (), stream.all.size ());
  EXPECT_EQ (written, slice (stream.all, 0, written.size ()));
  EXPECT_EQ (held (), stream.all.size () - written.size ());
  EXPECT_LT (held (), static_cast<gsize> (kBlock));

  /* each write starts where the accepted bytes end, retries included */
  size_t accepted = 0;
  for (auto & w : devdouble::calls (Op::Write)) {
    ASSERT_EQ (w.count, kBlock);
    ASSERT_EQ (w.bytes, slice (stream.all, accepted, kBlock));
    if (w.result > 0)
      accepted += w.result;
  }
  EXPECT_EQ (accepted, written.size ());
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (SinkTest, DiscontDropsEarlierBytesAndKeepsItsOwn)
{
  start_harness ();
  ASSERT_EQ (push (stream.next (1000)), GST_FLOW_OK);
  Bytes own = stream.next (1500);
  ASSERT_EQ (push (own, true), GST_FLOW_OK);
  EXPECT_EQ (held (), 1500u);

  Bytes more = stream.next (548);
  ASSERT_EQ (push (more), GST_FLOW_OK);
  own.insert (own.end (), more.begin (), more.end ());
  EXPECT_EQ (devdouble::written (), own);
  EXPECT_EQ (held (), 0u);
}

TEST_F (SinkTest, InterruptedWaitOrWriteIsRetriedWithTheSameBytes)
{
  struct Case {
    const char *name;
    bool in_poll;
    int err;
  } cases[] = {
    {"write EINTR", false, EINTR},
    {"write EAGAIN", false, EAGAIN},
    {"poll EINTR", true, EINTR},
    {"poll EAGAIN", true, EAGAIN},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.name);
    devdouble::reset ();
    start_harness ();
    if (c.in_poll)
      devdouble::fail_poll (c.err, 2);
    else
      devdouble::script_error (Op::Write, -1, c.err);

    Bytes block = stream.next (2048);
    EXPECT_EQ (push (block), GST_FLOW_OK);
    auto writes = devdouble::calls (Op::Write);
    ASSERT_EQ (writes.size (), c.in_poll ? 1u : 2u);
    for (auto & w : writes)
      EXPECT_EQ (w.bytes, block);
    EXPECT_EQ (devdouble::written (), block);
    EXPECT_EQ (held (), 0u);
    EXPECT_TRUE (errors->errors ().empty ());
    stop_harness ();
  }
}

TEST_F (SinkTest, WriteTraceNamesNoObjectAndEventsAreTraced)
{
  LogCapture log ({"quorvelsink"}, GST_LEVEL_DEBUG);
  start_harness ();
  devdouble::Reply part;
  part.value = 700;
  devdouble::script (Op::Write, part);

  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  auto wrote = log.find ("wrote 700");
  ASSERT_EQ (wrote.size (), 1u);
  EXPECT_EQ (wrote[0].level, GST_LEVEL_DEBUG);
  EXPECT_FALSE (wrote[0].has_object);

  struct Case {
    const char *name;
    GstEvent *event;
  } cases[] = {
    {"tag", gst_event_new_tag (gst_tag_list_new_empty ())},
    {"custom", gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM,
            gst_structure_new_empty ("test"))},
    {"custom oob", gst_event_new_custom (GST_EVENT_CUSTOM_DOWNSTREAM_OOB,
            gst_structure_new_empty ("test"))},
    {"eos", gst_event_new_eos ()},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.name);
    /* the number, then the name */
    std::string text = "event " + std::to_string (GST_EVENT_TYPE (c.event)) +
        " (" + GST_EVENT_TYPE_NAME (c.event) + ")";
    EXPECT_TRUE (send (c.event));
    auto lines = log.find (text);
    ASSERT_EQ (lines.size (), 1u);
    EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
    EXPECT_TRUE (lines[0].has_object);
  }
}

/* ------------------------------------------------------------------ */
/* end of stream: the last block completed with the format's silence */

TEST_F (SinkTest, EndOfStreamCompletesTheLastBlockWithSilence)
{
  constexpr const char *kU8 =
      "audio/x-raw, format=U8, layout=interleaved, channels=1, rate=16000";
  constexpr const char *kU16 =
      "audio/x-raw, format=U16LE, layout=interleaved, channels=1, rate=16000";
  constexpr const char *kOther = "application/x-quorvel-test";
  struct Case {
    const char *name;
    const char *caps;           /* the stream's; "" none */
    size_t pushed;
    Bytes silence;              /* the pattern that follows, from its phase */
    size_t accepted = 2048;     /* what the first write takes of its block */
    const char *before = "";    /* caps of an earlier stream */
    bool restart = false;       /* that stream's run stopped before this one */
  } cases[] = {
    {"S16", kCaps, 3048, {0x00, 0x00}},
    {"U8", kU8, 3048, {0x80}},
    /* an odd count: the pattern keeps the stream's sample grid */
    {"U16 odd", kU16, 3049, {0x00, 0x80}},
    {"F32 stereo", "audio/x-raw, format=F32LE, layout=interleaved, "
          "channels=2, rate=16000", 3048, {0x00}},
    {"not audio", kOther, 3048, {0x00}},
    /* the grid counts what the port took too, not only what waits */
    {"U16 after a part", kU16, 3000, {0x00, 0x80}, 1001},
    {"U24 after a part", "audio/x-raw, format=U24LE, layout=interleaved, "
          "channels=1, rate=16000", 3000, {0x00, 0x00, 0x80}, 1001},
    {"U32 after a part", "audio/x-raw, format=U32LE, layout=interleaved, "
          "channels=1, rate=16000", 3000, {0x00, 0x00, 0x00, 0x80}, 1001},
    /* only the stream's own format counts */
    {"not audio after raw audio", kOther, 3048, {0x00}, 2048, kU8},
    {"no caps after a restart", "", 3048, {0x00}, 2048, kU8, true},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.name);
    devdouble::reset ();
    start_harness (0, nullptr, *c.before ? c.before : c.caps);
    if (c.restart) {
      /* the sink's pad loses the caps on the way; the new stream, from
       * another upstream, brings none */
      ASSERT_EQ (set_state (GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
      gst_pad_sticky_events_foreach (h->srcpad, [] (GstPad *, GstEvent ** ev,
              gpointer) -> gboolean {
            if (GST_EVENT_TYPE (*ev) == GST_EVENT_CAPS)
              gst_clear_event (ev);
            return TRUE;
          }, nullptr);
      ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
      ASSERT_TRUE (send (gst_event_new_stream_start ("restarted")));
      new_segment ();
    } else if (*c.before) {
      ASSERT_TRUE (send (gst_event_new_caps (gst_caps_from_string (c.caps))));
    }
    devdouble::Reply part;
    part.value = static_cast<int> (c.accepted);
    devdouble::script (Op::Write, part);
    ASSERT_EQ (push (stream.next (c.pushed)), GST_FLOW_OK);

    auto f = eos_async ();
    EXPECT_EQ (finish (f), GST_FLOW_OK);
    /* whole blocks after the first write, the last one completed */
    const size_t total = c.accepted +
        (c.pushed - c.accepted + 2047) / 2048 * 2048;
    Bytes written = devdouble::written ();
    ASSERT_EQ (written.size (), total);
    EXPECT_TRUE (slice (written, 0, c.pushed) == stream.all);
    size_t wrong = written.size ();
    for (size_t i = c.pushed; i < written.size () && wrong == written.size ();
        i++)
      if (written[i] != c.silence[i % c.silence.size ()])
        wrong = i;
    EXPECT_EQ (wrong, written.size ()) << "not the format's silence in the "
        "stream's grid from byte " << wrong;
    for (auto & w : devdouble::calls (Op::Write))
      EXPECT_EQ (w.count, 2048);
    EXPECT_EQ (held (), 0u);
    EXPECT_TRUE (errors->errors ().empty ());
    stop_harness ();
  }
}

/* the device takes part of the last block: its rest is completed again
 * until every byte of the stream is out, then nothing more is written */
TEST_F (SinkTest, EndOfStreamWritesUntilTheLastByteThroughPartialWrites)
{
  start_harness ();
  ASSERT_EQ (push (stream.next (1500)), GST_FLOW_OK);
  for (int i = 0; i < 8; i++) {
    devdouble::Reply part;
    part.value = 600;
    devdouble::script (Op::Write, part);
  }
  auto f = eos_async ();
  EXPECT_EQ (finish (f), GST_FLOW_OK);
  /* 600, 600, 600: the third one takes the stream's last 300 bytes */
  Bytes written = devdouble::written ();
  ASSERT_EQ (written.size (), 1800u);
  EXPECT_TRUE (slice (written, 0, 1500) == stream.all);
  for (size_t i = 1500; i < written.size (); i++)
    ASSERT_EQ (written[i], 0) << "byte " << i;
  for (auto & w : devdouble::calls (Op::Write))
    EXPECT_EQ (w.count, 2048);
  EXPECT_EQ (held (), 0u);
}

/* a flush during the last block's wait ends it at once: nothing more is
 * written and only the stream's own bytes stay. The wait is the sink's on
 * a port that takes nothing, or the base class's preroll that holds an end
 * of stream which came while paused */
TEST_F (SinkTest, FlushDuringTheLastBlocksWaitEndsIt)
{
  for (bool paused : {false, true}) {
    SCOPED_TRACE (paused ? "paused at the end" : "a port that takes nothing");
    devdouble::reset ();
    start_harness ();
    ASSERT_EQ (push (stream.next (1000)), GST_FLOW_OK);
    LogCapture log ({"basesink"}, GST_LEVEL_DEBUG);
    const size_t polls = devdouble::device_polls ();
    if (paused)
      ASSERT_NE (set_state (GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    else
      devdouble::set_writable (false);
    auto f = eos_async ();
    ASSERT_TRUE (testutil::wait_until ([&] {
          return paused ? log.contains ("waiting in preroll for flush or "
              "PLAYING", GST_LEVEL_DEBUG) : devdouble::device_polls () > polls;
        })) << "the end of stream never waited";
    EXPECT_EQ (f.wait_for (std::chrono::milliseconds (50)),
        std::future_status::timeout);

    GstHarness *harness = h;
    EXPECT_TRUE (testutil::run_detached ([harness] {
              gst_harness_push_event (harness, gst_event_new_flush_start ());
            })) << "the flush did not come back";
    /* a render that waits on is freed by the teardown */
    ASSERT_EQ (f.wait_for (std::chrono::milliseconds (kTimeoutMs)),
        std::future_status::ready) << "the end of stream waited on after "
        "the flush";
    EXPECT_EQ (f.get (), GST_FLOW_FLUSHING);
    EXPECT_TRUE (devdouble::written ().empty ());
    EXPECT_EQ (held (), 1000u);
    EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_flush_stop (FALSE)));
    EXPECT_TRUE (errors->errors ().empty ());
    stop_harness ();
  }
}

TEST_F (SinkTest, RenderTraceShowsBufferCapsAndTimestamp)
{
  struct Case {
    GstClockTime pts;
    const char *shown;
  } cases[] = {
    {GST_CLOCK_TIME_NONE, "99:99:99.999999999"},
    {3723 * GST_SECOND + 4, "1:02:03.000000004"},
  };
  LogCapture log ({"quorvelsink"}, GST_LEVEL_DEBUG);
  start_harness ();

  for (const Case & c : cases) {
    SCOPED_TRACE (c.shown);
    log.clear ();
    GstBuffer *buf = make_buffer (stream.next (16));
    GST_BUFFER_PTS (buf) = c.pts;
    auto f = push_async (buf);
    ASSERT_EQ (finish (f), GST_FLOW_OK);

    int found = 0;
    for (auto & l : log.lines ()) {
      if (l.message.rfind ("render ", 0) != 0)
        continue;
      found++;
      EXPECT_EQ (l.level, GST_LEVEL_DEBUG);
      EXPECT_TRUE (l.has_object);
      EXPECT_NE (l.message.find ("size 16"), std::string::npos) << l.message;
      EXPECT_NE (l.message.find (", caps: audio/x-raw"), std::string::npos)
          << l.message;
      std::string tail = std::string (", timestamp ") + c.shown;
      ASSERT_GE (l.message.size (), tail.size ());
      EXPECT_EQ (l.message.substr (l.message.size () - tail.size ()), tail);
    }
    EXPECT_EQ (found, 1);
  }
}

/* ------------------------------------------------------------------ */
/* render failures */

TEST_F (SinkTest, FailedWaitOrWritePostsItsErrorAndKeepsTheBlock)
{
  struct Case {
    const char *name;
    void (*arrange) ();
    std::string debug;
  } cases[] = {
    {"poll", [] { devdouble::fail_poll (EIO); },
        errno_text ("poll failed", EIO)},
    {"write", [] { devdouble::script_error (Op::Write, -1, ENOSPC); },
        errno_text ("write failed", ENOSPC)},
    {"write eos", [] { devdouble::script_error (Op::Write, 0, 0); },
        "write failed: EOS"},
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.name);
    devdouble::reset ();
    LogCapture log ({"quorvelsink"}, GST_LEVEL_WARNING);
    c.arrange ();
    start_harness ();

    EXPECT_EQ (push (stream.next (2048)), GST_FLOW_ERROR);
    EXPECT_EQ (held (), 2048u);
    expect_write_error (log, c.debug);
    stop_harness ();
  }
}

struct Fds {
  ~Fds ()
  {
    for (int fd : fds)
      close (fd);
  }
  std::vector<int> fds;
};

TEST_F (SinkTest, DeviceReportingOnlyAFailureFlagIsAWriteError)
{
  const std::pair<const char *, short> flags[] = {
    {"POLLERR", POLLERR}, {"POLLHUP", POLLHUP}, {"POLLNVAL", POLLNVAL},
  };
  for (const auto & flag : flags) {
    SCOPED_TRACE (flag.first);
    Fds keep;
    devdouble::reset ();
    LogCapture log ({"quorvelsink"}, GST_LEVEL_WARNING);
    int fd = testutil::fd_with_flag (flag.second, keep.fds);
    ASSERT_GE (fd, 0);
    /* the input switch hands over the descriptor to wait on */
    devdouble::script_error (Op::SetInputType, fd, 0);
    start_harness ();

    EXPECT_EQ (push (stream.next (2048)), GST_FLOW_ERROR);
    EXPECT_EQ (held (), 2048u);
    EXPECT_EQ (devdouble::count (Op::Write), 0u);
    auto errs = errors->errors ();
    ASSERT_EQ (errs.size (), 1u);
    EXPECT_EQ (errs[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_WRITE);
    std::string debug = debug_tail (errs[0].debug);
    for (const auto & other : flags) {
      bool named = debug.find (other.first) != std::string::npos;
      EXPECT_EQ (named, other.second == flag.second) << debug;
    }
    EXPECT_TRUE (log.contains ("error: " + debug, GST_LEVEL_WARNING));
    stop_harness ();
  }
}

/* ------------------------------------------------------------------ */
/* the input switch */

TEST_F (SinkTest, InputIsAppliedFirstAfterEveryStartAndOnChange)
{
  start_harness (0, [] (GstElement * e) {
        g_object_set (e, "device", "/dev/test-port", nullptr);
      });
  const int opened = devdouble::current_handle ();

  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  auto calls = devdouble::calls ();
  ASSERT_GE (calls.size (), 4u);
  EXPECT_EQ (calls[1].op, Op::Open);
  EXPECT_EQ (calls[2].op, Op::SetInputType);
  EXPECT_EQ (calls[3].op, Op::Write);
  const devdouble::Call & sw = calls[2];
  EXPECT_EQ (sw.selection, 1);
  EXPECT_EQ (sw.arg, 2);
  EXPECT_EQ (sw.path, "/dev/test-port");
  EXPECT_EQ (sw.handle, opened);
  EXPECT_EQ (sw.params.rate, 16000);
  EXPECT_EQ (sw.params.param1, 2);
  EXPECT_EQ (sw.params.param2, 1);
  EXPECT_EQ (sw.params.param3, 1);

  /* unchanged: not applied again */
  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);

  /* changed: applied once, with the handle the last switch answered */
  const int switched = 77;
  devdouble::script_error (Op::SetInputType, switched, 0);
  g_object_set (h->element, "inputtype", "Mic", nullptr);
  ASSERT_EQ (push (stream.next (100)), GST_FLOW_OK);
  auto sws = devdouble::calls (Op::SetInputType);
  ASSERT_EQ (sws.size (), 2u);
  EXPECT_EQ (sws[1].selection, 0);
  EXPECT_EQ (sws[1].handle, opened);
  EXPECT_EQ (sink ()->port.handle, switched);
  devdouble::script_error (Op::SetInputType, opened, 0);
  g_object_set (h->element, "inputtype", "line", nullptr);
  ASSERT_EQ (push (stream.next (100)), GST_FLOW_OK);
  sws = devdouble::calls (Op::SetInputType);
  ASSERT_EQ (sws.size (), 3u);
  EXPECT_EQ (sws[2].selection, 1);
  EXPECT_EQ (sws[2].handle, switched);

  /* a new start applies the unchanged selection again */
  g_object_set (h->element, "inputtype", "mic", nullptr);
  ASSERT_EQ (push (stream.next (100)), GST_FLOW_OK);
  restart ();
  ASSERT_EQ (push (stream.next (100)), GST_FLOW_OK);
  sws = devdouble::calls (Op::SetInputType);
  ASSERT_EQ (sws.size (), 5u);
  EXPECT_EQ (sws[4].selection, 0);
  EXPECT_EQ (sws[4].handle, devdouble::current_handle ());
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (SinkTest, FailedSwitchPostsItsCauseAndIsNotRetried)
{
  LogCapture log ({"quorvelsink"}, GST_LEVEL_DEBUG);
  devdouble::script_error (Op::SetInputType, -1, EIO);
  start_harness (0, [] (GstElement * e) {
        g_object_set (e, "inputtype", "mic", nullptr);
      });

  EXPECT_EQ (push (stream.next (2048)), GST_FLOW_ERROR);
  EXPECT_TRUE (log.contains ("input type failed", GST_LEVEL_DEBUG));
  {
    SCOPED_TRACE ("the refused switch");
    expect_write_error (log, "input switch to mic failed: " +
        std::string (g_strerror (EIO)) + " (" + std::to_string (EIO) + ")");
  }
  /* the switch came after the push: the bytes wait in the adapter */
  EXPECT_EQ (held (), 2048u);
  EXPECT_EQ (devdouble::count (Op::Write), 0u);
  EXPECT_EQ (sink ()->port.handle, -1);

  /* no valid handle now: a flow error instead of a wait that never ends,
   * and no second error for the one failure */
  EXPECT_EQ (push (stream.next (10)), GST_FLOW_ERROR);
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);
  EXPECT_EQ (errors->errors ().size (), 1u);
  EXPECT_TRUE (log.contains ("after the error: no device handle (-1)",
          GST_LEVEL_DEBUG));
  EXPECT_EQ (held (), 2058u);
  EXPECT_EQ (devdouble::count (Op::Write), 0u);
}

TEST_F (SinkTest, RefusedSwitchLeavesNoNegativeHandleForTheLibrary)
{
  devdouble::script_error (Op::SetInputType, -1, EIO);
  start_harness ();
  EXPECT_EQ (push (stream.next (2048)), GST_FLOW_ERROR);
  ASSERT_EQ (sink ()->port.handle, -1);
  /* a new selection finds no handle to switch */
  g_object_set (h->element, "inputtype", "mic", nullptr);
  EXPECT_EQ (push (stream.next (10)), GST_FLOW_ERROR);

  LogCapture log ({"quorvelsink"}, GST_LEVEL_WARNING);
  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  for (auto & c : devdouble::calls ()) {
    if (c.op == Op::SetInputType || c.op == Op::Write || c.op == Op::Close) {
      EXPECT_GE (c.handle, 0) << devdouble::op_name (c.op);
    }
  }
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);
  EXPECT_TRUE (log.lines ().empty ()) << log.lines ()[0].message;
}

/* ------------------------------------------------------------------ */
/* wake-ups */

TEST_F (SinkTest, WakeUpWithTheDeviceReadyWritesNothingAndEndsOnFlushOrStop)
{
  for (bool by_stop : {false, true}) {
    SCOPED_TRACE (by_stop ? "stop" : "flush");
    devdouble::reset ();
    LogCapture log ({"quorvelsink"}, GST_LEVEL_DEBUG);
    start_harness ();
    const int wake_fd = sink ()->port.wake_read_fd;

    /* two pending wake-ups; the device can take a block at once */
    unlock ();
    unlock ();
    auto f = push_async (make_buffer (stream.next (2048)));
    EXPECT_TRUE (testutil::wait_until ([&] {
          return !log.find ("unlocked ok").empty ();
        }));
    EXPECT_EQ (pending_bytes (wake_fd), 1);
    auto woke = log.find ("unlocked ok");
    ASSERT_EQ (woke.size (), 1u);
    EXPECT_EQ (woke[0].level, GST_LEVEL_DEBUG);
    EXPECT_TRUE (woke[0].has_object);
    EXPECT_EQ (log.find ("unlock").size (), 2u);
    /* woken for no flush: it waits for the base class's verdict */
    EXPECT_EQ (f.wait_for (std::chrono::milliseconds (50)),
        std::future_status::timeout);

    if (by_stop) {
      GstElement *e = h->element;
      auto stopped = run_async ([e] {
            return gst_element_set_state (e, GST_STATE_NULL);
          });
      EXPECT_EQ (finish (f), GST_FLOW_FLUSHING);
      EXPECT_EQ (bounded_get (stopped, "sink to NULL"),
          GST_STATE_CHANGE_SUCCESS);
    } else {
      EXPECT_TRUE (send (gst_event_new_flush_start ()));
      EXPECT_EQ (finish (f), GST_FLOW_FLUSHING);
    }
    EXPECT_EQ (devdouble::count (Op::Write), 0u);
    EXPECT_EQ (held (), 2048u);
    EXPECT_TRUE (errors->errors ().empty ());
    if (!by_stop) {
      EXPECT_TRUE (send (gst_event_new_flush_stop (FALSE)));
    }
    stop_harness ();
  }
}

/* a flushing step while paused wakes the render that waits in preroll.
 * Within the buffer, the base class renders that same buffer again, whose
 * bytes are in already; a step of a whole buffer drops it instead, and
 * after a flush the next buffer may carry the same stamp as the stepped
 * one, or none like it: its bytes are new */
TEST_F (SinkTest, StepWhilePausedAddsEachBuffersBytesOnce)
{
  /* 100 ms of 16 kHz 16-bit mono */
  constexpr size_t kBuffer = 3200;
  constexpr GstClockTime kNone = GST_CLOCK_TIME_NONE;
  struct Case {
    const char *name;
    GstFormat format;
    guint64 amount;
    GstClockTime first_pts, second_pts;
    bool rendered_again;        /* else dropped, then a flush */
  } cases[] = {
    {"rendered again", GST_FORMAT_TIME, 10 * GST_MSECOND, 0,
        100 * GST_MSECOND, true},
    {"dropped, same stamp next", GST_FORMAT_BUFFERS, 1, 0, 0, false},
    {"dropped, no stamps", GST_FORMAT_BUFFERS, 1, kNone, kNone, false},
  };
  auto make = [this] (GstClockTime pts) {
    GstBuffer *buf = make_buffer (stream.next (kBuffer));
    GST_BUFFER_PTS (buf) = pts;
    if (GST_CLOCK_TIME_IS_VALID (pts))
      GST_BUFFER_DURATION (buf) = 100 * GST_MSECOND;
    return buf;
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.name);
    devdouble::reset ();
    LogCapture log ({"quorvelsink"}, GST_LEVEL_DEBUG);
    start_harness ();
    devdouble::set_writable (false);
    auto f = push_async (make (c.first_pts));
    ASSERT_TRUE (testutil::wait_until ([] {
          return devdouble::device_polls () >= 1;
        })) << "render never waited on the device";

    EXPECT_NE (set_state (GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE (testutil::wait_until ([&] {
          return !log.find ("unlocked ok").empty ();
        }));
    GstElement *e = h->element;
    EXPECT_TRUE (testutil::bounded_call ("step event", [e, &c] {
              return gst_element_send_event (e, gst_event_new_step (c.format,
                      c.amount, 1.0, TRUE, FALSE)) != FALSE;
            }));
    if (c.rendered_again) {
      /* the step reached the waiting render: a second render trace */
      EXPECT_TRUE (testutil::wait_until ([&] {
            int renders = 0;
            for (auto & l : log.lines ())
              renders += l.message.rfind ("render ", 0) == 0;
            return renders >= 2;
          })) << "the step did not render again";
    } else {
      EXPECT_EQ (finish (f), GST_FLOW_OK) << "the stepped buffer";
      EXPECT_TRUE (send (gst_event_new_flush_start ()));
      EXPECT_TRUE (send (gst_event_new_flush_stop (FALSE)));
      new_segment ();
    }
    EXPECT_EQ (held (), kBuffer) << "the buffer went into the adapter twice";

    devdouble::set_writable (true);
    EXPECT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    if (c.rendered_again) {
      EXPECT_EQ (finish (f), GST_FLOW_OK);
    }
    auto g = push_async (make (c.second_pts));
    EXPECT_EQ (finish (g), GST_FLOW_OK);

    Bytes written = devdouble::written ();
    EXPECT_EQ (written.size () + held (), 2 * kBuffer);
    EXPECT_TRUE (written == slice (stream.all, 0, written.size ()))
        << "bytes repeated or reordered";
    EXPECT_TRUE (errors->errors ().empty ());
    stop_harness ();
  }
}

/* ends the program with a message when a call it watches does not return
 * within the bound; it takes no lock of the element's, so a render stuck
 * with the preroll lock cannot hold it up */
class Watchdog {
public:
  Watchdog () : thread_ ([this] { run (); }) {}
  ~Watchdog ()
  {
    {
      std::lock_guard<std::mutex> g (lock_);
      quit_ = true;
    }
    changed_.notify_all ();
    thread_.join ();
  }
  void arm (std::string what)
  {
    std::lock_guard<std::mutex> g (lock_);
    what_ = std::move (what);
    deadline_ = std::chrono::steady_clock::now () +
        std::chrono::milliseconds (kTimeoutMs);
    armed_ = true;
    changed_.notify_all ();
  }
  void disarm ()
  {
    std::lock_guard<std::mutex> g (lock_);
    armed_ = false;
  }

private:
  void run ()
  {
    std::unique_lock<std::mutex> g (lock_);
    while (!quit_) {
      if (!armed_) {
        changed_.wait (g);
        continue;
      }
      auto deadline = deadline_;
      if (changed_.wait_until (g, deadline) == std::cv_status::timeout &&
          armed_ && deadline_ == deadline) {
        fprintf (stderr, "HANG: %s did not return within %d ms\n",
            what_.c_str (), kTimeoutMs);
        fflush (stderr);
        std::abort ();
      }
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  std::string what_;
  std::chrono::steady_clock::time_point deadline_;
  bool armed_ = false;
  bool quit_ = false;
  std::thread thread_;
};

/* quick pauses and resumes while the port takes nothing: a resume's
 * wake-up of the preroll wait can come after the next pause has drained
 * the channel, and render must not go back to the device then */
TEST_F (SinkTest, PauseResumeStormOnAStalledPortKeepsStateChangesGoing)
{
  constexpr int kRounds = 2000;
  Watchdog watchdog;
  start_harness ();
  devdouble::set_writable (false);
  auto f = push_async (make_buffer (stream.next (3 * 2048)));
  ASSERT_TRUE (testutil::wait_until ([] {
        return devdouble::device_polls () >= 1;
      })) << "render never waited on the device";

  GstElement *e = h->element;
  for (int i = 0; i < kRounds; i++) {
    watchdog.arm ("PLAYING to PAUSED, round " + std::to_string (i));
    GstStateChangeReturn paused = gst_element_set_state (e, GST_STATE_PAUSED);
    watchdog.arm ("PAUSED to PLAYING, round " + std::to_string (i));
    GstStateChangeReturn playing =
        gst_element_set_state (e, GST_STATE_PLAYING);
    watchdog.disarm ();
    ASSERT_NE (paused, GST_STATE_CHANGE_FAILURE) << "round " << i;
    ASSERT_NE (playing, GST_STATE_CHANGE_FAILURE) << "round " << i;
  }
  watchdog.arm ("PLAYING to NULL after the storm");
  EXPECT_EQ (gst_element_set_state (e, GST_STATE_NULL),
      GST_STATE_CHANGE_SUCCESS);
  watchdog.arm ("the render woken by the stop");
  EXPECT_EQ (f.get (), GST_FLOW_FLUSHING);
  watchdog.disarm ();
  EXPECT_TRUE (devdouble::written ().empty ());
  EXPECT_EQ (held (), 3u * 2048);
  EXPECT_TRUE (errors->errors ().empty ());
}

/* the sink's state set on the element itself: paused while idle (the
 * base class waits for a preroll buffer), then resumed before one came;
 * the base class commits the resume without our change_state, and the
 * next buffer must be written, not kept waiting for a resume that came */
TEST_F (SinkTest, ResumeBeforeAnyBufferAfterAnIdlePauseStillWrites)
{
  start_harness ();
  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  GstElement *e = h->element;
  gst_element_set_locked_state (e, TRUE);
  /* the harness's sink commits at once; a sink in a pipeline waits for a
   * preroll buffer on the way to PAUSED */
  g_object_set (e, "async", TRUE, nullptr);
  /* no preroll buffer: the pause waits for one */
  EXPECT_NE (testutil::bounded_call ("PLAYING to PAUSED, idle", [e] {
            return gst_element_set_state (e, GST_STATE_PAUSED);
          }), GST_STATE_CHANGE_FAILURE);
  EXPECT_NE (testutil::bounded_call ("PAUSED to PLAYING, before a buffer",
          [e] {
            return gst_element_set_state (e, GST_STATE_PLAYING);
          }), GST_STATE_CHANGE_FAILURE);

  ASSERT_EQ (push (stream.next (2048)), GST_FLOW_OK);
  EXPECT_EQ (devdouble::written (), stream.all);
  GstState state = GST_STATE_VOID_PENDING;
  EXPECT_EQ (gst_element_get_state (e, &state, nullptr, kTimeoutMs *
          GST_MSECOND), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (state, GST_STATE_PLAYING);
  EXPECT_TRUE (errors->errors ().empty ());
}

/* holds a state change of `element` on its thread at GStreamer's own
 * trace `trace` of it (the base classes have let go of their locks by
 * then; the subclass's part follows) until `until` answers true, within
 * half the bound */
class StateChangeHold {
public:
  StateChangeHold (GstElement * element, std::string trace,
      std::function<bool ()> until)
  : element_ (element), trace_ (std::move (trace)), until_ (std::move (until))
  {
    cat_ = _gst_debug_get_category ("GST_STATES");
    saved_ = gst_debug_category_get_threshold (cat_);
    gst_debug_add_log_function (log_func, this, nullptr);
    gst_debug_category_set_threshold (cat_, GST_LEVEL_LOG);
  }
  ~StateChangeHold ()
  {
    gst_debug_category_set_threshold (cat_, saved_);
    gst_debug_remove_log_function_by_data (this);
  }
  StateChangeHold (const StateChangeHold &) = delete;
  StateChangeHold & operator= (const StateChangeHold &) = delete;

  bool held () const { return held_; }
  bool reached () const { return reached_; }

private:
  static void log_func (GstDebugCategory * cat, GstDebugLevel, const gchar *,
      const gchar *, gint, GObject * object, GstDebugMessage * message,
      gpointer data)
  {
    auto *self = static_cast<StateChangeHold *> (data);
    if (cat != self->cat_ || object != G_OBJECT (self->element_))
      return;
    const gchar *text = gst_debug_message_get (message);
    if (!text || !g_str_has_prefix (text, self->trace_.c_str ()))
      return;
    self->held_ = true;
    self->reached_ = testutil::wait_until (self->until_, kTimeoutMs / 2);
  }

  GstElement *element_;
  std::string trace_;
  std::function<bool ()> until_;
  GstDebugCategory *cat_;
  GstDebugLevel saved_;
  std::atomic<bool> held_ { false }, reached_ { false };
};

/* a flush in PLAYING loses the sink's state without a pause; the resume
 * that follows must not take the preroll lock, which render holds while
 * it waits on the stalled device. The resume is held until render waits
 * there, so the case fails every time the resume takes the lock */
TEST_F (SinkTest, ResumeAfterAFlushInPlayingLeavesTheWaitingRenderAlone)
{
  start_harness ();
  /* the harness turns it off; a pipeline's sink loses its state on a flush */
  g_object_set (h->element, "async", TRUE, nullptr);
  devdouble::set_writable (false);
  auto f = push_async (make_buffer (stream.next (2048)));
  ASSERT_TRUE (testutil::wait_until ([] {
        return devdouble::device_polls () >= 1;
      })) << "render never waited on the device";
  EXPECT_TRUE (send (gst_event_new_flush_start ()));
  EXPECT_EQ (finish (f), GST_FLOW_FLUSHING);
  EXPECT_TRUE (send (gst_event_new_flush_stop (FALSE)));
  new_segment ();

  /* the next buffer prerolls the sink that the flush left in PAUSED */
  GstElement *e = h->element;
  auto g = push_async (make_buffer (stream.next (2048)));
  ASSERT_TRUE (testutil::wait_until ([e] {
        GstState state = GST_STATE_VOID_PENDING;
        return gst_element_get_state (e, &state, nullptr, 0) ==
            GST_STATE_CHANGE_SUCCESS && state == GST_STATE_PAUSED;
      })) << "the flushed sink did not preroll";

  const size_t polls = devdouble::device_polls ();
  {
    StateChangeHold hold (e, "default handler tries setting state from "
        "PAUSED to PLAYING", [polls] {
          return devdouble::device_polls () > polls;
        });
    EXPECT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE (hold.held ()) << "no trace of the resume";
    EXPECT_TRUE (hold.reached ()) << "render did not wait on the device";
  }
  devdouble::set_writable (true);
  EXPECT_EQ (finish (g), GST_FLOW_OK);
  /* the flush kept the first block */
  EXPECT_EQ (devdouble::written (), stream.all);
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (SinkTest, FlushEndsAWaitOnTheDeviceAndKeepsTheBytes)
{
  start_harness ();
  devdouble::set_writable (false);
  Bytes first = stream.next (3000);
  auto f = push_async (make_buffer (first));
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  ASSERT_TRUE (testutil::wait_until ([] {
        return devdouble::device_polls () >= 1;
      }));
  /* a look (until the device's depth is known the sink tells a wait from
   * a ready device) and one blocking wait, no polling round after round */
  std::this_thread::sleep_for (std::chrono::milliseconds (100));
  EXPECT_EQ (devdouble::device_polls (), 2u);

  EXPECT_TRUE (send (gst_event_new_flush_start ()));
  EXPECT_EQ (finish (f), GST_FLOW_FLUSHING);
  EXPECT_TRUE (send (gst_event_new_flush_stop (FALSE)));
  new_segment ();
  EXPECT_EQ (devdouble::count (Op::Write), 0u);
  EXPECT_EQ (held (), 3000u);

  /* the drained channel lets the next render wait and write normally */
  devdouble::set_writable (true);
  ASSERT_EQ (push (stream.next (1096)), GST_FLOW_OK);
  EXPECT_EQ (devdouble::written (), slice (stream.all, 0, 4096));
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (SinkTest, UnlockStopEmptiesTheWakeUpChannel)
{
  LogCapture log ({"quorvelsink"}, GST_LEVEL_DEBUG);
  start_harness ();
  const int wake_fd = sink ()->port.wake_read_fd;
  ASSERT_GE (wake_fd, 0);

  /* two wake-ups that no render consumed */
  unlock ();
  unlock ();
  EXPECT_EQ (pending_bytes (wake_fd), 2);
  EXPECT_TRUE (GST_BASE_SINK_GET_CLASS (h->element)->unlock_stop
      (GST_BASE_SINK (h->element)));
  EXPECT_EQ (pending_bytes (wake_fd), 0);

  /* nothing left to cut the next wait on the device short */
  devdouble::set_writable (false);
  auto f = push_async (make_buffer (stream.next (2048)));
  ASSERT_TRUE (testutil::wait_until ([] {
        return devdouble::device_polls () >= 1;
      }));
  EXPECT_EQ (f.wait_for (std::chrono::milliseconds (50)),
      std::future_status::timeout);
  devdouble::set_writable (true);
  EXPECT_EQ (finish (f), GST_FLOW_OK);
  EXPECT_TRUE (log.find ("unlocked ok").empty ());
  EXPECT_EQ (devdouble::written (), stream.all);
  EXPECT_TRUE (errors->errors ().empty ());
}

/* a render stuck with the preroll lock held (here a wait that retries an
 * interrupted poll for ever) blocks the flush meant to free it: the rescue
 * must run where it cannot take the test down with it */
TEST_F (SinkTest, FlushRescueOfAStuckRenderRunsDetached)
{
  start_harness ();
  devdouble::fail_poll (EINTR, std::numeric_limits<int>::max ());
  auto f = push_async (make_buffer (stream.next (2048)));
  ASSERT_TRUE (testutil::wait_until ([] {
        return devdouble::device_polls () >= 3;
      }));

  auto flushed = std::make_shared<std::atomic<bool>> (false);
  GstHarness *harness = h;
  EXPECT_FALSE (testutil::run_detached ([harness, flushed] {
            gst_harness_push_event (harness, gst_event_new_flush_start ());
            *flushed = true;
          }, 200)) << "the flush got past a render holding the preroll lock";
  EXPECT_FALSE (*flushed);

  /* poll works again: the render sees the flush's wake-up */
  devdouble::fail_poll (0, 0);
  EXPECT_EQ (finish (f), GST_FLOW_FLUSHING);
  ASSERT_TRUE (testutil::wait_until ([flushed] { return flushed->load (); }))
      << "the flush did not finish once the render returned";
  EXPECT_TRUE (send (gst_event_new_flush_stop (FALSE)));
  new_segment ();
  /* the kept block goes out with the next render */
  ASSERT_EQ (push (stream.next (10)), GST_FLOW_OK);
  EXPECT_EQ (devdouble::written (), slice (stream.all, 0, 2048));
  EXPECT_TRUE (errors->errors ().empty ());
}

/* ------------------------------------------------------------------ */
/* start and stop */

TEST_F (SinkTest, BlockSizeComesFromTheLibrary)
{
  struct Case {
    int rwsize;
    int block;
  } cases[] = {
    {0, 2048}, {1, 1}, {320, 320}, {4096, 4096},
    /* outside what the library promises: as if it had no preference */
    {-1, 2048},
  };

  for (const Case & c : cases) {
    SCOPED_TRACE (c.rwsize);
    devdouble::reset ();
    start_harness (c.rwsize);
    EXPECT_EQ (sink ()->port.block_size, c.block);
    auto opens = devdouble::calls (Op::Open);
    ASSERT_EQ (opens.size (), 1u);
    EXPECT_EQ (opens[0].path, "/dev/quorvel1");
    EXPECT_EQ (opens[0].params.rate, 16000);
    EXPECT_EQ (opens[0].params.param1, 2);
    EXPECT_EQ (opens[0].params.param2, 1);
    EXPECT_EQ (opens[0].params.param3, 1);
    int flags = fcntl (opens[0].result, F_GETFD);
    EXPECT_TRUE (flags >= 0 && (flags & FD_CLOEXEC));

    ASSERT_EQ (push (stream.next (c.block)), GST_FLOW_OK);
    auto writes = devdouble::calls (Op::Write);
    ASSERT_EQ (writes.size (), 1u);
    EXPECT_EQ (writes[0].count, c.block);
    EXPECT_EQ (held (), 0u);
    stop_harness ();
  }
}

TEST_F (SinkTest, BytesLeftAtStopComeFirstAfterTheNextStart)
{
  for (bool discont : {false, true}) {
    SCOPED_TRACE (discont ? "discont" : "continuous");
    devdouble::reset ();
    start_harness ();
    Bytes left = stream.next (1000);
    ASSERT_EQ (push (left), GST_FLOW_OK);
    restart ();
    EXPECT_EQ (held (), 1000u);

    Bytes fresh = stream.next (2048 - (discont ? 0 : 1000));
    ASSERT_EQ (push (fresh, discont), GST_FLOW_OK);
    Bytes expect = discont ? fresh : stream.all;
    EXPECT_EQ (devdouble::written (), expect);
    EXPECT_EQ (held (), 0u);
    stop_harness ();
  }
}

/* ------------------------------------------------------------------ */
/* real pipelines */

class SinkPipelineTest : public ::testing::Test {
protected:
  void SetUp () override { devdouble::reset (); }
  void TearDown () override
  {
    if (pipeline) {
      GstElement *p = pipeline;
      testutil::bounded_call ("pipeline to NULL", [p] {
            return gst_element_set_state (p, GST_STATE_NULL);
          });
      gst_object_unref (pipeline);
    }
    devdouble::reset ();
  }

  void launch (const char *description)
  {
    GError *err = nullptr;
    pipeline = gst_parse_launch (description, &err);
    ASSERT_EQ (err, nullptr) << err->message;
    ASSERT_NE (pipeline, nullptr);
  }

  /* EOS within the bound, with no error before it */
  void expect_eos ()
  {
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered (bus,
        kTimeoutMs * GST_MSECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    ASSERT_NE (msg, nullptr) << "no end of stream on the bus";
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      GError *err = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error (msg, &err, &debug);
      ADD_FAILURE () << err->message << ": " << (debug ? debug : "");
      g_error_free (err);
      g_free (debug);
    }
    gst_message_unref (msg);
  }

  /* a render that holds the preroll lock blocks the change itself */
  GstStateChangeReturn set_state (GstState state)
  {
    GstElement *p = pipeline;
    return testutil::bounded_call (std::string ("pipeline to ") +
        gst_element_state_get_name (state),
        [p, state] { return gst_element_set_state (p, state); });
  }

  /* a state change that must complete within the bound */
  void expect_state (GstState state)
  {
    GstStateChangeReturn ret = set_state (state);
    ASSERT_NE (ret, GST_STATE_CHANGE_FAILURE);
    GstState now = GST_STATE_VOID_PENDING;
    ret = gst_element_get_state (pipeline, &now, nullptr,
        kTimeoutMs * GST_MSECOND);
    ASSERT_EQ (ret, GST_STATE_CHANGE_SUCCESS) << gst_element_state_get_name (state);
    ASSERT_EQ (now, state);
  }

  void app_push (GstElement * src, const Bytes & bytes)
  {
    GstFlowReturn ret = GST_FLOW_ERROR;
    GstBuffer *buf = make_buffer (bytes);
    g_signal_emit_by_name (src, "push-buffer", buf, &ret);
    gst_buffer_unref (buf);
    ASSERT_EQ (ret, GST_FLOW_OK);
  }

  GstElement *pipeline = nullptr;
};

TEST_F (SinkPipelineTest, FakesrcReachesEndOfStream)
{
  launch ("fakesrc num-buffers=20 sizetype=fixed sizemax=1000 "
      "filltype=pattern-span ! quorvelsink");
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  expect_eos ();

  /* every byte, the last block completed with zeros (the caps are not
   * audio) */
  Bytes written = devdouble::written ();
  ASSERT_EQ (written.size (), (20000u / 2048 + 1) * 2048);
  for (size_t i = 0; i < written.size (); i++)
    ASSERT_EQ (written[i], i < 20000 ? static_cast<uint8_t> (i) : 0) <<
        "byte " << i;
}

TEST_F (SinkPipelineTest, PauseWhileWaitingResumesWithoutLosingAByte)
{
  launch ("appsrc name=src format=bytes max-bytes=0 ! quorvelsink name=sink");
  GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
  std::mt19937 rng (7);
  std::uniform_int_distribution<int> size (1, 5000);
  Stream pushed (3);

  size_t polls = devdouble::device_polls ();
  devdouble::set_writable (false);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (int i = 0; i < 20; i++)
    app_push (src, pushed.next (size (rng)));
  expect_state (GST_STATE_PLAYING);

  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE (cycle);
    /* render waits on the slow device */
    ASSERT_TRUE (testutil::wait_until ([&] {
          return devdouble::device_polls () > polls;
        }));
    size_t before = devdouble::written ().size ();
    expect_state (GST_STATE_PAUSED);
    devdouble::set_writable (true);
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    EXPECT_EQ (devdouble::written ().size (), before) << "wrote while paused";
    expect_state (GST_STATE_PLAYING);
    ASSERT_TRUE (testutil::wait_until ([&] {
          return devdouble::written ().size () > before;
        })) << "no write after resume";
    polls = devdouble::device_polls ();
    devdouble::set_writable (false);
    /* at least a block, so that render waits on the device again */
    app_push (src, pushed.next (2048));
    for (int i = 0; i < 5; i++)
      app_push (src, pushed.next (size (rng)));
  }

  /* upstream still streams: what follows and the end of stream arrive */
  devdouble::set_writable (true);
  for (int i = 0; i < 10; i++)
    app_push (src, pushed.next (size (rng)));
  GstFlowReturn ret;
  g_signal_emit_by_name (src, "end-of-stream", &ret);
  expect_eos ();

  Bytes written = devdouble::written ();
  const size_t total = pushed.all.size ();
  ASSERT_EQ (written.size (), (total + 2047) / 2048 * 2048);
  EXPECT_TRUE (slice (written, 0, total) == pushed.all)
      << "bytes lost, repeated or reordered";
  gst_object_unref (src);
}

/* stamped seconds ahead of the pipeline clock, a buffer is written at once
 * by default, the device setting the pace; with sync asked for it waits
 * for its time on the clock */
TEST_F (SinkPipelineTest, BufferStampedAheadOfTheClockWaitsOnlyWithSync)
{
  for (bool app_sync : {false, true}) {
    SCOPED_TRACE (app_sync ? "sync set by the application" : "default sync");
    devdouble::reset ();
    launch ("appsrc name=src format=time ! quorvelsink name=sink");
    GstElement *src = gst_bin_get_by_name (GST_BIN (pipeline), "src");
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "sink");
    if (app_sync)
      g_object_set (sink, "sync", TRUE, nullptr);
    /* a clock that stands still until the test moves it */
    GstClock *clock = gst_test_clock_new_with_start_time (10 * GST_SECOND);
    gst_pipeline_use_clock (GST_PIPELINE (pipeline), clock);
    ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

    Stream data;
    GstBuffer *buf = make_buffer (data.next (2048));
    GST_BUFFER_PTS (buf) = 5 * GST_SECOND;
    GST_BUFFER_DURATION (buf) = 64 * GST_MSECOND;
    GstFlowReturn ret = GST_FLOW_ERROR;
    g_signal_emit_by_name (src, "push-buffer", buf, &ret);
    gst_buffer_unref (buf);
    ASSERT_EQ (ret, GST_FLOW_OK);
    expect_state (GST_STATE_PLAYING);

    if (app_sync) {
      /* the base time is the clock's 10 s: the buffer's time is 15 s */
      GstClockID id = nullptr;
      ASSERT_TRUE (testutil::bounded_call ("the wait for the buffer's time",
              [clock, &id] {
                gst_test_clock_wait_for_next_pending_id (GST_TEST_CLOCK
                    (clock), &id);
                return true;
              }));
      EXPECT_EQ (gst_clock_id_get_time (id), 15 * GST_SECOND);
      gst_clock_id_unref (id);
      std::this_thread::sleep_for (std::chrono::milliseconds (50));
      EXPECT_TRUE (devdouble::written ().empty ()) << "written before its time";
      /* to the pending wait's time, and release it */
      EXPECT_TRUE (gst_test_clock_crank (GST_TEST_CLOCK (clock)));
    }
    EXPECT_TRUE (testutil::wait_until ([&] {
          return devdouble::written () == data.all;
        })) << (app_sync ? "not written at its time" :
        "the block waited for its time on the clock");
    if (!app_sync) {
      EXPECT_EQ (gst_test_clock_peek_id_count (GST_TEST_CLOCK (clock)), 0u);
      EXPECT_EQ (gst_clock_get_time (clock), 10 * GST_SECOND);
    }

    expect_state (GST_STATE_NULL);
    gst_object_unref (src);
    gst_object_unref (sink);
    gst_object_unref (clock);
    gst_object_unref (pipeline);
    pipeline = nullptr;
  }
}

TEST_F (SinkPipelineTest, StopWhileTheDeviceNeverAcceptsReturnsPromptly)
{
  launch ("fakesrc sizetype=fixed sizemax=4096 ! quorvelsink");
  devdouble::set_writable (false);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (testutil::wait_until ([] {
        return devdouble::device_polls () >= 1;
      })) << "render never waited on the device";

  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE (devdouble::written ().empty ());
  EXPECT_EQ (devdouble::count (Op::Close), 1u);
}

}  // namespace
