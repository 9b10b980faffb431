/* What quorvelsrc and quorvelsink do alike, tested once over both
 * factories: the input-type rule, the device path (also replaced while the
 * element streams), the transfer size at start, the start failures, stop,
 * and start-stop cycles. */
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "devicedouble.h"
#include "gstquorvelsink.h"
#include "gstquorvelsrc.h"
#include "testutil.h"

using devdouble::Op;
using testutil::kTimeoutMs;

namespace {

/* one column of the tables: an element and how to reach its parts */
struct Element {
  const char *factory;          /* also its debug category */
  DeviceParams params;          /* what start opens the device with */
  QuorvelPort *(*port) (GstElement *);
  gboolean (*start) (GstElement *);
  gboolean (*stop) (GstElement *);
  gboolean (*unlock) (GstElement *);
  gboolean (*unlock_stop) (GstElement *);
  /* a pipeline in which the element, named "el", streams */
  const char *pipeline;
  /* how the line after "start" describes the element's own settings */
  const char *mode;
};

const Element kSrc = {
  "quorvelsrc", {8000, 2, 1, 0},
  [] (GstElement * e) { return &GST_QUORVEL_SRC (e)->port; },
  [] (GstElement * e) {
    return GST_BASE_SRC_GET_CLASS (e)->start (GST_BASE_SRC (e));
  },
  [] (GstElement * e) {
    return GST_BASE_SRC_GET_CLASS (e)->stop (GST_BASE_SRC (e));
  },
  [] (GstElement * e) {
    return GST_BASE_SRC_GET_CLASS (e)->unlock (GST_BASE_SRC (e));
  },
  [] (GstElement * e) {
    return GST_BASE_SRC_GET_CLASS (e)->unlock_stop (GST_BASE_SRC (e));
  },
  "quorvelsrc name=el ! fakesink sync=false",
  "absolute stamps, monotonic clock domain",
};

const Element kSink = {
  "quorvelsink", {16000, 2, 1, 1},
  [] (GstElement * e) { return &GST_QUORVEL_SINK (e)->port; },
  [] (GstElement * e) {
    return GST_BASE_SINK_GET_CLASS (e)->start (GST_BASE_SINK (e));
  },
  [] (GstElement * e) {
    return GST_BASE_SINK_GET_CLASS (e)->stop (GST_BASE_SINK (e));
  },
  [] (GstElement * e) {
    return GST_BASE_SINK_GET_CLASS (e)->unlock (GST_BASE_SINK (e));
  },
  [] (GstElement * e) {
    return GST_BASE_SINK_GET_CLASS (e)->unlock_stop (GST_BASE_SINK (e));
  },
  "fakesrc sizetype=fixed sizemax=64 filltype=zero ! quorvelsink name=el",
  "sync off",
};

void
PrintTo (const Element & e, std::ostream * os)
{
  *os << e.factory;
}

void
expect_params (const DeviceParams & got, const DeviceParams & want)
{
  EXPECT_EQ (got.rate, want.rate);
  EXPECT_EQ (got.param1, want.param1);
  EXPECT_EQ (got.param2, want.param2);
  EXPECT_EQ (got.param3, want.param3);
}

GstStateChangeReturn
set_state (GstElement * e, GstState state)
{
  return testutil::bounded_call (std::string ("set_state ") +
      gst_element_state_get_name (state), [e, state] {
        return gst_element_set_state (e, state);
      });
}

/* the element alone, or inside its pipeline */
class Shared : public ::testing::TestWithParam<Element> {
protected:
  void SetUp () override
  {
    devdouble::reset ();
    element = gst_element_factory_make (GetParam ().factory, nullptr);
    ASSERT_NE (element, nullptr);
    gst_object_ref_sink (element);
    errors = std::make_unique<testutil::ErrorCollector> (element);
  }

  void TearDown () override
  {
    for (GstElement *e : {pipeline, element}) {
      if (e) {
        set_state (e, GST_STATE_NULL);
      }
    }
    errors.reset ();
    if (pipeline)
      gst_object_unref (pipeline);
    if (element)
      gst_object_unref (element);
    devdouble::reset ();
  }

  /* replaces the lone element by the one of a pipeline */
  void launch ()
  {
    errors.reset ();
    gst_object_unref (element);
    element = nullptr;
    GError *err = nullptr;
    pipeline = gst_parse_launch (GetParam ().pipeline, &err);
    ASSERT_EQ (err, nullptr) << err->message;
    ASSERT_NE (pipeline, nullptr);
    element = gst_bin_get_by_name (GST_BIN (pipeline), "el");
    ASSERT_NE (element, nullptr);
    errors = std::make_unique<testutil::ErrorCollector> (pipeline);
  }

  /* a pipeline of its own for each case of a table */
  void relaunch ()
  {
    if (pipeline) {
      set_state (pipeline, GST_STATE_NULL);
      gst_object_unref (pipeline);
      pipeline = nullptr;
    }
    launch ();
  }

  QuorvelPort *port () { return GetParam ().port (element); }
  const char *category () { return GetParam ().factory; }

