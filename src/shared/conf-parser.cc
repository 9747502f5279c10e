// Ini-style configuration files: reading lines with continuations, parsing sections and assignments,
// keyword-table lookups, main files with drop-ins, section identities and stat records by path.
#include "conf-parser.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "conf-files.h"
#include "errno-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "nulstr-util.h"
#include "path-util.h"
#include "siphash24.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "utf8.h"

namespace {

constexpr char utf8_byte_order_mark[] = "\xef\xbb\xbf";

// What one parse keeps from file to file, so that lines and headers cost no allocation each: the
// line that crossed the edge of a read block, and the current section's name.
struct Buffers {
        OwnedStr line;
        OwnedStr section;
};

// Unknown keys warned about in one file; the others are counted and told of once at its end, so that a
// file of thousands of them gives a few lines, not thousands.
constexpr unsigned UNKNOWN_KEYS_WARNED_MAX = 16;

// What the line parser carries from one line of a file to the next.
struct LineState {
        OwnedStr &section_buffer; // holds section when there is one
        const char *section = nullptr;
        unsigned section_line = 0;
        bool section_ignored = false;
        unsigned unknown_keys = 0;
};

// Numbers the runs of config_parse(), each of which the current one of this thread is while it reads.
uint64_t runs = 0;
thread_local uint64_t current_run = 0;
// The run of the batch open on this thread, which every file read in it shares; 0 outside a batch.
thread_local uint64_t batch_run = 0;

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

int parse_section_header(const ParseContext &c, unsigned line, LineState &state, char *l, size_t n) {
        if (l[n - 1] != ']')
                return log_syntax(c.unit, LOG_ERR, c.filename, line, SYNTHETIC_ERRNO(EBADMSG),
                                  "Invalid section header '%s'", l);

        // The name takes the place of the last one; a failure below ends the parse.
        state.section = nullptr;
        if (!GREEDY_REALLOC(inout(state.section_buffer), n - 1))
                return log_oom();
        char *name = state.section_buffer.get();
        memcpy(name, l + 1, n - 2);
        name[n - 2] = 0;
        if (!string_is_safe(name))
                return log_syntax(c.unit, LOG_ERR, c.filename, line, SYNTHETIC_ERRNO(EBADMSG),
                                  "Bad characters in section header '%s'", l);

        if (c.sections && !nulstr_get(c.sections, name)) {
                bool quiet = FLAGS_SET(c.flags, CONFIG_PARSE_RELAXED) || startswith(name, "X-") ||
                             section_listed_as_skipped(c.sections, name);
                if (!quiet)
                        log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Unknown section '%s'. Ignoring.", name);
                state.section_line = 0;
                state.section_ignored = true;
                return 0;
        }

        state.section = name;
        state.section_line = line;
        state.section_ignored = false;
        return 0;
}

bool is_blank(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// strstrip() of the n bytes at s, which are known: *n becomes the length of what it returns.
char *strip(char *s, size_t *n) {
        size_t e = *n, b = 0;
        while (e > 0 && is_blank(s[e - 1]))
                e--;
        s[e] = 0;
        while (b < e && is_blank(s[b]))
                b++;
        *n = e - b;
        return s + b;
}

// The key of an assignment whose value is secret (inline credential data), which a message names
// instead of the line; NULL for any other line.
const char *secret_key_of(const char *l, size_t n) {
        static constexpr const char *secret_keys[] = {"SetCredential", "SetCredentialEncrypted"};
        auto *e = static_cast<const char *>(memchr(l, '=', n));
        if (!e)
                return nullptr;
        size_t k = e - l;
        while (k > 0 && is_blank(l[k - 1]))
                k--;
        for (const char *key : secret_keys)
                if (strlen(key) == k && memcmp(l, key, k) == 0)
                        return key;
        return nullptr;
}

// One logical line of n bytes: a section header or an assignment. l is modified.
int parse_line(const ParseContext &c, unsigned line, LineState &state, char *l, size_t n) {
        l = strip(l, &n);
        if (n == 0)
                return 0;

        // Most lines are ASCII, which needs no decoding to be valid.
        if (!ascii_is_valid_n(l, n) && !utf8_is_valid(l))
                return log_syntax_invalid_utf8(c.unit, LOG_WARNING, c.filename, line, secret_key_of(l, n) ?: l);

        if (l[0] == '[')
                return parse_section_header(c, line, state, l, n);

        bool relaxed = FLAGS_SET(c.flags, CONFIG_PARSE_RELAXED);
        if (c.sections && !state.section) {
                if (!relaxed && !state.section_ignored)
                        log_syntax(c.unit, LOG_WARNING, c.filename, line, 0,
                                   "Assignment outside of section. Ignoring.");
                return 0;
        }

        auto *e = static_cast<char *>(memchr(l, '=', n));
        if (!e) {
                log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Missing '=', ignoring line.");
                return 0;
        }
        if (e == l) {
                log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Missing key name before '=', ignoring line.");
                return 0;
        }
        size_t key_n = e - l, value_n = n - key_n - 1;
        const char *lvalue = strip(l, &key_n), *rvalue = strip(e + 1, &value_n);
        const char *section = state.section;

        ConfigParserCallback func = nullptr;
        int ltype = 0;
        void *data = nullptr;
        int r = c.lookup(c.table, section, lvalue, &func, &ltype, &data, c.userdata);
        if (r < 0)
                return r;
        if (r == 0) {
                if (!relaxed && !startswith(lvalue, "X-") && ++state.unknown_keys <= UNKNOWN_KEYS_WARNED_MAX)
                        log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "Unknown key '%s'%s%s%s, ignoring.",
                                   lvalue, section ? " in section [" : "", strempty(section), section ? "]" : "");
                return 0;
        }
        if (!func)
                return 0;

        return func(c.unit, c.filename, line, section, state.section_line, lvalue, ltype, rvalue, data, c.userdata);
}

// Whether the text, scanned from its start with each backslash escaping the next character, ends in an
// unescaped backslash: in an odd run of them, whatever comes before.
bool ends_in_continuation(const char *s, size_t n) {
        size_t k = 0;
        while (k < n && s[n - 1 - k] == '\\')
                k++;
        return k % 2 == 1;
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

EndOfLine end_of_line(char c) {
        return categorize_eol(c, ReadLineFlags(0));
}

// The lines of a file, split as read_line_full() splits them (at "\n", "\r" or NUL, a run of line-end
// bytes being one end). A descriptor is read a block at a time and most lines are handed out where
// they lie in the block. A stream the caller opened is left where a reader taking one byte at a time
// leaves it: a stream over a regular file is read a block at a time too, locked for the whole parse,
// and what was read beyond the last line taken is given back with a seek when the reader goes; any
// other stream is read a byte at a time and the byte looked at behind a line is put back.
class LineReader {
      public:
        LineReader(int fd, OwnedStr &spill) : fd_(fd), spill_(spill) {}
        LineReader(FILE *f, bool seekable, OwnedStr &spill) : f_(f), blocks_(seekable), spill_(spill) {
                if (blocks_)
                        flockfile(f_);
        }
        LineReader(const LineReader &) = delete;
        LineReader &operator=(const LineReader &) = delete;
        ~LineReader() {
                if (!blocks_)
                        return;
                // A regular file seeks back whatever happens; the stream is left as a byte-wise reader leaves it.
                if (end_ > pos_)
                        (void) fseeko(f_, -static_cast<off_t>(end_ - pos_), SEEK_CUR);
                funlockfile(f_);
        }

        // The next line, NUL-terminated, in *ret and its length in *ret_len, good until the next call.
        // Returns the bytes taken with the line end, 0 at the end of the file, -ENOBUFS for a line of
        // LONG_LINE_MAX bytes or more, -ENOMEM, or the read error.
        int next(char **ret, size_t *ret_len) {
                if (!f_ || blocks_)
                        return split(ret, ret_len);

                // Concurrent readers of the stream see whole lines.
                flockfile(f_);
                int r = split(ret, ret_len);
                if (pos_ < end_)
                        (void) ungetc(static_cast<unsigned char>(*pos_), f_);
                pos_ = end_;
                funlockfile(f_);
                return r;
        }

      private:
        int split(char **ret, size_t *ret_len) {
                size_t n = 0, count = 0;
                char *start = pos_, *line_end = nullptr;
                unsigned eol_seen = EOL_NONE;
                spilled_ = false;
                held_ = 0;

                for (;;) {
                        if (pos_ == end_) {
                                // A full block starts over: what it holds of the line moves out first.
                                bool over = full();
                                if (over && pos_ > start)
                                        if (int r = keep(start, pos_); r < 0)
                                                return r;
                                int r = fill(LONG_LINE_MAX - n);
                                if (r < 0)
                                        return r;
                                if (over)
                                        start = pos_;
                                if (r == 0) {
                                        line_end = pos_;
                                        break;
                                }
                        }
                        char *p = pos_ + strcspn(pos_, "\n\r");
                        if (n + (p - pos_) >= LONG_LINE_MAX) {
                                // Taken up to the limit, as far as a byte-wise reader takes it.
                                pos_ += LONG_LINE_MAX - n;
                                return -ENOBUFS;
                        }
                        n += p - pos_;
                        count += p - pos_;
                        pos_ = p;
                        if (p < end_) {
                                eol_seen = end_of_line(*p);
                                line_end = p;
                                pos_++;
                                count++;
                                break;
                        }
                }

                while (eol_seen != EOL_NONE) {
                        if (pos_ == end_) {
                                if (full() && line_end) {
                                        if (int r = keep(start, line_end); r < 0)
                                                return r;
                                        line_end = nullptr;
                                }
                                int r = fill(1);
                                if (r < 0)
                                        return r;
                                if (r == 0)
                                        break;
                        }
                        EndOfLine eol = end_of_line(*pos_);
                        if (eol_starts_next_line(eol_seen, eol))
                                break;
                        eol_seen |= eol;
                        pos_++;
                        count++;
                }

                if (count == 0)
                        return 0;
                if (!spilled_) {
                        *line_end = 0;
                        *ret = start;
                } else {
                        if (line_end)
                                if (int r = keep(start, line_end); r < 0)
                                        return r;
                        *ret = spill_.get();
                }
                *ret_len = n;
                return static_cast<int>(count);
        }

        bool full() const { return end_ == block_ + BLOCK_SIZE; }

        // Moves the bytes from..to of the line out of the block, behind those moved before.
        int keep(const char *from, const char *to) {
                size_t k = to - from;
                if (!GREEDY_REALLOC(inout(spill_), held_ + k + 1))
                        return -ENOMEM;
                memcpy(spill_.get() + held_, from, k);
                held_ += k;
                spill_.get()[held_] = 0;
                spilled_ = true;
                return 0;
        }

        // Reads behind what the block holds, or from its start once it is full: from the descriptor or
        // a regular file's stream as much as fits, from another stream up to max bytes, stopping behind a
        // line end. A NUL behind the bytes read stops the scans. Returns 1, 0 at the end, or the read error.
        int fill(size_t max) {
                if (full())
                        pos_ = end_ = block_;
                size_t room = block_ + BLOCK_SIZE - end_;
                if (blocks_) {
                        if (eof_)
                                return 0;
                        errno = 0;
                        size_t k = fread_unlocked(end_, 1, room, f_);
                        if (k < room) {
                                if (ferror_unlocked(f_))
                                        return errno_or_else(EIO);
                                eof_ = true;
                        }
                        end_ += k;
                        *end_ = 0;
                        return k > 0;
                }
                if (f_) {
                        size_t k = 0;
                        for (max = max < room ? max : room; k < max;) {
                                errno = 0;
                                int c = getc_unlocked(f_);
                                if (c == EOF) {
                                        if (ferror(f_))
                                                return errno_or_else(EIO);
                                        break;
                                }
                                end_[k++] = static_cast<char>(c);
                                if (end_of_line(static_cast<char>(c)) != EOL_NONE)
                                        break;
                        }
                        end_ += k;
                        *end_ = 0;
                        return k > 0;
                }

                if (eof_)
                        return 0;
                ssize_t k = read(fd_, end_, room);
                if (k < 0)
                        return -errno;
                eof_ = k == 0;
                end_ += k;
                *end_ = 0;
                return k > 0;
        }

        static constexpr size_t BLOCK_SIZE = 4096;

        int fd_ = -EBADF;
        FILE *f_ = nullptr;
        bool blocks_ = false; // f_ is read a block at a time
        bool eof_ = false;
        char block_[BLOCK_SIZE + 1];
        char *pos_ = block_, *end_ = block_;
        OwnedStr &spill_; // the line that crossed the block's edge
        size_t held_ = 0;
        bool spilled_ = false;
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

int read_lines(const ParseContext &c, LineReader &reader, OwnedStr &section_buffer) {
        LineState state{section_buffer};
        Continuation continuation;
        bool bom_seen = false;
        unsigned line = 0;

        for (;;) {
                char *l;
                size_t n;
                int r = reader.next(&l, &n);
                if (r == 0)
                        break;
                // A line the reader refuses fails the file whatever the flags, and says where.
                if (r == -ENOBUFS)
                        return log_syntax(c.unit, LOG_ERR, c.filename, line + 1, r,
                                          "Line too long (%u bytes or more), refusing file.", LONG_LINE_MAX);
                if (r < 0)
                        return log_flagged(c.flags, LOG_ERR, LOG_NULL, r,
                                           "%s:%u: Error while reading configuration file: %m", c.filename, line);
                line++;

                const char *first = l + strspn(l, WHITESPACE);
                if (*first == '#' || *first == ';')
                        continue;

                if (!bom_seen && l[0] == utf8_byte_order_mark[0])
                        if (char *q = startswith(l, utf8_byte_order_mark)) {
                                l = q;
                                n -= strlen(utf8_byte_order_mark);
                                bom_seen = true;
                        }

                auto join = [&]() -> int {
                        if (continuation.size() + n > LONG_LINE_MAX)
                                return log_syntax(c.unit, LOG_ERR, c.filename, line, SYNTHETIC_ERRNO(ENOBUFS),
                                                  "Continuation line too long (more than %u bytes), refusing file.",
                                                  LONG_LINE_MAX);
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

                r = parse_line(c, line, state, p, continuation.pending() ? continuation.size() : n);
                continuation.clear();
                if (r < 0)
                        return log_flagged(c.flags, LOG_WARNING, LOG_NULL, r, "%s:%u: Failed to parse file: %m",
                                           c.filename, line);
        }

        if (continuation.pending()) {
                line++;
                int r = parse_line(c, line, state, continuation.text(), continuation.size());
                if (r < 0)
                        return log_flagged(c.flags, LOG_WARNING, LOG_NULL, r, "%s:%u: Failed to parse file: %m",
                                           c.filename, line);
        }
        if (state.unknown_keys > UNKNOWN_KEYS_WARNED_MAX)
                log_syntax(c.unit, LOG_WARNING, c.filename, line, 0, "%u more unknown keys in this file, ignoring.",
                           state.unknown_keys - UNKNOWN_KEYS_WARNED_MAX);
        return 0;
}

// Parses an opened file whose stat record st the caller took (zeroed for a stream without a
// descriptor), after the permission check.
int parse_opened(const ParseContext &c, LineReader &reader, Buffers &buffers, const struct stat &st,
                 struct stat *ret_stat) {
        (void) stat_warn_permissions(c.filename, &st);
        uint64_t outer = current_run;
        current_run = batch_run != 0 ? batch_run : __atomic_add_fetch(&runs, 1, __ATOMIC_RELAXED);
        int r = read_lines(c, reader, buffers.section);
        current_run = outer;
        if (r < 0)
                return r;

        if (ret_stat)
                *ret_stat = st;
        return 1;
}

} // namespace

uint64_t config_parse_run(void) {
        return current_run;
}

uint64_t config_parse_batch_begin(void) {
        uint64_t outer = batch_run;
        batch_run = __atomic_add_fetch(&runs, 1, __ATOMIC_RELAXED);
        return outer;
}

void config_parse_batch_end(uint64_t outer) {
        batch_run = outer;
}

int config_parse(const char *unit, const char *filename, FILE *f, const char *sections, ConfigItemLookupCallback lookup,
                 const void *table, ConfigParseFlags flags, void *userdata, struct stat *ret_stat) {
        assert_return(filename, -EINVAL);
        assert_return(lookup, -EINVAL);

        struct stat st = {};
        if (f) {
                if (int fd = fileno(f); fd >= 0 && fstat(fd, &st) < 0)
                        return log_flagged(flags, LOG_ERR, LOG_DEBUG, errno, "Failed to fstat(%s): %m", filename);
                int r = config_parse_stream(unit, filename, f, &st, sections, lookup, table, flags, userdata);
                if (r > 0 && ret_stat)
                        *ret_stat = st;
                return r;
        }

        OwnedFd fd{open(filename, O_RDONLY | O_CLOEXEC)};
        if (!fd) {
                int r = -errno;
                if (r == -ENOENT) {
                        log_debug_errno(r, "Failed to open configuration file '%s': %m", filename);
                        if (ret_stat)
                                *ret_stat = {};
                        return 0;
                }
                return log_flagged(flags, LOG_ERR, LOG_NULL, r, "Failed to open configuration file '%s': %m", filename);
        }
        if (fstat(fd.get(), &st) < 0)
                return log_flagged(flags, LOG_ERR, LOG_DEBUG, errno, "Failed to fstat(%s): %m", filename);
        ParseContext c = {unit, filename, sections, lookup, table, flags, userdata};
        Buffers buffers;
        LineReader reader{fd.get(), buffers.line};
        return parse_opened(c, reader, buffers, st, ret_stat);
}

int config_parse_stream(const char *unit, const char *filename, FILE *f, const struct stat *st, const char *sections,
                        ConfigItemLookupCallback lookup, const void *table, ConfigParseFlags flags, void *userdata) {
        assert_return(filename, -EINVAL);
        assert_return(f, -EINVAL);
        assert_return(st, -EINVAL);
        assert_return(lookup, -EINVAL);

        ParseContext c = {unit, filename, sections, lookup, table, flags, userdata};
        Buffers buffers;
        LineReader reader{f, S_ISREG(st->st_mode), buffers.line};
        return parse_opened(c, reader, buffers, *st, nullptr);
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

struct OpenedFile {
        const char *path;
        int fd;
        struct stat st;
};

// The drop-ins that could be opened, in list order, each with the stat record taken when it was
// opened: it serves the test for a main file that is one of them, the permission check and the
// stat records handed out.
class OpenedFiles {
      public:
        OpenedFiles() = default;
        OpenedFiles(const OpenedFiles &) = delete;
        OpenedFiles &operator=(const OpenedFiles &) = delete;
        ~OpenedFiles() {
                for (const OpenedFile &o : *this)
                        safe_close(o.fd);
                free(v_);
        }

        // Room for n files. Returns 0 or -ENOMEM.
        int reserve(size_t n) { return n == 0 || GREEDY_REALLOC(&v_, n) ? 0 : -ENOMEM; }
        // Takes fd, into the room reserve() made.
        void add(const char *path, OwnedFd fd, const struct stat &st) { v_[n_++] = {path, TAKE_FD(fd), st}; }

        bool empty() const { return n_ == 0; }
        bool holds_inode(const struct stat &st) const {
                for (const OpenedFile &o : *this)
                        if (o.st.st_dev == st.st_dev && o.st.st_ino == st.st_ino)
                                return true;
                return false;
        }
        const OpenedFile *begin() const { return v_; }
        const OpenedFile *end() const { return v_ + n_; }

      private:
        OpenedFile *v_ = nullptr;
        size_t n_ = 0;
};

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

        OpenedFiles dropins;
        if (dropins.reserve(strv_length(files.get())) < 0)
                return log_many_oom(flags);
        for (const char *path : strv_range(files.get())) {
                int r = chase_and_open(path, root, CHASE_AT_RESOLVE_IN_ROOT, O_RDONLY | O_CLOEXEC, nullptr);
                if (r == -ENOENT)
                        continue;
                if (r < 0)
                        return log_many(flags, r, "Failed to open %s: %m", path);
                OwnedFd fd{r};

                struct stat st;
                if (fstat(fd.get(), &st) < 0)
                        return log_many(flags, errno, "Failed to stat %s: %m", path);
                dropins.add(path, std::move(fd), st);
        }

        Buffers buffers;
        for (const char *path : strv_range(conf_files)) {
                int r = chase_and_open(path, root, CHASE_AT_RESOLVE_IN_ROOT, O_RDONLY | O_CLOEXEC, nullptr);
                if (r == -ENOENT)
                        continue;
                if (r < 0)
                        return log_many(flags, r, "Failed to open %s: %m", path);
                OwnedFd fd{r};

                // One stat serves the drop-in test and the parse; a failure reads as that of the first of
                // the two that looked.
                struct stat st;
                if (fstat(fd.get(), &st) < 0)
                        return dropins.empty()
                                       ? log_flagged(flags, LOG_ERR, LOG_DEBUG, errno, "Failed to fstat(%s): %m", path)
                                       : log_many(flags, errno, "Failed to stat %s: %m", path);
                if (dropins.holds_inode(st)) {
                        log_debug("%s: symlink to/symlinked as drop-in, will be read later.", path);
                        break;
                }

                ParseContext c = {nullptr, path, sections, lookup, table, flags, userdata};
                LineReader reader{fd.get(), buffers.line};
                if (r = parse_opened(c, reader, buffers, st, nullptr); r < 0)
                        return r;
                if (r = save_stats(flags, stats_by_path.get(), path, &st); r < 0)
                        return r;
                break;
        }

        for (const OpenedFile &o : dropins) {
                ParseContext c = {nullptr, o.path, sections, lookup, table, flags, userdata};
                LineReader reader{o.fd, buffers.line};
                if (int r = parse_opened(c, reader, buffers, o.st, nullptr); r < 0)
                        return r;
                if (int r = save_stats(flags, stats_by_path.get(), o.path, &o.st); r < 0)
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

        // A key may be as long as the line it came from (up to 1 MiB): only short ones on the stack, and
        // none at all when the table holds no key of that length.
        const ConfigPerfItem *p = nullptr;
        if (!section)
                p = find(lvalue, strlen(lvalue));
        else if (size_t s = strlen(section), l = strlen(lvalue); find(nullptr, s + 1 + l)) {
                char short_key[256];
                OwnedStr long_key;
                char *key = short_key;
                if (s + 1 + l >= sizeof short_key) {
                        long_key.reset(static_cast<char *>(malloc(s + 1 + l + 1)));
                        if (!long_key)
                                return -ENOMEM;
                        key = long_key.get();
                }
                memcpy(key, section, s);
                key[s] = '.';
                memcpy(key + s + 1, lvalue, l + 1);
                p = find(key, s + 1 + l);
        }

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
