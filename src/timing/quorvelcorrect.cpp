/* GStreamer's resampler at a ratio that moves, and the control of that
 * ratio. */
#include "quorvelcorrect.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

/* the resampler takes its ratio as two integer rates: the input's is this,
 * the output's this times the ratio, which resolves it to 0.25 ppm. Small
 * enough that its arithmetic stays within 32 bits for a chunk */
constexpr gint kScale = 4000000;
/* frames per call into the converter, for the same reason */
constexpr gsize kChunk = 256;

GstStructure *
converter_config ()
{
  /* an exact phase: a ratio that changes must not move it by a fraction of
   * a sample each time (the default allows a tenth). The interpolated
   * filter: the converter is made at equal rates, for which the resampler
   * would choose a table of taps per phase, and every new ratio would then
   * make a table of as many phases as its reduced output rate (millions) */
  return gst_structure_new ("quorvel-correct",
      GST_AUDIO_CONVERTER_OPT_RESAMPLER_METHOD,
      GST_TYPE_AUDIO_RESAMPLER_METHOD, GST_AUDIO_RESAMPLER_METHOD_KAISER,
      /* a short filter: its latency holds the last frames of every buffer
       * back (12 here against the default's 32) and 75 dB stop the images
       * as far as a 16-bit port hears */
      GST_AUDIO_RESAMPLER_OPT_STOP_ATTENUATION, G_TYPE_DOUBLE, 75.0,
      GST_AUDIO_RESAMPLER_OPT_TRANSITION_BANDWIDTH, G_TYPE_DOUBLE, 0.2,
      GST_AUDIO_RESAMPLER_OPT_MAX_PHASE_ERROR, G_TYPE_DOUBLE, 0.0,
      GST_AUDIO_RESAMPLER_OPT_FILTER_MODE, GST_TYPE_AUDIO_RESAMPLER_FILTER_MODE,
      GST_AUDIO_RESAMPLER_FILTER_MODE_INTERPOLATED, nullptr);
}

GstAudioConverter *
new_converter (const GstAudioInfo * info)
{
  GstAudioInfo in = *info, out = *info;

  return gst_audio_converter_new (GST_AUDIO_CONVERTER_FLAG_VARIABLE_RATE, &in,
      &out, converter_config ());
}

/* how far behind its input the resampler's output lies beyond its whole
 * latency, in frames: its interpolated filter puts the output a fraction
 * of a frame late. Measured once on a ramp, which a filter of unit gain
 * passes straight, delayed */
double
measure_lag ()
{
  GstAudioInfo info;
  gst_audio_info_set_format (&info, GST_AUDIO_FORMAT_F64, 16000, 1, nullptr);
  GstAudioConverter *convert = new_converter (&info);
  double lag = 0;

  if (!convert)
    return 0;
  gst_audio_converter_update_config (convert, kScale, kScale + 1, nullptr);
  {
    std::vector<double> in (256), out (512);
    gpointer ip[1] = { in.data () }, op[1] = { out.data () };
    const gsize n = gst_audio_converter_get_out_frames (convert, in.size ());
    int count = 0;

    for (gsize i = 0; i < in.size (); i++)
      in[i] = static_cast<double> (i);
    gst_audio_converter_samples (convert, GST_AUDIO_CONVERTER_FLAG_NONE, ip,
        in.size (), op, n);
    /* away from the start, where the filter still sees the zeros before */
    for (gsize j = 80; j < std::min<gsize> (n, 160); j++, count++)
      lag += static_cast<double> (j) - out[j];
    lag = count > 0 ? lag / count : 0;
  }
  gst_audio_converter_free (convert);
  return lag;
}

}  // namespace

QuorvelResampler::~QuorvelResampler ()
{
  if (convert_)
    gst_audio_converter_free (convert_);
}

bool
QuorvelResampler::configure (const GstAudioInfo * info)
{
  static const double lag = measure_lag ();

  if (convert_)
    gst_audio_converter_free (convert_);
  convert_ = nullptr;
  info_ = *info;
  bpf_ = GST_AUDIO_INFO_BPF (info);
  latency_ = 0;
  lag_ = 0;
  history_.clear ();
  history_frames_ = 0;
  engaged_ = false;
  discard_ = 0;

  if (bpf_ <= 0 || GST_AUDIO_INFO_FORMAT (info) == GST_AUDIO_FORMAT_UNKNOWN ||
      GST_AUDIO_INFO_LAYOUT (info) != GST_AUDIO_LAYOUT_INTERLEAVED ||
      GST_AUDIO_INFO_RATE (info) <= 0)
    return false;
  convert_ = new_converter (info);
  if (!convert_)
    return false;
  latency_ = static_cast<gint> (gst_audio_converter_get_max_latency
      (convert_));
  lag_ = lag;
  history_.resize (static_cast<gsize> (latency_) * bpf_);
  reset ();
  return true;
}

