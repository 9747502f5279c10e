// Messages: their bytes against GLib's for every kind, parsing received bytes and refusing malformed
// ones, appending and reading values, and the object's references and header data.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "bus-message.h"
#include "fd-util.h"
#include "hex.h"
#include "memfd-util.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "strv.h"
#include "time-util.h"
#include "temp-dir.h"
#include "vexmora/vx-bus.h"
#include "vx-bus-private.h"

namespace {

using vxtest::to_hex;

using Bytes = std::string;

// GLib builds each message the tests build, prints its bytes and how it reads them ("build"), or reads
// the bytes given on standard input ("parse").
constexpr const char kGlibPeer[] = R"PY(
import os, sys
from gi.repository import Gio, GLib

def summary(m):
    body = m.get_body()
    return "|".join(str(x) for x in [
        int(m.get_message_type()), int(m.get_flags()), m.get_serial(), m.get_reply_serial(),
        m.get_path(), m.get_interface(), m.get_member(), m.get_error_name(), m.get_destination(),
        m.get_sender(), m.get_signature(), m.get_num_unix_fds(), body.print_(True) if body else ""])

def cases():
    c = Gio.DBusMessage.new_method_call("org.example.Dest", "/org/example/obj", "org.example.Iface", "Frob")
    c.set_serial(7)
    c.set_body(GLib.Variant("(si)", ("h\u00e9llo", -5)))
    yield "call", c
    s = Gio.DBusMessage.new_signal("/a", "org.example.Sig", "Changed")
    s.set_serial(1)
    yield "signal", s
    call = Gio.DBusMessage.new_method_call(None, "/", None, "Get")
    call.set_serial(42)
    call.set_sender(":1.5")
    r = call.new_method_reply()
    r.set_serial(43)
    r.set_body(GLib.Variant("(as)", (["a", "b"],)))
    yield "return", r
    e = call.new_method_error_literal("org.example.Error.Failed", "boom")
    e.set_serial(44)
    yield "error", e
    f = Gio.DBusMessage.new_method_call(None, "/fd", "org.example.Fd", "Pass")
    f.set_serial(3)
    f.set_unix_fd_list(Gio.UnixFDList.new_from_array([os.dup(1)]))
    f.set_body(GLib.Variant("(h)", (0,)))
    yield "fds", f
    for order in ("values", "values-be"):
        v = Gio.DBusMessage.new_method_call(None, "/org/example/obj", "org.example.Iface", "Values")
        v.set_serial(5)
        v.set_body(GLib.Variant("(a{sv}a(uo)aayvat)", (
            {"alpha": GLib.Variant("s", "beta"), "gamma": GLib.Variant("u", 7)},
            [(1, "/a"), (2, "/b/c")], [b"xy", b""],
            GLib.Variant("v", GLib.Variant("(yx)", (3, -9))), [])))
        if order == "values-be":
            v.set_byte_order(Gio.DBusMessageByteOrder.BIG_ENDIAN)
        yield order, v

caps = Gio.DBusCapabilityFlags.UNIX_FD_PASSING
if sys.argv[1] == "build":
    for name, m in cases():
        print(name, m.to_blob(caps).hex(), summary(m))
else:
    for line in sys.stdin:
        name, blob = line.split()
        print(name, summary(Gio.DBusMessage.new_from_blob(bytes.fromhex(blob), caps)))
)PY";

// Takes two digits at a time, so an odd last digit is dropped and empty text gives no bytes. A
// pair that does not start with a hex digit makes std::stoi throw, which fails the test instead of
// passing on a wrong byte.
Bytes unhex(const std::string &s) {
        Bytes b;
        for (size_t i = 0; i + 1 < s.size(); i += 2)
                b += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
        return b;
}

// One line of the peer's "build" output: the decoded blob, and the rest of the line kept as plain
// text. Summaries are compared as text and are not taken apart.
struct PeerMessage {
        Bytes blob;
        std::string summary;
};

// Tries the one import the peer cannot do without. The exit status decides, and the error text of
// a failed import is thrown away. The tests that need the peer skip themselves when this is false.
bool have_glib() {
        int status;
        vxtest::run_command("/usr/bin/python3 -c 'from gi.repository import Gio' 2>/dev/null", &status);
        return status == 0;
}

// Runs the GLib peer once per process: the messages are the same for every case.
const std::map<std::string, PeerMessage> &glib_messages() {
        // The lambda runs when the function is first called; later calls return the same map. The
        // map holds copies of the bytes and text, so nothing in it depends on the script's
        // directory once the lambda has returned.
        static std::map<std::string, PeerMessage> messages = [] {
                vxtest::TempDir dir("vx-bus-message");
                std::string script = dir.file("peer.py", kGlibPeer);
                std::istringstream out(vxtest::run_command("/usr/bin/python3 " + script + " build"));
                std::map<std::string, PeerMessage> m;
                for (std::string line; std::getline(out, line);) {
                        // Only the first two spaces split the line: name, hex, summary. The
                        // summary may have spaces of its own, as in a printed tuple, so it runs to
                        // the end of the line.
                        size_t a = line.find(' '), b = line.find(' ', a + 1);
                        m[line.substr(0, a)] = {unhex(line.substr(a + 1, b - a - 1)), line.substr(b + 1)};
                }
                return m;
        }();
        return messages;
}

// Gives all blobs to one peer process and returns its summaries by name. The blobs go through a
// file redirected to standard input, one "name hex" line each. The peer splits lines at white
// space, so a name must not contain any.
std::map<std::string, std::string> glib_parse(const std::map<std::string, Bytes> &blobs) {
        vxtest::TempDir dir("vx-bus-message");
        std::string script = dir.file("peer.py", kGlibPeer);
        std::string input;
        for (auto &[name, blob] : blobs)
                input += name + " " + to_hex(blob) + "\n";
        std::string in = dir.file("in", input);
        std::istringstream out(vxtest::run_command("/usr/bin/python3 " + script + " parse < " + in));
        std::map<std::string, std::string> m;
        for (std::string line; std::getline(out, line);) {
                size_t a = line.find(' ');
                m[line.substr(0, a)] = line.substr(a + 1);
        }
        return m;
}

// The header-field entries of a little- or big-endian blob by code, each without the padding in
// front of it: the entries' order is the writer's choice, their bytes are not.
std::map<int, Bytes> field_entries(const Bytes &blob) {
        // Copies with memcpy because an offset into the string's data need not be aligned for a
        // uint32_t. The blob's own first byte picks the byte order: 'B' is big-endian, anything
        // else is read as little-endian.
        auto u32 = [&](size_t o) {
                uint32_t v;
                memcpy(&v, blob.data() + o, 4);
                return blob[0] == 'B' ? be32toh(v) : le32toh(v);
        };
        std::map<int, Bytes> entries;
        // The fixed part of the header is 16 bytes, and its last word, at offset 12, is the length
        // of the field array. That length does not count the padding after the last entry, so the
        // loop stops before the padding.
        size_t end = 16 + u32(12);
        // Every entry starts on a multiple of 8. An entry of 11 bytes at 16 ends at 27, and the
        // next one is looked for at 32.
        for (size_t o = 16; o < end; o = (o + 7) & ~size_t(7)) {
                char type = blob[o + 2];
                // Code, signature length, type letter and NUL take 4 bytes. A 'g' value adds a
                // length byte, the text and a NUL (6 + n), a 'u' adds 4 (8 in all), and a string
                // or path adds a 4-byte length, the text and a NUL (9 + n). The path "/a" thus
                // takes 11. Fields whose signature is longer than one letter cannot be measured
                // this way.
                size_t n = type == 'g' ? 6 + static_cast<unsigned char>(blob[o + 4]) : type == 'u' ? 8 : 9 + u32(o + 4);
                entries[static_cast<unsigned char>(blob[o])] = blob.substr(o, n);
                o += n;
        }
        return entries;
}

// Skips the fixed 16 bytes and the field array rounded up to 8: a field length of 26 gives 16 + 32
// = 48. The length is read as little-endian whatever the first byte says, so this must not be
// given a big-endian blob.
Bytes body_of(const Bytes &blob) {
        uint32_t fl;
        memcpy(&fl, blob.data() + 12, 4);
        return blob.substr(16 + ((le32toh(fl) + 7) & ~7u));
}

