// Timestamp parsing in every accepted form and time-zone names: checking, the local zone, the zone list.
#include "time-parse.h"

#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <type_traits>

#include "alloc-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "fs-util.h"
#include "io-util.h"
#include "log.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "process-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"

// Turns text into microseconds on the realtime clock and answers questions about zone names from
// the database under this directory. parse_timestamp() splits the zone off the end of the text and
// hands the rest to parse_timestamp_impl(), which tries relative forms, then day words, then the
// layout table, and converts the calendar fields last. A named zone other than the one in TZ is
// parsed by a forked child, which sets TZ for itself and passes its result back through a shared
// mapping. verify_timezone() decides whether a last word counts as a zone name, and get_timezone()
// puts the target of the local-time link through the same check.
#define ZONEINFO_DIR "/usr/share/zoneinfo/"

namespace {

// nr counts like tm_wday, from 0 for Sunday, because it is compared with what tm_weekday()
// returns.
struct WeekdayName {
        const char *name;
        int nr;
};

// Long names first, so that "Sunday" is not cut at "Sun".
constexpr std::array<WeekdayName, 14> weekday_names = {{
        {"Sunday", 0},
        {"Sun", 0},
        {"Monday", 1},
        {"Mon", 1},
        {"Tuesday", 2},
        {"Tue", 2},
        {"Wednesday", 3},
        {"Wed", 3},
        {"Thursday", 4},
        {"Thu", 4},
        {"Friday", 5},
        {"Fri", 5},
        {"Saturday", 6},
        {"Sat", 6},
}};

// Says which time fields a layout leaves unread. strptime leaves those at the current time taken
// from the base, so parse_layouts() has to clear them.
enum LayoutFill {
        FILL_NONE,    // seconds given
        FILL_SECONDS, // minutes given, seconds become 0
        FILL_TIME,    // date only, time becomes 00:00:00
};

struct Layout {
        const char *format;
        LayoutFill fill;
};

// The first layout that consumes the whole text wins. %y reads at most two digits, so "2024-05-06"
// fails there at the third digit and goes on to %Y. A layout without a year or a date keeps the
// current one from the base.
constexpr std::array<Layout, 11> layouts = {{
        {"%y-%m-%d %H:%M:%S", FILL_NONE},
        {"%Y-%m-%d %H:%M:%S", FILL_NONE},
        {"%Y-%m-%dT%H:%M:%S", FILL_NONE},
        {"%b %d %H:%M:%S", FILL_NONE},
        {"%y-%m-%d %H:%M", FILL_SECONDS},
        {"%Y-%m-%d %H:%M", FILL_SECONDS},
        {"%Y-%m-%dT%H:%M", FILL_SECONDS},
        {"%y-%m-%d", FILL_TIME},
        {"%Y-%m-%d", FILL_TIME},
        {"%H:%M:%S", FILL_NONE},
        {"%H:%M", FILL_SECONDS},
}};

// Month names in the input are fixed English whatever the caller's locale.
using OwnedLocale = Owned<std::remove_pointer_t<locale_t>, freelocale>;

// Whether s reads completely as a numeric UTC offset; its seconds east of UTC in *ret.
bool parse_gmtoff(const char *s, locale_t loc, long *ret) {
        struct tm tm = {};
        const char *k = strptime_l(s, "%z", &tm, loc);
        // Leftover text means this was no offset: "+02:00" is read to its end and gives 7200,
        // while "-05-06", the tail of a date, stops after "-05" and is refused.
        if (!k || *k != '\0')
                return false;
        *ret = tm.tm_gmtoff;
        return true;
}

// The relative forms, allowed only when no zone follows. Returns 1 with *ret set when t is one, 2 for
// epoch seconds (not range-checked), 0 when t is none.
int parse_relative(const char *t, usec_t now_usec, usec_t *ret) {
        usec_t span;
        int r;

        // The text after "@" goes through the time-span grammar, so "@1.5" is one and a half
        // seconds after the epoch. The separate result 2 lets the caller skip its upper limit.
        if (const char *s = startswith(t, "@")) {
                // A span too large for usec_t is out-of-range text like any other.
                if (parse_sec(s, &span) < 0)
                        return -EINVAL;
                *ret = span; // epoch seconds are taken as they are, infinity included
                return 2;
        }
        if (streq(t, "now")) {
                *ret = now_usec;
                return 1;
        }

        bool add;
        // With a sign in front, the whole rest is the span, and the suffixes below are not looked
        // for.
        if (t[0] == '+' || t[0] == '-') {
                add = t[0] == '+';
                r = parse_sec(t + 1, &span);
        } else {
                // " ago" counts back from now and " left" counts forward; text with neither suffix
                // is left to the calendar forms.
                const char *e = endswith(t, " ago");
                add = !e;
                if (!e)
                        e = endswith(t, " left");
                if (!e)
                        return 0;
                // Cut the suffix off, so that "2h ago" reaches parse_sec() as "2h".
                OwnedStr word{strndup(t, e - t)};
                if (!word)
                        return -ENOMEM;
                r = parse_sec(word.get(), &span);
        }
        // Both branches end here: a malformed span and one that overflows are the same -EINVAL to
        // the caller.
        if (r < 0)
                return -EINVAL;

        if (add) {
                // Written as a subtraction so that it can't wrap. Equality is refused too, because
                // the sum would then be USEC_INFINITY; an infinite span fails here as well.
                if (span >= USEC_INFINITY - now_usec)
                        return -EINVAL;
                *ret = now_usec + span;
        } else {
                // The result would lie before the epoch, which an unsigned time can't hold.
                if (span > now_usec)
                        return -EINVAL;
                *ret = now_usec - span;
        }
        return 1;
}

// tm_year counts from 1900 and tm_mon from 0, hence 69 and 11.
bool tm_is_1969_12_31(const struct tm *tm) {
        return tm->tm_year == 69 && tm->tm_mon == 11 && tm->tm_mday == 31;
}

// The weekday of the date in tm, whatever its time and zone.
int tm_weekday(const struct tm *tm) {
        struct tm day = {};
        day.tm_year = tm->tm_year;
        day.tm_mon = tm->tm_mon;
        day.tm_mday = tm->tm_mday;
        // At noon the conversion of a valid date can't come out as -1, which 23:59:59 on
        // 1969-12-31 would. So -1 below does mean failure.
        day.tm_hour = 12;
        if (timegm(&day) == static_cast<time_t>(-1) && errno == EOVERFLOW)
                return -1;
        // timegm() has filled in the weekday from the date. The -1 returned on failure matches no
        // weekday_names entry, so the caller rejects the text.
        return day.tm_wday;
}

// Tries the layouts on t; on a match *tm holds the date and time and *frac the microseconds.
int parse_layouts(const char *t, const struct tm *base, locale_t loc, struct tm *ret_tm, unsigned *ret_frac) {
        for (const Layout &l : layouts) {
                // Each attempt starts from a fresh copy, because strptime may have stored some
                // fields before it failed.
                struct tm tm = *base;
                const char *k = strptime_l(t, l.format, &tm, loc);
                if (!k)
                        continue;

                unsigned frac = 0;
                // A fraction may follow only where the text gave seconds. ".25" yields 250000; a
                // bad fraction ends the search at once, without trying further layouts.
                if (l.fill == FILL_NONE && *k == '.') {
                        k++;
                        if (parse_fractional_part_u(&k, 6, &frac) < 0 || *k != '\0')
                                return -EINVAL;
                }
                // The layout matched only a beginning of the text, as "%H:%M" does with "10:20
                // foo".
                if (*k != '\0')
                        continue;

                if (l.fill == FILL_TIME)
                        tm.tm_hour = tm.tm_min = 0;
                // Covers date-only layouts too, whose hour and minute were cleared just above.
                if (l.fill != FILL_NONE)
                        tm.tm_sec = 0;

                *ret_tm = tm;
                *ret_frac = frac;
                return 0;
        }
        return -EINVAL;
}

// Parses t, or only its first max_len characters (the part before a zone), as UTC shifted by gmtoff
// seconds or as local time with the daylight-saving hint isdst.
int parse_timestamp_impl(const char *t, size_t max_len, bool utc, int isdst, long gmtoff, usec_t *ret) {
        // SIZE_MAX says that no zone was cut off. Only then are the relative forms tried, so "now
        // UTC" is not accepted as one.
        bool whole = max_len == SIZE_MAX;

        if (max_len == 0)
                return -EINVAL;
        // Offsets reach at most a day either way, which also keeps the arithmetic below small.
        // Local time takes no offset at all.
        if (utc ? (gmtoff > 24 * 60 * 60 || gmtoff < -24 * 60 * 60) : gmtoff != 0)
                return -EINVAL;

        // Declared out here because t points into it until the function returns.
        OwnedStr copy;
        if (!whole) {
                copy.reset(strndup(t, max_len));
                if (!copy)
                        return -ENOMEM;
                t = copy.get();
        }

        // Read once, so that relative forms and the date filled in for a bare time start from the
        // same moment.
        usec_t now_usec = now(CLOCK_REALTIME), result;
        if (whole) {
                int r = parse_relative(t, now_usec, &result);
                if (r < 0)
                        return r;
                // Epoch seconds return before the upper limit is applied.
                if (r == 2) {
                        if (ret)
                                *ret = result;
                        return 0;
                }
                if (r == 1) {
                        if (result > USEC_TIMESTAMP_FORMATTABLE_MAX)
                                return -EINVAL;
                        if (ret)
                                *ret = result;
                        return 0;
                }
        }

        // The current date and time in the chosen zone are the defaults for whatever the text
        // leaves out.
        struct tm tm;
        if (int r = localtime_or_gmtime_usec(now_usec, utc, &tm); r < 0)
                return r;
        // Replaces the daylight-saving state of today, which would be wrong for a date in the
        // other half of the year. With -1 mktime() works it out from the date.
        tm.tm_isdst = isdst;

        unsigned frac = 0;
        if (streq(t, "today") || streq(t, "yesterday") || streq(t, "tomorrow")) {
                tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
                // The day may become 0 or run past the end of the month. The conversion below
                // normalizes it: day 0 of March is the last day of February.
                tm.tm_mday += streq(t, "yesterday") ? -1 : streq(t, "tomorrow") ? 1 : 0;
        } else {
                int weekday = -1;
                for (const WeekdayName &w : weekday_names) {
                        const char *k = startswith_no_case(t, w.name);
                        // The name counts only with a space after it. Otherwise t stays as it is
                        // and the layouts get to see the whole text.
                        if (k && *k == ' ') {
                                weekday = w.nr;
                                t = k + 1;
                                break;
                        }
                }

                OwnedLocale loc{newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))};
                if (!loc)
                        return -ENOMEM;
                if (int r = parse_layouts(t, &tm, loc.get(), &tm, &frac); r < 0)
                        return r;
                // The weekday is a check and doesn't choose the date: "Mon 2024-05-06" passes and
                // "Tue 2024-05-06" is refused.
                if (weekday >= 0 && tm_weekday(&tm) != weekday)
                        return -EINVAL;
        }

        // 1969-12-31 west of UTC is still after the epoch: shift by a day around the conversion.
        bool shifted = false;
        // mktime_or_timegm_usec() refuses results below 0, hence the detour. "1969-12-31
        // 19:00-05:00" is converted as 19:00 on January 1, 68400 s; the offset adds 18000, and
        // taking the day off again leaves exactly 0.
        if (gmtoff < 0 && tm_is_1969_12_31(&tm)) {
                tm.tm_year = 70;
                tm.tm_mon = 0;
                tm.tm_mday = 1;
                tm.tm_wday = 4;
                shifted = true;
        }

        if (int r = mktime_or_timegm_usec(&tm, utc, &result); r < 0)
                return r;

        // usec_t is unsigned, so the size of the offset is kept here and its sign picks the branch
        // below.
        usec_t off = static_cast<usec_t>(gmtoff < 0 ? -gmtoff : gmtoff) * USEC_PER_SEC;
        // East of UTC clocks run ahead, so the offset comes off: 02:00 at +02:00 is 00:00 UTC.
        // What would fall before the epoch is refused.
        if (gmtoff > 0) {
                if (off > result)
                        return -EINVAL;
                result -= off;
        } else if (gmtoff < 0) {
                if (off >= USEC_INFINITY - result)
                        return -EINVAL;
                result += off;
        }
        if (shifted) {
                // Less than a day here means before the epoch: 18:00 at -05:00 on 1969-12-31 gives
                // 82800 s, short of 86400.
                if (result < USEC_PER_DAY)
                        return -EINVAL;
                result -= USEC_PER_DAY;
        }
        // The conversion works in whole seconds, so the fraction is added last.
        if (frac >= USEC_INFINITY - result)
                return -EINVAL;
        result += frac;

        if (result > USEC_TIMESTAMP_FORMATTABLE_MAX)
                return -EINVAL;
        if (ret)
                *ret = result;
        return 0;
}

