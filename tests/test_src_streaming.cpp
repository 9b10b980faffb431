/* quorvelsrc streaming on the device double: start and stop, every exit of
 * create, the input switch, the wake-up, and live pipelines through pause,
 * EOS, flushes and shutdown. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicedouble.h"
#include "gstquorvelsrc.h"
#include "testutil.h"

using devdouble::Op;
using devdouble::Reply;
using testutil::kTimeoutMs;

namespace {

/* ---- a buffer pool that counts its buffers and can refuse them ---- */

typedef struct {
  // The parent instance has to stay the first member: the pool methods get a GstBufferPool pointer
  // and reinterpret it as a CountingPool.
  GstBufferPool parent;
  // Both counters are raised atomically, since buffers are taken and given back on different
  // threads. Equal values mean that no buffer of this pool is still out.
  gint acquired;
  gint released;
  // GObject zeroes the instance, and GST_FLOW_OK is 0, so a new pool hands out buffers until a
  // test stores another flow here.
  gint fail_flow;               /* GST_FLOW_OK: hand out buffers */
  gint give_size;               /* bytes of each buffer it makes */
} CountingPool;
typedef struct {
  GstBufferPoolClass parent_class;
} CountingPoolClass;

// Filled in by class_init and used by acquire and release to reach the stock pool behaviour; it
// must be set before the first pool instance exists.
GstBufferPoolClass *counting_pool_parent = nullptr;

GstFlowReturn
counting_pool_acquire (GstBufferPool * pool, GstBuffer ** buffer,
    GstBufferPoolAcquireParams * params)
{
  auto *self = reinterpret_cast<CountingPool *> (pool);
  // Read atomically because a test changes it from its own thread while the streaming thread may
  // be acquiring. A refusal returns before the parent is asked, so it is not counted and the
  // caller's buffer pointer is left as it was.
  GstFlowReturn fail = (GstFlowReturn) g_atomic_int_get (&self->fail_flow);
  if (fail != GST_FLOW_OK)
    return fail;
  GstFlowReturn ret = counting_pool_parent->acquire_buffer (pool, buffer,
      params);
  // Only a successful acquire counts; otherwise a refused one would leave acquired ahead of
  // released for good and look like a leaked buffer.
  if (ret == GST_FLOW_OK)
    g_atomic_int_inc (&self->acquired);
  return ret;
}

// The size comes from give_size and not from the pool's configuration. That is how a test can
// offer buffers of 400 bytes to an element whose block is 1000.
GstFlowReturn
counting_pool_alloc (GstBufferPool * pool, GstBuffer ** buffer,
    GstBufferPoolAcquireParams *)
{
  auto *self = reinterpret_cast<CountingPool *> (pool);
  *buffer = gst_buffer_new_allocate (nullptr, self->give_size, nullptr);
  return GST_FLOW_OK;
}

void
counting_pool_release (GstBufferPool * pool, GstBuffer * buffer)
{
  auto *self = reinterpret_cast<CountingPool *> (pool);
  // Counted before the parent puts the buffer back in its queue, so whoever acquires it again
  // already finds the release in the counter. The call comes from the last unref of a pooled
  // buffer.
  g_atomic_int_inc (&self->released);
  counting_pool_parent->release_buffer (pool, buffer);
}

void
counting_pool_class_init (gpointer klass, gpointer)
{
  auto *pc = GST_BUFFER_POOL_CLASS (klass);
  // The peeked parent class needs no unref; it lives as long as the derived class does.
  counting_pool_parent =
      GST_BUFFER_POOL_CLASS (g_type_class_peek_parent (klass));
  pc->acquire_buffer = counting_pool_acquire;
  pc->alloc_buffer = counting_pool_alloc;
  pc->release_buffer = counting_pool_release;
}

GType
counting_pool_get_type ()
{
  static gsize id = 0;
  // A type name can be registered once per process, and the g_once pair keeps two threads from
  // both trying. Later calls skip the block and return the stored id.
  if (g_once_init_enter (&id)) {
    GType t = g_type_register_static_simple (GST_TYPE_BUFFER_POOL,
        g_intern_static_string ("QuorvelTestCountingPool"),
        sizeof (CountingPoolClass), counting_pool_class_init,
        sizeof (CountingPool), nullptr, (GTypeFlags) 0);
    g_once_init_leave (&id, t);
  }
  return id;
}

/* ---- the downstream side: a sink pad that proposes the pool, collects
 * buffers and events ---- */

class Peer {
public:
  Peer ()
  {
    pad = gst_pad_new ("sink", GST_PAD_SINK);
    // A new pad is floating; sinking it makes the Peer its owner, matched by the unref in the
    // destructor.
    gst_object_ref_sink (pad);
    // The static pad functions find their Peer through this entry, so it has to be in place before
    // the pad is activated and can receive anything.
    g_object_set_data (G_OBJECT (pad), "peer", this);
    gst_pad_set_chain_function (pad, chain);
    gst_pad_set_event_function (pad, event);
    gst_pad_set_query_function (pad, query);
    gst_pad_set_active (pad, TRUE);
  }
  ~Peer ()
  {
    // Deactivating first ends the data flow into the pad, so no chain call adds to the list while
    // the buffers kept in it are released.
    gst_pad_set_active (pad, FALSE);
    std::lock_guard<std::mutex> g (lock);
    for (GstBuffer *b : buffers)
      gst_buffer_unref (b);
    gst_object_unref (pad);
  }

  /* all buffers received so far, handed over to the caller */
  std::vector<GstBuffer *> take ()
  {
    // The caller has to unref what it gets. The running total is left alone, so taking buffers
    // does not upset a count that wait_received is working from.
    std::lock_guard<std::mutex> g (lock);
    std::vector<GstBuffer *> out (buffers.begin (), buffers.end ());
    buffers.clear ();
    return out;
  }
  size_t received ()
  {
    std::lock_guard<std::mutex> g (lock);
    return total;
  }
  // The total counts from the Peer's construction and is not reset. To wait for new buffers, add
  // to received (): with 37 already in, 20 more means waiting for 57.
  bool wait_received (size_t n, int ms = kTimeoutMs)
  {
    std::unique_lock<std::mutex> g (lock);
    return changed.wait_for (g, std::chrono::milliseconds (ms),
        [&] { return total >= n; });
  }
  // Looks through the whole history, so an event that arrived before the call satisfies it at
  // once. It cannot be used to wait for a second event of the same type.
  bool wait_event (GstEventType type, int ms = kTimeoutMs)
  {
    std::unique_lock<std::mutex> g (lock);
    return changed.wait_for (g, std::chrono::milliseconds (ms), [&] {
          for (auto t : events)
            if (t == type)
              return true;
          return false;
        });
  }
  bool saw_event (GstEventType type)
  {
    std::lock_guard<std::mutex> g (lock);
    for (auto t : events)
      if (t == type)
        return true;
    return false;
  }

  /* running check of the double's byte pattern across all buffers */
  bool continuous ()
  {
    std::lock_guard<std::mutex> g (lock);
    return gaps == 0;
  }

  GstPad *pad;
  // Borrowed: the fixture owns the reference and has to clear this pointer before it drops the
  // pool.
  CountingPool *pool = nullptr; /* proposed when set */
  // A kept buffer stays out of its pool until the Peer is destroyed or take () hands it on, so
  // tests that stream for long turn this off.
  bool keep = true;             /* keep buffers, else only check them */

private:
  static Peer *self (GstPad * pad)
  {
    return static_cast<Peer *> (g_object_get_data (G_OBJECT (pad), "peer"));
  }

  // The expected byte is a guint8 and wraps, so 255 is followed by 0. It survives from one buffer
  // to the next, which makes the check run across buffer borders. The first byte ever received
  // only sets the starting point.
  static GstFlowReturn chain (GstPad * pad, GstObject *, GstBuffer * buf)
  {
    Peer *p = self (pad);
    GstMapInfo info;
    std::lock_guard<std::mutex> g (p->lock);
    if (gst_buffer_map (buf, &info, GST_MAP_READ)) {
      for (gsize i = 0; i < info.size; i++) {
        if (p->have_next && info.data[i] != p->next)
          p->gaps++;
        // Taken from the byte that came and not from the one expected, so a single jump counts as
        // one gap instead of making every later byte wrong.
        p->next = info.data[i] + 1;
        p->have_next = true;
      }
      gst_buffer_unmap (buf, &info);
    }
    p->total++;
    // The chain function owns the buffer it is given: it either goes into the list, to be released
    // later, or is released here.
    if (p->keep)
      p->buffers.push_back (buf);
    else
      gst_buffer_unref (buf);
    p->changed.notify_all ();
    return GST_FLOW_OK;
  }

  static gboolean event (GstPad * pad, GstObject *, GstEvent * ev)
  {
    Peer *p = self (pad);
    {
      std::lock_guard<std::mutex> g (p->lock);
      // Recorded and announced under the lock, so a waiter cannot test the list and then miss the
      // notification. The event itself belongs to this function and is released after that; TRUE
      // tells the sender that it was accepted.
      p->events.push_back (GST_EVENT_TYPE (ev));
      p->changed.notify_all ();
    }
    gst_event_unref (ev);
    return TRUE;
  }

  static gboolean query (GstPad * pad, GstObject * parent, GstQuery * q)
  {
    Peer *p = self (pad);
    // Without a pool the query goes to the default handler, and the element is left to find a pool
    // of its own. With one, the size announced is give_size, whether or not it matches the block,
    // and the two zeros mean no minimum and no upper limit.
    if (GST_QUERY_TYPE (q) == GST_QUERY_ALLOCATION && p->pool) {
      gst_query_add_allocation_pool (q, GST_BUFFER_POOL (p->pool),
          p->pool->give_size, 0, 0);
      return TRUE;
    }
    return gst_pad_query_default (pad, parent, q);
  }