void
QuorvelResampler::reset ()
{
  engaged_ = false;
  discard_ = 0;
  history_frames_ = 0;
  taken_ = position_ = 0;
  if (convert_)
    gst_audio_converter_reset (convert_);
}

void
QuorvelResampler::apply_rates (gint in_rate, gint out_rate)
{
  /* at equal rates the resampler copies samples through instead of
   * filtering them, some frames behind the filter: the output would jump
   * back and forth as the ratio passes 1. A quarter of a ppm off is none */
  if (out_rate == in_rate)
    out_rate++;
  if (in_rate == in_rate_ && out_rate == out_rate_)
    return;
  gst_audio_converter_update_config (convert_, in_rate, out_rate, nullptr);
  in_rate_ = in_rate;
  out_rate_ = out_rate;
}

gsize
QuorvelResampler::run (const guint8 * in, gsize frames, guint8 * out,
    gsize out_frames)
{
  /* the converter leaves its input alone without IN_WRITABLE */
  gpointer ip[1] = { const_cast<guint8 *> (in) };
  gpointer op[1] = { out };

  gst_audio_converter_samples (convert_, GST_AUDIO_CONVERTER_FLAG_NONE, ip,
      frames, op, out_frames);
  return out_frames;
}

void
QuorvelResampler::engage (double ratio)
{
  const gsize primed = history_frames_;

  if (!convert_ || engaged_)
    return;
  gst_audio_converter_reset (convert_);
  target_out_rate_ = static_cast<gint> (std::lround (kScale * ratio));
  engaged_ = true;
  taken_ = position_ = 0;
  if (primed == 0) {
    apply_rates (kScale, target_out_rate_);
    return;
  }
  /* the outputs for the primed frames are dropped; over them the filter
   * catches up its fraction of a frame, so that the next output is the
   * first new frame exactly, as passthrough would have sent it */
  apply_rates (kScale, static_cast<gint> (std::lround (kScale *
              static_cast<double> (primed) / (primed + lag_))));
  discard_ = primed;
  {
    const gsize n = std::min (discard_,
        gst_audio_converter_get_out_frames (convert_, primed));
    std::vector<guint8> scratch ((n + 1) * bpf_);

    run (history_.data () + (latency_ - primed) * bpf_, primed,
        scratch.data (), n);
    discard_ -= n;
  }
  if (discard_ == 0)
    apply_rates (kScale, target_out_rate_);
  history_frames_ = 0;
}

void
QuorvelResampler::set_ratio (double ratio)
{
  const gint out_rate = static_cast<gint> (std::lround (kScale * ratio));

  if (!engaged_)
    return;
  target_out_rate_ = out_rate;
  if (discard_ == 0)
    apply_rates (kScale, out_rate);
}

double
QuorvelResampler::ratio () const
{
  if (!engaged_)
    return 1.0;
  return static_cast<double> (discard_ > 0 ? target_out_rate_ : out_rate_) /
      kScale;
}

void
QuorvelResampler::pass (const guint8 * in, gsize frames)
{
  const gsize keep = std::min<gsize> (frames, latency_);
  const gsize old = std::min<gsize> (history_frames_, latency_ - keep);

  if (latency_ == 0 || engaged_)
    return;
  /* the newest frames last */
  memmove (history_.data () + (latency_ - keep - old) * bpf_,
      history_.data () + (latency_ - old) * bpf_, old * bpf_);
  memcpy (history_.data () + (latency_ - keep) * bpf_,
      in + (frames - keep) * bpf_, keep * bpf_);
  history_frames_ = old + keep;
}

gsize
QuorvelResampler::max_out (gsize frames) const
{
  const double most = std::max (static_cast<double> (out_rate_),
      static_cast<double> (target_out_rate_)) / kScale;

  if (!engaged_)
    return frames;
  return static_cast<gsize> (std::ceil ((frames + latency_ + 2.0) * most)) +
      2;
}

