// Login state queries: state files written into a private /run, processes placed in session cgroups of a
// cgroup tree of the test's own, peers named by their pidfd even after their PID was reused, and the monitor.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "socket-util.h"
#include "strv-vector.h"
#include "strv.h"
#include "vexmora/vx-login.h"

namespace {

using vxtest::Poisoned;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::strv_to_vector;
using vxtest::write_file;
using Str = Poisoned<char *, free>;
using V = std::vector<std::string>;

// A string query's result and, on success, its value.
struct StringCase {
        const char *what;
        // Wraps one library call so the table can mix functions with different arguments; it gets
        // the slot for the result and returns the call's own result code.
        std::function<int(char **)> query;
        int result;
        // Compared when result is 0 and ignored otherwise, so failing cases carry nullptr here.
        const char *value;
};

// Runs each case against a fresh Str, so a value left by one query cannot hide a missing write in
// the next. The label is streamed into each expectation because a failure would otherwise point at
// this loop and not at the table row.
void check_strings(const std::vector<StringCase> &cases) {
        for (const StringCase &c : cases) {
                Str s;
                EXPECT_EQ(c.query(s.put()), c.result) << c.what;
                if (c.result == 0) {
                        EXPECT_STREQ(s.get(), c.value) << c.what;
                } else {
                        // On any result other than 0 the query must not have stored anything, not
                        // even a null pointer, so a caller's variable keeps what it held before
                        // the call.
                        EXPECT_TRUE(s.untouched()) << c.what;
                }
        }
}

// Session 4 has well-formed fields, while c5 has fields that are empty, malformed or absent.
// Comparing the two shows which error each getter gives: a bad name, a missing file and an
// unusable field are told apart.
TEST(VxLogin, Sessions) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vxtest::make_dirs("/run/vexmora/sessions");
                // DESKTOP goes through two layers of quoting. The C++ literal puts
                // "KDE\\x20Plasma" with its quotes into the file, the quoted value reads as
                // KDE\x20Plasma, and undoing the \x20 escape gives "KDE Plasma". REMOTE_HOST is
                // present but empty, which has to read the same as an absent key such as TTY.
                write_file("/run/vexmora/sessions/4", "ACTIVE=yes\nREMOTE=no\nSTATE=active\nUSER=alice\nSEAT=seat0\n"
                                                      "VTNR=2\nTYPE=wayland\nCLASS=user\nSERVICE=login\n"
                                                      "DESKTOP=\"KDE\\\\x20Plasma\"\nLEADER=1234\nUID=1000\n"
                                                      "REALTIME=1700000000000000\nREMOTE_HOST=\n");
                // STATE and REALTIME are left out on purpose of the -EIO cases below. The other
                // values each break a parser differently: VTNR is no number, UID is negative, and
                // LEADER is a number that cannot be a PID.
                write_file("/run/vexmora/sessions/c5", "ACTIVE=\nREMOTE=\nVTNR=x\nUID=-5\nLEADER=0\n");

                // The name is checked before any file is looked up, so "../4" gives -EINVAL
                // although the path would lead somewhere, while the valid name "7" gets as far as
                // the missing file and gives -ENXIO. The "NULL output" row ignores its argument
                // and passes nullptr itself, so its untouched check holds trivially and the result
                // code is what counts.
                check_strings({
                        {"state", [](char **r) { return vx_session_get_state("4", r); }, 0, "active"},
                        {"user", [](char **r) { return vx_session_get_username("4", r); }, 0, "alice"},
                        {"seat", [](char **r) { return vx_session_get_seat("4", r); }, 0, "seat0"},
                        {"desktop unescaped", [](char **r) { return vx_session_get_desktop("4", r); }, 0, "KDE Plasma"},
                        {"no tty", [](char **r) { return vx_session_get_tty("4", r); }, -ENODATA, nullptr},
                        {"empty remote host", [](char **r) { return vx_session_get_remote_host("4", r); }, -ENODATA,
                         nullptr},
                        {"no file", [](char **r) { return vx_session_get_tty("7", r); }, -ENXIO, nullptr},
                        {"slash", [](char **r) { return vx_session_get_tty("../4", r); }, -EINVAL, nullptr},
                        {"dash", [](char **r) { return vx_session_get_tty("a-b", r); }, -EINVAL, nullptr},
                        {"state is always there", [](char **r) { return vx_session_get_state("c5", r); }, -EIO,
                         nullptr},
                        // The caller is in no session.
                        {"own session", [](char **r) { return vx_session_get_state(nullptr, r); }, -ENODATA, nullptr},
                        {"NULL output", [](char **) { return vx_session_get_state("4", nullptr); }, -EINVAL, nullptr},
                });

                // These predicates return 1 or 0 as the answer and a negative errno as failure, so
                // a caller that tests for plain truth would take an error for yes.
                EXPECT_EQ(vx_session_is_active("4"), 1);
                EXPECT_EQ(vx_session_is_remote("4"), 0);
                // ACTIVE and REMOTE are both empty in c5, yet the codes differ: an unusable ACTIVE
                // is -EIO, an unusable REMOTE is -ENODATA. Callers can tell the two apart, so the
                // codes must not be merged.
                EXPECT_EQ(vx_session_is_active("c5"), -EIO);
                EXPECT_EQ(vx_session_is_remote("c5"), -ENODATA);
                EXPECT_EQ(vx_session_is_active("7"), -ENXIO);

