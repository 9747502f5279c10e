// utmp and wtmp records, written to files on the sandbox's own /var/run and /var/log; fixtures come
// from utmpdump -r, and utmpdump and last read back what was written.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmpx.h>

#include <string>
#include <vector>

#include "files.h"
#include "login-records.h"
#include "sandbox.h"
#include "utmp-wtmp.h"

namespace {

using vxtest::read_login_records;
using vxtest::run_command;

constexpr const char *kUtmp = "/var/run/utmp";
constexpr const char *kWtmp = "/var/log/wtmp";

// Both directories start out empty, so neither record file exists until a test creates it. A fatal
// failure inside leaves this helper only; a caller looping over rows goes on with the next one.
void run_in_utmp_sandbox(const std::function<void()> &body) {
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                // /var/run usually leads to the private /run; where it is a directory of its own, it
                // gets a tmpfs too.
                struct stat st;
                // lstat() looks at the link itself; stat() would follow it and report a directory
                // in both cases.
                ASSERT_EQ(lstat("/var/run", &st), 0);
                if (!S_ISLNK(st.st_mode))
                        vxtest::mount_tmpfs("/var/run");
                vxtest::mount_tmpfs("/var/log");
                // A run level in the environment takes precedence over the one in utmp, so a value
                // inherited from the caller would change the results.
                unsetenv("RUNLEVEL");
                body();
        }));
}

// Writes the records given in utmpdump's text form to path.
void write_fixture(const char *path, const std::string &text) {
        // utmpdump -r turns the text back into binary records, so the fixtures do not depend on
        // the code under test. The column widths in the text have to be those utmpdump prints.
        vxtest::write_file("/tmp/fixture.txt", text);
        run_command(std::string("utmpdump -r -o ") + path + " /tmp/fixture.txt 2>/dev/null");
}

// The fixed time zone makes the printed times comparable on any machine.
std::string utmpdump(const char *path) {
        return run_command(std::string("TZ=UTC utmpdump ") + path + " 2>/dev/null");
}

bool exists(const char *path) {
        return access(path, F_OK) == 0;
}

// A run-level record keeps two characters in its PID field: the current level in the low byte and
// the previous one in the byte above. '5' | '3' << 8 is 53 + 51 * 256 = 13109, printed as [13109].
// The results stay within five digits, which the buffer holds with its terminator.
std::string runlevel_record(int pid) {
        char buf[8];
        snprintf(buf, sizeof(buf), "%05d", pid);
        return "[1] [" + std::string(buf) +
               "] [~~  ] [runlevel] [~       ] [6.1.0] [0.0.0.0        ] [2026-12-19T13:00:00,000000+00:00]\n";
}
// A boot entry with no run level in it, for files that have records but not the one looked for.
const std::string kBootRecord =
        "[2] [00000] [~~  ] [reboot  ] [~       ] [6.1.0] [0.0.0.0        ] [2026-12-19T12:00:00,000000+00:00]\n";

TEST(Utmp, GetRunlevel) {
        struct Row {
                const char *name;
                const char *env; // nullptr: unset
                std::string fixture;
                // expected is the return value; when it is negative, the two levels are not looked
                // at.
                int expected, runlevel, previous;
        };
        // Of "3abc" only the first character counts, and previous is then 0, since the variable
        // tells nothing about it. That row's file says '5', so the '3' proves that the environment
        // goes first.
        const Row rows[] = {
                {"from the environment", "3abc", runlevel_record('5' | 'N' << 8), 0, '3', 0},
                {"from the file", nullptr, kBootRecord + runlevel_record('5' | '3' << 8), 0, '5', '3'},
                {"an empty variable is unset", "", runlevel_record('2' | 'S' << 8), 0, '2', 'S'},
                {"no run-level entry", nullptr, kBootRecord, -ESRCH, 0, 0},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                run_in_utmp_sandbox([&] {
                        write_fixture(kUtmp, row.fixture);
                        if (row.env)
                                setenv("RUNLEVEL", row.env, 1);
                        // -1 is no possible result, so an output left unset would be noticed.
                        int runlevel = -1, previous = -1;
                        EXPECT_EQ(utmp_get_runlevel(&runlevel, &previous), row.expected);
                        // Leaves the body for this row only; the loop goes on.
                        if (row.expected < 0)
                                return;
                        EXPECT_EQ(runlevel, row.runlevel);
                        EXPECT_EQ(previous, row.previous);
                        int only = -1;
                        // The previous level is optional: a null pointer for it must not change
                        // the current one.
                        EXPECT_EQ(utmp_get_runlevel(&only, nullptr), 0);
                        EXPECT_EQ(only, row.runlevel);
                });
        }
}

