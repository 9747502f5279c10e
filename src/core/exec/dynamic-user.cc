// Dynamic users: the records, picking and locking an ID, the storage datagram, lookups and serialization.
#include "dynamic-user.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <inttypes.h>
#include <pwd.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "clean-ipc.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fdset.h"
#include "fileio.h"
#include "hashmap.h"
#include "lock-util.h"
#include "log.h"
#include "manager.h"
#include "mkdir.h"
#include "random-util.h"
#include "serialize.h"
#include "siphash24.h"
#include "socket-util.h"
#include "string-util.h"
#include "user-util.h"

namespace {

// Spreads names over the range; it is no secret, only fixed, and serves nothing else.
constexpr uint8_t kUidHashKey[16] = {0x6b, 0x1f, 0xd2, 0x47, 0x90, 0x3a, 0xe5, 0x0c,
                                     0x58, 0xb4, 0x21, 0x7e, 0xc9, 0x06, 0xaf, 0x93};

// One budget pays for all tries in pick_uid. Without suggested paths, entering the hash step takes
// it from 99 to 98 and a taken hash candidate to 97, which leaves 97 random draws before -EBUSY.
constexpr unsigned kPickAttempts = 99;
// Both ends of the range belong to it, hence the + 1.
constexpr uid_t kRangeSize = DYNAMIC_UID_MAX - DYNAMIC_UID_MIN + 1;

// The modulo keeps the result inside the range: kRangeSize - 1 gives DYNAMIC_UID_MAX, and
// kRangeSize wraps round to DYNAMIC_UID_MIN.
uid_t into_range(uint32_t v) {
        return DYNAMIC_UID_MIN + v % kRangeSize;
}

// Holds the record lock on the storage socket for a scope.
class StorageLock {
      public:
        // A fresh object holds nothing. It may be locked again after unlock(), which
        // dynamic_user_realize relies on, and it can't be copied because two owners would both
        // release the same lock.
        StorageLock() = default;
        StorageLock(const StorageLock &) = delete;
        StorageLock &operator=(const StorageLock &) = delete;
        ~StorageLock() { unlock(); }
        int lock(DynamicUser *d) {
                if (int r = posix_lock(d->storage_socket[0], LOCK_EX); r < 0)
                        return r;
                // Set only once the lock is held, so that after a failed lock() the destructor has
                // nothing to release.
                fd_ = d->storage_socket[0];
                return 0;
        }
        void unlock() {
                if (fd_ >= 0)
                        (void) posix_lock(fd_, LOCK_UN);
                // Forgetting the descriptor makes a second unlock() do nothing, such as the
                // destructor's after an early release.
                fd_ = -EBADF;
        }

