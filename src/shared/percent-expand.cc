// "%" specifiers: expansion, the shared callbacks, the system and temporary-directory table, escaping.
#include "percent-expand.h"

#include <errno.h>
#include <inttypes.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "alloc-util.h"
#include "architecture.h"
#include "chase.h"
#include "fs-util.h"
#include "hostname-util.h"
#include "id128-util.h"
#include "log.h"
#include "os-util.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "vexmora/vx-id128.h"

namespace {

// The text being built; it starts at the length of the input and grows as needed.
class Expansion {
      public:
        int init(size_t n) { return reserve(n + 1); }
        ~Expansion() { free(buf_); }

        int append(const char *s, size_t n) {
                if (int r = reserve(n_ + n + 1); r < 0)
                        return r;
                memcpy(buf_ + n_, s, n);
                n_ += n;
                return 0;
        }
        size_t size() const { return n_; }
        char *take() {
                buf_[n_] = 0;
                return take_ptr(buf_);
        }

      private:
        // The allocator is asked only when the room held already is too small.
        int reserve(size_t need) {
                if (buf_ && need <= cap_)
                        return 0;
                if (!GREEDY_REALLOC(&buf_, need))
                        return -ENOMEM;
                cap_ = malloc_usable_size(buf_);
                return 0;
        }

        char *buf_ = nullptr;
        size_t n_ = 0;
        size_t cap_ = 0; // the bytes buf_ may hold
};

const Specifier *find_specifier(const Specifier table[], char c) {
        for (const Specifier *i = table; i->specifier; i++)
                if (i->specifier == c)
                        return i;
        return nullptr;
}

// The expansion of the "%" before c: appended to e.
int expand_one(Expansion &e, char c, const Specifier table[], const char *root, const void *userdata) {
        if (c == '%')
                return e.append("%", 1);

        const Specifier *i = find_specifier(table, c);
        if (i && i->lookup) {
                OwnedStr w;
                if (int r = i->lookup(c, i->data, root, userdata, w.put()); r < 0)
                        return r;
                return isempty(w.get()) ? 0 : e.append(w.get(), strlen(w.get()));
        }
        if (ascii_isalnum(c))
                return -EBADSLT;

        char both[2] = {'%', c};
        return e.append(both, 2);
}

} // namespace

int specifier_printf(const char *text, size_t max_length, const Specifier table[], const char *root,
                     const void *userdata, char **ret) {
        assert_return(text, -EINVAL);
        assert_return(table, -EINVAL);
        assert_return(ret, -EINVAL);

        Expansion e;
        if (e.init(strlen(text)) < 0)
                return -ENOMEM;

        bool percent = false;
        for (const char *f = text; *f; f++) {
                int r = 0;
                if (percent) {
                        percent = false;
                        r = expand_one(e, *f, table, root, userdata);
                } else if (*f == '%')
                        percent = true;
                else {
                        // The text up to the next "%" goes in as one piece.
                        size_t n = strcspn(f, "%");
                        r = e.append(f, n);
                        f += n - 1;
                }
                if (r < 0)
                        return r;
                if (e.size() > max_length)
                        return -ENAMETOOLONG;
        }

        if (percent) {
                if (e.append("%", 1) < 0)
                        return -ENOMEM;
                if (e.size() > max_length)
                        return -ENAMETOOLONG;
        }

        *ret = e.take();
        return 0;
}

int specifier_string(char, const void *data, const char *, const void *, char **ret) {
        const char *s = static_cast<const char *>(data);
        if (isempty(s)) {
                *ret = nullptr;
                return 0;
        }
        return strdup_to(ret, s);
}

