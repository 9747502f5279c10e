// Activation details: creation from a triggering unit, reference counting, the serialized form and the
// environment and name/value pairs, with a scripted per-type table in the timer slot.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "activation-details.h"
#include "death-text.h"
#include "fd-util.h"
#include "log.h"
#include "manager.h"
#include "scripted-activation-details.h"
#include "scripted-unit.h"
#include "serialize.h"
#include "strv-vector.h"
#include "strv.h"
#include "unit.h"

namespace {

using vxtest::scripted_details;

// Returns the exact bytes that activation_details_serialize() writes for info, so the tests can
// compare whole texts. When nothing is written the size stays 0 and the result is an empty string.
std::string serialized(ActivationDetails *info) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        EXPECT_NE(f, nullptr);
        activation_details_serialize(info, f);
        // The stream must be closed before buf and size are read: open_memstream() only guarantees
        // both after a flush or close. The buffer then belongs to the caller, hence the free()
        // once it is copied.
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

// The scripted types are members, so they are in place before SetUp() creates the manager and go
// away only after TearDown() has freed it.
struct ActivationDetailsTest : testing::Test {
        vxtest::ScriptedUnitType timers{UNIT_TIMER, true, /* can_trigger= */ true};
        vxtest::ScriptedActivationDetailsType details;
        Manager *m = nullptr;

        void SetUp() override {
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
        }
        void TearDown() override { manager_free(m); }

        // Reads key=value lines in order into a record; the result of each line.
        static std::vector<int> read(const std::vector<std::pair<const char *, const char *>> &lines,
                                     ActivationDetails **info) {
                // The same info pointer goes to each call, so the record made by a type line is
                // the one later lines fill in. Reading carries on after a failed line, which gives
                // exactly one result per input line.
                std::vector<int> results;
                for (auto [k, v] : lines)
                        results.push_back(activation_details_deserialize(k, v, info));
                return results;
        }
};

TEST_F(ActivationDetailsTest, NewFillsHeaderAndTail) {
        Unit *t = vxtest::make_unit(m, "daily.timer");
        ASSERT_NE(t, nullptr);
        ActivationDetails *info = activation_details_new(t);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->n_ref, 1u);
        EXPECT_EQ(info->trigger_unit_type, UNIT_TIMER);
        EXPECT_STREQ(info->trigger_unit_name, "daily.timer");
        EXPECT_STREQ(scripted_details(info)->what, "after daily.timer");

        // The count goes from 1 to 2 here. Both releases below return nullptr, so the return value
        // does not tell whether the record is gone; the counter of done calls does. After the
        // second release info must not be used.
        EXPECT_EQ(activation_details_ref(info), info);
        EXPECT_EQ(activation_details_unref(info), nullptr);
        EXPECT_EQ(vxtest::scripted_details_done_calls(), 0u); // one reference left
        EXPECT_EQ(activation_details_unref(info), nullptr);
        EXPECT_EQ(vxtest::scripted_details_done_calls(), 1u);

        EXPECT_EQ(activation_details_ref(nullptr), nullptr);
        EXPECT_EQ(activation_details_unref(nullptr), nullptr);
        EXPECT_EQ(vxtest::scripted_details_done_calls(), 1u);
}

