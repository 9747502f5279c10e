// A software TPM (swtpm) for one test, inside a sandbox's network namespace, and tpm2-tools pointed at it.
#include "swtpm.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "files.h"
#include "sandbox.h"

namespace vxtest {

namespace {

// Runs one swtpm process on the loopback address and lets the tests reach it through a device
// string or a command line. The object itself listens on the control port, one above the data
// port, and keeps that socket for its whole life. start() forks, hands the socket to swtpm as
// descriptor 3 and returns once wait_ready() has an answer. restart() is stop() followed by
// start(), so the new process gets the same socket, ports and state directory.
OwnedFd listen_tcp(int port) {
        OwnedFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (!fd)
                throw errno_error("socket");
        // Lets bind() succeed while closed connections of an earlier listener on this port are
        // still in TIME_WAIT.
        int one = 1;
        (void) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
                throw errno_error("bind 127.0.0.1:" + std::to_string(port));
        if (listen(fd.get(), 16) < 0)
                throw errno_error("listen");
        return fd;
}

} // namespace

std::string tss2_library_dir() {
        return VX_TSS2_LIBRARY_DIR;
}

std::string tss2_tool(const std::string &name) {
        return std::string(VX_TSS2_BIN_DIR) + "/" + name;
}

Swtpm::Swtpm(const std::string &state_dir, int port)
    : state_dir_(state_dir), port_(port), control_(listen_tcp(port + 1)) {
        start();
}

Swtpm::~Swtpm() {
        stop();
}

void Swtpm::start() {
        pid_t pid = fork();
        if (pid < 0)
                throw errno_error("fork");
        if (pid == 0) {
                // The control socket becomes 3; nothing else of the test's goes along.
                // dup2() onto itself would keep close-on-exec.
                if (control_.get() == 3 ? fcntl(3, F_SETFD, 0) < 0 : dup2(control_.get(), 3) < 0)
                        _exit(127);
                // Descriptors from 4 up are closed, which leaves swtpm the standard three and the
                // control socket.
                close_range(4, ~0U, 0);
                execlp("swtpm", "swtpm", "socket", "--tpm2", "--tpmstate", ("dir=" + state_dir_).c_str(), "--server",
                       ("type=tcp,port=" + std::to_string(port_)).c_str(), "--ctrl", "type=tcp,fd=3", "--flags",
                       "not-need-init", "--log", ("file=" + state_dir_ + "/swtpm.log").c_str(),
                       static_cast<char *>(nullptr));
                // Reached only when execlp() failed. _exit() skips the exit handlers and stream
                // buffers copied from the test, and the parent learns of the exit in wait_ready().
                _exit(127);
        }
        // Must be set before wait_ready(), which opens a pidfd for it.
        pid_ = pid;
        wait_ready();
}

// swtpm binds its data port before it serves the control channel (whose listening socket is ours, so connecting
// never fails): its answer to a control command says the TPM is reachable.
void Swtpm::wait_ready() {
        OwnedFd fd{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port_ + 1));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (!fd || connect(fd.get(), reinterpret_cast<sockaddr *>(&sa), sizeof sa) < 0)
                throw errno_error("connect to the swtpm control channel");

        const uint8_t get_capability[4] = {0, 0, 0, 1};
        uint8_t answer[8];
        if (write(fd.get(), get_capability, sizeof get_capability) != sizeof get_capability)
                throw errno_error("write to the swtpm control channel");
        // Should swtpm die instead, nobody would ever accept the connection: its exit ends the wait too.
        OwnedFd pidfd{static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))};
        // The child is not reaped before stop(), so a pidfd can be had even if swtpm has already
        // exited, and it then polls readable at once.
        if (!pidfd)
                throw errno_error("pidfd_open");
        size_t got = 0;
        // A stream may deliver the answer in pieces, so reading goes on until all 8 bytes are
        // there.
        while (got < sizeof answer) {
                pollfd p[] = {{.fd = fd.get(), .events = POLLIN}, {.fd = pidfd.get(), .events = POLLIN}};
                if (poll(p, 2, -1) < 0 && errno != EINTR)
                        throw errno_error("poll");
                // An exit counts only while the control connection has nothing to read, so an
                // answer that is already there is read first. After an interrupted poll() neither
                // branch sees an event and the loop polls again.
                if (!(p[0].revents & (POLLIN | POLLHUP)) && (p[1].revents & POLLIN))
                        throw std::runtime_error("swtpm exited at start; its log is in " + state_dir_);
                if (!(p[0].revents & (POLLIN | POLLHUP)))
                        continue;
                ssize_t n = read(fd.get(), answer + got, sizeof answer - got);
                if (n <= 0)
                        throw std::runtime_error("swtpm did not answer on its control channel; its log is in " +
                                                 state_dir_);
                got += static_cast<size_t>(n);
        }
}

// A pid_ of -1 means that no process runs. That makes a second call harmless, for instance in the
// destructor after restart() failed to fork; kill() with -1 would signal every process it may
// reach.
void Swtpm::stop() {
        if (pid_ < 0)
                return;
        (void) kill(pid_, SIGTERM);
        int status;
        // Waits for the real end, so that restart() does not start a second swtpm while the first
        // still holds the data port and the state.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR)
                ;
        pid_ = -1;
}

void Swtpm::restart() {
        stop();
        start();
}

std::string Swtpm::device() const {
        // Names the data port only: the swtpm TCTI looks for the control channel at the next port,
        // which is why the constructor listens on port + 1.
        return "swtpm:host=127.0.0.1,port=" + std::to_string(port_);
}

std::string Swtpm::tool(const std::string &command) const {
        // The TCTI is set for this one command and the test's own environment stays as it is. The
        // first word of command is the program's name within the tools directory.
        return run_command("TPM2TOOLS_TCTI=" + device() + " " + VX_TSS2_BIN_DIR + "/" + command);
}

} // namespace vxtest
