// PE executables read from a descriptor: headers, section table, named sections, the kind of image,
// and the image checksum, the Authenticode digest and the per-section digests of unified kernel images.
#include "pe-binary.h"

#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include "alloc-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "openssl-util.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"

// Parses PE images with positioned reads, so the descriptor's own file position is neither used
// nor moved. pe_load_headers() comes first and checks the sizes that the other functions rely on;
// its results go to pe_load_sections(), and both feed the lookups by name and the reads of section
// data. pe_checksum(), pe_hash() and uki_hash() take only a descriptor and load what they need
// themselves. Header fields stay little-endian in memory and are converted at each use. Buffers
// sit in owning wrappers and are released to the caller after the last check, so a failing public
// function leaves its outputs unwritten.
static_assert(sizeof(DosFileHeader) == 64 && offsetof(DosFileHeader, ExeHeader) == 0x3C);
// The structs are filled straight from file bytes, so padding or a moved field would shift
// everything after it. These checks stop the build in that case.
static_assert(sizeof(PeFileHeader) == 20 && offsetof(PeFileHeader, SizeOfOptionalHeader) == 16);
static_assert(offsetof(PeOptionalHeader, SizeOfHeaders) == 60 && offsetof(PeOptionalHeader, CheckSum) == 64 &&
              offsetof(PeOptionalHeader, Subsystem) == 68);
// The count is the last fixed field: PE32 ends at 92 + 4 = 96, PE32+ at 108 + 4 = 112. The struct
// has the larger size, so the data directories of a PE32 image begin inside it.
static_assert(offsetof(PeOptionalHeader, pe32.NumberOfRvaAndSizes) == 92 &&
              offsetof(PeOptionalHeader, pe32plus.NumberOfRvaAndSizes) == 108 && sizeof(PeOptionalHeader) == 112);
static_assert(offsetof(PeHeader, pe) == 4 && offsetof(PeHeader, optional) == 24);
static_assert(sizeof(PeSectionHeader) == 40 && offsetof(PeSectionHeader, PointerToRawData) == 20);

// The order must follow UnifiedSection, because uki_hash() uses the position of a name as its
// slot. A new enum value without a name here would leave a null pointer inside the range that
// uki_hash() searches.
extern "C" const char *const unified_sections[_UNIFIED_SECTION_MAX + 1] = {
        ".linux", ".osrel",  ".cmdline", ".initrd",  ".ucode",   ".splash", ".dtb",  ".uname",
        ".sbat",  ".pcrsig", ".pcrpkey", ".profile", ".dtbauto", ".hwids",  nullptr,
};