// A started connection to build and parse messages on; no transport is needed for either.
class BusMessageTest : public testing::Test {
      protected:
        // The state is set by hand in place of a real start. Creating a message on a connection
        // that was not started fails with -ENOTCONN, as the Construction test checks. Descriptors
        // count as negotiated because several cases append or parse one.
        void SetUp() override {
                ASSERT_EQ(vx_bus_new(bus_.put()), 0);
                bus_->state = BUS_RUNNING;
                bus_->fds_negotiated = true;
        }

        // Null leaves out the destination or the interface. A failure is reported here but does
        // not stop the test, and the message comes back unsealed, ready for values to be appended.
        OwnedBusMessage call(const char *destination, const char *path, const char *interface, const char *member) {
                OwnedBusMessage m;
                EXPECT_EQ(vx_bus_message_new_method_call(bus_.get(), m.put(), destination, path, interface, member), 0);
                return m;
        }

        // The blob is an allocation handed to the caller. It is copied into a string and freed
        // here, so the result outlives the message.
        static Bytes blob(vx_bus_message *m) {
                void *p;
                size_t n;
                EXPECT_EQ(bus_message_get_blob(m, &p, &n), 0);
                Bytes b(static_cast<char *>(p), n);
                free(p);
                return b;
        }

        // Parses a copy of b as received, with the descriptors given (the message takes them on success).
        int parse(const Bytes &b, OwnedBusMessage &ret, std::vector<int> fds = {}) {
                // malloc(0) may return null, so an empty input still asks for one byte. The size
                // passed on below remains the true one, 0.
                void *p = malloc(b.size() ?: 1);
                memcpy(p, b.data(), b.size());
                int *f = nullptr;
                if (!fds.empty()) {
                        f = static_cast<int *>(malloc(fds.size() * sizeof(int)));
                        memcpy(f, fds.data(), fds.size() * sizeof(int));
                }
                int r = bus_message_from_malloc(bus_.get(), p, b.size(), f, fds.size(), nullptr, ret.put());
                // After a refusal the buffer, the descriptors and their array still belong to the
                // caller. The descriptors are closed before f is freed, because their numbers are
                // read from it. Without descriptors f is null and the count is 0.
                if (r < 0) {
                        free(p);
                        close_many(f, fds.size());
                        free(f);
                }
                return r;
        }

        OwnedBus bus_;
};

using BusMessageDeathTest = BusMessageTest;

// The messages of the GLib peer, built here.
std::map<std::string, Bytes> build_peer_cases(vx_bus *bus) {
        // Names, values and cookies must stay in step with cases() in the peer script, because
        // results are matched by name and compared byte for byte. The peer's "values-be" has no
        // counterpart here, which leaves six messages.
        std::map<std::string, Bytes> out;
        // Seals m and stores its blob under name. The cookie must equal the serial the peer sets,
        // since it lies within the first 12 bytes that are compared.
        auto seal_into = [&](const char *name, OwnedBusMessage &m, uint64_t cookie) {
                EXPECT_EQ(vx_bus_message_seal(m.get(), cookie, 0), 0) << name;
                void *p;
                size_t n;
                EXPECT_EQ(bus_message_get_blob(m.get(), &p, &n), 0);
                out[name] = Bytes(static_cast<char *>(p), n);
                free(p);
        };

        OwnedBusMessage m;
        EXPECT_EQ(vx_bus_message_new_method_call(bus, m.put(), "org.example.Dest", "/org/example/obj",
                                                 "org.example.Iface", "Frob"),
                  0);
        EXPECT_EQ(vx_bus_message_append(m.get(), "si", "h\xc3\xa9llo", -5), 1);
        seal_into("call", m, 7);

        EXPECT_EQ(vx_bus_message_new_signal(bus, m.put(), "/a", "org.example.Sig", "Changed"), 0);
        seal_into("signal", m, 1);

        OwnedBusMessage get;
        EXPECT_EQ(vx_bus_message_new_method_call(bus, get.put(), nullptr, "/", nullptr, "Get"), 0);
        // The sender of the call becomes the destination of its replies. That is where field 6 of
        // "return" and "error" comes from, although no destination is set on either of them.
        EXPECT_EQ(vx_bus_message_set_sender(get.get(), ":1.5"), 0);
        // Cookie 42 is what both replies carry as their reply serial, so the call is sealed before
        // they are made from it.
        EXPECT_EQ(vx_bus_message_seal(get.get(), 42, 0), 0);
        EXPECT_EQ(vx_bus_message_new_method_return(get.get(), m.put()), 0);
        // In the argument list an array is its element count followed by the elements.
        EXPECT_EQ(vx_bus_message_append(m.get(), "as", 2, "a", "b"), 1);
        seal_into("return", m, 43);

        vx_bus_error e = {};
        vx_bus_error_set_const(&e, "org.example.Error.Failed", "boom");
        EXPECT_EQ(vx_bus_message_new_method_error(get.get(), m.put(), &e), 0);
        seal_into("error", m, 44);

        EXPECT_EQ(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/fd", "org.example.Fd", "Pass"), 0);
        // The 1 is a descriptor number, standard output. The body does not hold that number but
        // the descriptor's index in the message's list, 0, which is the value the peer writes
        // directly.
        EXPECT_EQ(vx_bus_message_append(m.get(), "h", 1), 1);
        seal_into("fds", m, 3);

        EXPECT_EQ(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/org/example/obj", "org.example.Iface",
                                                 "Values"),
                  0);
        // The arguments follow the signature from left to right: two dictionary entries (key, the
        // variant's signature, value), two structs, two byte arrays of 2 and 0 elements, a variant
        // holding a variant holding (3, -9), and an array with no elements. INT64_C matters
        // because an 'x' is fetched as 64 bits from the variable arguments, where a plain int
        // would be too narrow.
        EXPECT_EQ(vx_bus_message_append(m.get(), "a{sv}a(uo)aayvat", 2, "alpha", "s", "beta", "gamma", "u", 7u, 2, 1u,
                                        "/a", 2u, "/b/c", 2, 2, 'x', 'y', 0, "v", "(yx)", 3, INT64_C(-9), 0),
                  1);
        seal_into("values", m, 5);
        return out;
}

TEST_F(BusMessageTest, BytesAgreeWithGlib) {
        if (!have_glib())
                VX_SKIP_MISSING_PEER() << "python3-gi is not installed";
        const auto &peer = glib_messages();
        auto ours = build_peer_cases(bus_.get());
        ASSERT_EQ(ours.size(), 6u);

        for (auto &[name, b] : ours) {
                SCOPED_TRACE(name);
                // at() throws if the peer printed no line of that name, so a message the peer did
                // not build fails the test instead of being compared with an empty one.
                const Bytes &g = peer.at(name).blob;
                // Type, flags, version, body length and cookie; the field array's length depends on the order.
                EXPECT_EQ(to_hex(b.substr(0, 12)), to_hex(g.substr(0, 12)));
                auto fb = field_entries(b), fg = field_entries(g);
                // The loop below visits GLib's codes, so a surplus field of ours shows up only in
                // this count. A field we lack is seen by both: fb[code] then yields an empty
                // entry, which cannot equal GLib's.
                EXPECT_EQ(fb.size(), fg.size());
                for (auto &[code, entry] : fg)
                        EXPECT_EQ(to_hex(fb[code]), to_hex(entry)) << "field " << code;
                EXPECT_EQ(to_hex(body_of(b)), to_hex(body_of(g)));
        }

        // GLib reads our bytes exactly as it reads its own.
        auto read = glib_parse(ours);
        for (auto &[name, summary] : read)
                EXPECT_EQ(summary, peer.at(name).summary) << name;
}

