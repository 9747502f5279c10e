// Loading kernel modules through libkmod, opened at run time.
#include "module-util.h"

#include <errno.h>

#include "dlopen-util.h"
#include "log.h"
#include "owned.h"
#include "proc-cmdline.h"
#include "string-util.h"

// Loads kernel modules, and whatever an alias resolves to, with libkmod bound at run time instead
// of at link time. dlopen_libkmod() fills the sym_ pointers that the libkmod calls go through, so
// they are null until it has succeeded; module_setup_context() runs it first and hands out the
// context that module_load_and_warn() needs. Loading walks the modules of one lookup and turns to
// the kernel command line, through read_kernel_deny_list() and parse_proc_cmdline_item(), only
// once an insertion is refused with EPERM.
decltype(&kmod_list_next) sym_kmod_list_next;
decltype(&kmod_load_resources) sym_kmod_load_resources;
decltype(&kmod_module_get_initstate) sym_kmod_module_get_initstate;
decltype(&kmod_module_get_module) sym_kmod_module_get_module;
decltype(&kmod_module_get_name) sym_kmod_module_get_name;
decltype(&kmod_module_new_from_lookup) sym_kmod_module_new_from_lookup;
decltype(&kmod_module_probe_insert_module) sym_kmod_module_probe_insert_module;
decltype(&kmod_module_unref) sym_kmod_module_unref;
decltype(&kmod_module_unref_list) sym_kmod_module_unref_list;
decltype(&kmod_new) sym_kmod_new;
decltype(&kmod_set_log_fn) sym_kmod_set_log_fn;
decltype(&kmod_unref) sym_kmod_unref;
decltype(&kmod_validate_resources) sym_kmod_validate_resources;

namespace {

// Passed by address to the binding helper, so it is process-wide state shared by all calls of
// dlopen_libkmod().
void *kmod_dl = nullptr;

// Drops the whole list along with the module references it holds. The null check keeps an empty
// owner from calling through the pointer.
void kmod_module_list_release(struct kmod_list *l) {
        if (l)
                sym_kmod_module_unref_list(l);
}
using OwnedKmodList = Owned<struct kmod_list, kmod_module_list_release>;

void kmod_module_release(struct kmod_module *m) {
        if (m)
                sym_kmod_module_unref(m);
}
using OwnedKmodModule = Owned<struct kmod_module, kmod_module_release>;

// The names "module_blacklist=" gives on the kernel command line.
int read_kernel_deny_list(Set **ret) {
        OwnedSetFree deny;
        Set *s = nullptr;
        int r = proc_cmdline_parse(parse_proc_cmdline_item, &s, ProcCmdlineFlags{});
        // The parser may have allocated the set before it failed, so the owner takes it before r
        // is examined; on error it is freed and *ret stays as it was.
        deny.reset(s);
        if (r < 0)
                return r;
        *ret = deny.release();
        return 0;
}

} // namespace

int dlopen_libkmod(void) {
        // The list ends at the nullptr, and a function missing from it keeps a null sym_ pointer
        // even after a successful bind, so a new slot has to be added here too.
        int r = dlopen_many_sym_or_warn_sentinel(
                &kmod_dl, "libkmod.so.2", LOG_DEBUG, DLSYM_ARG(kmod_list_next), DLSYM_ARG(kmod_load_resources),
                DLSYM_ARG(kmod_module_get_initstate), DLSYM_ARG(kmod_module_get_module),
                DLSYM_ARG(kmod_module_get_name), DLSYM_ARG(kmod_module_new_from_lookup),
                DLSYM_ARG(kmod_module_probe_insert_module), DLSYM_ARG(kmod_module_unref),
                DLSYM_ARG(kmod_module_unref_list), DLSYM_ARG(kmod_new), DLSYM_ARG(kmod_set_log_fn),
                DLSYM_ARG(kmod_unref), DLSYM_ARG(kmod_validate_resources), nullptr);
        return r < 0 ? r : 0;
}

void vexmora_kmod_log(void *, int priority, const char *file, int line, const char *fn, const char *format,
                      va_list args) {
        log_internalv(priority, 0, file, line, fn, format, args);
}

// The caller owns the context and gives it back with sym_kmod_unref(). *ret is written on success
// only.
int module_setup_context(struct kmod_ctx **ret) {
        assert_se(ret);
        if (int r = dlopen_libkmod(); r < 0)
                return r;

        struct kmod_ctx *ctx = sym_kmod_new(nullptr, nullptr);
        if (!ctx)
                return -ENOMEM;
        (void) sym_kmod_load_resources(ctx);
        // Loading the indexes beforehand is best effort, as libkmod can also open them at lookup
        // time; messages from that step precede this log function.
        sym_kmod_set_log_fn(ctx, vexmora_kmod_log, nullptr);
        *ret = ctx;
        return 0;
}

