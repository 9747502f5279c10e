// PCR selections and values without a TPM: mask arithmetic, merging of banks, text forms and list validity; and the
// names of algorithms, PCRs and event types they use, and where the measurement logs are.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "malloc-string.h"
#include "poisoned.h"
#include "tpm2-names.h"
#include "tpm2-pcr.h"

namespace {

using vxtest::take_string;

std::string repeat(const std::string &s, size_t n) {
        std::string r;
        while (n-- > 0)
                r += s;
        return r;
}

TPMS_PCR_SELECTION sel(TPMI_ALG_HASH hash, uint32_t mask) {
        TPMS_PCR_SELECTION s;
        tpm2_tpms_pcr_selection_from_mask(mask, hash, &s);
        return s;
}

TPML_PCR_SELECTION list(std::initializer_list<TPMS_PCR_SELECTION> entries) {
        TPML_PCR_SELECTION l = {};
        for (const auto &e : entries)
                l.pcrSelections[l.count++] = e;
        return l;
}

Tpm2PCRValue value(uint32_t index, TPMI_ALG_HASH hash, size_t digest_size = 0, uint8_t fill = 0xab) {
        Tpm2PCRValue v = {.index = index, .hash = hash};
        v.value.size = static_cast<uint16_t>(digest_size);
        memset(v.value.buffer, fill, digest_size);
        return v;
}

TEST(Tpm2Names, HashAlgorithmsAndPcrs) {
        EXPECT_EQ(tpm2_hash_alg_from_string("SHA256"), TPM2_ALG_SHA256);
        EXPECT_EQ(tpm2_hash_alg_from_string("sha1"), TPM2_ALG_SHA1);
        EXPECT_EQ(tpm2_hash_alg_from_string("md5"), -EINVAL);
        EXPECT_EQ(tpm2_hash_alg_from_string(nullptr), -EINVAL);
        EXPECT_STREQ(tpm2_hash_alg_to_string(TPM2_ALG_SHA384), "sha384");
        EXPECT_EQ(tpm2_hash_alg_to_string(0x7), nullptr);
        EXPECT_EQ(tpm2_hash_alg_to_size(TPM2_ALG_SHA512), 64);
        EXPECT_EQ(tpm2_hash_alg_to_size(0x7), -EINVAL);

        const struct {
                const char *s;
                int want;
        } pcrs[] = {
                {"23", 23},
                {"24", -EINVAL},
                {"0x7", 7},
                {"ima", 10},
                {"boot-loader-code", 4},
                {"Boot-Loader-Code", -EINVAL},
                {"", -EINVAL},
                {"-1", -EINVAL},
                {nullptr, -EINVAL},
                // Decimal or "0x" hex only: a leading 0 would mean octal to some readers and decimal to others.
                {"010", -EINVAL},
                {"07", -EINVAL},
                {"0", 0},
                {"0x17", 23},
                {"0X0a", 10},
                {"0x18", -EINVAL},
                {"0x", -EINVAL},
                {"0o7", -EINVAL},
                {"0b1", -EINVAL},
                {" 7", -EINVAL},
                {"+7", -EINVAL},
                {"7 ", -EINVAL},
        };
        for (const auto &p : pcrs)
                EXPECT_EQ(tpm2_pcr_index_from_string(p.s), p.want) << (p.s ?: "NULL");

        EXPECT_EQ(take_string(tpm2_pcr_mask_to_string(0)), "");
        EXPECT_EQ(take_string(tpm2_pcr_mask_to_string(1u << 0 | 1u << 7 | 1u << 14)), "0+7+14");
        EXPECT_EQ(take_string(tpm2_pcr_mask_to_string(1u << 31 | 1u << 1)), "1+31");

        EXPECT_EQ(tpm2_pcr_index_to_string(8), nullptr);
        EXPECT_EQ(tpm2_pcr_index_to_string(17), nullptr);
        EXPECT_EQ(tpm2_pcr_index_to_string(24), nullptr);
        EXPECT_EQ(tpm2_pcr_index_to_string(-1), nullptr);
        // Every name reads back as its own index.
        for (int i = 0; i < 24; i++)
                if (const char *n = tpm2_pcr_index_to_string(i)) {
                        EXPECT_EQ(tpm2_pcr_index_from_string(n), i) << n;
                }
}

TEST(Tpm2Names, AlgorithmTables) {
        // The bank order that predictions index by, ended by 0.
        const uint16_t banks[] = {TPM2_ALG_SHA1, TPM2_ALG_SHA256, TPM2_ALG_SHA384, TPM2_ALG_SHA512, 0};
        EXPECT_EQ(memcmp(tpm2_hash_algorithms, banks, sizeof banks), 0);

        const struct {
                const char *(*to)(uint16_t);
                int (*from)(const char *);
                uint16_t id;
                const char *name;
                const char *other_case;
        } rows[] = {
                {tpm2_asym_alg_to_string, tpm2_asym_alg_from_string, TPM2_ALG_RSA, "rsa", "RSA"},
                {tpm2_asym_alg_to_string, tpm2_asym_alg_from_string, TPM2_ALG_ECC, "ecc", "Ecc"},
                {tpm2_sym_alg_to_string, tpm2_sym_alg_from_string, TPM2_ALG_AES, "aes", "AES"},
                {tpm2_sym_mode_to_string, tpm2_sym_mode_from_string, TPM2_ALG_CTR, "ctr", "CTR"},
                {tpm2_sym_mode_to_string, tpm2_sym_mode_from_string, TPM2_ALG_OFB, "ofb", "oFb"},
                {tpm2_sym_mode_to_string, tpm2_sym_mode_from_string, TPM2_ALG_CBC, "cbc", "CBC"},
                {tpm2_sym_mode_to_string, tpm2_sym_mode_from_string, TPM2_ALG_CFB, "cfb", "CFB"},
                {tpm2_sym_mode_to_string, tpm2_sym_mode_from_string, TPM2_ALG_ECB, "ecb", "ECB"},
        };
        for (const auto &r : rows) {
                EXPECT_STREQ(r.to(r.id), r.name);
                EXPECT_EQ(r.from(r.name), r.id) << r.name;
                EXPECT_EQ(r.from(r.other_case), r.id) << r.other_case;
                // Each table holds its own names only.
                EXPECT_EQ(r.to(TPM2_ALG_SHA256), nullptr) << r.name;
                EXPECT_EQ(r.from("sha256"), -EINVAL) << r.name;
                EXPECT_EQ(r.from(nullptr), -EINVAL) << r.name;
        }
        EXPECT_EQ(tpm2_sym_alg_from_string("ecc"), -EINVAL);
        EXPECT_EQ(tpm2_asym_alg_from_string("aes"), -EINVAL);
}

TEST(Tpm2Names, EventTypes) {
        const struct {
                uint32_t type;
                const char *name;
        } tcg[] = {
                {0x0, "preboot-cert"},
                {0x1, "post-code"},
                {0x2, nullptr},
                {0x3, "no-action"},
                {0x12, "omit-boot-device-events"},
                {0x13, nullptr},
                {0x80000000, nullptr},
                {0x80000001, "efi-variable-driver-config"},
                {0x8000000a, "efi-platform-firmware-blob2"},
                {0x8000000b, "efi-handoff-tables2"},
                {0x8000000c, "efi-variable-boot2"},
                {0x8000000d, nullptr},
                {0x80000010, "efi-hcrtm-event"},
                {0x800000e0, "efi-variable-authority"},
                {0x800000e2, "efi-spdm-firmware-config"},
                {0x800000e3, nullptr},
                {UINT32_MAX, nullptr},
        };
        for (const auto &t : tcg) {
                const char *got = tpm2_log_event_type_to_string(t.type);
                if (t.name)
                        EXPECT_STREQ(got, t.name) << std::hex << t.type;
                else
                        EXPECT_EQ(got, nullptr) << std::hex << t.type;
        }

        const char *userspace[] = {"phase", "filesystem", "volume-key", "machine-id"};
        for (int i = 0; i < 4; i++) {
                EXPECT_STREQ(tpm2_userspace_event_type_to_string(i), userspace[i]);
                EXPECT_EQ(tpm2_userspace_event_type_from_string(userspace[i]), i);
        }
        EXPECT_EQ(tpm2_userspace_event_type_to_string(4), nullptr);
        EXPECT_EQ(tpm2_userspace_event_type_to_string(-1), nullptr);
        EXPECT_EQ(tpm2_userspace_event_type_from_string("Phase"), -EINVAL);
        EXPECT_EQ(tpm2_userspace_event_type_from_string(nullptr), -EINVAL);
}

TEST(Tpm2Names, LogPaths) {
        const struct {
                const char *variable;
                const char *(*get)(void);
                const char *fallback;
        } rows[] = {
                {"VEXMORA_MEASURE_LOG_USERSPACE", tpm2_userspace_log_path, "/run/log/vexmora/tpm2-measure.log"},
                {"VEXMORA_MEASURE_LOG_FIRMWARE", tpm2_firmware_log_path,
                 "/sys/kernel/security/tpm0/binary_bios_measurements"},
        };
        for (const auto &r : rows) {
                unsetenv(r.variable);
                EXPECT_STREQ(r.get(), r.fallback);
                setenv(r.variable, "/tmp/elsewhere.log", 1);
                EXPECT_STREQ(r.get(), "/tmp/elsewhere.log");
                unsetenv(r.variable);
        }
}

TEST(Tpm2PcrSelection, OneBank) {
        // Bits beyond PCR 23 are dropped.
        TPMS_PCR_SELECTION s = sel(TPM2_ALG_SHA256, 0x80000001);
        EXPECT_EQ(tpm2_tpms_pcr_selection_to_mask(&s), 1u);
        EXPECT_EQ(s.sizeofSelect, 3);
        EXPECT_EQ(s.pcrSelect[3], 0);

        tpm2_tpms_pcr_selection_add_mask(&s, 1u << 7 | 1u << 23);
        EXPECT_EQ(tpm2_tpms_pcr_selection_to_mask(&s), 1u | 1u << 7 | 1u << 23);
        EXPECT_TRUE(tpm2_tpms_pcr_selection_has_mask(&s, 1u << 7 | 1u));
        EXPECT_FALSE(tpm2_tpms_pcr_selection_has_mask(&s, 1u << 8));
        EXPECT_EQ(tpm2_tpms_pcr_selection_weight(&s), 3u);
        EXPECT_EQ(take_string(tpm2_tpms_pcr_selection_to_string(&s)), "sha256(0+7+23)");

        TPMS_PCR_SELECTION t = sel(TPM2_ALG_SHA256, 1u << 7 | 1u << 9);
        tpm2_tpms_pcr_selection_sub(&s, &t);
        EXPECT_EQ(tpm2_tpms_pcr_selection_to_mask(&s), 1u | 1u << 23);

        // A selection with one select byte only is read as such, and rebuilt with three.
        TPMS_PCR_SELECTION narrow = {.hash = TPM2_ALG_SHA1, .sizeofSelect = 1, .pcrSelect = {0x81, 0xff, 0xff, 0xff}};
        EXPECT_EQ(tpm2_tpms_pcr_selection_to_mask(&narrow), 0x81u);
        tpm2_tpms_pcr_selection_add_mask(&narrow, 1u << 16);
        EXPECT_EQ(narrow.sizeofSelect, 3);
        EXPECT_EQ(tpm2_tpms_pcr_selection_to_mask(&narrow), 0x10081u);

        tpm2_tpms_pcr_selection_move(&t, &t); // itself: nothing
        EXPECT_EQ(tpm2_tpms_pcr_selection_weight(&t), 2u);
        TPMS_PCR_SELECTION u = sel(TPM2_ALG_SHA256, 1u);
        tpm2_tpms_pcr_selection_move(&t, &u);
        EXPECT_EQ(tpm2_tpms_pcr_selection_to_mask(&t), 1u | 1u << 7 | 1u << 9);
        EXPECT_EQ(tpm2_tpms_pcr_selection_weight(&u), 0u);
        EXPECT_EQ(u.hash, TPM2_ALG_SHA256);

        TPMS_PCR_SELECTION unknown = sel(0x7, 1);
        EXPECT_EQ(take_string(tpm2_tpms_pcr_selection_to_string(&unknown)), "n/a(0)");
}

TEST(Tpm2PcrSelection, ListsMergeBanksOnLookup) {
        TPML_PCR_SELECTION l =
                list({sel(TPM2_ALG_SHA256, 1u), sel(TPM2_ALG_SHA1, 1u << 7), sel(TPM2_ALG_SHA256, 1u << 4)});
        // Reading a mask works on a copy.
        EXPECT_EQ(tpm2_tpml_pcr_selection_to_mask(&l, TPM2_ALG_SHA256), 0x11u);
        EXPECT_EQ(l.count, 3u);
        EXPECT_EQ(tpm2_tpml_pcr_selection_to_mask(&l, TPM2_ALG_SHA384), 0u);

        TPMS_PCR_SELECTION *s = tpm2_tpml_pcr_selection_get_tpms_pcr_selection(&l, TPM2_ALG_SHA256);
        ASSERT_EQ(s, &l.pcrSelections[0]);
        EXPECT_EQ(l.count, 2u);
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&l)), "[sha256(0+4),sha1(7)]");
        EXPECT_EQ(tpm2_tpml_pcr_selection_get_tpms_pcr_selection(&l, TPM2_ALG_SHA512), nullptr);

        tpm2_tpml_pcr_selection_add_mask(&l, TPM2_ALG_SHA384, 1u << 2);
        tpm2_tpml_pcr_selection_add_mask(&l, TPM2_ALG_SHA1, 1u << 1);
        tpm2_tpml_pcr_selection_add_mask(&l, TPM2_ALG_SHA512, 0); // no PCR: no entry
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&l)), "[sha256(0+4),sha1(1+7),sha384(2)]");
        EXPECT_TRUE(tpm2_tpml_pcr_selection_has_mask(&l, TPM2_ALG_SHA1, 1u << 7));
        EXPECT_EQ(tpm2_tpml_pcr_selection_weight(&l), 5u);

        // Taking every PCR of a bank leaves its entry, which the text omits.
        tpm2_tpml_pcr_selection_sub_mask(&l, TPM2_ALG_SHA1, 1u << 1 | 1u << 7);
        EXPECT_EQ(l.count, 3u);
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&l)), "[sha256(0+4),sha384(2)]");

        TPML_PCR_SELECTION other = list({sel(TPM2_ALG_SHA256, 1u << 5), sel(TPM2_ALG_SHA512, 1u << 6)});
        tpm2_tpml_pcr_selection_add(&l, &other);
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&l)), "[sha256(0+4+5),sha384(2),sha512(6)]");
        tpm2_tpml_pcr_selection_sub(&l, &other);
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&l)), "[sha256(0+4),sha384(2)]");

        TPML_PCR_SELECTION empty;
        tpm2_tpml_pcr_selection_from_mask(0, TPM2_ALG_SHA256, &empty);
        EXPECT_EQ(empty.count, 1u);
        EXPECT_EQ(tpm2_tpml_pcr_selection_weight(&empty), 0u);
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&empty)), "[]");
}

