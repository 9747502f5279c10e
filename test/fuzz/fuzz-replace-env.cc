// Fuzz target for variable expansion in values and command lines, against a fixed block.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "env-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

namespace {

char *const block[] = {
        (char *) "A=1", (char *) "B=", (char *) "C=x 'y z", (char *) "NESTED=${A}$B", (char *) "D=$$", nullptr,
};

void check_names(char **unset, char **bad) {
        for (char **p = unset; p && *p; p++)
                assert_se(env_name_is_valid(*p));
        for (char **p = bad; p && *p; p++)
                assert_se(!env_name_is_valid(*p));
}

} // namespace

// The first byte picks the flags (the process environment is never consulted); the rest is the
// text, NULs included, which the expansion must stop at.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;

        const ReplaceEnvFlags flags =
                static_cast<ReplaceEnvFlags>(data[0] & (REPLACE_ENV_ALLOW_BRACELESS | REPLACE_ENV_ALLOW_EXTENDED));
        const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);

        char *s = nullptr, **unset = nullptr, **bad = nullptr;
        int r = replace_env_full(input.data(), input.size(), (char **) block, flags, &s, &unset, &bad);
        if (r < 0) {
                assert_se(IN_SET(r, -ENOMEM, -EINVAL)); // exhausted, or nested too deeply
                assert_se(!s && !unset && !bad);
                return 0;
        }
        assert_se(s);
        check_names(unset, bad);

        // The length and the NUL end the text alike.
        char *t = nullptr;
        assert_se(replace_env(input.c_str(), (char **) block, flags, &t) == 0);
        assert_se(streq(s, t));
        free(t);

        // Without references there is nothing to expand.
        const std::string text = input.c_str();
        if (text.find('$') == std::string::npos)
                assert_se(s == text);
        free(s);
        strv_free(unset);
        strv_free(bad);

        // Each line an argument.
        char **argv = nullptr;
        for (size_t i = 0; i <= text.size();) {
                size_t e = text.find('\n', i);
                if (e == std::string::npos)
                        e = text.size();
                if (strv_extend(&argv, text.substr(i, e - i).c_str()) < 0) {
                        strv_free(argv);
                        return 0;
                }
                i = e + 1;
        }
        char **out = nullptr;
        unset = bad = nullptr;
        r = replace_env_argv(argv, (char **) block, &out, &unset, &bad);
        if (r >= 0) {
                assert_se(out);
                check_names(unset, bad);
                // Handed out sorted and without duplicates.
                for (char **l : {unset, bad})
                        for (char **p = l; p && p[0] && p[1]; p++)
                                assert_se(strcmp(p[0], p[1]) < 0);
        } else
                assert_se(IN_SET(r, -ENOMEM, -EINVAL));
        strv_free(out);
        strv_free(unset);
        strv_free(bad);
        strv_free(argv);
        return 0;
}