// The word after the space at tz_offset may be one of the local zone's abbreviations: then the part
// before it is local time with daylight saving off or on. Otherwise the word belongs to the timestamp,
// unless it is a valid zone name that is already the local one.
int parse_timestamp_maybe_with_tz(const char *t, size_t tz_offset, bool valid_tz, usec_t *ret) {
        // Loads tzname from the current TZ. In the child of parse_timestamp_in_zone() TZ was set a
        // moment ago, and localtime_r() need not reread it.
        tzset();

        // The index doubles as the daylight-saving hint: tzname[0] is the standard name and
        // tzname[1] the summer one. In a central European zone "CET" passes 0 and "CEST" 1, which
        // settles the hour that occurs twice in autumn.
        for (int j = 0; j <= 1; j++)
                if (!isempty(tzname[j]) && streq(t + tz_offset + 1, tzname[j]))
                        return parse_timestamp_impl(t, tz_offset, false, j, 0, ret);

        if (valid_tz)
                return parse_timestamp_impl(t, tz_offset, false, -1, 0, ret);
        // The last word was no zone, like "ago" in "2h ago" or the time in "2024-05-06 10:20", so
        // the text is parsed whole, relative forms included.
        return parse_timestamp_impl(t, SIZE_MAX, false, -1, 0, ret);
}

