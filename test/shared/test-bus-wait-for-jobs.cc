// Waiting for jobs of the scripted manager, over its bus and over a direct connection.
#include "bus-wait-for-jobs.h"

#include <dlfcn.h>
#include <errno.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bus-message.h"
#include "log-capture.h"
#include "manager-peer.h"

namespace {

using vxtest::ManagerPeer;

// Runs the job waiter against a scripted manager and checks both the errno it returns and the text
// it logs. Tests that let a job end first script a unit with the result word its job will end
// with, then create the waiter, and only then start the job, so the waiter exists before the job
// can end. The object path that start() returns is the key under which a job is waited for. One
// test walks a table of result words, and the others cover several jobs at once, foreign jobs, an
// empty set and a lost connection.
constexpr char unit_interface[] = "org.freedesktop.vexmora1.Unit";
constexpr char service_interface[] = "org.freedesktop.vexmora1.Service";

class WaitForJobs : public vxtest::ManagerPeerTest {
      protected:
        // The job the manager queued for name; it ends with the unit's scripted result.
        std::string start(const std::string &name) {
                vx_bus_error error = {};
                OwnedBusMessage reply;
                EXPECT_GE(vx_bus_call_method(bus_.get(), "org.freedesktop.vexmora1", "/org/freedesktop/vexmora1",
                                             "org.freedesktop.vexmora1.Manager", "StartUnit", &error, reply.put(), "ss",
                                             name.c_str(), "replace"),
                          0)
                        << (error.message ?: "");
                // The error is freed only after the expectation above has streamed its message.
                vx_bus_error_free(&error);
                const char *path = nullptr;
                EXPECT_GE(vx_bus_message_read(reply.get(), "o", &path), 0);
                // The returned std::string is a copy of the path, so it stays valid when reply is
                // destroyed here. A path that is still null becomes an empty string, because
                // std::string cannot be built from a null pointer.
                return path ?: "";
        }

