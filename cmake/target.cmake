# SPDX-License-Identifier: Apache-2.0
# The target architecture of a build, from the presets' arch-<arch>:
# LOADGEN_TRIPLE names it as Debian does (x86_64-linux-gnu,
# aarch64-linux-gnu, ...). Debian's compiler for it builds natively where
# the machine is of that architecture, and otherwise cross, the programs
# run under qemu-user.
if(NOT LOADGEN_TRIPLE)
  message(FATAL_ERROR "set LOADGEN_TRIPLE to the target's Debian triple")
endif()
# try_compile reads this file again in a project of its own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES LOADGEN_TRIPLE)

string(REGEX MATCH "^[^-]+" LOADGEN_CPU "${LOADGEN_TRIPLE}")

# Debian's and RPM's names for the architecture, for the packages: from the
# project's one table of architectures.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/architectures architecture_lines REGEX "^[a-z0-9]+ ${LOADGEN_TRIPLE} ")
if(NOT architecture_lines)
  message(FATAL_ERROR "${LOADGEN_TRIPLE} is not in cmake/architectures")
endif()
string(REGEX MATCHALL "[^ ]+" architecture_fields "${architecture_lines}")
list(GET architecture_fields 0 LOADGEN_DEB_ARCH)
list(GET architecture_fields 3 LOADGEN_RPM_ARCH)

set(CMAKE_C_COMPILER ${LOADGEN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LOADGEN_TRIPLE}-g++)
if(LOADGEN_CPU STREQUAL CMAKE_HOST_SYSTEM_PROCESSOR)
  return()
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${LOADGEN_CPU})
set(CMAKE_C_COMPILER ${LOADGEN_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${LOADGEN_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${LOADGEN_TRIPLE})

# The target's C library lives in /usr/<triple>; its multiarch packages
# (libgtest-dev:<arch>) in /usr/lib/<triple>, found below /usr.
set(CMAKE_FIND_ROOT_PATH /usr/${LOADGEN_TRIPLE} /usr)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and the end-to-end tests start the target's programs through this.
# The cross C library comes first: where the target's multiarch libc6 is
# installed too (the package checks install libstdc++6:<arch>), the
# cross loader would otherwise take that other build's libc.so.6 from the
# machine's ld.so.cache, and threads hang in the mismatched pair.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${LOADGEN_CPU} -L /usr/${LOADGEN_TRIPLE}
                                  -E LD_LIBRARY_PATH=/usr/${LOADGEN_TRIPLE}/lib)
