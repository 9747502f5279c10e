// Environment files: the KEY=VALUE parser with shell-like quoting, its delivery forms and the atomic writer.
#include "env-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "env-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "label.h"
#include "log.h"
#include "owned.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"
#include "utf8.h"

namespace {

constexpr char COMMENTS[] = "#;";
constexpr char BLANKS[] = " \t\n\r";
constexpr char LINE_ENDS[] = "\n\r";
constexpr char SHELL_ESCAPED[] = "\"\\`$";
// Beyond control characters, what makes a written value need double quotes. "~" too: a shell sourcing
// the file expands a bare "~" at the start of a value or after a ":" to a home directory.
constexpr char NEEDS_QUOTES[] = " \t\n\r\"\\`$*?['()<>|&;!~";

// Receives one assignment: key stays the parser's, value (NULL for an empty assignment) becomes the
// callback's on every path. A negative result ends the parse.
using PushCallback = int (*)(const char *fname, unsigned line, const char *key, char *value, void *userdata);

bool is_in(char c, const char *set) {
        return c != 0 && strchr(set, c);
}

// A growing NUL-terminated text that is absent until its first character.
class Text {
      public:
        Text() = default;
        Text(const Text &) = delete;
        Text &operator=(const Text &) = delete;
        ~Text() { free(buf_); }

        bool append(char c) {
                if (!GREEDY_REALLOC(&buf_, len_ + 2))
                        return false;
                buf_[len_++] = c;
                buf_[len_] = 0;
                return true;
        }
        size_t size() const { return len_; }
        void truncate(size_t n) {
                if (buf_ && n < len_) {
                        len_ = n;
                        buf_[n] = 0;
                }
        }
        const char *get() const { return buf_; }
        // Hands the text out (NULL when absent) and starts over absent.
        char *take() {
                len_ = 0;
                return TAKE_PTR(buf_);
        }

      private:
        char *buf_ = nullptr;
        size_t len_ = 0;
};

enum class State {
        PreKey,
        Key,
        PreValue,
        Value,
        ValueEscape,
        SingleQuoteValue,
        DoubleQuoteValue,
        DoubleQuoteValueEscape,
        Comment,
        CommentEscape,
};

constexpr size_t NO_POSITION = SIZE_MAX;

class Parser {
      public:
        Parser(const char *fname, PushCallback push, void *userdata)
            : fname_(fname), push_(push), userdata_(userdata) {}

        int run(const char *p) {
                for (; *p; p++)
                        if (int r = step(*p); r < 0)
                                return r;
                return finish();
        }

      private:
        int step(char c) {
                switch (state_) {
                case State::PreKey:
                        if (is_in(c, COMMENTS))
                                state_ = State::Comment;
                        else if (!is_in(c, BLANKS)) {
                                if (!key_.append(c))
                                        return -ENOMEM;
                                key_blank_ = NO_POSITION;
                                state_ = State::Key;
                        }
                        return 0;

                case State::Key:
                        if (is_in(c, LINE_ENDS)) {
                                // A line without "=" says nothing.
                                free(key_.take());
                                line_++;
                                state_ = State::PreKey;
                        } else if (c == '=') {
                                value_blank_ = NO_POSITION;
                                state_ = State::PreValue;
                        } else {
                                if (!is_in(c, BLANKS))
                                        key_blank_ = NO_POSITION;
                                else if (key_blank_ == NO_POSITION)
                                        key_blank_ = key_.size();
                                if (!key_.append(c))
                                        return -ENOMEM;
                        }
                        return 0;

                case State::PreValue:
                        if (is_in(c, LINE_ENDS)) {
                                line_++;
                                state_ = State::PreKey;
                                return push();
                        }
                        if (c == '\'')
                                state_ = State::SingleQuoteValue;
                        else if (c == '"')
                                state_ = State::DoubleQuoteValue;
                        else if (c == '\\')
                                state_ = State::ValueEscape;
                        else if (!is_in(c, BLANKS)) {
                                if (!value_.append(c))
                                        return -ENOMEM;
                                state_ = State::Value;
                        }
                        return 0;

                case State::Value:
                        if (is_in(c, LINE_ENDS)) {
                                line_++;
                                cut_value();
                                state_ = State::PreKey;
                                return push();
                        }
                        if (c == '\\') {
                                value_blank_ = NO_POSITION;
                                state_ = State::ValueEscape;
                                return 0;
                        }
                        if (!is_in(c, BLANKS))
                                value_blank_ = NO_POSITION;
                        else if (value_blank_ == NO_POSITION)
                                value_blank_ = value_.size();
                        return value_.append(c) ? 0 : -ENOMEM;

                case State::ValueEscape:
                        // An escaped line end continues the value on the next line.
                        if (!is_in(c, LINE_ENDS) && !value_.append(c))
                                return -ENOMEM;
                        state_ = State::Value;
                        return 0;

                case State::SingleQuoteValue:
                        if (c == '\'')
                                state_ = State::PreValue;
                        else if (!value_.append(c))
                                return -ENOMEM;
                        return 0;

                case State::DoubleQuoteValue:
                        if (c == '"')
                                state_ = State::PreValue;
                        else if (c == '\\')
                                state_ = State::DoubleQuoteValueEscape;
                        else if (!value_.append(c))
                                return -ENOMEM;
                        return 0;

                case State::DoubleQuoteValueEscape:
                        state_ = State::DoubleQuoteValue;
                        if (is_in(c, SHELL_ESCAPED))
                                return value_.append(c) ? 0 : -ENOMEM;
                        if (c == '\n')
                                return 0;
                        return value_.append('\\') && value_.append(c) ? 0 : -ENOMEM;

                case State::Comment:
                        if (c == '\\')
                                state_ = State::CommentEscape;
                        else if (is_in(c, LINE_ENDS)) {
                                line_++;
                                state_ = State::PreKey;
                        }
                        return 0;

                case State::CommentEscape:
                        log_debug("%s:%u: Line following a comment line ending in a backslash is not a comment "
                                  "unless it begins with ';' or '#'.",
                                  strna(fname_), line_);
                        if (is_in(c, LINE_ENDS)) {
                                line_++;
                                state_ = State::PreKey;
                        } else
                                state_ = State::Comment;
                        return 0;
                }
                assert_not_reached();
        }

