// The device record and the library-internal operations on it.
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/types.h>

#include "vexmora/vx-device.h"

typedef struct OrderedHashmap OrderedHashmap;

// The fields so far read: identity from the syspath and the uevent file, and the property store.
struct vx_device {
        uint32_t n_ref;
        OrderedHashmap *properties;
        uint64_t properties_generation;
        int ifindex;
        char *devtype;
        char *devname;
        dev_t devnum;
        char *syspath;
        const char *devpath; // into syspath
        char *subsystem;
        char *driver_subsystem;
        uint32_t devnode_mode;
        uint64_t diskseq;

        bool subsystem_known : 1;
        bool uevent_read : 1;
        bool sealed : 1;
};

#ifdef __cplusplus
extern "C" {
#endif

int device_new_aux(vx_device **ret);
// Sets key to value in the property store (NULL value: removes it). Returns 0 or -ENOMEM;
// -EOPNOTSUPP for the database set (db), which is not kept yet.
int device_add_property_aux(vx_device *device, const char *key, const char *value, bool db);
int device_new_from_syspath(vx_device **ret, const char *syspath, bool strict);
int device_set_syspath(vx_device *device, const char *syspath, bool verify);
int device_new_from_mode_and_devnum(vx_device **ret, mode_t mode, dev_t devnum);

int device_read_uevent_file(vx_device *device);
int device_set_devtype(vx_device *device, const char *devtype);
int device_set_ifindex(vx_device *device, const char *name);
int device_set_devname(vx_device *device, const char *devname);
int device_set_devmode(vx_device *device, const char *devmode);
int device_set_devnum(vx_device *device, const char *major, const char *minor);
int device_set_diskseq(vx_device *device, const char *str);
int device_set_subsystem(vx_device *device, const char *subsystem);
bool device_in_subsystem(vx_device *device, const char *subsystem);

#ifdef __cplusplus
}
#endif
