// The text dump of an execution context, for the unit dumps people read; nothing parses it back.
#include <inttypes.h>
#include <linux/mempolicy.h>
#include <seccomp.h>
#include <stdio.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

#include "alloc-util.h"
#include "cap-list.h"
#include "cpu-set-util.h"
#include "errno-list.h"
#include "exec-context.h"
#include "gpt.h"
#include "hexdecoct.h"
#include "ioprio-util.h"
#include "namespace-util.h"
#include "process-util.h"
#include "rlimit-util.h"
#include "securebits-util.h"
#include "seccomp-util.h"
#include "string-util.h"
#include "strv.h"
#include "syslog-util.h"
#include "time-format.h"

namespace {

// The kernel's I/O priority word: class in the bits above 13, the level below.

void dump_label(FILE *f, const char *prefix, const char *label, const char *value) {
        fprintf(f, "%s%s: %s\n", prefix, label, value);
}

void dump_bool(FILE *f, const char *prefix, const char *label, bool b) {
        dump_label(f, prefix, label, yes_no(b));
}

// A line whose text is made by make(&text); left out when that fails.
template <class Make>
void dump_made(FILE *f, const char *prefix, const char *label, Make make) {
        char *text = nullptr;
        if (make(&text) < 0)
                return;
        OwnedStr owned{text};
        dump_label(f, prefix, label, strna(text));
}

// The error number of a filter entry or of SystemCallErrorNumber=.
void dump_errno(FILE *f, int num) {
        if (num == SECCOMP_ERROR_NUMBER_KILL)
                fputs("kill", f);
        else if (const char *e = errno_to_name(num))
                fputs(e, f);
        else
                fprintf(f, "%d", num);
}

void dump_partition_options(FILE *f, const MountOptions *o) {
        for (; o; o = o->next)
                fprintf(f, ":%s:%s", strempty(partition_designator_to_string(o->designator)), strempty(o->options));
}

void dump_images(FILE *f, const char *prefix, const char *label, const MountImage *images, size_t n) {
        for (size_t i = 0; i < n; i++) {
                const MountImage &m = images[i];
                fprintf(f, "%s%s: %s%s", prefix, label, m.ignore_enoent ? "-" : "", m.source);
                if (m.destination)
                        fprintf(f, ":%s", m.destination);
                dump_partition_options(f, m.mount_options);
                fputc('\n', f);
        }
}

void dump_root_image(const ExecContext *c, FILE *f, const char *prefix) {
        if (c->root_image)
                dump_label(f, prefix, "RootImage", c->root_image);

        if (c->root_image_options) {
                fprintf(f, "%sRootImageOptions:", prefix);
                for (const MountOptions *o = c->root_image_options; o; o = o->next)
                        if (!isempty(o->options))
                                fprintf(f, " %s:%s", strempty(partition_designator_to_string(o->designator)),
                                        o->options);
                fputc('\n', f);
        }

        if (c->root_hash && c->root_hash_size > 0) {
                OwnedStr hex{hexmem(c->root_hash, c->root_hash_size)};
                if (hex)
                        dump_label(f, prefix, "RootHash", hex.get());
        }
        if (c->root_hash_path)
                dump_label(f, prefix, "RootHash", c->root_hash_path);

        if (c->root_hash_sig && c->root_hash_sig_size > 0) {
                char *text = nullptr;
                if (base64mem(c->root_hash_sig, c->root_hash_sig_size, &text) >= 0) {
                        OwnedStr owned{text};
                        fprintf(f, "%sRootHashSignature: base64:%s\n", prefix, text);
                }
        }
        if (c->root_hash_sig_path)
                dump_label(f, prefix, "RootHashSignature", c->root_hash_sig_path);

        if (c->root_verity)
                dump_label(f, prefix, "RootVerity", c->root_verity);
}

void dump_directories(const ExecContext *c, FILE *f, const char *prefix) {
        for (int t = 0; t < _EXEC_DIRECTORY_TYPE_MAX; t++) {
                const ExecDirectory &d = c->directories[t];
                const char *name = exec_directory_type_to_string(static_cast<ExecDirectoryType>(t));
                const char *symlink = exec_directory_type_symlink_to_string(static_cast<ExecDirectoryType>(t));

                fprintf(f, "%s%sMode: %04o\n", prefix, name, static_cast<unsigned>(d.mode));
                for (size_t i = 0; i < d.n_items; i++) {
                        const ExecDirectoryItem &item = d.items[i];
                        fprintf(f, "%s%s: %s%s\n", prefix, name, item.path,
                                FLAGS_SET(item.flags, EXEC_DIRECTORY_READ_ONLY) ? " (ro)" : "");
                        for (char *const *s = item.symlinks; s && *s; s++)
                                fprintf(f, "%s%s: %s:%s\n", prefix, symlink, item.path, *s);
                }
        }
}

void dump_process_attributes(const ExecContext *c, FILE *f, const char *prefix) {
        if (c->memory_ksm >= 0)
                dump_bool(f, prefix, "MemoryKSM", c->memory_ksm > 0);
        if (c->nice_set)
                fprintf(f, "%sNice: %i\n", prefix, c->nice);
        if (c->oom_score_adjust_set)
                fprintf(f, "%sOOMScoreAdjust: %i\n", prefix, c->oom_score_adjust);
        if (c->coredump_filter_set)
                fprintf(f, "%sCoredumpFilter: 0x%" PRIx64 "\n", prefix, c->coredump_filter);

        for (int i = 0; i < _RLIMIT_MAX; i++)
                if (const struct rlimit *l = c->rlimit[i]) {
                        const char *name = rlimit_to_string(i);
                        fprintf(f, "%sLimit%s: %" PRIu64 "\n", prefix, name, static_cast<uint64_t>(l->rlim_max));
                        fprintf(f, "%sLimit%sSoft: %" PRIu64 "\n", prefix, name, static_cast<uint64_t>(l->rlim_cur));
                }

        if (c->ioprio_set) {
                dump_made(f, prefix, "IOSchedulingClass",
                          [c](char **ret) { return ioprio_class_to_string_alloc(ioprio_prio_class(c->ioprio), ret); });
                fprintf(f, "%sIOPriority: %d\n", prefix, ioprio_prio_data(c->ioprio));
        }

        if (c->cpu_sched_set) {
                dump_made(f, prefix, "CPUSchedulingPolicy",
                          [c](char **ret) { return sched_policy_to_string_alloc(c->cpu_sched_policy, ret); });
                fprintf(f, "%sCPUSchedulingPriority: %i\n", prefix, c->cpu_sched_priority);
                dump_bool(f, prefix, "CPUSchedulingResetOnFork", c->cpu_sched_reset_on_fork);
        } else if (c->cpu_sched_reset_on_fork)
                dump_bool(f, prefix, "CPUSchedulingResetOnFork", true);

        if (c->cpu_set.set) {
                OwnedStr ranges{cpu_set_to_range_string(&c->cpu_set)};
                if (ranges)
                        dump_label(f, prefix, "CPUAffinity", ranges.get());
        }

        // An unset type with a node mask is what the kernel treats as "preferred".
        int numa_type = c->numa_policy.type >= 0 ? c->numa_policy.type : c->numa_policy.nodes.set ? MPOL_PREFERRED : -1;
        if (numa_type >= MPOL_DEFAULT && numa_type <= MPOL_LOCAL) {
                OwnedStr nodes{cpu_set_to_range_string(&c->numa_policy.nodes)};
                dump_label(f, prefix, "NUMAPolicy", strna(mpol_to_string(numa_type)));
                dump_label(f, prefix, "NUMAMask", nodes ? nodes.get() : "(null)");
        }

        if (c->timer_slack_nsec != UINT64_MAX)
                fprintf(f, "%sTimerSlackNSec: %" PRIu64 "\n", prefix, c->timer_slack_nsec);
}

void dump_stdio(const ExecContext *c, FILE *f, const char *prefix) {
        dump_label(f, prefix, "StandardInput", strna(exec_input_to_string(c->std_input)));
        dump_label(f, prefix, "StandardOutput", strna(exec_output_to_string(c->std_output)));
        dump_label(f, prefix, "StandardError", strna(exec_output_to_string(c->std_error)));

        constexpr const char *fd_labels[3] = {"StandardInputFileDescriptorName", "StandardOutputFileDescriptorName",
                                              "StandardErrorFileDescriptorName"};
        for (int i = 0; i < 3; i++)
                if (const char *name = exec_context_fdname(c, i))
                        dump_label(f, prefix, fd_labels[i], name);

        if (c->std_input == EXEC_INPUT_FILE)
                dump_label(f, prefix, "StandardInputFile", strna(c->stdio_file[STDIN_FILENO]));

        const ExecOutput outputs[2] = {c->std_output, c->std_error};
        constexpr const char *file_labels[2][3] = {
                {"StandardOutputFile", "StandardOutputFileToAppend", "StandardOutputFileToTruncate"},
                {"StandardErrorFile", "StandardErrorFileToAppend", "StandardErrorFileToTruncate"},
        };
        for (int i = 0; i < 2; i++) {
                int kind = outputs[i] == EXEC_OUTPUT_FILE            ? 0
                           : outputs[i] == EXEC_OUTPUT_FILE_APPEND   ? 1
                           : outputs[i] == EXEC_OUTPUT_FILE_TRUNCATE ? 2
                                                                     : -1;
                if (kind >= 0)
                        dump_label(f, prefix, file_labels[i][kind], strna(c->stdio_file[i + 1]));
        }

        if (c->tty_path) {
                dump_label(f, prefix, "TTYPath", c->tty_path);
                dump_bool(f, prefix, "TTYReset", c->tty_reset);
                dump_bool(f, prefix, "TTYVHangup", c->tty_vhangup);
                dump_bool(f, prefix, "TTYVTDisallocate", c->tty_vt_disallocate);
                fprintf(f, "%sTTYRows: %u\n", prefix, c->tty_rows);
                fprintf(f, "%sTTYColumns: %u\n", prefix, c->tty_cols);
        }
}

bool output_goes_to_log(ExecOutput o) {
        return IN_SET(o, EXEC_OUTPUT_KMSG, EXEC_OUTPUT_KMSG_AND_CONSOLE, EXEC_OUTPUT_JOURNAL,
                      EXEC_OUTPUT_JOURNAL_AND_CONSOLE);
}

void dump_logging(const ExecContext *c, FILE *f, const char *prefix) {
        if (output_goes_to_log(c->std_output) || output_goes_to_log(c->std_error)) {
                char *facility = nullptr, *level = nullptr;
                if (log_facility_unshifted_to_string_alloc(c->syslog_priority >> 3, &facility) >= 0) {
                        OwnedStr owned_facility{facility};
                        if (log_level_to_string_alloc(LOG_PRI(c->syslog_priority), &level) >= 0) {
                                OwnedStr owned_level{level};
                                dump_label(f, prefix, "SyslogFacility", facility);
                                dump_label(f, prefix, "SyslogLevel", level);
                        }
                }
        }

        if (c->log_level_max != -1)
                dump_label(f, prefix, "LogLevelMax", strna(log_level_to_string(c->log_level_max)));

        if (c->log_ratelimit.interval > 0) {
                char buf[FORMAT_TIMESPAN_MAX];
                dump_label(f, prefix, "LogRateLimitIntervalSec",
                           format_timespan(buf, sizeof buf, c->log_ratelimit.interval, USEC_PER_SEC));
        }
        if (c->log_ratelimit.burst > 0)
                fprintf(f, "%sLogRateLimitBurst: %u\n", prefix, c->log_ratelimit.burst);

        if (!set_isempty(c->log_filter_allowed_patterns) || !set_isempty(c->log_filter_denied_patterns)) {
                fprintf(f, "%sLogFilterPatterns:", prefix);
                for (const char *p : set_items<const char *>(c->log_filter_allowed_patterns))
                        fprintf(f, " %s", p);
                for (const char *p : set_items<const char *>(c->log_filter_denied_patterns))
                        fprintf(f, " ~%s", p);
                fputc('\n', f);
        }

        for (size_t i = 0; i < c->n_log_extra_fields; i++) {
                fprintf(f, "%sLogExtraFields: ", prefix);
                fwrite(c->log_extra_fields[i].iov_base, 1, c->log_extra_fields[i].iov_len, f);
                fputc('\n', f);
        }

        if (c->log_namespace)
                dump_label(f, prefix, "LogNamespace", c->log_namespace);
}

void dump_identity(const ExecContext *c, FILE *f, const char *prefix) {
        if (c->secure_bits)
                dump_made(f, prefix, "Secure Bits",
                          [c](char **ret) { return secure_bits_to_string_alloc(c->secure_bits, ret); });
        if (c->capability_bounding_set != UINT64_MAX)
                dump_made(f, prefix, "CapabilityBoundingSet",
                          [c](char **ret) { return capability_set_to_string(c->capability_bounding_set, ret); });
        if (c->capability_ambient_set)
                dump_made(f, prefix, "AmbientCapabilities",
                          [c](char **ret) { return capability_set_to_string(c->capability_ambient_set, ret); });

        if (c->user)
                dump_label(f, prefix, "User", c->user);
        if (c->group)
                dump_label(f, prefix, "Group", c->group);
        dump_bool(f, prefix, "DynamicUser", c->dynamic_user);
        strv_dump(f, prefix, "SupplementaryGroups", c->supplementary_groups);
        if (c->pam_name)
                dump_label(f, prefix, "PAMName", c->pam_name);
}

void dump_file_system_views(const ExecContext *c, FILE *f, const char *prefix) {
        strv_dump(f, prefix, "ReadWritePaths", c->read_write_paths);
        strv_dump(f, prefix, "ReadOnlyPaths", c->read_only_paths);
        strv_dump(f, prefix, "InaccessiblePaths", c->inaccessible_paths);
        strv_dump(f, prefix, "ExecPaths", c->exec_paths);
        strv_dump(f, prefix, "NoExecPaths", c->no_exec_paths);
        strv_dump(f, prefix, "ExecSearchPath", c->exec_search_path);

        for (size_t i = 0; i < c->n_bind_mounts; i++) {
                const BindMount &b = c->bind_mounts[i];
                fprintf(f, "%s%s: %s%s:%s:%s\n", prefix, b.read_only ? "BindReadOnlyPaths" : "BindPaths",
                        b.ignore_enoent ? "-" : "", b.source, b.destination, b.recursive ? "rbind" : "norbind");
        }

        for (size_t i = 0; i < c->n_temporary_filesystems; i++) {
                const TemporaryFileSystem &t = c->temporary_filesystems[i];
                fprintf(f, "%sTemporaryFileSystem: %s%s%s\n", prefix, t.path, isempty(t.options) ? "" : ":",
                        strempty(t.options));
        }
}

void dump_security_labels(const ExecContext *c, FILE *f, const char *prefix) {
        if (c->utmp_id)
                dump_label(f, prefix, "UtmpIdentifier", c->utmp_id);

        const struct {
                const char *label;
                const char *value;
                bool ignore;
        } labels[] = {
                {"SELinuxContext", c->selinux_context, c->selinux_context_ignore},
                {"AppArmorProfile", c->apparmor_profile, c->apparmor_profile_ignore},
                {"SmackProcessLabel", c->smack_process_label, c->smack_process_label_ignore},
        };
        for (const auto &l : labels)
                if (l.value)
                        fprintf(f, "%s%s: %s%s\n", prefix, l.label, l.ignore ? "-" : "", l.value);
}

void dump_system_calls(const ExecContext *c, FILE *f, const char *prefix) {
        if (c->personality != PERSONALITY_INVALID)
                dump_label(f, prefix, "Personality", strna(personality_to_string(c->personality)));
        dump_bool(f, prefix, "LockPersonality", c->lock_personality);

        if (c->syscall_filter) {
                fprintf(f, "%sSystemCallFilter: %s", prefix, c->syscall_allow_list ? "" : "~");
                bool first = true;
                void *value;
                const void *key;
                Iterator i = ITERATOR_FIRST;
                while (hashmap_iterate(c->syscall_filter, &i, &value, &key)) {
                        OwnedStr name{seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, PTR_TO_INT(key) - 1)};
                        fprintf(f, "%s%s", first ? "" : " ", strna(name.get()));
                        first = false;
                        if (int num = PTR_TO_INT(value); num >= 0) {
                                fputc(':', f);
                                dump_errno(f, num);
                        }
                }
                fputc('\n', f);
        }

