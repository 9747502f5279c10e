// Choosing the swap space to hibernate to and handing its location to the kernel.
#include "hibernate-util.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "alloc-util.h"
#include "blockdev-util.h"
#include "btrfs-util.h"
#include "devnum-util.h"
#include "efivars.h"
#include "env-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "memory-util.h"
#include "parse-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "stat-util.h"
#include "stdio-util.h"
#include "string-util.h"

namespace {

// Share of the free swap that active anonymous memory may fill before hibernation_is_safe()
// refuses: with 1000000 KiB free, up to 980000 KiB pass.
constexpr double HIBERNATION_SWAP_THRESHOLD = 0.98;
constexpr long BTRFS_SUPER_MAGIC_VALUE = 0x9123683e;
// Marks a kernel without a resume_offset file. It must differ from 0, which is a real offset, so
// that the search can match a swap file by its device alone.
constexpr uint64_t RESUME_OFFSET_UNKNOWN = UINT64_MAX;

// Filled in two steps: read_swap_entries() sets everything up to priority and leaves devno and
// offset at 0, then swap_entry_locate() sets those two. offset counts pages, not bytes, and path
// is malloc'd memory owned by the list.
struct SwapEntry {
        char *path;
        bool swapfile;
        uint64_t size, used; // KiB
        int priority;
        dev_t devno;
        uint64_t offset;
};

// The usable lines of /proc/swaps, released with their paths.
struct SwapEntries {
        SwapEntry *items = nullptr;
        size_t n = 0;

        SwapEntries() = default;
        // The destructor frees the paths and the array, so a copy would free both a second time.
        SwapEntries(const SwapEntries &) = delete;
        SwapEntries &operator=(const SwapEntries &) = delete;
        ~SwapEntries() {
                // A path may be NULL here, once the search has handed it to its caller; free()
                // then does nothing.
                for (size_t i = 0; i < n; i++)
                        free(items[i].path);
                free(items);
        }
};

// Reads what the kernel is set to resume from. On success a devno of 0 means that no resume device
// is set and the caller may choose freely. Both results are written only at the very end, so a
// failure leaves them alone.
int read_resume_config(dev_t *ret_devno, uint64_t *ret_offset) {
        int r = proc_cmdline_get_key("noresume", ProcCmdlineFlags(0), nullptr);
        if (r < 0)
                return log_debug_errno(r, "Failed to check if 'noresume' kernel command line option is set: %m");
        // Checked before anything else: a kernel booted with this option does not look for an
        // image, so no swap space would be a good answer.
        if (r > 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "'noresume' kernel command line option is set, refusing hibernation device "
                                       "lookup.");

        OwnedStr devno_str;
        r = read_one_line_file("/sys/power/resume", devno_str.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to read /sys/power/resume: %m");
        dev_t devno = 0;
        r = parse_devnum(devno_str.get(), &devno);
        if (r < 0)
                return log_debug_errno(r, "Failed to parse /sys/power/resume devno '%s': %m", devno_str.get());

        uint64_t offset = 0;
        OwnedStr offset_str;
        r = read_one_line_file("/sys/power/resume_offset", offset_str.put());
        // Only a missing file is tolerated. Any other read error ends the lookup, since the offset
        // in force would then be unknown.
        if (r == -ENOENT) {
                log_debug("Kernel does not expose resume_offset, skipping.");
                offset = RESUME_OFFSET_UNKNOWN;
        } else if (r < 0)
                return log_debug_errno(r, "Failed to read /sys/power/resume_offset: %m");
        else {
                unsigned long long u;
                r = safe_atollu(offset_str.get(), &u);
                if (r < 0)
                        return log_debug_errno(r, "Failed to parse /sys/power/resume_offset '%s': %m",
                                               offset_str.get());
                offset = u;
        }

        // An offset without a device points nowhere: device 0:0 with offset 34816 is refused,
        // while 0:0 with offset 0 simply means unset. The marker for a missing file is not 0
        // either, so it has to be let through by name.
        if (devno == 0 && offset != 0 && offset != RESUME_OFFSET_UNKNOWN)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOMEDIUM),
                                       "Found populated /sys/power/resume_offset (%" PRIu64
                                       ") but /sys/power/resume is not set, refusing.",
                                       offset);

        *ret_devno = devno;
        *ret_offset = offset;
        return 0;
}

