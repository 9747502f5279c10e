// The journal reader's file set and its index of each file's newest entry: the flags each open call
// takes, which directories and files are admitted, containers and operating-system trees (nothing
// from outside their root), the file limit, replaced files, forked children, caller descriptors,
// and the per-boot queues that order boots by wall-clock time.
// Every test runs in a private mount namespace with tmpfs on /run, /var/log/journal and /tmp.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files.h"
#include "journal-reader.h"
#include "sandbox.h"
#include "strv.h"
#include "temp-dir.h"

namespace {

constexpr char MACHINE[] = "0123456789abcdef0123456789abcdef";
constexpr char OTHER[] = "fedcba9876543210fedcba9876543210";
constexpr vx_id128_t BOOT_A = {{0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
constexpr vx_id128_t BOOT_B = {{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
constexpr vx_id128_t BOOT_C = {{0x05, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};

using vxtest::TempDir;
using OwnedJournal = Owned<vx_journal, vx_journal_close>;

// The body with this machine's ID set to MACHINE and empty journal directories.
void in_journal_sandbox(const std::function<void()> &body) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        o.files = {{"/etc/machine-id", std::string(MACHINE) + "\n"}};
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                vxtest::mount_tmpfs("/var/log/journal");
                vxtest::make_dirs("/run/log/journal");
                body();
        });
}

// A journal file written by the library, kept open for appending.
struct Writer {
        OwnedMMapCache cache{mmap_cache_new()};
        OwnedJournalFile f;

        explicit Writer(const std::string &path) {
                vxtest::make_dirs(path.substr(0, path.rfind('/')));
                EXPECT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                            nullptr, cache.get(), nullptr, f.put()),
                          0);
        }
        uint64_t add(const vx_id128_t &boot, uint64_t realtime, uint64_t monotonic) {
                DualTimestamp ts = {realtime, monotonic};
                char s[VX_ID128_STRING_MAX];
                std::string b = std::string("_BOOT_ID=") + vx_id128_to_string(boot, s);
                std::string m = "MESSAGE=at " + std::to_string(realtime);
                iovec iov[] = {{b.data(), b.size()}, {m.data(), m.size()}};
                uint64_t off = 0;
                EXPECT_EQ(journal_file_append_entry(f.get(), &ts, &boot, iov, 2, nullptr, nullptr, nullptr, &off), 0);
                return off;
        }
};

// A file of one entry; names that the writer does not create (".journal~") are renamed into place.
void make_journal(const std::string &path, const vx_id128_t &boot = BOOT_A, uint64_t realtime = 5000,
                  uint64_t monotonic = 100) {
        std::string made = path.ends_with(".journal") ? path : path.substr(0, path.rfind('/')) + "/creating.journal";
        {
                Writer w(made);
                w.add(boot, realtime, monotonic);
        }
        if (made != path) {
                ASSERT_EQ(rename(made.c_str(), path.c_str()), 0);
        }
}

void patch(const std::string &path, off_t offset, const void *p, size_t n) {
        OwnedFd fd{open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        ASSERT_TRUE(fd);
        ASSERT_EQ(pwrite(fd.get(), p, n, offset), ssize_t(n));
}

std::set<std::string> file_paths(vx_journal *j) {
        std::set<std::string> out;
        for (auto [path, f] : hashmap_entries<const char *, JournalFile *>(j->files))
                out.insert(path);
        return out;
}

JournalFile *file_at(vx_journal *j, const std::string &path) {
        return static_cast<JournalFile *>(ordered_hashmap_get(j->files, path.c_str()));
}

bool fd_valid(int fd) {
        return fcntl(fd, F_GETFD) >= 0;
}

TEST(VxJournal, OpenFlagMasks) {
        in_journal_sandbox([] {
                TempDir root("os");
                vxtest::make_dirs("/run/vexmora/machines");
                vxtest::write_file("/run/vexmora/machines/box", "ROOT=" + root.path() + "\nCLASS=container\n");
                make_journal("/var/log/journal/system.journal");
                OwnedFd file{open("/var/log/journal/system.journal", O_RDONLY | O_CLOEXEC)};
                OwnedFd dir{open(root.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(file && dir);

                struct {
                        const char *name;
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
                make_journal(V + "not-an-id/system.journal");
                make_journal(V + M + "/deeper/system.journal");

                const std::set<size_t> everything = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
                struct {
                        const char *name;
                        const char *name_space;
                        int flags;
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
                        auto check = [&] {
                                OwnedJournal j;
                                ASSERT_EQ(vx_journal_open_namespace(j.put(), row.name_space, row.flags), 0);
                                std::set<std::string> want;
                                for (size_t i : row.want)
                                        want.insert(all[i]);
                                EXPECT_EQ(file_paths(j.get()), want);
                                // The refused /var roots are not errors met on the way.
                                EXPECT_EQ(hashmap_size(j->errors), 0U);
                                EXPECT_EQ(vx_journal_has_runtime_files(j.get()), row.want.contains(10));
                                EXPECT_EQ(vx_journal_has_persistent_files(j.get()), row.want != std::set<size_t>{10});
                        };
                        if (row.uid == 0) {
                                check();
                                continue;
                        }
                        vxtest::run_in_child([&] {
                                ASSERT_EQ(setresgid(row.uid, row.uid, row.uid), 0);
                                ASSERT_EQ(setresuid(row.uid, row.uid, row.uid), 0);
                                check();
                        });
                }

                // The directories of the files, each once.
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open(j.put(), VX_JOURNAL_SYSTEM), 0);
                char **dirs = nullptr;
                ASSERT_EQ(journal_get_directories(j.get(), &dirs), 0);
                OwnedStrv owned{dirs};
                std::set<std::string> got(dirs, dirs + strv_length(dirs));
                EXPECT_EQ(got, (std::set<std::string>{"/var/log/journal", V + M, V + O, R + O}));
                EXPECT_EQ(strv_length(dirs), 4U);

                // A directory given by path must exist when opened, not when looked at again.
                OwnedJournal d;
                EXPECT_EQ(vx_journal_open_directory(d.put(), "/var/log/journal/gone", 0), -ENOENT);
                vxtest::make_dir("/var/log/journal/gone");
                ASSERT_EQ(vx_journal_open_directory(d.put(), "/var/log/journal/gone", 0), 0);
                ASSERT_EQ(rmdir("/var/log/journal/gone"), 0);
                EXPECT_EQ(reiterate_all_paths(d.get()), 0);
        });
}

// Container roots and operating-system trees: their journal paths are resolved inside the root, so
// links that lead out of it find nothing, while links inside it still work.
TEST(VxJournal, ContainersAndTreesStayInsideTheirRoot) {
        in_journal_sandbox([] {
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
                ASSERT_EQ(symlink("/var/log/journal", (linkdir / "var/log/journal").c_str()), 0);
                vxtest::make_dirs(linkfile / "var/log/journal");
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
                machine("noroot", "CLASS=container\n");
                machine("vm", "ROOT=" + good.path() + "\nCLASS=vm\n");
                machine("noclass", "ROOT=" + good.path() + "\n");

                const std::string mdir = "/var/log/journal/" + std::string(MACHINE);
                const std::set<std::string> good_files = {"/var/log/journal/system.journal", mdir + "/real.journal",
                                                          mdir + "/alias.journal"};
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
                        EXPECT_EQ(file_paths(df.get()), row.want);
                        EXPECT_EQ(vx_journal_has_persistent_files(df.get()), 0);
                }

                // One directory as a descriptor: a link out of it finds nothing, one inside it the file.
                make_journal(other / "real.journal");
                ASSERT_EQ(symlink("/var/log/journal/system.journal", (other / "out.journal").c_str()), 0);
                ASSERT_EQ(symlink("/real.journal", (other / "in.journal").c_str()), 0);
                OwnedFd fd{open(other.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_directory_fd(j.put(), fd.get(), 0), 0);
                EXPECT_EQ(file_paths(j.get()), (std::set<std::string>{"./real.journal", "./in.journal"}));
                EXPECT_TRUE(hashmap_contains(j->errors, INT_TO_PTR(-ENOENT)));
                j.reset();
                EXPECT_TRUE(fd_valid(fd.get())); // without VX_JOURNAL_TAKE_DIRECTORY_FD it stays the caller's
        });
}

// 7168 hard links to one file fill the reader; the next ones are refused and recorded once.
TEST(VxJournal, FileLimit) {
        in_journal_sandbox([] {
                rlimit rl = {JOURNAL_FILES_MAX + 256, JOURNAL_FILES_MAX + 256};
                ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
                TempDir dir("many");
                make_journal(dir / "0.journal");
                for (unsigned i = 1; i < JOURNAL_FILES_MAX + 2; i++)
                        ASSERT_EQ(link((dir / "0.journal").c_str(), (dir / (std::to_string(i) + ".journal")).c_str()),
                                  0);

                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_directory(j.put(), dir.path().c_str(), 0), 0);
                EXPECT_EQ(ordered_hashmap_size(j->files), JOURNAL_FILES_MAX);
                EXPECT_EQ(hashmap_size(j->errors), 1U);
                auto *refused = static_cast<const char *>(hashmap_get(j->errors, INT_TO_PTR(-ETOOMANYREFS)));
                ASSERT_NE(refused, nullptr);
                EXPECT_EQ(file_at(j.get(), refused), nullptr);
                EXPECT_EQ(add_any_file(j.get(), -EBADF, refused), -ETOOMANYREFS);
        });
}

TEST(VxJournal, KnownFileIsKeptAndReplacedFileDropped) {
        in_journal_sandbox([] {
                TempDir dir("set"), elsewhere("new");
                const std::string path = dir / "a.journal";
                make_journal(path);
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_directory(j.put(), dir.path().c_str(), 0), 0);
                JournalFile *f = file_at(j.get(), path);
                ASSERT_NE(f, nullptr);
                ino_t ino = f->last_stat.st_ino;
                unsigned counter = j->current_invalidate_counter;

                j->generation = 7;
                EXPECT_EQ(add_any_file(j.get(), -EBADF, path.c_str()), 0);
                EXPECT_EQ(file_at(j.get(), path), f);
                EXPECT_EQ(f->last_seen_generation, 7U);
                EXPECT_EQ(j->current_invalidate_counter, counter);

                make_journal(elsewhere / "a.journal", BOOT_B);
                ASSERT_EQ(rename((elsewhere / "a.journal").c_str(), path.c_str()), 0);
                EXPECT_EQ(add_any_file(j.get(), -EBADF, path.c_str()), 0);
                EXPECT_EQ(ordered_hashmap_size(j->files), 1U);
                ASSERT_NE(file_at(j.get(), path), nullptr);
                EXPECT_NE(file_at(j.get(), path)->last_stat.st_ino, ino);
                EXPECT_TRUE(vx_id128_equal(file_at(j.get(), path)->newest_boot_id, BOOT_B));
                EXPECT_EQ(j->current_invalidate_counter, counter + 2);
                // The dropped file left its boot's queue.
                JournalFile *top = nullptr;
                EXPECT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), -ENODATA);
        });
}

