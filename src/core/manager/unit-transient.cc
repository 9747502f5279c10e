// Transient units and settings written by the manager itself: the transient unit file, the drop-ins
// of runtime and persistent property changes, their escaping, and their removal.
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

#include "alloc-util.h"
#include "dropin.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "hash-funcs.h"
#include "log.h"
#include "manager.h"
#include "mkdir.h"
#include "path-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"
#include "time-util.h"
#include "unit-file.h"
#include "unit.h"
#include "utf8.h"

namespace {

constexpr const char transient_header[] =
        "# This is a transient unit file, created programmatically via the vexmora API. Do not edit.\n";
constexpr const char drop_in_header[] = "# This is a drop-in unit file extension, created via \"vexctl set-property\"\n"
                                        "# or an equivalent operation. Do not edit.\n";

constexpr UnitWriteFlags syntax_escapes = UNIT_ESCAPE_EXEC_SYNTAX_ENV | UNIT_ESCAPE_EXEC_SYNTAX | UNIT_ESCAPE_C;

// Whether one line stays the one line it is when read back. A raw line break would end it and let the
// rest be read as further directives (even sections), and a final unescaped backslash would join the
// next line to it; the reader drops a line that is not UTF-8. The exec-syntax escapes take care of the
// last two.
bool line_reads_back(std::string_view line, UnitWriteFlags flags) {
        for (char ch : line) {
                unsigned char c = static_cast<unsigned char>(ch);
                if (c < ' ' || c == 0x7f)
                        return false;
        }
        if (flags & (UNIT_ESCAPE_EXEC_SYNTAX_ENV | UNIT_ESCAPE_EXEC_SYNTAX))
                return true;
        size_t backslashes = 0;
        while (backslashes < line.size() && line[line.size() - 1 - backslashes] == '\\')
                backslashes++;
        if (backslashes % 2 != 0)
                return false;
        return utf8_is_valid_n(line.data(), line.size()) != nullptr;
}

// The key a line assigns, or "" when the line is no plain assignment (a section header, a comment, a
// blank line, a key with blanks).
std::string_view assignment_key(std::string_view line) {
        size_t eq = line.find('=');
        if (eq == 0 || eq == std::string_view::npos)
                return {};
        std::string_view key = line.substr(0, eq);
        for (char c : key)
                if (!ascii_isalnum(c) && !strchr("_-.", c))
                        return {};
        return key;
}

// Whether the text reads back as the assignments written. Unescaped text may hold several lines when
// each assigns the key of the first, so that a list setting goes out whole, reset line first, in one
// drop-in; C escaping turns any text into one line; a final newline is the text's own.
bool text_reads_back(const char *s, UnitWriteFlags flags) {
        if (flags & UNIT_ESCAPE_C)
                return true;
        std::string_view text = s;
        if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
        size_t nl = text.find('\n');
        if (nl == std::string_view::npos)
                return line_reads_back(text, flags);
        if (flags & (UNIT_ESCAPE_EXEC_SYNTAX_ENV | UNIT_ESCAPE_EXEC_SYNTAX))
                return false;

        std::string_view key = assignment_key(text.substr(0, nl));
        if (key.empty())
                return false;
        for (;;) {
                nl = text.find('\n');
                std::string_view line = text.substr(0, nl);
                if (!line_reads_back(line, flags) || assignment_key(line) != key)
                        return false;
                if (nl == std::string_view::npos)
                        return true;
                text.remove_prefix(nl + 1);
        }
}

// The directory a drop-in of the unit goes to, or NULL.
const char *drop_in_directory(const Unit *u, UnitWriteFlags flags) {
        const LookupPaths *lp = &u->manager->lookup_paths;
        if (u->transient)
                return lp->transient;
        if (flags & UNIT_PERSISTENT)
                return lp->persistent_control;
        if (flags & UNIT_RUNTIME)
                return lp->runtime_control;
        return nullptr;
}

int write_drop_in_setting(Unit *u, UnitWriteFlags flags, const char *name, const char *setting, mode_t mode) {
        const char *dir = drop_in_directory(u, flags);
        if (!dir)
                return -EINVAL;

        OwnedStr unit_dir, file;
        if (int r = drop_in_file(dir, u->id, 50, name, unit_dir.put(), file.put()); r < 0)
                return r;

        (void) mkdir_p_label(unit_dir.get(), 0755);

        Manager *m = u->manager;
        if (m->unit_file_paths && !set_contains(m->unit_file_paths, unit_dir.get())) {
                OwnedStr copy{strdup(unit_dir.get())};
                if (!copy)
                        return -ENOMEM;
                if (int r = set_ensure_consume(&m->unit_file_paths, &path_hash_ops_free, copy.release()); r < 0)
                        return r;
        }

        OwnedStr content{strjoin(drop_in_header, setting)};
        if (!content)
                return -ENOMEM;
        if (int r = write_string_file_full(
                    AT_FDCWD, file.get(), content.get(),
                    WriteStringFileFlags(WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC | WRITE_STRING_FILE_LABEL |
                                         (mode == 0600 ? WRITE_STRING_FILE_MODE_0600 : WriteStringFileFlags(0))),
                    nullptr, nullptr);
            r < 0)
                return r;

        if (!strv_contains(u->dropin_paths, file.get()))
                if (int r = strv_consume(&u->dropin_paths, file.release()); r < 0)
                        return r;
        u->dropin_mtime = now(CLOCK_REALTIME);
        return 0;
}

} // namespace

