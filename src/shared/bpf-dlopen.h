// libbpf, opened at run time: the function slots that the resource-control code calls through.
#pragma once

#include <bpf/bpf.h>
#include <bpf/libbpf.h>

#ifdef __cplusplus
extern "C" {
#endif

#if LIBBPF_MAJOR_VERSION >= 1
// libbpf 1.0 dropped these from its headers; the prototypes are those of the 0.x releases, whose library is
// still opened when it is the only one installed.
int bpf_create_map(enum bpf_map_type map_type, int key_size, int value_size, int max_entries, __u32 map_flags);
bool bpf_probe_prog_type(enum bpf_prog_type prog_type, __u32 ifindex);
#endif

// Bound only from libbpf.so.1; NULL when libbpf.so.0 was loaded.
extern decltype(&bpf_map_create) sym_bpf_map_create;
extern decltype(&libbpf_probe_bpf_prog_type) sym_libbpf_probe_bpf_prog_type;
extern decltype(&bpf_object__next_map) sym_bpf_object__next_map;
// Bound only from libbpf.so.0, in their place.
extern decltype(&bpf_create_map) sym_bpf_create_map;
extern decltype(&bpf_probe_prog_type) sym_bpf_probe_prog_type;

extern decltype(&bpf_link__destroy) sym_bpf_link__destroy;
extern decltype(&bpf_link__fd) sym_bpf_link__fd;
extern decltype(&bpf_link__open) sym_bpf_link__open;
extern decltype(&bpf_link__pin) sym_bpf_link__pin;
extern decltype(&bpf_map__fd) sym_bpf_map__fd;
extern decltype(&bpf_map__name) sym_bpf_map__name;
extern decltype(&bpf_map__set_inner_map_fd) sym_bpf_map__set_inner_map_fd;
extern decltype(&bpf_map__set_max_entries) sym_bpf_map__set_max_entries;
extern decltype(&bpf_map__set_pin_path) sym_bpf_map__set_pin_path;
extern decltype(&bpf_map_delete_elem) sym_bpf_map_delete_elem;
extern decltype(&bpf_map_get_fd_by_id) sym_bpf_map_get_fd_by_id;
extern decltype(&bpf_map_lookup_elem) sym_bpf_map_lookup_elem;
extern decltype(&bpf_map_update_elem) sym_bpf_map_update_elem;
extern decltype(&bpf_object__attach_skeleton) sym_bpf_object__attach_skeleton;
extern decltype(&bpf_object__destroy_skeleton) sym_bpf_object__destroy_skeleton;
extern decltype(&bpf_object__detach_skeleton) sym_bpf_object__detach_skeleton;
extern decltype(&bpf_object__load_skeleton) sym_bpf_object__load_skeleton;
extern decltype(&bpf_object__name) sym_bpf_object__name;
extern decltype(&bpf_object__open_skeleton) sym_bpf_object__open_skeleton;
extern decltype(&bpf_object__pin_maps) sym_bpf_object__pin_maps;
extern decltype(&bpf_program__attach) sym_bpf_program__attach;
extern decltype(&bpf_program__attach_cgroup) sym_bpf_program__attach_cgroup;
extern decltype(&bpf_program__attach_lsm) sym_bpf_program__attach_lsm;
extern decltype(&bpf_program__name) sym_bpf_program__name;
extern decltype(&libbpf_get_error) sym_libbpf_get_error;
extern decltype(&libbpf_set_print) sym_libbpf_set_print;
extern decltype(&ring_buffer__epoll_fd) sym_ring_buffer__epoll_fd;
extern decltype(&ring_buffer__free) sym_ring_buffer__free;
extern decltype(&ring_buffer__new) sym_ring_buffer__new;
extern decltype(&ring_buffer__poll) sym_ring_buffer__poll;

// Loads libbpf.so.1, else libbpf.so.0, binds the slots above and routes libbpf's messages to the debug log.
// Every call loads and binds again; the library is never unloaded. Returns 0, -EOPNOTSUPP when neither
// library is installed, or -ELIBBAD when one lacks a function (the slots bound before it stay set).
int dlopen_bpf(void);

// libbpf's error for an object pointer it returned, with the kernel-internal ENOTSUPP (524) read as
// -EOPNOTSUPP. Needs dlopen_bpf() to have succeeded.
int bpf_get_error_translated(const void *ptr);

#ifdef __cplusplus
}
#endif