TEST(Tpm2PcrSelection, FullListMakesRoomByMerging) {
        // Sixteen entries, but only two banks: adding a third merges the duplicates first.
        TPML_PCR_SELECTION l = {};
        for (unsigned i = 0; i < 16; i++)
                l.pcrSelections[l.count++] = sel(i % 2 ? TPM2_ALG_SHA1 : TPM2_ALG_SHA256, 1u << i);
        tpm2_tpml_pcr_selection_add_mask(&l, TPM2_ALG_SHA384, 1u << 20);
        EXPECT_EQ(l.count, 3u);
        EXPECT_EQ(tpm2_tpml_pcr_selection_to_mask(&l, TPM2_ALG_SHA256), 0x5555u);
        EXPECT_EQ(tpm2_tpml_pcr_selection_to_mask(&l, TPM2_ALG_SHA1), 0xaaaau);
        EXPECT_EQ(tpm2_tpml_pcr_selection_to_mask(&l, TPM2_ALG_SHA384), 1u << 20);
}

TEST(Tpm2PcrValue, Parse) {
        const std::string digest64(64, 'A');
        const struct {
                const char *text;
                int want;
                uint32_t index;
                TPMI_ALG_HASH hash;
                uint16_t size;
        } rows[] = {
                {"7", 0, 7, 0, 0},
                {"7:sha256", 0, 7, TPM2_ALG_SHA256, 0},
                {"7:sha1=0x0102", 0, 7, TPM2_ALG_SHA1, 2}, // sizes are checked by the validity test, not here
                {"secure-boot-policy:SHA384", 0, 7, TPM2_ALG_SHA384, 0},
                {"24", -EINVAL, 0, 0, 0},
                {"7:md5", -EINVAL, 0, 0, 0},
                {"7:sha256=xyz", -EINVAL, 0, 0, 0},
                {"7:sha256=abc", -EPIPE, 0, 0, 0}, // an odd number of digits
                {":", -EINVAL, 0, 0, 0},
                {"", -EINVAL, 0, 0, 0},
        };
        for (const auto &row : rows) {
                vxtest::Poisoned<Tpm2PCRValue> p;
                EXPECT_EQ(tpm2_pcr_value_from_string(row.text, p.put()), row.want) << row.text;
                if (row.want < 0) {
                        EXPECT_TRUE(p.untouched()) << row.text;
                        continue;
                }
                const Tpm2PCRValue v = p.take();
                EXPECT_EQ(v.index, row.index) << row.text;
                EXPECT_EQ(v.hash, row.hash) << row.text;
                EXPECT_EQ(v.value.size, row.size) << row.text;
        }

        Tpm2PCRValue v;
        ASSERT_EQ(tpm2_pcr_value_from_string(("boot-loader-code:SHA256=0X" + digest64).c_str(), &v), 0);
        EXPECT_EQ(v.index, 4u);
        EXPECT_EQ(v.hash, TPM2_ALG_SHA256);
        ASSERT_EQ(v.value.size, 32);
        EXPECT_EQ(v.value.buffer[31], 0xaa);
        EXPECT_EQ(tpm2_pcr_value_from_string(("0:sha512=" + digest64 + digest64 + "00").c_str(), &v), -EINVAL);
}

