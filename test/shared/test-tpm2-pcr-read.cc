// Reading PCRs and choosing banks on a software TPM, checked against tpm2_pcrread, and replies that do not match
// the request from a scripted TPM.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <map>
#include <sstream>
#include <string>

#include "alloc-util.h"
#include "digest-peer.h"
#include "hex.h"
#include "poisoned.h"
#include "strv.h"
#include "tpm2-names.h"
#include "tpm2-pcr-read.h"
#include "tpm2-test.h"

namespace {

using vxtest::fake_context;
using vxtest::to_hex;

using PcrMap = std::map<std::pair<std::string, uint32_t>, std::string>; // (bank, index) → lowercase hex

// tpm2_pcrread's YAML-ish listing: "  sha256:" then "    7 : 0x0123…".
PcrMap parse_pcrread(const std::string &out) {
        PcrMap m;
        std::istringstream in(out);
        std::string line, bank;
        while (std::getline(in, line)) {
                // Lines without a colon carry neither a bank nor a value and are skipped.
                size_t colon = line.find(':');
                if (colon == std::string::npos)
                        continue;
                std::string key = line.substr(0, colon), rest = line.substr(colon + 1);
                // Spaces are removed at both ends, because PCR lines pad the number on each side
                // of it: "    7 " must become "7" before it is converted.
                key.erase(0, key.find_first_not_of(' '));
                key.erase(key.find_last_not_of(' ') + 1);
                // Nothing after the colon marks a bank heading. The name is remembered and applies
                // to all the PCR lines up to the next heading.
                if (rest.empty()) {
                        bank = key;
                        continue;
                }
                // The value is taken after its 0x prefix and made lowercase, so that it can be
                // compared as text with the output of to_hex.
                std::string hex = rest.substr(rest.find("0x") + 2);
                for (auto &ch : hex)
                        ch = static_cast<char>(tolower(ch));
                m[{bank, static_cast<uint32_t>(std::stoul(key))}] = hex;
        }
        return m;
}

// Reads through the library and returns a map of the same form as parse_pcrread, so the two can be
// compared directly. The array comes from the call and is freed here, after the digests have been
// copied out as text.
PcrMap read_all(Tpm2Context *c, const TPML_PCR_SELECTION &selection) {
        Tpm2PCRValue *values = nullptr;
        size_t n = 0;
        EXPECT_EQ(tpm2_pcr_read(c, &selection, &values, &n), 0);
        Owned<Tpm2PCRValue, free> owner{values};
        PcrMap m;
        for (size_t i = 0; i < n; i++)
                m[{tpm2_hash_alg_to_string(values[i].hash), values[i].index}] =
                        to_hex({values[i].value.buffer, values[i].value.size});
        return m;
}

// The digit of each extension depends on the PCR and the bank: PCR 7 gets 'b' for SHA-1 and '7'
// for SHA-256, and PCR 23 gets 'f' and '3'. A value stored under the wrong PCR or bank would
// therefore differ from what tpm2_pcrread lists.
TEST(Tpm2PcrRead, AllPcrsOfTwoBanksInPassesEqualPcrread) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                // Distinct values in a few PCRs of both banks, so that a mix-up shows.
                for (int pcr : {0, 7, 8, 15, 16, 23})
                        tpm.tool("tpm2_pcrextend " + std::to_string(pcr) + ":sha1=" + std::string(40, 'a' + pcr % 6) +
                                 ",sha256=" + std::string(64, '0' + pcr % 10));

                TPML_PCR_SELECTION selection;
                // This call fills the selection from scratch, so it has to come before the one
                // that adds the second bank. The mask 0xFFFFFF covers PCRs 0 to 23.
                tpm2_tpml_pcr_selection_from_mask(0xFFFFFF, TPM2_ALG_SHA256, &selection);
                tpm2_tpml_pcr_selection_add_mask(&selection, TPM2_ALG_SHA1, 0xFFFFFF);
                PcrMap ours = read_all(c.get(), selection);
                // 24 PCRs in each of two banks. The map would merge a PCR returned twice, so a
                // repeated entry in place of a missing one shows up as a smaller size.
                EXPECT_EQ(ours.size(), 48u);
                EXPECT_EQ(ours, parse_pcrread(tpm.tool("tpm2_pcrread sha1:all+sha256:all")));
        });
}

