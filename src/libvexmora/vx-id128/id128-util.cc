// 128-bit identifiers inside the library: ID files, the text-form checks, digests and the hash
// operations of tables keyed by IDs.
#include "id128-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "chase.h"
#include "fd-util.h"
#include "hexdecoct.h"
#include "io-util.h"
#include "log.h"
#include "namespace-util.h"
#include "path-util.h"
#include "process-util.h"
#include "sha256.h"
#include "stat-util.h"
#include "string-util.h"
#include "sync-util.h"
#include "virt.h"

bool id128_is_valid(const char *s) {
        size_t l = strlen(s);
        if (l == 32) {
                for (size_t i = 0; i < l; i++)
                        if (unhexchar(s[i]) < 0)
                                return false;
                return true;
        }
        if (l == 36) {
                for (size_t i = 0; i < l; i++) {
                        bool dash = IN_SET(i, 8u, 13u, 18u, 23u);
                        if (dash ? s[i] != '-' : unhexchar(s[i]) < 0)
                                return false;
                }
                return true;
        }
        return false;
}

int id128_from_string_nonzero(const char *s, vx_id128_t *ret) {
        vx_id128_t id;
        if (int r = vx_id128_from_string(s, &id); r < 0)
                return r;
        if (vx_id128_is_null(id))
                return -ENXIO;
        if (ret)
                *ret = id;
        return 0;
}

namespace {

// The rules of an ID file applied to the l bytes read into buffer (room for one byte more).
int id128_parse_buffer(char *buffer, size_t l, Id128Flag f, vx_id128_t *ret) {
        switch (l) {
        case 0:
                return -ENOMEDIUM;
        case 13:
        case 14:
                // A machine-ID file that first boot has not filled in yet.
                return memcmp(buffer, "uninitialized\n", l) == 0 ? -ENOPKG : -EINVAL;
        case 33:
                if (buffer[32] != '\n')
                        return -EUCLEAN;
                [[fallthrough]];
        case 32:
                if (!FLAGS_SET(f, ID128_FORMAT_PLAIN))
                        return -EUCLEAN;
                buffer[32] = 0;
                break;
        case 37:
                if (buffer[36] != '\n')
                        return -EUCLEAN;
                [[fallthrough]];
        case 36:
                if (!FLAGS_SET(f, ID128_FORMAT_UUID))
                        return -EUCLEAN;
                buffer[36] = 0;
                break;
        default:
                return -EUCLEAN;
        }

        vx_id128_t id;
        if (vx_id128_from_string(buffer, &id) < 0)
                return -EUCLEAN;
        if (FLAGS_SET(f, ID128_FORBID_NULL) && vx_id128_is_null(id))
                return -ENOMEDIUM;

        if (ret)
                *ret = id;
        return 0;
}

// The longest valid content is the UUID form and a newline; one byte more tells "too long".
constexpr size_t ID128_READ_MAX = 38;

} // namespace

int id128_read_fd(int fd, Id128Flag f, vx_id128_t *ret) {
        assert_return(fd >= 0, -EBADF);

        char buffer[ID128_READ_MAX];
        ssize_t l = loop_read(fd, buffer, sizeof buffer, false);
        if (l < 0)
                return static_cast<int>(l);
        return id128_parse_buffer(buffer, static_cast<size_t>(l), f, ret);
}

int id128_read_at(int dir_fd, const char *path, Id128Flag f, vx_id128_t *ret) {
        assert_return(dir_fd >= 0 || dir_fd == AT_FDCWD, -EBADF);
        assert_return(path, -EINVAL);

        OwnedFd fd{openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                return -errno;
        return id128_read_fd(fd.get(), f, ret);
}

int id128_write_fd(int fd, Id128Flag f, vx_id128_t id) {
        assert_return(fd >= 0, -EBADF);
        Id128Flag format = f & ID128_FORMAT_ANY;
        assert_se(IN_SET(format, ID128_FORMAT_PLAIN, ID128_FORMAT_UUID));

        if (FLAGS_SET(f, ID128_FORBID_NULL) && vx_id128_is_null(id))
                return -ENOMEDIUM;

        char buffer[VX_ID128_UUID_STRING_MAX + 1];
        size_t n;
        if (format == ID128_FORMAT_PLAIN) {
                vx_id128_to_string(id, buffer);
                n = VX_ID128_STRING_MAX - 1;
        } else {
                vx_id128_to_uuid_string(id, buffer);
                n = VX_ID128_UUID_STRING_MAX - 1;
        }
        buffer[n++] = '\n';

        if (int r = loop_write(fd, buffer, n); r < 0)
                return r;
        if (FLAGS_SET(f, ID128_SYNC_AFTER_WRITE))
                return fsync_full(fd);
        return 0;
}

int id128_write_at(int dir_fd, const char *path, Id128Flag f, vx_id128_t id) {
        assert_return(dir_fd >= 0 || dir_fd == AT_FDCWD, -EBADF);
        assert_return(path, -EINVAL);

        OwnedFd fd{openat(dir_fd, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0444)};
        if (!fd)
                return -errno;
        return id128_write_fd(fd.get(), f, id);
}

int id128_get_machine_at(int rfd, vx_id128_t *ret) {
        assert_return(rfd >= 0 || rfd == AT_FDCWD, -EBADF);

        if (rfd == AT_FDCWD)
                return vx_id128_get_machine(ret);
        int r = path_is_root_at(rfd, nullptr);
        if (r < 0)
                return r;
        if (r > 0)
                return vx_id128_get_machine(ret);

        // Symbolic links in the tree cannot lead out of it.
        int k = chase_and_openat(rfd, "/etc/machine-id", CHASE_AT_RESOLVE_IN_ROOT, O_RDONLY | O_CLOEXEC | O_NOCTTY,
                                 nullptr);
        if (k < 0)
                return k;
        OwnedFd fd{k};
        return id128_read_fd(fd.get(), ID128_FORMAT_PLAIN | ID128_FORBID_NULL, ret);
}

int id128_get_machine(const char *root, vx_id128_t *ret) {
        if (empty_or_root(root))
                return vx_id128_get_machine(ret);

        OwnedFd rfd{open(root, O_PATH | O_DIRECTORY | O_CLOEXEC)};
        if (!rfd)
                return -errno;
        return id128_get_machine_at(rfd.get(), ret);
}

int id128_get_boot(vx_id128_t *ret) {
        int r = id128_read_at(AT_FDCWD, "/proc/sys/kernel/random/boot_id", ID128_FORMAT_UUID | ID128_FORBID_NULL, ret);
        if (r == -ENOENT && proc_mounted() == 0)
                return -ENOSYS;
        return r;
}

namespace {

// A product UUID file: the UUID form, and also with a device-tree string property's terminating NUL.
int read_product_uuid(const char *path, vx_id128_t *ret) {
        OwnedFd fd{open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY)};
        if (!fd)
                return -errno;

        char buffer[ID128_READ_MAX];
        ssize_t l = loop_read(fd.get(), buffer, sizeof buffer, false);
        if (l < 0)
                return static_cast<int>(l);
        if (l > 0 && buffer[l - 1] == 0)
                l--;
        return id128_parse_buffer(buffer, static_cast<size_t>(l), ID128_FORMAT_UUID, ret);
}

bool id128_is_all_ones(vx_id128_t id) {
        return id.qwords[0] == UINT64_MAX && id.qwords[1] == UINT64_MAX;
}

} // namespace

