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
# (arm-toolchain.cmake says why; 64K is also the linker's default here).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(ARM_TRIPLE aarch64-linux-gnu)
set(ARM_LIBRARY_ROOT /usr/${ARM_TRIPLE})

set(CMAKE_C_COMPILER ${ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ARM_TRIPLE}-g++)

set(ARM_CODE_FLAGS "-march=armv8-a -mtune=cortex-a53 -moutline-atomics")
set(CMAKE_C_FLAGS_INIT "${ARM_CODE_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${ARM_CODE_FLAGS}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--fatal-warnings")
# A link option of the program (app/CMakeLists.txt), not an initial flag:
# it then holds in a build folder configured before it, too.
set(ARM_PROGRAM_LINK_OPTIONS "LINKER:-z,max-page-size=0x10000")

set(CMAKE_FIND_ROOT_PATH ${ARM_LIBRARY_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run through user-mode emulation of the Pi 3's core. qemu's model
# of it has the optional CRC32 and cryptography instructions, so only the
# instruction check (tools/arm64_isa.py) shows that none is used.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -cpu cortex-a53)

# For the test programs that link dynamically (tests/CMakeLists.txt).
set(ARM_DYNAMIC_LINKER_FLAGS "-Wl,--fatal-warnings")
set(ARM_DYNAMIC_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR} -L ${ARM_LIBRARY_ROOT})