      private:
        int fd_ = -EBADF;
};

// Takes the stored datagram out: 0 with the value and its lock descriptor (-EBADF for none),
// -EAGAIN when nothing is stored.
int take_stored(DynamicUser *d, uid_t *ret_uid, OwnedFd *ret_fd) {
        uint32_t v = 0;
        struct iovec iov = {&v, sizeof v};
        // Stays negative when the datagram carries no descriptor, as with a static user or group.
        int fd = -EBADF;
        ssize_t k = receive_one_fd_iov(d->storage_socket[0], &iov, 1, MSG_DONTWAIT, &fd);
        if (k < 0)
                return static_cast<int>(k);
        // The descriptor gets its owner before the length check, so a datagram of the wrong size
        // doesn't leak it.
        OwnedFd owned{fd};
        if (k != sizeof v)
                return -EIO;
        *ret_uid = v;
        *ret_fd = std::move(owned);
        return 0;
}

// Sends on end 1 what take_stored reads from end 0. The queued message keeps the lock file's open
// file description alive, so its flock lasts after the caller closes its own descriptor. The
// socket should hold at most one datagram, so callers put a value only after finding or making the
// socket empty under the storage lock.
int put_stored(DynamicUser *d, uid_t uid, int lock_fd) {
        uint32_t v = uid;
        struct iovec iov = {&v, sizeof v};
        ssize_t k = send_one_fd_iov_sa(d->storage_socket[1], lock_fd, &iov, 1, nullptr, 0, MSG_DONTWAIT);
        return k < 0 ? static_cast<int>(k) : 0;
}

int uid_lock_path(char *buf, size_t size, uid_t uid) {
        int n = snprintf(buf, size, DYNAMIC_UID_DIR "/%" PRIu32, static_cast<uint32_t>(uid));
        // A truncated path counts as an error too, since it would name the file of a different ID.
        return n < 0 || static_cast<size_t>(n) >= size ? -ENOMEM : 0;
}

// Keeps a pair of links, one for each direction: for the name "foo" and the ID 61234,
// "direct:61234" points to "foo" and "direct:foo" points to "61234". Old links go first because
// symlink() doesn't replace an existing one. With create false they are only removed. Failures are
// just logged, as the allocation itself rests on the lock file.
void make_uid_symlinks(uid_t uid, const char *name, bool create) {
        char by_uid[STRLEN(DYNAMIC_UID_DIR "/direct:") + DECIMAL_STR_MAX(uid_t)];
        snprintf(by_uid, sizeof by_uid, DYNAMIC_UID_DIR "/direct:%" PRIu32, static_cast<uint32_t>(uid));
        (void) unlink(by_uid);
        if (create && symlink(name, by_uid) < 0)
                log_warning_errno(errno, "Failed to symlink \"%s\": %m", by_uid);

        // The length of the name is not bounded here as that of a number is, so this path is
        // allocated; without memory only the first link has been dealt with.
        OwnedStr by_name{strjoin(DYNAMIC_UID_DIR "/direct:", name)};
        if (!by_name)
                return (void) log_oom_debug();
        (void) unlink(by_name.get());
        char target[DECIMAL_STR_MAX(uid_t)];
        snprintf(target, sizeof target, "%" PRIu32, static_cast<uint32_t>(uid));
        if (create && symlink(target, by_name.get()) < 0)
                log_warning_errno(errno, "Failed to symlink \"%s\": %m", by_name.get());
}

// Gives a picked range ID back; static users and groups (no descriptor) have nothing to remove.
void unlink_uid_lock(int lock_fd, uid_t uid, const char *name) {
        // To be called while lock_fd is still open: the file then disappears under its lock, and a
        // process that had opened it earlier gets the lock only afterwards, sees a link count of
        // zero and starts over.
        if (lock_fd < 0)
                return;
        char path[STRLEN(DYNAMIC_UID_DIR "/") + DECIMAL_STR_MAX(uid_t)];
        if (uid_lock_path(path, sizeof path, uid) == 0)
                (void) unlink(path);
        make_uid_symlinks(uid, name, false);
}

// The number is looked up as a user and as a group, because an ID from the range serves as both
// (see gid_of_stored).
bool id_is_taken(uid_t candidate) {
        if (getpwuid_malloc(candidate, nullptr) >= 0 || getgrgid_malloc(candidate, nullptr) >= 0)
                return true;
        return clean_ipc_internal(candidate, candidate, false) > 0;
}

// Opens and locks the candidate's lock file: 1 with the descriptor, 0 when another allocation holds
// it or it belongs to a user, group or IPC owner, or -errno.
int try_candidate(uid_t candidate, const char *name, OwnedFd *ret) {
        char path[STRLEN(DYNAMIC_UID_DIR "/") + DECIMAL_STR_MAX(uid_t)];
        if (int r = uid_lock_path(path, sizeof path, candidate); r < 0)
                return r;
        // Goes round again only when the locked file turns out to be unlinked; every other outcome
        // returns.
        for (;;) {
                OwnedFd fd{open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600)};
                if (!fd)
                        return -errno;
                // LOCK_NB turns an ID held by someone else into a quick 0, so that pick_uid moves
                // on to another candidate instead of waiting for this one.
                if (flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
                        if (errno == EAGAIN || errno == EBUSY)
                                return 0;
                        return -errno;
                }
                struct stat st;
                if (fstat(fd.get(), &st) < 0)
                        return -errno;
                // A lock on an unlinked file protects nothing: another process could create a new
                // file at the same path, lock that one and hold the same ID. Opening the path
                // again gets the file that is there now.
                if (st.st_nlink == 0) // its previous owner removed it after we opened it
                        continue;
                // Asked only with the lock held, so no other allocation going through the lock
                // file can take the candidate between this check and its use. The file is removed
                // again, as it would otherwise stay behind for an ID nobody got.
                if (id_is_taken(candidate)) {
                        (void) unlink(path);
                        return 0;
                }
                // The name and the newline form the line that dynamic_user_lookup_uid reads back
                // to get from the ID to the name.
                struct iovec iov[2] = {{const_cast<char *>(name), strlen(name)}, {const_cast<char *>("\n"), 1}};
                ssize_t k = pwritev(fd.get(), iov, 2, 0);
                if (k < 0) {
                        int r = -errno;
                        (void) unlink(path);
                        return r;
                }
                // Cuts off what a longer earlier name left behind: after "foo\n" is written over
                // "longname\n", the file is cut from 9 bytes to 4.
                if (ftruncate(fd.get(), k) < 0) {
                        int r = -errno;
                        (void) unlink(path);
                        return r;
                }
                make_uid_symlinks(candidate, name, true);
                *ret = std::move(fd);
                return 1;
        }
}

