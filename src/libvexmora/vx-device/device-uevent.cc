// The identity of a device: the kernel's uevent file, its subsystem and driver, its names and the
// identifier that names its database record.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysmacros.h>

#include "alloc-util.h"
#include "device-private.h"
#include "devnum-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-util.h"

namespace {

// Stores the property first, then the field, so that both agree on failure.
int set_string_field(vx_device *device, const char *key, char **field, const char *value) {
        // The copy is made before anything changes, so running out of memory leaves property and
        // field as they were. A null value ends up as a NULL field.
        OwnedStr copy;
        if (value) {
                copy.reset(strdup(value));
                if (!copy)
                        return -ENOMEM;
        }
        if (int r = device_add_property_aux(device, key, value, false); r < 0)
                return r;
        free(*field);
        *field = TAKE_PTR(copy);
        return 0;
}

// Passes one pair to the setter that checks it; unknown keys become plain properties. MAJOR and
// MINOR are only noted, since the device number needs both and they may come in either order. The
// noted pointers refer to the caller's buffer.
void handle_uevent_line(vx_device *device, const char *key, const char *value, const char **major, const char **minor) {
        int r = 0;
        if (streq(key, "DEVTYPE"))
                r = device_set_devtype(device, value);
        else if (streq(key, "IFINDEX"))
                r = device_set_ifindex(device, value);
        else if (streq(key, "DEVNAME"))
                r = device_set_devname(device, value);
        else if (streq(key, "DEVMODE"))
                r = device_set_devmode(device, value);
        else if (streq(key, "DISKSEQ"))
                r = device_set_diskseq(device, value);
        else if (streq(key, "MAJOR"))
                *major = value;
        else if (streq(key, "MINOR"))
                *minor = value;
        else
                r = device_add_property_aux(device, key, value, false);
        // A bad entry is logged and dropped, so that it does not cost the device the remaining
        // lines.
        if (r < 0)
                log_device_debug_errno(device, r, "vx-device: Failed to handle uevent entry '%s=%s', ignoring: %m", key,
                                       value);
}

// The pairs of a uevent file, cut in place. A line end is "\n" or "\r"; a line without "=" is
// dropped, and so is a last line without its end.
void parse_uevent(vx_device *device, char *s, size_t size, const char **major, const char **minor) {
        // For "DEVNAME=sda\n" the "D" starts the key, the "=" is overwritten with a terminator and
        // the value starts behind it, and the newline terminates the value and delivers the pair.
        // A further "=" is part of the value.
        enum { PRE_KEY, KEY, VALUE } state = PRE_KEY;
        char *key = nullptr, *value = nullptr;
        for (size_t i = 0; i < size; i++) {
                char *c = s + i;
                bool newline = *c == '\n' || *c == '\r';
                switch (state) {
                case PRE_KEY:
                        // Line ends are skipped here, which swallows blank lines and the "\n" of a
                        // "\r\n" pair.
                        if (!newline) {
                                key = c;
                                state = KEY;
                        }
                        break;
                case KEY:
                        if (*c == '=') {
                                *c = 0;
                                value = c + 1;
                                state = VALUE;
                        } else if (newline) {
                                *c = 0;
                                log_device_debug(device, "vx-device: Invalid uevent line '%s', ignoring", key);
                                state = PRE_KEY;
                        }
                        break;
                case VALUE:
                        if (newline) {
                                *c = 0;
                                handle_uevent_line(device, key, value, major, minor);
                                state = PRE_KEY;
                        }
                        break;
                }
        }
}

} // namespace

// Brings a node name to a full path below /dev: "sda" becomes "/dev/sda" and "/dev/sda" stays as
// it is, while "/etc/passwd" and "/dev/" give -EINVAL. The caller owns *ret.
int mangle_devname(const char *p, char **ret) {
        if (!path_is_valid_full(p, false))
                return -EINVAL;

        OwnedStr q;
        if (path_is_absolute(p)) {
                if (isempty(path_startswith(p, "/dev/")))
                        return -EINVAL;
                q.reset(strdup(p));
        } else
                q.reset(path_join("/dev/", p));
        if (!q)
                return -ENOMEM;
        path_simplify(q.get());
        // "." and "/dev/." come out as /dev itself, which names no node.
        if (isempty(path_startswith(q.get(), "/dev/")))
                return -EINVAL;
        *ret = TAKE_PTR(q);
        return 0;
}