// The fixed order of our fields: by constructor, then SIGNATURE and UNIX_FDS at sealing.
TEST_F(BusMessageTest, FieldOrder) {
        auto ours = build_peer_cases(bus_.get());
        // Walks the blob in order and collects the field codes. field_entries returns a map sorted
        // by code, which has lost the order, so it is used here only for the size of each entry.
        auto codes = [](const Bytes &blob) {
                std::vector<int> c;
                uint32_t fl;
                memcpy(&fl, blob.data() + 12, 4);
                auto entries = field_entries(blob);
                for (size_t o = 16; o < 16 + le32toh(fl); o = (o + 7) & ~size_t(7)) {
                        c.push_back(static_cast<unsigned char>(blob[o]));
                        // Steps over the entry without its padding; the loop's increment then
                        // rounds up to the next multiple of 8.
                        o += entries[c.back()].size();
                }
                return c;
        };
        // In the D-Bus header 1 is the path, 2 the interface, 3 the member, 4 the error name, 5
        // the reply serial, 6 the destination, 8 the signature and 9 the descriptor count. A
        // method call therefore writes path, member, interface, destination, while a signal writes
        // path, interface, member. The signal has no body and so no entry 8.
        EXPECT_EQ(codes(ours["call"]), (std::vector<int>{1, 3, 2, 6, 8}));
        EXPECT_EQ(codes(ours["signal"]), (std::vector<int>{1, 2, 3}));
        EXPECT_EQ(codes(ours["return"]), (std::vector<int>{5, 6, 8}));
        EXPECT_EQ(codes(ours["error"]), (std::vector<int>{5, 6, 4, 8}));
        EXPECT_EQ(codes(ours["fds"]), (std::vector<int>{1, 3, 2, 8, 9}));
        // After sealing "si" the header ends with the SIGNATURE entry and zero padding to 8.
        const Bytes &c = ours["call"];
        // The fields and their padding end where the body starts. The entry for "si" takes 6 + 2 =
        // 8 bytes, so it fills the last 8 bytes of the header exactly. The expected literal needs
        // its explicit length because it contains NUL bytes.
        size_t header = c.size() - body_of(c).size();
        EXPECT_EQ(header % 8, 0u);
        EXPECT_EQ(c.substr(header - 8, 8), Bytes("\x08\x01g\x00\x02si\x00", 8));
}

// Reads the same content from a little-endian and a big-endian blob, value by value in body order,
// then checks an error reply and a message with a descriptor.
TEST_F(BusMessageTest, ParsesGlibBlobs) {
        if (!have_glib())
                VX_SKIP_MISSING_PEER() << "python3-gi is not installed";
        const auto &peer = glib_messages();

        for (const char *name : {"values", "values-be"}) {
                SCOPED_TRACE(name);
                OwnedBusMessage m;
                ASSERT_EQ(parse(peer.at(name).blob, m), 0);
                EXPECT_STREQ(vx_bus_message_get_member(m.get()), "Values");
                uint64_t cookie;
                EXPECT_EQ(vx_bus_message_get_cookie(m.get(), &cookie), 0);
                EXPECT_EQ(cookie, 5u);

                const char *k1, *v1, *k2, *o1, *o2;
                uint32_t u, n1, n2;
                const void *ay;
                size_t ay_size;
                // The count, and for each variant the signature expected inside it, are passed in
                // by the caller; the remaining arguments are pointers to fill. If the content
                // differs from what is asked for, the read fails.
                ASSERT_EQ(vx_bus_message_read(m.get(), "a{sv}", 2, &k1, "s", &v1, &k2, "u", &u), 1);
                EXPECT_STREQ(k1, "alpha");
                EXPECT_STREQ(v1, "beta");
                EXPECT_STREQ(k2, "gamma");
                EXPECT_EQ(u, 7u);
                ASSERT_EQ(vx_bus_message_read(m.get(), "a(uo)", 2, &n1, &o1, &n2, &o2), 1);
                EXPECT_EQ(n1, 1u);
                EXPECT_STREQ(o1, "/a");
                EXPECT_EQ(n2, 2u);
                EXPECT_STREQ(o2, "/b/c");
                // The outer array is entered by hand so that each inner byte array can be taken
                // whole, without a pointer for each byte.
                ASSERT_EQ(vx_bus_message_enter_container(m.get(), 'a', "ay"), 1);
                if (name == std::string("values")) {
                        ASSERT_EQ(vx_bus_message_read_array(m.get(), 'y', &ay, &ay_size), 1);
                        EXPECT_EQ(Bytes(static_cast<const char *>(ay), ay_size), "xy");
                        ASSERT_EQ(vx_bus_message_read_array(m.get(), 'y', &ay, &ay_size), 1);
                        EXPECT_EQ(ay_size, 0u);
                        // An empty array still yields a usable pointer with size 0, so callers
                        // must go by the size and not test the pointer for null.
                        EXPECT_NE(ay, nullptr);
                } else {
                        // Whole arrays are handed out only in the host's byte order.
                        EXPECT_EQ(vx_bus_message_read_array(m.get(), 'y', &ay, &ay_size), -EOPNOTSUPP);
                        // The refused call above did not move the read position. Skipping both
                        // inner arrays brings the big-endian message to the same place as the
                        // other branch, and the checks below serve both.
                        ASSERT_EQ(vx_bus_message_skip(m.get(), "ayay"), 1);
                }
                ASSERT_EQ(vx_bus_message_exit_container(m.get()), 1);
                uint8_t y;
                int64_t x;
                // The second "v" is the signature of what the outer variant holds, and "(yx)" that
                // of what the inner one holds. Only then come the places for the values.
                ASSERT_EQ(vx_bus_message_read(m.get(), "v", "v", "(yx)", &y, &x), 1);
                EXPECT_EQ(y, 3);
                EXPECT_EQ(x, -9);
                ASSERT_EQ(vx_bus_message_read(m.get(), "at", 0), 1);
                EXPECT_EQ(vx_bus_message_at_end(m.get(), true), 1);
        }

        OwnedBusMessage e;
        // An error's text is its first string argument, and it is available as the message of the
        // error object. The name used here has no errno of its own, so EIO is reported for it.
        ASSERT_EQ(parse(peer.at("error").blob, e), 0);
        EXPECT_TRUE(vx_bus_message_is_method_error(e.get(), "org.example.Error.Failed"));
        EXPECT_STREQ(vx_bus_message_get_error(e.get())->message, "boom");
        EXPECT_EQ(vx_bus_message_get_errno(e.get()), EIO);
        uint64_t reply;
        EXPECT_EQ(vx_bus_message_get_reply_cookie(e.get(), &reply), 0);
        EXPECT_EQ(reply, 42u);

        // The descriptor count must match what came with the bytes.
        OwnedBusMessage f;
        EXPECT_EQ(parse(peer.at("fds").blob, f), -EBADMSG);
        // Once parsing succeeds the message owns the descriptor. It is therefore given a
        // duplicate, numbered 3 or higher, and standard output itself stays with the test.
        int fd = fcntl(1, F_DUPFD_CLOEXEC, 3);
        ASSERT_EQ(parse(peer.at("fds").blob, f, {fd}), 0);
        int got;
        ASSERT_EQ(vx_bus_message_read(f.get(), "h", &got), 1);
        // Reading an 'h' gives the descriptor itself, not the index 0 that stands in the body.
        EXPECT_EQ(got, fd);
}

// Bytes of a received message made by hand: fields are (code, signature, value bytes) entries.
struct Field {
        // Nothing checks that signature and value fit together, which is what lets the tests below
        // describe malformed fields.
        uint8_t code;
        std::string signature;
        Bytes value; // already aligned as it follows the signature
};

// The length is little-endian and leaves out the closing NUL: "/a" becomes 02 00 00 00, the two
// characters and a 00, 7 bytes in all.
Field str_field(uint8_t code, char type, const std::string &s) {
        uint32_t l = htole32(s.size());
        return {code, std::string(1, type), Bytes(reinterpret_cast<char *>(&l), 4) + s + Bytes(1, '\0')};
}

Field u32_field(uint8_t code, uint32_t v) {
        v = htole32(v);
        return {code, "u", Bytes(reinterpret_cast<char *>(&v), 4)};
}

