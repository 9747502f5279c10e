// kernel/install.conf below a root: the first of the four directories, the drop-ins of all four, and a
// configuration directory of its own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "files.h"
#include "kernel-config.h"
#include "temp-dir.h"

namespace {

// The tests write install.conf files and drop-ins into a scratch directory, load them, and compare
// the five settings as one line of text. load() passes the members of a Settings to
// load_kernel_install_conf(), which returns 1 when configuration was found and 0 when there was
// none. Settings owns the strings it receives and frees them at the end, so each load gets a fresh
// one.
struct Settings {
        char *machine_id = nullptr, *boot_root = nullptr, *layout = nullptr, *initrd = nullptr, *uki = nullptr;
        ~Settings() {
                for (char *s : {machine_id, boot_root, layout, initrd, uki})
                        free(s);
        }
        // An unset value is shown as "-", in the order machine ID, boot root, layout, initrd
        // generator, UKI generator.
        std::string text() const {
                std::string t;
                for (char *s : {machine_id, boot_root, layout, initrd, uki})
                        t += std::string(s ? s : "-") + ";";
                return t;
        }
};

int load(const char *root, const char *conf_root, Settings &s) {
        return load_kernel_install_conf(root, conf_root, &s.machine_id, &s.boot_root, &s.layout, &s.initrd, &s.uki);
}

TEST(LoadKernelInstallConf, StandardDirectories) {
        vxtest::TempDir root("kernel-config");
        Settings none;
        EXPECT_EQ(load(root.path().c_str(), nullptr, none), 0);
        EXPECT_EQ(none.text(), "-;-;-;-;-;");

        vxtest::make_dirs(root / "usr/lib/kernel");
        root.file("usr/lib/kernel/install.conf", "layout=other\nBOOT_ROOT=/usr-boot\n");
        vxtest::make_dirs(root / "etc/kernel");
        // The comment line and the unknown key must not make the load fail.
        root.file("etc/kernel/install.conf", "layout=bls\n# comment\nBOOT_ROOT=/efi\nunknown=1\n");
        vxtest::make_dirs(root / "usr/lib/kernel/install.conf.d");
        vxtest::make_dirs(root / "run/kernel/install.conf.d");
        root.file("usr/lib/kernel/install.conf.d/10-id.conf", "MACHINE_ID=0123456789abcdef0123456789abcdef\n");
        root.file("usr/lib/kernel/install.conf.d/20-uki.conf", "uki_generator=vx-uki-builder\n");
        root.file("run/kernel/install.conf.d/20-uki.conf", "uki_generator=vex-uki\ninitrd_generator=dracut\n");
        // The empty value takes back the dracut set by 20-uki.conf, which is read first because of
        // its name. That is why the fourth setting below is "-".
        root.file("run/kernel/install.conf.d/30-clear.conf", "initrd_generator=\n");
        // Without the .conf ending it is no drop-in, so the layout stays bls.
        root.file("run/kernel/install.conf.d/notes.txt", "layout=ignored\n");
        Settings s;
        EXPECT_EQ(load(root.path().c_str(), nullptr, s), 1);
        // /etc/ wins over /usr/lib/; a drop-in in /run/ hides the one of the same name in /usr/lib/.
        EXPECT_EQ(s.text(), "0123456789abcdef0123456789abcdef;/efi;bls;-;vex-uki;");

        // Settings that are not wanted may be passed as null.
        Settings only_layout;
        EXPECT_EQ(load_kernel_install_conf(root.path().c_str(), nullptr, nullptr, nullptr, &only_layout.layout, nullptr,
                                           nullptr),
                  1);
        EXPECT_STREQ(only_layout.layout, "bls");
}

TEST(LoadKernelInstallConf, ConfigurationDirectory) {
        vxtest::TempDir d("kernel-config");
        Settings none;
        // The configuration directory can be used without any root. While it is empty the result
        // is 0.
        EXPECT_EQ(load(nullptr, d.path().c_str(), none), 0);

        d.file("install.conf", "layout=uki\n");
        vxtest::make_dirs(d / "install.conf.d");
        // In this directory too the drop-in adds to the main file: the layout comes from one and
        // the boot root from the other.
        d.file("install.conf.d/a.conf", "BOOT_ROOT=/boot\n");
        Settings s;
        EXPECT_EQ(load(nullptr, d.path().c_str(), s), 1);
        EXPECT_EQ(s.text(), "-;/boot;uki;-;-;");
}

} // namespace
