/* quorvelsink: gathers whatever arrives on its pad and writes it to the
 * synchronous serial port in whole blocks, as fast as the port takes them.
 *
 * With sync=true (off by default) each buffer is played at its running time
 * on the pipeline clock, late ones dropped by max-lateness, and raw audio
 * follows that clock on a port whose crystal drifts: the sink holds a
 * reserve of a few blocks (its render-delay, at least two blocks, counted
 * in the latency), measures the port's pace from the times it accepts
 * blocks, and adds or drops a frame now and then to hold the delay.
 *
 * Example launch lines:
 *   gst-launch-1.0 filesrc location=music.wav ! wavparse ! audioconvert \
 *     ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=16000 \
 *     ! quorvelsink device=/dev/quorvel1
 *   gst-launch-1.0 udpsrc port=5004 caps=application/x-rtp,media=audio,\
 *     clock-rate=16000,encoding-name=L16,channels=1 ! rtpjitterbuffer \
 *     latency=100 ! rtpL16depay ! audioconvert \
 *     ! audio/x-raw,format=S16LE,channels=1,rate=16000 \
 *     ! quorvelsink sync=true
 */
#include "gstquorvelsink.h"
#include "quorvelerror.h"
#include "quorvelplugin.h"
#include "wakechannel.h"

#include <gst/audio/audio.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <new>
#include <poll.h>

GST_DEBUG_CATEGORY_STATIC (gst_quorvel_sink_debug);
#define GST_CAT_DEFAULT gst_quorvel_sink_debug

enum {
  PROP_0,
  PROP_DEVICE,
  PROP_INPUTTYPE,
};

namespace {

/* the one rate the port plays */
constexpr gint kPortRate = QUORVEL_PLAYBACK_RATE;

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS_ANY);

constexpr QuorvelElementDetails sink_details = {
  "Quorvel Sink",
  "Sink/Quorvel",
  "Write stream to a quorvel",
  QUORVEL_AUTHOR,
};

/* with sync on, raw audio is held this many blocks ahead of the port: the
 * port's own buffer takes about one, and the pace shows only while the
 * port keeps the sink waiting */
constexpr gint kReserveBlocks = 2;

/* how a run that syncs writes: until when render may wait on the device
 * (clock time; NONE: as long as it takes), and whether the times the port
 * accepts blocks are observed */
struct Pace {
  GstClockTime deadline;
  gboolean observe;
};

/* what gst_base_sink_wait_preroll () answers when a step woke it; the base
 * class keeps the name private, and renders the buffer again on it */
constexpr GstFlowReturn kFlowStep = GST_FLOW_CUSTOM_ERROR;

/* the head block of the adapter, unmapped on every way out */
class AdapterMap {
public:
  AdapterMap (GstAdapter * adapter, gsize size) : adapter_ (adapter)
  {
    data_ = gst_adapter_map (adapter_, size);
  }
  ~AdapterMap () { if (data_) gst_adapter_unmap (adapter_); }
  AdapterMap (const AdapterMap &) = delete;
  AdapterMap & operator= (const AdapterMap &) = delete;

  gconstpointer data () const { return data_; }

private:
  GstAdapter *adapter_;
  gconstpointer data_;
};

}  // namespace

/* How quorvelsink follows the pipeline clock on a port whose crystal runs
 * fast or slow. With sync on, the sink writes each block as the port
 * accepts it, so the port's pace shows in the times it accepts them: those
 * times against the bytes written calibrate a private clock (GStreamer's own
 * regression), and the stream is stretched or squeezed by a frame here and
 * there so that every sample reaches the port as far from its running time
 * as when the run settled. */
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

QUORVEL_DEFINE_ELEMENT_TYPE (GstQuorvelSink, gst_quorvel_sink,
    GST_TYPE_BASE_SINK, gst_quorvel_sink_debug, "quorvelsink");

static void
gst_quorvel_sink_init (GstQuorvelSink * self)
{
  quorvel_port_init (&self->port);
  self->adapter = gst_adapter_new ();
  gst_audio_info_init (&self->audio_info);
  self->run_pending = TRUE;

  /* render at once; the device sets the pace */
  gst_base_sink_set_sync (GST_BASE_SINK (self), FALSE);
}

/* a change of "sync" through the property takes effect with the next
 * buffer; the base class reads it again at every state change we see */
