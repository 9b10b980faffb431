#!/usr/bin/env bash
# soak.sh [BUILD_DIR] [quorvel-soak options...]: installs what the build
# needs, builds the tree and runs the soak program from it: start/stop
# endurance, storms, property races, a long capture, playback integrity and
# bad input, each row bounded. Prints one markdown table; exits nonzero when
# a row fails. A full default run takes about fifteen minutes; options such
# as --cycles, --storm, --seconds or --only shorten it (see --help).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  dir=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift
fi

"$top/scripts/setup.sh"
"$top/scripts/build.sh" "$dir"

# what the figures belong to
commit=$(git -C "$top" rev-parse --short HEAD 2>/dev/null || echo unknown)
if [ -n "$(git -C "$top" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
  commit="$commit (with local changes)"
fi
echo "soak: $(date -u '+%Y-%m-%d %H:%M UTC'), $(uname -n)," \
  "$(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) CPUs," \
  "GStreamer $(pkg-config --modversion gstreamer-1.0), commit $commit"
exec "$dir/tests/soak/quorvel-soak" "$@"
