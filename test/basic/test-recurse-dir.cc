// Whole-directory reads and tree walks: selection, order, event traces, callback results, limits and errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <malloc.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "death-text.h"
#include "fd-util.h"
#include "files.h"
#include "log-listeners.h"
#include "loop-image.h"
#include "owned.h"
#include "poisoned.h"
#include "recurse-dir.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;
using vxtest::TempDir;
using vxtest::write_file;

using OwnedArray = std::unique_ptr<DirEntryArray, decltype(&free)>;

// Throws instead of asserting, because googletest's fatal assertions can't be used in a function
// that returns a value. O_DIRECTORY makes the open fail on anything but a directory.
OwnedFd open_dir(const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
                throw std::system_error(errno, std::generic_category(), "open " + path);
        return OwnedFd(fd);
}

// The names are copied in array order, so the result stays valid after the array is freed and can
// be used to check sorting.
std::vector<std::string> names_of(const DirEntryArray *de) {
        std::vector<std::string> v;
        for (size_t i = 0; i < de->n_entries; i++)
                v.emplace_back(de->entries[i]->d_name);
        return v;
}

// ---- readdir_all ----

TEST(ReaddirAll, TenThousandEntriesSortedAndFiltered) {
        TempDir t("test-recurse-dir");
        std::set<std::string> all;
        // 10007 is prime and above 10000, so i * 7919 % 10007 gives each i a different number in
        // scattered order: 0, 7919, 5831 and so on. The names are therefore unique and aren't
        // created in sorted order.
        for (int i = 0; i < 10000; i++) {
                // Long names make the buffer grow several times; every tenth one is hidden.
                std::string name = (i % 10 == 0 ? "." : "") + std::to_string(i * 7919 % 10007) + std::string(40, 'n');
                write_file(t / name, "");
                all.insert(name);
        }
        OwnedFd fd = open_dir(t.path());

        // Each case states what its flags promise. Where sorted is false the order is simply not
        // checked, as the file system may return entries in any order.
        struct Case {
                RecurseDirFlags flags;
                bool sorted;
                bool hidden;
        } cases[] = {
                {(RecurseDirFlags) 0, false, true},
                {RECURSE_DIR_FLAG_SORT, true, true},
                {RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_NO_HIDDEN, true, false},
                {RECURSE_DIR_FLAG_NO_HIDDEN | RECURSE_DIR_FLAG_ENSURE_TYPE, false, false},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.flags);
                // The cases share one descriptor and with it one read position, so each has to
                // start from the top of the directory.
                ASSERT_EQ(lseek(fd.get(), 0, SEEK_SET), 0);
                DirEntryArray *raw = nullptr;
                ASSERT_EQ(readdir_all(fd.get(), c.flags, &raw), 0);
                // Ownership is taken at once, so the block is freed with free() even if a later
                // assertion leaves the test.
                OwnedArray de(raw, free);

                std::vector<std::string> names = names_of(de.get());
                std::set<std::string> expected;
                for (const std::string &n : all)
                        if (c.hidden || n[0] != '.')
                                expected.insert(n);
                // The count is compared as well as the set, because turning the names into a set
                // would hide an entry that was returned twice.
                EXPECT_EQ(names.size(), expected.size());
                EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
                if (c.sorted) {
                        // The order is that of strcmp, by byte value and independent of the
                        // locale, so names with a leading dot come before digits and letters.
                        EXPECT_TRUE(std::is_sorted(names.begin(), names.end(),
                                                   [](auto &a, auto &b) { return strcmp(a.c_str(), b.c_str()) < 0; }));
                }

                // One block: every record and the pointer array lie inside it.
                auto *begin = reinterpret_cast<const uint8_t *>(de.get());
                // malloc_usable_size may report more than was requested, so this end is an upper
                // bound for the block and not its exact size.
                const uint8_t *end = begin + malloc_usable_size(de.get());
                // The pointer array comes after the last byte of the record buffer. If the two
                // overlapped, filling in the pointers would destroy records.
                EXPECT_GE(reinterpret_cast<const uint8_t *>(de->entries), de->buffer + de->buffer_size);
                EXPECT_LE(reinterpret_cast<const uint8_t *>(de->entries + de->n_entries), end);
                // The records have varying lengths, so the array's start has to be rounded up to a
                // multiple of 8 for its pointers to be aligned.
                EXPECT_EQ(reinterpret_cast<uintptr_t>(de->entries) % 8, 0U);
                for (size_t i = 0; i < de->n_entries; i++) {
                        // The entries aren't separate allocations but pointers into the record
                        // buffer, and they become invalid together when the block is freed.
                        auto *p = reinterpret_cast<const uint8_t *>(de->entries[i]);
                        EXPECT_GE(p, de->buffer);
                        EXPECT_LT(p, de->buffer + de->buffer_size);
                        EXPECT_EQ(de->entries[i]->d_type, DT_REG);
                }
        }
}

TEST(ReaddirAll, EmptyDirectoryAndNoOutput) {
        TempDir t("test-recurse-dir");
        OwnedFd fd = open_dir(t.path());
        DirEntryArray *raw = nullptr;
        // An empty directory is a success with an allocated array of zero entries, not a null
        // result, so callers can read n_entries without a further check.
        ASSERT_EQ(readdir_all(fd.get(), RECURSE_DIR_FLAG_SORT, &raw), 0);
        OwnedArray de(raw, free);
        EXPECT_EQ(de->n_entries, 0U);

        // No output wanted: the block is freed (the leak checker would see it otherwise).
        write_file(t / "f", "");
        // The first descriptor has already been read, so a fresh one is opened to be sure that the
        // new file is seen.
        OwnedFd fd2 = open_dir(t.path());
        EXPECT_EQ(readdir_all(fd2.get(), (RecurseDirFlags) 0, nullptr), 0);
}

