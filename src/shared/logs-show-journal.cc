// A unit's recent log, the match builders for units, invocations and boots, and the boot and
// invocation IDs of the journal found by offset.
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "alloc-util.h"
#include "id128-util.h"
#include "journal-reader.h"
#include "journal-util.h"
#include "log.h"
#include "logs-show.h"
#include "set.h"
#include "string-util.h"
#include "user-util.h"

namespace {

// The MESSAGE_ID that add_matches_for_unit_full() requires of coredump entries. It is matched as
// text, so its spelling counts.
constexpr const char *COREDUMP_MESSAGE_ID = "fc2e22bc6ee647b6b90729ab34a250b1";

// The fields that carry an invocation ID, in the order they are tried.
constexpr const char *INVOCATION_FIELDS[] = {"_VEXMORA_INVOCATION_ID", "OBJECT_VEXMORA_INVOCATION_ID", "INVOCATION_ID",
                                             "USER_INVOCATION_ID"};

// Indexed by LogIdType, so the strings must stand in the order of the enum. The assertion below
// checks their number, not their order.
constexpr const char *log_id_type_table[] = {"boot ID", "system unit invocation ID", "user unit invocation ID"};
static_assert(ELEMENTSOF(log_id_type_table) == _LOG_ID_TYPE_MAX);

// Does no range check of its own: journal_find_log_id() and journal_get_log_ids() assert the type
// before it gets here.
const char *log_id_type_name(LogIdType t) {
        return log_id_type_table[t];
}

// 0: not resolved yet; UID_INVALID: the lookup failed, never retried.
std::atomic<uid_t> cached_coredump_uid{0};

// Relaxed ordering is enough, because the number itself is all that is shared; threads that race
// here at worst repeat the lookup. Since 0 stands for "not resolved yet", a user that resolves to
// UID 0 is stored as UID_INVALID, and the caller then adds no _UID terms.
uid_t coredump_uid() {
        uid_t u = cached_coredump_uid.load(std::memory_order_relaxed);
        if (u != 0)
                return u;
        const char *name = "vexmora-coredump";
        int r = get_user_creds(&name, &u, nullptr, nullptr, nullptr, USER_CREDS_ALLOW_MISSING);
        if (r < 0) {
                log_debug_errno(r, "Failed to resolve vexmora-coredump user, ignoring: %m");
                u = UID_INVALID;
        } else if (u == 0)
                u = UID_INVALID;
        cached_coredump_uid.store(u, std::memory_order_relaxed);
        return u;
}

// Clears the flag in the caller's variable, so the blank line appears once, before whatever is
// printed first, be it an entry or the cutoff notice.
void maybe_print_begin_newline(FILE *f, OutputFlags *flags) {
        if (*flags & OUTPUT_BEGIN_NEWLINE) {
                fputs("\n", f);
                *flags = *flags & ~OUTPUT_BEGIN_NEWLINE;
        }
}

int add_match_id(vx_journal *j, const char *field, vx_id128_t id) {
        char s[VX_ID128_STRING_MAX];
        return journal_add_match_pair(j, field, vx_id128_to_string(id, s));
}

// Replaces the reader's matches. With a null id they select the entries to search for IDs, with a
// given id the entries of that ID; discover_next_id() switches between the two. The null check for
// boots must stay here, because add_match_boot_id() takes a null ID for the running boot, whereas
// a search over boots needs no match at all.
int set_matches_for_discover_id(vx_journal *j, LogIdType type, vx_id128_t boot_id, const char *unit, vx_id128_t id) {
        vx_journal_flush_matches(j);

        // A boot is found by its own ID; invocations within the given boot.
        if (type == LOG_BOOT_ID)
                return vx_id128_is_null(id) ? 0 : add_match_boot_id(j, id);

        if (!vx_id128_is_null(boot_id)) {
                if (int r = add_match_boot_id(j, boot_id); r < 0)
                        return r;
                // Binds the boot to the whole group of alternatives that follows. Without it the
                // boot term would join only the first alternative, and the others would match in
                // any boot.
                if (int r = vx_journal_add_conjunction(j); r < 0)
                        return r;
        }
        // An invocation ID is enough by itself, so unit is not looked at here and may be NULL.
        if (!vx_id128_is_null(id))
                return add_matches_for_invocation_id(j, id);
        // Flags of 0 leave out the coredump and slice alternatives. Those also match entries
        // logged by other units, which carry invocation IDs of their own.
        if (type == LOG_SYSTEM_UNIT_INVOCATION_ID)
                return add_matches_for_unit_full(j, static_cast<UnitMatchFlags>(0), unit);
        return add_matches_for_user_unit_full(j, static_cast<UnitMatchFlags>(0), unit);
}

// The ID of the current entry for the type: 1 and the ID, 0 when it carries none.
int entry_log_id(vx_journal *j, LogIdType type, vx_id128_t *ret) {
        if (type == LOG_BOOT_ID) {
                usec_t m;
                if (int r = vx_journal_get_monotonic_usec(j, &m, ret); r < 0)
                        return r;
                return !vx_id128_is_null(*ret);
        }

        // A field that is missing, malformed, unreadable or all zero gives way to the next one.
        // Success and other errors end the search. *ret may have been written on the way, so it
        // counts only when 1 is returned.
        for (const char *field : INVOCATION_FIELDS) {
                int r = journal_get_id128(j, field, ret);
                if (IN_SET(r, -ENOENT, -EINVAL, -EBADMSG, -EADDRNOTAVAIL, 0))
                        continue;
                return r;
        }
        return 0;
}

// The realtime of the entry a seek and one step lead to; 0 when there is none.
int seek_and_step(vx_journal *j, bool head, usec_t *ret) {
        // The seek only picks an end of the journal; the step towards the other end makes an entry
        // current. *ret stays unset unless 1 is returned, and the reader stays on the entry found,
        // which the ID walk relies on.
        int r = head ? vx_journal_seek_head(j) : vx_journal_seek_tail(j);
        if (r < 0)
                return r;
        r = vx_journal_step_one(j, head);
        if (r <= 0)
                return r;
        if ((r = vx_journal_get_realtime_usec(j, ret)) < 0)
                return r;
        return 1;
}

// Steps from the reader's present position to the next entry with an ID other than previous_id,
// then reads the times of that ID's two ends. The caller must have placed the reader before.
// Walking to older boots C, B, A from the tail, the first call finds C, reads its newest and then
// its oldest entry and stays on the latter; the next call, with C as previous_id, steps on from
// there to B. Returns 1 with *ret filled, 0 with *ret zeroed at the end of the journal, or a
// negative error.
int discover_next_id(vx_journal *j, LogIdType type, vx_id128_t boot_id, const char *unit, vx_id128_t previous_id,
                     bool advance_older, LogId *ret) {
        OwnedSet broken;
        char s[VX_ID128_STRING_MAX];

        if (int r = set_matches_for_discover_id(j, type, boot_id, unit, VX_ID128_NULL); r < 0)
                return r;

        for (;;) {
                int r = vx_journal_step_one(j, !advance_older);
                if (r < 0)
                        return r;
                if (r == 0) {
                        vx_journal_flush_matches(j);
                        *ret = {};
                        return 0;
                }

                vx_id128_t id = VX_ID128_NULL;
                if ((r = entry_log_id(j, type, &id)) < 0)
                        return r;
                // Entries of previous_id can still lie ahead when the entries of two IDs are
                // interleaved.
                if (r == 0 || vx_id128_equal(id, previous_id) || set_contains(broken.get(), vx_id128_to_string(id, s)))
                        continue;

                if ((r = set_matches_for_discover_id(j, type, boot_id, unit, id)) < 0)
                        return r;

                // The near end is read first and the far end last, so the reader ends up beyond
                // this ID's entries in the walking direction.
                LogId found = {.id = id};
                usec_t *near = advance_older ? &found.last_entry : &found.first_entry;
                usec_t *far = advance_older ? &found.first_entry : &found.last_entry;
                int a = seek_and_step(j, !advance_older, near);
                if (a < 0)
                        return a;
                int b = a > 0 ? seek_and_step(j, advance_older, far) : 0;
                if (b < 0)
                        return b;
                if (a > 0 && b > 0) {
                        vx_journal_flush_matches(j);
                        *ret = found;
                        return 1;
                }

                const char *name = log_id_type_name(type);
                log_debug("Whoopsie! We found a %s %s but can't read its %s entry. The journal seems to be corrupted. "
                          "Ignoring the %s.",
                          name, vx_id128_to_string(id, s), a == 0 ? "first" : "last", name);
                // The ID is remembered for the rest of this call. Otherwise the loop could meet
                // its entries again and go through the same failure without end.
                if ((r = set_ensure_consume(inout(broken), &string_hash_ops_free, strdup(s))) < 0)
                        return r;

                if ((r = set_matches_for_discover_id(j, type, boot_id, unit, previous_id)) < 0)
                        return r;
                usec_t ignored;
                if ((r = seek_and_step(j, advance_older, &ignored)) < 0)
                        return r;
                if (r == 0)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENODATA),
                                               "Whoopsie! Cannot seek to the last entry of %s %s.", name,
                                               vx_id128_to_string(previous_id, s));
                // The search matches have to be back before the next step; under those of
                // previous_id no other ID would come into view.
                if ((r = set_matches_for_discover_id(j, type, boot_id, unit, VX_ID128_NULL)) < 0)
                        return r;
        }
}

} // namespace

