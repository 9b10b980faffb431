/* quorvelsink: gathers whatever arrives on its pad and writes it to the
 * synchronous serial port in whole blocks, as fast as the port takes them.
 *
 * With sync=true (off by default) each buffer is played at its running time
 * on the pipeline clock, late ones dropped by max-lateness, and raw audio
 * follows that clock on a port whose crystal drifts: the sink holds about a
 * block more than the port (its render-delay, counted in the latency),
 * starts a run when the first frame's running time plus the latency comes,
 * learns the port's pace from the times it accepts blocks, and corrects
 * the stream with GStreamer's resampler once the delay would move (the
 * timing unit, src/timing). At the end of a stream, in either mode, the EOS
 * goes on once the port has played the last sample.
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
#include "quorvelfollow.h"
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

/* with sync on, raw audio is held this much more than a block ahead of
 * the port: a block is written whole, and a write the port keeps waiting
 * shows its pace */
constexpr GstClockTime kReserveMargin = 25 * GST_MSECOND;

/* the port has played the last sample by the time its pace says, give or
 * take its period: the EOS waits this much more */
constexpr GstClockTime kDrainMargin = 20 * GST_MSECOND;

/* a port that plays this much earlier or later than the latency says has
 * the render-delay the sink answers with corrected */
constexpr GstClockTime kLeadLeast = 2 * GST_MSECOND;

/* a device that never kept the sink waiting over this many bytes is taken
 * to hold that much */
constexpr guint64 kMostDepth = 64 * 1024;

/* the port's bytes a second for caps that are not raw audio: 16-bit mono
 * at the rate it is opened with */
constexpr gint kPortBytesPerSecond = 16000 * 2;

/* how a run that syncs writes: until when render may wait on the device
 * (clock time; NONE: as long as it takes) */
struct Pace {
  GstClockTime deadline;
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

QUORVEL_DEFINE_ELEMENT_TYPE (GstQuorvelSink, gst_quorvel_sink,
    GST_TYPE_BASE_SINK, gst_quorvel_sink_debug, "quorvelsink");

static void
gst_quorvel_sink_init (GstQuorvelSink * self)
{
  quorvel_port_init (&self->port);
  self->adapter = gst_adapter_new ();
  gst_audio_info_init (&self->audio_info);
  self->run_pending = TRUE;
  self->last_accepted = GST_CLOCK_TIME_NONE;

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
    g_atomic_int_set (&self->timeline_kept, FALSE);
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
    /* the port runs dry meanwhile: what was measured no longer holds, but
     * after a pause the running time goes on where it stopped */
    g_atomic_int_set (&self->timeline_kept,
        transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED);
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

  /* a device opened anew is learnt anew */
  self->depth = 0;
  self->depth_known = FALSE;
  self->slow_path = TRUE;
  self->last_waited = FALSE;
  self->last_accepted = GST_CLOCK_TIME_NONE;
  self->lead = 0;
  self->lead_known = FALSE;
  self->longest_buffer = 0;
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
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP) {
    g_atomic_int_set (&GST_QUORVEL_SINK (bsink)->timeline_kept, FALSE);
    g_atomic_int_set (&GST_QUORVEL_SINK (bsink)->run_pending, TRUE);
  }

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
  /* a buffer longer than the margin: the resampler keeps the last frames
   * of each back until the next comes, and a block may need them */
  const GstClockTime longer = self->longest_buffer > kReserveMargin ?
      self->longest_buffer - kReserveMargin : 0;
  const GstClockTimeDiff want = (GstClockTimeDiff) gst_util_uint64_scale
      (self->port.block_size, GST_SECOND, (guint64) GST_AUDIO_INFO_BPF (info) *
      GST_AUDIO_INFO_RATE (info)) + kReserveMargin + longer - self->lead;
  const GstClockTime least = want > 0 ? (GstClockTime) want : 0;
  GstClockTime delay = gst_base_sink_get_render_delay (bsink);