// What the child reports to its parent. It lives in the shared mapping.
struct ParseResult {
        usec_t usec;
        int return_value;
};

// Parses in another zone in a child, so that this process's zone state never changes.
int parse_timestamp_in_zone(const char *t, size_t tz_offset, usec_t *ret) {
        // The mapping has to be shared: in a private one the child's writes would stay in its own
        // copy.
        void *p = mmap(nullptr, sizeof(ParseResult), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
                return -errno;
        // Starts out as a failure, so that a child that ends before writing leaves -EPROTO behind
        // and not a zeroed record, which would read as success.
        auto *shared = static_cast<ParseResult *>(p);
        *shared = {USEC_INFINITY, -EPROTO};
        // Set before the explicit munmap() further down, which reports its error; the guard must
        // not unmap a second time.
        bool unmapped = false;
        ScopeGuard unmap{[&] {
                if (!unmapped) {
                        PROTECT_ERRNO;
                        (void) munmap(p, sizeof(ParseResult));
                }
        }};

        OwnedStr copy{strdup(t)};
        if (!copy)
                return -ENOMEM;

        int r = safe_fork_full("(vx-timestamp)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGKILL | FORK_WAIT, nullptr);
        if (r < 0)
                return r;
        // Zero means we are the child. This branch must leave through _exit() and not return into
        // the caller's code.
        if (r == 0) {
                const char *tz = copy.get() + tz_offset + 1;
                // The same ":name" form that parse_timestamp() compares with the environment.
                OwnedStr colon_tz{strjoin(":", tz)};
                if (!colon_tz || setenv("TZ", colon_tz.get(), 1) < 0) {
                        shared->return_value = colon_tz ? -errno : -ENOMEM;
                        _exit(EXIT_FAILURE);
                }
                shared->return_value = parse_timestamp_maybe_with_tz(copy.get(), tz_offset, true, &shared->usec);
                // Success even when the text was bad, since that error travels in return_value.
                // _exit() skips the exit handlers and the buffered output inherited from the
                // parent.
                _exit(EXIT_SUCCESS);
        }

        // Copied out before the mapping goes away.
        ParseResult result = *shared;
        unmapped = true;
        if (munmap(p, sizeof(ParseResult)) < 0)
                return -errno;
        if (result.return_value < 0)
                return result.return_value;
        if (ret)
                *ret = result.usec;
        return 0;
}

// A dot is not among them, so ".." can't lead a name out of the zone directory. Spelled-out ranges
// don't depend on the locale.
bool timezone_char_ok(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '/' || c == '_';
}

// Adds the word'th whitespace-separated word (1-based, at most 3) of each line of f whose first word
// passes want. Returns 0 or the read error.
template <class Want>
int collect_zone_words(FILE *f, Want want, char ***list) {
        for (;;) {
                OwnedStr line;
                int r = read_line(f, LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;

                OwnedStr w1, w2, w3;
                const char *p = line.get();
                // The owners take the words only when the call's statement ends.
                r = extract_many_words(&p, nullptr, ExtractFlags(0), w1.put(), w2.put(), w3.put());
                // Blank lines and lines that don't split into words are passed over, without
                // failing the whole list.
                if (r < 0 || !w1)
                        continue;

                // want answers with the position to take, 2 or 3, or with 0 to skip the line. A
                // line too short to have that word is skipped too.
                int word = want(w1.get());
                char *pick = word == 2 ? w2.get() : word == 3 ? w3.get() : nullptr;
                if (!pick)
                        continue;
                if (strv_extend(list, pick) < 0)
                        return -ENOMEM;
        }
}

} // namespace

int parse_timestamp(const char *t, usec_t *ret) {
        assert_se(t);

        size_t len = strlen(t);
        // A failure here isn't final, because a zone name may end in Z as well: "2024-05-06 10:00
        // NZ" fails without its Z and is then looked up as a zone. The local variable keeps *ret
        // untouched until a parse succeeds.
        if (len > 2 && t[len - 1] == 'Z') {
                usec_t usec;
                if (parse_timestamp_impl(t, len - 1, true, -1, 0, &usec) >= 0) {
                        if (ret)
                                *ret = usec;
                        return 0;
                }
        }

        OwnedLocale loc{newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))};
        if (!loc)
                return -ENOMEM;

        long gmtoff;
        // An offset written right after the time takes six characters, as in "10:00+02:00". The
        // length test keeps both indexes inside the text, and an offset after a space is left to
        // the code below. A plain date also has a '-' at this place, but parse_gmtoff() refuses
        // it.
        if (len > 7 && strchr("+-", t[len - 6]) && t[len - 7] != ' ' && parse_gmtoff(t + len - 6, loc.get(), &gmtoff))
                return parse_timestamp_impl(t, len - 6, true, -1, gmtoff, ret);

        const char *last_space = strrchr(t, ' ');
        if (!last_space)
                return parse_timestamp_impl(t, SIZE_MAX, false, -1, 0, ret);

        const char *tz = last_space + 1;
        size_t tz_offset = last_space - t;
        if (streq(tz, "UTC"))
                return parse_timestamp_impl(t, tz_offset, true, -1, 0, ret);
        if (parse_gmtoff(tz, loc.get(), &gmtoff))
                return parse_timestamp_impl(t, tz_offset, true, -1, gmtoff, ret);
        // Not a zone file, but perhaps an abbreviation such as "CEST" or an ordinary part of the
        // text, so this isn't an error yet.
        if (verify_timezone(tz, LOG_DEBUG) < 0)
                return parse_timestamp_maybe_with_tz(t, tz_offset, false, ret);

        // TZ already names this zone, which saves the fork.
        const char *env = getenv("TZ");
        if (env && env[0] == ':' && streq(env + 1, tz))
                return parse_timestamp_maybe_with_tz(t, tz_offset, true, ret);

        return parse_timestamp_in_zone(t, tz_offset, ret);
}

