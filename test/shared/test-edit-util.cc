// Editing files through temporary copies, with a fake editor that records its arguments and what it
// was given, then edits the files with a shell command; the files live in a scratch directory.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "edit-util.h"
#include "files.h"
#include "log-capture.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

// With these set in the context, only the text between the two lines is kept from an edit. A
// context without them takes the whole file.
constexpr char kStart[] = "### Edit below";
constexpr char kEnd[] = "### Edit above";

// The fake editor: writes its name and arguments, one per line, to $RECORD; for each file argument,
// appends the file's mode and a copy of it to $SNAPSHOT, then runs $EDIT on it.
constexpr char kFakeEditor[] = "#!/bin/sh\n"
                               "printf '%s\\n' \"$0\" \"$@\" >\"$RECORD\"\n"
                               "for f; do\n"
                               "  case \"$f\" in +*) continue;; esac\n"
                               "  { stat -c %a \"$f\"; cat \"$f\"; echo '<eof>'; } >>\"$SNAPSHOT\"\n"
                               "  [ -z \"$EDIT\" ] || sh -c \"$EDIT\" sh \"$f\" || exit 1\n"
                               "done\n";

// The edit runs in a child process, so results come back through files: the record and the
// snapshot written by the fake editor, and the targets themselves.
class EditFiles : public ::testing::Test {
      protected:
        EditFiles() : dir_("vx-edit") {
                vxtest::make_dirs(dir_ / "bin");
                // The script is started as a program, hence the executable mode. Its full path is
                // kept because it must turn up again as the first recorded word.
                editor_ = dir_.file("bin/fake-editor", kFakeEditor, 0755);
        }

        // Runs fn in a child with the fake editor as $EDITOR and the edit command given.
        void with_editor(const char *edit, const std::function<void()> &fn) {
                vxtest::run_in_child([&] {
                        // All three variables are cleared first: one inherited from the
                        // developer's shell could take precedence over $EDITOR and start a real
                        // editor.
                        for (const char *n : {"VEXMORA_EDITOR", "EDITOR", "VISUAL"})
                                unsetenv(n);
                        setenv("EDITOR", editor_.c_str(), 1);
                        setenv("RECORD", (dir_ / "record").c_str(), 1);
                        setenv("SNAPSHOT", (dir_ / "snapshot").c_str(), 1);
                        // The script checks $EDIT before using it, so a null command stands for an
                        // editor that is closed without a change.
                        if (edit)
                                setenv("EDIT", edit, 1);
                        fn();
                });
        }

        // The record is overwritten by each editor run, while the snapshot grows with each file
        // and each run. A test that runs the editor repeatedly has to delete the snapshot in
        // between.
        std::string record() { return vxtest::read_file(dir_ / "record"); }
        std::string snapshot() { return vxtest::read_file(dir_ / "snapshot"); }

        vxtest::TempDir dir_;
        std::string editor_;
};

// Starts from a zeroed context and cleans it up on leaving the scope, also when a fatal assertion
// returns early.
struct Context : EditFileContext {
        Context() : EditFileContext{} {}
        // This may be the second cleanup of the same context, as one test calls it by hand, so the
        // function has to cope with a context it has already emptied.
        ~Context() { edit_file_context_done(this); }
};

int add(EditFileContext *c, const std::string &path, const char *base = nullptr,
        std::vector<std::string> comments = {}) {
        // These pointers lead into the by-value comments parameter, which is gone once this helper
        // returns. The context must not depend on them after the call.
        std::vector<char *> v;
        for (auto &s : comments)
                v.push_back(s.data());
        // The list needs a terminating null. An empty set of comments is passed as a null list,
        // not as a list with no entries.
        v.push_back(nullptr);
        return edit_files_add(c, path.c_str(), base, comments.empty() ? nullptr : v.data());
}

// Adding returns 1 for a new path and 0 for one already there, so a repeated path is neither an
// error nor a second entry.
TEST_F(EditFiles, AddOnce) {
        Context c;
        EXPECT_EQ(add(&c, dir_ / "a.conf"), 1);
        EXPECT_EQ(add(&c, dir_ / "./a.conf"), 0) << "the same path";
        EXPECT_EQ(add(&c, dir_ / "b.conf"), 1);
        EXPECT_EQ(c.n_files, 2u);
        EXPECT_TRUE(edit_files_contains(&c, (dir_ / "a.conf").c_str()));
        // The lookup, like the add, compares paths in simplified form: a doubled slash or a "./"
        // makes no difference.
        EXPECT_TRUE(edit_files_contains(&c, (dir_.path() + "//b.conf").c_str()));
        EXPECT_FALSE(edit_files_contains(&c, (dir_ / "c.conf").c_str()));
        // Adding alone prepares nothing on disk: there is no temporary file yet, and the cursor
        // line is the first.
        EXPECT_EQ(c.files[0].line, 1u);
        EXPECT_EQ(c.files[0].temp, nullptr);
}

