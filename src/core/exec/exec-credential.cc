// The credential entries of an execution context and their tables.
#include "exec-credential.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <utility>

#include "alloc-util.h"
#include "exec-context.h"
#include "execute.h"
#include "hashmap.h"
#include "memory-util.h"
#include "ordered-set.h"
#include "path-util.h"
#include "rm-rf.h"
#include "siphash24.h"
#include "sort-util.h"
#include "string-util.h"

ExecSetCredential *exec_set_credential_free(ExecSetCredential *sc) {
        if (!sc)
                return nullptr;
        free(sc->id);
        explicit_bzero_safe(sc->data, sc->size);
        free(sc->data);
        free(sc);
        return nullptr;
}

ExecLoadCredential *exec_load_credential_free(ExecLoadCredential *lc) {
        if (!lc)
                return nullptr;
        free(lc->id);
        free(lc->path);
        free(lc);
        return nullptr;
}

ExecImportCredential *exec_import_credential_free(ExecImportCredential *ic) {
        if (!ic)
                return nullptr;
        free(ic->glob);
        free(ic->rename);
        free(ic);
        return nullptr;
}

void exec_import_credential_hash_func(const ExecImportCredential *ic, SipHash *state) {
        assert(ic);
        assert(state);
        if (!isempty(ic->glob))
                siphash24_compress(ic->glob, strlen(ic->glob), state);
        if (!isempty(ic->rename))
                siphash24_compress(ic->rename, strlen(ic->rename), state);
}

int exec_import_credential_compare_func(const ExecImportCredential *a, const ExecImportCredential *b) {
        assert(a);
        assert(b);
        if (int r = strcmp(a->glob, b->glob); r != 0)
                return r;
        if (!a->rename || !b->rename)
                return !!a->rename - !!b->rename;
        return strcmp(a->rename, b->rename);
}

const HashOps exec_set_credential_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr,
                                              typed_free<exec_set_credential_free>};
const HashOps exec_load_credential_hash_ops = {string_hash_func, typed_compare<strcmp>, nullptr,
                                               typed_free<exec_load_credential_free>};
const HashOps exec_import_credential_hash_ops = {typed_hash<exec_import_credential_hash_func>,
                                                 typed_compare<exec_import_credential_compare_func>,
                                                 typed_free<exec_import_credential_free>, nullptr};

namespace {

using OwnedLoadCredential = Owned<ExecLoadCredential, exec_load_credential_free>;
using OwnedSetCredential = Owned<ExecSetCredential, exec_set_credential_free>;
using OwnedImportCredential = Owned<ExecImportCredential, exec_import_credential_free>;

} // namespace

int exec_context_put_load_credential(ExecContext *c, const char *id, const char *path, bool encrypted) {
        assert(c);
        assert(id);
        assert(path);
        OwnedStr p{strdup(path)};
        if (!p)
                return -ENOMEM;
        if (auto *old = static_cast<ExecLoadCredential *>(hashmap_get(c->load_credentials, id))) {
                free(old->path);
                old->path = p.release();
                old->encrypted = encrypted;
                return 0;
        }
        OwnedLoadCredential lc{static_cast<ExecLoadCredential *>(calloc(1, sizeof(ExecLoadCredential)))};
        if (!lc)
                return -ENOMEM;
        lc->id = strdup(id);
        if (!lc->id)
                return -ENOMEM;
        lc->path = p.release();
        lc->encrypted = encrypted;
        int r = hashmap_ensure_put(&c->load_credentials, &exec_load_credential_hash_ops, lc->id, lc.get());
        if (r < 0)
                return r;
        (void) lc.release();
        return 0;
}

