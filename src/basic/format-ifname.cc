// Network interface indexes as interface names.
#include "format-ifname.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "errno-util.h"
#include "log.h"

// Tries the name first; the number is written only when the lookup fails and the fallback is
// allowed. Index 7 without an interface gives "7", or "%7" with the prefix.
int format_ifname_full(int ifindex, FormatIfnameFlag flag, char buf[IF_NAMESIZE]) {
        if (ifindex <= 0)
                return -EINVAL;

        // A private buffer: buf stays untouched when the lookup fails without fallback.
        char name[IF_NAMESIZE];
        if (if_indextoname(static_cast<unsigned>(ifindex), name)) {
                memcpy(buf, name, sizeof name);
                return 0;
        }
        if (!(flag & FORMAT_IFNAME_NUMERIC_FALLBACK))
                return negative_errno();

        // The longest text, "%2147483647", needs 12 bytes with its NUL and so fits.
        if (flag & FORMAT_IFNAME_PERCENT_PREFIX)
                snprintf(buf, IF_NAMESIZE, "%%%d", ifindex);
        else
                snprintf(buf, IF_NAMESIZE, "%d", ifindex);
        return 0;
}

// *ret is set only on success; the caller then frees the string.
int format_ifname_full_alloc(int ifindex, FormatIfnameFlag flag, char **ret) {
        assert_se(ret);

        char buf[IF_NAMESIZE];
        if (int r = format_ifname_full(ifindex, flag, buf); r < 0)
                return r;
        char *s = strdup(buf);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}
