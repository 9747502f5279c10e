// The namespace entries' release and the kernel's namespace kinds.
#include "namespace.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "string-table.h"

namespace {

constexpr const char *protect_home_table[] = {"no", "yes", "read-only", "tmpfs"};
constexpr const char *protect_system_table[] = {"no", "yes", "full", "strict"};
constexpr const char *protect_control_groups_table[] = {"no", "yes", "private", "strict"};
constexpr const char *protect_proc_table[] = {"default", "noaccess", "invisible", "ptraceable"};
constexpr const char *proc_subset_table[] = {"all", "pid"};
constexpr const char *private_tmp_table[] = {"no", "connected", "disconnected"};
constexpr const char *private_users_table[] = {"no", "self", "identity"};
constexpr const char *private_pids_table[] = {"no", "yes"};
constexpr const char *namespace_type_table[] = {"cgroup", "ipc", "net", "mnt", "pid", "user", "uts", "time"};
static_assert(ELEMENTSOF(namespace_type_table) == _NAMESPACE_TYPE_MAX);

} // namespace

const char *protect_home_to_string(ProtectHome i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(protect_home_table) ? protect_home_table[i] : nullptr;
}

ProtectHome protect_home_from_string(const char *s) {
        if (!s)
                return static_cast<ProtectHome>(-EINVAL);
        if (int b = parse_boolean(s); b >= 0)
                return static_cast<ProtectHome>(b);
        return static_cast<ProtectHome>(string_table_lookup(protect_home_table, ELEMENTSOF(protect_home_table), s));
}

const char *protect_system_to_string(ProtectSystem i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(protect_system_table) ? protect_system_table[i] : nullptr;
}

ProtectSystem protect_system_from_string(const char *s) {
        if (!s)
                return static_cast<ProtectSystem>(-EINVAL);
        if (int b = parse_boolean(s); b >= 0)
                return static_cast<ProtectSystem>(b);
        return static_cast<ProtectSystem>(
                string_table_lookup(protect_system_table, ELEMENTSOF(protect_system_table), s));
}

const char *protect_control_groups_to_string(ProtectControlGroups i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(protect_control_groups_table)
                       ? protect_control_groups_table[i]
                       : nullptr;
}

ProtectControlGroups protect_control_groups_from_string(const char *s) {
        if (!s)
                return static_cast<ProtectControlGroups>(-EINVAL);
        if (int b = parse_boolean(s); b >= 0)
                return static_cast<ProtectControlGroups>(b);
        return static_cast<ProtectControlGroups>(
                string_table_lookup(protect_control_groups_table, ELEMENTSOF(protect_control_groups_table), s));
}

const char *protect_proc_to_string(ProtectProc i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(protect_proc_table) ? protect_proc_table[i] : nullptr;
}

ProtectProc protect_proc_from_string(const char *s) {
        if (!s)
                return static_cast<ProtectProc>(-EINVAL);
        return static_cast<ProtectProc>(string_table_lookup(protect_proc_table, ELEMENTSOF(protect_proc_table), s));
}

const char *proc_subset_to_string(ProcSubset i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(proc_subset_table) ? proc_subset_table[i] : nullptr;
}

ProcSubset proc_subset_from_string(const char *s) {
        if (!s)
                return static_cast<ProcSubset>(-EINVAL);
        return static_cast<ProcSubset>(string_table_lookup(proc_subset_table, ELEMENTSOF(proc_subset_table), s));
}

const char *private_tmp_to_string(PrivateTmp i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(private_tmp_table) ? private_tmp_table[i] : nullptr;
}

PrivateTmp private_tmp_from_string(const char *s) {
        if (!s)
                return static_cast<PrivateTmp>(-EINVAL);
        if (int b = parse_boolean(s); b >= 0)
                return static_cast<PrivateTmp>(b);
        return static_cast<PrivateTmp>(string_table_lookup(private_tmp_table, ELEMENTSOF(private_tmp_table), s));
}

const char *private_users_to_string(PrivateUsers i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(private_users_table) ? private_users_table[i] : nullptr;
}

PrivateUsers private_users_from_string(const char *s) {
        if (!s)
                return static_cast<PrivateUsers>(-EINVAL);
        if (int b = parse_boolean(s); b >= 0)
                return static_cast<PrivateUsers>(b);
        return static_cast<PrivateUsers>(string_table_lookup(private_users_table, ELEMENTSOF(private_users_table), s));
}

