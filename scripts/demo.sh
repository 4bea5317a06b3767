#!/usr/bin/env bash
# Sets up a fresh machine, builds velreg and runs its main job on a built-in
# example: a tree holding values and arrays of every type, printed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
build/default/examples/tree_demo
