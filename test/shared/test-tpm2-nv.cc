// NV indexes holding a policy digest, on a software TPM read back by tpm2-tools, and on a scripted TPM whose
// indexes are taken; a handle listing longer than asked for.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "files.h"
#include "hex.h"
#include "sandbox.h"
#include "tpm2-nv.h"
#include "tpm2-policy.h"
#include "tpm2-test.h"

namespace {

using vxtest::to_hex;

// The range is half-open: 0x01800000 is accepted and 0x01C00000 is not. Both tests use it to judge
// an index that was picked because the caller asked for 0.
bool in_random_range(uint32_t index) {
        return index >= 0x01800000 && index < 0x01C00000;
}

// Each row compares three things: the return code, how many define attempts reached the TPM, and
// which indexes they carried. A request of 0 lets the call pick an index and try again with
// another, while any other number is tried once and not replaced.
TEST(Tpm2Nv, TakenIndexesOnScriptedTpm) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::quiet_tss2();
                struct {
                        const char *scenario;
                        uint32_t requested;
                        int want;
                        // Two attempts when the first pick is taken and the second accepted, one
                        // for a fixed index, and 25 when every pick is taken. In that last case
                        // the caller gets -ENOTRECOVERABLE, because -EEXIST is the answer about an
                        // index it named itself.
                        unsigned want_tries;
                } rows[] = {{"nv-defined-once", 0, 0, 2},
                            {"nv-defined", 0x01500000, -EEXIST, 1},
                            {"nv-defined", 0, -ENOTRECOVERABLE, 25}};
                for (const auto &row : rows) {
                        OwnedTpm2Context c = vxtest::fake_context(row.scenario);
                        ASSERT_TRUE(c);
                        auto *indexes = vxtest::fake_symbol<uint32_t>("vxfake_nv_indexes");
                        auto *n = vxtest::fake_symbol<unsigned>("vxfake_n_nv_indexes");
                        // The counter is not assumed to be zero at the start of a row, so a row's
                        // own attempts are the entries from this value up to the new count.
                        unsigned from = *n;
                        uint32_t index = 0;
                        OwnedTpm2Handle handle;
                        EXPECT_EQ(tpm2_define_policy_nv_index(c.get(), nullptr, row.requested, nullptr, &index,
                                                              handle.put(), nullptr),
                                  row.want)
                                << row.scenario;
                        // This has to stop the test on a mismatch, since the success branch below
                        // reads the entry at from + 1, which exists only after two attempts.
                        ASSERT_EQ(*n - from, row.want_tries) << row.scenario;
                        for (unsigned i = from; i < *n; i++) {
                                if (row.requested)
                                        EXPECT_EQ(indexes[i], row.requested);
                                else
                                        EXPECT_TRUE(in_random_range(indexes[i])) << std::hex << indexes[i];
                        }
                        if (row.want == 0) {
                                // The taken index was not asked for again.
                                EXPECT_NE(indexes[from], indexes[from + 1]);
                                // The caller must learn the index that was accepted in the end,
                                // not the one first tried.
                                EXPECT_EQ(index, indexes[from + 1]);
                                ASSERT_TRUE(handle);
                                // An NV index is meant to outlive the handle object, so releasing
                                // the handle must not ask the TPM to flush it.
                                EXPECT_FALSE(handle->flush_on_free);
                        } else {
                                EXPECT_FALSE(handle);
                        }
                }

                // A listing of more handles than asked for is the TPM's fault, not ours.
                OwnedTpm2Context c = vxtest::fake_context("handles-extra");
                TPM2_HANDLE *handles = nullptr;
                // Both outputs start out empty, so the check after the failed call shows that no
                // list was left behind for the caller to free.
                size_t n_handles = 0;
                EXPECT_EQ(tpm2_get_capability_handles(c.get(), 0x81000000, 1, &handles, &n_handles), -ENOTRECOVERABLE);
                EXPECT_EQ(handles, nullptr);
        });
}