  if (delay < least || (delay == self->reserve_delay && delay != least)) {
    GST_INFO_OBJECT (self, "render delay %" GST_TIME_FORMAT " for a reserve "
        "of a block and %" GST_TIME_FORMAT ", the port playing %"
        GST_STIME_FORMAT " early", GST_TIME_ARGS (least),
        GST_TIME_ARGS (kReserveMargin), GST_STIME_ARGS (self->lead));
    gst_base_sink_set_render_delay (bsink, least);
    self->reserve_delay = least;
    delay = least;
  }
  return delay;
}

/* once a run has settled: the delay it plays at against the latency the
 * pipeline counts. A port that plays earlier than it is written to (a
 * FIFO that it drains in periods of its own) or later has the
 * render-delay corrected by that much, so that the latency answered is
 * what it plays; the next run starts by as much later */
[[gnu::noinline]] static void
gst_quorvel_sink_learn_lead (GstQuorvelSink * self)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const QuorvelFollow *f = self->follow;
  const double rate = (double) GST_AUDIO_INFO_RATE (&self->audio_info) *
      GST_AUDIO_INFO_BPF (&self->audio_info);
  GstClockTimeDiff plays, lead;

  self->lead_known = TRUE;
  if (rate <= 0 || !self->depth_known)
    return;
  /* the line marks when the port makes room for a write: a frame plays a
   * depth later; the line runs through its wake-ups, about two spreads
   * later than the port */
  plays = f->control ().settled_lag () + (GstClockTimeDiff) (self->depth *
      (GST_SECOND / rate)) - (GstClockTimeDiff) (2 * f->pace ().noise ());
  lead = (GstClockTimeDiff) gst_base_sink_get_latency (bsink) - plays;
  GST_DEBUG_OBJECT (self, "the port plays %" GST_STIME_FORMAT " after the "
      "running time, the latency is %" GST_TIME_FORMAT, GST_STIME_ARGS (plays),
      GST_TIME_ARGS (gst_base_sink_get_latency (bsink)));
  if (std::llabs (lead) < (gint64) kLeadLeast ||
      gst_base_sink_get_render_delay (bsink) != self->reserve_delay)
    return;
  self->lead = lead;
  gst_quorvel_sink_raise_render_delay (self);
}

/* the pads are ANY: any caps are taken, but raw audio at another rate
 * plays at the wrong speed, which the user should hear about from us */
static gboolean
gst_quorvel_sink_set_caps (GstBaseSink * bsink, GstCaps * caps)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);
  GstAudioInfo info;

  gst_audio_info_init (&self->audio_info);
  g_atomic_int_set (&self->timeline_kept, FALSE);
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

/* the wait of a run that syncs, bounded by its deadline, or of a write
 * while the device's depth is learnt: a look first, since only a write the
 * port kept waiting shows where the port is (`waited`) */
static QuorvelWaitResult
gst_quorvel_sink_wait_looking (GstQuorvelSink * self, GstClockTime deadline,
    gshort * revents, gint * ret, gboolean * waited)
{
  QuorvelPort *port = &self->port;
  QuorvelWaitResult looked = quorvel_port_wait (GST_ELEMENT_CAST (self),
      GST_CAT_DEFAULT, port, POLLOUT, 0, revents, ret);

  if (looked != QUORVEL_WAIT_READY || *revents != 0)
    return looked;
  *waited = TRUE;
  return quorvel_port_wait (GST_ELEMENT_CAST (self), GST_CAT_DEFAULT, port,
      POLLOUT, gst_quorvel_sink_timeout (self, deadline), revents, ret);
}

/* the port's bytes a second as the stream's caps count them, at the pace
 * the run learnt */