        int finish() {
                switch (state_) {
                case State::Value:
                        cut_value();
                        [[fallthrough]];
                case State::PreValue:
                case State::ValueEscape:
                case State::SingleQuoteValue:
                case State::DoubleQuoteValue:
                case State::DoubleQuoteValueEscape:
                        return push();
                default:
                        return 0;
                }
        }

        void cut_value() {
                if (value_blank_ != NO_POSITION)
                        value_.truncate(value_blank_);
        }

        int push() {
                if (key_blank_ != NO_POSITION)
                        key_.truncate(key_blank_);
                int r = push_(fname_, line_, key_.get(), value_.take(), userdata_);
                free(key_.take());
                key_blank_ = value_blank_ = NO_POSITION;
                return r;
        }

        const char *fname_;
        PushCallback push_;
        void *userdata_;
        State state_ = State::PreKey;
        Text key_, value_;
        size_t key_blank_ = NO_POSITION, value_blank_ = NO_POSITION;
        unsigned line_ = 1;
};

int parse_env_file_internal(FILE *f, const char *fname, PushCallback push, void *userdata) {
        assert_se(f || fname);

        OwnedStr contents;
        int r = f ? read_full_stream_full(f, fname, 0, SIZE_MAX, ReadFullFileFlags(0), contents.put(), nullptr)
                  : read_full_file_full(AT_FDCWD, fname, UINT64_MAX, SIZE_MAX, ReadFullFileFlags(0), nullptr,
                                        contents.put(), nullptr);
        if (r < 0)
                return r;

        return Parser(fname, push, userdata).run(contents.get());
}

// Storing callbacks take only keys and values that are valid UTF-8: 1 to go on, 0 to skip (the
// mismatch logged), -ENOMEM.
int check_utf8(const char *fname, unsigned line, const char *key, const char *value) {
        const char *name = fname ?: "n/a";
        if (!utf8_is_valid(key)) {
                OwnedStr p{utf8_escape_invalid(key)};
                if (!p)
                        return -ENOMEM;
                log_error("%s:%u: invalid UTF-8 in key '%s', ignoring.", name, line, p.get());
                return 0;
        }
        if (value && !utf8_is_valid(value)) {
                OwnedStr p{utf8_escape_invalid(value)};
                if (!p)
                        return -ENOMEM;
                log_error("%s:%u: invalid UTF-8 value for key %s: '%s', ignoring.", name, line, key, p.get());
                return 0;
        }
        return 1;
}

// The variables of parse_env_filev(), filled only once the whole file has been read.
struct Slot {
        const char *key;
        char **variable;
        char *value;
        bool assigned;
};
struct Slots {
        Slot *slots = nullptr;
        size_t n = 0;

