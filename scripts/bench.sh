#!/usr/bin/env bash
# Performance figures of Pellmar on the machine at hand, measured side by side in one run and
# printed as one table: flash throughput against dd and against a plain paced loop into the same
# fast stand-in printer, CPU time per MiB, peak resident memory, heap allocations per chunk and
# discovery time. Builds its own Release tree first.
# Usage: scripts/bench.sh [build-dir]        (default: build-bench next to this script's tree)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build-bench}
unpaced_mib=64
paced_mib=1
gui_mib=2
runs=3

# ---- build ----------------------------------------------------------------------------------
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
echo "Building (Release) in $build ..." >&2
cmake -S "$root" -B "$build" "${generator[@]}" "${launcher[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DPELLMAR_BUILD_TESTS=OFF >/dev/null
known=$(cmake --build "$build" --target help 2>/dev/null)
if ! grep -q '^pellmar-bench-tools:' <<<"$known"; then
    echo "bench.sh: the benchmarks are not configured: Google Benchmark was not found." >&2
    echo "Install it (scripts/install-deps.sh, or the libbenchmark-dev package), then run again." >&2
    exit 1
fi
targets=(pellmar-cli pellmar-printer-emu pellmar-bench-tools pellmar_bench_allocations)
grep -q '^pellmar:' <<<"$known" && targets+=(pellmar)
cmake --build "$build" -j2 --target "${targets[@]}" >/dev/null
cli=$build/cli/pellmar-cli
emu=$build/tools/pellmar-printer-emu
tools=$build/bench/pellmar-bench-tools
gui=$build/app/pellmar

work=$(mktemp -d)
pids=()
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

head -c $((unpaced_mib << 20)) /dev/urandom >"$work/unpaced.fls"
head -c $((paced_mib << 20)) /dev/urandom >"$work/paced.fls"
head -c $((gui_mib << 20)) /dev/urandom >"$work/gui.fls"

# ---- helpers --------------------------------------------------------------------------------
sink_pid=
sink_dev=
start_sink() {  # a fresh stand-in printer; its device path goes into $sink_dev
    local out=$work/sink.$RANDOM
    "$tools" sink >"$out" &
    sink_pid=$!
    pids+=("$sink_pid")
    for _ in $(seq 200); do [[ -s "$out" ]] && break; sleep 0.01; done
    sink_dev=$(head -n1 "$out")
    sink_out=$out
}
stop_sink() {  # prints "bytes seconds-on-the-wire" as counted (may run in a subshell: no wait)
    kill -TERM "$sink_pid" 2>/dev/null || true
    for _ in $(seq 500); do [[ -n "$(sed -n 2p "$sink_out")" ]] && break; sleep 0.01; done
    sed -n 2p "$sink_out"
}
# timed OUT CMD...: runs CMD; OUT gets "elapsed-s cpu-s peak-rss-KiB"
timed() {
    local out=$1
    shift
    "$tools" run "$out" "$@" >/dev/null 2>"$work/last.err" || {
        echo "failed: $* ($(tail -n2 "$work/last.err"))" >&2
        return 1
    }
}
field() { awk -v f="$2" '{ print $f }' "$1"; }
median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
check_bytes() {  # "counted wire-s" expected what; prints the seconds on the wire
    local counted=${1%% *}
    [[ "$counted" == "$2" ]] || echo "warning: $3: the stand-in counted $counted bytes, expected $2" >&2
    echo "${1#* }"
}

# ---- unpaced flash vs dd --------------------------------------------------------------------
echo "Unpaced ${unpaced_mib} MiB, $runs runs each ..." >&2
bytes=$((unpaced_mib << 20))
: >"$work/cli0" >"$work/dd0"
for _ in $(seq $runs); do
    start_sink
    timed "$work/t" "$cli" flash "$work/unpaced.fls" --device "$sink_dev" --pace-ms 0
    echo "$(cat "$work/t") $(check_bytes "$(stop_sink)" $bytes "pellmar-cli unpaced")" >>"$work/cli0"
    start_sink
    timed "$work/t" dd if="$work/unpaced.fls" of="$sink_dev" bs=4096 conv=notrunc status=none
    echo "$(cat "$work/t") $(check_bytes "$(stop_sink)" $bytes "dd")" >>"$work/dd0"
