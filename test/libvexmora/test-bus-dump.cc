// Dumps of messages that GLib and dbus-python made, credentials of real processes as text, and
// pcapng captures of live traffic read back by tshark, capinfos and a block reader of our own.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "alloc-util.h"
#include "bus-client.h"
#include "bus-creds.h"
#include "bus-dump.h"
#include "bus-message.h"
#include "capability-util.h"
#include "dbus-broker.h"
#include "environment.h"
#include "fd-util.h"
#include "files.h"
#include "glyph-util.h"
#include "hex.h"
#include "live-child.h"
#include "missing-peer.h"
#include "properties-peer.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "terminal-util.h"
#include "vx-bus-private.h"

namespace {

// GLib's messages, printed as a name and the hex of their bytes per line.
constexpr const char kGlibMessages[] = R"PY(
from gi.repository import Gio, GLib

def cases():
    c = Gio.DBusMessage.new_method_call("org.example.Dest", "/org/example/obj", "org.example.Iface", "Frob")
    c.set_serial(0xFFFFFFFF)
    c.set_body(GLib.Variant("(sa{sv})", ("foo", {"x": GLib.Variant("s", "y")})))
    yield "call", c
    call = Gio.DBusMessage.new_method_call(None, "/", None, "Get")
    call.set_serial(42)
    call.set_sender(":1.5")
    r = call.new_method_reply()
    r.set_serial(43)
    r.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
    r.set_body(GLib.Variant("(ybnqiuxtdsogv)", (200, True, -2, 65535, -70000, 4000000000, -(2**40), 2**63,
                                                 0.25, "h\u00e9 \"q\"", "/o/p", "a{sv}", GLib.Variant("ai", [1, -1]))))
    yield "return-be", r
    e = call.new_method_error_literal("org.example.Error.Failed", "boom\x1b[2J")
    e.set_serial(44)
    yield "error", e
    s = Gio.DBusMessage.new_signal("/a", "org.example.Sig", "Changed")
    s.set_serial(1)
    yield "signal", s
    a = Gio.DBusMessage.new_method_call(None, "/a", "org.example.Arr", "Take")
    a.set_serial(2)
    a.set_body(GLib.Variant("(aiu)", ([1, 2, 3], 7)))
    yield "array", a

for name, m in cases():
    print(name, m.to_blob(Gio.DBusCapabilityFlags.NONE).hex())
)PY";

// 1700000000123456 µs is 1700000000 s, which is 22:13:20 UTC on 14 November 2023, plus 123456 µs.
// Messages are stamped with it so that headers and capture frames can be compared exactly.
constexpr usec_t kRealtime = UINT64_C(1700000000123456);
// The same instant as kRealtime in the form a header prints it, with the microseconds as the
// fraction. The two constants have to be changed together.
constexpr const char kTimestamp[] = "Tue 2023-11-14 22:13:20.123456 UTC";

// Asks by exit status: it is 0 only when the import works, so a missing interpreter counts the
// same as missing bindings. Each call starts a process.
bool have_glib() {
        return system("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null") == 0;
}

// The bullet that opens a header, fetched from the library at run time so that the expected
// strings follow the form it picks instead of fixing one here.
std::string glyph() {
        return special_glyph_full(SPECIAL_GLYPH_TRIANGULAR_BULLET, false);
}

// What fn writes to a memory stream.
std::string written(const std::function<void(FILE *)> &fn) {
        // libc allocates the buffer and moves it as the stream grows, so buf and n belong to the
        // stream until it is closed. Afterwards the buffer is ours to free.
        char *buf = nullptr;
        size_t n = 0;
        FILE *f = open_memstream(&buf, &n);
        EXPECT_NE(f, nullptr);
        fn(f);
        // Closing flushes the stream and brings buf and n up to date; reading them earlier could
        // give a stale pointer or a short length. The string is then built from the length, so a
        // NUL byte in the output would not cut it.
        fclose(f);
        std::string s(buf, n);
        free(buf);
        return s;
}

// Returns the text of a dump and expects the call to return 0. A test that wants a failure passes
// r, which receives the result instead and turns that expectation off.
std::string dump(vx_bus_message *m, uint64_t flags, int *r = nullptr) {
        return written([&](FILE *f) {
                int result = vx_bus_message_dump(m, f, flags);
                if (r)
                        *r = result;
                else
                        EXPECT_EQ(result, 0);
        });
}

