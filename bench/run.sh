#!/usr/bin/env bash
# Runs every benchmark of the tool in one go, several times each, and prints a table of medians,
# ratios to their peers, peak memory and pass or fail against the goals. Every module it builds is
# checked against what the generator put into its linker output. Each comparison is paired: the
# commands compared run in turns, the ratio is taken round by round, and the table quotes the
# median of those ratios (and their range).
#
#   bench/run.sh [--runs N] [--work DIR] [--build DIR] [--steps] [--previous BINARY]
#                [--only GROUP,...]
#                    synthetic linker outputs from 1/16 to twice full scale (about 100 MB), classic
#                    and PE, relocations in order and out of order, PE at four times full scale,
#                    on all cores and on one; real compiled C and C++ objects
#   bench/run.sh --smoke [--work DIR]                   1/100 scale, correctness only, no timing
#
# --steps adds a table of each build step's wall time (the tool's PLK_TIMES=1) for the full-scale
# cases and the larger real build, medians over the runs. --previous names the tool built from an
# earlier commit (PLK_PREVIOUS_BINARY too): the PE cases in address order at 2 and 4 times full
# scale are then paired with it. --only runs some groups of cases: synthetic (every scale on all
# cores), one-core, previous, frames, listing, import, real.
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
steps=0
work=""
build="$top/build-bench"
previous=${PLK_PREVIOUS_BINARY:-}
only=""
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --steps) steps=1 ;;
        --runs) runs=$2; shift ;;
        --work) work=$2; shift ;;
        --build) build=$2; shift ;;
        --previous) previous=$2; shift ;;
        --only) only=$2; shift ;;
        *) echo "usage: bench/run.sh [--smoke] [--steps] [--runs N] [--work DIR] [--build DIR]" \
                "[--previous BINARY] [--only GROUP,...]" >&2
           exit 2 ;;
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
[ -n "$previous" ] && previous=$(absolute "$previous")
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
wanted() { [ -z "$only" ] || [[ ",$only," == *",$1,"* ]]; }  # wanted GROUP

# Scale: every count of the full-scale cases is divided by this in the smoke run.
div=1
[ "$smoke" = 1 ] && div=100

# plk_measure output: one line per command, then "pair RATIO median=R min=R max=R numerator=S" per
# --pair; `field NAME LINE` takes one figure of one line.
field() { sed -n "s/\(^\|.* \)$1=\([^ ]*\).*/\2/p" <<<"$2" | head -1; }
nth() { sed -n "$1p" <<<"$2"; }
pair_of() { grep -F "pair $1 " <<<"$2" || true; }
calc() { awk "BEGIN { printf \"%.3f\", $1 }"; }
range_of() { printf '%.3f-%.3f' "$(field min "$1")" "$(field max "$1")"; }

# Table rows, printed at the end: case, figure, peer, peer figure, ratio (median of the rounds'
# ratios), their range, peak MiB, goal, verdict.
rows=()
row() {
    local f=("$@") k
    for k in 1 3; do  # seconds to a fixed number of decimals
        [[ ${f[$k]} =~ ^[0-9]+\.[0-9]+$ ]] && f[$k]=$(printf '%.4f' "${f[$k]}")
    done
    [[ ${f[6]} =~ ^[0-9]+\.[0-9]+$ ]] && f[6]=$(printf '%.1f' "${f[6]}")
    rows+=("$(printf '%-40s %9s  %-14s %10s %6s %-12s %8s  %-24s %s' "${f[@]}")")
}
verdict() {  # verdict CONDITION -> pass/FAIL (runs in a subshell: the table is scanned later)
    if awk "BEGIN { exit !($1) }"; then echo pass; else echo FAIL; fi
}

run_measured() {  # run_measured DIR [plk_measure options] -- command...; prints plk_measure's lines
    local dir=$1
    shift
    "$measure" --runs "$runs" --chdir "$dir" "$@" || true
}

