// Encrypted credentials sealed to a software TPM, opened by the executor's credential set-up for a unit of the
// system manager: the plain text in place while the TPM and its PCRs are the sealed ones, nothing otherwise.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <string>

#include "creds-sandbox.h"
#include "creds-util.h"
#include "exec-context.h"
#include "exec-credential.h"
#include "exec-params.h"
#include "execute.h"
#include "files.h"
#include "sandbox.h"
#include "swtpm.h"
#include "temp-dir.h"

namespace {

using vxtest::read_file;
using vxtest::write_file;

constexpr const char *kDir = "/run/credentials/a.service";
// One bit per register, bit n for PCR n, so PCR 7 alone is 0x80.
constexpr uint32_t PCR7 = UINT32_C(1) << 7;

// Encrypts payload under the given kind of key, bound to name and to the value PCR 7 has at this
// moment, so the register must be set up before the call. The uid of -1 stands for no user. A
// failure is recorded and gives an empty string, which callers check before using the blob.
std::string seal(vx_id128_t key, const char *name, const std::string &payload) {
        struct iovec in = vxtest::iovec_of(payload), out = {};
        int r = encrypt_credential_and_warn(key, name, USEC_INFINITY, USEC_INFINITY, nullptr, PCR7, nullptr, 0,
                                            static_cast<uid_t>(-1), &in, CredentialCryptFlags(0), &out);
        EXPECT_EQ(r, 0) << name;
        return r < 0 ? std::string() : vxtest::take_iovec(out);
}

// The set-up state for one system unit. p points into the object's own runtime array, so an
// instance must not be copied. Sharing /run in the constructor lets a mount made in a child's
// namespace reach the test, which looks for the files there.
struct TpmUnit {
        ExecContext c;
        ExecParameters p = EXEC_PARAMETERS_INIT(EXEC_CREDENTIALS);
        char runtime[5] = "/run";
        TpmUnit() {
                EXPECT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                exec_context_init(&c);
                p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
                p.prefix[EXEC_DIRECTORY_RUNTIME] = runtime;
        }
        ~TpmUnit() { exec_context_done(&c); }
        int run() { return exec_setup_credentials(&c, &p, "a.service", 0, 0); }
};

TEST(ExecCredentialTpm2, SealedToPcrs) {
        vxtest::with_creds_sandbox([](const vxtest::DiskDir &) {
                setenv("TSS2_LOG", "all+none", 0); // the refusals below are TPM errors the stack would report
                // Declared before the simulator that keeps its state there, so that it is
                // destroyed after it.
                vxtest::TempDir state("swtpm");
                vxtest::Swtpm tpm(state.path());
                // Neither seal() nor run() is told which device to use; they find it through this
                // variable, so it is set before the first of them and switched again for the
                // refusals.
                setenv("VEXMORA_TPM2_DEVICE", tpm.device().c_str(), 1);
                // Started and measured into as by firmware.
                tpm.tool("tpm2_startup -c");
                // 64 hex digits are the 32 bytes of a SHA-256 digest. Extending moves the register
                // off its start value, so the credentials are sealed to a measured state.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '1'));

                struct {
                        const char *id;
                        vx_id128_t key;
                        bool literal; // SetCredentialEncrypted= rather than LoadCredentialEncrypted=
                        const char *payload;
                } rows[] = {
                        {"tpm", CRED_KEY_TPM2, false, "sealed to the TPM"},
                        {"host", CRED_KEY_HOST_TPM2, true, "sealed to host and TPM"},
                };
                TpmUnit u;
                for (const auto &row : rows) {
                        // The id serves both as the sealed name and as the name in the unit; the
                        // two have to agree for the credential to open.
                        std::string blob = seal(row.key, row.id, row.payload);
                        ASSERT_FALSE(blob.empty());
                        if (row.literal) {
                                void *copy = malloc(blob.size());
                                memcpy(copy, blob.data(), blob.size());
                                ASSERT_EQ(exec_context_put_set_credential(&u.c, row.id, copy, blob.size(), true), 0);
                                continue;
                        }
                        std::string path = std::string("/tmp/") + row.id;
                        write_file(path, blob);
                        vxtest::run_command("base64 -w0 " + path + " > " + path + ".b64");
                        ASSERT_EQ(exec_context_put_load_credential(&u.c, row.id, (path + ".b64").c_str(), true), 0);
                }
                ASSERT_EQ(u.run(), 0);
                for (const auto &row : rows)
                        EXPECT_EQ(read_file(std::string(kDir) + "/" + row.id), row.payload) << row.id;
                // Clears the way for the refusals: a directory still mounted would be reused, and
                // run() would succeed without asking the TPM.
                ASSERT_EQ(exec_context_destroy_credentials(&u.c, "/run", "a.service"), 0);

                // Runs the set-up again with the same two credentials still in u, so only the
                // TPM's state differs from the successful run. As each refusal leaves no directory
                // behind, the next call starts from nothing again.
                auto refused = [&](const char *why, int want) {
                        SCOPED_TRACE(why);
                        EXPECT_EQ(u.run(), want);
                        EXPECT_EQ(vxtest::mountinfo_line(kDir), "");
                        EXPECT_NE(access(kDir, F_OK), 0); // not even the empty directory
                };
                {
                        // Another TPM makes other primary keys, under which the sealed objects do not load.
                        vxtest::TempDir other_state("swtpm");
                        vxtest::Swtpm other(other_state.path(), 2331);
                        setenv("VEXMORA_TPM2_DEVICE", other.device().c_str(), 1);
                        refused("another TPM", -ENOTRECOVERABLE);
                }
                // Back to the first TPM, since the other one ended with its block. The failure
                // that follows then comes from the register alone, as its different error code
                // shows.
                setenv("VEXMORA_TPM2_DEVICE", tpm.device().c_str(), 1);
                // An extend hashes the old value together with the new digest, so the register
                // cannot be brought back to the sealed value by further extends.
                tpm.tool("tpm2_pcrextend 7:sha256=" + std::string(64, '7'));
                refused("PCR 7 moved", -EPERM);
        });
}

} // namespace
