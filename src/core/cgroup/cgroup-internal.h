// What the realization files share among themselves.
#pragma once

#include "log.h"

typedef struct Manager Manager;
typedef struct Unit Unit;

#define SPECIAL_ROOT_SLICE "-.slice"
#define SPECIAL_INIT_SCOPE "init.scope"

// Messages about one unit carry its name first.
#define log_unit_full_errno(u, level, error, fmt, ...)                                                                 \
        log_full_errno(level, error, "%s: " fmt, (u)->id __VA_OPT__(, ) __VA_ARGS__)
#define log_unit_debug_errno(u, error, ...) log_unit_full_errno(u, LOG_DEBUG, error, __VA_ARGS__)
#define log_unit_info_errno(u, error, ...) log_unit_full_errno(u, LOG_INFO, error, __VA_ARGS__)
#define log_unit_warning_errno(u, error, ...) log_unit_full_errno(u, LOG_WARNING, error, __VA_ARGS__)
#define log_unit_error_errno(u, error, ...) log_unit_full_errno(u, LOG_ERR, error, __VA_ARGS__)
#define log_unit_debug(u, fmt, ...) log_debug("%s: " fmt, (u)->id __VA_OPT__(, ) __VA_ARGS__)
#define log_unit_warning(u, fmt, ...) log_warning("%s: " fmt, (u)->id __VA_OPT__(, ) __VA_ARGS__)

// The slice the unit is in, or NULL.
Unit *unit_slice(Unit *u);
