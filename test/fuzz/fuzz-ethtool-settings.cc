// Fuzz target for the values of link, Wake-on-LAN, ring, channel and coalescing settings.
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ethtool-names.h"
#include "log.h"

namespace {

// Runs one text through the setting parsers in turn, each with a target preset to a value that
// shows afterwards whether the parser stored anything. The assertions then look only at the
// target, since parse() already insists that no parser fails. The Wake-on-LAN mask goes further:
// it is turned into text and parsed again, and must come back the same.
constexpr uint32_t kWakeBits = 0x7f;

// Bad text must not come back as an error either, so callers tell a refused value by its preset
// still being in data.
int parse(ConfigParserCallback p, const char *lvalue, const std::string &text, void *data) {
        int r = p(nullptr, "fuzz", 1, "Link", 1, lvalue, 0, text.c_str(), data, nullptr);
        assert_se(r >= 0);
        return r;
}

} // namespace

// Whatever the value, only named bits are stored, a stored mask has a text that parses back to it, and "max"
// is the only way to a set count of 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        const std::string text(reinterpret_cast<const char *>(data), size);
        // c_str() would stop at the first NUL while the comparison with "max" below sees the whole
        // string, so the two could disagree about the value.
        if (text.find('\0') != std::string::npos)
                return 0;

        uint32_t advertise[ETHTOOL_ADVERTISE_WORDS] = {};
        parse(config_parse_advertise, "Advertise", text, advertise);
        // Word 3 holds bits 96 to 127; the shift drops the named ones, so what remains must be
        // zero. With 100 names it would shift by 4 and check bits 100 to 127.
        assert_se(advertise[3] >> (ETHTOOL_LINK_MODE_NAMES - 96) == 0);

        uint32_t wol = UINT32_MAX;
        parse(config_parse_wol, "WakeOnLan", text, &wol);
        assert_se(wol == UINT32_MAX || (wol & ~kWakeBits) == 0);
        char *s = nullptr;
        int r = wol_options_to_string_alloc(wol, &s);
        // UINT32_MAX stands for unset and is the one mask that must give 0; any other, 0 included,
        // must give a positive result.
        assert_se(r >= 0 && (r == 0) == (wol == UINT32_MAX));
        if (s) {
                std::string words = s;
                // The text separates its names with commas, and the parser is given them separated
                // by spaces.
                for (char &c : words)
                        if (c == ',')
                                c = ' ';
                uint32_t again = UINT32_MAX;
                parse(config_parse_wol, "WakeOnLan", words, &again);
                assert_se(again == wol);
                free(s);
        }

        EthtoolOptionalU32 ring = {7, true};
        parse(config_parse_ring_buffer_or_channel, "RxBufferSize", text, &ring);
        assert_se(!(ring.set && ring.value == 0) || text == "max");

        for (const char *key : {"RxCoalesceSec", "StatisticsBlockCoalesceSec"}) {
                EthtoolOptionalU32 sec = {7, true};
                parse(config_parse_coalesce_sec, key, text, &sec);
                // A set value of 0 is accepted for the first key but must never come out of the
                // "StatisticsBlock" one.
                assert_se(!(sec.set && sec.value == 0) || key[0] == 'R');
        }
        EthtoolOptionalU32 frames = {};
        parse(config_parse_coalesce_u32, "RxMaxCoalescedFrames", text, &frames);

        // 9 lies outside the accepted 0 to 3, so an untouched target can't be mistaken for a
        // parsed one.
        uint8_t mdi = 9;
        parse(config_parse_mdi, "MDI", text, &mdi);
        assert_se(mdi == 9 || mdi <= 3);
        int duplex = -1, port = -1;
        parse(config_parse_duplex, "Duplex", text, &duplex);
        assert_se(duplex == -1 || duplex_to_string(duplex));
        parse(config_parse_port, "Port", text, &port);
        assert_se(port == -1 || port_to_string(port));
        return 0;
}
