#!/usr/bin/env bash
# Hardening checks, run by scripts/test.sh after the plain test suite:
#   1. the whole test suite built with AddressSanitizer + UndefinedBehaviorSanitizer
#   2. the server tests built with ThreadSanitizer
#   3. every libFuzzer target for a short fixed time on its seed corpus (clang)
#   4. a short soak against the ASan build of the service
# Any sanitizer report, fuzzer finding or failed check fails the run.
#
# Environment: QUORVEL_FUZZ_SECONDS (default 20), QUORVEL_SOAK_REQUESTS
# (default 3000); QUORVEL_HARDENING_SKIP=asan,tsan,fuzz,soak leaves steps out.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
jobs="$(nproc)"
fuzz_seconds="${QUORVEL_FUZZ_SECONDS:-20}"
soak_requests="${QUORVEL_SOAK_REQUESTS:-3000}"
skip=",${QUORVEL_HARDENING_SKIP:-},"
want() { [[ "$skip" != *",$1,"* ]]; }

reports="$(mktemp -d "${TMPDIR:-/tmp}/quorvel-hardening-XXXXXX")"
status=0
fail() { echo "hardening: $*" >&2; status=1; }

# Sanitizer builds run at -O1 with assertions on: they build faster, and the
# reports point at the right lines.
sanitizer_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g")
server_tests=(server_test http_app_test printer_link_test faults_test hostile_requests_test request_body_test
  body_budget_test body_attacks_test keep_alive_test own_answers_test)
# The suites of those programs that run under TSan.
tsan_suites=(ServerTest AppTest PrinterLink Faults FullDisk Printers/FaultyPrinters Both/HostileRequests
  Streams/RequestBody BodyBudget BodyFlood Streams/BodyAttacks KeepAlive Streams/OwnAnswers SalvagedHead)

# The three builds each wait on a few large files at the end; side by side
# they keep every core busy.
pids=()
if want asan || want soak; then
  cmake -S . -B build-asan -G Ninja -DQUORVEL_SANITIZE=address "${sanitizer_flags[@]}" >/dev/null
  cmake --build build-asan -j "$jobs" >"$reports/build-asan.log" 2>&1 &
  pids+=($!)
fi
if want tsan; then
  cmake -S . -B build-tsan -G Ninja -DQUORVEL_SANITIZE=thread -DQUORVEL_BENCH=OFF "${sanitizer_flags[@]}" >/dev/null
  cmake --build build-tsan -j "$jobs" --target QuorvelEPOSPrinter "${server_tests[@]}" \
    >"$reports/build-tsan.log" 2>&1 &
  pids+=($!)
fi
if want fuzz; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DQUORVEL_FUZZ=ON \
    -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build-fuzz -j "$jobs" >"$reports/build-fuzz.log" 2>&1 &
  pids+=($!)
fi
for pid in "${pids[@]}"; do
  if ! wait "$pid"; then
    tail -n 40 "$reports"/build-*.log >&2
    echo "hardening: a sanitizer or fuzz build failed" >&2
    exit 1
  fi
done

# Reports go to files as well as failing the process, so none can hide in a
# test's captured output.
common_options="halt_on_error=1:print_stacktrace=1"
export UBSAN_OPTIONS="$common_options:log_path=$reports/ubsan"

if want asan; then
  echo "hardening: test suite under AddressSanitizer + UndefinedBehaviorSanitizer"
  ASAN_OPTIONS="$common_options:detect_leaks=1:detect_stack_use_after_return=1:strict_string_checks=1:log_path=$reports/asan" \
    ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 \
    || fail "test suite failed under ASan/UBSan"
fi

if want tsan; then
  echo "hardening: server tests under ThreadSanitizer"
  # ctest passes a pattern that matches nothing: each suite must still be
  # there, so a renamed one cannot drop out of this run unnoticed.
  for suite in "${tsan_suites[@]}"; do
    if ! ctest --test-dir build-tsan -N -R "^$suite\\." | grep -q '^Total Tests: [1-9]'; then
      fail "TSan run: no test matches the suite $suite (renamed? update tsan_suites)"
    fi
  done
  tsan_pattern="^($(IFS='|'; echo "${tsan_suites[*]}"))\\."
  TSAN_OPTIONS="$common_options:second_deadlock_stack=1:log_path=$reports/tsan" \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs" --timeout 600 --no-tests=error \
      -R "$tsan_pattern" \
    || fail "server tests failed under TSan"
fi

if want fuzz; then
  echo "hardening: fuzz targets, ${fuzz_seconds} s each"
  fuzz_pids=()
  for target in render image capabilities http; do
    work="$reports/fuzz-$target"
    mkdir -p "$work/corpus"
    # The fuzzers add to a copy: the seed corpora in the tree stay as committed.
    cp fuzz/corpus/$target/* "$work/corpus/"
    # The HTTP target needs long inputs from the start to reach the header,
    # trailer and chunk-line bounds.
    extra=()
    [ "$target" = http ] && extra=(-max_len=262144 -len_control=0)
    build-fuzz/fuzz/${target}_fuzz "$work/corpus" -max_total_time="$fuzz_seconds" "${extra[@]}" \
      -rss_limit_mb=4096 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$work/" >"$work/log" 2>&1 &
    fuzz_pids+=($!)
  done
  i=0
  for target in render image capabilities http; do
    if ! wait "${fuzz_pids[$i]}"; then
      fail "fuzz target $target found a fault:"
      grep -v '^INFO\|^#' "$reports/fuzz-$target/log" | head -n 60 >&2
    fi
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$reports/fuzz-$target/log" \
      | sed "s/^/  $target: /" || true
    i=$((i + 1))
  done
fi

if want soak; then
  echo "hardening: soak, $soak_requests requests against the ASan build"
  # The soak fails when resident memory grows from the middle of the run to
  # its end; ASan's default quarantine (256 MB of freed blocks held back)
  # would fill during exactly that stretch, so it is kept small here.
  ASAN_OPTIONS="$common_options:detect_leaks=1:quarantine_size_mb=16:log_path=$reports/asan" \
    build-asan/bench/soak --requests "$soak_requests" --clients 16 || fail "soak failed"
fi

shopt -s nullglob
found=("$reports"/asan.* "$reports"/ubsan.* "$reports"/tsan.*)
if [ ${#found[@]} -gt 0 ]; then
  fail "${#found[@]} sanitizer report(s):"
  for f in "${found[@]}"; do
    echo "----- $f" >&2
    head -n 80 "$f" >&2
  done
fi

[ $status -eq 0 ] && rm -rf "$reports" && echo "hardening: all checks passed"
exit $status
