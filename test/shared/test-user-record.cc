// User records from JSON: the field validators, the further sections, masking and loading, with
// this machine's ID and host name set up in a private mount and UTS namespace.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "hashmap.h"
#include "json-text.h"
#include "log-capture.h"
#include "sandbox.h"
#include "strv.h"
#include "user-record.h"

namespace {

using vxtest::json_parse;

// The fixture ID is the one run_on_fixture_machine() writes to /etc/machine-id by default.
// kOtherId is just as well formed but belongs to no machine here, so a section keyed by it must
// not apply.
constexpr const char *kMachineId = "3f5c1d2e4b6a48b79c0d1e2f3a4b5c6d";
constexpr const char *kOtherId = "0123456789abcdef0123456789abcdef";
constexpr const char *kHost = "vxhost";

// In terms of R() and A() below, this is R(0x01) | A(0x7e), or 0x80 + 0x1f8000: the regular
// section must be present and each of the other six may be. Nothing is stripped and no bit above
// the three mask fields is set, so a bad field fails the load.
constexpr UserRecordLoadFlags kAll = 0x1f8080;       // as user_record_build()
// This is R(0x01) | A(0x7c) plus one bit above the mask fields. Bit 0x02 is missing from the
// allowed mask, so a record with a secret section is refused. Fields that kAll rejects in a
// matching perMachine entry are skipped instead, as OverridesMergesAndRefuses checks.
constexpr UserRecordLoadFlags kService = 0x201f0080; // replies of user database services

// Puts a new record into u on each call, because a record can be loaded only once and a second
// load aborts. Tests may therefore reuse one u for several calls, but pointers taken from the
// earlier record must not be used afterwards.
int load(const std::string &text, UserRecordLoadFlags flags, OwnedUserRecord &u) {
        OwnedJsonVariant v = json_parse(text.c_str());
        u.reset(user_record_new());
        return user_record_load(u.get(), v.get(), flags);
}

// Copies a null-terminated string list so that it can be compared by value. A null list gives an
// empty vector, so a comparison made through this helper cannot tell an unset list from an empty
// one.
std::vector<std::string> strv_of(char **l) {
        std::vector<std::string> r;
        for (char **s = l; s && *s; s++)
                r.emplace_back(*s);
        return r;
}

// The body in a namespace whose /etc/machine-id and host name are the fixtures given.
void run_on_fixture_machine(const std::function<void()> &body, const std::string &machine_id = kMachineId,
                            const std::string &host = kHost) {
        vxtest::SandboxOptions opts;
        // Only the two namespaces these tests don't need are turned off; the mounts and the host
        // name stay private to the sandbox.
        opts.pid_ns = false;
        opts.net_ns = false;
        // The newline is added here, so an empty machine_id gives a file that holds only a line
        // break and no ID. MachineIdNeededOnlyWhereAsked relies on that.
        opts.files = {{"/etc/machine-id", machine_id + "\n"}};
        vxtest::run_in_sandbox(opts, [&](vxtest::Sandbox &) {
                // A failed ASSERT returns from this lambda, so the body never runs under the wrong
                // host name. An empty host is passed on with length 0 and leaves the name unset.
                ASSERT_EQ(sethostname(host.c_str(), host.size()), 0);
                body();
        });
}

// One JSON fragment with the result that loading it must give. The check is called only when r is
// 0; a null check means that the return value alone is tested.
struct FieldCase {
        const char *fields; // added to {"userName":"u", …}
        int r;
        std::function<void(const UserRecord *)> check;
};

// gtest finds this overload by argument type and prints the JSON fragment in test listings and
// failures, instead of dumping the bytes of the struct.
void PrintTo(const FieldCase &c, std::ostream *os) {
        *os << c.fields;
}

// Holds no fixture state; it only binds the parameter type, so that the table below can feed the
// single test body.
class UserRecordField : public testing::TestWithParam<FieldCase> {};

TEST_P(UserRecordField, Loads) {
        const FieldCase &c = GetParam();
        OwnedUserRecord u;
        // The fragment is spliced in after a valid userName, so a failure comes from the field
        // under test and not from a missing name. Fragments must not begin or end with a comma.
        EXPECT_EQ(load(std::string("{\"userName\":\"u\",") + c.fields + "}", kAll, u), c.r);
        if (c.r == 0 && c.check)
                c.check(u.get());
}

// Captures n by value because the returned closure is stored in the table and runs long after this
// call has returned.
auto nice_is(int n) {
        return [n](const UserRecord *u) { EXPECT_EQ(u->nice_level, n); };
}

// Most numeric fields are probed on both sides of a limit: niceLevel accepts -20 and 19 but
// refuses -21 and 20, and umask accepts 511, which is 0777, but refuses 512. The error code is
// part of the contract: niceLevel, tasksMax and the weights give -ERANGE, while umask, accessMode
// and uid give -EINVAL. The meaning of null also varies by field: it resets niceLevel to INT_MAX
// but is an error for tasksMax. UINT64_MAX is refused for tasksMax, so the largest accepted value
// is one less.
INSTANTIATE_TEST_SUITE_P(
        Format, UserRecordField,
        testing::Values(
                FieldCase{"\"niceLevel\":-20", 0, nice_is(-20)}, FieldCase{"\"niceLevel\":19", 0, nice_is(19)},
                FieldCase{"\"niceLevel\":-21", -ERANGE, nullptr}, FieldCase{"\"niceLevel\":20", -ERANGE, nullptr},
                FieldCase{"\"niceLevel\":null", 0, nice_is(INT_MAX)}, FieldCase{"\"niceLevel\":1.5", -EINVAL, nullptr},
                FieldCase{"\"niceLevel\":\"5\"", -EINVAL, nullptr},
                FieldCase{"\"umask\":511", 0, [](const UserRecord *u) { EXPECT_EQ(u->umask, 0777u); }},
                FieldCase{"\"umask\":512", -EINVAL, nullptr},
                FieldCase{"\"accessMode\":4095", 0, [](const UserRecord *u) { EXPECT_EQ(u->access_mode, 07777u); }},
                FieldCase{"\"accessMode\":4096", -EINVAL, nullptr}, FieldCase{"\"tasksMax\":0", -ERANGE, nullptr},
                FieldCase{"\"tasksMax\":1", 0, [](const UserRecord *u) { EXPECT_EQ(u->tasks_max, 1u); }},
                FieldCase{"\"tasksMax\":18446744073709551614", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->tasks_max, UINT64_MAX - 1); }},
                FieldCase{"\"tasksMax\":18446744073709551615", -ERANGE, nullptr},
                FieldCase{"\"tasksMax\":null", -EINVAL, nullptr}, FieldCase{"\"cpuWeight\":0", -ERANGE, nullptr},
                FieldCase{"\"ioWeight\":10000", 0, [](const UserRecord *u) { EXPECT_EQ(u->io_weight, 10000u); }},
                FieldCase{"\"rebalanceWeight\":0", 0, [](const UserRecord *u) { EXPECT_EQ(u->rebalance_weight, 0u); }},
                FieldCase{"\"rebalanceWeight\":true", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->rebalance_weight, 100u); }},
                FieldCase{"\"rebalanceWeight\":10001", -ERANGE, nullptr},
                FieldCase{"\"resourceLimits\":{\"RLIMIT_NOFILE\":{\"cur\":1024,\"max\":4096}}", 0,
                          [](const UserRecord *u) {
                                  // The array holds one pointer per RLIMIT_ index, so it must be
                                  // known to be set before the next lines follow it.
                                  ASSERT_TRUE(u->resource_limits[RLIMIT_NOFILE]);
                                  EXPECT_EQ(u->resource_limits[RLIMIT_NOFILE]->rlim_cur, 1024u);
                                  EXPECT_EQ(u->resource_limits[RLIMIT_NOFILE]->rlim_max, 4096u);
                                  // A limit the record doesn't mention stays a null pointer, which
                                  // is different from a limit that is present but unlimited.
                                  EXPECT_FALSE(u->resource_limits[RLIMIT_CORE]);
                          }},
                FieldCase{"\"resourceLimits\":{\"NOFILE\":{\"cur\":1,\"max\":2}}", -EINVAL, nullptr},
                FieldCase{"\"resourceLimits\":{\"RLIMIT_BOGUS\":{\"cur\":1,\"max\":2}}", -EINVAL, nullptr},
                FieldCase{"\"resourceLimits\":{\"RLIMIT_CORE\":{\"cur\":1,\"max\":2,\"x\":3}}", -EINVAL, nullptr},
                FieldCase{"\"resourceLimits\":{\"RLIMIT_CORE\":{\"cur\":1,\"x\":3}}", -EINVAL, nullptr},
                FieldCase{"\"resourceLimits\":{\"RLIMIT_CORE\":{\"cur\":null,\"max\":null}}", 0,
                          [](const UserRecord *u) {
                                  // A JSON null for cur means no limit, and the entry is still
                                  // allocated. Leaving the key out is another matter: the cases
                                  // above show that both cur and max are required.
                                  EXPECT_EQ(u->resource_limits[RLIMIT_CORE]->rlim_cur, RLIM_INFINITY);
                          }},
                FieldCase{"\"disposition\":\"system\"", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->disposition, USER_SYSTEM); }},
                FieldCase{"\"disposition\":\"no_such\"", -EINVAL, nullptr},
                FieldCase{"\"storage\":\"luks\"", 0, [](const UserRecord *u) { EXPECT_EQ(u->storage, USER_LUKS); }},
                FieldCase{"\"autoResizeMode\":true", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->auto_resize_mode, AUTO_RESIZE_SHRINK_AND_GROW); }},
                FieldCase{"\"autoResizeMode\":\"grow\"", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->auto_resize_mode, AUTO_RESIZE_GROW); }},
                FieldCase{"\"autoResizeMode\":3", -EINVAL, nullptr},
                FieldCase{"\"realName\":\"Jo: Doe\"", 0,
                          [](const UserRecord *u) { EXPECT_STREQ(u->real_name, "Jo  Doe"); }},
                FieldCase{"\"shell\":\"zsh\"", 0, [](const UserRecord *u) { EXPECT_STREQ(u->shell, "zsh"); }},
                FieldCase{"\"shell\":\"/bin/zsh\"", 0, nullptr}, FieldCase{"\"shell\":\"/bin//zsh\"", -EINVAL, nullptr},
                FieldCase{"\"shell\":\"/usr/../bin/zsh\"", -EINVAL, nullptr},
                FieldCase{"\"uid\":65534", 0, [](const UserRecord *u) { EXPECT_EQ(u->uid, 65534u); }},
                FieldCase{"\"uid\":0", 0, nullptr}, FieldCase{"\"uid\":65535", -EINVAL, nullptr},
                FieldCase{"\"uid\":4294967295", -EINVAL, nullptr}, FieldCase{"\"lastChangeUSec\":null", -EINVAL, nullptr},
                FieldCase{"\"lastChangeUSec\":\"123\"", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->last_change_usec, 123u); }},
                FieldCase{"\"diskSizeRelative\":42", 0,
                          [](const UserRecord *u) { EXPECT_EQ(u->disk_size_relative, 42u); }},
                // Stored records carry control characters in the free-text fields; only the strict ones refuse.
                FieldCase{"\"location\":\"a\\u0001b\",\"shell\":\"sh\",\"cifsExtraMountOptions\":\"x\\ty\"", 0,
                          [](const UserRecord *u) { EXPECT_STREQ(u->location, "a\001b"); }},
                FieldCase{"\"emailAddress\":\"a\\u0001b\"", -EINVAL, nullptr},
                FieldCase{"\"imagePath\":\"/a/../b.home\"", -EINVAL, nullptr},
                FieldCase{"\"memberOf\":[\"wheel\",\"wheel\",\"audio\"]", 0,
                          [](const UserRecord *u) {
                                  // Duplicates are dropped and the order of first appearance is
                                  // kept, so wheel, wheel, audio becomes wheel, audio.
                                  EXPECT_EQ(strv_of(u->member_of), (std::vector<std::string>{"wheel", "audio"}));
                          }},
                FieldCase{"\"memberOf\":[\"wh:eel\"]", -EINVAL, nullptr},
                FieldCase{"\"tmpLimit\":1000,\"tmpLimitScale\":7", 0,
                          [](const UserRecord *u) {
                                  // The absolute limit and the scale are separate keys that fill
                                  // one struct, and setting either must not wipe the other. A null
                                  // for either key is different: in the next case the null scale
                                  // clears is_set although tmpLimit was given first.
                                  EXPECT_EQ(u->tmp_limit.limit, 1000u);
                                  EXPECT_EQ(u->tmp_limit.limit_scale, 7u);
                                  EXPECT_TRUE(u->tmp_limit.is_set);
                          }},
                FieldCase{"\"tmpLimit\":1000,\"tmpLimitScale\":null", 0,
                          [](const UserRecord *u) { EXPECT_FALSE(u->tmp_limit.is_set); }},
                FieldCase{"\"realm\":\"exa..mple\"", -EINVAL, nullptr},
                FieldCase{"\"whatever\":{\"x\":1},\"privileged\":{\"unknownKey\":1}", 0, nullptr},
                // Sections beyond the regular one.
                FieldCase{"\"secret\":{\"tokenPin\":\"1\",\"pkcs11Pin\":[\"2\",\"3\"]}", 0,
                          [](const UserRecord *u) {
                                  // Both keys write to the same token_pin list, and the second one
                                  // read replaces the first instead of adding to it. The "1" from
                                  // tokenPin is therefore gone.
                                  EXPECT_EQ(strv_of(u->token_pin), (std::vector<std::string>{"2", "3"}));
                          }},
                FieldCase{"\"secret\":{\"pkcs11Pin\":\"2\",\"tokenPin\":\"1\",\"password\":[\"p\"]}", 0,
                          [](const UserRecord *u) {
                                  // The same two keys in reverse order: now tokenPin comes last
                                  // and wins. What counts is the order in the JSON object, not a
                                  // preference for one of the names.
                                  EXPECT_EQ(strv_of(u->token_pin), (std::vector<std::string>{"1"}));
                                  EXPECT_EQ(strv_of(u->password), (std::vector<std::string>{"p"}));
                          }},
                FieldCase{"\"privileged\":{\"hashedPassword\":\"$6$x$y\",\"passwordHint\":\"h\"}", 0,
                          [](const UserRecord *u) {
                                  // A bare string is accepted where a list is expected and becomes
                                  // a list of one element.
                                  EXPECT_EQ(strv_of(u->hashed_password), (std::vector<std::string>{"$6$x$y"}));
                                  EXPECT_STREQ(u->password_hint, "h");
                          }},
                FieldCase{"\"privileged\":{\"hashedPassword\":[\"a\\\"b\"]}", -EINVAL, nullptr},
                FieldCase{"\"privileged\":{\"pkcs11EncryptedKey\":[{\"uri\":\"pkcs11:token=t\",\"data\":\"AAEC\"}]}",
                          -ENXIO, nullptr},
                FieldCase{"\"privileged\":{\"fido2HmacSalt\":[{\"credential\":\"AAEC\",\"salt\":\"AwQ=\","
                          "\"hashedPassword\":\"$6$x\"}]}",
                          0,
                          [](const UserRecord *u) {
                                  // The count has to be right before element 0 is read, so this
                                  // check must stop the lambda when it fails.
                                  ASSERT_EQ(u->n_fido2_hmac_salt, 1u);
                                  const Fido2HmacSalt &s = u->fido2_hmac_salt[0];
                                  // Sizes count decoded bytes, not base64 characters: AAEC decodes
                                  // to three bytes, and AwQ= to two because of its padding.
                                  EXPECT_EQ(s.credential.size, 3u);
                                  EXPECT_EQ(s.salt_size, 2u);
                                  // The three options are tristates. The JSON leaves them out, so
                                  // they must stay at -1 for unset and not fall to 0, which would
                                  // read as an explicit no.
                                  EXPECT_EQ(s.up, -1);
                                  EXPECT_EQ(s.uv, -1);
                                  EXPECT_EQ(s.client_pin, -1);
                          }},
                FieldCase{"\"privileged\":{\"recoveryKey\":[{\"type\":\"modhex64\",\"hashedPassword\":\"$6$r\"},"
                          "{\"type\":\"x\"}]}",
                          -ENXIO, nullptr},
                FieldCase{"\"pkcs11TokenUri\":\"pkcs11:token=t\"", 0,
                          [](const UserRecord *u) {
                                  // This case and the next give the same URI as a bare string and
                                  // as an array, and both must end up as the same list of one.
                                  EXPECT_EQ(strv_of(u->pkcs11_token_uri), (std::vector<std::string>{"pkcs11:token=t"}));
                          }},
                FieldCase{"\"pkcs11TokenUri\":[\"pkcs11:token=t\"]", 0,
                          [](const UserRecord *u) {
                                  EXPECT_EQ(strv_of(u->pkcs11_token_uri), (std::vector<std::string>{"pkcs11:token=t"}));
                          }},
                FieldCase{"\"pkcs11TokenUri\":[\"token=t\"]", -EINVAL, nullptr},
                FieldCase{"\"fido2HmacCredential\":[\"AAEC\",\"BA==\"]", 0,
                          [](const UserRecord *u) {
                                  // Entries are kept in the order given. The second, BA==, decodes
                                  // to a single byte, which tells it apart from the three bytes of
                                  // the first.
                                  ASSERT_EQ(u->n_fido2_hmac_credential, 2u);
                                  EXPECT_EQ(u->fido2_hmac_credential[1].size, 1u);
                          }},
                FieldCase{"\"fido2HmacCredential\":[\"!!\"]", -EINVAL, nullptr}));

