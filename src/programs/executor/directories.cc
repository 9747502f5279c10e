// The unit's own directories below the runtime, state, cache, logs and configuration prefixes: made
// before the command runs, owned by its user, linked, and shown in its environment and namespace.
#include "directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "chase.h"
#include "chown-recursive.h"
#include "fd-util.h"
#include "fs-atomic.h"
#include "fs-util.h"
#include "log.h"
#include "mkdir.h"
#include "path-util.h"
#include "string-util.h"

namespace executor {
namespace {

// By ExecDirectoryType: runtime, state, cache, logs, configuration.
static_assert(EXEC_DIRECTORY_RUNTIME == 0 && EXEC_DIRECTORY_CONFIGURATION == 4 && _EXEC_DIRECTORY_TYPE_MAX == 5);
constexpr int kExitStatus[] = {EXIT_RUNTIME_DIRECTORY, EXIT_STATE_DIRECTORY, EXIT_CACHE_DIRECTORY, EXIT_LOGS_DIRECTORY,
                               EXIT_CONFIGURATION_DIRECTORY};
constexpr const char *kVariable[] = {"RUNTIME_DIRECTORY", "STATE_DIRECTORY", "CACHE_DIRECTORY", "LOGS_DIRECTORY",
                                     "CONFIGURATION_DIRECTORY"};

ExecDirectoryType type_of(int t) {
        return static_cast<ExecDirectoryType>(t);
}

// The parent of path below the prefix, its missing components made when create is set, none of them a
// symlink: a link the unit planted in a directory it owned cannot send what follows anywhere else.
// Returns the parent (O_PATH) and the last component, or -errno (-EREMCHG for a symlink on the way).
int open_parent_below(int prefix_fd, const char *path, bool create, OwnedFd *ret_parent, OwnedStr *ret_name) {
        OwnedStr name;
        if (int r = path_extract_filename(path, name.put()); r < 0)
                return r;
        ChaseFlags flags = CHASE_AT_RESOLVE_IN_ROOT | CHASE_REFUSE_SYMLINKS | CHASE_PARENT | CHASE_NOFOLLOW_LAST;
        if (create)
                flags |= CHASE_MKDIR_0755;
        int fd = -EBADF;
        if (int r = chaseat(prefix_fd, path, flags, nullptr, &fd); r < 0)
                return r;
        ret_parent->reset(fd);
        *ret_name = std::move(name);
        return 0;
}

// The target of a link at link pointing at target, both below the prefix, relative to the link's
// directory.
int relative_target(const char *link, const char *target, OwnedStr *ret) {
        std::string l = std::string("/") + link, t = std::string("/") + target;
        OwnedStr dir;
        if (int r = path_extract_directory(l.c_str(), dir.put()); r < 0)
                return r;
        return path_make_relative(dir.get(), t.c_str(), ret->put());
}

bool is_symlink_at(int dir_fd, const char *name) {
        struct stat st;
        return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) >= 0 && S_ISLNK(st.st_mode);
}

bool is_directory_at(int dir_fd, const char *name) {
        struct stat st;
        return fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) >= 0 && S_ISDIR(st.st_mode);
}

// Makes the symlink at path below the prefix point at target (relative to the link's directory); a
// symlink already there is replaced, anything else refused (-EEXIST).
int place_symlink(int prefix_fd, const char *path, const char *target) {
        OwnedFd parent;
        OwnedStr name;
        if (int r = open_parent_below(prefix_fd, path, true, &parent, &name); r < 0)
                return r;
        int r = symlinkat_idempotent(target, parent.get(), name.get(), false);
        if (r == -EEXIST && is_symlink_at(parent.get(), name.get()))
                r = symlinkat_atomic_full(target, parent.get(), name.get(), false);
        return r;
}

// Removes the link at name (in dir) if it is the one the private layout made for item, leading into
// "private/"; anything else stays.
int remove_leftover_link(int dir, const char *name, const char *item) {
        OwnedStr made, found;
        if (int r = relative_target(item, (std::string("private/") + item).c_str(), &made); r < 0)
                return r;
        if (readlinkat_malloc(dir, name, found.put()) < 0 || !streq(found.get(), made.get()))
                return 0;
        if (unlinkat(dir, name, 0) < 0)
                return -errno;
        log_debug("Removed the link %s left by a dynamic user's layout.", item);
        return 0;
}

