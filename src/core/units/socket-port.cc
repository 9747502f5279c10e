// The ports of a socket unit: opening every kind, the socket options, Symlinks=, the ownership helper,
// the input watches, flushing, closing with RemoveOnStop= and the descriptors handed to processes.
#include "socket-port.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/epoll.h>
#include <linux/sctp.h>

#include <algorithm>

#include "alloc-util.h"
#include "bpf-firewall.h"
#include "copy-file.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "glyph-util.h"
#include "io-util.h"
#include "manager.h"
#include "mkdir.h"
#include "namespace.h"
#include "path-util.h"
#include "process-util.h"
#include "selinux-util.h"
#include "service.h"
#include "smack-util.h"
#include "socket-address.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-event.h"

namespace {

// The helpers' exit statuses, as the manager's exit-status table names them.
constexpr int EXIT_GROUP = 216;
constexpr int EXIT_USER = 217;
constexpr int EXIT_NETWORK = 225;
constexpr int EXIT_CHOWN = 235;

// Every node the manager creates for a port: its own, with exactly the permission bits asked for.
int check_node(int fd, mode_t mode, mode_t old_umask) {
        // Looks at the open descriptor and not the path, so the node checked is the very one that
        // will be used.
        struct stat st;
        if (fstat(fd, &st) < 0)
                return -errno;
        // The mask covers setuid, setgid and sticky as well, so a node with extra bits is refused.
        // For mode 0666 and an old umask of 022 the node must have exactly 0644. The owner must be
        // the manager's real user and group.
        if ((st.st_mode & 07777) != (mode & ~old_umask) || st.st_uid != getuid() || st.st_gid != getgid())
                return -EEXIST;
        return 0;
}

// The creation umask that gives exactly mode less what the old umask masks; the old one is returned.
mode_t umask_for(mode_t mode) {
        // umask() can be read only by setting it, hence the two calls. With mode 0666 and an old
        // umask of 022, mode & ~old is 0644, the umask becomes 0133, and a node asked for with
        // 0666 gets 0644. The caller must put the returned value back.
        mode_t old = umask(~mode & 0777);
        umask(~(mode & ~old) & 0777);
        return old;
}

// Opens a node that must already exist and returns a descriptor the caller owns. O_NOCTTY keeps a
// terminal from becoming the manager's controlling one, and O_NONBLOCK keeps a device from holding
// up the open.
int special_address_create(const char *path, bool writable) {
        OwnedFd fd{open(path, (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
        if (fd.get() < 0)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        // Only regular files and character devices are accepted. The type is tested after the
        // open, on the descriptor, so that the answer concerns the object opened.
        if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode))
                return -EEXIST;
        return fd.release();
}

// Creates the FIFO or takes over an existing one, and returns a descriptor the caller owns. The
// SELinux creation label is in force from the prepare call to the clear call, so each path between
// the two has to clear it.
int fifo_address_create(const char *path, mode_t directory_mode, mode_t socket_mode) {
        (void) mkdirat_parents_label(AT_FDCWD, path, directory_mode);

        if (int r = mac_selinux_create_file_prepare_at(AT_FDCWD, path, S_IFIFO); r < 0)
                return r;
        // The umask belongs to the whole process, so it is put back directly after the one call
        // that needs it.
        mode_t old_umask = umask_for(socket_mode);
        // An existing node is let through here and judged below by its type, mode and owner. The
        // error is stored at once, because the calls that follow may overwrite errno.
        int r = mkfifo(path, socket_mode) < 0 && errno != EEXIST ? -errno : 0;
        umask(old_umask);
        if (r < 0) {
                mac_selinux_create_file_clear();
                return r;
        }

        // Opened for both directions, a FIFO needs no partner for the open to succeed. The manager
        // also keeps a writer of its own, so the port does not report a hangup when the last
        // client closes. O_NOFOLLOW refuses a link at the path.
        OwnedFd fd{open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
        r = fd.get() < 0 ? -errno : 0;
        mac_selinux_create_file_clear();
        if (r < 0)
                return r;

        // An existing node is reused only when it is what this unit would have made.
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!S_ISFIFO(st.st_mode))
                return -EEXIST;
        if (r = check_node(fd.get(), socket_mode, old_umask); r < 0)
                return r;
        return fd.release();
}

// A message size or count given alone is ignored: maxmsg 10 with msgsize 0 passes no attributes,
// and the kernel's defaults apply. The result is a descriptor the caller owns.
int mq_address_create(const char *path, mode_t mode, long maxmsg, long msgsize) {
        // The kernel takes both sizes or none.
        struct mq_attr attr = {.mq_flags = O_NONBLOCK, .mq_maxmsg = maxmsg, .mq_msgsize = msgsize, .mq_curmsgs = 0};
        struct mq_attr *a = maxmsg > 0 && msgsize > 0 ? &attr : nullptr;

        mode_t old_umask = umask_for(mode);
        // Without O_EXCL, an existing queue of that name is opened too. The check below then
        // decides whether its mode and owner fit.
        OwnedFd fd{mq_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_CREAT, mode, a)};
        int r = fd.get() < 0 ? -errno : 0;
        umask(old_umask);
        if (r < 0)
                return r;
        if (r = check_node(fd.get(), mode, old_umask); r < 0)
                return r;
        return fd.release();
}

// Used for ep0 and for the other endpoints alike. FunctionFS shows endpoints as regular files, so
// any other type means that the path is not one of them.
int usbffs_address_create(const char *path) {
        OwnedFd fd{open(path, O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)};
        if (fd.get() < 0)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode))
                return -EEXIST;
        return fd.release();
}

