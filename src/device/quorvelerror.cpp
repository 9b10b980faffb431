/* Error posting, the streaming failures' texts and the warnings, shared by
 * both elements. */
#include "quorvelerror.h"
#include "quorvelport.h"

#include <poll.h>

namespace {

/* set on the element by its first error, cleared by its next start; a
 * mark on the object, so that every error path of both elements keeps its
 * one call */
GQuark
posted_quark ()
{
  static gsize quark = 0;

  if (g_once_init_enter (&quark))
    g_once_init_leave (&quark, g_quark_from_static_string ("quorvel-error"));
  return static_cast<GQuark> (quark);
}

/* the element type's debug category, on the type */
GQuark
category_quark ()
{
  static gsize quark = 0;

  if (g_once_init_enter (&quark))
    g_once_init_leave (&quark,
        g_quark_from_static_string ("quorvel-error-category"));
  return static_cast<GQuark> (quark);
}

/* what the base classes post on their own after an error of ours: the
 * flow error GstBaseSrc's loop makes of our GST_FLOW_ERROR, and the
 * fallback of a start that failed */
gboolean
is_follow_up (GstMessage * message)
{
  GError *err = nullptr;
  const GstStructure *details = nullptr;
  gint flow = GST_FLOW_OK;
  gboolean follow_up;

  gst_message_parse_error (message, &err, nullptr);
  gst_message_parse_error_details (message, &details);
  follow_up = (err->domain == GST_CORE_ERROR &&
      err->code == GST_CORE_ERROR_STATE_CHANGE) ||
      (err->domain == GST_STREAM_ERROR && err->code == GST_STREAM_ERROR_FAILED
      && details && gst_structure_get_int (details, "flow-return", &flow) &&
      flow == GST_FLOW_ERROR);
  g_error_free (err);
  return follow_up;
}

gboolean
post_message (GstElement * element, GstMessage * message)
{
  GstElementClass *parent = GST_ELEMENT_CLASS (g_type_class_peek_parent
      (G_OBJECT_GET_CLASS (element)));

  if (G_UNLIKELY (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR &&
          GST_MESSAGE_SRC (message) == GST_OBJECT_CAST (element) &&
          quorvel_error_posted (element) && is_follow_up (message))) {
    GstDebugCategory *cat = static_cast<GstDebugCategory *>
        (g_type_get_qdata (G_OBJECT_TYPE (element), category_quark ()));

    GST_CAT_DEBUG_OBJECT (cat, element, "not posting %" GST_PTR_FORMAT
        ": our own error said why", message);
    gst_message_unref (message);
    return FALSE;
  }
  return parent->post_message (element, message);
}

}  // namespace

void
quorvel_error_class_init (GstElementClass * klass, GstDebugCategory * cat)
{
  g_type_set_qdata (G_TYPE_FROM_CLASS (klass), category_quark (), cat);
  klass->post_message = post_message;
}

void
quorvel_error_rearm (GstElement * element)
{
  g_object_set_qdata (G_OBJECT (element), posted_quark (), nullptr);
}

gboolean
quorvel_error_posted (GstElement * element)
{
  return g_object_get_qdata (G_OBJECT (element), posted_quark ()) != nullptr;
}

void
quorvel_post_error (GstElement * element, GstDebugCategory * cat, gint code,
    gchar * text, gchar * debug, const gchar * file, const gchar * function,
    gint line)
{
  /* marked in one step: the streaming thread and a state change may both
   * fail at once */
  if (G_UNLIKELY (!g_object_replace_qdata (G_OBJECT (element),
              posted_quark (), nullptr, GINT_TO_POINTER (1), nullptr,
              nullptr))) {
    /* the failure was told once: this is its aftermath */
    GST_CAT_DEBUG_OBJECT (cat, element, "after the error: %s",
        debug && *debug ? debug : GST_STR_NULL (text));
    g_free (text);
    g_free (debug);
    return;
  }
  if (text && *text)
    GST_CAT_WARNING_OBJECT (cat, element, "error: %s", text);
  if (debug && *debug)
    GST_CAT_WARNING_OBJECT (cat, element, "error: %s", debug);
  gst_element_message_full (element, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
      code, text, debug, file, function, line);
}

void
quorvel_post_message (GstElement * element, GstDebugCategory * cat,
    GstMessageType type, GQuark domain, gint code, gchar * text,
    gchar * debug, const gchar * file, const gchar * function, gint line)
{
  if (type == GST_MESSAGE_WARNING)
    GST_CAT_WARNING_OBJECT (cat, element, "warning: %s", GST_STR_NULL (text));
  else
    GST_CAT_INFO_OBJECT (cat, element, "info: %s", GST_STR_NULL (text));
  gst_element_message_full (element, type, domain, code, text, debug, file,
      function, line);
}

gchar *
quorvel_poll_failed_text (gint ret, gint err)
{
  return g_strdup_printf ("poll failed %d: %s (%d)", ret, g_strerror (err),
      err);
}

gchar *
quorvel_transfer_failed_text (const gchar * transfer, gint ret, gint err)
{
  return g_strdup_printf ("%s failed %d: %s (%d)", transfer, ret,
      g_strerror (err), err);
}

gchar *
quorvel_transfer_eos_text (const gchar * transfer)
{
  return g_strdup_printf ("%s failed: EOS", transfer);
}

gchar *
quorvel_no_handle_text (gint handle)
{
  return g_strdup_printf ("no device handle (%d)", handle);
}

gchar *
quorvel_poll_flags_text (gshort revents)
{
  return g_strdup_printf ("poll reported%s%s%s on the device",
      (revents & POLLERR) ? " POLLERR" : "",
      (revents & POLLHUP) ? " POLLHUP" : "",
      (revents & POLLNVAL) ? " POLLNVAL" : "");
}

void
quorvel_warn_caps_rate (GstElement * element, GstDebugCategory * cat,
    gboolean capture, gint caps_rate, gint port_rate)
{
  gchar *text;

  if (!capture) {
    text = g_strdup_printf ("caps ask for %d Hz but the port plays %d Hz "
        "only: resample to %d Hz before quorvelsink (audioresample ! "
        "audio/x-raw,rate=%d)", caps_rate, port_rate, port_rate, port_rate);
  } else if (quorvel_port_rate_supported (caps_rate)) {
    text = g_strdup_printf ("caps ask for %d Hz but the port runs at "
        QUORVEL_PORT_RATES " Hz (opened at %d): set rate=%d on quorvelsrc",
        caps_rate, port_rate, caps_rate);
  } else {
    /* the nearest port rate that loses nothing, resampled to what the caps
     * want */
    const gint capture_at = quorvel_port_rate_above (caps_rate);

    text = g_strdup_printf ("caps ask for %d Hz but the port runs at "
        QUORVEL_PORT_RATES " Hz (opened at %d): set rate=%d on quorvelsrc "
        "and in the caps after it, then audioresample to %d Hz", caps_rate,
        port_rate, capture_at, caps_rate);
  }
  quorvel_post_message (element, cat, GST_MESSAGE_WARNING, GST_STREAM_ERROR,
      GST_STREAM_ERROR_FORMAT, text, nullptr, __FILE__, GST_FUNCTION,
      __LINE__);
}
