# What a cross build for another Linux processor needs beyond the compilers,
# worked out for any toolchain file: cmake/linux-cross.cmake sets all of it
# itself, while a plain file, as an SDK (Yocto, Buildroot) hands it over or
# as a user writes it in four lines, names only the system, the processor,
# the compilers and perhaps a sysroot:
#
#   TRELVO_TARGET_TRIPLET  the target's GNU triplet, as its compiler names it
#   TRELVO_DEBIAN_ARCH     the Debian architecture of its packages, when one
#                          is known (Install.cmake offers no packages without)
#   pkg-config             confined to the target's package files, unless the
#                          toolchain file already chose where it reads
#   the emulator           qemu-user for the processor, unless the toolchain
#                          file names one
if(NOT CMAKE_CROSSCOMPILING OR WIN32)
    return()
endif()

# The triplet: the one the toolchain file gave, else the compiler's own.
set(TRELVO_TARGET_TRIPLET "${TRELVO_CROSS_TRIPLET}")
if(NOT TRELVO_TARGET_TRIPLET)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                    OUTPUT_VARIABLE TRELVO_TARGET_TRIPLET OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
endif()
# Debian's folders for the target's libraries use the multiarch name, which
# differs from the compiler's for 32-bit x86 alone.
set(_trelvo_multiarch "${TRELVO_TARGET_TRIPLET}")
if(CMAKE_LIBRARY_ARCHITECTURE)
    set(_trelvo_multiarch "${CMAKE_LIBRARY_ARCHITECTURE}")
endif()

# The Debian architecture: TRELVO_DEBIAN_ARCH as given (-D or the toolchain
# file), else dpkg-architecture's for the triplet, else a small table of the
# processors as CMake names them.
if(NOT TRELVO_DEBIAN_ARCH AND TRELVO_TARGET_TRIPLET)
    execute_process(COMMAND dpkg-architecture -t ${TRELVO_TARGET_TRIPLET} -qDEB_HOST_ARCH
                    OUTPUT_VARIABLE _trelvo_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _trelvo_arch_result ERROR_QUIET)
    if(_trelvo_arch_result EQUAL 0 AND _trelvo_arch)
        set(TRELVO_DEBIAN_ARCH ${_trelvo_arch})
    endif()
endif()
if(NOT TRELVO_DEBIAN_ARCH)
    set(_trelvo_arches aarch64=arm64 armv7=armhf armv7l=armhf armv7-a=armhf s390x=s390x
                       ppc64le=ppc64el riscv64=riscv64 i686=i386 x86_64=amd64)
    foreach(_entry IN LISTS _trelvo_arches)
        string(REPLACE "=" ";" _entry "${_entry}")
        list(GET _entry 0 _processor)
        if(CMAKE_SYSTEM_PROCESSOR STREQUAL _processor)
            list(GET _entry 1 TRELVO_DEBIAN_ARCH)
        endif()
    endforeach()
endif()

# pkg-config would otherwise report the build machine's libraries (its lwIP,
# say), which the cross linker cannot use. A toolchain file that chose where
# pkg-config reads (its own PKG_CONFIG_LIBDIR or sysroot, or a pkg-config of
# its own) is left as it is.
if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR} AND NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR}
   AND NOT PKG_CONFIG_EXECUTABLE AND _trelvo_multiarch)
    set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_trelvo_multiarch}/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
endif()

# The programs run on the build machine under qemu-user, which finds the
# target's C and C++ libraries where Debian's cross compilers keep them. By
# its program name alone, so that a build made before qemu-user was installed
# runs its tests once it is.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND TRELVO_TARGET_TRIPLET)
    string(REGEX REPLACE "-.*" "" _trelvo_cpu "${TRELVO_TARGET_TRIPLET}")
    if(_trelvo_cpu MATCHES "^arm")
        set(_trelvo_cpu arm)
    elseif(_trelvo_cpu MATCHES "^i[3-6]86$")
        set(_trelvo_cpu i386)
    elseif(_trelvo_cpu STREQUAL "powerpc")
        set(_trelvo_cpu ppc)
    elseif(_trelvo_cpu STREQUAL "powerpc64le")
        set(_trelvo_cpu ppc64le)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_trelvo_cpu} -L /usr/${TRELVO_TARGET_TRIPLET})
endif()
