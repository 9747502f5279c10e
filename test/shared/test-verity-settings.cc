// Verity data found next to image files: side files, extended attributes, explicit paths, and what makes
// loading look nowhere or fail.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <string>

#include "environment.h"
#include "files.h"
#include "sandbox.h"
#include "verity-settings.h"

namespace {

// Runs verity_settings_load() on a table of small directories and compares the return value, the
// filled settings and what verity_settings_done() leaves behind. For each row the files come
// first, then the extended attributes, the environment variable and the starting settings, because
// the loader's result depends on what is in place when it is called. Hashes are hex in the table
// and raw bytes in the settings, and two small converters bridge the forms. The hash here has 64
// digits and so stands for 32 bytes.
const std::string kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Also 32 bytes long, but different from kHash from the first byte on. Where a row offers both,
// the one that comes back shows which source won.
const std::string kOther = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Gives lower-case digits, high half of the byte first, which is the form of the hashes in the
// table. With n equal to 0 the pointer is not read and the result is empty, so an absent hash
// compares equal to an empty want_hash.
std::string hex_of(const void *p, size_t n) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (size_t i = 0; i < n; i++) {
                // Bytes from 0x80 up would be negative in a signed char and index before the start
                // of digits. As unsigned, 0xcc gives 12 and 12, hence "cc".
                unsigned char c = static_cast<const unsigned char *>(p)[i];
                s += digits[c >> 4];
                s += digits[c & 15];
        }
        return s;
}

// The inverse of hex_of() for an even number of digits: "ff" becomes 255 and is stored as one
// char. A lone last digit is dropped, and std::stoi throws when a pair does not start with a hex
// digit.
std::string bytes_of(const std::string &hex) {
        std::string s;
        // Adding to i rather than subtracting from size() keeps an empty string out of the loop,
        // as the unsigned size() - 1 would wrap to a huge number.
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
                s += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return s;
}