// Runs body in a forked child whose colours VEXMORA_COLORS=colors chooses ("16": as on a terminal that has them),
// so that the test process keeps its environment.
void with_colors(const char *colors, const std::function<void()> &body) {
        // What body changes in memory stays in the child: a bus or message stored in a fixture
        // member there is not seen by the parent afterwards.
        vxtest::run_in_child([&] {
                vxtest::set_environment({}, {{"VEXMORA_COLORS", colors}});
                // The fork inherits whatever the parent had already worked out about its terminal.
                // The caches are dropped after the variable is set and before body prints, or the
                // old answer could win over colors.
                reset_terminal_feature_caches();
                body();
        });
}

// Compares dumps of messages that GLib serialised with exact text. The script runs once per suite
// in the parent and its bytes land in blobs_; each test then forks through run(), makes a bus in
// the child and turns a blob into a message with parsed(). No broker takes part, so the bytes,
// cookies and timestamps are the same on every run.
class BusDumpGlib : public ::testing::Test {
      protected:
        static void SetUpTestSuite() {
                // Returns quietly without GLib and leaves blobs_ empty; SetUp() then skips each
                // test, so parsed() is not reached with nothing to look up.
                if (!have_glib())
                        return;
                // The directory is needed only while the script runs, so it may go when this
                // function returns; the parsed bytes live on in blobs_.
                vxtest::TempDir dir("vx-bus-dump");
                std::istringstream out(vxtest::run_command("/usr/bin/python3 " + dir.file("glib.py", kGlibMessages)));
                // Extraction splits at white space, which works because neither the case names nor
                // the hex contain any.
                for (std::string name, hex; out >> name >> hex;) {
                        std::string b;
                        // Two digits make one byte: "6c01" becomes 0x6c and 0x01. The bound i + 1
                        // < size keeps a lone last digit from being read as a pair.
                        for (size_t i = 0; i + 1 < hex.size(); i += 2)
                                b += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
                        blobs_[name] = b;
                }
        }

        void SetUp() override {
                if (!have_glib())
                        VX_SKIP_MISSING_PEER() << "python3-gi is not installed";
        }

        // Runs body in a child with those colours and a bus of its own, which parsed() uses.
        void run(const std::function<void()> &body, const char *colors = "0") {
                // The bus is created after the fork, so it exists in the child alone and the
                // parent's bus_ stays empty. An ASSERT that fails in here leaves only the lambda
                // it stands in.
                with_colors(colors, [&] {
                        ASSERT_EQ(vx_bus_new(bus_.put()), 0);
                        // This bus never connects to anything. Its state is written directly so
                        // that received messages can be attached to it as if it were running.
                        bus_.get()->state = BUS_RUNNING;
                        body();
                });
        }

        // The GLib message of that name as received, at a known time.
        OwnedBusMessage parsed(const std::string &name) {
                // at() throws for a name the script did not print, so a mistyped case cannot pass
                // as an empty message.
                const std::string &b = blobs_.at(name);
                // The message takes this allocation over on success, which is why it is not freed
                // here. Copying leaves blobs_ intact, so the same name can be parsed again, as the
                // colour test does with "error".
                void *p = malloc(b.size());
                memcpy(p, b.data(), b.size());
                OwnedBusMessage m;
                EXPECT_EQ(bus_message_from_malloc(bus_.get(), p, b.size(), nullptr, 0, nullptr, m.put()), 0) << name;
                // EXPECT does not stop the function, so m may be empty here. Callers check the
                // returned message with ASSERT_TRUE before they use it.
                if (m)
                        m.get()->realtime_usec = kRealtime;
                return m;
        }

        // Filled in the parent before any test forks, so every child starts with its own copy of
        // the bytes.
        static inline std::map<std::string, std::string> blobs_;
        OwnedBus bus_;
};

// The script sets the serial to 0xFFFFFFFF, all 32 bits, and the header shows that as -1 rather
// than 4294967295. GLib's outer tuple is the body itself, so "(sa{sv})" appears as "sa{sv}".
TEST_F(BusDumpGlib, CallWithHeaderAndCookieMinusOne) {
        run([&] {
                OwnedBusMessage m = parsed("call");
                ASSERT_TRUE(m);
                // With a header the body moves two columns to the right, and each nested container
                // adds eight more. Only Realtime is listed because parsed() sets no monotonic
                // time. The text ends with an empty line.
                EXPECT_EQ(dump(m.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER),
                          glyph() + " Type=method_call  Endian=l  Flags=0  Version=1 Cookie=-1  Timestamp=\"" +
                                  kTimestamp +
                                  "\"\n"
                                  "  Destination=org.example.Dest  Path=/org/example/obj  Interface=org.example.Iface  "
                                  "Member=Frob\n"
                                  "  Realtime=1700000000123456\n"
                                  "  MESSAGE \"sa{sv}\" {\n"
                                  "          STRING \"foo\";\n"
                                  "          ARRAY \"{sv}\" {\n"
                                  "                  DICT_ENTRY \"sv\" {\n"
                                  "                          STRING \"x\";\n"
                                  "                          VARIANT \"s\" {\n"
                                  "                                  STRING \"y\";\n"
                                  "                          };\n"
                                  "                  };\n"
                                  "          };\n"
                                  "  };\n\n");
        });
}

