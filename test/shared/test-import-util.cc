// Import naming: URLs taken apart, suffixes stripped, the name tables; the machine pool on a real btrfs, the
// no-copy-on-write attribute, portable profiles in a pivoted sandbox, and libarchive opened once.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "import-util.h"
#include "libarchive-util.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_sandbox;
using vxtest::Sandbox;

TEST(ImportUtil, UrlComponents) {
        const struct {
                const char *url;
                int want;
                const char *last; // the last component when want is 0
        } cases[] = {
                {"x://h/dir/file.raw?y=1", 0, "file.raw"},
                {"x://h/a/b/", 0, "b"},
                {"x://h/a#frag/x", 0, "a"},
                {"x://h/a//", 0, "a"},
                {"x://h/", -EADDRNOTAVAIL, nullptr},
                {"x://h", -EADDRNOTAVAIL, nullptr},
                {"x://h?q", -EADDRNOTAVAIL, nullptr},
                {"file:///x", -EADDRNOTAVAIL, nullptr}, // x is the host
                {"x://", -EINVAL, nullptr},
                {"no-colon", -EINVAL, nullptr},
                {":/h/a", -EINVAL, nullptr},
                {"", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.url);
                // A fresh string per row keeps the null check after a failure independent of what
                // an earlier row stored.
                OwnedStr s;
                EXPECT_EQ(import_url_last_component(c.url, inout(s)), c.want);
                if (c.want == 0) {
                        EXPECT_STREQ(s.get(), c.last);
                        // The output may be null when the caller wants to know just whether a
                        // component exists; the return value stays the same.
                        EXPECT_EQ(import_url_last_component(c.url, nullptr), 0);
                } else
                        EXPECT_EQ(s.get(), nullptr);
        }
        // Without a protocol there is nothing to skip, and the answer is null instead of the start
        // of the string.
        EXPECT_EQ(skip_protocol_and_hostname("no-colon"), nullptr);
        const char *u = "x://h/a";
        EXPECT_EQ(skip_protocol_and_hostname(u), u + 5);
}

TEST(ImportUtil, UrlChangeSuffix) {
        const struct {
                const char *url;
                size_t drop;
                const char *suffix;
                int want;
                const char *result;
        } cases[] = {
                {"x://h/a/b/file.raw", 1, "SHA256SUMS", 0, "x://h/a/b/SHA256SUMS"},
                {"x://h/a/b/file.raw?y#z", 0, "c", 0, "x://h/a/b/file.raw/c"},
                {"x://h/a/b/file.raw", 2, "c", 0, "x://h/a/c"},
                {"x://h/a//b/", 1, "c", 0, "x://h/a/c"},
                {"x://h/a/b", 9, "c", 0, "x://h/c"},
                {"x://h/a/b", 1, nullptr, 0, "x://h/a/"},
                {"x://h", 0, "c", 0, "x://h/c"},
                {"x://", 0, "c", -EINVAL, nullptr},
                {"plain", 0, "c", -EINVAL, nullptr},
        };
        for (const auto &c : cases) {
                // The same URL occurs in several rows with different counts, so the label needs
                // both to name the failing row.
                SCOPED_TRACE(std::string(c.url) + " -" + std::to_string(c.drop));
                OwnedStr s;
                EXPECT_EQ(import_url_change_suffix(c.url, c.drop, c.suffix, inout(s)), c.want);
                // Rows that fail have no result string, so the output is compared on success
                // alone.
                if (c.want == 0) {
                        EXPECT_STREQ(s.get(), c.result);
                }
        }
}

// Each name goes through both strippers, which shows what one leaves alone for the other.
// "foo.tar.xz" becomes "foo" for tar, but the raw side takes off just the compression suffix and
// keeps "foo.tar". Raw suffixes come off repeatedly, so "foo.raw.bin.img" ends as "foo". The two
// disagree on a name that is nothing but a suffix: ".tar" is -EINVAL, while ".raw" succeeds with
// an empty string.
TEST(ImportUtil, Suffixes) {
        const struct {
                const char *name;
                int want_tar;
                const char *tar, *raw;
        } cases[] = {
                {"foo.tar", 0, "foo", "foo.tar"},
                {"foo.tar.xz", 0, "foo", "foo.tar"},
                {"foo.tgz", 0, "foo", "foo.tgz"},
                {"foo", 0, "foo", "foo"},
                {".tar", -EINVAL, nullptr, ".tar"},
                {"foo.raw.xz", 0, "foo.raw.xz", "foo"},
                {"foo.img.gz", 0, "foo.img.gz", "foo"},
                {"foo.layerpack.raw", 0, "foo.layerpack.raw", "foo"},
                {"foo.qcow2.xz", 0, "foo.qcow2.xz", "foo"},
                {"foo.raw.bin.img", 0, "foo.raw.bin.img", "foo"},
                {".raw", 0, ".raw", ""},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                OwnedStr t, r;
                EXPECT_EQ(tar_strip_suffixes(c.name, inout(t)), c.want_tar);
                if (c.want_tar == 0) {
                        EXPECT_STREQ(t.get(), c.tar);
                }
                // The raw stripper succeeds for each name in the table, even when nothing is left,
                // so there is no column for its return value.
                EXPECT_EQ(raw_strip_suffixes(c.name, inout(r)), 0);
                EXPECT_STREQ(r.get(), c.raw);
        }
}

