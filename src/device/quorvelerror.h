/* How both elements report a failure: a RESOURCE error on the bus, each
 * string also logged at WARNING as "error: %s"; and the texts of the
 * streaming failures, built once for the source's reads and the sink's
 * writes. */
#ifndef QUORVEL_ERROR_H
#define QUORVEL_ERROR_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* takes text and debug (either may be NULL) */
void quorvel_post_error (GstElement * element, GstDebugCategory * cat,
    gint code, gchar * text, gchar * debug, const gchar * file,
    const gchar * function, gint line);

#define QUORVEL_ELEMENT_ERROR(el, cat, code, text, debug)                 \
  quorvel_post_error (GST_ELEMENT (el), cat, GST_RESOURCE_ERROR_##code,   \
      text, debug, __FILE__, GST_FUNCTION, __LINE__)

/* "read" or "write" names the transfer in the texts below */
gchar *quorvel_poll_failed_text (gint ret, gint err);
gchar *quorvel_transfer_failed_text (const gchar * transfer, gint ret,
    gint err);
gchar *quorvel_transfer_eos_text (const gchar * transfer);
gchar *quorvel_no_handle_text (gint handle);
gchar *quorvel_poll_flags_text (gshort revents);

G_END_DECLS

#endif
