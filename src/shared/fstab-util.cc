// fstab option lists and fstab queries.
#include "fstab-util.h"

#include <errno.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>
#include <utility>

#include "alloc-util.h"
#include "device-nodes.h"
#include "extract-word.h"
#include "initrd-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Cached answer of fstab_enabled_full(): -1 until it is set or first asked for, then 0 or 1. A
// later call with state >= 0 replaces it.
int fstab_switch = -1;

using OwnedMntFile = Owned<FILE, endmntent>;

// In a set-user-ID program secure_getenv() gives NULL, so the override is ignored there and
// /etc/fstab is used.
const char *fstab_path(void) {
        const char *e = secure_getenv("VEXMORA_FSTAB");
        return e ?: "/etc/fstab";
}

// Walks the fstab entries until match() gives non-zero. Returns that, 0, or -errno.
template <class F>
int fstab_walk(F &&match) {
        // When switched off, the file counts as one without entries: the queries built on this
        // walk answer 0 and nothing is opened.
        if (!fstab_enabled())
                return 0;

        OwnedMntFile f{setmntent(fstab_path(), "re")};
        if (!f)
                return errno == ENOENT ? 0 : -errno;

        for (;;) {
                // getmntent() returns NULL both at the end and on an error, and match() may have
                // left errno set in the round before. Clearing it here is what tells the two
                // apart.
                errno = 0;
                // The entry lives in static storage that the next getmntent() overwrites, so
                // match() must copy whatever it wants to keep.
                struct mntent *m = getmntent(f.get());
                if (!m)
                        return errno > 0 ? -errno : 0;
                if (int r = match(m); r != 0)
                        return r;
        }
}

// The name of names that opt begins with, followed by its end or (with need_value only by) "=".
const char *match_name(const char *opt, size_t len, const char *names, bool need_value) {
        // For "bind\0rbind\0" the step goes from "bind" to "rbind" and then to the empty string
        // formed by the literal's own terminator, which ends the loop.
        for (const char *n = names; *n; n += strlen(n) + 1) {
                size_t l = strlen(n);
                // opt need not be terminated at len, because the quick scan in
                // fstab_filter_options() passes slices of a longer string. The length therefore
                // takes part in each test.
                if (l > len || strncmp(opt, n, l) != 0)
                        continue;
                // With the name "pri", the option "pri=5" matches since opt[3] is "=". "prior" has
                // "o" there and a length of 5, not 3, so it is no match.
                if (l < len && opt[l] == '=')
                        return n;
                if (l == len && !need_value)
                        return n;
        }
        return nullptr;
}

} // namespace

bool fstab_enabled_full(int state) {
        // Any positive state is stored as 1. Once this has run, the kernel command line is no
        // longer consulted.
        if (state >= 0)
                return (fstab_switch = !!state);
        if (fstab_switch >= 0)
                return fstab_switch;

        bool b = true;
        int r = proc_cmdline_get_bool(in_initrd() ? "rd.fstab" : "fstab",
                                      ProcCmdlineFlags(PROC_CMDLINE_VALUE_OPTIONAL | PROC_CMDLINE_TRUE_WHEN_MISSING),
                                      &b);
        // A failure leaves the fstab file in use, whatever the call stored in b, and this answer
        // is cached like a parsed one.
        if (r < 0) {
                log_debug_errno(r, "Failed to parse fstab= kernel command line option, ignoring: %m");
                b = true;
        }
        return (fstab_switch = b);
}

int fstab_has_fstype(const char *fstype) {
        return fstab_walk([&](struct mntent *m) { return streq(m->mnt_type, fstype) ? 1 : 0; });
}

// The comparison goes by path components, so the prefix "/home" covers "/home/data" but not
// "/homework".
int fstab_has_mount_point_prefix_strv(char *const *prefixes) {
        return fstab_walk([&](struct mntent *m) { return path_startswith_strv(m->mnt_dir, prefixes) ? 1 : 0; });
}

