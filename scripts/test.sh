#!/usr/bin/env bash
# Sets up a fresh machine, builds velreg and runs every test suite.
# Usage: scripts/test.sh [preset]   ("default", "asan" or "fuzz" for sanitizers, "m32" for 32-bit)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-default}"
scripts/setup.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
ctest --preset "$preset" -j "$(nproc)"
