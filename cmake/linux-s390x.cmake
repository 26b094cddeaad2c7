# SPDX-License-Identifier: MIT
# Cross build for s390x Linux with Debian's g++-s390x-linux-gnu (big-endian); tests run under
# qemu-s390x (qemu-user).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(TOLVEK_CROSS_TRIPLE s390x-linux-gnu)
set(TOLVEK_QEMU_ARCH s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
