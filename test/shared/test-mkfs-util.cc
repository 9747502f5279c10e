// File-system creation: fake makers on PATH record what they are given; the real makers' images are
// read back by their own tools.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "log-capture.h"
#include "loop-image.h"
#include "mkfs-util.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"

namespace {

using vxtest::run_command;

// Sixteen different bytes, so a swapped or shortened UUID shows up. File systems with a short
// serial use the first four: the vfat maker is given 12345678, and blkid prints it as 1234-5678.
constexpr vx_id128_t UUID = {
        .bytes = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}};
// The same bytes in the 8-4-4-4-12 text form. The two constants must be changed together, as the
// expected command lines are built from this one.
constexpr const char *UUID_STR = "12345678-9abc-def0-1122-334455667788";

// Each fake writes its name and arguments joined by "|", the sector-size variable, where its standard
// output goes, and the protofile it was given.
constexpr const char *FAKE = R"SH(#!/bin/sh
PATH=/usr/bin:/bin
out=$(readlink /proc/$$/fd/1)
{
        printf '%s' "$(basename "$0")"; for a in "$@"; do printf '|%s' "$a"; done; echo
        echo "SECTSIZE=${MKE2FS_DEVICE_SECTSIZE-unset} STDOUT=$out"
        prev=
        for a in "$@"; do [ "$prev" = -p ] && cat "${a#slashes_are_spaces=1,}"; prev=$a; done
} >"$FAKE_LOG"
)SH";

// Needs a /tmp without a fakes directory, since mkdir fails on an existing one. ASSERT only leaves
// this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well. The environment is
// not restored here.
void install_fakes() {
        ASSERT_EQ(mkdir("/tmp/fakes", 0755), 0);
        // There is no mkfs.ext3 in the list, and later checks count on that type having no maker.
        for (const char *n : {"mkfs.ext4", "mkfs.btrfs", "mkfs.xfs", "mkfs.vfat", "mkfs.f2fs", "mkswap", "mksquashfs",
                              "mkfs.erofs", "mkfs.minix"})
                vxtest::write_file(std::string("/tmp/fakes/") + n, FAKE, 0755);
        // With only the fakes on PATH, a real maker can't be picked up by mistake. The fake script
        // sets a PATH of its own to find readlink, basename and cat.
        setenv("PATH", "/tmp/fakes", 1);
        // The xfs protofile goes to the private /tmp, not the machine's /var/tmp.
        setenv("TMPDIR", "/tmp", 1);
        // The scripts take their output path from this variable, so it must reach the maker
        // through the inherited environment.
        setenv("FAKE_LOG", "/tmp/fake.log", 1);
}

// Without a newline, find gives npos and substr then returns the whole string.
std::string first_line(const std::string &s) {
        return s.substr(0, s.find('\n'));
}

