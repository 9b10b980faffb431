#!/usr/bin/env python3
"""wavtool.py: small measurements on 16-bit mono WAV files.

  wavtool.py info FILE              rate, samples, seconds
  wavtool.py freq FILE [FROM TO]    tone frequency between two times (s)
  wavtool.py halves FILE            tone frequency of each half
  wavtool.py same FILE REF BLOCK    FILE holds all of REF's samples from the
                                    start, then silence shorter than two
                                    BLOCKs of bytes (the last block completed)
"""
import struct
import sys
import wave


def load(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: not 16-bit")
        ch, rate, frames = w.getnchannels(), w.getframerate(), w.getnframes()
        raw = w.readframes(frames)
    samples = struct.unpack(f"<{len(raw) // 2}h", raw[: len(raw) // 2 * 2])
    return rate, list(samples[::ch])


def frequency(samples, rate):
    """rising zero crossings, interpolated, over the span they cover"""
    first = last = None
    count = 0
    for i in range(1, len(samples)):
        a, b = samples[i - 1], samples[i]
        if a < 0 <= b:
            t = (i - 1 + (-a) / (b - a)) / rate
            if first is None:
                first = t
            last = t
            count += 1
    if count < 2 or last == first:
        return 0.0
    return (count - 1) / (last - first)


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    cmd, path = argv[1], argv[2]
    rate, s = load(path)
    if cmd == "info":
        print(f"rate={rate} samples={len(s)} seconds={len(s) / rate:.3f}")
    elif cmd == "freq":
        a = int(float(argv[3]) * rate) if len(argv) > 3 else 0
        b = int(float(argv[4]) * rate) if len(argv) > 4 else len(s)
        print(f"{frequency(s[a:b], rate):.1f}")
    elif cmd == "halves":
        # a margin around the middle keeps the switch itself out
        h, m = len(s) // 2, rate // 4
        print(f"{frequency(s[:max(h - m, 0)], rate):.1f} "
              f"{frequency(s[h + m:], rate):.1f}")
    elif cmd == "same":
        _, ref = load(argv[3])
        block = int(argv[4]) // 2
        if len(s) < len(ref) or len(s) - len(ref) >= 2 * block:
            print(f"{path}: {len(s)} samples, want {len(ref)}"
                  f" to {len(ref) + 2 * block - 1}")
            return 1
        for i in range(len(s)):
            want = ref[i] if i < len(ref) else 0
            if s[i] != want:
                print(f"{path}: sample {i} is {s[i]}, want {want}")
                return 1
        print(f"{len(ref)} samples equal, then {len(s) - len(ref)} of silence")
    else:
        raise SystemExit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