TEST(ReaddirAll, ErrorsLeaveOutputUntouched) {
        TempDir t("test-recurse-dir");
        write_file(t / "file", "");
        // One output serves the four failing calls below; the final check holds only if none of
        // them stored anything in it.
        vxtest::Poisoned<DirEntryArray *> raw;

        OwnedFd file(open((t / "file").c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(readdir_all(file.get(), (RecurseDirFlags) 0, raw.put()), -ENOTDIR);
        // An invalid descriptor is reported as -EBADF; it isn't taken to mean the current
        // directory.
        EXPECT_EQ(readdir_all(-EBADF, (RecurseDirFlags) 0, raw.put()), -EBADF);
        EXPECT_EQ(readdir_all_at(AT_FDCWD, (t / "missing").c_str(), (RecurseDirFlags) 0, raw.put()), -ENOENT);
        EXPECT_EQ(readdir_all_at(AT_FDCWD, (t / "file").c_str(), (RecurseDirFlags) 0, raw.put()), -ENOTDIR);
        EXPECT_TRUE(raw.untouched());
}

TEST(ReaddirAll, AtRelativeToDescriptor) {
        TempDir t("test-recurse-dir");
        ASSERT_EQ(mkdir((t / "sub").c_str(), 0755), 0);
        // b is created before a, so the order of creation differs from the sorted order that is
        // expected.
        write_file(t / "sub/b", "");
        write_file(t / "sub/a", "");
        ASSERT_EQ(mkdir((t / "sub/c").c_str(), 0755), 0);
        OwnedFd fd = open_dir(t.path());

        DirEntryArray *raw = nullptr;
        // "sub" is looked up relative to the descriptor of its parent, not to the working
        // directory.
        ASSERT_EQ(readdir_all_at(fd.get(), "sub", RECURSE_DIR_FLAG_SORT, &raw), 0);
        OwnedArray de(raw, free);
        EXPECT_EQ(names_of(de.get()), (std::vector<std::string>{"a", "b", "c"}));
        // Subdirectories are listed next to files and aren't descended into; index 2 is c after
        // sorting.
        EXPECT_EQ(de->entries[2]->d_type, DT_DIR);
}

// ---- recurse_dir: event traces ----

struct Event {
        // A plain int rather than the enum, because error events are sums of a base and an errno
        // value.
        int event;
        std::string path;
        // Member-wise comparison is what lets a whole trace be compared with an expected vector in
        // one check.
        bool operator==(const Event &) const = default;
};

// Turns an event into readable text. Fixed events are looked up first; what remains is an error
// base plus an errno, tested from the highest base down. On Linux,
// RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE + EROFS becomes "OPEN_INODE_ERROR+30". Testing a lower
// base first would claim the events of the higher ones.
std::string event_name(int e) {
        static const std::map<int, std::string> names = {
                {RECURSE_DIR_EVENT_ENTER, "ENTER"},      {RECURSE_DIR_EVENT_LEAVE, "LEAVE"},
                {RECURSE_DIR_EVENT_ENTRY, "ENTRY"},      {RECURSE_DIR_SKIP_SUBMOUNT, "SUBMOUNT"},
                {RECURSE_DIR_SKIP_TOO_DEEP, "TOO_DEEP"},
        };
        if (auto it = names.find(e); it != names.end())
                return it->second;
        if (e >= RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE)
                return "STAT_ERROR+" + std::to_string(e - RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE);
        if (e >= RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE)
                return "OPEN_INODE_ERROR+" + std::to_string(e - RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE);
        return "OPEN_DIR_ERROR+" + std::to_string(e - RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE);
}

// googletest finds this function by the argument's type and uses it to print traces that differ;
// otherwise they would appear as raw bytes.
void PrintTo(const Event &e, std::ostream *os) {
        *os << event_name(e.event) << " " << e.path;
}

// Records every call, checks what must hold for every event, and answers with the result the test chose
// for an event and path.
struct Recorder {
        // Grows over several walks; a test that walks more than once in a process clears it in
        // between.
        std::vector<Event> trace;
        // Keyed by event and path together, so entering and leaving the same directory can be
        // answered differently. A pair that isn't listed gets RECURSE_DIR_RESULT_CONTINUE.
        std::map<std::pair<int, std::string>, int> answers;
        // Has to equal the mask passed to the walk, since check() derives from it whether statx
        // data must be present. The same goes for the next field and RECURSE_DIR_FLAG_INODE_FD.
        unsigned statx_mask = 0;
        bool inode_fd_wanted = false;
        bool unknown_type_ok = false;     // the file system doesn't say, and the walk wasn't asked to find out
        std::vector<unsigned char> types; // d_type of every event's entry (DT_UNKNOWN without one)
        // Runs after the event was recorded and checked but before the walk goes on, so it can
        // change the tree at a precisely known point.
        std::function<void(const Event &)> hook;

        // Static so that it can be passed as a plain function pointer; the recorder travels
        // through userdata. The order is record, check, hook, answer. Checking has to precede the
        // hook, because check() looks the entry up on disk and the hook may remove or replace it.
        static int callback(RecurseDirEvent event, const char *path, int dir_fd, int inode_fd, const struct dirent *de,
                            const struct statx *sx, void *userdata) {
                auto *r = static_cast<Recorder *>(userdata);
                // A std::string can't be built from a null pointer, so a missing path is recorded
                // as a visible text.
                Event e{event, path ? path : "(null)"};
                r->trace.push_back(e);
                r->types.push_back(de ? de->d_type : (unsigned char) DT_UNKNOWN);
                r->check(e, dir_fd, inode_fd, de, sx);
                if (r->hook)
                        r->hook(e);
                auto it = r->answers.find({event, e.path});
                return it == r->answers.end() ? RECURSE_DIR_RESULT_CONTINUE : it->second;
        }

        // Compares what the walk handed over with what the file system says now. A fatal assertion
        // in here only ends this function; the callback still returns its answer and the walk
        // continues.
        void check(const Event &e, int dir_fd, int inode_fd, const struct dirent *de, const struct statx *sx) {
                SCOPED_TRACE(event_name(e.event) + " " + e.path);
                // The directory error base is the lowest of the three, so this covers each kind of
                // error event. Submount and too-deep events lie below it and are held to the rules
                // for ordinary directories.
                bool is_error = e.event >= RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE;
                // The starting directory's own events come without directory and entry.
                EXPECT_EQ(dir_fd < 0, de == nullptr);
                if (de) {
                        // Only the last component is compared, so this holds for whatever prefix
                        // the caller gave the walk.
                        EXPECT_EQ(std::filesystem::path(e.path).filename().string(), de->d_name);
                        struct stat st;
                        // Without AT_SYMLINK_NOFOLLOW a symlink would be compared with its target,
                        // and c would look like the directory a.
                        ASSERT_EQ(fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW), 0);
                        // Error events are exempt because the entry may have changed since it was
                        // listed, which can be the very reason for the error.
                        if (!is_error && !(unknown_type_ok && de->d_type == DT_UNKNOWN)) {
                                EXPECT_EQ(de->d_type, IFTODT(st.st_mode));
                                if (statx_mask & STATX_INO) {
                                        EXPECT_EQ(de->d_ino, st.st_ino);
                                }
                        }
                }
                // An error event has nothing to hand over: neither an inode descriptor nor statx
                // data may be given, so the remaining checks don't apply.
                if (is_error) {
                        EXPECT_EQ(inode_fd, -1);
                        EXPECT_EQ(sx, nullptr);
                        return;
                }
                // Statx data is present exactly when something was asked for; with mask 0 the
                // pointer must be null.
                EXPECT_EQ(sx != nullptr, statx_mask != 0);
                // Plain entries get a descriptor only on request. Directory events, including
                // submount and too-deep ones, always carry one because the walk has opened the
                // directory by then.
                if (e.event == RECURSE_DIR_EVENT_ENTRY && !inode_fd_wanted) {
                        EXPECT_EQ(inode_fd, -1);
                } else {
                        ASSERT_GE(inode_fd, 0);
                        struct stat fst, st;
                        ASSERT_EQ(fstat(inode_fd, &fst), 0);
                        if (de) {
                                // The descriptor and the name must lead to the same inode; this
                                // would catch a descriptor that followed a symlink. The starting
                                // directory has no entry to compare with.
                                ASSERT_EQ(fstatat(dir_fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW), 0);
                                EXPECT_EQ(fst.st_ino, st.st_ino);
                        }
                        // The open flags tell the two kinds apart: entries are only pinned with
                        // O_PATH and can't be read through, while directories are open for
                        // listing.
                        int fl = fcntl(inode_fd, F_GETFL);
                        if (e.event == RECURSE_DIR_EVENT_ENTRY)
                                EXPECT_TRUE(fl & O_PATH);
                        else {
                                EXPECT_TRUE(S_ISDIR(fst.st_mode));
                                EXPECT_FALSE(fl & O_PATH); // opened for reading
                        }
                        if (sx) {
                                // Compared whatever the mask was, so the inode number has to be
                                // filled in even when only the size was requested.
                                EXPECT_EQ(sx->stx_ino, fst.st_ino);
                                // stx_mask says which fields were really filled in. A size that
                                // isn't marked there has no meaning, and only regular files are
                                // compared.
                                if (sx->stx_mask & STATX_SIZE && S_ISREG(fst.st_mode)) {
                                        EXPECT_EQ((off_t) sx->stx_size, fst.st_size);
                                }
                        }
                }
        }
};

// root/ .h  a/{x, y/{z}}  b  c -> a  e/
class Walk : public ::testing::Test {
      protected:
        // Runs before each test of the fixture, so each one gets its own tree and is free to
        // change it.
        void SetUp() override {
                ASSERT_EQ(mkdir(root().c_str(), 0755), 0);
                write_file(root() + "/.h", "");
                ASSERT_EQ(mkdir((root() + "/a").c_str(), 0755), 0);
                // The contents have different lengths, 2 bytes in x, 3 in z and 1 in b, so statx
                // data mixed up between files shows as a wrong size.
                write_file(root() + "/a/x", "xx");
                ASSERT_EQ(mkdir((root() + "/a/y").c_str(), 0755), 0);
                write_file(root() + "/a/y/z", "zzz");
                write_file(root() + "/b", "b");
                // The target is relative to root, so c leads to the directory a; that makes it
                // possible to see whether the walk follows symlinks.
                ASSERT_EQ(symlink("a", (root() + "/c").c_str()), 0);
                ASSERT_EQ(mkdir((root() + "/e").c_str(), 0755), 0);
        }
        std::string root() const { return t / "root"; }
        // The directory walked is always root(), opened afresh; path only sets the prefix of the
        // reported names. Sorting is forced on because traces are compared in exact order. The
        // recorder's expectations are set to match the arguments, but its trace and answers are
        // left alone, which is up to the caller.
        int walk(unsigned mask, unsigned depth, RecurseDirFlags flags, const char *path = "root") {
                rec.statx_mask = mask;
                rec.inode_fd_wanted = flags & RECURSE_DIR_FLAG_INODE_FD;
                OwnedFd fd = open_dir(root());
                return recurse_dir(fd.get(), path, mask, depth, flags | RECURSE_DIR_FLAG_SORT, Recorder::callback,
                                   &rec);
        }

        TempDir t{"test-recurse-dir"};
        Recorder rec;
};

constexpr int ENTER = RECURSE_DIR_EVENT_ENTER, LEAVE = RECURSE_DIR_EVENT_LEAVE, ENTRY = RECURSE_DIR_EVENT_ENTRY,
              TOO_DEEP = RECURSE_DIR_SKIP_TOO_DEEP, SUBMOUNT = RECURSE_DIR_SKIP_SUBMOUNT;

TEST_F(Walk, FullTraceWithToplevel) {
        // UINT_MAX puts no practical limit on the depth. ".h" sorts first because a dot is smaller
        // than a letter, and a subtree is finished before the next sibling begins.
        EXPECT_EQ(walk(0, UINT_MAX, RECURSE_DIR_FLAG_TOPLEVEL), 0);
        EXPECT_EQ(rec.trace, (std::vector<Event>{
                                     {ENTER, "root"},
                                     {ENTRY, "root/.h"},
                                     {ENTER, "root/a"},
                                     {ENTRY, "root/a/x"},
                                     {ENTER, "root/a/y"},
                                     {ENTRY, "root/a/y/z"},
                                     {LEAVE, "root/a/y"},
                                     {LEAVE, "root/a"},
                                     {ENTRY, "root/b"},
                                     {ENTRY, "root/c"}, // a symlink to a directory is never entered
                                     {ENTER, "root/e"},
                                     {LEAVE, "root/e"},
                                     {LEAVE, "root"},
                             }));
}

TEST_F(Walk, DepthLimitsHiddenAndRelativePaths) {
        struct Case {
                // The starting directory is level 1. A depth of 1 thus reports a as too deep,
                // while 2 enters a and stops at a/y.
                unsigned depth;
                RecurseDirFlags flags;
                // A label, not a location: nothing called "/r/" has to exist. Null yields bare
                // names, and a prefix that already ends in a slash gets no second one, so "/r/"
                // and "a" give "/r/a".
                const char *path;
                std::vector<Event> expected;
        } cases[] = {
                {1,
                 RECURSE_DIR_FLAG_NO_HIDDEN,
                 "root",
                 {{TOO_DEEP, "root/a"}, {ENTRY, "root/b"}, {ENTRY, "root/c"}, {TOO_DEEP, "root/e"}}},
                {2,
                 RECURSE_DIR_FLAG_NO_HIDDEN,
                 nullptr,
                 {{ENTER, "a"},
                  {ENTRY, "a/x"},
                  {TOO_DEEP, "a/y"},
                  {LEAVE, "a"},
                  {ENTRY, "b"},
                  {ENTRY, "c"},
                  {ENTER, "e"},
                  {LEAVE, "e"}}},
                {1,
                 RECURSE_DIR_FLAG_TOPLEVEL,
                 "/r/",
                 {{ENTER, "/r/"},
                  {ENTRY, "/r/.h"},
                  {TOO_DEEP, "/r/a"},
                  {ENTRY, "/r/b"},
                  {ENTRY, "/r/c"},
                  {TOO_DEEP, "/r/e"},
                  {LEAVE, "/r/"}}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.depth);
                // Without this the events of the previous case would precede the new ones.
                rec.trace.clear();
                EXPECT_EQ(walk(0, c.depth, c.flags, c.path), 0);
                EXPECT_EQ(rec.trace, c.expected);
        }

        rec.trace.clear();
        // A depth of 0 doesn't even allow the starting directory, so the walk is refused before
        // the callback is called once, in spite of the top-level flag.
        EXPECT_EQ(walk(0, 0, RECURSE_DIR_FLAG_TOPLEVEL), -EOVERFLOW);
        EXPECT_TRUE(rec.trace.empty());
}

TEST_F(Walk, CallbackResults) {
        struct Case {
                const char *name;
                // The results that the callback gives at chosen points; at other points it lets
                // the walk continue.
                std::map<std::pair<int, std::string>, int> answers;
                // What the walk itself returns. Leave and skip steer the walk and come out as 0,
                // while another nonzero result ends it and is passed through unchanged, such as
                // -EIO or 7.
                int result;
                std::vector<Event> expected;
        } cases[] = {
                {"skip at enter: no descent, no leave",
                 {{{ENTER, "root/a"}, RECURSE_DIR_RESULT_SKIP}},
                 0,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {ENTER, "root/e"},
                  {LEAVE, "root/e"},
                  {LEAVE, "root"}}},
                {"leave in a: rest of a skipped, a left, parent goes on",
                 {{{ENTRY, "root/a/x"}, RECURSE_DIR_RESULT_LEAVE}},
                 0,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/a/x"},
                  {LEAVE, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {ENTER, "root/e"},
                  {LEAVE, "root/e"},
                  {LEAVE, "root"}}},
                {"leave at enter: the directory holding it is done",
                 {{{ENTER, "root/a/y"}, RECURSE_DIR_RESULT_LEAVE}},
                 0,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/a/x"},
                  {ENTER, "root/a/y"},
                  {LEAVE, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {ENTER, "root/e"},
                  {LEAVE, "root/e"},
                  {LEAVE, "root"}}},
                {"leave in the starting directory: its leave event still comes",
                 {{{ENTRY, "root/b"}, RECURSE_DIR_RESULT_LEAVE}, {{ENTER, "root/a"}, RECURSE_DIR_RESULT_SKIP}},
                 0,
                 {{ENTER, "root"}, {ENTER, "root/a"}, {ENTRY, "root/b"}, {LEAVE, "root"}}},
                {"skip elsewhere is continue",
                 {{{ENTRY, "root/b"}, RECURSE_DIR_RESULT_SKIP}, {{LEAVE, "root/e"}, RECURSE_DIR_RESULT_SKIP}},
                 0,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/a/x"},
                  {ENTER, "root/a/y"},
                  {ENTRY, "root/a/y/z"},
                  {LEAVE, "root/a/y"},
                  {LEAVE, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {ENTER, "root/e"},
                  {LEAVE, "root/e"},
                  {LEAVE, "root"}}},
                {"leave at the start ends at once",
                 {{{ENTER, "root"}, RECURSE_DIR_RESULT_LEAVE}},
                 0,
                 {{ENTER, "root"}}},
                {"skip at the start ends at once", {{{ENTER, "root"}, RECURSE_DIR_RESULT_SKIP}}, 0, {{ENTER, "root"}}},
                {"error at the start", {{{ENTER, "root"}, -EPERM}}, -EPERM, {{ENTER, "root"}}},
                {"error deep down ends everything",
                 {{{ENTRY, "root/a/y/z"}, -EIO}},
                 -EIO,
                 {{ENTER, "root"}, {ENTER, "root/a"}, {ENTRY, "root/a/x"}, {ENTER, "root/a/y"}, {ENTRY, "root/a/y/z"}}},
                {"positive value ends everything",
                 {{{LEAVE, "root/a/y"}, 7}},
                 7,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/a/x"},
                  {ENTER, "root/a/y"},
                  {ENTRY, "root/a/y/z"},
                  {LEAVE, "root/a/y"}}},
                {"leave and skip at the final leave count as 0",
                 {{{LEAVE, "root"}, RECURSE_DIR_RESULT_LEAVE}, {{ENTER, "root/a"}, RECURSE_DIR_RESULT_SKIP}},
                 0,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {ENTER, "root/e"},
                  {LEAVE, "root/e"},
                  {LEAVE, "root"}}},
                {"error at the final leave",
                 {{{LEAVE, "root"}, -ENOANO}, {{ENTER, "root/a"}, RECURSE_DIR_RESULT_SKIP}},
                 -ENOANO,
                 {{ENTER, "root"},
                  {ENTER, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {ENTER, "root/e"},
                  {LEAVE, "root/e"},
                  {LEAVE, "root"}}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                rec.trace.clear();
                // The whole map is replaced, so no answer of the previous case remains in force.
                rec.answers = c.answers;
                // Hidden entries are left out, so "root/.h" is missing from the expected traces
                // above.
                EXPECT_EQ(walk(0, UINT_MAX, RECURSE_DIR_FLAG_TOPLEVEL | RECURSE_DIR_FLAG_NO_HIDDEN), c.result);
                EXPECT_EQ(rec.trace, c.expected);
        }
}