// Checks both directions of the tables. A value at the end marker has no name and gives null; an
// unknown name gives the invalid value of its enum.
TEST(ImportUtil, NameTables) {
        EXPECT_STREQ(import_type_to_string(IMPORT_RAW), "raw");
        EXPECT_STREQ(import_type_to_string(IMPORT_TAR), "tar");
        EXPECT_EQ(import_type_to_string(_IMPORT_TYPE_MAX), nullptr);
        EXPECT_EQ(import_type_from_string("tar"), IMPORT_TAR);
        // "qcow2" is a file suffix the raw stripper knows, but not the name of an import type.
        EXPECT_EQ(import_type_from_string("qcow2"), _IMPORT_TYPE_INVALID);
        // The loop below uses the enum value as the index, so this array needs one entry per
        // value, in enum order. A new verify mode must be added here as well.
        const char *verify[] = {"no", "checksum", "signature"};
        for (int i = 0; i < _IMPORT_VERIFY_MAX; i++) {
                EXPECT_STREQ(import_verify_to_string(static_cast<ImportVerify>(i)), verify[i]);
                EXPECT_EQ(import_verify_from_string(verify[i]), i);
        }
        EXPECT_EQ(import_verify_to_string(_IMPORT_VERIFY_MAX), nullptr);
        EXPECT_EQ(import_verify_from_string("yes"), _IMPORT_VERIFY_INVALID);
        // A null name is accepted and treated like an unknown one.
        EXPECT_EQ(import_verify_from_string(nullptr), _IMPORT_VERIFY_INVALID);
}

TEST(ImportUtil, PortableProfiles) {
        vxtest::SandboxOptions opts;
        // The body creates files under /etc and /usr and later expects /var/lib to be absent, so
        // it needs a root directory of its own.
        opts.pivot_root = true;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(opts, [](Sandbox &) {
                // "strict" exists below both /etc and /usr/lib. The row for it expects the /etc
                // path, which fixes the precedence between the two directories.
                vxtest::make_dirs("/etc/vexmora/portable/profile/strict");
                vxtest::make_dirs("/usr/lib/vexmora/portable/profile/default");
                vxtest::make_dirs("/usr/lib/vexmora/portable/profile/strict");
                vxtest::make_dirs("/usr/local/lib/vexmora/portable/profile/trusted");
                vxtest::make_dirs("/x");
                vxtest::write_file("/etc/vexmora/portable/profile/strict/service.conf", "");
                vxtest::write_file("/usr/lib/vexmora/portable/profile/strict/service.conf", "");
                vxtest::write_file("/usr/lib/vexmora/portable/profile/default/service.conf", "");
                // This file makes the "../../../../../x" row meaningful: five steps up from
                // /usr/lib/vexmora/portable/profile reach the root, so a lookup that joined the
                // name unchecked would find /x/service.conf and return 0 instead of -EINVAL.
                vxtest::write_file("/x/service.conf", "");
                // The link's target does not exist, yet the "trusted" row expects success, so the
                // lookup must accept the link itself without following it.
                ASSERT_EQ(symlink("/nowhere", "/usr/local/lib/vexmora/portable/profile/trusted/socket.conf"), 0);

                // The file looked for is named after the unit's last suffix: "a.b.socket" leads to
                // socket.conf. A known profile without that file gives -ENOENT, the same as an
                // unknown profile, whereas a malformed profile name gives -EINVAL.
                const struct {
                        const char *name, *unit;
                        int want;
                        const char *path;
                } cases[] = {
                        {"default", "foo.service", 0, "/usr/lib/vexmora/portable/profile/default/service.conf"},
                        {"strict", "foo.service", 0, "/etc/vexmora/portable/profile/strict/service.conf"},
                        {"trusted", "a.b.socket", 0, "/usr/local/lib/vexmora/portable/profile/trusted/socket.conf"},
                        {"default", "foo.socket", -ENOENT, nullptr},
                        {"none", "foo.service", -ENOENT, nullptr},
                        {"../../../../../x", "foo.service", -EINVAL, nullptr},
                        {"..", "foo.service", -EINVAL, nullptr},
                        {"", "foo.service", -EINVAL, nullptr},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.name) + " " + c.unit);
                        OwnedStr p;
                        EXPECT_EQ(find_portable_profile(c.name, c.unit, inout(p)), c.want);
                        if (c.want == 0)
                                EXPECT_STREQ(p.get(), c.path);
                        else
                                EXPECT_EQ(p.get(), nullptr);
                }
                // Not on btrfs: nothing to do, nothing made.
                vx_bus_error e = {};
                // This call has to come before /var/lib is created below, as it is the absence of
                // both directories that makes it fail.
                EXPECT_EQ(setup_machine_directory(&e, true, true), -ENOENT); // neither /var/lib/machines nor /var/lib
                EXPECT_TRUE(vx_bus_error_is_set(&e));
                // The error is released here because the same variable is handed to the next call.
                vx_bus_error_free(&e);
                vxtest::make_dirs("/var/lib");
                EXPECT_EQ(setup_machine_directory(&e, true, true), 0);
                EXPECT_FALSE(vxtest::exists("/var/lib/machines"));
                EXPECT_EQ(import_assign_pool_quota_and_warn("/var/lib"), 0);
        }));
}

