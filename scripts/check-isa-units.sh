#!/usr/bin/env bash
# Static check of the network executor's per-instruction-set units: nothing
# compiled for a wider instruction set than the baseline may run before the
# CPU check (src/nn/isa.cpp), nor ever stand in for baseline code.
#
#   scripts/check-isa-units.sh [BUILD_DIR...]     (default: build/default)
#
# For each build directory (Linux ELF objects, or the MinGW-w64 COFF objects
# of the preset "windows"; nm and objdump are chosen from the object format):
#  1. each per-width object (src/nn isa_sse, isa_avx2, isa_avx512) defines for
#     the linker exactly its constant kernel array (kSseKernels, kAvx2Kernels,
#     kAvx512Kernels) as data, besides data the compiler adds for itself
#     (DW.ref.__gxx_personality_v0, AddressSanitizer's __odr_asan.* markers).
#     Any other global or weak definition fails - above all a COMDAT copy of
#     an inline function or template from a shared header, which the linker
#     may keep, built for AVX, for every caller in the library.
#  2. no start-up or exit code of a per-width object (.init_array,
#     .preinit_array, .fini_array, .ctors, .dtors, .CRT$X*) holds a VEX or
#     EVEX instruction: it runs at load time, before any CPU check.
#     (Sanitizer builds register their globals from such a constructor.)
#  3. no other object of the plugin library (src/nn, the plugin core and its
#     entry point, the model tables) holds a VEX or EVEX instruction: the
#     baseline is plain x86-64.
# A VEX/EVEX instruction is known by its first byte after any segment or
# address-size prefix: C4/C5 (VEX) or 62 (EVEX), which in 64-bit mode encode
# nothing else.
# NM and OBJDUMP override the tools.
set -euo pipefail
cd "$(dirname "$0")/.."

