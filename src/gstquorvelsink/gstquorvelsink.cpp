/* quorvelsink: gathers whatever arrives on its pad and writes it to the
 * synchronous serial port in whole blocks, as fast as the port takes them.
 *
 * Example launch line:
 *   gst-launch-1.0 filesrc location=music.wav ! wavparse ! audioconvert \
 *     ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=16000 \
 *     ! quorvelsink device=/dev/quorvel1
 */
#include "gstquorvelsink.h"
#include "quorvelerror.h"
#include "quorvelplugin.h"
#include "wakechannel.h"

#include <gst/audio/audio.h>

#include <cerrno>
#include <cstring>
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
constexpr gint kPortRate = 16000;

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

  /* render at once; the device sets the pace */
  gst_base_sink_set_sync (GST_BASE_SINK (self), FALSE);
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
      transition == GST_STATE_CHANGE_PLAYING_TO_PAUSED)
    g_atomic_int_set (&self->paused, TRUE);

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

  /* the base class's handler carries EOS, segments and flushes */
  return GST_BASE_SINK_CLASS (gst_quorvel_sink_parent_class)->event (bsink,
      event);
}

/* the pads are ANY: any caps are taken, but raw audio at another rate
 * plays at the wrong speed, which the user should hear about from us */
static gboolean
gst_quorvel_sink_set_caps (GstBaseSink * bsink, GstCaps * caps)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);
  GstAudioInfo info;

  self->audio_format = nullptr;
  if (!gst_caps_is_fixed (caps) ||
      !gst_structure_has_name (gst_caps_get_structure (caps, 0), "audio/x-raw")
      || !gst_audio_info_from_caps (&info, caps))
    return TRUE;

  self->audio_format = info.finfo;
  if (GST_AUDIO_INFO_RATE (&info) != kPortRate)
    GST_ELEMENT_WARNING (self, STREAM, FORMAT,
        ("caps ask for %d Hz but the port plays %d Hz: resample to "
            "rate=%d before quorvelsink", GST_AUDIO_INFO_RATE (&info),
            kPortRate, kPortRate), (NULL));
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

/* whether render must wait for the resume; the base class commits a resume
 * that comes before any buffer without our change_state, which would leave
 * the mark set for ever in PLAYING */
static gboolean
gst_quorvel_sink_is_paused (GstQuorvelSink * self)
{
  gboolean stale;

  if (G_LIKELY (!g_atomic_int_get (&self->paused)))
    return FALSE;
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

/* writes whole blocks from the adapter's head as the device takes them */
static GstFlowReturn
gst_quorvel_sink_write_blocks (GstQuorvelSink * self, GstBuffer * buffer)
{
  QuorvelPort *port = &self->port;
  const gsize block_size = port->block_size;
  gshort revents = 0;
  gint ret = 0, err;
  /* only we change the adapter: count down instead of asking again */
  gsize available = gst_adapter_available (self->adapter);

  while (available >= block_size) {
    /* a failed input switch leaves no descriptor that poll could wait on */
    if (G_UNLIKELY (port->handle < 0))
      goto no_handle;

    /* paused meanwhile, its wake-up already drained: holding the preroll
     * lock in a wait on the device would block every later state change */
    if (G_UNLIKELY (gst_quorvel_sink_is_paused (self))) {
      GstFlowReturn flow = gst_quorvel_sink_wait_preroll (self, buffer);

      if (flow != GST_FLOW_OK)
        return flow;
      continue;
    }

    switch (quorvel_wake_channel_wait (port->wake_read_fd, port->handle,
            POLLOUT, &revents, &ret)) {
      case QUORVEL_WAIT_READY:
        break;
      case QUORVEL_WAIT_WOKEN:{
        GstFlowReturn flow;

        GST_DEBUG_OBJECT (self, "unlocked ok");
        /* a pause unlocks too: wait there, then carry on where we were */
        flow = gst_quorvel_sink_wait_preroll (self, buffer);
        if (flow != GST_FLOW_OK)
          return flow;
        continue;
      }
      case QUORVEL_WAIT_FAILED:
        err = errno;
        goto poll_failed;
    }

    if (G_UNLIKELY (!(revents & POLLOUT)))
      goto device_failed;

    {
      AdapterMap map (self->adapter, block_size);

      ret = quorvel_write (port->handle, map.data (), block_size);
      err = errno;
    }
    if (G_LIKELY (ret > 0)) {
      GST_CAT_DEBUG (GST_CAT_DEFAULT, "wrote %d", ret);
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
 * it lies, but merges every memory of a buffer for each block it maps */
static void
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

static GstFlowReturn
gst_quorvel_sink_render (GstBaseSink * bsink, GstBuffer * buffer)
{
  /* the base class calls us with our own instance only; a checked cast
   * would look the type up once per block */
  GstQuorvelSink *self = reinterpret_cast<GstQuorvelSink *> (bsink);
  QuorvelPort *port = &self->port;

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
      goto pushed;
  }
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT)) {
    gst_adapter_clear (self->adapter);
    self->bytes_out = 0;
  }
  gst_quorvel_sink_push (self, buffer);

pushed:
  if (G_UNLIKELY (quorvel_port_input_pending (port)) &&
      !quorvel_port_switch_input (GST_ELEMENT (self), GST_CAT_DEFAULT, port,
          GST_RESOURCE_ERROR_WRITE))
    return GST_FLOW_ERROR;

  return gst_quorvel_sink_write_blocks (self, buffer);
}

/* `size` bytes of the negotiated format's silence, in step with a stream
 * that has `position` bytes so far (zeros for caps that are not audio) */
static GstBuffer *
gst_quorvel_sink_silence (GstQuorvelSink * self, guint64 position, gsize size)
{
  const GstAudioFormatInfo *format = self->audio_format;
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
    flow = gst_quorvel_sink_write_blocks (self, nullptr);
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
  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_quorvel_sink_change_state);

  quorvel_port_install_properties (gobject_class, PROP_DEVICE);
  quorvel_element_class_describe (element_class, &sink_template,
      &sink_details);

  /* no sync: the port's readiness paces playback */
  basesink_class->get_times = nullptr;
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