// The manifest may contain the placeholder HASH, which the test replaces with a valid digest. The
// file name cases can then stay short and fail only because of the name.
struct BlobCase {
        const char *manifest;
        int r;
};

class UserRecordBlobManifest : public testing::TestWithParam<BlobCase> {};

TEST_P(UserRecordBlobManifest, Validates) {
        // 64 hex digits encode 32 bytes, the length of a SHA-256 digest.
        const std::string hash(64, 'a');
        std::string m = GetParam().manifest;
        // Only the first placeholder is replaced, so a case can use it once. Manifests without it,
        // such as the one with the number 7, go through unchanged.
        if (size_t at = m.find("HASH"); at != std::string::npos)
                m.replace(at, 4, hash);
        OwnedUserRecord u;
        // Must be an ASSERT, since the manifest is read from the record only after a load that
        // gave the expected result.
        ASSERT_EQ(load("{\"userName\":\"u\",\"blobManifest\":" + m + "}", kAll, u), GetParam().r);
        if (GetParam().r == 0) {
                EXPECT_EQ(hashmap_size(u->blob_manifest), 1u);
        }
}

// Names must work as plain file names: letters, digits, dash, underscore, tilde and an inner dot
// pass, while a leading dot, a slash or a non-ASCII byte is refused. The value must be a string
// holding a digest of full length.
INSTANTIATE_TEST_SUITE_P(
        Format, UserRecordBlobManifest,
        testing::Values(BlobCase{"{\"avatar\":\"HASH\"}", 0}, BlobCase{"{\"a-b_c~1.png\":\"HASH\"}", 0},
                        BlobCase{"{\".hidden\":\"HASH\"}", -EINVAL}, BlobCase{"{\"a/b\":\"HASH\"}", -EINVAL},
                        BlobCase{"{\"\xc3\xa4vatar\":\"HASH\"}", -EINVAL}, BlobCase{"{\"avatar\":7}", -EINVAL},
                        BlobCase{"{\"avatar\":\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                                 "aaaaaaaa\"}",
                                 -EINVAL}));

