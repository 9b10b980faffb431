#!/usr/bin/env bash
# The main job: sets everything up, builds, starts the port emulator,
# captures a few seconds at 16000 Hz from line then microphone input into a
# WAV file, plays that file back to the port and reports what moved.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$top/build
step() { echo "== $*"; }

step "setup: checking the Debian packages (installs what is missing)"
"$top/scripts/setup.sh"

# a first build takes minutes: show how far it got every few seconds
step "build: configuring and compiling in $build"
"$top/scripts/build.sh" "$build" &
build_pid=$!
while kill -0 "$build_pid" 2>/dev/null; do
  sleep 5
  kill -0 "$build_pid" 2>/dev/null || break
  progress=$(grep -o '^\[[0-9]*/[0-9]*\]' "$build.build.log" 2>/dev/null | tail -1 || true)
  echo "   building ${progress:-(configuring)}"
done
wait "$build_pid" || { echo "run: the build failed" >&2; exit 1; }
step "build: done"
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
step "port emulator: started on $sock"
stop_port() {
  kill -INT "$port_pid" 2>/dev/null || true
  wait "$port_pid" 2>/dev/null || true
  rm -rf "$sockdir"
}
trap stop_port EXIT
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
[ -S "$sock" ] || { cat "$out/port.log"; echo "run: the port emulator did not start" >&2; exit 1; }

step "capture: $seconds s at 16000 Hz, line input, microphone from $((seconds / 2)) s"
"$build/examples/quorvel-example" capture "$sock" "$out/capture.wav" "$seconds" \
  --rate 16000 --input line --switch-at "$(python3 -c "print($seconds / 2)")" \
  >"$out/capture.log" &
capture_pid=$!
# what has reached the file so far (the file sink writes in 64 KiB steps):
# 16-bit mono at 16000 Hz after the header
while kill -0 "$capture_pid" 2>/dev/null; do
  sleep 1
  size=$(stat -c %s "$out/capture.wav" 2>/dev/null || echo 44)
  echo "   $(python3 -c "print(f'{max(0, $size - 44) / 32000:.1f}')") s captured so far (in capture.wav)"
done
wait "$capture_pid" || { cat "$out/capture.log"; echo "run: the capture failed" >&2; exit 1; }
cat "$out/capture.log"
step "playback of capture.wav to the port"
"$build/examples/quorvel-example" play "$sock" "$out/capture.wav" | tee "$out/play.log"

# the port drains at its own pace: let it finish before stopping it
for _ in $(seq 100); do grep -q "playback closed" "$out/port.log" && break; sleep 0.05; done
stop_port
trap - EXIT

# 0 to 2 kHz, so that both tones sit well apart from the bottom edge
step "spectrogram of capture.wav"
picture=$out/capture-spectrogram.png
rm -f "$picture"
sox "$out/capture.wav" -n rate 4k spectrogram -x 800 -y 300 \
  -t "capture.wav: line input (440 Hz), then microphone (1000 Hz)" -o "$picture" ||
  echo "run: sox could not draw the spectrogram" >&2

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
echo "spectrogram:             $picture"
echo "a good run: about $seconds s captured in blocks of 2048 bytes (64 ms), the first half"
echo "  near 440 Hz and the second near 1000 Hz, bytes played equal to the bytes the port"
echo "  received (the capture is whole blocks; a file that is not gets its last block"
echo "  completed with silence); the spectrogram shows one bright line at 440 Hz up to about $((seconds / 2)) s"
echo "  and one at 1000 Hz after it, with no gap between them; a short vertical smear at"
echo "  the switch is the tone's phase jumping, nothing lost."
