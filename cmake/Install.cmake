# Installation and packages. `cmake --install` puts the tool, the simulated
# device and the manual page under the prefix; CPack turns the same rules into
# a Debian package on Linux and a zip archive with trelvo.exe on Windows.
include(GNUInstallDirs)

if(WIN32)
    # A Windows user unpacks the archive and runs trelvo.exe from that folder,
    # so the program sits at the top of the archive rather than under bin/.
    install(TARGETS trelvo RUNTIME DESTINATION .)
else()
    install(TARGETS trelvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    # The simulated device is installed next to the tool, so that anyone can
    # try an update without hardware.
    if(TARGET trelvo-devsim)
        install(TARGETS trelvo-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/docs/trelvo.1
            DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(TRELVO_PACKAGE_MAINTAINER "Trelvo maintainers <maintainers@trelvo.invalid>"
    CACHE STRING "The maintainer named in the Debian package")

set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR "Trelvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Replaces the firmware of a networked device with an image file")
set(CPACK_PACKAGE_CONTACT "${TRELVO_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "trelvo-${PROJECT_VERSION}-win32")
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRELVO_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
    # One paragraph, its lines kept short for package tools that show it as
    # it is written.
    string(CONCAT CPACK_PACKAGE_DESCRIPTION
        "trelvo loads a firmware image, checks its signature, finds the device\n"
        "by a UDP broadcast when no address is given, and streams the image to\n"
        "it over TCP in acknowledged 256-byte blocks. The package also holds\n"
        "trelvo-devsim, a simulated device for trying the tool without hardware.")
    # The run-time dependencies are worked out from the libraries that the two
    # programs actually link when dpkg-shlibdeps is at hand; it reads only the
    # local package database. Without it the package names the libraries that
    # every C++ program of this toolchain links, without versions.
    find_program(TRELVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(TRELVO_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
    endif()
endif()

include(CPack)