namespace {

// Bounds the memory for one read whatever size a header claims. It is even, so full chunks never
// split a 16-bit word in pe_checksum().
constexpr size_t CHUNK_SIZE = 64U * 1024U;
// The fixed part of the optional header in each form; the data directories follow it.
constexpr size_t PE32_FIXED_SIZE = 96, PE32PLUS_FIXED_SIZE = 112;
// Offsets from e_lfanew: CheckSum, and the certificate table directory entry in each form.
constexpr uint64_t CHECKSUM_OFFSET = offsetof(PeHeader, optional) + offsetof(PeOptionalHeader, CheckSum);
// Four 8-byte directories precede the entry: 24 + 96 + 4 * 8 = 152.
constexpr uint64_t CERTIFICATE_ENTRY_PE32 =
        offsetof(PeHeader, optional) + PE32_FIXED_SIZE + PE_DATA_DIRECTORY_CERTIFICATE_TABLE * sizeof(PeDataDirectory);
// The same sum with the longer fixed part: 24 + 112 + 4 * 8 = 168.
constexpr uint64_t CERTIFICATE_ENTRY_PE32PLUS = offsetof(PeHeader, optional) + PE32PLUS_FIXED_SIZE +
                                                PE_DATA_DIRECTORY_CERTIFICATE_TABLE * sizeof(PeDataDirectory);
static_assert(CHECKSUM_OFFSET == 88 && CERTIFICATE_ENTRY_PE32 == 152 && CERTIFICATE_ENTRY_PE32PLUS == 168);

#if defined(__aarch64__)
constexpr uint16_t NATIVE_MACHINE = 0xAA64;
#elif defined(__x86_64__)
constexpr uint16_t NATIVE_MACHINE = 0x8664;
#elif defined(__i386__)
constexpr uint16_t NATIVE_MACHINE = 0x014C;
#elif defined(__arm__)
constexpr uint16_t NATIVE_MACHINE = 0x01C2;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr uint16_t NATIVE_MACHINE = 0x5064;
#elif defined(__loongarch64)
constexpr uint16_t NATIVE_MACHINE = 0x6264;
#else
constexpr uint16_t NATIVE_MACHINE = 0; // no firmware image for this processor: nothing is native
#endif

using OwnedDosHeader = Owned<DosFileHeader, free>;
using OwnedPeHeader = Owned<PeHeader, free>;
using OwnedSections = Owned<PeSectionHeader, free>;
using OwnedBytes = Owned<uint8_t, free>;

// A positioned read of exactly n bytes: the byte count, or -errno.
ssize_t read_at(int fd, void *buf, size_t n, uint64_t offset) {
        ssize_t k = pread(fd, buf, n, static_cast<off_t>(offset));
        // A count below n is passed on as it is, not turned into an error. Callers compare it with
        // the size they asked for, and pe_checksum() takes 0 as the end of the file.
        return k < 0 ? -errno : k;
}

// Needs a header with a valid magic, since pe_header_is_64bit() asserts it.
uint32_t number_of_rva_and_sizes(const PeHeader *h) {
        return le32toh(pe_header_is_64bit(h) ? h->optional.pe32plus.NumberOfRvaAndSizes
                                             : h->optional.pe32.NumberOfRvaAndSizes);
}

uint64_t section_table_offset(const DosFileHeader *dos, const PeHeader *pe) {
        // The table follows the optional header at its stated size, not at sizeof(PeHeader). With
        // ExeHeader 128 and an optional header of 240 bytes it starts at 128 + 24 + 240 = 392. The
        // sum is made in 64 bits so that a large ExeHeader can't wrap.
        return uint64_t{le32toh(dos->ExeHeader)} + offsetof(PeHeader, optional) + le16toh(pe->pe.SizeOfOptionalHeader);
}

int section_offset_cmp(const PeSectionHeader *a, const PeSectionHeader *b) {
        // Sections without raw data may sort anywhere, as they add nothing to the digest.
        return CMP(le32toh(a->PointerToRawData), le32toh(b->PointerToRawData));
}

// Feeds length bytes at offset to the digest.
int hash_file(int fd, EVP_MD_CTX *ctx, uint64_t offset, uint64_t length) {
        log_debug("Hashing %" PRIu64 " @ %" PRIu64 " → %" PRIu64, length, offset, offset + length);
        // An empty range succeeds without a read, so its offset doesn't matter.
        if (length == 0)
                return 0;

        OwnedBytes buf{static_cast<uint8_t *>(malloc(std::min<uint64_t>(length, CHUNK_SIZE)))};
        if (!buf)
                return log_oom_debug();
        while (length > 0) {
                // A range of 150000 bytes goes in as 65536, 65536 and 18928.
                size_t m = std::min<uint64_t>(length, CHUNK_SIZE);
                ssize_t n = read_at(fd, buf.get(), m, offset);
                if (n < 0)
                        return log_debug_errno(n, "Failed to read file for hashing: %m");
                // The range comes from header fields and may run past the end of the file. That
                // has to fail, or the digest would cover less than the headers claim.
                if (static_cast<size_t>(n) != m)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Short read while hashing.");
                if (EVP_DigestUpdate(ctx, buf.get(), m) != 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Unable to hash data.");
                offset += m;
                length -= m;
        }
        return 0;
}

// Stands in for bytes that have no place in the file: 2500 zeroes go in as 1024, 1024 and 452.
int hash_zeroes(EVP_MD_CTX *ctx, uint64_t length) {
        static const uint8_t zeroes[1024] = {};
        while (length > 0) {
                size_t m = std::min<uint64_t>(length, sizeof zeroes);
                if (EVP_DigestUpdate(ctx, zeroes, m) != 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Unable to hash data.");
                length -= m;
        }
        return 0;
}

// When the section table fails to load, the headers already loaded stay in the caller's owners,
// which free them.
int load_all(int fd, OwnedDosHeader &dos, OwnedPeHeader &pe, OwnedSections &sections) {
        if (int r = pe_load_headers(fd, dos.put(), pe.put()); r < 0)
                return r;
        return pe_load_sections(fd, dos.get(), pe.get(), sections.put());
}

// Gives ctx a fresh context ready for EVP_DigestUpdate(). uki_hash() calls it once per section so
// that no digest carries over into the next.
int new_digest(const EVP_MD *md, OwnedEvpMdCtx &ctx) {
        ctx.reset(EVP_MD_CTX_new());
        if (!ctx)
                return log_oom_debug();
        if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to allocate message digest.");
        return 0;
}

} // namespace

// Reads in three steps, each located by the one before: the DOS header at 0, the signature and
// file header at ExeHeader, then the optional header with the size the file header gives. A header
// that passes has a known magic and a directory count that fits its allocation, which the
// functions below take for granted.
int pe_load_headers(int fd, DosFileHeader **ret_dos_header, PeHeader **ret_pe_header) {
        assert_se(fd >= 0);

        OwnedDosHeader dos{static_cast<DosFileHeader *>(malloc(sizeof(DosFileHeader)))};
        if (!dos)
                return log_oom_debug();
        ssize_t n = read_at(fd, dos.get(), sizeof(DosFileHeader), 0);
        if (n < 0)
                return log_debug_errno(n, "Failed to read DOS header: %m");
        if (static_cast<size_t>(n) != sizeof(DosFileHeader))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Short read while reading MZ executable header.");
        if (memcmp(dos->Magic, "MZ", 2) != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "File lacks MZ executable header.");

        // The value isn't checked itself; a wrong one shows up as a short read or a missing
        // signature.
        uint64_t nt_offset = le32toh(dos->ExeHeader);
        // Zero-filled: a short optional header must not leave NumberOfRvaAndSizes unread memory.
        OwnedPeHeader pe{static_cast<PeHeader *>(calloc(1, sizeof(PeHeader)))};
        if (!pe)
                return log_oom_debug();
        constexpr size_t fixed = offsetof(PeHeader, optional);
        n = read_at(fd, pe.get(), fixed, nt_offset);
        if (n < 0)
                return log_debug_errno(n, "Failed to read PE executable header: %m");
        if (static_cast<size_t>(n) != fixed)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Short read while reading PE executable header.");
        if (memcmp(pe->signature, "PE\0\0", 4) != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "File lacks PE executable header.");

        size_t optional_size = le16toh(pe->pe.SizeOfOptionalHeader);
        // Only asks for enough to hold Magic. A 2-byte header with the PE32 magic passes here,
        // finds a count of 0 in the zero-filled rest and fails below, where 96 bytes are expected.
        if (optional_size < sizeof(uint16_t))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Optional header size too short for magic.");

        // Never less than the struct's 136 bytes, so that each field can be accessed. A PE32
        // header without directories needs only 24 + 96 = 120, while a 240-byte optional header
        // makes it 264.
        size_t total = std::max(sizeof(PeHeader), fixed + optional_size);
        if (total > sizeof(PeHeader)) {
                // On failure the old block is still valid and pe frees it. On success realloc()
                // has already dealt with the old block, so pe must let go of that pointer before
                // it takes the new one, or it would be freed twice.
                auto *grown = static_cast<PeHeader *>(realloc(pe.get(), total));
                if (!grown)
                        return log_oom_debug();
                (void) pe.release();
                pe.reset(grown);
                memset(reinterpret_cast<uint8_t *>(grown) + sizeof(PeHeader), 0, total - sizeof(PeHeader));
        }
        n = read_at(fd, &pe->optional, optional_size, nt_offset + fixed);
        if (n < 0)
                return log_debug_errno(n, "Failed to read PE executable optional header: %m");
        if (static_cast<size_t>(n) != optional_size)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Short read while reading PE executable optional header.");

        // This check has to come before number_of_rva_and_sizes(), which asserts on an unknown
        // magic.
        uint16_t magic = le16toh(pe->optional.Magic);
        if (!IN_SET(magic, PE_MAGIC_PE32, PE_MAGIC_PE32PLUS))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Optional header magic invalid.");
        // A PE32+ image with 16 directories needs 112 + 16 * 8 = 240 bytes. The product is 64 bits
        // wide, so a huge count can't wrap to a matching size. Equality guarantees that each index
        // below the count lies within the allocation.
        uint64_t expected = (magic == PE_MAGIC_PE32PLUS ? PE32PLUS_FIXED_SIZE : PE32_FIXED_SIZE) +
                            uint64_t{sizeof(PeDataDirectory)} * number_of_rva_and_sizes(pe.get());
        if (optional_size != expected)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Optional header size mismatch.");

        if (ret_dos_header)
                *ret_dos_header = dos.release();
        if (ret_pe_header)
                *ret_pe_header = pe.release();
        return 0;
}

// Both headers must come from the same image, as the place of the table depends on one and its
// length on both the count and the file.
int pe_load_sections(int fd, const DosFileHeader *dos_header, const PeHeader *pe_header,
                     PeSectionHeader **ret_sections) {
        assert_se(fd >= 0);
        assert_se(dos_header);
        assert_se(pe_header);

        size_t count = le16toh(pe_header->pe.NumberOfSections);
        // The count has 16 bits, so the table takes at most 65535 * 40 = 2621400 bytes.
        size_t size = count * sizeof(PeSectionHeader);
        // One byte at least, so that an image without sections still hands out a table.
        OwnedSections sections{static_cast<PeSectionHeader *>(malloc(std::max<size_t>(size, 1)))};
        if (!sections)
                return log_oom_debug();
        ssize_t n = read_at(fd, sections.get(), size, section_table_offset(dos_header, pe_header));
        if (n < 0)
                return log_debug_errno(n, "Failed to read section table: %m");
        if (static_cast<size_t>(n) != size)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Short read while reading section table.");

        if (ret_sections)
                *ret_sections = sections.release();
        return 0;
}

// An unknown magic aborts instead of returning an error, so pass only headers that went through
// pe_load_headers().
bool pe_header_is_64bit(const PeHeader *h) {
        assert_se(h);
        uint16_t magic = le16toh(h->optional.Magic);
        if (magic == PE_MAGIC_PE32PLUS)
                return true;
        assert_se(magic == PE_MAGIC_PE32);
        return false;
}

const PeDataDirectory *pe_header_get_data_directory(const PeHeader *h, size_t index) {
        assert_se(h);
        // The certificate table has index 4, so the header must count at least five directories to
        // have it.
        if (index >= number_of_rva_and_sizes(h))
                return nullptr;
        // The result points into the header's own allocation: it must not be freed, and it is
        // valid only as long as h is.
        const uint8_t *base = reinterpret_cast<const uint8_t *>(&h->optional) +
                              (pe_header_is_64bit(h) ? PE32PLUS_FIXED_SIZE : PE32_FIXED_SIZE);
        return reinterpret_cast<const PeDataDirectory *>(base) + index;
}

bool pe_is_native(const PeHeader *h) {
        assert_se(h);
        // Without the test for 0, an image whose Machine field is 0 would count as native on a
        // processor that has no value above.
        return NATIVE_MACHINE != 0 && le16toh(h->pe.Machine) == NATIVE_MACHINE;
}

const PeSectionHeader *pe_section_table_find(const PeSectionHeader *sections, size_t n_sections, const char *name) {
        assert_se(sections || n_sections == 0);
        assert_se(name);

        size_t n = strlen(name);
        // No 8-byte field can hold a longer name. Leaving here also keeps the memcmp() below
        // within the field.
        if (n > sizeof(sections->Name))
                return nullptr;
        for (size_t i = 0; i < n_sections; i++) {
                const uint8_t *field = sections[i].Name;
                // The rest of the field must be zero, or a search for ".dtb" would also find
                // ".dtbauto". A name of eight characters such as ".cmdline" has no rest to check.
                if (memcmp(field, name, n) == 0 &&
                    std::all_of(field + n, field + sizeof(sections[i].Name), [](uint8_t b) { return b == 0; }))
                        return sections + i;
        }
        return nullptr;
}

const PeSectionHeader *pe_header_find_section(const PeHeader *pe_header, const PeSectionHeader *sections,
                                              const char *name) {
        assert_se(pe_header);
        // The table must hold as many entries as this header counts, since the search trusts that
        // number.
        return pe_section_table_find(sections, le16toh(pe_header->pe.NumberOfSections), name);
}

// An image with .linux but no .osrel is neither this nor an addon, and no image is both, because
// pe_is_addon() refuses .linux.
bool pe_is_uki(const PeHeader *pe_header, const PeSectionHeader *sections) {
        assert_se(pe_header);
        return le16toh(pe_header->optional.Subsystem) == PE_SUBSYSTEM_EFI_APPLICATION &&
               pe_header_find_section(pe_header, sections, ".osrel") &&
               pe_header_find_section(pe_header, sections, ".linux");
}

bool pe_is_addon(const PeHeader *pe_header, const PeSectionHeader *sections) {
        assert_se(pe_header);
        if (le16toh(pe_header->optional.Subsystem) != PE_SUBSYSTEM_EFI_APPLICATION ||
            pe_header_find_section(pe_header, sections, ".linux"))
                return false;
        // One of these is enough. A unified kernel image may carry them too, which is why .linux
        // is ruled out first.
        for (const char *name : {".cmdline", ".dtb", ".initrd", ".ucode"})
                if (pe_header_find_section(pe_header, sections, name))
                        return true;
        return false;
}

int pe_read_section_data(int fd, const PeSectionHeader *section, size_t max_size, void **ret, size_t *ret_size) {
        assert_se(fd >= 0);
        assert_se(section);

        size_t length = le32toh(section->VirtualSize);
        // VirtualSize comes from the file and can reach almost 4 GiB, so the limit is applied
        // before memory is allocated. The second test keeps length + 1 from wrapping where size_t
        // has 32 bits.
        if (length > max_size || length > static_cast<size_t>(std::numeric_limits<ssize_t>::max()))
                return -E2BIG;

        OwnedBytes data{static_cast<uint8_t *>(malloc(length + 1))};
        if (!data)
                return log_oom_debug();
        // Bytes past the raw data belong to whatever follows in the file: in memory they are zero.
        size_t raw = std::min<size_t>(length, le32toh(section->SizeOfRawData));
        // With a VirtualSize of 100 and 512 raw bytes, only 100 are read; the others are not part
        // of the section's contents.
        ssize_t n = read_at(fd, data.get(), raw, le32toh(section->PointerToRawData));
        if (n < 0)
                return n;
        if (static_cast<size_t>(n) != raw)
                return -EIO;
        // With a VirtualSize of 600 and 512 raw bytes this clears 88 bytes and the one extra byte
        // for the closing NUL.
        memset(data.get() + raw, 0, length - raw + 1);

        // A caller that doesn't get the size sees only the text up to the first NUL, so anything
        // hidden behind it is refused: "a\0\0" passes, "a\0b" gives -EBADMSG.
        if (!ret_size) {
                const uint8_t *begin = data.get(), *end = begin + length;
                const uint8_t *nul = static_cast<const uint8_t *>(memchr(begin, 0, length));
                if (nul && !std::all_of(nul, end, [](uint8_t b) { return b == 0; }))
                        return -EBADMSG;
        }

        // With a null ret the section is still read and checked, and the buffer is freed on
        // return.
        if (ret)
                *ret = data.release();
        if (ret_size)
                *ret_size = length;
        return 0;
}

int pe_read_section_data_by_name(int fd, const PeHeader *pe_header, const PeSectionHeader *sections, const char *name,
                                 size_t max_size, void **ret, size_t *ret_size) {
        const PeSectionHeader *section = pe_header_find_section(pe_header, sections, name);
        if (!section)
                return -ENXIO;
        return pe_read_section_data(fd, section, max_size, ret, ret_size);
}

// Adds up the file as little-endian 16-bit words, folding carries back into the low 16 bits, then
// adds the file size unfolded, so the result can exceed 16 bits.
int pe_checksum(int fd, uint32_t *ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return log_debug_errno(errno, "Failed to stat file: %m");

        OwnedDosHeader dos;
        OwnedPeHeader pe;
        if (int r = pe_load_headers(fd, dos.put(), pe.put()); r < 0)
                return r;
        uint64_t checksum_at = uint64_t{le32toh(dos->ExeHeader)} + CHECKSUM_OFFSET;

        OwnedBytes buf{static_cast<uint8_t *>(malloc(CHUNK_SIZE))};
        if (!buf)
                return log_oom_debug();
        uint32_t sum = 0;
        for (uint64_t offset = 0;;) {
                ssize_t n = read_at(fd, buf.get(), CHUNK_SIZE, offset);
                if (n < 0)
                        return log_debug_errno(n, "Failed to read from PE file: %m");
                if (n == 0)
                        break;
                // An odd count leaves half a word that can't be added.
                if (n % 2 != 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Short read from PE file");
                for (ssize_t i = 0; i < n; i += 2) {
                        uint64_t at = offset + static_cast<uint64_t>(i);
                        // Words that start inside the stored CheckSum are skipped, so the result
                        // doesn't depend on the value it is compared with.
                        if (at >= checksum_at && at < checksum_at + sizeof(uint32_t))
                                continue;
                        // Built byte by byte, so the host's byte order doesn't matter: 0x34 0x12
                        // gives 0x1234.
                        sum += uint32_t{buf.get()[i]} | uint32_t{buf.get()[i + 1]} << 8;
                        // Folding each time keeps the sum from overflowing: 0xFFFF + 2 = 0x10001
                        // becomes 1 + 1 = 2.
                        sum = (sum & 0xFFFF) + (sum >> 16);
                }
                offset += static_cast<uint64_t>(n);
        }
        sum = (sum & 0xFFFF) + (sum >> 16);
        *ret = sum + static_cast<uint32_t>(st.st_size);
        return 0;
}

// Hashes the headers in three pieces, then the sections in file order, then what trails them
// except the certificates. The gaps are CheckSum and the certificate table entry, which signing
// changes, so a signature doesn't alter the digest it covers.
int pe_hash(int fd, const EVP_MD *md, void **ret_hash, size_t *ret_hash_size) {
        assert_se(fd >= 0);
        assert_se(md);
        assert_se(ret_hash);
        assert_se(ret_hash_size);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return log_debug_errno(errno, "Failed to stat file: %m");
        // The steps at the end calculate with st_size, which gives the length of the contents only
        // for a regular file.
        if (int r = stat_verify_regular(&st); r < 0)
                return log_debug_errno(r, "Not a regular file: %m");

        OwnedDosHeader dos;
        OwnedPeHeader pe;
        OwnedSections sections;
        if (int r = load_all(fd, dos, pe, sections); r < 0)
                return r;

        const PeDataDirectory *certificates =
                pe_header_get_data_directory(pe.get(), PE_DATA_DIRECTORY_CERTIFICATE_TABLE);
        // An entry with Size 0 is accepted, so an unsigned image can be hashed; only a header with
        // too few directories to have the entry is refused.
        if (!certificates)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "File lacks certificate table.");

        OwnedEvpMdCtx ctx;
        if (int r = new_digest(md, ctx); r < 0)
                return r;

        uint64_t e = le32toh(dos->ExeHeader);
        // For a PE32+ image with ExeHeader 128, CheckSum takes bytes 216 to 219 and the entry
        // bytes 296 to 303. The three pieces are then 0 to 215, 220 to 295, and 304 up to
        // SizeOfHeaders.
        uint64_t c = e + (pe_header_is_64bit(pe.get()) ? CERTIFICATE_ENTRY_PE32PLUS : CERTIFICATE_ENTRY_PE32);
        uint64_t size_of_headers = le32toh(pe->optional.SizeOfHeaders);
        // Keeps the length of the third piece from wrapping below zero.
        if (size_of_headers < c + sizeof(PeDataDirectory))
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "SizeOfHeaders too short.");

        if (int r = hash_file(fd, ctx.get(), 0, e + CHECKSUM_OFFSET); r < 0)
                return r;
        if (int r = hash_file(fd, ctx.get(), e + CHECKSUM_OFFSET + sizeof(uint32_t), c - (e + CHECKSUM_OFFSET + 4));
            r < 0)
                return r;
        if (int r = hash_file(fd, ctx.get(), c + sizeof(PeDataDirectory),
                              size_of_headers - (c + sizeof(PeDataDirectory)));
            r < 0)
                return r;

        size_t n_sections = le16toh(pe->pe.NumberOfSections);
        // The digest depends on the order of the data, and the table need not list sections by
        // offset. Only the loaded copy is reordered.
        typed_qsort(sections.get(), n_sections, section_offset_cmp);
        // Counts the bytes of the headers and sections; the total then serves as the offset where
        // trailing data begins.
        uint64_t hashed = size_of_headers;
        for (size_t i = 0; i < n_sections; i++) {
                const PeSectionHeader &s = sections.get()[i];
                if (int r = hash_file(fd, ctx.get(), le32toh(s.PointerToRawData), le32toh(s.SizeOfRawData)); r < 0)
                        return r;
                hashed += le32toh(s.SizeOfRawData);
        }

        uint64_t file_size = static_cast<uint64_t>(st.st_size);
        if (file_size > hashed) {
                uint64_t certificates_size = le32toh(certificates->Size);
                // The certificates are taken to be the last bytes of the file. With 10000 bytes,
                // 9000 hashed and 600 of certificates, the 400 bytes at 9000 are hashed; with more
                // than 1000 of certificates the length would wrap.
                if (file_size - hashed < certificates_size)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "No space for certificate table, refusing.");
                if (int r = hash_file(fd, ctx.get(), hashed, file_size - certificates_size - hashed); r < 0)
                        return r;
                // Pads to a multiple of 8 by the size of the whole file: 1003 bytes leave 3 over,
                // so 5 zeroes follow. Nothing is padded when no data trails the sections.
                if (file_size % 8 != 0)
                        if (int r = hash_zeroes(ctx.get(), 8 - file_size % 8); r < 0)
                                return r;
        }

