// The executor state stream: the writer in the manager and the reader in the executor program, one
// text line per item, one empty line after each section.
#include "exec-serialize.h"

#include <errno.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <array>

#include "alloc-util.h"
#include "cgroup-context.h"
#include "dynamic-user.h"
#include "escape.h"
#include "extract-word.h"
#include "exec-context.h"
#include "exec-runtime.h"
#include "exec-serialize-cgroup.h"
#include "exec-serialize-context.h"
#include "execute.h"
#include "fd-util.h"
#include "fdset.h"
#include "list.h"
#include "log.h"
#include "open-file.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"

namespace {

// 2^19, taken when the kernel's limit cannot be read.
constexpr size_t FD_LIMIT_FALLBACK = 524288;

// "key=value" → value, else NULL.
const char *value_of(const char *line, const char *key) {
        // The key must be followed at once by "=", so keys that share a beginning do not clash:
        // for "exec-runtime-dynamic-creds-group-copy=yes", the key
        // "exec-runtime-dynamic-creds-group" leaves "-copy=yes" and gives NULL. An empty value
        // gives a pointer to the final NUL, not NULL. The result points into line and lives no
        // longer than it does.
        const char *v = startswith(line, key);
        return v ? startswith(v, "=") : nullptr;
}

// An unknown key is logged and passed over, so a stream with additional keys still reads to its
// end.
void warn_unknown(const char *line) {
        log_warning("Failed to parse serialized line, ignoring: %s", line);
}

// The empty line is the only mark between sections. A writer that returns success without it would
// make the reader take the next section's lines as part of this one.
int serialize_section_end(FILE *f) {
        return fputc('\n', f) == EOF ? -EIO : 0;
}

// *ret is written only after a successful parse, so a bad value leaves the caller's field as it
// was.
int deserialize_bool(const char *value, bool *ret) {
        int r = parse_boolean(value);
        if (r < 0)
                return r;
        *ret = r;
        return 0;
}

// For fields declared as pointers to const text that the record nevertheless owns: the old text is
// freed here, so a field must hold heap memory or NULL, never a literal.
int deserialize_string(const char *value, const char *&field) {
        char *s = strdup(value);
        if (!s)
                return -ENOMEM;
        // The copy is made before the old text goes, so running out of memory leaves the field
        // intact.
        free(const_cast<char *>(field));
        field = s;
        return 0;
}

// A descriptor key: a value not in fds is skipped, a later one replaces an earlier one.
void deserialize_fd_field(FDSet *fds, const char *value, int *field) {
        int fd = deserialize_fd(fds, value);
        if (fd < 0) {
                log_debug_errno(fd, "Failed to take serialized descriptor '%s', ignoring: %m", value);
                return;
        }
        // The old descriptor is closed only once the new one is in hand. A value that cannot be
        // taken returns above and leaves the field unchanged.
        safe_close(*field);
        *field = fd;
}

// Reads the section's lines up to its end; handle returns 1 for a line it took, 0 for one it does
// not know, or an error that ends the read.
template <class F>
int deserialize_section(FILE *f, F &&handle) {
        // On success the stream stands just after the section's end, which is where the next
        // section's reader has to start. After an error it stands somewhere inside the section, so
        // reading on from there makes no sense.
        for (;;) {
                // The line is released at the end of each pass, so a handler has to copy any text
                // it wants to keep.
                OwnedStr line;
                int r = deserialize_read_line(f, line.put());
                if (r < 0)
                        return r;
                // Zero from the line reader is the section's normal end. An unknown line is a
                // different zero, the one that handle returns below.
                if (r == 0)
                        return 0;
                r = handle(line.get());
                if (r < 0)
                        return r;
                if (r == 0)
                        warn_unknown(line.get());
        }
}

// Only swaps the arguments, so that the section functions here share the shape "stream first". The
// closing of this section is left to exec_context_serialize.
int exec_context_section_serialize(FILE *f, const ExecContext *ctx) {
        return exec_context_serialize(ctx, f);
}

int exec_context_section_deserialize(FILE *f, ExecContext *ctx) {
        return exec_context_deserialize(ctx, f);
}

// The three keys here must match those in command_deserialize letter for letter, since a key that
// differs is merely warned about there and its field silently keeps its initial value.
int command_serialize(FILE *f, const ExecCommand *c) {
        if (int r = serialize_item(f, "exec-command-path", c->path); r < 0)
                return r;
        if (int r = serialize_strv(f, "exec-command-argv", c->argv); r < 0)
                return r;
        // The flags travel as a signed decimal number, which is what safe_atoi reads back on the
        // other side. Changing the format on one side alone breaks large values.
        if (int r = serialize_item_format(f, "exec-command-flags", "%d", static_cast<int>(c->flags)); r < 0)
                return r;
        return serialize_section_end(f);
}

// Lines may come in any order and any of them may be absent. Unlike an unknown key, a known key
// with a bad value ends the read with an error.
int command_deserialize(FILE *f, ExecCommand *c) {
        return deserialize_section(f, [c](const char *l) -> int {
                const char *v;
                if ((v = value_of(l, "exec-command-path"))) {
                        if (int r = free_and_strdup(&c->path, v); r < 0)
                                return r;
                } else if ((v = value_of(l, "exec-command-argv"))) {
                        if (int r = deserialize_strv(v, &c->argv); r < 0)
                                return r;
                } else if ((v = value_of(l, "exec-command-flags"))) {
                        // Parsed into a local first, so c->flags changes only when the whole
                        // number was understood.
                        int flags;
                        if (int r = safe_atoi(v, &flags); r < 0)
                                return r;
                        c->flags = static_cast<ExecCommandFlags>(flags);
                } else
                        return 0;
                return 1;
        });
}

// An allow list counts as a restriction even when its set is empty, because it then admits
// nothing. A deny list counts only when it names something.
bool restricts_filesystems(const ExecContext *ctx) {
        return ctx->restrict_filesystems_allow_list || !set_isempty(ctx->restrict_filesystems);
}

// Writes the parameters section. Values equal to zero or false are mostly left out, so the reader
// depends on a freshly initialized record to supply them. Descriptors are put into fds and only
// referred to in the text, which means the stream is of no use without that same set.
int parameters_serialize(FILE *f, FDSet *fds, const ExecContext *ctx, const ExecParameters *p) {
        int r;

        if ((r = serialize_item(f, "exec-parameters-runtime-scope", runtime_scope_to_string(p->runtime_scope))) < 0 ||
            (r = serialize_strv(f, "exec-parameters-environment", p->environment)) < 0)
                return r;

        // The counts have to precede the list, because the reader sizes its array from them and
        // refuses a list that comes first. With no array nothing is written, not even the counts,
        // since a count without its list makes the read fail.
        if (p->fds) {
                const std::array<std::pair<const char *, size_t>, 3> counts = {{
                        {"exec-parameters-n-socket-fds", p->n_socket_fds},
                        {"exec-parameters-n-storage-fds", p->n_storage_fds},
                        {"exec-parameters-n-extra-fds", p->n_extra_fds},
                }};
                for (auto [key, n] : counts)
                        if (n > 0 && (r = serialize_item_format(f, key, "%zu", n)) < 0)
                                return r;
                // The array holds the three groups back to back. With 1 socket, 2 storage and 1
                // extra descriptor, total is 4 and a single list of four is written, and the
                // counts are what lets the executor split it again.
                size_t total = p->n_socket_fds + p->n_storage_fds + p->n_extra_fds;
                if (total > 0 && (r = serialize_fd_many(f, fds, "exec-parameters-fds", p->fds, total)) < 0)
                        return r;
        }

        if ((r = serialize_strv(f, "exec-parameters-fd-names", p->fd_names)) < 0)
                return r;
        // Written as unsigned decimal to match safe_atou_full in the reader. Zero is elided, as it
        // is for the cgroup mask below.
        if (p->flags != 0 &&
            (r = serialize_item_format(f, "exec-parameters-flags", "%u", static_cast<unsigned>(p->flags))) < 0)
                return r;
        if ((r = serialize_bool_elide(f, "exec-parameters-selinux-context-net", p->selinux_context_net)) < 0)
                return r;
        if (p->cgroup_supported != 0 && (r = serialize_item_format(f, "exec-parameters-cgroup-supported", "%u",
                                                                   static_cast<unsigned>(p->cgroup_supported))) < 0)
                return r;
        // The id is written even when it is zero, unlike the numbers around it.
        if ((r = serialize_item(f, "exec-parameters-cgroup-path", p->cgroup_path)) < 0 ||
            (r = serialize_item_format(f, "exec-parameters-cgroup-id", "%" PRIu64, p->cgroup_id)) < 0)
                return r;

        // One line per directory type, with the type's name as the last part of the key, so a type
        // named T gives "exec-parameters-prefix-directories-T=/path". The name must be one that
        // exec_directory_type_from_string accepts, or the read fails with -EINVAL.
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                OwnedStr key{strjoin("exec-parameters-prefix-directories-",
                                     exec_directory_type_to_string(static_cast<ExecDirectoryType>(t)))};
                if (!key)
                        return log_debug_errno(-ENOMEM, "Out of memory.");
                // A missing prefix is written as an empty value rather than left out, and
                // ParametersReader::prefix turns it back into NULL.
                if ((r = serialize_item(f, key.get(), strempty(p->prefix[t]))) < 0)
                        return r;
        }