TEST(MakeFilesystem, MakersGetTheirArguments) {
        vxtest::run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(install_fakes());
                vxtest::write_file("/tmp/node", "");
                ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
                // A row holds the arguments of one make_filesystem call and what the fake should
                // have recorded for it.
                struct Row {
                        // Labels are fitted to the type: 16 bytes for ext4, 12 for xfs, 15 for
                        // swap. A two-byte character that would cross the limit is dropped whole,
                        // so 15 letters and an é become just the 15 letters. For vfat the label is
                        // put in upper case and the dot and the é each become an underscore.
                        const char *type, *label, *root;
                        bool discard, quiet;
                        // Zero leaves the sector size out, as the two vfat rows show. For ext4 it
                        // travels in an environment variable instead of an option, and the btrfs
                        // row asks for 512 but gets --sectorsize=4096.
                        uint64_t sector;
                        // Null leaves the choice out. A level is joined to the algorithm for
                        // erofs, as in -zlz4hc,level=9, but is an option of its own for squashfs.
                        const char *comp, *level;
                        // The whole command line, so the order counts too: squashfs names the
                        // source tree before the node, erofs after it.
                        std::string want;
                        // The defaults let a row stop after want. An empty out stands for any
                        // target except /dev/null.
                        const char *env = "unset", *out = "";
                } rows[] = {
                        {"ext4", "abcdefghijklmnopqrst", "/tmp/src", true, true, 512, nullptr, nullptr,
                         std::string("mkfs.ext4|-L|abcdefghijklmnop|-U|") + UUID_STR +
                                 "|-I|256|-m|0|-E|discard,lazy_itable_init=1|-b|4096|-T|default|-d|/tmp/src|-q|/tmp/"
                                 "node|-x",
                         "512"},
                        {"ext4", "abcdefghijklmno\xc3\xa9", nullptr, false, false, 0, nullptr, nullptr,
                         std::string("mkfs.ext4|-L|abcdefghijklmno|-U|") + UUID_STR +
                                 "|-I|256|-m|0|-E|nodiscard,lazy_itable_init=1|-b|4096|-T|default|/tmp/node|-x"},
                        {"btrfs", "b", "/tmp/src", false, true, 512, nullptr, nullptr,
                         std::string("mkfs.btrfs|-L|b|-U|") + UUID_STR +
                                 "|--nodiscard|-r|/tmp/src|-q|--sectorsize=4096|/tmp/node|-x",
                         "unset", "/dev/null"},
                        {"f2fs", "f", nullptr, true, true, 4096, nullptr, nullptr,
                         std::string("mkfs.f2fs|-g|-f|-l|f|-U|") + UUID_STR + "|-t|1|-q|-w|4096|/tmp/node|-x"},
                        {"xfs", "0123456789abcdef", nullptr, false, true, 4096, nullptr, nullptr,
                         std::string("mkfs.xfs|-L|0123456789ab|-m|uuid=") + UUID_STR +
                                 "|-m|reflink=1|-K|-s|size=4096|-q|/tmp/node|-x"},
                        {"vfat", "data \xc3\xa9", nullptr, true, true, 512, nullptr, nullptr,
                         "mkfs.vfat|-i|12345678|-n|DATA _|-F|32|-S|512|/tmp/node|-x", "unset", "/dev/null"},
                        {"vfat", "a.b", nullptr, true, false, 0, nullptr, nullptr,
                         "mkfs.vfat|-i|12345678|-n|A_B|-F|32|/tmp/node|-x"},
                        {"swap", "0123456789abcdefgh", nullptr, true, true, 0, nullptr, nullptr,
                         std::string("mkswap|-L|0123456789abcde|-U|") + UUID_STR + "|/tmp/node|-x", "unset",
                         "/dev/null"},
                        {"squashfs", "ignored", "/tmp/src", true, true, 0, "xz", nullptr,
                         "mksquashfs|/tmp/src|/tmp/node|-noappend|-comp|xz|-x", "unset", "/dev/null"},
                        {"squashfs", "", "/tmp/src", true, false, 0, "zstd", "19",
                         "mksquashfs|/tmp/src|/tmp/node|-noappend|-comp|zstd|-Xcompression-level|19|-x"},
                        {"erofs", "", "/tmp/src", true, true, 0, "lz4hc", "9",
                         std::string("mkfs.erofs|-U|") + UUID_STR + "|--quiet|-zlz4hc,level=9|/tmp/node|/tmp/src|-x"},
                        {"minix", "m", nullptr, true, false, 0, nullptr, nullptr, "mkfs.minix|/tmp/node|-x"},
                };
                for (const auto &row : rows) {
                        // The list of extra arguments ends with a null pointer. Its -x must come
                        // last on every command line, after the options that make_filesystem adds
                        // itself.
                        char *extra[] = {const_cast<char *>("-x"), nullptr};
                        ASSERT_EQ(make_filesystem("/tmp/node", row.type, row.label, row.root, UUID, row.discard,
                                                  row.quiet, row.sector, row.comp, row.level, extra),
                                  0)
                                << row.type;
                        // The fake truncates its log on each run, so this holds the current
                        // maker's record only.
                        std::string log = vxtest::read_file("/tmp/fake.log");
                        EXPECT_EQ(first_line(log), row.want) << row.type;
                        // The trailing space ends the value, so that 512 would not match a longer
                        // number such as 5120.
                        EXPECT_NE(log.find(std::string("SECTSIZE=") + row.env + " "), std::string::npos) << log;
                        // Unless quiet asks otherwise, the maker writes to our standard error.
                        std::string out = first_line(log.substr(log.find("STDOUT=") + 7));
                        if (*row.out)
                                EXPECT_EQ(out, row.out) << row.type;
                        else
                                EXPECT_NE(out, "/dev/null") << row.type;
                }
        });
}

