// Sealing without a TPM against a parent's public area, imported and unsealed by tpm2-tools on a software TPM;
// the key derivations against openssl's.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "files.h"
#include "hex.h"
#include "log-capture.h"
#include "sandbox.h"
#include "tpm2-blob.h"
#include "tpm2-object.h"
#include "tpm2-pinseal.h"
#include "tpm2-seal.h"
#include "tpm2-test.h"
#include "tpm2-unseal.h"

namespace {

using vxtest::to_hex;

// Seals secrets in software against the public area of a TPM key, then checks that a software TPM
// accepts the result. A round trip starts with a primary key made on the TPM, whose public area
// goes to tpm2_calculate_seal; tpm2_unmarshal_blob splits the returned blob into public part,
// private part and encrypted seed, and the TPM imports the three under the same key. The key
// derivations are compared with the openssl command line, and refused handles and sizes by their
// error codes. Tests share no state: those needing a TPM run inside their own with_swtpm call, and
// Outputs frees what sealing allocated.
std::string str(const void *p, size_t n) {
        return {static_cast<const char *>(p), n};
}

// Starting the TPM is what the context does first.
std::string openssl_kdf(const std::string &args) {
        // Starts as a failure, so a status that is left unset cannot pass for success.
        int status = -1;
        std::string out = vxtest::run_command("openssl kdf " + args + " 2>/dev/null", &status);
        // EXPECT and not ASSERT, because gtest's fatal assertions need a function returning void.
        // On failure the caller goes on with whatever hex was printed and its own comparison fails
        // too.
        EXPECT_EQ(status, 0) << args;
        std::string hexed;
        // openssl prints upper-case bytes parted by colons. Keeping the hex digits and lowering
        // them turns "0A:1B" into "0a1b", the form to_hex gives.
        for (char ch : out)
                if (isxdigit(static_cast<unsigned char>(ch)))
                        hexed += static_cast<char>(tolower(ch));
        return hexed;
}

TEST(Tpm2SealOffline, KeyDerivationsMatchOpenssl) {
        const uint8_t key[] = {1, 2, 3, 4, 5, 6, 7, 8}, ctx[] = {0xA, 0xB, 0xC};
        // The cases cover a whole SHA-256 block, a truncated one without context, and a length
        // that is no whole number of bytes.
        struct {
                size_t bits;
                bool context;
        } cases[] = {{256, true}, {128, false}, {12, true}};
        for (const auto &t : cases) {
                void *out = nullptr;
                size_t size = 0;
                ASSERT_EQ(tpm2_kdfa(TPM2_ALG_SHA256, key, sizeof key, "STORAGE", t.context ? ctx : nullptr,
                                    t.context ? sizeof ctx : 0, t.bits, &out, &size),
                          0);
                // Sizes round up to whole bytes: 12 bits give (12 + 7) / 8 = 2.
                ASSERT_EQ(size, (t.bits + 7) / 8);
                // KBKDF in its HMAC form is openssl's counterpart of KDFa, with the label as salt
                // and the context as info. Its -keylen counts bytes, so the 12-bit case asks for 2
                // bytes and gets four bits too many, cleared below before comparing.
                std::string want = openssl_kdf("-keylen " + std::to_string(size) +
                                               " -kdfopt digest:SHA256 -kdfopt mac:HMAC -kdfopt hexkey:" + to_hex(key) +
                                               " -kdfopt salt:STORAGE" +
                                               (t.context ? " -kdfopt hexinfo:" + to_hex(ctx) : "") + " KBKDF");
                if (t.bits % 8) {
                        // The bits beyond the count are masked off the first byte.
                        EXPECT_LE(static_cast<uint8_t *>(out)[0], 0x0F);
                        // Two hex digits and the terminating NUL.
                        char masked[3];
                        // The mask 0x0F fits a remainder of four bits, as in 12 % 8 = 4: a leading
                        // "ab" becomes "0b". A case with another remainder would need another mask
                        // here and in the check above.
                        snprintf(masked, sizeof masked, "%02x", std::stoi(want.substr(0, 2), nullptr, 16) & 0x0F);
                        want.replace(0, 2, masked);
                }
                EXPECT_EQ(to_hex({static_cast<uint8_t *>(out), size}), want) << t.bits;
                free(out);
        }

        // The three inputs differ in length and content, so swapping U and V or mixing up their
        // sizes changes the derived key.
        const uint8_t z[] = {9, 8, 7, 6, 5, 4, 3, 2, 1}, u[] = {0x11, 0x22}, v[] = {0x33};
        void *out = nullptr;
        size_t size = 0;
        ASSERT_EQ(tpm2_kdfe(TPM2_ALG_SHA256, z, sizeof z, "DUPLICATE", u, sizeof u, v, sizeof v, 256, &out, &size), 0);
        // info = "DUPLICATE" ‖ 0 ‖ U ‖ V.
        std::string info = to_hex({reinterpret_cast<const uint8_t *>("DUPLICATE"), 10}) + to_hex(u) + to_hex(v);
        // SSKDF is openssl's counterpart of KDFe. The label's length of 10 above counts nine
        // letters and the literal's own NUL, which supplies the zero byte between label and U.
        EXPECT_EQ(to_hex({static_cast<uint8_t *>(out), size}),
                  openssl_kdf("-keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + to_hex(z) +
                              " -kdfopt hexinfo:" + info + " SSKDF"));
        free(out);
        // An unknown hash algorithm is refused with an error code. The key freed above is not
        // freed again after this call, as a refused call is expected to hand out no new one.
        EXPECT_EQ(tpm2_kdfa(0x1234, key, sizeof key, "STORAGE", nullptr, 0, 256, &out, &size), -EOPNOTSUPP);
}

// Owns the buffers tpm2_calculate_seal hands out and frees them even when an ASSERT leaves the
// test early. Starting zeroed matters: outputs that were not asked for or not set stay null, which
// free() ignores. A copy would free the same buffers twice, so pass it by reference or pointer.
struct Outputs {
        struct iovec secret = {}, blob = {}, parent = {};
        ~Outputs() {
                free(secret.iov_base);
                free(blob.iov_base);
                free(parent.iov_base);
        }
};

TEST(Tpm2SealOffline, ToolsImportAndUnseal) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                // Nothing below reads this. It is opened ahead of the first tool command because
                // opening the context starts the TPM, which the tools then use.
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                vxtest::TempDir dir("offline");
                // Each row has its own persistent handle, so the parents of earlier rows can stay
                // in the TPM while the next one is made.
                struct {
                        const char *name;
                        const char *alg;
                        uint32_t handle;
                        size_t secret_size; // 0: generated
                        // An RSA parent's seed is encrypted to the full modulus, 2048 / 8 = 256
                        // bytes. An elliptic-curve seed varies in length and is taken apart
                        // further down.
                        size_t seed_size;   // 0: a marshalled P-256 point
                } rows[] = {{"RSA-2048", "rsa2048:aes128cfb", 0x81000002, 128, 256},
                            {"P-256", "ecc256:aes128cfb", 0x81000003, 128, 0},
                            {"P-256, generated secret", "ecc256:aes128cfb", 0x81000004, 0, 0}};
                for (const auto &row : rows) {
                        // The handle, in decimal, prefixes this row's files: 0x81000002 gives
                        // names such as 2164260866.parent.
                        const std::string p = dir / std::to_string(row.handle);
                        // The attributes restricted and decrypt together make a storage key, the
                        // kind that can be a parent for imported objects.
                        tpm.tool("tpm2_createprimary -C o -g sha256 -G " + std::string(row.alg) +
                                 " -a 'restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth' -c " +
                                 p + ".primary");
                        // Makes the key persistent at the row's handle, so that later commands can
                        // name it by number after the transient copy is flushed.
                        tpm.tool("tpm2_evictcontrol -C o -c " + p + ".primary " + std::to_string(row.handle));
                        tpm.tool("tpm2_flushcontext -t");
                        // This exported public area is all that the sealing below learns about the
                        // parent.
                        tpm.tool("tpm2_readpublic -c " + std::to_string(row.handle) + " -o " + p + ".parent");
                        TPM2B_PUBLIC parent;
                        ASSERT_EQ(tpm2_load_public_key_file((p + ".parent").c_str(), &parent), 0) << row.name;

                        std::string given(row.secret_size, '\0');
                        // 7 is coprime to 256, so the 128 bytes 1, 8, 15 and so on all differ,
                        // even after wrapping at i = 37 (260 becomes 4). A shifted, repeated or
                        // cut secret would therefore show.
                        for (size_t i = 0; i < given.size(); i++)
                                given[i] = static_cast<char>(i * 7 + 1);
                        const struct iovec secret = {.iov_base = given.data(), .iov_len = given.size()};
                        Outputs o;
                        // Either the secret goes in or a generated one comes out: a row with a
                        // size passes &secret and a null output, a row with 0 passes null and
                        // receives the new secret in o.secret. The null policy leaves the object
                        // without conditions, so an empty policy session opens it later.
                        ASSERT_EQ(tpm2_calculate_seal(row.handle, &parent, nullptr, row.secret_size ? &secret : nullptr,
                                                      nullptr, nullptr, row.secret_size ? nullptr : &o.secret, &o.blob,
                                                      &o.parent),
                                  0)
                                << row.name;
                        std::string want = row.secret_size ? given : str(o.secret.iov_base, o.secret.iov_len);
                        if (!row.secret_size) {
                                EXPECT_EQ(o.secret.iov_len, 32u);
                        }

                        TPM2B_PUBLIC pub;
                        TPM2B_PRIVATE priv;
                        TPM2B_ENCRYPTED_SECRET seed;
                        ASSERT_EQ(tpm2_unmarshal_blob(o.blob.iov_base, o.blob.iov_len, &pub, &priv, &seed), 0);
                        if (row.seed_size)
                                EXPECT_EQ(seed.size, row.seed_size) << row.name;
                        else {
                                // x and y, each a 16-bit size and at most 32 bytes: a coordinate with
                                // leading zero bytes is that much shorter.
                                ASSERT_GE(seed.size, 4u) << row.name;
                                // Sizes in marshalled TPM structures are big-endian: bytes 00 20
                                // mean 32.
                                size_t x = seed.secret[0] << 8 | seed.secret[1];
                                ASSERT_LE(x, 32u) << row.name;
                                // Must come before y's size is read, since that size lies behind
                                // x. With x = 32 it sits at offsets 34 and 35, so at least 36
                                // bytes are needed.
                                ASSERT_GE(seed.size, 4 + x) << row.name;
                                size_t y = seed.secret[2 + x] << 8 | seed.secret[3 + x];
                                EXPECT_LE(y, 32u) << row.name;
                                // No bytes may follow the point. At full length that is 4 + 32 +
                                // 32 = 68.
                                EXPECT_EQ(seed.size, 4 + x + y) << row.name;
                                // Allows four leading zero bytes over both coordinates together;
                                // more would be so rare that a lost part of the point is the
                                // likelier cause.
                                EXPECT_GE(x + y, 60u) << row.name;
                        }

                        void *m = nullptr;
                        size_t n = 0;
                        ASSERT_EQ(tpm2_marshal_public(&pub, &m, &n), 0);
                        vxtest::write_file(p + ".pub", str(m, n));
                        free(m);
                        ASSERT_EQ(tpm2_marshal_private(&priv, &m, &n), 0);
                        vxtest::write_file(p + ".dpriv", str(m, n));
                        free(m);
                        // tpm2_import reads the seed with its 16-bit big-endian size in front, so
                        // the size is put back here: 256 becomes 01 00, and 68 becomes 00 44.
                        std::string seed_file = {static_cast<char>(seed.size >> 8),
                                                 static_cast<char>(seed.size & 0xff)};
                        seed_file += str(seed.secret, seed.size);
                        vxtest::write_file(p + ".seed", seed_file);

                        const std::string h = std::to_string(row.handle);
                        // The .dpriv half is protected by keys derived from the seed. Import
                        // unwraps it and writes .priv, wrapped by the parent itself, which is the
                        // form tpm2_load takes; so the two steps cannot change places.
                        tpm.tool("tpm2_import -C " + h + " -u " + p + ".pub -i " + p + ".dpriv -s " + p + ".seed -r " +
                                 p + ".priv");
                        tpm.tool("tpm2_load -C " + h + " -u " + p + ".pub -r " + p + ".priv -c " + p + ".ctx");
                        tpm.tool("tpm2_startauthsession --policy-session -S " + p + ".session");
                        tpm.tool("tpm2_unseal -c " + p + ".ctx -p session:" + p + ".session -o " + p + ".out");
                        // Sessions and loaded objects take up the TPM's few slots, so both are
                        // released before the next row.
                        tpm.tool("tpm2_flushcontext " + p + ".session");
                        tpm.tool("tpm2_flushcontext -t");
                        EXPECT_EQ(vxtest::read_file(p + ".out"), want) << row.name;
                }
        });
}

