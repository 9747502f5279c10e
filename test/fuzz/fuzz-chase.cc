// Fuzz target for path resolution below a fixed tree of directories and hostile symlinks.
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "chase.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "string-util.h"

namespace {

// Empty until tree_fd() first runs, which sets it to the absolute path mkdtemp() made.
// remove_tree() and the prefix assertions of the fuzz entry point read it afterwards, so tree_fd()
// has to be called before either.
std::string tree_root;

// Runs at process exit. It is registered after tree_root was constructed, so it is called before
// that string's destructor and still sees the path.
void remove_tree() {
        std::string cmd = "rm -rf -- '" + tree_root + "'";
        (void) !system(cmd.c_str());
}

// The tree: dirs a/b/c, a file, and links that try to leave it.
int tree_fd() {
        // Stays -1 until the whole tree exists, then keeps one descriptor for the life of the
        // process, so that all inputs share the same tree and callers must not close it.
        static int fd = -1;
        if (fd >= 0)
                return fd;

        char tmpl[] = "/tmp/fuzz-chase-XXXXXX";
        assert_se(mkdtemp(tmpl));
        tree_root = tmpl;
        atexit(remove_tree);

        auto at = [](const char *p) { return tree_root + "/" + p; };
        assert_se(mkdir(at("a").c_str(), 0755) == 0);
        assert_se(mkdir(at("a/b").c_str(), 0755) == 0);
        assert_se(mkdir(at("a/b/c").c_str(), 0755) == 0);
        OwnedFd f{open(at("a/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)};
        assert_se(f);
        // Each pair is the target, then the link's name, in symlink() order. "loop" points at
        // itself and never resolves; "rel" goes down to a/b, up three levels to one above the top,
        // then asks for x, which is not created here.
        const char *links[][2] = {
                {"/", "toroot"},        {"../../../..", "up"},
                {"/a/b", "abs"},        {"a/b/../../../x", "rel"},
                {"loop", "loop"},       {"../../../../../../a", "a/b/deep"},
                {"/a/file", "a/b/c/f"}, {"../../..//..", "a/b/c/u"},
        };
        for (auto &l : links)
                assert_se(symlink(l[0], at(l[1]).c_str()) == 0);

        fd = open(tree_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        assert_se(fd >= 0);
        return fd;
}

// Flag sets that the resolver accepts, without creating anything.
constexpr ChaseFlags flag_sets[] = {
        ChaseFlags(0),
        CHASE_NONEXISTENT,
        CHASE_PARENT,
        CHASE_TRAIL_SLASH,
        CHASE_NOFOLLOW_LAST,
        CHASE_STEP,
        CHASE_EXTRACT_FILENAME,
        CHASE_MUST_BE_DIRECTORY,
        CHASE_PARENT | CHASE_NOFOLLOW_LAST,
        CHASE_SAFE_OWNERSHIP | CHASE_TRAIL_SLASH,
};

} // namespace

// The first byte picks the flags, the rest up to a NUL is the path.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        log_set_max_level(LOG_CRIT);

        // The modulo maps any byte to an entry: 13 % 10 is 3, which picks CHASE_TRAIL_SLASH.
        // Resolving in the root is added to every set, so absolute paths and links start at the
        // tree.
        ChaseFlags flags = flag_sets[data[0] % (sizeof(flag_sets) / sizeof(flag_sets[0]))] | CHASE_AT_RESOLVE_IN_ROOT;
        std::string path(reinterpret_cast<const char *>(data) + 1, size - 1);
        // Cuts at the first NUL, so that path.empty() below agrees with what the C string calls
        // see.
        path.resize(strlen(path.c_str()));

        int root = tree_fd();
        bool want_fd = !(flags & (CHASE_NONEXISTENT | CHASE_STEP));
        OwnedStr p;
        int fd = -EBADF;
        int r = chaseat(root, path.c_str(), flags, p.put(), want_fd ? &fd : nullptr);
        // Takes the descriptor before r is looked at, so the early return needs no close of its
        // own.
        OwnedFd owned{fd};
        if (r < 0)
                return 0;

        // Relative to the tree, never climbing out of it.
        assert_se(p);
        assert_se(!path_is_absolute(p.get()));
        if (!(flags & CHASE_NONEXISTENT) && !(flags & CHASE_STEP))
                assert_se(path_is_valid_full(p.get(), false));
        // Asks for the path of the opened descriptor itself, a check independent of the text
        // returned in p.
        if (owned) {
                OwnedStr where;
                assert_se(fd_get_path(owned.get(), where.put()) >= 0);
                assert_se(path_startswith_full(where.get(), tree_root.c_str(), PathPrefixFlags(0)));
        }

        // The root form agrees.
        OwnedStr q;
        // Failure is accepted here; only a successful result is checked. CHASE_EXTRACT_FILENAME is
        // exempt because its result is a bare name without the root in front.
        if (chase(path.empty() ? "/" : path.c_str(), tree_root.c_str(), flags | CHASE_PREFIX_ROOT, q.put(), nullptr) >=
                    0 &&
            !(flags & CHASE_EXTRACT_FILENAME))
                assert_se(path_startswith_full(q.get(), tree_root.c_str(), PathPrefixFlags(0)));
        return 0;
}
