#!/usr/bin/env bash
# Installs the Windows cross toolchain and Wine, and builds OpenSSL 3 and
# libxml2 statically for Windows from Debian's own source packages into a cache
# folder outside the checkout, reused when present (then it is quiet). Any
# failure stops with a non-zero status and the tail of the failing step's log.
#
# Cache folder: $QUORVEL_WIN_CACHE, else /var/cache/quorvel-win for root,
# else ~/.cache/quorvel-win. The static libraries end up in <cache>/prefix.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
if [ -n "${QUORVEL_WIN_CACHE:-}" ]; then
  cache="$QUORVEL_WIN_CACHE"
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/quorvel-win
else
  cache="$HOME/.cache/quorvel-win"
fi
prefix="$cache/prefix"
host=x86_64-w64-mingw32
jobs="$(nproc)"

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive

# The -posix compilers: the win32 thread model has no std::mutex or std::thread.
packages=(
  gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  mingw-w64-x86-64-dev wine wine64
  cmake ninja-build make perl dpkg-dev
  libboost-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libstb-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

stamp="$prefix/.built-v1"
if [ -f "$stamp" ] && [ -f "$prefix/lib/libssl.a" ] && [ -f "$prefix/lib/libxml2.a" ]; then
  exit 0
fi

# Source entries mirror the machine's own binary entries, so no archive address
# is written down anywhere but in the machine's apt configuration.
src_list=/etc/apt/sources.list.d/quorvel-deb-src.sources
# shellcheck disable=SC2016  # $(CREATED_BY) is apt's field name, not a shell expansion
if ! apt-get indextargets --format '$(CREATED_BY)' 2>/dev/null | grep -q '^Sources$'; then
  tmp="$(mktemp)"
  for f in /etc/apt/sources.list.d/*.sources; do
    if [ ! -f "$f" ] || [ "$f" = "$src_list" ]; then continue; fi
    # deb822 stanzas: keep each one whole, with its Types line turned into deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ && !/(^|\n)Enabled:[ \t]*no/ {
           sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' "$f" >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' /etc/apt/sources.list >"$tmp.list"
  fi
  [ -s "$tmp" ] && $sudo install -m 0644 "$tmp" "$src_list"
  [ -s "$tmp.list" ] 2>/dev/null && $sudo install -m 0644 "$tmp.list" /etc/apt/sources.list.d/quorvel-deb-src.list
  rm -f "$tmp" "$tmp.list"
  $sudo apt-get update -q
fi

rm -rf "$cache/src" "$prefix"
mkdir -p "$cache/src" "$prefix"
cd "$cache/src"
# The newest source first; where the archive lacks it (a security update whose
# source is not mirrored), the release's own.
# shellcheck disable=SC1091
codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
for pkg in openssl libxml2; do
  apt-get source -q "$pkg" >>"$cache/src/apt-source.log" 2>&1 \
    || apt-get source -q "$pkg/$codename" >>"$cache/src/apt-source.log" 2>&1 || {
      cat "$cache/src/apt-source.log" >&2
      echo "windows-deps: apt-get source $pkg failed" >&2
      exit 1
    }
done

openssl_dir="$(find . -maxdepth 1 -type d -name 'openssl-3*' | head -n1)"
libxml2_dir="$(find . -maxdepth 1 -type d -name 'libxml2-*' | head -n1)"
if [ -z "$openssl_dir" ] || [ -z "$libxml2_dir" ]; then
  echo "windows-deps: sources not unpacked" >&2
  exit 1
fi

(
  cd "$openssl_dir"
  # Chained with &&: set -e does not act inside a subshell followed by ||.
  ./Configure mingw64 --cross-compile-prefix=${host}- --prefix="$prefix" --libdir=lib \
    no-shared no-tests no-module no-engine >"$cache/src/openssl-configure.log" 2>&1 \
  && make -j"$jobs" build_libs >"$cache/src/openssl-build.log" 2>&1 \
  && make install_dev >"$cache/src/openssl-install.log" 2>&1
) || { tail -n 40 "$cache"/src/openssl-*.log >&2; echo "windows-deps: OpenSSL build failed" >&2; exit 1; }

(
  cmake -S "$libxml2_dir" -B "$cache/src/libxml2-build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DQUORVEL_WIN_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    -DLIBXML2_WITH_PYTHON=OFF -DLIBXML2_WITH_ICONV=OFF -DLIBXML2_WITH_ICU=OFF \
    -DLIBXML2_WITH_LZMA=OFF -DLIBXML2_WITH_ZLIB=OFF -DLIBXML2_WITH_HTTP=OFF \
    -DLIBXML2_WITH_FTP=OFF -DLIBXML2_WITH_TESTS=OFF -DLIBXML2_WITH_PROGRAMS=OFF \
    -DLIBXML2_WITH_THREADS=ON -DLIBXML2_WITH_MODULES=OFF >"$cache/src/libxml2-configure.log" 2>&1 \
  && cmake --build "$cache/src/libxml2-build" -j"$jobs" >"$cache/src/libxml2-build.log" 2>&1 \
  && cmake --install "$cache/src/libxml2-build" >"$cache/src/libxml2-install.log" 2>&1
) || { tail -n 40 "$cache"/src/libxml2-*.log >&2; echo "windows-deps: libxml2 build failed" >&2; exit 1; }

touch "$stamp"