[ $# -gt 0 ] || set -- build/default
failed=0
fail() { echo "   FAIL: $*" >&2; failed=1; }

# Reads `objdump -d -w` and prints each VEX/EVEX instruction as
# "function: instruction".
vex_filter() {
  awk -F'\t' '
    /^[0-9a-f]+ <.*>:$/ { fn = $0; sub(/^[0-9a-f]+ </, "", fn); sub(/>:$/, "", fn); next }
    NF >= 3 && $1 ~ /^ *[0-9a-f]+:$/ {
      n = split($2, b, " ")
      for (i = 1; i <= n && b[i] ~ /^(26|2e|36|3e|64|65|67)$/; i++) {}
      if (i <= n && b[i] ~ /^(c4|c5|62)$/) print fn ": " $3
    }'
}

startup_re='^\.(init_array|preinit_array|fini_array|ctors|dtors|CRT\$X)'

# The VEX/EVEX instructions of every function that a start-up or exit
# section of `obj` points at. ELF relocations carry their addend
# (".text+0x57923"); a target that cannot be resolved is reported as such.
startup_vex() {
  local obj=$1 sect value target addend where addr
  for sect in $("$objdump" -h "$obj" | awk -v re="$startup_re" '$2 ~ re {print $2}'); do
    for value in $("$objdump" -r -j "$sect" "$obj" | awk 'NF == 3 && $1 ~ /^[0-9a-f]+$/ {print $3}'); do
      target=${value%%[+-]0x*}
      addend=0
      [[ $value == *+0x* ]] && addend=$((16#${value##*+0x}))
      if [[ $target == .* ]]; then
        where="$target $addend"
      else
        where=$("$objdump" -t "$obj" | awk -v s="$target" '$NF == s {print $(NF-2), $1; exit}')
        [ -n "$where" ] && where="${where% *} $((16#${where#* } + addend))"
      fi
      if [ -z "$where" ] || [ "$ext" = obj ]; then
        # COFF keeps addends in the section data: not resolved here, and a
        # per-width unit of the Windows build has no start-up code at all.
        echo "$sect: start-up entry '$value' not resolved"
        continue
      fi
      addr=${where#* }
      # The function at that address, up to the next function.
      "$objdump" -d -w -j "${where% *}" --start-address="$addr" "$obj" |
        awk '/^[0-9a-f]+ <.*>:$/ { if (seen++) exit } { print }' | vex_filter
    done
  done
}

for build in "$@"; do
  nn=$build/src/nn/CMakeFiles/pinprint_nn.dir
  if [ ! -d "$nn" ]; then
    echo "check-isa-units: no objects in $nn (build $build first)" >&2
    exit 1
  fi
  ext=o
  [ -e "$nn/isa.cpp.obj" ] && ext=obj
  if [ "$ext" = obj ]; then
    nm=${NM:-x86_64-w64-mingw32-nm}
    objdump=${OBJDUMP:-x86_64-w64-mingw32-objdump}
  else
    nm=${NM:-nm}
    objdump=${OBJDUMP:-objdump}
  fi
  echo "==> isa units: $build ($("$objdump" -f "$nn/isa.cpp.$ext" | sed -n 's/.*file format //p'))"

  for unit in sse:kSseKernels avx2:kAvx2Kernels avx512:kAvx512Kernels; do
    isa=${unit%%:*}
    table=${unit#*:}
    obj=$nn/isa_$isa.cpp.$ext
    [ -e "$obj" ] || { fail "$obj missing"; continue; }
    mangled="_ZN2fx2nn${#table}${table}E"
    # Every definition the linker sees ("type name"): global and weak
    # symbols, COMDAT functions included (W on ELF, T in a .text$ section
    # on COFF).
    defs=$("$nm" -g --defined-only "$obj" | awk 'NF >= 2 {print $(NF-1), $NF}')
    mine=$(echo "$defs" | awk -v s="$mangled" '$2 == s {print $1}')
    others=$(echo "$defs" | awk -v s="$mangled" '
      NF && $2 != s && !($2 == "DW.ref.__gxx_personality_v0" || $2 == "__odr_asan." s) {print; next}
      NF && $1 !~ /^[BbDdRrVvGgSs]$/ {print}')
    if [ -n "$others" ]; then
      fail "isa_$isa defines for the linker more than its table $table:"
      echo "$others" | head -20 | sed 's/^/         /' >&2
    fi
    case "$mine" in
      [DdRr]) ;;
      "") fail "isa_$isa does not define $table" ;;
      *) fail "isa_$isa defines $table as '$mine', not as data" ;;
    esac
    bad=$(startup_vex "$obj")
    if [ -n "$bad" ]; then
      fail "isa_$isa has start-up code that needs checking or holds VEX/EVEX (runs before the CPU check):"
      echo "$bad" | head -10 | sed 's/^/         /' >&2
    fi
    startup=$("$objdump" -h "$obj" | awk -v re="$startup_re" '$2 ~ re {print $2}' | tr '\n' ' ')
    echo "   isa_$isa: the linker sees $table (${mine:-missing})$(echo "$defs" | awk -v s="$mangled" '$2 != s && NF {printf ", %s (%s)", $2, $1}');" \
      "start-up sections: ${startup:-none}; $("$objdump" -d -w "$obj" | vex_filter | wc -l) VEX/EVEX instructions, all in internal functions"
  done

  # The baseline: everything else that goes into the plugin.
  baseline=()
  for dir in "$build/src" "$build/models"; do
    [ -d "$dir" ] || continue
    while IFS= read -r -d '' f; do
      case "$f" in */isa_sse.cpp.$ext | */isa_avx2.cpp.$ext | */isa_avx512.cpp.$ext) continue ;; esac
      baseline+=("$f")
    done < <(find "$dir" -name "*.$ext" -print0 | sort -z)
  done
  if [ ${#baseline[@]} -eq 0 ]; then
    fail "no baseline objects under $build/src"
  else
    vex=$("$objdump" -d -w "${baseline[@]}" | vex_filter)
    if [ -n "$vex" ]; then
      fail "baseline objects hold VEX/EVEX instructions (the baseline is plain x86-64):"
      echo "$vex" | sort | uniq -c | sort -rn | head -10 | sed 's/^/         /' >&2
    else
      echo "   baseline: ${#baseline[@]} objects, no VEX/EVEX instruction"
    fi
  fi
done

if [ "$failed" != 0 ]; then
  echo "==> isa units: FAILED" >&2
  exit 1
fi
echo "==> isa units: passed"
