// Fuzz target for the datagrams agents reply with: an answer, a cancellation or a datagram to ignore, and the
// answers lie within the datagram.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include "ask-password.h"
#include "log.h"
#include "strv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        if (size > ASK_PASSWORD_LINE_MAX + 1)
                size = ASK_PASSWORD_LINE_MAX + 1;
        char *buf = static_cast<char *>(malloc(size ?: 1));
        assert_se(buf);
        memcpy(buf, data, size);

        char **l = nullptr;
        int r = ask_password_parse_agent_reply(buf, size, &l);
        assert_se(r == 0 || r == 1 || r == -ECANCELED || r == -ENOMEM);
        if (r == 1) {
                assert_se(buf[0] == '+' && !strv_isempty(l));
                size_t total = 0;
                for (char **i = l; *i; i++)
                        total += strlen(*i) + 1;
                assert_se(total <= size);
        } else
                assert_se(!l);
        strv_free_erase(l);
        free(buf);
        return 0;
}
