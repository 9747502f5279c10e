// Whether an extension's release data suit the host, the hierarchies extensions overlay, and an
// extension's forbidden os-release file.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "architecture.h"
#include "environment.h"
#include "extension-util.h"
#include "files.h"
#include "log-capture.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

using namespace vxtest;

struct ReleaseCase {
        const char *what;
        std::vector<const char *> pairs; // key, value, …
        const char *version_id;
        const char *level;
        const char *scope;
        ImageClass image_class;
        int result;
        const char *logged; // nullptr: not checked
};

TEST(ExtensionReleaseValidate, Table) {
        const char *arch = architecture_to_string(uname_architecture());
        ASSERT_NE(arch, nullptr);
        const ImageClass L = IMAGE_LAYERPACK, E = IMAGE_ETCPACK;
        const std::vector<ReleaseCase> cases = {
                {"no data", {}, "1", nullptr, nullptr, L, 0, "carries no release data"},
                {"no scope key, initrd",
                 {"ID", "os"},
                 nullptr,
                 nullptr,
                 "initrd",
                 L,
                 0,
                 "is not suitable for scope initrd"},
                {"no scope key, system", {"ID", "os"}, nullptr, nullptr, "system", L, 1, nullptr},
                {"no scope key, portable", {"ID", "os"}, nullptr, nullptr, "portable", L, 1, nullptr},
                {"empty scope key",
                 {"ID", "os", "LAYERPACK_SCOPE", ""},
                 nullptr,
                 nullptr,
                 "system",
                 L,
                 0,
                 "not suitable for scope"},
                {"scope words split at white space",
                 {"ID", "os", "LAYERPACK_SCOPE", "system\tinitrd\nportable"},
                 nullptr,
                 nullptr,
                 "initrd",
                 L,
                 1,
                 nullptr},
                {"scope not asked",
                 {"ID", "os", "LAYERPACK_SCOPE", "initrd"},
                 nullptr,
                 nullptr,
                 nullptr,
                 L,
                 1,
                 nullptr},
                {"etcpack reads its own scope",
                 {"ID", "os", "LAYERPACK_SCOPE", "initrd", "ETCPACK_SCOPE", "system"},
                 nullptr,
                 nullptr,
                 "initrd",
                 E,
                 0,
                 "not suitable for scope"},
                {"architecture _any", {"ID", "os", "ARCHITECTURE", "_any"}, nullptr, nullptr, nullptr, L, 1, nullptr},
                {"architecture empty", {"ID", "os", "ARCHITECTURE", ""}, nullptr, nullptr, nullptr, L, 1, nullptr},
                {"architecture host", {"ID", "os", "ARCHITECTURE", arch}, nullptr, nullptr, nullptr, L, 1, nullptr},
                {"architecture foreign",
                 {"ID", "os", "ARCHITECTURE", "loongarch64"},
                 nullptr,
                 nullptr,
                 nullptr,
                 L,
                 0,
                 "is for architecture 'loongarch64', but deployed on top of"},
                {"no ID", {"VERSION_ID", "1"}, nullptr, nullptr, nullptr, L, 0, "does not contain ID"},
                {"empty ID", {"ID", ""}, nullptr, nullptr, nullptr, L, 0, "does not contain ID"},
                {"ID _any beats version and level",
                 {"ID", "_any", "VERSION_ID", "9", "LAYERPACK_LEVEL", "9"},
                 "1",
                 "1",
                 nullptr,
                 L,
                 1,
                 "matches '_any' OS"},
                {"other ID",
                 {"ID", "other"},
                 nullptr,
                 nullptr,
                 nullptr,
                 L,
                 0,
                 "is for OS 'other', but deployed on top of 'os'"},
                {"ID case differs", {"ID", "OS"}, nullptr, nullptr, nullptr, L, 0, "is for OS"},
                {"no host version",
                 {"ID", "os", "VERSION_ID", "9"},
                 nullptr,
                 nullptr,
                 nullptr,
                 L,
                 1,
                 "No version info on the host"},
                {"empty host version", {"ID", "os", "VERSION_ID", "9"}, "", "", nullptr, L, 1, "No version info"},
                {"level decides over VERSION_ID",
                 {"ID", "os", "VERSION_ID", "9", "LAYERPACK_LEVEL", "3"},
                 "1",
                 "3",
                 nullptr,
                 L,
                 1,
                 "matches host"},
                {"level differs",
                 {"ID", "os", "VERSION_ID", "1", "LAYERPACK_LEVEL", "2"},
                 "1",
                 "3",
                 nullptr,
                 L,
                 0,
                 "is for API level '2', but running on API level '3'"},
                {"no level, no VERSION_ID",
                 {"ID", "os"},
                 "1",
                 "3",
                 nullptr,
                 L,
                 0,
                 "does not contain VERSION_ID in release file but requested to match '1'"},
                {"host level, no host VERSION_ID, no level", {"ID", "os"}, nullptr, "3", nullptr, L, 1, nullptr},
                {"VERSION_ID equal", {"ID", "os", "VERSION_ID", "1"}, "1", nullptr, nullptr, L, 1, nullptr},
                {"VERSION_ID differs",
                 {"ID", "os", "VERSION_ID", "2"},
                 "1",
                 nullptr,
                 nullptr,
                 L,
                 0,
                 "is for OS '2', but deployed on top of '1'"},
                {"etcpack level, not layerpack",
                 {"ID", "os", "LAYERPACK_LEVEL", "3", "ETCPACK_LEVEL", "4"},
                 "1",
                 "3",
                 nullptr,
                 E,
                 0,
                 "API level '4'"},
                {"layerpack ignores etcpack level",
                 {"ID", "os", "ETCPACK_LEVEL", "3", "LAYERPACK_LEVEL", "4"},
                 "1",
                 "3",
                 nullptr,
                 L,
                 0,
                 "API level '4'"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                std::vector<char *> l;
                for (const char *p : c.pairs)
                        l.push_back(const_cast<char *>(p));
                l.push_back(nullptr);
                int r = 0;
                std::string log = capture_log([&] {
                        r = extension_release_validate("ext", "os", c.version_id, c.level, c.scope,
                                                       c.pairs.empty() ? nullptr : l.data(), c.image_class);
                });
                EXPECT_EQ(r, c.result);
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged);
                }
        }
}

