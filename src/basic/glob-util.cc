// Glob patterns: expansion through the directory readers, with errno results.
#include "glob-util.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "dirent-util.h"
#include "errno-util.h"
#include "log.h"
#include "owned.h"
#include "strv.h"

int glob_non_glob_prefix(const char *path, char **ret) {
        assert_se(path);
        assert_se(ret);

        size_t len = strcspn(path, "*?[");
        if (path[len] != '\0') {
                // Cut after the last '/' that comes before the first glob character.
                const char *slash = static_cast<const char *>(memrchr(path, '/', len));
                if (!slash)
                        return -ENOENT;
                len = slash - path + 1;
        } else if (len == 0)
                return -ENOENT;

        char *prefix = strndup(path, len);
        if (!prefix)
                return -ENOMEM;
        *ret = prefix;
        return 0;
}

int safe_glob(const char *path, int flags, glob_t *pglob) {
        assert_se(path);
        assert_se(pglob);
        assert_se(!(flags & GLOB_ALTDIRFUNC));

        if (!pglob->gl_closedir)
                pglob->gl_closedir = closedir_wrapper;
        if (!pglob->gl_readdir)
                pglob->gl_readdir = [](void *d) { return readdir_no_dot(static_cast<DIR *>(d)); };
        if (!pglob->gl_opendir)
                pglob->gl_opendir = [](const char *name) -> void * { return opendir(name); };
        if (!pglob->gl_lstat)
                pglob->gl_lstat = lstat;
        if (!pglob->gl_stat)
                pglob->gl_stat = stat;

        // Cleared so that a value left by an earlier call is not reported as the reason when
        // glob() fails.
        errno = 0;
        int k = glob(path, flags | GLOB_ALTDIRFUNC, nullptr, pglob);
        if (k == GLOB_NOMATCH)
                return -ENOENT;
        if (k == GLOB_NOSPACE)
                return -ENOMEM;
        if (k != 0)
                return errno_or_else(EIO);
        // Success thus implies at least one path, which glob_first() relies on when it reads
        // gl_pathv[0].
        if (pglob->gl_pathc == 0)
                return -ENOENT;
        return 0;
}

int glob_first(const char *path, char **ret_first) {
        assert_se(path);

        glob_t g = {};
        GlobGuard free_glob{&g};

        int r = safe_glob(path, GLOB_NOSORT | GLOB_BRACE, &g);
        if (r == -ENOENT) {
                if (ret_first)
                        *ret_first = nullptr;
                return 0;
        }
        if (r < 0)
                return r;

        // The match is duplicated because the guard frees g, and its strings with it, on return.
        if (ret_first) {
                char *first = strdup(g.gl_pathv[0]);
                if (!first)
                        return log_oom_debug();
                *ret_first = first;
        }
        return 1;
}

int glob_extend(char ***strv, const char *path, int flags) {
        assert_se(strv);
        assert_se(path);

        glob_t g = {};
        GlobGuard free_glob{&g};

        // The caller's flags are added to the two fixed ones; GLOB_ALTDIRFUNC among them would
        // trip the assertion in safe_glob().
        if (int r = safe_glob(path, GLOB_NOSORT | GLOB_BRACE | flags, &g); r < 0)
                return r;

        return strv_extend_strv(strv, g.gl_pathv, false);
}
