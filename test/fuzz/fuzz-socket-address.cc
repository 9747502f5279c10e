// Fuzz target for socket address texts and for raw addresses as the kernel hands them back.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "alloc-util.h"
#include "log.h"
#include "socket-util.h"

namespace {

// A record that parses and verifies prints, and a vsock text read back names the same socket.
void check_parsed(const SocketAddress &a) {
        if (socket_address_verify(&a, false) < 0)
                return;
        OwnedStr s;
        assert_se(socket_address_print(&a, s.put()) == 0);
        if (a.sockaddr.sa.sa_family != AF_VSOCK)
                return;
        SocketAddress again;
        assert_se(socket_address_parse_vsock(&again, s.get()) == 0);
        assert_se(again.sockaddr.vm.svm_cid == a.sockaddr.vm.svm_cid);
        assert_se(again.sockaddr.vm.svm_port == a.sockaddr.vm.svm_port);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), size);

        SocketAddress a;
        if (socket_address_parse_unix(&a, s.c_str()) == 0)
                check_parsed(a);
        if (socket_address_parse_vsock(&a, s.c_str()) == 0)
                check_parsed(a);
        (void) ifname_valid_full(s.c_str(), _IFNAME_VALID_ALL);

        // The bytes as a raw AF_UNIX address of every length the kernel may report.
        union sockaddr_union u = {};
        u.un.sun_family = AF_UNIX;
        size_t n = std::min(size, sizeof(u.un.sun_path) + 1);
        memcpy(u.un.sun_path, data, n);
        OwnedStr p;
        int r = sockaddr_pretty(&u.sa, (socklen_t) (offsetof(struct sockaddr_un, sun_path) + n), true, true, p.put());
        assert_se(r == 0 || r == -ENOMEM);
        return 0;
}
