// Fuzz target for the boot option decoder: any bytes as the value of a boot option variable, read back
// through an efivarfs stand-in; the decoder takes the option or refuses it, and reads only within it.
// The target runs as PID 1 of its own PID and mount namespaces with a tmpfs over /sys/firmware, so
// that the library sees a machine booted through EFI; where the kernel refuses, inputs are not read.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "efi-api.h"
#include "efivars.h"
#include "fd-util.h"
#include "log.h"

namespace {

constexpr const char *variable_path = EFIVARFS_PATH "Boot0001-" EFI_GLOBAL_VARIABLE_STR;
// Set once the stand-in is mounted: only then is the variable written, never into a machine's real store.
bool stand_in = false;

// The parent waits for the namespace's PID 1 and ends as it did.
void become_efi_pid1(void) {
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) < 0)
                return;
        pid_t pid = fork();
        assert_se(pid >= 0);
        if (pid > 0) {
                int status;
                assert_se(waitpid(pid, &status, 0) == pid);
                if (WIFSIGNALED(status)) {
                        signal(WTERMSIG(status), SIG_DFL);
                        raise(WTERMSIG(status));
                }
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
        }
        // PID 1 of the namespace: an empty $container says it runs on no container manager.
        setenv("container", "", 1);
        assert_se(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) >= 0);
        assert_se(mount("tmpfs", "/sys/firmware", "tmpfs", 0, "mode=0755") >= 0);
        assert_se(mkdir("/sys/firmware/efi", 0755) >= 0 && mkdir(EFIVARFS_PATH, 0755) >= 0);
        assert_se(is_efi_boot());
        stand_in = true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        become_efi_pid1();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (!stand_in)
                return 0;

        {
                OwnedFd fd{open(variable_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
                assert_se(fd);
                static const uint32_t attributes = 7;
                assert_se(write(fd.get(), &attributes, sizeof attributes) == sizeof attributes);
                assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));
        }

        char *title = nullptr, *path = nullptr;
        vx_id128_t uuid;
        bool active;
        int r = efi_get_boot_option(1, &title, &uuid, &path, &active);
        assert_se(r == 0 || r == -ENOENT || r == -EINVAL);
        if (r == 0) {
                assert_se(title && strlen(title) <= 3 * size);
                assert_se(!path || strlen(path) <= 3 * size);
        }
        free(title);
        free(path);
        return 0;
}
