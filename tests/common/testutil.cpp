/*
 * Records what GStreamer logs and posts during a test, and puts time limits on waits, calls and
 * child processes. The log and bus handlers run on whichever thread logs or posts; they store
 * copies under the object's lock, and the accessors hand out copies under the same lock, so a test
 * can look while a pipeline runs. A log call finds its capture by id in a shared table, while a
 * bus handler gets the collector's address directly.
 */
#include "testutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace testutil {

namespace {

/* GStreamer may still call a log function just removed by another thread
 * (it reads the handler list without a lock), so a call reaches a capture
 * only through this table, and never one already destroyed */
std::mutex captures_lock;
std::map<guint, LogCapture *> captures;
// Ids are not reused short of the counter wrapping, so a late log call with an old id finds no
// entry instead of a newer capture.
guint next_capture_id = 1;

}

LogCapture::LogCapture (std::vector<std::string> categories,
    GstDebugLevel level)
: categories_ (std::move (categories))
{
  for (auto & name : categories_) {
    GstDebugCategory *cat = _gst_debug_get_category (name.c_str ());
    if (cat) {
      // The threshold is set, not only raised: a category at DEBUG drops to WARNING if that is the
      // level asked for.
      saved_.emplace_back (name, gst_debug_category_get_threshold (cat));
      gst_debug_category_set_threshold (cat, level);
    }
  }
  {
    std::lock_guard<std::mutex> g (captures_lock);
    id_ = next_capture_id++;
    captures[id_] = this;
  }
  // The table entry exists before the function is registered, so the first call already finds it.
  gst_debug_add_log_function (log_func, GUINT_TO_POINTER (id_), nullptr);
}

LogCapture::~LogCapture ()
{
  // Unregister first, then erase: erasing waits for captures_lock, which a running log_func holds
  // throughout, so afterwards no call can reach the members.
  gst_debug_remove_log_function_by_data (GUINT_TO_POINTER (id_));
  {
    std::lock_guard<std::mutex> g (captures_lock);
    captures.erase (id_);
  }
  // Captures that share a category must be destroyed in reverse order of creation, or the last one
  // to go leaves the other's level in place.
  for (auto & s : saved_) {
    GstDebugCategory *cat = _gst_debug_get_category (s.first.c_str ());
    if (cat)
      gst_debug_category_set_threshold (cat, s.second);
  }
}

void
LogCapture::log_func (GstDebugCategory * cat, GstDebugLevel level,
    const gchar *, const gchar *, gint, GObject * object,
    GstDebugMessage * message, gpointer user_data)
{
  std::lock_guard<std::mutex> live (captures_lock);
  auto it = captures.find (GPOINTER_TO_UINT (user_data));
  if (it == captures.end ())
    return;
  LogCapture *self = it->second;
  std::string name = gst_debug_category_get_name (cat);
  if (std::find (self->categories_.begin (), self->categories_.end (),
          name) == self->categories_.end ())
    return;
  // A log function is also called for messages beyond the category's own threshold when another
  // category lets more through. Larger levels are more detailed: at threshold WARNING (2) a DEBUG
  // (5) message is dropped.
  if (level > gst_debug_category_get_threshold (cat))
    return;
  std::lock_guard<std::mutex> g (self->lock_);
  self->lines_.push_back ({name, level,
          gst_debug_message_get (message) ? gst_debug_message_get (message) :
          "", object != nullptr});
}

std::vector<LogLine>
LogCapture::lines () const
{
  std::lock_guard<std::mutex> g (lock_);
  return lines_;
}

std::vector<LogLine>
LogCapture::find (const std::string & text) const
{
  std::vector<LogLine> out;
  for (auto & l : lines ())
    if (l.message == text)
      out.push_back (l);
  return out;
}

bool
LogCapture::contains (const std::string & text, GstDebugLevel level) const
{
  for (auto & l : find (text))
    if (l.level == level)
      return true;
  return false;
}

void
LogCapture::clear ()
{
  std::lock_guard<std::mutex> g (lock_);
  lines_.clear ();
}

ErrorCollector::ErrorCollector (GstBus * bus)
: bus_ (GST_BUS (gst_object_ref (bus)))
{
  gst_bus_set_sync_handler (bus_, on_message, this, nullptr);
}

