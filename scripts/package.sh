#!/usr/bin/env bash
# package.sh [host|arm64|armhf]: builds the Debian packages (debian/) for
# the build machine's architecture or, cross-built, for a device's, from a
# copy of the work tree in build-deb/<arch>/, runs lintian on them and
# prints the folder that holds the .deb files. Installs what building
# needs through setup.sh and cross-setup.sh.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

target=${1:-host}
build_arch=$(dpkg --print-architecture 2>/dev/null || echo unknown)
case $target in
  host) arch=$build_arch ;;
  arm64|armhf) arch=$target ;;
  *) echo "usage: package.sh [host|arm64|armhf]" >&2; exit 2 ;;
esac

# cross-setup.sh first: it adds the foreign architectures apt needs for
# the crossbuild packages below
cross=0
if [ "$arch" != "$build_arch" ]; then
  cross=1
  "$top/scripts/cross-setup.sh"
fi
tools=(debhelper dpkg-dev fakeroot build-essential lintian git)
[ $cross -eq 0 ] || tools+=("crossbuild-essential-$arch")
"$top/scripts/setup.sh" "${tools[@]}"

cd "$top"
version=$(dpkg-parsechangelog -l debian/changelog -SVersion)
source=$(dpkg-parsechangelog -l debian/changelog -SSource)
out=$top/build-deb/$arch
# dpkg-buildpackage writes next to the tree it builds: a copy inside out/
tree=$out/src/$source-$version
rm -rf "$out"
mkdir -p "$tree"

# the work tree as it is, tracked and new files, without ignored build
# folders
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$tree"

args=(-b -uc -us)
# the cross profile: the target's plugins-base development files come
# from cross/pkgconfig/, not from a package (see debian/rules)
[ $cross -eq 0 ] || args+=(-a "$arch" -Pcross)
echo "package: building $source $version for $arch (log: $out/build.log)"
start=$SECONDS
if ! (cd "$tree" && DEB_BUILD_OPTIONS="nocheck ${DEB_BUILD_OPTIONS:-}" \
      dpkg-buildpackage "${args[@]}") >"$out/build.log" 2>&1; then
  tail -60 "$out/build.log"
  echo "package: build for $arch failed"
  exit 1
fi
built=$((SECONDS - start))

# the .changes file, the .buildinfo and the packages (.deb, .ddeb)
find "$out/src" -maxdepth 1 -type f -exec mv -f -t "$out" {} +
rm -rf "$out/src"
changes=${source}_${version}_${arch}.changes

# lintian's own exit status goes into its log, for the package tests
start=$SECONDS
set +e
lintian --fail-on error --allow-root --display-info "$out/$changes" >"$out/lintian.log" 2>&1
rc=$?
set -e
echo "lintian exit status: $rc" >>"$out/lintian.log"
cat "$out/lintian.log"
echo "package: build $built s, lintian $((SECONDS - start)) s"
ls -1 "$out"/*.deb
echo "package: .deb files in $out"
[ $rc -eq 0 ] || { echo "package: lintian reports errors" >&2; exit 1; }
