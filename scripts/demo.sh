#!/usr/bin/env bash
# Sets up a fresh machine, builds velreg and runs its main job on the bundled
# example configuration: imports examples/config/app.json into a new image,
# then shows the image's tree and its size and counts.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target velreg
velreg=build/default/tools/velreg
image=build/default/example.vreg
rm -f "$image"
"$velreg" import --create "$image" examples/config/app.json
echo "== velreg tree $image"
"$velreg" tree "$image"
echo "== velreg info $image"
"$velreg" info "$image"