// Tries the owners of the suggested paths first, then the ID hashed from the name, then random
// ones. Returns 0 with the ID and its locked descriptor, -EBUSY when the budget is used up, or the
// first hard error. The outputs are written only on success.
int pick_uid(char **suggested_paths, const char *name, uid_t *ret_uid, OwnedFd *ret_fd) {
        (void) mkdir_p(DYNAMIC_UID_DIR, 0755);

        unsigned budget = kPickAttempts;
        bool suggested_phase = true;
        char **next_path = suggested_paths;
        for (;;) {
                if (budget == 0)
                        return -EBUSY;
                uid_t candidate = UID_INVALID;
                if (suggested_phase) {
                        if (next_path && *next_path) {
                                struct stat st;
                                const char *p = *next_path++;
                                // A path that is missing or owned by an ID outside the range is no
                                // suggestion; it costs one attempt, so a long list can use up the
                                // budget before the hash is tried.
                                if (stat(p, &st) < 0 || !uid_is_dynamic(st.st_uid)) {
                                        budget--;
                                        continue;
                                }
                                candidate = st.st_uid;
                        } else {
                                budget--;
                                if (budget == 0)
                                        return -EBUSY;
                                // The key is fixed, so a name leads to the same candidate each
                                // time, and a user without usable paths tends to get its earlier
                                // ID back while that is free.
                                candidate =
                                        into_range(static_cast<uint32_t>(siphash24(name, strlen(name), kUidHashKey)));
                                suggested_phase = false;
                        }
                } else {
                        uint32_t v;
                        random_bytes(&v, sizeof v);
                        candidate = into_range(v);
                }

                OwnedFd fd;
                int r = try_candidate(candidate, name, &fd);
                // Only a taken candidate (0) leads to the next one. An error from the lock
                // directory ends the search, whatever is left of the budget.
                if (r < 0)
                        return r;
                if (r == 0) {
                        budget--;
                        continue;
                }
                *ret_uid = candidate;
                *ret_fd = std::move(fd);
                return 0;
        }
}

// The GID that goes with a stored value: the value itself, except for a static user, whose
// primary group it is.
int gid_of_stored(uid_t num, bool is_user, gid_t *ret) {
        // A stored group value is already a GID, and a dynamic user has a group of the same
        // number. Only a static user needs the database.
        if (!is_user || uid_is_dynamic(num)) {
                *ret = num;
                return 0;
        }
        struct passwd *pw = nullptr;
        if (int r = getpwuid_malloc(num, &pw); r < 0)
                return r;
        *ret = pw->pw_gid;
        free(pw);
        return 0;
}

