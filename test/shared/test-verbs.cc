// Verb dispatch on a table of command lines, and the log-control verbs against a dbus-python daemon on a
// private dbus-daemon.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <getopt.h>

#include <memory>
#include <string>
#include <vector>

#include "bus-client.h"
#include "bus-peer.h"
#include "environment.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "properties-peer.h"
#include "sandbox.h"
#include "strv-vector.h"
#include "verbs.h"

namespace {

// What the last verb saw.
std::string called;

// Stands in for every verb in the tables and notes how it was called, so the dispatch tests can
// check which verb ran and with what. The note is the argument count followed by the words, as in
// "2 show a", and the return value is read through userdata, which lets a test choose it. Tests
// set optind to the first word after the options, clear the shared note where they expect that no
// verb runs, and then call dispatch_verb. The log-control tests further down use none of this:
// they send D-Bus calls to a fake daemon and compare printed text, log text and the daemon's own
// output.
int record(int argc, char *argv[], void *userdata) {
        called = std::to_string(argc);
        for (int i = 0; i < argc; i++)
                called += std::string(" ") + argv[i];
        EXPECT_EQ(argv[argc], nullptr);
        return *static_cast<int *>(userdata);
}

// Each entry holds the name, the least and greatest argument count, flags and the function. The
// counts include the verb itself: 2, 2 for show means exactly one argument, and a maximum of 1 for
// list means none. The empty entry ends the table. VerbsFindVerb refers to entries 0 and 2 by
// index, so keep the order.
const Verb verbs[] = {
        {"list", VERB_ANY, 1, VERB_DEFAULT, record},
        {"show", 2, 2, 0, record},
        {"start", 2, VERB_ANY, 0, record},
        {"status", VERB_ANY, VERB_ANY, VERB_ONLINE_ONLY, record},
        {},
};

// With no default entry, a command line without a verb is an error whose message lists the names.
const Verb no_default[] = {
        {"show", 2, 2, 0, record},
        {"start", 2, VERB_ANY, 0, record},
        {},
};

// A table with one verb gets a different message, which names that verb instead of offering a
// choice.
const Verb single[] = {
        {"run", VERB_ANY, VERB_ANY, 0, record},
        {},
};

struct DispatchCase {
        const char *name;
        const Verb *table;
        std::vector<std::string> words; // after the program name and an option
        int result;
        const char *called; // NULL: no verb ran
        const char *logged;
};

// The result 42 comes from the verb through userdata, while -EINVAL comes from the dispatcher, so
// the two cannot be confused. In "default verb with argument", list x makes a count of 2 against a
// maximum of 1.
const DispatchCase dispatch_cases[] = {
        {"default verb", verbs, {}, 42, "1 list", nullptr},
        {"named default verb", verbs, {"list"}, 42, "1 list", nullptr},
        {"default verb with argument", verbs, {"list", "x"}, -EINVAL, nullptr, "Too many arguments."},
        {"exact count", verbs, {"show", "a"}, 42, "2 show a", nullptr},
        {"too few", verbs, {"show"}, -EINVAL, nullptr, "Too few arguments."},
        {"too many", verbs, {"show", "a", "b"}, -EINVAL, nullptr, "Too many arguments."},
        {"no upper limit", verbs, {"start", "a", "b", "c"}, 42, "4 start a b c", nullptr},
        {"no limits", verbs, {"status"}, 42, "1 status", nullptr},
        {"missing last letter",
         verbs,
         {"statu"},
         -EINVAL,
         nullptr,
         "Unknown command verb 'statu', did you mean 'status'?"},
        {"unknown", verbs, {"frobnicate-all"}, -EINVAL, nullptr, "Unknown command verb 'frobnicate-all'."},
        {"verb required", no_default, {}, -EINVAL, nullptr, "Command verb required (one of show, start)."},
        {"single verb required", single, {}, -EINVAL, nullptr, "Command verb 'run' required."},
        {"case matters", verbs, {"LIST"}, -EINVAL, nullptr, "Unknown command verb 'LIST'"},
};

TEST(DispatchVerb, Table) {
        for (const auto &c : dispatch_cases) {
                SCOPED_TRACE(c.name);
                // The program name and the option occupy the first two places, so optind 2 below
                // points at the first word. With {"show", "a"} the verb sees "2 show a"; with no
                // words, the default verb still sees its own name, "1 list".
                std::vector<std::string> args = {"tool", "--flag"};
                args.insert(args.end(), c.words.begin(), c.words.end());
                std::vector<char *> argv = vxtest::c_vector(args);
                int result = 42;
                // The note is global, so a row where no verb runs would otherwise compare against
                // what the previous row left.
                called.clear();
                optind = 2;
                int r = 0;
                std::string log = vxtest::capture_log(
                        [&] { r = dispatch_verb(static_cast<int>(args.size()), argv.data(), c.table, &result); });
                EXPECT_EQ(r, c.result);
                EXPECT_EQ(called, c.called ? c.called : "");
                // Checked for refused rows too. In glibc, 0 makes the next getopt call start its
                // scan from scratch.
                EXPECT_EQ(optind, 0) << "a verb may parse its own options again";
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged);
                }
        }
}