TEST_F(ActivationDetailsTest, SerializedFormRoundTrips) {
        Unit *t = vxtest::make_unit(m, "daily.timer");
        ASSERT_NE(t, nullptr);
        ActivationDetails *info = activation_details_new(t);
        ASSERT_NE(info, nullptr);
        std::string text = serialized(info);
        // The order matters to the reader: the type line comes first because it creates the
        // record, then the name, then what the per-type table adds.
        EXPECT_EQ(text, "activation-details-unit-type=timer\n"
                        "activation-details-unit-name=daily.timer\n"
                        "activation-details-scripted-what=after daily.timer\n");
        activation_details_unref(info);

        ActivationDetails *back = nullptr;
        EXPECT_EQ(read({{"activation-details-unit-type", "timer"},
                        {"activation-details-unit-name", "daily.timer"},
                        {"activation-details-scripted-what", "after daily.timer"}},
                       &back),
                  (std::vector<int>{0, 0, 0}));
        ASSERT_NE(back, nullptr);
        // Writing the restored record again and comparing texts covers type, name and tail in one
        // check.
        EXPECT_EQ(serialized(back), text);
        // A key neither the header nor the type knows.
        EXPECT_EQ(activation_details_deserialize("activation-details-bogus", "x", &back), -EINVAL);
        activation_details_unref(back);

        // Nothing is written for no details, or details of no valid type.
        EXPECT_EQ(serialized(nullptr), "");
        // This record lives on the stack and is only passed to the writer. It must not be released
        // with activation_details_unref(), whatever its count says.
        ActivationDetails bad = {.n_ref = 1, .trigger_unit_type = _UNIT_TYPE_INVALID, .trigger_unit_name = nullptr};
        EXPECT_EQ(serialized(&bad), "");
}

TEST_F(ActivationDetailsTest, ReaderRefusals) {
        struct Case {
                const char *what;
                std::vector<std::pair<const char *, const char *>> lines;
                // One expected result for each entry in lines; made tells whether a record must
                // exist after the last one.
                std::vector<int> want;
                bool made;
        };
        const Case cases[] = {
                {"name before type", {{"activation-details-unit-name", "a.timer"}}, {-EINVAL}, false},
                {"tail key before type", {{"activation-details-scripted-what", "x"}}, {-EINVAL}, false},
                {"type without table", {{"activation-details-unit-type", "service"}}, {-EINVAL}, false},
                {"no type", {{"activation-details-unit-type", "bogus"}}, {-EINVAL}, false},
                // The lines before the type line are lost; the rest are read.
                {"late type",
                 {{"activation-details-unit-name", "a.timer"},
                  {"activation-details-unit-type", "timer"},
                  {"activation-details-scripted-what", "x"}},
                 {-EINVAL, 0, 0},
                 true},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.what);
                ActivationDetails *info = nullptr;
                EXPECT_EQ(read(c.lines, &info), c.want);
                EXPECT_EQ(info != nullptr, c.made);
                if (info) {
                        // Only the late type case gets here. Its name line came while info was
                        // still null, so it returned -EINVAL and the name stayed unset, while the
                        // tail line after the type line was stored as "x".
                        EXPECT_EQ(info->trigger_unit_name, nullptr);
                        EXPECT_STREQ(scripted_details(info)->what, "x");
                }
                // For the refused cases info is still null, so this relies on unref accepting
                // null.
                activation_details_unref(info);
        }

        // A type without a per-type table reads nothing but the header.
        vxtest::ScriptedActivationDetailsType bare{nullptr};
        // The same type line returned 0 with the fixture's table; with a null table in the slot it
        // is refused and no record is made.
        ActivationDetails *info = nullptr;
        EXPECT_EQ(activation_details_deserialize("activation-details-unit-type", "timer", &info), -EINVAL);
        EXPECT_EQ(info, nullptr);
}

