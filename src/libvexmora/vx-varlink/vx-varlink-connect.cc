// Making varlink client connections: to a socket path, over descriptors, to a started program, through
// ssh, and by URL.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "alloc-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fd-util.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "socket-util.h"
#include "string-util.h"
#include "stdio-util.h"
#include "strv.h"
#include "varlink-internal.h"

static constexpr ForkFlags child_flags = FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGTERM |
                                         FORK_REOPEN_LOG | FORK_LOG | FORK_RLIMIT_NOFILE_SAFE;

int vx_varlink_connect_address(vx_varlink **ret, const char *address) {
        assert_return(ret, -EINVAL);
        assert_return(address, -EINVAL);

        OwnedVarlink v;
        if (int r = varlink_new(v.put()); r < 0)
                return log_debug_errno(r, "Failed to create varlink object: %m");

        v->input_fd = v->output_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (v->input_fd < 0)
                return log_debug_errno(errno, "Failed to create AF_UNIX socket: %m");
        v->input_fd = v->output_fd = fd_move_above_stdio(v->input_fd);
        v->af = AF_UNIX;

        struct sockaddr_un sa;
        int r = sockaddr_un_set_path(&sa, address);
        if (r == -ENAMETOOLONG)
                r = connect_unix_path(v->input_fd, AT_FDCWD, address);
        else if (r < 0)
                return log_debug_errno(r, "Failed to set socket address '%s': %m", address);
        else
                r = connect(v->input_fd, reinterpret_cast<struct sockaddr *>(&sa), static_cast<socklen_t>(r)) < 0
                            ? -errno
                            : 0;
        if (IN_SET(r, -EINPROGRESS, -EAGAIN))
                v->connecting = true;
        else if (r < 0)
                return log_debug_errno(r, "Failed to connect to %s: %m", address);

        varlink_set_state(v.get(), VARLINK_IDLE_CLIENT);
        *ret = TAKE_PTR(v);
        return 0;
}

int vx_varlink_connect_fd_pair(vx_varlink **ret, int input_fd, int output_fd, const struct ucred *override_ucred) {
        assert_return(ret, -EINVAL);
        assert_return(input_fd >= 0, -EBADF);
        assert_return(output_fd >= 0, -EBADF);

        if (int r = fd_nonblock(input_fd, true); r < 0)
                return log_debug_errno(r, "Failed to make input fd %d nonblocking: %m", input_fd);
        if (output_fd != input_fd)
                if (int r = fd_nonblock(output_fd, true); r < 0)
                        return log_debug_errno(r, "Failed to make output fd %d nonblocking: %m", output_fd);

        vx_varlink *v;
        if (int r = varlink_new(&v); r < 0)
                return log_debug_errno(r, "Failed to create varlink object: %m");
        v->input_fd = input_fd;
        v->output_fd = output_fd;
        if (override_ucred) {
                v->ucred = *override_ucred;
                v->ucred_acquired = true;
        }
        varlink_set_state(v, VARLINK_IDLE_CLIENT);
        *ret = v;
        return 0;
}

int vx_varlink_connect_fd(vx_varlink **ret, int fd) {
        return vx_varlink_connect_fd_pair(ret, fd, fd, nullptr);
}

// A new client connection over the descriptors the parent keeps of a child serving it; it takes them
// over on success.
static int connection_for_child(vx_varlink **ret, int input_fd, int output_fd, int af, pid_t pid) {
        vx_varlink *v;
        if (int r = varlink_new(&v); r < 0)
                return log_debug_errno(r, "Failed to create varlink object: %m");
        v->input_fd = input_fd;
        v->output_fd = output_fd;
        v->af = af;
        v->exec_pid = pid;
        varlink_set_state(v, VARLINK_IDLE_CLIENT);
        *ret = v;
        return 0;
}

// The same over our end of a socket pair whose other end the child holds; the child is killed if
// the connection cannot be made.
static int connection_for_socket_child(vx_varlink **ret, OwnedFd &ours, OwnedFd &theirs, pid_t pid) {
        ScopeGuard kill_child{[&] { (void) sigkill_wait(pid); }};
        theirs.reset();
        if (int r = connection_for_child(ret, ours.get(), ours.get(), AF_UNIX, pid); r < 0)
                return r;
        (void) TAKE_FD(ours);
        kill_child.disarm();
        return 0;
}

