# Libraries of the Windows cross build, under the same target names as the
# native build: static OpenSSL and libxml2 from QUORVEL_WIN_PREFIX, and the
# header-only libraries of the build machine.
if(NOT QUORVEL_WIN_PREFIX)
  message(FATAL_ERROR "QUORVEL_WIN_PREFIX is not set: run scripts/windows-deps.sh")
endif()

# Windows 7 API level, for every file alike; asio warns when it is not set.
# UNICODE: a Windows call named without its A or W suffix is the wide one.
add_compile_definitions(_WIN32_WINNT=0x0601 UNICODE _UNICODE)

set(OPENSSL_ROOT_DIR ${QUORVEL_WIN_PREFIX})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# Static libcrypto needs the system's socket, certificate-store and random APIs.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

find_package(LibXml2 REQUIRED CONFIG PATHS ${QUORVEL_WIN_PREFIX}/lib/cmake NO_DEFAULT_PATH)

# Header-only libraries come from the build machine, one folder each: putting
# /usr/include itself on the path would hide mingw's C library behind glibc's.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(dir boost nlohmann spdlog fmt stb)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/windows-deps.sh")
  endif()
  if(NOT EXISTS ${host_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${host_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

add_library(quorvel_host_headers INTERFACE)
target_include_directories(quorvel_host_headers SYSTEM INTERFACE ${host_headers})

add_library(nlohmann_json::nlohmann_json ALIAS quorvel_host_headers)

add_library(quorvel_fmt_spdlog INTERFACE)
target_link_libraries(quorvel_fmt_spdlog INTERFACE quorvel_host_headers)
target_compile_definitions(quorvel_fmt_spdlog INTERFACE FMT_HEADER_ONLY SPDLOG_FMT_EXTERNAL)
add_library(spdlog::spdlog ALIAS quorvel_fmt_spdlog)
add_library(fmt::fmt ALIAS quorvel_fmt_spdlog)

add_library(quorvel_boost INTERFACE)
target_link_libraries(quorvel_boost INTERFACE quorvel_host_headers ws2_32 mswsock)
# Boost's error messages in UTF-8 from the wide message call, and its address
# texts through the wide socket calls, instead of the ANSI code page.
target_compile_definitions(quorvel_boost INTERFACE BOOST_SYSTEM_USE_UTF8 BOOST_NO_ANSI_APIS)
add_library(Boost::boost ALIAS quorvel_boost)