// Resolves the name in the user and group databases: 1 with the ID (and the GID when known), 0 when
// nothing has it, -EILSEQ when only the other kind exists, -errno.
int resolve_static(const char *name, bool is_user, uid_t *ret_num, gid_t *ret_gid) {
        // A numeric name is taken as the ID itself without asking the databases. The GID is left
        // invalid, and dynamic_user_realize then uses the number for it as well.
        uid_t num;
        if (parse_uid(name, &num) >= 0) {
                *ret_num = num;
                *ret_gid = GID_INVALID;
                return 1;
        }
        if (is_user) {
                struct passwd *pw = nullptr;
                int r = getpwnam_malloc(name, &pw);
                if (r >= 0) {
                        *ret_num = pw->pw_uid;
                        *ret_gid = pw->pw_gid;
                        free(pw);
                        return 1;
                }
                if (r != -ESRCH)
                        return r;
                // The user doesn't exist, but a group of that name does. A dynamic user stands for
                // a user and a group at once, so the name can't be handed out and the result is
                // -EILSEQ rather than 0.
                r = getgrnam_malloc(name, nullptr);
                if (r >= 0)
                        return -EILSEQ;
                return r == -ESRCH ? 0 : r;
        }
        struct group *gr = nullptr;
        int r = getgrnam_malloc(name, &gr);
        if (r >= 0) {
                *ret_num = gr->gr_gid;
                *ret_gid = gr->gr_gid;
                free(gr);
                return 1;
        }
        if (r != -ESRCH)
                return r;
        // The same test the other way round: a user already has the name wanted for a group.
        r = getpwnam_malloc(name, nullptr);
        if (r >= 0)
                return -EILSEQ;
        return r == -ESRCH ? 0 : r;
}

// Gives the record its ID, the same one for every process that shares the socket pair. A stored
// value is taken out, completed with its GID and put back. With an empty socket the name is
// resolved statically or an ID is picked, and the socket is then looked at once more, since
// another process may have stored a value in between. Groups pass no ret_uid, which the assertion
// ties to is_user.
int dynamic_user_realize(DynamicUser *d, char **suggested_paths, uid_t *ret_uid, gid_t *ret_gid, bool is_user) {
        assert(d);
        assert(is_user == !!ret_uid);
        assert(ret_gid);

        StorageLock storage;
        if (int r = storage.lock(d); r < 0)
                return r;

        uid_t num = UID_INVALID;
        gid_t gid = GID_INVALID;
        OwnedFd lock_fd;
        OwnedFd passwd_lock;
        bool picked = false;

        int r = take_stored(d, &num, &lock_fd);
        if (r >= 0) {
                if (r = gid_of_stored(num, is_user, &gid); r < 0)
                        return r;
        } else if (r == -EAGAIN) {
                // The database lookups and the search for an ID run without the storage lock, so
                // they don't hold up dynamic_user_current or other users of the socket. In return
                // nothing known about the socket holds any longer, which is why it is read again
                // below.
                storage.unlock();
                r = take_etc_passwd_lock(nullptr);
                // On a read-only file system the work goes on without this lock; passwd_lock then
                // wraps a negative number and owns nothing. Otherwise the lock is kept until the
                // function returns, past the check of the databases and the storing of the ID.
                if (r < 0 && r != -EROFS)
                        return r;
                passwd_lock = OwnedFd{r};

                r = resolve_static(d->name, is_user, &num, &gid);
                if (r < 0)
                        return r;
                if (r == 0) {
                        if (r = pick_uid(suggested_paths, d->name, &num, &lock_fd); r < 0)
                                return r;
                        // Remembers that this call made the lock file and links. The later error
                        // paths remove only those, never the ones belonging to a value found in
                        // the socket.
                        picked = true;
                }

                if (r = storage.lock(d); r < 0) {
                        if (picked)
                                unlink_uid_lock(lock_fd.get(), num, d->name);
                        return r;
                }
                uid_t other = UID_INVALID;
                OwnedFd other_fd;
                r = take_stored(d, &other, &other_fd);
                if (r >= 0) {
                        // Another process allocated meanwhile: its value wins. Our links went over the
                        // winner's "direct:<name>" (or removing them took it away): put it back.
                        if (picked) {
                                // Must come before lock_fd is replaced below, because it needs the
                                // descriptor of our own ID and removes that file while it is still
                                // locked.
                                unlink_uid_lock(lock_fd.get(), num, d->name);
                                if (other_fd)
                                        make_uid_symlinks(other, d->name, true);
                        }
                        picked = false;
                        num = other;
                        lock_fd = std::move(other_fd);
                        // Drops the GID resolved for our own candidate, which needn't fit the
                        // value that won.
                        gid = GID_INVALID;
                        if (r = gid_of_stored(num, is_user, &gid); r < 0)
                                return r;
                } else if (r != -EAGAIN) {
                        if (picked)
                                unlink_uid_lock(lock_fd.get(), num, d->name);
                        return r;
                }
        } else
                return r;

        // Needed for a value found as well as for a new one, since take_stored removed it from the
        // queue. Left out, the next caller would find the socket empty and allocate a second ID
        // for the same name.
        if (r = put_stored(d, num, lock_fd.get()); r < 0) {
                if (picked)
                        unlink_uid_lock(lock_fd.get(), num, d->name);
                return r;
        }
        // For a freshly picked ID or a numeric name no separate GID is known, so the group gets
        // the same number: the user "1234" runs with the GID 1234.
        if (ret_uid)
                *ret_uid = num;
        *ret_gid = gid_is_valid(gid) ? gid : num;
        return 0;
}

