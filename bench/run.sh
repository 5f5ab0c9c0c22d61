#!/usr/bin/env bash
# Runs every benchmark of the tool in one go, several times each, and prints a table of medians,
# ratios to their peers, peak memory and pass or fail against the goals. Every module it builds is
# checked against what the generator put into its linker output.
#
#   bench/run.sh [--runs N] [--work DIR] [--build DIR]   full scale (about 100 MB linker output)
#   bench/run.sh --smoke [--work DIR]                   1/100 scale, correctness only, no timing
#
# Binaries come from PLK_BINARY, PLK_GEN, PLK_VERIFY and PLK_MEASURE when set; otherwise they are
# built (Release) in --build DIR, by default build-bench beside this folder.
# Exit status: 0 all well; 1 a module or listing did not match, or a case did not run; 3 a goal
# was missed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
smoke=0
runs=5
work=""
build="$top/build-bench"
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --runs) runs=$2; shift ;;
        --work) work=$2; shift ;;
        --build) build=$2; shift ;;
        *) echo "usage: bench/run.sh [--smoke] [--runs N] [--work DIR] [--build DIR]" >&2; exit 2 ;;
    esac
    shift
done
[ "$smoke" = 1 ] && runs=1

if [ -z "${PLK_BINARY:-}" ] || [ -z "${PLK_GEN:-}" ] || [ -z "${PLK_VERIFY:-}" ] ||
   [ -z "${PLK_MEASURE:-}" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build "$build" --target ruz3iva plk_gen plk_verify plk_measure >/dev/null
    PLK_BINARY=$build/ruz3iva
    PLK_GEN=$build/bench/plk_gen
    PLK_VERIFY=$build/bench/plk_verify
    PLK_MEASURE=$build/bench/plk_measure
fi
absolute() { case "$1" in /*) echo "$1" ;; *) echo "$PWD/$1" ;; esac; }
tool=$(absolute "$PLK_BINARY")
gen=$(absolute "$PLK_GEN")
verify=$(absolute "$PLK_VERIFY")
measure=$(absolute "$PLK_MEASURE")
standin=$here/standin_ld
work=${work:-$build/bench-work}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)

cross=i686-w64-mingw32
export PLK_LD_LIBRARY_PATH=$top/lib
unset PLK_CC PLK_AS PLK_AR PLK_SC

status=0
broken() { echo "bench: $*" >&2; status=1; }
have() { command -v "$1" >/dev/null 2>&1; }

# Scale: every count of the full-scale cases is divided by this.
div=1
[ "$smoke" = 1 ] && div=100

# plk_measure output "median=S min=S max=S maxrss_kib=K status=X" -> one field.
field() { sed -n "s/.*$1=\([^ ]*\).*/\1/p" <<<"$2"; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }

# Table rows, printed at the end: case, figure, peer, peer figure, ratio, peak MiB, goal, verdict.
rows=()
row() {
    local f=("$@") k
    for k in 1 3 5; do  # seconds and MiB to a fixed number of decimals
        [[ ${f[$k]} =~ ^[0-9]+\.[0-9]+$ ]] && f[$k]=$(printf '%.4f' "${f[$k]}")
    done
    [[ ${f[5]} =~ ^[0-9]+\.[0-9]+$ ]] && f[5]=$(printf '%.1f' "${f[5]}")
    rows+=("$(printf '%-30s %9s  %-16s %9s %7s %9s  %-26s %s' "${f[@]}")")
}
verdict() {  # verdict CONDITION -> pass/FAIL (runs in a subshell: the table is scanned later)
    if awk "BEGIN { exit !($1) }"; then echo pass; else echo FAIL; fi
}

run_measured() {  # run_measured DIR [plk_measure options] -- command...; prints plk_measure's line
    local dir=$1
    shift
    "$measure" --runs "$runs" --chdir "$dir" "$@" || true
}

# --- Generated linker outputs -----------------------------------------------------------------

gen_output() {  # gen_output DIR NAME plk_gen-options...
    local dir=$1 name=$2
    shift 2
    mkdir -p "$dir"
    "$gen" output --out "$dir/$name.o" --manifest "$dir/$name.manifest" "$@"
}

build_and_verify() {  # build_and_verify DIR NAME EXTRA-TOOL-ARGS... ; standin copies DIR/NAME.o
    local dir=$1 name=$2
    shift 2
    local out
    out=$(cd "$dir" && PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/$name.o \
          "$tool" -o "$name.plk" -U -P bench_dep.plk -D "bench module" "$@" 2>&1) ||
        { broken "$name: the tool failed: $out"; return 1; }
    "$verify" "$dir/$name.plk" "$dir/$name.manifest" --dep bench_dep.plk \
        --description "bench module" >"$dir/$name.verify" 2>&1 ||
        { broken "$name: module does not match its linker output:"; cat "$dir/$name.verify" >&2; return 1; }
    echo "verified $name: $(cat "$dir/$name.verify")"
}

# --- 1. Tool's own cost at full scale, and linear scaling ------------------------------------

main_case() {  # main_case LABEL SCALE-DIVISOR [--pe]: classic output, or the PE flavour's
    local label=$1 d=$2 flavour=${3:-}
    local dir=$work/main_$d${flavour:+_pe}
    local size=$((104857600 / d)) relocs=$((1000000 / d)) syms=$((300000 / d))
    local undef=$((50000 / d)) objs=$(( (1000 / d) > 0 ? 1000 / d : 1 ))
    gen_output "$dir" main --file-size "$size" --relocs "$relocs" --symbols "$syms" \
        --undefined "$undef" --objects "$objs" --seed 11 $flavour
    build_and_verify "$dir" main input.o || return 0
    [ "$smoke" = 1 ] && return 0
    # Small scales take milliseconds, so they get more runs for a steadier median.
    local runs=$(( runs * d / 2 > runs ? runs * d / 2 : runs ))
    sync
    # The three in turns, so that the figures compared see the machine in the same state.
    local tool_line standin_line cp_line lines
    lines=$(PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o run_measured "$dir" --rm copy.o \
        --rm plk_tmp.o --rm main.plk -- cp main.o copy.o \
        ::: "$standin" -X -S -r -o plk_tmp.o -L "$top/lib" -T plk.ld input.o \
        ::: "$tool" -o main.plk -U -P bench_dep.plk -D "bench module" input.o)
    cp_line=$(sed -n 1p <<<"$lines")
    standin_line=$(sed -n 2p <<<"$lines")
    tool_line=$(sed -n 3p <<<"$lines")
    [ "$(field status "$tool_line")" = 0 ] || broken "$label: the tool failed while timed"
    local t_tool t_standin t_cp own rss_mib
    t_tool=$(field median "$tool_line")
    t_standin=$(field median "$standin_line")
    t_cp=$(field median "$cp_line")
    own=$(calc "$t_tool - $t_standin")
    rss_mib=$(calc "$(field maxrss_kib "$tool_line") / 1024")
    [ -z "$flavour" ] && eval "own_$d=$own"
    if [ "$d" = 1 ]; then
        local limit
        limit=$(calc "1.5 * $size / 1048576 + 32")
        row "$label: tool with stand-in" "$t_tool" "stand-in alone" "$t_standin" "" "$rss_mib" "" ""
        row "$label: tool's own" "$own" "cp" "$t_cp" "$(calc "$own / $t_cp")" "" "own <= 2 x cp" \
            "$(verdict "$own <= 2 * $t_cp")"
        row "$label: peak memory" "" "limit" "$(printf '%.1f MiB' "$limit")" \
            "$(calc "$rss_mib / $limit")" "$rss_mib" \
            "<= 1.5 x size + 32 MiB" "$(verdict "$rss_mib <= $limit")"
    else
        row "$label: tool's own" "$own" "cp" "$t_cp" "$(calc "$own / $t_cp")" "$rss_mib" "" ""
    fi
}

scaling_rows() {
    local prev="" d own ratio
    for d in 8 4 2 1; do
        own=$(eval "echo \${own_$d:-}")
        [ -n "$own" ] || return 0
        if [ -n "$prev" ]; then
            ratio=$(calc "$own / $prev")
            row "scaling 1/$((d * 2)) -> 1/$d" "$own" "half scale" "$prev" "$ratio" "" \
                "<= 2 x (within 20 %)" "$(verdict "$own <= 2.4 * $prev")"
        fi
        prev=$own
    done
}

# --- 2. Relocation-count extension (the smoke run's scale stays below 65,535) -----------------

overflow_case() {
    local dir=$work/overflow
    gen_output "$dir" overflow --file-size 2000000 --relocs 70000 --symbols 2000 --undefined 300 \
        --objects 4 --seed 5
    build_and_verify "$dir" overflow input.o || true
}

# --- 3. Frame check over many input objects --------------------------------------------------

frame_case() {
    local dir=$work/frames n=$((1000 / div))
    mkdir -p "$dir"
    "$gen" frame-objects --dir "$dir" --count "$n"
    gen_output "$dir" frames --file-size $((4000000 / div)) --relocs $((20000 / div)) \
        --symbols $((20000 / div)) --undefined $((1000 / div)) --objects "$n" --frames --seed 3
    local objects=()
    for ((i = 0; i < n; ++i)); do objects+=("$(printf 'frame%04d.o' "$i")"); done
    build_and_verify "$dir" frames "${objects[@]}" || return 0
    local opens="n/a" most="n/a" verdict_text="not measured (no strace)"
    if have strace; then
        # LeakSanitizer cannot run under strace: a sanitized tool is traced without it.
        (cd "$dir" && PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/frames.o \
            ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0 strace -f -qq \
            -e trace=open,openat -o "$dir/trace.txt" "$tool" -o frames.plk -U "${objects[@]}" \
            >/dev/null 2>&1) || broken "frames: the tool failed under strace"
        opens=$(grep -o '"frame[0-9]*\.o"' "$dir/trace.txt" | wc -l)
        most=$(grep -o '"frame[0-9]*\.o"' "$dir/trace.txt" | sort | uniq -c | sort -rn |
               awk 'NR == 1 { print $1 } END { if (NR == 0) print 0 }')
        local distinct
        distinct=$(grep -o '"frame[0-9]*\.o"' "$dir/trace.txt" | sort -u | wc -l)
        if [ "$smoke" = 1 ]; then
            [ "$distinct" = "$n" ] || broken "frames: $distinct of $n input objects were examined"
        else
            verdict_text=$(verdict "$most == 1 && $distinct == $n")
        fi
    fi
    [ "$smoke" = 1 ] && { echo "frames: $opens opens of $n input objects"; return 0; }
    local line
    line=$(PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/frames.o run_measured "$dir" --rm frames.plk -- \
        "$tool" -o frames.plk -U "${objects[@]}")
    row "frames: $n objects" "$(field median "$line")" "opens in all" "$opens" "$most/obj" \
        "$(calc "$(field maxrss_kib "$line") / 1024")" "each object opened once" "$verdict_text"
}

# --- 4. Listing 300,000 exports against nm ---------------------------------------------------

listing_case() {
    local dir=$work/listing
    gen_output "$dir" listing --file-size $((67108864 / div)) --relocs $((500000 / div)) \
        --exports $((300000 / div)) --undefined $((10000 / div)) --objects $((1000 / div)) --seed 21
    build_and_verify "$dir" listing input.o || return 0
    (cd "$dir" && "$tool" --show-exp listing.plk >listing.exports) ||
        { broken "listing: --show-exp failed"; return 0; }
    "$verify" "$dir/listing.plk" "$dir/listing.manifest" --dep bench_dep.plk \
        --description "bench module" --exports-listing "$dir/listing.exports" >/dev/null ||
        { broken "listing: the export listing does not match the module"; return 0; }
    [ "$smoke" = 1 ] && { echo "listing: export listing matches"; return 0; }
    sync
    local t n
    t=$(run_measured "$dir" --stdout "$dir/out.txt" -- "$tool" --show-exp listing.plk)
    n=$(run_measured "$dir" --stdout "$dir/nm.txt" -- "$cross-nm" listing.o)
    row "listing $((300000 / div)) exports" "$(field median "$t")" "nm" "$(field median "$n")" \
        "$(calc "$(field median "$t") / $(field median "$n")")" \
        "$(calc "$(field maxrss_kib "$t") / 1024")" "<= 2 x nm" \
        "$(verdict "$(field median "$t") <= 2 * $(field median "$n")")"
}

# --- 5. Import library for 100,000 exports ---------------------------------------------------

import_case() {
    local dir=$work/import exports=$((100000 / div))
    gen_output "$dir" imp --file-size $((16777216 / div)) --relocs $((200000 / div)) \
        --exports "$exports" --undefined $((1000 / div)) --objects $((1000 / div)) --seed 31 \
        --def "$dir/imp.def"
    build_and_verify "$dir" imp input.o || return 0
    (cd "$dir" && PLK_AS=$cross-as PLK_AR=$cross-ar "$tool" -I libimp.a imp.plk) ||
        { broken "import: the import library was not made"; return 0; }
    local stubs
    stubs=$("$cross-nm" "$dir/libimp.a" | grep -c ' T ' || true)
    [ "$stubs" = $((exports + 2)) ] ||
        { broken "import: libimp.a defines $stubs symbols, expected $((exports + 2))"; return 0; }
    [ "$smoke" = 1 ] && { echo "import: libimp.a defines $stubs symbols"; return 0; }
    sync
    local whole own dll
    whole=$(PLK_AS=$cross-as PLK_AR=$cross-ar run_measured "$dir" --rm libimp.a -- \
        "$tool" -I libimp.a imp.plk)
    own=$(PLK_AS=true PLK_AR=true run_measured "$dir" --rm libimp.a -- "$tool" -I libimp.a imp.plk)
    dll=$(runs=$(( runs < 3 ? runs : 3 )) run_measured "$dir" --rm libdll.a -- \
        "$cross-dlltool" -d imp.def -l libdll.a)
    local tw to td
    tw=$(field median "$whole")
    to=$(field median "$own")
    td=$(field median "$dll")
    row "import lib: tool's own part" "$to" "whole run" "$tw" "$(calc "$to / $tw")" \
        "$(calc "$(field maxrss_kib "$own") / 1024")" "< 10 % of the whole run" \
        "$(verdict "$to < 0.1 * $tw")"
    row "import lib: whole run" "$tw" "dlltool" "$td" "$(calc "$tw / $td")" \
        "$(calc "$(field maxrss_kib "$whole") / 1024")" "side by side" ""
}

# --- 6. Real compiled objects against a DLL link ---------------------------------------------

real_case() {
    local dir=$work/real n=$((200 / div))
    if ! have "$cross-gcc" || ! have "$cross-ld"; then
        row "real objects" "" "" "" "" "" "" "skipped: no $cross-gcc"
        return 0
    fi
    mkdir -p "$dir"
    local i j next
    for ((i = 0; i < n; ++i)); do
        next=$(( (i + 1) % n ))
        {
            echo "/* generated unit $i */"
            echo "extern int unit_${next}_f0(int); extern int unit_${next}_counter;"
            echo "int unit_${i}_counter; static int unit_${i}_table[256];"
            echo "const char unit_${i}_name[] = \"unit $i\";"
            for ((j = 0; j < 20; ++j)); do
                echo "int unit_${i}_f$j(int x) {"
                echo "    int s = unit_${i}_counter++;"
                echo "    for (int k = 0; k < (x & 15); ++k) s += unit_${i}_table[(x + k * $j) & 255] ^ k;"
                echo "    switch (x & 3) { case 0: s += unit_${i}_name[$j % 6]; break;"
                echo "      case 1: s -= unit_${next}_counter; break; default: s ^= $j; }"
                [ "$j" -gt 0 ] && echo "    s += unit_${i}_f$((j - 1))(s >> 1);"
                echo "    return x > 1000 ? unit_${next}_f0(s) : s;"
                echo "}"
            done
            echo "int (*const unit_${i}_ops[4])(int) = { unit_${i}_f0, unit_${i}_f1, unit_${i}_f2, unit_${next}_f0 };"
            [ "$i" = 0 ] && echo "int __attribute__((stdcall)) DllMainCRTStartup(void* h, unsigned r, void* p) { (void)h; (void)p; return r != 0; }"
        } >"$dir/unit$i.c"
    done
    (cd "$dir" && ls unit*.c | xargs -P "$(nproc)" -n 8 "$cross-gcc" -O2 -c) ||
        { broken "real: the C objects did not compile"; return 0; }
    local objects=()
    for ((i = 0; i < n; ++i)); do objects+=("unit$i.o"); done
    local real_ld="$cross-ld --oformat pe-i386"
    (cd "$dir" && PLK_LD=$real_ld "$tool" -o real.plk "${objects[@]}" &&
        "$tool" --show-exp real.plk >real.exports) ||
        { broken "real: the tool failed on compiled objects"; return 0; }
    # Every defined external symbol of the objects must be exported; the linker's own symbols
    # (table bounds) must not.
    "$cross-nm" -g --defined-only "${objects[@]/#/$dir/}" | awk 'NF == 3 { print $3 }' | sort \
        >"$dir/expected.exports"
    sort "$dir/real.exports" >"$dir/sorted.exports"
    if ! cmp -s "$dir/expected.exports" "$dir/sorted.exports"; then
        broken "real: the module's exports differ from the objects' defined symbols"
        diff "$dir/expected.exports" "$dir/sorted.exports" | head -5 >&2
    fi
    [ "$smoke" = 1 ] && { echo "real: $(wc -l <"$dir/real.exports") exports from $n objects"; return 0; }
    local t d
    t=$(PLK_LD=$real_ld run_measured "$dir" --rm real.plk -- "$tool" -o real.plk "${objects[@]}")
    d=$(run_measured "$dir" --rm real.dll -- "$cross-ld" --shared -o real.dll "${objects[@]}")
    row "real: $n C objects, module" "$(field median "$t")" "ld --shared DLL" "$(field median "$d")" \
        "$(calc "$(field median "$t") / $(field median "$d")")" \
        "$(calc "$(field maxrss_kib "$t") / 1024")" "side by side" ""
}

# --- Run everything --------------------------------------------------------------------------

if [ "$smoke" = 1 ]; then
    main_case "main 1/100" 100
    main_case "main PE 1/100" 100 --pe
    overflow_case
    # The verifier itself must notice a changed byte, or every check above proves nothing.
    # The top byte of the last relocation offset (before the 13-byte description) is zero at
    # this scale, so writing 1 there always changes the module.
    if [ -f "$work/main_100/main.plk" ]; then
        cp "$work/main_100/main.plk" "$work/changed.plk"
        printf '\001' | dd of="$work/changed.plk" bs=1 conv=notrunc status=none \
            seek=$(( $(stat -c %s "$work/changed.plk") - 14 ))
        if "$verify" "$work/changed.plk" "$work/main_100/main.manifest" --dep bench_dep.plk \
            --description "bench module" >/dev/null 2>&1; then
            broken "the verifier accepted a changed module"
        fi
    fi
else
    main_case "full 1/8" 8
    main_case "full 1/4" 4
    main_case "full 1/2" 2
    main_case "full scale" 1
    main_case "full scale PE" 1 --pe
    scaling_rows
fi
frame_case
listing_case
import_case
real_case

if [ "$smoke" = 1 ]; then
    [ "$status" = 0 ] && echo "bench smoke: every case ran and every module matched"
    exit "$status"
fi

echo
echo "runs per figure: $runs (median); times in seconds; tool's own = tool with stand-in - stand-in alone"
printf '%-30s %9s  %-16s %9s %7s %9s  %-26s %s\n' case seconds peer "peer" ratio "peak MiB" goal result
for r in "${rows[@]}"; do echo "$r"; done
[ "$status" != 0 ] && exit "$status"
printf '%s\n' "${rows[@]}" | grep -q ' FAIL$' && exit 3
exit 0
