// What the credential tests share: a sandbox with its own machine ID, a host secret on a disk-backed scratch
// directory, firmware files on a tmpfs over /sys/firmware, and the calls of the library as strings.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/mount.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "creds-util.h"
#include "efivars.h"
#include "files.h"
#include "log-capture.h"
#include "log.h"
#include "memory-util.h"
#include "sandbox.h"

namespace vxtest {

inline constexpr char kCredsMachineId[] = "4f3c2b1a09f84e7d8c6b5a4938271605";

// A scratch directory on /var/tmp: a disk file system, unlike the sandbox's /tmp, for the host secret's
// refusal of temporary file systems.
class DiskDir {
      public:
        DiskDir() {
                std::string t = "/var/tmp/vxtest-creds-XXXXXX";
                if (!mkdtemp(t.data()))
                        throw std::system_error(errno, std::generic_category(), "mkdtemp");
                path_ = t;
        }
        ~DiskDir() {
                std::error_code ignored;
                std::filesystem::remove_all(path_, ignored);
        }
        DiskDir(const DiskDir &) = delete;
        DiskDir &operator=(const DiskDir &) = delete;
        const std::string &path() const { return path_; }
        std::string operator/(const std::string &name) const { return path_ + "/" + name; }

      private:
        std::string path_;
};

// What the firmware announces, as files on a tmpfs over /sys/firmware.
struct Firmware {
        bool efi = false;
        bool tpm2 = false;        // the ACPI TPM2 table
        bool secure_boot = false; // the SecureBoot variable
};

inline void fake_firmware(const Firmware &fw) {
        ASSERT_EQ(mount("tmpfs", "/sys/firmware", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        if (fw.efi) {
                make_dirs("/sys/firmware/efi/efivars");
                // efivarfs puts the attribute word before the value.
                std::string var("\x06\x00\x00\x00", 4);
                var += fw.secure_boot ? '\x01' : '\x00';
                write_file(std::string(EFIVARFS_PATH) + EFI_GLOBAL_VARIABLE(SecureBoot), var);
        }
        if (fw.tpm2) {
                make_dirs("/sys/firmware/acpi/tables");
                write_file("/sys/firmware/acpi/tables/TPM2", "TPM2");
        }
}

// Runs body as PID 1 of a sandbox with a fixed machine ID, $VEXMORA_CREDENTIAL_SECRET in a DiskDir and a firmware
// without EFI.
inline void with_creds_sandbox(const std::function<void(const DiskDir &)> &body, Firmware fw = {},
                               Location where = Location::current()) {
        SandboxOptions opts;
        opts.files = {{"/etc/machine-id", std::string(kCredsMachineId) + "\n"}};
        run_in_sandbox(
                opts,
                [&](Sandbox &) {
                        setenv("container", "", 1); // PID 1 of no container, whatever runs the tests
                        ASSERT_NO_FATAL_FAILURE(fake_firmware(fw));
                        DiskDir dir;
                        setenv("VEXMORA_CREDENTIAL_SECRET", (dir / "credential.secret").c_str(), 1);
                        body(dir);
                },
                where);
}

// A buffer the library handed out, erased and freed.
inline std::string take_iovec(struct iovec &v) {
        std::string s(static_cast<const char *>(v.iov_base), v.iov_len);
        erase_and_free(v.iov_base);
        v = {};
        return s;
}

inline struct iovec iovec_of(const std::string &s) {
        return {const_cast<char *>(s.data()), s.size()};
}

// Encrypts payload; the credential, or "" with *ret_error set.
inline std::string encrypt(vx_id128_t key, const std::string &payload, const char *name = nullptr,
                           usec_t timestamp = USEC_INFINITY, usec_t not_after = USEC_INFINITY,
                           uid_t uid = static_cast<uid_t>(-1), CredentialCryptFlags flags = CredentialCryptFlags(0),
                           int *ret_error = nullptr) {
        struct iovec in = iovec_of(payload), out = {};
        int r = encrypt_credential_and_warn(key, name, timestamp, not_after, nullptr, 0, nullptr, 0, uid, &in, flags,
                                            &out);
        if (ret_error)
                *ret_error = r;
        else
                EXPECT_EQ(r, 0);
        return r < 0 ? std::string() : take_iovec(out);
}

struct Decrypted {
        int r;
        std::string payload;
};

inline Decrypted decrypt(const std::string &blob, const char *name = nullptr, usec_t validate = USEC_INFINITY,
                         uid_t uid = static_cast<uid_t>(-1), CredentialCryptFlags flags = CredentialCryptFlags(0)) {
        struct iovec in = iovec_of(blob), out = {};
        int r = decrypt_credential_and_warn(name, validate, nullptr, nullptr, uid, &in, flags, &out);
        if (r < 0)
                return {r, {}};
        EXPECT_EQ(static_cast<const char *>(out.iov_base)[out.iov_len], '\0') << "the payload ends in a NUL";
        return {r, take_iovec(out)};
}

} // namespace vxtest