TEST(Utmp, PutRunlevel) {
        struct Row {
                const char *name;
                std::string fixture;
                const char *env;
                // A previous level of 0 means that the caller does not know it, and it is then
                // taken from the environment or the file.
                int runlevel, previous;
                int written_pid; // -1: nothing written
        };
        // With '3' in the file and 0 passed, the record gets '5' | '3' << 8 = 13109. A previous
        // level that is given wins over the file: '3' after '5' is written as 51 + 53 * 256 =
        // 13619 although the file already says '3'. Nothing is written if the new level equals the
        // previous one, whether that was passed in or looked up.
        const Row rows[] = {
                {"no previous entry", kBootRecord, nullptr, '5', 0, '5'},
                {"previous from the file", runlevel_record('3' | 'N' << 8), nullptr, '5', 0, '5' | '3' << 8},
                {"previous given", runlevel_record('3' | 'N' << 8), nullptr, '3', '5', '3' | '5' << 8},
                {"unchanged", runlevel_record('3' | 'N' << 8), nullptr, '5', '5', -1},
                {"unchanged from the environment", kBootRecord, "5", '5', 0, -1},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                run_in_utmp_sandbox([&] {
                        write_fixture(kUtmp, row.fixture);
                        // wtmp has to exist beforehand, because a missing file is not created and
                        // the record would be lost.
                        vxtest::make_file(kWtmp);
                        if (row.env)
                                setenv("RUNLEVEL", row.env, 1);
                        // Compared byte by byte later, which also catches a record rewritten with
                        // nothing but a new time.
                        std::string before = vxtest::read_file(kUtmp);

                        EXPECT_EQ(utmp_put_runlevel(row.runlevel, row.previous), 0);
                        auto wtmp = read_login_records(kWtmp);
                        if (row.written_pid < 0) {
                                EXPECT_EQ(vxtest::read_file(kUtmp), before);
                                EXPECT_TRUE(wtmp.empty());
                                return;
                        }
                        // Stops here if the record is missing, since the next lines index into the
                        // vector.
                        ASSERT_EQ(wtmp.size(), 1u);
                        EXPECT_EQ(wtmp[0].ut_type, RUN_LVL);
                        EXPECT_EQ(wtmp[0].ut_pid, row.written_pid);
                        EXPECT_STREQ(wtmp[0].ut_user, "runlevel");
                        // The entry of the file is replaced, not added.
                        int n_runlevel = 0;
                        for (const auto &u : read_login_records(kUtmp))
                                if (u.ut_type == RUN_LVL) {
                                        n_runlevel++;
                                        EXPECT_EQ(u.ut_pid, row.written_pid);
                                }
                        EXPECT_EQ(n_runlevel, 1);
                });
        }
}

TEST(Utmp, Identifiers) {
        struct Row {
                const char *id;
                // ut_id has four bytes and no terminator when full. Shorter identifiers are padded
                // with zeros; of longer ones the last four characters are kept, so "serial"
                // becomes "rial", as the end is what tells terminals apart.
                char stored[4];
        };
        const Row rows[] = {
                {"ab", {'a', 'b', 0, 0}},
                {"abc", {'a', 'b', 'c', 0}},
                {"tty1", {'t', 't', 'y', '1'}},
                {"serial", {'r', 'i', 'a', 'l'}},
        };
        run_in_utmp_sandbox([&] {
                vxtest::make_file(kUtmp);
                vxtest::make_file(kWtmp);
                // All entries share PID 100 and differ only in the identifier. Four records in the
                // end show that an entry's place in utmp goes by its identifier and not by its
                // PID.
                for (const Row &row : rows)
                        EXPECT_EQ(utmp_put_init_process(row.id, 100, 100, nullptr, INIT_PROCESS, nullptr), 0);

                auto utmp = read_login_records(kUtmp);
                ASSERT_EQ(utmp.size(), std::size(rows));
                for (size_t i = 0; i < std::size(rows); i++) {
                        SCOPED_TRACE(rows[i].id);
                        // memcmp() because a full identifier such as "tty1" is not a terminated
                        // string.
                        EXPECT_EQ(memcmp(utmp[i].ut_id, rows[i].stored, 4), 0);
                        EXPECT_EQ(utmp[i].ut_type, INIT_PROCESS);
                        // No line was given, and "~" takes its place.
                        EXPECT_STREQ(utmp[i].ut_line, "~");
                }
                EXPECT_NE(utmpdump(kUtmp).find("[5] [00100] [rial]"), std::string::npos) << utmpdump(kUtmp);
        });
}

