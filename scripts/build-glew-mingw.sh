#!/usr/bin/env bash
# Builds GLEW 2.2 as a static library for 64-bit Windows (MinGW-w64) from
# Debian's source package, checked against pinned SHA-256 sums, into
# .cache/glew-mingw/{include,lib}. Nothing of GLEW goes into the repository.
# Enables deb-src for Debian's own archive when apt has none (needs root or sudo).
# Usage: scripts/build-glew-mingw.sh [OUTPUT_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-$PWD/.cache/glew-mingw}

version=2.2.0-4
# SHA-256 of the files of Debian's source package glew 2.2.0-4 (bookworm).
declare -A sums=(
  [glew_2.2.0-4.dsc]=6f8e13a19dd417b2b97394b27cdebec860b97266be5e4d4a2237b1325287bbc8
  [glew_2.2.0.orig.tar.xz]=971e9bd3e3561e2c33cd1722129a1a44186790e93f4a79e843a0dc8bd1fb1db1
  [glew_2.2.0-4.debian.tar.xz]=c591b4f97a8c4cbbf70d19b50e93798bbf4b0abe133826d929ef0a93cdf14ca4
)
stamp="$out/.built-from-$version"
if [ -f "$stamp" ] && [ -f "$out/lib/libglew32s.a" ]; then
  echo "glew-mingw: $out is up to date ($version)"
  exit 0
fi

cc=x86_64-w64-mingw32-gcc-posix
ar=x86_64-w64-mingw32-ar
command -v "$cc" >/dev/null || { echo "glew-mingw: $cc not found (apt-get install g++-mingw-w64-x86-64)" >&2; exit 1; }
command -v dpkg-source >/dev/null || { echo "glew-mingw: dpkg-source not found (apt-get install dpkg-dev)" >&2; exit 1; }

if ! apt-get source --print-uris "glew=$version" >/dev/null 2>&1; then
  sh scripts/enable-deb-src.sh
fi

work=$(mktemp -d)
# apt downloads as its own user (_apt) when that user may write here.
chmod 755 "$work"
if [ "$(id -u)" -eq 0 ]; then chown _apt "$work" 2>/dev/null || true; fi
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only -qq "glew=$version" >/dev/null)
for f in "${!sums[@]}"; do
  [ -f "$work/$f" ] || { echo "glew-mingw: $f was not downloaded" >&2; exit 1; }
  echo "${sums[$f]}  $work/$f" | sha256sum -c --quiet - || { echo "glew-mingw: checksum mismatch for $f" >&2; exit 1; }
done
# The .dsc is checked above by its pinned sum; dpkg-source checks the rest against it.
(cd "$work" && dpkg-source -x "glew_$version.dsc" src >dpkg-source.log 2>&1) || { cat "$work/dpkg-source.log" >&2; exit 1; }

mkdir -p "$out/lib" "$out/include/GL"
"$cc" -O2 -DGLEW_STATIC -DGLEW_NO_GLU -I"$work/src/include" -c "$work/src/src/glew.c" -o "$work/glew.o"
rm -f "$out/lib/libglew32s.a"
"$ar" rcs "$out/lib/libglew32s.a" "$work/glew.o"
cp "$work/src/include/GL/glew.h" "$work/src/include/GL/wglew.h" "$out/include/GL/"
cp "$work/src/LICENSE.txt" "$out/" 2>/dev/null || true
rm -f "$out"/.built-from-*
touch "$stamp"
echo "glew-mingw: built $out/lib/libglew32s.a ($version)"
