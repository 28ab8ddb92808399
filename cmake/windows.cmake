# SPDX-License-Identifier: MIT
# Cross build for 64-bit Windows with mingw-w64, linked statically so the
# programs need no DLL beside them. The tests run under wine64.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUELMIX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUELMIX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUELMIX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUELMIX_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUELMIX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Debian installs the 64-bit loader outside PATH.
find_program(QUELMIX_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QUELMIX_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QUELMIX_WINE64})
endif()
