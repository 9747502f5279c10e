// Finding and removing the System V and POSIX IPC objects that a user or group owns.
#include "clean-ipc.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <stdio.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <initializer_list>

#include "alloc-util.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "string-util.h"
#include "user-util.h"

namespace {

// One matching id is enough. An id that is not valid matches nothing, so a caller switches off
// half of the test by passing UID_INVALID or GID_INVALID. With delete_uid 1000 and GID_INVALID, an
// object owned 1000:50 matches and one owned 1001:1000 does not.
bool match_uid_gid(uid_t subject_uid, gid_t subject_gid, uid_t delete_uid, gid_t delete_gid) {
        return (uid_is_valid(delete_uid) && subject_uid == delete_uid) ||
               (gid_is_valid(delete_gid) && subject_gid == delete_gid);
}

// One line of a /proc/sysvipc table: 1 with the object's id and owner when the line is one of
// interest, 0 when it is to be skipped.
using SysVParse = int (*)(const char *line, int *ret_id, uid_t *ret_uid, gid_t *ret_gid);

// The out parameters are written only on return 1, so the caller must check the result before it
// looks at them.
int parse_shm_line(const char *line, int *ret_id, uid_t *ret_uid, gid_t *ret_gid) {
        int id, cpid, lpid;
        unsigned n_attached;
        uid_t uid, cuid;
        gid_t gid, cgid;
        // sscanf() counts only stored conversions; the %* ones skip a column and add nothing. The
        // 8 therefore proves that the line was read through to cgid, and a short or malformed line
        // is skipped. The creator's ids and the two pids are stored for that count alone;
        // ownership is judged by uid and gid.
        if (sscanf(line, "%*i %i %*o %*u %i %i %u %u %u %u %u", &id, &cpid, &lpid, &n_attached, &uid, &gid, &cuid,
                   &cgid) != 8)
                return 0;
        // Someone still uses it: leave it to the last detach.
        if (n_attached > 0)
                return 0;
        *ret_id = id;
        *ret_uid = uid;
        *ret_gid = gid;
        return 1;
}

int parse_sem_line(const char *line, int *ret_id, uid_t *ret_uid, gid_t *ret_gid) {
        int id;
        uid_t uid, cuid;
        gid_t gid, cgid;
        // Three columns are skipped and five stored, hence the 5. There is no count of users here,
        // so a semaphore set in use is reported like an idle one.
        if (sscanf(line, "%*i %i %*o %*u %u %u %u %u", &id, &uid, &gid, &cuid, &cgid) != 5)
                return 0;
        *ret_id = id;
        *ret_uid = uid;
        *ret_gid = gid;
        return 1;
}

int parse_msg_line(const char *line, int *ret_id, uid_t *ret_uid, gid_t *ret_gid) {
        int id, lspid, lrpid;
        uid_t uid, cuid;
        gid_t gid, cgid;
        // Four columns are skipped before the two pids, and seven values are stored. Adding or
        // dropping a conversion means changing the number compared with as well.
        if (sscanf(line, "%*i %i %*o %*u %*u %i %i %u %u %u %u", &id, &lspid, &lrpid, &uid, &gid, &cuid, &cgid) != 7)
                return 0;
        *ret_id = id;
        *ret_uid = uid;
        *ret_gid = gid;
        return 1;
}

// IPC_RMID only marks the segment. A process that attaches between the reading of the table and
// this call keeps its mapping, and the memory goes with the last detach.
int remove_shm(int id) {
        return shmctl(id, IPC_RMID, nullptr);
}
// The whole set is removed; the semaphore number 0 is ignored for IPC_RMID. Processes blocked on
// the set wake up with EIDRM.
int remove_sem(int id) {
        return semctl(id, 0, IPC_RMID);
}
int remove_msg(int id) {
        return msgctl(id, IPC_RMID, nullptr);
}

// What differs between the three System V kinds, so that one loop can serve them. The remove
// function must return a negative value and leave the reason in errno, because the loop reads
// errno right after the call.
struct SysVKind {
        const char *table;
        SysVParse parse;
        int (*remove)(int id);
        const char *failed_noun;  // in "Failed to remove SysV … %i"
        const char *removed_noun; // in "Removed SysV … %i."
};

constexpr SysVKind sysv_shm = {"/proc/sysvipc/shm", parse_shm_line, remove_shm, "shared memory segment",
                               "shared memory segment"};
constexpr SysVKind sysv_sem = {"/proc/sysvipc/sem", parse_sem_line, remove_sem, "semaphores object", "semaphore"};
constexpr SysVKind sysv_msg = {"/proc/sysvipc/msg", parse_msg_line, remove_msg, "message queue", "message queue"};

// Returns 0 when nothing matched, 1 when an object was removed or, without rm, merely found, and
// otherwise the logged error. A failed removal does not end the loop.
int clean_sysvipc(const SysVKind &kind, uid_t delete_uid, gid_t delete_gid, bool rm) {
        OwnedFile f{fopen(kind.table, "re")};
        if (!f) {
                // A kernel built without this kind of IPC has no such table, which means there is
                // nothing to clean.
                if (errno == ENOENT)
                        return 0;
                return log_warning_errno(errno, "Failed to open %s: %m", kind.table);
        }

        int ret = 0;
        // The first line holds the column titles. The flag is cleared in the loop's own step, so
        // it also drops when the body leaves through continue.
        for (bool header = true;; header = false) {
                OwnedStr line;
                int r = read_line_full(f.get(), LONG_LINE_MAX, ReadLineFlags(0), line.put());
                if (r < 0)
                        return log_warning_errno(r, "Failed to read %s: %m", kind.table);
                if (r == 0)
                        break;
                if (header)
                        continue;

                int id;
                uid_t uid;
                gid_t gid;
                // The order matters: id, uid and gid are unset until the parser has returned 1,
                // and the || keeps them from being read before that.
                if (kind.parse(line.get(), &id, &uid, &gid) <= 0 || !match_uid_gid(uid, gid, delete_uid, delete_gid))
                        continue;
                // For a mere test the first hit settles the answer.
                if (!rm)
                        return 1;

                if (kind.remove(id) < 0) {
                        // Removed by someone else since the table was read.
                        if (errno == EIDRM || errno == EINVAL)
                                continue;
                        ret = log_warning_errno(errno, "Failed to remove SysV %s %i: %m", kind.failed_noun, id);
                } else {
                        log_debug("Removed SysV %s %i.", kind.removed_noun, id);
                        // Success raises ret only from 0, so an earlier failure stays visible: a
                        // failed removal followed by a good one still returns the error.
                        if (ret == 0)
                                ret = 1;
                }
        }
        return ret;
}

// These three bind a kind to the shared loop and give it the same signature as the POSIX steps,
// which lets clean_ipc_internal() keep all five in one list.
int clean_sysvipc_shm(uid_t uid, gid_t gid, bool rm) {
        return clean_sysvipc(sysv_shm, uid, gid, rm);
}
int clean_sysvipc_sem(uid_t uid, gid_t gid, bool rm) {
        return clean_sysvipc(sysv_sem, uid, gid, rm);
}
int clean_sysvipc_msg(uid_t uid, gid_t gid, bool rm) {
        return clean_sysvipc(sysv_msg, uid, gid, rm);
}

// Walks one directory of /dev/shm, children before the directory that holds them. dir_path names
// the directory in messages.
int clean_posix_shm_internal(const char *dir_path, DIR *dir, uid_t delete_uid, gid_t delete_gid, bool rm) {
        int ret = 0;
        DirEntries entries{dir};
        for (struct dirent *de : entries) {
                struct stat st;
                // Looked up relative to the open directory, so it works at any depth without
                // building a path. Links are not followed: a symlink is judged by its own owner,
                // and the unlinkat() below removes the link, not its target.
                if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                        if (errno == ENOENT)
                                continue;
                        ret = log_warning_errno(errno, "Failed to stat() POSIX shared memory segment %s/%s: %m",
                                                dir_path, de->d_name);
                        continue;
                }

                // Kept for later, since a directory's own turn comes only after its children have
                // been handled.
                bool match = match_uid_gid(st.st_uid, st.st_gid, delete_uid, delete_gid);
                if (!S_ISDIR(st.st_mode)) {
                        if (!match)
                                continue;
                        if (!rm)
                                return 1;
                        if (unlinkat(dirfd(dir), de->d_name, 0) < 0) {
                                if (errno != ENOENT)
                                        ret = log_warning_errno(errno,
                                                                "Failed to remove POSIX shared memory segment %s: %m",
                                                                de->d_name);
                        } else {
                                log_debug("Removed POSIX shared memory segment %s", de->d_name);
                                if (ret == 0)
                                        ret = 1;
                        }
                        continue;
                }

                // Entered whether or not the directory itself matches, because a user's objects
                // may lie in a directory of somebody else. O_NOFOLLOW makes the open fail if the
                // entry was replaced by a symlink after the fstatat().
                OwnedDir kid{xopendirat(dirfd(dir), de->d_name, O_NOFOLLOW | O_NOATIME)};
                if (!kid) {
                        if (errno != ENOENT)
                                ret = log_warning_errno(errno, "Failed to enter shared memory directory %s/%s: %m",
                                                        dir_path, de->d_name);
                } else {
                        // The child gets only its last name component as dir_path, so messages
                        // from deeper levels show "b/file" rather than "/dev/shm/a/b/file".
                        int r = clean_posix_shm_internal(de->d_name, kid.get(), delete_uid, delete_gid, rm);
                        if (r < 0)
                                ret = r;
                        else if (r > 0) {
                                if (!rm)
                                        return 1;
                                if (ret == 0)
                                        ret = 1;
                        }
                }

                // Another owner's directory stays, even if the walk has just emptied it.
                if (!match)
                        continue;
                if (!rm)
                        return 1;
                // This works on empty directories only. If a matching directory still holds a file
                // of another owner, the call fails, the failure is logged and the directory stays.
                if (unlinkat(dirfd(dir), de->d_name, AT_REMOVEDIR) < 0) {
                        if (errno != ENOENT)
                                ret = log_warning_errno(errno,
                                                        "Failed to remove POSIX shared memory directory %s/%s: %m",
                                                        dir_path, de->d_name);
                } else {
                        log_debug("Removed POSIX shared memory directory %s", de->d_name);
                        if (ret == 0)
                                ret = 1;
                }
        }
        if (entries.error() < 0)
                return log_warning_errno(entries.error(), "Failed to read /dev/shm: %m");
        return ret;
}

