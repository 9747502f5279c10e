// Reading and writing files, opening streams, searching along directories, flushing and output.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio_ext.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "alloc-util.h"
#include "death-text.h"
#include "fd-util.h"
#include "fileio.h"
#include "files.h"
#include "label-recorder.h"
#include "label.h"
#include "log.h"
#include "memory-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "socket-server.h"
#include "temp-dir.h"
#include "string-util.h"
#include "time-util.h"

namespace {

using namespace std::string_literals;
using vxtest::assertion_failed;
using vxtest::current_umask;
using vxtest::label_calls;
using vxtest::label_post_result;
using vxtest::label_pre_result;
using vxtest::LabelCall;
using vxtest::memory_stream;
using vxtest::mode_of;
using vxtest::recording_label_ops;
using vxtest::SocketServer;

// A scratch directory that also makes files in it.
class TempDir : public vxtest::TempDir {
      public:
        TempDir() : vxtest::TempDir("test-fileio") {}

        // Writes a file (mode applied exactly) and returns its path.
        std::string file(const std::string &name, std::string_view content, mode_t mode = 0600) const {
                return vxtest::TempDir::file(name, content, mode);
        }
        // A file of size zero bytes without writing them.
        std::string sparse_file(const std::string &name, off_t size) const {
                std::string p = *this / name;
                // The open has O_CREAT but neither O_TRUNC nor O_EXCL, so the name may exist
                // already. ftruncate() then sets the length, and bytes of an older, longer file
                // would survive below it. On a fresh name the file is one hole that reads as
                // zeros, which lets a caller ask for 65 MiB without writing them.
                OwnedFd fd{open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)};
                // The || stops at the first failure, so errno still belongs to whichever of the
                // two calls failed when the exception is built from it.
                if (!fd || ftruncate(fd.get(), size) < 0)
                        throw std::system_error(errno, std::generic_category(), "sparse file");
                return p;
        }
};

// ---- whole files ----

struct ReadCase {
        std::string content;
        // UINT64_MAX (NO_OFFSET) means no offset at all: reading starts at the current position.
        // An offset of 0 is a real offset, a difference that matters for sockets.
        uint64_t offset;
        // SIZE_MAX stands for no limit. Any other value cuts the data there, or fails with -E2BIG
        // when READ_FULL_FILE_FAIL_WHEN_LARGER is set and more data follows.
        size_t size;
        ReadFullFileFlags flags;
        // Whether the caller passes a pointer for the size. Without one it could not notice a NUL
        // inside the data, so such content is refused with -EBADMSG; with one the same bytes are
        // returned as they are.
        bool want_size;
        // Zero or a negative errno value. On failure data is left empty in the table and is not
        // compared.
        int result;
        std::string data;
        bool file_only = false; // memory streams can't seek past their end
};

// C++ does not convert a plain 0 to an enumeration, so the empty flag set needs this explicit
// conversion.
constexpr auto NO_FLAGS = ReadFullFileFlags(0);
constexpr uint64_t NO_OFFSET = UINT64_MAX;

// Rows to trace: at offset 8 of ten bytes two remain, so a limit of 4 with FAIL_WHEN_LARGER gives
// "89", while a limit of 1 gives -E2BIG. Offset 10 is exactly the end and reads as empty, and so
// does 20 in a file. An offset of 2^63 doesn't fit a signed 64-bit file offset, hence -ERANGE.
const ReadCase read_cases[] = {
        {"0123456789", NO_OFFSET, SIZE_MAX, NO_FLAGS, true, 0, "0123456789"},
        {"0123456789", NO_OFFSET, SIZE_MAX, NO_FLAGS, false, 0, "0123456789"},
        {"0123456789", NO_OFFSET, 4, NO_FLAGS, true, 0, "0123"},
        {"0123456789", NO_OFFSET, 4, READ_FULL_FILE_FAIL_WHEN_LARGER, true, -E2BIG, ""},
        {"0123", NO_OFFSET, 4, READ_FULL_FILE_FAIL_WHEN_LARGER, true, 0, "0123"},
        {"0123456789", NO_OFFSET, 0, NO_FLAGS, true, 0, ""},
        {"0123456789", 2, SIZE_MAX, NO_FLAGS, true, 0, "23456789"},
        {"0123456789", 2, 3, NO_FLAGS, true, 0, "234"},
        {"0123456789", 8, 4, READ_FULL_FILE_FAIL_WHEN_LARGER, true, 0, "89"},
        {"0123456789", 8, 1, READ_FULL_FILE_FAIL_WHEN_LARGER, true, -E2BIG, ""},
        {"0123456789", 10, SIZE_MAX, NO_FLAGS, true, 0, ""},
        {"0123456789", 20, SIZE_MAX, NO_FLAGS, true, 0, "", true},
        {"0123456789", UINT64_C(1) << 63, SIZE_MAX, NO_FLAGS, true, -ERANGE, ""},
        {"ab\0cd"s, NO_OFFSET, SIZE_MAX, NO_FLAGS, false, -EBADMSG, ""},
        {"ab\0cd"s, NO_OFFSET, SIZE_MAX, NO_FLAGS, true, 0, "ab\0cd"s},
        {"0123456789", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_ERASE, true, 0, "0123456789"},
        {"0123456789", 3, 4, READ_FULL_FILE_ERASE, true, 0, "3456"},
        // Encoded content: the limit applies to the decoded bytes, three times it to the text.
        {"aGVsbG8=", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNBASE64, true, 0, "hello"},
        {"aGVs\nbG8=\n", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNBASE64, false, 0, "hello"},
        {"aGVsbG8=", NO_OFFSET, 4, READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_FAIL_WHEN_LARGER, true, -E2BIG, ""},
        {"aGVsbG8=", NO_OFFSET, 5, READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_FAIL_WHEN_LARGER, true, 0, "hello"},
        {"aGVsbG8=", NO_OFFSET, 2, READ_FULL_FILE_UNBASE64, true, -EPIPE, ""}, // "aGVsbG" ends inside a group
        {"aGVsbG8=", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_ERASE, true, 0, "hello"},
        {"AGI=", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNBASE64, false, -EBADMSG, ""},
        {"AGI=", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNBASE64, true, 0, "\0b"s},
        {"a*==", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNBASE64, true, -EINVAL, ""},
        {"68656c6c6f", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNHEX, true, 0, "hello"},
        {"6865 6C6c\n6f", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNHEX | READ_FULL_FILE_ERASE, true, 0, "hello"},
        {"68656c6c6f", NO_OFFSET, 4, READ_FULL_FILE_UNHEX | READ_FULL_FILE_FAIL_WHEN_LARGER, true, -E2BIG, ""},
        {"zz", NO_OFFSET, SIZE_MAX, READ_FULL_FILE_UNHEX, true, -EINVAL, ""},
};

// Checks one row against whatever read does, so that the file and the stream variant share one set
// of expectations. The ASSERT in here returns from this helper and not from the test, so a bad row
// doesn't keep the later ones from running.
void check_read(const ReadCase &c, const std::function<int(char **, size_t *)> &read) {
        vxtest::Poisoned<char *> pbuf;
        vxtest::Poisoned<size_t> psize;
        int r = read(pbuf.put(), c.want_size ? psize.put() : nullptr);
        ASSERT_EQ(r, c.result);
        // A failed read must leave both output parameters as they were. Poisoned holds a marker
        // value for that, and untouched() tells whether it is still there.
        if (r < 0) {
                EXPECT_TRUE(pbuf.untouched());
                EXPECT_TRUE(psize.untouched());
                return;
        }
        char *buf = pbuf.take();
        OwnedStr b{buf};
        // Without a size strlen() is enough, because a successful read without a size pointer
        // means that there is no NUL within the data.
        size_t n = c.want_size ? psize.take() : strlen(buf);
        EXPECT_EQ(std::string(buf, n), c.data);
        // The buffer has a terminator behind the data even when the data has NULs of its own: for
        // "ab\0cd" n is 5, and buf[5] must be 0.
        EXPECT_EQ(buf[n], 0);
}

TEST(ReadFullStream, SizeLimitOffsetAndEncodingMatrix) {
        TempDir d;
        // Runs each row against a file, then against a memory stream unless the row is marked
        // file_only. The same name "f" is rewritten for every row, so the file must be read before
        // the next round.
        for (const ReadCase &c : read_cases) {
                SCOPED_TRACE("content '" + c.content + "' offset " + std::to_string(c.offset) + " size " +
                             std::to_string(c.size) + " flags " + std::to_string((int) c.flags));
                // A regular file, whose size starts the buffer, ...
                std::string p = d.file("f", c.content);
                check_read(c, [&](char **buf, size_t *size) {
                        return read_full_file_full(AT_FDCWD, p.c_str(), c.offset, c.size, c.flags, nullptr, buf, size);
                });
                // ... and a stream without a descriptor, read by growing.
                if (c.file_only)
                        continue;
                // The rows are const, so the stream works on a copy. It is declared before f and
                // therefore destroyed after it, which keeps the memory alive as long as the
                // stream.
                std::string content = c.content;
                OwnedFile f = memory_stream(content);
                check_read(c, [&](char **buf, size_t *size) {
                        return read_full_stream_full(f.get(), nullptr, c.offset, c.size, c.flags, buf, size);
                });
        }
}

TEST(ReadFullStream, FromThePositionOfAPipe) {
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        OwnedFd w{p[1]};
        OwnedFile r{fdopen(p[0], "r")};
        ASSERT_TRUE(r);
        // The 16 bytes are six for "first\n" and ten for the rest. They go into the pipe in one
        // write, so fgets() may well pull all of them into the stream's buffer.
        ASSERT_EQ(write(w.get(), "first\nrest of it", 16), 16);
        // The write end has to be closed before reading to the end. While it is open the pipe has
        // no end of file, and read_full_stream() would block for good.
        w.reset();

        char line[8];
        // Takes the first line and leaves the rest partly or wholly in the stdio buffer. Reading
        // on must go through the stream: going to the descriptor directly would lose what is
        // buffered.
        ASSERT_TRUE(fgets(line, sizeof line, r.get()));
        char *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(read_full_stream(r.get(), &buf, &size), 0);
        OwnedStr b{buf};
        EXPECT_EQ(std::string(buf, size), "rest of it");
}

TEST(ReadFullStream, TheSixtyFourMebibyteCeiling) {
        constexpr size_t MiB = 1024 * 1024;
        TempDir d;
        struct {
                size_t size;
                // One size just below the ceiling, which must be read whole, and one a mebibyte
                // above it, which must fail although the caller set no limit.
                int result;
        } cases[] = {{64 * MiB - 1, 0}, {65 * MiB, -E2BIG}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.size);
                std::string p = d.sparse_file("big", (off_t) c.size);
                vxtest::Poisoned<char *> pbuf;
                size_t size = 0;
                ASSERT_EQ(read_full_file_full(AT_FDCWD, p.c_str(), UINT64_MAX, SIZE_MAX, NO_FLAGS, nullptr, pbuf.put(),
                                              &size),
                          c.result);
                if (c.result == 0) {
                        OwnedStr b{pbuf.take()};
                        EXPECT_EQ(size, c.size);
                        // Looks at size + 1 bytes, so the terminator is checked together with the
                        // zeros that the hole in the file reads as.
                        EXPECT_TRUE(memeqbyte(0, b.get(), size + 1));
                } else
                        EXPECT_TRUE(pbuf.untouched());
                unlink(p.c_str());
        }

        // Without a size to start from the buffer doubles up to the same ceiling; secrets are
        // copied on every growth.
        for (auto flags : {NO_FLAGS, READ_FULL_FILE_ERASE}) {
                // 48 MiB is under the ceiling but far more than a first buffer guess would hold,
                // so the data is moved as the buffer grows. With nothing but 'x' a lost or shifted
                // block could go unnoticed; the 'y' near the start and the 'z' at the very end pin
                // both positions for the memcmp().
                std::string content(48 * MiB, 'x');
                content[12345] = 'y';
                content.back() = 'z';
                OwnedFile f = memory_stream(content);
                char *buf = nullptr;
                size_t size = 0;
                ASSERT_EQ(read_full_stream_full(f.get(), nullptr, UINT64_MAX, SIZE_MAX, flags, &buf, &size), 0);
                OwnedStr b{buf};
                ASSERT_EQ(size, content.size());
                EXPECT_EQ(memcmp(buf, content.data(), size), 0);
        }
        // Asking for more than the ceiling doesn't lift it.
        std::string too_much(65 * MiB, 'x');
        // The two sizes are no limit and a limit above the ceiling. Both must end in -E2BIG for 65
        // MiB of data, so the ceiling holds even without FAIL_WHEN_LARGER and isn't replaced by a
        // silent cut.
        for (size_t size : {SIZE_MAX, 100 * MiB}) {
                OwnedFile f = memory_stream(too_much);
                vxtest::Poisoned<char *> buf;
                EXPECT_EQ(read_full_stream_full(f.get(), nullptr, UINT64_MAX, size, NO_FLAGS, buf.put(), nullptr),
                          -E2BIG);
                EXPECT_TRUE(buf.untouched());
        }
        // The same through the file path, where the size is known from the start. The earlier
        // "big" was unlinked in the loop, so this makes a new one.
        std::string p = d.sparse_file("big", (off_t) (65 * MiB));
        vxtest::Poisoned<char *> buf;
        EXPECT_EQ(
                read_full_file_full(AT_FDCWD, p.c_str(), UINT64_MAX, 100 * MiB, NO_FLAGS, nullptr, buf.put(), nullptr),
                -E2BIG);
        EXPECT_TRUE(buf.untouched());
}

