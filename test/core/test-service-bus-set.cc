// The settings a transient service takes over the bus: the lines written and the values stored, the
// refusals (the same in checking and applying calls), what a loaded service still takes, the extra
// descriptors' limit, and the lines read back by the loader after a reload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "bus-message.h"
#include "bus-settings.h"
#include "cgroup-sandbox.h"
#include "exit-status.h"
#include "log-capture.h"
#include "open-file.h"
#include "service-bus.h"
#include "service.h"
#include "string-util.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "vx-bus-private.h"

namespace {

using vxtest::boolean;
using vxtest::custom;
using vxtest::i32;
using vxtest::Prop;
using vxtest::str;
using vxtest::u32;
using vxtest::u64;
using vxtest::value_of;

Prop exit_statuses(const char *name, std::vector<int32_t> codes, std::vector<int32_t> signals) {
        return custom(name, "(aiai)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'r', "aiai"), 0);
                ASSERT_GE(vx_bus_message_append_array(m, 'i', codes.data(), codes.size() * sizeof(int32_t)), 0);
                ASSERT_GE(vx_bus_message_append_array(m, 'i', signals.data(), signals.size() * sizeof(int32_t)), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

struct OpenFileEntry {
        std::string path, fdname;
        uint64_t flags;
};
Prop open_files(std::vector<OpenFileEntry> l) {
        return custom("OpenFile", "a(sst)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(sst)"), 0);
                for (const OpenFileEntry &e : l)
                        ASSERT_GE(vx_bus_message_append(m, "(sst)", e.path.c_str(), e.fdname.c_str(), e.flags), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

Prop exec_start(std::string path, std::vector<std::string> argv) {
        return custom("ExecStart", "a(sasb)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(sasb)"), 0);
                ASSERT_GE(vx_bus_message_open_container(m, 'r', "sasb"), 0);
                ASSERT_GE(vx_bus_message_append(m, "s", path.c_str()), 0);
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "s"), 0);
                for (const std::string &a : argv)
                        ASSERT_GE(vx_bus_message_append(m, "s", a.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
                ASSERT_GE(vx_bus_message_append(m, "b", 0), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("service-bus-set") {}

        // One property through the service type's hook: its result, and on failure the error's text.
        static int set(Unit *u, const Prop &p, UnitWriteFlags flags = UNIT_RUNTIME, std::string *err = nullptr) {
                return set_one([u](const char *name, vx_bus_message *m, UnitWriteFlags f,
                                   vx_bus_error *e) { return bus_service_set_property(u, name, m, f, e); },
                               p, flags, err);
        }
};

struct Written {
        Prop prop;
        std::string lines; // what the call appends to the file
        std::function<void(const Service *)> check = nullptr;
};

// In order on one service being created: each call appends exactly its lines and stores what it should,
// the execution, kill and resource-control settings included.
TEST(ServiceSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        const std::string run = t.m->directory_prefixes[EXEC_DIRECTORY_RUNTIME];
        const std::vector<Written> rows = {
                {str("Type", "notify"), "Type=notify\n", [](const Service *s) { EXPECT_EQ(s->type, SERVICE_NOTIFY); }},
                {str("ExitType", "cgroup"), "ExitType=cgroup\n"},
                {str("OOMPolicy", "kill"), "OOMPolicy=kill\n"},
                {str("NotifyAccess", "all"), "NotifyAccess=all\n"},
                {str("Restart", "on-failure"), "Restart=on-failure\n"},
                {str("RestartMode", "direct"), "RestartMode=direct\n"},
                {boolean("RemainAfterExit", true), "RemainAfterExit=yes\n",
                 [](const Service *s) { EXPECT_TRUE(s->remain_after_exit); }},
                {u64("RestartUSec", 0), "RestartSec=0\n", [](const Service *s) { EXPECT_EQ(s->restart_usec, 0u); }},
                {u64("TimeoutStartUSec", 1500), "TimeoutStartSec=1.500ms\n",
                 [](const Service *s) { EXPECT_TRUE(s->start_timeout_defined); }},
                {u64("TimeoutAbortUSec", 3 * USEC_PER_SEC), "TimeoutAbortSec=3s\n",
                 [](const Service *s) {
                         EXPECT_TRUE(s->timeout_abort_set);
                         EXPECT_EQ(s->timeout_abort_usec, 3 * USEC_PER_SEC);
                 }},
                // The loader reads 0 as no time-out, and so is it stored.
                {u64("TimeoutStopUSec", 0), "TimeoutStopSec=0\n",
                 [](const Service *s) { EXPECT_EQ(s->timeout_stop_usec, USEC_INFINITY); }},
                {u32("RestartSteps", 4), "RestartSteps=4\n"},
                {u32("FileDescriptorStoreMax", 7), "FileDescriptorStoreMax=7\n"},
                {str("TimeoutStopFailureMode", "abort"), "TimeoutStopFailureMode=abort\n"},
                {str("FileDescriptorStorePreserve", "yes"), "FileDescriptorStorePreserve=yes\n"},
                {str("USBFunctionStrings", "/srv/usb"), "USBFunctionStrings=/srv/usb\n"},
                {exit_statuses("SuccessExitStatus", {3, 7}, {SIGUSR1}),
                 "SuccessExitStatus=3\nSuccessExitStatus=7\n"
                 "SuccessExitStatus=USR1\n",
                 [](const Service *s) { EXPECT_TRUE(exit_status_set_test(&s->success_status, CLD_KILLED, SIGUSR1)); }},
                {str("PIDFile", "box.pid"), "PIDFile=" + run + "/box.pid\n"},
                {str("PIDFile", "/var/run//box/x.pid"), "PIDFile=/run/box/x.pid\n",
                 [](const Service *s) { EXPECT_STREQ(s->pid_file, "/run/box/x.pid"); }},
                {str("PIDFile", "/run/a%n.pid"), "PIDFile=/run/a%%n.pid\n"},
                {str("PIDFile", ""), "PIDFile=\n", [](const Service *s) { EXPECT_EQ(s->pid_file, nullptr); }},
                {str("BusName", "org.example.Box"), "BusName=org.example.Box\n"},
                {i32("ReloadSignal", SIGUSR2), "ReloadSignal=USR2\n",
                 [](const Service *s) { EXPECT_EQ(s->reload_signal, SIGUSR2); }},
                {open_files({{"/srv/a", "", 0}, {"/srv/b:c", "log", 1}}),
                 "OpenFile=/srv/a\nOpenFile=/srv/b\\x3ac:log:read-only\n",
                 [](const Service *s) {
                         // An empty name is the file's name, as the loader reads it.
                         EXPECT_STREQ(s->open_files->fdname, "a");
                         ASSERT_NE(s->open_files, nullptr);
                         ASSERT_NE(s->open_files->next, nullptr);
                         EXPECT_STREQ(s->open_files->next->fdname, "log");
                         EXPECT_EQ(s->open_files->next->prev, s->open_files);
                 }},
                {exec_start("/bin/true", {"true", "x"}), "ExecStart=\nExecStart=@/bin/true \"true\" \"x\"\n"},
                // Handed on to the execution, kill and resource-control settings.
                {str("User", "daemon"), "User=daemon\n"},
                {str("KillMode", "mixed"), "KillMode=mixed\n"},
                {u64("CPUWeight", 50), "CPUWeight=50\n",
                 [](const Service *s) { EXPECT_EQ(s->cgroup_context.cpu_weight, 50u); }},
        };
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                std::string before = Machine::transient_file(u);
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                std::string header = before.find("[Service]\n") == std::string::npos ? "[Service]\n" : "";
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                if (w.check)
                        w.check(SERVICE(u));
        }
}

// The legacy directory is noted once, by the applying call only.
TEST(ServiceSetProperties, PIDFileBelowVarRunNoticedOnce) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        const std::string notice = "Transient unit's PIDFile= property references path below legacy directory "
                                   "/var/run, updating /var/run/box.pid";
        std::string log = vxtest::capture_log(
                [&] { ASSERT_EQ(Machine::set(u, str("PIDFile", "/var/run/box.pid"), UnitWriteFlags(0)), 1); });
        EXPECT_EQ(log.find(notice), std::string::npos) << log;
        log = vxtest::capture_log([&] { ASSERT_EQ(Machine::set(u, str("PIDFile", "/var/run/box.pid")), 1); });
        size_t at = log.find(notice);
        ASSERT_NE(at, std::string::npos) << log;
        EXPECT_EQ(log.find(notice, at + 1), std::string::npos) << log;
        EXPECT_NE(log.find("/run/box.pid; please update client accordingly."), std::string::npos) << log;
        EXPECT_STREQ(SERVICE(u)->pid_file, "/run/box.pid");
}

struct Refused {
        Prop prop;
        std::string text;
        int r = -EINVAL;
};

TEST(ServiceSetProperties, RefusalsAreTheSameWhenCheckingAndApplying) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        const std::vector<Refused> rows = {
                {str("Type", "bogus"), "Invalid Type setting: bogus"},
                {str("Restart", "sometimes"), "Invalid Restart setting: sometimes"},
                {str("NotifyAccess", "everyone"), "Invalid NotifyAccess setting: everyone"},
                {i32("ReloadSignal", 0), "Invalid ReloadSignal setting: 0"},
                {i32("ReloadSignal", 65), "Invalid ReloadSignal setting: 65"},
                {str("BusName", "org..x"), "Invalid BusName setting: org..x"},
                {str("PIDFile", "/run/a/../b.pid"), "PIDFile= path '/run/a/../b.pid' is not valid"},
                {str("PIDFile", "/run/a\nExecStart=/bin/sh"), "Invalid PIDFile setting: control character in value"},
                {exit_statuses("SuccessExitStatus", {256}, {}), "Invalid status code in SuccessExitStatus: 256"},
                {open_files({{"srv/b", "", 0}}), "", -EINVAL},
                {open_files({{"/srv/a", "x", 3}}), "", -EINVAL},
                {str("User", "a:b"), "Invalid User setting: a:b"},
                {str("KillMode", "gently"), "Invalid KillMode setting: gently"},
        };
        std::string file = Machine::transient_file(u);
        ServiceType type = SERVICE(u)->type;
        for (const Refused &row : rows) {
                SCOPED_TRACE(row.prop.name);
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        std::string err;
                        EXPECT_EQ(Machine::set(u, row.prop, flags, &err), row.r);
                        EXPECT_EQ(err, row.text);
                }
        }
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(SERVICE(u)->open_files, nullptr);
        EXPECT_EQ(SERVICE(u)->type, type);
}

// A service that is not being created takes only the resource-control settings; the others are left to the
// caller, which answers them as read-only.
TEST(ServiceSetProperties, LoadedServiceTakesOnlyResourceControl) {
        Machine t;
        vxtest::write_file(t.dir / "transient/box.service", "[Service]\nExecStart=/bin/true\n");
        Unit *u = nullptr;
        ASSERT_EQ(manager_load_unit(t.m, "box.service", nullptr, nullptr, &u), 0);
        ASSERT_EQ(u->load_state, UNIT_LOADED);
        for (const Prop &p : {str("Type", "oneshot"), str("User", "daemon"), str("KillMode", "none")}) {
                SCOPED_TRACE(p.name);
                OwnedBusMessage msg = value_of(p);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                EXPECT_EQ(bus_service_set_property(u, p.name.c_str(), msg.get(), UNIT_RUNTIME, &e), 0);
                EXPECT_FALSE(vx_bus_error_is_set(&e));
        }
        EXPECT_EQ(Machine::set(u, u64("CPUWeight", 300)), 1);
        EXPECT_EQ(SERVICE(u)->cgroup_context.cpu_weight, 300u);

        // Through the unit's applier: the name that is not taken is the error, before anything changes.
        OwnedBusMessage msg = vxtest::array_of({u64("CPUWeight", 20), str("Type", "oneshot")});
        vx_bus_error e = {};
        BusErrorGuard e_guard{&e};
        EXPECT_LT(bus_unit_set_properties(u, msg.get(), UNIT_RUNTIME, true, &e), 0);
        EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.PropertyReadOnly");
        EXPECT_EQ(SERVICE(u)->cgroup_context.cpu_weight, 300u);
}

// A bus that carries descriptors, for building calls that hold them.
vx_bus *fd_bus() {
        static vx_bus *bus = [] {
                vx_bus *b = nullptr;
                EXPECT_EQ(vx_bus_new(&b), 0);
                b->state = BUS_RUNNING;
                b->fds_negotiated = true;
                return b;
        }();
        return bus;
}

OwnedBusMessage extra_fds(int fd, const std::vector<std::string> &names) {
        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(fd_bus(), m.put(), nullptr, "/", "io.vexmora.Test", "Set"), 0);
        EXPECT_GE(vx_bus_message_open_container(m.get(), 'a', "(hs)"), 0);
        for (const std::string &n : names)
                EXPECT_GE(vx_bus_message_append(m.get(), "(hs)", fd, n.c_str()), 0);
        EXPECT_GE(vx_bus_message_close_container(m.get()), 0);
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        return m;
}

