// File locks between processes, locks with a time-out, and lock files.
#include <gtest/gtest.h>

#include <chrono>
#include <errno.h>
#include <fcntl.h>
#include <future>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "lock-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::assertion_failed;
using vxtest::exists;

// A scratch directory that also opens files in it.
class TempDir : public vxtest::TempDir {
      public:
        TempDir() : vxtest::TempDir("test-lock-util") {}

        // Creates the file (if needed) and opens it for reading and writing.
        OwnedFd open_file(const std::string &name) const {
                // Without O_EXCL or O_TRUNC, a second call with the same name opens the same file
                // again. Each open makes a new open file description, so the tests can call this
                // once per lock type in a loop.
                OwnedFd fd{open((*this / name).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600)};
                if (!fd)
                        throw std::system_error(errno, std::generic_category(), "open");
                return fd;
        }
};

// lock_generic() on a fresh open of path in another process; its result.
int lock_in_other_process(const std::string &path, LockType type, int operation) {
        // The child makes its own open because BSD and OFD locks belong to the open file
        // description. An inherited descriptor would share the parent's lock and see no conflict.
        // Opening the file here in the parent would not do either: closing that descriptor would
        // drop the parent's own POSIX locks on the file.
        pid_t pid = fork();
        if (pid < 0)
                throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
                // There is no O_CREAT, so the file must exist before the call.
                int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0)
                        vxtest::exit_child(255);
                // Whatever lock this gets ends with the child, so a probe leaves nothing behind
                // that could disturb the next one.
                int r = lock_generic(fd, type, operation);
                vxtest::exit_child(r < 0 ? -r : 0);
        }
        // The errno value travels as the exit status and gets its sign back below: with EAGAIN
        // being 11, -11 leaves the child as 11 and is returned as -11. 255 is set aside for a
        // failed open, and a child killed by a signal also throws, so neither can pass for a lock
        // result.
        int status;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
                throw std::runtime_error("lock child failed");
        return -WEXITSTATUS(status);
}

// A process that holds a lock until released, then ends.
class Holder {
      public:
        // Runs util-linux flock(1) holding a BSD lock on path.
        static Holder flock_command(const std::string &path) {
                // The shell starts only once flock has the lock, so its output doubles as the
                // "locked" signal the constructor waits for. "read x" then keeps the lock held
                // until a line arrives on standard input. If the exec fails, the lambda returns
                // and the constructor's child branch exits with 127.
                return Holder([&] {
                        execlp("flock", "flock", "--exclusive", path.c_str(), "sh", "-c", "echo locked; read x",
                               (char *) nullptr);
                });
        }
        // A forked child holding a lock of the given type on path.
        static Holder child(const std::string &path, LockType type, int operation) {
                // The lambda never closes fd: closing it would drop the lock. The lock lasts until
                // the process ends.
                return Holder([&] {
                        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
                        // Returning without writing a byte is how failure is reported: the child
                        // exits, the pipe closes, and the parent reads EOF and throws.
                        if (fd < 0 || lock_generic(fd, type, operation) < 0)
                                return;
                        char c = '\n';
                        // This write must come after the lock is taken, because the parent treats
                        // the byte as proof that the lock is held.
                        if (write(STDOUT_FILENO, &c, 1) != 1)
                                return;
                        (void) read(STDIN_FILENO, &c, 1);
                        _exit(0);
                });
        }

        // The moved-from object is left with pid_ 0, so its destructor does nothing. Otherwise two
        // objects would try to end and reap the same child.
        Holder(Holder &&o) noexcept : pid_(std::exchange(o.pid_, 0)), release_(std::move(o.release_)) {}
        ~Holder() { release(); }

        // Ends the holder and waits for it: its lock is gone afterwards. A byte, not EOF: helper
        // children forked meanwhile hold the pipe's write end too.
        void release() {
                // Makes a second call harmless, which the destructor relies on after an explicit
                // release().
                if (pid_ <= 0)
                        return;
                (void) write(release_.get(), "\n", 1);
                release_.reset();
                (void) waitpid(std::exchange(pid_, 0), nullptr, 0);
        }

