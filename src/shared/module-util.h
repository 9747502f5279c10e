// Loading kernel modules through libkmod, opened at run time: the function slots, a context whose messages go
// into our log, and loading one module or alias with each outcome told apart.
#pragma once

#include <libkmod.h>
#include <stdarg.h>
#include <stdbool.h>

#include "macro.h"
#include "set.h"

#ifdef __cplusplus
extern "C" {
#endif

// Bound by dlopen_libkmod().
extern decltype(&kmod_list_next) sym_kmod_list_next;
extern decltype(&kmod_load_resources) sym_kmod_load_resources;
extern decltype(&kmod_module_get_initstate) sym_kmod_module_get_initstate;
extern decltype(&kmod_module_get_module) sym_kmod_module_get_module;
extern decltype(&kmod_module_get_name) sym_kmod_module_get_name;
extern decltype(&kmod_module_new_from_lookup) sym_kmod_module_new_from_lookup;
extern decltype(&kmod_module_probe_insert_module) sym_kmod_module_probe_insert_module;
extern decltype(&kmod_module_unref) sym_kmod_module_unref;
extern decltype(&kmod_module_unref_list) sym_kmod_module_unref_list;
extern decltype(&kmod_new) sym_kmod_new;
extern decltype(&kmod_set_log_fn) sym_kmod_set_log_fn;
extern decltype(&kmod_unref) sym_kmod_unref;
extern decltype(&kmod_validate_resources) sym_kmod_validate_resources;

// Binds "libkmod.so.2" and its functions once per process: 0, or the error when either is missing.
int dlopen_libkmod(void);

// A libkmod context with the default configuration, its indexes loaded and its messages in our log.
// The binding's error, or -ENOMEM.
int module_setup_context(struct kmod_ctx **ret);

// libkmod's log function: the message at libkmod's priority and source location.
void vexmora_kmod_log(void *data, int priority, const char *file, int line, const char *fn, const char *format,
                      va_list args) _printf_(6, 0);

// Loads module (a name or an alias) and what it resolves to. Built-in, loaded, inserted and deny-listed
// modules, and insertions failing with ENODEV or ENOENT, count as success; otherwise the error of the last
// module that failed. -ENOENT when the alias resolves to nothing. verbose off keeps every message at debug
// level.
int module_load_and_warn(struct kmod_ctx *ctx, const char *module, bool verbose);

// The kernel command line callback that collects the module names of "module_blacklist=" into *data, a
// Set of strings. 0, or -ENOMEM.
int parse_proc_cmdline_item(const char *key, const char *value, void *data);

#ifdef __cplusplus
}
#endif
