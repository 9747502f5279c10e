// The manager's state handed to its next instance: the stream's manager section, the walk over the unit
// sections, the user and group references whose IPC clean-up travels with it, and the in-process reload.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>

#include <algorithm>

#include "alloc-util.h"
#include "clean-ipc.h"
#include "daemon-util.h"
#include "dynamic-user.h"
#include "env-util.h"
#include "exec-util.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "fdset.h"
#include "fileio.h"
#include "glyph-util.h"
#include "initrd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "parse-util.h"
#include "rlimit-util.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "unit-serialize.h"
#include "user-util.h"
#include "varlink-serialize.h"

namespace {

// A reference record is packed into one 32-bit map value: bit 31 asks for IPC clean-up, the lower
// 31 bits count references. Three references of which one asked for clean-up give 0x80000003;
// masking with counter_mask yields 3. Code that changes the count has to carry the flag along.
constexpr uint32_t destroy_ipc_flag = UINT32_C(1) << 31;
constexpr uint32_t counter_mask = destroy_ipc_flag - 1;

// What differs between users and groups, so that one set of functions serves both. The map is a
// pointer to a Manager member, since the map itself differs per manager and is allocated on first
// use.
struct IdRefs {
        Hashmap *Manager::*map;
        const char *what; // "UID" or "GID"
        int (*clean)(uint32_t id);
};

// Shares its name with the Manager member it points to: m->uid_refs is the map, plain uid_refs is
// this record.
constexpr IdRefs uid_refs = {&Manager::uid_refs, "UID", [](uint32_t id) { return clean_ipc_by_uid(id); }};
constexpr IdRefs gid_refs = {&Manager::gid_refs, "GID", [](uint32_t id) { return clean_ipc_by_gid(id); }};

// Shifts the ID by one so that no ID turns into a null key: 1000 is stored as 1001. Widening
// before the addition keeps 4294967295 from wrapping to 0 where pointers have 64 bits.
void *id_key(uint32_t id) {
        return UINT_TO_PTR(static_cast<uintptr_t>(id) + 1);
}

// Inverse of id_key. The subtraction comes before the narrowing, so a key of 1001 gives 1000
// again.
uint32_t id_of_key(const void *key) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(key) - 1);
}

// An ID without an entry reads as 0, that is, no references and no clean-up flag; callers need no
// separate lookup for "not there".
uint32_t ref_value(Hashmap *h, uint32_t id) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(hashmap_get(h, id_key(id))));
}

// Adds one reference and returns 0 or a negative errno. The clean-up flag is sticky: once a caller
// has passed clean_ipc, later references without it leave it set. With a stored 0x80000001, a call
// with clean_ipc false stores 0x80000002.
int ref_id(Manager *m, const IdRefs &k, uint32_t id, bool clean_ipc) {
        // Root is not tracked: referencing ID 0 succeeds without an entry, and unref_id ignores it
        // in the same way, so callers may pass it in both directions.
        if (id == 0)
                return 0;
        // A reference to the member, not a copy of the pointer, so that a map allocated on the
        // next line ends up in the manager.
        Hashmap *&h = m->*k.map;
        if (int r = hashmap_ensure_allocated(&h, &trivial_hash_ops); r < 0)
                return r;
        uint32_t c = ref_value(h, id);
        uint32_t n = (c & counter_mask) + 1;
        // One more than the largest count would spill into bit 31 and look like a clean-up
        // request, so the reference is refused and the stored value stays as it was.
        if (n > counter_mask)
                return -EOVERFLOW;
        c = n | (c & destroy_ipc_flag) | (clean_ipc ? destroy_ipc_flag : 0);
        int r = hashmap_replace(h, id_key(id), UINT_TO_PTR(c));
        return r < 0 ? r : 0;
}

// Drops one reference. With destroy_now the last one removes the entry and cleans up IPC if the
// flag is set. Without it the entry stays at count 0 with its flag, for
// manager_vacuum_uid_refs_internal to settle later: 0x80000001 becomes 0x80000000.
void unref_id(Manager *m, const IdRefs &k, uint32_t id, bool destroy_now) {
        if (id == 0)
                return;
        Hashmap *h = m->*k.map;
        uint32_t c = ref_value(h, id);
        uint32_t n = c & counter_mask;
        // Each call must match an earlier ref_id for the same ID. An entry that came from
        // deserialize_id alone has count 0 and does not satisfy this.
        assert(n > 0);
        if (n == 1 && destroy_now) {
                hashmap_remove(h, id_key(id));
                if (c & destroy_ipc_flag) {
                        log_debug("%s %" PRIu32 " is no longer referenced, cleaning up its IPC.", k.what, id);
                        (void) k.clean(id);
                }
                return;
        }
        (void) hashmap_update(h, id_key(id), UINT_TO_PTR((n - 1) | (c & destroy_ipc_flag)));
}