// Gives the allocation back; the socket is empty afterwards.
void dynamic_user_close(DynamicUser *d) {
        // Takes the datagram without putting it back. An empty socket means that nothing was
        // allocated, and a static value comes without a descriptor, so unlink_uid_lock leaves the
        // directory alone.
        StorageLock storage;
        if (storage.lock(d) < 0)
                return;
        uid_t num;
        OwnedFd lock_fd;
        if (take_stored(d, &num, &lock_fd) < 0)
                return;
        unlink_uid_lock(lock_fd.get(), num, d->name);
}

// Only counts down. At zero the record stays in the manager's table with its ID still allocated,
// until it is acquired again or dynamic_user_vacuum removes it. The NULL result lets callers clear
// their pointer in the same statement.
DynamicUser *dynamic_user_unref(DynamicUser *d) {
        if (!d)
                return nullptr;
        assert(d->n_ref > 0);
        d->n_ref--;
        return nullptr;
}

DynamicUser *dynamic_user_destroy(DynamicUser *d) {
        if (!d)
                return nullptr;
        dynamic_user_unref(d);
        // Reading d after the unref is fine because dynamic_user_unref never frees. Other holders
        // still need the ID, so it is given back only with the last reference.
        if (d->n_ref > 0)
                return nullptr;
        dynamic_user_close(d);
        return dynamic_user_free(d);
}

} // namespace

// Makes a record with no references around an existing socket pair. On success the record owns
// both descriptors; on any failure they remain the caller's to close. At least one of m and ret
// must be given, or nobody could reach the new record.
int dynamic_user_add(Manager *m, const char *name, int storage_socket[2], DynamicUser **ret) {
        assert(m || ret);
        assert(name);
        assert(storage_socket);

        // Names come back from serializations too; they end up in paths below the lock directory.
        if (!valid_user_group_name(name, VALID_USER_RELAX | VALID_USER_ALLOW_NUMERIC))
                return -EINVAL;

        size_t l = strlen(name);
        // The name is stored at the end of the record, so one allocation holds both: the offset of
        // name, its length and the terminating zero.
        Owned<DynamicUser, free> d{static_cast<DynamicUser *>(malloc(offsetof(DynamicUser, name) + l + 1))};
        if (!d)
                return -ENOMEM;
        d->manager = nullptr;
        d->n_ref = 0;
        d->storage_socket[0] = storage_socket[0];
        d->storage_socket[1] = storage_socket[1];
        memcpy(d->name, name, l + 1);

        if (m) {
                // The key is the name inside the record itself, so the entry has to leave the
                // table before the record is freed. When the insertion fails, d frees the memory
                // on return, without touching the sockets.
                if (int r = hashmap_ensure_put(&m->dynamic_users, &string_hash_ops, d->name, d.get()); r < 0)
                        return r;
                d->manager = m;
        }
        DynamicUser *added = d.release();
        if (ret)
                *ret = added;
        return 0;
}

