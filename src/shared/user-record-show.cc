// Showing user and group records: one labelled line per member that is set, and the verdicts.
#include "user-record-show.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "cap-list.h"
#include "format-util.h"
#include "glyph-util.h"
#include "hash-funcs.h"
#include "hashmap.h"
#include "pretty-print.h"
#include "rlimit-util.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "time-format.h"
#include "time-util.h"
#include "user-util.h"
#include "userdb.h"

namespace {

// Colour mode is asked for on each call. With colours off the result is an empty string, not NULL,
// so callers can pass it to %s without a check. The sequences here begin with a reset, so a new
// colour replaces the one before it and does not add to it.
const char *color(const char *seq) {
        return get_color_mode() == COLOR_OFF ? "" : seq;
}
const char *red() {
        return color("\033[0;1;31m");
}
const char *green() {
        return color("\033[0;1;32m");
}
// Differs from red() and green() in having two coloured forms: a basic one for terminals limited
// to 16 colours and a palette one for the other coloured modes.
const char *yellow() {
        ColorMode m = get_color_mode();
        return m == COLOR_OFF ? "" : m == COLOR_16 ? "\033[0;1;33m" : "\033[0;1;38:5:185m";
}
const char *bold() {
        return color("\033[0;1;39m");
}
const char *grey() {
        ColorMode m = get_color_mode();
        return m == COLOR_OFF ? "" : m == COLOR_16 ? "\033[0;90m" : "\033[0;38;5;245m";
}
const char *reset() {
        return color("\033[0m");
}

// Text the record's owner may have chosen: a control character must not reach the terminal of whoever
// looks at the record, so every one but the tab is shown as \xNN. The result lives until the next call
// for the same slot.
class Safe {
      public:
        // Returns s itself when nothing needs escaping, so the result may point into the record
        // and must not outlive it. Otherwise it points into buf_, which the next escaping call
        // replaces. One printf must therefore not take two results from the same object.
        const char *operator()(const char *s) {
                static constexpr char hex[] = "0123456789abcdef";
                if (!s)
                        return "n/a";
                bool plain = true;
                for (const char *p = s; *p; p++)
                        if (needs_escape(*p))
                                plain = false;
                // The usual case: clean text costs no allocation.
                if (plain)
                        return s;
                // Room for the worst case, where each byte grows to four characters, plus the
                // terminator. A five-byte string gets 21 bytes.
                buf_.reset(malloc_array<char>(strlen(s) * 4 + 1));
                // Out of memory gives the placeholder; the raw text is not used as a fallback,
                // since it would carry its control characters to the terminal.
                if (!buf_)
                        return "n/a";
                char *q = buf_.get();
                for (const char *p = s; *p; p++) {
                        // The shifts below need the unsigned value: byte 0x1b gives the digits 1
                        // and b, so ESC is written as \x1b.
                        unsigned char c = static_cast<unsigned char>(*p);
                        if (!needs_escape(*p)) {
                                *q++ = *p;
                                continue;
                        }
                        *q++ = '\\';
                        *q++ = 'x';
                        *q++ = hex[c >> 4];
                        *q++ = hex[c & 15];
                }
                *q = '\0';
                return buf_.get();
        }

