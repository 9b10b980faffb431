# Sourced by the shell checks, once $scratch names their fresh temporary
# folder: the folder and a port emulator are cleaned up on every way out,
# a failure shows the folder's logs, and the emulator starts and stops
# within bounds.
port_pid=
cleanup() {
  [ -n "$port_pid" ] && kill -KILL "$port_pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*"
  for f in "$scratch"/*.log; do [ -f "$f" ] && { echo "--- $(basename "$f")"; tail -30 "$f"; }; done
  exit 1
}

# run_port BIN ARGS...: the emulator BIN on the socket $sock, its standard
# error in port.log
run_port() {
  "$@" "$sock" 2>"$scratch/port.log" &
  port_pid=$!
  for _ in $(seq 200); do [ -S "$sock" ] && return 0; sleep 0.025; done
  fail "$1 did not come up"
}

stop_port() {
  kill -TERM "$port_pid"
  for _ in $(seq 200); do
    kill -0 "$port_pid" 2>/dev/null || { wait "$port_pid"; port_pid=; return 0; }
    sleep 0.025
  done
  fail "quorvel-port did not stop on SIGTERM"
}
