// Ini-style configuration files: reading lines with continuations, parsing sections and assignments,
// keyword-table lookups, main files with drop-ins, section identities and stat records by path.
#include "conf-parser.h"

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "alloc-util.h"
#include "chase.h"
#include "conf-files.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "nulstr-util.h"
#include "path-util.h"
#include "set.h"
#include "siphash24.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "utf8.h"

namespace {

constexpr char utf8_byte_order_mark[] = "\xef\xbb\xbf";

// What the line parser carries from one line of a file to the next.
struct LineState {
        OwnedStr section;
        unsigned section_line = 0;
        bool section_ignored = false;
};

struct ParseContext {
        const char *unit;
        const char *filename;
        const char *sections;
        ConfigItemLookupCallback lookup;
        const void *table;
        ConfigParseFlags flags;
        void *userdata;
};

bool section_listed_as_skipped(const char *sections, const char *name) {
        for (const char *s : nulstr_range(sections))
                if (s[0] == '-' && streq(s + 1, name))
                        return true;
        return false;
}

int parse_section_header(const ParseContext &c, unsigned line, LineState &state, char *l) {
        size_t n = strlen(l);
        if (l[n - 1] != ']')
                return log_syntax(c.unit, LOG_ERR, c.filename, line, SYNTHETIC_ERRNO(EBADMSG),
                                  "Invalid section header '%s'", l);

        OwnedStr name{strndup(l + 1, n - 2)};
        if (!name)
                return log_oom();
        if (!string_is_safe(name.get()))
                return log_syntax(c.unit, LOG_ERR, c.filename, line, SYNTHETIC_ERRNO(EBADMSG),
                                  "Bad characters in section header '%s'", l);

        if (c.sections && !nulstr_get(c.sections, name.get())) {
                bool quiet = FLAGS_SET(c.flags, CONFIG_PARSE_RELAXED) || startswith(name.get(), "X-") ||
                             section_listed_as_skipped(c.sections, name.get());
                if (!quiet)
                        log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Unknown section '%s'. Ignoring.",
                                   name.get());
                state.section = nullptr;
                state.section_line = 0;
                state.section_ignored = true;
                return 0;
        }

        state.section = std::move(name);
        state.section_line = line;
        state.section_ignored = false;
        return 0;
}

// One logical line: a section header or an assignment. l is modified.
int parse_line(const ParseContext &c, unsigned line, LineState &state, char *l) {
        l = strstrip(l);
        if (isempty(l))
                return 0;

        if (!utf8_is_valid(l))
                return log_syntax_invalid_utf8(c.unit, LOG_WARNING, c.filename, line, l);

        if (l[0] == '[')
                return parse_section_header(c, line, state, l);

        bool relaxed = FLAGS_SET(c.flags, CONFIG_PARSE_RELAXED);
        if (c.sections && !state.section) {
                if (!relaxed && !state.section_ignored)
                        log_syntax(c.unit, LOG_WARNING, c.filename, line, 0,
                                   "Assignment outside of section. Ignoring.");
                return 0;
        }

        char *e = strchr(l, '=');
        if (!e) {
                log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Missing '=', ignoring line.");
                return 0;
        }
        if (e == l) {
                log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Missing key name before '=', ignoring line.");
                return 0;
        }
        *e = 0;
        const char *lvalue = strstrip(l), *rvalue = strstrip(e + 1);
        const char *section = state.section.get();

        ConfigParserCallback func = nullptr;
        int ltype = 0;
        void *data = nullptr;
        int r = c.lookup(c.table, section, lvalue, &func, &ltype, &data, c.userdata);
        if (r < 0)
                return r;
        if (r == 0) {
                if (!relaxed && !startswith(lvalue, "X-"))
                        log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Unknown key '%s'%s%s%s, ignoring.",
                                   lvalue, section ? " in section [" : "", strempty(section), section ? "]" : "");
                return 0;
        }
        if (!func)
                return 0;

        return func(c.unit, c.filename, line, section, state.section_line, lvalue, ltype, rvalue, data, c.userdata);
}