// A null ID means the running boot. Callers to whom it means "any boot" must test for it first.
// Errors are logged here, so callers need only pass them on.
int add_match_boot_id(vx_journal *j, vx_id128_t id) {
        assert_se(j);

        if (vx_id128_is_null(id))
                if (int r = vx_id128_get_boot(&id); r < 0)
                        return log_error_errno(r, "Failed to get boot ID: %m");

        if (int r = add_match_id(j, "_BOOT_ID", id); r < 0)
                return log_error_errno(r, "Failed to add match: %m");
        return 0;
}

// Ends with a conjunction, so that matches added afterwards apply in addition to the boot instead
// of mixing with it.
int add_match_this_boot(vx_journal *j, const char *machine) {
        assert_se(j);

        vx_id128_t boot_id;
        if (int r = id128_get_boot_for_machine(machine, &boot_id); r < 0)
                return log_error_errno(r, "Failed to get boot ID%s%s: %m", isempty(machine) ? "" : " of container ",
                                       strempty(machine));
        if (int r = add_match_boot_id(j, boot_id); r < 0)
                return r;
        if (int r = vx_journal_add_conjunction(j); r < 0)
                return log_error_errno(r, "Failed to add conjunction: %m");
        return 0;
}

int add_matches_for_invocation_id(vx_journal *j, vx_id128_t id) {
        assert_se(j);
        assert_se(!vx_id128_is_null(id));

        // Terms on different fields would all have to hold: each field is an alternative of its own.
        bool first = true;
        for (const char *field : INVOCATION_FIELDS) {
                // The separator goes between alternatives only: the result reads field1=id OR
                // field2=id and so on, with nothing before the first.
                if (!first)
                        if (int r = vx_journal_add_disjunction(j); r < 0)
                                return r;
                first = false;
                if (int r = add_match_id(j, field, id); r < 0)
                        return r;
        }
        return 0;
}