      private:
        static bool needs_escape(char ch) {
                // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would count as
                // less than 0x20. The cast keeps bytes from 0x80 up out of the escaped set, so
                // non-ASCII names stay readable.
                unsigned char c = static_cast<unsigned char>(ch);
                return (c < 0x20 && c != '\t') || c == 0x7f;
        }
        OwnedStr buf_;
};

// The buffer is taken by reference to an array so that sizeof gives its full size, not that of a
// pointer. The result points into that buffer, so the same buffer can serve only one value per
// printf. span() and bytes() work the same way.
const char *ts(char (&buf)[FORMAT_TIMESTAMP_MAX], uint64_t t) {
        const char *s = format_timestamp_style(buf, sizeof(buf), t, TIMESTAMP_PRETTY);
        return s ? s : "n/a";
}
// An accuracy of 0 asks for no rounding, unlike the "Next Try" line, which cuts its span to whole
// seconds.
const char *span(char (&buf)[FORMAT_TIMESPAN_MAX], uint64_t t) {
        const char *s = format_timespan(buf, sizeof(buf), t, 0);
        return s ? s : "n/a";
}
const char *bytes(char (&buf)[FORMAT_BYTES_MAX], uint64_t t) {
        const char *s = format_bytes_full(buf, sizeof(buf), t,
                                          FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B);
        return s ? s : "n/a";
}

// A null id means unset and prints nothing. The bytes go out in stored order, grouped 4-2-2-2-6,
// which gives the usual 36-character form.
void print_uuid(const char *label, vx_id128_t id) {
        if (vx_id128_is_null(id))
                return;
        const uint8_t *b = id.bytes;
        printf("%s%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x\n", label, b[0], b[1], b[2],
               b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// A negative value means that the record doesn't say, and the line is left out; 0 prints "no" and
// a positive value "yes".
void print_tristate(const char *label, int t) {
        if (t >= 0)
                printf("%s%s\n", label, yes_no(t));
}

// UINT64_MAX marks an unset member, so 0 is a real value and is printed. The format must hold
// exactly one PRIu64 conversion, and it comes from literals in this file, never from record data.
void print_u64(const char *fmt, uint64_t v) {
        if (v != UINT64_MAX)
                printf(fmt, v);
}

// The format must hold exactly one %s. NULL prints nothing, while an empty string still gets its
// labelled line.
void print_string(const char *fmt, const char *s) {
        Safe safe;
        if (s)
                printf(fmt, safe(s));
}

// The strings in a list as lines with first_prefix on the first and 13 spaces on the others.
void print_list(const char *first_prefix, char **l) {
        // One object serves the whole loop because each result is printed before the next call
        // replaces it.
        Safe safe;
        const char *prefix = first_prefix;
        for (char *i : strv_range(l)) {
                printf("%s %s\n", prefix, safe(i));
                prefix = "             ";
        }
}

// The memberships that an iterator yields, the user or the group of each.
void print_memberships(const char *first_prefix, int start_error, UserDBIterator *it, bool want_group) {
        // The caller passes the result of opening the iterator straight in. On failure the
        // iterator is not touched, and the reason takes the place of the list.
        if (start_error < 0) {
                // glibc's %m prints the text for errno, so the negative return code has to be
                // stored there first. The same pattern recurs below wherever %m is used.
                errno = -start_error;
                printf("%s (can't acquire: %m)\n", first_prefix);
                return;
        }
        Safe safe;
        const char *prefix = first_prefix;
        for (;;) {
                // Declared inside the loop so that both strings are freed after each membership.
                OwnedStr user, group;
                int r = membershipdb_iterator_get(it, user.put(), group.put());
                // This code is the normal end of the iteration, not a failure. If it comes first,
                // nothing is printed, not even the label.
                if (r == -ESRCH)
                        break;
                if (r < 0) {
                        errno = -r;
                        // Uses the current prefix: the label if nothing has been listed yet,
                        // otherwise the indentation, so the error lines up under the entries
                        // already shown.
                        printf("%s (can't iterate: %m)\n", prefix);
                        break;
                }
                printf("%s %s\n", prefix, safe(want_group ? group.get() : user.get()));
                prefix = "             ";
        }
}

// Prints exactly one line, the first reason found: the state of the record itself, then the shell,
// then the rate limit. A locked account with a nologin shell is thus reported as locked.
void print_login_verdict(UserRecord *hr) {
        int r = user_record_test_blocked(hr);
        switch (r) {
        case -ENOLCK:
                printf("    Login OK: %sno%s (record is locked)\n", red(), reset());
                return;
        case -EL2HLT:
                printf("    Login OK: %sno%s (record not valid yet)\n", red(), reset());
                return;
        case -EL3HLT:
                printf("    Login OK: %sno%s (record not valid anymore)\n", red(), reset());
                return;
        default:
                // -ESTALE does not count as a refusal here: it goes on to the shell and rate limit
                // checks, and the login may still be reported as OK. Other negative codes without
                // a case of their own end here with their error text.
                if (r < 0 && r != -ESTALE) {
                        errno = -r;
                        printf("    Login OK: %sno%s (%m)\n", red(), reset());
                        return;
                }
        }
        // UINT64_MAX means that no next try is recorded; a time already past doesn't block either.
        uint64_t next = user_record_ratelimit_next_try(hr);
        if (is_nologin_shell(user_record_shell(hr)))
                printf("    Login OK: %sno%s (nologin shell)\n", red(), reset());
        else if (next != UINT64_MAX && next > now(CLOCK_REALTIME))
                printf("    Login OK: %sno%s (ratelimit)\n", red(), reset());
        else
                printf("    Login OK: %syes%s\n", green(), reset());
}

// Works in two stages. A negative code from the password change test decides the line by itself;
// only without one are the stored hashes looked at.
void print_password_verdict(UserRecord *hr) {
        struct Verdict {
                int error;
                const char *text, *after;
                bool red;
        };
        // Maps the test's error codes to text. Only the text is coloured; the remark in "after"
        // follows the reset. The flag picks red over yellow.
        static constexpr Verdict verdicts[] = {
                {-EKEYEXPIRED, "expires soon", "", false},
                {-EKEYREJECTED, "expired", " (for good)", true},
                {-EKEYREVOKED, "change now", "", false},
                {-EOWNERDEAD, "expired", " (change now!)", false},
                {-ENETDOWN, "no timestamp", "", true},
                {-EROFS, "change not permitted", "", false},
                {-ESTALE, "last password change in future", "", false},
        };

        int r = user_record_test_password_change_required(hr);
        if (r < 0) {
                for (const auto &v : verdicts)
                        if (v.error == r) {
                                printf(" Password OK: %s%s%s%s\n", v.red ? red() : yellow(), v.text, reset(), v.after);
                                return;
                        }
                // A code missing from the table is still reported, with the system's text for it.
                errno = -r;
                printf(" Password OK: %sno%s (%m)\n", yellow(), reset());
                return;
        }

        if (strv_isempty(hr->hashed_password)) {
                // An incomplete record may lack its hashes only because the shadow data was not
                // read, so no claim is made and the line is left out.
                if (!hr->incomplete)
                        printf(" Password OK: %sno%s (none set)\n", bold(), reset());
                return;
        }
        // Tested before the "$" check so that one empty entry decides the verdict even beside a
        // real hash: a list of "" and "$6$..." is reported as "empty set". Without an empty entry,
        // one that starts with "$" is enough for "yes". A list holding only "!$6$..." or "*"
        // counts as locked.
        if (strv_contains(hr->hashed_password, ""))
                printf(" Password OK: %sno%s (empty set)\n", red(), reset());
        else if (strv_find_startswith(hr->hashed_password, "$"))
                printf(" Password OK: %syes%s\n", green(), reset());
        else
                printf(" Password OK: %sno%s (locked)\n", bold(), reset());
}

void print_blob_directory(UserRecord *hr) {
        Safe safe;
        size_t n = hashmap_size(hr->blob_manifest);
        // Only the array is owned. Its entries are the manifest's own keys, so they must not be
        // freed here and the manifest must not change while they are in use.
        Owned<const char *, free> names;
        if (n > 0)
                names.reset(malloc_array<const char *>(n));
        // malloc_array() is called only for a nonempty manifest, so a null pointer with n above 0
        // can only mean that memory ran out. An empty manifest still gets its directory line
        // below.
        if (n > 0 && !names) {
                errno = ENOMEM;
                printf("   Blob Dir.: %s (can't iterate: %m)\n", safe(hr->blob_directory));
                return;
        }
        printf("   Blob Dir.: %s\n", safe(hr->blob_directory));
        size_t i = 0;
        // The array was sized from hashmap_size(), so i ends at n as long as the map is left alone
        // in between.
        for (auto [name, hash] : hashmap_entries<const char *, const uint8_t *>(hr->blob_manifest))
                names.get()[i++] = name;
        // A hash map has no useful order of its own; sorting by name makes the listing the same
        // from run to run.
        if (n > 0)
                qsort(names.get(), n, sizeof(const char *), str_compare);

        for (i = 0; i < n; i++) {
                const char *name = names.get()[i];
                const uint8_t *hash = static_cast<const uint8_t *>(hashmap_get(hr->blob_manifest, name));
                OwnedStr path{strjoin(hr->blob_directory, "/", name)}, link;
                // The link is only a convenience. If the path or the link can't be built,
                // resetting it makes the output below fall back to the plain name.
                if (!path || terminal_urlify_path(path.get(), name, link.put()) < 0)
                        link.reset();
                // Sized for 64 hex digits and a terminator. The initial text stays in place when
                // the manifest has no hash for the name.
                char hex[65] = "can't display hash";
                // Each snprintf() writes two digits and a terminator, and the next round
                // overwrites that terminator. The last round, k = 31, writes at offsets 62 to 64
                // and so just fills the array.
                if (hash)
                        for (size_t k = 0; k < 32; k++)
                                snprintf(hex + 2 * k, 3, "%02x", hash[k]);
                // The last entry gets the closing branch of the tree, the others the continuing
                // one.
                printf("              %s %s %s(%s)%s\n",
                       special_glyph_full(i + 1 < n ? SPECIAL_GLYPH_TREE_BRANCH : SPECIAL_GLYPH_TREE_RIGHT, false),
                       link ? link.get() : name, grey(), hex, reset());
        }
}

// The result starts with a space so it can be appended directly to the storage name; storage types
// without a remark give an empty string.
const char *storage_suffix(UserStorage s) {
        switch (s) {
        case USER_LUKS:
                return " (strong encryption)";
        case USER_FSCRYPT:
                return " (weak encryption)";
        case USER_DIRECTORY:
        case USER_SUBVOLUME:
                return " (no encryption)";
        default:
                return "";
        }
}

void print_luks(UserRecord *hr) {
        char b[FORMAT_BYTES_MAX], t[FORMAT_TIMESPAN_MAX];
        // Printed unconditionally, as the accessors give a yes or no even when the record leaves
        // the setting out. The lines after it depend on their member being set.
        printf("LUKS Discard: online=%s offline=%s\n", yes_no(user_record_luks_discard(hr)),
               yes_no(user_record_luks_offline_discard(hr)));
        print_uuid("   LUKS UUID: ", hr->luks_uuid);
        print_uuid("   Part UUID: ", hr->partition_uuid);
        print_uuid("     FS UUID: ", hr->file_system_uuid);
        print_string(" File System: %s\n", hr->file_system_type);
        print_string("LUKS MntOpts: %s\n", hr->luks_extra_mount_options);
        print_string(" LUKS Cipher: %s\n", hr->luks_cipher);
        print_string(" Cipher Mode: %s\n", hr->luks_cipher_mode);
        // The size is held in bytes and shown in bits: 64 becomes "512bit".
        if (hr->luks_volume_key_size != UINT64_MAX)
                printf("  Volume Key: %" PRIu64 "bit\n", hr->luks_volume_key_size * 8);
        print_string("  PBKDF Type: %s\n", hr->luks_pbkdf_type);
        print_string("  PBKDF Hash: %s\n", hr->luks_pbkdf_hash_algorithm);
        print_u64(" PBKDF Iters: %" PRIu64 "\n", hr->luks_pbkdf_force_iterations);
        if (hr->luks_pbkdf_time_cost_usec != UINT64_MAX)
                printf("  PBKDF Time: %s\n", span(t, hr->luks_pbkdf_time_cost_usec));
        if (hr->luks_pbkdf_memory_cost != UINT64_MAX)
                printf(" PBKDF Bytes: %s\n", bytes(b, hr->luks_pbkdf_memory_cost));
        print_u64("PBKDF Thread: %" PRIu64 "\n", hr->luks_pbkdf_parallel_threads);
        print_u64(" Sector Size: %" PRIu64 "\n", hr->luks_sector_size);
}

void print_disk(UserRecord *hr) {
        char b[FORMAT_BYTES_MAX];
        // A size of 0 is treated like an unset one, because the percentages below divide by it.
        // Without a usable size only absolute figures are shown.
        bool sized = hr->disk_size != UINT64_MAX && hr->disk_size > 0;
        if (!sized) {
                if (hr->disk_usage != UINT64_MAX)
                        printf("  Disk Usage: %s\n", bytes(b, hr->disk_usage));
        } else {
                printf("   Disk Size: %s\n", bytes(b, hr->disk_size));
                if (hr->disk_usage != UINT64_MAX) {
                        // Per mille, rounded up; the usage may exceed the size.
                        uint64_t pm = hr->disk_usage >= UINT64_MAX / 1000
                                              ? UINT64_MAX / hr->disk_size
                                              : (hr->disk_usage * 1000 + hr->disk_size - 1) / hr->disk_size;
                        // pm counts tenths of a percent. A usage of 3 with a size of 2000 gives
                        // (3000 + 1999) / 2000 = 2, shown as 0.2%, so any usage above zero shows
                        // as at least 0.1%.
                        printf("  Disk Usage: %s (= %u.%01u%%)\n", bytes(b, hr->disk_usage),
                               static_cast<unsigned>(pm / 10), static_cast<unsigned>(pm % 10));
                }
        }
        if (hr->disk_free != UINT64_MAX) {
                if (!sized)
                        printf("   Disk Free: %s\n", bytes(b, hr->disk_free));
                else {
                        // Rounded down, the opposite of the usage, so free space is not
                        // overstated: 3 of 2000 gives 1, shown as 0.1%. A product that would not
                        // fit 64 bits is replaced by UINT64_MAX before dividing.
                        uint64_t pm = hr->disk_free >= UINT64_MAX / 1000 ? UINT64_MAX / hr->disk_size
                                                                         : hr->disk_free * 1000 / hr->disk_size;
                        // A colour needs both a low share and a low absolute amount, so a large
                        // disk raises no alarm by percentage alone. 500 MiB free of 10 GiB is 4.8%
                        // and red; 1.5 GiB of 20 GiB is 7.5% but over 1 GiB, so yellow; 50 GiB of
                        // 1 TiB is 4.8% and uncoloured.
                        const char *c = "";
                        if (pm <= 100 && hr->disk_free < UINT64_C(1073741824))
                                c = red();
                        else if (pm <= 250 && hr->disk_free < UINT64_C(2147483648))
                                c = yellow();
                        printf("   Disk Free: %s%s (= %u.%01u%%)%s\n", c, bytes(b, hr->disk_free),
                               static_cast<unsigned>(pm / 10), static_cast<unsigned>(pm % 10), *c ? reset() : "");
                }
        }
        if (hr->disk_floor != UINT64_MAX)
                printf("  Disk Floor: %s\n", bytes(b, hr->disk_floor));
        if (hr->disk_ceiling != UINT64_MAX)
                printf("Disk Ceiling: %s\n", bytes(b, hr->disk_ceiling));
}

void print_password_change(UserRecord *hr) {
        char t[FORMAT_TIMESPAN_MAX];
        uint64_t mn = hr->password_change_min_usec, mx = hr->password_change_max_usec,
                 warn = hr->password_change_warn_usec, inactive = hr->password_change_inactive_usec;
        // The label is printed before any value, so the case where nothing is set has to be sorted
        // out first.
        if (mn == UINT64_MAX && mx == UINT64_MAX && warn == UINT64_MAX && inactive == UINT64_MAX)
                return;
        // Builds one line piece by piece, in the form "min A … max B/warn C/inactive D", with
        // unset parts left out and the dots only between two limits. Each span() result is printed
        // before the next call reuses the buffer.
        printf(" Passwd Chg.:");
        if (mn != UINT64_MAX)
                printf(" min %s", span(t, mn));
        if (mn != UINT64_MAX && mx != UINT64_MAX)
                printf(" …");
        if (mx != UINT64_MAX)
                printf(" max %s", span(t, mx));
        if (warn != UINT64_MAX)
                printf("/warn %s", span(t, warn));
        if (inactive != UINT64_MAX)
                printf("/inactive %s", span(t, inactive));
        printf("\n");
}

void print_groups(UserRecord *hr, bool resolve_groups) {
        // Without a valid GID of its own the record is shown with its UID as the group number, and
        // that number is not looked up. If both are invalid there is no GID line.
        if (gid_is_valid(hr->gid)) {
                if (resolve_groups) {
                        OwnedGroupRecord gr;
                        int r = groupdb_by_gid(hr->gid, nullptr, static_cast<UserDBFlags>(0), gr.put());
                        Safe safe;
                        // A failed lookup doesn't hide the number; it is printed with the reason
                        // in place of the name.
                        if (r < 0) {
                                errno = -r;
                                printf("         GID: %u (unresolvable: %m)\n", hr->gid);
                        } else
                                printf("         GID: %u (%s)\n", hr->gid,
                                       safe(group_record_group_name_and_realm(gr.get())));
                } else
                        printf("         GID: %u\n", hr->gid);
        } else if (uid_is_valid(hr->uid))
                printf("         GID: %u\n", hr->uid);

        if (!resolve_groups)
                return;
        // The auxiliary groups come from the membership database, not from the record, so they are
        // listed only when lookups are wanted.
        OwnedUserDBIterator it;
        int r = membershipdb_by_user(hr->user_name, static_cast<UserDBFlags>(0), it.put());
        print_memberships(" Aux. Groups:", r, it.get(), true);
}

} // namespace

// NULL means that the state has no colour, which differs from the empty string returned for a
// known state while colours are off. Callers must be ready for both.
const char *user_record_state_color(const char *state) {
        if (!state)
                return nullptr;
        if (streq(state, "unfixated") || streq(state, "absent"))
                return grey();
        if (streq(state, "active"))
                return green();
        if (streq(state, "locked") || streq(state, "dirty"))
                return yellow();
        return nullptr;
}

// The limit can be absolute, relative or both. Whether a part was set is judged from the
// structure, while the percentage comes from the scale passed in, which the caller gets from the
// record's accessor.
void show_tmpfs_limit(const char *name, const TmpfsLimit *limit, uint32_t scale) {
        if (!limit->is_set)
                return;
        char b[FORMAT_BYTES_MAX];
        printf("   %s Limit:", name);
        if (limit->limit != UINT64_MAX) {
                printf(" %s", bytes(b, limit->limit));
                // UINT32_MAX marks an unset relative part, so the absolute one ends the line. With
                // no absolute limit the percentage is printed whatever this member holds.
                if (limit->limit_scale == UINT32_MAX) {
                        printf("\n");
                        return;
                }
                printf(" or");
        }
        // The scale is a fraction of UINT32_MAX, turned into a percentage rounded to nearest.
        // 0x80000000 gives 50 and UINT32_MAX gives 100. The product needs 64 bits: in 32 bits it
        // would overflow for scales above about 1% of the range.
        printf(" %i%%\n", static_cast<int>((static_cast<uint64_t>(scale) * 100 + UINT32_MAX / 2) / UINT32_MAX));
}

// Tells a NULL effective list from an empty one: NULL means there is no list at all, while an
// empty one means that the administrator has allowed nothing. Merging the two tests would lose
// that.
void dump_self_modifiable(const char *heading, char **own_list, char **effective_list) {
        if (!effective_list) {
                printf("%13s %snone%s\n", heading, bold(), reset());
                return;
        }
        if (!*effective_list) {
                printf("%13s %sdisabled by administrator%s\n", heading, red(), reset());
                return;
        }
        const char *h = heading;
        Safe safe;
        for (char *i : strv_range(effective_list)) {
                // What gets printed is the effective list in both cases; the record's own list
                // only decides the colour. Grey marks entries that the record does not set itself.
                if (own_list)
                        printf("%13s %s\n", h, safe(i));
                else
                        printf("%13s %s%s%s\n", h, grey(), safe(i), reset());
                // Later entries pad an empty heading to the same 13 columns, so they line up under
                // the first.
                h = "";
        }
}

// Unset members mostly print nothing, so the length of the output varies with the record. Labels
// are padded so that the colon falls in column 13 and values start in column 15; a new label has
// to keep to that. The buffers and the escaping object are shared by the whole function, so each
// can serve only one value per printf.
void user_record_show(UserRecord *hr, bool resolve_groups) {
        char t[FORMAT_TIMESTAMP_MAX], s[FORMAT_TIMESPAN_MAX], b[FORMAT_BYTES_MAX];
        Safe safe;

        printf("   User name: %s\n", safe(user_record_user_name_and_realm(hr)));
        if (!strv_isempty(hr->aliases)) {
                const char *sep = "       Alias: ";
                for (char *a : strv_range(hr->aliases)) {
                        printf("%s%s", sep, safe(a));
                        sep = ", ";
                }
                printf("\n");
        }
        if (hr->state) {
                // The colour may be NULL, hence strempty(), and the reset is sent only when a
                // colour was chosen.
                const char *c = user_record_state_color(hr->state);
                printf("       State: %s%s%s\n", strempty(c), safe(hr->state), c ? reset() : "");
        }
        printf(" Disposition: %s\n", strna(user_disposition_to_string(user_record_disposition(hr))));

        // The password time gets its own line only if it differs from the last change of the
        // record, or if that one is unset.
        if (hr->last_change_usec != UINT64_MAX) {
                printf(" Last Change: %s\n", ts(t, hr->last_change_usec));
                // Only a hint: the line is added and the rest of the record is shown as usual.
                if (hr->last_change_usec > now(CLOCK_REALTIME))
                        printf("              %sModification time lies in the future, system clock wrong?%s\n",
                               yellow(), reset());
                if (hr->last_password_change_usec != UINT64_MAX &&
                    hr->last_password_change_usec != hr->last_change_usec)
                        printf(" Last Passw.: %s\n", ts(t, hr->last_password_change_usec));
        } else if (hr->last_password_change_usec != UINT64_MAX)
                printf(" Last Passw.: %s\n", ts(t, hr->last_password_change_usec));

        print_login_verdict(hr);
        print_password_verdict(hr);

        if (uid_is_valid(hr->uid))
                printf("         UID: %u\n", hr->uid);
        print_groups(hr, resolve_groups);
        print_uuid("        UUID: ", hr->uuid);

        // A real name equal to the user name adds nothing and is left out.
        if (hr->real_name && !streq(hr->real_name, hr->user_name))
                printf("   Real Name: %s\n", safe(hr->real_name));

        printf("   Directory: %s", safe(user_record_home_directory(hr)));
        // The remark needs both a fallback directory in the record and the switch that puts it to
        // use. The shell below follows the same rule.
        if (hr->fallback_home_directory && hr->use_fallback)
                printf(" %s(fallback)%s", yellow(), reset());
        printf("\n");

        if (hr->blob_directory)
                print_blob_directory(hr);

        UserStorage storage = user_record_storage(hr);
        printf("     Storage: %s%s\n", strna(user_storage_to_string(storage)), storage_suffix(storage));

        const char *image = user_record_image_path(hr);
        // Left out when it is the home directory itself, which has been printed already.
        // streq_ptr() is used because the home directory may be NULL.
        if (image && !streq_ptr(image, user_record_home_directory(hr)))
                printf("  Image Path: %s\n", safe(image));

        // Negative when it can't be told, in which case no line is printed.
        int removable = user_record_removable(hr);
        if (removable >= 0)
                printf("   Removable: %s\n", yes_no(removable));

        printf("       Shell: %s", safe(user_record_shell(hr)));
        if (hr->fallback_shell && hr->use_fallback)
                printf(" %s(fallback)%s", yellow(), reset());
        printf("\n");

        print_string("       Email: %s\n", hr->email_address);
        print_string("    Location: %s\n", hr->location);
        print_string(" Passw. Hint: %s\n", hr->password_hint);
        print_string("   Icon Name: %s\n", hr->icon_name);
        print_string("   Time Zone: %s\n", hr->time_zone);

        OwnedStrv languages;
        int r = user_record_languages(hr, languages.put());
        if (r < 0) {
                errno = -r;
                printf("   Languages: (can't acquire: %m)\n");
        } else if (!strv_isempty(languages.get())) {
                const char *sep = "   Languages: ";
                for (char *l : strv_range(languages.get())) {
                        printf("%s%s", sep, safe(l));
                        sep = ", ";
                }
                printf("\n");
        }

        print_tristate("      Locked: ", hr->locked);
        if (hr->not_before_usec != UINT64_MAX)
                printf("  Not Before: %s\n", ts(t, hr->not_before_usec));
        if (hr->not_after_usec != UINT64_MAX)
                printf("   Not After: %s\n", ts(t, hr->not_after_usec));
        // All bits set marks an unset mode, so a umask of 0 is still shown.
        if (hr->umask != static_cast<mode_t>(-1))
                printf("       UMask: 0%03o\n", hr->umask);
        // 0 is a valid nice level and so are negative ones, hence INT_MAX as the unset mark.
        if (hr->nice_level != INT_MAX)
                printf("        Nice: %i\n", hr->nice_level);
        // An entry is a pointer that stays NULL for a limit the record doesn't set. The loop index
        // is the resource number, which also gives the name.
        for (int i = 0; i < _RLIMIT_MAX; i++)
                if (hr->resource_limits[i])
                        printf("       Limit: RLIMIT_%s=%" PRIu64 ":%" PRIu64 "\n", strna(rlimit_to_string(i)),
                               static_cast<uint64_t>(hr->resource_limits[i]->rlim_cur),
                               static_cast<uint64_t>(hr->resource_limits[i]->rlim_max));

        print_u64("   Tasks Max: %" PRIu64 "\n", hr->tasks_max);
        if (hr->memory_high != UINT64_MAX)
                printf(" Memory High: %s\n", bytes(b, hr->memory_high));
        if (hr->memory_max != UINT64_MAX)
                printf("  Memory Max: %s\n", bytes(b, hr->memory_max));
        print_u64("  CPU Weight: %" PRIu64 "\n", hr->cpu_weight);
        print_u64("   IO Weight: %" PRIu64 "\n", hr->io_weight);

        show_tmpfs_limit("TMP", &hr->tmp_limit, user_record_tmp_limit_scale(hr));
        show_tmpfs_limit("SHM", &hr->dev_shm_limit, user_record_dev_shm_limit_scale(hr));

        if (hr->access_mode != static_cast<mode_t>(-1))
                printf(" Access Mode: 0%03o\n", hr->access_mode);
        // The raw member decides whether there is a line, the accessor supplies the set. caps is
        // read only after the conversion has succeeded, since the condition is evaluated before
        // either branch.
        if (hr->capability_bounding_set) {
                OwnedStr caps;
                printf(" Bound. Caps: %s\n",
                       capability_set_to_string_negative(user_record_capability_bounding_set(hr), caps.put()) < 0
                               ? "n/a"
                               : caps.get());
        }
        if (hr->capability_ambient_set) {
                OwnedStr caps;
                printf("Ambient Caps: %s\n",
                       capability_set_to_string(user_record_capability_ambient_set(hr), caps.put()) < 0 ? "n/a"
                                                                                                        : caps.get());
        }

        if (storage == USER_LUKS)
                print_luks(hr);
        else if (storage == USER_CIFS) {
                print_string("CIFS Service: %s\n", hr->cifs_service);
                print_string("CIFS MntOpts: %s\n", hr->cifs_extra_mount_options);
        }
        // Unlike the service and the mount options, these two are shown for any storage type when
        // set.
        print_string("   CIFS User: %s\n", hr->cifs_user_name);
        print_string(" CIFS Domain: %s\n", hr->cifs_domain);

        // Classic accounts get no such line, and no authentication limit further down either.
        if (storage != USER_CLASSIC)
                printf(" Mount Flags: %s %s %s\n", hr->nosuid ? "nosuid" : "suid", hr->nodev ? "nodev" : "dev",
                       hr->noexec ? "noexec" : "exec");
        print_string("  Skel. Dir.: %s\n", hr->skeleton_directory);

        print_disk(hr);

        print_u64("  Good Auth.: %" PRIu64 "\n", hr->good_authentication_counter);
        if (hr->last_good_authentication_usec != UINT64_MAX)
                printf("   Last Good: %s\n", ts(t, hr->last_good_authentication_usec));
        print_u64("   Bad Auth.: %" PRIu64 "\n", hr->bad_authentication_counter);
        if (hr->last_bad_authentication_usec != UINT64_MAX)
                printf("    Last Bad: %s\n", ts(t, hr->last_bad_authentication_usec));

        uint64_t next = user_record_ratelimit_next_try(hr);
        if (next != UINT64_MAX) {
                // The clock is read once, so the comparison and the subtraction use the same
                // moment and next - n can't wrap around.
                uint64_t n = now(CLOCK_REALTIME);
                if (next > n)
                        printf("    Next Try: %sin %s%s\n", red(),
                               strna(format_timespan(s, sizeof(s), next - n, USEC_PER_SEC)), reset());
                else
                        printf("    Next Try: anytime\n");
        }

        if (storage != USER_CLASSIC)
                printf(" Auth. Limit: %" PRIu64 " attempts per %s\n", user_record_ratelimit_burst(hr),
                       span(s, user_record_ratelimit_interval_usec(hr)));

        print_tristate(" Passwd Pol.: ", hr->enforce_password_policy);
        print_password_change(hr);
        print_tristate("Pas. Ch. Now: ", hr->password_change_now);

        // Shown when the record sets it, or when the effective value is yes without that. An unset
        // value that comes out as no stays silent.
        if (hr->drop_caches >= 0 || user_record_drop_caches(hr))
                printf(" Drop Caches: %s\n", yes_no(user_record_drop_caches(hr)));
        if (hr->auto_resize_mode >= 0)
                printf(" Auto Resize: %s\n", strna(auto_resize_mode_to_string(user_record_auto_resize_mode(hr))));
        // The raw member gates the line, but the accessor's value is printed; a weight of 0 means
        // that rebalancing is off.
        if (hr->rebalance_weight != UINT64_MAX) {
                uint64_t w = user_record_rebalance_weight(hr);
                if (w == 0)
                        printf("   Rebalance: off\n");
                else
                        printf("   Rebalance: weight %" PRIu64 "\n", w);
        }

        // Only the number of keys is printed, as with the FIDO2 tokens, recovery keys and hashed
        // passwords below. The PKCS11 token URIs are listed in full.
        if (!strv_isempty(hr->ssh_authorized_keys))
                printf("SSH Pub. Key: %zu\n", strv_length(hr->ssh_authorized_keys));
        print_list("PKCS11 Token:", hr->pkcs11_token_uri);
        if (hr->n_fido2_hmac_credential > 0)
                printf(" FIDO2 Token: %zu\n", hr->n_fido2_hmac_credential);
        if (!strv_isempty(hr->recovery_key_type))
                printf("Recovery Key: %zu\n", strv_length(hr->recovery_key_type));

        // A missing password is highlighted only for regular users; for other dispositions the
        // word appears in the default colour.
        if (strv_isempty(hr->hashed_password))
                printf("   Passwords: %snone%s\n", user_record_disposition(hr) == USER_REGULAR ? yellow() : reset(),
                       reset());
        else
                printf("   Passwords: %zu\n", strv_length(hr->hashed_password));

        print_tristate("  Local Sig.: ", hr->signed_locally);
        if (hr->stop_delay_usec != UINT64_MAX)
                printf("  Stop Delay: %s\n", span(s, hr->stop_delay_usec));
        print_tristate("Autom. Login: ", hr->auto_login);
        print_string("Sess. Launch: %s\n", hr->preferred_session_launcher);
        print_string("Session Type: %s\n", hr->preferred_session_type);
        print_tristate("  Kill Proc.: ", hr->kill_processes);
        print_string("     Service: %s\n", hr->service);

        // Each call passes the record's own list and the effective one from the accessor; the
        // difference decides between plain and grey entries. The two parenthesised headings
        // continue the first block.
        dump_self_modifiable("Self Modify:", hr->self_modifiable_fields, user_record_self_modifiable_fields(hr));
        dump_self_modifiable("(Blobs)", hr->self_modifiable_blobs, user_record_self_modifiable_blobs(hr));
        dump_self_modifiable("(Privileged)", hr->self_modifiable_privileged,
                             user_record_self_modifiable_privileged(hr));
}

// Follows the same layout and unset marks as user_record_show(), but gives no verdicts.
void group_record_show(GroupRecord *gr, bool resolve_groups) {
        char t[FORMAT_TIMESTAMP_MAX];
        Safe safe;

        printf("  Group name: %s\n", safe(group_record_group_name_and_realm(gr)));
        printf(" Disposition: %s\n", strna(user_disposition_to_string(group_record_disposition(gr))));
        if (gr->last_change_usec != UINT64_MAX)
                printf(" Last Change: %s\n", ts(t, gr->last_change_usec));
        if (gid_is_valid(gr->gid))
                printf("         GID: %u\n", gr->gid);
        print_uuid("        UUID: ", gr->uuid);

        // With lookups the members come from the membership database, and a failure is reported in
        // their place. Without them only the member list stored in the record is shown, which may
        // differ.
        if (resolve_groups) {
                OwnedUserDBIterator it;
                int r = membershipdb_by_group(gr->group_name, static_cast<UserDBFlags>(0), it.put());
                print_memberships("     Members:", r, it.get(), false);
        } else
                print_list("     Members:", gr->members);
        // Administrators are taken from the record in both cases.
        print_list("      Admins:", gr->administrators);

        if (gr->description && !streq(gr->description, gr->group_name))
                printf(" Description: %s\n", safe(gr->description));
        // Groups without a password get no line, unlike users, for whom "none" is printed.
        if (!strv_isempty(gr->hashed_password))
                printf("   Passwords: %zu\n", strv_length(gr->hashed_password));
        print_string("     Service: %s\n", gr->service);
}