// The values sit where a wrong width, sign or byte order would show: 200 is over 127, 65535 fills
// 16 bits, 4000000000 does not fit a signed 32-bit integer, and 2**63 is one more than the largest
// signed 64-bit one. The bytes are big-endian, so on a little-endian machine each number must be
// swapped.
TEST_F(BusDumpGlib, EveryBasicTypeOfABigEndianReply) {
        run([&] {
                OwnedBusMessage m = parsed("return-be");
                ASSERT_TRUE(m);
                // Without flags the body starts at column 0. Quotes inside a string are printed as
                // they are, so the text is meant for reading and not for parsing back.
                EXPECT_EQ(dump(m.get(), 0), "MESSAGE \"ybnqiuxtdsogv\" {\n"
                                            "        BYTE 200;\n"
                                            "        BOOLEAN true;\n"
                                            "        INT16 -2;\n"
                                            "        UINT16 65535;\n"
                                            "        INT32 -70000;\n"
                                            "        UINT32 4000000000;\n"
                                            "        INT64 -1099511627776;\n"
                                            "        UINT64 9223372036854775808;\n"
                                            "        DOUBLE 0.25;\n"
                                            "        STRING \"h\u00e9 \"q\"\";\n"
                                            "        OBJECT_PATH \"/o/p\";\n"
                                            "        SIGNATURE \"a{sv}\";\n"
                                            "        VARIANT \"ai\" {\n"
                                            "                ARRAY \"i\" {\n"
                                            "                        INT32 1;\n"
                                            "                        INT32 -1;\n"
                                            "                };\n"
                                            "        };\n"
                                            "};\n\n");
                std::string header = dump(m.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER);
                // 43 is the reply's own serial and 42 that of the call it answers, both set in the
                // script. The prefix ends at the opening quote of the timestamp, so the time is
                // not compared here.
                EXPECT_TRUE(header.starts_with(glyph() + " Type=method_return  Endian=B  Flags=1  Version=1 Cookie=43  "
                                                         "ReplyCookie=42  Timestamp=\""))
                        << header;
                // The reply goes to the sender the script gave the call, :1.5. The newline right
                // after it also shows that a reply has no path, interface or member on this line.
                EXPECT_NE(header.find("\n  Destination=:1.5\n"), std::string::npos) << header;
        });
}

TEST_F(BusDumpGlib, ErrorLineAndEmptyBody) {
        run([&] {
                OwnedBusMessage e = parsed("error");
                ASSERT_TRUE(e);
                std::string s = dump(e.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER);
                // The peer's escape sequence is shown, not sent to the terminal.
                EXPECT_NE(s.find("\n  ErrorName=org.example.Error.Failed  ErrorMessage=\"boom\\033[2J\"\n"),
                          std::string::npos)
                        << s;
                // The message text appears twice, in the header line and as the first string of
                // the body, and has to be escaped in both. Ten spaces are the two of the header
                // form plus eight for one level.
                EXPECT_NE(s.find("\n          STRING \"boom\\033[2J\";\n"), std::string::npos) << s;
                // Looks for the single ESC byte. The escaped form is the four characters
                // backslash, 0, 3, 3 and does not match, so any hit would be a raw control
                // character.
                EXPECT_EQ(s.find('\033'), std::string::npos) << s;

                OwnedBusMessage sig = parsed("signal");
                ASSERT_TRUE(sig);
                // A signal without arguments has an empty signature, yet the MESSAGE line and its
                // braces are still printed.
                EXPECT_EQ(dump(sig.get(), 0), "MESSAGE \"\" {\n};\n\n");
        });
}