// Puts the bytes together without any checks, so wrong types, versions, cookies and fields can be
// made. The endian argument changes only the first byte; the numbers are little-endian in any
// case.
Bytes raw_message(uint8_t type, uint32_t cookie, const std::vector<Field> &fields, const Bytes &body = "",
                  uint8_t version = 1, char endian = 'l') {
        Bytes f;
        for (const Field &e : fields) {
                // Pads in front of an entry, not behind it, so the array's length does not include
                // padding after the last entry. For call_fields() the path takes 11 bytes, is
                // padded to 16, and the member adds 10: the length is 26.
                f.resize((f.size() + 7) & ~size_t(7), '\0');
                f += static_cast<char>(e.code);
                f += static_cast<char>(e.signature.size());
                f += e.signature + Bytes(1, '\0');
                // Values of the entries used here are 4-aligned; others carry their own padding.
                if (e.signature == "s" || e.signature == "o" || e.signature == "u" || e.signature == "as")
                        f.resize((f.size() + 3) & ~size_t(3), '\0');
                f += e.value;
        }
        // The field length must be taken before the next line pads the array up to the body, or
        // the padding would be counted. With call_fields() it is 26 while the array takes 32
        // bytes, so the body begins at 48.
        uint32_t fl = htole32(f.size()), bl = htole32(body.size()), c = htole32(cookie);
        f.resize((f.size() + 7) & ~size_t(7), '\0');
        Bytes h = {endian, static_cast<char>(type), 0, static_cast<char>(version)};
        h += Bytes(reinterpret_cast<char *>(&bl), 4) + Bytes(reinterpret_cast<char *>(&c), 4) +
             Bytes(reinterpret_cast<char *>(&fl), 4);
        return h + f + body;
}

std::vector<Field> call_fields() {
        return {str_field(1, 'o', "/a"), str_field(3, 's', "M")};
}

// A variant holding depth - 1 further variants around a byte.
Field nested_variant_field(uint8_t code, unsigned depth) {
        // The field's own signature is the first variant, so the loop adds depth - 1 more; a depth
        // of 1 leaves just the byte. Signatures and bytes need no alignment, so no padding is due
        // at any level.
        Bytes v;
        for (unsigned i = 1; i < depth; i++)
                v += Bytes("\x01v\0", 3);
        v += Bytes("\x01y\0\x2a", 4);
        return {code, "v", v};
}

// Each case but the plain call changes one thing about a small message. Results of 0 mark the
// tolerated side of a rule: version 2, a message type of 5 without fields, unknown fields of
// several types, and 128 nested variants where 129 are refused.
TEST_F(BusMessageTest, ParseRefusals) {
        Bytes ok = raw_message(1, 1, call_fields());
        // Takes the fields by value and returns them with one more at the end, so each case starts
        // from a fresh call_fields().
        auto with = [](std::vector<Field> f, Field extra) {
                f.push_back(std::move(extra));
                return f;
        };
        // Three one-letter strings: 6 bytes each, 2 bytes of padding between them.
        Bytes s6 = Bytes("\x01\0\0\0", 4);
        // 0x16 is 22, that is 6 + 2 + 6 + 2 + 6. Padding between the strings counts towards the
        // array's length; after the last string there is none. An unknown field must be measured
        // exactly like this for the parser to find its end.
        Bytes as3 = Bytes("\x16\0\0\0", 4) + s6 + Bytes("x\0\0\0", 4) + s6 + Bytes("y\0\0\0", 4) + s6 + Bytes("z\0", 2);

        struct Case {
                const char *name;
                Bytes blob;
                int result;
        } cases[] = {
                {"valid call", ok, 0},
                {"short", ok.substr(0, 15), -EBADMSG},
                {"version 2", raw_message(1, 1, call_fields(), "", 2), 0},
                {"version 0", raw_message(1, 1, call_fields(), "", 0), -EBADMSG},
                {"version 3", raw_message(1, 1, call_fields(), "", 3), -EBADMSG},
                {"type 0", raw_message(0, 1, call_fields()), -EBADMSG},
                {"byte order x", raw_message(1, 1, call_fields(), "", 1, 'x'), -EBADMSG},
                {"cookie 0", raw_message(1, 0, call_fields()), -EBADMSG},
                {"body length off", ok + Bytes(8, '\0'), -EBADMSG},
                {"16 bytes, type 1", raw_message(1, 1, {}), -EBADMSG},
                {"16 bytes, type 5", raw_message(5, 1, {}), 0},
                {"duplicate path", raw_message(1, 1, with(call_fields(), str_field(1, 'o', "/b"))), -EBADMSG},
                {"path typed s", raw_message(1, 1, {str_field(1, 's', "/a"), str_field(3, 's', "M")}), -EBADMSG},
                {"invalid path", raw_message(1, 1, {str_field(1, 'o', "a/b"), str_field(3, 's', "M")}), -EBADMSG},
                {"field code 0", raw_message(1, 1, with(call_fields(), u32_field(0, 1))), -EBADMSG},
                {"reply serial on a call", raw_message(1, 1, with(call_fields(), u32_field(5, 9))), -EBADMSG},
                {"reply serial 0", raw_message(2, 1, {u32_field(5, 0)}), -EBADMSG},
                {"return", raw_message(2, 1, {u32_field(5, 9)}), 0},
                {"error without name", raw_message(3, 1, {u32_field(5, 9)}), -EBADMSG},
                {"signal without interface", raw_message(4, 1, call_fields()), -EBADMSG},
                {"call without member", raw_message(1, 1, {str_field(1, 'o', "/a")}), -EBADMSG},
                {"unix fds mismatch", raw_message(1, 1, with(call_fields(), u32_field(9, 1))), -EBADMSG},
                {"local path",
                 raw_message(1, 1, {str_field(1, 'o', "/org/freedesktop/DBus/Local"), str_field(3, 's', "M")}),
                 -EBADMSG},
                {"local interface",
                 raw_message(1, 1, with(call_fields(), str_field(2, 's', "org.freedesktop.DBus.Local"))), -EBADMSG},
                {"local sender",
                 raw_message(1, 1, with(call_fields(), str_field(7, 's', "org.freedesktop.DBus.Local"))), -EBADMSG},
                {"unknown field skipped", raw_message(1, 1, with(call_fields(), u32_field(10, 1))), 0},
                {"unknown as skipped", raw_message(1, 1, with(call_fields(), {200, "as", as3})), 0},
                {"unknown struct skipped",
                 raw_message(1, 1, with(call_fields(), {201, "(ii)", Bytes("\0\x01\0\0\0\x02\0\0\0", 9)})), 0},
                {"unknown 128 variants", raw_message(1, 1, with(call_fields(), nested_variant_field(202, 128))), 0},
                {"unknown 129 variants", raw_message(1, 1, with(call_fields(), nested_variant_field(202, 129))),
                 -EBADMSG},
                {"signature 255", raw_message(1, 1, with(call_fields(), {8, "g", Bytes("\xff", 1) + Bytes(256, 'y')})),
                 -EBADMSG},
        };
        for (auto &c : cases) {
                Bytes b = c.blob;
                OwnedBusMessage m;
                EXPECT_EQ(parse(b, m), c.result) << c.name;
                // The output must agree with the result: success yields a message, and a refusal
                // leaves the pointer null.
                EXPECT_EQ(!!m, c.result == 0) << c.name;
        }
}

// A sealed message with signature sig and the given body bytes, as received.
Bytes body_message(const std::string &sig, const Bytes &body) {
        // Adds the signature field only when there is a signature, since a message without a body
        // carries none. The body is taken as it is and need not match the signature, which the
        // read tests rely on.
        std::vector<Field> f = call_fields();
        if (!sig.empty())
                f.push_back({8, "g", Bytes(1, static_cast<char>(sig.size())) + sig + Bytes(1, '\0')});
        return raw_message(1, 1, f, body);
}

Bytes le32(uint32_t v) {
        v = htole32(v);
        return Bytes(reinterpret_cast<char *>(&v), 4);
}