TEST(ReadFullStream, ReadErrors) {
        // A stream open for writing only fails to read.
        OwnedFile f{fopen("/dev/null", "we")};
        ASSERT_TRUE(f);
        vxtest::Poisoned<char *> buf;
        EXPECT_EQ(read_full_stream(f.get(), buf.put(), nullptr), -EBADF);
        EXPECT_EQ(read_full_file("/nonexistent/file", buf.put(), nullptr), -ENOENT);
        EXPECT_EQ(read_full_file("/", buf.put(), nullptr), -EISDIR);
        // One check covers the three calls: they share the variable, and a write by any of them
        // would have replaced the marker.
        EXPECT_TRUE(buf.untouched());
}

TEST(ReadFullStreamDeathTest, Preconditions) {
        // Left without a value on purpose: the calls below abort on their preconditions before
        // they could use it. EXPECT_DEATH runs each in a child process, so the abort doesn't end
        // the test program.
        char *buf;
        OwnedFile f{fopen("/dev/null", "re")};
        ASSERT_TRUE(f);
        EXPECT_DEATH(read_full_stream_full(f.get(), nullptr, UINT64_MAX, SIZE_MAX,
                                           READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_UNHEX, &buf, nullptr),
                     assertion_failed("!FLAGS_SET(flags, READ_FULL_FILE_UNBASE64 | READ_FULL_FILE_UNHEX)"));
        // FAIL_WHEN_LARGER needs a limit to compare with, so combining it with SIZE_MAX is a
        // programming error and aborts instead of returning an error code.
        EXPECT_DEATH(read_full_stream_full(f.get(), nullptr, UINT64_MAX, SIZE_MAX, READ_FULL_FILE_FAIL_WHEN_LARGER,
                                           &buf, nullptr),
                     assertion_failed("size != SIZE_MAX || !FLAGS_SET(flags, READ_FULL_FILE_FAIL_WHEN_LARGER)"));
        EXPECT_DEATH(read_full_stream(f.get(), nullptr, nullptr), assertion_failed("ret_contents"));
        EXPECT_DEATH(read_full_stream(nullptr, &buf, nullptr), assertion_failed("f"));
        EXPECT_DEATH(read_full_file(nullptr, &buf, nullptr), assertion_failed("filename"));
        EXPECT_DEATH(read_full_file_full(-2, "x", UINT64_MAX, SIZE_MAX, NO_FLAGS, nullptr, &buf, nullptr),
                     assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
        EXPECT_DEATH(read_one_line_file(nullptr, &buf), assertion_failed("filename"));
}

// Logs to the console at debug level and runs fn in a death-test child.
void with_console_log(const std::function<void()> &fn) {
        log_set_target(LOG_TARGET_CONSOLE);
        log_set_max_level(LOG_DEBUG);
        log_open();
        fn();
        // Leaves with code 0 once fn has returned, so fn can signal a failure by calling _exit(1)
        // itself. _exit() skips destructors and exit handlers, which matters in a child: the
        // objects it inherited, such as the temporary directory, belong to the parent that goes on
        // using them.
        _exit(0);
}

TEST(ReadFullFileDeathTest, WarnsAboutWorldAccessibleFiles) {
        TempDir d;
        std::string open_file = d.file("open", "secret", 0644);
        std::string closed_file = d.file("closed", "secret", 0640);
        // The file has to be read successfully as well: the warning is advice and not an error. A
        // failed read exits with 1, which ExitedWithCode(0) would catch.
        auto read_with_warning = [](const std::string &p) {
                with_console_log([&] {
                        char *buf = nullptr;
                        if (read_full_file_full(AT_FDCWD, p.c_str(), UINT64_MAX, SIZE_MAX,
                                                READ_FULL_FILE_WARN_WORLD_ACCESSIBLE, nullptr, &buf, nullptr) < 0)
                                _exit(1);
                        free(buf);
                });
        };
        EXPECT_EXIT(read_with_warning(open_file), ::testing::ExitedWithCode(0),
                    open_file +
                            " has 0644 mode that is too permissive, please adjust the ownership and access mode\\.");
        // The pattern "^$" demands an empty standard error. Mode 0640 lets the group read but
        // gives others no access, so there is nothing to warn about.
        EXPECT_EXIT(read_with_warning(closed_file), ::testing::ExitedWithCode(0), "^$");

        // As a configuration syntax message, with the mode's special bits.
        ASSERT_EQ(chmod(open_file.c_str(), 01606), 0);
        EXPECT_EXIT(with_console_log([&] {
                            if (warn_file_is_world_accessible(open_file.c_str(), nullptr, "foo.service", 7) != 0)
                                    _exit(1);
                    }),
                    ::testing::ExitedWithCode(0), "has 1606 mode that is too permissive");

        EXPECT_EQ(warn_file_is_world_accessible((d / "missing").c_str(), nullptr, nullptr, 0), -ENOENT);
        // A null file name is accepted and returns 0, unlike a name that doesn't exist, which is
        // reported as -ENOENT.
        EXPECT_EQ(warn_file_is_world_accessible(nullptr, nullptr, nullptr, 0), 0);
}

TEST(ReadFullFile, ReadsWhatASocketSends) {
        TempDir d;
        std::string path = d / "sock";
        // Large enough that the reader can't count on getting it in one piece. It has to go on
        // until the server closes its side.
        std::string payload(100000, 'p');
        {
                SocketServer server(path, payload);
                char *buf = nullptr;
                size_t size = 0;
                ASSERT_EQ(read_full_file_full(AT_FDCWD, path.c_str(), UINT64_MAX, SIZE_MAX,
                                              READ_FULL_FILE_CONNECT_SOCKET, nullptr, &buf, &size),
                          0);
                OwnedStr b{buf};
                EXPECT_EQ(std::string(buf, size), payload);
                // The client has nothing to say, and the server must have been able to tell: it
                // has to see the end of what the client sends, besides delivering its own data.
                EXPECT_TRUE(server.saw_end_of_sending());
        }
        // Binding a Unix socket to a path that exists fails with EADDRINUSE, so the socket file
        // has to go before the next server can use the name.
        unlink(path.c_str());
        {
                // Relative to a directory, from a bound address, with a limit.
                SocketServer server(path, "0123456789");
                // An O_PATH descriptor can't be read, but it is enough as the base for a relative
                // name. The call therefore mustn't need more from the directory.
                OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
                // The leading @ is the written form of an abstract address, whose real first byte
                // is NUL; the comparison with server.peer() below puts that NUL in its place. The
                // process ID keeps test runs that overlap from asking for the same address.
                std::string bind_name = "@test-fileio-" + std::to_string(getpid());
                char *buf = nullptr;
                ASSERT_EQ(read_full_file_full(dir.get(), "sock", UINT64_MAX, 4, READ_FULL_FILE_CONNECT_SOCKET,
                                              bind_name.c_str(), &buf, nullptr),
                          0);
                OwnedStr b{buf};
                EXPECT_STREQ(buf, "0123");
                EXPECT_EQ(server.peer(), "\0"s + bind_name.substr(1));
        }
        unlink(path.c_str());

        // Without the flag, or with an offset, a socket is no file.
        SocketServer server(path, "unread");
        vxtest::Poisoned<char *> buf;
        EXPECT_EQ(read_full_file_full(AT_FDCWD, path.c_str(), UINT64_MAX, SIZE_MAX, NO_FLAGS, nullptr, buf.put(),
                                      nullptr),
                  -ENXIO);
        // Offset 0 is still an offset, and a socket can't be positioned. The connection is thus
        // not tried even though the flag allows it, and the error of the plain open stands.
        EXPECT_EQ(read_full_file_full(AT_FDCWD, path.c_str(), 0, SIZE_MAX, READ_FULL_FILE_CONNECT_SOCKET, nullptr,
                                      buf.put(), nullptr),
                  -ENXIO);
        EXPECT_TRUE(buf.untouched());
}

// ---- virtual files ----

TEST(ReadVirtualFile, SizesAndTruncation) {
        TempDir d;
        std::string p = d.file("six", "012345");
        // The result is 1 when the whole file was returned and 0 when it was cut. With six bytes a
        // limit of 5 gives 0, but a limit of exactly 6 gives 1, so the reader has to find out
        // whether anything follows the last byte it may return.
        struct {
                size_t max_size;
                int result;
                std::string data;
        } cases[] = {{0, 0, ""},       {3, 0, "012"},      {5, 0, "01234"},
                     {6, 1, "012345"}, {100, 1, "012345"}, {SIZE_MAX, 1, "012345"}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.max_size);
                char *buf = nullptr;
                size_t size = 0;
                ASSERT_EQ(read_virtual_file(p.c_str(), c.max_size, &buf, &size), c.result);
                OwnedStr b{buf};
                EXPECT_EQ(std::string(buf, size), c.data);
                EXPECT_EQ(buf[size], 0);
                size = 0;
                // The contents can be left out while the size is still wanted. Result and size
                // must be the same as with a buffer, which the reset to 0 above makes visible.
                EXPECT_EQ(read_virtual_file(p.c_str(), c.max_size, nullptr, &size), c.result);
                EXPECT_EQ(size, c.data.size());
        }

        std::string nul = d.file("nul", "a\0b"s);
        vxtest::Poisoned<char *> failed;
        // Without a size pointer the NUL can't be reported to the caller, hence -EBADMSG. The
        // second read of the same file passes one and gets all three bytes.
        EXPECT_EQ(read_virtual_file(nul.c_str(), SIZE_MAX, failed.put(), nullptr), -EBADMSG);
        EXPECT_TRUE(failed.untouched());
        char *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(read_virtual_file(nul.c_str(), SIZE_MAX, &buf, &size), 1);
        OwnedStr b{buf};
        EXPECT_EQ(std::string(buf, size), "a\0b"s);

        // Larger than a virtual file may be, unless cut short.
        std::string big = d.sparse_file("big", READ_VIRTUAL_BYTES_MAX + 1);
        // With SIZE_MAX the caller asked for everything, and one byte more than the maximum is an
        // error. With an explicit limit, even READ_VIRTUAL_BYTES_MAX itself, the caller accepted a
        // cut, so the same file gives 0 and that many bytes.
        EXPECT_EQ(read_virtual_file(big.c_str(), SIZE_MAX, failed.put(), nullptr), -EFBIG);
        EXPECT_TRUE(failed.untouched());
        size = 0;
        EXPECT_EQ(read_virtual_file(big.c_str(), 10, nullptr, &size), 0);
        EXPECT_EQ(size, 10U);
        EXPECT_EQ(read_virtual_file(big.c_str(), READ_VIRTUAL_BYTES_MAX, nullptr, &size), 0);
        EXPECT_EQ(size, READ_VIRTUAL_BYTES_MAX);
}

TEST(ReadVirtualFile, DescriptorsThatAreNoFiles) {
        TempDir d;
        std::string p = d.file("f", "content");
        OwnedFd dir{open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        OwnedFd file{open(p.c_str(), O_RDONLY | O_CLOEXEC)};
        int pipe_fds[2];
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        OwnedFd r{pipe_fds[0]}, w{pipe_fds[1]};

        size_t size = 0;
        // With a null name the descriptor itself is what gets read. That works for a regular file;
        // a directory, AT_FDCWD and a pipe are refused with -EBADF.
        EXPECT_EQ(read_virtual_file_at(file.get(), nullptr, SIZE_MAX, nullptr, &size), 1);
        EXPECT_EQ(size, 7U);
        EXPECT_EQ(read_virtual_file_at(dir.get(), "f", SIZE_MAX, nullptr, &size), 1);
        EXPECT_EQ(read_virtual_file_at(dir.get(), nullptr, SIZE_MAX, nullptr, &size), -EBADF);
        EXPECT_EQ(read_virtual_file_at(AT_FDCWD, nullptr, SIZE_MAX, nullptr, &size), -EBADF);
        EXPECT_EQ(read_virtual_file_fd(r.get(), SIZE_MAX, nullptr, &size), -EBADF);
        EXPECT_EQ(read_virtual_file_at(dir.get(), "missing", SIZE_MAX, nullptr, &size), -ENOENT);
        // Still the 7 bytes of "content", read twice above. The failing calls in between were
        // given the same variable and must not have changed it.
        EXPECT_EQ(size, 7U);
}

TEST(ReadVirtualFile, ProcFilesLargerThanAPage) {
        // /proc reports size 0 for mountinfo: a page is tried first, then the largest buffer.
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        // A fatal assertion in the lambda just leaves the lambda. ASSERT_NO_FATAL_FAILURE passes
        // it on, so the test doesn't go on as if the sandbox part had succeeded.
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                // Every mount adds a line to mountinfo with its long path in it. The path alone is
                // at least 35 characters, and the other fields come on top.
                for (int i = 0; i < 150; i++) {
                        std::string p = "/tmp/mount-point-with-a-long-name-" + std::to_string(i);
                        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
                        ASSERT_EQ(mount("tmpfs", p.c_str(), "tmpfs", 0, nullptr), 0) << strerror(errno);
                }
                std::string expected = vxtest::read_file("/proc/self/mountinfo");
                // Makes sure that the test tests something: with a file of a page or less the
                // first attempt would do, and the second buffer would not come into play. It is
                // measured in pages because their size differs between machines.
                ASSERT_GT(expected.size(), 2 * page_size());

                struct stat st;
                ASSERT_EQ(stat("/proc/self/mountinfo", &st), 0);
                EXPECT_EQ(st.st_size, 0);

                char *buf = nullptr;
                size_t size = 0;
                ASSERT_EQ(read_virtual_file("/proc/self/mountinfo", SIZE_MAX, &buf, &size), 1);
                OwnedStr b{buf};
                EXPECT_EQ(std::string(buf, size), expected);

                // Cut at the limit, also beyond the first page.
                char *cut = nullptr;
                // A limit 100 bytes past the first page forces the larger read and still needs a
                // cut afterwards. The result is 0, and the bytes must be the exact beginning of
                // the full text.
                size_t max = page_size() + 100;
                ASSERT_EQ(read_virtual_file("/proc/self/mountinfo", max, &cut, &size), 0);
                OwnedStr c{cut};
                EXPECT_EQ(std::string(cut, size), expected.substr(0, max));
        }));
}

