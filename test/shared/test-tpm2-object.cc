// TPM2 handles, the storage root key and creating and loading objects on a software TPM.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "poisoned.h"
#include "tpm2-object.h"
#include "tpm2-test.h"

namespace {

// Asks for at most 64 handles, starting at the first transient one, and returns how many the reply
// lists. Persistent keys have handles in another range and are not counted, which the tests rely
// on when they expect 0 while the SRK exists.
size_t transient_objects(Tpm2Context *c) {
        TPMU_CAPABILITIES data;
        EXPECT_EQ(tpm2_get_capability(c, TPM2_CAP_HANDLES, TPM2_TRANSIENT_FIRST, 64, &data), 0);
        return data.handles.count;
}

TEST(Tpm2Object, SrkCreatedOnceAndFoundAfterRestart) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                // Declared outside the inner block because the key found after the restart is
                // compared with it.
                OwnedEsys<TPM2B_PUBLIC> created;
                {
                        // The first connection and its handles live only in this block, so they
                        // are released before the TPM is restarted.
                        OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                        vxtest::Poisoned<Tpm2Handle *> h;
                        // Having no SRK yet is not an error: the call returns 0 and clears the
                        // handle. The poisoned output tells a handle that was set to null from one
                        // that was never written.
                        EXPECT_EQ(tpm2_get_srk(c.get(), nullptr, nullptr, nullptr, nullptr, h.put()), 0);
                        EXPECT_TRUE(h.after(0, nullptr));

                        OwnedTpm2Handle srk;
                        // A return of 1 means the key had to be created and 0 that it was already
                        // there, which is what the same call gives after the restart.
                        ASSERT_EQ(tpm2_get_or_create_srk(c.get(), nullptr, created.put(), nullptr, nullptr, srk.put()),
                                  1);
                        // The SRK this TPM gets is the ECC one; the transient primary is gone again.
                        EXPECT_EQ(created->publicArea.type, TPM2_ALG_ECC);
                        EXPECT_EQ(transient_objects(c.get()), 0u);
                        TPM2_HANDLE index = 0;
                        // Translating the handle back into its number shows that the caller was
                        // given the persistent key and not the transient primary it was made from.
                        ASSERT_EQ(tpm2_index_from_handle(c.get(), srk.get(), &index), 0);
                        EXPECT_EQ(index, TPM2_SRK_HANDLE);
                }

                tpm.restart();
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                OwnedEsys<TPM2B_PUBLIC> found;
                OwnedEsys<TPM2B_NAME> name;
                // The 0 is the real proof that the key was found. A primary key made again from
                // the same seed and template would have the same public part, so the comparison
                // below could not tell the two cases apart.
                ASSERT_EQ(tpm2_get_or_create_srk(c.get(), nullptr, found.put(), name.put(), nullptr, nullptr), 0);
                EXPECT_EQ(found->size, created->size);
                EXPECT_EQ(
                        memcmp(&found->publicArea.unique, &created->publicArea.unique, sizeof found->publicArea.unique),
                        0);
                // A name is a 2-byte hash algorithm followed by the digest, so 2 + 32 = 34 for
                // SHA-256.
                EXPECT_EQ(name->size, 34);

                // The persistent SRK outlives its handle, as tpm2-tools sees.
                OwnedTpm2Handle srk;
                ASSERT_EQ(tpm2_get_srk(c.get(), nullptr, nullptr, nullptr, nullptr, srk.put()), 1);
                srk.reset();
                EXPECT_NE(tpm.tool("tpm2_getcap handles-persistent").find("0x81000001"), std::string::npos);
        });
}

// Two kinds of failure are kept apart here: a number of a kind that can be looked up but has
// nothing behind it gives 0, and a number of a kind the function does not take gives -EINVAL.
TEST(Tpm2Object, HandleNumbers) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                const struct {
                        TPM2_HANDLE handle;
                        int want;
                } rows[] = {
                        {0x81000002, 0}, // persistent, not there
                        {0x01800000, 0}, // NV index, not there
                        {0x40000001, -EINVAL}, {0x00000007, -EINVAL}, {0x02000000, -EINVAL},
                        {0x03000000, -EINVAL}, {0xFF000000, -EINVAL},
                };
                for (const auto &row : rows) {
                        // Outputs are poisoned afresh for each row, so a null left by an earlier
                        // row cannot pass for one written by this call.
                        vxtest::Poisoned<TPM2B_PUBLIC *> pub;
                        vxtest::Poisoned<Tpm2Handle *> h;
                        int r = tpm2_index_to_handle(c.get(), row.handle, nullptr, pub.put(), nullptr, nullptr,
                                                     h.put());
                        EXPECT_EQ(r, row.want) << std::hex << row.handle;
                        // Not there: every output asked for is cleared.
                        EXPECT_TRUE(pub.after(r, nullptr));
                        EXPECT_TRUE(h.after(r, nullptr));
                }
        });
}