// At most 768 extra descriptors: a checking call counts the ones its own array adds, so the 769th is refused
// before any is taken; the names are checked, and no line is written.
TEST(ServiceSetProperties, ExtraFileDescriptors) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        Service *s = SERVICE(u);
        OwnedFd fd{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        ASSERT_GE(fd.get(), 0);
        std::string file = Machine::transient_file(u);
        auto set = [&](const std::vector<std::string> &names, UnitWriteFlags flags, std::string *err) {
                OwnedBusMessage m = extra_fds(fd.get(), names);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                int r = bus_service_set_property(u, "ExtraFileDescriptors", m.get(), flags, &e);
                *err = std::string(strempty(e.name)) + " " + strempty(e.message);
                return r;
        };
        std::string err;
        EXPECT_EQ(set({"ok", "a:b"}, UnitWriteFlags(0), &err), -EINVAL);
        EXPECT_EQ(err, "org.freedesktop.DBus.Error.InvalidArgs Invalid extra fd name: a:b");
        EXPECT_EQ(set({""}, UNIT_RUNTIME, &err), -EINVAL);
        EXPECT_EQ(s->n_extra_fds, 0u);

        std::vector<std::string> many(769, "x");
        for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                EXPECT_EQ(set(many, flags, &err), -ENOBUFS);
                EXPECT_EQ(err, "org.freedesktop.DBus.Error.LimitsExceeded Too many extra fds sent");
        }
        // Alone, an applying call has taken the first 768 when it comes to the refusal: the caller's
        // checking pass is what keeps a refused array from being applied at all.
        EXPECT_EQ(s->n_extra_fds, 768u);
        service_release_extra_fds(s);

        ASSERT_EQ(set({"log", "db"}, UNIT_RUNTIME, &err), 1) << err;
        ASSERT_EQ(s->n_extra_fds, 2u);
        EXPECT_STREQ(s->extra_fds[1].fdname, "db");
        EXPECT_GE(s->extra_fds[0].fd, 3);
        EXPECT_NE(s->extra_fds[0].fd, fd.get());
        EXPECT_TRUE(vxtest::fd_is_cloexec(s->extra_fds[0].fd));
        EXPECT_EQ(set(std::vector<std::string>(767, "y"), UNIT_RUNTIME, &err), -ENOBUFS);
        EXPECT_EQ(Machine::transient_file(u), file);
}

