// Test sandboxes: forked children in fresh namespaces whose GoogleTest results travel back over a socket.
#include "sandbox.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fd-util.h"
#include "files.h"
#include "macro.h"

#if defined(__SANITIZE_ADDRESS__)
#define VX_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VX_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef VX_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>

// The one list of leaks that are not ours to mend, for every test program: each with its reason.
extern "C" const char *__lsan_default_suppressions(void) {
        // The C library's locale loader keeps the search path it builds from $LOCPATH (newlocale()).
        return "leak:argz_add_sep\n"; // gcc's runtime names it __argz_add_sep
}
#endif

namespace vxtest {
namespace {

// Kinds of record on the result socket, child → parent.
enum class Kind : uint32_t {
        Result,    // a gtest result: value = TestPartResult::Type
        SetupSkip, // the kernel refused something the sandbox needs
        SetupFail, // setting the sandbox up failed
        UserNs,    // the supervisor entered a user namespace and waits for its maps
        BodyPid,   // value = pid of the body's process, as the parent sees it
        Status,    // value = wait status of the body's process
};

struct Header {
        uint32_t kind;
        int32_t value;
        int32_t line;
        uint32_t file_len;
};

constexpr size_t kMaxText = 64 * 1024;
constexpr size_t kMaxRecord = sizeof(Header) + 4096 + kMaxText;

// Exit status of a child that could not forward some of its results.
constexpr int kLostResultsStatus = 111;

// The child's end of the result socket. Identified by inode too, so that a body which closed it and reused the
// number does not get our records written into its own descriptor.
struct Channel {
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
        bool lost = false;
};
Channel channel;

// File systems the current sandbox mounted for itself, and directories of the host's it was given as its own
// (the private /var/tmp).
std::vector<dev_t> private_devs;
std::vector<std::pair<dev_t, ino_t>> private_dirs;

void check(int r, const std::string &what) {
        if (r < 0)
                throw errno_error(what);
}

struct SetupSkip : std::runtime_error {
        using std::runtime_error::runtime_error;
};

// Says on standard error that a forked process of the current test did something: with neither allocation nor
// stdio, as a process forked while other threads ran may find their locks taken for good, and without UBSan's
// check of the object's type, which needs a descriptor the process may no longer have.
__attribute__((no_sanitize("vptr"))) void note_child(const char *what) {
        const testing::TestInfo *t = testing::UnitTest::GetInstance()->current_test_info();
        char line[512];
        int n = snprintf(line, sizeof line, "vxtest: a forked process of %s.%s %s\n", t ? t->test_suite_name() : "no",
                         t ? t->name() : "test", what);
        if (n > 0)
                (void) !write(STDERR_FILENO, line, std::min<size_t>(n, sizeof line - 1));
}

#ifdef VX_TEST_LEAK_CHECK
// Set in a child forked while other threads ran: they may have held the sanitizer's locks at the fork, and its
// leak checker would then wait for them forever. Every fork of the program notes it (pthread_atfork below), the
// tests' own as well as the harness's.
bool forked_while_threaded = false;
unsigned threads_at_fork = 1;

unsigned thread_count() {
        unsigned threads = 0;
        if (FILE *f = fopen("/proc/self/status", "re")) {
                char line[256];
                while (fgets(line, sizeof line, f))
                        if (sscanf(line, "Threads: %u", &threads) == 1)
                                break;
                fclose(f);
        }
        return threads;
}

// Why the leak checker cannot run in this forked process, or nullptr when it can. It stops our threads from a
// helper process through /proc/<pid>/task: a process that hid /proc, left one of another PID namespace, made
// one for its children (where the helper would start) or used up its descriptors would make it die instead. Under a
// seccomp filter it may have its own calls refused or be killed (it hangs then), and after a fork from a process with
// other threads it may wait forever for a lock one of them held.
const char *leak_check_impossible() {
        char self[32], link[32];
        snprintf(self, sizeof self, "%d", static_cast<int>(getpid()));
        ssize_t n = readlink("/proc/self", link, sizeof link - 1);
        if (n < 0 || static_cast<size_t>(n) != strlen(self) || memcmp(link, self, n) != 0)
                return "its /proc is not its PID namespace's";
        int probe[2];
        if (pipe2(probe, O_CLOEXEC) < 0)
                return "it has no descriptor left";
        close(probe[0]);
        close(probe[1]);
        // Opened, not just looked at: a security module may refuse the opening alone (a unit's file-system
        // restriction).
        int task = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (task < 0)
                return "its /proc/self/task cannot be opened";
        close(task);
        // The checker's helper, a process of its own, would start in that namespace, from where it cannot reach us.
        char ns[64], for_children[64];
        ssize_t a = readlink("/proc/self/ns/pid", ns, sizeof ns);
        ssize_t b = readlink("/proc/self/ns/pid_for_children", for_children, sizeof for_children);
        if (a < 0 || b < 0 || a != b || memcmp(ns, for_children, a) != 0)
                return "it made a PID namespace for its children";
        if (prctl(PR_GET_SECCOMP, 0, 0, 0, 0) != 0)
                return "it runs under a seccomp filter";
        if (forked_while_threaded)
                return "it was forked while other threads ran";
        return nullptr;
}

// How many processes the tests forked themselves found leaks in exit_child(), counted in memory they all share,
// and the process that fails at its exit when any did, whatever its tests made of those processes' statuses.
struct ChildLeaks {
        pid_t owner;
        std::atomic<int> leaked;
};
ChildLeaks *child_leaks = [] {
        void *mem = mmap(nullptr, sizeof(ChildLeaks), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
                return static_cast<ChildLeaks *>(nullptr);
        auto *c = new (mem) ChildLeaks{getpid(), {0}};
        pthread_atfork([] { threads_at_fork = thread_count(); }, nullptr,
                       [] { forked_while_threaded = threads_at_fork > 1; });
        atexit([] {
                if (getpid() != child_leaks->owner || child_leaks->leaked == 0)
                        return;
                fflush(nullptr);
                fprintf(stderr,
                        "vxtest: %d of the processes its tests forked leaked memory (reports above): the "
                        "program fails\n",
                        child_leaks->leaked.load());
                _exit(1);
        });
        return c;
}();
#endif

// Whether the sanitizer build finds memory leaked by this forked process; false in other builds, and where
// the check cannot run, which the process then says on standard error.
bool child_leaked() {
#ifdef VX_TEST_LEAK_CHECK
        if (const char *why = leak_check_impossible()) {
                char what[128];
                snprintf(what, sizeof what, "is not checked for leaks: %s", why);
                note_child(what);
                return false;
        }
        return __lsan_do_recoverable_leak_check() != 0;
#else
        return false;
#endif
}

bool send_record(Kind kind, int value, int line = -1, const char *file = nullptr, std::string_view text = {}) {
        std::string_view f = file ? file : "";
        f = f.substr(0, 4096);
        text = text.substr(0, kMaxText);
        Header h = {static_cast<uint32_t>(kind), value, line, static_cast<uint32_t>(f.size())};
        std::string buf(reinterpret_cast<const char *>(&h), sizeof h);
        buf.append(f);
        buf.append(text);

        struct stat st;
        if (channel.fd < 0 || fstat(channel.fd, &st) < 0 || st.st_dev != channel.dev || st.st_ino != channel.ino)
                return false;
        for (;;) {
                if (send(channel.fd, buf.data(), buf.size(), MSG_NOSIGNAL) >= 0)
                        return true;
                if (errno != EINTR)
                        return false;
        }
}

void set_channel(int fd) {
        struct stat st;
        if (fstat(fd, &st) < 0)
                _exit(kLostResultsStatus);
        channel = {fd, st.st_dev, st.st_ino, false};
}

// Forwards each result to the parent instead of recording it here. Two are installed: one for the current thread
// (which takes precedence over anything the parent had installed, such as EXPECT_NONFATAL_FAILURE's), one for all
// other threads.
class ForwardingReporter : public testing::ScopedFakeTestPartResultReporter {
      public:
        explicit ForwardingReporter(InterceptMode mode) : ScopedFakeTestPartResultReporter(mode, &unused) {}
        void ReportTestPartResult(const testing::TestPartResult &r) override {
                if (send_record(Kind::Result, r.type(), r.line_number(), r.file_name(), r.message()))
                        return;
                channel.lost = true;
                fprintf(stderr, "%s:%d: result lost by the forked test process: %s\n",
                        r.file_name() ? r.file_name() : "unknown file", r.line_number(), r.message());
        }

      private:
        static inline testing::TestPartResultArray unused;
};

void install_forwarding(int fd) {
        set_channel(fd);
        // Never destroyed: the process ends with _exit, and forks of the body inherit them.
        new ForwardingReporter(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS);
        new ForwardingReporter(testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD);
}

[[noreturn]] void finish_child() {
        // _exit() skips LeakSanitizer's check at exit: run it here, where a leak still fails the test.
        if (child_leaked())
                ADD_FAILURE() << "LeakSanitizer found leaks in the forked test process (its report is on stderr)";
        fflush(nullptr);
        _exit(channel.lost ? kLostResultsStatus : 0);
}

template <class F>
void run_guarded(const F &f, Location where) {
        try {
                f();
        } catch (const std::exception &e) {
                GTEST_MESSAGE_AT_(where.file, where.line,
                                  ("uncaught exception in forked test process: " + std::string(e.what())).c_str(),
                                  testing::TestPartResult::kFatalFailure);
        } catch (...) {
                GTEST_MESSAGE_AT_(where.file, where.line, "uncaught exception of unknown type in forked test process",
                                  testing::TestPartResult::kFatalFailure);
        }
}

std::string parent_of(const std::string &path) {
        size_t slash = path.find_last_of('/');
        if (slash == std::string::npos)
                return ".";
        return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates target as a directory or an empty file, unless it exists; refuses to change the host's file systems.
void make_target(const std::string &target, bool directory) {
        struct stat st;
        if (stat(target.c_str(), &st) >= 0)
                return;
        if (!path_is_sandbox_private(target))
                throw std::system_error(EPERM, std::generic_category(),
                                        "refusing to create " + target +
                                                " outside the sandbox's own file systems (it would change the "
                                                "host); bind a directory there or use pivot_root");
        if (directory) {
                make_dirs(target);
                return;
        }
        make_dirs(parent_of(target));
        OwnedFd fd{open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644)};
        if (!fd)
                throw errno_error("create " + target);
}

std::string fd_path(int fd) {
        return "/proc/self/fd/" + std::to_string(fd);
}

void bind_fd(int fd, const std::string &target) {
        struct stat st;
        check(fstat(fd, &st), "stat bind source for " + target);
        make_target(target, S_ISDIR(st.st_mode));
        check(mount(fd_path(fd).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), "bind-mount " + target);
}

void mount_scratch_tmpfs(const std::string &where, const char *mode, bool record = true) {
        check(mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID, mode), "mount tmpfs on " + where);
        struct stat st;
        check(stat(where.c_str(), &st), "stat " + where);
        if (record)
                private_devs.push_back(st.st_dev);
}

OwnedFd open_path(const std::string &path) {
        OwnedFd fd{open(path.c_str(), O_PATH | O_CLOEXEC)};
        if (!fd)
                throw errno_error("open " + path);
        return fd;
}

void loopback_up() {
        OwnedFd s{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
        if (!s)
                throw errno_error("socket for loopback");
        struct ifreq ifr = {};
        strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
        check(ioctl(s.get(), SIOCGIFFLAGS, &ifr), "get loopback flags");
        ifr.ifr_flags |= IFF_UP;
        check(ioctl(s.get(), SIOCSIFFLAGS, &ifr), "bring loopback up");
}

void setup_dev(const std::string &dev, const std::vector<std::pair<std::string, OwnedFd>> &nodes) {
        make_dirs(dev);
        mount_scratch_tmpfs(dev, "mode=0755");
        for (const auto &[name, fd] : nodes)
                bind_fd(fd.get(), dev + "/" + name);
        make_dirs(dev + "/pts");
        check(mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
                    "newinstance,ptmxmode=0666,mode=0620"),
              "mount devpts");
        check(symlink("pts/ptmx", (dev + "/ptmx").c_str()), "symlink ptmx");
        check(symlink("/proc/self/fd", (dev + "/fd").c_str()), "symlink fd");
        const char *std_names[] = {"stdin", "stdout", "stderr"};
        for (int i = 0; i < 3; i++)
                check(symlink(("/proc/self/fd/" + std::to_string(i)).c_str(), (dev + "/" + std_names[i]).c_str()),
                      "symlink std stream");
}

// The host directories a sandbox is made of: the scratch root, below the host's /tmp (a private /tmp hides it
// and takes its name), and what becomes its /var/tmp (none after pivot_root, which hides the host's).
struct Scratch {
        std::string root, var_tmp;
};

// Mounts the sandbox's file systems; fills in the scratch root as the body will see it and the host trees.
void setup_mounts(const SandboxOptions &o, const Scratch &scratch_dirs, Sandbox &ret) {
        const std::string &scratch = scratch_dirs.root;
        for (const auto &[a, b] : o.binds)
                if (!b.starts_with('/'))
                        throw std::invalid_argument("bind target is not an absolute path: " + b);
        for (const auto &[a, b] : o.files)
                if (!a.starts_with('/'))
                        throw std::invalid_argument("file path is not absolute: " + a);
        check(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), "make / private");

