// Fuzz target for the address and route dumps behind the local address lists: the first byte picks the
// list (bit 0: addresses or gateways), the family (bits 1-2) and an interface filter (bit 3), the rest is
// the datagram a stand-in kernel answers the dump with; every message of it gets the request's serial and
// port. What comes back is sorted, free of duplicates and made of usable elements.
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "local-addresses.h"
#include "log.h"
#include "netlink-internal.h"
#include "netlink-stand-in.h"

namespace {

void check(const LocalAddress *a, int n) {
        for (int i = 0; i < n; i++) {
                assert_se(a[i].ifindex > 0);
                assert_se(a[i].family == AF_INET || a[i].family == AF_INET6);
                if (i == 0)
                        continue;
                // IPv4 first, and no element twice.
                assert_se(!(a[i - 1].family == AF_INET6 && a[i].family == AF_INET));
                assert_se(!has_local_address(a, i, &a[i]));
        }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        vxfuzz::quick_timeouts_quiet_log();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 65536)
                return 0;

        OwnedNetlink rtnl;
        assert_se(vx_netlink_open(rtnl.put()) == 0);
        int kernel = vxfuzz::stand_in(rtnl.get());

        vxfuzz::Bytes input(data + 1, data + size);
        vxfuzz::address(input, rtnl->serial, rtnl->sockaddr.nl.nl_pid);
        if (!input.empty())
                assert_se(send(kernel, input.data(), input.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(input.size()));

        const int families[] = {AF_UNSPEC, AF_INET, AF_INET6, AF_UNSPEC};
        int af = families[(data[0] >> 1) & 3], ifindex = data[0] & 8 ? 1 : 0;
        LocalAddress *a = reinterpret_cast<LocalAddress *>(uintptr_t(1));
        int n = data[0] & 1 ? local_gateways(rtnl.get(), ifindex, af, &a)
                            : local_addresses(rtnl.get(), ifindex, af, &a);
        if (n < 0)
                assert_se(a == reinterpret_cast<LocalAddress *>(uintptr_t(1)));
        else {
                assert_se((n == 0) == (a == nullptr));
                check(a, n);
                for (int i = 0; i < n; i++)
                        assert_se(ifindex == 0 || a[i].ifindex == ifindex);
                free(a);
        }
        close(kernel);
        return 0;
}