// Checks return codes, the warning and the recorded parent handle. The blobs are not imported
// here, so no key needs to exist at the handles in the table.
TEST(Tpm2SealOffline, ParentHandlesAndSecretSizes) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                // Sealing needs only the parent's public area.
                vxtest::TempDir dir("offline");
                tpm.tool("tpm2_createprimary -C o -g sha256 -G ecc256:aes128cfb -a "
                         "'restricted|decrypt|fixedtpm|fixedparent|sensitivedataorigin|userwithauth' -c " +
                         dir / "primary.ctx");
                tpm.tool("tpm2_readpublic -c " + dir / "primary.ctx" + " -o " + dir / "parent");
                TPM2B_PUBLIC parent;
                ASSERT_EQ(tpm2_load_public_key_file((dir / "parent").c_str(), &parent), 0);

                // One byte more than the largest secret accepted. The cases use a prefix of it
                // through iov_len.
                std::string data(129, 'z');
                // Handle 0 is recorded as 0x81000001, the usual SRK handle. A transient handle is
                // accepted with a warning, whereas a hierarchy such as 0x40000001 is refused. The
                // recorded handle is not compared in rows that expect an error, hence their 0.
                struct {
                        uint32_t handle;
                        size_t size;
                        int want;
                        uint32_t serialized_handle;
                        bool warns;
                } cases[] = {
                        {0, 32, 0, 0x81000001, false},
                        {0x81000002, 128, 0, 0x81000002, false},
                        {0x80000001, 32, 0, 0x80000001, true},
                        {0x81000001, 129, -EOVERFLOW, 0, false},
                        {0x40000001, 32, -EINVAL, 0, false},
                        // An NV index would take the secret to where nothing can import it.
                        {0x01800123, 32, -EINVAL, 0, false},
                };
                for (const auto &t : cases) {
                        const struct iovec secret = {.iov_base = data.data(), .iov_len = t.size};
                        Outputs o;
                        int r = 0;
                        std::string log = vxtest::capture_log([&] {
                                r = tpm2_calculate_seal(t.handle, &parent, nullptr, &secret, nullptr, nullptr, nullptr,
                                                        &o.blob, &o.parent);
                        });
                        EXPECT_EQ(r, t.want) << std::hex << t.handle;
                        // Compares both ways: a missing warning fails, and so does one for a
                        // handle that should give none.
                        EXPECT_EQ(log.find("Handle is transient, sealed secret may not be recoverable.") !=
                                          std::string::npos,
                                  t.warns)
                                << std::hex << t.handle;
                        if (t.want < 0) {
                                EXPECT_EQ(o.blob.iov_base, nullptr);
                                continue;
                        }
                        ASSERT_GE(o.parent.iov_len, 4u);
                        const uint8_t *b = static_cast<uint8_t *>(o.parent.iov_base);
                        // The serialized parent begins with its handle in big-endian order, 81 00
                        // 00 01 for 0x81000001. Widening to uint32_t before the shift keeps 0x81
                        // << 24 from running into the sign bit of an int.
                        EXPECT_EQ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3],
                                  t.serialized_handle);
                }
        });
}

