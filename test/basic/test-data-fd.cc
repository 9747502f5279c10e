// Data descriptors: each way of holding the data, the fallbacks when the kernel refuses one, the size
// boundaries of copies, and memfd clones that stay independent of their source.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "data-fd.h"
#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "memfd-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

// Older C library headers lack the execute seal.
#ifndef F_SEAL_EXEC
#define F_SEAL_EXEC 0x0020
#endif

namespace {

using vxtest::fd_target;
using vxtest::read_fd;
using vxtest::run_in_child;
using vxtest::run_in_sandbox;

// Bytes that show a misplaced or lost block.
std::string pattern(size_t size) {
        // Byte i is the letter (i * 7 + i / 4096) % 26. One block of 4096 bytes moves the sequence
        // on by 20 letters, and the second term makes that 21. Since 21 shares no factor with 26,
        // blocks repeat after 26 of them instead of 13, so swapped or dropped neighbours change
        // the text.
        std::string s(size, '\0');
        for (size_t i = 0; i < size; i++)
                s[i] = (char) ('a' + (i * 7 + i / 4096) % 26);
        return s;
}

// Measured instead of assumed, since the capacity depends on the page size and on the user's pipe
// limits. Returns a negative value on failure, which the caller's check for more than 0 catches.
int default_pipe_capacity() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) < 0)
                return -errno;
        int capacity = fcntl(p[0], F_GETPIPE_SZ);
        close(p[0]);
        close(p[1]);
        return capacity;
}

// Ways the kernel is made to refuse a step, each a separate seccomp filter.
enum Refuse : unsigned {
        MEMFD_NOT_SUPPORTED = 1 << 0, // memfd_create() → ENOSYS
        // Kept apart from ENOSYS because the outcome differs: a missing call leads on to the next
        // way of holding the data, while a denial is returned to the caller.
        MEMFD_DENIED = 1 << 1,        // memfd_create() → EPERM
        PIPE_NO_GROWTH = 1 << 2,      // F_SETPIPE_SZ → EPERM
        NO_O_TMPFILE = 1 << 3,        // open(…, O_TMPFILE) → EOPNOTSUPP
        NO_PIPES = 1 << 4,            // pipe2() → ENFILE
};

// Installs one filter per bit of what. A seccomp filter cannot be removed again, so this may run
// only in a child or a sandbox. The ASSERT inside the lambda leaves just the lambda, which is why
// callers wrap the call in ASSERT_NO_FATAL_FAILURE.
void refuse(unsigned what) {
        auto install = [](const vxtest::SyscallFault &f) { ASSERT_EQ(vxtest::install_seccomp_faults({f}), 0); };
        if (what & MEMFD_NOT_SUPPORTED)
                install({SYS_memfd_create, ENOSYS});
        if (what & MEMFD_DENIED)
                install({SYS_memfd_create, EPERM});
        // Matches on the command, the second argument of fcntl(), in its low 32 bits. Other
        // commands, such as the F_GETFL and F_GETFD of expect_kind(), keep working.
        if (what & PIPE_NO_GROWTH)
                install({SYS_fcntl, EPERM, 1, 0xffffffffu, F_SETPIPE_SZ});
        // O_TMPFILE contains the bit of O_DIRECTORY. Comparing under the full mask refuses
        // temporary files alone, so leftovers() can still open a directory to list it.
        if (what & NO_O_TMPFILE)
                install({SYS_openat, EOPNOTSUPP, 2, (uint64_t) O_TMPFILE, (uint64_t) O_TMPFILE});
        if (what & NO_PIPES)
                install({SYS_pipe2, ENFILE});
}

// How a data descriptor holds its bytes.
enum class Kind { DevNull, Memfd, Pipe, ShmUnnamed, ShmNamed, Tmp, VarTmp, Any };