// Builds _VEXMORA_UNIT=unit, or _PID=1 with UNIT=unit, or _UID=0 with OBJECT_VEXMORA_UNIT=unit.
// Fields without a leading underscore are supplied by the logging process itself, so these
// alternatives also ask for a field the journal daemon fills in, which limits them to PID 1 and to
// root. The chain stops at the first error and leaves the matches added so far in j.
int add_matches_for_unit_full(vx_journal *j, UnitMatchFlags flags, const char *unit) {
        assert_se(j);
        assert_se(unit);

        int r;
        if ((r = journal_add_match_pair(j, "_VEXMORA_UNIT", unit)) < 0 || (r = vx_journal_add_disjunction(j)) < 0 ||
            (r = vx_journal_add_match(j, "_PID=1", SIZE_MAX)) < 0 ||
            (r = journal_add_match_pair(j, "UNIT", unit)) < 0 || (r = vx_journal_add_disjunction(j)) < 0 ||
            (r = vx_journal_add_match(j, "_UID=0", SIZE_MAX)) < 0 ||
            (r = journal_add_match_pair(j, "OBJECT_VEXMORA_UNIT", unit)) < 0)
                return r;

        if (flags & UNIT_MATCH_COREDUMP) {
                if ((r = vx_journal_add_disjunction(j)) < 0 ||
                    (r = journal_add_match_pair(j, "MESSAGE_ID", COREDUMP_MESSAGE_ID)) < 0)
                        return r;
                uid_t u = flags & UNIT_MATCH_COREDUMP_UID ? coredump_uid() : UID_INVALID;
                // Two matches on the same field are alternatives, so with a coredump UID of 977
                // the entry must come from UID 977 or from root. Without a valid UID both terms
                // are left out, and the message ID and COREDUMP_UNIT decide alone.
                if (uid_is_valid(u) && ((r = journal_add_matchf(j, "_UID=%u", u)) < 0 ||
                                        (r = vx_journal_add_match(j, "_UID=0", SIZE_MAX)) < 0))
                        return r;
                if ((r = journal_add_match_pair(j, "COREDUMP_UNIT", unit)) < 0)
                        return r;
        }

        // For a unit like "user.slice" this adds the entries of the units inside the slice.
        if ((flags & UNIT_MATCH_SLICE) && endswith(unit, ".slice") &&
            ((r = vx_journal_add_disjunction(j)) < 0 || (r = journal_add_match_pair(j, "_VEXMORA_SLICE", unit)) < 0))
                return r;
        return 0;
}

