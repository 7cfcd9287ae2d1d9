# Cross build of the Windows edition: 32-bit x86 Windows with Debian's mingw-w64 compilers.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DVORN_WIN_PREFIX=<dependency prefix> ...
# The dependency prefix is what scripts/win-deps prints; scripts/build-win passes it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)
set(CMAKE_SYSTEM_PROCESSOR x86)

# The posix-thread compilers: the win32-thread ones have no std::thread.
set(VORN_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${VORN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${VORN_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${VORN_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${VORN_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# Nothing newer than Windows 7 is declared; the Windows API takes UTF-16 (the W forms).
set(vorn_win_defines "-D_WIN32_WINNT=0x0601 -DWINVER=0x0601 -DUNICODE -D_UNICODE")
set(CMAKE_C_FLAGS_INIT "${vorn_win_defines}")
set(CMAKE_CXX_FLAGS_INIT "${vorn_win_defines}")
# One program without DLLs of the toolchain: libgcc, libstdc++ and winpthread are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Libraries, headers and packages come only from the dependency prefix and the toolchain's own
# folder, never from the build machine.
if(NOT VORN_WIN_PREFIX AND DEFINED ENV{VORN_WIN_PREFIX})
  set(VORN_WIN_PREFIX "$ENV{VORN_WIN_PREFIX}")
endif()
set(VORN_WIN_PREFIX "${VORN_WIN_PREFIX}" CACHE PATH "Prefix of the dependencies built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORN_WIN_PREFIX)
set(CMAKE_FIND_ROOT_PATH ${VORN_WIN_PREFIX} /usr/${VORN_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VORN_WIN_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${VORN_WIN_PREFIX}/lib/pkgconfig:${VORN_WIN_PREFIX}/share/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
