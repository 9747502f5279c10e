// cgroups: attribute files, extended attributes, owner and type of a cgroup.
#include <algorithm>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/xattr.h>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "errno-util.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "string-util.h"
#include "strv.h"
#include "xattr-util.h"

// Reads and writes the attribute files and extended attributes of a cgroup, and derives its owner,
// delegation and type from them. Functions that take a controller find their file through
// cg_get_path(), while those for extended attributes and the owner go through cgroup_dir(), which
// fixes the controller. The typed getters build on cg_get_attribute() and expect a single value;
// the keyed functions read the entire file and pick lines by their first word. Errors come back as
// negative errno values. Nothing is kept between calls, so each call that takes a path resolves it
// anew.
int cg_set_attribute(const char *controller, const char *path, const char *attribute, const char *value) {
        assert_se(path);
        assert_se(attribute);
        assert_se(value);

        OwnedStr p;
        if (int r = cg_get_path(controller, path, attribute, p.put()); r < 0)
                return r;
        // The kernel takes an attribute value from one write.
        return write_string_file(p.get(), value, WRITE_STRING_FILE_UNBUFFERED);
}

// A missing file reaches the caller as -ENOENT here; only the typed getters below turn it into
// -ENODATA. Just one line is read, so files with a key on each line need the keyed functions.
int cg_get_attribute(const char *controller, const char *path, const char *attribute, char **ret) {
        assert_se(path);
        assert_se(attribute);
        assert_se(ret);

        OwnedStr p;
        if (int r = cg_get_path(controller, path, attribute, p.put()); r < 0)
                return r;
        return read_one_line_file(p.get(), ret);
}

// The text a typed getter reads: a cgroup without the attribute gives -ENODATA.
static int cg_get_attribute_text(const char *controller, const char *path, const char *attribute, char **ret) {
        int r = cg_get_attribute(controller, path, attribute, ret);
        return r == -ENOENT ? -ENODATA : r;
}

// Accepts a number or the word "max", which stands for no limit and becomes UINT64_MAX: "4096"
// gives 4096. *ret is written only on success.
int cg_get_attribute_as_uint64(const char *controller, const char *path, const char *attribute, uint64_t *ret) {
        assert_se(ret);

        OwnedStr value;
        int r = cg_get_attribute_text(controller, path, attribute, value.put());
        if (r < 0)
                return r;

        if (streq(value.get(), "max")) {
                *ret = UINT64_MAX;
                return 0;
        }

        unsigned long long u;
        if (r = safe_atollu_full(value.get(), 0, &u); r < 0)
                return r;
        *ret = u;
        return 0;
}

int cg_get_attribute_as_bool(const char *controller, const char *path, const char *attribute, bool *ret) {
        assert_se(ret);

        OwnedStr value;
        int r = cg_get_attribute_text(controller, path, attribute, value.put());
        if (r < 0)
                return r;

        // Whatever error the parser has for odd text becomes -EINVAL, so it cannot be confused
        // with the -ENODATA of a missing attribute.
        r = parse_boolean(value.get());
        if (r < 0)
                return -EINVAL;
        *ret = r;
        return 0;
}

// The value of key on line: the text after the key and the whitespace that must follow it.
static const char *keyed_value(std::string_view line, const char *key, size_t *ret_length) {
        size_t n = strlen(key);
        // The key must be a whole word with something after it: for key "low", the line "low 4096"
        // matches, "lowest 1" does not because 'e' follows, and a bare "low" is too short.
        if (line.size() <= n || !line.starts_with(key) || !strchr(" \t", line[n]))
                return nullptr;

        line.remove_prefix(n);
        // When only blanks follow the key, the search gives npos and std::min() cuts that to the
        // rest of the line. The value is then empty with length 0, which still counts as found.
        line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
        *ret_length = line.size();
        // Points into the caller's text and has no terminator at the end of the value, so it is
        // usable only together with *ret_length.
        return line.data();
}

// Only fetches the text; the choice of keys, the mode and the ownership of the values are those of
// cg_parse_keyed_attribute(). A missing file is not turned into -ENODATA here.
int cg_get_keyed_attribute_full(const char *controller, const char *path, const char *attribute, char **keys,
                                char **ret_values, CGroupKeyMode mode) {
        assert_se(path);
        assert_se(attribute);
        assert_se(keys);
        assert_se(ret_values);

        OwnedStr p, contents;
        if (int r = cg_get_path(controller, path, attribute, p.put()); r < 0)
                return r;
        if (int r = read_virtual_file(p.get(), SIZE_MAX, contents.put(), nullptr); r < 0)
                return r;
        return cg_parse_keyed_attribute(contents.get(), keys, ret_values, mode);
}

