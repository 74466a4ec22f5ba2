#!/usr/bin/env bash
# Installs what is missing, builds the service and runs it from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF
cmake --build build --target QuorvelEPOSPrinter
exec build/QuorvelEPOSPrinter "$@"