// Whether the text, scanned from its start with each backslash escaping the next character, ends in an
// unescaped backslash.
bool ends_in_continuation(const char *s, size_t n) {
        bool escaped = false;
        for (size_t i = 0; i < n; i++)
                escaped = !escaped && s[i] == '\\';
        return escaped;
}

// An assignment that goes on over several lines. Grows geometrically, so that a long run of short
// lines costs linear time.
class Continuation {
      public:
        bool pending() const { return buf_ != nullptr; }
        char *text() const { return buf_.get(); }
        size_t size() const { return n_; }

        int append(const char *s, size_t n) {
                char *p = TAKE_PTR(buf_);
                if (!GREEDY_REALLOC(&p, n_ + n + 1)) {
                        buf_.reset(p);
                        return -ENOMEM;
                }
                buf_.reset(p);
                memcpy(buf_.get() + n_, s, n);
                n_ += n;
                buf_.get()[n_] = 0;
                return 0;
        }
        void clear() {
                buf_ = nullptr;
                n_ = 0;
        }

      private:
        OwnedStr buf_;
        size_t n_ = 0;
};

int log_flagged(ConfigParseFlags flags, int level_with_warn, int level_without, int error, const char *format, ...)
        _printf_(5, 6);
int log_flagged(ConfigParseFlags flags, int level_with_warn, int level_without, int error, const char *format, ...) {
        int level = FLAGS_SET(flags, CONFIG_PARSE_WARN) ? level_with_warn : level_without;
        if (level < 0 || log_get_max_level() < LOG_PRI(level))
                return -ERRNO_VALUE(error);
        va_list ap;
        va_start(ap, format);
        int r = log_internalv(level, error, PROJECT_FILE, __LINE__, __func__, format, ap);
        va_end(ap);
        return r;
}

int read_lines(const ParseContext &c, FILE *f) {
        LineState state;
        Continuation continuation;
        bool bom_seen = false;
        unsigned line = 0;

        for (;;) {
                OwnedStr buf;
                int r = read_line_full(f, LONG_LINE_MAX, READ_LINE_NOT_A_TTY, buf.put());
                if (r == 0)
                        break;
                if (r == -ENOBUFS)
                        return log_flagged(c.flags, LOG_ERR, LOG_NULL, r, "%s:%u: Line too long", c.filename, line);
                if (r < 0)
                        return log_flagged(c.flags, LOG_ERR, LOG_NULL, r,
                                           "%s:%u: Error while reading configuration file: %m", c.filename, line);
                line++;

                const char *first = buf.get() + strspn(buf.get(), WHITESPACE);
                if (*first == '#' || *first == ';')
                        continue;

                char *l = buf.get();
                if (!bom_seen)
                        if (char *q = startswith(l, utf8_byte_order_mark)) {
                                l = q;
                                bom_seen = true;
                        }

                size_t n = strlen(l);
                auto join = [&]() -> int {
                        if (continuation.size() + n > LONG_LINE_MAX)
                                return log_flagged(c.flags, LOG_ERR, LOG_NULL, SYNTHETIC_ERRNO(ENOBUFS),
                                                   "%s:%u: Continuation line too long", c.filename, line);
                        if (continuation.append(l, n) < 0)
                                return FLAGS_SET(c.flags, CONFIG_PARSE_WARN) ? log_oom() : -ENOMEM;
                        return 0;
                };

                // A pending text ends in the space that replaced its unescaped backslash, so the escape
                // scan of the joined text may start where the new line does.
                if (ends_in_continuation(l, n)) {
                        l[n - 1] = ' ';
                        if (r = join(); r < 0)
                                return r;
                        continue;
                }

                char *p = l;
                if (continuation.pending()) {
                        if (r = join(); r < 0)
                                return r;
                        p = continuation.text();
                }

                r = parse_line(c, line, state, p);
                continuation.clear();
                if (r < 0)
                        return log_flagged(c.flags, LOG_WARNING, LOG_NULL, r, "%s:%u: Failed to parse file: %m",
                                           c.filename, line);
        }

        if (continuation.pending()) {
                line++;
                int r = parse_line(c, line, state, continuation.text());
                if (r < 0)
                        return log_flagged(c.flags, LOG_WARNING, LOG_NULL, r, "%s:%u: Failed to parse file: %m",
                                           c.filename, line);
        }
        return 0;
}

} // namespace