ErrorCollector::ErrorCollector (GstElement * element)
: bus_ (nullptr)
{
  GstBus *bus = gst_element_get_bus (element);
  if (!bus) {
    bus = gst_bus_new ();
    gst_element_set_bus (element, bus);
  }
  bus_ = bus;
  gst_bus_set_sync_handler (bus_, on_message, this, nullptr);
}

ErrorCollector::~ErrorCollector ()
{
  gst_bus_set_sync_handler (bus_, nullptr, nullptr, nullptr);
  gst_object_unref (bus_);
}

// Runs on the posting thread. Every message is dropped, whatever its type, so none reaches the bus
// queue and code that pops from this bus gets nothing.
GstBusSyncReply
ErrorCollector::on_message (GstBus *, GstMessage * msg, gpointer user_data)
{
  auto *self = static_cast<ErrorCollector *> (user_data);
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (msg, &err, &debug);
    ErrorMessage e {err->domain, err->code,
      err->message ? err->message : "", debug ? debug : "",
      GST_MESSAGE_SRC_NAME (msg) ? GST_MESSAGE_SRC_NAME (msg) : ""};
    g_error_free (err);
    g_free (debug);
    std::lock_guard<std::mutex> g (self->lock_);
    // The hook runs before the error is stored, and errors () needs the same lock, so whoever sees
    // this error there knows the hook has returned.
    if (self->hook_)
      self->hook_ (e);
    self->errors_.push_back (std::move (e));
  } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING ||
      GST_MESSAGE_TYPE (msg) == GST_MESSAGE_INFO) {
    const bool warning = GST_MESSAGE_TYPE (msg) == GST_MESSAGE_WARNING;
    GError *err = nullptr;
    gchar *debug = nullptr;
    if (warning)
      gst_message_parse_warning (msg, &err, &debug);
    else
      gst_message_parse_info (msg, &err, &debug);
    ErrorMessage w {err->domain, err->code,
      err->message ? err->message : "", debug ? debug : "",
      GST_MESSAGE_SRC_NAME (msg) ? GST_MESSAGE_SRC_NAME (msg) : ""};
    g_error_free (err);
    g_free (debug);
    std::lock_guard<std::mutex> g (self->lock_);
    (warning ? self->warnings_ : self->infos_).push_back (std::move (w));
  }
  return GST_BUS_DROP;
}

void
ErrorCollector::on_error (std::function<void (const ErrorMessage &)> hook)
{
  std::lock_guard<std::mutex> g (lock_);
  hook_ = std::move (hook);
}

std::vector<ErrorMessage>
ErrorCollector::warnings () const
{
  std::lock_guard<std::mutex> g (lock_);
  return warnings_;
}

std::vector<ErrorMessage>
ErrorCollector::infos () const
{
  std::lock_guard<std::mutex> g (lock_);
  return infos_;
}

std::vector<ErrorMessage>
ErrorCollector::errors () const
{
  std::lock_guard<std::mutex> g (lock_);
  return errors_;
}

// cond is tested before the clock, so it runs at least once even with a timeout of 0, and a change
// during the last sleep still counts. The time cond itself takes is not bounded.
bool
wait_until (const std::function<bool ()> & cond, int timeout_ms)
{
  auto deadline = std::chrono::steady_clock::now () +
      std::chrono::milliseconds (timeout_ms);
  while (!cond ()) {
    if (std::chrono::steady_clock::now () > deadline)
      return false;
    std::this_thread::sleep_for (std::chrono::milliseconds (2));
  }
  return true;
}

void
give_up (const std::string & what, int timeout_ms)
{
  fprintf (stderr, "HANG: %s did not return within %d ms; giving up\n",
      what.c_str (), timeout_ms);
  fflush (stderr);
  std::abort ();
}

// After a false answer f may still be running, so it must not refer to locals of a caller that
// moves on.
bool
run_detached (std::function<void ()> f, int timeout_ms)
{
  /* shared with the thread, which may outlive this call */
  struct Done {
    std::mutex lock;
    std::condition_variable cond;
    bool done = false;
  };
  auto state = std::make_shared<Done> ();
  std::thread ([state, f = std::move (f)] {
        f ();
        // done changes under the lock, so the waiter cannot miss it between testing the predicate
        // and going to sleep.
        std::lock_guard<std::mutex> g (state->lock);
        state->done = true;
        state->cond.notify_all ();
      }).detach ();
  std::unique_lock<std::mutex> g (state->lock);
  return state->cond.wait_for (g, std::chrono::milliseconds (timeout_ms),
      [&] { return state->done; });
}

