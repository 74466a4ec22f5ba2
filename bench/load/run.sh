#!/bin/bash
# Load run of the native ePOS route with wrk: the built executable serves from
# a temporary installation folder, plain HTTP and then TLS (its own
# certificate, made at start), and prints to a discarding printer on a
# loopback address of its own. For each workload and each number of
# keep-alive connections: jobs/s, latency p50/p99, and the server's peak
# memory (VmHWM, reset before each run). Every answer must be the success
# envelope; any other counts as failed.
#
#   bench/load/run.sh BUILD/QuorvelEPOSPrinter [BUILD/bench/load/quorvel_load]
#
# Settings from the environment: DURATION (seconds per run, 10), WARMUP
# (seconds, 2), CONNECTIONS ("1 16 128"), WORKLOADS ("text raster logo"),
# MODES ("plain tls").
set -euo pipefail

exe=$(realpath "${1:?usage: run.sh QuorvelEPOSPrinter [quorvel_load]}")
tool=$(realpath "${2:-$(dirname "$exe")/bench/load/quorvel_load}")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=bench/run_support.sh
. "$source_dir/bench/run_support.sh"
duration=${DURATION:-10}
warmup=${WARMUP:-2}
connections=${CONNECTIONS:-"1 16 128"}
workloads=${WORKLOADS:-"text raster logo"}
modes=${MODES:-"plain tls"}

if ! command -v wrk >/dev/null; then
    echo "installing wrk" >&2
    DEBIAN_FRONTEND=noninteractive apt-get install -y wrk >/dev/null
fi

work=$(mktemp -d /tmp/quorvel-load-XXXXXX)
printer_pid=""
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$printer_pid" ] && kill "$printer_pid" 2>/dev/null && wait "$printer_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$tool" bodies "$work/bodies"

start_printer "$tool" "$work"

# Starts the server from a fresh installation folder; sets server_pid, url.
start_server() {
    local mode=$1 dir="$work/install-$1" port
    mkdir -p "$dir/resources"
    cp "$exe" "$dir/QuorvelEPOSPrinter"
    cp "$source_dir/resources/capabilities_win.json" "$dir/resources/"
    # A folder where the certificate would go: none can be made, plain HTTP.
    [ "$mode" = plain ] && mkdir -p "$dir/cert.pem/blocked"
    port=$("$tool" free-port)
    # Standard error carries the same lines as quorvel.log: left out, as for
    # the headless service.
    QUORVEL_PORT=$port QUORVEL_PRINTER_IP=$printer_ip "$dir/QuorvelEPOSPrinter" \
        </dev/null >"$dir/stdout.txt" 2>/dev/null &
    server_pid=$!
    local scheme=http
    [ "$mode" = tls ] && scheme=https
    wait_until_serving "$dir" "$server_pid" "$scheme"
    url="$scheme://127.0.0.1:$port/cgi-bin/epos/service.cgi?devid=local_printer"
}

stop_server() {
    kill -INT "$server_pid"
    wait "$server_pid" || true
    server_pid=""
}

vm() { awk -v k="$1:" '$1 == k {printf "%.1f", $2 / 1024}' "/proc/$server_pid/status"; }

# One wrk run; prints its RESULT line.
load() {
    local body=$1 conns=$2 seconds=$3
    local threads=$((conns < 8 ? conns : 8))
    BODY_FILE="$body" wrk -t "$threads" -c "$conns" -d "${seconds}s" --timeout 20s \
        -s "$here/post.lua" "$url" >"$work/wrk.out" 2>&1 || true
    if ! grep -q '^RESULT' "$work/wrk.out"; then cat "$work/wrk.out" >&2; exit 1; fi
    grep '^FIRST_FAILURE' "$work/wrk.out" >&2 || true
    grep '^RESULT' "$work/wrk.out"
}

field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "uptime: $(uptime)"
printf "%-6s %-7s %5s %9s %8s %8s %8s %8s %7s %9s\n" \
    mode workload conns jobs/s p50_ms p99_ms max_ms failed sockerr VmHWM_MiB
failures=0
for mode in $modes; do
    start_server "$mode"
    load "$work/bodies/text.xml" 16 "$warmup" >/dev/null
    for workload in $workloads; do
        for conns in $connections; do
            echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM := VmRSS
            result=$(load "$work/bodies/$workload.xml" "$conns" "$duration")
            failed=$(field failed "$result")
            sockerr=$(field socket_errors "$result")
            failures=$((failures + failed + sockerr))
            printf "%-6s %-7s %5s %9s %8s %8s %8s %8s %7s %9s\n" "$mode" "$workload" "$conns" \
                "$(field jobs_per_s "$result")" "$(field p50_ms "$result")" "$(field p99_ms "$result")" \
                "$(field max_ms "$result")" "$failed" "$sockerr" "$(vm VmHWM)"
        done
    done
    stop_server
done

kill -INT "$printer_pid"
wait "$printer_pid" || true
printer_pid=""
echo "printer: $(grep '^jobs' "$work/printer.out")"
if [ "$failures" -ne 0 ]; then
    echo "FAILED: $failures answers were not the success envelope" >&2
    exit 1
fi
