/* The clock of a capturing port: its time is the count of frames the port
 * captured (the frames read, plus those the port lost) at the port's
 * nominal rate, as an audio device's clock is. Capture times only measure
 * the pace that puts that count on CLOCK_MONOTONIC and show real losses:
 * they are never compared with the clock's own output, so a late read, a
 * stall or a burst of reads after it cannot drive the clock away.
 *
 * The clock is a GstSystemClock on CLOCK_MONOTONIC whose calibration this
 * unit sets: internal = CLOCK_MONOTONIC, external = the time of the frame
 * count, rate = the pace's. A new run starts from a fresh anchor and no
 * loss, and the clock carries on from where it stood, never back. */
#ifndef QUORVEL_PORT_CLOCK_H
#define QUORVEL_PORT_CLOCK_H

#include <gst/gst.h>

#include "quorvelpace.h"

class QuorvelPortClock {
public:
  struct Params {
    /* the port's nominal frames a second */
    gint rate = 16000;
    /* observations in a row that must agree on a loss */
    guint confirm = 2;
  };

  /* takes a reference to `clock`, a system clock on CLOCK_MONOTONIC */
  explicit QuorvelPortClock (GstClock * clock);
  ~QuorvelPortClock ();
  QuorvelPortClock (const QuorvelPortClock &) = delete;
  QuorvelPortClock & operator= (const QuorvelPortClock &) = delete;

  GstClock *clock () const { return clock_; }

  /* a new run: the next observation anchors it */
  void start (const Params & params);

  /* the port had captured `frames` (since the start) by `captured`, a
   * CLOCK_MONOTONIC time; recalibrates the clock. kMoved with gap () > 0
   * is a loss, before the first of the last confirm () observations */
  QuorvelPace::Seen observe (guint64 frames, GstClockTime captured);

  /* the port delivers nothing after observations still undecided: they
   * are taken to agree on a move (a port that stopped after a loss).
   * Answers how many of the newest observations the move began at, the
   * gap () before the first of them */
  guint commit ();

  /* with kMoved or a commit: the frames lost (0 when the line moved
   * earlier) */
  guint64 gap () const { return gap_; }
  /* the newest observations whose verdict is still open */
  guint undecided () const { return undecided_; }
  guint confirm () const { return params_.confirm; }
  /* frames the port lost since the start */
  guint64 lost () const { return lost_; }
  bool anchored () const { return pace_.anchored (); }

  /* the clock's time at which the port captured frame `n` of the stream
   * (frames read plus lost) */
  GstClockTime time_of (guint64 n) const;

  const QuorvelPace & pace () const { return pace_; }

private:
  void calibrate (guint64 frames);
  void took_move ();

  GstClock *clock_;
  Params params_;
  QuorvelPace pace_;
  GstClockTime origin_ = 0;     /* the clock's time of the run's frame 0 */
  guint64 lost_ = 0;
  guint64 gap_ = 0;
  guint undecided_ = 0;
  guint64 last_frames_ = 0;
};

#endif