        // Sources first: the mounts below may hide them (a host /tmp under a private one).
        std::vector<OwnedFd> bind_sources;
        for (const auto &[source, target] : o.binds)
                bind_sources.push_back(open_path(source));
        std::vector<std::pair<std::string, OwnedFd>> dev_nodes;
        if (o.private_dev)
                for (const char *name : {"null", "zero", "full", "random", "urandom", "tty"})
                        dev_nodes.emplace_back(name, open_path(std::string("/dev/") + name));
        OwnedFd host_proc;
        if (o.pivot_root && !o.pid_ns)
                host_proc = open_path("/proc");
        OwnedFd var_tmp;
        if (!scratch_dirs.var_tmp.empty())
                var_tmp = open_path(scratch_dirs.var_tmp);

        // A checkout or build below /tmp or /var/tmp comes back at its path: the test programs load the library
        // and run the build's programs from there.
        std::vector<std::pair<std::string, OwnedFd>> trees;
        for (std::string dir : {VX_TEST_SOURCE_DIR, VX_TEST_BINARY_DIR}) {
                bool bind_back = o.trees && ((!o.pivot_root && o.private_tmp && dir.starts_with("/tmp/")) ||
                                             (var_tmp && dir.starts_with("/var/tmp/")));
                bool inside = std::any_of(trees.begin(), trees.end(),
                                          [&](const auto &t) { return dir.starts_with(t.first + "/"); });
                if (bind_back && !inside) {
                        OwnedFd fd = open_path(dir);
                        trees.emplace_back(std::move(dir), std::move(fd));
                }
        }
        auto bind_trees = [&](const char *below) {
                for (const auto &[path, fd] : trees)
                        if (path.starts_with(below)) {
                                bind_fd(fd.get(), path);
                                ret.host_trees.push_back(path);
                        }
        };

