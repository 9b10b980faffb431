/* quorvelsink: gathers whatever arrives on its pad and writes it to the
 * synchronous serial port in whole blocks, as fast as the port takes them.
 *
 * Example launch line:
 *   gst-launch-1.0 filesrc location=music.wav ! wavparse ! audioconvert \
 *     ! audioresample ! audio/x-raw,format=S16LE,channels=1,rate=16000 \
 *     ! quorvelsink device=/dev/quorvel1
 */
#include "gstquorvelsink.h"
#include "wakechannel.h"

#include <cerrno>
#include <poll.h>

GST_DEBUG_CATEGORY_STATIC (gst_quorvel_sink_debug);
#define GST_CAT_DEFAULT gst_quorvel_sink_debug

enum {
  PROP_0,
  PROP_DEVICE,
  PROP_INPUTTYPE,
};

namespace {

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

GstBaseSinkClass *parent_class = nullptr;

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

static void gst_quorvel_sink_base_init (gpointer g_class);
static void gst_quorvel_sink_class_init (gpointer g_class, gpointer);
static void gst_quorvel_sink_init (GTypeInstance * instance, gpointer);
static void gst_quorvel_sink_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_quorvel_sink_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static void gst_quorvel_sink_dispose (GObject * object);
static GstStateChangeReturn gst_quorvel_sink_change_state (GstElement *
    element, GstStateChange transition);
static gboolean gst_quorvel_sink_start (GstBaseSink * bsink);
static gboolean gst_quorvel_sink_stop (GstBaseSink * bsink);
static gboolean gst_quorvel_sink_unlock (GstBaseSink * bsink);
static gboolean gst_quorvel_sink_event (GstBaseSink * bsink, GstEvent * event);
static GstFlowReturn gst_quorvel_sink_render (GstBaseSink * bsink,
    GstBuffer * buffer);
static gboolean gst_quorvel_sink_unlock_stop (GstBaseSink * bsink);

GType
gst_quorvel_sink_get_type (void)
{
  static gsize type_id = 0;

  if (g_once_init_enter (&type_id)) {
    static const GTypeInfo info = {
      sizeof (GstQuorvelSinkClass),
      gst_quorvel_sink_base_init,
      nullptr,
      gst_quorvel_sink_class_init,
      nullptr,
      nullptr,
      sizeof (GstQuorvelSink),
      0,
      gst_quorvel_sink_init,
      nullptr,
    };
    GType type = g_type_register_static (GST_TYPE_BASE_SINK,
        g_intern_static_string ("GstQuorvelSink"), &info, (GTypeFlags) 0);

    if (!gst_quorvel_sink_debug)
      GST_DEBUG_CATEGORY_INIT (gst_quorvel_sink_debug, "quorvelsink", 0,
          "quorvelsink element");
    g_once_init_leave (&type_id, type);
  }
  return type_id;
}

static void
gst_quorvel_sink_base_init (gpointer g_class)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (g_class);

  gst_element_class_add_pad_template (element_class,
      gst_static_pad_template_get (&sink_template));
  gst_element_class_set_static_metadata (element_class, sink_details.longname,
      sink_details.klass, sink_details.description, sink_details.author);
}