TEST(ReadVirtualFileDeathTest, LargestBuffer) {
        // One more than the maximum aborts, while SIZE_MAX is let through as the special value for
        // no limit. A caller passing a computed size has to bound it first.
        EXPECT_DEATH(read_virtual_file("/proc/self/status", READ_VIRTUAL_BYTES_MAX + 1, nullptr, nullptr),
                     assertion_failed("max_size <= READ_VIRTUAL_BYTES_MAX || max_size == SIZE_MAX"));
}

// ---- lines ----

// The lines read_line_full() hands out for input, with the bytes each consumed; a final {0, ""}
// is expected too.
struct LineCase {
        std::string input;
        ReadLineFlags flags;
        // Each pair is the return value and the text. The return value counts the bytes taken from
        // the stream including the line end, so "a\r\nb" gives 3 for "a" and then 1 for "b", which
        // has no line end.
        std::vector<std::pair<int, std::string>> lines;
};

// A line end may be a run of different end bytes, each of them once. In "a\r\r\n" the second \r
// can't join the first, so the first line takes 2 bytes, and "\r\n" is an empty line of 2. In
// "a\n\r\n" the run \n\r is complete at 3 bytes, and the last \n is a line of its own.
const LineCase line_cases[] = {
        {"", ReadLineFlags(0), {}},
        {"abc", ReadLineFlags(0), {{3, "abc"}}},
        {"a\nb", ReadLineFlags(0), {{2, "a"}, {1, "b"}}},
        {"a\rb", ReadLineFlags(0), {{2, "a"}, {1, "b"}}},
        {"a\0b"s, ReadLineFlags(0), {{2, "a"}, {1, "b"}}},
        {"a\r\nb", ReadLineFlags(0), {{3, "a"}, {1, "b"}}},
        {"a\n\rb", ReadLineFlags(0), {{3, "a"}, {1, "b"}}},
        {"a\r\n\0b"s, ReadLineFlags(0), {{4, "a"}, {1, "b"}}},
        {"a\n\nb", ReadLineFlags(0), {{2, "a"}, {1, ""}, {1, "b"}}},
        {"a\r\r\n", ReadLineFlags(0), {{2, "a"}, {2, ""}}},
        {"a\n\r\n", ReadLineFlags(0), {{3, "a"}, {1, ""}}},
        // Nothing belongs to a run once a NUL is in it.
        {"a\0\nb"s, ReadLineFlags(0), {{2, "a"}, {1, ""}, {1, "b"}}},
        {"a\n\0\nb"s, ReadLineFlags(0), {{3, "a"}, {1, ""}, {1, "b"}}},
        {"\0\0"s, ReadLineFlags(0), {{1, ""}, {1, ""}}},
        {"x\n", READ_LINE_NOT_A_TTY, {{2, "x"}}},
        {"a\nb\r\0c"s, READ_LINE_ONLY_NUL, {{5, "a\nb\r"}, {1, "c"}}},
        {"a\r\n", READ_LINE_ONLY_NUL, {{3, "a\r\n"}}},
        // A terminal ends the line at its first line-end byte.
        {"a\r\nb\n", READ_LINE_IS_A_TTY, {{2, "a"}, {1, ""}, {2, "b"}}},
        {"a\0\0b"s, READ_LINE_IS_A_TTY, {{2, "a"}, {1, ""}, {1, "b"}}},
};

// Reads the expected lines one after the other from the same stream, so a wrong byte count in one
// shows up as wrong text in the next.
void check_lines(FILE *f, const LineCase &c) {
        for (const auto &[count, line] : c.lines) {
                char *s = nullptr;
                ASSERT_EQ(read_line_full(f, SIZE_MAX, c.flags, &s), count);
                OwnedStr o{s};
                EXPECT_EQ(std::string(s), line);
        }
        char *s = nullptr;
        // The end of the input returns 0 and still hands out an allocated empty string that has to
        // be freed. An empty line looks the same in its text, but returns at least 1 for its end
        // byte; the return value is thus what tells the two apart.
        ASSERT_EQ(read_line_full(f, SIZE_MAX, c.flags, &s), 0);
        OwnedStr o{s};
        EXPECT_STREQ(s, "");
}

TEST(ReadLine, LineEndForms) {
        TempDir d;
        for (const LineCase &c : line_cases) {
                SCOPED_TRACE(::testing::PrintToString(c.input) + " flags " + std::to_string((int) c.flags));
                std::string input = c.input;
                if (!input.empty()) {
                        OwnedFile m = memory_stream(input);
                        check_lines(m.get(), c);
                }
                // A file has a descriptor to ask whether it is a terminal.
                std::string p = d.file("lines", c.input);
                OwnedFile f{fopen(p.c_str(), "re")};
                ASSERT_TRUE(f);
                check_lines(f.get(), c);
                // Unbuffered, every byte is read on its own: the same lines.
                OwnedFile u{fopen(p.c_str(), "re")};
                ASSERT_TRUE(u);
                // The buffering has to be set before the first read. To see whether a line end
                // goes on, the reader must look at the byte behind it, and without a buffer it
                // must still hand that byte back: in "a\nb" the 'b' would otherwise be missing
                // from the second line.
                ASSERT_EQ(setvbuf(u.get(), nullptr, _IONBF, 0), 0);
                check_lines(u.get(), c);
        }
}

TEST(ReadLine, LimitsAndSkipping) {
        // The text without its line end has to be shorter than the limit, as if the terminator
        // took a place. "ab\n" has two characters and passes with 3, "abc" has three and fails
        // with 3, with or without a newline. An empty line passes with 1, and a limit of 0 lets
        // nothing through.
        struct {
                std::string input;
                size_t limit;
                int result;
        } cases[] = {
                {"abc\n", 3, -ENOBUFS}, {"abc\n", 4, 4}, {"abc", 3, -ENOBUFS},
                {"ab\n", 3, 3},         {"\n", 1, 1},    {"\n", 0, -ENOBUFS},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(::testing::PrintToString(c.input) + " limit " + std::to_string(c.limit));
                std::string input = c.input;
                OwnedFile f = memory_stream(input);
                // Rows that succeed leave an allocated string here that the loop doesn't look at;
                // naming free as the second argument leaves its release to the holder.
                vxtest::Poisoned<char *, free> s;
                EXPECT_EQ(read_line(f.get(), c.limit, s.put()), c.result);
                if (c.result < 0) {
                        EXPECT_TRUE(s.untouched());
                }
        }

        // Skipped lines are counted the same.
        std::string input = "one\r\ntwo\n";
        OwnedFile f = memory_stream(input);
        // A null output pointer skips a line: "one\r\n" counts as 5 bytes, and the next call
        // begins exactly at "two". With a limit of 0 even a call at the end of the input, where
        // nothing is left to store, returns -ENOBUFS.
        EXPECT_EQ(read_line(f.get(), SIZE_MAX, nullptr), 5);
        char *s = nullptr;
        EXPECT_EQ(read_line(f.get(), SIZE_MAX, &s), 4);
        OwnedStr o{s};
        EXPECT_STREQ(s, "two");
        EXPECT_EQ(read_line(f.get(), 0, nullptr), -ENOBUFS);
}

TEST(ReadLine, TheLongLineLimit) {
        TempDir d;
        // LONG_LINE_MAX - 1 characters are the longest text that read_one_line_file() takes. The
        // return value includes the newline and so comes to LONG_LINE_MAX. The second file has one
        // more 'x' and must fail without setting the output.
        std::string longest(LONG_LINE_MAX - 1, 'x');
        std::string p = d.file("longest", longest + "\nsecond\n");
        char *s = nullptr;
        ASSERT_EQ(read_one_line_file(p.c_str(), &s), (int) LONG_LINE_MAX);
        OwnedStr o{s};
        EXPECT_EQ(strlen(s), LONG_LINE_MAX - 1);

        std::string q = d.file("too-long", longest + "x\n");
        vxtest::Poisoned<char *> failed;
        EXPECT_EQ(read_one_line_file(q.c_str(), failed.put()), -ENOBUFS);
        EXPECT_TRUE(failed.untouched());
}