// Needs a service that names both a descriptors file and a strings file; without either there is
// nothing to set the function up with, and -EINVAL is returned.
int usbffs_write_descs(int fd, Unit *service) {
        if (!service || service->type != UNIT_SERVICE)
                return -EINVAL;
        Service *s = SERVICE(service);
        if (!s->usb_function_descriptors || !s->usb_function_strings)
                return -EINVAL;
        // The kernel expects the descriptors first and the strings second, both written to ep0.
        // The other endpoint files appear only after that, so this must come before
        // usbffs_dispatch_eps().
        if (int r = copy_file_fd_at_full(AT_FDCWD, s->usb_function_descriptors, fd, CopyFlags(0), nullptr, nullptr);
            r < 0)
                return r;
        return copy_file_fd_at_full(AT_FDCWD, s->usb_function_strings, fd, CopyFlags(0), nullptr, nullptr);
}

// Filter for scandir(): skips "." and ".." along with other hidden names, and ep0, which the port
// already holds as its main descriptor.
int usbffs_select_ep(const struct dirent *d) {
        return d->d_name[0] != '.' && strcmp(d->d_name, "ep0") != 0;
}

// Opens the remaining endpoints into the port's auxiliary list. The result is all or nothing:
// after a failure the list is empty and what had been opened is closed.
int usbffs_dispatch_eps(SocketPort *p) {
        struct dirent **entries = nullptr;
        // Sorting by name gives the service its descriptors in a repeatable order; a directory
        // read does not promise one.
        int n = scandir(p->path, &entries, usbffs_select_ep, alphasort);
        if (n < 0)
                return -errno;
        // scandir() allocates each entry and the array, and both are released on every return
        // below.
        ScopeGuard free_entries{[&] {
                for (int i = 0; i < n; i++)
                        free(entries[i]);
                free(entries);
        }};

        // At least one element is requested, because calloc() may return null for a size of zero
        // and that would look like a lack of memory.
        p->auxiliary_fds = static_cast<int *>(calloc(std::max(n, 1), sizeof(int)));
        if (!p->auxiliary_fds)
                return -ENOMEM;
        p->n_auxiliary_fds = 0;
        for (int i = 0; i < n; i++) {
                OwnedStr ep{path_join(p->path, entries[i]->d_name)};
                // A failed path allocation is folded into the same variable, so that both errors
                // share one cleanup.
                int fd = ep ? usbffs_address_create(path_simplify(ep.get())) : -ENOMEM;
                if (fd < 0) {
                        // n_auxiliary_fds grows only with each success, so exactly the opened
                        // descriptors are closed. Pointer and count are reset together, which lets
                        // a later socket_close_fds() find an empty list.
                        close_many_and_free(p->auxiliary_fds, p->n_auxiliary_fds);
                        p->auxiliary_fds = nullptr;
                        p->n_auxiliary_fds = 0;
                        return fd;
                }
                p->auxiliary_fds[p->n_auxiliary_fds++] = fd;
        }
        return 0;
}

// The order is fixed: open ep0, write the descriptions through it, then open the endpoints that
// result. On a late failure ep0 stays in p->fd, and socket_open_fds() closes it with the rest.
int usb_function_open(Socket *s, SocketPort *p) {
        OwnedStr ep0{path_join(p->path, "ep0")};
        if (!ep0)
                return -ENOMEM;
        p->fd = usbffs_address_create(ep0.get());
        if (p->fd < 0)
                return p->fd;
        if (int r = usbffs_write_descs(p->fd, s->service.target); r < 0)
                return r;
        return usbffs_dispatch_eps(p);
}

// A FIFO works without either setting, so both failures are only logged.
void socket_apply_fifo_options(Socket *s, int fd) {
        if (s->pipe_size > 0 && fcntl(fd, F_SETPIPE_SZ, static_cast<int>(s->pipe_size)) < 0)
                log_unit_warning_errno(&s->meta, errno, "Setting pipe size failed, ignoring: %m");
        if (s->smack)
                if (int r = mac_smack_apply_fd(fd, SMACK_ATTR_ACCESS, s->smack); r < 0)
                        log_unit_error_errno(&s->meta, r, "SMACK relabelling failed, ignoring: %m");
}

