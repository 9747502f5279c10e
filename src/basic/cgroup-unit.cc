// Units, sessions, slices, owners and machines read back from the cgroup paths the service manager lays out.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "fs-util.h"
#include "path-util.h"
#include "special.h"
#include "string-util.h"
#include "unit-name.h"
#include "user-util.h"

namespace {

// Whether the n bytes at p name a slice, escaped or not.
bool is_slice_component(const char *p, size_t n) {
        constexpr size_t suffix = sizeof(".slice") - 1;
        // A bare ".slice" has no name in front and fails the first test. The upper bound also
        // keeps the copy and its end byte inside buf.
        if (n <= suffix || n > UNIT_NAME_MAX || memcmp(p + n - suffix, ".slice", suffix) != 0)
                return false;
        char buf[UNIT_NAME_MAX + 1];
        // Validation wants a terminated string, while p may run on into the next component.
        // Unescaping comes before it, so "_cpu.slice" is judged as "cpu.slice".
        memcpy(buf, p, n);
        buf[n] = 0;
        return unit_name_is_valid(cg_unescape(buf), UNIT_NAME_PLAIN);
}

// The text between prefix and suffix of the n bytes at p, when there is some.
bool component_infix(const char *p, size_t n, const char *prefix, const char *suffix, const char **ret_start,
                     size_t *ret_length) {
        size_t a = strlen(prefix), b = strlen(suffix);
        // The length test keeps prefix and suffix from overlapping and leaves at least one byte
        // between them. For "session-2.scope", n is 15, a is 8 and b is 6, so the text found is
        // "2", of length 1.
        if (n <= a + b || strncmp(p, prefix, a) != 0 || memcmp(p + n - b, suffix, b) != 0)
                return false;
        *ret_start = p + a;
        *ret_length = n - a - b;
        return true;
}

bool is_user_manager_component(const char *p, size_t n) {
        const char *s;
        size_t l;
        if (!component_infix(p, n, "user@", ".service", &s, &l))
                return false;
        OwnedStr uid{strndup(s, l)};
        return uid && parse_uid(uid.get(), nullptr) >= 0;
}

bool is_session_component(const char *p, size_t n) {
        const char *s;
        size_t l;
        if (!component_infix(p, n, "session-", ".scope", &s, &l))
                return false;
        // s is not terminated, so the loop goes by l instead of calling session_id_valid, which
        // applies the same alphabet to a whole string. component_infix has already ruled out an l
        // of 0.
        for (size_t i = 0; i < l; i++)
                if (!ascii_isalnum(s[i]))
                        return false;
        return true;
}

} // namespace

bool session_id_valid(const char *id) {
        if (!id || id[0] == 0)
                return false;
        for (const char *p = id; *p; p++)
                if (!ascii_isalnum(*p))
                        return false;
        return true;
}

