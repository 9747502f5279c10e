// The unit's own directories: RuntimeDirectory=, StateDirectory=, CacheDirectory=, LogsDirectory= and
// ConfigurationDirectory=, and what the environment and the mount namespace show of them.
#pragma once

#include <vector>

#include "alloc-util.h"
#include "identity.h"
#include "invocation.h"
#include "namespace.h"
#include "strv.h"

namespace executor {

// Creates every item below its prefix, parents first, with the type's mode, owned by the unit's user
// (configuration directories stay root's), with their symlinks; with a dynamic user, below "private/"
// with the public name as a symlink. Nothing below a prefix is followed through a symlink. Returns 0
// or the exit status of the failed type.
int setup_directories(const Invocation &inv, const Identity &id);

// Appends RUNTIME_DIRECTORY=, STATE_DIRECTORY=, … (the items' paths, colon-separated) for the types
// that have items. Returns 0 or -ENOMEM.
int append_directory_variables(const Invocation &inv, char ***env);

// What the unit's mount namespace needs of its directories: each item bound onto itself, read-only
// with ":ro" (so that it stays writable where the file system around it is not), the "private/" of a
// dynamic user hidden but for the unit's own items, and the symlinks made again in a root of the
// unit's own. The bind array holds the context's BindPaths= first.
struct DirectoryMounts {
        std::vector<BindMount> binds;
        std::vector<OwnedStr> paths; // what our own bind entries point at
        OwnedStrv symlinks, empty_directories;
};
// Returns 0 or -ENOMEM.
int directory_mounts(const Invocation &inv, DirectoryMounts *ret);

} // namespace executor
