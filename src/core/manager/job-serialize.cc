// Installed jobs across a reload or re-execution: their keys inside their unit's section, installation
// of a read job without any merging, and the re-arming of its queues and time-out at coldplug.
#include <errno.h>
#include <inttypes.h>

#include <algorithm>

#include "activation-details.h"
#include "alloc-util.h"
#include "job.h"
#include "log.h"
#include "manager-bus.h"
#include "manager-internal.h"
#include "manager.h"
#include "parse-util.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"

namespace {

// "no" never clears a flag: a job merged from a "yes" stays so.
void deserialize_flag(const char *value, const char *what, bool *flag) {
        // A value that does not parse is logged and leaves the flag as it stands, so one bad line
        // costs the job nothing else.
        int b = parse_boolean(value);
        if (b < 0)
                log_debug("Failed to parse job %s flag: %s", what, value);
        else
                *flag = *flag || b;
}

} // namespace

// Writes the job as key=value lines closed by an empty line, in the spelling that
// job_deserialize() matches: a key changed here has to change there too.
int job_serialize(Job *j, FILE *f) {
        assert(j);
        assert(f);
        (void) serialize_item_format(f, "job-id", "%" PRIu32, j->id);
        (void) serialize_item(f, "job-type", job_type_to_string(j->type));
        (void) serialize_item(f, "job-state", job_state_to_string(j->state));
        (void) serialize_item(f, "job-irreversible", yes_no(j->irreversible));
        (void) serialize_item(f, "job-sent-dbus-new-signal", yes_no(j->sent_dbus_new_signal));
        (void) serialize_item(f, "job-ignore-order", yes_no(j->ignore_order));
        // A stamp of 0 means that the wait has not been timed yet. It is left out, so the reader's
        // field keeps its zero, which job_coldplug() takes to mean that there is no time-out to
        // re-arm.
        if (j->begin_usec > 0)
                (void) serialize_usec(f, "job-begin", j->begin_usec);
        if (j->begin_running_usec > 0)
                (void) serialize_usec(f, "job-begin-running", j->begin_running_usec);
        (void) bus_track_serialize(j->bus_track, f, "subscribed");
        if (j->activation_details)
                (void) activation_details_serialize(j->activation_details, f);
        (void) fputc('\n', f);
        return 0;
}

