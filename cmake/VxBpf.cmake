# vx_bpf_objects(var name...): compiles src/core/cgroup/bpf/<name>.bpf.c with clang's bpf target and turns each
# object into a C++ source defining its bytes (bpf-<name>-object.cc), whose paths are appended to var.
include_guard(GLOBAL)
find_program(VX_BPF_CLANG NAMES clang clang-16 clang-15 clang-14 REQUIRED)
function(vx_bpf_objects var)
  set(sources ${${var}})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR}/core/cgroup/bpf)
  foreach(name ${ARGN})
    set(object ${CMAKE_CURRENT_BINARY_DIR}/bpf/${name}.bpf.o)
    set(embedded ${CMAKE_CURRENT_BINARY_DIR}/bpf/bpf-${name}-object.cc)
    string(REPLACE "-" "_" symbol ${name})
    # -g gives the BTF that libbpf needs for the maps and for field relocations; the kernel headers are the
    # target's (a cross build's from its system root), their asm directory the target architecture's.
    if(CMAKE_SYSROOT)
      set(headers -isystem ${CMAKE_SYSROOT}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -isystem ${CMAKE_SYSROOT}/usr/include)
    else()
      set(headers -I/usr/include/${CMAKE_LIBRARY_ARCHITECTURE})
    endif()
    add_custom_command(
      OUTPUT ${object}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/bpf
      COMMAND ${VX_BPF_CLANG} -target bpf -O2 -g -Wall -Werror ${headers}
              -c ${dir}/${name}.bpf.c -o ${object}
      DEPENDS ${dir}/${name}.bpf.c
      COMMENT "Compiling BPF program ${name}")
    add_custom_command(
      OUTPUT ${embedded}
      COMMAND ${CMAKE_COMMAND} -DINPUT=${object} -DOUTPUT=${embedded} -DSYMBOL=${symbol}
              -P ${PROJECT_SOURCE_DIR}/cmake/VxBpfEmbed.cmake
      DEPENDS ${object} ${PROJECT_SOURCE_DIR}/cmake/VxBpfEmbed.cmake)
    list(APPEND sources ${embedded})
  endforeach()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