// Collects the lines that could hold an image, in the order of /proc/swaps, without opening any of
// them. When it fails half way, the entries added so far stay in the list and go with its
// destructor.
int read_swap_entries(SwapEntries &entries) {
        OwnedFile f{fopen("/proc/swaps", "re")};
        if (!f)
                return log_debug_errno(errno, "Failed to open /proc/swaps: %m");

        (void) fscanf(f.get(), "%*s %*s %*s %*s %*s\n");

        for (unsigned i = 1;; i++) {
                // Declared inside the loop so that the strings fscanf allocates for "%ms" are
                // freed on each pass, also when the line is skipped.
                OwnedStr path, type;
                unsigned long long size, used;
                int priority;
                int k = fscanf(f.get(), "%ms %ms %llu %llu %i\n", path.put(), type.put(), &size, &used, &priority);
                // EOF before the first field is the normal end. A line that yields fewer than five
                // fields is an error instead, numbered from 1 after the heading and counting
                // skipped lines too.
                if (k == EOF)
                        break;
                if (k != 5)
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to parse /proc/swaps line %u.", i);

                if (streq(type.get(), "file")) {
                        // The kernel escapes the space in " (deleted)" as the four characters
                        // "\040", so the suffix has to be compared in that form.
                        if (endswith(path.get(), "\\040(deleted)")) {
                                log_debug("Swap file '%s' has been deleted, ignoring.", path.get());
                                continue;
                        }
                } else if (streq(type.get(), "partition")) {
                        // Leaves the part after "/dev/", so "/dev/zram0" is tested as "zram0".
                        // Such a device keeps its data in memory, and an image there would be gone
                        // after power-off.
                        const char *node = path_startswith(path.get(), "/dev/");
                        if (node && startswith(node, "zram")) {
                                log_debug("Swap partition '%s' is a zram device, ignoring.", path.get());
                                continue;
                        }
                } else {
                        log_debug("Swap type %s is not supported for hibernation, ignoring device: %s", type.get(),
                                  path.get());
                        continue;
                }

                // The room is made before the path is released: if this fails, path still owns its
                // string and frees it.
                if (!GREEDY_REALLOC(&entries.items, entries.n + 1))
                        return log_oom_debug();
                // The path moves into the list while type is freed at the end of the pass. The two
                // zeros are devno and offset, which swap_entry_locate() fills in later.
                entries.items[entries.n++] = SwapEntry{
                        path.release(), streq(type.get(), "file"), size, used, priority, 0, 0,
                };
        }
        return 0;
}

// The physical byte position of the swap file's first extent; -EMEDIUMTYPE when it has none, since
// an offset made up from nothing would have the kernel resume from garbage.
int swap_file_physical_offset(int fd, const char *path, uint64_t *ret) {
        struct statfs sfs;
        if (fstatfs(fd, &sfs) < 0)
                return log_debug_errno(errno, "Failed to check if swap file '%s' is on Btrfs: %m", path);

        // Btrfs needs its own lookup because the "physical" positions FIEMAP reports there are
        // addresses within the file system, not positions on a device.
        if (static_cast<long>(sfs.f_type) == BTRFS_SUPER_MAGIC_VALUE) {
                int r = btrfs_get_file_physical_offset_fd(fd, ret);
                // Translated so that swap_entry_locate() hands on the one error for which the
                // search skips an entry instead of giving up.
                return r == -ENODATA ? -EMEDIUMTYPE : r;
        }

        Owned<struct fiemap, free> fiemap;
        int r = read_fiemap(fd, fiemap.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to read extent map for swap file '%s': %m", path);
        // Has to come before the first extent is read: read_fiemap() returns one zeroed slot even
        // for an empty map, so the position would look like a valid 0.
        if (fiemap->fm_mapped_extents == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EMEDIUMTYPE), "Swap file '%s' has no extents.", path);
        *ret = fiemap->fm_extents[0].fe_physical;
        return 0;
}

