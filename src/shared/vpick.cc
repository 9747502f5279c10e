// Version picking: a ".v" directory holds <basename>_<version>[_<arch>][+<left>[-<done>]]<suffix>
// entries, and the newest suitable one stands for the whole directory.
#include "vpick.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "chase.h"
#include "fd-util.h"
#include "log.h"
#include "path-util.h"
#include "recurse-dir.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Resolves a path that may stand for a versioned directory to one opened inode. path_pick reads
// the pattern out of the path and turns it into a filter; pick_in_directory then either builds the
// single name that can match or scans and ranks the entries. All successful routes end in
// pin_choice, which checks the inode type and fills the result. Lookups start at the caller's
// top-level descriptor, while the top-level path serves only log messages. A result of 1 hands
// over a path, a descriptor and possibly a version that the caller must release; 0 means nothing
// matched and the result is empty.
const char *const suffix_raw[] = {".raw", nullptr};
const char *const suffix_raw_or_none[] = {".raw", "", nullptr};

// The local preference list: native, then the secondary architecture where the build has one, then
// names without an architecture.
constexpr Architecture local_architectures[] = {
        NATIVE_ARCHITECTURE,
#ifdef SECONDARY_ARCHITECTURE
        SECONDARY_ARCHITECTURE,
#endif
        _ARCHITECTURE_INVALID,
};

using OwnedDirEntryArray = Owned<DirEntryArray, free>;

// The path as the user sees it: the top-level path joined with the inode path. NULL only when memory
// runs out; callers then print the inode path alone.
OwnedStr format_path(const char *toplevel_path, const char *inode_path) {
        const char *p = inode_path;
        // Leading slashes shrink to one, so "//a" prints as "/a".
        while (p[0] == '/' && p[1] == '/')
                p++;
        if (!toplevel_path)
                return OwnedStr{strdup(p)};
        size_t n = strlen(toplevel_path);
        // Trailing slashes go, so "/srv/" and "a.raw" give "/srv/a.raw", and a top-level path of
        // "/" becomes empty and gives "/a.raw" instead of "//a.raw".
        while (n > 0 && toplevel_path[n - 1] == '/')
                n--;
        OwnedStr t{strndup(toplevel_path, n)};
        if (!t)
                return OwnedStr{};
        return OwnedStr{strjoin(t.get(), p[0] == '/' ? "" : "/", p)};
}

// Borrows the string from buf, so buf must be a named variable that lives until the log call is
// done.
#define PATH_FOR_LOG(buf, inode_path) ((buf) ? (buf).get() : (inode_path))

// Takes over path, fd and version without copying them, so callers must give up their own
// ownership when passing them. Only the stat data is copied.
void pick_result_fill(PickResult *ret, char *path, int fd, const struct stat *st, char *version,
                      Architecture architecture, unsigned tries_left, unsigned tries_done) {
        *ret = PickResult{
                .path = path,
                .fd = fd,
                .st = *st,
                .version = version,
                .architecture = architecture,
                .tries_left = tries_left,
                .tries_done = tries_done,
        };
}

void pick_result_empty(PickResult *ret) {
        *ret = PICK_RESULT_NULL;
}