# Per-step tables (--steps), printed after the main table.
step_tables=()
steps_of() {  # steps_of LABEL DIR -- COMMAND...: the tool's PLK_TIMES=1 lines over the runs
    local label=$1 dir=$2 r
    shift 3
    local file=$dir/steps.txt
    : >"$file"
    for ((r = 0; r < runs; ++r)); do
        (cd "$dir" && PLK_TIMES=1 "$@" >/dev/null 2>>"$file") ||
            { broken "$label: the tool failed while its steps were timed"; return 0; }
    done
    step_tables+=("$(awk -v label="$label" '
        / time .* ms$/ {
            line = $0
            sub(/^[^:]*: time /, "", line)
            ms = $(NF - 1)
            sub(/ [^ ]+ ms$/, "", line)
            if (!(line in count)) order[++steps] = line
            values[line, ++count[line]] = ms
        }
        END {
            total = 0
            for (s = 1; s <= steps; ++s) {
                name = order[s]; n = count[name]
                for (i = 1; i <= n; ++i) v[i] = values[name, i]
                for (i = 2; i <= n; ++i)  # insertion sort: a few runs
                    for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
                median = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
                total += median
                printf "%-40s %-26s %9.3f\n", label, name, median
            }
            printf "%-40s %-26s %9.3f\n", label, "(sum of the medians)", total
        }' "$file")")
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
    echo "verified $name ($(basename "$dir")): $(cat "$dir/$name.verify")"
}

# --- 1. Tool's own cost at every scale, classic and PE, in order and out of order -------------

flavours=(classic classic_shuffled pe pe_shuffled)
flavour_words() {  # plk_gen options of a flavour
    case "$1" in
        classic) ;;
        classic_shuffled) echo --shuffled ;;
        pe) echo --pe ;;
        pe_shuffled) echo --pe --shuffled ;;
    esac
}
flavour_label() {
    case "$1" in
        classic) echo classic ;;
        classic_shuffled) echo "classic shuffled" ;;
        pe) echo PE ;;
        pe_shuffled) echo "PE shuffled" ;;
    esac
}
scale_label() {  # scale_label NUM DEN
    if [ "$2" = 1 ]; then
        [ "$1" = 1 ] && echo "full" || echo "$1 x full"
    else
        echo "1/$2"
    fi
}

# Builds DIR/NAME.plk again with the previous build of the tool and compares the two modules.
same_as_previous() {  # same_as_previous DIR NAME MODULE EXTRA-TOOL-ARGS...
    local dir=$1 name=$2 module=$3
    shift 3
    [ -n "$previous" ] || return 0
    (cd "$dir" && "$previous" -o previous.plk "$@" >/dev/null 2>&1) ||
        { broken "$name: the previous tool failed"; return 0; }
    cmp -s "$dir/$module" "$dir/previous.plk" ||
        broken "$name: the module differs from the previous tool's"
    rm -f "$dir/previous.plk"
}

# The tool's own time against cp of the same linker output: cp, the stand-in and the tool in
# turns; the tool's own time in each round is the tool with the stand-in less the stand-in alone,
# over cp in the same round. Every command runs under PREFIX (taskset, say) when one is given.
own_rows() {  # own_rows LABEL DIR SIZE GOAL FULL-SCALE(0/1) RUNS [PREFIX...]
    local label=$1 dir=$2 size=$3 goal=$4 full=$5
    local runs=$6
    shift 6
    sync
    local lines
    lines=$(PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o run_measured "$dir" --rm copy.o \
        --rm plk_tmp.o --rm main.plk --pair 3-2/1 -- "$@" cp main.o copy.o \
        ::: "$@" "$standin" -X -S -r -o plk_tmp.o -L "$top/lib" -T plk.ld input.o \
        ::: "$@" "$tool" -o main.plk -U -P bench_dep.plk -D "bench module" input.o)
    rm -f "$dir/copy.o" "$dir/plk_tmp.o"
    local cp_line standin_line tool_line own_line
    cp_line=$(nth 1 "$lines")
    standin_line=$(nth 2 "$lines")
    tool_line=$(nth 3 "$lines")
    own_line=$(pair_of 3-2/1 "$lines")
    [ "$(field status "$tool_line")" = 0 ] && [ -n "$own_line" ] ||
        { broken "$label: the tool failed while timed"; return 1; }
    local rss_mib limit
    own=$(field numerator "$own_line")
    rss_mib=$(calc "$(field maxrss_kib "$tool_line") / 1024")
    limit=$(calc "1.5 * $size / 1048576 + 32")
    if [ "$full" = 1 ]; then
        row "$label: with stand-in" "$(field median "$tool_line")" "stand-in alone" \
            "$(field median "$standin_line")" "" "" "$rss_mib" "" ""
    fi
    row "$label: tool's own" "$own" "cp" "$(field median "$cp_line")" \
        "$(field median "$own_line")" "$(range_of "$own_line")" "$rss_mib" "own <= $goal x cp" \
        "$(verdict "$(field median "$own_line") <= $goal")"
    row "$label: peak memory" "" "limit" "$(printf '%.1f MiB' "$limit")" \
        "$(calc "$rss_mib / $limit")" "" "$rss_mib" "<= 1.5 x size + 32 MiB" \
        "$(verdict "$rss_mib <= $limit")"
}

