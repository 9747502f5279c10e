// Command lines of unit files: the parser's prefixes, separators, escapes and checks with the configuration
// log they write, and the command lists that loading a fragment with its drop-ins leaves.
#include <gtest/gtest.h>

#include <errno.h>

#include <filesystem>
#include <string>
#include <vector>

#include "exec-command.h"
#include "load-fragment.h"
#include "log-listeners.h"
#include "scratch-units.h"
#include "service.h"
#include "socket.h"

namespace {

using vxtest::JournalListener;

// Held as unsigned, the type of Command::flags, so a table row can OR several of them inside its
// braces without a cast.
constexpr unsigned kIgnore = EXEC_COMMAND_IGNORE_FAILURE, kPrivileged = EXEC_COMMAND_FULLY_PRIVILEGED,
                   kNoSetuid = EXEC_COMMAND_NO_SETUID, kAmbient = EXEC_COMMAND_AMBIENT_MAGIC,
                   kNoEnvExpand = EXEC_COMMAND_NO_ENV_EXPAND;

// A copy of one ExecCommand that owns its strings, so it can be compared by value and outlives the
// freeing of the list. The flags are compared as a whole: a bit the row doesn't name fails the
// test just as a missing one does.
struct Command {
        std::string path;
        std::vector<std::string> argv;
        unsigned flags;
        bool operator==(const Command &) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Command.
// Each argument gets its own brackets, which lets a failure tell <b c> from <b><c>.
void PrintTo(const Command &c, std::ostream *os) {
        *os << "{" << c.path << " [";
        for (const std::string &a : c.argv)
                *os << "<" << a << ">";
        *os << "] " << c.flags << "}";
}

// Follows the next links without taking ownership. A null list gives an empty vector, so a row
// that expects no commands just writes {}.
std::vector<Command> commands_of(const ExecCommand *l) {
        std::vector<Command> v;
        for (const ExecCommand *c = l; c; c = c->next) {
                // A std::string can't be built from a null pointer, so a missing path becomes a
                // visible "(null)" that makes the comparison fail instead of crashing the test.
                Command k{c->path ?: "(null)", {}, static_cast<unsigned>(c->flags)};
                // argv ends at its null entry; a null argv counts as having no arguments.
                for (char **a = c->argv; a && *a; a++)
                        k.argv.emplace_back(*a);
                v.push_back(std::move(k));
        }
        return v;
}

// One value with all that the parser must give back for it. Result and commands are independent:
// "/bin/a ; @/bin/b ; /bin/c" returns -ENOEXEC, yet /bin/a stays in the list.
struct ExecRow {
        const char *value;
        int result;
        // The arguments include the zeroeth one, which normally repeats the path as written. With
        // "@" it is the next word instead: "@/bin/x a b" gives the path /bin/x and the arguments a
        // and b.
        std::vector<Command> commands;
        // A syslog level as text, where the lower digit is the more severe: "3" is an error, "4" a
        // warning.
        const char *priority; // of the one message at warning level or above; nullptr: none
        std::string message;  // its text after "f.conf:5: ", up to its end or, if it ends in "...", a prefix
};

// Most refusals come in pairs: "a/b" returns -ENOEXEC with an error, "-a/b" returns 0 with a
// warning. Unbalanced quoting is different, as it stays at "3" even where "-" turns the result
// into 0. A prefix that can't be combined or repeated is left in the path, which is why "+!/bin/x"
// complains about "!/bin/x". Backslashes are escaped twice: "/bin/a\\\\b" here is a value with two
// of them, which the parser reduces to one.
const ExecRow kExecRows[] = {
        // Prefixes: in any order, each once.
        {"-+/bin/x", 0, {{"/bin/x", {"/bin/x"}, kIgnore | kPrivileged}}, nullptr, ""},
        {"+-/bin/x", 0, {{"/bin/x", {"/bin/x"}, kIgnore | kPrivileged}}, nullptr, ""},
        {"+!/bin/x", -ENOEXEC, {}, "3", "Neither a valid executable name nor an absolute path: !/bin/x"},
        {"!/bin/x", 0, {{"/bin/x", {"/bin/x"}, kNoSetuid}}, nullptr, ""},
        {"!!/bin/x", 0, {{"/bin/x", {"/bin/x"}, kAmbient}}, nullptr, ""},
        {"!:!/bin/x $A", 0, {{"/bin/x", {"/bin/x", "$A"}, kAmbient | kNoEnvExpand}}, nullptr, ""},
        {"!!+/bin/x", -ENOEXEC, {}, "3", "Neither a valid executable name nor an absolute path: +/bin/x"},
        {"--/bin/x", 0, {}, "4", "Neither a valid executable name nor an absolute path, ignoring: -/bin/x"},
        {"@/bin/x a b", 0, {{"/bin/x", {"a", "b"}, 0}}, nullptr, ""},
        {"@/bin/x", -ENOEXEC, {}, "3", "Empty executable name or zeroeth argument: @/bin/x"},
        {"-@/bin/x", 0, {}, "4", "Empty executable name or zeroeth argument, ignoring: -@/bin/x"},

        // The executable.
        {"true --x", 0, {{"true", {"true", "--x"}, 0}}, nullptr, ""},
        {"a/b", -ENOEXEC, {}, "3", "Neither a valid executable name nor an absolute path: a/b"},
        {"-a/b", 0, {}, "4", "Neither a valid executable name nor an absolute path, ignoring: a/b"},
        {"/bin/", -ENOEXEC, {}, "3", "Executable path specifies a directory: /bin/"},
        {"/bin/..", -ENOEXEC, {}, "3", "Executable path specifies a directory: /bin/.."},
        {"-/bin/", 0, {}, "4", "Executable path specifies a directory, ignoring: /bin/"},
        {"/bin/a\\\\b", -ENOEXEC, {}, "3", "Executable path contains special characters: /bin/a\\b"},
        {"- x", 0, {}, "4", "Empty path in command line, ignoring: - x"},
        {"\"\" x", -ENOEXEC, {}, "3", "Empty path in command line: \"\" x"},
        {"//bin/./true a", 0, {{"/bin/true", {"//bin/./true", "a"}, 0}}, nullptr, ""},
        {"/bin/%n %n-%%", 0, {{"/bin/a.service", {"/bin/a.service", "a.service-%"}, 0}}, nullptr, ""},
        {"/bin/%Z", -ENOEXEC, {}, "3", "Failed to resolve unit specifiers in '/bin/%Z': ..."},
        {"/bin/x %Z", -ENOEXEC, {}, "3", "Failed to resolve unit specifiers in '%Z': ..."},
        {"-/bin/x %Z", 0, {}, "4", "Failed to resolve unit specifiers in '%Z', ignoring: ..."},

        // Separators: only a ";" standing alone; the commands before a failing one stay.
        {"/bin/a x ; /bin/b y", 0, {{"/bin/a", {"/bin/a", "x"}, 0}, {"/bin/b", {"/bin/b", "y"}, 0}}, nullptr, ""},
        {"/bin/a x; /bin/b", 0, {{"/bin/a", {"/bin/a", "x;", "/bin/b"}, 0}}, nullptr, ""},
        {"/bin/a \\; b", 0, {{"/bin/a", {"/bin/a", ";", "b"}, 0}}, nullptr, ""},
        {"/bin/a \";\"", 0, {{"/bin/a", {"/bin/a", ";"}, 0}}, nullptr, ""},
        {"; /bin/a ; ; /bin/b ;", 0, {{"/bin/a", {"/bin/a"}, 0}, {"/bin/b", {"/bin/b"}, 0}}, nullptr, ""},
        {"/bin/a ; @/bin/b ; /bin/c",
         -ENOEXEC,
         {{"/bin/a", {"/bin/a"}, 0}},
         "3",
         "Empty executable name or zeroeth argument: @/bin/b ; /bin/c"},
        {"-/bin/a ; -/bin/ ; /bin/c",
         0,
         {{"/bin/a", {"/bin/a"}, kIgnore}},
         "4",
         "Executable path specifies a directory, ignoring: /bin/"},

        // Quoting and escapes: an unknown escape is kept with a warning; bad quoting in the first word ends the
        // value quietly, in an argument it is fatal without "-".
        {"/bin/a \"b c\" 'd' \\x41", 0, {{"/bin/a", {"/bin/a", "b c", "d", "A"}, 0}}, nullptr, ""},
        {"/bin/a \\q", 0, {{"/bin/a", {"/bin/a", "\\q"}, 0}}, "4", "Ignoring unknown escape sequences: \"\\q\""},
        {"\"/bin/a b", 0, {}, "3", "Unbalanced quoting, ignoring: \"\"/bin/a b\""},
        {"/bin/a \"b", -ENOEXEC, {}, "3", "Unbalanced quoting, ignoring: \"/bin/a \"b\""},
        {"-/bin/a \"b", 0, {}, "3", "Unbalanced quoting, ignoring: \"-/bin/a \"b\""},
        {"/bin/a ; \"/bin/b", 0, {{"/bin/a", {"/bin/a"}, 0}}, "3", "Unbalanced quoting, ignoring: ..."},
};

// The tests get write(), load(), dir and log from this fixture.
struct ExecParserTest : vxtest::ScratchUnitsTest {
        ExecParserTest() : ScratchUnitsTest("vx-load-fragment-exec") {}
};

// One loaded unit serves all rows as the context for specifiers. It must be called a.service,
// because the "%n" rows expect that name in the path and the arguments. The commands themselves go
// into local lists, not into the unit.
TEST_F(ExecParserTest, ValuesGiveCommandsOrMessages) {
        write("a.service", "[Service]\nExecStart=/bin/true\n");
        Unit *u = load("a.service");
        ASSERT_NE(u, nullptr);
        vxtest::with_journal(
                [&](JournalListener &journal) {
                        for (const ExecRow &row : kExecRows) {
                                // All rows fail on the same source lines, so the trace is what
                                // tells which value was being parsed.
                                SCOPED_TRACE(std::string("ExecStart=") + row.value);
                                // Fresh for each row: the parser appends to what a list already
                                // holds, so a command left from one row would turn up in the next.
                                ExecCommand *lists[_SERVICE_EXEC_COMMAND_MAX] = {};
                                // The parser gets the whole array and takes SERVICE_EXEC_START as
                                // the index of the list to fill. The file name and the 5 serve as
                                // the position that the expected messages begin with.
                                int r = config_parse_exec("a.service", "f.conf", 5, "Service", 1, "ExecStart",
                                                          SERVICE_EXEC_START, row.value, lists, u);
                                EXPECT_EQ(r, row.result);
                                // Checked for failing rows too, since commands parsed before the
                                // bad one are kept.
                                EXPECT_EQ(commands_of(lists[SERVICE_EXEC_START]), row.commands);
                                for (int i = 0; i < _SERVICE_EXEC_COMMAND_MAX; i++) {
                                        if (i != SERVICE_EXEC_START) {
                                                EXPECT_EQ(lists[i], nullptr) << i;
                                        }
                                }
                                // Freed before the early continues below, so that a row leaving
                                // the loop body there doesn't leak its commands.
                                exec_command_free_array(lists, _SERVICE_EXEC_COMMAND_MAX);

                                // Drained in each row, also when no message is expected, so that
                                // one row's messages aren't counted against the next.
                                std::vector<std::pair<std::string, std::string>> shown;
                                // The priorities are compared as text, which orders single digits
                                // like numbers: "3" and "4" are kept, while "5" to "7" are
                                // dropped.
                                for (auto &[priority, message] : vxtest::drain_messages(journal))
                                        if (priority <= "4")
                                                shown.emplace_back(priority, message);
                                if (!row.priority) {
                                        // The streamed operands are evaluated only when the check
                                        // fails, so shown[0] isn't read from an empty vector.
                                        EXPECT_TRUE(shown.empty()) << shown[0].first << " " << shown[0].second;
                                        continue;
                                }
                                // Leaves the row here because the checks below index shown[0].
                                // With several messages the second is printed, as the first is
                                // often the expected one.
                                if (shown.size() != 1) {
                                        ADD_FAILURE() << shown.size() << " messages at warning level or above"
                                                      << (shown.size() > 1 ? ": " + shown[1].second : "");
                                        continue;
                                }
                                EXPECT_EQ(shown[0].first, row.priority);
                                std::string want = "f.conf:5: " + row.message;
                                // The three dots are cut off and the rest is compared as a prefix:
                                // "... in '%Z': ..." is checked up to the space after the colon,
                                // and the error text behind it stays open.
                                if (want.ends_with("..."))
                                        EXPECT_TRUE(shown[0].second.starts_with(want.substr(0, want.size() - 3)))
                                                << shown[0].second;
                                else
                                        EXPECT_EQ(shown[0].second, want);
                        }
                },
                {.private_tmp = false});
}

// New commands go after those already in the list; an empty value empties only the list of its key.
TEST_F(ExecParserTest, AppendsAndEmptyValueClearsItsListOnly) {
        write("a.service", "[Service]\nExecStart=/bin/true\n");
        Unit *u = load("a.service");
        ASSERT_NE(u, nullptr);
        // Kept across all the calls below, since the test is about what a later call does to an
        // earlier one's result.
        ExecCommand *lists[_SERVICE_EXEC_COMMAND_MAX] = {};
        // The key passed is "ExecStop" even for the reload list; it is ltype that selects the
        // list.
        auto parse = [&](int ltype, const char *value) {
                return config_parse_exec("a.service", "f.conf", 1, "Service", 1, "ExecStop", ltype, value, lists, u);
        };
        EXPECT_EQ(parse(SERVICE_EXEC_STOP, "/bin/a"), 0);
        EXPECT_EQ(parse(SERVICE_EXEC_STOP, "/bin/b ; /bin/c"), 0);
        EXPECT_EQ(parse(SERVICE_EXEC_RELOAD, "/bin/r"), 0);
        EXPECT_EQ(commands_of(lists[SERVICE_EXEC_STOP]),
                  (std::vector<Command>{
                          {"/bin/a", {"/bin/a"}, 0}, {"/bin/b", {"/bin/b"}, 0}, {"/bin/c", {"/bin/c"}, 0}}));
        // The empty value is a success, not an error, and leaves a null head rather than a list
        // with an empty command.
        EXPECT_EQ(parse(SERVICE_EXEC_STOP, ""), 0);
        EXPECT_EQ(lists[SERVICE_EXEC_STOP], nullptr);
        EXPECT_EQ(commands_of(lists[SERVICE_EXEC_RELOAD]), (std::vector<Command>{{"/bin/r", {"/bin/r"}, 0}}));
        exec_command_free_array(lists, _SERVICE_EXEC_COMMAND_MAX);
}

// Runs the whole load and reads the unit's own lists, where the tests above call the parser
// directly. The service is oneshot because the other types don't accept more than one ExecStart=
// command.
TEST_F(ExecParserTest, FragmentAndDropInsBuildTheLists) {
        // An empty assignment in a drop-in removes the fragment's commands; later lines append in file order.
        write("a.service", "[Service]\nType=oneshot\nExecStart=/bin/frag\nExecStop=/bin/stop\n");
        std::filesystem::create_directories(dir + "/a.service.d");
        write("a.service.d/10.conf", "[Service]\nExecStart=\nExecStart=/bin/one\nExecStart=/bin/two x\n");
        Unit *u = load("a.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
        // The missing /bin/frag shows that the drop-in was applied after the fragment.
        EXPECT_EQ(commands_of(SERVICE(u)->exec_command[SERVICE_EXEC_START]),
                  (std::vector<Command>{{"/bin/one", {"/bin/one"}, 0}, {"/bin/two", {"/bin/two", "x"}, 0}}));
        // The drop-in's empty ExecStart= must not reach the fragment's ExecStop=.
        EXPECT_EQ(commands_of(SERVICE(u)->exec_command[SERVICE_EXEC_STOP]),
                  (std::vector<Command>{{"/bin/stop", {"/bin/stop"}, 0}}));

        // Each key of a socket fills its own list.
        write("s.socket", "[Socket]\nListenStream=/run/s.sock\nExecStartPre=/bin/pre\nExecStartPost=/bin/post\n"
                          "ExecStopPre=/bin/stoppre\nExecStopPost=/bin/stoppost\n");
        u = load("s.socket");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
        // Each path is different, so a command stored under the wrong key can't pass for the right
        // one.
        const std::pair<SocketExecCommand, const char *> socket_lists[] = {
                {SOCKET_EXEC_START_PRE, "/bin/pre"},
                {SOCKET_EXEC_START_POST, "/bin/post"},
                {SOCKET_EXEC_STOP_PRE, "/bin/stoppre"},
                {SOCKET_EXEC_STOP_POST, "/bin/stoppost"},
        };
        for (auto &[id, path] : socket_lists)
                EXPECT_EQ(commands_of(SOCKET(u)->exec_command[id]), (std::vector<Command>{{path, {path}, 0}})) << path;
        // None of the four keys feeds this list, so it has to stay empty.
        EXPECT_EQ(SOCKET(u)->exec_command[SOCKET_EXEC_START_CHOWN], nullptr);
}

// The two units differ only in the "-" before a/b. The bad line stands before ExecStart=, so
// whether /bin/true was stored shows if parsing went on after it.
TEST_F(ExecParserTest, FatalCommandLeavesBadSettingUnlessItMayFail) {
        write("fatal.service", "[Service]\nExecStartPre=a/b\nExecStart=/bin/true\n");
        Unit *u = load("fatal.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_BAD_SETTING);
        // The parser's return value ends up as the unit's load error.
        EXPECT_EQ(u->load_error, -ENOEXEC);
        EXPECT_LOGGED(log, "fatal.service:2: Neither a valid executable name nor an absolute path: a/b");
        EXPECT_EQ(SERVICE(u)->exec_command[SERVICE_EXEC_START], nullptr); // the parse stopped there

        write("tolerant.service", "[Service]\nExecStartPre=-a/b\nExecStart=/bin/true\n");
        u = load("tolerant.service");
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(u->load_state, UNIT_LOADED) << log;
        EXPECT_LOGGED(log, "tolerant.service:2: Neither a valid executable name nor an absolute path, ignoring: a/b");
        // Ignoring the failure means that the command is dropped, not stored with a flag.
        EXPECT_EQ(SERVICE(u)->exec_command[SERVICE_EXEC_START_PRE], nullptr);
        EXPECT_EQ(commands_of(SERVICE(u)->exec_command[SERVICE_EXEC_START]),
                  (std::vector<Command>{{"/bin/true", {"/bin/true"}, 0}}));
}

} // namespace
