#!/usr/bin/env bash
# Installs what the device builds need: the cross compilers for arm64 and
# armhf, user-mode qemu to run their tests, and the target architectures'
# GStreamer, GLib and GoogleTest development files from Debian's multiarch
# archive. Only libraries and headers of the foreign architectures: their
# tools (gst-launch-1.0, gst-inspect-1.0, ...) would replace the host's.
# Idempotent and quiet when everything is there already.
set -euo pipefail

archs=(arm64 armhf)

# the host's plugins-base headers serve the targets too (cross/pkgconfig/)
packages=(g++-aarch64-linux-gnu g++-arm-linux-gnueabihf qemu-user
  libgstreamer-plugins-base1.0-dev)
for a in "${archs[@]}"; do
  packages+=(
    # <triplet>-pkg-config, which meson finds through the cross files
    "pkgconf:$a"
    # the run-time libraries the tests run on under qemu: the multiarch C
    # library with its own loader (the cross toolchain's copy in
    # /usr/<triplet> is not one qemu may mix with it: threads crash)
    "libstdc++6:$a"
    # gstreamer-1.0, -base-1.0, -check-1.0 and GLib; the core elements
    "libgstreamer1.0-dev:$a"
    # app, audio and test elements for the test pipelines under qemu, and
    # the app and audio libraries; not libgstreamer-plugins-base1.0-dev,
    # which is not co-installable with the host's
    "gstreamer1.0-plugins-base:$a"
    "libgtest-dev:$a" "libgmock-dev:$a"
  )
done

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
fi
need_root() {
  [ -z "$sudo" ] || command -v sudo >/dev/null ||
    { echo "cross-setup: need root (or sudo) to $1" >&2; exit 1; }
}

update=0
for a in "${archs[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    need_root "add the $a architecture"
    echo "cross-setup: adding architecture $a"
    $sudo dpkg --add-architecture "$a"
    update=1
  fi
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

need_root "install: ${missing[*]}"
echo "cross-setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# the foreign libraries must be the very versions of the host's copies, so
# apt may upgrade host packages of the same names on the way
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

# a foreign gstreamer1.0-tools would have taken the host's commands over
for t in gst-launch-1.0 gst-inspect-1.0; do
  if command -v "$t" >/dev/null && ! "$t" --version >/dev/null 2>&1; then
    echo "cross-setup: $t no longer runs on this host" >&2
    exit 1
  fi
done