const char *private_pids_to_string(PrivatePIDs i) {
        return i >= 0 && static_cast<size_t>(i) < ELEMENTSOF(private_pids_table) ? private_pids_table[i] : nullptr;
}

PrivatePIDs private_pids_from_string(const char *s) {
        if (!s)
                return static_cast<PrivatePIDs>(-EINVAL);
        if (int b = parse_boolean(s); b >= 0)
                return static_cast<PrivatePIDs>(b);
        return static_cast<PrivatePIDs>(string_table_lookup(private_pids_table, ELEMENTSOF(private_pids_table), s));
}

DEFINE_STRING_TABLE_LOOKUP(namespace_type, NamespaceType, namespace_type_table)

void bind_mount_free_many(BindMount *b, size_t n) {
        assert(b || n == 0);
        for (size_t i = 0; i < n; i++) {
                free(b[i].source);
                free(b[i].destination);
        }
        free(b);
}

MountImage *mount_image_free_many(MountImage *m, size_t *n) {
        assert(n);
        assert(m || *n == 0);
        for (size_t i = 0; i < *n; i++) {
                free(m[i].source);
                free(m[i].destination);
                mount_options_free_all(m[i].mount_options);
        }
        free(m);
        *n = 0;
        return nullptr;
}

void temporary_filesystem_free_many(TemporaryFileSystem *t, size_t n) {
        assert(t || n == 0);
        for (size_t i = 0; i < n; i++) {
                free(t[i].path);
                free(t[i].options);
        }
        free(t);
}

int bind_mount_add(BindMount **b, size_t *n, const BindMount *item) {
        assert(b);
        assert(n);
        assert(item);
        OwnedStr s{strdup(item->source)}, d{strdup(item->destination)};
        if (!s || !d)
                return -ENOMEM;
        auto *a = static_cast<BindMount *>(reallocarray(*b, *n + 1, sizeof(BindMount)));
        if (!a)
                return -ENOMEM;
        *b = a;
        a[(*n)++] = BindMount{.source = s.release(),
                              .destination = d.release(),
                              .read_only = item->read_only,
                              .nodev = item->nodev,
                              .nosuid = item->nosuid,
                              .noexec = item->noexec,
                              .recursive = item->recursive,
                              .ignore_enoent = item->ignore_enoent,
                              .idmapped = false,
                              .uid = 0,
                              .gid = 0};
        return 0;
}

int mount_image_add(MountImage **m, size_t *n, const MountImage *item) {
        assert(m);
        assert(n);
        assert(item);
        OwnedStr s{strdup(item->source)}, d;
        if (!s)
                return -ENOMEM;
        if (item->destination) {
                d.reset(strdup(item->destination));
                if (!d)
                        return -ENOMEM;
        }
        MountOptions *o = nullptr;
        if (int r = mount_options_dup(item->mount_options, &o); r < 0)
                return r;
        auto *a = static_cast<MountImage *>(reallocarray(*m, *n + 1, sizeof(MountImage)));
        if (!a) {
                mount_options_free_all(o);
                return -ENOMEM;
        }
        *m = a;
        a[(*n)++] = MountImage{.source = s.release(),
                               .destination = d.release(),
                               .mount_options = o,
                               .ignore_enoent = item->ignore_enoent,
                               .type = item->type};
        return 0;
}

int temporary_filesystem_add(TemporaryFileSystem **t, size_t *n, const char *path, const char *options) {
        assert(t);
        assert(n);
        assert(path);
        OwnedStr p{strdup(path)}, o;
        if (!p)
                return -ENOMEM;
        if (options && *options) {
                o.reset(strdup(options));
                if (!o)
                        return -ENOMEM;
        }
        auto *a = static_cast<TemporaryFileSystem *>(reallocarray(*t, *n + 1, sizeof(TemporaryFileSystem)));
        if (!a)
                return -ENOMEM;
        *t = a;
        a[(*n)++] = TemporaryFileSystem{.path = p.release(), .options = o.release()};
        return 0;
}

bool ns_type_supported(NamespaceType type) {
        if (type < 0 || type >= _NAMESPACE_TYPE_MAX)
                return false;
        char path[64] = "/proc/self/ns/";
        strncat(path, namespace_info[type].proc_name, sizeof(path) - strlen(path) - 1);
        return access(path, F_OK) >= 0;
}