        if (!o.pivot_root && o.private_tmp) {
                mount_scratch_tmpfs("/tmp", "mode=1777");
                make_dirs(scratch);
                bind_trees("/tmp/");
        }
        // What lands in /var/tmp (a private-tmp unit's half there, the disk-backed scratch of some tests) goes
        // to a directory of the sandbox's own, which the parent removes afterwards.
        if (var_tmp) {
                check(mount(fd_path(var_tmp.get()).c_str(), "/var/tmp", nullptr, MS_BIND | MS_REC, nullptr),
                      "bind-mount /var/tmp");
                struct stat st;
                check(stat("/var/tmp", &st), "stat /var/tmp");
                private_dirs.emplace_back(st.st_dev, st.st_ino);
                bind_trees("/var/tmp/");
        }
        mount_scratch_tmpfs(scratch, "mode=0755");
        std::string base = o.pivot_root ? scratch : "";

        if (o.pid_ns) {
                make_dirs(base + "/proc");
                if (mount("proc", (base + "/proc").c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) < 0) {
                        if (errno == EPERM && o.user_ns)
                                throw SetupSkip("the kernel refuses to mount /proc in a user namespace");
                        throw errno_error("mount /proc");
                }
        } else if (host_proc)
                bind_fd(host_proc.get(), base + "/proc");
        if (o.pivot_root && o.private_tmp) {
                make_dirs(base + "/tmp");
                mount_scratch_tmpfs(base + "/tmp", "mode=1777");
        }
        if (o.private_run) {
                make_dirs(base + "/run");
                mount_scratch_tmpfs(base + "/run", "mode=0755");
        }
        if (o.private_dev)
                setup_dev(base + "/dev", dev_nodes);

