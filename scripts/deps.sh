#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libboost-dev libssl-dev libxml2-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libstb-dev
  zlib1g-dev  # the tests and benchmarks deflate their PNG pictures
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl util-linux
)
if [ "${1:-}" = "--tests" ]; then
  packages+=(chromium libnss3-tools)
  # scripts/hardening.sh: libFuzzer and the sanitizer runtimes come with clang.
  packages+=(clang-14 libclang-rt-14-dev llvm-14)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