// Checks that the type of a message picks the colour of its bullet, and that an error's name and
// text are both red.
TEST_F(BusDumpGlib, HeaderColorsByType) {
        run(
                [&] {
                        const std::string g = glyph();
                        // The sequence expected before the bullet. A signal has none, so its dump
                        // starts with the bullet itself, but the reset after the bullet is
                        // expected there too.
                        const struct {
                                const char *name, *start;
                        } cases[] = {
                                {"call", ANSI_HIGHLIGHT},
                                {"return-be", ANSI_HIGHLIGHT_GREEN},
                                {"error", ANSI_HIGHLIGHT_RED},
                                {"signal", ""},
                        };
                        for (auto &c : cases) {
                                OwnedBusMessage m = parsed(c.name);
                                ASSERT_TRUE(m);
                                std::string s = dump(m.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER);
                                EXPECT_TRUE(
                                        s.starts_with(std::string(c.start) + g + ANSI_NORMAL " Type=" ANSI_HIGHLIGHT))
                                        << c.name << s;
                        }
                        OwnedBusMessage e = parsed("error");
                        // The quotes belong to the coloured part. Real ESC bytes are expected here
                        // as the dump's own colours, while the one sent in the message still shows
                        // as the text \033.
                        EXPECT_NE(dump(e.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER)
                                          .find("  ErrorName=" ANSI_HIGHLIGHT_RED "org.example.Error.Failed" ANSI_NORMAL
                                                "  ErrorMessage=" ANSI_HIGHLIGHT_RED "\"boom\\033[2J\"" ANSI_NORMAL
                                                "\n"),
                                  std::string::npos);
                },
                "16");
}

// A subtree dump prints from the message's current read position, so the test moves into the array
// first and then follows the position afterwards.
TEST_F(BusDumpGlib, SubtreeInsideAnArray) {
        run([&] {
                OwnedBusMessage m = parsed("array");
                ASSERT_TRUE(m);
                // Returns 1 when the container was entered; the next read would give the first of
                // the three integers.
                ASSERT_EQ(vx_bus_message_enter_container(m.get(), 'a', "i"), 1);
                // Just the elements: no header, no braces, no indentation and no empty line at the
                // end.
                EXPECT_EQ(dump(m.get(), VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY), "INT32 1;\nINT32 2;\nINT32 3;\n");
                // Left at the array's end, still inside it.
                char type;
                // 0 means that nothing is left in the current container. The dump has used up the
                // elements but not left the array, so the caller that entered it must also exit
                // it.
                EXPECT_EQ(vx_bus_message_peek_type(m.get(), &type, nullptr), 0);
                ASSERT_EQ(vx_bus_message_exit_container(m.get()), 1);
                uint32_t u;
                // The value after the array, 7, can be read straight away, which shows that the
                // dump left the position consistent for further reading.
                ASSERT_EQ(vx_bus_message_read_basic(m.get(), 'u', &u), 1);
                EXPECT_EQ(u, 7u);

                int r;
                // A flags value that is refused: the result is -EINVAL and nothing has been
                // written by then. Passing r keeps dump() from expecting 0.
                EXPECT_EQ(dump(m.get(), 4, &r), "");
                EXPECT_EQ(r, -EINVAL);
        });
}

// Credentials of made-up records: the terse lines and the capability layout.
TEST(BusCredsDump, TerseGroupsAndCapabilityLines) {
        // The child below narrows its own capabilities to a chosen set, so the whole test is left
        // out for other users.
        if (geteuid() != 0)
                GTEST_SKIP() << "setting the capabilities of a child needs root";
        with_colors("0", [] {
                OwnedBusCreds c{bus_creds_new()};
                ASSERT_TRUE(c);
                // The mask tells which fields of a record count as present, so this one prints a
                // single field. Descriptor 0 is a valid number, and the output says only yes, not
                // which descriptor.
                c.get()->mask = VX_BUS_CREDS_PIDFD;
                c.get()->pidfd = 0;
                EXPECT_EQ(written([&](FILE *f) { EXPECT_EQ(bus_creds_dump(c.get(), f, true), 0); }), "  PIDFD=yes");
                // Descriptor 0 was borrowed as a sample value and not opened for the record, so it
                // is taken out again before the record is released.
                c.get()->pidfd = -EBADF;

                // Six capabilities: three names, then three on a continued line.
                vxtest::LiveChild child([] {
                        CapabilityQuintet q = CAPABILITY_QUINTET_NULL;
                        // 0x3f sets bits 0 to 5, which are cap_chown, cap_dac_override,
                        // cap_dac_read_search, cap_fowner, cap_fsetid and cap_kill.
                        q.effective = 0x3f;
                        assert_se(capability_quintet_enforce(&q) >= 0);
                        // The name carries an escape sequence to test the Comm line. It is 8 bytes
                        // long, within the 15 the kernel keeps, so it is not shortened.
                        assert_se(prctl(PR_SET_NAME, "ev\033[1mil") >= 0);
                });
                OwnedBusCreds p;
                ASSERT_EQ(vx_bus_creds_new_from_pid(p.put(), child.pid(),
                                                    VX_BUS_CREDS_EFFECTIVE_CAPS | VX_BUS_CREDS_COMM),
                          0);
                const std::string pid = std::to_string(child.pid());
                // Terse output starts its lines with two spaces, so the continued capability line
                // has ten. A space follows the third name before the line breaks. PID is printed
                // although the request above did not name it.
                EXPECT_EQ(written([&](FILE *f) { bus_creds_dump(p.get(), f, true); }),
                          "  PID=" + pid +
                                  "\n"
                                  "  Comm=ev\\033[1mil\n"
                                  "  EffectiveCapabilities=cap_chown cap_dac_override cap_dac_read_search \n"
                                  "          cap_fowner cap_fsetid cap_kill\n");
                // The same record without the terse prefix: lines start at column 0 and the
                // continuation has eight spaces.
                EXPECT_EQ(written([&](FILE *f) { bus_creds_dump(p.get(), f, false); }),
                          "PID=" + pid +
                                  "\n"
                                  "Comm=ev\\033[1mil\n"
                                  "EffectiveCapabilities=cap_chown cap_dac_override cap_dac_read_search \n"
                                  "        cap_fowner cap_fsetid cap_kill\n");
        });
}