TEST(ReadLine, StopsAtTheLineEndOnATerminal) {
        // If the reader looked for a byte after a line end, it would wait for input that never comes.
        vxtest::run_in_child(
                [] {
                        OwnedFd master{posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
                        ASSERT_TRUE(master) << strerror(errno);
                        ASSERT_EQ(grantpt(master.get()), 0);
                        ASSERT_EQ(unlockpt(master.get()), 0);
                        // The terminal side can be opened only after grantpt() and unlockpt() on
                        // the master. O_NOCTTY keeps it from becoming the controlling terminal of
                        // the child.
                        int slave = open(ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC);
                        ASSERT_GE(slave, 0);
                        struct termios t;
                        ASSERT_EQ(tcgetattr(slave, &t), 0);
                        // In its default mode the terminal would turn \r into \n and hold back
                        // input until a line is complete. Raw mode passes the bytes on as written,
                        // and it must be set before the master writes any.
                        cfmakeraw(&t);
                        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
                        OwnedFile f{fdopen(slave, "r")};
                        ASSERT_TRUE(f);

                        // On a terminal \r ends the line at once, giving 2 bytes for "a". The \n
                        // that follows is then an empty line of 1 byte, where a file would have
                        // given a single line of 3.
                        ASSERT_EQ(write(master.get(), "a\r\n", 3), 3);
                        for (const auto &[count, line] : {std::pair{2, "a"}, std::pair{1, ""}}) {
                                char *s = nullptr;
                                ASSERT_EQ(read_line(f.get(), SIZE_MAX, &s), count);
                                OwnedStr o{s};
                                EXPECT_STREQ(s, line);
                        }
                        // Written after the earlier lines have been read, so the stream has no
                        // bytes left over and must fetch these from the terminal. The read has to
                        // return at the \n, with nothing behind it to look at.
                        ASSERT_EQ(write(master.get(), "b\n", 2), 2);
                        char *s = nullptr;
                        ASSERT_EQ(read_line(f.get(), SIZE_MAX, &s), 2);
                        OwnedStr o{s};
                        EXPECT_STREQ(s, "b");
                },
                std::chrono::seconds(30));
}

TEST(ReadLine, StrippedLinesAndCharacters) {
        // Four lines once the ends are sorted out. The first loses the blanks around it but keeps
        // the two inside "x  y". The second is a tab ended by \r\n, and the third is empty, since
        // a second \n can't join that run. The last, " z", ends with the input.
        std::string input = "  x  y \t\n\t\r\n\n z";
        OwnedFile f = memory_stream(input);
        for (const char *expected : {"x  y", "", "", "z"}) {
                char *s = nullptr;
                // Returns 1 for a line and 0 at the end, not a count of bytes as read_line() does.
                // Blank lines therefore still return 1 and don't stop a loop over the input.
                ASSERT_EQ(read_stripped_line(f.get(), SIZE_MAX, &s), 1);
                OwnedStr o{s};
                EXPECT_STREQ(s, expected);
        }
        char *s = nullptr;
        EXPECT_EQ(read_stripped_line(f.get(), SIZE_MAX, &s), 0);
        free(s);
        EXPECT_EQ(read_stripped_line(f.get(), SIZE_MAX, nullptr), 0);

        // One character but two bytes in UTF-8. safe_fgetc() works on bytes, so it returns 1
        // twice, the second time dropping the byte because the pointer is null. At the end it
        // returns 0 and sets the character to 0; on an error, further below, it leaves it alone.
        std::string one = "é";
        OwnedFile g = memory_stream(one);
        char c = 1;
        EXPECT_EQ(safe_fgetc(g.get(), &c), 1);
        EXPECT_EQ(c, one[0]);
        EXPECT_EQ(safe_fgetc(g.get(), nullptr), 1);
        EXPECT_EQ(safe_fgetc(g.get(), &c), 0);
        EXPECT_EQ(c, 0);

        OwnedFile w{fopen("/dev/null", "we")};
        ASSERT_TRUE(w);
        vxtest::Poisoned<char> pc;
        EXPECT_EQ(safe_fgetc(w.get(), pc.put()), -EBADF);
        EXPECT_TRUE(pc.untouched());
        vxtest::Poisoned<char *> l;
        EXPECT_EQ(read_line(w.get(), SIZE_MAX, l.put()), -EBADF);
        EXPECT_TRUE(l.untouched());
}

TEST(ReadOneLineFile, FirstLineOnly) {
        TempDir d;
        // The result is again the number of bytes taken, with the newline: 4 for "one\n" but 3 for
        // "one" at the end of the file. An empty file gives 0 and an empty string; a file that
        // starts with a newline gives 1 and the same string.
        struct {
                std::string content;
                int result;
                const char *line;
        } cases[] = {{"", 0, ""}, {"one", 3, "one"}, {"one\ntwo\n", 4, "one"}, {"\nx", 1, ""}};
        for (const auto &c : cases) {
                std::string p = d.file("f", c.content);
                char *s = nullptr;
                EXPECT_EQ(read_one_line_file(p.c_str(), &s), c.result) << c.content;
                OwnedStr o{s};
                EXPECT_STREQ(s, c.line);
        }
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        vxtest::Poisoned<char *, free> s;
        EXPECT_EQ(read_one_line_file_at(dir.get(), "missing", s.put()), -ENOENT);
        EXPECT_TRUE(s.untouched());
        // The file still has the content of the last row, "\nx", hence 1 for an empty first line.
        // The same holder is used as for the failed call, which left it untouched.
        EXPECT_EQ(read_one_line_file_at(dir.get(), "f", s.put()), 1);
}

// ---- /proc fields, scripts ----

TEST(GetProcField, FieldsAtLineStarts) {
        TempDir d;
        // A status file with the awkward cases: a blank before the colon, fields without a value,
        // a name in the middle of a line, a name that merely begins like the one asked for, and a
        // last line without a newline.
        std::string p = d.file("status", "Name:\tcat\n"
                                         "CapEff:\t0000000000000000\n"
                                         "CapBnd:\t000001ffffffffff\n"
                                         "Uid:\t0\t1000\t0\t0\n"
                                         "Spaced  :  value here\n"
                                         "Empty:\n"
                                         "Blank:\t\n"
                                         "X Hidden:\t1\n"
                                         "CapAmbX:\t3\n"
                                         "Last:\t00");
        // The terminator decides how far the value goes: "Uid" gives "0" up to white space, but
        // all four numbers up to the newline. Leading zeros are dropped as long as something
        // remains, so sixteen zeros become "0", "00" becomes "0" and "000001ffffffffff" becomes
        // "1ffffffffff".
        struct {
                const char *pattern, *terminator;
                int result;
                const char *value;
        } cases[] = {
                {"Name", "\n", 0, "cat"},
                {"CapEff", WHITESPACE, 0, "0"},
                {"CapBnd", WHITESPACE, 0, "1ffffffffff"},
                {"Uid", WHITESPACE, 0, "0"},
                {"Uid", "\n", 0, "0\t1000\t0\t0"},
                {"Spaced", "\n", 0, "value here"},
                {"Empty", "\n", 0, ""},
                {"Blank", "\n", 0, ""},
                {"Last", "\n", 0, "0"},
                {"Hidden", "\n", -ENOENT, nullptr}, // only in the middle of a line
                {"CapAmb", "\n", -ENOENT, nullptr}, // only as the start of a longer name
                {"Threads", "\n", -ENOENT, nullptr},
        };
        for (const auto &c : cases) {
                vxtest::Poisoned<char *> v;
                ASSERT_EQ(get_proc_field(p.c_str(), c.pattern, c.terminator, v.put()), c.result) << c.pattern;
                // A field that isn't there gives -ENOENT, the same value as a missing file.
                // Callers can't tell the two apart by it.
                if (c.result < 0) {
                        EXPECT_TRUE(v.untouched());
                        continue;
                }
                OwnedStr o{v.take()};
                EXPECT_STREQ(o.get(), c.value) << c.pattern;
        }

        vxtest::Poisoned<char *> v;
        EXPECT_EQ(get_proc_field((d / "missing").c_str(), "Name", "\n", v.put()), -ENOENT);
        EXPECT_TRUE(v.untouched());
        // The same on the real file of this process, whose Tgid must be the number that getpid()
        // returns.
        ASSERT_EQ(get_proc_field("/proc/self/status", "Tgid", WHITESPACE, v.put()), 0);
        OwnedStr o{v.take()};
        EXPECT_EQ(std::string(o.get()), std::to_string(getpid()));
}

TEST(GetProcFieldDeathTest, Preconditions) {
        char *v;
        EXPECT_DEATH(get_proc_field("/proc/self/status", "Name", nullptr, &v), assertion_failed("terminator"));
        EXPECT_DEATH(get_proc_field(nullptr, "Name", "\n", &v), assertion_failed("filename"));
        EXPECT_DEATH(get_proc_field("/proc/self/status", nullptr, "\n", &v), assertion_failed("pattern"));
        EXPECT_DEATH(get_proc_field("/proc/self/status", "Name", "\n", nullptr), assertion_failed("field"));
}

TEST(ExecutableIsScript, InterpreterLine) {
        TempDir d;
        // The result is 1 with the interpreter, or 0 when the file is no script; that covers an
        // empty file, a "#!" with nothing behind it and a first line too long to read, none of
        // which is an error. The literal with \x7f is split in two because the E of "ELF" is a hex
        // digit and would be taken into the escape.
        struct {
                std::string content;
                int result;
                const char *interpreter;
        } cases[] = {
                {"#!/bin/sh -e\necho\n", 1, "/bin/sh"},
                {"#!  /usr/bin/env\tpython3\n", 1, "/usr/bin/env"},
                {"#!/bin/bash", 1, "/bin/bash"},
                {"#!   \n", 0, nullptr},
                {"#!", 0, nullptr},
                {"\x7f"
                 "ELF",
                 0, nullptr},
                {" #!/bin/sh\n", 0, nullptr},
                {"", 0, nullptr},
                {"#!/bin/sh" + std::string(LONG_LINE_MAX, ' '), 0, nullptr},
        };
        for (const auto &c : cases) {
                std::string p = d.file("script", c.content, 0755);
                vxtest::Poisoned<char *> interpreter;
                // The message shows the first 20 characters, as one of the rows is longer than
                // LONG_LINE_MAX.
                EXPECT_EQ(executable_is_script(p.c_str(), interpreter.put()), c.result) << c.content.substr(0, 20);
                if (c.result > 0) {
                        OwnedStr o{interpreter.take()};
                        EXPECT_STREQ(o.get(), c.interpreter);
                } else
                        EXPECT_TRUE(interpreter.untouched());
        }
        vxtest::Poisoned<char *> interpreter;
        EXPECT_EQ(executable_is_script((d / "missing").c_str(), interpreter.put()), -ENOENT);
        EXPECT_TRUE(interpreter.untouched());
}

// ---- opening streams ----

TEST(FopenModeToFlags, Table) {
        // A small grammar: one of r, w or a, then an optional +, then option letters. That is why
        // "r+me" passes and "re+" doesn't. The m is accepted but adds no open flag, x adds O_EXCL
        // and e adds O_CLOEXEC, while b is refused although fopen() takes it.
        struct {
                const char *mode;
                int flags;
        } cases[] = {
                {"r", O_RDONLY},
                {"re", O_RDONLY | O_CLOEXEC},
                {"r+", O_RDWR},
                {"r+me", O_RDWR | O_CLOEXEC},
                {"w", O_WRONLY | O_CREAT | O_TRUNC},
                {"wxe", O_WRONLY | O_CREAT | O_TRUNC | O_EXCL | O_CLOEXEC},
                {"w+", O_RDWR | O_CREAT | O_TRUNC},
                {"a", O_WRONLY | O_CREAT | O_APPEND},
                {"a+e", O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC},
                {"rb", -EINVAL},
                {"re+", -EINVAL},
                {"", -EINVAL},
                {"x", -EINVAL},
                {"+r", -EINVAL},
        };
        for (const auto &c : cases)
                EXPECT_EQ(fopen_mode_to_flags(c.mode), c.flags) << c.mode;
}

bool unlocked(FILE *f) {
        // A query leaves the locking mode as it is, so this can be called on a stream at any time.
        // FSETLOCKING_BYCALLER means that stdio does no locking of its own, and the stream must
        // not be used by several threads at once without care.
        return __fsetlocking(f, FSETLOCKING_QUERY) == FSETLOCKING_BYCALLER;
}

TEST(XfopenatFull, BothFormsAndTheirErrors) {
        TempDir d;
        d.file("f", "content");
        ASSERT_EQ(symlink("f", (d / "link").c_str()), 0);
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};

        // Rows with AT_FDCWD have a full path, those with dir a name relative to it. Two show that
        // open_flags reach the open: O_NOFOLLOW turns the link into -ELOOP, and O_DIRECTORY turns
        // the file into -ENOTDIR. The missing file with XFOPEN_SOCKET must stay -ENOENT and not
        // become an error of the socket attempt.
        struct {
                int dir_fd;
                std::string path;
                const char *mode;
                int open_flags;
                XFopenFlags flags;
                int result;
        } cases[] = {
                {AT_FDCWD, d / "f", "re", 0, XFopenFlags(0), 0},
                {AT_FDCWD, d / "f", "re", 0, XFOPEN_UNLOCKED, 0},
                {dir.get(), "f", "re", 0, XFOPEN_UNLOCKED, 0},
                {dir.get(), "link", "r", 0, XFopenFlags(0), 0},
                {AT_FDCWD, d / "link", "re", O_NOFOLLOW, XFopenFlags(0), -ELOOP},
                {dir.get(), "missing", "re", 0, XFOPEN_SOCKET, -ENOENT},
                {AT_FDCWD, d / "f", "q", 0, XFopenFlags(0), -EINVAL},
                {dir.get(), "f", "rb", 0, XFopenFlags(0), -EINVAL},
                {dir.get(), "f", "r", O_DIRECTORY, XFopenFlags(0), -ENOTDIR},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path + " " + c.mode);
                FILE *f = nullptr;
                ASSERT_EQ(xfopenat_full(c.dir_fd, c.path.c_str(), c.mode, c.open_flags, c.flags, nullptr, &f),
                          c.result);
                if (c.result < 0) {
                        // f is reset to null in each round, so this shows that a failure doesn't
                        // store anything in it.
                        EXPECT_EQ(f, nullptr);
                        continue;
                }
                OwnedFile o{f};
                EXPECT_EQ(unlocked(f), (c.flags & XFOPEN_UNLOCKED) != 0);
                char *s = nullptr;
                ASSERT_EQ(read_full_stream(f, &s, nullptr), 0);
                OwnedStr b{s};
                EXPECT_STREQ(s, "content");
        }

        // Files created through a directory get what fopen() would give them.
        vxtest::run_in_child([&] {
                // The umask belongs to the whole process, so it is changed in a child. The new
                // file then gets 0666 & ~022 = 0644, checked below.
                umask(022);
                FILE *f = nullptr;
                ASSERT_EQ(xfopenat_full(dir.get(), "new", "we", 0, XFopenFlags(0), nullptr, &f), 0);
                fputs("written", f);
                ASSERT_EQ(fclose(f), 0);
                struct stat st;
                ASSERT_EQ(stat((d / "new").c_str(), &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0644U);
                EXPECT_EQ(vxtest::read_file(d / "new"), "written");
        });
}