// The label the triggered service's program would run with: 0 with it (or NULL), or -errno.
int socket_determine_selinux_label(Socket *s, char **ret) {
        Unit *service = nullptr;
        int r = socket_load_service_unit(s, -1, &service);
        // A socket without any service to ask needs no label. That is a success with a null label,
        // not an error.
        if (r == -ENODATA) {
                *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return r;
        char *label = nullptr;
        r = service_determine_exec_selinux_label(SERVICE(service), &label);
        // The service exists but has no label to offer, which is the same outcome as above.
        if (r == -ENODATA) {
                *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return r;
        *ret = label;
        return 0;
}

// Only these protocols change what a socket type means; others would make socket() fail.
void apply_socket_protocol(SocketAddress *a, int protocol) {
        // For instance, a stream socket takes SCTP or MPTCP, while UDP-Lite set for it is passed
        // over and the address keeps its protocol. Sockets of different types in one unit can thus
        // share a single setting.
        if ((a->type == SOCK_STREAM && IN_SET(protocol, IPPROTO_SCTP, IPPROTO_MPTCP)) ||
            (a->type == SOCK_SEQPACKET && protocol == IPPROTO_SCTP) ||
            (a->type == SOCK_DGRAM && protocol == IPPROTO_UDPLITE))
                a->protocol = protocol;
}

// Opens one port by its kind and leaves the descriptor in p->fd. On error the return value is
// negative, and cleaning up is left to socket_open_fds().
int open_port(Socket *s, SocketPort *p, OwnedStr &label, bool &label_known) {
        switch (p->type) {
        case SOCKET_SOCKET:
                // Finding the label may load the service, so it is done at the first port that is
                // a socket and kept for the others. The flag is needed besides the label, because
                // a null label is a valid answer.
                if (!label_known) {
                        if (int r = socket_determine_selinux_label(s, label.put()); r < 0)
                                return log_unit_error_errno(&s->meta, r, "Failed to determine SELinux label: %m");
                        label_known = true;
                }
                apply_socket_protocol(&p->address, s->socket_protocol);
                // Logs its own failures, so the error is returned without a second message.
                p->fd = socket_address_listen_in_cgroup(s, &p->address, label.get());
                if (p->fd < 0)
                        return p->fd;
                socket_apply_socket_options(s, p, p->fd);
                // Runs for each such port, and creating a link that is already right changes
                // nothing.
                socket_symlink(s);
                return 0;

        case SOCKET_SPECIAL:
                p->fd = special_address_create(p->path, s->writable);
                if (p->fd < 0)
                        return log_unit_error_errno(&s->meta, p->fd, "Failed to open special file %s: %m", p->path);
                return 0;

        case SOCKET_FIFO:
                p->fd = fifo_address_create(p->path, s->directory_mode, s->socket_mode);
                if (p->fd < 0)
                        return log_unit_error_errno(&s->meta, p->fd, "Failed to open FIFO %s: %m", p->path);
                // Comes after the open because both settings work on the descriptor.
                socket_apply_fifo_options(s, p->fd);
                socket_symlink(s);
                return 0;

        case SOCKET_MQUEUE:
                p->fd = mq_address_create(p->path, s->socket_mode, s->mq_maxmsg, s->mq_msgsize);
                if (p->fd < 0)
                        return log_unit_error_errno(&s->meta, p->fd, "Failed to open message queue %s: %m", p->path);
                return 0;

        case SOCKET_USB_FUNCTION:
                return usb_function_open(s, p);

        default:
                assert_not_reached();
        }
}

// For log messages only. The text belongs to buf, so buf must outlive the use of the returned
// pointer.
const char *printed_address(const SocketAddress *a, OwnedStr &buf) {
        if (socket_address_print(a, buf.put()) < 0)
                return "n/a";
        return buf.get();
}

// The one place where the unit's settings are turned into listen arguments, so the manager and the
// helper child create the socket in the same way.
int listen_plain(Socket *s, const SocketAddress *a, const char *label) {
        return socket_address_listen(a, SOCK_CLOEXEC | SOCK_NONBLOCK, static_cast<int>(s->backlog), s->bind_ipv6_only,
                                     s->bind_to_device, s->reuse_port, s->free_bind, s->transparent, s->directory_mode,
                                     s->socket_mode, label);
}

// Whether the socket must be made by a helper in the unit's cgroup or network namespace: 1, 0, or the
// error of asking for the firewall.
int listen_needs_helper(Socket *s, const SocketAddress *a) {
        // A set that is filled by cgroup matters for every address family, so it is looked at
        // before the family is.
        const NFTSetContext &nft = s->cgroup_context.nft_set_context;
        for (size_t i = 0; i < nft.n_sets; i++)
                if (nft.sets[i].source == NFT_SET_SOURCE_CGROUP)
                        return 1;
        int family = a->sockaddr.sa.sa_family;
        // The firewall matters for IPv4 and IPv6 only. When support cannot be determined, the
        // error goes back and the socket is not created.
        if (IN_SET(family, AF_INET, AF_INET6)) {
                int r = bpf_firewall_supported();
                if (r < 0)
                        return r;
                if (r > 0)
                        return 1;
        }
        // The last reason for a helper, and the only one left for a local socket whose unit has no
        // cgroup set.
        return exec_needs_network_namespace(&s->exec_context);
}

// Runs in the forked child, joins the network namespace if there is one, creates the socket and
// sends it to the manager. A socket stays in the namespace it was created in, so the manager can
// use it without ever changing its own.
[[noreturn]] void listen_helper(Socket *s, const SocketAddress *a, const char *label, int transport) {
        const ExecContext *c = &s->exec_context;
        ExecSharedRuntime *shared = s->exec_runtime ? s->exec_runtime->shared : nullptr;
        // The storage socket holds the namespace shared by the unit's processes. A negative
        // descriptor means there is none to join.
        if (exec_needs_network_namespace(c) && shared && shared->netns_storage_socket[0] >= 0) {
                if (ns_type_supported(NAMESPACE_NET)) {
                        if (int r = setup_shareable_ns(shared->netns_storage_socket, CLONE_NEWNET); r < 0) {
                                log_unit_error_errno(&s->meta, r, "Failed to join network namespace: %m");
                                _exit(EXIT_NETWORK);
                        }
                } else if (c->network_namespace_path) {
                        // A namespace named by path is an explicit request and cannot be met, so
                        // this fails. The plain private network setting below is only dropped with
                        // a warning.
                        log_unit_error(&s->meta,
                                       "Network namespace path configured but network namespaces not supported.");
                        _exit(EXIT_NETWORK);
                } else
                        log_unit_warning(&s->meta, "PrivateNetwork=yes is configured, but the kernel does not "
                                                   "support network namespaces, ignoring.");
        }

        OwnedStr buf;
        // Must follow the join above; a socket made earlier would belong to the manager's
        // namespace.
        int r = listen_plain(s, a, label);
        if (r < 0) {
                log_unit_error_errno(&s->meta, r, "Failed to create listening socket (%s): %m",
                                     printed_address(a, buf));
                _exit(EXIT_FAILURE);
        }
        OwnedFd fd{r};
        // The child's copy of the socket ends with the process. The descriptor in the message
        // keeps it alive for the parent.
        if (ssize_t k = send_one_fd_iov_sa(transport, fd.get(), nullptr, 0, nullptr, 0, 0); k < 0) {
                log_unit_error_errno(&s->meta, static_cast<int>(k),
                                     "Failed to send listening socket (%s) to parent: %m", printed_address(a, buf));
                _exit(EXIT_FAILURE);
        }
        _exit(EXIT_SUCCESS);
}

// Manager side of the helper. It prepares the namespaces, forks the child into the unit's cgroup,
// receives the socket and waits for the child. The returned descriptor belongs to the caller.
int listen_with_helper(Socket *s, const SocketAddress *a, const char *label) {
        if (int r = unit_setup_exec_runtime(&s->meta); r < 0)
                return log_unit_error_errno(&s->meta, r, "Failed acquire runtime: %m");

        const ExecContext *c = &s->exec_context;
        ExecSharedRuntime *shared = s->exec_runtime ? s->exec_runtime->shared : nullptr;
        // A namespace given by path is opened here, before the fork, and put into the storage
        // socket from which the child takes it. The IPC namespace below is stored in the same way,
        // though creating the socket does not need it.
        if (c->network_namespace_path && shared && shared->netns_storage_socket[0] >= 0)
                if (int r = open_shareable_ns_path(shared->netns_storage_socket, c->network_namespace_path,
                                                   CLONE_NEWNET);
                    r < 0)
                        return log_unit_error_errno(&s->meta, r, "Failed to open network namespace path %s: %m",
                                                    c->network_namespace_path);
        if (c->ipc_namespace_path && shared && shared->ipcns_storage_socket[0] >= 0)
                if (int r = open_shareable_ns_path(shared->ipcns_storage_socket, c->ipc_namespace_path, CLONE_NEWIPC);
                    r < 0)
                        return log_unit_error_errno(&s->meta, r, "Failed to open IPC namespace path %s: %m",
                                                    c->ipc_namespace_path);

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) < 0)
                return log_unit_error_errno(&s->meta, errno, "Failed to create communication channel: %m");
        OwnedFd ours{pair[0]}, theirs{pair[1]};

        PidRef helper = PIDREF_NULL;
        PidRefGuard helper_guard{&helper};
        int r = unit_fork_helper_process(&s->meta, "(vx-listen)", /* into_cgroup= */ true, &helper);
        if (r < 0)
                return log_unit_error_errno(&s->meta, r, "Failed to fork off listener stub process: %m");
        if (r == 0) {
                // In the child only. Its copy of the parent's end is not needed, and
                // listen_helper() does not return.
                ours.reset();
                listen_helper(s, a, label, theirs.get());
        }

        // Needed before the receive: with this copy still open, a child that dies without sending
        // would leave the manager waiting.
        theirs.reset();
        int received = receive_one_fd(ours.get(), 0);
        OwnedFd fd{received};
        // Reaps the child on success and failure alike. If waiting fails, the received descriptor
        // is closed on return.
        if (r = wait_for_terminate_and_check("(vx-listen)", helper.pid, WAIT_LOG_ABNORMAL); r < 0)
                return r;
        // Unlike for an accepted connection, a missing descriptor is an error here, as a listening
        // socket was required.
        if (received < 0) {
                OwnedStr buf;
                return log_unit_error_errno(&s->meta, received, "Failed to receive listening socket (%s): %m",
                                            printed_address(a, buf));
        }
        return fd.release();
}

