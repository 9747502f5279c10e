# Warning flags shared by every target of the project.
add_library(vx_warnings INTERFACE)
# Log records name source files relative to the project root.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
target_compile_options(vx_warnings INTERFACE
  -Wall -Wextra -Wno-missing-field-initializers
  -Wformat=2 -Wno-format-nonliteral
  # clang has no form that warns only about shadowed locals.
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
  $<$<BOOL:${VX_WERROR}>:-Werror>)