TEST(ParseEnvExtensionHierarchies, DefaultsAndErrors) {
        run_in_child([] {
                struct Case {
                        const char *name;
                        const char *value; // nullptr: unset
                        int result;
                        std::vector<std::string> list;
                } const cases[] = {
                        {"VEXMORA_LAYERPACK_HIERARCHIES", nullptr, 0, {"/usr", "/opt"}},
                        {"VEXMORA_ETCPACK_HIERARCHIES", nullptr, 0, {"/etc"}},
                        {"VEXMORA_LAYERPACK_AND_ETCPACK_HIERARCHIES", nullptr, 0, {"/usr", "/opt", "/etc"}},
                        {"VEXMORA_OTHER_HIERARCHIES", nullptr, -ENXIO, {}},
                        {"VEXMORA_LAYERPACK_HIERARCHIES", "/usr:/", -EINVAL, {}},
                        {"VEXMORA_LAYERPACK_HIERARCHIES", "/usr:relative", -EINVAL, {}},
                        {"VEXMORA_LAYERPACK_HIERARCHIES", "/usr/../etc", -EINVAL, {}},
                        {"VEXMORA_LAYERPACK_HIERARCHIES", "/usr:/srv/x", 0, {"/usr", "/srv/x"}},
                        {"VEXMORA_OTHER_HIERARCHIES", "/var", 0, {"/var"}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(std::string(c.name) + "=" + (c.value ?: "(unset)"));
                        set_environment({c.name}, {{c.name, c.value}});
                        OwnedStrv l;
                        EXPECT_EQ(parse_env_extension_hierarchies(l.put(), c.name), c.result);
                        std::vector<std::string> got;
                        for (char *p : strv_range(l.get()))
                                got.emplace_back(p);
                        EXPECT_EQ(got, c.list);
                }
        });
}

TEST(ExtensionHasForbiddenContent, OsReleaseFile) {
        TempDir d("vx-ext");
        make_dirs(d / "usr/lib/extension-release.d");
        write_file(d / "usr/lib/extension-release.d/extension-release.ext", "ID=os\n");
        EXPECT_EQ(extension_has_forbidden_content(d.path().c_str()), 0);

        write_file(d / "usr/lib/os-release", "ID=os\n");
        std::string log = capture_log([&] { EXPECT_EQ(extension_has_forbidden_content(d.path().c_str()), 1); });
        EXPECT_LOGGED(log, "Extension contains '/usr/lib/os-release', which is not allowed, refusing.");

        // An absolute link resolves inside the extension, not on the host.
        TempDir e("vx-ext");
        make_dirs(e / "usr/lib");
        ASSERT_EQ(symlink("/etc/os-release", (e / "usr/lib/os-release").c_str()), 0);
        EXPECT_EQ(extension_has_forbidden_content(e.path().c_str()), 0);

        // A component that is no directory is an error, not an answer.
        TempDir f("vx-ext");
        write_file(f / "usr", "");
        EXPECT_EQ(extension_has_forbidden_content(f.path().c_str()), -ENOTDIR);
}

} // namespace