// Writes one line per ID that wants clean-up, such as "destroy-ipc-uid=1000". Counts are left out
// on purpose of the format: they are rebuilt as references are taken again, and IDs without the
// flag need no line.
int serialize_ids(Manager *m, const IdRefs &k, FILE *f, const char *key) {
        for (auto [hkey, value] : hashmap_entries<const void *, uintptr_t>(m->*k.map))
                if (value & destroy_ipc_flag)
                        (void) serialize_item_format(f, key, "%" PRIu32, id_of_key(hkey));
        return 0;
}

// Restores the clean-up flag and leaves the count alone. A line for 1000 in an empty map stores
// 0x80000000; a following ref_id makes it 0x80000001. If no reference follows, the vacuum finds
// count 0 and cleans up. Bad input and failed allocation are logged and do not stop the reading.
void deserialize_id(Manager *m, const IdRefs &k, const char *value) {
        uint32_t id;
        if (parse_uid(value, &id) < 0 || id == 0) {
                log_debug("Unable to parse UID/GID reference serialization: %s", value);
                return;
        }
        Hashmap *&h = m->*k.map;
        if (hashmap_ensure_allocated(&h, &trivial_hash_ops) < 0) {
                log_oom();
                return;
        }
        uint32_t c = ref_value(h, id);
        // The flag is already there, as with a repeated line, so there is nothing to write.
        if (c & destroy_ipc_flag)
                return;
        if (int r = hashmap_replace(h, id_key(id), UINT_TO_PTR(c | destroy_ipc_flag)); r < 0)
                log_debug_errno(r, "Failed to add UID/GID reference entry: %m");
}

// The eight stamps a host instance takes anew after leaving the initrd or after a soft reboot.
bool timestamp_is_host_only(ManagerTimestamp t) {
        return t >= MANAGER_TIMESTAMP_USERSPACE && t <= MANAGER_TIMESTAMP_UNITS_LOAD_FINISH;
}

// Writes stamps under "<name>-timestamp", the form that the last branch of
// deserialize_manager_item takes apart. In the initrd or before a soft reboot the host-only range
// is left out, so the next instance finds no lines that would overwrite its own values.
int serialize_timestamps(Manager *m, FILE *f) {
        bool skip_host = m->objective == MANAGER_SOFT_REBOOT || in_initrd();
        for (int i = 0; i < _MANAGER_TIMESTAMP_MAX; i++) {
                auto t = static_cast<ManagerTimestamp>(i);
                if (skip_host && timestamp_is_host_only(t))
                        continue;
                OwnedStr key{strjoin(manager_timestamp_to_string(t), "-timestamp")};
                if (!key)
                        return log_oom();
                (void) serialize_dual_timestamp(f, key.get(), &m->timestamps[t]);
        }
        return 0;
}

