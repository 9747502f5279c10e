// The kinds' atom and inverse tables. Everything that reacts to dependencies asks for atoms, so the
// values below are behaviour: each is pinned by an assertion.
#include "unit-dependency-atom.h"

#include <errno.h>

namespace {

constexpr UnitDependency inverse_table[_UNIT_DEPENDENCY_MAX] = {
        [UNIT_REQUIRES] = UNIT_REQUIRED_BY,
        [UNIT_REQUISITE] = UNIT_REQUISITE_OF,
        [UNIT_WANTS] = UNIT_WANTED_BY,
        [UNIT_BINDS_TO] = UNIT_BOUND_BY,
        [UNIT_PART_OF] = UNIT_CONSISTS_OF,
        [UNIT_UPHOLDS] = UNIT_UPHELD_BY,
        [UNIT_REQUIRED_BY] = UNIT_REQUIRES,
        [UNIT_REQUISITE_OF] = UNIT_REQUISITE,
        [UNIT_WANTED_BY] = UNIT_WANTS,
        [UNIT_BOUND_BY] = UNIT_BINDS_TO,
        [UNIT_CONSISTS_OF] = UNIT_PART_OF,
        [UNIT_UPHELD_BY] = UNIT_UPHOLDS,
        [UNIT_CONFLICTS] = UNIT_CONFLICTED_BY,
        [UNIT_CONFLICTED_BY] = UNIT_CONFLICTS,
        [UNIT_BEFORE] = UNIT_AFTER,
        [UNIT_AFTER] = UNIT_BEFORE,
        [UNIT_ON_SUCCESS] = UNIT_ON_SUCCESS_OF,
        [UNIT_ON_SUCCESS_OF] = UNIT_ON_SUCCESS,
        [UNIT_ON_FAILURE] = UNIT_ON_FAILURE_OF,
        [UNIT_ON_FAILURE_OF] = UNIT_ON_FAILURE,
        [UNIT_TRIGGERS] = UNIT_TRIGGERED_BY,
        [UNIT_TRIGGERED_BY] = UNIT_TRIGGERS,
        [UNIT_PROPAGATES_RELOAD_TO] = UNIT_RELOAD_PROPAGATED_FROM,
        [UNIT_RELOAD_PROPAGATED_FROM] = UNIT_PROPAGATES_RELOAD_TO,
        [UNIT_PROPAGATES_STOP_TO] = UNIT_STOP_PROPAGATED_FROM,
        [UNIT_STOP_PROPAGATED_FROM] = UNIT_PROPAGATES_STOP_TO,
        [UNIT_JOINS_NAMESPACE_OF] = UNIT_JOINS_NAMESPACE_OF,
        [UNIT_REFERENCES] = UNIT_REFERENCED_BY,
        [UNIT_REFERENCED_BY] = UNIT_REFERENCES,
        [UNIT_IN_SLICE] = UNIT_SLICE_OF,
        [UNIT_SLICE_OF] = UNIT_IN_SLICE,
};

constexpr uint64_t atom_table[_UNIT_DEPENDENCY_MAX] = {
        [UNIT_REQUIRES] = UNIT_ATOM_START_REQUIRED | UNIT_ATOM_QUEUE_UNNEEDED_CHECK | UNIT_ATOM_RETRO_START_REPLACE |
                          UNIT_ATOM_QUEUE_TARGET_DEFAULTS,
        [UNIT_REQUISITE] = UNIT_ATOM_VERIFY_ACTIVE | UNIT_ATOM_QUEUE_UNNEEDED_CHECK | UNIT_ATOM_QUEUE_TARGET_DEFAULTS,
        [UNIT_WANTS] = UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_QUEUE_UNNEEDED_CHECK | UNIT_ATOM_RETRO_START_FAIL |
                       UNIT_ATOM_QUEUE_TARGET_DEFAULTS,
        [UNIT_BINDS_TO] = UNIT_ATOM_START_REQUIRED | UNIT_ATOM_QUEUE_UNNEEDED_CHECK | UNIT_ATOM_BOUND_TO |
                          UNIT_ATOM_RETRO_START_REPLACE | UNIT_ATOM_QUEUE_TARGET_DEFAULTS,
        [UNIT_PART_OF] = UNIT_ATOM_QUEUE_TARGET_DEFAULTS,
        [UNIT_UPHOLDS] = UNIT_ATOM_START_OPTIONAL | UNIT_ATOM_QUEUE_UNNEEDED_CHECK | UNIT_ATOM_QUEUE_UPHELD_CHECK |
                         UNIT_ATOM_RETRO_START_REPLACE | UNIT_ATOM_QUEUE_TARGET_DEFAULTS,
        [UNIT_REQUIRED_BY] =
                UNIT_ATOM_KEEPS_NEEDED | UNIT_ATOM_FAIL_WITH_START | UNIT_ATOM_FOLLOW_STOP | UNIT_ATOM_TARGET_DEFAULTS,
        [UNIT_REQUISITE_OF] = UNIT_ATOM_KEEPS_NEEDED | UNIT_ATOM_FAIL_WITH_START | UNIT_ATOM_FAIL_WITH_INACTIVE_START |
                              UNIT_ATOM_FOLLOW_STOP | UNIT_ATOM_TARGET_DEFAULTS,
        [UNIT_WANTED_BY] = UNIT_ATOM_KEEPS_NEEDED | UNIT_ATOM_TARGET_DEFAULTS,
        [UNIT_BOUND_BY] = UNIT_ATOM_KEEPS_NEEDED | UNIT_ATOM_QUEUE_BOUND_CHECK | UNIT_ATOM_RETRO_STOP_ON_STOP |
                          UNIT_ATOM_FAIL_WITH_START | UNIT_ATOM_FOLLOW_STOP | UNIT_ATOM_TARGET_DEFAULTS,
        [UNIT_CONSISTS_OF] = UNIT_ATOM_FOLLOW_STOP,
        [UNIT_UPHELD_BY] = UNIT_ATOM_KEEPS_NEEDED | UNIT_ATOM_UPHELD | UNIT_ATOM_TARGET_DEFAULTS,
        [UNIT_CONFLICTS] = UNIT_ATOM_STOP_REQUIRED | UNIT_ATOM_RETRO_STOP_ON_START,
        [UNIT_CONFLICTED_BY] = UNIT_ATOM_STOP_OPTIONAL | UNIT_ATOM_RETRO_STOP_ON_START | UNIT_ATOM_FAIL_WITH_STOP,
        [UNIT_BEFORE] = UNIT_ATOM_BEFORE,
        [UNIT_AFTER] = UNIT_ATOM_AFTER,
        [UNIT_ON_SUCCESS] = UNIT_ATOM_ON_SUCCESS,
        [UNIT_ON_SUCCESS_OF] = UNIT_ATOM_ON_SUCCESS_OF,
        [UNIT_ON_FAILURE] = UNIT_ATOM_ON_FAILURE,
        [UNIT_ON_FAILURE_OF] = UNIT_ATOM_ON_FAILURE_OF,
        [UNIT_TRIGGERS] = UNIT_ATOM_TRIGGERS,
        [UNIT_TRIGGERED_BY] = UNIT_ATOM_TRIGGERED_BY,
        [UNIT_PROPAGATES_RELOAD_TO] = UNIT_ATOM_PROPAGATES_RELOAD_TO,
        [UNIT_RELOAD_PROPAGATED_FROM] = 0, // carries no behaviour
        [UNIT_PROPAGATES_STOP_TO] = UNIT_ATOM_RETRO_STOP_ON_STOP | UNIT_ATOM_FOLLOW_STOP_GRACEFUL,
        [UNIT_STOP_PROPAGATED_FROM] = 0, // carries no behaviour
        [UNIT_JOINS_NAMESPACE_OF] = UNIT_ATOM_JOINS_NAMESPACE_OF,
        [UNIT_REFERENCES] = UNIT_ATOM_REFERENCES,
        [UNIT_REFERENCED_BY] = UNIT_ATOM_REFERENCED_BY,
        [UNIT_IN_SLICE] = UNIT_ATOM_IN_SLICE,
        [UNIT_SLICE_OF] = UNIT_ATOM_SLICE_OF,
};

static_assert(atom_table[UNIT_REQUIRES] == 0x100821);
static_assert(atom_table[UNIT_REQUISITE] == 0x100024);
static_assert(atom_table[UNIT_WANTS] == 0x101022);
static_assert(atom_table[UNIT_BINDS_TO] == 0x1008a1);
static_assert(atom_table[UNIT_PART_OF] == 0x100000);
static_assert(atom_table[UNIT_UPHOLDS] == 0x100c22);
static_assert(atom_table[UNIT_REQUIRED_BY] == 0x248040);
static_assert(atom_table[UNIT_REQUISITE_OF] == 0x268040);
static_assert(atom_table[UNIT_WANTED_BY] == 0x200040);
static_assert(atom_table[UNIT_BOUND_BY] == 0x24c140);
static_assert(atom_table[UNIT_CONSISTS_OF] == 0x40000);
static_assert(atom_table[UNIT_UPHELD_BY] == 0x200240);
static_assert(atom_table[UNIT_CONFLICTS] == 0x2008);
static_assert(atom_table[UNIT_CONFLICTED_BY] == 0x12010);
static_assert(atom_table[UNIT_BEFORE] == 0x4000000);
static_assert(atom_table[UNIT_AFTER] == 0x8000000);
static_assert(atom_table[UNIT_ON_SUCCESS] == 0x800000);
static_assert(atom_table[UNIT_ON_SUCCESS_OF] == 0x2000000);
static_assert(atom_table[UNIT_ON_FAILURE] == 0x400000);
static_assert(atom_table[UNIT_ON_FAILURE_OF] == 0x1000000);
static_assert(atom_table[UNIT_TRIGGERS] == 0x10000000);
static_assert(atom_table[UNIT_TRIGGERED_BY] == 0x20000000);
static_assert(atom_table[UNIT_PROPAGATES_RELOAD_TO] == 0x40000000);
static_assert(atom_table[UNIT_RELOAD_PROPAGATED_FROM] == 0);
static_assert(atom_table[UNIT_PROPAGATES_STOP_TO] == 0x84000);
static_assert(atom_table[UNIT_STOP_PROPAGATED_FROM] == 0);
static_assert(atom_table[UNIT_JOINS_NAMESPACE_OF] == 0x80000000);
static_assert(atom_table[UNIT_REFERENCES] == UINT64_C(0x100000000));
static_assert(atom_table[UNIT_REFERENCED_BY] == UINT64_C(0x200000000));
static_assert(atom_table[UNIT_IN_SLICE] == UINT64_C(0x400000000));
static_assert(atom_table[UNIT_SLICE_OF] == UINT64_C(0x800000000));

// Each kind is the inverse of its inverse.
constexpr bool inverse_table_is_involution() {
        for (int d = 0; d < _UNIT_DEPENDENCY_MAX; d++)
                if (inverse_table[inverse_table[d]] != d)
                        return false;
        return true;
}
static_assert(inverse_table_is_involution());

} // namespace

