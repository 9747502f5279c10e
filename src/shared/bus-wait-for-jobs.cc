// Following queued jobs to their JobRemoved signal, and the messages for each way a job can end.
#include "bus-wait-for-jobs.h"

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "alloc-util.h"
#include "bus-util.h"
#include "escape.h"
#include "hash-funcs.h"
#include "log.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "unit-def.h"

// One waiter for many jobs. match_job_removed() takes a path out of jobs and stores name and
// result; bus_wait_for_jobs() reports and clears them before it processes the bus again. The two
// strings have room for a single job, so that alternation must be kept. The signal handler gets
// the object's address as userdata, so the object may not move while its slots exist.
struct BusWaitForJobs {
        vx_bus *bus;
        Set *jobs; // object paths of the jobs still waited for
        // The unit and result word of the job of ours that was removed last.
        char *name;
        char *result;
        vx_bus_slot *slot_job_removed;
        vx_bus_slot *slot_disconnected;
};

namespace {

// One outcome as sent in JobRemoved. An error of 0 marks success, and check_wait_response() then
// logs the message just when success reports are asked for. Each message takes exactly one %s,
// because it is used directly as a format string.
struct JobResult {
        const char *word;
        const char *message; // %s: the unit
        int error;
};

constexpr JobResult job_results[] = {
        {"done", "Job for %s finished.", 0},
        {"skipped", "Job for %s was skipped.", 0},
        {"canceled", "Job for %s canceled.", -ECANCELED},
        {"timeout", "Job for %s timed out.", -ETIME},
        {"dependency", "A dependency job for %s failed. See 'scrivenctl -xe' for details.", -EIO},
        {"invalid", "%s is not active, cannot reload.", -ENOEXEC},
        {"assert", "Assertion failed on job for %s.", -EPROTO},
        {"unsupported", "Operation on or unit type of %s not supported on this system.", -EOPNOTSUPP},
        {"collected", "Queued job for %s was garbage collected.", -ECANCELED},
        {"once", "Unit %s was started already once and can't be started again.", -ESTALE},
        {"frozen", "Cannot perform operation on frozen unit %s.", -EDEADLK},
};

// Why a service failed, keyed by the unit's Result property and not by the job's result word. Both
// tables contain "timeout", but with separate meanings.
struct ServiceResult {
        const char *word;
        const char *explanation; // follows "failed because "
};

constexpr ServiceResult service_results[] = {
        {"resources", "of unavailable resources or another system error"},
        {"protocol", "the service did not take the steps required by its unit configuration"},
        {"timeout", "a timeout was exceeded"},
        {"exit-code", "the control process exited with error code"},
        {"signal", "a fatal signal was delivered to the control process"},
        {"core-dump", "a fatal signal was delivered causing the control process to dump core"},
        {"watchdog", "the service failed to send watchdog ping"},
        {"start-limit-hit", "start of the service was attempted too often"},
        {"oom-kill", "of an out-of-memory (OOM) situation"},
};

// Leaves the jobs set as it is, so bus_wait_for_jobs() does not take a lost connection for
// completion; its loop then ends through an error from the bus calls.
int match_disconnected(vx_bus_message *m, void *, vx_bus_error *) {
        log_warning("D-Bus connection terminated while waiting for jobs.");
        vx_bus_close(vx_bus_message_get_bus(m));
        return 0;
}

// Runs for each job the manager removes, including those of other clients. Returns 0 even after a
// parse error, which skips that signal and lets the waiting go on.
int match_job_removed(vx_bus_message *m, void *userdata, vx_bus_error *) {
        auto *d = static_cast<BusWaitForJobs *>(userdata);

        uint32_t id;
        const char *path, *unit, *result;
        if (int r = vx_bus_message_read(m, "uoss", &id, &path, &unit, &result); r < 0) {
                log_error_errno(r, "Failed to parse bus message: %m");
                return 0;
        }

        // Membership in the set decides whether the job is ours. Removing the path also lets the
        // loop in bus_wait_for_jobs() end, and found frees the stored string.
        OwnedStr found{static_cast<char *>(set_remove(d->jobs, path))};
        if (!found)
                return 0;

        // Empty strings become null, and the loop reports a job just when both fields are set.
        if (free_and_strdup(&d->name, isempty(unit) ? nullptr : unit) < 0 ||
            free_and_strdup(&d->result, isempty(result) ? nullptr : result) < 0)
                log_oom();
        return 0;
}

// Fetches the property with a blocking call. *ret is a new string that the caller frees.
int service_result_of(BusWaitForJobs *d, char **ret) {
        OwnedStr path{unit_dbus_path_from_name(d->name)};
        if (!path)
                return -ENOMEM;
        return vx_bus_get_property_string(d->bus, "org.freedesktop.vexmora1", path.get(),
                                          "org.freedesktop.vexmora1.Service", "Result", nullptr, ret);
}

// "tool" alone, or "tool" and the caller's arguments.
OwnedStr tool_prefix(const char *tool, const char *joined_args) {
        OwnedStr s{joined_args ? strjoin(tool, " ", joined_args) : strdup(tool)};
        return s;
}

// Builds the hints from the caller's own arguments: with --user and foo.service they read "vexctl
// --user status foo.service" and "scrivenctl --user -xeu foo.service". If memory runs out,
// placeholders or the bare tool names are used, so the failure is still logged.
void log_job_error_with_service_result(const char *service, const char *result, char **extra_args) {
        OwnedStr quoted{shell_maybe_quote(service, ShellQuoteFlags(0))};
        const char *q = quoted ? quoted.get() : "<service>";

        OwnedStr joined;
        const char *args = nullptr;
        if (!strv_isempty(extra_args)) {
                joined = OwnedStr{strv_join(extra_args, " ")};
                args = joined ? joined.get() : "<args>";
        }
        OwnedStr vexctl = tool_prefix("vexctl", args), scrivenctl = tool_prefix("scrivenctl", args);
        const char *v = vexctl ? vexctl.get() : "vexctl", *s = scrivenctl ? scrivenctl.get() : "scrivenctl";

        const char *explanation = nullptr;
        // A null, empty or unknown result leaves explanation null and leads to the general
        // message.
        if (!isempty(result))
                for (const ServiceResult &row : service_results)
                        if (streq(row.word, result))
                                explanation = row.explanation;

        if (explanation)
                log_error("Job for %s failed because %s.\nSee \"%s status %s\" and \"%s -xeu %s\" for details.\n",
                          service, explanation, v, q, s, q);
        else
                log_error("Job for %s failed.\nSee \"%s status %s\" and \"%s -xeu %s\" for details.\n", service, v, q,
                          s, q);

        // Starting again would run into the same limit, so the counter has to be reset first.
        if (streq_ptr(result, "start-limit-hit"))
                log_info("To force a start use \"%1$s reset-failed %2$s\"\nfollowed by \"%1$s start %2$s\" again.", v,
                         q);
}

// Turns the stored result word into a return value and, as flags allow, a message. "done" gives 0
// and "timeout" gives -ETIME, whether or not anything is logged. A word without a row gives
// -ENOMEDIUM. Expects name and result to be set.
int check_wait_response(BusWaitForJobs *d, WaitJobsFlags flags, char **extra_args) {
        const JobResult *row = nullptr;
        for (const JobResult &j : job_results)
                if (streq(j.word, d->result))
                        row = &j;

        if (row && row->error == 0) {
                if (flags & BUS_WAIT_JOBS_REPORT_SUCCESS)
                        log_info(row->message, d->name);
                return 0;
        }

        if (flags & BUS_WAIT_JOBS_REPORT_ERRORS) {
                if (row)
                        log_error(row->message, d->name);
                else if (endswith(d->name, ".service")) {
                        OwnedStr result;
                        // The property just improves the message, so failing to read it is logged
                        // at debug level and result stays null.
                        if (int r = service_result_of(d, result.put()); r < 0)
                                log_debug_errno(r, "Failed to get Result property of unit %s, ignoring: %m", d->name);
                        log_job_error_with_service_result(d->name, result.get(), extra_args);
                } else
                        log_error("Job failed. See \"scrivenctl -xe\" for details.");
        }

        if (row)
                return row->error;
        return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                               "Unexpected job result '%s' for unit '%s', assuming server side newer than us.",
                               d->result, d->name);
}

} // namespace

