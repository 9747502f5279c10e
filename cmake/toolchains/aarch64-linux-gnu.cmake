# A cross build for 64-bit Arm with Debian's cross compilers, against the system root that
# scripts/fetch-sysroot.sh unpacks: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(VX_SYSROOT_CACHE /var/cache/vexmora-sysroot CACHE PATH "Where scripts/fetch-sysroot.sh unpacks system roots")
set(CMAKE_SYSROOT ${VX_SYSROOT_CACHE}/arm64/current)
if(NOT EXISTS ${CMAKE_SYSROOT}/usr/include/sys/capability.h)
  message(FATAL_ERROR "No arm64 system root in ${CMAKE_SYSROOT}: run scripts/fetch-sysroot.sh arm64")
endif()

# The cross compiler's own kernel headers are older than the system root's and come first in its search:
# the system root's go before them.
set(CMAKE_C_FLAGS_INIT "-isystem ${CMAKE_SYSROOT}/usr/include/vx-kernel")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${CMAKE_SYSROOT}/usr/include/vx-kernel")

# pkg-config reads the target's files only, and prefixes what they name with the system root.
set(ENV{PKG_CONFIG_LIBDIR} ${CMAKE_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${CMAKE_SYSROOT}/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${CMAKE_SYSROOT})
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
