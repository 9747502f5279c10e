// Image policies: which partitions of a disk image may be used, and how.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "gpt.h"

// A bit set; a negative value is an error.
typedef enum PartitionPolicyFlags {
        PARTITION_POLICY_VERITY = 1 << 0,      // dm-verity without a signed root hash
        PARTITION_POLICY_SIGNED = 1 << 1,      // dm-verity with a signed root hash
        PARTITION_POLICY_ENCRYPTED = 1 << 2,   // LUKS
        PARTITION_POLICY_UNPROTECTED = 1 << 3, // as it is
        PARTITION_POLICY_UNUSED = 1 << 4,      // present, left alone
        PARTITION_POLICY_ABSENT = 1 << 5,      // missing
        PARTITION_POLICY_OPEN = PARTITION_POLICY_VERITY | PARTITION_POLICY_SIGNED | PARTITION_POLICY_ENCRYPTED |
                                PARTITION_POLICY_UNPROTECTED | PARTITION_POLICY_UNUSED | PARTITION_POLICY_ABSENT,
        PARTITION_POLICY_IGNORE = PARTITION_POLICY_UNUSED | PARTITION_POLICY_ABSENT,
        _PARTITION_POLICY_USE_MASK = PARTITION_POLICY_OPEN,
        _PARTITION_POLICY_PROTECTION_MASK = PARTITION_POLICY_VERITY | PARTITION_POLICY_SIGNED |
                                            PARTITION_POLICY_ENCRYPTED | PARTITION_POLICY_UNPROTECTED,

        PARTITION_POLICY_READ_ONLY_OFF = 1 << 6,
        PARTITION_POLICY_READ_ONLY_ON = 1 << 7,
        _PARTITION_POLICY_READ_ONLY_MASK = PARTITION_POLICY_READ_ONLY_OFF | PARTITION_POLICY_READ_ONLY_ON,
        PARTITION_POLICY_GROWFS_OFF = 1 << 8,
        PARTITION_POLICY_GROWFS_ON = 1 << 9,
        _PARTITION_POLICY_GROWFS_MASK = PARTITION_POLICY_GROWFS_OFF | PARTITION_POLICY_GROWFS_ON,
        _PARTITION_POLICY_PFLAGS_MASK = _PARTITION_POLICY_READ_ONLY_MASK | _PARTITION_POLICY_GROWFS_MASK,

        _PARTITION_POLICY_MASK = _PARTITION_POLICY_USE_MASK | _PARTITION_POLICY_PFLAGS_MASK,
        _PARTITION_POLICY_FLAGS_INVALID = -EINVAL,
        _PARTITION_POLICY_FLAGS_ERRNO_MAX = -4095, // lets every negative errno be held
} PartitionPolicyFlags;

typedef struct PartitionPolicy {
        PartitionDesignator designator;
        PartitionPolicyFlags flags;
} PartitionPolicy;

// The rules are sorted by designator, each at most once. The room for every designator is fixed so that
// the constant policies below can be initialized as C data in every compiler; allocations may hold less.
typedef struct ImagePolicy {
        PartitionPolicyFlags default_flags; // for designators without a rule
        size_t n_policies;
        PartitionPolicy policies[_PARTITION_DESIGNATOR_MAX];
} ImagePolicy;

#ifdef __cplusplus
extern "C" {
#endif

// A NULL policy is valid everywhere and allows everything.
extern const ImagePolicy image_policy_allow;
extern const ImagePolicy image_policy_deny;
extern const ImagePolicy image_policy_ignore;
extern const ImagePolicy image_policy_layerpack;
extern const ImagePolicy image_policy_layerpack_strict;
extern const ImagePolicy image_policy_etcpack;
extern const ImagePolicy image_policy_etcpack_strict;
extern const ImagePolicy image_policy_container;
extern const ImagePolicy image_policy_host;
extern const ImagePolicy image_policy_service;

// "word+word…", "" or "-". Returns the flags, -EBADRQC for an unknown word, or -ENOMEM.
PartitionPolicyFlags partition_policy_flags_from_string(const char *s);
// Returns 0, -EINVAL for negative flags, or -ENOMEM.
int partition_policy_flags_to_string(PartitionPolicyFlags flags, bool simplify, char **ret);

// Fills in the parts (use, read-only, growfs) that have no bit with all of theirs; reduce takes full
// parts out again.
PartitionPolicyFlags partition_policy_flags_extend(PartitionPolicyFlags flags);
PartitionPolicyFlags partition_policy_flags_reduce(PartitionPolicyFlags flags);
// The rule's flags as they act: extended, without the protections its designator cannot have.
PartitionPolicyFlags partition_policy_normalized_flags(const PartitionPolicy *policy);

// The rule for designator, or NULL.
const PartitionPolicy *image_policy_bsearch(const ImagePolicy *policy, PartitionDesignator designator);
// The flags for designator from its rule (or its data partition's), or -EINVAL when none gives any.
PartitionPolicyFlags image_policy_get(const ImagePolicy *policy, PartitionDesignator designator);
// The same, falling back to the default.
PartitionPolicyFlags image_policy_get_exhaustively(const ImagePolicy *policy, PartitionDesignator designator);

// "name=flags:…:=default", "-", "*" or "~"; ret NULL only checks. Returns 0, -EINVAL for an
// expression without "=", -EBADSLT for an unknown designator, -ENOTUNIQ for one named twice (or the
// default set twice), -EBADRQC for an unknown flag, or -ENOMEM; ret is untouched then.
int image_policy_from_string(const char *s, ImagePolicy **ret);
// Returns 0, -ENOMEM, or the flag formatting's error.
int image_policy_to_string(const ImagePolicy *policy, bool simplify, char **ret);

// Whether the policy acts like flags for every designator.
bool image_policy_flags_all_match(const ImagePolicy *policy, PartitionPolicyFlags flags);
bool image_policy_equiv_allow(const ImagePolicy *policy);
bool image_policy_equiv_ignore(const ImagePolicy *policy);
bool image_policy_equiv_deny(const ImagePolicy *policy);

// Same rules and default.
bool image_policy_equal(const ImagePolicy *a, const ImagePolicy *b);
// Same effective flags everywhere: 1 or 0.
int image_policy_equivalent(const ImagePolicy *a, const ImagePolicy *b);
// What both allow, in *ret (may be NULL). Returns 0, -ENAVAIL when nothing is left of a use, read-only
// or growfs part, or -ENOMEM.
int image_policy_intersect(const ImagePolicy *a, const ImagePolicy *b, ImagePolicy **ret);

// data is an ImagePolicy **; an empty value sets NULL.
int config_parse_image_policy(const char *unit, const char *filename, unsigned line, const char *section,
                              unsigned section_line, const char *lvalue, int ltype, const char *rvalue, void *data,
                              void *userdata);
// Parses a command-line argument into *policy, freeing what it held. Logs; returns 0 or the parse error.
int parse_image_policy_argument(const char *s, ImagePolicy **policy);

#ifdef __cplusplus
}
#endif