# The tool's own time against the previous build's, both less the stand-in, in the same rounds.
previous_rows() {  # previous_rows LABEL DIR RUNS
    local label=$1 dir=$2 runs=$3
    sync
    local lines p
    lines=$(PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o run_measured "$dir" --rm plk_tmp.o \
        --rm main.plk --pair 2-1/3-1 -- \
        "$standin" -X -S -r -o plk_tmp.o -L "$top/lib" -T plk.ld input.o \
        ::: "$tool" -o main.plk -U -P bench_dep.plk -D "bench module" input.o \
        ::: "$previous" -o main.plk -U -P bench_dep.plk -D "bench module" input.o)
    rm -f "$dir/plk_tmp.o"
    p=$(pair_of 2-1/3-1 "$lines")
    [ "$(field status "$(nth 2 "$lines")")" = 0 ] && [ -n "$p" ] ||
        { broken "$label: the tool failed while timed against the previous one"; return 0; }
    # Within 2 %: the same code measured against itself lands on either side of 1.
    row "$label: against previous" "$(field numerator "$p")" "previous own" "" \
        "$(field median "$p")" "$(range_of "$p")" "" "not slower (<= 1.02)" \
        "$(verdict "$(field median "$p") <= 1.02")"
}

one_core_scales=" 1/16 1/4 1/1 "
main_case() {  # main_case FLAVOUR NUM DEN: the full-scale counts times NUM / DEN
    local flavour=$1 num=$2 den=$3
    local all=0 one=0 prev=0
    wanted synthetic && all=1
    wanted one-core && [[ $one_core_scales == *" $num/$den "* ]] && one=1
    wanted previous && [ -n "$previous" ] && [ "$flavour" = pe ] && [ "$num" -ge 2 ] && prev=1
    [ "$smoke" = 1 ] || [ $((all + one + prev)) -gt 0 ] || return 0
    local label
    label="$(flavour_label "$flavour") $(scale_label "$num" "$den")"
    local dir=$work/main_${num}_${den}_$flavour
    local size=$((104857600 * num / den)) relocs=$((1000000 * num / den))
    local syms=$((300000 * num / den)) undef=$((50000 * num / den))
    local objs=$(( (1000 * num / den) > 0 ? 1000 * num / den : 1 ))
    # shellcheck disable=SC2046
    gen_output "$dir" main --file-size "$size" --relocs "$relocs" --symbols "$syms" \
        --undefined "$undef" --objects "$objs" --seed 11 $(flavour_words "$flavour")
    build_and_verify "$dir" main input.o || return 0
    PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o same_as_previous "$dir" "$label" main.plk -U \
        -P bench_dep.plk -D "bench module" input.o
    [ "$smoke" = 1 ] && return 0
    # Small scales take milliseconds, so they get more runs for a steadier median.
    local runs=$(( runs * den / (2 * num) > runs ? runs * den / (2 * num) : runs ))
    local full=0 own
    [ "$num/$den" = 1/1 ] && full=1
    if [ "$all" = 1 ] && own_rows "$label" "$dir" "$size" 1.3 "$full" "$runs"; then
        eval "own_${flavour}_${num}_$den=$own"
    fi
    [ "$one" = 1 ] && own_rows "$label, one core" "$dir" "$size" 1.6 0 "$runs" taskset -c 0
    # A ratio near 1 is told from noise only over more rounds.
    [ "$prev" = 1 ] && previous_rows "$label" "$dir" $((runs * 3))
    if [ "$steps" = 1 ] && [ "$full" = 1 ]; then
        PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o steps_of "$label" "$dir" -- \
            "$tool" -o main.plk -U -P bench_dep.plk -D "bench module" input.o
    fi
    # Four times full scale takes 400 MB a file: the generated output goes once measured.
    [ "$num" -ge 4 ] && rm -f "$dir/main.o" "$dir/input.o" "$dir/main.plk"
    return 0
}

