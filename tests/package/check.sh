#!/usr/bin/env bash
# check.sh CASE DEBS [ARCH]: one check of the Debian packages in the folder
# DEBS (what scripts/package.sh built for one architecture, the build
# machine's unless ARCH names another), or, for meson_install, of a default
# install of the build tree QUORVEL_INSTALL_BUILD. Every wait is bounded;
# the emulator is stopped on every way out.
set -uo pipefail

name=$1
debs=${2:-}
arch=${3:-$(dpkg --print-architecture)}
src=${QUORVEL_SOURCE_ROOT:?}
plugin_pkg=gstreamer1.0-quorvel
standin_pkg=gstreamer1.0-quorvel-standin

scratch=$(mktemp -d /tmp/quorvel-package-XXXXXX)
. "$(dirname "${BASH_SOURCE[0]}")/../common/scratch.sh"

version=$(meson introspect --projectinfo "$src/meson.build" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["version"])') ||
  fail "cannot read the project's version"
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) ||
  fail "no multiarch triplet for $arch"
plugin_deb=$debs/${plugin_pkg}_${version}_$arch.deb
standin_deb=$debs/${standin_pkg}_${version}_$arch.deb
plugin_dir=usr/lib/$triplet/gstreamer-1.0
private_dir=usr/lib/$triplet/gst-plugins-quorvel

# the files and links a package holds, one path a line, sorted
deb_files() {
  dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $6 }' | sort
}
# its directories, without the trailing slash
deb_dirs() {
  dpkg-deb -c "$1" | awk '$1 ~ /^d/ { sub("/$", "", $6); print $6 }' | sort
}

# the package holds exactly the files in $2 (one a line) and no directory
# that does not lead to one of them
expect_contents() {
  local deb=$1 want=$2 got d
  got=$(deb_files "$deb")
  [ "$got" = "$(sort <<<"$want")" ] ||
    fail "$(basename "$deb") holds"$'\n'"$got"$'\n'"instead of"$'\n'"$want"
  for d in $(deb_dirs "$deb"); do
    [ "$d" = . ] || grep -q "^$d/" <<<"$got" || fail "$(basename "$deb"): stray directory $d"
  done
}

doc_files() {
  printf './usr/share/doc/%s/changelog.gz\n./usr/share/doc/%s/copyright\n' "$1" "$1"
}

# what a device of each architecture loads, as readelf names it
declare -A machine=([amd64]="Advanced Micro Devices X86-64" [arm64]=AArch64 [armhf]=ARM
  [i386]="Intel 80386")

check_built() {
  for deb in "$plugin_deb" "$standin_deb"; do
    if [ ! -f "$deb" ]; then
      [ -f "$debs/build.log" ] && tail -40 "$debs/build.log"
      ls "$debs" 2>/dev/null
      fail "no $(basename "$deb") in $debs (the project's version is $version:" \
        "debian/changelog says $(dpkg-parsechangelog -l "$src/debian/changelog" -SVersion))"
    fi
    local got
    got=$(dpkg-deb -f "$deb" Version Architecture Multi-Arch)
    [ "$got" = "Version: $version"$'\n'"Architecture: $arch"$'\n'"Multi-Arch: same" ] ||
      fail "$(basename "$deb"): $got (expected version $version, $arch, Multi-Arch: same)"
  done
  echo "$(basename "$plugin_deb") and $(basename "$standin_deb") built"
}

check_lintian() {
  local log=$debs/lintian.log
  [ -f "$log" ] || fail "no lintian log in $debs"
  cat "$log"
  # the status line comes after lintian's output: an aborted run has none
  [ "$(tail -1 "$log")" = "lintian exit status: 0" ] || fail "lintian did not finish cleanly"
  ! grep -q '^E: ' "$log" || fail "lintian reports errors"
}

