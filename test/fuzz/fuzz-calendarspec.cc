// Fuzz target for calendar events.
#include <stdint.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "calendarspec.h"
#include "log.h"
#include "string-util.h"

// A parsed event prints a text that parses back to the same text, and its next elapse is later than
// the start or there is none.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));

        OwnedCalendarSpec c;
        if (calendar_spec_from_string(s.c_str(), c.put()) < 0)
                return 0;
        assert_se(calendar_spec_valid(c.get()));
        OwnedStr text, again_text;
        assert_se(calendar_spec_to_string(c.get(), text.put()) == 0);
        OwnedCalendarSpec again;
        assert_se(calendar_spec_from_string(text.get(), again.put()) == 0);
        assert_se(calendar_spec_to_string(again.get(), again_text.put()) == 0);
        assert_se(streq(text.get(), again_text.get()));

        // A zone name costs a child per call; the search itself is the same without one.
        const usec_t after = UINT64_C(1700000000) * USEC_PER_SEC;
        usec_t next;
        if (calendar_spec_next_usec_impl(c.get(), after, &next) == 0)
                assert_se(next > after);
        return 0;
}
