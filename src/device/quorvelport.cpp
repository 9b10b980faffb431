/* The port as quorvelsrc and quorvelsink drive it. */
#include "quorvelport.h"
#include "quorvelerror.h"
#include "wakechannel.h"

#include <cerrno>
#include <fcntl.h>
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
