// Measurements into a software TPM's PCRs and their records in the userspace measurement log (in the sandbox's own
// /run), read with jq; the log's in-progress mark after TPM errors and lost connections on a scripted TPM.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "files.h"
#include "hex.h"
#include "sandbox.h"
#include "sha256.h"
#include "tpm2-measure.h"
#include "tpm2-names.h"
#include "tpm2-test.h"

namespace {

using vxtest::to_hex;

// The tests delete and replace this path, so they must run where /run is private to them.
constexpr const char *LOG = "/run/log/vexmora/tpm2-measure.log";

// Strips newlines and record separators (octal 036) from the end only; those between records stay.
std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == '\036'))
                s.pop_back();
        return s;
}

// jq over the log's records, one output line per record.
std::string jq(const std::string &filter) {
        // With --seq, jq accepts records that start with a separator byte and also puts one before
        // each result, which tr removes. The filter sits in single quotes for the shell, so it
        // must not contain one itself.
        std::string out = vxtest::run_command("jq --seq -c -r '" + filter + "' " + LOG + " | tr -d '\\036'");
        return trim(out);
}

// Gives the expected digest from a tool independent of the code under test: a plain hash, or an
// HMAC when a key is given. The data goes through a file and needs no shell quoting. With -r the
// hex digits come first, so everything up to the first space is the digest.
std::string openssl_digest(const std::string &alg, const std::string &data, const std::string &hmac_key = "") {
        vxtest::write_file("/tmp/measured", data);
        std::string mac = hmac_key.empty() ? "" : " -hmac '" + hmac_key + "'";
        std::string out = vxtest::run_command("openssl dgst -" + alg + mac + " -r /tmp/measured");
        return out.substr(0, out.find(' '));
}

// Returns 0 when there is no log. The 07777 mask keeps the sticky bit, which is the in-progress
// mark: 0600 is a usable log, 01600 a marked one. It follows symbolic links.
mode_t log_mode() {
        struct stat st;
        if (stat(LOG, &st) < 0)
                return 0;
        return st.st_mode & 07777;
}

// A null-terminated array of bank names in the form the extend call takes. The pointer from get()
// is usable only while this object lives.
struct Banks {
        std::vector<char *> v;
        explicit Banks(std::initializer_list<const char *> names) {
                for (const char *n : names)
                        v.push_back(const_cast<char *>(n));
                v.push_back(nullptr);
        }
        char **get() { return v.data(); }
};

