/* What quorvelsrc and quorvelsink do alike with the device: the settings
 * that properties write, the state that start opens and stop closes, the
 * input switch, and error posting. */
#ifndef QUORVEL_PORT_H
#define QUORVEL_PORT_H

#include <gst/gst.h>

#include "quorvel.h"

G_BEGIN_DECLS

#define QUORVEL_ORIGIN "https://gst-plugins-quorvel.example.org/"
#define QUORVEL_AUTHOR "Quorvel plug-in developers <" QUORVEL_ORIGIN ">"

#define QUORVEL_DEFAULT_DEVICE "/dev/quorvel1"
#define QUORVEL_DEFAULT_BLOCK_SIZE 2048

/* InputType */
#define QUORVEL_INPUT_NONE 0
#define QUORVEL_INPUT_LINE 1
#define QUORVEL_INPUT_MIC 2

/* what gst-inspect shows of an element */
typedef struct {
  const gchar *longname;
  const gchar *klass;
  const gchar *description;
  const gchar *author;
} QuorvelElementDetails;

typedef struct {
  /* settings, written by application threads */
  gchar *device;                /* under the element's object lock */
  gint input_type;              /* atomic */

  /* state, from start to stop (streaming thread only in between) */
  DeviceParams open_params;
  gint handle;
  gint block_size;
  gint wake_read_fd;
  gint wake_write_fd;
  gint applied_input_type;
} QuorvelPort;

void quorvel_port_init (QuorvelPort * port);
void quorvel_port_clear (QuorvelPort * port);

void quorvel_port_set_device (GstObject * obj, QuorvelPort * port,
    const gchar * device);
gchar *quorvel_port_dup_device (GstObject * obj, QuorvelPort * port);
void quorvel_port_set_input_type (GstObject * obj, GstDebugCategory * cat,
    QuorvelPort * port, const gchar * text);
const gchar *quorvel_port_get_input_type (QuorvelPort * port);

/* block size, open, close-on-exec, applied input reset, wake-up channel;
 * posts its RESOURCE/OPEN_READ error and answers FALSE on failure */
gboolean quorvel_port_start (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, const DeviceParams * params);
/* closes the channel, then the device; a failed close is logged at WARNING
 * and the handle released all the same */
void quorvel_port_stop (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port);

/* applies a changed input; FALSE (traced, nothing posted) when the library
 * refused it */
gboolean quorvel_port_switch_input (GstElement * element,
    GstDebugCategory * cat, QuorvelPort * port);

static inline gboolean
quorvel_port_input_pending (QuorvelPort * port)
{
  return g_atomic_int_get (&port->input_type) != port->applied_input_type;
}

void quorvel_port_unlock (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port);
void quorvel_port_unlock_stop (QuorvelPort * port);

/* posts a RESOURCE error, taking text and debug (either may be NULL), and
 * logs each at WARNING as "error: %s" */
void quorvel_post_error (GstElement * element, GstDebugCategory * cat,
    gint code, gchar * text, gchar * debug, const gchar * file,
    const gchar * function, gint line);

#define QUORVEL_ELEMENT_ERROR(el, cat, code, text, debug)                 \
  quorvel_post_error (GST_ELEMENT (el), cat, GST_RESOURCE_ERROR_##code,   \
      text, debug, __FILE__, GST_FUNCTION, __LINE__)

G_END_DECLS

#endif
