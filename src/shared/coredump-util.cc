// Core dump filter names and settings, the system-wide switch, the dumpable flag, and the identity in an
// auxiliary vector.
#include "coredump-util.h"

#include <elf.h>
#include <inttypes.h>
#include <string.h>
#include <sys/prctl.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fileio.h"
#include "log.h"
#include "parse-util.h"
#include "string-table.h"
#include "string-util.h"
#include "virt.h"

namespace {

// Designated initializers tie each name to its bit number, so the lookups stay right if lines are
// reordered. A new enum bit needs an entry here too, or its slot stays null.
const char *const coredump_filter_table[_COREDUMP_FILTER_MAX] = {
        [COREDUMP_FILTER_PRIVATE_ANONYMOUS] = "private-anonymous",
        [COREDUMP_FILTER_SHARED_ANONYMOUS] = "shared-anonymous",
        [COREDUMP_FILTER_PRIVATE_FILE_BACKED] = "private-file-backed",
        [COREDUMP_FILTER_SHARED_FILE_BACKED] = "shared-file-backed",
        [COREDUMP_FILTER_ELF_HEADERS] = "elf-headers",
        [COREDUMP_FILTER_PRIVATE_HUGE] = "private-huge",
        [COREDUMP_FILTER_SHARED_HUGE] = "shared-huge",
        [COREDUMP_FILTER_PRIVATE_DAX] = "private-dax",
        [COREDUMP_FILTER_SHARED_DAX] = "shared-dax",
};

// Shared by both ways a vector can lack its end: the data runs out, or an AT_NULL entry carries a
// nonzero value.
int auxv_not_terminated(int log_level) {
        return log_full_errno(log_level, SYNTHETIC_ERRNO(ENODATA),
                              "AT_NULL terminator not found, cannot parse auxv structure.");
}

// Walks the (type, value) pairs of an auxiliary vector of one word size.
template <class Word>
int parse_auxv_words(int log_level, const uint8_t *p, size_t size_bytes, int *ret_at_secure, uid_t *ret_uid,
                     uid_t *ret_euid, gid_t *ret_gid, gid_t *ret_egid) {
        // One entry is 8 bytes for 32-bit words and 16 for 64-bit ones. A 64-bit vector of 40
        // bytes leaves a remainder of 8 and is refused before any result is written.
        constexpr size_t pair = 2 * sizeof(Word);
        if (size_bytes % pair != 0)
                return log_full_errno(log_level, SYNTHETIC_ERRNO(EIO), "Incomplete auxv structure (%zu bytes).",
                                      size_bytes);

        // The remainder check above guarantees that a whole entry is left at each step, so the two
        // copies below stay inside the buffer. A size of 0 skips the loop and ends in -ENODATA.
        for (size_t i = 0; i < size_bytes; i += pair) {
                Word type, value;
                // The buffer may be a byte stream read from /proc, with no alignment to rely on.
                memcpy(&type, p + i, sizeof type);
                memcpy(&value, p + i + sizeof type, sizeof value);

                switch (type) {
                case AT_UID:
                        *ret_uid = static_cast<uid_t>(value);
                        break;
                case AT_EUID:
                        *ret_euid = static_cast<uid_t>(value);
                        break;
                case AT_GID:
                        *ret_gid = static_cast<gid_t>(value);
                        break;
                case AT_EGID:
                        *ret_egid = static_cast<gid_t>(value);
                        break;
                // The value is reduced to 0 or 1, whatever nonzero number the vector holds.
                case AT_SECURE:
                        *ret_at_secure = value != 0;
                        break;
                case AT_NULL:
                        // Reading stops here, so entries behind the terminator are ignored.
                        return value == 0 ? 0 : auxv_not_terminated(log_level);
                default:
                        break;
                }
        }
        return auxv_not_terminated(log_level);
}

} // namespace

// Generates the two lookup functions that the header declares. It stands outside the anonymous
// namespace because other files link against them.
DEFINE_STRING_TABLE_LOOKUP(coredump_filter, CoredumpFilter, coredump_filter_table)

