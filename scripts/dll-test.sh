#!/usr/bin/env bash
# The module as it ships: builds velreg.dll and its Windows test host with
# the mingw-w64 cross compiler and runs them under Wine (one Wine start, in
# a prefix inside the build folder). The Windows image is compared with the
# one the same scripted session writes on Linux, so that is built and run
# first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh dll
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dll_session_linux
ctest --preset default -R '^dll\.'
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 -j "$(nproc)"
ctest --preset mingw32
