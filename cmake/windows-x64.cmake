# Cross build for 64-bit Windows with MinGW-w64 (GCC 12, posix threads) on
# Debian: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/windows-x64.cmake
#   -DMB_WINDOWS_PREFIX=<the prefix scripts/windows/deps.sh prints>
# The third-party libraries come from that prefix alone, never from the
# Linux system.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(MB_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MB_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MB_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${MB_MINGW}-windres)
set(CMAKE_AR ${MB_MINGW}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MB_MINGW}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT MB_WINDOWS_PREFIX AND DEFINED ENV{MB_WINDOWS_PREFIX})
  set(MB_WINDOWS_PREFIX $ENV{MB_WINDOWS_PREFIX})
endif()
if(NOT MB_WINDOWS_PREFIX)
  message(FATAL_ERROR "MB_WINDOWS_PREFIX must name the prefix built by scripts/windows/deps.sh")
endif()
# try_compile projects see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MB_WINDOWS_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${MB_WINDOWS_PREFIX} /usr/${MB_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's .pc files only, and always for a static link.
set(ENV{PKG_CONFIG_LIBDIR} ${MB_WINDOWS_PREFIX}/lib/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_EXECUTABLE ${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/pkg-config-static CACHE FILEPATH "")

# Tests run under Wine on this machine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
