#!/usr/bin/env bash
# Builds the tool and runs every test, with warnings as errors.
#   scripts/test.sh              RelWithDebInfo, in build/
#   scripts/test.sh --sanitize   Debug under ASan and UBSan, in build-sanitize/
#   scripts/test.sh --release    Release (the packagers' optimisation), in build-release/
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"

build="$top/build"
flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
case "${1:-}" in
    "") ;;
    --sanitize)
        build="$top/build-sanitize"
        flags=(-DCMAKE_BUILD_TYPE=Debug -DPLK_SANITIZE=ON) ;;
    --release)
        build="$top/build-release"
        flags=(-DCMAKE_BUILD_TYPE=Release) ;;
    *) echo "usage: scripts/test.sh [--sanitize | --release]" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$build" -G Ninja "${flags[@]}" -DPLK_WERROR=ON >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
