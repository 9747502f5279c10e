// Fuzz target for the reader of user-dirs.dirs, through the XDG user directory kinds of the well-known
// paths.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "scratch-dir.h"
#include "vexmora/vx-path.h"

namespace {

// A scratch configuration home for the whole run, named by the environment the lookups read.
const char *config_file() {
        static std::string dir_template = fuzz::scratch_template("fuzz-user-dirs");
        static char *dir = dir_template.data();
        static char *file = nullptr;
        if (!file) {
                assert_se(mkdtemp(dir));
                assert_se(setenv("HOME", "/home/fuzz", 1) == 0);
                assert_se(setenv("XDG_CONFIG_HOME", dir, 1) == 0);
                file = path_join(dir, "user-dirs.dirs");
                assert_se(file);
                atexit([] {
                        (void) unlink(file);
                        (void) rmdir(dir);
                });
        }
        return file;
}

} // namespace

// Every field resolves to an absolute path, whatever the file holds: a value that does not yield one
// falls back to the home directory.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const char *file = config_file();
        FILE *f = fopen(file, "we");
        assert_se(f);
        assert_se(fwrite(data, 1, size, f) == size);
        assert_se(fclose(f) == 0);

        // Each lookup reads the file again: the desktop, whose fallback differs, and one other field.
        for (uint64_t kind : {uint64_t(VX_PATH_XDG_DESKTOP), VX_PATH_XDG_DOCUMENTS + size % 7}) {
                char *p = nullptr;
                int r = vx_path_lookup(kind, nullptr, &p);
                OwnedStr owned{p};
                // A NUL byte makes the file unreadable as text; lines over the limit fail to read.
                assert_se(r == 0 || r == -EBADMSG || r == -ENOBUFS || r == -ENOMEM);
                assert_se(r < 0 || path_is_absolute(p));
        }
        return 0;
}