int config_parse(const char *unit, const char *filename, FILE *f, const char *sections, ConfigItemLookupCallback lookup,
                 const void *table, ConfigParseFlags flags, void *userdata, struct stat *ret_stat) {
        assert_return(filename, -EINVAL);
        assert_return(lookup, -EINVAL);

        OwnedFile ours;
        if (!f) {
                ours.reset(fopen(filename, "re"));
                if (!ours) {
                        int r = -errno;
                        if (r == -ENOENT) {
                                log_debug_errno(r, "Failed to open configuration file '%s': %m", filename);
                                if (ret_stat)
                                        *ret_stat = {};
                                return 0;
                        }
                        return log_flagged(flags, LOG_ERR, LOG_NULL, r, "Failed to open configuration file '%s': %m",
                                           filename);
                }
                f = ours.get();
        }

        struct stat st = {};
        if (int fd = fileno(f); fd >= 0) {
                if (fstat(fd, &st) < 0)
                        return log_flagged(flags, LOG_ERR, LOG_DEBUG, errno, "Failed to fstat(%s): %m", filename);
                (void) stat_warn_permissions(filename, &st);
        }

        ParseContext c = {unit, filename, sections, lookup, table, flags, userdata};
        if (int r = read_lines(c, f); r < 0)
                return r;

        if (ret_stat)
                *ret_stat = st;
        return 1;
}

namespace {

int log_many(ConfigParseFlags flags, int error, const char *format, ...) _printf_(3, 4);
int log_many(ConfigParseFlags flags, int error, const char *format, ...) {
        int level = FLAGS_SET(flags, CONFIG_PARSE_WARN) ? LOG_WARNING : LOG_DEBUG;
        if (log_get_max_level() < LOG_PRI(level))
                return -ERRNO_VALUE(error);
        va_list ap;
        va_start(ap, format);
        int r = log_internalv(level, error, PROJECT_FILE, __LINE__, __func__, format, ap);
        va_end(ap);
        return r;
}

int log_many_oom(ConfigParseFlags flags) {
        return log_oom_internal(FLAGS_SET(flags, CONFIG_PARSE_WARN) ? LOG_WARNING : LOG_DEBUG, PROJECT_FILE, __LINE__,
                                __func__);
}

int save_stats(ConfigParseFlags flags, Hashmap *stats_by_path, const char *path, const struct stat *st) {
        if (!stats_by_path)
                return 0;
        if (int r = hashmap_put_stats_by_path(&stats_by_path, path, st); r < 0)
                return log_many(flags, r, "Failed to save stats of %s: %m", path);
        return 0;
}

} // namespace