static void
gst_quorvel_sink_class_init (gpointer g_class, gpointer)
{
  GstQuorvelSinkClass *klass = static_cast<GstQuorvelSinkClass *> (g_class);
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstBaseSinkClass *basesink_class = GST_BASE_SINK_CLASS (klass);

  parent_class = GST_BASE_SINK_CLASS (g_type_class_peek_parent (klass));

  gobject_class->set_property = gst_quorvel_sink_set_property;
  gobject_class->get_property = gst_quorvel_sink_get_property;
  gobject_class->dispose = gst_quorvel_sink_dispose;
  GST_ELEMENT_CLASS (klass)->change_state =
      GST_DEBUG_FUNCPTR (gst_quorvel_sink_change_state);

  g_object_class_install_property (gobject_class, PROP_DEVICE,
      g_param_spec_string ("device", "Device", "quorvel device",
          QUORVEL_DEFAULT_DEVICE,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_INPUTTYPE,
      g_param_spec_string ("inputtype", "Input Type",
          "Select microphone ('mic') or line-in ('line') input.", "line",
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  /* no sync: the port's readiness paces playback */
  basesink_class->get_times = nullptr;
  basesink_class->start = GST_DEBUG_FUNCPTR (gst_quorvel_sink_start);
  basesink_class->stop = GST_DEBUG_FUNCPTR (gst_quorvel_sink_stop);
  basesink_class->unlock = GST_DEBUG_FUNCPTR (gst_quorvel_sink_unlock);
  basesink_class->event = GST_DEBUG_FUNCPTR (gst_quorvel_sink_event);
  basesink_class->render = GST_DEBUG_FUNCPTR (gst_quorvel_sink_render);
  basesink_class->unlock_stop =
      GST_DEBUG_FUNCPTR (gst_quorvel_sink_unlock_stop);
}

static void
gst_quorvel_sink_init (GTypeInstance * instance, gpointer)
{
  GstQuorvelSink *self = reinterpret_cast<GstQuorvelSink *> (instance);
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

  switch (prop_id) {
    case PROP_DEVICE:
      quorvel_port_set_device (GST_OBJECT (self), &self->port,
          g_value_get_string (value));
      break;
    case PROP_INPUTTYPE:
      quorvel_port_set_input_type (GST_OBJECT (self), GST_CAT_DEFAULT,
          &self->port, g_value_get_string (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_quorvel_sink_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (object);

  switch (prop_id) {
    case PROP_DEVICE:
      g_value_take_string (value,
          quorvel_port_dup_device (GST_OBJECT (self), &self->port));
      break;
    case PROP_INPUTTYPE:
      g_value_set_string (value, quorvel_port_get_input_type (&self->port));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_quorvel_sink_dispose (GObject * object)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (object);

  /* GObject may dispose twice: release each thing once */
  quorvel_port_clear (&self->port);
  g_clear_object (&self->adapter);
  gst_clear_buffer (&self->step_buffer);
  G_OBJECT_CLASS (parent_class)->dispose (object);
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

  ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
  if (ret == GST_STATE_CHANGE_FAILURE)
    return ret;

  /* the base class's wake-up of the preroll wait does not tell a resume from
   * a pause that came before render woke; the flag does, and it changes
   * under the lock render holds whenever it is not waiting */
  if (transition == GST_STATE_CHANGE_PAUSED_TO_PLAYING) {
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
  const DeviceParams params = { 16000, 2, 1, 1 };

  GST_DEBUG_OBJECT (self, "start");
  return quorvel_port_start (GST_ELEMENT (self), GST_CAT_DEFAULT, &self->port,
      &params);
}

static gboolean
gst_quorvel_sink_stop (GstBaseSink * bsink)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);

  GST_DEBUG_OBJECT (self, "stop");
  quorvel_port_stop (GST_ELEMENT (self), GST_CAT_DEFAULT, &self->port);
  gst_clear_buffer (&self->step_buffer);
  return TRUE;
}

static gboolean
gst_quorvel_sink_unlock (GstBaseSink * bsink)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);

  quorvel_port_unlock (GST_ELEMENT (self), GST_CAT_DEFAULT, &self->port);
  return TRUE;
}

static gboolean
gst_quorvel_sink_unlock_stop (GstBaseSink * bsink)
{
  GstQuorvelSink *self = GST_QUORVEL_SINK (bsink);

  quorvel_port_unlock_stop (&self->port);
  return TRUE;
}

static gboolean
gst_quorvel_sink_event (GstBaseSink * bsink, GstEvent * event)
{
  GST_DEBUG_OBJECT (bsink, "event %d", (gint) GST_EVENT_TYPE (event));

  /* the base class's handler carries EOS, segments and flushes */
  return parent_class->event (bsink, event);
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

/* the base class's preroll wait, for a render that has pushed buffer */
static GstFlowReturn
gst_quorvel_sink_wait_preroll (GstQuorvelSink * self, GstBuffer * buffer)
{
  GstFlowReturn flow = gst_base_sink_wait_preroll (GST_BASE_SINK (self));

  /* a step renders this buffer again: its bytes are in already */
  if (G_UNLIKELY (flow == kFlowStep))
    gst_buffer_replace (&self->step_buffer, buffer);
  return flow;
}

static GstFlowReturn
gst_quorvel_sink_render (GstBaseSink * bsink, GstBuffer * buffer)
{
  /* the base class calls us with our own instance only; a checked cast
   * would look the type up once per block */
  GstQuorvelSink *self = reinterpret_cast<GstQuorvelSink *> (bsink);
  QuorvelPort *port = &self->port;
  const gsize block_size = port->block_size;
  gshort revents = 0;
  gint ret = 0, err;

  if (G_UNLIKELY (gst_debug_category_get_threshold (GST_CAT_DEFAULT) >=
          GST_LEVEL_DEBUG))
    gst_quorvel_sink_trace_render (self, buffer);

  if (G_UNLIKELY (self->step_buffer)) {
    /* our reference kept its address from being reused meanwhile */
    gboolean again = self->step_buffer == buffer;

    gst_clear_buffer (&self->step_buffer);
    if (again)
      goto pushed;
  }
  if (GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DISCONT))
    gst_adapter_clear (self->adapter);
  gst_adapter_push (self->adapter, gst_buffer_ref (buffer));

pushed:
  if (G_UNLIKELY (quorvel_port_input_pending (port)) &&
      !quorvel_port_switch_input (GST_ELEMENT (self), GST_CAT_DEFAULT, port))
    return GST_FLOW_ERROR;

  while (gst_adapter_available (self->adapter) >= block_size) {
    /* a failed input switch leaves no descriptor that poll could wait on */
    if (G_UNLIKELY (port->handle < 0))
      goto no_handle;

    /* paused meanwhile, its wake-up already drained: holding the preroll
     * lock in a wait on the device would block every later state change */
    if (G_UNLIKELY (g_atomic_int_get (&self->paused))) {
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
    } else if (ret == 0) {
      goto eos;
    } else if (err != EINTR && err != EAGAIN) {
      goto write_failed;
    }
    /* interrupted or not ready after all: wait again, same bytes */
  }
  return GST_FLOW_OK;

  /* ERRORS */
no_handle:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        g_strdup_printf ("no device handle (%d)", port->handle));
    return GST_FLOW_ERROR;
  }
poll_failed:
  {
    err = errno;
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        g_strdup_printf ("poll failed %d: %s (%d)", ret, g_strerror (err),
            err));
    return GST_FLOW_ERROR;
  }
device_failed:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        quorvel_wake_channel_device_failure (revents));
    return GST_FLOW_ERROR;
  }
eos:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        g_strdup ("write failed: EOS"));
    return GST_FLOW_ERROR;
  }
write_failed:
  {
    QUORVEL_ELEMENT_ERROR (self, GST_CAT_DEFAULT, WRITE, NULL,
        g_strdup_printf ("write failed %d: %s (%d)", ret, g_strerror (err),
            err));
    return GST_FLOW_ERROR;
  }
}
