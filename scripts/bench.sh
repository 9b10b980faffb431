#!/usr/bin/env bash
# bench.sh [BUILD_DIR] [quorvel-bench options...]: installs what the
# benchmark needs, builds the tree and runs the benchmark from it. Prints
# markdown tables; the figures depend on the machine and never fail the run.
#   --only block,wake,idle,rt,callgrind,memories
#                                         the sections to run (default all)
#   --sizes 256,2048,16384                block sizes for block and callgrind
# e.g. ./scripts/bench.sh build --only block,callgrind --sizes 2048
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$top/build
if [ $# -gt 0 ] && [[ $1 != -* ]]; then
  dir=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift
fi

# valgrind gives instruction counts, which hold still on a noisy machine
"$top/scripts/setup.sh" valgrind
"$top/scripts/build.sh" "$dir"

echo "lscpu: $(lscpu | sed -n 's/^Model name: *//p' | head -1)," \
  "$(nproc) CPUs; $(date -u '+%Y-%m-%d %H:%M UTC')"
exec "$dir/bench/quorvel-bench" "$@"