int device_set_devtype(vx_device *device, const char *devtype) {
        assert_se(device);
        assert_se(devtype);
        return set_string_field(device, "DEVTYPE", &device->devtype, devtype);
}

// The text is parsed before it is stored, so a malformed index changes neither the property nor
// the field.
int device_set_ifindex(vx_device *device, const char *name) {
        assert_se(device);
        int ifindex = parse_ifindex(name);
        if (ifindex < 0)
                return ifindex;
        if (int r = device_add_property_aux(device, "IFINDEX", name, false); r < 0)
                return r;
        device->ifindex = ifindex;
        return 0;
}

// Property and field both receive the full path: a uevent line "DEVNAME=sda" is stored as
// "/dev/sda".
int device_set_devname(vx_device *device, const char *devname) {
        assert_se(device);
        OwnedStr t;
        if (int r = mangle_devname(devname, t.put()); r < 0)
                return r;
        if (int r = device_add_property_aux(device, "DEVNAME", t.get(), false); r < 0)
                return r;
        free(device->devname);
        device->devname = TAKE_PTR(t);
        return 0;
}

int device_set_devmode(vx_device *device, const char *devmode) {
        assert_se(device);
        unsigned mode;
        if (int r = safe_atou_full(devmode, 0, &mode); r < 0)
                return r;
        // 07777 covers the permission bits with set-user-ID, set-group-ID and sticky. A number
        // that also carries file type bits, such as 0100644, is refused.
        if (mode > 07777)
                return -EINVAL;
        if (int r = device_add_property_aux(device, "DEVMODE", devmode, false); r < 0)
                return r;
        device->devnode_mode = mode;
        return 0;
}

// A null minor_text counts as minor 0, and then no MINOR property is added.
int device_set_devnum(vx_device *device, const char *major_text, const char *minor_text) {
        assert_se(device);
        unsigned maj, min = 0;
        if (int r = safe_atou_full(major_text, 0, &maj); r < 0)
                return r;
        // Major 0 stands for "no device number". It is accepted without storing anything, which
        // matches vx_device_get_devnum() reporting -ENOENT for it.
        if (maj == 0)
                return 0;
        if (maj > DEVNUM_MAJOR_MAX)
                return -EINVAL;
        if (minor_text) {
                if (int r = safe_atou_full(minor_text, 0, &min); r < 0)
                        return r;
                if (min > DEVNUM_MINOR_MAX)
                        return -EINVAL;
        }

        // Both numbers have been parsed and checked by now, so invalid text never leaves half of
        // the pair among the properties.
        if (int r = device_add_property_aux(device, "MAJOR", major_text, false); r < 0)
                return r;
        if (minor_text)
                if (int r = device_add_property_aux(device, "MINOR", minor_text, false); r < 0)
                        return r;
        device->devnum = makedev(maj, min);
        return 0;
}

int device_set_diskseq(vx_device *device, const char *str) {
        assert_se(device);
        unsigned long long diskseq;
        if (int r = safe_atollu_full(str, 0, &diskseq); r < 0)
                return r;
        // Zero is kept for "not set": vx_device_get_diskseq() answers -ENOENT when the field holds
        // it.
        if (diskseq == 0)
                return -EINVAL;
        if (int r = device_add_property_aux(device, "DISKSEQ", str, false); r < 0)
                return r;
        device->diskseq = diskseq;
        return 0;
}

int device_set_subsystem(vx_device *device, const char *subsystem) {
        assert_se(device);
        if (int r = set_string_field(device, "SUBSYSTEM", &device->subsystem, subsystem); r < 0)
                return r;
        // The flag is separate from the pointer because a NULL subsystem can be a settled answer.
        // It is set only on success, so a failed attempt is repeated by the next getter call.
        device->subsystem_known = true;
        return 0;
}

int device_set_driver(vx_device *device, const char *driver) {
        assert_se(device);
        if (int r = set_string_field(device, "DRIVER", &device->driver, driver); r < 0)
                return r;
        device->driver_known = true;
        return 0;
}