// No maker may be started for a request that can't be met, so each refusal is checked for its
// error and for the absence of a log.
TEST(MakeFilesystem, ImpossibleRequestsAreRefused) {
        vxtest::run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(install_fakes());
                ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
                // A read-only image without a source tree and swap with one give EINVAL. Types
                // that can't be filled from a tree give EOPNOTSUPP, and a missing maker gives
                // EPROTONOSUPPORT. iso9660 has no fake either, yet EOPNOTSUPP is expected, so the
                // tree is judged before the maker is looked up.
                struct Row {
                        const char *type, *root;
                        int want;
                } rows[] = {
                        {"squashfs", nullptr, -EINVAL},    {"erofs", nullptr, -EINVAL},
                        {"swap", "/tmp/src", -EINVAL},     {"iso9660", "/tmp/src", -EOPNOTSUPP},
                        {"f2fs", "/tmp/src", -EOPNOTSUPP}, {"ext3", nullptr, -EPROTONOSUPPORT},
                };
                for (const auto &row : rows) {
                        // Removes a log left by an earlier run, as otherwise the access check
                        // below could not tell whether a maker ran. Failing because there is none
                        // is fine.
                        unlink("/tmp/fake.log");
                        EXPECT_EQ(make_filesystem("/tmp/node", row.type, "l", row.root, UUID, true, true, 0, nullptr,
                                                  nullptr, nullptr),
                                  row.want)
                                << row.type;
                        EXPECT_NE(access("/tmp/fake.log", F_OK), 0) << row.type;
                }
                // The maker for swap is mkswap, so with that fake gone the lookup finds nothing on
                // PATH.
                ASSERT_EQ(unlink("/tmp/fakes/mkswap"), 0);
                EXPECT_EQ(make_filesystem("/tmp/node", "swap", "l", nullptr, UUID, true, true, 0, nullptr, nullptr,
                                          nullptr),
                          -EPROTONOSUPPORT);
                // Invalid UTF-8 makes no label.
                EXPECT_EQ(make_filesystem("/tmp/node", "ext4", "bad\xff", nullptr, UUID, true, true, 0, nullptr,
                                          nullptr, nullptr),
                          -EINVAL);

                EXPECT_EQ(mkfs_exists("ext4"), 1);
                EXPECT_EQ(mkfs_exists("ext3"), 0);
                // These are refused as names and not reported as missing. Swap is among them
                // although make_filesystem accepts it, and a name with a slash can't be part of a
                // program name.
                for (const char *t : {"auto", "swap", "a/b"})
                        EXPECT_EQ(mkfs_exists(t), -EINVAL) << t;
        });
}

TEST(MakeFilesystem, OptionsComeFromTheEnvironment) {
        // Runs in a child so that the variable set here does not stay in the test process.
        vxtest::run_in_child([] {
                // The variable name is built from the tool and the type in upper case: "tool" and
                // "ext4" give TOOL and EXT4.
                setenv("VEXMORA_TOOL_MKFS_OPTIONS_EXT4", "  -O ^has_journal  a\\b \"q r\" ", 1);
                char **l = nullptr;
                ASSERT_EQ(mkfs_options_from_env("tool", "ext4", &l), 0);
                ASSERT_NE(l, nullptr);
                std::string joined;
                for (char **p = l; *p; p++)
                        joined += std::string(*p) + "|";
                // The value is split at whitespace only. Quotes and backslashes are ordinary
                // characters, so "q r" becomes two words that each keep one quote, and the doubled
                // and outer spaces add no empty words.
                EXPECT_EQ(joined, "-O|^has_journal|a\\b|\"q|r\"|");
                strv_free(l);
                // A stale non-null pointer, set after the first list is freed. With the variable
                // unset the call must succeed and still store null over it.
                l = vxtest::sentinel<char *>;
                ASSERT_EQ(mkfs_options_from_env("tool", "xfs", &l), 0);
                EXPECT_EQ(l, nullptr);
        });
}

