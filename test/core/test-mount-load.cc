// Loading mount units from a scratch unit directory on a test-run manager: the [Mount] settings, the
// root mount, the verification that refuses a unit, the implicit and default dependencies, the dump and
// the accessors of the bus layer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "device.h"
#include "files.h"
#include "initrd-util.h"
#include "log-capture.h"
#include "manager.h"
#include "mount.h"
#include "scratch-units.h"
#include "unit-dependency.h"
#include "unit-name.h"
#include "unit.h"

namespace {

using vxtest::capture_log;

struct MountLoadTest : vxtest::ScratchUnitsTest {
        MountLoadTest() : ScratchUnitsTest("vx-mount-load") {}

        void SetUp() override {
                in_initrd_force(false);
                ScratchUnitsTest::SetUp();
        }
        Manager *new_manager(RuntimeScope scope) { return vxtest::new_scratch_manager(dir, scope); }
        Mount *mount(const char *name, const std::string &section, const std::string &unit = "",
                     Manager *on = nullptr) {
                write(name, "[Unit]\n" + unit + "[Mount]\n" + section);
                return reinterpret_cast<Mount *>(load(name, on));
        }
};

TEST(MountNames, TablesRoundTripAndRefuseUnknown) {
        EXPECT_STREQ(mount_result_to_string(MOUNT_FAILURE_START_LIMIT_HIT), "start-limit-hit");
        EXPECT_EQ(mount_result_from_string("protocol"), MOUNT_FAILURE_PROTOCOL);
        EXPECT_EQ(mount_result_from_string("oom-kill"), -EINVAL);
        EXPECT_EQ(mount_result_to_string(_MOUNT_RESULT_MAX), nullptr);
        EXPECT_STREQ(mount_exec_command_to_string(MOUNT_EXEC_REMOUNT), "ExecRemount");
        EXPECT_EQ(mount_exec_command_from_string("ExecUnmount"), MOUNT_EXEC_UNMOUNT);
        EXPECT_EQ(mount_exec_command_from_string("ExecStart"), -EINVAL);
}

TEST_F(MountLoadTest, SettingsOfTheMountSection) {
        Mount *mt = mount("srv-a.mount", "What=LABEL=data\nWhere=/srv//a/\nType=ext4\nOptions=noatime,x\nTimeoutSec=0\n"
                                         "DirectoryMode=0700\nSloppyOptions=yes\nLazyUnmount=yes\nForceUnmount=yes\n"
                                         "ReadWriteOnly=yes\n");
        ASSERT_EQ(mt->meta.load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(mt->file_spec.what, "/dev/disk/by-label/data");
        EXPECT_STREQ(mt->where, "/srv/a");
        EXPECT_STREQ(mt->file_spec.fstype, "ext4");
        EXPECT_STREQ(mt->file_spec.options, "noatime,x");
        EXPECT_EQ(mt->timeout_usec, USEC_INFINITY);
        EXPECT_EQ(mt->directory_mode, 0700u);
        EXPECT_TRUE(mt->sloppy_options && mt->lazy_unmount && mt->force_unmount && mt->read_write_only);
        EXPECT_TRUE(mt->from_file);
        EXPECT_FALSE(mt->from_table);
        EXPECT_STREQ(mt->meta.description, "/srv/a");
        EXPECT_TRUE(mount_can_reload(&mt->meta));
        EXPECT_TRUE(mount_may_gc(&mt->meta));

        // Source, options and type expand the unit's specifiers.
        mt = mount("srv-c.mount", "What=LABEL=%p\nType=x%%\nOptions=name=%n\n");
        ASSERT_EQ(mt->meta.load_state, UNIT_LOADED) << log;
        EXPECT_STREQ(mt->file_spec.what, "/dev/disk/by-label/srv-c");
        EXPECT_STREQ(mt->file_spec.fstype, "x%");
        EXPECT_STREQ(mt->file_spec.options, "name=srv-c.mount");

        // The defaults, and a source too long for the kernel left unset.
        mt = mount("srv-b.mount", "What=/" + std::string(4100, 'x') + "\n");
        EXPECT_LOGGED(log, "Resolved mount path '/xxx");
        EXPECT_EQ(mt->file_spec.what, nullptr);
        EXPECT_EQ(mt->meta.load_state, UNIT_BAD_SETTING);
        EXPECT_LOGGED(log, "What= setting is missing. Refusing.");
        EXPECT_EQ(mt->timeout_usec, m->unit_defaults.timeout_start_usec);
        EXPECT_EQ(mt->directory_mode, 0755u);
        EXPECT_TRUE(mt->exec_context.same_pgrp);
        EXPECT_TRUE(mt->meta.ignore_on_isolate);
        EXPECT_EQ(mt->control_command_id, _MOUNT_EXEC_COMMAND_INVALID);
}

TEST_F(MountLoadTest, RootMountLoadsWithoutAFile) {
        mount_enumerate_perpetual(m);
        Unit *u = manager_get_unit(m, "-.mount");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(reinterpret_cast<Mount *>(u)->deserialized_state, MOUNT_MOUNTED);
        log = capture_log([&] { manager_dispatch_load_queue(m); });
        Mount *mt = reinterpret_cast<Mount *>(u);
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(u->perpetual);
        EXPECT_FALSE(u->default_dependencies);
        EXPECT_STREQ(u->description, "Root Mount");
        EXPECT_STREQ(mt->where, "/");
        EXPECT_EQ(mt->exec_context.std_input, EXEC_INPUT_NULL);
        EXPECT_EQ(mt->exec_context.std_output, EXEC_OUTPUT_NULL);
        EXPECT_FALSE(dep(u, UNIT_BEFORE, "local-fs.target"));
        EXPECT_FALSE(dep(u, UNIT_BEFORE, "umount.target"));
}

// Each row is one unit file that loading refuses, with the message and the load error.
TEST_F(MountLoadTest, VerificationRefuses) {
        struct Row {
                const char *name;
                const char *section;
                const char *message;
                int error;
        };
        const Row rows[] = {
                {"home.mount", "What=/dev/sdb1\nWhere=/srv\n", "Where= setting doesn't match unit name. Refusing.",
                 -ENOEXEC},
                {"sys-fs-cgroup.mount", "What=cgroup2\nType=cgroup2\n",
                 "Cannot create mount unit for API file system '/sys/fs/cgroup'. Refusing.", -ENOEXEC},
                {"run-credentials.mount", "What=tmpfs\nType=tmpfs\n",
                 "Cannot create mount unit for credential mount '/run/credentials'. Refusing.", -ENOEXEC},
                {"run-credentials-a.service.mount", "What=tmpfs\nType=tmpfs\n",
                 "Cannot create mount unit for credential mount '/run/credentials/a.service'. Refusing.", -ENOEXEC},
                {"data.mount", "Type=ext4\n", "What= setting is missing. Refusing.", -ENOEXEC},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Mount *mt = mount(row.name, row.section);
                EXPECT_EQ(mt->meta.load_state, UNIT_BAD_SETTING);
                EXPECT_EQ(mt->meta.load_error, row.error);
                EXPECT_LOGGED(log, row.message);
        }

        // A hashed name cannot give the mount point back: the file must say Where=.
        char *hashed = nullptr;
        std::string deep = "/srv";
        for (int i = 0; i < 5; i++)
                deep += "/" + std::string(60, 'a');
        ASSERT_EQ(unit_name_from_path(deep.c_str(), ".mount", &hashed), 0);
        std::string name = hashed;
        free(hashed);
        Mount *mt = mount(name.c_str(), "What=/dev/sdb1\n");
        EXPECT_EQ(mt->meta.load_error, -ENAMETOOLONG);
        EXPECT_LOGGED(log, "Failed to derive mount point path from unit name, because unit name is hashed. Set "
                           "\"Where=\" in the unit file explicitly.");

        // Without a file and outside the mount table there is nothing to load.
        Unit *u = load("nowhere.mount");
        EXPECT_EQ(u->load_state, UNIT_NOT_FOUND);
        EXPECT_EQ(u->load_error, -ENOENT);
}

// A unit made from the mount table loads without a file, and its table entry drives its dependencies.
TEST_F(MountLoadTest, TableMountLoadsWithoutAFile) {
        Unit *u = load("srv-t.mount", nullptr, [](Unit *stub) {
                auto mt = reinterpret_cast<Mount *>(stub);
                mt->from_table = true;
                mt->table_spec.what = strdup("tmpfs");
                mt->table_spec.fstype = strdup("tmpfs");
                mt->table_spec.options = strdup("rw,nofail");
        });
        auto mt = reinterpret_cast<Mount *>(u);
        ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_FALSE(mt->from_file);
        EXPECT_FALSE(mount_can_reload(u));
        EXPECT_FALSE(mount_may_gc(u));
        EXPECT_STREQ(mt->where, "/srv/t");
        // "nofail" only counts in a unit file; the table's entry is waited for.
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "local-fs.target"));
        EXPECT_TRUE(dep(u, UNIT_AFTER, "swap.target"));
        Unit *target = manager_get_unit(m, "local-fs.target");
        ASSERT_NE(target, nullptr);
        EXPECT_EQ(unit_dependency_info(u, UNIT_BEFORE, target).origin_mask, UNIT_DEPENDENCY_MOUNTINFO);