check_contents() {
  [ -f "$plugin_deb" ] && [ -f "$standin_deb" ] || fail "packages missing in $debs"
  expect_contents "$plugin_deb" "./$plugin_dir/libgstquorvel.so
$(doc_files $plugin_pkg)"
  # the stand-in only in the private directory, off the linker's path
  expect_contents "$standin_deb" "./$private_dir/libquorvel.so
./$private_dir/quorvel-example
./$private_dir/quorvel-port
$(doc_files $standin_pkg)"

  # the maker's library comes with the device, never from a package, and
  # nothing leads apt to the stand-in: no relation of the plug-in's names it
  local depends relations
  depends=$(dpkg-deb -f "$plugin_deb" Pre-Depends Depends)
  relations=$(dpkg-deb -f "$plugin_deb" Pre-Depends Depends Recommends Suggests Enhances)
  ! grep -qi quorvel <<<"$relations" || fail "the plug-in package names a package of ours: $relations"
  for lib in libgstreamer1.0-0 libglib2.0-0 libstdc++6; do
    grep -q "$lib" <<<"$depends" || fail "no dependency on $lib: $depends"
  done

  dpkg-deb -x "$plugin_deb" "$scratch/root" || fail "dpkg-deb -x failed"
  local plugin=$scratch/root/$plugin_dir/libgstquorvel.so header dynamic
  header=$(readelf -h "$plugin") || fail "readelf cannot read the plug-in"
  grep -Eq "Machine: +${machine[$arch]:-unknown}\$" <<<"$header" ||
    fail "not an object for $arch: $(grep Machine <<<"$header")"
  if [ "$arch" = armhf ]; then
    grep -q "hard-float ABI" <<<"$header" || fail "not the hard-float ABI: $(grep Flags <<<"$header")"
  fi
  dynamic=$(readelf -d "$plugin") || fail "readelf -d failed"
  ! grep -Eq '\((RPATH|RUNPATH)\)' <<<"$dynamic" ||
    fail "the packaged plug-in carries a run path: $(grep -E 'R(UN)?PATH' <<<"$dynamic")"
  grep -q 'Shared library: \[libquorvel.so\]' <<<"$dynamic" ||
    fail "the plug-in does not need libquorvel.so"
  echo "$(basename "$plugin_deb"): $(grep Machine <<<"$header" | tr -s ' ')"
  dpkg-deb -c "$plugin_deb"
  dpkg-deb -c "$standin_deb"
}

# both packages unpacked into a scratch root; GStreamer and the linker
# pointed at it, the registry private
unpack_host() {
  [ -f "$plugin_deb" ] && [ -f "$standin_deb" ] || fail "packages missing in $debs"
  root=$scratch/root
  dpkg -x "$plugin_deb" "$root" && dpkg -x "$standin_deb" "$root" || fail "dpkg -x failed"
  export GST_REGISTRY_1_0=$scratch/registry.bin
  export LD_LIBRARY_PATH=$root/$private_dir
  export GST_DEBUG_NO_COLOR=1
  unset GST_PLUGIN_PATH GST_PLUGIN_SYSTEM_PATH
}

# the unpacked plug-in, not one installed elsewhere, is what GStreamer found
expect_unpacked_plugin() {
  timeout -s KILL 30 gst-inspect-1.0 quorvel >"$scratch/inspect.log" 2>&1 ||
    fail "gst-inspect-1.0 quorvel failed"
  grep -Eq "^ +Filename +$root/$plugin_dir/libgstquorvel.so\$" "$scratch/inspect.log" ||
    fail "gst-inspect-1.0 did not load the unpacked plug-in"
}

check_inspect() {
  unpack_host
  # only the unpacked plug-in directory: nothing else to fall back on
  export GST_PLUGIN_SYSTEM_PATH_1_0=$root/$plugin_dir GST_PLUGIN_PATH_1_0=
  expect_unpacked_plugin
  grep -Eq "^ +Version +$version\$" "$scratch/inspect.log" || fail "not version $version"
  for e in quorvelsrc quorvelsink; do
    grep -Eq "^ +$e: " "$scratch/inspect.log" || fail "$e not in the plug-in"
  done
  LD_LIBRARY_PATH=$root/$private_dir ldd "$root/$plugin_dir/libgstquorvel.so" >"$scratch/ldd.log" 2>&1
  grep -q "libquorvel.so => $root/$private_dir/libquorvel.so" "$scratch/ldd.log" ||
    fail "the plug-in does not resolve libquorvel.so to the unpacked stand-in"
  cat "$scratch/inspect.log"
}