TEST(DispatchVerb, ResultOfTheVerb) {
        std::vector<std::string> args = {"tool", "show", "x"};
        std::vector<char *> argv = vxtest::c_vector(args);
        // An error that the dispatch table above does not expect from the dispatcher itself, so
        // getting it back shows that the verb's own failure is passed on unchanged.
        int result = -EHOSTDOWN;
        optind = 1;
        EXPECT_EQ(dispatch_verb(3, argv.data(), verbs, &result), -EHOSTDOWN);
        EXPECT_EQ(called, "2 show x");
}

TEST(VerbsFindVerb, ByNameOrDefault) {
        EXPECT_EQ(verbs_find_verb("start", verbs), &verbs[2]);
        EXPECT_EQ(verbs_find_verb(nullptr, verbs), &verbs[0]);
        EXPECT_EQ(verbs_find_verb(nullptr, no_default), nullptr);
        // A prefix is no match, and an unknown name does not fall back to the default verb; that
        // is kept for a null name.
        EXPECT_EQ(verbs_find_verb("star", verbs), nullptr);
        // A table that consists of the end marker alone.
        const Verb empty[] = {{}};
        EXPECT_EQ(verbs_find_verb("start", empty), nullptr);
}

struct OfflineCase {
        const char *offline; // NULL: unset
        bool offline_result;
        const char *logged;
};

// A verb flagged online-only is skipped when the variable says so. A value that cannot be parsed,
// such as "maybe", is logged and then counts as not offline, so the verb runs.
TEST(DispatchVerb, OnlineOnlyVerbsOffline) {
        const OfflineCase cases[] = {
                {"1", true, "Running in chroot, ignoring command 'status'"},
                {"yes", true, "Running in chroot, ignoring command 'status'"},
                {"0", false, nullptr},
                {nullptr, false, nullptr},
                {"maybe", false, "Failed to parse $VEXMORA_OFFLINE, ignoring"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.offline ? c.offline : "(unset)");
                vxtest::run_in_child([&] {
                        // All three variables are named so that one inherited from the caller's
                        // environment does not decide the row; VEXMORA_OFFLINE alone is given a
                        // value.
                        vxtest::set_environment({"VEXMORA_OFFLINE", "VEXMORA_IN_CHROOT", "VEXMORA_IGNORE_CHROOT"},
                                                {{"VEXMORA_OFFLINE", c.offline}});
                        EXPECT_EQ(running_in_chroot_or_offline(), c.offline_result);

                        std::vector<std::string> args = {"tool", "status", "x"};
                        std::vector<char *> argv = vxtest::c_vector(args);
                        // Differs from the 0 that a skipped verb yields and from the initial -1 of
                        // r, so the three outcomes can be told apart.
                        int result = 7;
                        called.clear();
                        optind = 1;
                        int r = -1;
                        std::string log =
                                vxtest::capture_log([&] { r = dispatch_verb(3, argv.data(), verbs, &result); });
                        EXPECT_EQ(optind, 0);
                        if (c.offline_result) {
                                // Skipping counts as success, so callers in a chroot do not fail
                                // on it.
                                EXPECT_EQ(r, 0);
                                EXPECT_EQ(called, "") << "not run";
                        } else {
                                EXPECT_EQ(r, 7);
                                EXPECT_EQ(called, "2 status x");
                        }
                        if (c.logged) {
                                EXPECT_LOGGED(log, c.logged);
                        }
                });
        }
}

TEST(DispatchVerb, DefaultOnlineOnlyVerbOfflineNamesIt) {
        const Verb table[] = {{"overview", VERB_ANY, 1, VERB_DEFAULT | VERB_ONLINE_ONLY, record}, {}};
        vxtest::run_in_child([&] {
                setenv("VEXMORA_OFFLINE", "true", 1);
                // There is no word after the program name, so the name in the message has to come
                // from the table entry, not from the command line.
                char *argv[] = {const_cast<char *>("tool"), nullptr};
                optind = 1;
                called.clear();
                // The null userdata works because the verb must not run: record would dereference
                // it.
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(dispatch_verb(1, argv, table, nullptr), 0); });
                EXPECT_LOGGED(log, "Running in chroot, ignoring command 'overview'");
                EXPECT_EQ(called, "");
        });
}

