#!/usr/bin/env bash
# Builds the example modules of examples/ from their C and C++ sources with the real i686 tool
# chain through ruz3iva, lists what they export, leave unresolved and depend on, makes their
# import libraries, and runs their functions on this machine through the loader (plkrun).
# Every command is printed before it runs.
#
#   scripts/example.sh [work-folder]     (default: build/example)
#
# The tool, plkdump and plkrun are built into build/ with CMake when needed; RUZ3IVA=<program>
# uses that tool instead, PLKDUMP=<program> (else plkdump beside the tool, else on PATH) that
# dumper, and PLKRUN=<program> (else plkrun beside the tool, else on PATH) that runner.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$top/build/example}
triplet=i686-w64-mingw32

say() { printf '\n== %s\n' "$*"; }
run() {
    printf '+'
    printf ' %q' "$@"
    printf '\n'
    "$@"
}
# As run, without the command's own standard output.
run_quietly() {
    printf '+'
    printf ' %q' "$@"
    printf '\n'
    "$@" >/dev/null
}

for program in gcc g++ ld as ar nm; do
    if ! command -v "$triplet-$program" >/dev/null; then
        echo "example: $triplet-$program not found; run scripts/setup.sh first" >&2
        exit 1
    fi
done

tool=${RUZ3IVA:-}
if [ -z "$tool" ]; then
    say "building the tool"
    if [ ! -f "$top/build/CMakeCache.txt" ]; then
        run_quietly cmake -S "$top" -B "$top/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    fi
    run cmake --build "$top/build" --target ruz3iva plkdump plkrun
    tool=$top/build/ruz3iva
    plkrun=${PLKRUN:-$top/build/runtime/plkrun}
fi
tool=$(cd "$(dirname "$tool")" && pwd)/$(basename "$tool")
plkdump=${PLKDUMP:-$(dirname "$tool")/plkdump}
if [ ! -x "$plkdump" ]; then
    plkdump=$(command -v plkdump || true)
    if [ -z "$plkdump" ]; then
        echo "example: no plkdump beside $tool or on PATH (build the target plkdump or set PLKDUMP)" >&2
        exit 1
    fi
fi
plkdump=$(cd "$(dirname "$plkdump")" && pwd)/$(basename "$plkdump")
if [ -z "${plkrun:-}" ]; then
    # Beside an installed tool, or where a build tree puts it.
    plkrun=${PLKRUN:-}
    for beside in "$(dirname "$tool")/plkrun" "$(dirname "$tool")/runtime/plkrun"; do
        [ -n "$plkrun" ] || [ ! -x "$beside" ] || plkrun=$beside
    done
    [ -n "$plkrun" ] || plkrun=$(command -v plkrun || true)
fi
[ -z "$plkrun" ] || plkrun=$(cd "$(dirname "$plkrun")" && pwd)/$(basename "$plkrun")

# The tool's settings for this tool chain, from the file an install puts into
# share/ruz3iva/; the linker script is this source tree's.
. "$top/cmake/$triplet.env"
export PLK_LD_LIBRARY_PATH=$top/lib
unset ZVDIR

mkdir -p "$work"
cd "$work"
rm -f util.plk demo.plk demo_run.plk libutil.a libdemo.a libhost.so util_debug.plk util_debug.plk.debug
src=$top/examples
say "working in $work"
echo "PLK_LD=\"$PLK_LD\" PLK_AS=$PLK_AS PLK_AR=$PLK_AR PLK_LD_LIBRARY_PATH=$PLK_LD_LIBRARY_PATH"

say "compiling the sources"
run "$triplet-gcc" -O2 -Wall -c "$src/util.c" -o util.o
run "$triplet-gcc" -O2 -Wall -c "$src/greet.c" -o greet.o
run "$triplet-g++" -O2 -Wall -c "$src/parse.cpp" -o parse.o

say "util.plk: C helpers; the host's functions stay unresolved (-U)"
run "$tool" -U -o util.plk -D "example helpers" util.o -I libutil.a