// Extending PCR 7 in the SHA-1 bank alone makes it the only bank that holds a measurement, and the
// choice must move from SHA-256 to SHA-1.
TEST(Tpm2PcrRead, BankChoiceWithOnlySha1Measured) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                TPMI_ALG_HASH bank = 0;

                // Nothing measured yet: SHA-256, unenforced.
                ASSERT_EQ(tpm2_get_best_pcr_bank(c.get(), 1u << 7, &bank), 0);
                EXPECT_EQ(bank, TPM2_ALG_SHA256);
                // The answer is 0 for no, 1 for yes and negative for an error, so it must not be
                // tested as a plain success code.
                EXPECT_EQ(tpm2_pcr_mask_good(c.get(), TPM2_ALG_SHA1, 1u << 7), 0);

                tpm.tool("tpm2_pcrextend 7:sha1=" + std::string(40, 'f'));
                EXPECT_EQ(tpm2_pcr_mask_good(c.get(), TPM2_ALG_SHA1, 1u << 7), 1);
                EXPECT_EQ(tpm2_pcr_mask_good(c.get(), TPM2_ALG_SHA256, 1u << 7), 0);
                ASSERT_EQ(tpm2_get_best_pcr_bank(c.get(), 1u << 7, &bank), 0);
                EXPECT_EQ(bank, TPM2_ALG_SHA1);
                // An empty mask gives no PCR to judge the banks by, so the choice returns to
                // SHA-256 although SHA-1 is the measured one.
                ASSERT_EQ(tpm2_get_best_pcr_bank(c.get(), 0, &bank), 0);
                EXPECT_EQ(bank, TPM2_ALG_SHA256);

                TPMI_ALG_HASH *banks = nullptr;
                // The return value is the number of banks in the list, here just SHA-1.
                ASSERT_EQ(tpm2_get_good_pcr_banks(c.get(), 1u << 7, &banks), 1);
                Owned<TPMI_ALG_HASH, free> owner{banks};
                EXPECT_EQ(banks[0], TPM2_ALG_SHA1);

                // PCR 0 is the same in every bank: all four are enabled but not measured.
                TPMI_ALG_HASH *enabled = nullptr;
                EXPECT_EQ(tpm2_get_good_pcr_banks(c.get(), 1u, &enabled), 4);
                free(enabled);

                // Values without bank take the best one for their PCRs; a digest already there stays.
                Tpm2PCRValue values[] = {{.index = 0}, {.index = 7}};
                ASSERT_EQ(tpm2_pcr_read_missing_values(c.get(), values, 2), 0);
                // One bank is chosen for both values together. PCR 7 is measured only in SHA-1, so
                // PCR 0 is read from SHA-1 as well.
                EXPECT_EQ(values[1].hash, TPM2_ALG_SHA1);
                PcrMap peer = parse_pcrread(tpm.tool("tpm2_pcrread sha1:0,7"));
                EXPECT_EQ(to_hex({values[1].value.buffer, values[1].value.size}), (peer[{"sha1", 7}]));
                EXPECT_EQ(to_hex({values[0].value.buffer, values[0].value.size}), (peer[{"sha1", 0}]));

                // A value of a given bank that already has its digest is left alone.
                Tpm2PCRValue kept[] = {{.index = 7, .hash = TPM2_ALG_SHA256, .value = {.size = 32, .buffer = {1, 2}}}};
                ASSERT_EQ(tpm2_pcr_read_missing_values(c.get(), kept, 1), 0);
                // The digest in the list is made up, so a read from the TPM would have replaced
                // its first byte.
                EXPECT_EQ(kept[0].value.buffer[0], 1);
                // A digest without a bank cannot be checked, so the list is refused.
                Tpm2PCRValue unchecked[] = {{.index = 7, .value = {.size = 20}}};
                EXPECT_EQ(tpm2_pcr_read_missing_values(c.get(), unchecked, 1), -EINVAL);

                // The same two PCRs were accepted above as 0, 7. In descending order they are
                // refused, so callers must sort the list first.
                Tpm2PCRValue reversed[] = {{.index = 7}, {.index = 0}};
                EXPECT_EQ(tpm2_pcr_read_missing_values(c.get(), reversed, 2), -EINVAL);
        });
}