int config_parse_many(const char *const *conf_files, const char *const *conf_file_dirs, const char *dropin_dirname,
                      const char *root, const char *sections, ConfigItemLookupCallback lookup, const void *table,
                      ConfigParseFlags flags, void *userdata, Hashmap **ret_stats_by_path, char ***ret_dropin_files) {
        assert_return(dropin_dirname, -EINVAL);
        assert_return(lookup, -EINVAL);

        OwnedStrv files;
        if (int r = conf_files_list_dropins(files.put(), dropin_dirname, root, conf_file_dirs); r < 0)
                return log_many(flags, r, "Failed to list up drop-in configs in %s: %m", dropin_dirname);

        OwnedHashmapFree stats_by_path;
        if (ret_stats_by_path) {
                stats_by_path.reset(hashmap_new(&path_hash_ops_free_free));
                if (!stats_by_path)
                        return log_many_oom(flags);
        }

        // Streams of the drop-ins that could be opened, in list order; the inodes say which main file
        // is one of them.
        size_t n_files = strv_length(files.get());
        std::vector<OwnedFile> dropins(n_files);
        OwnedSet inodes;
        for (size_t i = 0; i < n_files; i++) {
                const char *path = files.get()[i];
                int r = chase_and_fopen_unlocked(path, root, CHASE_AT_RESOLVE_IN_ROOT, "re", nullptr, dropins[i].put());
                if (r == -ENOENT)
                        continue;
                if (r < 0)
                        return log_many(flags, r, "Failed to open %s: %m", path);

                OwnedStr st{static_cast<char *>(malloc(sizeof(struct stat)))};
                if (!st)
                        return log_many_oom(flags);
                if (fstat(fileno(dropins[i].get()), reinterpret_cast<struct stat *>(st.get())) < 0)
                        return log_many(flags, errno, "Failed to stat %s: %m", path);
                r = set_ensure_consume(inout(inodes), &inode_hash_ops, TAKE_PTR(st));
                if (r < 0)
                        return log_many_oom(flags);
        }

        for (const char *path : strv_range(conf_files)) {
                OwnedFile f;
                int r = chase_and_fopen_unlocked(path, root, CHASE_AT_RESOLVE_IN_ROOT, "re", nullptr, f.put());
                if (r == -ENOENT)
                        continue;
                if (r < 0)
                        return log_many(flags, r, "Failed to open %s: %m", path);

                if (!set_isempty(inodes.get())) {
                        struct stat st;
                        if (fstat(fileno(f.get()), &st) < 0)
                                return log_many(flags, errno, "Failed to stat %s: %m", path);
                        if (set_contains(inodes.get(), &st)) {
                                log_debug("%s: symlink to/symlinked as drop-in, will be read later.", path);
                                break;
                        }
                }

                struct stat st;
                r = config_parse(nullptr, path, f.get(), sections, lookup, table, flags, userdata, &st);
                if (r < 0)
                        return r;
                if (r = save_stats(flags, stats_by_path.get(), path, &st); r < 0)
                        return r;
                break;
        }

        for (size_t i = 0; i < n_files; i++) {
                if (!dropins[i])
                        continue;
                const char *path = files.get()[i];
                struct stat st;
                int r = config_parse(nullptr, path, dropins[i].get(), sections, lookup, table, flags, userdata, &st);
                if (r < 0)
                        return r;
                if (r = save_stats(flags, stats_by_path.get(), path, &st); r < 0)
                        return r;
        }

        if (ret_stats_by_path)
                *ret_stats_by_path = TAKE_PTR(stats_by_path);
        if (ret_dropin_files)
                *ret_dropin_files = TAKE_PTR(files);
        return 0;
}

int config_parse_standard_file_with_dropins_full(const char *root, const char *file, const char *sections,
                                                 ConfigItemLookupCallback lookup, const void *table,
                                                 ConfigParseFlags flags, void *userdata, Hashmap **ret_stats_by_path,
                                                 char ***ret_dropin_files) {
        assert_return(file, -EINVAL);

        static const char *const dirs[] = {"/etc/", "/run/", "/usr/local/lib/", "/usr/lib/", nullptr};

        OwnedStrv candidates;
        for (size_t i = 0; dirs[i]; i++) {
                char *p = strjoin(strempty(root), dirs[i], file);
                if (!p || strv_consume(inout(candidates), p) < 0)
                        return log_many_oom(flags);
        }

        OwnedStr dropin_dirname{strjoin(file, ".d")};
        if (!dropin_dirname)
                return log_many_oom(flags);

        return config_parse_many(const_cast<const char *const *>(candidates.get()), dirs, dropin_dirname.get(), root,
                                 sections, lookup, table, flags, userdata, ret_stats_by_path, ret_dropin_files);
}

