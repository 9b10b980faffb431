/* The pace of a port against a reference clock: a weighted least-squares
 * line through the observations that agree with it. */
#include "quorvelpace.h"

#include <algorithm>
#include <cmath>

namespace {

/* the slope is fitted once observations span this much port time; before,
 * the nominal rate holds. Observations that a wake-up's period quantizes
 * (a port that drains every 10 ms) tilt a shorter span by per cent */
constexpr double kFitSpanNs = 50e6;
/* the band is at least this many times the accepted observations' spread */
constexpr double kBandNoise = 4.0;
/* how fast that spread is learnt, per observation */
constexpr double kNoiseWeight = 1.0 / 32;

}  // namespace

void
QuorvelPace::reset (const Params & params)
{
  params_ = params;
  params_.rate = std::max (params_.rate, 1);
  params_.confirm = std::clamp<guint> (params_.confirm, 1,
      static_cast<guint> (pending_.size ()));
  nominal_ = 1e9 / params_.rate;
  anchored_ = false;
  x0_ = 0;
  y0_ = 0;
  s0_ = sx_ = sy_ = sxx_ = sxy_ = 0;
  cxx_ = cxy_ = 0;
  slope_ = nominal_;
  offset_ = 0;
  first_x_ = 0;
  noise_ = 0;
  n_pending_ = 0;
  moved_ = 0;
}

double
QuorvelPace::lateness (guint64 frames, GstClockTime t) const
{
  /* integers first: both may be far from zero */
  const double dx = static_cast<double> (static_cast<gint64> (frames - x0_));
  const double dy = static_cast<double> (GST_CLOCK_DIFF (y0_, t));

  return dy - (offset_ + slope_ * dx);
}

GstClockTimeDiff
QuorvelPace::residual (guint64 frames, GstClockTime t) const
{
  if (!anchored_)
    return 0;
  return static_cast<GstClockTimeDiff> (std::llround (lateness (frames, t)));
}

GstClockTime
QuorvelPace::time_at (double frames) const
{
  const double dy = offset_ + slope_ * (frames - static_cast<double> (x0_));
  const gint64 at = static_cast<gint64> (y0_) + std::llround (dy);

  return at > 0 ? static_cast<GstClockTime> (at) : 0;
}

double
QuorvelPace::frames_at (GstClockTime t) const
{
  const double dy = static_cast<double> (GST_CLOCK_DIFF (y0_, t));

  return static_cast<double> (x0_) + (dy - offset_) / slope_;
}

double
QuorvelPace::ratio () const
{
  return nominal_ / slope_;
}

bool
QuorvelPace::settled () const
{
  return anchored_ && static_cast<double> (x0_ - first_x_) * nominal_ >=
      static_cast<double> (params_.settle);
}

double
QuorvelPace::band () const
{
  /* until the pace settles the line may still be tilted: whatever lies
   * within a jump of it is taken, or a first slope that a quantized
   * wake-up put off would turn every later observation away */
  if (!settled ())
    return static_cast<double> (params_.jump);
  return std::max (static_cast<double> (params_.band), kBandNoise * noise_);
}

/* a new point at (frames, t): older ones fade, the sums move their origin
 * to it, where it adds only its weight */
void
QuorvelPace::accept (guint64 frames, GstClockTime t)
{
  const double dx = static_cast<double> (static_cast<gint64> (frames - x0_));
  const double dy = static_cast<double> (GST_CLOCK_DIFF (y0_, t));
  const double fade = dx > 0 ?
      std::exp2 (-dx * nominal_ / static_cast<double> (params_.horizon)) : 1.0;

  s0_ *= fade;
  sx_ *= fade;
  sy_ *= fade;
  sxx_ *= fade;
  sxy_ *= fade;
  cxx_ *= fade;
  cxy_ *= fade;

  sxx_ += dx * dx * s0_ - 2 * dx * sx_;
  sxy_ += dx * dy * s0_ - dx * sy_ - dy * sx_;
  sx_ -= dx * s0_;
  sy_ -= dy * s0_;
  /* the line keeps its place while its origin moves */
  offset_ += slope_ * dx - dy;
  s0_ += 1;
  x0_ = frames;
  y0_ = t;
  fit ();
}

