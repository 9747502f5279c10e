// Conversion of passwd/shadow and group/gshadow entries into JSON records, their NSS lookups, and
// the synthetic records.
#include "user-record-nss.h"

#include <errno.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "errno-util.h"
#include "libcrypt-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "user-util.h"
#include "utf8.h"

namespace {

// Shadow entries count whole days since 1970-01-01, while the record fields ending in USec hold
// microseconds: 24 * 60 * 60 * 1000000 = 86400000000 per day.
constexpr uint64_t kUSecPerDay = UINT64_C(86400000000);
// The largest day count whose microsecond value still fits in 64 bits: UINT64_MAX / 86400000000 is
// 213503982 and a fraction. One day more would wrap around to a small, plausible-looking time, so
// range checks against this limit decide whether a converted field is emitted.
constexpr long kMaxDays = 213503982;

// Both ends are inclusive. With a lower bound of 1 or 2, as the callers pass, an unset field (-1)
// falls outside without a check of its own.
bool in_days(long v, long lo, long hi) {
        return v >= lo && v <= hi;
}

// The cast comes before the multiplication so that the arithmetic is unsigned. The build calls
// below evaluate this even for fields they then leave out; days(-1) merely wraps to a meaningless
// number there, where a signed overflow would be undefined. The result counts only if in_days()
// accepted the same value.
uint64_t days(long v) {
        return static_cast<uint64_t>(v) * kUSecPerDay;
}

// "x" and "*" (after any "!") say there is no password here; a locked hash is still a hash.
bool take_hashed_password(const char *p) {
        // The order matters: the null test guards the two calls after it. The UTF-8 test is there
        // because the hash becomes a JSON string.
        return p && utf8_is_valid(p) && looks_like_hashed_password(p);
}

// explicit_bzero() is used because a plain memset() right before the memory is freed may be
// optimized away. The length comes from the terminator, so s must still be a valid string; null is
// accepted.
void erase_string(char *s) {
        if (s)
                explicit_bzero(s, strlen(s));
}

template <class Entry>
using Lookup = int (*)(const char *, Entry *, char *, size_t, Entry **);

// Runs a reentrant getXXnam_r() style call, doubling the buffer while it reports ERANGE. The
// strings in *ret point into the buffer, so the two are handed over together: the caller must keep
// *ret_buffer as long as it uses *ret, then free it. On failure neither output is written.
template <class Entry>
int shadow_lookup(const char *name, Lookup<Entry> lookup, Entry *ret, char **ret_buffer) {
        for (size_t n = 4096;; n *= 2) {
                OwnedStr buf{static_cast<char *>(malloc(n))};
                if (!buf)
                        return -ENOMEM;
                Entry e, *result = nullptr;
                int r = lookup(name, &e, buf.get(), n, &result);
                if (r == 0) {
                        // Zero with a null result is how these calls say that the lookup worked
                        // but found no entry, so it gets an error code of its own.
                        if (!result)
                                return -ESRCH;
                        *ret = e;
                        *ret_buffer = buf.release();
                        // Releasing the buffer passes on ownership without moving the memory, so
                        // the pointers inside the copied entry stay valid.
                        return 0;
                }
                // These calls report errors as positive errno values. Negating a negative one
                // would give a positive result, which callers testing r < 0 would take for
                // success.
                if (r < 0)
                        return -EIO;
                if (r != ERANGE)
                        return -r;
                // Stops well before n *= 2 could overflow size_t and restart with a tiny or
                // zero-sized buffer.
                if (n > SIZE_MAX / 4)
                        return -ERANGE;
        }
}

// Names that are not UTF-8 are skipped one by one, so a single bad name does not cost the whole
// record. A null list counts as empty. On -ENOMEM the names added so far stay in *l, which the
// caller still owns.
int append_valid_utf8(char ***l, char **names, bool unique) {
        for (char **m = names; m && *m; m++) {
                if (!utf8_is_valid(*m))
                        continue;
                // Compares with everything already in *l, including names added by this same call.
                if (unique && strv_contains(*l, *m))
                        continue;
                if (strv_extend(l, *m) < 0)
                        return -ENOMEM;
        }
        return 0;
}

// Shadow data of a looked-up account: its result decides the record's incomplete flag.
template <class Entry, class Account>
int with_shadow_entry(const Account *a, bool with_shadow, int (*get)(const Account *, Entry *, char **),
                      const char *what, const char *name, Entry *e, OwnedStr &buffer, bool &incomplete) {
        // When the caller did not ask for shadow data, the record is marked incomplete, since
        // nobody checked whether there is any.
        if (!with_shadow) {
                incomplete = true;
                return 0;
        }
        // Returns 1 if *e was filled in and 0 if not; a failed lookup is no error for the caller.
        // *e is uninitialized after 0, so callers must test the result before touching it.
        int r = get(a, e, buffer.put());
        if (r < 0) {
                log_debug_errno(r, "Failed to do shadow lookup for %s %s, ignoring: %m", what, name);
                // Only a lack of permission means that data may exist which we could not see. With
                // -EACCES the record is incomplete; with -ESRCH there is no shadow entry, so the
                // record counts as complete.
                incomplete = ERRNO_IS_PRIVILEGE(r);
                return 0;
        }
        incomplete = false;
        return 1;
}

// Common tail of the two user lookups: fetch the shadow entry if wanted, convert both, then set
// the incomplete flag. A null log_key means the lookup went by uid, which changes only the wording
// of the log message; both branches must keep the same rules for have and incomplete.
int user_from_passwd(struct passwd *pw, bool with_shadow, const char *log_key, UserRecord **ret) {
        struct spwd sp;
        OwnedStr buffer;
        bool incomplete = false;
        int have;
        if (log_key)
                have = with_shadow_entry<struct spwd, struct passwd>(pw, with_shadow, nss_spwd_for_passwd, "user",
                                                                     log_key, &sp, buffer, incomplete);
        else {
                // By uid the message names the number.
                have = 0;
                if (!with_shadow)
                        incomplete = true;
                else if (int r = nss_spwd_for_passwd(pw, &sp, buffer.put()); r < 0) {
                        log_debug_errno(r, "Failed to do shadow lookup for UID %u, ignoring: %m", pw->pw_uid);
                        incomplete = ERRNO_IS_PRIVILEGE(r);
                } else
                        have = 1;
        }
        // The record goes into a local pointer rather than straight into ret, because the flag has
        // to be set on it even when the caller passed a null ret.
        UserRecord *u = nullptr;
        int r = nss_passwd_to_user_record(pw, have > 0 ? &sp : nullptr, &u);
        // The hash lies in buffer, which is freed on return, so it is erased after the conversion
        // has read it and before the error check, which covers the failure path too. sp is
        // uninitialized unless have is positive.
        if (have > 0)
                erase_string(sp.sp_pwdp);
        if (r < 0)
                return r;
        u->incomplete = incomplete;
        if (ret)
                *ret = u;
        else
                user_record_unref(u);
        return 0;
}

// The group counterpart of user_from_passwd(). It needs no log key, as the entry's own name is
// used in the message for lookups by name and by gid alike.
int group_from_group(struct group *gr, bool with_shadow, GroupRecord **ret) {
        struct sgrp sg;
        OwnedStr buffer;
        bool incomplete = false;
        int have = with_shadow_entry<struct sgrp, struct group>(gr, with_shadow, nss_sgrp_for_group, "group",
                                                                gr->gr_name, &sg, buffer, incomplete);
        GroupRecord *g = nullptr;
        int r = nss_group_to_group_record(gr, have > 0 ? &sg : nullptr, &g);
        // Same order as for users: convert, erase, and only then look at the result.
        if (have > 0)
                erase_string(sg.sg_passwd);
        if (r < 0)
                return r;
        g->incomplete = incomplete;
        if (ret)
                *ret = g;
        else
                group_record_unref(g);
        return 0;
}

// Lets callers pass a null ret to learn only whether the conversion succeeds; the record is then
// dropped here instead of leaking.
template <class Record, auto Unref>
int hand_out(Record *r, Record **ret) {
        if (ret)
                *ret = r;
        else
                Unref(r);
        return 0;
}

} // namespace

