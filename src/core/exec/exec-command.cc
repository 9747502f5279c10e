// Command lines and their statuses, the directory settings' entries, and the removal of what a unit
// leaves under /run.
#include "exec-command.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "escape.h"
#include "exec-context.h"
#include "list.h"
#include "log.h"
#include "manager.h"
#include "path-util.h"
#include "process-util.h"
#include "rm-rf.h"
#include "strv.h"
#include "time-format.h"
#include "unit.h"
#include "utmp-wtmp.h"

namespace {

// a followed by the strings of b, in one new array that takes b's strings; a and b's array are
// freed. NULL (nothing freed) when memory runs out.
char **strv_join_taking(char **a, char **b) {
        size_t na = strv_length(a), nb = strv_length(b);
        char **l = malloc_array<char *>(na + nb + 1);
        if (!l)
                return nullptr;
        std::copy_n(a, na, l);
        std::copy_n(b, nb, l + na);
        l[na + nb] = nullptr;
        free(a);
        free(b);
        return l;
}

void format_since(FILE *f, const char *prefix, const char *what, usec_t later, usec_t earlier, const char *since) {
        char buf[FORMAT_TIMESPAN_MAX];
        usec_t d = later == USEC_INFINITY ? USEC_INFINITY : later - earlier;
        fprintf(f, "%s%s: %s since %s\n", prefix, what, format_timespan(buf, sizeof buf, d, 1), since);
}

void format_absolute(FILE *f, const char *prefix, const char *what, usec_t t) {
        char buf[FORMAT_TIMESTAMP_MAX];
        fprintf(f, "%s%s: %s\n", prefix, what, format_timestamp_style(buf, sizeof buf, t, TIMESTAMP_US) ?: "n/a");
}

} // namespace

int exec_command_set(ExecCommand *c, const char *path, ...) {
        assert(c);
        assert(path);
        va_list ap;
        va_start(ap, path);
        OwnedStrv rest{strv_new_ap(va_arg(ap, const char *), ap)};
        va_end(ap);
        if (!rest)
                return -ENOMEM;
        OwnedStr p{strdup(path)};
        OwnedStr first{strdup(path)};
        if (!p || !first)
                return -ENOMEM;
        OwnedStrv argv{malloc_array<char *>(strv_length(rest.get()) + 2)};
        if (!argv)
                return -ENOMEM;
        argv.get()[0] = first.release();
        argv.get()[1] = nullptr;
        char **joined = strv_join_taking(argv.get(), rest.get());
        if (!joined)
                return -ENOMEM;
        argv.release();
        rest.release();

        free(c->path);
        c->path = p.release();
        strv_free(c->argv);
        c->argv = joined;
        return 0;
}

int exec_command_append(ExecCommand *c, const char *path, ...) {
        assert(c);
        assert(path);
        va_list ap;
        va_start(ap, path);
        OwnedStrv more{strv_new_ap(path, ap)};
        va_end(ap);
        if (!more)
                return -ENOMEM;
        char **joined = strv_join_taking(c->argv, more.get());
        if (!joined)
                return -ENOMEM;
        more.release();
        c->argv = joined;
        return 0;
}

void exec_command_append_list(ExecCommand **l, ExecCommand *c) {
        list_append(l, c);
}

void exec_command_done(ExecCommand *c) {
        assert(c);
        free(c->path);
        c->path = nullptr;
        c->argv = strv_free(c->argv);
}

void exec_command_done_array(ExecCommand *c, size_t n) {
        for (size_t i = 0; i < n; i++)
                exec_command_done(c + i);
}

ExecCommand *exec_command_free(ExecCommand *c) {
        if (!c)
                return nullptr;
        exec_command_done(c);
        free(c);
        return nullptr;
}

ExecCommand *exec_command_free_list(ExecCommand *c) {
        while (ExecCommand *first = c) {
                list_remove(&c, first);
                exec_command_free(first);
        }
        return nullptr;
}

void exec_command_free_array(ExecCommand **c, size_t n) {
        for (size_t i = 0; i < n; i++)
                c[i] = exec_command_free_list(c[i]);
}

void exec_command_reset_status_array(ExecCommand *c, size_t n) {
        for (size_t i = 0; i < n; i++)
                exec_status_reset(&c[i].exec_status);
}