TEST_F(Walk, StatxDataAndInodeDescriptors) {
        // Counted before the first walk. If the walk failed to close the descriptors it opens,
        // four rounds over the tree would leave the number higher at the end.
        size_t fds_before = vxtest::count_open_fds();
        for (RecurseDirFlags extra : {(RecurseDirFlags) 0, RECURSE_DIR_FLAG_INODE_FD}) {
                SCOPED_TRACE(extra);
                // Mask 0 must produce no statx data at all, while the other asks for the fields
                // that check() can compare. Combined with both values of extra, this makes four
                // walks.
                for (unsigned mask : {0U, (unsigned) (STATX_INO | STATX_SIZE | STATX_MODE)}) {
                        SCOPED_TRACE(mask);
                        rec.trace.clear();
                        // Recorder::check compares the descriptors, the statx data and the entry with the file.
                        EXPECT_EQ(walk(mask, UINT_MAX, RECURSE_DIR_FLAG_TOPLEVEL | extra), 0);
                        // The 13 events are those of the full trace above: asking for more data
                        // must not change what is visited.
                        EXPECT_EQ(rec.trace.size(), 13U);
                }
        }
        // Descriptors handed to the callback belong to the walk.
        EXPECT_EQ(vxtest::count_open_fds(), fds_before);
}