// The protofile as the maker saw it: names with spaces carried as slashes, the prefix on -p.
TEST(MakeFilesystem, XfsProtofileDescribesTheTree) {
        // Builds a tree with one entry of each supported kind, then compares the whole protofile
        // that the fake copied into its log.
        vxtest::run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(install_fakes());
                ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/src/d", 0750), 0);
                vxtest::write_file("/tmp/src/my file", "x", 0644);
                vxtest::write_file("/tmp/src/d/s", "x", 0755);
                // The owner is changed before the mode, because Linux clears the set-user-ID bit
                // of an executable file on chown. In the other order the "u" expected below would
                // be lost.
                ASSERT_EQ(chown("/tmp/src/d/s", 7, 8), 0);
                ASSERT_EQ(chmod("/tmp/src/d/s", 04755), 0);
                ASSERT_EQ(symlink("../my", "/tmp/src/d/l"), 0);
                ASSERT_EQ(mkfifo("/tmp/src/p", 0600), 0);
                ASSERT_EQ(mknod("/tmp/src/null", S_IFCHR | 0666, makedev(1, 3)), 0);
                // The mode given to mknod is reduced by the umask, so it is set again to be
                // exactly 0666.
                ASSERT_EQ(chmod("/tmp/src/null", 0666), 0);
                ASSERT_EQ(make_filesystem("/tmp/node", "xfs", "x", "/tmp/src", UUID, true, true, 0, nullptr, nullptr,
                                          nullptr),
                          0);
                std::string log = vxtest::read_file("/tmp/fake.log");
                EXPECT_NE(log.find("|-p|slashes_are_spaces=1,"), std::string::npos) << log;
                // Skips the first two lines of the log, the command line and the SECTSIZE line;
                // the rest is the protofile.
                std::string proto = log.substr(log.find('\n', log.find('\n') + 1) + 1);
                // The file with a space in its path is reached through a link in a temporary directory.
                const std::string line = "my/file ---644 0 0 ";
                size_t at = proto.find(line);
                // Must stop the test when the line is missing, since the position is used for
                // cutting below.
                ASSERT_NE(at, std::string::npos) << proto;
                at += line.size();
                // The link path is the last field, so it runs from the end of the fixed part to
                // the next newline.
                std::string link = proto.substr(at, proto.find('\n', at) - at);
                EXPECT_TRUE(link.starts_with("/tmp/vexmora-mkfs-")) << link;
                // The rest of the temporary directory's name is not known in advance, so the path
                // is replaced by a fixed word and the whole text can be compared.
                proto.replace(at, link.size(), "LINK");
                // A mode field is the type, a set-user-ID mark, a set-group-ID mark and three
                // octal digits, so 04755 reads -u-755. Owner and group follow, then the source
                // path, link target or device numbers. Entries are in name order, and a "$" closes
                // each directory, first d and then the root.
                EXPECT_EQ(proto, "/\n0 0\nd--755 0 0\n"
                                 "d d--750 0 0 \n"
                                 "l l--777 0 0 ../my\n"
                                 "s -u-755 7 8 /tmp/src/d/s\n"
                                 "$\n"
                                 "my/file ---644 0 0 LINK\n"
                                 "null c--666 0 0 1 3\n"
                                 "p p--600 0 0 \n"
                                 "$\n");
                // Its temporary files are gone, the protofile included.
                EXPECT_NE(access(link.substr(0, link.rfind('/')).c_str(), F_OK), 0);
                // The protofile's own path lies between this prefix and the next "|" of the
                // recorded command line. TMPDIR puts it below /tmp.
                const std::string p_arg = "|-p|slashes_are_spaces=1,";
                size_t from = log.find(p_arg) + p_arg.size();
                std::string pf = log.substr(from, log.find('|', from) - from);
                EXPECT_TRUE(pf.starts_with("/tmp/")) << pf;
                EXPECT_NE(access(pf.c_str(), F_OK), 0) << pf;
        });
}