void exec_command_reset_status_list_array(ExecCommand **c, size_t n) {
        for (size_t i = 0; i < n; i++)
                for (ExecCommand *z = c[i]; z; z = z->next)
                        exec_status_reset(&z->exec_status);
}

void exec_command_dump(ExecCommand *c, FILE *f, const char *prefix) {
        assert(c);
        assert(f);
        prefix = strempty(prefix);
        OwnedStr cmd{strv_isempty(c->argv) ? nullptr : quote_command_line(c->argv, SHELL_QUOTE_EMPTY)};
        fprintf(f, "%sCommand Line: %s\n", prefix, cmd ? cmd.get() : "(null)");

        size_t n = strlen(prefix);
        OwnedStr p2{malloc_array<char>(n + 2)};
        if (!p2)
                return;
        memcpy(p2.get(), prefix, n);
        p2.get()[n] = '\t';
        p2.get()[n + 1] = 0;
        exec_status_dump(&c->exec_status, f, p2.get());
}

void exec_command_dump_list(ExecCommand *c, FILE *f, const char *prefix) {
        assert(f);
        for (; c; c = c->next)
                exec_command_dump(c, f, strempty(prefix));
}

void exec_status_start(ExecStatus *s, pid_t pid, const DualTimestamp *ts) {
        assert(s);
        *s = ExecStatus{};
        s->pid = pid;
        if (ts)
                s->start_timestamp = *ts;
        else
                dual_timestamp_now(&s->start_timestamp);
}

void exec_status_exit(ExecStatus *s, const ExecContext *context, pid_t pid, int code, int status) {
        assert(s);
        if (s->pid != pid) {
                *s = ExecStatus{};
                s->pid = pid;
        }
        dual_timestamp_now(&s->exit_timestamp);
        s->code = code;
        s->status = status;
        if (context && context->utmp_id)
                (void) utmp_put_dead_process(context->utmp_id, pid, code, status);
}

void exec_status_handoff(ExecStatus *s, const struct ucred *ucred, const DualTimestamp *ts) {
        assert(s);
        assert(ucred);
        assert(ts);
        if (s->pid != ucred->pid) {
                *s = ExecStatus{};
                s->pid = ucred->pid;
        }
        s->handoff_timestamp = *ts;
}

void exec_status_reset(ExecStatus *s) {
        assert(s);
        *s = ExecStatus{};
}

void exec_status_dump(const ExecStatus *s, FILE *f, const char *prefix) {
        assert(s);
        assert(f);
        if (s->pid <= 0)
                return;
        prefix = strempty(prefix);

        fprintf(f, "%sPID: %i\n", prefix, s->pid);

        bool started = dual_timestamp_is_set(&s->start_timestamp);
        bool handed_off = dual_timestamp_is_set(&s->handoff_timestamp);
        if (started)
                format_absolute(f, prefix, "Start Timestamp", s->start_timestamp.realtime);

        if (handed_off) {
                if (started && s->handoff_timestamp.monotonic > s->start_timestamp.monotonic)
                        format_since(f, prefix, "Handoff Timestamp", s->handoff_timestamp.monotonic,
                                     s->start_timestamp.monotonic, "start");
                else
                        format_absolute(f, prefix, "Handoff Timestamp", s->handoff_timestamp.realtime);
        }

        if (dual_timestamp_is_set(&s->exit_timestamp)) {
                if (handed_off && s->exit_timestamp.monotonic > s->handoff_timestamp.monotonic)
                        format_since(f, prefix, "Exit Timestamp", s->exit_timestamp.monotonic,
                                     s->handoff_timestamp.monotonic, "handoff");
                else if (started && s->exit_timestamp.monotonic > s->start_timestamp.monotonic)
                        format_since(f, prefix, "Exit Timestamp", s->exit_timestamp.monotonic,
                                     s->start_timestamp.monotonic, "start");
                else
                        format_absolute(f, prefix, "Exit Timestamp", s->exit_timestamp.realtime);

                fprintf(f, "%sExit Code: %s\n%sExit Status: %i\n", prefix, sigchld_code_to_string(s->code) ?: "n/a",
                        prefix, s->status);
        }
}

