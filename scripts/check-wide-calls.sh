#!/usr/bin/env bash
# The Windows build meets the system only through wide (UTF-16) calls: a
# narrow one goes through the ANSI code page and mangles any name that is not
# ASCII. Reads the undefined symbols of our own object files in a Windows
# build folder (libraries and OpenSSL are not ours) and exits 1 naming every
# narrow call:
#   - C runtime calls taking or giving narrow names or values (getenv, fopen...);
#   - Windows "A" functions (CreateFileA, GetModuleFileNameA...);
#   - a file stream opened from a narrow name (filebuf::open(char const*));
#   - a std::filesystem::path made from, or turned into, a std::string: both
#     convert through the ANSI code page (codecvt<wchar_t, char>'s own do_in
#     and do_out; the UTF-8 forms use codecvt_utf8_utf16 instead).
# Allowed, as they carry no name or value that could be other than ASCII:
# strerror (the C runtime's fixed English texts) and GetModuleHandleA (Asio's
# look-ups of system DLLs by fixed names).
# Usage: check-wide-calls.sh [build-windows folder]
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build-windows}"
nm=x86_64-w64-mingw32-nm

mapfile -t objects < <(find "$build/CMakeFiles" -path '*quorvel_*.dir/*.obj' -o -path '*QuorvelEPOSPrinter.dir/*.obj' | sort)
if [ "${#objects[@]}" -eq 0 ]; then
  echo "check-wide-calls: no object files under $build/CMakeFiles (run scripts/build-windows.sh)" >&2
  exit 1
fi

c_runtime='getenv|_putenv|putenv|_environ|fopen|freopen|_open|_sopen|_creat|_stat|_stat64|_stati64|_access|_chdir|_getcwd|_mkdir|_rmdir|_unlink|remove|rename|_popen|system|_spawnv|_spawnvp|_execv|_execvp|_fullpath|_splitpath|tmpnam|_tempnam|GetCommandLineA|__argv'
status=0
for object in "${objects[@]}"; do
  while IFS= read -r symbol; do
    [ -n "$symbol" ] || continue
    echo "check-wide-calls: ${object#"$build"/}: $symbol" >&2
    status=1
  done < <("$nm" -C --undefined-only "$object" | sed -E 's/^ *U //' | grep -E \
      -e "^(__imp_)?($c_runtime)$" \
      -e '^__imp_[A-Z][A-Za-z0-9]*[a-z0-9]A$' \
      -e 'basic_filebuf<char, std::char_traits<char> >::open\(char const\*' \
      -e '^std::codecvt<wchar_t, char, int>::do_(in|out)\(' | grep -vx '__imp_GetModuleHandleA' || true)
done
[ "$status" -eq 0 ] && echo "check-wide-calls: no narrow system call in ${#objects[@]} object files"
exit "$status"