// A refused option does not fail the port. The message names the option, since errno alone would
// not tell which one it was.
void set_int_option(Socket *s, int fd, int level, int option, int value, const char *message) {
        if (setsockopt(fd, level, option, &value, sizeof(value)) < 0)
                log_unit_warning_errno(&s->meta, errno, "%s failed: %m", message);
}

// Changes the owner of the socket node at path without following a link that took its place.
int chown_socket_node(const char *path, uid_t uid, gid_t gid) {
        // O_PATH opens the node without connecting to it or needing read access. The type check
        // and the change of owner then both concern this one object.
        OwnedFd fd{open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC)};
        if (fd.get() < 0)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!S_ISSOCK(st.st_mode))
                return -ENOTSOCK;
        // The empty path with AT_EMPTY_PATH applies the change to the descriptor itself, so the
        // name is not looked up a second time.
        if (fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) < 0)
                return -errno;
        return 0;
}

// Runs in the child forked by socket_chown() and reports through its exit status, with a separate
// code for a failed user lookup, a failed group lookup and a failed change of owner. The first
// failure ends it; ports already changed stay changed.
[[noreturn]] void chown_helper(Socket *s) {
        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        if (!isempty(s->user)) {
                // The lookup may redirect the pointer it is given, so it gets a copy and the log
                // still shows the configured name.
                const char *user = s->user;
                if (int r = get_user_creds(&user, &uid, &gid, nullptr, nullptr, UserCredsFlags(0)); r < 0) {
                        log_unit_error_errno(&s->meta, r, "Failed to resolve user %s: %m", s->user);
                        _exit(EXIT_USER);
                }
        }
        // Resolved after the user, so a configured group replaces the group that came with the
        // user. With only a user set, that user's group is used.
        if (!isempty(s->group)) {
                const char *group = s->group;
                if (int r = get_group_creds(&group, &gid, UserCredsFlags(0)); r < 0) {
                        log_unit_error_errno(&s->meta, r, "Failed to resolve group %s: %m", s->group);
                        _exit(EXIT_GROUP);
                }
        }

        for (SocketPort *p = s->ports; p; p = p->next) {
                // Ports without a node in the file system have no path and match neither branch,
                // so they are passed over. So are special files and USB endpoints, which the unit
                // did not create.
                const char *path = p->type == SOCKET_SOCKET ? socket_address_get_path(&p->address) : nullptr;
                if (path) {
                        if (int r = chown_socket_node(path, uid, gid); r < 0) {
                                log_unit_error_errno(&s->meta, r, "Failed to chown(): %m");
                                _exit(EXIT_CHOWN);
                        }
                } else if (IN_SET(p->type, SOCKET_FIFO, SOCKET_MQUEUE)) {
                        // The open descriptor is the node this unit made, whatever now sits at its path.
                        if (fchown(p->fd, uid, gid) < 0) {
                                log_unit_error_errno(&s->meta, errno, "Failed to fchown(): %m");
                                _exit(EXIT_CHOWN);
                        }
                }
        }
        _exit(EXIT_SUCCESS);
}

} // namespace