        for (size_t i = 0; i < o.binds.size(); i++)
                bind_fd(bind_sources[i].get(), base + o.binds[i].second);

        if (!o.files.empty()) {
                // The contents live on a tmpfs that is detached once bound: only the bind mounts keep it.
                std::string staging = scratch + "/.vxtest-files";
                make_dirs(staging);
                mount_scratch_tmpfs(staging, "mode=0755", false);
                for (size_t i = 0; i < o.files.size(); i++) {
                        std::string content_path = staging + "/" + std::to_string(i);
                        write_file(content_path, o.files[i].second);
                        std::string target = base + o.files[i].first;
                        make_target(target, false);
                        check(mount(content_path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr),
                              "bind-mount " + o.files[i].first);
                }
                check(umount2(staging.c_str(), MNT_DETACH), "detach file staging");
                rmdir(staging.c_str());
        }

        if (o.net_ns)
                loopback_up();

        if (!o.pivot_root) {
                ret.root = scratch;
                return;
        }
        check(chdir(scratch.c_str()), "chdir to scratch root");
        check(syscall(SYS_pivot_root, ".", "."), "pivot_root");
        check(umount2(".", MNT_DETACH), "detach old root");
        check(chdir("/"), "chdir /");
        ret.root = "/";
}

[[noreturn]] void body_main(const SandboxOptions &opts, int sock, const Scratch &scratch,
                            const std::function<void(Sandbox &)> &body, Location where) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        install_forwarding(sock);

