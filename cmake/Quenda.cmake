# Build rules shared by every target of the project.

# Filter arithmetic must stay plain IEEE double, one rounding per operation in
# source order: no contraction into fused multiply-add, no fast-math, SSE2
# arithmetic rather than x87 extended precision, and the baseline x86-64 target so
# the program runs on any x86-64 processor. Faster paths are picked at run time.
set(QUENDA_FP_FLAGS -ffp-contract=off -fno-fast-math)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND QUENDA_FP_FLAGS -march=x86-64 -mtune=generic -msse2 -mfpmath=sse)
endif()
add_compile_options(${QUENDA_FP_FLAGS})
# The same commit builds to the same bytes in any folder: the build's own paths
# (in __FILE__ and any debug information) are written relative to the tree.
# (GCC tries the last map first: the build folder, often inside the tree.)
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/= -ffile-prefix-map=${PROJECT_BINARY_DIR}/=build/)
string(REPLACE "-O3" "-O2" CMAKE_CXX_FLAGS_RELEASE "${CMAKE_CXX_FLAGS_RELEASE}")
string(REPLACE "-O3" "-O2" CMAKE_C_FLAGS_RELEASE "${CMAKE_C_FLAGS_RELEASE}")

set(QUENDA_SANITIZE "" CACHE STRING "Sanitizer build: empty, 'address' (with undefined) or 'thread'")
if(QUENDA_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QUENDA_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QUENDA_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QUENDA_SANITIZE must be empty, 'address' or 'thread'")
endif()

# The sanitizers instrument plain loads and stores but not streaming stores
# (movnti, _mm_stream_*): a race on a sample buffer written that way goes
# unseen. Sanitizer builds therefore build the memory library with plain
# stores and run the FIR's plain loop, so that every access to sample memory
# is checked. Release builds keep the streaming stores.
if(QUENDA_SANITIZE STREQUAL "")
  set(QUENDA_PLAIN_STORES OFF)
else()
  set(QUENDA_PLAIN_STORES ON)
endif()

# Warnings on and fatal for the project's own code.
function(quenda_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
endfunction()

# A GoogleTest program in <build>/tests, registered with CTest test by test.
function(quenda_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  quenda_warnings(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(WIN32)
    # Under Wine every program start costs a Wine process: one CTest test per
    # program, each of its cases run in that one start.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 LABELS windows)
    if(T_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${T_PROPERTIES})
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${T_PROPERTIES})
  endif()
endfunction()

# A Google Benchmark program in <build>/bench; built with the project, run by hand.
function(quenda_add_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  quenda_warnings(${name})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# The tests folder beside a component, when tests are built.
macro(quenda_tests)
  if(QUENDA_BUILD_TESTS)
    add_subdirectory(tests)
  endif()
endmacro()

# Where an install puts things, relative to its prefix. The programs find the
# library (through their run path) and the shipped favourites relative to their
# own folder, so these stay fixed and a prefix can be moved as a whole. The
# library is the player's own, not one for other programs: it gets a folder of
# its own rather than the system's library folder.
set(QUENDA_INSTALL_BINDIR bin)
set(QUENDA_INSTALL_LIBDIR lib/quenda)
set(QUENDA_INSTALL_DATADIR share)
set(QUENDA_INSTALL_RPATH "\$ORIGIN/../${QUENDA_INSTALL_LIBDIR}")

# The copy of a program that an install puts in bin: the program's own objects
# and libraries linked once more, with the installed run path. The build tree's
# program keeps its plain $ORIGIN: Ninja cannot relink at install time, and
# rewriting the run path in place would need the build tree's one padded with
# empty entries, which the loader reads as the current folder.
function(quenda_install_program target)
  if(WIN32)
    # A Windows program finds its DLLs beside it: the build's copy is the one.
    return()
  endif()
  set(copy ${target}-installed)
  add_executable(${copy} $<TARGET_OBJECTS:${target}>)
  target_link_libraries(${copy} PRIVATE $<TARGET_PROPERTY:${target},LINK_LIBRARIES>)
  target_link_options(${copy} PRIVATE $<TARGET_PROPERTY:${target},LINK_OPTIONS>)
  set_target_properties(${copy} PROPERTIES
    OUTPUT_NAME ${target}
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/install-bin
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${QUENDA_INSTALL_RPATH}")
  install(TARGETS ${copy} RUNTIME DESTINATION ${QUENDA_INSTALL_BINDIR})
endfunction()
