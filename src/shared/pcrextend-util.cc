// The measurement words of file systems and of the machine ID.
#include "pcrextend-util.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>

#include <initializer_list>

#include "alloc-util.h"
#include "blkid-util.h"
#include "blockdev-util.h"
#include "chase.h"
#include "errno-util.h"
#include "escape.h"
#include "fd-util.h"
#include "log.h"
#include "mountpoint-util.h"
#include "string-util.h"
#include "vexmora/vx-id128.h"

namespace {

// ':' separates the fields of a word, so no field may hold one.
char *escape_field(const char *s) {
        return xescape_full(s, ":", SIZE_MAX, XescapeFlags(0));
}

} // namespace

int device_get_file_system_word(vx_device *dev, const char *prefix, char **ret) {
        assert_se(dev);
        assert_se(prefix);
        assert_se(ret);

        int fd = vx_device_open(dev, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
                return fd;
        OwnedFd block_fd{fd};

        OwnedBlkidProbe probe{blkid_new_probe()};
        if (!probe)
                return -ENOMEM;
        errno = 0;
        if (blkid_probe_set_device(probe.get(), block_fd.get(), 0, 0) != 0)
                return -errno_or_else(ENOMEM);

        blkid_probe_enable_superblocks(probe.get(), 1);
        blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(probe.get(), 1);
        blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);

        errno = 0;
        int r = blkid_do_safeprobe(probe.get());
        if (IN_SET(r, -2, 1)) // ambiguous, or nothing found
                return -ENOPKG;
        if (r != 0)
                return -errno_or_else(EIO);

        OwnedStr word{strdup(prefix)};
        if (!word)
                return -ENOMEM;
        for (const char *name : {"TYPE", "UUID", "LABEL", "PART_ENTRY_UUID", "PART_ENTRY_TYPE", "PART_ENTRY_NAME"}) {
                const char *value = nullptr;
                (void) blkid_probe_lookup_value(probe.get(), name, &value, nullptr);
                OwnedStr escaped{escape_field(value ?: "")};
                if (!escaped || !strextend(inout(word), ":", escaped.get()))
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(word);
        return 0;
}

int pcrextend_file_system_word(const char *path, char **ret_word, char **ret_normalized_path) {
        assert_se(path);
        assert_se(ret_word);

        OwnedStr normalized;
        int fd = chase_and_open(path, nullptr, ChaseFlags(0), O_DIRECTORY | O_CLOEXEC, normalized.put());
        if (fd < 0)
                return log_error_errno(fd, "Failed to open path '%s': %m", path);
        OwnedFd dir_fd{fd};

        int r = fd_is_mount_point(dir_fd.get(), nullptr, 0);
        if (r < 0)
                return log_error_errno(r, "Failed to determine if path '%s' is mount point: %m", normalized.get());
        if (r == 0)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTDIR), "Specified path '%s' is not a mount point, refusing.",
                                       normalized.get());

        OwnedStr escaped{escape_field(normalized.get())};
        if (!escaped)
                return log_oom();
        OwnedStr prefix{strjoin("file-system:", escaped.get())};
        if (!prefix)
                return log_oom();

        OwnedStr word;
        OwnedDevice dev;
        r = block_device_new_from_fd(dir_fd.get(), BLOCK_DEVICE_LOOKUP_BACKING, dev.put());
        if (r < 0) {
                log_notice_errno(r,
                                 "Unable to determine backing block device of '%s', using generic fallback file "
                                 "system identity string: %m",
                                 path);
                word.reset(strjoin(prefix.get(), "::::::"));
                if (!word)
                        return log_oom();
        } else {
                r = device_get_file_system_word(dev.get(), prefix.get(), word.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return log_error_errno(r, "Failed to get file system identifier string for '%s': %m", path);
        }

        *ret_word = TAKE_PTR(word);
        if (ret_normalized_path)
                *ret_normalized_path = TAKE_PTR(normalized);
        return 0;
}

int pcrextend_machine_id_word(char **ret_word) {
        assert_se(ret_word);

        vx_id128_t mid;
        if (int r = vx_id128_get_machine(&mid); r < 0)
                return log_error_errno(r, "Failed to acquire machine ID: %m");

        char s[VX_ID128_STRING_MAX];
        OwnedStr word{strjoin("machine-id:", vx_id128_to_string(mid, s))};
        if (!word)
                return log_oom();
        *ret_word = TAKE_PTR(word);
        return 0;
}
