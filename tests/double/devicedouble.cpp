/* The device double: quorvel_* for unit tests, plus poll() and socketpair()
 * interposed so that their failures can be provoked. */
#include "devicedouble.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

namespace devdouble {
namespace {

constexpr uint64_t kEventfdMax = 0xfffffffffffffffeULL;

// lock guards the other fields. Tests set scripts and switches, the quorvel_* functions use them
// up and log into calls, and changed wakes wait_calls.
struct State {
  std::mutex lock;
  std::condition_variable changed;
  std::map<Op, std::deque<Reply>> scripts;
  std::vector<Call> calls;
  std::set<int> open_fds;
  int current = -1;
  int rwsize = 0;
  bool readable = true;
  bool writable = true;
  int poll_err = 0;
  int poll_times = 0;
  int socketpair_err = 0;
  size_t device_polls = 0;
  uint8_t pattern = 0;
  std::vector<uint8_t> written;
};

State &
state ()
{
  // Built on first use and never freed, so a poll () made while static objects are being destroyed
  // at exit still finds a live lock.
  static State *s = new State;
  return *s;
}

/* eventfd: counter 0 is writable only, 1 both, max readable only */
void
apply_readiness (State & s, int fd)
{
  // Reading empties the counter, so the write below sets it instead of adding to it; at 0 the
  // non-blocking read just fails.
  uint64_t v;
  (void) !read (fd, &v, sizeof v);
  uint64_t want = s.readable ? (s.writable ? 1 : kEventfdMax) : 0;
  // No counter value is neither readable nor writable. With both switched off the maximum is used,
  // so the handle is not writable but still polls as readable.
  if (!s.readable && !s.writable)
    want = kEventfdMax;
  if (want)
    (void) !write (fd, &want, sizeof want);
}

bool
pop (State & s, Op op, Reply * r)
{
  auto & q = s.scripts[op];
  if (q.empty ())
    return false;
  *r = q.front ();
  q.pop_front ();
  return true;
}

// Callers hold the lock and copy result and err out of c first, since c is moved from here. They
// set errno afterwards, as recording may change it.
void
record (State & s, Call && c)
{
  s.calls.push_back (std::move (c));
  s.changed.notify_all ();
}

void
stamp_now (struct timeval *tv)
{
  struct timespec ts;
  clock_gettime (CLOCK_MONOTONIC, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
}

}  // namespace

const char *
op_name (Op op)
{
  switch (op) {
    case Op::Rwsize: return "rwsize";
    case Op::Open: return "open";
    case Op::SetInputType: return "set_input_type";
    case Op::Read: return "read";
    case Op::Write: return "write";
    case Op::Close: return "close";
  }
  return "?";
}

// Closes the handles still open, so nothing may be using one: its number can soon belong to
// another descriptor.
void
reset ()
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  for (int fd : s.open_fds)
    close (fd);
  s.open_fds.clear ();
  s.scripts.clear ();
  s.calls.clear ();
  s.current = -1;
  s.rwsize = 0;
  s.readable = true;
  s.writable = true;
  s.poll_err = 0;
  s.poll_times = 0;
  s.socketpair_err = 0;
  s.device_polls = 0;
  s.pattern = 0;
  s.written.clear ();
}

void
script (Op op, const Reply & reply)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  s.scripts[op].push_back (reply);
}

void
script_error (Op op, int value, int err)
{
  Reply r;
  r.value = value;
  r.err = err;
  script (op, r);
}

void
set_rwsize (int size)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  s.rwsize = size;
}

// Changes the open handles at once, so a poll waiting on one can wake, and is remembered for
// handles opened later.
void
set_readable (bool readable)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  s.readable = readable;
  for (int fd : s.open_fds)
    apply_readiness (s, fd);
}

void
set_writable (bool writable)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  s.writable = writable;
  for (int fd : s.open_fds)
    apply_readiness (s, fd);
}

// Only polls recognised as device polls use up the count, and a new call replaces what was left.
void
fail_poll (int err, int times)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  s.poll_err = err;
  s.poll_times = times;
}

