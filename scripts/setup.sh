#!/usr/bin/env bash
# Installs the Debian packages that building and testing velreg need, and
# nothing more. Quick when everything is already present.
# Usage: scripts/setup.sh [dll|wine|qemu]
#   dll   adds the Windows cross compiler (the DLL's build and file checks)
#   wine  adds Wine as well, for the Windows session (scripts/dll-test.sh)
#   qemu  adds qemu-i386, which runs the 32-bit suite where the machine
#         cannot execute 32-bit programs (scripts/i386.sh)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  g++-multilib            # the 32-bit build of the module libraries
  libcli11-dev nlohmann-json3-dev   # the velreg tool
  zlib1g-dev              # benchmark peer
  libdeflate-dev          # benchmark peer (CRC-32)
  libsqlite3-dev          # benchmark peer
  liblmdb-dev             # benchmark peer
  clang libclang-rt-14-dev   # the fuzz preset: libFuzzer and the sanitizer runtimes
  python3-dev pybind11-dev python3-pytest   # the Python module and its tests
  libcurl4-openssl-dev    # the etcd store
  etcd-server             # the etcd store's tests start their own server (/usr/bin/etcd)
  libcpp-httplib-dev      # velreg serve, the web editor
  nodejs chromium         # the web editor's tests (scripts/web-test.sh): node --test, headless Chromium
  etcd-client             # etcdctl: the tests set up users, roles and compactions with it
  openssl                 # the etcd TLS tests make their own CA and certificates
  doxygen                 # the API reference (target api-docs) and its no-warning test
)

case "${1:-}" in
  dll) packages+=(g++-mingw-w64-i686-win32 binutils-mingw-w64-i686) ;;
  # wine32 is an i386 package: dpkg must know that architecture first.
  wine) packages+=(g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 wine wine32:i386) ;;
  qemu) packages+=(qemu-user) ;;
esac

# npm: Debian's package only where no npm came with node (a node from
# another packager brings its own, and Debian's npm would conflict with it).
command -v npm >/dev/null || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
  fi
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