// Writes the key=value lines that deserialize_manager_item reads, so a key changed here has to
// change there too. Results of plain items are ignored, while a failure to pass on a descriptor,
// the dynamic users, the shared runtimes or the varlink sockets ends the whole serialization.
int serialize_manager_section(Manager *m, FILE *f, FDSet *fds, bool switching_root) {
        (void) serialize_item_format(f, "last-transaction-id", "%" PRIu64, m->last_transaction_id);
        (void) serialize_item_format(f, "current-job-id", "%" PRIu32, m->current_job_id);
        (void) serialize_item_format(f, "n-installed-jobs", "%u", m->n_installed_jobs);
        (void) serialize_item_format(f, "n-failed-jobs", "%u", m->n_failed_jobs);
        (void) serialize_item(f, "taint-logged", yes_no(m->taint_logged));
        // The next instance starts with the limit this one raised.
        if (m->saved_nofile_set)
                (void) serialize_item_format(f, "saved-nofile", "%" PRIu64 ":%" PRIu64,
                                             static_cast<uint64_t>(m->saved_nofile.rlim_cur),
                                             static_cast<uint64_t>(m->saved_nofile.rlim_max));
        (void) serialize_item(f, "service-watchdogs", yes_no(m->service_watchdogs));

        // Overrides are written when they are set; without a line the next instance keeps what it
        // has configured itself.
        if (m->show_status_overridden != _SHOW_STATUS_INVALID)
                (void) serialize_item(f, "show-status-overridden", show_status_to_string(m->show_status_overridden));
        if (m->log_level_overridden)
                (void) serialize_item_format(f, "log-level-override", "%i", log_get_max_level());
        if (m->log_target_overridden)
                (void) serialize_item(f, "log-target-override", log_target_to_string(log_get_target()));

        // Indexed by WatchdogType, so the order must follow that enum and agree with the prefixes
        // table in deserialize_manager_item.
        static constexpr const char *watchdog_keys[_WATCHDOG_TYPE_MAX] = {
                "runtime-watchdog-overridden",
                "reboot-watchdog-overridden",
                "kexec-watchdog-overridden",
                "pretimeout-watchdog-overridden",
        };
        for (int t = 0; t < _WATCHDOG_TYPE_MAX; t++)
                (void) serialize_usec(f, watchdog_keys[t], m->watchdog_overridden[t]);
        if (m->watchdog_pretimeout_governor_overridden)
                (void) serialize_item(f, "pretimeout-watchdog-governor-overridden",
                                      m->watchdog_pretimeout_governor_overridden);

        (void) serialize_item(f, "previous-objective", manager_objective_to_string(m->objective));
        (void) serialize_item_format(f, "soft-reboots-count", "%u", m->soft_reboots_count);

        if (int r = serialize_timestamps(m, f); r < 0)
                return r;

        // On a switch of root the client environment stays behind; a plain reload or re-execution
        // keeps it.
        if (!switching_root)
                (void) serialize_strv(f, "env", m->client_environment);

        // The socket's address goes with its descriptor: without an open notify_fd neither line is
        // written.
        if (m->notify_fd >= 0) {
                if (int r = serialize_fd(f, fds, "notify-fd", m->notify_fd); r < 0)
                        return r;
                (void) serialize_item(f, "notify-socket", m->notify_socket);
        }
        if (m->cgroups_agent_fd >= 0)
                if (int r = serialize_fd(f, fds, "cgroups-agent-fd", m->cgroups_agent_fd); r < 0)
                        return r;
        // The first descriptor stands for the pair; both go into one line, which take_fd_pair
        // reads back as exactly two.
        if (m->user_lookup_fds[0] >= 0)
                if (int r = serialize_fd_many(f, fds, "user-lookup", m->user_lookup_fds, 2); r < 0)
                        return r;
        if (m->handoff_timestamp_fds[0] >= 0)
                if (int r = serialize_fd_many(f, fds, "handoff-timestamp-fds", m->handoff_timestamp_fds, 2); r < 0)
                        return r;

        (void) serialize_ratelimit(f, "dump-ratelimit", &m->dump_ratelimit);
        (void) serialize_ratelimit(f, "reload-reexec-ratelimit", &m->reload_reexec_ratelimit);
        (void) serialize_ratelimit(f, "event-loop-ratelimit", &m->event_loop_ratelimit);

        // Read back as previous_api_bus_id, which identifies the bus that the "subscribed" entries
        // belong to. If the ID can't be had, the line is simply missing.
        if (m->api_bus) {
                vx_id128_t id;
                if (vx_bus_get_bus_id(m->api_bus, &id) >= 0)
                        (void) serialize_id128(f, "bus-id", id);
        }
        (void) bus_track_serialize(m->subscribed, f, "subscribed");

        if (int r = dynamic_user_serialize(m, f, fds); r < 0)
                return r;
        (void) serialize_ids(m, uid_refs, f, "destroy-ipc-uid");
        (void) serialize_ids(m, gid_refs, f, "destroy-ipc-gid");

        if (int r = exec_shared_runtime_serialize(m, f, fds); r < 0)
                return r;

        if (m->varlink_server)
                if (int r = varlink_server_serialize(m->varlink_server, f, fds); r < 0)
                        return r;
        return 0;
}

// Debug output alone: a descriptor whose path can't be read is logged with the error instead, and
// nothing here changes the set.
void log_received_fds(FDSet *fds) {
        if (fdset_isempty(fds)) {
                log_debug("No file descriptors passed");
                return;
        }
        int *array = nullptr;
        int n = fdset_to_array(fds, &array);
        Owned<int, free> owned{array};
        // A negative count from fdset_to_array makes this loop run zero times, so the error needs
        // no branch of its own.
        for (int i = 0; i < n; i++) {
                OwnedStr path;
                if (int r = fd_get_path(array[i], path.put()); r < 0)
                        log_debug_errno(r, "Received serialized fd %i %s %m", array[i],
                                        special_glyph(SPECIAL_GLYPH_ARROW_RIGHT));
                else
                        log_debug("Received serialized fd %i %s %s", array[i], special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                                  path.get() ?: "n/a");
        }
}

