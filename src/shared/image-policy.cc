// Image policies: which partitions of a disk image may be used, and how.
#include "image-policy.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>

#include "alloc-util.h"
#include "log.h"
#include "string-util.h"

namespace {

constexpr PartitionPolicyFlags operator|(PartitionPolicyFlags a, PartitionPolicyFlags b) {
        return static_cast<PartitionPolicyFlags>(static_cast<int>(a) | static_cast<int>(b));
}
constexpr PartitionPolicyFlags operator&(PartitionPolicyFlags a, int b) {
        return static_cast<PartitionPolicyFlags>(static_cast<int>(a) & b);
}

struct FlagWord {
        PartitionPolicyFlags flags;
        const char *word;
};

constexpr FlagWord flag_words[] = {
        {PARTITION_POLICY_VERITY, "verity"},
        {PARTITION_POLICY_SIGNED, "signed"},
        {PARTITION_POLICY_ENCRYPTED, "encrypted"},
        {PARTITION_POLICY_UNPROTECTED, "unprotected"},
        {PARTITION_POLICY_UNUSED, "unused"},
        {PARTITION_POLICY_ABSENT, "absent"},
        {PARTITION_POLICY_OPEN, "open"},
        {PARTITION_POLICY_IGNORE, "ignore"},
        {PARTITION_POLICY_READ_ONLY_OFF, "read-only-off"},
        {PARTITION_POLICY_READ_ONLY_ON, "read-only-on"},
        {PARTITION_POLICY_GROWFS_OFF, "growfs-off"},
        {PARTITION_POLICY_GROWFS_ON, "growfs-on"},
};

constexpr std::string_view whitespace = " \t\n\r";

std::string_view strip(std::string_view s) {
        size_t b = s.find_first_not_of(whitespace);
        if (b == std::string_view::npos)
                return {};
        return s.substr(b, s.find_last_not_of(whitespace) - b + 1);
}

int view_length(std::string_view s) {
        return static_cast<int>(std::min(s.size(), size_t{INT_MAX}));
}

PartitionPolicyFlags flags_from_view(std::string_view s) {
        if (s.empty() || s == "-")
                return static_cast<PartitionPolicyFlags>(0);

        int f = 0;
        for (size_t start = 0;;) {
                size_t end = s.find('+', start);
                std::string_view w = strip(s.substr(start, end == std::string_view::npos ? end : end - start));
                const FlagWord *found = nullptr;
                for (const FlagWord &fw : flag_words)
                        if (w == fw.word) {
                                found = &fw;
                                break;
                        }
                if (!found)
                        return static_cast<PartitionPolicyFlags>(-EBADRQC);
                f |= found->flags;
                if (end == std::string_view::npos)
                        break;
                start = end + 1;
        }
        return static_cast<PartitionPolicyFlags>(f);
}

PartitionDesignator designator_from_view(std::string_view s) {
        for (int d = 0; d < _PARTITION_DESIGNATOR_MAX; d++)
                if (s == partition_designator_to_string(static_cast<PartitionDesignator>(d)))
                        return static_cast<PartitionDesignator>(d);
        return _PARTITION_DESIGNATOR_INVALID;
}

PartitionPolicyFlags default_of(const ImagePolicy *policy) {
        return policy ? policy->default_flags : PARTITION_POLICY_OPEN;
}

PartitionPolicyFlags normalized(PartitionDesignator d, PartitionPolicyFlags f) {
        PartitionPolicy p = {d, f};
        return partition_policy_normalized_flags(&p);
}

bool all_parts_present(int f) {
        return (f & _PARTITION_POLICY_USE_MASK) != 0 && (f & _PARTITION_POLICY_READ_ONLY_MASK) != 0 &&
               (f & _PARTITION_POLICY_GROWFS_MASK) != 0;
}

// A policy with no rules; the whole room is kept, so that rules can be appended.
ImagePolicy *image_policy_new(PartitionPolicyFlags default_flags) {
        ImagePolicy *p = static_cast<ImagePolicy *>(calloc(1, sizeof(ImagePolicy)));
        if (p)
                p->default_flags = default_flags;
        return p;
}

// The flags part of a derived verity or signature partition: plain use of it, and whatever the data
// partition allows of presence and attributes.
PartitionPolicyFlags derived_flags(const ImagePolicy *policy, PartitionDesignator designator, PartitionDesignator data,
                                   int required) {
        PartitionPolicyFlags f = image_policy_get(policy, data);
        if (f < 0)
                return f;
        if ((f & required) == 0)
                return _PARTITION_POLICY_FLAGS_INVALID;
        return normalized(designator,
                          PARTITION_POLICY_UNPROTECTED | (f & (PARTITION_POLICY_UNUSED | PARTITION_POLICY_ABSENT |
                                                               _PARTITION_POLICY_PFLAGS_MASK)));
}

int parse_expression(ImagePolicy *p, std::string_view e, bool *default_specified) {
        size_t eq = e.find('=');
        if (strip(e).empty())
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Expected designator name followed by '='; got instead: %.*s", view_length(e),
                                       e.data());
        if (eq == std::string_view::npos)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Missing '=' in policy expression: %.*s",
                                       view_length(e), e.data());
        std::string_view ds = strip(e.substr(0, eq)), fs = strip(e.substr(eq + 1));

        PartitionDesignator d = _PARTITION_DESIGNATOR_INVALID;
        if (ds.empty()) {
                if (*default_specified)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTUNIQ),
                                               "Default partition policy flags specified more than once.");
        } else {
                d = designator_from_view(ds);
                if (d < 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(EBADSLT), "Unknown partition designator: %.*s",
                                               view_length(ds), ds.data());
                for (size_t i = 0; i < p->n_policies; i++)
                        if (p->policies[i].designator == d)
                                return log_debug_errno(SYNTHETIC_ERRNO(ENOTUNIQ),
                                                       "Partition designator specified more than once: %.*s",
                                                       view_length(ds), ds.data());
        }

        PartitionPolicyFlags f = flags_from_view(fs);
        if (f == -EBADRQC)
                return log_debug_errno(f, "Unknown partition policy flag: %.*s", view_length(fs), fs.data());
        if (f < 0)
                return log_debug_errno(f, "Failed to parse partition policy flags '%.*s': %m", view_length(fs),
                                       fs.data());

        if (d < 0) {
                p->default_flags = f;
                *default_specified = true;
        } else
                p->policies[p->n_policies++] = PartitionPolicy{d, f};
        return 0;
}

} // namespace