scales=("1 16" "1 8" "1 4" "1 2" "1 1" "2 1")
scaling_rows() {  # scaling_rows FLAVOUR: each scale's own time against the one below it
    local flavour=$1 prev="" prev_label="" scale own
    for scale in "${scales[@]}"; do
        set -- $scale
        own=$(eval "echo \${own_${flavour}_$1_$2:-}")
        if [ -n "$own" ] && [ -n "$prev" ]; then
            row "$(flavour_label "$flavour"): $prev_label -> $(scale_label "$1" "$2")" "$own" \
                "half scale" "$prev" "$(calc "$own / $prev")" "" "" "<= 2 x (within 20 %)" \
                "$(verdict "$own <= 2.4 * $prev")"
        fi
        prev=$own
        prev_label=$(scale_label "$1" "$2")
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
    row "frames: $n objects" "$(field median "$line")" "opens in all" "$opens" "$most/obj" "" \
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
    local lines t n p
    lines=$(run_measured "$dir" --stdout "$dir/out.txt" --pair 1/2 -- \
        "$tool" --show-exp listing.plk ::: "$cross-nm" listing.o)
    t=$(nth 1 "$lines")
    n=$(nth 2 "$lines")
    p=$(pair_of 1/2 "$lines")
    row "listing $((300000 / div)) exports" "$(field median "$t")" "nm" "$(field median "$n")" \
        "$(field median "$p")" "$(range_of "$p")" "$(calc "$(field maxrss_kib "$t") / 1024")" \
        "<= 2 x nm" "$(verdict "$(field median "$p") <= 2")"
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
    # The tool's own part: the whole run against one whose assembler does nothing and whose
    # archiver ("crs LIBRARY OBJECT") only leaves an empty library.
    local archiver=$work/standin_ar
    printf '#!/bin/sh\n: >"$2"\n' >"$archiver"
    chmod +x "$archiver"
    local lines whole own p
    lines=$(run_measured "$dir" --rm libimp.a --pair 2/1 -- \
        env PLK_AS="$cross-as" PLK_AR="$cross-ar" "$tool" -I libimp.a imp.plk \
        ::: env PLK_AS=true PLK_AR="$archiver" "$tool" -I libimp.a imp.plk)
    [ "$(field status "$(nth 2 "$lines")")" = 0 ] || broken "import: the tool's own part failed"
    whole=$(nth 1 "$lines")
    own=$(nth 2 "$lines")
    p=$(pair_of 2/1 "$lines")
    row "import lib: tool's own part" "$(field median "$own")" "whole run" \
        "$(field median "$whole")" "$(field median "$p")" "$(range_of "$p")" \
        "$(calc "$(field maxrss_kib "$own") / 1024")" "< 10 % of the whole run" \
        "$(verdict "$(field median "$p") < 0.1")"
    # dlltool takes half a minute: three rounds at most.
    lines=$(runs=$(( runs < 3 ? runs : 3 )) run_measured "$dir" --rm libimp.a --rm libdll.a \
        --pair 1/2 -- env PLK_AS="$cross-as" PLK_AR="$cross-ar" "$tool" -I libimp.a imp.plk \
        ::: "$cross-dlltool" -d imp.def -l libdll.a)
    whole=$(nth 1 "$lines")
    p=$(pair_of 1/2 "$lines")
    row "import lib: whole run" "$(field median "$whole")" "dlltool" \
        "$(field median "$(nth 2 "$lines")")" "$(field median "$p")" "$(range_of "$p")" \
        "$(calc "$(field maxrss_kib "$whole") / 1024")" "side by side" ""
}

# --- 6. Real compiled C objects: the floor (one ld -r) and the user's alternative (a DLL) ----

# Counts the linker's runs of the tool into the file named by PLK_BENCH_LINKS.
counting_ld() {
    local script=$work/counting_ld
    [ -x "$script" ] || {
        printf '#!/bin/sh\necho link >>"$PLK_BENCH_LINKS"\nexec %s "$@"\n' "$cross-ld" >"$script"
        chmod +x "$script"
    }
    echo "$script"
}