// A descriptor of the set in place of the manager's own; the notification source is made anew.
void take_fd(FDSet *fds, const char *value, int *slot, vx_event_source **source) {
        // The new descriptor is fetched before the old one is given up, so a bad value leaves the
        // manager's own descriptor and its event source in place.
        int fd = deserialize_fd(fds, value);
        if (fd < 0)
                return;
        // The event source goes before the descriptor it watches is closed; otherwise it would
        // refer to a closed number, or to an unrelated file that reuses it.
        if (source)
                *source = vx_event_source_disable_unref(*source);
        safe_close(*slot);
        *slot = fd;
}

// Both ends of a pair in place of the manager's own; its source is made anew.
void take_fd_pair(FDSet *fds, const char *value, int pair[2], vx_event_source **source, const char *failed) {
        *source = vx_event_source_disable_unref(*source);
        // Unlike in take_fd, the old pair is closed before the value is read, so after a failure
        // the manager is left without these descriptors and the setup calls in manager_reload come
        // next.
        safe_close_pair(pair);
        // The message passed in as "failed" serves as the format string: it must hold one %s for
        // the value, and %m prints the error r.
        if (int r = deserialize_fd_many(fds, value, 2, pair); r < 0)
                log_warning_errno(r, failed, value);
}

// Returns false and leaves *ret untouched on bad input, so the caller decides whether to add the
// number or to assign it.
bool deserialize_counter(const char *value, const char *what, unsigned *ret) {
        unsigned v;
        if (safe_atou(value, &v) < 0) {
                log_notice("Failed to parse %s '%s', ignoring.", what, value);
                return false;
        }
        *ret = v;
        return true;
}

// parse_boolean gives a negative number for text that is no boolean, hence the int in between:
// stored straight into a bool, the error would read as true.
bool deserialize_flag(const char *value, const char *what, bool *ret) {
        int b = parse_boolean(value);
        if (b < 0) {
                log_notice("Failed to parse %s flag '%s', ignoring.", what, value);
                return false;
        }
        *ret = b;
        return true;
}

// A server that existed before never closed its sockets; one made here takes this line and the rest.
void deserialize_varlink_socket(Manager *m, const char *value, FDSet *fds, bool *take_sockets) {
        // Decided at the first socket line and remembered through take_sockets across lines.
        // Without that memory the second line would find the server made for the first and take it
        // for one that had existed all along. If setup fails, the flag stays false and the next
        // line tries again.
        if (!*take_sockets && !m->varlink_server && MANAGER_IS_SYSTEM(m)) {
                if (int r = manager_setup_varlink_server(m); r < 0) {
                        log_warning_errno(r, "Failed to setup varlink server, ignoring: %m");
                        return;
                }
                *take_sockets = true;
        }
        if (*take_sockets)
                if (int r = varlink_server_deserialize_one(m->varlink_server, value, fds); r < 0)
                        log_notice_errno(r, "Failed to deserialize varlink socket '%s', ignoring: %m", value);
}