std::vector<int>
open_fds ()
{
  std::vector<int> fds;
  DIR *dir = opendir ("/proc/self/fd");
  if (!dir)
    return fds;
  int self_fd = dirfd (dir);
  while (struct dirent *e = readdir (dir)) {
    if (e->d_name[0] == '.')
      continue;
    int fd = atoi (e->d_name);
    if (fd != self_fd)
      fds.push_back (fd);
  }
  closedir (dir);
  std::sort (fds.begin (), fds.end ());
  return fds;
}

int
fd_with_flag (short flag, std::vector<int> & keep)
{
  int p[2];
  if (flag == POLLNVAL) {
    /* a number nothing has open */
    for (int fd = 4000; fd > 100; fd--)
      if (fcntl (fd, F_GETFD) < 0 && errno == EBADF)
        return fd;
    return -1;
  }
  if (pipe2 (p, O_NONBLOCK) < 0)
    return -1;
  if (flag == POLLHUP) {
    /* an empty read end without a writer hangs up, and a read end never
     * reports POLLOUT */
    close (p[1]);
    keep.push_back (p[0]);
    return p[0];
  }
  /* a full pipe without a reader: POLLERR, and neither POLLIN (a write
   * end) nor POLLOUT (no room) */
  char chunk[4096] = { 0 };
  // The pipe is non-blocking, so a full one ends the loop: with the usual 65536 bytes, 16 writes
  // succeed and the 17th fails. The read end stays open until then, since writing without a reader
  // raises SIGPIPE.
  while (write (p[1], chunk, sizeof chunk) > 0) {
  }
  close (p[0]);
  keep.push_back (p[1]);
  return p[1];
}

CommandResult
run_command (const std::vector<std::string> & argv,
    const std::vector<std::string> & env, int timeout_ms)
{
  CommandResult out;

  /* everything the child needs is built before the fork: only
   * async-signal-safe calls after it */
  std::vector<std::string> env_strings;
  for (char **e = environ; *e; e++) {
    std::string entry = *e;
    // PATH=/bin gives the name PATH, and an addition starting with PATH= replaces it; the = in the
    // comparison keeps PATHX=1 from matching.
    std::string name = entry.substr (0, entry.find ('='));
    bool replaced = false;
    for (auto & add : env)
      replaced |= add.compare (0, name.size () + 1, name + "=") == 0;
    if (!replaced)
      env_strings.push_back (entry);
  }
  env_strings.insert (env_strings.end (), env.begin (), env.end ());
  std::vector<char *> envp, args;
  for (auto & e : env_strings)
    envp.push_back (const_cast<char *> (e.c_str ()));
  envp.push_back (nullptr);
  for (auto & a : argv)
    args.push_back (const_cast<char *> (a.c_str ()));
  args.push_back (nullptr);

  int pipefd[2];
  // The originals close on exec, but the dup2 copies at 1 and 2 do not inherit that flag and stay
  // open in the program.
  if (pipe2 (pipefd, O_CLOEXEC) != 0)
    return out;
  pid_t pid = fork ();
  if (pid == 0) {
    dup2 (pipefd[1], 1);
    dup2 (pipefd[1], 2);
    execvpe (args[0], args.data (), envp.data ());
    _exit (127);
  }
  // If the parent kept its own write end, read would never report end of file.
  close (pipefd[1]);
  auto deadline = std::chrono::steady_clock::now () +
      std::chrono::milliseconds (timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>
        (deadline - std::chrono::steady_clock::now ()).count ();
    if (left <= 0)
      break;
    struct pollfd p = { pipefd[0], POLLIN, 0 };
    // A timeout or an interrupted poll goes back to the top, where the time left is worked out
    // afresh, so signals do not extend the deadline.
    if (poll (&p, 1, static_cast<int> (left)) <= 0)
      continue;
    char buf[4096];
    ssize_t n = read (pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      out.finished = true;
      break;
    }
    out.text.append (buf, n);
  }
  close (pipefd[0]);
  if (!out.finished)
    kill (pid, SIGKILL);
  int status = 0;
  while (waitpid (pid, &status, 0) < 0 && errno == EINTR) {
  }
  out.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  return out;
}

}  // namespace testutil