// Recognises the kind by the name the kernel gives the open file and by its type, then checks what
// the kinds have in common: the descriptor is closed on exec and cannot be written to.
void expect_kind(int fd, Kind kind) {
        std::string target = fd_target(fd);
        SCOPED_TRACE(target);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        // The kernel appends this to the name of a file that is open but has no directory entry
        // left.
        bool deleted = target.ends_with(" (deleted)");
        switch (kind) {
        case Kind::DevNull:
                EXPECT_EQ(target, "/dev/null");
                break;
        case Kind::Memfd:
                EXPECT_TRUE(target.starts_with("/memfd:data-fd"));
                EXPECT_EQ(memfd_get_sealed(fd), 1);
                break;
        case Kind::Pipe:
                EXPECT_TRUE(S_ISFIFO(st.st_mode));
                // The reader gets an ordinary blocking pipe. O_NONBLOCK would belong to the open
                // file and so would be passed on to whoever receives the descriptor.
                EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
                break;
        case Kind::ShmUnnamed:
                EXPECT_TRUE(target.starts_with("/dev/shm/#") && deleted);
                // There is no write bit for anyone, so the file's mode does not grant a writable
                // reopening through /proc.
                EXPECT_EQ(st.st_mode & 07777, 0500u);
                break;
        case Kind::ShmNamed:
                EXPECT_TRUE(target.starts_with("/dev/shm/data-fd-") && deleted);
                break;
        case Kind::Tmp:
                EXPECT_TRUE(target.starts_with("/tmp/#") && deleted);
                break;
        case Kind::VarTmp:
                EXPECT_TRUE(target.starts_with("/var/tmp/#") && deleted);
                break;
        case Kind::Any:
                break;
        }
        // A memfd is left out because its seals protect the content, whatever the access mode. The
        // write below must fail for either reason.
        if (kind != Kind::Memfd && kind != Kind::Any) {
                EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
        }
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_LT(write(fd, "x", 1), 0);
}

// /dev/shm, /tmp and /var/tmp of the sandbox are its own, empty tmpfs, and no variable names another
// temporary directory.
vxtest::SandboxOptions scratch_options() {
        return {.pid_ns = false, .net_ns = false, .uts_ns = false};
}

void mount_scratch(const char *path, unsigned long flags = 0) {
        // Hides whatever the directory held, so that leftovers() starts from nothing. The mode is
        // the usual one of a shared temporary directory, and flags lets a caller add MS_RDONLY.
        ASSERT_EQ(mount("tmpfs", path, "tmpfs", MS_NOSUID | MS_NODEV | flags, "mode=1777"), 0)
                << path << ": " << strerror(errno);
        ASSERT_EQ(unsetenv("TMPDIR"), 0);
        ASSERT_EQ(unsetenv("TEMP"), 0);
        ASSERT_EQ(unsetenv("TMP"), 0);
}

// Entries of dir other than the sandbox's own scratch root.
std::vector<std::string> leftovers(const std::string &dir, const vxtest::Sandbox &sandbox) {
        // Unnamed files have no entry and cannot show up here. What this finds is a named file
        // that was created and not unlinked.
        std::vector<std::string> found;
        for (const auto &e : std::filesystem::directory_iterator(dir))
                if (!sandbox.is_harness_path(e.path()))
                        found.push_back(e.path());
        return found;
}

