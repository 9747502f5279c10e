// What an image carries, read by a child that mounts it in a namespace of its own: images made with
// mkfs.ext4 -d and mkfs.erofs from trees written here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sched.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dissect-image.h"
#include "files.h"
#include "log-capture.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "strv-vector.h"
#include "strv.h"

namespace {

using vxtest::run_command;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::strv_to_vector;
using Files = std::map<std::string, std::string>;
using Pairs = std::vector<std::string>;

// Thirty-two lower-case hex digits, the form id_text() prints, so one constant serves both as file
// content and as expected result.
constexpr const char *kMachineId = "0123456789abcdef0123456789abcdef";
// A file of a tree with this content is made a FIFO.
const std::string kFifo = "(FIFO)";

// Inside a sandbox: /tmp/<name> made of files with mkfs.<fstype>, attached read-only and dissected.
void dissect_tree(const std::string &fstype, const std::string &name, const Files &files, OwnedDissectedImage &ret,
                  OwnedLoopDevice &ret_loop) {
        // A skip returns from this function alone and is no fatal failure, so
        // ASSERT_NO_FATAL_FAILURE around the call lets the caller go on. Both out parameters are
        // still empty then, and callers have to test ret before they use it.
        if (access("/dev/loop-control", F_OK) < 0)
                GTEST_SKIP() << "no loop devices";
        // For "ext.raw" the tree is /tmp/tree-ext.raw and the image /tmp/ext.raw. The image's base
        // name matters later: it decides which extension-release file belongs to the image.
        std::string tree = "/tmp/tree-" + name, image = "/tmp/" + name;
        vxtest::make_dirs(tree);
        for (const auto &[path, content] : files) {
                // Paths in files have to begin with a slash. "/etc/hostname" is cut at its last
                // one to "/etc", so the parent directory exists before the file or FIFO is made.
                vxtest::make_dirs(tree + path.substr(0, path.rfind('/')));
                if (content == kFifo)
                        ASSERT_EQ(mkfifo((tree + path).c_str(), 0644), 0) << strerror(errno);
                else
                        vxtest::write_file(tree + path, content);
        }
        int status = 0;
        // mkfs.erofs takes the image before the tree and sizes the file by itself, whereas
        // mkfs.ext4 fills a file of a given size, hence the truncate to 32 MiB in front of it.
        if (fstype == "erofs")
                run_command("mkfs.erofs --quiet '" + image + "' '" + tree + "' >/dev/null 2>&1", &status);
        else
                run_command("truncate -s 32M '" + image + "' && mkfs.ext4 -q -F -d '" + tree + "' '" + image +
                                    "' >/dev/null 2>&1",
                            &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "mkfs." << fstype << " failed";

        // The device goes out to the caller and is not released here, because the metadata is read
        // later by mounting from it.
        ASSERT_EQ(loop_device_make_by_path_at(AT_FDCWD, image.c_str(), O_RDONLY, UINT32_MAX, LO_FLAGS_PARTSCAN, LOCK_SH,
                                              ret_loop.put()),
                  0);
        // Pinning keeps the partition nodes open in the result. Mounting works from those
        // descriptors: an image without them is refused with -EBADF, as the mount tests expect.
        ASSERT_EQ(dissect_loop_device(ret_loop.get(), nullptr, nullptr, nullptr,
                                      DISSECT_IMAGE_RO | DISSECT_IMAGE_ANY_LINUX_AS_ROOT |
                                              DISSECT_IMAGE_PIN_PARTITION_NODES,
                                      ret.put()),
                  0);
}

// A null ID becomes "", so that the table can write "no machine ID" as an empty string.
std::string id_text(vx_id128_t id) {
        // Two digits for each of 16 bytes plus the terminator make 33. Each snprintf() also writes
        // a NUL that the next round overwrites: the last byte goes to s[30] and s[31], and its NUL
        // to s[32].
        char s[33];
        for (size_t i = 0; i < 16; i++)
                snprintf(s + 2 * i, 3, "%02x", id.bytes[i]);
        return vx_id128_is_null(id) ? "" : s;
}

TEST(AcquireMetadata, WhatTheImageCarries) {
        // 5 << 20 is 5242880 bytes, above the limit of 4 MiB (4194304 bytes) that the message
        // checked for big.raw names.
        const std::string big(5 << 20, 'x');
        const struct {
                const char *what;
                const char *fstype;
                const char *file; // the image's file name gives its name
                Files files;
                // Clears image_name after dissecting. The row that sets it has a release file
                // which the row before it reads successfully, so its empty lists come from the
                // missing name alone.
                bool nameless;
                // nullptr expects no host name at all, which EXPECT_STREQ tells apart from an
                // empty string.
                const char *hostname;
                // "" expects the null ID. A missing, empty, uninitialized, malformed, oversized or
                // FIFO machine-id file all end there without making the call fail.
                const char *machine_id;
                // Flat lists in which keys and values alternate: the line ID=etc is expected as
                // {"ID", "etc"}.
                Pairs machine_info, os_release, layerpack, etcpack;
                int has_init;
        } rows[] = {
                {"os-release from /usr/lib, /sbin/init",
                 "ext4",
                 "full.raw",
                 {{"/etc/hostname", "# comment\nhost-one\n"},
                  {"/etc/machine-id", std::string(kMachineId) + "\n"},
                  {"/etc/machine-info", "PRETTY_HOSTNAME=Box\n"},
                  {"/usr/lib/os-release", "ID=fallback\n"},
                  {"/sbin/init", ""}},
                 false,
                 "host-one",
                 kMachineId,
                 {"PRETTY_HOSTNAME", "Box"},
                 {"ID", "fallback"},
                 {},
                 {},
                 1},
                {"/etc/os-release first, no init",
                 "ext4",
                 "etc.raw",
                 {{"/etc/os-release", "ID=etc\n"}, {"/usr/lib/os-release", "ID=usr\n"}, {"/etc/machine-id", ""}},
                 false,
                 nullptr,
                 "",
                 {},
                 {"ID", "etc"},
                 {},
                 {},
                 0},
                {"uninitialized machine ID, init in /usr/lib",
                 "ext4",
                 "uninit.raw",
                 {{"/etc/machine-id", "uninitialized\n"}, {"/usr/lib/vexmora/vexmora", ""}},
                 false,
                 nullptr,
                 "",
                 {},
                 {},
                 {},
                 {},
                 1},
                {"invalid machine ID",
                 "ext4",
                 "bad.raw",
                 {{"/etc/machine-id", std::string(32, 'z') + "\n"}},
                 false,
                 nullptr,
                 "",
                 {},
                 {},
                 {},
                 {},
                 0},
                {"extension release data of the image's name",
                 "erofs",
                 "ext.raw",
                 {{"/usr/lib/extension-release.d/extension-release.ext", "ID=_any\n"},
                  {"/etc/extension-release.d/extension-release.ext", "ID=conf\n"},
                  {"/usr/lib/extension-release.d/extension-release.other", "ID=other\n"}},
                 false,
                 nullptr,
                 "",
                 {},
                 {},
                 {"ID", "_any"},
                 {"ID", "conf"},
                 0},
                {"no name, no extension release data",
                 "erofs",
                 "ext.raw",
                 {{"/usr/lib/extension-release.d/extension-release.ext", "ID=_any\n"}},
                 true,
                 nullptr,
                 "",
                 {},
                 {},
                 {},
                 {},
                 0},
                // A FIFO would have the child wait for a writer for ever: items that are no regular file are
                // skipped, and so is an extension release file that is one.
                {"FIFOs in place of files",
                 "ext4",
                 "fifo.raw",
                 {{"/etc/hostname", kFifo},
                  {"/etc/machine-id", kFifo},
                  {"/etc/os-release", kFifo},
                  {"/usr/lib/os-release", "ID=usr\n"},
                  {"/usr/lib/extension-release.d/extension-release.fifo", kFifo},
                  {"/etc/machine-info", "PRETTY_HOSTNAME=Pipes\n"}},
                 false,
                 nullptr,
                 "",
                 {"PRETTY_HOSTNAME", "Pipes"},
                 {},
                 {},
                 {},
                 0},
                // Too large to be metadata: skipped, and a machine ID line the parent stops reading early must
                // not make the child wait for ever.
                {"oversized items",
                 "erofs",
                 "big.raw",
                 {{"/etc/os-release", "A=" + big + "\n"},
                  {"/etc/machine-id", std::string(3 << 20, 'y')},
                  {"/etc/hostname", "big\n"},
                  {"/sbin/init", ""}},
                 false,
                 "big",
                 "",
                 {},
                 {},
                 {},
                 {},
                 1},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                // An ASSERT inside the lambda leaves only the lambda. The check around the sandbox
                // is what ends the loop after a fatal failure.
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                        OwnedDissectedImage m;
                        OwnedLoopDevice loop;
                        ASSERT_NO_FATAL_FAILURE(dissect_tree(row.fstype, row.file, row.files, m, loop));
                        if (!m)
                                return; // skipped
                        // The name is a heap string of the image, so it is freed first, and the
                        // pointer is cleared so that nothing uses or frees it again.
                        if (row.nameless) {
                                free(m->image_name);
                                m->image_name = nullptr;
                        }
                        // What was there is replaced, also by nothing.
                        m->hostname = strdup("old");
                        // In the uninit.raw row, for example, the image has neither a hostname nor
                        // an os-release file, so both fields must come back empty and not as
                        // "old".
                        m->os_release = strv_new("ID", "old");
                        int r = -1;
                        std::string log = vxtest::capture_log(
                                [&] { r = dissected_image_acquire_metadata(m.get(), -EBADF, DISSECT_IMAGE_RO); });
                        ASSERT_EQ(r, 0) << log;
                        EXPECT_STREQ(m->hostname, row.hostname) << log;
                        EXPECT_EQ(id_text(m->machine_id), row.machine_id);
                        EXPECT_EQ(strv_to_vector(m->machine_info), row.machine_info);
                        EXPECT_EQ(strv_to_vector(m->os_release), row.os_release);
                        // None of the trees has an initrd-release file, so this list is expected
                        // empty in every row.
                        EXPECT_EQ(strv_to_vector(m->initrd_release), Pairs{});
                        EXPECT_EQ(strv_to_vector(m->layerpack_release), row.layerpack);
                        EXPECT_EQ(strv_to_vector(m->etcpack_release), row.etcpack);
                        EXPECT_EQ(m->has_init_system, row.has_init);
                        // The file name picks the row whose message is checked. This works because
                        // big.raw, fifo.raw and uninit.raw each occur once in the table.
                        if (std::string(row.file) == "big.raw") {
                                EXPECT_LOGGED(log, "os-release file of image is larger than 4 MiB, skipping.");
                        }
                        if (std::string(row.file) == "fifo.raw") {
                                EXPECT_LOGGED(log, "hostname file of image is not a regular file, skipping.");
                        }
                        if (std::string(row.file) == "uninit.raw") {
                                EXPECT_LOGGED(log, "/etc/machine-id file of image is uninitialized");
                        }
                }));
        }
}

