// Fuzz target for the terminal prompt's line editor fed raw bytes: the line stays within its buffer and
// NUL-terminated whatever is typed, and a finished line is exactly its text.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "ask-password.h"
#include "log.h"
#include "memory-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size == 0)
                return 0;
        log_set_max_level(LOG_CRIT);
        // What the line shows goes nowhere, or to /dev/null as to a terminal.
        static int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        assert_se(null_fd >= 0);

        // The first byte picks the flags and the starting state.
        uint8_t how = data[0];
        AskPasswordFlags flags = AskPasswordFlags{};
        if (how & 1)
                flags |= ASK_PASSWORD_ECHO;
        if (how & 2)
                flags |= ASK_PASSWORD_SILENT;
        PasswordLine line;
        password_line_init(&line, how & 4 ? null_fd : -EBADF, flags);
        line.hint_shown = how & 8;

        int r = 0;
        for (size_t i = 1; i < size && r == 0; i++) {
                r = password_line_feed(&line, static_cast<char>(data[i]));
                assert_se(r == 0 || r == 1 || r == -ECANCELED);
                assert_se(line.length <= ASK_PASSWORD_LINE_MAX);
                assert_se(line.shown <= line.length);
                assert_se(line.text[line.length] == 0);
        }
        if (r == 1)
                assert_se(strlen(line.text) == line.length);
        explicit_bzero_safe(&line, sizeof(line));
        return 0;
}