        if ((r = serialize_item(f, "exec-parameters-received-credentials-directory",
                                p->received_credentials_directory)) < 0 ||
            (r = serialize_item(f, "exec-parameters-received-encrypted-credentials-directory",
                                p->received_encrypted_credentials_directory)) < 0 ||
            (r = serialize_item(f, "exec-parameters-confirm-spawn", p->confirm_spawn)) < 0 ||
            (r = serialize_bool_elide(f, "exec-parameters-shall-confirm-spawn", p->shall_confirm_spawn)) < 0)
                return r;
        if (p->watchdog_usec > 0 && (r = serialize_usec(f, "exec-parameters-watchdog-usec", p->watchdog_usec)) < 0)
                return r;
        // All four ends or none: the reader asks for exactly 4 descriptors, so a partly closed set
        // cannot be represented and is dropped as a whole.
        if (p->idle_pipe && p->idle_pipe[0] >= 0 && p->idle_pipe[1] >= 0 && p->idle_pipe[2] >= 0 &&
            p->idle_pipe[3] >= 0 && (r = serialize_fd_many(f, fds, "exec-parameters-idle-pipe", p->idle_pipe, 4)) < 0)
                return r;

        // Each of these is a separate key with one descriptor. On the reading side one that cannot
        // be taken is skipped with a debug message, whereas the list of passed descriptors above
        // has to arrive complete.
        if ((r = serialize_fd(f, fds, "exec-parameters-stdin-fd", p->stdin_fd)) < 0 ||
            (r = serialize_fd(f, fds, "exec-parameters-stdout-fd", p->stdout_fd)) < 0 ||
            (r = serialize_fd(f, fds, "exec-parameters-stderr-fd", p->stderr_fd)) < 0 ||
            (r = serialize_fd(f, fds, "exec-parameters-exec-fd", p->exec_fd)) < 0 ||
            (r = serialize_fd(f, fds, "exec-parameters-handoff-timestamp-fd", p->handoff_timestamp_fd)) < 0 ||
            (r = serialize_fd(f, fds, "exec-parameters-pidref-transport-fd", p->pidref_transport_fd)) < 0)
                return r;
        // The map descriptor travels only when the context restricts file systems. Otherwise the
        // executor's field keeps its initial value.
        if (restricts_filesystems(ctx) &&
            (r = serialize_fd(f, fds, "exec-parameters-bpf-outer-map-fd", p->bpf_outer_map_fd)) < 0)
                return r;
        if ((r = serialize_item(f, "exec-parameters-notify-socket", p->notify_socket)) < 0)
                return r;

