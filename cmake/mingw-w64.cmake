# Cross build for 64-bit Windows with Debian's mingw-w64 (posix thread model).
#
#   cmake -S . -B build-windows -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DQUORVEL_WIN_PREFIX=<cache>/prefix
#
# QUORVEL_WIN_PREFIX holds the static OpenSSL and libxml2 built by
# scripts/windows-deps.sh. Only that prefix and the mingw-w64 sysroot are
# searched for libraries; header-only libraries of the build machine are added
# by cmake/windows-deps.cmake, one folder at a time.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUORVEL_MINGW_HOST x86_64-w64-mingw32)
# The win32 thread model of mingw-w64 has no std::mutex or std::thread.
set(CMAKE_C_COMPILER ${QUORVEL_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORVEL_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORVEL_MINGW_HOST}-windres)

# Kept for try_compile projects, which re-read this file.
set(QUORVEL_WIN_PREFIX "" CACHE PATH "Static Windows OpenSSL and libxml2 (scripts/windows-deps.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVEL_WIN_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORVEL_MINGW_HOST})
if(QUORVEL_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QUORVEL_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained executable: no libstdc++, libgcc or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Boost 1.74's asio uses std::exchange without including <utility>, which
# GCC 12's C++20 headers no longer pull in by themselves.
set(CMAKE_CXX_FLAGS_INIT "-include utility")
