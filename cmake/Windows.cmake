# What a Windows build needs beyond the shared rules: FFmpeg cross-built for
# Windows, GoogleTest built from Debian's own sources, and programs that carry
# their C and C++ runtimes so that a Windows machine needs nothing but the
# files the project ships.

# FFmpeg's DLLs, import libraries and headers, as scripts/ffmpeg-windows.sh
# leaves them (scripts/build.sh windows passes the folder).
set(QUENDA_FFMPEG_WINDOWS "" CACHE PATH "FFmpeg built for Windows: a folder with include/, lib/ and bin/")
if(NOT EXISTS "${QUENDA_FFMPEG_WINDOWS}/include/libavformat/avformat.h")
  message(FATAL_ERROR "QUENDA_FFMPEG_WINDOWS must name FFmpeg built for Windows (scripts/ffmpeg-windows.sh)")
endif()
add_library(PkgConfig::FFMPEG INTERFACE IMPORTED)
target_include_directories(PkgConfig::FFMPEG INTERFACE ${QUENDA_FFMPEG_WINDOWS}/include)
foreach(lib avformat avcodec swresample avutil)
  target_link_libraries(PkgConfig::FFMPEG INTERFACE ${QUENDA_FFMPEG_WINDOWS}/lib/lib${lib}.dll.a)
endforeach()
# The DLLs beside the programs, in the build tree as in the package.
file(GLOB QUENDA_FFMPEG_DLLS ${QUENDA_FFMPEG_WINDOWS}/bin/*.dll)
file(COPY ${QUENDA_FFMPEG_DLLS} DESTINATION ${CMAKE_BINARY_DIR}/bin)

# Every program links libgcc, libstdc++ and winpthread statically; the DLLs it
# imports (the memory library, FFmpeg) are named by their import libraries'
# full paths and stay DLLs.
add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-static>)
# No link time in the programs' and DLLs' headers: the same commit links to the
# same bytes whenever it is built.
add_link_options(-Wl,--no-insert-timestamp)
# Unicode Windows APIs, and no min/max macros in the way of the standard library.
add_compile_definitions(UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0A00)

if(QUENDA_BUILD_TESTS)
  enable_testing()
  # GoogleTest from the source Debian ships with libgtest-dev; it names its
  # targets GTest::gtest, GTest::gtest_main and GTest::gmock itself.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