TEST_F(Walk, EntriesChangingDuringTheWalk) {
        // Removing later entries: they vanish without an event. Replacing the file b by a directory: with an
        // inode descriptor it is walked as a directory; with statx alone it is an error event.
        write_file(root() + "/f", "");
        // Entering a is the right moment: root has been listed by then, but b, c and e haven't
        // been reached, so the walk holds entries that no longer match the disk.
        rec.hook = [&](const Event &e) {
                if (e.event != ENTER || e.path != "root/a")
                        return;
                ASSERT_EQ(unlink((root() + "/c").c_str()), 0);
                ASSERT_EQ(rmdir((root() + "/e").c_str()), 0);
                ASSERT_EQ(unlink((root() + "/b").c_str()), 0);
                // The name b stays, but a directory is behind it now, so the type from the listing
                // is outdated.
                ASSERT_EQ(mkdir((root() + "/b").c_str(), 0755), 0);
                write_file(root() + "/b/inside", "");
        };
        // The walk opens b before it reports it and so notices the directory, which is entered
        // like any other. f follows to show that the vanished entries don't end the walk.
        EXPECT_EQ(walk(0, UINT_MAX, RECURSE_DIR_FLAG_NO_HIDDEN | RECURSE_DIR_FLAG_INODE_FD), 0);
        EXPECT_EQ(rec.trace, (std::vector<Event>{{ENTER, "root/a"},
                                                 {ENTRY, "root/a/x"},
                                                 {ENTER, "root/a/y"},
                                                 {ENTRY, "root/a/y/z"},
                                                 {LEAVE, "root/a/y"},
                                                 {LEAVE, "root/a"},
                                                 {ENTER, "root/b"},
                                                 {ENTRY, "root/b/inside"},
                                                 {LEAVE, "root/b"},
                                                 {ENTRY, "root/f"}}));

        // Again from the start: b is listed as a directory now and turns into a file meanwhile; the entry
        // then carries the type it has, not the one it was listed with.
        rec.trace.clear();
        // The first hook removed the symlink. Only c is put back; e stays gone and is missing from
        // the trace below.
        ASSERT_EQ(symlink("a", (root() + "/c").c_str()), 0);
        // At depth 1 the directory a isn't entered, so its too-deep event is the last one before b
        // is reached.
        rec.hook = [&](const Event &e) {
                if (e.event != TOO_DEEP || e.path != "root/a")
                        return;
                // The reverse of the first change. b still has a file in it from the first walk,
                // so the removal has to be recursive.
                std::filesystem::remove_all(root() + "/b");
                write_file(root() + "/b", "");
        };
        // RECURSE_DIR_FLAG_ENSURE_TYPE makes the walk correct the outdated type. The comparison
        // itself happens in Recorder::check, which holds d_type against the inode found on disk.
        EXPECT_EQ(walk(0, 1, RECURSE_DIR_FLAG_NO_HIDDEN | RECURSE_DIR_FLAG_TOPLEVEL | RECURSE_DIR_FLAG_ENSURE_TYPE), 0);
        EXPECT_EQ(rec.trace, (std::vector<Event>{{ENTER, "root"},
                                                 {TOO_DEEP, "root/a"},
                                                 {ENTRY, "root/b"},
                                                 {ENTRY, "root/c"},
                                                 {ENTRY, "root/f"},
                                                 {LEAVE, "root"}}));
}