// Marks the device as belonging to "drivers" and records whose drivers they are: the path
// component just before "/drivers". A path without that component, or with nothing before it,
// gives -EINVAL.
int device_set_drivers_subsystem(vx_device *device) {
        assert_se(device);
        const char *devpath = device->devpath;
        const char *drivers = strstr(devpath, "/drivers/");
        if (!drivers) {
                drivers = endswith(devpath, "/drivers");
                if (!drivers)
                        return -EINVAL;
        }
        // In "/bus/pci/drivers/ahci" the match is at offset 8. Stepping back to just behind the
        // previous slash gives offset 5, so the three characters "pci" are copied.
        const char *start = drivers;
        while (start > devpath && start[-1] != '/')
                start--;
        if (start == drivers)
                return -EINVAL;

        OwnedStr s{strndup(start, drivers - start)};
        if (!s)
                return -ENOMEM;
        if (int r = device_set_subsystem(device, "drivers"); r < 0)
                return r;
        free(device->driver_subsystem);
        device->driver_subsystem = TAKE_PTR(s);
        return 0;
}

// Derives both names from the last component of devpath, which must not be empty. "cciss!c0d0"
// becomes the name "cciss/c0d0" with the number "0".
int device_set_sysname_and_sysnum(vx_device *device) {
        assert_se(device);
        const char *last = strrchr(device->devpath, '/');
        if (!last || last[1] == 0)
                return -EINVAL;

        // Some block devices write "!" for a "/" of their name.
        OwnedStr sysname{strdup(last + 1)};
        if (!sysname)
                return -ENOMEM;
        string_replace_char(sysname.get(), '!', '/');

        // Only digits after something else make a number: "1234" has none.
        size_t len = strlen(sysname.get()), n = strspn_from_end(sysname.get(), "0123456789");
        // sysnum points into sysname and has no storage of its own, so the two must be replaced
        // together. For "sda1" len is 4 and n is 1, which makes sysnum the string at offset 3,
        // "1".
        free(device->sysname);
        device->sysname = TAKE_PTR(sysname);
        device->sysnum = n > 0 && n < len ? device->sysname + len - n : nullptr;
        return 0;
}

int device_read_uevent_file(vx_device *device) {
        assert_se(device);
        // A sealed device is not completed from sysfs; its getters answer from what the object
        // already holds.
        if (device->uevent_read || device->sealed)
                return 0;
        // A failed read is not retried on the same object.
        device->uevent_read = true;

        OwnedStr path{path_join(device->syspath, "uevent")};
        if (!path)
                return -ENOMEM;
        OwnedStr uevent;
        size_t size;
        int r = read_virtual_file(path.get(), SIZE_MAX, uevent.put(), &size);
        // These errors count as an empty file: the call succeeds, and getters whose field was not
        // set some other way report -ENOENT.
        if (IN_SET(r, -EACCES, -ENOENT, -ENODEV, -ENXIO))
                return 0; // write-only, or the device is gone
        if (r < 0)
                return log_device_debug_errno(device, r, "vx-device: Failed to read uevent file '%s': %m", path.get());

        // Both pointers lead into the uevent buffer, so the device number has to be set before
        // that buffer is freed on return.
        const char *major = nullptr, *minor = nullptr;
        parse_uevent(device, uevent.get(), size, &major, &minor);
        if (major) {
                r = device_set_devnum(device, major, minor);
                if (r < 0)
                        log_device_debug_errno(
                                device, r, "vx-device: Failed to set 'MAJOR=%s' or 'MINOR=%s' from '%s', ignoring: %m",
                                major, minor ? minor : "n/a", path.get());
        }
        return 0;
}

// Loads the uevent file on first use, as the next getters do too. -ENOENT means that the device
// has no such value. The string belongs to the device, and ret may be null to test for presence.
int vx_device_get_devtype(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        if (int r = device_read_uevent_file(device); r < 0)
                return r;
        if (!device->devtype)
                return -ENOENT;
        if (ret)
                *ret = device->devtype;
        return 0;
}

int vx_device_get_devname(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        if (int r = device_read_uevent_file(device); r < 0)
                return r;
        if (!device->devname)
                return -ENOENT;
        // device_set_devname() stores nothing but paths below /dev, so a failure here points to a
        // broken object and not to bad input.
        assert_se(!isempty(path_startswith(device->devname, "/dev")));
        if (ret)
                *ret = device->devname;
        return 0;
}

