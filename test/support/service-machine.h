// Real service units on a real manager: unit files written to a scratch directory and loaded, jobs run
// through the manager's loop, processes started through the executor in the test's scratch cgroup. Make
// one inside run_in_cgroup_sandbox(). What the loop logs is kept, so that a test can read the sequence of
// state changes a unit went through.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "cgroup.h"
#include "event-run.h"
#include "fd-util.h"
#include "files.h"
#include "job.h"
#include "log-capture.h"
#include "manager.h"
#include "sandbox.h"
#include "service.h"
#include "socket.h"
#include "temp-dir.h"
#include "unit-search-path.h"

namespace vxtest {

struct ServiceMachine {
        // Signals, cgroups and the SIGCHLD source, without generators or the bus.
        static constexpr auto kFlags = MANAGER_TEST_RUN_GENERATORS;

        TempDir scratch{"vx-service-machine"};
        std::string dir = scratch / "units";
        Manager *m = nullptr;
        std::string log;
        std::vector<Service *> services;

        explicit ServiceMachine(const char *executor) {
                std::filesystem::create_directories(dir);
                EXPECT_EQ(setenv("VEXMORA_EXECUTOR_PATH", executor, 1), 0);
                EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kFlags, &m), 0);
                if (!m)
                        return;
                m->test_run = ManagerTestRunFlags(0);
                EXPECT_EQ(manager_setup_notify(m), 0);
                m->test_run = kFlags;
                EXPECT_EQ(set_unit_search_path(m, dir), 0);
        }
        // What the services left running is killed, so that their cgroups can go.
        ~ServiceMachine() {
                for (Service *s : services)
                        kill_cgroup(s);
                manager_free(m);
        }
        ServiceMachine(const ServiceMachine &) = delete;
        ServiceMachine &operator=(const ServiceMachine &) = delete;

        // The manager's state prefix on a tmpfs of the scratch directory holding "vxdata/file", for the
        // cleaning tests; read-only when removals are to fail. Returns the prefix. Needs a private mount
        // namespace.
        std::string scratch_state_prefix(bool read_only) {
                std::string state = scratch / "state";
                mkdir_mount_tmpfs(state);
                EXPECT_EQ(mkdir((state + "/vxdata").c_str(), 0755), 0);
                write_file(state + "/vxdata/file", "x");
                if (read_only) {
                        EXPECT_EQ(mount(nullptr, state.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
                }
                free(m->directory_prefixes[EXEC_DIRECTORY_STATE]);
                m->directory_prefixes[EXEC_DIRECTORY_STATE] = strdup(state.c_str());
                return state;
        }

        // Writes name with the [Service] lines (and DefaultDependencies=no) and loads it.
        Service *load(const char *name, const std::string &service) {
                write_file(dir + "/" + name, "[Unit]\nDefaultDependencies=no\n[Service]\n" + service);
                Unit *u = nullptr;
                log += capture_log([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                EXPECT_NE(u, nullptr);
                if (u) {
                        EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
                        services.push_back(reinterpret_cast<Service *>(u));
                }
                return reinterpret_cast<Service *>(u);
        }

        // Queues a job for the unit: the request's result.
        int job(Unit *u, JobType type, JobMode mode = JOB_REPLACE) {
                vx_bus_error error = {};
                BusErrorGuard error_guard{&error};
                int r = 0;
                log += capture_log([&] {
                        r = manager_add_job_full(m, type, u, mode, TransactionAddFlags(0), nullptr, &error, nullptr);
                });
                return r;
        }
        int job(Service *s, JobType type, JobMode mode = JOB_REPLACE) { return job(&s->meta, type, mode); }

        // Loads name as load() does and runs the loop until its start job is done: the service, or nullptr
        // when it did not load or the start was refused.
        Service *run_start(const char *name, const std::string &service) {
                Service *s = load(name, service);
                if (!s)
                        return nullptr;
                if (int r = job(s, JOB_START); r != 0) {
                        ADD_FAILURE() << name << ": start refused: " << strerror(-r) << "\n" << log;
                        return nullptr;
                }
                run_until([&] { return !s->meta.job; });
                return s;
        }

        // Writes the socket unit name as text and loads it: the socket, else nullptr.
        Socket *load_socket(const char *name, const std::string &text) {
                write_file(dir + "/" + name, text);
                Unit *u = nullptr;
                call([&] {
                        EXPECT_GE(manager_load_unit_prepare(m, name, nullptr, nullptr, &u), 0);
                        manager_dispatch_load_queue(m);
                });
                if (!u || u->load_state != UNIT_LOADED) {
                        ADD_FAILURE() << name << " did not load\n" << log;
                        return nullptr;
                }
                return SOCKET(u);
        }

        // Writes the socket unit name as text, loads and starts it: the socket once it listens, else nullptr.
        Socket *start_socket(const char *name, const std::string &text, usec_t timeout = 10 * USEC_PER_SEC) {
                Socket *s = load_socket(name, text);
                if (!s)
                        return nullptr;
                EXPECT_GE(job(&s->meta, JOB_START), 0);
                run_until([&] { return s->state == SOCKET_LISTENING; }, timeout);
                EXPECT_EQ(s->state, SOCKET_LISTENING) << log;
                return s->state == SOCKET_LISTENING ? s : nullptr;
        }

        // Connects to the listening stream socket s at path and runs the loop until the one connection it
        // accepted has ended.
        void serve_one_connection(Socket *s, const std::string &path, usec_t timeout = 10 * USEC_PER_SEC) {
                OwnedFd client{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                ASSERT_TRUE(client);
                sockaddr_un a = {};
                a.sun_family = AF_UNIX;
                strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
                ASSERT_EQ(connect(client.get(), reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0) << strerror(errno);
                run_until(
                        [&] {
                                manager_dispatch_release_resources_queue(m);
                                return s->n_accepted == 1 && s->n_connections == 0;
                        },
                        timeout);
                EXPECT_EQ(s->n_connections, 0u) << log;
        }

        // Runs the loop until done() holds, keeping the log.
        void run_until(const std::function<bool()> &done, usec_t timeout = 10 * USEC_PER_SEC) {
                log += capture_log([&] { run_event_until(m->event_loop, done, timeout); });
        }
        void run_until_state(Service *s, ServiceState state, usec_t timeout = 10 * USEC_PER_SEC) {
                run_until([&] { return s->state == state; }, timeout);
                EXPECT_EQ(s->state, state) << log;
        }
        // Calls fn with the log kept.
        void call(const std::function<void()> &fn) { log += capture_log(fn); }

        static void kill_cgroup(Service *s) {
                CGroupRuntime *crt = unit_get_cgroup_runtime(&s->meta);
                if (!crt || !crt->cgroup_path)
                        return;
                std::string base = std::string("/sys/fs/cgroup") + crt->cgroup_path;
                if (access((base + "/cgroup.kill").c_str(), F_OK) < 0)
                        return;
                write_file(base + "/cgroup.kill", "1");
                for (int i = 0; i < 500; i++) {
                        if (read_file(base + "/cgroup.events").find("populated 0") != std::string::npos)
                                return;
                        usleep(10000);
                }
                ADD_FAILURE() << "processes of " << s->meta.id << " did not end";
        }

        // The "a -> b" of each state change of the unit, in order.
        std::vector<std::string> changes(const Service *s) const {
                std::vector<std::string> out;
                std::string prefix = std::string(s->meta.id) + ": Changed ";
                for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos;) {
                        at += prefix.size();
                        size_t end = log.find('\n', at);
                        out.push_back(log.substr(at, end - at));
                }
                return out;
        }
        // The states in order of the unit's changes, starting with the first one's origin.
        std::vector<std::string> states(const Service *s) const {
                std::vector<std::string> out;
                for (const std::string &c : changes(s)) {
                        size_t arrow = c.find(" -> ");
                        if (out.empty())
                                out.push_back(c.substr(0, arrow));
                        out.push_back(c.substr(arrow + 4));
                }
                return out;
        }
};

// A process of the test, in none of the units' cgroups, that waits to be killed; the manager reaps it.
inline pid_t sleeping_child() {
        pid_t p = fork();
        if (p == 0) {
                // The manager blocks the signals it reads through its signalfd.
                sigset_t none;
                sigemptyset(&none);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                for (;;)
                        pause();
        }
        return p;
}

} // namespace vxtest