// A directory kept under one layout moves to the other when DynamicUser= changes, so that what an
// earlier run left stays the unit's: the public directory into "private/", or back out of it in
// place of the public symlink.
int migrate(int prefix_fd, const char *item, bool to_private) {
        OwnedFd pub_parent, priv_parent;
        OwnedStr pub_name, priv_name;
        int r = open_parent_below(prefix_fd, item, false, &pub_parent, &pub_name);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return r;
        if (to_private ? !is_directory_at(pub_parent.get(), pub_name.get())
                       : !is_symlink_at(pub_parent.get(), pub_name.get()))
                return 0;
        std::string hidden = std::string("private/") + item;
        r = open_parent_below(prefix_fd, hidden.c_str(), to_private, &priv_parent, &priv_name);
        if (r == -ENOENT || (r >= 0 && !to_private && !is_directory_at(priv_parent.get(), priv_name.get())))
                // The link of the public name leads to nothing "private/" holds: the directory takes its place.
                return to_private ? 0 : remove_leftover_link(pub_parent.get(), pub_name.get(), item);
        if (r < 0)
                return r;
        if (to_private) {
                if (faccessat(priv_parent.get(), priv_name.get(), F_OK, AT_SYMLINK_NOFOLLOW) >= 0)
                        return 0;
                r = rename_noreplace(pub_parent.get(), pub_name.get(), priv_parent.get(), priv_name.get());
        } else {
                if (unlinkat(pub_parent.get(), pub_name.get(), 0) < 0)
                        return -errno;
                r = rename_noreplace(priv_parent.get(), priv_name.get(), pub_parent.get(), pub_name.get());
        }
        if (r < 0)
                return r;
        log_debug("Moved %s %s \"private/\".", item, to_private ? "into" : "out of");
        return 0;
}

// Creates or opens the directory at path below the prefix; a new one is the caller's alone until its
// owner and mode are set. Returns the descriptor and whether it is new, or -errno (-ELOOP for a
// symlink and -ENOTDIR for anything else in its place).
int make_directory(int prefix_fd, const char *path, OwnedFd *ret, bool *ret_created) {
        OwnedFd parent;
        OwnedStr name;
        if (int r = open_parent_below(prefix_fd, path, true, &parent, &name); r < 0)
                return r;
        int r = mkdirat_label(parent.get(), name.get(), 0700);
        if (r < 0 && r != -EEXIST)
                return r;
        OwnedFd fd{openat(parent.get(), name.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!fd)
                return errno == ENOTDIR && is_symlink_at(parent.get(), name.get()) ? -ELOOP : -errno;
        *ret = std::move(fd);
        *ret_created = r >= 0;
        return 0;
}

// The owner and mode of one item; an existing tree owned by someone else becomes the unit's whole.
int settle(int fd, bool created, uid_t uid, gid_t gid, mode_t mode) {
        if (uid_is_valid(uid)) {
                struct stat st;
                if (fstat(fd, &st) < 0)
                        return -errno;
                if (st.st_uid != uid || st.st_gid != gid) {
                        int r = created ? (fchown(fd, uid, gid) < 0 ? -errno : 0)
                                        : fd_chown_recursive(fd, uid, gid, 07777);
                        if (r < 0)
                                return r;
                }
        }
        return fchmod(fd, mode) < 0 ? -errno : 0;
}

int setup_item(int prefix_fd, const ExecDirectoryItem &item, bool private_layout, uid_t uid, gid_t gid, mode_t mode) {
        const bool nested = item.flags & EXEC_DIRECTORY_NESTED;
        if (!nested)
                if (int r = migrate(prefix_fd, item.path, private_layout); r < 0)
                        return r;
        std::string real = private_layout ? std::string("private/") + item.path : std::string(item.path);
        OwnedFd fd;
        bool created = false;
        if (int r = make_directory(prefix_fd, real.c_str(), &fd, &created); r < 0)
                return r;
        if (int r = settle(fd.get(), created, uid, gid, mode); r < 0)
                return r;
        // A nested item is reached through its parent's link already.
        if (private_layout && !nested) {
                OwnedStr target;
                if (int r = relative_target(item.path, real.c_str(), &target); r < 0)
                        return r;
                if (int r = place_symlink(prefix_fd, item.path, target.get()); r < 0)
                        return r;
        }
        for (const char *link : strv_range(item.symlinks)) {
                OwnedStr target;
                if (int r = relative_target(link, item.path, &target); r < 0)
                        return r;
                if (int r = place_symlink(prefix_fd, link, target.get()); r < 0)
                        return r;
        }
        return 0;
}

// "private/" keeps the dynamic users' directories from everyone else: only the unit's own namespace
// shows the unit's items in it.
int setup_private_dir(int prefix_fd) {
        OwnedFd fd;
        bool created = false;
        if (int r = make_directory(prefix_fd, "private", &fd, &created); r < 0)
                return r;
        return settle(fd.get(), created, 0, 0, 0700);
}

int log_item_error(int r, ExecDirectoryType t, const char *prefix, const char *path) {
        const char *what = exec_directory_type_to_string(t);
        switch (r) {
        case -EREMCHG:
                return log_error_errno(r, "%s=%s: a symlink on the way below %s is refused.", what, path, prefix);
        case -ELOOP:
                return log_error_errno(r, "%s=%s: %s/%s is a symlink, refusing.", what, path, prefix, path);
        case -ENOTDIR:
                return log_error_errno(r, "%s=%s: %s/%s or a directory on its way is not a directory.", what, path,
                                       prefix, path);
        case -EEXIST:
                return log_error_errno(r, "%s=%s: something other than a symlink is in the place of one of its links.",
                                       what, path);
        default:
                return log_error_errno(r, "Failed to set up %s=%s below %s: %m", what, path, prefix);
        }
}

} // namespace