extern "C" {

const ImagePolicy image_policy_allow = {PARTITION_POLICY_OPEN, 0, {}};
const ImagePolicy image_policy_deny = {PARTITION_POLICY_ABSENT, 0, {}};
const ImagePolicy image_policy_ignore = {PARTITION_POLICY_IGNORE, 0, {}};

} // extern "C"

// Anything but "unused", for the partitions that make up an operating system.
#define POLICY_ANY_BUT_UNUSED static_cast<PartitionPolicyFlags>(0x2f)
// Signed verity, or absent.
#define POLICY_SIGNED_OR_ABSENT static_cast<PartitionPolicyFlags>(0x22)
// Encrypted, plain, or absent.
#define POLICY_DATA static_cast<PartitionPolicyFlags>(0x2c)
// Plain, or absent.
#define POLICY_PLAIN static_cast<PartitionPolicyFlags>(0x28)

extern "C" {

const ImagePolicy image_policy_layerpack = {
        PARTITION_POLICY_IGNORE,
        2,
        {{PARTITION_ROOT, POLICY_ANY_BUT_UNUSED}, {PARTITION_USR, POLICY_ANY_BUT_UNUSED}},
};
const ImagePolicy image_policy_layerpack_strict = {
        PARTITION_POLICY_IGNORE,
        2,
        {{PARTITION_ROOT, POLICY_SIGNED_OR_ABSENT}, {PARTITION_USR, POLICY_SIGNED_OR_ABSENT}},
};
const ImagePolicy image_policy_etcpack = {
        PARTITION_POLICY_IGNORE,
        1,
        {{PARTITION_ROOT, POLICY_ANY_BUT_UNUSED}},
};
const ImagePolicy image_policy_etcpack_strict = {
        PARTITION_POLICY_IGNORE,
        1,
        {{PARTITION_ROOT, POLICY_SIGNED_OR_ABSENT}},
};
const ImagePolicy image_policy_container = {
        PARTITION_POLICY_IGNORE,
        8,
        {{PARTITION_ROOT, POLICY_ANY_BUT_UNUSED},
         {PARTITION_USR, POLICY_ANY_BUT_UNUSED},
         {PARTITION_HOME, POLICY_DATA},
         {PARTITION_SRV, POLICY_DATA},
         {PARTITION_ESP, POLICY_PLAIN},
         {PARTITION_XBOOTLDR, POLICY_PLAIN},
         {PARTITION_TMP, POLICY_DATA},
         {PARTITION_VAR, POLICY_DATA}},
};
const ImagePolicy image_policy_host = {
        PARTITION_POLICY_IGNORE,
        9,
        {{PARTITION_ROOT, POLICY_ANY_BUT_UNUSED},
         {PARTITION_USR, POLICY_ANY_BUT_UNUSED},
         {PARTITION_HOME, POLICY_DATA},
         {PARTITION_SRV, POLICY_DATA},
         {PARTITION_ESP, POLICY_PLAIN},
         {PARTITION_XBOOTLDR, POLICY_PLAIN},
         {PARTITION_SWAP, POLICY_DATA},
         {PARTITION_TMP, POLICY_DATA},
         {PARTITION_VAR, POLICY_DATA}},
};
const ImagePolicy image_policy_service = {
        PARTITION_POLICY_IGNORE,
        6,
        {{PARTITION_ROOT, POLICY_ANY_BUT_UNUSED},
         {PARTITION_USR, POLICY_ANY_BUT_UNUSED},
         {PARTITION_HOME, POLICY_DATA},
         {PARTITION_SRV, POLICY_DATA},
         {PARTITION_TMP, POLICY_DATA},
         {PARTITION_VAR, POLICY_DATA}},
};

} // extern "C"