  std::mutex lock;
  std::condition_variable changed;
  std::deque<GstBuffer *> buffers;
  std::vector<GstEventType> events;
  size_t total = 0;
  guint8 next = 0;
  bool have_next = false;
  size_t gaps = 0;
};

/* runs f on its own thread; a call that does not come back within the bound
 * ends the program with a message instead of hanging the suite */
template <typename F>
auto
bounded (const char *what, F f, int ms = kTimeoutMs) -> decltype (f ())
{
  using R = decltype (f ());
  // A task on a plain thread, because the future of std::async would wait in its destructor and
  // hang just where the bound should act.
  std::packaged_task<R ()> task (f);
  auto fut = task.get_future ();
  std::thread t (std::move (task));
  if (fut.wait_for (std::chrono::milliseconds (ms)) !=
      std::future_status::ready) {
    fprintf (stderr, "HANG: %s did not return within %d ms\n", what, ms);
    fflush (stderr);
    // The stuck thread can be neither joined nor cancelled, and it may be using the fixture's
    // objects, so going on to the next test is not possible.
    std::abort ();
  }
  // Joined before the result is read, so the thread is gone when bounded returns, even if get ()
  // rethrows an exception of f.
  t.join ();
  return fut.get ();
}

/* the element's own debug string: gst_element_message_full puts the place
 * of the call in front, on a line of its own */
std::string
own_debug (const std::string & debug)
{
  // With no line break there is no separate text of the element, and the answer is the empty
  // string.
  size_t nl = debug.find ('\n');
  return nl == std::string::npos ? "" : debug.substr (nl + 1);
}