# Generated C sources: N units calling each other in a ring, with tables and frame tables.
generate_units() {  # generate_units DIR N
    awk -v n="$2" -v dir="$1" 'BEGIN {
        for (i = 0; i < n; ++i) {
            f = dir "/unit" i ".c"; x = (i + 1) % n
            printf "/* generated unit %d */\n", i >f
            printf "extern int unit_%d_f0(int); extern int unit_%d_counter;\n", x, x >f
            printf "int unit_%d_counter; static int unit_%d_table[256];\n", i, i >f
            printf "const char unit_%d_name[] = \"unit %d\";\n", i, i >f
            for (j = 0; j < 20; ++j) {
                printf "int unit_%d_f%d(int x) {\n", i, j >f
                printf "    int s = unit_%d_counter++;\n", i >f
                printf "    for (int k = 0; k < (x & 15); ++k) s += unit_%d_table[(x + k * %d) & 255] ^ k;\n", i, j >f
                printf "    switch (x & 3) { case 0: s += unit_%d_name[%d %% 6]; break;\n", i, j >f
                printf "      case 1: s -= unit_%d_counter; break; default: s ^= %d; }\n", x, j >f
                if (j > 0) printf "    s += unit_%d_f%d(s >> 1);\n", i, j - 1 >f
                printf "    return x > 1000 ? unit_%d_f0(s) : s;\n}\n", x >f
            }
            printf "int (*const unit_%d_ops[4])(int) = { unit_%d_f0, unit_%d_f1, unit_%d_f2, unit_%d_f0 };\n", i, i, i, i, x >f
            close(f)
        }
    }'
}

# Real objects: the whole build paired with one ld -r of the same objects and the module script
# (the floor) and with the DLL link the user would run instead (by DLL-DRIVER -shared; none when
# DLL-DRIVER is "", for objects whose libraries the tool chain does not have).
real_rows() {  # real_rows LABEL DIR FLOOR-GOAL DLL-DRIVER TOOL-ARGS... -- OBJECT...
    local label=$1 dir=$2 goal=$3 dll_driver=$4
    shift 4
    local args=()
    while [ "$1" != -- ]; do args+=("$1"); shift; done
    shift
    local objects=("$@")
    local real_ld="$cross-ld --oformat pe-i386"
    rm -f "$dir/links"
    (cd "$dir" && PLK_BENCH_LINKS=$dir/links PLK_LD="$(counting_ld) --oformat pe-i386" \
        "$tool" -o real.plk "${args[@]}" "${objects[@]}" &&
        "$tool" --show-exp real.plk >real.exports) ||
        { broken "$label: the tool failed on compiled objects"; return 0; }
    local links
    links=$(wc -l <"$dir/links")
    # Every defined external symbol of the objects must be exported, but for the assembler's
    # helpers of weak externals (".weak.NAME.*"); the linker's own symbols (table bounds) must not.
    (cd "$dir" && "$cross-nm" -g --defined-only "${objects[@]}") |
        awk 'NF == 3 && $3 !~ /^\.weak\./ { print $3 }' | sort -u >"$dir/expected.exports"
    sort -u "$dir/real.exports" >"$dir/sorted.exports"
    if ! cmp -s "$dir/expected.exports" "$dir/sorted.exports"; then
        broken "$label: the module's exports differ from the objects' defined symbols"
        diff "$dir/expected.exports" "$dir/sorted.exports" | head -5 >&2
    fi
    PLK_LD=$real_ld same_as_previous "$dir" "$label" real.plk "${args[@]}" "${objects[@]}"
    [ "$smoke" = 1 ] && {
        echo "$label: $(wc -l <"$dir/real.exports") exports, links: $links"
        return 0
    }
    sync
    local lines floor dll whole p1 p2 rss dll_pair=() dll_link=()
    if [ -n "$dll_driver" ]; then
        dll_pair=(--pair 2/3)
        dll_link=(::: "$dll_driver" -shared -o x.dll "${objects[@]}")
    fi
    lines=$(PLK_LD=$real_ld run_measured "$dir" --rm x.o --rm x.dll --rm real.plk \
        --pair 2/1 "${dll_pair[@]}" -- \
        $real_ld -X -S -r -o x.o -L "$top/lib" -T plk.ld "${objects[@]}" \
        ::: "$tool" -o real.plk "${args[@]}" "${objects[@]}" "${dll_link[@]}")
    floor=$(nth 1 "$lines")
    whole=$(nth 2 "$lines")
    dll=$(nth 3 "$lines")
    p1=$(pair_of 2/1 "$lines")
    p2=$(pair_of 2/3 "$lines")
    [ "$(field status "$whole")" = 0 ] && [ -n "$p1" ] ||
        { broken "$label: the tool failed while timed"; return 0; }
    rss=$(calc "$(field maxrss_kib "$whole") / 1024")
    label="$label, $links link"
    [ "$links" = 1 ] || label="${label}s"
    row "$label" "$(field median "$whole")" "ld -r" "$(field median "$floor")" \
        "$(field median "$p1")" "$(range_of "$p1")" "$rss" "<= $goal x ld -r" \
        "$(verdict "$(field median "$p1") <= $goal")"
    [ -n "$dll_driver" ] || return 0
    [ "$(field status "$dll")" = 0 ] || { broken "$label: the DLL link failed"; return 0; }
    row "$label" "$(field median "$whole")" "DLL link" "$(field median "$dll")" \
        "$(field median "$p2")" "$(range_of "$p2")" "$rss" "<= 0.6 x DLL link" \
        "$(verdict "$(field median "$p2") <= 0.6")"
}

