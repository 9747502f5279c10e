// A service process for the sandbox tests: tries each action named on its command line and writes one
// line "ACTION RESULT" per action to standard output. For an attempt the result is the errno it failed
// with, 0 when it worked; for a reading it is the value read. Built without the sanitizers, whose
// run-time would itself run into the filters under test.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/socket.h>
#include <sys/timex.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#ifndef PR_GET_MEMORY_MERGE
// The ksm action passes this to prctl(); headers that already have the name keep their own
// definition.
#define PR_GET_MEMORY_MERGE 68
#endif

namespace {

// Reads errno right after its argument was evaluated, so the system call must be the argument
// itself with nothing run in between. Positive returns count as success: attempt(personality(...))
// gives 0 whatever the previous personality was, and a refusal with EPERM gives 1.
int attempt(int r) {
        return r < 0 ? errno : 0;
}

// The errno of unshare(flag) in a child, so that the probe itself keeps its namespaces.
int unshare_in_child(int flag) {
        // unshare() would move the caller for good, so a child makes the call and hands its errno
        // back as exit status. Linux errno values fit in the eight bits an exit status has.
        pid_t pid = fork();
        if (pid < 0)
                return errno;
        // _exit() rather than exit(): the child has a copy of the parent's unflushed standard
        // output, and flushing it here would print the earlier result lines twice.
        if (pid == 0)
                _exit(unshare(flag) < 0 ? errno : 0);
        int status;
        if (waitpid(pid, &status, 0) < 0)
                return errno;
        // A child ended by a signal, as by a filter that kills, gives 255, which is no Linux errno
        // and so can't be mistaken for one.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// Takes the names used under /proc/self/ns. The -1 for any other name lets run() answer "unknown"
// without forking.
int namespace_flag(const std::string &name) {
        struct {
                const char *name;
                int flag;
        } const table[] = {
                {"cgroup", CLONE_NEWCGROUP}, {"ipc", CLONE_NEWIPC},   {"net", CLONE_NEWNET}, {"mnt", CLONE_NEWNS},
                {"pid", CLONE_NEWPID},       {"user", CLONE_NEWUSER}, {"uts", CLONE_NEWUTS}, {"time", 0x80},
        };
        for (const auto &t : table)
                if (name == t.name)
                        return t.flag;
        return -1;
}

// The lines of a file joined by ";", each with its runs of blanks made one space.
std::string all_lines(const std::string &path) {
        FILE *f = fopen(path.c_str(), "re");
        if (!f)
                return "error:" + std::to_string(errno);
        std::string out;
        char buf[4096];
        // A line of more than 4095 bytes arrives in pieces, and each piece is joined as if it were
        // a line.
        while (fgets(buf, sizeof buf, f)) {
                std::string line;
                // Blanks at the start are dropped because line is still empty, and later ones add
                // a space unless one is already there. So "  0 \t 1000  1 " becomes "0 1000 1 "
                // here, and the check below removes the single space that can be left at the end.
                for (const char *p = buf; *p && *p != '\n'; p++)
                        if (*p != ' ' && *p != '\t')
                                line += *p;
                        else if (!line.empty() && line.back() != ' ')
                                line += ' ';
                if (!line.empty() && line.back() == ' ')
                        line.pop_back();
                // The separator depends on what was gathered so far, so an empty line in the
                // middle shows as ";;" while empty lines at the start leave no trace.
                out += (out.empty() ? "" : ";") + line;
        }
        fclose(f);
        return out;
}

// How a child that makes one system call of the 32-bit ABI ends: "0", or the signal that ended it.
std::string foreign_abi_call() {
#if defined(__x86_64__)
        // The call is made in a child because a filter may answer it by killing the process, and
        // the probe still has other actions to run.
        pid_t pid = fork();
        if (pid < 0)
                return "error:" + std::to_string(errno);
        if (pid == 0) {
                // The register holds the call number on entry and the result on return. A process
                // ID is positive and an error negative, so exit status 1 means that the call came
                // back refused.
                long r = 20; // getpid() of the i386 ABI
                __asm__ volatile("int $0x80" : "+a"(r) : : "memory");
                _exit(r > 0 ? 0 : 1);
        }
        int status;
        if (waitpid(pid, &status, 0) < 0)
                return "error:" + std::to_string(errno);
        // A filter that kills with SIGSYS shows as "signal:31" on this architecture.
        return WIFSIGNALED(status) ? "signal:" + std::to_string(WTERMSIG(status)) : std::to_string(WEXITSTATUS(status));
#else
        return "unsupported";
#endif
}

std::string first_line(const std::string &path) {
        FILE *f = fopen(path.c_str(), "re");
        if (!f)
                return "error:" + std::to_string(errno);
        char buf[4096] = "";
        // Covers both an empty file and a failed read, after which the buffer's contents can't be
        // relied on; either way the result is an empty string. Unlike all_lines(), blanks inside
        // the line are kept.
        if (!fgets(buf, sizeof buf, f))
                buf[0] = 0;
        fclose(f);
        buf[strcspn(buf, "\n")] = 0;
        return buf;
}

// The value of a "Key:" line of /proc/self/status, blanks between them dropped.
std::string status_field(const std::string &key) {
        FILE *f = fopen("/proc/self/status", "re");
        if (!f)
                return "error";
        char buf[4096];
        std::string value = "missing";
        // The colon must follow the key directly, so "Seccomp" doesn't match the line
        // "Seccomp_filters:". Indexing buf at key.size() stays inside the string because strncmp()
        // has just matched that many characters. A key that isn't there leaves "missing".
        while (fgets(buf, sizeof buf, f))
                if (strncmp(buf, key.c_str(), key.size()) == 0 && buf[key.size()] == ':') {
                        const char *v = buf + key.size() + 1;
                        v += strspn(v, " \t");
                        value.assign(v, strcspn(v, "\n"));
                }
        fclose(f);
        return value;
}

// "UID;DESCRIPTION" of a special keyring ("user" or "session"), or the errno of the description.
std::string keyring(const std::string &which) {
        // Every argument other than "user" selects the session keyring.
        long id = which == "user" ? -4 /* KEY_SPEC_USER_KEYRING */ : -3 /* KEY_SPEC_SESSION_KEYRING */;
        char buf[512] = "";
        if (syscall(SYS_keyctl, 6 /* KEYCTL_DESCRIBE */, id, buf, sizeof buf - 1) < 0)
                return "error:" + std::to_string(errno);
        // type;uid;gid;perm;description
        std::string d = buf, fields[5];
        // Splits at the first four semicolons and gives the last field all the rest, so a
        // description may contain semicolons. "keyring;1000;1000;3f010000;_ses" ends the first
        // field at 7, starts the second at 8 and finally returns "1000;_ses".
        for (int i = 0, at = 0; i < 5; i++) {
                size_t end = i < 4 ? d.find(';', at) : d.size();
                if (end == std::string::npos)
                        return "malformed:" + d;
                fields[i] = d.substr(at, end - at);
                at = static_cast<int>(end) + 1;
        }
        return fields[1] + ";" + fields[4];
}

// "yes" when the session keyring holds the user keyring, "no" when not.
std::string user_keyring_linked() {
        long user = syscall(SYS_keyctl, 0 /* KEYCTL_GET_KEYRING_ID */, -4L, 0);
        int32_t serials[256];
        // The return value is the size of the keyring's contents in bytes, which can be more than
        // what fitted into serials.
        long n = syscall(SYS_keyctl, 11 /* KEYCTL_READ */, -3L, serials, sizeof serials);
        if (user < 0 || n < 0)
                return "error:" + std::to_string(errno);
        // Each serial takes 4 bytes, so n = 12 means three entries; the second bound keeps the
        // loop inside the array when the keyring holds more than 256.
        for (long i = 0; i < n / 4 && i < 256; i++)
                if (serials[i] == user)
                        return "yes";
        return "no";
}

// Makes the child cgroup name below the process's own and moves the process there: "0", or the errno
// of the step that failed.
std::string cgroup_move(const std::string &name) {
        std::string lines = all_lines("/proc/self/cgroup");
        size_t at = lines.find("0::");
        if (at == std::string::npos)
                return "missing";
        // The unified hierarchy's entry reads "0::PATH". From "1:name=x:/y;0::/a/b" this takes
        // "/a/b"; when no ";" follows, the length is huge and substr() cuts it at the end of the
        // string.
        std::string own = lines.substr(at + 3, lines.find(';', at) - at - 3);
        // The root cgroup is "/" already, so it is dropped to avoid a double slash before name.
        std::string dir = "/sys/fs/cgroup" + (own == "/" ? "" : own) + "/" + name;
        if (mkdir(dir.c_str(), 0755) < 0)
                return "mkdir:" + std::to_string(errno);
        int fd = open((dir + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
                return "open:" + std::to_string(errno);
        // Writing 0 to cgroup.procs moves the writing process. errno is saved before close(),
        // which may change it. The move lasts, so a later "cgroup" action on the same command line
        // reports the new place.
        int r = write(fd, "0", 1) < 0 ? errno : 0;
        close(fd);
        return r == 0 ? "0" : "write:" + std::to_string(r);
}

// Compares action with each known name in turn. Effects that a branch doesn't undo, such as a host
// name set or a cgroup entered, are seen by the actions after it.
std::string run(const std::string &action, const std::string &arg) {
        if (action == "chmod-suid") {
                // The file is created with a harmless mode first, so that a failure to create it
                // shows as "error:" and the plain number speaks for the chmod() alone.
                int fd = open(arg.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0)
                        return "error:" + std::to_string(errno);
                close(fd);
                return std::to_string(attempt(chmod(arg.c_str(), 04755)));
        }
        if (action == "create-sgid") {
                // O_EXCL makes sure that the mode is really used: open() ignores it for a file
                // that exists, and here such a file gives EEXIST, 17, instead of a false 0.
                int fd = open(arg.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 02755);
                if (fd >= 0)
                        close(fd);
                return std::to_string(fd < 0 ? errno : 0);
        }
        if (action == "wx-mapping") {
                void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED)
                        return std::to_string(errno);
                munmap(p, 4096);
                return "0";
        }
        if (action == "sched-fifo") {
                sched_param sp = {.sched_priority = 1};
                // The result is taken before the policy is put back, so the second call can't
                // disturb it. SCHED_OTHER demands priority 0, hence the change of sp.
                int r = attempt(sched_setscheduler(0, SCHED_FIFO, &sp));
                sp.sched_priority = 0;
                (void) sched_setscheduler(0, SCHED_OTHER, &sp);
                return std::to_string(r);
        }
        if (action == "sched-batch") {
                sched_param sp = {.sched_priority = 0};
                // Left in force on purpose of a following "sched-policy", which then reads 3,
                // SCHED_BATCH.
                return std::to_string(attempt(sched_setscheduler(0, SCHED_BATCH, &sp)));
        }
        if (action == "sched-policy")
                return std::to_string(sched_getscheduler(0));
        if (action == "keyring")
                return keyring(arg);
        if (action == "keyring-linked")
                return user_keyring_linked();
        if (action == "cgroup-move")
                return cgroup_move(arg);
        if (action == "env") {
                // A variable that is set but empty gives an empty result, distinct from "unset".
                const char *v = getenv(arg.c_str());
                return v ? v : "unset";
        }
        if (action == "owner") {
                struct stat st;
                if (stat(arg.c_str(), &st) < 0)
                        return "error:" + std::to_string(errno);
                return std::to_string(st.st_uid);
        }
        if (action == "sethostname")
                return std::to_string(attempt(sethostname(arg.c_str(), arg.size())));
        if (action == "hostname") {
                char h[256] = "";
                (void) gethostname(h, sizeof h - 1);
                return h;
        }
        if (action == "unshare") {
                int flag = namespace_flag(arg);
                return flag < 0 ? "unknown" : std::to_string(unshare_in_child(flag));
        }
        if (action == "personality") {
                int r = attempt(personality(PER_LINUX32));
                (void) personality(PER_LINUX);
                return std::to_string(r);
        }
        if (action == "adjtimex") {
                // With modes at 0 the call reads the clock's state and adjusts nothing, which
                // needs no privilege. It returns a state from 0 up, so an errno here points to
                // something that blocks the call itself.
                struct timex t = {};
                return std::to_string(attempt(adjtimex(&t)));
        }
        if (action == "clock-settime") {
                // An invalid time, past the C library's own check: the kernel refuses it before it asks for
                // the capability.
                struct timespec ts = {.tv_sec = 0, .tv_nsec = -1};
                // EINVAL, 22, thus shows that the call got as far as the kernel's check of the
                // time, and another errno that it was stopped earlier.
                return std::to_string(attempt(static_cast<int>(syscall(SYS_clock_settime, CLOCK_REALTIME, &ts))));
        }
        // Neither this nor init-module can load anything: descriptor -1 and an empty image fail
        // even for a process with the capability. The errno tells at which point the call was
        // turned down.
        if (action == "finit-module")
                return std::to_string(attempt(static_cast<int>(syscall(SYS_finit_module, -1, "", 0))));
        if (action == "init-module")
                return std::to_string(attempt(static_cast<int>(syscall(SYS_init_module, nullptr, 0UL, ""))));
        if (action == "syslog")
                return std::to_string(attempt(klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0)));
#ifdef SYS__sysctl
        if (action == "sysctl")
                return std::to_string(attempt(static_cast<int>(syscall(SYS__sysctl, nullptr))));
#endif
        if (action == "kmsg-node") {
                struct stat st;
                if (stat("/dev/kmsg", &st) < 0)
                        return "error:" + std::to_string(errno);
                // The device number shows which node is behind the path: 1:11 is the kernel log,
                // while 1:3 would be the null device put in its place.
                return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
        }
        if (action == "read-only") {
                struct statvfs sv;
                if (statvfs(arg.c_str(), &sv) < 0)
                        return "error:" + std::to_string(errno);
                return sv.f_flag & ST_RDONLY ? "yes" : "no";
        }
        if (action == "status")
                return status_field(arg);
        if (action == "line")
                return first_line(arg);
        if (action == "cgroup") {
                // The unified hierarchy's line, whatever named hierarchies the machine has besides.
                std::string lines = all_lines("/proc/self/cgroup");
                size_t at = lines.find("0::");
                return at == std::string::npos ? "missing" : lines.substr(at + 3, lines.find(';', at) - at - 3);
        }
        if (action == "lines")
                return all_lines(arg);
        if (action == "foreign-abi")
                return foreign_abi_call();
        if (action == "socket") {
                // Anything but "inet" asks for a Unix socket.
                int fd = socket(arg == "inet" ? AF_INET : AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                if (fd >= 0)
                        close(fd);
                return std::to_string(fd < 0 ? errno : 0);
        }
        if (action == "pid")
                return std::to_string(getpid());
        if (action == "ksm")
                return std::to_string(prctl(PR_GET_MEMORY_MERGE, 0, 0, 0, 0));
        if (action == "securebits")
                return std::to_string(prctl(PR_GET_SECUREBITS, 0, 0, 0, 0));
        if (action == "create") {
                // Without O_EXCL an existing file that can be opened for writing gives 0 too.
                int fd = open(arg.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd >= 0)
                        close(fd);
                return std::to_string(fd < 0 ? errno : 0);
        }
        if (action == "exists")
                return std::to_string(attempt(access(arg.c_str(), F_OK)));
        if (action == "ns") {
                struct stat st;
                if (stat(("/proc/self/ns/" + arg).c_str(), &st) < 0)
                        return "error:" + std::to_string(errno);
                // The inode number identifies the namespace: two processes that report the same
                // number share it.
                return std::to_string(st.st_ino);
        }
        return "unknown";
}

} // namespace

// Arguments: ACTION or ACTION=ARGUMENT, one per attempt or reading.
int main(int argc, char **argv) {
        for (int i = 1; i < argc; i++) {
                std::string a = argv[i];
                size_t eq = a.find('=');
                // Splits at the first "=", so "env=A=B" asks for a variable "A=B". The output line
                // repeats the whole argument, which lets a reader tell "status=NoNewPrivs" from
                // another status reading.
                std::string action = a.substr(0, eq), arg = eq == std::string::npos ? "" : a.substr(eq + 1);
                printf("%s %s\n", a.c_str(), run(action, arg).c_str());
        }
        // Output that couldn't be written fails the process, so that lost lines don't pass for a
        // clean run.
        return fflush(stdout) == 0 ? 0 : 99;
}
