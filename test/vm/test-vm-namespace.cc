// A unit's mount namespace built from images, where the guest has the loop and dm-verity devices the build
// machine lacks: a verity root image opened writable or read-only, MountImages= and ExtensionImages= with their
// hash trees in a side file and in a partition.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "cgroup-guest.h"
#include "files.h"
#include "namespace.h"
#include "sandbox.h"
#include "service-machine.h"
#include "verity-settings.h"

namespace {

using namespace vxtest;

// Prebuilt images are copied to a scratch directory and a mount namespace is made from them,
// either by setup_result() in a child forked by in_namespace() or by a service that a manager
// starts. The child reports text: what it read through the new mounts, often with a device number,
// or the set-up's error. Where a device number comes back, the parent looks it up in its own /sys
// while the child still holds the namespace. Once the namespace's last process is gone,
// expect_released() waits for the loop and device-mapper devices to disappear, so nothing else on
// the machine may hold a device-mapper device meanwhile.
std::string image(const std::string &name) {
        return std::string(VX_VM_MOUNT_IMAGES) + "/" + name;
}

// Copies the build's images named into dir (made afresh).
bool copy_images(const std::string &dir, std::initializer_list<const char *> names) {
        // Removing the directory first keeps files of an earlier run from lying beside the images.
        // The name goes into a shell command in single quotes, so it must not contain one.
        run_command("rm -rf '" + dir + "'");
        make_dirs(dir);
        for (const char *n : names) {
                // A missing image becomes a failure that says what to install, and the false
                // result lets the caller's ASSERT_TRUE end the test before any set-up.
                if (access(image(n).c_str(), F_OK) < 0) {
                        ADD_FAILURE() << image(n) << " is missing: install fdisk, cryptsetup-bin, erofs-utils, "
                                      << "e2fsprogs and dosfstools and build again";
                        return false;
                }
                // Names are kept as they are. The tests with sidecar.raw pass no path for its
                // .verity and .roothash files, so these have to be found from the image's own
                // name.
                write_file(dir + "/" + n, read_file(image(n)));
        }
        return true;
}

std::string attribute(const std::string &path) {
        // One trailing newline is dropped, so a sysfs value "0\n" compares equal to "0". A file
        // that cannot be read gives "", the same as an empty one; callers count on this for
        // devices that vanish or lack the attribute.
        try {
                std::string s = read_file(path);
                if (!s.empty() && s.back() == '\n')
                        s.pop_back();
                return s;
        } catch (const std::exception &) {
                return "";
        }
}

std::string dm_devices() {
        // A device that goes away between the listing and the read still adds its newline, so the
        // result is not empty and a waiting caller takes another round.
        std::string names;
        for (const std::string &e : entries("/sys/block"))
                if (e.starts_with("dm-"))
                        names += attribute("/sys/block/" + e + "/dm/name") + "\n";
        return names;
}

std::string loop_devices_backed_by(const std::string &dir) {
        // The match is a plain prefix test, so callers end dir with a slash: "/tmp/nsimg/" matches
        // /tmp/nsimg/sidecar.raw but not a file in /tmp/nsimg2. A loop device with no backing file
        // reads as "" and is passed over.
        std::string found;
        for (const std::string &e : entries("/sys/block"))
                if (e.starts_with("loop") && attribute("/sys/block/" + e + "/loop/backing_file").starts_with(dir))
                        found += e + " ";
        return found;
}

// The devices of a namespace go with its last process (removal is deferred to the last closer).
void expect_released(const std::string &dir) {
        // At most 200 rounds of 10 ms, about 2 seconds. Loop devices are matched by directory, but
        // any device-mapper device on the machine keeps the wait going and then fails the check.
        for (int i = 0; i < 200 && (!loop_devices_backed_by(dir).empty() || !dm_devices().empty()); i++)
                usleep(10 * 1000);
        // Comparing the lists with "" rather than testing for emptiness makes a failure print the
        // devices left over.
        EXPECT_EQ(loop_devices_backed_by(dir), "");
        EXPECT_EQ(dm_devices(), "");
}

// "M:m" of the device the path is on.
std::string devnum_of(const char *path) {
        struct stat st;
        // On failure the error text takes the place of the number; it then names no directory
        // under /sys/dev/block, and the caller's comparison of the device name fails.
        if (stat(path, &st) < 0)
                return std::string("stat ") + path + ": " + strerror(errno);
        return std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// Runs inside in a forked child and returns its report; look sees the report while the child still holds its
// namespace, and the child exits after it.
std::string in_namespace(const std::function<std::string()> &inside,
                         const std::function<void(const std::string &)> &look = {}) {
        // report carries the text from child to parent. Nothing is ever written to go: closing its
        // write end is what tells the child to exit.
        int report[2], go[2];
        if (pipe(report) < 0 || pipe(go) < 0)
                return "pipe";
        pid_t pid = fork();
        if (pid == 0) {
                close(report[0]);
                // If the child kept its own copy of this write end, its read of go below would
                // never see end of file.
                close(go[1]);
                // The string is the sole way back: a gtest failure recorded in here would be lost
                // with the child's memory.
                std::string what = inside();
                (void) !write(report[1], what.c_str(), what.size());
                // This ends the parent's read loop while the child lives on, blocked on go, with
                // its namespace still in place.
                close(report[1]);
                char c;
                (void) !read(go[0], &c, 1);
                // _exit skips the exit handlers and stdio buffers inherited from the test program,
                // which belong to the parent.
                _exit(0);
        }
        // The parent's copy must go before the loop below, which otherwise would not reach end of
        // file.
        close(report[1]);
        close(go[0]);
        std::string what;
        char buf[1024];
        ssize_t n;
        while ((n = read(report[0], buf, sizeof buf)) > 0)
                what.append(buf, n);
        close(report[0]);
        if (look) {
                // The child must not be left holding its namespace.
                try {
                        // An exception, for instance from listing a directory that does not exist,
                        // is turned into a failure here so that the close and the waitpid below
                        // are still reached.
                        look(what);
                } catch (const std::exception &e) {
                        ADD_FAILURE() << e.what();
                }
        }
        // The child reads end of file and exits. Reaping it before returning means that its hold
        // on the namespace is gone when the caller goes on to expect_released().
        close(go[1]);
        (void) waitpid(pid, nullptr, 0);
        return what;
}

int try_create(const char *path) {
        // The negative errno lets a caller tell a read-only file system (-EROFS) from other
        // reasons for failing.
        int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
                return -errno;
        close(fd);
        return 0;
}

std::string setup_result(const NamespaceParameters &p) {
        // Success is the empty string; a failure reads like "setup_namespace -2 /mnt/missing". The
        // path may stay null, which the message allows for and free() accepts.
        char *error_path = nullptr;
        int r = setup_namespace(&p, &error_path);
        std::string what;
        if (r != 0)
                what = "setup_namespace " + std::to_string(r) + " " + (error_path ? error_path : "");
        free(error_path);
        return what;
}

// A verity root image is used through its verity device; the loop device under it is read-only only when
// everything in the namespace will be.
TEST(NamespaceVm, VerityRootImage) {
        ASSERT_TRUE(copy_images("/tmp/nsroot", {"gptroot.raw", "gptroot.roothash"}));
        make_dirs("/run/vexmora/inaccessible/dir");
        // read_file() keeps a trailing newline, so the comparison with the device's name needs a
        // file that ends right after the hash.
        const std::string hex = read_file(image("gptroot.roothash"));
        // loop_ro is the expected content of the loop partitions' "ro" attribute. The last row
        // shows that a writable home alone is enough to keep the loop device writable.
        struct {
                const char *what;
                ProtectSystem system;
                ProtectHome home;
                const char *loop_ro;
        } const rows[] = {
                {"writable", PROTECT_SYSTEM_NO, PROTECT_HOME_NO, "0"},
                {"all read-only", PROTECT_SYSTEM_STRICT, PROTECT_HOME_YES, "1"},
                {"home writable", PROTECT_SYSTEM_STRICT, PROTECT_HOME_NO, "0"},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.what);
                // These are filled in by the second callback, which runs in the parent. Anything
                // the first one assigned would change the child's copy alone.
                std::string dm_name, loop_ro;
                std::string what = in_namespace(
                        [&] {
                                // The root image gets its verity settings from the caller. p
                                // points to v, so v may be released only after setup_result() has
                                // returned.
                                VeritySettings v = VERITY_SETTINGS_DEFAULT;
                                if (int r = verity_settings_load(&v, "/tmp/nsroot/gptroot.raw", nullptr, nullptr);
                                    r < 0)
                                        return "verity_settings_load " + std::to_string(r);
                                NamespaceParameters p{};
                                p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
                                p.root_image = "/tmp/nsroot/gptroot.raw";
                                p.verity = &v;
                                p.protect_system = row.system;
                                p.protect_home = row.home;
                                std::string r = setup_result(p);
                                verity_settings_done(&v);
                                if (!r.empty())
                                        return r;
                                // After the set-up "/" is the image, so both parts describe it, as
                                // in "gptroot 253:0". The parent splits the report at the first
                                // space.
                                return attribute("/usr/lib/name") + " " + devnum_of("/");
                        },
                        [&](const std::string &report) {
                                // Read on this side: the image has no /sys of its own.
                                size_t sp = report.find(' ');
                                if (sp == std::string::npos)
                                        return;
                                const std::string dir = "/sys/dev/block/" + report.substr(sp + 1) + "/";
                                dm_name = attribute(dir + "dm/name");
                                // The data and hash partitions, on one loop device.
                                for (const std::string &s : entries(dir + "slaves"))
                                        if (std::string ro = attribute(dir + "slaves/" + s + "/ro");
                                            loop_ro.find(ro) == std::string::npos)
                                                loop_ro += ro;
                        });
                EXPECT_TRUE(what.starts_with("gptroot ")) << what;
                EXPECT_EQ(dm_name, hex + "-verity");
                // Values already seen are not added again: two partitions that both read "0" give
                // "0", while a mixed pair would give "01" or "10" and fail in any row.
                EXPECT_EQ(loop_ro, row.loop_ro);
                expect_released("/tmp/nsroot/");
        }
}

// A directory tree to serve as RootDirectory=, its os-release saying id.
void make_root_tree(const std::string &root, const std::string &id) {
        // The tree is made afresh because callers reuse the path with another id, and files from
        // the previous round would remain.
        run_command("rm -rf '" + root + "'");
        for (const char *d :
             {"/etc", "/usr/lib", "/usr/share", "/opt", "/proc", "/sys", "/dev", "/run", "/tmp", "/mnt"})
                make_dirs(root + d);
        // The gptext extension's release file carries the same VERSION_ID=7, so id alone decides
        // whether the tree fits it.
        write_file(root + "/etc/os-release", "ID=" + id + "\nVERSION_ID=7\n");
        // This file marks the tree itself, so that a test can see it through an overlay on /usr.
        write_file(root + "/usr/share/own", "root\n");
}

TEST(NamespaceVm, MountImageWithSideFileVerity) {
        ASSERT_TRUE(copy_images("/tmp/nsimg", {"sidecar.raw", "sidecar.verity", "sidecar.roothash"}));
        make_root_tree("/tmp/nstree", "vmos");
        const std::string hex = read_file(image("sidecar.roothash"));
        for (bool ignore_missing : {false, true}) {
                SCOPED_TRACE(ignore_missing);
                std::string dm_name;
                std::string what = in_namespace(
                        [&] {
                                // The second entry names a file that was never copied, and
                                // ignore_enoent is what should let the set-up pass over it.
                                MountImage images[] = {
                                        {.source = const_cast<char *>("/tmp/nsimg/sidecar.raw"),
                                         .destination = const_cast<char *>("/mnt/img"),
                                         .type = MOUNT_IMAGE_DISCRETE},
                                        {.source = const_cast<char *>("/tmp/nsimg/missing.raw"),
                                         .destination = const_cast<char *>("/mnt/missing"),
                                         .ignore_enoent = true,
                                         .type = MOUNT_IMAGE_DISCRETE},
                                };
                                NamespaceParameters p{};
                                p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
                                p.root_directory = "/tmp/nstree";
                                p.mount_images = images;
                                // The array is the same in both rounds; the count decides whether
                                // the missing image is handed over.
                                p.n_mount_images = ignore_missing ? 2 : 1;
                                if (std::string r = setup_result(p); !r.empty())
                                        return r;
                                // The root is a plain directory here, so the verity device is
                                // found from the mount point and not from "/".
                                return attribute("/mnt/img/usr/lib/name") + " " + devnum_of("/mnt/img");
                        },
                        [&](const std::string &report) {
                                size_t sp = report.find(' ');
                                if (sp != std::string::npos)
                                        dm_name = attribute("/sys/dev/block/" + report.substr(sp + 1) + "/dm/name");
                        });
                EXPECT_TRUE(what.starts_with("sidecar ")) << what;
                EXPECT_EQ(dm_name, hex + "-verity");
                expect_released("/tmp/nsimg/");
        }
        // Without "-", a missing image fails the set-up, naming it.
        std::string what = in_namespace([] {
                MountImage images[] = {{.source = const_cast<char *>("/tmp/nsimg/missing.raw"),
                                        .destination = const_cast<char *>("/mnt/missing"),
                                        .type = MOUNT_IMAGE_DISCRETE}};
                NamespaceParameters p{};
                p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
                p.root_directory = "/tmp/nstree";
                p.mount_images = images;
                p.n_mount_images = 1;
                return setup_result(p);
        });
        // The error path is the mount's destination, not the image file that is missing.
        EXPECT_EQ(what, "setup_namespace " + std::to_string(-ENOENT) + " /mnt/missing");
}

// Both kinds of verity extension overlaid on the root tree's /usr, checked against its os-release.
TEST(NamespaceVm, ExtensionImagesOverlayUsr) {
        // sidecar.raw has its hash tree in a file of its own, while gptext.raw carries it in a
        // partition and so comes with just the root hash.
        ASSERT_TRUE(copy_images(
                "/tmp/nsext", {"sidecar.raw", "sidecar.verity", "sidecar.roothash", "gptext.raw", "gptext.roothash"}));
        // The id is written to the root tree's os-release. With "vmos" both extensions are
        // accepted; with "other" the set-up must refuse them, and its error is the report.
        struct {
                const char *id;
                const char *want; // the report's start
        } const rows[] = {
                {"vmos", "gptext:sidecar:gptext:root"},
                {"other", "setup_namespace -117 "},
        };
        for (const auto &row : rows) {
                SCOPED_TRACE(row.id);
                make_root_tree("/tmp/nstree", row.id);
                // Removed for each row, so that the second does not start with what the first left
                // there.
                run_command("rm -rf /tmp/nspriv");
                std::string what = in_namespace([] {
                        MountImage images[] = {
                                {.source = const_cast<char *>("/tmp/nsext/sidecar.raw"), .type = MOUNT_IMAGE_EXTENSION},
                                {.source = const_cast<char *>("/tmp/nsext/gptext.raw"), .type = MOUNT_IMAGE_EXTENSION},
                        };
                        NamespaceParameters p{};
                        p.runtime_scope = RUNTIME_SCOPE_SYSTEM;
                        p.root_directory = "/tmp/nstree";
                        p.extension_images = images;
                        p.n_extension_images = 2;
                        p.private_namespace_dir = "/tmp/nspriv";
                        if (std::string r = setup_result(p); !r.empty())
                                return r;
                        struct stat st;
                        // The report has four fields: gptext's release file, sidecar's release
                        // file, the name in /usr/lib and the root tree's own file. A release file
                        // that is absent or wrong shows as "?", so a failure tells which layer was
                        // not seen.
                        std::string r = attribute("/usr/lib/extension-release.d/extension-release.gptext") ==
                                                        "ID=vmos\nVERSION_ID=7"
                                                ? "gptext:"
                                                : "?:";
                        r += exists("/usr/lib/extension-release.d/extension-release.sidecar") ? "sidecar:" : "?:";
                        // The later image lies on top.
                        r += attribute("/usr/lib/name") + ":" + attribute("/usr/share/own");
                        if (stat("/usr/vx-test", &st) == 0 || try_create("/usr/vx-test") != -EROFS)
                                r += " writable";
                        return r;
                });
                EXPECT_TRUE(what.starts_with(row.want)) << what;
                expect_released("/tmp/nsext/");
        }
}

// A service with MountImages= of a real image, started by a real manager through the executor: its command
// reads the image's file through the verity device made from the side files, and the devices go with the
// service's namespace.
TEST(NamespaceVm, ServiceReadsItsMountImage) {
        ASSERT_TRUE(copy_images("/tmp/nssvc", {"sidecar.raw", "sidecar.verity", "sidecar.roothash"}));
        make_root_tree("/tmp/nssvc-root", "vmos");
        make_dirs("/tmp/nssvc-root/bin");
        // The command runs inside RootDirectory=, so the tree needs its own shell. No libraries
        // are copied along, so this busybox has to be statically linked.
        write_file("/tmp/nssvc-root/bin/busybox", read_file("/bin/busybox"), 0755);
        // Declared before the machine so that it is destroyed after it.
        ScratchCgroup cgroup("/vx-nssvc-", "+pids");
        ServiceMachine mc(VX_VM_EXECUTOR_PROGRAM);
        ASSERT_NE(mc.m, nullptr);
        // The command writes to /tmp/seen as seen from its root, which is /tmp/nssvc-root/tmp/seen
        // out here. As a oneshot service it keeps its start job until the command has exited, so
        // the end of the job means that the file is complete.
        Service *s = mc.load("img.service", "Type=oneshot\nRootDirectory=/tmp/nssvc-root\n"
                                            "MountImages=/tmp/nssvc/sidecar.raw:/mnt/svc\n"
                                            "ExecStart=/bin/busybox sh -c 'cat /mnt/svc/usr/lib/name >/tmp/seen'\n");
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(mc.job(s, JOB_START), 0);
        // The limit is 60 seconds. If it runs out, the checks below fail and print the manager's
        // log.
        mc.run_until([&] { return !s->meta.job; }, 60 * USEC_PER_SEC);
        EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
        EXPECT_EQ(attribute("/tmp/nssvc-root/tmp/seen"), "sidecar") << mc.log;
        // The manager still exists at this point, so the devices have to go with the service's
        // processes and not with the manager.
        expect_released("/tmp/nssvc/");
}

} // namespace
