/* The wake-up channel: how another thread ends a streaming call's blocking
 * wait on the device. One byte per unlock; the waiting call consumes one,
 * unlock_stop drains the rest. A descriptor of -1 means no channel is open,
 * and every operation then leaves the descriptors alone. */
#ifndef QUORVEL_WAKE_CHANNEL_H
#define QUORVEL_WAKE_CHANNEL_H

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  QUORVEL_WAIT_READY,           /* the device entry has events */
  QUORVEL_WAIT_WOKEN,           /* a wake-up byte was consumed */
  QUORVEL_WAIT_FAILED           /* poll failed; errno says why */
} QuorvelWaitResult;

/* socketpair, close-on-exec, plus O_NONBLOCK on both ends; FALSE with errno
 * set, leaving the fields untouched */
gboolean quorvel_wake_channel_open (gint * wake_read_fd, gint * wake_write_fd);
void quorvel_wake_channel_close (gint * wake_read_fd, gint * wake_write_fd);
void quorvel_wake_channel_signal (gint wake_write_fd);
void quorvel_wake_channel_drain (gint wake_read_fd);

/* one poll on the device and the channel, repeated on EINTR and EAGAIN; the
 * wake-up is tested first and wins over a ready device */
QuorvelWaitResult quorvel_wake_channel_wait (gint wake_read_fd, gint fd,
    gshort events, gshort * revents, gint * poll_result);

/* the same for at most timeout_ms (-1: no limit, 0: a look without
 * waiting); a time that ran out answers READY with *revents 0 */
QuorvelWaitResult quorvel_wake_channel_wait_timed (gint wake_read_fd, gint fd,
    gshort events, gint timeout_ms, gshort * revents, gint * poll_result);

G_END_DECLS

#endif
