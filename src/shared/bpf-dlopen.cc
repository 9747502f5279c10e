// libbpf, opened at run time: loading either soname, binding the slots, and libbpf's messages in our log.
#include "bpf-dlopen.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>

#include "dlopen-util.h"
#include "log.h"

// Holds the process-wide function pointers through which libbpf is called, so that a program can
// start on a system without the library. decltype takes only the type of each prototype, which
// leaves no link-time reference to libbpf. As globals the pointers start out null; dlopen_bpf()
// opens a library and fills them by name, first those that depend on the soname, then those common
// to both. Its last step hands bpf_print_func to libbpf, which calls it for messages from then on.
// bpf_get_error_translated() calls through one of the pointers, so dlopen_bpf() has to succeed
// first.
decltype(&bpf_map_create) sym_bpf_map_create;
decltype(&libbpf_probe_bpf_prog_type) sym_libbpf_probe_bpf_prog_type;
decltype(&bpf_object__next_map) sym_bpf_object__next_map;
decltype(&bpf_create_map) sym_bpf_create_map;
decltype(&bpf_probe_prog_type) sym_bpf_probe_prog_type;

// The slots from here down are looked up in whichever library was opened, so after dlopen_bpf()
// has returned 0 they are set with either soname.
decltype(&bpf_link__destroy) sym_bpf_link__destroy;
decltype(&bpf_link__fd) sym_bpf_link__fd;
decltype(&bpf_link__open) sym_bpf_link__open;
decltype(&bpf_link__pin) sym_bpf_link__pin;
decltype(&bpf_map__fd) sym_bpf_map__fd;
decltype(&bpf_map__name) sym_bpf_map__name;
decltype(&bpf_map__set_inner_map_fd) sym_bpf_map__set_inner_map_fd;
decltype(&bpf_map__set_max_entries) sym_bpf_map__set_max_entries;
decltype(&bpf_map__set_pin_path) sym_bpf_map__set_pin_path;
decltype(&bpf_map_delete_elem) sym_bpf_map_delete_elem;
decltype(&bpf_map_get_fd_by_id) sym_bpf_map_get_fd_by_id;
decltype(&bpf_map_lookup_elem) sym_bpf_map_lookup_elem;
decltype(&bpf_map_update_elem) sym_bpf_map_update_elem;
decltype(&bpf_object__attach_skeleton) sym_bpf_object__attach_skeleton;
decltype(&bpf_object__destroy_skeleton) sym_bpf_object__destroy_skeleton;
decltype(&bpf_object__detach_skeleton) sym_bpf_object__detach_skeleton;
decltype(&bpf_object__load_skeleton) sym_bpf_object__load_skeleton;
decltype(&bpf_object__name) sym_bpf_object__name;
decltype(&bpf_object__open_skeleton) sym_bpf_object__open_skeleton;
decltype(&bpf_object__pin_maps) sym_bpf_object__pin_maps;
decltype(&bpf_program__attach) sym_bpf_program__attach;
decltype(&bpf_program__attach_cgroup) sym_bpf_program__attach_cgroup;
decltype(&bpf_program__attach_lsm) sym_bpf_program__attach_lsm;
decltype(&bpf_program__name) sym_bpf_program__name;
decltype(&libbpf_get_error) sym_libbpf_get_error;
decltype(&libbpf_set_print) sym_libbpf_set_print;
decltype(&ring_buffer__epoll_fd) sym_ring_buffer__epoll_fd;
decltype(&ring_buffer__free) sym_ring_buffer__free;
decltype(&ring_buffer__new) sym_ring_buffer__new;
decltype(&ring_buffer__poll) sym_ring_buffer__poll;

namespace {

// The kernel's internal "not supported" code, which leaks out of some bpf() paths.
constexpr long kKernelENOTSUPP = 524;

// libbpf's own chatter is too much even for debug logs; its warnings and notes are not worth more.
int bpf_print_func(enum libbpf_print_level level, const char *format, va_list ap) {
        if (level == LIBBPF_DEBUG)
                return 0;
        // Whatever level libbpf gave the message, it is logged at LOG_DEBUG. File, line and
        // function name this callback, not the place in libbpf that spoke.
        return log_internalv(LOG_DEBUG, errno, PROJECT_FILE, __LINE__, __func__, format, ap);
}

} // namespace

