// The journal reader's file set and its index of each file's newest entry: the flags each open call
// takes, which directories and files are admitted, containers and operating-system trees (nothing
// from outside their root), the file limit, replaced files, forked children, caller descriptors,
// and the per-boot queues that order boots by wall-clock time.
// Every test runs in a private mount namespace with tmpfs on /run, /var/log and /tmp.
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc-util.h"
#include "files.h"
#include "journal-reader.h"
#include "sandbox.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

// The sandbox writes this ID to /etc/machine-id, so a directory of this name counts as the local
// machine's. OTHER has the same form of 32 hex digits and serves as a foreign machine, either as a
// directory name or, parsed to binary, as the machine ID patched into a file's header.
constexpr char MACHINE[] = "0123456789abcdef0123456789abcdef";
constexpr char OTHER[] = "fedcba9876543210fedcba9876543210";
// The three boot IDs differ only in their first byte, 0x10, 0x20 and 0x05, so by memcmp they sort
// as BOOT_C, BOOT_A, BOOT_B. NewestEntryPerBoot relies on this order differing from that of the
// names: an index that merely appended new boots would not come out sorted.
constexpr vx_id128_t BOOT_A = {{0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
constexpr vx_id128_t BOOT_B = {{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
constexpr vx_id128_t BOOT_C = {{0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

using vxtest::TempDir;
using OwnedJournal = Owned<vx_journal, vx_journal_close>;

// The body with this machine's ID set to MACHINE and empty journal directories.
void in_journal_sandbox(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        // The file has to be in place before a reader is opened, because local and foreign
        // directories are told apart by this ID. The newline follows the usual form of
        // /etc/machine-id.
        o.files = {{"/etc/machine-id", std::string(MACHINE) + "\n"}};
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // /var/log exists on every machine, its journal directory not necessarily.
                vxtest::mount_tmpfs("/var/log");
                // Both roots, the persistent one under /var/log and the volatile one under /run,
                // exist and are empty before the body starts. A test thus sees only files it made
                // itself, and a whole-set comparison of paths is meaningful.
                vxtest::make_dirs("/var/log/journal");
                vxtest::make_dirs("/run/log/journal");
                body();
        });
}

// A journal file written by the library, kept open for appending.
struct Writer {
        // The file is opened with a pointer to this cache. Members are built in order of
        // declaration and destroyed in reverse, so the cache must stay declared before f to be
        // there for the open and to outlive the file.
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f;

        // The path must contain a slash: everything before the last one is created as directories
        // first. -EBADF in place of a descriptor makes the library open by path. A failed open is
        // recorded with EXPECT, since gtest's ASSERT macros return from the function and cannot be
        // used in a constructor.
        explicit Writer(const std::string &path) {
                vxtest::make_dirs(path.substr(0, path.rfind('/')));
                EXPECT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                            nullptr, cache.get(), nullptr, f.put()),
                          0);
        }
        // An entry with the boot's field, a message naming its time (unless a message is given) and
        // the extra payloads; seqnum and seqnum_id share a sequence-number space with other files.
        uint64_t add(const vx_id128_t &boot, uint64_t realtime, uint64_t monotonic,
                     const std::vector<std::string> &extra = {}, uint64_t *seqnum = nullptr,
                     vx_id128_t *seqnum_id = nullptr) {
                DualTimestamp ts = {realtime, monotonic};
                char s[VX_ID128_STRING_MAX];
                // Payloads are laid out as the boot field, then the generated message, then the
                // extras. The boot is given twice, here as a field and below as the entry's own
                // boot ID; both come from the same argument, so they agree.
                std::vector<std::string> p = {std::string("_BOOT_ID=") + vx_id128_to_string(boot, s)};
                bool has_message = false;
                // One extra beginning with "MESSAGE=" is enough to suppress the generated message,
                // so an entry does not get a second one unasked. Without it, an entry at 1000
                // carries "MESSAGE=at 1000", which makes entries of different times differ in
                // content too.
                for (const std::string &e : extra)
                        has_message |= e.starts_with("MESSAGE=");
                if (!has_message)
                        p.push_back("MESSAGE=at " + std::to_string(realtime));
                p.insert(p.end(), extra.begin(), extra.end());
                // The iovecs point into the strings of p, so they are built only once p has its
                // final size. A later push_back could reallocate the vector and move the strings,
                // which leaves pointers to short strings dangling.
                std::vector<iovec> iov;
                for (std::string &x : p)
                        iov.push_back({x.data(), x.size()});
                uint64_t off = 0;
                // With null seqnum pointers the file numbers its entries by itself. With variables
                // passed in, the append continues from their values and updates them, so handing
                // the same pair to two writers yields one numbering across both files.
                EXPECT_EQ(journal_file_append_entry(f.get(), &ts, &boot, iov.data(), iov.size(), seqnum, seqnum_id,
                                                    nullptr, &off),
                          0);
                return off;
        }
};

// A file of one entry; names that the writer does not create (".journal~") are renamed into place.
void make_journal(const std::string &path, const vx_id128_t &boot = BOOT_A, uint64_t realtime = 5000,
                  uint64_t monotonic = 100) {
        // A name not ending in ".journal" is first written as creating.journal in the same
        // directory, so the rename below stays within one file system. For "x/user-1000.journal~"
        // the file is made as "x/creating.journal" and then moved.
        std::string made = path.ends_with(".journal") ? path : path.substr(0, path.rfind('/')) + "/creating.journal";
        {
                // The inner scope closes the writer before the rename and before the return, so
                // callers get a finished file that nobody holds open for writing.
                Writer w(made);
                w.add(boot, realtime, monotonic);
        }
        if (made != path) {
                ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
        }
}

// Overwrites bytes in place without going through the library, which lets a test forge header
// fields. The caller supplies the on-disk form: integers must already be little-endian, while IDs
// are plain bytes. The ASSERTs leave only this helper, so a failure is recorded and the calling
// test goes on.
void patch(const std::string &path, off_t offset, const void *p, size_t n) {
        OwnedFd fd{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), p, n, offset), ssize_t(n));
}

// Collects the keys of the reader's file table, which are the paths as the reader names them.
// Depending on how it was opened these are absolute, relative to a root given as a descriptor, or
// start with "./". Keys are unique, so turning them into a set loses nothing.
std::set<std::string> file_paths(vx_journal *j) {
        std::set<std::string> out;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files))
                out.insert(path);
        return out;
}

// The path must be spelled exactly as the reader's key; an unknown one gives nullptr. The result
// belongs to the reader and dies when the reader drops that file or is closed, so values needed
// later must be copied out first.
JournalFile *file_at(vx_journal *j, const std::string &path) {
        return static_cast<JournalFile *>(ordered_hashmap_get(j->files, path.c_str()));
}

// F_GETFD changes nothing and fails with EBADF for a closed number. A later open may be given the
// same number, so a check that a descriptor was closed has to come before anything else is opened.
bool fd_valid(int fd) {
        return fcntl(fd, F_GETFD) >= 0;
}