// Dumps and captures messages that cross a real broker. SetUp() starts a broker for each test in
// the parent, run() connects to it from a forked child, and the tests talk to a dbus-python peer
// through answer() and keep(). Names, cookies and process ids differ from run to run, so the
// expected text is built from values read back.
class BusDumpLive : public ::testing::Test {
      protected:
        void SetUp() override {
                if (!vxtest::DbusBroker::available() || !vxtest::properties_peer_available())
                        VX_SKIP_MISSING_PEER() << "dbus-daemon or python3-dbus is not installed";
                broker_ = std::make_unique<vxtest::DbusBroker>(dir_.path());
        }

        // Runs body in a child without colours, connected to the broker.
        void run(const std::function<void()> &body) {
                with_colors("0", [&] {
                        // Connects after the fork, so the connection is the child's alone and not
                        // shared with the parent.
                        bus_ = vxtest::connect_to(*broker_);
                        body();
                });
        }

        // Serves both replies and signal matches. The message is only lent to the callback, so a
        // reference is taken to keep it after the return. userdata must point to an
        // OwnedBusMessage that lives until the callback has run.
        static int keep(vx_bus_message *m, void *userdata, vx_bus_error *) {
                *static_cast<OwnedBusMessage *>(userdata) = OwnedBusMessage{vx_bus_message_ref(m)};
                return 1;
        }

        // Calls member of the peer's root object and returns the answer, an error too.
        OwnedBusMessage answer(const char *member, const char *types = "", uint32_t arg = 0) {
                OwnedBusMessage got;
                // Arguments are read as types says: with "" the arg is passed but not used, and
                // "u" is the type that fits its uint32_t. An error reply reaches keep like any
                // other message, which is how the answer to Fail can be dumped.
                EXPECT_GE(vx_bus_call_method_async(bus_.get(), nullptr, vxtest::properties_peer_name, "/",
                                                   "io.vexmora.Test", member, keep, &got, types, arg),
                          0);
                // got is a local that keep writes to, so the function must not return before the
                // answer is in. Signals that arrive meanwhile go to their own matches.
                vxtest::process_until(bus_.get(), [&] { return !!got; });
                return got;
        }

        // Declared before broker_ because members are destroyed in reverse order: the broker,
        // which was given this path, goes first and the directory after it.
        vxtest::TempDir dir_{"vx-bus-dump"};
        std::unique_ptr<vxtest::DbusBroker> broker_;
        OwnedBus bus_;
};

