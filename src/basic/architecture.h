// CPU architecture names, the kernel machine-name mapping, and runtime scopes.
#pragma once

#include <errno.h>

#include "macro.h"

typedef enum Architecture {
        ARCHITECTURE_ALPHA,
        ARCHITECTURE_ARC,
        ARCHITECTURE_ARC_BE,
        ARCHITECTURE_ARM,
        ARCHITECTURE_ARM64,
        ARCHITECTURE_ARM64_BE,
        ARCHITECTURE_ARM_BE,
        ARCHITECTURE_CRIS,
        ARCHITECTURE_IA64,
        ARCHITECTURE_LOONGARCH64,
        ARCHITECTURE_M68K,
        ARCHITECTURE_MIPS,
        ARCHITECTURE_MIPS64,
        ARCHITECTURE_MIPS64_LE,
        ARCHITECTURE_MIPS_LE,
        ARCHITECTURE_NIOS2,
        ARCHITECTURE_PARISC,
        ARCHITECTURE_PARISC64,
        ARCHITECTURE_PPC,
        ARCHITECTURE_PPC64,
        ARCHITECTURE_PPC64_LE,
        ARCHITECTURE_PPC_LE,
        ARCHITECTURE_RISCV32,
        ARCHITECTURE_RISCV64,
        ARCHITECTURE_S390,
        ARCHITECTURE_S390X,
        ARCHITECTURE_SH,
        ARCHITECTURE_SH64,
        ARCHITECTURE_SPARC,
        ARCHITECTURE_SPARC64,
        ARCHITECTURE_TILEGX,
        ARCHITECTURE_X86,
        ARCHITECTURE_X86_64,
        _ARCHITECTURE_MAX,
        _ARCHITECTURE_INVALID = -EINVAL,
        _ARCHITECTURE_ERRNO_MAX = -4095, // lets every negative errno be held
} Architecture;

typedef enum RuntimeScope {
        RUNTIME_SCOPE_SYSTEM,
        RUNTIME_SCOPE_USER,
        RUNTIME_SCOPE_GLOBAL,
        _RUNTIME_SCOPE_MAX,
        _RUNTIME_SCOPE_INVALID = -EINVAL,
} RuntimeScope;

// The architecture this library was compiled for.
#if defined(__aarch64__) && defined(__AARCH64EB__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_ARM64_BE
#elif defined(__aarch64__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_ARM64
#elif defined(__arm__) && defined(__ARMEB__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_ARM_BE
#elif defined(__arm__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_ARM
#elif defined(__x86_64__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_X86_64
#elif defined(__i386__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_X86
#elif defined(__riscv) && __riscv_xlen == 64
#define NATIVE_ARCHITECTURE ARCHITECTURE_RISCV64
#elif defined(__riscv) && __riscv_xlen == 32
#define NATIVE_ARCHITECTURE ARCHITECTURE_RISCV32
#elif defined(__loongarch_lp64)
#define NATIVE_ARCHITECTURE ARCHITECTURE_LOONGARCH64
#elif defined(__s390x__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_S390X
#elif defined(__s390__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_S390
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define NATIVE_ARCHITECTURE ARCHITECTURE_PPC64_LE
#elif defined(__powerpc64__)
#define NATIVE_ARCHITECTURE ARCHITECTURE_PPC64
#else
#error "Please register this architecture"
#endif

// The architecture whose binaries this build's machines run next to their own (the 32-bit one of a
// 64-bit CPU): partitions and versions of it rank right after native ones. Only the targets whose
// images are dissected have one.
#if defined(__aarch64__) && !defined(__AARCH64EB__)
#define SECONDARY_ARCHITECTURE ARCHITECTURE_ARM
#elif defined(__x86_64__)
#define SECONDARY_ARCHITECTURE ARCHITECTURE_X86
#endif

// The multiarch tuple of the architecture this library was compiled for: the name of its library
// directory below a lib directory.
#if defined(__aarch64__) && defined(__AARCH64EB__)
#define LIB_ARCH_TUPLE "aarch64_be-linux-gnu"
#elif defined(__aarch64__)
#define LIB_ARCH_TUPLE "aarch64-linux-gnu"
#elif defined(__arm__) && defined(__ARM_PCS_VFP)
#define LIB_ARCH_TUPLE "arm-linux-gnueabihf"
#elif defined(__arm__)
#define LIB_ARCH_TUPLE "arm-linux-gnueabi"
#elif defined(__x86_64__) && defined(__ILP32__)
#define LIB_ARCH_TUPLE "x86_64-linux-gnux32"
#elif defined(__x86_64__)
#define LIB_ARCH_TUPLE "x86_64-linux-gnu"
#elif defined(__i386__)
#define LIB_ARCH_TUPLE "i386-linux-gnu"
#elif defined(__riscv) && __riscv_xlen == 64
#define LIB_ARCH_TUPLE "riscv64-linux-gnu"
#elif defined(__riscv) && __riscv_xlen == 32
#define LIB_ARCH_TUPLE "riscv32-linux-gnu"
#elif defined(__loongarch_lp64)
#define LIB_ARCH_TUPLE "loongarch64-linux-gnu"
#elif defined(__s390x__)
#define LIB_ARCH_TUPLE "s390x-linux-gnu"
#elif defined(__s390__)
#define LIB_ARCH_TUPLE "s390-linux-gnu"
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define LIB_ARCH_TUPLE "powerpc64le-linux-gnu"
#elif defined(__powerpc64__)
#define LIB_ARCH_TUPLE "powerpc64-linux-gnu"
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The name, or NULL outside the enumeration.
const char *architecture_to_string(Architecture a) _const_;
// Exact, case-sensitive match; -EINVAL for an unknown name.
Architecture architecture_from_string(const char *s) _pure_;

// The architecture for a kernel machine name (the "machine" field of uname). Returns -EOPNOTSUPP
// for a machine name this build does not know, -EINVAL for NULL.
Architecture architecture_from_machine(const char *machine) _pure_;

// The running kernel's architecture, cached for the process. Returns -EOPNOTSUPP when the kernel
// reports a machine name outside the table.
Architecture uname_architecture(void);

const char *runtime_scope_to_string(RuntimeScope scope) _const_;
RuntimeScope runtime_scope_from_string(const char *s) _pure_;
// "--system", "--user" or "--global"; NULL outside the enumeration.
const char *runtime_scope_cmdline_option_to_string(RuntimeScope scope) _const_;

#ifdef __cplusplus
}
#endif