        Sandbox sandbox;
        try {
                setup_mounts(opts, scratch, sandbox);
        } catch (const SetupSkip &e) {
                send_record(Kind::SetupSkip, 0, -1, nullptr, e.what());
                _exit(0);
        } catch (const std::exception &e) {
                send_record(Kind::SetupFail, 0, -1, nullptr, std::string("setting up the sandbox: ") + e.what());
                _exit(0);
        }
        run_guarded([&] { body(sandbox); }, where);
        finish_child();
}

// In a forked child: dies with the parent from now on, and at once should it be gone already. The parent is
// watched through its pidfd, since a child that is PID 1 of a new PID namespace sees no parent PID at all.
void follow_parent(OwnedFd &parent) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        struct pollfd p = {parent.get(), POLLIN, 0};
        int n;
        do
                n = poll(&p, 1, 0);
        while (n < 0 && errno == EINTR);
        if (n != 0)
                _exit(0);
        parent.reset();
}

bool kernel_refuses(int error) {
        return IN_SET(error, EPERM, EINVAL, ENOSPC, EUSERS, ENOSYS);
}

void report_unshare_error(const char *what) {
        std::string text = std::string("the kernel refuses ") + what + ": " + strerror(errno);
        send_record(kernel_refuses(errno) ? Kind::SetupSkip : Kind::SetupFail, 0, -1, nullptr, text);
}

// The supervisor: enters the namespaces, forks the body (PID 1 of a new PID namespace unshares only for
// children), and reports how the body ended.
[[noreturn]] void supervisor_main(const SandboxOptions &opts, OwnedFd &parent, int sock, int sync_fd,
                                  const Scratch &scratch, const std::function<void(Sandbox &)> &body, Location where) {
        setpgid(0, 0);
        follow_parent(parent);
        set_channel(sock);

        if (opts.user_ns) {
                if (unshare(CLONE_NEWUSER) < 0) {
                        report_unshare_error("a user namespace");
                        _exit(0);
                }
                // The parent writes the maps: it holds CAP_SETUID in the namespace above ours.
                send_record(Kind::UserNs, 0);
                char ok = 0;
                while (read(sync_fd, &ok, 1) < 0 && errno == EINTR)
                        ;
                if (ok != '1')
                        _exit(0);
        }
        int flags = CLONE_NEWNS | (opts.pid_ns ? CLONE_NEWPID : 0) | (opts.net_ns ? CLONE_NEWNET : 0) |
                    (opts.uts_ns ? CLONE_NEWUTS : 0);
        if (unshare(flags) < 0) {
                report_unshare_error("the namespaces");
                _exit(0);
        }

        pid_t pid = fork();
        if (pid < 0) {
                send_record(Kind::SetupFail, 0, -1, nullptr, std::string("fork: ") + strerror(errno));
                _exit(0);
        }
        if (pid == 0)
                body_main(opts, sock, scratch, body, where);
        send_record(Kind::BodyPid, pid);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0)
                if (errno != EINTR)
                        _exit(kLostResultsStatus);
        send_record(Kind::Status, status);
        _exit(0);
}

void fail_at(Location where, const std::string &text) {
        GTEST_MESSAGE_AT_(where.file, where.line, text.c_str(), testing::TestPartResult::kNonFatalFailure);
}

std::string describe_status(int status) {
        if (WIFEXITED(status)) {
                std::string s = "exited with status " + std::to_string(WEXITSTATUS(status));
                if (WEXITSTATUS(status) == kLostResultsStatus)
                        s += " (results were lost: see its standard error)";
                return s;
        }
        if (WIFSIGNALED(status))
                return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) +
                       ")" + (WCOREDUMP(status) ? ", core dumped" : "");
        return "ended with wait status " + std::to_string(status);
}