int clean_posix_shm(uid_t uid, gid_t gid, bool rm) {
        OwnedDir dir{opendir("/dev/shm")};
        if (!dir) {
                if (errno == ENOENT)
                        return 0;
                return log_warning_errno(errno, "Failed to open /dev/shm: %m");
        }
        return clean_posix_shm_internal("/dev/shm", dir.get(), uid, gid, rm);
}

// The queues appear as plain files in one flat directory, so no recursion is needed here. The
// return values are those of the other steps.
int clean_posix_mq(uid_t delete_uid, gid_t delete_gid, bool rm) {
        OwnedDir dir{opendir("/dev/mqueue")};
        if (!dir) {
                if (errno == ENOENT)
                        return 0;
                return log_warning_errno(errno, "Failed to open /dev/mqueue: %m");
        }

        int ret = 0;
        DirEntries entries{dir.get()};
        for (struct dirent *de : entries) {
                struct stat st;
                if (fstatat(dirfd(dir.get()), de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                        if (errno == ENOENT)
                                continue;
                        ret = log_warning_errno(errno, "Failed to stat() MQ segment %s: %m", de->d_name);
                        continue;
                }
                if (!match_uid_gid(st.st_uid, st.st_gid, delete_uid, delete_gid))
                        continue;
                if (!rm)
                        return 1;

                // mq_unlink() wants the name with a leading slash, while the directory lists it
                // without: the entry "jobs" becomes "/jobs".
                OwnedStr fn{strjoin("/", de->d_name)};
                if (!fn)
                        return log_oom_debug();
                if (mq_unlink(fn.get()) < 0) {
                        if (errno != ENOENT)
                                ret = log_warning_errno(errno, "Failed to unlink POSIX message queue %s: %m", fn.get());
                } else {
                        log_debug("Removed POSIX message queue %s", fn.get());
                        if (ret == 0)
                                ret = 1;
                }
        }
        // A listing that broke off is reported in place of ret, even if some queues were already
        // removed.
        if (entries.error() < 0)
                return log_warning_errno(entries.error(), "Failed to read /dev/mqueue: %m");
        return ret;
}

} // namespace