// Reads one component, up to the next '/', and hands back its unescaped name. Leading slashes must
// be skipped beforehand: "/foo.service" gives a length of 0 and so -ENXIO. On failure *ret stays
// as it was.
int cg_path_decode_unit(const char *cgroup, char **ret) {
        size_t n = strcspn(cgroup, "/");
        if (n < 3)
                return -ENXIO;
        OwnedStr c{strndup(cgroup, n)};
        if (!c)
                return -ENOMEM;
        const char *unit = cg_unescape(c.get());
        if (!unit_name_is_valid(unit, UNIT_NAME_PLAIN | UNIT_NAME_INSTANCE))
                return -ENXIO;
        // unit points into c, which is freed on return, so the result needs an allocation of its
        // own.
        char *s = strdup(unit);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// Returns a pointer into path: "/a.slice/b.slice/foo.service" gives "foo.service". At the end of
// the string n is 0, which is no slice, so the loop stops there.
const char *skip_slices(const char *path) {
        for (;;) {
                path += strspn(path, "/");
                size_t n = strcspn(path, "/");
                if (!is_slice_component(path, n))
                        return path;
                path += n;
        }
}

const char *skip_user_prefix(const char *path) {
        const char *e = skip_slices(path);
        size_t n = strcspn(e, "/");
        if (!is_user_manager_component(e, n) && !is_session_component(e, n))
                return nullptr;
        e += n;
        return e + strspn(e, "/");
}

int cg_path_get_unit(const char *path, char **ret) {
        OwnedStr unit;
        if (int r = cg_path_decode_unit(skip_slices(path), unit.put()); r < 0)
                return r;
        // skip_slices passes over plain slice names, while the decoder also admits instances, so a
        // name ending in ".slice" can still arrive here.
        if (endswith(unit.get(), ".slice"))
                return -ENXIO;
        *ret = TAKE_PTR(unit);
        return 0;
}

int cg_path_get_user_unit(const char *path, char **ret) {
        const char *t = skip_user_prefix(path);
        if (!t)
                return -ENXIO;
        return cg_path_get_unit(t, ret);
}

int cg_path_get_session(const char *path, char **ret) {
        OwnedStr unit;
        if (int r = cg_path_get_unit(path, unit.put()); r < 0)
                return r;

        const char *s;
        size_t l;
        if (!component_infix(unit.get(), strlen(unit.get()), "session-", ".scope", &s, &l))
                return -ENXIO;
        OwnedStr id{strndup(s, l)};
        if (!id)
                return -ENOMEM;
        if (!session_id_valid(id.get()))
                return -ENXIO;
        // ret may be null when the caller just asks whether the path lies in a session; id then
        // frees its own string.
        if (ret)
                *ret = TAKE_PTR(id);
        return 0;
}

// Yields the innermost of the leading slices: "/user.slice/user-1000.slice/session-2.scope" gives
// "user-1000.slice". The search ends at the first component that is no slice, so slices further
// down don't count, and a path without leading slices belongs to the root slice.
int cg_path_get_slice(const char *path, char **ret) {
        const char *last = nullptr;
        for (const char *p = path;;) {
                const char *e;
                int n = path_find_first_component(&p, false, &e);
                if (n < 0)
                        return n;
                if (n == 0 || !is_slice_component(e, n))
                        break;
                last = e;
        }

        // last still has the rest of the path behind it; the decoder cuts it at the next '/'.
        if (last)
                return cg_path_decode_unit(last, ret);
        char *s = strdup(SPECIAL_ROOT_SLICE);
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int cg_path_get_user_slice(const char *path, char **ret) {
        const char *t = skip_user_prefix(path);
        if (!t)
                return -ENXIO;
        return cg_path_get_slice(t, ret);
}

// The innermost leading slice must itself be the user's: "user-1000.slice" gives 1000, while a
// slice below it such as "user-1000-x.slice" leaves "1000-x", which is no UID, and ends in -ENXIO.
int cg_path_get_owner_uid(const char *path, uid_t *ret) {
        OwnedStr slice;
        if (int r = cg_path_get_slice(path, slice.put()); r < 0)
                return r;

        const char *s;
        size_t l;
        if (!component_infix(slice.get(), strlen(slice.get()), "user-", ".slice", &s, &l))
                return -ENXIO;
        OwnedStr text{strndup(s, l)};
        if (!text)
                return -ENOMEM;
        uid_t uid;
        if (parse_uid(text.get(), &uid) < 0)
                return -ENXIO;
        if (ret)
                *ret = uid;
        return 0;
}

// Cuts path after the unit's component: "/system.slice/foo.service/sub" gives
// "/system.slice/foo.service". The name is decoded just to check it, and the result keeps the
// escaped spelling, so it still matches the cgroup tree.
int cg_path_get_unit_path(const char *path, char **ret) {
        const char *e = skip_slices(path);
        OwnedStr unit;
        if (int r = cg_path_decode_unit(e, unit.put()); r < 0)
                return r;
        char *s = strndup(path, e - path + strcspn(e, "/"));
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

// The symlink's target text is the machine name; it is read, not followed.
int cg_path_get_machine_name(const char *path, char **ret) {
        OwnedStr unit;
        if (int r = cg_path_get_unit(path, unit.put()); r < 0)
                return r;
        OwnedStr link{strjoin("/run/vexmora/machines/unit:", unit.get())};
        if (!link)
                return -ENOMEM;
        return readlinkat_malloc(AT_FDCWD, link.get(), ret);
}

namespace {

// A path form applied to the cgroup of a process below the system's root.
template <class Out>
int pid_get(pid_t pid, int (*get)(const char *, Out *), Out *ret) {
        OwnedStr cgroup;
        // With no root given, the root is worked out from PID 1, so the path forms see paths that
        // start at the manager's own tree.
        if (int r = cg_pid_get_path_shifted(pid, nullptr, cgroup.put()); r < 0)
                return r;
        return get(cgroup.get(), ret);
}

} // namespace

int cg_pid_get_unit(pid_t pid, char **ret) {
        return pid_get(pid, cg_path_get_unit, ret);
}

int cg_pid_get_user_unit(pid_t pid, char **ret) {
        return pid_get(pid, cg_path_get_user_unit, ret);
}

int cg_pid_get_session(pid_t pid, char **ret) {
        return pid_get(pid, cg_path_get_session, ret);
}

int cg_pid_get_machine_name(pid_t pid, char **ret) {
        return pid_get(pid, cg_path_get_machine_name, ret);
}

int cg_pid_get_slice(pid_t pid, char **ret) {
        return pid_get(pid, cg_path_get_slice, ret);
}

int cg_pid_get_owner_uid(pid_t pid, uid_t *ret) {
        return pid_get(pid, cg_path_get_owner_uid, ret);
}

int cg_pid_get_user_slice(pid_t pid, char **ret) {
        return pid_get(pid, cg_path_get_user_slice, ret);
}

int cg_pidref_get_unit(const PidRef *pidref, char **ret) {
        if (!pidref_is_set(pidref))
                return -ESRCH;
        OwnedStr unit;
        if (int r = cg_pid_get_unit(pidref->pid, unit.put()); r < 0)
                return r;
        // The PID may have been reused during the lookup, so the unit is handed out only once the
        // reference is confirmed to mean the same process still.
        if (int r = pidref_verify(pidref); r < 0)
                return r;
        *ret = TAKE_PTR(unit);
        return 0;
}