// All of these messages parse, even those with malformed bodies: the values in a body are checked
// when they are read. -EBADMSG means the bytes are wrong, while -ENXIO means the caller asked for
// a type that is not there or for a value past the end.
TEST_F(BusMessageTest, ReadRefusals) {
        struct Case {
                const char *name;
                std::string sig;
                Bytes body;
                char type;
                const char *contents; // enter the container instead of reading a basic value
                int result;
        } cases[] = {
                {"string", "s", le32(2) + Bytes("ab\0", 3), 's', nullptr, 1},
                {"string length 0xFFFFFFFF", "s", le32(UINT32_MAX) + Bytes("ab\0\0", 4), 's', nullptr, -EBADMSG},
                {"embedded NUL", "s", le32(3) + Bytes("a\0b\0", 4), 's', nullptr, -EBADMSG},
                {"missing NUL", "s", le32(2) + Bytes("abc", 3), 's', nullptr, -EBADMSG},
                {"invalid UTF-8", "s", le32(1) + Bytes("\xff\0", 2), 's', nullptr, -EBADMSG},
                {"relative path", "o", le32(3) + Bytes("a/b\0", 4), 'o', nullptr, -EBADMSG},
                {"h index = n_fds", "h", le32(0), 'h', nullptr, -EBADMSG},
                {"wrong type", "u", le32(1), 'i', nullptr, -ENXIO},
                {"past the end", "", "", 's', nullptr, -ENXIO},
                {"non-zero padding", "yu", Bytes("\x01\x01\0\0", 4) + le32(1), 'y', nullptr, 1},
                {"array of 64 MiB", "ay", le32(67108864), 'a', "y", 1},
                {"array of 64 MiB + 1", "ay", le32(67108865), 'a', "y", -EBADMSG},
                {"array padding not zero", "at", le32(0) + Bytes("\x01\0\0\0", 4), 'a', "t", -EBADMSG},
                {"variant of another type", "v", Bytes("\x01u\0\0", 4) + le32(7), 'v', "s", -ENXIO},
                {"variant signature 255", "v", Bytes("\xff", 1), 'v', "s", -EBADMSG},
        };
        for (auto &c : cases) {
                OwnedBusMessage m;
                ASSERT_EQ(parse(body_message(c.sig, c.body), m), 0) << c.name;
                // Eight bytes have room for whichever result is read here, from a single byte to a
                // string pointer.
                uint64_t value = 0;
                // In the array cases the length word alone decides. 67108864 is accepted on entry
                // although no elements follow it, and one more is refused. In the "yu" case the
                // first byte reads well, because the bad padding belongs to the value after it.
                int r = c.contents ? vx_bus_message_enter_container(m.get(), c.type, c.contents)
                                   : vx_bus_message_read_basic(m.get(), c.type, &value);
                EXPECT_EQ(r, c.result) << c.name;
                // A refused value leaves the read position where it was.
                if (r < 0) {
                        // The value under test is the first in the body, so its position is 0. A
                        // caller can therefore try again with another type after a refusal.
                        EXPECT_EQ(m->rindex, 0u) << c.name;
                }
        }

        // The padding between values must be zero.
        OwnedBusMessage m;
        ASSERT_EQ(parse(body_message("yu", Bytes("\x01\x01\0\0", 4) + le32(1)), m), 0);
        // After the byte the position is 1 and the next value is due at 4. The byte at offset 1 is
        // 01 where padding must be 00, so the refusal comes from reading the second value.
        ASSERT_EQ(vx_bus_message_skip(m.get(), "y"), 1);
        EXPECT_EQ(vx_bus_message_read_basic(m.get(), 'u', nullptr), -EBADMSG);

        // 128 entered containers are the most a reader takes.
        Bytes nested;
        // 129 levels each hold a further variant, so the 129th entry below finds exactly the
        // contents it asks for. Its refusal is due to the depth alone.
        for (int i = 0; i < 129; i++)
                nested += Bytes("\x01v\0", 3);
        nested += Bytes("\x01y\0\x2a", 4);
        ASSERT_EQ(parse(body_message("v", nested), m), 0);
        for (int i = 0; i < 128; i++)
                ASSERT_EQ(vx_bus_message_enter_container(m.get(), 'v', "v"), 1) << i;
        EXPECT_EQ(vx_bus_message_enter_container(m.get(), 'v', "v"), -EBADMSG);
}

// N variants nested in one another around a byte, through the type language.
template <size_t N, size_t... I>
int append_variants(vx_bus_message *m, std::index_sequence<I...>) {
        // Expands to N signatures after the leading "v": N - 1 times "v" and finally "y", followed
        // by the value. With N = 3 the arguments are "v", "v", "v", "y", 42, which makes three
        // variants around one byte.
        return vx_bus_message_append(m, "v", (I + 1 < N ? "v" : "y")..., 42);
}

// One message goes through many refusals and is still usable after each of them. The signature
// checked near the end shows which calls left something behind.
TEST_F(BusMessageTest, AppendErrors) {
        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        int two = 2, fd = -1;

        EXPECT_EQ(vx_bus_message_append_basic(m.get(), 's', "\xff"), -EINVAL);
        // A refused value keeps its type in the signature, for the next value of that type.
        EXPECT_STREQ(vx_bus_message_get_signature(m.get(), true), "s");
        // Null is accepted for 's' and 'g', while 'o' refuses it further down, as an empty text is
        // no valid path. This string takes the place of the refused one, which is why the final
        // signature starts with a single s.
        EXPECT_EQ(vx_bus_message_append_basic(m.get(), 's', nullptr), 0);
        // A single boolean may be any int, so 2 is accepted. The raw array call further down
        // refuses booleans altogether, even though 4 bytes would be one whole element.
        EXPECT_EQ(vx_bus_message_append_basic(m.get(), 'b', &two), 0);
        EXPECT_EQ(vx_bus_message_append_basic(m.get(), 'g', nullptr), 0);
        EXPECT_EQ(vx_bus_message_append(m.get(), "a"), -EINVAL);
        EXPECT_EQ(vx_bus_message_append(m.get(), "r"), -EINVAL);
        // An 'e' opens only directly inside an array, so the position is wrong here (-ENXIO). The
        // next lines fail on the contents instead: a variant cannot hold a bare dictionary entry,
        // and a struct needs at least one member.
        EXPECT_EQ(vx_bus_message_open_container(m.get(), 'e', "sv"), -ENXIO);
        EXPECT_EQ(vx_bus_message_open_container(m.get(), 'v', "{sv}"), -EINVAL);
        EXPECT_EQ(vx_bus_message_open_container(m.get(), 'r', ""), -EINVAL);
        EXPECT_EQ(vx_bus_message_close_container(m.get()), -EINVAL);
        EXPECT_EQ(vx_bus_message_append_array(m.get(), 'b', &two, 4), -EINVAL);
        EXPECT_EQ(vx_bus_message_append_array(m.get(), 'i', "123456", 6), -EINVAL);

        // The contents given at opening are binding. After the i, closing is too early and a u is
        // the wrong type, but neither refusal harms the struct: the s still fits and it then
        // closes.
        ASSERT_EQ(vx_bus_message_open_container(m.get(), 'r', "is"), 0);
        ASSERT_EQ(vx_bus_message_append(m.get(), "i", 1), 1);
        EXPECT_EQ(vx_bus_message_close_container(m.get()), -EINVAL);
        EXPECT_EQ(vx_bus_message_append(m.get(), "u", 1u), -ENXIO);
        ASSERT_EQ(vx_bus_message_append(m.get(), "s", "x"), 1);
        ASSERT_EQ(vx_bus_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_bus_message_open_container(m.get(), 'a', "i"), 0);
        EXPECT_EQ(vx_bus_message_append(m.get(), "s", "x"), -ENXIO);
        // Sealing with a container open is refused but can be repeated later. The container stays
        // open and is closed normally on the next line.
        EXPECT_EQ(vx_bus_message_seal(m.get(), 1, 0), -EBADMSG);
        ASSERT_EQ(vx_bus_message_close_container(m.get()), 0);
        // The values appended and the containers opened and closed are all there, and the refused
        // types have left no trace.
        EXPECT_STREQ(vx_bus_message_get_signature(m.get(), true), "sbg(is)ai");

        // 128 nested containers fit the type language, 129 do not.
        OwnedBusMessage d = call(nullptr, "/a", nullptr, "M");
        EXPECT_EQ(append_variants<128>(d.get(), std::make_index_sequence<128>()), 1);
        d = call(nullptr, "/a", nullptr, "M");
        EXPECT_EQ(append_variants<129>(d.get(), std::make_index_sequence<129>()), -EINVAL);

        OwnedBusMessage o = call(nullptr, "/a", nullptr, "M");
        EXPECT_EQ(vx_bus_message_append_basic(o.get(), 'o', nullptr), -EINVAL);

        OwnedBusMessage h;
        ASSERT_EQ(vx_bus_message_new_method_call(bus_.get(), h.put(), nullptr, "/a", nullptr, "M"), 0);
        h->fds_allowed = false;
        // The descriptor's number is checked before the permission to send descriptors: -1 is
        // -EINVAL even here, and a valid number is then refused with -EOPNOTSUPP.
        EXPECT_EQ(vx_bus_message_append_basic(h.get(), 'h', &fd), -EINVAL);
        int zero = 0;
        EXPECT_EQ(vx_bus_message_append_basic(h.get(), 'h', &zero), -EOPNOTSUPP);

        // A body past 4 GiB poisons the message: every later change is refused.
        OwnedBusMessage big = call(nullptr, "/a", nullptr, "M");
        void *space;
        // The header's body length is a 32-bit word, so 1 << 32 bytes cannot be described. The
        // array was already opened when the space was refused, which is what the calls below run
        // into.
        EXPECT_EQ(vx_bus_message_append_array_space(big.get(), 'y', UINT64_C(1) << 32, &space), -ENOMEM);
        EXPECT_EQ(vx_bus_message_append(big.get(), "s", "x"), -ESTALE);
        EXPECT_EQ(vx_bus_message_seal(big.get(), 1, 0), -EBADMSG); // the array is still open
        EXPECT_EQ(vx_bus_message_close_container(big.get()), -ESTALE);

        // Sealing refusals.
        OwnedBusMessage s = call(nullptr, "/a", nullptr, "M");
        // The cookie is a 32-bit word in the header, and 0x100000000 needs 33 bits. The refusal
        // leaves the message unsealed, so sealing with 1 then works. After that both a second
        // sealing and an append are refused.
        EXPECT_EQ(vx_bus_message_seal(s.get(), UINT64_C(0x100000000), 0), -EOPNOTSUPP);
        ASSERT_EQ(vx_bus_message_seal(s.get(), 1, 0), 0);
        EXPECT_EQ(vx_bus_message_seal(s.get(), 2, 0), -EPERM);
        EXPECT_EQ(vx_bus_message_append(s.get(), "s", "x"), -EPERM);
}

