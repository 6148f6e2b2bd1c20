#!/usr/bin/env bash
# Keeps the clone small: every file tracked at HEAD or staged in the index must
# be at most 1 MiB, except the generated network tables and their weights
# (models/) and the gallery (docs/). Training state, data sets and build
# results belong outside the repository (tools/depth keeps its checkpoints
# under $DEPTH_WORK). Checking the whole tree, not a commit range, gives the
# same answer in a fresh clone, a shallow one and a working copy.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=$((1024 * 1024))   # bytes
exempt='^(models|docs)/'

# "object-id path" for each blob at HEAD and in the index; git reports the sizes.
{
  if git rev-parse -q --verify HEAD >/dev/null; then
    git ls-tree -r HEAD | awk -F'\t' '{ split($1, f, " "); if (f[2] == "blob") print f[3] " " $2 }'
  fi
  git ls-files -s | awk -F'\t' '{ split($1, f, " "); print f[2] " " $2 }'
} | git cat-file --batch-check='%(objectsize) %(rest)' | sort -u |
  awk -v limit="$limit" -v exempt="$exempt" '
    { size = $1; path = substr($0, index($0, " ") + 1) }
    size > limit && path !~ exempt { printf "  %s: %d bytes\n", path, size; bad = 1 }
    END {
      if (bad) {
        printf "tracked files over %d bytes outside models/ and docs/ (keep them out of the repository)\n", limit
        exit 1
      }
    }'
echo "tracked files: none over 1 MiB outside models/ and docs/"
