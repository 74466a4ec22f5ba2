#!/bin/bash
# Attack run: for each attack, a fresh copy of the built executable serves
# from a temporary installation folder of its own (printer_ip.txt names a
# discarding printer on a loopback address of its own) while quorvel_attack
# attacks it from one loopback address (silent-fds: eight) and sends 200
# ordinary receipts from another; after the attack, one more receipt. One
# table row per attack and mode:
#
#   ok/200     receipts answered with the success envelope within 2 s
#   p50/p99/max receipt latency in ms (a receipt given up after 10 s counts 10 s)
#   VmHWM_MiB  the service's peak resident memory over its whole run
#   cpu_s      CPU seconds the service used over its whole run
#   atk_ok     attacking requests answered with the success envelope
#   after      the receipt sent once every attacking connection has closed:
#              its latency in ms when answered with the success envelope
#              (within 10 s), else its class
#   banner     whether quorvel.log still holds the start-up banner at the end
#   log_MiB    log lines written over the run (counted on standard error,
#              which carries the same lines as quorvel.log)
#   logB/req   those bytes per request, the attacker's and the receipts'
#   out_KiB/ESC the service's standard output: size, raw ESC bytes in it
#   verdict    MET when ok >= 198, VmHWM < 1024 MiB, atk_ok = 0, the receipt
#              after succeeded and no raw ESC; else MISSED. The banner is
#              shown, not judged: any line per request rotates it away at
#              some rate and duration. Nor is atk_ok for the attacks from
#              png-slots to dead-printer: their documents are print jobs like
#              any other, and only the till's share of the service counts.
#
# followed by the attacker's answers by class (fail_env: the failure
# envelope; held: still waiting when the attack ended; closed: the server
# closed without an answer) and the receipts' own classes, and the
# service's open-file limit (soft/hard) as it stood at the end.
#
#   bench/attack/run.sh BUILD/QuorvelEPOSPrinter [plain|tls|both]
#
# The attacks (connections at once; each reconnects as soon as it is closed):
#   none            no attack: the receipts alone
#   holders         300 POST heads declaring a 1 MiB body, then nothing
#   idle-keepalive  300 connections that send a 1 MB body, then idle
#   chunked         300: a 1 MB body, then 960 KB of a chunked body that stops
#   attr-bomb       17: one element with 40,000 distinct attributes (~300 KB)
#   attr-elements   17: 16 MiB of elements with 30,000 attributes each
#   a-flood         4: 16 MiB of <a/>
#   pixel-strips    8: 20 images of 0 x 0, each a 32 KB PNG of 1 x 16,777,216
#   png16           16: 8 PNGs of 4096 x 4096, 16-bit RGBA (~130 KB each)
#   text-flood      4: 16 MiB of <text/>
#   png-slots       64: one 4096 x 2045 8-bit RGBA PNG of zeros (~44 KB)
#   png-slots-11    17: 11 such pictures in one document (~480 KB)
#   text-attrs      64: 1,562 <text align="left" a0="" ... a62="">x</text>
#                   (~715 KB, within every markup limit)
#   feed-native     32: <feed line="67000000"/> (202 bytes)
#   feed-dead       16: the same to the per-printer route for an address
#                   that drops connection attempts (quorvel_attack's own)
#   dead-printer    600: <text>x</text> to that route and address
#   silent-fds      1,100 TCP connections that send nothing, from 8 addresses,
#                   against a service started with a soft limit of 1024 open
#                   files (the hard limit as the system has it), as systemd
#                   starts one
#   silent-fds-hard the same with soft and hard limits of 1024
#   log-wipe        1 keep-alive connection: a 60,000-character target
#   stdout          1: 1 MiB of terminal escapes to the per-printer route,
#                   ten times a second
#
# Settings from the environment: ATTACKS (all of them, in the order above),
# RECEIPTS (200), INTERVAL_MS (100), WARMUP (seconds, 3), CONNECTIONS (the
# attack's own default), THREADS (attacker threads, 8). Each attack lasts
# WARMUP + RECEIPTS x INTERVAL_MS + 2 s, with the defaults about 25 s; the
# receipt after it, at most 10 s more.
set -euo pipefail