TEST_F(Walk, FileBecomingDirectoryIsStatError) {
        // a sorts before b, so b is swapped after it was listed as a file and before the walk gets
        // to it.
        rec.hook = [&](const Event &e) {
                if (e.event != TOO_DEEP || e.path != "root/a")
                        return;
                ASSERT_EQ(unlink((root() + "/b").c_str()), 0);
                ASSERT_EQ(mkdir((root() + "/b").c_str(), 0755), 0);
        };
        // Without an inode descriptor it is the statx call that reveals the new directory. The
        // walk doesn't enter it but reports the base plus EISDIR, carries on with c and still
        // returns 0.
        EXPECT_EQ(walk(STATX_MODE, 1, RECURSE_DIR_FLAG_NO_HIDDEN), 0);
        EXPECT_EQ(rec.trace, (std::vector<Event>{{TOO_DEEP, "root/a"},
                                                 {RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + EISDIR, "root/b"},
                                                 {ENTRY, "root/c"},
                                                 {TOO_DEEP, "root/e"}}));
}

TEST_F(Walk, ErrorEventsFromFailingCalls) {
        // These two sets of flags tell the walk's own opens apart. open_dir() doesn't pass
        // O_NOFOLLOW, so the starting directory can still be opened while the fault is active.
        const uint64_t open_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        const uint64_t open_inode_flags = O_PATH | O_CLOEXEC | O_NOFOLLOW;
        struct Case {
                const char *name;
                // The middle value 2 selects the third system call argument, which holds the flags
                // for both openat and statx. The full 32-bit mask demands an exact match, so calls
                // with even one other flag go through.
                vxtest::SyscallFault fault;
                unsigned mask;
                RecurseDirFlags flags;
                std::map<std::pair<int, std::string>, int> answers;
                std::vector<Event> expected;
        } cases[] = {
                {"opening directories",
                 {SYS_openat, EACCES, 2, 0xffffffff, open_dir_flags},
                 0,
                 (RecurseDirFlags) 0,
                 {},
                 {{RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE + EACCES, "root/a"},
                  {ENTRY, "root/b"},
                  {ENTRY, "root/c"},
                  {RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE + EACCES, "root/e"}}},
                {"leave at an error event",
                 {SYS_openat, EACCES, 2, 0xffffffff, open_dir_flags},
                 0,
                 (RecurseDirFlags) 0,
                 {{{RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE + EACCES, "root/a"}, RECURSE_DIR_RESULT_LEAVE}},
                 {{RECURSE_DIR_SKIP_OPEN_DIR_ERROR_BASE + EACCES, "root/a"}}},
                {"opening inode descriptors",
                 {SYS_openat, EROFS, 2, 0xffffffff, open_inode_flags},
                 0,
                 RECURSE_DIR_FLAG_INODE_FD,
                 {},
                 {{TOO_DEEP, "root/a"},
                  {RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE + EROFS, "root/b"},
                  {RECURSE_DIR_SKIP_OPEN_INODE_ERROR_BASE + EROFS, "root/c"},
                  {TOO_DEEP, "root/e"}}},
                {"stat of entries",
                 {SYS_statx, EIO, 2, 0xffffffff, AT_SYMLINK_NOFOLLOW},
                 STATX_SIZE,
                 (RecurseDirFlags) 0,
                 {},
                 {{TOO_DEEP, "root/a"},
                  {RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + EIO, "root/b"},
                  {RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + EIO, "root/c"},
                  {TOO_DEEP, "root/e"}}},
                {"a result other than leave or skip ends the walk",
                 {SYS_statx, EIO, 2, 0xffffffff, AT_SYMLINK_NOFOLLOW},
                 STATX_SIZE,
                 (RecurseDirFlags) 0,
                 {{{RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + EIO, "root/b"}, -EIO}},
                 {{TOO_DEEP, "root/a"}, {RECURSE_DIR_SKIP_STAT_INODE_ERROR_BASE + EIO, "root/b"}}},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.name);
                // A seccomp filter lasts as long as its process, so each fault gets a child of its
                // own. What the recorder gathers stays there too, which is why the trace isn't
                // cleared between cases.
                run_in_child([&] {
                        // In the statx cases only lookups by name fail. Opened directories are
                        // queried with other flags, so the too-deep events still arrive with their
                        // data.
                        ASSERT_EQ(vxtest::install_seccomp_faults({c.fault}), 0);
                        rec.answers = c.answers;
                        // No case has more than one answer, so the first one in the map decides
                        // the result: none gives 0, -EIO comes back as it is, and leave is turned
                        // into 0 below.
                        int expected_result = c.answers.empty() ? 0 : c.answers.begin()->second;
                        if (expected_result == RECURSE_DIR_RESULT_LEAVE)
                                expected_result = 0;
                        // The depth limit keeps the statx-free directory opens of the subdirectories out of the way.
                        unsigned depth = c.fault.nr == SYS_openat && c.fault.value == open_dir_flags ? UINT_MAX : 1;
                        EXPECT_EQ(walk(c.mask, depth, c.flags | RECURSE_DIR_FLAG_NO_HIDDEN), expected_result);
                        EXPECT_EQ(rec.trace, c.expected);
                });
        }
}

