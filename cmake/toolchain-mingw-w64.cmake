# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (the posix thread model, which
# std::thread needs). The tests run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ARVEX_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${ARVEX_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ARVEX_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ARVEX_MINGW_TRIPLE}-windres)
set(CMAKE_ASM_COMPILER ${ARVEX_MINGW_TRIPLE}-gcc-posix)

# Only the cross environment's libraries and headers; the host's never.
set(CMAKE_FIND_ROOT_PATH /usr/${ARVEX_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs and tests carry their runtime inside: no libstdc++, libgcc or winpthread DLL
# beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

# Wine runs what the build makes: the custom commands that run a built tool and every test
# (ctest puts the emulator before each test command). Its prefix lives in the build tree.
set(CMAKE_CROSSCOMPILING_EMULATOR
    ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run --prefix=${CMAKE_BINARY_DIR}/wineprefix)