static double
gst_quorvel_sink_byte_rate (GstQuorvelSink * self)
{
  const GstAudioInfo *info = &self->audio_info;
  double rate = kPortBytesPerSecond;

  if (GST_AUDIO_INFO_RATE (info) > 0 && GST_AUDIO_INFO_BPF (info) > 0)
    rate = (double) GST_AUDIO_INFO_RATE (info) * GST_AUDIO_INFO_BPF (info);
  if (self->following)
    rate *= self->follow->pace_ratio ();
  return rate;
}

/* a write was accepted: what it tells of the device's depth and, in a run
 * that follows, of the port's pace */
[[gnu::noinline]] static void
gst_quorvel_sink_written (GstQuorvelSink * self, gint bytes, gboolean waited)
{
  if (!self->depth_known) {
    if (waited || self->depth >= kMostDepth) {
      self->depth_known = TRUE;
      self->slow_path = self->paced;
      if (self->depth == 0)
        self->depth = self->port.block_size;
      GST_DEBUG_OBJECT (self, "the device holds %" G_GUINT64_FORMAT " bytes",
          self->depth);
    } else {
      self->depth += bytes;
    }
  }
  self->last_waited = waited;
  self->last_accepted = gst_quorvel_sink_now (self);
  /* only a write the port kept waiting was taken when the port got there;
   * one it took at once only says that the port was there before */
  if (self->following && waited)
    self->follow->observe (self->bytes_out + bytes, self->last_accepted);
}

/* the running time now against where a frame of running time `rt` plays:
 * how late it is (negative: early) */
static GstClockTimeDiff
gst_quorvel_sink_lateness (GstQuorvelSink * self, GstClockTime rt)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const GstClockTime now = gst_quorvel_sink_now (self);

  if (!GST_CLOCK_TIME_IS_VALID (now) || !GST_CLOCK_TIME_IS_VALID (rt))
    return 0;
  return GST_CLOCK_DIFF ((GstClockTime) ((GstClockTimeDiff) (rt +
              gst_base_sink_get_latency (bsink)) +
          gst_base_sink_get_ts_offset (bsink)), now);
}

/* max-lateness on a port that takes nothing: what became later than that
 * is dropped from the head, as the base class drops late buffers, so that
 * the reserve stays what it is */
static void
gst_quorvel_sink_drop_late (GstQuorvelSink * self)
{
  const gint64 lateness = gst_base_sink_get_max_lateness (GST_BASE_SINK
      (self));
  const gint bpf = GST_AUDIO_INFO_BPF (&self->audio_info);
  const gint rate = GST_AUDIO_INFO_RATE (&self->audio_info);
  GstClockTimeDiff late;
  gsize bytes, available;

  if (lateness < 0 || !self->following)
    return;
  late = gst_quorvel_sink_lateness (self,
      self->follow->running_time_at (self->bytes_out)) - lateness;
  if (late <= 0)
    return;
  available = gst_adapter_available (self->adapter);
  bytes = MIN (gst_util_uint64_scale_int (late, rate, GST_SECOND) * bpf,
      available / bpf * bpf);
  if (bytes == 0)
    return;
  GST_DEBUG_OBJECT (self, "%" G_GSIZE_FORMAT " bytes more than %"
      GST_TIME_FORMAT " late: dropped", bytes, GST_TIME_ARGS (lateness));
  gst_adapter_flush (self->adapter, bytes);
  self->follow->dropped (bytes);
}

static gboolean gst_quorvel_sink_resume_run (GstQuorvelSink * self,
    GstBuffer * buffer, GstFlowReturn * flow);

/* how a run writes: by default at the port's readiness; while the
 * device's depth is still learnt, timing each write; in a run that syncs,
 * with its `pace` */
enum class WriteMode { kDefault, kLearning, kPaced };

/* writes whole blocks from the adapter's head as the device takes them.
 * An instance per mode: the default one costs per block what it did before
 * runs could sync */
