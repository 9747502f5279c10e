// Fuzz target for the environment-file parser, merging with expansion and the writer's quoting.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "env-file.h"
#include "env-util.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "scratch-dir.h"
#include "strv.h"
#include "utf8.h"

namespace {

OwnedFile stream_of(std::string &text) {
        OwnedFile f{fmemopen(text.data(), text.size(), "r")};
        assert_se(f);
        return f;
}

// One scratch directory for the writer, removed when the run ends.
int scratch_dir() {
        static std::string path = fuzz::scratch_template("fuzz-env-file");
        static int fd = -1;
        if (fd < 0) {
                assert_se(mkdtemp(path.data()));
                fd = open(path.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
                assert_se(fd >= 0);
                atexit([] {
                        (void) unlinkat(fd, "env", 0);
                        (void) rmdir(path.c_str());
                });
        }
        return fd;
}

// Keys are never empty, never start with a blank or a comment starter, never end with a blank and
// never hold a line end; everything handed out is valid UTF-8.
void check_pairs(char **l) {
        for (char **i = l; i && *i; i += 2) {
                const char *k = i[0];
                size_t n = strlen(k);
                assert_se(n > 0);
                assert_se(!strchr(" \t\n\r#;", k[0]));
                assert_se(!strchr(" \t\n\r", k[n - 1]));
                assert_se(!strpbrk(k, "\n\r"));
                assert_se(i[1]);
                assert_se(utf8_is_valid(k) && utf8_is_valid(i[1]));
        }
}

// What the writer writes, the parser reads back unchanged: every assignment of a valid name.
void check_round_trip(char **pairs) {
        OwnedStrv block;
        for (char **i = pairs; i && *i; i += 2)
                if (env_name_is_valid(i[0]))
                        assert_se(strv_env_assign(inout(block), i[0], i[1]) >= 0);

        int dir = scratch_dir();
        assert_se(write_env_file(dir, "env", nullptr, block.get()) == 0);
        OwnedFd fd{openat(dir, "env", O_RDONLY | O_CLOEXEC)};
        assert_se(fd);
        OwnedFile f{fdopen(fd.get(), "re")};
        assert_se(f);
        (void) TAKE_FD(fd);

        char **back = nullptr;
        assert_se(load_env_file(f.get(), "env", &back) == 0);
        OwnedStrv b{back};
        assert_se(strv_compare(block.get(), back) == 0);
}

// Merging only ever adds valid assignments.
void check_merge(std::string &text) {
        OwnedFile f = stream_of(text);
        OwnedStrv env{strv_new("A=1", "B=two words")};
        int r = merge_env_file(inout(env), f.get(), nullptr);
        assert_se(r >= 0 || r == -EBADMSG);
        for (char *e : strv_range(env.get()))
                assert_se(strchr(e, '=') && env_name_is_valid_n(e, strchr(e, '=') - e));
}

} // namespace

// The whole input is the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        std::string text(reinterpret_cast<const char *>(data), size);

        OwnedFile f = stream_of(text);
        char **pairs = nullptr;
        int r = load_env_file_pairs(f.get(), nullptr, &pairs);
        OwnedStrv p{pairs};
        // Only a NUL byte makes a file unreadable here.
        assert_se(r >= 0 || (r == -EBADMSG && memchr(data, 0, size)));
        if (r < 0)
                return 0;

        check_pairs(pairs);
        check_round_trip(pairs);
        check_merge(text);
        return 0;
}