// Ties the log text to the exact words below, so rewording the message in the library also means
// changing this test. USER_RECORD_LOG is added to the flags because the message is wanted here,
// besides the error code.
TEST(UserRecordFormat, RlimitMessagesKeepTheirWording) {
        std::string log = vxtest::capture_log([] {
                OwnedUserRecord u;
                EXPECT_EQ(load("{\"userName\":\"u\",\"resourceLimits\":{\"RLIMIT_CORE\":{\"cur\":1}}}",
                               kAll | USER_RECORD_LOG, u),
                          -EINVAL);
        });
        EXPECT_LOGGED(log, "Resource limit 'RLIMIT_CORE' value is does not have two fields as expected.");
}

// The same element without a hashedPassword fails with -ENXIO under plain kAll, as the table above
// shows. With the permissive flag the load succeeds and the incomplete element is kept, not
// dropped.
TEST(UserRecordFormat, PermissiveKeepsIncompleteTokenElement) {
        OwnedUserRecord u;
        ASSERT_EQ(load("{\"userName\":\"u\",\"privileged\":{\"pkcs11EncryptedKey\":[{\"uri\":\"pkcs11:token=t\","
                       "\"data\":\"AAEC\"}]}}",
                       kAll | USER_RECORD_PERMISSIVE, u),
                  0);
        ASSERT_EQ(u->n_pkcs11_encrypted_key, 1u);
        EXPECT_STREQ(u->pkcs11_encrypted_key[0].uri, "pkcs11:token=t");
        EXPECT_EQ(u->pkcs11_encrypted_key[0].size, 3u);
        // Code that walks these keys after a permissive load has to expect a null password here,
        // even though the element counts towards n_pkcs11_encrypted_key.
        EXPECT_EQ(u->pkcs11_encrypted_key[0].hashed_password, nullptr);
}

