// The vocabulary of link-layer settings: the name tables indexed by kernel numbers, the text of a
// Wake-on-LAN mask, and the value parsers of link, ring, channel and coalescing settings.
#include "ethtool-names.h"

#include <errno.h>
#include <linux/ethtool.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "log.h"
#include "parse-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"

namespace {

// Index = the kernel's value.
constexpr const char *const duplex_table[] = {"half", "full"};
// Each assertion ties the kernel's numbers to the positions in the table above it, because the
// lookups return a plain index that is stored as the setting. It checks the constants and not the
// strings, so a swapped pair of names would still compile.
static_assert(DUPLEX_HALF == 0 && DUPLEX_FULL == 1);

// The table ends at "bnc", so a port type the kernel numbers above 4 has no name here and can't be
// configured by name.
constexpr const char *const port_table[] = {"tp", "aui", "mii", "fibre", "bnc"};
static_assert(PORT_TP == 0 && PORT_BNC == 4);

// Serves output only. config_parse_mdi compares against its own list of spellings and doesn't look
// here, so a new mode has to be added in both places. "unknown" is printed for the unset value but
// isn't accepted as input.
constexpr const char *const mdi_table[] = {"unknown", "mdi", "mdi-x", "auto"};
static_assert(ETH_TP_MDI_INVALID == 0 && ETH_TP_MDI == 1 && ETH_TP_MDI_X == 2 && ETH_TP_MDI_AUTO == 3);

// Wake modes are bits that can be combined, so they can't be table positions like the names above.
// Each name carries its mask instead.
struct WolOption {
        const char *name;
        uint32_t bit;
};

// Used in both directions: config_parse_wol turns names into bits with it, and
// wol_options_to_string_alloc turns bits into names. The order here is the order of the names in
// the printed text.
constexpr WolOption wol_option_table[] = {
        {"phy", WAKE_PHY}, {"unicast", WAKE_UCAST}, {"multicast", WAKE_MCAST},      {"broadcast", WAKE_BCAST},
        {"arp", WAKE_ARP}, {"magic", WAKE_MAGIC},   {"secureon", WAKE_MAGICSECURE},
};

// Index = the kernel's link-mode bit number.
constexpr const char *const link_mode_table[] = {
        "10baset-half",
        "10baset-full",
        "100baset-half",
        "100baset-full",
        "1000baset-half",
        "1000baset-full",
        "autonegotiation",
        "tp",
        "aui",
        "mii",
        "fibre",
        "bnc",
        "10000baset-full",
        "pause",
        "asym-pause",
        "2500basex-full",
        "backplane",
        "1000basekx-full",
        "10000basekx4-full",
        "10000basekr-full",
        "10000baser-fec",
        "20000basemld2-full",
        "20000basekr2-full",
        "40000basekr4-full",
        "40000basecr4-full",
        "40000basesr4-full",
        "40000baselr4-full",
        "56000basekr4-full",
        "56000basecr4-full",
        "56000basesr4-full",
        "56000baselr4-full",
        "25000basecr-full",
        "25000basekr-full",
        "25000basesr-full",
        "50000basecr2-full",
        "50000basekr2-full",
        "100000basekr4-full",
        "100000basesr4-full",
        "100000basecr4-full",
        "100000baselr4-er4-full",
        "50000basesr2-full",
        "1000basex-full",
        "10000basecr-full",
        "10000basesr-full",
        "10000baselr-full",
        "10000baselrm-full",
        "10000baseer-full",
        "2500baset-full",
        "5000baset-full",
        "fec-none",
        "fec-rs",
        "fec-baser",
        "50000basekr-full",
        "50000basesr-full",
        "50000basecr-full",
        "50000baselr-er-fr-full",
        "50000basedr-full",
        "100000basekr2-full",
        "100000basesr2-full",
        "100000basecr2-full",
        "100000baselr2-er2-fr2-full",
        "100000basedr2-full",
        "200000basekr4-full",
        "200000basesr4-full",
        "200000baselr4-er4-fr4-full",
        "200000basedr4-full",
        "200000basecr4-full",
        "100baset1-full",
        "1000baset1-full",
        "400000basekr8-full",
        "400000basesr8-full",
        "400000baselr8-er8-fr8-full",
        "400000basedr8-full",
        "400000basecr8-full",
        "fec-llrs",
        "100000basekr-full",
        "100000basesr-full",
        "100000baselr-er-fr-full",
        "100000basecr-full",
        "100000basedr-full",
        "200000basekr2-full",
        "200000basesr2-full",
        "200000baselr2-er2-fr2-full",
        "200000basedr2-full",
        "200000basecr2-full",
        "400000basekr4-full",
        "400000basesr4-full",
        "400000baselr4-er4-fr4-full",
        "400000basedr4-full",
        "400000basecr4-full",
        "100basefx-half",
        "100basefx-full",
        "10baset1l-full",
        "800000basecr8-full",
        "800000basekr8-full",
        "800000basedr8-full",
        "800000basedr8-2-full",
        "800000basesr8-full",
        "800000basevr8-full",
        "10baset1s-full",
        "10baset1s-half",
        "10baset1s-p2mp-half",
        "10baset1brr-full",
};

// A name left out in the middle would shift every later one to the wrong kernel bit. This catches
// a wrong count, but not two entries in the wrong order.
static_assert(ELEMENTSOF(link_mode_table) == ETHTOOL_LINK_MODE_NAMES);
// Keeps the array index in config_parse_advertise within bounds: it writes word mode / 32 for any
// mode found in the table, without a check of its own.
static_assert(ETHTOOL_LINK_MODE_NAMES <= 32 * ETHTOOL_ADVERTISE_WORDS);

// In the order of NetDevFeature.
constexpr const char *const net_dev_feature_table[] = {
        "tx-scatter-gather",
        "tx-checksum-ipv4",
        "tx-checksum-ip-generic",
        "tx-checksum-ipv6",
        "highdma",
        "tx-scatter-gather-fraglist",
        "tx-vlan-hw-insert",
        "rx-vlan-hw-parse",
        "rx-vlan-filter",
        "tx-vlan-stag-hw-insert",
        "rx-vlan-stag-hw-parse",
        "rx-vlan-stag-filter",
        "vlan-challenged",
        "tx-generic-segmentation",
        "tx-lockless",
        "netns-local",
        "rx-gro",
        "rx-gro-hw",
        "rx-lro",
        "tx-tcp-segmentation",
        "tx-gso-robust",
        "tx-tcp-ecn-segmentation",
        "tx-tcp-mangleid-segmentation",
        "tx-tcp6-segmentation",
        "tx-fcoe-segmentation",
        "tx-gre-segmentation",
        "tx-gre-csum-segmentation",
        "tx-ipxip4-segmentation",
        "tx-ipxip6-segmentation",
        "tx-udp_tnl-segmentation",
        "tx-udp_tnl-csum-segmentation",
        "tx-gso-partial",
        "tx-tunnel-remcsum-segmentation",
        "tx-sctp-segmentation",
        "tx-esp-segmentation",
        "tx-udp-segmentation",
        "tx-gso-list",
        "tx-checksum-fcoe-crc",
        "tx-checksum-sctp",
        "fcoe-mtu",
        "rx-ntuple-filter",
        "rx-hashing",
        "rx-checksum",
        "tx-nocache-copy",
        "loopback",
        "rx-fcs",
        "rx-all",
        "l2-fwd-offload",
        "hw-tc-offload",
        "esp-hw-offload",
        "esp-tx-csum-hw-offload",
        "rx-udp_tunnel-port-offload",
        "tls-hw-record",
        "tls-hw-tx-offload",
        "tls-hw-rx-offload",
        "rx-gro-list",
        "macsec-hw-offload",
        "rx-udp-gro-forwarding",
        "hsr-tag-ins-offload",
        "hsr-tag-rm-offload",
        "hsr-fwd-offload",
        "hsr-dup-offload",
        "tx-checksum-",
};
// Adding a NetDevFeature value without its name, or a name without its value, stops the build
// here. The position within the table still has to be matched by hand.
static_assert(ELEMENTSOF(net_dev_feature_table) == _NET_DEV_FEAT_MAX);

} // namespace