      private:
        // Forks a child that runs the callable with its standard input and output tied to two
        // pipes, and returns only when the child has reported its lock. The callable is expected
        // to exec or exit by itself; coming back from it counts as failure.
        template <class F>
        explicit Holder(F run) {
                int in[2], out[2];
                // Close-on-exec keeps the original pipe ends out of an exec'd flock. The dup2()
                // copies on descriptors 0 and 1 do not carry that flag, so they survive the exec.
                if (pipe2(in, O_CLOEXEC) < 0 || pipe2(out, O_CLOEXEC) < 0)
                        throw std::system_error(errno, std::generic_category(), "pipe");
                pid_ = fork();
                if (pid_ < 0)
                        throw std::system_error(errno, std::generic_category(), "fork");
                if (pid_ == 0) {
                        close(in[1]);
                        close(out[0]);
                        if (dup2(in[0], STDIN_FILENO) < 0 || dup2(out[1], STDOUT_FILENO) < 0)
                                vxtest::exit_child(127);
                        run();
                        vxtest::exit_child(127);
                }
                // The parent has to drop its copy of the child's ends before reading. With out[1]
                // still open here, a child that died early would never produce EOF and the read
                // below would block for good.
                close(in[0]);
                close(out[1]);
                release_.reset(in[1]);
                // The holder says something once it holds the lock; EOF means it failed.
                char c;
                // One byte is enough, be it the newline of child() or the first letter of "locked"
                // from the shell. The read returns 0 if the child ended without writing.
                ssize_t n = read(out[0], &c, 1);
                close(out[0]);
                if (n != 1)
                        throw std::runtime_error("lock holder did not get its lock");
        }

        // 0 means there is no child to end, either after a move or after release().
        pid_t pid_ = 0;
        OwnedFd release_; // a byte written to it ends the holder
};

// LOCK_TYPE_NONE is left out because it takes no lock and so could not exclude anybody.
constexpr LockType kFileLockTypes[] = {LOCK_TYPE_BSD, LOCK_TYPE_POSIX, LOCK_TYPE_OFD};

TEST(LockGeneric, NoneNeverTouchesTheDescriptor) {
        // Neither the descriptor nor some of these operations are valid, so a result of 0 shows
        // that both functions return before looking at them.
        for (int op : {LOCK_EX, LOCK_SH, LOCK_UN, LOCK_EX | LOCK_NB, 0, 12345}) {
                EXPECT_EQ(lock_generic(-EBADF, LOCK_TYPE_NONE, op), 0);
                EXPECT_EQ(lock_generic_with_timeout(-EBADF, LOCK_TYPE_NONE, op, 1), 0);
        }
}

// Takes one descriptor through exclusive, shared and unlocked, and probes every stage from another
// process with LOCK_NB so that a conflict comes back as an error instead of blocking.
TEST(LockGeneric, LocksExcludeOtherProcesses) {
        TempDir dir;
        std::string path = dir / "f";
        for (LockType type : kFileLockTypes) {
                SCOPED_TRACE(type);
                OwnedFd fd = dir.open_file("f");

                ASSERT_EQ(lock_generic(fd.get(), type, LOCK_EX), 0);
                // Record locks report a held lock as EACCES on some systems: never seen here.
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_EX | LOCK_NB), -EAGAIN);
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_SH | LOCK_NB), -EAGAIN);

                // Converts the exclusive lock in place, without an unlock first. Other readers may
                // now join while writers are still refused.
                ASSERT_EQ(lock_generic(fd.get(), type, LOCK_SH), 0);
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_SH | LOCK_NB), 0);
                // The shared lock of the previous probe went away with its process, so this
                // refusal is due to our own shared lock alone.
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_EX | LOCK_NB), -EAGAIN);

                ASSERT_EQ(lock_generic(fd.get(), type, LOCK_UN), 0);
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_EX | LOCK_NB), 0);
        }
}

TEST(LockGeneric, NonBlockingAttemptAgainstAHolder) {
        TempDir dir;
        std::string path = dir / "f";
        for (LockType type : kFileLockTypes) {
                SCOPED_TRACE(type);
                // Opened before the holder starts, since this call creates the file and the
                // holder's child opens it without O_CREAT.
                OwnedFd fd = dir.open_file("f");
                Holder h = Holder::child(path, type, LOCK_EX);
                EXPECT_EQ(lock_generic(fd.get(), type, LOCK_EX | LOCK_NB), -EAGAIN);
                EXPECT_EQ(lock_generic(fd.get(), type, LOCK_SH | LOCK_NB), -EAGAIN);
                // Waits for the child to end, so the lock is certainly free for the single
                // non-blocking attempt that follows.
                h.release();
                EXPECT_EQ(lock_generic(fd.get(), type, LOCK_EX | LOCK_NB), 0);
        }
}