int vx_device_get_devnum(vx_device *device, dev_t *ret) {
        assert_return(device, -EINVAL);
        if (int r = device_read_uevent_file(device); r < 0)
                return r;
        // Only the major number is tested, because minor 0 is an ordinary value: 8:0 is a real
        // device, while a major of 0 marks an unset field.
        if (major(device->devnum) == 0)
                return -ENOENT;
        if (ret)
                *ret = device->devnum;
        return 0;
}

int vx_device_get_ifindex(vx_device *device, int *ret) {
        assert_return(device, -EINVAL);
        if (int r = device_read_uevent_file(device); r < 0)
                return r;
        if (device->ifindex <= 0)
                return -ENOENT;
        if (ret)
                *ret = device->ifindex;
        return 0;
}

int vx_device_get_diskseq(vx_device *device, uint64_t *ret) {
        assert_return(device, -EINVAL);
        if (int r = device_read_uevent_file(device); r < 0)
                return r;
        if (device->diskseq == 0)
                return -ENOENT;
        if (ret)
                *ret = device->diskseq;
        return 0;
}

// The "subsystem" link decides if it exists; otherwise the subsystem is derived from the place in
// the tree. The outcome, including "none", is kept in the device, while a failure leaves it
// undecided for the next call.
int vx_device_get_subsystem(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);

        if (!device->subsystem_known) {
                OwnedStr link{path_join(device->syspath, "subsystem")};
                if (!link)
                        return -ENOMEM;
                OwnedStr subsystem;
                // A missing link is normal for modules, drivers and the class and bus directories,
                // so -ENOENT goes on to the path tests. Other errors end the lookup.
                int r = readlink_value(link.get(), subsystem.put());
                if (r < 0 && r != -ENOENT)
                        return log_device_debug_errno(device, r, "vx-device: Failed to read subsystem for %s: %m",
                                                      device->devpath);

                const char *e;
                // The order matters: "/bus/pci/drivers/ahci" also starts with "/bus/", so the
                // drivers test has to come before the class and bus test, or the driver would be
                // filed under "subsystem". The isempty() checks leave out a path with nothing
                // behind the prefix.
                if (subsystem)
                        r = device_set_subsystem(device, subsystem.get());
                else if ((e = path_startswith(device->devpath, "/module/")) && !isempty(e))
                        r = device_set_subsystem(device, "module");
                else if (strstr(device->syspath, "/drivers/") || endswith(device->syspath, "/drivers"))
                        r = device_set_drivers_subsystem(device);
                else if (((e = path_startswith(device->devpath, "/class/")) && !isempty(e)) ||
                         ((e = path_startswith(device->devpath, "/bus/")) && !isempty(e)))
                        // The directories that list the subsystems themselves.
                        r = device_set_subsystem(device, "subsystem");
                else {
                        // r still holds the -ENOENT of the missing link and would be reported as a
                        // failure below. Setting the flag with a NULL subsystem spares later calls
                        // the link and path tests.
                        r = 0;
                        device->subsystem_known = true;
                }
                if (r < 0)
                        return log_device_debug_errno(device, r, "vx-device: Failed to set subsystem for %s: %m",
                                                      device->devpath);
        }

        if (!device->subsystem)
                return -ENOENT;
        if (ret)
                *ret = device->subsystem;
        return 0;
}

int vx_device_get_driver_subsystem(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        // The subsystem test comes first for its side effect too: on first use it runs the lookup
        // that fills driver_subsystem.
        if (!device_in_subsystem(device, "drivers") || !device->driver_subsystem)
                return -ENOENT;
        if (ret)
                *ret = device->driver_subsystem;
        return 0;
}

int vx_device_get_driver(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);

        if (!device->driver_known) {
                OwnedStr link{path_join(device->syspath, "driver")};
                if (!link)
                        return -ENOMEM;
                OwnedStr driver;
                int r = readlink_value(link.get(), driver.put());
                // A missing link means that no driver is bound. driver is then NULL and is stored
                // like a name, so later calls return -ENOENT without looking at the link again.
                if (r < 0 && r != -ENOENT)
                        return log_device_debug_errno(device, r, "vx-device: readlink(\"%s\") failed: %m", link.get());
                r = device_set_driver(device, driver.get());
                if (r < 0)
                        return log_device_debug_errno(device, r, "vx-device: Failed to set driver \"%s\": %m",
                                                      driver ? driver.get() : "(null)");
        }

        if (!device->driver)
                return -ENOENT;
        if (ret)
                *ret = device->driver;
        return 0;
}

