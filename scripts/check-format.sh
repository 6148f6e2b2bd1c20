#!/usr/bin/env bash
# Checks that the C++ lines written since .clang-format last changed follow
# it (code older than the style file is left as it is). Prints the needed
# changes and fails when there are any; `--fix` applies them instead.
# Generated model tables (models/) are not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=$(command -v git-clang-format-14 || command -v git-clang-format || true)
if [ -z "$tool" ]; then
  echo "check-format: git-clang-format not found (Debian package clang-format)" >&2
  exit 1
fi
base=$(git log -n 1 --format=%H -- .clang-format)
if [ -z "$base" ] || ! git cat-file -e "$base^{commit}" 2>/dev/null; then
  echo "check-format: .clang-format is not in this clone's history; nothing to compare with" >&2
  exit 1
fi
binary=$(command -v clang-format-14 || command -v clang-format)
paths=(src tools tests bench)
if [ "${1:-}" = "--fix" ]; then
  "$tool" --binary "$binary" --extensions cpp,h "$base" -- "${paths[@]}" || true
  exit 0
fi
# git-clang-format exits 0 whether or not it has changes to show: a diff in
# its output is the failure.
out=$("$tool" --binary "$binary" --extensions cpp,h --diff "$base" -- "${paths[@]}" 2>&1) || true
if echo "$out" | grep -q '^diff --git'; then
  echo "$out"
  echo "check-format: the lines above do not follow .clang-format (scripts/check-format.sh --fix)" >&2
  exit 1
fi
echo "check-format: lines changed since $(git log -n 1 --format=%h "$base") follow .clang-format"