// The TPM holds a P-256 parent's x padded to 32 bytes and derives the seed with it so: a parent whose x
// begins with a zero byte, one in 256, imports what is sealed to it too. Primaries of the storage template
// with another unique value each are made until one is such a parent.
TEST(Tpm2SealOffline, ParentWhoseXBeginsWithZero) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c = vxtest::open_tpm2(tpm);
                TPM2B_PUBLIC template_ = {};
                ASSERT_EQ(tpm2_get_srk_template(TPM2_ALG_ECC, &template_.publicArea), 0);
                OwnedTpm2Handle parent;
                OwnedEsys<TPM2B_PUBLIC> public_;
                // Fewer than one run in 10^8 finds none in 5,000 tries.
                for (uint32_t i = 0; i < 5000; i++) {
                        // A primary key follows from the hierarchy's seed and the template, so an
                        // unchanged template would give the same key on each try. The counter's
                        // four bytes vary it; their byte order does not matter.
                        template_.publicArea.unique.ecc.x.size = sizeof i;
                        memcpy(template_.publicArea.unique.ecc.x.buffer, &i, sizeof i);
                        // Declared inside the loop so that a rejected primary is released before
                        // the next one is created; the TPM would otherwise run out of room for
                        // transient objects.
                        OwnedTpm2Handle h;
                        OwnedEsys<TPM2B_PUBLIC> p;
                        ASSERT_EQ(tpm2_create_primary(c.get(), nullptr, &template_, nullptr, p.put(), h.put()), 0);
                        // The full 32 bytes show that the TPM padded x, which is what makes
                        // looking at its first byte meaningful.
                        ASSERT_EQ(p->publicArea.unique.ecc.x.size, 32);
                        if (p->publicArea.unique.ecc.x.buffer[0] == 0) {
                                // Moving the handle out keeps the chosen key loaded after h goes
                                // out of scope at the break; the import below needs it.
                                parent = std::move(h);
                                public_ = std::move(p);
                                break;
                        }
                }
                ASSERT_TRUE(public_);

                Outputs o;
                // 0x81000005 is merely recorded in the output; no key is stored there. The import
                // uses the loaded parent's own handle instead.
                ASSERT_EQ(tpm2_calculate_seal(0x81000005, public_.get(), nullptr, nullptr, nullptr, nullptr, &o.secret,
                                              &o.blob, &o.parent),
                          0);
                TPM2B_PUBLIC pub;
                TPM2B_PRIVATE priv;
                TPM2B_ENCRYPTED_SECRET seed;
                ASSERT_EQ(tpm2_unmarshal_blob(o.blob.iov_base, o.blob.iov_len, &pub, &priv, &seed), 0);
                OwnedEsys<TPM2B_PRIVATE> imported;
                // Success is proof enough without unsealing: the TPM checks the private part's
                // integrity with a key derived from the seed, and a seed derived from an x without
                // its zero byte would differ and fail that check.
                EXPECT_EQ(tpm2_import(c.get(), parent.get(), nullptr, &pub, &priv, &seed, imported.put()), 0);
        });
}

// Looks the names up at run time, because a symbol missing from the library's dynamic table gives
// null here even where a header declares it. A call added to the interface belongs in this list.
TEST(Tpm2SealOffline, InterfaceExported) {
        // The policy, sealing and offline sealing calls are the library's interface.
        for (const char *name :
             {"tpm2_calculate_policy_pcr", "tpm2_calculate_policy_or", "tpm2_calculate_policy_authorize",
              "tpm2_calculate_sealing_policy", "tpm2_calculate_policy_super_pcr", "tpm2_policy_super_pcr",
              "tpm2_policy_pcr", "tpm2_policy_or", "tpm2_policy_authorize_nv", "tpm2_policy_authorize",
              "tpm2_build_sealing_policy", "find_signature", "tpm2_seal", "tpm2_seal_data", "tpm2_calculate_seal",
              "tpm2_kdfa", "tpm2_kdfe"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