template <WriteMode kMode>
static GstFlowReturn
gst_quorvel_sink_write_blocks (GstQuorvelSink * self, GstBuffer * buffer,
    const Pace * pace)
{
  constexpr bool kPaced = kMode == WriteMode::kPaced;
  constexpr bool kLearning = kMode == WriteMode::kLearning;
  QuorvelPort *port = &self->port;
  const gsize block_size = port->block_size;
  gshort revents = 0;
  gint ret = 0, err;
  /* only we change the adapter: count down instead of asking again */
  gsize available = gst_adapter_available (self->adapter);

  while (available >= block_size) {
    gboolean waited = FALSE;
    QuorvelWaitResult result;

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
      if (kPaced && !gst_quorvel_sink_resume_run (self, buffer, &flow))
        return flow;
      available = gst_adapter_available (self->adapter);
      continue;
    }

    if (kPaced)
      result = gst_quorvel_sink_wait_looking (self, pace->deadline, &revents,
          &ret, &waited);
    else if (kLearning && !self->depth_known)
      result = gst_quorvel_sink_wait_looking (self, GST_CLOCK_TIME_NONE,
          &revents, &ret, &waited);
    else
      result = quorvel_port_wait (GST_ELEMENT_CAST (self), GST_CAT_DEFAULT,
          port, POLLOUT, -1, &revents, &ret);
    switch (result) {
      case QUORVEL_WAIT_READY:
        break;
      case QUORVEL_WAIT_WOKEN:{
        GstFlowReturn flow;

        GST_DEBUG_OBJECT (self, "unlocked ok");
        /* a pause unlocks too: wait there, then carry on where we were */
        flow = gst_quorvel_sink_wait_preroll (self, buffer);
        if (flow != GST_FLOW_OK)
          return flow;
        if (kPaced && !gst_quorvel_sink_resume_run (self, buffer, &flow))
          return flow;
        available = gst_adapter_available (self->adapter);
        continue;
      }
      case QUORVEL_WAIT_FAILED:
        err = errno;
        goto poll_failed;
    }

    if (G_UNLIKELY (!(revents & POLLOUT))) {
      /* the deadline came first: the rest goes with the next buffer, and
       * what became too late meanwhile goes */
      if (kPaced && revents == 0) {
        gst_quorvel_sink_drop_late (self);
        return GST_FLOW_OK;
      }
      goto device_failed;
    }

    {
      AdapterMap map (self->adapter, block_size);

      ret = quorvel_write (port->handle, map.data (), block_size);
      err = errno;
    }
    if (G_LIKELY (ret > 0)) {
      GST_CAT_DEBUG (GST_CAT_DEFAULT, "wrote %d", ret);
      if (kPaced || (kLearning && !self->depth_known))
        gst_quorvel_sink_written (self, ret, waited);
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

/* a run begins: whether it syncs and follows the clock, from scratch. What
 * the adapter still holds from before plays first, at its own time */
[[gnu::noinline]] static void
gst_quorvel_sink_begin_run (GstQuorvelSink * self)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const GstAudioInfo *info = &self->audio_info;
  const gboolean sync = gst_base_sink_get_sync (bsink);

  g_atomic_int_set (&self->run_pending, FALSE);
  g_atomic_int_set (&self->timed, sync);
  self->paced = sync;
  self->slow_path = sync || !self->depth_known;
  self->following = FALSE;
  self->holding = FALSE;
  /* raw audio at its own pace only: another segment rate would ask the
   * port for a speed it cannot take */
  if (!sync || GST_AUDIO_INFO_RATE (info) <= 0 ||
      GST_AUDIO_INFO_BPF (info) <= 0 || bsink->segment.rate != 1.0 ||
      self->port.block_size <= 0)
    return;
  if (!self->follow)
    self->follow = new (std::nothrow) QuorvelFollow ();
  if (!self->follow)
    return;

  gst_quorvel_sink_raise_render_delay (self);
  self->follow->reset (info, self->bytes_out +
      gst_adapter_available (self->adapter),
      g_atomic_int_get (&self->timeline_kept));
  g_atomic_int_set (&self->timeline_kept, FALSE);
  self->following = TRUE;
  self->holding = TRUE;
  GST_DEBUG_OBJECT (self, "a run that follows the clock");
}

static gboolean gst_quorvel_sink_start_due (GstQuorvelSink * self,
    GstBuffer * buffer, GstFlowReturn * flow);

/* a run that syncs, resumed after a pause, begins again where render is;
 * FALSE with *flow set when render should leave: the run's first write is
 * not due yet, or the wait for it ended in a flush */
static gboolean
gst_quorvel_sink_resume_run (GstQuorvelSink * self, GstBuffer * buffer,
    GstFlowReturn * flow)
{
  *flow = GST_FLOW_OK;
  if (g_atomic_int_get (&self->run_pending))
    gst_quorvel_sink_begin_run (self);
  return !self->holding || gst_quorvel_sink_start_due (self, buffer, flow);
}

/* the buffer as the port should have it: as it came, or resampled, its
 * gaps filled and its overlaps cut */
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
  /* before the run's first write the reserve may still grow */
  if (G_UNLIKELY (self->holding && GST_CLOCK_TIME_IS_VALID (end) &&
          end - start > self->longest_buffer)) {
    self->longest_buffer = end - start;
    gst_quorvel_sink_raise_render_delay (self);
  }
  out = self->follow->push (buffer, rt,
      GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT));
  if (G_UNLIKELY (!self->lead_known && self->follow->control ().settled ()))
    gst_quorvel_sink_learn_lead (self);
  if (!out)
    return;
  gst_quorvel_sink_push (self, out);
  gst_buffer_unref (out);
}

