/*
 * Runs the port emulator as a child process for a test. start () makes a folder, launches the
 * program with its stderr going to a log there, and polls until the socket appears. stop () and
 * kill_now () end and reap the child, and the destructor then removes the folder. A pid_ of -1
 * means there is no child to signal or wait for.
 */
#include "emulator.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

void
nap_ms (int ms)
{
  // ms must stay below 1000, as nanosleep rejects a nanosecond field of a full second or more.
  struct timespec ts = { 0, ms * 1000000L };
  nanosleep (&ts, nullptr);
}

}  // namespace

Emulator::~Emulator ()
{
  stop ();
  if (!dir_.empty ()) {
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void) !system (cmd.c_str ());
  }
}

bool
Emulator::start (const std::vector<std::string> & args,
    const std::string & parent)
{
  std::string templ = parent + "/quorvel-port-XXXXXX";
  // mkdtemp replaces the X's in place, so templ holds the real path afterwards.
  if (!mkdtemp (&templ[0])) {
    error_ = std::string ("mkdtemp: ") + strerror (errno);
    return false;
  }
  dir_ = templ;
  socket_ = dir_ + "/port.sock";

  std::vector<std::string> argv_s = { QUORVEL_PORT_BIN };
  for (const auto & a : args)
    argv_s.push_back (a.rfind ("@/", 0) == 0 ? dir_ + a.substr (1) : a);
  argv_s.push_back (socket_);
  std::vector<char *> argv;
  for (auto & a : argv_s)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);

  const std::string log = dir_ + "/port.log";
  pid_ = fork ();
  if (pid_ == 0) {
    int fd = open (log.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0)
      dup2 (fd, 2);
    execv (argv[0], argv.data ());
    // Reached only when exec failed; _exit skips the exit handlers and stdio buffers inherited
    // from the test.
    _exit (127);
  }
  if (pid_ < 0) {
    error_ = std::string ("fork: ") + strerror (errno);
    return false;
  }
  // 200 naps of 25 ms make the 5 s; a child that exits early ends the wait at once.
  for (int i = 0; i < 200; ++i) {
    struct stat st;
    if (stat (socket_.c_str (), &st) == 0 && S_ISSOCK (st.st_mode))
      return true;
    int status;
    if (waitpid (pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "quorvel-port exited: " + this->log ();
      return false;
    }
    nap_ms (25);
  }
  error_ = "quorvel-port did not create " + socket_ + " within 5 s";
  return false;
}

int
Emulator::stop ()
{
  // Also a needed guard: kill with pid -1 would signal every process the user may signal.
  if (pid_ < 0)
    return -1;
  kill (pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 200; ++i) {
    if (waitpid (pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    }
    nap_ms (25);
  }
  kill (pid_, SIGKILL);
  waitpid (pid_, &status, 0);
  pid_ = -1;
  return -1;
}

void
Emulator::kill_now ()
{
  if (pid_ < 0)
    return;
  kill (pid_, SIGKILL);
  int status = 0;
  waitpid (pid_, &status, 0);
  pid_ = -1;
}

std::string
Emulator::log () const
{
  std::ifstream in (dir_ + "/port.log");
  std::stringstream s;
  s << in.rdbuf ();
  return s.str ();
}

bool
Emulator::wait_log (const std::string & text, int timeout_ms) const
{
  // The log is read afresh each round and at least once, even with a timeout of 0.
  for (int waited = 0; log ().find (text) == std::string::npos;
      waited += 20) {
    if (waited >= timeout_ms)
      return false;
    nap_ms (20);
  }
  return true;
}
