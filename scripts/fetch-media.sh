#!/usr/bin/env bash
# Puts the test photographs and videos into .cache/media, the one folder the
# README, the tests, the gallery and the scripts read them from. Each file is
# copied from the team's shared media folder (../shared/media) when it is
# beside the checkout and holds the same file, else taken from the Debian 12
# package that ships it; every file is checked against its SHA-256. Files
# already in place are kept, so a second run does nothing.
set -euo pipefail
cd "$(dirname "$0")/.."

shared=../shared/media
dest=.cache/media
mkdir -p "$dest" .cache/debs
# file  package  path-in-package  sha256
while read -r file pkg path sum; do
  [ -n "$file" ] || continue
  if [ -f "$dest/$file" ] && echo "$sum  $dest/$file" | sha256sum -c --quiet - 2>/dev/null; then continue; fi
  if [ -f "$shared/$file" ] && echo "$sum  $shared/$file" | sha256sum -c --quiet - 2>/dev/null; then
    cp "$shared/$file" "$dest/$file"
    chmod u+w "$dest/$file"
    continue
  fi
  unpacked=".cache/debs/$pkg"
  if [ ! -d "$unpacked" ]; then
    echo "fetching $pkg"
    (cd .cache/debs && apt-get download "$pkg" >/dev/null)
    dpkg-deb -x .cache/debs/"$pkg"_*.deb "$unpacked"
  fi
  cp "$unpacked/$path" "$dest/$file"
  echo "$sum  $dest/$file" | sha256sum -c --quiet -
done <<'LIST'
anne_helene.jpg kphotoalbum usr/share/kphotoalbum/demo/anne_helene.jpg 75dea938bf86530e95c6b74dbcc7fb447947fd17d523121634e08f03e0e7304f
bar55.jpg kphotoalbum usr/share/kphotoalbum/demo/bar55.jpg dd57f8a93ea84b46d817d3b10d496360b81588da9ea887887d057803cc39c52d
grand_canyon_3.jpg kphotoalbum usr/share/kphotoalbum/demo/grand_canyon_3.jpg 923ba3a8d16993388f19686d333d70988f7baf4885865af1729f80bbbd02ffe7
movie.avi kphotoalbum usr/share/kphotoalbum/demo/movie.avi 4f5fb4ee2319d3bcb9f0fb46f73cb02e5b271e204e078302e50cb30b4e36960b
astronaut.png python3-skimage usr/lib/python3/dist-packages/skimage/data/astronaut.png 88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5
coffee.png python3-skimage usr/lib/python3/dist-packages/skimage/data/coffee.png cc02f8ca188b167c775a7101b5d767d1e71792cf762c33d6fa15a4599b5a8de7
messi5.jpg opencv-doc usr/share/doc/opencv-doc/examples/data/messi5.jpg 1d570e49654e84c7a943918537bd9e5e1ef82920152e147c834006e235be97c9
fireman240a.png tuxpaint-stamps-default usr/share/tuxpaint/stamps/people/fireman240a.png 9774b54817b29e5ee38d74459d5d1107653330f1d709afbfd23419499a7b1a71
LIST
rm -rf .cache/debs
echo "media in $dest"