                unsigned vt = 0;
                EXPECT_EQ(vx_session_get_vt("4", &vt), 0);
                EXPECT_EQ(vt, 2u);
                // A poisoned output shows that a failed parse stores nothing, which a variable
                // preset to 0 could not prove if the code wrote 0.
                Poisoned<unsigned> bad_vt;
                EXPECT_EQ(vx_session_get_vt("c5", bad_vt.put()), -EINVAL);
                EXPECT_TRUE(bad_vt.untouched());
                pid_t leader = 0;
                EXPECT_EQ(vx_session_get_leader("4", &leader), 0);
                EXPECT_EQ(leader, 1234);
                // LEADER=0 parses as an integer but lies outside the PIDs, hence -ERANGE, where
                // the non-numeric VTNR=x above gave -EINVAL.
                EXPECT_EQ(vx_session_get_leader("c5", &leader), -ERANGE);
                uid_t uid = 0;
                EXPECT_EQ(vx_session_get_uid("4", &uid), 0);
                EXPECT_EQ(uid, 1000u);
                Poisoned<uid_t> bad_uid;
                // Just the sign of the result is fixed here, so the exact errno for UID=-5 may
                // change without breaking the test.
                EXPECT_LT(vx_session_get_uid("c5", bad_uid.put()), 0);
                EXPECT_TRUE(bad_uid.untouched());
                uint64_t t = 0;
                EXPECT_EQ(vx_session_get_start_time("4", &t), 0);
                EXPECT_EQ(t, 1700000000000000u);
                // c5 has no REALTIME line at all, and a missing start time is reported as -EIO,
                // not as -ENODATA.
                EXPECT_EQ(vx_session_get_start_time("c5", &t), -EIO);
        }));
}

