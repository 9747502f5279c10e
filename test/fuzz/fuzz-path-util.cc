// Fuzz target for the path tokenizers, simplification, comparison, prefixes and extraction.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"

namespace {

// All components by the forward tokenizer, or false at the first error.
bool forward(const char *path, bool accept_dot_dot, std::vector<std::string> &v) {
        const char *p = path, *end = path + strlen(path);
        for (;;) {
                // The position before the call is kept because an error must not move p.
                const char *before = p, *c;
                int r = path_find_first_component(&p, accept_dot_dot, &c);
                if (r < 0) {
                        assert_se(r == -EINVAL && p == before);
                        return false;
                }
                // Zero means that no component is left: p must have reached the terminator, and c
                // must be null.
                if (r == 0) {
                        assert_se(p == end && !c);
                        return true;
                }
                // r is the length of the component, which need not be NUL-terminated. p may stop
                // beyond its end, but never beyond the end of the path.
                assert_se(r <= FILENAME_MAX_LEN && c >= before && c + r <= p && p <= end);
                assert_se(!memchr(c, '/', (size_t) r));
                assert_se(!(r == 1 && c[0] == '.'));
                assert_se(accept_dot_dot || !(r == 2 && c[0] == '.' && c[1] == '.'));
                v.emplace_back(c, (size_t) r);
        }
}

// All components by the backward tokenizer, last first, or false at the first error.
bool backward(const char *path, bool accept_dot_dot, std::vector<std::string> &v) {
        // A null next starts the walk at the end of the path; each call then moves it towards the
        // front.
        const char *next = nullptr;
        // Each component takes at least one character, so strlen(path) rounds cover them all and
        // one more sees the final 0: "a" needs two. A tokenizer that stops making progress ends up
        // at the assertion below the loop.
        for (size_t round = 0; round <= strlen(path); round++) {
                const char *c;
                int r = path_find_last_component(path, accept_dot_dot, &next, &c);
                if (r < 0) {
                        assert_se(r == -EINVAL);
                        return false;
                }
                if (r == 0) {
                        assert_se(next == path && !c);
                        return true;
                }
                assert_se(r <= FILENAME_MAX_LEN && next >= path && next <= c);
                v.emplace_back(c, (size_t) r);
        }
        assert_not_reached();
}

void check_tokenizers(const char *path) {
        for (bool accept : {false, true}) {
                std::vector<std::string> f, b;
                bool fok = forward(path, accept, f), bok = backward(path, accept, b);
                // Both see the same components, one from each end.
                assert_se(fok == bok);
                if (fok) {
                        // The backward list is reversed before comparing: "a/b" gives {a, b}
                        // forward and {b, a} backward.
                        assert_se(f == std::vector<std::string>(b.rbegin(), b.rend()));
                        // For a path that tokenizes, validity comes down to its length: not empty
                        // and shorter than 4096 bytes.
                        assert_se(path_is_valid_full(path, accept) == (*path && strlen(path) < 4096));
                }
        }
}

void check_simplify(const std::string &input) {
        const char *path = input.c_str();
        std::vector<std::string> comps;
        // Only the result matters here, not the components: it tells whether the path is free of
        // ".." and otherwise well formed, which the comparisons below depend on.
        const bool valid = forward(path, false, comps);

        for (auto flags : {PathSimplifyFlags(0), PATH_SIMPLIFY_KEEP_SLASH}) {
                std::string s = input;
                path_simplify_full(s.data(), flags);
                // Simplifying works in place and moves the terminator, which the string's own size
                // does not follow.
                s.resize(strlen(s.c_str()));
                assert_se(s.size() <= input.size());

                // Simplifying a second time with the same flags must change nothing.
                std::string again = s;
                path_simplify_full(again.data(), flags);
                assert_se(strcmp(again.c_str(), s.c_str()) == 0);

                if (!valid)
                        continue;
                // Without "..", simplifying changes the text, never the path.
                assert_se(path_compare(s.c_str(), path) == 0);
                if (!input.empty())
                        assert_se(path_startswith_full(path, s.c_str(), PathPrefixFlags(0)));
                // Asked only of the result without flags. "." and the empty string are left out,
                // and so are inputs of 4096 bytes or more, which path validity refuses for their
                // length.
                if (flags == PathSimplifyFlags(0) && s != "." && !s.empty() && input.size() < 4096)
                        assert_se(path_is_normalized(s.c_str()));
        }
}

void check_extract(const char *path) {
        char *f = nullptr, *d = nullptr;
        // Either half may be refused while the other succeeds, so each result is checked by
        // itself; both are needed only for rejoining.
        int r = path_extract_filename(path, &f);
        OwnedStr fn{f};
        int k = path_extract_directory(path, &d);
        OwnedStr dir{d};

        if (r >= 0) {
                assert_se(filename_is_valid(fn.get()));
                assert_se(IN_SET(r, 0, O_DIRECTORY));
        }
        if (k >= 0)
                assert_se(path_is_valid(dir.get()));
        // Simplifying the directory drops a ".." right below the root: only paths without ".." rejoin exactly.
        std::vector<std::string> comps;
        if (r >= 0 && k >= 0 && forward(path, false, comps)) {
                // "/usr/lib" splits into "/usr" and "lib" and joins to the same path.
                // path_compare() is used instead of a text comparison because repeated slashes may
                // be lost on the way.
                OwnedStr j{path_join(dir.get(), fn.get())};
                assert_se(j && path_compare(j.get(), path) == 0);
        }
}

void check_pair(const char *a, const char *b) {
        int x = path_compare(a, b), y = path_compare(b, a);
        // Swapping the arguments must flip the sign, and only the sign counts: 5 one way and -1
        // the other is accepted.
        assert_se((x > 0) - (x < 0) == -((y > 0) - (y < 0)));

        // The result points into a, at what follows the prefix.
        const char *rest = path_startswith_full(a, b, PathPrefixFlags(0));
        if (rest)
                assert_se(rest >= a && rest <= a + strlen(a));
        // Valid paths that compare equal are prefixes of each other with nothing left over, even
        // when they are spelled differently.
        if (x == 0 && path_is_valid(a) && path_is_valid(b))
                assert_se(rest && *rest == 0);
}

} // namespace

// The input is two paths separated by the first newline (the second may be missing), up to a NUL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        std::string input(reinterpret_cast<const char *>(data), size);
        input.resize(strlen(input.c_str()));

        size_t nl = input.find('\n');
        // Without a newline the first path is the whole input and the second is empty; "/a/b\n/a"
        // gives "/a/b" and "/a".
        std::string a = input.substr(0, nl), b = nl == std::string::npos ? "" : input.substr(nl + 1);

        // The second path is used only by check_pair(); the other checks see the first one alone.
        check_tokenizers(a.c_str());
        check_simplify(a);
        check_extract(a.c_str());
        check_pair(a.c_str(), b.c_str());
        return 0;
}
