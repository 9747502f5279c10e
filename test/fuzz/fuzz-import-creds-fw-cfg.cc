// Fuzz target for the credentials of the firmware configuration device as the import reads them: one
// directory per credential with its "size" text and its "raw" bytes.
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "import-creds-fuzz.h"
#include "rm-rf.h"

namespace {

// The NUL-separated fields of the input, three to a credential: name, size text, raw bytes.
std::vector<std::string> fields(const uint8_t *data, size_t size) {
        std::vector<std::string> out(1);
        for (size_t i = 0; i < size; i++)
                if (data[i] == 0)
                        out.emplace_back();
                else
                        out.back() += static_cast<char>(data[i]);
        return out;
}

void put(int dir, const char *name, const std::string &text) {
        OwnedFd fd{openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        assert_se(fd.get() >= 0);
        assert_se(write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()));
}

} // namespace

// Whatever the directory holds, the import returns, stays within its limits and leaks nothing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        ScratchCredentials target;
        std::string t = fuzz::make_scratch_dir("fuzz-fw-cfg");
        OwnedFd dir{open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        assert_se(dir.get() >= 0);

        std::vector<std::string> f = fields(data, size);
        for (size_t i = 0; i + 2 < f.size(); i += 3) {
                // Names a directory cannot have are the device's to refuse, not ours to make.
                if (f[i].empty() || f[i].find('/') != std::string::npos || f[i] == "." || f[i] == ".." ||
                    mkdirat(dir.get(), f[i].c_str(), 0700) < 0)
                        continue;
                OwnedFd entry{openat(dir.get(), f[i].c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                assert_se(entry.get() >= 0);
                put(entry.get(), "size", f[i + 1]);
                put(entry.get(), "raw", f[i + 2]);
        }

        CredentialImportState c = target.context();
        (void) import_credentials_fw_cfg_dir(&c, dir.get());
        assert_se(c.total_size <= CREDENTIAL_IMPORT_SIZE_MAX);
        (void) rm_rf_at(AT_FDCWD, t.c_str(), RmRfFlags(RM_RF_ROOT | RM_RF_PHYSICAL));
        return 0;
}
