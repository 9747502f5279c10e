// The processor's features: the CPUID bits on x86_64, the hardware capabilities of the auxiliary vector
// on arm64, each under the name /proc/cpuinfo shows it.
#include "cpu-features.h"

#include <stdint.h>

#include "string-util.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

namespace {

// The order matters: these values index the four-element array that CPUID fills as EAX, EBX, ECX,
// EDX. Reordering them would make table rows test bits in the wrong register. EAX has no row in
// the table and is here to keep the other positions right.
enum Register : uint8_t { EAX, EBX, ECX, EDX };

// One name tied to the single CPUID bit that answers for it. Rows are plain constants, so
// supporting another feature means adding a row and leaving the lookup as it is.
struct CpuFlag {
        // The top bit also selects the range whose maximum is checked before the query: leaves 1
        // and 7 belong to the basic range, 0x80000001 to the extended one, and each range reports
        // its own highest leaf.
        uint32_t leaf; // sub-leaf 0
        Register reg;
        // Must stay within 0 to 31, since it is used as a shift count on a 32-bit register value.
        uint8_t bit;
        const char *name;
};

// Names must be unique because the lookup stops at the first match, but two names may share a bit:
// "pni" and "sse3" both test leaf 1, ECX bit 0. Gaps in the bit numbers, such as leaf 1 EDX bits
// 10 and 20, mean that no name is offered for them. Row order has no effect on the result.
constexpr CpuFlag cpu_flags[] = {
        {1, EDX, 0, "fpu"},
        {1, EDX, 1, "vme"},
        {1, EDX, 2, "de"},
        {1, EDX, 3, "pse"},
        {1, EDX, 4, "tsc"},
        {1, EDX, 5, "msr"},
        {1, EDX, 6, "pae"},
        {1, EDX, 7, "mce"},
        {1, EDX, 8, "cx8"},
        {1, EDX, 9, "apic"},
        {1, EDX, 11, "sep"},
        {1, EDX, 12, "mtrr"},
        {1, EDX, 13, "pge"},
        {1, EDX, 14, "mca"},
        {1, EDX, 15, "cmov"},
        {1, EDX, 16, "pat"},
        {1, EDX, 17, "pse36"},
        {1, EDX, 18, "pn"},
        {1, EDX, 19, "clflush"},
        {1, EDX, 21, "dts"},
        {1, EDX, 22, "acpi"},
        {1, EDX, 23, "mmx"},
        {1, EDX, 24, "fxsr"},
        {1, EDX, 25, "sse"},
        {1, EDX, 26, "sse2"},
        {1, EDX, 27, "ss"},
        {1, EDX, 28, "ht"},
        {1, EDX, 29, "tm"},
        {1, EDX, 30, "ia64"},
        {1, EDX, 31, "pbe"},
        {1, ECX, 0, "pni"},
        {1, ECX, 0, "sse3"},
        {1, ECX, 1, "pclmulqdq"},
        {1, ECX, 2, "dtes64"},
        {1, ECX, 3, "monitor"},
        {1, ECX, 4, "ds_cpl"},
        {1, ECX, 5, "vmx"},
        {1, ECX, 6, "smx"},
        {1, ECX, 7, "est"},
        {1, ECX, 8, "tm2"},
        {1, ECX, 9, "ssse3"},
        {1, ECX, 10, "cid"},
        {1, ECX, 11, "sdbg"},
        {1, ECX, 12, "fma"},
        {1, ECX, 13, "cx16"},
        {1, ECX, 14, "xtpr"},
        {1, ECX, 15, "pdcm"},
        {1, ECX, 17, "pcid"},
        {1, ECX, 18, "dca"},
        {1, ECX, 19, "sse4_1"},
        {1, ECX, 20, "sse4_2"},
        {1, ECX, 21, "x2apic"},
        {1, ECX, 22, "movbe"},
        {1, ECX, 23, "popcnt"},
        {1, ECX, 24, "tsc_deadline_timer"},
        {1, ECX, 25, "aes"},
        {1, ECX, 26, "xsave"},
        {1, ECX, 27, "osxsave"},
        {1, ECX, 28, "avx"},
        {1, ECX, 29, "f16c"},
        {1, ECX, 30, "rdrand"},
        {1, ECX, 31, "hypervisor"},
        {7, EBX, 0, "fsgsbase"},
        {7, EBX, 1, "tsc_adjust"},
        {7, EBX, 2, "sgx"},
        {7, EBX, 3, "bmi1"},
        {7, EBX, 4, "hle"},
        {7, EBX, 5, "avx2"},
        {7, EBX, 7, "smep"},
        {7, EBX, 8, "bmi2"},
        {7, EBX, 9, "erms"},
        {7, EBX, 10, "invpcid"},
        {7, EBX, 11, "rtm"},
        {7, EBX, 14, "mpx"},
        {7, EBX, 16, "avx512f"},
        {7, EBX, 17, "avx512dq"},
        {7, EBX, 18, "rdseed"},
        {7, EBX, 19, "adx"},
        {7, EBX, 20, "smap"},
        {7, EBX, 21, "avx512ifma"},
        {7, EBX, 23, "clflushopt"},
        {7, EBX, 24, "clwb"},
        {7, EBX, 26, "avx512pf"},
        {7, EBX, 27, "avx512er"},
        {7, EBX, 28, "avx512cd"},
        {7, EBX, 29, "sha_ni"},
        {7, EBX, 30, "avx512bw"},
        {7, EBX, 31, "avx512vl"},
        {7, ECX, 1, "avx512vbmi"},
        {7, ECX, 2, "umip"},
        {7, ECX, 3, "pku"},
        {7, ECX, 4, "ospke"},
        {7, ECX, 5, "waitpkg"},
        {7, ECX, 6, "avx512_vbmi2"},
        {7, ECX, 8, "gfni"},
        {7, ECX, 9, "vaes"},
        {7, ECX, 10, "vpclmulqdq"},
        {7, ECX, 11, "avx512_vnni"},
        {7, ECX, 12, "avx512_bitalg"},
        {7, ECX, 14, "avx512_vpopcntdq"},
        {7, ECX, 16, "la57"},
        {7, ECX, 22, "rdpid"},
        {7, ECX, 25, "cldemote"},
        {7, ECX, 27, "movdiri"},
        {7, ECX, 28, "movdir64b"},
        {7, EDX, 2, "avx512_4vnniw"},
        {7, EDX, 3, "avx512_4fmaps"},
        {7, EDX, 4, "fsrm"},
        {7, EDX, 8, "avx512_vp2intersect"},
        {7, EDX, 10, "md_clear"},
        {7, EDX, 14, "serialize"},
        {7, EDX, 16, "tsxldtrk"},
        {7, EDX, 18, "pconfig"},
        {7, EDX, 20, "ibt"},
        {7, EDX, 22, "amx_bf16"},
        {7, EDX, 23, "avx512_fp16"},
        {7, EDX, 24, "amx_tile"},
        {7, EDX, 25, "amx_int8"},
        {0x80000001, EDX, 11, "syscall"},
        {0x80000001, EDX, 20, "nx"},
        {0x80000001, EDX, 22, "mmxext"},
        {0x80000001, EDX, 25, "fxsr_opt"},
        {0x80000001, EDX, 26, "pdpe1gb"},
        {0x80000001, EDX, 27, "rdtscp"},
        {0x80000001, EDX, 29, "lm"},
        {0x80000001, EDX, 30, "3dnowext"},
        {0x80000001, EDX, 31, "3dnow"},
        {0x80000001, ECX, 0, "lahf_lm"},
        {0x80000001, ECX, 1, "cmp_legacy"},
        {0x80000001, ECX, 2, "svm"},
        {0x80000001, ECX, 3, "extapic"},
        {0x80000001, ECX, 4, "cr8_legacy"},
        {0x80000001, ECX, 5, "abm"},
        {0x80000001, ECX, 6, "sse4a"},
        {0x80000001, ECX, 7, "misalignsse"},
        {0x80000001, ECX, 8, "3dnowprefetch"},
        {0x80000001, ECX, 9, "osvw"},
        {0x80000001, ECX, 10, "ibs"},
        {0x80000001, ECX, 11, "xop"},
        {0x80000001, ECX, 12, "skinit"},
        {0x80000001, ECX, 13, "wdt"},
        {0x80000001, ECX, 15, "lwp"},
        {0x80000001, ECX, 16, "fma4"},
        {0x80000001, ECX, 17, "tce"},
        {0x80000001, ECX, 19, "nodeid_msr"},
        {0x80000001, ECX, 21, "tbm"},
        {0x80000001, ECX, 22, "topoext"},
        {0x80000001, ECX, 23, "perfctr_core"},
        {0x80000001, ECX, 24, "perfctr_nb"},
        {0x80000001, ECX, 26, "bpext"},
        {0x80000001, ECX, 27, "ptsc"},
        {0x80000001, ECX, 28, "perfctr_llc"},
        {0x80000001, ECX, 29, "mwaitx"},
};

} // namespace

