// Opening, loading and destroying an embedded BPF object through libbpf's skeleton interface, with the
// map and program pointers filled by name; libbpf is reached only through its run-time slots.
#include "bpf-skeleton.h"

#include <errno.h>
#include <stdlib.h>

#include "bpf-link.h"
#include "macro.h"

namespace vx {

// Builds the skeleton by hand: a descriptor of the object plus one array each for maps and
// programs, telling libbpf which name goes to which pointer. The name, the data and the pointer
// targets are stored, not copied, so they must outlive the skeleton.
int bpf_skeleton_open(const char *name, const unsigned char *data, size_t size, struct bpf_object **obj,
                      std::span<const BpfSkeletonMap> maps, std::span<const BpfSkeletonProg> progs,
                      struct bpf_object_skeleton **ret) {
        assert(name);
        assert(data);
        assert(obj);
        assert(ret);

        // The slot is null until libbpf has been loaded, so the loading is tried only then.
        if (!sym_bpf_object__open_skeleton)
                if (int r = dlopen_bpf(); r < 0)
                        return r;

        // libbpf frees the skeleton and both arrays itself when it destroys the object.
        Owned<struct bpf_object_skeleton, free> s{
                // Zeroed, so that map_cnt and prog_cnt start at 0 for the loops below.
                static_cast<struct bpf_object_skeleton *>(calloc(1, sizeof(struct bpf_object_skeleton)))};
        if (!s)
                return -ENOMEM;
        s->sz = sizeof(*s);
        s->name = name;
        s->data = data;
        s->data_sz = size;
        s->obj = obj;
        // The entry sizes tell libbpf how far apart the array elements lie in this build.
        s->map_skel_sz = sizeof(struct bpf_map_skeleton);
        s->prog_skel_sz = sizeof(struct bpf_prog_skeleton);
        Owned<struct bpf_map_skeleton, free> map_skels{
                // One element is the minimum, since calloc may return null for zero elements,
                // which would look like a lack of memory.
                static_cast<struct bpf_map_skeleton *>(calloc(maps.size() ?: 1, sizeof(struct bpf_map_skeleton)))};
        Owned<struct bpf_prog_skeleton, free> prog_skels{
                static_cast<struct bpf_prog_skeleton *>(calloc(progs.size() ?: 1, sizeof(struct bpf_prog_skeleton)))};
        if (!map_skels || !prog_skels)
                return -ENOMEM;
        // From here on s refers to both arrays, but its owner would free only s itself. A return
        // added between this line and the open call would leak them.
        s->maps = map_skels.release();
        s->progs = prog_skels.release();
        for (const BpfSkeletonMap &m : maps)
                s->maps[s->map_cnt++] = {m.name, m.map, m.mmaped};
        for (const BpfSkeletonProg &p : progs)
                s->progs[s->prog_cnt++] = {p.name, p.prog, p.link};

        if (int r = sym_bpf_object__open_skeleton(s.get(), nullptr); r < 0) {
                // Nothing was opened: only the skeleton itself goes.
                *obj = nullptr;
                sym_bpf_object__destroy_skeleton(s.release());
                return r;
        }
        *ret = s.release();
        return 0;
}

// After a failure the skeleton is still the caller's to destroy.
int bpf_skeleton_load(struct bpf_object_skeleton *s) {
        assert(s);
        int r = sym_bpf_object__load_skeleton(s);
        return r < 0 ? r : 0;
}

struct bpf_object_skeleton *bpf_skeleton_destroy(struct bpf_object_skeleton *s) {
        if (s)
                sym_bpf_object__destroy_skeleton(s);
        return nullptr;
}

bool bpf_program_type_supported(enum bpf_prog_type type) {
        if (dlopen_bpf() < 0)
                return false;
        // The two probes answer differently: this one gives 1, 0 or a negative error, and an error
        // counts as unsupported; the other gives a plain yes or no.
        if (sym_libbpf_probe_bpf_prog_type)
                return sym_libbpf_probe_bpf_prog_type(type, nullptr) > 0;
        return sym_bpf_probe_prog_type && sym_bpf_probe_prog_type(type, 0);
}

// The caller owns the link, and *ret is left alone on failure.
int bpf_skeleton_attach_cgroup(struct bpf_program *prog, int cgroup_fd, struct bpf_link **ret) {
        assert(prog);
        assert(ret);
        struct bpf_link *link = sym_bpf_program__attach_cgroup(prog, cgroup_fd);
        if (int r = bpf_get_error_translated(link); r != 0)
                return r;
        *ret = link;
        return 0;
}

} // namespace vx