// Returns 0 for a record that already existed and 1 for a new one, with one reference for the
// caller either way. No ID is chosen yet: the new socket is empty until dynamic_user_realize runs.
int dynamic_user_acquire(Manager *m, const char *name, DynamicUser **ret) {
        assert(m);
        assert(name);
        assert(ret);

        if (auto *d = static_cast<DynamicUser *>(hashmap_get(m->dynamic_users, name))) {
                // Counted up directly rather than through dynamic_user_ref, which insists on an
                // existing reference: a deserialized record may still be at zero.
                d->n_ref++;
                *ret = d;
                return 0;
        }
        // Stricter than the check in dynamic_user_add, which also accepts relaxed names. A name
        // already in the table is returned above without passing this one.
        if (!valid_user_group_name(name, VALID_USER_ALLOW_NUMERIC))
                return -EINVAL;

        int pair[2];
        // Datagrams keep the value and its descriptor together as one message, so a single receive
        // takes out the whole allocation.
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) < 0)
                return -errno;
        DynamicUser *d = nullptr;
        if (int r = dynamic_user_add(m, name, pair, &d); r < 0) {
                safe_close_pair(pair);
                return r;
        }
        d->n_ref = 1;
        *ret = d;
        return 1;
}

DynamicUser *dynamic_user_ref(DynamicUser *d) {
        if (!d)
                return nullptr;
        assert(d->n_ref > 0);
        d->n_ref++;
        return d;
}

// Frees the record whatever its reference count, so the caller must know that nobody else uses it.
// The ID isn't given back: its lock file stays, and other copies of the sockets still lead to the
// stored value. Call dynamic_user_close first to release it.
DynamicUser *dynamic_user_free(DynamicUser *d) {
        if (!d)
                return nullptr;
        if (d->manager)
                (void) hashmap_remove(d->manager->dynamic_users, d->name);
        safe_close_pair(d->storage_socket);
        free(d);
        return nullptr;
}

// Returns -EAGAIN while no ID is stored. ret may be NULL to learn only whether there is one.
int dynamic_user_current(DynamicUser *d, uid_t *ret) {
        assert(d);

        // Peeking without room for control data leaves the datagram and its descriptor queued: the
        // same as taking it out and putting it straight back, without passing the descriptor twice.
        // The lock still keeps out a realization that has the value out of the socket.
        StorageLock storage;
        if (int r = storage.lock(d); r < 0)
                return r;
        uint32_t v = 0;
        ssize_t k = recv(d->storage_socket[0], &v, sizeof v, MSG_DONTWAIT | MSG_PEEK);
        if (k < 0)
                return -errno;
        if (k != sizeof v)
                return -EIO;
        if (ret)
                *ret = v;
        return 0;
}

int dynamic_user_serialize_one(DynamicUser *d, const char *key, FILE *f, FDSet *fds) {
        assert(key);
        assert(f);
        assert(fds);

        // A record whose sockets are closed has nothing to pass on; it writes no line and counts
        // as success.
        if (!d || d->storage_socket[0] < 0 || d->storage_socket[1] < 0)
                return 0;
        int copy0 = fdset_put_dup(fds, d->storage_socket[0]);
        if (copy0 < 0)
                return log_error_errno(copy0, "Failed to add dynamic user storage fd to serialization: %m");
        int copy1 = fdset_put_dup(fds, d->storage_socket[1]);
        if (copy1 < 0)
                return log_error_errno(copy1, "Failed to add dynamic user storage fd to serialization: %m");
        // The numbers are those of the duplicates in fds, not of the record's own sockets. A line
        // reads like "dynamic-user=foo 12 13", end 0 first, and dynamic_user_deserialize_one
        // depends on that order.
        return serialize_item_format(f, key, "%s %i %i", d->name, copy0, copy1);
}

