/* Playback that follows a clock: the pace, the control and the resampler
 * wired together, in the port's bytes. */
#include "quorvelfollow.h"

#include <algorithm>
#include <cmath>
#include <cstring>

GST_DEBUG_CATEGORY_STATIC (quorvel_follow_debug);
#define GST_CAT_DEFAULT quorvel_follow_debug

QuorvelFollow::QuorvelFollow () : QuorvelFollow (Params {})
{
}

QuorvelFollow::QuorvelFollow (const Params & params) : params_ (params)
{
  static gsize once = 0;

  if (g_once_init_enter (&once)) {
    GST_DEBUG_CATEGORY_INIT (quorvel_follow_debug, "quorvelfollow", 0,
        "playback that follows a clock");
    g_once_init_leave (&once, 1);
  }
  gst_audio_info_init (&info_);
}

void
QuorvelFollow::reset (const GstAudioInfo * info, guint64 origin,
    bool keep_time)
{
  const bool same = bpf_ > 0 && gst_audio_info_is_equal (info, &info_);

  /* a converter for new caps only: making one designs its filter */
  if (!same)
    resampler_.configure (info);
  else
    resampler_.reset ();
  info_ = *info;
  bpf_ = GST_AUDIO_INFO_BPF (info);
  rate_ = GST_AUDIO_INFO_RATE (info);

  QuorvelPace::Params pace = params_.pace;
  pace.rate = rate_;
  pace_.reset (pace);
  control_.reset (params_.control);
  if (!keep_time || !same || origin != next_offset_)
    next_rt_ = GST_CLOCK_TIME_NONE;
  next_offset_ = origin;
  observed_ = GST_CLOCK_TIME_NONE;
  filled_ = cut_ = 0;
}

double
QuorvelFollow::pace_ratio () const
{
  return pace_.settled () ? pace_.ratio () : 1.0;
}

void
QuorvelFollow::observe (guint64 end, GstClockTime now)
{
  if (bpf_ <= 0 || !GST_CLOCK_TIME_IS_VALID (now))
    return;
  const QuorvelPace::Seen seen = pace_.observe (end / bpf_, now);
  observed_ = now;
  GST_LOG ("port byte %" G_GUINT64_FORMAT " accepted at %" GST_TIME_FORMAT
      ": %d, pace %.1f ppm", end, GST_TIME_ARGS (now), static_cast<int> (seen),
      pace_.ppm ());
}

void
QuorvelFollow::dropped (guint64 bytes)
{
  next_offset_ -= std::min (bytes, next_offset_);
}

GstClockTime
QuorvelFollow::running_time_at (guint64 offset) const
{
  double frames;
  gint64 back;

  if (!GST_CLOCK_TIME_IS_VALID (next_rt_) || bpf_ <= 0 || rate_ <= 0)
    return GST_CLOCK_TIME_NONE;
  /* the frames between it and the next input frame, the resampler's
   * included, at the ratio they go out with */
  frames = (static_cast<double> (next_offset_) - static_cast<double> (offset))
      / bpf_ + resampler_.pending ();
  back = std::llround (frames / resampler_.ratio () * GST_SECOND / rate_);
  if (back > 0 && static_cast<GstClockTime> (back) > next_rt_)
    return 0;
  return static_cast<GstClockTime> (static_cast<gint64> (next_rt_) - back);
}

/* the control's step for a buffer whose first frame has running time rt */
void
QuorvelFollow::update (GstClockTime rt)
{
  double at, ratio;
  GstClockTimeDiff lag;

  /* the line is only where the port is once it has settled and no move
   * waits to be confirmed */
  if (!pace_.settled () || pace_.pending () > 0 || !resampler_.can_engage ()
      || !GST_CLOCK_TIME_IS_VALID (observed_) || rt > observed_ +
      params_.stale)
    return;
  at = static_cast<double> (next_offset_ / bpf_) + resampler_.pending ();
  lag = GST_CLOCK_DIFF (rt, pace_.time_at (at));
  ratio = control_.update (rt, lag, pace_.ratio ());
  if (!control_.engaged ())
    return;
  if (!resampler_.engaged ()) {
    GST_DEBUG ("correction engaged: delay %" GST_STIME_FORMAT " off, pace "
        "%.1f ppm", GST_STIME_ARGS (control_.error ()), pace_.ppm ());
    resampler_.engage (ratio);
  } else {
    resampler_.set_ratio (ratio);
  }
}

