# How the libraries' own code is compiled: without exceptions and RTTI, and calls between their own
# exported functions go direct, since nothing is meant to interpose them.
add_library(vx_library_code INTERFACE)
target_link_libraries(vx_library_code INTERFACE vx_warnings)
target_compile_options(vx_library_code INTERFACE -fno-exceptions -fno-rtti -fno-semantic-interposition)
# A section per function and object, so that a program linking the code statically (the executor)
# keeps only what it reaches.
target_compile_options(vx_library_code INTERFACE -ffunction-sections -fdata-sections)

# vx_shared_library(): one of the project's shared objects, exported through a
# linker version script (one version node), built as vx_library_code. Its soname carries the version
# node's number (libvexmora-shared.so.1 for LIBVEXMORA_SHARED_1), its file name the release besides.
function(vx_shared_library name)
  cmake_parse_arguments(ARG "" "VERSION_SCRIPT" "SOURCES" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES SOVERSION 1 VERSION 1.${PROJECT_VERSION})
  target_link_libraries(${name} PRIVATE vx_library_code)
  target_link_options(${name} PRIVATE "-Wl,--version-script=${ARG_VERSION_SCRIPT}")
  # clang links its sanitizer runtimes into executables only: the libraries of its fuzzing and sanitizer
  # builds leave the runtime's symbols to the program that loads them.
  if(NOT VX_FUZZ AND NOT (VX_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang"))
    target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,-z,defs)
  endif()
  set_target_properties(${name} PROPERTIES LINK_DEPENDS "${ARG_VERSION_SCRIPT}")
endfunction()

# vx_test(name SOURCES ... [LIBS ...]): one GoogleTest program whose cases CTest runs and reports one by one,
# as "<name>.<Suite>.<Case>". The cases are listed when CTest starts, so that building never runs a program.
include(GoogleTest)
# ENVIRONMENT sets one variable (NAME=VALUE) for the cases.
function(vx_test name)
  cmake_parse_arguments(ARG "" "ENVIRONMENT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE vx_warnings vx-test-support ${ARG_LIBS} GTest::gtest_main)
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  # Suites named "...Probe" are entry points that a test of the program runs in a process of its own; ctest
  # does not list them, so that a real skip stands out.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Probe.*"
                       PROPERTIES TIMEOUT 300 ${environment})
endfunction()
