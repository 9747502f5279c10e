// The parameters of one spawn: their cgroup, their clean-up on either side of the executor, their dump.
#include "exec-params.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cgroup-context.h"
#include "fd-util.h"
#include "list.h"
#include "open-file.h"
#include "string-util.h"
#include "strv.h"

namespace {

const char *strnull(const char *s) {
        return s ? s : "(null)";
}

template <class T>
T *mfree(T *p) {
        free(p);
        return nullptr;
}

// The borrowed strings of the manager side are owned on the executor side.
void free_owned(const char *&s) {
        free(const_cast<char *>(s));
        s = nullptr;
}

void dump_strv(FILE *f, const char *prefix, const char *name, char *const *l, size_t max) {
        if (strv_isempty(l))
                return;
        fprintf(f, "%s%s:", prefix, name);
        for (size_t i = 0; i < max && l[i]; i++)
                fprintf(f, " %s", l[i]);
        fputc('\n', f);
}

} // namespace

int exec_params_get_cgroup_path(const ExecParameters *params, const CGroupContext *c, char **ret) {
        assert(params);
        assert(ret);

        if (!params->cgroup_path)
                return -EINVAL;

        const char *subgroup = nullptr;
        if (FLAGS_SET(params->flags, EXEC_DELEGATE) &&
            (FLAGS_SET(params->flags, EXEC_CONTROL_SUBGROUP) || (c && c->delegate_subgroup)))
                subgroup = FLAGS_SET(params->flags, EXEC_CONTROL) ? ".control" : c ? c->delegate_subgroup : nullptr;

        OwnedStr p{subgroup ? strjoin(params->cgroup_path, "/", subgroup) : strdup(params->cgroup_path)};
        if (!p)
                return -ENOMEM;
        *ret = p.release();
        return subgroup ? 1 : 0;
}

void exec_params_shallow_clear(ExecParameters *p) {
        if (!p)
                return;

        p->environment = strv_free(p->environment);
        p->fd_names = strv_free(p->fd_names);
        p->files_env = strv_free(p->files_env);
        p->fds = mfree(p->fds);
        p->exec_fd = safe_close(p->exec_fd);
        p->user_lookup_fd = -EBADF;
        p->bpf_outer_map_fd = -EBADF;
        p->unit_id = mfree(p->unit_id);
        p->invocation_id = VX_ID128_NULL;
        p->invocation_id_string[0] = '\0';
        p->confirm_spawn = mfree(p->confirm_spawn);
}

void exec_params_deep_clear(ExecParameters *p) {
        if (!p)
                return;

        if (p->fds)
                close_many_unset(p->fds, p->n_socket_fds + p->n_storage_fds + p->n_extra_fds);
        free_owned(p->cgroup_path);
        for (char *&s : p->prefix)
                s = mfree(s);
        free_owned(p->received_credentials_directory);
        free_owned(p->received_encrypted_credentials_directory);
        if (p->idle_pipe) {
                close_many(p->idle_pipe, 4);
                p->idle_pipe = mfree(p->idle_pipe);
        }
        p->stdin_fd = safe_close(p->stdin_fd);
        p->stdout_fd = safe_close(p->stdout_fd);
        p->stderr_fd = safe_close(p->stderr_fd);
        free_owned(p->notify_socket);
        while (OpenFile *of = p->open_files) {
                list_remove(&p->open_files, of);
                open_file_free(of);
        }
        free_owned(p->fallback_smack_process_label);
        // The executor's own user-lookup socket is closed here; on the manager side it is borrowed.
        p->user_lookup_fd = safe_close(p->user_lookup_fd);
        p->bpf_outer_map_fd = safe_close(p->bpf_outer_map_fd);

        exec_params_shallow_clear(p);
}

void exec_params_dump(const ExecParameters *p, FILE *f, const char *prefix) {
        assert(p);
        assert(f);

        prefix = strempty(prefix);
        fprintf(f,
                "%sRuntimeScope: %s\n"
                "%sExecFlags: %u\n"
                "%sSELinuxContextNetwork: %s\n"
                "%sCgroupSupportedMask: %u\n"
                "%sCgroupPath: %s\n"
                "%sCrededentialsDirectory: %s\n"
                "%sEncryptedCredentialsDirectory: %s\n"
                "%sConfirmSpawn: %s\n"
                "%sShallConfirmSpawn: %s\n"
                "%sWatchdogUSec: %lu\n"
                "%sNotifySocket: %s\n"
                "%sDebugInvocation: %s\n"
                "%sFallbackSmackProcessLabel: %s\n",
                prefix, strnull(runtime_scope_to_string(p->runtime_scope)), prefix, static_cast<unsigned>(p->flags),
                prefix, yes_no(p->selinux_context_net), prefix, static_cast<unsigned>(p->cgroup_supported), prefix,
                strnull(p->cgroup_path), prefix, strempty(p->received_credentials_directory), prefix,
                strempty(p->received_encrypted_credentials_directory), prefix, strempty(p->confirm_spawn), prefix,
                yes_no(p->shall_confirm_spawn), prefix, static_cast<unsigned long>(p->watchdog_usec), prefix,
                strempty(p->notify_socket), prefix, yes_no(p->debug_invocation), prefix,
                strempty(p->fallback_smack_process_label));

        strv_dump(f, prefix, "FdNames", p->fd_names);
        strv_dump(f, prefix, "Environment", p->environment);
        dump_strv(f, prefix, "Prefix", p->prefix, _EXEC_DIRECTORY_TYPE_MAX);
        for (const OpenFile *of = p->open_files; of; of = of->next)
                fprintf(f, "%sOpenFile: %s %s\n", prefix, of->path, strnull(open_file_flags_to_string(of->flags)));
        strv_dump(f, prefix, "FilesEnv", p->files_env);
}