TEST(Utmp, ProcessEntries) {
        run_in_utmp_sandbox([&] {
                vxtest::make_file(kUtmp);
                vxtest::make_file(kWtmp);
                // Longer than the 32 bytes of ut_user: 31 characters and the terminator are kept.
                const std::string long_user(40, 'u');
                ASSERT_EQ(utmp_put_init_process("tty1", 4242, 4240, "tty1", USER_PROCESS, long_user.c_str()), 0);

                auto wtmp = read_login_records(kWtmp);
                // One call for a user process logs all the stages before it too. wtmp is appended
                // to and keeps the three records, while in utmp each stage overwrites the one
                // before, leaving only USER_PROCESS.
                ASSERT_EQ(wtmp.size(), 3u);
                EXPECT_EQ(wtmp[0].ut_type, INIT_PROCESS);
                EXPECT_EQ(wtmp[1].ut_type, LOGIN_PROCESS);
                EXPECT_EQ(wtmp[2].ut_type, USER_PROCESS);
                EXPECT_EQ(std::string(wtmp[2].ut_user), long_user.substr(0, 31));
                auto utmp = read_login_records(kUtmp);
                ASSERT_EQ(utmp.size(), 1u);
                EXPECT_EQ(utmp[0].ut_type, USER_PROCESS);
                EXPECT_EQ(utmp[0].ut_pid, 4242);
                EXPECT_EQ(utmp[0].ut_session, 4240);
                EXPECT_STREQ(utmp[0].ut_line, "tty1");

                // The identifier passed on to another process: its entry stays.
                std::string before = vxtest::read_file(kUtmp);
                // Right identifier, wrong PID. The call reports success but writes to neither
                // file, or the end of an old process would wipe the entry of the one that took
                // over its identifier.
                EXPECT_EQ(utmp_put_dead_process("tty1", 4243, 1, 2), 0);
                EXPECT_EQ(vxtest::read_file(kUtmp), before);
                EXPECT_EQ(read_login_records(kWtmp).size(), 3u);
                // Right PID, unknown identifier: no entry is found, and this too is no error.
                EXPECT_EQ(utmp_put_dead_process("ttyX", 4242, 1, 2), 0);
                EXPECT_EQ(vxtest::read_file(kUtmp), before);

                // Identifier and PID both match now. The last two arguments end up in
                // e_termination and e_exit, in that order.
                EXPECT_EQ(utmp_put_dead_process("tty1", 4242, 1, 2), 0);
                utmp = read_login_records(kUtmp);
                ASSERT_EQ(utmp.size(), 1u);
                EXPECT_EQ(utmp[0].ut_type, DEAD_PROCESS);
                EXPECT_EQ(utmp[0].ut_exit.e_termination, 1);
                EXPECT_EQ(utmp[0].ut_exit.e_exit, 2);
                // In utmp the dead entry loses user, host and time but keeps its line. The record
                // added to wtmp does carry a time, since the log has to tell when the process
                // ended.
                EXPECT_STREQ(utmp[0].ut_user, "");
                EXPECT_STREQ(utmp[0].ut_host, "");
                EXPECT_EQ(utmp[0].ut_tv.tv_sec, 0);
                EXPECT_STREQ(utmp[0].ut_line, "tty1");
                wtmp = read_login_records(kWtmp);
                ASSERT_EQ(wtmp.size(), 4u);
                EXPECT_EQ(wtmp[3].ut_type, DEAD_PROCESS);
                EXPECT_EQ(wtmp[3].ut_pid, 4242);
                EXPECT_GT(wtmp[3].ut_tv.tv_sec, 0);
                // The line as utmpdump shows it: type 8 is DEAD_PROCESS, and the PID is padded to
                // five digits.
                EXPECT_NE(utmpdump(kWtmp).find("[8] [04242] [tty1]"), std::string::npos) << utmpdump(kWtmp);
        });
}