/* the base class's time for the end of `buffer`, where it hands the next
 * one over (clock time); NONE without stamps */
static GstClockTime
gst_quorvel_sink_next_handover (GstQuorvelSink * self, GstBuffer * buffer)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  GstClockTime start = GST_CLOCK_TIME_NONE, end = GST_CLOCK_TIME_NONE, rt;
  GstClockTimeDiff at;

  if (!buffer)
    return GST_CLOCK_TIME_NONE;
  gst_quorvel_sink_buffer_times (self, buffer, &start, &end);
  rt = gst_segment_to_running_time (&bsink->segment, GST_FORMAT_TIME,
      GST_CLOCK_TIME_IS_VALID (end) ? end : start);
  if (!GST_CLOCK_TIME_IS_VALID (rt))
    return GST_CLOCK_TIME_NONE;
  at = (GstClockTimeDiff) (rt + gst_base_sink_get_latency (bsink) +
      gst_element_get_base_time (GST_ELEMENT (self))) +
      gst_base_sink_get_ts_offset (bsink) -
      (GstClockTimeDiff) gst_base_sink_get_render_delay (bsink);
  return at > 0 ? (GstClockTime) at : 0;
}

/* when render must leave the device for the next buffer not to come later
 * than half its max-lateness (clock time); NONE while nothing is dropped */
static GstClockTime
gst_quorvel_sink_deadline (GstQuorvelSink * self, GstBuffer * buffer)
{
  const gint64 lateness = gst_base_sink_get_max_lateness (GST_BASE_SINK
      (self));
  const GstClockTime next = gst_quorvel_sink_next_handover (self, buffer);

  if (lateness < 0 || !GST_CLOCK_TIME_IS_VALID (next))
    return GST_CLOCK_TIME_NONE;
  return next + lateness / 2;
}

/* waits on the pipeline clock for running time `rt` as the base class
 * does, which ends the wait at a flush or a state change; a pause waits in
 * the base class and then the wait goes on. OK when the time came */