/* bytes waiting in a wake-up channel, left in place */
int
pending_wake_bytes (int fd)
{
  char buf[64];
  // Peeking keeps the bytes for the element to find, and MSG_DONTWAIT turns an empty channel into
  // an error, reported here as 0. Both flags work on sockets only, and counts above 64 are cut to
  // 64.
  ssize_t n = recv (fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 ? 0 : static_cast<int> (n);
}

// Copies the content, so the result stays valid after the buffer goes back to its pool. A buffer
// that cannot be mapped gives an empty vector.
std::vector<guint8>
bytes_of (GstBuffer * buf)
{
  GstMapInfo info;
  std::vector<guint8> out;
  if (gst_buffer_map (buf, &info, GST_MAP_READ)) {
    out.assign (info.data, info.data + info.size);
    gst_buffer_unmap (buf, &info);
  }
  return out;
}

// Consecutive bytes starting at first, modulo 256: pattern (254, 4) is 254, 255, 0, 1.
std::vector<guint8>
pattern (guint8 first, size_t n)
{
  std::vector<guint8> out (n);
  for (size_t i = 0; i < n; i++)
    out[i] = static_cast<guint8> (first + i);
  return out;
}

// A successful read of n bytes with the capture time sec and usec. Passing 0 as the last argument
// leaves the device with nothing to read afterwards, which WakeUpMidBlockDropsTheBlock uses to
// stall a block.
Reply
read_reply (int n, time_t sec = 0, suseconds_t usec = 0, int readable = -1)
{
  Reply r;
  r.value = n;
  r.tv.tv_sec = sec;
  r.tv.tv_usec = usec;
  r.readable_after = readable;
  return r;
}

/* an element linked to a Peer; started by a state change, then either
 * streaming (PLAYING) or parked in PAUSED, where the live source's
 * streaming thread waits for PLAYING and the test calls create itself */
class Src : public ::testing::Test {
protected:
  void SetUp () override
  {
    // Reset before the element exists, so the calls recorded in a test are those of its own
    // element, and counts such as one open hold from zero.
    devdouble::reset ();
    element = gst_element_factory_make ("quorvelsrc", nullptr);
    ASSERT_NE (element, nullptr);
    src = GST_BASE_SRC (element);
    self = GST_QUORVEL_SRC (element);
    // The class structure is shared by every element of this type. Calls made through it go
    // straight to the element's own methods, without the base class's checks and locks around
    // them.
    klass = GST_BASE_SRC_GET_CLASS (element);
    errors = new testutil::ErrorCollector (element);
    peer = new Peer;
    GstPad *srcpad = gst_element_get_static_pad (element, "src");
    ASSERT_EQ (gst_pad_link (srcpad, peer->pad), GST_PAD_LINK_OK);
    // The static pad comes with a reference; the link does not need it, and keeping it would stop
    // the element from being freed.
    gst_object_unref (srcpad);
  }

  // The order matters: the state change wakes waiting creates, their threads are joined while the
  // element still exists, and then the collector and the element go. The peer follows, so its pad
  // outlives the streaming thread, and the pool comes last.
  void TearDown () override
  {
    if (element) {
      bounded ("set_state (NULL)", [&] {
            return gst_element_set_state (element, GST_STATE_NULL);
          });
      /* the stop woke any create a failed test left waiting */
      for (auto & c : creates) {
        // Waited for with a bound before the join, since join itself has no timeout and would hang
        // the suite on a create that was not woken.
        if (c.result.wait_for (std::chrono::milliseconds (kTimeoutMs)) !=
            std::future_status::ready)
          testutil::give_up ("a create after the stop", kTimeoutMs);
        c.thread.join ();
      }
      delete errors;
      gst_object_unref (element);
    }
    delete peer;
    if (pool)
      gst_object_unref (pool);
    devdouble::reset ();
  }

  /* the pool downstream proposes; buffers of `size` bytes */
  void use_pool (gint size)
  {
    // Call this before park (): the pool is proposed during negotiation, and a pool set later is
    // not seen until the next start. A second call needs the first pool released beforehand, as
    // there is only one pointer to it.
    pool = static_cast<CountingPool *> (g_object_new (counting_pool_get_type (),
            nullptr));
    gst_object_ref_sink (pool);
    pool->give_size = size;
    peer->pool = pool;
  }

  GstStateChangeReturn set_state (GstState state)
  {
    return bounded ("set_state", [&] {
          return gst_element_set_state (element, state);
        });
  }

  /* PAUSED with the streaming thread parked, the allocation decided; a
   * negotiation that never gets as far as the pool ends the program, as a
   * hung call does */
  void park ()
  {
    // NO_PREROLL is the normal answer of a live source going to PAUSED: it delivers no data until
    // PLAYING.
    ASSERT_EQ (set_state (GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
    // Negotiation runs on the streaming thread, so the state change can return before the pool is
    // in place. A create made in that gap would take its buffer elsewhere, and the counters would
    // not match what the test expects.
    if (pool && !testutil::wait_until ([&] {
              GstBufferPool *p = gst_base_src_get_buffer_pool (src);
              if (p)
                gst_object_unref (p);
              // Comparing after the unref is fine: only the address is used, and the fixture holds
              // its own reference on the pool it is compared with.
              return p == GST_BUFFER_POOL (pool);
            }))
      testutil::give_up ("the negotiation that takes the proposed pool",
          kTimeoutMs);
  }

  // The output pointer starts at a value that is neither null nor a buffer, so a test that finds
  // nullptr after a failure knows that create stored it. The 4096 bytes asked for do not decide
  // the size: tests get blocks of 2048, 1000 or 512 back.
  GstFlowReturn create (GstBuffer ** buf)
  {
    *buf = reinterpret_cast<GstBuffer *> (0x1);
    return bounded ("create", [&] {
          return klass->create (src, GST_BUFFER_OFFSET_NONE, 4096, buf);
        });
  }

  /* a create on its own thread, for the test to end from outside; joined
   * at teardown, so a failed test's dropped future does not wait for it as
   * std::async's would */
  std::shared_future<GstFlowReturn> create_async (GstBuffer ** buf)
  {
    *buf = reinterpret_cast<GstBuffer *> (0x1);
    // The other thread writes through buf, so the test may look at it only after finish () has
    // returned the result.
    std::packaged_task<GstFlowReturn ()> task ([this, buf] {
          return klass->create (src, GST_BUFFER_OFFSET_NONE, 4096, buf);
        });
    // Shared, because both the test and TearDown wait on the same result. It has to be taken
    // before the task is moved into the thread.
    std::shared_future<GstFlowReturn> result = task.get_future ().share ();
    creates.push_back ({std::thread (std::move (task)), result});
    return result;
  }

  // Gives up with a message instead of blocking when the create does not end. The result is a
  // shared future, so reading it here leaves it readable for TearDown.
  static GstFlowReturn finish (std::shared_future<GstFlowReturn> & f,
      const char *what)
  {
    if (f.wait_for (std::chrono::milliseconds (kTimeoutMs)) !=
        std::future_status::ready)
      testutil::give_up (what, kTimeoutMs);
    return f.get ();
  }

  struct Create {
    std::thread thread;
    std::shared_future<GstFlowReturn> result;
  };

  // The one owning reference; src and self are the same object under other types and must not be
  // unreffed.
  GstElement *element = nullptr;
  GstBaseSrc *src = nullptr;
  GstQuorvelSrc *self = nullptr;
  GstBaseSrcClass *klass = nullptr;
  testutil::ErrorCollector *errors = nullptr;
  Peer *peer = nullptr;
  CountingPool *pool = nullptr;
  std::vector<Create> creates;
};

/* ---- start ---- */

TEST_F (Src, StartOpensWithRateAndPathAndCloseOnExec)
{
  g_object_set (element, "rate", 16000, "device", "/dev/test-port", nullptr);
  park ();

  // The arguments are compared as the library received them, which shows that the properties set
  // before the start reached the open call.
  auto opens = devdouble::calls (Op::Open);
  ASSERT_EQ (opens.size (), 1u);
  EXPECT_EQ (opens[0].params.rate, 16000);
  EXPECT_EQ (opens[0].params.param1, 2);
  EXPECT_EQ (opens[0].params.param2, 1);
  EXPECT_EQ (opens[0].params.param3, 0);
  EXPECT_EQ (opens[0].path, "/dev/test-port");
  EXPECT_FALSE (opens[0].path_null);

  /* block size asked before the open */
  auto all = devdouble::calls ();
  ASSERT_GE (all.size (), 2u);
  EXPECT_EQ (all[0].op, Op::Rwsize);
  EXPECT_EQ (all[1].op, Op::Open);

  int handle = self->port.handle;
  EXPECT_EQ (handle, devdouble::current_handle ());
  // Close-on-exec keeps the device from staying open in a child process that the application
  // starts.
  EXPECT_EQ (fcntl (handle, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ (self->port.block_size, 2048);
  // Opening does not select an input. The first create does it, because the applied input differs
  // from the one asked for.
  EXPECT_EQ (self->port.applied_input_type, QUORVEL_INPUT_NONE);
  // Non-blocking at both ends: draining an empty channel returns at once, and a write to a full
  // one cannot stall the thread that calls unlock.
  for (int fd : {self->port.wake_read_fd, self->port.wake_write_fd}) {
    ASSERT_GE (fd, 0);
    EXPECT_EQ (fcntl (fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  }
  EXPECT_EQ (src->segment.format, GST_FORMAT_TIME);
  /* monotonic domain: the offset stays unset */
  EXPECT_EQ (self->clock_domain, QUORVEL_CLOCK_MONOTONIC);
  EXPECT_EQ (self->clock_offset, -1);

  /* a new rate waits for the next start */
  g_object_set (element, "rate", 32000, nullptr);
  // The property says 32000 by now, but the input switch made by this create still has to carry
  // the 16000 the port was opened with.
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  gst_buffer_unref (buf);
  EXPECT_EQ (devdouble::calls (Op::SetInputType).at (0).params.rate, 16000);
  EXPECT_TRUE (errors->errors ().empty ());
}

/* the setter runs on an application thread while start and the getter read
 * the rate on others; a data race here shows in a ThreadSanitizer build */
TEST_F (Src, RateSetWhileStartsAndReadsRun)
{
  auto port_rate = [] (gint r) {
    return r == 8000 || r == 16000 || r == 32000;
  };
  // Atomic, so that the stop flag is not itself a data race for the sanitizer to report.
  std::atomic<bool> done { false };
  std::thread setter ([&] {
        const gint rates[] = { 8000, 16000, 32000 };
        for (int i = 0; !done.load (); i++)
          g_object_set (element, "rate", rates[i % 3], nullptr);
      });
  // Start and stop are called directly and the element stays in the NULL state, so no streaming
  // thread takes part and each round opens the device exactly once.
  for (int i = 0; i < 200; i++) {
    gint r = 0;
    if (!klass->start (src)) {
      ADD_FAILURE () << "start " << i;
      // Leaves the loop instead of the test: returning here would destroy a thread that is still
      // joinable, which ends the program.
      break;
    }
    g_object_get (element, "rate", &r, nullptr);
    EXPECT_TRUE (port_rate (r)) << r;
    EXPECT_TRUE (klass->stop (src));
  }
  done = true;
  setter.join ();
  // A value that was torn or mixed from two writes would show up here as a rate outside the three.
  for (auto & c : devdouble::calls (Op::Open))
    EXPECT_TRUE (port_rate (c.params.rate)) << c.params.rate;
  EXPECT_EQ (devdouble::count (Op::Open), 200u);
}

TEST_F (Src, RestartAsksForTheBlockSizeAndAppliesTheInputAgain)
{
  g_object_set (element, "inputtype", "mic", nullptr);
  park ();
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  EXPECT_EQ (gst_buffer_get_size (buf), 2048u);
  gst_buffer_unref (buf);

  // READY stops the source and closes the port but keeps the element and its properties, so the
  // second start sees the same input selection.
  ASSERT_EQ (set_state (GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  // Changed between the two starts, so a block size remembered from the first one would show as
  // 2048 bytes instead of 512.
  devdouble::set_rwsize (512);
  g_object_set (element, "rate", 32000, nullptr);
  park ();
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  EXPECT_EQ (gst_buffer_get_size (buf), 512u);
  gst_buffer_unref (buf);

  EXPECT_EQ (devdouble::count (Op::Rwsize), 2u);
  // The selection is "mic" both times, yet there are two switches: the applied input is forgotten
  // when the port is opened again, as a new handle knows nothing of the earlier switch.
  auto sw = devdouble::calls (Op::SetInputType);
  ASSERT_EQ (sw.size (), 2u);
  for (auto & c : sw)
    EXPECT_EQ (c.selection, 0);
  EXPECT_EQ (sw[1].params.rate, 32000);
  EXPECT_EQ (sw[1].handle, devdouble::calls (Op::Open).at (1).result);
}

/* ---- create: what a full block looks like ---- */

struct SizeCase {
  // What the library answers when asked for the block size; block is what the element then works
  // with. An answer of 0 or below leads to 2048.
  int rwsize;
  gsize block;
};

class SrcBlockSize : public Src, public ::testing::WithParamInterface<SizeCase> {
};

TEST_P (SrcBlockSize, EveryBufferIsOneBlock)
{
  const SizeCase & c = GetParam ();
  devdouble::set_rwsize (c.rwsize);
  use_pool (c.block);
  // Captures from before the start, because the warning about a negative block size is logged
  // while the element starts.
  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_LOG);
  park ();
  /* the inherited property says what the device library chose */
  guint blocksize = 0;
  g_object_get (element, "blocksize", &blocksize, nullptr);
  EXPECT_EQ (blocksize, c.block);
  if (c.rwsize < 0) {
    /* a size the library must not answer is traced */
    bool warned = false;
    // Looks for the number itself in a warning, so for the -4 case some warning has to contain
    // "-4".
    for (auto & l : log.lines ())
      warned |= l.level == GST_LEVEL_WARNING &&
          l.message.find (std::to_string (c.rwsize)) != std::string::npos;
    EXPECT_TRUE (warned);
  }
  // Drops the lines of the start, so the exact count of three further down covers the creates
  // alone.
  log.clear ();

  guint8 first = 0;
  for (int i = 0; i < 3; i++) {
    GstBuffer *buf;
    ASSERT_EQ (create (&buf), GST_FLOW_OK);
    EXPECT_EQ (gst_buffer_get_size (buf), c.block);
    EXPECT_EQ (bytes_of (buf), pattern (first, c.block));
    // Wraps like the pattern itself: with blocks of 160 bytes the three start at 0, 160 and 64, as
    // 320 - 256 is 64.
    first = static_cast<guint8> (first + c.block);
    gst_buffer_unref (buf);
  }
  // The double fills a request in one go here, so each block is a single read for the full size. A
  // smaller count would mean that the element splits blocks by itself.
  for (auto & r : devdouble::calls (Op::Read))
    EXPECT_EQ (r.count, (int) c.block);
  /* one trace a block, at LOG level, and nothing else on the way */
  auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 3u);
  const std::string traced = "block of " + std::to_string (c.block) +
      " bytes captured at ";
  for (auto & l : lines) {
    EXPECT_EQ (l.level, GST_LEVEL_LOG);
    EXPECT_EQ (l.message.rfind (traced, 0), 0u) << l.message;
    EXPECT_NE (l.message.find (", PTS "), std::string::npos) << l.message;
  }
  // One acquire a block, and each buffer back after the test's unref: the element keeps no
  // reference of its own.
  EXPECT_EQ (pool->acquired, 3);
  EXPECT_EQ (pool->released, 3);
}

INSTANTIATE_TEST_SUITE_P (Sizes, SrcBlockSize, ::testing::Values (
        SizeCase {0, 2048}, SizeCase {1, 1}, SizeCase {160, 160},
        SizeCase {4096, 4096}, SizeCase {65536, 65536},
        SizeCase {-4, 2048}));

/* a pool of another size than the block: the buffer is still one block */
TEST_F (Src, BufferIsOneBlockWhateverThePoolHandsOut)
{
  devdouble::set_rwsize (1000);
  // 1500 is more than the block of 1000, so the buffer must not show its unused tail; 400 is too
  // small to hold a block at all.
  for (gint size : {1500, 400}) {
    use_pool (size);
    park ();
    GstBuffer *buf;
    // Asked of the double before the create, because the second round need not start at byte 0.
    guint8 first = devdouble::pattern_next ();
    ASSERT_EQ (create (&buf), GST_FLOW_OK);
    EXPECT_EQ (gst_buffer_get_size (buf), 1000u) << "pool size " << size;
    EXPECT_EQ (bytes_of (buf), pattern (first, 1000));
    gst_buffer_unref (buf);
    // Whether or not the pool's buffer could hold the block, it has to be back by now.
    EXPECT_EQ (pool->acquired, pool->released);
    // The element goes to NULL first, so it stops using the pool. The peer's pointer is then
    // cleared, so it cannot propose a freed pool, and the fixture's own, so TearDown does not
    // unref it again.
    ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    peer->pool = nullptr;
    gst_object_unref (pool);
    pool = nullptr;
  }
}

/* the capture-time metas a buffer carries */
std::vector<GstReferenceTimestampMeta *>
capture_metas (GstBuffer * buf)
{
  std::vector<GstReferenceTimestampMeta *> out;
  // The iteration keeps its place in this variable and starts from null. The pointers collected
  // belong to the buffer and are valid only as long as it is held.
  gpointer state = nullptr;
  while (GstMeta * m = gst_buffer_iterate_meta_filtered (buf, &state,
          GST_REFERENCE_TIMESTAMP_META_API_TYPE))
    out.push_back (reinterpret_cast<GstReferenceTimestampMeta *> (m));
  return out;
}

/* buffers come back to a pool, ours when downstream offers none: each
 * comes back with its capture-time meta, which the next block rewrites,
 * so every buffer carries one, with its own block's capture time */
TEST_F (Src, PooledBuffersCarryOneCaptureTimeEach)
{
  for (bool downstream : { false, true }) {
    SCOPED_TRACE (downstream ? "downstream's pool" : "our own pool");
    if (downstream)
      use_pool (2048);
    park ();
    GstBufferPool *used = nullptr;
    // park () waits only for a proposed pool, so the element's own pool has to be waited for here.
    // The getter returns a reference, dropped after the comparison.
    ASSERT_TRUE (testutil::wait_until ([&] {
              return (used = gst_base_src_get_buffer_pool (src)) != nullptr;
            })) << "no pool";
    if (downstream)
      EXPECT_EQ (used, GST_BUFFER_POOL (pool));
    gst_object_unref (used);

    std::vector<GstMemory *> memories;
    for (int n = 0; n < 6; n++) {
      SCOPED_TRACE ("block " + std::to_string (n));
      // Each block gets another second, so a capture time left over from the block before would be
      // noticed.
      devdouble::script (Op::Read, read_reply (2048, 100 + n, 250000));
      GstBuffer *buf;
      ASSERT_EQ (create (&buf), GST_FLOW_OK);
      auto metas = capture_metas (buf);
      // The buffer keeps its meta in the pool. Adding one for each block would give the second
      // block two.
      ASSERT_EQ (metas.size (), 1u);
      // The meta names the start of the block while the read is stamped at its end. 2048 bytes are
      // 1024 samples, and 1024 / 8000 Hz is 128 ms, so block 0 with its read at 100.250 s was
      // captured from 100.122 s.
      EXPECT_EQ (metas[0]->timestamp, (100 + n) * GST_SECOND + 250 *
          GST_MSECOND - 128 * GST_MSECOND);
      GstCaps *ref = gst_caps_from_string ("timestamp/x-monotonic");
      EXPECT_TRUE (gst_caps_is_equal (metas[0]->reference, ref));
      gst_caps_unref (ref);
      // Kept as an address to compare and not to read, since the buffer goes back to the pool on
      // the next line.
      memories.push_back (gst_buffer_peek_memory (buf, 0));
      gst_buffer_unref (buf);
    }
    /* one buffer went round: the pool handed the same one back */
    for (GstMemory *m : memories)
      EXPECT_EQ (m, memories[0]);
    ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    peer->pool = nullptr;
  }
}

TEST_F (Src, BlockInSeveralReadsLandsBackToBackStampedByTheLast)
{
  // The 1024 bytes come as 100 + 300 + 624, with an EAGAIN and an EINTR between the parts. Both
  // are to be retried without losing what the block already holds.
  devdouble::set_rwsize (1024);
  std::vector<guint8> a (100, 0xaa), b (300, 0xbb);
  Reply ra = read_reply (100, 1, 1);
  ra.bytes = a;
  Reply rb = read_reply (300, 2, 2);
  rb.bytes = b;
  devdouble::script (Op::Read, ra);
  devdouble::script_error (Op::Read, -1, EAGAIN);
  devdouble::script (Op::Read, rb);
  devdouble::script_error (Op::Read, -1, EINTR);
  devdouble::script (Op::Read, read_reply (624, 12, 500000));
  // The first two waits are interrupted by a signal, which must neither end the block nor be
  // reported as an error.
  devdouble::fail_poll (EINTR, 2);
  use_pool (1024);
  park ();

  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  auto got = bytes_of (buf);
  std::vector<guint8> want = a;
  want.insert (want.end (), b.begin (), b.end ());
  // Replies with bytes of their own do not use up the double's running pattern, so the last part
  // still begins at 0.
  auto tail = pattern (0, 624);
  want.insert (want.end (), tail.begin (), tail.end ());
  EXPECT_EQ (got, want);

  GstMapInfo info;
  ASSERT_TRUE (gst_buffer_map (buf, &info, GST_MAP_READ));
  auto reads = devdouble::calls (Op::Read);
  ASSERT_EQ (reads.size (), 5u);
  const guint8 *base = info.data;
  // The offset of each read in the block. A failed read does not advance it, so 100 and 400 appear
  // twice, and each read asks for the rest: 1024, 924, 924, 624, 624.
  const int at[] = {0, 100, 100, 400, 400};
  for (size_t i = 0; i < reads.size (); i++) {
    // The pointers can be compared because the element read straight into the buffer's memory, and
    // mapping it again gives the same address.
    EXPECT_EQ (reads[i].ptr, base + at[i]) << "read " << i;
    EXPECT_EQ (reads[i].count, 1024 - at[i]) << "read " << i;
    EXPECT_EQ (reads[i].handle, self->port.handle);
  }
  gst_buffer_unmap (buf, &info);

  // 12 s and 500000 us make 12500000000 ns. The times of the first two parts, near 1 s and 2 s,
  // leave no trace.
  EXPECT_EQ (GST_BUFFER_PTS (buf), 12500000000u);
  EXPECT_FALSE (GST_BUFFER_DTS_IS_VALID (buf));
  EXPECT_FALSE (GST_BUFFER_DURATION_IS_VALID (buf));
  gst_buffer_unref (buf);

  /* a poll that keeps failing with EAGAIN is waited out as well */
  guint8 first = devdouble::pattern_next ();
  devdouble::fail_poll (EAGAIN, 3);
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  EXPECT_EQ (bytes_of (buf), pattern (first, 1024));
  gst_buffer_unref (buf);
  // Five reads for the first block and one for this: failed polls are repeated without trying a
  // read in between.
  EXPECT_EQ (devdouble::count (Op::Read), 6u);

  EXPECT_TRUE (errors->errors ().empty ());
  EXPECT_EQ (pool->released, 2);
}

struct StampCase {
  const char *name;
  gint domain;
  gint64 offset;
  time_t sec;
  suseconds_t usec;
  // Expected in nanoseconds: sec * 10^9 + usec * 1000, plus the offset in the realtime domain. For
  // RealtimeOffset5s that is 12.5 s + 5 s = 17.5 s.
  guint64 pts;
};

class SrcStamp : public Src, public ::testing::WithParamInterface<StampCase> {
};

TEST_P (SrcStamp, TimestampIsTheCaptureTimeInTheDomain)
{
  const StampCase & c = GetParam ();
  // Started before the fields are overwritten, so that the start cannot replace the offset of the
  // test case.
  park ();
  /* the domain, and the reference it names, are fixed at construction */
  self->clock_domain = c.domain;
  // The element owns its reference caps and releases them itself, so the old ones are freed here
  // and the new ones handed over.
  gst_caps_unref (self->reference);
  self->reference = gst_caps_from_string (c.domain ? "timestamp/x-monotonic" :
      "timestamp/x-unix");
  self->clock_offset = c.offset;
  devdouble::script (Op::Read, read_reply (2048, c.sec, c.usec));
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  EXPECT_EQ (GST_BUFFER_PTS (buf), c.pts);
  /* the block's first sample, 1024 samples at 8000 Hz before its last
   * read, against the domain's clock */
  GstCaps *ref = gst_caps_from_string (c.domain ? "timestamp/x-monotonic" :
      "timestamp/x-unix");
  GstReferenceTimestampMeta *meta =
      gst_buffer_get_reference_timestamp_meta (buf, ref);
  gst_caps_unref (ref);
  ASSERT_NE (meta, nullptr) << "no capture time in the buffer";
  // The subtraction holds in both domains, because the offset is already part of the PTS.
  EXPECT_EQ (meta->timestamp, c.pts - 128 * GST_MSECOND);
  EXPECT_FALSE (GST_CLOCK_TIME_IS_VALID (meta->duration));
  gst_buffer_unref (buf);
}

// The large values catch arithmetic done in 32 bits. In RealtimeOffsetPast2e32, for example, an
// offset cut to 32 bits would be 7 instead of 4294967303, and the PTS would come out as
// 1000001007.
INSTANTIATE_TEST_SUITE_P (Times, SrcStamp, ::testing::Values (
        StampCase {"Monotonic", 1, -1, 12, 500000, 12500000000ull},
        StampCase {"RealtimeOffset5s", 0, 5000000000ll, 12, 500000,
            17500000000ull},
        /* microseconds beyond 2^31 */
        StampCase {"MonotonicPast2e31Us", 1, -1, 2200, 999999,
            2200999999000ull},
        /* seconds at the 32-bit limit */
        StampCase {"MonotonicAt2e31S", 1, -1, 2147483647, 999999,
            2147483647999999000ull},
        /* an offset beyond 2^31 ns, as a wall clock decades from its epoch */
        StampCase {"RealtimeLargeOffset", 0, 1766400000123456789ll, 3000,
            250000, 1766403000373456789ull},
        StampCase {"RealtimeOffsetPast2e32", 0, 4294967296ll + 7, 1, 1,
            1000001000ull + 4294967296ull + 7}),
    [](const ::testing::TestParamInfo<StampCase> & i) {
      return std::string (i.param.name);
    });

TEST_F (Src, RealtimeClockSamplesItsOffsetAtEveryStart)
{
  GstClock *clock = GST_CLOCK (gst_object_ref_sink (g_object_new
          (GST_TYPE_SYSTEM_CLOCK, "clock-type", GST_CLOCK_TYPE_REALTIME,
              nullptr)));
  // The element picks its domain from the default system clock when it is constructed, so the
  // realtime clock has to be in place before the factory call. Setting null afterwards brings the
  // usual default back for the other tests.
  gst_system_clock_set_default (clock);
  gst_object_unref (clock);
  GstElement *e = gst_element_factory_make ("quorvelsrc", nullptr);
  gst_system_clock_set_default (nullptr);
  ASSERT_NE (e, nullptr);
  GstQuorvelSrc *rt = GST_QUORVEL_SRC (e);
  GstBaseSrcClass *k = GST_BASE_SRC_GET_CLASS (e);
  ASSERT_EQ (rt->clock_domain, QUORVEL_CLOCK_REALTIME);
  EXPECT_EQ (rt->clock_offset, -1);

  for (int round = 0; round < 2; round++) {
    struct timespec mono, real;
    ASSERT_TRUE (k->start (GST_BASE_SRC (e)));
    // The same difference of wall clock and monotonic clock that the element stores, taken just
    // after the start. The tolerance of 1e9 ns, one second, covers the time between the samples
    // and the rounding of such large values in a double.
    clock_gettime (CLOCK_MONOTONIC, &mono);
    clock_gettime (CLOCK_REALTIME, &real);
    gint64 now_offset = (gint64) real.tv_sec * 1000000000 + real.tv_nsec -
        ((gint64) mono.tv_sec * 1000000000 + mono.tv_nsec);
    EXPECT_NEAR ((double) rt->clock_offset, (double) now_offset, 1e9);

    rt->clock_offset = 0;       /* so the next start must sample again */
    devdouble::script (Op::Read, read_reply (2048, 12, 500000));
    GstBuffer *buf = nullptr;
    ASSERT_EQ (k->create (GST_BASE_SRC (e), 0, 4096, &buf), GST_FLOW_OK);
    // With the offset forced to 0 the PTS is the plain capture time, which shows that create uses
    // the stored offset and does not sample the clocks by itself.
    EXPECT_EQ (GST_BUFFER_PTS (buf), 12500000000u);
    gst_buffer_unref (buf);
    EXPECT_TRUE (k->stop (GST_BASE_SRC (e)));
  }
  gst_object_unref (e);
}

/* ---- create: the failure table ---- */

struct FailCase {
  const char *name;
  void (*script) ();
  // A function and not a string, because the expected text contains the system's error message,
  // which is looked up when the test runs.
  std::string (*debug) ();
};

class SrcFails : public Src, public ::testing::WithParamInterface<FailCase> {
};

TEST_P (SrcFails, PostsAReadErrorAndReleasesTheBuffer)
{
  const FailCase & c = GetParam ();
  use_pool (2048);
  park ();
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);        /* input applied, one block */
  gst_buffer_unref (buf);
  // Noted before the failure is scripted, to check that a failed block does not cost the device.
  int handle = self->port.handle;
  size_t reads_before = devdouble::count (Op::Read);

  c.script ();
  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_LOG);
  EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
  EXPECT_EQ (buf, nullptr);

  auto errs = errors->errors ();
  ASSERT_EQ (errs.size (), 1u);
  EXPECT_EQ (errs[0].domain, GST_RESOURCE_ERROR);
  EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_READ);
  // The visible text is GStreamer's standard one for this error code, and the details go into the
  // debug string. The returned text is allocated and freed below.
  gchar *default_text = gst_error_get_message (GST_RESOURCE_ERROR,
      GST_RESOURCE_ERROR_READ);
  EXPECT_EQ (errs[0].text, default_text);
  g_free (default_text);
  EXPECT_EQ (own_debug (errs[0].debug), c.debug ());
  auto lines = log.lines ();
  // Exactly one line in the element's category: the failure is logged once, together with the
  // post.
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].message, "error: " + c.debug ());
  EXPECT_EQ (lines[0].level, GST_LEVEL_WARNING);

  // One acquire for the good block and one for the failed one, both given back.
  EXPECT_EQ (pool->acquired, 2);
  EXPECT_EQ (pool->released, 2);
  /* the device stays as it was */
  EXPECT_EQ (self->port.handle, handle);
  // A read error neither closes the port nor repeats the input switch, so the application may
  // simply ask for the next block.
  EXPECT_EQ (devdouble::count (Op::Close), 0u);
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);

  /* nothing stuck: the next block comes as usual */
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  EXPECT_EQ (gst_buffer_get_size (buf), 2048u);
  gst_buffer_unref (buf);
  EXPECT_GT (devdouble::count (Op::Read), reads_before);
}

/* the error is posted once the block is back in the pool: an application
 * that tears the pipeline down from its bus handler finds nothing in use */
TEST_P (SrcFails, ReleasesTheBufferBeforeItPostsTheError)
{
  const FailCase & c = GetParam ();
  use_pool (2048);
  park ();
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  gst_buffer_unref (buf);

  std::vector<std::pair<gint, gint>> at_post;
  CountingPool *p = pool;
  // The handler runs while the message is being posted, so it sees the counters as they are at
  // that moment and not after create has returned.
  errors->on_error ([&at_post, p] (const testutil::ErrorMessage &) {
        at_post.emplace_back (g_atomic_int_get (&p->acquired),
            g_atomic_int_get (&p->released));
      });
  c.script ();
  EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
  // Removed before at_post goes out of scope, as the handler writes to it by reference.
  errors->on_error (nullptr);
  ASSERT_EQ (at_post.size (), 1u);
  EXPECT_EQ (at_post[0].first, 2);
  // The good block and the failed one make two releases; a value of 1 would mean that the error
  // was posted with the block still in hand.
  EXPECT_EQ (at_post[0].second, 2) << "the block was still held at the post";
}

// The text holds the return value as well as errno: ReadOtherNegative expects "-7" together with
// the text of ENODEV, so neither may be derived from the other. A read of 0 has no errno to show
// and reads "EOS", also when 10 bytes of the block are already there.
INSTANTIATE_TEST_SUITE_P (Table, SrcFails, ::testing::Values (
        FailCase {"ReadZero", [] {
              devdouble::script_error (Op::Read, 0, 0);
            }, [] { return std::string ("read failed: EOS"); }},
        FailCase {"ReadZeroMidBlock", [] {
              devdouble::script (Op::Read, read_reply (10));
              devdouble::script_error (Op::Read, 0, 0);
            }, [] { return std::string ("read failed: EOS"); }},
        FailCase {"ReadEio", [] {
              devdouble::script_error (Op::Read, -1, EIO);
            }, [] {
              return std::string ("read failed -1: ") + g_strerror (EIO) +
                  " (" + std::to_string (EIO) + ")";
            }},
        FailCase {"ReadOtherNegative", [] {
              devdouble::script_error (Op::Read, -7, ENODEV);
            }, [] {
              return std::string ("read failed -7: ") + g_strerror (ENODEV) +
                  " (" + std::to_string (ENODEV) + ")";
            }},
        FailCase {"PollEnomem", [] {
              devdouble::fail_poll (ENOMEM);
            }, [] {
              return std::string ("poll failed -1: ") + g_strerror (ENOMEM) +
                  " (" + std::to_string (ENOMEM) + ")";
            }},
        FailCase {"PollEinval", [] {
              devdouble::fail_poll (EINVAL);
            }, [] {
              return std::string ("poll failed -1: ") + g_strerror (EINVAL) +
                  " (" + std::to_string (EINVAL) + ")";
            }}),
    [](const ::testing::TestParamInfo<FailCase> & i) {
      return std::string (i.param.name);
    });

class SrcAllocFails : public Src,
    public ::testing::WithParamInterface<GstFlowReturn> {
};

TEST_P (SrcAllocFails, ReturnsTheFlowUnchangedAndTouchesNothing)
{
  use_pool (2048);
  park ();
  int handle = self->port.handle;
  size_t calls_before = devdouble::calls ().size ();

  // Set after park (), so negotiation has run normally and the refusal hits only the create under
  // test.
  g_atomic_int_set (&pool->fail_flow, GetParam ());
  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_LOG);
  GstBuffer *buf;
  EXPECT_EQ (create (&buf), GetParam ());
  EXPECT_EQ (buf, nullptr);

  auto lines = log.lines ();
  ASSERT_EQ (lines.size (), 1u);
  // A refusal is a normal part of a flush or shutdown, so it gives a debug line and no error
  // message, even when the flow is GST_FLOW_ERROR.
  EXPECT_EQ (lines[0].message, "pad_alloc failed");
  EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
  EXPECT_TRUE (errors->errors ().empty ());
  // Not one library call was made: the buffer is acquired before the input is switched, so a
  // refusal leaves the device alone.
  EXPECT_EQ (devdouble::calls ().size (), calls_before);
  EXPECT_EQ (self->port.applied_input_type, QUORVEL_INPUT_NONE);
  EXPECT_EQ (self->port.handle, handle);

  /* once the pool hands out buffers again, the input is applied first */
  g_atomic_int_set (&pool->fail_flow, GST_FLOW_OK);
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  gst_buffer_unref (buf);
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);
}