TEST(Utmp, RebootAndShutdownInLast) {
        run_in_utmp_sandbox([&] {
                vxtest::make_file(kUtmp);
                vxtest::make_file(kWtmp);
                // 2026-12-19 10:00:00 UTC, and a quarter of a second.
                const usec_t boot = 1797674400ULL * USEC_PER_SEC + 250000;
                ASSERT_EQ(utmp_put_reboot(boot), 0);
                ASSERT_EQ(utmp_put_shutdown(), 0);

                std::string dump = utmpdump(kWtmp);
                EXPECT_NE(dump.find("[2] [00000] [~~  ] [reboot  ]"), std::string::npos) << dump;
                EXPECT_NE(dump.find("[2026-12-19T10:00:00,250000+00:00]"), std::string::npos) << dump;
                // A shutdown is stored as a run-level record (type 1) with PID 0 and the user
                // "shutdown", not as a type of its own.
                EXPECT_NE(dump.find("[1] [00000] [~~  ] [shutdown]"), std::string::npos) << dump;
                // last leaves out shutdown entries unless -x is given.
                std::string last = run_command(std::string("TZ=UTC last -x -f ") + kWtmp);
                EXPECT_NE(last.find("reboot   system boot"), std::string::npos) << last;
                EXPECT_NE(last.find("Sat Dec 19 10:00"), std::string::npos) << last;
                EXPECT_NE(last.find("shutdown system down"), std::string::npos) << last;
                // The two records have different types, so the shutdown entry is added to utmp
                // beside the boot entry and does not replace it.
                EXPECT_EQ(read_login_records(kUtmp).size(), 2u);
        });
}

// Missing files are not kept on this system; a read-only wtmp is only warned about; a utmp that cannot
// be written fails, after wtmp got its record.
TEST(Utmp, MissingAndReadOnlyFiles) {
        enum class File { Missing, Present, ReadOnly };
        struct Row {
                const char *name;
                File utmp, wtmp;
                // Whether the call must succeed. The record counts are checked in both cases, so a
                // failing call also has to leave the right files behind.
                bool ok;
                size_t utmp_records, wtmp_records;
        };
        // The two files are not treated alike: a read-only wtmp still lets the call succeed, a
        // read-only utmp does not. In the last row wtmp has one record all the same, which shows
        // that it is written first.
        const Row rows[] = {
                {"no wtmp", File::Present, File::Missing, true, 1, 0},
                {"no utmp", File::Missing, File::Present, true, 0, 1},
                {"neither", File::Missing, File::Missing, true, 0, 0},
                {"read-only wtmp", File::Present, File::ReadOnly, true, 1, 0},
                {"read-only utmp", File::ReadOnly, File::Present, false, 0, 1},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                run_in_utmp_sandbox([&] {
                        for (auto [path, state] : {std::pair{kUtmp, row.utmp}, std::pair{kWtmp, row.wtmp}}) {
                                if (state == File::Missing)
                                        continue;
                                vxtest::make_file(path);
                                if (state == File::ReadOnly) {
                                        // A bind mount ignores MS_RDONLY when it is created, so
                                        // the file is first mounted onto itself and then remounted
                                        // read-only. Changing the file's mode would not do, as
                                        // root may write regardless of it.
                                        ASSERT_EQ(mount(path, path, nullptr, MS_BIND, nullptr), 0);
                                        ASSERT_EQ(mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                                                        nullptr),
                                                  0);
                                }
                        }
                        int r = utmp_put_reboot(0);
                        // Only the sign is checked on failure, so the exact error is left open.
                        if (row.ok)
                                EXPECT_EQ(r, 0);
                        else
                                EXPECT_LT(r, 0);
                        // A missing file must still be missing after the call, and then reads back
                        // as no records.
                        EXPECT_EQ(exists(kUtmp), row.utmp != File::Missing);
                        EXPECT_EQ(exists(kWtmp), row.wtmp != File::Missing);
                        EXPECT_EQ(read_login_records(kUtmp).size(), row.utmp_records);
                        EXPECT_EQ(read_login_records(kWtmp).size(), row.wtmp_records);
                });
        }
}

} // namespace