// Covers banks that exist but are not complete: first a TPM with SHA-384 alone, then one whose
// SHA-256 bank lacks PCRs 16 to 23.
TEST(Tpm2PcrRead, OnlySha384AndPartialBanks) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                // Bank allocation takes effect at the next power cycle.
                { OwnedTpm2Context c = vxtest::open_tpm2(tpm); }
                tpm.tool("tpm2_pcrallocate sha1:none+sha256:none+sha384:all+sha512:none");
                tpm.restart();

                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                // The TPM still lists all four banks although only one has PCRs allocated. Being
                // listed is therefore not enough, and the selection of each bank has to be looked
                // at.
                ASSERT_EQ(c->pcr_banks.count, 4u);
                TPMI_ALG_HASH bank;
                // The choice of a best bank is made between SHA-256 and SHA-1 only. Neither has
                // PCRs now, and SHA-384 is not offered in their place.
                EXPECT_EQ(tpm2_get_best_pcr_bank(c.get(), 1u << 7, &bank), -EOPNOTSUPP);

                char **names = nullptr;
                // Unlike the variant that returns numbers, this one returns 0 on success and not a
                // count, so the length is taken from the list. It does accept SHA-384.
                ASSERT_EQ(tpm2_get_good_pcr_banks_strv(c.get(), 1u << 7, &names), 0);
                OwnedStrv owner{names};
                ASSERT_EQ(strv_length(names), 1u);
                EXPECT_STREQ(names[0], "sha384");

                // A SHA-256 bank of 16 PCRs counts for neither choice: the unmeasured SHA-1 bank wins.
                tpm.tool("tpm2_pcrallocate sha1:all+sha256:0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15+sha384:none+"
                         "sha512:none");
                // The old context has to go before the restart, since it belongs to the run that
                // is ending. A new one is opened afterwards so that the bank list is read again.
                c.reset();
                tpm.restart();
                c = vxtest::open_tpm2(tpm);
                ASSERT_EQ(tpm2_get_best_pcr_bank(c.get(), 1u << 7, &bank), 0);
                EXPECT_EQ(bank, TPM2_ALG_SHA1);
                TPMI_ALG_HASH *banks = nullptr;
                ASSERT_EQ(tpm2_get_good_pcr_banks(c.get(), 1u << 7, &banks), 1);
                Owned<TPMI_ALG_HASH, free> banks_owner{banks};
                EXPECT_EQ(banks[0], TPM2_ALG_SHA1);
        });
}

TEST(Tpm2PcrRead, RepliesThatDoNotMatchTheRequest) {
        vxtest::run_in_child([] {
                vxtest::quiet_tss2();
                TPML_PCR_SELECTION selection;
                // Only PCR 3 is asked for, so a correct reply holds exactly one value.
                tpm2_tpml_pcr_selection_from_mask(1u << 3, TPM2_ALG_SHA256, &selection);
                const struct {
                        const char *scenario;
                        int want;
                        // The number of values expected on success. The refused read succeeds with
                        // 0 values, so callers must compare the count with what they asked for.
                        size_t n;
                } rows[] = {
                        {"ok", 0, 1},
                        {"pcr-refuse", 0, 0}, // unimplemented PCRs are simply missing
                        {"pcr-count", -ENOTRECOVERABLE, 0},
                        {"pcr-unasked", -ENOTRECOVERABLE, 0},
                };
                for (const auto &row : rows) {
                        OwnedTpm2Context c = fake_context(row.scenario);
                        ASSERT_TRUE(c);
                        vxtest::Poisoned<Tpm2PCRValue *, free> values;
                        vxtest::Poisoned<size_t> n;
                        int r = tpm2_pcr_read(c.get(), &selection, values.put(), n.put());
                        EXPECT_EQ(r, row.want) << row.scenario;
                        EXPECT_TRUE(n.after(r, row.n)) << row.scenario;
                        if (r < 0) {
                                // An error must leave the caller's pointer as it was, or the
                                // caller might free or read a list it was never given.
                                EXPECT_TRUE(values.untouched()) << row.scenario;
                        }
                }

                // All 24 PCRs take three passes of at most eight.
                OwnedTpm2Context c = fake_context("ok");
                tpm2_tpml_pcr_selection_from_mask(0xFFFFFF, TPM2_ALG_SHA256, &selection);
                Tpm2PCRValue *values = nullptr;
                size_t n = 0;
                ASSERT_EQ(tpm2_pcr_read(c.get(), &selection, &values, &n), 0);
                Owned<Tpm2PCRValue, free> owner{values};
                ASSERT_EQ(n, 24u);
                for (uint32_t i = 0; i < n; i++) {
                        EXPECT_EQ(values[i].index, i);
                        // The scripted digest starts with the PCR number plus one, so PCR 0 gives
                        // 1 and PCR 23 gives 24. Together with the index check this shows that the
                        // passes are joined in order, without a gap or a repeat.
                        EXPECT_EQ(values[i].value.buffer[0], i + 1);
                }

                // A missing value that the TPM refuses to read is an error.
                c = fake_context("pcr-refuse");
                // The bank is given, so none has to be chosen, and the empty digest marks the
                // value as missing. A plain read tolerates the refusal, but this call promises to
                // fill the value in and must fail when it cannot.
                Tpm2PCRValue v = {.index = 3, .hash = TPM2_ALG_SHA256};
                EXPECT_EQ(tpm2_pcr_read_missing_values(c.get(), &v, 1), -ENOTRECOVERABLE);
                vxtest::expect_no_leaks();
        });
}

} // namespace
