// The match criteria of network configuration files: pattern lists, the test of one interface, the
// parsers of match keys and host conditions, and interface type names.
#include "net-match.h"

#include <errno.h>
#include <fnmatch.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "arphrd-util.h"
#include "condition.h"
#include "device-private.h"
#include "env-util.h"
#include "extract-word.h"
#include "log.h"
#include "socket-util.h"
#include "string-util.h"
#include "strv.h"
#include "wifi-util.h"

namespace {

// A pattern and whether it was written with "!".
struct Pattern {
        // Borrowed from the pattern string, past any "!", so it is valid only as long as that
        // string.
        const char *glob;
        bool negated;
};

Pattern split_pattern(const char *p) {
        // "!eth*" gives the glob "eth*" with negated set. Only one "!" is removed, so "!!a" leaves
        // the glob "!a".
        return p[0] == '!' ? Pattern{p + 1, true} : Pattern{p, false};
}

bool glob_matches(const char *glob, const char *s) {
        // An unknown (NULL) value does not match even "*". With no fnmatch() flags, "*" also spans
        // slashes and leading dots.
        return s && fnmatch(glob, s, 0) == 0;
}

// The pattern-list test over several strings: a negated pattern that matches any of them fails the list, a
// plain one that matches any of them passes it.
bool test_patterns(char *const *patterns, const char *first, char *const *others) {
        // An unset list passes even when the value is NULL, so this test has to come before any
        // matching.
        if (strv_isempty(patterns))
                return true;

        // With the list "eth*", "!eth1": "eth0" passes, "eth1" fails on the negated pattern, and
        // "wlan0" fails because a plain pattern exists but none matched. With "!eth1" alone,
        // "wlan0" passes.
        bool has_plain = false, matched = false;
        for (const char *p : strv_range(patterns)) {
                Pattern pat = split_pattern(p);
                bool m = glob_matches(pat.glob, first);
                for (const char *o : strv_range(others))
                        m = m || glob_matches(pat.glob, o);
                if (pat.negated) {
                        // A negated hit decides at once, whatever plain patterns matched before
                        // it, so the order of the list does not affect the result.
                        if (m)
                                return false;
                        continue;
                }
                has_plain = true;
                matched = matched || m;
        }
        return matched || !has_plain;
}

// Every entry has to hold here, unlike in test_patterns(), where one matching plain pattern is
// enough.
bool test_properties(char *const *properties, vx_device *device) {
        for (const char *p : strv_range(properties)) {
                Pattern pat = split_pattern(p);
                // Without "=" the entry asks only for the property to be there. A predicate cannot report
                // -ENOMEM, and a key is a property name of a configuration line: aborting when even that
                // copy fails is acceptable here.
                const char *eq = strchr(pat.glob, '=');
                std::string key = eq ? std::string(pat.glob, eq) : std::string(pat.glob);
                const char *value = nullptr;
                // The first "=" ends the key and everything after it is the glob, so "ID_BUS=usb*"
                // looks up ID_BUS and matches its value against "usb*". A missing device or
                // property counts as not holding.
                bool holds = device && vx_device_get_property_value(device, key.c_str(), &value) >= 0 &&
                             (!eq || glob_matches(eq + 1, value));
                // Fails a plain entry that does not hold and a negated one that does. "!ID_BUS"
                // therefore passes when the property is absent.
                if (holds == pat.negated)
                        return false;
        }
        return true;
}

// A NULL set means no criterion and passes. Once there is a set, an unknown address fails, just as
// NULL fails a plain pattern.
bool address_in_set(const Set *s, const void *addr) {
        if (!s)
                return true;
        return addr && set_contains(s, addr);
}

} // namespace

bool net_condition_test_strv(char *const *patterns, const char *string) {
        return test_patterns(patterns, string, nullptr);
}

int net_get_type_string(vx_device *device, unsigned short iftype, char **ret) {
        assert_se(ret);

        const char *t;
        // A failed lookup or an empty DEVTYPE is no error; both fall through to the ARPHRD name.
        if (device && vx_device_get_devtype(device, &t) >= 0 && !isempty(t)) {
                char *s = strdup(t);
                if (!s)
                        return -ENOMEM;
                *ret = s;
                return 0;
        }

        t = arphrd_to_name(iftype);
        if (!t)
                return -ENOENT;
        // The name is copied because it is lower-cased in place, and so that the caller owns the
        // result in both branches.
        char *s = strdup(t);
        if (!s)
                return -ENOMEM;
        *ret = ascii_strlower(s);
        return 0;
}

