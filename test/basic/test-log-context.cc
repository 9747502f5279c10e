// Log contexts: sharing by identity, field counts, record assembly, ownership, threads and the
// enabled switch.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <string>
#include <thread>
#include <vector>

#include "log-context.h"
#include "log.h"
#include "strv.h"

namespace {

// What log_do_context appended after the first `start` entries: the fields, each
// re-assembled from its entries up to the "\n" entry, and the final fill count.
struct Record {
        std::vector<std::string> fields;
        // An absolute count: it includes the entries that were there before the call.
        size_t n;
};

// Calls log_do_context() on an array of the given capacity and turns the entries it adds back into
// text. The strings are copies, so the result stays valid after the contexts are gone. start must
// not exceed capacity.
Record record(size_t capacity = 256, size_t start = 0) {
        std::vector<struct iovec> iov(capacity);
        // Static so that all the earlier entries share one address. The check after the call
        // compares that pointer, which catches an overwritten entry even if the text were equal.
        static char sentinel[] = "earlier";
        for (size_t i = 0; i < start; i++)
                iov[i] = {.iov_base = sentinel, .iov_len = strlen(sentinel)};

        // The count goes in as start and comes back advanced, so new entries land behind the
        // earlier ones.
        Record r{{}, start};
        log_do_context(iov.data(), capacity, &r.n);

        for (size_t i = 0; i < start; i++)
                EXPECT_EQ(iov[i].iov_base, sentinel);
        std::string field;
        for (size_t i = start; i < r.n; i++) {
                std::string entry(static_cast<const char *>(iov[i].iov_base), iov[i].iov_len);
                // A field may span several entries: "K=", "v", "\n" becomes "K=v", while "A=1",
                // "\n" is a field of two entries. Only the newline entry closes it.
                if (entry == "\n") {
                        r.fields.push_back(field);
                        field.clear();
                } else
                        field += entry;
        }
        // Text left over here means that the last field was cut off before its newline entry.
        EXPECT_EQ(field, "") << "record ends inside a field";
        return r;
}

using Fields = std::vector<std::string>;

// A heap string vector, as the consuming constructors take it.
char **heap_strv(std::initializer_list<const char *> l) {
        // The extra element stays NULL from calloc() and ends the vector. Vector and strings
        // belong to whichever constructor consumes them.
        char **v = static_cast<char **>(calloc(l.size() + 1, sizeof(char *)));
        size_t i = 0;
        for (const char *s : l)
                v[i++] = strdup(s);
        return v;
}

// A heap iovec array with heap buffers, as the consuming constructor takes it.
struct iovec *heap_iov(std::initializer_list<const char *> l) {
        // An iovec array has no terminator, so the caller must pass the matching count along with
        // it.
        auto *v = static_cast<struct iovec *>(calloc(l.size(), sizeof(struct iovec)));
        size_t i = 0;
        for (const char *s : l)
                v[i++] = {.iov_base = strdup(s), .iov_len = strlen(s)};
        return v;
}

class LogContextTest : public ::testing::Test {
      protected:
        // Runs after the test body has returned, when its scope macros and LogContextRef variables
        // have already dropped their references. A context left over would otherwise appear in the
        // records of later tests.
        void TearDown() override {
                // Every test releases what it pushed.
                EXPECT_EQ(log_context_num_contexts(), 0u);
                EXPECT_EQ(log_context_num_fields(), 0u);
        }
};

TEST_F(LogContextTest, SameVectorIsSharedAndLeavesWithTheLastReference) {
        char a[] = "A=1", b[] = "B=2";
        char *fields[] = {a, b, nullptr};

        // false means borrowed: the vector stays with the caller and must outlive the context.
        LogContext *c1 = log_context_new_strv(fields, false);
        LogContext *c2 = log_context_new_strv(fields, false);
        ASSERT_NE(c1, nullptr);
        EXPECT_EQ(c1, c2);
        // The second call found the context of the first and only raised its count. One context
        // with two references therefore still puts its fields into a record once.
        EXPECT_EQ(c1->n_ref, 2u);
        EXPECT_EQ(log_context_num_contexts(), 1u);
        EXPECT_EQ(log_context_num_fields(), 2u);
        EXPECT_EQ(record().fields, (Fields{"A=1", "B=2"}));

        // The result is null whether or not this was the last reference, as the second release
        // below shows, so a caller can assign it straight back to its pointer.
        EXPECT_EQ(log_context_unref(c2), nullptr);
        EXPECT_EQ(record().fields, (Fields{"A=1", "B=2"}));
        EXPECT_EQ(log_context_unref(c1), nullptr);
        EXPECT_EQ(record().fields, Fields{});

        // An equal but distinct vector is a context of its own.
        char *copy[] = {a, b, nullptr};
        // copy holds the same string pointers in another array. The address of the array decides,
        // so this makes two contexts with two fields each, four in all.
        LogContextRef x{log_context_new_strv(fields, false)}, y{log_context_new_strv(copy, false)};
        EXPECT_NE(x.get(), y.get());
        EXPECT_EQ(log_context_num_fields(), 4u);
}

TEST_F(LogContextTest, KeyValueSharedByPointerIdentityNotText) {
        static const char key[] = "UNIT=";
        // Two arrays, because the compiler may merge equal string literals into one address, and
        // then the two contexts would be shared. They are declared before the references, so they
        // outlive the contexts that borrow them.
        char v1[] = "x.service", v2[] = "x.service";

        LogContextRef a{log_context_new(key, v1)};
        LogContextRef b{log_context_new(key, v2)};
        ASSERT_NE(a.get(), nullptr);
        ASSERT_NE(b.get(), nullptr);
        EXPECT_NE(a.get(), b.get());
        EXPECT_EQ(record().fields, (Fields{"UNIT=x.service", "UNIT=x.service"}));

        // The same key and value pointers find the first context again, even though a newer one
        // has been pushed since. The reference count rises and the number of contexts stays at 2.
        LogContextRef again{log_context_new(key, v1)};
        EXPECT_EQ(again.get(), a.get());
        EXPECT_EQ(a->n_ref, 2u);
        EXPECT_EQ(log_context_num_contexts(), 2u);
}

TEST_F(LogContextTest, NothingToPushGivesNoContext) {
        // A valid entry, so the refusal below can only come from the count of 0.
        struct iovec one = {.iov_base = const_cast<char *>("A=1"), .iov_len = 3};

        // Without a vector there is nothing to push, and the ownership flag makes no difference.
        EXPECT_EQ(log_context_new_strv(nullptr, false), nullptr);
        EXPECT_EQ(log_context_new_strv(nullptr, true), nullptr);
        EXPECT_EQ(log_context_new_iov(nullptr, 1, false), nullptr);
        EXPECT_EQ(log_context_new_iov(&one, 0, false), nullptr);
        EXPECT_EQ(log_context_new_strv_consume(nullptr), nullptr);
        EXPECT_EQ(log_context_new_iov_consume(nullptr, 2), nullptr);
        // The consumed array is freed although no context holds it (the leak checker watches).
        EXPECT_EQ(log_context_new_iov_consume(static_cast<struct iovec *>(calloc(1, sizeof(struct iovec))), 0),
                  nullptr);
        // Both accept null, so the null result of a constructor can be passed on without a check.
        EXPECT_EQ(log_context_ref(nullptr), nullptr);
        EXPECT_EQ(log_context_unref(nullptr), nullptr);
        EXPECT_EQ(log_context_num_contexts(), 0u);
}

TEST_F(LogContextTest, FieldCountsFollowPushAndRelease) {
        char a[] = "A=1", b[] = "B=2", c[] = "C=3";
        char *fields[] = {a, b, c, nullptr};
        struct iovec iov[] = {{.iov_base = a, .iov_len = 3}, {.iov_base = b, .iov_len = 3}};

        LogContext *s = log_context_new_strv(fields, false);
        LogContext *k = log_context_new("K=", "v");
        // Three fields from the vector plus one for the pair: a key and its value count as a
        // single field.
        EXPECT_EQ(log_context_num_fields(), 4u);
        LogContext *i = log_context_new_iov(iov, 2, false);
        EXPECT_EQ(log_context_num_fields(), 6u);
        // The same array with another count is another context.
        LogContext *i1 = log_context_new_iov(iov, 1, false);
        // Identity for an iovec array is address and count together, so this adds one field to the
        // six instead of sharing the context before it.
        EXPECT_NE(i, i1);
        EXPECT_EQ(log_context_num_fields(), 7u);
        EXPECT_EQ(log_context_num_contexts(), 4u);

        // Released out of push order: unlinking from the middle and the ends keeps the rest.
        log_context_unref(i);
        // Newest first: the one-entry context i1, then the pair, then the vector that was pushed
        // first. The context i is gone, yet i1, which uses the same array, is not affected.
        EXPECT_EQ(record().fields, (Fields{"A=1", "K=v", "A=1", "B=2", "C=3"}));
        log_context_unref(s);
        EXPECT_EQ(record().fields, (Fields{"A=1", "K=v"}));
        log_context_unref(i1);
        // Only the key and value pair is left at this point.
        EXPECT_EQ(log_context_num_fields(), 1u);
        log_context_unref(k);
}

TEST_F(LogContextTest, RecordsCarryNewestContextFirst) {
        char a[] = "A=1", b[] = "B=2";
        char *fields[] = {a, b, nullptr};
        struct iovec iov[] = {{.iov_base = const_cast<char *>("I=1"), .iov_len = 3},
                              {.iov_base = const_cast<char *>("J=2"), .iov_len = 3}};

        LOG_CONTEXT_PUSH_STRV(fields);
        LOG_CONTEXT_PUSH_IOV(iov, 2);
        LOG_CONTEXT_PUSH_KEY_VALUE("K=", "v");
        // Contexts come out in reverse order of pushing, but the fields inside one context keep
        // their own order: I=1 stays before J=2.
        EXPECT_EQ(record().fields, (Fields{"K=v", "I=1", "J=2", "A=1", "B=2"}));
}

// Older context: A=1 and B=2 (two entries each); newer: K=v (three entries).
struct StopCase {
        // start is the number of entries already in the record, and expected_n includes them.
        size_t capacity, start, expected_n;
        Fields expected;
};

void PrintTo(const StopCase &t, std::ostream *os) {
        *os << "capacity " << t.capacity << ", start " << t.start;
}

class LogDoContextStop : public LogContextTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(LogDoContextStop, StopsAtTheFirstFieldThatDoesNotFit) {
        const StopCase &t = GetParam();
        char a[] = "A=1", b[] = "B=2";
        char *fields[] = {a, b, nullptr};

