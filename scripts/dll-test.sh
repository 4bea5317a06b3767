#!/usr/bin/env bash
# The module as it ships: builds velreg.dll and its Windows test host with
# the mingw-w64 cross compiler, checks the DLL's file on Linux (headers,
# directories, entry point, the metadata resource against the Linux
# build's), then runs the scripted session under Wine (one Wine start, in a
# prefix inside the build folder) and compares its image with the one the
# same session writes on Linux.
#
# Wine needs a machine that executes 32-bit programs (scripts/i386.sh); on
# one that cannot, everything but the Wine session runs and a SKIPPED line
# says so.
set -euo pipefail
cd "$(dirname "$0")/.."
if scripts/i386.sh native; then wine=1; scripts/setup.sh wine; else wine=0; scripts/setup.sh dll; fi
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target dll_session_linux dll_file_check
ctest --preset default -R '^dll\.'
cmake --preset mingw32 >/dev/null
cmake --build --preset mingw32 -j "$(nproc)"
if ((wine)); then
  ctest --preset mingw32
else
  ctest --preset mingw32 -LE wine
  echo "SKIPPED: the Windows session under Wine: this machine cannot execute 32-bit programs"
fi
