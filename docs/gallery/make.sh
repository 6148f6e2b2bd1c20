#!/usr/bin/env bash
# Renders the README gallery with fxhost from a default build, into
# docs/gallery. With --check it renders every picture again into a scratch
# folder and compares each with the committed one, byte for byte; it fails
# naming the pictures that differ.
#
# The pictures are drawn by Mesa's llvmpipe, whose shaders are compiled for
# the CPU they run on: on a CPU with AVX they come out up to 6/255 apart from
# one without it (measured on round.png). GALLIUM_OVERRIDE_CPU_CAPS=sse2 has
# llvmpipe use only the instructions every x86-64 CPU has, so the bytes are the
# same on every machine: a native AVX-512 CPU, and qemu-x86_64 -cpu Nehalem and
# -cpu Haswell, give the same picture; the vector width (LP_NATIVE_VECTOR_WIDTH
# 128, 256), the rendering threads (LP_NUM_THREADS 0, 1, 2, 15) and one pinned
# CPU change nothing. The shader cache is off so that no shader compiled under
# other settings is reused, and no other driver (a GPU, zink) draws them.
#
# Pictures of "AI Person" are rendered as a 30 fps host would and the last
# frame kept: by then the analysis has settled on the same mask, whatever the
# machine's speed. The short video is not compared: which frame shows which
# mask depends on how fast the worker runs; --check renders it and checks
# that it is what every player plays (H.264, 4:2:0).
#
# The four pictures of messi5.jpg (548 x 342) are rendered at 480 x 320,
# another shape: --fit stretch keeps them as they were drawn before fxhost
# kept a picture's shape by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: docs/gallery/make.sh [--check]" >&2; exit 2 ;;
esac
export LIBGL_ALWAYS_SOFTWARE=1 GALLIUM_DRIVER=llvmpipe GALLIUM_OVERRIDE_CPU_CAPS=sse2 MESA_SHADER_CACHE_DISABLE=true
unset MESA_LOADER_DRIVER_OVERRIDE
FX=build/default/tools/fxhost/fxhost
P=build/default/src/VJZorvFX_Pinprint.so
M=.cache/media
[ -x "$FX" ] && [ -f "$P" ] || { echo "make.sh: build fxhost and the plugin first (build/default)" >&2; exit 1; }
[ -d "$M" ] || { echo "make.sh: no photographs in $M: run scripts/fetch-media.sh" >&2; exit 1; }
G=docs/gallery
if [ "$check" = 1 ]; then
  G=$(mktemp -d)
  trap 'rm -rf "$G"' EXIT
fi
# Each render's own report is shown only when it fails.
r() {
  local out=$1 in=$2 log
  shift 2
  log=$($FX render $P --in "$M/$in" --out "$G/$out" "$@" 2>&1) || { echo "$log" >&2; exit 1; }
}
r round.png messi5.jpg --size 480x320 --fit stretch --set "Person=Whole Frame" --set "Dot Spacing=0.45"
r square.png messi5.jpg --size 480x320 --fit stretch --set "Person=Whole Frame" --set Shape=Square --set "Dot Spacing=0.45" --set Ink=Red
r diamond.png messi5.jpg --size 480x320 --fit stretch --set "Person=Whole Frame" --set Shape=Diamond --set "Dot Spacing=0.45" --set Ink=Blue
r led.png messi5.jpg --size 480x320 --fit stretch --set "Person=Whole Frame" --set Shape=LED --set "Dot Spacing=0.45" --set "Ink=Amber LED" --set Paper=Black
r anne_round.png anne_helene.jpg --size 320x480 --set "Person=Whole Frame" --set "Dot Spacing=0.4"
r fireman_alpha.png fireman240a.png --set "Person=Input Alpha" --set "Dot Spacing=0.5" --set Paper=Transparent
r astronaut_white.png astronaut.png --size 400x400 --set "Person=Whole Frame" --set Ink=White --set Paper=Black --set "Dot Spacing=0.4"

# The performer analysis: "AI Person" against "Whole Frame" on the same
# photograph. The analysis runs on a worker thread and arrives after a few
# frames, so these are rendered as a 30 fps host would and the last frame kept.
live=(--frames 20 --fps 30 --realtime --only-last)
r anne_ai.png anne_helene.jpg --size 320x480 --set "Person=AI Person" --set "Dot Spacing=0.4" "${live[@]}"
r anne_whole.png anne_helene.jpg --size 320x480 --set "Person=Whole Frame" --set "Dot Spacing=0.4" "${live[@]}"
r bar_ai.png bar55.jpg --size 480x360 --set "Person=AI Person" --set "Dot Spacing=0.45" "${live[@]}"
r bar_whole.png bar55.jpg --size 480x360 --set "Person=Whole Frame" --set "Dot Spacing=0.45" "${live[@]}"
# The README's first command (the defaults: a photo negative), and the same
# as a positive print.
r first.png bar55.jpg --size 480x360 "${live[@]}"
r first_positive.png bar55.jpg --size 480x360 --set "Bright = Big=0" "${live[@]}"
# Things that are not people, found as people.
r coffee_ai.png coffee.png --size 480x320 --set "Person=AI Person" --set "Dot Spacing=0.45" "${live[@]}"
r canyon_ai.png grand_canyon_3.jpg --size 480x360 --set "Person=AI Person" --set "Dot Spacing=0.45" "${live[@]}"
# A short video, paced in real time; fxhost writes a .mp4 as H.264 in 4:2:0
# (CRF 18), which browsers and VJ programs play.
r movie_ai.mp4 movie.avi --size 320x240 --fps 15 --realtime --set "Person=AI Person" --set "Dot Spacing=0.5"

bash docs/gallery/make_depth.sh "$G/depth.png"

if [ "$check" = 1 ]; then
  [ -s "$G/movie_ai.mp4" ] || { echo "gallery: movie_ai.mp4 was not written" >&2; exit 1; }
  for movie in "$G/movie_ai.mp4" docs/gallery/movie_ai.mp4; do
    format=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,pix_fmt -of csv=p=0 "$movie")
    [ "$format" = "h264,yuv420p" ] || { echo "gallery: $movie is $format, not h264,yuv420p" >&2; exit 1; }
  done
  bad=()
  for f in docs/gallery/*.png; do
    name=$(basename "$f")
    cmp -s "$f" "$G/$name" || bad+=("$name")
  done
  if [ ${#bad[@]} -gt 0 ]; then
    echo "gallery: ${bad[*]} no longer what the plugin renders; run docs/gallery/make.sh and commit the pictures" >&2
    exit 1
  fi
  echo "gallery: every picture renders byte for byte as committed"
fi
