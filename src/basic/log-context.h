// Log contexts: per-thread stacks of extra journal fields that every journal record of the
// thread carries while they are pushed.
#pragma once

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "macro.h"

struct iovec;

// Holds exactly one kind of content: a string vector, an iovec array, or one key and value.
typedef struct LogContext LogContext;
struct LogContext {
        unsigned n_ref;
        // Complete fields ("NAME=value"), NULL-terminated; may be NULL.
        char **fields;
        // Complete fields as byte ranges; may be NULL.
        struct iovec *input_iovec;
        size_t n_input_iovec;
        // A field name with its trailing "=", and its value; key may be NULL.
        char *key;
        char *value;
        // Whether the contents are freed together with the context.
        bool owned;
        LogContext *log_context_next, *log_context_prev;
};

#ifdef __cplusplus
extern "C" {
#endif

// The constructors push a new context onto the calling thread's stack, or take a reference on
// the pushed context with the very same key and value pointers, vector or array: nested scopes
// pushing the same fields share one entry. They return NULL when memory is exhausted (and for
// an empty vector or array); the key/value, vector and array are borrowed and must outlive the
// context, unless `owned` hands them over.
LogContext *log_context_new(const char *key, const char *value);
LogContext *log_context_new_strv(char **fields, bool owned);
LogContext *log_context_new_iov(const struct iovec *input_iovec, size_t n_input_iovec, bool owned);
// Take ownership in every case: what no context holds is freed at once.
LogContext *log_context_new_strv_consume(char **fields);
LogContext *log_context_new_iov_consume(struct iovec *input_iovec, size_t n_input_iovec);

LogContext *log_context_ref(LogContext *p);
// Drops a reference; the last one pops the context. Must run on the pushing thread.
// Always returns NULL.
LogContext *log_context_unref(LogContext *p);
void log_context_unrefp(LogContext **p);

// Number of contexts pushed by the calling thread, and their total number of fields.
size_t log_context_num_contexts(void);
size_t log_context_num_fields(void);

// Whether contexts whose fields are costly to build are worth pushing: always at debug level,
// else when $VEXMORA_ENABLE_LOG_CONTEXT is true (read once per process).
bool log_context_enabled(void);

// Appends the calling thread's context fields, newest context first, to the journal record
// being built in iovec (capacity iovec_len, *n entries filled). Each field is followed by a
// "\n" entry; the first field that does not fit ends the walk.
void log_do_context(struct iovec *iovec, size_t iovec_len, size_t *n);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "owned.h"

// Holds one reference on a context for the life of a scope.
using LogContextRef = Owned<LogContext, log_context_unref>;

// Pushes a heap string as a one-field context, taking ownership of it; NULL in, NULL out.
static inline LogContext *log_context_new_str_consume(char *field) {
        if (!field)
                return nullptr;
        char **v = static_cast<char **>(malloc(2 * sizeof(char *)));
        if (!v) {
                free(field);
                return nullptr;
        }
        v[0] = field;
        v[1] = nullptr;
        return log_context_new_strv_consume(v);
}

// Formats a field into a heap string; NULL when memory is exhausted.
_printf_(1, 2) static inline char *log_context_format_field(const char *format, ...) {
        va_list ap;
        char *s;
        va_start(ap, format);
        int r = vasprintf(&s, format, ap);
        va_end(ap);
        return r < 0 ? nullptr : s;
}

// Pushes one borrowed field (nothing for NULL), keeping the one-entry vector that carries it alive with the
// reference. The context points into the guard, so the guard never moves.
class LogContextField {
      public:
        explicit LogContextField(const char *field) noexcept
            : fields_{const_cast<char *>(field), nullptr}, context_{field ? log_context_new_strv(fields_, false)
                                                                          : nullptr} {}
        LogContextField(const LogContextField &) = delete;
        LogContextField &operator=(const LogContextField &) = delete;
        LogContext *get() const noexcept { return context_.get(); }

      private:
        char *fields_[2];
        LogContextRef context_;
};

#define LOG_CONTEXT_CONCAT_(a, b) a##b
#define LOG_CONTEXT_CONCAT(a, b) LOG_CONTEXT_CONCAT_(a, b)
#define LOG_CONTEXT_UNIQ_NAME LOG_CONTEXT_CONCAT(_log_context_, __COUNTER__)

// Each macro pushes a context until the end of the enclosing scope. A context that could not
// be made (memory exhausted) just leaves the records without its fields.
#define LOG_CONTEXT_PUSH(field) LogContextField LOG_CONTEXT_UNIQ_NAME(field)
#define LOG_CONTEXT_PUSHF(...)                                                                                         \
        LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new_str_consume(log_context_format_field(__VA_ARGS__)))
#define LOG_CONTEXT_PUSH_KEY_VALUE(key, value) LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new(key, value))
#define LOG_CONTEXT_PUSH_STRV(strv) LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new_strv(strv, false))
#define LOG_CONTEXT_PUSH_IOV(iov, n_iov) LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new_iov(iov, n_iov, false))

// As above, handing a heap string, string vector or iovec array (with its buffers) over.
#define LOG_CONTEXT_CONSUME_STR(s) LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new_str_consume(s))
#define LOG_CONTEXT_CONSUME_STRV(strv) LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new_strv_consume(strv))
#define LOG_CONTEXT_CONSUME_IOV(iov, n_iov) LogContextRef LOG_CONTEXT_UNIQ_NAME(log_context_new_iov_consume(iov, n_iov))
#endif