// Different users can have units of the same name, so every alternative is tied to the caller's
// real UID. For OBJECT_VEXMORA_USER_UNIT and COREDUMP_USER_UNIT root is accepted as well, since
// two _UID terms within one alternative mean either. UNIT_MATCH_COREDUMP_UID has no effect here.
int add_matches_for_user_unit_full(vx_journal *j, UnitMatchFlags flags, const char *unit) {
        assert_se(j);
        assert_se(unit);

        uid_t uid = getuid();
        int r;
        if ((r = journal_add_match_pair(j, "_VEXMORA_USER_UNIT", unit)) < 0 ||
            (r = journal_add_matchf(j, "_UID=%u", uid)) < 0 || (r = vx_journal_add_disjunction(j)) < 0 ||
            (r = journal_add_match_pair(j, "USER_UNIT", unit)) < 0 || (r = journal_add_matchf(j, "_UID=%u", uid)) < 0 ||
            (r = vx_journal_add_disjunction(j)) < 0 ||
            (r = journal_add_match_pair(j, "OBJECT_VEXMORA_USER_UNIT", unit)) < 0 ||
            (r = journal_add_matchf(j, "_UID=%u", uid)) < 0 || (r = vx_journal_add_match(j, "_UID=0", SIZE_MAX)) < 0)
                return r;

        if ((flags & UNIT_MATCH_COREDUMP) &&
            ((r = vx_journal_add_disjunction(j)) < 0 ||
             (r = journal_add_match_pair(j, "COREDUMP_USER_UNIT", unit)) < 0 ||
             (r = journal_add_matchf(j, "_UID=%u", uid)) < 0 || (r = vx_journal_add_match(j, "_UID=0", SIZE_MAX)) < 0))
                return r;

        if ((flags & UNIT_MATCH_SLICE) && endswith(unit, ".slice") &&
            ((r = vx_journal_add_disjunction(j)) < 0 ||
             (r = journal_add_match_pair(j, "_VEXMORA_USER_SLICE", unit)) < 0 ||
             (r = journal_add_matchf(j, "_UID=%u", uid)) < 0))
                return r;
        return 0;
}

