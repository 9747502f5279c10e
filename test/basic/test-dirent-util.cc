// Directory entries: types filled in, dots and vanished entries skipped, file classification.
#include <gtest/gtest.h>

#include <endian.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "dirent-util.h"
#include "path-util.h"
#include "sandbox.h"
#include "seccomp-fault.h"
#include "temp-dir.h"

namespace {

using vxtest::run_in_child;
using vxtest::run_in_sandbox;
using vxtest::Sandbox;
using vxtest::SandboxOptions;

// unique_ptr doesn't call its deleter for a null pointer, so closedir gets only streams that were
// really opened.
struct DirCloser {
        void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Throws instead of returning an empty Dir, so the tests can pass d.get() on without a check.
Dir open_dir(const std::string &path) {
        DIR *d = opendir(path.c_str());
        if (!d)
                throw std::system_error(errno, std::generic_category(), "opendir " + path);
        return Dir(d);
}

// Builds an entry by hand, so a test can choose a type or inode that the file system would not
// report. The remaining fields are zero, and a name too long for d_name is cut off by snprintf.
struct dirent make_dirent(const char *name, unsigned char type, ino_t ino = 0) {
        struct dirent de = {};
        de.d_ino = ino;
        de.d_type = type;
        snprintf(de.d_name, sizeof de.d_name, "%s", name);
        return de;
}

// A scratch directory holding one entry of each kind.
class DirTree : public ::testing::Test {
      protected:
        void SetUp() override {
                vxtest::write_file(dir + "/file", "x");
                vxtest::make_file(dir + "/.hidden");
                vxtest::make_file(dir + "/backup~");
                vxtest::make_dir(dir + "/sub");
                // The link points at "file", so a lookup that followed it would report DT_REG
                // instead of DT_LNK. A failed ASSERT here keeps the test body from running.
                ASSERT_EQ(symlink("file", (dir + "/link").c_str()), 0);
                ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        }

        // name → type as lstat sees it.
        std::map<std::string, unsigned char> expected_types() const {
                // The dot entries are included, as readdir_ensure_type returns them too. Tests of
                // readers that skip them erase the two names from their copy.
                std::map<std::string, unsigned char> m;
                for (const char *name : {".", "..", "file", ".hidden", "backup~", "sub", "link", "fifo"}) {
                        struct stat st;
                        // EXPECT, since a fatal ASSERT can only be used in a function that returns
                        // void.
                        EXPECT_EQ(lstat((dir + "/" + name).c_str(), &st), 0) << name;
                        // IFTODT moves the type bits of the mode down to the d_type values:
                        // S_IFDIR is 0040000, and shifted right by 12 bits that is 4, which is
                        // DT_DIR.
                        m[name] = IFTODT(st.st_mode);
                }
                return m;
        }