// Finds the block device and the page offset of one entry, and changes the entry only on success.
// -EMEDIUMTYPE tells the caller to pass over this swap space; any other error ends its search.
int swap_entry_locate(SwapEntry &e) {
        // O_NONBLOCK and O_NOCTTY keep the open from waiting, or from gaining a controlling
        // terminal, if the path turns out to be something other than swap space.
        OwnedFd fd{open(e.path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
        if (!fd)
                return -errno;
        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;

        if (!e.swapfile) {
                if (!S_ISBLK(st.st_mode))
                        return -ENOTBLK;
                // st_rdev is the device the node stands for; st_dev would be the file system the
                // node lies on.
                e.devno = st.st_rdev;
                e.offset = 0;
                return 0;
        }

        int r = stat_verify_regular(&st);
        if (r < 0)
                return r;
        dev_t devno = 0;
        r = get_block_device_fd(fd.get(), &devno);
        if (r < 0)
                return r;
        // No single block device stands behind the file system, so there is no device number the
        // kernel could be given.
        if (devno == 0)
                return -EMEDIUMTYPE;

        uint64_t physical;
        r = swap_file_physical_offset(fd.get(), e.path, &physical);
        if (r < 0)
                return r;
        e.devno = devno;
        // From bytes to pages, the unit of resume_offset: with 4096-byte pages, byte 142606336
        // becomes page 34816.
        e.offset = physical / page_size();
        return 0;
}

// Higher priority wins, then more free space: the order of /proc/swaps never decides.
bool swap_entry_better(const SwapEntry &e, const SwapEntry &than) {
        // Free space is compared only between equal priorities: priority 5 with 1 GiB free beats
        // priority -2 with 8 GiB free.
        if (e.priority != than.priority)
                return e.priority > than.priority;
        // Strictly more, so with equal priority and equal free space neither entry is better and
        // the one chosen earlier stays.
        return e.size - e.used > than.size - than.used;
}

} // namespace

void hibernation_device_done(HibernationDevice *device) {
        if (!device)
                return;
        free(device->path);
        // Cleared so that a second call finds nothing to free. devno and offset keep their values.
        device->path = nullptr;
}

// Reads the kernel's resume settings, lists the swap spaces, then locates them one by one. With a
// resume device set, the first match ends the loop; otherwise every usable entry is compared with
// the best so far. The results are filled in only after a choice was made.
int find_suitable_hibernation_device_full(HibernationDevice *ret_device, uint64_t *ret_size, uint64_t *ret_used) {
        // Both or neither, which lets the end of the function test ret_size alone before writing
        // through the two pointers.
        assert_se(!ret_size == !ret_used);

        dev_t resume_devno = 0;
        uint64_t resume_offset = 0;
        int r = read_resume_config(&resume_devno, &resume_offset);
        if (r < 0)
                return r;

        SwapEntries entries;
        r = read_swap_entries(entries);
        if (r < 0)
                return r;

        SwapEntry *chosen = nullptr;
        for (size_t i = 0; i < entries.n; i++) {
                SwapEntry &e = entries.items[i];
                r = swap_entry_locate(e);
                if (r == -EMEDIUMTYPE) {
                        log_debug("Unable to acquire backing block device for swap file '%s' (maybe on a RAID "
                                  "btrfs?), ignoring.",
                                  e.path);
                        continue;
                }
                // This ends the search even when a usable entry was already found or would still
                // follow.
                if (r < 0)
                        return log_debug_errno(r, "Failed to get devno and offset for swap '%s': %m", e.path);

                // With resume device 259:2 and offset 34816, a partition 259:2 matches whatever
                // the offset, but a swap file on 259:2 must start at page 34816. Entries that do
                // not match are left by the continue below, so priority and free space play no
                // part in this mode.
                if (resume_devno > 0) {
                        if (e.devno == resume_devno &&
                            (!e.swapfile || resume_offset == RESUME_OFFSET_UNKNOWN || e.offset == resume_offset)) {
                                chosen = &e;
                                break;
                        }
                        continue;
                }

                if (!chosen || swap_entry_better(e, *chosen))
                        chosen = &e;
        }

        // The two errors are kept apart for the caller: a resume device that no entry matches, or
        // nothing usable at all. hibernation_is_safe() forgives both under its bypass.
        if (!chosen) {
                if (resume_devno > 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ESTALE),
                                               "Cannot find swap entry corresponding to /sys/power/resume.");
                return log_debug_errno(SYNTHETIC_ERRNO(ENOSPC), "No swap space available for hibernation.");
        }

        // chosen points into entries, which is freed on return, so the caller needs a path of its
        // own. For a partition the string is taken out of the entry, leaving NULL for the
        // destructor; for a swap file the path of the block device below it is newly built.
        if (ret_device) {
                OwnedStr path;
                if (chosen->swapfile) {
                        r = device_path_make_canonical(S_IFBLK, chosen->devno, path.put());
                        if (r < 0)
                                return log_debug_errno(r,
                                                       "Failed to format canonical device path for devno '%u:%u': %m",
                                                       major(chosen->devno), minor(chosen->devno));
                } else
                        path = OwnedStr{TAKE_PTR(chosen->path)};
                *ret_device = HibernationDevice{chosen->devno, chosen->offset, path.release()};
        }
        if (ret_size) {
                *ret_size = chosen->size;
                *ret_used = chosen->used;
        }
        return resume_devno > 0;
}

