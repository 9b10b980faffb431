#!/usr/bin/env bash
# e2e.sh CASE: one end-to-end case through gst-launch-1.0 or the example,
# against a quorvel-port of its own on a socket in a temporary folder.
# Every wait is bounded; the emulator is stopped on every way out.
set -uo pipefail

if [ -n "${QUORVEL_E2E_SKIP:-}" ]; then
  echo "skipped: $QUORVEL_E2E_SKIP"
  exit 77
fi

scratch=$(mktemp -d /tmp/quorvel-e2e-XXXXXX)
. "$(dirname "${BASH_SOURCE[0]}")/../common/scratch.sh"
sock=$scratch/port.sock
caps="audio/x-raw,format=S16LE,channels=1,rate=16000,layout=interleaved"
wavtool() { python3 "$QUORVEL_WAVTOOL" "$@"; }

start_port() { run_port "$QUORVEL_PORT_BIN" "$@"; }

# the port drains playback at its own pace: wait for it to take the rest
wait_port_line() {
  for _ in $(seq 400); do grep -q "$1" "$scratch/port.log" && return 0; sleep 0.025; done
  fail "quorvel-port never logged '$1'"
}

# waits up to TRIES x 25 ms for the background PID to end, its exit status
# in the caller's $status; one still running is killed and fails MESSAGE
wait_exit() {
  local pid=$1 tries=$2
  for _ in $(seq "$tries"); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid"; status=$?; return 0; }
    sleep 0.025
  done
  kill -KILL "$pid"
  fail "$3"
}

# runs gst-launch-1.0 with a bound; its output goes to launch.log
launch() {
  timeout -s KILL "$LAUNCH_LIMIT" gst-launch-1.0 "$@" >"$scratch/launch.log" 2>&1
}
LAUNCH_LIMIT=20

# a reference file: noise-like samples, 20 whole blocks and a short tail;
# whatever the port accepts per write, it must get every byte of the file
# in order, then the silence that completed the last block
make_reference() {
  python3 - "$1" <<'EOF'
import random, struct, sys, wave
random.seed(5)
n = (20 * 2048 + 1000) // 2
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(1); w.setsampwidth(2); w.setframerate(16000)
    w.writeframes(struct.pack(f"<{n}h", *(random.randint(-32768, 32767) for _ in range(n))))
EOF
}

# seconds from the last capture connection's open at the port to time $1
# (CLOCK_MONOTONIC, as the port logs it)
capture_span() {
  python3 - "$scratch/port.log" "$1" <<'EOF'
import re, sys
log = open(sys.argv[1]).read()
opened = re.findall(r"capture opened at ([\d.]+)", log)
print(f"{float(sys.argv[2]) - float(opened[-1]):.4f}")
EOF
}