int dynamic_user_serialize(Manager *m, FILE *f, FDSet *fds) {
        assert(m);
        for (DynamicUser *d : hashmap_values<DynamicUser *>(m->dynamic_users))
                if (int r = dynamic_user_serialize_one(d, "dynamic-user", f, fds); r < 0)
                        return r;
        return 0;
}

// Reads back the part after the key: "foo 12 13" gives the name "foo" and leaves "12 13" for the
// two descriptors. Problems are only logged at debug level, and ret is then left untouched.
void dynamic_user_deserialize_one(Manager *m, const char *value, FDSet *fds, DynamicUser **ret) {
        assert(value);
        assert(fds);

        OwnedStr name;
        const char *p = value;
        int pair[2];
        // A line of the name alone leaves p NULL: as unreadable as any other short line.
        if (extract_first_word(&p, name.put(), nullptr, static_cast<ExtractFlags>(0)) <= 0 || !p ||
            deserialize_fd_many(fds, p, 2, pair) < 0)
                return (void) log_debug("Unable to parse dynamic user line.");

        DynamicUser *d = nullptr;
        // Without ret the manager must be given, as dynamic_user_add asserts; the record is then
        // reachable through the table alone.
        if (int r = dynamic_user_add(m, name.get(), pair, ret ? &d : nullptr); r < 0) {
                log_debug_errno(r, "Failed to add dynamic user: %m");
                safe_close_pair(pair);
                return;
        }
        if (ret) {
                // Only a caller that gets the record counts as a holder. One that went just into
                // the table stays at zero, so it has to be acquired again before
                // dynamic_user_vacuum runs or it is dropped.
                d->n_ref++;
                *ret = d;
        }
}

// Drops the records without references. With close_user their IDs are given back as well; without
// it only this process's record and sockets go, and the lock files stay.
void dynamic_user_vacuum(Manager *m, bool close_user) {
        assert(m);
        for (DynamicUser *d : hashmap_values<DynamicUser *>(m->dynamic_users)) {
                if (d->n_ref > 0)
                        continue;
                if (close_user) {
                        log_debug("Removing orphaned dynamic user %s", d->name);
                        dynamic_user_close(d);
                }
                dynamic_user_free(d);
        }
}

int dynamic_user_lookup_name(Manager *m, const char *name, uid_t *ret) {
        assert(m);
        assert(name);

        auto *d = static_cast<DynamicUser *>(hashmap_get(m->dynamic_users, name));
        if (!d)
                return -ESRCH;
        int r = dynamic_user_current(d, ret);
        // A record with an empty socket is known by name but has no ID yet, which for a lookup is
        // the same as not being found.
        return r == -EAGAIN ? -ESRCH : r;
}

// Goes from the ID to the name through the lock file, then checks the way back through the table
// and the socket. Both must agree: if the file 61234 says "foo" but the stored value of foo is
// 61300, the file is out of date and the result is -ESRCH.
int dynamic_user_lookup_uid(Manager *m, uid_t uid, char **ret_name) {
        assert(m);

        if (!uid_is_dynamic(uid))
                return -ESRCH;
        char path[STRLEN(DYNAMIC_UID_DIR "/") + DECIMAL_STR_MAX(uid_t)];
        if (int r = uid_lock_path(path, sizeof path, uid); r < 0)
                return r;
        OwnedStr name;
        int r = read_one_line_file_at(AT_FDCWD, path, name.put());
        // An empty file can be seen between its creation and the writing of the name in
        // try_candidate, so it counts as not found rather than as an error.
        if (r == -ENOENT || (r >= 0 && isempty(name.get())))
                return -ESRCH;
        if (r < 0)
                return r;
        uid_t found;
        if (r = dynamic_user_lookup_name(m, name.get(), &found); r < 0)
                return r;
        if (found != uid)
                return -ESRCH;
        if (ret_name)
                *ret_name = name.release();
        return 0;
}