// Prints the entries that j's matches let through, oldest first. A how_many of UINT_MAX means
// everything from the reader's present position on; any other number starts that many entries
// before the end. not_before is a monotonic time in microseconds, 0 for no limit, and is applied
// after the skip: of 10 entries skipped back over, 3 of them too early, 7 are printed.
int show_journal(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, usec_t not_before, unsigned how_many,
                 OutputFlags flags, bool *ellipsized) {
        assert_se(f);
        assert_se(j);
        assert_se(mode >= 0 && mode < _OUTPUT_MODE_MAX);

        DualTimestamp previous_display_ts = {};
        vx_id128_t previous_boot_id = VX_ID128_NULL;
        unsigned line = 0;
        bool need_seek = false;
        int r = 0;

        if (how_many != UINT_MAX) {
                if ((r = vx_journal_seek_tail(j)) < 0)
                        return log_error_errno(r, "Failed to seek to tail: %m");
                if ((r = vx_journal_previous_skip(j, how_many)) < 0)
                        return log_error_errno(r, "Failed to skip previous: %m");
        } else
                need_seek = true;

        // After a skip the reader stands on the first entry to show; a skip of 0 leaves nothing to show.
        if (how_many == UINT_MAX || r > 0)
                for (;;) {
                        // False only on the first pass after a skip, when the reader already
                        // stands on an entry that another step would lose.
                        if (need_seek) {
                                if ((r = vx_journal_next(j)) < 0)
                                        return log_error_errno(r, "Failed to iterate through journal: %m");
                                if (r == 0)
                                        break;
                        }
                        // Set before the checks below, whose continue would otherwise come back to
                        // the same entry forever.
                        need_seek = true;

                        if (not_before > 0) {
                                usec_t usec;
                                r = vx_journal_get_monotonic_usec(j, &usec, nullptr);
                                // Monotonic time starts anew with each boot, so it compares with
                                // not_before only within one boot. An entry reported as stale is
                                // passed over instead of ending the output.
                                if (r == -ESTALE)
                                        continue;
                                if (r < 0)
                                        return log_error_errno(r, "Failed to get journal time: %m");
                                if (usec < not_before)
                                        continue;
                        }

                        maybe_print_begin_newline(f, &flags);
                        if ((r = show_journal_entry(f, j, mode, n_columns, flags, nullptr, nullptr, ellipsized,
                                                    &previous_display_ts, &previous_boot_id)) < 0)
                                return r;
                        line++;
                }

        // Fewer entries than asked for may mean that older ones are gone. If the unit started at 5
        // s and the journal reaches back only to 60 s of this boot, not_before < cutoff holds and
        // the reader is told. With a how_many of UINT_MAX a large output does not suppress the
        // check.
        if ((flags & OUTPUT_WARN_CUTOFF) && not_before > 0 && line < how_many) {
                vx_id128_t boot_id;
                if ((r = vx_id128_get_boot(&boot_id)) < 0)
                        return log_error_errno(r, "Failed to get boot id: %m");
                usec_t cutoff = 0;
                r = vx_journal_get_cutoff_monotonic_usec(j, boot_id, &cutoff, nullptr);
                if (r < 0)
                        return log_error_errno(r, "Failed to get journal cutoff time: %m");
                if (r > 0 && not_before < cutoff) {
                        maybe_print_begin_newline(f, &flags);
                        bool blocked = journal_access_blocked(j);
                        if (line == 0 && blocked)
                                fputs("Warning: some journal files were not opened due to insufficient permissions.\n",
                                      f);
                        else if (blocked)
                                fputs("Warning: journal has been rotated since unit was started and some journal files "
                                      "were not opened due to insufficient permissions, output may be incomplete.\n",
                                      f);
                        else
                                fputs("Notice: journal has been rotated since unit was started, output may be "
                                      "incomplete.\n",
                                      f);
                }
        }
        return 0;
}

