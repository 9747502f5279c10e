// PE executables read from a descriptor: headers, section table, named sections, the kind of image,
// and the image checksum, the Authenticode digest and the per-section digests of unified kernel images.
#pragma once

#include <openssl/evp.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// All fields are little-endian as stored in the file.
typedef struct DosFileHeader {
        uint8_t Magic[2];
        uint16_t unused[29];
        uint32_t ExeHeader; // e_lfanew: the file offset of the NT header
} DosFileHeader;

typedef struct PeFileHeader {
        uint16_t Machine;
        uint16_t NumberOfSections;
        uint32_t TimeDateStamp;
        uint32_t PointerToSymbolTable;
        uint32_t NumberOfSymbols;
        uint16_t SizeOfOptionalHeader;
        uint16_t Characteristics;
} PeFileHeader;

typedef struct PeDataDirectory {
        uint32_t VirtualAddress;
        uint32_t Size;
} PeDataDirectory;

// The optional header in both forms: the fields up to Subsystem and the rest of the fixed part
// are shared, the stack and heap sizes differ in width.
typedef struct PeOptionalHeader {
        uint16_t Magic;
        uint8_t MajorLinkerVersion;
        uint8_t MinorLinkerVersion;
        uint32_t SizeOfCode;
        uint32_t SizeOfInitializedData;
        uint32_t SizeOfUninitializedData;
        uint32_t AddressOfEntryPoint;
        uint32_t BaseOfCode;
        uint32_t BaseOfData; // PE32+: the upper half of ImageBase
        uint32_t ImageBase;
        uint32_t SectionAlignment;
        uint32_t FileAlignment;
        uint16_t MajorOperatingSystemVersion;
        uint16_t MinorOperatingSystemVersion;
        uint16_t MajorImageVersion;
        uint16_t MinorImageVersion;
        uint16_t MajorSubsystemVersion;
        uint16_t MinorSubsystemVersion;
        uint32_t Win32VersionValue;
        uint32_t SizeOfImage;
        uint32_t SizeOfHeaders;
        uint32_t CheckSum;
        uint16_t Subsystem;
        uint16_t DllCharacteristics;
        union {
                struct {
                        uint32_t SizeOfStackReserve;
                        uint32_t SizeOfStackCommit;
                        uint32_t SizeOfHeapReserve;
                        uint32_t SizeOfHeapCommit;
                        uint32_t LoaderFlags;
                        uint32_t NumberOfRvaAndSizes;
                } pe32;
                struct {
                        uint32_t SizeOfStackReserve[2];
                        uint32_t SizeOfStackCommit[2];
                        uint32_t SizeOfHeapReserve[2];
                        uint32_t SizeOfHeapCommit[2];
                        uint32_t LoaderFlags;
                        uint32_t NumberOfRvaAndSizes;
                } pe32plus;
        };
        // The data directories follow at offset 96 (PE32) or 112 (PE32+).
} PeOptionalHeader;

// The NT header as loaded; the allocation holds all of SizeOfOptionalHeader, so the data
// directories can be reached behind the fixed part.
typedef struct PeHeader {
        uint8_t signature[4];
        PeFileHeader pe;
        PeOptionalHeader optional;
} PeHeader;

typedef struct PeSectionHeader {
        uint8_t Name[8];
        uint32_t VirtualSize;
        uint32_t VirtualAddress;
        uint32_t SizeOfRawData;
        uint32_t PointerToRawData;
        uint32_t PointerToRelocations;
        uint32_t PointerToLinenumbers;
        uint16_t NumberOfRelocations;
        uint16_t NumberOfLinenumbers;
        uint32_t Characteristics;
} PeSectionHeader;

#define PE_MAGIC_PE32 UINT16_C(0x010B)
#define PE_MAGIC_PE32PLUS UINT16_C(0x020B)
#define PE_SUBSYSTEM_EFI_APPLICATION UINT16_C(10)
#define PE_DATA_DIRECTORY_CERTIFICATE_TABLE 4U

