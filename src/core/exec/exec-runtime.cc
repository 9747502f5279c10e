// Shared runtimes of units joined by JoinsNamespaceOf=, the per-unit runtime bundle, and how the
// shared ones cross a reload or re-execution in the manager's stream.
#include "exec-runtime.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "alloc-util.h"
#include "async.h"
#include "dynamic-user.h"
#include "exec-context.h"
#include "fd-util.h"
#include "fdset.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "log.h"
#include "macro.h"
#include "manager.h"
#include "mkdir.h"
#include "namespace.h"
#include "owned.h"
#include "path-util.h"
#include "serialize.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"
#include "unit.h"

namespace {

constexpr const char *ephemeral_trees_dir = "/var/lib/vexmora/ephemeral-trees";

// Removal in the background: the manager never waits for a big tree to go.
char *destroy_tree(char *path) {
        if (path && path_compare(path, RUN_VEXMORA_EMPTY) != 0) {
                log_debug("Spawning process to nuke '%s'", path);
                (void) asynchronous_rm_rf(path, static_cast<RmRfFlags>(RM_RF_ROOT | RM_RF_PHYSICAL | RM_RF_SUBVOLUME));
        }
        free(path);
        return nullptr;
}

ExecSharedRuntime *shared_runtime_free(ExecSharedRuntime *rt) {
        if (!rt)
                return nullptr;
        exec_shared_runtime_done(rt);
        free(rt);
        return nullptr;
}

void free_shared_runtime(ExecSharedRuntime *rt) {
        (void) shared_runtime_free(rt);
}
using OwnedSharedRuntime = Owned<ExecSharedRuntime, free_shared_runtime>;

int exchange(int &slot, int value) {
        int old = slot;
        slot = value;
        return old;
}

char *mfree(char *p) {
        free(p);
        return nullptr;
}

// The part "key=value" at the start of *p: its value (up to the next space) copied out, *p moved past
// it. 0 when the part is not there, 1 when it was and is followed by a space, 2 when it ended the line.
int take_part(const char **p, const char *key, OwnedStr *ret) {
        const char *v = startswith(*p, key);
        if (!v)
                return 0;
        size_t n = strcspn(v, " ");
        char *copy = strndup(v, n);
        if (!copy)
                return -ENOMEM;
        ret->reset(copy);
        if (v[n] != ' ') {
                *p = v + n;
                return 2;
        }
        *p = v + n + 1;
        return 1;
}

} // namespace

int exec_shared_runtime_allocate(ExecSharedRuntime **ret, const char *id) {
        assert(ret);
        assert(id);

        OwnedStr copy{strdup(id)};
        if (!copy)
                return -ENOMEM;
        auto *rt = static_cast<ExecSharedRuntime *>(calloc(1, sizeof(ExecSharedRuntime)));
        if (!rt)
                return -ENOMEM;
        rt->id = TAKE_PTR(copy);
        rt->netns_storage_socket[0] = rt->netns_storage_socket[1] = -EBADF;
        rt->ipcns_storage_socket[0] = rt->ipcns_storage_socket[1] = -EBADF;
        *ret = rt;
        return 0;
}

int exec_shared_runtime_add(Manager *m, const char *id, char **tmp_dir, char **var_tmp_dir, int netns_storage_socket[2],
                            int ipcns_storage_socket[2], ExecSharedRuntime **ret) {
        assert(m);
        assert(id);

        // Both or neither: a lone directory would be a runtime half made.
        assert(!tmp_dir == !var_tmp_dir);
        assert(!tmp_dir || !*tmp_dir == !*var_tmp_dir);

        OwnedSharedRuntime rt;
        if (int r = exec_shared_runtime_allocate(rt.put(), id); r < 0)
                return r;
        if (int r = hashmap_ensure_put(&m->exec_shared_runtime_by_id, &string_hash_ops, rt->id, rt.get()); r < 0)
                return r;
        rt->manager = m;

        if (tmp_dir) {
                rt->tmp_dir = TAKE_PTR(*tmp_dir);
                rt->var_tmp_dir = TAKE_PTR(*var_tmp_dir);
        }
        if (netns_storage_socket) {
                rt->netns_storage_socket[0] = exchange(netns_storage_socket[0], -EBADF);
                rt->netns_storage_socket[1] = exchange(netns_storage_socket[1], -EBADF);
        }
        if (ipcns_storage_socket) {
                rt->ipcns_storage_socket[0] = exchange(ipcns_storage_socket[0], -EBADF);
                rt->ipcns_storage_socket[1] = exchange(ipcns_storage_socket[1], -EBADF);
        }
        if (ret)
                *ret = rt.get();
        rt.release();
        return 0;
}