int vx_varlink_connect_exec(vx_varlink **ret, const char *command, char **argv) {
        assert_return(ret, -EINVAL);
        assert_return(command, -EINVAL);

        OwnedStrv args{strv_isempty(argv) ? strv_new(command) : strv_copy_n(argv, SIZE_MAX)};
        if (!args)
                return -ENOMEM;

        log_debug("Forking off Varlink child process '%s'.", command);

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
                return log_debug_errno(errno, "Failed to allocate AF_UNIX socket pair: %m");
        OwnedFd ours{pair[0]}, theirs{pair[1]};
        if (int r = fd_nonblock(theirs.get(), false); r < 0)
                return log_debug_errno(r, "Failed to disable O_NONBLOCK for varlink socket: %m");

        int except[] = {theirs.get()};
        pid_t pid;
        int r = safe_fork_full("(vx-vlexec)", nullptr, except, ELEMENTSOF(except), child_flags, &pid);
        if (r < 0)
                return log_debug_errno(r, "Failed to spawn process: %m");
        if (r == 0) {
                if (move_fd(theirs.get(), 3, false) < 0) {
                        log_debug_errno(errno, "Failed to move file descriptor to 3: %m");
                        _exit(EXIT_FAILURE);
                }
                char pid_text[DECIMAL_STR_MAX(pid_t)];
                xsprintf(pid_text, "%i", getpid());
                const char *env[][2] = {{"LISTEN_FDS", "1"}, {"LISTEN_PID", pid_text}, {"LISTEN_FDNAMES", "varlink"}};
                for (auto &e : env)
                        if (setenv(e[0], e[1], 1) < 0) {
                                log_debug_errno(errno, "Failed to set environment variable '%s': %m", e[0]);
                                _exit(EXIT_FAILURE);
                        }
                execvp(command, args.get());
                log_debug_errno(errno, "Failed to invoke process '%s': %m", command);
                _exit(EXIT_FAILURE);
        }

        return connection_for_socket_child(ret, ours, theirs, pid);
}

int ssh_path(const char **ret) {
        const char *ssh = secure_getenv("VEXMORA_SSH") ?: "ssh";
        if (!path_is_valid(ssh))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "SSH path is not valid, refusing: %s", ssh);
        *ret = ssh;
        return 0;
}

// The host part of "host:rest". A host that ssh would read as an option is refused: the address may
// come from outside, and "-oProxyCommand=…" would run a local command.
static int split_host(const char *where, char **ret_host, const char **ret_rest) {
        const char *colon = strchr(where, ':');
        if (!colon)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "SSH specification lacks a : separator between host and path, refusing: %s",
                                       where);
        OwnedStr host{strndup(where, colon - where)};
        if (!host)
                return -ENOMEM;
        if (IN_SET(host.get()[0], 0, '-'))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "SSH host is not valid, refusing: %s", host.get());
        *ret_host = TAKE_PTR(host);
        *ret_rest = colon + 1;
        return 0;
}

int varlink_connect_ssh_unix(vx_varlink **ret, const char *where) {
        const char *ssh;
        if (int r = ssh_path(&ssh); r < 0)
                return r;
        OwnedStr host;
        const char *rest;
        if (int r = split_host(where, host.put(), &rest); r < 0)
                return r;
        if (!path_is_absolute(rest))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Remote AF_UNIX socket path is not absolute, refusing: %s", rest);
        OwnedStr path{strdup(rest)};
        if (!path)
                return -ENOMEM;
        path_simplify(path.get());
        if (!path_is_normalized(path.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Specified path is not normalized, refusing: %s",
                                       path.get());

        log_debug("Forking off SSH child process '%s -W %s %s'.", ssh, path.get(), host.get());

        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) < 0)
                return log_debug_errno(errno, "Failed to allocate AF_UNIX socket pair: %m");
        OwnedFd ours{pair[0]}, theirs{pair[1]};

        int stdio[3] = {theirs.get(), theirs.get(), STDERR_FILENO};
        pid_t pid;
        int r = safe_fork_full("(vx-vlssh)", stdio, nullptr, 0, child_flags | FORK_REARRANGE_STDIO, &pid);
        if (r < 0)
                return log_debug_errno(r, "Failed to spawn process: %m");
        if (r == 0) {
                const char *args[] = {"ssh", "-W", path.get(), "--", host.get(), nullptr};
                execvp(ssh, const_cast<char **>(args));
                log_debug_errno(errno, "Failed to invoke %s: %m", ssh);
                _exit(EXIT_FAILURE);
        }

        return connection_for_socket_child(ret, ours, theirs, pid);
}

