# Cross build of the Windows agent with MinGW-w64 (posix threads flavour, so
# std::thread, std::jthread and std::stop_token are available).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOOLCHAIN_PREFIX x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${TOOLCHAIN_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of the Windows build run under Wine; the wrapper gives them a private
# prefix and quiet logs.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)

# OpenSSL for the cross build: scripts/setup.sh (through
# scripts/openssl-mingw.sh) builds it from Debian's source package into a
# cache folder outside the build tree. Pass -DTW_OPENSSL_MINGW=<prefix> to
# use another build (a folder holding include/ and lib/).
if(NOT "$ENV{TW_CACHE}" STREQUAL "")
  set(_tw_cache "$ENV{TW_CACHE}")
elseif(NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_tw_cache "$ENV{XDG_CACHE_HOME}/tarnwick")
else()
  set(_tw_cache "$ENV{HOME}/.cache/tarnwick")
endif()
set(TW_OPENSSL_MINGW "${_tw_cache}/openssl-mingw64" CACHE PATH
  "OpenSSL for MinGW-w64 (static), as scripts/openssl-mingw.sh builds it")
list(APPEND CMAKE_FIND_ROOT_PATH "${TW_OPENSSL_MINGW}")
set(OPENSSL_ROOT_DIR "${TW_OPENSSL_MINGW}")
set(OPENSSL_USE_STATIC_LIBS TRUE)
