# Installation and packages. `cmake --install` puts the tool, the simulated
# device and their manual pages under the prefix; CPack turns the same rules
# into two Debian packages on Linux, one per component, and a zip archive
# with trelvo.exe on Windows.
#
# The two Debian components:
#   trelvo  the tool, its companions trelvo-fleet and trelvo-report,
#           their manual pages and the companions' bash completion
#           (package "trelvo")
#   devsim  the simulated device and its manual page (package
#           "trelvo-devsim"), kept apart so that installing the tool never
#           brings a program onto the machine that answers discovery and
#           listens on port 80
include(GNUInstallDirs)

# Directories in the packages are created with these modes, whatever the
# umask of the user who builds them.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(TRELVO_PACKAGE_MAINTAINER "Trelvo maintainers <maintainers@trelvo.invalid>"
    CACHE STRING "The maintainer named in the Debian packages")

if(WIN32)
    # A Windows user unpacks the archive and runs trelvo.exe from that folder,
    # so the program sits at the top of the archive rather than under bin/,
    # with a short text beside it. Windows editors expect CR LF.
    install(TARGETS trelvo RUNTIME DESTINATION . COMPONENT trelvo)
    # trelvo-fleet and trelvo-report are built where libgcrypt is (see
    # CMakeLists.txt).
    if(TARGET trelvo-fleet)
        install(TARGETS trelvo-fleet trelvo-report RUNTIME DESTINATION . COMPONENT trelvo)
    endif()
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/windows-readme.txt.in
                   ${CMAKE_CURRENT_BINARY_DIR}/README.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt DESTINATION . COMPONENT trelvo)
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/LICENSE ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
                   @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT trelvo)
    # The Wireshark dissector, for a capture made on the Windows computer.
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/wireshark/trelvo.lua DESTINATION .
            COMPONENT trelvo)
else()
    # Each package's copyright file (packaging/copyright, in Debian's
    # machine-readable format) names the licence of LICENSE, the MIT licence,
    # which Debian calls Expat, with its full text.
    #
    # Debian wants manual pages and changelogs compressed with gzip at its
    # best ratio, and without the name and time stamp that gzip records by
    # default, which would make every build's packages differ.
    find_program(TRELVO_GZIP gzip REQUIRED)
    set(_trelvo_packaging ${CMAKE_CURRENT_BINARY_DIR}/packaging)
    set(_trelvo_compressed)
    function(trelvo_gzip source target)
        add_custom_command(
            OUTPUT ${target}
            COMMAND sh -c "\"$1\" -9n -c \"$2\" > \"$3\"" gzip ${TRELVO_GZIP} ${source} ${target}
            DEPENDS ${source}
            VERBATIM)
        set(_trelvo_compressed ${_trelvo_compressed} ${target} PARENT_SCOPE)
    endfunction()

    foreach(_package trelvo trelvo-devsim)
        set(TRELVO_CHANGELOG_PACKAGE ${_package})
        configure_file(${CMAKE_CURRENT_SOURCE_DIR}/packaging/changelog.in
                       ${_trelvo_packaging}/${_package}/changelog @ONLY)
        trelvo_gzip(${_trelvo_packaging}/${_package}/changelog
                    ${_trelvo_packaging}/${_package}/changelog.gz)
        trelvo_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/${_package}.1
                    ${_trelvo_packaging}/${_package}.1.gz)
    endforeach()
    foreach(_page trelvo-fleet trelvo-report)
        trelvo_gzip(${CMAKE_CURRENT_SOURCE_DIR}/docs/${_page}.1 ${_trelvo_packaging}/${_page}.1.gz)
    endforeach()
    add_custom_target(trelvo-packaging-files ALL DEPENDS ${_trelvo_compressed})

    install(TARGETS trelvo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT trelvo)
    # A stripped install (CPack's, or cmake --install --strip) also drops the
    # compilers' version strings in .comment and any bare .note section, as
    # Debian's dh_strip does for a program; the plain strip that CMake runs
    # leaves them.
    function(trelvo_strip_comment program component)
        set(_file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}")
        install(CODE "if(CMAKE_INSTALL_DO_STRIP)
                execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
                                        --remove-section=.note \"${_file}\"
                                COMMAND_ERROR_IS_FATAL ANY)
            endif()"
            COMPONENT ${component})
    endfunction()
    trelvo_strip_comment(trelvo trelvo)
    install(FILES ${_trelvo_packaging}/trelvo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT trelvo)
    # trelvo-fleet and trelvo-report are built where libgcrypt is (see
    # CMakeLists.txt); the package's dependencies, worked out from what the
    # programs link, then name it.
    if(TARGET trelvo-fleet)
        install(TARGETS trelvo-fleet trelvo-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                COMPONENT trelvo)
        trelvo_strip_comment(trelvo-fleet trelvo)
        trelvo_strip_comment(trelvo-report trelvo)
        install(FILES ${_trelvo_packaging}/trelvo-fleet.1.gz ${_trelvo_packaging}/trelvo-report.1.gz
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT trelvo)
        # Their bash completion, one script for both, under each command's
        # name: bash-completion loads a command's completion by that name
        # when it is first completed.
        foreach(_command trelvo-fleet trelvo-report)
            install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/bash-completion/trelvo
                    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
                    RENAME ${_command} COMPONENT trelvo)
        endforeach()
    endif()
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
                  ${_trelvo_packaging}/trelvo/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/trelvo COMPONENT trelvo)
    # The Wireshark dissector of the tool's exchange. Wireshark's own plugin
    # folders are per processor, while a Lua script is not, so it goes
    # where trelvo.1 says to load it from: wireshark -X lua_script:FILE.
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/tools/wireshark/trelvo.lua
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/trelvo COMPONENT trelvo)

    if(TARGET trelvo-devsim)
        install(TARGETS trelvo-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
                COMPONENT devsim)
        trelvo_strip_comment(trelvo-devsim devsim)
        install(FILES ${_trelvo_packaging}/trelvo-devsim.1.gz
                DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT devsim)
        install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/packaging/copyright
                      ${_trelvo_packaging}/trelvo-devsim/changelog.gz
                DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/trelvo-devsim COMPONENT devsim)
    endif()
