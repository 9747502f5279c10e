// The export stream reader fed through a socket pair: text and binary records, address fields, the
// field limit, passive feeding, buffer growth and shrinking, and the cap on one entry's buffer.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal-importer.h"
#include "log-capture.h"

namespace {

using vxtest::capture_log;

// The tests feed export-format bytes to a JournalImporter and compare the entries, error codes and
// log text that come out. Most go through import(), where a thread writes into one end of a socket
// pair while the caller repeats journal_importer_process_data until end of file. A result of 1
// means a finished entry, which is copied with fields_of() and must then be dropped before the
// next one. The tests of buffer size and passive feeding drive the importer by hand, because they
// look at its state between calls.
std::string binary(const std::string &name, const std::string &value) {
        std::string s = name + "\n";
        uint64_t n = value.size();
        // The length is sent as 64 bits with the lowest byte first, whatever the byte order of the
        // host. A value of 300 bytes gives 2c 01 and six zero bytes.
        for (int i = 0; i < 8; i++)
                s += static_cast<char>((n >> (8 * i)) & 0xff);
        return s + value + "\n";
}

// Holds copies, so it stays valid after journal_importer_drop_iovw() and the cleanup.
struct Entry {
        std::vector<std::string> fields;
        DualTimestamp ts;
        vx_id128_t boot_id;
};

// What one run of import() leaves behind. The fields in partial are those still held when the loop
// ended, which is where an entry shows up that no blank line finished.
struct Result {
        std::vector<Entry> entries;
        std::vector<int> errors;
        std::vector<std::string> partial;
        std::string log;
};

// Copies by iov_len and not up to a NUL, since binary values may contain NUL bytes. The strings
// own their bytes and so do not follow later moves of the importer's buffer.
std::vector<std::string> fields_of(const JournalImporter &imp) {
        std::vector<std::string> v;
        for (size_t i = 0; i < imp.iovw.count; i++)
                v.emplace_back(static_cast<const char *>(imp.iovw.iovec[i].iov_base), imp.iovw.iovec[i].iov_len);
        return v;
}

// Writes stream into one end of a socket pair from another thread and imports from the other end,
// going on after errors of text lines.
Result import(const std::string &stream) {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        // Writing needs a thread of its own: once a long stream fills the socket buffer, write()
        // blocks until the other end is read, and a single thread would wait for itself.
        std::thread writer([&] {
                size_t done = 0;
                while (done < stream.size()) {
                        ssize_t n = write(sv[1], stream.data() + done, stream.size() - done);
                        if (n <= 0)
                                break;
                        done += static_cast<size_t>(n);
                }
                // Closing this end is what gives the importer its end of file; the loop below
                // would otherwise wait for more bytes.
                close(sv[1]);
        });

        Result res;
        JournalImporter imp = {};
        imp.fd = sv[0];
        res.log = capture_log([&] {
                while (!journal_importer_eof(&imp)) {
                        int r = journal_importer_process_data(&imp);
                        if (r < 0) {
                                res.errors.push_back(r);
                                // After these three codes the loop goes on, so errors can collect
                                // several of them and the fields behind a bad line are still seen.
                                // The row "bad boot id" gives one -EINVAL and then the entry A=1.
                                // Any other code ends the run.
                                if (r != -ERANGE && r != -E2BIG && r != -EINVAL)
                                        break;
                        } else if (r == 1) {
                                res.entries.push_back({fields_of(imp), imp.ts, imp.boot_id});
                                journal_importer_drop_iovw(&imp);
                        }
                }
        });
        // Has to be read before the cleanup, while imp still holds the fields of an unfinished
        // entry.
        res.partial = fields_of(imp);
        writer.join();
        journal_importer_cleanup(&imp);
        EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "the importer closes its descriptor";
        return res;
}

// In entries, {} expects no entry at all, while {{}} expects one entry without fields, as when its
// only line was a bad timestamp. With logged null the log is not checked.
struct Row {
        const char *name;
        std::string stream;
        std::vector<std::vector<std::string>> entries;
        std::vector<int> errors;
        const char *logged;
};

TEST(JournalImporter, Streams) {
        const std::string boot = "0102030405060708090a0b0c0d0e0f10";
        // Strings with NUL bytes are given an explicit length, since the constructor from a plain
        // literal would stop at the first NUL. In the last row the length bytes 01 00 00 30 mean
        // 0x30000001, that is 805306369, one more than the length EntryBufferIsCapped declares;
        // this one is refused with -EINVAL as soon as it is declared, with no data behind it.
        const std::vector<Row> rows = {
                {"text", "A=1\nB=2\n\n", {{"A=1", "B=2"}}, {}, nullptr},
                {"binary", binary("DATA", std::string("a\nb", 3)) + "\n", {{std::string("DATA=a\nb", 8)}}, {}, nullptr},
                {"binary with NUL",
                 "X=1\n" + binary("BIN", std::string("\0\0z", 3)) + "Y=2\n\n",
                 {{"X=1", std::string("BIN=\0\0z", 7), "Y=2"}},
                 {},
                 nullptr},
                {"zero length", binary("EMPTY", "") + "A=1\n\n", {{"A=1"}}, {}, "Binary field with zero length"},
                {"zero length needs its newline",
                 "EMPTY\n" + std::string(8, '\0') + "X",
                 {},
                 {-EINVAL},
                 "Expected newline, got 'X'"},
                {"dunder fields",
                 "__CURSOR=s=1\n__SEQNUM=4\n__SEQNUM_ID=" + boot +
                         "\n__REALTIME_TIMESTAMP=1\n"
                         "__MONOTONIC_TIMESTAMP=0\n_BOOT_ID=" +
                         boot + "\n__WEIRD=1\nMESSAGE=hi\n\n",
                 {{"_BOOT_ID=" + boot, "MESSAGE=hi"}},
                 {},
                 "Unknown dunder line __WEIRD, ignoring."},
                {"realtime 0 is out of range",
                 "__REALTIME_TIMESTAMP=0\nA=1\n\n",
                 {{"A=1"}},
                 {-ERANGE},
                 "__REALTIME_TIMESTAMP out of range, ignoring: 0"},
                {"realtime 2^55 is out of range",
                 "__REALTIME_TIMESTAMP=36028797018963968\n\n",
                 {{}},
                 {-ERANGE},
                 nullptr},
                {"unparsable monotonic",
                 "__MONOTONIC_TIMESTAMP=x1\n\n",
                 {{}},
                 {-EINVAL},
                 "Failed to parse __MONOTONIC_TIMESTAMP 'x1'"},
                {"bad boot id", "_BOOT_ID=xyz\nA=1\n\n", {{"A=1"}}, {-EINVAL}, "Failed to parse _BOOT_ID 'xyz'"},
                {"name starting with a digit", "1A=x\nB=y\n\n", {{"B=y"}}, {}, "Ignoring invalid field: \"1A\""},
                {"invalid binary name", "a b\nB=y\n\n", {{"B=y"}}, {}, "Ignoring invalid field: \"a b\""},
                {"two entries", "A=1\n\nA=2\n\n", {{"A=1"}, {"A=2"}}, {}, nullptr},
                {"cut off entry", "A=1\nB=", {}, {}, nullptr},
                {"declared length too big",
                 "D\n" + std::string("\x01\x00\x00\x30\x00\x00\x00\x00", 8),
                 {},
                 {-EINVAL},
                 "Stream declares field with size"},
        };
        for (const Row &row : rows) {
                SCOPED_TRACE(row.name);
                Result res = import(row.stream);
                // Must be fatal, because the loop below indexes res.entries by the number of
                // expected entries.
                ASSERT_EQ(res.entries.size(), row.entries.size());
                for (size_t i = 0; i < row.entries.size(); i++)
                        EXPECT_EQ(res.entries[i].fields, row.entries[i]);
                EXPECT_EQ(res.errors, row.errors);
                if (row.logged) {
                        EXPECT_LOGGED(res.log, row.logged);
                }
        }
}

TEST(JournalImporter, AddressFieldsSetTimestampsAndBootId) {
        // The monotonic value carries a 0x prefix and is read as hexadecimal, giving 16. The boot
        // ID fills its bytes from left to right, so 01 lands in byte 0 and 10 hexadecimal, again
        // 16, in byte 15.
        Result res = import("__REALTIME_TIMESTAMP=1\n__MONOTONIC_TIMESTAMP=0x10\n"
                            "_BOOT_ID=0102030405060708090a0b0c0d0e0f10\n\n");
        ASSERT_EQ(res.entries.size(), 1U);
        EXPECT_EQ(res.entries[0].ts.realtime, 1U);
        EXPECT_EQ(res.entries[0].ts.monotonic, 16U);
        EXPECT_EQ(res.entries[0].boot_id.bytes[0], 1);
        EXPECT_EQ(res.entries[0].boot_id.bytes[15], 16);
}

TEST(JournalImporter, CutOffEntryKeepsItsFields) {
        // The whole binary field has 13 bytes: 2 for the name line, 8 for the length, 2 for the
        // value and 1 newline. The first 5 stop after three length bytes, so B never becomes a
        // field and only A=1 is left.
        Result res = import("A=1\n" + binary("B", "xy").substr(0, 5));
        EXPECT_TRUE(res.entries.empty());
        EXPECT_EQ(res.partial, std::vector<std::string>{"A=1"});
}

TEST(JournalImporter, FieldLimit) {
        std::string s;
        // F0 to F1024 are 1025 fields, one too many. The last one is refused with a single -E2BIG,
        // and the entry is still delivered with the 1024 before it, ending at F1023.
        for (int i = 0; i < 1025; i++)
                s += "F" + std::to_string(i) + "=v\n";
        Result res = import(s + "\n");
        ASSERT_EQ(res.entries.size(), 1U);
        EXPECT_EQ(res.entries[0].fields.size(), 1024U);
        EXPECT_EQ(res.entries[0].fields.back(), "F1023=v");
        EXPECT_EQ(res.errors, std::vector<int>{-E2BIG});
}

// Large binary values make the buffer move many times: every stored field must follow it, and
// after the entry the mostly empty buffer shrinks in halves down to 128 KiB.
TEST(JournalImporter, GrowthRebasesAndDropShrinks) {
        std::string s = "FIRST=1\n";
        std::vector<std::string> want = {"FIRST=1"};
        for (int i = 0; i < 6; i++) {
                // The values double from 100000 to 3200000 bytes and each is filled with its own
                // letter, so a field that pointed into the wrong place would compare unequal.
                std::string v(100000 << i, static_cast<char>('a' + i));
                s += binary("B" + std::to_string(i), v);
                want.push_back("B" + std::to_string(i) + "=" + v);
        }
        s += "\nSMALL=1\n\n";

        // import() cannot be used here, as it drops each entry and frees the importer before the
        // buffer could be measured.
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        std::thread writer([&] {
                size_t done = 0;
                while (done < s.size()) {
                        ssize_t n = write(sv[1], s.data() + done, s.size() - done);
                        ASSERT_GT(n, 0);
                        done += static_cast<size_t>(n);
                }
                close(sv[1]);
        });
        JournalImporter imp = {};
        imp.fd = sv[0];
        int r;
        // Zero means that more calls are needed. The check for end of file keeps the loop from
        // spinning forever when the entry never completes.
        while ((r = journal_importer_process_data(&imp)) == 0)
                ASSERT_FALSE(journal_importer_eof(&imp));
        ASSERT_EQ(r, 1);
        EXPECT_EQ(fields_of(imp), want);
        // The six values alone add up to 100000 * 63 = 6300000 bytes, and all of them must be in
        // the buffer while the entry is held.
        EXPECT_GE(malloc_usable_size(imp.buf), 6300000U);

        journal_importer_drop_iovw(&imp);
        // Halved while above 128 KiB.
        EXPECT_LE(malloc_usable_size(imp.buf), 128U * 1024);
        // Halving a size above 128 KiB leaves more than 64 KiB, so this lower bound shows that the
        // shrinking stopped as soon as it could.
        EXPECT_GT(malloc_usable_size(imp.buf), 64U * 1024);
        // Bytes of the second entry that were read ahead have to survive the shrinking, which this
        // entry shows.
        while ((r = journal_importer_process_data(&imp)) == 0)
                ASSERT_FALSE(journal_importer_eof(&imp));
        ASSERT_EQ(r, 1);
        EXPECT_EQ(fields_of(imp), std::vector<std::string>{"SMALL=1"});
        writer.join();
        journal_importer_cleanup(&imp);
}

TEST(JournalImporter, PassiveWaitsForPushedData) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        JournalImporter imp = {};
        imp.fd = sv[0];
        imp.passive_fd = true;

