// The dm-verity data of an image from side files and extended attributes.
#include "verity-settings.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "env-util.h"
#include "errno-util.h"
#include "fileio.h"
#include "hexdecoct.h"
#include "log.h"
#include "path-util.h"
#include "string-util.h"
#include "xattr-util.h"

namespace {

using OwnedBuffer = Owned<void, free>;

// image with its ".raw" ending replaced by suffix, or suffix appended.
int build_auxiliary_path(const char *image, const char *suffix, char **ret) {
        size_t n = strlen(image);
        if (n >= 4 && strcmp(image + n - 4, ".raw") == 0)
                n -= 4;
        size_t m = strlen(suffix);
        char *p = static_cast<char *>(malloc(n + m + 1));
        if (!p)
                return -ENOMEM;
        memcpy(p, image, n);
        memcpy(p + n, suffix, m + 1);
        *ret = p;
        return 0;
}

bool xattr_absent(int r) {
        return IN_SET(r, -ENOENT, -ENODATA) || ERRNO_IS_NOT_SUPPORTED(r);
}

// The hex text of the attribute, else of the side file. Returns 1 with it, 0 when neither is there, -errno.
int read_hash(const char *image, const char *xattr, const char *suffix, char **ret) {
        OwnedStr text;
        int r = getxattr_at_malloc(AT_FDCWD, image, xattr, AT_SYMLINK_FOLLOW, inout(text));
        if (r >= 0) {
                *ret = TAKE_PTR(text);
                return 1;
        }
        if (!xattr_absent(r))
                return r;

        OwnedStr p;
        if (r = build_auxiliary_path(image, suffix, inout(p)); r < 0)
                return r;
        r = read_one_line_file(p.get(), inout(text));
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        *ret = TAKE_PTR(text);
        return 1;
}

// The whole side file. Returns 1 with it, 0 when it is missing, -errno.
int read_signature(const char *path, OwnedBuffer &ret, size_t &ret_size) {
        OwnedStr data;
        size_t size = 0;
        int r = read_full_file(path, inout(data), &size);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        ret.reset(TAKE_PTR(data));
        ret_size = size;
        return 1;
}

int read_signature_side_file(const char *image, const char *suffix, OwnedBuffer &ret, size_t &ret_size) {
        OwnedStr p;
        if (int r = build_auxiliary_path(image, suffix, inout(p)); r < 0)
                return r;
        return read_signature(p.get(), ret, ret_size);
}

} // namespace

int verity_settings_load(VeritySettings *settings, const char *image, const char *root_hash_path,
                         const char *root_hash_sig_path) {
        int r;

        assert_return(settings, -EINVAL);
        assert_return(image, -EINVAL);
        assert_return(IN_SET(settings->designator, _PARTITION_DESIGNATOR_INVALID, PARTITION_ROOT, PARTITION_USR),
                      -EINVAL);

        // Devices have no side files.
        if (is_device_path(image))
                return 0;

        r = secure_getenv_bool("VEXMORA_DISSECT_VERITY_SIDECAR");
        if (r < 0 && r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_DISSECT_VERITY_SIDECAR, ignoring: %m");
        if (r == 0)
                return 0;

        PartitionDesignator designator = settings->designator;
        auto may_be = [&](PartitionDesignator d) {
                return designator == _PARTITION_DESIGNATOR_INVALID || designator == d;
        };

        OwnedBuffer root_hash;
        size_t root_hash_size = 0;
        if (!settings->root_hash) {
                OwnedStr text;
                if (root_hash_path) {
                        if (r = read_one_line_file(root_hash_path, inout(text)); r < 0)
                                return r;
                        if (designator < 0)
                                designator = PARTITION_ROOT;
                } else {
                        if (may_be(PARTITION_ROOT)) {
                                if (r = read_hash(image, "user.verity.roothash", ".roothash", inout(text)); r < 0)
                                        return r;
                                if (r > 0)
                                        designator = PARTITION_ROOT;
                        }
                        if (!text && may_be(PARTITION_USR)) {
                                if (r = read_hash(image, "user.verity.usrhash", ".usrhash", inout(text)); r < 0)
                                        return r;
                                if (r > 0)
                                        designator = PARTITION_USR;
                        }
                }
                if (text) {
                        if (r = unhexmem_full(text.get(), SIZE_MAX, false, inout(root_hash), &root_hash_size); r < 0)
                                return r;
                        if (root_hash_size < 16)
                                return -EINVAL;
                }
        }

        OwnedBuffer sig;
        size_t sig_size = 0;
        if (!settings->root_hash_sig && (settings->root_hash || root_hash)) {
                if (root_hash_sig_path) {
                        if (r = read_signature(root_hash_sig_path, sig, sig_size); r < 0)
                                return r;
                        if (designator < 0)
                                designator = PARTITION_ROOT;
                } else {
                        if (may_be(PARTITION_ROOT)) {
                                if (r = read_signature_side_file(image, ".roothash.p7s", sig, sig_size); r < 0)
                                        return r;
                                if (r > 0)
                                        designator = PARTITION_ROOT;
                        }
                        if (!sig && may_be(PARTITION_USR)) {
                                if (r = read_signature_side_file(image, ".usrhash.p7s", sig, sig_size); r < 0)
                                        return r;
                                if (r > 0)
                                        designator = PARTITION_USR;
                        }
                }
                if (sig && sig_size == 0)
                        return -EINVAL;
        }

        OwnedStr data_path;
        if (!settings->data_path) {
                OwnedStr p;
                if (r = build_auxiliary_path(image, ".verity", inout(p)); r < 0)
                        return r;
                if (access(p.get(), F_OK) >= 0)
                        data_path = std::move(p);
                else if (errno != ENOENT)
                        return -errno;
        }

        if (root_hash) {
                settings->root_hash = TAKE_PTR(root_hash);
                settings->root_hash_size = root_hash_size;
        }
        if (sig) {
                settings->root_hash_sig = TAKE_PTR(sig);
                settings->root_hash_sig_size = sig_size;
        }
        if (data_path)
                settings->data_path = TAKE_PTR(data_path);
        if (settings->designator < 0)
                settings->designator = designator;
        return 1;
}

void verity_settings_done(VeritySettings *settings) {
        assert_se(settings);
        free(settings->root_hash);
        settings->root_hash = nullptr;
        settings->root_hash_size = 0;
        free(settings->root_hash_sig);
        settings->root_hash_sig = nullptr;
        settings->root_hash_sig_size = 0;
        free(settings->data_path);
        settings->data_path = nullptr;
}