void
fail_socketpair (int err)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  s.socketpair_err = err;
}

size_t
device_polls ()
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  return s.device_polls;
}

std::vector<Call>
calls ()
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  return s.calls;
}

std::vector<Call>
calls (Op op)
{
  std::vector<Call> out;
  for (auto & c : calls ())
    if (c.op == op)
      out.push_back (c);
  return out;
}

size_t
count (Op op)
{
  return calls (op).size ();
}

// Counts calls since the last reset, including those before the wait: with one read already
// recorded, n = 2 waits for one more.
bool
wait_calls (Op op, size_t n, int timeout_ms)
{
  State & s = state ();
  std::unique_lock<std::mutex> g (s.lock);
  return s.changed.wait_for (g, std::chrono::milliseconds (timeout_ms),[&] {
        size_t k = 0;
        for (auto & c : s.calls)
          k += c.op == op;
        return k >= n;
      });
}

int
current_handle ()
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  return s.current;
}

std::vector<uint8_t>
written ()
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  return s.written;
}

// The value the next generated read starts with. It wraps at 256: after 300 generated bytes from 0
// it is 44.
uint8_t
pattern_next ()
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  return s.pattern;
}

}  // namespace devdouble

using namespace devdouble;

extern "C" {

int
quorvel_rwsize (void)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  Reply r;
  Call c;
  c.op = Op::Rwsize;
  c.result = pop (s, Op::Rwsize, &r) ? r.value : s.rwsize;
  int result = c.result;
  record (s, std::move (c));
  return result;
}

int
quorvel_open (DeviceParams * params, const char *path)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  Reply r;
  Call c;
  c.op = Op::Open;
  if (params)
    c.params = *params;
  c.path_null = path == nullptr;
  c.path = path ? path : "";
  // Only a negative scripted value fails the open. Any other reply is used up, but its value is
  // ignored and a real eventfd is made, which the kernel can poll.
  if (pop (s, Op::Open, &r) && r.value < 0) {
    c.result = r.value;
    c.err = r.err;
  } else {
    int fd = eventfd (0, EFD_NONBLOCK);
    s.open_fds.insert (fd);
    s.current = fd;
    apply_readiness (s, fd);
    c.result = fd;
  }
  int result = c.result, err = c.err;
  record (s, std::move (c));
  errno = err;
  return result;
}

int
quorvel_set_input_type (DeviceParams * params, const char *path, int handle,
    int selection, int arg)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  Reply r;
  Call c;
  c.op = Op::SetInputType;
  if (params)
    c.params = *params;
  c.path_null = path == nullptr;
  c.path = path ? path : "";
  c.handle = handle;
  c.selection = selection;
  c.arg = arg;
  // By default the handle passed in comes back. A scripted value changes the answer only, not
  // open_fds or current.
  c.result = handle;
  if (pop (s, Op::SetInputType, &r)) {
    c.result = r.value;
    c.err = r.err;
  }
  int result = c.result, err = c.err;
  record (s, std::move (c));
  errno = err;
  return result;
}

int
quorvel_read (int handle, void *dest, int count, struct timeval *tv)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  Reply r;
  Call c;
  c.op = Op::Read;
  c.handle = handle;
  c.count = count;
  c.ptr = dest;
  bool scripted = pop (s, Op::Read, &r);
  if (!scripted) {
    r.value = count;
  }
  // A byte list, when given, decides the length: value 1 with 8 bytes and a count of 16 returns 8.
  // Without one, value bytes are generated, and all of them advance the pattern even if count cuts
  // the copy short.
  if (r.value > 0) {
    if (r.bytes.empty ()) {
      r.bytes.resize (r.value);
      for (auto & b : r.bytes)
        b = s.pattern++;
    }
    size_t n = std::min<size_t> (r.bytes.size (), count);
    memcpy (dest, r.bytes.data (), n);
    c.bytes.assign (r.bytes.begin (), r.bytes.begin () + n);
    c.result = static_cast<int> (n);
    if (r.tv.tv_sec == 0 && r.tv.tv_usec == 0)
      stamp_now (tv);
    else
      *tv = r.tv;
  } else {
    c.result = r.value;
    c.err = r.err;
  }
  // Negative leaves readiness alone, 0 turns it off, anything else on. It also applies after a
  // failed read.
  if (r.readable_after >= 0) {
    s.readable = r.readable_after != 0;
    for (int fd : s.open_fds)
      apply_readiness (s, fd);
  }
  int result = c.result, err = c.err;
  record (s, std::move (c));
  errno = err;
  return result;
}

