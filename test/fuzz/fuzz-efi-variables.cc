// Fuzz target for the EFI variables read besides the boot options: the boot loader's entries, times,
// features, time-out and partition, the boot stub's, the boot order and plain string variables. The
// input is the value of each, read back through an efivarfs stand-in. The target runs as PID 1 of its
// own PID and mount namespaces with a tmpfs over /sys/firmware, so that the library sees a machine
// booted through EFI; where the kernel refuses, inputs are not read.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "efi-api.h"
#include "efi-loader.h"
#include "efivars.h"
#include "fd-util.h"
#include "log.h"
#include "strv.h"

namespace {

constexpr const char *variables[] = {
        EFI_LOADER_VARIABLE(LoaderEntries),
        EFI_LOADER_VARIABLE(LoaderTimeInitUSec),
        EFI_LOADER_VARIABLE(LoaderTimeExecUSec),
        EFI_LOADER_VARIABLE(LoaderFeatures),
        EFI_LOADER_VARIABLE(StubFeatures),
        EFI_LOADER_VARIABLE(LoaderConfigTimeoutOneShot),
        EFI_LOADER_VARIABLE(LoaderDevicePartUUID),
        EFI_LOADER_VARIABLE(StubDevicePartUUID),
        EFI_LOADER_VARIABLE(LoaderEntryOneShot),
        EFI_LOADER_VARIABLE(LoaderInfo),
        EFI_GLOBAL_VARIABLE(BootOrder),
};
// Set once the stand-in is mounted: only then are variables written, never into a machine's real store.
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

void put(const char *name, const uint8_t *data, size_t size) {
        char path[strlen(EFIVARFS_PATH) + strlen(name) + 1];
        strcpy(path, EFIVARFS_PATH);
        strcat(path, name);
        OwnedFd fd{open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        assert_se(fd);
        static const uint32_t attributes = 7;
        assert_se(write(fd.get(), &attributes, sizeof attributes) == sizeof attributes);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        become_efi_pid1();
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        if (!stand_in)
                return 0;
        for (const char *v : variables)
                put(v, data, size);

        char **entries = nullptr;
        if (efi_loader_get_entries(&entries) == 0)
                for (char *e : strv_range(entries))
                        assert_se(efi_loader_entry_name_valid(e));
        strv_free(entries);

        usec_t a, b;
        if (efi_loader_get_boot_usec(&a, &b) == 0)
                assert_se(a <= b);
        (void) efi_loader_get_config_timeout_one_shot(&a);
        uint64_t features;
        (void) efi_loader_get_features(&features);
        (void) efi_stub_get_features(&features);
        vx_id128_t id;
        (void) efi_loader_get_device_part_uuid(&id);
        (void) efi_stub_get_device_part_uuid(&id);

        char *cache = nullptr;
        struct stat cache_stat = {};
        (void) efi_loader_update_entry_one_shot_cache(&cache, &cache_stat);
        free(cache);
        char *s = nullptr;
        if (efi_get_variable_string(EFI_LOADER_VARIABLE(LoaderInfo), &s) == 0)
                assert_se(s && strlen(s) <= 3 * size);
        free(s);

        uint16_t *order = nullptr;
        int n = efi_get_boot_order(&order);
        assert_se(n < 0 || static_cast<size_t>(n) * 2 == size);
        free(order);
        return 0;
}
