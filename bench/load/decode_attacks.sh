#!/bin/bash
# Decode attacks on the native ePOS route of the built executable (plain
# HTTP, a discarding printer on a loopback address of its own). For each:
# the answers (success envelope, failure envelope, 503), the server's
# processor time, its peak memory (VmHWM, reset before) and the peak's growth
# over the memory it held before.
#
#   tall20   one document of 20 PNGs of 1 x 16,777,216 grey pixels (0.83 MiB)
#   deep1    one document of one 4096 x 4096 PNG in 16-bit RGBA (130 kB)
#   deep8    16 documents at once, each of eight such PNGs (1.4 MB)
#   wide24   16, then 64 documents at once, each of 24 PNGs of 2000 x 2000
#            in 8-bit RGBA: every picture within the limits (decoded, then
#            skipped as wider than the paper), so only the process-wide decode
#            memory budget bounds them
#
#   bench/load/decode_attacks.sh BUILD/QuorvelEPOSPrinter [BUILD/bench/load/quorvel_load]
set -euo pipefail

exe=$(realpath "${1:?usage: decode_attacks.sh QuorvelEPOSPrinter [quorvel_load]}")
tool=$(realpath "${2:-$(dirname "$exe")/bench/load/quorvel_load}")
source_dir=$(cd "$(dirname "$0")/../.." && pwd)

work=$(mktemp -d /tmp/quorvel-decode-XXXXXX)
printer_pid=""
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$printer_pid" ] && kill "$printer_pid" 2>/dev/null && wait "$printer_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$tool" attack-bodies "$work/bodies"

printer_ip="127.$((90 + RANDOM % 10)).$((1 + RANDOM % 250)).$((1 + RANDOM % 250))"
"$tool" printer "$printer_ip" >"$work/printer.out" 2>&1 &
printer_pid=$!
for _ in $(seq 100); do grep -q ready "$work/printer.out" && break; sleep 0.05; done

dir="$work/install"
mkdir -p "$dir/resources" "$dir/cert.pem/blocked"  # no certificate can be made: plain HTTP
cp "$exe" "$dir/QuorvelEPOSPrinter"
cp "$source_dir/resources/capabilities_win.json" "$dir/resources/"
port=$("$tool" free-port)
QUORVEL_PORT=$port QUORVEL_PRINTER_IP=$printer_ip "$dir/QuorvelEPOSPrinter" </dev/null >/dev/null 2>&1 &
server_pid=$!
for _ in $(seq 600); do grep -qs "Serving on" "$dir/quorvel.log" && break; sleep 0.05; done
grep -qs "Serving on" "$dir/quorvel.log" || { echo "the server did not start" >&2; exit 1; }
url="http://127.0.0.1:$port/cgi-bin/epos/service.cgi"

ticks=$(getconf CLK_TCK)
cpu() { awk -v t="$ticks" '{printf "%.2f", ($14 + $15) / t}' "/proc/$server_pid/stat"; }
vm() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$server_pid/status"; }

# One attack: `count` documents of `body` posted at once.
attack() {
    local name=$1 body=$2 count=$3
    echo 5 >"/proc/$server_pid/clear_refs"  # VmHWM := VmRSS
    local rss_before cpu_before
    rss_before=$(vm VmRSS)
    cpu_before=$(cpu)
    local clients=()
    for i in $(seq "$count"); do
        curl -s -o "$work/answer.$i" -w '%{http_code}\n' --max-time 60 -H 'Content-Type: text/plain' \
            --data-binary "@$work/bodies/$body" "$url" >"$work/status.$i" &
        clients+=($!)
    done
    wait "${clients[@]}" || true
    local ok failed busy
    ok=$(grep -l 'success="true"' "$work"/answer.* | wc -l || true)
    failed=$(grep -l 'success="false"' "$work"/answer.* | wc -l || true)
    busy=$(grep -l '^503' "$work"/status.* | wc -l || true)
    local hwm
    hwm=$(vm VmHWM)
    printf "%-7s %4s %8s %7s %5s %8s %10s %10s\n" "$name" "$count" "$ok" "$failed" "$busy" \
        "$(awk -v a="$cpu_before" -v b="$(cpu)" 'BEGIN {printf "%.2f", b - a}')" \
        "$((hwm / 1024))" "$(((hwm - rss_before) / 1024))"
    rm -f "$work"/answer.* "$work"/status.*
}

printf "%-7s %4s %8s %7s %5s %8s %10s %10s\n" attack docs success failure 503 cpu_s VmHWM_MiB growth_MiB
attack tall20 tall20.xml 1
attack deep1 deep1.xml 1
attack deep8 deep8.xml 16
attack wide24 wide24.xml 16
attack wide24 wide24.xml 64