INSTANTIATE_TEST_SUITE_P (Flows, SrcAllocFails, ::testing::Values (
        GST_FLOW_FLUSHING, GST_FLOW_EOS, GST_FLOW_ERROR,
        GST_FLOW_NOT_NEGOTIATED, GST_FLOW_CUSTOM_ERROR),
    [](const ::testing::TestParamInfo<GstFlowReturn> & i) {
      // Flow names such as "not-negotiated" contain a dash, which gtest does not accept in a test
      // name, so it becomes an underscore.
      std::string n = gst_flow_get_name (i.param);
      for (auto & ch : n)
        if (!isalnum ((unsigned char) ch))
          ch = '_';
      return n;
    });

/* ---- the input switch ---- */

TEST_F (Src, InputIsAppliedOnTheFirstBlockAndOnEveryChange)
{
  g_object_set (element, "device", "/dev/first", "rate", 32000, nullptr);
  park ();
  GstBuffer *buf;
  auto blocks = [&] (int n) {
    for (int i = 0; i < n; i++) {
      ASSERT_EQ (create (&buf), GST_FLOW_OK);
      gst_buffer_unref (buf);
    }
  };

  blocks (3);
  // The name is matched without regard to case and line is already applied, so this must not cause
  // a switch.
  g_object_set (element, "inputtype", "LINE", nullptr);  /* no change */
  blocks (1);
  // A new path does not reopen the device: the handle stays the one from the start, and only the
  // later switches carry "/dev/second".
  g_object_set (element, "inputtype", "Mic", "device", "/dev/second",
      nullptr);
  blocks (2);
  g_object_set (element, "inputtype", "line", nullptr);
  blocks (1);

  auto sw = devdouble::calls (Op::SetInputType);
  ASSERT_EQ (sw.size (), 3u);
  // Line is selection 1 and mic is 0; the first entry is the default input, applied by the very
  // first block.
  const int selection[] = {1, 0, 1};
  const char *path[] = {"/dev/first", "/dev/second", "/dev/second"};
  int handle = devdouble::calls (Op::Open).at (0).result;
  for (size_t i = 0; i < sw.size (); i++) {
    EXPECT_EQ (sw[i].selection, selection[i]) << i;
    EXPECT_EQ (sw[i].arg, 2);
    EXPECT_EQ (sw[i].path, path[i]);
    EXPECT_EQ (sw[i].handle, handle);
    EXPECT_EQ (sw[i].params.rate, 32000);
    EXPECT_EQ (sw[i].params.param1, 2);
    EXPECT_EQ (sw[i].params.param2, 1);
    EXPECT_EQ (sw[i].params.param3, 0);
  }
  /* each switch comes before the first read of its block */
  auto all = devdouble::calls ();
  size_t reads = 0, k = 0;
  // Each block takes one read: 3 + 1 blocks before the change to mic make 4, and two more before
  // the change back make 6.
  const size_t reads_before_switch[] = {0, 4, 6};
  for (auto & c : all) {
    if (c.op == Op::Read)
      reads++;
    if (c.op == Op::SetInputType) {
      EXPECT_EQ (reads, reads_before_switch[k++]);
    }
  }
}

