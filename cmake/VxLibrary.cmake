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
# ENVIRONMENT sets one variable (NAME=VALUE) for the cases; PROPERTIES sets other test properties of every case
# (a TIMEOUT there replaces the default 300 s).
# ARCHIVE links the libraries' code from the executor's archive as the executor is linked, keeping only what the
# program calls, with the harness's sandbox alone, in place of the shared libraries: for a program that must not
# map what they link. The executor's definitions of the optional libraries' functions take their calls, so
# that such a library is opened only on a first call.
function(vx_test name)
  cmake_parse_arguments(ARG "ARCHIVE" "ENVIRONMENT" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(ARG_ARCHIVE)
    set(support ${PROJECT_SOURCE_DIR}/test/support)
    set(executor ${PROJECT_SOURCE_DIR}/src/programs/executor)
    add_executable(${name} ${ARG_SOURCES} ${support}/sandbox.cc ${support}/files.cc ${executor}/libraries.cc)
    target_include_directories(${name} PRIVATE ${support} ${LIBBLKID_INCLUDE_DIRS})
    target_compile_definitions(${name} PRIVATE VX_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                               VX_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
    target_link_libraries(${name} PRIVATE vx_warnings vexmora-executor-code ${ARG_LIBS} GTest::gtest_main)
    # --as-needed keeps a library out once --gc-sections has dropped every function that called it; GNU ld
    # still records one that only dropped functions called, lld does not.
    target_compile_options(${name} PRIVATE -ffunction-sections -fdata-sections)
    target_link_options(${name} PRIVATE -Wl,--gc-sections -Wl,--as-needed)
    if(VX_HAVE_LLD)
      target_link_options(${name} PRIVATE -fuse-ld=lld)
    endif()
  else()
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE vx_warnings vx-test-support ${ARG_LIBS} GTest::gtest_main)
  endif()
  set(environment)
  if(ARG_ENVIRONMENT)
    set(environment ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  # Suites named "...Probe" are entry points that a test of the program runs in a process of its own; ctest
  # does not list them, so that a real skip stands out.
  gtest_discover_tests(${name} TEST_PREFIX "${name}." NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Probe.*"
                       PROPERTIES TIMEOUT 300 ${environment} ${ARG_PROPERTIES})
endfunction()
