#!/usr/bin/env bash
# Shows, without GL and without the plugin, the LeakSanitizer fault that made
# ASan runs of fxhost fail at exit on two CPUs ("Tracer caught signal 11 ...
# LeakSanitizer has encountered a fatal error"), and that the test suites'
# ASAN_OPTIONS (tests/CMakeLists.txt) cure it without hiding a leak.
#
# The leak checker of GCC up to 13 (LLVM up to 16) records every dynamic TLS
# block that __tls_get_addr hands out. A block whose address lies 16 bytes
# into a page is taken for one with the header of glibc before 2.25, and the
# two words before it are read as the block's start and size. Since glibc
# 2.25 there is no header: the words belong to a neighbouring heap chunk, and
# the tracer dies scanning the range they make. Whether the GL driver's block
# lands there depends on the allocations before it; with two llvmpipe threads
# (two CPUs) it did.
#
# The program below places the dynamic TLS block of a small library at page
# offset 16 and exits. Three runs:
#   1. default options: the tracer crashes (the fault; a fixed runtime passes);
#   2. intercept_tls_get_addr=0: exits 0, and the block a TLS variable points
#      to is not reported (the TLS block is scanned as reachable heap);
#   3. the same with a real leak: LeakSanitizer reports it.
# Exit status 0 when runs 2 and 3 behave; run 1 is reported either way.
#
#   bash scripts/lsan-tls-check.sh [CC]   (default cc)
set -u
cc=${1:-cc}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT

cat > "$dir/tls_lib.c" <<'EOF'
#include <stdlib.h>
// 24 bytes of dynamic TLS: glibc takes the block from malloc.
__thread void* held[3];
void* touch(void) {
    held[0] = malloc(100);  // reachable only through this thread's TLS
    return held;
}
EOF
cat > "$dir/main.c" <<'EOF'
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
void* keep[4096];  // global: the blocks stay reachable
int main(int argc, char** argv) {
    // Small blocks from the TLS block's size class until the last one sits
    // 48 bytes (one chunk of that class) before page offset 16.
    int n = 0;
    while (n < 4096) {
        keep[n] = malloc(24);
        if ((uintptr_t)keep[n++] % 4096 == 4096 - 48 + 16) break;
    }
    void* lib = dlopen(argv[1], RTLD_NOW);
    if (!lib) return 2;
    void* (*touch)(void) = (void* (*)(void))dlsym(lib, "touch");
    const uintptr_t block = (uintptr_t)touch();
    printf("dynamic TLS block at page offset %lu\n", (unsigned long)(block % 4096));
    if (argc > 2 && strcmp(argv[2], "leak") == 0) keep[0] = NULL;  // 24 bytes nothing points to
    return 0;
}
EOF
"$cc" -shared -fPIC -O1 -o "$dir/libtls_lib.so" "$dir/tls_lib.c" || exit 2
"$cc" -fsanitize=address -O1 -o "$dir/main" "$dir/main.c" -ldl || exit 2

status=0
ASAN_OPTIONS=detect_leaks=1 "$dir/main" "$dir/libtls_lib.so" > "$dir/out1" 2>&1
rc=$?
if grep -q "Tracer caught signal" "$dir/out1"; then
  echo "1. default options: exit $rc, the tracer crashed (this runtime has the fault):"
else
  echo "1. default options: exit $rc, no tracer crash (this runtime does not show the fault):"
fi
sed 's/^/   /' "$dir/out1" | head -3

ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 "$dir/main" "$dir/libtls_lib.so" > "$dir/out2" 2>&1
rc=$?
echo "2. intercept_tls_get_addr=0: exit $rc"
if [ $rc -ne 0 ]; then
  status=1
  sed 's/^/   /' "$dir/out2" | head -20
fi

ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 "$dir/main" "$dir/libtls_lib.so" leak > "$dir/out3" 2>&1
rc=$?
if [ $rc -ne 0 ] && grep -q "Direct leak of 24 byte" "$dir/out3"; then
  echo "3. intercept_tls_get_addr=0 and a leak: exit $rc, the 24-byte leak reported"
else
  echo "3. intercept_tls_get_addr=0 and a leak: exit $rc, the leak NOT reported"
  status=1
fi
exit $status