TEST(VxLogin, Seats) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vxtest::make_dirs("/run/vexmora/seats");
                // SESSIONS and UIDS are parallel lists: session 4 belongs to 1000 and session 5 to
                // 1001. CAN_GRAPHICAL is present but empty.
                write_file("/run/vexmora/seats/seat0",
                           "ACTIVE=4\nACTIVE_UID=1000\nSESSIONS=4 5\nUIDS=1000 1001\nCAN_TTY=yes\nCAN_GRAPHICAL=\n");
                // The next three files break the pairing in each direction: two sessions with
                // three UIDs, three sessions with two UIDs, and a UID with no session. The last
                // file has neither list.
                write_file("/run/vexmora/seats/more-uids", "SESSIONS=4 5\nUIDS=1 2 3\n");
                write_file("/run/vexmora/seats/fewer-uids", "SESSIONS=4 5 6\nUIDS=1 2\n");
                write_file("/run/vexmora/seats/uids-only", "UIDS=1\n");
                write_file("/run/vexmora/seats/empty", "ACTIVE=4\n");

                char **sessions = nullptr;
                uid_t *uids = nullptr;
                unsigned n = 0;
                // The return value is the number of sessions, and an assertion is used because the
                // code below indexes two elements. Both arrays belong to the caller and are
                // released separately.
                ASSERT_EQ(vx_seat_get_sessions("seat0", &sessions, &uids, &n), 2);
                EXPECT_EQ(strv_to_vector(sessions), V({"4", "5"}));
                ASSERT_NE(uids, nullptr);
                EXPECT_EQ(uids[0], 1000u);
                EXPECT_EQ(uids[1], 1001u);
                EXPECT_EQ(n, 2u);
                strv_free(sessions);
                free(uids);

                // A UID list that does not match the sessions one for one.
                for (const char *seat : {"more-uids", "fewer-uids", "uids-only"}) {
                        Poisoned<char **, strv_free> s;
                        Poisoned<uid_t *, free> u;
                        // The mismatch fails the whole call: the session list could be read on its
                        // own, but it is not handed out either.
                        EXPECT_EQ(vx_seat_get_sessions(seat, s.put(), u.put(), nullptr), -EUCLEAN) << seat;
                        EXPECT_TRUE(s.untouched() && u.untouched()) << seat;
                        // Without the UIDs asked for, their list is not looked at.
                        EXPECT_EQ(vx_seat_get_sessions(seat, nullptr, nullptr, nullptr),
                                  std::string(seat) == "fewer-uids"  ? 3
                                  : std::string(seat) == "uids-only" ? 0
                                                                     : 2);
                }
                Poisoned<char **, strv_free> no_sessions;
                Poisoned<uid_t *, free> no_uids;
                // n still holds 2 from the seat0 query, so finding 0 afterwards proves that the
                // count is written for an empty seat too. Both arrays come back as null and not as
                // empty allocations.
                EXPECT_EQ(vx_seat_get_sessions("empty", no_sessions.put(), no_uids.put(), &n), 0);
                EXPECT_EQ(no_sessions.get(), nullptr);
                EXPECT_EQ(no_uids.get(), nullptr);
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(vx_seat_get_sessions("gone", nullptr, nullptr, nullptr), -ENXIO);
                EXPECT_EQ(vx_seat_get_sessions("../x", nullptr, nullptr, nullptr), -EINVAL);

                char *active = nullptr;
                uid_t active_uid = 0;
                EXPECT_EQ(vx_seat_get_active("seat0", &active, &active_uid), 0);
                EXPECT_STREQ(active, "4");
                EXPECT_EQ(active_uid, 1000u);
                free(active);
                Str a;
                // This seat has ACTIVE but no ACTIVE_UID, which does not matter while the UID is
                // not asked for.
                EXPECT_EQ(vx_seat_get_active("empty", a.put(), nullptr), 0);
                EXPECT_STREQ(a.get(), "4");
                Poisoned<char *, free> a2;
                Poisoned<uid_t> u2;
                // Once the UID is asked for, its absence fails the call, and the session name that
                // was found is held back as well. The outputs are filled together or not at all.
                EXPECT_EQ(vx_seat_get_active("empty", a2.put(), u2.put()), -ENODATA);
                EXPECT_TRUE(a2.untouched() && u2.untouched());
                // With neither output wanted there is nothing to answer, which counts as a caller
                // error although the seat exists.
                EXPECT_EQ(vx_seat_get_active("seat0", nullptr, nullptr), -EINVAL);
                EXPECT_EQ(vx_seat_get_active("gone", nullptr, &active_uid), -ENXIO);

                EXPECT_EQ(vx_seat_can_tty("seat0"), 1);
                EXPECT_EQ(vx_seat_can_graphical("seat0"), -ENODATA);
                // This query answers 1 for a seat that has no file, unlike the capability queries
                // around it, which depend on the seat's data.
                EXPECT_EQ(vx_seat_can_multi_session("gone"), 1);
                // The caller's own seat needs its session.
                EXPECT_EQ(vx_seat_can_tty(nullptr), -ENODATA);

                // UID 1001 is listed in UIDS but ACTIVE_UID is 1000, so it is on seat0 until
                // require_active is set. UID 100 guards against matching by prefix, as "100"
                // begins both listed UIDs. more-uids has no ACTIVE_UID, so nobody is active there,
                // and a missing seat is a plain 0, not an error. The UID of all one bits is
                // invalid and is refused.
                struct {
                        uid_t uid;
                        int require_active;
                        const char *seat;
                        int result;
                } on_seat[] = {
                        {1001, 0, "seat0", 1},  {1001, 1, "seat0", 0},
                        {1000, 1, "seat0", 1},  {100, 0, "seat0", 0},
                        {1, 0, "more-uids", 1}, {1, 1, "more-uids", 0},
                        {1, 0, "gone", 0},      {static_cast<uid_t>(-1), 0, "seat0", -EINVAL},
                };
                for (auto &c : on_seat)
                        EXPECT_EQ(vx_uid_is_on_seat(c.uid, c.require_active, c.seat), c.result)
                                << c.uid << " " << c.require_active << " " << c.seat;
        }));
}