// The service settings the loader reads back: the service before and after a reload is the same.
TEST(ServiceSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                for (const Prop &p : std::vector<Prop>{str("Type", "notify"),
                                                       str("ExitType", "cgroup"),
                                                       str("Restart", "on-abnormal"),
                                                       str("RestartMode", "direct"),
                                                       str("NotifyAccess", "exec"),
                                                       str("OOMPolicy", "stop"),
                                                       boolean("RemainAfterExit", true),
                                                       boolean("GuessMainPID", false),
                                                       boolean("RootDirectoryStartOnly", true),
                                                       u64("RestartUSec", 1500),
                                                       u64("RestartMaxDelayUSec", 9 * USEC_PER_SEC),
                                                       u64("TimeoutStartUSec", 2 * USEC_PER_SEC),
                                                       u64("TimeoutStopUSec", 0),
                                                       u64("TimeoutAbortUSec", 4 * USEC_PER_SEC),
                                                       u64("RuntimeMaxUSec", 60 * USEC_PER_SEC),
                                                       u64("WatchdogUSec", 250000),
                                                       u32("RestartSteps", 3),
                                                       u32("FileDescriptorStoreMax", 5),
                                                       str("TimeoutStartFailureMode", "kill"),
                                                       str("FileDescriptorStorePreserve", "yes"),
                                                       str("PIDFile", "/var/run/box%n.pid"),
                                                       str("BusName", "org.example.Box"),
                                                       i32("ReloadSignal", SIGUSR1),
                                                       exit_statuses("SuccessExitStatus", {3}, {SIGUSR2}),
                                                       exit_statuses("RestartPreventExitStatus", {9}, {}),
                                                       open_files({{"/srv/a", "", 0}, {"/srv/b:c", "log", 2}}),
                                                       exec_start("/bin/true", {"true", "x"})})
                        ASSERT_EQ(Machine::set(u, p), 1) << p.name;
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                auto state = [](Unit *unit) {
                        const Service *s = SERVICE(unit);
                        std::string of;
                        for (const OpenFile *o = s->open_files; o; o = o->next)
                                of += std::string(o->path) + "|" + o->fdname + "|" + std::to_string(o->flags) + " ";
                        std::string v;
                        for (auto x : {int64_t(s->type),
                                       int64_t(s->exit_type),
                                       int64_t(s->restart),
                                       int64_t(s->restart_mode),
                                       int64_t(s->notify_access),
                                       int64_t(s->oom_policy),
                                       int64_t(s->remain_after_exit),
                                       int64_t(s->guess_main_pid),
                                       int64_t(s->root_directory_start_only),
                                       int64_t(s->restart_usec),
                                       int64_t(s->restart_max_delay_usec),
                                       int64_t(s->timeout_start_usec),
                                       int64_t(s->timeout_stop_usec),
                                       int64_t(s->timeout_abort_usec),
                                       int64_t(s->timeout_abort_set),
                                       int64_t(s->runtime_max_usec),
                                       int64_t(s->watchdog_usec),
                                       int64_t(s->restart_steps),
                                       int64_t(s->n_fd_store_max),
                                       int64_t(s->timeout_start_failure_mode),
                                       int64_t(s->fd_store_preserve_mode),
                                       int64_t(s->reload_signal),
                                       int64_t(exit_status_set_test(&s->success_status, CLD_EXITED, 3)),
                                       int64_t(exit_status_set_test(&s->success_status, CLD_KILLED, SIGUSR2)),
                                       int64_t(exit_status_set_test(&s->restart_prevent_status, CLD_EXITED, 9))})
                                v += std::to_string(x) + " ";
                        return v + strempty(s->pid_file) + " " + strempty(s->bus_name) + " " + of +
                               strempty(s->exec_command[SERVICE_EXEC_START] ? s->exec_command[SERVICE_EXEC_START]->path
                                                                            : nullptr);
                };
                std::string before = state(u);
                EXPECT_NE(before.find("/run/box%n.pid org.example.Box /srv/a|a|0 /srv/b:c|log|2 /bin/true"),
                          std::string::npos)
                        << before;
                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(state(v), before) << Machine::transient_file(v);
        });
}

} // namespace