int setup_directories(const Invocation &inv, const Identity &id) {
        const ExecContext &c = inv.context;
        // UMask= is the command's: the directories on the way get exactly 0755, the items their mode.
        mode_t saved_umask = umask(0);
        ScopeGuard restore_umask{[saved_umask] { umask(saved_umask); }};
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                const ExecDirectory &d = c.directories[t];
                if (d.n_items == 0)
                        continue;
                const char *what = exec_directory_type_to_string(type_of(t));
                const char *prefix = inv.params.prefix[t];
                if (!prefix)
                        return log_error_errno(-EINVAL, "No prefix for %s= is known.", what), kExitStatus[t];
                if (int r = mkdir_p_label(prefix, 0755); r < 0)
                        return log_error_errno(r, "Failed to create %s: %m", prefix), kExitStatus[t];
                OwnedFd prefix_fd{open(prefix, O_PATH | O_DIRECTORY | O_CLOEXEC)};
                if (!prefix_fd)
                        return log_error_errno(-errno, "Failed to open %s: %m", prefix), kExitStatus[t];

                const bool private_layout = exec_directory_is_private(&c, type_of(t));
                if (private_layout)
                        if (int r = setup_private_dir(prefix_fd.get()); r < 0)
                                return log_item_error(r, type_of(t), prefix, "private"), kExitStatus[t];
                // The unit reads its configuration; writing it stays the administrator's.
                const bool owned = t != EXEC_DIRECTORY_CONFIGURATION;
                uid_t uid = owned && uid_is_valid(id.uid) ? id.uid : owned ? getuid() : UID_INVALID;
                gid_t gid = owned && gid_is_valid(id.gid) ? id.gid : getgid();
                for (size_t i = 0; i < d.n_items; i++)
                        if (int r = setup_item(prefix_fd.get(), d.items[i], private_layout, uid, gid, d.mode); r < 0)
                                return log_item_error(r, type_of(t), prefix, d.items[i].path), kExitStatus[t];
        }
        return 0;
}

int append_directory_variables(const Invocation &inv, char ***env) {
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                const ExecDirectory &d = inv.context.directories[t];
                const char *prefix = inv.params.prefix[t];
                if (d.n_items == 0 || !prefix)
                        continue;
                std::string v = std::string(kVariable[t]) + "=";
                for (size_t i = 0; i < d.n_items; i++) {
                        OwnedStr p{path_join(prefix, d.items[i].path)};
                        if (!p)
                                return -ENOMEM;
                        if (i > 0)
                                v += ':';
                        v += p.get();
                }
                if (strv_extend(env, v.c_str()) < 0)
                        return -ENOMEM;
        }
        return 0;
}

int directory_mounts(const Invocation &inv, DirectoryMounts *ret) {
        const ExecContext &c = inv.context;
        DirectoryMounts m;
        m.binds.assign(c.bind_mounts, c.bind_mounts + c.n_bind_mounts);
        // The namespace's own root does not have the host's links.
        const bool own_root = FLAGS_SET(inv.params.flags, EXEC_APPLY_ROOT) && (c.root_directory || c.root_image);
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                const ExecDirectory &d = c.directories[t];
                const char *prefix = inv.params.prefix[t];
                if (d.n_items == 0 || !prefix)
                        continue;
                const bool private_layout = exec_directory_is_private(&c, type_of(t));
                if (private_layout && strv_consume(inout(m.empty_directories), path_join(prefix, "private")) < 0)
                        return -ENOMEM;
                for (size_t i = 0; i < d.n_items; i++) {
                        const ExecDirectoryItem &item = d.items[i];
                        OwnedStr pub{path_join(prefix, item.path)};
                        OwnedStr real{private_layout ? path_join(prefix, "private", item.path)
                                                     : strdup(pub ? pub.get() : "")};
                        if (!pub || !real)
                                return -ENOMEM;
                        m.binds.push_back(BindMount{
                                .source = real.get(),
                                .destination = real.get(),
                                .read_only = (item.flags & EXEC_DIRECTORY_READ_ONLY) != 0,
                                .recursive = true,
                        });
                        if (own_root) {
                                if (private_layout && !(item.flags & EXEC_DIRECTORY_NESTED) &&
                                    strv_extend_many(inout(m.symlinks), real.get(), pub.get()) < 0)
                                        return -ENOMEM;
                                for (const char *link : strv_range(item.symlinks)) {
                                        OwnedStr l{path_join(prefix, link)};
                                        if (!l || strv_extend_many(inout(m.symlinks), pub.get(), l.get()) < 0)
                                                return -ENOMEM;
                                }
                        }
                        m.paths.push_back(std::move(real));
                }
        }
        *ret = std::move(m);
        return 0;
}

} // namespace executor
