// Device node names.
#include "device-nodes.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "path-util.h"
#include "utf8.h"

bool allow_listed_char_for_devnode(char c, const char *white) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || strchr("#+-.:=@_", c) ||
               (white && strchr(white, c));
}

int encode_devnode_name(const char *str, char *buf, size_t len) {
        if (!str || !buf)
                return -EINVAL;

        static const char hex[] = "0123456789abcdef";
        size_t j = 0;
        for (size_t i = 0; str[i]; i++) {
                int seqlen = utf8_encoded_valid_unichar(str + i, SIZE_MAX);
                if (seqlen > 1) {
                        if (len - j < static_cast<size_t>(seqlen))
                                return -EINVAL;
                        memcpy(buf + j, str + i, seqlen);
                        j += seqlen;
                        i += seqlen - 1;
                } else if (str[i] != '\\' && allow_listed_char_for_devnode(str[i], nullptr)) {
                        if (len - j < 1)
                                return -EINVAL;
                        buf[j++] = str[i];
                } else {
                        if (len - j < 5)
                                return -EINVAL;
                        auto u = static_cast<unsigned char>(str[i]);
                        buf[j++] = '\\';
                        buf[j++] = 'x';
                        buf[j++] = hex[u >> 4];
                        buf[j++] = hex[u & 15];
                }
        }
        if (len - j < 1)
                return -EINVAL;
        buf[j] = '\0';
        return 0;
}

int devnode_same(const char *a, const char *b) {
        if (!valid_device_node_path(a) || !valid_device_node_path(b))
                return -EINVAL;

        struct stat sa, sb;
        if (stat(a, &sa) < 0 || stat(b, &sb) < 0)
                return -errno;
        if (!S_ISCHR(sa.st_mode) && !S_ISBLK(sa.st_mode))
                return -ENODEV;
        if (!S_ISCHR(sb.st_mode) && !S_ISBLK(sb.st_mode))
                return -ENODEV;
        if (S_ISCHR(sa.st_mode) != S_ISCHR(sb.st_mode))
                return 0;
        return sa.st_rdev == sb.st_rdev;
}
