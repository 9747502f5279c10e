// Demonstrates the logging facility: logs through every target into listeners it sets up in a
// private mount namespace (journal socket, syslog socket, kernel-log FIFO, console pipe) and
// prints what each listener received.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "fd-util.h"
#include "log.h"

namespace {

// Sends the same messages through one log target after another and prints what reached each of
// four listeners. The listeners stand at the paths the logger writes to, which is possible because
// the process first moves into a mount namespace with an empty /run and /dev. Logger and listeners
// share one process and one thread: the messages are written first, then the descriptors are
// drained without waiting. Standard error serves as the console, so it is swapped for a pipe
// around each round and put back after it.
struct Listener {
        const char *name;
        OwnedFd fd;
};

// Returns a bound socket that the caller owns, or a negative errno. Datagrams keep their
// boundaries, so one read in show() yields one record.
int bind_datagram(const char *path) {
        OwnedFd fd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
        if (!fd)
                return -errno;
        // The rest of the structure is zeroed, so the copy below, which stops one byte short of
        // the array, stays terminated.
        struct sockaddr_un sa = {.sun_family = AF_UNIX};
        strncpy(sa.sun_path, path, sizeof(sa.sun_path) - 1);
        if (bind(fd.get(), reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) < 0)
                return -errno;
        return TAKE_FD(fd);
}

int make_fifo(const char *path) {
        if (mkfifo(path, 0600) < 0)
                return -errno;
        // Opened for reading and writing so that the logger's open never blocks.
        int fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd < 0 ? -errno : fd;
}

// Shows what arrived, one record per line, with line breaks and binary bytes made visible.
void show(const char *sink, int fd) {
        // Drains the descriptor. All writing is done before the call, so a poll with a timeout of
        // 0 that finds nothing means there is no more to come.
        for (;;) {
                struct pollfd p = {.fd = fd, .events = POLLIN};
                if (poll(&p, 1, 0) <= 0)
                        return;
                char buf[8192];
                ssize_t n = read(fd, buf, sizeof(buf));
                if (n <= 0)
                        return;
                std::string text;
                for (ssize_t i = 0; i < n; i++) {
                        // Unsigned, so that bytes from 0x80 up compare as 128 to 255 and not as
                        // negative numbers.
                        unsigned char c = buf[i];
                        if (c == '\n')
                                text += "\\n";
                        else if (c == '\r')
                                text += "\\r";
                        else if (c < 0x20 || c >= 0x7f) {
                                // Room for a backslash, an x, two digits and the terminator: byte
                                // 0x1b becomes \x1b.
                                char hex[5];
                                snprintf(hex, sizeof(hex), "\\x%02x", c);
                                text += hex;
                        } else
                                text += static_cast<char>(c);
                }
                printf("  %-8s received: %s\n", sink, text.c_str());
        }
}

int setup_namespace(void) {
        if (unshare(CLONE_NEWNS) < 0)
                return -errno;
        // Without this, the mounts below could propagate back to the namespace the process came
        // from.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
                return -errno;
        // Empty file systems hide the real sockets and devices, so the listeners can take their
        // paths without touching the system's own.
        for (const char *dir : {"/run", "/dev"})
                if (mount("tmpfs", dir, "tmpfs", MS_NOSUID, "mode=0755") < 0)
                        return -errno;
        if (mkdir("/run/vexmora", 0755) < 0 || mkdir("/run/vexmora/journal", 0755) < 0)
                return -errno;
        return 0;
}

} // namespace

int main(void) {
        int r = setup_namespace();
        if (r < 0) {
                fprintf(stderr, "Failed to set up a private mount namespace (run as root): %s\n", strerror(-r));
                return 1;
        }

        Listener journal{"journal", OwnedFd{bind_datagram("/run/vexmora/journal/socket")}};
        Listener syslog_l{"syslog", OwnedFd{bind_datagram("/dev/log")}};
        Listener kmsg{"kmsg", OwnedFd{make_fifo("/dev/kmsg")}};
        int console_pipe[2];
        // The pipe is created last, once the other three listeners are known to be valid. It is
        // non-blocking because the process that fills it is also the one that empties it, later.
        if (!journal.fd || !syslog_l.fd || !kmsg.fd || pipe2(console_pipe, O_CLOEXEC | O_NONBLOCK) < 0) {
                fprintf(stderr, "Failed to set up the listeners.\n");
                return 1;
        }
        Listener console{"console", OwnedFd{console_pipe[0]}};

        // The console sink is standard error: point it at the pipe while logging.
        OwnedFd saved_stderr{fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3)};
        const LogTarget targets[] = {LOG_TARGET_CONSOLE, LOG_TARGET_CONSOLE_PREFIXED, LOG_TARGET_KMSG,
                                     LOG_TARGET_SYSLOG,  LOG_TARGET_JOURNAL,          LOG_TARGET_JOURNAL_OR_KMSG};

        for (LogTarget t : targets) {
                printf("target \"%s\":\n", log_target_to_string(t));
                fflush(stdout);

                // Only the descriptor is replaced, so whatever writes to standard error now lands
                // in the pipe.
                dup2(console_pipe[1], STDERR_FILENO);
                log_set_target_and_open(t);
                log_info("Hello from the %s target.", log_target_to_string(t));
                // The line break inside the field shows how each target passes on a value that
                // spans lines.
                log_struct(LOG_NOTICE, LOG_MESSAGE("A structured record with a two-line field."),
                           "DEMO_FIELD=first line\nsecond line");
                log_close();
                dup2(saved_stderr.get(), STDERR_FILENO);

                // Every listener is drained in every round, whatever the target, so a fallback
                // becomes visible and nothing is left over for the next round.
                show(journal.name, journal.fd.get());
                show(syslog_l.name, syslog_l.fd.get());
                show(kmsg.name, kmsg.fd.get());
                show(console.name, console.fd.get());
        }

        // With the journal gone, "journal-or-kmsg" falls back to the kernel log.
        printf("target \"journal-or-kmsg\" with no journal listening:\n");
        // Closing the socket does not remove its file, so the path is unlinked as well.
        journal.fd.reset();
        unlink("/run/vexmora/journal/socket");
        log_set_target_and_open(LOG_TARGET_JOURNAL_OR_KMSG);
        // The synthetic errno supplies the text for %m without a call having failed.
        log_error_errno(SYNTHETIC_ERRNO(ENOENT), "The journal is gone: %m");
        log_close();
        show(kmsg.name, kmsg.fd.get());

        // The write end was never given to an owner, unlike the read end, so it is closed by hand.
        safe_close(console_pipe[1]);
        return 0;
}