# A module with C++ code carries the compiler's C++ library: the host's has another ABI.
cxx_libraries=()
for library in libstdc++.a libsupc++.a libgcc_eh.a libgcc.a; do
    cxx_libraries+=("$("$triplet-g++" -print-file-name="$library")")
done

say "demo.plk: C and C++ (with the compiler's C++ library), exports _demo_*, depends on util.plk"
run "$tool" -U -E _demo_ -P util.plk -D "example module: greetings and parsing" \
    -o demo.plk greet.o parse.o "${cxx_libraries[@]}" -I libdemo.a

say "exports of demo.plk"
run "$tool" --show-exp demo.plk
say "unresolved symbols of demo.plk (bound by the loader: host program, util.plk, run-time library)"
run "$tool" --show-unres demo.plk
say "dependencies of demo.plk"
run "$tool" --show-dep demo.plk

say "inside demo.plk: header, description, tables, and each reference's offset and kind"
run "$plkdump" demo.plk
say "start-up and shutdown routines (offsets in the section; none: no routine)"
init=$("$plkdump" demo.plk | awk '$1 == "_init" { print $2 }')
fini=$("$plkdump" demo.plk | awk '$1 == "_fini" { print $2 }')
echo "_init at $init, _fini at $fini"

say "import library libdemo.a: a stub per export, and the loader entry points"
run "$triplet-nm" libdemo.a

say "running the modules on this machine: plkrun MODULE SYMBOL[:INT...]... prints each result"
if [ -z "$plkrun" ]; then
    echo "example: no plkrun (build the target plkrun or set PLKRUN); the modules are not run"
else
    # The host's two functions, preloaded into plkrun, where the loader finds the host's symbols.
    run cc -m32 -shared -fPIC -O2 -I "$src" -o libhost.so "$src/plkrun_host.c"
    host=$work/libhost.so
    # A plkrun built with AddressSanitizer (the tests' sanitizer build) wants its run time first;
    # the preloaded host comes before it, which is harmless here.
    export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0
    run env LD_PRELOAD="$host" "$plkrun" util.plk _util_clamp:50:0:10 _util_clamp:-5:0:10 \
        _util_clamp:7:0:10
    # This loader does not load dependencies: for trying, demo's calls of util.plk go through
    # util.plk's import library, whose first call loads util.plk from this folder.
    # The C++ library's __gnu_cxx::__freeres, exported too, lets the loader free that library's
    # emergency exception pool when it unloads the module.
    run "$tool" -U -E _demo_ -E __ZN9__gnu_cxx9__freeres -o demo_run.plk greet.o parse.o \
        libutil.a "${cxx_libraries[@]}"
    run env LD_PRELOAD="$host" "$plkrun" demo_run.plk _demo_greet:0 _demo_greet:0 \
        _demo_parsed_count

    say "debugging: -g writes util_debug.plk.debug beside the module; gdb adds it where plkrun maps it"
    if ! command -v gdb >/dev/null; then
        echo "example: no gdb; the debugging session is left out"
    else
        run "$triplet-gcc" -g -O0 -Wall -c "$src/util.c" -o util_debug.o
        run "$tool" -g -U -o util_debug.plk util_debug.o
        # The loader's gdb extension comes with plkrun (safe to load from plkrun's folder); the
        # host's library is preloaded into plkrun alone, not into a shell.
        run gdb -batch -nx -iex "add-auto-load-safe-path $(dirname "$plkrun")" \
            -ex "set startup-with-shell off" -ex "set environment LD_PRELOAD $host" \
            -ex "break util_clamp" -ex run -ex bt \
            -ex finish --args "$plkrun" util_debug.plk _util_clamp:50:0:10 2>&1
    fi
fi

say "results"
ls -l util.plk demo.plk libutil.a libdemo.a
leftovers=$(ls plk_tmp* 2>/dev/null || true)
if [ -n "$leftovers" ]; then
    echo "example: temporary files left behind: $leftovers" >&2
    exit 1
fi
echo "done: modules and import libraries are in $work"