        // The key is repeated, one line for each entry. The reader appends them one by one, so the
        // list comes back in the same order.
        for (const OpenFile *of = p->open_files; of; of = of->next) {
                OwnedStr s;
                if ((r = open_file_to_string(of, s.put())) < 0)
                        return log_debug_errno(r, "Out of memory.");
                if ((r = serialize_item(f, "exec-parameters-open-file", s.get())) < 0)
                        return r;
        }

        // Text form of the invocation id, made from the binary id and not from
        // p->invocation_id_string. The buffer has to outlive the serialize_item call below that
        // writes it.
        char id[VX_ID128_STRING_MAX];
        if ((r = serialize_item(f, "exec-parameters-fallback-smack-process-label", p->fallback_smack_process_label)) <
                    0 ||
            (r = serialize_fd(f, fds, "exec-parameters-user-lookup-fd", p->user_lookup_fd)) < 0 ||
            (r = serialize_strv(f, "exec-parameters-files-env", p->files_env)) < 0 ||
            (r = serialize_item(f, "exec-parameters-unit-id", p->unit_id)) < 0 ||
            (r = serialize_item(f, "exec-parameters-invocation-id-string", vx_id128_to_string(p->invocation_id, id))) <
                    0 ||
            (r = serialize_bool_elide(f, "exec-parameters-debug-invocation", p->debug_invocation)) < 0)
                return r;

        return serialize_section_end(f);
}