// User 1000 is fully described, 1001 has no file, 1002 lingers and 1003 lacks its STATE. The cases
// show where a missing file is a normal answer and where it is an error.
TEST(VxLogin, Users) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vxtest::make_dirs("/run/vexmora/users");
                // SESSIONS and ACTIVE_SEATS repeat an entry to exercise the removal of duplicates.
                // The three session lists differ, so reading the wrong key would show up in the
                // results.
                write_file("/run/vexmora/users/1000", "STATE=active\nREALTIME=123\nDISPLAY=4\n"
                                                      "SESSIONS=4 5 4\nONLINE_SESSIONS=4\nACTIVE_SESSIONS=\n"
                                                      "SEATS=seat0\nACTIVE_SEATS=seat0 seat0\n");
                write_file("/run/vexmora/users/1002", "STATE=lingering\nREALTIME=5\n");
                write_file("/run/vexmora/users/1003", "REALTIME=5\n");

                // A missing file means "offline" and is a success, but a file without STATE is
                // -EIO. The display has no such default, so both a missing file and a missing
                // DISPLAY give -ENODATA.
                check_strings({
                        {"state", [](char **r) { return vx_uid_get_state(1000, r); }, 0, "active"},
                        {"no file: offline", [](char **r) { return vx_uid_get_state(1001, r); }, 0, "offline"},
                        {"no state", [](char **r) { return vx_uid_get_state(1003, r); }, -EIO, nullptr},
                        {"invalid", [](char **r) { return vx_uid_get_state(static_cast<uid_t>(-1), r); }, -EINVAL,
                         nullptr},
                        {"display", [](char **r) { return vx_uid_get_display(1000, r); }, 0, "4"},
                        {"no display", [](char **r) { return vx_uid_get_display(1002, r); }, -ENODATA, nullptr},
                        {"display, no file", [](char **r) { return vx_uid_get_display(1001, r); }, -ENODATA, nullptr},
                });

                // Having REALTIME is not enough to get a login time. UID 1002 has REALTIME=5 but
                // is lingering, which gives the same -ENXIO as having no file, and 1003 has the
                // same REALTIME but no STATE, which gives -EIO.
                struct {
                        uid_t uid;
                        int result;
                        uint64_t usec;
                } login_times[] = {{1000, 0, 123}, {1001, -ENXIO, 0}, {1002, -ENXIO, 0}, {1003, -EIO, 0}};
                for (auto &c : login_times) {
                        Poisoned<uint64_t> t;
                        EXPECT_EQ(vx_uid_get_login_time(c.uid, t.put()), c.result) << c.uid;
                        if (c.result == 0) {
                                EXPECT_EQ(t.get(), c.usec);
                        } else {
                                EXPECT_TRUE(t.untouched());
                        }
                }

                // require_active picks the list: below zero the full one, 0 the online one and
                // above zero the active one. For sessions of UID 1000 that gives 4 and 5, then 4,
                // then nothing. ACTIVE_SEATS names seat0 twice and yields it once, and no online
                // seats are recorded, so that row is empty. A user without a file has an empty
                // list and no error.
                struct {
                        bool seats;
                        uid_t uid;
                        int require_active;
                        V expected;
                } lists[] = {
                        {false, 1000, -1, {"4", "5"}}, // duplicates once
                        {false, 1000, 0, {"4"}},       {false, 1000, 1, {}},       {false, 1001, -1, {}},
                        {true, 1000, -1, {"seat0"}},   {true, 1000, 1, {"seat0"}}, {true, 1000, 0, {}},
                };
                for (auto &c : lists) {
                        Poisoned<char **, strv_free> l;
                        int n = c.seats ? vx_uid_get_seats(c.uid, c.require_active, l.put())
                                        : vx_uid_get_sessions(c.uid, c.require_active, l.put());
                        EXPECT_EQ(n, static_cast<int>(c.expected.size()));
                        // Success must store something even for an empty list. This is asserted
                        // before the pointer is read, since an output that was not written would
                        // still hold the poison.
                        ASSERT_FALSE(l.untouched());
                        EXPECT_EQ(strv_to_vector(l.get()), c.expected);
                        if (c.expected.empty()) {
                                EXPECT_EQ(l.get(), nullptr);
                        }
                        // Passing nullptr for the list asks for the count alone, which has to be
                        // the count after duplicates are dropped: 2 for "4 5 4", not 3.
                        EXPECT_EQ(c.seats ? vx_uid_get_seats(c.uid, c.require_active, nullptr)
                                          : vx_uid_get_sessions(c.uid, c.require_active, nullptr),
                                  n);
                }
        }));
}

TEST(VxLogin, Machines) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // The host is answered without any registry.
                Str c;
                // The machines directory is created further down, so this answer cannot come from
                // a state file.
                EXPECT_EQ(vx_machine_get_class(".host", c.put()), 0);
                EXPECT_STREQ(c.get(), "host");
                EXPECT_EQ(vx_machine_get_ifindices(".host", nullptr), -EINVAL);

                vxtest::make_dirs("/run/vexmora/machines");
                // box is well formed. vm and zero start with a valid index and follow it with an
                // unusable one, and vm also lacks CLASS. blank has a quoted value of spaces, so
                // its key is set but holds no index.
                write_file("/run/vexmora/machines/box", "CLASS=container\nROOT=/var/lib/machines/box\nNETIF=3 7\n");
                write_file("/run/vexmora/machines/vm", "NETIF=3 eth0\n");
                write_file("/run/vexmora/machines/zero", "NETIF=3 0\n");
                write_file("/run/vexmora/machines/blank", "CLASS=vm\nNETIF=\"  \"\n");

                check_strings({
                        {"class", [](char **r) { return vx_machine_get_class("box", r); }, 0, "container"},
                        {"no class", [](char **r) { return vx_machine_get_class("vm", r); }, -EIO, nullptr},
                        {"no file", [](char **r) { return vx_machine_get_class("gone", r); }, -ENXIO, nullptr},
                        {"bad name", [](char **r) { return vx_machine_get_class("a/b", r); }, -EINVAL, nullptr},
                });

                int *ifis = nullptr;
                // The count is the return value and the array carries no length of its own, so it
                // is asserted before two elements are copied out.
                ASSERT_EQ(vx_machine_get_ifindices("box", &ifis), 2);
                EXPECT_EQ(std::vector<int>(ifis, ifis + 2), std::vector<int>({3, 7}));
                free(ifis);
                EXPECT_EQ(vx_machine_get_ifindices("box", nullptr), 2);
                // One poisoned pointer serves the three failing calls, and the single check after
                // them covers them all. The first index, 3, is valid in both bad files, so a
                // partly parsed list must not be handed out.
                Poisoned<int *, free> p;
                EXPECT_EQ(vx_machine_get_ifindices("vm", p.put()), -EUCLEAN);
                EXPECT_EQ(vx_machine_get_ifindices("zero", p.put()), -EUCLEAN);
                EXPECT_EQ(vx_machine_get_ifindices("gone", p.put()), -ENXIO);
                EXPECT_TRUE(p.untouched());
                ifis = nullptr;
                // This differs from the session and seat lists, where an empty result is a null
                // pointer. ifis is reset first so that a non-null value can come from this call
                // alone.
                EXPECT_EQ(vx_machine_get_ifindices("blank", &ifis), 0); // no indices, but an array
                EXPECT_NE(ifis, nullptr);
                free(ifis);
        }));
}