case_sigint_wav() {
  start_port
  gst-launch-1.0 -e quorvelsrc device="$sock" rate=16000 ! "$caps" ! wavenc \
    ! filesink location="$scratch/capture.wav" >"$scratch/launch.log" 2>&1 &
  local pid=$!
  sleep 2.5
  local stopped_at
  stopped_at=$(python3 -c 'import os, sys, time; os.kill(int(sys.argv[1]), 2); print(time.monotonic())' "$pid")
  local status=
  wait_exit "$pid" 200 "gst-launch-1.0 did not end within 5 s of SIGINT"
  [ "$status" -eq 0 ] || fail "gst-launch-1.0 exited with $status"
  stop_port
  local info seconds span
  info=$(wavtool info "$scratch/capture.wav") || fail "not a valid WAV file"
  seconds=${info##*seconds=}
  span=$(capture_span "$stopped_at")
  # the data size in the header covers the whole file
  local size expect
  size=$(stat -c %s "$scratch/capture.wav")
  expect=$(python3 -c "import wave; w = wave.open('$scratch/capture.wav'); print(w.getnframes() * 2)")
  [ $((size - expect)) -le 100 ] || fail "header says $expect data bytes, file has $size"
  # two blocks of 2048 bytes at 16000 Hz are 0.128 s
  python3 -c "import sys; sys.exit(abs($seconds - $span) > 0.128)" ||
    fail "WAV holds $seconds s, capture ran for $span s"
  echo "WAV holds $seconds s, capture ran for $span s until SIGINT"
}

# a syncing live pipeline as a user types it: renders, no "add queues"
# warning, and Ctrl-C ends it at once
case_live_sigint() {
  start_port --line count
  gst-launch-1.0 -e -m quorvelsrc device="$sock" rate=16000 do-timestamp=true \
    ! "$caps" ! queue ! fakesink sync=true >"$scratch/launch.log" 2>&1 &
  local pid=$!
  sleep 2
  kill -INT "$pid"
  local status=
  wait_exit "$pid" 120 "gst-launch-1.0 still running 3 s after SIGINT"
  [ "$status" -eq 0 ] || fail "gst-launch-1.0 exited with $status"
  grep -q "add queues" "$scratch/launch.log" && fail "gst-launch-1.0 asked to add queues"
  grep -q "WARNING\|ERROR" "$scratch/launch.log" && fail "a warning or an error on the bus"
  grep -q "Got EOS from element" "$scratch/launch.log" || fail "no EOS after SIGINT"
  # -m prints every bus message; an EOS comes out only after the sink
  # rendered what came before it
  echo "ended with EOS, exit $status"
}

playback_case() {
  start_port --record "$scratch/received.wav" "$@"
  make_reference "$scratch/reference.wav"
  launch filesrc location="$scratch/reference.wav" ! wavparse ! audioconvert \
    ! audioresample ! "$caps" ! quorvelsink device="$sock" ||
    fail "gst-launch-1.0 failed"
  wait_port_line "playback closed"
  stop_port
  wavtool same "$scratch/received.wav" "$scratch/reference.wav" 2048 ||
    fail "the port's recording differs from the file"
}

case_playback() {
  playback_case
  # a port that takes whole writes gets whole blocks: the tail's block is
  # completed with silence
  local info
  info=$(wavtool info "$scratch/received.wav")
  [[ $info == *" samples=21504 "* ]] || fail "received $info, want 21 blocks"
}
# each write takes 700 of a block's 2048 bytes: the sink's trace shows every
# write accepted 700, and the port got a whole number of them, not of blocks
case_playback_partial() {
  export GST_DEBUG=quorvelsink:5
  playback_case --partial-write 700
  local file=$((20 * 2048 + 1000)) writes
  # writes go on while a whole block waits in the sink, and at the end until
  # the file's last byte is out
  writes=$(( (file + 699) / 700 ))
  local accepted others
  accepted=$(grep -c "wrote 700$" "$scratch/launch.log")
  others=$(grep "wrote [0-9]*$" "$scratch/launch.log" | grep -vc "wrote 700$")
  [ "$accepted" -eq "$writes" ] || fail "$accepted writes accepted 700 bytes, want $writes"
  [ "$others" -eq 0 ] || fail "$others writes accepted another count than 700"
  grep -q "playback closed after $((writes * 700)) bytes" "$scratch/port.log" ||
    fail "the port did not receive $writes writes of 700 bytes"
  echo "$accepted writes of 700 bytes, $((writes * 700)) bytes received"
}

case_switch_input() {
  start_port
  timeout -s KILL 20 "$QUORVEL_EXAMPLE_BIN" capture "$sock" "$scratch/capture.wav" 4 \
    --rate 16000 --input line --switch-at 2 >"$scratch/example.log" 2>&1 ||
    fail "the example failed"
  stop_port
  local line mic
  read -r line mic < <(wavtool halves "$scratch/capture.wav")
  echo "line half $line Hz, microphone half $mic Hz"
  python3 -c "import sys; sys.exit(not (abs($line - 440) < 5 and abs($mic - 1000) < 5))" ||
    fail "measured $line Hz then $mic Hz, want 440 then 1000"
}

# what the sink reports when the port goes away in the middle of playback:
# the write that finds the connection gone ("write failed -1: Broken pipe
# (32)") or, when the hang-up reaches the sink's poll before its next write
# (now and then on a loaded machine), the poll's flags without POLLOUT
# ("poll reported POLLERR POLLHUP on the device", or one of the two)
port_gone='write failed|poll reported( POLL(ERR|HUP))+ on the device'

# an error on the bus and a prompt non-zero exit; -E: TEXT is a pattern
expect_failure() {
  local how=-F
  if [ "$1" = -E ]; then how=-E; shift; fi
  local text=$1; shift
  local start=$SECONDS
  LAUNCH_LIMIT=10 launch "$@" && fail "gst-launch-1.0 succeeded"
  [ $((SECONDS - start)) -lt 8 ] || fail "gst-launch-1.0 took $((SECONDS - start)) s to fail"
  grep -q "$how" -- "$text" "$scratch/launch.log" || fail "no '$text' in gst-launch-1.0's output"
  echo "failed with: $(grep "$how" -- "$text" "$scratch/launch.log" | head -1)"
}

case_drop_capture() {
  start_port --drop-after 40000
  expect_failure "read failed: EOS" quorvelsrc device="$sock" rate=16000 ! fakesink
}

case_drop_playback() {
  start_port --drop-after 20000
  make_reference "$scratch/reference.wav"
  expect_failure -E "$port_gone" filesrc location="$scratch/reference.wav" ! wavparse \
    ! audioconvert ! audioresample ! "$caps" ! quorvelsink device="$sock"
}

case_open_fails() {
  expect_failure "Unable to open device $scratch/nothing: No such file or directory" \
    quorvelsrc device="$scratch/nothing" ! fakesink
  # a socket file with no emulator behind it any more
  python3 -c "import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])" "$scratch/stale.sock"
  expect_failure "Unable to open device $scratch/stale.sock: Connection refused" \
    quorvelsrc device="$scratch/stale.sock" ! fakesink
  start_port --refuse-open
  expect_failure "Unable to open device $sock: Device or resource busy" \
    quorvelsrc device="$sock" ! fakesink
  expect_failure "Unable to open device $sock: Device or resource busy" \
    audiotestsrc num-buffers=10 ! "$caps" ! quorvelsink device="$sock"
}

# a port that never becomes ready is told once on the bus after 2 s, and
# does not keep a pipeline from stopping
case_stall_stops() {
  start_port --stall
  make_reference "$scratch/reference.wav"
  local args moved element
  for which in src sink; do
    if [ $which = src ]; then
      args=(-e quorvelsrc device="$sock" ! fakesink)
      moved=delivered element=GstQuorvelSrc:quorvelsrc0
    else
      args=(filesrc location="$scratch/reference.wav" ! wavparse ! "$caps" ! quorvelsink device="$sock")
      moved=taken element=GstQuorvelSink:quorvelsink0
    fi
    gst-launch-1.0 "${args[@]}" >"$scratch/launch.log" 2>&1 &
    local pid=$! status=
    sleep 3.5
    kill -INT "$pid"
    wait_exit "$pid" 200 "$which: still running 5 s after SIGINT"
    grep -q "ERROR" "$scratch/launch.log" && fail "$which: an error on a plain stop"
    local warned="WARNING: from element /GstPipeline:pipeline0/$element: the port $sock has $moved nothing for 2 s"
    [ "$(grep -c "^WARNING" "$scratch/launch.log")" -eq 1 ] && grep -qF "$warned" "$scratch/launch.log" ||
      fail "$which: want the one warning '$warned'"
    echo "$which: warned once, stopped, exit $status"
  done
}

# the example reports a failure from the bus and exits at once
case_example_errors() {
  start_port --drop-after 20000
  local start=$SECONDS status=0
  timeout -s KILL 20 "$QUORVEL_EXAMPLE_BIN" capture "$sock" "$scratch/capture.wav" 10 \
    >"$scratch/example.log" 2>&1 || status=$?
  [ $status -eq 1 ] || fail "the example exited with $status, want 1"
  [ $((SECONDS - start)) -lt 8 ] || fail "the example took $((SECONDS - start)) s to fail"
  grep -q "read failed: EOS" "$scratch/example.log" || fail "no 'read failed: EOS' from the example"
  make_reference "$scratch/reference.wav"
  timeout -s KILL 20 "$QUORVEL_EXAMPLE_BIN" play "$sock" "$scratch/reference.wav" \
    >"$scratch/example.log" 2>&1 && fail "the example succeeded"
  grep -qE "$port_gone" "$scratch/example.log" || fail "no report of the lost port from the example"
  echo "the example reported: $(grep -E "$port_gone" "$scratch/example.log" | head -1)"
}

# a rate the port cannot run is refused before anything starts
case_example_rate() {
  local status=0
  timeout -s KILL 20 "$QUORVEL_EXAMPLE_BIN" capture "$scratch/nothing" "$scratch/capture.wav" 1 \
    --rate 22050 >"$scratch/example.log" 2>&1 || status=$?
  [ $status -eq 2 ] || fail "the example exited with $status for --rate 22050, want 2"
  grep -q "usage:" "$scratch/example.log" || fail "no usage text for --rate 22050"
  [ -e "$scratch/capture.wav" ] && fail "the example wrote a file for --rate 22050"
  echo "refused --rate 22050 with a usage error"
}

# without a loadable plug-in the example names the element and what to
# check in one line, at once: no CRITICAL, no wait for an end of stream
case_example_no_plugin() {
  mkdir -p "$scratch/empty" "$scratch/orphan/src"
  # the plug-in finds the device library through $ORIGIN/../standin: a copy
  # without that folder beside it cannot load
  cp "$GST_PLUGIN_PATH_1_0/libgstquorvel.so" "$scratch/orphan/src/"
  # meson's own path to the build's libraries would find it all the same
  unset LD_LIBRARY_PATH
  local dir mode element hint args
  while read -r dir mode element hint; do
    export GST_PLUGIN_PATH=$scratch/$dir GST_PLUGIN_PATH_1_0=$scratch/$dir
    args=("$mode" "$sock" "$scratch/file.wav")
    [ "$mode" = capture ] && args+=(1)
    # the registry is brought up to date first: only the example is timed
    timeout -s KILL 30 gst-inspect-1.0 coreelements >/dev/null 2>&1
    local status=0 began ms
    began=$(date +%s%N)
    timeout -s KILL 20 "$QUORVEL_EXAMPLE_BIN" "${args[@]}" >"$scratch/example.log" 2>&1 ||
      status=$?
    ms=$(( ($(date +%s%N) - began) / 1000000 ))
    [ $status -eq 4 ] || fail "$dir, $mode: the example exited with $status, want 4"
    [ $ms -lt 4000 ] || fail "$dir, $mode: the example took $ms ms to give up"
    grep -q "CRITICAL" "$scratch/example.log" && fail "$dir, $mode: a CRITICAL"
    [ "$(grep -c "^quorvel-example: " "$scratch/example.log")" -eq 1 ] ||
      fail "$dir, $mode: want one line from the example"
    local own
    own=$(grep "^quorvel-example: " "$scratch/example.log")
    [[ $own == *"$element"* && $own == *"$hint"* ]] ||
      fail "$dir, $mode: the line names no $element or no $hint"
    echo "$dir, $mode: exit $status after $ms ms: $own"
  done <<'CASES'
empty capture quorvelsrc GST_PLUGIN_PATH
empty play quorvelsink GST_PLUGIN_PATH
orphan/src capture quorvelsrc libquorvel.so
CASES
}

# the element whose switch the port refuses says so itself, with the
# input and the system's text, not a neighbour's "Internal data stream
# error"
case_switch_fails() {
  start_port --fail-switch
  local why="input switch to line failed: Input/output error (5)"
  expect_failure "$why" quorvelsrc device="$sock" ! fakesink
  grep -q "ERROR: from element /GstPipeline:pipeline0/GstQuorvelSrc:quorvelsrc0" \
    "$scratch/launch.log" || fail "the source posted no error of its own"
  expect_failure "$why" audiotestsrc ! "$caps" ! quorvelsink device="$sock"
  grep -q "ERROR: from element /GstPipeline:pipeline0/GstQuorvelSink:quorvelsink0" \
    "$scratch/launch.log" || fail "the sink posted no error of its own"
  local first
  first=$(grep -m1 "ERROR: from element" "$scratch/launch.log")
  [[ $first == *GstQuorvelSink* ]] || fail "the first error came from elsewhere: $first"
}

# after a refused switch the pipeline still goes back to NULL cleanly
case_switch_fails_stops() {
  start_port --fail-switch
  expect_failure "input switch to mic failed: Input/output error (5)" \
    quorvelsrc device="$sock" inputtype=mic ! fakesink
  grep -q "CRITICAL\|Failed to deactivate" "$scratch/launch.log" &&
    fail "the pipeline did not reach NULL cleanly"
  echo "stopped cleanly after the refused switch"
}

# gst-device-monitor-1.0 lists a node linked to the emulator's socket in a
# folder of the test's own, with a launch line that captures from it, and
# follows nodes that go and come
case_device_monitor() {
  command -v gst-device-monitor-1.0 >/dev/null ||
    { echo "skipped: no gst-device-monitor-1.0 (gstreamer1.0-plugins-base-apps)"; exit 77; }
  start_port --line count
  export QUORVEL_DEVICE_DIR=$scratch/dev
  mkdir "$QUORVEL_DEVICE_DIR"
  ln -s "$sock" "$QUORVEL_DEVICE_DIR/quorvel7"
  touch "$QUORVEL_DEVICE_DIR/other"
  timeout -s KILL 20 gst-device-monitor-1.0 Audio/Source >"$scratch/monitor.log" 2>&1 ||
    fail "gst-device-monitor-1.0 failed"
  grep -q "name  : Quorvel port quorvel7 (capture)" "$scratch/monitor.log" ||
    fail "the node is not listed"
  grep -q "device.path = $QUORVEL_DEVICE_DIR/quorvel7\$" "$scratch/monitor.log" ||
    fail "no device.path for the node"
  [ "$(grep -c "name  : Quorvel port" "$scratch/monitor.log")" -eq 1 ] ||
    fail "want one capture device, for the one node"
  # the launch line as the monitor prints it, "..." standing for the rest
  local line
  line=$(sed -n 's/^\tgst-launch-1.0 \(quorvelsrc .*\) ! \.\.\.$/\1/p' "$scratch/monitor.log")
  [ "$line" = "quorvelsrc device=$QUORVEL_DEVICE_DIR/quorvel7" ] ||
    fail "the launch line is '$line'"
  # shellcheck disable=SC2086
  launch $line num-buffers=20 ! filesink location="$scratch/capture.raw" ||
    fail "the monitor's launch line does not capture"
  python3 - "$scratch/capture.raw" <<'PY' || fail "the capture is not the port's counting sequence"
import struct, sys
data = open(sys.argv[1], "rb").read()
samples = struct.unpack(f"<{len(data) // 2}H", data)
if len(data) != 20 * 2048 or any(s != i % 65536 for i, s in enumerate(samples)):
    sys.exit(f"{len(data)} bytes, not twenty blocks of the sequence")
print(f"captured {len(data)} bytes through the monitor's launch line")
PY

  # followed: a node that goes away is removed, one that comes is found
  gst-device-monitor-1.0 -f Audio/Source >"$scratch/follow.log" 2>&1 &
  local pid=$!
  for _ in $(seq 400); do grep -q "Monitoring devices" "$scratch/follow.log" && break; sleep 0.025; done
  rm "$QUORVEL_DEVICE_DIR/quorvel7"
  ln -s "$sock" "$QUORVEL_DEVICE_DIR/quorvel8"
  for _ in $(seq 400); do
    grep -q "name  : Quorvel port quorvel8 (capture)" "$scratch/follow.log" && break
    sleep 0.025
  done
  kill "$pid"
  local status
  wait_exit "$pid" 200 "gst-device-monitor-1.0 still running 5 s after SIGTERM"
  grep -A1 "^Device removed:" "$scratch/follow.log" | grep -q "name  : Quorvel port quorvel7 (capture)" ||
    fail "the removed node was not reported"
  grep -q "name  : Quorvel port quorvel8 (capture)" "$scratch/follow.log" ||
    fail "the new node was not found"
  echo "listed, captured from, followed as one went and another came"
}

declare -F "case_$1" >/dev/null || { echo "no case $1"; exit 2; }
"case_$1"