int fstab_is_mount_point_full(const char *where, const char *path) {
        if (!where && !path)
                return -EINVAL;

        return fstab_walk([&](struct mntent *m) -> int {
                // A condition passed as NULL is skipped. An entry has to meet both conditions when
                // both are given, and the cheap mount point test comes before the allocation for
                // the source.
                if (where && path_compare(where, m->mnt_dir) != 0)
                        return 0;
                if (!path)
                        return 1;

                OwnedStr dev{fstab_node_to_hevo_node(m->mnt_fsname)};
                if (!dev)
                        return -ENOMEM;
                if (path_compare(path, dev.get()) == 0)
                        return 1;
                // Sources such as "tmpfs" or a network share can only match by their text, which
                // was compared above. Only two device paths are worth a look at the nodes behind
                // them.
                if (!is_device_path(path) || !is_device_path(dev.get()))
                        return 0;

                // Two different paths can name one device, for example a link below
                // /dev/disk/by-uuid/ and the kernel's own node. An error other than those listed
                // below ends the walk and reaches the caller.
                int r = devnode_same(path, dev.get());
                // A source under /sys/ or a path that is not normalised is no node to compare, not a
                // reason to give up on the rest of the file.
                if (IN_SET(r, -ENOENT, -ENXIO, -ENODEV, -EINVAL))
                        return 0;
                return r;
        });
}

int fstab_filter_options(const char *opts, const char *names, const char **ret_namefound, char **ret_value,
                         char ***ret_values, char **ret_filtered) {
        assert(!(ret_value && ret_values));

        if (!opts) {
                if (ret_namefound)
                        *ret_namefound = nullptr;
                if (ret_value)
                        *ret_value = nullptr;
                if (ret_values)
                        *ret_values = nullptr;
                if (ret_filtered)
                        *ret_filtered = nullptr;
                return 0;
        }

        const char *namefound = nullptr;

        // When only the match itself is asked for, the string is scanned in place, without
        // allocation. The last match wins, as in the full path: "bind,rbind" gives "rbind".
        if (!ret_value && !ret_values && !ret_filtered) {
                for (const char *p = opts; *p;) {
                        const char *e = p;
                        while (*e && *e != ',') {
                                // A backslash shields the next character, so "a\,b,c" has the
                                // options "a\,b" and "c". Testing e[1] keeps a trailing backslash
                                // from carrying the scan past the terminator.
                                if (*e == '\\' && e[1])
                                        e++;
                                e++;
                        }
                        if (const char *n = match_name(p, e - p, names, false))
                                namefound = n;
                        p = *e ? e + 1 : e;
                }
                if (ret_namefound)
                        *ret_namefound = namefound;
                return !!namefound;
        }

        OwnedStrv opts_split;
        if (int r = strv_split_full(opts_split.put(), opts, ",",
                                    ExtractFlags(EXTRACT_ESCAPED_SEPARATORS | EXTRACT_KEEP_BAD_ESCAPES));
            r < 0)
                return r;

        OwnedStr value;
        OwnedStrv values, kept;
        for (char *opt : strv_range(opts_split.get())) {
                const char *n = match_name(opt, strlen(opt), names, ret_values != nullptr);
                if (!n) {
                        if (strv_extend(inout(kept), opt) < 0)
                                return -ENOMEM;
                        continue;
                }
                namefound = n;
                // n is a prefix of opt, so this index is at most the terminator. The character
                // there is either "=" or, for a bare option, the NUL.
                const char *v = opt[strlen(n)] == '=' ? opt + strlen(n) + 1 : nullptr;
                // Each match replaces the value before it, a bare one included: "pri=1,pri" ends
                // with a NULL value.
                if (ret_value) {
                        OwnedStr c;
                        if (v && !(c = OwnedStr{strdup(v)}))
                                return -ENOMEM;
                        value = std::move(c);
                } else if (ret_values && strv_extend(inout(values), v) < 0)
                        return -ENOMEM;
        }

        OwnedStr filtered;
        if (ret_filtered) {
                // The last argument escapes commas inside an option again, since the splitting
                // above removed their backslashes. Without it such an option would come apart at
                // the next split.
                filtered = OwnedStr{strv_join_full(kept.get(), ",", nullptr, true)};
                if (!filtered)
                        return -ENOMEM;
        }

        // Nothing can fail from here on, so the caller gets all the results it asked for or, on an
        // error above, none.
        if (ret_namefound)
                *ret_namefound = namefound;
        if (ret_value)
                *ret_value = TAKE_PTR(value);
        if (ret_values)
                *ret_values = TAKE_PTR(values);
        if (ret_filtered)
                *ret_filtered = TAKE_PTR(filtered);
        return !!namefound;
}