int bus_wait_for_jobs_new(vx_bus *bus, BusWaitForJobs **ret) {
        assert_se(bus);
        assert_se(ret);

        // Zeroed memory, so bus_wait_for_jobs_free() can clean up an object whose setup stopped
        // halfway.
        OwnedBusWaitForJobs d{static_cast<BusWaitForJobs *>(calloc(1, sizeof(BusWaitForJobs)))};
        if (!d)
                return -ENOMEM;
        // Holds its own reference, so the caller may drop the bus while the waiter lives.
        d->bus = vx_bus_ref(bus);

        // Create the waiter before queueing the first job: a job that finishes before this match
        // is in place would not be noticed, and the wait for it would not end.
        if (int r = vx_bus_match_signal_async(bus, &d->slot_job_removed, bus_manager_signal_sender(bus),
                                              "/org/freedesktop/vexmora1", "org.freedesktop.vexmora1.Manager",
                                              "JobRemoved", match_job_removed, nullptr, d.get());
            r < 0)
                return r;
        if (int r = bus_match_disconnected_async(bus, &d->slot_disconnected, match_disconnected, d.get()); r < 0)
                return r;

        *ret = TAKE_PTR(d);
        return 0;
}

BusWaitForJobs *bus_wait_for_jobs_free(BusWaitForJobs *d) {
        if (!d)
                return nullptr;
        set_free(d->jobs);
        // The slots go before the object is freed, as their callbacks have its address as
        // userdata. Null members from a failed setup are passed along too.
        vx_bus_slot_unref(d->slot_disconnected);
        vx_bus_slot_unref(d->slot_job_removed);
        vx_bus_unref(d->bus);
        free(d->name);
        free(d->result);
        free(d);
        return nullptr;
}

