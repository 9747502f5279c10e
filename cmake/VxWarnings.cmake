# Warning flags shared by every target of the project.
add_library(vx_warnings INTERFACE)
# Log records name source files relative to the project root, also where a compiler cache hands the
# compiler source paths relative to the build directory.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
if(CMAKE_GENERATOR MATCHES "Makefiles")
  # Each directory's compiler runs in that directory's build directory. A compiler cache leaves the map out
  # of its key, so the define keeps its objects apart from those made with the top directory's map.
  add_compile_options("-fmacro-prefix-map=$<PATH:RELATIVE_PATH,${CMAKE_SOURCE_DIR},$<TARGET_PROPERTY:BINARY_DIR>>/="
                      -DVX_MACRO_PREFIX_PER_DIRECTORY=1)
else()
  file(RELATIVE_PATH VX_SOURCE_FROM_BINARY ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  string(REGEX REPLACE "/$" "" VX_SOURCE_FROM_BINARY "${VX_SOURCE_FROM_BINARY}")
  if(VX_SOURCE_FROM_BINARY)
    add_compile_options(-fmacro-prefix-map=${VX_SOURCE_FROM_BINARY}/=)
  endif()
endif()
target_compile_options(vx_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  -Wformat=2 -Wno-format-nonliteral
  # clang has no form that warns only about shadowed locals.
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  # Name tables index by enum value ([X] = "x"): clang accepts the C designators as an extension.
  $<$<CXX_COMPILER_ID:Clang>:-Wno-c99-designator>
  # Targets defined under src/ convert with named casts; tests and benchmarks may keep C-style ones.
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<PATH:IS_PREFIX,${CMAKE_SOURCE_DIR}/src,$<TARGET_PROPERTY:SOURCE_DIR>>>:-Wold-style-cast>
  $<$<BOOL:${VX_WERROR}>:-Werror>)
