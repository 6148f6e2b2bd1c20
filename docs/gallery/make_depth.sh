#!/usr/bin/env bash
# Re-renders the depth sheet of the README (docs/gallery/depth.png) with
# fxdepth from a default build: one row per photograph, the 224 x 224 picture
# the depth analyser reads back on the left, its depth on the right (brighter =
# nearer). Run it again whenever the depth network's weights change. An
# argument names another file to write (docs/gallery/make.sh --check does).
set -euo pipefail
cd "$(dirname "$0")/../.."
M=.cache/media
cmake --build build/default --target fxdepth -j2 >/dev/null
build/default/tools/fxdepth/fxdepth --sheet "${1:-docs/gallery/depth.png}" \
  "$M/anne_helene.jpg" "$M/grand_canyon_3.jpg" "$M/bar55.jpg"
