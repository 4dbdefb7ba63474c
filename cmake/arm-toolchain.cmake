# Cross build for every 32-bit ARM board: Debian's armel cross compiler,
# linked statically.
#
# The code is for ARMv5TE in ARM state with the soft-float calling
# convention, the baseline of Debian's armel, whose static C library is
# built the same way. Every later core runs it (ARMv6 as on the Raspberry
# Pi Zero and 1, ARMv7, ARMv8 in a 32-bit system), whether its user space
# is armel or armhf: no Thumb-2, no VFP and no NEON instruction is emitted.
# The program does next to no floating-point work (one value per key
# press), so software floating point costs nothing that shows.
#
# Linked statically, the program needs nothing from the board but the
# kernel, whatever C library the board's distribution has. Any linker
# warning fails the link: the one that matters here is the C library's
# warning that a function needs its shared modules at run time (a name
# lookup), which a static program on the board would not find.
#
# The segments are aligned to 64K, the largest page size of a 64-bit ARM
# kernel, which runs 32-bit programs with pages other than 4K only when
# their segments are aligned to the page size: the Raspberry Pi 5's own
# kernel has 16K pages. With the linker's 4K alignment, the end of the code
# and the start of the data would share a 16K page, which the kernel maps
# only once (tools/page_alignment.py checks the packages).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(ARM_TRIPLE arm-linux-gnueabi)
set(ARM_LIBRARY_ROOT /usr/${ARM_TRIPLE})

set(CMAKE_C_COMPILER ${ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ARM_TRIPLE}-g++)

# Named, not left to the compiler's default, so that the claim holds with
# whatever default the cross compiler is configured with.
# -Wno-psabi: GCC notes where its ARM calling convention changed in 7.1;
# everything here is built by one compiler, so it never matters.
set(ARM_CODE_FLAGS "-march=armv5te -marm -mfloat-abi=soft -Wno-psabi")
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

# Tests run on this machine through user-mode emulation of the oldest core
# the code is built for, so that an instruction newer than ARMv5TE anywhere
# on a tested path fails the test. No library root is given: a static
# program needs none, and one that is not static fails to start.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm926)

# For test programs that link dynamically, against Debian's cross C
# library (tests/CMakeLists.txt says why): the same flags without -static, and
# the emulator pointed at that library.
set(ARM_DYNAMIC_LINKER_FLAGS "-Wl,--fatal-warnings")
set(ARM_DYNAMIC_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR} -L ${ARM_LIBRARY_ROOT})
