# The layers of libvexmora-shared and the headers each folder lets others include.
#
# Every folder of the library (fundamental, basic, each libvexmora/vx-*, shared) builds as an OBJECT
# library, and no folder is on anyone's include path. What others may include of a folder, everything
# but its *-private.h and *-internal.h, is symlinked into a tree laid out as src/ is in the build
# directory. Inside its folder a private header is found next to its includer, as "bus-internal.h" is
# in vx-bus/, so no spelling changes; an exported header reached through the tree finds no private
# neighbour there, so it cannot bring one along either. Each folder sees the trees of its own layer and
# the layers below (fundamental <- basic <- libvexmora <- shared), so a lower layer cannot include a
# higher one; the library's users see them all. The few files elsewhere that need a folder's private
# headers are named with vx_private_headers(), which puts that folder itself on their include path.
set(VX_EXPORTED_TREE ${CMAKE_BINARY_DIR}/vx-exported)
# Log records name headers by their place in src/, not in the tree, also where a compiler cache makes
# the tree's path relative to the build directory.
add_compile_options(-fmacro-prefix-map=${VX_EXPORTED_TREE}/= -fmacro-prefix-map=vx-exported/=)

# vx_export_headers(<folder> <var>): links the exported headers of src/<folder> into the tree and sets
# <var> to the tree's copy of the folder. Links of headers that are gone or became private are removed.
function(vx_export_headers folder var)
  set(tree ${VX_EXPORTED_TREE}/src/${folder})
  file(GLOB headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.h)
  list(FILTER headers EXCLUDE REGEX "-(private|internal)\\.h$")
  file(MAKE_DIRECTORY ${tree})
  set(names)
  foreach(header ${headers})
    get_filename_component(name ${header} NAME)
    list(APPEND names ${name})
    if(IS_SYMLINK ${tree}/${name})
      file(READ_SYMLINK ${tree}/${name} target)
      if(target STREQUAL header)
        continue()
      endif()
    endif()
    file(REMOVE ${tree}/${name})
    file(CREATE_LINK ${header} ${tree}/${name} SYMBOLIC)
  endforeach()
  file(GLOB links LIST_DIRECTORIES false ${tree}/*)
  foreach(link ${links})
    get_filename_component(name ${link} NAME)
    if(NOT name IN_LIST names)
      file(REMOVE ${link})
    endif()
  endforeach()
  set(${var} ${tree} PARENT_SCOPE)
endfunction()

# vx_folder_objects(<name> <folder> SEES <dir>...): the OBJECT library of src/<folder>, compiled as the
# library's own code (vx-shared-code), seeing its own folder and the given trees.
function(vx_folder_objects name folder)
  cmake_parse_arguments(ARG "" "" "SEES" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${folder}/*.cc)
  add_library(${name} OBJECT ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src/${folder} ${ARG_SEES})
  target_link_libraries(${name} PRIVATE vx-shared-code)
endfunction()

# vx_private_headers(<folder> REASON <why> FILES <file>...): the files (relative to the project) may
# include the private headers of src/<folder>. Files of directories this build leaves out are skipped.
function(vx_private_headers folder)
  cmake_parse_arguments(ARG "" "REASON" "FILES" ${ARGN})
  if(NOT ARG_REASON OR NOT ARG_FILES OR NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/src/${folder})
    message(FATAL_ERROR "vx_private_headers(${folder}): a folder of src/, REASON and FILES")
  endif()
  foreach(file ${ARG_FILES})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${file})
      message(FATAL_ERROR "vx_private_headers(${folder}): no ${file}")
    endif()
    set_property(GLOBAL APPEND PROPERTY VX_PRIVATE_HEADER_USERS "${file}|${PROJECT_SOURCE_DIR}/src/${folder}")
  endforeach()
endfunction()

# Source properties belong to the directory whose CMakeLists.txt made the target, the nearest one above
# the file; so they are set once every directory has been read.
function(vx_apply_private_headers)
  set(known ${PROJECT_SOURCE_DIR})
  set(pending ${PROJECT_SOURCE_DIR})
  while(pending)
    list(POP_FRONT pending dir)
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND known ${subdirs})
    list(APPEND pending ${subdirs})
  endwhile()
  get_property(users GLOBAL PROPERTY VX_PRIVATE_HEADER_USERS)
  foreach(user ${users})
    string(REPLACE "|" ";" user ${user})
    list(GET user 0 file)
    list(GET user 1 folder)
    get_filename_component(scope ${PROJECT_SOURCE_DIR}/${file} DIRECTORY)
    while(NOT EXISTS ${scope}/CMakeLists.txt)
      get_filename_component(scope ${scope} DIRECTORY)
    endwhile()
    if(scope IN_LIST known)
      set_property(SOURCE ${PROJECT_SOURCE_DIR}/${file} DIRECTORY ${scope}
                   APPEND PROPERTY INCLUDE_DIRECTORIES ${folder})
    endif()
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vx_apply_private_headers)