int id128_get_product(vx_id128_t *ret) {
        // What a container sees there describes the host's hardware, not its own.
        Virtualization v = detect_container();
        if (v < 0)
                return v;
        if (v != VIRTUALIZATION_NONE)
                return -ENOENT;

        static const char *const sources[] = {
                "/sys/class/dmi/id/product_uuid",
                "/proc/device-tree/vm,uuid",
                "/sys/hypervisor/uuid",
        };
        for (const char *path : sources) {
                vx_id128_t id;
                int r = read_product_uuid(path, &id);
                if (r == -ENOENT)
                        continue;
                if (r < 0)
                        return r;
                // Firmware that leaves the field unset fills it with either pattern.
                if (vx_id128_is_null(id) || id128_is_all_ones(id))
                        return -EADDRNOTAVAIL;
                if (ret)
                        *ret = id;
                return 0;
        }
        return -ENOENT;
}

int id128_get_boot_for_machine(const char *machine, vx_id128_t *ret) {
        if (isempty(machine))
                return vx_id128_get_boot(ret);

        pid_t leader;
        if (int r = container_get_leader(machine, &leader); r < 0)
                return r;

        OwnedFd pidns, mntns, root;
        if (int r = namespace_open(leader, pidns.put(), mntns.put(), nullptr, nullptr, root.put()); r < 0)
                return r;

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
                return -errno;
        OwnedFd ours{pair[0]}, theirs{pair[1]};

        pid_t child;
        int r = namespace_fork("(vx-bootidns)", "(vx-bootid)", nullptr, 0, FORK_RESET_SIGNALS | FORK_DEATHSIG_SIGKILL,
                               pidns.get(), mntns.get(), -EBADF, -EBADF, root.get(), &child);
        if (r < 0)
                return r;
        if (r == 0) {
                ours.reset();
                // Read afresh: a cached boot ID would be the one of the host this process was forked from.
                vx_id128_t id;
                if (id128_get_boot(&id) < 0)
                        _exit(EXIT_FAILURE);
                ssize_t k = send(theirs.get(), &id, sizeof id, MSG_NOSIGNAL);
                _exit(k == static_cast<ssize_t>(sizeof id) ? EXIT_SUCCESS : EXIT_FAILURE);
        }

        theirs.reset();
        r = wait_for_terminate_and_check("(vx-bootidns)", child, static_cast<WaitFlags>(0));
        if (r < 0)
                return r;
        if (r != EXIT_SUCCESS)
                return -EIO;

        vx_id128_t id;
        ssize_t k = recv(ours.get(), &id, sizeof id, MSG_DONTWAIT);
        if (k != static_cast<ssize_t>(sizeof id) || vx_id128_is_null(id))
                return -EIO;
        if (ret)
                *ret = id;
        return 0;
}

vx_id128_t id128_digest(const void *data, size_t size) {
        if (size == SIZE_MAX)
                size = strlen(static_cast<const char *>(data));

        uint8_t h[SHA256_DIGEST_SIZE];
        sha256_direct(data, size, h);
        vx_id128_t id;
        memcpy(id.bytes, h, sizeof id.bytes);
        return id128_make_v4_uuid(id);
}

namespace {

void id128_hash_func(const vx_id128_t *p, SipHash *state) {
        siphash24_compress(p->bytes, sizeof p->bytes, state);
}

int id128_compare_func(const vx_id128_t *a, const vx_id128_t *b) {
        int r = memcmp(a->bytes, b->bytes, sizeof a->bytes);
        return r < 0 ? -1 : r > 0 ? 1 : 0;
}

} // namespace

const HashOps id128_hash_ops = {typed_hash<id128_hash_func>, typed_compare<id128_compare_func>, nullptr, nullptr};
const HashOps id128_hash_ops_free = {typed_hash<id128_hash_func>, typed_compare<id128_compare_func>, typed_free<free>,
                                     nullptr};