TEST_F(EditFiles, NoFiles) {
        Context c;
        // An empty context is reported as an error, so a caller cannot take it for a successful
        // edit.
        EXPECT_EQ(do_edit_files_and_install(&c), -ENOENT);
}

// The layout with markers and comment files, and what is kept of the edit.
TEST_F(EditFiles, MarkersAndComments) {
        // The unit.d directory is missing at this point, so the run has to create it for the
        // target.
        std::string target = dir_ / "unit.d/override.conf", vendor = dir_.file("unit.service", "[Service]\nA=1\n");
        // Untidy comment files on purpose: blank lines and indentation around the text are
        // stripped before each line gets its "# ", and a file of nothing but white space leaves
        // just its header.
        std::string other = dir_.file("other.conf", "\n  [Unit]\nB=2\n\n"), blank = dir_.file("blank.conf", " \n\n");
        with_editor("sed -i 's/^C=3$/C=4/' \"$1\"", [&] {
                Context c;
                c.marker_start = kStart;
                c.marker_end = kEnd;
                // The seed has no final newline, yet the layout must still place the blank line
                // and the end marker on lines of their own.
                vxtest::write_file(dir_ / "seed", "[Service]\nC=3");
                // The target is also in its own comment list and must be skipped there, or its
                // text would appear twice.
                ASSERT_EQ(add(&c, target, (dir_ / "seed").c_str(), {target, vendor, other, blank}), 1);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(do_edit_files_and_install(&c), 0); });
                EXPECT_LOGGED(log, "Successfully installed edited file '" + target + "'.");
                EXPECT_EQ(c.files[0].line, 4u);
                EXPECT_EQ(c.files[0].temp, nullptr) << "moved into place";
        });
        // The leading 644 is the mode of the temporary file. The vendor and other files follow the
        // end marker as comments, so whatever they hold is dropped on install.
        EXPECT_EQ(snapshot(), "644\n### Editing " + target + "\n" + kStart + "\n\n[Service]\nC=3\n\n" + kEnd +
                                      "\n\n\n### " + vendor + "\n# [Service]\n# A=1\n\n### " + other +
                                      "\n# [Unit]\n# B=2\n\n### " + blank + "<eof>\n")
                << "the base file starts a new target; the target itself is no comment";
        // Only the staging area remains, without the blank lines that padded it and with one final
        // newline.
        EXPECT_EQ(vxtest::read_file(target), "[Service]\nC=4\n");
        EXPECT_EQ(vxtest::mode_of(target), 0644u);
        EXPECT_EQ(vxtest::entries(dir_ / "unit.d"), std::vector<std::string>{"override.conf"})
                << "no temporary file left";
}

// A null logged text skips only the message check. The warning about changes outside the staging
// area is checked in each case, both for being there and for being absent.
struct InstallCase {
        const char *name;
        const char *edit;
        const char *result; // NULL: the target is not written
        const char *logged;
        bool outside_warning;
};

