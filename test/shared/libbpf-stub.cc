// A stand-in for the 0.x releases of libbpf (built as libbpf.so.0): every function the loader binds from them,
// none that only 1.x has. Nothing here does anything but bpf_create_map, which says who it is.
#include "bpf-dlopen.h"

extern "C" {

// Gives fixed answers that depend on no argument and keeps no state, so calls may come in any
// order. Status calls report 0 for success, descriptors are -1 and returned pointers are null. The
// 4242 from bpf_create_map lets a caller recognise that this library was the one reached. C
// linkage keeps the symbol names plain, so they can be looked up by name.
int bpf_create_map(enum bpf_map_type, int, int, int, __u32) {
        return 4242;
}
bool bpf_probe_prog_type(enum bpf_prog_type, __u32) {
        return false;
}

int bpf_link__destroy(struct bpf_link *) {
        return 0;
}
int bpf_link__fd(const struct bpf_link *) {
        return -1;
}
struct bpf_link *bpf_link__open(const char *) {
        return nullptr;
}
int bpf_link__pin(struct bpf_link *, const char *) {
        return 0;
}
int bpf_map__fd(const struct bpf_map *) {
        return -1;
}
const char *bpf_map__name(const struct bpf_map *) {
        return nullptr;
}
int bpf_map__set_inner_map_fd(struct bpf_map *, int) {
        return 0;
}
int bpf_map__set_max_entries(struct bpf_map *, __u32) {
        return 0;
}
int bpf_map__set_pin_path(struct bpf_map *, const char *) {
        return 0;
}
int bpf_map_delete_elem(int, const void *) {
        return 0;
}
int bpf_map_get_fd_by_id(__u32) {
        return -1;
}
// Reports success without writing to the value buffer, so the caller's bytes stay as they were.
int bpf_map_lookup_elem(int, const void *, void *) {
        return 0;
}
int bpf_map_update_elem(int, const void *, const void *, __u64) {
        return 0;
}
int bpf_object__attach_skeleton(struct bpf_object_skeleton *) {
        return 0;
}
void bpf_object__destroy_skeleton(struct bpf_object_skeleton *) {}
void bpf_object__detach_skeleton(struct bpf_object_skeleton *) {}
int bpf_object__load_skeleton(struct bpf_object_skeleton *) {
        return 0;
}
const char *bpf_object__name(const struct bpf_object *) {
        return nullptr;
}
// Succeeds without touching the skeleton, so whatever pointers it holds are still the caller's
// own.
int bpf_object__open_skeleton(struct bpf_object_skeleton *, const struct bpf_object_open_opts *) {
        return 0;
}
int bpf_object__pin_maps(struct bpf_object *, const char *) {
        return 0;
}
struct bpf_link *bpf_program__attach(const struct bpf_program *) {
        return nullptr;
}
struct bpf_link *bpf_program__attach_cgroup(const struct bpf_program *, int) {
        return nullptr;
}
struct bpf_link *bpf_program__attach_lsm(const struct bpf_program *) {
        return nullptr;
}
const char *bpf_program__name(const struct bpf_program *) {
        return nullptr;
}
// Says no error for any pointer, including the null that the attach functions here return.
long libbpf_get_error(const void *) {
        return 0;
}
// The callback isn't kept and so is never called; null stands for no previous one.
libbpf_print_fn_t libbpf_set_print(libbpf_print_fn_t) {
        return nullptr;
}
int ring_buffer__epoll_fd(const struct ring_buffer *) {
        return -1;
}
void ring_buffer__free(struct ring_buffer *) {}
struct ring_buffer *ring_buffer__new(int, ring_buffer_sample_fn, void *, const struct ring_buffer_opts *) {
        return nullptr;
}
int ring_buffer__poll(struct ring_buffer *, int) {
        return 0;
}
}