// Starts with no directories at all, then fills them with a mix of valid names and names that must
// be skipped. The expected counts are therefore much smaller than the number of entries created.
TEST(VxLogin, Lists) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                // Missing directories are empty lists.
                Poisoned<char **, strv_free> none;
                Poisoned<uid_t *, free> no_uids;
                EXPECT_EQ(vx_get_seats(none.put()), 0);
                EXPECT_EQ(none.get(), nullptr);
                EXPECT_EQ(vx_get_uids(no_uids.put()), 0);
                EXPECT_EQ(no_uids.get(), nullptr);
                char **l = nullptr;
                uid_t *uids = nullptr;
                EXPECT_EQ(vx_get_machine_names(nullptr), 0);

                for (const char *d : {"seats", "sessions", "users", "machines"})
                        vxtest::make_dirs(std::string("/run/vexmora/") + d);
                // Skipped are the hidden file, the backup name ending in "~", "nobody" as it is no
                // number, 4294967295 as it is the invalid UID, and "-bad" as it is no valid
                // machine name. UID 0 is valid and must survive the filter.
                for (const char *f : {"seats/seat0", "seats/.hidden", "seats/seat1~", "sessions/4", "sessions/c2",
                                      "users/1000", "users/0", "users/nobody", "users/4294967295", "machines/box",
                                      "machines/-bad", "machines/vm.example"})
                        write_file(std::string("/run/vexmora/") + f, "");
                // "dir" would pass as a session name, so it is the entry's type that keeps it out
                // of the list.
                vxtest::make_dirs("/run/vexmora/sessions/dir");
                // The link points to a real machine file. Counting it would list box a second time
                // under its unit name.
                ASSERT_EQ(symlink("box", "/run/vexmora/machines/unit:machine-box.scope"), 0);

                // Directory order is not defined, so the names are sorted before they are
                // compared. The helper also frees the list it is given, which lets the same
                // variable take the next result; the pointer must not be used again after the
                // call.
                auto sorted = [](char **v) {
                        V r = strv_to_vector(v);
                        std::sort(r.begin(), r.end());
                        strv_free(v);
                        return r;
                };
                EXPECT_EQ(vx_get_seats(&l), 1);
                EXPECT_EQ(sorted(l), V({"seat0"}));
                EXPECT_EQ(vx_get_sessions(&l), 2);
                EXPECT_EQ(sorted(l), V({"4", "c2"}));
                EXPECT_EQ(vx_get_machine_names(&l), 2);
                EXPECT_EQ(sorted(l), V({"box", "vm.example"}));
                EXPECT_EQ(vx_get_sessions(nullptr), 2);

                EXPECT_EQ(vx_get_uids(&uids), 2);
                std::vector<uid_t> u(uids, uids + 2);
                std::sort(u.begin(), u.end());
                EXPECT_EQ(u, std::vector<uid_t>({0, 1000}));
                free(uids);
                EXPECT_EQ(vx_get_uids(nullptr), 2);
        }));
}

// Polls with a zero timeout, so it reports what is pending at this moment and does not wait. The
// negative checks in the monitor test rest on that: they return at once with false instead of
// blocking.
bool readable(int fd) {
        struct pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
}

