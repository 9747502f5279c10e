/* Read-only queries of login sessions, seats, users and registered machines, and a monitor that wakes
 * its user when any of them change. Every call reads the published state afresh. */
#pragma once

#include <inttypes.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Unless said otherwise each returns 0 or a negative errno: -EINVAL for a NULL output, a negative PID
 * or an invalid name, -EBADF for a negative descriptor, -ENXIO when the named session, seat, user or
 * machine has no state file, -ENODATA when the caller is in no session (NULL session or seat), -ENOMEM.
 * Strings and arrays are new and owned by the caller. */

/* What a process belongs to, decoded from its cgroup. PID 0 is the caller; a process without that
 * attribute gives -ENODATA. The pidfd forms give -ESRCH when the process exited or its PID was reused
 * meanwhile. The peer forms name the peer of a connected AF_UNIX socket and give -ENXIO for a process
 * without that attribute. */
int vx_pid_get_session(pid_t pid, char **session);
int vx_pid_get_unit(pid_t pid, char **unit);
int vx_pid_get_user_unit(pid_t pid, char **unit);
int vx_pid_get_machine_name(pid_t pid, char **machine);
int vx_pid_get_slice(pid_t pid, char **slice);
int vx_pid_get_user_slice(pid_t pid, char **slice);
int vx_pid_get_owner_uid(pid_t pid, uid_t *uid);
int vx_pid_get_cgroup(pid_t pid, char **cgroup);

int vx_pidfd_get_session(int pidfd, char **session);
int vx_pidfd_get_unit(int pidfd, char **unit);
int vx_pidfd_get_user_unit(int pidfd, char **unit);
int vx_pidfd_get_machine_name(int pidfd, char **machine);
int vx_pidfd_get_slice(int pidfd, char **slice);
int vx_pidfd_get_user_slice(int pidfd, char **slice);
int vx_pidfd_get_owner_uid(int pidfd, uid_t *uid);
int vx_pidfd_get_cgroup(int pidfd, char **cgroup);

int vx_peer_get_session(int fd, char **session);
int vx_peer_get_unit(int fd, char **unit);
int vx_peer_get_user_unit(int fd, char **unit);
int vx_peer_get_machine_name(int fd, char **machine);
int vx_peer_get_slice(int fd, char **slice);
int vx_peer_get_user_slice(int fd, char **slice);
int vx_peer_get_owner_uid(int fd, uid_t *uid);
int vx_peer_get_cgroup(int fd, char **cgroup);

/* A session by ID, NULL for the caller's own. The predicates return 1 or 0. A missing key gives
 * -ENODATA, except "ACTIVE", "STATE", "UID" and "REALTIME", which every session has: -EIO. */
int vx_session_is_active(const char *session);
int vx_session_is_remote(const char *session);
int vx_session_get_state(const char *session, char **state);
int vx_session_get_uid(const char *session, uid_t *uid);
int vx_session_get_username(const char *session, char **username);
int vx_session_get_seat(const char *session, char **seat);
int vx_session_get_start_time(const char *session, uint64_t *usec);
int vx_session_get_service(const char *session, char **service);
int vx_session_get_type(const char *session, char **type);
int vx_session_get_class(const char *session, char **clazz);
int vx_session_get_desktop(const char *session, char **desktop);
int vx_session_get_display(const char *session, char **display);
int vx_session_get_leader(const char *session, pid_t *leader);
int vx_session_get_remote_user(const char *session, char **remote_user);
int vx_session_get_remote_host(const char *session, char **remote_host);
int vx_session_get_tty(const char *session, char **tty);
int vx_session_get_vt(const char *session, unsigned *vtnr);

/* A seat by name, NULL for the seat of the caller's session. */
int vx_seat_get_active(const char *seat, char **session, uid_t *uid);
/* Returns the number of sessions; the user IDs, one per session, are NULL when the seat lists none,
 * and -EUCLEAN when their number differs from that of the sessions. */
int vx_seat_get_sessions(const char *seat, char ***ret_sessions, uid_t **ret_uids, unsigned *ret_n_uids);
int vx_seat_can_multi_session(const char *seat);
int vx_seat_can_tty(const char *seat);
int vx_seat_can_graphical(const char *seat);

/* A logged-in user. A user without a state file is "offline". */
int vx_uid_get_state(uid_t uid, char **state);
int vx_uid_get_login_time(uid_t uid, uint64_t *usec);
int vx_uid_get_display(uid_t uid, char **session);
/* 1 or 0. require_active non-zero: only the seat's active user counts. */
int vx_uid_is_on_seat(uid_t uid, int require_active, const char *seat);
/* Return the number of entries; require_active > 0: active ones, 0: online ones, < 0: all. */
int vx_uid_get_sessions(uid_t uid, int require_active, char ***sessions);
int vx_uid_get_seats(uid_t uid, int require_active, char ***seats);

/* A registered machine; ".host" is the host itself for the class. -EUCLEAN for an interface index that
 * does not parse. vx_machine_get_ifindices returns their number. */
int vx_machine_get_class(const char *machine, char **clazz);
int vx_machine_get_ifindices(const char *machine, int **ret_ifindices);

/* Every seat, session, logged-in user and registered machine; each returns the number. */
int vx_get_seats(char ***seats);
int vx_get_sessions(char ***sessions);
int vx_get_uids(uid_t **users);
int vx_get_machine_names(char ***machines);

/* An inotify descriptor behind an opaque handle. */
typedef struct vx_login_monitor vx_login_monitor;

/* category "seat", "session", "uid", "machine" or NULL for all four; -EINVAL for another,
 * -ENOENT when a watched directory is missing. */
int vx_login_monitor_new(const char *category, vx_login_monitor **ret);
/* Closes the descriptor; returns NULL. */
vx_login_monitor *vx_login_monitor_unref(vx_login_monitor *m);
/* Discards what woke the descriptor; query the state again afterwards. */
int vx_login_monitor_flush(vx_login_monitor *m);
int vx_login_monitor_get_fd(vx_login_monitor *m);
int vx_login_monitor_get_events(vx_login_monitor *m);
int vx_login_monitor_get_timeout(vx_login_monitor *m, uint64_t *timeout_usec);

#ifdef __cplusplus
}
#endif