TEST(LockGeneric, UnlockCleanups) {
        TempDir dir;
        std::string path = dir / "f";
        // Both functions take a pointer to a pointer to a descriptor, the shape a cleanup handler
        // gets for a local int pointer.
        struct {
                LockType type;
                void (*unlock)(int **);
        } cases[] = {{LOCK_TYPE_POSIX, posix_unlockpp}, {LOCK_TYPE_OFD, unposix_unlockpp}};
        for (auto c : cases) {
                SCOPED_TRACE(c.type);
                OwnedFd fd = dir.open_file("f");
                ASSERT_EQ(lock_generic(fd.get(), c.type, LOCK_EX), 0);
                ASSERT_EQ(lock_in_other_process(path, c.type, LOCK_EX | LOCK_NB), -EAGAIN);

                int raw = fd.get();
                int *p = &raw;
                // Unlocking clears the caller's pointer but leaves the descriptor itself to fd.
                // The probe after it confirms that the lock is really gone.
                c.unlock(&p);
                EXPECT_EQ(p, nullptr);
                EXPECT_EQ(lock_in_other_process(path, c.type, LOCK_EX | LOCK_NB), 0);

                // A negative descriptor is skipped and its pointer is not cleared, unlike in the
                // case above. A null argument is accepted as well.
                int closed = -EBADF, *q = &closed;
                c.unlock(&q);
                EXPECT_EQ(q, &closed) << "nothing to unlock: the pointer stays";
                c.unlock(nullptr);
        }
}

TEST(LockGenericDeathTest, UnknownOperationOrType) {
        TempDir dir;
        OwnedFd fd = dir.open_file("f");
        // 0 and a bare LOCK_NB name neither a lock nor an unlock, and such values abort instead of
        // returning an error. EXPECT_DEATH runs the call in a child, so the test process survives.
        EXPECT_DEATH(posix_lock(fd.get(), 0), "Code should not be reached");
        EXPECT_DEATH(unposix_lock(fd.get(), LOCK_NB), "Code should not be reached");
        EXPECT_DEATH(lock_generic(fd.get(), (LockType) 4, LOCK_EX), "Code should not be reached");
}

TEST(LockGenericWithTimeout, RefusalsAndNonBlockingForms) {
        TempDir dir;
        OwnedFd fd = dir.open_file("f");
        // No holder exists yet, so this refusal comes from the lock type and not from a conflict.
        // A POSIX lock belongs to the process that takes it, so one taken by a helper process
        // could not pass to the caller.
        EXPECT_EQ(lock_generic_with_timeout(fd.get(), LOCK_TYPE_POSIX, LOCK_EX, 1000), -EOPNOTSUPP);

        Holder h = Holder::flock_command(dir / "f");
        // A timeout of 0, or LOCK_NB from the caller, is one attempt without a helper.
        EXPECT_EQ(lock_generic_with_timeout(fd.get(), LOCK_TYPE_BSD, LOCK_EX, 0), -EAGAIN);
        // LOCK_NB wins over the 60 second timeout, which is why the result is -EAGAIN and not
        // -ETIMEDOUT.
        EXPECT_EQ(lock_generic_with_timeout(fd.get(), LOCK_TYPE_BSD, LOCK_EX | LOCK_NB, USEC_PER_SEC * 60), -EAGAIN);
}

TEST(LockGenericWithTimeout, TimesOutAgainstAHolder) {
        TempDir dir;
        std::string path = dir / "f";
        constexpr usec_t timeout = 200 * USEC_PER_MSEC;
        // flock(1) takes BSD locks, so it can only serve as the holder for that type. The OFD case
        // needs a forked child.
        struct {
                LockType type;
                bool flock_command;
        } cases[] = {{LOCK_TYPE_BSD, true}, {LOCK_TYPE_OFD, false}};
        for (auto c : cases) {
                SCOPED_TRACE(c.type);
                OwnedFd fd = dir.open_file("f");
                Holder h = c.flock_command ? Holder::flock_command(path) : Holder::child(path, c.type, LOCK_EX);

                auto start = std::chrono::steady_clock::now();
                EXPECT_EQ(lock_generic_with_timeout(fd.get(), c.type, LOCK_EX, timeout), -ETIMEDOUT);
                auto elapsed = std::chrono::steady_clock::now() - start;
                // The lower bound is exact because the call may not give up early. The upper one
                // is loose, so that a slow machine does not fail the test.
                EXPECT_GE(elapsed, std::chrono::microseconds(timeout));
                EXPECT_LT(elapsed, std::chrono::seconds(30));
                // With WNOHANG, 0 means that children exist but none has exited. A helper that had
                // ended without being reaped would give its PID here, and having no children at
                // all would give -1.
                EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), 0) << "the helper was reaped; only the holder is left";
        }
}