  /* ours first; the base class adds its own CORE/STATE_CHANGE fallback */
  std::vector<testutil::ErrorMessage> resource_errors ()
  {
    std::vector<testutil::ErrorMessage> out;
    auto all = errors->errors ();
    for (size_t i = 0; i < all.size (); i++) {
      if (all[i].domain == GST_RESOURCE_ERROR)
        out.push_back (all[i]);
      else
        EXPECT_TRUE (all[i].domain == GST_CORE_ERROR &&
            all[i].code == GST_CORE_ERROR_STATE_CHANGE && i > 0)
            << all[i].text << " " << all[i].debug;
    }
    return out;
  }

  GstElement *element = nullptr;
  GstElement *pipeline = nullptr;
  std::unique_ptr<testutil::ErrorCollector> errors;
};

/* ---- properties ---- */

TEST_P (Shared, InputTypeSelectsMicOnlyForMicInAnyCase)
{
  const struct {
    const char *text;           /* nullptr: no string at all */
    gint stored;
    const char *reads_back;
  } cases[] = {
    {"mic", QUORVEL_INPUT_MIC, "mic"},
    {"MIC", QUORVEL_INPUT_MIC, "mic"},
    {"Mic", QUORVEL_INPUT_MIC, "mic"},
    {"mIc", QUORVEL_INPUT_MIC, "mic"},
    {"line", QUORVEL_INPUT_LINE, "line"},
    {"LINE", QUORVEL_INPUT_LINE, "line"},
    {"", QUORVEL_INPUT_LINE, "line"},
    {"mike", QUORVEL_INPUT_LINE, "line"},
    {"microphone", QUORVEL_INPUT_LINE, "line"},
    {"mic ", QUORVEL_INPUT_LINE, "line"},
    {nullptr, QUORVEL_INPUT_LINE, "line"},
  };
  for (const auto & c : cases) {
    /* from either starting point, so that both outcomes are really written */
    for (const char *before : {"mic", "line"}) {
      SCOPED_TRACE (std::string ("\"") + (c.text ? c.text : "(null)") +
          "\" after " + before);
      g_object_set (element, "inputtype", before, nullptr);
      testutil::LogCapture log ({category ()}, GST_LEVEL_DEBUG);
      g_object_set (element, "inputtype", c.text, nullptr);
      EXPECT_EQ (port ()->input_type, c.stored);
      gchar *text = nullptr;
      g_object_get (element, "inputtype", &text, nullptr);
      EXPECT_STREQ (text, c.reads_back);
      g_free (text);
      std::string traced = std::string ("Input type: ") +
          (c.text ? c.text : "(NULL)");
      EXPECT_TRUE (log.contains (traced, GST_LEVEL_DEBUG)) << traced;
    }
  }
}

TEST_P (Shared, DeviceKeepsTheLastPathOrNone)
{
  gchar *device = nullptr;
  g_object_get (element, "device", &device, nullptr);
  EXPECT_STREQ (device, "/dev/quorvel1");
  g_free (device);

  const struct {
    const char *set;
    const char *expect;
  } steps[] = {
    {"/dev/first", "/dev/first"},
    {"/dev/second", "/dev/second"},
    {"", ""},
    {nullptr, nullptr},
    {"/dev/quorvel2", "/dev/quorvel2"},
  };
  for (auto & s : steps) {
    gchar *value = g_strdup (s.set);
    g_object_set (element, "device", value, nullptr);
    /* the element keeps its own copy */
    if (value)
      memset (value, 'x', strlen (value));
    g_free (value);
    device = reinterpret_cast<gchar *> (0x1);
    g_object_get (element, "device", &device, nullptr);
    EXPECT_STREQ (device, s.expect);
    g_free (device);
  }
}

/* the path is copied under the object lock wherever the streaming thread
 * reads it; the sanitizer build sees a copy taken without it as a read of
 * freed memory */
TEST_P (Shared, DeviceReplacedWhileStreamingAndSwitchingInput)
{
  devdouble::set_rwsize (64);
  launch ();
  const std::vector<std::string> paths = {
    "/dev/quorvel1", "/dev/a",
    "/tmp/a-rather-longer-path-for-the-device-node-of-the-port",
    "/dev/quorvel-" + std::string (200, 'p'),
  };
  ASSERT_NE (set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);

  std::atomic<bool> done { false };
  std::thread setter ([&] {
        for (size_t i = 0; !done; i++)
          g_object_set (element, "device", paths[i % paths.size ()].c_str (),
              nullptr);
      });
  std::thread toggler ([&] {
        for (size_t i = 0; !done; i++) {
          g_object_set (element, "inputtype", i % 2 ? "mic" : "line", nullptr);
          std::this_thread::yield ();
        }
      });
  bool switched = devdouble::wait_calls (Op::SetInputType, 1000, kTimeoutMs);
  done = true;
  setter.join ();
  toggler.join ();
  EXPECT_EQ (set_state (pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_TRUE (switched) << devdouble::count (Op::SetInputType)
      << " input switches within the bound";

  /* every switch was handed one whole path */
  const std::set<std::string> known (paths.begin (), paths.end ());
  for (auto & c : devdouble::calls (Op::SetInputType)) {
    ASSERT_FALSE (c.path_null);
    ASSERT_EQ (known.count (c.path), 1u) << c.path;
  }
  EXPECT_TRUE (errors->errors ().empty ());
}

/* ---- the input switch ---- */

/* a switch that fails is the element's own error on the bus, naming the
 * input asked for and the system's text; a path taken away while streaming
 * never reaches the library, and a handle a switch answers is not handed
 * to programs the application starts */
TEST_P (Shared, InputSwitchFailuresAreReportedAndHandlesCloseOnExec)
{
  const struct {
    const char *name;
    bool no_path;
    int err;
  } cases[] = {
    {"refused", false, EIO},
    {"no path", true, ENOENT},
  };
  const gint code = strcmp (GetParam ().factory, "quorvelsrc") == 0 ?
      GST_RESOURCE_ERROR_READ : GST_RESOURCE_ERROR_WRITE;
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    devdouble::reset ();
    devdouble::set_rwsize (64);
    relaunch ();
    int fds[2];
    ASSERT_EQ (pipe (fds), 0);
    /* the first switch, to line input, answers a descriptor of ours that
     * stays ready: the read end of a pipe with a byte in it for the
     * source, the write end for the sink */
    ASSERT_EQ (write (fds[1], "x", 1), 1);
    const int handed = code == GST_RESOURCE_ERROR_READ ? fds[0] : fds[1];
    devdouble::script_error (Op::SetInputType, handed, 0);
    ASSERT_NE (set_state (pipeline, GST_STATE_PLAYING),
        GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE (devdouble::wait_calls (Op::SetInputType, 1, kTimeoutMs));
    ASSERT_TRUE (testutil::wait_until ([&] {
          return port ()->handle == handed;
        }));
    int flags = fcntl (handed, F_GETFD);
    EXPECT_TRUE (flags >= 0 && (flags & FD_CLOEXEC));

    devdouble::script_error (Op::SetInputType, -1, c.err);
    if (c.no_path)
      g_object_set (element, "device", nullptr, nullptr);
    g_object_set (element, "inputtype", "mic", nullptr);
    /* upstream of a sink the flow error is "Internal data stream error" */
    auto ours = [&] {
      std::vector<testutil::ErrorMessage> out;
      for (auto & e : errors->errors ())
        if (e.source == GST_OBJECT_NAME (element))
          out.push_back (e);
      return out;
    };
    ASSERT_TRUE (testutil::wait_until ([&] { return !ours ().empty (); }))
        << "no error from the element on the bus";
    auto errs = ours ();
    EXPECT_EQ (errs[0].domain, GST_RESOURCE_ERROR);
    EXPECT_EQ (errs[0].code, code);
    const std::string want = "input switch to mic failed: " +
        std::string (g_strerror (c.err)) + " (" + std::to_string (c.err) +
        ")";
    const std::string &debug = errs[0].debug;
    EXPECT_EQ (debug.substr (debug.rfind ('\n') + 1), want);
    EXPECT_EQ (devdouble::count (Op::SetInputType), c.no_path ? 1u : 2u);
    for (auto & call : devdouble::calls (Op::SetInputType)) {
      EXPECT_FALSE (call.path_null);
    }

    EXPECT_EQ (set_state (pipeline, GST_STATE_NULL),
        GST_STATE_CHANGE_SUCCESS);
    if (c.no_path) {
      /* the open handle stays for stop to close */
      EXPECT_EQ (devdouble::calls (Op::Close).back ().handle, handed);
    }
    /* the double closes only what it opened */
    close (fds[0]);
    close (fds[1]);
  }
}

/* ---- start ---- */

TEST_P (Shared, StartWarnsOnlyOfANegativeTransferSize)
{
  const struct {
    int rwsize;
    int block;
  } cases[] = {
    {0, 2048}, {1, 1}, {320, 320}, {4096, 4096},
    /* outside what the library promises: as if it had no preference */
    {-1, 2048}, {-4, 2048},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.rwsize);
    devdouble::reset ();
    devdouble::set_rwsize (c.rwsize);
    testutil::LogCapture log ({category ()}, GST_LEVEL_DEBUG);
    ASSERT_TRUE (GetParam ().start (element));
    EXPECT_EQ (port ()->block_size, c.block);

    /* "start", then one line that says what was opened and how */
    auto all = log.lines ();
    std::vector<testutil::LogLine> lines;
    size_t start = all.size ();
    for (size_t i = 0; i < all.size (); i++) {
      if (all[i].level == GST_LEVEL_WARNING)
        lines.push_back (all[i]);
      if (all[i].message == "start" && start == all.size ())
        start = i;
    }
    ASSERT_LT (start + 1, all.size ());
    EXPECT_EQ (all.back ().message, "device /dev/quorvel1, rate " +
        std::to_string (GetParam ().params.rate) + " Hz, blocks of " +
        std::to_string (c.block) + " bytes, " + GetParam ().mode);
    EXPECT_EQ (all.back ().level, GST_LEVEL_DEBUG);
    if (c.rwsize >= 0) {
      EXPECT_TRUE (lines.empty ()) << lines.front ().message;
    } else {
      ASSERT_EQ (lines.size (), 1u);
      EXPECT_EQ (lines[0].level, GST_LEVEL_WARNING);
      EXPECT_TRUE (lines[0].has_object);
      EXPECT_NE (lines[0].message.find (std::to_string (c.rwsize)),
          std::string::npos) << lines[0].message;
    }

    auto opens = devdouble::calls (Op::Open);
    ASSERT_EQ (opens.size (), 1u);
    EXPECT_EQ (opens[0].path, "/dev/quorvel1");
    expect_params (opens[0].params, GetParam ().params);
    int flags = fcntl (port ()->handle, F_GETFD);
    EXPECT_TRUE (flags >= 0 && (flags & FD_CLOEXEC));
    EXPECT_TRUE (GetParam ().stop (element));
  }
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_P (Shared, FailedOpenFailsTheStateChangeWithOneError)
{
  g_object_set (element, "device", "/dev/missing-port", nullptr);
  devdouble::script_error (Op::Open, -1, ENOENT);
  testutil::LogCapture log ({category ()}, GST_LEVEL_WARNING);

  EXPECT_EQ (set_state (element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);

  std::string text = std::string ("Unable to open device /dev/missing-port: ")
      + g_strerror (ENOENT);
  auto errs = resource_errors ();
  ASSERT_EQ (errs.size (), 1u);
  EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_EQ (errs[0].text, text);
  /* only the location GStreamer adds: no debug string of our own */
  EXPECT_EQ (errs[0].debug.find ('\n'), std::string::npos) << errs[0].debug;
  EXPECT_TRUE (log.contains ("error: " + text, GST_LEVEL_WARNING));

  auto opens = devdouble::calls (Op::Open);
  ASSERT_EQ (opens.size (), 1u);
  EXPECT_EQ (opens[0].path, "/dev/missing-port");
  expect_params (opens[0].params, GetParam ().params);
  EXPECT_EQ (devdouble::count (Op::Close), 0u);
  EXPECT_LT (port ()->handle, 0);
  EXPECT_EQ (port ()->wake_read_fd, -1);
  EXPECT_EQ (port ()->wake_write_fd, -1);
}

TEST_P (Shared, NoDevicePathFailsTheStartWithoutCallingTheLibrary)
{
  g_object_set (element, "device", nullptr, nullptr);
  testutil::LogCapture log ({category ()}, GST_LEVEL_WARNING);

  EXPECT_EQ (set_state (element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  std::string text = std::string ("Unable to open device (NULL): ") +
      g_strerror (ENOENT);
  auto errs = resource_errors ();
  ASSERT_EQ (errs.size (), 1u);
  EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_EQ (errs[0].text, text);
  EXPECT_TRUE (log.contains ("error: " + text, GST_LEVEL_WARNING));
  /* the maker's library may not survive a NULL path */
  EXPECT_TRUE (devdouble::calls ().empty ());
  EXPECT_EQ (port ()->handle, -1);
  EXPECT_EQ (port ()->wake_read_fd, -1);
  EXPECT_EQ (port ()->wake_write_fd, -1);
}

TEST_P (Shared, FailedSocketpairClosesTheDevice)
{
  auto before = testutil::open_fds ();
  devdouble::fail_socketpair (EMFILE);
  testutil::LogCapture log ({category ()}, GST_LEVEL_WARNING);

  EXPECT_EQ (set_state (element, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);

  std::string text = std::string ("socketpair failed: ") + g_strerror (EMFILE);
  auto errs = resource_errors ();
  ASSERT_EQ (errs.size (), 1u);
  EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_EQ (errs[0].text, text);
  EXPECT_TRUE (log.contains ("error: " + text, GST_LEVEL_WARNING));

  auto opens = devdouble::calls (Op::Open);
  auto closes = devdouble::calls (Op::Close);
  ASSERT_EQ (opens.size (), 1u);
  ASSERT_EQ (closes.size (), 1u);
  EXPECT_EQ (closes[0].handle, opens[0].result);
  EXPECT_EQ (devdouble::current_handle (), -1);
  EXPECT_EQ (port ()->handle, -1);
  EXPECT_EQ (port ()->wake_read_fd, -1);
  EXPECT_EQ (port ()->wake_write_fd, -1);
  EXPECT_EQ (testutil::open_fds (), before);
}

/* ---- stop ---- */

/* stop on its own, without the base class: its answer is otherwise lost */
/* stop on its own, without the base class: a FALSE would fail the
 * deactivation for good, and the handle is gone either way */
TEST_P (Shared, StopLogsAFailedCloseAndClosesEverything)
{
  auto before = testutil::open_fds ();
  for (int answer : {0, 1, -1}) {
    SCOPED_TRACE (answer);
    ASSERT_TRUE (GetParam ().start (element));
    const int rd = port ()->wake_read_fd, wr = port ()->wake_write_fd;
    const int handle = port ()->handle;
    EXPECT_GE (rd, 0);
    EXPECT_GE (wr, 0);
    if (answer != 0)
      devdouble::script_error (Op::Close, answer, EIO);
    testutil::LogCapture log ({category ()}, GST_LEVEL_WARNING);

    EXPECT_TRUE (GetParam ().stop (element));
    std::string warning = "close failed " + std::to_string (answer) + ": " +
        g_strerror (EIO) + " (" + std::to_string (EIO) + ")";
    EXPECT_EQ (log.contains (warning, GST_LEVEL_WARNING), answer != 0);
    EXPECT_EQ (devdouble::calls (Op::Close).back ().handle, handle);
    EXPECT_EQ (port ()->handle, -1);
    EXPECT_EQ (port ()->wake_read_fd, -1);
    EXPECT_EQ (port ()->wake_write_fd, -1);
    EXPECT_EQ (fcntl (rd, F_GETFD), -1);
    EXPECT_EQ (fcntl (wr, F_GETFD), -1);
    EXPECT_EQ (testutil::open_fds (), before);
  }
  /* unlock and unlock_stop after stop touch nothing */
  EXPECT_TRUE (GetParam ().unlock (element));
  EXPECT_TRUE (GetParam ().unlock_stop (element));
  EXPECT_EQ (testutil::open_fds (), before);
  EXPECT_TRUE (errors->errors ().empty ());
}

TEST_P (Shared, StartStopCyclesLeaveNoDescriptorBehind)
{
  launch ();
  auto before = testutil::open_fds ();
  for (int i = 0; i < 200; i++) {
    SCOPED_TRACE ("cycle " + std::to_string (i));
    /* now and then streaming, else started and idle */
    bool streaming = i % 10 == 0;
    ASSERT_NE (set_state (pipeline, streaming ? GST_STATE_PLAYING :
            GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
    ASSERT_GE (port ()->handle, 0);
    if (!streaming) {
      /* an unlock left pending must not outlive the stop */
      GetParam ().unlock (element);
    }
    ASSERT_EQ (set_state (pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  }
  EXPECT_EQ (testutil::open_fds (), before);
  EXPECT_EQ (devdouble::count (Op::Open), 200u);
  EXPECT_EQ (devdouble::count (Op::Close), 200u);
  EXPECT_TRUE (errors->errors ().empty ());
}

/* a flush on another thread may unlock while the element stops and starts
 * again, and an application may ask for the latency meanwhile: a wake-up
 * byte goes into the channel that is open or nowhere, never into a
 * descriptor that stop closed and something else took; the sanitizer and
 * ThreadSanitizer builds see the rest */
TEST_P (Shared, UnlockAndQueriesRacingRestartsTouchNoReusedDescriptor)
{
  std::atomic<bool> done { false };
  std::thread flusher ([&] {
        while (!done)
          GetParam ().unlock (element);
      });
  std::thread querier ([&] {
        while (!done) {
          GstQuery *q = gst_query_new_latency ();
          (void) gst_element_query (element, q);
          gst_query_unref (q);
        }
      });
  int stray = 0;
  for (int i = 0; i < 300; i++) {
    ASSERT_NE (set_state (element, GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ (set_state (element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    /* the numbers the channel had, taken again at once */
    int fds[2];
    ASSERT_EQ (socketpair (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::this_thread::sleep_for (std::chrono::microseconds (50));
    char b;
    stray += (read (fds[0], &b, 1) == 1) + (read (fds[1], &b, 1) == 1);
    close (fds[0]);
    close (fds[1]);
  }
  done = true;
  flusher.join ();
  querier.join ();
  EXPECT_EQ (stray, 0) << "wake-up bytes in descriptors after stop";
  EXPECT_TRUE (errors->errors ().empty ());
}

/* ---- one failure, one error ---- */

/* the streaming thread that runs into the failure has gone round once more
 * and is parked: what it did while winding down (the source's base class
 * after our flow error, the end of stream upstream hands the sink after
 * its flow error) is done once this takes the pad's stream lock */
void
wait_streaming_parked (GstPad * pad)
{
  ASSERT_TRUE (testutil::wait_until ([pad] {
        GstTask *task = GST_PAD_TASK (pad);
        return !task || gst_task_get_state (task) != GST_TASK_STARTED;
      })) << "the streaming thread went on after the error";
  testutil::bounded_call ("the stream lock of the parked thread", [pad] {
        GST_PAD_STREAM_LOCK (pad);
        GST_PAD_STREAM_UNLOCK (pad);
        return 0;
      });
}

/* a failure of the port is posted once, by the element, with its own text:
 * no second error from its end-of-stream completion or its next render,
 * nor GStreamer's generic follow-ups ("Internal data stream error" from
 * the source's base class, "Failed to start" from either) */
TEST_P (Shared, OneFailureIsOneErrorFromTheElement)
{
  const bool src = strcmp (GetParam ().factory, "quorvelsrc") == 0;
  const std::string transfer = src ? "read" : "write";
  const Op op = src ? Op::Read : Op::Write;
  const struct {
    const char *name;
    /* the port stays broken: a retry fails as the first try did */
    std::function<void (std::vector<int> &)> arrange;
    std::string why;            /* the error's debug string, or its text */
    bool at_start;
  } cases[] = {
    {"end of stream", [op] (std::vector<int> &) {
          for (int i = 0; i < 50; i++)
            devdouble::script_error (op, 0, 0);
        }, transfer + " failed: EOS", false},
    {"EIO", [op] (std::vector<int> &) {
          for (int i = 0; i < 50; i++)
            devdouble::script_error (op, -1, EIO);
        }, transfer + " failed -1: " + g_strerror (EIO) + " (5)", false},
    /* the port hung up: the input switch hands over a descriptor that
     * reports POLLHUP alone, for reading and for writing */
    {"hung up", [] (std::vector<int> & keep) {
          devdouble::script_error (Op::SetInputType,
              testutil::fd_with_flag (POLLHUP, keep), 0);
        }, "poll reported POLLHUP on the device", false},
    {"refused switch", [] (std::vector<int> &) {
          devdouble::script_error (Op::SetInputType, -1, EIO);
        }, std::string ("input switch to mic failed: ") + g_strerror (EIO) +
          " (5)", false},
    {"refused open", [] (std::vector<int> &) {
          devdouble::script_error (Op::Open, -1, EBUSY);
        }, std::string ("Unable to open device /dev/quorvel1: ") +
          g_strerror (EBUSY), true},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.name);
    devdouble::reset ();
    relaunch ();
    std::vector<int> keep;
    if (c.at_start)
      c.arrange (keep);
    auto ours = [&] {
      std::vector<testutil::ErrorMessage> out;
      for (auto & e : errors->errors ())
        if (e.source == GST_OBJECT_NAME (element))
          out.push_back (e);
      return out;
    };

    GstStateChangeReturn ret = set_state (pipeline, GST_STATE_PLAYING);
    if (c.at_start) {
      EXPECT_EQ (ret, GST_STATE_CHANGE_FAILURE);
    } else {
      /* the failure comes while the pipeline plays, as a port's does: its
       * end of stream then reaches sinks that are not waiting to preroll */
      ASSERT_NE (ret, GST_STATE_CHANGE_FAILURE);
      ASSERT_EQ (gst_element_get_state (pipeline, nullptr, nullptr,
              kTimeoutMs * GST_MSECOND), GST_STATE_CHANGE_SUCCESS);
      ASSERT_TRUE (devdouble::wait_calls (op, 3, kTimeoutMs)) <<
          "the element did not stream";
      c.arrange (keep);
      g_object_set (element, "inputtype", "mic", nullptr);
      ASSERT_TRUE (testutil::wait_until ([&] { return !ours ().empty (); }))
          << "no error from the element";
      GstPad *pad = gst_element_get_static_pad (element, src ? "src" :
          "sink");
      GstPad *streaming = src ? GST_PAD (gst_object_ref (pad)) :
          gst_pad_get_peer (pad);
      wait_streaming_parked (streaming);
      gst_object_unref (streaming);
      gst_object_unref (pad);
    }
    EXPECT_EQ (set_state (pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);

    auto errs = ours ();
    for (auto & e : errs)
      std::cout << "[ bus      ] " << c.name << ": " << e.text << " / " <<
          e.debug.substr (e.debug.rfind ('\n') + 1) << std::endl;
    ASSERT_EQ (errs.size (), 1u);
    EXPECT_EQ (errs[0].domain, GST_RESOURCE_ERROR);
    if (c.at_start) {
      EXPECT_EQ (errs[0].code, GST_RESOURCE_ERROR_OPEN_READ);
      EXPECT_EQ (errs[0].text, c.why);
    } else {
      EXPECT_EQ (errs[0].code, src ? GST_RESOURCE_ERROR_READ :
          GST_RESOURCE_ERROR_WRITE);
      EXPECT_EQ (errs[0].debug.substr (errs[0].debug.rfind ('\n') + 1),
          c.why);
    }
    for (int fd : keep)
      close (fd);
  }
}

INSTANTIATE_TEST_SUITE_P (Elements, Shared, ::testing::Values (kSrc, kSink),
    [](const ::testing::TestParamInfo<Element> & i) {
      return std::string (i.param.factory);
    });

/* ---- a port that stops ---- */

struct StallCase {
  const char *name;
  const char *pipeline;         /* the element is "el" */
  bool capture;
};

void
PrintTo (const StallCase & c, std::ostream * os)
{
  *os << c.name;
}

class PortStall : public ::testing::TestWithParam<StallCase> {
protected:
  void SetUp () override
  {
    devdouble::reset ();
    GError *err = nullptr;
    pipeline = gst_parse_launch (GetParam ().pipeline, &err);
    ASSERT_EQ (err, nullptr) << err->message;
    bus = std::make_unique<testutil::ErrorCollector> (pipeline);
  }

  void TearDown () override
  {
    if (pipeline) {
      set_state (pipeline, GST_STATE_NULL);
      bus.reset ();
      gst_object_unref (pipeline);
    }
    devdouble::reset ();
  }

  /* the port moves data, or stops */
  void port_moves (bool moves)
  {
    if (GetParam ().capture)
      devdouble::set_readable (moves);
    else
      devdouble::set_writable (moves);
  }

  std::vector<testutil::ErrorMessage> ours (bool infos)
  {
    std::vector<testutil::ErrorMessage> out;
    for (auto & m : infos ? bus->infos () : bus->warnings ())
      if (m.source == "el" && m.domain == GST_RESOURCE_ERROR)
        out.push_back (m);
    return out;
  }

  /* ms from `from` until the element's n-th warning (or info); -1 when it
   * did not come within the bound */
  gint64 ms_until (size_t n, bool infos, gint64 from)
  {
    if (!testutil::wait_until ([&] { return ours (infos).size () >= n; },
            3 * kTimeoutMs / 2))
      return -1;
    return (g_get_monotonic_time () - from) / 1000;
  }

  GstElement *pipeline = nullptr;
  std::unique_ptr<testutil::ErrorCollector> bus;
};

/* 2 s without data while PLAYING make one RESOURCE warning that names the
 * device and how long, none more within the minute; data again make one
 * note; time spent paused does not count */
TEST_P (PortStall, WarnsOnceAndNotesTheRecovery)
{
  const StallCase & c = GetParam ();
  const Op op = c.capture ? Op::Read : Op::Write;
  const std::string moved = c.capture ? "delivered" : "taken";
  ASSERT_NE (set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE (devdouble::wait_calls (op, 3, kTimeoutMs)) <<
      "the element did not stream";

  port_moves (false);
  gint64 stopped = g_get_monotonic_time ();
  gint64 ms = ms_until (1, false, stopped);
  ASSERT_GE (ms, 0) << "no warning for a port that stopped";
  printf ("[ stall    ] %s: warned %lld ms after the port stopped\n", c.name,
      static_cast<long long> (ms));
  EXPECT_GE (ms, 1800);
  {
    auto w = ours (false);
    EXPECT_EQ (w[0].code, c.capture ? GST_RESOURCE_ERROR_READ :
        GST_RESOURCE_ERROR_WRITE);
    EXPECT_EQ (w[0].text, "the port /dev/quorvel1 has " + moved +
        " nothing for 2 s");
  }
  /* still silent: nothing more within the minute */
  std::this_thread::sleep_for (std::chrono::milliseconds (5000) -
      std::chrono::microseconds (g_get_monotonic_time () - stopped));
  EXPECT_EQ (ours (false).size (), 1u);
  EXPECT_TRUE (ours (true).empty ());

  port_moves (true);
  ASSERT_GE (ms_until (1, true, g_get_monotonic_time ()), 0) <<
      "no note when data moved again";
  {
    auto i = ours (true);
    const std::string head = "the port /dev/quorvel1 has " + moved +
        " data again, after ";
    EXPECT_EQ (i[0].text.substr (0, head.size ()), head) << i[0].text;
    EXPECT_EQ (i[0].debug.substr (i[0].debug.rfind ('\n') + 1), i[0].text);
  }

  /* stopped again, then paused longer than the quiet time */
  port_moves (false);
  ASSERT_NE (set_state (pipeline, GST_STATE_PAUSED), GST_STATE_CHANGE_FAILURE);
  std::this_thread::sleep_for (std::chrono::milliseconds (3000));
  EXPECT_EQ (ours (false).size (), 1u) << "a warning while paused";
  ASSERT_NE (set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  ms = ms_until (2, false, g_get_monotonic_time ());
  ASSERT_GE (ms, 0) << "no warning once playing again";
  printf ("[ stall    ] %s: warned again %lld ms after the resume\n", c.name,
      static_cast<long long> (ms));
  EXPECT_GE (ms, 1800) << "the paused time counted";
  EXPECT_EQ (ours (true).size (), 1u);
  EXPECT_TRUE (bus->errors ().empty ()) << bus->errors ()[0].debug;
}

INSTANTIATE_TEST_SUITE_P (Elements, PortStall, ::testing::Values (
        StallCase { "src", "quorvelsrc name=el ! fakesink sync=false", true },
        StallCase { "sink", "fakesrc sizetype=fixed sizemax=512 "
            "filltype=zero ! quorvelsink name=el", false },
        /* the waits of a sink that syncs are bounded by its deadlines */
        StallCase { "sinkSync", "audiotestsrc is-live=true "
            "samplesperbuffer=512 ! audio/x-raw,format=S16LE,channels=1,"
            "rate=16000 ! quorvelsink name=el sync=true max-lateness=20000000",
            false }),
    [](const ::testing::TestParamInfo<StallCase> & i) {
      return std::string (i.param.name);
    });

/* ---- caps that contradict the port ---- */

struct CapsCase {
  const char *name;
  const char *pipeline;         /* the element is "el" */
  Op moves;                     /* what the element does while it streams */
  const char *warning;          /* "" for none */
};

void
PrintTo (const CapsCase & c, std::ostream * os)
{
  *os << c.name;
}

class CapsAgainstThePort : public ::testing::TestWithParam<CapsCase> {
};

/* raw-audio caps at another rate than the port's get one WARNING that
 * names both rates and the mend, logged too, and the stream goes on;
 * caps that are not raw audio are not looked at */
TEST_P (CapsAgainstThePort, WarnOnceAndStream)
{
  const CapsCase c = GetParam ();
  devdouble::reset ();
  devdouble::set_rwsize (64);
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch (c.pipeline, &err);
  ASSERT_EQ (err, nullptr) << err->message;
  testutil::ErrorCollector bus (pipeline);
  testutil::LogCapture log ({"quorvelsrc", "quorvelsink"}, GST_LEVEL_WARNING);

  ASSERT_NE (set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE (devdouble::wait_calls (c.moves, 50, kTimeoutMs)) <<
      "the element did not stream";
  EXPECT_EQ (set_state (pipeline, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);

  std::vector<testutil::ErrorMessage> ours;
  for (auto & w : bus.warnings ())
    if (w.source == "el")
      ours.push_back (w);
  if (*c.warning) {
    ASSERT_EQ (ours.size (), 1u);
    EXPECT_EQ (ours[0].domain, GST_STREAM_ERROR);
    EXPECT_EQ (ours[0].code, GST_STREAM_ERROR_FORMAT);
    EXPECT_EQ (ours[0].text, c.warning);
    EXPECT_TRUE (log.contains (std::string ("warning: ") + c.warning,
            GST_LEVEL_WARNING));
  } else {
    EXPECT_TRUE (ours.empty ()) << ours[0].text;
  }
  EXPECT_TRUE (bus.errors ().empty ()) << bus.errors ()[0].debug;
  gst_object_unref (pipeline);
  devdouble::reset ();
}

INSTANTIATE_TEST_SUITE_P (Caps, CapsAgainstThePort, ::testing::Values (
        CapsCase { "srcMatching", "quorvelsrc name=el rate=16000 ! "
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved"
            " ! fakesink sync=false", Op::Read, "" },
        /* the README's caps with the rate left at its default */
        CapsCase { "srcWrongRate", "quorvelsrc name=el ! "
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved"
            " ! fakesink sync=false", Op::Read,
            "caps ask for 16000 Hz but the port runs at 8000, 16000 or 32000 "
            "Hz (opened at 8000): set rate=16000 on quorvelsrc" },
        /* a rate the port lacks is ignored: the mend cannot be to set it */
        CapsCase { "srcRateThePortLacks", "quorvelsrc name=el rate=12000 ! "
            "audio/x-raw,format=S16LE,channels=1,rate=12000,layout=interleaved"
            " ! fakesink sync=false", Op::Read,
            "caps ask for 12000 Hz but the port runs at 8000, 16000 or 32000 "
            "Hz (opened at 8000): set rate=16000 on quorvelsrc and in the caps "
            "after it, then audioresample to 12000 Hz" },
        /* that mend followed */
        CapsCase { "srcResampledAsTold", "quorvelsrc name=el rate=16000 ! "
            "audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved"
            " ! audioresample ! audio/x-raw,rate=12000 ! fakesink sync=false",
            Op::Read, "" },
        CapsCase { "srcOtherCaps", "quorvelsrc name=el rate=16000 ! "
            "application/x-quorvel-test ! fakesink sync=false", Op::Read, "" },
        CapsCase { "sinkMatching", "audiotestsrc is-live=false ! "
            "audio/x-raw,format=S16LE,channels=1,rate=16000 ! "
            "quorvelsink name=el", Op::Write, "" },
        /* what decodebin hands over without a capsfilter */
        CapsCase { "sinkWrongRate", "audiotestsrc ! "
            "audio/x-raw,format=F32LE,channels=2,rate=44100 ! "
            "quorvelsink name=el", Op::Write,
            "caps ask for 44100 Hz but the port plays 16000 Hz only: resample "
            "to 16000 Hz before quorvelsink (audioresample ! "
            "audio/x-raw,rate=16000)" },
        /* too slow as much as too fast */
        CapsCase { "sinkLowerRate", "audiotestsrc ! "
            "audio/x-raw,format=S16LE,channels=1,rate=8000 ! "
            "quorvelsink name=el", Op::Write,
            "caps ask for 8000 Hz but the port plays 16000 Hz only: resample "
            "to 16000 Hz before quorvelsink (audioresample ! "
            "audio/x-raw,rate=16000)" },
        CapsCase { "sinkResampledAsTold", "audiotestsrc ! "
            "audio/x-raw,format=F32LE,channels=2,rate=44100 ! audioresample ! "
            "audio/x-raw,rate=16000 ! quorvelsink name=el", Op::Write, "" },
        CapsCase { "sinkOtherCaps", "fakesrc sizetype=fixed sizemax=64 ! "
            "application/x-quorvel-test ! quorvelsink name=el", Op::Write,
            "" }),
    [](const ::testing::TestParamInfo<CapsCase> & i) {
      return std::string (i.param.name);
    });

}  // namespace