// Opens each port that is not open yet. The call succeeds as a whole or leaves nothing open.
int socket_open_fds(Socket *s) {
        assert(s);

        OwnedStr label;
        bool label_known = false;
        for (SocketPort *p = s->ports; p; p = p->next) {
                // Descriptors the unit already holds are kept as they are, so calling this on an
                // open socket unit changes nothing.
                if (p->fd >= 0)
                        continue;
                if (int r = open_port(s, p, label, label_known); r < 0) {
                        // Closes all ports of the unit, including any that were open before this
                        // call.
                        socket_close_fds(s);
                        return r;
                }
        }
        return 0;
}

// Creates the socket directly when nothing ties it to the unit's cgroup or namespace, and through
// a forked child otherwise. Failures to create the socket are logged on both paths, with its
// address.
int socket_address_listen_in_cgroup(Socket *s, const SocketAddress *address, const char *label) {
        assert(s);
        assert(address);

        int r = listen_needs_helper(s, address);
        if (r < 0)
                return r;
        if (r > 0)
                return listen_with_helper(s, address, label);

        int fd = listen_plain(s, address, label);
        if (fd < 0) {
                OwnedStr buf;
                return log_unit_error_errno(&s->meta, fd, "Failed to create listening socket (%s): %m",
                                            printed_address(address, buf));
        }
        return fd;
}