int coredump_filter_mask_from_string(const char *s, uint64_t *ret) {
        assert_return(s, -EINVAL);
        assert_return(ret, -EINVAL);

        // The mask is gathered in a local, so a bad word late in the string leaves the caller's
        // value untouched. For example, "private-anonymous elf-headers 40" gives 0x1 | 0x10 | 0x40
        // = 0x51.
        uint64_t m = 0;
        for (const char *p = s;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags{});
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                if (streq(word.get(), "default")) {
                        m |= COREDUMP_FILTER_MASK_DEFAULT;
                        continue;
                }
                if (streq(word.get(), "all")) {
                        // This assigns where the other words OR, but words after it still add
                        // bits: "all 100000000" gives 0x1ffffffff.
                        m = COREDUMP_FILTER_MASK_ALL;
                        continue;
                }
                // Bit 0 is a valid result, so the test must be >= 0; an unknown name comes back
                // negative and falls through to the number parser.
                if (CoredumpFilter f = coredump_filter_from_string(word.get()); f >= 0) {
                        m |= UINT64_C(1) << f;
                        continue;
                }

                unsigned long long x;
                // The base is fixed at 16, so "10" means bit 4 and not ten. A misspelled name also
                // ends up here, and its parse error is what the caller gets.
                if (int k = safe_atollu_full(word.get(), 16, &x); k < 0)
                        return k;
                m |= x;
        }

        *ret = m;
        return 0;
}

int set_coredump_filter(uint64_t value) {
        // The kernel picks the base from the prefix: without "0x", a mask of 0x33 would be read as
        // decimal 33.
        return write_string_filef("/proc/self/coredump_filter",
                                  WRITE_STRING_FILE_UNBUFFERED | WRITE_STRING_FILE_VERIFY_ON_FAILURE, "0x%" PRIx64,
                                  value);
}

void disable_coredumps(void) {
        // Only a positive answer counts as a container. If detection fails with a negative value,
        // the pattern is still written.
        if (detect_container() > 0)
                return;

        if (int r = write_string_file("/proc/sys/kernel/core_pattern", "|/bin/false", WRITE_STRING_FILE_UNBUFFERED);
            r < 0)
                log_debug_errno(r, "Failed to turn off coredumps, ignoring: %m");
}

int set_dumpable(int mode) {
        // prctl() is variadic and reads its arguments as unsigned long, hence the cast and the UL
        // zeros; plain ints could leave the upper half undefined.
        if (prctl(PR_SET_DUMPABLE, static_cast<unsigned long>(mode), 0UL, 0UL, 0UL) < 0)
                return -errno;
        return 0;
}

int parse_auxv(int log_level, uint8_t elf_class, const void *auxv, size_t size_bytes, int *ret_at_secure,
               uid_t *ret_uid, uid_t *ret_euid, gid_t *ret_gid, gid_t *ret_egid) {
        // A null vector is accepted only with size 0, which then fails as unterminated without the
        // pointer being read.
        assert_se(auxv || size_bytes == 0);
        assert_se(ret_at_secure);
        assert_se(ret_uid);
        assert_se(ret_euid);
        assert_se(ret_gid);
        assert_se(ret_egid);

        const auto *p = static_cast<const uint8_t *>(auxv);
        // The class is that of the process the vector belongs to, not of this program: a 64-bit
        // build must still read the 4-byte words of a 32-bit process.
        switch (elf_class) {
        case ELFCLASS32:
                return parse_auxv_words<uint32_t>(log_level, p, size_bytes, ret_at_secure, ret_uid, ret_euid, ret_gid,
                                                  ret_egid);
        case ELFCLASS64:
                return parse_auxv_words<uint64_t>(log_level, p, size_bytes, ret_at_secure, ret_uid, ret_euid, ret_gid,
                                                  ret_egid);
        default:
                return log_full_errno(log_level, SYNTHETIC_ERRNO(EPROTONOSUPPORT), "Unknown ELF class %d.", elf_class);
        }
}
