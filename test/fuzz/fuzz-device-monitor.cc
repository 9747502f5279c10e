// Fuzz target for the datagrams a device monitor receives: kernel uevents and device manager's
// messages, sent for real from a trusted monitor to another in a private network namespace. A device
// that is accepted must be sound.
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "device-monitor-private.h"
#include "device-private.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "private-namespaces.h"
#include "vexmora/vx-device.h"

namespace {

vx_device_monitor *sender, *receiver;
struct sockaddr_nl receiver_address;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        log_set_max_level(LOG_CRIT);
        // Nothing but the sender reaches the receiver.
        fuzz::enter_private_namespaces(CLONE_NEWNET);
        assert_se(device_monitor_new_full(&sender, MONITOR_NETLINK_GROUP_NONE, -EBADF) == 0);
        assert_se(device_monitor_new_full(&receiver, MONITOR_NETLINK_GROUP_NONE, -EBADF) == 0);
        assert_se(device_monitor_allow_unicast_sender(receiver, sender) == 0);
        union sockaddr_union a;
        assert_se(device_monitor_get_address(receiver, &a) == 0);
        receiver_address = a.nl;
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        // The kernel sends no empty datagram.
        if (size == 0 || size > 65536)
                return 0;
        ssize_t n = sendto(vx_device_monitor_get_fd(sender), data, size, 0,
                           reinterpret_cast<const struct sockaddr *>(&receiver_address), sizeof(receiver_address));
        assert_se(n == (ssize_t) size);

        OwnedDevice device;
        int r = vx_device_monitor_receive(receiver, device.put());
        assert_se(r <= 1);
        // Every datagram is judged: none is left behind for the next input.
        assert_se(recv(vx_device_monitor_get_fd(receiver), nullptr, 0, MSG_DONTWAIT | MSG_PEEK | MSG_TRUNC) < 0 &&
                  errno == EAGAIN);
        if (r <= 0) {
                assert_se(!device);
                return 0;
        }

        // The syspath stays below /sys: attribute access goes there.
        const char *syspath, *subsystem;
        assert_se(vx_device_get_syspath(device.get(), &syspath) == 0);
        assert_se(path_startswith(syspath, "/sys/") && path_is_normalized(syspath));
        assert_se(vx_device_get_subsystem(device.get(), &subsystem) == 0);
        const char *nulstr;
        size_t len;
        assert_se(device_get_properties_nulstr(device.get(), &nulstr, &len) == 0);
        return 0;
}