// One line of the manager section: 0 to go on, or the error that ends deserialization.
int deserialize_manager_item(Manager *m, const char *l, FDSet *fds, bool *take_varlink_sockets) {
        // Matches the line against each key including its "=", so "notify-fd=" can't be mistaken
        // for "notify-socket=". Values that don't parse are mostly logged and skipped; running out
        // of memory, a malformed bus ID or a failing manager_set_saved_nofile is returned and ends
        // the reading.
        const char *val;
        unsigned u;
        bool b;

        if ((val = startswith(l, "last-transaction-id="))) {
                // IDs take the larger of both values so that the counter does not fall back and
                // hand out an ID twice: with 7 here and 5 in the line it stays 7.
                unsigned long long id;
                if (safe_atollu(val, &id) < 0)
                        log_notice("Failed to parse last transaction id value '%s', ignoring.", val);
                else
                        m->last_transaction_id = std::max(m->last_transaction_id, static_cast<uint64_t>(id));
        } else if ((val = startswith(l, "current-job-id="))) {
                if (safe_atou(val, &u) < 0)
                        log_notice("Failed to parse current job id value '%s', ignoring.", val);
                else
                        m->current_job_id = std::max(m->current_job_id, static_cast<uint32_t>(u));
        } else if ((val = startswith(l, "n-installed-jobs="))) {
                // Added rather than assigned, so jobs this instance has counted before reading the
                // line are kept: 2 of its own and 40 from the line give 42.
                if (deserialize_counter(val, "installed jobs counter", &u))
                        m->n_installed_jobs += u;
        } else if ((val = startswith(l, "n-failed-jobs="))) {
                if (deserialize_counter(val, "failed jobs counter", &u))
                        m->n_failed_jobs += u;
        } else if ((val = startswith(l, "taint-logged="))) {
                // Once either side has logged the taint, it stays logged; a "no" in the line does
                // not reset it.
                if (deserialize_flag(val, "taint-logged", &b))
                        m->taint_logged = m->taint_logged || b;
        } else if ((val = startswith(l, "service-watchdogs="))) {
                if (deserialize_flag(val, "service-watchdogs", &b))
                        m->service_watchdogs = b;
        } else if ((val = startswith(l, "show-status-overridden="))) {
                // The enum's from-string helpers give a negative value for an unknown name, which
                // is why the sign is tested before the value is used.
                ShowStatus s = show_status_from_string(val);
                if (s < 0)
                        log_notice("Failed to parse show-status-overridden flag '%s', ignoring.", val);
                else
                        manager_override_show_status(m, s, "deserialize");
        } else if ((val = startswith(l, "log-level-override="))) {
                int level;
                // Accepts the syslog range from 0 (LOG_EMERG) to 7 (LOG_DEBUG); "8" and "-1" are
                // logged and ignored.
                if (safe_atoi(val, &level) < 0 || level < 0 || level > LOG_DEBUG)
                        log_notice("Failed to parse log-level-override value '%s', ignoring.", val);
                else
                        manager_override_log_level(m, level);
        } else if ((val = startswith(l, "log-target-override="))) {
                LogTarget target = log_target_from_string(val);
                if (target < 0)
                        log_notice("Failed to parse log-target-override value '%s', ignoring.", val);
                else
                        manager_override_log_target(m, target);
        } else if (startswith(l, "runtime-watchdog-overridden=") || startswith(l, "reboot-watchdog-overridden=") ||
                   startswith(l, "kexec-watchdog-overridden=") || startswith(l, "pretimeout-watchdog-overridden=")) {
                static constexpr const char *prefixes[_WATCHDOG_TYPE_MAX] = {"runtime-", "reboot-", "kexec-",
                                                                             "pretimeout-"};
                int t = 0;
                // Needs no bound because the condition above has matched one of the four prefixes.
                // "kexec-watchdog-overridden=" stops at index 2, which is then used as the
                // WatchdogType.
                while (!startswith(l, prefixes[t]))
                        t++;
                // The condition above guarantees an "=", so strchr finds one.
                val = strchr(l, '=') + 1;
                usec_t usec;
                if (deserialize_usec(val, &usec) < 0)
                        log_notice("Failed to parse %swatchdog-overridden value '%s', ignoring.", prefixes[t], val);
                else
                        manager_override_watchdog(m, static_cast<WatchdogType>(t), usec);
        } else if ((val = startswith(l, "pretimeout-watchdog-governor-overridden="))) {
                if (free_and_strdup(&m->watchdog_pretimeout_governor_overridden, val) < 0)
                        return log_oom();
        } else if ((val = startswith(l, "env="))) {
                if (int r = deserialize_environment(val, &m->client_environment); r < 0)
                        log_notice_errno(r, "Failed to parse environment entry: \"%s\", ignoring: %m", val);
        } else if ((val = startswith(l, "notify-fd="))) {
                take_fd(fds, val, &m->notify_fd, &m->notify_event_source);
        } else if ((val = startswith(l, "cgroups-agent-fd="))) {
                take_fd(fds, val, &m->cgroups_agent_fd, &m->cgroups_agent_event_source);
        } else if ((val = startswith(l, "user-lookup="))) {
                take_fd_pair(fds, val, m->user_lookup_fds, &m->user_lookup_event_source,
                             "Failed to parse user-lookup fds: \"%s\", ignoring: %m");
        } else if ((val = startswith(l, "handoff-timestamp-fds="))) {
                take_fd_pair(fds, val, m->handoff_timestamp_fds, &m->handoff_timestamp_event_source,
                             "Failed to parse handoff-timestamp fds: \"%s\", ignoring: %m");
        } else if ((val = startswith(l, "notify-socket="))) {
                if (free_and_strdup(&m->notify_socket, val) < 0)
                        return log_oom();
        } else if ((val = startswith(l, "dynamic-user="))) {
                dynamic_user_deserialize_one(m, val, fds, nullptr);
        } else if ((val = startswith(l, "exec-runtime="))) {
                (void) exec_shared_runtime_deserialize_one(m, val, fds);
        } else if ((val = startswith(l, "destroy-ipc-uid="))) {
                deserialize_id(m, uid_refs, val);
        } else if ((val = startswith(l, "destroy-ipc-gid="))) {
                deserialize_id(m, gid_refs, val);
        } else if ((val = startswith(l, "bus-id="))) {
                if (int r = vx_id128_from_string(val, &m->previous_api_bus_id); r < 0)
                        return log_error_errno(r, "Failed to parse bus id value '%s': %m", val);
        } else if ((val = startswith(l, "subscribed="))) {
                // Subscriptions pile up in a list, one line per entry, and are kept apart from
                // m->subscribed until it is known whether they still apply.
                if (strv_extend(&m->subscribed_from_serialization, val) < 0)
                        return log_oom();
        } else if ((val = startswith(l, "varlink-server-socket-address="))) {
                deserialize_varlink_socket(m, val, fds, take_varlink_sockets);
        } else if ((val = startswith(l, "dump-ratelimit="))) {
                deserialize_ratelimit(&m->dump_ratelimit, "dump-ratelimit", val);
        } else if ((val = startswith(l, "reload-reexec-ratelimit="))) {
                deserialize_ratelimit(&m->reload_reexec_ratelimit, "reload-reexec-ratelimit", val);
        } else if ((val = startswith(l, "event-loop-ratelimit="))) {
                deserialize_ratelimit(&m->event_loop_ratelimit, "event-loop-ratelimit", val);
        } else if ((val = startswith(l, "soft-reboots-count="))) {
                // Assigned, not added: the line carries the full total, in contrast to the job
                // counters.
                if (deserialize_counter(val, "soft reboots counter", &u))
                        m->soft_reboots_count = u;
        } else if ((val = startswith(l, "saved-nofile="))) {
                struct rlimit rl;
                if (rlimit_parse(RLIMIT_NOFILE, val, &rl) < 0)
                        log_notice("Failed to parse saved descriptor limit '%s', ignoring.", val);
                else if (int r = manager_set_saved_nofile(m, &rl); r < 0)
                        return r;
        } else if ((val = startswith(l, "previous-objective="))) {
                // The sender writes its current objective under this key, which from the reader's
                // side is the previous one.
                ManagerObjective o = manager_objective_from_string(val);
                if (o < 0)
                        log_notice("Failed to parse previous objective '%s', ignoring.", val);
                else
                        m->previous_objective = o;
        } else {
                // Timestamp keys are built from the enum names, so they are tried one by one after
                // the fixed keys.
                for (int i = 0; i < _MANAGER_TIMESTAMP_MAX; i++) {
                        auto t = static_cast<ManagerTimestamp>(i);
                        const char *rest = startswith(l, manager_timestamp_to_string(t));
                        // Both parts have to match. If one stamp's name is the beginning of
                        // another's, the shorter one fails at "-timestamp=" and the search goes
                        // on.
                        if (!rest || !(val = startswith(rest, "-timestamp=")))
                                continue;
                        DualTimestamp ts;
                        if (deserialize_dual_timestamp(val, &ts) < 0)
                                log_notice("Failed to parse %s-timestamp value '%s', ignoring.",
                                           manager_timestamp_to_string(t), val);
                        else
                                m->timestamps[t] = ts;
                        // Returns even after a bad value, since the key was recognised and must
                        // not be reported as unknown below.
                        return 0;
                }
                // Keys of earlier versions, without meaning now.
                if (!startswith(l, "kdbus-fd=") && !startswith(l, "honor-device-enumeration=") &&
                    !startswith(l, "ready-sent="))
                        log_notice("Unknown serialization item '%s', ignoring.", l);
        }
        return 0;
}

