# SPDX-License-Identifier: MIT
# Cross build for riscv64 Linux with Debian's g++-riscv64-linux-gnu; tests run under
# qemu-riscv64 (qemu-user).
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(TOLVEK_CROSS_TRIPLE riscv64-linux-gnu)
set(TOLVEK_QEMU_ARCH riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