int config_item_table_lookup(const void *table, const char *section, const char *lvalue, ConfigParserCallback *ret_func,
                             int *ret_ltype, void **ret_data, void *userdata) {
        assert_return(table, -EINVAL);
        assert_return(lvalue, -EINVAL);
        assert_return(ret_func && ret_ltype && ret_data, -EINVAL);
        (void) userdata;

        for (const ConfigTableItem *t = static_cast<const ConfigTableItem *>(table); t->lvalue; t++) {
                if (!streq(lvalue, t->lvalue))
                        continue;
                if (!(section ? t->section && streq(section, t->section) : !t->section))
                        continue;
                *ret_func = t->parse;
                *ret_ltype = t->ltype;
                *ret_data = t->data;
                return 1;
        }

        *ret_func = nullptr;
        *ret_ltype = 0;
        *ret_data = nullptr;
        return 0;
}

int config_item_perf_lookup(const void *table, const char *section, const char *lvalue, ConfigParserCallback *ret_func,
                            int *ret_ltype, void **ret_data, void *userdata) {
        assert_return(table, -EINVAL);
        assert_return(lvalue, -EINVAL);
        assert_return(ret_func && ret_ltype && ret_data, -EINVAL);

        auto find = reinterpret_cast<ConfigPerfItemLookup>(const_cast<void *>(table));

        // The key is as long as the line it came from (up to 1 MiB): on the heap, never on the stack.
        const ConfigPerfItem *p;
        if (section) {
                OwnedStr key{strjoin(section, ".", lvalue)};
                if (!key)
                        return -ENOMEM;
                p = find(key.get(), strlen(key.get()));
        } else
                p = find(lvalue, strlen(lvalue));

        if (!p) {
                *ret_func = nullptr;
                *ret_ltype = 0;
                *ret_data = nullptr;
                return 0;
        }

        *ret_func = p->parse;
        *ret_ltype = p->ltype;
        *ret_data = static_cast<uint8_t *>(userdata) + p->offset;
        return 1;
}

int config_section_parse(const ConfigSectionItem *parsers, size_t n_parsers, const char *unit, const char *filename,
                         unsigned line, const char *section, unsigned section_line, const char *lvalue, int ltype,
                         const char *rvalue, void *userdata) {
        assert_se(parsers);
        assert_se(n_parsers > 0);
        assert_se(ltype >= 0 && static_cast<size_t>(ltype) < n_parsers);
        assert_se(userdata);

        const ConfigSectionItem *e = parsers + ltype;
        assert_se(e->parser);
        return e->parser(unit, filename, line, section, section_line, lvalue, e->ltype, rvalue,
                         static_cast<uint8_t *>(userdata) + e->offset, userdata);
}

int config_section_new(const char *filename, unsigned line, ConfigSection **ret) {
        assert_return(filename, -EINVAL);
        assert_return(line > 0, -EINVAL);
        assert_return(ret, -EINVAL);

        size_t n = strlen(filename);
        auto *cs = static_cast<ConfigSection *>(malloc(offsetof(ConfigSection, filename) + n + 1));
        if (!cs)
                return -ENOMEM;
        cs->line = line;
        cs->invalid = false;
        memcpy(cs->filename, filename, n + 1);
        *ret = cs;
        return 0;
}

void config_section_hash_func(const ConfigSection *c, SipHash *state) {
        if (c->filename[0])
                siphash24_compress(c->filename, strlen(c->filename), state);
        siphash24_compress(&c->line, sizeof(c->line), state);
}

int config_section_compare_func(const ConfigSection *x, const ConfigSection *y) {
        int r = strcmp(x->filename, y->filename);
        if (r != 0)
                return r < 0 ? -1 : 1;
        return x->line < y->line ? -1 : x->line > y->line ? 1 : 0;
}

const HashOps config_section_hash_ops = {typed_hash<config_section_hash_func>,
                                         typed_compare<config_section_compare_func>, nullptr, nullptr};