// The machine pool on a real btrfs: a subvolume with quota and its groups; image files without copy-on-write.
TEST(ImportUtil, MachinePoolOnBtrfs) {
        // Declared before the image, so it is destroyed after it, and the directory outlasts the
        // sandbox that mounts the file inside.
        vxtest::TempDir tmp{"test-import-util"};
        vxtest::FsImage img;
        // An empty string means the image was made; any other text is the reason it could not be,
        // and becomes the skip message. The size, 256 << 20, is 268435456 bytes or 256 MiB.
        if (std::string why = vxtest::make_fs_image(tmp / "pool.img", "btrfs", 256 << 20, img); !why.empty())
                VX_SKIP_MISSING_PEER() << why;
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, "/tmp/var-lib"));
                // The code under test uses the fixed path /var/lib/machines, so the btrfs mount is
                // bound over /var/lib to put that path on it.
                ASSERT_EQ(mount("/tmp/var-lib", "/var/lib", nullptr, MS_BIND, nullptr), 0) << strerror(errno);

                vx_bus_error e = {};
                EXPECT_EQ(setup_machine_directory(&e, true, true), 0);
                EXPECT_FALSE(vx_bus_error_is_set(&e));
                int status = 0;
                std::string subvols = vxtest::run_command("btrfs subvolume list /var/lib 2>&1", &status);
                EXPECT_NE(subvols.find("path machines"), std::string::npos) << subvols;
                std::string groups = vxtest::run_command("btrfs qgroup show /var/lib/machines 2>&1", &status);
                EXPECT_EQ(status, 0) << groups;
                // Btrfs names a quota group as level/id. A subvolume's own group has level 0 and
                // the subvolume's id, and ids for new subvolumes start at 256. On this fresh
                // filesystem the pool is the first one made, which is why the numbers can be
                // written out here.
                EXPECT_NE(groups.find("0/256"), std::string::npos) << groups;   // the pool's own group
                EXPECT_NE(groups.find("255/256"), std::string::npos) << groups; // the one over its children
                // Run again: everything is in place already.
                EXPECT_EQ(setup_machine_directory(&e, true, true), 0);
                EXPECT_EQ(import_assign_pool_quota_and_warn("/var/lib/machines"), 0);
                EXPECT_EQ(import_assign_pool_quota_and_warn("/tmp"), 0); // not btrfs

                // The file is left empty because btrfs honours the attribute reliably just on
                // files without data.
                vxtest::write_file("/var/lib/machines/image.raw", "");
                OwnedFd fd{open("/var/lib/machines/image.raw", O_RDWR | O_CLOEXEC)};
                ASSERT_TRUE(fd);
                EXPECT_EQ(import_set_nocow_and_log(fd.get(), "image.raw"), 0);
                std::string attrs = vxtest::run_command("lsattr /var/lib/machines/image.raw");
                // lsattr prints the flags, a space and then the path. The search is limited to the
                // text before the first space, so a letter in the path cannot be mistaken for the
                // flag; C is the one for no copy-on-write.
                EXPECT_NE(attrs.substr(0, attrs.find(' ')).find('C'), std::string::npos) << attrs;

                // tmpfs knows no such attribute: the error comes back.
                vxtest::write_file("/tmp/t", "");
                OwnedFd t{open("/tmp/t", O_RDWR | O_CLOEXEC)};
                EXPECT_LT(import_set_nocow_and_log(t.get(), "/tmp/t"), 0);
        }));
}

// The loading is done in a child, so the library and the filled symbol pointers do not stay behind
// in the test process.
TEST(ImportUtil, LibarchiveOpenedOnce) {
        vxtest::run_in_child([] {
                int r = dlopen_libarchive();
                if (r == -EOPNOTSUPP)
                        VX_SKIP_MISSING_PEER() << "libarchive.so.13 is not installed";
                // 1 reports that this call did the loading. The second call below returns 0
                // because the library is already there, so both results count as success and
                // callers should test for negative values.
                EXPECT_EQ(r, 1);
                EXPECT_NE(sym_archive_write_new, nullptr);
                EXPECT_NE(sym_archive_write_set_format_gnutar, nullptr);
                EXPECT_EQ(dlopen_libarchive(), 0);
                // Going through the loaded pointers shows that they lead to working functions. The
                // archive object belongs to this test and is released through the matching pointer
                // at the end.
                struct archive *a = sym_archive_write_new();
                ASSERT_NE(a, nullptr);
                EXPECT_EQ(sym_archive_write_set_format_gnutar(a), ARCHIVE_OK);
                EXPECT_EQ(sym_archive_write_free(a), ARCHIVE_OK);
        });
}

} // namespace
