// Stream helpers: flushing with error checks, separated output and the unlocked memory streams.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <string>

#include "death-text.h"
#include "fd-util.h"
#include "fileio.h"
#include "owned.h"
#include "sandbox.h"

namespace {

using vxtest::assertion_failed;

OwnedFile open_dev_full() {
        OwnedFile f{fopen("/dev/full", "we")};
        if (!f)
                throw std::runtime_error("can't open /dev/full");
        return f;
}

TEST(FflushAndCheck, ReportsTheWriteError) {
        OwnedFile f = open_dev_full();
        ASSERT_GE(fputs("data", f.get()), 0); // buffered: the error comes with the flush
        errno = 0;
        EXPECT_EQ(fflush_and_check(f.get()), -ENOSPC);

        // With the failed bytes discarded the flush itself succeeds, but the error flag stays
        // and errno, cleared first, says nothing.
        __fpurge(f.get());
        errno = EBADMSG;
        EXPECT_EQ(fflush_and_check(f.get()), -EIO);
        clearerr(f.get());
        EXPECT_EQ(fflush_and_check(f.get()), 0);
}

std::string capture(const std::function<void(FILE *)> &write) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream_unlocked(&buf, &size);
        if (!f)
                throw std::runtime_error("open_memstream");
        write(f);
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

TEST(FputsWithSeparator, SeparatorsGoBetweenOnly) {
        struct Case {
                const char *separator;
                bool space;
                std::string expected;
        };
        for (const Case &c : {Case{nullptr, false, "a b c"}, Case{", ", false, "a, b, c"}, Case{"", false, "abc"},
                              Case{nullptr, true, " a b c"}, Case{":", true, ":a:b:c"}}) {
                SCOPED_TRACE(c.expected);
                bool space = c.space;
                std::string s = capture([&](FILE *f) {
                        for (const char *word : {"a", "b", "c"})
                                EXPECT_EQ(fputs_with_separator(f, word, c.separator, &space), 0);
                });
                EXPECT_EQ(s, c.expected);
                EXPECT_TRUE(space);
        }
}

TEST(FputsWithSeparator, NullStreamIsStdout) {
        vxtest::run_in_child([] {
                int p[2];
                ASSERT_EQ(pipe(p), 0);
                ASSERT_EQ(dup2(p[1], STDOUT_FILENO), STDOUT_FILENO);
                close(p[1]);
                bool space = false;
                EXPECT_EQ(fputs_with_separator(nullptr, "one", nullptr, &space), 0);
                EXPECT_EQ(fputs_with_separator(nullptr, "two", "+", &space), 0);
                ASSERT_EQ(fflush(stdout), 0);
                char buf[32] = {};
                ASSERT_EQ(read(p[0], buf, sizeof(buf) - 1), 7);
                EXPECT_STREQ(buf, "one+two");
        });
}

TEST(FputsWithSeparator, FailedWriteIsEio) {
        OwnedFile f = open_dev_full();
        setvbuf(f.get(), nullptr, _IONBF, 0);
        bool space = false;
        EXPECT_EQ(fputs_with_separator(f.get(), "a", nullptr, &space), -EIO);
        EXPECT_TRUE(space);
        EXPECT_EQ(fputs_with_separator(f.get(), "b", nullptr, &space), -EIO);
}

TEST(FputsWithSeparatorDeathTest, NullArgumentsAbort) {
        bool space = false;
        EXPECT_DEATH(fputs_with_separator(stderr, nullptr, nullptr, &space), assertion_failed("s"));
        EXPECT_DEATH(fputs_with_separator(stderr, "x", nullptr, nullptr), assertion_failed("space"));
        EXPECT_DEATH(fflush_and_check(nullptr), assertion_failed("f"));
}

TEST(MemoryStreams, UnlockedAndWorking) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *w = open_memstream_unlocked(&buf, &size);
        ASSERT_TRUE(w);
        EXPECT_EQ(__fsetlocking(w, FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);
        fputs("written", w);
        ASSERT_EQ(fclose(w), 0);
        EXPECT_EQ(std::string(buf, size), "written");
        free(buf);

        char text[] = "read me";
        OwnedFile r{fmemopen_unlocked(text, strlen(text), "re")};
        ASSERT_TRUE(r);
        EXPECT_EQ(__fsetlocking(r.get(), FSETLOCKING_QUERY), FSETLOCKING_BYCALLER);
        char line[16] = {};
        ASSERT_TRUE(fgets(line, sizeof(line), r.get()));
        EXPECT_STREQ(line, "read me");

        errno = 0;
        EXPECT_EQ(fmemopen_unlocked(text, sizeof(text), "not a mode"), nullptr);
        EXPECT_EQ(errno, EINVAL);
}

} // namespace