static void
gst_quorvel_sink_notify (GObject * object, GParamSpec * pspec)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (object);

  if (strcmp (pspec->name, "sync") == 0) {
    g_atomic_int_set (&self->timed,
        gst_base_sink_get_sync (GST_BASE_SINK (self)));
    g_atomic_int_set (&self->run_pending, TRUE);
  }
  if (G_OBJECT_CLASS (gst_quorvel_sink_parent_class)->notify)
    G_OBJECT_CLASS (gst_quorvel_sink_parent_class)->notify (object, pspec);
}

static void
gst_quorvel_sink_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (object);

  if (!quorvel_port_set_property (object, GST_CAT_DEFAULT, &self->port,
          PROP_DEVICE, prop_id, value))
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
gst_quorvel_sink_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (object);

  if (!quorvel_port_get_property (object, &self->port, PROP_DEVICE, prop_id,
          value))
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
}

static void
gst_quorvel_sink_dispose (GObject * object)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (object);

  /* GObject may dispose twice: release each thing once */
  quorvel_port_clear (&self->port);
  g_clear_object (&self->adapter);
  gst_clear_buffer (&self->step_buffer);
  delete self->follow;
  self->follow = nullptr;
  G_OBJECT_CLASS (gst_quorvel_sink_parent_class)->dispose (object);
}

static void
gst_quorvel_sink_finalize (GObject * object)
{
  quorvel_port_finalize (&GST_QUORVEL_SINK (object)->port);
  G_OBJECT_CLASS (gst_quorvel_sink_parent_class)->finalize (object);
}

static GstStateChangeReturn
gst_quorvel_sink_change_state (GstElement * element,
    GstStateChange transition)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (element);
  GstBaseSink *bsink = GST_BASE_SINK (element);
  GstStateChangeReturn ret;

  /* before the base class unlocks render: from here on render waits for
   * preroll instead of on the device */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED ||
      transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED) {
    g_atomic_int_set (&self->paused, TRUE);
    /* the port runs dry meanwhile: what was measured no longer holds */
    g_atomic_int_set (&self->run_pending, TRUE);
  }
  /* the pad lost the last stream's caps on the way to READY: a stream
   * without caps of its own is no audio of that format */
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    gst_audio_info_init (&self->audio_info);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED ||
      transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING)
    g_atomic_int_set (&self->timed, gst_base_sink_get_sync (bsink));

  ret = GST_ELEMENT_CLASS (gst_quorvel_sink_parent_class)->change_state
      (element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE)
    return ret;

  /* the base class's wake-up of the preroll wait does not tell a resume from
   * a pause that came before render woke; the flag does, and it changes
   * under the lock render holds whenever it is not waiting */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING &&
      g_atomic_int_get (&self->paused)) {
    /* only after a pause: a flush loses the state without one, and render
     * may then be waiting on the device with the lock held */
    GST_BASE_SINK_PREROLL_LOCK (bsink);
    g_atomic_int_set (&self->paused, FALSE);
    GST_BASE_SINK_PREROLL_SIGNAL (bsink);
    GST_BASE_SINK_PREROLL_UNLOCK (bsink);
  }
  return ret;
}

static gboolean
gst_quorvel_sink_start (GstBaseSink * bsink)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);
  const DeviceParams params = { kPortRate, 2, 1, 1 };

  return quorvel_port_start (GST_ELEMENT (self), GST_CAT_DEFAULT, &self->port,
      &params, gst_base_sink_get_sync (bsink) ? "sync on" : "sync off");
}

static gboolean
gst_quorvel_sink_stop (GstBaseSink * bsink)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);

  gst_clear_buffer (&self->step_buffer);
  return quorvel_port_stop (GST_ELEMENT (self), GST_CAT_DEFAULT, &self->port);
}

static gboolean
gst_quorvel_sink_unlock (GstBaseSink * bsink)
{
  return quorvel_port_unlock (GST_ELEMENT (bsink), GST_CAT_DEFAULT,
      &GST_QUORVEL_SINK (bsink)->port);
}

static gboolean
gst_quorvel_sink_event (GstBaseSink * bsink, GstEvent * event)
{
  GST_DEBUG_OBJECT (bsink, "event %d (%s)", (gint) GST_EVENT_TYPE (event),
      GST_EVENT_TYPE_NAME (event));
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    g_atomic_int_set (&GST_QUORVEL_SINK (bsink)->run_pending, TRUE);

  /* the base class's handler carries EOS, segments and flushes */
  return GST_BASE_SINK_CLASS (gst_quorvel_sink_parent_class)->event (bsink,
      event);
}