int varlink_connect_ssh_exec(vx_varlink **ret, const char *where) {
        const char *ssh;
        if (int r = ssh_path(&ssh); r < 0)
                return r;
        OwnedStr host;
        const char *rest;
        if (int r = split_host(where, host.put(), &rest); r < 0)
                return r;

        OwnedStrv words;
        if (int r = strv_split_full(words.put(), rest, nullptr, EXTRACT_C_ESCAPES | EXTRACT_UNQUOTE); r < 0)
                return log_debug_errno(r, "Failed to split command line: %m");
        if (strv_isempty(words.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Remote command line is empty, refusing.");

        OwnedStrv args{strv_new("ssh", "-e", "none", "-T", "--", host.get(), "env", "VEXMORA_VARLINK_LISTEN=-")};
        if (!args)
                return -ENOMEM;
        for (char *w : strv_range(words.get()))
                if (strv_extend_with_size(inout(args), nullptr, w) < 0)
                        return -ENOMEM;
        OwnedStr quoted{quote_command_line(args.get(), SHELL_QUOTE_EMPTY)};
        if (!quoted)
                return -ENOMEM;
        log_debug("Forking off SSH child process: %s", quoted.get());

        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) < 0)
                return log_debug_errno(errno, "Failed to allocate input pipe: %m");
        OwnedFd in_read{in_pipe[0]}, in_write{in_pipe[1]};
        if (pipe2(out_pipe, O_CLOEXEC) < 0)
                return log_debug_errno(errno, "Failed to allocate output pipe: %m");
        OwnedFd out_read{out_pipe[0]}, out_write{out_pipe[1]};

        int stdio[3] = {in_read.get(), out_write.get(), STDERR_FILENO};
        pid_t pid;
        int r = safe_fork_full("(vx-vlssh)", stdio, nullptr, 0, child_flags | FORK_REARRANGE_STDIO, &pid);
        if (r < 0)
                return log_debug_errno(r, "Failed to spawn process: %m");
        if (r == 0) {
                execvp(ssh, args.get());
                log_debug_errno(errno, "Failed to invoke %s: %m", quoted.get());
                _exit(EXIT_FAILURE);
        }

        ScopeGuard kill_child{[&] { (void) sigkill_wait(pid); }};
        in_read.reset();
        out_write.reset();
        if (r = fd_nonblock(in_write.get(), true); r < 0)
                return log_debug_errno(r, "Failed to make input pipe non-blocking: %m");
        if (r = fd_nonblock(out_read.get(), true); r < 0)
                return log_debug_errno(r, "Failed to make output pipe non-blocking: %m");
        if (r = connection_for_child(ret, out_read.get(), in_write.get(), AF_UNSPEC, pid); r < 0)
                return r;
        (void) TAKE_FD(out_read);
        (void) TAKE_FD(in_write);
        kill_child.disarm();
        return 0;
}

// The checked path of a "unix:" or "exec:" address, simplified, in *ret.
static int url_path(const char *rest, char **ret) {
        if (!path_is_absolute(rest))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Specified path not absolute, refusing.");
        OwnedStr p{strdup(rest)};
        if (!p)
                return -ENOMEM;
        path_simplify(p.get());
        if (!path_is_normalized(p.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Specified path is not normalized, refusing.");
        *ret = TAKE_PTR(p);
        return 0;
}

int vx_varlink_connect_url(vx_varlink **ret, const char *url) {
        assert_return(ret, -EINVAL);
        assert_return(url, -EINVAL);

        enum { UNIX, EXEC, SSH_UNIX, SSH_EXEC } kind;
        const char *rest;
        if ((rest = startswith(url, "unix:")))
                kind = UNIX;
        else if ((rest = startswith(url, "exec:")))
                kind = EXEC;
        else if ((rest = startswith(url, "ssh:")) || (rest = startswith(url, "ssh-unix:")))
                kind = SSH_UNIX;
        else if ((rest = startswith(url, "ssh-exec:")))
                kind = SSH_EXEC;
        else
                return log_debug_errno(SYNTHETIC_ERRNO(EPROTONOSUPPORT), "URL scheme not supported.");

        if (rest[strcspn(rest, ";?#")])
                return log_debug_errno(SYNTHETIC_ERRNO(EPROTONOSUPPORT),
                                       "URL parameterization with ';', '?', '#' not supported.");

        switch (kind) {
        case UNIX: {
                if (rest[0] == '@')
                        return vx_varlink_connect_address(ret, rest);
                OwnedStr p;
                if (int r = url_path(rest, p.put()); r < 0)
                        return r;
                return vx_varlink_connect_address(ret, p.get());
        }
        case EXEC: {
                OwnedStr p;
                if (int r = url_path(rest, p.put()); r < 0)
                        return r;
                return vx_varlink_connect_exec(ret, p.get(), nullptr);
        }
        case SSH_UNIX:
                return varlink_connect_ssh_unix(ret, rest);
        case SSH_EXEC:
                return varlink_connect_ssh_exec(ret, rest);
        }
        assert_not_reached();
}