static GstFlowReturn
gst_quorvel_sink_wait_until (GstQuorvelSink * self, GstClockTime rt)
{
  for (;;) {
    const GstClockReturn r = gst_base_sink_wait_clock (GST_BASE_SINK (self),
        rt, nullptr);
    GstFlowReturn flow;

    if (r != GST_CLOCK_UNSCHEDULED)
      return GST_FLOW_OK;
    GST_DEBUG_OBJECT (self, "unlocked ok");
    flow = gst_quorvel_sink_wait_preroll (self, nullptr);
    if (flow != GST_FLOW_OK)
      return flow;
  }
}

/* a run that follows the clock writes first when the frame it starts with
 * is due: its running time plus the latency (and the port's lead). Render
 * waits for that time unless the next buffer is due first; FALSE with
 * *flow set while it is not due yet */
static gboolean
gst_quorvel_sink_start_due (GstQuorvelSink * self, GstBuffer * buffer,
    GstFlowReturn * flow)
{
  GstBaseSink *bsink = GST_BASE_SINK (self);
  const GstClockTime head = self->follow->running_time_at (self->bytes_out);
  const GstClockTime base = gst_element_get_base_time (GST_ELEMENT (self));
  const GstClockTime next = gst_quorvel_sink_next_handover (self, buffer);
  GstClockTime now;
  GstClockTimeDiff due;

  *flow = GST_FLOW_OK;
  if (!GST_CLOCK_TIME_IS_VALID (head)) {
    self->holding = FALSE;
    return TRUE;
  }
  /* a port that plays earlier than it is written to gets its first frame
   * by as much later */
  due = (GstClockTimeDiff) (head + gst_base_sink_get_latency (bsink)) +
      gst_base_sink_get_ts_offset (bsink) + self->lead;
  now = gst_quorvel_sink_now (self);
  if (due > 0 && GST_CLOCK_TIME_IS_VALID (now) && (GstClockTime) due > now &&
      GST_CLOCK_TIME_IS_VALID (next) && (GstClockTime) due + base > next)
    return FALSE;
  /* due already: no wait, not even one that a clock answers at once */
  if (due > 0 && !(GST_CLOCK_TIME_IS_VALID (now) && (GstClockTime) due <= now)) {
    *flow = gst_quorvel_sink_wait_until (self, (GstClockTime) due);
    if (*flow != GST_FLOW_OK || g_atomic_int_get (&self->run_pending))
      return FALSE;
  }
  self->holding = FALSE;
  GST_DEBUG_OBJECT (self, "the run's first frame is due: writing");
  return TRUE;
}

/* the writes of a run that syncs */
[[gnu::noinline]] static GstFlowReturn
gst_quorvel_sink_write_paced (GstQuorvelSink * self, GstBuffer * buffer)
{
  Pace pace = { GST_CLOCK_TIME_NONE };

  if (self->holding) {
    GstFlowReturn flow;

    if (!gst_quorvel_sink_start_due (self, buffer, &flow))
      return flow;
  }
  pace.deadline = gst_quorvel_sink_deadline (self, buffer);
  return gst_quorvel_sink_write_blocks<WriteMode::kPaced> (self, buffer,
      &pace);
}

/* the rest of render once the buffer's bytes are in: the input switch the
 * application asked for, then the writes */
template <WriteMode kMode>
static inline GstFlowReturn
gst_quorvel_sink_render_pushed (GstQuorvelSink * self, GstBuffer * buffer)
{
  QuorvelPort *port = &self->port;

  if (G_UNLIKELY (quorvel_port_input_pending (port)) &&
      !quorvel_port_switch_input (GST_ELEMENT (self), GST_CAT_DEFAULT, port,
          GST_RESOURCE_ERROR_WRITE))
    return GST_FLOW_ERROR;

  if (kMode == WriteMode::kPaced)
    return gst_quorvel_sink_write_paced (self, buffer);
  return gst_quorvel_sink_write_blocks<kMode> (self, buffer, nullptr);
}

/* the default mode's DISCONT: what the sink holds goes */
static void
gst_quorvel_sink_discont (GstQuorvelSink * self)
{
  gst_adapter_clear (self->adapter);
  self->bytes_out = 0;
}