TEST_F(Walk, MachineryErrorsEndTheWalk) {
        // statx of an opened directory fails: returned, not an event.
        run_in_child([&] {
                // AT_EMPTY_PATH marks a query on a descriptor that is already open, as opposed to
                // the lookups of entries by name.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, EIO, 2, 0xffffffff, AT_EMPTY_PATH}}), 0);
                EXPECT_EQ(walk(STATX_SIZE, UINT_MAX, RECURSE_DIR_FLAG_NO_HIDDEN), -EIO);
                EXPECT_TRUE(rec.trace.empty());
        });
        // Reading a directory fails.
        run_in_child([&] {
                // The fault takes no argument filter, so the very first attempt to list a
                // directory fails.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_getdents64, ENOMEM}}), 0);
                EXPECT_EQ(walk(0, UINT_MAX, RECURSE_DIR_FLAG_TOPLEVEL), -ENOMEM);
                // The starting directory was announced before it was read. After the failure no
                // leave event follows, so a callback can't rely on enter and leave being paired
                // when the walk returns an error.
                EXPECT_EQ(rec.trace, (std::vector<Event>{{ENTER, "root"}}));
        });
}

TEST_F(Walk, AtOpensThePathAndReportsItsErrors) {
        OwnedFd fd = open_dir(t.path());
        // Here the path does two jobs: it is opened relative to the descriptor and it is the
        // prefix of the reported names.
        EXPECT_EQ(recurse_dir_at(fd.get(), "root/a", 0, UINT_MAX, RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_TOPLEVEL,
                                 Recorder::callback, &rec),
                  0);
        EXPECT_EQ(rec.trace, (std::vector<Event>{{ENTER, "root/a"},
                                                 {ENTRY, "root/a/x"},
                                                 {ENTER, "root/a/y"},
                                                 {ENTRY, "root/a/y/z"},
                                                 {LEAVE, "root/a/y"},
                                                 {LEAVE, "root/a"}}));

        rec.trace.clear();
        OwnedFd a = open_dir(root() + "/a");
        // With a null path the descriptor itself is the directory to walk, and the names come
        // without a prefix.
        EXPECT_EQ(recurse_dir_at(a.get(), nullptr, 0, 1, RECURSE_DIR_FLAG_SORT, Recorder::callback, &rec), 0);
        EXPECT_EQ(rec.trace, (std::vector<Event>{{ENTRY, "x"}, {TOO_DEEP, "y"}}));

        // Failing to open the starting directory is the caller's error and is returned; error
        // events are for what is found further down.
        EXPECT_EQ(recurse_dir_at(fd.get(), "missing", 0, 1, (RecurseDirFlags) 0, Recorder::callback, &rec), -ENOENT);
        EXPECT_EQ(recurse_dir_at(fd.get(), "root/b", 0, 1, (RecurseDirFlags) 0, Recorder::callback, &rec), -ENOTDIR);
}