TEST(AcquireDataFd, EachWayAndItsFallbacks) {
        // Taken in the parent, where no filter is in place yet. The filters go into the sandbox of
        // each case.
        int capacity = default_pipe_capacity();
        ASSERT_GT(capacity, 0);
        size_t cap = (size_t) capacity;

        // flags is what the caller rules out, refused is what the kernel fails. Together the rows
        // walk down the order of choice: /dev/null for no bytes, a sealed memfd, a pipe, an
        // unnamed file, a named file that is unlinked. With a capacity of 65536, a pipe that may
        // not grow still takes 65536 bytes, while 65537 go to a file.
        struct Case {
                const char *what;
                size_t size;
                AcquireDataFdFlags flags;
                unsigned refused;
                int error; // or 0, and then:
                Kind kind;
                bool read_only_shm = false;
        } cases[] = {
                {"empty data", 0, {}, 0, 0, Kind::DevNull},
                {"empty data, no /dev/null", 0, DATA_FD_NO_DEV_NULL, 0, 0, Kind::Memfd},
                {"small", 5, {}, 0, 0, Kind::Memfd},
                {"memfd not supported", 1000, {}, MEMFD_NOT_SUPPORTED, 0, Kind::Pipe},
                {"memfd denied", 1000, {}, MEMFD_DENIED, -EPERM, {}},
                {"pipe grown to fit", 4 * cap, {}, MEMFD_NOT_SUPPORTED, 0, Kind::Pipe},
                {"pipe exactly full", cap, {}, MEMFD_NOT_SUPPORTED | PIPE_NO_GROWTH, 0, Kind::Pipe},
                {"pipe one byte short", cap + 1, {}, MEMFD_NOT_SUPPORTED | PIPE_NO_GROWTH, 0, Kind::ShmUnnamed},
                {"empty data in a pipe", 0, DATA_FD_NO_DEV_NULL | DATA_FD_NO_MEMFD, 0, 0, Kind::Pipe},
                {"no pipes at all", 10, DATA_FD_NO_MEMFD, NO_PIPES, -ENFILE, {}},
                {"no O_TMPFILE", cap + 1, {}, MEMFD_NOT_SUPPORTED | PIPE_NO_GROWTH | NO_O_TMPFILE, 0, Kind::ShmNamed},
                {"unnamed file", 10, DATA_FD_NO_MEMFD | DATA_FD_NO_PIPE, 0, 0, Kind::ShmUnnamed},
                {"named file", 10, DATA_FD_NO_MEMFD | DATA_FD_NO_PIPE | DATA_FD_NO_TMPFILE, 0, 0, Kind::ShmNamed},
                {"read-only /dev/shm", 10, DATA_FD_NO_MEMFD | DATA_FD_NO_PIPE, 0, -EROFS, {}, true},
                {"everything ruled out",
                 10,
                 DATA_FD_NO_MEMFD | DATA_FD_NO_PIPE | DATA_FD_NO_TMPFILE | DATA_FD_NO_REGULAR_FILE,
                 0,
                 -EOPNOTSUPP,
                 {}},
                {"empty, everything ruled out",
                 0,
                 DATA_FD_NO_DEV_NULL | DATA_FD_NO_MEMFD | DATA_FD_NO_PIPE | DATA_FD_NO_TMPFILE |
                         DATA_FD_NO_REGULAR_FILE,
                 0,
                 -EOPNOTSUPP,
                 {}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                // Each case gets its own sandbox, since its filters and mounts would otherwise
                // carry over to the next one.
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox(scratch_options(), [&](vxtest::Sandbox &sandbox) {
                        ASSERT_NO_FATAL_FAILURE(mount_scratch("/dev/shm", c.read_only_shm ? MS_RDONLY : 0));
                        // Comes after the setup, because from here on the filters also hit the
                        // test's own calls.
                        ASSERT_NO_FATAL_FAILURE(refuse(c.refused));

                        std::string data = pattern(c.size);
                        // The plain result is kept beside the owner, so that a negative errno can
                        // be compared with the expected one.
                        int r = acquire_data_fd_full(data.data(), data.size(), c.flags);
                        OwnedFd fd{r};
                        if (c.error != 0) {
                                EXPECT_EQ(r, c.error);
                        } else {
                                // Descriptors 0 to 2 are the standard streams. A result among them
                                // would be taken for one of these.
                                ASSERT_GE(r, 3);
                                expect_kind(fd.get(), c.kind);
                                // Compared inside EXPECT_TRUE so that a mismatch does not print
                                // the whole content, which can be several hundred KiB.
                                EXPECT_TRUE(read_fd(fd.get()) == data);
                        }
                        // Nothing left behind, on failure either.
                        EXPECT_EQ(leftovers("/dev/shm", sandbox), std::vector<std::string>{});
                }));
        }
}

TEST(AcquireDataFd, SizeMaxMeansAString) {
        const char *s = "hello, world";
        // With SIZE_MAX the length comes from the terminating NUL: 12 bytes here.
        OwnedFd fd{acquire_data_fd_full(s, SIZE_MAX, {})};
        ASSERT_GE(fd.get(), 3);
        expect_kind(fd.get(), Kind::Memfd);
        EXPECT_EQ(read_fd(fd.get()), s); // without the NUL
}