/* the presentation time (the decoding time where that is all there is)
 * and where the buffer ends */
static void
gst_quorvel_sink_buffer_times (GstQuorvelSink * self, GstBuffer * buffer,
    GstClockTime * start, GstClockTime * end)
{
  const GstAudioInfo *info = &self->audio_info;
  GstClockTime ts = GST_BUFFER_PTS (buffer);

  if (!GST_CLOCK_TIME_IS_VALID (ts))
    ts = GST_BUFFER_DTS (buffer);
  if (!GST_CLOCK_TIME_IS_VALID (ts))
    return;
  *start = ts;
  if (GST_BUFFER_DURATION_IS_VALID (buffer))
    *end = ts + GST_BUFFER_DURATION (buffer);
  else if (GST_AUDIO_INFO_RATE (info) > 0 && GST_AUDIO_INFO_BPF (info) > 0)
    *end = ts + gst_util_uint64_scale_int (gst_buffer_get_size (buffer) /
        GST_AUDIO_INFO_BPF (info), GST_SECOND, GST_AUDIO_INFO_RATE (info));
}

/* with sync on, the base class waits for each buffer's time and drops the
 * late ones; off, it gets no times and only tracks the position, as
 * without us */
static void
gst_quorvel_sink_get_times (GstBaseSink * bsink, GstBuffer * buffer,
    GstClockTime * start, GstClockTime * end)
{
  /* per buffer, like render: no checked cast */
  GstQuorvelSink *self = reinterpret_cast<GstQuorvelSink *> (bsink);

  if (G_LIKELY (!g_atomic_int_get (&self->timed)))
    return;
  gst_quorvel_sink_buffer_times (self, buffer, start, end);
}

/* the reserve a run that follows the clock holds: the base class hands
 * each buffer over this much early and adds it to the latency it reports.
 * A longer render-delay set by the application stays */
static GstClockTime
gst_quorvel_sink_raise_render_delay (GstQuorvelSink * self)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const GstAudioInfo *info = &self->audio_info;
  const GstClockTime least = gst_util_uint64_scale ((guint64) kReserveBlocks *
      self->port.block_size, GST_SECOND,
      (guint64) GST_AUDIO_INFO_BPF (info) * GST_AUDIO_INFO_RATE (info));
  GstClockTime delay = gst_base_sink_get_render_delay (bsink);

  if (delay < least) {
    GST_INFO_OBJECT (self, "render delay %" GST_TIME_FORMAT " for a reserve "
        "of %d blocks", GST_TIME_ARGS (least), kReserveBlocks);
    gst_base_sink_set_render_delay (bsink, least);
    delay = least;
  }
  return delay;
}

/* the pads are ANY: any caps are taken, but raw audio at another rate
 * plays at the wrong speed, which the user should hear about from us */
static gboolean
gst_quorvel_sink_set_caps (GstBaseSink * bsink, GstCaps * caps)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);
  GstAudioInfo info;

  gst_audio_info_init (&self->audio_info);
  g_atomic_int_set (&self->run_pending, TRUE);
  if (!gst_caps_is_fixed (caps) ||
      !gst_structure_has_name (gst_caps_get_structure (caps, 0), "audio/x-raw")
      || !gst_audio_info_from_caps (&info, caps))
    return TRUE;

  self->audio_info = info;
  /* before PLAYING, so that the first latency counts the reserve */
  if (gst_base_sink_get_sync (bsink) && GST_AUDIO_INFO_BPF (&info) > 0 &&
      GST_AUDIO_INFO_RATE (&info) > 0)
    gst_quorvel_sink_raise_render_delay (self);
  if (GST_AUDIO_INFO_RATE (&info) != kPortRate)
    quorvel_warn_caps_rate (GST_ELEMENT (self), GST_CAT_DEFAULT, FALSE,
        GST_AUDIO_INFO_RATE (&info), kPortRate);
  return TRUE;
}

static void
gst_quorvel_sink_trace_render (GstQuorvelSink * self, GstBuffer * buffer)
{
  GstCaps *caps = gst_pad_get_current_caps (GST_BASE_SINK_PAD (self));

  GST_DEBUG_OBJECT (self, "render %" GST_PTR_FORMAT ", caps: %" GST_PTR_FORMAT
      ", timestamp %" GST_TIME_FORMAT, buffer, caps,
      GST_TIME_ARGS (GST_BUFFER_PTS (buffer)));
  if (caps)
    gst_caps_unref (caps);
}

/* the base class's preroll wait, for a render that has pushed buffer (none
 * at end of stream) */