// Writes the runtime section. The shared part and the dynamic credentials are each optional, and
// what is absent simply yields no lines.
int runtime_serialize(FILE *f, FDSet *fds, const ExecRuntime *rt) {
        int r;

        // Without a runtime the section is still closed. Leaving out the empty line would shift
        // every later section by one, and the cgroup lines would be read as runtime lines.
        if (!rt)
                return serialize_section_end(f);

        if (const ExecSharedRuntime *s = rt->shared) {
                if ((r = serialize_item(f, "exec-runtime-id", s->id)) < 0 ||
                    (r = serialize_item(f, "exec-runtime-tmp-dir", s->tmp_dir)) < 0 ||
                    (r = serialize_item(f, "exec-runtime-var-tmp-dir", s->var_tmp_dir)) < 0)
                        return r;
                // A socket pair is written only when both ends are open, because deserialize_pair
                // asks for exactly two descriptors. The same holds for the other two pairs below.
                if (s->netns_storage_socket[0] >= 0 && s->netns_storage_socket[1] >= 0 &&
                    (r = serialize_fd_many(f, fds, "exec-runtime-netns-storage-socket", s->netns_storage_socket, 2)) <
                            0)
                        return r;
                if (s->ipcns_storage_socket[0] >= 0 && s->ipcns_storage_socket[1] >= 0 &&
                    (r = serialize_fd_many(f, fds, "exec-runtime-ipcns-storage-socket", s->ipcns_storage_socket, 2)) <
                            0)
                        return r;
        }

        if (const DynamicCreds *c = rt->dynamic_creds) {
                if ((r = dynamic_user_serialize_one(c->user, "exec-runtime-dynamic-creds-user", f, fds)) < 0)
                        return r;
                // When user and group are one shared record, a marker is written in place of a
                // second description. The reader then points both slots at a single record again,
                // where two descriptions would give two separate records for the same user.
                if (c->group && c->group == c->user) {
                        // This line has to follow the user's line, because deserialize_group_copy
                        // fails with -EINVAL while there is no user to copy.
                        if ((r = serialize_item(f, "exec-runtime-dynamic-creds-group-copy", "yes")) < 0)
                                return r;
                } else if ((r = dynamic_user_serialize_one(c->group, "exec-runtime-dynamic-creds-group", f, fds)) < 0)
                        return r;
        }

        if ((r = serialize_item(f, "exec-runtime-ephemeral-copy", rt->ephemeral_copy)) < 0)
                return r;
        if (rt->ephemeral_storage_socket[0] >= 0 && rt->ephemeral_storage_socket[1] >= 0 &&
            (r = serialize_fd_many(f, fds, "exec-runtime-ephemeral-storage-socket", rt->ephemeral_storage_socket, 2)) <
                    0)
                return r;

        return serialize_section_end(f);
}

// A storage socket pair: a list that does not fit is skipped.
void deserialize_pair(FDSet *fds, const char *value, int pair[2]) {
        // The two descriptors land in a local array first, so a list that does not fit leaves the
        // existing pair open and unchanged.
        int taken[2];
        if (int r = deserialize_fd_many(fds, value, 2, taken); r < 0) {
                log_debug_errno(r, "Failed to take serialized socket pair '%s', ignoring: %m", value);
                return;
        }
        // The previous ends are closed before they are overwritten. Otherwise a repeated key would
        // leak both of them.
        safe_close_pair(pair);
        pair[0] = taken[0];
        pair[1] = taken[1];
}

// A dynamic user into its slot of the pair; failures are logged by the reader and leave the slot.
void deserialize_dynamic_user(FDSet *fds, const char *value, DynamicCreds *c, DynamicUser **slot) {
        // The pointer stays NULL when the reader cannot make a record from the value, and that is
        // the only sign of failure used here.
        DynamicUser *d = nullptr;
        dynamic_user_deserialize_one(nullptr, value, fds, &d);
        if (!d)
                return;
        // After a group-copy line both slots may point to one record. Freeing it through this slot
        // would then leave the other one dangling, so that case only gives up this slot's
        // reference.
        DynamicUser *other = slot == &c->user ? c->group : c->user;
        if (*slot && *slot == other)
                (*slot)->n_ref--; // a repeated line: the copy keeps the record
        else
                dynamic_user_free(*slot);
        *slot = d;
}

