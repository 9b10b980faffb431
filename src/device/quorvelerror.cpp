/* Error posting and the streaming failures' texts, shared by both
 * elements. */
#include "quorvelerror.h"

#include <poll.h>

void
quorvel_post_error (GstElement * element, GstDebugCategory * cat, gint code,
    gchar * text, gchar * debug, const gchar * file, const gchar * function,
    gint line)
{
  if (text && *text)
    GST_CAT_WARNING_OBJECT (cat, element, "error: %s", text);
  if (debug && *debug)
    GST_CAT_WARNING_OBJECT (cat, element, "error: %s", debug);
  gst_element_message_full (element, GST_MESSAGE_ERROR, GST_RESOURCE_ERROR,
      code, text, debug, file, function, line);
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
