# Where the deliverables are installed. The system's programs find each other at fixed paths below /usr (the
# manager pins its executor at /usr/lib/vexmora/vexmora-executor), so /usr is the default prefix; GNUInstallDirs
# then gives Debian's library directory (lib/<multiarch>) and /etc for the configuration.
#
# Three components: "runtime" (the libraries by their sonames, the programs, the unit directories), which the
# guest tests install to boot (test/vm/CMakeLists.txt); "development" (the headers, the link names, the
# pkg-config files and the CMake package); "bootstub" (the boot stub's image).
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Install path prefix" FORCE)
endif()
# GNUInstallDirs gives a cross build no multiarch directory; the target's loader searches it all the same.
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_INSTALL_PREFIX MATCHES "^/usr/?$")
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (LIBDIR)")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The programs and vendor files, below the prefix whatever the library directory.
set(VX_INSTALL_OWN_LIBDIR lib/vexmora)
set(VX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vexmora)
set(VX_INSTALL_STAGE ${CMAKE_BINARY_DIR}/vx-install)

# vx_install_directories(COMPONENT <component> DIRS <dir>...): empty directories. A <dir> starting with "etc/"
# goes below the configuration directory, the others below the prefix. The configuration directory is decided
# at install time, as GNUInstallDirs decides it: /etc for the prefix /usr, else <prefix>/etc, so that
# `cmake --install --prefix` moves it along.
function(vx_install_directories)
  cmake_parse_arguments(ARG "" "COMPONENT" "DIRS" ${ARGN})
  string(CONCAT code "set(vx_etc \"\${CMAKE_INSTALL_PREFIX}/etc\")\n"
                     "if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr/?$\")\n  set(vx_etc /etc)\nendif()\n")
  foreach(dir ${ARG_DIRS})
    # file(INSTALL) copies a directory by its name, so each is an empty one of that name in the build tree.
    string(MD5 key ${dir})
    get_filename_component(name ${dir} NAME)
    get_filename_component(parent ${dir} DIRECTORY)
    set(empty ${VX_INSTALL_STAGE}/empty/${key}/${name})
    file(MAKE_DIRECTORY ${empty})
    if(parent MATCHES "^etc(/|$)")
      string(REGEX REPLACE "^etc" "\${vx_etc}" parent ${parent})
    else()
      set(parent "\${CMAKE_INSTALL_PREFIX}/${parent}")
    endif()
    string(APPEND code "file(INSTALL DESTINATION \"${parent}\" TYPE DIRECTORY FILES \"${empty}\")\n")
  endforeach()
  install(CODE "${code}" COMPONENT ${ARG_COMPONENT})
endfunction()

# vx_install_pkgconfig(<library> DESCRIPTION <text> [REQUIRES <module>...] [REQUIRES_PRIVATE <module>...]
#                      [LIBS_PRIVATE <flag>...]): lib<library>.pc from cmake/lib<library>.pc.in, written at
# install time with the prefix of that install.
function(vx_install_pkgconfig library)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "REQUIRES;REQUIRES_PRIVATE;LIBS_PRIVATE" ${ARGN})
  set(template ${PROJECT_SOURCE_DIR}/cmake/lib${library}.pc.in)
  set(out ${VX_INSTALL_STAGE}/lib${library}.pc)
  string(JOIN " " requires ${ARG_REQUIRES})
  string(JOIN " " requires_private ${ARG_REQUIRES_PRIVATE})
  string(JOIN " " libs_private ${ARG_LIBS_PRIVATE})
  install(CODE "set(VX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
set(VX_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
set(VX_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
set(VX_PC_DESCRIPTION \"${ARG_DESCRIPTION}\")
set(VX_PC_URL \"${PROJECT_HOMEPAGE_URL}\")
set(VX_PC_VERSION \"${PROJECT_VERSION}\")
set(VX_PC_REQUIRES \"${requires}\")
set(VX_PC_REQUIRES_PRIVATE \"${requires_private}\")
set(VX_PC_LIBS_PRIVATE \"${libs_private}\")
configure_file(\"${template}\" \"${out}\" @ONLY)" COMPONENT development)
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
endfunction()
