/* The port as quorvelsrc and quorvelsink drive it. */
#include "quorvelport.h"
#include "quorvelerror.h"
#include "wakechannel.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <utility>

void
quorvel_port_init (QuorvelPort * port)
{
  port->device = g_strdup (QUORVEL_DEFAULT_DEVICE);
  port->input_type = QUORVEL_INPUT_LINE;
  port->open_params = DeviceParams { 0, 0, 0, 0 };
  port->handle = -1;
  port->block_size = 0;
  port->wake_read_fd = -1;
  port->wake_write_fd = -1;
  port->applied_input_type = QUORVEL_INPUT_NONE;
  quorvel_stall_init (&port->stall);
  pthread_mutex_init (&port->lock, nullptr);
}

void
quorvel_port_clear (QuorvelPort * port)
{
  g_clear_pointer (&port->device, g_free);
}

void
quorvel_port_finalize (QuorvelPort * port)
{
  quorvel_port_clear (port);
  pthread_mutex_destroy (&port->lock);
}

gchar *
quorvel_port_dup_device (GstObject * obj, QuorvelPort * port)
{
  gchar *copy;

  GST_OBJECT_LOCK (obj);
  copy = g_strdup (port->device);
  GST_OBJECT_UNLOCK (obj);
  return copy;
}

namespace {

enum {
  PORT_PROP_DEVICE,
  PORT_PROP_INPUTTYPE,
};

void
set_device (GstObject * obj, QuorvelPort * port, const gchar * device)
{
  gchar *copy = g_strdup (device);

  GST_OBJECT_LOCK (obj);
  std::swap (port->device, copy);
  GST_OBJECT_UNLOCK (obj);
  g_free (copy);
}

void
set_input_type (GstObject * obj, GstDebugCategory * cat, QuorvelPort * port,
    const gchar * text)
{
  GST_CAT_DEBUG_OBJECT (cat, obj, "Input type: %s", GST_STR_NULL (text));
  g_atomic_int_set (&port->input_type,
      text && g_ascii_strcasecmp (text, "mic") == 0 ?
      QUORVEL_INPUT_MIC : QUORVEL_INPUT_LINE);
}

const gchar *
get_input_type (QuorvelPort * port)
{
  return g_atomic_int_get (&port->input_type) == QUORVEL_INPUT_MIC ?
      "mic" : "line";
}

}  // namespace

