// Fuzz target for socket address and server address texts: what parses prints as text that parses back
// to the same address. Interface names are looked up in a network namespace of the target's own, when
// it may make one; otherwise texts that name an interface are left out, so that nothing asks the host.
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "socket-address.h"
#include "string-util.h"

namespace {

bool private_network = false;

void check_socket_address(const std::string &s) {
        SocketAddress a;
        if (socket_address_parse(&a, s.c_str()) < 0)
                return;
        // Only a sequential-packet vsock record parses without being one the kernel can bind.
        if (socket_address_verify(&a, false) < 0) {
                assert_se(a.sockaddr.sa.sa_family == AF_VSOCK && a.type == SOCK_SEQPACKET);
                return;
        }
        OwnedStr p;
        assert_se(socket_address_print(&a, p.put()) == 0);
        int family = a.sockaddr.sa.sa_family;
        if (family != AF_INET && family != AF_INET6)
                return;
        SocketAddress again;
        assert_se(socket_address_parse(&again, p.get()) == 0);
        assert_se(socket_address_equal(&a, &again));
        assert_se(a.sockaddr.in6.sin6_scope_id == again.sockaddr.in6.sin6_scope_id || family == AF_INET);
        assert_se(socket_address_is(&a, p.get(), 0));
}

void check_netlink(const std::string &s) {
        SocketAddress a;
        if (socket_address_parse_netlink(&a, s.c_str()) < 0)
                return;
        OwnedStr p;
        assert_se(socket_address_print(&a, p.put()) == 0);
        assert_se(socket_address_is_netlink(&a, p.get()));
}

void check_server_address(const std::string &s) {
        InAddrFull *x = nullptr;
        if (in_addr_full_new_from_string(s.c_str(), &x) < 0)
                return;
        OwnedInAddrFull owned{x};
        assert_se(!x->server_name || x->server_name[0]);
        const char *text = in_addr_full_to_string(x);
        assert_se(text);
        InAddrFull *y = nullptr;
        assert_se(in_addr_full_new_from_string(text, &y) == 0);
        OwnedInAddrFull again{y};
        assert_se(y->family == x->family && in_addr_equal(x->family, &x->address, &y->address) == 1);
        assert_se(y->port == x->port);
        assert_se(streq_ptr(y->server_name, x->server_name));
        // The text carries the interface only for IPv6 link-local addresses.
        if (x->family == AF_INET6 && in6_addr_is_link_local(&x->address.in6))
                assert_se(y->ifindex == x->ifindex);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        private_network = unshare(CLONE_NEWNET) == 0;
        if (!getenv("VX_FUZZ_DEBUG"))
                log_set_max_level(LOG_CRIT);
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 4096)
                return 0;
        const std::string s(reinterpret_cast<const char *>(data), size);
        if (s.find('\0') != std::string::npos)
                return 0;
        if (!private_network && s.find('%') != std::string::npos)
                return 0;

        check_socket_address(s);
        check_netlink(s);
        check_server_address(s);
        return 0;
}
