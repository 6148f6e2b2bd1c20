#!/usr/bin/env bash
# Checks that two nnrun builds give byte-identical outputs: every embedded
# network on every photograph given, at every vector width this CPU offers.
# Use it around engine changes that must not change a single bit (e.g. the
# build of main against the build of a branch).
#
#   scripts/same-nn-outputs.sh OLD_NNRUN NEW_NNRUN PHOTO...
#
# Prints one line per (width, network, photograph) that differs and a count;
# exits 1 on any difference.
set -euo pipefail
[[ $# -ge 3 ]] || { echo "usage: $0 OLD_NNRUN NEW_NNRUN PHOTO..." >&2; exit 2; }
old="$1"; new="$2"; shift 2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
widths="$("$new" isa | sed -n 's/.*offered: *\([^)]*\)).*/\1/p')"
[[ -n "$widths" ]] || widths="scalar"
compared=0; differ=0
for isa in $widths; do
  for net in face person-wide person-square depth; do
    for photo in "$@"; do
      "$old" --isa "$isa" run "$net" "$photo" "$work/old" >/dev/null
      "$new" --isa "$isa" run "$net" "$photo" "$work/new" >/dev/null
      for out in "$work"/old.*.f32; do
        compared=$((compared + 1))
        if ! cmp -s "$out" "$work/new.${out##*/old.}"; then
          echo "differs: $isa $net $(basename "$photo") output ${out##*/old.}"
          differ=$((differ + 1))
        fi
      done
      rm -f "$work"/old.*.f32 "$work"/new.*.f32
    done
  done
done
echo "same-nn-outputs: $compared outputs compared ($widths), $differ differ"
[[ $differ -eq 0 ]]