gsize
QuorvelResampler::process (const guint8 * in, gsize frames, guint8 * out)
{
  gsize made = 0;

  if (!engaged_ || frames == 0)
    return 0;
  taken_ += frames;

  /* frame by frame while the primed outputs are dropped: the ratio
   * changes at the output where they end */
  while (discard_ > 0 && frames > 0) {
    const gsize avail = gst_audio_converter_get_out_frames (convert_, 1);
    const gsize drop = std::min (avail, discard_);
    std::vector<guint8> scratch (std::max<gsize> (drop, 1) * bpf_);

    run (in, 1, scratch.data (), drop);
    in += bpf_;
    frames--;
    discard_ -= drop;
    if (discard_ == 0)
      apply_rates (kScale, target_out_rate_);
  }

  while (frames > 0) {
    const gsize chunk = std::min (frames, kChunk);
    const gsize n = gst_audio_converter_get_out_frames (convert_, chunk);

    run (in, chunk, out, n);
    position_ += static_cast<double> (n) * in_rate_ / out_rate_;
    in += chunk * bpf_;
    out += n * bpf_;
    frames -= chunk;
    made += n;
  }
  return made;
}

double
QuorvelResampler::pending () const
{
  if (!engaged_)
    return 0;
  return (taken_ - position_) * ratio ();
}

/* ------------------------------------------------------------------ */

void
QuorvelRateControl::reset (const Params & params)
{
  params_ = params;
  settled_ = false;
  engaged_ = false;
  settled_lag_ = 0;
  error_ = 0;
  last_t_ = 0;
  settled_at_ = 0;
  engaged_at_ = 0;
  slow_ = false;
  ratio_ = 1.0;
}

double
QuorvelRateControl::update (GstClockTime t, GstClockTimeDiff lag,
    double nominal)
{
  const double bound = params_.max_ppm * 1e-6;
  const double hold_bound = params_.max_hold_ppm * 1e-6;
  double dt, target, step;

  if (!settled_) {
    settled_ = true;
    settled_lag_ = lag;
    settled_at_ = t;
    error_ = 0;
    last_t_ = t;
  }
  error_ = lag - settled_lag_;
  /* a stamp that jumps is not a second of control */
  dt = t > last_t_ ? std::min (static_cast<double> (t - last_t_) / GST_SECOND,
      1.0) : 0;
  last_t_ = std::max (last_t_, t);

  if (!engaged_) {
    if (static_cast<GstClockTime> (std::llabs (error_)) <= params_.band &&
        std::fabs (nominal - 1.0) <= params_.engage_ppm * 1e-6)
      return ratio_;
    engaged_ = true;
    engaged_at_ = t;
    /* a pace that has long settled needs no fast start: its ratio is
     * taken at once, where the resampler comes in anyway, and only creeps
     * from there (creeping from 1, a port 100 ppm off would drift 6 ms
     * before the ratio got there) */
    slow_ = t > settled_at_ + params_.young;
    if (slow_)
      ratio_ = std::clamp (nominal, 1.0 - bound, 1.0 + bound);
  }

  if (!slow_ && t < engaged_at_ + params_.acquire) {
    target = nominal * (1.0 + std::clamp (-static_cast<double> (error_) /
            GST_SECOND / params_.hold_fast, -hold_bound, hold_bound));
    target = std::clamp (target, 1.0 - bound, 1.0 + bound);
    step = (target - ratio_) * -std::expm1 (-dt / params_.tau_fast);
  } else {
    if (!slow_) {
      /* what the fast start still owes the lag is left to the slow part:
       * from the nominal ratio on, the ratio only creeps */
      slow_ = true;
      ratio_ = std::clamp (nominal, 1.0 - bound, 1.0 + bound);
    }
    /* far off, the creep may be faster, in proportion */
    const double slew = params_.max_slew * 1e-6 * dt * std::max (1.0,
        std::fabs (static_cast<double> (error_)) / (2.0 * params_.band));

    target = nominal * (1.0 + std::clamp (-static_cast<double> (error_) /
            GST_SECOND / params_.hold_slow, -hold_bound, hold_bound));
    target = std::clamp (target, 1.0 - bound, 1.0 + bound);
    step = std::clamp ((target - ratio_) * -std::expm1 (-dt /
            params_.tau_slow), -slew, slew);
  }
  ratio_ = std::clamp (ratio_ + step, 1.0 - bound, 1.0 + bound);
  return ratio_;
}