// ---- The log-control verbs ----

class LogControlVerb : public ::testing::Test {
      protected:
        LogControlVerb() : dir_("vx-verbs") {}
        void SetUp() override {
                if (!vxtest::DbusBroker::available() || !vxtest::properties_peer_available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or dbus-python is not installed";
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
                bus_ = vxtest::connect_to(*broker_);
        }

        // Runs body while the fake daemon serves; returns what the daemon printed.
        std::string with_daemon(const std::function<void()> &body) {
                return vxtest::with_python_peer(vxtest::log_control_peer_script(), bus_.get(), broker_->address(),
                                                [&](const std::string &, pid_t) { body(); });
        }

        // What verb prints and logs.
        int verb(const char *name, const char *value, std::string *out, std::string *log) {
                int r = 0;
                testing::internal::CaptureStdout();
                *log = vxtest::capture_log([&] {
                        // Without a value the verb reads the setting and prints it; with one it
                        // sets it and prints nothing.
                        r = verb_log_control_common(bus_.get(), "io.vexmora.LogTest", name, value);
                        // Pushes buffered text out while stdout is still being captured.
                        fflush(stdout);
                });
                *out = testing::internal::GetCapturedStdout();
                return r;
        }

        // Members are destroyed in reverse order: the bus connection goes first, then the broker
        // it talks to, then the directory the broker was given. Keep this order of declaration.
        vxtest::TempDir dir_;
        std::unique_ptr<vxtest::DbusBroker> broker_;
        OwnedBus bus_;
};

TEST_F(LogControlVerb, ReadAndSet) {
        std::string daemon = with_daemon([&] {
                std::string out, log;
                EXPECT_EQ(verb("log-level", nullptr, &out, &log), 0);
                EXPECT_EQ(out, "info\n");
                EXPECT_EQ(verb("service-log-target", nullptr, &out, &log), 0) << "any verb ending in the name";
                EXPECT_EQ(out, "journal\n");

                EXPECT_EQ(verb("log-level", "debug", &out, &log), 0);
                EXPECT_EQ(out, "");
                // The daemon's output, checked at the end, shows "3" arriving as written and not
                // turned into a level name.
                EXPECT_EQ(verb("log-level", "3", &out, &log), 0) << "numbers are checked, then passed on";
                EXPECT_EQ(verb("log-target", "null", &out, &log), 0);
                // Reads back what the call before it set, so these two depend on their order and
                // on one daemon serving the whole body.
                EXPECT_EQ(verb("log-target", nullptr, &out, &log), 0);
                EXPECT_EQ(out, "null\n");

                // An unknown level is refused on our side, unlike an unknown target, which travels
                // to the daemon. The last checks tell the two apart: the daemon printed "bogus"
                // but not "verbose".
                EXPECT_EQ(verb("log-level", "verbose", &out, &log), -EINVAL);
                EXPECT_LOGGED(log, "\"verbose\" is not a valid log level.");

                // The target is the daemon's to judge; its answer is what the user sees.
                EXPECT_EQ(verb("log-target", "bogus", &out, &log), -EINVAL);
                EXPECT_LOGGED(log,
                              "Failed to set log target of io.vexmora.LogTest to bogus: Invalid log target 'bogus'");
        });
        // The output is complete only once with_daemon returns, so what reached the daemon is
        // checked out here and not inside the body.
        EXPECT_NE(daemon.find("set LogLevel debug\n"), std::string::npos) << daemon;
        EXPECT_NE(daemon.find("set LogLevel 3\n"), std::string::npos) << daemon;
        EXPECT_NE(daemon.find("set LogTarget bogus\n"), std::string::npos) << daemon;
        EXPECT_EQ(daemon.find("verbose"), std::string::npos) << "refused before any call: " << daemon;
}

TEST_F(LogControlVerb, MissingService) {
        std::string out, log;
        // No daemon was started on this private bus, so nobody owns the name. The checks take any
        // negative result and stop at the colon, leaving the wording of the bus error open.
        EXPECT_LT(verb("log-level", nullptr, &out, &log), 0);
        EXPECT_LOGGED(log, "Failed to get log level of io.vexmora.LogTest: ");
        EXPECT_EQ(out, "");
        EXPECT_LT(verb("log-target", "console", &out, &log), 0);
        EXPECT_LOGGED(log, "Failed to set log target of io.vexmora.LogTest to console: ");
}

TEST(Verbs, InterfaceExported) {
        // The lookup goes by plain name at run time, so it fails for a function that is hidden
        // from the dynamic symbol table or has a mangled C++ name, even where direct calls link.
        for (const char *name :
             {"verbs_find_verb", "dispatch_verb", "running_in_chroot_or_offline", "verb_log_control_common"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