// Tries single flag bits from 1 to 512 on seven open calls and compares the outcome with a mask
// per call. An accepted bit must also lead to a successful open, which is why the set-up prepares
// a working journal file, a tree and a registered container.
TEST(VxJournal, OpenFlagMasks) {
        in_journal_sandbox([] {
                TempDir root("os");
                vxtest::make_dirs("/run/vexmora/machines");
                // The container call looks its machine up by name in this directory. Both ROOT and
                // CLASS=container are needed for it to succeed;
                // ContainersAndTreesStayInsideTheirRoot shows the errors when one is missing or
                // differs.
                vxtest::write_file("/run/vexmora/machines/box", "ROOT=" + root.path() + "\nCLASS=container\n");
                make_journal("/var/log/journal/system.journal");
                OwnedFd file{open("/var/log/journal/system.journal", O_RDONLY | O_CLOEXEC)};
                OwnedFd dir{open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(file && dir);

                struct {
                        const char *name;
                        // Bits the call accepts when given alone. 0x105, for instance, is 0x100 +
                        // 4 + 1, so bits 1, 4 and 256 must open a reader and the other seven must
                        // give -EINVAL. Combinations of flags are not tried here.
                        int allowed;
                        std::function<int(vx_journal **, int)> open;
                } calls[] = {
                        {"open", 0x16f, [](vx_journal **j, int fl) { return vx_journal_open(j, fl); }},
                        {"open_namespace", 0x16f,
                         [](vx_journal **j, int fl) { return vx_journal_open_namespace(j, "foo", fl); }},
                        {"open_container", 0x105,
                         [](vx_journal **j, int fl) { return vx_journal_open_container(j, "box", fl); }},
                        {"open_directory", 0x11c,
                         [&](vx_journal **j, int fl) { return vx_journal_open_directory(j, root.path().c_str(), fl); }},
                        {"open_directory_fd", 0x19c,
                         [&](vx_journal **j, int fl) {
                                 // A reader that takes the descriptor gets a copy of its own.
                                 int fd = fcntl(dir.get(), F_DUPFD_CLOEXEC, 3);
                                 int r = vx_journal_open_directory_fd(j, fd, fl);
                                 // The copy changes hands only if the call succeeds and the take
                                 // flag was given; then vx_journal_close further down closes it.
                                 // In the other cases it is still the caller's and has to be
                                 // closed here. Closing it in both places could hit an unrelated
                                 // descriptor that reused the number.
                                 if (r < 0 || !(fl & VX_JOURNAL_TAKE_DIRECTORY_FD))
                                         close(fd);
                                 return r;
                         }},
                        {"open_files", 0x100,
                         [](vx_journal **j, int fl) {
                                 const char *paths[] = {"/var/log/journal/system.journal", nullptr};
                                 return vx_journal_open_files(j, paths, fl);
                         }},
                        {"open_files_fd", 0x100,
                         [&](vx_journal **j, int fl) {
                                 int fd = fcntl(file.get(), F_DUPFD_CLOEXEC, 3);
                                 int r = vx_journal_open_files_fd(j, &fd, 1, fl);
                                 // Unlike the directory call, this one takes ownership on each
                                 // success without a flag, so the copy is closed here only after a
                                 // failure.
                                 if (r < 0)
                                         close(fd);
                                 return r;
                         }},
                };
                for (auto &c : calls)
                        for (int bit = 1; bit <= 512; bit <<= 1) {
                                SCOPED_TRACE(std::string(c.name) + " flag " + std::to_string(bit));
                                vx_journal *j = nullptr;
                                int r = c.open(&j, bit);
                                // A refused flag must leave j null as well as return -EINVAL, so
                                // there is no reader to close and the loop moves on to the next
                                // bit.
                                if (!(c.allowed & bit)) {
                                        EXPECT_EQ(r, -EINVAL);
                                        EXPECT_EQ(j, nullptr);
                                        continue;
                                }
                                EXPECT_EQ(r, 0);
                                vx_journal_close(j);
                        }
        });
}

// Which files a reader takes from a tree of journal directories.
TEST(VxJournal, AdmissionOfDirectoriesAndFiles) {
        in_journal_sandbox([] {
                const std::string V = "/var/log/journal/", R = "/run/log/journal/", M = MACHINE, O = OTHER;
                // The rows below name their expected files by index into this list. Its order
                // therefore matters: a path inserted in the middle shifts the numbers in each row,
                // while one added at the end only touches `everything` and the rows that admit it.
                const std::vector<std::string> all = {
                        V + "system.journal",
                        V + M + "/system.journal",
                        V + M + "/user-1000.journal",
                        V + M + "/user-1000.journal~",
                        V + M + "/user-1000@0123456789abcdef0123456789abcdef-0000000000000001-0000000000000001.journal",
                        V + M + "/user-10000.journal",
                        V + M + ".foo/system.journal",
                        V + O + "/system.journal",
                        V + O + ".foo/system.journal",
                        V + "remote/remote-peer.journal",
                        R + O + "/system.journal",
                };
                for (const std::string &p : all)
                        make_journal(p);
                // Neither a journal file nor a journal directory.
                vxtest::write_file(V + M + "/notes.txt", "x");
                // One directory name is no machine ID, and the other directory lies one level too
                // deep inside a valid one. Neither path is in `all`, so taking one of these files
                // would show up as a surplus element in the set comparison.
                make_journal(V + "not-an-id/system.journal");
                make_journal(V + M + "/deeper/system.journal");

                const std::set<size_t> everything = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                // File 0 lies directly in the root and file 9 in remote/; neither directory name
                // carries a namespace, so both appear for the default and for "foo". Files 6 and 8
                // sit in ".foo" directories and need that namespace. File 10 bears a foreign ID
                // but lies under /run, and "local only" keeps it while dropping 7 and 9.
                struct {
                        const char *name;
                        const char *name_space;
                        int flags;
                        // The user the reader runs as, which decides what VX_JOURNAL_CURRENT_USER
                        // admits. User 1000 gets the live, the "~" and the archived "@" file,
                        // indexes 2 to 4, but not user-10000.journal, so a mere prefix comparison
                        // of the name would be caught. User 0 gets the system files instead.
                        uid_t uid;
                        std::set<size_t> want;
                } rows[] = {
                        {"default", nullptr, 0, 0, {0, 1, 2, 3, 4, 5, 7, 9, 10}},
                        {"local only", nullptr, VX_JOURNAL_LOCAL_ONLY, 0, {0, 1, 2, 3, 4, 5, 10}},
                        {"namespace foo", "foo", 0, 0, {0, 6, 8, 9}},
                        {"foo and default", "foo", VX_JOURNAL_INCLUDE_DEFAULT_NAMESPACE, 0, everything},
                        {"all namespaces", nullptr, VX_JOURNAL_ALL_NAMESPACES, 0, everything},
                        {"local foo", "foo", VX_JOURNAL_LOCAL_ONLY, 0, {0, 6}},
                        {"system", nullptr, VX_JOURNAL_SYSTEM, 0, {0, 1, 7, 10}},
                        {"runtime only", nullptr, VX_JOURNAL_RUNTIME_ONLY, 0, {10}},
                        {"current user 1000", nullptr, VX_JOURNAL_CURRENT_USER, 1000, {2, 3, 4}},
                        {"current user 0", nullptr, VX_JOURNAL_CURRENT_USER, 0, {0, 1, 7, 10}},
                };
                for (auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        // Opens a fresh reader for each row and compares the whole set, so both a
                        // missing and an extra file fail. The ASSERT returns from the lambda alone
                        // and the remaining rows still run.
                        auto check = [&] {
                                OwnedJournal j;
                                ASSERT_EQ(vx_journal_open_namespace(j.put(), row.name_space, row.flags), 0);
                                std::set<std::string> want;
                                for (size_t i : row.want)
                                        want.insert(all[i]);
                                EXPECT_EQ(file_paths(j.get()), want);
                                // The refused /var roots are not errors met on the way.
                                EXPECT_EQ(hashmap_size(j->errors), 0U);
                                // Index 10 is the one path under /run, so its presence in the row
                                // decides whether runtime files are reported. The persistent check
                                // on the next line works because each row expects at least one
                                // file and only "runtime only" expects none under /var.
                                EXPECT_EQ(vx_journal_has_runtime_files(j.get()), row.want.contains(10));
                                EXPECT_EQ(vx_journal_has_persistent_files(j.get()), row.want != std::set<size_t>{10});
                        };
                        if (row.uid == 0) {
                                check();
                                continue;
                        }
                        // Setting the real, effective and saved IDs cannot be undone, so it
                        // happens in a child and later rows keep their privileges in the parent.
                        vxtest::run_in_child([&] {
                                // The group has to change before the user: once user 0 is given
                                // up, the process may no longer switch to an arbitrary group.
                                ASSERT_EQ(setresgid(row.uid, row.uid, row.uid), 0);
                                ASSERT_EQ(setresuid(row.uid, row.uid, row.uid), 0);
                                check();
                        });
                }

                // The directories of the files, each once.
                OwnedJournal j;
                // VX_JOURNAL_SYSTEM admits files 0, 1, 7 and 10 for this reader, and these lie in
                // four different directories.
                ASSERT_EQ(vx_journal_open(j.put(), VX_JOURNAL_SYSTEM), 0);
                char **dirs = nullptr;
                ASSERT_EQ(journal_get_directories(j.get(), &dirs), 0);
                OwnedStrv owned{dirs};
                std::set<std::string> got(dirs, dirs + strv_length(dirs));
                EXPECT_EQ(got, (std::set<std::string>{"/var/log/journal", V + M, V + O, R + O}));
                // The set built above would swallow a repeated directory, so the length of the
                // returned array is checked as well.
                EXPECT_EQ(strv_length(dirs), 4U);

                // A directory given by path must exist when opened, not when looked at again.
                OwnedJournal d;
                // The failed open leaves d empty, which allows the same variable to be filled by
                // the second open once the directory exists.
                EXPECT_EQ(vx_journal_open_directory(d.put(), "/var/log/journal/gone", 0), -ENOENT);
                vxtest::make_dir("/var/log/journal/gone");
                ASSERT_EQ(vx_journal_open_directory(d.put(), "/var/log/journal/gone", 0), 0);
                ASSERT_EQ(rmdir("/var/log/journal/gone"), 0);
                // The directory is gone by now, yet enumerating it again counts as finding nothing
                // and returns 0. A reader that lives longer than its directory thus keeps working.
                EXPECT_EQ(reiterate_all_paths(d.get()), 0);
        });
}

// Container roots and operating-system trees: their journal paths are resolved inside the root, so
// links that lead out of it find nothing, while links inside it still work.
TEST(VxJournal, ContainersAndTreesStayInsideTheirRoot) {
        in_journal_sandbox([] {
                // These files of the host have the same paths that the links in the trees below
                // name. A link wrongly resolved against the host's root would find a real journal
                // here and add it to the set, instead of failing unnoticed.
                make_journal("/var/log/journal/system.journal");
                make_journal("/var/log/journal/" + std::string(MACHINE) + "/system.journal");

                TempDir good("good"), linkdir("linkdir"), linkfile("linkfile"), other("other");
                make_journal(good / "var/log/journal/system.journal");
                make_journal(good / ("var/log/journal/" + std::string(MACHINE) + "/real.journal"));
                // An absolute link inside the tree means the tree's own file.
                ASSERT_EQ(symlink(("/var/log/journal/" + std::string(MACHINE) + "/real.journal").c_str(),
                                  (good / ("var/log/journal/" + std::string(MACHINE) + "/alias.journal")).c_str()),
                          0);
                vxtest::make_dirs(linkdir / "var/log");
                // Inside its own tree this link names itself: /var/log/journal below linkdir is
                // the link, so following it never arrives anywhere. The expected outcome is a
                // successful open with no files, not an error.
                ASSERT_EQ(symlink("/var/log/journal", (linkdir / "var/log/journal").c_str()), 0);
                vxtest::make_dirs(linkfile / "var/log/journal");
                // Taken from the tree's root, this target is linkfile's own
                // var/log/journal/system.journal, which does not exist. The relative link that
                // follows climbs six levels from a directory three below the root; held at the
                // root, it ends at the same missing path.
                ASSERT_EQ(
                        symlink("/var/log/journal/system.journal", (linkfile / "var/log/journal/host.journal").c_str()),
                        0);
                ASSERT_EQ(symlink("../../../../../../var/log/journal/system.journal",
                                  (linkfile / "var/log/journal/up.journal").c_str()),
                          0);

                vxtest::make_dirs("/run/vexmora/machines");
                auto machine = [](const std::string &name, const std::string &content) {
                        vxtest::write_file("/run/vexmora/machines/" + name, content);
                };
                machine("good", "ROOT=" + good.path() + "\nCLASS=container\n");
                machine("linkdir", "ROOT=" + linkdir.path() + "\nCLASS=container\n");
                machine("linkfile", "ROOT=" + linkfile.path() + "\nCLASS=container\n");
                // One defective description per rule: no ROOT at all, a class other than
                // container, and no class. The last two name a usable root, so the refusal can
                // only come from the class.
                machine("noroot", "CLASS=container\n");
                machine("vm", "ROOT=" + good.path() + "\nCLASS=vm\n");
                machine("noclass", "ROOT=" + good.path() + "\n");

                // Expected paths are kept without the tree's prefix. They can then be compared as
                // they are for a reader opened by descriptor, and with the prefix added for one
                // opened by path. real.journal and alias.journal are one file on disk, but files
                // are keyed by path and both count.
                const std::string mdir = "/var/log/journal/" + std::string(MACHINE);
                const std::set<std::string> good_files = {"/var/log/journal/system.journal", mdir + "/real.journal",
                                                          mdir + "/alias.journal"};
                // Failing rows carry a null root. "nobody" has no description and gives
                // -EHOSTDOWN, while "a/b" gives -EINVAL: a name with a slash is rejected as a name
                // and not reported as a machine that is not running.
                struct {
                        const char *machine;
                        const TempDir *root;
                        int r;
                        std::set<std::string> want; // below the root
                } rows[] = {
                        {"good", &good, 0, good_files},    {"linkdir", &linkdir, 0, {}},
                        {"linkfile", &linkfile, 0, {}},    {"nobody", nullptr, -EHOSTDOWN, {}},
                        {"noroot", nullptr, -ENODATA, {}}, {"vm", nullptr, -EIO, {}},
                        {"noclass", nullptr, -EIO, {}},    {"a/b", nullptr, -EINVAL, {}},
                };
                for (auto &row : rows) {
                        SCOPED_TRACE(row.machine);
                        OwnedJournal j;
                        ASSERT_EQ(vx_journal_open_container(j.put(), row.machine, 0), row.r);
                        // Rows that expect an error stop here, since the code below dereferences
                        // row.root, which is null for them.
                        if (row.r < 0)
                                continue;
                        std::set<std::string> want;
                        for (const std::string &p : row.want)
                                want.insert(row.root->path() + p);
                        EXPECT_EQ(file_paths(j.get()), want);

                        // The same tree given as a path and as a descriptor.
                        OwnedJournal d;
                        ASSERT_EQ(vx_journal_open_directory(d.put(), row.root->path().c_str(), VX_JOURNAL_OS_ROOT), 0);
                        EXPECT_EQ(file_paths(d.get()), want);
                        OwnedFd fd{open(row.root->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                        OwnedJournal df;
                        ASSERT_EQ(vx_journal_open_directory_fd(df.put(), fd.get(), VX_JOURNAL_OS_ROOT), 0);
                        // A reader opened by descriptor does not know the tree's path on the host,
                        // so its keys begin at the tree's own root. For "good" that is
                        // /var/log/journal/system.journal, the same text as the host file's path
                        // although it is another file.
                        EXPECT_EQ(file_paths(df.get()), row.want);
                        // Those names start with /var/log/journal, yet files reached through a
                        // descriptor are not counted as persistent ones. The "good" row is the
                        // telling case, because the two link rows have no files anyway.
                        EXPECT_EQ(vx_journal_has_persistent_files(df.get()), 0);
                }

                // One directory as a descriptor: a link out of it finds nothing, one inside it the file.
                make_journal(other / "real.journal");
                // The directory itself acts as the root for its links. The target
                // /var/log/journal/system.journal exists on the host but not below `other`,
                // whereas /real.journal in the next link leads back to the file just made.
                ASSERT_EQ(symlink("/var/log/journal/system.journal", (other / "out.journal").c_str()), 0);
                ASSERT_EQ(symlink("/real.journal", (other / "in.journal").c_str()), 0);
                OwnedFd fd{open(other.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_directory_fd(j.put(), fd.get(), 0), 0);
                EXPECT_EQ(file_paths(j.get()), (std::set<std::string>{"./real.journal", "./in.journal"}));
                // The link that leads nowhere does not make the open fail. It is noted in the
                // reader's error table under its error code, and the remaining files are used.
                EXPECT_TRUE(hashmap_contains(j->errors, INT_TO_PTR(-ENOENT)));
                // The reader must be closed before the descriptor is checked; only then does the
                // check show that closing it left the caller's descriptor alone.
                j.reset();
                EXPECT_TRUE(fd_valid(fd.get())); // without VX_JOURNAL_TAKE_DIRECTORY_FD it stays the caller's
        });
}

// 7168 hard links to one file fill the reader; the next ones are refused and recorded once.
TEST(VxJournal, FileLimit) {
        in_journal_sandbox([] {
                // Each admitted file keeps a descriptor open. The 256 spare ones make sure that
                // the reader's own limit is reached first and not the process's, which would give
                // a different error.
                rlimit rl = {JOURNAL_FILES_MAX + 256, JOURNAL_FILES_MAX + 256};
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                TempDir dir("many");
                make_journal(dir / "0.journal");
                // Together with 0.journal this makes JOURNAL_FILES_MAX + 2 names, two more than
                // fit. Links are enough because the reader counts paths: names of the same inode
                // are not merged.
                for (unsigned i = 1; i < JOURNAL_FILES_MAX + 2; i++)
                        ASSERT_EQ(link((dir / "0.journal").c_str(), (dir / (std::to_string(i) + ".journal")).c_str()),
                                  0);

                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_directory(j.put(), dir.path().c_str(), 0), 0);
                EXPECT_EQ(ordered_hashmap_size(j->files), JOURNAL_FILES_MAX);
                // Errors are keyed by their code, so the two refusals share the entry for
                // -ETOOMANYREFS.
                EXPECT_EQ(hashmap_size(j->errors), 1U);
                // The recorded value is the path that was refused. Which names miss out depends on
                // the order in which the directory is read, so the test asks the reader and does
                // not assume a number.
                auto *refused = static_cast<const char *>(hashmap_get(j->errors, INT_TO_PTR(-ETOOMANYREFS)));
                ASSERT_NE(refused, nullptr);
                EXPECT_EQ(file_at(j.get(), refused), nullptr);
                // Adding the path by hand, with -EBADF for "no descriptor, open by path", still
                // fails, so the limit holds for later additions too and not just during the first
                // enumeration.
                EXPECT_EQ(add_any_file(j.get(), -EBADF, refused), -ETOOMANYREFS);
        });
}

// Adding a path the reader already has is cheap if the same file is still there and a replacement
// if it is not. The invalidate counter tells the two apart: it stands still in the first case and
// moves in the second.
TEST(VxJournal, KnownFileIsKeptAndReplacedFileDropped) {
        in_journal_sandbox([] {
                TempDir dir("set"), elsewhere("new");
                const std::string path = dir / "a.journal";
                make_journal(path);
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_directory(j.put(), dir.path().c_str(), 0), 0);
                JournalFile *f = file_at(j.get(), path);
                ASSERT_NE(f, nullptr);
                // The inode number is copied now because f is freed when the reader drops the
                // replaced file further down.
                ino_t ino = f->last_stat.st_ino;
                unsigned counter = j->current_invalidate_counter;

                // A value the reader would not have reached by itself, so finding 7 in
                // last_seen_generation proves that the second add stamped the file. That stamp
                // marks it as still present even though nothing was reopened.
                j->generation = 7;
                EXPECT_EQ(add_any_file(j.get(), -EBADF, path.c_str()), 0);
                EXPECT_EQ(file_at(j.get(), path), f);
                EXPECT_EQ(f->last_seen_generation, 7U);
                EXPECT_EQ(j->current_invalidate_counter, counter);

                // The new file is written under another directory and renamed over the old path.
                // Both inodes exist at the same time, so their numbers cannot coincide and the
                // comparison below is reliable.
                make_journal(elsewhere / "a.journal", BOOT_B);
                ASSERT_EQ(rename((elsewhere / "a.journal").c_str(), path.c_str()), 0);
                EXPECT_EQ(add_any_file(j.get(), -EBADF, path.c_str()), 0);
                EXPECT_EQ(ordered_hashmap_size(j->files), 1U);
                ASSERT_NE(file_at(j.get(), path), nullptr);
                EXPECT_NE(file_at(j.get(), path)->last_stat.st_ino, ino);
                EXPECT_TRUE(vx_id128_equal(file_at(j.get(), path)->newest_boot_id, BOOT_B));
                // The replacement counts as two changes to the file set, one for dropping the old
                // file and one for adding the new.
                EXPECT_EQ(j->current_invalidate_counter, counter + 2);
                // The dropped file left its boot's queue.
                JournalFile *top = nullptr;
                EXPECT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), -ENODATA);
        });
}

