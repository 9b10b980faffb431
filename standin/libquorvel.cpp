/* Stand-in for the maker's device library. It drives any node that open(2)
 * can reach, such as a FIFO or a character device: reads and writes go
 * straight to the descriptor and every read is stamped with CLOCK_MONOTONIC
 * at its completion.
 *
 * Settings (environment):
 *   QUORVEL_RWSIZE  bytes per transfer reported by quorvel_rwsize (default 0)
 */
#include "quorvel.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

namespace {

void
stamp_now (struct timeval *tv)
{
  struct timespec ts;

  clock_gettime (CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

}  // namespace

extern "C" {

int
quorvel_rwsize (void)
{
  const char *setting = getenv ("QUORVEL_RWSIZE");

  if (!setting || !*setting)
    return 0;
  char *end = nullptr;
  long size = strtol (setting, &end, 10);
  if (*end != '\0' || size < 0 || size > (1 << 24))
    return 0;
  return static_cast<int> (size);
}

int
quorvel_open (DeviceParams *, const char *path)
{
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return open (path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
}

int
quorvel_set_input_type (DeviceParams *, const char *, int handle, int, int)
{
  /* a plain node has one input: keep the handle */
  return handle;
}

int
quorvel_read (int handle, void *dest, int count, struct timeval *tv)
{
  ssize_t n = read (handle, dest, count);

  if (n > 0 && tv)
    stamp_now (tv);
  return static_cast<int> (n);
}

int
quorvel_write (int handle, const void *data, int count)
{
  return static_cast<int> (write (handle, data, count));
}

int
quorvel_close (int handle)
{
  return close (handle);
}

}
