// What the PE layout test links in place of the stub: the payload record the entry fills, an initialized and
// an uninitialized global, and an entry that uses them.
#include <stdint.h>

namespace bootstub {
struct KernelPayload {
        const uint8_t *data;
        uint64_t size;
        uint64_t code_size;
};
[[gnu::visibility("hidden")]] constinit KernelPayload stub_payload = {};
} // namespace bootstub

[[gnu::visibility("hidden")]] constinit uint32_t standin_marker = 0x5eed5eed;
[[gnu::visibility("hidden")]] constinit uint8_t standin_zeroed[256] = {};

extern "C" uint64_t stub_entry(void *, void *) {
        standin_zeroed[0] = 1;
        return bootstub::stub_payload.size + bootstub::stub_payload.code_size + standin_marker;
}
