// Log contexts: per-thread stacks of extra journal fields that every journal record of the
// thread carries while they are pushed.
#include "log-context.h"

#include <atomic>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "env-util.h"
#include "iovec-util.h"
#include "log.h"
#include "strv.h"

namespace {

// Newest context first.
thread_local LogContext *_log_context = nullptr;
// Sum of the fields of all contexts of the thread: the journal writers size their vectors by it.
thread_local size_t _log_context_num_fields = 0;

// -1 until computed. Threads may race to fill it, but they all compute the same answer.
std::atomic<int> cached_log_context_enabled{-1};

size_t log_context_count_fields(const LogContext *c) {
        return strv_length(c->fields) + c->n_input_iovec + !!c->key;
}

LogContext *log_context_attach(LogContext *c) {
        _log_context_num_fields += log_context_count_fields(c);

        c->log_context_prev = nullptr;
        c->log_context_next = _log_context;
        if (_log_context)
                _log_context->log_context_prev = c;
        _log_context = c;
        return c;
}

void log_context_list_remove(LogContext **_head, LogContext *_item) {
        if (_item->log_context_next)
                _item->log_context_next->log_context_prev = _item->log_context_prev;
        if (_item->log_context_prev)
                _item->log_context_prev->log_context_next = _item->log_context_next;
        else {
                assert_se(*_head == _item);
                *_head = _item->log_context_next;
        }
        _item->log_context_next = _item->log_context_prev = nullptr;
}

void log_context_detach(LogContext *c) {
        // The assertion's text is matched exactly, spacing included.
        // clang-format off
        assert_se(_log_context_num_fields >= strv_length(c->fields) + c->n_input_iovec +!!c->key);
        // clang-format on
        _log_context_num_fields -= log_context_count_fields(c);

        log_context_list_remove(&_log_context, c);
}

void log_context_free(LogContext *c) {
        log_context_detach(c);

        if (c->owned) {
                strv_free(c->fields);
                iovec_array_free(c->input_iovec, c->n_input_iovec);
                free(c->key);
                free(c->value);
        }
        free(c);
}

LogContext *log_context_push(const LogContext &content) {
        auto *c = static_cast<LogContext *>(calloc(1, sizeof(LogContext)));
        if (!c)
                return nullptr;
        *c = content;
        c->n_ref = 1;
        return log_context_attach(c);
}

} // namespace

LogContext *log_context_new(const char *key, const char *value) {
        assert_se(key);
        size_t l = strlen(key);
        assert_message_se(l > 0 && key[l - 1] == '=', "endswith(key, \"=\")");
        assert_se(value);

        // Identity, not equal text: the same field pushed again by nested code is shared.
        for (LogContext *i = _log_context; i; i = i->log_context_next)
                if (i->key == key && i->value == value)
                        return log_context_ref(i);

        return log_context_push({.key = const_cast<char *>(key), .value = const_cast<char *>(value)});
}

LogContext *log_context_new_strv(char **fields, bool owned) {
        if (!fields)
                return nullptr;

        for (LogContext *i = _log_context; i; i = i->log_context_next)
                if (i->fields == fields) {
                        // The pushed context already owns or borrows this vector.
                        assert_se(!owned);
                        return log_context_ref(i);
                }

        return log_context_push({.fields = fields, .owned = owned});
}

LogContext *log_context_new_iov(const struct iovec *input_iovec, size_t n_input_iovec, bool owned) {
        if (!input_iovec || n_input_iovec == 0)
                return nullptr;

        for (LogContext *i = _log_context; i; i = i->log_context_next)
                if (i->input_iovec == input_iovec && i->n_input_iovec == n_input_iovec) {
                        assert_se(!owned);
                        return log_context_ref(i);
                }

        return log_context_push({.input_iovec = const_cast<struct iovec *>(input_iovec),
                                 .n_input_iovec = n_input_iovec,
                                 .owned = owned});
}

LogContext *log_context_new_strv_consume(char **fields) {
        LogContext *c = log_context_new_strv(fields, true);
        if (!c)
                strv_free(fields);
        return c;
}

LogContext *log_context_new_iov_consume(struct iovec *input_iovec, size_t n_input_iovec) {
        LogContext *c = log_context_new_iov(input_iovec, n_input_iovec, true);
        // A NULL array has nothing to free, whatever count came with it.
        if (!c && input_iovec)
                iovec_array_free(input_iovec, n_input_iovec);
        return c;
}

LogContext *log_context_ref(LogContext *p) {
        if (!p)
                return nullptr;

        unsigned *q = &p->n_ref;
        assert_se(*q > 0);
        assert_se(*q < UINT_MAX);
        (*q)++;
        return p;
}

LogContext *log_context_unref(LogContext *p) {
        if (!p)
                return nullptr;

        assert_se(p->n_ref > 0);
        if (--p->n_ref == 0)
                log_context_free(p);
        return nullptr;
}

void log_context_unrefp(LogContext **p) {
        assert_se(p);
        *p = log_context_unref(*p);
}

size_t log_context_num_contexts(void) {
        size_t n = 0;
        for (LogContext *i = _log_context; i; i = i->log_context_next)
                n++;
        return n;
}

size_t log_context_num_fields(void) {
        return _log_context_num_fields;
}

bool log_context_enabled(void) {
        if (log_get_max_level() >= LOG_DEBUG)
                return true;

        int cached = cached_log_context_enabled.load(std::memory_order_relaxed);
        if (cached >= 0)
                return cached;

        int r = secure_getenv_bool("VEXMORA_ENABLE_LOG_CONTEXT");
        if (r < 0 && r != -ENXIO)
                (void) log_debug_errno(r, "Failed to parse $VEXMORA_ENABLE_LOG_CONTEXT, ignoring: %m");

        cached_log_context_enabled.store(r > 0, std::memory_order_relaxed);
        return r > 0;
}

void log_do_context(struct iovec *iovec, size_t iovec_len, size_t *n) {
        assert_se(iovec);
        assert_se(n);

        // Newest first, and the first field that does not fit ends the walk: a record never
        // carries an older context's field in place of a newer one's.
        for (LogContext *c = _log_context; c; c = c->log_context_next) {
                for (char *s : strv_range(c->fields)) {
                        if (*n + 2 >= iovec_len)
                                return;
                        iovec[(*n)++] = IOVEC_MAKE_STRING(s);
                        iovec[(*n)++] = IOVEC_MAKE_STRING("\n");
                }

                for (size_t i = 0; i < c->n_input_iovec; i++) {
                        if (*n + 2 >= iovec_len)
                                return;
                        iovec[(*n)++] = c->input_iovec[i];
                        iovec[(*n)++] = IOVEC_MAKE_STRING("\n");
                }

                if (c->key && c->value) {
                        if (*n + 3 >= iovec_len)
                                return;
                        iovec[(*n)++] = IOVEC_MAKE_STRING(c->key);
                        iovec[(*n)++] = IOVEC_MAKE_STRING(c->value);
                        iovec[(*n)++] = IOVEC_MAKE_STRING("\n");
                }
        }
}
