// CPU architecture names, the kernel machine-name mapping, and runtime scopes.
#include "architecture.h"

#include <atomic>
#include <string.h>
#include <sys/utsname.h>

#include "log.h"
#include "string-table.h"

static constexpr const char *const architecture_table[] = {
        "alpha",       "arc",   "arc-be",   "arm",    "arm64",     "arm64-be", "arm-be", "cris",   "ia64",
        "loongarch64", "m68k",  "mips",     "mips64", "mips64-le", "mips-le",  "nios2",  "parisc", "parisc64",
        "ppc",         "ppc64", "ppc64-le", "ppc-le", "riscv32",   "riscv64",  "s390",   "s390x",  "sh",
        "sh64",        "sparc", "sparc64",  "tilegx", "x86",       "x86-64",
};

static_assert(ELEMENTSOF(architecture_table) == _ARCHITECTURE_MAX);

DEFINE_STRING_TABLE_LOOKUP(architecture, Architecture, architecture_table)

struct MachineName {
        const char *machine;
        Architecture arch;
};

// Searched in order. Machine names whose meaning depends on the byte order of the userspace (the
// MIPS family) are left out rather than guessed.
static constexpr MachineName machine_table[] = {
        {"aarch64", ARCHITECTURE_ARM64},    {"aarch64_be", ARCHITECTURE_ARM64_BE},
        {"armv8l", ARCHITECTURE_ARM},       {"armv8b", ARCHITECTURE_ARM_BE},
        {"armv7ml", ARCHITECTURE_ARM},      {"armv7mb", ARCHITECTURE_ARM_BE},
        {"armv7l", ARCHITECTURE_ARM},       {"armv7b", ARCHITECTURE_ARM_BE},
        {"armv6l", ARCHITECTURE_ARM},       {"armv6b", ARCHITECTURE_ARM_BE},
        {"armv5tl", ARCHITECTURE_ARM},      {"armv5tel", ARCHITECTURE_ARM},
        {"armv5tejl", ARCHITECTURE_ARM},    {"armv5tejb", ARCHITECTURE_ARM_BE},
        {"armv5teb", ARCHITECTURE_ARM_BE},  {"armv5tb", ARCHITECTURE_ARM_BE},
        {"armv4tl", ARCHITECTURE_ARM},      {"armv4tb", ARCHITECTURE_ARM_BE},
        {"armv4l", ARCHITECTURE_ARM},       {"armv4b", ARCHITECTURE_ARM_BE},
        {"x86_64", ARCHITECTURE_X86_64},    {"i686", ARCHITECTURE_X86},
        {"i586", ARCHITECTURE_X86},         {"i486", ARCHITECTURE_X86},
        {"i386", ARCHITECTURE_X86},         {"riscv64", ARCHITECTURE_RISCV64},
        {"riscv32", ARCHITECTURE_RISCV32},  {"loongarch64", ARCHITECTURE_LOONGARCH64},
        {"s390x", ARCHITECTURE_S390X},      {"s390", ARCHITECTURE_S390},
        {"ppc64le", ARCHITECTURE_PPC64_LE}, {"ppc64", ARCHITECTURE_PPC64},
        {"ppcle", ARCHITECTURE_PPC_LE},     {"ppc", ARCHITECTURE_PPC},
        {"alpha", ARCHITECTURE_ALPHA},      {"ia64", ARCHITECTURE_IA64},
        {"m68k", ARCHITECTURE_M68K},        {"parisc64", ARCHITECTURE_PARISC64},
        {"parisc", ARCHITECTURE_PARISC},    {"sparc64", ARCHITECTURE_SPARC64},
        {"sparc", ARCHITECTURE_SPARC},
};

Architecture architecture_from_machine(const char *machine) {
        if (!machine)
                return _ARCHITECTURE_INVALID;
        for (const auto &m : machine_table)
                if (strcmp(m.machine, machine) == 0)
                        return m.arch;
        return Architecture(-EOPNOTSUPP);
}

// -EINVAL: not yet known. Racing first calls compute the same value.
static std::atomic<Architecture> cached_architecture{_ARCHITECTURE_INVALID};

Architecture uname_architecture(void) {
        Architecture cached = cached_architecture.load(std::memory_order_relaxed);
        if (cached != _ARCHITECTURE_INVALID)
                return cached;

        struct utsname u;
        assert_se(uname(&u) >= 0);

        Architecture a = architecture_from_machine(u.machine);
        if (a < 0)
                log_debug("Unknown kernel machine name '%s'.", u.machine);
        cached_architecture.store(a, std::memory_order_relaxed);
        return a;
}

static constexpr const char *const runtime_scope_table[] = {
        "system",
        "user",
        "global",
};

static_assert(ELEMENTSOF(runtime_scope_table) == _RUNTIME_SCOPE_MAX);

DEFINE_STRING_TABLE_LOOKUP(runtime_scope, RuntimeScope, runtime_scope_table)

static constexpr const char *const runtime_scope_cmdline_option_table[] = {
        "--system",
        "--user",
        "--global",
};

static_assert(ELEMENTSOF(runtime_scope_cmdline_option_table) == _RUNTIME_SCOPE_MAX);

const char *runtime_scope_cmdline_option_to_string(RuntimeScope scope) {
        return string_table_name(runtime_scope_cmdline_option_table, scope);
}