        // The feeder reads the socket and pushes what it gets, in two halves of one line.
        auto feed = [&](const std::string &piece) {
                ASSERT_EQ(write(sv[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
                char buf[256];
                // A single read gets the whole piece, since it is already in the socket and
                // shorter than buf.
                ssize_t n = read(sv[0], buf, sizeof(buf));
                ASSERT_EQ(n, static_cast<ssize_t>(piece.size()));
                ASSERT_EQ(journal_importer_push_data(&imp, buf, static_cast<size_t>(n)), 0);
        };
        feed("MESSAGE=hal");
        EXPECT_EQ(journal_importer_process_data(&imp), -EAGAIN);
        // Asking again without new data changes nothing: the half line is kept until its end
        // arrives.
        EXPECT_EQ(journal_importer_process_data(&imp), -EAGAIN);
        // Six bytes of the binary field are its name line and four of the eight length bytes. The
        // next two calls get through MESSAGE=half and the name B, and the third has to wait for
        // the rest of the length.
        feed("f\n" + binary("B", "xyz").substr(0, 6));
        EXPECT_EQ(journal_importer_process_data(&imp), 0);
        EXPECT_EQ(journal_importer_process_data(&imp), 0);
        EXPECT_EQ(journal_importer_process_data(&imp), -EAGAIN);
        // Brings the other four length bytes, the value and its newline, then the blank line that
        // finishes the entry.
        feed(binary("B", "xyz").substr(6) + "\n");
        int r;
        while ((r = journal_importer_process_data(&imp)) == 0) {
        }
        ASSERT_EQ(r, 1);
        EXPECT_EQ(fields_of(imp), (std::vector<std::string>{"MESSAGE=half", "B=xyz"}));
        journal_importer_cleanup(&imp);
        // F_GETFD answers with the descriptor flags, here the one set by SOCK_CLOEXEC. A closed
        // descriptor would give -1, so the test still has to close both ends itself.
        EXPECT_EQ(fcntl(sv[0], F_GETFD), FD_CLOEXEC) << "a passive importer leaves its descriptor open";
        close(sv[0]);
        close(sv[1]);
}

// 1,024 binary values of almost DATA_SIZE_MAX each would otherwise grow one entry without bound.
TEST(JournalImporter, EntryBufferIsCapped) {
        JournalImporter imp = {};
        // No descriptor is needed, as everything arrives through journal_importer_push_data().
        imp.fd = -1;
        imp.passive_fd = true;
        std::string text;
        // Each line has 3503 bytes, about 3.5 MB in all. With 1000 fields the entry stays below
        // the limit of 1024, so that -E2BIG cannot come first.
        for (int i = 0; i < 1000; i++)
                text += "F=" + std::string(3500, 'x') + "\n";
        ASSERT_EQ(journal_importer_push_data(&imp, text.data(), text.size()), 0);
        // Declares a value of 0x30000000 bytes, that is 768 MiB, of which none follows.
        std::string header = "D\n" + std::string("\x00\x00\x00\x30\x00\x00\x00\x00", 8);
        ASSERT_EQ(journal_importer_push_data(&imp, header.data(), header.size()), 0);
        int r;
        while ((r = journal_importer_process_data(&imp)) == 0) {
        }
        EXPECT_EQ(r, -ENOBUFS);
        // The refusal comes before room is made for the declared 768 MiB: the buffer is still
        // below 16 MiB.
        EXPECT_LT(malloc_usable_size(imp.buf), 16U * 1024 * 1024);
        // Only one character stands behind the pointer, so the size must be refused before
        // anything is copied.
        EXPECT_EQ(journal_importer_push_data(&imp, "x", ENTRY_SIZE_MAX), -ENOBUFS);
        journal_importer_cleanup(&imp);
}

} // namespace