real_case() {  # real_case N FLOOR-GOAL: N generated C sources, compiled at -O2
    local n=$1 goal=$2 dir=$work/real_$1
    local label="real: $n C objects"
    if ! have "$cross-gcc" || ! have "$cross-ld"; then
        row "$label" "" "" "" "" "" "" "" "skipped: no $cross-gcc"
        return 0
    fi
    mkdir -p "$dir"
    generate_units "$dir" "$n"
    (cd "$dir" && printf '%s\0' unit*.c | xargs -0 -P "$(nproc)" -n 4 "$cross-gcc" -O2 -c) ||
        { broken "$label: the C objects did not compile"; return 0; }
    local objects=()
    for ((i = 0; i < n; ++i)); do objects+=("unit$i.o"); done
    real_rows "$label" "$dir" "$goal" "$cross-gcc" -- "${objects[@]}"
    if [ "$steps" = 1 ] && [ "$n" = 2000 ]; then
        PLK_LD="$cross-ld --oformat pe-i386" steps_of "$label" "$dir" -- \
            "$tool" -o real.plk "${objects[@]}"
    fi
}

# Code bases of ten to forty objects from sources Debian's packages install: zlib's examples
# (C, zlib1g-dev) and GoogleTest with its mocking library (C++, libgtest-dev, libgmock-dev),
# compiled at -O2, unresolved library symbols allowed (-U).
codebase_case() {  # codebase_case NAME FLOOR-GOAL
    local name=$1 goal=$2 dir=$work/codebase_$1
    local label sources=() compiler=()
    mkdir -p "$dir"
    case "$name" in
        zlib)
            local examples=/usr/share/doc/zlib1g-dev/examples
            label="real: zlib examples, 11 C objects"
            local source
            for source in "$examples"/*.c; do
                # The one example built against zlib's own sources.
                [ "${source##*/}" = infcover.c ] || sources+=("$source")
            done
            # Only zlib's own headers, not the build machine's C library headers.
            mkdir -p "$dir/include"
            [ -f /usr/include/zlib.h ] && cp /usr/include/zlib.h /usr/include/zconf.h "$dir/include/"
            compiler=("$cross-gcc" -O2 -I"$dir/include" -I"$examples")
            ;;
        gtest)
            local gt=/usr/src/googletest
            label="real: GoogleTest, 15 C++ objects"
            sources=("$gt"/googletest/src/gtest-[a-z]*.cc "$gt"/googletest/src/gtest.cc
                     "$gt"/googletest/src/gtest_main.cc "$gt"/googlemock/src/gmock-[a-z]*.cc
                     "$gt"/googlemock/src/gmock.cc)
            compiler=("$cross-g++-posix" -O2 -I"$gt/googletest" -I"$gt/googletest/include"
                      -I"$gt/googlemock" -I"$gt/googlemock/include")
            ;;
    esac
    if ! have "${compiler[0]}" || [ ! -f "${sources[0]}" ]; then
        row "$label" "" "" "" "" "" "" "" "skipped: no ${compiler[0]} or sources"
        return 0
    fi
    local objects=() pids=() source base
    for source in "${sources[@]}"; do
        base=${source##*/}
        [[ $base == *-all.cc ]] && continue  # the one-file builds of the same sources
        base=${base%.*}
        objects+=("$base.o")
        # Every example has a main of its own: each gets a name of its own.
        local defines=()
        [ "$name" = zlib ] && defines=(-Dmain="${base}_main")
        "${compiler[@]}" "${defines[@]}" -c -o "$dir/$base.o" "$source" 2>/dev/null &
        pids+=($!)
    done
    local pid compiled=1
    for pid in "${pids[@]}"; do wait "$pid" || compiled=0; done
    [ "$compiled" = 1 ] || { broken "$label: the sources did not compile"; return 0; }
    # zlib itself is not in the tool chain: no DLL of its examples can be linked.
    local dll_driver=${compiler[0]}
    [ "$name" = zlib ] && dll_driver=""
    real_rows "$label" "$dir" "$goal" "$dll_driver" -U -- "${objects[@]}"
}

