# Sanitizer builds and the fuzz targets.
#
#   -DQUORVEL_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer
#   -DQUORVEL_SANITIZE=thread    ThreadSanitizer
#   -DQUORVEL_FUZZ=ON            libFuzzer targets in fuzz/ (clang only)
#
# Every report stops the program: UBSan does not recover, so a finding fails
# the test that met it instead of scrolling past in its output.

set(QUORVEL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
set_property(CACHE QUORVEL_SANITIZE PROPERTY STRINGS "" address thread)
option(QUORVEL_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QUORVEL_SANITIZE STREQUAL "address")
  set(quorvel_sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
elseif(QUORVEL_SANITIZE STREQUAL "thread")
  set(quorvel_sanitize_flags -fsanitize=thread -fno-omit-frame-pointer)
elseif(NOT QUORVEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUORVEL_SANITIZE must be empty, address or thread")
endif()

if(QUORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUORVEL_FUZZ needs clang (CMAKE_CXX_COMPILER=clang++-14)")
  endif()
  if(NOT QUORVEL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "QUORVEL_FUZZ brings its own sanitizers; leave QUORVEL_SANITIZE empty")
  endif()
  # Boost 1.74 looks for co_await support in clang only through libc++'s
  # <experimental/coroutine>; clang 14 has it with libstdc++'s <coroutine>.
  add_compile_definitions(BOOST_ASIO_HAS_CO_AWAIT=1)
  # The libraries get coverage and sanitizers; only the fuzz programs link the
  # fuzzer's main.
  # -fno-sanitize=function: clang 14 cannot emit its prologue data for the
  # split parts of a coroutine ("Cannot represent a difference across sections").
  set(quorvel_sanitize_flags -fsanitize=fuzzer-no-link,address,undefined
      -fno-sanitize=function -fno-sanitize-recover=all -fno-omit-frame-pointer)
endif()

if(quorvel_sanitize_flags)
  add_compile_options(${quorvel_sanitize_flags})
  add_link_options(${quorvel_sanitize_flags})
endif()

# stb_image (third-party, compiled into image_file.cpp) copies zero bytes from
# or to a null buffer on some PNG chunk layouts: harmless, but UBSan's
# nonnull check stops on it. Only that file drops only that check.
if(quorvel_sanitize_flags AND NOT QUORVEL_SANITIZE STREQUAL "thread")
  set_source_files_properties(epos/image_file.cpp PROPERTIES
    COMPILE_OPTIONS -fno-sanitize=nonnull-attribute)
endif()
