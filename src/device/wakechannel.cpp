/* The wake-up channel shared by quorvelsrc and quorvelsink. */
#include "wakechannel.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr char kWakeByte = 'u';
}

gboolean
quorvel_wake_channel_open (gint * wake_read_fd, gint * wake_write_fd)
{
  int fds[2];

  /* close-on-exec from the start: a program the application starts must
   * not inherit the channel */
  if (socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) < 0)
    return FALSE;

  /* the status flags become exactly O_NONBLOCK; nothing else is set on a
   * new pair */
  (void) fcntl (fds[0], F_SETFL, O_NONBLOCK);
  (void) fcntl (fds[1], F_SETFL, O_NONBLOCK);
  *wake_read_fd = fds[0];
  *wake_write_fd = fds[1];
  return TRUE;
}

void
quorvel_wake_channel_close (gint * wake_read_fd, gint * wake_write_fd)
{
  if (*wake_read_fd >= 0)
    (void) close (*wake_read_fd);
  if (*wake_write_fd >= 0)
    (void) close (*wake_write_fd);
  /* a stale number would let a later unlock write into a reused descriptor */
  *wake_read_fd = -1;
  *wake_write_fd = -1;
}

void
quorvel_wake_channel_signal (gint wake_write_fd)
{
  if (wake_write_fd < 0)
    return;
  (void) !write (wake_write_fd, &kWakeByte, 1);
}

void
quorvel_wake_channel_drain (gint wake_read_fd)
{
  char scratch;

  if (wake_read_fd < 0)
    return;
  /* non-blocking: ends with EAGAIN once empty */
  while (read (wake_read_fd, &scratch, 1) == 1) {
  }
}

namespace {

/* inlined into both waits: the untimed one costs what it always did */
inline QuorvelWaitResult
wait_on (gint wake_read_fd, gint fd, gshort events, gint timeout_ms,
    gshort * revents, gint * poll_result)
{
  for (;;) {
    struct pollfd set[2] = {
      {fd, events, 0},
      {wake_read_fd, POLLIN, 0},
    };
    int ret = poll (set, 2, timeout_ms);

    if (G_UNLIKELY (ret < 0)) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      *poll_result = ret;
      return QUORVEL_WAIT_FAILED;
    }
    if (G_UNLIKELY (set[1].revents & POLLIN)) {
      char scratch;
      (void) !read (wake_read_fd, &scratch, 1);
      return QUORVEL_WAIT_WOKEN;
    }
    /* a time that ran out leaves the entry without events */
    *revents = set[0].revents;
    return QUORVEL_WAIT_READY;
  }
}

}  // namespace

QuorvelWaitResult
quorvel_wake_channel_wait (gint wake_read_fd, gint fd, gshort events,
    gshort * revents, gint * poll_result)
{
  return wait_on (wake_read_fd, fd, events, -1, revents, poll_result);
}

QuorvelWaitResult
quorvel_wake_channel_wait_timed (gint wake_read_fd, gint fd, gshort events,
    gint timeout_ms, gshort * revents, gint * poll_result)
{
  return wait_on (wake_read_fd, fd, events, timeout_ms, revents, poll_result);
}