TEST_F (Src, SwitchHandsOverANewHandle)
{
  park ();
  // A duplicate has another number but refers to the same open file, so polling it behaves as
  // before while the test can tell the two apart.
  int other = dup (self->port.handle);  /* readable like the device */
  Reply r;
  r.value = other;
  devdouble::script (Op::SetInputType, r);
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  gst_buffer_unref (buf);
  // The switch may return a different handle, and the element must then read from that one and
  // close that one; the old number is not used again.
  EXPECT_EQ (self->port.handle, other);
  EXPECT_EQ (devdouble::calls (Op::Read).back ().handle, other);
  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (devdouble::calls (Op::Close).back ().handle, other);
  close (other);
}

TEST_F (Src, FailedSwitchPostsOnceAndAnswersErrorWithoutAHandle)
{
  use_pool (2048);
  park ();
  // The element stores the -1 as its handle, which is how later calls know that there is nothing
  // to wait on.
  devdouble::script_error (Op::SetInputType, -1, EIO);
  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_LOG);
  GstBuffer *buf;
  EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
  EXPECT_EQ (buf, nullptr);
  /* the element that answers the error says why: the input asked for and
   * the system's text */
  const std::string why = "input switch to line failed: " +
      std::string (g_strerror (EIO)) + " (" + std::to_string (EIO) + ")";
  {
    auto errs = errors->errors ();
    ASSERT_EQ (errs.size (), 1u);
    EXPECT_EQ (errs[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_READ);
    EXPECT_EQ (own_debug (errs[0].debug), why);
  }
  auto lines = log.lines ();
  // The debug line comes from the switch and the warning from the error post, in that order.
  ASSERT_EQ (lines.size (), 2u);
  EXPECT_EQ (lines[0].message, "input type failed");
  EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
  EXPECT_EQ (lines[1].message, "error: " + why);
  EXPECT_EQ (lines[1].level, GST_LEVEL_WARNING);
  EXPECT_EQ (devdouble::count (Op::Read), 0u);
  EXPECT_EQ (self->port.handle, -1);
  // The buffer was acquired before the switch was tried, so this path has to give it back too.
  EXPECT_EQ (pool->released, pool->acquired);

  /* the same input is not tried again; the call does not wait forever on
   * a handle that can never be ready, and the one failure stays one error */
  log.clear ();
  // poll ignores a negative descriptor, so without a check of the handle this call would wait
  // until somebody woke it.
  EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);
  EXPECT_EQ (devdouble::count (Op::Read), 0u);
  EXPECT_EQ (errors->errors ().size (), 1u);
  lines = log.lines ();
  ASSERT_EQ (lines.size (), 1u);
  EXPECT_EQ (lines[0].message, "after the error: no device handle (-1)");
  EXPECT_EQ (lines[0].level, GST_LEVEL_DEBUG);
  EXPECT_EQ (pool->released, pool->acquired);

  /* nothing to close: no negative handle goes to the library */
  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (devdouble::count (Op::Close), 0u);
}

