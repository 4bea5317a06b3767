#!/usr/bin/env bash
# Sets up a fresh machine, builds velreg and runs every test suite.
# Usage: scripts/test.sh [preset]   ("default", "asan" or "fuzz" for sanitizers, "m32" for 32-bit)
#
# m32 on a machine that cannot execute 32-bit programs: the suite runs under
# qemu-i386 (scripts/i386.sh), and the tests that set an address-space limit
# skip, since the emulator's own mappings count against it. Where not even
# the emulator can be registered (it needs root), the suite is built and
# not run, and a SKIPPED line says so.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh
if [ "$preset" = m32 ] && ! scripts/i386.sh native; then
  scripts/setup.sh qemu
  if scripts/i386.sh emulate; then
    trap 'scripts/i386.sh unemulate' EXIT
    export VELREG_32BIT_EMULATED=1
    echo "test: this machine cannot execute 32-bit programs; the 32-bit suite runs under qemu-i386"
  else
    cmake --preset m32 -DVELREG_DISCOVER_TESTS=OFF >/dev/null
    cmake --build --preset m32 -j "$(nproc)"
    echo "SKIPPED: the 32-bit suite: this machine cannot execute 32-bit programs, and qemu-i386 could not be registered"
    exit 0
  fi
fi
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