int unit_make_transient(Unit *u) {
        assert_se(u);

        if (!UNIT_VTABLE(u)->can_transient)
                return -EOPNOTSUPP;

        const char *dir = u->manager->lookup_paths.transient;
        if (!dir)
                return -EINVAL;
        (void) mkdir_p_label(dir, 0755);

        OwnedStr path{path_join(dir, u->id)};
        if (!path)
                return -ENOMEM;

        // Secrets may follow: the file is its owner's alone until it is complete, and a new inode, so
        // that no reader of an earlier file of this name reads on into it. Everyone may read it then,
        // whatever the caller's umask, unless it holds a secret (unit_flush_transient_file).
        if (unlink(path.get()) < 0 && errno != ENOENT)
                return -errno;
        OwnedFd fd{open(path.get(), O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC, 0600)};
        if (!fd)
                return -errno;
        FILE *f = fdopen(fd.get(), "we");
        if (!f)
                return -errno;
        (void) fd.release();

        if (u->transient_file)
                (void) fclose(u->transient_file);
        u->transient_file = f;

        free(u->fragment_path);
        u->fragment_path = path.release();
        free_and_clear(u->source_path);
        u->dropin_paths = strv_free(u->dropin_paths);
        u->fragment_mtime = u->source_mtime = u->dropin_mtime = 0;

        // A unit that loaded without a file (a slice does) keeps what that load added, default dependencies
        // among it: they go, so that the transient file alone decides, as it will after a reload.
        if (u->load_state == UNIT_LOADED)
                unit_remove_dependencies(u, UnitDependencyMask(UNIT_DEPENDENCY_FILE | UNIT_DEPENDENCY_IMPLICIT |
                                                               UNIT_DEPENDENCY_DEFAULT));
        u->load_state = UNIT_STUB;
        u->load_error = 0;
        u->transient = true;
        u->last_section_private = -1;
        u->transient_file_secret = false;

        unit_add_to_dbus_queue(u);
        unit_add_to_gc_queue(u);

        fputs(transient_header, f);
        return 0;
}

int unit_flush_transient_file(Unit *u) {
        assert_se(u);
        if (!u->transient_file)
                return 0;
        if (int r = fflush_and_check(u->transient_file); r < 0)
                return r;
        if (!u->transient_file_secret && fchmod(fileno(u->transient_file), 0644) < 0)
                return -errno;
        u->transient_file = safe_fclose(u->transient_file);
        u->fragment_mtime = now(CLOCK_REALTIME);
        return 0;
}

const char *unit_escape_setting(const char *s, UnitWriteFlags flags, char **buf) {
        assert_se(s);
        assert_se(buf);
        assert_se(__builtin_popcount(static_cast<unsigned>(flags & syntax_escapes)) <= 1);

        OwnedStr t;
        if (flags & UNIT_ESCAPE_SPECIFIERS) {
                t.reset(strreplace(s, "%", "%%"));
                if (!t)
                        return nullptr;
                s = t.get();
        }

        OwnedStr u;
        if (flags & UNIT_ESCAPE_EXEC_SYNTAX_ENV) {
                u.reset(strreplace(s, "$", "$$"));
                if (!u)
                        return nullptr;
                t = std::move(u);
                s = t.get();
        }
        if (flags & (UNIT_ESCAPE_EXEC_SYNTAX_ENV | UNIT_ESCAPE_EXEC_SYNTAX)) {
                u.reset(shell_escape(s, "\""));
                if (!u)
                        return nullptr;
                t = std::move(u);
                s = t.get();
        } else if (flags & UNIT_ESCAPE_C) {
                u.reset(cescape(s));
                if (!u)
                        return nullptr;
                t = std::move(u);
                s = t.get();
        }

        *buf = t.release();
        return s;
}

