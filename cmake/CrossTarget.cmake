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
#   libgcrypt              the target's, for trelvo-fleet and trelvo-report:
#                          Debian's packages of it, downloaded and unpacked
#                          into a folder of the build's own when pkg-config
#                          finds none (trelvo_find_target_gcrypt below)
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
# its own) is left as it is. That is decided on the first configure and kept:
# later ones find the pkg-config program that the first one found in the
# cache, and the environment that the first one set is gone.
if(NOT DEFINED TRELVO_PKG_CONFIG_CONFINED)
    set(_trelvo_confine OFF)
    if(NOT DEFINED ENV{PKG_CONFIG_LIBDIR} AND NOT DEFINED ENV{PKG_CONFIG_SYSROOT_DIR}
       AND NOT PKG_CONFIG_EXECUTABLE AND _trelvo_multiarch)
        set(_trelvo_confine ON)
    endif()
    set(TRELVO_PKG_CONFIG_CONFINED ${_trelvo_confine} CACHE INTERNAL
        "Whether pkg-config reads the target's package files only, as set here")
endif()
if(TRELVO_PKG_CONFIG_CONFINED)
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

# libgcrypt, which trelvo-fleet and trelvo-report link, for the target:
# pkg-config's, where the target's development package is installed (an SDK's
# sysroot, or libgcrypt20-dev:arm64 on a machine that has no libgcrypt20-dev
# of its own). Debian's libgcrypt20-dev and libgpg-error-dev cannot be
# installed for another processor beside the build machine's own, so where
# pkg-config is confined here and finds none, configure downloads the
# target's packages of them with apt-get download (scripts/cross-env
# fetch-libraries; nothing is installed) and unpacks them into
# TRELVO_TARGET_LIBRARIES, a folder of the build's own, and pkg-config reads
# that folder's package files alone, as a sysroot. A toolchain file that chose
# where pkg-config reads gets no Debian packages: its own libgcrypt or none.
# The results are GCRYPT_FOUND and PkgConfig::GCRYPT, as pkg_check_modules
# gives them; without libgcrypt configure says why.
get_filename_component(_trelvo_cross_env_script ${CMAKE_CURRENT_LIST_DIR}/../scripts/cross-env
                       ABSOLUTE)
set(TRELVO_TARGET_LIBRARIES "${CMAKE_BINARY_DIR}/target-libraries" CACHE PATH
    "Where a cross build unpacks the target's Debian libgcrypt when pkg-config finds none; \
empty: nowhere")
macro(trelvo_find_target_gcrypt)
    pkg_check_modules(GCRYPT QUIET IMPORTED_TARGET libgcrypt)
    set(_trelvo_gcrypt_folder "${TRELVO_TARGET_LIBRARIES}")
    set(_trelvo_gcrypt_why "")
    if(NOT GCRYPT_FOUND)
        if(NOT TRELVO_PKG_CONFIG_CONFINED)
            set(_trelvo_gcrypt_why "the toolchain's pkg-config finds no libgcrypt")
        elseif(NOT TRELVO_DEBIAN_ARCH)
            set(_trelvo_gcrypt_why "no Debian architecture is known to download it for")
        elseif(NOT _trelvo_gcrypt_folder)
            set(_trelvo_gcrypt_why "none is installed and TRELVO_TARGET_LIBRARIES is empty")
        else()
            execute_process(COMMAND ${_trelvo_cross_env_script} fetch-libraries
                                    ${TRELVO_DEBIAN_ARCH} ${_trelvo_gcrypt_folder}
                            RESULT_VARIABLE _trelvo_gcrypt_fetched)
            if(_trelvo_gcrypt_fetched EQUAL 0)
                set(_trelvo_saved_libdir "$ENV{PKG_CONFIG_LIBDIR}")
                set(ENV{PKG_CONFIG_LIBDIR}
                    "${_trelvo_gcrypt_folder}/usr/lib/${_trelvo_multiarch}/pkgconfig")
                set(ENV{PKG_CONFIG_SYSROOT_DIR} "${_trelvo_gcrypt_folder}")
                pkg_check_modules(GCRYPT QUIET IMPORTED_TARGET libgcrypt)
                set(ENV{PKG_CONFIG_LIBDIR} "${_trelvo_saved_libdir}")
                unset(ENV{PKG_CONFIG_SYSROOT_DIR})
                if(NOT GCRYPT_FOUND)
                    set(_trelvo_gcrypt_why "${_trelvo_gcrypt_folder} has no libgcrypt.pc")
                endif()
            else()
                set(_trelvo_gcrypt_why "Debian's packages of it could not be downloaded (above)")
            endif()
        endif()
    endif()
    set(_trelvo_gcrypt_unpacked -1)
    if(_trelvo_gcrypt_folder)
        string(FIND "${GCRYPT_LIBDIR}" "${_trelvo_gcrypt_folder}/" _trelvo_gcrypt_unpacked)
    endif()
    if(NOT GCRYPT_FOUND)
        message(WARNING "No libgcrypt for ${TRELVO_TARGET_TRIPLET}: ${_trelvo_gcrypt_why}; "
                        "trelvo-fleet and trelvo-report are not built, trelvo is.")
    elseif(_trelvo_gcrypt_unpacked EQUAL 0)
        set(_trelvo_gcrypt_libraries "${_trelvo_gcrypt_folder}/lib/${_trelvo_multiarch}:\
${_trelvo_gcrypt_folder}/usr/lib/${_trelvo_multiarch}")
        message(STATUS "libgcrypt ${GCRYPT_VERSION} for ${TRELVO_DEBIAN_ARCH}: Debian's "
                       "packages, unpacked into ${_trelvo_gcrypt_folder}")
        # Debian keeps gpg-error.h, which gcrypt.h includes, in the multiarch
        # folder that its own compiler searches and a cross compiler does not;
        # and the linker looks for libgpg-error, which libgcrypt links, here.
        set_property(TARGET PkgConfig::GCRYPT APPEND PROPERTY INTERFACE_INCLUDE_DIRECTORIES
                     ${_trelvo_gcrypt_folder}/usr/include/${_trelvo_multiarch})
        set_property(TARGET PkgConfig::GCRYPT APPEND PROPERTY INTERFACE_LINK_OPTIONS
                     "LINKER:-rpath-link,${_trelvo_gcrypt_libraries}")
        # The programs name no folder to find the libraries in (so they are
        # the same whichever folder built them, and as they are packaged);
        # under the emulator the target's dynamic loader finds them through
        # LD_LIBRARY_PATH, which qemu-user's -E sets; it takes a list split
        # at commas, and the tests' runners split the emulator at spaces.
        set(CMAKE_SKIP_BUILD_RPATH ON)
        if(_trelvo_gcrypt_libraries MATCHES "[, ]")
            message(WARNING "The emulator is not told where libgcrypt is: ${_trelvo_gcrypt_folder} "
                            "has a comma or a space; trelvo-fleet, trelvo-report and their "
                            "tables run under it only where the target's libgcrypt is installed")
        else()
            list(APPEND CMAKE_CROSSCOMPILING_EMULATOR -E
                 "LD_LIBRARY_PATH=${_trelvo_gcrypt_libraries}")
        endif()
    endif()
endmacro()