// A new record must mark its fields as unset with values that no valid record uses, because zero
// is often meaningful: uid 0 and umask 0 are real settings. Enums use their invalid member,
// unsigned numbers all one bits and tristates -1.
TEST(UserRecordFormat, NewRecordIsUnset) {
        OwnedUserRecord u{user_record_new()};
        ASSERT_TRUE(u);
        EXPECT_EQ(u->n_ref, 1u);
        EXPECT_EQ(u->disposition, _USER_DISPOSITION_INVALID);
        EXPECT_EQ(u->storage, _USER_STORAGE_INVALID);
        EXPECT_EQ(u->umask, static_cast<mode_t>(-1));
        EXPECT_EQ(u->uid, static_cast<uid_t>(-1));
        EXPECT_EQ(u->ratelimit_burst, UINT64_MAX);
        EXPECT_EQ(u->password_change_now, -1);
        EXPECT_EQ(u->tmp_limit.limit_scale, UINT32_MAX);
        // The mount flags are an exception to the unset markers: they start with real defaults,
        // two on and one off.
        EXPECT_TRUE(u->nosuid && u->nodev && !u->noexec);
        // Taking a reference returns the same pointer, and dropping it returns null even though
        // the record lives on. The pair must balance, since u itself still owns the one reference
        // that is left.
        EXPECT_EQ(user_record_ref(u.get()), u.get());
        EXPECT_EQ(user_record_unref(u.get()), nullptr);
        EXPECT_EQ(u->n_ref, 1u);
}

// One run of the section filter. On failure only r and message matter; on success only mask and
// kept are compared.
struct MaskCase {
        const char *json;
        UserRecordLoadFlags flags;
        int r;
        const char *message; // logged on failure
        uint32_t mask;       // found on success
        const char *kept;    // the stored JSON, compact, on success (nullptr: as given)
};