endif()

set(CPACK_PACKAGE_NAME trelvo)
set(CPACK_PACKAGE_VENDOR "Trelvo")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TRELVO_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "trelvo-${PROJECT_VERSION}-win32")
    # Unpacked where the user likes, trelvo.exe and its README stand at the top.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
    set(CPACK_GENERATOR DEB)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_COMPONENTS_ALL trelvo)
    # The simulated device is packaged from the build machine's own build; a
    # cross build packages the tool, for the processor it is built for.
    if(TARGET trelvo-devsim AND NOT CMAKE_CROSSCOMPILING)
        list(APPEND CPACK_COMPONENTS_ALL devsim)
    endif()
    if(CMAKE_CROSSCOMPILING AND NOT TRELVO_DEBIAN_ARCH)
        # The programs build all the same; only the packages need it.
        message(STATUS "No Debian architecture is known for ${CMAKE_SYSTEM_PROCESSOR}: no "
                       "packages are offered (-DTRELVO_DEBIAN_ARCH=ARCH offers them)")
        return()
    endif()
    if(CMAKE_CROSSCOMPILING)
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TRELVO_DEBIAN_ARCH})
        # dpkg-shlibdeps works out the dependencies for the architecture
        # named in DEB_HOST_ARCH, from the target's libraries installed
        # beside the machine's own (multiarch: libc6:arm64 and so on), and
        # reads the programs with the cross objdump. CPack reads this file
        # when it runs.
        set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/cpack-target.cmake)
        file(CONFIGURE OUTPUT ${CPACK_PROJECT_CONFIG_FILE}
             CONTENT "set(ENV{DEB_HOST_ARCH} ${TRELVO_DEBIAN_ARCH})\n")
    endif()
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TRELVO_PACKAGE_MAINTAINER}")
    set(CPACK_DEBIAN_PACKAGE_SECTION net)
    set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

    # Each description's first line is the package's synopsis.
    set(CPACK_DEBIAN_TRELVO_PACKAGE_NAME trelvo)
    string(CONCAT CPACK_DEBIAN_TRELVO_DESCRIPTION
        "replace the firmware of a networked device with an image file\n"
        "trelvo loads a firmware image, checks its signature, finds the device\n"
        "by a UDP broadcast when no address is given, and streams the image to\n"
        "it over TCP in acknowledged 256-byte blocks, showing the progress as a\n"
        "percentage, and reports the device's verdict. Its companion\n"
        "trelvo-fleet updates many devices at once through trelvo and reports\n"
        "which of them were updated and which were not, and why; trelvo-report\n"
        "turns its records of many runs and sites into one page, table or text.")
    set(CPACK_DEBIAN_TRELVO_PACKAGE_SUGGESTS trelvo-devsim)

    set(CPACK_DEBIAN_DEVSIM_PACKAGE_NAME trelvo-devsim)
    string(CONCAT CPACK_DEBIAN_DEVSIM_DESCRIPTION
        "simulated device for trying and testing trelvo without hardware\n"
        "trelvo-devsim plays the part of a device that trelvo updates: it\n"
        "answers discovery and serves the flash exchange, and it can stage\n"
        "the faults a real device may show, for tests. It refuses to serve in\n"
        "the machine's own network unless told to, so that it is not taken\n"
        "for a real device; run it in a private network namespace.")
    set(CPACK_DEBIAN_DEVSIM_PACKAGE_SUGGESTS trelvo)
    # Its manual's examples bring the loopback interface up with ip.
    set(CPACK_DEBIAN_DEVSIM_PACKAGE_RECOMMENDS iproute2)

    # The run-time dependencies, with their versions, are worked out from the
    # libraries that the programs actually link; dpkg-shlibdeps reads only
    # the local package database. Without it the packages name the libraries
    # that every C++ program of this toolchain links, without versions.
    find_program(TRELVO_DPKG_SHLIBDEPS dpkg-shlibdeps)
    if(TRELVO_DPKG_SHLIBDEPS)
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    else()
        set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
        # trelvo-fleet links libgcrypt; the simulated device does not.
        if(TARGET trelvo-fleet)
            set(CPACK_DEBIAN_TRELVO_PACKAGE_DEPENDS "${CPACK_DEBIAN_PACKAGE_DEPENDS}, libgcrypt20")
        endif()
    endif()
endif()

include(CPack)