TEST(Tpm2Measure, RecordsAndReplay) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c;
                ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                Banks both{"sha256", "sha1"}, one{"sha256"};

                // PCR 24 does not exist and is an error, whereas a null bank list succeeds with
                // nothing to do. The replay at the end would also fail if the second call had
                // moved PCR 23.
                EXPECT_EQ(tpm2_extend_bytes(c.get(), one.get(), 24, "x", SIZE_MAX, nullptr, 0, -1, nullptr),
                          -EOPNOTSUPP);
                EXPECT_EQ(tpm2_extend_bytes(c.get(), nullptr, 23, "x", SIZE_MAX, nullptr, 0, -1, nullptr), 0);
                EXPECT_NE(access(LOG, F_OK), 0) << "PCR 24 or no banks wrote a record";

                // SIZE_MAX stands for the length of the string without its NUL, as the digest
                // comparison below confirms. Event type 0 is logged as "phase", and -1 leaves the
                // field out.
                ASSERT_EQ(tpm2_extend_bytes(c.get(), both.get(), 23, "enter-initrd", SIZE_MAX, nullptr, 0, 0,
                                            "boot phase"),
                          0);
                // Passing a secret turns the digest into an HMAC keyed with it.
                ASSERT_EQ(tpm2_extend_bytes(c.get(), one.get(), 23, "volume", SIZE_MAX, "the secret", SIZE_MAX, -1,
                                            nullptr),
                          0);
                // The sticky mark is gone again after two successful measurements.
                EXPECT_EQ(log_mode(), 0600u);

                std::string boot_id = trim(vxtest::read_file("/proc/sys/kernel/random/boot_id"));
                // The kernel prints the boot ID with dashes, while the log holds it without them.
                boot_id.erase(std::remove(boot_id.begin(), boot_id.end(), '-'), boot_id.end());
                EXPECT_EQ(jq(".pcr"), "23\n23");
                EXPECT_EQ(jq("[.digests[].hashAlg] | join(\",\")"), "sha256,sha1\nsha256");
                EXPECT_EQ(jq(".digests[0].digest"), openssl_digest("sha256", "enter-initrd") + "\n" +
                                                            openssl_digest("sha256", "volume", "the secret"));
                // The second record has only a sha256 digest, so "// empty" drops its line and one
                // digest remains.
                EXPECT_EQ(jq(".digests[1].digest // empty"), openssl_digest("sha1", "enter-initrd"));
                EXPECT_EQ(jq(".content_type"), "vexmora\nvexmora");
                EXPECT_EQ(jq(".content.bootId"), boot_id + "\n" + boot_id);
                EXPECT_EQ(jq(".content.timestamp | type"), "number\nnumber");
                // The optional fields are absent, not null.
                EXPECT_EQ(jq(".content | keys | join(\",\")"), "bootId,eventType,string,timestamp\nbootId,timestamp");
                EXPECT_EQ(jq(".content.string // empty"), "boot phase");
                EXPECT_EQ(jq(".content.eventType // empty"), "phase");
                // The log may show the HMAC but must not reveal its key.
                EXPECT_EQ(vxtest::read_file(LOG).find("the secret"), std::string::npos);

                // Replaying the records gives the PCR's value.
                uint8_t pcr[SHA256_DIGEST_SIZE] = {};
                // PCR 23 starts as 32 zero bytes, and each extension makes it SHA-256(old value ||
                // digest). The digests must be replayed in the order they were measured.
                for (const std::string &d :
                     {openssl_digest("sha256", "enter-initrd"), openssl_digest("sha256", "volume", "the secret")}) {
                        // The old value is copied out first because the result is written back
                        // into pcr. With the 32 digest bytes appended, 64 bytes are hashed.
                        std::vector<uint8_t> both_halves(pcr, pcr + sizeof pcr);
                        for (size_t i = 0; i < d.size(); i += 2)
                                both_halves.push_back(static_cast<uint8_t>(std::stoi(d.substr(i, 2), nullptr, 16)));
                        sha256_direct(both_halves.data(), both_halves.size(), pcr);
                }
                std::string read = tpm.tool("tpm2_pcrread sha256:23");
                std::string want = to_hex(pcr);
                // tpm2_pcrread prints upper-case digits, so the computed value is converted before
                // the search.
                for (auto &ch : want)
                        ch = static_cast<char>(toupper(ch));
                EXPECT_NE(read.find("0x" + want), std::string::npos) << read;
        });
}

