// Round trip of the manager's GetUserRecord for a dynamic user, next to org.varlink.service.GetInfo on
// the same connection to the same server: every thread on one CPU (pinned) and left to the scheduler
// (unpinned). As root, in a mount namespace of its own with a tmpfs on /run, where the dynamic user's
// records and the server's socket go.
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench-summary.h"
#include "bus-echo-service.h"
#include "dynamic-user.h"
#include "manager-bus.h"
#include "manager.h"
#include "user-util.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

namespace {

using bench::apply_affinity;

constexpr const char *kSocket = "/run/vx-bench-userdb";

// A system manager (test run) whose varlink server listens on kSocket, with one dynamic user, in its
// own event loop on a thread.
struct ManagerServer {
        std::atomic<bool> stop{false}, ready{false}, failed{false};
        uid_t uid = UID_INVALID;
        std::thread loop;

        ManagerServer() {
                loop = std::thread([this] {
                        Manager *m = nullptr;
                        DynamicCreds *creds = nullptr;
                        gid_t gid;
                        if (manager_new(RUNTIME_SCOPE_SYSTEM,
                                        ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                        &m) < 0 ||
                            manager_varlink_init(m) < 0 || !m->varlink_server ||
                            vx_varlink_server_listen_address(m->varlink_server, kSocket, 0666) < 0 ||
                            dynamic_creds_make(m, "vx-bench", "vx-bench", &creds) < 0 ||
                            dynamic_creds_realize(creds, nullptr, &uid, &gid) < 0)
                                failed = true;
                        ready = true;
                        while (!failed && !stop)
                                if (vx_event_run(m->event_loop, 100 * USEC_PER_MSEC) < 0)
                                        abort();
                        dynamic_creds_destroy(creds);
                        manager_free(m);
                });
                while (!ready)
                        std::this_thread::yield();
                if (failed) {
                        fprintf(stderr, "The manager's varlink server could not be set up.\n");
                        abort();
                }
        }

        ~ManagerServer() {
                stop = true;
                loop.join();
        }
};

struct Setup {
        std::unique_ptr<ManagerServer> server;
        OwnedVarlink client;

        explicit Setup(bool pinned) {
                // The server's thread inherits it.
                apply_affinity(pinned);
                server = std::make_unique<ManagerServer>();
                if (vx_varlink_connect_address(client.put(), kSocket) < 0)
                        abort();
        }
};

Setup &setup(bool pinned) {
        return bench::setup_for<Setup>(pinned);
}

void BM_get_info(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        for (auto _ : state) {
                vx_json_variant *reply = nullptr;
                const char *error = nullptr;
                if (vx_varlink_call(s.client.get(), "org.varlink.service.GetInfo", nullptr, &reply, &error) < 0 ||
                    error)
                        state.SkipWithError("call failed");
                benchmark::DoNotOptimize(reply);
        }
}

void BM_get_user_record(benchmark::State &state) {
        Setup &s = setup(state.range(0));
        apply_affinity(state.range(0));
        for (auto _ : state) {
                vx_json_variant *reply = nullptr;
                const char *error = nullptr;
                if (vx_varlink_callb(s.client.get(), "io.vexmora.UserDatabase.GetUserRecord", &reply, &error,
                                     VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED,
                                     static_cast<uint64_t>(s.server->uid), VX_JSON_BUILD_PAIR, "service",
                                     VX_JSON_BUILD_STRING, "io.vexmora.DynamicUser", VX_JSON_BUILD_OBJECT_END) < 0 ||
                    error)
                        state.SkipWithError("call failed");
                benchmark::DoNotOptimize(reply);
        }
}

BENCHMARK(BM_get_info)->Name("call/get-info")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();
BENCHMARK(BM_get_user_record)->Name("call/get-user-record")->ArgName("pinned")->Arg(1)->Arg(0)->UseRealTime();

// Nothing of the machine's /run and /etc: a tmpfs on /run, and a lock file of our own over the one the
// dynamic user's allocation takes.
bool private_run(void) {
        if (geteuid() != 0) {
                fprintf(stderr, "bench-manager-varlink needs root (a mount namespace of its own).\n");
                return false;
        }
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") < 0)
                return false;
        // Without the file the allocation would make it in the machine's /etc.
        if (access("/etc/.pwd.lock", F_OK) < 0) {
                fprintf(stderr, "bench-manager-varlink needs /etc/.pwd.lock to bind its own over.\n");
                return false;
        }
        int fd = open("/run/vx-bench-pwd.lock", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
                return false;
        close(fd);
        return mount("/run/vx-bench-pwd.lock", "/etc/.pwd.lock", nullptr, MS_BIND, nullptr) >= 0;
}

} // namespace

int main(int argc, char **argv) {
        if (sched_getaffinity(0, sizeof(bench::original_cpus), &bench::original_cpus) < 0 || !private_run())
                return EXIT_FAILURE;
        bench::PinnedPairReporter reporter("get-info", "GetInfo", "get-user-record", "GetUserRecord");
        return bench::run_with_summary(argc, argv, reporter);
}
