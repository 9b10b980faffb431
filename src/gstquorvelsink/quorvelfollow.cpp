/* quorvelsink's following of the pipeline clock: the port's pace from the
 * times it accepts blocks, and the frames that hold the delay. */
#include "quorvelfollow.h"

#include <cmath>
#include <cstring>

namespace {

/* observations at least this far apart in port time: the window then
 * spans more than 50 s whatever the block size */
constexpr GstClockTime kObserveEvery = 50 * GST_MSECOND;
/* the largest window GstClock takes */
constexpr gint kWindow = 1024;
/* the pace is trusted once the observations span this much; a few
 * seconds of 10 ms jitter already pin it to some hundred ppm */
constexpr GstClockTime kSettle = 3 * GST_SECOND;
/* an offset from the settled delay is taken back over this many seconds */
constexpr double kHoldSeconds = 8.0;
/* crystals are within a few hundred ppm: the offset correction alone,
 * then the whole ratio, stay within these */
constexpr double kMaxHold = 1000e-6;
constexpr double kMaxRatio = 2000e-6;
/* the most one buffer gains or loses */
constexpr GstClockTime kMaxStep = 2 * GST_MSECOND;

}  // namespace

QuorvelFollow::QuorvelFollow (GstObject * owner, GstDebugCategory * cat)
    : owner_ (owner), cat_ (cat)
{
  /* a clock of our own, never a pipeline's: only its calibration is used */
  pace_ = GST_CLOCK (g_object_new (GST_TYPE_SYSTEM_CLOCK, "name",
          "quorvelsink-pace", nullptr));
  gst_object_ref_sink (pace_);
  gst_audio_info_init (&info_);
}

QuorvelFollow::~QuorvelFollow ()
{
  gst_object_unref (pace_);
}

void
QuorvelFollow::reset (const GstAudioInfo * info, guint64 origin)
{
  info_ = *info;
  origin_ = origin;
  max_step_ = MAX (1, (gint) gst_util_uint64_scale_int (kMaxStep,
          GST_AUDIO_INFO_RATE (info), GST_SECOND));
  /* setting the window starts the calibration over */
  g_object_set (pace_, "window-size", kWindow, "window-threshold", 4,
      nullptr);
  first_observed_ = last_observed_ = GST_CLOCK_TIME_NONE;
  calibrated_ = false;
  settled_ = false;
  next_rt_ = GST_CLOCK_TIME_NONE;
  owed_ = 0;
  corrected_ = 0;
}

GstClockTime
QuorvelFollow::port_time (guint64 offset) const
{
  return gst_util_uint64_scale (offset - origin_, GST_SECOND,
      (guint64) GST_AUDIO_INFO_BPF (&info_) * GST_AUDIO_INFO_RATE (&info_));
}

void
QuorvelFollow::observe (guint64 offset, GstClockTime now)
{
  GstClockTime at;
  gdouble r_squared;

  if (!GST_CLOCK_TIME_IS_VALID (now) || offset < origin_)
    return;
  at = port_time (offset);
  if (GST_CLOCK_TIME_IS_VALID (last_observed_) &&
      at < last_observed_ + kObserveEvery)
    return;
  if (!GST_CLOCK_TIME_IS_VALID (first_observed_))
    first_observed_ = at;
  last_observed_ = at;

  if (!gst_clock_add_observation (pace_, at, now, &r_squared))
    return;
  gst_clock_get_calibration (pace_, &internal_, &external_, &num_, &denom_);
  calibrated_ = num_ > 0 && denom_ > 0;
  GST_CAT_LOG_OBJECT (cat_, owner_, "port time %" GST_TIME_FORMAT
      " accepted at %" GST_TIME_FORMAT ": pace %.1f ppm (r2 %.6f)",
      GST_TIME_ARGS (at), GST_TIME_ARGS (now),
      calibrated_ ? ((double) denom_ / num_ - 1) * 1e6 : 0.0, r_squared);
}