TEST(XfopenatFull, SocketFallback) {
        TempDir d;
        std::string path = d / "sock";
        FILE *f = nullptr;
        {
                SocketServer server(path, "from the server");
                // Without XFOPEN_SOCKET the error of the plain open comes through. The next call
                // differs in just that flag and must connect, with the unlocked setting applied to
                // the socket stream too.
                ASSERT_EQ(xfopenat_full(AT_FDCWD, path.c_str(), "re", 0, XFOPEN_UNLOCKED, nullptr, &f), -ENXIO);
                ASSERT_EQ(xfopenat_full(AT_FDCWD, path.c_str(), "re", 0, XFOPEN_SOCKET | XFOPEN_UNLOCKED, nullptr, &f),
                          0);
                OwnedFile o{f};
                EXPECT_TRUE(unlocked(f));
                char *s = nullptr;
                ASSERT_EQ(read_full_stream(f, &s, nullptr), 0);
                OwnedStr b{s};
                EXPECT_STREQ(s, "from the server");
        }

        // A datagram socket is no stream to read: as if the fallback had not been tried.
        std::string dgram_path = d / "dgram";
        OwnedFd dgram{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        // Copies at most one byte less than the field holds. The structure was zeroed by its
        // initializer, so the path stays terminated.
        strncpy(sa.sun_path, dgram_path.c_str(), sizeof sa.sun_path - 1);
        ASSERT_EQ(bind(dgram.get(), (struct sockaddr *) &sa, sizeof sa), 0);
        vxtest::Poisoned<FILE *> failed;
        // Connecting a stream socket to a datagram socket fails with an error of its own. The
        // caller gets -ENXIO from the first open instead, as that describes the path.
        EXPECT_EQ(xfopenat_full(AT_FDCWD, dgram_path.c_str(), "re", 0, XFOPEN_SOCKET, nullptr, failed.put()), -ENXIO);
        EXPECT_TRUE(failed.untouched());

        // Nobody listening.
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        // The server went away with its block, but its socket file is still there. That is what
        // makes this a refused connection; without the file it would be -ENOENT. This error,
        // unlike the one for the datagram socket, is passed on.
        EXPECT_EQ(xfopenat_full(dir.get(), "sock", "re", 0, XFOPEN_SOCKET, nullptr, failed.put()), -ECONNREFUSED);
        EXPECT_TRUE(failed.untouched());
}

TEST(XfopenatFullDeathTest, Preconditions) {
        FILE *f;
        EXPECT_DEATH(xfopenat_full(AT_FDCWD, nullptr, "r", 0, XFopenFlags(0), nullptr, &f), assertion_failed("path"));
        EXPECT_DEATH(xfopenat_full(AT_FDCWD, "/", nullptr, 0, XFopenFlags(0), nullptr, &f), assertion_failed("mode"));
        EXPECT_DEATH(xfopenat_full(AT_FDCWD, "/", "r", 0, XFopenFlags(0), nullptr, nullptr), assertion_failed("ret"));
        EXPECT_DEATH(xfopenat_full(-5, "/", "r", 0, XFopenFlags(0), nullptr, &f),
                     assertion_failed("dir_fd >= 0 || dir_fd == AT_FDCWD"));
}

TEST(TakeFdopen, TheStreamOwnsTheDescriptorOnSuccessOnly) {
        TempDir d;
        std::string p = d.file("f", "data");
        auto open_file = [&] { return open(p.c_str(), O_RDONLY | O_CLOEXEC); };

        int fd = open_file();
        // errno is cleared first so that a value left from an earlier call can't satisfy the
        // check.
        errno = 0;
        EXPECT_EQ(take_fdopen(&fd, "q"), nullptr);
        EXPECT_EQ(errno, EINVAL);
        // After a failure the descriptor is still open and still the caller's to close. On success
        // the variable is set to -EBADF, so that a later cleanup of it can't close the descriptor
        // under the stream.
        ASSERT_EQ(fd_validate(fd), 0);
        FILE *f = take_fdopen(&fd, "r");
        ASSERT_TRUE(f);
        EXPECT_EQ(fd, -EBADF);
        EXPECT_FALSE(unlocked(f));
        fclose(f);

        fd = open_file();
        vxtest::Poisoned<FILE *> refused;
        // The unlocked variant returns the negative error and hands the stream out through a
        // pointer, where take_fdopen() returns null and sets errno. The rule on who owns the
        // descriptor is the same.
        EXPECT_EQ(take_fdopen_unlocked(&fd, "q", refused.put()), -EINVAL);
        EXPECT_TRUE(refused.untouched());
        ASSERT_EQ(fd_validate(fd), 0);
        ASSERT_EQ(take_fdopen_unlocked(&fd, "r", &f), 0);
        EXPECT_EQ(fd, -EBADF);
        EXPECT_TRUE(unlocked(f));
        fclose(f);

        fd = open_file();
        errno = 0;
        // The descriptor is that of a regular file, so no directory stream can be made from it. It
        // stays open and has to be closed here by hand before the variable is used again.
        EXPECT_EQ(take_fdopendir(&fd), nullptr);
        EXPECT_EQ(errno, ENOTDIR);
        ASSERT_EQ(fd_validate(fd), 0);
        safe_close(fd);
        fd = open(d.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *dir = take_fdopendir(&fd);
        ASSERT_TRUE(dir);
        EXPECT_EQ(fd, -EBADF);
        closedir(dir);

        // The owner forms.
        OwnedFd owned{open_file()};
        EXPECT_EQ(take_fdopen(owned, "q"), nullptr);
        ASSERT_TRUE(owned);
        OwnedFile of{take_fdopen(owned, "r")};
        ASSERT_TRUE(of);
        EXPECT_FALSE(owned);
        owned.reset(open_file());
        ASSERT_EQ(take_fdopen_unlocked(owned, "re", &f), 0);
        EXPECT_FALSE(owned);
        fclose(f);
        owned.reset(open_file());
        EXPECT_EQ(take_fdopendir(owned), nullptr);
        EXPECT_TRUE(owned);

        EXPECT_EQ(fdopen_unlocked(-1, "r", &f), -EBADF);
}

TEST(TakeFdopenDeathTest, Preconditions) {
        FILE *f;
        // The cast picks the overload that takes a pointer; there is another for OwnedFd.
        EXPECT_DEATH(take_fdopen((int *) nullptr, "r"), assertion_failed("fd"));
        EXPECT_DEATH(take_fdopen_unlocked((int *) nullptr, "r", &f), assertion_failed("fd"));
        EXPECT_DEATH(take_fdopendir((int *) nullptr), assertion_failed("dfd"));
        EXPECT_DEATH(fdopen_unlocked(0, "r", nullptr), assertion_failed("ret"));
        EXPECT_DEATH(fdopen_independent(-1, "r", &f), assertion_failed("fd >= 0"));
        EXPECT_DEATH(fdopen_independent(0, nullptr, &f), assertion_failed("mode"));
        EXPECT_DEATH(fdopen_independent(0, "r", nullptr), assertion_failed("ret"));
        EXPECT_DEATH(xopendirat(AT_FDCWD, "/tmp", O_CREAT), assertion_failed("!(flags & O_CREAT)"));
}

TEST(Xopendirat, BothForms) {
        TempDir d;
        d.file("entry", "");
        ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
        ASSERT_EQ(symlink("sub", (d / "link").c_str()), 0);
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};

        // Closes the directory stream it is given, so a stream can go through it once. The names
        // are sorted because readdir() returns them in no defined order.
        auto names = [](DIR *dp) {
                std::vector<std::string> v;
                while (struct dirent *de = readdir(dp))
                        v.push_back(de->d_name);
                closedir(dp);
                std::sort(v.begin(), v.end());
                return v;
        };
        std::vector<std::string> expected = {".", "..", "entry", "link", "sub"};
        DIR *dp = xopendirat(AT_FDCWD, d.path().c_str(), 0);
        ASSERT_TRUE(dp);
        EXPECT_EQ(names(dp), expected);
        dp = xopendirat(dir.get(), ".", 0);
        ASSERT_TRUE(dp);
        EXPECT_EQ(names(dp), expected);
        // The link is followed by default and leads to "sub", which is empty, so just the two dot
        // entries come back.
        dp = xopendirat(dir.get(), "link", 0);
        ASSERT_TRUE(dp);
        EXPECT_EQ(names(dp), (std::vector<std::string>{".", ".."}));

        errno = 0;
        // A symbolic link that isn't followed is no directory. With O_DIRECTORY in the open Linux
        // reports ENOTDIR here, not the ELOOP that a plain O_NOFOLLOW open gives.
        EXPECT_EQ(xopendirat(dir.get(), "link", O_NOFOLLOW), nullptr);
        EXPECT_EQ(errno, ENOTDIR);
        errno = 0;
        EXPECT_EQ(xopendirat(dir.get(), "entry", 0), nullptr);
        EXPECT_EQ(errno, ENOTDIR);
        errno = 0;
        EXPECT_EQ(xopendirat(AT_FDCWD, (d / "missing").c_str(), 0), nullptr);
        EXPECT_EQ(errno, ENOENT);
}

TEST(FdopenIndependent, OwnPositionAndFlags) {
        TempDir d;
        std::string p = d.file("f", "0123456789", 0644);
        OwnedFd fd{open(p.c_str(), O_RDONLY | O_CLOEXEC)};
        char two[2];
        // Moves the position of fd to 2. A stream made with dup() would share that position and
        // start at "2"; the independent one has to open the file anew and start at "0".
        ASSERT_EQ(read(fd.get(), two, 2), 2);

        FILE *f = nullptr;
        ASSERT_EQ(fdopen_independent(fd.get(), "re", &f), 0);
        OwnedFile o{f};
        EXPECT_NE(fileno(f), fd.get());
        char *s = nullptr;
        ASSERT_EQ(read_full_stream(f, &s, nullptr), 0);
        OwnedStr b{s};
        EXPECT_STREQ(s, "0123456789");
        // Reading the stream to its end must not have moved the original descriptor, and closing
        // the one must not close the other.
        EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 2);
        EXPECT_EQ(fd_validate(fd.get()), 0);

        // Writable although fd is not.
        ASSERT_EQ(fdopen_independent(fd.get(), "r+e", &f), 0);
        OwnedFile w{f};
        // The new stream starts at 0 and "r+" doesn't truncate, so "ab" replaces the first two
        // digits and the other eight stay. fd was opened read-only, so a copy of it could not have
        // written this.
        ASSERT_GE(fputs("ab", f), 0);
        ASSERT_EQ(fflush_and_check(f), 0);
        EXPECT_EQ(vxtest::read_file(p), "ab23456789");

        vxtest::Poisoned<FILE *> refused;
        EXPECT_EQ(fdopen_independent(fd.get(), "rb", refused.put()), -EINVAL);
        EXPECT_TRUE(refused.untouched());
}

// ---- flushing and output ----

OwnedFile open_dev_full() {
        OwnedFile f{fopen("/dev/full", "we")};
        // Throws instead of using ASSERT_TRUE, because the fatal assertions of gtest return
        // without a value and so work only in functions that return void.
        if (!f)
                throw std::runtime_error("can't open /dev/full");
        return f;
}

TEST(FflushAndCheck, ReportsTheWriteError) {
        OwnedFile f = open_dev_full();
        ASSERT_GE(fputs("data", f.get()), 0); // buffered: the error comes with the flush
        errno = 0;
        EXPECT_EQ(fflush_and_check(f.get()), -ENOSPC);

        // With the failed bytes discarded the flush itself succeeds, but the error flag stays
        // and errno, cleared first, says nothing.
        __fpurge(f.get());
        // errno gets a value that must not come back. The flush has nothing left to write, so the
        // sole trace of the failure is the error flag of the stream, reported as the general -EIO.
        // clearerr() then removes that trace as well.
        errno = EBADMSG;
        EXPECT_EQ(fflush_and_check(f.get()), -EIO);
        clearerr(f.get());
        EXPECT_EQ(fflush_and_check(f.get()), 0);
}

// Runs write on a memory stream and returns what it wrote, NUL bytes included.
std::string capture(const std::function<void(FILE *)> &write) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream_unlocked(&buf, &size);
        if (!f)
                throw std::runtime_error("open_memstream");
        write(f);
        // The pointer and the size of a memory stream are valid after a flush or a close. Closing
        // first is therefore necessary, and from then on the buffer belongs to this function,
        // which copies and frees it.
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

TEST(FputsWithSeparator, SeparatorsGoBetweenOnly) {
        // A null separator means one blank, and an empty one means none at all. space says whether
        // a separator is due before the next word: starting with true gives ":a:b:c", starting
        // with false "a, b, c".
        struct Case {
                const char *separator;
                bool space;
                std::string expected;
        };
        for (const Case &c : {Case{nullptr, false, "a b c"}, Case{", ", false, "a, b, c"}, Case{"", false, "abc"},
                              Case{nullptr, true, " a b c"}, Case{":", true, ":a:b:c"}}) {
                SCOPED_TRACE(c.expected);
                // A copy, because the call writes to it: the first word sets it to true, and the
                // words after that get their separator from it.
                bool space = c.space;
                std::string s = capture([&](FILE *f) {
                        for (const char *word : {"a", "b", "c"})
                                EXPECT_EQ(fputs_with_separator(f, word, c.separator, &space), 0);
                });
                EXPECT_EQ(s, c.expected);
                EXPECT_TRUE(space);
        }
}

TEST(FputsWithSeparator, NullStreamIsStdout) {
        vxtest::run_in_child([] {
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                // Puts the pipe in the place of standard output, which is why this runs in a
                // child. The original number is closed afterwards, and the pipe stays open for
                // writing as descriptor 1.
                ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
                close(p[1]);
                bool space = false;
                EXPECT_EQ(fputs_with_separator(nullptr, "one", nullptr, &space), 0);
                EXPECT_EQ(fputs_with_separator(nullptr, "two", "+", &space), 0);
                // Standard output is fully buffered when it goes to a pipe. Without the flush
                // there would be nothing to read and the read() below would block. It then returns
                // the seven bytes of "one+two" in one go.
                ASSERT_EQ(fflush(stdout), 0);
                char buf[32] = {};
                ASSERT_EQ(read(p[0], buf, sizeof(buf) - 1), 7);
                EXPECT_STREQ(buf, "one+two");
        });
}

TEST(FputsWithSeparator, FailedWriteIsEio) {
        OwnedFile f = open_dev_full();
        // Without a buffer the write fails within the call itself. With one the text would just be
        // stored, and the error would come at the next flush.
        setvbuf(f.get(), nullptr, _IONBF, 0);
        bool space = false;
        EXPECT_EQ(fputs_with_separator(f.get(), "a", nullptr, &space), -EIO);
        // space is set even though the word could not be written. The next call then fails already
        // at the separator, with the same -EIO.
        EXPECT_TRUE(space);
        EXPECT_EQ(fputs_with_separator(f.get(), "b", nullptr, &space), -EIO);
}

TEST(FputsWithSeparatorDeathTest, NullArgumentsAbort) {
        bool space = false;
        EXPECT_DEATH(fputs_with_separator(stderr, nullptr, nullptr, &space), assertion_failed("s"));
        EXPECT_DEATH(fputs_with_separator(stderr, "x", nullptr, nullptr), assertion_failed("space"));
        EXPECT_DEATH(fflush_and_check(nullptr), assertion_failed("f"));
}

