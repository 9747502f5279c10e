// Queries of the login manager's and the machine registry's state files, processes attributed through
// their cgroups, and the login monitor. Nothing is cached: every call reads the files afresh.
#include "vexmora/vx-login.h"

#include <dirent.h>
#include <errno.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <type_traits>
#include <utility>

#include "alloc-util.h"
#include "cgroup-util.h"
#include "dirent-util.h"
#include "env-file.h"
#include "errno-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fs-util.h"
#include "hostname-util.h"
#include "io-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "pidref.h"
#include "socket-util.h"
#include "stdio-util.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"

namespace {

// ---- Processes ----

using StringQuery = int (*)(pid_t, char **);

// The PID form's rule: no such attribute, or no cgroup file system, is -ENODATA.
int translate(int r) {
        // Only these two codes are rewritten. Other errors and successful results pass through as
        // they are, so wrapping a whole lookup call in this is harmless when it succeeds.
        return IN_SET(r, -ENXIO, -ENOMEDIUM) ? -ENODATA : r;
}

// Common body of the PID queries that return a string. PID 0 is accepted and stands for the
// calling process; session_file relies on that to find the caller's own session. A null query
// result pointer is refused before the cgroup lookup runs.
int pid_get_string(pid_t pid, StringQuery query, char **ret) {
        assert_return(pid >= 0, -EINVAL);
        assert_return(ret, -EINVAL);
        return translate(query(pid, ret));
}

// Runs lookup on the PID of pidfd, then checks that the pidfd still names that PID, so that an
// answer about a process that took over a reused PID is never handed out.
template <class T, class Lookup>
int pidfd_run(int pidfd, T *ret, Lookup lookup) {
        pid_t pid;
        // The number obtained here is only a snapshot. The process may exit during the lookup and
        // its PID may go to another process, which is why the same number is verified again below.
        if (int r = pidfd_get_pid(pidfd, &pid); r < 0)
                return r;

        // The answer is held in a local until the verification has passed, so a failed call leaves
        // *ret untouched.
        T v{};
        int r = lookup(pid, &v);
        if (r >= 0)
                r = pidfd_verify_pid(pidfd, pid);
        // This branch also covers a lookup that succeeded but whose PID no longer matched. The
        // string is already allocated then and must be freed here. When the lookup itself failed,
        // v is normally still null and the free does nothing.
        if (r < 0) {
                if constexpr (std::is_same_v<T, char *>)
                        free(v);
                return r;
        }
        *ret = v;
        // Success is flattened to 0, whatever non-negative value the lookup or the verification
        // returned.
        return 0;
}

// Argument checks for the public pidfd queries: a bad descriptor is -EBADF, a null result pointer
// -EINVAL. peer_get goes to pidfd_run directly, since it obtains its pidfd itself and has already
// checked ret.
template <class T, class Lookup>
int pidfd_get(int pidfd, T *ret, Lookup lookup) {
        assert_return(pidfd >= 0, -EBADF);
        assert_return(ret, -EINVAL);
        return pidfd_run(pidfd, ret, lookup);
}

// The peer is named by its pidfd, checked before and after the lookup, so that a PID reused after
// the peer exited never answers for it. Only kernels that give out no pidfd for a peer fall back to
// the PID.
template <class T, class Lookup>
int peer_get(int fd, T *ret, Lookup lookup) {
        assert_return(fd >= 0, -EBADF);
        assert_return(ret, -EINVAL);

        int r = getpeerpidfd(fd);
        if (r >= 0) {
                // The kernel hands out a new descriptor for the peer, owned by this call; it is
                // closed on each return path once the lookup is done.
                OwnedFd pidfd{r};
                return pidfd_run(pidfd.get(), ret, lookup);
        }
        // Only a "not supported" error leads on to the PID. Any other failure is returned, because
        // falling back would quietly trade the verified answer for an unverified one.
        if (!ERRNO_IS_NOT_SUPPORTED(r))
                return r;

        struct ucred ucred;
        if (r = getpeercred(fd, &ucred); r < 0)
                return r;
        // No pidfd exists on this path, so there is nothing to verify against afterwards, and the
        // lookup writes straight into the caller's variable.
        return lookup(ucred.pid, ret);
}

// ---- State files ----

constexpr const char sessions_dir[] = "/run/vexmora/sessions";
constexpr const char seats_dir[] = "/run/vexmora/seats";
// user_file sizes its buffer from a literal copy of this path, and monitor_categories repeats all
// four directories with a trailing slash. A changed path has to be changed in those places too.
constexpr const char users_dir[] = "/run/vexmora/users";
constexpr const char machines_dir[] = "/run/vexmora/machines";

// One key: -ENXIO for a missing file, absent_error for a missing or empty key.
int read_key(const char *path, const char *key, int absent_error, OwnedStr &ret) {
        // The value is read into a local and moved to ret only on success, so callers never see a
        // partly filled result on an error path.
        OwnedStr s;
        int r = parse_env_file(nullptr, path, key, s.put());
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;
        // A key that is present without a value counts as absent: a line "SEAT=" gives the same
        // result as no SEAT line. Callers can therefore rely on a non-empty string after success.
        if (isempty(s.get()))
                return absent_error;
        ret = std::move(s);
        return 0;
}

// Turns a session ID into the path of its state file. With a null ID the caller's own session is
// looked up through its cgroup, so the function can also fail with that lookup's errors, such as
// -ENODATA for a process outside any session. An ID passed in is validated first, because it
// becomes a path component.
int session_file(const char *session, OwnedStr &ret) {
        OwnedStr own;
        if (!session) {
                if (int r = vx_pid_get_session(0, own.put()); r < 0)
                        return r;
                session = own.get();
        } else if (!session_id_valid(session))
                return -EINVAL;

        ret.reset(path_join(sessions_dir, session));
        return ret ? 0 : -ENOMEM;
}

// With a null seat the answer takes two steps: the calling process's session is found, then the
// SEAT key of that session's file is read. A session without a seat therefore ends in -ENODATA
// before any seat file is opened.
int seat_file(const char *seat, OwnedStr &ret) {
        OwnedStr own;
        if (!seat) {
                if (int r = vx_session_get_seat(nullptr, own.put()); r < 0)
                        return r;
                seat = own.get();
        }
        // This check covers the caller's name as well as one read from a session file. It refuses
        // names such as ".." or ones holding a slash, which would lead out of the seats directory.
        if (!filename_is_valid(seat))
                return -EINVAL;

        ret.reset(path_join(seats_dir, seat));
        return ret ? 0 : -ENOMEM;
}

int user_file(uid_t uid, OwnedStr &ret) {
        // The literal includes the slash that the format string adds, and DECIMAL_STR_MAX leaves
        // room for the digits and the terminating NUL. The longest UID, 4294967295, needs 19 + 10
        // + 1 bytes.
        char buf[STRLEN("/run/vexmora/users/") + DECIMAL_STR_MAX(uid_t)];
        xsprintf(buf, "%s/%" PRIu32, users_dir, static_cast<uint32_t>(uid));
        ret.reset(strdup(buf));
        return ret ? 0 : -ENOMEM;
}

// Common body of the session queries. absent_error lets each caller say what a missing key means:
// -ENODATA for an attribute a session may lack, -EIO for one whose absence makes the file
// unusable. A missing state file is -ENXIO in both cases.
int session_get_string(const char *session, const char *key, int absent_error, char **ret) {
        assert_return(ret, -EINVAL);

        OwnedStr p, s;
        if (int r = session_file(session, p); r < 0)
                return r;
        if (int r = read_key(p.get(), key, absent_error, s); r < 0)
                return r;
        *ret = TAKE_PTR(s);
        return 0;
}

// Answer and error share the return value: positive for true, 0 for false, negative for a failure
// or a value that is no boolean. Callers must test for a negative result before treating it as a
// truth value.
int session_get_boolean(const char *session, const char *key, int absent_error) {
        OwnedStr p, s;
        if (int r = session_file(session, p); r < 0)
                return r;
        if (int r = read_key(p.get(), key, absent_error, s); r < 0)
                return r;
        return parse_boolean(s.get());
}

int seat_get_boolean(const char *seat, const char *key) {
        OwnedStr p, s;
        if (int r = seat_file(seat, p); r < 0)
                return r;
        if (int r = read_key(p.get(), key, -ENODATA, s); r < 0)
                return r;
        return parse_boolean(s.get());
}

// Whitespace-separated words, backslashes ordinary.
int split_words(const char *s, char ***ret) {
        return strv_split_full(ret, s, nullptr, EXTRACT_PLAIN_BACKSLASH);
}

// A list key of a user's file: a missing file or key is an empty list.
int user_get_list(uid_t uid, const char *key, char ***ret) {
        OwnedStr p, s;
        if (int r = user_file(uid, p); r < 0)
                return r;
        int r = read_key(p.get(), key, -ENODATA, s);
        // Both cases count as success with a null list and 0, so a caller must expect a null array
        // and not only an empty one.
        if (IN_SET(r, -ENXIO, -ENODATA)) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return r;

        OwnedStrv l;
        if (r = split_words(s.get(), l.put()); r < 0)
                return r;
        // Repeated words are dropped before counting, so the returned number matches the list
        // handed out: "seat0 seat0 seat1" yields two entries and returns 2.
        strv_uniq(l.get());
        int n = static_cast<int>(strv_length(l.get()));
        if (ret)
                *ret = TAKE_PTR(l);
        // The count is returned even when ret is null, which lets a caller ask only for the
        // number; the list is then freed on return.
        return n;
}

// The names in a state directory (plain files, symbolic links and entries of unknown type, hidden and
// backup names skipped). A missing directory is an empty list.
int list_directory(const char *dir, char ***ret) {
        OwnedStrv l;
        int r = get_files_in_directory(dir, l.put());
        // Only a missing directory is treated as empty. Other failures, such as a permission
        // error, are returned, so that 0 is not mistaken for an answer in those cases.
        if (r == -ENOENT) {
                if (ret)
                        *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return r;
        if (ret)
                *ret = TAKE_PTR(l);
        return r;
}

} // namespace

// ---- Processes ----

int vx_pid_get_session(pid_t pid, char **session) {
        return pid_get_string(pid, cg_pid_get_session, session);
}
int vx_pid_get_unit(pid_t pid, char **unit) {
        return pid_get_string(pid, cg_pid_get_unit, unit);
}
int vx_pid_get_user_unit(pid_t pid, char **unit) {
        return pid_get_string(pid, cg_pid_get_user_unit, unit);
}
int vx_pid_get_machine_name(pid_t pid, char **machine) {
        return pid_get_string(pid, cg_pid_get_machine_name, machine);
}
int vx_pid_get_slice(pid_t pid, char **slice) {
        return pid_get_string(pid, cg_pid_get_slice, slice);
}
int vx_pid_get_user_slice(pid_t pid, char **slice) {
        return pid_get_string(pid, cg_pid_get_user_slice, slice);
}
// The UID form cannot use pid_get_string, whose query type returns a string, so it repeats the
// same checks and the same error translation.
int vx_pid_get_owner_uid(pid_t pid, uid_t *uid) {
        assert_return(pid >= 0, -EINVAL);
        assert_return(uid, -EINVAL);
        return translate(cg_pid_get_owner_uid(pid, uid));
}
int vx_pid_get_cgroup(pid_t pid, char **cgroup) {
        assert_return(pid >= 0, -EINVAL);
        assert_return(cgroup, -EINVAL);

        OwnedStr c;
        // Errors from this lookup are returned unchanged; translate is not applied here, unlike in
        // the other PID queries.
        if (int r = cg_pid_get_path(VEXMORA_CGROUP_CONTROLLER, pid, c.put()); r < 0)
                return r;
        // The root of the hierarchy reads as an empty path.
        if (isempty(c.get()) && free_and_strdup(inout(c), "/") < 0)
                return -ENOMEM;
        *cgroup = TAKE_PTR(c);
        return 0;
}

// The pidfd queries run the public PID functions as their lookup, so they inherit the PID form's
// error translation.
int vx_pidfd_get_session(int pidfd, char **session) {
        return pidfd_get(pidfd, session, vx_pid_get_session);
}
int vx_pidfd_get_unit(int pidfd, char **unit) {
        return pidfd_get(pidfd, unit, vx_pid_get_unit);
}
int vx_pidfd_get_user_unit(int pidfd, char **unit) {
        return pidfd_get(pidfd, unit, vx_pid_get_user_unit);
}
int vx_pidfd_get_machine_name(int pidfd, char **machine) {
        return pidfd_get(pidfd, machine, vx_pid_get_machine_name);
}
int vx_pidfd_get_slice(int pidfd, char **slice) {
        return pidfd_get(pidfd, slice, vx_pid_get_slice);
}
int vx_pidfd_get_user_slice(int pidfd, char **slice) {
        return pidfd_get(pidfd, slice, vx_pid_get_user_slice);
}
int vx_pidfd_get_owner_uid(int pidfd, uid_t *uid) {
        return pidfd_get(pidfd, uid, vx_pid_get_owner_uid);
}
int vx_pidfd_get_cgroup(int pidfd, char **cgroup) {
        return pidfd_get(pidfd, cgroup, vx_pid_get_cgroup);
}

// Apart from the cgroup query at the end, the peer queries pass the cg_ functions themselves, so
// codes such as -ENXIO and -ENOMEDIUM reach the caller untranslated. The same lookup serves the
// pidfd path and the PID fallback, so the codes do not depend on which one was taken.
int vx_peer_get_session(int fd, char **session) {
        return peer_get(fd, session, cg_pid_get_session);
}
int vx_peer_get_unit(int fd, char **unit) {
        return peer_get(fd, unit, cg_pid_get_unit);
}
int vx_peer_get_user_unit(int fd, char **unit) {
        return peer_get(fd, unit, cg_pid_get_user_unit);
}
int vx_peer_get_machine_name(int fd, char **machine) {
        return peer_get(fd, machine, cg_pid_get_machine_name);
}
int vx_peer_get_slice(int fd, char **slice) {
        return peer_get(fd, slice, cg_pid_get_slice);
}
int vx_peer_get_user_slice(int fd, char **slice) {
        return peer_get(fd, slice, cg_pid_get_user_slice);
}
int vx_peer_get_owner_uid(int fd, uid_t *uid) {
        return peer_get(fd, uid, cg_pid_get_owner_uid);
}
int vx_peer_get_cgroup(int fd, char **cgroup) {
        return peer_get(fd, cgroup, vx_pid_get_cgroup);
}

// ---- Sessions ----

int vx_session_is_active(const char *session) {
        // A session file without ACTIVE is reported as -EIO, the same code used for STATE, UID and
        // REALTIME. The other keys queried here are optional and give -ENODATA.
        return session_get_boolean(session, "ACTIVE", -EIO);
}
int vx_session_is_remote(const char *session) {
        return session_get_boolean(session, "REMOTE", -ENODATA);
}
int vx_session_get_state(const char *session, char **state) {
        return session_get_string(session, "STATE", -EIO, state);
}
int vx_session_get_username(const char *session, char **username) {
        return session_get_string(session, "USER", -ENODATA, username);
}
// Also used by seat_file with a null session to find the caller's seat, so its -ENODATA for a
// session without a seat becomes the result of seat queries made with a null name.
int vx_session_get_seat(const char *session, char **seat) {
        return session_get_string(session, "SEAT", -ENODATA, seat);
}
int vx_session_get_tty(const char *session, char **tty) {
        return session_get_string(session, "TTY", -ENODATA, tty);
}
int vx_session_get_service(const char *session, char **service) {
        return session_get_string(session, "SERVICE", -ENODATA, service);
}
int vx_session_get_type(const char *session, char **type) {
        return session_get_string(session, "TYPE", -ENODATA, type);
}
int vx_session_get_class(const char *session, char **clazz) {
        return session_get_string(session, "CLASS", -ENODATA, clazz);
}
int vx_session_get_display(const char *session, char **display) {
        return session_get_string(session, "DISPLAY", -ENODATA, display);
}
int vx_session_get_remote_user(const char *session, char **remote_user) {
        return session_get_string(session, "REMOTE_USER", -ENODATA, remote_user);
}
int vx_session_get_remote_host(const char *session, char **remote_host) {
        return session_get_string(session, "REMOTE_HOST", -ENODATA, remote_host);
}

// DESKTOP is stored with C-style escapes, so the raw value must be decoded before it is returned.
// A malformed escape sequence fails the call and leaves *desktop untouched.
int vx_session_get_desktop(const char *session, char **desktop) {
        assert_return(desktop, -EINVAL);

        OwnedStr escaped, t;
        if (int r = session_get_string(session, "DESKTOP", -ENODATA, escaped.put()); r < 0)
                return r;
        if (ssize_t l = cunescape(escaped.get(), CUnescapeFlags(0), t.put()); l < 0)
                return static_cast<int>(l);
        *desktop = TAKE_PTR(t);
        return 0;
}

// The numeric session queries read the key as a string first and then parse it. A negative result
// can thus come from the lookup or from a value that does not parse.
int vx_session_get_vt(const char *session, unsigned *vtnr) {
        assert_return(vtnr, -EINVAL);

        OwnedStr s;
        if (int r = session_get_string(session, "VTNR", -ENODATA, s.put()); r < 0)
                return r;
        return safe_atou(s.get(), vtnr);
}

int vx_session_get_leader(const char *session, pid_t *leader) {
        assert_return(leader, -EINVAL);

        OwnedStr s;
        if (int r = session_get_string(session, "LEADER", -ENODATA, s.put()); r < 0)
                return r;
        return parse_pid(s.get(), leader);
}

int vx_session_get_uid(const char *session, uid_t *uid) {
        assert_return(uid, -EINVAL);

        OwnedStr s;
        if (int r = session_get_string(session, "UID", -EIO, s.put()); r < 0)
                return r;
        return parse_uid(s.get(), uid);
}

int vx_session_get_start_time(const char *session, uint64_t *usec) {
        assert_return(usec, -EINVAL);

        OwnedStr s;
        if (int r = session_get_string(session, "REALTIME", -EIO, s.put()); r < 0)
                return r;
        // The parser takes an unsigned long long pointer, while uint64_t may be a different type
        // of the same width, so the value goes through a local instead of a pointer cast.
        unsigned long long t;
        if (int r = safe_atollu(s.get(), &t); r < 0)
                return r;
        *usec = t;
        return 0;
}

// ---- Seats ----

int vx_seat_get_active(const char *seat, char **session, uid_t *uid) {
        // Either output may be null, but not both, since the call would then have nothing to
        // answer.
        assert_return(session || uid, -EINVAL);

        OwnedStr p, active, active_uid;
        if (int r = seat_file(seat, p); r < 0)
                return r;
        // Both keys come from one read of the file. Two separate reads could pair the session of
        // one moment with the UID of another.
        int r = parse_env_file(nullptr, p.get(), "ACTIVE", active.put(), "ACTIVE_UID", active_uid.put());
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;
        // Only what the caller asked for has to be present. A file with ACTIVE=3 and no ACTIVE_UID
        // still answers a call that passes a null uid, but gives -ENODATA to one that wants the
        // UID.
        if (session && isempty(active.get()))
                return -ENODATA;
        if (uid && isempty(active_uid.get()))
                return -ENODATA;

        // The UID is parsed before either output is written, so a bad ACTIVE_UID fails the call
        // without handing out a session string the caller would have to free.
        uid_t u = 0;
        if (uid)
                if (r = parse_uid(active_uid.get(), &u); r < 0)
                        return r;
        if (session)
                *session = TAKE_PTR(active);
        if (uid)
                *uid = u;
        return 0;
}

// Returns the sessions of a seat and, in a parallel array, the user of each. With SESSIONS="3 7"
// and UIDS="1000 1000" the result is 2, and both array slots hold 1000. Duplicates must stay,
// because position is what ties a UID to its session. All three outputs are optional.
int vx_seat_get_sessions(const char *seat, char ***ret_sessions, uid_t **ret_uids, unsigned *ret_n_uids) {
        OwnedStr p, sessions, uids;
        if (int r = seat_file(seat, p); r < 0)
                return r;
        int r = parse_env_file(nullptr, p.get(), "SESSIONS", sessions.put(), "UIDS", uids.put());
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;

        OwnedStrv l;
        if (!isempty(sessions.get()))
                if (r = split_words(sessions.get(), l.put()); r < 0)
                        return r;
        size_t n = strv_length(l.get());
        // The count is returned as an int, so a larger list could not be told from an error.
        if (n > INT_MAX)
                return -EOVERFLOW;

        Owned<uid_t, free> a;
        if (ret_uids && !isempty(uids.get())) {
                // One more than n, so that an empty seat still gets an array.
                a.reset(static_cast<uid_t *>(calloc(n + 1, sizeof(uid_t))));
                if (!a)
                        return -ENOMEM;
                size_t k = 0;
                for (const char *q = uids.get();;) {
                        OwnedStr word;
                        r = extract_first_word(&q, word.put(), nullptr, EXTRACT_PLAIN_BACKSLASH);
                        if (r < 0)
                                return r;
                        if (r == 0)
                                break;
                        // A list that does not match the sessions one by one is damaged; never write past n.
                        if (k >= n)
                                return -EUCLEAN;
                        if (r = parse_uid(word.get(), a.get() + k); r < 0)
                                return r;
                        k++;
                }
                // The loop catches too many UIDs, this test too few: "3 7" with a single "1000"
                // ends with k = 1 and n = 2.
                if (k != n)
                        return -EUCLEAN;
        }

        // Outputs are assigned only after both lists have been checked, so every error above
        // leaves the caller's variables alone.
        if (ret_sessions)
                *ret_sessions = TAKE_PTR(l);
        if (ret_uids)
                *ret_uids = TAKE_PTR(a);
        if (ret_n_uids)
                *ret_n_uids = static_cast<unsigned>(n);
        return static_cast<int>(n);
}

// The answer is constant and the argument is ignored, so even an unknown or invalid seat name
// yields 1.
int vx_seat_can_multi_session(const char *) {
        return 1;
}
int vx_seat_can_tty(const char *seat) {
        return seat_get_boolean(seat, "CAN_TTY");
}
int vx_seat_can_graphical(const char *seat) {
        return seat_get_boolean(seat, "CAN_GRAPHICAL");
}

// ---- Users ----

int vx_uid_get_state(uid_t uid, char **state) {
        assert_return(uid_is_valid(uid), -EINVAL);
        assert_return(state, -EINVAL);

        OwnedStr p, s;
        if (int r = user_file(uid, p); r < 0)
                return r;
        int r = read_key(p.get(), "STATE", -EIO, s);
        // A user without a state file is not an error here: the call succeeds with "offline". A
        // file that exists but has no STATE is -EIO.
        if (r == -ENXIO)
                return strdup_to(state, "offline");
        if (r < 0)
                return r;
        *state = TAKE_PTR(s);
        return 0;
}

int vx_uid_get_login_time(uid_t uid, uint64_t *usec) {
        assert_return(uid_is_valid(uid), -EINVAL);
        assert_return(usec, -EINVAL);

        OwnedStr p, state, realtime;
        if (int r = user_file(uid, p); r < 0)
                return r;
        int r = parse_env_file(nullptr, p.get(), "STATE", state.put(), "REALTIME", realtime.put());
        if (r == -ENOENT)
                return -ENXIO;
        if (r < 0)
                return r;
        // Both keys must be present before the state is looked at, so a file lacking REALTIME is
        // -EIO even for a user who is not logged in.
        if (isempty(state.get()) || isempty(realtime.get()))
                return -EIO;
        // A login time is given out only for the states "active" and "online". Any other state
        // gives -ENXIO, the same code as a user with no file, even if REALTIME is set.
        if (!streq(state.get(), "active") && !streq(state.get(), "online"))
                return -ENXIO;

        unsigned long long t;
        if (r = safe_atollu(realtime.get(), &t); r < 0)
                return r;
        *usec = t;
        return 0;
}

int vx_uid_get_display(uid_t uid, char **session) {
        assert_return(uid_is_valid(uid), -EINVAL);
        assert_return(session, -EINVAL);

        OwnedStr p, s;
        if (int r = user_file(uid, p); r < 0)
                return r;
        int r = read_key(p.get(), "DISPLAY", -ENODATA, s);
        // read_key separates a missing file from a missing key. For the display both mean that
        // there is none, so they are merged into -ENODATA.
        if (r == -ENXIO)
                return -ENODATA;
        if (r < 0)
                return r;
        *session = TAKE_PTR(s);
        return 0;
}

int vx_uid_is_on_seat(uid_t uid, int require_active, const char *seat) {
        assert_return(uid_is_valid(uid), -EINVAL);

        OwnedStr p, s;
        if (int r = seat_file(seat, p); r < 0)
                return r;
        // A non-zero require_active narrows the question from all users with a session on the seat
        // to the one whose session is in front. A missing seat file or key answers "no" (0), not
        // an error.
        int r = read_key(p.get(), require_active ? "ACTIVE_UID" : "UIDS", -ENODATA, s);
        if (IN_SET(r, -ENXIO, -ENODATA))
                return 0;
        if (r < 0)
                return r;

        // The UID is compared as decimal text, one whole word at a time, so 100 does not match an
        // entry 1000 as a substring search would.
        char t[DECIMAL_STR_MAX(uid_t)];
        xsprintf(t, "%" PRIu32, static_cast<uint32_t>(uid));
        for (const char *q = s.get();;) {
                OwnedStr word;
                r = extract_first_word(&q, word.put(), nullptr, EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
                if (streq(word.get(), t))
                        return 1;
        }
}

// require_active has three cases: 0 selects the online sessions, a positive value the active ones,
// and a negative value all of them. A caller passing -1 for "yes" would get the widest list, not
// the narrowest. vx_uid_get_seats follows the same rule.
int vx_uid_get_sessions(uid_t uid, int require_active, char ***sessions) {
        assert_return(uid_is_valid(uid), -EINVAL);
        return user_get_list(uid,
                             require_active == 0  ? "ONLINE_SESSIONS"
                             : require_active > 0 ? "ACTIVE_SESSIONS"
                                                  : "SESSIONS",
                             sessions);
}

int vx_uid_get_seats(uid_t uid, int require_active, char ***seats) {
        assert_return(uid_is_valid(uid), -EINVAL);
        return user_get_list(uid,
                             require_active == 0  ? "ONLINE_SEATS"
                             : require_active > 0 ? "ACTIVE_SEATS"
                                                  : "SEATS",
                             seats);
}

// ---- Machines ----

int vx_machine_get_class(const char *machine, char **clazz) {
        assert_return(machine, -EINVAL);
        assert_return(clazz, -EINVAL);

        // The name ".host" stands for the host itself and is answered without a file. It has to be
        // handled before the host name check, which refuses a leading dot.
        if (streq(machine, ".host"))
                return strdup_to(clazz, "host");
        // The name becomes a path component below, so it must be a valid host name, which leaves
        // no room for a slash.
        if (!hostname_is_valid(machine, ValidHostnameFlags(0)))
                return -EINVAL;

        OwnedStr p{path_join(machines_dir, machine)}, s;
        if (!p)
                return -ENOMEM;
        if (int r = read_key(p.get(), "CLASS", -EIO, s); r < 0)
                return r;
        *clazz = TAKE_PTR(s);
        return 0;
}

int vx_machine_get_ifindices(const char *machine, int **ret_ifindices) {
        assert_return(hostname_is_valid(machine, ValidHostnameFlags(0)), -EINVAL);

        OwnedStr p{path_join(machines_dir, machine)}, s;
        if (!p)
                return -ENOMEM;
        int r = read_key(p.get(), "NETIF", -ENODATA, s);
        // A machine without NETIF is a success with no interfaces, while a missing machine file
        // stays an error (-ENXIO). A caller can thus tell an unknown machine from one without
        // network interfaces.
        if (r == -ENODATA) {
                if (ret_ifindices)
                        *ret_ifindices = nullptr;
                return 0;
        }
        if (r < 0)
                return r;

        // One element is allocated up front so that a value holding no words still yields a
        // non-null array with a count of 0.
        Owned<int, free> a{static_cast<int *>(malloc(sizeof(int)))};
        if (!a)
                return -ENOMEM;
        size_t n = 0;
        for (const char *q = s.get();;) {
                OwnedStr word;
                r = extract_first_word(&q, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                int ifi = parse_ifindex(word.get());
                // A word that is no interface index means that the file is damaged, not that the
                // caller passed a bad argument, so -EINVAL is replaced by -EUCLEAN.
                if (ifi == -EINVAL)
                        return -EUCLEAN;
                if (ifi < 0)
                        return ifi;
                if (n >= INT_MAX)
                        return -EOVERFLOW;
                // On failure the old block stays valid and is still owned by a, which frees it. On
                // success it may have moved, so a must give up the old pointer without freeing it
                // before it takes the new one.
                int *grown = static_cast<int *>(reallocarray(a.get(), n + 1, sizeof(int)));
                if (!grown)
                        return -ENOMEM;
                (void) TAKE_PTR(a);
                a.reset(grown);
                grown[n++] = ifi;
        }

        if (ret_ifindices)
                *ret_ifindices = TAKE_PTR(a);
        return static_cast<int>(n);
}

// ---- Lists ----

int vx_get_seats(char ***seats) {
        return list_directory(seats_dir, seats);
}

int vx_get_sessions(char ***sessions) {
        return list_directory(sessions_dir, sessions);
}

int vx_get_uids(uid_t **users) {
        OwnedDir d{opendir(users_dir)};
        if (!d) {
                if (errno == ENOENT) {
                        if (users)
                                *users = nullptr;
                        return 0;
                }
                return -errno;
        }

        // Stays null when no entry qualifies, so an existing but empty directory also gives a null
        // array and 0.
        Owned<uid_t, free> l;
        size_t n = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (!dirent_is_file(de))
                        continue;
                uid_t uid;
                // Entries whose names are no UID are skipped instead of failing the whole listing.
                if (parse_uid(de->d_name, &uid) < 0)
                        continue;
                if (n >= INT_MAX)
                        return -EOVERFLOW;
                // With a null users nothing is allocated, but n still advances, so the count is
                // the same either way.
                if (users) {
                        uid_t *grown = static_cast<uid_t *>(reallocarray(l.get(), n + 1, sizeof(uid_t)));
                        if (!grown)
                                return -ENOMEM;
                        (void) TAKE_PTR(l);
                        l.reset(grown);
                        grown[n] = uid;
                }
                n++;
        }
        // The loop ends alike at the end of the directory and on a read error. Without this check
        // a listing cut short would pass for a complete one.
        if (int r = entries.error(); r < 0)
                return r;

        if (users)
                *users = TAKE_PTR(l);
        return static_cast<int>(n);
}

int vx_get_machine_names(char ***machines) {
        OwnedStrv l;
        int r = list_directory(machines_dir, l.put());
        if (r < 0)
                return r;

        // Drop the registry's unit links and anything that is no machine name.
        char **w = l.get();
        for (char **i = l.get(); i && *i; i++) {
                // The list is filtered in place: w marks the next slot to keep and never runs
                // ahead of i. From "a", "unit:x", "b" the second string is freed and "b" moves
                // into its slot.
                if (startswith(*i, "unit:") || !hostname_is_valid(*i, ValidHostnameFlags(0))) {
                        free(*i);
                        continue;
                }
                *w++ = *i;
        }
        // Terminating at w hides the leftover pointers behind it, which would otherwise be freed
        // twice. w is null only when the directory was missing and there is no list.
        if (w)
                *w = nullptr;

        // Counted again after filtering, since the number from list_directory includes the dropped
        // names.
        int n = static_cast<int>(strv_length(l.get()));
        if (machines)
                *machines = TAKE_PTR(l);
        return n;
}

// ---- Monitor ----

namespace {

// The handle is the inotify descriptor plus one, so that descriptor 0 is no NULL handle.
vx_login_monitor *fd_to_monitor(int fd) {
        // Descriptor 0 becomes the pointer value 1 and descriptor 7 becomes 8. The handle points
        // at no memory and must not be dereferenced; monitor_to_fd reverses the step.
        return reinterpret_cast<vx_login_monitor *>(static_cast<uintptr_t>(fd) + 1);
}
// A null handle would come out as -1, so the public functions refuse or skip null before they call
// this.
int monitor_to_fd(vx_login_monitor *m) {
        return static_cast<int>(reinterpret_cast<uintptr_t>(m) - 1);
}

struct MonitorCategory {
        const char *name;
        const char *dir;
};

constexpr MonitorCategory monitor_categories[] = {
        {"seat", "/run/vexmora/seats/"},
        {"session", "/run/vexmora/sessions/"},
        {"uid", "/run/vexmora/users/"},
        {"machine", "/run/vexmora/machines/"},
};

} // namespace

int vx_login_monitor_new(const char *category, vx_login_monitor **ret) {
        assert_return(ret, -EINVAL);

        // A null category is accepted and selects all four directories; a name must match one of
        // the table's entries exactly.
        bool known = !category;
        for (const MonitorCategory &c : monitor_categories)
                known = known || streq(category, c.name);
        if (!known)
                return -EINVAL;

        OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        if (!fd)
                return -errno;
        for (const MonitorCategory &c : monitor_categories) {
                if (category && !streq(category, c.name))
                        continue;
                // Only files renamed into the directory and files deleted are reported; writing to
                // a file in place raises no event. One failing watch, for example on a directory
                // that does not exist, fails the whole call, and closing the descriptor drops the
                // watches already added.
                if (inotify_add_watch(fd.get(), c.dir, IN_MOVED_TO | IN_DELETE) < 0)
                        return -errno;
        }

        *ret = fd_to_monitor(TAKE_FD(fd));
        return 0;
}

// Closes the descriptor at once, as no reference count is kept; the handle and any descriptor
// number taken from it are invalid afterwards. Null is accepted, and the null result allows "m =
// vx_login_monitor_unref(m)".
vx_login_monitor *vx_login_monitor_unref(vx_login_monitor *m) {
        if (m)
                (void) close(monitor_to_fd(m));
        return nullptr;
}

int vx_login_monitor_flush(vx_login_monitor *m) {
        assert_return(m, -EINVAL);

        // Drains the queued events, without which poll() would keep reporting the descriptor as
        // readable. Flushing before rereading the state means that a change arriving in between
        // causes another wakeup instead of being lost. The events themselves are discarded.
        ssize_t r = flush_fd(monitor_to_fd(m));
        return r < 0 ? static_cast<int>(r) : 0;
}

int vx_login_monitor_get_fd(vx_login_monitor *m) {
        assert_return(m, -EINVAL);
        // The descriptor still belongs to the monitor, so the caller may poll it but must not
        // close it.
        return monitor_to_fd(m);
}

int vx_login_monitor_get_events(vx_login_monitor *m) {
        assert_return(m, -EINVAL);
        return POLLIN;
}

// The monitor needs no timed wakeups, so the timeout is the largest value, meaning to wait without
// limit. Callers that turn it into a poll() timeout must treat that value specially.
int vx_login_monitor_get_timeout(vx_login_monitor *m, uint64_t *timeout_usec) {
        assert_return(m, -EINVAL);
        assert_return(timeout_usec, -EINVAL);

        *timeout_usec = UINT64_MAX;
        return 0;
}