int verify_timezone(const char *name, int level) {
        if (isempty(name))
                return -EINVAL;
        // Answered before the disk is touched, so UTC is valid without a zone database.
        if (streq(name, "UTC"))
                return 0;

        for (const char *c = name; *c; c++)
                if (!timezone_char_ok(*c))
                        return -EINVAL;
        // The name has to be a relative path to a file: no leading, trailing or doubled slash.
        if (name[0] == '/' || endswith(name, "/") || strstr(name, "//"))
                return -EINVAL;
        if (strlen(name) >= PATH_MAX)
                return -ENAMETOOLONG;

        OwnedStr path{strjoin(ZONEINFO_DIR, name)};
        if (!path)
                return -ENOMEM;

        OwnedFd fd{open(path.get(), O_RDONLY | O_CLOEXEC)};
        if (!fd)
                return log_full_errno(level, errno, "Failed to open timezone file '%s': %m", path.get());

        // A directory such as "Europe" opens for reading without complaint and is turned away
        // here.
        if (int r = fd_verify_regular(fd.get()); r < 0)
                return log_full_errno(level, r, "Timezone file '%s' is not a regular file: %m", path.get());

        char buf[4];
        if (int r = loop_read_exact(fd.get(), buf, sizeof(buf), false); r < 0)
                return log_full_errno(level, r, "Failed to read from timezone file '%s': %m", path.get());

        // Other files may lie in the same directory; the magic tells a compiled zone apart. buf
        // has no terminator, hence memcmp().
        if (memcmp(buf, "TZif", 4) != 0)
                return log_full_errno(level, SYNTHETIC_ERRNO(EBADMSG), "Timezone file '%s' has wrong magic bytes",
                                      path.get());
        return 0;
}