// The counts of transient objects show which handles give their object back to the TPM on release:
// the two sealed objects do, and the SRK stays.
TEST(Tpm2Object, TransientObjectsFlushedPersistentKept) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                OwnedTpm2Handle srk;
                ASSERT_GE(tpm2_get_or_create_srk(c.get(), nullptr, nullptr, nullptr, nullptr, srk.put()), 0);

                // A sealed data object, created and loaded in one go and in two steps: the same kind of object.
                TPMT_PUBLIC templ = {
                        .type = TPM2_ALG_KEYEDHASH,
                        .nameAlg = TPM2_ALG_SHA256,
                        .objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH,
                        .parameters = {.keyedHashDetail = {.scheme = {.scheme = TPM2_ALG_NULL}}},
                };
                // Both ways of creating get the same template and the same five bytes, so any
                // difference in type or attributes would come from the functions themselves.
                TPMS_SENSITIVE_CREATE sensitive = {.data = {.size = 5, .buffer = {'h', 'e', 'l', 'l', 'o'}}};
                OwnedEsys<TPM2B_PUBLIC> pub1, pub2;
                OwnedEsys<TPM2B_PRIVATE> priv1, priv2;
                OwnedTpm2Handle loaded1, loaded2;
                // This one call returns the public and private parts together with a handle that
                // is ready for use.
                ASSERT_EQ(tpm2_create_loaded(c.get(), srk.get(), nullptr, &templ, &sensitive, pub1.put(), priv1.put(),
                                             loaded1.put()),
                          0);
                // Here only the two parts come back and nothing is loaded yet. The load that
                // follows must name the same parent, since the private part is encrypted for it.
                ASSERT_EQ(tpm2_create(c.get(), srk.get(), nullptr, &templ, &sensitive, pub2.put(), priv2.put()), 0);
                ASSERT_EQ(tpm2_load(c.get(), srk.get(), nullptr, pub2.get(), priv2.get(), loaded2.put()), 0);
                EXPECT_EQ(pub1->publicArea.type, pub2->publicArea.type);
                EXPECT_EQ(pub1->publicArea.objectAttributes, pub2->publicArea.objectAttributes);
                // The two loaded objects are the whole count, because the SRK is persistent.
                EXPECT_EQ(transient_objects(c.get()), 2u);

                OwnedEsys<TPM2B_NAME> name;
                ASSERT_EQ(tpm2_get_name(c.get(), loaded1.get(), name.put()), 0);
                EXPECT_EQ(name->size, 34);

                // Releasing a handle is what flushes its object, as the drop from 2 to 0 shows.
                // Transient slots in a TPM are few, so a handle that is kept too long can make
                // later loads fail.
                loaded1.reset();
                loaded2.reset();
                EXPECT_EQ(transient_objects(c.get()), 0u);
                // The SRK handle is released in the same way, yet the lookup still returns 1, so
                // the key itself was not removed.
                srk.reset();
                EXPECT_EQ(tpm2_get_srk(c.get(), nullptr, nullptr, nullptr, nullptr, nullptr), 1);

                // A public key alone loads into the owner hierarchy.
                OwnedEsys<TPM2B_PUBLIC> srk_public;
                ASSERT_EQ(tpm2_get_srk(c.get(), nullptr, srk_public.put(), nullptr, nullptr, nullptr), 1);
                OwnedTpm2Handle external;
                // No parent and no private part are passed. The loaded public key still takes a
                // transient slot, so the count rises to 1 and the handle has to be released like
                // the others.
                ASSERT_EQ(tpm2_load_external(c.get(), nullptr, srk_public.get(), nullptr, external.put()), 0);
                EXPECT_EQ(transient_objects(c.get()), 1u);
        });
}

TEST(Tpm2Object, SrkTemplates) {
        TPMT_PUBLIC t;
        ASSERT_EQ(tpm2_get_srk_template(TPM2_ALG_RSA, &t), 0);
        EXPECT_EQ(t.objectAttributes, 0x00030472u);
        EXPECT_EQ(t.parameters.rsaDetail.keyBits, 2048);
        // The same structure is filled again for ECC. The parameters are a union, so eccDetail may
        // be read only after this call and rsaDetail only before it.
        ASSERT_EQ(tpm2_get_srk_template(TPM2_ALG_ECC, &t), 0);
        EXPECT_EQ(t.parameters.eccDetail.curveID, TPM2_ECC_NIST_P256);
        EXPECT_EQ(t.parameters.eccDetail.symmetric.mode.aes, TPM2_ALG_CFB);
        // Only RSA and ECC templates are asked for with success here. A keyed hash type is
        // answered with -EOPNOTSUPP and not with some default template.
        EXPECT_EQ(tpm2_get_srk_template(TPM2_ALG_KEYEDHASH, &t), -EOPNOTSUPP);
}

// Needs no TPM: the structure is turned into bytes and back, and then the bytes are given with a
// wrong length in both directions.
TEST(Tpm2Object, NvPublicMarshalling) {
        const TPM2B_NV_PUBLIC nv = {
                .nvPublic = {.nvIndex = 0x01800001,
                             .nameAlg = TPM2_ALG_SHA256,
                             .attributes = 0x00021008,
                             .dataSize = 34},
        };
        void *buf = nullptr;
        size_t size = 0;
        // The call allocates the buffer and the caller has to free it, which the owner declared
        // next takes care of.
        ASSERT_EQ(tpm2_marshal_nv_public(&nv, &buf, &size), 0);
        Owned<void, free> owner{buf};

        TPM2B_NV_PUBLIC back = {};
        ASSERT_EQ(tpm2_unmarshal_nv_public(buf, size, &back), 0);
        EXPECT_EQ(back.nvPublic.nvIndex, 0x01800001u);
        EXPECT_EQ(back.nvPublic.dataSize, 34);

        // A copy with one extra zero byte. The parser must use up its input exactly, so a byte too
        // many is refused just like the missing byte in the second call, both with
        // -ENOTRECOVERABLE.
        std::string longer(static_cast<char *>(buf), size);
        longer += '\0';
        // One poisoned output can serve both calls because neither may write to it: the result is
        // stored only once the whole input has been accepted.
        vxtest::Poisoned<TPM2B_NV_PUBLIC> untouched;
        EXPECT_EQ(tpm2_unmarshal_nv_public(longer.data(), longer.size(), untouched.put()), -ENOTRECOVERABLE);
        EXPECT_EQ(tpm2_unmarshal_nv_public(buf, size - 1, untouched.put()), -ENOTRECOVERABLE);
        EXPECT_TRUE(untouched.untouched());
}

} // namespace