        // A new table entry replaces what the old one gave.
        free(mt->table_spec.options);
        mt->table_spec.options = strdup("_netdev");
        free(mt->table_spec.fstype);
        mt->table_spec.fstype = strdup("ext4");
        ASSERT_EQ(mount_add_non_exec_dependencies(mt), 0);
        EXPECT_FALSE(dep(u, UNIT_BEFORE, "local-fs.target"));
        EXPECT_FALSE(dep(u, UNIT_AFTER, "swap.target"));
        EXPECT_TRUE(dep(u, UNIT_BEFORE, "remote-fs.target"));
}

// Each row is one unit file: the default targets it must and must not get.
TEST_F(MountLoadTest, DefaultDependenciesFollowTheOptions) {
        struct Row {
                const char *name;
                const char *section;
                std::vector<std::pair<UnitDependency, const char *>> present, absent;
        };
        const Row rows[] = {
                {"d1.mount",
                 "What=/dev/sdb1\nOptions=nofail\n",
                 {{UNIT_AFTER, "local-fs-pre.target"},
                  {UNIT_BEFORE, "umount.target"},
                  {UNIT_CONFLICTS, "umount.target"}},
                 {{UNIT_BEFORE, "local-fs.target"}}},
                {"d2.mount",
                 "What=/dev/sdb1\nOptions=nofail,ro,fail\n",
                 {{UNIT_BEFORE, "local-fs.target"}, {UNIT_AFTER, "local-fs-pre.target"}},
                 {}},
                {"d3.mount",
                 "What=srv:/export\nType=nfs\n",
                 {{UNIT_BEFORE, "remote-fs.target"},
                  {UNIT_AFTER, "remote-fs-pre.target"},
                  {UNIT_AFTER, "network.target"},
                  {UNIT_WANTS, "network-online.target"},
                  {UNIT_AFTER, "network-online.target"}},
                 {{UNIT_BEFORE, "local-fs.target"}, {UNIT_AFTER, "local-fs-pre.target"}}},
                {"d4.mount",
                 "What=/dev/sdb1\nType=ext4\nOptions=_netdev\n",
                 {{UNIT_BEFORE, "remote-fs.target"}, {UNIT_WANTS, "network-online.target"}},
                 {{UNIT_BEFORE, "local-fs.target"}}},
                {"d5.mount",
                 "What=tmpfs\nType=tmpfs\n",
                 {{UNIT_AFTER, "swap.target"}, {UNIT_BEFORE, "local-fs.target"}},
                 {{UNIT_AFTER, "network.target"}}},
                // Extrinsic mounts are not the manager's to order.
                {"usr.mount",
                 "What=/dev/sdb2\n",
                 {},
                 {{UNIT_BEFORE, "local-fs.target"}, {UNIT_BEFORE, "umount.target"}}},
                {"d6.mount",
                 "What=/dev/sdb1\nOptions=x-initrd.mount\n",
                 {},
                 {{UNIT_BEFORE, "local-fs.target"}, {UNIT_BEFORE, "umount.target"}}},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Mount *mt = mount(row.name, row.section);
                ASSERT_EQ(mt->meta.load_state, UNIT_LOADED) << log;
                for (auto [d, other] : row.present)
                        EXPECT_TRUE(dep(&mt->meta, d, other)) << other;
                for (auto [d, other] : row.absent)
                        EXPECT_FALSE(dep(&mt->meta, d, other)) << other;
        }

        Mount *plain = mount("plain.mount", "What=/dev/sdb1\n", "DefaultDependencies=no\n");
        EXPECT_FALSE(dep(&plain->meta, UNIT_BEFORE, "local-fs.target"));
        EXPECT_FALSE(mount_is_extrinsic(&plain->meta));
}