/* the library's handle calls, as the double saw them */
bool
handle_call (const devdouble::Call & c)
{
  // Open and Rwsize are left out, as they do not work on an existing handle.
  return c.op == Op::SetInputType || c.op == Op::Read || c.op == Op::Write ||
      c.op == Op::Close;
}

TEST_F (Src, RefusedSwitchLeavesAPipelineThatReachesNull)
{
  park ();
  devdouble::script_error (Op::SetInputType, -1, EIO);
  GstBuffer *buf;
  EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
  ASSERT_EQ (self->port.handle, -1);
  /* a new selection finds no handle to switch */
  g_object_set (element, "inputtype", "mic", nullptr);
  // A changed selection normally leads to a switch in the next create; with a handle of -1 that
  // call must not reach the library.
  EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
  EXPECT_EQ (buf, nullptr);

  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_WARNING);
  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  // Covers the whole test, including the failed switch, which still had a valid handle to pass.
  for (auto & c : devdouble::calls ()) {
    if (handle_call (c)) {
      EXPECT_GE (c.handle, 0) << devdouble::op_name (c.op);
    }
  }
  EXPECT_EQ (devdouble::count (Op::SetInputType), 1u);
  /* nothing failed to close */
  for (auto & l : log.lines ())
    EXPECT_EQ (l.message.find ("close failed"), std::string::npos) << l.message;
}

TEST_F (Src, DeviceReportingOnlyAFailureFlagIsAReadError)
{
  const std::pair<const char *, short> flags[] = {
    {"POLLERR", POLLERR}, {"POLLHUP", POLLHUP}, {"POLLNVAL", POLLNVAL},
  };
  park ();
  for (const auto & flag : flags) {
    SCOPED_TRACE (flag.first);
    // Collects the descriptors that belong to the case. They are closed only after the element has
    // moved on to another handle.
    std::vector<int> keep;
    int fd = testutil::fd_with_flag (flag.second, keep);
    ASSERT_GE (fd, 0);
    /* the input switch hands over the descriptor to wait on; reads that
     * find nothing would keep a spinning loop going */
    devdouble::script_error (Op::SetInputType, fd, 0);
    // Harmless if the element stops at the flag. If it tried to read instead, these replies make
    // the extra reads countable below.
    for (int i = 0; i < 300; i++)
      devdouble::script_error (Op::Read, -1, EAGAIN);
    // Any input other than the applied one will do; only a change makes the next create switch and
    // so pick up the prepared descriptor.
    g_object_set (element, "inputtype",
        self->port.applied_input_type == QUORVEL_INPUT_MIC ? "line" : "mic",
        nullptr);
    // Both counts grow over the three cases, so each case compares against where it began.
    size_t reads = devdouble::count (Op::Read);
    size_t posted = errors->errors ().size ();
    testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_WARNING);

    GstBuffer *buf;
    EXPECT_EQ (create (&buf), GST_FLOW_ERROR);
    EXPECT_EQ (buf, nullptr);
    EXPECT_EQ (devdouble::count (Op::Read), reads) << "read without data";
    auto errs = errors->errors ();
    ASSERT_EQ (errs.size (), posted + 1);
    EXPECT_EQ (errs.back ().domain, GST_RESOURCE_ERROR);
    EXPECT_EQ (errs.back ().code, GST_RESOURCE_ERROR_READ);
    std::string debug = own_debug (errs.back ().debug);
    // The text names the flag that was set, so the three failures can be told apart in a bug
    // report.
    EXPECT_EQ (debug, std::string ("poll reported ") + flag.first +
        " on the device");
    EXPECT_TRUE (log.contains ("error: " + debug, GST_LEVEL_WARNING));

    /* back to a handle of the double's for the next case */
    devdouble::reset ();
    // The reset before this drops the read replies that were not used; the restart then opens a
    // fresh handle, and applies an input again in the next round.
    ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    park ();
    for (int k : keep)
      close (k);
  }
}