        // Must be declared before dir, which is bound to its path: members are initialized in the
        // order of declaration.
        vxtest::TempDir tmp{"test-dirent-util"};
        const std::string &dir = tmp.path();
};

TEST_F(DirTree, EnsureTypeFillsInUnknownTypesAndInodes) {
        int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        for (auto [name, type] : expected_types()) {
                struct stat st;
                // The reference lookup must not follow links either, or the inode expected for
                // "link" would be that of "file".
                ASSERT_EQ(fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
                // 4711 is an arbitrary inode number that shows whether the field was written. For
                // "file" it must give way to the real inode, while for "." it must stay.
                struct dirent de = make_dirent(name.c_str(), DT_UNKNOWN, 4711);
                EXPECT_EQ(dirent_ensure_type(dir_fd, &de), 0) << name;
                EXPECT_EQ(de.d_type, type) << name;
                // The dot entries are settled by name alone.
                EXPECT_EQ(de.d_ino, dot_or_dot_dot(name.c_str()) ? 4711 : st.st_ino) << name;
        }

        // A known type is trusted, even a wrong one.
        struct dirent de = make_dirent("sub", DT_FIFO, 4711);
        EXPECT_EQ(dirent_ensure_type(dir_fd, &de), 0);
        EXPECT_EQ(de.d_type, DT_FIFO);
        EXPECT_EQ(de.d_ino, 4711u);

        // No such name exists, so the lookup fails. The entry must come back unchanged, with
        // -ENOENT telling the caller that it has vanished.
        de = make_dirent("gone", DT_UNKNOWN, 4711);
        EXPECT_EQ(dirent_ensure_type(dir_fd, &de), -ENOENT);
        EXPECT_EQ(de.d_type, DT_UNKNOWN);
        EXPECT_EQ(de.d_ino, 4711u);
        close(dir_fd);
}

// Every stat-like call fails: the dot entries still get their type, the others report the failure.
TEST_F(DirTree, EnsureTypeLookupFailure) {
        int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir_fd, 0);
        // A seccomp filter cannot be removed once installed, so it is confined to a child process
        // and the rest of the test program keeps working calls.
        run_in_child([&] {
                // Both system calls are made to fail, so the result doesn't depend on which of
                // them the lookup uses.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, EIO}, {SYS_newfstatat, EIO}}), 0);
                for (const char *name : {".", ".."}) {
                        struct dirent de = make_dirent(name, DT_UNKNOWN);
                        EXPECT_EQ(dirent_ensure_type(dir_fd, &de), 0);
                        // With every lookup failing, DT_DIR can only have come from the name.
                        EXPECT_EQ(de.d_type, DT_DIR);
                }
                struct dirent de = make_dirent("file", DT_UNKNOWN, 4711);
                EXPECT_EQ(dirent_ensure_type(dir_fd, &de), -EIO);
                EXPECT_EQ(de.d_type, DT_UNKNOWN);
                EXPECT_EQ(de.d_ino, 4711u);
        });
        close(dir_fd);
}

TEST_F(DirTree, ReadersAndRange) {
        auto types = expected_types();

        Dir d = open_dir(dir);
        std::map<std::string, unsigned char> seen;
        // Plain readdir leaves errno alone at the end of a directory. Starting from a nonzero
        // value shows that the reader clears it, which is what lets a caller tell the end (0) from
        // an error.
        errno = EHOSTDOWN;
        while (struct dirent *de = readdir_ensure_type(d.get()))
                seen[de->d_name] = de->d_type;
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(seen, types);

        // Only the two dot entries go. ".hidden" and "backup~" stay in the map, so readdir_no_dot
        // and DirEntries must still return them.
        types.erase(".");
        types.erase("..");
        // All three readers share one stream, and without the rewind the next one would start at
        // the end and see nothing.
        rewinddir(d.get());
        seen.clear();
        while (struct dirent *de = readdir_no_dot(d.get()))
                seen[de->d_name] = de->d_type;
        EXPECT_EQ(errno, 0);
        EXPECT_EQ(seen, types);

        rewinddir(d.get());
        seen.clear();
        DirEntries entries{d.get()};
        for (struct dirent *de : entries)
                seen[de->d_name] = de->d_type;
        // A range-for loop ends the same way at the end of the directory and on a failure, so
        // error() has to be asked afterwards.
        EXPECT_EQ(entries.error(), 0);
        EXPECT_EQ(seen, types);
}

TEST_F(DirTree, ReadError) {
        // The stream is opened before the filter goes in. Entries are fetched with getdents64 on
        // the first read, so that is where the fault strikes.
        Dir d = open_dir(dir);
        run_in_child([&] {
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_getdents64, EIO}}), 0);
                errno = 0;
                EXPECT_EQ(readdir_no_dot(d.get()), nullptr);
                EXPECT_EQ(errno, EIO);

                DirEntries entries{d.get()};
                size_t n = 0;
                for (struct dirent *de : entries)
                        n += de != nullptr;
                EXPECT_EQ(n, 0u);
                // The loop ends without yielding anything, and the cause is kept as a negative
                // errno, unlike the positive errno set by readdir_no_dot.
                EXPECT_EQ(entries.error(), -EIO);
        });
}

// Writes the little-endian value v at off.
template <class T>
void put_le(std::string &img, size_t off, T v) {
        // The width of T selects the conversion at compile time, so callers name the type of the
        // field: put_le<uint32_t> of 5 writes the bytes 05 00 00 00. The last branch expects an
        // 8-byte type.
        if constexpr (sizeof(T) == 2)
                v = htole16(v);
        else if constexpr (sizeof(T) == 4)
                v = htole32(v);
        else
                v = htole64(v);
        // memcpy copes with any alignment but doesn't grow the string, so off + sizeof v must lie
        // within the image.
        memcpy(img.data() + off, &v, sizeof v);
}

