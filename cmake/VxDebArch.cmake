# The Debian architecture of the build's target, which names the caches of unpacked Debian packages.
include_guard(GLOBAL)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(VX_DEB_ARCH amd64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
  set(VX_DEB_ARCH arm64)
else()
  message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