TEST(MemoryStreams, UnlockedAndWorking) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *w = open_memstream_unlocked(&buf, &size);
        ASSERT_TRUE(w);
        EXPECT_EQ(__fsetlocking(w, FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);
        fputs("written", w);
        ASSERT_EQ(fclose(w), 0);
        EXPECT_EQ(std::string(buf, size), "written");
        free(buf);

        char text[] = "read me";
        // Passes strlen() and not sizeof, so the terminator of text is no part of the stream and
        // fgets() meets the end of the input behind the last letter.
        OwnedFile r{fmemopen_unlocked(text, strlen(text), "re")};
        ASSERT_TRUE(r);
        EXPECT_EQ(__fsetlocking(r.get(), FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);
        char line[16] = {};
        ASSERT_TRUE(fgets(line, sizeof(line), r.get()));
        EXPECT_STREQ(line, "read me");

        errno = 0;
        EXPECT_EQ(fmemopen_unlocked(text, sizeof(text), "not a mode"), nullptr);
        EXPECT_EQ(errno, EINVAL);
}

// ---- writing files ----

std::vector<std::string> dir_entries(const std::string &path) {
        // directory_iterator leaves out "." and "..", so an empty directory gives an empty vector.
        // The names are sorted to be comparable, as they come in no defined order.
        std::vector<std::string> v;
        for (const auto &e : std::filesystem::directory_iterator(path))
                v.push_back(e.path().filename());
        std::sort(v.begin(), v.end());
        return v;
}

// One call of write_string_file_at() on a file "f": its state before, the arguments, and the
// result, content and mode expected afterwards.
struct WriteCase {
        const char *name;
        std::optional<std::string> old_content; // nullopt: missing
        const char *line;
        WriteStringFileFlags flags;
        mode_t umask;
        int result;
        std::optional<std::string> content; // nullopt: still missing
        // The permission bits expected in the end, with the umask already applied. Not looked at
        // when content is nullopt.
        mode_t mode;
};

constexpr auto CREATE = WRITE_STRING_FILE_CREATE;
// Includes the CREATE flag because an atomic write makes a new file in any case: asking for ATOMIC
// alone fails an assertion.
constexpr auto ATOMIC = WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC;

// New files start from 0666, 0600 or 0444 and lose the bits of the umask: 0666 & ~027 is 0640, and
// 0444 & ~077 is 0400. In "overwrite" the four bytes "new\n" cover "old " and the rest stays,
// giving "new\ncontent\n". Existing files are made with 0600, which can be told from the 0644 of a
// new one.
const WriteCase write_cases[] = {
        {"create", std::nullopt, "value", CREATE, 022, 0, "value\n", 0644},
        {"create under umask", std::nullopt, "value", CREATE, 027, 0, "value\n", 0640},
        {"no newline", std::nullopt, "value", CREATE | WRITE_STRING_FILE_NO_NEWLINE, 022, 0, "value", 0644},
        {"one newline only", std::nullopt, "value\n", CREATE, 022, 0, "value\n", 0644},
        {"empty line", std::nullopt, "", CREATE, 022, 0, "\n", 0644},
        {"empty, no newline", std::nullopt, "", CREATE | WRITE_STRING_FILE_NO_NEWLINE, 022, 0, "", 0644},
        {"0600", std::nullopt, "value", CREATE | WRITE_STRING_FILE_MODE_0600, 022, 0, "value\n", 0600},
        {"0444", std::nullopt, "value", CREATE | WRITE_STRING_FILE_MODE_0444, 022, 0, "value\n", 0444},
        {"0600 wins", std::nullopt, "value", CREATE | WRITE_STRING_FILE_MODE_0600 | WRITE_STRING_FILE_MODE_0444, 022, 0,
         "value\n", 0600},
        {"unbuffered", std::nullopt, "value", CREATE | WRITE_STRING_FILE_UNBUFFERED, 022, 0, "value\n", 0644},
        {"synced", std::nullopt, "value", CREATE | WRITE_STRING_FILE_SYNC, 022, 0, "value\n", 0644},
        {"missing, no create", std::nullopt, "value", WriteStringFileFlags(0), 022, -ENOENT, std::nullopt, 0},
        // Direct writes start at offset 0 and truncate only when told to; the mode is a creation's.
        {"overwrite", "old content\n", "new", WriteStringFileFlags(0), 022, 0, "new\ncontent\n", 0600},
        {"truncate", "old content\n", "new", WRITE_STRING_FILE_TRUNCATE, 022, 0, "new\n", 0600},
        {"mode of existing kept", "old content\n", "new",
         CREATE | WRITE_STRING_FILE_TRUNCATE | WRITE_STRING_FILE_MODE_0444, 022, 0, "new\n", 0600},
        // Atomic writes replace the file, and with it its mode.
        {"atomic create", std::nullopt, "value", ATOMIC, 022, 0, "value\n", 0644},
        {"atomic replace", "old content\n", "new", ATOMIC, 022, 0, "new\n", 0644},
        {"atomic 0444", "old content\n", "new", ATOMIC | WRITE_STRING_FILE_MODE_0444, 077, 0, "new\n", 0400},
        {"atomic no newline", "old content\n", "new", ATOMIC | WRITE_STRING_FILE_NO_NEWLINE, 022, 0, "new", 0644},
        {"atomic synced", std::nullopt, "value", ATOMIC | WRITE_STRING_FILE_SYNC, 022, 0, "value\n", 0644},
        {"atomic unbuffered", std::nullopt, "value", ATOMIC | WRITE_STRING_FILE_UNBUFFERED, 022, 0, "value\n", 0644},
};

TEST(WriteStringFile, FlagMatrix) {
        TempDir d;
        // The umask changes from row to row, and as it applies to the whole process this is done
        // in a child.
        vxtest::run_in_child([&] {
                OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
                for (const WriteCase &c : write_cases) {
                        SCOPED_TRACE(c.name);
                        // Each row starts from a clean state. remove() doesn't mind a missing
                        // file, which is what the first row finds.
                        std::filesystem::remove(d / "f");
                        if (c.old_content)
                                d.file("f", *c.old_content, 0600);
                        umask(c.umask);
                        EXPECT_EQ(write_string_file_at(dir.get(), "f", c.line, c.flags), c.result);
                        // Nothing may change the umask behind other threads' backs.
                        EXPECT_EQ(current_umask(), c.umask);

                        if (!c.content) {
                                // A failed write without CREATE must leave the directory empty,
                                // with no file and no temporary one either.
                                EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{});
                                continue;
                        }
                        EXPECT_EQ(vxtest::read_file(d / "f"), *c.content);
                        EXPECT_EQ(mode_of(d / "f"), c.mode);
                        // No temporary file stays behind.
                        EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{"f"});
                }
        });
}

TEST(WriteStringFile, ParentsTimestampsAndFormats) {
        TempDir d;
        vxtest::run_in_child([&] {
                umask(022);
                for (auto flags : {CREATE, ATOMIC}) {
                        std::string p = d / "a/b/file";
                        // Missing parent directories are an error by default, also for an atomic
                        // write, which needs the directory for its temporary file. The flag in the
                        // next call creates both levels.
                        EXPECT_EQ(write_string_file(p.c_str(), "x", flags), -ENOENT);
                        ASSERT_EQ(write_string_file(p.c_str(), "x", flags | WRITE_STRING_FILE_MKDIR_0755), 0);
                        EXPECT_EQ(vxtest::read_file(p), "x\n");
                        EXPECT_EQ(mode_of(d / "a"), 0755U);
                        EXPECT_EQ(mode_of(d / "a/b"), 0755U);
                        // The whole tree goes, so that the second round meets missing directories
                        // again.
                        std::filesystem::remove_all(d / "a");
                }

                // One time for access and modification, for direct and atomic writes.
                const struct timespec ts = {.tv_sec = 1234567890, .tv_nsec = 5000};
                for (auto flags : {CREATE, ATOMIC}) {
                        std::string p = d / "stamped";
                        // The second round finds the file of the first and replaces it. The time
                        // has to be on the new file, since an atomic write doesn't reuse the old
                        // one.
                        ASSERT_EQ(write_string_file_full(AT_FDCWD, p.c_str(), "x", flags, &ts, nullptr), 0);
                        struct stat st;
                        ASSERT_EQ(stat(p.c_str(), &st), 0);
                        EXPECT_EQ(st.st_mtim.tv_sec, ts.tv_sec);
                        EXPECT_EQ(st.st_mtim.tv_nsec, ts.tv_nsec);
                        EXPECT_EQ(st.st_atim.tv_sec, ts.tv_sec);
                        EXPECT_EQ(st.st_atim.tv_nsec, ts.tv_nsec);
                }

                std::string p = d / "formatted";
                // The newline is added after formatting, as it is for a plain string.
                ASSERT_EQ(write_string_filef(p.c_str(), CREATE, "%s=%d", "key", 42), 0);
                EXPECT_EQ(vxtest::read_file(p), "key=42\n");
        });
}

TEST(WriteStringFile, SymlinksAreFollowedOnlyWhenAllowed) {
        TempDir d;
        std::string target = d.file("target", "old\n", 0600);
        ASSERT_EQ(symlink("target", (d / "link").c_str()), 0);
        ASSERT_EQ(symlink("nowhere", (d / "dangling").c_str()), 0);
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};

        // Direct writes go through the link unless told not to.
        EXPECT_EQ(write_string_file_at(dir.get(), "link", "new", WRITE_STRING_FILE_NOFOLLOW), -ELOOP);
        EXPECT_EQ(vxtest::read_file(target), "old\n");
        ASSERT_EQ(write_string_file_at(dir.get(), "link", "new", WRITE_STRING_FILE_TRUNCATE), 0);
        EXPECT_EQ(vxtest::read_file(target), "new\n");
        // Nothing is created at the end of a dangling link.
        EXPECT_EQ(write_string_file_at(dir.get(), "dangling", "new", CREATE), -EEXIST);
        EXPECT_FALSE(std::filesystem::exists(d / "nowhere"));

        // An atomic write replaces the link itself.
        ASSERT_EQ(write_string_file_at(dir.get(), "link", "atomic", ATOMIC), 0);
        // symlink_status() looks at the name itself. The usual is_regular_file(path) follows links
        // and would be true even if the link were still there.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(d / "link")));
        EXPECT_EQ(vxtest::read_file(d / "link"), "atomic\n");
        EXPECT_EQ(vxtest::read_file(target), "new\n");
}

// A tmpfs of a few pages, filled up to the last block.
void mount_full_tmpfs(const std::string &path) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        // The size is limited to 64 KiB, so a few writes fill it. The mount needs privileges and a
        // mount namespace of its own, which is why the test using it runs in the sandbox.
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
        // Written before the space is used up, as there would be no block left for it later.
        ASSERT_EQ(write_string_file((path + "/target").c_str(), "old", CREATE), 0);
        OwnedFd fill{open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        ASSERT_TRUE(fill);
        char block[4096] = {};
        // Writes blocks until one fails. Nothing may be called between the loop and the check of
        // errno, or the reason for the last failure would be lost.
        while (write(fill.get(), block, sizeof block) > 0)
                ;
        ASSERT_EQ(errno, ENOSPC);
}

TEST(WriteStringFile, FailuresLeaveNothingBehind) {
        vxtest::SandboxOptions o;
        o.pid_ns = o.net_ns = o.uts_ns = false;
        ASSERT_NO_FATAL_FAILURE(vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                ASSERT_NO_FATAL_FAILURE(mount_full_tmpfs("/tmp/full"));
                // As large as the whole file system, so it can't fit, whatever the other files
                // take up.
                std::string big(64 * 1024, 'x');
                const std::vector<std::string> before = {"filler", "target"};

                // The old content stays, and the temporary file goes.
                EXPECT_EQ(write_string_file("/tmp/full/target", big.c_str(), ATOMIC), -ENOSPC);
                EXPECT_EQ(vxtest::read_file("/tmp/full/target"), "old\n");
                EXPECT_EQ(dir_entries("/tmp/full"), before);

                // A file this call created goes again; an existing one stays.
                EXPECT_EQ(write_string_file("/tmp/full/new", big.c_str(), CREATE), -ENOSPC);
                EXPECT_EQ(dir_entries("/tmp/full"), before);
                EXPECT_EQ(write_string_file("/tmp/full/target", big.c_str(), CREATE), -ENOSPC);
                EXPECT_EQ(dir_entries("/tmp/full"), before);
        }));
}

// Watches a file for writes.
class ModifyWatch {
      public:
        // The descriptor is non-blocking so that modified() can empty the queue and return. With a
        // blocking one its last read would wait for a write that may not come. The watch follows
        // the file and not its name, so it wouldn't report on another file put in its place.
        explicit ModifyWatch(const std::string &path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
                if (!fd_ || inotify_add_watch(fd_.get(), path.c_str(), IN_MODIFY) < 0)
                        throw std::system_error(errno, std::generic_category(), "inotify");
        }
        // Whether a write happened since the last call. Events are queued when the write returns.
        bool modified() {
                // The events themselves don't matter, just whether there are any. The loop reads
                // until the queue is empty, so that one call doesn't leave events for the next to
                // report.
                char buf[4096];
                bool any = false;
                while (read(fd_.get(), buf, sizeof buf) > 0)
                        any = true;
                return any;
        }

      private:
        OwnedFd fd_;
};

TEST(WriteStringFileDeathTest, SkipUnchanged) {
        TempDir d;
        std::string p = d.file("f", "value\n", 0644);
        // Used without CREATE, so all of this works on the existing file and the watch stays on
        // it.
        constexpr auto SKIP = WRITE_STRING_FILE_SKIP_UNCHANGED;
        ModifyWatch watch(p);

        // Trailing newlines and carriage returns don't count, on either side.
        for (const char *line : {"value", "value\n", "value\r\n"}) {
                SCOPED_TRACE(line);
                EXPECT_EQ(write_string_file(p.c_str(), line, SKIP), 0);
                EXPECT_FALSE(watch.modified());
                EXPECT_EQ(vxtest::read_file(p), "value\n");
        }
        // Runs in a child whose console output is examined: skipping a write is silent for the
        // caller, who gets 0 either way, and is visible just in the debug log.
        EXPECT_EXIT(with_console_log([&] {
                            if (write_string_file(p.c_str(), "value", SKIP) < 0)
                                    _exit(1);
                    }),
                    ::testing::ExitedWithCode(0), "No change in value 'value', suppressing write");

        // Other content is rewritten from the start, truncated only when asked.
        d.file("f", "other content\n", 0644);
        (void) watch.modified();
        // The writes of d.file() were taken off the queue above, so the event seen next is from
        // this call. "new\n" covers the first four bytes of "other content\n", which leaves "r
        // content\n" behind it.
        ASSERT_EQ(write_string_file(p.c_str(), "new", SKIP), 0);
        EXPECT_TRUE(watch.modified());
        EXPECT_EQ(vxtest::read_file(p), "new\nr content\n");
        ASSERT_EQ(write_string_file(p.c_str(), "new", SKIP | WRITE_STRING_FILE_TRUNCATE), 0);
        EXPECT_EQ(vxtest::read_file(p), "new\n");
        // A longer value is no match.
        ASSERT_EQ(write_string_file(p.c_str(), "new2", SKIP), 0);
        EXPECT_TRUE(watch.modified());
        EXPECT_EQ(vxtest::read_file(p), "new2\n");
}