GstBuffer *
QuorvelFollow::correct (GstBuffer * buffer, GstClockTime rt, guint64 offset)
{
  const gint bpf = GST_AUDIO_INFO_BPF (&info_);
  const gsize size = gst_buffer_get_size (buffer);
  const gint frames = bpf > 0 ? (gint) MIN (size / bpf, (gsize) G_MAXINT) : 0;
  double pace, hold, ratio;
  gint64 delay, step;

  if (!GST_CLOCK_TIME_IS_VALID (rt))
    rt = next_rt_;
  next_rt_ = GST_CLOCK_TIME_IS_VALID (rt) ? rt +
      gst_util_uint64_scale_int (frames, GST_SECOND,
      GST_AUDIO_INFO_RATE (&info_)) : GST_CLOCK_TIME_NONE;

  /* only whole interleaved frames can be stretched */
  if (frames < 2 || size % bpf != 0 || !GST_CLOCK_TIME_IS_VALID (rt) ||
      GST_AUDIO_INFO_LAYOUT (&info_) != GST_AUDIO_LAYOUT_INTERLEAVED ||
      !calibrated_ || last_observed_ - first_observed_ < kSettle)
    return gst_buffer_ref (buffer);

  /* when the port will accept this buffer's first byte, against its
   * running time */
  delay = (gint64) gst_clock_adjust_with_calibration (pace_,
      port_time (offset), internal_, external_, num_, denom_) - (gint64) rt;
  if (!settled_) {
    settled_ = true;
    settled_delay_ = delay;
    GST_CAT_INFO_OBJECT (cat_, owner_, "settled: the port accepts each "
        "sample %" GST_STIME_FORMAT " after its running time, pace %.1f ppm",
        GST_STIME_ARGS (delay), ((double) denom_ / num_ - 1) * 1e6);
  }

  /* port frames per stream frame, and a slow return to the settled delay:
   * a port that reaches the stream early gets frames added */
  pace = (double) denom_ / (double) num_;
  hold = CLAMP ((settled_delay_ - delay) / (kHoldSeconds * GST_SECOND),
      -kMaxHold, kMaxHold);
  ratio = CLAMP (pace * (1 + hold), 1 - kMaxRatio, 1 + kMaxRatio);
  owed_ += frames * (ratio - 1);

  /* whole frames only, a few at a time, the rest owed */
  step = (gint64) owed_;
  step = CLAMP (step, -(gint64) MAX (1, MIN (frames / 50, max_step_)),
      (gint64) MAX (1, MIN (frames / 50, max_step_)));
  owed_ = CLAMP (owed_ - step, -4.0 * max_step_, 4.0 * max_step_);
  if (step == 0)
    return gst_buffer_ref (buffer);

  corrected_ += step;
  GST_CAT_DEBUG_OBJECT (cat_, owner_, "%+" G_GINT64_FORMAT " frames at %"
      GST_TIME_FORMAT ": delay %" GST_STIME_FORMAT " against %"
      GST_STIME_FORMAT ", ratio %.1f ppm, %+" G_GINT64_FORMAT " so far", step,
      GST_TIME_ARGS (rt), GST_STIME_ARGS (delay),
      GST_STIME_ARGS (settled_delay_), (ratio - 1) * 1e6, corrected_);
  return stretch (buffer, frames, frames + (gint) step);
}

/* frames_in frames as frames_out: 16-bit samples interpolated across the
 * buffer, other formats with frames repeated or dropped evenly spread */
GstBuffer *
QuorvelFollow::stretch (GstBuffer * buffer, gint frames_in, gint frames_out)
{
  const gint bpf = GST_AUDIO_INFO_BPF (&info_);
  const gint channels = GST_AUDIO_INFO_CHANNELS (&info_);
  GstBuffer *out = gst_buffer_new_allocate (nullptr,
      (gsize) frames_out * bpf, nullptr);
  GstMapInfo in_map, out_map;

  gst_buffer_copy_into (out, buffer, static_cast<GstBufferCopyFlags>
      (GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
  if (!gst_buffer_map (buffer, &in_map, GST_MAP_READ)) {
    gst_buffer_unref (out);
    return gst_buffer_ref (buffer);
  }
  gst_buffer_map (out, &out_map, GST_MAP_WRITE);

  if (GST_AUDIO_INFO_FORMAT (&info_) == GST_AUDIO_FORMAT_S16) {
    const gint16 *src = reinterpret_cast<const gint16 *> (in_map.data);
    gint16 *dst = reinterpret_cast<gint16 *> (out_map.data);
    /* first and last frames stay where they are: the next buffer goes on
     * from the last without a step */
    const gint64 span_in = frames_in - 1, span_out = frames_out - 1;

    for (gint64 j = 0; j < frames_out; j++) {
      const gint64 at = j * span_in;
      const gint64 i = at / span_out;
      const double frac = (double) (at % span_out) / span_out;

      for (gint c = 0; c < channels; c++) {
        const double a = src[i * channels + c];
        const double b = i + 1 < frames_in ? src[(i + 1) * channels + c] : a;

        dst[j * channels + c] = (gint16) lround (a + (b - a) * frac);
      }
    }
  } else {
    /* |frames_out - frames_in| frames, each in the middle of its share */
    const gint changes = ABS (frames_out - frames_in);
    const guint8 *src = in_map.data;
    guint8 *dst = out_map.data;
    gint next = 0;

    for (gint f = 0; f < frames_in; f++) {
      const bool here = next < changes &&
          f == (gint) (((gint64) 2 * next + 1) * frames_in / (2 * changes));

      if (here)
        next++;
      if (here && frames_out < frames_in)
        continue;
      memcpy (dst, src + (gsize) f * bpf, bpf);
      dst += bpf;
      if (here) {
        memcpy (dst, src + (gsize) f * bpf, bpf);
        dst += bpf;
      }
    }
  }
  gst_buffer_unmap (out, &out_map);
  gst_buffer_unmap (buffer, &in_map);
  return out;
}