// Applied to listening sockets when they are opened and again to each accepted connection. No
// option is essential: a failure is logged and the remaining ones are still tried, so there is no
// result to check. A setting that was not configured is skipped and leaves the kernel's default.
void socket_apply_socket_options(Socket *s, SocketPort *p, int fd) {
        assert(s);
        assert(p);
        assert(fd >= 0);

        int family = p->address.sockaddr.sa.sa_family;
        if (s->keep_alive)
                set_int_option(s, fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
        // The unit keeps times in microseconds, while these TCP options count whole seconds. A
        // value of 90.5 s becomes 90.
        if (timestamp_is_set(s->keep_alive_time))
                set_int_option(s, fd, SOL_TCP, TCP_KEEPIDLE, static_cast<int>(s->keep_alive_time / USEC_PER_SEC),
                               "TCP_KEEPIDLE");
        if (s->keep_alive_interval > 0)
                set_int_option(s, fd, SOL_TCP, TCP_KEEPINTVL, static_cast<int>(s->keep_alive_interval / USEC_PER_SEC),
                               "TCP_KEEPINTVL");
        if (s->keep_alive_cnt > 0)
                set_int_option(s, fd, SOL_TCP, TCP_KEEPCNT, static_cast<int>(s->keep_alive_cnt), "TCP_KEEPCNT");
        if (s->defer_accept > 0)
                set_int_option(s, fd, SOL_TCP, TCP_DEFER_ACCEPT, static_cast<int>(s->defer_accept / USEC_PER_SEC),
                               "TCP_DEFER_ACCEPT");
        // The same wish needs a different option on SCTP, where the TCP level does not apply.
        if (s->no_delay) {
                if (s->socket_protocol == IPPROTO_SCTP)
                        set_int_option(s, fd, IPPROTO_SCTP, SCTP_NODELAY, 1, "SCTP_NODELAY");
                else
                        set_int_option(s, fd, SOL_TCP, TCP_NODELAY, 1, "TCP_NODELAY");
        }
        if (s->broadcast)
                set_int_option(s, fd, SOL_SOCKET, SO_BROADCAST, 1, "SO_BROADCAST");
        if (s->pass_cred)
                set_int_option(s, fd, SOL_SOCKET, SO_PASSCRED, 1, "SO_PASSCRED");
        if (s->pass_sec)
                set_int_option(s, fd, SOL_SOCKET, SO_PASSSEC, 1, "SO_PASSSEC");
        if (s->pass_pktinfo)
                if (int r = socket_set_recvpktinfo(fd, family, true); r < 0)
                        log_unit_warning_errno(&s->meta, r, "Failed to enable packet info socket option: %m");
        if (s->timestamping != SOCKET_TIMESTAMPING_OFF) {
                // Nanosecond and microsecond stamps are separate socket options, and one of them
                // is chosen.
                int option = s->timestamping == SOCKET_TIMESTAMPING_NS ? SO_TIMESTAMPNS : SO_TIMESTAMP;
                int one = 1;
                if (setsockopt(fd, SOL_SOCKET, option, &one, sizeof(one)) < 0)
                        log_unit_warning_errno(&s->meta, errno,
                                               "Failed to enable timestamping socket option, ignoring: %m");
        }
        // Setting IP_TOS makes the kernel derive the socket's priority from it: Priority= must come after.
        if (s->ip_tos >= 0)
                set_int_option(s, fd, IPPROTO_IP, IP_TOS, s->ip_tos, "IP_TOS");
        // Zero is a valid priority, so a negative value is what marks the setting as absent. The
        // same holds for the mark and the time to live below.
        if (s->priority >= 0)
                set_int_option(s, fd, SOL_SOCKET, SO_PRIORITY, s->priority, "SO_PRIORITY");
        // Without privilege the kernel's limits stand: that is expected for user managers.
        if (s->receive_buffer > 0)
                if (int r = fd_set_rcvbuf(fd, s->receive_buffer, false); r < 0)
                        log_unit_full_errno(&s->meta, IN_SET(r, -EPERM, -EACCES) ? LOG_DEBUG : LOG_WARNING, r,
                                            "SO_RCVBUF/SO_RCVBUFFORCE failed: %m");
        if (s->send_buffer > 0)
                if (int r = fd_set_sndbuf(fd, s->send_buffer, false); r < 0)
                        log_unit_full_errno(&s->meta, IN_SET(r, -EPERM, -EACCES) ? LOG_DEBUG : LOG_WARNING, r,
                                            "SO_SNDBUF/SO_SNDBUFFORCE failed: %m");
        if (s->mark >= 0)
                set_int_option(s, fd, SOL_SOCKET, SO_MARK, s->mark, "SO_MARK");
        // IPv4 and IPv6 have different options for this, and the family of the port's address
        // decides between them.
        if (s->ip_ttl >= 0)
                if (int r = socket_set_option(fd, family, IP_TTL, IPV6_UNICAST_HOPS, s->ip_ttl); r < 0)
                        log_unit_warning_errno(&s->meta, r, "IP_TTL/IPV6_UNICAST_HOPS failed: %m");
        // The option's value is a string, so its length with the terminating null is passed and
        // not the size of an int.
        if (s->tcp_congestion)
                if (setsockopt(fd, SOL_TCP, TCP_CONGESTION, s->tcp_congestion, strlen(s->tcp_congestion) + 1) < 0)
                        log_unit_warning_errno(&s->meta, errno, "TCP_CONGESTION failed: %m");
        if (s->smack_ip_in)
                if (int r = mac_smack_apply_fd(fd, SMACK_ATTR_IPIN, s->smack_ip_in); r < 0)
                        log_unit_error_errno(&s->meta, r, "mac_smack_apply_ip_in_fd: %m");
        if (s->smack_ip_out)
                if (int r = mac_smack_apply_fd(fd, SMACK_ATTR_IPOUT, s->smack_ip_out); r < 0)
                        log_unit_error_errno(&s->meta, r, "mac_smack_apply_ip_out_fd: %m");
}

// Points every Symlinks= entry at the one target the unit offers, and does nothing when there is
// no such target. Failures are logged and do not stop the socket, because clients can still use
// the real path.
void socket_symlink(Socket *s) {
        assert(s);

        const char *target = socket_find_symlink_target(s);
        if (!target)
                return;
        for (char *link : strv_range(s->symlinks)) {
                (void) mkdirat_parents_label(AT_FDCWD, link, s->directory_mode);
                // A link that already points to the target counts as success, which makes repeated
                // calls harmless.
                int r = symlinkat_idempotent(target, AT_FDCWD, link, /* make_relative= */ false);
                // Something else sits at the path. It is replaced only when the unit is set to
                // remove its links on stop; otherwise it stays and a warning follows. One retry is
                // made.
                if (r == -EEXIST && s->remove_on_stop) {
                        (void) unlink(link);
                        r = symlinkat_idempotent(target, AT_FDCWD, link, /* make_relative= */ false);
                }
                if (r < 0)
                        log_unit_warning_errno(&s->meta, r, "Failed to create symlink %s %s %s, ignoring: %m", target,
                                               special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), link);
        }
}