/* render for the first buffer of a run and in a run that syncs; `pushed`
 * for a buffer a step brings again. With sync a DISCONT keeps what the sink
 * holds: the stamps place the buffer */
[[gnu::noinline]] static GstFlowReturn
gst_quorvel_sink_render_run (GstQuorvelSink * self, GstBuffer * buffer,
    gboolean pushed)
{
  if (!pushed) {
    if (g_atomic_int_get (&self->run_pending))
      gst_quorvel_sink_begin_run (self);
    if (!self->paced && GST_BUFFER_FLAG_IS_SET (buffer,
            GST_BUFFER_FLAG_DISCONT))
      gst_quorvel_sink_discont (self);
    if (self->following) {
      gst_quorvel_sink_push_following (self, buffer);
    } else {
      gst_quorvel_sink_push (self, buffer);
    }
  }
  if (self->paced)
    return gst_quorvel_sink_render_pushed<WriteMode::kPaced> (self, buffer);
  if (G_UNLIKELY (!self->depth_known))
    return gst_quorvel_sink_render_pushed<WriteMode::kLearning> (self,
        buffer);
  return gst_quorvel_sink_render_pushed<WriteMode::kDefault> (self, buffer);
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
  if (G_UNLIKELY (g_atomic_int_get (&self->run_pending) | self->slow_path))
    return gst_quorvel_sink_render_run (self, buffer, FALSE);
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT))
    gst_quorvel_sink_discont (self);

  gst_quorvel_sink_push (self, buffer);
  return gst_quorvel_sink_render_pushed<WriteMode::kDefault> (self, buffer);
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

/* waits until the device has `events` or, with none, for `duration` of
 * the port's (real) time, as render's waits do: a flush or a stop ends it
 * at once, a pause waits in the base class and the wait goes on after. OK
 * when the device was ready or the time has passed */
static GstFlowReturn
gst_quorvel_sink_wait_device (GstQuorvelSink * self, gshort events,
    GstClockTime duration)
{
  QuorvelPort *port = &self->port;
  const gint64 until = g_get_monotonic_time () + (gint64) (duration / 1000);

  for (;;) {
    gshort revents = 0;
    gint ret = 0, err, timeout = -1;

    if (port->handle < 0)
      return GST_FLOW_OK;
    if (G_UNLIKELY (g_atomic_int_get (&self->paused) &&
            gst_quorvel_sink_is_paused (self))) {
      GstFlowReturn flow = gst_quorvel_sink_wait_preroll (self, nullptr);

      if (flow != GST_FLOW_OK)
        return flow;
      continue;
    }
    if (!events) {
      const gint64 left = until - g_get_monotonic_time ();

      if (left <= 0)
        return GST_FLOW_OK;
      timeout = (gint) MIN ((left + 999) / 1000, (gint64) G_MAXINT);
    }
    /* a port that stops while it drains is one that stalls; a wait for
     * time alone watches nothing */
    switch (events ? quorvel_port_wait (GST_ELEMENT_CAST (self),
            GST_CAT_DEFAULT, port, events, timeout, &revents, &ret) :
        quorvel_wake_channel_wait_timed (port->wake_read_fd, port->handle, 0,
            timeout, &revents, &ret)) {
      case QUORVEL_WAIT_READY:
        break;
      case QUORVEL_WAIT_WOKEN:{
        GstFlowReturn flow;

        GST_DEBUG_OBJECT (self, "unlocked ok");
        flow = gst_quorvel_sink_wait_preroll (self, nullptr);
        if (flow != GST_FLOW_OK)
          return flow;
        continue;
      }
      case QUORVEL_WAIT_FAILED:
        err = errno;
        QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
            quorvel_poll_failed_text (ret, err));
        return GST_FLOW_ERROR;
    }
    if (events && (revents & events))
      return GST_FLOW_OK;
    if (revents != 0) {
      QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
          quorvel_poll_flags_text (revents));
      return GST_FLOW_ERROR;
    }
  }
}

