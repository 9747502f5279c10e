// The boot menu as text (golden text, with and without colours) and as JSON, over a partition root in a private
// /tmp with some of the named files missing.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>

#include "bootspec.h"
#include "files.h"
#include "glyph-util.h"
#include "log-capture.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"

namespace {

using vxtest::printed;

// Owns the configuration and frees it at the end of the scope, also when a failed assertion
// returns early. It must not be copied, as both copies would free the same memory. Starting from
// BOOT_CONFIG_NULL makes an object that was never loaded valid too.
struct Config {
        BootConfig c = BOOT_CONFIG_NULL;
        ~Config() { boot_config_free(&c); }
};

// Appends one addon. realloc acts as malloc while items is still null, and n_items is raised in
// the same step that fills the new slot. The strings are heap copies, and cmdline may be null for
// an addon without options.
void add_addon(BootEntryAddons &a, const char *location, const char *cmdline) {
        a.items = static_cast<BootEntryAddon *>(realloc(a.items, (a.n_items + 1) * sizeof(BootEntryAddon)));
        a.items[a.n_items++] = {strdup(location), cmdline ? strdup(cmdline) : nullptr};
}

// Runs body in a sandbox with colours as given, links off, and /tmp/efi holding one entry file.
void with_menu(const char *colors, const std::function<void(BootConfig &)> &body) {
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                setenv("VEXMORA_COLORS", colors, 1);
                setenv("VEXMORA_URLIFY", "0", 1);
                vxtest::make_dirs("/tmp/efi/loader/entries");
                // The suffix +3-1 in the file name means three tries left and one done; the
                // entry's id is vex.conf without it. The two options lines are joined to
                // "root=/dev/vda quiet", and the two initrd lines stay a list.
                vxtest::write_file("/tmp/efi/loader/entries/vex+3-1.conf",
                                   "title Vex\nversion 6.1\nsort-key vex\nmachine-id 0123\narchitecture x64\n"
                                   "options root=/dev/vda\noptions quiet\nlinux /vmlinuz\ninitrd /initrd1\n"
                                   "initrd /initrd2\n");
                vxtest::write_file("/tmp/efi/vmlinuz", "k");
                // initrd2 is left out on purpose: the tests expect it to be reported as missing.
                vxtest::write_file("/tmp/efi/initrd1", "i");
                Config c;
                ASSERT_EQ(boot_config_load(&c.c, "/tmp/efi", nullptr), 0);
                // The tests address the entry as entries[0], so exactly one has to be loaded.
                ASSERT_EQ(c.c.n_entries, 1u);
                // The addon is filed under the EFI System Partition, the source the entry has in
                // the output, so its "debug" ends up on the entry's command line.
                add_addon(c.c.global_addons[BOOT_ENTRY_ESP], "loader/addons/q.addon.efi", "debug");
                // Selection comes after loading because it picks from the loaded entries. The
                // tests rely on Vex being the default afterwards.
                ASSERT_EQ(boot_config_select_special_entries(&c.c, true), 0);
                body(c.c);
        });
}

TEST(ShowBootEntries, Text) {
        with_menu("off", [](BootConfig &c) {
                // The loader's list names only auto-windows. That adds a second entry of type
                // Automatic, and Vex, which is not in the list, is marked as not reported.
                auto l = STRV_MAKE("auto-windows");
                ASSERT_EQ(boot_config_augment_from_loader(&c, l, false), 0);
                int r;
                std::string out = printed([&] { return show_boot_entries(&c, VX_JSON_FORMAT_OFF); }, &r);
                // The whole menu gives 0 although a file is missing, unlike a single entry below.
                EXPECT_EQ(r, 0);
                // The glyph comes from the same function the printing code can use, so the golden
                // text does not depend on which character is chosen.
                const std::string glyph = special_glyph(SPECIAL_GLYPH_TREE_RIGHT);
                // The double slashes come from joining the root, a slash and a path that starts
                // with one. The cmdline line is the entry's own options followed by the addon's:
                // "root=/dev/vda quiet" and "debug".
                EXPECT_EQ(out, "         type: Boot Loader Specification Type #1 (.conf)\n"
                               "        title: Vex (default) (not reported/new)\n"
                               "           id: vex.conf\n"
                               "       source: /tmp/efi//loader/entries/vex+3-1.conf (on the EFI System Partition)\n"
                               "        tries: 3 left; 1 done\n"
                               "     sort-key: vex\n"
                               "      version: 6.1\n"
                               "   machine-id: 0123\n"
                               " architecture: x64\n"
                               "        linux: /tmp/efi//vmlinuz\n"
                               "       initrd: /tmp/efi//initrd1\n"
                               "               /tmp/efi//initrd2 (No such file or directory)\n"
                               "      options: root=/dev/vda quiet\n"
                               "  global-addon: loader/addons/q.addon.efi\n"
                               "      options: " +
                                       glyph +
                                       "debug\n"
                                       "      cmdline: root=/dev/vda quiet debug\n"
                                       "\n"
                                       "         type: Automatic\n"
                                       "        title: Windows Boot Manager\n"
                                       "           id: auto-windows\n"
                                       "       source: /sys/firmware/efi/efivars/"
                                       "LoaderEntries-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f (on the EFI System "
                                       "Partition)\n");
                // One entry alone: the first missing file's error number.
                out = printed([&] { return show_boot_entry(&c.entries[0], false, false, false); }, &r);
                // The number is positive, not a negative errno. The entry is printed in full all
                // the same, and with the flags off its title has no marker behind it.
                EXPECT_EQ(r, ENOENT);
                EXPECT_NE(out.find("        title: Vex\n"), std::string::npos) << out;
        });
}