TEST_F(BusDumpLive, DbusPythonSignalAndError) {
        run([&] {
                vxtest::with_properties_peer(bus_.get(), broker_->address(), [&](const std::string &peer, pid_t) {
                        OwnedBusMessage signal;
                        // The match is in place before Emit is called; a signal sent earlier would
                        // not be delivered to this connection.
                        ASSERT_GE(vx_bus_match_signal(bus_.get(), nullptr, nullptr, "/", "io.vexmora.Test", "Changed",
                                                      keep, &signal),
                                  0);
                        OwnedBusMessage done = answer("Emit");
                        // The answer to Emit and the signal are separate messages, so having one
                        // does not prove that the other has arrived.
                        vxtest::process_until(bus_.get(), [&] { return !!signal; });
                        // Both times are overwritten with fixed values, since the real ones would
                        // change the text on each run. Monotonic is now set and is printed before
                        // Realtime.
                        signal.get()->realtime_usec = kRealtime;
                        signal.get()->monotonic_usec = 42;
                        uint64_t cookie;
                        // The sender numbers its own messages, so the cookie is read from the
                        // signal instead of being assumed.
                        ASSERT_EQ(vx_bus_message_get_cookie(signal.get(), &cookie), 0);
                        EXPECT_EQ(dump(signal.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER),
                                  glyph() + " Type=signal  Endian=l  Flags=1  Version=1 Cookie=" +
                                          std::to_string(cookie) + "  Timestamp=\"" + kTimestamp +
                                          "\"\n  Sender=" + peer +
                                          "  Path=/  Interface=io.vexmora.Test  Member=Changed\n"
                                          "  Monotonic=42  Realtime=1700000000123456\n"
                                          "  UniqueName=" +
                                          peer +
                                          "\n"
                                          "  MESSAGE \"sa{sv}\" {\n"
                                          "          STRING \"x\\033[31my\";\n"
                                          "          ARRAY \"{sv}\" {\n"
                                          "                  DICT_ENTRY \"sv\" {\n"
                                          "                          STRING \"n\";\n"
                                          "                          VARIANT \"u\" {\n"
                                          "                                  UINT32 1;\n"
                                          "                          };\n"
                                          "                  };\n"
                                          "          };\n"
                                          "  };\n\n");

                        OwnedBusMessage error = answer("Fail");
                        std::string s = dump(error.get(), VX_BUS_MESSAGE_DUMP_WITH_HEADER);
                        EXPECT_TRUE(s.starts_with(glyph() + " Type=error  Endian=l  Flags=1  Version=1 Cookie=")) << s;
                        // The peer's text tries to set the terminal title. ESC comes out as \033
                        // and the bell character as \a, both as plain text.
                        EXPECT_NE(s.find("\n  ErrorName=org.example.Error.Failed  ErrorMessage=\"no\\033]0;owned\\a "
                                         "way\"\n"),
                                  std::string::npos)
                                << s;
                        EXPECT_EQ(s.find('\033'), std::string::npos) << s;
                });
        });
}

TEST_F(BusDumpLive, RealPeerCredentials) {
        run([&] {
                vxtest::with_properties_peer(bus_.get(), broker_->address(), [&](const std::string &peer, pid_t pid) {
                        constexpr uint64_t mask = VX_BUS_CREDS_PID | VX_BUS_CREDS_EUID | VX_BUS_CREDS_COMM |
                                                  VX_BUS_CREDS_EXE | VX_BUS_CREDS_CMDLINE | VX_BUS_CREDS_UNIQUE_NAME;
                        OwnedBusCreds c;
                        // With AUGMENT, details that the broker does not report may be filled in
                        // from the running process, so the peer has to be alive while this is
                        // called.
                        ASSERT_EQ(vx_bus_get_name_creds(bus_.get(), peer.c_str(), mask | VX_BUS_CREDS_AUGMENT, c.put()),
                                  0);
                        // Stops here if one of the wanted fields could not be read; the
                        // comparisons below would otherwise fail with a less clear message.
                        ASSERT_EQ(vx_bus_creds_get_mask(c.get()) & mask, mask);
                        // More fields may have been collected than were asked for. Narrowing the
                        // mask to the wanted ones keeps them out of the exact comparison.
                        c.get()->mask = mask;

                        // /usr/bin/python3 is often a link to a versioned binary, and Exe names
                        // the target, so it is taken from /proc and not from the command line.
                        std::string exe = vxtest::read_link("/proc/" + std::to_string(pid) + "/exe");
                        std::string cmdline = std::string("/usr/bin/python3 ") + vxtest::properties_peer_script() +
                                              " " + broker_->address();
                        // Terse output joins related fields: Comm with Exe, and CommandLine with
                        // UniqueName. The peer was started by this test, so it has the same
                        // effective user.
                        EXPECT_EQ(written([&](FILE *f) { bus_creds_dump(c.get(), f, true); }),
                                  "  PID=" + std::to_string(pid) + "\n  EUID=" + std::to_string(geteuid()) +
                                          "\n  Comm=python3  Exe=" + exe + "\n  CommandLine=" + cmdline +
                                          "  UniqueName=" + peer + "\n");
                        // The longer form puts each field on a line of its own, without the two
                        // leading spaces.
                        EXPECT_EQ(written([&](FILE *f) { bus_creds_dump(c.get(), f, false); }),
                                  "PID=" + std::to_string(pid) + "\nEUID=" + std::to_string(geteuid()) +
                                          "\nComm=python3\nExe=" + exe + "\nCommandLine=" + cmdline +
                                          "\nUniqueName=" + peer + "\n");
                });
        });
}