TEST_F(EditFiles, WhatIsKept) {
        // The sed commands act on the temporary copy. "trimmed" blanks the first line and pads the
        // second, leaving "A=1" after stripping; "only below the end" empties the staging area and
        // adds X=1 after the end marker, which is not kept.
        const InstallCase cases[] = {
                {"unchanged", nullptr, "[Service]\nA=1\n", "Successfully installed", false},
                {"trimmed", "sed -i 's/^\\[Service\\]$//;s/^A=1$/  A=1  /' \"$1\"", "A=1\n", "Successfully installed",
                 false},
                {"emptied", "sed -i '/^A=1$/d;/^\\[Service\\]$/d' \"$1\"", nullptr,
                 ": after editing, new contents are empty, not writing file.", false},
                {"only below the end", "sed -i '/^A=1$/d;/^\\[Service\\]$/d;/^### Edit above$/a X=1' \"$1\"", nullptr,
                 "Found modifications outside of the staging area, which would be discarded.", true},
                {"start marker removed", "sed -i '/^### Edit below$/d' \"$1\"", nullptr, nullptr, false},
                {"end marker removed", "sed -i '/^### Edit above$/d;$a Y=2' \"$1\"", nullptr, nullptr, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Every case begins with the same target text, whatever the case before installed.
                std::string target = dir_.file("t.conf", "[Service]\nA=1\n");
                with_editor(c.edit, [&] {
                        Context ctx;
                        ctx.marker_start = kStart;
                        ctx.marker_end = kEnd;
                        // The comment file does not exist yet when it is named; it is written on
                        // the next line. Adding accepts the path, and the content is needed only
                        // when the edit begins.
                        ASSERT_EQ(add(&ctx, target, nullptr, {dir_ / "none-needed"}), 1);
                        vxtest::write_file(dir_ / "none-needed", "");
                        std::string log = vxtest::capture_log([&] { EXPECT_EQ(do_edit_files_and_install(&ctx), 0); });
                        if (c.logged) {
                                EXPECT_LOGGED(log, c.logged);
                        }
                        EXPECT_EQ(log.find("outside of the staging area") != std::string::npos, c.outside_warning)
                                << log;
                });
                std::string got = vxtest::read_file(target);
                if (c.result) {
                        EXPECT_EQ(got, c.result);
                } else if (std::string(c.name) == "start marker removed") {
                        // Kept from the top, up to the end marker: the header comes along.
                        EXPECT_EQ(got, "### Editing " + target + "\n\n[Service]\nA=1\n");
                } else if (std::string(c.name) == "end marker removed") {
                        // Without the end marker everything after the start marker is kept. The
                        // layout has one blank line above that marker and two below it, hence
                        // three in a row before the header of the comment file.
                        EXPECT_TRUE(got.starts_with("[Service]\nA=1\n\n\n\n### ")) << got;
                        // Y=2 was appended as the last line of the file, so its presence shows
                        // that the text is kept to the very end, comments included.
                        EXPECT_TRUE(got.ends_with("Y=2\n")) << got;
                } else {
                        EXPECT_EQ(got, "[Service]\nA=1\n") << "left alone";
                }
        }
}

TEST_F(EditFiles, LineArgumentOnlyWithOneFile) {
        std::string a = dir_.file("a.conf", "A=1\n"), b = dir_.file("b.conf", "B=1\n"), note = dir_.file("n", "x");
        const struct {
                const char *name;
                std::vector<std::string> files;
                bool markers;
                // Whether a "+N" argument is expected. It also serves as a number below: true adds
                // one to the argument count and shifts the index of the file arguments.
                bool line;
        } cases[] = {
                {"one file with comments", {a}, true, true},
                {"two files with comments", {a, b}, true, false},
                {"one plain file", {a}, false, false},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                with_editor(nullptr, [&] {
                        Context ctx;
                        if (c.markers) {
                                ctx.marker_start = kStart;
                                ctx.marker_end = kEnd;
                        }
                        for (const auto &f : c.files)
                                ASSERT_EQ(add(&ctx, f, nullptr,
                                              c.markers ? std::vector<std::string>{note} : std::vector<std::string>{}),
                                          1);
                        EXPECT_EQ(do_edit_files_and_install(&ctx), 0);
                });
                std::vector<std::string> argv;
                std::string r = record();
                // Splits the record at each newline; the first word is the script's own path, the
                // rest its arguments.
                for (size_t p = 0, n; (n = r.find('\n', p)) != std::string::npos; p = n + 1)
                        argv.push_back(r.substr(p, n - p));
                // One file with comments gives 1 + 1 + 1 = 3 words, two files give 1 + 2 + 0 = 3,
                // and the plain file gives 2.
                ASSERT_EQ(argv.size(), 1 + c.files.size() + c.line) << r;
                EXPECT_EQ(argv[0], editor_);
                if (c.line) {
                        EXPECT_EQ(argv[1], "+4");
                }
                for (size_t i = 0; i < c.files.size(); i++) {
                        std::string temp = argv[1 + c.line + i];
                        std::string dir = c.files[i].substr(0, c.files[i].rfind('/') + 1);
                        // The copy sits in its target's own directory and so on the same file
                        // system, which lets it be moved over the target by a rename.
                        EXPECT_TRUE(temp.starts_with(dir + ".#")) << "next to its target, hidden: " << temp;
                }
        }
}

// Which program runs for which settings: $VEXMORA_EDITOR, $EDITOR, $VISUAL, then the fallback names on $PATH.
TEST_F(EditFiles, EditorChoice) {
        std::string bin = dir_ / "fallbacks";
        const struct {
                const char *name;
                // In these values and in the expected record, "@" stands for the fake editor's
                // path, known only at run time. A null pointer means the variable is unset, which
                // differs from set but empty.
                const char *vexmora_editor, *editor, *visual;
                std::vector<std::string> installed; // fallback names on $PATH
                // Words are split at white space alone: "@ 'a b'" is expected as the script, then
                // 'a and b' with the quotes still in them. A value without "@" is a fallback name,
                // later prefixed with its directory.
                std::string ran;                    // "" when no editor ran
        } cases[] = {
                {"VEXMORA_EDITOR first", "@ --wait", "/nonexistent", nullptr, {}, "@\n--wait\n"},
                {"empty VEXMORA_EDITOR skipped", "", "@ 'a b'", nullptr, {}, "@\n'a\nb'\n"},
                {"VISUAL last", nullptr, nullptr, "@", {}, "@\n"},
                {"missing editor falls back in order",
                 nullptr,
                 "/nonexistent",
                 nullptr,
                 {"vi", "vim", "nano"},
                 "nano\n"},
                {"editor first", nullptr, nullptr, nullptr, {"nano", "editor", "vi"}, "editor\n"},
                {"vim before vi", nullptr, nullptr, nullptr, {"vi", "vim"}, "vim\n"},
                {"vi last", nullptr, nullptr, nullptr, {"vi"}, "vi\n"},
                {"none at all", nullptr, "/nonexistent", nullptr, {}, ""},
        };
        std::string a = dir_.file("a.conf", "A=1\n");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                // Cleared for each case, or a fallback installed for an earlier one, such as nano,
                // could still be found and run.
                std::filesystem::remove_all(bin);
                vxtest::make_dirs(bin);
                // Each fallback is a copy of the fake editor under another name; the path it
                // records for itself tells which was chosen. The old record goes too, so that one
                // found afterwards is from this case.
                for (const auto &n : c.installed)
                        vxtest::write_file(bin + "/" + n, std::string(kFakeEditor), 0755);
                (void) unlink((dir_ / "record").c_str());
                auto subst = [&](const char *v) -> std::string {
                        std::string s = v;
                        if (size_t at = s.find('@'); at != std::string::npos)
                                s.replace(at, 1, editor_);
                        return s;
                };
                vxtest::run_in_child([&] {
                        const std::pair<const char *, const char *> vars[] = {
                                {"VEXMORA_EDITOR", c.vexmora_editor}, {"EDITOR", c.editor}, {"VISUAL", c.visual}};
                        for (auto [n, v] : vars)
                                if (v)
                                        setenv(n, subst(v).c_str(), 1);
                                else
                                        unsetenv(n);
                        // Only the fallback directory is searched, so an editor installed on the
                        // machine cannot be chosen. The commands stat and cat are out of reach as
                        // well, but the script ignores their failure and has written its record by
                        // then.
                        setenv("PATH", bin.c_str(), 1);
                        setenv("RECORD", (dir_ / "record").c_str(), 1);
                        // The snapshot is of no use in this test and is thrown away.
                        setenv("SNAPSHOT", "/dev/null", 1);
                        Context ctx;
                        ASSERT_EQ(add(&ctx, a), 1);
                        int r = 0;
                        std::string log = vxtest::capture_log([&] { r = do_edit_files_and_install(&ctx); });
                        if (c.ran.empty()) {
                                // With no editor to start, the run fails with an error of its own
                                // and a message that names the variables to set.
                                EXPECT_EQ(r, -EPROTO);
                                EXPECT_LOGGED(log, "Cannot edit files, no editor available. Please set either "
                                                   "$VEXMORA_EDITOR, $EDITOR or $VISUAL.");
                        } else {
                                EXPECT_EQ(r, 0) << log;
                        }
                });
                if (c.ran.empty()) {
                        EXPECT_FALSE(vxtest::exists(dir_ / "record"));
                        continue;
                }
                std::string r = record();
                std::string expected = c.ran;
                if (size_t at = expected.find('@'); at != std::string::npos)
                        expected.replace(at, 1, editor_);
                else
                        expected = bin + "/" + expected; // found on $PATH
                // Only the start is compared, since the last line is the temporary file, whose
                // name is not known here.
                EXPECT_TRUE(r.starts_with(expected)) << r;
                // Each word ends in a newline: "@" and "--wait" make two and the file a third. A
                // surplus argument would pass the comparison of the start but not this count.
                EXPECT_EQ(std::count(r.begin(), r.end(), '\n'), std::count(expected.begin(), expected.end(), '\n') + 1)
                        << "the words, then the file: " << r;
        }
}