done
cli0_s=$(field "$work/cli0" 1 | median | xargs printf %.3f)
dd0_s=$(field "$work/dd0" 1 | median | xargs printf %.3f)
cli0_wire=$(field "$work/cli0" 4 | median)
dd0_wire=$(field "$work/dd0" 4 | median)
cli0_cpu=$(field "$work/cli0" 2 | median)
dd0_cpu=$(field "$work/dd0" 2 | median)
cli_rss=$(field "$work/cli0" 3 | sort -g | tail -n1)

# ---- paced flash vs a plain write-and-sleep loop --------------------------------------------
echo "Paced ${paced_mib} MiB, $runs runs each ..." >&2
bytes=$((paced_mib << 20))
: >"$work/cli12" >"$work/loop12"
for _ in $(seq $runs); do
    start_sink
    timed "$work/t" "$cli" flash "$work/paced.fls" --device "$sink_dev" --pace-ms 12
    echo "$(cat "$work/t") $(check_bytes "$(stop_sink)" $bytes "pellmar-cli paced")" >>"$work/cli12"
    start_sink
    timed "$work/t" "$tools" pace-loop "$sink_dev" "$work/paced.fls" 12
    echo "$(cat "$work/t") $(check_bytes "$(stop_sink)" $bytes "paced loop")" >>"$work/loop12"
done
cli12_s=$(field "$work/cli12" 1 | median | xargs printf %.3f)
loop12_s=$(field "$work/loop12" 1 | median | xargs printf %.3f)
cli12_wire=$(field "$work/cli12" 4 | median)
loop12_wire=$(field "$work/loop12" 4 | median)
cli12_cpu=$(field "$work/cli12" 2 | median)
rss=$(field "$work/cli12" 3 | sort -g | tail -n1)
((rss > cli_rss)) && cli_rss=$rss

# ---- GUI: CPU and memory during a paced transfer --------------------------------------------
gui_cpu=n/a
gui_rss=n/a
if [[ -x "$gui" ]]; then
    echo "GUI (offscreen), paced ${gui_mib} MiB ..." >&2
    start_sink
    QT_QPA_PLATFORM=offscreen "$tools" run "$work/gui" \
        "$gui" --device "$sink_dev" --auto-flash "$work/gui.fls" >/dev/null 2>"$work/gui.err" &
    time_pid=$!
    sleep 0.3
    gui_pid=$(pgrep -P "$time_pid" | head -n1)
    ticks() { awk '{ print $14 + $15 }' "/proc/$gui_pid/stat"; }
    sleep 0.7
    c0=$(ticks)
    t0=$(date +%s.%N)
    sleep 4
    c1=$(ticks)
    t1=$(date +%s.%N)
    wait "$time_pid" || echo "warning: the GUI run failed: $(tail -n2 "$work/gui.err")" >&2
    check_bytes "$(stop_sink)" $((gui_mib << 20)) "GUI" >/dev/null
    hz=$(getconf CLK_TCK)
    gui_cpu=$(calc "%.1f %%" "($c1 - $c0) / $hz / ($t1 - $t0) * 100")
    gui_rss=$(calc "%.1f MiB" "$(field "$work/gui" 3) / 1024")
fi

# ---- emulator recording 64 MiB --------------------------------------------------------------
echo "Emulator recording ${unpaced_mib} MiB ..." >&2
"$tools" run "$work/emu" "$emu" --record "$work/rec" >"$work/emu.out" 2>/dev/null &
emu_time_pid=$!
for _ in $(seq 200); do [[ -s "$work/emu.out" ]] && break; sleep 0.01; done
emu_dev=$(head -n1 "$work/emu.out")
timed "$work/t" "$cli" flash "$work/unpaced.fls" --device "$emu_dev" --pace-ms 0 || true
kill -TERM "$(pgrep -P "$emu_time_pid" | head -n1)" 2>/dev/null || true
wait "$emu_time_pid" || true
cmp -s "$work/rec" "$work/unpaced.fls" || echo "warning: the emulator's recording differs" >&2
emu_rss=$(calc "%.1f MiB" "$(field "$work/emu" 3) / 1024")