// Each row is independent: it gets its own directory, environment value and settings object, so
// rows can be added or moved without changing the outcome of others.
TEST(VeritySettings, LoadTable) {
        const struct {
                const char *name;
                const char *image;
                // Maps name to content. An empty content still makes a file, which is enough for
                // the .verity rows, where only the path is expected back.
                std::map<std::string, std::string> files;  // in the working directory
                std::map<std::string, std::string> xattrs; // of the image
                // When set, it is turned into bytes and put into the settings before loading. The
                // usr row pairs it with root hash sources that hold "not hex", so reading either
                // of them would show up as a failure or a wrong hash.
                const char *given_hash;                    // hex, already in the settings
                // Doubles as the expected designator for rows whose load returns 0 or an error,
                // since those must leave the settings alone.
                PartitionDesignator given_designator;
                const char *sidecar; // $VEXMORA_DISSECT_VERITY_SIDECAR, nullptr: unset
                // Handed to the loader as they are. Relative names work because the test changes
                // into the row's directory first. A missing explicit signature is tolerated, while
                // a missing explicit hash gives -ENOENT.
                const char *hash_path, *sig_path;
                // 1 means the lookup ran, even if it found nothing usable: a signature without a
                // hash gives 1 with empty settings. 0 means no lookup took place, and a negative
                // value is an errno. Cutting kHash to 30 digits leaves 15 bytes and gives -EINVAL,
                // while 33 digits end in half a byte and give -EPIPE.
                int want;
                // Compared after loading only when want is positive, like the three strings below.
                PartitionDesignator want_designator;
                // The hash is hex, the signature is the file's raw content, and the data path is
                // relative, as the image name was. An empty string means the setting is expected
                // to be absent.
                std::string want_hash, want_sig, want_data;
        } cases[] = {
                {"foo.raw",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash + "\n"}, {"foo.roothash.p7s", "SIG"}, {"foo.verity", ""}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_ROOT,
                 kHash,
                 "SIG",
                 "foo.verity"},
                {"name without .raw",
                 "img",
                 {{"img", ""}, {"img.roothash", kHash}, {"img.verity", ""}, {"img.raw.verity", ""}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_ROOT,
                 kHash,
                 "",
                 "img.verity"},
                {"usr only skips .roothash.p7s",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.usrhash", kHash}, {"foo.roothash.p7s", "R"}, {"foo.usrhash.p7s", "U"}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_USR,
                 kHash,
                 "U",
                 ""},
                {"attribute over file",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash}},
                 {{"user.verity.roothash", kOther}},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_ROOT,
                 kOther,
                 "",
                 ""},
                {"usr attribute",
                 "foo.raw",
                 {{"foo.raw", ""}},
                 {{"user.verity.usrhash", kOther}},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_USR,
                 kOther,
                 "",
                 ""},
                {"given hash for usr reads no root hash",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", "not hex"}, {"foo.roothash.p7s", "R"}, {"foo.usrhash.p7s", "U"}},
                 {{"user.verity.roothash", "not hex"}},
                 kOther.c_str(),
                 PARTITION_USR,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_USR,
                 kOther,
                 "U",
                 ""},
                {"15 bytes",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash.substr(0, 30)}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 -EINVAL,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"odd hex",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash.substr(0, 33)}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 -EPIPE,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"not hex",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", "xyz"}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 -EINVAL,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"empty signature",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash}, {"foo.roothash.p7s", ""}, {"foo.verity", ""}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 -EINVAL,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"signature without hash",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash.p7s", "SIG"}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 1,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"sidecar off",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 "0",
                 nullptr,
                 nullptr,
                 0,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"sidecar garbage counts as on",
                 "foo.raw",
                 {{"foo.raw", ""}, {"foo.roothash", kHash}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 "garbage",
                 nullptr,
                 nullptr,
                 1,
                 PARTITION_ROOT,
                 kHash,
                 "",
                 ""},
                {"device path",
                 "/dev/null",
                 {},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 nullptr,
                 nullptr,
                 0,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
                {"explicit paths, signature missing",
                 "foo.raw",
                 {{"foo.raw", ""},
                  {"foo.roothash", kOther},
                  {"h", kHash + "\nsecond line\n"},
                  {"foo.roothash.p7s", "S"}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 "h",
                 "missing.p7s",
                 1,
                 PARTITION_ROOT,
                 kHash,
                 "",
                 ""},
                {"explicit hash path missing",
                 "foo.raw",
                 {{"foo.raw", ""}},
                 {},
                 nullptr,
                 _PARTITION_DESIGNATOR_INVALID,
                 nullptr,
                 "missing",
                 nullptr,
                 -ENOENT,
                 _PARTITION_DESIGNATOR_INVALID,
                 "",
                 "",
                 ""},
        };
        // The loop uses fixed names such as /tmp/case-0 and changes the working directory and the
        // environment, both of which belong to the whole process. That is why the entire table
        // runs inside this helper.
        vxtest::run_in_private_tmp([&] {
                int i = 0;
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.name);
                        // Each case in a fresh directory of its own.
                        std::string dir = "/tmp/case-" + std::to_string(i++);
                        vxtest::make_dir(dir);
                        // The directory is absolute, so this works from the previous row's
                        // directory too. A failed ASSERT returns from the lambda, and the
                        // remaining rows do not run.
                        ASSERT_EQ(chdir(dir.c_str()), 0);
                        // Files must exist before the attributes are set, since setxattr() needs
                        // the image to be there.
                        for (const auto &[name, content] : c.files)
                                vxtest::write_file(name, content);
                        // Recorded in a flag because a continue inside the attribute loop would
                        // only move on to the next attribute, not to the next row.
                        bool skip = false;
                        for (const auto &[name, value] : c.xattrs)
                                if (setxattr(c.image, name.c_str(), value.data(), value.size(), 0) < 0)
                                        skip = true;
                        // errno still belongs to the failed setxattr(): no row has more than one
                        // attribute, so no later call can have replaced it. An error other than
                        // EOPNOTSUPP fails the test instead of hiding the row.
                        if (skip) {
                                // Older kernels' tmpfs keeps no user attributes.
                                ASSERT_TRUE(errno == EOPNOTSUPP) << strerror(errno);
                                // Nothing needs releasing here, as the settings object is created
                                // further down.
                                continue;
                        }
                        // Done for rows that want the variable unset as well, or the "0" of one
                        // row would still be in force for the next.
                        vxtest::set_environment({"VEXMORA_DISSECT_VERITY_SIDECAR"},
                                                {{"VEXMORA_DISSECT_VERITY_SIDECAR", c.sidecar}});

                        VeritySettings v = VERITY_SETTINGS_DEFAULT;
                        // Set before loading because it is an input too: with a given hash,
                        // PARTITION_USR makes the loader take foo.usrhash.p7s and ignore
                        // foo.roothash.p7s.
                        v.designator = c.given_designator;
                        if (c.given_hash) {
                                std::string b = bytes_of(c.given_hash);
                                // The settings need a heap copy of their own, because b is gone at
                                // the end of this block while the hash is used until
                                // verity_settings_done().
                                v.root_hash = malloc(b.size());
                                memcpy(v.root_hash, b.data(), b.size());
                                // The length counts bytes, not digits: 32 for a hash of 64 digits.
                                v.root_hash_size = b.size();
                        }
                        // EXPECT rather than ASSERT, so that a wrong result still reaches
                        // verity_settings_done() below.
                        EXPECT_EQ(verity_settings_load(&v, c.image, c.hash_path, c.sig_path), c.want);
                        // Nothing looked up and a failed load share this branch, because neither
                        // may leave a half-filled object. The empty signature row shows it: the
                        // hash file there is good, yet no hash may remain once the signature is
                        // refused.
                        if (c.want <= 0) {
                                // Unchanged.
                                EXPECT_EQ(v.designator, c.given_designator);
                                EXPECT_EQ(v.root_hash_sig, nullptr);
                                EXPECT_EQ(v.data_path, nullptr);
                                // Compares presence only: a hash that was given must still be
                                // there, and none may have appeared otherwise.
                                EXPECT_EQ(v.root_hash != nullptr, c.given_hash != nullptr);
                        } else {
                                EXPECT_EQ(v.designator, c.want_designator);
                                EXPECT_EQ(hex_of(v.root_hash, v.root_hash_size), c.want_hash);
                                // Built from pointer and length, since a signature is plain bytes
                                // with no terminator to rely on.
                                EXPECT_EQ(std::string(static_cast<char *>(v.root_hash_sig), v.root_hash_sig_size),
                                          c.want_sig);
                                // An absent path is turned into an empty string first, because
                                // std::string must not be built from a null pointer.
                                EXPECT_EQ(v.data_path ? std::string(v.data_path) : "", c.want_data);
                        }
                        // Runs for failed loads too, since a hash given by the row is still held
                        // then.
                        verity_settings_done(&v);
                        EXPECT_EQ(v.root_hash, nullptr);
                        EXPECT_EQ(v.root_hash_size, 0u);
                        EXPECT_EQ(v.root_hash_sig, nullptr);
                        EXPECT_EQ(v.data_path, nullptr);
                        // The designator outlives the release: it keeps what loading chose, or the
                        // given one if loading changed nothing.
                        EXPECT_EQ(v.designator, c.want > 0 ? c.want_designator : c.given_designator);
                }
        });
}

} // namespace