TEST_F(EditFiles, FailingEditorInstallsNothing) {
        vxtest::make_dirs(dir_ / "sub");
        std::string a = dir_.file("sub/a.conf", "A=1\n");
        // The file is changed before the exit status tells of failure, so the test shows that the
        // status decides, not the content. The script also stops at this first file.
        with_editor("echo B=2 >\"$1\"; exit 3", [&] {
                Context ctx;
                // Asks the cleanup to remove the parent directories as well, which can work only
                // for those that are empty by then.
                ctx.remove_parent = true;
                ASSERT_EQ(add(&ctx, a), 1);
                // The directory of this second target does not exist and is made during the run,
                // although the file itself is never installed.
                ASSERT_EQ(add(&ctx, dir_ / "empty/new.conf"), 1);
                EXPECT_EQ(do_edit_files_and_install(&ctx), -EPROTO);
                ASSERT_NE(ctx.files[0].temp, nullptr);
                // A copy of the path is needed, because the cleanup below resets the context that
                // holds it.
                std::string temp = ctx.files[0].temp;
                EXPECT_TRUE(vxtest::exists(temp));
                // Called by hand so that its effect can be checked while the context is still in
                // scope. A failed run leaves the temporary files in place until this point.
                edit_file_context_done(&ctx);
                EXPECT_FALSE(vxtest::exists(temp)) << "removed when the context is done";
                EXPECT_EQ(ctx.n_files, 0u);
                EXPECT_EQ(ctx.files, nullptr);
        });
        EXPECT_EQ(vxtest::read_file(a), "A=1\n");
        EXPECT_TRUE(vxtest::exists(dir_ / "sub")) << "not empty";
        // The two directories differ in what they hold: sub still has a.conf and stays, empty has
        // nothing left and goes.
        EXPECT_FALSE(vxtest::exists(dir_ / "empty")) << "made for the edit, removed again";
}