TEST(RecurseDirLog, DebugMessagesOfErrorEvents) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                ASSERT_EQ(mkdir("/tmp/w", 0755), 0);
                ASSERT_EQ(mkdir("/tmp/w/a", 0755), 0);
                write_file("/tmp/w/b", "");
                write_file("/tmp/w/c", "");
                // Collects the texts of the drained records, keeping only priority 7, which is
                // debug in syslog's numbering. A record without a message counts as an empty text.
                auto messages = [&] {
                        std::vector<std::string> v;
                        for (auto &rec : journal.drain())
                                if (rec.get("PRIORITY") == "7")
                                        v.push_back(rec.get("MESSAGE").value_or(""));
                        return v;
                };
                auto contains = [](const std::vector<std::string> &v, const std::string &m) {
                        return std::find(v.begin(), v.end(), m) != v.end();
                };

                Recorder rec;
                // b sorts before c, so c turns into a directory after it was listed as a file and
                // just before the walk looks at it.
                rec.hook = [](const Event &e) {
                        if (e.path == "/tmp/w/b") {
                                ASSERT_EQ(unlink("/tmp/w/c"), 0);
                                ASSERT_EQ(mkdir("/tmp/w/c", 0755), 0);
                        }
                };
                rec.statx_mask = STATX_MODE;
                // The walk counts as successful although an entry went wrong; the log and the
                // error event are the only signs.
                EXPECT_EQ(recurse_dir_at(AT_FDCWD, "/tmp/w", STATX_MODE, 1, RECURSE_DIR_FLAG_SORT, Recorder::callback,
                                         &rec),
                          0);
                auto m = messages();
                // The text ends with the description of EISDIR, the same errno that the error
                // event carries.
                EXPECT_TRUE(contains(m, "Non-directory entry '/tmp/w/c' suddenly became a directory: Is a directory"))
                        << testing::PrintToString(m);
                // c is removed so that the walks below find only the directory a and the file b.
                ASSERT_EQ(rmdir("/tmp/w/c"), 0);

                run_in_child([&] {
                        // Three faults are active together and are told apart by the system call
                        // and its exact flags. Both walks still return 0, so the starting
                        // directory isn't affected.
                        ASSERT_EQ(vxtest::install_seccomp_faults(
                                          {{SYS_openat, EACCES, 2, 0xffffffff,
                                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC},
                                           {SYS_openat, EROFS, 2, 0xffffffff, O_PATH | O_CLOEXEC | O_NOFOLLOW},
                                           {SYS_statx, EIO, 2, 0xffffffff, AT_SYMLINK_NOFOLLOW}}),
                                  0);
                        // Two walks are needed to see the three messages. This one asks for inode
                        // descriptors, so opening a fails as a directory and opening b fails as an
                        // entry.
                        Recorder r1;
                        r1.inode_fd_wanted = true;
                        EXPECT_EQ(recurse_dir_at(AT_FDCWD, "/tmp/w", 0, 1, RECURSE_DIR_FLAG_INODE_FD,
                                                 Recorder::callback, &r1),
                                  0);
                        // Without inode descriptors the walk gets past the open and queries b by
                        // name, which makes the statx fault show.
                        Recorder r2;
                        r2.statx_mask = STATX_SIZE;
                        EXPECT_EQ(recurse_dir_at(AT_FDCWD, "/tmp/w", STATX_SIZE, 1, (RecurseDirFlags) 0,
                                                 Recorder::callback, &r2),
                                  0);
                        auto m2 = messages();
                        // Only presence is checked, so neither the order of the messages nor
                        // further debug output matters.
                        for (const char *expected : {"Failed to open directory '/tmp/w/a': Permission denied",
                                                     "Failed to open directory entry '/tmp/w/b': Read-only file system",
                                                     "Failed to stat directory entry '/tmp/w/b': Input/output error"})
                                EXPECT_TRUE(contains(m2, expected)) << expected << "\n" << testing::PrintToString(m2);
                });
        });
}

TEST(RecurseDirDeathTest, NullCallback) {
        // The callback is the null pointer before the last argument; the check has to fire before
        // the directory is touched.
        EXPECT_DEATH(recurse_dir(AT_FDCWD, nullptr, 0, 1, (RecurseDirFlags) 0, nullptr, nullptr),
                     vxtest::assertion_failed("func"));
}

// ---- mount boundaries ----

TEST(RecurseDirMounts, SameMountSkipsSubmountsAndBindMounts) {
        // The expected traces are the same in both rounds, so the fallback has to reach the same
        // verdict as statx.
        for (bool emulated_statx : {false, true}) {
                SCOPED_TRACE(emulated_statx);
                SandboxOptions opts;
                opts.pid_ns = false;
                run_in_sandbox(opts, [&](Sandbox &) {
                        ASSERT_EQ(mkdir("/tmp/root", 0755), 0);
                        ASSERT_EQ(mkdir("/tmp/root/a", 0755), 0);
                        write_file("/tmp/root/a/file", "");
                        // A mount of another file system, which could already be recognised by its
                        // device number.
                        vxtest::mkdir_mount_tmpfs("/tmp/root/m");
                        write_file("/tmp/root/m/on-tmpfs", "");
                        ASSERT_EQ(mkdir("/tmp/root/z-bind", 0755), 0);
                        // The harder case: the bind mount shows a directory of the same file
                        // system, so the device number equals that of the parent and only a real
                        // test for mounts tells them apart.
                        vxtest::bind_mount_plain("/tmp/root/a", "/tmp/root/z-bind");
                        if (emulated_statx) {
                                // Without statx the mount-root attribute is unknown: the mount test decides.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, ENOSYS}}), 0);
                        }

                        // The walks only read, so both can use the same tree, and under the same
                        // filter where one is installed.
                        for (bool same_mount : {false, true}) {
                                Recorder rec;
                                RecurseDirFlags flags = RECURSE_DIR_FLAG_SORT;
                                if (same_mount)
                                        flags |= RECURSE_DIR_FLAG_SAME_MOUNT;
                                EXPECT_EQ(recurse_dir_at(AT_FDCWD, "/tmp/root", 0, UINT_MAX, flags, Recorder::callback,
                                                         &rec),
                                          0);
                                // A skipped mount yields a single submount event and no leave.
                                // Without the flag the file in a appears twice, the second time
                                // under z-bind.
                                std::vector<Event> expected =
                                        same_mount ? std::vector<Event>{{ENTER, "/tmp/root/a"},
                                                                        {ENTRY, "/tmp/root/a/file"},
                                                                        {LEAVE, "/tmp/root/a"},
                                                                        {SUBMOUNT, "/tmp/root/m"},
                                                                        {SUBMOUNT, "/tmp/root/z-bind"}}
                                                   : std::vector<Event>{{ENTER, "/tmp/root/a"},
                                                                        {ENTRY, "/tmp/root/a/file"},
                                                                        {LEAVE, "/tmp/root/a"},
                                                                        {ENTER, "/tmp/root/m"},
                                                                        {ENTRY, "/tmp/root/m/on-tmpfs"},
                                                                        {LEAVE, "/tmp/root/m"},
                                                                        {ENTER, "/tmp/root/z-bind"},
                                                                        {ENTRY, "/tmp/root/z-bind/file"},
                                                                        {LEAVE, "/tmp/root/z-bind"}};
                                EXPECT_EQ(rec.trace, expected);
                        }
                });
        }
}