TEST(AcquireDataFd, MoreThanAPipeCanEverHold) {
        run_in_child([] {
                // Never touched: the size alone rules the pipe out.
                size_t size = (size_t) INT_MAX + 1;
                // Reserves 2 GiB of addresses without backing them with memory. The cast in the
                // size is applied before the addition, which would overflow an int.
                void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
                ASSERT_NE(p, MAP_FAILED);
                ASSERT_NO_FATAL_FAILURE(refuse(MEMFD_NOT_SUPPORTED));
                // F_SETPIPE_SZ takes an int, so INT_MAX + 1 bytes cannot even be asked for. With
                // memfds refused and files ruled out the pipe is the last way left, and its error
                // is the one returned.
                EXPECT_EQ(acquire_data_fd_full(p, size, DATA_FD_NO_TMPFILE | DATA_FD_NO_REGULAR_FILE), -E2BIG);
                munmap(p, size);
        });
}

TEST(AcquireDataFdDeathTest, NullDataWithASize) {
        EXPECT_DEATH(acquire_data_fd_full(nullptr, 1, {}), vxtest::assertion_failed("data || size == 0"));
}

// Sources for copy_data_fd(), each handing out size bytes of pattern() and then end of file.
enum class Source { File, Pipe, Socket, SocketSmallSends };

// The read side of a source and, for pipes and sockets, the thread that fills it. A file source
// has no thread.
struct Feeder {
        OwnedFd fd;
        std::thread writer;
        // The order matters. A writer blocked on a full pipe wakes up when the read end is closed,
        // so joining first could wait forever. The join itself is needed because destroying a
        // joinable std::thread ends the program.
        ~Feeder() {
                fd.reset(); // a writer still blocked gets EPIPE
                if (writer.joinable())
                        writer.join();
        }
};

// Returns through f because the ASSERT macros need a function returning void. Callers check for a
// fatal failure before they use f.fd.
void feed(Source source, const std::string &data, Feeder &f) {
        if (source == Source::File) {
                char name[] = "/tmp/data-fd-source-XXXXXX";
                OwnedFd w{mkostemp(name, O_CLOEXEC)};
                ASSERT_TRUE(w);
                ASSERT_EQ(write(w.get(), data.data(), data.size()), (ssize_t) data.size());
                // Opened a second time to get a read-only descriptor at offset 0, as the first one
                // stands at the end after the write. The name goes away right after, or
                // leftovers() would report it.
                f.fd = OwnedFd{open(name, O_RDONLY | O_CLOEXEC)};
                ASSERT_TRUE(f.fd);
                ASSERT_EQ(unlink(name), 0);
                return;
        }
        // Without this, a write after the reader has gone would kill the process instead of
        // returning EPIPE. The setting is process-wide and must be in place before the thread
        // starts.
        ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
        int p[2];
        if (source == Source::Pipe)
                ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        else
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        f.fd = OwnedFd{p[0]};
        // In chunks of 7, 20000 bytes become 2858 writes, the last of a single byte. Empty data
        // gives a chunk of 0, but then the loop below does not run.
        size_t chunk = source == Source::SocketSmallSends ? 7 : data.size();
        // A thread is needed since data larger than the pipe blocks the writer until the copy
        // reads it. The data and the descriptor are captured by value because the thread outlives
        // this call. Closing w is what gives the reader its end of file.
        f.writer = std::thread([data, chunk, w = p[1]] {
                for (size_t off = 0; off < data.size(); off += chunk)
                        if (write(w, data.data() + off, std::min(chunk, data.size() - off)) < 0)
                                break;
                close(w);
        });
}