int show_journal_by_unit(FILE *f, const char *unit, const char *log_namespace, OutputMode mode, unsigned n_columns,
                         usec_t not_before, unsigned how_many, OutputFlags flags, int journal_open_flags,
                         bool system_unit, bool *ellipsized) {
        assert_se(mode >= 0 && mode < _OUTPUT_MODE_MAX);
        assert_se(unit);

        if (how_many == 0)
                return 0;

        Owned<vx_journal, vx_journal_close> j;
        int r = vx_journal_open_namespace(j.put(), log_namespace,
                                          journal_open_flags | VX_JOURNAL_INCLUDE_DEFAULT_NAMESPACE |
                                                  VX_JOURNAL_ASSUME_IMMUTABLE);
        if (r < 0)
                return log_error_errno(r, "Failed to open journal: %m");

        UnitMatchFlags all = UNIT_MATCH_SLICE | UNIT_MATCH_COREDUMP | UNIT_MATCH_COREDUMP_UID;
        r = system_unit ? add_matches_for_unit_full(j.get(), all, unit)
                        : add_matches_for_user_unit_full(j.get(), all, unit);
        if (r < 0)
                return log_error_errno(r, "Failed to add unit matches: %m");
        // Makes the boot term added next hold for all of the unit alternatives. Without it the
        // term would join only the last of them, and the others would bring in entries of earlier
        // boots.
        if ((r = vx_journal_add_conjunction(j.get())) < 0)
                return log_error_errno(r, "Failed to add conjunction: %m");
        if ((r = add_match_this_boot(j.get(), nullptr)) < 0)
                return r;

        // The filter text is built only when debug logging is on, but running out of memory for it
        // then fails the whole call.
        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr filter{journal_make_match_string(j.get())};
                if (!filter)
                        return log_oom();
                log_debug("Journal filter: %s", filter.get());
        }

        return show_journal(f, j.get(), mode, n_columns, not_before, how_many, flags, ellipsized);
}

// Returns 1 for a usable ID, 0 for one that is all zero, or a negative error, on which *ret is
// left alone. ret may be NULL to test the field only.
int journal_get_id128(vx_journal *j, const char *field, vx_id128_t *ret) {
        assert_se(j);
        assert_se(field);

        const void *data;
        size_t size;
        if (int r = vx_journal_get_data(j, field, &data, &size); r < 0)
                return r;

        // The data has the form FIELD=value without a terminating NUL, so fl counts the "=" too.
        // For INVOCATION_ID it is 14, and 46 bytes of data leave a value of 32. The first check
        // keeps the unsigned subtraction from wrapping, the second leaves room in buf for the NUL.
        size_t fl = strlen(field) + 1;
        if (size < fl || size - fl > 37)
                return -EINVAL;
        char buf[38];
        memcpy(buf, static_cast<const char *>(data) + fl, size - fl);
        buf[size - fl] = 0;

        vx_id128_t id;
        if (int r = vx_id128_from_string(buf, &id); r < 0)
                return r;
        if (ret)
                *ret = id;
        return !vx_id128_is_null(id);
}