// The path must be the one the manager will send in JobRemoved, as the two are compared as
// strings. Add it before processing the bus again, or the signal may pass unmatched.
int bus_wait_for_jobs_add(BusWaitForJobs *d, const char *path) {
        assert_se(d);
        assert_se(path);
        return set_put_strdup(&d->jobs, path);
}

// Returns once each added job was removed, with the first failure among them. If three jobs end in
// done, timeout and canceled, the result is -ETIME, though all three are reported. An error of the
// bus itself ends the wait at once and leaves the remaining jobs in the set.
int bus_wait_for_jobs(BusWaitForJobs *d, WaitJobsFlags flags, char **extra_args) {
        assert_se(d);

        int ret = 0;
        while (!set_isempty(d->jobs)) {
                int r = vx_bus_process(d->bus, nullptr);
                // Zero means there was nothing to do, so sleep until the bus has something.
                // Otherwise go on without sleeping, as more may be queued already.
                if (r == 0)
                        r = vx_bus_wait(d->bus, UINT64_MAX);
                if (r < 0)
                        return log_error_errno(r, "Failed to wait for response: %m");

                // Unset when the last step brought no removal of a job of ours.
                if (d->name && d->result) {
                        r = check_wait_response(d, flags, extra_args);
                        if (r < 0 && ret == 0)
                                ret = r;
                        log_debug_errno(r, "Got result %s/%m for job %s.", d->result, d->name);
                }
                // Cleared on each pass, or the next unrelated message would report the same job
                // again.
                free(d->name);
                free(d->result);
                d->name = d->result = nullptr;
        }
        return ret;
}

// Waits for all jobs in the set and not just this one, so paths added earlier also count towards
// the result.
int bus_wait_for_jobs_one(BusWaitForJobs *d, const char *path, WaitJobsFlags flags, char **extra_args) {
        assert_se(d);
        if (bus_wait_for_jobs_add(d, path) < 0)
                return log_oom();
        return bus_wait_for_jobs(d, flags, extra_args);
}
