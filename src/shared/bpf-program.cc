// Cgroup BPF programs over the bpf(2) system call, and their attachments across re-execution.
#include "bpf-program.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "alloc-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fdset.h"
#include "hexdecoct.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "serialize.h"
#include "set.h"
#include "sha256.h"
#include "string-table.h"
#include "string-util.h"

namespace {

// The record size is that of the headers we are built against: the kernel takes a shorter record as
// zero-filled at the end, and a longer one would have it read past ours.
int bpf_call(int cmd, union bpf_attr *attr) {
        // The meaning of a non-negative result depends on cmd: loading a program, opening a pin
        // and creating a map give a new descriptor that the caller owns.
        long r = syscall(__NR_bpf, cmd, attr, sizeof(union bpf_attr));
        if (r < 0)
                return -errno;
        return static_cast<int>(r);
}

// The kernel's record holds pointers as 64-bit integers. Going through uintptr_t widens a 32-bit
// pointer with zeros: 0x80001000 stays 0x80001000 and is not sign-extended.
uint64_t ptr_to_u64(const void *p) {
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p));
}

// The record is cleared first because the kernel also reads it, taking non-zero counts as requests
// to fill arrays. Fields that an older kernel doesn't know stay zero.
int read_prog_info(int prog_fd, struct bpf_prog_info *info) {
        *info = {};
        union bpf_attr attr = {};
        attr.info.bpf_fd = prog_fd;
        attr.info.info_len = sizeof(*info);
        attr.info.info = ptr_to_u64(info);
        int r = bpf_call(BPF_OBJ_GET_INFO_BY_FD, &attr);
        return r < 0 ? r : 0;
}

// Drops only our record; the kernel's attachment is untouched. A null attached_path is what marks
// a program as unattached, and the type becomes -1 because 0 is a real type, ingress.
void forget_attachment(BPFProgram *p) {
        free(p->attached_path);
        p->attached_path = nullptr;
        p->attached_type = -1;
        p->attached_flags = 0;
}

// Indexed by the kernel's attach type; only the cgroup types have names, and the slots past the kernel's
// last type stay empty.
constexpr const char *const bpf_cgroup_attach_type_table[57] = {
        "ingress", "egress", "sock_create", "sock_ops", nullptr,      nullptr,      "device",     nullptr,
        "bind4",   "bind6",  "connect4",    "connect6", "post_bind4", "post_bind6", "sendmsg4",   "sendmsg6",
        nullptr,   nullptr,  "sysctl",      "recvmsg4", "recvmsg6",   "getsockopt", "setsockopt",
};
// The table goes by position, so a constant with another number would pair a type with the wrong
// name. The names are also written out for the next process, so they must mean the same there.
static_assert(BPF_CGROUP_INET_INGRESS == 0 && BPF_CGROUP_SOCK_OPS == 3 && BPF_CGROUP_DEVICE == 6 &&
              BPF_CGROUP_INET4_BIND == 8 && BPF_CGROUP_UDP6_SENDMSG == 15 && BPF_CGROUP_SYSCTL == 18 &&
              BPF_CGROUP_SETSOCKOPT == 22);

} // namespace

// A type with an empty slot, such as 4, has no name, and bpf_program_serialize_attachment()
// refuses it.
DEFINE_STRING_TABLE_LOOKUP(bpf_cgroup_attach_type, int, bpf_cgroup_attach_type_table)

const HashOps bpf_program_hash_ops = {trivial_hash_func, trivial_compare_func, typed_free<bpf_program_free>, nullptr};