// Builds the record from a passwd entry and, if spwd is given, its shadow entry. Optional fields
// that are empty, unset or out of range are left out of the JSON rather than failing the
// conversion.
int nss_passwd_to_user_record(const struct passwd *pwd, const struct spwd *spwd, UserRecord **ret) {
        if (!pwd || isempty(pwd->pw_name))
                return -EINVAL;
        // A shadow entry of another account is refused, as it would attach that account's hash and
        // expiry dates to this user.
        if (spwd && !streq_ptr(spwd->sp_namp, pwd->pw_name))
                return -EINVAL;

        // Declared at function scope because gecos may point into it until the record has been
        // built.
        OwnedStr mangled;
        const char *gecos = nullptr;
        // A GECOS field that just repeats the user name says nothing about the real name and is
        // dropped. One that fails valid_gecos() is used in its mangled form.
        if (!isempty(pwd->pw_gecos) && !streq(pwd->pw_gecos, pwd->pw_name)) {
                if (valid_gecos(pwd->pw_gecos))
                        gecos = pwd->pw_gecos;
                else {
                        mangled.reset(mangle_gecos(pwd->pw_gecos));
                        if (!mangled)
                                return -ENOMEM;
                        gecos = mangled.get();
                }
        }
        // -1 is the shadow convention for an unset field. Using it for a missing entry as well
        // makes every date condition below false, so none of them needs to test spwd again.
        long expire = spwd ? spwd->sp_expire : -1, lstchg = spwd ? spwd->sp_lstchg : -1, min = spwd ? spwd->sp_min : -1,
             max = spwd ? spwd->sp_max : -1, warn = spwd ? spwd->sp_warn : -1, inact = spwd ? spwd->sp_inact : -1;
        bool hashed = spwd && take_hashed_password(spwd->sp_pwdp);

        UserRecord *u = nullptr;
        // The arguments are variadic: each value must have exactly the type its tag implies, hence
        // the uint64_t{} around the IDs. An expiry of 0 or 1 means locked with no notAfterUSec;
        // 19000 gives locked false and 1641600000000000. A last change of 0 sets passwordChangeNow
        // and emits no timestamp; a positive one clears it and adds the timestamp. Arguments of
        // omitted pairs are still evaluated, so the hash is chosen by a conditional that does not
        // touch a null spwd.
        int r = user_record_build(
                &u, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "userName", VX_JSON_BUILD_STRING, pwd->pw_name,
                VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED, uint64_t{pwd->pw_uid}, VX_JSON_BUILD_PAIR, "gid",
                VX_JSON_BUILD_UNSIGNED, uint64_t{pwd->pw_gid}, VX_JSON_BUILD_PAIR_CONDITION, gecos != nullptr,
                "realName", VX_JSON_BUILD_STRING, gecos, VX_JSON_BUILD_PAIR_CONDITION, !isempty(pwd->pw_dir),
                "homeDirectory", VX_JSON_BUILD_STRING, pwd->pw_dir, VX_JSON_BUILD_PAIR_CONDITION,
                !isempty(pwd->pw_shell), "shell", VX_JSON_BUILD_STRING, pwd->pw_shell, VX_JSON_BUILD_PAIR_CONDITION,
                hashed, "privileged", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "hashedPassword",
                VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, hashed ? spwd->sp_pwdp : "", VX_JSON_BUILD_ARRAY_END,
                VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_PAIR_CONDITION, expire >= 0, "locked", VX_JSON_BUILD_BOOLEAN,
                expire == 0 || expire == 1, VX_JSON_BUILD_PAIR_CONDITION, in_days(expire, 2, kMaxDays - 1),
                "notAfterUSec", VX_JSON_BUILD_UNSIGNED, days(expire), VX_JSON_BUILD_PAIR_CONDITION, lstchg >= 0,
                "passwordChangeNow", VX_JSON_BUILD_BOOLEAN, lstchg == 0, VX_JSON_BUILD_PAIR_CONDITION,
                in_days(lstchg, 1, kMaxDays), "lastPasswordChangeUSec", VX_JSON_BUILD_UNSIGNED, days(lstchg),
                VX_JSON_BUILD_PAIR_CONDITION, in_days(min, 1, kMaxDays), "passwordChangeMinUSec",
                VX_JSON_BUILD_UNSIGNED, days(min), VX_JSON_BUILD_PAIR_CONDITION, in_days(max, 1, kMaxDays),
                "passwordChangeMaxUSec", VX_JSON_BUILD_UNSIGNED, days(max), VX_JSON_BUILD_PAIR_CONDITION,
                in_days(warn, 1, kMaxDays), "passwordChangeWarnUSec", VX_JSON_BUILD_UNSIGNED, days(warn),
                VX_JSON_BUILD_PAIR_CONDITION, in_days(inact, 1, kMaxDays), "passwordChangeInactiveUSec",
                VX_JSON_BUILD_UNSIGNED, days(inact), VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return r;
        return hand_out<UserRecord, user_record_unref>(u, ret);
}

// Builds the record from a group entry and, if sgrp is given, its gshadow entry, which can add
// members, administrators and a hashed password.
int nss_group_to_group_record(const struct group *grp, const struct sgrp *sgrp, GroupRecord **ret) {
        if (!grp || isempty(grp->gr_name))
                return -EINVAL;
        // As for users, data of a different group must not be mixed in.
        if (sgrp && !streq_ptr(sgrp->sg_namp, grp->gr_name))
                return -EINVAL;

        OwnedStrv members, administrators;
        if (append_valid_utf8(inout(members), grp->gr_mem, false) < 0)
                return -ENOMEM;
        // gr_mem has to be added first, so that the unique pass over sg_mem can skip names already
        // there: {a, b} and {b, c} give a, b, c. Administrators form a separate list, so one who
        // is also a member appears in both.
        if (sgrp && (append_valid_utf8(inout(members), sgrp->sg_mem, true) < 0 ||
                     append_valid_utf8(inout(administrators), sgrp->sg_adm, false) < 0))
                return -ENOMEM;
        bool hashed = sgrp && take_hashed_password(sgrp->sg_passwd);

        GroupRecord *g = nullptr;
        // Empty lists are left out instead of being written as empty arrays. Both lists and the
        // gshadow strings must stay alive until this call returns.
        int r = group_record_build(
                &g, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "groupName", VX_JSON_BUILD_STRING, grp->gr_name,
                VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED, uint64_t{grp->gr_gid}, VX_JSON_BUILD_PAIR_CONDITION,
                !strv_isempty(members.get()), "members", VX_JSON_BUILD_STRV, members.get(),
                VX_JSON_BUILD_PAIR_CONDITION, hashed, "privileged", VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR,
                "hashedPassword", VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_STRING, hashed ? sgrp->sg_passwd : "",
                VX_JSON_BUILD_ARRAY_END, VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_PAIR_CONDITION,
                !strv_isempty(administrators.get()), "administrators", VX_JSON_BUILD_STRV, administrators.get(),
                VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return r;
        return hand_out<GroupRecord, group_record_unref>(g, ret);
}

// Returns 0, -ESRCH if there is no entry, or another negative errno. pwd and its name must not be
// null. The signature has to match the function pointer that with_shadow_entry() takes.
int nss_spwd_for_passwd(const struct passwd *pwd, struct spwd *ret_spwd, char **ret_buffer) {
        return shadow_lookup<struct spwd>(pwd->pw_name, getspnam_r, ret_spwd, ret_buffer);
}

// Same contract as nss_spwd_for_passwd(): the strings in *ret_sgrp live in *ret_buffer, which the
// caller frees, after erasing the password.
int nss_sgrp_for_group(const struct group *grp, struct sgrp *ret_sgrp, char **ret_buffer) {
        return shadow_lookup<struct sgrp>(grp->gr_name, getsgnam_r, ret_sgrp, ret_buffer);
}

// Errors of the passwd lookup are returned as they are, whereas a failed shadow lookup still
// yields a record.
int nss_user_record_by_name(const char *name, bool with_shadow, UserRecord **ret) {
        Owned<struct passwd, free> pw;
        if (int r = getpwnam_malloc(name, pw.put()); r < 0)
                return r;
        return user_from_passwd(pw.get(), with_shadow, name, ret);
}

int nss_user_record_by_uid(uid_t uid, bool with_shadow, UserRecord **ret) {
        Owned<struct passwd, free> pw;
        if (int r = getpwuid_malloc(uid, pw.put()); r < 0)
                return r;
        // The null key selects the log message that names the uid.
        return user_from_passwd(pw.get(), with_shadow, nullptr, ret);
}

// The group entry is a single allocation, released by free() on every return path.
int nss_group_record_by_name(const char *name, bool with_shadow, GroupRecord **ret) {
        Owned<struct group, free> gr;
        if (int r = getgrnam_malloc(name, gr.put()); r < 0)
                return r;
        return group_from_group(gr.get(), with_shadow, ret);
}

int nss_group_record_by_gid(gid_t gid, bool with_shadow, GroupRecord **ret) {
        Owned<struct group, free> gr;
        if (int r = getgrgid_malloc(gid, gr.put()); r < 0)
                return r;
        return group_from_group(gr.get(), with_shadow, ret);
}

// Fixed record that needs no lookup in the user database. It sets neither a shell nor a locked
// state.
int synthetic_root_user_build(UserRecord **ret) {
        return user_record_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "userName", VX_JSON_BUILD_STRING,
                                 "root", VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED, uint64_t{0},
                                 VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED, uint64_t{0}, VX_JSON_BUILD_PAIR,
                                 "homeDirectory", VX_JSON_BUILD_STRING, "/root", VX_JSON_BUILD_PAIR, "disposition",
                                 VX_JSON_BUILD_STRING, "intrinsic", VX_JSON_BUILD_OBJECT_END);
}

// Unlike root, this account is locked and has a nologin shell, so it cannot be used to log in.
int synthetic_nobody_user_build(UserRecord **ret) {
        return user_record_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "userName", VX_JSON_BUILD_STRING,
                                 "nobody", VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED, uint64_t{UID_NOBODY},
                                 VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED, uint64_t{GID_NOBODY},
                                 VX_JSON_BUILD_PAIR, "shell", VX_JSON_BUILD_STRING, "/usr/sbin/nologin",
                                 VX_JSON_BUILD_PAIR, "locked", VX_JSON_BUILD_BOOLEAN, true, VX_JSON_BUILD_PAIR,
                                 "disposition", VX_JSON_BUILD_STRING, "intrinsic", VX_JSON_BUILD_OBJECT_END);
}