int job_deserialize(Job *j, FILE *f) {
        assert(j);
        assert(f);
        // Reads on until deserialize_read_line() yields 0 at the end of the record. An unknown key
        // or a bad value is logged and passed over; a read error, or no memory for a subscriber,
        // ends the call with the fields read so far left in j.
        for (;;) {
                OwnedStr line;
                int r = deserialize_read_line(f, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;

                char *l = line.get();
                // Splits the line in place at its first '=': "job-type=start" gives the key
                // "job-type" and the value "start", and a later '=' stays in the value. A line
                // without one gets an empty value.
                char *v = strchr(l, '=');
                if (v)
                        *v++ = 0;
                const char *value = v ?: "";

                if (streq(l, "job-id")) {
                        unsigned id;
                        // Parsed into a local, so that a bad number leaves j->id alone. An id that
                        // is still 0 makes job_install_deserialized() draw a new one.
                        if (safe_atou(value, &id) < 0)
                                log_debug("Failed to parse job id value: %s", value);
                        else
                                j->id = id;
                } else if (streq(l, "job-type")) {
                        JobType t = job_type_from_string(value);
                        // A refused type leaves j->type as it was. For a job fresh from
                        // job_new_raw() that is _JOB_TYPE_INVALID, which
                        // job_install_deserialized() then turns down with -EINVAL.
                        if (t < 0)
                                log_debug("Failed to parse job type: %s", value);
                        else if (t >= _JOB_TYPE_MAX_IN_TRANSACTION)
                                log_debug("Cannot deserialize job of type: %s", value);
                        else
                                j->type = t;
                } else if (streq(l, "job-state")) {
                        // The job is not installed yet, so job_set_state() changes the field but
                        // no counter; job_install_deserialized() makes up for that.
                        JobState s = job_state_from_string(value);
                        if (s < 0)
                                log_debug("Failed to parse job state: %s", value);
                        else
                                job_set_state(j, s);
                } else if (streq(l, "job-irreversible")) {
                        // deserialize_flag() ors into what it is given, so the local has to start
                        // from the job's present value.
                        bool b = j->irreversible;
                        deserialize_flag(value, "irreversible", &b);
                        j->irreversible = b;
                } else if (streq(l, "job-sent-dbus-new-signal")) {
                        bool b = j->sent_dbus_new_signal;
                        deserialize_flag(value, "sent_dbus_new_signal", &b);
                        j->sent_dbus_new_signal = b;
                } else if (streq(l, "job-ignore-order")) {
                        bool b = j->ignore_order;
                        deserialize_flag(value, "ignore_order", &b);
                        j->ignore_order = b;
                } else if (streq(l, "job-begin"))
                        (void) deserialize_usec(value, &j->begin_usec);
                else if (streq(l, "job-begin-running"))
                        (void) deserialize_usec(value, &j->begin_running_usec);
                else if (streq(l, "subscribed")) {
                        // The key may come once per client: each line appends to the list instead
                        // of replacing it.
                        if (strv_extend(&j->deserialized_clients, value) < 0)
                                return log_oom();
                } else if (startswith(l, "activation-details")) {
                        // Matched by prefix, so the whole key is handed on along with the value.
                        if (activation_details_deserialize(l, value, &j->activation_details) < 0)
                                log_debug("Failed to parse job ActivationDetails element: %s", value);
                } else
                        log_debug("Unknown job serialization key: %s", l);
        }
}

// Puts a job that was read back on its unit. Everything that can fail comes before the slot, the
// installed flag and the counter are touched, so after an error the job is still uninstalled and
// its unit unchanged.
int job_install_deserialized(Job *j) {
        assert(j);
        assert(j->manager);
        assert(!j->installed);
        Unit *u = j->unit;

        if (j->type < 0 || j->type >= _JOB_TYPE_MAX_IN_TRANSACTION) {
                log_unit_debug(u, "Invalid job type %s in deserialization.", job_type_to_string(j->type) ?: "n/a");
                return -EINVAL;
        }

        // A unit has one slot for a nop job and one for all other types, so a nop can sit beside a
        // real job.
        Job **slot = j->type == JOB_NOP ? &u->nop_job : &u->job;
        // job_install() would merge or cancel here; a job read back gives way to the one already
        // present.
        if (*slot) {
                log_unit_debug(u, "Unit already has a job installed. Not installing deserialized job.");
                return -EEXIST;
        }

        if (j->id == 0)
                j->id = manager_next_job_id(j->manager);

        // The id is claimed in the manager's table first. A duplicate id gives -EEXIST, and the
        // job that holds it stays.
        int r = hashmap_ensure_put(&j->manager->jobs, nullptr, job_key(j->id), j);
        if (r == -EEXIST) {
                log_unit_debug(u, "Job ID %" PRIu32 " already used, cannot deserialize job.", j->id);
                return r;
        }
        if (r < 0)
                return log_unit_debug_errno(u, r, "Failed to insert job into jobs hash table: %m");

        *slot = j;
        j->installed = true;
        // The state was set before the job was installed, so a running job is counted here.
        // Without this, job_set_state() would later lower a counter that was never raised.
        if (j->state == JOB_RUNNING)
                j->manager->n_running_jobs++;
        log_unit_debug(u, "Reinstalled deserialized job %s/%s as %" PRIu32, u->id, job_type_to_string(j->type), j->id);
        return 0;
}

int job_coldplug(Job *j) {
        assert(j);

        (void) bus_job_coldplug_bus_track(j);

        // A running job is not queued again: its unit's operation is already under way, and
        // job_run_and_invalidate() would pass over it anyway.
        if (j->state == JOB_WAITING)
                job_add_to_run_queue(j);
        job_add_to_gc_queue(j);

        // Without a begin stamp no wait was ever timed, so no timer is set up.
        if (j->begin_usec == 0)
                return 0;

        Unit *u = j->unit;
        // The earlier of the two deadlines counts. A wait begun at 10 s with a limit of 90 s ends
        // at 100 s; if running began at 40 s with a limit of 30 s, the timer is set for 70 s. The
        // stamps are CLOCK_MONOTONIC, which a re-execution does not reset, so time already spent
        // still counts.
        usec_t deadline = usec_add(j->begin_usec, u->job_timeout);
        if (timestamp_is_set(j->begin_running_usec))
                deadline = std::min(deadline, usec_add(j->begin_running_usec, u->job_running_timeout));
        // Neither limit is finite: the job may take as long as it likes.
        if (deadline == USEC_INFINITY)
                return 0;

        // A timer the job may already hold is dropped first, since the next call stores a new one
        // in the same field.
        j->timer_event_source = vx_event_source_disable_unref(j->timer_event_source);
        int r = vx_event_add_time(j->manager->event_loop, &j->timer_event_source, CLOCK_MONOTONIC, deadline, 0,
                                  job_dispatch_timer, j);
        if (r < 0)
                return log_debug_errno(r, "Failed to restart timeout for job: %m");
        (void) vx_event_source_set_description(j->timer_event_source, "job-timeout");
        return 0;
}