int exec_shared_runtime_acquire(Manager *m, const ExecContext *c, const char *id, bool create,
                                ExecSharedRuntime **ret) {
        assert(m);
        assert(id);
        assert(ret);

        if (auto *found = static_cast<ExecSharedRuntime *>(hashmap_get(m->exec_shared_runtime_by_id, id))) {
                found->n_ref++;
                *ret = found;
                return 1;
        }
        if (!create) {
                *ret = nullptr;
                return 0;
        }
        assert(c);

        bool netns = exec_needs_network_namespace(c), ipcns = exec_needs_ipc_namespace(c);
        bool tmp = c->private_tmp == PRIVATE_TMP_CONNECTED;
        if (!netns && !ipcns && !tmp) {
                *ret = nullptr;
                return 0;
        }

        char *tmp_dir = nullptr, *var_tmp_dir = nullptr;
        int netns_pair[2] = {-EBADF, -EBADF}, ipcns_pair[2] = {-EBADF, -EBADF};
        ScopeGuard release{[&] {
                safe_close_pair(netns_pair);
                safe_close_pair(ipcns_pair);
                var_tmp_dir = namespace_cleanup_tmpdir(var_tmp_dir);
                tmp_dir = namespace_cleanup_tmpdir(tmp_dir);
        }};

        // Both directories made inaccessible: nothing would ever be seen in them.
        if (tmp && !(prefixed_path_strv_contains(c->inaccessible_paths, "/tmp") &&
                     (prefixed_path_strv_contains(c->inaccessible_paths, "/var/tmp") ||
                      prefixed_path_strv_contains(c->inaccessible_paths, "/var"))))
                if (int r = setup_tmp_dirs(id, &tmp_dir, &var_tmp_dir); r < 0)
                        return r;
        if (netns)
                if (int r = socketpair_dgram(netns_pair); r < 0)
                        return r;
        if (ipcns)
                if (int r = socketpair_dgram(ipcns_pair); r < 0)
                        return r;

        ExecSharedRuntime *rt;
        if (int r = exec_shared_runtime_add(m, id, &tmp_dir, &var_tmp_dir, netns_pair, ipcns_pair, &rt); r < 0)
                return r;

        rt->n_ref++;
        *ret = rt;
        return 1;
}

ExecSharedRuntime *exec_shared_runtime_unref(ExecSharedRuntime *p) {
        if (!p)
                return nullptr;
        assert(p->n_ref > 0);
        if (--p->n_ref > 0)
                return nullptr;
        return shared_runtime_free(p);
}

ExecSharedRuntime *exec_shared_runtime_destroy(ExecSharedRuntime *rt) {
        if (!rt)
                return nullptr;
        assert(rt->n_ref > 0);
        if (--rt->n_ref > 0)
                return nullptr;
        rt->tmp_dir = destroy_tree(rt->tmp_dir);
        rt->var_tmp_dir = destroy_tree(rt->var_tmp_dir);
        return shared_runtime_free(rt);
}

void exec_shared_runtime_done(ExecSharedRuntime *rt) {
        assert(rt);
        if (rt->manager)
                (void) hashmap_remove(rt->manager->exec_shared_runtime_by_id, rt->id);
        rt->manager = nullptr;
        rt->id = mfree(rt->id);
        rt->tmp_dir = mfree(rt->tmp_dir);
        rt->var_tmp_dir = mfree(rt->var_tmp_dir);
        safe_close_pair(rt->netns_storage_socket);
        safe_close_pair(rt->ipcns_storage_socket);
}

