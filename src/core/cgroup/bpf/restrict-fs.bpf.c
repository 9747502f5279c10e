// The file-system restriction: opening a file is refused by the magic number of its file system, as the
// entry of the opening task's cgroup lists it.
#include <linux/bpf.h>

#include <bpf/bpf_helpers.h>

#define EPERM 1

// Only the fields read here, placed by the running kernel's type information.
struct super_block {
        unsigned long s_magic;
} __attribute__((preserve_access_index));

struct inode {
        struct super_block *i_sb;
} __attribute__((preserve_access_index));

struct file {
        struct inode *f_inode;
} __attribute__((preserve_access_index));

// Per cgroup id an inner hash map: key 0 says allow list (1) or deny list (0), the other keys are magic numbers.
struct {
        __uint(type, BPF_MAP_TYPE_HASH_OF_MAPS);
        __uint(max_entries, 2048);
        __type(key, __u64);
        __type(value, __u32);
} cgroup_hash SEC(".maps");

SEC("lsm/file_open")
int restrict_filesystems(unsigned long long *ctx) {
        struct file *file = (struct file *) ctx[0];
        int ret = (int) ctx[1];
        if (ret != 0)
                return ret;

        struct inode *inode;
        struct super_block *sb;
        unsigned long magic;
        if (bpf_probe_read_kernel(&inode, sizeof(inode), &file->f_inode) < 0 ||
            bpf_probe_read_kernel(&sb, sizeof(sb), &inode->i_sb) < 0 ||
            bpf_probe_read_kernel(&magic, sizeof(magic), &sb->s_magic) < 0)
                return 0;
        __u32 magic32 = (__u32) magic;

        __u64 cgroup_id = bpf_get_current_cgroup_id();
        void *inner = bpf_map_lookup_elem(&cgroup_hash, &cgroup_id);
        if (!inner)
                return 0;
        __u32 zero = 0;
        __u32 *allow_list = bpf_map_lookup_elem(inner, &zero);
        if (!allow_list)
                return 0;
        int listed = bpf_map_lookup_elem(inner, &magic32) != 0;
        if (*allow_list)
                return listed ? 0 : -EPERM;
        return listed ? -EPERM : 0;
}

char _license[] SEC("license") = "GPL";
