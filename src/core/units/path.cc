// Path units: file-system watches that start other units. Here: the watched-path record and its inotify
// walk, also used by the service's PID-file watch, and the path unit type.
#include "path.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "glob-util.h"
#include "inotify-util.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-table.h"

namespace {

constexpr uint32_t path_component_mask = IN_MOVE_SELF | IN_DELETE_SELF | IN_CREATE | IN_MOVED_TO;

constexpr uint32_t path_type_mask[_PATH_TYPE_MAX] = {
        [PATH_EXISTS] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB,
        [PATH_EXISTS_GLOB] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB,
        [PATH_DIRECTORY_NOT_EMPTY] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CREATE | IN_MOVED_TO,
        [PATH_CHANGED] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                         IN_MOVED_FROM | IN_MOVED_TO,
        [PATH_MODIFIED] = IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                          IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY,
};

const char *const path_type_table[_PATH_TYPE_MAX] = {
        "PathExists", "PathExistsGlob", "DirectoryNotEmpty", "PathChanged", "PathModified",
};

const char *const path_result_table[_PATH_RESULT_MAX] = {
        "success", "resources", "start-limit-hit", "unit-start-limit-hit", "trigger-limit-hit",
};

// Both forms: the link itself and what it points to; for a non-link the second only renews the first.
int path_spec_add_watch(int fd, const char *prefix, uint32_t mask) {
        if (inotify_add_watch(fd, prefix, mask | IN_DONT_FOLLOW) < 0)
                return -errno;
        int wd = inotify_add_watch(fd, prefix, mask);
        return wd < 0 ? -errno : wd;
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(path_type, PathType, path_type_table)
DEFINE_STRING_TABLE_LOOKUP(path_result, PathResult, path_result_table)

int path_spec_watch(PathSpec *s, vx_event_io_handler_t handler) {
        assert(s && s->unit && s->path && path_is_absolute(s->path) && handler);
        assert(s->type >= 0 && s->type < _PATH_TYPE_MAX);

        path_spec_unwatch(s);

        s->inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (s->inotify_fd < 0) {
                s->inotify_fd = -EBADF;
                return log_unit_error_errno(s->unit, errno, "Failed to allocate inotify fd: %m");
        }

        int r = vx_event_add_io(s->unit->manager->event_loop, &s->event_source, s->inotify_fd, EPOLLIN, handler, s);
        if (r < 0) {
                path_spec_unwatch(s);
                return log_unit_error_errno(s->unit, r, "Failed to add inotify fd to event loop: %m");
        }
        (void) vx_event_source_set_description(s->event_source, "path");

        // The prefixes from the root down: "/", "/a", "/a/b", …, the full path, each as a length of it.
        std::string_view path = s->path;
        std::vector<size_t> prefixes{1};
        for (size_t i = 1; i < path.size(); i++)
                if (path[i] == '/')
                        prefixes.push_back(i);
        if (path.size() > 1)
                prefixes.push_back(path.size());

        size_t k = 0;
        int missing = 0;
        for (; k < prefixes.size(); k++) {
                std::string prefix{path.substr(0, prefixes[k])};
                bool full = k + 1 == prefixes.size();
                uint32_t mask = full ? path_type_mask[s->type] : path_component_mask;

                int wd = path_spec_add_watch(s->inotify_fd, prefix.c_str(), mask);
                if (wd == -ENOENT || wd == -EACCES) {
                        missing = wd;
                        break;
                }
                if (wd < 0) {
                        wd = inotify_add_watch_and_warn(s->inotify_fd, prefix.c_str(), mask);
                        if (wd < 0) {
                                path_spec_unwatch(s);
                                return wd;
                        }
                }

                // The parent of an existing component need only tell of its own move.
                if (k > 0) {
                        std::string parent{path.substr(0, prefixes[k - 1])};
                        (void) inotify_add_watch(s->inotify_fd, parent.c_str(), IN_MOVE_SELF);
                }
                if (full)
                        s->primary_wd = wd;
        }

        // An incomplete walk is expected: the deepest existing component watches for the next one.
        if (k == 0) {
                path_spec_unwatch(s);
                errno = -missing;
                return log_unit_error_errno(s->unit, missing, "Failed to add watch on any of the components of %s: %m",
                                            s->path);
        }
        return 0;
}

void path_spec_unwatch(PathSpec *s) {
        assert(s);
        s->event_source = vx_event_source_disable_unref(s->event_source);
        s->inotify_fd = safe_close(s->inotify_fd);
}

int path_spec_fd_event(PathSpec *s, uint32_t revents) {
        assert(s);

        if (revents != EPOLLIN)
                return log_unit_error_errno(s->unit, SYNTHETIC_ERRNO(EINVAL), "Got invalid poll event on inotify.");

        union inotify_event_buffer buffer;
        ssize_t l = read(s->inotify_fd, &buffer, sizeof(buffer));
        if (l < 0) {
                if (errno == EAGAIN || errno == EINTR)
                        return 0;
                return log_unit_error_errno(s->unit, errno, "Failed to read inotify event: %m");
        }

        if (s->type != PATH_CHANGED && s->type != PATH_MODIFIED)
                return 0;
        for (struct inotify_event *e : inotify_events(&buffer, static_cast<size_t>(l), LOG_WARNING))
                if (e->wd == s->primary_wd)
                        return 1;
        return 0;
}

void path_spec_done(PathSpec *s) {
        assert(s);
        assert(s->inotify_fd < 0);
        free_and_clear(s->path);
}

bool path_spec_check_good(PathSpec *s, bool initial, bool from_trigger_notify, char **ret_trigger_path) {
        assert(s && ret_trigger_path);

        OwnedStr trigger;
        bool good = false;
        switch (s->type) {
        case PATH_EXISTS:
                good = access(s->path, F_OK) >= 0;
                break;
        case PATH_EXISTS_GLOB:
                good = glob_first(s->path, trigger.put()) > 0;
                break;
        case PATH_DIRECTORY_NOT_EMPTY: {
                // Any failure but a missing directory errs towards starting the unit.
                int r = dir_is_empty_at(AT_FDCWD, s->path, /* ignore_hidden_or_backup= */ true);
                good = !(r > 0 || r == -ENOENT || r == -ENOTDIR);
                break;
        }
        case PATH_CHANGED:
        case PATH_MODIFIED: {
                bool exists = access(s->path, F_OK) >= 0;
                good = !initial && !from_trigger_notify && exists != s->previous_exists;
                s->previous_exists = exists;
                break;
        }
        default:
                break;
        }

        if (good && !trigger) {
                trigger.reset(strdup(s->path));
                if (!trigger)
                        log_unit_debug_errno(s->unit, SYNTHETIC_ERRNO(ENOMEM),
                                             "Failed to copy trigger path, ignoring: %m");
        }
        if (good)
                *ret_trigger_path = trigger.release();
        return good;
}

void path_free_specs(Path *p) {
        assert(p);
        while (PathSpec *s = p->specs) {
                p->specs = s->next;
                if (p->specs)
                        p->specs->prev = nullptr;
                path_spec_unwatch(s);
                path_spec_done(s);
                free(s);
        }
}

const UnitVTable path_vtable = {
        .object_size = sizeof(Path),
        .private_section = "Path",
        .sections = "Unit\0"
                    "Path\0"
                    "Install\0",
        .can_transient = true,
        .can_trigger = true,
        .can_fail = true,
        .may_alias = true,
        .may_template = true,
};