// A reader belongs to the process that opened it. In a forked child its calls are refused with
// -ECHILD, and those without a result do nothing, so the parent's copy and its descriptors stay
// usable.
TEST(VxJournal, ForkedChildLeavesTheReaderAlone) {
        in_journal_sandbox([] {
                make_journal("/var/log/journal/system.journal");
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open(j.put(), 0), 0);
                JournalFile *f = file_at(j.get(), "/var/log/journal/system.journal");
                ASSERT_NE(f, nullptr);
                // Kept as a plain number, since f is gone by the time the descriptor is checked at
                // the end.
                int fd = f->fd;
                EXPECT_FALSE(journal_origin_changed(j.get()));
                // The child works on a raw pointer, which allows it to call the close function
                // itself and then still look inside the object.
                vx_journal *raw = j.get();
                // The child reports through a string, empty when its checks passed, because a
                // gtest failure recorded in the child's memory would not reach the parent.
                EXPECT_EQ(vxtest::in_fork([&]() -> std::string {
                                  FORK_CHECK(journal_origin_changed(raw));
                                  FORK_CHECK(vx_journal_next(raw) == -ECHILD);
                                  FORK_CHECK(vx_journal_seek_head(raw) == -ECHILD);
                                  FORK_CHECK(vx_journal_add_match(raw, "A=1", 0) == -ECHILD);
                                  FORK_CHECK(vx_journal_get_fd(raw) == -ECHILD);
                                  FORK_CHECK(vx_journal_process(raw) == -ECHILD);
                                  vx_journal_flush_matches(raw);
                                  vx_journal_close(raw);
                                  // Flushing and closing return no error, so they are judged by
                                  // their effect. The descriptor is still open and the file table
                                  // still has its one entry, which means the close returned
                                  // without freeing anything.
                                  FORK_CHECK(fd_valid(fd));
                                  FORK_CHECK(raw->files && ordered_hashmap_size(raw->files) == 1);
                                  return "";
                          }),
                          "");
                // In the process that opened it, the same close does take effect, so the child's
                // calls have not harmed the reader.
                j.reset();
                EXPECT_FALSE(fd_valid(fd));
        });
}

