// TPM2 contexts: device strings, start-up and capabilities on a software TPM, and faulty capability replies.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "files.h"
#include "tpm2-context.h"
#include "tpm2-test.h"

namespace {

using vxtest::fake_context;
using vxtest::fake_symbol;

TEST(Tpm2Context, DeviceStrings) {
        // No device of the machine is opened: the sandbox has a /dev of its own.
        vxtest::run_in_sandbox({.private_dev = true}, [](vxtest::Sandbox &) {
                vxtest::quiet_tss2();
                const struct {
                        const char *device;
                        int want;
                        const char *config; // what the module got
                } rows[] = {
                        {":/dev/tpm0", -EINVAL, nullptr},
                        {"tpm0", -EINVAL, nullptr},
                        {"", -EINVAL, nullptr},
                        {"a/b:x", -EINVAL, nullptr},
                        {"no-such-driver:x", -ENOPKG, nullptr},
                        {"vxfake:ok", 0, "ok"},
                        {"vxfake:", 0, ""},
                        {"vxfake:ok:more:colons", 0, "ok:more:colons"},
                        // A path selects the device driver, which finds no TPM here.
                        {"/dev/tpm0", -ENOTRECOVERABLE, nullptr},
                };
                for (const auto &row : rows) {
                        OwnedTpm2Context c;
                        EXPECT_EQ(tpm2_context_new(row.device, c.put()), row.want) << row.device;
                        if (row.config) {
                                EXPECT_STREQ(fake_symbol<char>("vxfake_last_config"), row.config) << row.device;
                        }
                }

                // Without a device string the variable names it; set but empty, ESYS picks its own transport and
                // finds none here.
                ASSERT_EQ(setenv("VEXMORA_TPM2_DEVICE", "vxfake:from-env", 1), 0);
                OwnedTpm2Context c;
                EXPECT_EQ(tpm2_context_new(nullptr, c.put()), 0);
                EXPECT_STREQ(fake_symbol<char>("vxfake_last_config"), "from-env");
                ASSERT_EQ(setenv("VEXMORA_TPM2_DEVICE", "", 1), 0);
                EXPECT_EQ(tpm2_context_new(nullptr, c.put()), -ENOTRECOVERABLE);
                EXPECT_STREQ(fake_symbol<char>("vxfake_last_config"), "from-env");
                ASSERT_EQ(unsetenv("VEXMORA_TPM2_DEVICE"), 0);
                EXPECT_EQ(tpm2_context_new(nullptr, c.put()), -ENOTRECOVERABLE); // no /dev/tpmrm0
                vxtest::expect_no_leaks();
        });
}

TEST(Tpm2Context, SoftwareTpmStartedTwiceAndNothingLeaks) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                size_t fds = vxtest::count_open_fds();
                for (int i = 0; i < 3; i++) {
                        // The first one starts the TPM up, the later ones find it started.
                        OwnedTpm2Context c;
                        ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                        EXPECT_TRUE(tpm2_supports_alg(c.get(), TPM2_ALG_AES));
                        EXPECT_TRUE(tpm2_supports_alg(c.get(), TPM2_ALG_SHA256));
                        EXPECT_FALSE(tpm2_supports_alg(c.get(), TPM2_ALG_ERROR));
                        EXPECT_TRUE(tpm2_supports_command(c.get(), TPM2_CC_PCR_Read));
                        EXPECT_TRUE(tpm2_supports_ecc_curve(c.get(), TPM2_ECC_NIST_P256));
                        EXPECT_FALSE(tpm2_supports_ecc_curve(c.get(), 0x7777));
                        EXPECT_GE(c->n_commands, 50u);
                        EXPECT_GE(c->pcr_banks.count, 2u);

                        // The second reference keeps the context when the first is dropped.
                        Tpm2Context *again = tpm2_context_ref(c.get());
                        c.reset();
                        TPMU_CAPABILITIES data;
                        EXPECT_EQ(tpm2_get_capability(again, TPM2_CAP_PCRS, 0, 1, &data), 0);
                        EXPECT_EQ(tpm2_context_unref(again), nullptr);
                }
                // Each context's connection to the TPM is closed with it.
                EXPECT_EQ(vxtest::count_open_fds(), fds);
                EXPECT_EQ(tpm2_context_unref(nullptr), nullptr);
        });
}

TEST(Tpm2Context, ScriptedTpmFaults) {
        vxtest::run_in_child([] {
                vxtest::quiet_tss2();
                const struct {
                        const char *scenario;
                        int want;
                } rows[] = {
                        {"ok", 0},
                        {"initialized", 0}, // started up before: no error
                        {"no-aes-cfb", -EOPNOTSUPP},
                        // A reply that says "more" but lists nothing new would be asked again for ever.
                        {"algs-stall", -ENOTRECOVERABLE},
                        {"cmds-stall", -ENOTRECOVERABLE},
                };
                for (const auto &row : rows) {
                        OwnedTpm2Context c = fake_context(row.scenario, row.want);
                        if (c) {
                                EXPECT_EQ(c->n_ecc_curves, 0u) << "a TPM without the ECC capability";
                        }
                }

                // Every context whose TCTI was set up finalizes it when freed, failed ones included.
                auto *finalized = fake_symbol<unsigned>("vxfake_finalized");
                ASSERT_TRUE(finalized);
                EXPECT_EQ(*finalized, ELEMENTSOF(rows));

                OwnedTpm2Context c;
                EXPECT_EQ(tpm2_context_new_or_warn("vxfake:no-aes-cfb", c.put()), -EOPNOTSUPP);
                EXPECT_EQ(tpm2_context_new_or_warn("no-such-driver:", c.put()), -ENOPKG);
                vxtest::expect_no_leaks();
        });
}

} // namespace