static GstFlowReturn
gst_quorvel_sink_wait_preroll (GstQuorvelSink * self, GstBuffer * buffer)
{
  GstFlowReturn flow = gst_base_sink_wait_preroll (GST_BASE_SINK (self));

  if (G_UNLIKELY (flow == kFlowStep)) {
    /* a step renders this buffer again: its bytes are in already */
    if (buffer)
      gst_buffer_replace (&self->step_buffer, buffer);
    else
      flow = GST_FLOW_OK;
  }
  return flow;
}

/* with the paused mark set, whether render must wait for the resume (the
 * mark is looked at first, without the lock); the base class commits a resume
 * that comes before any buffer without our change_state, which would leave
 * the mark set for ever in PLAYING */
static gboolean
gst_quorvel_sink_is_paused (GstQuorvelSink * self)
{
  gboolean stale;

  GST_OBJECT_LOCK (self);
  stale = GST_STATE (self) == GST_STATE_PLAYING &&
      GST_STATE_PENDING (self) == GST_STATE_VOID_PENDING;
  GST_OBJECT_UNLOCK (self);
  /* a pause that begins now writes its wake-up before it needs the preroll
   * lock we hold: the wait below still ends */
  if (stale)
    g_atomic_int_set (&self->paused, FALSE);
  return !stale;
}

/* the running time on the pipeline clock now; NONE without a clock */
static GstClockTime
gst_quorvel_sink_now (GstQuorvelSink * self)
{
  GstElement *element = GST_ELEMENT (self);
  GstClock *clock = gst_element_get_clock (element);
  GstClockTime now, base;

  if (!clock)
    return GST_CLOCK_TIME_NONE;
  now = gst_clock_get_time (clock);
  gst_object_unref (clock);
  base = gst_element_get_base_time (element);
  return GST_CLOCK_TIME_IS_VALID (now) && now >= base ? now - base :
      GST_CLOCK_TIME_NONE;
}

/* milliseconds until the pipeline clock shows `deadline`, for poll; -1
 * for no deadline. A clock that is not the system's is taken to run at
 * its pace, which the waits here need only roughly */
static gint
gst_quorvel_sink_timeout (GstQuorvelSink * self, GstClockTime deadline)
{
  GstClock *clock;
  GstClockTime now;

  if (!GST_CLOCK_TIME_IS_VALID (deadline) ||
      !(clock = gst_element_get_clock (GST_ELEMENT (self))))
    return -1;
  now = gst_clock_get_time (clock);
  gst_object_unref (clock);
  if (!GST_CLOCK_TIME_IS_VALID (now) || now >= deadline)
    return 0;
  return (gint) MIN ((deadline - now + GST_MSECOND - 1) / GST_MSECOND,
      (GstClockTime) G_MAXINT);
}

/* the wait of a run that syncs: bounded by its deadline, and with a look
 * first where the port's pace is measured, since only a block the port
 * kept waiting shows it (`bound`) */
static QuorvelWaitResult
gst_quorvel_sink_wait_paced (GstQuorvelSink * self, const Pace * pace,
    gshort * revents, gint * ret, gboolean * bound)
{
  QuorvelPort *port = &self->port;

  if (pace->observe) {
    QuorvelWaitResult looked = quorvel_port_wait (GST_ELEMENT_CAST (self),
        GST_CAT_DEFAULT, port, POLLOUT, 0, revents, ret);

    if (looked != QUORVEL_WAIT_READY || *revents != 0)
      return looked;
    *bound = TRUE;
  }
  return quorvel_port_wait (GST_ELEMENT_CAST (self), GST_CAT_DEFAULT, port,
      POLLOUT, gst_quorvel_sink_timeout (self, pace->deadline), revents, ret);
}

static gboolean gst_quorvel_sink_resume_run (GstQuorvelSink * self);

/* writes whole blocks from the adapter's head as the device takes them;
 * kPaced with the `pace` of a run that syncs. Two instances: the default
 * one costs per block what it did before runs could sync */