// Order matters here: the swap search comes first, then the EFI condition, and only then does the
// bypass skip the memory comparison. A bypassed check returns 0 even when a resume device is
// configured.
int hibernation_is_safe(void) {
        // Only a true value turns the bypass on; a negative result counts as off.
        bool bypass = getenv_bool("VEXMORA_BYPASS_HIBERNATION_MEMORY_CHECK") > 0;

        uint64_t size = 0, used = 0;
        int r = find_suitable_hibernation_device_full(nullptr, &size, &used);
        // Only the two "no swap space found" errors are forgiven. "noresume", unreadable files and
        // the like still fail under the bypass.
        if (IN_SET(r, -ENOSPC, -ESTALE) && bypass)
                return 0;
        if (r < 0)
                return r;
        int configured = r;

        // Without a resume device the next boot can learn the image's location only from an EFI
        // variable, so a machine booted without EFI would not find it. The bypass does not lift
        // this condition.
        if (configured == 0 && !is_efi_boot())
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                       "Not running on EFI and resume= is not set. Hibernation is not safe.");
        if (bypass)
                return 0;

        OwnedStr active_str;
        // Stopping at white space leaves the bare number without its "kB" unit, as the parser
        // below needs it.
        r = get_proc_field("/proc/meminfo", "Active(anon)", WHITESPACE, active_str.put());
        if (r < 0)
                return log_debug_errno(r, "Failed to retrieve Active(anon) from /proc/meminfo: %m");
        unsigned long long active;
        r = safe_atollu(active_str.get(), &active);
        if (r < 0)
                return log_debug_errno(r, "Failed to parse Active(anon) '%s' from /proc/meminfo: %m", active_str.get());

        // Both sides are in KiB. With size 8388604 and used 388604, 8000000 are free and the
        // threshold is 7840000: active memory of 7900000 gives -ENOSPC, exactly 7840000 still
        // passes.
        double threshold = static_cast<double>(size - used) * HIBERNATION_SWAP_THRESHOLD;
        bool enough = static_cast<double>(active) <= threshold;
        log_debug("Detected %s swap for hibernation: Active(anon)=%llu kB, size=%" PRIu64 " kB, used=%" PRIu64
                  " kB, threshold=%.2g%%",
                  enough ? "enough" : "not enough", active, size, used, 100 * HIBERNATION_SWAP_THRESHOLD);
        if (!enough)
                return -ENOSPC;
        return configured;
}

// The offset goes first because a write to /sys/power/resume makes the kernel look for an image on
// that device at once, with the offset then in force.
int write_resume_config(dev_t devno, uint64_t offset, const char *path) {
        assert_se(devno > 0);
        assert_se(path);

        // Room for two decimal numbers with the colon between them and the end of the string, as
        // in "259:2".
        char devno_str[DECIMAL_STR_MAX(unsigned) * 2 + 2], offset_str[DECIMAL_STR_MAX(uint64_t)];
        xsprintf(devno_str, "%u:%u", major(devno), minor(devno));
        xsprintf(offset_str, "%" PRIu64, offset);

        int r = write_string_file("/sys/power/resume_offset", offset_str, WRITE_STRING_FILE_UNBUFFERED);
        if (r == -ENOENT) {
                // Offset 0 is what a kernel without this file uses anyway, so a partition can go
                // on. For a swap file the kernel would look at the start of the device instead, so
                // the device is not written at all.
                if (offset != 0)
                        return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                               "Can't configure swap file offset %s, kernel does not support "
                                               "/sys/power/resume_offset. Refusing.",
                                               offset_str);
                log_warning("/sys/power/resume_offset is unavailable, skipping writing swap file offset.");
        } else if (r < 0)
                return log_error_errno(r,
                                       "Failed to write swap file offset %s to /sys/power/resume_offset for device "
                                       "'%s': %m",
                                       offset_str, path);
        else
                log_debug("Wrote resume_offset=%s for device '%s' to /sys/power/resume_offset.", offset_str, path);

        // Reached only once the offset is dealt with. When this write fails, an offset already
        // written stays in place.
        r = write_string_file("/sys/power/resume", devno_str, WRITE_STRING_FILE_UNBUFFERED);
        if (r < 0)
                return log_error_errno(r, "Failed to write device '%s' (%s) to /sys/power/resume: %m", path, devno_str);
        log_debug("Wrote resume=%s for device '%s' to /sys/power/resume.", devno_str, path);
        return 0;
}