TEST(WriteStringFile, VerifyOnFailure) {
        constexpr auto VERIFY = WRITE_STRING_FILE_VERIFY_ON_FAILURE;
        constexpr auto NO_NL = WRITE_STRING_FILE_NO_NEWLINE;
        // The write always fails, and the flag makes the call look whether the file has the wanted
        // value anyway. The value "value" is allowed one extra newline in the file. With
        // NO_NEWLINE it must match exactly, unless VERIFY_IGNORE_NEWLINE is given. Two newlines, a
        // shorter text or another text keep the original -EINVAL.
        struct {
                const char *content;
                WriteStringFileFlags flags;
                int result;
        } cases[] = {
                {"value\n", WriteStringFileFlags(0), -EINVAL},
                {"value\n", VERIFY, 0},
                {"value", VERIFY, 0},
                {"value\n", VERIFY | NO_NL, -EINVAL},
                {"value", VERIFY | NO_NL, 0},
                {"value\n", VERIFY | NO_NL | WRITE_STRING_FILE_VERIFY_IGNORE_NEWLINE, 0},
                {"value\n\n", VERIFY, -EINVAL},
                {"valu", VERIFY, -EINVAL},
                {"other\n", VERIFY, -EINVAL},
        };
        TempDir d;
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.content) + " " + std::to_string((int) c.flags));
                std::string p = d.file("attr", c.content, 0644);
                // A seccomp filter can't be taken off again, so every row needs a process of its
                // own.
                vxtest::run_in_child([&] {
                        // Writes to the descriptor the call is going to open are refused, as a kernel
                        // attribute refuses a value.
                        int next_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                        ASSERT_GE(next_fd, 0);
                        close(next_fd);
                        // Makes write() fail with EINVAL when its first argument, the descriptor,
                        // is next_fd. Writes to other descriptors still work, so a failing check
                        // can print its message.
                        ASSERT_EQ(vxtest::install_seccomp_faults(
                                          {{SYS_write, EINVAL, 0, ~UINT64_C(0), (uint64_t) next_fd}}),
                                  0);
                        // Confirms that installing the filter left no descriptor open. If the
                        // number had shifted, the rule would miss the write under test, and the
                        // row would prove nothing.
                        int again = open("/dev/null", O_RDONLY | O_CLOEXEC);
                        ASSERT_EQ(again, next_fd);
                        close(again);
                        EXPECT_EQ(write_string_file(p.c_str(), "value", c.flags), c.result);
                });
                // The content must be what it was before. If the write had gone through after all,
                // rows such as "other\n" would show it here.
                EXPECT_EQ(vxtest::read_file(p), c.content);
        }
}

TEST(WriteStringFile, UnbufferedLinesGoOutInOneWrite) {
        // The kernel takes each write(2) to a task's name as the whole name.
        vxtest::run_in_child([] {
                ASSERT_EQ(write_string_file("/proc/thread-self/comm", "renamed", WRITE_STRING_FILE_UNBUFFERED), 0);
                char name[17] = {};
                ASSERT_EQ(prctl(PR_GET_NAME, name), 0);
                // The newline is part of the name, which shows that text and newline arrived in
                // one write. Written apart, the second write would have replaced the name with a
                // lone newline.
                EXPECT_STREQ(name, "renamed\n");
        });

        // Past any stack-sized buffer, too: a write of the line without its newline is refused.
        TempDir d;
        std::string p = d / "big";
        std::string big(5 * 1024 * 1024, 'b');
        vxtest::run_in_child([&] {
                // The rule looks at argument 2 of write(), the length, and fails with EIO when it
                // is exactly that of the text. One write of text and newline is a byte longer and
                // passes; writing the text first and the newline after it would hit the rule.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_write, EIO, 2, ~UINT64_C(0), big.size()}}), 0);
                EXPECT_EQ(write_string_file(p.c_str(), big.c_str(), CREATE | WRITE_STRING_FILE_UNBUFFERED), 0);
        });
        EXPECT_EQ(vxtest::read_file(p), big + "\n");
}

TEST(WriteStringStream, PacketsAndPreconditions) {
        // A packet pipe keeps each write(2) apart.
        int p[2];
        // With O_DIRECT a pipe works in packets: a read returns the data of one write and no more.
        // That makes the borders between writes visible to the reader.
        ASSERT_EQ(pipe2(p, O_DIRECT | O_CLOEXEC), 0);
        OwnedFd reader{p[0]};
        OwnedFile w{fdopen(p[1], "w")};
        ASSERT_TRUE(w);
        setvbuf(w.get(), nullptr, _IONBF, 0);
        char buf[64];
        ASSERT_EQ(write_string_stream(w.get(), "one", WRITE_STRING_FILE_UNBUFFERED), 0);
        // Four bytes in one read mean that the line and its newline were written together. Written
        // separately, the read would return the three bytes of "one". The second line brings its
        // own newline and must not get another.
        ASSERT_EQ(read(reader.get(), buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "one\n");
        ASSERT_EQ(write_string_stream(w.get(), "two\n", WRITE_STRING_FILE_UNBUFFERED), 0);
        ASSERT_EQ(read(reader.get(), buf, sizeof buf), 4);
        EXPECT_EQ(std::string(buf, 4), "two\n");

        // What needs a descriptor, on a stream without one.
        std::string s = capture([](FILE *f) {
                const struct timespec ts = {};
                // A memory stream has no descriptor to set times on or to read the old content
                // from, so these two calls fail with -EBADF. Syncing has no meaning there either,
                // but is passed over and counts as success.
                EXPECT_EQ(write_string_stream_full(f, "x", WriteStringFileFlags(0), &ts), -EBADF);
                EXPECT_EQ(write_string_stream(f, "x", WRITE_STRING_FILE_SKIP_UNCHANGED), -EBADF);
                EXPECT_EQ(write_string_stream(f, "x", WRITE_STRING_FILE_SYNC), 0);
        });
        // The text appears once, from the third call. The two failed ones must have given up
        // before writing.
        EXPECT_EQ(s, "x\n");

        // A stream that failed before is not written to.
        OwnedFile full = open_dev_full();
        EXPECT_EQ(write_string_stream(full.get(), "x", WriteStringFileFlags(0)), -ENOSPC);
        // The first call failed with the real reason and left the error flag set on the stream.
        // The second sees that flag and returns -EIO, which doesn't name the cause.
        EXPECT_EQ(write_string_stream(full.get(), "x", WriteStringFileFlags(0)), -EIO);
}

TEST(WriteStringFile, Labels) {
        TempDir d;
        vxtest::run_in_child([&] {
                umask(022);
                // The label operations are set for the whole process, so this stays in a child.
                // The recording ones note their calls in label_calls and return label_pre_result
                // and label_post_result, which the test changes below.
                ASSERT_EQ(label_ops_set(&recording_label_ops), 0);
                constexpr auto LABEL = WRITE_STRING_FILE_LABEL;
                std::string p = d / "f";
                // Empties the record first, so the comparison after a run is about that run alone.
                // The file itself is left in place between runs, which several of the checks rely
                // on.
                auto run = [&](const char *label_fn, WriteStringFileFlags flags) {
                        label_calls.clear();
                        return write_string_file_full(AT_FDCWD, p.c_str(), "x", flags, nullptr, label_fn);
                };
                const unsigned reg0600 = S_IFREG | 0600;

                // Creating calls "pre" with the name and mode, then "post". The name given for
                // labelling replaces the path here. The last value of "post" says whether a file
                // was made: true in this run, false in the next, where the file already exists.
                ASSERT_EQ(run("/label/name", CREATE | LABEL | WRITE_STRING_FILE_MODE_0600), 0);
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", "/label/name", reg0600}, {"post", "", true}}));
                ASSERT_EQ(run(nullptr, CREATE | LABEL), 0);
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", p, S_IFREG | 0644}, {"post", "", false}}));
                // Labelling is for creating.
                ASSERT_EQ(run(nullptr, LABEL), 0);
                EXPECT_EQ(label_calls, std::vector<LabelCall>{});
                // An atomic write labels its new file under the path of the target and doesn't use
                // the given name. It reports a created file although the target existed, since the
                // file it makes is a new one.
                ASSERT_EQ(run("/label/name", ATOMIC | LABEL | WRITE_STRING_FILE_MODE_0600), 0);
                EXPECT_EQ(label_calls, (std::vector<LabelCall>{{"pre", p, reg0600}, {"post", "", true}}));

                // A refusal before creating leaves nothing, one after removes what was made.
                ASSERT_EQ(unlink(p.c_str()), 0);
                // With "pre" failing neither kind of write gets as far as creating. With "post"
                // failing the file exists already and has to be removed again. The empty directory
                // at the end shows both, for the direct and the atomic way.
                label_pre_result = -EPERM;
                EXPECT_EQ(run(nullptr, CREATE | LABEL), -EPERM);
                EXPECT_EQ(run(nullptr, ATOMIC | LABEL), -EPERM);
                label_pre_result = 0;
                label_post_result = -EACCES;
                EXPECT_EQ(run(nullptr, CREATE | LABEL), -EACCES);
                EXPECT_EQ(run(nullptr, ATOMIC | LABEL), -EACCES);
                EXPECT_EQ(dir_entries(d.path()), std::vector<std::string>{});
                // An open that fails ends the labelling for the name.
                label_post_result = 0;
                std::string missing = d / "missing/f";
                label_calls.clear();
                EXPECT_EQ(write_string_file_full(AT_FDCWD, missing.c_str(), "x", CREATE | LABEL, nullptr, nullptr),
                          -ENOENT);
                // "pre" has been called, so "post" has to follow although the parent directory is
                // missing and the open failed. It gets the path here, where a success passes an
                // empty name.
                EXPECT_EQ(label_calls,
                          (std::vector<LabelCall>{{"pre", missing, S_IFREG | 0644}, {"post", missing, false}}));
        });
}

TEST(WriteStringFileDeathTest, Preconditions) {
        EXPECT_DEATH(write_string_file(nullptr, "x", CREATE), assertion_failed("fn"));
        EXPECT_DEATH(write_string_file("/tmp/x", nullptr, CREATE), assertion_failed("line"));
        EXPECT_DEATH(write_string_stream(nullptr, "x", CREATE), assertion_failed("f"));
        EXPECT_DEATH(write_string_file("/tmp/x", "x", WRITE_STRING_FILE_ATOMIC),
                     assertion_failed("flags & WRITE_STRING_FILE_CREATE"));
        // Verifying after a failure and syncing exclude each other, and giving both is treated as
        // a programming error.
        EXPECT_DEATH(write_string_file("/tmp/x", "x", WRITE_STRING_FILE_VERIFY_ON_FAILURE | WRITE_STRING_FILE_SYNC),
                     assertion_failed("!((flags & WRITE_STRING_FILE_VERIFY_ON_FAILURE) && (flags & "
                                      "WRITE_STRING_FILE_SYNC))"));
        EXPECT_DEATH(verify_file("/tmp/x", nullptr, false), assertion_failed("blob"));
}

TEST(WriteBase64File, ReadableByBase64) {
        TempDir d;
        // The 100 bytes are multiples of 7 cut to a char. They begin with a NUL and include values
        // above 127, so the data can't pass as text and its length has to come from the iovec.
        std::string data;
        for (int i = 0; i < 100; i++)
                data += (char) (i * 7);
        struct iovec iov = {.iov_base = data.data(), .iov_len = data.size()};
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_EQ(write_base64_file_at(dir.get(), "b64", &iov, CREATE), 0);

        // 136 characters: a full line of 79 and the rest.
        std::string text = vxtest::read_file(d / "b64");
        // 100 bytes are 34 groups of three, the last one padded, and 34 * 4 = 136 characters. The
        // two more are the newline after the first 79 and the one at the end.
        ASSERT_EQ(text.size(), 136U + 2U);
        EXPECT_EQ(text[79], '\n');
        EXPECT_EQ(text.back(), '\n');
        FILE *decoder = popen(("base64 -d " + (d / "b64")).c_str(), "re");
        ASSERT_TRUE(decoder);
        char *decoded = nullptr;
        size_t size = 0;
        // Reads the decoder's output to the end before pclose() waits for it. The exit code must
        // be 0 as well, so the tool accepted the line breaks and the padding.
        EXPECT_EQ(read_full_stream(decoder, &decoded, &size), 0);
        EXPECT_EQ(pclose(decoder), 0);
        OwnedStr b{decoded};
        EXPECT_EQ(std::string(decoded, size), data);

        // A null iovec counts as no data, and the file then has just the newline that ends the
        // line.
        ASSERT_EQ(write_base64_file_at(dir.get(), "empty", nullptr, CREATE), 0);
        EXPECT_EQ(vxtest::read_file(d / "empty"), "\n");
}

TEST(TimestampFile, RoundTripAndRange) {
        TempDir d;
        std::string p = d / "stamp";
        // The smallest and the largest time allowed, and an ordinary one between them. Zero and
        // USEC_INFINITY are no points in time and are refused below with -ERANGE. The file still
        // has the last good value after that, so the check comes before the file is replaced.
        for (usec_t t : {(usec_t) 1, (usec_t) 1700000000123456, USEC_INFINITY - 1}) {
                ASSERT_EQ(write_timestamp_file_atomic(p.c_str(), t), 0);
                EXPECT_EQ(vxtest::read_file(p), std::to_string(t) + "\n");
                usec_t back = 0;
                ASSERT_EQ(read_timestamp_file(p.c_str(), &back), 0);
                EXPECT_EQ(back, t);
        }
        EXPECT_EQ(write_timestamp_file_atomic(p.c_str(), 0), -ERANGE);
        EXPECT_EQ(write_timestamp_file_atomic(p.c_str(), USEC_INFINITY), -ERANGE);
        EXPECT_EQ(vxtest::read_file(p), std::to_string(USEC_INFINITY - 1) + "\n");

        // Reading applies the same range. "0x10" is taken as hexadecimal, 16. 18446744073709551615
        // is the largest 64-bit number and is refused, as is the one after it, which doesn't fit
        // at all; both give -ERANGE. Text that is no number, or none at all, gives -EINVAL.
        struct {
                const char *content;
                int result;
                usec_t value;
        } cases[] = {
                {"0x10\n", 0, 16},
                {"0\n", -ERANGE, 0},
                {"18446744073709551615\n", -ERANGE, 0},
                {"18446744073709551616\n", -ERANGE, 0},
                {"soon\n", -EINVAL, 0},
                {"", -EINVAL, 0},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.content);
                d.file("stamp", c.content);
                vxtest::Poisoned<usec_t> t;
                ASSERT_EQ(read_timestamp_file(p.c_str(), t.put()), c.result);
                // Covers both outcomes: after a success the variable must have the value, after a
                // failure it must still be untouched.
                EXPECT_TRUE(t.after(c.result, c.value));
        }
        vxtest::Poisoned<usec_t> t;
        EXPECT_EQ(read_timestamp_file((d / "missing").c_str(), t.put()), -ENOENT);
        EXPECT_TRUE(t.untouched());
}

