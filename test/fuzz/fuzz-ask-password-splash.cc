// Fuzz target for the boot splash's replies: a reply is complete, incomplete or refused, and what it answers lies
// within the bytes received.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ask-password.h"
#include "log.h"
#include "strv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        // The prompt never holds more than its buffer.
        if (size > ASK_PASSWORD_LINE_MAX)
                size = ASK_PASSWORD_LINE_MAX;
        // A copy of exactly the bytes, so that a read past them is caught.
        std::string reply(reinterpret_cast<const char *>(data), size);
        char *buf = static_cast<char *>(malloc(size ?: 1));
        assert_se(buf);
        memcpy(buf, reply.data(), size);

        char **l = nullptr;
        int r = ask_password_parse_splash_reply(buf, size, &l);
        assert_se(r == 0 || r == 1 || r == -ENOENT || r == -ECANCELED || r == -EIO || r == -ENOMEM);
        if (r == 1) {
                assert_se(!strv_isempty(l));
                size_t total = 0;
                for (char **i = l; *i; i++)
                        total += strlen(*i) + 1;
                assert_se(total <= size); // each answer's bytes and a separator, after the five-byte header
        } else
                assert_se(!l);
        strv_free_erase(l);
        free(buf);
        return 0;
}
