// The logging facility: targets, levels, dispatch to the sinks, settings, assertions
// and configuration syntax messages.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdlib.h>
#include <syslog.h>

#include "macro.h"

struct iovec;
struct signalfd_siginfo;

typedef enum LogTarget {
        LOG_TARGET_CONSOLE,
        LOG_TARGET_KMSG,
        LOG_TARGET_JOURNAL,
        LOG_TARGET_SYSLOG,
        LOG_TARGET_CONSOLE_PREFIXED,
        LOG_TARGET_JOURNAL_OR_KMSG,
        LOG_TARGET_SYSLOG_OR_KMSG,
        LOG_TARGET_AUTO,
        LOG_TARGET_NULL,
        _LOG_TARGET_MAX,
        _LOG_TARGET_INVALID = -EINVAL,
} LogTarget;

// A maximum level that lets nothing through.
#define LOG_NULL (-1)

// An error made up by the caller rather than returned by the kernel: logged without ERRNO=.
#define SYNTHETIC_ERRNO_BIT 0x40000000
#define SYNTHETIC_ERRNO(num) (SYNTHETIC_ERRNO_BIT | abs(num))
#define IS_SYNTHETIC_ERRNO(val) ((((val) >> 30) == 1))
#define ERRNO_VALUE(val) (abs(val) & ~SYNTHETIC_ERRNO_BIT)

// Signature of the callback that observes configuration syntax messages.
typedef void (*log_syntax_callback_t)(const char *unit, int level, void *userdata);

