// Device node paths for device numbers.
#include "device-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "devnum-util.h"
#include "log.h"
#include "owned.h"
#include "vexmora/vx-device.h"

int devname_from_devnum(mode_t mode, dev_t devnum, char **ret) {
        assert_return(ret, -EINVAL);

        if (devnum == 0)
                return device_path_make_inaccessible(mode, ret);

        if (!S_ISBLK(mode) && !S_ISCHR(mode))
                return -ENOTTY;
        OwnedDevice device;
        if (int r = vx_device_new_from_devnum(device.put(), S_ISBLK(mode) ? 'b' : 'c', devnum); r < 0)
                return r;

        const char *devname;
        if (int r = vx_device_get_devname(device.get(), &devname); r < 0)
                return r;
        char *s = strdup(devname);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}