// Makes the group share the user's record. "no" is accepted and does nothing, while a value that
// is not a boolean is an error.
int deserialize_group_copy(const char *value, DynamicCreds *c) {
        bool copy;
        if (int r = deserialize_bool(value, &copy); r < 0)
                return r;
        if (!copy)
                return 0;
        // There is nothing to share until the user's line has been read, so a marker that comes
        // first, or one after a user line that failed, ends the section with an error.
        if (!c->user)
                return -EINVAL;
        // A separate group record from an earlier line is released before its slot is reused. When
        // the slot already holds the user's record it must not be freed, because c->user still
        // points to it.
        if (c->group && c->group != c->user)
                dynamic_user_free(c->group);
        // The extra reference accounts for the second slot, so that each slot can later be
        // released on its own.
        c->group = dynamic_user_ref(c->user);
        return 0;
}

// Fills a runtime whose shared part already exists. The lambda receives one line at a time, and
// its result follows the rule of deserialize_section: 1 for taken, 0 for unknown, negative to
// stop.
int runtime_deserialize(FILE *f, FDSet *fds, ExecRuntime *rt) {
        assert(rt);
        // The writer copes with a missing shared part, but the reader writes through s without
        // testing it, so the caller has to allocate it beforehand, even for a stream whose runtime
        // section is empty.
        assert(rt->shared);

        ExecSharedRuntime *s = rt->shared;
        return deserialize_section(f, [&](const char *l) -> int {
                const char *v;
                // Branches that take descriptors leave r at 0, because a descriptor that cannot be
                // taken is not an error here. The dynamic credential keys also test
                // rt->dynamic_creds: without that record their lines fall through to the last
                // branch and are reported as unknown.
                int r = 0;
                if ((v = value_of(l, "exec-runtime-id")))
                        r = free_and_strdup(&s->id, v);
                else if ((v = value_of(l, "exec-runtime-tmp-dir")))
                        r = free_and_strdup(&s->tmp_dir, v);
                else if ((v = value_of(l, "exec-runtime-var-tmp-dir")))
                        r = free_and_strdup(&s->var_tmp_dir, v);
                else if ((v = value_of(l, "exec-runtime-netns-storage-socket")))
                        deserialize_pair(fds, v, s->netns_storage_socket);
                else if ((v = value_of(l, "exec-runtime-ipcns-storage-socket")))
                        deserialize_pair(fds, v, s->ipcns_storage_socket);
                else if ((v = value_of(l, "exec-runtime-dynamic-creds-user")) && rt->dynamic_creds)
                        deserialize_dynamic_user(fds, v, rt->dynamic_creds, &rt->dynamic_creds->user);
                else if ((v = value_of(l, "exec-runtime-dynamic-creds-group")) && rt->dynamic_creds)
                        deserialize_dynamic_user(fds, v, rt->dynamic_creds, &rt->dynamic_creds->group);
                else if ((v = value_of(l, "exec-runtime-dynamic-creds-group-copy")) && rt->dynamic_creds)
                        r = deserialize_group_copy(v, rt->dynamic_creds);
                else if ((v = value_of(l, "exec-runtime-ephemeral-copy")))
                        r = free_and_strdup(&rt->ephemeral_copy, v);
                else if ((v = value_of(l, "exec-runtime-ephemeral-storage-socket")))
                        deserialize_pair(fds, v, rt->ephemeral_storage_socket);
                else
                        return 0;
                // The helpers report success as 0, which deserialize_section would read as an
                // unknown line, so success becomes 1 here.
                return r < 0 ? r : 1;
        });
}

// State for one read of the parameters section. The counts and the descriptor list depend on each
// other across lines, which a handler that sees a single line could not check. Neither p nor fds
// is owned, and a reader serves one section only, since its two marks are never reset.
struct ParametersReader {
        ExecParameters *p;
        FDSet *fds;
        // Upper bound for each count and for their sum. It keeps a number in the text from
        // deciding alone how much memory fd_list allocates.
        size_t limit;
        // Set as soon as a list is accepted for reading, whether or not its descriptors could be
        // taken. From then on the counts are frozen.
        bool fds_line_seen = false;
        // Set only when the whole list was taken. exec_parameters_deserialize looks at it after
        // the last line.
        bool fds_taken = false;

        // Reads one of the three counts. Once the list has been seen a count is refused: the array
        // was sized from the earlier counts, and a larger one would make users of p->fds run past
        // its end.
        int counts(const char *v, size_t *field) {
                if (fds_line_seen)
                        return -EINVAL;
                unsigned long long n;
                if (int r = safe_atollu_full(v, 0, &n); r < 0)
                        return r;
                // Compared while still an unsigned long long, before the value is stored in a
                // size_t, so a huge number is rejected and cannot be shortened into a small one.
                if (n > limit)
                        return -EINVAL;
                *field = n;
                return 1;
        }