char *unit_concat_strv(char *const *l, UnitWriteFlags flags) {
        // The length is kept, not looked up again for every entry: a long list costs linear time.
        OwnedStr out;
        size_t n = 0;
        for (char *const *i = l; i && *i; i++) {
                OwnedStr buf;
                const char *e = unit_escape_setting(*i, flags, buf.put());
                if (!e)
                        return nullptr;
                size_t k = strlen(e);
                if (!GREEDY_REALLOC(inout(out), n + k + 4))
                        return nullptr;
                char *p = out.get() + n;
                if (n > 0)
                        *p++ = ' ';
                *p++ = '"';
                p = static_cast<char *>(mempcpy(p, e, k));
                *p++ = '"';
                *p = 0;
                n = static_cast<size_t>(p - out.get());
        }
        return out ? out.release() : strdup("");
}

int unit_write_setting(Unit *u, UnitWriteFlags flags, const char *name, const char *data) {
        return unit_write_setting_mode(u, flags, name, data, 0644);
}

int unit_write_setting_mode(Unit *u, UnitWriteFlags flags, const char *name, const char *data, mode_t mode) {
        assert_se(u);
        assert_se(mode == 0644 || mode == 0600);
        assert_se(name);
        assert_se(data);

        if (!unit_write_flags_is_applying(flags))
                return 0;
        if (!text_reads_back(data, flags))
                return log_unit_debug_errno(u, SYNTHETIC_ERRNO(EINVAL),
                                            "Refusing to write setting %s that would not read back as written.", name);

        OwnedStr buf;
        const char *text = unit_escape_setting(data, flags, buf.put());
        if (!text)
                return -ENOMEM;

        bool want_private = flags & UNIT_PRIVATE;
        const char *section = "Unit";
        if (want_private) {
                section = UNIT_VTABLE(u)->private_section;
                if (!section)
                        return -EINVAL;
        }

        int last = u->last_section_private;
        const char *opening = "";
        if (!u->transient_file || last < 0)
                opening = "[";
        else if (last != (want_private ? 1 : 0))
                opening = "\n[";
        OwnedStr setting{*opening ? strjoin(opening, section, "]\n", text) : strdup(text)};
        if (!setting || (!endswith(setting.get(), "\n") && !strextend(inout(setting), "\n")))
                return -ENOMEM;

        if (u->transient_file) {
                if (mode == 0600)
                        u->transient_file_secret = true;
                fputs(setting.get(), u->transient_file);
                u->last_section_private = want_private ? 1 : 0;
                return 0;
        }

        return write_drop_in_setting(u, flags, name, setting.get(), mode);
}

int unit_write_settingf(Unit *u, UnitWriteFlags flags, const char *name, const char *format, ...) {
        assert_se(u);
        assert_se(name);
        assert_se(format);

        if (!unit_write_flags_is_applying(flags))
                return 0;

        va_list ap;
        va_start(ap, format);
        OwnedStr text;
        int n = vasprintf(text.put(), format, ap);
        va_end(ap);
        if (n < 0)
                return -ENOMEM;
        return unit_write_setting(u, flags, name, text.get());
}

void unit_remove_transient(Unit *u) {
        assert_se(u);

        if (!u->transient)
                return;

        Manager *m = u->manager;
        const char *transient_dir = m->lookup_paths.transient;

        for (char *const *i = u->dropin_paths; i && *i; i++) {
                OwnedStr dir, parent;
                if (path_extract_directory(*i, dir.put()) < 0 || path_extract_directory(dir.get(), parent.put()) < 0)
                        continue;
                if (!transient_dir || !path_equal(parent.get(), transient_dir))
                        continue;

                OwnedStr name;
                if (path_extract_filename(dir.get(), name.put()) >= 0 && endswith(name.get(), ".d") &&
                    strlen(name.get()) == strlen(u->id) + 2 && startswith(name.get(), u->id))
                        free(set_remove(m->unit_file_paths, dir.get()));

                (void) unlink(*i);
                (void) rmdir(dir.get());
        }

        if (u->fragment_path) {
                (void) unlink(u->fragment_path);
                (void) unit_file_remove_from_name_map(&m->lookup_paths, &m->unit_dirs_timestamp_hash, &m->unit_file_ids,
                                                      &m->unit_file_names, &m->unit_file_paths, u->fragment_path);
        }
}
