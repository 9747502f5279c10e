// Fuzz target for the files the installation code reads: the input is a preset file and the unit file
// of a template, below a scratch root.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "fileio.h"
#include "install-info.h"
#include "install-preset.h"
#include "log.h"
#include "mkdir.h"
#include "rm-rf.h"
#include "scratch-dir.h"
#include "unit-name.h"

#include "path-lookup.h"

namespace {

// One scratch root for the whole run, removed at exit.
struct Root {
        std::string path;
        LookupPaths lp = {};
        Root() {
                path = fuzz::make_scratch_dir("fuzz-install");
                assert_se(mkdir_p((path + "/usr/lib/vexmora/system-preset").c_str(), 0755) >= 0);
                assert_se(mkdir_p((path + "/usr/lib/vexmora/system").c_str(), 0755) >= 0);
                assert_se(lookup_paths_init(&lp, RUNTIME_SCOPE_SYSTEM, LookupPathsFlags(0), path.c_str()) >= 0);
        }
        ~Root() {
                lookup_paths_done(&lp);
                (void) rm_rf_at(AT_FDCWD, path.c_str(), RM_RF_ROOT | RM_RF_PHYSICAL);
        }
};

void write(const std::string &path, const uint8_t *data, size_t size) {
        FILE *f = fopen(path.c_str(), "we");
        assert_se(f);
        assert_se(fwrite(data, 1, size, f) == size);
        assert_se(fclose(f) == 0);
}

} // namespace

// Every answer is an action or an error, and a template's [Install] values are what its parsers
// accepted: DefaultInstance= a valid instance, Also= valid unit names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static Root root;
        if (size > 64 * 1024)
                return 0;
        log_set_max_level(LOG_CRIT);

        write(root.path + "/usr/lib/vexmora/system-preset/50-fuzz.preset", data, size);
        // The rules are read once for the four names, as a caller asking about several units does: reading
        // the preset directories took most of an input's time.
        UnitFilePresets presets = {};
        UnitFilePresetsGuard presets_guard{&presets};
        for (const char *name : {"a.service", "getty@.service", "getty@tty1.service", "x\\y.socket"}) {
                int r = unit_file_query_preset(RUNTIME_SCOPE_SYSTEM, root.path.c_str(), name, &presets);
                assert_se((r >= PRESET_ENABLE && r <= PRESET_IGNORE) || r == -ENOBUFS || r == -ENOMEM);
        }

        write(root.path + "/usr/lib/vexmora/system/fuzz@.service", data, size);
        InstallContext ctx = {RUNTIME_SCOPE_SYSTEM, nullptr, nullptr};
        InstallInfo *i = nullptr;
        assert_se(install_info_add(&ctx, "fuzz@.service", nullptr, root.path.c_str(), false, &i) == 1);
        if (unit_file_search(&ctx, i, &root.lp, INSTALL_SEARCH_LOAD) >= 0 && i->install_mode == INSTALL_MODE_REGULAR) {
                assert_se(!i->default_instance || unit_instance_is_valid(i->default_instance));
                for (char **a = i->also; a && *a; a++)
                        assert_se(unit_name_is_valid(*a, UNIT_NAME_ANY));
        }
        install_context_done(&ctx);
        return 0;
}
