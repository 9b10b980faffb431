/* The maker's device library, as the elements use it: six operations on a
 * device node. On a device the maker's libquorvel.so provides them; on a PC
 * the project's stand-in does. */
#ifndef QUORVEL_H
#define QUORVEL_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* the sample rate in Hz, then three values only the library interprets */
typedef struct {
  int32_t rate;
  int32_t param1;
  int32_t param2;
  int32_t param3;
} DeviceParams;

/* bytes per transfer; 0 means the library has no preference */
int quorvel_rwsize (void);

/* a handle (file descriptor), or negative with errno set */
int quorvel_open (DeviceParams * params, const char *path);

/* selection: 1 line input, 0 microphone; answers the handle to use from
 * then on, negative on failure */
int quorvel_set_input_type (DeviceParams * params, const char *path,
    int handle, int selection, int arg);

/* bytes stored (1..count) with the capture time on CLOCK_MONOTONIC,
 * 0 at end of stream, negative with errno set */
int quorvel_read (int handle, void *dest, int count, struct timeval *tv);

/* bytes accepted (1..count), 0 at end of stream, negative with errno set */
int quorvel_write (int handle, const void *data, int count);

/* 0 on success */
int quorvel_close (int handle);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_H */