// The first line of a file, "" when it cannot be read.
std::string first_line(const std::string &p) {
        char buf[256] = {};
        // The "e" sets close-on-exec. The returned line keeps its newline, and the caller's
        // comparison counts on that.
        FILE *f = fopen(p.c_str(), "re");
        if (!f)
                return "";
        if (!fgets(buf, sizeof buf, f))
                buf[0] = 0;
        fclose(f);
        return buf;
}

// Watches the children of thread tid until one carries the name comm (there is no event to wait
// on for a process renaming itself). Returns its PID, or 0 after 30 s.
pid_t wait_for_named_child_of_thread(pid_t tid, const std::string &comm) {
        // The list is per thread, so a Holder forked by the main thread does not show up among the
        // children of the worker thread being watched.
        std::string p = "/proc/self/task/" + std::to_string(tid) + "/children";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
                int pid = 0;
                // Only the first PID in the list is looked at. No child yet, a child not yet
                // renamed and a child that has just gone all fail the test here, and the loop
                // tries again.
                if (sscanf(first_line(p).c_str(), "%d", &pid) == 1 &&
                    first_line("/proc/" + std::to_string(pid) + "/comm") == comm + "\n")
                        return pid;
                sched_yield();
        }
        return 0;
}

TEST(LockGenericWithTimeout, HelperNamedFlockTakesTheLockForUs) {
        TempDir dir;
        std::string path = dir / "f";
        for (LockType type : {LOCK_TYPE_BSD, LOCK_TYPE_OFD}) {
                SCOPED_TRACE(type);
                OwnedFd fd = dir.open_file("f");
                Holder h = Holder::child(path, type, LOCK_EX);

                // Hands the worker's thread ID to the main thread before the worker blocks in the
                // lock call.
                std::promise<pid_t> tid;
                auto result = std::async(std::launch::async, [&] {
                        tid.set_value(gettid());
                        return lock_generic_with_timeout(fd.get(), type, LOCK_EX, 60 * USEC_PER_SEC);
                });
                // Seeing the helper proves that the call is under way before the holder lets go.
                // EXPECT is used so that a failure still reaches h.release(), which lets the
                // worker finish.
                EXPECT_GT(wait_for_named_child_of_thread(tid.get_future().get(), "(vx-flock)"), 0);

                h.release();
                EXPECT_EQ(result.get(), 0);
                // The helper's lock sits on our open file description: it is ours now.
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_EX | LOCK_NB), -EAGAIN);
                // The holder's child inherited a copy of this descriptor, but it has ended by now.
                // Closing ours therefore drops the last reference to the description, and the lock
                // with it.
                fd.reset();
                EXPECT_EQ(lock_in_other_process(path, type, LOCK_EX | LOCK_NB), 0);
        }
}

