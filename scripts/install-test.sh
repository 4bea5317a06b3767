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
# One version everywhere: VERSION, the tool, pkg-config (below), the
# CMake package (the consumer asks for it) and the changelog's newest entry.
version="$(cat VERSION)"
[ "$("$prefix/bin/velreg" --version)" = "velreg $version" ] ||
  { echo "install-test: velreg --version is not $version" >&2; exit 1; }
grep -m1 '^## [0-9]' CHANGELOG.md | grep -qx "## $version" ||
  { echo "install-test: CHANGELOG.md's newest entry is not $version" >&2; exit 1; }
if grep -rl --include="*.cmake" --include="*.pc" --include="*.h" "$src" "$prefix/lib" "$prefix/include"; then
  echo "install-test: a source-tree path leaks into the package" >&2
  exit 1
fi

# find_package(velreg)
cmake -S packaging/consumer -B "$tmp/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" -DVELREG_VERSION="$version" >/dev/null
cmake --build "$tmp/cmake" >/dev/null
"$tmp/cmake/consumer"

# pkg-config
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
[ "$(pkg-config --modversion velreg)" = "$version" ] ||
  { echo "install-test: pkg-config's version is not $version" >&2; exit 1; }
# shellcheck disable=SC2046
c++ -o "$tmp/consumer-pc" packaging/consumer/consumer.cc $(pkg-config --cflags --libs velreg)
"$tmp/consumer-pc"
echo "install-test: ok"
