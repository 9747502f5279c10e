// VLAN identifiers: single ids, ranges, and the configuration settings that take an id.
#include "vlan-util.h"

#include <errno.h>

#include "log.h"
#include "macro.h"
#include "parse-util.h"
#include "string-util.h"

// Turns configuration text into 16-bit VLAN ids that never exceed VLANID_MAX. The two parsers
// write to the caller's variables only after the whole value has passed its checks. The setting
// callbacks rely on that: they hand the stored id straight down, so a rejected line leaves it
// alone.
int parse_vlanid(const char *p, uint16_t *ret) {
        assert_se(p);
        assert_se(ret);

        uint16_t id;
        if (int r = safe_atou16_full(p, 0, &id); r < 0)
                return r;
        if (id > VLANID_MAX)
                return -ERANGE;
        *ret = id;
        return 0;
}

int parse_vid_range(const char *p, uint16_t *ret_lower, uint16_t *ret_upper) {
        assert_se(p);
        assert_se(ret_lower);
        assert_se(ret_upper);

        // Ends are held as unsigned until checked, since casting first would wrap: 65537 would
        // turn into id 1 and pass.
        unsigned lower, upper;
        if (int r = parse_range(p, &lower, &upper); r < 0)
                return r;
        if (lower > VLANID_MAX || upper > VLANID_MAX || lower > upper)
                return -EINVAL;
        *ret_lower = static_cast<uint16_t>(lower);
        *ret_upper = static_cast<uint16_t>(upper);
        return 0;
}

int config_parse_vlanid(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                        unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                        void * /*userdata*/) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);

        int r = parse_vlanid(rvalue, static_cast<uint16_t *>(data));
        // The number parser's own overflow is also -ERANGE, so 4095 and 70000 both get this
        // message.
        if (r == -ERANGE)
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "VLAN identifier outside of valid range 0…4094, ignoring: %s", rvalue);
        else if (r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse VLAN identifier value, ignoring: %s",
                           rvalue);
        // Success even after a bad value: the warning is the only consequence, and the caller sees
        // no error.
        return 0;
}

int config_parse_default_port_vlanid(const char *unit, const char *filename, unsigned line, const char *section,
                                     unsigned section_line, const char *lvalue, int ltype, const char *rvalue,
                                     void *data, void *userdata) {
        assert_se(rvalue);
        assert_se(data);

        // Tested before number parsing, which would reject the word. "0" gives the same stored id.
        if (streq(rvalue, "none")) {
                *static_cast<uint16_t *>(data) = 0;
                return 0;
        }
        return config_parse_vlanid(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data, userdata);
}
