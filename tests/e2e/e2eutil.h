/* What the in-process pipeline tests share: the monotonic clock their
 * stamps are taken on, bounded state changes and a pipeline that is torn
 * down on every way out. */
#ifndef QUORVEL_E2E_E2EUTIL_H
#define QUORVEL_E2E_E2EUTIL_H

#include <gst/gst.h>

#include <mutex>
#include <string>

namespace e2e {

/* CLOCK_MONOTONIC in ns, the clock of the source's absolute stamps */
gint64 monotonic_ns ();
/* CLOCK_REALTIME in ns */
gint64 realtime_ns ();

/* a state change that does not come back within 10 s ends the program with
 * a message instead of hanging the suite */
GstStateChangeReturn bounded_set_state (GstElement * element, GstState state);

/* waits until the streaming thread of `pad` has left its loop after a
 * failure and is parked: what it did on the way out (the base class's
 * follow-up, the end of stream it pushes) is done then; gives up like
 * bounded_set_state */
void wait_streaming_parked (GstPad * pad);

/* a pipeline that is set to NULL and released on every way out, and keeps
 * every warning and error posted on its bus; a description that does not
 * parse fails the test */
class Pipeline {
public:
  explicit Pipeline (const std::string & description);
  ~Pipeline ();
  Pipeline (const Pipeline &) = delete;
  Pipeline & operator= (const Pipeline &) = delete;

  GstElement *get () const { return pipeline_; }
  /* the bin keeps the element */
  GstElement *by_name (const char *name) const;
  bool play ();
  /* running time on the pipeline's clock */
  GstClockTime running_time () const;
  /* the first error still queued on the bus, or "" */
  std::string error () const;
  /* every warning and error so far, one a line */
  std::string problems () const;

private:
  static GstBusSyncReply on_message (GstBus *, GstMessage * msg,
      gpointer data);

  GstElement *pipeline_ = nullptr;
  mutable std::mutex lock_;
  std::string problems_;
};

}  // namespace e2e

#endif