void
quorvel_port_install_properties (GObjectClass * klass, guint first_id)
{
  g_object_class_install_property (klass, first_id + PORT_PROP_DEVICE,
      g_param_spec_string ("device", "Device", "quorvel device",
          QUORVEL_DEFAULT_DEVICE,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (klass, first_id + PORT_PROP_INPUTTYPE,
      g_param_spec_string ("inputtype", "Input Type",
          "Select microphone ('mic') or line-in ('line') input.", "line",
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
}

gboolean
quorvel_port_set_property (GObject * object, GstDebugCategory * cat,
    QuorvelPort * port, guint first_id, guint prop_id, const GValue * value)
{
  switch (prop_id - first_id) {
    case PORT_PROP_DEVICE:
      set_device (GST_OBJECT (object), port, g_value_get_string (value));
      return TRUE;
    case PORT_PROP_INPUTTYPE:
      set_input_type (GST_OBJECT (object), cat, port,
          g_value_get_string (value));
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean
quorvel_port_get_property (GObject * object, QuorvelPort * port,
    guint first_id, guint prop_id, GValue * value)
{
  switch (prop_id - first_id) {
    case PORT_PROP_DEVICE:
      g_value_take_string (value,
          quorvel_port_dup_device (GST_OBJECT (object), port));
      return TRUE;
    case PORT_PROP_INPUTTYPE:
      g_value_set_string (value, get_input_type (port));
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean
quorvel_port_start (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, const DeviceParams * params, const gchar * mode)
{
  gchar *device;
  int rwsize, err, read_fd = -1, write_fd = -1;

  GST_CAT_DEBUG_OBJECT (cat, element, "start");
  /* a new run: it may fail, and its port stall, anew */
  quorvel_error_rearm (element);
  quorvel_stall_init (&port->stall);
  device = quorvel_port_dup_device (GST_OBJECT (element), port);
  if (G_UNLIKELY (device == NULL))
    goto no_device;

  rwsize = quorvel_rwsize ();
  if (G_UNLIKELY (rwsize < 0)) {
    /* outside what the library promises; a negative size would break
     * every allocation */
    GST_CAT_WARNING_OBJECT (cat, element,
        "device library reported transfer size %d, using %d", rwsize,
        QUORVEL_DEFAULT_BLOCK_SIZE);
    rwsize = 0;
  }
  pthread_mutex_lock (&port->lock);
  port->block_size = rwsize == 0 ? QUORVEL_DEFAULT_BLOCK_SIZE : rwsize;
  port->open_params = *params;
  pthread_mutex_unlock (&port->lock);

  port->handle = quorvel_open (&port->open_params, device);
  if (port->handle < 0)
    goto open_failed;

  (void) fcntl (port->handle, F_SETFD, FD_CLOEXEC);
  port->applied_input_type = QUORVEL_INPUT_NONE;

  if (!quorvel_wake_channel_open (&read_fd, &write_fd))
    goto socketpair_failed;
  pthread_mutex_lock (&port->lock);
  port->wake_read_fd = read_fd;
  port->wake_write_fd = write_fd;
  pthread_mutex_unlock (&port->lock);

  GST_CAT_DEBUG_OBJECT (cat, element, "device %s, rate %d Hz, blocks of %d "
      "bytes, %s", device, params->rate, port->block_size, mode);
  g_free (device);
  return TRUE;

  /* ERRORS */
no_device:
  {
    /* the maker's library may not survive a NULL path; no path names no
     * node, as open ("") answers */
    err = ENOENT;
    port->handle = -1;
    goto open_error;
  }
open_failed:
  err = errno;
open_error:
  {
    QUORVEL_ELEMENT_ERROR (element, cat, OPEN_READ,
        g_strdup_printf ("Unable to open device %s: %s", GST_STR_NULL (device),
            g_strerror (err)), NULL);
    g_free (device);
    return FALSE;
  }
socketpair_failed:
  {
    err = errno;
    QUORVEL_ELEMENT_ERROR (element, cat, OPEN_READ,
        g_strdup_printf ("socketpair failed: %s", g_strerror (err)), NULL);
    (void) quorvel_close (port->handle);
    port->handle = -1;
    g_free (device);
    return FALSE;
  }
}

gboolean
quorvel_port_get_open (QuorvelPort * port, gint * block_size,
    DeviceParams * params)
{
  pthread_mutex_lock (&port->lock);
  *block_size = port->block_size;
  *params = port->open_params;
  pthread_mutex_unlock (&port->lock);
  return *block_size > 0;
}

gboolean
quorvel_port_stop (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port)
{
  int ret, err;

  GST_CAT_DEBUG_OBJECT (cat, element, "stop");
  /* an unlock on another thread must not write into a closed (and maybe
   * reused) descriptor */
  pthread_mutex_lock (&port->lock);
  quorvel_wake_channel_close (&port->wake_read_fd, &port->wake_write_fd);
  pthread_mutex_unlock (&port->lock);
  /* a failed open or input switch left nothing to close */
  if (port->handle < 0)
    return TRUE;
  ret = quorvel_close (port->handle);
  err = errno;
  port->handle = -1;
  /* the handle is released either way, and a failed stop would leave a
   * pipeline that cannot reach NULL */
  if (G_UNLIKELY (ret != 0))
    GST_CAT_WARNING_OBJECT (cat, element, "close failed %d: %s (%d)", ret,
        g_strerror (err), err);
  return TRUE;
}

gboolean
quorvel_port_switch_input (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, gint code)
{
  gchar *device;
  gint handle, err;

  /* taken before the call, so a refused input is not retried */
  port->applied_input_type = g_atomic_int_get (&port->input_type);

  /* after a refused switch there is no handle to switch; the streaming
   * call reports the missing handle */
  if (port->handle < 0)
    return TRUE;

  /* a copy: the application may replace the path meanwhile */
  device = quorvel_port_dup_device (GST_OBJECT (element), port);
  if (G_UNLIKELY (device == NULL)) {
    /* as start refuses it; the open handle stays for stop to close */
    err = ENOENT;
    goto failed;
  }
  handle = quorvel_set_input_type (&port->open_params, device, port->handle,
      port->applied_input_type == QUORVEL_INPUT_MIC ? 0 : 1, 2);
  err = errno;
  g_free (device);
  port->handle = handle;
  if (handle < 0)
    goto failed;

  /* as start marks the one it opens */
  (void) fcntl (handle, F_SETFD, FD_CLOEXEC);
  return TRUE;

failed:
  {
    const gchar *input =
        port->applied_input_type == QUORVEL_INPUT_MIC ? "mic" : "line";

    GST_CAT_DEBUG_OBJECT (cat, element, "input type failed");
    /* the element that answers the flow error says why */
    /* the library may fail without saying why */
    quorvel_post_error (element, cat, code, NULL, err ?
        g_strdup_printf ("input switch to %s failed: %s (%d)", input,
            g_strerror (err), err) :
        g_strdup_printf ("input switch to %s failed", input), __FILE__,
        GST_FUNCTION, __LINE__);
    return FALSE;
  }
}

gboolean
quorvel_port_unlock (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port)
{
  GST_CAT_DEBUG_OBJECT (cat, element, "unlock");
  pthread_mutex_lock (&port->lock);
  quorvel_wake_channel_signal (port->wake_write_fd);
  pthread_mutex_unlock (&port->lock);
  return TRUE;
}

gboolean
quorvel_port_unlock_stop (QuorvelPort * port)
{
  pthread_mutex_lock (&port->lock);
  quorvel_wake_channel_drain (port->wake_read_fd);
  pthread_mutex_unlock (&port->lock);
  return TRUE;
}

namespace {

gint64
monotonic_now ()
{
  struct timespec ts;

  (void) clock_gettime (CLOCK_MONOTONIC, &ts);
  return static_cast<gint64> (ts.tv_sec) * GST_SECOND + ts.tv_nsec;
}

/* what the port does for this element, for the messages */
const gchar *
moves (gshort events)
{
  return events == POLLIN ? "delivered" : "taken";
}

/* ns the element has been PLAYING since its last pause, on its clock: the
 * running time now less the one at which it paused, which the resume
 * carries on from; 0 when not PLAYING, G_MAXINT64 where there is no telling */
gint64
playing_for (GstElement * element)
{
  GstClockTime base, paused_at, now;
  GstClock *clock;
  gboolean playing;

  GST_OBJECT_LOCK (element);
  playing = GST_STATE (element) == GST_STATE_PLAYING;
  base = GST_ELEMENT_CAST (element)->base_time;
  paused_at = GST_ELEMENT_START_TIME (element);
  clock = element->clock ? GST_CLOCK (gst_object_ref (element->clock)) :
      nullptr;
  GST_OBJECT_UNLOCK (element);
  if (!playing) {
    g_clear_pointer (&clock, gst_object_unref);
    return 0;
  }
  if (!clock)
    return G_MAXINT64;
  now = gst_clock_get_time (clock);
  gst_object_unref (clock);
  if (!GST_CLOCK_TIME_IS_VALID (paused_at) || now < base + paused_at)
    return G_MAXINT64;
  return static_cast<gint64> (now - base - paused_at);
}

[[gnu::noinline]] void
stall_expired (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, gshort events)
{
  gint64 silent = 0;
  gchar *device;

  if (!quorvel_stall_expired (&port->stall, monotonic_now (),
          playing_for (element), &silent))
    return;

  device = quorvel_port_dup_device (GST_OBJECT (element), port);
  quorvel_post_message (element, cat, GST_MESSAGE_WARNING, GST_RESOURCE_ERROR,
      events == POLLIN ? GST_RESOURCE_ERROR_READ : GST_RESOURCE_ERROR_WRITE,
      g_strdup_printf ("the port %s has %s nothing for %" G_GINT64_FORMAT
          " s", GST_STR_NULL (device), moves (events), silent / GST_SECOND),
      g_strdup ("still waiting for it: a port whose clock stopped or whose "
          "cable came loose looks like this"), __FILE__, GST_FUNCTION,
      __LINE__);
  g_free (device);
}

[[gnu::noinline]] void
stall_over (GstElement * element, GstDebugCategory * cat, QuorvelPort * port,
    gshort events)
{
  const gint64 silent = quorvel_stall_recovered (&port->stall,
      monotonic_now ());
  gchar *device = quorvel_port_dup_device (GST_OBJECT (element), port);
  gchar *text = g_strdup_printf ("the port %s has %s data again, after "
      "%.1f s without", GST_STR_NULL (device), moves (events),
      silent / 1e9);

  /* gst-launch-1.0 prints a note's debug string only */
  quorvel_post_message (element, cat, GST_MESSAGE_INFO, GST_RESOURCE_ERROR,
      events == POLLIN ? GST_RESOURCE_ERROR_READ : GST_RESOURCE_ERROR_WRITE,
      text, g_strdup (text), __FILE__, GST_FUNCTION, __LINE__);
  g_free (device);
}

}  // namespace

QuorvelWaitResult
quorvel_port_wait_on (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, gshort events, gint timeout_ms, gint bound,
    QuorvelWaitResult waited, gshort * revents, gint * poll_result)
{
  QuorvelStall *stall = &port->stall;

  for (;;) {
    if (waited == QUORVEL_WAIT_READY && *revents != 0) {
      if ((*revents & events) && quorvel_stall_moved (stall))
        stall_over (element, cat, port, events);
      return waited;
    }
    if (waited == QUORVEL_WAIT_WOKEN) {
      quorvel_stall_restart (stall);
      return waited;
    }
    if (waited == QUORVEL_WAIT_FAILED)
      return waited;

    /* the bound ran out: a wait that long saw the port quiet throughout */
    if (quorvel_stall_ran_out (stall, bound))
      stall_expired (element, cat, port, events);
    if (timeout_ms >= 0) {
      timeout_ms -= bound;
      if (timeout_ms <= 0)
        return QUORVEL_WAIT_READY;
    }
    bound = quorvel_stall_bound (stall, timeout_ms);
    waited = quorvel_wake_channel_wait_timed (port->wake_read_fd,
        port->handle, events, bound, revents, poll_result);
  }
}