template <bool kPaced>
static GstFlowReturn
gst_quorvel_sink_write_blocks (GstQuorvelSink * self, GstBuffer * buffer,
    const Pace * pace)
{
  QuorvelPort *port = &self->port;
  const gsize block_size = port->block_size;
  gshort revents = 0;
  gint ret = 0, err;
  /* only we change the adapter: count down instead of asking again */
  gsize available = gst_adapter_available (self->adapter);

  while (available >= block_size) {
    gboolean bound = FALSE;
    QuorvelWaitResult waited;

    /* a failed input switch leaves no descriptor that poll could wait on */
    if (G_UNLIKELY (port->handle < 0))
      goto no_handle;

    /* paused meanwhile, its wake-up already drained: holding the preroll
     * lock in a wait on the device would block every later state change */
    if (G_UNLIKELY (g_atomic_int_get (&self->paused) &&
            gst_quorvel_sink_is_paused (self))) {
      GstFlowReturn flow = gst_quorvel_sink_wait_preroll (self, buffer);

      if (flow != GST_FLOW_OK)
        return flow;
      if (kPaced && !gst_quorvel_sink_resume_run (self))
        return GST_FLOW_OK;
      continue;
    }

    if (kPaced)
      waited = gst_quorvel_sink_wait_paced (self, pace, &revents, &ret,
          &bound);
    else
      waited = quorvel_port_wait (GST_ELEMENT_CAST (self), GST_CAT_DEFAULT,
          port, POLLOUT, -1, &revents, &ret);
    switch (waited) {
      case QUORVEL_WAIT_READY:
        break;
      case QUORVEL_WAIT_WOKEN:{
        GstFlowReturn flow;

        GST_DEBUG_OBJECT (self, "unlocked ok");
        /* a pause unlocks too: wait there, then carry on where we were */
        flow = gst_quorvel_sink_wait_preroll (self, buffer);
        if (flow != GST_FLOW_OK)
          return flow;
        if (kPaced && !gst_quorvel_sink_resume_run (self))
          return GST_FLOW_OK;
        continue;
      }
      case QUORVEL_WAIT_FAILED:
        err = errno;
        goto poll_failed;
    }

    if (G_UNLIKELY (!(revents & POLLOUT))) {
      /* the deadline came first: the rest goes with the next buffer */
      if (kPaced && revents == 0)
        return GST_FLOW_OK;
      goto device_failed;
    }

    {
      AdapterMap map (self->adapter, block_size);

      ret = quorvel_write (port->handle, map.data (), block_size);
      err = errno;
    }
    if (G_LIKELY (ret > 0)) {
      GST_CAT_DEBUG (GST_CAT_DEFAULT, "wrote %d", ret);
      if (kPaced && bound && self->following)
        self->follow->observe (self->bytes_out, gst_quorvel_sink_now (self));
      gst_adapter_flush (self->adapter, ret);
      available -= ret;
      self->bytes_out += ret;
    } else if (ret == 0) {
      goto eos;
    } else if (err != EINTR && err != EAGAIN) {
      goto write_failed;
    }
    /* interrupted or not ready after all: wait again, same bytes */
  }
  return GST_FLOW_OK;

  /* ERRORS: the unwritten bytes stay in the adapter */
no_handle:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        quorvel_no_handle_text (port->handle));
    return GST_FLOW_ERROR;
  }
poll_failed:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        quorvel_poll_failed_text (ret, err));
    return GST_FLOW_ERROR;
  }
device_failed:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        quorvel_poll_flags_text (revents));
    return GST_FLOW_ERROR;
  }
eos:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        quorvel_transfer_eos_text ("write"));
    return GST_FLOW_ERROR;
  }
write_failed:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        quorvel_transfer_failed_text ("write", ret, err));
    return GST_FLOW_ERROR;
  }
}

/* one buffer per memory: the adapter maps a block inside one buffer where
 * it lies, but merges every memory of a buffer for each block it maps.
 * Inlined into render, which calls it for every buffer */
