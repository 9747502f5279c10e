// The machine's TPM: the default device /dev/tpmrm0 through the kernel's resource manager, on qemu's TPM backed
// by swtpm.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>

#include "files.h"
#include "tpm2-object.h"
#include "tpm2-pcr-read.h"

namespace {

TEST(Tpm2Machine, DefaultDeviceReadAndClosedWithItsContext) {
        ASSERT_EQ(getenv("VEXMORA_TPM2_DEVICE"), nullptr);
        // Counted before the first context exists, so the comparison after the loop covers both
        // rounds; a descriptor left behind by either one would raise the later count.
        size_t fds = vxtest::count_open_fds();
        for (int i = 0; i < 2; i++) {
                OwnedTpm2Context c;
                ASSERT_EQ(tpm2_context_new(nullptr, c.put()), 0);

                TPML_PCR_SELECTION selection;
                // The mask has one bit per PCR: 0xFFFFFF sets bits 0 to 23, hence the 24 values
                // expected below.
                tpm2_tpml_pcr_selection_from_mask(0xFFFFFF, TPM2_ALG_SHA256, &selection);
                Tpm2PCRValue *values = nullptr;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, &values, &n), 0);
                Owned<Tpm2PCRValue, free> owner{values};
                EXPECT_EQ(n, 24u);

                TPMI_ALG_HASH bank;
                // Bit 7 alone (0x80), so the bank is chosen with regard to PCR 7 only.
                ASSERT_EQ(tpm2_get_best_pcr_bank(c.get(), 1u << 7, &bank), 0);
        }
        // The device stays open only while its context lives.
        EXPECT_EQ(vxtest::count_open_fds(), fds);
}

TEST(Tpm2Machine, StorageRootKeyPersists) {
        OwnedTpm2Context c;
        ASSERT_EQ(tpm2_context_new(nullptr, c.put()), 0);
        // Zero or a positive result passes here, since the key may or may not exist yet; the
        // second call accepts only 0.
        int r = tpm2_get_or_create_srk(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_GE(r, 0);
        // Dropping the first context makes the second call find the key through a fresh
        // connection, not through state kept in this one.
        c.reset();

        ASSERT_EQ(tpm2_context_new(nullptr, c.put()), 0);
        EXPECT_EQ(tpm2_get_or_create_srk(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

} // namespace