// The flags are printed in hex because the three mask fields are easier to pick out that way than
// in decimal.
void PrintTo(const MaskCase &c, std::ostream *os) {
        *os << c.json << " 0x" << std::hex << c.flags;
}

class UserRecordMasks : public testing::TestWithParam<MaskCase> {};

// Checks the filter by itself first and then a full load of the same input, so that both agree on
// which sections count as present.
TEST_P(UserRecordMasks, MangleAndLoad) {
        const MaskCase &c = GetParam();
        OwnedJsonVariant v = json_parse(c.json);
        OwnedJsonVariant out;
        UserRecordMask mask{};
        int r = 0;
        // Only the filter runs under the capture, so messages from the later load cannot satisfy
        // the check on the log.
        std::string log =
                vxtest::capture_log([&] { r = user_group_record_mangle(v.get(), c.flags, out.put(), &mask); });
        ASSERT_EQ(r, c.r);
        if (r < 0) {
                EXPECT_LOGGED(log, c.message);
                // The output must stay empty on failure, so that a caller never picks up a
                // half-filtered record.
                EXPECT_FALSE(out);
                return;
        }
        EXPECT_EQ(mask, c.mask);
        // Both sides are compact JSON text, so the order of the keys matters too. Without an
        // expected text the input must come through unchanged.
        EXPECT_EQ(vxtest::json_format(out.get()), c.kept ?: vxtest::json_format(v.get()));
        // A regular section without its user name fails the load; everything else loads.
        OwnedUserRecord u{user_record_new()};
        // The load gets the unfiltered input and not out. It has to apply the flags itself and
        // arrive at the same mask.
        EXPECT_EQ(user_record_load(u.get(), v.get(), c.flags), 0);
        EXPECT_EQ(u->mask, c.mask);
}

// Places a section mask in the required field, bits 7 to 13. A required section also counts as
// allowed: kAll has 0x01 only here, and regular fields still load. R(0x01) is 0x80.
constexpr UserRecordLoadFlags R(uint32_t m) {
        return m << 7;
}
// Places a section mask in the allowed field, bits 14 to 20. A section that is present but neither
// required, allowed nor stripped makes the record fail with -EBADMSG.
constexpr UserRecordLoadFlags A(uint32_t m) {
        return m << 14;
}
// Places a section mask in the strip field, bits 21 to 27. A stripped section is removed without
// an error and need not be allowed as well. Stripping all seven sections is refused with -EINVAL
// before the record is of any use.
constexpr UserRecordLoadFlags S(uint32_t m) {
        return m << 21;
}

// Section bits seen here include 0x01 regular, 0x02 secret, 0x04 privileged, 0x20 status and 0x40
// signature. To read a packed value, split it by field: 0x2e430080 is R(0x01) | A(0x0c) | S(0x72)
// plus one higher bit. S(0x72) covers secret, status and signature, so that case keeps only the
// user name and reports mask 0x01. With 0x1f8080 nothing is stripped, and the same kind of record
// reports 0x43, which is 0x01 + 0x02 + 0x40.
INSTANTIATE_TEST_SUITE_P(
        Loading, UserRecordMasks,
        testing::Values(
                MaskCase{"{\"userName\":\"u\",\"privileged\":{}}", R(0x01) | A(0x08), -EBADMSG,
                         "Record contains 'privileged' field, which is not allowed.", 0, nullptr},
                MaskCase{"{\"userName\":\"u\",\"privileged\":{}}", R(0x01) | A(0x08) | S(0x04), 0, nullptr, 0x01,
                         "{\"userName\":\"u\"}"},
                MaskCase{"{\"status\":{}}", R(0x01) | A(0x20), -EBADMSG,
                         "Record lacks basic identity fields, which are required.", 0, nullptr},
                MaskCase{"{\"status\":{}}", A(0x20), 0, nullptr, 0x20, nullptr},
                MaskCase{"{}", A(0x01), -EBADMSG, "Record is empty.", 0, nullptr},
                MaskCase{"{}", A(0x01) | USER_RECORD_EMPTY_OK, 0, nullptr, 0, nullptr},
                MaskCase{"{\"userName\":\"u\",\"uid\":7,\"privileged\":{\"passwordHint\":\"h\"}}", A(0x04) | S(0x01), 0,
                         nullptr, 0x04, "{\"privileged\":{\"passwordHint\":\"h\"}}"},
                MaskCase{"{\"userName\":\"u\"}", A(0x04), -EBADMSG,
                         "Record contains 'userName' field, which is not allowed.", 0, nullptr},
                MaskCase{"{\"userName\":\"u\"}", R(0x03), -EBADMSG, "Record lacks 'secret' field, which is required.",
                         0, nullptr},
                MaskCase{"[1]", A(0x01), -EBADMSG, "Record is not a JSON object, refusing.", 0, nullptr},
                MaskCase{"{\"userName\":\"u\"}", S(0x01), -EINVAL, "Nothing allowed in record, refusing.", 0, nullptr},
                MaskCase{"{\"userName\":\"u\"}", A(0x01) | S(0x7f), -EINVAL,
                         "Stripping everything from record, refusing.", 0, nullptr},
                // The four combinations the subsystem uses.
                MaskCase{"{\"userName\":\"u\",\"secret\":{},\"signature\":[]}", 0x1f8080, 0, nullptr, 0x43, nullptr},
                MaskCase{"{\"userName\":\"u\",\"secret\":{},\"signature\":[],\"status\":{}}", 0x2e430080, 0, nullptr,
                         0x01, "{\"userName\":\"u\"}"},
                MaskCase{"{\"userName\":\"u\",\"status\":{}}", 0x20160080, -EBADMSG,
                         "Record contains 'status' field, which is not allowed.", 0, nullptr},
                MaskCase{"{\"userName\":\"u\",\"secret\":{}}", 0x201f0080, -EBADMSG,
                         "Record contains 'secret' field, which is not allowed.", 0, nullptr}));