void exec_shared_runtime_vacuum(Manager *m) {
        assert(m);
        for (auto [id, rt] : hashmap_entries<const char *, ExecSharedRuntime *>(m->exec_shared_runtime_by_id)) {
                if (rt->n_ref > 0)
                        continue;
                (void) shared_runtime_free(rt);
        }
}

int exec_shared_runtime_serialize(const Manager *m, FILE *f, FDSet *fds) {
        assert(m);
        assert(f);
        assert(fds);

        for (auto [id, rt] : hashmap_entries<const char *, ExecSharedRuntime *>(m->exec_shared_runtime_by_id)) {
                fprintf(f, "exec-runtime=%s", rt->id);
                if (rt->tmp_dir)
                        fprintf(f, " tmp-dir=%s", rt->tmp_dir);
                if (rt->var_tmp_dir)
                        fprintf(f, " var-tmp-dir=%s", rt->var_tmp_dir);

                static constexpr const char *keys[] = {"netns-socket-0", "netns-socket-1", "ipcns-socket-0",
                                                       "ipcns-socket-1"};
                const int fdv[] = {rt->netns_storage_socket[0], rt->netns_storage_socket[1],
                                   rt->ipcns_storage_socket[0], rt->ipcns_storage_socket[1]};
                for (size_t i = 0; i < ELEMENTSOF(keys); i++) {
                        if (fdv[i] < 0)
                                continue;
                        int copy = fdset_put_dup(fds, fdv[i]);
                        if (copy < 0)
                                return copy;
                        fprintf(f, " %s=%i", keys[i], copy);
                }
                fputc('\n', f);
        }
        return 0;
}

int exec_shared_runtime_deserialize_one(Manager *m, const char *value, FDSet *fds) {
        assert(m);
        assert(value);
        assert(fds);

        const char *p = value;
        size_t n = strcspn(p, " ");
        OwnedStr id{strndup(p, n)};
        if (!id)
                return log_oom_debug();
        bool more = p[n] == ' ';
        p += n + more;

        OwnedStr tmp_dir, var_tmp_dir;
        int netns[2] = {-EBADF, -EBADF}, ipcns[2] = {-EBADF, -EBADF};
        ScopeGuard close_all{[&] {
                safe_close_pair(netns);
                safe_close_pair(ipcns);
        }};

        // Strictly in writer order: a part out of place ends the line.
        static constexpr const char *dir_keys[] = {"tmp-dir=", "var-tmp-dir="};
        OwnedStr *dirs[] = {&tmp_dir, &var_tmp_dir};
        for (size_t i = 0; more && i < ELEMENTSOF(dir_keys); i++) {
                int r = take_part(&p, dir_keys[i], dirs[i]);
                if (r == -ENOMEM)
                        return log_oom_debug();
                if (r > 0)
                        more = r == 1;
        }

        static constexpr const char *fd_keys[] = {
                "netns-socket-0=", "netns-socket-1=", "ipcns-socket-0=", "ipcns-socket-1="};
        int *slots[] = {&netns[0], &netns[1], &ipcns[0], &ipcns[1]};
        for (size_t i = 0; more && i < ELEMENTSOF(fd_keys); i++) {
                OwnedStr v;
                int r = take_part(&p, fd_keys[i], &v);
                if (r == -ENOMEM)
                        return log_oom_debug();
                if (r == 0)
                        continue;
                more = r == 1;
                int fd = deserialize_fd(fds, v.get());
                if (fd < 0)
                        return fd;
                *slots[i] = fd;
        }

        // The directories are a pair: one read alone is kept by the caller's clean-up, not half a runtime.
        char *t = tmp_dir.get(), *vt = var_tmp_dir.get();
        bool dirs_pair = t && vt;
        if (int r = exec_shared_runtime_add(m, id.get(), dirs_pair ? &t : nullptr, dirs_pair ? &vt : nullptr, netns,
                                            ipcns, nullptr);
            r < 0)
                return log_debug_errno(r, "Failed to add exec-runtime: %m");
        if (dirs_pair) {
                (void) tmp_dir.release();
                (void) var_tmp_dir.release();
        }
        return 0;
}