// With neither a user nor a group there is nothing to allocate: the result is 0 with NULL creds,
// which callers have to expect.
int dynamic_creds_make(Manager *m, const char *user, const char *group, DynamicCreds **ret) {
        assert(m);
        assert(ret);

        if (!user && !group) {
                *ret = nullptr;
                return 0;
        }
        auto *c = static_cast<DynamicCreds *>(calloc(1, sizeof(DynamicCreds)));
        if (!c)
                return -ENOMEM;
        // Owned before the first acquire, so that when the group fails the reference already taken
        // on the user is not lost.
        OwnedDynamicCreds creds{c};
        if (user)
                if (int r = dynamic_user_acquire(m, user, &c->user); r < 0)
                        return r;
        if (group) {
                // Equal names share one record, with a reference for each of the two fields. The
                // functions below compare the pointers to avoid handling it twice.
                if (user && streq(user, group))
                        c->group = dynamic_user_ref(c->user);
                else if (int r = dynamic_user_acquire(m, group, &c->group); r < 0)
                        return r;
        }
        *ret = creds.release();
        return 0;
}

// The user supplies both the UID and a GID, and a separate group then overrides the GID. With a
// group alone, the UID comes back as UID_INVALID. Both outputs are left alone if either step
// fails.
int dynamic_creds_realize(DynamicCreds *creds, char **suggested_paths, uid_t *ret_uid, gid_t *ret_gid) {
        assert(creds);
        assert(ret_uid);
        assert(ret_gid);

        uid_t uid = UID_INVALID;
        gid_t gid = GID_INVALID;
        if (creds->user)
                if (int r = dynamic_user_realize(creds->user, suggested_paths, &uid, &gid, true); r < 0)
                        return r;
        if (creds->group && creds->group != creds->user)
                if (int r = dynamic_user_realize(creds->group, suggested_paths, nullptr, &gid, false); r < 0)
                        return r;
        *ret_uid = uid;
        *ret_gid = gid;
        return 0;
}

// Gives up both references but leaves the records and their IDs in place. A shared record loses
// two, matching the two that dynamic_creds_make took.
DynamicCreds *dynamic_creds_unref(DynamicCreds *creds) {
        if (!creds)
                return nullptr;
        dynamic_user_unref(creds->user);
        dynamic_user_unref(creds->group);
        free(creds);
        return nullptr;
}

DynamicCreds *dynamic_creds_destroy(DynamicCreds *creds) {
        if (!creds)
                return nullptr;
        // Works for a shared record too: the first call brings its count from 2 to 1 and returns,
        // and the second reaches 0, gives the ID back and frees it.
        dynamic_user_destroy(creds->user);
        dynamic_user_destroy(creds->group);
        free(creds);
        return nullptr;
}

// Frees the records regardless of their counts and leaves the creds structure itself to the
// caller. The group goes first, while the pointers can still be compared, so a shared record is
// freed just once; both fields are NULL afterwards.
void dynamic_creds_done(DynamicCreds *creds) {
        assert(creds);
        if (creds->group != creds->user)
                dynamic_user_free(creds->group);
        creds->group = dynamic_user_free(creds->user);
        creds->user = nullptr;
}

// Closes this process's ends of the sockets and nothing more: records, references and lock files
// stay. Another process with copies of the sockets can still read the stored ID.
void dynamic_creds_close(DynamicCreds *creds) {
        if (!creds)
                return;
        if (creds->user)
                safe_close_pair(creds->user->storage_socket);
        if (creds->group && creds->group != creds->user)
                safe_close_pair(creds->group->storage_socket);
}
