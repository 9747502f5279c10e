// Fuzz target for the keys of match sections.
#include <linux/if_arp.h>
#include <stdint.h>

#include <string>

#include "condition.h"
#include "env-util.h"
#include "log.h"
#include "net-match.h"
#include "socket-util.h"
#include "strv.h"

namespace {

int parse(ConfigParserCallback p, int ltype, const std::string &text, void *data) {
        int r = p(nullptr, "fuzz", 1, "Match", 1, "Key", ltype, text.c_str(), data, nullptr);
        assert_se(r >= 0);
        return r;
}

const char *unnegated(const char *s) {
        return s[0] == '!' ? s + 1 : s;
}

} // namespace

// Every name taken is valid, every property an assignment; the match of the result against any interface
// is a plain answer; the last host condition of a type is the only one.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);
        if (text.find('\0') != std::string::npos)
                return 0;

        NetMatch m = {};
        parse(config_parse_match_ifnames, IFNAME_VALID_ALTNAME, text, &m.ifname);
        for (const char *s : strv_range(m.ifname))
                // "!" is a name character too: a word may have been taken with it.
                assert_se(ifname_valid_full(unnegated(s), IFNAME_VALID_ALTNAME) ||
                          ifname_valid_full(s, IFNAME_VALID_ALTNAME));
        parse(config_parse_match_property, 0, text, &m.property);
        for (const char *s : strv_range(m.property))
                assert_se(env_assignment_is_valid(unnegated(s)));
        parse(config_parse_match_strv, 0, text, &m.driver);
        parse(config_parse_match_strv, 0, text, &m.iftype);

        char *alt[] = {const_cast<char *>("lan0"), nullptr};
        int r = net_match_config(&m, nullptr, nullptr, nullptr, "drv", ARPHRD_ETHER, nullptr, "eth0", alt, 0, nullptr,
                                 nullptr);
        assert_se(r == 0 || r == 1);
        assert_se(net_match_is_empty(&m) == (strv_isempty(m.ifname) && strv_isempty(m.property) &&
                                             strv_isempty(m.driver) && strv_isempty(m.iftype)));
        net_match_clear(&m);
        assert_se(net_match_is_empty(&m));

        Condition *list = nullptr;
        parse(config_parse_net_condition, CONDITION_HOST, text, &list);
        parse(config_parse_net_condition, CONDITION_HOST, text, &list);
        assert_se(!list || (!list->next && list->type == CONDITION_HOST));
        condition_free_list(list);
        return 0;
}