// The from_string functions made here return the table index, or a negative value for a name that
// isn't in the table. The parsers below rely on that sign to tell the two apart.
DEFINE_STRING_TABLE_LOOKUP(duplex, int, duplex_table)
DEFINE_STRING_TABLE_LOOKUP(port, int, port_table)
DEFINE_STRING_TABLE_LOOKUP(ethtool_link_mode_bit, int, link_mode_table)
DEFINE_STRING_TABLE_LOOKUP(net_dev_feature, NetDevFeature, net_dev_feature_table)

const char *mdi_to_string(int m) {
        return string_table_name(mdi_table, m);
}

// Returns 1 with a newly allocated string that the caller must free, 0 with NULL when the mask is
// unset, or -ENOMEM with *ret left untouched. WAKE_PHY and WAKE_MAGIC together give "phy,magic".
int wol_options_to_string_alloc(uint32_t options, char **ret) {
        assert_se(ret);

        // Has to come before the loop: UINT32_MAX means "not configured", but with all its bits
        // set it would otherwise match every entry and list all the modes.
        if (options == UINT32_MAX) {
                *ret = nullptr;
                return 0;
        }

        OwnedStr s;
        for (const WolOption &o : wol_option_table)
                if (options & o.bit) {
                        if (!strextend_with_separator(inout(s), ",", o.name))
                                return -ENOMEM;
                }
        // Still null when no bit of the table matched. That is the case for 0, and also for a mask
        // holding only bits without a name here; both read "off".
        if (!s) {
                s.reset(strdup("off"));
                if (!s)
                        return -ENOMEM;
        }
        *ret = TAKE_PTR(s);
        return 1;
}