PartitionPolicyFlags partition_policy_flags_from_string(const char *s) {
        assert_se(s);
        return flags_from_view(s);
}

int partition_policy_flags_to_string(PartitionPolicyFlags flags, bool simplify, char **ret) {
        assert_se(ret);
        if (flags < 0)
                return -EINVAL;

        OwnedStr buf;
        bool oom = false;
        auto add = [&](const char *w) {
                if (!strextend_with_separator(inout(buf), "+", w))
                        oom = true;
        };

        int use = flags & _PARTITION_POLICY_USE_MASK;
        if (simplify && use == PARTITION_POLICY_OPEN)
                add("open");
        else if (simplify && use == PARTITION_POLICY_IGNORE)
                add("ignore");
        else
                for (size_t i = 0; i < 6; i++)
                        if (flags & flag_words[i].flags)
                                add(flag_words[i].word);

        int ro = flags & _PARTITION_POLICY_READ_ONLY_MASK;
        if (!simplify || (ro != 0 && ro != _PARTITION_POLICY_READ_ONLY_MASK)) {
                if (ro & PARTITION_POLICY_READ_ONLY_ON)
                        add("read-only-on");
                if (ro & PARTITION_POLICY_READ_ONLY_OFF)
                        add("read-only-off");
        }
        int growfs = flags & _PARTITION_POLICY_GROWFS_MASK;
        if (!simplify || (growfs != 0 && growfs != _PARTITION_POLICY_GROWFS_MASK)) {
                if (growfs & PARTITION_POLICY_GROWFS_OFF)
                        add("growfs-off");
                if (growfs & PARTITION_POLICY_GROWFS_ON)
                        add("growfs-on");
        }
        if (oom || (!buf && !(buf = OwnedStr{strdup("-")})))
                return -ENOMEM;

        *ret = TAKE_PTR(buf);
        return 0;
}

