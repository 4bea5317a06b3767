#!/usr/bin/env bash
# Installs the Debian packages that building and testing velreg need, and
# nothing more. Quick when everything is already present.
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
  python3-dev pybind11-dev python3-pytest   # the Python module and its tests
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
