# Cross-builds for 64-bit Windows with Debian's mingw-w64 g++ (the POSIX
# threads variant, for std::thread) and runs what it built under wine:
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake
# Every executable is linked statically, so it runs without DLLs beside it.
# Tests run through CMAKE_CROSSCOMPILING_EMULATOR: wine, headless, with a
# prefix of its own inside the build tree, never the user's ~/.wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VELL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# The wine prefix lives in the build tree; WINEDEBUG=-all keeps wine's own
# diagnostics out of the tests' output, and without DISPLAY wine opens no
# window.
set(VELL_WINE "/usr/lib/wine/wine64" CACHE FILEPATH "The wine loader that runs the Windows tree's programs")
set(VELL_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix" CACHE PATH "The wine prefix of this build tree")
set(CMAKE_CROSSCOMPILING_EMULATOR
    /usr/bin/env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX=${VELL_WINEPREFIX} WINEDEBUG=-all
    WINEDLLOVERRIDES=mscoree,mshtml=d ${VELL_WINE})
