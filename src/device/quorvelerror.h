/* How both elements report a failure: a RESOURCE error on the bus, each
 * string also logged at WARNING as "error: %s", posted once per failure;
 * the texts of the streaming failures, built once for the source's reads
 * and the sink's writes; and the warnings and notes on the bus that tell
 * the user what to mend. */
#ifndef QUORVEL_ERROR_H
#define QUORVEL_ERROR_H

#include <gst/gst.h>

G_BEGIN_DECLS

/* takes text and debug (either may be NULL). After the element's first
 * error nothing more is posted until quorvel_error_rearm: what it does
 * while it winds down (the end-of-stream completion, the next render or
 * create, the stop) is logged at DEBUG only */
void quorvel_post_error (GstElement * element, GstDebugCategory * cat,
    gint code, gchar * text, gchar * debug, const gchar * file,
    const gchar * function, gint line);

#define QUORVEL_ELEMENT_ERROR(el, cat, code, text, debug)                 \
  quorvel_post_error (GST_ELEMENT (el), cat, GST_RESOURCE_ERROR_##code,   \
      text, debug, __FILE__, GST_FUNCTION, __LINE__)

/* a warning (GST_MESSAGE_WARNING) or a note (GST_MESSAGE_INFO) on the
 * bus, text logged at the same level as "warning: %s" / "info: %s"; takes
 * text and debug */
void quorvel_post_message (GstElement * element, GstDebugCategory * cat,
    GstMessageType type, GQuark domain, gint code, gchar * text,
    gchar * debug, const gchar * file, const gchar * function, gint line);

/* from class_init: the base classes' own follow-ups to an error of ours
 * (GstBaseSrc's "Internal data stream error" for the GST_FLOW_ERROR we
 * answered, the "Failed to start" fallback after a failed start) are not
 * posted, so that one failure is one error on the bus */
void quorvel_error_class_init (GstElementClass * klass,
    GstDebugCategory * cat);
/* a new start: the element may fail again */
void quorvel_error_rearm (GstElement * element);
gboolean quorvel_error_posted (GstElement * element);

/* "read" or "write" names the transfer in the texts below */
gchar *quorvel_poll_failed_text (gint ret, gint err);
gchar *quorvel_transfer_failed_text (const gchar * transfer, gint ret,
    gint err);
gchar *quorvel_transfer_eos_text (const gchar * transfer);
gchar *quorvel_no_handle_text (gint handle);
gchar *quorvel_poll_flags_text (gshort revents);

/* raw-audio caps at caps_rate on a port opened at port_rate: the STREAM
 * FORMAT warning with the port's rates and a mend that works; capture
 * for quorvelsrc, else quorvelsink */
void quorvel_warn_caps_rate (GstElement * element, GstDebugCategory * cat,
    gboolean capture, gint caps_rate, gint port_rate);

G_END_DECLS

#endif