PartitionPolicyFlags partition_policy_flags_extend(PartitionPolicyFlags flags) {
        int f = flags;
        if ((f & _PARTITION_POLICY_USE_MASK) == 0)
                f |= _PARTITION_POLICY_USE_MASK;
        if ((f & _PARTITION_POLICY_READ_ONLY_MASK) == 0)
                f |= _PARTITION_POLICY_READ_ONLY_MASK;
        if ((f & _PARTITION_POLICY_GROWFS_MASK) == 0)
                f |= _PARTITION_POLICY_GROWFS_MASK;
        return static_cast<PartitionPolicyFlags>(f);
}

PartitionPolicyFlags partition_policy_flags_reduce(PartitionPolicyFlags flags) {
        int f = flags;
        if ((f & _PARTITION_POLICY_USE_MASK) == _PARTITION_POLICY_USE_MASK)
                f &= ~_PARTITION_POLICY_USE_MASK;
        if ((f & _PARTITION_POLICY_READ_ONLY_MASK) == _PARTITION_POLICY_READ_ONLY_MASK)
                f &= ~_PARTITION_POLICY_READ_ONLY_MASK;
        if ((f & _PARTITION_POLICY_GROWFS_MASK) == _PARTITION_POLICY_GROWFS_MASK)
                f &= ~_PARTITION_POLICY_GROWFS_MASK;
        return static_cast<PartitionPolicyFlags>(f);
}

PartitionPolicyFlags partition_policy_normalized_flags(const PartitionPolicy *policy) {
        assert_se(policy);
        int f = partition_policy_flags_extend(policy->flags);
        PartitionDesignator d = policy->designator;

        // A verity or signature partition is the protection itself.
        if (partition_verity_to_data(d) >= 0 || partition_verity_sig_to_data(d) >= 0)
                f &= ~(PARTITION_POLICY_VERITY | PARTITION_POLICY_SIGNED | PARTITION_POLICY_ENCRYPTED);
        if (partition_verity_of(d) < 0)
                f &= ~(PARTITION_POLICY_VERITY | PARTITION_POLICY_SIGNED);
        // Attributes of a partition that must be missing can't matter.
        if ((f & _PARTITION_POLICY_USE_MASK) == PARTITION_POLICY_ABSENT)
                f &= ~_PARTITION_POLICY_PFLAGS_MASK;
        return static_cast<PartitionPolicyFlags>(f);
}