UnitDependencyAtom unit_dependency_to_atom(UnitDependency d) {
        if (d < 0 || d >= _UNIT_DEPENDENCY_MAX)
                return _UNIT_DEPENDENCY_ATOM_INVALID;
        return static_cast<UnitDependencyAtom>(atom_table[d]);
}

UnitDependency unit_dependency_inverse(UnitDependency d) {
        if (d < 0 || d >= _UNIT_DEPENDENCY_MAX)
                return _UNIT_DEPENDENCY_INVALID;
        return inverse_table[d];
}

UnitDependency unit_dependency_from_unique_atom(UnitDependencyAtom atom) {
        switch (static_cast<uint64_t>(atom)) {
        case UNIT_ATOM_VERIFY_ACTIVE:
        case atom_table[UNIT_REQUISITE]:
                return UNIT_REQUISITE;
        case UNIT_ATOM_STOP_REQUIRED:
        case atom_table[UNIT_CONFLICTS]:
                return UNIT_CONFLICTS;
        case UNIT_ATOM_STOP_OPTIONAL:
        case UNIT_ATOM_FAIL_WITH_STOP:
        case atom_table[UNIT_CONFLICTED_BY]:
                return UNIT_CONFLICTED_BY;
        case UNIT_ATOM_BOUND_TO:
        case atom_table[UNIT_BINDS_TO]:
                return UNIT_BINDS_TO;
        case UNIT_ATOM_QUEUE_BOUND_CHECK:
        case atom_table[UNIT_BOUND_BY]:
                return UNIT_BOUND_BY;
        case UNIT_ATOM_UPHELD:
        case atom_table[UNIT_UPHELD_BY]:
                return UNIT_UPHELD_BY;
        case UNIT_ATOM_QUEUE_UPHELD_CHECK:
        case atom_table[UNIT_UPHOLDS]:
                return UNIT_UPHOLDS;
        case UNIT_ATOM_RETRO_START_FAIL:
        case atom_table[UNIT_WANTS]:
                return UNIT_WANTS;
        case UNIT_ATOM_FAIL_WITH_INACTIVE_START:
        case atom_table[UNIT_REQUISITE_OF]:
                return UNIT_REQUISITE_OF;
        case UNIT_ATOM_FOLLOW_STOP_GRACEFUL:
        case atom_table[UNIT_PROPAGATES_STOP_TO]:
                return UNIT_PROPAGATES_STOP_TO;
        case UNIT_ATOM_ON_FAILURE:
                return UNIT_ON_FAILURE;
        case UNIT_ATOM_ON_SUCCESS:
                return UNIT_ON_SUCCESS;
        case UNIT_ATOM_ON_FAILURE_OF:
                return UNIT_ON_FAILURE_OF;
        case UNIT_ATOM_ON_SUCCESS_OF:
                return UNIT_ON_SUCCESS_OF;
        case UNIT_ATOM_BEFORE:
                return UNIT_BEFORE;
        case UNIT_ATOM_AFTER:
                return UNIT_AFTER;
        case UNIT_ATOM_TRIGGERS:
                return UNIT_TRIGGERS;
        case UNIT_ATOM_TRIGGERED_BY:
                return UNIT_TRIGGERED_BY;
        case UNIT_ATOM_PROPAGATES_RELOAD_TO:
                return UNIT_PROPAGATES_RELOAD_TO;
        case UNIT_ATOM_JOINS_NAMESPACE_OF:
                return UNIT_JOINS_NAMESPACE_OF;
        case UNIT_ATOM_REFERENCES:
                return UNIT_REFERENCES;
        case UNIT_ATOM_REFERENCED_BY:
                return UNIT_REFERENCED_BY;
        case UNIT_ATOM_IN_SLICE:
                return UNIT_IN_SLICE;
        case UNIT_ATOM_SLICE_OF:
                return UNIT_SLICE_OF;
        default:
                return _UNIT_DEPENDENCY_INVALID;
        }
}
