// The listening sockets of a varlink server in the serialized state of a program that re-executes.
#include <string.h>

#include <string_view>

#include "alloc-util.h"
#include "escape.h"
#include "log.h"
#include "parse-util.h"
#include "string-util.h"
#include "varlink-internal.h"
#include "varlink-serialize.h"

// Stands for a socket without an address: no address is written like this, and escaped addresses
// hold no space.
static constexpr const char no_address[] = "-";

int varlink_server_serialize(vx_varlink_server *s, FILE *f, FDSet *fds) {
        assert_return(f, -EINVAL);
        assert_return(fds, -EINVAL);
        if (!s)
                return 0;

        for (VarlinkServerSocket *ss = s->sockets; ss; ss = ss->next) {
                OwnedStr address{ss->address ? xescape(ss->address, " ") : strdup(no_address)};
                if (!address)
                        return -ENOMEM;
                int copy = fdset_put_dup(fds, ss->fd);
                if (copy < 0)
                        return copy;
                fprintf(f, "varlink-server-socket-address=%s varlink-server-socket-fd=%i\n", address.get(), copy);
        }
        return 0;
}

int varlink_server_deserialize_one(vx_varlink_server *s, const char *value, FDSet *fds) {
        assert_return(s, -EINVAL);
        assert_return(value, -EINVAL);
        assert_return(fds, -EINVAL);

        const char *space = strchr(value, ' ');
        if (!space)
                return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EINVAL),
                                                "Failed to deserialize vx_varlink_server_socket: %s: %m", value);
        OwnedStr address;
        if (std::string_view(value, space - value) != no_address) {
                ssize_t n = cunescape_length_with_prefix(value, space - value, nullptr, static_cast<CUnescapeFlags>(0),
                                                         address.put());
                if (n < 0)
                        return varlink_server_log_errno(s, static_cast<int>(n),
                                                        "Failed to deserialize vx_varlink_server_socket: %s: %m",
                                                        value);
        }

        const char *v = startswith(space + 1, "varlink-server-socket-fd=");
        if (!v)
                return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EINVAL),
                                                "Failed to deserialize VarlinkServerSocket fd %s: %m", value);
        OwnedStr number{strndup(v, strcspn(v, " "))};
        if (!number)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEM), "Out of memory.");
        int fd = parse_fd(number.get());
        if (fd < 0)
                return varlink_server_log_errno(
                        s, fd, "Unable to parse VarlinkServerSocket varlink-server-socket-fd=%s: %m", number.get());
        if (!fdset_contains(fds, fd))
                return varlink_server_log_errno(s, SYNTHETIC_ERRNO(EBADF),
                                                "VarlinkServerSocket varlink-server-socket-fd= has unknown fd %d: %m",
                                                fd);

        // The descriptor stays in fds until the socket holds it, so that a failure leaks nothing.
        VarlinkServerSocket *ss;
        if (int r = varlink_server_create_listen_fd_socket(s, fd, &ss); r < 0)
                return varlink_server_log_errno(s, r,
                                                "Failed to add VarlinkServerSocket event source to the event loop: %m");
        assert_se(fdset_remove(fds, fd) == fd);
        ss->address = TAKE_PTR(address);
        varlink_server_socket_prepend(s, ss);
        return 0;
}