int net_match_config(const NetMatch *match, vx_device *device, const HwAddr *hw_addr, const HwAddr *permanent_hw_addr,
                     const char *driver, unsigned short iftype, const char *kind, const char *ifname,
                     char *const *alternative_names, int wlan_iftype, const char *ssid,
                     const struct ether_addr *bssid) {
        assert_se(match);

        OwnedStr iftype_str;
        // Only -ENOMEM stops the match. When no type name is found, iftype_str stays NULL, so
        // plain type patterns fail while purely negated lists still pass.
        if (int r = net_get_type_string(device, iftype, iftype_str.put()); r == -ENOMEM)
                return r;

        // Stays NULL without a device or an ID_PATH property, and the path patterns then treat it
        // as an unknown value.
        const char *path = nullptr;
        if (device)
                (void) vx_device_get_property_value(device, "ID_PATH", &path);

        // From here on the criteria are joined by "and": the first one that fails settles the
        // result, and unset ones pass.
        if (!address_in_set(match->hw_addr, hw_addr))
                return false;
        if (!address_in_set(match->permanent_hw_addr, permanent_hw_addr))
                return false;
        if (!net_condition_test_strv(match->path, path))
                return false;
        if (!net_condition_test_strv(match->driver, driver))
                return false;
        if (!net_condition_test_strv(match->iftype, iftype_str.get()))
                return false;
        if (!net_condition_test_strv(match->kind, kind))
                return false;
        // The only criterion tested against several strings. A negated pattern that hits an
        // alternative name rejects the interface even if its main name matches a plain pattern.
        if (!test_patterns(match->ifname, ifname, alternative_names))
                return false;
        if (!test_properties(match->property, device))
                return false;
        if (!net_condition_test_strv(match->wlan_iftype, nl80211_iftype_to_string(wlan_iftype)))
                return false;
        if (!net_condition_test_strv(match->ssid, ssid))
                return false;
        if (!address_in_set(match->bssid, bssid))
                return false;
        // A record with no criteria also ends here and matches every interface;
        // net_match_is_empty() tells that case apart.
        return true;
}

void net_match_clear(NetMatch *match) {
        // The record is reset after the frees, so no stale pointers remain and it can be filled or
        // cleared again.
        if (!match)
                return;
        set_free(match->hw_addr);
        set_free(match->permanent_hw_addr);
        strv_free(match->path);
        strv_free(match->driver);
        strv_free(match->iftype);
        strv_free(match->kind);
        strv_free(match->ifname);
        strv_free(match->property);
        strv_free(match->wlan_iftype);
        strv_free(match->ssid);
        set_free(match->bssid);
        *match = NetMatch{};
}

// A new member of NetMatch has to be added here, in net_match_clear() and in net_match_config();
// nothing at compile time ties the three lists together.
bool net_match_is_empty(const NetMatch *match) {
        assert_se(match);
        return set_isempty(match->hw_addr) && set_isempty(match->permanent_hw_addr) && strv_isempty(match->path) &&
               strv_isempty(match->driver) && strv_isempty(match->iftype) && strv_isempty(match->kind) &&
               strv_isempty(match->ifname) && strv_isempty(match->property) && strv_isempty(match->wlan_iftype) &&
               strv_isempty(match->ssid) && set_isempty(match->bssid);
}

int config_parse_net_condition(const char * /*unit*/, const char *filename, unsigned /*line*/, const char * /*section*/,
                               unsigned /*section_line*/, const char *lvalue, int ltype, const char *rvalue, void *data,
                               void * /*userdata*/) {
        assert_se(filename);
        assert_se(lvalue);
        assert_se(rvalue);
        assert_se(data);

        ConditionType type = static_cast<ConditionType>(ltype);
        Condition **list = static_cast<Condition **>(data);
        // Only conditions of this type are removed; those of other types in the same list stay.
        if (isempty(rvalue)) {
                *list = condition_free_list_type(*list, type);
                return 1;
        }

        bool negate = rvalue[0] == '!';
        // negate doubles as an offset of 0 or 1, so "!foo" is stored as "foo" with the negation
        // flag set. The condition is created before the old ones are dropped, which leaves the
        // list unchanged when memory runs out.
        Condition *c = condition_new(type, rvalue + negate, false, negate);
        if (!c)
                return log_oom();

        // The last assignment of a type wins.
        *list = condition_free_list_type(*list, type);
        // Links the new condition in at the front. The list may be empty after the removal above,
        // hence the check before the old head's back link is set.
        c->next = *list;
        if (*list)
                (*list)->prev = c;
        *list = c;
        return 1;
}