/* ---- the wake-up ---- */

TEST_F (Src, PendingWakeUpWinsOverReadyData)
{
  use_pool (2048);
  park ();
  GstBuffer *buf;
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  gst_buffer_unref (buf);
  size_t reads = devdouble::count (Op::Read);

  testutil::LogCapture log ({"quorvelsrc"}, GST_LEVEL_LOG);
  // Each unlock adds one byte to the channel, and each woken create takes out one: 2, then 1, then
  // 0. The device has data all along, so the wake-up must be looked at before the device.
  EXPECT_TRUE (klass->unlock (src));
  EXPECT_TRUE (klass->unlock (src));
  EXPECT_EQ (pending_wake_bytes (self->port.wake_read_fd), 2);
  EXPECT_EQ (create (&buf), GST_FLOW_FLUSHING);
  EXPECT_EQ (buf, nullptr);
  EXPECT_EQ (devdouble::count (Op::Read), reads);
  EXPECT_EQ (pending_wake_bytes (self->port.wake_read_fd), 1);
  EXPECT_EQ (create (&buf), GST_FLOW_FLUSHING);
  EXPECT_EQ (pending_wake_bytes (self->port.wake_read_fd), 0);
  EXPECT_EQ (devdouble::count (Op::Read), reads);

  /* only the two "unlock" traces; the woken calls log nothing */
  auto lines = log.lines ();
  // A wake-up is not a failure, so neither a debug line nor an error message may come from the
  // interrupted creates.
  ASSERT_EQ (lines.size (), 2u);
  for (auto & l : lines) {
    EXPECT_EQ (l.message, "unlock");
    EXPECT_EQ (l.level, GST_LEVEL_DEBUG);
  }
  EXPECT_TRUE (errors->errors ().empty ());
  EXPECT_EQ (pool->released, pool->acquired);

  /* unlock_stop drains what is left */
  klass->unlock (src);
  klass->unlock (src);
  klass->unlock (src);
  // Must empty the channel completely: with one of the three bytes left, the next create would
  // return FLUSHING although no flush is going on.
  EXPECT_TRUE (klass->unlock_stop (src));
  EXPECT_EQ (pending_wake_bytes (self->port.wake_read_fd), 0);
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  gst_buffer_unref (buf);
}

TEST_F (Src, WakeUpEndsAWaitOnAnIdleDevice)
{
  use_pool (2048);
  // Set before the start, so the create finds nothing to read from its first wait on.
  devdouble::set_readable (false);
  park ();
  GstBuffer *buf;
  auto f = create_async (&buf);
  /* it waits: no read while the device has nothing */
  EXPECT_EQ (f.wait_for (std::chrono::milliseconds (100)),
      std::future_status::timeout);
  EXPECT_EQ (devdouble::count (Op::Read), 0u);
  klass->unlock (src);
  EXPECT_EQ (finish (f, "create woken on an idle device"), GST_FLOW_FLUSHING);
  EXPECT_EQ (buf, nullptr);
  // The woken create takes its byte out of the channel, so nothing is left over to interrupt a
  // later one.
  EXPECT_EQ (pending_wake_bytes (self->port.wake_read_fd), 0);
  EXPECT_EQ (devdouble::count (Op::Read), 0u);
  EXPECT_EQ (pool->released, pool->acquired);
}

TEST_F (Src, WakeUpMidBlockDropsTheBlock)
{
  devdouble::set_rwsize (1000);
  use_pool (1000);
  park ();
  /* 100 bytes, then the device goes quiet */
  devdouble::script (Op::Read, read_reply (100, 0, 0, 0));
  GstBuffer *buf;
  auto f = create_async (&buf);
  // Makes sure that the first 100 bytes are in; the time-out that follows then shows the create
  // waiting for the other 900.
  ASSERT_TRUE (devdouble::wait_calls (Op::Read, 1, kTimeoutMs));
  EXPECT_EQ (f.wait_for (std::chrono::milliseconds (50)),
      std::future_status::timeout);
  klass->unlock (src);
  EXPECT_EQ (finish (f, "create woken mid-block"), GST_FLOW_FLUSHING);
  EXPECT_EQ (buf, nullptr);
  EXPECT_EQ (pool->released, pool->acquired);

  /* the next block starts afresh; the 100 bytes went with the dropped one */
  devdouble::set_readable (true);
  ASSERT_EQ (create (&buf), GST_FLOW_OK);
  // Bytes 0 to 99 were lost with the dropped block, so this one begins at 100. A full request of
  // 1000, not 900, shows that no fill level was carried over.
  EXPECT_EQ (bytes_of (buf), pattern (100, 1000));
  auto reads = devdouble::calls (Op::Read);
  EXPECT_EQ (reads.back ().count, 1000);
  gst_buffer_unref (buf);
  EXPECT_TRUE (errors->errors ().empty ());
}

/* ---- live pipelines ---- */

