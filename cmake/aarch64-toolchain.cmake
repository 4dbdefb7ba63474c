# Cross build for every 64-bit ARM board in a 64-bit system (Debian's and
# Raspberry Pi OS's arm64): Debian's aarch64 cross compiler, linked
# statically.
#
# The code is for ARMv8.0-A, the baseline of Debian's arm64 and the core of
# the Raspberry Pi 3 (Cortex-A53), tuned for that core. Every later core
# runs it (the Pi 4's Cortex-A72, the Pi 5's Cortex-A76): none of the
# optional or later instructions is emitted (no CRC32, no cryptography, no
# LSE atomics inline, no SVE). The atomics go through libgcc's helpers,
# which use LSE only on a core that reports it (-moutline-atomics, GCC's
# default, named here so that the claim holds with any default).
#
# Linked statically, with segments aligned to 64K, as the 32-bit build
# (cross-toolchain-common.cmake says why; 64K is also the linker's default
# here).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(ARM_TRIPLE aarch64-linux-gnu)

set(ARM_CODE_FLAGS "-march=armv8-a -mtune=cortex-a53 -moutline-atomics")

# Tests run through user-mode emulation of the Pi 3's core. qemu's model
# of it has the optional CRC32 and cryptography instructions, so only the
# instruction check (tools/arm64_isa.py) shows that none is used.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a53)

include(${CMAKE_CURRENT_LIST_DIR}/cross-toolchain-common.cmake)
