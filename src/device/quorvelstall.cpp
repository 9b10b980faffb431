/* The stall watch's decisions, taken once its quiet time is used up. */
#include "quorvelstall.h"

namespace {

constexpr gint64 kNsPerMs = 1000000;

/* whole milliseconds, at least one */
gint
ms_from (gint64 ns)
{
  return (gint) MAX ((ns + kNsPerMs - 1) / kNsPerMs, 1);
}

}  // namespace

gboolean
quorvel_stall_expired (QuorvelStall * stall, gint64 now, gint64 playing,
    gint64 * silent_ns)
{
  const gint64 quiet = QUORVEL_STALL_QUIET_MS * kNsPerMs;
  gint64 since;

  /* a paused element's port is not expected to move anything: the quiet
   * time counts from the resume */
  if (playing < quiet) {
    stall->left_ms = playing > 0 ? ms_from (quiet - playing) :
        QUORVEL_STALL_QUIET_MS;
    return FALSE;
  }
  if (!stall->stalled) {
    stall->stalled = TRUE;
    stall->silent_since = now - quiet;
    stall->warned_at = now;
    stall->left_ms = QUORVEL_STALL_REPEAT_MS;
    *silent_ns = quiet;
    return TRUE;
  }
  since = now - stall->warned_at;
  if (since >= QUORVEL_STALL_REPEAT_MS * kNsPerMs) {
    stall->warned_at = now;
    stall->left_ms = QUORVEL_STALL_REPEAT_MS;
    *silent_ns = now - stall->silent_since;
    return TRUE;
  }
  /* a pause or a flush restarted the quiet time since the last warning */
  stall->left_ms = ms_from (QUORVEL_STALL_REPEAT_MS * kNsPerMs - since);
  return FALSE;
}

gint64
quorvel_stall_recovered (QuorvelStall * stall, gint64 now)
{
  stall->stalled = FALSE;
  return now - stall->silent_since;
}