check_capture() {
  unpack_host
  # the system's plug-ins for filesink, the unpacked one on the plug-in path
  export GST_PLUGIN_PATH_1_0=$root/$plugin_dir
  unset GST_PLUGIN_SYSTEM_PATH_1_0
  expect_unpacked_plugin
  local sock=$scratch/port.sock
  run_port "$root/$private_dir/quorvel-port" --line count

  timeout -s KILL 30 gst-launch-1.0 quorvelsrc device="$sock" rate=16000 num-buffers=20 \
    ! filesink location="$scratch/capture.raw" sync=false >"$scratch/launch.log" 2>&1 ||
    fail "capture through the packaged plug-in failed"
  # twenty whole blocks of the port's counting sequence from its start
  python3 - "$scratch/capture.raw" <<'EOF' || fail "the capture is not the port's counting sequence"
import struct, sys
data = open(sys.argv[1], "rb").read()
if not data or len(data) % 40:
    sys.exit(f"{len(data)} bytes: not twenty whole blocks")
samples = struct.unpack(f"<{len(data) // 2}H", data)
bad = next((i for i, s in enumerate(samples) if s != i % 65536), None)
if bad is not None:
    sys.exit(f"sample {bad} is {samples[bad]}")
print(f"captured {len(data)} bytes, blocks of {len(data) // 20}, the counting sequence")
EOF

  # the packaged example, one second at 16000 Hz into a WAV file
  timeout -s KILL 30 "$root/$private_dir/quorvel-example" capture "$sock" "$scratch/example.wav" 1 \
    --rate 16000 >"$scratch/example.log" 2>&1 || fail "the packaged example's capture failed"
  python3 - "$scratch/example.wav" <<'EOF' || fail "the example's capture is not a second at 16000 Hz"
import sys, wave
with wave.open(sys.argv[1]) as w:
    rate, frames = w.getframerate(), w.getnframes()
print(f"example: {frames} frames at {rate} Hz")
sys.exit(0 if rate == 16000 and frames >= 0.9 * 16000 else 1)
EOF
  stop_port
}

check_meson_install() {
  local build=${QUORVEL_INSTALL_BUILD:-}
  [ -f "$build/build.ninja" ] || fail "no configured build tree at '$build'"
  meson introspect --buildoptions "$build" >"$scratch/options.json" || fail "cannot read $build's options"
  local dirs
  dirs=$(python3 - "$scratch/options.json" <<'EOF'
import json, sys
opts = {o["name"]: o["value"] for o in json.load(open(sys.argv[1]))}
if opts.get("install_standin") is not False:
    sys.exit("the build tree is not configured with install_standin at its default")
print(opts["prefix"].strip("/") + "/" + opts["libdir"].strip("/"))
EOF
  ) || fail "cannot use $build"
  meson install -C "$build" --no-rebuild --destdir "$scratch/stage" >"$scratch/install.log" 2>&1 ||
    fail "meson install failed"
  local got
  got=$(cd "$scratch/stage" && find . ! -type d | sort)
  ! grep -q 'libquorvel\.so' <<<"$got" || fail "meson install installs the stand-in: $got"
  [ "$got" = "./$dirs/gstreamer-1.0/libgstquorvel.so" ] ||
    fail "meson install installs"$'\n'"$got"$'\n'"instead of the plug-in alone"
  ! readelf -d "$scratch/stage/$dirs/gstreamer-1.0/libgstquorvel.so" | grep -Eq '\((RPATH|RUNPATH)\)' ||
    fail "the installed plug-in carries the build tree's run path"
  echo "meson install: $got"
}

case $name in
  built) check_built ;;
  lintian) check_lintian ;;
  contents) check_contents ;;
  inspect) check_inspect ;;
  capture) check_capture ;;
  meson_install) check_meson_install ;;
  *) echo "check.sh: unknown case $name" >&2; exit 2 ;;
esac