        // A unit whose job ends with result; a service's Result when service_result is given.
        void unit(const std::string &name, const std::string &result, const char *service_result = nullptr) {
                // Each unit scripted here reports ActiveState "failed", even when its job ends
                // with "done". Those rows still expect 0, so the expected value follows the job's
                // result word and not this state.
                std::vector<ManagerPeer::Property> p = {{unit_interface, "ActiveState", "s", "failed"}};
                // Without service_result the property is left out altogether, which is how the
                // table reaches the "Failed to get Result property" message.
                if (service_result)
                        p.emplace_back(service_interface, "Result", "s", service_result);
                ManagerPeer::set_unit(bus_.get(), name, result, "", p);
        }
};

struct ResultCase {
        const char *unit;
        const char *result;
        // It changes only the explanation in the message: the rows with result "failed" expect
        // -ENOMEDIUM whichever value stands here.
        const char *service_result; // nullptr: the unit has no Result property
        WaitJobsFlags flags;
        // Options to be repeated in the suggested command lines, such as --user; an empty list is
        // handed over as a null pointer.
        std::vector<std::string> extra_args;
        // The return value of the wait: 0, or a negative errno.
        int expected;
        std::vector<std::string> logged;
        // Pieces of text that must appear nowhere in the captured log; a part of a line is enough
        // to fail the row.
        std::vector<std::string> not_logged;
};

// Leaves out success messages, so a wait with this set stays quiet about jobs that went well apart
// from the "Got result" line.
constexpr WaitJobsFlags errors = BUS_WAIT_JOBS_REPORT_ERRORS;
// The flags steer only what is logged. A canceled job, for example, gives -ECANCELED with errors
// set and with no flag at all; only the message disappears.
constexpr WaitJobsFlags both = BUS_WAIT_JOBS_REPORT_ERRORS | BUS_WAIT_JOBS_REPORT_SUCCESS;

// Apart from the result word, the unit's type matters: a.service with "failed" and no Result logs
// that the property could not be read, while a.socket in the same situation must not mention it
// and gets the general "Job failed." text. The row with a blank in the unit name shows the
// quoting: the name gets its own double quotes inside the command, and the extra arguments stand
// between the command and its verb.
const std::vector<ResultCase> result_cases = {
        {"a.service", "done", nullptr, both, {}, 0, {"Job for a.service finished."}, {}},
        {"a.service", "done", nullptr, WaitJobsFlags(0), {}, 0, {}, {"finished"}},
        {"a.service", "skipped", nullptr, both, {}, 0, {"Job for a.service was skipped."}, {}},
        {"a.service", "canceled", nullptr, errors, {}, -ECANCELED, {"Job for a.service canceled."}, {}},
        {"a.service", "canceled", nullptr, WaitJobsFlags(0), {}, -ECANCELED, {}, {"canceled."}},
        {"a.service", "timeout", nullptr, errors, {}, -ETIME, {"Job for a.service timed out."}, {}},
        {"a.service",
         "dependency",
         nullptr,
         errors,
         {},
         -EIO,
         {"A dependency job for a.service failed. See 'scrivenctl -xe' for details."},
         {}},
        {"a.service", "invalid", nullptr, errors, {}, -ENOEXEC, {"a.service is not active, cannot reload."}, {}},
        {"a.service", "assert", nullptr, errors, {}, -EPROTO, {"Assertion failed on job for a.service."}, {}},
        {"a.service",
         "unsupported",
         nullptr,
         errors,
         {},
         -EOPNOTSUPP,
         {"Operation on or unit type of a.service not supported on this system."},
         {}},
        {"a.service",
         "collected",
         nullptr,
         errors,
         {},
         -ECANCELED,
         {"Queued job for a.service was garbage collected."},
         {}},
        {"a.service",
         "once",
         nullptr,
         errors,
         {},
         -ESTALE,
         {"Unit a.service was started already once and can't be started again."},
         {}},
        {"a.service",
         "frozen",
         nullptr,
         errors,
         {},
         -EDEADLK,
         {"Cannot perform operation on frozen unit a.service."},
         {}},
        {"a.service",
         "failed",
         "exit-code",
         errors,
         {},
         -ENOMEDIUM,
         {"Job for a.service failed because the control process exited with error code.\n"
          "See \"vexctl status a.service\" and \"scrivenctl -xeu a.service\" for details.",
          "Unexpected job result 'failed' for unit 'a.service', assuming server side newer than us."},
         {"To force a start"}},
        {"a.service",
         "failed",
         "start-limit-hit",
         errors,
         {},
         -ENOMEDIUM,
         {"Job for a.service failed because start of the service was attempted too often.\n",
          "To force a start use \"vexctl reset-failed a.service\"\nfollowed by \"vexctl start a.service\" again."},
         {}},
        {"a.service",
         "failed",
         "oom-kill",
         errors,
         {},
         -ENOMEDIUM,
         {"Job for a.service failed because of an out-of-memory (OOM) situation.\n"},
         {}},
        // An unknown service result, and none at all, give the message without an explanation.
        {"a.service",
         "failed",
         "mystery",
         errors,
         {},
         -ENOMEDIUM,
         {"Job for a.service failed.\nSee \"vexctl status"},
         {}},
        {"a.service",
         "failed",
         nullptr,
         errors,
         {},
         -ENOMEDIUM,
         {"Failed to get Result property of unit a.service, ignoring", "Job for a.service failed.\nSee"},
         {}},
        {"a.socket",
         "failed",
         nullptr,
         errors,
         {},
         -ENOMEDIUM,
         {"Job failed. See \"scrivenctl -xe\" for details."},
         {"Failed to get Result property"}},
        // A word of a newer manager counts as failure.
        {"a.socket", "exploded", nullptr, errors, {}, -ENOMEDIUM, {"Unexpected job result 'exploded'"}, {}},
        {"with blank.service",
         "failed",
         "start-limit-hit",
         errors,
         {"--user", "-H", "host"},
         -ENOMEDIUM,
         {"Job for with blank.service failed because start of the service was attempted too often.\n"
          "See \"vexctl --user -H host status \"with blank.service\"\" and "
          "\"scrivenctl --user -H host -xeu \"with blank.service\"\" for details.",
          "To force a start use \"vexctl --user -H host reset-failed \"with blank.service\"\"\n"
          "followed by \"vexctl --user -H host start \"with blank.service\"\" again."},
         {}},
};

// The rows share one connection and mostly one unit name, so each row scripts the unit again
// before it starts a job.
TEST_P(WaitForJobs, ResultWordsGiveMessagesAndErrors) {
        for (const ResultCase &c : result_cases) {
                SCOPED_TRACE(std::string(c.unit) + " " + c.result + " " + (c.service_result ?: "(no Result)"));
                unit(c.unit, c.result, c.service_result);

                // A new waiter for each row keeps the result of one row from reaching the next.
                OwnedBusWaitForJobs d;
                ASSERT_EQ(bus_wait_for_jobs_new(bus_.get(), d.put()), 0);
                std::string job = start(c.unit);
                // The entries point into the strings of c.extra_args, which outlive the call. The
                // const_cast is there only because the parameter takes non-const pointers.
                std::vector<char *> args;
                for (const std::string &a : c.extra_args)
                        args.push_back(const_cast<char *>(a.c_str()));
                // The array is read up to a null entry, so {"--user", "-H", "host"} is passed as
                // four pointers.
                args.push_back(nullptr);

                // No row expects 1, so a value that was never assigned cannot pass for a result.
                int r = 1;
                std::string log = vxtest::capture_log([&] {
                        // Takes the job path and waits for it in a single call, unlike the tests
                        // below, which add jobs first and then wait for the set.
                        r = bus_wait_for_jobs_one(d.get(), job.c_str(), c.flags,
                                                  c.extra_args.empty() ? nullptr : args.data());
                });
                EXPECT_EQ(r, c.expected);
                for (const std::string &s : c.logged)
                        EXPECT_LOGGED(log, s);
                for (const std::string &s : c.not_logged)
                        EXPECT_EQ(log.find(s), std::string::npos) << log;
        }
}

// Both failures are reported; the first one decides what the caller gets.
TEST_P(WaitForJobs, FirstFailureWins) {
        unit("a.service", "timeout");
        unit("b.service", "dependency");
        unit("c.service", "done");

        OwnedBusWaitForJobs d;
        ASSERT_EQ(bus_wait_for_jobs_new(bus_.get(), d.put()), 0);
        // The jobs are started and added in this order, and a return of 1 says that the path was
        // new to the set.
        for (const char *name : {"a.service", "b.service", "c.service"})
                EXPECT_EQ(bus_wait_for_jobs_add(d.get(), start(name).c_str()), 1);

        int r = 1;
        std::string log = vxtest::capture_log([&] { r = bus_wait_for_jobs(d.get(), errors, nullptr); });
        // The timeout of a.service gives -ETIME; the -EIO that the dependency failure of b.service
        // would give alone does not replace it.
        EXPECT_EQ(r, -ETIME);
        EXPECT_LOGGED(log, "Job for a.service timed out.");
        EXPECT_LOGGED(log, "A dependency job for b.service failed.");
        // The third job is still handled after two failures, and this line appears although the
        // flags ask for errors only.
        EXPECT_LOGGED(log, "Got result done/Success for job c.service.");
}

// Jobs of others end without a word; one path added twice is waited for once.
TEST_P(WaitForJobs, OnlyOwnJobsCount) {
        // If this job were counted, the wait would return -ETIME instead of 0, so the scripted
        // failure makes the mix-up visible.
        unit("theirs.service", "timeout");
        unit("ours.service", "done");

        OwnedBusWaitForJobs d;
        ASSERT_EQ(bus_wait_for_jobs_new(bus_.get(), d.put()), 0);
        (void) start("theirs.service");
        std::string job = start("ours.service");
        EXPECT_EQ(bus_wait_for_jobs_add(d.get(), job.c_str()), 1);
        // Adding a known path again is no error: it returns 0 and leaves the set as it was.
        EXPECT_EQ(bus_wait_for_jobs_add(d.get(), job.c_str()), 0);

        int r = 1;
        std::string log = vxtest::capture_log([&] { r = bus_wait_for_jobs(d.get(), both, nullptr); });
        EXPECT_EQ(r, 0);
        EXPECT_LOGGED(log, "Job for ours.service finished.");
        EXPECT_EQ(log.find("theirs.service"), std::string::npos) << log;
}

// Nothing to wait for needs no connection.
TEST_P(WaitForJobs, EmptySetReturnsAtOnce) {
        OwnedBusWaitForJobs d;
        ASSERT_EQ(bus_wait_for_jobs_new(bus_.get(), d.put()), 0);
        // The waiter is created while the bus is still open, and the close comes before the wait.
        // With a job in the set, a lost connection is an error, as the next test shows.
        vx_bus_close(bus_.get());
        EXPECT_EQ(bus_wait_for_jobs(d.get(), both, nullptr), 0);
}

// A job that never ends while the connection goes: the wait fails instead of hanging.
TEST_P(WaitForJobs, LostConnectionEndsTheWait) {
        OwnedBusWaitForJobs d;
        ASSERT_EQ(bus_wait_for_jobs_new(bus_.get(), d.put()), 0);
        // No StartUnit call stands behind this path, so no result for it will arrive.
        EXPECT_EQ(bus_wait_for_jobs_add(d.get(), "/org/freedesktop/vexmora1/job/999"), 1);
        sync();
        lose_connection();

        // Starts at 0, unlike the other tests, because here success is the wrong answer.
        int r = 0;
        std::string log = vxtest::capture_log([&] { r = bus_wait_for_jobs(d.get(), both, nullptr); });
        EXPECT_EQ(r, -ECONNRESET);
        EXPECT_LOGGED(log, "D-Bus connection terminated while waiting for jobs.");
        // The text after the colon is left open, so only the fixed part of the message is
        // compared.
        EXPECT_LOGGED(log, "Failed to wait for response: ");
}

// The TEST_P bodies above run only through this instantiation, which supplies their parameter.
INSTANTIATE_MANAGER_PEER_TEST(WaitForJobs);

TEST(WaitForJobsInterface, Exported) {
        // dlsym() searches the dynamic symbols at run time, so a function hidden by its visibility
        // gives null here.
        for (const char *name : {"bus_wait_for_jobs_new", "bus_wait_for_jobs_free", "bus_wait_for_jobs_add",
                                 "bus_wait_for_jobs", "bus_wait_for_jobs_one"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
