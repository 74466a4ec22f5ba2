#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests
bash scripts/check-layout.sh
# The Windows executable, cross-built and then run under Wine by the suite
# (QUORVEL_WINDOWS_TEST=0 leaves it out).
windows_exe=""
if [ "${QUORVEL_WINDOWS_TEST:-1}" = 1 ]; then
  bash scripts/build-windows.sh "$(pwd)/build-windows"
  windows_exe="$(pwd)/build-windows/QuorvelEPOSPrinter.exe"
fi
cmake -S . -B build-tests -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_WINDOWS_EXE="$windows_exe"
cmake --build build-tests
# Sanitizer builds, fuzzing and the soak first: the suite's own summary closes the run.
bash scripts/hardening.sh
# A skipped test (a tool, a privilege or a namespace missing) is a real skip on
# a developer's machine; under CI=true the tests turn it into a failure, and
# this last check catches any skip that got through all the same.
ctest_log="$(mktemp "${TMPDIR:-/tmp}/quorvel-ctest-XXXXXX")"
trap 'rm -f "$ctest_log"' EXIT
ctest_status=0
ctest --test-dir build-tests --output-on-failure -j "$(nproc)" 2>&1 | tee "$ctest_log" || ctest_status=$?
skipped="$(grep -c '(Skipped)' "$ctest_log" || true)"
if [ "$skipped" -gt 0 ]; then
  if [ "${CI:-}" = true ]; then
    echo "test.sh: $skipped test(s) skipped; under CI=true a skip is a failure" >&2
    ctest_status=1
  else
    echo "test.sh: $skipped test(s) skipped on this machine (under CI=true they would fail)"
  fi
else
  echo "test.sh: no test skipped (under CI=true a skip would be a failure)"
fi
exit "$ctest_status"
