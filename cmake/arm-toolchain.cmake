# Cross build for every 32-bit ARM board: Debian's armel cross compiler,
# linked statically (cross-toolchain-common.cmake says why, and holds what
# the 64-bit build shares).
#
# The code is for ARMv5TE in ARM state with the soft-float calling
# convention, the baseline of Debian's armel, whose static C library is
# built the same way. Every later core runs it (ARMv6 as on the Raspberry
# Pi Zero and 1, ARMv7, ARMv8 in a 32-bit system), whether its user space
# is armel or armhf: no Thumb-2, no VFP and no NEON instruction is emitted.
# The program does next to no floating-point work (one value per key
# press), so software floating point costs nothing that shows.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(ARM_TRIPLE arm-linux-gnueabi)

# Named, not left to the compiler's default, so that the claim holds with
# whatever default the cross compiler is configured with.
# -Wno-psabi: GCC notes where its ARM calling convention changed in 7.1;
# everything here is built by one compiler, so it never matters.
set(ARM_CODE_FLAGS "-march=armv5te -marm -mfloat-abi=soft -Wno-psabi")

# Tests run on this machine through user-mode emulation of the oldest core
# the code is built for, so that an instruction newer than ARMv5TE anywhere
# on a tested path fails the test. No library root is given: a static
# program needs none, and one that is not static fails to start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)

include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain-common.cmake)