TEST(Tpm2PcrValue, ListTextAndValidity) {
        Tpm2PCRValue *values = nullptr;
        size_t n = 0;
        ASSERT_EQ(tpm2_pcr_values_from_string("7,,0+sha1", &values, &n), -EINVAL);
        ASSERT_EQ(tpm2_pcr_values_from_string("", &values, &n), 0);
        EXPECT_EQ(n, 0u);
        free(values);

        ASSERT_EQ(tpm2_pcr_values_from_string("+7:sha256,0:sha1=00,,3", &values, &n), 0);
        Owned<Tpm2PCRValue, free> owner{values};
        ASSERT_EQ(n, 3u);
        // Kept as written: neither sorted nor validated.
        EXPECT_EQ(take_string(tpm2_pcr_values_to_string(values, n)), "7:sha256+0:sha1=00+3");
        EXPECT_FALSE(tpm2_pcr_values_valid(values, n));

        const struct {
                std::vector<Tpm2PCRValue> values;
                bool valid;
        } lists[] = {
                {{}, true},
                {{value(0, TPM2_ALG_SHA256), value(7, TPM2_ALG_SHA256), value(3, TPM2_ALG_SHA256)}, false},
                {{value(7, TPM2_ALG_SHA1), value(0, TPM2_ALG_SHA256)}, true},
                {{value(7, TPM2_ALG_SHA256), value(0, TPM2_ALG_SHA1)}, false},
                {{value(7, TPM2_ALG_SHA256), value(7, TPM2_ALG_SHA256)}, false},
                {{value(7, TPM2_ALG_SHA256, 20)}, false},
                {{value(7, TPM2_ALG_SHA256, 32)}, true},
                {{value(7, 0x7)}, true}, // no digest: any bank
                {{value(7, 0x7, 32)}, false},
                {{value(24, TPM2_ALG_SHA256)}, false},
        };
        for (size_t i = 0; i < ELEMENTSOF(lists); i++)
                EXPECT_EQ(tpm2_pcr_values_valid(lists[i].values.data(), lists[i].values.size()), lists[i].valid)
                        << "list " << i;
        EXPECT_FALSE(tpm2_pcr_values_valid(nullptr, 1));

        Tpm2PCRValue unknown_bank = value(7, 0x7, 1);
        EXPECT_EQ(take_string(tpm2_pcr_value_to_string(&unknown_bank)), "7");
        Tpm2PCRValue no_digest = value(7, TPM2_ALG_SHA256);
        EXPECT_EQ(take_string(tpm2_pcr_value_to_string(&no_digest)), "7:sha256");
}

