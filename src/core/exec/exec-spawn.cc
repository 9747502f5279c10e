// Spawning a unit process: no copy of the manager is forked; the executor program is started on the
// serialized invocation, straight into the unit's cgroup where the kernel allows it.
#include "exec-spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "capability-util.h"
#include "cgroup-context.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "env-file.h"
#include "env-util.h"
#include "escape.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-serialize.h"
#include "fd-util.h"
#include "fdset.h"
#include "glob-util.h"
#include "hashmap.h"
#include "log-context.h"
#include "log.h"
#include "manager.h"
#include "pidref.h"
#include "process-util.h"
#include "path-util.h"
#include "serialize.h"
#include "stdio-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit.h"

extern char **environ;

namespace {

// Restores the process's maximum log level when the spawn returns.
struct LogLevelScope {
        int saved;
        // The old level is saved in the initializer, before the body sets the new one. Reading it
        // afterwards would make the destructor restore the wrong level.
        explicit LogLevelScope(int level) : saved(log_get_max_level()) { log_set_max_level(level); }
        ~LogLevelScope() { log_set_max_level(saved); }
        LogLevelScope(const LogLevelScope &) = delete;
        LogLevelScope &operator=(const LogLevelScope &) = delete;
};

// Adds the environment of the files one entry matches to *env; a file that does not parse is skipped
// when the entry is optional. Returns 0, or the error of the glob or of a file.
int load_environment_entry(const Unit *unit, const char *pattern, bool optional, char ***env) {
        // Zeroed because globfree runs on each way out, including the one where safe_glob fails.
        glob_t g = {};
        Owned<glob_t, globfree> freed{&g};
        int r = safe_glob(pattern, 0, &g);
        if (r < 0)
                return r;

        for (size_t i = 0; i < g.gl_pathc; i++) {
                const char *path = g.gl_pathv[i];
                OwnedStrv p;
                if ((r = load_env_file(nullptr, path, p.put())) < 0) {
                        // Running out of memory is reported even for an optional entry. Other
                        // failures skip only this file, and the remaining matches are still read.
                        if (optional && r != -ENOMEM)
                                continue;
                        return r;
                }

                // Invalid assignments are removed before merging, with unit and path handed to the
                // callback for its report.
                InvalidEnvInfo info = {.unit = unit, .path = path};
                strv_env_clean_with_callback(p.get(), invalid_env, &info);

                if (!*env) {
                        *env = p.release();
                        continue;
                }
                // Files are merged in the order of the matches, each onto the result so far. The
                // merge builds a new array, so on failure *env is still the caller's valid old
                // one.
                char **merged = strv_env_merge(*env, p.get());
                if (!merged)
                        return -ENOMEM;
                strv_free(*env);
                *env = merged;
        }
        return 0;
}

// One above the highest descriptor the executor is handed: the stream, what travels with it, the
// pinned executor (its exec goes through /proc/self/fd) and stdio. No other descriptor of ours is
// without close-on-exec, so the spawn copies only the table below this, however many pidfds of
// running services lie above.
int executor_keep_below(int stream_fd, FDSet *fds, int executor_fd) {
        // Standard error is in the comparison so that the result is at least 3 and stdio is always
        // kept. With the stream at 40, passed descriptors 41 and 55 and the executor at 12, the
        // function returns 56.
        int top = std::max({STDERR_FILENO, stream_fd, executor_fd});
        Iterator i = ITERATOR_FIRST;
        for (int fd; (fd = fdset_iterate(fds, &i)) >= 0;)
                top = std::max(top, fd);
        return top + 1;
}

} // namespace

// Collects the variables of all environment files into one array. *ret is set only on success, and
// the array then belongs to the caller.
int exec_context_load_environment(const Unit *unit, const ExecContext *c, char ***ret) {
        assert(c);
        assert(ret);

        OwnedStrv env;
        for (const char *pattern : strv_range(c->environment_files)) {
                // A leading "-" marks an entry as optional and is not part of the path:
                // "-/etc/foo.env" reads /etc/foo.env and tolerates its absence.
                bool optional = pattern[0] == '-';
                if (optional)
                        pattern++;

                if (!path_is_absolute(pattern)) {
                        if (optional)
                                continue;
                        return -EINVAL;
                }

                // The array is lent to the helper as a plain pointer, because the helper may free
                // and replace it. It goes back into env before any return, so that it is released
                // on the error paths too.
                char **l = env.release();
                int r = load_environment_entry(unit, pattern, optional, &l);
                env.reset(l);
                // Checked ahead of the optional rule, which would otherwise hide a lack of memory
                // and start the process with an incomplete environment.
                if (r == -ENOMEM)
                        return r;
                if (r < 0 && !optional)
                        return r;
        }

        *ret = env.release();
        return 0;
}