// The uid alone is enough for the regular section to count as present, so the section filter lets
// the record pass. The load then fails for the missing name, hence -EINVAL and not the filter's
// -EBADMSG.
TEST(UserRecordLoading, RegularSectionNeedsUserName) {
        OwnedUserRecord u;
        EXPECT_EQ(load("{\"uid\":1000}", kAll, u), -EINVAL);
}

TEST(UserRecordLoading, BuildAndClone) {
        OwnedUserRecord u;
        // The variable arguments carry no type information, so the numbers need the uint64_t cast
        // to match what VX_JSON_BUILD_UNSIGNED reads.
        ASSERT_EQ(user_record_build(u.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "userName",
                                    VX_JSON_BUILD_STRING, "alice", VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED,
                                    uint64_t{60000}, VX_JSON_BUILD_PAIR, "secret", VX_JSON_BUILD_OBJECT_BEGIN,
                                    VX_JSON_BUILD_PAIR, "password", VX_JSON_BUILD_STRING, "pw",
                                    VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_OBJECT_END),
                  0);
        EXPECT_STREQ(u->user_name, "alice");
        EXPECT_EQ(u->mask, USER_RECORD_REGULAR | USER_RECORD_SECRET);

        OwnedUserRecord c;
        // Stripping 0x02 removes the secret section from the copy while u keeps its own. Without
        // the strip bit, the same clone is refused further down instead of quietly losing the
        // password.
        ASSERT_EQ(user_record_clone(u.get(), R(0x01) | A(0x01) | S(0x02), c.put()), 0);
        // The pointers must differ: the clone owns its strings and stays valid after the source is
        // released.
        EXPECT_NE(c->user_name, u->user_name);
        EXPECT_STREQ(c->user_name, "alice");
        EXPECT_EQ(c->password, nullptr);
        EXPECT_EQ(c->mask, USER_RECORD_REGULAR);
        // The secret section was not allowed in the clone.
        EXPECT_EQ(user_record_clone(u.get(), R(0x01) | A(0x01), c.put()), -EBADMSG);

        // A build that fails must not leave the earlier record for alice in u, where a caller
        // could take it for the new result.
        EXPECT_EQ(user_record_build(u.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "uid",
                                    VX_JSON_BUILD_UNSIGNED, uint64_t{5}, VX_JSON_BUILD_OBJECT_END),
                  -EINVAL);
        EXPECT_FALSE(u);
}

using UserRecordLoadingDeathTest = testing::Test;

// Both misuses abort through an assertion instead of returning an error, and the expected text is
// part of the failed expression. Each statement runs in a child process, so the abort doesn't end
// the test run.
TEST(UserRecordLoadingDeathTest, LoadsOnceWithLoadFlagsOnly) {
        OwnedJsonVariant v = json_parse("{\"userName\":\"u\"}");
        EXPECT_DEATH(
                {
                        OwnedUserRecord u{user_record_new()};
                        (void) user_record_load(u.get(), v.get(), kAll);
                        (void) user_record_load(u.get(), v.get(), kAll);
                },
                "!h->json");
        // USER_RECORD_REGULAR is a bare section bit, not a load flag. It lies below bit 7, where
        // none of the R, A and S fields reach, so passing a mask that was never shifted is caught.
        EXPECT_DEATH(
                {
                        OwnedUserRecord u{user_record_new()};
                        (void) user_record_load(u.get(), v.get(), USER_RECORD_REGULAR);
                },
                "_USER_RECORD_MASK_MAX");
}

// In the three result columns nullptr means that no value is derived. EXPECT_STREQ treats two null
// pointers as equal, so the test needs no special case for it.
struct DerivedCase {
        const char *json;
        const char *home;  // home_directory_auto
        const char *image; // image_path_auto
        const char *qualified;
};

class UserRecordDerived : public testing::TestWithParam<DerivedCase> {};

TEST_P(UserRecordDerived, UnderHomeRoot) {
        const DerivedCase c = GetParam();
        // The environment is changed in a child process, so the home root set here cannot leak
        // into other tests.
        vxtest::run_in_child([&] {
                ASSERT_EQ(setenv("VEXMORA_HOME_ROOT", "/srv/homes", 1), 0);
                OwnedUserRecord u;
                ASSERT_EQ(load(c.json, kAll, u), 0);
                EXPECT_STREQ(u->home_directory_auto, c.home);
                EXPECT_STREQ(u->image_path_auto, c.image);
                EXPECT_STREQ(u->user_name_and_realm_auto, c.qualified);
        });
}

INSTANTIATE_TEST_SUITE_P(
        Loading, UserRecordDerived,
        testing::Values(
                DerivedCase{"{\"userName\":\"u\",\"uid\":1000}", "/srv/homes/u", nullptr, nullptr},
                DerivedCase{"{\"userName\":\"u\",\"uid\":100}", nullptr, nullptr, nullptr},
                DerivedCase{"{\"userName\":\"u\",\"uid\":100,\"disposition\":\"regular\"}", "/srv/homes/u", nullptr,
                            nullptr},
                DerivedCase{"{\"userName\":\"u\",\"uid\":1000,\"homeDirectory\":\"/h/u\"}", nullptr, nullptr, nullptr},
                DerivedCase{"{\"userName\":\"u\",\"realm\":\"example.com\",\"uid\":1000,\"storage\":\"luks\"}",
                            "/srv/homes/u", "/srv/homes/u@example.com.home", "u@example.com"},
                DerivedCase{"{\"userName\":\"u\",\"uid\":1000,\"storage\":\"directory\"}", "/srv/homes/u",
                            "/srv/homes/u.homedir", nullptr},
                DerivedCase{"{\"userName\":\"u\",\"uid\":1000,\"storage\":\"fscrypt\"}", "/srv/homes/u",
                            "/srv/homes/u.homedir", nullptr},
                DerivedCase{"{\"userName\":\"u\",\"uid\":1000,\"storage\":\"cifs\"}", "/srv/homes/u", nullptr, nullptr},
                DerivedCase{"{\"userName\":\"u\",\"uid\":1000,\"storage\":\"luks\",\"imagePath\":\"/dev/sda\"}",
                            "/srv/homes/u", nullptr, nullptr}));