int
quorvel_write (int handle, const void *data, int count)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  Reply r;
  Call c;
  c.op = Op::Write;
  c.handle = handle;
  c.count = count;
  c.ptr = data;
  const uint8_t *p = static_cast<const uint8_t *> (data);
  // The log keeps all the bytes offered, while s.written gets only those accepted: a script of 20
  // for a count of 64 logs 64 and adds 20. A script of 100 is cut to 64.
  c.bytes.assign (p, p + count);
  c.result = count;
  if (pop (s, Op::Write, &r)) {
    c.result = r.value > count ? count : r.value;
    c.err = r.err;
    if (r.writable_after >= 0) {
      s.writable = r.writable_after != 0;
      for (int fd : s.open_fds)
        apply_readiness (s, fd);
    }
  }
  if (c.result > 0)
    s.written.insert (s.written.end (), p, p + c.result);
  int result = c.result, err = c.err;
  record (s, std::move (c));
  errno = err;
  return result;
}

int
quorvel_close (int handle)
{
  State & s = state ();
  std::lock_guard<std::mutex> g (s.lock);
  Reply r;
  Call c;
  c.op = Op::Close;
  c.handle = handle;
  // Only a handle opened here is really closed; other numbers leave the process's descriptors
  // alone. This comes before the script, so a scripted failure still frees the descriptor.
  if (s.open_fds.erase (handle)) {
    close (handle);
    if (s.current == handle)
      s.current = -1;
  }
  if (pop (s, Op::Close, &r)) {
    c.result = r.value;
    c.err = r.err;
  } else if (handle < 0) {
    /* what close() answers for a number that names no descriptor */
    c.result = -1;
    c.err = EBADF;
  }
  int result = c.result, err = c.err;
  record (s, std::move (c));
  errno = err;
  return result;
}

/* interposed: the element's poll on the device handle can be made to fail */
int
poll (struct pollfd *fds, nfds_t nfds, int timeout)
{
  using poll_fn = int (*) (struct pollfd *, nfds_t, int);
  static poll_fn real = reinterpret_cast<poll_fn> (dlsym (RTLD_NEXT, "poll"));
  {
    State & s = state ();
    std::lock_guard<std::mutex> g (s.lock);
    // A device wait is known by its shape: two entries, the latest opened handle first. Other
    // polls go straight through and are not counted.
    bool device = nfds == 2 && s.current >= 0 && fds[0].fd == s.current;
    if (device) {
      s.device_polls++;
      s.changed.notify_all ();
    }
    if (s.poll_times > 0 && device) {
      s.poll_times--;
      errno = s.poll_err;
      return -1;
    }
  }
  // Called without the lock, because it may block until another thread takes the lock in
  // set_readable or set_writable to make the handle ready.
  return real (fds, nfds, timeout);
}

int
socketpair (int domain, int type, int protocol, int sv[2])
{
  using sp_fn = int (*) (int, int, int, int *);
  static sp_fn real = reinterpret_cast<sp_fn> (dlsym (RTLD_NEXT, "socketpair"));
  {
    State & s = state ();
    std::lock_guard<std::mutex> g (s.lock);
    // One failure only: clearing the error lets the next call through. It hits whichever call
    // comes first, whatever its arguments.
    if (s.socketpair_err) {
      errno = s.socketpair_err;
      s.socketpair_err = 0;
      return -1;
    }
  }
  return real (domain, type, protocol, sv);
}

}