// Reads a unit name, then lets unit_deserialize_state consume that unit's lines, until the stream
// ends. One bad unit is skipped; lack of memory or a read error ends the walk.
int deserialize_units(Manager *m, FILE *f, FDSet *fds) {
        for (;;) {
                OwnedStr line;
                int r = read_stripped_line(f, LONG_LINE_MAX, line.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read serialization line: %m");
                if (r == 0)
                        return 0;
                if (isempty(line.get()))
                        continue; // a stray section end

                Unit *u = nullptr;
                // Loads the unit by name first, as its state can only be applied to an existing
                // object.
                r = manager_load_unit(m, line.get(), nullptr, nullptr, &u);
                if (r == -ENOMEM)
                        return r;
                if (r < 0)
                        log_notice_errno(r, "Failed to load unit \"%s\", skipping deserialization: %m", line.get());
                else {
                        r = unit_deserialize_state(u, f, fds);
                        if (r == -ENOMEM)
                                return r;
                        if (r < 0)
                                log_notice_errno(r, "Failed to deserialize unit \"%s\", skipping: %m", line.get());
                }
                // Reached when either loading or deserializing failed. The rest of the unit's
                // lines are still in the stream and would otherwise be taken for unit names.
                if (r < 0)
                        if (int k = unit_deserialize_state_skip(f); k < 0)
                                return k;
        }
}

} // namespace

