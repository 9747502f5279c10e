// The execution-context members of unit objects, read from the unit's exec context, and the command and
// stream getters that other interfaces publish.
#include "exec-bus.h"

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-get-properties.h"
#include "cpu-set-util.h"
#include "exec-credential.h"
#include "gpt.h"
#include "image-policy.h"
#include "ioprio-util.h"
#include "namespace.h"
#include "process-util.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"

namespace {

using Getter = int (*)(vx_bus *, const char *, const char *, const char *, vx_bus_message *, void *, vx_bus_error *);

// Only valid for table entries made with offset 0, where userdata is the context itself. An entry
// made with EXEC_PROP hands its getter the address of one field, and this cast would then read the
// wrong memory.
const ExecContext *ctx(void *userdata) {
        return static_cast<const ExecContext *>(userdata);
}

// A getter of one value computed from the whole context.
template <auto Compute, char Type>
int get_computed(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                 vx_bus_error *) {
        // The value is passed on by address, so the return type of Compute must have the width
        // that Type names: int32_t or int for 'i', uint64_t for 't'. Nothing here checks that the
        // two agree.
        auto v = Compute(ctx(userdata));
        if constexpr (Type == 'b') {
                // A bus boolean is read through a pointer to int, while a C++ bool is usually a
                // single byte. Without this copy the append would read past the end of v.
                int b = v;
                return vx_bus_message_append_basic(reply, 'b', &b);
        } else
                return vx_bus_message_append_basic(reply, Type, &v);
}

// The packed value with class and level together, published under the hidden name "IOScheduling".
// The next two functions take the same value apart for the separate properties. With the Linux
// layout 16388, which is 2 * 8192 + 4, stands for class 2 and level 4.
int effective_ioprio(const ExecContext *c) {
        return exec_context_get_effective_ioprio(c);
}
// Starts from the effective priority and not from a raw field, so class, level and the packed
// value agree with each other.
int32_t ioprio_class_of(const ExecContext *c) {
        return ioprio_prio_class(exec_context_get_effective_ioprio(c));
}
int32_t ioprio_level_of(const ExecContext *c) {
        return ioprio_prio_data(exec_context_get_effective_ioprio(c));
}
// A syslog priority packs the level into its low three bits and the facility above them. Priority
// 30 gives level 30 & 7 = 6 here and facility 30 >> 3 = 3 in the next function.
int32_t syslog_level_of(const ExecContext *c) {
        return c->syslog_priority & 7;
}
// The shift drops the three level bits; the mask then keeps seven bits, so the result lies between
// 0 and 127 whatever the higher bits hold.
int32_t syslog_facility_of(const ExecContext *c) {
        return (c->syslog_priority >> 3) & 0x7f;
}
// A policy type that was set is reported as it is. Without one the answer depends on the node
// mask: 1 if there is a mask, -1 if there is none. A type of 0 counts as set, which is why the
// test is >= 0.
int32_t numa_policy_of(const ExecContext *c) {
        if (c->numa_policy.type >= 0)
                return c->numa_policy.type;
        return c->numa_policy.nodes.set ? 1 : -1;
}
// This and the next wrappers give the context's accessors the one form that get_computed can take
// as a template argument: a function of the context with a return type of fixed width. The
// published value is thus the accessor's answer and not the bare field.
int32_t nice_of(const ExecContext *c) {
        return exec_context_get_nice(c);
}
int32_t oom_score_adjust_of(const ExecContext *c) {
        return exec_context_get_oom_score_adjust(c);
}
// Returns 64 bits because its table entry has the signature "t"; a narrower return type would make
// get_computed append bytes from beyond the value.
uint64_t coredump_filter_of(const ExecContext *c) {
        return exec_context_get_coredump_filter(c);
}
int32_t sched_policy_of(const ExecContext *c) {
        return exec_context_get_cpu_sched_policy(c);
}
int32_t sched_priority_of(const ExecContext *c) {
        return exec_context_get_cpu_sched_priority(c);
}
uint64_t timer_slack_of(const ExecContext *c) {
        return exec_context_get_timer_slack_nsec(c);
}
// The boolean wrappers return a plain bool and leave it to get_computed to widen it to the int
// that the bus wants.
bool mount_apivfs_of(const ExecContext *c) {
        return exec_context_get_effective_mount_apivfs(c);
}
bool bind_log_sockets_of(const ExecContext *c) {
        return exec_context_get_effective_bind_log_sockets(c);
}
bool set_login_environment_of(const ExecContext *c) {
        return exec_context_get_set_login_environment(c);
}
// Folds a mode with several values into yes or no: every mode but PRIVATE_TMP_NO reads true.
// "PrivateTmpEx" publishes the exact mode of the same field, so a new mode shows up there by name
// and here as true.
bool private_tmp_of(const ExecContext *c) {
        return c->private_tmp != PRIVATE_TMP_NO;
}
// The same folding as for the private temporary directory, with "PrivateUsersEx" giving the exact
// mode.
bool private_users_of(const ExecContext *c) {
        return c->private_users != PRIVATE_USERS_NO;
}
// Here too anything but the NO value reads true, and "ProtectControlGroupsEx" names the mode.
bool protect_control_groups_of(const ExecContext *c) {
        return c->protect_control_groups != PROTECT_CONTROL_GROUPS_NO;
}

// The terminal size field is 32 bits wide, the property 16: the unset value reads 65535.
int get_tty_size(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                 vx_bus_error *) {
        uint16_t q = static_cast<uint16_t>(*static_cast<unsigned *>(userdata));
        return vx_bus_message_append_basic(reply, 'q', &q);
}

// For fields that are plain ints, reached through the address of the field. The copy into int32_t
// fixes the width that the signature "i" asks for. An enum or a narrower field must not be
// published through it.
int get_int(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata, vx_bus_error *) {
        int32_t i = *static_cast<int *>(userdata);
        return vx_bus_message_append_basic(reply, 'i', &i);
}

// A mode_t need not be 32 bits wide on every platform, so it is read with its own type and widened
// to the "u" of the signature. Serves the umask and the mode of each directory type.
int get_mode(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
             vx_bus_error *) {
        uint32_t m = *static_cast<mode_t *>(userdata);
        return vx_bus_message_append_basic(reply, 'u', &m);
}

// An unsigned long has 4 bytes on 32-bit platforms and 8 on 64-bit Linux, but the property is
// always 64 bits wide. Reading the field directly as "t" would take in its neighbour on the
// smaller platforms.
int get_ulong(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
              vx_bus_error *) {
        uint64_t t = *static_cast<unsigned long *>(userdata);
        return vx_bus_message_append_basic(reply, 't', &t);
}

// Looks at no data at all, so the field named in the table entry of "Capabilities" has no meaning
// for the reply. It keeps the old name readable with a constant value.
int get_empty_string(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *,
                     vx_bus_error *) {
        return vx_bus_message_append(reply, "s", "");
}

// The name lookup can come back without a string, which is sent as an empty one because the bus
// has no null string.
int get_personality(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                    vx_bus_error *) {
        return vx_bus_message_append(reply, "s", strempty(personality_to_string(ctx(userdata)->personality)));
}

// The stored form marks an optional file with a leading dash, and the bus form moves that mark
// into a boolean. "-/etc/default/foo" is sent as "/etc/default/foo" with true, and
// "/etc/default/foo" unchanged with false.
int get_environment_files(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(sb)"); r < 0)
                return r;
        for (const char *p : strv_range(ctx(userdata)->environment_files)) {
                // One number with two uses: it is the count of characters to skip and the boolean
                // to send. An empty string gives 0, since its first character is the terminating
                // NUL.
                int optional = p[0] == '-';
                if (int r = vx_bus_message_append(reply, "(sb)", p + optional, optional); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Folds three fields into one string: the missing-ok flag, the home flag and the path. The home
// flag wins over a path, so home with missing-ok set reads "!~", while "/srv" without it reads
// "/srv". With nothing set the string is empty.
int get_working_directory(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        // "!" is the bus form of the missing-ok marker.
        OwnedStr s{strjoin(c->working_directory_missing_ok ? "!" : "",
                           c->working_directory_home ? "~" : strempty(c->working_directory))};
        // The joined string is newly allocated, so null can only mean that memory ran out. An
        // unset directory has already become an empty string.
        if (!s)
                return -ENOMEM;
        return vx_bus_message_append(reply, "s", s.get());
}

// Writes a linked list of mount options as pairs of partition name and option string. An empty
// list still gives an array, one without elements, so that a reader always finds the type it
// expects. Root image, mount images and extension images share it.
int append_mount_options(vx_bus_message *reply, const MountOptions *options) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (const MountOptions *o = options; o; o = o->next)
                if (int r = vx_bus_message_append(reply, "(ss)",
                                                  strempty(partition_designator_to_string(o->designator)),
                                                  strempty(o->options));
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// The root image has its options directly in the context; for the other images they are part of
// each image entry.
int get_root_image_options(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        return append_mount_options(reply, ctx(userdata)->root_image_options);
}

// One writer for two kinds of image, which differ only in the destination that mount images have
// and extension images lack. The two signatures and the append below must change together, or the
// message refuses the members.
int get_images(vx_bus_message *reply, const MountImage *images, size_t n, bool with_destination) {
        // Opening the array takes the element type with its parentheses, but opening the struct
        // inside takes only the contents, hence two strings for each kind.
        const char *element = with_destination ? "(ssba(ss))" : "(sba(ss))";
        const char *contents = with_destination ? "ssba(ss)" : "sba(ss)";
        if (int r = vx_bus_message_open_container(reply, 'a', element); r < 0)
                return r;
        for (size_t i = 0; i < n; i++) {
                const MountImage *m = &images[i];
                if (int r = vx_bus_message_open_container(reply, 'r', contents); r < 0)
                        return r;
                int r = with_destination
                                ? vx_bus_message_append(reply, "ssb", m->source, strempty(m->destination),
                                                        static_cast<int>(m->ignore_enoent))
                                : vx_bus_message_append(reply, "sb", m->source, static_cast<int>(m->ignore_enoent));
                if (r < 0)
                        return r;
                // The nested array is the last member of the struct, so it has to be written after
                // the scalars and before the struct is closed.
                if (r = append_mount_options(reply, m->mount_options); r < 0)
                        return r;
                if (r = vx_bus_message_close_container(reply); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Both image getters need the array and its count, two separate fields, and therefore work from
// the whole context.
int get_mount_images(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                     vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        return get_images(reply, c->mount_images, c->n_mount_images, true);
}

// Sends no destination, which selects the shorter signature "a(sba(ss))" that the table declares
// for this property.
int get_extension_images(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        return get_images(reply, c->extension_images, c->n_extension_images, false);
}

// Publishes a buffer whose pointer and length are separate fields. Both offsets are fixed at
// compile time and counted from the start of the context, so an entry that uses it must have
// offset 0 itself. Root hash, its signature and the standard input data share it.
template <size_t DataOffset, size_t SizeOffset>
int get_bytes(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
              vx_bus_error *) {
        const char *base = static_cast<const char *>(userdata);
        const void *data = *reinterpret_cast<void *const *>(base + DataOffset);
        size_t size = *reinterpret_cast<const size_t *>(base + SizeOffset);
        // A buffer that was never set is sent as an empty array; the size field is not relied on
        // while the pointer is null.
        return vx_bus_message_append_array(reply, 'y', data, data ? size : 0);
}

// Converts a set into the byte form used on the bus. The conversion allocates the bytes, and the
// owner below frees them on return whether or not the append succeeds.
int append_cpu_set(vx_bus_message *reply, const CPUSet *set) {
        uint8_t *raw = nullptr;
        size_t n = 0;
        if (int r = cpu_set_to_dbus(set, &raw, &n); r < 0)
                return r;
        // Ownership is taken only after the conversion has succeeded; until then raw is not used.
        Owned<uint8_t, free> bytes{raw};
        return vx_bus_message_append_array(reply, 'y', bytes.get(), n);
}

// Reports the CPUs that apply: the configured set, or the set derived from the NUMA nodes if the
// affinity is to follow them. The derived set is computed anew on each read and is not stored in
// the context.
int get_cpu_affinity(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                     vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        if (!exec_context_get_cpu_affinity_from_numa(c))
                return append_cpu_set(reply, &c->cpu_set);
        // Starts zeroed so that the reset at the end has a defined set to work on, even if the
        // conversion fails at once.
        CPUSet numa = {};
        int r = numa_to_cpu_set(&c->numa_policy, &numa);
        if (r >= 0)
                r = append_cpu_set(reply, &numa);
        // Runs on success and on failure alike, which is why errors above are kept in r and not
        // returned directly.
        cpu_set_reset(&numa);
        return r;
}

// Sends the NUMA nodes, not the CPUs that belong to them; those come from the affinity getter
// above when it follows the nodes.
int get_numa_mask(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                  vx_bus_error *) {
        return append_cpu_set(reply, &ctx(userdata)->numa_policy.nodes);
}

// One getter for three properties that differ only in the stream. The property name picks the
// descriptor number, and the context then gives the name for that descriptor, or an empty string
// if it has none.
int get_stdio_fdname(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply, void *userdata,
                     vx_bus_error *) {
        int fd;
        if (streq(property, "StandardInputFileDescriptorName"))
                fd = STDIN_FILENO;
        else if (streq(property, "StandardOutputFileDescriptorName"))
                fd = STDOUT_FILENO;
        else {
                // The table uses this getter for exactly three names, so any other one is a
                // mistake in the table and stops the program. A further property needs its own
                // branch first.
                assert_se(streq(property, "StandardErrorFileDescriptorName"));
                fd = STDERR_FILENO;
        }
        return vx_bus_message_append(reply, "s", strempty(exec_context_fdname(ctx(userdata), fd)));
}

// Each field goes out as a byte array with its stored length and not as a string, so bytes such as
// an embedded NUL reach the reader unchanged. The order is that of the stored array.
int get_log_extra_fields(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "ay"); r < 0)
                return r;
        for (size_t i = 0; i < c->n_log_extra_fields; i++)
                if (int r = vx_bus_message_append_array(reply, 'y', c->log_extra_fields[i].iov_base,
                                                        c->log_extra_fields[i].iov_len);
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Merges two sets into one array in which the boolean tells them apart. With "foo" allowed and
// "bar" denied the reply holds (true, "foo") and then (false, "bar").
int get_log_filter_patterns(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "(bs)"); r < 0)
                return r;
        for (const char *p : set_items<const char *>(c->log_filter_allowed_patterns))
                if (int r = vx_bus_message_append(reply, "(bs)", 1, p); r < 0)
                        return r;
        // Same element type as above with 0 for the flag; both loops have to stay inside the one
        // open container.
        for (const char *p : set_items<const char *>(c->log_filter_denied_patterns))
                if (int r = vx_bus_message_append(reply, "(bs)", 0, p); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Inline credential data is a secret: only root and the manager's own user get the bytes, every other
// caller the IDs alone.
bool caller_may_read_credentials(vx_bus *bus) {
        // Without a bus or without a message being handled there is no caller whose identity could
        // be asked for, so the answer is no.
        vx_bus_message *call = bus ? vx_bus_get_current_message(bus) : nullptr;
        if (!call)
                return false;
        vx_bus_creds *raw = nullptr;
        // Only the effective user ID is requested. If it cannot be had, the answer is no again:
        // every failure in this function leads to the short form of the reply.
        if (vx_bus_query_sender_creds(call, VX_BUS_CREDS_EUID, &raw) < 0)
                return false;
        OwnedBusCreds creds{raw};
        uid_t uid;
        if (vx_bus_creds_get_euid(creds.get(), &uid) < 0)
                return false;
        // The second comparison lets a manager that runs for an ordinary user answer that same
        // user, whose ID is not 0.
        return uid == 0 || uid == getuid();
}

// Serves the plain and the encrypted property from one map. Each stored credential appears under
// exactly one of the two names, chosen by its flag. The access check is made once, before the
// loop, and holds for all entries of the reply.
int get_set_credential(vx_bus *bus, const char *, const char *, const char *property, vx_bus_message *reply,
                       void *userdata, vx_bus_error *) {
        bool encrypted = streq(property, "SetCredentialEncrypted");
        bool with_data = caller_may_read_credentials(bus);
        if (int r = vx_bus_message_open_container(reply, 'a', "(say)"); r < 0)
                return r;
        for (const ExecSetCredential *sc : hashmap_values<const ExecSetCredential *>(ctx(userdata)->set_credentials)) {
                if (sc->encrypted != encrypted)
                        continue;
                if (int r = vx_bus_message_open_container(reply, 'r', "say"); r < 0)
                        return r;
                if (int r = vx_bus_message_append(reply, "s", sc->id); r < 0)
                        return r;
                // For callers without access the array has length 0 but is still written, because
                // the struct must have its second member. The ID stays visible, so such a caller
                // cannot tell an empty credential from a withheld one.
                if (int r = vx_bus_message_append_array(reply, 'y', sc->data, with_data ? sc->size : 0); r < 0)
                        return r;
                if (int r = vx_bus_message_close_container(reply); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Splits one map over two properties by the encrypted flag, as the getter above does. It sends the
// ID and the path and never the contents, so no caller check is made.
int get_load_credential(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                        void *userdata, vx_bus_error *) {
        bool encrypted = streq(property, "LoadCredentialEncrypted");
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (const ExecLoadCredential *lc : hashmap_values<const ExecLoadCredential *>(ctx(userdata)->load_credentials))
                if (lc->encrypted == encrypted)
                        if (int r = vx_bus_message_append(reply, "(ss)", lc->id, lc->path); r < 0)
                                return r;
        return vx_bus_message_close_container(reply);
}

// Both properties list the same entries in the order of the ordered set. The Ex form adds the new
// name, and an entry without one gets an empty string there; the plain form drops that
// information.
int get_import_credential(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                          void *userdata, vx_bus_error *) {
        // This choice fixes the array's element type and the append in the loop, and the two must
        // agree for every element.
        bool ex = streq(property, "ImportCredentialEx");
        if (int r = vx_bus_message_open_container(reply, 'a', ex ? "(ss)" : "s"); r < 0)
                return r;
        for (const ExecImportCredential *ic :
             ordered_set_items<const ExecImportCredential *>(ctx(userdata)->import_credentials)) {
                int r = ex ? vx_bus_message_append(reply, "(ss)", ic->glob, strempty(ic->rename))
                           : vx_bus_message_append(reply, "s", ic->glob);
                if (r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Common form of the three security labels: whether a failure is to be ignored, then the label. An
// unset label is sent as an empty string.
int get_label(vx_bus_message *reply, bool ignore, const char *label) {
        return vx_bus_message_append(reply, "(bs)", static_cast<int>(ignore), strempty(label));
}
// Flag and label are two fields, so the entry has to pass the whole context. The same holds for
// the next two getters, which differ only in the fields they name.
int get_selinux_context(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        return get_label(reply, c->selinux_context_ignore, c->selinux_context);
}
int get_apparmor_profile(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        return get_label(reply, c->apparmor_profile_ignore, c->apparmor_profile);
}
int get_smack_process_label(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        return get_label(reply, c->smack_process_label_ignore, c->smack_process_label);
}

// "(bas)" of an allow-list flag and a sorted name list.
int append_name_list(vx_bus_message *reply, bool allow_list, char **names, bool with_flag) {
        // The callers build the list just before and pass it on unchecked, so a failed allocation
        // arrives here as null. A list without names is a valid array and is sent as such.
        if (!names)
                return -ENOMEM;
        // With the flag, boolean and names form one struct; without it the array stands alone as a
        // plain "as". The close at the end depends on the same condition.
        if (with_flag) {
                if (int r = vx_bus_message_open_container(reply, 'r', "bas"); r < 0)
                        return r;
                if (int r = vx_bus_message_append(reply, "b", static_cast<int>(allow_list)); r < 0)
                        return r;
        }
        if (int r = vx_bus_message_append_strv(reply, names); r < 0)
                return r;
        return with_flag ? vx_bus_message_close_container(reply) : 0;
}

// The names are built for this one reply and freed with the owner on return. The allow flag comes
// from its own field and tells whether the list names what is permitted or what is refused.
int get_syscall_filter(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                       vx_bus_error *) {
        OwnedStrv l{exec_context_get_syscall_filter(ctx(userdata))};
        return append_name_list(reply, ctx(userdata)->syscall_allow_list, l.get(), true);
}
// The same form for the calls that are logged, with an allow flag separate from that of the
// filter.
int get_syscall_log(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                    vx_bus_error *) {
        OwnedStrv l{exec_context_get_syscall_log(ctx(userdata))};
        return append_name_list(reply, ctx(userdata)->syscall_log_allow_list, l.get(), true);
}
// Architectures have no allow or deny sense, so the flag argument is a dummy and only the names
// are sent.
int get_syscall_archs(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                      vx_bus_error *) {
        OwnedStrv l{exec_context_get_syscall_archs(ctx(userdata))};
        return append_name_list(reply, false, l.get(), false);
}
int get_address_families(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                         vx_bus_error *) {
        OwnedStrv l{exec_context_get_address_families(ctx(userdata))};
        return append_name_list(reply, ctx(userdata)->address_families_allow_list, l.get(), true);
}
int get_restrict_filesystems(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                             vx_bus_error *) {
        // The names stay the set's.
        Owned<char *, free> l{exec_context_get_restrict_filesystems(ctx(userdata))};
        // Only the array was allocated, so its owner frees that and leaves the strings alone.
        // Using the owner of the other getters here would free names that are still in the set.
        return append_name_list(reply, ctx(userdata)->restrict_filesystems_allow_list, l.get(), true);
}

// The three views of a directory type: the userdata is its ExecDirectory.
int get_directory_paths(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                        vx_bus_error *) {
        // Works because the table entry carries the offset of one element of the directories
        // array. The same getter thus serves each directory type without looking at the property
        // name.
        const ExecDirectory *d = static_cast<const ExecDirectory *>(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "s"); r < 0)
                return r;
        for (size_t i = 0; i < d->n_items; i++)
                if (int r = vx_bus_message_append(reply, "s", d->items[i].path); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Writes one row for each link and not for each directory, so a path can occur several times. A
// directory "foo" with the links "a" and "b" gives two rows, and one without links gives a single
// row.
int get_directory_symlinks(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        const ExecDirectory *d = static_cast<const ExecDirectory *>(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "(sst)"); r < 0)
                return r;
        for (size_t i = 0; i < d->n_items; i++) {
                const ExecDirectoryItem *item = &d->items[i];
                // Only the read-only bit is published; other bits of the item stay internal. The
                // 64-bit variable matches the "t" of the signature, which matters in a variadic
                // call.
                uint64_t flags = item->flags & EXEC_DIRECTORY_READ_ONLY;
                // An item without links still needs its row with an empty link, or its path and
                // its flag would be missing from this property.
                if (strv_isempty(item->symlinks)) {
                        if (int r = vx_bus_message_append(reply, "(sst)", item->path, "", flags); r < 0)
                                return r;
                        continue;
                }
                for (const char *link : strv_range(item->symlinks))
                        if (int r = vx_bus_message_append(reply, "(sst)", item->path, link, flags); r < 0)
                                return r;
        }
        return vx_bus_message_close_container(reply);
}

// The writable and the read-only binds lie in one array, and each property sends its half. The
// destination is sent as stored, next to the source, the flag for a missing source and the option
// word.
int get_bind_paths(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply, void *userdata,
                   vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        // The test is on the property name: "BindReadOnlyPaths" contains the text and "BindPaths"
        // does not. Renaming either property would change which entries it shows.
        bool read_only = strstr(property, "ReadOnly");
        if (int r = vx_bus_message_open_container(reply, 'a', "(ssbt)"); r < 0)
                return r;
        for (size_t i = 0; i < c->n_bind_mounts; i++) {
                const BindMount *b = &c->bind_mounts[i];
                if (b->read_only != read_only)
                        continue;
                // A recursive bind is sent as 16384 and any other as 0. Both constants are 64 bits
                // wide because the variadic append takes 8 bytes for "t", and a plain int would be
                // too short.
                if (int r = vx_bus_message_append(reply, "(ssbt)", b->source, b->destination,
                                                  static_cast<int>(b->ignore_enoent),
                                                  b->recursive ? UINT64_C(16384) : UINT64_C(0));
                    r < 0)
                        return r;
        }
        return vx_bus_message_close_container(reply);
}

// Sends each mount point with its options; a mount point without any gets an empty string, so both
// members are present in every row.
int get_temporary_filesystems(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        const ExecContext *c = ctx(userdata);
        if (int r = vx_bus_message_open_container(reply, 'a', "(ss)"); r < 0)
                return r;
        for (size_t i = 0; i < c->n_temporary_filesystems; i++)
                if (int r = vx_bus_message_append(reply, "(ss)", c->temporary_filesystems[i].path,
                                                  strempty(c->temporary_filesystems[i].options));
                    r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// The userdata is the address of the context's policy pointer, and so three properties can share
// this getter. Where no policy was set, the default for services is sent in its place, so the
// reader sees the policy that applies and not an empty value.
int get_image_policy(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                     vx_bus_error *) {
        const ImagePolicy *p = *static_cast<ImagePolicy **>(userdata);
        OwnedStr s;
        if (int r = image_policy_to_string(p ? p : &image_policy_service, /* simplify= */ true, s.put()); r < 0)
                return r;
        return vx_bus_message_append(reply, "s", s.get());
}

// Writes one command with the outcome of its last run as a single struct. The two forms differ in
// the third member alone: a list of flag names with ex, else the boolean for ignored failures.
int append_exec_command(vx_bus_message *reply, const ExecCommand *c, bool ex) {
        // A command without a path adds nothing and counts as success. The caller has opened the
        // array already, so it simply stays empty.
        if (!c->path)
                return 0;
        if (int r = vx_bus_message_open_container(reply, 'r', ex ? "sasasttttuii" : "sasbttttuii"); r < 0)
                return r;
        if (int r = vx_bus_message_append(reply, "s", c->path); r < 0)
                return r;
        if (int r = vx_bus_message_append_strv(reply, c->argv); r < 0)
                return r;
        if (ex) {
                // The list of names is allocated for this call and freed at the end of the block,
                // after it has been appended.
                OwnedStrv flags;
                if (int r = exec_command_flags_to_strv(c->flags, flags.put()); r < 0)
                        return r;
                if (int r = vx_bus_message_append_strv(reply, flags.get()); r < 0)
                        return r;
        } else if (int r = vx_bus_message_append(reply, "b", static_cast<int>(c->flags & EXEC_COMMAND_IGNORE_FAILURE));
                   r < 0)
                return r;
        // The status is part of the command, so a reader gets configuration and run data in one
        // struct.
        const ExecStatus *s = &c->exec_status;
        // The order has to follow "ttttuii": start and exit, each as realtime and then monotonic,
        // followed by process ID, exit code and status. The process ID is cast because pid_t is
        // signed and the property is not.
        if (int r = vx_bus_message_append(reply, "ttttuii", s->start_timestamp.realtime, s->start_timestamp.monotonic,
                                          s->exit_timestamp.realtime, s->exit_timestamp.monotonic,
                                          static_cast<uint32_t>(s->pid), s->code, s->status);
            r < 0)
                return r;
        return vx_bus_message_close_container(reply);
}

// Walks the list from its head and writes the commands in their order. A null head gives an empty
// array. The element type here must match the struct that append_exec_command opens for the same
// value of ex.
int append_exec_command_list(vx_bus_message *reply, const ExecCommand *head, bool ex) {
        if (int r = vx_bus_message_open_container(reply, 'a', ex ? "(sasasttttuii)" : "(sasbttttuii)"); r < 0)
                return r;
        for (const ExecCommand *c = head; c; c = c->next)
                if (int r = append_exec_command(reply, c, ex); r < 0)
                        return r;
        return vx_bus_message_close_container(reply);
}

// Offsets are counted from the start of ExecContext, so the table only works for objects
// registered with a pointer to that context as their userdata.
#define EXEC_OFF(field) offsetof(ExecContext, field)
// The getter receives the address of the named field and not the context. Nothing compares the
// field's type with the signature or the getter, so the three must be matched by hand.
#define EXEC_PROP(name, sig, get, field)                                                                               \
        vx_bus_vtable_property(name, sig, get, EXEC_OFF(field), VX_BUS_VTABLE_PROPERTY_CONST)
// As above, but hidden from introspection: the names stay readable for callers that know them.
#define EXEC_HIDDEN(name, sig, get, field)                                                                             \
        vx_bus_vtable_property(name, sig, get, EXEC_OFF(field), VX_BUS_VTABLE_PROPERTY_CONST | VX_BUS_VTABLE_HIDDEN)
// Offset 0 hands the whole context to the getter. Needed where a value is made from several fields
// or calculated, as in every getter that uses ctx.
#define EXEC_WHOLE(name, sig, get) vx_bus_vtable_property(name, sig, get, 0, VX_BUS_VTABLE_PROPERTY_CONST)
// Two entries for each resource, both with the same field. As an example, "CPU" gives "LimitCPU"
// and "LimitCPUSoft". Since offset and getter are equal, only the property name is left to tell
// the two apart.
#define EXEC_LIMIT(res, R)                                                                                             \
        EXEC_PROP("Limit" res, "t", bus_property_get_rlimit, rlimit[R]),                                               \
                EXEC_PROP("Limit" res "Soft", "t", bus_property_get_rlimit, rlimit[R])
// The name must be a string literal, because the suffix is joined to it by the compiler:
// "StateDirectory" also yields "StateDirectoryMode". The two entries use different offsets, one
// for the mode field and one for the whole directory element.
#define EXEC_DIR_VIEWS(Name, type)                                                                                     \
        EXEC_PROP(Name "Mode", "u", get_mode, directories[type].mode),                                                 \
                EXEC_PROP(Name, "as", get_directory_paths, directories[type])
// Kept apart from the macro above because the configuration directory is published without a
// symlink view.
#define EXEC_DIR_SYMLINKS(Name, type) EXEC_PROP(Name "Symlink", "a(sst)", get_directory_symlinks, directories[type])

// Gives the enum getter a short name with the plain function pointer type that the table takes.
// Its uses in the table stand in parentheses, since the preprocessor would otherwise split the
// macro argument at the comma between the template arguments.
template <class E, const char *(*F)(E)>
constexpr Getter enum_getter = bus_property_get_enum_name<E, F>;

} // namespace

// A plain function around the template, so that other interfaces can name it in their tables. The
// userdata must point to an ExecOutput; the entries for standard output and standard error below
// use it too.
int bus_property_get_exec_output(vx_bus *bus, const char *path, const char *interface, const char *property,
                                 vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<ExecOutput, exec_output_to_string>(bus, path, interface, property, reply,
                                                                             userdata, error);
}

// Expects the address of an ExecPreserveMode and sends its name. The runtime directory entry below
// uses it as well.
int bus_property_get_exec_preserve_mode(vx_bus *bus, const char *path, const char *interface, const char *property,
                                        vx_bus_message *reply, void *userdata, vx_bus_error *error) {
        return bus_property_get_enum_name<ExecPreserveMode, exec_preserve_mode_to_string>(
                bus, path, interface, property, reply, userdata, error);
}

// The userdata is the command itself and not a pointer to it. The reply has the same array type as
// the list getter, with one element, or none if the command has no path.
int bus_property_get_exec_command(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                  void *userdata, vx_bus_error *) {
        if (int r = vx_bus_message_open_container(reply, 'a', "(sasbttttuii)"); r < 0)
                return r;
        if (int r = append_exec_command(reply, static_cast<const ExecCommand *>(userdata), false); r < 0)
                return r;
        return vx_bus_message_close_container(reply);
}

// The userdata is the address of the head pointer, which is read anew on each call. A list that
// was replaced or cleared since the table was registered is therefore reported correctly.
int bus_property_get_exec_command_list(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                       void *userdata, vx_bus_error *) {
        return append_exec_command_list(reply, *static_cast<ExecCommand **>(userdata), false);
}

// Differs from the plain list in its element type: the flags go out as names, so a table entry for
// it needs the signature "a(sasasttttuii)".
int bus_property_get_exec_ex_command_list(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                          void *userdata, vx_bus_error *) {
        return append_exec_command_list(reply, *static_cast<ExecCommand **>(userdata), true);
}

// Each row ties a name and a signature to a getter and an offset. A null getter leaves the bus
// library to read the field at that offset by the signature alone, which suits strings, string
// lists and integers of exactly that width; all else needs a getter. Names are the public
// interface, so changing one breaks clients. The hidden rows at the end are mostly further names
// for fields published above.
const vx_bus_vtable bus_exec_vtable[] = {
        vx_bus_vtable_start(0),
        EXEC_PROP("Environment", "as", nullptr, environment),
        EXEC_WHOLE("EnvironmentFiles", "a(sb)", get_environment_files),
        EXEC_PROP("PassEnvironment", "as", nullptr, pass_environment),
        EXEC_PROP("UnsetEnvironment", "as", nullptr, unset_environment),
        EXEC_PROP("UMask", "u", get_mode, umask),
        EXEC_LIMIT("CPU", RLIMIT_CPU),
        EXEC_LIMIT("FSIZE", RLIMIT_FSIZE),
        EXEC_LIMIT("DATA", RLIMIT_DATA),
        EXEC_LIMIT("STACK", RLIMIT_STACK),
        EXEC_LIMIT("CORE", RLIMIT_CORE),
        EXEC_LIMIT("RSS", RLIMIT_RSS),
        EXEC_LIMIT("NOFILE", RLIMIT_NOFILE),
        EXEC_LIMIT("AS", RLIMIT_AS),
        EXEC_LIMIT("NPROC", RLIMIT_NPROC),
        EXEC_LIMIT("MEMLOCK", RLIMIT_MEMLOCK),
        EXEC_LIMIT("LOCKS", RLIMIT_LOCKS),
        EXEC_LIMIT("SIGPENDING", RLIMIT_SIGPENDING),
        EXEC_LIMIT("MSGQUEUE", RLIMIT_MSGQUEUE),
        EXEC_LIMIT("NICE", RLIMIT_NICE),
        EXEC_LIMIT("RTPRIO", RLIMIT_RTPRIO),
        EXEC_LIMIT("RTTIME", RLIMIT_RTTIME),
        EXEC_WHOLE("WorkingDirectory", "s", get_working_directory),
        EXEC_PROP("RootDirectory", "s", nullptr, root_directory),
        EXEC_PROP("RootImage", "s", nullptr, root_image),
        EXEC_WHOLE("RootImageOptions", "a(ss)", get_root_image_options),
        EXEC_WHOLE("RootHash", "ay", (get_bytes<EXEC_OFF(root_hash), EXEC_OFF(root_hash_size)>) ),
        EXEC_PROP("RootHashPath", "s", nullptr, root_hash_path),
        EXEC_WHOLE("RootHashSignature", "ay", (get_bytes<EXEC_OFF(root_hash_sig), EXEC_OFF(root_hash_sig_size)>) ),
        EXEC_PROP("RootHashSignaturePath", "s", nullptr, root_hash_sig_path),
        EXEC_PROP("RootVerity", "s", nullptr, root_verity),
        EXEC_PROP("RootEphemeral", "b", bus_property_get_bool, root_ephemeral),
        EXEC_PROP("ExtensionDirectories", "as", nullptr, extension_directories),
        EXEC_WHOLE("ExtensionImages", "a(sba(ss))", get_extension_images),
        EXEC_WHOLE("MountImages", "a(ssba(ss))", get_mount_images),
        EXEC_WHOLE("OOMScoreAdjust", "i", (get_computed<oom_score_adjust_of, 'i'>) ),
        EXEC_WHOLE("CoredumpFilter", "t", (get_computed<coredump_filter_of, 't'>) ),
        EXEC_WHOLE("Nice", "i", (get_computed<nice_of, 'i'>) ),
        EXEC_WHOLE("IOSchedulingClass", "i", (get_computed<ioprio_class_of, 'i'>) ),
        EXEC_WHOLE("IOSchedulingPriority", "i", (get_computed<ioprio_level_of, 'i'>) ),
        EXEC_WHOLE("CPUSchedulingPolicy", "i", (get_computed<sched_policy_of, 'i'>) ),
        EXEC_WHOLE("CPUSchedulingPriority", "i", (get_computed<sched_priority_of, 'i'>) ),
        EXEC_WHOLE("CPUAffinity", "ay", get_cpu_affinity),
        EXEC_PROP("CPUAffinityFromNUMA", "b", bus_property_get_bool, cpu_affinity_from_numa),
        EXEC_WHOLE("NUMAPolicy", "i", (get_computed<numa_policy_of, 'i'>) ),
        EXEC_WHOLE("NUMAMask", "ay", get_numa_mask),
        EXEC_WHOLE("TimerSlackNSec", "t", (get_computed<timer_slack_of, 't'>) ),
        EXEC_PROP("CPUSchedulingResetOnFork", "b", bus_property_get_bool, cpu_sched_reset_on_fork),
        EXEC_PROP("NonBlocking", "b", bus_property_get_bool, non_blocking),
        EXEC_PROP("StandardInput", "s", (enum_getter<ExecInput, exec_input_to_string>), std_input),
        EXEC_WHOLE("StandardInputFileDescriptorName", "s", get_stdio_fdname),
        EXEC_WHOLE("StandardInputData", "ay", (get_bytes<EXEC_OFF(stdin_data), EXEC_OFF(stdin_data_size)>) ),
        EXEC_PROP("StandardOutput", "s", bus_property_get_exec_output, std_output),
        EXEC_WHOLE("StandardOutputFileDescriptorName", "s", get_stdio_fdname),
        EXEC_PROP("StandardError", "s", bus_property_get_exec_output, std_error),
        EXEC_WHOLE("StandardErrorFileDescriptorName", "s", get_stdio_fdname),
        EXEC_PROP("TTYPath", "s", nullptr, tty_path),
        EXEC_PROP("TTYReset", "b", bus_property_get_bool, tty_reset),
        EXEC_PROP("TTYVHangup", "b", bus_property_get_bool, tty_vhangup),
        EXEC_PROP("TTYVTDisallocate", "b", bus_property_get_bool, tty_vt_disallocate),
        EXEC_PROP("TTYRows", "q", get_tty_size, tty_rows),
        EXEC_PROP("TTYColumns", "q", get_tty_size, tty_cols),
        EXEC_PROP("SyslogPriority", "i", get_int, syslog_priority),
        EXEC_PROP("SyslogIdentifier", "s", nullptr, syslog_identifier),
        EXEC_PROP("SyslogLevelPrefix", "b", bus_property_get_bool, syslog_level_prefix),
        EXEC_WHOLE("SyslogLevel", "i", (get_computed<syslog_level_of, 'i'>) ),
        EXEC_WHOLE("SyslogFacility", "i", (get_computed<syslog_facility_of, 'i'>) ),
        EXEC_PROP("LogLevelMax", "i", get_int, log_level_max),
        EXEC_PROP("LogRateLimitIntervalUSec", "t", nullptr, log_ratelimit.interval),
        EXEC_PROP("LogRateLimitBurst", "u", nullptr, log_ratelimit.burst),
        EXEC_WHOLE("LogExtraFields", "aay", get_log_extra_fields),
        EXEC_WHOLE("LogFilterPatterns", "a(bs)", get_log_filter_patterns),
        EXEC_PROP("LogNamespace", "s", nullptr, log_namespace),
        EXEC_PROP("SecureBits", "i", get_int, secure_bits),
        EXEC_PROP("CapabilityBoundingSet", "t", nullptr, capability_bounding_set),
        EXEC_PROP("AmbientCapabilities", "t", nullptr, capability_ambient_set),
        EXEC_PROP("User", "s", nullptr, user),
        EXEC_PROP("Group", "s", nullptr, group),
        EXEC_PROP("DynamicUser", "b", bus_property_get_bool, dynamic_user),
        EXEC_WHOLE("SetLoginEnvironment", "b", (get_computed<set_login_environment_of, 'b'>) ),
        EXEC_PROP("RemoveIPC", "b", bus_property_get_bool, remove_ipc),
        EXEC_WHOLE("SetCredential", "a(say)", get_set_credential),
        EXEC_WHOLE("SetCredentialEncrypted", "a(say)", get_set_credential),
        EXEC_WHOLE("LoadCredential", "a(ss)", get_load_credential),
        EXEC_WHOLE("LoadCredentialEncrypted", "a(ss)", get_load_credential),
        EXEC_WHOLE("ImportCredential", "as", get_import_credential),
        EXEC_WHOLE("ImportCredentialEx", "a(ss)", get_import_credential),
        EXEC_PROP("SupplementaryGroups", "as", nullptr, supplementary_groups),
        EXEC_PROP("PAMName", "s", nullptr, pam_name),
        EXEC_PROP("ReadWritePaths", "as", nullptr, read_write_paths),
        EXEC_PROP("ReadOnlyPaths", "as", nullptr, read_only_paths),
        EXEC_PROP("InaccessiblePaths", "as", nullptr, inaccessible_paths),
        EXEC_PROP("ExecPaths", "as", nullptr, exec_paths),
        EXEC_PROP("NoExecPaths", "as", nullptr, no_exec_paths),
        EXEC_PROP("ExecSearchPath", "as", nullptr, exec_search_path),
        EXEC_PROP("MountFlags", "t", get_ulong, mount_propagation_flag),
        EXEC_WHOLE("PrivateTmp", "b", (get_computed<private_tmp_of, 'b'>) ),
        EXEC_PROP("PrivateTmpEx", "s", (enum_getter<PrivateTmp, private_tmp_to_string>), private_tmp),
        EXEC_PROP("PrivateDevices", "b", bus_property_get_bool, private_devices),
        EXEC_PROP("ProtectClock", "b", bus_property_get_bool, protect_clock),
        EXEC_PROP("ProtectKernelTunables", "b", bus_property_get_bool, protect_kernel_tunables),
        EXEC_PROP("ProtectKernelModules", "b", bus_property_get_bool, protect_kernel_modules),
        EXEC_PROP("ProtectKernelLogs", "b", bus_property_get_bool, protect_kernel_logs),
        EXEC_WHOLE("ProtectControlGroups", "b", (get_computed<protect_control_groups_of, 'b'>) ),
        EXEC_PROP("ProtectControlGroupsEx", "s", (enum_getter<ProtectControlGroups, protect_control_groups_to_string>),
                  protect_control_groups),
        EXEC_PROP("PrivateNetwork", "b", bus_property_get_bool, private_network),
        EXEC_WHOLE("PrivateUsers", "b", (get_computed<private_users_of, 'b'>) ),
        EXEC_PROP("PrivateUsersEx", "s", (enum_getter<PrivateUsers, private_users_to_string>), private_users),
        EXEC_PROP("PrivateMounts", "b", bus_property_get_tristate, private_mounts),
        EXEC_PROP("PrivateIPC", "b", bus_property_get_bool, private_ipc),
        EXEC_PROP("PrivatePIDs", "s", (enum_getter<PrivatePIDs, private_pids_to_string>), private_pids),
        EXEC_PROP("ProtectHome", "s", (enum_getter<ProtectHome, protect_home_to_string>), protect_home),
        EXEC_PROP("ProtectSystem", "s", (enum_getter<ProtectSystem, protect_system_to_string>), protect_system),
        EXEC_PROP("SameProcessGroup", "b", bus_property_get_bool, same_pgrp),
        EXEC_PROP("UtmpIdentifier", "s", nullptr, utmp_id),
        EXEC_PROP("UtmpMode", "s", (enum_getter<ExecUtmpMode, exec_utmp_mode_to_string>), utmp_mode),
        EXEC_WHOLE("SELinuxContext", "(bs)", get_selinux_context),
        EXEC_WHOLE("AppArmorProfile", "(bs)", get_apparmor_profile),
        EXEC_WHOLE("SmackProcessLabel", "(bs)", get_smack_process_label),
        EXEC_PROP("IgnoreSIGPIPE", "b", bus_property_get_bool, ignore_sigpipe),
        EXEC_PROP("NoNewPrivileges", "b", bus_property_get_bool, no_new_privileges),
        EXEC_WHOLE("SystemCallFilter", "(bas)", get_syscall_filter),
        EXEC_WHOLE("SystemCallArchitectures", "as", get_syscall_archs),
        EXEC_PROP("SystemCallErrorNumber", "i", get_int, syscall_errno),
        EXEC_WHOLE("SystemCallLog", "(bas)", get_syscall_log),
        EXEC_WHOLE("Personality", "s", get_personality),
        EXEC_PROP("LockPersonality", "b", bus_property_get_bool, lock_personality),
        EXEC_WHOLE("RestrictAddressFamilies", "(bas)", get_address_families),
        EXEC_DIR_SYMLINKS("RuntimeDirectory", EXEC_DIRECTORY_RUNTIME),
        EXEC_PROP("RuntimeDirectoryPreserve", "s", bus_property_get_exec_preserve_mode,
                  runtime_directory_preserve_mode),
        EXEC_DIR_VIEWS("RuntimeDirectory", EXEC_DIRECTORY_RUNTIME),
        EXEC_DIR_SYMLINKS("StateDirectory", EXEC_DIRECTORY_STATE),
        EXEC_DIR_VIEWS("StateDirectory", EXEC_DIRECTORY_STATE),
        EXEC_DIR_SYMLINKS("CacheDirectory", EXEC_DIRECTORY_CACHE),
        EXEC_DIR_VIEWS("CacheDirectory", EXEC_DIRECTORY_CACHE),
        EXEC_DIR_SYMLINKS("LogsDirectory", EXEC_DIRECTORY_LOGS),
        EXEC_DIR_VIEWS("LogsDirectory", EXEC_DIRECTORY_LOGS),
        EXEC_DIR_VIEWS("ConfigurationDirectory", EXEC_DIRECTORY_CONFIGURATION),
        EXEC_PROP("TimeoutCleanUSec", "t", nullptr, timeout_clean_usec),
        EXEC_PROP("MemoryDenyWriteExecute", "b", bus_property_get_bool, memory_deny_write_execute),
        EXEC_PROP("RestrictRealtime", "b", bus_property_get_bool, restrict_realtime),
        EXEC_PROP("RestrictSUIDSGID", "b", bus_property_get_bool, restrict_suid_sgid),
        EXEC_PROP("RestrictNamespaces", "t", get_ulong, restrict_namespaces),
        EXEC_WHOLE("RestrictFileSystems", "(bas)", get_restrict_filesystems),
        EXEC_WHOLE("BindPaths", "a(ssbt)", get_bind_paths),
        EXEC_WHOLE("BindReadOnlyPaths", "a(ssbt)", get_bind_paths),
        EXEC_WHOLE("TemporaryFileSystem", "a(ss)", get_temporary_filesystems),
        EXEC_WHOLE("MountAPIVFS", "b", (get_computed<mount_apivfs_of, 'b'>) ),
        EXEC_WHOLE("BindLogSockets", "b", (get_computed<bind_log_sockets_of, 'b'>) ),
        EXEC_PROP("KeyringMode", "s", (enum_getter<ExecKeyringMode, exec_keyring_mode_to_string>), keyring_mode),
        EXEC_PROP("ProtectProc", "s", (enum_getter<ProtectProc, protect_proc_to_string>), protect_proc),
        EXEC_PROP("ProcSubset", "s", (enum_getter<ProcSubset, proc_subset_to_string>), proc_subset),
        EXEC_PROP("ProtectHostname", "b", bus_property_get_bool, protect_hostname),
        EXEC_PROP("MemoryKSM", "b", bus_property_get_tristate, memory_ksm),
        EXEC_PROP("NetworkNamespacePath", "s", nullptr, network_namespace_path),
        EXEC_PROP("IPCNamespacePath", "s", nullptr, ipc_namespace_path),
        EXEC_PROP("RootImagePolicy", "s", get_image_policy, root_image_policy),
        EXEC_PROP("MountImagePolicy", "s", get_image_policy, mount_image_policy),
        EXEC_PROP("ExtensionImagePolicy", "s", get_image_policy, extension_image_policy),
        EXEC_HIDDEN("Capabilities", "s", get_empty_string, environment),
        EXEC_HIDDEN("ReadWriteDirectories", "as", nullptr, read_write_paths),
        EXEC_HIDDEN("ReadOnlyDirectories", "as", nullptr, read_only_paths),
        EXEC_HIDDEN("InaccessibleDirectories", "as", nullptr, inaccessible_paths),
        vx_bus_vtable_property("IOScheduling", "i", (get_computed<effective_ioprio, 'i'>), 0,
                               VX_BUS_VTABLE_PROPERTY_CONST | VX_BUS_VTABLE_HIDDEN),
        vx_bus_vtable_end(),
};
