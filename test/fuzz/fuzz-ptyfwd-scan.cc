// Fuzz target for the output scanner of the pseudo-terminal forwarder: the program's output cut into reads
// of the size the first byte picks (bits 2..7, plus one), with the background tint (bit 0) and the title
// prefix (bit 1) on. Whatever the scanner inserts, every byte of the program's output passes in order, and
// with nothing to insert it passes unchanged.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <malloc.h>

#include <algorithm>
#include <string>

#include "log.h"
#include "ptyfwd-internal.h"
#include "terminal-util.h"

namespace {

// Whether every byte of a appears in b, in order.
bool is_subsequence(const std::string &a, const std::string &b) {
        size_t i = 0;
        for (size_t j = 0; i < a.size() && j < b.size(); j++)
                if (a[i] == b[j])
                        i++;
        return i == a.size();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static int master = -EBADF;
        if (master < 0) {
                // Nothing may reach a terminal the fuzzer runs on when the forwarder goes.
                setenv("VEXMORA_COLORS", "0", 1);
                master = openpt_allocate(O_RDWR | O_NOCTTY | O_CLOEXEC, nullptr);
                assert_se(master >= 0);
        }
        if (size < 1)
                return 0;

        OwnedEvent e;
        assert_se(vx_event_new(e.put()) >= 0);
        OwnedPtyForward f;
        assert_se(pty_forward_new(e.get(), master, PTY_FORWARD_READ_ONLY, f.put()) >= 0);
        bool decorated = data[0] & 3;
        if (data[0] & 1)
                assert_se(pty_forward_set_background_color(f.get(), "48;2;1;2;3") == 1);
        if (data[0] & 2)
                assert_se(pty_forward_set_title_prefix(f.get(), "[p] ") == 1);
        size_t chunk = (data[0] >> 2) + 1;

        std::string in(reinterpret_cast<const char *>(data) + 1, size - 1), out;
        for (size_t at = 0; at < in.size(); at += chunk) {
                size_t n = std::min(chunk, in.size() - at);
                PtyForward *p = f.get();
                if (p->out_buffer_size < n) {
                        p->out_buffer = static_cast<char *>(realloc(p->out_buffer, PTY_FORWARD_BUFFER_SIZE));
                        assert_se(p->out_buffer);
                        p->out_buffer_size = malloc_usable_size(p->out_buffer);
                }
                memcpy(p->out_buffer, in.data() + at, n);
                p->out_buffer_full = n;
                assert_se(pty_forward_ansi_scan(p, 0) == 0);
                assert_se(p->out_buffer_full >= n && p->out_buffer_full <= p->out_buffer_size);
                assert_se(p->ansi_state >= ANSI_STATE_TEXT && p->ansi_state <= ANSI_STATE_CARRIAGE_RETURN);
                out.append(p->out_buffer, p->out_buffer_full);
        }

        assert_se(decorated ? is_subsequence(in, out) : out == in);
        return 0;
}
