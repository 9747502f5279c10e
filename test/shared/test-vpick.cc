// Version picking on scratch directories: which entry of a ".v" directory wins, the path forms that
// name one, exact versions, type checks, the top-level root and the updating wrapper.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "alloc-util.h"
#include "fd-util.h"
#include "log-capture.h"
#include "poisoned.h"
#include "stat-util.h"
#include "temp-dir.h"
#include "vpick.h"

namespace {

using vxtest::Poisoned;
using vxtest::TempDir;

// Fills scratch directories with versioned names, lets path_pick() choose, and compares the chosen
// path, version, architecture, boot counters and pinned descriptor. Small helpers create the
// entries and translate architecture placeholders, so the same tables work on different machines.
// Results own a path, a version and a descriptor, so they are released through Picked or by an
// explicit pick_result_done(). Failed picks must leave the caller's result alone, and several
// tests preset it to prove that. These flags are the usual mode: architecture and boot counters
// are both read from the name.
constexpr PickFlags kArchAndTries = PICK_MATCH_ARCHITECTURE | PICK_PARSE_TRIES;

// Owns what a successful pick filled in.
struct Picked {
        // Starts out empty so that the destructor is also correct when the pick failed and wrote
        // nothing.
        PickResult r = PICK_RESULT_NULL;
        // Runs on the early return of a failed ASSERT too, so the descriptor is not leaked.
        ~Picked() { pick_result_done(&r); }
};

// Architecture names as this build ranks them: native, secondary, and one that is neither.
std::string native_name() {
        return architecture_to_string(NATIVE_ARCHITECTURE);
}
// Empty when the build has no secondary architecture. Rows that need one test for this and are
// left out.
std::string secondary_name() {
#ifdef SECONDARY_ARCHITECTURE
        return architecture_to_string(SECONDARY_ARCHITECTURE);
#else
        return "";
#endif
}
std::string foreign_name() {
        // On x86-64 this is "arm64", elsewhere "x86-64", so it never equals the native name.
        return NATIVE_ARCHITECTURE == ARCHITECTURE_X86_64 ? "arm64" : "x86-64";
}

// "@N", "@S" and "@F" in a name stand for those three.
std::string expand(std::string s) {
        const std::pair<const char *, std::string> subst[] = {
                {"@N", native_name()}, {"@S", secondary_name()}, {"@F", foreign_name()}};
        for (const auto &[key, value] : subst)
                for (size_t at; (at = s.find(key)) != std::string::npos;)
                        s.replace(at, 2, value);
        return s;
}

// Entries ending in "/" are made directories, the others empty regular files.
void populate(const std::string &dir, const std::vector<std::string> &names) {
        // The parent must exist and the directory must not, so it can be populated only once. A
        // failed ASSERT leaves just this helper, and the calling test goes on.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
        for (const auto &n : names) {
                std::string p = dir + "/" + n;
                if (p.back() == '/')
                        ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p;
                else
                        ASSERT_EQ(close(open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0) << p;
        }
}

// Uses stat(), which follows links, so pass the real file when the expected inode is that of a
// link's target inside another root.
ino_t inode_of(const std::string &p) {
        struct stat st;
        EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
}

TEST(Vpick, NewestRawImageWins) {
        TempDir t("vpick");
        std::string dir = t / "img.raw.v";
        // Versions compare by number, so 10 beats 2 although "2" sorts later as text. other_9.raw
        // has the wrong name in front, and img_11.txt the wrong ending for a raw image.
        populate(dir, {"img_1.raw", "img_2.raw", "img_10.raw", "other_9.raw", "img_11.txt"});

        // The directory itself, and the "___" form inside it, name the same choice.
        for (const std::string &path : {dir, dir + "/", dir + "/img___.raw"})
                for (const PickFilter *f : {&pick_filter_image_raw, &pick_filter_image_any}) {
                        SCOPED_TRACE(path);
                        // Only the "___" form replaces the empty suffix that accepts img_11.txt.
                        if (f == &pick_filter_image_any && path.find("___") == std::string::npos) {
                                // With an empty suffix nothing is cut off the end, so the ending
                                // stays in the version, and 11 beats 10.
                                Picked p;
                                ASSERT_EQ(path_pick(nullptr, AT_FDCWD, path.c_str(), f, kArchAndTries, &p.r), 1);
                                EXPECT_STREQ(p.r.version, "11.txt");
                                continue;
                        }
                        // Declared inside the loop so that each round starts empty and closes its
                        // descriptor before the next.
                        Picked p;
                        ASSERT_EQ(path_pick(nullptr, AT_FDCWD, path.c_str(), f, kArchAndTries, &p.r), 1);
                        // The same path is expected for the forms with and without a trailing "/",
                        // so no doubled slash may appear.
                        EXPECT_EQ(p.r.path, dir + "/img_10.raw");
                        EXPECT_STREQ(p.r.version, "10");
                        EXPECT_EQ(p.r.architecture, _ARCHITECTURE_INVALID);
                        // UINT_MAX means that the name carries no counter, which is different from
                        // a counter of 0.
                        EXPECT_EQ(p.r.tries_left, UINT_MAX);
                        EXPECT_EQ(p.r.tries_done, UINT_MAX);
                        EXPECT_TRUE(S_ISREG(p.r.st.st_mode));
                        EXPECT_EQ(p.r.st.st_ino, inode_of(dir + "/img_10.raw"));
                        struct stat st;
                        // The descriptor and the stat data must describe the same file. If they
                        // came from separate lookups of the name, a replaced file could make them
                        // differ.
                        ASSERT_EQ(fstat(p.r.fd, &st), 0);
                        EXPECT_EQ(st.st_ino, p.r.st.st_ino);
                        // The descriptor only pins the file. It was opened with O_PATH, so a
                        // caller has to reopen it before reading.
                        EXPECT_EQ(fcntl(p.r.fd, F_GETFL) & O_PATH, O_PATH);
                }
}

// Each row is one directory and its expected winner. "img_5+2-1.raw" reads as version 5 with 2
// tries left and 1 done. The comparison goes: exhausted entries last, then version, architecture,
// tries left, tries done and finally the name. So "img_4+3.raw" beats "img_5+0.raw", yet an
// exhausted entry is still chosen when it is the only one.
TEST(Vpick, EntryRanking) {
        const struct {
                // May hold the "@" placeholders, as may winner, version and matched. They are
                // expanded before use.
                std::vector<std::string> entries;
                PickFlags flags;
                // _ARCHITECTURE_INVALID sets no requirement, so native, secondary and unmarked
                // names all qualify.
                Architecture architecture; // of the filter
                const char *winner;        // nullptr: nothing suitable
                const char *version;
                const char *matched; // architecture name, nullptr for none
                // A missing "-" part counts as 0 done once "+" is there. A counter of 4294967295
                // is accepted but reads the same as no counter, while 4294967296 no longer fits
                // and stays in the version.
                unsigned tries_left, tries_done;
        } cases[] = {
                // No tries left loses before versions count; then more left, then fewer done.
                {{"img_5+0.raw", "img_4+3.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_4+3.raw",
                 "4",
                 nullptr,
                 3,
                 0},
                {{"img_5+2-1.raw", "img_5+1.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_5+2-1.raw",
                 "5",
                 nullptr,
                 2,
                 1},
                {{"img_5+2-1.raw", "img_5+2.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_5+2.raw",
                 "5",
                 nullptr,
                 2,
                 0},
                {{"img_5+0.raw", "img_5.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_5.raw",
                 "5",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                {{"img_5+0.raw"}, kArchAndTries, _ARCHITECTURE_INVALID, "img_5+0.raw", "5", nullptr, 0, 0},
                // Without boot counting "+" is part of the version.
                {{"img_5+0.raw", "img_4+3.raw"},
                 PICK_MATCH_ARCHITECTURE,
                 _ARCHITECTURE_INVALID,
                 "img_5+0.raw",
                 "5+0",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                // Tries that are not plain numbers, or too large, stay in the name.
                {{"img_5+4294967296.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_5+4294967296.raw",
                 "5+4294967296",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                {{"img_5+1-.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_5+1-.raw",
                 "5+1-",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                {{"img_5+4294967295-7.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_5+4294967295-7.raw",
                 "5",
                 nullptr,
                 UINT_MAX,
                 7},
                // Native before secondary before none; foreign ones are skipped.
                {{"img_3_@S.raw", "img_3.raw", "img_3_@N.raw", "img_3_@F.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_3_@N.raw",
                 "3",
                 "@N",
                 UINT_MAX,
                 UINT_MAX},
                {{"img_3_@S.raw", "img_3.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_3_@S.raw",
                 "3",
                 "@S",
                 UINT_MAX,
                 UINT_MAX},
                {{"img_3.raw", "img_9_@F.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_3.raw",
                 "3",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                {{"img_9_@F.raw"}, kArchAndTries, _ARCHITECTURE_INVALID, nullptr, nullptr, nullptr, 0, 0},
                // The version counts before the architecture.
                {{"img_4.raw", "img_3_@N.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_4.raw",
                 "4",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                // A required architecture: names without one are skipped.
                {{"img_3.raw"}, kArchAndTries, NATIVE_ARCHITECTURE, nullptr, nullptr, nullptr, 0, 0},
                {{"img_3.raw", "img_2_@N.raw", "img_4_@S.raw"},
                 kArchAndTries,
                 NATIVE_ARCHITECTURE,
                 "img_2_@N.raw",
                 "2",
                 "@N",
                 UINT_MAX,
                 UINT_MAX},
                // Without architecture matching the architecture is part of the version.
                {{"img_3_@N.raw"},
                 PICK_PARSE_TRIES,
                 _ARCHITECTURE_INVALID,
                 "img_3_@N.raw",
                 "3_@N",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                // Text after the last "_" that names no architecture is cut off.
                {{"img_1.2_rc1.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_1.2_rc1.raw",
                 "1.2",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                // Invalid versions are skipped.
                {{"img_.raw", "img_a:b.raw", "img_1.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_1.raw",
                 "1",
                 nullptr,
                 UINT_MAX,
                 UINT_MAX},
                {{"img_.raw", "img_+3.raw"}, kArchAndTries, _ARCHITECTURE_INVALID, nullptr, nullptr, nullptr, 0, 0},
                // Equal in every other respect: the later name.
                {{"img_1+1-0.raw", "img_1+1.raw"},
                 kArchAndTries,
                 _ARCHITECTURE_INVALID,
                 "img_1+1.raw",
                 "1",
                 nullptr,
                 1,
                 0},
                {{}, kArchAndTries, _ARCHITECTURE_INVALID, nullptr, nullptr, nullptr, 0, 0},
        };
        for (const auto &c : cases) {
                std::vector<std::string> entries;
                for (const auto &e : c.entries)
                        entries.push_back(expand(e));
                SCOPED_TRACE(testing::PrintToString(entries));
                if (secondary_name().empty() && testing::PrintToString(c.entries).find("@S") != std::string::npos)
                        continue;

                // A new directory for each row, so entries of earlier rows cannot win.
                TempDir t("vpick");
                std::string dir = t / "img.raw.v";
                populate(dir, entries);
                // A copy, because the architecture is changed below and the original is shared
                // with the other tests.
                PickFilter f = pick_filter_image_raw;
                f.architecture = c.architecture;
                Picked p;
                int r = path_pick(nullptr, AT_FDCWD, dir.c_str(), &f, c.flags, &p.r);
                // Having nothing suitable is 0 and not an error. The result must then be entirely
                // empty, with no leftovers from candidates that were rejected.
                if (!c.winner) {
                        EXPECT_EQ(r, 0);
                        EXPECT_EQ(p.r.path, nullptr);
                        EXPECT_EQ(p.r.fd, -EBADF);
                        EXPECT_EQ(p.r.st.st_mode, static_cast<mode_t>(-1));
                        EXPECT_EQ(p.r.tries_left, UINT_MAX);
                        continue;
                }
                ASSERT_EQ(r, 1);
                // The path keeps the full file name with counters and architecture, while the
                // version is only the part between them.
                EXPECT_EQ(p.r.path, dir + "/" + expand(c.winner));
                EXPECT_EQ(p.r.version, expand(c.version));
                EXPECT_EQ(p.r.architecture,
                          c.matched ? architecture_from_string(expand(c.matched).c_str()) : _ARCHITECTURE_INVALID);
                EXPECT_EQ(p.r.tries_left, c.tries_left);
                EXPECT_EQ(p.r.tries_done, c.tries_done);
        }
}

// Shows which spellings trigger a pick and which are taken literally. Picking needs a ".v"
// directory, either as the last component or as the parent of a "___" name. Other paths are opened
// and type-checked, and come back without a version.
TEST(Vpick, PathForms) {
        TempDir t("vpick");
        // The higher numbers are decoys: foo_7.txt wins only when the suffix is open, bar_9.raw
        // has another name, and foo_3 and foo_4 lack the ".raw" ending.
        populate(t / "foo.v", {"foo_1.raw", "foo_2.raw", "foo_7.txt", "bar_9.raw", "foo_3/", "foo_4/"});
        // The newest entry is a plain file, so "d___/" fails with -ENOTDIR instead of falling back
        // to the directory d_2.
        populate(t / "dirs.v", {"d_1/", "d_2/", "d_3"});
        // This parent does not end in ".v", so the name with "___" is an ordinary file name here.
        populate(t / "foo", {"foo___.raw"});
        populate(t / "plain", {"foo.raw"});
        OwnedFd root{open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(root.get(), 0);
        ASSERT_EQ(close(open((t / "top___.raw").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);

        // A type mask of 0 sets no limit on the inode type, so only the path decides the outcome
        // of these rows.
        const PickFilter any_type = {0, nullptr, nullptr, _ARCHITECTURE_INVALID, nullptr};
        // Asks for block devices only. Joined with a trailing "/", the two demands cannot both be
        // met, and the error names the type that the filter wanted.
        const PickFilter block_only = {INODE_TYPE_MASK(S_IFBLK), nullptr, nullptr, _ARCHITECTURE_INVALID, nullptr};
        const struct {
                const char *path; // below the scratch directory, searched from its top-level descriptor
                const PickFilter *filter;
                int want;
                // Keeps the caller's spelling: "/top___.raw" comes back with its slash and
                // "top___.raw" without one, though both are the same file.
                const char *chosen; // the result's path
                const char *version;
        } cases[] = {
                // The part after "___" is the only suffix: foo_7.txt and the directories don't count.
                {"foo.v/foo___.raw", &any_type, 1, "foo.v/foo_2.raw", "2"},
                // An empty suffix accepts any ending.
                {"foo.v/foo___", &any_type, 1, "foo.v/foo_7.txt", "7.txt"},
                // A trailing "/" wants directories, and says so to a filter that looks for none.
                {"dirs.v/d___/", &any_type, -ENOTDIR, nullptr, nullptr}, // d_3 wins, and is a file
                {"foo.v/foo___/", &pick_filter_image_raw, -EISDIR, nullptr, nullptr},
                {"foo.v/foo___/", &block_only, -ENOTBLK, nullptr, nullptr},
                {"foo.v/foo___/", &pick_filter_image_dir, -ENOTDIR, nullptr, nullptr}, // foo_7.txt is newest
                // Passed through as they are: a parent without ".v", a plain name, a parent without a name.
                {"foo/foo___.raw", &any_type, 1, "foo/foo___.raw", nullptr},
                {"plain/foo.raw", &pick_filter_image_raw, 1, "plain/foo.raw", nullptr},
                {"/top___.raw", &any_type, 1, "/top___.raw", nullptr},
                {"top___.raw", &any_type, 1, "top___.raw", nullptr},
                {"/", &pick_filter_image_dir, 1, "/", nullptr},
                {"plain/missing.raw", &any_type, -ENOENT, nullptr, nullptr},
                {"plain/foo.raw", &pick_filter_image_dir, -ENOTDIR, nullptr, nullptr},
                {"missing.v", &pick_filter_image_raw, -ENOENT, nullptr, nullptr},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                // Filled with a known pattern, unlike Picked, so that a write on a failing path
                // can be seen.
                Poisoned<PickResult> p;
                int r = path_pick(nullptr, root.get(), c.path, c.filter, kArchAndTries, p.put());
                EXPECT_EQ(r, c.want);
                if (r < 0) {
                        // On failure the pattern is still in place, so the result must not be
                        // passed to pick_result_done(). The loop goes on before it gets there.
                        EXPECT_TRUE(p.untouched());
                        continue;
                }
                // From here the result is an ordinary one and has to be released by hand at the
                // end of the round.
                PickResult res = p.take();
                // EXPECT_STREQ takes null pointers and treats two of them as equal, which the rows
                // without a version rely on.
                EXPECT_STREQ(res.path, c.chosen);
                EXPECT_STREQ(res.version, c.version);
                pick_result_done(&res);
        }

        // The directories of "foo___/" on their own.
        populate(t / "only.v", {"x_1/", "x_2/", "y_5/"});
        Picked p;
        // y_5 has the higher number but not the requested name, so x_2 wins. The trailing "/" asks
        // for a directory and does not appear in the result.
        ASSERT_EQ(path_pick(nullptr, root.get(), "only.v/x___/", &pick_filter_image_any, kArchAndTries, &p.r), 1);
        EXPECT_STREQ(p.r.path, "only.v/x_2");
        EXPECT_TRUE(S_ISDIR(p.r.st.st_mode));
}

// With a fixed version and no boot counting, the file name follows from the parts: version "2"
// gives img_2.raw, plus the architecture when one is asked for. With counting, the name may carry
// unknown counters, so the entries have to be searched.
TEST(Vpick, ExactVersion) {
        TempDir t("vpick");
        std::string dir = t / "img.raw.v";
        // img_4.raw is a directory, which gives the exact lookup something of the right name and
        // the wrong type.
        populate(dir, {"img_2.raw", "img_3.raw", expand("img_2_@N.raw"), "img_4.raw/"});
        // The suffix list ends with a null pointer.
        const char *raw[] = {".raw", nullptr};

        const struct {
                const char *version;
                PickFlags flags;
                // A requirement, not a preference: version 3 for the native architecture gives 0,
                // although img_3.raw without an architecture is there.
                Architecture architecture;
                int want;
                const char *chosen;
                // Has a default so that only the rows whose winner names an architecture need to
                // spell it out.
                Architecture matched = _ARCHITECTURE_INVALID;
        } cases[] = {
                {"2", PickFlags(0), _ARCHITECTURE_INVALID, 1, "img_2.raw"},
                {"2", PICK_MATCH_ARCHITECTURE, NATIVE_ARCHITECTURE, 1, "img_2_@N.raw", NATIVE_ARCHITECTURE},
                // Missing is no error.
                {"7", PickFlags(0), _ARCHITECTURE_INVALID, 0, nullptr},
                {"3", PICK_MATCH_ARCHITECTURE, NATIVE_ARCHITECTURE, 0, nullptr},
                // The exact name is opened and type-checked like any winner.
                {"4", PickFlags(0), _ARCHITECTURE_INVALID, -EISDIR, nullptr},
                // A version that would make the name a path is refused, not followed.
                {"../img_2", PickFlags(0), _ARCHITECTURE_INVALID, -EINVAL, nullptr},
                // With boot counting the directory is read, and the exact version still filters.
                {"2", kArchAndTries, _ARCHITECTURE_INVALID, 1, "img_2_@N.raw", NATIVE_ARCHITECTURE},
                {"7", kArchAndTries, _ARCHITECTURE_INVALID, 0, nullptr},
        };
        for (const auto &c : cases) {
                // The flags are part of the trace because versions 2 and 7 occur in more than one
                // row.
                SCOPED_TRACE(std::string(c.version) + " flags " + std::to_string(c.flags));
                // The filter field is not const, hence the cast. The filter only borrows the list
                // and the version, and both outlive the call.
                PickFilter f = {INODE_TYPE_MASK(S_IFREG), nullptr, c.version, c.architecture, const_cast<char **>(raw)};
                Picked p;
                EXPECT_EQ(path_pick(nullptr, AT_FDCWD, dir.c_str(), &f, c.flags, &p.r), c.want);
                // For negative results there is nothing further to compare, so those rows check
                // the return value only.
                if (c.want == 1) {
                        EXPECT_EQ(p.r.path, dir + "/" + expand(c.chosen));
                        EXPECT_STREQ(p.r.version, c.version);
                        EXPECT_EQ(p.r.architecture, c.matched);
                } else if (c.want == 0) {
                        EXPECT_EQ(p.r.path, nullptr);
                        EXPECT_EQ(p.r.fd, -EBADF);
                }
        }
}

// Ranking looks at names alone, and the type is checked on the winner afterwards. img_9.raw is a
// directory, so the pick fails with -EISDIR and does not fall back to the usable img_8.raw.
TEST(Vpick, WrongTypeWinnerFailsPinning) {
        TempDir t("vpick");
        std::string dir = t / "img.raw.v";
        populate(dir, {"img_8.raw", "img_9.raw/"});
        Poisoned<PickResult> p;
        EXPECT_EQ(path_pick(nullptr, AT_FDCWD, dir.c_str(), &pick_filter_image_raw, kArchAndTries, p.put()), -EISDIR);
        EXPECT_TRUE(p.untouched());
}

TEST(Vpick, StaysBelowTopLevel) {
        TempDir t("vpick");
        std::string root = t / "root";
        populate(root, {"payload.raw", "real.raw.v/"});
        // The entry starts with "link" although its directory is called real.raw.v: the name to
        // look for comes from the path the caller gives, here /link.raw.v.
        ASSERT_EQ(close(open((root + "/real.raw.v/link_1.raw").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)), 0);
        populate(root + "/img.raw.v", {});
        // An absolute link in an entry, and a linked ".v" directory, resolve inside the root, not on the host.
        ASSERT_EQ(symlink("/payload.raw", (root + "/img.raw.v/img_2.raw").c_str()), 0);
        ASSERT_EQ(symlink("/real.raw.v", (root + "/link.raw.v").c_str()), 0);
        // The root is passed both as a path and as this descriptor, and the two must name the same
        // directory.
        OwnedFd fd{open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        ASSERT_GE(fd.get(), 0);

        Picked p;
        ASSERT_EQ(path_pick(root.c_str(), fd.get(), "/img.raw.v", &pick_filter_image_raw, kArchAndTries, &p.r), 1);
        // Without PICK_RESOLVE_PATH the path names the link itself, while the stat data checked
        // next is that of its target.
        EXPECT_STREQ(p.r.path, "/img.raw.v/img_2.raw");
        EXPECT_EQ(p.r.st.st_ino, inode_of(root + "/payload.raw"));
        EXPECT_STREQ(p.r.version, "2");

        // Resolving gives the real path, below the root.
        Picked q;
        ASSERT_EQ(path_pick(root.c_str(), fd.get(), "/link.raw.v", &pick_filter_image_raw,
                            kArchAndTries | PICK_RESOLVE_PATH, &q.r),
                  1);
        // The resolved form has the linked directory replaced by the real one, and it is relative
        // to the root, with no leading "/".
        EXPECT_STREQ(q.r.path, "real.raw.v/link_1.raw");
        EXPECT_EQ(q.r.st.st_ino, inode_of(root + "/real.raw.v/link_1.raw"));
}

// The wrapper replaces the caller's path by the chosen one and logs what it did. It treats two
// outcomes the other way round from path_pick(): a missing path is 0 here and -ENOENT there, and a
// directory without a match is -ENOENT here and 0 there.
TEST(Vpick, UpdateWarn) {
        TempDir t("vpick");
        std::string dir = t / "img.raw.v";
        populate(dir, {"img_1.raw", "img_3.raw"});
        // Not empty on disk: other_1.raw exists, but its name does not match "empty".
        populate(t / "empty.raw.v", {"other_1.raw"});
        // The only candidate is a directory, which a raw image filter refuses.
        populate(t / "bad.raw.v", {"bad_1.raw/"});

        {
                // Must be a heap string, since the wrapper puts another string in its place and
                // OwnedStr releases whichever is held at the end.
                OwnedStr path{strdup(dir.c_str())};
                Picked p;
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(path_pick_update_warn(inout(path), &pick_filter_image_raw, kArchAndTries, &p.r), 1);
                });
                EXPECT_EQ(path.get(), dir + "/img_3.raw");
                // Equal in content but two separate strings: path and p each release their own.
                EXPECT_STREQ(p.r.path, path.get());
                EXPECT_STREQ(p.r.version, "3");
                EXPECT_GE(p.r.fd, 0);
                EXPECT_LOGGED(log, "to file '" + dir + "/img_3.raw' as version '3'");
        }
        {
                // Without an out result it is released inside.
                OwnedStr path{strdup(dir.c_str())};
                EXPECT_EQ(path_pick_update_warn(inout(path), &pick_filter_image_raw, kArchAndTries, nullptr), 1);
                EXPECT_EQ(path.get(), dir + "/img_3.raw");
        }
        const struct {
                std::string path;
                int want;
                const char *logged;
        } cases[] = {
                {t / "missing.raw.v", 0, "doesn't exist, leaving as is"},
                {t / "empty.raw.v", -ENOENT, "No matching entries in versioned directory"},
                {t / "bad.raw.v", -EISDIR, "Failed to pick version on path"},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.path);
                OwnedStr path{strdup(c.path.c_str())};
                Picked p;
                // An arbitrary number that no open file is expected to have. It is only compared
                // and never used as a descriptor.
                p.r.fd = 12345; // emptied on 0, left alone on failure
                std::string log = vxtest::capture_log([&] {
                        EXPECT_EQ(path_pick_update_warn(inout(path), &pick_filter_image_raw, kArchAndTries, &p.r),
                                  c.want);
                });
                // The path stays as it was in these three rows, whether the wrapper returned 0 or
                // an error.
                EXPECT_EQ(path.get(), c.path);
                EXPECT_EQ(p.r.fd, c.want == 0 ? -EBADF : 12345);
                // Has to happen before p goes out of scope, or its destructor would act on the
                // made-up descriptor number.
                p.r.fd = -EBADF;
                EXPECT_LOGGED(log, c.logged);
        }
}

TEST(Vpick, ResultDoneLeavesEmptyResult) {
        TempDir t("vpick");
        populate(t / "img.raw.v", {"img_1.raw"});
        // A bare result instead of Picked, because the release itself is under test and the fields
        // are read after it.
        PickResult r = PICK_RESULT_NULL;
        ASSERT_EQ(path_pick(nullptr, AT_FDCWD, (t / "img.raw.v").c_str(), &pick_filter_image_raw, kArchAndTries, &r),
                  1);
        pick_result_done(&r);
        // The checks from here on go through the fields one by one. The descriptor must be
        // negative and the pointers null, or a second release would free or close something that
        // is no longer owned.
        EXPECT_EQ(r.path, nullptr);
        EXPECT_EQ(r.version, nullptr);
        EXPECT_EQ(r.fd, -EBADF);
        // The mode is all ones when there is no stat data, so it cannot be taken for a real file
        // type.
        EXPECT_EQ(r.st.st_mode, static_cast<mode_t>(-1));
        EXPECT_EQ(r.st.st_ino, 0u);
        EXPECT_EQ(r.architecture, _ARCHITECTURE_INVALID);
        EXPECT_EQ(r.tries_left, UINT_MAX);
        EXPECT_EQ(r.tries_done, UINT_MAX);
        pick_result_done(&r); // twice is harmless
}

} // namespace
