/* How quorvelsink follows the pipeline clock on a port whose crystal runs
 * fast or slow. With sync on, the sink writes each block as the port
 * accepts it, so the port's pace shows in the times it accepts them: those
 * times against the bytes written calibrate a private clock (GStreamer's own
 * regression), and the stream is stretched or squeezed by a frame here and
 * there so that every sample reaches the port as far from its running time
 * as when the run settled. */
#ifndef QUORVEL_FOLLOW_H
#define QUORVEL_FOLLOW_H

#include <gst/gst.h>
#include <gst/audio/audio.h>

class QuorvelFollow {
public:
  /* logs in `cat` on behalf of `owner` */
  QuorvelFollow (GstObject * owner, GstDebugCategory * cat);
  ~QuorvelFollow ();
  QuorvelFollow (const QuorvelFollow &) = delete;
  QuorvelFollow & operator= (const QuorvelFollow &) = delete;

  /* a new run of a stream of `info`, whose next byte is port byte `origin`
   * (the sink's count of bytes pushed); forgets every observation */
  void reset (const GstAudioInfo * info, guint64 origin);

  /* what to push for `buffer`, whose first byte will be port byte `offset`
   * and whose running time is `rt` (NONE: it follows the previous buffer):
   * `buffer` itself or a copy a few frames longer or shorter, with its
   * stamps and flags (transfer full) */
  GstBuffer *correct (GstBuffer * buffer, GstClockTime rt, guint64 offset);

  /* the port accepted the block at port byte `offset` at running time
   * `now`, after it had kept the sink waiting for room */
  void observe (guint64 offset, GstClockTime now);

  /* frames added (positive) or dropped since the reset */
  gint64 corrected () const { return corrected_; }

private:
  GstClockTime port_time (guint64 offset) const;
  GstBuffer *stretch (GstBuffer * buffer, gint frames_in, gint frames_out);

  GstObject *owner_;
  GstDebugCategory *cat_;
  /* the port's pace: internal = port time of the bytes written, external =
   * running time at which the port accepted them */
  GstClock *pace_;

  GstAudioInfo info_;
  guint64 origin_ = 0;
  gint max_step_ = 1;            /* frames one buffer may gain or lose */

  GstClockTime first_observed_ = GST_CLOCK_TIME_NONE;
  GstClockTime last_observed_ = GST_CLOCK_TIME_NONE;
  bool calibrated_ = false;
  GstClockTime internal_ = 0, external_ = 0, num_ = 1, denom_ = 1;

  /* the delay the run settled at: accepted minus running time */
  bool settled_ = false;
  gint64 settled_delay_ = 0;
  /* running time where the next buffer starts, for those without one */
  GstClockTime next_rt_ = GST_CLOCK_TIME_NONE;
  /* frames owed to the port (positive) or by it, not yet applied */
  double owed_ = 0;
  gint64 corrected_ = 0;
};

#endif