TEST(CopyDataFd, KeepsEachSizeWhereItBelongs) {
        const size_t KiB = 1024, MiB = 1024 * KiB;
        // The size decides first: below 64 KiB the copy stays in memory, from 64 KiB on it goes to
        // /tmp, and from 1 MiB on to /var/tmp. So 65535 bytes end in a memfd and 65536 in a file.
        // Refusing memfds changes the outcome for small data alone, which then goes into a pipe.
        struct Case {
                Source source;
                size_t size;
                unsigned refused;
                Kind kind;
        } cases[] = {
                {Source::File, 0, 0, Kind::Memfd},
                {Source::File, 10, 0, Kind::Memfd},
                {Source::File, 64 * KiB - 1, 0, Kind::Memfd},
                {Source::File, 64 * KiB, 0, Kind::Tmp},
                {Source::File, 200 * KiB, 0, Kind::Tmp},
                {Source::File, MiB, 0, Kind::VarTmp},
                {Source::File, 5 * MiB, 0, Kind::VarTmp},
                {Source::Pipe, 100, 0, Kind::Memfd},
                {Source::Pipe, 64 * KiB, 0, Kind::Tmp}, // the limit reached is not yet the end
                {Source::Pipe, 300 * KiB, 0, Kind::Tmp},
                {Source::Pipe, 2 * MiB, 0, Kind::VarTmp},
                {Source::Socket, 1000, 0, Kind::Memfd},
                {Source::Socket, 300 * KiB, 0, Kind::Tmp},
                {Source::Pipe, 100, MEMFD_NOT_SUPPORTED, Kind::Pipe},
                {Source::Pipe, 300 * KiB, MEMFD_NOT_SUPPORTED, Kind::Tmp},
                {Source::File, 100, MEMFD_NOT_SUPPORTED, Kind::Pipe},
                {Source::File, 100, MEMFD_NOT_SUPPORTED | PIPE_NO_GROWTH, Kind::Pipe},
                {Source::SocketSmallSends, 20000, MEMFD_NOT_SUPPORTED, Kind::Any}, // the pipe may fill up early
                {Source::Pipe, 2 * MiB, MEMFD_NOT_SUPPORTED, Kind::VarTmp},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(testing::Message()
                             << "source " << (int) c.source << ", " << c.size << " bytes, refused " << c.refused);
                ASSERT_NO_FATAL_FAILURE(run_in_sandbox(scratch_options(), [&](vxtest::Sandbox &sandbox) {
                        ASSERT_NO_FATAL_FAILURE(mount_scratch("/var/tmp"));
                        ASSERT_NO_FATAL_FAILURE(refuse(c.refused));
                        std::string data = pattern(c.size);
                        OwnedFd copy;
                        {
                                // The inner scope ends the writer and closes the source before the
                                // copy is looked at, so the bytes must already be in the copy.
                                Feeder f;
                                ASSERT_NO_FATAL_FAILURE(feed(c.source, data, f));
                                int r = copy_data_fd(f.fd.get());
                                ASSERT_GE(r, 3);
                                copy = OwnedFd{r};
                        } // the source is closed and gone
                        expect_kind(copy.get(), c.kind);
                        EXPECT_TRUE(read_fd(copy.get()) == data);
                        // Nothing named stays behind.
                        EXPECT_EQ(leftovers("/tmp", sandbox), std::vector<std::string>{});
                        EXPECT_EQ(leftovers("/var/tmp", sandbox), std::vector<std::string>{});
                }));
        }
}

TEST(CopyDataFd, TakesTheBytesAfterTheOffsetAndStaysIndependent) {
        vxtest::TempDir dir{"data-fd"};
        std::string path = dir / "source";
        {
                OwnedFd w{open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
                ASSERT_EQ(write(w.get(), "skipped:kept", 12), 12);
        }
        OwnedFd src{open(path.c_str(), O_RDWR | O_CLOEXEC)};
        // Skips "skipped:", which is 8 bytes long, so the 4 bytes of "kept" are left to copy.
        ASSERT_EQ(lseek(src.get(), 8, SEEK_SET), 8);
        OwnedFd copy{copy_data_fd(src.get())};
        ASSERT_GE(copy.get(), 3);
        // Emptying the source after the copy tells a real copy from another descriptor for the
        // same file, which would now read as empty.
        ASSERT_EQ(ftruncate(src.get(), 0), 0);
        EXPECT_EQ(read_fd(copy.get()), "kept");
}

TEST(CopyDataFd, RefusesWhatIsNoStream) {
        ASSERT_NO_FATAL_FAILURE(run_in_sandbox(scratch_options(), [](vxtest::Sandbox &) {
                ASSERT_EQ(symlink("target", "/tmp/link"), 0);
                ASSERT_EQ(mknod("/tmp/block", S_IFBLK | 0600, makedev(7, 0)), 0);
                // O_PATH holds the link and the device node themselves without opening what is
                // behind them, so no block device with these numbers has to exist. Each file type
                // has its own error.
                struct {
                        const char *path;
                        int flags;
                        int error;
                } cases[] = {
                        {"/tmp", O_RDONLY | O_DIRECTORY, -EISDIR},
                        {"/tmp/link", O_PATH | O_NOFOLLOW, -ELOOP},
                        {"/tmp/block", O_PATH, -EBADFD},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.path);
                        OwnedFd fd{open(c.path, c.flags | O_CLOEXEC)};
                        ASSERT_TRUE(fd);
                        EXPECT_EQ(copy_data_fd(fd.get()), c.error);
                }
        }));
}