TEST_F(BusMessageTest, BodyParts) {
        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        // The byte lies at 0 and the 64-bit value must start on a multiple of 8. Seven zero bytes
        // go between them and the body is 1 + 7 + 8 = 16 bytes, all in one part.
        ASSERT_EQ(vx_bus_message_append(m.get(), "yx", 1, INT64_C(2)), 1);
        EXPECT_EQ(m->n_parts, 1u);
        EXPECT_EQ(m->body_length, 16u);
        EXPECT_EQ(Bytes(static_cast<char *>(m->body.data), 16), Bytes("\x01\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16));
        ASSERT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);

        // Behind a sealed part the padding becomes a part of zeros of its own.
        OwnedBusMessage n = call(nullptr, "/a", nullptr, "M");
        ASSERT_EQ(vx_bus_message_append(n.get(), "y", 1), 1);
        // Marking the part by hand keeps the next append from growing it. The value then gives
        // three parts: 1 byte, 7 bytes of padding and 8 bytes.
        n->body_end->sealed = true;
        ASSERT_EQ(vx_bus_message_append(n.get(), "x", INT64_C(2)), 1);
        EXPECT_EQ(n->n_parts, 3u);
        EXPECT_TRUE(n->body.next->zero_fill);
        EXPECT_EQ(n->body.next->size, 7u);
        ASSERT_EQ(vx_bus_message_seal(n.get(), 1, 0), 0);
        for (BusBodyPart *p = &n->body; p; p = p->next)
                ASSERT_EQ(bus_body_part_map(p), 0);
        // How the body is divided must not show in its bytes. Only the bodies are compared here,
        // as the two messages are equal in content but not in parts.
        EXPECT_EQ(body_of(blob(n.get())), body_of(blob(m.get())));
        uint8_t y;
        int64_t x;
        ASSERT_EQ(vx_bus_message_read(n.get(), "yx", &y, &x), 1);
        EXPECT_EQ(x, 2);

        // An empty array of 8-aligned elements: the length word, then padding to 8.
        OwnedBusMessage e = call(nullptr, "/a", nullptr, "M");
        // The padding is due even when no element follows: 4 bytes for the length and 4 to reach
        // the alignment of a t.
        ASSERT_EQ(vx_bus_message_append(e.get(), "at", 0), 1);
        EXPECT_EQ(e->body_length, 8u);
}

TEST_F(BusMessageTest, Memfds) {
        OwnedFd fd{memfd_new("vx-test")};
        ASSERT_TRUE(fd);
        // Fourteen bytes: "hello" with its NUL at 0 to 5, then two 32-bit numbers starting at 6.
        // The literal's NULs are the reason for the explicit length.
        ASSERT_EQ(write(fd.get(), "hello\0\x01\0\0\0\x02\0\0\0", 14), 14);

        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        // A range past the end of the file is refused: 100 bytes are asked for where there are 14.
        // The next line takes 6, since the range of a string must include its NUL.
        EXPECT_EQ(vx_bus_message_append_string_memfd(m.get(), fd.get(), 0, 100), -EMSGSIZE);
        ASSERT_EQ(vx_bus_message_append_string_memfd(m.get(), fd.get(), 0, 6), 0);
        // Offset 6 is no multiple of 4, the alignment of a u. The refusal adds nothing to the
        // message, and the body is read as "sy" below.
        ASSERT_EQ(vx_bus_message_append_array_memfd(m.get(), 'u', fd.get(), 6, 8), -EINVAL); // misaligned
        ASSERT_EQ(vx_bus_message_append(m.get(), "y", 9), 1);
        ASSERT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);

        const char *s;
        uint8_t y;
        ASSERT_EQ(vx_bus_message_read(m.get(), "sy", &s, &y), 1);
        EXPECT_STREQ(s, "hello");
        EXPECT_EQ(y, 9);
        // The memfd is sealed against changes now.
        EXPECT_LT(write(fd.get(), "x", 1), 0);

        OwnedFd empty{memfd_new("vx-test")};
        // m is sealed already, and that is reported before the memfd is looked at. On the unsealed
        // message the same call fails because of the empty file, which lacks even the NUL of an
        // empty string.
        EXPECT_EQ(vx_bus_message_append_string_memfd(m.get(), empty.get(), 0, UINT64_MAX), -EPERM);
        OwnedBusMessage n = call(nullptr, "/a", nullptr, "M");
        EXPECT_EQ(vx_bus_message_append_string_memfd(n.get(), empty.get(), 0, UINT64_MAX), -EINVAL);

        // A memfd sealed by its creator, appended twice.
        OwnedFd sealed{memfd_new_and_seal("vx-test", "\x01\0\0\0\x02\0\0\0", 8)};
        ASSERT_TRUE(sealed);
        // A size of UINT64_MAX takes everything from the offset to the end, here 8 bytes or two
        // numbers. The second append takes the 4 bytes at offset 4, so the values read back are 1,
        // 2 and 2, with a sum of 5.
        ASSERT_EQ(vx_bus_message_append_array_memfd(n.get(), 'u', sealed.get(), 0, UINT64_MAX), 0);
        ASSERT_EQ(vx_bus_message_append_array_memfd(n.get(), 'u', sealed.get(), 4, 4), 0);
        ASSERT_EQ(vx_bus_message_seal(n.get(), 1, 0), 0);
        uint32_t a, b, c;
        ASSERT_EQ(vx_bus_message_read(n.get(), "auau", 2, &a, &b, 1, &c), 1);
        EXPECT_EQ(a + b + c, 5u);
}