        // Allocates p->fds for the announced total and fills it from fds. It returns 1 even when
        // the descriptors could not be taken. That failure is remembered by leaving fds_taken
        // false and turns into -EINVAL at the end of the section.
        int fd_list(const char *v) {
                size_t total = p->n_socket_fds + p->n_storage_fds + p->n_extra_fds;
                if (total == 0) {
                        log_warning("Got exec-parameters-fds= without prior exec-parameters-n-socket-fds= or "
                                    "exec-parameters-n-storage-fds= or exec-parameters-n-extra-fds=");
                        return -EINVAL;
                }
                // Each count passed the limit alone, but the sum may not: with a limit of 1000,
                // counts of 600, 600 and 0 are each accepted and their total of 1200 is refused
                // here. A second list is refused as well.
                if (total > limit || fds_line_seen)
                        return -EINVAL;
                fds_line_seen = true;

                int *a = malloc_array<int>(total);
                if (!a)
                        return -ENOMEM;
                // Each entry gets an invalid descriptor number before the list is parsed, so
                // p->fds never shows uninitialized memory to whoever cleans up after a failed
                // read.
                for (size_t i = 0; i < total; i++)
                        a[i] = -EBADF;
                free(p->fds);
                p->fds = a;
                if (int r = deserialize_fd_many(fds, v, total, a); r < 0)
                        log_debug_errno(r, "Failed to take the serialized descriptors, ignoring: %m");
                else
                        fds_taken = true;
                return 1;
        }

