/* What the stand-in library and the port emulator (quorvel-port) say to
 * each other over the emulator's Unix-domain stream socket. All fields are
 * in host byte order: both ends run on the same machine.
 *
 * Every connection starts with one Hello from the library and one Reply
 * from the emulator.
 *   kind OPEN:   a data connection. params[3] tells the direction: 0 capture,
 *                1 playback. A capture connection then carries Chunks from
 *                the emulator; a playback connection carries raw sample
 *                bytes from the library, which the emulator drains at the
 *                port's rate.
 *   kind SWITCH: selects the input (selection 1 line, 0 microphone) and ends
 *                with the Reply; params are those of the handle asking.
 * Reply status 0 is success, anything else an errno value for the caller.
 */
#ifndef QUORVEL_WIRE_H
#define QUORVEL_WIRE_H

#include <cstdint>

namespace quorvel_wire {

constexpr uint32_t kMagic = 0x31505651;  /* "QVP1" */

enum Kind : uint32_t {
  kOpen = 0,
  kSwitch = 1,
};

enum Direction : int32_t {
  kCapture = 0,
  kPlayback = 1,
};

struct Hello {
  uint32_t magic;
  uint32_t kind;
  int32_t params[4];   /* DeviceParams: rate, then three values */
  int32_t selection;   /* kSwitch only */
};

struct Reply {
  int32_t status;      /* 0, or an errno value */
  int32_t max_write;   /* playback: bytes one write may accept, 0 any */
};

/* precedes every run of captured bytes; the time is CLOCK_MONOTONIC at
 * which the chunk's last sample was captured */
struct ChunkHeader {
  uint32_t length;     /* bytes that follow */
  uint32_t tv_usec;
  int64_t tv_sec;
};

static_assert (sizeof (Hello) == 28, "Hello is 28 bytes");
static_assert (sizeof (Reply) == 8, "Reply is 8 bytes");
static_assert (sizeof (ChunkHeader) == 16, "ChunkHeader is 16 bytes");

}  // namespace quorvel_wire

#endif
