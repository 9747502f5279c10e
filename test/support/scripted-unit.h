// A unit type whose answers come from a table the test fills: load, start and stop results, the active
// state and whether a unit may be collected, per unit name. Installed in place of a real type's table
// for the life of a ScriptedUnitType.
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "manager.h"
#include "unit-name.h"
#include "unit.h"

namespace vxtest {

struct ScriptedAnswers {
        int load_result = 0;                    // < 0: the load fails with it
        UnitLoadState load_state = UNIT_LOADED; // what a successful load leaves
        UnitActiveState active_state = UNIT_INACTIVE;
        bool may_gc = true;
        int start_result = 0;
        int stop_result = 0;
        int reload_result = 0;
        std::function<void(Unit *)> on_start, on_stop; // run inside the call, before its answer
        std::function<void(Unit *)> on_load;           // runs inside the load, e.g. to load more units
        unsigned loads = 0, starts = 0, stops = 0, reloads = 0, releases = 0;
};

// The answers by unit id; a unit without an entry gets the defaults (and one is made for it).
inline std::map<std::string, ScriptedAnswers> &scripted_answers() {
        static std::map<std::string, ScriptedAnswers> answers;
        return answers;
}

// What the type was asked to do, in order: "load <id>", "release <id>", "free <id>".
inline std::vector<std::string> &scripted_events() {
        static std::vector<std::string> events;
        return events;
}

inline ScriptedAnswers &answers_of(Unit *u) {
        return scripted_answers()[u->id];
}

inline const UnitVTable scripted_vtable = {
        .object_size = sizeof(Unit),
        .init = nullptr,
        .done = [](Unit *u) { scripted_events().push_back(std::string("free ") + u->id); },
        .load =
                [](Unit *u) {
                        ScriptedAnswers &a = answers_of(u);
                        scripted_events().push_back(std::string("load ") + u->id);
                        a.loads++;
                        if (a.on_load)
                                a.on_load(u);
                        if (a.load_result < 0)
                                return a.load_result;
                        u->load_state = a.load_state;
                        return 0;
                },
        .start =
                [](Unit *u) {
                        ScriptedAnswers &a = answers_of(u);
                        a.starts++;
                        int r = a.start_result;
                        if (a.on_start)
                                a.on_start(u);
                        return r;
                },
        .stop =
                [](Unit *u) {
                        ScriptedAnswers &a = answers_of(u);
                        a.stops++;
                        int r = a.stop_result;
                        if (a.on_stop)
                                a.on_stop(u);
                        return r;
                },
        .reload =
                [](Unit *u) {
                        answers_of(u).reloads++;
                        return answers_of(u).reload_result;
                },
        .active_state = [](Unit *u) { return answers_of(u).active_state; },
        .sub_state_to_string = [](Unit *) -> const char * { return "scripted"; },
        .will_restart = nullptr,
        .may_gc = [](Unit *u) { return answers_of(u).may_gc; },
        .release_resources =
                [](Unit *u) {
                        scripted_events().push_back(std::string("release ") + u->id);
                        answers_of(u).releases++;
                },
        .get_timeout = nullptr,
        .shutdown = nullptr,
        .can_trigger = false,
        .can_fail = true,
        .gc_jobs = false,
};

// Puts the scripted table in place of type t's (with t's flags given) and the answers table empty;
// restores both at the end.
class ScriptedUnitType {
      public:
        explicit ScriptedUnitType(UnitType t, bool can_fail = true, bool can_trigger = false)
            : type_(t), saved_(unit_vtable[t]) {
                table_ = scripted_vtable;
                table_.can_fail = can_fail;
                table_.can_trigger = can_trigger;
                // Naming follows the real type: which names a unit may take is not the script's to say.
                if (saved_) {
                        table_.may_alias = saved_->may_alias;
                        table_.may_template = saved_->may_template;
                        // The type's bus interface reads a unit as the real type's record when a change signal
                        // goes out: the objects are that large, so that it stays inside them (zeroes beyond
                        // what the script uses).
                        table_.object_size = std::max(table_.object_size, saved_->object_size);
                }
                unit_vtable[t] = &table_;
                scripted_answers().clear();
                scripted_events().clear();
        }
        ~ScriptedUnitType() {
                unit_vtable[type_] = saved_;
                scripted_answers().clear();
        }
        // The installed table, for a test to change a slot or flag of the type.
        UnitVTable &table() { return table_; }
        ScriptedUnitType(const ScriptedUnitType &) = delete;
        ScriptedUnitType &operator=(const ScriptedUnitType &) = delete;

      private:
        UnitType type_;
        const UnitVTable *saved_;
        UnitVTable table_;
};

// Leaves type t without a table for its life, as where the type is not built: its names cannot be had.
class NoUnitType {
      public:
        explicit NoUnitType(UnitType t) : type_(t), saved_(unit_vtable[t]) { unit_vtable[t] = nullptr; }
        ~NoUnitType() { unit_vtable[type_] = saved_; }
        NoUnitType(const NoUnitType &) = delete;
        NoUnitType &operator=(const NoUnitType &) = delete;

      private:
        UnitType type_;
        const UnitVTable *saved_;
};

// A named unit, owned by the manager once named; NULL (with a test failure) on error. T is Unit, or a record of
// a unit type whose first member is its Unit.
template <class T = Unit>
T *make_unit(Manager *m, const char *name) {
        size_t size = sizeof(T);
        if (UnitType t = unit_name_to_type(name); t >= 0 && unit_vtable[t])
                size = std::max(size, unit_vtable[t]->object_size);
        Unit *u = unit_new(m, size);
        if (!u) {
                ADD_FAILURE() << "unit_new failed";
                return nullptr;
        }
        if (int r = unit_add_name(u, name); r < 0) {
                ADD_FAILURE() << "unit_add_name(" << name << ") = " << r;
                unit_free(u);
                return nullptr;
        }
        return reinterpret_cast<T *>(u);
}

} // namespace vxtest