int manager_ref_uid(Manager *m, uid_t uid, bool clean_ipc) {
        assert(m);
        return ref_id(m, uid_refs, uid, clean_ipc);
}

int manager_ref_gid(Manager *m, gid_t gid, bool clean_ipc) {
        assert(m);
        return ref_id(m, gid_refs, gid, clean_ipc);
}

// Pass destroy_now as false when the user may be referenced again shortly; the entry then waits at
// count 0 for manager_vacuum_uid_refs.
void manager_unref_uid(Manager *m, uid_t uid, bool destroy_now) {
        assert(m);
        unref_id(m, uid_refs, uid, destroy_now);
}

void manager_unref_gid(Manager *m, gid_t gid, bool destroy_now) {
        assert(m);
        unref_id(m, gid_refs, gid, destroy_now);
}

// Sweeps out entries with count 0 and cleans up IPC for those that carry the flag. Run it after
// all references have been taken again: 0x80000000 is removed and cleaned, 0x80000001 is kept.
void manager_vacuum_uid_refs_internal(Hashmap *refs, const char *what, int (*clean_ipc)(uint32_t id)) {
        assert(what);
        assert(clean_ipc);
        for (auto [key, value] : hashmap_entries<const void *, uintptr_t>(refs)) {
                if ((value & counter_mask) != 0)
                        continue;
                // The ID is worked out from the key before the entry is removed, because the
                // clean-up needs it afterwards.
                uint32_t id = id_of_key(key);
                hashmap_remove(refs, key);
                if (value & destroy_ipc_flag) {
                        log_debug("Found unreferenced %s %" PRIu32 " after reload/reexec. Cleaning up.", what, id);
                        (void) clean_ipc(id);
                }
        }
}

void manager_vacuum_uid_refs(Manager *m) {
        assert(m);
        manager_vacuum_uid_refs_internal(m->uid_refs, uid_refs.what, uid_refs.clean);
}

void manager_vacuum_gid_refs(Manager *m) {
        assert(m);
        manager_vacuum_uid_refs_internal(m->gid_refs, gid_refs.what, gid_refs.clean);
}

int manager_open_serialization(Manager *m, FILE **ret) {
        assert_se(m);
        assert(ret);
        return open_serialization_file("vexmora-state", ret);
}

// Writes the manager section, an empty line, then the units; manager_deserialize depends on this
// order. Descriptors are collected in fds, and the text refers to them, so stream and set have to
// be handed over together.
int manager_serialize(Manager *m, FILE *f, FDSet *fds, bool switching_root) {
        assert(m);
        assert(f);
        assert(fds);

        Manager *reloading = manager_reloading_start(m);
        // Captures the variable by reference and thus ends the reloading state on every return,
        // the early error returns included.
        ScopeGuard stop_reloading{[&reloading] { manager_reloading_stopp(&reloading); }};

        if (int r = serialize_manager_section(m, f, fds, switching_root); r < 0)
                return r;
        (void) fputc('\n', f);

        for (auto [name, u] : hashmap_entries<const char *, Unit *>(m->units)) {
                // The map holds a unit under each of its names. Writing it just where the key
                // equals u->id gives one section per unit, however many aliases it has.
                if (!streq(name, u->id))
                        continue; // an alias
                if (int r = unit_serialize_state(u, f, fds, switching_root); r < 0)
                        return r;
        }

        // Output is buffered, so a write error, such as a full disk, may not show before this
        // flush.
        if (int r = fflush_and_check(f); r < 0)
                return log_error_errno(r, "Failed to flush serialization: %m");
        if (int r = bus_fdset_add_all(m, fds); r < 0)
                return log_error_errno(r, "Failed to add bus sockets to serialization: %m");
        return 0;
}