// n is an offset into the foreign range, not the final ID: n = 1000 gives the name foreign-1000
// and the uid and gid FOREIGN_UID_BASE + 1000.
int synthetic_foreign_user_build(uid_t n, UserRecord **ret) {
        // An offset outside the 65536 IDs of the range is reported as -ESRCH, the code for "no
        // such user", rather than as an invalid argument.
        if (n >= 65536 || !uid_is_valid(n))
                return -ESRCH;
        // Both strings are only needed while the record is being built and are freed on return.
        OwnedStr name, gecos;
        if (asprintf(name.put(), "foreign-%u", n) < 0 || asprintf(gecos.put(), "Foreign System Image UID %u", n) < 0)
                return -ENOMEM;
        return user_record_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "userName", VX_JSON_BUILD_STRING,
                                 name.get(), VX_JSON_BUILD_PAIR, "realName", VX_JSON_BUILD_STRING, gecos.get(),
                                 VX_JSON_BUILD_PAIR, "uid", VX_JSON_BUILD_UNSIGNED, uint64_t{FOREIGN_UID_BASE + n},
                                 VX_JSON_BUILD_PAIR, "gid", VX_JSON_BUILD_UNSIGNED, uint64_t{FOREIGN_UID_BASE + n},
                                 VX_JSON_BUILD_PAIR, "shell", VX_JSON_BUILD_STRING, "/usr/sbin/nologin",
                                 VX_JSON_BUILD_PAIR, "locked", VX_JSON_BUILD_BOOLEAN, true, VX_JSON_BUILD_PAIR,
                                 "disposition", VX_JSON_BUILD_STRING, "foreign", VX_JSON_BUILD_OBJECT_END);
}

// The matching group for a foreign user. It deliberately shares FOREIGN_UID_BASE, so that group n
// has the number which synthetic_foreign_user_build() sets as the gid of user n; change both
// together.
int synthetic_foreign_group_build(gid_t n, GroupRecord **ret) {
        if (n >= 65536 || !gid_is_valid(n))
                return -ESRCH;
        OwnedStr name, description;
        if (asprintf(name.put(), "foreign-%u", n) < 0 ||
            asprintf(description.put(), "Foreign System Image GID %u", n) < 0)
                return -ENOMEM;
        return group_record_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "groupName",
                                  VX_JSON_BUILD_STRING, name.get(), VX_JSON_BUILD_PAIR, "description",
                                  VX_JSON_BUILD_STRING, description.get(), VX_JSON_BUILD_PAIR, "gid",
                                  VX_JSON_BUILD_UNSIGNED, uint64_t{FOREIGN_UID_BASE + n}, VX_JSON_BUILD_PAIR,
                                  "disposition", VX_JSON_BUILD_STRING, "foreign", VX_JSON_BUILD_OBJECT_END);
}