// The final step of every road: open (or take) the inode, check its type, fill the result.
int pin_choice(const char *toplevel_path, int toplevel_fd, const char *inode_path, int inode_fd, unsigned tries_left,
               unsigned tries_done, const PickFilter *filter, PickFlags flags, PickResult *ret) {
        // Owned from the first line on, so every early return closes a descriptor that the caller
        // passed in. A negative inode_fd means the inode still has to be opened.
        OwnedFd fd{inode_fd};
        OwnedStr resolved;
        // Asking for a resolved path forces a new lookup even when a descriptor was passed,
        // because the resolved name only comes out of chaseat.
        if (fd.get() < 0 || (flags & PICK_RESOLVE_PATH)) {
                if (int r = chaseat(toplevel_fd, inode_path, CHASE_AT_RESOLVE_IN_ROOT,
                                    (flags & PICK_RESOLVE_PATH) ? resolved.put() : nullptr, fd.put());
                    r < 0)
                        return r;
                // From here inode_path points into resolved, which must therefore outlive the
                // strdup() below.
                if (resolved)
                        inode_path = resolved.get();
        }

        struct stat st;
        // The type is read from the open descriptor, not from the path, so the check holds for the
        // very inode handed to the caller even if the name is replaced meanwhile.
        if (fstat(fd.get(), &st) < 0) {
                OwnedStr p = format_path(toplevel_path, inode_path);
                return log_debug_errno(errno, "Failed to stat discovered inode '%s': %m", PATH_FOR_LOG(p, inode_path));
        }

        // A mask of 0 accepts any type. Otherwise the error code depends on what was wanted and
        // what was found.
        if (filter->type_mask != 0 && !(filter->type_mask & INODE_TYPE_MASK(st.st_mode))) {
                OwnedStr p = format_path(toplevel_path, inode_path);
                return log_debug_errno(errno_from_mode(filter->type_mask, st.st_mode),
                                       "Inode '%s' has wrong type, found '%s'.", PATH_FOR_LOG(p, inode_path),
                                       inode_type_to_string(st.st_mode) ?: "n/a");
        }

        OwnedStr path_copy{strdup(inode_path)};
        if (!path_copy)
                return log_oom_debug();
        OwnedStr version;
        // The reported version and architecture come from the filter, which is why pick_enumerate
        // passes a copy that carries what it found.
        if (filter->version) {
                version.reset(strdup(filter->version));
                if (!version)
                        return log_oom_debug();
        }
        // Nothing can fail any more once ownership is released here, so *ret is either filled
        // completely or not touched.
        pick_result_fill(ret, path_copy.release(), fd.release(), &st, version.release(), filter->architecture,
                         tries_left, tries_done);
        return 1;
}

// Whether s is one or more decimal digits that fit in 32 bits; the value goes to ret.
bool parse_tries_number(const char *s, size_t n, unsigned *ret) {
        if (n == 0)
                return false;
        // 64 bits leave room for one digit beyond the limit: v is at most 4294967295 before each
        // step, so the product cannot wrap before the check sees it.
        uint64_t v = 0;
        for (size_t i = 0; i < n; i++) {
                if (s[i] < '0' || s[i] > '9')
                        return false;
                v = v * 10 + static_cast<unsigned>(s[i] - '0');
                if (v > UINT32_MAX)
                        return false;
        }
        *ret = static_cast<unsigned>(v);
        return true;
}

// Cuts a trailing "+<left>[-<done>]" off s; anything else leaves s and the tries unset.
void parse_tries(char *s, unsigned *ret_left, unsigned *ret_done) {
        *ret_left = *ret_done = UINT_MAX;
        // The last "+" counts. "1.2+3-1" becomes "1.2" with 3 left and 1 done, and "1.2+3" gives 3
        // left and 0 done.
        char *plus = strrchr(s, '+');
        if (!plus)
                return;
        const char *left = plus + 1;
        const char *dash = strchr(left, '-');
        unsigned l, d = 0;
        // Both numbers must parse before anything is stored or cut, so "1.2+3-x" keeps its full
        // text and leaves both counters at UINT_MAX.
        if (!parse_tries_number(left, dash ? static_cast<size_t>(dash - left) : strlen(left), &l))
                return;
        if (dash && !parse_tries_number(dash + 1, strlen(dash + 1), &d))
                return;
        *ret_left = l;
        *ret_done = d;
        *plus = '\0';
}

// One candidate of a directory scan. A null name marks an empty slot, which is how pick_enumerate
// knows that it has no best entry yet. UINT_MAX in the tries means the name had no counter or it
// was not looked for.
struct Entry {
        OwnedStr name;
        OwnedStr version;
        size_t architecture_index = SIZE_MAX; // position in the candidate list
        unsigned tries_left = UINT_MAX;
        unsigned tries_done = UINT_MAX;
};