// Protofile fields are separated by whitespace and entries by lines, so a name could otherwise
// change the structure. Such a tree must fail with EINVAL before the maker starts.
TEST(MakeFilesystem, XfsProtofileRefusesNamesThatAddLines) {
        vxtest::run_in_private_tmp([] {
                ASSERT_NO_FATAL_FAILURE(install_fakes());
                // The newline would begin an entry of its own, a lone "$" would close the
                // directory, and a tab would split the name into two fields.
                for (const char *name : {"a\nb ---644 0 0 secret", "$", "tab\there"}) {
                        // Programs are named by full path because PATH now holds only the fakes.
                        run_command("/bin/rm -rf /tmp/src");
                        ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
                        vxtest::write_file(std::string("/tmp/src/") + name, "x");
                        unlink("/tmp/fake.log");
                        EXPECT_EQ(make_filesystem("/tmp/node", "xfs", "x", "/tmp/src", UUID, true, true, 0, nullptr,
                                                  nullptr, nullptr),
                                  -EINVAL)
                                << name;
                        EXPECT_NE(access("/tmp/fake.log", F_OK), 0);
                }
                // A space in a link target is refused as well. File names can carry a space as a
                // slash, but in a target a slash already has a meaning.
                run_command("/bin/rm -rf /tmp/src && /bin/mkdir /tmp/src && /bin/ln -s 'a b' /tmp/src/l");
                EXPECT_EQ(make_filesystem("/tmp/node", "xfs", "x", "/tmp/src", UUID, true, true, 0, nullptr, nullptr,
                                          nullptr),
                          -EINVAL);
        });
}

