// libbpf links and ring buffers of the resource-control programs: releasing them, whether the kernel links
// cgroup programs, and handing a link's descriptor to the next manager.
#include "bpf-link.h"

#include <errno.h>

#include "fdset.h"
#include "hashmap.h"
#include "log.h"
#include "serialize.h"

struct bpf_link *bpf_link_free(struct bpf_link *link) {
        // A link only exists where libbpf is loaded already.
        if (link)
                (void) sym_bpf_link__destroy(link);
        return nullptr;
}

struct ring_buffer *bpf_ring_buffer_free(struct ring_buffer *rb) {
        if (rb)
                sym_ring_buffer__free(rb);
        return nullptr;
}

bool bpf_can_link_program(struct bpf_program *prog) {
        assert_se(prog);

        if (dlopen_bpf() < 0)
                return false;

        // The kernel looks at the descriptor only once it knows links: an unknown link type fails earlier.
        struct bpf_link *link = sym_bpf_program__attach_cgroup(prog, -1);
        int r = bpf_get_error_translated(link);
        if (r == 0)
                bpf_link_free(link);
        return r == -EBADF;
}

bool bpf_can_link_lsm_program(struct bpf_program *prog) {
        assert_se(prog);

        if (dlopen_bpf() < 0)
                return false;
        struct bpf_link *link = sym_bpf_program__attach_lsm(prog);
        if (bpf_get_error_translated(link) != 0)
                return false;
        bpf_link_free(link);
        return true;
}

int bpf_serialize_link(FILE *f, FDSet *fds, const char *key, struct bpf_link *link) {
        assert_se(key);

        if (!link)
                return -ENOENT;
        if (bpf_get_error_translated(link) != 0)
                return -EINVAL;
        return serialize_fd(f, fds, key, sym_bpf_link__fd(link));
}

int bpf_serialize_link_fds(FILE *f, FDSet *fds, FDSet *links, const char *const keys[], size_t n_keys) {
        assert_se(keys);
        assert_se(n_keys > 0);

        Iterator i = ITERATOR_FIRST;
        size_t n = 0;
        for (int fd; (fd = fdset_iterate(links, &i)) >= 0; n++)
                if (int r = serialize_fd(f, fds, keys[n % n_keys], fd); r < 0)
                        return r;
        return 0;
}
