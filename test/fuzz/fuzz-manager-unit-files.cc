// Fuzz target for the manager's unit-file methods that write files (EnableUnitFiles, LinkUnitFiles,
// MaskUnitFiles, SetDefaultTarget, …): each input is one message to the manager's object, from a caller
// as privileged as root on the manager's private socket. The methods act on the configuration
// directories of the running system, so the target runs in a mount namespace of its own with tmpfs over
// /etc and /run, both emptied and given a few units before each input; where the kernel refuses that,
// no input is run.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

#include "bus-fuzz.h"
#include "log.h"
#include "manager-bus-fuzz.h"
#include "manager.h"
#include "mkdir.h"
#include "object-tree.h"
#include "private-namespaces.h"
#include "rm-rf.h"
#include "socket-util.h"
#include "unit-fuzz.h"

namespace {

// Set once /etc and /run are the namespace's own: only then is anything written.
bool private_tree = false;

void enter_private_tree() {
        fuzz::enter_private_namespaces(CLONE_NEWNS);
        private_tree = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                       mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") == 0 &&
                       mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0;
}

void write_file(const std::string &path, const char *text) {
        assert_se(mkdirat_parents(AT_FDCWD, path.c_str(), 0755) >= 0);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        assert_se(fd >= 0);
        assert_se(write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text)));
        close(fd);
}

// The same few units before every input, so that a finding reproduces alone.
void reset_tree() {
        for (const char *d : {"/etc/vexmora", "/run/vexmora"})
                (void) rm_rf_at(AT_FDCWD, d, RmRfFlags(RM_RF_ROOT | RM_RF_PHYSICAL));
        write_file("/etc/vexmora/system/a.service",
                   "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\nAlias=b.service\n"
                   "Also=c.socket\nRequiredBy=d@x.service\n");
        write_file("/etc/vexmora/system/c.socket",
                   "[Socket]\nListenStream=/run/c\n[Install]\nWantedBy=sockets.target\n");
        write_file("/etc/vexmora/system/d@.service", "[Service]\nExecStart=/bin/true\n[Install]\nDefaultInstance=y\n"
                                                     "WantedBy=multi-user.target\n");
        write_file("/etc/vexmora/system/multi-user.target", "[Unit]\nDescription=m\n");
        write_file("/etc/vexmora/system-preset/50-fuzz.preset",
                   "enable a.service\ndisable c.socket\nenable d@.service x y\n");
        write_file("/run/vexmora/elsewhere/e.service", "[Install]\nWantedBy=multi-user.target\n");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        enter_private_tree();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (!private_tree || size > 65536)
                return 0;
        // Replies go to a socket this target empties after each call; its peer is this process, as root.
        static fuzz::ReplyingBus replying = [] {
                log_set_max_level(LOG_CRIT);
                Manager *m = fuzz::new_test_manager();
                fuzz::ReplyingBus b = fuzz::replying_bus();
                b.bus->ucred_valid = getpeercred(b.bus->input_fd, &b.bus->peer_ucred) >= 0;
                assert_se(bus_setup_api_vtables(m, b.bus) >= 0);
                return b;
        }();

        vx_bus_message *m = fuzz::message_from_input(replying.bus, data, size);
        if (!m)
                return 0;
        // The other methods are the object tree target's.
        if (!fuzz::writes_unit_files(vx_bus_message_get_member(m))) {
                vx_bus_message_unref(m);
                return 0;
        }
        reset_tree();
        fuzz::dispatch_to_objects(replying.bus, m);
        vx_bus_message_unref(m);
        fuzz::drain_replies(replying.peer);
        return 0;
}
