/*
 * Helpers for tests that run GStreamer pipelines in their own process. State changes and the wait
 * for a streaming thread run in a second thread, so a deadlock ends the program with a message. A
 * Pipeline collects warnings and errors through a sync handler, in whichever thread posts them,
 * and still lets every message through to the bus queue. Tests can therefore read the collected
 * text and also pop messages themselves.
 */
#include "e2eutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <time.h>

namespace e2e {

gint64
monotonic_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  // GST_SECOND is 1000000000, so 2 s and 5 ns give 2000000005.
  return static_cast<gint64> (ts.tv_sec) * GST_SECOND + ts.tv_nsec;
}

gint64
realtime_ns ()
{
  struct timespec ts;
  clock_gettime (CLOCK_REALTIME, &ts);
  return static_cast<gint64> (ts.tv_sec) * GST_SECOND + ts.tv_nsec;
}

GstStateChangeReturn
bounded_set_state (GstElement * element, GstState state)
{
  auto f = std::async (std::launch::async, [element, state] {
        return gst_element_set_state (element, state);
      });
  if (f.wait_for (std::chrono::seconds (10)) != std::future_status::ready) {
    fprintf (stderr, "HANG: set_state (%s) did not return within 10 s\n",
        gst_element_state_get_name (state));
    fflush (stderr);
    // Returning is no way out: the destructor of a future from std::async waits for its thread, so
    // it would hang as well.
    std::abort ();
  }
  return f.get ();
}

void
wait_streaming_parked (GstPad * pad)
{
  // 1000 naps of 10 ms bound this wait to about 10 s; a pad without a task has nothing to wait
  // for.
  for (int i = 0; i < 1000; i++) {
    GstTask *task = GST_PAD_TASK (pad);
    if (!task || gst_task_get_state (task) != GST_TASK_STARTED)
      break;
    g_usleep (10000);
  }
  /* the parked thread has let go of the stream lock */
  auto f = std::async (std::launch::async, [pad] {
        GST_PAD_STREAM_LOCK (pad);
        GST_PAD_STREAM_UNLOCK (pad);
      });
  if (f.wait_for (std::chrono::seconds (10)) != std::future_status::ready) {
    fprintf (stderr, "HANG: the streaming thread of %s:%s did not park "
        "within 10 s\n", GST_DEBUG_PAD_NAME (pad));
    fflush (stderr);
    std::abort ();
  }
}

Pipeline::Pipeline (const std::string & description)
{
  GError *err = nullptr;
  pipeline_ = gst_parse_launch (description.c_str (), &err);
  if (err) {
    ADD_FAILURE () << description << ": " << err->message;
    g_clear_error (&err);
    return;
  }
  GstBus *bus = gst_element_get_bus (pipeline_);
  // The handler keeps a plain pointer to this object, which is why the class cannot be copied and
  // the destructor removes the handler.
  gst_bus_set_sync_handler (bus, on_message, this, nullptr);
  gst_object_unref (bus);
}

Pipeline::~Pipeline ()
{
  if (pipeline_) {
    // Going to NULL first stops the streaming threads while the handler and its lock still exist.
    bounded_set_state (pipeline_, GST_STATE_NULL);
    GstBus *bus = gst_element_get_bus (pipeline_);
    gst_bus_set_sync_handler (bus, nullptr, nullptr, nullptr);
    gst_object_unref (bus);
    gst_object_unref (pipeline_);
  }
}

GstElement *
Pipeline::by_name (const char *name) const
{
  GstElement *e = gst_bin_get_by_name (GST_BIN (pipeline_), name);
  // Drops the reference the lookup added; the result stays valid only as long as the bin holds the
  // element.
  gst_object_unref (e);
  return e;
}

bool
Pipeline::play ()
{
  return bounded_set_state (pipeline_, GST_STATE_PLAYING) !=
      GST_STATE_CHANGE_FAILURE;
}

GstClockTime
Pipeline::running_time () const
{
  GstClock *clock = gst_element_get_clock (pipeline_);
  if (!clock)
    return GST_CLOCK_TIME_NONE;
  GstClockTime now = gst_clock_get_time (clock);
  gst_object_unref (clock);
  // With the clock at 105 s and a base time of 100 s this gives 5 s.
  return now - gst_element_get_base_time (pipeline_);
}

std::string
Pipeline::error () const
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  // Popping takes the error off the queue and discards messages of other types ahead of it, so a
  // later wait for one of those will not see it.
  GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  std::string text;
  if (msg) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (msg, &err, &debug);
    text = std::string (err->message) + " / " + (debug ? debug : "");
    g_clear_error (&err);
    g_free (debug);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
  return text;
}

std::string
Pipeline::problems () const
{
  std::lock_guard<std::mutex> g (lock_);
  return problems_;
}

GstBusSyncReply
Pipeline::on_message (GstBus *, GstMessage * msg, gpointer data)
{
  auto *self = static_cast<Pipeline *> (data);
  GError *err = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING)
    gst_message_parse_warning (msg, &err, &debug);
  else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
    gst_message_parse_error (msg, &err, &debug);
  if (err) {
    // Several streaming threads may post at once while the test reads problems ().
    std::lock_guard<std::mutex> g (self->lock_);
    self->problems_ += std::string (GST_MESSAGE_TYPE_NAME (msg)) + " from " +
        GST_OBJECT_NAME (GST_MESSAGE_SRC (msg)) + ": " + err->message +
        " / " + (debug ? debug : "") + "\n";
    g_clear_error (&err);
    g_free (debug);
  }
  return GST_BUS_PASS;
}

}  // namespace e2e