TEST_F(MountLoadTest, InTheInitrdSysrootMountsGoToTheInitrdTargets) {
        in_initrd_force(true);
        Mount *root = mount("sysroot.mount", "What=/dev/sdb1\n");
        Mount *below = mount("sysroot-var.mount", "What=/dev/sdb2\n");
        Mount *usr = mount("sysusr-usr.mount", "What=/dev/sdb3\n");
        in_initrd_force(false);
        EXPECT_TRUE(dep(&root->meta, UNIT_BEFORE, "initrd-root-fs.target"));
        EXPECT_TRUE(dep(&below->meta, UNIT_BEFORE, "initrd-fs.target"));
        EXPECT_TRUE(dep(&usr->meta, UNIT_BEFORE, "initrd-usr-fs.target"));
        EXPECT_TRUE(dep(&usr->meta, UNIT_AFTER, "local-fs-pre.target"));
        EXPECT_FALSE(dep(&root->meta, UNIT_BEFORE, "local-fs.target"));
}

// A unit that needs /srv/data waits for the mount of /srv, and pulls it in only when it has a file.
TEST_F(MountLoadTest, UsersOfAMountPointFollowItsKind) {
        // The user loads first: the mounts it queues add the dependencies when they load.
        write("user.service", "[Unit]\nDefaultDependencies=no\nRequiresMountsFor=/srv/data /tmp/x\n"
                              "[Service]\nExecStart=/bin/true\n");
        write("srv.mount", "[Mount]\nWhat=/dev/sdb1\n");
        write("tmp.mount", "[Mount]\nWhat=tmpfs\nType=tmpfs\n");
        Unit *svc = load("user.service");
        ASSERT_EQ(svc->load_state, UNIT_LOADED) << log;
        Unit *srv = manager_get_unit(m, "srv.mount");
        ASSERT_NE(srv, nullptr);
        ASSERT_EQ(srv->load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(dep(svc, UNIT_AFTER, "srv.mount"));
        EXPECT_TRUE(dep(svc, UNIT_REQUIRES, "srv.mount"));
        EXPECT_EQ(unit_dependency_info(svc, UNIT_REQUIRES, srv).origin_mask, UNIT_DEPENDENCY_PATH);
        EXPECT_TRUE(dep(svc, UNIT_AFTER, "tmp.mount"));
        EXPECT_FALSE(dep(svc, UNIT_REQUIRES, "tmp.mount"));

        // The same from the mount table: ordered only. The user loads after the mount this time.
        Manager *other = new_manager(RUNTIME_SCOPE_SYSTEM);
        ASSERT_NE(other, nullptr);
        std::filesystem::remove(dir + "/srv.mount");
        Unit *table = load("srv.mount", other, [](Unit *stub) {
                auto mt = reinterpret_cast<Mount *>(stub);
                mt->from_table = true;
                mt->table_spec.what = strdup("/dev/sdb1");
        });
        ASSERT_EQ(table->load_state, UNIT_LOADED) << log;
        Unit *late = load("user.service", other);
        EXPECT_TRUE(dep(late, UNIT_AFTER, "srv.mount"));
        EXPECT_FALSE(dep(late, UNIT_REQUIRES, "srv.mount"));
        manager_free(other);
}

TEST_F(MountLoadTest, MountsNeedTheMountsOfTheirParentAndSource) {
        Mount *img = mount("srv-img.mount", "What=/var/images/a.raw\nOptions=loop\n");
        ASSERT_EQ(img->meta.load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(hashmap_contains(img->meta.mounts_for[UNIT_MOUNT_REQUIRES], "/srv"));
        EXPECT_TRUE(hashmap_contains(img->meta.mounts_for[UNIT_MOUNT_REQUIRES], "/var/images/a.raw"));

        Mount *nfs = mount("srv-nfs.mount", "What=/net/export\nType=nfs\n");
        EXPECT_FALSE(hashmap_contains(nfs->meta.mounts_for[UNIT_MOUNT_REQUIRES], "/net/export"));
        Mount *bind = mount("srv-bind.mount", "What=/net/export\nType=nfs\nOptions=bind\n");
        EXPECT_TRUE(hashmap_contains(bind->meta.mounts_for[UNIT_MOUNT_REQUIRES], "/net/export"));
}

// Each row is one mount of a disk partition: which dependencies on its device unit it gets.
TEST_F(MountLoadTest, DeviceDependenciesFollowTheBoundOption) {
        if (!unit_type_supported(UNIT_DEVICE))
                GTEST_SKIP() << "device units are off: /sys is read-only";
        struct Row {
                const char *name;
                const char *section; // empty: made from the mount table with What=/dev/sda1
                const char *device;
                bool requires_, binds_to, stop_propagated_from;
        };
        const Row rows[] = {
                {"data.mount", "What=/dev/sda1\n", "dev-sda1.device", true, false, true},
                {"data-a.mount", "What=/dev/sda1\nOptions=x-vexmora.device-bound\n", "dev-sda1.device", false, true,
                 false},
                {"data-b.mount", "What=/dev/sda1\nOptions=x-vexmora.device-bound=\n", "dev-sda1.device", false, true,
                 false},
                {"data-c.mount", "What=/dev/sda1\nOptions=x-vexmora.device-bound=true\n", "dev-sda1.device", false,
                 true, false},
                {"data-d.mount", "What=/dev/sda1\nOptions=x-vexmora.device-bound=false\n", "dev-sda1.device", true,
                 false, false},
                {"data-e.mount", "What=/dev/sda1\nOptions=x-vexmora.device-bound=maybe\n", "dev-sda1.device", true,
                 false, true},
                {"data-f.mount", "", "dev-sda1.device", true, false, false},
                {"data-g.mount", "What=/dev/sda1\nOptions=bind\n", "dev-sda1.device", false, false, false},
                {"data-h.mount", "What=/dev/root\n", "dev-root.device", false, false, false},
                {"data-i.mount", "What=/dev/nfs\n", "dev-nfs.device", false, false, false},
                {"-.mount", "What=/dev/sda1\n", "dev-sda1.device", false, false, false},
        };
        std::string logs;
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Unit *u;
                if (*row.section) {
                        write(row.name, std::string("[Mount]\n") + row.section);
                        u = load(row.name);
                } else
                        u = load(row.name, nullptr, [](Unit *stub) {
                                auto mt = reinterpret_cast<Mount *>(stub);
                                mt->from_table = true;
                                mt->table_spec.what = strdup("/dev/sda1");
                        });
                ASSERT_EQ(u->load_state, UNIT_LOADED) << log;
                logs += log;
                EXPECT_EQ(dep(u, UNIT_REQUIRES, row.device), row.requires_);
                EXPECT_EQ(dep(u, UNIT_BINDS_TO, row.device), row.binds_to);
                EXPECT_EQ(dep(u, UNIT_STOP_PROPAGATED_FROM, row.device), row.stop_propagated_from);
                bool any = row.requires_ || row.binds_to;
                EXPECT_EQ(dep(u, UNIT_AFTER, row.device), any);
                EXPECT_EQ(dep(u, UNIT_AFTER, "blockdev@dev-sda1.target"), any);
        }
        EXPECT_LOGGED(logs, "Failed to get x-vexmora.device-bound= option, ignoring: Invalid argument");

        // A device that says its mounts are bound to it binds them whatever the mount says.
        Unit *bound = nullptr;
        ASSERT_EQ(manager_load_unit(m, "dev-sdc1.device", nullptr, nullptr, &bound), 0);
        reinterpret_cast<Device *>(bound)->bind_mounts = true;
        Unit *u = &mount("srv-c.mount", "What=/dev/sdc1\n")->meta;
        EXPECT_TRUE(dep(u, UNIT_BINDS_TO, "dev-sdc1.device"));
        EXPECT_FALSE(dep(u, UNIT_REQUIRES, "dev-sdc1.device"));

        // The table's entry gives the dependencies under its own mask.
        Unit *table = manager_get_unit(m, "data-f.mount");
        Unit *device = manager_get_unit(m, "dev-sda1.device");
        ASSERT_TRUE(table && device);
        EXPECT_EQ(unit_dependency_info(table, UNIT_REQUIRES, device).origin_mask, UNIT_DEPENDENCY_MOUNTINFO);
}

// The device-bound test reads the last x-vexmora.device-bound option of the effective options.
TEST_F(MountLoadTest, DeviceBoundOption) {
        struct Row {
                const char *options;
                int want;
        };
        const Row rows[] = {
                {nullptr, -EIDRM},
                {"rw,noatime", -EIDRM},
                {"x-vexmora.device-bound", 1},
                {"x-vexmora.device-bound=", 1},
                {"x-vexmora.device-bound=yes", 1},
                {"x-vexmora.device-bound=0", 0},
                {"x-vexmora.device-bound=yes,x-vexmora.device-bound=off", 0},
                {"x-vexmora.device-bound=maybe", -EINVAL},
        };
        Mount *mt = mount("srv-bound.mount", "What=/dev/sdb1\n");
        ASSERT_EQ(mt->meta.load_state, UNIT_LOADED) << log;
        for (const Row &row : rows) {
                SCOPED_TRACE(row.options ? row.options : "(none)");
                free(mt->file_spec.options);
                mt->file_spec.options = row.options ? strdup(row.options) : nullptr;
                EXPECT_EQ(mount_is_bound_to_device(mt), row.want);
        }
        // The table's options count while mounted, and nothing without a spec.
        mt->from_table = true;
        EXPECT_EQ(mount_is_bound_to_device(mt), -EIDRM);
        mt->from_table = mt->from_file = false;
        EXPECT_EQ(mount_is_bound_to_device(mt), 0);
}

TEST_F(MountLoadTest, InAUserManagerEveryMountIsExtrinsic) {
        Manager *user = new_manager(RUNTIME_SCOPE_USER);
        ASSERT_NE(user, nullptr);
        Mount *mt = mount("srv-u.mount", "What=/dev/sdb1\n", "", user);
        ASSERT_EQ(mt->meta.load_state, UNIT_LOADED) << log;
        EXPECT_TRUE(mount_is_extrinsic(&mt->meta));
        EXPECT_FALSE(dep(&mt->meta, UNIT_BEFORE, "local-fs.target"));
        EXPECT_FALSE(dep(&mt->meta, UNIT_BEFORE, "umount.target"));
        manager_free(user);
}

TEST_F(MountLoadTest, DumpAndAccessorsShowTheEffectiveSpec) {
        Mount *mt = mount("srv-dump.mount", "What=/dev/sdb1\nType=ext4\nOptions=ro\nTimeoutSec=90\n");
        ASSERT_EQ(mt->meta.load_state, UNIT_LOADED) << log;
        Unit *u = &mt->meta;

        auto dump = [&] {
                char *buf = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&buf, &size);
                mount_dump(u, f, "\t");
                fclose(f);
                std::string text = buf;
                free(buf);
                return text;
        };
        std::string text = dump();
        for (const char *line :
             {"\tMount State: dead\n", "\tWhere: /srv/dump\n", "\tWhat: /dev/sdb1\n", "\tFile System Type: ext4\n",
              "\tOptions: ro\n", "\tFrom /proc/self/mountinfo: no\n", "\tFrom fragment: yes\n", "\tExtrinsic: no\n",
              "\tDirectoryMode: 0755\n", "\tTimeoutSec: 1min 30s\n"})
                EXPECT_NE(text.find(line), std::string::npos) << line << text;

        // Mounted, the table's entry shows; invalid UTF-8 is replaced for the bus.
        mt->from_table = true;
        mt->table_spec.what = strdup("/dev/\xff");
        mt->table_spec.fstype = strdup("xfs");
        char *what = mount_get_what_escaped(mt);
        EXPECT_STREQ(what, "/dev/\xef\xbf\xbd");
        free(what);
        char *options = mount_get_options_escaped(mt);
        EXPECT_STREQ(options, "ro");
        free(options);
        EXPECT_STREQ(mount_get_fstype(mt), "xfs");
        text = dump();
        EXPECT_NE(text.find("\tOptions: n/a\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\tFrom /proc/self/mountinfo: yes\n"), std::string::npos) << text;

        mt->from_table = mt->from_file = false;
        what = mount_get_what_escaped(mt);
        EXPECT_STREQ(what, "");
        free(what);
        EXPECT_EQ(mount_get_fstype(mt), nullptr);
        EXPECT_NE(dump().find("\tWhat: n/a\n"), std::string::npos);

        // A command that ran is listed with its command line.
        ASSERT_EQ(exec_command_set(&mt->exec_command[MOUNT_EXEC_UNMOUNT], "/usr/bin/umount", "/srv/dump", nullptr), 0);
        text = dump();
        EXPECT_NE(text.find(" ExecUnmount:\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("ExecMount:"), std::string::npos) << text;
        EXPECT_NE(text.find("/usr/bin/umount /srv/dump"), std::string::npos) << text;
}

} // namespace