        // Takes the rest of a prefix-directories key, "T=/path", and splits it at the "=".
        // value_of does not help here, because the type's name sits between the fixed part of the
        // key and the "=".
        int prefix(const char *rest) {
                const char *q = rest;
                OwnedStr type, value;
                int r = extract_first_word(&q, type.put(), "= ", EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        return -EINVAL;
                ExecDirectoryType t = exec_directory_type_from_string(type.get());
                // t is used as an index below, so an unknown name has to stop here.
                if (t < 0)
                        return -EINVAL;
                if ((r = extract_first_word(&q, value.put(), "= ", EXTRACT_PLAIN_BACKSLASH)) < 0)
                        return r;
                char *&slot = p->prefix[t];
                free(slot);
                // An empty value becomes NULL, the counterpart of the strempty in the writer. Any
                // other text is handed over to the slot without another copy.
                slot = isempty(value.get()) ? nullptr : value.release();
                return 1;
        }

        // Reads the four idle pipe descriptors. A second such line is an error and not a
        // replacement, so the array is allocated at most once.
        int idle_pipe(const char *v) {
                if (p->idle_pipe)
                        return -EINVAL;
                p->idle_pipe = malloc_array<int>(4);
                if (!p->idle_pipe)
                        return -ENOMEM;
                for (int i = 0; i < 4; i++)
                        p->idle_pipe[i] = -EBADF;
                // A failure is only logged and the section goes on, in contrast to the passed
                // descriptors. p->idle_pipe stays allocated in that case, so a non-NULL pointer
                // alone does not show that the pipe arrived.
                if (int r = deserialize_fd_many(fds, v, 4, p->idle_pipe); r < 0)
                        log_debug_errno(r, "Failed to take the serialized idle pipe, ignoring: %m");
                return 1;
        }

        int invocation_id(const char *v) {
                // 32 is the length of the id as plain hexadecimal digits. The longer 36-character
                // form with dashes is turned away before the parser sees it.
                if (strlen(v) > 32)
                        return -EINVAL;
                if (int r = vx_id128_from_string(v, &p->invocation_id); r < 0)
                        return r;
                // The text field is derived from the parsed id instead of being copied from the
                // line, so both fields hold the same id in one spelling.
                vx_id128_to_string(p->invocation_id, p->invocation_id_string);
                return 1;
        }

        int open_file(const char *v) {
                OpenFile *of;
                if (int r = open_file_parse(v, &of); r < 0)
                        return r;
                // From here on the list in p owns the entry.
                list_append(&p->open_files, of);
                return 1;
        }

        int line(const char *l);
};

// Dispatches one line by its key. Helpers that already return 1 or an error are returned directly,
// and the other branches leave their result in r for the last line. Descriptor branches do not
// touch r, so they count as taken even when the descriptor was skipped.
int ParametersReader::line(const char *l) {
        const char *v;
        bool b;
        int r = 0;

        if ((v = value_of(l, "exec-parameters-runtime-scope"))) {
                // The name is checked before it is stored, so p->runtime_scope never receives the
                // negative value that stands for an unknown name.
                RuntimeScope s = runtime_scope_from_string(v);
                if (s < 0)
                        return -EINVAL;
                p->runtime_scope = s;
        } else if ((v = value_of(l, "exec-parameters-environment")))
                r = deserialize_strv(v, &p->environment);
        else if ((v = value_of(l, "exec-parameters-n-socket-fds")))
                return counts(v, &p->n_socket_fds);
        else if ((v = value_of(l, "exec-parameters-n-storage-fds")))
                return counts(v, &p->n_storage_fds);
        else if ((v = value_of(l, "exec-parameters-n-extra-fds")))
                return counts(v, &p->n_extra_fds);
        else if ((v = value_of(l, "exec-parameters-fds")))
                return fd_list(v);
        else if ((v = value_of(l, "exec-parameters-fd-names")))
                r = deserialize_strv(v, &p->fd_names);
        else if ((v = value_of(l, "exec-parameters-flags"))) {
                unsigned u;
                if ((r = safe_atou_full(v, 0, &u)) < 0)
                        return r;
                p->flags = static_cast<ExecFlags>(u);
        } else if ((v = value_of(l, "exec-parameters-selinux-context-net"))) {
                if ((r = deserialize_bool(v, &b)) < 0)
                        return r;
                p->selinux_context_net = b;
        } else if ((v = value_of(l, "exec-parameters-cgroup-supported"))) {
                unsigned u;
                if ((r = safe_atou_full(v, 0, &u)) < 0)
                        return r;
                p->cgroup_supported = static_cast<CGroupMask>(u);
        } else if ((v = value_of(l, "exec-parameters-cgroup-path")))
                r = deserialize_string(v, p->cgroup_path);
        else if ((v = value_of(l, "exec-parameters-cgroup-id"))) {
                // The number goes through a local and reaches p->cgroup_id only after a successful
                // parse.
                unsigned long long u;
                if ((r = safe_atollu_full(v, 0, &u)) < 0)
                        return r;
                p->cgroup_id = u;
        } else if ((v = startswith(l, "exec-parameters-prefix-directories-")))
                return prefix(v);
        else if ((v = value_of(l, "exec-parameters-received-credentials-directory")))
                r = deserialize_string(v, p->received_credentials_directory);
        else if ((v = value_of(l, "exec-parameters-received-encrypted-credentials-directory")))
                r = deserialize_string(v, p->received_encrypted_credentials_directory);
        else if ((v = value_of(l, "exec-parameters-confirm-spawn")))
                r = free_and_strdup(&p->confirm_spawn, v);
        else if ((v = value_of(l, "exec-parameters-shall-confirm-spawn")))
                r = deserialize_bool(v, &p->shall_confirm_spawn);
        else if ((v = value_of(l, "exec-parameters-watchdog-usec")))
                r = deserialize_usec(v, &p->watchdog_usec);
        else if ((v = value_of(l, "exec-parameters-idle-pipe")))
                return idle_pipe(v);
        else if ((v = value_of(l, "exec-parameters-stdin-fd")))
                deserialize_fd_field(fds, v, &p->stdin_fd);
        else if ((v = value_of(l, "exec-parameters-stdout-fd")))
                deserialize_fd_field(fds, v, &p->stdout_fd);
        else if ((v = value_of(l, "exec-parameters-stderr-fd")))
                deserialize_fd_field(fds, v, &p->stderr_fd);
        else if ((v = value_of(l, "exec-parameters-exec-fd")))
                deserialize_fd_field(fds, v, &p->exec_fd);
        else if ((v = value_of(l, "exec-parameters-handoff-timestamp-fd")))
                deserialize_fd_field(fds, v, &p->handoff_timestamp_fd);
        else if ((v = value_of(l, "exec-parameters-pidref-transport-fd")))
                deserialize_fd_field(fds, v, &p->pidref_transport_fd);
        else if ((v = value_of(l, "exec-parameters-bpf-outer-map-fd")))
                deserialize_fd_field(fds, v, &p->bpf_outer_map_fd);
        else if ((v = value_of(l, "exec-parameters-notify-socket")))
                r = deserialize_string(v, p->notify_socket);
        else if ((v = value_of(l, "exec-parameters-open-file")))
                return open_file(v);
        else if ((v = value_of(l, "exec-parameters-fallback-smack-process-label")))
                r = deserialize_string(v, p->fallback_smack_process_label);
        else if ((v = value_of(l, "exec-parameters-user-lookup-fd")))
                deserialize_fd_field(fds, v, &p->user_lookup_fd);
        else if ((v = value_of(l, "exec-parameters-files-env")))
                r = deserialize_strv(v, &p->files_env);
        else if ((v = value_of(l, "exec-parameters-unit-id")))
                r = free_and_strdup(&p->unit_id, v);
        else if ((v = value_of(l, "exec-parameters-invocation-id-string")))
                return invocation_id(v);
        else if ((v = value_of(l, "exec-parameters-debug-invocation")))
                r = deserialize_bool(v, &p->debug_invocation);
        else
                return 0;
        // Turns a plain success into the 1 that deserialize_section expects. Returning r unchanged
        // would report each of these known lines as unknown.
        return r < 0 ? r : 1;
}

} // namespace

