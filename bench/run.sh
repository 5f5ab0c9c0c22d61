#!/usr/bin/env bash
# Runs every benchmark of the tool in one go, several times each, and prints a table of medians,
# ratios to their peers, peak memory and pass or fail against the goals. Every module it builds is
# checked against what the generator put into its linker output. Each comparison is paired: the
# commands compared run in turns, the ratio is taken round by round, and the table quotes the
# median of those ratios (and their range).
#
#   bench/run.sh [--runs N] [--work DIR] [--build DIR] [--steps]
#                    synthetic linker outputs from 1/16 to twice full scale (about 100 MB), classic
#                    and PE, relocations in order and out of order; real compiled C objects
#   bench/run.sh --smoke [--work DIR]                   1/100 scale, correctness only, no timing
#
# --steps adds a table of each build step's wall time (the tool's PLK_TIMES=1) for the full-scale
# cases and the larger real build, medians over the runs.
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
while [ $# -gt 0 ]; do
    case "$1" in
        --smoke) smoke=1 ;;
        --steps) steps=1 ;;
        --runs) runs=$2; shift ;;
        --work) work=$2; shift ;;
        --build) build=$2; shift ;;
        *) echo "usage: bench/run.sh [--smoke] [--steps] [--runs N] [--work DIR] [--build DIR]" >&2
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

