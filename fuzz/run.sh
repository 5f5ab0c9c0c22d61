#!/usr/bin/env bash
# Builds the fuzz targets with clang and runs them side by side for the given number of seconds.
#   fuzz/run.sh <seconds> [linker_output|input_object|module|companion|loader ...]
# Each target starts from fuzz/corpus/<target>/ and keeps what it finds in build-fuzz/:
# corpus-<target>/ (grown corpus), artifacts/<target>/ (crashing inputs), <target>.log.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:?usage: fuzz/run.sh <seconds> [target ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(linker_output input_object module companion loader)
build="${PLK_FUZZ_BUILD:-$top/build-fuzz}"

CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPLK_FUZZ=ON -DPLK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target $(printf 'fuzz_%s ' "${targets[@]}")

pids=()
for target in "${targets[@]}"; do
    corpus="$build/corpus-$target"
    artifacts="$build/artifacts/$target"
    mkdir -p "$corpus" "$artifacts"
    # The tool's messages on stdout and stderr are expected answers; libFuzzer keeps its own
    # report stream open.
    "$build/fuzz/fuzz_$target" "$corpus" "$top/fuzz/corpus/$target" \
        -max_total_time="$seconds" -timeout=10 -max_len=16384 -close_fd_mask=3 \
        -artifact_prefix="$artifacts/" -print_final_stats=1 >"$build/$target.log" 2>&1 &
    pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if ! wait "${pids[$i]}"; then
        failed=1
        echo "fuzz_$target: FOUND A FAILURE, see $build/$target.log and $build/artifacts/$target/"
    fi
    # The last progress line: executions, coverage (cov) and features (ft).
    line=$(grep -E '^#[0-9]+' "$build/$target.log" | tail -1 || true)
    runs=$(grep -E 'stat::number_of_executed_units' "$build/$target.log" | awk '{print $2}' || true)
    echo "fuzz_$target: ${runs:-?} executions; last: $line"
done
exit $failed
