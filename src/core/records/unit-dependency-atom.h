// The behaviour bits (atoms) each dependency kind carries, the reasons a dependency exists, and the
// word that holds both reasons of one stored dependency.
#pragma once

#include <stdint.h>

#include "macro.h"
#include "unit-def.h"

typedef enum UnitDependencyAtom : uint64_t {
        UNIT_ATOM_START_REQUIRED = UINT64_C(1) << 0,
        UNIT_ATOM_START_OPTIONAL = UINT64_C(1) << 1,
        UNIT_ATOM_VERIFY_ACTIVE = UINT64_C(1) << 2,
        UNIT_ATOM_STOP_REQUIRED = UINT64_C(1) << 3,
        UNIT_ATOM_STOP_OPTIONAL = UINT64_C(1) << 4,
        UNIT_ATOM_QUEUE_UNNEEDED_CHECK = UINT64_C(1) << 5,
        UNIT_ATOM_KEEPS_NEEDED = UINT64_C(1) << 6,
        UNIT_ATOM_BOUND_TO = UINT64_C(1) << 7,
        UNIT_ATOM_QUEUE_BOUND_CHECK = UINT64_C(1) << 8,
        UNIT_ATOM_UPHELD = UINT64_C(1) << 9,
        UNIT_ATOM_QUEUE_UPHELD_CHECK = UINT64_C(1) << 10,
        UNIT_ATOM_RETRO_START_REPLACE = UINT64_C(1) << 11,
        UNIT_ATOM_RETRO_START_FAIL = UINT64_C(1) << 12,
        UNIT_ATOM_RETRO_STOP_ON_START = UINT64_C(1) << 13,
        UNIT_ATOM_RETRO_STOP_ON_STOP = UINT64_C(1) << 14,
        UNIT_ATOM_FAIL_WITH_START = UINT64_C(1) << 15,
        UNIT_ATOM_FAIL_WITH_STOP = UINT64_C(1) << 16,
        UNIT_ATOM_FAIL_WITH_INACTIVE_START = UINT64_C(1) << 17,
        UNIT_ATOM_FOLLOW_STOP = UINT64_C(1) << 18,
        UNIT_ATOM_FOLLOW_STOP_GRACEFUL = UINT64_C(1) << 19,
        UNIT_ATOM_QUEUE_TARGET_DEFAULTS = UINT64_C(1) << 20,
        UNIT_ATOM_TARGET_DEFAULTS = UINT64_C(1) << 21,
        UNIT_ATOM_ON_FAILURE = UINT64_C(1) << 22,
        UNIT_ATOM_ON_SUCCESS = UINT64_C(1) << 23,
        UNIT_ATOM_ON_FAILURE_OF = UINT64_C(1) << 24,
        UNIT_ATOM_ON_SUCCESS_OF = UINT64_C(1) << 25,
        UNIT_ATOM_BEFORE = UINT64_C(1) << 26,
        UNIT_ATOM_AFTER = UINT64_C(1) << 27,
        UNIT_ATOM_TRIGGERS = UINT64_C(1) << 28,
        UNIT_ATOM_TRIGGERED_BY = UINT64_C(1) << 29,
        UNIT_ATOM_PROPAGATES_RELOAD_TO = UINT64_C(1) << 30,
        UNIT_ATOM_JOINS_NAMESPACE_OF = UINT64_C(1) << 31,
        UNIT_ATOM_REFERENCES = UINT64_C(1) << 32,
        UNIT_ATOM_REFERENCED_BY = UINT64_C(1) << 33,
        UNIT_ATOM_IN_SLICE = UINT64_C(1) << 34,
        UNIT_ATOM_SLICE_OF = UINT64_C(1) << 35,
        _UNIT_DEPENDENCY_ATOM_INVALID = static_cast<uint64_t>(-22),
} UnitDependencyAtom;

// Why a dependency exists.
typedef enum UnitDependencyMask : uint16_t {
        UNIT_DEPENDENCY_FILE = 1 << 0,
        UNIT_DEPENDENCY_IMPLICIT = 1 << 1,
        UNIT_DEPENDENCY_DEFAULT = 1 << 2,
        UNIT_DEPENDENCY_HEVO = 1 << 3,
        UNIT_DEPENDENCY_PATH = 1 << 4,
        UNIT_DEPENDENCY_MOUNT_FILE = 1 << 5,
        UNIT_DEPENDENCY_MOUNTINFO = 1 << 6,
        UNIT_DEPENDENCY_PROC_SWAP = 1 << 7,
        UNIT_DEPENDENCY_SLICE_PROPERTY = 1 << 8,
        _UNIT_DEPENDENCY_MASK_FULL = 0x1ff,
} UnitDependencyMask;

// One stored dependency, kept in the map's value word itself: why this unit has it, and why the
// other unit's dependency points here. A stored entry never has both halves zero.
typedef struct UnitDependencyInfo {
        uint16_t origin_mask;
        uint16_t destination_mask;
} UnitDependencyInfo;

static_assert(sizeof(UnitDependencyInfo) <= sizeof(void *), "dependency information must fit a map value");

static inline UnitDependencyInfo unit_dependency_info_from_ptr(const void *p) {
        auto v = reinterpret_cast<uintptr_t>(p);
        return {static_cast<uint16_t>(v & 0xffff), static_cast<uint16_t>((v >> 16) & 0xffff)};
}

static inline void *unit_dependency_info_to_ptr(UnitDependencyInfo i) {
        return reinterpret_cast<void *>(static_cast<uintptr_t>(i.origin_mask) |
                                        static_cast<uintptr_t>(i.destination_mask) << 16);
}

// The two kinds of mounts-for paths: the mounts are wanted or required.
typedef enum UnitMountDependencyType {
        UNIT_MOUNT_WANTS,
        UNIT_MOUNT_REQUIRES,
        _UNIT_MOUNT_DEPENDENCY_TYPE_MAX,
        _UNIT_MOUNT_DEPENDENCY_TYPE_INVALID = -22,
} UnitMountDependencyType;

extern "C" {

// The kind's behaviour bits; -EINVAL (as a value) for an invalid kind.
UnitDependencyAtom unit_dependency_to_atom(UnitDependency d) _const_;
// The one kind identified by exactly these bits, else -EINVAL.
UnitDependency unit_dependency_from_unique_atom(UnitDependencyAtom atom) _const_;
// The kind the other unit stores for the same dependency; -EINVAL for an invalid kind.
UnitDependency unit_dependency_inverse(UnitDependency d) _const_;

} // extern "C"