namespace {

// The common part of the duplex and port parsers; data must point to an int. An empty value resets
// it to -1, which can't collide with a table index. Returns 1 when the int was written and 0 when
// the value was ignored, whereas the parsers further down return 0 in both cases.
int parse_name(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
               void *data, int (*from_string)(const char *)) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);

        int *v = static_cast<int *>(data);
        if (isempty(rvalue)) {
                *v = -1;
                return 1;
        }
        int r = from_string(rvalue);
        // An unknown name is logged and otherwise passed over: the int keeps what an earlier
        // assignment gave it, and the caller sees no error.
        if (r < 0) {
                log_syntax_parse_error(unit, filename, line, r, lvalue, rvalue);
                return 0;
        }
        *v = r;
        return 1;
}

// The pointers that the parsers dereference or print must be there. unit isn't checked, as it is
// only handed on to the log calls.
void check_args(const char *filename, const char *lvalue, const char *rvalue, const void *data) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);
}

} // namespace

// Stores 0 for "half", 1 for "full" and -1 for an empty value, in an int.
int config_parse_duplex(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                        unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                        void * /*userdata*/) {
        return parse_name(unit, filename, line, lvalue, rvalue, data, duplex_from_string);
}

// Stores the table index in an int, so "fibre" gives 3; an empty value gives -1.
int config_parse_port(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                      unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                      void * /*userdata*/) {
        return parse_name(unit, filename, line, lvalue, rvalue, data, port_from_string);
}

// data must point to ETHTOOL_ADVERTISE_WORDS words of 32 bits, a bitmap over the kernel's link
// modes. Assignments add up: each line sets further bits, and only an empty value clears them.
// Returns 0 even for bad input, except when memory runs out.
int config_parse_advertise(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                           unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                           void * /*userdata*/) {
        check_args(filename, lvalue, rvalue, data);

        uint32_t *advertise = static_cast<uint32_t *>(data);
        if (isempty(rvalue)) {
                memset(advertise, 0, sizeof(uint32_t) * ETHTOOL_ADVERTISE_WORDS);
                return 0;
        }

        // extract_first_word moves p past the word it returns, and 0 means that the string is used
        // up.
        for (const char *p = rvalue;;) {
                OwnedStr w;
                int r = extract_first_word(&p, w.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to split advertise modes '%s', ignoring assignment: %m", rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;

                int mode = ethtool_link_mode_bit_from_string(w.get());
                // One unknown mode costs only itself; the words after it are still taken.
                if (mode < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, mode,
                                   "Failed to parse advertise mode, ignoring: %s", w.get());
                        continue;
                }
                // "2500baset-full" is entry 47, so it sets bit 15 of word 1. The constant is
                // unsigned because entry 31, "25000basecr-full", shifts into the top bit, which a
                // signed int can't hold.
                advertise[mode / 32] |= UINT32_C(1) << (mode % 32);
        }
}

// The mask has three states: UINT32_MAX for unset, 0 for off, and otherwise the wake bits. An
// empty value returns to unset and "off" drops everything collected so far, while a list of modes
// is added to what earlier lines set.
int config_parse_wol(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                     unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                     void * /*userdata*/) {
        check_args(filename, lvalue, rvalue, data);

        uint32_t *options = static_cast<uint32_t *>(data);
        if (isempty(rvalue)) {
                *options = UINT32_MAX;
                return 0;
        }
        // Recognised only as the whole value. Inside a list, as in "phy off", it is just a word
        // that the table doesn't know and is skipped with a warning.
        if (streq(rvalue, "off")) {
                *options = 0;
                return 0;
        }

        // Collected apart from *options, so that a value which can't be split leaves the earlier
        // mask as it was.
        uint32_t bits = 0;
        for (const char *p = rvalue;;) {
                OwnedStr w;
                int r = extract_first_word(&p, w.put(), nullptr, ExtractFlags(0));
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to split wake-on-lan modes '%s', ignoring assignment: %m", rvalue);
                        return 0;
                }
                if (r == 0)
                        break;

                bool found = false;
                for (const WolOption &o : wol_option_table)
                        if (streq(w.get(), o.name)) {
                                bits |= o.bit;
                                found = true;
                                break;
                        }
                if (!found)
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Unknown wake-on-lan mode '%s', ignoring.",
                                   w.get());
        }

        // The unset mark must be replaced, not extended: OR-ing into UINT32_MAX would change
        // nothing and the setting would stay unset. After that, "phy" on one line and "magic" on
        // the next give both bits.
        if (*options == UINT32_MAX)
                *options = bits;
        else
                *options |= bits;
        return 0;
}

