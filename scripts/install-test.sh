#!/usr/bin/env bash
# Installs a built tree (default: build/default) into a temporary prefix and
# builds a small outside project against it both ways: find_package(velreg)
# and pkg-config. Checks that the tool, man page and completion are there and
# that no source-tree path leaks into the package files.
# Usage: scripts/install-test.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
src="$(pwd)"
build="${1:-build/default}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/velreg include/velreg/velreg.h include/velreg/formats.h include/velreg/value.h \
         share/man/man1/velreg.1 share/bash-completion/completions/velreg; do
  [ -e "$prefix/$f" ] || { echo "install-test: $f not installed" >&2; exit 1; }
done
"$prefix/bin/velreg" --version
if grep -rl --include="*.cmake" --include="*.pc" --include="*.h" "$src" "$prefix/lib" "$prefix/include"; then
  echo "install-test: a source-tree path leaks into the package" >&2
  exit 1
fi

# find_package(velreg)
cmake -S packaging/consumer -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer"

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ -o "$tmp/consumer-pc" packaging/consumer/consumer.cc $(pkg-config --cflags --libs velreg)
"$tmp/consumer-pc"
echo "install-test: ok"
