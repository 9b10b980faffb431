/* Playback that follows a clock: a stream stamped on a pipeline clock,
 * played by a port whose crystal is off that clock. Each buffer goes to
 * the port as it came, or through GStreamer's resampler once the port's
 * pace, learnt from when it accepts the blocks written to it, would move
 * the delay from where it settled; a gap in the stamps becomes silence of
 * that length and an overlap is cut, so that every frame plays at its
 * stamp's time plus the settled delay.
 *
 * Knows nothing of sinks: it is told what is pushed, written and dropped,
 * in the port's bytes, and what the clock said then. */
#ifndef QUORVEL_FOLLOW_H
#define QUORVEL_FOLLOW_H

#include <gst/gst.h>
#include <gst/audio/audio.h>

#include "quorvelcorrect.h"
#include "quorvelpace.h"

class QuorvelFollow {
public:
  struct Params {
    QuorvelPace::Params pace;
    QuorvelRateControl::Params control;
    /* a buffer whose stamp is off the stream's run by more than this is
     * placed by its stamp even without DISCONT */
    GstClockTime align = 40 * GST_MSECOND;
    /* the line says nothing new of the port once it has not kept a write
     * waiting for this long (a port that stopped, a stall): the control
     * waits for it */
    GstClockTime stale = 250 * GST_MSECOND;
  };

  QuorvelFollow ();
  explicit QuorvelFollow (const Params & params);
  QuorvelFollow (const QuorvelFollow &) = delete;
  QuorvelFollow & operator= (const QuorvelFollow &) = delete;

  /* a new run of a stream of `info` whose next byte is port byte `origin`
   * (the caller's count of the port's bytes): everything measured goes.
   * With `keep_time` (after a pause) the frames given out before keep
   * their running times, when the format and the port bytes go on */
  void reset (const GstAudioInfo * info, guint64 origin,
      bool keep_time = false);

  /* what to give the port for `buffer`, whose first frame has running
   * time `rt` (NONE: it follows the previous buffer): the buffer itself
   * (a new reference), or a resampled, padded or cut one; NULL when none
   * of it is left to play */
  GstBuffer *push (GstBuffer * buffer, GstClockTime rt, bool discont);

  /* the port accepted bytes up to port byte `end` at running time `now` */
  void observe (guint64 end, GstClockTime now);
  /* the caller dropped `bytes` it held at the head, never to be played */
  void dropped (guint64 bytes);

  /* the running time of the frame at port byte `offset` among those given
   * out; NONE before the first buffer */
  GstClockTime running_time_at (guint64 offset) const;
  /* the port's frames per frame of the clock: 1 until the pace settles */
  double pace_ratio () const;

  bool engaged () const { return resampler_.engaged (); }
  double ratio () const { return resampler_.ratio (); }
  /* frames of silence put in for gaps, and cut for overlaps, since the
   * reset */
  guint64 filled () const { return filled_; }
  guint64 cut () const { return cut_; }
  /* how far the delay is from where it settled (ns); 0 before */
  GstClockTimeDiff error () const { return control_.error (); }
  const QuorvelPace & pace () const { return pace_; }
  const QuorvelRateControl & control () const { return control_; }

private:
  GstBuffer *correct (GstBuffer * in, gsize skip);
  GstBuffer *silence (gsize frames) const;
  void update (GstClockTime rt);

  Params params_;
  GstAudioInfo info_ {};
  gint bpf_ = 0, rate_ = 0;
  QuorvelPace pace_;
  QuorvelRateControl control_;
  QuorvelResampler resampler_;

  /* port byte where the next frame given out lands */
  guint64 next_offset_ = 0;
  /* running time of the next input frame, from the stamps and the frames
   * since */
  GstClockTime next_rt_ = GST_CLOCK_TIME_NONE;
  /* when the port last kept a write waiting */
  GstClockTime observed_ = GST_CLOCK_TIME_NONE;
  guint64 filled_ = 0, cut_ = 0;
};

#endif
