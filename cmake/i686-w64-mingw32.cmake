# Cross build of the 32-bit Windows program with Debian's mingw-w64 compiler
# (package g++-mingw-w64-i686). The win32 thread variant is used: the tool
# runs one thread, and this variant needs no threading DLL at run time, so
# the statically linked trelvo.exe depends on Windows' own DLLs alone.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TRELVO_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${TRELVO_MINGW_PREFIX}-g++-win32 ${TRELVO_MINGW_PREFIX}-g++
             REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${TRELVO_MINGW_PREFIX}-windres)

# Headers and libraries come from the cross compiler's own tree, programs
# from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TRELVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the cross tree's package files only (libgcrypt's, from
# libgcrypt-mingw-w64-dev), never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/${TRELVO_MINGW_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