TEST_F(BusMessageTest, Reading) {
        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        // The body holds a list of three strings, a dictionary with one entry, an empty list, the
        // number 7 and the string "z". The steps below walk through it in that order and depend on
        // the position the previous one left.
        ASSERT_EQ(vx_bus_message_append(m.get(), "asa{sv}asus", 3, "a", "b", "c", 1, "k", "i", 5, 0, 7u, "z"), 1);
        ASSERT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);

        const char *a, *b;
        // Verifying compares the next type without moving the position, so several types can be
        // tried in a row.
        EXPECT_EQ(vx_bus_message_verify_type(m.get(), 'a', "s"), 1);
        EXPECT_EQ(vx_bus_message_verify_type(m.get(), 'a', "i"), 0);
        // The list has three strings and two are asked for. An array cannot be left with elements
        // unread, hence -EBUSY, and the rewind then brings the whole message back to its start.
        EXPECT_EQ(vx_bus_message_read(m.get(), "as", 2, &a, &b), -EBUSY);
        ASSERT_EQ(vx_bus_message_rewind(m.get(), true), 1);
        EXPECT_EQ(bus_message_get_arg(m.get(), 1, &a), -ENXIO); // a{sv} is not string-like
        char **l = nullptr;
        // Arguments are counted from 0. The list belongs to the caller, who frees it. The position
        // is now behind argument 0, which is why the skip below meets the dictionary.
        ASSERT_EQ(bus_message_get_arg_strv(m.get(), 0, &l), 1);
        EXPECT_EQ(strv_length(l), 3u);
        strv_free(l);

        ASSERT_EQ(vx_bus_message_skip(m.get(), nullptr), 1); // the whole a{sv}
        ASSERT_EQ(vx_bus_message_enter_container(m.get(), 'a', "s"), 1);
        // Inside an array the end is an ordinary result, 0, so a loop can stop on it. At the
        // outermost level a read past the end is -ENXIO, as seen further down.
        EXPECT_EQ(vx_bus_message_read(m.get(), "s", &a), 0);
        EXPECT_EQ(vx_bus_message_skip(m.get(), nullptr), 0);
        // With false the question is about the container just entered, which is empty; with true
        // it is about the whole message, which still has the number and the string to come.
        EXPECT_EQ(vx_bus_message_at_end(m.get(), false), 1);
        EXPECT_EQ(vx_bus_message_at_end(m.get(), true), 0);
        ASSERT_EQ(vx_bus_message_exit_container(m.get()), 1);
        EXPECT_EQ(vx_bus_message_exit_container(m.get()), -ENXIO);
        uint32_t u;
        int32_t i;
        EXPECT_EQ(vx_bus_message_read_basic(m.get(), 'i', &i), -ENXIO);
        ASSERT_EQ(vx_bus_message_read(m.get(), "us", &u, &a), 1);
        EXPECT_EQ(vx_bus_message_read(m.get(), "s", &a), -ENXIO);
        EXPECT_EQ(vx_bus_message_at_end(m.get(), true), 1);

        // An array read whole that turns out malformed leaves the position for another try.
        OwnedBusMessage bad;
        // The array claims 8 bytes but just 4 follow. Reading it whole enters the array first, so
        // a refusal has to undo that too: besides the position, the number of open containers must
        // be back at 0.
        ASSERT_EQ(parse(body_message("au", le32(8) + le32(1)), bad), 0);
        const void *p;
        size_t n;
        EXPECT_EQ(vx_bus_message_read_array(bad.get(), 'u', &p, &n), -EBADMSG);
        EXPECT_EQ(bad->rindex, 0u);
        EXPECT_EQ(bad->n_containers, 0u);
        EXPECT_EQ(vx_bus_message_peek_type(bad.get(), nullptr, nullptr), 1);

        OwnedBusMessage empty = call(nullptr, "/a", nullptr, "M");
        ASSERT_EQ(vx_bus_message_seal(empty.get(), 1, 0), 0);
        EXPECT_EQ(vx_bus_message_has_signature(empty.get(), nullptr), 1);
        EXPECT_EQ(vx_bus_message_is_empty(empty.get()), 1);
        EXPECT_EQ(vx_bus_message_read(empty.get(), "s", &a), -ENXIO);
}

// A client's list of a million strings is read in linear time, to the same list, also onto a list already
// holding some (each name used to be appended after counting the list again: minutes for a million).
TEST_F(BusMessageTest, LongStringArrayReadInLinearTime) {
        constexpr size_t n = 1000000;
        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        // The array is opened by hand and filled in a loop, since a million elements cannot be
        // passed as arguments of one call. Each string takes at most 4 + 15 + 1 = 20 bytes, about
        // 20 MB in all, which stays below the 64 MiB allowed for an array.
        ASSERT_GE(vx_bus_message_open_container(m.get(), 'a', "s"), 0);
        for (size_t i = 0; i < n; i++)
                ASSERT_GE(vx_bus_message_append_basic(m.get(), 's', ("n" + std::to_string(i) + ".service").c_str()), 0);
        ASSERT_GE(vx_bus_message_close_container(m.get()), 0);
        ASSERT_EQ(vx_bus_message_seal(m.get(), 1, 0), 0);
        OwnedBusMessage received;
        ASSERT_GE(parse(blob(m.get()), received), 0);

        // The monotonic clock does not jump when the system time is set. The limit is wide, so a
        // slow machine passes, while work that grows with the square of a million does not.
        usec_t start = now(CLOCK_MONOTONIC);
        OwnedStrv list{strv_new("before")};
        ASSERT_EQ(vx_bus_message_read_strv_extend(received.get(), inout(list)), 1);
        EXPECT_LT(now(CLOCK_MONOTONIC) - start, 10 * USEC_PER_SEC);
        // The new strings go behind the old one: "before" keeps index 0 and the last name, with
        // number 999999, lands at index n.
        ASSERT_EQ(strv_length(list.get()), n + 1);
        EXPECT_STREQ(list.get()[0], "before");
        EXPECT_STREQ(list.get()[n], "n999999.service");
}

TEST_F(BusMessageTest, Construction) {
        OwnedBusMessage m;
        // A message of type 5 cannot be created, although one that is received is accepted, as "16
        // bytes, type 5" in ParseRefusals shows.
        EXPECT_EQ(vx_bus_message_new(bus_.get(), m.put(), 5), -EINVAL);
        // Each row breaks one rule: a destination that starts with a digit, a path without a
        // leading slash, a missing member, an interface name without a dot.
        struct {
                const char *destination, *path, *interface, *member;
        } bad[] = {
                {"1bad", "/a", nullptr, "M"},
                {nullptr, "a", nullptr, "M"},
                {nullptr, "/a", nullptr, nullptr},
                {nullptr, "/a", "noDot", "M"},
        };
        for (auto &c : bad)
                EXPECT_EQ(vx_bus_message_new_method_call(bus_.get(), m.put(), c.destination, c.path, c.interface,
                                                         c.member),
                          -EINVAL);

        OwnedBus unstarted;
        ASSERT_EQ(vx_bus_new(unstarted.put()), 0);
        // Failed calls must not write to the output. The one object serves both failures, and
        // untouched() checks it after them.
        vxtest::Poisoned<vx_bus_message *> p;
        EXPECT_EQ(vx_bus_message_new(unstarted.get(), p.put(), 1), -ENOTCONN);
        EXPECT_EQ(vx_bus_message_new(VX_BUS_DEFAULT_SYSTEM, p.put(), 1), -ENOPKG);
        EXPECT_TRUE(p.untouched());

        OwnedBusMessage s;
        ASSERT_EQ(vx_bus_message_new_signal(bus_.get(), s.put(), "/a", "a.b", "S"), 0);
        EXPECT_EQ(vx_bus_message_get_expect_reply(s.get()), 0);
        // A signal never gets a reply, so asking for one is refused. A method call expects one by
        // default.
        EXPECT_EQ(vx_bus_message_set_expect_reply(s.get(), 1), -EPERM);
        m = call(nullptr, "/a", nullptr, "M");
        EXPECT_EQ(vx_bus_message_get_expect_reply(m.get()), 1);
        // The message has no interface, so it does not match "a.b". A null argument puts no
        // condition on that name, and two nulls ask just whether it is a method call.
        EXPECT_EQ(vx_bus_message_is_method_call(m.get(), "a.b", nullptr), 0);
        EXPECT_EQ(vx_bus_message_is_method_call(m.get(), nullptr, nullptr), 1);
        EXPECT_EQ(vx_bus_message_set_destination(m.get(), "a.b"), 0);
        EXPECT_EQ(vx_bus_message_set_destination(m.get(), "a.c"), -EEXIST);
        uint64_t cookie;
        // The cookie is assigned at sealing and there is none before that.
        EXPECT_EQ(vx_bus_message_get_cookie(m.get(), &cookie), -ENODATA);
        EXPECT_EQ(vx_bus_message_get_seqnum(m.get(), &cookie), -ENODATA);
        // The result is a positive errno value: EINVAL for no message at all and 0 for a message
        // that is no error.
        EXPECT_EQ(vx_bus_message_get_errno(nullptr), EINVAL);
        EXPECT_EQ(vx_bus_message_get_errno(m.get()), 0);

        // Replies: a call without a cookie has none; one that wants no reply gets a suppressed one.
        OwnedBusMessage r;
        // This has to come before sealing, which closes the header to setters, as the -EPERM below
        // shows. Marking a message as sensitive is still possible afterwards, since it changes
        // none of its bytes.
        ASSERT_EQ(vx_bus_message_set_expect_reply(m.get(), 0), 0);
        ASSERT_EQ(vx_bus_message_seal(m.get(), 0, 0), 0);
        EXPECT_EQ(vx_bus_message_new_method_return(m.get(), r.put()), -EOPNOTSUPP);
        EXPECT_EQ(vx_bus_message_set_auto_start(m.get(), 0), -EPERM);
        EXPECT_EQ(vx_bus_message_sensitive(m.get()), 0);
        m = call(nullptr, "/a", nullptr, "M");
        ASSERT_EQ(vx_bus_message_set_expect_reply(m.get(), 0), 0);
        ASSERT_EQ(vx_bus_message_seal(m.get(), 9, 0), 0);
        ASSERT_EQ(vx_bus_message_new_method_return(m.get(), r.put()), 0);
        EXPECT_TRUE(r->reply_suppressed);

        // The required reply signature.
        m->reply_signature = "u";
        // The reply is made after the call was given its reply signature. A mismatch is found at
        // sealing and not at the append: the string goes in, and sealing compares "s" with the
        // required "u".
        ASSERT_EQ(vx_bus_message_new_method_return(m.get(), r.put()), 0);
        ASSERT_EQ(vx_bus_message_append(r.get(), "s", "x"), 1);
        EXPECT_EQ(vx_bus_message_seal(r.get(), 10, 0), -ENOMSG);

        // Log fields of a signal without destination.
        ASSERT_EQ(vx_bus_message_seal(s.get(), 3, 0), 0);
        // The caller owns the list and the joined copy. Fields the message does not have are left
        // out, so neither a sender nor a destination appears.
        char **l = bus_message_make_log_fields(s.get());
        OwnedStr joined{strv_join(l, " ")};
        EXPECT_STREQ(joined.get(),
                     "DBUS_MESSAGE_TYPE=signal DBUS_PATH=/a DBUS_INTERFACE=a.b DBUS_MEMBER=S DBUS_MESSAGE_COOKIE=3");
        strv_free(l);
}

