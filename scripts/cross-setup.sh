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

top=$(cd "$(dirname "$0")/.." && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

for a in "${archs[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$a"; then
    echo "cross-setup: adding architecture $a"
    $sudo dpkg --add-architecture "$a"
  fi
done

# the foreign libraries must be the very versions of the host's copies, so
# apt may upgrade host packages of the same names on the way
"$top/scripts/setup.sh" "${packages[@]}"

# a foreign gstreamer1.0-tools would have taken the host's commands over
for t in gst-launch-1.0 gst-inspect-1.0; do
  if command -v "$t" >/dev/null && ! "$t" --version >/dev/null 2>&1; then
    echo "cross-setup: $t no longer runs on this host" >&2
    exit 1
  fi
done