int exec_directory_add(ExecDirectory *d, const char *path, const char *symlink, ExecDirectoryFlags flags) {
        assert(d);
        assert(path);

        for (size_t i = 0; i < d->n_items; i++) {
                ExecDirectoryItem &item = d->items[i];
                if (path_compare(item.path, path) != 0)
                        continue;
                if (symlink && strv_extend(&item.symlinks, symlink) < 0)
                        return -ENOMEM;
                item.flags = static_cast<ExecDirectoryFlags>(item.flags | flags);
                return 0;
        }

        OwnedStr p{strdup(path)};
        if (!p)
                return -ENOMEM;
        OwnedStrv s;
        if (symlink) {
                s.reset(strv_new_internal(symlink, nullptr));
                if (!s)
                        return -ENOMEM;
        }
        if (!GREEDY_REALLOC(&d->items, d->n_items + 1))
                return -ENOMEM;
        d->items[d->n_items++] = ExecDirectoryItem{p.release(), s.release(), flags};
        return 1;
}

int exec_directory_item_compare_func(const ExecDirectoryItem *a, const ExecDirectoryItem *b) {
        return path_compare(a->path, b->path);
}

void exec_directory_sort(ExecDirectory *d) {
        assert(d);
        if (d->n_items < 2)
                return;
        std::sort(d->items, d->items + d->n_items, [](const ExecDirectoryItem &a, const ExecDirectoryItem &b) {
                return exec_directory_item_compare_func(&a, &b) < 0;
        });
        for (size_t i = 1; i < d->n_items; i++)
                for (size_t j = 0; j < i; j++)
                        if (path_startswith_full(d->items[i].path, d->items[j].path, PathPrefixFlags(0))) {
                                d->items[i].flags =
                                        static_cast<ExecDirectoryFlags>(d->items[i].flags | EXEC_DIRECTORY_NESTED);
                                break;
                        }
}

void exec_directory_done(ExecDirectory *d) {
        if (!d)
                return;
        for (size_t i = 0; i < d->n_items; i++) {
                free(d->items[i].path);
                strv_free(d->items[i].symlinks);
        }
        free(d->items);
        d->items = nullptr;
        d->n_items = 0;
        d->mode = 0755;
}

int exec_context_destroy_runtime_directory(const ExecContext *c, const char *runtime_prefix) {
        assert(c);
        if (!runtime_prefix)
                return 0;
        bool priv = exec_directory_is_private(c, EXEC_DIRECTORY_RUNTIME);
        const ExecDirectory &d = c->directories[EXEC_DIRECTORY_RUNTIME];
        for (size_t i = 0; i < d.n_items; i++) {
                OwnedStr pub{path_join(runtime_prefix, d.items[i].path)};
                OwnedStr hidden{priv ? path_join(runtime_prefix, "private", d.items[i].path) : nullptr};
                if (!pub || (priv && !hidden))
                        return -ENOMEM;
                // Without the physical flag only a temporary file system is emptied: a runtime
                // directory that is a bind of anything else stays.
                (void) rm_rf_at(AT_FDCWD, priv ? hidden.get() : pub.get(), RM_RF_ROOT);
                // A dynamic user's item is reached by a link at its public name, which would lead nowhere now.
                struct stat st;
                if (priv && !(d.items[i].flags & EXEC_DIRECTORY_NESTED) && lstat(pub.get(), &st) >= 0 &&
                    S_ISLNK(st.st_mode))
                        (void) unlink(pub.get());

                // The links are made at the public names in either layout.
                for (char **s = d.items[i].symlinks; s && *s; s++) {
                        OwnedStr l{path_join(runtime_prefix, *s)};
                        if (!l)
                                return -ENOMEM;
                        if (lstat(l.get(), &st) >= 0 && S_ISLNK(st.st_mode))
                                (void) unlink(l.get());
                }
        }
        return 0;
}

int exec_context_destroy_mount_ns_dir(Unit *u) {
        assert(u);
        if (!MANAGER_IS_SYSTEM(u->manager))
                return 0;
        OwnedStr p{path_join("/run/vexmora/propagate/", u->id)};
        if (!p)
                return -ENOMEM;
        if (rmdir(p.get()) < 0 && errno != ENOENT)
                log_unit_debug_errno(u, -errno, "Unable to remove propagation dir '%s', ignoring: %m", p.get());
        return 0;
}