int vx_device_get_sysname(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        // A device being built from an event may have no path yet; its log lines still ask.
        if (!device->devpath)
                return -ENOENT;
        // Computed on first use; the same step fills sysnum.
        if (!device->sysname)
                if (int r = device_set_sysname_and_sysnum(device); r < 0)
                        return r;
        if (ret)
                *ret = device->sysname;
        return 0;
}

int vx_device_get_sysnum(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);
        // Called without a result pointer just to have the name split; afterwards a NULL sysnum
        // really means that the name has no number.
        if (int r = vx_device_get_sysname(device, nullptr); r < 0)
                return r;
        if (!device->sysnum)
                return -ENOENT;
        if (ret)
                *ret = device->sysnum;
        return 0;
}

int vx_device_get_action(vx_device *device, DeviceAction *ret) {
        assert_return(device, -EINVAL);
        // A negative action marks a device that did not come from an event.
        if (device->action < 0)
                return -ENOENT;
        if (ret)
                *ret = device->action;
        return 0;
}

int vx_device_get_seqnum(vx_device *device, uint64_t *ret) {
        assert_return(device, -EINVAL);
        // Zero stands for "no sequence number".
        if (device->seqnum == 0)
                return -ENOENT;
        if (ret)
                *ret = device->seqnum;
        return 0;
}

// Builds the identifier once and keeps it. The first that applies wins: device number ("b8:1" for
// block, "c1:3" otherwise), interface index ("n2"), then subsystem and name ("+pci:0000:00:1f.2").
// A device without a subsystem gets no identifier, even if it has a number.
int vx_device_get_device_id(vx_device *device, const char **ret) {
        assert_return(device, -EINVAL);

        if (!device->device_id) {
                const char *subsystem;
                if (int r = vx_device_get_subsystem(device, &subsystem); r < 0)
                        return r;

                char *id = nullptr;
                int k;
                dev_t devnum;
                int ifindex;
                // Only -ENOENT, no such number, moves on to the next form. Another error is
                // returned, since falling through would give the same device a different
                // identifier.
                int r = vx_device_get_devnum(device, &devnum);
                if (r >= 0)
                        k = asprintf(&id, "%c%u:%u", streq(subsystem, "block") ? 'b' : 'c', major(devnum),
                                     minor(devnum));
                else if (r != -ENOENT)
                        return r;
                else if ((r = vx_device_get_ifindex(device, &ifindex)) >= 0)
                        k = asprintf(&id, "n%u", static_cast<unsigned>(ifindex));
                else if (r != -ENOENT)
                        return r;
                else {
                        // The name as it stands in sysfs: a "!" stays.
                        const char *last = strrchr(device->devpath, '/');
                        if (!last || last[1] == 0)
                                return -EINVAL;
                        last++;
                        // Drivers of different buses can share a name, so the bus goes in as well:
                        // "+drivers:pci:ahci".
                        if (streq(subsystem, "drivers")) {
                                const char *driver_subsystem;
                                r = vx_device_get_driver_subsystem(device, &driver_subsystem);
                                if (r < 0)
                                        return r;
                                k = asprintf(&id, "+drivers:%s:%s", driver_subsystem, last);
                        } else
                                k = asprintf(&id, "+%s:%s", subsystem, last);
                }
                // asprintf() leaves id undefined on failure, so ownership is taken only after this
                // check.
                if (k < 0)
                        return -ENOMEM;
                OwnedStr owned{id};
                // The identifier serves as a file name, so one that contains a "/" is refused.
                // This is why the name is taken from devpath and not from sysname, where "!" has
                // become "/".
                if (!filename_is_valid(owned.get()))
                        return -EINVAL;
                device->device_id = TAKE_PTR(owned);
        }

        if (ret)
                *ret = device->device_id;
        return 0;
}

// A failed lookup leaves s NULL, so an error counts as "no subsystem" and is not reported to the
// caller.
bool device_in_subsystem(vx_device *device, const char *subsystem) {
        const char *s = nullptr;
        (void) vx_device_get_subsystem(device, &s);
        return streq_ptr(s, subsystem);
}

// As above, an unreadable or missing type is compared as NULL.
bool device_is_devtype(vx_device *device, const char *devtype) {
        const char *t = nullptr;
        (void) vx_device_get_devtype(device, &t);
        return streq_ptr(t, devtype);
}