// Follows a monitor from rejected categories through events and flushing to its release, first for
// one category and then for all of them.
TEST(VxLogin, Monitor) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox({}, [](Sandbox &) {
                vx_login_monitor *m = nullptr;
                // An unknown category is refused as an argument, while a known one whose directory
                // does not exist gives -ENOENT. Neither may store a handle, which the null check
                // after them confirms.
                EXPECT_EQ(vx_login_monitor_new("foo", &m), -EINVAL);
                EXPECT_EQ(vx_login_monitor_new("session", &m), -ENOENT);
                EXPECT_EQ(m, nullptr);

                for (const char *d : {"seats", "sessions", "users"})
                        vxtest::make_dirs(std::string("/run/vexmora/") + d);
                // All four need their directory.
                EXPECT_EQ(vx_login_monitor_new(nullptr, &m), -ENOENT);
                // The "uid" category watches the users directory alone, so it can be created while
                // the machines directory is still missing.
                ASSERT_EQ(vx_login_monitor_new("uid", &m), 0);
                int fd = vx_login_monitor_get_fd(m);
                write_file("/run/vexmora/sessions/4", "");
                EXPECT_FALSE(readable(fd)); // not its category
                // State files are replaced by writing a temporary name and renaming it. The
                // monitor reports the rename and stays silent on the write, so a woken reader
                // finds a complete file.
                write_file("/run/vexmora/users/.#1000", "STATE=active\n");
                EXPECT_FALSE(readable(fd)); // written in place: no event yet
                ASSERT_EQ(rename("/run/vexmora/users/.#1000", "/run/vexmora/users/1000"), 0);
                EXPECT_TRUE(readable(fd));
                // Flushing consumes the pending events; without it the descriptor would stay
                // readable and a caller's poll loop would spin.
                EXPECT_EQ(vx_login_monitor_flush(m), 0);
                EXPECT_FALSE(readable(fd));
                vx_login_monitor_unref(m);

                vxtest::make_dirs("/run/vexmora/machines");
                // A new descriptor takes the lowest free number, so closing standard input makes
                // the next monitor get 0. That is the value most easily confused with a null
                // handle or with no descriptor.
                ASSERT_EQ(close(STDIN_FILENO), 0);
                ASSERT_EQ(vx_login_monitor_new(nullptr, &m), 0);
                EXPECT_NE(m, nullptr); // descriptor 0 is a handle too
                EXPECT_EQ(vx_login_monitor_get_fd(m), 0);
                EXPECT_EQ(vx_login_monitor_get_events(m), POLLIN);
                uint64_t t = 0;
                EXPECT_EQ(vx_login_monitor_get_timeout(m, &t), 0);
                // The largest value stands for no timeout: a caller may wait on the descriptor
                // indefinitely.
                EXPECT_EQ(t, UINT64_MAX);
                // Removing a file is an event just as a rename into the directory is. This monitor
                // covers all categories, so the sessions directory counts now.
                ASSERT_EQ(unlink("/run/vexmora/sessions/4"), 0);
                EXPECT_TRUE(readable(0));
                EXPECT_EQ(vx_login_monitor_flush(m), 0);
                EXPECT_EQ(vx_login_monitor_unref(m), nullptr);
                // Releasing the monitor closes its descriptor, so 0 is no longer open. A leak here
                // would go unnoticed by the return value, which is null in any case.
                EXPECT_EQ(fcntl(0, F_GETFD), -1);

                // Releasing null does nothing, as with free, but the other calls need a real
                // monitor and report -EINVAL.
                EXPECT_EQ(vx_login_monitor_unref(nullptr), nullptr);
                EXPECT_EQ(vx_login_monitor_flush(nullptr), -EINVAL);
                EXPECT_EQ(vx_login_monitor_get_fd(nullptr), -EINVAL);
                EXPECT_EQ(vx_login_monitor_get_timeout(nullptr, &t), -EINVAL);
        }));
}

// A process placed in a cgroup of the test's tree, connected to a listening socket of the test; it
// lives until released.
class PlacedPeer {
      public:
        // Forks a child that joins the cgroup first and connects second. Once accept4 returns, the
        // child is therefore known to be in its cgroup, and tests can query it without further
        // waiting. The listener must already be listening, and the cgroup directory must exist.
        PlacedPeer(const std::string &cgroup, int listener) {
                int p[2];
                if (pipe2(p, O_CLOEXEC) < 0)
                        throw std::system_error(errno, std::generic_category(), "pipe");
                // The owners take both ends at once, so a failing fork closes them on the way out.
                OwnedFd r{p[0]}, w{p[1]};
                pid_ = fork();
                if (pid_ < 0)
                        throw std::system_error(errno, std::generic_category(), "fork");
                if (pid_ == 0) {
                        // The child must drop its copy of the write end. While it held one, its
                        // read below would not see end of file when the parent closes the other,
                        // and reap() would wait forever.
                        w.reset();
                        // Writing 0 to cgroup.procs moves the process that writes it, so the child
                        // does not need to know its own PID.
                        write_file("/sys/fs/cgroup" + cgroup + "/cgroup.procs", "0");
                        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                        struct sockaddr_un sa = {};
                        sa.sun_family = AF_UNIX;
                        strcpy(sa.sun_path, "/tmp/login.sock");
                        if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
                                vxtest::exit_child(1);
                        // Nothing is ever written to the pipe. The read blocks until the parent
                        // closes its end and then returns 0, which also happens if the parent
                        // dies.
                        char c;
                        (void) read(r.get(), &c, 1); // until released
                        vxtest::exit_child(0);
                }
                // Keeps the write end open beyond the constructor, as closing it is what ends the
                // child. The read end is closed when r goes out of scope.
                release_ = std::move(w);
                conn_.reset(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn_)
                        throw std::system_error(errno, std::generic_category(), "accept");
                // The child is not yet reaped here, so its PID cannot have been reused and the
                // pidfd is sure to name this very process.
                pidfd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
                if (!pidfd_)
                        throw std::system_error(errno, std::generic_category(), "pidfd_open");
        }
        ~PlacedPeer() { reap(); }