// Reads one entry name against the filter. Returns 1 with ret filled, 0 when the entry is not
// suitable, -ENOMEM.
int read_entry_name(const char *name, const PickFilter *filter, PickFlags flags, const Architecture *archs,
                    size_t n_archs, Entry *ret) {
        // The name is peeled from the outside in: basename, suffix, tries, architecture. What
        // remains is the version, so the order of these steps must mirror the order of the parts
        // in the name.
        const char *rest = name;
        if (!isempty(filter->basename)) {
                rest = startswith(name, filter->basename);
                // The underscore is required so that the basename "foo" does not accept
                // "foobar_1.raw".
                if (!rest || rest[0] != '_')
                        return 0;
                rest++;
        }

        OwnedStr work;
        // With a suffix list one of them has to match and is cut off. Without a list nothing is
        // cut, and "foo_1.raw" leaves "1.raw" as the version text.
        if (!strv_isempty(filter->suffix)) {
                const char *e = endswith_strv(rest, filter->suffix);
                if (!e)
                        return 0;
                work.reset(strndup(rest, static_cast<size_t>(e - rest)));
        } else
                work.reset(strdup(rest));
        if (!work)
                return log_oom_debug();

        unsigned tries_left = UINT_MAX, tries_done = UINT_MAX;
        // Has to precede the architecture step: the counter stands behind the architecture, and
        // the text after the last underscore would otherwise include "+3-1".
        if (flags & PICK_PARSE_TRIES)
                parse_tries(work.get(), &tries_left, &tries_done);

        size_t arch_index = SIZE_MAX;
        if (flags & PICK_MATCH_ARCHITECTURE) {
                char *underscore = strrchr(work.get(), '_');
                // A name without an underscore counts as having no architecture. That fits the
                // last place of the local list, but not a filter that asks for a specific one.
                Architecture a = underscore ? architecture_from_string(underscore + 1) : _ARCHITECTURE_INVALID;
                for (size_t i = 0; i < n_archs; i++)
                        if (archs[i] == a) {
                                // The position is kept, not only the match, because entry_compare
                                // ranks a lower index higher.
                                arch_index = i;
                                break;
                        }
                if (arch_index == SIZE_MAX) {
                        log_debug("Found entry with architecture '%s' which is not what we are looking for, "
                                  "ignoring entry.",
                                  a < 0 ? "any" : architecture_to_string(a));
                        return 0;
                }
                if (underscore)
                        *underscore = '\0';
        }

        if (!version_is_valid(work.get())) {
                log_debug("Version string '%s' of entry '%s' is invalid, ignoring entry.", work.get(), name);
                return 0;
        }
        // Compared as text, not by version order, so "1.0" does not satisfy a request for "1.00".
        if (filter->version && !streq(work.get(), filter->version)) {
                log_debug("Found entry with version string '%s', but was looking for '%s', ignoring entry.", work.get(),
                          filter->version);
                return 0;
        }

        // The last step that can fail comes before the first write, so ret stays as it was unless
        // 1 is returned.
        OwnedStr name_copy{strdup(name)};
        if (!name_copy)
                return log_oom_debug();
        ret->name = static_cast<OwnedStr &&>(name_copy);
        ret->version = static_cast<OwnedStr &&>(work);
        ret->architecture_index = arch_index;
        ret->tries_left = tries_left;
        ret->tries_done = tries_done;
        return 1;
}

template <class T>
int cmp_num(T a, T b) {
        // Compares instead of subtracting, since a difference of unsigned values would wrap.
        return a < b ? -1 : a > b ? 1 : 0;
}