TEST(CopyDataFd, ACharacterDeviceIsAStream) {
        OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        OwnedFd copy{copy_data_fd(null.get())};
        ASSERT_GE(copy.get(), 3);
        // The device is at its end at once, so the copy is an empty memfd. acquire_data_fd_full()
        // would instead answer for no bytes with /dev/null itself.
        expect_kind(copy.get(), Kind::Memfd);
        EXPECT_EQ(read_fd(copy.get()), "");
}

// Kernels that do not know the flag reject it with EINVAL. Other failures count as missing support
// too, and the test is then skipped.
bool kernel_has_noexec_seal() {
        int fd = memfd_create("probe", MFD_CLOEXEC | MFD_NOEXEC_SEAL);
        if (fd < 0)
                return false;
        close(fd);
        return true;
}

TEST(MemfdCloneFd, ReadOnlyCopyIsSealedAndIndependent) {
        vxtest::TempDir dir{"data-fd"};
        std::string path = dir / "source";
        std::string data = pattern(100000);
        OwnedFd src{open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)};
        ASSERT_EQ(write(src.get(), data.data(), data.size()), (ssize_t) data.size());
        ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);

        for (int mode : {O_RDONLY, O_RDONLY | O_CLOEXEC}) {
                SCOPED_TRACE(mode);
                // The offset belongs to the source and may have been moved by the write or by the
                // previous clone, so each round starts by resetting it.
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                OwnedFd clone{memfd_clone_fd(src.get(), "clone", mode)};
                ASSERT_GE(clone.get(), 3);
                EXPECT_EQ(fd_target(clone.get()), "/memfd:clone (deleted)");
                EXPECT_EQ(fcntl(clone.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
                EXPECT_EQ(!!(fcntl(clone.get(), F_GETFD) & FD_CLOEXEC), !!(mode & O_CLOEXEC));
                EXPECT_EQ(memfd_get_sealed(clone.get()), 1);
                EXPECT_LT(write(clone.get(), "x", 1), 0);
                // The caller can read the clone from its start without seeking first.
                EXPECT_EQ(lseek(clone.get(), 0, SEEK_CUR), 0);

                // pwrite() leaves the source's offset alone. If the clone shared its bytes with
                // the source, the comparison below would see the change. The old bytes are then
                // put back for the next mode.
                ASSERT_EQ(pwrite(src.get(), "CHANGED", 7, 0), 7);
                EXPECT_TRUE(read_fd(clone.get()) == data);
                ASSERT_EQ(pwrite(src.get(), data.data(), 7, 0), 7);
        }
}

TEST(MemfdCloneFd, ReadWriteCopyStartsAtZero) {
        std::string data = pattern(5000);
        OwnedFd src{memfd_new_and_seal("source", data.data(), data.size())};
        ASSERT_GE(src.get(), 3);
        for (int mode : {O_RDWR, O_RDWR | O_CLOEXEC}) {
                SCOPED_TRACE(mode);
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                OwnedFd clone{memfd_clone_fd(src.get(), "clone", mode)};
                ASSERT_GE(clone.get(), 3);
                EXPECT_EQ(fcntl(clone.get(), F_GETFL) & O_ACCMODE, O_RDWR);
                EXPECT_EQ(!!(fcntl(clone.get(), F_GETFD) & FD_CLOEXEC), !!(mode & O_CLOEXEC));
                EXPECT_EQ(lseek(clone.get(), 0, SEEK_CUR), 0);
                // A clone opened for writing must not carry the source's seals, or the write below
                // would fail.
                EXPECT_EQ(memfd_get_sealed(clone.get()), 0);
                ASSERT_EQ(write(clone.get(), "CHANGED", 7), 7); // the sealed source is not touched
                ASSERT_EQ(lseek(clone.get(), 0, SEEK_SET), 0);
                // The write replaces the first 7 bytes and the rest stays, which shows that the
                // offset was 0 and that nothing was truncated or appended.
                EXPECT_TRUE(read_fd(clone.get()) == "CHANGED" + data.substr(7));
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                EXPECT_TRUE(read_fd(src.get()) == data);
        }
}

TEST(MemfdCloneFd, KeepsTheExecuteBitsDecision) {
        if (!kernel_has_noexec_seal())
                GTEST_SKIP() << "the kernel has no non-executable memfds";
        vxtest::TempDir dir{"data-fd"};
        for (mode_t file_mode : {0644, 0755, 0744}) {
                SCOPED_TRACE(file_mode);
                // std::to_string() prints the mode in decimal, so 0644 gives "f420". The name only
                // has to differ from case to case.
                std::string path = dir / ("f" + std::to_string(file_mode));
                OwnedFd src{open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)};
                // Set separately because the mode given to open() is reduced by the umask, while
                // fchmod() applies it exactly.
                ASSERT_EQ(fchmod(src.get(), file_mode), 0);
                ASSERT_EQ(write(src.get(), "#!/bin/sh\n", 10), 10);
                ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                for (int mode : {O_RDONLY, O_RDWR}) {
                        ASSERT_EQ(lseek(src.get(), 0, SEEK_SET), 0);
                        OwnedFd clone{memfd_clone_fd(src.get(), "clone", mode)};
                        ASSERT_GE(clone.get(), 3);
                        struct stat st;
                        ASSERT_EQ(fstat(clone.get(), &st), 0);
                        // One execute bit is enough to count as executable: 0744 has just the
                        // owner's.
                        EXPECT_EQ((st.st_mode & 0111) != 0, (file_mode & 0111) != 0);
                        unsigned seals = 0;
                        ASSERT_EQ(memfd_get_seals(clone.get(), &seals), 0);
                        // The seal fixes the execute bits, so a clone of a non-executable file
                        // cannot be made executable later. It is expected on the writable clone
                        // too, which is otherwise left open to changes.
                        EXPECT_EQ((seals & F_SEAL_EXEC) != 0, (file_mode & 0111) == 0); // no way back
                }
        }
}

