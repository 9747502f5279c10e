// Fuzz target for the executor state stream's reader, with a few descriptors in its set.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "cgroup-context.h"
#include "exec-context.h"
#include "exec-params.h"
#include "exec-runtime.h"
#include "exec-serialize.h"
#include "fd-util.h"
#include "fdset.h"
#include "log.h"

// Whatever the stream says, the read returns and every record releases cleanly; descriptors it did
// not take stay in the set.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);

        OwnedFDSet fds{fdset_new()};
        assert_se(fds);
        // The seeds name 100 to 103.
        for (int fd = 100; fd < 104; fd++) {
                int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
                assert_se(null >= 0);
                assert_se(dup3(null, fd, O_CLOEXEC) == fd);
                safe_close(null);
                assert_se(fdset_put(fds.get(), fd) > 0);
        }

        FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
        if (!f)
                return 0;

        ExecContext context;
        exec_context_init(&context);
        CGroupContext cgroup;
        cgroup_context_init(&cgroup);
        ExecCommand command = {};
        ExecParameters params = EXEC_PARAMETERS_INIT(static_cast<ExecFlags>(0));
        ExecSharedRuntime shared = {.netns_storage_socket = {-EBADF, -EBADF}, .ipcns_storage_socket = {-EBADF, -EBADF}};
        ExecRuntime runtime = {.shared = &shared, .ephemeral_storage_socket = {-EBADF, -EBADF}};

        (void) exec_deserialize_invocation(f, fds.get(), &context, &command, &params, &runtime, &cgroup);
        fclose(f);

        exec_params_deep_clear(&params);
        // Neither clean-up closes these two.
        safe_close(params.handoff_timestamp_fd);
        safe_close(params.pidref_transport_fd);
        exec_command_done(&command);
        exec_context_done(&context);
        cgroup_context_done(&cgroup);
        exec_shared_runtime_done(&shared);
        exec_runtime_clear(&runtime);
        return 0;
}
