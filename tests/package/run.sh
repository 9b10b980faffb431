#!/usr/bin/env bash
# run.sh BUILD: builds the Debian packages once each, for the build machine
# and cross-built for arm64 (scripts/package.sh; armhf takes the same cross
# path and is left to a run by hand), then checks them and a default
# meson install of the build tree BUILD in build-package/ (meson test),
# whose log count-tests.py counts. A package that fails to build fails its
# checks there.
set -uo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
cd "$top"
build=$(cd "${1:-build}" 2>/dev/null && pwd || echo "$top/${1:-build}")
dir=build-package

# no stale results: a run that fails early must not count old passes
rm -f "$dir"/meson-logs/testlog.*

status=0
declare -A took
for t in host arm64; do
  start=$SECONDS
  "$top/scripts/package.sh" "$t" || status=1
  took[$t]=$((SECONDS - start))
done
host_arch=$(dpkg --print-architecture)

start=$SECONDS
opts=(-Dsource_root="$top" -Dhost_debs="$top/build-deb/$host_arch"
  -Dcross_debs="$top/build-deb/arm64" -Dinstall_build="$build")
if [ -f "$dir/build.ninja" ]; then
  meson configure "$dir" "${opts[@]}" >/dev/null || status=1
else
  meson setup "$dir" "$top/tests/package" "${opts[@]}" >"$dir.setup.log" 2>&1 ||
    { cat "$dir.setup.log"; exit 1; }
fi
meson test -C "$dir" --print-errorlogs --num-processes "$(nproc)" || status=1
echo "package: host ${took[host]} s, arm64 ${took[arm64]} s, checks $((SECONDS - start)) s"
exit $status
