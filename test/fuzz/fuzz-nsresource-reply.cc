// Fuzz target for reading the namespace-resource service's network reply.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "log.h"
#include "nsresource.h"
#include "vexmora/vx-json.h"

// Parses the input as JSON and reads the result as a reply twice, with and without places for the
// names; nothing is asserted, so only a crash or a sanitizer report fails.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        std::string text(reinterpret_cast<const char *>(data), size);
        vx_json_variant *v = nullptr;
        if (vx_json_parse(text.c_str(), 0, &v, nullptr, nullptr) < 0)
                return 0;
        char *host = nullptr, *ns = nullptr;
        // On success both names belong to the caller.
        if (nsresource_parse_netif_reply(v, &host, &ns) >= 0) {
                free(host);
                free(ns);
        }
        // The results are optional.
        (void) nsresource_parse_netif_reply(v, nullptr, nullptr);
        vx_json_variant_unref(v);
        return 0;
}
