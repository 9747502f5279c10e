// Mount helpers.
#include "mount-util.h"

#include <errno.h>
#include <unistd.h>

#include "alloc-util.h"
#include "path-util.h"

int trigger_automount_at(int dir_fd, const char *path) {
        OwnedStr nested{path_join(path, "a")};
        if (!nested)
                return -ENOMEM;
        // Looking below it is what makes the kernel mount it; whether "a" exists does not matter.
        (void) faccessat(dir_fd, nested.get(), F_OK, 0);
        return 0;
}
