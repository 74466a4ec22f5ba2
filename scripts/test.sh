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
ctest --test-dir build-tests --output-on-failure -j "$(nproc)"