// One index is followed through its life: defined, refused a second time, written under a policy
// session, read back, and undefined. The reading is done by tpm2-tools, so a layout mistake shared
// by the library's own writer and reader could not hide.
TEST(Tpm2Nv, PolicyDigestWrittenAndReadBack) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c;
                ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                vxtest::TempDir dir("nv");

                // Writes need the index's own policy: here its auth value, which is empty.
                TPM2B_DIGEST write_policy = {.size = 32};
                ASSERT_EQ(tpm2_calculate_policy_auth_value(&write_policy), 0);
                uint32_t index = 0;
                OwnedTpm2Handle nv;
                TPM2B_NV_PUBLIC nv_public;
                // With 0 as the requested index the choice is left to the call, so index and
                // nv_public are the only way to learn what was defined.
                ASSERT_EQ(tpm2_define_policy_nv_index(c.get(), nullptr, 0, &write_policy, &index, nv.put(), &nv_public),
                          0);
                EXPECT_TRUE(in_random_range(index)) << std::hex << index;
                EXPECT_EQ(nv_public.nvPublic.nvIndex, index);
                EXPECT_EQ(nv_public.nvPublic.attributes, 0x00021008u);
                // The 34 bytes are a 2-byte hash algorithm followed by a 32-byte SHA-256 digest,
                // as the read-back at the end confirms.
                EXPECT_EQ(nv_public.nvPublic.dataSize, 34);
                const std::string index_text = std::to_string(index);

                {
                        // A separate handle is used so that a failed second definition cannot
                        // disturb nv, which is still needed for the write and the removal.
                        OwnedTpm2Handle again;
                        EXPECT_EQ(tpm2_define_policy_nv_index(c.get(), nullptr, index, &write_policy, nullptr,
                                                              again.put(), nullptr),
                                  -EEXIST);
                }

                OwnedEsys<TPM2B_PUBLIC> srk_public;
                OwnedTpm2Handle srk, encryption, session;
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, srk_public.put(), nullptr, nullptr, srk.put()), 0);
                ASSERT_EQ(tpm2_make_encryption_session(c.get(), srk.get(), nullptr, encryption.put()), 0);
                ASSERT_EQ(tpm2_make_policy_session(c.get(), srk.get(), encryption.get(), session.put()), 0);
                // This performs in the session the same policy step that was calculated into
                // write_policy above. The session's digest must equal the index's policy, or the
                // TPM refuses the write.
                ASSERT_EQ(tpm2_policy_auth_value(c.get(), session.get(), nullptr), 0);

                TPM2B_DIGEST sha1_sized = {.size = 20};
                EXPECT_EQ(tpm2_write_policy_nv_index(c.get(), session.get(), index, nv.get(), &sha1_sized), -EINVAL);
                // An index never written cannot be read.
                EXPECT_ANY_THROW(tpm.tool("tpm2_nvread -C o -s 34 " + index_text + " 2>/dev/null"));

                TPM2B_DIGEST digest = {.size = 32};
                // The bytes run from 0xC0 to 0xDF without repeating, so a shifted, shortened or
                // reordered copy would show in the comparison.
                for (int i = 0; i < 32; i++)
                        digest.buffer[i] = static_cast<uint8_t>(0xC0 + i);
                ASSERT_EQ(tpm2_write_policy_nv_index(c.get(), session.get(), index, nv.get(), &digest), 0);
                tpm.tool("tpm2_nvread -C o -s 34 -o " + dir / "nv.bin" + " " + index_text);
                std::string stored = vxtest::read_file(dir / "nv.bin");
                // The stored form begins with the algorithm in big-endian order, 000b for SHA-256,
                // and the raw digest follows directly with no size field between them.
                EXPECT_EQ(to_hex({reinterpret_cast<const uint8_t *>(stored.data()), stored.size()}),
                          "000b" + to_hex({digest.buffer, 32}));

                ASSERT_EQ(tpm2_undefine_policy_nv_index(c.get(), nullptr, index, nv.get()), 0);
                EXPECT_ANY_THROW(tpm.tool("tpm2_nvreadpublic " + index_text + " 2>/dev/null"));
        });
}

} // namespace