// The result is 1 for a match, 0 for other content and negative for an error, so a caller mustn't
// treat it as a plain truth value. The extra newline is accepted once, and just when the blob
// doesn't end in one itself: "abc\n\n" doesn't match "abc\n".
TEST(VerifyFile, ExactContentOrOneExtraNewline) {
        struct {
                const char *content, *blob;
                bool accept_extra_nl;
                int result;
        } cases[] = {
                {"abc", "abc", false, 1},      {"abc\n", "abc", false, 0},  {"abc\n", "abc", true, 1},
                {"abc", "abc", true, 1},       {"abc\n\n", "abc", true, 0}, {"abc\n", "abc\n", true, 1},
                {"abc\n\n", "abc\n", true, 0}, {"abcd", "abc", true, 0},    {"ab", "abc", true, 0},
                {"abx", "abc", false, 0},      {"", "", false, 1},          {"\n", "", true, 1},
                {"\n", "", false, 0},
        };
        TempDir d;
        OwnedFd dir{open(d.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        for (const auto &c : cases) {
                SCOPED_TRACE("'"s + c.content + "' '" + c.blob + "'");
                d.file("f", c.content);
                EXPECT_EQ(verify_file_at(dir.get(), "f", c.blob, c.accept_extra_nl), c.result);
        }
        EXPECT_EQ(verify_file_at(dir.get(), "missing", "", true), -ENOENT);
        EXPECT_EQ(verify_file_at(dir.get(), ".", "", true), -EISDIR);
}

// ---- flushing and output, continued ----

TEST(FflushSyncAndCheck, FilesMemoryAndErrors) {
        TempDir d;
        std::string p = d / "f";
        OwnedFile f{fopen(p.c_str(), "we")};
        ASSERT_TRUE(f);
        fputs("synced", f.get());
        ASSERT_EQ(fflush_sync_and_check(f.get()), 0);
        // Read while the stream is still open, so the text can't have come from the flush that
        // fclose() does.
        EXPECT_EQ(vxtest::read_file(p), "synced");

        EXPECT_EQ(capture([](FILE *m) {
                          fputs("in memory", m);
                          // A memory stream can't be synced, having no descriptor. That must not
                          // count as an error, as the flush itself worked.
                          EXPECT_EQ(fflush_sync_and_check(m), 0);
                  }),
                  "in memory");

        OwnedFile full = open_dev_full();
        fputs("lost", full.get());
        EXPECT_EQ(fflush_sync_and_check(full.get()), -ENOSPC);
}

TEST(FflushSyncAndCheckDeathTest, NullStream) {
        EXPECT_DEATH(fflush_sync_and_check(nullptr), assertion_failed("f"));
}

TEST(FputsWithNewline, AddsOnlyAMissingNewline) {
        // The result is 1 when a newline was added and 0 when none was needed. Null and empty
        // strings write nothing at all, not even a newline.
        struct {
                const char *s;
                int result;
                std::string written;
        } cases[] = {
                {nullptr, 0, ""}, {"", 0, ""}, {"a", 1, "a\n"}, {"a\n", 0, "a\n"}, {"a\nb", 1, "a\nb\n"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.written);
                EXPECT_EQ(capture([&](FILE *f) { EXPECT_EQ(fputs_with_newline(f, c.s), c.result); }), c.written);
        }

        OwnedFile full = open_dev_full();
        setvbuf(full.get(), nullptr, _IONBF, 0);
        EXPECT_EQ(fputs_with_newline(full.get(), "a"), -EIO);
        // The stream has its error flag set from the call before, but an empty string returns
        // before the stream is used and therefore still gives 0.
        EXPECT_EQ(fputs_with_newline(full.get(), ""), 0);

        vxtest::run_in_child([] {
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
                close(p[1]);
                EXPECT_EQ(fputs_with_newline(nullptr, "to stdout"), 1);
                // The text is still in the buffer of standard output, and the read below would
                // block without this. The pipe then has 10 bytes: nine characters and the added
                // newline.
                ASSERT_EQ(fflush(stdout), 0);
                char buf[32] = {};
                ASSERT_EQ(read(p[0], buf, sizeof(buf) - 1), 10);
                EXPECT_STREQ(buf, "to stdout\n");
        });
}

// ---- searching ----

class SearchDirs : public ::testing::Test {
      protected:
        // Three directories; only the second has the file.
        void SetUp() override {
                // Opens the temporary directory to other users. The error test changes to an
                // unprivileged user, who could otherwise not get as far as the directories in it.
                ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
                for (const char *sub : {"one", "two", "three"})
                        ASSERT_EQ(mkdir((d / sub).c_str(), 0755), 0);
                // "two" and "three" both have the name but with different text, so the content
                // tells which of them a search stopped at. "one" comes first in the list and has
                // nothing, so the search must go on past it.
                d.file("two/name", "second", 0644);
                d.file("three/name", "third", 0644);
                // The slash after "two" is deliberate: the paths found are expected without a
                // doubled one.
                dirs = {d / "one", d / "two/", d / "three"};
        }
        // Builds the null-terminated array that the search functions take. The pointers lead into
        // the strings of dirs, so the array is good until dirs is changed or search() is called
        // again.
        const char *const *search() {
                ptrs.clear();
                for (const std::string &s : dirs)
                        ptrs.push_back(s.c_str());
                ptrs.push_back(nullptr);
                return ptrs.data();
        }
        // Every entry is ended by a NUL. Together with the one that c_str() has at the end this
        // makes an empty string, which is how the end of such a list is marked.
        std::string nulstr() const {
                std::string s;
                for (const std::string &e : dirs)
                        s += e + '\0';
                return s;
        }

        TempDir d;
        std::vector<std::string> dirs;
        std::vector<const char *> ptrs;
};

std::string stream_content(FILE *f) {
        char *s = nullptr;
        // Throws because the function returns a value and so can't use a fatal assertion.
        if (read_full_stream(f, &s, nullptr) < 0)
                throw std::runtime_error("read");
        std::string r = s;
        free(s);
        return r;
}

TEST_F(SearchDirs, FirstDirectoryThatHasIt) {
        FILE *f = nullptr;
        char *path = nullptr;
        ASSERT_EQ(search_and_fopen("name", "re", nullptr, search(), &f, &path), 0);
        OwnedFile o{f};
        OwnedStr p{path};
        EXPECT_EQ(stream_content(f), "second");
        EXPECT_EQ(std::string(path), d / "two/name");
        EXPECT_EQ(__fsetlocking(f, FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);

        // Kept in a variable, as the pointer from c_str() is valid just as long as the string.
        std::string list = nulstr();
        ASSERT_EQ(search_and_fopen_nulstr("name", "re", nullptr, list.c_str(), &f, &path), 0);
        OwnedFile o2{f};
        OwnedStr p2{path};
        EXPECT_EQ(stream_content(f), "second");
        EXPECT_EQ(std::string(path), d / "two/name");

        // Only the path, or nothing at all.
        ASSERT_EQ(search_and_fopen("name", nullptr, nullptr, search(), nullptr, &path), 0);
        OwnedStr p3{path};
        EXPECT_EQ(std::string(path), d / "two/name");
        EXPECT_EQ(search_and_fopen("name", "re", nullptr, search(), nullptr, nullptr), 0);

        // A descriptor, and a name with directories in it.
        ASSERT_EQ(mkdir((d / "three/sub.d").c_str(), 0755), 0);
        d.file("three/sub.d/x", "x", 0644);
        int fd = -1;
        // Neither of the first two directories has "sub.d", and that counts as not found and not
        // as an error. The path returned has the "." taken out.
        ASSERT_EQ(search_and_open("sub.d/./x", O_RDONLY | O_CLOEXEC, nullptr, search(), &fd, &path), 0);
        OwnedFd owned{fd};
        OwnedStr p4{path};
        EXPECT_EQ(std::string(path), d / "three/sub.d/x");
        EXPECT_EQ(fd_validate(fd), 0);
}

TEST_F(SearchDirs, AbsolutePathsAndRoots) {
        // An absolute name is taken as it is, simplified.
        std::string abs = d.path() + "//three/./name";
        FILE *f = nullptr;
        char *path = nullptr;
        ASSERT_EQ(search_and_fopen(abs.c_str(), "re", nullptr, search(), &f, &path), 0);
        OwnedFile o{f};
        OwnedStr p{path};
        EXPECT_EQ(stream_content(f), "third");
        EXPECT_EQ(std::string(path), d / "three/name");
        // Without a stream the mode's open flags don't get in the way.
        ASSERT_EQ(search_and_fopen(abs.c_str(), "re", nullptr, search(), nullptr, nullptr), 0);
        // With no descriptor wanted the second argument is a set of access bits and not of open
        // flags. An absolute name doesn't need the list of directories either, so that may be
        // null.
        EXPECT_EQ(search_and_open(abs.c_str(), R_OK | W_OK, nullptr, nullptr, nullptr, nullptr), 0);

        // Directories below a root, the root in front of the path found.
        const char *const under_root[] = {"/one", "/two", nullptr};
        // The entries are absolute paths inside the root. The path returned includes the root, so
        // the caller can open it as it is.
        ASSERT_EQ(search_and_fopen("name", "re", d.path().c_str(), under_root, &f, &path), 0);
        OwnedFile o2{f};
        OwnedStr p2{path};
        EXPECT_EQ(stream_content(f), "second");
        EXPECT_EQ(std::string(path), d / "two/name");
}

TEST_F(SearchDirs, Errors) {
        vxtest::Poisoned<FILE *> f;
        vxtest::Poisoned<char *> path;
        vxtest::Poisoned<int> fd;
        EXPECT_EQ(search_and_fopen("missing", "re", nullptr, search(), f.put(), path.put()), -ENOENT);
        // A null list means that there is nowhere to look for a relative name, which is the same
        // as not finding it.
        EXPECT_EQ(search_and_fopen("missing", "re", nullptr, nullptr, f.put(), path.put()), -ENOENT);
        EXPECT_EQ(search_and_fopen((d / "missing").c_str(), "re", nullptr, search(), f.put(), path.put()), -ENOENT);
        EXPECT_EQ(search_and_open("missing", O_RDONLY, nullptr, search(), fd.put(), path.put()), -ENOENT);
        // A bad mode is refused before looking.
        EXPECT_EQ(search_and_fopen("name", "rb", nullptr, search(), f.put(), path.put()), -EINVAL);
        // The file is missing and the mode is bad too. -EINVAL shows that the mode is checked
        // first, even with no stream to open.
        EXPECT_EQ(search_and_fopen("missing", "rb", nullptr, search(), nullptr, nullptr), -EINVAL);
        EXPECT_TRUE(f.untouched());
        EXPECT_TRUE(path.untouched());
        EXPECT_TRUE(fd.untouched());

        // A directory we may not enter ends the search.
        ASSERT_EQ(chmod((d / "one").c_str(), 0700), 0);
        vxtest::run_in_child([&] {
                // The group has to change before the user: once the user ID is given up, the
                // process no longer has the right to change its groups. This is done in a child
                // because there is no way back, and it needs a privileged start.
                ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
                ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
                FILE *g = nullptr;
                vxtest::Poisoned<char *> denied;
                // A file may exist in "one" and be hidden by the lack of access, so going on to
                // "two" could return the wrong one. The error is reported instead, and neither
                // output is used.
                EXPECT_EQ(search_and_fopen("name", "re", nullptr, search(), &g, denied.put()), -EACCES);
                EXPECT_TRUE(denied.untouched());
                // Where it can be seen, a file may be found without being readable.
                dirs.erase(dirs.begin());
                // Puts the closed directory last. The search then stops at "two" and doesn't get
                // to it, so the order of the list decides whether the lack of access matters. dirs
                // is changed in the child alone.
                dirs.push_back(d / "one");
                char *found = nullptr;
                ASSERT_EQ(search_and_fopen("name", "re", nullptr, search(), &g, &found), 0);
                OwnedFile o{g};
                OwnedStr p{found};
                EXPECT_EQ(std::string(found), d / "two/name");
        });
}

TEST(SearchDeathTest, Preconditions) {
        const char *const dirs[] = {"/tmp", nullptr};
        FILE *f;
        int fd;
        // The mode may be null just as long as no stream is asked for; with one there is nothing
        // to open it with.
        EXPECT_DEATH(search_and_fopen("x", nullptr, nullptr, dirs, &f, nullptr), assertion_failed("mode || !ret_file"));
        // Searching is for files that exist, so O_CREAT is refused when a descriptor is wanted.
        // The condition names ret_fd because without it the value isn't read as open flags.
        EXPECT_DEATH(search_and_open("x", O_RDWR | O_CREAT, nullptr, dirs, &fd, nullptr),
                     assertion_failed("!ret_fd || !FLAGS_SET(mode, O_CREAT)"));
}

} // namespace