int exec_shared_runtime_deserialize_compat(Unit *u, const char *key, const char *value, FDSet *fds) {
        assert(u);
        assert(key);
        assert(value);

        if (!u->id) {
                log_debug("Invocation ID not found. Dropping runtime parameter.");
                return 0;
        }
        Manager *m = u->manager;
        if (hashmap_ensure_allocated(&m->exec_shared_runtime_by_id, &string_hash_ops) < 0)
                return log_oom();

        auto *rt = static_cast<ExecSharedRuntime *>(hashmap_get(m->exec_shared_runtime_by_id, u->id));
        OwnedSharedRuntime fresh;
        if (!rt) {
                if (exec_shared_runtime_allocate(fresh.put(), u->id) < 0)
                        return log_oom();
                rt = fresh.get();
        }

        if (streq(key, "tmp-dir") || streq(key, "var-tmp-dir")) {
                char **slot = streq(key, "tmp-dir") ? &rt->tmp_dir : &rt->var_tmp_dir;
                if (free_and_strdup(slot, value) < 0)
                        return log_oom();
        } else if (streq(key, "netns-socket-0") || streq(key, "netns-socket-1")) {
                int *slot = &rt->netns_storage_socket[streq(key, "netns-socket-1")];
                int fd = deserialize_fd(fds, value);
                if (fd < 0)
                        return 0;
                safe_close(*slot);
                *slot = fd;
        } else
                return 0;

        if (fresh) {
                if (int r = hashmap_put(m->exec_shared_runtime_by_id, rt->id, rt); r < 0) {
                        log_unit_debug_errno(u, r, "Failed to put runtime parameter to manager's storage: %m");
                        return 0;
                }
                rt->manager = m;
                fresh.release();
        }
        return 1;
}

int exec_runtime_make(const Unit *u, const ExecContext *c, ExecSharedRuntime *shared, DynamicCreds *creds,
                      ExecRuntime **ret) {
        assert(u);
        assert(c);
        assert(ret);

        bool ephemeral = c->root_ephemeral && (c->root_image || c->root_directory);
        if (!shared && !creds && !ephemeral) {
                *ret = nullptr;
                return 0;
        }

        OwnedStr copy;
        int pair[2] = {-EBADF, -EBADF};
        ScopeGuard close_pair{[&pair] { safe_close_pair(pair); }};
        if (ephemeral) {
                if (int r = mkdir_p(ephemeral_trees_dir, 0755); r < 0)
                        return r;
                if (int r = tempfn_random_child(ephemeral_trees_dir, u->id, copy.put()); r < 0)
                        return r;
                if (int r = socketpair_dgram(pair); r < 0)
                        return r;
        }

        auto *rt = static_cast<ExecRuntime *>(malloc(sizeof(ExecRuntime)));
        if (!rt)
                return -ENOMEM;
        *rt = ExecRuntime{
                .shared = shared,
                .dynamic_creds = creds,
                .ephemeral_copy = TAKE_PTR(copy),
                .ephemeral_storage_socket = {exchange(pair[0], -EBADF), exchange(pair[1], -EBADF)},
        };
        *ret = rt;
        return 1;
}

ExecRuntime *exec_runtime_free(ExecRuntime *rt) {
        if (!rt)
                return nullptr;
        exec_shared_runtime_unref(rt->shared);
        dynamic_creds_unref(rt->dynamic_creds);
        rt->ephemeral_copy = destroy_tree(rt->ephemeral_copy);
        safe_close_pair(rt->ephemeral_storage_socket);
        free(rt);
        return nullptr;
}

ExecRuntime *exec_runtime_destroy(ExecRuntime *rt) {
        if (!rt)
                return nullptr;
        rt->shared = exec_shared_runtime_destroy(rt->shared);
        rt->dynamic_creds = dynamic_creds_destroy(rt->dynamic_creds);
        return exec_runtime_free(rt);
}

void exec_runtime_clear(ExecRuntime *rt) {
        if (!rt)
                return;
        safe_close_pair(rt->ephemeral_storage_socket);
        rt->ephemeral_copy = mfree(rt->ephemeral_copy);
}