bool write_id_maps(pid_t pid) {
        for (const char *file : {"uid_map", "gid_map"}) {
                std::string path = "/proc/" + std::to_string(pid) + "/" + file;
                OwnedFd fd{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
                static const char map[] = "0 0 4294967295\n";
                if (!fd || write(fd.get(), map, sizeof map - 1) != (ssize_t) (sizeof map - 1))
                        return false;
        }
        return true;
}

// Parent side: collects the child's records until it ends or the time runs out.
class Supervision {
      public:
        Supervision(pid_t pid, OwnedFd sock, OwnedFd sync, std::chrono::milliseconds timeout, Location where)
            : pid_(pid), sock_(std::move(sock)), sync_(std::move(sync)), timeout_(timeout), where_(where) {}

        // Returns the wait status of the process forked by the caller.
        std::optional<int> run() {
                OwnedFd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))};
                if (!pidfd) {
                        fail_at(where_, std::string("pidfd_open: ") + strerror(errno));
                        kill_tree();
                } else
                        collect(pidfd.get());
                kill(-pid_, SIGKILL); // leftovers of the tree; the group id stays ours until we reap pid_
                int status = 0;
                while (waitpid(pid_, &status, 0) < 0)
                        if (errno != EINTR) {
                                fail_at(where_, std::string("waitpid: ") + strerror(errno));
                                return std::nullopt;
                        }
                if (timed_out_)
                        return std::nullopt;
                return status;
        }

        bool setup_reported() const { return setup_reported_; }
        std::optional<int> body_status() const { return body_status_; }

      private:
        void collect(int pidfd) {
                auto deadline = std::chrono::steady_clock::now() + timeout_;
                for (;;) {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now());
                        if (left.count() <= 0) {
                                timed_out_ = true;
                                kill_tree();
                                fail_at(where_, "forked test process timed out after " +
                                                        std::to_string(timeout_.count()) + " ms and was killed");
                                return;
                        }
                        struct pollfd p[2] = {{sock_.get(), POLLIN, 0}, {pidfd, POLLIN, 0}};
                        int n = poll(p, 2, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
                        if (n < 0 && errno != EINTR) {
                                fail_at(where_, std::string("poll: ") + strerror(errno));
                                kill_tree();
                                return;
                        }
                        if (n <= 0)
                                continue;
                        if (p[0].revents && !receive(0))
                                sock_.reset(); // every writer is gone
                        if (p[1].revents) {
                                // Records sent before the exit are queued already.
                                while (sock_ && receive(MSG_DONTWAIT))
                                        ;
                                return;
                        }
                }
        }

        bool receive(int flags) {
                std::string buf(kMaxRecord, '\0');
                ssize_t n;
                do
                        n = recv(sock_.get(), buf.data(), buf.size(), flags);
                while (n < 0 && errno == EINTR);
                if (n <= 0)
                        return false;
                if (static_cast<size_t>(n) < sizeof(Header))
                        return true;
                Header h;
                memcpy(&h, buf.data(), sizeof h);
                size_t file_len = std::min<size_t>(h.file_len, n - sizeof h);
                std::string file = buf.substr(sizeof h, file_len);
                std::string text = buf.substr(sizeof h + file_len, n - sizeof h - file_len);
                handle(static_cast<Kind>(h.kind), h.value, h.line, file, text);
                return true;
        }

        void handle(Kind kind, int value, int line, const std::string &file, const std::string &text) {
                switch (kind) {
                case Kind::Result:
                        if (value == testing::TestPartResult::kSuccess)
                                return;
                        GTEST_MESSAGE_AT_(file.empty() ? nullptr : file.c_str(), line, text.c_str(),
                                          static_cast<testing::TestPartResult::Type>(value));
                        return;
                case Kind::SetupSkip:
                        setup_reported_ = true;
                        GTEST_MESSAGE_AT_(where_.file, where_.line, text.c_str(), testing::TestPartResult::kSkip);
                        return;
                case Kind::SetupFail:
                        setup_reported_ = true;
                        fail_at(where_, text);
                        return;
                case Kind::UserNs: {
                        bool ok = write_id_maps(pid_);
                        if (!ok) {
                                setup_reported_ = true;
                                std::string t = std::string("cannot map the user namespace: ") + strerror(errno);
                                GTEST_MESSAGE_AT_(where_.file, where_.line, t.c_str(), testing::TestPartResult::kSkip);
                        }
                        char c = ok ? '1' : '0';
                        if (write(sync_.get(), &c, 1) != 1)
                                kill_tree();
                        return;
                }
                case Kind::BodyPid:
                        body_pid_ = value;
                        return;
                case Kind::Status:
                        body_status_ = value;
                        return;
                }
        }

        void kill_tree() {
                // With a PID namespace, the body's death takes every process in it along.
                if (body_pid_ > 0)
                        kill(body_pid_, SIGKILL);
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
        }

        pid_t pid_;
        OwnedFd sock_, sync_;
        std::chrono::milliseconds timeout_;
        Location where_;
        pid_t body_pid_ = 0;
        std::optional<int> body_status_;
        bool setup_reported_ = false;
        bool timed_out_ = false;
};