[[gnu::always_inline]] static inline void
gst_quorvel_sink_push (GstQuorvelSink * self, GstBuffer * buffer)
{
  const guint n = gst_buffer_n_memory (buffer);

  if (G_LIKELY (n <= 1)) {
    gst_adapter_push (self->adapter, gst_buffer_ref (buffer));
    return;
  }
  /* a memory that must not be shared stays in the buffer it came in */
  for (guint i = 0; i < n; i++) {
    if (GST_MEMORY_IS_NO_SHARE (gst_buffer_peek_memory (buffer, i))) {
      gst_adapter_push (self->adapter, gst_buffer_ref (buffer));
      return;
    }
  }
  for (guint i = 0; i < n; i++) {
    GstBuffer *part = gst_buffer_new ();

    /* stamps and flags on the first part only, so the adapter tracks them
     * as it would for the whole buffer */
    if (i == 0)
      gst_buffer_copy_into (part, buffer, static_cast<GstBufferCopyFlags>
          (GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0, -1);
    gst_buffer_append_memory (part, gst_buffer_get_memory (buffer, i));
    gst_adapter_push (self->adapter, part);
  }
}

/* a run begins: whether it syncs and follows the clock, from scratch */
[[gnu::noinline]] static void
gst_quorvel_sink_begin_run (GstQuorvelSink * self)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const GstAudioInfo *info = &self->audio_info;
  const gboolean sync = gst_base_sink_get_sync (bsink);
  GstClockTime delay;

  g_atomic_int_set (&self->run_pending, FALSE);
  g_atomic_int_set (&self->timed, sync);
  self->paced = sync;
  self->following = FALSE;
  self->holding = FALSE;
  /* raw audio at its own pace only: another segment rate would ask the
   * port for a speed it cannot take */
  if (!sync || GST_AUDIO_INFO_RATE (info) <= 0 ||
      GST_AUDIO_INFO_BPF (info) <= 0 || bsink->segment.rate != 1.0 ||
      self->port.block_size <= 0)
    return;
  if (!self->follow)
    self->follow = new (std::nothrow) QuorvelFollow (GST_OBJECT (self),
        GST_CAT_DEFAULT);
  if (!self->follow)
    return;

  delay = gst_quorvel_sink_raise_render_delay (self);
  self->reserve = gst_util_uint64_scale_int (delay,
      GST_AUDIO_INFO_RATE (info), GST_SECOND) * GST_AUDIO_INFO_BPF (info);
  self->follow->reset (info, self->bytes_out +
      gst_adapter_available (self->adapter));
  self->following = TRUE;
  self->holding = TRUE;
  GST_DEBUG_OBJECT (self, "a run that follows the clock: %" G_GSIZE_FORMAT
      " bytes held before the first write", self->reserve);
}

/* a run that follows the clock writes once the adapter holds the reserve;
 * FALSE while it does not */
static gboolean
gst_quorvel_sink_reserve_held (GstQuorvelSink * self)
{
  if (!self->holding)
    return TRUE;
  if (gst_adapter_available (self->adapter) < self->reserve)
    return FALSE;
  self->holding = FALSE;
  GST_DEBUG_OBJECT (self, "reserve held: writing");
  return TRUE;
}

/* a run that syncs, resumed after a pause, begins again where render is;
 * FALSE when render should leave until the reserve is held */
static gboolean
gst_quorvel_sink_resume_run (GstQuorvelSink * self)
{
  if (g_atomic_int_get (&self->run_pending))
    gst_quorvel_sink_begin_run (self);
  return gst_quorvel_sink_reserve_held (self);
}

/* the buffer as the port should have it, a few frames longer or shorter */
[[gnu::noinline]] static void
gst_quorvel_sink_push_following (GstQuorvelSink * self, GstBuffer * buffer)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  GstClockTime start = GST_CLOCK_TIME_NONE, end = GST_CLOCK_TIME_NONE;
  GstClockTime rt = GST_CLOCK_TIME_NONE;
  GstBuffer *out;

  gst_quorvel_sink_buffer_times (self, buffer, &start, &end);
  if (GST_CLOCK_TIME_IS_VALID (start))
    rt = gst_segment_to_running_time (&bsink->segment, GST_FORMAT_TIME,
        start);
  out = self->follow->correct (buffer, rt, self->bytes_out +
      gst_adapter_available (self->adapter));
  gst_quorvel_sink_push (self, out);
  gst_buffer_unref (out);
}

/* when render must leave the device for the next buffer not to come later
 * than half its max-lateness (clock time); NONE while nothing is dropped */
static GstClockTime
gst_quorvel_sink_deadline (GstQuorvelSink * self, GstBuffer * buffer)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const gint64 lateness = gst_base_sink_get_max_lateness (bsink);
  GstClockTime start = GST_CLOCK_TIME_NONE, end = GST_CLOCK_TIME_NONE, rt;
  GstClockTimeDiff at;

  if (lateness < 0)
    return GST_CLOCK_TIME_NONE;
  gst_quorvel_sink_buffer_times (self, buffer, &start, &end);
  rt = gst_segment_to_running_time (&bsink->segment, GST_FORMAT_TIME,
      GST_CLOCK_TIME_IS_VALID (end) ? end : start);
  if (!GST_CLOCK_TIME_IS_VALID (rt))
    return GST_CLOCK_TIME_NONE;
  /* where the base class times the next buffer */
  at = (GstClockTimeDiff) (rt + gst_base_sink_get_latency (bsink) +
      gst_element_get_base_time (GST_ELEMENT (self))) +
      gst_base_sink_get_ts_offset (bsink) -
      (GstClockTimeDiff) gst_base_sink_get_render_delay (bsink) + lateness / 2;
  return at > 0 ? (GstClockTime) at : 0;
}