GstBuffer *
QuorvelFollow::silence (gsize frames) const
{
  GstBuffer *out = gst_buffer_new_allocate (nullptr, frames * bpf_, nullptr);
  GstMapInfo map;

  gst_buffer_map (out, &map, GST_MAP_WRITE);
  gst_audio_format_info_fill_silence (info_.finfo, map.data, map.size);
  gst_buffer_unmap (out, &map);
  return out;
}

/* the buffer's frames from `skip` on, through the resampler or as they
 * are */
GstBuffer *
QuorvelFollow::correct (GstBuffer * in, gsize skip)
{
  GstMapInfo map;
  GstBuffer *out;
  gsize frames;

  if (!resampler_.engaged ()) {
    out = skip > 0 ? gst_buffer_copy_region (in, GST_BUFFER_COPY_MEMORY,
        skip * bpf_, gst_buffer_get_size (in) - skip * bpf_) :
        gst_buffer_ref (in);
    if (resampler_.can_engage () && gst_buffer_map (out, &map, GST_MAP_READ)) {
      resampler_.pass (map.data, map.size / bpf_);
      gst_buffer_unmap (out, &map);
    }
    return out;
  }

  if (!gst_buffer_map (in, &map, GST_MAP_READ))
    return nullptr;
  frames = map.size / bpf_ - skip;
  {
    GstBuffer *made = gst_buffer_new_allocate (nullptr,
        resampler_.max_out (frames) * bpf_, nullptr);
    GstMapInfo out_map;
    gsize n;

    gst_buffer_map (made, &out_map, GST_MAP_WRITE);
    n = resampler_.process (map.data + skip * bpf_, frames, out_map.data);
    gst_buffer_unmap (made, &out_map);
    gst_buffer_unmap (in, &map);
    gst_buffer_resize (made, 0, n * bpf_);
    out = made;
  }
  return out;
}

GstBuffer *
QuorvelFollow::push (GstBuffer * buffer, GstClockTime rt, bool discont)
{
  const gsize size = gst_buffer_get_size (buffer);
  gsize frames, skip = 0;
  GstBuffer *gap = nullptr, *out = nullptr;

  /* only whole frames of a known format can be placed and corrected */
  if (bpf_ <= 0 || rate_ <= 0 || size % bpf_ != 0) {
    next_offset_ += size;
    return gst_buffer_ref (buffer);
  }
  frames = size / bpf_;

  /* where the stamps put the buffer against the frames before it: a gap
   * is silence of its length, an overlap is cut; within the alignment a
   * stream without DISCONT runs on frame by frame */
  if (!GST_CLOCK_TIME_IS_VALID (rt)) {
    rt = next_rt_;
  } else if (GST_CLOCK_TIME_IS_VALID (next_rt_)) {
    const GstClockTimeDiff off = GST_CLOCK_DIFF (next_rt_, rt);
    gint64 n = 0;

    if (discont || static_cast<GstClockTime> (std::llabs (off)) >
        params_.align)
      n = std::llround (static_cast<double> (off) * rate_ / GST_SECOND);
    if (n > 0) {
      update (next_rt_);
      gap = silence (n);
      out = correct (gap, 0);
      gst_buffer_unref (gap);
      if (out)
        next_offset_ += gst_buffer_get_size (out);
      filled_ += n;
    } else if (n < 0) {
      skip = std::min<gsize> (frames, -n);
      cut_ += skip;
    }
    rt = next_rt_ + (n > 0 ? gst_util_uint64_scale_int (n, GST_SECOND,
            rate_) : 0);
  }

  if (GST_CLOCK_TIME_IS_VALID (rt)) {
    next_rt_ = rt + gst_util_uint64_scale_int (frames - skip, GST_SECOND,
        rate_);
    update (rt);
  }
  if (skip < frames) {
    GstBuffer *played = correct (buffer, skip);

    if (played) {
      next_offset_ += gst_buffer_get_size (played);
      out = out ? gst_buffer_append (out, played) : played;
    }
  }
  return out;
}