void
QuorvelPace::fit ()
{
  const double span = static_cast<double> (x0_ - first_x_) * nominal_;
  double var = cxx_, cov = cxy_;
  double slope = nominal_;

  if (s0_ > 0) {
    var += sxx_ - sx_ * sx_ / s0_;
    cov += sxy_ - sx_ * sy_ / s0_;
  }
  if (span >= kFitSpanNs && var > 0) {
    const double lo = nominal_ / (1 + params_.max_ppm * 1e-6);
    const double hi = nominal_ / (1 - std::min (params_.max_ppm * 1e-6, 0.5));

    slope = std::clamp (cov / var, lo, hi);
  }
  slope_ = slope;
  if (s0_ > 0)
    offset_ = (sy_ - slope_ * sx_) / s0_;
}

/* the port lost (or, early, had gained) time: a new segment begins with
 * the observations that agreed on it, the earlier ones keeping their say
 * in the slope only */
void
QuorvelPace::move ()
{
  const Pending & last = pending_[n_pending_ - 1];
  const double before = lateness (last.frames, last.t);

  if (s0_ > 0) {
    cxx_ += sxx_ - sx_ * sx_ / s0_;
    cxy_ += sxy_ - sx_ * sy_ / s0_;
  }
  s0_ = sx_ = sy_ = sxx_ = sxy_ = 0;
  for (guint i = 0; i < n_pending_; i++)
    accept (pending_[i].frames, pending_[i].t);
  moved_ = static_cast<GstClockTimeDiff> (std::llround (before -
          lateness (last.frames, last.t)));
  n_pending_ = 0;
}

QuorvelPace::Seen
QuorvelPace::observe (guint64 frames, GstClockTime t)
{
  double r, b;

  if (G_UNLIKELY (!anchored_)) {
    anchored_ = true;
    x0_ = first_x_ = frames;
    y0_ = t;
    s0_ = 1;
    sx_ = sy_ = sxx_ = sxy_ = 0;
    cxx_ = cxy_ = 0;
    offset_ = 0;
    slope_ = nominal_;
    return Seen::kFirst;
  }

  r = lateness (frames, t);
  b = band ();
  if (r <= b && r >= -static_cast<double> (params_.jump)) {
    /* earlier than the band is kept too: nothing comes before the line, so
     * an early one says the line is late */
    n_pending_ = 0;
    if (std::fabs (r) <= b)
      noise_ += (std::fabs (r) - noise_) * kNoiseWeight;
    accept (frames, t);
    return Seen::kOnLine;
  }
  if (r > b && r < static_cast<double> (params_.jump)) {
    n_pending_ = 0;
    return Seen::kLate;
  }

  /* far off: the line may have moved; it has when `confirm` in a row agree,
   * the same lateness each (a burst after a stall comes back by a read's
   * worth every time) */
  {
    guint keep = 0;

    for (guint i = 0; i < n_pending_; i++) {
      const Pending p = pending_[i];

      if ((p.late > 0) == (r > 0) && std::fabs (p.late - r) <= 2 * b)
        pending_[keep++] = p;
      else
        keep = 0;
    }
    if (keep == pending_.size ()) {
      std::move (pending_.begin () + 1, pending_.end (), pending_.begin ());
      keep--;
    }
    pending_[keep++] = Pending { frames, t, r };
    n_pending_ = keep;
  }
  if (n_pending_ < params_.confirm)
    return r > 0 ? Seen::kLate : Seen::kEarly;
  move ();
  return Seen::kMoved;
}

guint
QuorvelPace::commit ()
{
  const guint n = n_pending_;

  moved_ = 0;
  if (n > 0)
    move ();
  return n;
}
