#!/usr/bin/env bash
# Installs what building and testing need, when it is missing. Quiet when everything is there.
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev clang
          libclang-rt-14-dev groff-base man-db mandoc strace dpkg-dev debhelper file lintian pkgconf
          binutils-mingw-w64-i686 gcc-mingw-w64-i686 g++-mingw-w64-i686
          gcc-multilib g++-multilib gdb zlib1g-dev)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
        missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}" >&2
sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
