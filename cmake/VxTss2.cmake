# The TPM2 software stack: its headers type the library's run-time bound slots, and the tests load its libraries
# and run tpm2-tools. scripts/fetch-tss2.sh unpacks Debian's packages into a cache instead of installing them.
include(VxDebArch)
set(VX_TSS2_CACHE /var/cache/vexmora-tss2 CACHE PATH "Where scripts/fetch-tss2.sh unpacks the TPM2 software stack")

set(VX_TSS2_ROOT ${VX_TSS2_CACHE}/${VX_DEB_ARCH}/current)
set(VX_TSS2_INCLUDE_DIR ${VX_TSS2_ROOT}/usr/include)
set(VX_TSS2_LIBRARY_DIR ${VX_TSS2_ROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
set(VX_TSS2_BIN_DIR ${VX_TSS2_ROOT}/usr/bin)
if(NOT EXISTS ${VX_TSS2_INCLUDE_DIR}/tss2/tss2_esys.h)
  message(FATAL_ERROR "The TPM2 software stack is missing from ${VX_TSS2_ROOT}: run scripts/fetch-tss2.sh "
                      "(scripts/setup.sh does)")
endif()