TEST_F(ActivationDetailsTest, EnvironmentAndPairs) {
        Unit *t = vxtest::make_unit(m, "daily.timer");
        ASSERT_NE(t, nullptr);
        ActivationDetails *info = activation_details_new(t);
        ASSERT_NE(info, nullptr);

        OwnedStrv env{strv_new("PATH=/bin")};
        // The result counts the entries added, not the length of the list: 2 here, although the
        // list ends up with three strings because PATH was already there and stays in front.
        EXPECT_EQ(activation_details_append_env(info, inout(env)), 2);
        EXPECT_EQ(vxtest::strv_to_vector(env.get()), (std::vector<std::string>{"PATH=/bin", "TRIGGER_UNIT=daily.timer",
                                                                               "TRIGGER_SCRIPTED=after daily.timer"}));
        OwnedStrv pairs;
        // Pairs are stored flat, name then value, and the result counts pairs: 2 for four strings.
        EXPECT_EQ(activation_details_append_pair(info, inout(pairs)), 2);
        EXPECT_EQ(vxtest::strv_to_vector(pairs.get()),
                  (std::vector<std::string>{"trigger_unit", "daily.timer", "trigger_scripted", "after daily.timer"}));

        // An empty trigger name adds no entry of its own; the tail's still come.
        for (const char *name : {"", static_cast<const char *>(nullptr)}) {
                SCOPED_TRACE(name ? "empty" : "unset");
                // The record owns its name, so the old string is freed and replaced by a copy, or
                // by null. The helper may return a positive value on success, hence the check for
                // at least 0.
                ASSERT_GE(free_and_strdup(&info->trigger_unit_name, name), 0);
                // Fresh lists on each pass keep the entries of the first pass out of the second.
                OwnedStrv e, p;
                EXPECT_EQ(activation_details_append_env(info, inout(e)), 1);
                EXPECT_EQ(vxtest::strv_to_vector(e.get()),
                          (std::vector<std::string>{"TRIGGER_SCRIPTED=after daily.timer"}));
                EXPECT_EQ(activation_details_append_pair(info, inout(p)), 1);
                EXPECT_EQ(vxtest::strv_to_vector(p.get()),
                          (std::vector<std::string>{"trigger_scripted", "after daily.timer"}));
        }

        OwnedStrv none;
        EXPECT_EQ(activation_details_append_env(nullptr, inout(none)), 0);
        EXPECT_EQ(activation_details_append_pair(nullptr, inout(none)), 0);
        // With no details the list is not even allocated.
        EXPECT_EQ(none.get(), nullptr);
        activation_details_unref(info);
}

TEST_F(ActivationDetailsTest, TypeErrorIsHandedOn) {
        // A copy is changed, so the shared table stays intact for other tests. Just the two append
        // hooks are replaced; the rest still serves creation and release. The copy is declared
        // before the object that takes its address, so it outlives it.
        ActivationDetailsVTable failing = vxtest::scripted_activation_details_vtable;
        failing.append_env = [](ActivationDetails *, char ***) { return -EIO; };
        failing.append_pair = [](ActivationDetails *, char ***) { return -EIO; };
        vxtest::ScriptedActivationDetailsType installed{&failing};
        Unit *t = vxtest::make_unit(m, "daily.timer");
        ASSERT_NE(t, nullptr);
        ActivationDetails *info = activation_details_new(t);
        ASSERT_NE(info, nullptr);
        OwnedStrv l;
        // The record has a valid name, which alone would count as one entry, yet the hook's error
        // is returned unchanged instead of a count.
        EXPECT_EQ(activation_details_append_env(info, inout(l)), -EIO);
        EXPECT_EQ(activation_details_append_pair(info, inout(l)), -EIO);
        activation_details_unref(info);
}

TEST(ActivationDetailsDeathTest, ReferenceCountGuards) {
        log_set_target(LOG_TARGET_CONSOLE); // the failed assertion's text goes to standard error
        log_open();
        // EXPECT_DEATH runs its statement in a child process, so this record is unchanged in the
        // parent and can serve both checks. Records built by hand allow counts that normal use
        // would not reach.
        ActivationDetails zero = {.n_ref = 0, .trigger_unit_type = UNIT_TIMER, .trigger_unit_name = nullptr};
        EXPECT_DEATH(activation_details_ref(&zero), vxtest::assertion_failed("*q > 0"));
        EXPECT_DEATH(activation_details_unref(&zero), vxtest::assertion_failed("p->n_ref > 0"));
        // One more reference would wrap the unsigned count from UINT_MAX to 0, making a record in
        // use look unreferenced.
        ActivationDetails full = {.n_ref = UINT_MAX, .trigger_unit_type = UNIT_TIMER, .trigger_unit_name = nullptr};
        EXPECT_DEATH(activation_details_ref(&full), vxtest::assertion_failed("*q < UINT_MAX"));
}

} // namespace
