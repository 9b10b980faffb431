/* Stand-in for the maker's device library.
 *
 * A path naming a Unix-domain socket reaches the port emulator (quorvel-port,
 * wire format in quorvelwire.h): capture bytes arrive in chunks stamped with
 * the capture time of their last sample, playback bytes go out as they are,
 * and input switches are requests on a connection of their own.
 *
 * Any other node that open(2) can reach, such as a FIFO or a character
 * device, is driven directly: reads and writes go straight to the descriptor
 * and every read is stamped with CLOCK_MONOTONIC at its completion.
 *
 * Settings (environment):
 *   QUORVEL_RWSIZE  bytes per transfer reported by quorvel_rwsize (default 0)
 */
#include "quorvel.h"
#include "quorvelwire.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace {

namespace wire = quorvel_wire;

/* the emulator answers at once; this only bounds a wedged one */
constexpr int kReplyTimeoutMs = 5000;
/* a small send buffer keeps POLLOUT in step with the port's drain */
constexpr int kPlaybackSndBuf = 4096;

/* one emulator connection; used by one thread at a time (calls on one handle
 * never overlap), looked up under the table lock */
struct Connection {
  DeviceParams params;
  int max_write = 0;
  /* capture: the chunk being read */
  wire::ChunkHeader header {};
  size_t header_have = 0;
  uint32_t chunk_left = 0;
};

std::mutex table_lock;
std::map<int, std::unique_ptr<Connection>> table;
/* table.size (), stored under the table lock after every change: with no
 * connection open, transfers on plain nodes skip the lock and the look-up.
 * A caller holding an emulator handle got it after the store that counted
 * it, so it never reads zero while its own entry exists. */
std::atomic<size_t> open_connections {0};

void
count_connections ()
{
  open_connections.store (table.size (), std::memory_order_release);
}

Connection *
find_connection (int handle)
{
  if (open_connections.load (std::memory_order_acquire) == 0)
    return nullptr;
  std::lock_guard<std::mutex> guard (table_lock);
  auto it = table.find (handle);
  return it == table.end () ? nullptr : it->second.get ();
}