int clear_efi_hibernate_location_and_warn(void) {
        if (!is_efi_boot())
                return 0;
        // Writing no data removes the variable. -ENOENT below then means it was gone already,
        // which counts as nothing to do.
        int r = efi_set_variable(EFI_VEXMORA_VARIABLE(HibernateLocation), nullptr, 0);
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_warning_errno(r, "Failed to clear HibernateLocation EFI variable: %m");
        return 1;
}

// Gathers the map in rounds, each asking the kernel twice: once for the number of extents from
// start to the end of the file, once for the extents themselves. *ret is written only on success.
int read_fiemap(int fd, struct fiemap **ret) {
        assert_se(fd >= 0);
        assert_se(ret);

        struct stat st;
        if (fstat(fd, &st) < 0)
                return log_debug_errno(errno, "Cannot determine file size: %m");
        if (!S_ISREG(st.st_mode))
                return -ENOTTY;
        // Taken once, so the rounds cover the file as long as it was at this moment. For an empty
        // file the loop does not run and the result has no extents.
        uint64_t file_size = st.st_size;

        Owned<struct fiemap_extent, free> gathered;
        size_t n_gathered = 0;
        struct fiemap last_header = {};
        uint64_t start = 0;
        while (start < file_size) {
                // With fm_extent_count left at 0 the kernel only counts: it sets fm_mapped_extents
                // and writes no extents.
                struct fiemap probe = {};
                probe.fm_start = start;
                probe.fm_length = file_size - start;
                // Has the file's data written out first, since data not yet allocated has no
                // position on disk to report.
                probe.fm_flags = FIEMAP_FLAG_SYNC;
                if (ioctl(fd, FS_IOC_FIEMAP, &probe) < 0)
                        return log_debug_errno(errno, "Failed to read extents: %m");
                if (probe.fm_mapped_extents == 0)
                        break;

                uint32_t n = probe.fm_mapped_extents;
                // The cast makes the product a size_t before it can wrap at 32 bits. Three extents
                // need 32 + 3 * 56 = 200 bytes.
                size_t bytes = sizeof(struct fiemap) + static_cast<size_t>(n) * sizeof(struct fiemap_extent);
                Owned<struct fiemap, free> req{static_cast<struct fiemap *>(calloc(1, bytes))};
                if (!req)
                        return -ENOMEM;
                req->fm_start = start;
                req->fm_length = file_size - start;
                req->fm_flags = FIEMAP_FLAG_SYNC;
                req->fm_extent_count = n;
                if (ioctl(fd, FS_IOC_FIEMAP, req.get()) < 0)
                        return log_debug_errno(errno, "Failed to read extents: %m");
                last_header = *req.get();
                // The map may have changed since the count, so only what this second call returned
                // is used. It cannot exceed n, the room that was offered.
                uint32_t got = req->fm_mapped_extents;
                if (got == 0)
                        break;

                const struct fiemap_extent *ext = req->fm_extents;
                if (!GREEDY_REALLOC_APPEND(inout(gathered), &n_gathered, ext, got))
                        return -ENOMEM;
                const struct fiemap_extent &tail = ext[got - 1];
                // The kernel marks the file's last extent. The end of the file can lie further on,
                // behind a hole, so the mark saves another round.
                if (tail.fe_flags & FIEMAP_EXTENT_LAST)
                        break;
                // The next round begins right behind the last extent: logical 1048576 with length
                // 4096 continues at 1052672.
                uint64_t next = tail.fe_logical + tail.fe_length;
                if (next <= start) // a kernel that does not move on would keep us here
                        break;
                start = next;
        }

        size_t n = n_gathered;
        // There is room for at least one extent, zeroed by calloc, so that fm_extents[0] exists
        // even when the map is empty.
        size_t bytes = sizeof(struct fiemap) + (n > 0 ? n : 1) * sizeof(struct fiemap_extent);
        Owned<struct fiemap, free> result{static_cast<struct fiemap *>(calloc(1, bytes))};
        if (!result)
                return -ENOMEM;
        *result.get() = last_header;
        // The copied header describes only the last round, so both counts are set to the totals.
        // fm_start and fm_length keep that round's values.
        result->fm_mapped_extents = static_cast<uint32_t>(n);
        result->fm_extent_count = static_cast<uint32_t>(n > 0 ? n : 1);
        if (n > 0)
                memcpy(result->fm_extents, gathered.get(), n * sizeof(struct fiemap_extent));
        *ret = result.release();
        return 0;
}
