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
