// Password quality through libpwquality, which reads its configuration from a fixture /etc/security bound over the
// machine's inside a sandbox; and the same calls with the library hidden.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "files.h"
#include "poisoned.h"
#include "pwquality-util.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// The same two passwords go through both dictionary tests: kStrong passes in each, while
// kDictionaryWord passes until a dictionary that holds it is packed. The difference in the answer
// therefore comes from the dictionary and not from length or character classes.
constexpr const char *kStrong = "Xk9#mQ2!vLp7zR";
constexpr const char *kDictionaryWord = "qwzxplumbago";
// cracklib-packer and ldconfig live in the system directories, which not every PATH names.
const std::string kSbinPath = "PATH=\"$PATH:/usr/sbin:/sbin\" ";

// A configuration directory whose pwquality.conf names a dictionary below /etc/security; with words, the
// dictionary is packed there under the name given without its suffix, as the setting names it.
class Fixture {
      public:
        explicit Fixture(const std::vector<std::string> &words) {
                dir_.file("pwquality.conf", "dictpath = /etc/security/words\n");
                // The setting is written even when no words are given. It then points at a
                // dictionary that does not exist, which is the state QualityWithoutItsDictionary
                // needs.
                if (words.empty())
                        return;
                std::string list;
                for (const auto &w : words)
                        list += w + "\n";
                // The packer reads one word per line from its standard input and writes its files
                // next to the given name with suffixes of its own, so words.txt does not collide
                // with them.
                dir_.file("words.txt", list);
                vxtest::run_command(kSbinPath + "cracklib-packer " + dir_ / "words" + " < " + dir_ / "words.txt" +
                                    " >/dev/null");
        }

        vxtest::SandboxOptions sandbox() const {
                vxtest::SandboxOptions o;
                // The bind source is the temporary directory that dir_ holds, so the Fixture has
                // to live until the sandbox run is over.
                o.binds = {{dir_.path(), "/etc/security"}};
                return o;
        }

      private:
        vxtest::TempDir dir_{"pwquality"};
};

// What fn printed on standard output.
std::string captured_stdout(const std::function<void()> &fn) {
        OwnedFd out{memfd_create("stdout", MFD_CLOEXEC)};
        EXPECT_GE(out.get(), 0);
        // Text already sitting in the stdio buffer belongs to the real standard output. Without
        // this flush it would be written to the memfd later and appear as output of fn.
        fflush(stdout);
        OwnedFd saved{dup(STDOUT_FILENO)};
        dup2(out.get(), STDOUT_FILENO);
        fn();
        // This flush must come before descriptor 1 is put back, or whatever fn left in the stdio
        // buffer would go to the real standard output and be absent from the result.
        fflush(stdout);
        dup2(saved.get(), STDOUT_FILENO);
        // Descriptor 1 shared its file offset with out, so the offset now stands behind the
        // captured text. A plain read() from there would find nothing.
        return vxtest::read_fd_at(out.get());
}

// Run first, before anything in this process could have loaded the library.
TEST(PwqualityUtil, WithoutTheLibrary) {
        std::string lib =
                vxtest::run_command(kSbinPath + "ldconfig -p | sed -n 's/^\\s*libpwquality.so.1 .*=> //p' | head -n1");
        // The shell output ends in a newline, which would otherwise become part of the path to
        // mask.
        while (!lib.empty() && lib.back() == '\n')
                lib.pop_back();
        ASSERT_FALSE(lib.empty());

        Fixture f({});
        vxtest::SandboxOptions o = f.sandbox();
        // The name ldconfig prints is usually a symbolic link to a versioned file. Resolving it
        // puts /dev/null over the file itself, and loading an empty file as a shared object fails.
        o.binds.emplace_back("/dev/null", std::filesystem::canonical(lib));
        vxtest::run_in_sandbox(o, [](vxtest::Sandbox &) {
                EXPECT_EQ(dlopen_pwquality(), -EOPNOTSUPP);
                vxtest::Poisoned<pwquality_settings_t *> pwq;
                EXPECT_EQ(pwq_allocate_context(pwq.put()), -EOPNOTSUPP);
                EXPECT_TRUE(pwq.untouched());

                vxtest::Poisoned<char *, free> error;
                EXPECT_EQ(check_password_quality(kStrong, nullptr, nullptr, error.put()), -EOPNOTSUPP);
                EXPECT_TRUE(error.untouched());

                // Starting at 1, the value suggest_passwords() returns when it does print
                // suggestions, shows that the 0 below was really returned by the call.
                int r = 1;
                EXPECT_EQ(captured_stdout([&] { r = suggest_passwords(); }), "");
                EXPECT_EQ(r, 0);
        });
}