        // The vector goes first so that the pair is the newest context and is tried before it. The
        // expected values depend on this order.
        LOG_CONTEXT_PUSH_STRV(fields);
        LOG_CONTEXT_PUSH_KEY_VALUE("K=", "v");
        Record r = record(t.capacity, t.start);
        EXPECT_EQ(r.n, t.expected_n);
        EXPECT_EQ(r.fields, t.expected);
}

// Traced for capacity 8 from 0: K=v needs 0 + 3 < 8 and leaves n at 3, A=1 needs 3 + 2 < 8 and
// leaves 5, B=2 needs 5 + 2 < 8 and leaves 7. At capacity 7 the last check is 7 < 7, so n stays at
// 5.
INSTANTIATE_TEST_SUITE_P(LogContext, LogDoContextStop,
                         ::testing::Values(
                                 // The key needs n + 3 below the capacity; A=1 would fit but is not tried.
                                 StopCase{3, 0, 0, {}}, StopCase{4, 0, 3, {"K=v"}},
                                 // A string field needs n + 2 below the capacity.
                                 StopCase{5, 0, 3, {"K=v"}}, StopCase{6, 0, 5, {"K=v", "A=1"}},
                                 StopCase{7, 0, 5, {"K=v", "A=1"}}, StopCase{8, 0, 7, {"K=v", "A=1", "B=2"}},
                                 // Entries already in the record count and stay untouched.
                                 StopCase{8, 3, 6, {"K=v"}}, StopCase{11, 4, 9, {"K=v", "A=1"}},
                                 StopCase{12, 4, 11, {"K=v", "A=1", "B=2"}}, StopCase{5, 5, 5, {}}));

TEST_F(LogContextTest, ConsumedContentsAreFreedWithTheContext) {
        // The leak checker proves that strings, vectors, buffers and arrays are released.
        LogContext *s = log_context_new_strv_consume(heap_strv({"A=1", "B=2"}));
        // From here on the context owns the array and its buffers, and the test must not free
        // them.
        LogContext *i = log_context_new_iov_consume(heap_iov({"I=1"}), 1);
        ASSERT_NE(s, nullptr);
        ASSERT_NE(i, nullptr);
        EXPECT_TRUE(s->owned);
        EXPECT_EQ(record().fields, (Fields{"I=1", "A=1", "B=2"}));

        // Borrowing an owned vector again only adds a reference.
        EXPECT_EQ(log_context_new_strv(s->fields, false), s);
        // The borrowing call above raised the count to two, so this release frees nothing and both
        // contexts remain. The next one drops the last reference and the strings with it.
        log_context_unref(s);
        EXPECT_EQ(log_context_num_contexts(), 2u);
        log_context_unref(s);
        log_context_unref(i);
}

TEST_F(LogContextTest, ScopeMacrosPushUntilTheEndOfTheScope) {
        // The pointer is kept because the nested scope below pushes the same vector again. The
        // memory belongs to the context once the consuming macro has run.
        char **owned_strv = heap_strv({"S=1", "T=2"});
        {
                LOG_CONTEXT_PUSH("A=1");
                // Adds no context, so only six of the seven pushes in this scope count.
                LOG_CONTEXT_PUSH(nullptr);
                LOG_CONTEXT_PUSHF("B=%d", 2);
                // A format without arguments is accepted too.
                LOG_CONTEXT_PUSHF("C=plain");
                LOG_CONTEXT_CONSUME_STR(strdup("D=4"));
                LOG_CONTEXT_CONSUME_STRV(owned_strv);
                LOG_CONTEXT_CONSUME_IOV(heap_iov({"E=5", "F=6"}), 2);
                {
                        // The same borrowed vector nested inside: shared, not repeated.
                        LOG_CONTEXT_PUSH_STRV(owned_strv);
                        // Still six: the inner push found the context that owns the vector and
                        // took another reference to it.
                        EXPECT_EQ(log_context_num_contexts(), 6u);
                }
                // The inner scope has ended by now. It gave back only its own reference, so S=1
                // and T=2 are still in the record.
                EXPECT_EQ(record().fields, (Fields{"E=5", "F=6", "S=1", "T=2", "D=4", "C=plain", "B=2", "A=1"}));
                // Four single strings, two from the vector and two from the iovec array make
                // eight.
                EXPECT_EQ(log_context_num_fields(), 8u);
        }
        EXPECT_EQ(log_context_num_contexts(), 0u);
}

TEST_F(LogContextTest, ContextsBelongToTheirThread) {
        LOG_CONTEXT_PUSH("MAIN=1");

        Record other;
        // Starting values that no real count would match, so a worker that failed to store its
        // results cannot pass.
        size_t other_contexts = SIZE_MAX, other_fields = SIZE_MAX;
        std::thread t([&] {
                // The main thread holds a context at this moment, yet a new thread starts with
                // none.
                EXPECT_EQ(log_context_num_contexts(), 0u);
                LOG_CONTEXT_PUSH("WORKER=1");
                LOG_CONTEXT_PUSH("WORKER=2");
                // Results are taken inside the thread because its contexts are released when the
                // lambda ends.
                other = record();
                other_contexts = log_context_num_contexts();
                other_fields = log_context_num_fields();
        });
        // The variables captured by reference may only be read after the join.
        t.join();

        EXPECT_EQ(other.fields, (Fields{"WORKER=2", "WORKER=1"}));
        EXPECT_EQ(other_contexts, 2u);
        EXPECT_EQ(other_fields, 2u);
        EXPECT_EQ(record().fields, Fields{"MAIN=1"});
}

using LogContextDeathTest = LogContextTest;

TEST_F(LogContextDeathTest, MisuseIsAHardAssertion) {
        char a[] = "A=1";
        char *fields[] = {a, nullptr};
        struct iovec iov[] = {{.iov_base = a, .iov_len = 3}};

        // The expected text is a regular expression, hence the escaped parentheses. The key must
        // bring its own "=", since key and value are put into the record as separate entries with
        // nothing in between.
        EXPECT_DEATH(log_context_new("KEY", "v"), "Assertion 'endswith\\(key, \"=\"\\)' failed");
        // The vector is already known as borrowed when it is offered again as owned. Sharing the
        // context would leave nobody to free the vector, so the second call aborts. The pushes
        // happen in the child of the death test, and the parent's counts stay at 0 for TearDown().
        EXPECT_DEATH(
                {
                        log_context_new_strv(fields, false);
                        log_context_new_strv(fields, true);
                },
                "Assertion '!owned' failed");
        EXPECT_DEATH(
                {
                        log_context_new_iov(iov, 1, false);
                        log_context_new_iov(iov, 1, true);
                },
                "Assertion '!owned' failed");

        // A context with no references left, built by hand and not pushed. Both functions have to
        // refuse it: going down from 0 would wrap the unsigned count, and going up would revive a
        // dead object.
        LogContext dead = {.n_ref = 0};
        EXPECT_DEATH(log_context_unref(&dead), "Assertion 'p->n_ref > 0' failed");
        EXPECT_DEATH(log_context_ref(&dead), "Assertion '\\*q > 0' failed");
        // One more reference at UINT_MAX would wrap the count to 0 while the context is still in
        // use.
        EXPECT_DEATH(
                {
                        LogContext *c = log_context_new("K=", "v");
                        c->n_ref = UINT_MAX;
                        log_context_ref(c);
                },
                "Assertion '\\*q < UINT_MAX' failed");
}

// The answer from the environment is cached for the life of the process, so each case runs
// in a fresh child that has never asked.
struct EnabledCase {
        int max_level;
        const char *env; // NULL: unset
        bool expected;
};

void PrintTo(const EnabledCase &t, std::ostream *os) {
        *os << "level " << t.max_level << ", $VEXMORA_ENABLE_LOG_CONTEXT " << (t.env ? t.env : "unset");
}

class LogContextEnabledDeathTest : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(LogContextEnabledDeathTest, FollowsDebugLevelOrEnvironment) {
        const EnabledCase &t = GetParam();
        // The answer leaves the child as its exit code, 1 for enabled and 0 for disabled.
        // Environment and log level are changed only in that child, so the cases do not affect
        // each other.
        EXPECT_EXIT(
                {
                        if (t.env)
                                setenv("VEXMORA_ENABLE_LOG_CONTEXT", t.env, 1);
                        else
                                unsetenv("VEXMORA_ENABLE_LOG_CONTEXT");
                        log_set_max_level(t.max_level);
                        _exit(log_context_enabled() ? 1 : 0);
                },
                ::testing::ExitedWithCode(t.expected ? 1 : 0), "");
}

// Debug level enables contexts even against "no". At info level only "yes" does so in these cases,
// and a value that is not a boolean, such as "maybe", counts as off.
INSTANTIATE_TEST_SUITE_P(LogContext, LogContextEnabledDeathTest,
                         ::testing::Values(EnabledCase{LOG_DEBUG, nullptr, true}, EnabledCase{LOG_DEBUG, "no", true},
                                           EnabledCase{LOG_INFO, nullptr, false}, EnabledCase{LOG_INFO, "yes", true},
                                           EnabledCase{LOG_INFO, "no", false}, EnabledCase{LOG_INFO, "maybe", false}));

TEST(LogContextEnabledCacheDeathTest, EnvironmentIsReadOnceButDebugLevelAlwaysWins) {
        // The second setenv() comes after the first question and so must have no effect: both
        // answers have to be true. Here exit code 0 means success, unlike in the parameterised
        // test.
        EXPECT_EXIT(
                {
                        log_set_max_level(LOG_INFO);
                        setenv("VEXMORA_ENABLE_LOG_CONTEXT", "yes", 1);
                        bool first = log_context_enabled();
                        setenv("VEXMORA_ENABLE_LOG_CONTEXT", "no", 1);
                        bool cached = log_context_enabled();
                        _exit(first && cached ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
        // The same process asks first at debug level and then at info level with the variable
        // unset. The answer must change from true to false.
        EXPECT_EXIT(
                {
                        // Asking at debug level must not fix the cached answer to true.
                        unsetenv("VEXMORA_ENABLE_LOG_CONTEXT");
                        log_set_max_level(LOG_DEBUG);
                        bool at_debug = log_context_enabled();
                        log_set_max_level(LOG_INFO);
                        _exit(at_debug && !log_context_enabled() ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "");
}

} // namespace