// Stores in ret_values[i] an allocated copy of the value of keys[i], which the caller frees.
// Strict mode returns 0, or -ENXIO if a key is missing; otherwise the result is the number found
// and missing keys get NULL. For "a 1\nb 2" and the keys b and c, strict mode gives -ENXIO, the
// other 1 with "2" and NULL. On error ret_values stays untouched.
int cg_parse_keyed_attribute(const char *contents, char **keys, char **ret_values, CGroupKeyMode mode) {
        assert_se(contents);
        assert_se(keys);
        assert_se(ret_values);

        size_t n = strv_length(keys);
        if (n == 0)
                return 0;

        // The values go to the caller only once all are there.
        Owned<char *, free> values{static_cast<char **>(calloc(n, sizeof(char *)))};
        if (!values)
                return -ENOMEM;
        // Unfilled slots are NULL from calloc(), which free() ignores, so the guard fits every
        // return below. It must be declared after values: destructors run in reverse order, and
        // the strings have to go before the array that holds them.
        ScopeGuard free_values{[&] {
                for (size_t i = 0; i < n; i++)
                        free(values.get()[i]);
        }};

        size_t found = 0;
        for (const char *l = contents; found < n;) {
                l += strspn(l, "\n\r");
                if (!*l)
                        break;
                size_t len = strcspn(l, "\n\r");
                std::string_view line(l, len);
                l += len;

                // A key takes its value from its first line only.
                for (size_t i = 0; i < n; i++) {
                        size_t vl;
                        // A slot that is already filled never matches again, so a later line with
                        // the same key cannot overwrite or leak the first value.
                        const char *v = values.get()[i] ? nullptr : keyed_value(line, keys[i], &vl);
                        if (!v)
                                continue;
                        values.get()[i] = strndup(v, vl);
                        if (!values.get()[i])
                                return -ENOMEM;
                        found++;
                        // One line fills at most one slot. A key listed twice therefore gets its
                        // second value only from a second matching line.
                        break;
                }
        }

        if (found < n && mode == CGROUP_KEY_MODE_STRICT)
                return -ENXIO;

        // From here the strings belong to the caller, so the guard has to be disarmed or it would
        // free them. The array itself is still released by values.
        memcpy(ret_values, values.get(), n * sizeof(char *));
        free_values.disarm();
        return mode == CGROUP_KEY_MODE_STRICT ? 0 : static_cast<int>(found);
}

// Finds key in cgroup.events and returns an allocated copy of its value: for "populated 1\nfrozen
// 0" the key "frozen" gives "0". -ENOENT means either that the key is not listed or that the file
// is missing; the caller cannot tell which.
int cg_read_event(const char *controller, const char *path, const char *key, char **ret) {
        assert_se(path);
        assert_se(key);
        assert_se(ret);

        OwnedStr p, contents;
        if (int r = cg_get_path(controller, path, "cgroup.events", p.put()); r < 0)
                return r;
        if (int r = read_virtual_file(p.get(), SIZE_MAX, contents.put(), nullptr); r < 0)
                return r;

        std::string_view rest(contents.get());
        while (!rest.empty()) {
                size_t end = std::min(rest.find('\n'), rest.size());
                std::string_view line = rest.substr(0, end);
                // Steps over the newline as well. A last line without one has end equal to
                // rest.size(), and std::min() keeps the step from going past the end.
                rest.remove_prefix(std::min(end + 1, rest.size()));
                if (line.empty())
                        continue;

                size_t start = line.find_first_not_of(' ');
                // A line made only of spaces is malformed, while an entirely empty one was skipped
                // above.
                if (start == std::string_view::npos)
                        return -EINVAL;
                line.remove_prefix(start);

                size_t word_end = std::min(line.find(' '), line.size());
                // Compares the whole first word, so "pop" does not find "populated".
                if (line.substr(0, word_end) != key)
                        continue;

                line.remove_prefix(word_end);
                line.remove_prefix(std::min(line.find_first_not_of(' '), line.size()));
                char *v = strndup(line.data(), line.size());
                if (!v)
                        return -ENOMEM;
                *ret = v;
                return 0;
        }
        return -ENOENT;
}

// The directory of the cgroup in our hierarchy.
static int cgroup_dir(const char *path, char **ret) {
        assert_se(path);
        return cg_get_path(VEXMORA_CGROUP_CONTROLLER, path, nullptr, ret);
}

int cg_set_xattr(const char *path, const char *name, const void *value, size_t size, int flags) {
        assert_se(name);
        // A null value is accepted only with size 0, which stores an empty attribute.
        assert_se(value || size == 0);

        OwnedStr fs;
        if (int r = cgroup_dir(path, fs.put()); r < 0)
                return r;
        if (setxattr(fs.get(), name, value, size, flags) < 0)
                return -errno;
        return 0;
}