const PartitionPolicy *image_policy_bsearch(const ImagePolicy *policy, PartitionDesignator designator) {
        if (!policy)
                return nullptr;
        size_t lo = 0, hi = policy->n_policies;
        while (lo < hi) {
                size_t mid = lo + (hi - lo) / 2;
                const PartitionPolicy &p = policy->policies[mid];
                if (p.designator == designator)
                        return &p;
                if (p.designator < designator)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        return nullptr;
}

PartitionPolicyFlags image_policy_get(const ImagePolicy *policy, PartitionDesignator designator) {
        if (!policy)
                return normalized(designator, PARTITION_POLICY_OPEN);
        if (const PartitionPolicy *p = image_policy_bsearch(policy, designator))
                return partition_policy_normalized_flags(p);

        if (PartitionDesignator data = partition_verity_to_data(designator); data >= 0)
                return derived_flags(policy, designator, data, PARTITION_POLICY_VERITY | PARTITION_POLICY_SIGNED);
        if (PartitionDesignator data = partition_verity_sig_to_data(designator); data >= 0)
                return derived_flags(policy, designator, data, PARTITION_POLICY_SIGNED);
        return _PARTITION_POLICY_FLAGS_INVALID;
}

PartitionPolicyFlags image_policy_get_exhaustively(const ImagePolicy *policy, PartitionDesignator designator) {
        PartitionPolicyFlags f = image_policy_get(policy, designator);
        if (f >= 0)
                return f;
        return normalized(designator, default_of(policy));
}

int image_policy_from_string(const char *s, ImagePolicy **ret) {
        assert_se(s);

        PartitionPolicyFlags whole;
        if (isempty(s) || streq(s, "-"))
                whole = PARTITION_POLICY_IGNORE;
        else if (streq(s, "*"))
                whole = PARTITION_POLICY_OPEN;
        else if (streq(s, "~"))
                whole = PARTITION_POLICY_ABSENT;
        else
                whole = _PARTITION_POLICY_FLAGS_INVALID;

        Owned<ImagePolicy, free> p{image_policy_new(whole >= 0 ? whole : PARTITION_POLICY_IGNORE)};
        if (!p)
                return log_oom_debug();

        if (whole < 0) {
                std::string_view text = s;
                bool default_specified = false;
                for (size_t start = 0;;) {
                        size_t end = text.find(':', start);
                        std::string_view e = text.substr(start, end == std::string_view::npos ? end : end - start);
                        if (int r = parse_expression(p.get(), e, &default_specified); r < 0)
                                return r;
                        if (end == std::string_view::npos)
                                break;
                        start = end + 1;
                }
                std::sort(
                        p->policies, p->policies + p->n_policies,
                        [](const PartitionPolicy &a, const PartitionPolicy &b) { return a.designator < b.designator; });
        }

        if (ret)
                *ret = TAKE_PTR(p);
        return 0;
}

int image_policy_to_string(const ImagePolicy *policy, bool simplify, char **ret) {
        assert_se(ret);

        const char *whole = nullptr;
        if (simplify && image_policy_equiv_allow(policy))
                whole = "*";
        else if (simplify && image_policy_equiv_ignore(policy))
                whole = "-";
        else if (simplify && image_policy_equiv_deny(policy))
                whole = "~";
        if (whole) {
                char *s = strdup(whole);
                if (!s)
                        return -ENOMEM;
                *ret = s;
                return 0;
        }

        OwnedStr buf;
        PartitionPolicyFlags def = default_of(policy);
        for (size_t i = 0; policy && i < policy->n_policies; i++) {
                const PartitionPolicy &p = policy->policies[i];
                assert_se(i == 0 || policy->policies[i - 1].designator < p.designator);
                if (simplify && p.flags == normalized(p.designator, def))
                        continue;
                OwnedStr f;
                if (int r = partition_policy_flags_to_string(p.flags, simplify, f.put()); r < 0)
                        return r;
                OwnedStr rule{strjoin(partition_designator_to_string(p.designator), "=", f.get())};
                if (!rule || !strextend_with_separator(inout(buf), ":", rule.get()))
                        return -ENOMEM;
        }
        if (!simplify || partition_policy_flags_extend(def) != partition_policy_flags_extend(PARTITION_POLICY_IGNORE)) {
                OwnedStr f;
                if (int r = partition_policy_flags_to_string(def, simplify, f.put()); r < 0)
                        return r;
                OwnedStr rule{strjoin("=", f.get())};
                if (!rule || !strextend_with_separator(inout(buf), ":", rule.get()))
                        return -ENOMEM;
        }
        if (!buf && !(buf = OwnedStr{strdup("-")}))
                return -ENOMEM;

        *ret = TAKE_PTR(buf);
        return 0;
}

bool image_policy_flags_all_match(const ImagePolicy *policy, PartitionPolicyFlags flags) {
        if (partition_policy_flags_extend(default_of(policy)) != partition_policy_flags_extend(flags))
                return false;
        for (int d = 0; d < _PARTITION_DESIGNATOR_MAX; d++) {
                PartitionDesignator pd = static_cast<PartitionDesignator>(d);
                if (image_policy_get_exhaustively(policy, pd) != normalized(pd, flags))
                        return false;
        }
        return true;
}

bool image_policy_equiv_allow(const ImagePolicy *policy) {
        return image_policy_flags_all_match(policy, PARTITION_POLICY_OPEN);
}

bool image_policy_equiv_ignore(const ImagePolicy *policy) {
        return image_policy_flags_all_match(policy, PARTITION_POLICY_IGNORE);
}

bool image_policy_equiv_deny(const ImagePolicy *policy) {
        return image_policy_flags_all_match(policy, PARTITION_POLICY_ABSENT);
}

bool image_policy_equal(const ImagePolicy *a, const ImagePolicy *b) {
        if (a == b)
                return true;
        size_t na = a ? a->n_policies : 0, nb = b ? b->n_policies : 0;
        if (na != nb || default_of(a) != default_of(b))
                return false;
        for (size_t i = 0; i < na; i++)
                if (a->policies[i].designator != b->policies[i].designator ||
                    a->policies[i].flags != b->policies[i].flags)
                        return false;
        return true;
}

int image_policy_equivalent(const ImagePolicy *a, const ImagePolicy *b) {
        if (partition_policy_flags_extend(default_of(a)) != partition_policy_flags_extend(default_of(b)))
                return 0;
        for (int d = 0; d < _PARTITION_DESIGNATOR_MAX; d++) {
                PartitionDesignator pd = static_cast<PartitionDesignator>(d);
                if (image_policy_get_exhaustively(a, pd) != image_policy_get_exhaustively(b, pd))
                        return 0;
        }
        return 1;
}

int image_policy_intersect(const ImagePolicy *a, const ImagePolicy *b, ImagePolicy **ret) {
        int def = partition_policy_flags_extend(default_of(a)) & partition_policy_flags_extend(default_of(b));
        if (!all_parts_present(def))
                return -ENAVAIL;

        Owned<ImagePolicy, free> p{
                image_policy_new(partition_policy_flags_reduce(static_cast<PartitionPolicyFlags>(def)))};
        if (!p)
                return -ENOMEM;

        for (int d = 0; d < _PARTITION_DESIGNATOR_MAX; d++) {
                PartitionDesignator pd = static_cast<PartitionDesignator>(d);
                if (!image_policy_bsearch(a, pd) && !image_policy_bsearch(b, pd))
                        continue;
                int f = image_policy_get_exhaustively(a, pd) & image_policy_get_exhaustively(b, pd);
                if (!all_parts_present(f))
                        return -ENAVAIL;
                if (f != normalized(pd, p->default_flags))
                        p->policies[p->n_policies++] = PartitionPolicy{
                                pd, partition_policy_flags_reduce(static_cast<PartitionPolicyFlags>(f))};
        }

        if (ret)
                *ret = TAKE_PTR(p);
        return 0;
}

int config_parse_image_policy(const char *unit, const char *filename, unsigned line, const char * /*section*/,
                              unsigned /*section_line*/, const char *lvalue, int /*ltype*/, const char *rvalue,
                              void *data, void * /*userdata*/) {
        assert_se(lvalue);
        assert_se(rvalue);
        ImagePolicy **policy = static_cast<ImagePolicy **>(data);
        assert_se(policy);

        if (isempty(rvalue)) {
                free(*policy);
                *policy = nullptr;
                return 1;
        }

        ImagePolicy *parsed = nullptr;
        int r = image_policy_from_string(rvalue, &parsed);
        if (r == -ENOTUNIQ)
                return log_syntax(unit, LOG_ERR, filename, line, r, "Duplicate rule in image policy, refusing: %s",
                                  rvalue);
        if (r == -EBADSLT)
                return log_syntax(unit, LOG_ERR, filename, line, r,
                                  "Unknown partition type in image policy, refusing: %s", rvalue);
        if (r == -EBADRQC)
                return log_syntax(unit, LOG_ERR, filename, line, r,
                                  "Unknown partition policy flag in image policy, refusing: %s", rvalue);
        if (r < 0)
                return log_syntax(unit, LOG_ERR, filename, line, r, "Failed to parse image policy, refusing: %s",
                                  rvalue);

        free(*policy);
        *policy = parsed;
        return 1;
}

int parse_image_policy_argument(const char *s, ImagePolicy **policy) {
        assert_se(s);
        assert_se(policy);

        ImagePolicy *parsed = nullptr;
        int r = image_policy_from_string(s, &parsed);
        if (r == -ENOTUNIQ)
                return log_error_errno(r, "Duplicate rule in image policy: %s", s);
        if (r == -EBADSLT)
                return log_error_errno(r, "Unknown partition type in image policy: %s", s);
        if (r == -EBADRQC)
                return log_error_errno(r, "Unknown partition policy flag in image policy: %s", s);
        if (r < 0)
                return log_error_errno(r, "Failed to parse image policy: %s", s);

        free(*policy);
        *policy = parsed;
        return 0;
}
