// What the EFI variable targets share: an efivarfs stand-in under a firmware PID 1 of their own, so that
// the library sees a machine booted through EFI and nothing reaches a machine's real store.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "efivars.h"
#include "fd-util.h"
#include "log.h"
#include "private-namespaces.h"

namespace fuzz {

// Set once the stand-in is mounted: only then may variables be written.
inline bool efi_stand_in = false;

inline void become_efi_pid1() {
        if (!become_firmware_pid1())
                return;
        assert_se(mkdir("/sys/firmware/efi", 0755) >= 0 && mkdir(EFIVARFS_PATH, 0755) >= 0);
        assert_se(is_efi_boot());
        efi_stand_in = true;
}

// The variable name (with its vendor GUID) set to data, as efivarfs stores it: attributes first.
inline void put_efi_variable(const char *name, const uint8_t *data, size_t size) {
        std::string path = std::string(EFIVARFS_PATH) + name;
        OwnedFd fd{open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
        assert_se(fd);
        static const uint32_t attributes = 7;
        assert_se(write(fd.get(), &attributes, sizeof attributes) == sizeof attributes);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));
}

} // namespace fuzz

// Every target that includes this reads its variables from the stand-in, entered before the first input.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        fuzz::become_efi_pid1();
        return 0;
}