// A read-only erofs image whose directory entries all carry file type 0, which the kernel reports as
// DT_UNKNOWN. The root holds "dir", "file", "link" (→ file), and last, out of name order so that a
// lookup cannot find it, "a-gone": an entry that vanishes between being listed and being looked up.
std::string erofs_image_without_types() {
        constexpr size_t B = 4096;
        // Block 0 holds the superblock, 1 the inodes, 2 the root directory, 3 the directory "dir"
        // and 4 the link target. Everything starts as zero, and a field that is not written below,
        // such as the type byte of a directory entry, stays zero.
        std::string img(5 * B, '\0');

        // Superblock at 1024: magic, 4 KiB blocks, root nid 1, 4 inodes, 5 blocks, metadata at block 1.
        put_le<uint32_t>(img, 1024 + 0, 0xE0F5E1E2);
        // The block size is stored as a power of two: 2^12 is 4096, which must agree with B.
        img[1024 + 12] = 12;
        put_le<uint16_t>(img, 1024 + 14, 1);
        put_le<uint64_t>(img, 1024 + 16, 4);
        put_le<uint32_t>(img, 1024 + 36, 5);
        put_le<uint32_t>(img, 1024 + 40, 1);

        struct Entry {
                std::string name;
                uint64_t nid;
        };
        // Plain (uncompressed, not inline) directory data in block blk: 12-byte entries, then the names.
        auto dir_block = [&](size_t blk, const std::vector<Entry> &entries) {
                // Names start right behind the entries. The first name offset also tells a reader
                // how many entries there are: six entries put it at 72, and 72 / 12 is 6.
                size_t nameoff = entries.size() * 12;
                for (size_t i = 0; i < entries.size(); i++) {
                        // An entry is the 8-byte nid, the 2-byte name offset, the type byte and a
                        // reserved byte. The last two are left at 0.
                        put_le<uint64_t>(img, blk * B + i * 12, entries[i].nid);
                        put_le<uint16_t>(img, blk * B + i * 12 + 8, nameoff);
                        // Replaces as many bytes as the name has, so the image keeps its size and
                        // later offsets stay right.
                        img.replace(blk * B + nameoff, entries[i].name.size(), entries[i].name);
                        nameoff += entries[i].name.size();
                }
                // The end of the last name is the directory's size. For the root that is 72 bytes
                // of entries and 20 of names, 92 in all; for "dir" it is 24 + 3 = 27.
                return nameoff;
        };
        // Compact 32-byte inode in flat plain layout.
        auto inode = [&](uint64_t nid, uint16_t mode, uint16_t nlink, uint32_t size, uint32_t blk) {
                // A nid counts 32-byte slots from the start of the metadata in block 1, so the
                // root, nid 1, is at 4096 + 32 = 4128. The format field at the very start stays 0,
                // which means compact and flat plain.
                size_t off = B + nid * 32;
                put_le<uint16_t>(img, off + 4, mode);
                put_le<uint16_t>(img, off + 6, nlink);
                put_le<uint32_t>(img, off + 8, size);
                put_le<uint32_t>(img, off + 16, blk);
                put_le<uint32_t>(img, off + 20, nid);
        };

        // "a-gone" would have to come before "dir" in sorted order, so the binary search for it
        // misses, while listing the block still returns it. Its nid is that of "file", so the
        // entry itself is well formed.
        size_t root_size = dir_block(2, {{".", 1}, {"..", 1}, {"dir", 3}, {"file", 2}, {"link", 4}, {"a-gone", 2}});
        size_t sub_size = dir_block(3, {{".", 3}, {"..", 1}});
        img.replace(4 * B, 4, "file");
        inode(1, S_IFDIR | 0755, 3, root_size, 2);
        inode(2, S_IFREG | 0644, 1, 0, 0);
        inode(3, S_IFDIR | 0755, 2, sub_size, 3);
        // Size 4 is the length of the target "file", which is stored at the start of block 4.
        inode(4, S_IFLNK | 0777, 1, 4, 4);
        return img;
}

