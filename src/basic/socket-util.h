// Sockets: address records, AF_UNIX paths, socket options and peer credentials.
#pragma once

#include <linux/netlink.h>
#include <linux/vm_sockets.h>
#include <netinet/in.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/un.h>

// Any address the kernel may hand back fits.
union sockaddr_union {
        struct sockaddr sa;
        struct sockaddr_un un;
        struct sockaddr_in in;
        struct sockaddr_in6 in6;
        struct sockaddr_nl nl;
        struct sockaddr_vm vm;
        struct sockaddr_storage storage;
        uint8_t bytes[sizeof(struct sockaddr_storage)];
};
static_assert(sizeof(union sockaddr_union) == sizeof(struct sockaddr_storage),
              "sockaddr_union must be exactly as large as sockaddr_storage");

#ifdef __cplusplus
extern "C" {
#endif

// Fills ret from "/path" (file-system socket) or "@name" (abstract socket) and returns the
// address length for bind()/connect(). -EINVAL for a path shorter than 2 bytes, one that starts
// with neither "/" nor "@", or an abstract name that is too long; -ENAMETOOLONG for a
// file-system path that does not fit (connect_unix_path() can still reach it).
int sockaddr_un_set_path(struct sockaddr_un *ret, const char *path);

// Connects an AF_UNIX socket to the socket inode at path, relative to dir_fd (or AT_FDCWD).
// A NULL path means dir_fd is an O_PATH descriptor of the inode. Returns 0, -EINVAL for an empty
// path, or -errno (-EPROTOTYPE when the socket types differ).
int connect_unix_path(int fd, int dir_fd, const char *path);
// Connects an AF_UNIX socket to the socket inode behind an O_PATH descriptor.
int connect_unix_inode(int fd, int inode_fd);

// Sets SO_SNDBUF to n, forcing it past the kernel's limit when privileged. With increase, an
// already larger buffer is kept. Returns 0 when nothing had to change, 1 when it was set,
// -ERANGE for n above INT_MAX, or -errno.
int fd_set_sndbuf(int fd, size_t n, bool increase);

#ifdef __cplusplus
}
#endif