// Reads the manager section line by line until deserialize_read_line returns 0, then leaves the
// rest of the stream to deserialize_units. The stream must stand at its beginning.
int manager_deserialize(Manager *m, FILE *f, FDSet *fds) {
        assert(m);
        assert(f);

        log_received_fds(fds);
        log_debug("Deserializing state...");

        Manager *reloading = manager_reloading_start(m);
        ScopeGuard stop_reloading{[&reloading] { manager_reloading_stopp(&reloading); }};

        // Lives here rather than in the item function because the decision made at the first
        // varlink line has to hold for the later ones.
        bool take_varlink_sockets = false;
        for (;;) {
                OwnedStr line;
                int r = deserialize_read_line(f, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (r = deserialize_manager_item(m, line.get(), fds, &take_varlink_sockets); r < 0)
                        return r;
        }
        return deserialize_units(m, f, fds);
}

void manager_send_reloading(Manager *m) {
        assert(m);
        (void) notify_reloading_full(nullptr);
        m->readiness_sent = false;
}

// Writes the state to a file, throws away the units, loads them afresh and reads the state back,
// all within one process. Failures up to the rewind return with the units still in place; later
// ones are logged or ignored, and the function returns 0.
int manager_reload(Manager *m) {
        assert(m);

        OwnedFile f;
        if (int r = manager_open_serialization(m, f.put()); r < 0)
                return log_error_errno(r, "Failed to create serialization file: %m");

        OwnedFDSet fds{fdset_new()};
        if (!fds)
                return log_oom();

        Manager *reloading = manager_reloading_start(m);
        ScopeGuard stop_reloading{[&reloading] { manager_reloading_stopp(&reloading); }};

        if (int r = manager_serialize(m, f.get(), fds.get(), /* switching_root= */ false); r < 0)
                return r;
        // Writing left the position at the end; without rewinding, the reader below would find
        // nothing.
        if (fseeko(f.get(), 0, SEEK_SET) < 0)
                return log_error_errno(errno, "Failed to seek to beginning of serialization: %m");

        // From here on there is no way back: the reload completes with whatever state is read.
        bus_manager_send_reloading(m, true);

        // Must come after serialization, which walks the units that are dropped here.
        manager_clear_jobs_and_units(m);
        lookup_paths_flush_generator(&m->lookup_paths);
        dynamic_user_vacuum(m, /* close_user= */ false);
        // Old counts belonged to the dropped units. The stream brings the clean-up flags back, and
        // references taken from here on count from zero.
        m->uid_refs = hashmap_free(m->uid_refs);
        m->gid_refs = hashmap_free(m->gid_refs);

        (void) manager_run_environment_generators(m);
        (void) manager_run_generators(m);

        // The generators have just run and may have produced other unit files, so the cached names
        // are dropped before units are looked up again.
        manager_free_unit_name_maps(m);

        manager_enumerate_perpetual(m);
        manager_enumerate(m);

        // Comes after enumeration, so that saved state is applied on top of what was found. An
        // error does not stop the reload, as the old units are already gone.
        if (int r = manager_deserialize(m, f.get(), fds.get()); r < 0)
                log_warning_errno(r, "Deserialization failed, proceeding anyway: %m");
        // The setup calls that follow have to come after deserialization: taking over a descriptor
        // dropped its event source, and a pair that failed to parse is closed.
        f.reset();

        (void) manager_setup_notify(m);
        (void) manager_setup_cgroups_agent(m);
        (void) manager_setup_user_lookup_fd(m);
        (void) manager_setup_handoff_timestamp_fd(m);
        (void) manager_setup_pidref_transport_fd(m);

        // The bus connections stayed open, so their subscriptions never ended.
        m->subscribed_from_serialization = strv_free(m->subscribed_from_serialization);
        m->previous_api_bus_id = VX_ID128_NULL;

        // The vacuum calls come after this, so that references taken while units get back into
        // their state are counted before anything unreferenced is cleaned up.
        manager_coldplug(m);
        dynamic_user_vacuum(m, /* close_user= */ true);
        manager_vacuum_uid_refs(m);
        manager_vacuum_gid_refs(m);
        exec_shared_runtime_vacuum(m);

        // Ended by hand, not by the guard, so that manager_ready runs outside the reloading state.
        // The guard is then disarmed, or it would end that state a second time on return.
        manager_reloading_stopp(&reloading);
        reloading = nullptr;
        stop_reloading.disarm();

        manager_ready(m);
        m->reloading_done_pending = true;
        return 0;
}
