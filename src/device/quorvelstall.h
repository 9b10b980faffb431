/* The stall watch: when a port that should move data has moved none for
 * long enough to tell the user. It reads no clock on the way: the waits on
 * the device are bounded by the quiet time the port has left, and a wait
 * that runs out has lasted exactly its bound. The clock is read only when
 * that time is used up and when a port that was reported silent moves data
 * again. */
#ifndef QUORVEL_STALL_H
#define QUORVEL_STALL_H

#include <glib.h>

G_BEGIN_DECLS

/* quiet time in PLAYING before the first warning, and between two */
#define QUORVEL_STALL_QUIET_MS 2000
#define QUORVEL_STALL_REPEAT_MS 60000

typedef struct {
  gint left_ms;                 /* quiet time left before the next look */
  gboolean stalled;             /* warned, and nothing moved since */
  gint64 silent_since;          /* ns, CLOCK_MONOTONIC; while stalled */
  gint64 warned_at;             /* ns, the last warning */
} QuorvelStall;

/* a new start; also a wake-up (a pause, a flush): the quiet time before it
 * does not count */
static inline void
quorvel_stall_restart (QuorvelStall * stall)
{
  stall->left_ms = QUORVEL_STALL_QUIET_MS;
}

static inline void
quorvel_stall_init (QuorvelStall * stall)
{
  quorvel_stall_restart (stall);
  stall->stalled = FALSE;
  stall->silent_since = 0;
  stall->warned_at = 0;
}

/* the bound of the next wait, for a caller that waits at most timeout_ms
 * (-1: no limit) */
static inline gint
quorvel_stall_bound (const QuorvelStall * stall, gint timeout_ms)
{
  return timeout_ms >= 0 && timeout_ms < stall->left_ms ? timeout_ms :
      stall->left_ms;
}

/* a wait of waited_ms ran out with the port quiet: TRUE when the quiet
 * time is used up and quorvel_stall_expired must decide */
static inline gboolean
quorvel_stall_ran_out (QuorvelStall * stall, gint waited_ms)
{
  stall->left_ms -= waited_ms;
  return stall->left_ms <= 0;
}

/* the port moved data: TRUE when it had been reported silent, and the
 * caller then reads the clock for quorvel_stall_recovered */
static inline gboolean
quorvel_stall_moved (QuorvelStall * stall)
{
  stall->left_ms = QUORVEL_STALL_QUIET_MS;
  return G_UNLIKELY (stall->stalled);
}

/* the quiet time is used up at `now` (ns), the element PLAYING for
 * `playing` ns since its last pause (0: not PLAYING): TRUE when a warning
 * is due, with how long the port has been silent in *silent_ns. Only
 * PLAYING time counts, and warnings come a minute apart at the most */
gboolean quorvel_stall_expired (QuorvelStall * stall, gint64 now,
    gint64 playing, gint64 * silent_ns);

/* after quorvel_stall_moved answered TRUE: how long the port was silent */
gint64 quorvel_stall_recovered (QuorvelStall * stall, gint64 now);

G_END_DECLS

#endif