namespace {

// Selects how parse_match_words() splits the value, which check each word must pass and which
// warning is logged.
enum class MatchWords { Strings, Ifnames, Properties };

int parse_match_words(const char *unit, const char *filename, unsigned line, int ltype, const char *rvalue, void *data,
                      MatchWords kind) {
        assert_se(filename);
        assert_se(rvalue);
        assert_se(data);

        char ***sv = static_cast<char ***>(data);
        // Resets the vector, so a later assignment can discard what earlier ones collected.
        if (isempty(rvalue)) {
                *sv = strv_free(*sv);
                return 0;
        }

        // A leading "!" applies to the whole value: "!eth0 eth1" is stored as "!eth0" and "!eth1".
        // It is skipped before splitting and put back on each word below.
        bool invert = rvalue[0] == '!';
        // Interface names are split without any quote or escape flags. The other two kinds are
        // unquoted but differ in their backslash flag, which matters because fnmatch() gives
        // backslashes a meaning of their own.
        ExtractFlags flags = kind == MatchWords::Strings      ? EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH
                             : kind == MatchWords::Properties ? EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES
                                                              : ExtractFlags(0);
        for (const char *p = rvalue + invert;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, flags);
                if (r == -ENOMEM)
                        return log_oom();
                // A syntax error ends the parsing of this value, but words already appended stay
                // in the vector. Returning 0 keeps one bad line from being treated as a failure.
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   kind == MatchWords::Ifnames ? "Failed to parse interface name list, ignoring: %s"
                                                               : "Invalid syntax, ignoring: %s",
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;

                // ltype holds IfnameValidFlags only for this kind. The word is checked before the
                // shared "!" is put back, and a bad one is skipped while the rest of the value is
                // still read.
                if (kind == MatchWords::Ifnames &&
                    !ifname_valid_full(word.get(), static_cast<IfnameValidFlags>(ltype))) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "Interface name is not valid or too long, ignoring assignment: %s", word.get());
                        continue;
                }
                if (kind == MatchWords::Properties && !env_assignment_is_valid(word.get())) {
                        log_syntax(unit, LOG_WARNING, filename, line, 0,
                                   "Invalid property or value, ignoring assignment: %s", word.get());
                        continue;
                }

                // Either way s is a string of its own: a new one with the prefix, in which case
                // word frees the original, or the word itself, released so that it is not freed
                // twice. strv_consume() then takes it over.
                char *s = invert ? strjoin("!", word.get()) : word.release();
                if (!s)
                        return log_oom();
                if (strv_consume(sv, s) < 0)
                        return log_oom();
        }
}

} // namespace

// Repeated assignments add up, unlike in config_parse_net_condition(), where a new one replaces
// the old. ltype has no effect for this kind.
int config_parse_match_strv(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                            unsigned /*section_line*/, const char * /*lvalue*/, int ltype, const char *rvalue,
                            void *data, void * /*userdata*/) {
        return parse_match_words(unit, filename, line, ltype, rvalue, data, MatchWords::Strings);
}

// The entry in the parser table chooses through ltype which forms of interface name are accepted.
int config_parse_match_ifnames(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                               unsigned /*section_line*/, const char * /*lvalue*/, int ltype, const char *rvalue,
                               void *data, void * /*userdata*/) {
        return parse_match_words(unit, filename, line, ltype, rvalue, data, MatchWords::Ifnames);
}

// Each word must be a complete assignment of its own; test_properties() later splits it at the
// first "=" and reads the value as a glob.
int config_parse_match_property(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                                unsigned /*section_line*/, const char * /*lvalue*/, int ltype, const char *rvalue,
                                void *data, void * /*userdata*/) {
        return parse_match_words(unit, filename, line, ltype, rvalue, data, MatchWords::Properties);
}