// Builds only the user-space object; the kernel sees nothing until the program is loaded.
int bpf_program_new(uint32_t prog_type, const char *prog_name, BPFProgram **ret) {
        assert_se(ret);

        // The limit counts the terminating zero, so a name may have up to BPF_OBJ_NAME_LEN - 1
        // characters. Longer ones are refused, not cut.
        if (prog_name && strlen(prog_name) >= BPF_OBJ_NAME_LEN)
                return -ENAMETOOLONG;

        OwnedStr name;
        if (prog_name) {
                name.reset(strdup(prog_name));
                if (!name)
                        return -ENOMEM;
        }

        auto *p = static_cast<BPFProgram *>(calloc(1, sizeof(BPFProgram)));
        if (!p)
                return -ENOMEM;
        // The zeros from calloc() won't do here: 0 is a valid descriptor, which bpf_program_free()
        // would close, and also a valid attach type.
        p->kernel_fd = -EBADF;
        p->prog_type = prog_type;
        p->prog_name = TAKE_PTR(name);
        p->attached_type = -1;

        *ret = p;
        return 0;
}

// The type is unknown until the kernel has been asked, so the object starts as
// BPF_PROG_TYPE_UNSPEC. *ret is written only on success.
int bpf_program_new_from_bpffs_path(const char *path, BPFProgram **ret) {
        assert_se(path);
        assert_se(ret);

        OwnedBPFProgram p;
        if (int r = bpf_program_new(BPF_PROG_TYPE_UNSPEC, nullptr, p.put()); r < 0)
                return r;
        if (int r = bpf_program_load_from_bpf_fs(p.get(), path); r < 0)
                return r;

        struct bpf_prog_info info;
        if (int r = read_prog_info(p->kernel_fd, &info); r < 0)
                return r;
        p->prog_type = info.type;

        *ret = TAKE_PTR(p);
        return 0;
}

// Detaching comes first because it needs both kernel_fd and attached_path; closing the descriptor
// alone would leave the program attached, as the cgroup holds its own reference. The result is
// ignored, since -EUNATCH is normal for a program that was never attached or was handed on by
// serialization.
BPFProgram *bpf_program_free(BPFProgram *p) {
        if (!p)
                return nullptr;

        (void) bpf_program_cgroup_detach(p);
        safe_close(p->kernel_fd);
        free(p->prog_name);
        free(p->instructions);
        free(p->attached_path);
        free(p);
        return nullptr;
}

int bpf_program_add_instructions(BPFProgram *p, const struct bpf_insn *instructions, size_t count) {
        assert_se(p);
        assert_se(instructions || count == 0);

        // Once loaded, the kernel runs its own verified copy, and later instructions would not
        // reach it.
        if (p->kernel_fd >= 0)
                return -EBUSY;
        if (count == 0)
                return 0;
        if (!GREEDY_REALLOC_APPEND(&p->instructions, &p->n_instructions, instructions, count))
                return -ENOMEM;
        return 0;
}

// Loading twice is harmless, so bpf_program_cgroup_attach() can call this whether or not the
// caller has loaded the program.
int bpf_program_load_kernel(BPFProgram *p, char *log_buf, size_t log_size) {
        assert_se(p);

        if (p->kernel_fd >= 0) {
                // Callers print the buffer whatever happened: it must not hold an old verifier log.
                if (log_buf && log_size > 0)
                        memset(log_buf, 0, log_size);
                return 0;
        }

        union bpf_attr attr = {};
        attr.prog_type = p->prog_type;
        attr.insns = ptr_to_u64(p->instructions);
        attr.insn_cnt = static_cast<uint32_t>(p->n_instructions);
        // The kernel offers some helper functions only to programs that declare a GPL-compatible
        // licence.
        attr.license = ptr_to_u64("GPL");
        attr.log_buf = ptr_to_u64(log_buf);
        // The verifier log is requested only when there is a buffer. The kernel refuses a size
        // without one, so a null log_buf goes with a log_size of 0.
        attr.log_level = log_buf ? 1 : 0;
        attr.log_size = static_cast<uint32_t>(log_size);
        if (p->prog_name)
                strncpy(attr.prog_name, p->prog_name, BPF_OBJ_NAME_LEN - 1);

        int fd = bpf_call(BPF_PROG_LOAD, &attr);
        if (fd < 0)
                return fd;
        p->kernel_fd = fd;
        return 0;
}

