// Devices of network interfaces, found by name, alternative name or index over route netlink, and
// devices named by their identifier text.
#include <errno.h>
#include <string.h>

#include "alloc-util.h"
#include "device-private.h"
#include "devnum-util.h"
#include "log.h"
#include "netlink-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "socket-util.h"
#include "string-util.h"

int device_new_from_main_ifname(vx_device **ret, const char *ifname) {
        assert_se(ret);
        assert_se(ifname);

        OwnedStr syspath{path_join("/sys/class/net", ifname)};
        if (!syspath)
                return -ENOMEM;
        return device_new_from_syspath(ret, syspath.get(), true);
}

int vx_device_new_from_ifname(vx_device **ret, const char *ifname) {
        assert_return(ret, -EINVAL);
        assert_return(ifname, -EINVAL);

        if (ifname_valid(ifname) && device_new_from_main_ifname(ret, ifname) >= 0)
                return 0;

        OwnedStr main_name;
        int r = rtnl_resolve_ifname_full(nullptr, RESOLVE_IFNAME_ALTERNATIVE | RESOLVE_IFNAME_NUMERIC, ifname,
                                         main_name.put(), nullptr);
        if (r < 0)
                return r;
        return device_new_from_main_ifname(ret, main_name.get());
}

int vx_device_new_from_ifindex(vx_device **ret, int ifindex) {
        assert_return(ret, -EINVAL);
        assert_return(ifindex > 0, -EINVAL);

        OwnedStr name;
        if (int r = rtnl_get_ifname_full(nullptr, ifindex, name.put(), nullptr); r < 0)
                return r;

        OwnedDevice device;
        if (int r = device_new_from_main_ifname(device.put(), name.get()); r < 0)
                return r;

        // The interface may have been renamed in between, and the name may now be another's.
        int i;
        int r = vx_device_get_ifindex(device.get(), &i);
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;
        if (i != ifindex)
                return -ENXIO;

        *ret = TAKE_PTR(device);
        return 0;
}

int vx_device_new_from_device_id(vx_device **ret, const char *id) {
        assert_return(ret, -EINVAL);
        assert_return(id, -EINVAL);

        switch (id[0]) {
        case 'b':
        case 'c': {
                dev_t devnum;
                if (int r = parse_devnum(id + 1, &devnum); r < 0)
                        return r;
                return vx_device_new_from_devnum(ret, id[0], devnum);
        }
        case 'n': {
                int ifindex = parse_ifindex(id + 1);
                if (ifindex < 0)
                        return ifindex;
                return vx_device_new_from_ifindex(ret, ifindex);
        }
        case '+': {
                const char *sep = strchr(id + 1, ':');
                if (!sep || sep - (id + 1) > 255)
                        return -EINVAL;
                char subsystem[256] = {};
                memcpy(subsystem, id + 1, sep - (id + 1));
                return vx_device_new_from_subsystem_sysname(ret, subsystem, sep + 1);
        }
        default:
                return -EINVAL;
        }
}