/* the writes of a run that syncs */
[[gnu::noinline]] static GstFlowReturn
gst_quorvel_sink_write_paced (GstQuorvelSink * self, GstBuffer * buffer)
{
  Pace pace = { GST_CLOCK_TIME_NONE, self->following };

  if (!gst_quorvel_sink_reserve_held (self))
    return GST_FLOW_OK;
  pace.deadline = gst_quorvel_sink_deadline (self, buffer);
  return gst_quorvel_sink_write_blocks<true> (self, buffer, &pace);
}

/* the rest of render once the buffer's bytes are in: the input switch the
 * application asked for, then the writes */
template <bool kPaced>
static inline GstFlowReturn
gst_quorvel_sink_render_pushed (GstQuorvelSink * self, GstBuffer * buffer)
{
  QuorvelPort *port = &self->port;

  if (G_UNLIKELY (quorvel_port_input_pending (port)) &&
      !quorvel_port_switch_input (GST_ELEMENT (self), GST_CAT_DEFAULT, port,
          GST_RESOURCE_ERROR_WRITE))
    return GST_FLOW_ERROR;

  if (kPaced)
    return gst_quorvel_sink_write_paced (self, buffer);
  return gst_quorvel_sink_write_blocks<false> (self, buffer, nullptr);
}

/* render for the first buffer of a run and in a run that syncs; `pushed`
 * for a buffer a step brings again */
[[gnu::noinline]] static GstFlowReturn
gst_quorvel_sink_render_run (GstQuorvelSink * self, GstBuffer * buffer,
    gboolean pushed)
{
  if (!pushed) {
    if (g_atomic_int_get (&self->run_pending))
      gst_quorvel_sink_begin_run (self);
    if (self->following) {
      gst_quorvel_sink_push_following (self, buffer);
    } else {
      gst_quorvel_sink_push (self, buffer);
    }
  }
  if (self->paced)
    return gst_quorvel_sink_render_pushed<true> (self, buffer);
  return gst_quorvel_sink_render_pushed<false> (self, buffer);
}

static GstFlowReturn
gst_quorvel_sink_render (GstBaseSink * bsink, GstBuffer * buffer)
{
  /* the base class calls us with our own instance only; a checked cast
   * would look the type up once per block */
  GstQuorvelSink *self = reinterpret_cast<GstQuorvelSink *> (bsink);

  /* the global minimum first, as the logging macros do: no call per block
   * while debug logging is off */
  if (G_UNLIKELY (GST_LEVEL_DEBUG <= _gst_debug_min &&
          gst_debug_category_get_threshold (GST_CAT_DEFAULT) >=
          GST_LEVEL_DEBUG))
    gst_quorvel_sink_trace_render (self, buffer);

  if (G_UNLIKELY (self->step_buffer)) {
    /* our reference kept its address from being reused meanwhile */
    gboolean again = self->step_buffer == buffer;

    gst_clear_buffer (&self->step_buffer);
    if (again)
      return gst_quorvel_sink_render_run (self, buffer, TRUE);
  }
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT)) {
    gst_adapter_clear (self->adapter);
    self->bytes_out = 0;
    g_atomic_int_set (&self->run_pending, TRUE);
  }
  if (G_UNLIKELY (g_atomic_int_get (&self->run_pending) | self->paced))
    return gst_quorvel_sink_render_run (self, buffer, FALSE);

  gst_quorvel_sink_push (self, buffer);
  return gst_quorvel_sink_render_pushed<false> (self, buffer);
}

/* `size` bytes of the negotiated format's silence, in step with a stream
 * that has `position` bytes so far (zeros for caps that are not audio) */
static GstBuffer *
gst_quorvel_sink_silence (GstQuorvelSink * self, guint64 position, gsize size)
{
  const GstAudioFormatInfo *format =
      GST_AUDIO_INFO_FORMAT (&self->audio_info) != GST_AUDIO_FORMAT_UNKNOWN ?
      self->audio_info.finfo : nullptr;
  const gsize width = format ?
      MAX (GST_AUDIO_FORMAT_INFO_WIDTH (format) / 8, 1) : 1;
  const gsize skip = position % width;
  GstBuffer *silence = gst_buffer_new_allocate (nullptr,
      (skip + size + width - 1) / width * width, nullptr);
  GstMapInfo map;

  gst_buffer_map (silence, &map, GST_MAP_WRITE);
  if (format)
    gst_audio_format_info_fill_silence (format, map.data, map.size);
  else
    memset (map.data, 0, map.size);
  gst_buffer_unmap (silence, &map);
  gst_buffer_resize (silence, skip, size);
  return silence;
}