// Repeated switches add up in one set: "module_blacklist=a,b module_blacklist=c" leaves a, b and
// c.
int parse_proc_cmdline_item(const char *key, const char *value, void *data) {
        auto **deny = static_cast<Set **>(data);
        assert_se(key);
        assert_se(deny);

        if (!proc_cmdline_key_streq(key, "module_blacklist"))
                return 0;
        if (!value) {
                log_warning("Missing argument for %s= kernel command line switch, ignoring.", key);
                return 0;
        }
        // The set comes into being with the first usable switch, so without one *deny stays null.
        // It owns its strings.
        if (int r = set_ensure_allocated(deny, &string_hash_ops_free); r < 0)
                return r;
        int r = set_put_strsplit(*deny, value, ",", ExtractFlags{});
        return r < 0 ? r : 0;
}

int module_load_and_warn(struct kmod_ctx *ctx, const char *module, bool verbose) {
        assert_se(ctx);
        assert_se(module);

        log_debug("Loading module: %s", module);

        OwnedKmodList modlist;
        struct kmod_list *l = nullptr;
        int r = sym_kmod_module_new_from_lookup(ctx, module, &l);
        modlist.reset(l);
        if (r < 0)
                return log_full_errno(verbose ? LOG_ERR : LOG_DEBUG, r, "Failed to look up module alias '%s': %m",
                                      module);
        // A lookup can succeed and still yield an empty list, so this case needs an error of its
        // own.
        if (!modlist)
                return log_full_errno(verbose ? LOG_ERR : LOG_DEBUG, SYNTHETIC_ERRNO(ENOENT),
                                      "Failed to find module '%s'", module);

        OwnedSetFree deny;
        // A null set is also a valid result of reading the command line, so a separate flag
        // records that it was read, or that reading failed, and keeps it to one attempt per call.
        bool deny_read = false;
        int ret = 0;
        for (struct kmod_list *it = modlist.get(); it; it = sym_kmod_list_next(modlist.get(), it)) {
                // Each step takes its own reference, dropped at the end of the iteration; name
                // belongs to the module and is valid only that long.
                OwnedKmodModule mod{sym_kmod_module_get_module(it)};
                const char *name = sym_kmod_module_get_name(mod.get());

                int state = sym_kmod_module_get_initstate(mod.get());
                if (state == KMOD_MODULE_BUILTIN) {
                        log_full(verbose ? LOG_INFO : LOG_DEBUG, "Module '%s' is built in", name);
                        continue;
                }
                if (state == KMOD_MODULE_LIVE) {
                        log_debug("Module '%s' is already loaded", name);
                        continue;
                }

                int k = sym_kmod_module_probe_insert_module(mod.get(), KMOD_PROBE_APPLY_BLACKLIST, nullptr, nullptr,
                                                            nullptr, nullptr);
                if (k == 0) {
                        log_full(verbose ? LOG_INFO : LOG_DEBUG, "Inserted module '%s'", name);
                        continue;
                }
                // With this flag libkmod reports a module denied by its own configuration by
                // returning the flag itself, a positive value, so 0, the flag and negative errors
                // are the three outcomes.
                if (k == KMOD_PROBE_APPLY_BLACKLIST) {
                        log_full(verbose ? LOG_INFO : LOG_DEBUG, "Module '%s' is deny-listed (by kmod)", name);
                        continue;
                }
                assert_se(k < 0);

                // The kernel answers EPERM for modules on its own deny list but also for other
                // refusals; only a name found on the command line is let pass, the rest are
                // handled as failures below.
                if (k == -EPERM) {
                        if (!deny_read) {
                                Set *s = nullptr;
                                if (int q = read_kernel_deny_list(&s); q < 0)
                                        log_full_errno(verbose ? LOG_WARNING : LOG_DEBUG, q,
                                                       "Failed to parse kernel command line, ignoring: %m");
                                deny.reset(s);
                                deny_read = true;
                        }
                        if (set_contains(deny.get(), name)) {
                                log_full(verbose ? LOG_INFO : LOG_DEBUG, "Module '%s' is deny-listed (by kernel)",
                                         name);
                                continue;
                        }
                }

                // The loop goes on after a failure. Results of -EINVAL, -ENODEV and 0 for three
                // modules return -EINVAL, since ENODEV and ENOENT are logged but never stored.
                int level = !verbose ? LOG_DEBUG : k == -ENODEV ? LOG_NOTICE : k == -ENOENT ? LOG_WARNING : LOG_ERR;
                log_full_errno(level, k, "Failed to insert module '%s': %m", name);
                if (!IN_SET(k, -ENODEV, -ENOENT))
                        ret = k;
        }
        return ret;
}