        if (c->syscall_archs) {
                fprintf(f, "%sSystemCallArchitectures:", prefix);
                for (void *id : set_items(c->syscall_archs))
                        fprintf(f, " %s", strna(seccomp_arch_to_string(PTR_TO_UINT(id) - 1)));
                fputc('\n', f);
        }

        unsigned long all_namespaces = 0;
        for (size_t t = 0; namespace_info[t].proc_name; t++)
                all_namespaces |= namespace_info[t].clone_flag;
        if ((c->restrict_namespaces & all_namespaces) != all_namespaces)
                dump_made(f, prefix, "RestrictNamespaces",
                          [c](char **ret) { return namespace_flags_to_string(c->restrict_namespaces, ret); });

        if (c->restrict_filesystems_allow_list || !set_isempty(c->restrict_filesystems)) {
                // The names stay the set's; the sorted array keeps the dump stable.
                Owned<char *, free> names{exec_context_get_restrict_filesystems(c)};
                if (names)
                        for (char *const *fs = names.get(); fs && *fs; fs++)
                                dump_label(f, prefix, "RestrictFileSystems", *fs);
        }

        if (c->network_namespace_path)
                dump_label(f, prefix, "NetworkNamespacePath", c->network_namespace_path);

        if (c->syscall_errno > 0) {
                fprintf(f, "%sSystemCallErrorNumber: ", prefix);
                dump_errno(f, c->syscall_errno);
                fputc('\n', f);
        }
}

} // namespace