// Each real maker, where installed, with its peer reading back label, UUID and the copied tree.
TEST(MakeFilesystem, RealMakersAreReadBackByTheirPeers) {
        vxtest::run_in_private_tmp([] {
                // Uses the system's directories, as this test needs the real makers and the tools
                // that read their images.
                setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
                setenv("TMPDIR", "/tmp", 1);
                // Makes the mtools program mdir skip its sanity checks on the image's geometry.
                setenv("MTOOLS_SKIP_CHECK", "1", 1);
                ASSERT_EQ(mkdir("/tmp/src", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/src/sub", 0755), 0);
                vxtest::write_file("/tmp/src/hello", "hi\n");
                vxtest::write_file("/tmp/src/sub/f", "deep\n");
                std::string uuid = std::string("UUID=") + UUID_STR;
                struct Row {
                        const char *type, *program;
                        // Bytes to which the image is extended beforehand. Zero means that the
                        // maker creates the file itself, as squashfs and erofs do.
                        off_t size;
                        bool tree;
                        // vfat expects the label in upper case and only the first four UUID bytes.
                        // squashfs is checked for its type alone.
                        std::vector<std::string> blkid; // lines of blkid -p -o export
                        // Empty for f2fs and swap, which get no tree and so have nothing to read
                        // back.
                        std::string peer;               // prints what the tree holds
                        std::vector<std::string> peer_wants;
                } rows[] = {
                        {"ext4",
                         "mkfs.ext4",
                         32 << 20,
                         true,
                         {"TYPE=ext4", "LABEL=root", uuid},
                         "debugfs -R 'cat /sub/f' /tmp/img 2>/dev/null",
                         {"deep"}},
                        {"btrfs",
                         "mkfs.btrfs",
                         128 << 20,
                         true,
                         {"TYPE=btrfs", "LABEL=root", uuid},
                         "mkdir /tmp/out && btrfs restore /tmp/img /tmp/out >/dev/null && cat /tmp/out/sub/f",
                         {"deep"}},
                        {"xfs",
                         "mkfs.xfs",
                         300 << 20,
                         true,
                         {"TYPE=xfs", "LABEL=root", uuid},
                         "xfs_db -r -c 'ls /sub' /tmp/img",
                         {"regular", " f (good)"}},
                        {"vfat",
                         "mkfs.vfat",
                         64 << 20,
                         true,
                         {"TYPE=vfat", "LABEL=ROOT", "UUID=1234-5678"},
                         "mdir -i /tmp/img ::/sub",
                         {"f "}},
                        {"f2fs", "mkfs.f2fs", 64 << 20, false, {"TYPE=f2fs", "LABEL=root", uuid}, "", {}},
                        {"swap", "mkswap", 16 << 20, false, {"TYPE=swap", "LABEL=root", uuid}, "", {}},
                        {"squashfs",
                         "mksquashfs",
                         0,
                         true,
                         {"TYPE=squashfs"},
                         "unsquashfs -l /tmp/img",
                         {"squashfs-root/sub/f"}},
                        {"erofs",
                         "mkfs.erofs",
                         0,
                         true,
                         {"TYPE=erofs", uuid},
                         "fsck.erofs --extract=/tmp/out /tmp/img >/dev/null && cat /tmp/out/sub/f",
                         {"deep"}},
                };
                for (const auto &row : rows) {
                        int status;
                        run_command(std::string("command -v ") + row.program + " >/dev/null", &status);
                        if (status != 0) {
                                fprintf(stderr, "%s not installed, not tried\n", row.program);
                                // Moves on instead of skipping the test, so one missing maker does
                                // not keep the others from being tried.
                                continue;
                        }
                        // Clears what the previous row left. The btrfs command creates /tmp/out
                        // with a plain mkdir, which would fail on an existing directory.
                        run_command("rm -rf /tmp/img /tmp/out");
                        if (row.size > 0) {
                                vxtest::write_file("/tmp/img", "");
                                // Extending an empty file makes it sparse, so even the 300 MiB
                                // image takes little space before it is formatted.
                                ASSERT_EQ(truncate("/tmp/img", row.size), 0);
                        }
                        ASSERT_EQ(make_filesystem("/tmp/img", row.type, "root", row.tree ? "/tmp/src" : nullptr, UUID,
                                                  false, true, 0, nullptr, nullptr, nullptr),
                                  0)
                                << row.type;
                        // The -p option probes the image directly, without going through blkid's
                        // cache.
                        std::string probe = run_command("blkid -p -o export /tmp/img");
                        // The added newline makes the value match to its end: LABEL=root would
                        // otherwise also be found in LABEL=rootfs.
                        for (const auto &want : row.blkid)
                                EXPECT_NE(probe.find(want + "\n"), std::string::npos) << row.type << ": " << probe;
                        if (row.peer.empty())
                                continue;
                        // The file read back lies in a subdirectory, which shows that the tree was
                        // copied below its top level too.
                        std::string seen = run_command(row.peer);
                        for (const auto &want : row.peer_wants)
                                EXPECT_NE(seen.find(want), std::string::npos) << row.type << ": " << seen;
                }
        });
}

// On a block device the btrfs maker runs in a mount namespace of its own, where the mount table reads
// as empty; our own table is left as it was.
TEST(MakeFilesystem, BtrfsOnABlockDeviceSeesNoMounts) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                vxtest::FsImage img;
                std::string why = vxtest::make_blank_image("/tmp/disk", 16 << 20, img);
                ASSERT_EQ(why, "");
                std::string node;
                // Declared outside the helper so that the descriptor stays open until the checks
                // are done.
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(img, node, loop));
                // A skip inside the helper only returns from the helper and is no fatal failure,
                // so the macro above lets it pass and it has to be tested for here.
                if (testing::Test::IsSkipped())
                        return;
                // This replaces PATH, so it comes after the image and loop device have been set
                // up.
                ASSERT_NO_FATAL_FAILURE(install_fakes());
                // Replaces the general btrfs fake with one that records the size of the mount
                // table it sees. The shell opens /proc/self/mounts for the redirection, so the
                // table is that of the maker's own namespace.
                vxtest::write_file("/tmp/fakes/mkfs.btrfs",
                                   "#!/bin/sh\n/usr/bin/wc -c </proc/self/mounts >\"$FAKE_LOG\"\n", 0755);
                ASSERT_EQ(make_filesystem(node.c_str(), "btrfs", "b", nullptr, UUID, true, true, 0, nullptr, nullptr,
                                          nullptr),
                          0);
                // Zero bytes means that the maker found no mounts at all.
                EXPECT_EQ(vxtest::read_file("/tmp/fake.log"), "0\n");
                // Read in the calling process after the maker has finished: its table must still
                // have entries, so the change stayed on the maker's side.
                EXPECT_NE(vxtest::read_file("/proc/self/mounts"), "");
        });
}

} // namespace