struct Channels {
        OwnedFd parent_sock, child_sock, sync_read, sync_write;
        OwnedFd parent; // a pidfd of the forking process, for the child's check that it still lives
};

Channels make_channels() {
        int sv[2], pp[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) < 0)
                throw errno_error("socketpair");
        Channels c;
        c.parent_sock.reset(sv[0]);
        c.child_sock.reset(sv[1]);
        if (pipe2(pp, O_CLOEXEC) < 0)
                throw errno_error("pipe2");
        c.sync_read.reset(pp[0]);
        c.sync_write.reset(pp[1]);
        c.parent.reset(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
        if (!c.parent)
                throw errno_error("pidfd_open");
        return c;
}

} // namespace

bool path_is_sandbox_private(const std::string &path) {
        if ((private_devs.empty() && private_dirs.empty()) || path.empty() || path[0] != '/')
                return false;
        std::string p = path;
        struct stat st;
        while (stat(p.c_str(), &st) < 0) {
                if (errno != ENOENT)
                        return false;
                p = parent_of(p);
        }
        if (std::find(private_devs.begin(), private_devs.end(), st.st_dev) != private_devs.end())
                return true;
        // Or below a private directory on the host's file system, as long as no other file system comes between.
        for (dev_t dev = st.st_dev;; p = parent_of(p)) {
                if (stat(p.c_str(), &st) < 0 || st.st_dev != dev)
                        return false;
                if (std::find(private_dirs.begin(), private_dirs.end(), std::pair{st.st_dev, st.st_ino}) !=
                    private_dirs.end())
                        return true;
                if (p == "/")
                        return false;
        }
}

void bind_mount(const std::string &source, const std::string &target) {
        OwnedFd fd = open_path(source);
        bind_fd(fd.get(), target);
}

bool install_stub_program(const std::string &path, const std::string &content) {
        size_t slash = path.rfind('/');
        std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
        std::string stub = "/tmp/stub-" + name;
        write_file(stub, content, 0755);
        if (!exists(path)) {
                std::string changes = "/tmp/overlay-" + name;
                make_dirs(changes + "/upper");
                make_dirs(changes + "/work");
                std::string options =
                        "lowerdir=" + dir + ",upperdir=" + changes + "/upper,workdir=" + changes + "/work";
                if (mount("overlay", dir.c_str(), "overlay", 0, options.c_str()) < 0)
                        return false;
                write_file(path, "", 0755);
        }
        bind_mount(stub, path);
        return true;
}

void mount_tmpfs(const std::string &path) {
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "mode=0755"), 0) << path << ": " << strerror(errno);
}

void mkdir_mount_tmpfs(const std::string &path) {
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
        mount_tmpfs(path);
}

void bind_mount_plain(const std::string &source, const std::string &target) {
        ASSERT_EQ(mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0)
                << source << " → " << target << ": " << strerror(errno);
}

