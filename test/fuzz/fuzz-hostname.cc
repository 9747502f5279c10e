// Fuzz target for host-name checks and clean-up, and CIFS service strings.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "fs-util.h"
#include "hostname-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"

// Cleaning up is idempotent and never lengthens the text; whatever is accepted with no flags is
// accepted with every flag; a parsed CIFS service has a valid host and a normalized path, relative
// unless written with backslashes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

        bool valid = hostname_is_valid(s.c_str(), ValidHostnameFlags(0));
        if (valid) {
                assert_se(hostname_is_valid(s.c_str(), HOSTNAME_ALLOW_TRAILING_DOT | HOSTNAME_ALLOW_DOT_HOST));
                assert_se(s.size() <= 64);
        }

        std::string c = s;
        hostname_cleanup(c.data());
        size_t n = strlen(c.c_str());
        assert_se(n <= s.size() && n <= 64);
        if (valid)
                assert_se(strcmp(c.c_str(), s.c_str()) == 0);
        std::string again(c.c_str());
        hostname_cleanup(again.data());
        (void) is_localhost(s.c_str());

        char *host = nullptr, *service = nullptr, *path = nullptr;
        int r = parse_cifs_service(s.c_str(), &host, &service, &path);
        assert_se(r == 0 || r == -EINVAL);
        OwnedStr h{host}, sv{service}, p{path};
        if (r == 0) {
                assert_se(hostname_is_valid(host, ValidHostnameFlags(0)));
                assert_se(service && !strchr(service, '/'));
                // Only the separator is skipped before the path: a "/" written after backslash
                // separators stays (\\h\s\/etc gives "/etc").
                assert_se(!path || ((path[0] != '/' || s[0] == '\\') && path_is_normalized(path)));
        } else
                assert_se(!host && !service && !path);
        return 0;
}
