#!/usr/bin/env bash
# Builds the Windows executable: a statically linked QuorvelEPOSPrinter.exe with
# resources/capabilities_win.json beside it, in build-windows/ (or the folder
# given as the first argument). Installs the cross toolchain and builds the
# static libraries first when they are missing (scripts/windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
out="${1:-$root/build-windows}"

bash scripts/windows-deps.sh
if [ -n "${QUORVEL_WIN_CACHE:-}" ]; then
  cache="$QUORVEL_WIN_CACHE"
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/quorvel-win
else
  cache="$HOME/.cache/quorvel-win"
fi

# -O2 as the native build: GCC 12 at -O3 reports -Wrestrict false positives
# inside libstdc++ (GCC bug 105329).
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DQUORVEL_WIN_PREFIX="$cache/prefix" \
  -DQUORVEL_TESTS=OFF -DQUORVEL_BENCH=OFF
cmake --build "$out" --target QuorvelEPOSPrinter

exe="$out/QuorvelEPOSPrinter.exe"
# Statically linked: it may import only DLLs every Windows has.
if x86_64-w64-mingw32-objdump -p "$exe" | grep -i 'DLL Name' \
    | grep -viE ' (kernel32|user32|advapi32|shell32|ws2_32|mswsock|crypt32|bcrypt|msvcrt|gdi32|ole32|secur32|iphlpapi|userenv|api-ms-win-[a-z0-9-]+)\.dll$'; then
  echo "build-windows: $exe depends on the DLLs above" >&2
  exit 1
fi
# Every exchange with the system goes through the wide calls.
bash scripts/check-wide-calls.sh "$out" >&2
echo "$exe"
