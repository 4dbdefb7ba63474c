# What both ARM toolchain files share; each sets ARM_TRIPLE, ARM_CODE_FLAGS
# and CMAKE_CROSSCOMPILING_EMULATOR before it includes this.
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

set(ARM_LIBRARY_ROOT /usr/${ARM_TRIPLE})

set(CMAKE_C_COMPILER ${ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ARM_TRIPLE}-g++)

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

# For test programs that link dynamically, against Debian's cross C
# library (tests/CMakeLists.txt says why): the same flags without -static, and
# the emulator pointed at that library.
set(ARM_DYNAMIC_LINKER_FLAGS "-Wl,--fatal-warnings")
set(ARM_DYNAMIC_EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR} -L ${ARM_LIBRARY_ROOT})