// ---- file systems that don't record entry types ----

// Inside a sandbox: an ext4 file system without entry types, on a loop device that goes away with the mount,
// holding d/{f}, g and l -> d.
void mount_typeless_fs(const std::string &image, const std::string &where) {
        vxtest::FsImage img;
        // Without the filetype feature, ext4 doesn't store the type in the directory entry, so a
        // listing yields DT_UNKNOWN. The image is 8 << 20 bytes, or 8 MiB.
        ASSERT_EQ(vxtest::make_fs_image(image, "ext4", 8 << 20, img, "-O ^filetype,^has_journal"), "");
        ASSERT_NO_FATAL_FAILURE(vxtest::mount_fs_image(img, where));
        // Skipping, like a fatal assertion, only returns from the function that does it. Without
        // this check the entries would be created although nothing is mounted.
        if (testing::Test::IsSkipped())
                return;

        ASSERT_EQ(mkdir((where + "/d").c_str(), 0755), 0);
        write_file(where + "/d/f", "");
        write_file(where + "/g", "");
        ASSERT_EQ(symlink("d", (where + "/l").c_str()), 0);
}

TEST(RecurseDirTypeless, TypesFilledInOnlyWhenAsked) {
        SandboxOptions opts;
        opts.pid_ns = false;
        run_in_sandbox(opts, [&](Sandbox &) {
                TempDir t("test-recurse-dir-img");
                std::string mnt = t / "mnt";
                ASSERT_NO_FATAL_FAILURE(mount_typeless_fs(t / "image", mnt));
                // Declared after the TempDir and therefore destroyed before it, so the mount is
                // gone when the directory is removed. MNT_DETACH works even if something still
                // uses the mount.
                ScopeGuard unmount([&] { (void) umount2(mnt.c_str(), MNT_DETACH); });

                // Returns name and type pairs in sorted order. "lost+found" is left out because it
                // comes with the file system and not from the test.
                auto types = [&](RecurseDirFlags flags) {
                        DirEntryArray *raw = nullptr;
                        EXPECT_EQ(readdir_all_at(AT_FDCWD, mnt.c_str(), flags | RECURSE_DIR_FLAG_SORT, &raw), 0);
                        OwnedArray de(raw, free);
                        std::vector<std::pair<std::string, int>> v;
                        // If the read failed, raw is still null and the list stays empty, so the
                        // comparison fails instead of the test crashing.
                        for (size_t i = 0; raw && i < de->n_entries; i++)
                                if (strcmp(de->entries[i]->d_name, "lost+found") != 0)
                                        v.emplace_back(de->entries[i]->d_name, de->entries[i]->d_type);
                        return v;
                };
                using V = std::vector<std::pair<std::string, int>>;
                EXPECT_EQ(types((RecurseDirFlags) 0), (V{{"d", DT_UNKNOWN}, {"g", DT_UNKNOWN}, {"l", DT_UNKNOWN}}));
                // The missing types are looked up without following symlinks, so l is a link
                // although it points to a directory.
                EXPECT_EQ(types(RECURSE_DIR_FLAG_ENSURE_TYPE), (V{{"d", DT_DIR}, {"g", DT_REG}, {"l", DT_LNK}}));

                // Entries that vanish before their type is known are dropped; other lookup failures are returned.
                for (int error : {ENOENT, EIO}) {
                        run_in_child([&] {
                                // The pair of flags is matched exactly, so the fault hits the
                                // lookups that determine an entry's type and leaves other uses of
                                // statx alone.
                                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, error, 2, 0xffffffff,
                                                                           AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT}}),
                                          0);
                                DirEntryArray *raw = nullptr;
                                int r = readdir_all_at(AT_FDCWD, mnt.c_str(), RECURSE_DIR_FLAG_ENSURE_TYPE, &raw);
                                OwnedArray de(raw, free);
                                if (error == EIO) {
                                        EXPECT_EQ(r, -EIO);
                                        // On failure nothing is stored, so the owner above holds
                                        // null and frees nothing.
                                        EXPECT_EQ(raw, nullptr);
                                } else {
                                        ASSERT_EQ(r, 0);
                                        // The lookup fails for each entry, "lost+found" included.
                                        // They are dropped one by one until none is left, and the
                                        // call still succeeds with an allocated, empty array.
                                        EXPECT_EQ(de->n_entries, 0U);
                                }
                        });
                }

                // The walk finds directories by opening them; other entries get a type only when asked for.
                for (bool ensure : {false, true}) {
                        SCOPED_TRACE(ensure);
                        Recorder rec;
                        // Without the flag, files may keep DT_UNKNOWN; check() would otherwise
                        // report a mismatch with the type on disk.
                        rec.unknown_type_ok = !ensure;
                        RecurseDirFlags flags = RECURSE_DIR_FLAG_SORT | RECURSE_DIR_FLAG_NO_HIDDEN;
                        if (ensure)
                                flags |= RECURSE_DIR_FLAG_ENSURE_TYPE;
                        EXPECT_EQ(recurse_dir_at(AT_FDCWD, mnt.c_str(), 0, UINT_MAX, flags, Recorder::callback, &rec),
                                  0);
                        // "lost+found" does appear here: its name has no leading dot, so the
                        // hidden filter keeps it, and being empty it gives just an enter and a
                        // leave.
                        std::vector<Event> expected = {{ENTER, mnt + "/d"},         {ENTRY, mnt + "/d/f"},
                                                       {LEAVE, mnt + "/d"},         {ENTRY, mnt + "/g"},
                                                       {ENTRY, mnt + "/l"},         {ENTER, mnt + "/lost+found"},
                                                       {LEAVE, mnt + "/lost+found"}};
                        EXPECT_EQ(rec.trace, expected);
                        // Only the files g and d/f and the link l depend on the flag. Directories
                        // carry DT_DIR both times, as the walk learned their type by opening them.
                        unsigned char file = ensure ? DT_REG : DT_UNKNOWN;
                        EXPECT_EQ(rec.types, (std::vector<unsigned char>{DT_DIR, file, DT_DIR, file,
                                                                         (unsigned char) (ensure ? DT_LNK : DT_UNKNOWN),
                                                                         DT_DIR, DT_DIR}));
                }
        });
}

} // namespace
