# libcryptsetup's header, which types the library's run-time bound slots. scripts/fetch-cryptsetup.sh unpacks
# Debian's development package into a cache instead of installing it; the library is opened at run time.
include(VxDebArch)
set(VX_CRYPTSETUP_CACHE /var/cache/vexmora-cryptsetup CACHE PATH
    "Where scripts/fetch-cryptsetup.sh unpacks libcryptsetup's header")

set(VX_CRYPTSETUP_INCLUDE_DIR ${VX_CRYPTSETUP_CACHE}/${VX_DEB_ARCH}/current/usr/include)
if(NOT EXISTS ${VX_CRYPTSETUP_INCLUDE_DIR}/libcryptsetup.h)
  message(FATAL_ERROR "libcryptsetup's header is missing from ${VX_CRYPTSETUP_INCLUDE_DIR}: run "
                      "scripts/fetch-cryptsetup.sh (scripts/setup.sh does)")
endif()