/* at end of stream the last partial block would stay unplayed: complete it
 * with silence and write it like any other, once the base class has
 * prerolled on the EOS (and synced to it) */
static GstFlowReturn
gst_quorvel_sink_wait_event (GstBaseSink * bsink, GstEvent * event)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);
  const gsize block_size = self->port.block_size;
  GstFlowReturn flow;
  gsize available, silence = 0;

  flow = GST_BASE_SINK_CLASS (gst_quorvel_sink_parent_class)->wait_event
      (bsink, event);
  if (flow != GST_FLOW_OK || GST_EVENT_TYPE (event) != GST_EVENT_EOS ||
      block_size == 0)
    return flow;

  available = gst_adapter_available (self->adapter);
  if (available > 0)
    GST_DEBUG_OBJECT (self, "end of stream: %" G_GSIZE_FORMAT " bytes held, "
        "%" G_GSIZE_FORMAT " of silence complete the block", available,
        block_size - available % block_size);
  /* a write the device takes only in part leaves the rest of its block at
   * the head, to be completed again: until every byte of the stream is out */
  while (available > silence) {
    const gsize pad = (block_size - available % block_size) % block_size;

    if (pad > 0) {
      /* the stream so far: what went out since the last discontinuity and
       * what waits */
      gst_adapter_push (self->adapter, gst_quorvel_sink_silence (self,
              self->bytes_out + available, pad));
      silence += pad;
    }
    flow = gst_quorvel_sink_write_blocks<false> (self, nullptr, nullptr);
    available = gst_adapter_available (self->adapter);
    silence = MIN (silence, available);
    if (flow != GST_FLOW_OK)
      break;
  }

  /* what is left of the silence was never the stream's: only its own bytes
   * stay, for a flush or an error to leave where they are */
  if (silence > 0) {
    GstBuffer *rest = available > silence ?
        gst_adapter_take_buffer (self->adapter, available - silence) : nullptr;

    gst_adapter_clear (self->adapter);
    if (rest)
      gst_adapter_push (self->adapter, rest);
  }
  return flow;
}

static gboolean
gst_quorvel_sink_unlock_stop (GstBaseSink * bsink)
{
  return quorvel_port_unlock_stop (&GST_QUORVEL_SINK (bsink)->port);
}

static void
gst_quorvel_sink_class_init (GstQuorvelSinkClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS (klass);

  gobject_class->set_property = gst_quorvel_sink_set_property;
  gobject_class->get_property = gst_quorvel_sink_get_property;
  gobject_class->dispose = gst_quorvel_sink_dispose;
  gobject_class->finalize = gst_quorvel_sink_finalize;
  gobject_class->notify = gst_quorvel_sink_notify;
  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_quorvel_sink_change_state);

  quorvel_port_install_properties (gobject_class, PROP_DEVICE);
  quorvel_element_class_describe (element_class, &sink_template,
      &sink_details);
  quorvel_error_class_init (element_class, GST_CAT_DEFAULT);

  /* times only with sync on: off, the port's readiness paces playback */
  basesink_class->get_times = GST_DEBUG_FUNCPTR (gst_quorvel_sink_get_times);
  basesink_class->start = GST_DEBUG_FUNCPTR (gst_quorvel_sink_start);
  basesink_class->stop = GST_DEBUG_FUNCPTR (gst_quorvel_sink_stop);
  basesink_class->unlock = GST_DEBUG_FUNCPTR (gst_quorvel_sink_unlock);
  basesink_class->event = GST_DEBUG_FUNCPTR (gst_quorvel_sink_event);
  basesink_class->set_caps = GST_DEBUG_FUNCPTR (gst_quorvel_sink_set_caps);
  basesink_class->render = GST_DEBUG_FUNCPTR (gst_quorvel_sink_render);
  basesink_class->wait_event = GST_DEBUG_FUNCPTR (gst_quorvel_sink_wait_event);
  basesink_class->unlock_stop =
      GST_DEBUG_FUNCPTR (gst_quorvel_sink_unlock_stop);
}
