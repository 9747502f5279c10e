// Fuzz target for OpenFile= values: what parses is valid, and formats to a text that parses back to it.
#include <errno.h>
#include <stdint.h>

#include <string>

#include "alloc-util.h"
#include "log.h"
#include "open-file.h"
#include "string-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);

        OwnedOpenFile of;
        if (open_file_parse(text.c_str(), of.put()) < 0) {
                assert_se(!of);
                return 0;
        }
        assert_se(open_file_validate(of.get()) == 0);

        OwnedStr s;
        assert_se(open_file_to_string(of.get(), s.put()) == 0);
        OwnedOpenFile again;
        assert_se(open_file_parse(s.get(), again.put()) == 0);
        assert_se(streq(again->path, of->path));
        assert_se(streq(again->fdname, of->fdname));
        assert_se(again->flags == of->flags);

        // The text form is canonical: formatting what it parses to gives it back.
        OwnedStr s2;
        assert_se(open_file_to_string(again.get(), s2.put()) == 0);
        assert_se(streq(s.get(), s2.get()));
        return 0;
}
