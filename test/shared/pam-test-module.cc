// A PAM module built on the module helpers, for test-pam-util: its authentication step walks the
// cached bus connection's life and reports what it saw as PAM environment variables.
#include <security/pam_modules.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "pam-util.h"

namespace {

constexpr const char MODULE[] = "pam-test";

// The connection reaches the bus: it has a unique name.
bool connected(vx_bus *bus) {
        const char *name = nullptr;
        return vx_bus_get_unique_name(bus, &name) >= 0 && name && name[0] == ':';
}

std::string walk(pam_handle_t *handle) {
        std::string seen;
        vx_bus *b1 = nullptr, *b2 = nullptr, *b3 = nullptr;
        PamBusData *d1 = nullptr, *d2 = nullptr, *found = nullptr;
        if (pam_acquire_bus_connection(handle, MODULE, true, &b1, &d1) != PAM_SUCCESS ||
            pam_acquire_bus_connection(handle, MODULE, false, &b2, &d2) != PAM_SUCCESS)
                return "acquire failed";
        seen += b1 == b2 && d1 == d2 && d1->bus == b1 && connected(b1) ? "same" : "different";
        seen += pam_get_bus_data(handle, MODULE, &found) == PAM_SUCCESS && found == d1 ? ",found" : ",lost";

        seen += pam_release_bus_connection(handle, MODULE) == PAM_SUCCESS ? ",released" : ",release failed";
        found = d1;
        seen += pam_get_bus_data(handle, MODULE, &found) == PAM_SUCCESS && !found ? ",gone" : ",still there";
        if (pam_acquire_bus_connection(handle, MODULE, false, &b3, nullptr) != PAM_SUCCESS)
                return seen + ",reacquire failed";
        seen += b3 != b1 && connected(b3) ? ",new" : ",old";

        // A child forked in the session has a key of its own, so it opens its own connection.
        pid_t pid = fork();
        if (pid == 0) {
                vx_bus *c = nullptr;
                PamBusData *cd = nullptr;
                bool ok = pam_acquire_bus_connection(handle, MODULE, false, &c, &cd) == PAM_SUCCESS && c != b3 &&
                          connected(c) &&
                          std::string(cd->cache_id) == "system-bus-pam-test-" + std::to_string(getpid());
                vx_bus_flush_close_unref(c);
                _exit(ok ? 0 : 1);
        }
        int status = -1;
        waitpid(pid, &status, 0);
        seen += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ",child" : ",child failed";

        // The scope clean-up drops the entry; the connection held here stays usable.
        {
                PamBusData *scoped = nullptr;
                vx_bus *b4 = nullptr;
                if (pam_acquire_bus_connection(handle, MODULE, false, &b4, &scoped) != PAM_SUCCESS)
                        return seen + ",scoped failed";
                pam_bus_data_disconnectp(&scoped);
                seen += !scoped && pam_get_bus_data(handle, MODULE, &found) == PAM_SUCCESS && !found ? ",scoped"
                                                                                                     : ",kept";
                vx_bus_unref(b4);
        }

        vx_bus_unref(b1);
        vx_bus_unref(b2);
        vx_bus_unref(b3);
        // One entry left for pam_end() to destroy.
        vx_bus *last = nullptr;
        if (pam_acquire_bus_connection(handle, MODULE, false, &last, nullptr) == PAM_SUCCESS)
                vx_bus_unref(last);
        return seen;
}

} // namespace

extern "C" int pam_sm_authenticate(pam_handle_t *handle, int, int, const char **) {
        std::string seen = "VXTEST_BUS=" + walk(handle);
        return pam_putenv(handle, seen.c_str());
}

extern "C" int pam_sm_setcred(pam_handle_t *, int, int, const char **) {
        return PAM_SUCCESS;
}