// Without an ID, offset 0 is the newest, -1 the one before it, 1 the oldest and 2 the second
// oldest. With an ID the offset counts from it, negative towards older ones. For boots A, B, C
// from old to new, offset -1 passes C at counter 0 and returns B at -1; id B with offset 1 returns
// C. Returns 1 when found, 0 with a null *ret when the journal ends first.
int journal_find_log_id(vx_journal *j, LogIdType type, vx_id128_t boot_id, const char *unit, vx_id128_t id, int offset,
                        vx_id128_t *ret) {
        assert_se(j);
        assert_se(type >= 0 && type < _LOG_ID_TYPE_MAX);
        // An invocation can do without a unit only when a given ID is merely looked up: any walk
        // on to other IDs needs the unit for its matches.
        assert_se(type == LOG_BOOT_ID || unit || (!vx_id128_is_null(id) && offset == 0));
        assert_se(ret);

        bool advance_older = offset <= 0;
        int step = advance_older ? -1 : 1;
        int r;

        if ((r = set_matches_for_discover_id(j, type, boot_id, unit, id)) < 0)
                return r;

        int counter;
        LogId last = {};
        if (!vx_id128_is_null(id)) {
                usec_t ignored;
                // Checks that the ID occurs at all and leaves the reader on its last entry in the
                // walking direction, from where the walk goes on to its neighbour.
                if ((r = seek_and_step(j, advance_older, &ignored)) < 0)
                        return r;
                if (r == 0) {
                        vx_journal_flush_matches(j);
                        *ret = VX_ID128_NULL;
                        return 0;
                }
                if (offset == 0) {
                        vx_journal_flush_matches(j);
                        *ret = id;
                        return 1;
                }
                // The given ID itself is offset 0, so its first neighbour is already 1 or -1.
                counter = step;
                last.id = id;
        } else {
                if ((r = advance_older ? vx_journal_seek_tail(j) : vx_journal_seek_head(j)) < 0)
                        return r;
                counter = advance_older ? 0 : 1;
        }

        for (;;) {
                LogId next;
                if ((r = discover_next_id(j, type, boot_id, unit, last.id, advance_older, &next)) < 0)
                        return r;
                if (r == 0) {
                        *ret = VX_ID128_NULL;
                        return 0;
                }
                char s[VX_ID128_STRING_MAX];
                log_debug("Found %s %s by offset %i.", log_id_type_name(type), vx_id128_to_string(next.id, s), counter);
                if (counter == offset) {
                        *ret = next.id;
                        return 1;
                }
                counter += step;
                last = next;
        }
}

// Collects up to max_ids IDs in walking order, newest first with advance_older. Returns 1 when
// there are any, else 0 with a NULL array; the caller frees the array. On an error the outputs are
// left alone.
int journal_get_log_ids(vx_journal *j, LogIdType type, vx_id128_t boot_id, const char *unit, bool advance_older,
                        size_t max_ids, LogId **ret_ids, size_t *ret_n_ids) {
        assert_se(j);
        assert_se(type >= 0 && type < _LOG_ID_TYPE_MAX);
        assert_se(type == LOG_BOOT_ID || unit);
        assert_se(ret_ids);
        assert_se(ret_n_ids);

        vx_journal_flush_matches(j);
        if (int r = advance_older ? vx_journal_seek_tail(j) : vx_journal_seek_head(j); r < 0)
                return r;

        Owned<LogId, free> ids;
        size_t n = 0, allocated = 0;
        LogId last = {};
        while (n < max_ids) {
                LogId next;
                int r = discover_next_id(j, type, boot_id, unit, last.id, advance_older, &next);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // discover_next_id() rules out only the ID directly before, so with interleaved
                // entries an older one can turn up again. Stopping there keeps the list free of
                // duplicates and the walk from going in circles.
                bool seen = false;
                for (size_t i = 0; i < n; i++)
                        seen = seen || vx_id128_equal(ids.get()[i].id, next.id);
                if (seen)
                        break;
                if (n == allocated) {
                        size_t want = allocated ? allocated * 2 : 8;
                        LogId *p = static_cast<LogId *>(reallocarray(ids.get(), want, sizeof(LogId)));
                        if (!p)
                                return -ENOMEM;
                        // reallocarray() has already dealt with the old block, so ids must let go
                        // of it before it takes p, or it would be freed twice. When the call fails
                        // the old block is still valid, and ids frees it on return.
                        ids.release();
                        ids.reset(p);
                        allocated = want;
                }
                ids.get()[n++] = next;
                last = next;
        }

        *ret_ids = TAKE_PTR(ids);
        *ret_n_ids = n;
        return n > 0;
}