TEST(BusDump, NamesExported) {
        // dlsym finds only names in the dynamic symbol table, so a function that is compiled in
        // but hidden gives a null pointer here.
        for (const char *name : {"vx_bus_message_dump", "bus_creds_dump", "bus_pcap_header", "bus_message_pcap_frame"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// Reads pcapng blocks apart from the writer: one line per block with its fields, the packet data in
// hex, and whether the padding is zero and the trailing length repeats the leading one.
constexpr const char kBlockReader[] = R"PY(
import struct, sys
data = open(sys.argv[1], "rb").read()
o = 0
while o < len(data):
    kind, length = struct.unpack_from("=II", data, o)
    trailer, = struct.unpack_from("=I", data, o + length - 4)
    ok = "ok" if trailer == length else "bad-trailer"
    if kind == 0x0A0D0D0A:
        magic, major, minor, section = struct.unpack_from("=IHHq", data, o + 8)
        opts, p = [], o + 24
        while True:
            code, n = struct.unpack_from("=HH", data, p)
            if code == 0:
                break
            opts.append("%d:%s" % (code, data[p + 4:p + 4 + n].decode()))
            p += 4 + (n + 3) // 4 * 4
        print("SHB", length, hex(magic), major, minor, section, " ".join(opts), ok)
    elif kind == 1:
        link, reserved, snaplen = struct.unpack_from("=HHI", data, o + 8)
        print("IDB", length, link, snaplen, ok)
    elif kind == 6:
        iface, high, low, cap, orig = struct.unpack_from("=IIIII", data, o + 8)
        body = data[o + 28:o + 28 + cap]
        pad = data[o + 28 + cap:o + length - 4]
        zero = "zero-pad" if pad == bytes(len(pad)) and len(pad) == (-cap) % 4 else "bad-pad"
        print("EPB", length, iface, cap, orig, (high << 32) | low, zero, ok, body.hex())
    o += length
)PY";

// The first limit bytes of the serialised message, or all of them by default, in the same hex form
// as the block reader prints packet data.
std::string blob_hex(vx_bus_message *m, size_t limit = SIZE_MAX) {
        void *p = nullptr;
        size_t n = 0;
        EXPECT_EQ(bus_message_get_blob(m, &p, &n), 0);
        // The blob is an allocation handed to the caller. The owner frees it on return, after the
        // hex string has been built from it.
        Owned<void, free> owner{p};
        return vxtest::to_hex({static_cast<const uint8_t *>(p), std::min(n, limit)});
}

bool have_tshark() {
        // Both programs are needed, and && makes the status 0 only if both of them run.
        return system("tshark --version >/dev/null 2>&1 && capinfos --help >/dev/null 2>&1") == 0;
}

TEST_F(BusDumpLive, PcapngOfLiveTraffic) {
        if (!have_tshark())
                VX_SKIP_MISSING_PEER() << "tshark is not installed";
        run([&] {
                std::string live = dir_.path() + "/live.pcapng", cut = dir_.path() + "/cut.pcapng",
                            bare = dir_.path() + "/bare.pcapng";
                std::string reader = dir_.file("blocks.py", kBlockReader);

                vxtest::with_properties_peer(bus_.get(), broker_->address(), [&](const std::string &, pid_t) {
                        // The "e" opens the file close-on-exec, so commands started by the test do
                        // not inherit the descriptor.
                        FILE *f = fopen(live.c_str(), "we");
                        ASSERT_NE(f, nullptr);
                        ASSERT_EQ(bus_pcap_header(65535, "Linux", "vexmora test", f), 0);

                        OwnedBusMessage call, reply, signal;
                        ASSERT_EQ(vx_bus_message_new_method_call(bus_.get(), call.put(), vxtest::properties_peer_name,
                                                                 "/print/b", "org.freedesktop.DBus.Properties",
                                                                 "GetAll"),
                                  0);
                        ASSERT_EQ(vx_bus_message_append(call.get(), "s", ""), 1);
                        // The call is captured only after it has been sent, when it carries the
                        // cookie that is read back below.
                        ASSERT_EQ(vx_bus_call(bus_.get(), call.get(), 0, nullptr, reply.put()), 1);
                        ASSERT_GE(vx_bus_match_signal(bus_.get(), nullptr, nullptr, "/", "io.vexmora.Test", "Changed",
                                                      keep, &signal),
                                  0);
                        OwnedBusMessage done = answer("Emit");
                        vxtest::process_until(bus_.get(), [&] { return !!signal; });
                        // Frames are written in this order, and the expected tshark lines follow
                        // it.
                        for (vx_bus_message *m : {call.get(), reply.get(), signal.get()})
                                ASSERT_EQ(bus_message_pcap_frame(m, 65535, f), 0);
                        // Closing pushes buffered data to the file; the tools below open it by
                        // name and would otherwise see a cut-off capture.
                        fclose(f);

                        std::string out = vxtest::run_command("capinfos " + live + " 2>&1");
                        EXPECT_NE(out.find("Number of packets:   3\n"), std::string::npos) << out;
                        for (const char *line : {"Capture oper-sys:    Linux\n", "Capture application: vexmora test\n",
                                                 "Encapsulation = D-Bus", "Capture length = 65535\n"})
                                EXPECT_NE(out.find(line), std::string::npos) << line << out;

                        uint64_t c1, c2, c3;
                        ASSERT_EQ(vx_bus_message_get_cookie(call.get(), &c1), 0);
                        ASSERT_EQ(vx_bus_message_get_cookie(reply.get(), &c2), 0);
                        ASSERT_EQ(vx_bus_message_get_cookie(signal.get(), &c3), 0);
                        // tshark decodes the frames independently of this library. The reply has
                        // neither path nor member, so its line ends in two tabs with nothing after
                        // them.
                        EXPECT_EQ(vxtest::run_command("tshark -r " + live +
                                                      " -T fields -e frame.protocols -e dbus.serial -e dbus.path "
                                                      "-e dbus.member 2>/dev/null"),
                                  "dbus\t" + std::to_string(c1) + "\t/print/b\tGetAll\n" + "dbus\t" +
                                          std::to_string(c2) + "\t\t\n" + "dbus\t" + std::to_string(c3) +
                                          "\t/\tChanged\n");

                        // A message over the snapshot length: cut there, padded, its own length kept.
                        OwnedBusMessage big = answer("Big", "u", 4000);
                        // Received without timestamps: the frame takes the one it is given.
                        big.get()->realtime_usec = kRealtime;
                        f = fopen(cut.c_str(), "we");
                        ASSERT_NE(f, nullptr);
                        // 301 is chosen not to be a multiple of 4, so the packet data needs three
                        // bytes of padding.
                        ASSERT_EQ(bus_pcap_header(301, nullptr, "vexmora test", f), 0);
                        ASSERT_EQ(bus_message_pcap_frame(big.get(), 301, f), 0);
                        fclose(f);
                        // The section header is 24 fixed bytes, 16 for the option (4 plus 12 of
                        // text), 4 for the end of options and 4 for the trailing length: 48. The
                        // packet block is 28 + 301 + 3 + 4 = 336. It gives both the captured 301
                        // bytes and the full message size, and 231 is the link type for D-Bus.
                        EXPECT_EQ(vxtest::run_command("/usr/bin/python3 " + reader + " " + cut),
                                  "SHB 48 0x1a2b3c4d 1 0 -1 4:vexmora test ok\n"
                                  "IDB 20 231 301 ok\n"
                                  "EPB 336 0 301 " +
                                          std::to_string(BUS_MESSAGE_SIZE(big.get())) + " " +
                                          std::to_string(kRealtime) + " zero-pad ok " + blob_hex(big.get(), 301) +
                                          "\n");
                        // A second opinion on the cut frame: tshark must report the full size as
                        // the frame's length and 301 as the captured part.
                        std::string decoded = vxtest::run_command("tshark -r " + cut +
                                                                  " -T fields -e frame.len -e frame.cap_len "
                                                                  "2>/dev/null");
                        EXPECT_EQ(decoded, std::to_string(BUS_MESSAGE_SIZE(big.get())) + "\t301\n");
                });

                // Neither text: the section header is 32 bytes.
                FILE *f = fopen(bare.c_str(), "we");
                ASSERT_NE(f, nullptr);
                // With no texts there are no options, which leaves 24 + 4 + 4 = 32 bytes. No
                // message is written, so this part needs no peer.
                ASSERT_EQ(bus_pcap_header(1, nullptr, nullptr, f), 0);
                fclose(f);
                // The two spaces before ok surround the empty option list, which the reader still
                // prints as a field.
                EXPECT_EQ(vxtest::run_command("/usr/bin/python3 " + reader + " " + bare),
                          "SHB 32 0x1a2b3c4d 1 0 -1  ok\nIDB 20 231 1 ok\n");
        });
}

} // namespace
