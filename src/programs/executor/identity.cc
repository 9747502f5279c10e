// Who the command runs as: User=, Group= and dynamic users resolved, the identity switch, and the
// working directory.
#include "identity.h"

#include <sys/prctl.h>
#include <unistd.h>

#include "alloc-util.h"
#include "log.h"
#include "path-util.h"
#include "strv.h"

namespace executor {
namespace {

// The unit's own directories kept across runs: a new allocation takes the UID that owns one of them,
// so that what an earlier run left there stays readable.
int compile_suggested_paths(const Invocation &inv, char ***ret) {
        OwnedStrv paths;
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                auto type = static_cast<ExecDirectoryType>(t);
                // Runtime directories go with the run, kept or not.
                if (type == EXEC_DIRECTORY_RUNTIME || !exec_directory_is_private(&inv.context, type))
                        continue;
                const char *prefix = inv.params.prefix[type];
                if (!prefix)
                        continue;
                const ExecDirectory &d = inv.context.directories[type];
                for (size_t i = 0; i < d.n_items; i++)
                        if (strv_consume(inout(paths), path_join(prefix, "private", d.items[i].path)) < 0)
                                return -ENOMEM;
        }
        *ret = paths.release();
        return 0;
}

} // namespace

int resolve_identity(Invocation &inv, Identity *id) {
        const ExecContext &c = inv.context;
        DynamicCreds &dc = inv.dynamic_creds;
        if (c.dynamic_user && (dc.user || dc.group)) {
                OwnedStrv suggested;
                if (compile_suggested_paths(inv, suggested.put()) < 0)
                        return log_oom(), EXIT_MEMORY;
                // The manager and every process of the unit share the allocation; the first one makes it.
                int r = dynamic_creds_realize(&dc, suggested.get(), &id->uid, &id->gid);
                dynamic_creds_close(&dc);
                if (r < 0)
                        return log_error_errno(r, "Failed to update dynamic user credentials: %m"), EXIT_USER;
                return 0;
        }
        if (c.user) {
                const char *name = c.user;
                if (int r = get_user_creds(&name, &id->uid, &id->gid, &id->home, nullptr, USER_CREDS_CLEAN); r < 0)
                        return log_error_errno(r, "Failed to determine user credentials: %m"), EXIT_USER;
        }
        if (c.group) {
                const char *name = c.group;
                if (int r = get_group_creds(&name, &id->gid, static_cast<UserCredsFlags>(0)); r < 0)
                        return log_error_errno(r, "Failed to determine group credentials: %m"), EXIT_GROUP;
        }
        return 0;
}

int switch_identity(const Invocation &inv, const Identity &id) {
        if (!FLAGS_SET(inv.params.flags, EXEC_APPLY_PERMISSIONS) || (!uid_is_valid(id.uid) && !gid_is_valid(id.gid)))
                return 0;
        // Leaving root clears the permitted set, and an ambient capability can only be raised from it:
        // keep it across the change (the kernel resets the flag at the exec, where the command is left
        // with the ambient set alone).
        if (inv.context.capability_ambient_set != 0 && uid_is_valid(id.uid) && id.uid != 0 &&
            prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0)
                return log_error_errno(-errno, "Failed to keep capabilities across the user change: %m"),
                       EXIT_SECUREBITS;
        if (int r = fully_set_uid_gid(id.uid, id.gid, nullptr, 0); r < 0)
                return log_error_errno(r, "Failed to change identity: %m"),
                       uid_is_valid(id.uid) ? EXIT_USER : EXIT_GROUP;
        return 0;
}

int change_directory(const Invocation &inv, const Identity &id) {
        const ExecContext &c = inv.context;
        const char *wd = c.working_directory_home                                    ? id.home
                         : c.working_directory                                       ? c.working_directory
                         : inv.params.runtime_scope == RUNTIME_SCOPE_USER && id.home ? id.home
                                                                                     : "/";
        if (!wd) {
                if (c.working_directory_missing_ok)
                        return 0;
                return log_error_errno(-ENOENT, "No home directory to change to."), EXIT_CHDIR;
        }
        if (chdir(wd) < 0 && !c.working_directory_missing_ok)
                return log_error_errno(-errno, "Failed to change directory to %s: %m", wd), EXIT_CHDIR;
        return 0;
}

char *identity_user_name(const Invocation &inv, const Identity &id) {
        // A dynamic user may be known to no user database the executor reads.
        if (inv.dynamic_creds.user)
                return strdup(inv.dynamic_creds.user->name);
        return uid_is_valid(id.uid) ? uid_to_name(id.uid) : strdup("root");
}

} // namespace executor