TEST(VxJournal, ForkedChildLeavesTheReaderAlone) {
        in_journal_sandbox([] {
                make_journal("/var/log/journal/system.journal");
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open(j.put(), 0), 0);
                JournalFile *f = file_at(j.get(), "/var/log/journal/system.journal");
                ASSERT_NE(f, nullptr);
                int fd = f->fd;
                EXPECT_FALSE(journal_origin_changed(j.get()));
                vx_journal *raw = j.get();
                EXPECT_EQ(vxtest::in_fork([&]() -> std::string {
                                  FORK_CHECK(journal_origin_changed(raw));
                                  vx_journal_close(raw);
                                  FORK_CHECK(fd_valid(fd));
                                  FORK_CHECK(raw->files && ordered_hashmap_size(raw->files) == 1);
                                  return "";
                          }),
                          "");
                j.reset();
                EXPECT_FALSE(fd_valid(fd));
        });
}

TEST(VxJournal, FilesFromDescriptors) {
        in_journal_sandbox([] {
                TempDir dir("fds");
                make_journal(dir / "a.journal");
                make_journal(dir / "b.journal", BOOT_B);
                OwnedFd a{open((dir / "a.journal").c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd b{open((dir / "b.journal").c_str(), O_RDONLY | O_CLOEXEC)};
                OwnedFd d{open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_TRUE(a && b && d);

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
                        EXPECT_TRUE(fd_valid(a.get()) && fd_valid(b.get()) && fd_valid(d.get()));
                }

                // After success the reader owns the descriptors.
                int fds[] = {a.release(), b.release()};
                OwnedJournal j;
                ASSERT_EQ(vx_journal_open_files_fd(j.put(), fds, 2, 0), 0);
                EXPECT_EQ(ordered_hashmap_size(j->files), 2U);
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
                Writer w1(p1), w2(p2);
                w1.add(BOOT_A, 10000, 500);
                w2.add(BOOT_A, 9000, 300);
                make_journal(p3, BOOT_C, 90000, 50);
                vx_id128_t other;
                ASSERT_EQ(vx_id128_from_string(OTHER, &other), 0);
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
                EXPECT_EQ(j->n_newest_by_boot_id, 2U);

                JournalFile *top = nullptr;
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f1);
                EXPECT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_B, &top), -ENODATA);

                // A later entry makes the other file the top; the lookup refreshes it on its own.
                w2.add(BOOT_A, 11000, 700);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f1); // f1's tail did not change, so the lookup settles at once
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
                for (size_t i = 1; i < j->n_newest_by_boot_id; i++)
                        EXPECT_LT(memcmp(&j->newest_by_boot_id[i - 1].boot_id, &j->newest_by_boot_id[i].boot_id, 16),
                                  0);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_A, &top), 0);
                EXPECT_EQ(top, f1);
                ASSERT_EQ(journal_file_find_newest_for_boot_id(j.get(), BOOT_B, &top), 0);
                EXPECT_EQ(top, f2);
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_A, BOOT_B), -1);
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_B, BOOT_A), 1);
                EXPECT_EQ(compare_boot_ids(j.get(), BOOT_B, BOOT_B), 0);

                // f1 too: boot A's element stays, with an empty queue.
                w1.add(BOOT_B, 19000, 5);
                EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), f1), 1);
                EXPECT_EQ(j->n_newest_by_boot_id, 3U);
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
                patch(archived, offsetof(Header, state), &state, 1);
                uint64_t first = 0;
                {
                        OwnedMMapCache c{mmap_cache_new()};
                        OwnedJournalFile f;
                        ASSERT_EQ(journal_file_open(-EBADF, archived.c_str(), O_RDONLY, JournalFileFlags(0), 0, 0,
                                                    nullptr, c.get(), nullptr, f.put()),
                                  0);
                        first = le64toh(f->header->field_hash_table_offset) - sizeof(ObjectHeader);
                }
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
                        EXPECT_EQ(a->newest_entry_offset, UINT64_MAX);
                        EXPECT_EQ(a->newest_realtime_usec, 7777U);
                        EXPECT_EQ(a->newest_monotonic_usec, 333U);

                        // Changing the header again is not looked at.
                        uint64_t rt2 = htole64(8888);
                        patch(archived, offsetof(Header, tail_entry_realtime), &rt2, 8);
                        EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), a), 0);
                        EXPECT_EQ(a->newest_realtime_usec, 7777U);
                        patch(archived, offsetof(Header, tail_entry_realtime), &rt, 8);

                        // A live file is read again after an append, unless the reader takes files as immutable.
                        uint64_t before = l->newest_monotonic_usec;
                        w.add(BOOT_B, 6000 + flags, 150 + flags);
                        EXPECT_EQ(journal_file_read_tail_timestamp(j.get(), l), flags ? 0 : 1);
                        EXPECT_EQ(l->newest_monotonic_usec, flags ? before : 150U);
                }
        });
}

} // namespace