// Starts the change of owner in a child and returns without waiting, as looking up names can block
// and must not hold up the manager. The caller gets the child's reference in *ret and learns of
// its end through the watch.
int socket_chown(Socket *s, PidRef *ret) {
        assert(s);
        assert(ret);

        // Armed before the fork, so a child that hangs in a lookup is bounded from its first
        // moment.
        if (int r = unit_arm_timer(&s->meta, &s->timer_event_source, /* relative= */ true, s->timeout_usec,
                                   socket_dispatch_timer);
            r < 0)
                return r;

        PidRef helper = PIDREF_NULL;
        PidRefGuard helper_guard{&helper};
        int r = unit_fork_helper_process(&s->meta, "(vx-chown)", /* into_cgroup= */ true, &helper);
        if (r < 0)
                return r;
        if (r == 0)
                chown_helper(s);

        // If the child cannot be watched its exit would go unnoticed, so the call fails and the
        // guard, still in charge, disposes of the reference.
        if (r = unit_watch_pidref(&s->meta, &helper, /* exclusive= */ true); r < 0)
                return r;
        *ret = helper;
        // *ret now holds the reference, so the guard must not release it on return.
        helper_guard.release();
        return 0;
}

// Makes traffic on each open port reach socket_dispatch_io(). Either all open ports are watched
// or, after an error, none is.
int socket_watch_fds(Socket *s) {
        assert(s);

        for (SocketPort *p = s->ports; p; p = p->next) {
                if (p->fd < 0)
                        continue;
                int r;
                // The source is created once per port and then only switched on and off, so going
                // back to listening costs no new registration.
                if (p->event_source)
                        r = vx_event_source_set_enabled(p->event_source, VX_EVENT_ON);
                else {
                        // The port is the callback's userdata, so it must not be freed while this
                        // source exists.
                        r = vx_event_add_io(s->meta.manager->event_loop, &p->event_source, p->fd, EPOLLIN,
                                            socket_dispatch_io, p);
                        if (r >= 0)
                                (void) vx_event_source_set_description(p->event_source, "socket-port-io");
                }
                // Switches off the ports that were enabled earlier in this loop, so that none
                // reports events to a unit that failed to listen.
                if (r < 0) {
                        log_unit_warning_errno(&s->meta, r, "Failed to watch listening fds: %m");
                        socket_unwatch_fds(s);
                        return r;
                }
                // Set each time, also on a source that is used again. The port works without a
                // poll limit, so a failure is only logged at debug level.
                if (int k = vx_event_source_set_ratelimit(p->event_source, s->poll_limit.interval, s->poll_limit.burst);
                    k < 0)
                        log_unit_debug_errno(&s->meta, k, "Failed to set poll limit on I/O event source, ignoring: %m");
        }
        return 0;
}

