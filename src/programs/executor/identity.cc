// Who the command runs as: User=, Group=, SupplementaryGroups= and dynamic users resolved, the
// identity switch, and the working directory.
#include "identity.h"

#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>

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

// The groups the group database lists the user in, the primary one included. Returns 0 or -errno.
int user_groups(const char *user, gid_t primary, std::vector<gid_t> *ret) {
        std::vector<gid_t> groups(64);
        for (;;) {
                int n = static_cast<int>(groups.size());
                errno = 0;
                if (getgrouplist(user, primary, groups.data(), &n) >= 0) {
                        groups.resize(static_cast<size_t>(n));
                        *ret = std::move(groups);
                        return 0;
                }
                // n now holds the number needed; a lookup failure leaves it as it was.
                if (static_cast<size_t>(n) <= groups.size() || n > NGROUPS_MAX)
                        return errno > 0 ? -errno : -E2BIG;
                groups.resize(static_cast<size_t>(n));
        }
}

int resolve_supplementary_groups(const ExecContext &c, std::vector<gid_t> *groups) {
        for (const char *g : strv_range(c.supplementary_groups)) {
                const char *name = g;
                gid_t gid;
                if (int r = get_group_creds(&name, &gid, static_cast<UserCredsFlags>(0)); r < 0)
                        return log_error_errno(r, "Failed to resolve supplementary group '%s': %m", g), EXIT_GROUP;
                if (std::find(groups->begin(), groups->end(), gid) == groups->end())
                        groups->push_back(gid);
        }
        if (groups->size() > NGROUPS_MAX)
                return log_error_errno(-E2BIG, "Too many supplementary groups: %zu", groups->size()), EXIT_GROUP;
        return 0;
}

int resolve_dynamic_user(Invocation &inv, Identity *id) {
        DynamicCreds &dc = inv.dynamic_creds;
        OwnedStrv suggested;
        if (compile_suggested_paths(inv, suggested.put()) < 0)
                return log_oom(), EXIT_MEMORY;
        // The manager and every process of the unit share the allocation; the first one makes it.
        int r = dynamic_creds_realize(&dc, suggested.get(), &id->uid, &id->gid);
        if (r >= 0 && dc.user) {
                // No home and no login shell: the placeholders the user database shows for such a user.
                id->user = dc.user->name;
                id->home = "/";
                id->shell = NOLOGIN;
        }
        dynamic_creds_close(&dc);
        if (r < 0)
                return log_error_errno(r, "Failed to update dynamic user credentials: %m"), EXIT_USER;
        return 0;
}

// Whether the process has exactly these supplementary groups already.
bool has_groups(const std::vector<gid_t> &groups) {
        gid_t *raw = nullptr;
        int n = getgroups_alloc(&raw);
        Owned<gid_t, free> own{raw};
        if (n < 0 || static_cast<size_t>(n) != groups.size())
                return false;
        std::vector<gid_t> a(raw, raw + n), b = groups;
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        return a == b;
}

} // namespace

int resolve_identity(Invocation &inv, Identity *id) {
        const ExecContext &c = inv.context;
        const DynamicCreds &dc = inv.dynamic_creds;
        const bool dynamic = c.dynamic_user && (dc.user || dc.group);

        if (dynamic) {
                if (int status = resolve_dynamic_user(inv, id); status != 0)
                        return status;
        } else if (c.user) {
                const char *name = c.user, *home = nullptr, *shell = nullptr;
                if (int r = get_user_creds(&name, &id->uid, &id->gid, &home, &shell, USER_CREDS_CLEAN); r < 0)
                        return log_error_errno(r, "Failed to determine user credentials for '%s': %m", c.user),
                               EXIT_USER;
                id->user = name;
                id->home = strempty(home);
                id->shell = strempty(shell);
        }
        if (c.group && !dynamic) {
                const char *name = c.group;
                if (int r = get_group_creds(&name, &id->gid, static_cast<UserCredsFlags>(0)); r < 0)
                        return log_error_errno(r, "Failed to determine group credentials for '%s': %m", c.group),
                               EXIT_GROUP;
        }

        // A configured user takes the groups the database gives it; a dynamic user has none of its own.
        if (!dynamic && c.user)
                if (int r = user_groups(id->user.c_str(), id->gid, &id->groups); r < 0)
                        return log_error_errno(r, "Failed to determine the groups of user '%s': %m", id->user.c_str()),
                               EXIT_GROUP;
        if (int status = resolve_supplementary_groups(c, &id->groups); status != 0)
                return status;
        // Without any of the settings the manager's own groups stay.
        id->set_groups = uid_is_valid(id->uid) || gid_is_valid(id->gid) || !strv_isempty(c.supplementary_groups);
        return 0;
}

int switch_identity(const Invocation &inv, const Identity &id, const CommandMode &mode) {
        if (!mode.setuid || !FLAGS_SET(inv.params.flags, EXEC_APPLY_PERMISSIONS) || !id.set_groups)
                return 0;
        // Leaving root clears the permitted set, and an ambient capability can only be raised from it:
        // keep it across the change (the kernel resets the flag at the exec, where the command is left
        // with the ambient set alone).
        if (inv.context.capability_ambient_set != 0 && uid_is_valid(id.uid) && id.uid != 0 &&
            prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) < 0)
                return log_error_errno(-errno, "Failed to keep capabilities across the user change: %m"),
                       EXIT_SECUREBITS;
        // Step by step, so that the exit status tells which part failed. A manager without the right to
        // set groups can still run a unit as its own user with the groups it has.
        if (int r = has_groups(id.groups) ? 0 : maybe_setgroups(id.groups.size(), id.groups.data()); r < 0)
                return log_error_errno(r, "Failed to set supplementary groups: %m"), EXIT_GROUP;
        if (gid_is_valid(id.gid) && setresgid(id.gid, id.gid, id.gid) < 0)
                return log_error_errno(-errno, "Failed to change group ID: %m"), EXIT_GROUP;
        if (uid_is_valid(id.uid) && setresuid(id.uid, id.uid, id.uid) < 0)
                return log_error_errno(-errno, "Failed to change user ID: %m"), EXIT_USER;
        return 0;
}

int change_directory(const Invocation &inv, const Identity &id) {
        const ExecContext &c = inv.context;
        const char *home = id.home_or_null();
        const char *wd = c.working_directory_home                                 ? home
                         : c.working_directory                                    ? c.working_directory
                         : inv.params.runtime_scope == RUNTIME_SCOPE_USER && home ? home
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
