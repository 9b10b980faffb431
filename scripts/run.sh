#!/usr/bin/env bash
# The main job: sets everything up, builds, starts the port emulator,
# captures a few seconds at 16000 Hz from line then microphone input into a
# WAV file, plays that file back to the port and reports what moved.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$top/build"

build=$top/build
seconds=${QUORVEL_RUN_SECONDS:-6}
out=$build/run
mkdir -p "$out"
rm -f "$out"/*.wav "$out"/port.log
# a short path: socket addresses hold about a hundred bytes
sockdir=$(mktemp -d /tmp/quorvel-run-XXXXXX)
sock=$sockdir/port.sock
export GST_PLUGIN_PATH=$build/src

"$build/standin/quorvel-port" --record "$out/received.wav" "$sock" \
  2>"$out/port.log" &
port_pid=$!
stop_port() {
  kill -INT "$port_pid" 2>/dev/null || true
  wait "$port_pid" 2>/dev/null || true
  rm -rf "$sockdir"
}
trap stop_port EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$out/port.log"; echo "run: the port emulator did not start" >&2; exit 1; }

echo "== capture: $seconds s at 16000 Hz, line input, microphone from $((seconds / 2)) s"
"$build/examples/quorvel-example" capture "$sock" "$out/capture.wav" "$seconds" \
  --rate 16000 --input line --switch-at "$(python3 -c "print($seconds / 2)")" \
  | tee "$out/capture.log"
echo "== playback of capture.wav"
"$build/examples/quorvel-example" play "$sock" "$out/capture.wav" | tee "$out/play.log"

# the port drains at its own pace: let it finish before stopping it
for _ in $(seq 100); do grep -q "playback closed" "$out/port.log" && break; sleep 0.05; done
stop_port
trap - EXIT

wavtool=$top/examples/wavtool.py
read -r line_hz mic_hz < <(python3 "$wavtool" halves "$out/capture.wav")
blocks=$(sed -n 's/^captured \([0-9]*\) blocks.*/\1/p' "$out/capture.log")
played=$(sed -n 's/^played \([0-9]*\) bytes.*/\1/p' "$out/play.log")
received=$(sed -n 's/.*playback received \([0-9]*\) bytes.*/\1/p' "$out/port.log")
echo "== report"
echo "seconds captured:        $(python3 "$wavtool" info "$out/capture.wav" | sed 's/.*seconds=//')"
echo "blocks:                  $blocks"
echo "first half (line):       $line_hz Hz"
echo "second half (mic):       $mic_hz Hz"
echo "bytes played:            $played"
echo "bytes the port received: $received"
echo "files:                   $out/capture.wav, $out/received.wav"
