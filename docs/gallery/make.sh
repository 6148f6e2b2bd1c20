#!/usr/bin/env bash
# Re-renders the README gallery with fxhost from a default build.
set -euo pipefail
cd "$(dirname "$0")/../.."
FX=build/default/tools/fxhost/fxhost
P=build/default/src/VJZorvFX_Pinprint.so
M=../shared/media
[ -d "$M" ] || M=.cache/media
G=docs/gallery
r() { local out=$1 in=$2; shift 2; $FX render $P --in "$M/$in" --out "$G/$out" "$@"; }
r round.png messi5.jpg --size 480x320 --set "Person=Whole Frame" --set "Dot Spacing=0.45"
r square.png messi5.jpg --size 480x320 --set "Person=Whole Frame" --set Shape=Square --set "Dot Spacing=0.45" --set Ink=Red
r diamond.png messi5.jpg --size 480x320 --set "Person=Whole Frame" --set Shape=Diamond --set "Dot Spacing=0.45" --set Ink=Blue
r led.png messi5.jpg --size 480x320 --set "Person=Whole Frame" --set Shape=LED --set "Dot Spacing=0.45" --set "Ink=Amber LED" --set Paper=Black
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
# A short video, paced in real time; encoded by ffmpeg (fxhost picks the
# encoder from the file name), kept small.
r movie_ai.mp4 movie.avi --size 320x240 --fps 15 --realtime --set "Person=AI Person" --set "Dot Spacing=0.5"