#ifdef __cplusplus
extern "C" {
#endif

const char *log_target_to_string(LogTarget target) _const_;
LogTarget log_target_from_string(const char *s) _pure_;

void log_set_target(LogTarget target);
LogTarget log_get_target(void) _pure_;
void log_set_target_and_open(LogTarget target);
// Returns the previous maximum level.
int log_set_max_level(int level);
int log_get_max_level(void) _pure_;
void log_set_facility(int facility);
void log_set_upgrade_syslog_to_journal(bool b);
void log_set_always_reopen_console(bool b);
void log_set_open_when_needed(bool b);
void log_set_prohibit_ipc(bool b);
void log_show_color(bool b);
bool log_get_show_color(void) _pure_;
void log_show_location(bool b);
bool log_get_show_location(void) _pure_;
void log_show_time(bool b);
bool log_get_show_time(void) _pure_;
void log_show_tid(bool b);
bool log_get_show_tid(void) _pure_;
void log_settle_target(void);
int log_emergency_level(void);
// Sets the calling thread's object prefix; returns the previous one.
const char *_log_set_prefix(const char *prefix, bool force);

// Returns 0 or a negative errno (only when the console can't be reopened).
int log_open(void);
void log_close(void);
void log_forget_fds(void);
int log_dup_console(void);
bool log_on_console(void) _pure_;
bool stderr_is_journal(void);

int log_dispatch_internal(int level, int error, const char *file, int line, const char *func, const char *object_field,
                          const char *object, const char *extra_field, const char *extra, char *buffer);
int log_internal(int level, int error, const char *file, int line, const char *func, const char *format, ...)
        _printf_(6, 7);
int log_internalv(int level, int error, const char *file, int line, const char *func, const char *format, va_list ap)
        _printf_(6, 0);
int log_object_internal(int level, int error, const char *file, int line, const char *func, const char *object_field,
                        const char *object, const char *extra_field, const char *extra, const char *format, ...)
        _printf_(10, 11);
int log_object_internalv(int level, int error, const char *file, int line, const char *func, const char *object_field,
                         const char *object, const char *extra_field, const char *extra, const char *format, va_list ap)
        _printf_(10, 0);
int log_dump_internal(int level, int error, const char *file, int line, const char *func, char *buffer);
int log_struct_internal(int level, int error, const char *file, int line, const char *func, const char *format, ...)
        _printf_(6, 0) _sentinel_;
int log_struct_iovec_internal(int level, int error, const char *file, int line, const char *func,
                              const struct iovec *input_iovec, size_t n_input_iovec);
// Returns 0, or -EINVAL when a field can't be formatted; the caller frees the new entries.
int log_format_iovec(struct iovec *iovec, size_t iovec_len, size_t *n, bool newline_separator, int error,
                     const char *format, va_list ap) _printf_(6, 0);

// Settings from text, the environment and the kernel command line.
int log_set_target_from_string(const char *e);
int log_set_max_level_from_string(const char *e);
int log_max_levels_to_string(int level, char **ret);
int log_show_color_from_string(const char *e);
int log_show_location_from_string(const char *e);
int log_show_time_from_string(const char *e);
int log_show_tid_from_string(const char *e);
void log_parse_environment(void);
void log_parse_environment_variables(void);
void log_setup(void);

_noreturn_ void log_assert_failed(const char *text, const char *file, int line, const char *func);
_noreturn_ void log_assert_failed_unreachable(const char *file, int line, const char *func);
void log_assert_failed_return(const char *text, const char *file, int line, const char *func);
void log_set_assert_return_is_critical(bool b);
bool log_get_assert_return_is_critical(void) _pure_;

int log_oom_internal(int level, const char *file, int line, const char *func);
void log_received_signal(int level, const struct signalfd_siginfo *si);

void set_log_syntax_callback(log_syntax_callback_t cb, void *userdata);
int log_syntax_internal(const char *unit, int level, const char *config_file, unsigned config_line, int error,
                        const char *file, int line, const char *func, const char *format, ...) _printf_(9, 10);
int log_syntax_invalid_utf8_internal(const char *unit, int level, const char *config_file, unsigned config_line,
                                     const char *file, int line, const char *func, const char *rvalue);
int log_syntax_parse_error_internal(const char *unit, const char *config_file, unsigned config_line, int error,
                                    bool critical, const char *file, int line, const char *func, const char *lvalue,
                                    const char *rvalue);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
// Shared by the dispatch and the settings halves of the facility; not part of the interface.
int log_target_max_level_get(LogTarget target);
void log_target_max_level_set(LogTarget target, int level);
void log_set_ratelimit_kmsg(bool b);
bool log_show_color_unset(void);
#endif

// Hard assertions log and abort; soft assertions log at debug level and make the caller
// return an error.
#define assert_se(expr)                                                                                                \
        do {                                                                                                           \
                if (_unlikely_(!(expr)))                                                                               \
                        log_assert_failed(#expr, PROJECT_FILE, __LINE__, __func__);                                    \
        } while (false)
#define assert_message_se(expr, message)                                                                               \
        do {                                                                                                           \
                if (_unlikely_(!(expr)))                                                                               \
                        log_assert_failed(message, PROJECT_FILE, __LINE__, __func__);                                  \
        } while (false)
#define assert_not_reached() log_assert_failed_unreachable(PROJECT_FILE, __LINE__, __func__)
#define assert_return(expr, r)                                                                                         \
        do {                                                                                                           \
                if (_unlikely_(!(expr))) {                                                                             \
                        log_assert_failed_return(#expr, PROJECT_FILE, __LINE__, __func__);                             \
                        return (r);                                                                                    \
                }                                                                                                      \
        } while (false)

// The level test comes first so that disabled messages cost one comparison.
#define log_full_errno(level, error, ...)                                                                              \
        ({                                                                                                             \
                int _level = (level), _e = (error);                                                                    \
                (log_get_max_level() >= LOG_PRI(_level))                                                               \
                        ? log_internal(_level, _e, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__)                      \
                        : -ERRNO_VALUE(_e);                                                                            \
        })
#define log_full(level, ...) ((void) log_internal(level, 0, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__))

#define log_debug(...) log_full(LOG_DEBUG, __VA_ARGS__)
#define log_info(...) log_full(LOG_INFO, __VA_ARGS__)
#define log_notice(...) log_full(LOG_NOTICE, __VA_ARGS__)
#define log_warning(...) log_full(LOG_WARNING, __VA_ARGS__)
#define log_error(...) log_full(LOG_ERR, __VA_ARGS__)
#define log_emergency(...) log_full(log_emergency_level(), __VA_ARGS__)

#define log_debug_errno(error, ...) log_full_errno(LOG_DEBUG, error, __VA_ARGS__)
#define log_info_errno(error, ...) log_full_errno(LOG_INFO, error, __VA_ARGS__)
#define log_notice_errno(error, ...) log_full_errno(LOG_NOTICE, error, __VA_ARGS__)
#define log_warning_errno(error, ...) log_full_errno(LOG_WARNING, error, __VA_ARGS__)
#define log_error_errno(error, ...) log_full_errno(LOG_ERR, error, __VA_ARGS__)
#define log_emergency_errno(error, ...) log_full_errno(log_emergency_level(), error, __VA_ARGS__)

#define log_oom() log_oom_internal(LOG_ERR, PROJECT_FILE, __LINE__, __func__)
#define log_oom_debug() log_oom_internal(LOG_DEBUG, PROJECT_FILE, __LINE__, __func__)

#define log_struct_errno(level, error, ...)                                                                            \
        log_struct_internal(level, error, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__,                               \
                            static_cast<const char *>(nullptr))
#define log_struct(level, ...) log_struct_errno(level, 0, __VA_ARGS__)
#define log_struct_iovec_errno(level, error, iovec, n_iovec)                                                           \
        log_struct_iovec_internal(level, error, PROJECT_FILE, __LINE__, __func__, iovec, n_iovec)
#define LOG_MESSAGE(fmt, ...) "MESSAGE=" fmt, ##__VA_ARGS__
#define LOG_MESSAGE_ID(x) "MESSAGE_ID=" x

// Always reaches log_syntax_internal: the syntax callback sees filtered messages too.
#define log_syntax(unit, level, config_file, config_line, error, ...)                                                  \
        log_syntax_internal(unit, level, config_file, config_line, error, PROJECT_FILE, __LINE__, __func__, __VA_ARGS__)
#define log_syntax_invalid_utf8(unit, level, config_file, config_line, rvalue)                                         \
        log_syntax_invalid_utf8_internal(unit, level, config_file, config_line, PROJECT_FILE, __LINE__, __func__,      \
                                         rvalue)
#define log_syntax_parse_error_full(unit, config_file, config_line, error, critical, lvalue, rvalue)                   \
        log_syntax_parse_error_internal(unit, config_file, config_line, error, critical, PROJECT_FILE, __LINE__,       \
                                        __func__, lvalue, rvalue)
#define log_syntax_parse_error(unit, config_file, config_line, error, lvalue, rvalue)                                  \
        log_syntax_parse_error_full(unit, config_file, config_line, error, false, lvalue, rvalue)
