// Fuzz target for the parameters of the manager's varlink methods: any JSON object goes through the
// dispatch tables of the user database and managed-OOM methods; each call is answered, the connection
// ends and no subscription outlives it.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "fd-util.h"
#include "log.h"
#include "manager-bus.h"
#include "manager.h"
#include "pidref.h"
#include "socket-util.h"
#include "unit.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

namespace {

constexpr const char *kMethods[] = {
        "io.vexmora.UserDatabase.GetUserRecord",
        "io.vexmora.UserDatabase.GetGroupRecord",
        "io.vexmora.UserDatabase.GetMemberships",
        "io.vexmora.ManagedOOM.SubscribeManagedOOMCGroups",
};

const UnitVTable fuzz_vtable = {
        .object_size = sizeof(Unit),
};

Manager *manager;
int maker = -EBADF; // asks the helper for a connected pair and receives it

// The helper makes each connection, so that the manager's peer is the helper (in memwardd's unit) and
// not the manager itself: the subscription then gets past its peer check to its parameters.
pid_t start_pair_maker(void) {
        int control[2];
        assert_se(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) == 0);
        pid_t pid = fork();
        assert_se(pid >= 0);
        if (pid == 0) {
                (void) prctl(PR_SET_PDEATHSIG, SIGKILL);
                close(control[0]);
                char c;
                while (read(control[1], &c, 1) == 1) {
                        int pair[2];
                        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0 ||
                            send_many_fds_iov_sa(control[1], pair, 2, nullptr, 0, nullptr, 0, 0) < 0)
                                _exit(EXIT_FAILURE);
                        close(pair[0]);
                        close(pair[1]);
                }
                _exit(EXIT_SUCCESS);
        }
        close(control[1]);
        maker = control[0];
        return pid;
}

// A system manager's server, and the helper in memwardd's unit.
void setup(void) {
        log_set_max_level(LOG_CRIT);
        unit_vtable[UNIT_SERVICE] = &fuzz_vtable;
        assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                              ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                              &manager) == 0);
        assert_se(manager_setup_varlink_server(manager) > 0);
        Unit *u = unit_new(manager, sizeof(Unit));
        assert_se(u && unit_add_name(u, "vexmora-memwardd.service") == 0);
        PidRef helper = PIDREF_NULL;
        assert_se(pidref_set_pid(&helper, start_pair_maker()) == 0);
        assert_se(unit_watch_pidref(u, &helper, false) >= 0);
        pidref_done(&helper);
}

// Serves one call on a connection of its own until the connection is gone.
void serve(const std::string &call) {
        assert_se(write(maker, "", 1) == 1);
        int *fds = nullptr;
        size_t n = 0;
        // libFuzzer's timeout alarm interrupts the wait for the helper now and then.
        int r;
        while ((r = receive_many_fds(maker, &fds, &n, MSG_CMSG_CLOEXEC)) == -EINTR)
                ;
        assert_se(r >= 0 && n == 2);
        OwnedFd peer{fds[1]};
        vx_varlink *v = nullptr;
        assert_se(vx_varlink_server_add_connection(manager->varlink_server, fds[0], &v) == 0);
        free(fds);
        OwnedVarlink ref{vx_varlink_ref(v)};
        assert_se(write(peer.get(), call.data(), call.size()) == static_cast<ssize_t>(call.size()));
        assert_se(shutdown(peer.get(), SHUT_WR) == 0);

        while ((r = vx_varlink_process(v)) != -ENOTCONN) {
                if (r != 0)
                        continue;
                // The call has been read and answered: the answers are dropped, and the hang-up ends a
                // subscription that would otherwise wait for more.
                peer.reset();
                assert_se(vx_varlink_wait(v, USEC_INFINITY) >= 0);
        }
}

} // namespace

// The first byte picks the method and, with bit 2, asks for more; the rest is the parameters.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 16384)
                return 0;
        if (!manager)
                setup();

        std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
        if (text.find('\0') != std::string::npos)
                return 0;
        OwnedJsonVariant parameters;
        if (vx_json_parse(text.c_str(), 0, parameters.put(), nullptr, nullptr) < 0 ||
            !vx_json_variant_is_object(parameters.get()))
                return 0;
        OwnedStr formatted;
        assert_se(vx_json_variant_format(parameters.get(), 0, formatted.put()) >= 0);

        std::string call = std::string("{\"method\":\"") + kMethods[data[0] % 4] +
                           "\",\"parameters\":" + formatted.get() + ((data[0] & 4) ? ",\"more\":true}" : "}");
        call.push_back('\0');
        serve(call);

        assert_se(!manager->managed_oom_varlink);
        assert_se(vx_varlink_server_current_connections(manager->varlink_server) == 0);
        return 0;
}
