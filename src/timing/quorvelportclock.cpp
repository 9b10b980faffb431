/* The clock of a capturing port, calibrated from the frame count. */
#include "quorvelportclock.h"

#include <cmath>

namespace {

/* the calibration's rate as a fraction of this denominator: a part in 2^30
 * is well below a ppm */
constexpr GstClockTime kRateDenom = G_GUINT64_CONSTANT (1) << 30;

}  // namespace

QuorvelPortClock::QuorvelPortClock (GstClock * clock)
    : clock_ (GST_CLOCK (gst_object_ref (clock)))
{
  start (Params {});
}

QuorvelPortClock::~QuorvelPortClock ()
{
  gst_object_unref (clock_);
}

void
QuorvelPortClock::start (const Params & params)
{
  QuorvelPace::Params pace;

  params_ = params;
  pace.rate = params.rate;
  pace.confirm = params.confirm;
  pace_.reset (pace);
  params_.rate = pace_.params ().rate;
  params_.confirm = pace_.params ().confirm;
  origin_ = 0;
  last_frames_ = 0;
  lost_ = 0;
  gap_ = 0;
  undecided_ = 0;
}

GstClockTime
QuorvelPortClock::time_of (guint64 n) const
{
  return origin_ + gst_util_uint64_scale (n, GST_SECOND, params_.rate);
}

QuorvelPace::Seen
QuorvelPortClock::observe (guint64 frames, GstClockTime captured)
{
  const QuorvelPace::Seen seen = pace_.observe (frames, captured);

  gap_ = 0;
  undecided_ = 0;
  switch (seen) {
    case QuorvelPace::Seen::kFirst:{
      GstClockTime internal, external, num, denom, at, elapsed;

      /* the run begins where the clock stands at its first capture */
      gst_clock_get_calibration (clock_, &internal, &external, &num, &denom);
      at = gst_clock_adjust_with_calibration (clock_, captured, internal,
          external, num, denom);
      elapsed = gst_util_uint64_scale (frames, GST_SECOND, params_.rate);
      origin_ = at > elapsed ? at - elapsed : 0;
      break;
    }
    case QuorvelPace::Seen::kMoved:
      took_move ();
      break;
    case QuorvelPace::Seen::kLate:
    case QuorvelPace::Seen::kEarly:
      undecided_ = pace_.pending ();
      break;
    case QuorvelPace::Seen::kOnLine:
      break;
  }
  last_frames_ = frames;
  calibrate (frames);
  return seen;
}

/* later: the port went on without us; earlier: the anchor came late, and
 * the count was right all along */
void
QuorvelPortClock::took_move ()
{
  if (pace_.moved () > 0) {
    gap_ = static_cast<guint64> (std::llround (static_cast<double>
            (pace_.moved ()) / pace_.ns_per_frame ()));
    lost_ += gap_;
  }
}

guint
QuorvelPortClock::commit ()
{
  const guint n = pace_.commit ();

  gap_ = 0;
  undecided_ = 0;
  if (n > 0) {
    took_move ();
    calibrate (last_frames_);
  }
  return n;
}

void
QuorvelPortClock::calibrate (guint64 frames)
{
  const GstClockTime internal = pace_.time_at (static_cast<double> (frames));
  const GstClockTime num = static_cast<GstClockTime> (std::llround
      (pace_.ratio () * static_cast<double> (kRateDenom)));

  gst_clock_set_calibration (clock_, internal, time_of (frames + lost_), num,
      kRateDenom);
}
