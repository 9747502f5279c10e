// Fuzz target for the PE reader: any file is loaded, its sections looked up and read, and its checksum
// and digests computed; each step succeeds or reports the damage, and never reads past what it got.
#include <endian.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <initializer_list>

#include <openssl/evp.h>

#include "fd-util.h"
#include "log.h"
#include "pe-binary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);

        OwnedFd fd{memfd_create("fuzz-pe-binary", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));

        uint32_t sum;
        int r = pe_checksum(fd.get(), &sum);
        assert_se(r == 0 || r == -EBADMSG || r == -EIO);

        void *hash = nullptr;
        size_t hash_size = 0;
        r = pe_hash(fd.get(), EVP_sha256(), &hash, &hash_size);
        assert_se(r == 0 || r == -EBADMSG);
        assert_se(r < 0 || hash_size == 32);
        free(hash);

        Owned<DosFileHeader, free> dos;
        Owned<PeHeader, free> pe;
        Owned<PeSectionHeader, free> sections;
        if (pe_load_headers(fd.get(), dos.put(), pe.put()) < 0 ||
            pe_load_sections(fd.get(), dos.get(), pe.get(), sections.put()) < 0)
                return 0;

        // The section digests cover each section as laid out in memory: only small layouts, so that an
        // input does not spend its time hashing gigabytes of zeroes.
        bool small = true;
        for (size_t i = 0; i < le16toh(pe->pe.NumberOfSections); i++)
                small = small && le32toh(sections.get()[i].VirtualSize) <= (1U << 20);
        if (small) {
                void *hashes[_UNIFIED_SECTION_MAX];
                r = uki_hash(fd.get(), EVP_sha256(), hashes, &hash_size);
                assert_se(r == 0 || r == -EBADMSG);
                if (r == 0)
                        for (void *h : hashes)
                                free(h);
        }

        (void) pe_is_native(pe.get());
        (void) pe_is_uki(pe.get(), sections.get());
        (void) pe_is_addon(pe.get(), sections.get());
        for (size_t i = 0; i < 20; i++)
                if (const PeDataDirectory *d = pe_header_get_data_directory(pe.get(), i))
                        (void) d->Size;
        for (const char *name : {".osrel", ".linux", ".cmdline", ".sbat"}) {
                void *section = nullptr;
                size_t section_size = 0;
                // Bounded: a section may claim 4 GiB.
                r = pe_read_section_data_by_name(fd.get(), pe.get(), sections.get(), name, 1U << 20, &section,
                                                 name[1] == 'l' ? &section_size : nullptr);
                assert_se(r == 0 || r == -ENXIO || r == -E2BIG || r == -EIO || r == -EBADMSG);
                if (r == 0 && name[1] != 'l')
                        assert_se(strlen(static_cast<const char *>(section)) <= (1U << 20));
                free(section);
        }
        return 0;
}