int exec_context_put_set_credential(ExecContext *c, const char *id, void *data, size_t size, bool encrypted) {
        assert(c);
        assert(id);
        assert(data || size == 0);
        OwnedSecret<uint8_t> owned_data{static_cast<uint8_t *>(data)};
        OwnedSetCredential sc{static_cast<ExecSetCredential *>(calloc(1, sizeof(ExecSetCredential)))};
        if (!sc)
                return -ENOMEM;
        sc->data = owned_data.release();
        sc->size = size;
        sc->encrypted = encrypted;
        if (auto *old = static_cast<ExecSetCredential *>(hashmap_get(c->set_credentials, id))) {
                std::swap(old->data, sc->data);
                std::swap(old->size, sc->size);
                old->encrypted = encrypted;
                return 0; // sc now wipes and frees the old data
        }
        sc->id = strdup(id);
        if (!sc->id)
                return -ENOMEM;
        int r = hashmap_ensure_put(&c->set_credentials, &exec_set_credential_hash_ops, sc->id, sc.get());
        if (r < 0)
                return r;
        (void) sc.release();
        return 0;
}

int exec_context_put_import_credential(ExecContext *c, const char *glob, const char *rename) {
        assert(c);
        assert(glob);
        OwnedImportCredential ic{static_cast<ExecImportCredential *>(calloc(1, sizeof(ExecImportCredential)))};
        if (!ic)
                return -ENOMEM;
        ic->glob = strdup(glob);
        if (!ic->glob)
                return -ENOMEM;
        if (!isempty(rename) && !(ic->rename = strdup(rename)))
                return -ENOMEM;
        if (ordered_set_contains(c->import_credentials, ic.get()))
                return 0;
        int r = ordered_set_ensure_put(&c->import_credentials, &exec_import_credential_hash_ops, ic.get());
        if (r < 0)
                return r;
        (void) ic.release();
        return 0;
}

bool exec_context_has_credentials(const ExecContext *c) {
        assert(c);
        return !hashmap_isempty(c->set_credentials) || !hashmap_isempty(c->load_credentials) ||
               !ordered_set_isempty(c->import_credentials);
}

bool exec_context_has_encrypted_credentials(const ExecContext *c) {
        assert(c);
        for (ExecSetCredential *sc : hashmap_values<ExecSetCredential *>(c->set_credentials))
                if (sc->encrypted)
                        return true;
        for (ExecLoadCredential *lc : hashmap_values<ExecLoadCredential *>(c->load_credentials))
                if (lc->encrypted)
                        return true;
        return false;
}

bool exec_params_need_credentials(const ExecParameters *p) {
        assert(p);
        return p->flags & (EXEC_CREDENTIALS | EXEC_CREDENTIALS_FRESH);
}

int exec_context_get_credential_directory(const ExecContext *c, const ExecParameters *p, const char *unit, char **ret) {
        assert(c);
        assert(p);
        assert(unit);
        assert(ret);

        const char *prefix = p->prefix[EXEC_DIRECTORY_RUNTIME];
        if (!exec_params_need_credentials(p) || !exec_context_has_credentials(c) || !prefix) {
                *ret = nullptr;
                return 0;
        }
        char *d = path_join(prefix, "credentials", unit);
        if (!d)
                return -ENOMEM;
        *ret = d;
        return 1;
}

bool mount_point_is_credentials(const char *runtime_prefix, const char *path) {
        assert(runtime_prefix);
        assert(path);
        const char *e = path_startswith(path, runtime_prefix);
        return e && path_startswith(e, "credentials");
}

int exec_context_destroy_credentials(const ExecContext *c, const char *runtime_prefix, const char *unit) {
        (void) c; // the directory's place depends on the unit alone
        if (!runtime_prefix || !unit)
                return 0;
        OwnedStr p{path_join(runtime_prefix, "credentials", unit)};
        if (!p)
                return -ENOMEM;
        (void) umount2(p.get(), MNT_DETACH | UMOUNT_NOFOLLOW);
        (void) rm_rf_at(AT_FDCWD, p.get(), RM_RF_ROOT | RM_RF_CHMOD);
        return 0;
}
