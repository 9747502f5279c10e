// Fuzz target for the "--set-credential=" value parser: the input (up to a NUL) is the option's value.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "creds-util.h"
#include "escape.h"
#include "log.h"
#include "machine-credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static bool initialized = false;
        if (!initialized) {
                log_set_max_level(LOG_CRIT);
                initialized = true;
        }

        const std::string value(reinterpret_cast<const char *>(data), size);
        MachineCredentialContext ctx{};
        MachineCredentialContextGuard ctx_guard{&ctx};
        int r = machine_credential_set(&ctx, value.c_str());
        if (r < 0) {
                assert_se(r == -EINVAL || r == -ENOMEM);
                assert_se(ctx.n_credentials == 0 && !ctx.credentials);
                return 0;
        }

        assert_se(ctx.n_credentials == 1);
        const MachineCredential &c = ctx.credentials[0];
        assert_se(credential_name_valid(c.id));
        assert_se(machine_credentials_contains(&ctx, c.id));
        assert_se(static_cast<const char *>(c.data)[c.size] == '\0');

        // Without escapes in front of it, the first ":" ends the id and the rest is the escaped content.
        const char *colon = strchr(value.c_str(), ':');
        assert_se(colon);
        if (!memchr(value.c_str(), '\\', colon - value.c_str())) {
                assert_se(strlen(c.id) == static_cast<size_t>(colon - value.c_str()));
                char *raw = nullptr;
                ssize_t n = cunescape(colon + 1, CUNESCAPE_ALLOW_NUL, &raw);
                OwnedStr expected{raw};
                assert_se(n == static_cast<ssize_t>(c.size));
                assert_se(memcmp(expected.get(), c.data, c.size) == 0);
        }

        // The same id again is refused, and the first entry stays.
        assert_se(machine_credential_set(&ctx, value.c_str()) == -EEXIST);
        assert_se(ctx.n_credentials == 1);
        return 0;
}