TEST(MemfdCloneFd, ReportsTheKernelsRefusal) {
        run_in_child([] {
                OwnedFd src{open("/dev/null", O_RDONLY | O_CLOEXEC)};
                // The source is opened before the filter goes in. Unlike copy_data_fd(), a clone
                // has to be a memfd, so there is no fallback and the error comes back as it is.
                ASSERT_NO_FATAL_FAILURE(refuse(MEMFD_NOT_SUPPORTED));
                EXPECT_EQ(memfd_clone_fd(src.get(), "clone", O_RDONLY), -ENOSYS);
        });
}

TEST(DataFdDeathTest, CloneModeAssertions) {
        // The mode is checked before the descriptor is used, so standard input serves as a
        // stand-by number. O_WRONLY fails the check of the access mode, while the next call passes
        // that one and fails on the extra O_NONBLOCK.
        EXPECT_DEATH(memfd_clone_fd(STDIN_FILENO, "x", O_WRONLY),
                     vxtest::assertion_failed("IN_SET(mode & O_ACCMODE, O_RDONLY, O_RDWR)"));
        EXPECT_DEATH(memfd_clone_fd(STDIN_FILENO, "x", O_RDONLY | O_NONBLOCK),
                     vxtest::assertion_failed("(mode & ~(O_RDONLY|O_RDWR|O_CLOEXEC)) == 0"));
        EXPECT_DEATH(copy_data_fd(-1), vxtest::assertion_failed("fd >= 0"));
}

} // namespace
