# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the POSIX thread
# model, whose libstdc++ has std::thread). The tests run under Wine through
# CMake's cross-compiling emulator (scripts/lib/wine-run).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUENDA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUENDA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUENDA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${QUENDA_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUENDA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/wine-run)