# ---- allocations per chunk ------------------------------------------------------------------
echo "Allocations per chunk ..." >&2
allocs=$("$build/bench/pellmar_bench_allocations" --benchmark_format=json 2>/dev/null |
    awk -F': ' '/"allocs_per_chunk"/ { gsub(/[ ,]/, "", $2); printf "%.2f", $2 }')

# ---- discovery ------------------------------------------------------------------------------
echo "Discovery ..." >&2
discovery() {  # number of stand-ins -> median milliseconds of 'pellmar-cli list'
    local n=$1 args=() sinks=() i
    for ((i = 0; i < n; ++i)); do
        start_sink
        args+=(--device "$sink_dev")
        sinks+=("$sink_pid")
    done
    for _ in $(seq 5); do
        local t0=$EPOCHREALTIME
        "$cli" list "${args[@]}" >/dev/null 2>&1 || true
        calc %.0f "($EPOCHREALTIME - $t0) * 1000000"
        echo
    done | median | awk '{ printf "%.1f ms", $1 / 1000 }'
    for p in "${sinks[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
}
disc0=$(discovery 0)
disc1=$(discovery 1)
disc7=$(discovery 7)

# ---- the table ------------------------------------------------------------------------------
mibps() { calc "%.1f MiB/s" "$1 / $2"; }
echo
echo "Pellmar performance, $(date -u +%Y-%m-%d), $(nproc) cores, $(uname -sr)"
echo
echo "| Figure | Pellmar | Reference | Ratio | Target |"
echo "|---|---|---|---|---|"
echo "| Unpaced flash, $unpaced_mib MiB (whole process) | $cli0_s s ($(mibps $unpaced_mib "$cli0_s")) |" \
    "dd bs=4096: $dd0_s s ($(mibps $unpaced_mib "$dd0_s")) | $(calc %.3f "$dd0_s / $cli0_s") | >= 0.95 |"
echo "| Unpaced, on the wire (first to last data byte) | $(calc %.3f "$cli0_wire") s |" \
    "dd: $(calc %.3f "$dd0_wire") s | $(calc %.3f "$dd0_wire / $cli0_wire") | |"
echo "| Paced flash (12 ms), $paced_mib MiB (whole process) | $cli12_s s |" \
    "write + sleep 12 ms loop: $loop12_s s | $(calc %.3f "$loop12_s / $cli12_s") | >= 0.985 |"
echo "| Paced, on the wire (first to last data byte) | $(calc %.3f "$cli12_wire") s |" \
    "loop: $(calc %.3f "$loop12_wire") s | $(calc %.3f "$loop12_wire / $cli12_wire") | |"
echo "| CPU time per MiB, unpaced | $(calc "%.1f ms" "$cli0_cpu * 1000 / $unpaced_mib") |" \
    "dd: $(calc "%.1f ms" "$dd0_cpu * 1000 / $unpaced_mib") | | |"
echo "| CPU time per MiB, paced | $(calc "%.1f ms" "$cli12_cpu * 1000 / $paced_mib") | | | |"
echo "| Peak RSS, CLI | $(calc "%.1f MiB" "$cli_rss / 1024") | | | < 8 MiB |"
echo "| Peak RSS, GUI (offscreen, paced transfer) | $gui_rss | | | |"
echo "| GUI CPU during a paced transfer | $gui_cpu of a core | | | < 2 % |"
echo "| Peak RSS, emulator recording $unpaced_mib MiB | $emu_rss | | | < 32 MiB |"
echo "| Heap allocations per chunk, send path | $allocs | | | 0 |"
echo "| Discovery, 0 / 1 / 7 stand-in printers (pellmar-cli list) | $disc0 / $disc1 / $disc7 | | | |"