void strv_dump(FILE *f, const char *prefix, const char *name, char *const *l) {
        assert(f);
        assert(name);
        if (strv_isempty(l))
                return;
        fprintf(f, "%s%s:", strempty(prefix), name);
        for (char *const *s = l; s && *s; s++)
                fprintf(f, " %s", *s);
        fputc('\n', f);
}

void exec_context_dump(const ExecContext *c, FILE *f, const char *prefix) {
        assert(c);
        assert(f);
        prefix = strempty(prefix);

        fprintf(f, "%sUMask: %04o\n", prefix, static_cast<unsigned>(c->umask));
        dump_label(f, prefix, "WorkingDirectory", empty_to_root(c->working_directory));
        dump_label(f, prefix, "RootDirectory", empty_to_root(c->root_directory));
        dump_bool(f, prefix, "RootEphemeral", c->root_ephemeral);
        dump_bool(f, prefix, "NonBlocking", c->non_blocking);
        dump_label(f, prefix, "PrivateTmp", strna(private_tmp_to_string(c->private_tmp)));
        dump_bool(f, prefix, "PrivateDevices", c->private_devices);
        dump_bool(f, prefix, "ProtectKernelTunables", c->protect_kernel_tunables);
        dump_bool(f, prefix, "ProtectKernelModules", c->protect_kernel_modules);
        dump_bool(f, prefix, "ProtectKernelLogs", c->protect_kernel_logs);
        dump_bool(f, prefix, "ProtectClock", c->protect_clock);
        dump_label(f, prefix, "ProtectControlGroups",
                   strna(protect_control_groups_to_string(c->protect_control_groups)));
        dump_bool(f, prefix, "PrivateNetwork", c->private_network);
        dump_label(f, prefix, "PrivateUsers", strna(private_users_to_string(c->private_users)));
        dump_label(f, prefix, "PrivatePIDs", strna(private_pids_to_string(c->private_pids)));
        dump_label(f, prefix, "ProtectHome", strna(protect_home_to_string(c->protect_home)));
        dump_label(f, prefix, "ProtectSystem", strna(protect_system_to_string(c->protect_system)));
        dump_bool(f, prefix, "MountAPIVFS", exec_context_get_effective_mount_apivfs(c));
        dump_bool(f, prefix, "BindLogSockets", exec_context_get_effective_bind_log_sockets(c));
        dump_bool(f, prefix, "IgnoreSIGPIPE", c->ignore_sigpipe);
        dump_bool(f, prefix, "MemoryDenyWriteExecute", c->memory_deny_write_execute);
        dump_bool(f, prefix, "RestrictRealtime", c->restrict_realtime);
        dump_bool(f, prefix, "RestrictSUIDSGID", c->restrict_suid_sgid);
        dump_label(f, prefix, "KeyringMode", strna(exec_keyring_mode_to_string(c->keyring_mode)));
        dump_bool(f, prefix, "ProtectHostname", c->protect_hostname);
        dump_label(f, prefix, "ProtectProc", strna(protect_proc_to_string(c->protect_proc)));
        dump_label(f, prefix, "ProcSubset", strna(proc_subset_to_string(c->proc_subset)));

        if (c->set_login_environment >= 0)
                dump_bool(f, prefix, "SetLoginEnvironment", c->set_login_environment > 0);

        dump_root_image(c, f, prefix);

        for (char *const *e = c->environment; e && *e; e++)
                dump_label(f, prefix, "Environment", *e);
        for (char *const *e = c->environment_files; e && *e; e++)
                dump_label(f, prefix, "EnvironmentFile", *e);
        for (char *const *e = c->pass_environment; e && *e; e++)
                dump_label(f, prefix, "PassEnvironment", *e);
        for (char *const *e = c->unset_environment; e && *e; e++)
                dump_label(f, prefix, "UnsetEnvironment", *e);

        dump_label(f, prefix, "RuntimeDirectoryPreserve",
                   strna(exec_preserve_mode_to_string(c->runtime_directory_preserve_mode)));
        dump_directories(c, f, prefix);

        char buf[FORMAT_TIMESPAN_MAX];
        dump_label(f, prefix, "TimeoutCleanSec", format_timespan(buf, sizeof buf, c->timeout_clean_usec, USEC_PER_SEC));

        dump_process_attributes(c, f, prefix);
        dump_stdio(c, f, prefix);
        dump_logging(c, f, prefix);
        dump_identity(c, f, prefix);
        dump_file_system_views(c, f, prefix);
        dump_security_labels(c, f, prefix);
        dump_system_calls(c, f, prefix);

        dump_images(f, prefix, "MountImages", c->mount_images, c->n_mount_images);
        dump_images(f, prefix, "ExtensionImages", c->extension_images, c->n_extension_images);
        strv_dump(f, prefix, "ExtensionDirectories", c->extension_directories);
}