int fstab_find_pri(const char *opts, int *ret) {
        OwnedStr v;
        int r = fstab_filter_options(opts, "pri\0", nullptr, v.put(), nullptr, nullptr);
        if (r < 0)
                return r;
        if (r == 0 || !v)
                return 0;

        int pri;
        // The number goes through a local variable, so *ret changes only when 1 is returned.
        if (int k = safe_atoi(v.get(), &pri); k < 0)
                return k;
        *ret = pri;
        return 1;
}

bool fstab_is_bind(const char *options, const char *fstype) {
        // A splitting error cannot arise on this call path, and NULL options give 0, so the type
        // alone decides in that case.
        if (fstab_filter_options(options, "bind\0rbind\0", nullptr, nullptr, nullptr, nullptr) > 0)
                return true;
        return fstype && (streq(fstype, "bind") || streq(fstype, "rbind"));
}

bool fstab_is_extrinsic(const char *mount, const char *opts) {
        // These three count only as exact mount points: "/usr" is extrinsic, "/usr/local" is not.
        // For the second list everything below counts too, such as "/dev/shm".
        for (const char *p : {"/", "/usr", "/etc"})
                if (path_compare(mount, p) == 0)
                        return true;
        for (const char *p : {"/run/initramfs", "/run/nextroot", "/proc", "/sys", "/dev"})
                if (path_startswith_full(mount, p, PathPrefixFlags(0)))
                        return true;
        if (!in_initrd() && fstab_filter_options(opts, "x-initrd.mount\0", nullptr, nullptr, nullptr, nullptr) > 0)
                return true;
        return false;
}

char *tag_to_hevo_node(const char *tagvalue, const char *by) {
        size_t l = strlen(tagvalue);
        OwnedStr t;
        // One matching pair of quotes is dropped: "\"root\"" has l = 6 and yields the 4 characters
        // in between. The test l > 1 keeps a single quote character from serving as both ends.
        if (l > 1 && (tagvalue[0] == '"' || tagvalue[0] == '\'') && tagvalue[l - 1] == tagvalue[0])
                t = OwnedStr{strndup(tagvalue + 1, l - 2)};
        else
                t = OwnedStr{strdup(tagvalue)};
        if (!t)
                return nullptr;

        // An encoded byte takes up to four characters, such as "\x20" for a space, so "root" gets
        // a buffer of 4 * 4 + 1 = 17 bytes.
        size_t n = strlen(t.get()) * 4 + 1;
        OwnedStr enc{static_cast<char *>(malloc(n))};
        if (!enc || encode_devnode_name(t.get(), enc.get(), n) < 0)
                return nullptr;

        return strjoin("/dev/disk/by-", by, "/", enc.get());
}

char *fstab_node_to_hevo_node(const char *p) {
        static const struct {
                const char *prefix, *kind;
        } tags[] = {
                {"LABEL=", "label"},
                {"UUID=", "uuid"},
                {"PARTUUID=", "partuuid"},
                {"PARTLABEL=", "partlabel"},
        };
        // "UUID=ab12" becomes "/dev/disk/by-uuid/ab12". The order of the table does not matter, as
        // none of its prefixes begins with another. The caller frees the result in either case.
        for (const auto &t : tags)
                if (const char *v = startswith(p, t.prefix))
                        return tag_to_hevo_node(v, t.kind);
        return strdup(p);
}