// > 0 when a matches better than b; the first rule that tells them apart decides.
int entry_compare(const Entry &a, const Entry &b, PickFlags flags) {
        int c;
        // Exhausted entries lose before versions are even looked at: "foo_2+0-3" ranks below
        // "foo_1+1". An entry without a counter holds UINT_MAX and so counts as having tries left.
        if ((flags & PICK_PARSE_TRIES) && (c = cmp_num(a.tries_left != 0, b.tries_left != 0)) != 0)
                return c;
        if ((c = strverscmp_improved(a.version.get(), b.version.get())) != 0)
                return c;
        // The operands are swapped because a smaller index is the better one. As the version was
        // compared first, a newer version for a less preferred architecture beats an older native
        // one.
        if ((flags & PICK_MATCH_ARCHITECTURE) && (c = cmp_num(b.architecture_index, a.architecture_index)) != 0)
                return c;
        if (flags & PICK_PARSE_TRIES) {
                // More tries left wins, and an entry without a counter beats any smaller number
                // through its UINT_MAX.
                if ((c = cmp_num(a.tries_left, b.tries_left)) != 0)
                        return c;
                // Swapped again: fewer attempts already made is better.
                if ((c = cmp_num(b.tries_done, a.tries_done)) != 0)
                        return c;
        }
        // The name settles what is left, such as the same version under two suffixes, so the
        // choice does not depend on the order in which the directory is read.
        return strcmp(a.name.get(), b.name.get());
}

// The name that a filter with an exact version gives, or NULL with -EINVAL/-ENOMEM in *ret_error.
OwnedStr format_direct_name(const PickFilter *filter, PickFlags flags, int *ret_error) {
        // Needs a non-null version, which pick_in_directory checks before taking this route.
        OwnedStr n{isempty(filter->basename) ? strdup(filter->version)
                                             : strjoin(filter->basename, "_", filter->version)};
        // A negative architecture adds no part to the name, so basename "foo" and version "1.2"
        // give just "foo_1.2" plus the suffix.
        if (n && (flags & PICK_MATCH_ARCHITECTURE) && filter->architecture >= 0) {
                const char *a = architecture_to_string(filter->architecture);
                n.reset(a ? strjoin(n.get(), "_", a) : nullptr);
                // Tests a instead of n, because n is null both for an architecture without a name
                // and for failed memory, and the two need different errors.
                if (!a) {
                        *ret_error = -EINVAL;
                        return OwnedStr{};
                }
        }
        if (n && !strv_isempty(filter->suffix))
                n.reset(strjoin(n.get(), filter->suffix[0]));
        if (!n) {
                *ret_error = -ENOMEM;
                return OwnedStr{};
        }
        // Basename, version and suffix can come from the caller, so the joined text must still
        // prove to be a single file name before it is appended to the directory.
        if (!filename_is_valid(n.get())) {
                *ret_error = -EINVAL;
                return OwnedStr{};
        }
        return n;
}

int pick_direct(const char *toplevel_path, int toplevel_fd, const char *dir_path, const PickFilter *filter,
                PickFlags flags, PickResult *ret) {
        int r = 0;
        OwnedStr name = format_direct_name(filter, flags, &r);
        if (!name) {
                if (r == -ENOMEM)
                        return log_oom_debug();
                return log_debug_errno(r, "Failed to format file name: %m");
        }
        OwnedStr p{path_join(dir_path, name.get())};
        if (!p)
                return log_oom_debug();

        OwnedStr resolved;
        OwnedFd fd;
        r = chaseat(toplevel_fd, p.get(), CHASE_AT_RESOLVE_IN_ROOT,
                    (flags & PICK_RESOLVE_PATH) ? resolved.put() : nullptr, fd.put());
        // A missing file is the same outcome as a scan without matches: 0 and an empty result.
        // Other failures are passed on as errors.
        if (r == -ENOENT) {
                pick_result_empty(ret);
                return 0;
        }
        if (r < 0) {
                OwnedStr m = format_path(toplevel_path, p.get());
                return log_debug_errno(r, "Failed to open '%s': %m", PATH_FOR_LOG(m, p.get()));
        }
        // The inode is open and its path already resolved if that was asked for, so the flag is
        // dropped to spare pin_choice a second lookup. The tries are UINT_MAX because this route
        // is not taken when they are to be parsed.
        return pin_choice(toplevel_path, toplevel_fd, resolved ? resolved.get() : p.get(), fd.release(), UINT_MAX,
                          UINT_MAX, filter, flags & ~PICK_RESOLVE_PATH, ret);
}