// A null old_password or username leaves that comparison out of the case. The reason is read for
// refused passwords alone, so accepted cases carry a null there.
struct QualityCase {
        const char *password, *old_password, *username;
        bool good;
        const char *reason; // a word of the library's explanation
};

void check_cases(const std::vector<QualityCase> &cases) {
        for (const auto &c : cases) {
                vxtest::Poisoned<char *, free> error;
                int r = check_password_quality(c.password, c.old_password, c.username, error.put());
                EXPECT_EQ(r, c.good ? 1 : 0) << c.password;
                // An accepted password must leave the caller's error pointer as it was, so there
                // is no text to look at and the loop moves on.
                if (c.good) {
                        EXPECT_TRUE(error.untouched()) << c.password;
                        continue;
                }
                // This has to stop the function and not merely record a failure: an untouched
                // error still holds the poison value, and the next line would read a string
                // through it.
                ASSERT_FALSE(error.untouched());
                std::string text = error.get();
                EXPECT_NE(text.find(c.reason), std::string::npos) << c.password << ": " << text;
        }
        // The explanation is optional.
        EXPECT_EQ(check_password_quality("abc", nullptr, nullptr, nullptr), 0);
}

TEST(PwqualityUtil, QualityWithoutItsDictionary) {
        // With the dictionary missing, its check is off: otherwise every password would fail to load it.
        Fixture f({});
        vxtest::run_in_sandbox(f.sandbox(), [](vxtest::Sandbox &) {
                check_cases({
                        {kStrong, nullptr, nullptr, true, nullptr},
                        {kDictionaryWord, nullptr, nullptr, true, nullptr},
                        {"abc", nullptr, nullptr, false, "shorter"},
                        {kStrong, kStrong, nullptr, false, "same"},
                        {"vexmora-Q7!x3Rz", nullptr, "vexmora", false, "user name"},
                });
        });
}

TEST(PwqualityUtil, QualityWithItsDictionary) {
        Fixture f({kDictionaryWord});
        vxtest::run_in_sandbox(f.sandbox(), [](vxtest::Sandbox &) {
                check_cases({
                        {kStrong, nullptr, nullptr, true, nullptr},
                        {kDictionaryWord, nullptr, nullptr, false, "dictionary word"},
                });
        });
}

TEST(PwqualityUtil, SixSuggestions) {
        Fixture f({});
        vxtest::run_in_sandbox(f.sandbox(), [](vxtest::Sandbox &) {
                int r = 0;
                std::string out = captured_stdout([&] { r = suggest_passwords(); });
                EXPECT_EQ(r, 1);

                const std::string prefix = "Password suggestions: ";
                // This check and the next one guard the cut below, which takes the 22 characters
                // of the prefix off the front and one newline off the end. On shorter output the
                // subtraction would wrap around.
                ASSERT_TRUE(out.starts_with(prefix)) << out;
                ASSERT_TRUE(out.ends_with("\n")) << out;
                std::string line = out.substr(prefix.size(), out.size() - prefix.size() - 1);
                EXPECT_EQ(line.find('\n'), std::string::npos);
                // The stream extraction below skips any run of blanks, so an empty suggestion
                // between two separators would go unnoticed without this check.
                EXPECT_EQ(line.find("  "), std::string::npos);

                std::vector<std::string> words;
                std::istringstream in(line);
                for (std::string w; in >> w;)
                        words.push_back(w);
                ASSERT_EQ(words.size(), 6u) << line;
                for (size_t i = 0; i < words.size(); i++) {
                        EXPECT_GE(words[i].size(), 8u) << words[i];
                        // Comparing each word with those before it covers each pair once, 15 pairs
                        // for six words.
                        for (size_t j = 0; j < i; j++)
                                EXPECT_NE(words[i], words[j]);
                }
        });
}

} // namespace