// With rm false this is a test that removes nothing and stops at the first answer; with rm true it
// removes what it can. Either id may be invalid to leave it out of the match.
int clean_ipc_internal(uid_t uid, gid_t gid, bool rm) {
        // Root owns objects that must never go: the test says they exist, the removal leaves them.
        if (uid == 0) {
                if (!rm)
                        return 1;
                // Only this half is switched off; a valid gid is still cleaned. With uid 0 and
                // GID_INVALID nothing is left to match, and the check below returns 0 before any
                // table is opened.
                uid = UID_INVALID;
        }
        if (gid == 0) {
                if (!rm)
                        return 1;
                gid = GID_INVALID;
        }
        if (!uid_is_valid(uid) && !gid_is_valid(gid))
                return 0;

        int ret = 0;
        // When removing, a step that fails does not keep the later ones from running. ret holds
        // the first result that is not 0, in the order of this list.
        for (auto step : {clean_sysvipc_shm, clean_sysvipc_sem, clean_sysvipc_msg, clean_posix_shm, clean_posix_mq}) {
                int r = step(uid, gid, rm);
                if (r == 0)
                        continue;
                // Here r may be an error as well as a hit; both end the test.
                if (!rm)
                        return r;
                if (ret == 0)
                        ret = r;
        }
        return ret;
}

// A positive result means that something was removed, so callers must test for < 0 to detect
// failure.
int clean_ipc_by_uid(uid_t uid) {
        return clean_ipc_internal(uid, GID_INVALID, true);
}

// The owning user plays no part here: an object owned 1001:500 is removed for gid 500.
int clean_ipc_by_gid(gid_t gid) {
        return clean_ipc_internal(UID_INVALID, gid, true);
}