int pick_enumerate(const char *toplevel_path, int toplevel_fd, const char *dir_path, int dir_fd,
                   const PickFilter *filter, PickFlags flags, PickResult *ret) {
        // Reopened to get a descriptor fit for reading entries. O_DIRECTORY makes anything that is
        // not a directory fail here, and the negative error then sits in d itself.
        OwnedFd d{fd_reopen(dir_fd, O_DIRECTORY | O_RDONLY | O_CLOEXEC)};
        if (d.get() < 0) {
                OwnedStr m = format_path(toplevel_path, dir_path);
                return log_debug_errno(d.get(), "Failed to reopen '%s' as directory: %m", PATH_FOR_LOG(m, dir_path));
        }
        OwnedDirEntryArray entries;
        if (int r = readdir_all(d.get(), RecurseDirFlags(0), entries.put()); r < 0) {
                OwnedStr m = format_path(toplevel_path, dir_path);
                return log_debug_errno(r, "Failed to read directory '%s': %m", PATH_FOR_LOG(m, dir_path));
        }

        const Architecture *archs = local_architectures;
        size_t n_archs = ELEMENTSOF(local_architectures);
        // An explicit architecture replaces the preference list by a list of one, which points
        // into the filter. Indexes stored in entries refer to whichever list was chosen here.
        if (filter->architecture >= 0) {
                archs = &filter->architecture;
                n_archs = 1;
        }

        Entry best;
        for (size_t i = 0; i < entries->n_entries; i++) {
                Entry e;
                int r = read_entry_name(entries->entries[i]->d_name, filter, flags, archs, n_archs, &e);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                // Keeps a running best, so no sorting is needed. The first suitable entry is taken
                // unconditionally because best.name is still null.
                if (best.name && entry_compare(e, best, flags) < 0) {
                        log_debug("Found entry '%s' but previously found entry '%s' matches better, hence "
                                  "skipping entry.",
                                  e.name.get(), best.name.get());
                        continue;
                }
                best = static_cast<Entry &&>(e);
        }

        if (!best.name) {
                pick_result_empty(ret);
                return 0;
        }

        // Opened from the top-level directory again, so that a symlinked entry stays below it as
        // every other lookup does.
        OwnedStr p{path_join(dir_path, best.name.get())};
        if (!p)
                return log_oom_debug();
        OwnedFd fd;
        if (int r = chaseat(toplevel_fd, p.get(), CHASE_AT_RESOLVE_IN_ROOT, nullptr, fd.put()); r < 0) {
                OwnedStr m = format_path(toplevel_path, p.get());
                return log_debug_errno(r, "Failed to open '%s': %m", PATH_FOR_LOG(m, p.get()));
        }

        // Copies the caller's filter and overwrites version and architecture with those found. The
        // version string still belongs to best, which outlives the call, and pin_choice duplicates
        // it.
        PickFilter chosen = *filter;
        chosen.version = isempty(best.version.get()) ? nullptr : best.version.get();
        // SIZE_MAX means architectures were not matched at all, so there is no index to look up.
        chosen.architecture =
                best.architecture_index == SIZE_MAX ? _ARCHITECTURE_INVALID : archs[best.architecture_index];
        // Unlike in pick_direct the flags stay whole: p is unresolved here, and pin_choice does
        // the resolving if it is wanted.
        return pin_choice(toplevel_path, toplevel_fd, p.get(), fd.release(), best.tries_left, best.tries_done, &chosen,
                          flags, ret);
}

