# Shared by the bench run scripts (bench/load/run.sh, bench/attack/run.sh),
# which source it.

# Starts quorvel_load's discarding printer ($1) on a loopback address of its
# own, port 9100, its output in $2/printer.out; sets printer_ip and printer_pid.
start_printer() {
    local tool=$1 work=$2
    printer_ip="127.$((90 + RANDOM % 10)).$((1 + RANDOM % 250)).$((1 + RANDOM % 250))"
    "$tool" printer "$printer_ip" >"$work/printer.out" 2>&1 &
    printer_pid=$!
    for _ in $(seq 100); do grep -q ready "$work/printer.out" && break; sleep 0.05; done
    grep -q ready "$work/printer.out" || { cat "$work/printer.out" >&2; exit 1; }
}

# Waits until the service running from folder $1 as process $2 serves over
# $3 (http or https); ends the script when it does not start.
wait_until_serving() {
    local dir=$1 pid=$2 scheme=$3
    for _ in $(seq 600); do
        grep -qs "Serving on" "$dir/quorvel.log" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    if ! grep -qs "Serving on" "$dir/quorvel.log"; then
        echo "the server did not start:" >&2
        cat "$dir/quorvel.log" "$dir/stdout.txt" >&2 || true
        exit 1
    fi
    grep -q "Serving on $scheme://" "$dir/quorvel.log" || { echo "expected $scheme" >&2; exit 1; }
}
