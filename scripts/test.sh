#!/usr/bin/env bash
# Builds the tool and runs every test. With --sanitize: the same under ASan and UBSan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

build="$top/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
if [ "${1:-}" = "--sanitize" ]; then
    build="$top/build-sanitize"
    flags=(-DCMAKE_BUILD_TYPE=Debug -DPLK_SANITIZE=ON)
fi
cmake -S "$top" -B "$build" -G Ninja "${flags[@]}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