int pick_in_directory(const char *toplevel_path, int toplevel_fd, const char *dir_path, const PickFilter *filter,
                      PickFlags flags, PickResult *ret) {
        OwnedFd dir_fd;
        // Opened even when pick_direct, which does not use the descriptor, follows. A missing
        // directory thus gives an error on both routes, while a missing entry gives 0.
        if (int r = chaseat(toplevel_fd, dir_path, CHASE_AT_RESOLVE_IN_ROOT, nullptr, dir_fd.put()); r < 0)
                return r;

        // The direct route needs a name that is fully known in advance. A tries counter could have
        // any value and several suffixes would mean several names, so both cases require a scan.
        if (!(flags & PICK_PARSE_TRIES) && filter->version && strv_length(filter->suffix) <= 1)
                return pick_direct(toplevel_path, toplevel_fd, dir_path, filter, flags, ret);

        return pick_enumerate(toplevel_path, toplevel_fd, dir_path, dir_fd.get(), filter, flags, ret);
}

} // namespace

extern "C" {

// A template without a basename: path_pick works on a copy and fills in the basename taken from
// the path.
const PickFilter pick_filter_image_raw = {
        .type_mask = INODE_TYPE_MASK(S_IFREG) | INODE_TYPE_MASK(S_IFBLK),
        .basename = nullptr,
        .version = nullptr,
        .architecture = _ARCHITECTURE_INVALID,
        .suffix = const_cast<char *const *>(suffix_raw),
};

// No suffix list, so the ending of a directory's name is not checked and stays part of the version
// text.
const PickFilter pick_filter_image_dir = {
        .type_mask = INODE_TYPE_MASK(S_IFDIR),
        .basename = nullptr,
        .version = nullptr,
        .architecture = _ARCHITECTURE_INVALID,
        .suffix = nullptr,
};

// Its two suffixes rule out the direct route, so it scans the directory even when an exact version
// is set.
const PickFilter pick_filter_image_any = {
        .type_mask = INODE_TYPE_MASK(S_IFREG) | INODE_TYPE_MASK(S_IFDIR) | INODE_TYPE_MASK(S_IFBLK),
        .basename = nullptr,
        .version = nullptr,
        .architecture = _ARCHITECTURE_INVALID,
        .suffix = const_cast<char *const *>(suffix_raw_or_none),
};

void pick_result_done(PickResult *p) {
        if (!p)
                return;
        free(p->path);
        safe_close(p->fd);
        free(p->version);
        // Leaves no stale pointers or descriptor behind, so a later release of the same record has
        // nothing to free twice.
        pick_result_empty(p);
}

int path_pick(const char *toplevel_path, int toplevel_fd, const char *path, const PickFilter *filter, PickFlags flags,
              PickResult *ret) {
        assert_return(toplevel_fd >= 0 || toplevel_fd == AT_FDCWD, -EBADF);
        assert_return(path, -EINVAL);
        assert_return(filter, -EINVAL);
        assert_return(ret, -EINVAL);

        // A filter with a basename names the directory to search outright.
        if (filter->basename)
                return pick_in_directory(toplevel_path, toplevel_fd, path, filter, flags, ret);

        OwnedStr fname;
        int r = path_extract_filename(path, fname.put());
        if (r == -EADDRNOTAVAIL)
                return pin_choice(toplevel_path, toplevel_fd, path, -EBADF, UINT_MAX, UINT_MAX, filter, flags, ret);
        if (r < 0)
                return r;
        // O_DIRECTORY as a return value reports that the path ended in a slash, which matters only
        // for the "___" form below.
        bool slash_suffix = r == O_DIRECTORY;

        // The path is itself the versioned directory. For "/srv/foo.raw.v" and the suffix ".raw"
        // the name shrinks to "foo.raw" and then "foo", and the search in that directory is for
        // "foo_<version>.raw".
        if (char *v = endswith(fname.get(), ".v")) {
                *v = '\0';
                if (!strv_isempty(filter->suffix))
                        if (char *s = endswith_strv(fname.get(), filter->suffix))
                                *s = '\0';
                PickFilter f = *filter;
                // Borrowed from fname, which stays alive for the whole call. The caller's filter
                // is left unmodified.
                f.basename = fname.get();
                return pick_in_directory(toplevel_path, toplevel_fd, path, &f, flags, ret);
        }

        // The other form names a pattern inside the directory: "/srv/foo.v/foo___.raw" gives
        // basename "foo" and suffix ".raw". A path without the three underscores is opened as it
        // stands.
        char *sep = strrstr(fname.get(), "___");
        if (!sep)
                return pin_choice(toplevel_path, toplevel_fd, path, -EBADF, UINT_MAX, UINT_MAX, filter, flags, ret);

        OwnedStr parent, parent_name;
        r = path_extract_directory(path, parent.put());
        if (r == -EDESTADDRREQ || r == -EADDRNOTAVAIL)
                return pin_choice(toplevel_path, toplevel_fd, path, -EBADF, UINT_MAX, UINT_MAX, filter, flags, ret);
        if (r < 0)
                return r;
        r = path_extract_filename(parent.get(), parent_name.put());
        // Three underscores alone do not make a pattern. Unless the parent's name ends in ".v",
        // the path is an ordinary file name and is opened literally.
        if (r == -EADDRNOTAVAIL || (r >= 0 && !endswith(parent_name.get(), ".v")))
                return pin_choice(toplevel_path, toplevel_fd, path, -EBADF, UINT_MAX, UINT_MAX, filter, flags, ret);
        if (r < 0)
                return r;

        *sep = '\0';
        const char *suffix = sep + 3;
        // The suffix from the pattern replaces the filter's own list. This array and the text in
        // fname live in this frame, which is enough because the search finishes before the return.
        char *const suffixes[] = {const_cast<char *>(suffix), nullptr};
        PickFilter f = *filter;
        f.basename = fname.get();
        f.suffix = isempty(suffix) ? nullptr : suffixes;
        if (slash_suffix) {
                // A trailing "/" asks for directories only.
                if (filter->type_mask != 0 && !(filter->type_mask & INODE_TYPE_MASK(S_IFDIR)))
                        return log_debug_errno(errno_from_mode(filter->type_mask, S_IFDIR),
                                               "Specified pattern ends in '/', but not looking for directories, "
                                               "refusing.");
                // Narrows the mask to directories, also when it was 0 and would have accepted any
                // type.
                f.type_mask = INODE_TYPE_MASK(S_IFDIR);
        }
        return pick_in_directory(toplevel_path, toplevel_fd, parent.get(), &f, flags, ret);
}

int path_pick_update_warn(char **path, const PickFilter *filter, PickFlags flags, PickResult *ret) {
        assert_return(path && *path, -EINVAL);
        assert_return(filter, -EINVAL);

        PickResult result = PICK_RESULT_NULL;
        // Releases the result on every return below, unless it has been handed to the caller and
        // cleared.
        PickResultGuard guard{&result};
        int r = path_pick(nullptr, AT_FDCWD, *path, filter, flags, &result);
        // A path that is missing altogether is no error here and stays unchanged. A versioned
        // directory that exists but has no match does become an error further down.
        if (r == -ENOENT) {
                log_debug("Path '%s' doesn't exist, leaving as is.", *path);
                if (ret)
                        pick_result_empty(ret);
                return 0;
        }
        if (r < 0)
                return log_error_errno(r, "Failed to pick version on path '%s': %m", *path);
        if (r == 0)
                return log_error_errno(SYNTHETIC_ERRNO(ENOENT),
                                       "No matching entries in versioned directory '%s' found.", *path);

        log_debug("Resolved versioned directory pattern '%s' to file '%s' as version '%s'.", *path, result.path,
                  result.version ?: "n/a");

        // Duplicated because *path and the result each need their own string. This happens before
        // the old path is freed, so running out of memory leaves *path valid.
        OwnedStr copy{strdup(result.path)};
        if (!copy)
                return log_oom();
        free(*path);
        *path = copy.release();
        if (ret) {
                *ret = result;
                // The caller now owns what the struct copy points to, so the local record is
                // emptied to keep the guard from freeing it. With a null ret the guard does the
                // cleanup.
                pick_result_empty(&result);
        }
        return 1;
}

} // extern "C"
