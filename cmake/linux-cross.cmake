# Cross build for Linux on another processor with Debian's cross compilers
# (packages g++-<triplet>, such as g++-aarch64-linux-gnu), the target named by
# its GNU triplet in the cache variable TRELVO_CROSS_TRIPLET:
#
#   cmake -B build-arm64 --toolchain cmake/linux-cross.cmake \
#         -DTRELVO_CROSS_TRIPLET=aarch64-linux-gnu
#
# The presets arm64, armhf and s390x do exactly that. The programs run on the
# build machine under qemu-user (package qemu-user), which finds the target's
# C and C++ libraries in /usr/<triplet>, where the cross compiler's own
# libraries live; CTest and GoogleTest's discovery use it by themselves.
if(NOT TRELVO_CROSS_TRIPLET)
    message(FATAL_ERROR "cmake/linux-cross.cmake: set TRELVO_CROSS_TRIPLET to the target's "
                        "GNU triplet, such as aarch64-linux-gnu")
endif()
# The compiler checks run in projects of their own, which see only the
# variables listed here.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRELVO_CROSS_TRIPLET)

# For each target Trelvo is tested on: the processor as CMake names it, the
# qemu-user program that runs it and the Debian architecture of its packages.
# Other triplets work as well when those three follow the usual names.
set(_trelvo_triplet ${TRELVO_CROSS_TRIPLET})
string(REGEX REPLACE "-.*" "" _trelvo_cpu "${_trelvo_triplet}")
set(_trelvo_qemu qemu-${_trelvo_cpu})
set(_trelvo_debian_arch "")
if(_trelvo_triplet STREQUAL "aarch64-linux-gnu")
    set(_trelvo_debian_arch arm64)
elseif(_trelvo_triplet STREQUAL "arm-linux-gnueabihf")
    set(_trelvo_qemu qemu-arm)
    set(_trelvo_debian_arch armhf)
elseif(_trelvo_triplet STREQUAL "s390x-linux-gnu")
    set(_trelvo_debian_arch s390x)
elseif(_trelvo_triplet STREQUAL "powerpc-linux-gnu")
    set(_trelvo_qemu qemu-ppc)
    set(_trelvo_cpu ppc)
    set(_trelvo_debian_arch powerpc)
endif()
if(NOT _trelvo_debian_arch)
    execute_process(COMMAND dpkg-architecture -t ${_trelvo_triplet} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE _trelvo_debian_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
endif()

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_trelvo_cpu})
set(CMAKE_LIBRARY_ARCHITECTURE ${_trelvo_triplet})
# The Debian architecture that the packages of this build are for.
set(TRELVO_DEBIAN_ARCH ${_trelvo_debian_arch})

find_program(CMAKE_CXX_COMPILER NAMES ${_trelvo_triplet}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${_trelvo_triplet}-gcc)

# By its program name alone, so that a build made before qemu-user was
# installed runs its tests once it is.
set(CMAKE_CROSSCOMPILING_EMULATOR ${_trelvo_qemu} -L /usr/${_trelvo_triplet})

# Programs come from the build machine. Libraries and headers are the
# target's: the cross compiler's tree in /usr/<triplet>, and the multiarch
# folders (/usr/lib/<triplet>) where the target's packages are installed
# beside the machine's own, which CMake searches through
# CMAKE_LIBRARY_ARCHITECTURE. pkg-config is confined to the target's package
# files by cmake/CrossTarget.cmake, as for any toolchain file that leaves it
# alone, and the target's libgcrypt is found or downloaded there too.
set(CMAKE_FIND_ROOT_PATH /usr/${_trelvo_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
