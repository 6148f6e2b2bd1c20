#!/usr/bin/env bash
# Keeps the clone small: every file tracked at HEAD or staged in the index,
# and every file version any commit after $base added, must be at most 1 MiB,
# except the generated network tables and their weights (models/) and the
# gallery (docs/). A large file committed and removed later still stays in
# every clone's history, so the commits count, not only the tree. Training
# state, data sets and build results belong outside the repository
# (tools/depth keeps its checkpoints under $DEPTH_WORK).
#
# $base is the commit that took the last large files out of the tree and
# brought in this check; history before it is not checked again. In a clone
# without it (a shallow one) only the tree at HEAD and the index are checked,
# and the script says so.
set -euo pipefail
cd "$(dirname "$0")/.."
limit=$((1024 * 1024))   # bytes
exempt='^(models|docs)/'
base=3f7bfb0ff4e4f8fe155af3c33112c17bd0188a0d

history=0
if git rev-parse -q --verify HEAD >/dev/null; then
  if git cat-file -e "$base^{commit}" 2>/dev/null && git merge-base --is-ancestor "$base" HEAD; then
    history=1
  else
    echo "check-file-sizes: commit ${base:0:12} is not in this clone's history (a shallow clone?):" \
      "checking only the tree at HEAD and the index, not the commits after it" >&2
  fi
fi

# NUL-separated "object-id path" records. Paths are taken as git stores them
# (-z), so names with non-ASCII letters, spaces or quotes arrive unquoted.
records() {
  local entry meta path mode type oid
  if git rev-parse -q --verify HEAD >/dev/null; then
    git ls-tree -r -z HEAD | while IFS= read -r -d '' entry; do
      read -r mode type oid <<<"${entry%%$'\t'*}"
      if [ "$type" = blob ]; then printf '%s %s\0' "$oid" "${entry#*$'\t'}"; fi
    done
  fi
  git ls-files -s -z | while IFS= read -r -d '' entry; do
    read -r mode oid _ <<<"${entry%%$'\t'*}"
    printf '%s %s\0' "$oid" "${entry#*$'\t'}"
  done
  if [ "$history" = 1 ]; then
    # Every file version a commit after $base added or changed, merges
    # included (against each parent): ":modes old-id new-id status\0path\0".
    git log -z --raw --no-abbrev --no-renames -m --format= "$base..HEAD" |
      while IFS= read -r -d '' meta && IFS= read -r -d '' path; do
        read -r _ _ _ oid _ <<<"${meta#*:}"
        if [ "$oid" != 0000000000000000000000000000000000000000 ]; then printf '%s %s\0' "$oid" "$path"; fi
      done
  fi
}

list=$(mktemp)
trap 'rm -f "$list"' EXIT
records | sort -zu >"$list"
# The sizes of all the objects in one call, then each path by its object's size.
declare -A size
while read -r oid bytes; do size[$oid]=$bytes; done < <(
  tr '\0' '\n' <"$list" | cut -d' ' -f1 | sort -u | git cat-file --batch-check='%(objectname) %(objectsize)')
bad=0
while IFS= read -r -d '' rec; do
  oid=${rec%% *}
  path=${rec#* }
  [[ $path =~ $exempt ]] && continue
  if [ "${size[$oid]:-0}" -gt "$limit" ]; then
    printf '  %s: %d bytes (%s)\n' "$path" "${size[$oid]}" "$oid"
    bad=1
  fi
done <"$list"
if [ "$bad" = 1 ]; then
  printf 'files over %d bytes outside models/ and docs/, at HEAD, in the index or in a commit after %s (keep them out of the repository)\n' \
    "$limit" "${base:0:12}"
  exit 1
fi
if [ "$history" = 1 ]; then
  echo "tracked files: none over 1 MiB outside models/ and docs/ at HEAD, in the index and in the $(git rev-list --count "$base..HEAD") commits after ${base:0:12}"
else
  echo "tracked files: none over 1 MiB outside models/ and docs/ at HEAD and in the index"
fi