// Returns the number of bytes stored in value, which gets no terminator. With size 0 nothing is
// copied and the result is the length needed.
int cg_get_xattr(const char *path, const char *name, void *value, size_t size) {
        assert_se(name);

        OwnedStr fs;
        if (int r = cgroup_dir(path, fs.put()); r < 0)
                return r;
        ssize_t n = getxattr(fs.get(), name, value, size);
        if (n < 0)
                return -errno;
        return static_cast<int>(n);
}

int cg_get_xattr_malloc(const char *path, const char *name, char **ret) {
        assert_se(name);
        assert_se(ret);

        OwnedStr fs;
        if (int r = cgroup_dir(path, fs.put()); r < 0)
                return r;
        return getxattr_at_malloc(AT_FDCWD, fs.get(), name, AT_SYMLINK_FOLLOW, ret);
}

// An unset attribute is still an error here; callers that take it for "no" filter the result
// through xattr_absent().
int cg_get_xattr_bool(const char *path, const char *name) {
        assert_se(name);

        OwnedStr fs;
        if (int r = cgroup_dir(path, fs.put()); r < 0)
                return r;
        return getxattr_at_bool(AT_FDCWD, fs.get(), name, AT_SYMLINK_FOLLOW);
}

int cg_remove_xattr(const char *path, const char *name) {
        assert_se(name);

        OwnedStr fs;
        if (int r = cgroup_dir(path, fs.put()); r < 0)
                return r;
        if (removexattr(fs.get(), name) < 0)
                return -errno;
        return 0;
}

// An attribute that is unset, or that the file system cannot hold, is simply not there.
static bool xattr_absent(int r) {
        return r == -ENODATA || ERRNO_IS_NOT_SUPPORTED(r);
}

// Trusted attributes only privileged code can set, so they win; the user one lets an unprivileged
// manager mark what it delegates.
template <class Read>
static int delegated(Read read) {
        int r = read("trusted.delegate");
        // Any definite answer ends the search, a "no" or a real error included: with
        // trusted.delegate false and user.delegate true the result is 0. Only an absent trusted
        // attribute leads on to the user one.
        if (!xattr_absent(r))
                return r;
        r = read("user.delegate");
        return xattr_absent(r) ? 0 : r;
}

int cg_is_delegated(const char *path) {
        assert_se(path);
        return delegated([&](const char *name) { return cg_get_xattr_bool(path, name); });
}

// Same rule as cg_is_delegated(), for a cgroup directory the caller already holds open, so no path
// is resolved. The null path means the descriptor itself.
int cg_is_delegated_fd(int fd) {
        assert_se(fd >= 0);
        return delegated([&](const char *name) { return getxattr_at_bool(fd, nullptr, name, 0); });
}

// Consults only the user attribute, with no trusted one to override it. Absent means 0.
int cg_has_coredump_receive(const char *path) {
        assert_se(path);

        int r = cg_get_xattr_bool(path, "user.coredump_receive");
        return xattr_absent(r) ? 0 : r;
}

int cg_get_owner(const char *path, uid_t *ret) {
        assert_se(ret);

        OwnedStr fs;
        if (int r = cgroup_dir(path, fs.put()); r < 0)
                return r;

        struct stat st;
        if (stat(fs.get(), &st) < 0)
                return -errno;
        // Only a directory can be a cgroup; for anything else *ret is left alone.
        if (!S_ISDIR(st.st_mode))
                return -ENOTDIR;

        *ret = st.st_uid;
        return 0;
}

int cg_is_threaded(const char *path) {
        assert_se(path);

        OwnedStr fs, contents;
        if (int r = cg_get_path(VEXMORA_CGROUP_CONTROLLER, path, "cgroup.type", fs.put()); r < 0)
                return r;
        int r = read_virtual_file(fs.get(), SIZE_MAX, contents.put(), nullptr);
        // The root cgroup has no cgroup.type, so a missing file means not threaded rather than
        // failure.
        if (r == -ENOENT)
                return false;
        if (r < 0)
                return r;

        // The type may be two words, such as "domain threaded" or "domain invalid". Splitting lets
        // either word be found wherever it stands.
        OwnedStrv words{strv_split(contents.get(), nullptr)};
        if (!words)
                return -ENOMEM;
        // "invalid" is how the kernel shows a cgroup that can be neither domain nor threaded; it
        // takes no processes a domain would, so it counts as threaded.
        return strv_contains(words.get(), "threaded") || strv_contains(words.get(), "invalid");
}