TEST(ShowBootEntries, ColoursAndNewlines) {
        with_menu("16", [](BootConfig &c) {
                BootEntry &e = c.entries[0];
                // The old list is freed before the pointer is overwritten, or it would leak. The
                // new one has a single element with a newline inside, and its argument list ends
                // with a typed null pointer, as a variadic function needs.
                strv_free(e.options);
                e.options = strv_new_internal("a\nb", static_cast<const char *>(nullptr));
                // With the addon gone, the entry's own options are all that is left for the
                // command line.
                e.global_addons = nullptr;
                int r;
                std::string out = printed([&] { return show_boot_entry(&e, false, true, false); }, &r);
                EXPECT_EQ(r, ENOENT);
                EXPECT_NE(out.find("        title: \033[0;1;39mVex\033[0m \033[0;1;35m(selected)\033[0m\n"),
                          std::string::npos)
                        << out;
                // The root is printed in grey and the path below it in the normal colour. For the
                // missing initrd2 the path turns bold red, while its root stays grey.
                EXPECT_NE(out.find("        linux: \033[0;90m/tmp/efi/\033[0m/vmlinuz\n"), std::string::npos) << out;
                EXPECT_NE(out.find("               \033[0;90m/tmp/efi/\033[0m\033[0;1;31m/initrd2\033[0m (No such file "
                                   "or directory)\n"),
                          std::string::npos)
                        << out;
                // The second line of the option is indented below the first instead of starting at
                // the left edge.
                EXPECT_NE(out.find("      options: a\n              b\n"), std::string::npos) << out;
                EXPECT_EQ(out.find("cmdline:"), std::string::npos) << "the options are the whole command line";
        });
}

TEST(ShowBootEntries, Json) {
        with_menu("off", [](BootConfig &c) {
                // Vex is reported this time, and the list names it by its id without the tries
                // suffix. "other" matches no loaded entry and becomes entry 1.
                auto l = STRV_MAKE("vex.conf", "other");
                ASSERT_EQ(boot_config_augment_from_loader(&c, l, false), 0);
                vx_json_variant *v;
                // The function returns 1 and hands over a variant for an index in range, and 0
                // with a null variant for one past the end.
                ASSERT_EQ(boot_entry_to_json(&c, 0, &v), 1);
                char *text;
                ASSERT_GE(vx_json_variant_format(v, 0, &text), 0);
                // linux and initrd stay relative to the root, which has a field of its own.
                // initrd2 is listed without any sign that it is missing, and path has a single
                // slash where the text output has two.
                EXPECT_STREQ(text,
                             "{\"type\":\"type1\",\"source\":\"esp\",\"id\":\"vex.conf\",\"path\":\"/tmp/efi/loader/"
                             "entries/vex+3-1.conf\",\"root\":\"/tmp/efi\",\"title\":\"Vex\",\"showTitle\":\"Vex\","
                             "\"sortKey\":\"vex\",\"version\":\"6.1\",\"machineId\":\"0123\",\"architecture\":\"x64\","
                             "\"options\":\"root=/dev/vda quiet\",\"linux\":\"/vmlinuz\",\"initrd\":[\"/initrd1\",\"/"
                             "initrd2\"],\"isReported\":true,\"triesLeft\":3,\"triesDone\":1,\"isDefault\":true,"
                             "\"addons\":[{\"globalAddon\":\"loader/addons/q.addon.efi\",\"options\":\"debug\"}],"
                             "\"cmdline\":\"root=/dev/vda quiet debug\"}");
                // Both are released here because the next entry reuses the same two pointers.
                free(text);
                vx_json_variant_unref(v);

                ASSERT_EQ(boot_entry_to_json(&c, 1, &v), 1);
                ASSERT_GE(vx_json_variant_format(v, 0, &text), 0);
                // An entry known only from the loader has no file, so its path is the variable
                // that named it. Fields without a value, such as title and version, are left out,
                // while addons is written as null.
                EXPECT_STREQ(text, "{\"type\":\"loader\",\"source\":\"esp\",\"id\":\"other\",\"path\":\"/sys/firmware/"
                                   "efi/efivars/LoaderEntries-4a67b082-0a4c-41cf-b6c7-440b29bb8c4f\",\"showTitle\":"
                                   "\"other\",\"isReported\":true,\"isDefault\":false,\"addons\":null}");
                free(text);
                vx_json_variant_unref(v);

                // A sentinel goes in so that the null afterwards must have been written by the
                // call.
                v = vxtest::sentinel<vx_json_variant>;
                EXPECT_EQ(boot_entry_to_json(&c, 2, &v), 0);
                EXPECT_EQ(v, nullptr);

                // Without a default no entry says whether it is one.
                c.default_entry = -1;
                int r;
                std::string out = printed([&] { return show_boot_entries(&c, 0); }, &r);
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out.find("isDefault"), std::string::npos) << out;

                Config empty;
                // A configuration without entries still prints a valid JSON array.
                out = printed([&] { return show_boot_entries(&empty.c, 0); }, &r);
                EXPECT_EQ(r, 0);
                EXPECT_EQ(out, "[]");
        });
}

} // namespace