/* the EOS goes on once the port has played the last byte of the stream,
 * `tail` bytes (of silence) before the end of what was written: a device
 * that kept the last write waiting held its depth then; otherwise it is
 * known to hold no more than its depth less a block once it is ready for
 * another. From there the port's pace tells when */
static GstFlowReturn
gst_quorvel_sink_drain (GstQuorvelSink * self, guint64 tail,
    gboolean wrote_last)
{
  const double rate = gst_quorvel_sink_byte_rate (self);
  const guint64 depth = self->depth_known ? self->depth :
      (guint64) self->port.block_size;
  GstFlowReturn flow;

  if (wrote_last && self->last_waited &&
      GST_CLOCK_TIME_IS_VALID (self->last_accepted)) {
    /* the depth less the tail, from when the last write was taken */
    const GstClockTime end = self->last_accepted + kDrainMargin +
        (depth > tail ? (GstClockTime) ((depth - tail) * (GST_SECOND / rate))
        : 0);

    const GstClockTime now = gst_quorvel_sink_now (self);

    GST_DEBUG_OBJECT (self, "the port plays the last sample at %"
        GST_TIME_FORMAT, GST_TIME_ARGS (end));
    return gst_quorvel_sink_wait_device (self, 0,
        GST_CLOCK_TIME_IS_VALID (now) && end > now ? end - now : 0);
  }
  flow = gst_quorvel_sink_wait_device (self, POLLOUT, 0);
  if (flow != GST_FLOW_OK)
    return flow;
  return gst_quorvel_sink_wait_device (self, 0, kDrainMargin +
      (depth > tail + self->port.block_size ? (GstClockTime) ((depth -
                  self->port.block_size - tail) * (GST_SECOND / rate)) : 0));
}

/* at end of stream the last partial block would stay unplayed: complete it
 * with silence and write it like any other, once the base class has
 * prerolled on the EOS (and synced to it); then wait for the port to play
 * it */
static GstFlowReturn
gst_quorvel_sink_wait_event (GstBaseSink * bsink, GstEvent * event)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);
  const gsize block_size = self->port.block_size;
  const Pace pace = { GST_CLOCK_TIME_NONE };
  GstFlowReturn flow;
  gsize available, silence = 0;
  guint64 end, written;

  flow = GST_BASE_SINK_CLASS (gst_quorvel_sink_parent_class)->wait_event
      (bsink, event);
  if (flow != GST_FLOW_OK || GST_EVENT_TYPE (event) != GST_EVENT_EOS ||
      block_size == 0)
    return flow;

  available = gst_adapter_available (self->adapter);
  end = self->bytes_out + available;
  written = self->bytes_out;
  if (available > 0)
    GST_DEBUG_OBJECT (self, "end of stream: %" G_GSIZE_FORMAT " bytes held, "
        "%" G_GSIZE_FORMAT " of silence complete the block", available,
        block_size - available % block_size);
  /* a write the device takes only in part leaves the rest of its block at
   * the head, to be completed again: until every byte of the stream is out.
   * Each write is timed, for the drain */
  while (available > silence) {
    const gsize pad = (block_size - available % block_size) % block_size;

    if (pad > 0) {
      /* the stream so far: what went out since the last discontinuity and
       * what waits */
      gst_adapter_push (self->adapter, gst_quorvel_sink_silence (self,
              self->bytes_out + available, pad));
      silence += pad;
    }
    flow = gst_quorvel_sink_write_blocks<WriteMode::kPaced> (self, nullptr,
        &pace);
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
  /* the writes of a run that syncs are all timed, and here the last ones */
  if (flow == GST_FLOW_OK && self->bytes_out >= end && self->bytes_out > 0)
    flow = gst_quorvel_sink_drain (self, self->bytes_out - end,
        self->paced || self->bytes_out > written);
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