// Descriptors change hands only when the open succeeds. After a failure the caller still owns each
// of them, including those that were valid and came earlier in the array.
TEST(VxJournal, FilesFromDescriptors) {
        in_journal_sandbox([] {
                TempDir dir("fds");
                make_journal(dir / "a.journal");
                make_journal(dir / "b.journal", BOOT_B);
                OwnedFd a{open((dir / "a.journal").c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd b{open((dir / "b.journal").c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd d{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(a && b && d);

                // In most failing rows the culprit comes after valid descriptors, so the call must
                // undo work already done. "The same twice" has b in between, so a check of
                // neighbours alone would miss the repeat. An empty array is refused with -EBADF,
                // unlike an empty path list, which opens a reader without files.
                struct {
                        const char *name;
                        std::vector<int> fds;
                        int flags, r;
                } rows[] = {
                        {"a directory last", {a.get(), b.get(), d.get()}, 0, -EISDIR},
                        {"a negative one", {a.get(), -1}, 0, -EBADF},
                        {"none", {}, 0, -EBADF},
                        {"the same twice", {a.get(), b.get(), a.get()}, 0, -EEXIST},
                        {"a flag not taken", {a.get()}, VX_JOURNAL_SYSTEM, -EINVAL},
                };
                for (auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        vx_journal *j = nullptr;
                        EXPECT_EQ(vx_journal_open_files_fd(&j, row.fds.data(), row.fds.size(), row.flags), row.r);
                        EXPECT_EQ(j, nullptr);
                        // All three are checked after each row, so a descriptor closed by mistake
                        // is noticed in the row that caused it.
                        EXPECT_TRUE(fd_valid(a.get()) && fd_valid(b.get()) && fd_valid(d.get()));
                }

                // After success the reader owns the descriptors.
                int fds[] = {a.release(), b.release()};
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_files_fd(j.put(), fds, 2, 0), 0);
                EXPECT_EQ(ordered_hashmap_size(j->files), 2U);
                // With only descriptors to go by, there is no directory to search or watch, so new
                // files and inotify are both switched off. LiveChanges shows the consequence: such
                // a reader has no descriptor to wait on.
                EXPECT_TRUE(j->no_new_files && j->no_inotify);
                char **dirs = nullptr;
                ASSERT_EQ(journal_get_directories(j.get(), &dirs), 0);
                EXPECT_EQ(dirs, nullptr); // only /proc/self/fd paths
                j.reset();
                EXPECT_FALSE(fd_valid(fds[0]));
                EXPECT_FALSE(fd_valid(fds[1]));

                // A descriptor that is not a directory stays the caller's.
                OwnedFd reg{open((dir / "a.journal").c_str(), O_RDONLY | O_CLOEXEC)};
                vx_journal *none = nullptr;
                // The take flag is given here, but the call fails because the descriptor is no
                // directory, and with that the ownership stays where it was. Another code, -EBADF,
                // stands for a number that is not valid at all.
                EXPECT_EQ(vx_journal_open_directory_fd(&none, reg.get(), VX_JOURNAL_TAKE_DIRECTORY_FD), -EBADFD);
                EXPECT_EQ(vx_journal_open_directory_fd(&none, -1, 0), -EBADF);
                EXPECT_TRUE(fd_valid(reg.get()));
        });
}

// The per-boot queues: the top by monotonic time, a file moving to another boot, boots ordered by
// their newest wall-clock time, machines that cannot be compared.
TEST(VxJournal, NewestEntryPerBoot) {
        in_journal_sandbox([] {
                TempDir dir("boots");
                const std::string p1 = dir / "one.journal", p2 = dir / "two.journal", p3 = dir / "other.journal",
                                  p4 = dir / "empty.journal";
                // Both writers stay open so that entries can be appended while the reader is in
                // use. At first f1 ends at monotonic 500 and f2 at 300.
                Writer w1(p1), w2(p2);
                w1.add(BOOT_A, 10000, 500);
                w2.add(BOOT_A, 9000, 300);
                // This file has the latest wall-clock time at the start, 90000, which would decide
                // a comparison with boot A if the machine were ignored. Its header is given
                // another machine's ID below.
                make_journal(p3, BOOT_C, 90000, 50);
                vx_id128_t other;
                ASSERT_EQ(vx_id128_from_string(OTHER, &other), 0);
                // The header holds the ID as 16 plain bytes, so the parsed value is written
                // without conversion. It has to happen before the reader opens the file.
                patch(p3, offsetof(Header, machine_id), &other, sizeof(other));
                Writer w4(p4);

                OwnedJournal j;
                const char *paths[] = {p1.c_str(), p2.c_str(), p3.c_str(), p4.c_str(), nullptr};
                ASSERT_EQ(vx_journal_open_files(j.put(), paths, 0), 0);
                JournalFile *f1 = file_at(j.get(), p1), *f2 = file_at(j.get(), p2), *f4 = file_at(j.get(), p4);
                ASSERT_TRUE(f1 && f2 && f4);
                // The empty file is in no queue.
                EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), f4), -ENODATA);
                EXPECT_EQ(f4->newest_boot_id_prioq_idx, PRIOQ_IDX_NULL);
                // Boots A and C. The two files of boot A share one element, and the empty file
                // adds none.
                EXPECT_EQ(j->n_newest_by_boot_id, 2U);

                JournalFile *top = nullptr;
                // f1 wins with its tail at monotonic 500 against 300.
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f1);
                EXPECT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_B, &top), -ENODATA);

                // A later entry makes the other file the top; the lookup refreshes it on its own.
                w2.add(BOOT_A, 11000, 700);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f1); // f1's tail did not change, so the lookup settles at once
                // Reading f2's own tail picks up the entry at 700 and returns 1 for "changed",
                // which also moves the file within its queue. A second read finds nothing new and
                // returns 0. Only after this does the lookup see 700 ahead of 500 and return f2.
                EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), f2), 1);
                EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), f2), 0);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f2);

                // Boot A against boot C of another machine: not comparable, whatever the clocks say.
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_A, BOOT_C), 0);

                // f2 moves on to boot B: A keeps f1, B's element goes in boot-ID order.
                w2.add(BOOT_B, 20000, 10);
                EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), f2), 1);
                ASSERT_EQ(j->n_newest_by_boot_id, 3U);
                // Each neighbour pair must be strictly increasing, which rules out a repeated boot
                // as well as a wrong order. The expected first bytes are 0x05, 0x10 and 0x20.
                for (size_t i = 1; i < j->n_newest_by_boot_id; i++)
                        EXPECT_LT(memcmp(&j->newest_by_boot_id[i - 1].boot_id, &j->newest_by_boot_id[i].boot_id, 16),
                                  0);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f1);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_B, &top), 0);
                EXPECT_EQ(top, f2);
                // Boots are ordered by the newest wall-clock time each has: 10000 in f1 for A and
                // 20000 in f2 for B. That B's monotonic time is only 10 plays no part, because
                // monotonic clocks restart with each boot.
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_A, BOOT_B), -1);
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_B, BOOT_A), 1);
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_B, BOOT_B), 0);

                // f1 too: boot A's element stays, with an empty queue.
                w1.add(BOOT_B, 19000, 5);
                // f1 now ends in boot B at monotonic 5, behind f2 at 10, so f2 stays on top there.
                EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), f1), 1);
                EXPECT_EQ(j->n_newest_by_boot_id, 3U);
                // An element whose queue is empty gives the same -ENODATA as a boot that has no
                // element, so callers need not tell them apart.
                EXPECT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), -ENODATA);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_B, &top), 0);
                EXPECT_EQ(top, f2);
        });
}