// Unlike duplex and port, data is a single byte here, and unset is ETH_TP_MDI_INVALID, not -1.
// Several spellings share one value, so "crossover" is later printed by mdi_to_string as "mdi-x".
// An unknown word leaves the byte alone.
int config_parse_mdi(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                     unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue, void *data,
                     void * /*userdata*/) {
        check_args(filename, lvalue, rvalue, data);

        uint8_t *mdi = static_cast<uint8_t *>(data);
        if (isempty(rvalue))
                *mdi = ETH_TP_MDI_INVALID;
        else if (strv_contains(STRV_MAKE("mdi", "straight"), rvalue))
                *mdi = ETH_TP_MDI;
        else if (strv_contains(STRV_MAKE("mdi-x", "mdix", "crossover"), rvalue))
                *mdi = ETH_TP_MDI_X;
        else if (streq(rvalue, "auto"))
                *mdi = ETH_TP_MDI_AUTO;
        else
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Failed to parse %s= setting, ignoring assignment: %s",
                           lvalue, rvalue);
        return 0;
}

namespace {

// An unsigned number into the optional value; with max, "max" stands for the device's maximum and 0 is
// refused, as 0 means the maximum to the setters.
int parse_optional_u32(const char *unit, const char *filename, unsigned line, const char *lvalue, const char *rvalue,
                       void *data, bool max) {
        check_args(filename, lvalue, rvalue, data);

        EthtoolOptionalU32 *dst = static_cast<EthtoolOptionalU32 *>(data);
        if (isempty(rvalue)) {
                *dst = {};
                return 0;
        }
        // Kept as value 0 with set true, which differs from the unset state only in the flag.
        // Readers therefore have to look at set before value.
        if (max && streq(rvalue, "max")) {
                *dst = {.value = 0, .set = true};
                return 0;
        }

        unsigned k;
        if (int r = safe_atou(rvalue, &k); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s=, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        // Applies to ring and channel settings only; for a coalescing setting 0 is an ordinary
        // number and is stored.
        if (max && k == 0) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid %s= value, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        *dst = {.value = k, .set = true};
        return 0;
}

} // namespace

// "512" becomes {512, set} and "max" becomes {0, set}; "0" is logged and leaves the earlier value
// in place.
int config_parse_ring_buffer_or_channel(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                        unsigned /*section_line*/, const char *lvalue, int /*ltype*/,
                                        const char *rvalue, void *data, void * /*userdata*/) {
        return parse_optional_u32(unit, filename, line, lvalue, rvalue, data, true);
}

// "0" becomes {0, set}. "max" has no special meaning here: it fails as a number and is ignored
// with a warning.
int config_parse_coalesce_u32(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                              unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue,
                              void *data, void * /*userdata*/) {
        return parse_optional_u32(unit, filename, line, lvalue, rvalue, data, false);
}

// Takes a time span and stores it in microseconds, so "50us" becomes {50, set}. An empty value
// unsets it, and a rejected one keeps what was there.
int config_parse_coalesce_sec(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                              unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue,
                              void *data, void * /*userdata*/) {
        check_args(filename, lvalue, rvalue, data);

        EthtoolOptionalU32 *dst = static_cast<EthtoolOptionalU32 *>(data);
        if (isempty(rvalue)) {
                *dst = {};
                return 0;
        }
        usec_t usec;
        if (int r = parse_sec(rvalue, &usec); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse coalesce setting value, ignoring: %s",
                           rvalue);
                return 0;
        }
        // Must precede the cast below, which would silently cut off the upper bits. The limit is a
        // little over 71 minutes: "1h" is 3600000000 and fits, "2h" is 7200000000 and is refused.
        if (usec > UINT32_MAX) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Too large %s= value, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        // Zero is refused for these two settings alone and stored for the others. They are told
        // apart by the text of lvalue, so renaming either setting means changing the string here
        // too.
        if (usec == 0 &&
            strv_contains(STRV_MAKE("StatisticsBlockCoalesceSec", "CoalescePacketRateSampleIntervalSec"), lvalue)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid %s= value, ignoring: %s", lvalue, rvalue);
                return 0;
        }
        *dst = {.value = static_cast<uint32_t>(usec), .set = true};
        return 0;
}