TEST(Tpm2PcrValue, MasksSortingAndSelections) {
        std::vector<Tpm2PCRValue> v = {value(7, TPM2_ALG_SHA256, 32, 1), value(0, TPM2_ALG_SHA1, 20, 2),
                                       value(3, TPM2_ALG_SHA256), value(0, TPM2_ALG_SHA256, 32, 3)};
        EXPECT_TRUE(tpm2_pcr_values_has_any_values(v.data(), v.size()));
        EXPECT_FALSE(tpm2_pcr_values_has_all_values(v.data(), v.size()));
        EXPECT_TRUE(tpm2_pcr_values_has_all_values(nullptr, 0));

        uint32_t mask = 0xdead;
        EXPECT_EQ(tpm2_pcr_values_to_mask(v.data(), v.size(), TPM2_ALG_SHA256, &mask), -EINVAL);
        EXPECT_EQ(mask, 0xdeadu);

        tpm2_sort_pcr_values(v.data(), v.size());
        EXPECT_EQ(take_string(tpm2_pcr_values_to_string(v.data(), v.size())),
                  "0:sha1=" + repeat("02", 20) + "+0:sha256=" + repeat("03", 32) +
                          "+3:sha256+7:sha256=" + repeat("01", 32));
        ASSERT_EQ(tpm2_pcr_values_to_mask(v.data(), v.size(), TPM2_ALG_SHA256, &mask), 0);
        EXPECT_EQ(mask, 1u | 1u << 3 | 1u << 7);

        TPML_PCR_SELECTION l;
        TPM2B_DIGEST *digests = nullptr;
        size_t n_digests = 0, banks = 0;
        ASSERT_EQ(tpm2_tpml_pcr_selection_from_pcr_values(v.data(), v.size(), &l, &digests, &n_digests), 0);
        Owned<TPM2B_DIGEST, free> owner{digests};
        EXPECT_EQ(take_string(tpm2_tpml_pcr_selection_to_string(&l)), "[sha1(0),sha256(0+3+7)]");
        ASSERT_EQ(n_digests, 4u);
        EXPECT_EQ(digests[2].size, 0); // PCR 3 without digest keeps its place
        EXPECT_EQ(digests[3].buffer[0], 1);
        ASSERT_EQ(tpm2_pcr_values_hash_count(v.data(), v.size(), &banks), 0);
        EXPECT_EQ(banks, 2u);

        Tpm2PCRValue *from_mask = nullptr;
        size_t n = 0;
        ASSERT_EQ(tpm2_pcr_values_from_mask(1u | 1u << 23, TPM2_ALG_SHA384, &from_mask, &n), 0);
        Owned<Tpm2PCRValue, free> owner2{from_mask};
        EXPECT_EQ(take_string(tpm2_pcr_values_to_string(from_mask, n)), "0:sha384+23:sha384");
}

} // namespace