int exec_parameters_deserialize(ExecParameters *p, FILE *f, FDSet *fds) {
        assert(p);
        assert(f);

        // A result below 3, which covers negative errors, selects the fallback. For example
        // -ENOENT gives a limit of 524288, while 1048576 is used as it stands.
        int nr = read_nr_open();
        ParametersReader reader{.p = p, .fds = fds, .limit = nr < 3 ? FD_LIMIT_FALLBACK : static_cast<size_t>(nr)};
        if (int r = deserialize_section(f, [&reader](const char *l) { return reader.line(l); }); r < 0)
                return r;

        // Any announced descriptor without its list fails: a list that did not fit would otherwise
        // drop the extra descriptors (OpenFile= and the like) while the read succeeds.
        if (p->n_socket_fds + p->n_storage_fds + p->n_extra_fds > 0 && !reader.fds_taken)
                return -EINVAL;
        return 0;
}

// Writes the sections in the one order that exec_deserialize_invocation reads them: context,
// command, parameters, runtime, cgroup. Nothing in the stream names a section, so a change of
// order has to be made in both functions. After an error f holds a partial stream and fds may
// already hold descriptors, so both should be discarded.
int exec_serialize_invocation(FILE *f, FDSet *fds, const ExecContext *ctx, const ExecCommand *command,
                              const ExecParameters *p, const ExecRuntime *runtime, const CGroupContext *cgroup) {
        assert(f);
        assert(fds);
        assert(ctx);
        assert(command);
        assert(p);

        if (int r = exec_context_section_serialize(f, ctx); r < 0)
                return log_debug_errno(r, "Failed to serialize context: %m");
        if (int r = command_serialize(f, command); r < 0)
                return log_debug_errno(r, "Failed to serialize command: %m");
        if (int r = parameters_serialize(f, fds, ctx, p); r < 0)
                return log_debug_errno(r, "Failed to serialize parameters: %m");
        if (int r = runtime_serialize(f, fds, runtime); r < 0)
                return log_debug_errno(r, "Failed to serialize runtime: %m");
        // Without a cgroup context there is no last section.
        if (cgroup)
                if (int r = exec_cgroup_context_serialize(cgroup, f); r < 0)
                        return log_debug_errno(r, "Failed to serialize cgroup context: %m");
        return 0;
}

// Mirrors exec_serialize_invocation step by step. A failing section stops the read, since the
// start of the next one is then unknown. The records may be partly filled by that time, and they
// stay with the caller to release.
int exec_deserialize_invocation(FILE *f, FDSet *fds, ExecContext *ctx, ExecCommand *command, ExecParameters *p,
                                ExecRuntime *runtime, CGroupContext *cgroup) {
        assert(f);
        assert(ctx);
        assert(command);
        assert(p);

        if (int r = exec_context_section_deserialize(f, ctx); r < 0)
                return log_debug_errno(r, "Failed to deserialize context: %m");
        if (int r = command_deserialize(f, command); r < 0)
                return log_debug_errno(r, "Failed to deserialize command: %m");
        if (int r = exec_parameters_deserialize(p, f, fds); r < 0)
                return log_debug_errno(r, "Failed to deserialize parameters: %m");
        // The runtime is required here, although the writer accepts NULL for it. In that case the
        // section is a lone empty line and the record keeps its initial values.
        if (int r = runtime_deserialize(f, fds, runtime); r < 0)
                return log_debug_errno(r, "Failed to deserialize runtime: %m");
        // Only the last section can be optional in this way. Whether cgroup is given has to agree
        // with the writing side, because the stream itself does not say whether the section is
        // there.
        if (cgroup)
                if (int r = exec_cgroup_context_deserialize(cgroup, f); r < 0)
                        return log_debug_errno(r, "Failed to deserialize cgroup context: %m");
        return 0;
}