TEST_F(BusMessageTest, References) {
        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        // One reference is the fixture's own and the other is held by the message for as long as
        // it has ordinary references.
        EXPECT_EQ(bus_->n_ref, 2u);
        // Kept as a plain pointer because reset() clears m. The queued reference must be taken
        // before that, since it is then the only thing keeping the message alive.
        vx_bus_message *raw = m.get();
        // The connection's queues hold messages without holding the connection.
        ASSERT_EQ(bus_message_ref_queued(raw, bus_.get()), raw);
        m.reset();
        EXPECT_EQ(bus_->n_ref, 1u);
        EXPECT_EQ(raw->n_queued, 1u);
        EXPECT_EQ(vx_bus_message_get_bus(raw), bus_.get());
        // This was the last reference, so the message is gone and raw must not be used any more.
        EXPECT_EQ(bus_message_unref_queued(raw, bus_.get()), nullptr);
}

TEST_F(BusMessageTest, CopyAndRemarshal) {
        OwnedBusMessage src = call("org.example.Dest", "/a", "a.b", "M");
        ASSERT_EQ(vx_bus_message_append(src.get(), "a{sv}(ib)", 1, "k", "as", 2, "x", "y", -3, 1), 1);
        ASSERT_EQ(vx_bus_message_seal(src.get(), 77, 0), 0);

        OwnedBusMessage unsealed = call(nullptr, "/a", nullptr, "M");
        // The destination comes first. Here it is the sealed message, to which nothing can be
        // added.
        EXPECT_EQ(vx_bus_message_copy(src.get(), unsealed.get(), true), -EPERM);
        // Without all, one value: the whole array.
        ASSERT_EQ(vx_bus_message_copy(unsealed.get(), src.get(), false), 1);
        EXPECT_STREQ(vx_bus_message_get_signature(unsealed.get(), true), "a{sv}");

        Bytes before = blob(src.get());
        // Remarshalling replaces the message behind the pointer it is given. It gets a reference
        // of its own, so src stays valid for the error reply built from it later.
        vx_bus_message *m = vx_bus_message_ref(src.get());
        bus_->protocol_version = 2;
        ASSERT_EQ(bus_message_remarshal(bus_.get(), &m), 0);
        OwnedBusMessage re{m};
        Bytes after = blob(re.get());
        // Byte 3 is the protocol version. From byte 4 on the message is unchanged, cookie and
        // complete body included, even though the copy above had moved the read position of src
        // past its first value.
        EXPECT_EQ(after[3], 2);
        EXPECT_EQ(to_hex(after.substr(4)), to_hex(before.substr(4)));
        EXPECT_EQ(re->timeout_usec, BUS_DEFAULT_TIMEOUT_USEC);

        // An error keeps its name and text, now in the new message.
        vx_bus_error e = {};
        vx_bus_error_set_const(&e, "org.example.Error.Failed", "boom");
        // A plain pointer, because the message behind it is exchanged below; re_err takes over
        // whichever one it ends up with.
        vx_bus_message *err;
        ASSERT_EQ(vx_bus_message_new_method_error(src.get(), &err, &e), 0);
        ASSERT_EQ(vx_bus_message_seal(err, 78, 0), 0);
        bus_->protocol_version = 1;
        ASSERT_EQ(bus_message_remarshal(bus_.get(), &err), 0);
        OwnedBusMessage re_err{err};
        EXPECT_TRUE(vx_bus_message_is_method_error(err, "org.example.Error.Failed"));
        EXPECT_STREQ(vx_bus_message_get_error(err)->message, "boom");
        uint64_t reply;
        ASSERT_EQ(vx_bus_message_get_reply_cookie(err, &reply), 0);
        // 77 is the cookie of src, carried over from the old error message to the new one.
        EXPECT_EQ(reply, 77u);
}

TEST_F(BusMessageTest, SensitiveBodyErased) {
        OwnedBusMessage m;
        Bytes b = body_message("s", le32(6) + Bytes("secret\0", 7));
        // The buffer is allocated here instead of through parse(), because the test needs its
        // address after the message has ended.
        void *buffer = malloc(b.size());
        memcpy(buffer, b.data(), b.size());
        ASSERT_EQ(bus_message_from_malloc(bus_.get(), buffer, b.size(), nullptr, 0, nullptr, m.put()), 0);
        ASSERT_EQ(vx_bus_message_sensitive(m.get()), 0);
        // Keep the buffer past the message's end to look at it.
        m->header_owned = false;
        m.reset();
        Bytes left(static_cast<char *>(buffer), b.size());
        // The body is 4 + 7 = 11 bytes at the end of the buffer. The header before it must be
        // intact, and body_of() needs its length field to find the erased part.
        EXPECT_EQ(left.substr(0, b.size() - 11), b.substr(0, b.size() - 11));
        EXPECT_EQ(body_of(left), Bytes(11, '\0'));
        free(buffer);

        // A built body is erased the same way: follow its part through a message that does not own it.
        OwnedBusMessage n = call(nullptr, "/a", nullptr, "M");
        ASSERT_EQ(vx_bus_message_append(n.get(), "s", "secret"), 1);
        ASSERT_EQ(vx_bus_message_sensitive(n.get()), 0);
        // The address is saved before the reset, and the part gives up its ownership so that the
        // memory is erased but not freed. The test frees it itself. Here too the length word,
        // "secret" and the NUL make 11 bytes.
        void *data = n->body.data;
        n->body.owns_data = false;
        n.reset();
        EXPECT_EQ(Bytes(static_cast<char *>(data), 11), Bytes(11, '\0'));
        free(data);
}

// GoogleTest runs suites whose names end in DeathTest before the others. The statement is executed
// in a child process, so the crash does not touch the message here, and the empty pattern accepts
// whatever is printed.
TEST_F(BusMessageDeathTest, ReferencingAFreedMessage) {
        OwnedBusMessage m = call(nullptr, "/a", nullptr, "M");
        m->n_ref = 0;
        EXPECT_DEATH(vx_bus_message_ref(m.get()), "");
        // Restores the count so that the destructor of m can release the message in the normal
        // way.
        m->n_ref = 1;
}

} // namespace