        int size = EVP_MD_CTX_get_size(ctx.get());
        if (size <= 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to get hash size.");
        OwnedBytes hash{static_cast<uint8_t *>(malloc(static_cast<size_t>(size)))};
        if (!hash)
                return log_oom_debug();
        unsigned got;
        if (EVP_DigestFinal_ex(ctx.get(), hash.get(), &got) != 1)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to finalize hash function.");
        assert_se(got == static_cast<unsigned>(size));

        *ret_hash = hash.release();
        *ret_hash_size = static_cast<size_t>(size);
        return 0;
}

int uki_hash(int fd, const EVP_MD *md, void *ret_hashes[_UNIFIED_SECTION_MAX], size_t *ret_hash_size) {
        assert_se(fd >= 0);
        assert_se(md);
        assert_se(ret_hashes);
        assert_se(ret_hash_size);

        OwnedDosHeader dos;
        OwnedPeHeader pe;
        OwnedSections sections;
        if (int r = load_all(fd, dos, pe, sections); r < 0)
                return r;

        int size = EVP_MD_get_size(md);
        if (size <= 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to get hash size.");

        // Owners hold the digests until all sections are done, so an error halfway frees those
        // already made.
        std::array<OwnedBytes, _UNIFIED_SECTION_MAX> hashes;
        for (size_t i = 0; i < le16toh(pe->pe.NumberOfSections); i++) {
                const PeSectionHeader &s = sections.get()[i];
                // The extra byte ends a name that fills all eight, such as ".cmdline", which has
                // no NUL in the file.
                char name[sizeof(s.Name) + 1] = {};
                memcpy(name, s.Name, sizeof(s.Name));

                const char *const *known = std::find_if(unified_sections, unified_sections + _UNIFIED_SECTION_MAX,
                                                        [&](const char *u) { return streq(u, name); });
                // Sections with other names are passed over without an error and leave no trace in
                // the result.
                if (known == unified_sections + _UNIFIED_SECTION_MAX)
                        continue;
                OwnedBytes &slot = hashes[static_cast<size_t>(known - unified_sections)];
                // A filled slot means the name came up before. With two sections of one name, a
                // single digest could not stand for both.
                if (slot)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Duplicate section");

                OwnedEvpMdCtx ctx;
                if (int r = new_digest(md, ctx); r < 0)
                        return r;
                // Raw data beyond VirtualSize is left out: 1000 virtual and 1024 raw bytes hash
                // 1000. The other way round, 5000 virtual and 4096 raw bytes hash 4096 and then
                // 904 zeroes, the same bytes that pe_read_section_data() returns.
                uint32_t virtual_size = le32toh(s.VirtualSize), raw_size = le32toh(s.SizeOfRawData);
                if (int r = hash_file(fd, ctx.get(), le32toh(s.PointerToRawData), std::min(virtual_size, raw_size));
                    r < 0)
                        return r;
                if (raw_size < virtual_size)
                        if (int r = hash_zeroes(ctx.get(), virtual_size - raw_size); r < 0)
                                return r;

                slot.reset(static_cast<uint8_t *>(malloc(static_cast<size_t>(size))));
                if (!slot)
                        return log_oom_debug();
                if (EVP_DigestFinal_ex(ctx.get(), slot.get(), nullptr) != 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to finalize hash function.");

                // The hex text serves only the log, so it is built only when it will be shown, and
                // running out of memory for it doesn't fail the call.
                if (log_get_max_level() >= LOG_DEBUG) {
                        OwnedStr hex{hexmem(slot.get(), static_cast<size_t>(size))};
                        log_debug("Section %s with %s is %s.", name, EVP_MD_get0_name(md), hex ? hex.get() : "n/a");
                }
        }

        // Each slot is overwritten, with NULL for an absent section, so the caller needn't clear
        // the array but must free() the digests.
        for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++)
                ret_hashes[i] = hashes[i].release();
        *ret_hash_size = static_cast<size_t>(size);
        return 0;
}