void
stamp_now (struct timeval *tv)
{
  struct timespec ts;

  clock_gettime (CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

bool
is_socket (const char *path)
{
  struct stat st;

  return stat (path, &st) == 0 && S_ISSOCK (st.st_mode);
}

void
close_keep_errno (int fd)
{
  int saved = errno;
  close (fd);
  errno = saved;
}

/* waits for fd to become ready for events; false with errno on failure or
 * time-out */
bool
wait_ready (int fd, short events, int timeout_ms)
{
  struct pollfd p = { fd, events, 0 };
  struct timespec start, now;

  clock_gettime (CLOCK_MONOTONIC, &start);
  for (;;) {
    clock_gettime (CLOCK_MONOTONIC, &now);
    long spent = (now.tv_sec - start.tv_sec) * 1000 +
        (now.tv_nsec - start.tv_nsec) / 1000000;
    int ret = poll (&p, 1, spent >= timeout_ms ? 0 : timeout_ms - spent);
    if (ret > 0)
      return true;
    if (ret == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR)
      return false;
  }
}

bool
transfer_all (int fd, void *buf, size_t len, bool sending)
{
  auto *p = static_cast<char *> (buf);

  while (len > 0) {
    if (!wait_ready (fd, sending ? POLLOUT : POLLIN, kReplyTimeoutMs))
      return false;
    ssize_t n = sending ? send (fd, p, len, MSG_NOSIGNAL | MSG_DONTWAIT) :
        recv (fd, p, len, MSG_DONTWAIT);
    if (n == 0) {
      errno = ECONNRESET;
      return false;
    }
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return false;
    }
    p += n;
    len -= n;
  }
  return true;
}

/* connects to the emulator and exchanges Hello and Reply: the connected,
 * non-blocking socket, or -1 with errno */
int
handshake (const char *path, const wire::Hello & hello, wire::Reply * reply)
{
  struct sockaddr_un addr {};

  if (strlen (path) >= sizeof (addr.sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  strcpy (addr.sun_path, path);

  /* blocking only for the connect, which waits while the emulator's
   * backlog is full */
  int fd = socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  if (hello.kind == wire::kOpen && hello.params[3] == wire::kPlayback) {
    int size = kPlaybackSndBuf;
    setsockopt (fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof (size));
  }
  int ret;
  while ((ret = connect (fd, reinterpret_cast<struct sockaddr *> (&addr),
              sizeof (addr))) < 0 && errno == EINTR) {
  }
  if (ret < 0 || fcntl (fd, F_SETFL, O_NONBLOCK) < 0) {
    close_keep_errno (fd);
    return -1;
  }
  wire::Hello out = hello;
  if (!transfer_all (fd, &out, sizeof (out), true) ||
      !transfer_all (fd, reply, sizeof (*reply), false)) {
    close_keep_errno (fd);
    return -1;
  }
  if (reply->status != 0) {
    close (fd);
    errno = reply->status;
    return -1;
  }
  return fd;
}

wire::Hello
make_hello (wire::Kind kind, const DeviceParams * params, int selection)
{
  wire::Hello hello {};

  hello.magic = wire::kMagic;
  hello.kind = kind;
  hello.params[0] = params->rate;
  hello.params[1] = params->param1;
  hello.params[2] = params->param2;
  hello.params[3] = params->param3;
  hello.selection = selection;
  return hello;
}

/* the capture time of the last byte read from the current chunk: the
 * chunk's time less the samples still to come */
void
stamp_chunk (const Connection & c, struct timeval *tv)
{
  const int64_t rate = c.params.rate > 0 ? c.params.rate : 1;
  const int64_t samples_left = c.chunk_left / 2;
  int64_t usec = c.header.tv_sec * 1000000 + c.header.tv_usec -
      samples_left * 1000000 / rate;

  tv->tv_sec = usec / 1000000;
  tv->tv_usec = usec % 1000000;
}

int
socket_read (Connection & c, int handle, char *dest, int count,
    struct timeval *tv)
{
  int stored = 0;
  ssize_t n = -1;

  while (stored < count) {
    if (c.chunk_left == 0) {
      auto *h = reinterpret_cast<char *> (&c.header);
      n = recv (handle, h + c.header_have,
          sizeof (c.header) - c.header_have, MSG_DONTWAIT);
      if (n <= 0)
        break;
      c.header_have += n;
      if (c.header_have < sizeof (c.header))
        continue;
      c.header_have = 0;
      c.chunk_left = c.header.length;
      continue;
    }
    size_t want = static_cast<size_t> (count - stored);
    if (want > c.chunk_left)
      want = c.chunk_left;
    n = recv (handle, dest + stored, want, MSG_DONTWAIT);
    if (n <= 0)
      break;
    stored += n;
    c.chunk_left -= n;
    if (tv)
      stamp_chunk (c, tv);
  }
  /* what was stored counts; the end or the error shows on the next call */
  if (stored > 0)
    return stored;
  return n == 0 ? 0 : -1;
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
quorvel_open (DeviceParams * params, const char *path)
{
  if (!path || !params) {
    errno = EINVAL;
    return -1;
  }
  if (!is_socket (path))
    return open (path, O_RDWR | O_NONBLOCK | O_CLOEXEC);

  wire::Reply reply {};
  int fd = handshake (path, make_hello (wire::kOpen, params, -1), &reply);
  if (fd < 0)
    return -1;

  auto c = std::make_unique<Connection> ();
  c->params = *params;
  c->max_write = reply.max_write;
  std::lock_guard<std::mutex> guard (table_lock);
  table[fd] = std::move (c);
  count_connections ();
  return fd;
}

int
quorvel_set_input_type (DeviceParams * params, const char *path, int handle,
    int selection, int)
{
  /* a plain node has one input: keep the handle */
  if (!find_connection (handle))
    return handle;

  wire::Reply reply {};
  int fd = path && params ? handshake (path, make_hello (wire::kSwitch,
          params, selection), &reply) : (errno = EINVAL, -1);
  int moved = fd < 0 ? -1 : fcntl (handle, F_DUPFD_CLOEXEC, 0);
  if (fd >= 0)
    close (fd);

  /* the caller lets go of the old handle either way: a failure leaves no
   * handle, a success a new one on the same connection */
  std::unique_lock<std::mutex> guard (table_lock);
  auto it = table.find (handle);
  std::unique_ptr<Connection> c = std::move (it->second);
  table.erase (it);
  if (moved >= 0)
    table[moved] = std::move (c);
  count_connections ();
  guard.unlock ();
  close_keep_errno (handle);
  return moved;
}

int
quorvel_read (int handle, void *dest, int count, struct timeval *tv)
{
  Connection *c = find_connection (handle);

  if (c)
    return socket_read (*c, handle, static_cast<char *> (dest), count, tv);

  ssize_t n = read (handle, dest, count);
  if (n > 0 && tv)
    stamp_now (tv);
  return static_cast<int> (n);
}

int
quorvel_write (int handle, const void *data, int count)
{
  Connection *c = find_connection (handle);

  if (!c)
    return static_cast<int> (write (handle, data, count));
  if (c->max_write > 0 && count > c->max_write)
    count = c->max_write;
  /* a port that went away is an error, not a signal */
  return static_cast<int> (send (handle, data, count,
          MSG_NOSIGNAL | MSG_DONTWAIT));
}

int
quorvel_close (int handle)
{
  if (open_connections.load (std::memory_order_acquire) != 0) {
    std::lock_guard<std::mutex> guard (table_lock);
    table.erase (handle);
    count_connections ();
  }
  return close (handle);
}

}
