// The console keymaps installed on the system.
#include "kbd-util.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>

#include "alloc-util.h"
#include "env-util.h"
#include "log.h"
#include "path-util.h"
#include "recurse-dir.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "utf8.h"

namespace {

// The keymap name of a directory entry (suffix cut), or an empty result when the entry is no keymap.
OwnedStr keymap_name_of(RecurseDirEvent event, const struct dirent *de) {
        if (event != RECURSE_DIR_EVENT_ENTRY || !de || !IN_SET(de->d_type, DT_REG, DT_LNK))
                return OwnedStr{};
        const char *e = endswith(de->d_name, ".map") ?: endswith(de->d_name, ".map.gz");
        if (!e)
                return OwnedStr{};
        OwnedStr n{strndup(de->d_name, static_cast<size_t>(e - de->d_name))};
        return n;
}

int list_cb(RecurseDirEvent event, const char *, int, int, const struct dirent *de, const struct statx *,
            void *userdata) {
        Set **keymaps = static_cast<Set **>(userdata);
        OwnedStr name = keymap_name_of(event, de);
        if (!name || !keymap_is_valid(name.get()))
                return RECURSE_DIR_RESULT_CONTINUE;
        int r = set_put_strdup(keymaps, name.get());
        return r < 0 ? r : RECURSE_DIR_RESULT_CONTINUE;
}

int exists_cb(RecurseDirEvent event, const char *, int, int, const struct dirent *de, const struct statx *,
              void *userdata) {
        OwnedStr name = keymap_name_of(event, de);
        if (name && streq(name.get(), static_cast<const char *>(userdata)))
                return 1;
        return RECURSE_DIR_RESULT_CONTINUE;
}

void free_strv_array(char **l) {
        free(l);
}

constexpr RecurseDirFlags kWalkFlags = RECURSE_DIR_FLAG_NO_HIDDEN | RECURSE_DIR_FLAG_ENSURE_TYPE;

} // namespace

int keymap_directories(char ***ret) {
        assert_se(ret);

        if (getenv_path_list("VEXMORA_KEYMAP_DIRECTORIES", ret) >= 0)
                return 0;

        char **l = strv_new("/usr/share/keymaps/", "/usr/share/kbd/keymaps/", "/usr/lib/kbd/keymaps/");
        if (!l)
                return -ENOMEM;
        *ret = l;
        return 0;
}

bool keymap_is_valid(const char *name) {
        if (isempty(name) || strlen(name) >= 128 || !utf8_is_valid(name) || !filename_is_valid(name))
                return false;
        // Names end up in shell-like configuration files, unquoted.
        for (const char *p = name; *p; p++)
                if (static_cast<unsigned char>(*p) < ' ' || strchr("'\"\\\x7f", *p))
                        return false;
        return true;
}

int get_keymaps(char ***ret) {
        assert_se(ret);

        OwnedStrv dirs;
        if (int r = keymap_directories(dirs.put()); r < 0)
                return r;

        OwnedSet keymaps;
        for (const char *dir : strv_range(dirs.get())) {
                int r = recurse_dir_at(AT_FDCWD, dir, 0, UINT_MAX, kWalkFlags, list_cb, inout(keymaps));
                if (r == -ENOENT)
                        continue;
                if (IN_SET(r, -ENOMEM, -ENFILE, -EMFILE))
                        return log_warning_errno(r, "Failed to read keymap list from %s: %m", dir);
                if (r < 0)
                        log_debug_errno(r, "Failed to read keymap list from %s, ignoring: %m", dir);
        }

        if (set_isempty(keymaps.get()))
                return -ENOENT;
        // The set's array lends its strings: copy them before the set goes.
        Owned<char *, free_strv_array> borrowed{set_get_strv(keymaps.get())};
        if (!borrowed)
                return -ENOMEM;
        OwnedStrv l{strv_copy(borrowed.get())};
        if (!l)
                return -ENOMEM;
        strv_sort(l.get());
        *ret = l.release();
        return 0;
}

int keymap_exists(const char *name) {
        if (!keymap_is_valid(name))
                return -EINVAL;

        OwnedStrv dirs;
        if (int r = keymap_directories(dirs.put()); r < 0)
                return r;

        for (const char *dir : strv_range(dirs.get())) {
                int r = recurse_dir_at(AT_FDCWD, dir, 0, UINT_MAX, kWalkFlags, exists_cb, const_cast<char *>(name));
                if (r > 0)
                        return 1;
                if (IN_SET(r, 0, -ENOENT))
                        continue;
                if (IN_SET(r, -ENOMEM, -ENFILE, -EMFILE))
                        return r;
                log_debug_errno(r, "Failed to read keymap list from %s, ignoring: %m", dir);
        }
        return 0;
}