int get_timezone(char **ret) {
        assert_se(ret);

        OwnedStr target;
        // Reads the link's own text and doesn't resolve it further, so the zone keeps the name it
        // was linked under.
        int r = readlinkat_malloc(AT_FDCWD, "/etc/localtime", target.put());
        if (r == -ENOENT) {
                char *utc = strdup("UTC");
                if (!utc)
                        return -ENOMEM;
                *ret = utc;
                return 0;
        }
        if (r < 0)
                return r;

        // The link may be absolute or relative to /etc. Both lead to the name behind the prefix,
        // such as "Europe/Berlin".
        const char *e = path_startswith(target.get(), ZONEINFO_DIR);
        if (!e)
                e = path_startswith(target.get(), "../usr/share/zoneinfo/");
        if (!e || verify_timezone(e, LOG_DEBUG) < 0)
                return -EINVAL;

        // The caller gets its own copy to free; *ret is written only on success.
        char *z = strdup(e);
        if (!z)
                return -ENOMEM;
        *ret = z;
        return 0;
}

int get_timezones(char ***ret) {
        assert_se(ret);

        OwnedStrv zones;
        OwnedFile f{fopen(ZONEINFO_DIR "tzdata.zi", "re")};
        if (f) {
                // Zone lines name the zone second, link lines the link third.
                int r = collect_zone_words(
                        f.get(),
                        [](const char *w) {
                                // "L Europe/Berlin Arctic/Longyearbyen" thus adds the second name.
                                // Rule lines and the continuation lines of a zone yield 0.
                                return w[0] == 'Z' || w[0] == 'z' ? 2 : w[0] == 'L' || w[0] == 'l' ? 3 : 0;
                        },
                        inout(zones));
                if (r < 0)
                        return r;
        } else if (errno != ENOENT)
                return -errno;
        else {
                // Only a missing file leads to the older table; any other open error was returned
                // above.
                log_debug_errno(errno, "Could not get timezone data from tzdata.zi, using zone1970.tab: %m");
                f.reset(fopen(ZONEINFO_DIR "zone1970.tab", "re"));
                if (f) {
                        // Here the name is in the third column, and lines starting with '#' are
                        // comments.
                        int r = collect_zone_words(
                                f.get(), [](const char *w) { return w[0] == '#' ? 0 : 3; }, inout(zones));
                        if (r < 0)
                                return r;
                } else if (errno != ENOENT)
                        return -errno;
                else
                        log_debug_errno(errno, "Could not get timezone data from zone1970.tab, using UTC: %m");
        }

        // Added even when neither file exists, so the list is not empty on success. Sorting below
        // removes the duplicate if the database had it too.
        if (strv_extend(inout(zones), "UTC") < 0)
                return -ENOMEM;
        strv_sort_uniq(zones.get());
        *ret = TAKE_PTR(zones);
        return 0;
}