        // Ends the child and collects it; calling it again does nothing, so a test may do it early
        // and leave the rest to the destructor. The connection and the pidfd stay open on purpose,
        // because tests query them after the process is gone.
        void reap() {
                if (pid_ <= 0)
                        return;
                // Must come before waitpid: the child exits when this end closes, so the other
                // order would block for good.
                release_.reset();
                (void) waitpid(pid_, nullptr, 0);
                pid_ = 0;
        }
        // Returns 0 after reap(), which the PID queries take as the calling process. Save the
        // value first if it is needed later.
        pid_t pid() const { return pid_; }
        // This descriptor and the pidfd below are lent, not given away: they stay owned by the
        // object and close with it.
        int conn() const { return conn_.get(); }
        int pidfd() const { return pidfd_.get(); }

      private:
        pid_t pid_ = 0;
        OwnedFd release_, conn_, pidfd_;
};

// Binds the path that PlacedPeer connects to, removing a socket file left there first because bind
// fails on an existing one. The backlog lets a connect finish before anyone accepts, which the
// test that connects to itself relies on.
OwnedFd listen_on_tmp() {
        OwnedFd l{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/tmp/login.sock");
        (void) unlink(sa.sun_path);
        if (!l || bind(l.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0 || listen(l.get(), 8) < 0)
                throw std::system_error(errno, std::generic_category(), "listen");
        return l;
}

// Paths are relative to the top of the cgroup tree, so they can be compared with the cgroup
// queries directly and get the mount point put in front for file access. The expected answers are
// read off the names: session-4.scope gives session 4 and user-1000.slice gives owner 1000.
constexpr char session4[] = "/user.slice/user-1000.slice/session-4.scope";
constexpr char session9[] = "/user.slice/user-1001.slice/session-9.scope";

// Asks the same questions about one placed process by PID, by pidfd and by socket, then about this
// process, which is in no session, and last about the placed process after it has gone.
TEST(VxLogin, ProcessesByPidPidfdAndPeer) {
        vxtest::with_layout(vxtest::Layout::Full, [] {
                // The system's root is where PID 1 would be: the top of this tree.
                vxtest::FakeFile pid1("/proc/1/cgroup", "0::/init.scope\n");
                // The directory has to be there before the peer is created, since the child writes
                // to cgroup.procs inside it as its first step.
                vxtest::make_dirs(std::string("/sys/fs/cgroup") + session4);
                OwnedFd listener = listen_on_tmp();
                PlacedPeer peer(session4, listener.get());

                // The answers are parts of the one path: the last component is the unit and the
                // one above it the slice. A session scope is no user unit, hence -ENODATA, and
                // with no slice below a user manager the user slice falls back to "-.slice".
                // Invalid numbers are -EINVAL for a PID but -EBADF for descriptors.
                check_strings({
                        {"session", [&](char **r) { return vx_pid_get_session(peer.pid(), r); }, 0, "4"},
                        {"unit", [&](char **r) { return vx_pid_get_unit(peer.pid(), r); }, 0, "session-4.scope"},
                        {"slice", [&](char **r) { return vx_pid_get_slice(peer.pid(), r); }, 0, "user-1000.slice"},
                        {"user unit", [&](char **r) { return vx_pid_get_user_unit(peer.pid(), r); }, -ENODATA, nullptr},
                        {"cgroup", [&](char **r) { return vx_pid_get_cgroup(peer.pid(), r); }, 0, session4},
                        {"pidfd session", [&](char **r) { return vx_pidfd_get_session(peer.pidfd(), r); }, 0, "4"},
                        {"pidfd user slice", [&](char **r) { return vx_pidfd_get_user_slice(peer.pidfd(), r); }, 0,
                         "-.slice"},
                        {"peer session", [&](char **r) { return vx_peer_get_session(peer.conn(), r); }, 0, "4"},
                        {"peer cgroup", [&](char **r) { return vx_peer_get_cgroup(peer.conn(), r); }, 0, session4},
                        // Outside every session: the PID form says -ENODATA, the peer form the cgroup layer's -ENXIO.
                        {"own session", [](char **r) { return vx_pid_get_session(0, r); }, -ENODATA, nullptr},
                        {"own cgroup", [](char **r) { return vx_pid_get_cgroup(0, r); }, 0, "/"},
                        {"negative PID", [](char **r) { return vx_pid_get_session(-1, r); }, -EINVAL, nullptr},
                        {"negative pidfd", [](char **r) { return vx_pidfd_get_session(-1, r); }, -EBADF, nullptr},
                        {"negative socket", [](char **r) { return vx_peer_get_session(-1, r); }, -EBADF, nullptr},
                });

                uid_t uid = 0;
                EXPECT_EQ(vx_pid_get_owner_uid(peer.pid(), &uid), 0);
                EXPECT_EQ(uid, 1000u);
                // Cleared so that the 1000 left by the PID query cannot make the peer query pass.
                uid = 0;
                EXPECT_EQ(vx_peer_get_owner_uid(peer.conn(), &uid), 0);
                EXPECT_EQ(uid, 1000u);
                EXPECT_EQ(vx_pid_get_owner_uid(0, &uid), -ENODATA);

                // The peer of a connection this process made to itself is this process.
                OwnedFd self{socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
                struct sockaddr_un sa = {};
                sa.sun_family = AF_UNIX;
                strcpy(sa.sun_path, "/tmp/login.sock");
                // One thread can connect and then accept, because the connect completes as soon as
                // the connection is queued on the listener.
                ASSERT_EQ(connect(self.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
                OwnedFd accepted{accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
                Str s;
                // The code is -ENXIO here, where the PID form gave -ENODATA for the same process.
                EXPECT_EQ(vx_peer_get_session(accepted.get(), s.put()), -ENXIO);
                EXPECT_TRUE(s.untouched());

                // Gone: the pidfd no longer names a process.
                peer.reap();
                // s has not been written by the failed query above, so it can be used for these
                // two as well, and the check after them covers all three.
                EXPECT_EQ(vx_pidfd_get_session(peer.pidfd(), s.put()), -ESRCH);
                EXPECT_EQ(vx_peer_get_session(peer.conn(), s.put()), -ESRCH);
                EXPECT_TRUE(s.untouched());
        });
}

// A kernel that gives out no pidfd for a peer: the peer is named by the PID of its credentials.
TEST(VxLogin, PeerWithoutPidfd) {
        vxtest::with_layout(vxtest::Layout::Full, [] {
                vxtest::FakeFile pid1("/proc/1/cgroup", "0::/init.scope\n");
                vxtest::make_dirs(std::string("/sys/fs/cgroup") + session4);
                OwnedFd listener = listen_on_tmp();
                PlacedPeer peer(session4, listener.get());

                // Matches getsockopt on its third argument, the option name, so SO_PEERPIDFD alone
                // fails and the credentials can still be read. The filter goes in after the peer
                // is set up and stays for the rest of the process.
                ASSERT_EQ(vxtest::install_seccomp_faults({{.nr = SYS_getsockopt,
                                                           .error = ENOPROTOOPT,
                                                           .arg = 2,
                                                           .mask = ~UINT64_C(0),
                                                           .value = SO_PEERPIDFD}}),
                          0);
                // Proves that the fault takes effect. Otherwise the queries below could pass by
                // way of a real pidfd and test nothing new.
                ASSERT_EQ(getpeerpidfd(peer.conn()), -ENOPROTOOPT);
                Str s;
                EXPECT_EQ(vx_peer_get_session(peer.conn(), s.put()), 0);
                EXPECT_STREQ(s.get(), "4");
                uid_t uid = 0;
                EXPECT_EQ(vx_peer_get_owner_uid(peer.conn(), &uid), 0);
                EXPECT_EQ(uid, 1000u);
        });
}

// A peer that exited while its PID went to another process in another session: the answer must not be
// the new process's.
TEST(VxLogin, PeerWhosePidWasReused) {
        vxtest::with_layout(vxtest::Layout::Full, [] {
                vxtest::FakeFile pid1("/proc/1/cgroup", "0::/init.scope\n");
                vxtest::make_dirs(std::string("/sys/fs/cgroup") + session4);
                vxtest::make_dirs(std::string("/sys/fs/cgroup") + session9);
                OwnedFd listener = listen_on_tmp();

                PlacedPeer first(session4, listener.get());
                // Saved before reaping, which resets the stored PID to 0 and makes the number free
                // for reuse.
                pid_t old = first.pid();
                first.reap();

                // Hand the same PID to the next process of this PID namespace.
                OwnedFd last{open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC)};
                // The kernel hands out the number after the last one used, so for an old PID of 57
                // this writes 56 and the next fork gets 57.
                std::string v = std::to_string(old - 1);
                // Writing this file takes privileges that the test may not have, and without it
                // the reuse cannot be staged, so the test is skipped and not failed.
                if (!last || write(last.get(), v.data(), v.size()) != static_cast<ssize_t>(v.size()))
                        GTEST_SKIP() << "cannot choose the next PID: " << strerror(errno);
                PlacedPeer second(session9, listener.get());
                // Another fork in the namespace can take the number in between. The setup is then
                // not the one to be tested, so this is a skip too.
                if (second.pid() != old)
                        GTEST_SKIP() << "another process took PID " << old;

                Str s;
                // Confirms the setup: by number alone, the answer is session 9 of the second peer.
                // A peer query that fell back to the PID would give that same wrong answer.
                EXPECT_EQ(vx_pid_get_session(old, s.put()), 0); // the PID names the new process now
                EXPECT_STREQ(s.get(), "9");
                Str p;
                // The first peer's connection and pidfd are still open and refer to the process
                // that exited, so the queries find it gone instead of following the number.
                EXPECT_EQ(vx_peer_get_session(first.conn(), p.put()), -ESRCH);
                EXPECT_EQ(vx_pidfd_get_session(first.pidfd(), p.put()), -ESRCH);
                uid_t uid = 0;
                EXPECT_EQ(vx_peer_get_owner_uid(first.conn(), &uid), -ESRCH);
                EXPECT_TRUE(p.untouched());
                // The owner must not be stored on failure; a value of 1001 here would be the UID
                // of the second peer's slice.
                EXPECT_EQ(uid, 0u);
        });
}

} // namespace