        Slots() = default;
        Slots(const Slots &) = delete;
        Slots &operator=(const Slots &) = delete;
        ~Slots() {
                for (size_t i = 0; i < n; i++)
                        free(slots[i].value);
                free(slots);
        }
};

int push_to_slots(const char *fname, unsigned line, const char *key, char *value, void *userdata) {
        OwnedStr v{value};
        auto *s = static_cast<Slots *>(userdata);

        int r = check_utf8(fname, line, key, value);
        if (r <= 0)
                return r;

        for (size_t i = 0; i < s->n; i++)
                if (streq(s->slots[i].key, key)) {
                        free(s->slots[i].value);
                        s->slots[i].value = TAKE_PTR(v);
                        s->slots[i].assigned = true;
                        break;
                }
        return 0;
}

int push_to_pairs(const char *fname, unsigned line, const char *key, char *value, void *userdata) {
        OwnedStr v{value};
        auto *l = static_cast<char ***>(userdata);

        int r = check_utf8(fname, line, key, value);
        if (r <= 0)
                return r;

        if (!v) {
                v.reset(strdup(""));
                if (!v)
                        return -ENOMEM;
        }

        for (char **i = *l; i && i[0] && i[1]; i += 2)
                if (streq(i[0], key)) {
                        free(i[1]);
                        i[1] = TAKE_PTR(v);
                        return 0;
                }

        char *k = strdup(key);
        if (!k)
                return -ENOMEM;
        return strv_consume_pair(l, k, TAKE_PTR(v));
}

int push_to_block(const char *fname, unsigned line, const char *key, char *value, void *userdata) {
        OwnedStr v{value};
        auto *l = static_cast<char ***>(userdata);

        int r = check_utf8(fname, line, key, value);
        if (r <= 0)
                return r;

        char *p = strjoin(key, "=", value ?: "");
        if (!p)
                return -ENOMEM;
        r = strv_env_replace_consume(l, p);
        return r < 0 ? r : 0;
}

int push_to_merge(const char *fname, unsigned line, const char *key, char *value, void *userdata) {
        OwnedStr v{value};
        const char *name = fname ?: "n/a";

        if (!value) {
                log_error("%s:%u: invalid syntax (around \"%s\"), ignoring.", name, line, key);
                return 0;
        }
        if (!env_name_is_valid(key)) {
                log_error("%s:%u: invalid variable name \"%s\", ignoring.", name, line, key);
                return 0;
        }

        auto *env = static_cast<char ***>(userdata);
        OwnedStr expanded;
        int r = replace_env_full(value, SIZE_MAX, *env,
                                 REPLACE_ENV_USE_ENVIRONMENT | REPLACE_ENV_ALLOW_BRACELESS | REPLACE_ENV_ALLOW_EXTENDED,
                                 expanded.put(), nullptr, nullptr);
        if (r < 0)
                return log_error_errno(r, "%s:%u: Failed to expand variable '%s': %m", name, line, value);

        log_debug("%s:%u: setting %s=%s", name, line, key, expanded.get());
        return push_to_block(fname, line, key, TAKE_PTR(expanded), env);
}

} // namespace

int parse_env_filev(FILE *f, const char *fname, va_list ap) {
        assert_se(f || fname);

        Slots s;
        va_list aq;
        va_copy(aq, ap);
        while (va_arg(aq, const char *)) {
                (void) va_arg(aq, char **);
                s.n++;
        }
        va_end(aq);

        if (s.n > 0) {
                s.slots = static_cast<Slot *>(calloc(s.n, sizeof(Slot)));
                if (!s.slots)
                        return -ENOMEM;
        }
        va_copy(aq, ap);
        for (size_t i = 0; i < s.n; i++) {
                s.slots[i].key = va_arg(aq, const char *);
                s.slots[i].variable = va_arg(aq, char **);
        }
        va_end(aq);

        int r = parse_env_file_internal(f, fname, push_to_slots, &s);
        if (r < 0)
                return r;

        for (size_t i = 0; i < s.n; i++)
                if (s.slots[i].assigned) {
                        free(*s.slots[i].variable);
                        *s.slots[i].variable = TAKE_PTR(s.slots[i].value);
                }
        return 0;
}

int parse_env_file_sentinel(FILE *f, const char *fname, ...) {
        va_list ap;
        va_start(ap, fname);
        int r = parse_env_filev(f, fname, ap);
        va_end(ap);
        return r;
}

