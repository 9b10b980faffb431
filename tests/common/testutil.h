/* Helpers for the element tests: log capture, bus collection and bounded
 * waits. */
#ifndef QUORVEL_TESTUTIL_H
#define QUORVEL_TESTUTIL_H

#include <gst/gst.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

/* a bound for every wait in a test: generous, the machines are shared */
constexpr int kTimeoutMs = 10000;

struct LogLine {
  std::string category;
  GstDebugLevel level;
  std::string message;
  bool has_object;
};

/* collects everything logged in the given categories at up to `level`
 * while it lives */
class LogCapture {
public:
  LogCapture (std::vector<std::string> categories, GstDebugLevel level);
  ~LogCapture ();
  LogCapture (const LogCapture &) = delete;
  LogCapture & operator= (const LogCapture &) = delete;

  std::vector<LogLine> lines () const;
  /* lines whose message equals text exactly */
  std::vector<LogLine> find (const std::string & text) const;
  bool contains (const std::string & text, GstDebugLevel level) const;
  void clear ();

private:
  static void log_func (GstDebugCategory * cat, GstDebugLevel level,
      const gchar * file, const gchar * function, gint line, GObject * object,
      GstDebugMessage * message, gpointer user_data);

  guint id_;
  std::vector<std::string> categories_;
  std::vector<std::pair<std::string, GstDebugLevel>> saved_;
  mutable std::mutex lock_;
  std::vector<LogLine> lines_;
};

struct ErrorMessage {
  GQuark domain;
  gint code;
  std::string text;
  std::string debug;
  std::string source;
};

/* every error, warning and info message posted on a bus while it lives
 * (sync handler, so messages are seen even without a main loop) */
class ErrorCollector {
public:
  explicit ErrorCollector (GstBus * bus);
  explicit ErrorCollector (GstElement * element);  /* gives it a bus */
  ~ErrorCollector ();
  ErrorCollector (const ErrorCollector &) = delete;
  ErrorCollector & operator= (const ErrorCollector &) = delete;

  std::vector<ErrorMessage> errors () const;
  /* the warnings and the infos, the same way */
  std::vector<ErrorMessage> warnings () const;
  std::vector<ErrorMessage> infos () const;
  /* called on the posting thread for each error, before its post returns,
   * with the collector's lock held (so it must not call errors ()) */
  void on_error (std::function<void (const ErrorMessage &)> hook);

private:
  static GstBusSyncReply on_message (GstBus * bus, GstMessage * msg,
      gpointer user_data);

  GstBus *bus_;
  mutable std::mutex lock_;
  std::vector<ErrorMessage> errors_;
  std::vector<ErrorMessage> warnings_;
  std::vector<ErrorMessage> infos_;
  std::function<void (const ErrorMessage &)> hook_;
};

/* polls cond every few ms up to timeout_ms */
bool wait_until (const std::function<bool ()> & cond,
    int timeout_ms = kTimeoutMs);

/* says on stderr that `what` did not come back within timeout_ms and ends
 * the program: a hung element fails its run with a message at once instead
 * of at the test harness's time-out */
[[noreturn]] void give_up (const std::string & what, int timeout_ms);

/* runs f on a thread of its own and answers whether it finished within
 * timeout_ms. One that did not is left running, so that a rescue which
 * blocks too (a flush waits for the preroll lock a stuck render holds)
 * cannot hang its caller. */
bool run_detached (std::function<void ()> f, int timeout_ms = kTimeoutMs);

/* answers f () run on a thread of its own; gives up when it does not come
 * back within timeout_ms */
template <typename F>
auto
bounded_call (const std::string & what, F f, int timeout_ms = kTimeoutMs)
    -> decltype (f ())
{
  using R = decltype (f ());
  std::packaged_task<R ()> task (std::move (f));
  std::future<R> result = task.get_future ();
  std::thread t (std::move (task));
  if (result.wait_for (std::chrono::milliseconds (timeout_ms)) !=
      std::future_status::ready)
    give_up (what, timeout_ms);
  t.join ();
  return result.get ();
}

/* open file descriptors of this process, from /proc/self/fd */
std::vector<int> open_fds ();

/* a descriptor that poll reports with this failure flag alone (POLLERR,
 * POLLHUP or POLLNVAL), waited on for reading or for writing; -1 when none
 * could be made. The caller closes what it returns in `keep`. */
int fd_with_flag (short flag, std::vector<int> & keep);

struct CommandResult {
  bool finished = false;        /* exited within the bound */
  int status = -1;              /* exit status, -1 when killed by a signal */
  std::string text;             /* standard output and error together */
};

/* runs argv (looked up in PATH) with `env` ("NAME=value") added to this
 * process's environment; killed when it outlives timeout_ms */
CommandResult run_command (const std::vector<std::string> & argv,
    const std::vector<std::string> & env, int timeout_ms = 60000);

}  // namespace testutil

#endif