exe=$(realpath "${1:?usage: run.sh QuorvelEPOSPrinter [plain|tls|both]}")
case "${2:-both}" in
    plain) modes=plain ;;
    tls) modes=tls ;;
    both) modes="plain tls" ;;
    *) echo "mode must be plain, tls or both" >&2; exit 2 ;;
esac
build=$(dirname "$exe")
attack_tool=$(realpath "${ATTACK_TOOL:-$build/bench/attack/quorvel_attack}")
load_tool=$(realpath "${LOAD_TOOL:-$build/bench/load/quorvel_load}")
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
# shellcheck source=bench/run_support.sh
. "$source_dir/bench/run_support.sh"
printable=" png-slots png-slots-11 text-attrs feed-native feed-dead dead-printer "
attacks=${ATTACKS:-"none holders idle-keepalive chunked attr-bomb attr-elements a-flood pixel-strips png16 text-flood
    png-slots png-slots-11 text-attrs feed-native feed-dead dead-printer silent-fds silent-fds-hard log-wipe stdout"}
tool_args=(--receipts "${RECEIPTS:-200}" --interval-ms "${INTERVAL_MS:-100}" --warmup "${WARMUP:-3}"
           --threads "${THREADS:-8}")
[ -n "${CONNECTIONS:-}" ] && tool_args+=(--connections "$CONNECTIONS")
receipts=${RECEIPTS:-200}
needed=$(( (receipts * 99 + 99) / 100 ))

# Hundreds of connections on both sides; a Windows box has no small limit.
# The hard limit stays as the system has it where it cannot be raised:
# silent-fds starts the service under it.
ulimit -n 65536 2>/dev/null || ulimit -S -n "$(ulimit -H -n)" 2>/dev/null || true

work=$(mktemp -d /tmp/quorvel-attack-XXXXXX)
printer_pid=""
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
    [ -n "$printer_pid" ] && kill "$printer_pid" 2>/dev/null && wait "$printer_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

start_printer "$load_tool" "$work"

install() {
    local dir=$1
    mkdir -p "$dir/resources"
    cp "$exe" "$dir/QuorvelEPOSPrinter"
    cp "$source_dir/resources/capabilities_win.json" "$dir/resources/"
    echo "$printer_ip" >"$dir/printer_ip.txt"
}

# One key pair for every TLS run, made the way a shop would renew it.
if [[ " $modes " == *" tls "* ]]; then
    install "$work/keys"
    (cd "$work/keys" && ./QuorvelEPOSPrinter --regen-cert </dev/null >regen.out 2>&1) || true
    [ -s "$work/keys/cert.pem" ] && [ -s "$work/keys/key.pem" ] || { cat "$work/keys/regen.out" >&2; exit 1; }
fi

# Starts the server from a fresh installation folder, with the open-file
# limit attack $2 asks for; sets server_pid, port, dir.
runs=0
start_server() {
    local mode=$1 files=()
    case $2 in
        silent-fds) files=(-S -n 1024) ;;
        silent-fds-hard) files=(-n 1024) ;;
    esac
    runs=$((runs + 1))
    dir="$work/run-$runs"
    install "$dir"
    if [ "$mode" = tls ]; then
        cp -p "$work/keys/cert.pem" "$work/keys/key.pem" "$dir/"
    else
        # A folder where the certificate would go: none can be made, plain HTTP.
        mkdir -p "$dir/cert.pem/blocked"
    fi
    # Standard error carries the same lines as quorvel.log: only counted, so
    # that what the log took is known even after rotation threw it away.
    # Port 0: the line "Serving on" names the port.
    (cd "$dir" && if [ ${#files[@]} -gt 0 ]; then ulimit "${files[@]}"; fi &&
        QUORVEL_PORT=0 exec ./QuorvelEPOSPrinter </dev/null >"$dir/stdout.txt" \
        2> >(exec wc -c >"$dir/stderr.bytes")) &
    server_pid=$!
    local scheme=http
    [ "$mode" = tls ] && scheme=https
    wait_until_serving "$dir" "$server_pid" "$scheme"
    port=$(sed -n 's/.*Serving on [a-z]*:\/\/[^:]*:\([0-9]*\).*/\1/p' "$dir/quorvel.log" | head -1)
}

# Asks the server to stop; one that does not within 10 s is killed.
stop_server() {
    kill -INT "$server_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
}

hwm_mib() { awk '$1 == "VmHWM:" {printf "%.0f", $2 / 1024}' "/proc/$server_pid/status"; }
files() { awk '/^Max open files/ {print $4 "/" $5}' "/proc/$server_pid/limits"; }
cpu_s() { awk -v hz="$(getconf CLK_TCK)" '{printf "%.1f", ($14 + $15) / hz}' "/proc/$server_pid/stat"; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

echo "uptime: $(uptime)"
echo "nproc: $(nproc); receipts from 127.0.77.1, attacker on 127.0.66.1 (silent-fds: .1-.8), printer $printer_ip," \
    "dead printers on 127.88.x.y"
format="%-5s %-15s %7s %8s %8s %8s %9s %7s %6s %7s %6s %7s %8s %7s %9s %s\n"
printf "$format" mode attack ok/$receipts p50_ms p99_ms max_ms VmHWM_MiB cpu_s atk_ok after banner log_MiB logB/req \
    out_KiB ESC verdict
missed=0
details=""
for mode in $modes; do
    for attack in $attacks; do
        start_server "$mode" "$attack"
        flags=(--port "$port" --printer "$printer_ip")
        [ "$mode" = tls ] && flags+=(--tls)
        result=$("$attack_tool" "$attack" "${flags[@]}" "${tool_args[@]}" 2>"$work/attack.err" | grep '^RESULT' || true)
        if [ -z "$result" ]; then
            echo "$attack ($mode): no result" >&2
            cat "$work/attack.err" >&2
            stop_server
            missed=$((missed + 1))
            continue
        fi
        hwm=$(hwm_mib)
        cpu=$(cpu_s)
        nofile=$(files)
        stop_server
        banner=no
        grep -qs "QuorvelEPOSPrinter STARTING" "$dir/quorvel.log" && banner=yes
        for _ in $(seq 50); do [ -s "$dir/stderr.bytes" ] && break; sleep 0.1; done
        log_bytes=$(cat "$dir/stderr.bytes" 2>/dev/null || echo 0)
        log_mib=$(awk -v b="$log_bytes" 'BEGIN {printf "%.1f", b / 1048576}')
        per_req=$(awk -v b="$log_bytes" -v n="$(( $(field attack_sent "$result") + receipts ))" \
            'BEGIN {printf "%.0f", b / n}')
        out_kib=$(wc -c <"$dir/stdout.txt" | awk '{printf "%.0f", $1 / 1024}')
        esc=$(tr -cd '\033' <"$dir/stdout.txt" | wc -c)
        ok=$(field ok "$result")
        atk_ok=$(field attack_success "$result")
        atk_judged=$atk_ok
        [[ $printable == *" $attack "* ]] && atk_judged=0
        after=$(field after "$result")
        [ "$after" = success ] && after=$(awk -v ms="$(field after_ms "$result")" 'BEGIN {printf "%.0f", ms}')
        verdict=MET
        if [ "$ok" -lt "$needed" ] || [ "$hwm" -ge 1024 ] || [ "$atk_judged" -ne 0 ] || [[ ! $after =~ ^[0-9]+$ ]] ||
            [ "$esc" -ne 0 ]; then
            verdict=MISSED
            missed=$((missed + 1))
        fi
        printf "$format" "$mode" "$attack" "$ok" "$(field p50_ms "$result")" "$(field p99_ms "$result")" \
            "$(field max_ms "$result")" "$hwm" "$cpu" "$atk_ok" "$after" "$banner" "$log_mib" "$per_req" "$out_kib" "$esc" "$verdict"
        details+="$(printf '%-5s %-15s conns=%s sent=%s attacker: %s | receipts: %s | files: %s' "$mode" \
            "$attack" "$(field attack_connections "$result")" "$(field attack_sent "$result")" \
            "$(field attack_answers "$result")" "$(field receipt_answers "$result")" "$nofile")"$'\n'
        rm -rf "$dir"
    done
done

kill -INT "$printer_pid"
wait "$printer_pid" || true
printer_pid=""
echo
echo "answers by class:"
printf "%s" "$details"
echo "printer: $(grep '^jobs' "$work/printer.out" || true)"
if [ "$missed" -ne 0 ]; then
    echo "MISSED: $missed of the rows above miss a target" >&2
    exit 1
fi