// Switches the sources off but keeps both them and the descriptors, so socket_watch_fds() can
// resume. Events that arrive meanwhile stay queued in the kernel.
void socket_unwatch_fds(Socket *s) {
        assert(s);

        for (SocketPort *p = s->ports; p; p = p->next) {
                if (p->fd < 0 || !p->event_source)
                        continue;
                if (int r = vx_event_source_set_enabled(p->event_source, VX_EVENT_OFF); r < 0)
                        log_unit_debug_errno(&s->meta, r, "Failed to disable event source: %m");
        }
}

// Closes whatever is open and resets the ports so that they can be opened again. Calling it twice
// does no harm, since the second pass finds the descriptors negative and the lists empty.
void socket_close_fds(Socket *s) {
        assert(s);

        for (SocketPort *p = s->ports; p; p = p->next) {
                // Remembered before the close, because p->fd no longer tells afterwards.
                bool was_open = p->fd >= 0;
                // The source goes before its descriptor. The number could be reused once closed,
                // and the event loop would then be watching a stranger's file.
                p->event_source = vx_event_source_disable_unref(p->event_source);
                // Closed at once, not in a closer child: a listening socket's close does not block, and a
                // start right after a stop must find its address free.
                p->fd = safe_close(p->fd);
                close_many_and_free(p->auxiliary_fds, p->n_auxiliary_fds);
                p->auxiliary_fds = nullptr;
                p->n_auxiliary_fds = 0;

                // A node is removed only if this port was open and removal was asked for. A node
                // that the unit did not hold may belong to someone else, and without the setting,
                // processes that still use the address keep it.
                if (!was_open || !s->remove_on_stop)
                        continue;
                switch (p->type) {
                case SOCKET_FIFO:
                        (void) unlink(p->path);
                        break;
                case SOCKET_MQUEUE:
                        (void) mq_unlink(p->path);
                        break;
                case SOCKET_SOCKET:
                        (void) sockaddr_un_unlink(&p->address.sockaddr.un);
                        break;
                default:
                        break;
                }
        }

        // Links belong to the unit and not to one port, so they are removed once, after the loop,
        // whether or not a port was open.
        if (s->remove_on_stop)
                for (char *link : strv_range(s->symlinks))
                        (void) unlink(link);
}

// Throws away what is waiting on the ports, for traffic that arrives while the unit is about to
// stop. Otherwise the ports would stay readable and keep waking the manager. Results are ignored,
// since there is nobody left to serve.
void flush_ports(Socket *s) {
        assert(s);

        for (SocketPort *p = s->ports; p; p = p->next) {
                if (p->fd < 0)
                        continue;
                // Messages in a queue are not read with read(), so this kind needs its own way of
                // draining. For the others both pending connections and pending data are flushed,
                // as a port may have either.
                if (p->type == SOCKET_MQUEUE)
                        (void) flush_mqueue(p->fd);
                else {
                        (void) flush_accept(p->fd);
                        (void) flush_fd(p->fd);
                }
        }
}

// Gathers the descriptors for a process about to be started. The array belongs to the caller, but
// the descriptors in it stay with the ports, so the caller frees the array and must not close its
// contents.
int socket_collect_fds(Socket *s, int **ret) {
        assert(s);
        assert(ret);

        size_t n = 0;
        for (SocketPort *p = s->ports; p; p = p->next)
                n += (p->fd >= 0) + p->n_auxiliary_fds;
        // Having nothing open is a success with a null array, and it avoids an allocation of size
        // zero.
        if (n == 0) {
                *ret = nullptr;
                return 0;
        }

        int *fds = static_cast<int *>(malloc(n * sizeof(int)));
        if (!fds)
                return -ENOMEM;
        size_t k = 0;
        // This loop must count exactly as the first one did, since the array was sized by it.
        // Ports come in their configured order, each with its main descriptor before its auxiliary
        // ones: a USB port with ep0 and two endpoints takes three slots.
        for (SocketPort *p = s->ports; p; p = p->next) {
                if (p->fd >= 0)
                        fds[k++] = p->fd;
                for (size_t i = 0; i < p->n_auxiliary_fds; i++)
                        fds[k++] = p->auxiliary_fds[i];
        }
        *ret = fds;
        return static_cast<int>(n);
}