TEST(UserRecordLoading, ImagePathWithoutHomeRootSetting) {
        vxtest::run_in_child([] {
                // A relative root is ignored rather than joined to the working directory, so the
                // path below falls back to /home.
                ASSERT_EQ(setenv("VEXMORA_HOME_ROOT", "relative/root", 1), 0);
                OwnedStr p;
                // The result is 1 when a path was built and 0 when the storage type has no image,
                // in which case the output is null. Zero is not an error, so callers have to tell
                // the two apart.
                EXPECT_EQ(user_record_build_image_path(USER_SUBVOLUME, "u", p.put()), 1);
                EXPECT_STREQ(p.get(), "/home/u.homedir");
                EXPECT_EQ(user_record_build_image_path(USER_CLASSIC, "u", p.put()), 0);
                EXPECT_EQ(p.get(), nullptr);
        });
}

struct PerMachineCase {
        const char *entry; // one perMachine entry, which sets "umask" 077 when it applies
        bool applies;
};

void PrintTo(const PerMachineCase &c, std::ostream *os) {
        *os << c.entry;
}

class UserRecordPerMachine : public testing::TestWithParam<PerMachineCase> {};

// Replaces each MID and OID with its machine ID. The search starts from the beginning every time,
// and it ends because the IDs are lower-case hex and can't contain either token. The tokens must
// not appear in the JSON for any other purpose.
std::string fixture(std::string text) {
        for (auto [k, v] : {std::pair{"MID", kMachineId}, std::pair{"OID", kOtherId}})
                for (size_t at; (at = text.find(k)) != std::string::npos;)
                        text.replace(at, 3, v);
        return text;
}

TEST_P(UserRecordPerMachine, Matches) {
        const PerMachineCase c = GetParam();
        run_on_fixture_machine([&] {
                OwnedUserRecord u;
                // JSON has no octal numbers: 18 is 022 for the base record and 63 is 077 for the
                // entry. Whichever value is left shows whether the entry was applied, and the load
                // succeeds in both cases.
                ASSERT_EQ(load(fixture(std::string("{\"userName\":\"u\",\"umask\":18,\"perMachine\":[{") + c.entry +
                                       ",\"umask\":63}]}"),
                               kAll, u),
                          0);
                EXPECT_EQ(u->umask, c.applies ? 077u : 022u);
        });
}

// One matching condition is enough: an entry with a foreign machine ID and the right host name
// applies. An entry without any condition doesn't apply. Host names are compared with case.
// Malformed IDs count as no match and don't fail the load, so a list of 7, garbage and MID still
// matches on its last element.
INSTANTIATE_TEST_SUITE_P(Loading, UserRecordPerMachine,
                         testing::Values(PerMachineCase{"\"matchMachineId\":\"MID\"", true},
                                         PerMachineCase{"\"matchMachineId\":\"OID\"", false},
                                         PerMachineCase{"\"matchMachineId\":[\"OID\",\"MID\"]", true},
                                         PerMachineCase{"\"matchMachineId\":[7,\"garbage\",\"MID\"]", true},
                                         PerMachineCase{"\"matchMachineId\":\"garbage\"", false},
                                         PerMachineCase{"\"matchMachineId\":7", false},
                                         PerMachineCase{"\"matchNotMachineId\":\"OID\"", true},
                                         PerMachineCase{"\"matchNotMachineId\":\"MID\"", false},
                                         PerMachineCase{"\"matchHostname\":\"vxhost\"", true},
                                         PerMachineCase{"\"matchHostname\":\"VXHOST\"", false},
                                         PerMachineCase{"\"matchHostname\":[\"a\",\"vxhost\"]", true},
                                         PerMachineCase{"\"matchNotHostname\":\"other\"", true},
                                         PerMachineCase{"\"matchNotHostname\":[\"vxhost\"]", false},
                                         PerMachineCase{"\"matchMachineId\":\"OID\",\"matchHostname\":\"vxhost\"",
                                                        true},
                                         PerMachineCase{"\"x\":null", false}));

TEST(UserRecordPerMachineSections, OverridesMergesAndRefuses) {
        run_on_fixture_machine([] {
                OwnedUserRecord u;
                // Both entries match and are applied in array order on top of the regular section.
                // Lists are merged, so wheel plus audio, wheel gives wheel, audio. Single values
                // are replaced, so the shell goes from /bin/a to /bin/b and ends as /bin/c.
                ASSERT_EQ(load(fixture("{\"userName\":\"u\",\"memberOf\":[\"wheel\"],\"shell\":\"/bin/a\","
                                       "\"perMachine\":[{\"matchMachineId\":\"MID\",\"memberOf\":[\"audio\",\"wheel\"],"
                                       "\"shell\":\"/bin/b\"},{\"matchHostname\":\"vxhost\",\"shell\":\"/bin/c\"}]}"),
                               kService, u),
                          0);
                EXPECT_EQ(strv_of(u->member_of), (std::vector<std::string>{"wheel", "audio"}));
                EXPECT_STREQ(u->shell, "/bin/c");

                // A realName is valid in the regular section but not in a perMachine entry.
                const std::string refused = fixture(
                        "{\"userName\":\"u\",\"perMachine\":[{\"matchMachineId\":\"MID\",\"realName\":\"X\"}]}");
                EXPECT_EQ(load(refused, kAll, u), -EADDRNOTAVAIL);
                // With the service flags the same record loads, but the field is skipped and not
                // taken over, so real_name stays null.
                EXPECT_EQ(load(refused, kService, u), 0);
                EXPECT_EQ(u->real_name, nullptr);
                // An entry for another machine is passed over without looking at its fields, so
                // the name that was refused above does no harm here, even under the strict flags.
                EXPECT_EQ(load(fixture("{\"userName\":\"u\",\"perMachine\":[{\"matchMachineId\":\"OID\","
                                       "\"realName\":\"X\"}]}"),
                               kAll, u),
                          0);
                EXPECT_EQ(load("{\"userName\":\"u\",\"perMachine\":{}}", kAll, u), -EINVAL);
                EXPECT_EQ(load("{\"userName\":\"u\",\"perMachine\":[1]}", kAll, u), -EINVAL);

                // A refused manifest in a later section leaves the earlier one in place.
                const std::string hash(64, 'b');
                // The second manifest has a valid entry b and an entry c whose digest is one digit
                // short, 63 instead of 64. The manifest is taken or refused as a whole, so b must
                // not get in either.
                ASSERT_EQ(load(fixture("{\"userName\":\"u\",\"blobManifest\":{\"a\":\"" + hash +
                                       "\"},\"perMachine\":[{\"matchMachineId\":\"MID\",\"blobManifest\":{\"b\":\"" +
                                       hash + "\",\"c\":\"" + hash.substr(1) + "\"}}]}"),
                               kService, u),
                          0);
                ASSERT_EQ(hashmap_size(u->blob_manifest), 1u);
                EXPECT_NE(hashmap_get(u->blob_manifest, "a"), nullptr);
        });
}