TEST(Tpm2Measure, LogStates) {
        vxtest::with_swtpm([](vxtest::Swtpm &tpm) {
                OwnedTpm2Context c;
                ASSERT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
                Banks one{"sha256"};
                vxtest::write_file("/run/elsewhere", "");
                // The directories are made up front because some rows place a log or a link there
                // before the first measurement.
                ASSERT_EQ(mkdir("/run/log", 0755), 0);
                ASSERT_EQ(mkdir("/run/log/vexmora", 0755), 0);

                // A mode_before of 0 means that no log exists yet. Successful rows need not add a
                // record: the marked log and the link both return 0, and the measurement still
                // reaches the PCR.
                struct {
                        const char *name;
                        unsigned pcr;
                        bool symlink;
                        mode_t mode_before;
                        int want;
                        mode_t mode_after;
                        size_t records_added;
                } rows[] = {
                        {"a fresh log", 23, false, 0, 0, 0600, 1},
                        {"an aborted log stays as it is", 23, false, 01600, 0, 01600, 0},
                        {"a symbolic link is not followed", 23, true, 0, 0, 0, 0},
                        // PCR 17 takes extensions only from a higher locality: the TPM refuses, and the log, whose
                        // PCR did not move, stays usable.
                        {"the TPM refuses the extension", 17, false, 0600, -ENOTRECOVERABLE, 0600, 0},
                };
                for (const auto &row : rows) {
                        (void) unlink(LOG);
                        std::string before;
                        if (row.symlink)
                                ASSERT_EQ(symlink("/run/elsewhere", LOG), 0);
                        else if (row.mode_before) {
                                // One earlier record, with its leading separator, shows whether
                                // existing content survives.
                                before = "\036{\"pcr\":23}\n";
                                vxtest::write_file(LOG, before);
                                // The mode is set explicitly, since the 01600 row needs the sticky
                                // bit on the file.
                                ASSERT_EQ(chmod(LOG, row.mode_before), 0);
                        }
                        // All rows share one TPM and PCR 23 keeps accumulating, so values are
                        // compared before and after, not against a constant.
                        std::string pcr_before = tpm.tool("tpm2_pcrread sha256:" + std::to_string(row.pcr));
                        EXPECT_EQ(tpm2_extend_bytes(c.get(), one.get(), row.pcr, "data", SIZE_MAX, nullptr, 0, 1, "fs"),
                                  row.want)
                                << row.name;
                        std::string pcr_after = tpm.tool("tpm2_pcrread sha256:" + std::to_string(row.pcr));
                        // The PCR must stay put exactly when the call fails, which catches a
                        // success that measured nothing as well as a failure that did.
                        EXPECT_EQ(pcr_before == pcr_after, row.want < 0) << row.name;
                        // The link must still be a link and its target still empty. The mode
                        // checks below are skipped because log_mode() would report the target's
                        // mode.
                        if (row.symlink) {
                                EXPECT_EQ(vxtest::read_file("/run/elsewhere"), "") << row.name;
                                struct stat st;
                                ASSERT_EQ(lstat(LOG, &st), 0);
                                EXPECT_TRUE(S_ISLNK(st.st_mode)) << row.name;
                                continue;
                        }
                        EXPECT_EQ(log_mode(), row.mode_after) << row.name;
                        std::string now = vxtest::read_file(LOG);
                        EXPECT_EQ(now.substr(0, before.size()), before) << row.name;
                        size_t added = 0;
                        // Every record begins with one separator byte, so counting them past the
                        // old content counts the records added.
                        for (size_t i = before.size(); i < now.size(); i++)
                                added += now[i] == '\036';
                        EXPECT_EQ(added, row.records_added) << row.name;
                }
        });
}

// A connection lost during the extension leaves the PCR unknown: the mark stays, and later measurements are not
// logged. A TPM error response restores the log.
TEST(Tpm2Measure, MarkAfterScriptedFailures) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::quiet_tss2();
                Banks one{"sha256"};
                // Both scenarios return the same error, so the mode of the log is all that tells a
                // refused extension from one whose outcome is unknown.
                struct {
                        const char *scenario;
                        mode_t mode_after;
                } rows[] = {{"ok", 0600}, {"extend-lost", 01600}};
                for (const auto &row : rows) {
                        (void) unlink(LOG);
                        OwnedTpm2Context c = vxtest::fake_context(row.scenario);
                        ASSERT_TRUE(c);
                        EXPECT_EQ(tpm2_extend_bytes(c.get(), one.get(), 23, "data", SIZE_MAX, nullptr, 0, -1, nullptr),
                                  -ENOTRECOVERABLE)
                                << row.scenario;
                        EXPECT_EQ(log_mode(), row.mode_after) << row.scenario;
                        // In either case the log file was created but holds no record, as the
                        // extension was never confirmed.
                        EXPECT_EQ(vxtest::read_file(LOG), "") << row.scenario;
                }
        });
}

} // namespace
