// Fuzz target for the userspace check of root hash signatures: the signature bytes, checked against one
// certificate in a private /run/verity.d.
#include <fcntl.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dissect-image.h"
#include "log.h"

namespace {

// A throwaway self-signed certificate; the seed "valid" is its signature over the hex text of 32 0xab bytes.
const char certificate[] = "-----BEGIN CERTIFICATE-----\n"
                           "MIIBdTCCARugAwIBAgIUR0MmxBnRDxLV6dhbfQ/cWXMk3G0wCgYIKoZIzj0EAwIw\n"
                           "DzENMAsGA1UEAwwEZnV6ejAgFw0yNjEyMTkxNzQ3MDZaGA8yMTI2MTEyNTE3NDcw\n"
                           "NlowDzENMAsGA1UEAwwEZnV6ejBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABDlN\n"
                           "KF1p1JyOjVvh7N9jiUjNv6Qjf9vios/ZUU766xYznR4wyAQESfI4GVdNSwMiqDnv\n"
                           "2f4cv4jwq6WW8Toe11KjUzBRMB0GA1UdDgQWBBTL1ZGF1e2LWNTf0Y+Br5x3v6+7\n"
                           "jzAfBgNVHSMEGDAWgBTL1ZGF1e2LWNTf0Y+Br5x3v6+7jzAPBgNVHRMBAf8EBTAD\n"
                           "AQH/MAoGCCqGSM49BAMCA0gAMEUCIQDRZrJ/M4Zp+7Oan0380Jgk7Ig90Q+Lqeno\n"
                           "pKqMR5taiwIgXcFdkzQ1LrIU8wKMqQja+67Elu8oPYvAP2avDVrTthQ=\n"
                           "-----END CERTIFICATE-----\n";

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
        // The certificate goes into a private /run, never the machine's; without the privileges for that, the
        // check finds no certificates and stops before the signature is parsed.
        if (unshare(CLONE_NEWNS) < 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") < 0 || mkdir("/run/verity.d", 0755) < 0)
                return 0;
        FILE *f = fopen("/run/verity.d/fuzz.crt", "we");
        if (!f)
                return 0;
        fputs(certificate, f);
        fclose(f);
        (void) setenv("VEXMORA_PROC_CMDLINE", "", 1);
        (void) unsetenv("VEXMORA_ALLOW_USERSPACE_VERITY");
        return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size == 0)
                return 0;
        uint8_t hash[32];
        memset(hash, 0xab, sizeof(hash));
        VeritySettings v = {hash, sizeof(hash), const_cast<uint8_t *>(data),
                            size, nullptr,      _PARTITION_DESIGNATOR_INVALID};
        int r = validate_signature_userspace(&v, DISSECT_IMAGE_USERSPACE_VERITY_OK);
        assert_se(r == 0 || r == 1 || r == -EINVAL);
        return 0;
}
