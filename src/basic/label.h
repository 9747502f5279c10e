// Security-label hooks: the seam through which the security modules label files this layer creates.
#pragma once

#include <stdbool.h>
#include <sys/types.h>

// Hooks around the creation of a file system object; either slot may be NULL. Both return 0 or a
// negative errno.
typedef struct LabelOps {
        // Before creating dir_fd/path; the type bits of mode tell a directory (S_IFDIR) from a file (S_IFREG).
        int (*pre)(int dir_fd, const char *path, mode_t mode);
        // After the attempt: the new descriptor with a NULL path when the object was opened, else the
        // dir_fd and path given to pre. created is true only when this operation made the object.
        int (*post)(int fd, const char *path, bool created);
} LabelOps;

#ifdef __cplusplus
extern "C" {
#endif

// Registers ops, which must stay valid while registered. Returns 0, or -EBUSY when a record is
// already registered (that one stays in force).
int label_ops_set(const LabelOps *ops);
// Forgets the registration.
void label_ops_reset(void);
// The registered hook's result, or 0 when there is none.
int label_ops_pre(int dir_fd, const char *path, mode_t mode);
int label_ops_post(int fd, const char *path, bool created);

#ifdef __cplusplus
}
#endif