main_case() {  # main_case FLAVOUR NUM DEN: the full-scale counts times NUM / DEN
    local flavour=$1 num=$2 den=$3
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
    [ "$smoke" = 1 ] && return 0
    # Small scales take milliseconds, so they get more runs for a steadier median.
    local runs=$(( runs * den / (2 * num) > runs ? runs * den / (2 * num) : runs ))
    sync
    # cp, the stand-in and the tool in turns; the tool's own time in each round is the tool with
    # the stand-in less the stand-in alone, over cp in the same round.
    local lines
    lines=$(PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o run_measured "$dir" --rm copy.o \
        --rm plk_tmp.o --rm main.plk --pair 3-2/1 -- cp main.o copy.o \
        ::: "$standin" -X -S -r -o plk_tmp.o -L "$top/lib" -T plk.ld input.o \
        ::: "$tool" -o main.plk -U -P bench_dep.plk -D "bench module" input.o)
    rm -f "$dir/copy.o" "$dir/plk_tmp.o"
    local cp_line standin_line tool_line own_line
    cp_line=$(nth 1 "$lines")
    standin_line=$(nth 2 "$lines")
    tool_line=$(nth 3 "$lines")
    own_line=$(pair_of 3-2/1 "$lines")
    [ "$(field status "$tool_line")" = 0 ] && [ -n "$own_line" ] ||
        { broken "$label: the tool failed while timed"; return 0; }
    local own rss_mib limit
    own=$(field numerator "$own_line")
    rss_mib=$(calc "$(field maxrss_kib "$tool_line") / 1024")
    limit=$(calc "1.5 * $size / 1048576 + 32")
    eval "own_${flavour}_${num}_$den=$own"
    if [ "$num/$den" = 1/1 ]; then
        row "$label: with stand-in" "$(field median "$tool_line")" "stand-in alone" \
            "$(field median "$standin_line")" "" "" "$rss_mib" "" ""
    fi
    row "$label: tool's own" "$own" "cp" "$(field median "$cp_line")" \
        "$(field median "$own_line")" "$(range_of "$own_line")" "$rss_mib" "own <= 1.3 x cp" \
        "$(verdict "$(field median "$own_line") <= 1.3")"
    row "$label: peak memory" "" "limit" "$(printf '%.1f MiB' "$limit")" \
        "$(calc "$rss_mib / $limit")" "" "$rss_mib" "<= 1.5 x size + 32 MiB" \
        "$(verdict "$rss_mib <= $limit")"
    if [ "$steps" = 1 ] && [ "$num/$den" = 1/1 ]; then
        PLK_LD=$standin PLK_BENCH_OUTPUT=$dir/main.o steps_of "$label" "$dir" -- \
            "$tool" -o main.plk -U -P bench_dep.plk -D "bench module" input.o
    fi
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

real_case() {  # real_case N: N generated C sources, compiled with the default flags at -O2
    local n=$1 dir=$work/real_$1
    if ! have "$cross-gcc" || ! have "$cross-ld"; then
        row "real: $n C objects" "" "" "" "" "" "" "" "skipped: no $cross-gcc"
        return 0
    fi
    mkdir -p "$dir"
    awk -v n="$n" -v dir="$dir" 'BEGIN {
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
    (cd "$dir" && printf '%s\0' unit*.c | xargs -0 -P "$(nproc)" -n 4 "$cross-gcc" -O2 -c) ||
        { broken "real $n: the C objects did not compile"; return 0; }
    local objects=()
    for ((i = 0; i < n; ++i)); do objects+=("unit$i.o"); done
    local real_ld="$cross-ld --oformat pe-i386"
    rm -f "$dir/links"
    (cd "$dir" && PLK_BENCH_LINKS=$dir/links PLK_LD="$(counting_ld) --oformat pe-i386" \
        "$tool" -o real.plk "${objects[@]}" && "$tool" --show-exp real.plk >real.exports) ||
        { broken "real $n: the tool failed on compiled objects"; return 0; }
    local links
    links=$(wc -l <"$dir/links")
    # Every defined external symbol of the objects must be exported; the linker's own symbols
    # (table bounds) must not.
    "$cross-nm" -g --defined-only "${objects[@]/#/$dir/}" | awk 'NF == 3 { print $3 }' | sort \
        >"$dir/expected.exports"
    sort "$dir/real.exports" >"$dir/sorted.exports"
    if ! cmp -s "$dir/expected.exports" "$dir/sorted.exports"; then
        broken "real $n: the module's exports differ from the objects' defined symbols"
        diff "$dir/expected.exports" "$dir/sorted.exports" | head -5 >&2
    fi
    [ "$smoke" = 1 ] && {
        echo "real: $(wc -l <"$dir/real.exports") exports from $n objects, $links links"
        return 0
    }
    sync
    local lines floor dll whole p1 p2 rss
    lines=$(PLK_LD=$real_ld run_measured "$dir" --rm x.o --rm x.dll --rm real.plk \
        --pair 3/1 --pair 3/2 -- $real_ld -X -S -r -o x.o -L "$top/lib" -T plk.ld "${objects[@]}" \
        ::: "$cross-gcc" -shared -o x.dll "${objects[@]}" \
        ::: "$tool" -o real.plk "${objects[@]}")
    floor=$(nth 1 "$lines")
    dll=$(nth 2 "$lines")
    whole=$(nth 3 "$lines")
    p1=$(pair_of 3/1 "$lines")
    p2=$(pair_of 3/2 "$lines")
    [ "$(field status "$whole")" = 0 ] && [ -n "$p1" ] ||
        { broken "real $n: the tool failed while timed"; return 0; }
    rss=$(calc "$(field maxrss_kib "$whole") / 1024")
    local label="real: $n C objects, $links links"
    [ "$links" = 1 ] && label="real: $n C objects, 1 link"
    row "$label" "$(field median "$whole")" "ld -r" "$(field median "$floor")" \
        "$(field median "$p1")" "$(range_of "$p1")" "$rss" "<= 1.2 x ld -r" \
        "$(verdict "$(field median "$p1") <= 1.2")"
    row "$label" "$(field median "$whole")" "gcc -shared" "$(field median "$dll")" \
        "$(field median "$p2")" "$(range_of "$p2")" "$rss" "<= 0.6 x DLL link" \
        "$(verdict "$(field median "$p2") <= 0.6")"
    if [ "$steps" = 1 ] && [ "$n" = 2000 ]; then
        PLK_LD=$real_ld steps_of "real: $n C objects" "$dir" -- "$tool" -o real.plk "${objects[@]}"
    fi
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
    lines=$("$measure" --runs 3 --pair 2/1 --pair 2-1/1 -- true ::: true) ||
        broken "plk_measure failed"
    for ratio in 2/1 2-1/1; do
        [[ $(pair_of "$ratio" "$lines") =~ ^pair\ $ratio\ median=[0-9.-]+\ min=.*\ numerator= ]] ||
            broken "plk_measure gives no pair $ratio: $lines"
    done
else
    for scale in "${scales[@]}"; do
        for flavour in "${flavours[@]}"; do main_case "$flavour" $scale; done
    done
    for flavour in "${flavours[@]}"; do scaling_rows "$flavour"; done
fi
frame_case
listing_case
import_case
real_case $((200 / div))
real_case $((2000 / div))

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
