#!/usr/bin/env bash
# Sets everything up and runs every test: a plain build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each with the whole
# suite, then the unit tests cross-built for arm64 and armhf under qemu,
# then the Debian packages.
# Ends with "tests: N passed, N failed, N skipped".
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

"$top/scripts/setup.sh" || exit 1

status=0
dirs=()
run_suite() {
  local dir=$1; shift
  echo "== $dir"
  if ! "$top/scripts/build.sh" "$dir" "$@"; then
    echo "$dir: build failed"
    status=1
    return
  fi
  dirs+=("$dir")
  meson test -C "$dir" --print-errorlogs --num-processes "$(nproc)" || status=1
}

run_suite build
# GLib and GStreamer keep some allocations for the life of the process
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1} \
LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/lsan.supp:print_suppressions=0} \
UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1} \
  run_suite build-asan -Db_sanitize=address,undefined -Db_lundef=false

# a target whose build failed leaves no test log and counts as a failure
"$top/scripts/cross-test.sh" || status=1
dirs+=(build-aarch64 build-armhf)

# the Debian packages, each built once, and a default install of build/
"$top/tests/package/run.sh" build || status=1
dirs+=(build-package)

read -r passed failed skipped < <(python3 "$top/scripts/count-tests.py" "${dirs[@]}")
[ "$failed" -eq 0 ] || status=1
[ "${#dirs[@]}" -eq 5 ] || status=1
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