int specifier_uint64(char, const void *data, const char *, const void *, char **ret) {
        char *s;
        if (asprintf(&s, "%" PRIu64, *static_cast<const uint64_t *>(data)) < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int specifier_id128(char, const void *data, const char *, const void *, char **ret) {
        char buf[VX_ID128_STRING_MAX];
        return strdup_to(ret, vx_id128_to_string(*static_cast<const vx_id128_t *>(data), buf));
}

int specifier_uuid(char, const void *data, const char *, const void *, char **ret) {
        char buf[VX_ID128_UUID_STRING_MAX];
        return strdup_to(ret, vx_id128_to_uuid_string(*static_cast<const vx_id128_t *>(data), buf));
}

int specifier_real_path(char, const void *data, const char *root, const void *, char **ret) {
        const char *path = static_cast<const char *>(data);
        if (!path)
                return -ENOENT;
        int r = chase(path, root, static_cast<ChaseFlags>(0), ret, nullptr);
        return r < 0 ? r : 0;
}

int specifier_real_directory(char specifier, const void *data, const char *root, const void *userdata, char **ret) {
        OwnedStr path;
        if (int r = specifier_real_path(specifier, data, root, userdata, path.put()); r < 0)
                return r;
        return path_extract_directory(path.get(), ret);
}

int specifier_machine_id(char, const void *, const char *root, const void *, char **ret) {
        vx_id128_t id;
        int r = id128_get_machine(root, &id);
        if (r == -ENOENT)
                return -EUNATCH; // the machine ID is not set up yet
        if (r < 0)
                return r;
        return specifier_id128(0, &id, root, nullptr, ret);
}

int specifier_boot_id(char, const void *, const char *root, const void *, char **ret) {
        vx_id128_t id;
        if (int r = vx_id128_get_boot(&id); r < 0)
                return r;
        return specifier_id128(0, &id, root, nullptr, ret);
}

namespace {

int hostname_with(GetHostnameFlags flags, char **ret) {
        char *n;
        if (gethostname_full(flags, &n) < 0)
                return -ENOMEM;
        *ret = n;
        return 0;
}

} // namespace

int specifier_hostname(char, const void *, const char *, const void *, char **ret) {
        return hostname_with(GETHOSTNAME_ALLOW_LOCALHOST | GETHOSTNAME_FALLBACK_DEFAULT, ret);
}

int specifier_short_hostname(char, const void *, const char *, const void *, char **ret) {
        return hostname_with(GETHOSTNAME_ALLOW_LOCALHOST | GETHOSTNAME_FALLBACK_DEFAULT | GETHOSTNAME_SHORT, ret);
}

int specifier_pretty_hostname(char specifier, const void *data, const char *root, const void *userdata, char **ret) {
        char *n;
        if (get_pretty_hostname(&n) < 0)
                return specifier_short_hostname(specifier, data, root, userdata, ret);
        *ret = n;
        return 0;
}

int specifier_kernel_release(char, const void *, const char *, const void *, char **ret) {
        struct utsname u;
        if (uname(&u) < 0)
                return -errno;
        return strdup_to(ret, u.release);
}

int specifier_architecture(char, const void *, const char *, const void *, char **ret) {
        Architecture a = uname_architecture();
        if (a < 0)
                return a;
        return strdup_to(ret, architecture_to_string(a));
}

namespace {

int os_release_field(const char *root, const char *field, char **ret) {
        char *v = nullptr;
        int r = parse_os_release(root, field, &v);
        if (r == -ENOENT)
                return -EUNATCH; // no release file to take it from
        if (r < 0)
                return r;
        *ret = v;
        return 0;
}

} // namespace

int specifier_os_id(char, const void *, const char *root, const void *, char **ret) {
        return os_release_field(root, "ID", ret);
}
int specifier_os_version_id(char, const void *, const char *root, const void *, char **ret) {
        return os_release_field(root, "VERSION_ID", ret);
}
int specifier_os_build_id(char, const void *, const char *root, const void *, char **ret) {
        return os_release_field(root, "BUILD_ID", ret);
}
int specifier_os_variant_id(char, const void *, const char *root, const void *, char **ret) {
        return os_release_field(root, "VARIANT_ID", ret);
}
int specifier_os_image_id(char, const void *, const char *root, const void *, char **ret) {
        return os_release_field(root, "IMAGE_ID", ret);
}
int specifier_os_image_version(char, const void *, const char *root, const void *, char **ret) {
        return os_release_field(root, "IMAGE_VERSION", ret);
}

namespace {

// The ID a scope stands for: root's in the system scope, the caller's in the user scope.
int scope_id(const void *data, bool group, unsigned *ret) {
        switch (static_cast<RuntimeScope>(PTR_TO_INT(data))) {
        case RUNTIME_SCOPE_SYSTEM:
                *ret = 0;
                return 0;
        case RUNTIME_SCOPE_USER:
                *ret = group ? getgid() : getuid();
                return 0;
        default:
                return -EINVAL;
        }
}

int scope_name(const void *data, bool group, char **ret) {
        unsigned id;
        if (int r = scope_id(data, group, &id); r < 0)
                return r;
        char *n = group ? gid_to_name(id) : uid_to_name(id);
        if (!n)
                return -ENOMEM;
        *ret = n;
        return 0;
}

int scope_number(const void *data, bool group, char **ret) {
        unsigned id;
        if (int r = scope_id(data, group, &id); r < 0)
                return r;
        char *s;
        if (asprintf(&s, "%u", id) < 0)
                return -ENOMEM;
        *ret = s;
        return 0;
}

} // namespace

int specifier_user_name(char, const void *data, const char *, const void *, char **ret) {
        return scope_name(data, false, ret);
}
int specifier_user_id(char, const void *data, const char *, const void *, char **ret) {
        return scope_number(data, false, ret);
}
int specifier_group_name(char, const void *data, const char *, const void *, char **ret) {
        return scope_name(data, true, ret);
}
int specifier_group_id(char, const void *data, const char *, const void *, char **ret) {
        return scope_number(data, true, ret);
}

int specifier_user_home(char, const void *, const char *, const void *, char **ret) {
        return get_home_dir(ret);
}

int specifier_user_shell(char, const void *, const char *, const void *, char **ret) {
        return get_shell(ret);
}

int specifier_tmp_dir(char, const void *, const char *root, const void *, char **ret) {
        // Below a root the environment of this process says nothing about the image.
        if (root)
                return strdup_to(ret, "/tmp");
        const char *p;
        if (int r = tmp_dir(&p); r < 0)
                return r;
        return strdup_to(ret, p);
}

int specifier_var_tmp_dir(char, const void *, const char *root, const void *, char **ret) {
        if (root)
                return strdup_to(ret, "/var/tmp");
        const char *p;
        if (int r = var_tmp_dir(&p); r < 0)
                return r;
        return strdup_to(ret, p);
}

const Specifier system_and_tmp_specifier_table[] = {
        COMMON_SYSTEM_SPECIFIERS,
        COMMON_TMP_SPECIFIERS,
        {},
};

int specifier_escape_strv(char **l, char ***ret) {
        assert_return(ret, -EINVAL);

        if (strv_isempty(l)) {
                *ret = nullptr;
                return 0;
        }

        size_t n = strv_length(l);
        OwnedStrv z{static_cast<char **>(calloc(n + 1, sizeof(char *)))};
        if (!z)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++) {
                z.get()[i] = strreplace(l[i], "%", "%%");
                if (!z.get()[i])
                        return -ENOMEM;
        }

        *ret = TAKE_PTR(z);
        return 0;
}