// Finds the row by name, then queries the processor afresh on each call; nothing is cached. False
// therefore has three causes: a name not in the table, a leaf the processor does not offer, or a
// clear bit. For "avx2" the row is leaf 7, EBX, bit 5, so the highest basic leaf must be at least
// 7 and EBX is then tested against 0x20.
bool has_cpu_with_flag(const char *flag) {
        for (const CpuFlag &f : cpu_flags) {
                if (!streq(f.name, flag))
                        continue;
                // A leaf above the highest one the processor has would answer with another's values.
                if (static_cast<uint32_t>(__get_cpuid_max(f.leaf & 0x80000000U, nullptr)) < f.leaf)
                        return false;
                // Ordered like Register, so that a row's reg picks its element directly.
                unsigned regs[4] = {};
                // The sub-leaf is passed explicitly because leaf 7 takes it from ECX as an input;
                // a leftover value there could select a different set of bits.
                __cpuid_count(f.leaf, 0, regs[EAX], regs[EBX], regs[ECX], regs[EDX]);
                // The mask is built from an unsigned 1 because rows go up to bit 31, as
                // "hypervisor" does, and that shift would not fit a signed int. Any nonzero result
                // converts to true.
                return regs[f.reg] & (1U << f.bit);
        }
        return false;
}