// Starts the executor for one command. All the preparation is done first: environment files,
// subcgroup, the stream with its descriptors, and the command line. Only then is the process
// spawned. *ret and the command's status are set on success only. A failure before the spawn
// starts no process, though a subcgroup that was created stays behind.
int exec_spawn(Unit *unit, ExecCommand *command, const ExecContext *context, ExecParameters *params,
               ExecRuntime *runtime, const CGroupContext *cgroup_context, PidRef *ret) {
        assert(unit);
        assert(unit->manager);
        assert(unit->manager->executor_fd >= 0);
        assert(command);
        assert(context);
        assert(params);
        assert(!params->fds || FLAGS_SET(params->flags, EXEC_PASS_FDS));
        assert(params->fds || (params->n_socket_fds + params->n_storage_fds + params->n_extra_fds == 0));
        // The environment is loaded into this field below, and an array already there would be
        // lost.
        assert(strv_isempty(params->files_env));
        assert(ret);

        Manager *m = unit->manager;
        const char *id = unit->id;

        LOG_CONTEXT_PUSH_KEY_VALUE(m->unit_log_field_name, id);
        LOG_CONTEXT_PUSH_KEY_VALUE(m->invocation_log_field_name, params->invocation_id_string);
        LOG_CONTEXT_PUSH_IOV(context->log_extra_fields, context->n_log_extra_fields);
        // Applies the unit's own level, if it has one, to the messages logged from here on. The
        // scope lasts until the function returns, error returns included.
        LogLevelScope level{context->log_level_max >= 0 ? context->log_level_max : log_get_max_level()};

        // Has to come before serialization, because the parameters section carries files_env to
        // the executor.
        if (int r = exec_context_load_environment(unit, context, &params->files_env); r < 0)
                return log_error_errno(r, "%s: Failed to load environment files: %m", id);

        // Quoting the command line costs an allocation, so it is done only when the message will
        // be logged.
        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr line{quote_command_line(command->argv, SHELL_QUOTE_EMPTY)};
                log_struct(LOG_DEBUG, "EXECUTABLE=%s", strempty(command->path),
                           LOG_MESSAGE("%s: %s: %s", id, "About to execute", line ? line.get() : "(null)"));
        }

        OwnedStr subcgroup;
        if (params->cgroup_path) {
                int r = exec_params_get_cgroup_path(params, cgroup_context, subcgroup.put());
                if (r < 0)
                        return log_error_errno(r, "%s: Failed to acquire subcgroup path: %m", id);
                // Only a positive result asks for the group to be created. With 0 the returned
                // path is used as it is.
                if (r > 0) {
                        r = cg_create(VEXMORA_CGROUP_CONTROLLER, subcgroup.get());
                        if (r < 0)
                                return log_error_errno(r, "%s: Failed to create subcgroup '%s': %m", id,
                                                       subcgroup.get());
                }
        }

        OwnedFile f;
        if (int r = open_serialization_file("vx-executor-state", f.put()); r < 0)
                return log_error_errno(r, "%s: Failed to open serialization stream: %m", id);
        OwnedFDSet fdset{fdset_new()};
        if (!fdset)
                return log_error_errno(-ENOMEM, "%s: Out of memory.", id);

        if (int r = exec_serialize_invocation(f.get(), fdset.get(), context, command, params, runtime, cgroup_context);
            r < 0)
                return log_error_errno(r, "%s: Failed to serialize parameters: %m", id);

        // Writes out what stdio still buffers and moves back to the start. The child inherits the
        // descriptor together with its file offset, so without this step it would begin reading at
        // the end.
        if (fseeko(f.get(), 0, SEEK_SET) < 0)
                return log_error_errno(-errno, "%s: Failed to reseek on serialization stream: %m", id);

        // The executor can use the stream and the descriptors in the set only if they stay open
        // across its exec, so close-on-exec is cleared on both. This comes late, after the steps
        // that fill them.
        if (int r = fd_cloexec(fileno(f.get()), false); r < 0)
                return log_error_errno(r, "%s: Failed to set O_CLOEXEC on serialization fd: %m", id);
        if (int r = fdset_cloexec(fdset.get(), false); r < 0)
                return log_error_errno(r, "%s: Failed to set O_CLOEXEC on serialized fds: %m", id);

        OwnedStr max_level;
        if (int r = log_max_levels_to_string(context->log_level_max >= 0 ? context->log_level_max : log_get_max_level(),
                                             max_level.put());
            r < 0)
                return log_error_errno(r, "%s: Failed to convert max log levels to string: %m", id);

        OwnedStr executor_path;
        if (int r = fd_get_path(m->executor_fd, executor_path.put()); r < 0)
                return log_error_errno(r, "%s: Failed to get executor path from fd: %m", id);

        // Holds any int: a sign, 10 digits and the final NUL make 12 bytes.
        char serialization_fd_number[12];
        xsprintf(serialization_fd_number, "%i", fileno(f.get()));

        // This is the path that gets executed. It leads to the file behind executor_fd, even if
        // another one has since been put at executor_path, which serves only as argv[0].
        char pinned[PROC_FD_PATH_MAX];
        xsprintf(pinned, "/proc/self/fd/%i", m->executor_fd);

        const char *argv[] = {
                executor_path.get(),
                "--deserialize",
                serialization_fd_number,
                "--log-level",
                max_level.get(),
                "--log-target",
                log_target_to_string(manager_get_executor_log_target(m)),
                nullptr,
        };

        // The executor inherits the ambient set the manager was started with; the manager itself runs
        // without one. An empty starting set is the manager's own and nothing raises it, so there is
        // nothing to lower (a pass over every capability).
        if (m->saved_ambient_set != 0)
                if (int r = capability_ambient_set_apply(m->saved_ambient_set, false); r < 0)
                        return log_error_errno(r, "%s: Failed to apply the starting ambient set: %m", id);

        // Taken just before the spawn, so the recorded start is never later than the process
        // itself.
        DualTimestamp start_timestamp;
        dual_timestamp_now(&start_timestamp);

        // NULL when no cgroup path was set, in which case the child stays in the manager's cgroup
        // and no attach is tried.
        const char *cgroup = subcgroup ? subcgroup.get() : nullptr;
        PidRef pidref = PIDREF_NULL;
        int r = posix_spawn_wrapper_full(pinned, const_cast<char *const *>(argv), environ,
                                         cgroup && cg_unified_cached(false) > 0 ? cgroup : nullptr,
                                         executor_keep_below(fileno(f.get()), fdset.get(), m->executor_fd),
                                         /* boost= */ true, &pidref);
        // Runs before r is examined, so that the manager drops the ambient set again whether or
        // not the spawn worked.
        if (m->saved_ambient_set != 0)
                (void) capability_ambient_set_apply(0, false);
        if (r == -EUCLEAN && cgroup)
                return log_error_errno(r,
                                       "%s: Failed to spawn process into cgroup '%s', because the cgroup or one of "
                                       "its parents or siblings is in the threaded mode.",
                                       id, cgroup);
        if (r < 0)
                return log_error_errno(r, "%s: Failed to spawn executor: %m", id);
        // A result of 0 means that the child was started outside the target cgroup, so it is moved
        // there now. It may already be running by then, and a failed move does not fail the spawn.
        if (r == 0 && cgroup)
                (void) cg_attach(VEXMORA_CGROUP_CONTROLLER, cgroup, pidref.pid);

        log_debug("%s: Forked %s as %i (%s CLONE_INTO_CGROUP)", id, strempty(command->path), pidref.pid,
                  r > 0 ? "via" : "without");

        // From here nothing can fail, so a process that was started is always reported to the
        // caller.
        exec_status_start(&command->exec_status, pidref.pid, &start_timestamp);
        *ret = pidref;
        return 0;
}