int dlopen_bpf(void) {
        const char *soname = "libbpf.so.1";
        // RTLD_NOW resolves the library's own symbols at once, so a libbpf with missing
        // dependencies fails here and not in some later call. RTLD_NODELETE keeps it mapped, so
        // the addresses in the slots stay valid.
        void *dl = dlopen(soname, RTLD_NOW | RTLD_NODELETE);
        int r;
        if (dl) {
                log_debug("Loaded '%s' via dlopen()", soname);
                r = dlsym_many_or_warn_sentinel(dl, LOG_DEBUG, DLSYM_ARG(bpf_map_create),
                                                DLSYM_ARG(libbpf_probe_bpf_prog_type), DLSYM_ARG(bpf_object__next_map),
                                                nullptr);
        } else {
                soname = "libbpf.so.0";
                dl = dlopen(soname, RTLD_NOW | RTLD_NODELETE);
                if (!dl) {
                        // dlerror() describes the latest failure, so the logged text is about
                        // libbpf.so.0. Reading it also clears it, hence the single call.
                        const char *e = dlerror();
                        return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "neither libbpf.so.1 nor libbpf.so.0 are installed: %s",
                                               e ?: "unknown error");
                }
                log_debug("Loaded '%s' via dlopen()", soname);
                r = dlsym_many_or_warn_sentinel(dl, LOG_DEBUG, DLSYM_ARG(bpf_create_map),
                                                DLSYM_ARG(bpf_probe_prog_type), nullptr);
        }
        // A libbpf.so.1 that opens but lacks a function ends the load here; libbpf.so.0 is tried
        // only when opening the newer one fails.
        if (r < 0)
                return r;

        // A new common slot needs a declaration in the header, a definition above and an entry in
        // this list; without the entry it stays null and no error is reported. The closing nullptr
        // ends the variable arguments.
        r = dlsym_many_or_warn_sentinel(
                dl, LOG_DEBUG, DLSYM_ARG(bpf_link__destroy), DLSYM_ARG(bpf_link__fd), DLSYM_ARG(bpf_link__open),
                DLSYM_ARG(bpf_link__pin), DLSYM_ARG(bpf_map__fd), DLSYM_ARG(bpf_map__name),
                DLSYM_ARG(bpf_map__set_inner_map_fd), DLSYM_ARG(bpf_map__set_max_entries),
                DLSYM_ARG(bpf_map__set_pin_path), DLSYM_ARG(bpf_map_delete_elem), DLSYM_ARG(bpf_map_get_fd_by_id),
                DLSYM_ARG(bpf_map_lookup_elem), DLSYM_ARG(bpf_map_update_elem), DLSYM_ARG(bpf_object__attach_skeleton),
                DLSYM_ARG(bpf_object__destroy_skeleton), DLSYM_ARG(bpf_object__detach_skeleton),
                DLSYM_ARG(bpf_object__load_skeleton), DLSYM_ARG(bpf_object__name), DLSYM_ARG(bpf_object__open_skeleton),
                DLSYM_ARG(bpf_object__pin_maps), DLSYM_ARG(bpf_program__attach), DLSYM_ARG(bpf_program__attach_cgroup),
                DLSYM_ARG(bpf_program__attach_lsm), DLSYM_ARG(bpf_program__name), DLSYM_ARG(libbpf_get_error),
                DLSYM_ARG(libbpf_set_print), DLSYM_ARG(ring_buffer__epoll_fd), DLSYM_ARG(ring_buffer__free),
                DLSYM_ARG(ring_buffer__new), DLSYM_ARG(ring_buffer__poll), nullptr);
        if (r < 0)
                return r;

        (void) sym_libbpf_set_print(bpf_print_func);
        return 0;
}

int bpf_get_error_translated(const void *ptr) {
        long r = sym_libbpf_get_error(ptr);
        // For example -524 becomes -EOPNOTSUPP, while 0 for a good pointer and other errors pass
        // through. libbpf 1.x answers a null pointer from errno, so call this straight after the
        // libbpf call that returned it.
        if (r == -kKernelENOTSUPP)
                return -EOPNOTSUPP;
        return static_cast<int>(r);
}