TEST_F(EditFiles, PreferBase) {
        std::string target = dir_.file("t.conf", "T=1\n"), base = dir_.file("base.conf", "B=1\n");
        // Both the target and the base exist, so the snapshot shows which one the copy was made
        // from: the target by default, the base when it is preferred.
        for (bool prefer : {false, true}) {
                SCOPED_TRACE(prefer);
                (void) unlink((dir_ / "snapshot").c_str());
                with_editor(nullptr, [&] {
                        Context ctx;
                        ctx.prefer_base = prefer;
                        ASSERT_EQ(add(&ctx, target, base.c_str()), 1);
                        EXPECT_EQ(do_edit_files_and_install(&ctx), 0);
                });
                EXPECT_EQ(snapshot(), prefer ? "644\nB=1\n<eof>\n" : "644\nT=1\n<eof>\n");
                // An edit without changes is still installed, so the target is reset to its first
                // text after each round.
                vxtest::write_file(target, "T=1\n");
        }
}

// A private drop-in (a credential, say) stays private and keeps its owner, while it is edited too.
TEST_F(EditFiles, KeepsModeAndOwner) {
        if (geteuid() != 0)
                GTEST_SKIP() << "changing owners needs root";
        // The two files have different modes, so a fixed mode for the copies could match one of
        // them at most.
        std::string secret = dir_.file("secret.conf", "[Service]\nSetCredential=pw:hunter2\n", 0600);
        ASSERT_EQ(chown(secret.c_str(), 65534, 65534), 0);
        std::string open = dir_.file("open.conf", "A=1\n", 0640);
        // One command serves both files: each substitution matches in just one of them.
        with_editor("sed -i 's/hunter2/swordfish/;s/A=1/A=2/' \"$1\"", [&] {
                Context ctx;
                ASSERT_EQ(add(&ctx, secret), 1);
                ASSERT_EQ(add(&ctx, open), 1);
                EXPECT_EQ(do_edit_files_and_install(&ctx), 0);
        });
        // The script takes the mode of the file it is given, so this checks the temporary copy
        // during the edit, when the text could otherwise be read by others. The second entry
        // starts after the first "<eof>".
        EXPECT_TRUE(snapshot().starts_with("600\n[Service]\n")) << "private while edited: " << snapshot();
        EXPECT_NE(snapshot().find("<eof>\n640\n"), std::string::npos) << snapshot();
        EXPECT_EQ(vxtest::read_file(secret), "[Service]\nSetCredential=pw:swordfish\n");
        struct stat st;
        ASSERT_EQ(stat(secret.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(vxtest::mode_of(open), 0640u);
}

TEST_F(EditFiles, FromStdinToThreeTargets) {
        if (geteuid() != 0)
                GTEST_SKIP() << "changing owners needs root";
        // Blank lines, indentation and trailing white space surround the text, and all of it must
        // be gone from the installed files.
        std::string input = dir_.file("input", "\n\n  [Service]\nA=1\n\n\t \n");
        vxtest::make_dirs(dir_ / "one");
        std::string existing = dir_.file("one/existing.conf", "old\n", 0600);
        ASSERT_EQ(chown(existing.c_str(), 65534, 65534), 0);
        // Standard input can be read through only once, so later targets need the text kept from
        // the first. The existing file stands in the middle so that its mode and owner would show
        // if they carried over to the third.
        std::vector<std::string> targets = {dir_ / "first/new.conf", existing, dir_ / "third/new.conf"};
        vxtest::run_in_child([&] {
                // Replaces standard input in the child alone; the "e" flag marks the descriptor
                // close-on-exec, so a program started from here does not inherit it.
                ASSERT_NE(freopen(input.c_str(), "re", stdin), nullptr);
                // The text comes from standard input, so the run must succeed although the
                // configured editor does not exist.
                setenv("EDITOR", "/nonexistent", 1);
                Context ctx;
                ctx.read_from_stdin = true;
                ctx.marker_start = kStart; // not looked for in what comes from standard input
                ctx.marker_end = kEnd;
                for (const auto &t : targets)
                        ASSERT_EQ(add(&ctx, t), 1);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(do_edit_files_and_install(&ctx), 0); });
                for (const auto &t : targets)
                        EXPECT_LOGGED(log, "Successfully installed edited file '" + t + "'.");
        });
        for (const auto &t : targets)
                EXPECT_EQ(vxtest::read_file(t), "[Service]\nA=1\n") << t;
        // The new files get the default mode, unaffected by the private file handled between them.
        EXPECT_EQ(vxtest::mode_of(targets[0]), 0644u);
        EXPECT_EQ(vxtest::mode_of(targets[2]), 0644u);
        struct stat st;
        ASSERT_EQ(stat(existing.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "the copy keeps the replaced file's mode";
        EXPECT_EQ(st.st_uid, 65534u);
        // A temporary copy left behind would show as an entry starting with ".#" beside its
        // target.
        for (const char *d : {"first", "one", "third"})
                for (const auto &e : vxtest::entries(dir_ / d))
                        EXPECT_FALSE(e.starts_with(".#")) << d << "/" << e;
}

// Input of nothing but white space counts as empty once stripped. That is a message and a result
// of 0, not an error: the existing target keeps its text and the new one is not created.
TEST_F(EditFiles, EmptyStdinWritesNothing) {
        std::string input = dir_.file("input", " \n\t\n");
        std::string target = dir_.file("t.conf", "T=1\n");
        vxtest::run_in_child([&] {
                ASSERT_NE(freopen(input.c_str(), "re", stdin), nullptr);
                Context ctx;
                ctx.read_from_stdin = true;
                ASSERT_EQ(add(&ctx, target), 1);
                ASSERT_EQ(add(&ctx, dir_ / "other.conf"), 1);
                std::string log = vxtest::capture_log([&] { EXPECT_EQ(do_edit_files_and_install(&ctx), 0); });
                EXPECT_LOGGED(log, "Stripped stdin content is empty, not writing file.");
        });
        EXPECT_EQ(vxtest::read_file(target), "T=1\n");
        EXPECT_FALSE(vxtest::exists(dir_ / "other.conf"));
}

// The names are looked up as strings among the symbols visible in the running process, so a
// function that is renamed or no longer exported gives a null here.
TEST(EditUtil, InterfaceExported) {
        for (const char *name :
             {"edit_files_add", "edit_files_contains", "do_edit_files_and_install", "edit_file_context_done"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

} // namespace
