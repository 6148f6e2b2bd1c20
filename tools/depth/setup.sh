#!/bin/sh
# Prepares a machine for training the depth network (never run in CI):
# PyTorch and PIL from Debian, and the photographs the generator uses as
# textures, fetched as packages and unpacked into $DEPTH_WORK/debs/x without
# installing them. Nothing fetched here is committed.
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
WORK="${DEPTH_WORK:-$(cd "$(dirname "$0")/../.." && pwd)/.cache/depth-work}"
apt-get install -y --no-install-recommends python3-torch python3-pil python3-numpy
mkdir -p "$WORK/debs" "$WORK/data"
cd "$WORK/debs"
# Wallpapers and demo photographs; python3-skimage's data folder; opencv-doc's
# sample pictures and tuxpaint's photographed stamps (people photographs for
# the ranking loss and the held-out people check, see people.py). The
# photographs the network is judged on are excluded by name in synth.py.
for pkg in mate-backgrounds ukui-wallpapers kphotoalbum python3-skimage opencv-doc \
           tuxpaint-stamps-default; do
    ls ${pkg}_*.deb >/dev/null 2>&1 || apt-get download "$pkg"
done
for deb in *.deb; do dpkg-deb -x "$deb" x; done
# dlib's source package carries example photographs of people (group photos,
# portraits) that no binary package installs: more people for the ranking loss
# and the held-out check. Needs deb-src lines for Debian's archive.
if [ ! -d dlib-faces ]; then
    [ -n "$(apt-cache showsrc dlib 2>/dev/null)" ] || sh "$HERE/../../scripts/enable-deb-src.sh"
    mkdir -p src && (cd src && apt-get source --download-only dlib)
    for tarball in src/dlib_*.orig.tar.*; do
        case "$tarball" in *models*) continue ;; esac
        tar -xf "$tarball" -C src --wildcards '*/examples/faces/*.jpg'
    done
    mkdir -p dlib-faces && mv src/dlib-*/examples/faces/*.jpg dlib-faces/
    rm -rf src
fi
echo "textures unpacked under $WORK/debs/x"