TEST(LockFile, ForAResourceAndReleasedByItsHolder) {
        TempDir dir;
        // Kept for comparison after the call: the lock file must get mode 0600 without the
        // process's umask being left changed.
        mode_t old_umask = vxtest::current_umask();

        LockFile f = LOCK_FILE_INIT;
        ASSERT_EQ(make_lock_file_for((dir / "file").c_str(), LOCK_EX, &f), 0);
        // The lock file sits beside the resource, with ".#" before its name and ".lck" after it:
        // "file" gives ".#file.lck".
        std::string lck = dir / ".#file.lck";
        struct stat st;
        ASSERT_EQ(stat(lck.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(vxtest::current_umask(), old_umask);
        EXPECT_EQ(f.operation, LOCK_EX);
        EXPECT_GE(f.fd, 0);
        EXPECT_GE(f.dir_fd, 0);
        // The directory descriptor is only a reference for resolving names, as its O_PATH flag
        // shows.
        EXPECT_EQ(fcntl(f.dir_fd, F_GETFL) & O_PATH, O_PATH);

        EXPECT_EQ(lock_in_other_process(lck, LOCK_TYPE_OFD, LOCK_SH | LOCK_NB), -EAGAIN);
        vxtest::run_in_child([&] {
                LockFile g = LOCK_FILE_INIT;
                EXPECT_EQ(make_lock_file_at(AT_FDCWD, lck.c_str(), LOCK_EX | LOCK_NB, &g), -EBUSY) << "another process";
                EXPECT_EQ(g.fd, -EBADF);
                EXPECT_EQ(g.path, nullptr);
        });

        // Releasing removes the file and puts the struct back to its initial state. That is why
        // the second release below finds nothing to do.
        release_lock_file(&f);
        EXPECT_FALSE(exists(lck));
        EXPECT_EQ(f.fd, -EBADF);
        EXPECT_EQ(f.dir_fd, -EBADF);
        EXPECT_EQ(f.path, nullptr);
        EXPECT_EQ(f.operation, 0);
        release_lock_file(&f);
        release_lock_file(nullptr);
}

TEST(LockFile, LastSharedHolderRemovesIt) {
        TempDir dir;
        OwnedFd dfd{open((dir / "").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_TRUE(dfd);

        // Open-file-description locks: two opens in one process are two holders.
        LockFile a = LOCK_FILE_INIT, b = LOCK_FILE_INIT;
        ASSERT_EQ(make_lock_file_at(dfd.get(), "x.lck", LOCK_SH, &a), 0);
        ASSERT_EQ(make_lock_file_at(dfd.get(), "x.lck", LOCK_SH | LOCK_NB, &b), 0);
        EXPECT_STREQ(a.path, "x.lck");

        // A holder may delete the file only when nobody else has it locked. b still has its shared
        // lock, so the file has to stay.
        release_lock_file(&a);
        EXPECT_TRUE(exists(dir / "x.lck")) << "the other holder still needs it";
        release_lock_file(&b);
        EXPECT_FALSE(exists(dir / "x.lck"));

        // A holder that waited for a lock file its holder removed opens a new one.
        ASSERT_EQ(make_lock_file_at(dfd.get(), "x.lck", LOCK_EX, &a), 0);
        auto waiter =
                std::async(std::launch::async, [&] { return make_lock_file_at(dfd.get(), "x.lck", LOCK_EX, &b); });
        // The waiter may already be blocked on the old file or may not have opened it yet. In both
        // cases it has to end up with a lock on a file that is still in the directory. The main
        // thread leaves b alone until get() returns.
        release_lock_file(&a);
        ASSERT_EQ(waiter.get(), 0);
        struct stat st;
        ASSERT_EQ(fstat(b.fd, &st), 0);
        // A deleted file that is still open has a link count of 0, so 1 shows that b did not lock
        // the removed file.
        EXPECT_EQ(st.st_nlink, 1u);
        release_lock_file(&b);
        EXPECT_FALSE(exists(dir / "x.lck"));
}

TEST(LockFile, Refusals) {
        // The output struct is handed to all the failing calls and checked once at the end, so a
        // write by any of them would show.
        vxtest::Poisoned<LockFile> f;
        EXPECT_EQ(make_lock_file_at(AT_FDCWD, "", LOCK_EX, f.put()), -EINVAL);
        // A name without a directory part gets an error of its own, distinct from the one for a
        // directory that does not exist.
        EXPECT_EQ(make_lock_file_for("file", LOCK_EX, f.put()), -EDESTADDRREQ);
        EXPECT_EQ(make_lock_file_for("/nonexistent-dir-of-test-lock-util/file", LOCK_EX, f.put()), -ENOENT);
        EXPECT_TRUE(f.untouched());
}

TEST(LockFileDeathTest, UnlockOperation) {
        LockFile f = LOCK_FILE_INIT;
        // Asking for an unlock is a programming error and aborts. The asserted expression masks
        // out LOCK_NB first, so the non-blocking forms of both lock operations pass.
        EXPECT_DEATH(make_lock_file_at(AT_FDCWD, "x", LOCK_UN, &f),
                     assertion_failed("IN_SET(operation & ~LOCK_NB, LOCK_EX, LOCK_SH)"));
}

} // namespace
