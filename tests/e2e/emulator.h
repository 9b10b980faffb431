/* Starts quorvel-port on a socket in a fresh temporary folder and stops it
 * again; every wait is bounded. */
#ifndef QUORVEL_E2E_EMULATOR_H
#define QUORVEL_E2E_EMULATOR_H

#include <string>
#include <vector>

class Emulator {
public:
  Emulator () = default;
  ~Emulator ();
  Emulator (const Emulator &) = delete;
  Emulator & operator= (const Emulator &) = delete;

  /* false (with a message in error ()) when it did not come up in time;
   * an argument "@/NAME" names a file in the emulator's folder, which is
   * made inside `parent` */
  bool start (const std::vector<std::string> & args,
      const std::string & parent = "/tmp");
  /* SIGTERM, then the exit status (-1 when it had to be killed) */
  int stop ();
  /* SIGKILL, as a port that dies: its connections close at once */
  void kill_now ();

  const std::string & socket () const { return socket_; }
  const std::string & dir () const { return dir_; }
  std::string file (const char *name) const { return dir_ + "/" + name; }
  const std::string & error () const { return error_; }
  /* what the emulator wrote to stderr so far */
  std::string log () const;
  /* up to timeout_ms for text to show in the log */
  bool wait_log (const std::string & text, int timeout_ms) const;

private:
  std::string dir_, socket_, error_;
  int pid_ = -1;
};

#endif