TEST_F (Src, PauseAndResumeKeepTheDataIntact)
{
  devdouble::set_rwsize (256);
  peer->keep = false;
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (peer->wait_received (20));
  for (int i = 0; i < 3; i++) {
    ASSERT_NE (set_state (GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    size_t paused_at = peer->received ();
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    /* at most the block in progress arrives while paused */
    EXPECT_LE (peer->received (), paused_at + 1);
    ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Counted from what has arrived by now, because the blocks from before the pause would
    // otherwise satisfy the wait.
    ASSERT_TRUE (peer->wait_received (peer->received () + 20))
        << "no data after resuming";
  }
  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE (peer->continuous ()) << "bytes lost or reordered";
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (Src, EosEventEndsTheStreamOnAnIdleDevice)
{
  devdouble::set_readable (false);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // The switch is the last library call before the wait, so seeing it means that create is under
  // way. The short sleep then gives the thread time to reach its poll.
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  std::this_thread::sleep_for (std::chrono::milliseconds (50));

  // An element that does not wake up on the event would block the sender here, so the call is
  // bounded.
  EXPECT_TRUE (bounded ("send_event (EOS)", [&] {
            return gst_element_send_event (element, gst_event_new_eos ());
          }));
  EXPECT_TRUE (peer->wait_event (GST_EVENT_EOS)) << "no EOS downstream";
  EXPECT_EQ (devdouble::count (Op::Read), 0u);
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (Src, ShutdownWhileWaitingOnAnIdleDeviceReturns)
{
  devdouble::set_readable (false);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  EXPECT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (devdouble::count (Op::Close), 1u);
  // Stop resets the handle after closing it, so a number that the system may give to another file
  // is not used again.
  EXPECT_EQ (self->port.handle, -1);
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_F (Src, FlushWhileWaitingEndsTheWaitAndStreamingResumes)
{
  devdouble::set_rwsize (256);
  peer->keep = false;
  devdouble::set_readable (false);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  std::this_thread::sleep_for (std::chrono::milliseconds (50));

  // FLUSH_START has to break the wait. FLUSH_STOP must then clear the channel, or the restarted
  // stream would end at once on a leftover wake-up byte.
  EXPECT_TRUE (bounded ("send_event (FLUSH_START)", [&] {
            return gst_element_send_event (element,
                gst_event_new_flush_start ());
          }));
  EXPECT_TRUE (bounded ("send_event (FLUSH_STOP)", [&] {
            return gst_element_send_event (element,
                gst_event_new_flush_stop (TRUE));
          }));
  EXPECT_TRUE (peer->wait_event (GST_EVENT_FLUSH_STOP));
  // The flush alone must not lead to a read, as the device still has nothing.
  EXPECT_EQ (devdouble::count (Op::Read), 0u);

  devdouble::set_readable (true);
  EXPECT_TRUE (peer->wait_received (10)) << "no data after the flush";
  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE (peer->continuous ());
  EXPECT_TRUE (errors->errors ().empty ());
}

/* with GStreamer's own sink, as gst-launch-1.0 runs it */
class SrcPipeline : public ::testing::Test {
protected:
  void SetUp () override
  {
    devdouble::reset ();
  }
  void TearDown () override
  {
    if (pipeline) {
      bounded ("pipeline to NULL", [&] {
            return gst_element_set_state (pipeline, GST_STATE_NULL);
          });
      gst_object_unref (pipeline);
    }
    devdouble::reset ();
  }
  void launch (const char *description)
  {
    GError *err = nullptr;
    pipeline = gst_parse_launch (description, &err);
    // The parser can return a pipeline and set an error as well, so both are checked. The message
    // of the second check is evaluated only if it fails, when err is not null.
    ASSERT_NE (pipeline, nullptr) << (err ? err->message : "?");
    ASSERT_EQ (err, nullptr) << err->message;
    ASSERT_NE (bounded ("pipeline to PLAYING", [&] {
              return gst_element_set_state (pipeline, GST_STATE_PLAYING);
            }), GST_STATE_CHANGE_FAILURE);
  }
  /* the first EOS or error on the bus, within the bound */
  GstMessageType end ()
  {
    GstBus *bus = gst_element_get_bus (pipeline);
    // The bus takes nanoseconds, hence the factor. A time-out returns no message and is reported
    // as UNKNOWN, which matches neither EOS nor an error.
    GstMessage *msg = gst_bus_timed_pop_filtered (bus,
        kTimeoutMs * GST_MSECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    if (!msg)
      return GST_MESSAGE_UNKNOWN;
    GstMessageType type = GST_MESSAGE_TYPE (msg);
    gst_message_unref (msg);
    return type;
  }
  GstElement *pipeline = nullptr;
};

TEST_F (SrcPipeline, StreamsIntoFakesinkUntilItsBufferCount)
{
  launch ("quorvelsrc num-buffers=50 ! fakesink");
  EXPECT_EQ (end (), GST_MESSAGE_EOS);
  // Each block needs at least one read, so 50 is a lower limit and not an exact count.
  EXPECT_GE (devdouble::count (Op::Read), 50u);
}

TEST_F (SrcPipeline, EosToThePipelineEndsItOnAnIdleDevice)
{
  devdouble::set_readable (false);
  launch ("quorvelsrc ! fakesink");
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  // Lets the streaming thread get into its wait, so that the event has to interrupt it and does
  // not arrive before it.
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  /* what gst-launch-1.0 -e does on an interrupt */
  bounded ("send_event (EOS) to the pipeline", [&] {
        return gst_element_send_event (pipeline, gst_event_new_eos ());
      });
  EXPECT_EQ (end (), GST_MESSAGE_EOS);
  EXPECT_EQ (devdouble::count (Op::Read), 0u);
}

/* ---- how the base class drives unlock and unlock_stop ----
 *
 * Records, around real state changes and flushes, when GstBaseSrc calls
 * the element's unlock, unlock_stop, start, stop and create, and prints the
 * sequence. Only what holds for every 1.x release is asserted. */

std::mutex g_trace_lock;
// Written from the streaming thread and from the thread that changes the state, so access goes
// through the lock above.
std::vector<std::string> g_trace;
// A copy of the class structure from before the tracing functions were put in; they call the
// element's real methods through it.
GstBaseSrcClass g_saved;

void
trace (const char *what)
{
  std::lock_guard<std::mutex> g (g_trace_lock);
  g_trace.push_back (what);
}

// Like the other wrappers except create, it records first and calls on afterwards, so the list
// shows when the base class made the call and not when it returned.
gboolean
traced_unlock (GstBaseSrc * s)
{
  trace ("unlock");
  return g_saved.unlock (s);
}

gboolean
traced_unlock_stop (GstBaseSrc * s)
{
  trace ("unlock_stop");
  return g_saved.unlock_stop (s);
}

gboolean
traced_start (GstBaseSrc * s)
{
  trace ("start");
  return g_saved.start (s);
}

gboolean
traced_stop (GstBaseSrc * s)
{
  trace ("stop");
  return g_saved.stop (s);
}

// Recorded after the call, as the entry contains the result. An interrupted create therefore
// appears behind the unlock that ended it.
GstFlowReturn
traced_create (GstBaseSrc * s, guint64 o, guint n, GstBuffer ** b)
{
  GstFlowReturn r = g_saved.create (s, o, n, b);
  std::string what = std::string ("create=") + gst_flow_get_name (r);
  {
    std::lock_guard<std::mutex> g (g_trace_lock);
    /* runs of successful blocks count as one entry */
    if (r == GST_FLOW_OK && !g_trace.empty () && g_trace.back () == what)
      return r;
    g_trace.push_back (what);
  }
  return r;
}

class SrcBaseClass : public Src {
protected:
  void SetUp () override
  {
    // The base fixture runs first, as it finds the class that is changed here.
    Src::SetUp ();
    // Saved whole before the five pointers are replaced; the other way round the wrappers would
    // call themselves without end.
    g_saved = *klass;
    klass->unlock = traced_unlock;
    klass->unlock_stop = traced_unlock_stop;
    klass->start = traced_start;
    klass->stop = traced_stop;
    klass->create = traced_create;
    // Empties the global list, which may still hold entries from the test before.
    take ();
  }
  void TearDown () override
  {
    // The base teardown still stops the element, and that passes through the wrappers. Only then
    // are the pointers put back, which matters because every later element of this type shares the
    // class.
    Src::TearDown ();
    // Looked up by type, as the element through which the class was found is gone by now. Peeking
    // takes no reference.
    GstBaseSrcClass *k = GST_BASE_SRC_CLASS (g_type_class_peek
        (gst_quorvel_src_get_type ()));
    k->unlock = g_saved.unlock;
    k->unlock_stop = g_saved.unlock_stop;
    k->start = g_saved.start;
    k->stop = g_saved.stop;
    k->create = g_saved.create;
  }
  std::vector<std::string> take ()
  {
    // Copying and clearing happen under one lock, so an entry added by the streaming thread is in
    // this result or in the next, and not lost.
    std::lock_guard<std::mutex> g (g_trace_lock);
    auto out = g_trace;
    g_trace.clear ();
    return out;
  }
  static std::string join (const std::vector<std::string> & v)
  {
    std::string s;
    for (auto & e : v)
      s += (s.empty ()? "" : ", ") + e;
    return s;
  }
  void report (const char *step, const std::vector<std::string> & seq)
  {
    std::cout << "[ basesrc  ] " << step << ": " << join (seq) << std::endl;
    RecordProperty (step, join (seq));
  }
  // The start position turns a search into a check of order: looking for "unlock_stop" from the
  // index of "unlock" finds only one that came later.
  static size_t index_of (const std::vector<std::string> & v,
      const std::string & what, size_t from = 0)
  {
    for (size_t i = from; i < v.size (); i++)
      if (v[i] == what)
        return i;
    return std::string::npos;
  }
};

TEST_F (SrcBaseClass, UnlockAroundPauseFlushAndStop)
{
  devdouble::set_rwsize (256);
  peer->keep = false;
  devdouble::set_readable (false);

  ASSERT_EQ (set_state (GST_STATE_PAUSED), GST_STATE_CHANGE_NO_PREROLL);
  auto seq = take ();
  report ("NULL->PAUSED", seq);
  // The other entries are only printed, since what else the base class calls at this point is not
  // the same in each release.
  EXPECT_NE (index_of (seq, "start"), std::string::npos);

  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  report ("PAUSED->PLAYING, create waiting", take ());

  /* pause while create waits on an idle device */
  ASSERT_NE (set_state (GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for (std::chrono::milliseconds (100));
  report ("PLAYING->PAUSED while waiting", take ());

  /* data that arrives while paused completes the waiting block only */
  size_t before = peer->received ();
  devdouble::set_readable (true);
  std::this_thread::sleep_for (std::chrono::milliseconds (100));
  devdouble::set_readable (false);
  // The device is quiet again before this count is taken, so it is stable. Either 0 or 1 is fine,
  // depending on whether the pause interrupted the waiting create.
  size_t paused_blocks = peer->received () - before;
  report ("data while PAUSED", take ());
  std::cout << "[ basesrc  ] blocks pushed while PAUSED: " << paused_blocks
      << std::endl;
  EXPECT_LE (paused_blocks, 1u);

  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  devdouble::set_readable (true);
  // Counts all buffers since the start, which includes a block that may have been pushed during
  // the pause.
  ASSERT_TRUE (peer->wait_received (5));
  devdouble::set_readable (false);
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  report ("PAUSED->PLAYING, data, idle again", take ());

  /* a flush while waiting */
  bounded ("flush", [&] {
        gst_element_send_event (element, gst_event_new_flush_start ());
        gst_element_send_event (element, gst_event_new_flush_stop (TRUE));
        return 0;
      });
  // The send calls can return before the streaming thread has recorded its last entries, so the
  // list is read only after a short wait.
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  seq = take ();
  report ("FLUSH_START, FLUSH_STOP while waiting", seq);
  size_t u = index_of (seq, "unlock");
  ASSERT_NE (u, std::string::npos);
  size_t us = index_of (seq, "unlock_stop", u);
  EXPECT_NE (us, std::string::npos);
  // Shows that the unlock really ended the waiting create, which a bare call to unlock would not
  // prove.
  EXPECT_NE (index_of (seq, "create=flushing", u), std::string::npos);

  /* shutdown while waiting */
  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  seq = take ();
  report ("PLAYING->NULL while waiting", seq);
  u = index_of (seq, "unlock");
  ASSERT_NE (u, std::string::npos);
  // The three searches build on each other: unlock ends the wait, unlock_stop clears the channel,
  // and stop comes after that. Stopping earlier would close the descriptors under a create that is
  // still using them.
  us = index_of (seq, "unlock_stop", u);
  ASSERT_NE (us, std::string::npos);
  EXPECT_NE (index_of (seq, "stop", us), std::string::npos);
  EXPECT_NE (index_of (seq, "create=flushing", u), std::string::npos);
}

TEST_F (SrcBaseClass, UnlockAroundAnEosEvent)
{
  devdouble::set_readable (false);
  ASSERT_NE (set_state (GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  // Throws away the entries from starting up, so an unlock found below belongs to the event.
  take ();

  bounded ("send_event (EOS)", [&] {
        return gst_element_send_event (element, gst_event_new_eos ());
      });
  ASSERT_TRUE (peer->wait_event (GST_EVENT_EOS));
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  auto seq = take ();
  report ("EOS event while waiting", seq);
  size_t u = index_of (seq, "unlock");
  ASSERT_NE (u, std::string::npos);
  // The EOS reaches the peer only once the waiting create has been broken off with FLUSHING; on an
  // idle device it would not return by itself.
  EXPECT_NE (index_of (seq, "create=flushing", u), std::string::npos);

  ASSERT_EQ (set_state (GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  seq = take ();
  report ("PLAYING->NULL after EOS", seq);
  // No unlock is asserted for this step, because the streaming thread has already ended its stream
  // at the EOS.
  EXPECT_NE (index_of (seq, "stop"), std::string::npos);
  /* whatever the base class wrote into the channel went with it */
  EXPECT_EQ (self->port.wake_read_fd, -1);
}

}  // namespace
