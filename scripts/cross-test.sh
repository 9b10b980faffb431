#!/usr/bin/env bash
# cross-test.sh [aarch64|armhf]...: builds the plug-in, the stand-in
# library, the device double and the unit tests for the device targets
# (both unless named) in build-aarch64/ and build-armhf/ and runs the tests
# there under user-mode qemu. Each run leaves its meson-logs behind for
# count-tests.py; a target that fails to build leaves no test log.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

declare -A triplet=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(aarch64 armhf)
for t in "${targets[@]}"; do
  [ -n "${triplet[$t]:-}" ] || { echo "cross-test: unknown target $t (aarch64, armhf)" >&2; exit 2; }
  # no stale results: a run that fails early must not count old passes
  rm -f "build-$t"/meson-logs/testlog.*
done

start=$SECONDS
"$top/scripts/cross-setup.sh" || exit 1
setup=$((SECONDS - start))

status=0
for t in "${targets[@]}"; do
  dir=build-$t
  echo "== $dir (${triplet[$t]}, tests under qemu)"
  start=$SECONDS
  # pkgconfig/: gstreamer-app-1.0 and -audio-1.0 of the target
  if ! "$top/scripts/build.sh" "$dir" --cross-file "$top/cross/${triplet[$t]}.ini" \
      -Dpkg_config_path="$top/cross/pkgconfig/${triplet[$t]}"; then
    echo "$dir: build failed"
    status=1
    continue
  fi
  built=$SECONDS
  meson test -C "$dir" --print-errorlogs --num-processes "$(nproc)" || status=1
  echo "$dir: build $((built - start)) s, tests under qemu $((SECONDS - built)) s"
done
echo "cross-test: setup $setup s"
exit $status