int _hashmap_by_section_find_unused_line(HashmapBase *entries_by_section, const char *filename, unsigned *ret) {
        assert_return(ret, -EINVAL);

        unsigned n = 0;
        Iterator i = ITERATOR_FIRST;
        const void *key;
        while (_hashmap_iterate(entries_by_section, &i, nullptr, &key)) {
                auto *cs = static_cast<const ConfigSection *>(key);
                if (filename && !streq(cs->filename, filename))
                        continue;
                if (cs->line > n)
                        n = cs->line;
        }
        if (n == UINT_MAX)
                return -EFBIG;

        *ret = n + 1;
        return 0;
}

int hashmap_put_stats_by_path(Hashmap **stats_by_path, const char *path, const struct stat *st) {
        assert_return(stats_by_path, -EINVAL);
        assert_return(path, -EINVAL);
        assert_return(st, -EINVAL);

        if (int r = hashmap_ensure_allocated(stats_by_path, &path_hash_ops_free_free); r < 0)
                return r;

        OwnedStr key{strdup(path)};
        if (!key)
                return -ENOMEM;
        OwnedStr value{static_cast<char *>(memdup(st, sizeof(*st)))};
        if (!value)
                return -ENOMEM;

        if (int r = hashmap_put(*stats_by_path, key.get(), value.get()); r < 0)
                return r;
        (void) TAKE_PTR(key);
        (void) TAKE_PTR(value);
        return 0;
}

namespace {

// Stats path (which carries root) into the map unless it vanished or, when skip_empty, is empty or a
// character device.
int record_stats(Hashmap **stats_by_path, const char *path, const char *root, bool skip_empty) {
        struct stat st;
        int r = chase_and_stat(path, root, CHASE_AT_RESOLVE_IN_ROOT, nullptr, &st);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        if (skip_empty && null_or_empty(&st))
                return 0;
        return hashmap_put_stats_by_path(stats_by_path, path, &st);
}

} // namespace

int config_get_stats_by_path(const char *suffix, const char *root, unsigned flags, const char *const *dirs,
                             bool check_dropins, Hashmap **ret) {
        assert_return(ret, -EINVAL);

        OwnedStrv files;
        if (int r = conf_files_list_strv(files.put(), suffix, root, static_cast<ConfFilesFlags>(flags), dirs); r < 0)
                return r;

        OwnedHashmapFree stats_by_path{hashmap_new(&path_hash_ops_free_free)};
        if (!stats_by_path)
                return -ENOMEM;
        Hashmap *h = stats_by_path.get();

        for (const char *path : strv_range(files.get())) {
                unsigned before = hashmap_size(h);
                if (int r = record_stats(&h, path, root, true); r < 0)
                        return r;
                if (!check_dropins || hashmap_size(h) == before)
                        continue;

                OwnedStr name;
                int r = path_extract_filename(path, name.put());
                if (r < 0)
                        return r;
                if (r == O_DIRECTORY)
                        return -EINVAL;
                if (!strextend(inout(name), ".d"))
                        return -ENOMEM;

                // The drop-ins of a file under root are those under the same root.
                OwnedStrv dropins;
                if (r = conf_files_list_dropins(dropins.put(), name.get(), root, dirs); r < 0)
                        return r;
                for (const char *d : strv_range(dropins.get()))
                        if (r = record_stats(&h, d, root, false); r < 0)
                                return r;
        }

        *ret = TAKE_PTR(stats_by_path);
        return 0;
}

bool stats_by_path_equal(Hashmap *a, Hashmap *b) {
        if (hashmap_size(a) != hashmap_size(b))
                return false;

        for (auto [path, st] : hashmap_entries<const char *, const struct stat *>(a)) {
                auto *other = static_cast<const struct stat *>(hashmap_get(b, path));
                if (!other || !stat_inode_unmodified(st, other))
                        return false;
        }
        return true;
}
