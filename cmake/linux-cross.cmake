# SPDX-License-Identifier: MIT
# Shared part of the Linux cross toolchains: Debian's cross compilers for
# TOLVEK_CROSS_TRIPLE, its sysroot under /usr/<triple>, and qemu-user as the
# emulator every test program runs through (-L points it at that sysroot's
# loader and C runtime).
set(CMAKE_SYSTEM_NAME Linux)
set(prefix ${TOLVEK_CROSS_TRIPLE})
find_program(CMAKE_C_COMPILER NAMES ${prefix}-gcc ${prefix}-gcc-12 REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${prefix}-g++ ${prefix}-g++-12 REQUIRED)

set(CMAKE_FIND_ROOT_PATH /usr/${prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(TOLVEK_QEMU NAMES qemu-${TOLVEK_QEMU_ARCH}-static qemu-${TOLVEK_QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TOLVEK_QEMU} -L /usr/${prefix})
