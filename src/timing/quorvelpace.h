/* The pace of a port: where its sample clock stands against a reference
 * clock (the system's, or a pipeline's), learnt from observations of how
 * many frames the port had moved by when.
 *
 * An observation lies on the port's line or later, never much earlier: a
 * read completes, or a write is accepted, a little after the port got
 * there (a wake-up's latency, a library that stamps the read and not the
 * capture, a streaming thread that stalled and then read a backlog in a
 * burst). So observations far later than the line are outliers and take
 * no part in the fit; only a lateness that persists, the same over several
 * observations, moves the line: the port lost time (dropped samples, or
 * stopped for a while). A burst after a stall comes back to the line with
 * every read and moves nothing.
 *
 * The line is a least-squares fit over the accepted observations, the
 * older ones weighing less (their weight halves every `horizon` of port
 * time), so its slope moves slowly once settled. A move starts a new
 * segment with a place of its own and the slope that all segments share,
 * so that an error in the size of a move never tilts the line. The unit
 * knows nothing of elements; it is fed numbers and answers numbers. */
#ifndef QUORVEL_PACE_H
#define QUORVEL_PACE_H

#include <gst/gst.h>

#include <array>

class QuorvelPace {
public:
  struct Params {
    /* the port's nominal frames a second */
    gint rate = 16000;
    /* an observation's weight halves every this much port time */
    GstClockTime horizon = 30 * GST_SECOND;
    /* the least lateness taken for an outlier; widened with the noise
     * that the accepted observations show */
    GstClockTime band = 4 * GST_MSECOND;
    /* the least persistent lateness taken for a move of the line */
    GstClockTime jump = 20 * GST_MSECOND;
    /* observations in a row that must agree on a move */
    guint confirm = 3;
    /* the pace is trusted once accepted observations span this much */
    GstClockTime settle = 3 * GST_SECOND;
    /* the farthest a port runs from its nominal rate, both ways */
    double max_ppm = 100000;
  };

  enum class Seen {
    kFirst,     /* the first observation since the reset: the line's anchor */
    kOnLine,    /* taken into the fit */
    kLate,      /* later than the line: an outlier, unless more agree */
    kEarly,     /* earlier than the line by more than a jump: one more
                 * agreeing moves the line */
    kMoved,     /* several agreed: the line moved by moved () */
  };

  QuorvelPace () = default;
  explicit QuorvelPace (const Params & params) { reset (params); }

  /* forgets every observation */
  void reset (const Params & params);
  void reset () { reset (params_); }

  /* the port had moved `frames` (the caller's count, from any origin that
   * stays) by reference time `t` (ns) */
  Seen observe (guint64 frames, GstClockTime t);
  /* the observations that disagree with the line and wait for more agree
   * on a move now, however few: their caller knows no more will come
   * soon. Answers how many moved the line (moved () says by how much) */
  guint commit ();

  /* with kMoved: how much later (ns, negative: earlier) the line lies now
   * than before; observations before it are taken as moved too */
  GstClockTimeDiff moved () const { return moved_; }
  /* observations that disagree with the line and wait for more */
  guint pending () const { return n_pending_; }

  /* how much later than the line an observation at `frames`, `t` would
   * be (ns); 0 before the first observation */
  GstClockTimeDiff residual (guint64 frames, GstClockTime t) const;

  /* the reference time at which the port reaches `frames` */
  GstClockTime time_at (double frames) const;
  /* the frames the port has moved by reference time `t` */
  double frames_at (GstClockTime t) const;

  /* the port's frames per nominal frame of reference time: above 1 for a
   * port that runs fast; 1 until the first span of observations */
  double ratio () const;
  double ppm () const { return (ratio () - 1.0) * 1e6; }
  /* reference ns per port frame */
  double ns_per_frame () const { return slope_; }

  bool anchored () const { return anchored_; }
  /* accepted observations span at least `settle` */
  bool settled () const;
  /* the spread of the accepted observations about the line (ns) */
  double noise () const { return noise_; }
  const Params & params () const { return params_; }

private:
  /* the line's lateness at the caller's frames and time */
  double lateness (guint64 frames, GstClockTime t) const;
  void accept (guint64 frames, GstClockTime t);
  void fit ();
  void move ();
  double band () const;

  Params params_;
  double nominal_ = 0;          /* ns a frame at the nominal rate */
  bool anchored_ = false;

  /* the newest accepted observation, where the sums' coordinates start:
   * differences are taken in integers, since a realtime clock's ns are
   * beyond what a double holds exactly */
  guint64 x0_ = 0;              /* frames */
  GstClockTime y0_ = 0;         /* ns */
  /* weighted sums of (frames - x0, ns - y0) since the last move */
  double s0_ = 0, sx_ = 0, sy_ = 0, sxx_ = 0, sxy_ = 0;
  /* the centred moments of the segments before it, for the slope */
  double cxx_ = 0, cxy_ = 0;
  /* the line: y = y0 + offset_ + slope_ * (x - x0) */
  double slope_ = 0;
  double offset_ = 0;
  guint64 first_x_ = 0;         /* the first accepted observation's frames */
  double noise_ = 0;

  /* disagreeing observations, the newest last */
  struct Pending {
    guint64 frames;
    GstClockTime t;
    double late;
  };
  std::array<Pending, 8> pending_ {};
  guint n_pending_ = 0;
  GstClockTimeDiff moved_ = 0;
};

#endif