#elif defined(__aarch64__)
#include <sys/auxv.h>

namespace {

// On arm64 a row names a word of the auxiliary vector instead of a CPUID leaf and register. The
// kernel fills these words at program start, so the answer is what the kernel announces to the
// process.
struct CpuFlag {
        // Serves directly as the key for getauxval(). Both words number their bits from 0, so the
        // bit alone is ambiguous: bit 1 is "asimd" in the first word and "sve2" in the second.
        unsigned long type; // AT_HWCAP or AT_HWCAP2
        uint8_t bit;
        const char *name;
};

// As the lookup returns at the first matching name, each name may appear only once.
constexpr CpuFlag cpu_flags[] = {
        {AT_HWCAP, 0, "fp"},          {AT_HWCAP, 1, "asimd"},      {AT_HWCAP, 2, "evtstrm"},
        {AT_HWCAP, 3, "aes"},         {AT_HWCAP, 4, "pmull"},      {AT_HWCAP, 5, "sha1"},
        {AT_HWCAP, 6, "sha2"},        {AT_HWCAP, 7, "crc32"},      {AT_HWCAP, 8, "atomics"},
        {AT_HWCAP, 9, "fphp"},        {AT_HWCAP, 10, "asimdhp"},   {AT_HWCAP, 11, "cpuid"},
        {AT_HWCAP, 12, "asimdrdm"},   {AT_HWCAP, 13, "jscvt"},     {AT_HWCAP, 14, "fcma"},
        {AT_HWCAP, 15, "lrcpc"},      {AT_HWCAP, 16, "dcpop"},     {AT_HWCAP, 17, "sha3"},
        {AT_HWCAP, 18, "sm3"},        {AT_HWCAP, 19, "sm4"},       {AT_HWCAP, 20, "asimddp"},
        {AT_HWCAP, 21, "sha512"},     {AT_HWCAP, 22, "sve"},       {AT_HWCAP, 23, "asimdfhm"},
        {AT_HWCAP, 24, "dit"},        {AT_HWCAP, 25, "uscat"},     {AT_HWCAP, 26, "ilrcpc"},
        {AT_HWCAP, 27, "flagm"},      {AT_HWCAP, 28, "ssbs"},      {AT_HWCAP, 29, "sb"},
        {AT_HWCAP, 30, "paca"},       {AT_HWCAP, 31, "pacg"},      {AT_HWCAP2, 0, "dcpodp"},
        {AT_HWCAP2, 1, "sve2"},       {AT_HWCAP2, 2, "sveaes"},    {AT_HWCAP2, 3, "svepmull"},
        {AT_HWCAP2, 4, "svebitperm"}, {AT_HWCAP2, 5, "svesha3"},   {AT_HWCAP2, 6, "svesm4"},
        {AT_HWCAP2, 7, "flagm2"},     {AT_HWCAP2, 8, "frint"},     {AT_HWCAP2, 9, "svei8mm"},
        {AT_HWCAP2, 10, "svef32mm"},  {AT_HWCAP2, 11, "svef64mm"}, {AT_HWCAP2, 12, "svebf16"},
        {AT_HWCAP2, 13, "i8mm"},      {AT_HWCAP2, 14, "bf16"},     {AT_HWCAP2, 15, "dgh"},
        {AT_HWCAP2, 16, "rng"},       {AT_HWCAP2, 17, "bti"},      {AT_HWCAP2, 18, "mte"},
        {AT_HWCAP2, 19, "ecv"},       {AT_HWCAP2, 20, "afp"},      {AT_HWCAP2, 21, "rpres"},
        {AT_HWCAP2, 22, "mte3"},
};

} // namespace

// No range check is needed before the read: getauxval() gives 0 for an entry the kernel did not
// supply, which comes out as false. For "sve2" the second word is tested against 1 << 1, that is
// 2.
bool has_cpu_with_flag(const char *flag) {
        for (const CpuFlag &f : cpu_flags)
                if (streq(f.name, flag))
                        return getauxval(f.type) & (1UL << f.bit);
        // An unknown name is not an error; callers can't tell it from a feature that is absent.
        return false;
}

#else

// Other architectures have no table, so every name is answered with false, meaning "not known to
// be present". The parameter stays unnamed because it is not used.
bool has_cpu_with_flag(const char *) {
        return false;
}

#endif