# --- Run everything --------------------------------------------------------------------------

if [ "$smoke" = 1 ]; then
    for flavour in "${flavours[@]}"; do main_case "$flavour" 1 100; done
    overflow_case
    # The verifier itself must notice a changed byte, or every check above proves nothing.
    # The top byte of the last relocation offset (before the 13-byte description) is zero at
    # this scale, so writing 1 there always changes the module.
    module=$work/main_1_100_classic/main.plk
    if [ -f "$module" ]; then
        cp "$module" "$work/changed.plk"
        printf '\001' | dd of="$work/changed.plk" bs=1 conv=notrunc status=none \
            seek=$(( $(stat -c %s "$work/changed.plk") - 14 ))
        if "$verify" "$work/changed.plk" "$work/main_1_100_classic/main.manifest" \
            --dep bench_dep.plk --description "bench module" >/dev/null 2>&1; then
            broken "the verifier accepted a changed module"
        fi
    fi
    # The timing wrapper's pairs, which the full run's table is made of.
    lines=$("$measure" --runs 3 --pair 2/1 --pair 2-1/1 --pair 2-1/3-1 -- true ::: true ::: true) ||
        broken "plk_measure failed"
    for ratio in 2/1 2-1/1 2-1/3-1; do
        [[ $(pair_of "$ratio" "$lines") =~ ^pair\ $ratio\ median=[0-9.-]+\ min=.*\ numerator= ]] ||
            broken "plk_measure gives no pair $ratio: $lines"
    done
else
    for scale in "${scales[@]}"; do
        for flavour in "${flavours[@]}"; do main_case "$flavour" $scale; done
    done
    # The PE flavour at four times full scale, in order and shuffled.
    for flavour in pe pe_shuffled; do main_case "$flavour" 4 1; done
    for flavour in "${flavours[@]}"; do scaling_rows "$flavour"; done
fi
wanted frames && frame_case
wanted listing && listing_case
wanted import && import_case
if wanted real; then
    codebase_case zlib 1.4
    codebase_case gtest 1.3
    real_case $((200 / div)) 1.15
    real_case $((2000 / div)) 1.08
fi

if [ "$smoke" = 1 ]; then
    [ "$status" = 0 ] && echo "bench smoke: every case ran and every module matched"
    exit "$status"
fi

echo
echo "rounds per figure: $runs or more (medians); times in seconds; tool's own = tool with stand-in"
echo "less stand-in alone; ratio = the median of the rounds' ratios (the commands compared run in"
echo "turns), range = the smallest and largest of them; shuffled = relocations out of order"
printf '%-40s %9s  %-14s %10s %6s %-12s %8s  %-24s %s\n' case seconds peer peer ratio range \
    "peak MiB" goal result
for r in "${rows[@]}"; do echo "$r"; done
if [ "$steps" = 1 ]; then
    echo
    echo "build steps (PLK_TIMES=1), median milliseconds over $runs runs"
    for t in "${step_tables[@]}"; do echo "$t"; done
fi
[ "$status" != 0 ] && exit "$status"
printf '%s\n' "${rows[@]}" | grep -q ' FAIL$' && exit 3
exit 0
