#!/usr/bin/env bash
# From a fresh Debian 12 machine: install what is needed, build the plugin and
# the headless host, and render a real photograph with the plugin into demo.png.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)"
bash scripts/fetch-media.sh >/dev/null
media=.cache/media
build/release/tools/fxhost/fxhost render build/release/src/VJZorvFX_Pinprint.so \
  --in "$media/anne_helene.jpg" --out demo.png --frames 30 --fps 30 --realtime --only-last \
  --set "Dot Spacing=0.4"
echo "wrote demo.png"