// Files that do not change any more are read once: archived ones, and all of an immutable reader.
TEST(VxJournal, NewestEntryReadOnce) {
        in_journal_sandbox([] {
                TempDir dir("once");
                const std::string archived = dir / "system@x.journal", live = dir / "live.journal";
                {
                        Writer w(archived);
                        w.add(BOOT_A, 5000, 100);
                        w.add(BOOT_A, 6000, 200);
                }
                // The tail entry offset names a non-entry object, so the header's tail fields are used.
                uint8_t state = STATE_ARCHIVED;
                // The state is a single byte, so no byte order is involved. It marks the file as
                // one that is not written any more.
                patch(archived, offsetof(Header, state), &state, 1);
                uint64_t first = 0;
                {
                        // The read-only open serves only to find the offset of an object that is
                        // valid but no entry. The header field points at the hash table's
                        // contents, so stepping back by one ObjectHeader gives the start of the
                        // object itself. The scope ends before the file is patched.
                        OwnedMMapCache c{mmap_cache_new()};
                        OwnedJournalFile f;
                        ASSERT_EQ(journal_file_open(-EBADF, archived.c_str(), O_RDONLY, JournalFileFlags(0), 0, 0,
                                                    nullptr, c.get(), nullptr, f.put()),
                                  0);
                        first = le64toh(f->header->field_hash_table_offset) - sizeof(ObjectHeader);
                }
                // Header integers are stored little-endian. 7777 and 333 occur in none of the
                // entries, whose last one is 6000 and 200, so seeing them later proves that the
                // values came from the header.
                uint64_t le = htole64(first), rt = htole64(7777), mono = htole64(333);
                patch(archived, offsetof(Header, tail_entry_offset), &le, 8);
                patch(archived, offsetof(Header, tail_entry_realtime), &rt, 8);
                patch(archived, offsetof(Header, tail_entry_monotonic), &mono, 8);

                Writer w(live);
                w.add(BOOT_B, 5000, 100);

                for (int flags : {0, static_cast<int>(VX_JOURNAL_ASSUME_IMMUTABLE)}) {
                        SCOPED_TRACE(flags);
                        OwnedJournal j;
                        const char *paths[] = {archived.c_str(), live.c_str(), nullptr};
                        ASSERT_EQ(vx_journal_open_files(j.put(), paths, flags), 0);
                        JournalFile *a = file_at(j.get(), archived), *l = file_at(j.get(), live);
                        ASSERT_TRUE(a && l);
                        // UINT64_MAX says that no entry object stands behind the two times that
                        // follow.
                        EXPECT_EQ(a->newest_entry_offset, UINT64_MAX);
                        EXPECT_EQ(a->newest_realtime_usec, 7777U);
                        EXPECT_EQ(a->newest_monotonic_usec, 333U);

                        // Changing the header again is not looked at.
                        uint64_t rt2 = htole64(8888);
                        patch(archived, offsetof(Header, tail_entry_realtime), &rt2, 8);
                        // The result is 0 although the header on disk now says 8888: an archived
                        // file that was read once is not read again, with or without the immutable
                        // flag.
                        EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), a), 0);
                        EXPECT_EQ(a->newest_realtime_usec, 7777U);
                        // The original value is put back because the second round of the loop
                        // opens the file anew and expects 7777 again.
                        patch(archived, offsetof(Header, tail_entry_realtime), &rt, 8);

                        // A live file is read again after an append, unless the reader takes files as immutable.
                        uint64_t before = l->newest_monotonic_usec;
                        // The flag's value is added so that the second round's entry is later than
                        // the first round's, 6000 and 150. Without it, the second append would
                        // repeat the tail and the unchanged value would prove nothing.
                        w.add(BOOT_B, 6000 + flags, 150 + flags);
                        // In the round without flags the append shows as 1 and a monotonic time of
                        // 150. An immutable reader returns 0 and keeps what it read when it opened
                        // the file.
                        EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), l), flags ? 0 : 1);
                        EXPECT_EQ(l->newest_monotonic_usec, flags ? before : 150U);
                }
        });
}

// The realtimes of the entries from the reader's position on, stepping in one direction.
std::vector<uint64_t> walk(vx_journal *j, bool down = true) {
        std::vector<uint64_t> out;
        // Each turn steps first and reads afterwards, so the entry the reader stands on is not
        // included, and calling this again returns just what has been added since. An error is
        // recorded and ends the loop like the end of the journal does, so a failing step cannot
        // make it run forever.
        for (;;) {
                int r = down ? vx_journal_next(j) : vx_journal_previous(j);
                EXPECT_GE(r, 0);
                if (r <= 0)
                        return out;
                uint64_t t = 0;
                EXPECT_EQ(vx_journal_get_realtime_usec(j, &t), 0);
                out.push_back(t);
        }
}

// Gives 0 when there is no current entry, in addition to the recorded failure. No entry in these
// tests has that time, so the comparison at the caller fails too.
uint64_t current_realtime(vx_journal *j) {
        uint64_t t = 0;
        EXPECT_EQ(vx_journal_get_realtime_usec(j, &t), 0);
        return t;
}

OwnedJournal open_paths(const std::vector<std::string> &paths, int flags = 0) {
        std::vector<const char *> c;
        for (const std::string &p : paths)
                c.push_back(p.c_str());
        // The library expects a null-terminated array. The pointers refer to the caller's strings,
        // which live until this function returns.
        c.push_back(nullptr);
        OwnedJournal j;
        EXPECT_EQ(vx_journal_open_files(j.put(), c.data(), flags), 0);
        return j;
}

// Which entry comes next among files: by sequence number within one space, by monotonic time within
// one boot, by each boot's newest wall-clock time between boots, by wall-clock time between machines;
// an entry stored in two files is shown once.
TEST(VxJournal, OrderBetweenFiles) {
        in_journal_sandbox([] {
                TempDir dir("order");
                const std::string a = dir / "a.journal", b = dir / "b.journal";
                // One scenario: fill writes entries to a.journal and b.journal, want lists the
                // realtimes in reading order, and other_machine forges the machine ID of b.journal
                // after it was written. Rows are picked so that a reader following the wrong clock
                // gives a different order.
                struct Row {
                        const char *name;
                        std::function<void(Writer &, Writer &)> fill;
                        std::vector<uint64_t> want;
                        bool other_machine = false;
                } rows[] = {
                        {"one sequence-number space, times reversed",
                         [](Writer &x, Writer &y) {
                                 // Passing the same two variables to both writers numbers the
                                 // entries 1, 2, 3, 4 across the files. The wall-clock times fall
                                 // from 900 to 600, so sorting by them would give the exact
                                 // reverse of what is expected.
                                 uint64_t seq = 0;
                                 vx_id128_t id = {};
                                 x.add(BOOT_A, 900, 1, {}, &seq, &id);
                                 y.add(BOOT_A, 800, 2, {}, &seq, &id);
                                 x.add(BOOT_A, 700, 3, {}, &seq, &id);
                                 y.add(BOOT_A, 600, 4, {}, &seq, &id);
                         },
                         {900, 800, 700, 600}},
                        {"one boot, by monotonic time",
                         [](Writer &x, Writer &y) {
                                 // No shared numbering here, so the files have separate sequence
                                 // spaces and the numbers cannot be compared. The monotonic times
                                 // 100, 200, 300, 400 alternate between the files and decide,
                                 // against falling wall-clock times.
                                 x.add(BOOT_A, 5000, 100);
                                 y.add(BOOT_A, 4000, 200);
                                 x.add(BOOT_A, 3000, 300);
                                 y.add(BOOT_A, 2000, 400);
                         },
                         {5000, 4000, 3000, 2000}},
                        {"boots by their newest wall-clock time",
                         [](Writer &x, Writer &y) {
                                 // Boot A's newest entry is at 1100 and boot B's at 1200, so the
                                 // whole of A comes before B. The entry at 1050 therefore follows
                                 // the one at 1100.
                                 x.add(BOOT_A, 1000, 10);
                                 x.add(BOOT_A, 1100, 20);
                                 y.add(BOOT_B, 1050, 5);
                                 y.add(BOOT_B, 1200, 6);
                         },
                         {1000, 1100, 1050, 1200}},
                        {"machines by wall-clock time",
                         [](Writer &x, Writer &y) {
                                 // The same entries as in the row before, but b.journal then gets
                                 // a foreign machine ID. The boots can no longer be compared, and
                                 // the entries are merged one by one by wall-clock time, which
                                 // puts 1050 between 1000 and 1100.
                                 x.add(BOOT_A, 1000, 10);
                                 x.add(BOOT_A, 1100, 20);
                                 y.add(BOOT_B, 1050, 5);
                                 y.add(BOOT_B, 1200, 6);
                         },
                         {1000, 1050, 1100, 1200},
                         true},
                        {"an entry in two files once",
                         [](Writer &x, Writer &y) {
                                 uint64_t seq = 0;
                                 vx_id128_t id = {};
                                 x.add(BOOT_A, 1000, 10, {}, &seq, &id);
                                 x.add(BOOT_A, 2000, 20, {}, &seq, &id);
                                 // Set back to 1 so that y's first entry becomes number 2, like
                                 // x's second one, with the same space, boot, times and fields.
                                 // That makes it the same entry stored twice, and 2000 must appear
                                 // once. y's next entry is number 3.
                                 seq = 1;
                                 y.add(BOOT_A, 2000, 20, {}, &seq, &id);
                                 y.add(BOOT_A, 3000, 30, {}, &seq, &id);
                         },
                         {1000, 2000, 3000}},
                };
                for (auto &row : rows) {
                        SCOPED_TRACE(row.name);
                        // Without the removal, the writers would append to the files of the
                        // previous row. In the first row there is nothing to remove and the result
                        // is ignored.
                        unlink(a.c_str());
                        unlink(b.c_str());
                        {
                                Writer x(a), y(b);
                                row.fill(x, y);
                        }
                        if (row.other_machine) {
                                vx_id128_t other;
                                ASSERT_EQ(vx_id128_from_string(OTHER, &other), 0);
                                patch(b, offsetof(Header, machine_id), &other, sizeof(other));
                        }
                        OwnedJournal j = open_paths({a, b});
                        EXPECT_EQ(walk(j.get()), row.want);
                        // Reading from the tail upwards must give the exact reverse, so the choice
                        // between files, including the suppression of duplicates, is checked in
                        // both directions.
                        std::vector<uint64_t> back(row.want.rbegin(), row.want.rend());
                        ASSERT_EQ(vx_journal_seek_tail(j.get()), 0);
                        EXPECT_EQ(walk(j.get(), false), back);
                }
        });
}