TEST(AcquireMetadata, FailuresKeepWhatWasThere) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                OwnedDissectedImage m;
                OwnedLoopDevice loop;
                ASSERT_NO_FATAL_FAILURE(dissect_tree("ext4", "plain.raw", {{"/etc/hostname", "new\n"}}, m, loop));
                if (!m)
                        return; // skipped
                // The image has the host name "new" and no init, so a run that stored its findings
                // would turn these two fields into "new" and 0.
                m->hostname = strdup("old");
                m->has_init_system = 1;

                // The mount refuses an image without os-release when one is asked for.
                EXPECT_EQ(dissected_image_acquire_metadata(m.get(), -EBADF, DISSECT_IMAGE_NEED_OS_RELEASE), -ENOMEDIUM);
                EXPECT_STREQ(m->hostname, "old");
                EXPECT_EQ(m->has_init_system, 1);

                // A child killed before it could report anything.
                int listener = vxtest::install_seccomp_listener(SYS_unshare, 0, CLONE_NEWNS);
                ASSERT_GE(listener, 0);
                // Serving needs a thread of its own: the main thread is blocked in the call,
                // waiting for the child, while the child waits in the kernel for the listener's
                // answer.
                std::thread killer{[&] {
                        (void) vxtest::serve_seccomp_call(listener, [](const vxtest::SeccompCall &) -> int64_t {
                                // The held caller is our child: the only one named so.
                                for (const std::string &task : vxtest::entries("/proc/self/task"))
                                        for (std::string pid :
                                             {vxtest::read_file("/proc/self/task/" + task + "/children")})
                                                for (size_t at = 0; at < pid.size();) {
                                                        // The children file lists process IDs separated by
                                                        // spaces. With "4711 4712 " the first round finds
                                                        // end 4 and moves to 5, the second finds end 9 and
                                                        // moves to 10, the size, which ends the loop.
                                                        size_t end = pid.find(' ', at);
                                                        std::string p = pid.substr(at, end - at);
                                                        at = end == std::string::npos ? pid.size() : end + 1;
                                                        // Matching the name keeps other children of this
                                                        // process from being killed. The kernel ends comm
                                                        // with a newline, so the comparison has one too.
                                                        if (!p.empty() && vxtest::read_file("/proc/" + p + "/comm") ==
                                                                                  "(vx-dissect)\n")
                                                                kill(std::stoi(p), SIGKILL);
                                                }
                                // The answer is given after the kill, so the child has no chance
                                // to get past unshare() and report something.
                                return -EPERM;
                        });
                }};
                // This is an EXPECT because an ASSERT would return before join(), and destroying a
                // joinable std::thread calls std::terminate(). A child that ends without a report
                // gives -EPROTO.
                EXPECT_EQ(dissected_image_acquire_metadata(m.get(), -EBADF, static_cast<DissectImageFlags>(0)),
                          -EPROTO);
                killer.join();
                EXPECT_STREQ(m->hostname, "old");
        }));
}

TEST(AcquireMetadata, CommonDirectory) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [&](Sandbox &) {
                char *p = nullptr;
                ASSERT_EQ(get_common_dissect_directory(&p), 0);
                EXPECT_STREQ(p, "/run/vexmora/dissect-root");
                free(p);
                struct stat st;
                ASSERT_EQ(stat("/run/vexmora/dissect-root", &st), 0);
                // The mask drops the file type and keeps permission, set-ID and sticky bits. The
                // directory itself has mode 0, while its parent below must stay reachable with
                // 0755.
                EXPECT_EQ(st.st_mode & 07777, 0u);
                ASSERT_EQ(stat("/run/vexmora", &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0755u);
                // The result pointer is optional, and by now the directory exists, so this also
                // covers a repeated call.
                EXPECT_EQ(get_common_dissect_directory(nullptr), 0);
        }));
}

} // namespace