// The sections of a unified kernel image; the index of a name is its slot in uki_hash().
typedef enum UnifiedSection {
        UNIFIED_SECTION_LINUX,
        UNIFIED_SECTION_OSREL,
        UNIFIED_SECTION_CMDLINE,
        UNIFIED_SECTION_INITRD,
        UNIFIED_SECTION_UCODE,
        UNIFIED_SECTION_SPLASH,
        UNIFIED_SECTION_DTB,
        UNIFIED_SECTION_UNAME,
        UNIFIED_SECTION_SBAT,
        UNIFIED_SECTION_PCRSIG,
        UNIFIED_SECTION_PCRPKEY,
        UNIFIED_SECTION_PROFILE,
        UNIFIED_SECTION_DTBAUTO,
        UNIFIED_SECTION_HWIDS,
        _UNIFIED_SECTION_MAX,
} UnifiedSection;

#ifdef __cplusplus
extern "C" {
#endif

// The names by UnifiedSection, NULL-terminated.
extern const char *const unified_sections[_UNIFIED_SECTION_MAX + 1];

// Reads the DOS header and the NT header; either output may be NULL. Returns 0, -EBADMSG for a
// file that is no PE executable or is malformed, -ENOMEM, or -errno of the reads.
int pe_load_headers(int fd, DosFileHeader **ret_dos_header, PeHeader **ret_pe_header);
// Reads the section table (an array of pe->pe.NumberOfSections headers). Returns 0, -EBADMSG for a
// short table, -ENOMEM, or -errno.
int pe_load_sections(int fd, const DosFileHeader *dos_header, const PeHeader *pe_header,
                     PeSectionHeader **ret_sections);

bool pe_header_is_64bit(const PeHeader *h);
// The index-th data directory, or NULL when the header has fewer.
const PeDataDirectory *pe_header_get_data_directory(const PeHeader *h, size_t index);
// Whether the image is built for the processor this library runs on.
bool pe_is_native(const PeHeader *h);

// The first section whose 8-byte name is exactly name, NUL-padded; NULL when there is none.
const PeSectionHeader *pe_section_table_find(const PeSectionHeader *sections, size_t n_sections, const char *name);
const PeSectionHeader *pe_header_find_section(const PeHeader *pe_header, const PeSectionHeader *sections,
                                              const char *name);

bool pe_is_uki(const PeHeader *pe_header, const PeSectionHeader *sections);
bool pe_is_addon(const PeHeader *pe_header, const PeSectionHeader *sections);

// Reads a section as laid out in memory (VirtualSize bytes, zero-filled past its raw data), with a
// NUL after it. Without ret_size the data must be text: only NULs may follow a NUL. Returns 0,
// -E2BIG above max_size, -EIO for a short read, -EBADMSG for text that isn't, -ENOMEM, or -errno.
int pe_read_section_data(int fd, const PeSectionHeader *section, size_t max_size, void **ret, size_t *ret_size);
// As pe_read_section_data() for the named section; -ENXIO when there is none.
int pe_read_section_data_by_name(int fd, const PeHeader *pe_header, const PeSectionHeader *sections, const char *name,
                                 size_t max_size, void **ret, size_t *ret_size);

// The PE image checksum of the whole file. Returns 0, -EIO for a file of odd length, the errors of
// pe_load_headers(), or -errno.
int pe_checksum(int fd, uint32_t *ret);
// The Authenticode digest of the image (newly allocated). Returns 0, -EBADMSG for an image without
// a certificate table entry or with inconsistent sizes, -ENOTRECOVERABLE when the digest fails,
// -ENOMEM, or -errno.
int pe_hash(int fd, const EVP_MD *md, void **ret_hash, size_t *ret_hash_size);
// One digest per unified kernel image section over its VirtualSize bytes, indexed by UnifiedSection;
// absent sections stay NULL. Returns 0, -EBADMSG for a duplicate section, or the errors of pe_hash().
int uki_hash(int fd, const EVP_MD *md, void *ret_hashes[_UNIFIED_SECTION_MAX], size_t *ret_hash_size);

#ifdef __cplusplus
}
#endif
