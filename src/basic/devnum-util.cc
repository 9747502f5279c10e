// Device numbers: parsing "major:minor" and the /dev/char and /dev/block paths that name them.
#include "devnum-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "chase.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-util.h"

int parse_devnum(const char *s, dev_t *ret) {
        assert_se(s);

        // Room for 21 digits.
        char major_text[DECIMAL_STR_MAX(dev_t)];
        size_t n = strspn(s, "0123456789");
        if (n == 0 || n >= sizeof(major_text) || s[n] != ':')
                return -EINVAL;

        memcpy(major_text, s, n);
        major_text[n] = 0;

        unsigned x, y;
        if (int r = safe_atou_full(major_text, 0, &x); r < 0)
                return r;
        if (int r = safe_atou_full(s + n + 1, 0, &y); r < 0)
                return r;
        if (x > DEVNUM_MAJOR_MAX || y > DEVNUM_MINOR_MAX)
                return -ERANGE;

        if (ret)
                *ret = makedev(x, y);
        return 0;
}

int device_path_make_major_minor(mode_t mode, dev_t devnum, char **ret) {
        assert_se(ret);

        const char *kind;
        if (S_ISCHR(mode))
                kind = "char";
        else if (S_ISBLK(mode))
                kind = "block";
        else
                return -ENODEV;

        char *s;
        if (asprintf(&s, "/dev/%s/%u:%u", kind, major(devnum), minor(devnum)) < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int device_path_make_inaccessible(mode_t mode, char **ret) {
        assert_se(ret);

        const char *path;
        if (S_ISCHR(mode))
                path = INACCESSIBLE_CHR_PATH;
        else if (S_ISBLK(mode))
                path = INACCESSIBLE_BLK_PATH;
        else
                return -ENODEV;

        char *s = strdup(path);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int device_path_parse_major_minor(const char *path, mode_t *ret_mode, dev_t *ret_devnum) {
        assert_se(path);

        mode_t mode;
        dev_t devnum = 0;
        if (path_compare(path, INACCESSIBLE_CHR_PATH) == 0)
                mode = S_IFCHR;
        else if (path_compare(path, INACCESSIBLE_BLK_PATH) == 0)
                mode = S_IFBLK;
        else {
                const char *w;
                if ((w = startswith(path, "/dev/block/")))
                        mode = S_IFBLK;
                else if ((w = startswith(path, "/dev/char/")))
                        mode = S_IFCHR;
                else
                        return -ENODEV;

                if (int r = parse_devnum(w, &devnum); r < 0)
                        return r;
        }

        if (ret_mode)
                *ret_mode = mode;
        if (ret_devnum)
                *ret_devnum = devnum;
        return 0;
}

int device_path_make_canonical(mode_t mode, dev_t devnum, char **ret) {
        assert_se(ret);

        if (devnum == 0)
                return device_path_make_inaccessible(mode, ret);

        OwnedStr p;
        if (int r = device_path_make_major_minor(mode, devnum, p.put()); r < 0)
                return r;

        return chase(p.get(), nullptr, ChaseFlags(0), ret, nullptr);
}