TEST(UserRecordPerMachineSections, BindingAndStatusOfThisMachineOnly) {
        run_on_fixture_machine([] {
                OwnedUserRecord u;
                // Both sections are objects keyed by machine ID, unlike perMachine, which is an
                // array with match conditions. The foreign entries carry values that would show up
                // in gid and state if they were read.
                ASSERT_EQ(load(fixture("{\"userName\":\"u\",\"uid\":1000,"
                                       "\"binding\":{\"MID\":{\"imagePath\":\"/var/../srv/u.home\",\"uid\":1001},"
                                       "\"OID\":{\"gid\":5}},"
                                       "\"status\":{\"MID\":{\"state\":\"active\",\"diskUsage\":\"77\"},"
                                       "\"OID\":{\"state\":\"dirty\"}}}"),
                               kService, u),
                          0);
                // The path is stored as written, with its .. component and without being
                // normalized.
                EXPECT_STREQ(u->image_path, "/var/../srv/u.home");
                EXPECT_EQ(u->image_path_auto, nullptr);
                // The binding is applied after the regular section, so 1001 replaces the 1000
                // given there.
                EXPECT_EQ(u->uid, 1001u);
                EXPECT_EQ(u->gid, static_cast<gid_t>(-1));
                EXPECT_STREQ(u->state, "active");
                // A 64-bit number may also be given as a decimal string, here "77".
                EXPECT_EQ(u->disk_usage, 77u);
                // The mask records which top-level sections were found, even though only one
                // machine's part of each was used.
                EXPECT_EQ(u->mask, USER_RECORD_REGULAR | USER_RECORD_BINDING | USER_RECORD_STATUS);

                // These three records have entries for this machine, so their contents are
                // checked. The root directory is no valid image path, and each section accepts
                // only its own fields: realName is refused in a binding and uid in a status.
                EXPECT_EQ(load(fixture("{\"userName\":\"u\",\"binding\":{\"MID\":{\"imagePath\":\"/\"}}}"), kAll, u),
                          -EINVAL);
                EXPECT_EQ(load(fixture("{\"userName\":\"u\",\"binding\":{\"MID\":{\"realName\":\"x\"}}}"), kAll, u),
                          -EADDRNOTAVAIL);
                EXPECT_EQ(load(fixture("{\"userName\":\"u\",\"status\":{\"MID\":{\"uid\":5}}}"), kAll, u),
                          -EADDRNOTAVAIL);
        });
}

TEST(UserRecordPerMachineSections, UnsetHostNameNeverFails) {
        run_on_fixture_machine(
                [] {
                        OwnedUserRecord u;
                        std::string log = vxtest::capture_log([&] {
                                // The first entry would set 077 and the second 07, so the final
                                // umask tells which of the two conditions was taken as true.
                                EXPECT_EQ(load("{\"userName\":\"u\",\"umask\":18,\"perMachine\":["
                                               "{\"matchHostname\":\"x\",\"umask\":63},"
                                               "{\"matchNotHostname\":\"x\",\"umask\":7}]}",
                                               kAll, u),
                                          0);
                        });
                        EXPECT_LOGGED(log, "No hostname set, not matching perMachine hostname record");
                        // No host name matches nothing, so it is not "x" either.
                        EXPECT_EQ(u->umask, 07u);
                },
                kMachineId, "");
}

TEST(UserRecordPerMachineSections, MachineIdNeededOnlyWhereAsked) {
        run_on_fixture_machine(
                [] {
                        OwnedUserRecord u;
                        // Even an empty binding needs the machine ID, as the key to look up. Any
                        // negative value is accepted, because the exact error comes from reading
                        // the ID and not from the record format.
                        EXPECT_LT(load(fixture("{\"userName\":\"u\",\"binding\":{}}"), kAll, u), 0);
                        EXPECT_LT(load(fixture("{\"userName\":\"u\",\"perMachine\":[{\"matchMachineId\":\"MID\"}]}"),
                                       kAll, u),
                                  0);
                        // This entry asks only for the host name, so the missing ID is never
                        // needed and the load must succeed. Reading the ID for each entry
                        // regardless would break such records.
                        EXPECT_EQ(load("{\"userName\":\"u\",\"perMachine\":[{\"matchHostname\":\"vxhost\","
                                       "\"umask\":63}]}",
                                       kAll, u),
                                  0);
                        EXPECT_EQ(u->umask, 077u);
                },
                "");
}

} // namespace