// Skips return how many entries were really passed, which may be fewer than asked for, and the
// reader stops on the last one reached. A step that finds nothing returns 0 and keeps the current
// entry.
TEST(VxJournal, SteppingAndSkipping) {
        in_journal_sandbox([] {
                TempDir dir("steps");
                const std::string a = dir / "a.journal";
                {
                        Writer w(a);
                        w.add(BOOT_A, 1000, 10);
                        w.add(BOOT_A, 2000, 20);
                        w.add(BOOT_A, 3000, 30);
                }
                OwnedJournal none;
                // A null list is accepted and gives a reader without files. Stepping in it is no
                // error and returns 0, but asking for the current entry's time is -EADDRNOTAVAIL.
                ASSERT_EQ(vx_journal_open_files(none.put(), nullptr, 0), 0);
                EXPECT_EQ(vx_journal_next(none.get()), 0);
                EXPECT_EQ(vx_journal_get_realtime_usec(none.get(), nullptr), -EADDRNOTAVAIL);

                OwnedJournal j = open_paths({a});
                EXPECT_EQ(vx_journal_previous(j.get()), 0); // at the head
                EXPECT_EQ(vx_journal_next_skip(j.get(), 3), 3);
                EXPECT_EQ(current_realtime(j.get()), 3000U);
                EXPECT_EQ(vx_journal_previous(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 2000U);
                EXPECT_EQ(vx_journal_next(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 3000U);
                EXPECT_EQ(vx_journal_next(j.get()), 0);
                EXPECT_EQ(current_realtime(j.get()), 3000U); // unchanged at the end
                // Only two entries lie before 3000, so of the five asked for two are counted and
                // the reader stands on the first.
                EXPECT_EQ(vx_journal_previous_skip(j.get(), 5), 2);
                EXPECT_EQ(current_realtime(j.get()), 1000U);
                // The count is returned as an int, so one more than INT_MAX could not be reported
                // and is refused from the start.
                EXPECT_EQ(vx_journal_next_skip(j.get(), uint64_t(INT_MAX) + 1), -ERANGE);

                ASSERT_EQ(vx_journal_seek_head(j.get()), 0);
                EXPECT_EQ(vx_journal_next_skip(j.get(), 5), 3);
                ASSERT_EQ(vx_journal_seek_head(j.get()), 0);
                // A skip of 0 returns 0 but is not without effect: it turns the pending seek to
                // the head into a real position, so the entry at 1000 can be read straight
                // afterwards.
                EXPECT_EQ(vx_journal_next_skip(j.get(), 0), 0);
                EXPECT_EQ(current_realtime(j.get()), 1000U);
                ASSERT_EQ(vx_journal_seek_tail(j.get()), 0);
                // Nothing lies after the tail, so stepping down gives 0. The position remains
                // usable, and the step up that follows reaches the last entry.
                EXPECT_EQ(vx_journal_next(j.get()), 0);
                EXPECT_EQ(vx_journal_previous(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 3000U);
                ASSERT_EQ(vx_journal_seek_tail(j.get()), 0);
                // At the tail the direction asked for is overruled: the argument says forward, yet
                // the step lands on the last entry. Once the reader stands on an entry the
                // argument counts, so 0 moves from 3000 up to 2000.
                EXPECT_EQ(vx_journal_step_one(j.get(), 1), 1);
                EXPECT_EQ(current_realtime(j.get()), 3000U);
                EXPECT_EQ(vx_journal_step_one(j.get(), 0), 1);
                EXPECT_EQ(current_realtime(j.get()), 2000U);

                // Seeking by time: the first entry at or after it going down, at or before it going up.
                ASSERT_EQ(vx_journal_seek_realtime_usec(j.get(), 1500), 0);
                // 1500 lies between two entries. Going down reaches 2000 and, after the same seek,
                // going up reaches 1000, so the direction of the step and not the seek decides the
                // side.
                EXPECT_EQ(vx_journal_next(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 2000U);
                ASSERT_EQ(vx_journal_seek_realtime_usec(j.get(), 1500), 0);
                EXPECT_EQ(vx_journal_previous(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 1000U);
                // The target time 20 is matched exactly, and the step returns that entry and not
                // the one after it.
                ASSERT_EQ(vx_journal_seek_monotonic_usec(j.get(), BOOT_A, 20), 0);
                EXPECT_EQ(vx_journal_next(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 2000U);
        });
}

// A cursor is a text naming one entry by several properties at once. It is made from the current
// entry, compared with it, and used as a seek target, also with only part of its fields.
TEST(VxJournal, Cursors) {
        in_journal_sandbox([] {
                TempDir dir("cursors");
                const std::string a = dir / "a.journal";
                {
                        Writer w(a);
                        w.add(BOOT_A, 1000, 10);
                        w.add(BOOT_A, 2000, 20);
                        w.add(BOOT_A, 3000, 30);
                }
                OwnedJournal j = open_paths({a});
                char *c = nullptr;
                EXPECT_EQ(vx_journal_get_cursor(j.get(), &c), -EADDRNOTAVAIL);
                ASSERT_EQ(vx_journal_next_skip(j.get(), 2), 2);
                ASSERT_EQ(vx_journal_get_cursor(j.get(), &c), 0);
                // Takes over the string for freeing; c stays valid as a plain pointer for the rest
                // of the test.
                OwnedStr cursor{c};
                // Two buffers, because both IDs are formatted within the same snprintf call and
                // would overwrite each other in a shared one.
                char sid[VX_ID128_STRING_MAX], bid[VX_ID128_STRING_MAX];
                JournalFile *f = file_at(j.get(), a);
                uint64_t xor_hash = f->current_xor_hash;
                char want[256];
                // The numbers are in hexadecimal: the second entry gives i=2, its monotonic time
                // 20 gives m=14 and its realtime 2000 gives t=7d0. s is the file's sequence-number
                // space and x the hash that the file keeps for the entry the reader is on.
                snprintf(want, sizeof(want), "s=%s;i=2;b=%s;m=14;t=7d0;x=%" PRIx64,
                         vx_id128_to_string(f->header->seqnum_id, sid), vx_id128_to_string(BOOT_A, bid), xor_hash);
                EXPECT_STREQ(c, want);
                EXPECT_EQ(vx_journal_test_cursor(j.get(), c), 1);

                uint64_t seqnum = 0;
                vx_id128_t seqnum_id;
                EXPECT_EQ(vx_journal_get_seqnum(j.get(), &seqnum, &seqnum_id), 0);
                EXPECT_EQ(seqnum, 2U);
                EXPECT_TRUE(vx_id128_equal(seqnum_id, f->header->seqnum_id));
                uint64_t mono = 0;
                vx_id128_t boot;
                EXPECT_EQ(vx_journal_get_monotonic_usec(j.get(), &mono, &boot), 0);
                EXPECT_EQ(mono, 20U);
                EXPECT_TRUE(vx_id128_equal(boot, BOOT_A));
                // The entry belongs to another boot than the running one.
                EXPECT_EQ(vx_journal_get_monotonic_usec(j.get(), &mono, nullptr), -ESTALE);

                // Back to the cursor's entry from elsewhere, in both directions.
                for (bool down : {true, false}) {
                        // A seek by cursor only sets the target. The step after it lands on the
                        // named entry itself in both directions, and not on its neighbour.
                        ASSERT_EQ(vx_journal_seek_cursor(j.get(), c), 0);
                        EXPECT_EQ(down ? vx_journal_next(j.get()) : vx_journal_previous(j.get()), 1);
                        EXPECT_EQ(current_realtime(j.get()), 2000U);
                        EXPECT_EQ(vx_journal_test_cursor(j.get(), c), 1);
                }
                ASSERT_EQ(vx_journal_next(j.get()), 1);
                // The reader has moved on to 3000, so neither the full cursor nor a lone time of
                // 7d0 (2000) matches. bb8 is 3000 and does match, and the unknown field q beside
                // it is ignored.
                EXPECT_EQ(vx_journal_test_cursor(j.get(), c), 0);
                EXPECT_EQ(vx_journal_test_cursor(j.get(), "t=7d0"), 0);
                EXPECT_EQ(vx_journal_test_cursor(j.get(), "t=bb8;q=ignored"), 1);

                std::string b = std::string("b=") + bid;
                // A boot without a monotonic time, a sequence number without its space, and a hash
                // alone do not name a place to seek to. The others are malformed: nothing at all,
                // an empty item between two semicolons, a value that is not hexadecimal, and an
                // item without "=".
                const char *refused[] = {"", b.c_str(), "i=2", "t=7d0;;i=2", "t=zz", "t", "x=1"};
                for (const char *r : refused) {
                        SCOPED_TRACE(r);
                        EXPECT_EQ(vx_journal_seek_cursor(j.get(), r), -EINVAL);
                }
                EXPECT_EQ(vx_journal_seek_cursor(j.get(), nullptr), -EINVAL);
                // A time alone seeks by time.
                ASSERT_EQ(vx_journal_seek_cursor(j.get(), "t=5dc"), 0);
                // 5dc is 1500 in hexadecimal, so the next entry downwards is the one at 2000, as
                // with vx_journal_seek_realtime_usec.
                EXPECT_EQ(vx_journal_next(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 2000U);
        });
}

// Matches on one field are alternatives and matches on different fields must all hold; explicit
// conjunctions and disjunctions group them further. The printed form shows the tree, newest term
// first. No files are needed, since the expression belongs to the reader.
TEST(VxJournal, MatchExpressions) {
        in_journal_sandbox([] {
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_files(j.put(), nullptr, 0), 0);
                // A size of 0 or SIZE_MAX means that the data is a terminated string, while
                // another size is taken as it is and lets the value hold a zero byte, as in the
                // five bytes of "N=a\0b". The value may be empty but the field name may not.
                // Lowercase names and two leading underscores are refused, while one underscore or
                // a leading digit is accepted.
                struct {
                        const char *data;
                        size_t size;
                        int r;
                } validity[] = {
                        {"A=", 0, 0},        {"=x", 0, -EINVAL},   {"a", 0, -EINVAL}, {"__A=1", 0, -EINVAL},
                        {"a=1", 0, -EINVAL}, {"_A=1", 0, 0},       {"1A=2", 0, 0},    {"AB", 0, -EINVAL},
                        {"N=a\0b", 5, 0},    {"N=1", SIZE_MAX, 0}, {"A", 1, -EINVAL},
                };
                for (auto &v : validity) {
                        SCOPED_TRACE(v.data);
                        EXPECT_EQ(vx_journal_add_match(j.get(), v.data, v.size), v.r);
                }
                EXPECT_EQ(vx_journal_add_match(j.get(), nullptr, 0), -EINVAL);
                // The valid rows above have left their matches in the reader, and the printed form
                // below would include them.
                vx_journal_flush_matches(j.get());

                auto text = [&] {
                        OwnedStr s{journal_make_match_string(j.get())};
                        return std::string(s ? s.get() : "(null)");
                };
                EXPECT_EQ(text(), "none");
                // With no match added yet there is nothing to separate, so both calls succeed and
                // leave the expression empty.
                ASSERT_EQ(vx_journal_add_disjunction(j.get()), 0);
                ASSERT_EQ(vx_journal_add_conjunction(j.get()), 0);
                EXPECT_EQ(text(), "none");
                ASSERT_EQ(vx_journal_add_match(j.get(), "A=1", 0), 0);
                ASSERT_EQ(vx_journal_add_match(j.get(), "A=2", 0), 0);
                ASSERT_EQ(vx_journal_add_match(j.get(), "A=2", 0), 0); // the newest of its field: not again
                ASSERT_EQ(vx_journal_add_match(j.get(), "B=3", 0), 0);
                // The two values of A are joined by OR, and the other field is joined to them by
                // AND.
                EXPECT_EQ(text(), "(B=3 AND (A=2 OR A=1))");
                ASSERT_EQ(vx_journal_add_match(j.get(), "A=1", 0), 0); // an older one is added again
                EXPECT_EQ(text(), "(B=3 AND (A=1 OR A=2 OR A=1))");

                vx_journal_flush_matches(j.get());
                ASSERT_EQ(journal_add_match_pair(j.get(), "A", "1"), 0);
                ASSERT_EQ(journal_add_matchf(j.get(), "A=%d", 2), 0);
                ASSERT_EQ(vx_journal_add_disjunction(j.get()), 0);
                // The second disjunction in a row has no terms of its own before it and leaves no
                // empty branch: the text has just the two sides. The two helpers above build "A=1"
                // from a pair and "A=2" from a format.
                ASSERT_EQ(vx_journal_add_disjunction(j.get()), 0);
                ASSERT_EQ(vx_journal_add_match(j.get(), "B=3", 0), 0);
                EXPECT_EQ(text(), "(B=3 OR (A=2 OR A=1))");
                vx_journal_flush_matches(j.get());
                ASSERT_EQ(vx_journal_add_match(j.get(), "A=1", 0), 0);
                ASSERT_EQ(vx_journal_add_conjunction(j.get()), 0);
                ASSERT_EQ(vx_journal_add_match(j.get(), "B=3", 0), 0);
                ASSERT_EQ(vx_journal_add_disjunction(j.get()), 0);
                ASSERT_EQ(vx_journal_add_match(j.get(), "C=4", 0), 0);
                // The conjunction closes off A=1, and the later disjunction splits only the part
                // after it. Read in order of entry this is A=1 AND (B=3 OR C=4), not (A=1 AND B=3)
                // OR C=4.
                EXPECT_EQ(text(), "((C=4 OR B=3) AND A=1)");
                vx_journal_flush_matches(j.get());
                ASSERT_EQ(vx_journal_add_match(j.get(), "N=a\nb", 0), 0);
                // The value's newline is printed as a backslash and an "n", which keeps the text
                // on one line.
                EXPECT_EQ(text(), "N=a\\nb");
        });
}

// A step whose chosen entry failed to map leaves the reader at its seek target and the file with a
// direction; a search the other way that finds nothing starts that file afresh instead of aborting.
TEST(VxJournal, FileLeftWithADirectionStartsAfresh) {
        in_journal_sandbox([] {
                TempDir dir("afresh");
                const std::string a = dir / "a.journal";
                {
                        Writer w(a);
                        w.add(BOOT_A, 1000, 10);
                        w.add(BOOT_A, 2000, 20);
                }
                OwnedJournal j = open_paths({a});
                JournalFile *f = file_at(j.get(), a);
                ASSERT_EQ(vx_journal_seek_realtime_usec(j.get(), 500), 0);
                // Calling the inner search directly advances the file's own position and
                // direction, while the reader's location stays at the seek target of 500. This is
                // the mixed state the test needs.
                ASSERT_EQ(next_beyond_location(j.get(), f, DIRECTION_DOWN), 1); // the step, without its end
                EXPECT_EQ(f->last_direction, DIRECTION_DOWN);
                // Nothing lies at or before 500, so the search upwards returns 0. It also clears
                // the file's direction, and without that the next search would go on from a
                // position that belongs to the abandoned step.
                EXPECT_EQ(next_beyond_location(j.get(), f, DIRECTION_UP), 0);
                EXPECT_EQ(f->last_direction, _DIRECTION_INVALID);
                // Starting afresh, the step finds the first entry at 1000. Had the earlier search
                // still counted, it would have gone on to 2000.
                EXPECT_EQ(vx_journal_next(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 1000U);
        });
}

// Matches over a keyed-hash file and an unkeyed one, and a file lacking one conjunct.
TEST(VxJournal, MatchesAcrossFiles) {
        in_journal_sandbox([] {
                TempDir dir("matches");
                const std::string k = dir / "keyed.journal", u = dir / "plain.journal", n = dir / "none.journal";
                // New files take their features from the environment once per process: the unkeyed
                // file is made first, in a child.
                vxtest::run_in_child([&] {
                        // Must be set before the first journal file is made in this process. The
                        // child has its own environment and its own cached setting, so the files
                        // made by the parent afterwards still get keyed hashes.
                        ASSERT_EQ(setenv("VEXMORA_JOURNAL_KEYED_HASH", "0", 1), 0);
                        Writer w(u);
                        w.add(BOOT_A, 2000, 20, {"A=1", "B=3"});
                        w.add(BOOT_A, 2001, 21, {"B=3"});
                        w.add(BOOT_A, 2002, 22, {"A=3", "B=3"});
                        // The same fields as the entry at 2000, in the opposite order, so a match
                        // must not depend on where a field stands in the entry.
                        w.add(BOOT_A, 2003, 23, {"B=3", "A=1"});
                        EXPECT_FALSE(journal_file_keyed_hash(w.f.get()));
                });
                {
                        // All entries share one boot. The monotonic times are in the 10s here, the
                        // 20s in the plain file and the 30s in the last one, so results come out
                        // file by file and the expected lists are simply ascending.
                        Writer w(k);
                        w.add(BOOT_A, 1000, 10, {"A=1", "B=3"});
                        w.add(BOOT_A, 1001, 11, {"A=2"});
                        w.add(BOOT_A, 1002, 12, {"A=2", "B=3"});
                        w.add(BOOT_A, 1003, 13, {"A=3", "B=3"});
                }
                {
                        Writer w(n);
                        w.add(BOOT_A, 3000, 30, {"A=1"});
                        w.add(BOOT_A, 3001, 31, {"A=2"});
                }
                OwnedJournal j = open_paths({k, u, n});
                EXPECT_TRUE(journal_file_keyed_hash(file_at(j.get(), k)));

                struct {
                        std::vector<const char *> matches; // "|" a disjunction, "&" a conjunction
                        // "A=1", "A=2", "B=3" means (A=1 OR A=2) AND B=3: 1001 has A=2 but no B
                        // and drops out, and none.journal contributes nothing as it has no B=3 at
                        // all. With the "|" it is (A=1 AND B=3) OR A=3, which adds 1003 and 2002.
                        std::vector<uint64_t> want;
                } rows[] = {
                        {{"A=1"}, {1000, 2000, 2003, 3000}},
                        {{"A=1", "A=2"}, {1000, 1001, 1002, 2000, 2003, 3000, 3001}},
                        {{"A=1", "A=2", "B=3"}, {1000, 1002, 2000, 2003}},
                        {{"A=1", "B=3", "|", "A=3"}, {1000, 1003, 2000, 2002, 2003}},
                        {{"A=1", "&", "B=3"}, {1000, 2000, 2003}},
                        {{"C=1"}, {}},
                };
                for (auto &row : rows) {
                        // Matches stay with the reader until flushed, so each row has to start
                        // from an empty expression.
                        vx_journal_flush_matches(j.get());
                        for (const char *m : row.matches)
                                if (streq(m, "|"))
                                        ASSERT_EQ(vx_journal_add_disjunction(j.get()), 0);
                                else if (streq(m, "&"))
                                        ASSERT_EQ(vx_journal_add_conjunction(j.get()), 0);
                                else
                                        ASSERT_EQ(vx_journal_add_match(j.get(), m, 0), 0);
                        OwnedStr t{journal_make_match_string(j.get())};
                        SCOPED_TRACE(t.get());
                        ASSERT_EQ(vx_journal_seek_head(j.get()), 0);
                        EXPECT_EQ(walk(j.get()), row.want);
                        ASSERT_EQ(vx_journal_seek_tail(j.get()), 0);
                        EXPECT_EQ(walk(j.get(), false), std::vector<uint64_t>(row.want.rbegin(), row.want.rend()));
                }
                // A file without a matching entry gives no results but remains in the reader,
                // ready for the next expression.
                EXPECT_EQ(ordered_hashmap_size(j->files), 3U);
        });
}

// A monotonic seek into a boot without the matched data after the target goes on with the file's
// following boots.
TEST(VxJournal, MonotonicSeekIntoFollowingBoots) {
        in_journal_sandbox([] {
                TempDir dir("boots");
                const std::string a = dir / "a.journal";
                {
                        // One file with three boots, whose monotonic clocks restart: A ends at 20,
                        // B has only 5 and C has 7 and 8. Comparing these numbers across boots
                        // would go wrong.
                        Writer w(a);
                        w.add(BOOT_A, 1000, 10, {"M=1"});
                        w.add(BOOT_A, 1100, 20);
                        w.add(BOOT_B, 1200, 5);
                        w.add(BOOT_C, 1300, 7, {"M=1"});
                        w.add(BOOT_C, 1400, 8);
                }
                OwnedJournal j = open_paths({a});
                // In boot A the first entry at or after 15 is the one at 20, realtime 1100. The
                // walk then carries on through the later boots, although their monotonic times are
                // below 15.
                ASSERT_EQ(vx_journal_seek_monotonic_usec(j.get(), BOOT_A, 15), 0);
                EXPECT_EQ(walk(j.get()), (std::vector<uint64_t>{1100, 1200, 1300, 1400}));
                ASSERT_EQ(vx_journal_seek_monotonic_usec(j.get(), BOOT_A, 25), 0);
                EXPECT_EQ(vx_journal_next(j.get()), 1);
                EXPECT_EQ(current_realtime(j.get()), 1200U); // next to the boot's end

                ASSERT_EQ(vx_journal_add_match(j.get(), "M=1", 0), 0);
                ASSERT_EQ(vx_journal_seek_monotonic_usec(j.get(), BOOT_A, 15), 0);
                // Boot A has M=1 only at 10, before the target, and boot B has none, so the search
                // has to pass both and reach boot C. Upwards from boot C at 7, the entry at the
                // target itself is included and the walk then skips B to reach 1000.
                EXPECT_EQ(walk(j.get()), (std::vector<uint64_t>{1300}));
                ASSERT_EQ(vx_journal_seek_monotonic_usec(j.get(), BOOT_C, 7), 0);
                EXPECT_EQ(walk(j.get(), false), (std::vector<uint64_t>{1300, 1000}));
        });
}

// Following the journal: appends, new, renamed and deleted files, new subdirectories, and the
// readers that cannot be followed.
TEST(VxJournal, LiveChanges) {
        in_journal_sandbox([] {
                const std::string V = "/var/log/journal/", M = MACHINE;
                Writer w(V + "system.journal");
                w.add(BOOT_A, 1000, 10);

                OwnedJournal j;
                ASSERT_EQ(vx_journal_open(j.put(), 0), 0);
                EXPECT_EQ(vx_journal_process(j.get()), VX_JOURNAL_NOP); // no descriptor yet
                int fd = vx_journal_get_fd(j.get());
                ASSERT_GE(fd, 0);
                // The first call sets the watching up and later calls return the same descriptor,
                // so a caller may fetch it again at any time.
                EXPECT_EQ(vx_journal_get_fd(j.get()), fd);
                EXPECT_EQ(vx_journal_get_events(j.get()), POLLIN);
                uint64_t t = 0;
                EXPECT_EQ(vx_journal_get_timeout(j.get(), &t), 0);
                // UINT64_MAX means that no timed wake-up is needed, which fits the reliable
                // descriptor reported on the next line.
                EXPECT_EQ(t, UINT64_MAX);
                EXPECT_EQ(vx_journal_reliable_fd(j.get()), 1);
                EXPECT_EQ(vx_journal_process(j.get()), VX_JOURNAL_NOP);

                auto wait_for = [&](int want) {
                        // Events arrive with the call that caused them; the wait only drains them.
                        EXPECT_EQ(vx_journal_wait(j.get(), 5 * USEC_PER_SEC), want);
                };
                w.add(BOOT_A, 2000, 20);
                // Inotify reports nothing for changes made through a memory mapping, so this call
                // is what makes the append visible to watchers.
                journal_file_post_change(w.f.get());
                wait_for(VX_JOURNAL_APPEND);
                // The reader was still at its head, so the walk returns both entries. It ends on
                // 2000, and the next walk therefore starts after that.
                EXPECT_EQ(walk(j.get()), (std::vector<uint64_t>{1000, 2000}));

                make_journal(V + "other.journal", BOOT_A, 3000, 30);
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_EQ(file_paths(j.get()), (std::set<std::string>{V + "system.journal", V + "other.journal"}));

                // A root directory's watch sees the archived name appear; the file stays open under its
                // old name too until that name holds another file.
                ASSERT_EQ(rename((V + "other.journal").c_str(), (V + "other@x.journal").c_str()), 0);
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_TRUE(file_paths(j.get()).contains(V + "other@x.journal"));
                EXPECT_EQ(walk(j.get()), (std::vector<uint64_t>{3000})); // shown once

                ASSERT_EQ(unlink((V + "other@x.journal").c_str()), 0);
                wait_for(VX_JOURNAL_INVALIDATE);
                // Only the archived name is given up at this point. A new file under the old name
                // then replaces the one still held under it, which the boot ID in the following
                // check confirms.
                EXPECT_FALSE(file_paths(j.get()).contains(V + "other@x.journal"));
                make_journal(V + "other.journal", BOOT_B, 4000, 40);
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_TRUE(vx_id128_equal(file_at(j.get(), V + "other.journal")->newest_boot_id, BOOT_B));
                ASSERT_EQ(unlink((V + "other.journal").c_str()), 0);
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_EQ(file_paths(j.get()), (std::set<std::string>{V + "system.journal"}));

                // A machine-ID subdirectory is taken with what appears in it; a namespaced one is not.
                vxtest::make_dir(V + M);
                vxtest::make_dir(V + M + ".foo");
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_TRUE(hashmap_contains(j->directories_by_path, (V + M).c_str()));
                EXPECT_FALSE(hashmap_contains(j->directories_by_path, (V + M + ".foo").c_str()));
                make_journal(V + M + "/system.journal");
                // Made in the same round as the admitted file. Its directory is neither watched
                // nor enumerated, so it must be missing from the set although an invalidation was
                // reported.
                make_journal(V + M + ".foo/system.journal");
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_EQ(file_paths(j.get()),
                          (std::set<std::string>{V + "system.journal", V + M + "/system.journal"}));
                // A removed subdirectory is forgotten.
                ASSERT_EQ(unlink((V + M + "/system.journal").c_str()), 0);
                // The file has to go first, since rmdir refuses a directory that is not empty.
                ASSERT_EQ(rmdir((V + M).c_str()), 0);
                wait_for(VX_JOURNAL_INVALIDATE);
                EXPECT_FALSE(hashmap_contains(j->directories_by_path, (V + M).c_str()));
                // A wait of 0 only polls. Getting NOP shows that the previous waits consumed the
                // events and left none over.
                EXPECT_EQ(vx_journal_wait(j.get(), 0), VX_JOURNAL_NOP);

                // A fresh reader reports at once that it has files.
                OwnedJournal fresh;
                ASSERT_EQ(vx_journal_open(fresh.put(), 0), 0);
                // The timeout is unlimited, so this relies on the first wait returning by itself
                // once watching is set up. Changes made before the watches existed cannot raise
                // events, and the invalidation tells the caller to look at what is there.
                EXPECT_EQ(vx_journal_wait(fresh.get(), UINT64_MAX), VX_JOURNAL_INVALIDATE);

                // Readers that cannot be followed.
                OwnedFd file{open((V + "system.journal").c_str(), O_RDONLY | O_CLOEXEC)};
                int fds[] = {file.release()};
                OwnedJournal byfd;
                ASSERT_EQ(vx_journal_open_files_fd(byfd.put(), fds, 1, 0), 0);
                // A reader built from descriptors has inotify switched off, so there is nothing to
                // hand out.
                EXPECT_EQ(vx_journal_get_fd(byfd.get()), -EMEDIUMTYPE);
                OwnedJournal fixed;
                ASSERT_EQ(vx_journal_open(fixed.put(), VX_JOURNAL_ASSUME_IMMUTABLE), 0);
                EXPECT_EQ(vx_journal_process(fixed.get()), VX_JOURNAL_NOP);
                // An immutable reader refuses to be followed with its own code, -EUNATCH, from the
                // descriptor, events, timeout and wait calls alike. Processing is harmless and
                // returns NOP, and the question about reliability is still answered with 1.
                EXPECT_EQ(vx_journal_get_fd(fixed.get()), -EUNATCH);
                EXPECT_EQ(vx_journal_get_events(fixed.get()), -EUNATCH);
                EXPECT_EQ(vx_journal_get_timeout(fixed.get(), &t), -EUNATCH);
                EXPECT_EQ(vx_journal_wait(fixed.get(), 0), -EUNATCH);
                EXPECT_EQ(vx_journal_reliable_fd(fixed.get()), 1);
        });
}

// After the kernel's queue overflowed, files that are gone are dropped and the rest stay, also for a
// reader of explicit files, whose files no enumeration finds.
TEST(VxJournal, QueueOverflowSweep) {
        in_journal_sandbox([] {
                TempDir dir("sweep");
                const std::string a = dir / "a.journal", b = dir / "b.journal", c = dir / "c.journal";
                make_journal(a);
                make_journal(b);
                make_journal(c);
                // Both readers open the files before anything is changed, so they hold the old
                // inodes of b and c. Because these stay open, the new c cannot be given the old
                // one's inode number and the two can be told apart.
                OwnedJournal files = open_paths({a, b, c});
                OwnedJournal directory;
                ASSERT_EQ(vx_journal_open_directory(directory.put(), dir.path().c_str(), 0), 0);
                ASSERT_EQ(unlink(b.c_str()), 0);
                // c is replaced by another file under its name.
                ASSERT_EQ(unlink(c.c_str()), 0);
                make_journal(c, BOOT_B);
                for (vx_journal *j : {files.get(), directory.get()}) {
                        // Called directly, which saves filling the kernel's event queue for real.
                        // It has to work from what is on disk, because after an overflow the lost
                        // events cannot tell what happened.
                        process_q_overflow(j);
                        std::set<std::string> got = file_paths(j);
                        EXPECT_TRUE(got.contains(a));
                        EXPECT_FALSE(got.contains(b));
                }
                EXPECT_FALSE(file_paths(files.get()).contains(c)); // its path holds another file now
                // The directory reader enumerates again and so finds the new file under the old
                // path. The reader of explicit files does not look for files and only loses the
                // old one.
                ASSERT_TRUE(file_paths(directory.get()).contains(c));
                // The path alone would also be there if the old file had been kept; the boot ID
                // shows that it is the new one.
                EXPECT_TRUE(vx_id128_equal(file_at(directory.get(), c)->newest_boot_id, BOOT_B));
        });
}

} // namespace