// Takes a new reference to a pinned program; the pin itself stays. prog_type is left alone, and
// bpf_program_new_from_bpffs_path() fills it in afterwards.
int bpf_program_load_from_bpf_fs(BPFProgram *p, const char *path) {
        assert_se(p);
        assert_se(path);

        // Storing a second descriptor would leak the first.
        if (p->kernel_fd >= 0)
                return -EBUSY;

        union bpf_attr attr = {};
        attr.pathname = ptr_to_u64(path);
        int fd = bpf_call(BPF_OBJ_GET, &attr);
        if (fd < 0)
                return fd;
        p->kernel_fd = fd;
        return 0;
}

int bpf_program_cgroup_attach(BPFProgram *p, int type, const char *path, uint32_t flags) {
        assert_se(p);
        assert_se(type >= 0);
        assert_se(path);

        // The two flags exclude each other here: one of them or none passes, both together give
        // -EINVAL.
        if (!IN_SET(flags, 0u, BPF_F_ALLOW_OVERRIDE, BPF_F_ALLOW_MULTI))
                return -EINVAL;

        // An object records one attachment at a time. Repeating a BPF_F_ALLOW_MULTI attachment
        // with the same path and type returns 0 without a system call; another path gives -EBUSY
        // until the program is detached.
        if (p->attached_path) {
                if (!path_equal(p->attached_path, path) || p->attached_type != type || p->attached_flags != flags)
                        return -EBUSY;
                // Overriding replaces what is attached: doing it again is how callers refresh the program.
                if (flags != BPF_F_ALLOW_OVERRIDE)
                        return 0;
        }

        if (int r = bpf_program_load_kernel(p, nullptr, 0); r < 0)
                return r;

        // Copied before the kernel is asked, so that running out of memory cannot leave an
        // attachment we have no record of. It also lets path be p->attached_path itself, which is
        // freed below.
        OwnedStr copy{strdup(path)};
        if (!copy)
                return -ENOMEM;

        OwnedFd fd{open(path, O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
        if (!fd)
                return -errno;

        union bpf_attr attr = {};
        attr.attach_type = static_cast<uint32_t>(type);
        attr.target_fd = static_cast<uint32_t>(fd.get());
        attr.attach_bpf_fd = static_cast<uint32_t>(p->kernel_fd);
        attr.attach_flags = flags;
        if (int r = bpf_call(BPF_PROG_ATTACH, &attr); r < 0)
                return r;

        free(p->attached_path);
        p->attached_path = TAKE_PTR(copy);
        p->attached_type = type;
        p->attached_flags = flags;
        return 0;
}

// When opening the cgroup or detaching fails, the record is kept, so the call can be repeated.
int bpf_program_cgroup_detach(BPFProgram *p) {
        assert_se(p);

        if (!p->attached_path)
                return -EUNATCH;

        OwnedFd fd{open(p->attached_path, O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
        if (!fd) {
                if (errno != ENOENT)
                        return -errno;
                // The cgroup is gone, and the kernel dropped its programs with it.
        } else {
                union bpf_attr attr = {};
                attr.attach_type = static_cast<uint32_t>(p->attached_type);
                attr.target_fd = static_cast<uint32_t>(fd.get());
                // Where several programs share a cgroup, the kernel finds the one to remove by
                // this descriptor, so it must still be open.
                attr.attach_bpf_fd = static_cast<uint32_t>(p->kernel_fd);
                if (int r = bpf_call(BPF_PROG_DETACH, &attr); r < 0)
                        return r;
        }

        forget_attachment(p);
        return 0;
}

// The pin holds its own reference: the program outlives prog_fd until the file is removed.
int bpf_program_pin(int prog_fd, const char *bpffs_path) {
        assert_se(bpffs_path);

        union bpf_attr attr = {};
        attr.pathname = ptr_to_u64(bpffs_path);
        attr.bpf_fd = static_cast<uint32_t>(prog_fd);
        int r = bpf_call(BPF_OBJ_PIN, &attr);
        return r < 0 ? r : 0;
}

int bpf_program_get_id_by_fd(int prog_fd, uint32_t *ret_id) {
        assert_se(ret_id);

        struct bpf_prog_info info;
        if (int r = read_prog_info(prog_fd, &info); r < 0)
                return r;
        *ret_id = info.id;
        return 0;
}

// Returns a new map descriptor that the caller must close, or a negative error. The name is only a
// label, so it is adapted to the kernel's rules instead of being refused.
int bpf_map_new(const char *name, enum bpf_map_type type, size_t key_size, size_t value_size, size_t max_entries,
                uint32_t flags) {
        assert_se(name);

        // The kernel's fields are 32 bits wide: a larger size must not wrap into a small one.
        if (key_size > UINT32_MAX || value_size > UINT32_MAX || max_entries > UINT32_MAX)
                return -EINVAL;

        union bpf_attr attr = {};
        attr.map_type = type;
        attr.key_size = static_cast<uint32_t>(key_size);
        attr.value_size = static_cast<uint32_t>(value_size);
        attr.max_entries = static_cast<uint32_t>(max_entries);
        attr.map_flags = flags;

        // The kernel accepts only these characters in object names.
        static const char allowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.";
        // For example "my-unit" becomes "my_unit". The last byte stays zero from the initialised
        // record.
        for (size_t i = 0; i < BPF_OBJ_NAME_LEN - 1 && name[i]; i++)
                attr.map_name[i] = strchr(allowed, name[i]) ? name[i] : '_';
        // Cut short, names of units alike in their start would be alike: a longer name ends in a hash of the whole.
        if (strlen(name) > BPF_OBJ_NAME_LEN - 1) {
                // With a 16-byte field this is 8 characters, an underscore and 16 - 1 - 8 - 1 = 6
                // hex digits: "foo-bar-baz.service" gives "foo_bar_", "_" and six digits. The hash
                // covers the name before characters are replaced, so names that differ only in
                // those are still told apart.
                constexpr size_t kept = 8, hex = BPF_OBJ_NAME_LEN - 1 - kept - 1;
                uint8_t digest[SHA256_DIGEST_SIZE];
                sha256_direct(name, strlen(name), digest);
                attr.map_name[kept] = '_';
                for (size_t i = 0; i < hex; i++)
                        attr.map_name[kept + 1 + i] = hexchar(digest[i / 2] >> (i % 2 ? 0 : 4));
        }

        return bpf_call(BPF_MAP_CREATE, &attr);
}

// With the flags left at 0 the kernel adds the key or overwrites its value. It reads as many bytes
// from key and value as the map was created with.
int bpf_map_update_element(int fd, const void *key, void *value) {
        union bpf_attr attr = {};
        attr.map_fd = static_cast<uint32_t>(fd);
        attr.key = ptr_to_u64(key);
        attr.value = ptr_to_u64(value);
        int r = bpf_call(BPF_MAP_UPDATE_ELEM, &attr);
        return r < 0 ? r : 0;
}

// The kernel writes a whole value of the map's size, so the buffer must have room for it. An
// absent key gives -ENOENT.
int bpf_map_lookup_element(int fd, const void *key, void *value) {
        union bpf_attr attr = {};
        attr.map_fd = static_cast<uint32_t>(fd);
        attr.key = ptr_to_u64(key);
        attr.value = ptr_to_u64(value);
        int r = bpf_call(BPF_MAP_LOOKUP_ELEM, &attr);
        return r < 0 ? r : 0;
}

// A null or unattached program writes nothing and counts as success. On failure p still owns its
// attachment, because the record is dropped only at the end.
int bpf_program_serialize_attachment(FILE *f, FDSet *fds, const char *key, BPFProgram *p) {
        assert_se(f);
        assert_se(fds);
        assert_se(key);

        if (!p || !p->attached_path)
                return 0;

        // The next process could not read the item back and would leave the attachment unowned.
        const char *type = bpf_cgroup_attach_type_to_string(p->attached_type);
        if (!type)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Cannot serialize BPF attach type %i, it has no name.",
                                       p->attached_type);

        OwnedStr escaped{cescape(p->attached_path)};
        if (!escaped)
                return -ENOMEM;

        // The duplicate goes to the next process while p keeps its own descriptor. An item value
        // looks like "7 egress /some/cgroup", with 7 the number of the duplicate.
        int copy = fdset_put_dup(fds, p->kernel_fd);
        if (copy < 0)
                return log_error_errno(copy, "Failed to add BPF kernel fd to serialize: %m");

        if (int r = serialize_item_format(f, key, "%i %s %s", copy, type, escaped.get()); r < 0)
                return r;

        // The kernel attachment now belongs to the next process: freeing the program here must not detach it.
        forget_attachment(p);
        return 0;
}

// Stops at the first failure: programs written before it have already given up their attachments,
// the rest keep theirs. The objects all stay in the set.
int bpf_program_serialize_attachment_set(FILE *f, FDSet *fds, const char *key, Set *set) {
        for (void *p : set_items(set))
                if (int r = bpf_program_serialize_attachment(f, fds, key, static_cast<BPFProgram *>(p)); r < 0)
                        return r;
        return 0;
}

// Reads back what bpf_program_serialize_attachment() wrote. The text is parsed completely before
// fds is touched, so a malformed item takes no descriptor out of it.
int bpf_program_deserialize_attachment(const char *value, FDSet *fds, BPFProgram **bpfp) {
        assert_se(value);
        assert_se(fds);
        assert_se(bpfp);

        OwnedStr sfd, stype;
        if (int r = extract_first_word(&value, sfd.put(), nullptr, static_cast<ExtractFlags>(0)); r < 0)
                return r;
        if (!sfd)
                return -EINVAL;
        int ifd = parse_fd(sfd.get());
        if (ifd < 0)
                return ifd;

        if (int r = extract_first_word(&value, stype.put(), nullptr, static_cast<ExtractFlags>(0)); r < 0)
                return r;
        if (!stype)
                return -EINVAL;
        int type = bpf_cgroup_attach_type_from_string(stype.get());
        if (type < 0)
                return type;

        // The rest is the path: spaces in it are not escaped.
        if (isempty(value))
                return -EINVAL;
        OwnedStr unescaped;
        if (ssize_t l = cunescape(value, static_cast<CUnescapeFlags>(0), unescaped.put()); l < 0)
                return static_cast<int>(l);

        // From here the descriptor is ours and no longer the set's, so it is held by an owner
        // until the program takes it.
        int fd = fdset_remove(fds, ifd);
        if (fd < 0)
                return fd;
        OwnedFd owned{fd};

        OwnedBPFProgram p;
        if (int r = bpf_program_new(BPF_PROG_TYPE_UNSPEC, nullptr, p.put()); r < 0)
                return r;
        p->kernel_fd = TAKE_FD(owned);
        p->attached_path = TAKE_PTR(unescaped);
        p->attached_type = type;
        // The item carries no flags, and detaching doesn't need them. A later attach compares its
        // own flags with this 0.
        p->attached_flags = 0;

        // The previous program is detached and freed only once its replacement is complete; on an
        // earlier error *bpfp is unchanged. It must therefore be null or a valid program on entry.
        bpf_program_free(*bpfp);
        *bpfp = TAKE_PTR(p);
        return 0;
}

int bpf_program_deserialize_attachment_set(const char *value, FDSet *fds, Set **bpf_set) {
        assert_se(bpf_set);

        OwnedBPFProgram p;
        if (int r = bpf_program_deserialize_attachment(value, fds, p.put()); r < 0)
                return r;
        // The set compares pointers, so two items for the same cgroup are both kept. Ownership is
        // given up only after the insertion; if that fails, p is freed, which also detaches the
        // program.
        if (int r = set_ensure_put(bpf_set, &bpf_program_hash_ops, p.get()); r < 0)
                return r;
        (void) TAKE_PTR(p);
        return 0;
}