void run_in_sandbox(const SandboxOptions &opts, const std::function<void(Sandbox &)> &body, Location where) {
        Scratch scratch{"/tmp/vxtest-XXXXXX", ""};
        if (!mkdtemp(scratch.root.data())) {
                fail_at(where, std::string("mkdtemp: ") + strerror(errno));
                return;
        }
        ScopeGuard remove_scratch([&] { rmdir(scratch.root.c_str()); });
        if (!opts.pivot_root) {
                std::string t = "/var/tmp/vxtest-XXXXXX";
                if (!mkdtemp(t.data()) || chmod(t.c_str(), 01777) < 0) {
                        fail_at(where, "a private /var/tmp at " + t + ": " + strerror(errno));
                        return;
                }
                scratch.var_tmp = t;
        }
        // The body's processes are gone by then, and its mounts with its namespace: only the directory's
        // own contents are removed.
        ScopeGuard remove_var_tmp([&] {
                std::error_code ignored;
                if (!scratch.var_tmp.empty())
                        std::filesystem::remove_all(scratch.var_tmp, ignored);
        });

        Channels c;
        try {
                c = make_channels();
        } catch (const std::exception &e) {
                fail_at(where, e.what());
                return;
        }
        fflush(nullptr); // or the child would write our buffered output again
        pid_t pid = fork();
        if (pid < 0) {
                fail_at(where, std::string("fork: ") + strerror(errno));
                return;
        }
        if (pid == 0) {
                c.parent_sock.reset();
                c.sync_write.reset();
                supervisor_main(opts, c.parent, c.child_sock.get(), c.sync_read.get(), scratch, body, where);
        }
        setpgid(pid, pid);
        c.child_sock.reset();
        c.sync_read.reset();
        c.parent.reset();

        Supervision s(pid, std::move(c.parent_sock), std::move(c.sync_write), opts.timeout, where);
        std::optional<int> status = s.run();
        if (!status)
                return;
        if (*status != 0) {
                fail_at(where, "sandbox supervisor " + describe_status(*status));
                return;
        }
        if (s.setup_reported())
                return;
        if (!s.body_status()) {
                fail_at(where, "sandbox supervisor ended without the body's status");
                return;
        }
        if (*s.body_status() != 0)
                fail_at(where, "sandboxed test process " + describe_status(*s.body_status()));
}

void run_in_private_tmp(const std::function<void()> &body, Location where) {
        SandboxOptions o;
        o.pid_ns = false;
        run_in_sandbox(
                o,
                [&](Sandbox &) {
                        ASSERT_EQ(chdir("/tmp"), 0) << strerror(errno);
                        body();
                },
                where);
}

void run_in_child(const std::function<void()> &fn, std::chrono::milliseconds timeout, Location where) {
        Channels c;
        try {
                c = make_channels();
        } catch (const std::exception &e) {
                fail_at(where, e.what());
                return;
        }
        fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
                fail_at(where, std::string("fork: ") + strerror(errno));
                return;
        }
        if (pid == 0) {
                setpgid(0, 0);
                follow_parent(c.parent);
                c.parent_sock.reset();
                install_forwarding(c.child_sock.get());
                run_guarded(fn, where);
                finish_child();
        }
        setpgid(pid, pid);
        c.child_sock.reset();
        c.parent.reset();

        Supervision s(pid, std::move(c.parent_sock), std::move(c.sync_write), timeout, where);
        std::optional<int> status = s.run();
        if (status && *status != 0)
                fail_at(where, "forked test process " + describe_status(*status));
}

std::string in_fork(const std::function<std::string()> &fn) {
        constexpr size_t size = 4096;
        void *mem = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (mem == MAP_FAILED)
                throw errno_error("mmap");
        ScopeGuard unmap{[&] { munmap(mem, size); }};
        char *text = static_cast<char *>(mem);
        snprintf(text, size, "forked process ended without an answer");

        pid_t pid = fork();
        if (pid < 0)
                throw errno_error("fork");
        if (pid == 0) {
                std::string r;
                try {
                        r = fn();
                } catch (const std::exception &e) {
                        r = std::string("exception: ") + e.what();
                }
                if (r.empty() && child_leaked())
                        r = "LeakSanitizer found leaks in the forked process (its report is on stderr)";
                snprintf(text, size, "%s", r.c_str());
                _exit(0);
        }

        int status;
        while (waitpid(pid, &status, 0) < 0)
                if (errno != EINTR)
                        throw errno_error("waitpid");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                return "forked process died, wait status " + std::to_string(status);
        return text;
}

void exit_child(int status) {
        if (child_leaked()) {
                note_child("leaked memory (LeakSanitizer's report is above)");
#ifdef VX_TEST_LEAK_CHECK
                if (child_leaks)
                        child_leaks->leaked++;
#endif
                status = kChildLeakedStatus;
        }
        _exit(status);
}

std::string run_command(const std::string &cmd, int *status) {
        FILE *p = popen(cmd.c_str(), "re");
        if (!p)
                throw errno_error("popen " + cmd);
        std::string out;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
                out.append(buf, n);
        int st = pclose(p);
        if (status)
                *status = st;
        else if (st != 0)
                throw std::runtime_error(cmd + " failed with status " + std::to_string(st) + ":\n" + out);
        return out;
}

} // namespace vxtest
