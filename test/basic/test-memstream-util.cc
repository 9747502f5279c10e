// Memory streams: handing the buffer over, failures that keep the stream open, and dumping to the log.
#include <gtest/gtest.h>

#include <stdio_ext.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "alloc-util.h"
#include "death-text.h"
#include "log-listeners.h"
#include "log.h"
#include "memstream-util.h"
#include "owned.h"
#include "poisoned.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;
using vxtest::assertion_failed;

// Points the MemStream at /dev/full, where writes are buffered and the flush fails with ENOSPC.
// Returns the memory stream, which the caller puts back with restore().
FILE *swap_in_dev_full(MemStream *m) {
        FILE *full = fopen("/dev/full", "we");
        if (!full)
                throw std::runtime_error("can't open /dev/full");
        // The old stream is only detached, not closed. Its pending text stays in it, and the
        // returned pointer is the only way back to it.
        return std::exchange(m->f, full);
}

void restore(MemStream *m, FILE *real) {
        FILE *full = std::exchange(m->f, real);
        // Drops what is still buffered for /dev/full, so that fclose() has nothing left to write
        // and doesn't run into ENOSPC again.
        __fpurge(full);
        fclose(full);
}

TEST(MemStream, FinalizeHandsOverTheText) {
        struct Case {
                std::string text;
                bool want_size;
        };
        for (const Case &c : {Case{"abc", true}, Case{"", true}, Case{"a\nb\n", false}}) {
                SCOPED_TRACE(c.text);
                // Must start zeroed, since memstream_init() aborts when m.f is already set. The
                // guard is declared after m and so runs before m goes away.
                MemStream m{};
                MemStreamGuard m_guard{&m};
                FILE *f = memstream_init(&m);
                ASSERT_TRUE(f);
                EXPECT_EQ(f, m.f);
                // With locking left to the caller, stdio calls don't lock the stream themselves,
                // so threads must not use it at the same time.
                EXPECT_EQ(__fsetlocking(f, FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);
                ASSERT_GE(fputs(c.text.c_str(), f), 0);

                OwnedStr buf;
                vxtest::Poisoned<size_t> size;
                // The size is optional. For "abc" it is 3: the terminating NUL that EXPECT_STREQ
                // relies on isn't counted.
                ASSERT_EQ(memstream_finalize(&m, buf.put(), c.want_size ? size.put() : nullptr), 0);
                ASSERT_TRUE(buf);
                EXPECT_STREQ(buf.get(), c.text.c_str());
                if (c.want_size) {
                        EXPECT_EQ(size.get(), c.text.size());
                }
                // On success the struct is back in its zeroed state and buf alone owns the text,
                // so the guard finds nothing to free.
                EXPECT_EQ(m.f, nullptr);
                EXPECT_EQ(m.buf, nullptr);
                EXPECT_EQ(m.sz, 0u);
        }
}

TEST(MemStream, FlushFailureKeepsTheStreamOpen) {
        MemStream m{};
        MemStreamGuard m_guard{&m};
        ASSERT_TRUE(memstream_init(&m));
        fputs("abc", m.f);
        FILE *real = swap_in_dev_full(&m);
        FILE *full = m.f;

        vxtest::Poisoned<char *> buf;
        vxtest::Poisoned<size_t> size;
        // The test wrote nothing to the /dev/full stream, and flushing an empty buffer writes
        // nothing. ENOSPC here therefore depends on memstream_finalize() putting something into
        // the stream before it flushes.
        EXPECT_EQ(memstream_finalize(&m, buf.put(), size.put()), -ENOSPC);
        EXPECT_TRUE(buf.untouched());
        EXPECT_TRUE(size.untouched());
        EXPECT_EQ(m.f, full);
        // Has to come before the guard runs: until then m doesn't refer to the real stream, which
        // would be leaked.
        restore(&m, real);
        // The scope's memstream_done() closes the stream and frees the buffer: no leak.
}

TEST(MemStream, DoneReleasesWhateverIsLeft) {
        MemStream m = {};
        memstream_done(&m); // never opened

        ASSERT_TRUE(memstream_init(&m));
        fputs("some text", m.f);
        // A memory stream publishes its buffer pointer on flush, so memstream_done() now has both
        // a stream and a buffer to release.
        fflush(m.f);
        memstream_done(&m);
        EXPECT_EQ(m.f, nullptr);
        EXPECT_EQ(m.buf, nullptr);
        memstream_done(&m); // twice is fine

        // May be opened again afterwards.
        ASSERT_TRUE(memstream_init(&m));
        // There is no guard in this test, so the reopened stream has to be closed by hand.
        memstream_done(&m);
}

TEST(MemStreamDeathTest, PreconditionsAbort) {
        MemStream m{};
        MemStreamGuard m_guard{&m};
        char *buf = nullptr;
        // EXPECT_DEATH runs its statement in a child process, so m stays unopened in this one for
        // the checks that follow.
        EXPECT_DEATH(memstream_init(nullptr), assertion_failed("m"));
        EXPECT_DEATH(memstream_finalize(&m, &buf, nullptr), assertion_failed("m->f"));
        EXPECT_DEATH(memstream_done(nullptr), assertion_failed("m"));
        EXPECT_DEATH(memstream_dump(LOG_INFO, nullptr), assertion_failed("m"));
        ASSERT_TRUE(memstream_init(&m));
        EXPECT_DEATH(memstream_init(&m), assertion_failed("!m->f"));
        EXPECT_DEATH(memstream_finalize(&m, nullptr, nullptr), assertion_failed("ret_buf"));
}

TEST(MemStream, DumpReachesTheLog) {
        vxtest::SandboxOptions o;
        vxtest::with_journal(
                [](vxtest::JournalListener &journal) {
                        MemStream m{};
                        MemStreamGuard m_guard{&m};
                        ASSERT_TRUE(memstream_init(&m));
                        fputs("first line\nsecond line\n", m.f);
                        // The dump call has to stay on the line right after this one, because
                        // CODE_LINE is compared with this number.
                        int line = __LINE__ + 1;
                        EXPECT_EQ(memstream_dump(LOG_NOTICE, &m), 0);
                        EXPECT_EQ(m.f, nullptr);
                        EXPECT_EQ(m.buf, nullptr);

                        // One write holding two lines becomes two records, each without its
                        // newline.
                        for (const char *text : {"first line", "second line"}) {
                                auto r = journal.next(5s);
                                ASSERT_TRUE(r);
                                EXPECT_EQ(r->get("MESSAGE"), text);
                                EXPECT_EQ(r->get("PRIORITY"), std::to_string(LOG_NOTICE));
                                EXPECT_EQ(r->get("CODE_LINE"), std::to_string(line));
                                // The caller is the lambda, and that is what __func__ yields
                                // inside one.
                                EXPECT_EQ(r->get("CODE_FUNC"), "operator()");
                                EXPECT_FALSE(r->get("ERRNO"));
                        }

                        // A stream that fails to flush is reported once, with its error, and stays open.
                        ASSERT_TRUE(memstream_init(&m));
                        fputs("lost", m.f);
                        FILE *real = swap_in_dev_full(&m);
                        EXPECT_EQ(memstream_dump(LOG_WARNING, &m), -ENOSPC);
                        restore(&m, real);
                        auto r = journal.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->get("MESSAGE"), std::string("Failed to flush memstream: ") + strerror(ENOSPC));
                        EXPECT_EQ(r->get("PRIORITY"), std::to_string(LOG_WARNING));
                        // The journal field holds the positive errno, while the return value is
                        // negated.
                        EXPECT_EQ(r->get("ERRNO"), std::to_string(ENOSPC));
                        // The failed dump left m.f set. Without this call the next
                        // memstream_init() would abort on !m->f.
                        memstream_done(&m);

                        // Below the maximum level nothing is logged, but the stream is still consumed.
                        log_set_max_level(LOG_INFO);
                        ASSERT_TRUE(memstream_init(&m));
                        fputs("quiet", m.f);
                        EXPECT_EQ(memstream_dump(LOG_DEBUG, &m), 0);
                        EXPECT_EQ(m.f, nullptr);
                        // A marker: if "quiet" had been logged, it would arrive before "end". This
                        // proves the silence without waiting for a timeout.
                        log_info("end");
                        r = journal.next(5s);
                        ASSERT_TRUE(r);
                        EXPECT_EQ(r->get("MESSAGE"), "end");
                },
                o);
}

} // namespace
