/* The port as both elements drive it: the settings that the "device" and
 * "inputtype" properties write, the state that start opens and stop closes,
 * the input switch, the wait on the device (with its watch for a port that
 * stopped) and the wake-up of a waiting streaming call. */
#ifndef QUORVEL_PORT_H
#define QUORVEL_PORT_H

#include <gst/gst.h>
#include <pthread.h>

#include "quorvel.h"
#include "quorvelstall.h"
#include "wakechannel.h"

G_BEGIN_DECLS

#define QUORVEL_DEFAULT_DEVICE "/dev/quorvel1"
#define QUORVEL_DEFAULT_BLOCK_SIZE 2048

/* the rates the port runs at; playback at one only */
#define QUORVEL_PORT_RATES "8000, 16000 or 32000"
#define QUORVEL_PLAYBACK_RATE 16000

static inline gboolean
quorvel_port_rate_supported (gint rate)
{
  return rate == 8000 || rate == 16000 || rate == 32000;
}

/* the lowest port rate at or above `rate`, else the highest */
static inline gint
quorvel_port_rate_above (gint rate)
{
  return rate <= 8000 ? 8000 : rate <= 16000 ? 16000 : 32000;
}

/* InputType */
#define QUORVEL_INPUT_NONE 0
#define QUORVEL_INPUT_LINE 1
#define QUORVEL_INPUT_MIC 2

typedef struct {
  /* settings, written by application threads */
  gchar *device;                /* under the element's object lock */
  gint input_type;              /* atomic */

  /* state, from start to stop (streaming thread only in between) */
  DeviceParams open_params;     /* written under lock */
  gint handle;
  gint block_size;              /* written under lock */
  gint wake_read_fd;
  gint wake_write_fd;           /* used and closed under lock */
  gint applied_input_type;
  QuorvelStall stall;           /* streaming thread */

  /* orders unlock and unlock_stop, which may run on any thread, against
   * start and stop; never held across a wait. A POSIX mutex, not a GMutex:
   * ThreadSanitizer sees what it intercepts, and a GMutex is a bare futex */
  pthread_mutex_t lock;
} QuorvelPort;

void quorvel_port_init (QuorvelPort * port);
/* releases the path; may run more than once (dispose) */
void quorvel_port_clear (QuorvelPort * port);
/* once, from finalize */
void quorvel_port_finalize (QuorvelPort * port);

/* "device" and "inputtype", installed with ids first_id and first_id + 1 */
void quorvel_port_install_properties (GObjectClass * klass, guint first_id);
/* FALSE for an id that is not one of the two */
gboolean quorvel_port_set_property (GObject * object, GstDebugCategory * cat,
    QuorvelPort * port, guint first_id, guint prop_id, const GValue * value);
gboolean quorvel_port_get_property (GObject * object, QuorvelPort * port,
    guint first_id, guint prop_id, GValue * value);

gchar *quorvel_port_dup_device (GstObject * obj, QuorvelPort * port);

/* logs "start"; block size, open, close-on-exec, applied input reset,
 * wake-up channel, then one line with the device, rate, block size and
 * `mode` (the element's own settings); posts its RESOURCE/OPEN_READ error
 * and answers FALSE on failure */
gboolean quorvel_port_start (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, const DeviceParams * params, const gchar * mode);
/* logs "stop", closes the channel, then the device; a failed close is
 * logged at WARNING and the handle released all the same: answers TRUE */
gboolean quorvel_port_stop (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port);

/* applies a changed input; FALSE when it failed, with the RESOURCE error
 * of `code` (READ or WRITE) posted */
gboolean quorvel_port_switch_input (GstElement * element,
    GstDebugCategory * cat, QuorvelPort * port, gint code);

/* block size and open parameters as start left them, read under the lock
 * (for queries on other threads); FALSE while nothing is open */
gboolean quorvel_port_get_open (QuorvelPort * port, gint * block_size,
    DeviceParams * params);

/* the streaming call's wait on the device for `events` (POLLIN for
 * capture, POLLOUT for playback), at most timeout_ms (-1: no limit), as
 * quorvel_wake_channel_wait_timed answers it. A port that moves nothing
 * for 2 s while PLAYING gets a RESOURCE warning naming the device and how
 * long (again each minute it stays silent), and a note (INFO) once it moves
 * data again; the waits are bounded for that, and go on where the caller's
 * own bound is further */
static inline QuorvelWaitResult quorvel_port_wait (GstElement * element,
    GstDebugCategory * cat, QuorvelPort * port, gshort events,
    gint timeout_ms, gshort * revents, gint * poll_result);

/* the wait's other turns, after a first wait of `bound` ms answered
 * `waited`: a bound that ran out, a wake-up, a port reported silent */
QuorvelWaitResult quorvel_port_wait_on (GstElement * element,
    GstDebugCategory * cat, QuorvelPort * port, gshort events,
    gint timeout_ms, gint bound, QuorvelWaitResult waited, gshort * revents,
    gint * poll_result);

static inline QuorvelWaitResult
quorvel_port_wait (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port, gshort events, gint timeout_ms, gshort * revents,
    gint * poll_result)
{
  const gint bound = quorvel_stall_bound (&port->stall, timeout_ms);
  const QuorvelWaitResult waited = quorvel_wake_channel_wait_timed
      (port->wake_read_fd, port->handle, events, bound, revents, poll_result);

  /* the port moved data, as it does for nearly every block: inlined, so
   * that this costs a store */
  if (G_LIKELY (waited == QUORVEL_WAIT_READY && (*revents & events) &&
          !port->stall.stalled)) {
    port->stall.left_ms = QUORVEL_STALL_QUIET_MS;
    return waited;
  }
  return quorvel_port_wait_on (element, cat, port, events, timeout_ms, bound,
      waited, revents, poll_result);
}

static inline gboolean
quorvel_port_input_pending (QuorvelPort * port)
{
  return g_atomic_int_get (&port->input_type) != port->applied_input_type;
}

/* the base classes' unlock and unlock_stop; both answer TRUE */
gboolean quorvel_port_unlock (GstElement * element, GstDebugCategory * cat,
    QuorvelPort * port);
gboolean quorvel_port_unlock_stop (QuorvelPort * port);

G_END_DECLS

#endif