int parse_env_file_fdv(int fd, const char *fname, va_list ap) {
        assert_se(fd >= 0);

        OwnedFile f;
        if (int r = fdopen_independent(fd, "re", f.put()); r < 0)
                return r;
        return parse_env_filev(f.get(), fname, ap);
}

int parse_env_file_fd_sentinel(int fd, const char *fname, ...) {
        va_list ap;
        va_start(ap, fname);
        int r = parse_env_file_fdv(fd, fname, ap);
        va_end(ap);
        return r;
}

int load_env_file(FILE *f, const char *fname, char ***ret) {
        assert_se(ret);

        OwnedStrv l;
        int r = parse_env_file_internal(f, fname, push_to_block, l.put());
        if (r < 0)
                return r;

        *ret = TAKE_PTR(l);
        return 0;
}

int load_env_file_pairs(FILE *f, const char *fname, char ***ret) {
        assert_se(ret);

        OwnedStrv l;
        int r = parse_env_file_internal(f, fname, push_to_pairs, l.put());
        if (r < 0)
                return r;

        *ret = TAKE_PTR(l);
        return 0;
}

int load_env_file_pairs_fd(int fd, const char *fname, char ***ret) {
        assert_se(fd >= 0);

        OwnedFile f;
        if (int r = fdopen_independent(fd, "re", f.put()); r < 0)
                return r;
        return load_env_file_pairs(f.get(), fname, ret);
}

int merge_env_file(char ***env, FILE *f, const char *fname) {
        assert_se(env);

        return parse_env_file_internal(f, fname, push_to_merge, env);
}

namespace {

void write_env_var(FILE *f, const char *v) {
        const char *p = strchr(v, '=');
        if (!p) {
                fputs(v, f);
                fputc('\n', f);
                return;
        }

        p++;
        fwrite(v, 1, p - v, f);
        if (string_has_cc(p, nullptr) || strpbrk(p, NEEDS_QUOTES)) {
                fputc('"', f);
                for (; *p; p++) {
                        if (strchr(SHELL_ESCAPED, *p))
                                fputc('\\', f);
                        fputc(*p, f);
                }
                fputc('"', f);
        } else
                fputs(p, f);
        fputc('\n', f);
}

} // namespace

int write_env_file(int dir_fd, const char *fname, char **headers, char **l) {
        assert_se(dir_fd >= 0 || dir_fd == AT_FDCWD);
        assert_se(fname);

        // Checked before anything is created, so that the abort leaves no temporary file behind.
        for (const char *header : strv_range(headers))
                assert_se(isempty(header) || startswith(header, "#"));

        OwnedFile f;
        OwnedStr p;
        if (int r = fopen_temporary_at(dir_fd, fname, f.put(), p.put()); r < 0)
                return r;
        ScopeGuard remove_temporary{[&] { (void) unlinkat(dir_fd, p.get(), 0); }};

        (void) fchmod_umask(fileno(f.get()), 0644);

        for (char *h : strv_range(headers)) {
                fputs(h, f.get());
                fputc('\n', f.get());
        }
        for (char *v : strv_range(l))
                write_env_var(f.get(), v);

        if (int r = fflush_and_check(f.get()); r < 0)
                return r;
        if (renameat(dir_fd, p.get(), dir_fd, fname) < 0)
                return -errno;

        remove_temporary.disarm();
        return 0;
}

int write_env_file_label(int dir_fd, const char *fname, char **headers, char **l) {
        // Only the creation context is wanted around the write: the post hook is told that nothing was
        // created, which resets the context and labels nothing after the fact.
        if (int r = label_ops_pre(dir_fd, fname, S_IFREG); r < 0)
                return r;
        int r = write_env_file(dir_fd, fname, headers, l);
        (void) label_ops_post(dir_fd, fname, false);
        return r;
}

int write_vconsole_conf(int dir_fd, const char *fname, char **l) {
        static const char *const header[] = {
                "# Written by vexmora-idiomd(8) or vexmora-firstboot(1), read by vexmora-idiomd",
                "# and vexmora-vconsole-setup(8). Use idiomctl(1) to update this file.",
                nullptr,
        };
        return write_env_file(dir_fd, fname, const_cast<char **>(header), l);
}

int write_vconsole_conf_label(char **l) {
        static const char path[] = "/etc/vconsole.conf";
        if (int r = label_ops_pre(AT_FDCWD, path, S_IFREG); r < 0)
                return r;
        int r = write_vconsole_conf(AT_FDCWD, path, l);
        (void) label_ops_post(AT_FDCWD, path, false);
        return r;
}
