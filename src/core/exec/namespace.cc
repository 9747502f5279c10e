// The namespace entries' release and the kernel's namespace kinds.
#include "namespace.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "path-util.h"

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

bool ns_type_supported(NamespaceType type) {
        if (type < 0 || type >= _NAMESPACE_TYPE_MAX)
                return false;
        char path[64] = "/proc/self/ns/";
        strncat(path, namespace_info[type].proc_name, sizeof(path) - strlen(path) - 1);
        return access(path, F_OK) >= 0;
}
