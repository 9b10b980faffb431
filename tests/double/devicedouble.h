/* A scriptable double of the device library for unit tests.
 *
 * Every call of the six operations is recorded with its arguments, and each
 * answer can be scripted per call (value and errno). The handle is a real
 * eventfd whose readiness the test sets, so the element's poll really
 * waits. poll() and socketpair() of the element can be made to fail once.
 * All functions are thread-safe: the element calls from its streaming
 * thread while the test scripts from its own. */
#ifndef QUORVEL_DEVICE_DOUBLE_H
#define QUORVEL_DEVICE_DOUBLE_H

#include <sys/time.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quorvel.h"

namespace devdouble {

enum class Op { Rwsize, Open, SetInputType, Read, Write, Close };
const char *op_name (Op op);

struct Call {
  Op op;
  DeviceParams params {};       /* open, set_input_type: contents at the call */
  std::string path;             /* open, set_input_type */
  bool path_null = false;
  int handle = -1;              /* set_input_type, read, write, close */
  int selection = -1;           /* set_input_type */
  int arg = -1;                 /* set_input_type: the fifth argument */
  int count = 0;                /* read, write */
  const void *ptr = nullptr;    /* read: destination; write: data */
  std::vector<uint8_t> bytes;   /* read: bytes stored; write: bytes handed over */
  int result = 0;
  int err = 0;
};

/* one scripted answer */
struct Reply {
  int value = 0;                /* the result; for reads and writes see below */
  int err = 0;                  /* errno set with a negative value */
  /* read: with value > 0 stores `bytes` (value = their count) or, when
   * empty, `value` bytes of the running pattern; write: value > 0 accepts
   * that many bytes */
  std::vector<uint8_t> bytes;
  struct timeval tv { 0, 0 };   /* read: capture time; 0,0 = now */
  int readable_after = -1;      /* read: 0/1 sets readiness after the call */
  int writable_after = -1;      /* write: 0/1 sets writability after it */
};

/* back to defaults: no scripts, no calls, readable and writable, rwsize 0.
 * Unscripted, close answers 0, or -1 with EBADF for a negative handle as
 * the system does */
void reset ();

void script (Op op, const Reply & reply);
void script_error (Op op, int value, int err);
void set_rwsize (int size);

/* readiness of the current (and every later) handle */
void set_readable (bool readable);      /* POLLIN */
void set_writable (bool writable);      /* POLLOUT */

/* the next poll() on the device handle fails with err, `times` times */
void fail_poll (int err, int times = 1);
/* the next socketpair() fails with err */
void fail_socketpair (int err);
/* polls on the current handle begun so far (counted on entry, so a count
 * of n means the n-th wait has started or is about to) */
size_t device_polls ();

std::vector<Call> calls ();
std::vector<Call> calls (Op op);
size_t count (Op op);
/* blocks up to timeout_ms until `n` calls of op were made */
bool wait_calls (Op op, size_t n, int timeout_ms);

/* handle handed out by the last open; -1 if none is open */
int current_handle ();
/* all bytes accepted by writes, in order */
std::vector<uint8_t> written ();
/* the running pattern's next byte value for default reads */
uint8_t pattern_next ();

}  // namespace devdouble

#endif