TEST(UntypedFileSystem, TypesFilledInAndVanishedEntriesSkipped) {
        run_in_sandbox({}, [](Sandbox &) {
                // erofs reads an image file through the page cache of the file system holding it: ramfs
                // has one that can be filled that way, tmpfs not.
                std::filesystem::create_directories("/tmp/ramfs");
                std::filesystem::create_directories("/tmp/untyped");
                ASSERT_EQ(mount("ramfs", "/tmp/ramfs", "ramfs", 0, nullptr), 0) << strerror(errno);
                vxtest::write_file("/tmp/ramfs/image", erofs_image_without_types());
                // Whether this mount works depends on the running kernel, so a refusal skips the
                // test instead of failing it.
                if (mount("/tmp/ramfs/image", "/tmp/untyped", "erofs", MS_RDONLY, nullptr) < 0)
                        GTEST_SKIP() << "cannot mount an erofs image from a file: " << strerror(errno);

                Dir d = open_dir("/tmp/untyped");
                std::map<std::string, unsigned char> raw;
                while (struct dirent *de = readdir(d.get()))
                        raw[de->d_name] = de->d_type;
                std::map<std::string, unsigned char> untyped = {{".", DT_UNKNOWN},    {"..", DT_UNKNOWN},
                                                                {"dir", DT_UNKNOWN},  {"file", DT_UNKNOWN},
                                                                {"link", DT_UNKNOWN}, {"a-gone", DT_UNKNOWN}};
                // Confirms the premise first: if the kernel reported real types here, the checks
                // below would pass without any type having been filled in.
                ASSERT_EQ(raw, untyped);

                rewinddir(d.get());
                std::map<std::string, unsigned char> seen;
                while (struct dirent *de = readdir_ensure_type(d.get()))
                        seen[de->d_name] = de->d_type;
                // "a-gone" is the last entry, so an ENOENT left over from skipping it would show
                // up here.
                EXPECT_EQ(errno, 0);
                std::map<std::string, unsigned char> typed = {
                        {".", DT_DIR}, {"..", DT_DIR}, {"dir", DT_DIR}, {"file", DT_REG}, {"link", DT_LNK}};
                EXPECT_EQ(seen, typed);

                typed.erase(".");
                typed.erase("..");
                rewinddir(d.get());
                seen.clear();
                DirEntries typed_entries{d.get()};
                for (struct dirent *de : typed_entries)
                        seen[de->d_name] = de->d_type;
                EXPECT_EQ(typed_entries.error(), 0);
                EXPECT_EQ(seen, typed);

                // A failed lookup other than a vanished entry ends the read with its errno.
                rewinddir(d.get());
                // Comes last because the filter stays for the rest of this process, and the checks
                // above need working lookups.
                ASSERT_EQ(vxtest::install_seccomp_faults({{SYS_statx, EIO}}), 0);
                DirEntries entries{d.get()};
                size_t n = 0;
                for (struct dirent *de : entries)
                        n += de != nullptr;
                // The dot entries are skipped and the lookup of the first remaining entry fails
                // with EIO, so nothing is yielded. Unlike the ENOENT of "a-gone", this error is
                // not passed over.
                EXPECT_EQ(n, 0u);
                EXPECT_EQ(entries.error(), -EIO);
        });
}

TEST(DirentIsFile, Classification) {
        struct Case {
                const char *name;
                unsigned char type;
                // Expected results of dirent_is_file, of the suffix check with ".conf", and of the
                // suffix check with a null suffix. The null suffix is the more lenient one: it
                // takes backup names such as "a~" and "a.rpmsave", which dirent_is_file refuses.
                // Hidden names fail all three, and DT_UNKNOWN passes as a possible file.
                bool is_file, conf, any;
        } cases[] = {
                {"a", DT_REG, true, false, true},           {"a", DT_LNK, true, false, true},
                {"a", DT_UNKNOWN, true, false, true},       {"a", DT_DIR, false, false, false},
                {"a", DT_FIFO, false, false, false},        {"a", DT_SOCK, false, false, false},
                {".a", DT_REG, false, false, false},        {"a~", DT_REG, false, false, true},
                {"a.rpmsave", DT_REG, false, false, true},  {"lost+found", DT_REG, false, false, true},
                {"a.conf", DT_REG, true, true, true},       {"a.conf", DT_DIR, false, false, false},
                {".a.conf", DT_REG, false, false, false},   {"a.conf~", DT_REG, false, false, true},
                {"a.conf.bak", DT_REG, false, false, true},
        };
        for (const Case &c : cases) {
                struct dirent de = make_dirent(c.name, c.type);
                SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
                EXPECT_EQ(dirent_is_file(&de), c.is_file);
                EXPECT_EQ(dirent_is_file_with_suffix(&de, ".conf"), c.conf);
                EXPECT_EQ(dirent_is_file_with_suffix(&de, nullptr), c.any);
        }
}

} // namespace
