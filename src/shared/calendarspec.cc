// Calendar events: parsing, normalization, validation, the canonical text form and the next elapse.
#include "calendarspec.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "log.h"
#include "memstream-util.h"
#include "owned.h"
#include "process-util.h"
#include "string-util.h"
#include "time-parse.h"

namespace {

// One bit per day with Monday as bit 0, so Mon..Fri is 31 and the whole week is 127.
constexpr int BITS_WEEKDAYS = 127;
constexpr int MIN_YEAR = 1970;
// Has to agree with tm_within_bounds, which ends the search at the year 2200.
constexpr int MAX_YEAR = 2199;
// Keeps a hostile text from building chains without bound.
constexpr unsigned CALENDARSPEC_COMPONENTS_MAX = 241;

void chain_free(CalendarComponent *c) {
        while (c) {
                CalendarComponent *n = c->next;
                free(c);
                c = n;
        }
}

using OwnedChain = Owned<CalendarComponent, chain_free>;

// The order, from year down to microsecond, is relied on by callers: indexes 3 to 5 are the time
// of day, and parse_calendar_timestamp lists its fields the same way. Returns the address of the
// head so that a chain can be replaced; i must be below 6.
CalendarComponent **spec_chains(CalendarSpec *c, size_t i) {
        CalendarComponent **chains[] = {&c->year, &c->month, &c->day, &c->hour, &c->minute, &c->microsecond};
        return chains[i];
}

// Compares all three values, so that equal components end up next to each other, which the removal
// of duplicates in normalize_chain needs.
bool component_less(const CalendarComponent *a, const CalendarComponent *b) {
        if (a->start != b->start)
                return a->start < b->start;
        if (a->stop != b->stop)
                return a->stop < b->stop;
        return a->repeat < b->repeat;
}

bool component_equal(const CalendarComponent *a, const CalendarComponent *b) {
        return a->start == b->start && a->stop == b->stop && a->repeat == b->repeat;
}

// Without memory for the sort the chain stays as it is, each component already normalized.
int normalize_chain(CalendarComponent **c) {
        size_t n = 0;
        for (CalendarComponent *i = *c; i; i = i->next, n++) {
                // Pulls the end back to the last value the step really hits: 1..10/4 yields 1, 5
                // and 9, so stop becomes 10 - 9 % 4 = 9.
                if (i->stop > i->start && i->repeat > 0)
                        i->stop -= (i->stop - i->start) % i->repeat;
                // A range that holds one value becomes a plain value. 5..6/3 is first cut to 5..5
                // and then stored as 5, with no stop and no repeat.
                if (i->stop == i->start) {
                        i->stop = -1;
                        i->repeat = 0;
                }
        }
        if (n <= 1)
                return 0;

        // Holds just the pointers; the components themselves are still owned by the chain.
        Owned<CalendarComponent *, free> v{malloc_array<CalendarComponent *>(n)};
        if (!v)
                return -ENOMEM;
        size_t k = 0;
        for (CalendarComponent *i = *c; i; i = i->next)
                v.get()[k++] = i;

        std::stable_sort(v.get(), v.get() + n, component_less);
        CalendarComponent *head = v.get()[0], *tail = v.get()[0];
        for (k = 1; k < n; k++) {
                // Being sorted, a duplicate can only follow its twin, so comparing with the tail
                // is enough: "5,1,5" ends up as 1, 5.
                if (component_equal(tail, v.get()[k])) {
                        free(v.get()[k]);
                        continue;
                }
                tail->next = v.get()[k];
                tail = v.get()[k];
        }
        // The last component still carries its link from before the sort, which could point back
        // into the chain or at a freed duplicate.
        tail->next = nullptr;
        *c = head;
        return 0;
}

void fix_year(CalendarComponent *c) {
        // Two-digit years: 00..69 are this century, 70..99 the last.
        for (; c; c = c->next) {
                // The stop of -1 for "none" is below both ranges and stays. A range may cross the
                // century: 95..05 becomes 1995..2005. The repeat is a distance, not a year, and is
                // left alone.
                for (int *v : {&c->start, &c->stop}) {
                        if (*v >= 0 && *v <= 69)
                                *v += 2000;
                        else if (*v >= 70 && *v <= 99)
                                *v += 1900;
                }
        }
}

bool chain_valid(const CalendarComponent *c, int from, int to, bool end_of_month) {
        for (; c; c = c->next) {
                if (end_of_month)
                        to -= 3;
                if (c->start < from || c->start > to)
                        return false;
                // A step wider than the whole field could not reach a second value.
                if (c->repeat > to - from)
                        return false;
                if (c->stop >= 0) {
                        if (c->stop < from || c->stop > to)
                                return false;
                        // At least one step must fit into the range. After normalize_chain this
                        // catches ranges written backwards, such as 17..9, where 17 + 1 is beyond
                        // 9.
                        if (c->start + c->repeat > c->stop)
                                return false;
                } else if (end_of_month) {
                        // Counted from the month's end, a step leads to smaller numbers: ~07/1
                        // runs from the seventh-last day towards the last. Forwards, the branch
                        // below asks that the first step stay in the field, so hour 12/12 is
                        // refused because 24 is beyond 23.
                        if (c->start - c->repeat < from)
                                return false;
                } else if (c->start + c->repeat > to)
                        return false;
        }
        return true;
}

const char *const weekday_short[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

// Joins neighbouring days into runs. l is the first day of the open run, or -1 when none is open.
// Mask 31 gives "Mon..Fri", mask 3 gives "Mon,Tue" and mask 21 gives "Mon,Wed,Fri".
void format_weekdays(FILE *f, int bits) {
        bool need_comma = false;
        int l = -1, x;
        auto close_run = [&](int last) {
                // last is the day after the run. A single day has been printed already, two days
                // are joined by a comma, and from three on by "..".
                if (last > l + 1) {
                        fputs(last > l + 2 ? ".." : ",", f);
                        fputs(weekday_short[last - 1], f);
                }
        };
        for (x = 0; x < 7; x++) {
                if (bits & (1 << x)) {
                        if (l < 0) {
                                if (need_comma)
                                        fputc(',', f);
                                need_comma = true;
                                fputs(weekday_short[x], f);
                                l = x;
                        }
                } else if (l >= 0) {
                        close_run(x);
                        l = -1;
                }
        }
        // A run that includes Sunday meets no cleared bit to close it. x is 7 here, which is why
        // it is declared outside the loop.
        if (l >= 0)
                close_run(x);
}

// Prints the part below a second with six digits, and nothing for whole seconds: 1500000 adds
// ".500000" to the "01" already written.
void format_fraction(FILE *f, int v, bool usec) {
        if (usec && v % static_cast<int>(USEC_PER_SEC) != 0)
                fprintf(f, ".%06i", v % static_cast<int>(USEC_PER_SEC));
}

// Writes one field in the syntax that parse_chain reads. d is the size of one printed unit:
// seconds are kept in microseconds and divided back here.
void format_chain(FILE *f, int space, const CalendarComponent *c, bool usec) {
        int d = usec ? static_cast<int>(USEC_PER_SEC) : 1;

        if (!c) {
                fputc('*', f);
                return;
        }
        // parse_chain stores "*" in the seconds field as start 0 with a step of one second, so
        // that form is turned back into "*".
        if (usec)
                for (const CalendarComponent *i = c; i; i = i->next)
                        if (i->start == 0 && i->stop < 0 && i->repeat == d) {
                                fputc('*', f);
                                return;
                        }

        for (; c; c = c->next) {
                fprintf(f, "%0*i", space, c->start / d);
                format_fraction(f, c->start, usec);
                if (c->stop > 0) {
                        fprintf(f, "..%0*i", space, c->stop / d);
                        format_fraction(f, c->stop, usec);
                        // A step of one unit is what a range has by default and is left out: 9..17
                        // stays "9..17" apart from the padding, while 9..17/2 keeps its "/2".
                        // Without a stop the step is printed even when it is 1, as the meaning
                        // would otherwise change to a single value.
                        if (c->repeat > 0 && c->repeat != d) {
                                fprintf(f, "/%i", c->repeat / d);
                                format_fraction(f, c->repeat, usec);
                        }
                } else if (c->repeat > 0) {
                        fprintf(f, "/%i", c->repeat / d);
                        format_fraction(f, c->repeat, usec);
                }
                if (c->next)
                        fputc(',', f);
        }
}

// A decimal number; in the seconds field scaled to microseconds with an optional fraction.
int parse_component_decimal(const char **p, bool usec, int *ret) {
        const char *e = *p;
        // strtoull would also accept leading blanks and a sign, so the first character has to be a
        // digit.
        if (!isdigit(static_cast<unsigned char>(*e)))
                return -EINVAL;

        // strtoull leaves errno alone on success, so an old value would look like an error.
        errno = 0;
        char *end;
        unsigned long long value = strtoull(e, &end, 10);
        if (errno > 0)
                return -errno;
        e = end;
        if (value > INT_MAX)
                return -ERANGE;

        if (usec) {
                if (__builtin_mul_overflow(value, USEC_PER_SEC, &value))
                        return -ERANGE;
                // Two dots are the range operator and not a fraction: "10..20" stops after 10,
                // "10.5" goes on.
                if (*e == '.' && e[1] != '.') {
                        e++;
                        if (!isdigit(static_cast<unsigned char>(*e)))
                                return -EINVAL;
                        unsigned long long frac = 0;
                        unsigned digits = 0;
                        // Six digits are kept and the seventh rounds. .1234565 gives 123457, and
                        // .9999999 gives 1000000, which the addition below carries into the
                        // seconds.
                        for (; isdigit(static_cast<unsigned char>(*e)); e++, digits++) {
                                if (digits < 6)
                                        frac = frac * 10 + static_cast<unsigned>(*e - '0');
                                else if (digits == 6 && *e >= '5')
                                        frac++;
                        }
                        // Scales short fractions up: ".5" is read as 5 and becomes 500000.
                        for (; digits < 6; digits++)
                                frac *= 10;
                        if (__builtin_add_overflow(value, frac, &value))
                                return -ERANGE;
                }
                // The result is an int, so in the seconds field the limit is about 2147 seconds.
                // Values between 60 and that pass here and are refused later by
                // calendar_spec_valid.
                if (value > INT_MAX)
                        return -ERANGE;
        }

        *p = e;
        *ret = static_cast<int>(value);
        return 0;
}

// Reads start[..stop][/repeat] and puts it in front of the chain, which therefore grows in reverse
// until normalize_chain sorts it. *p and *c change only on success.
int prepend_component(const char **p, bool usec, CalendarComponent **c) {
        const char *e = *p;
        int start, stop = -1, repeat = 0;

        if (int r = parse_component_decimal(&e, usec, &start); r < 0)
                return r;
        if (e[0] == '.' && e[1] == '.') {
                e += 2;
                if (int r = parse_component_decimal(&e, usec, &stop); r < 0)
                        return r;
                // Without a written step a range advances by one unit, which is a full second in
                // the seconds field.
                repeat = usec ? static_cast<int>(USEC_PER_SEC) : 1;
        }
        if (*e == '/') {
                e++;
                if (int r = parse_component_decimal(&e, usec, &repeat); r < 0)
                        return r;
                // 0 in repeat means "does not repeat", so it is not accepted as a written step.
                if (repeat == 0)
                        return -ERANGE;
        } else {
                // Keeps the sum in the next check, start + repeat, from overflowing.
                if (start > INT_MAX - repeat)
                        return -ERANGE;
                // With the default step a range of seconds must span at least one second: 1..2 is
                // accepted, 1..1.5 is not, while 1..1.5/0.5 names its own step and does not come
                // through here.
                if (usec && stop >= 0 && stop < start + repeat)
                        return -EINVAL;
        }
        if (!IN_SET(*e, '\0', ' ', ',', '-', ':', '~'))
                return -EINVAL;

        auto *cc = static_cast<CalendarComponent *>(malloc(sizeof(CalendarComponent)));
        if (!cc)
                return -ENOMEM;
        *cc = {start, stop, repeat, *c};
        *c = cc;
        *p = e;
        return 0;
}

// Replaces a chain with a single value. The new component is allocated first, so the old chain is
// still intact when memory runs out.
int const_chain(int value, CalendarComponent **c) {
        auto *cc = static_cast<CalendarComponent *>(malloc(sizeof(CalendarComponent)));
        if (!cc)
                return -ENOMEM;
        *cc = {value, -1, 0, nullptr};
        chain_free(*c);
        *c = cc;
        return 0;
}

// Reads a comma-separated list, or "*". What follows the list is left for the caller to check. An
// empty chain means that any value matches.
int parse_chain(const char **p, bool usec, CalendarComponent **ret) {
        const char *t = *p;
        OwnedChain cc;

        if (*t == '*') {
                if (usec) {
                        // An empty chain in the seconds field would match any microsecond, so "*"
                        // is stored there as 0 with a step of one second.
                        auto *c = static_cast<CalendarComponent *>(malloc(sizeof(CalendarComponent)));
                        if (!c)
                                return -ENOMEM;
                        *c = {0, -1, static_cast<int>(USEC_PER_SEC), nullptr};
                        cc.reset(c);
                }
                *p = t + 1;
                *ret = TAKE_PTR(cc);
                return 0;
        }

        for (unsigned n = 0;; n++) {
                // n counts the components already read, so exactly the maximum is accepted and one
                // more is refused.
                if (n >= CALENDARSPEC_COMPONENTS_MAX)
                        return -ENOBUFS;
                if (int r = prepend_component(&t, usec, inout(cc)); r < 0)
                        return r;
                if (*t != ',')
                        break;
                t++;
        }
        *p = t;
        *ret = TAKE_PTR(cc);
        return 0;
}

const char *skip_spaces(const char *p) {
        while (*p == ' ')
                p++;
        return p;
}

// Reads lists and ranges such as "Mon,Wed..Fri". l holds the first day of a range whose end is
// still to come, or -1. Text that does not start with a day name is left untouched for parse_date.
int parse_weekdays(const char **p, CalendarSpec *c) {
        static const struct {
                const char *name;
                int nr;
        } day_nr[] = {
                {"Monday", 0},   {"Mon", 0},      {"Tuesday", 1}, {"Tue", 1},    {"Wednesday", 2},
                {"Wed", 2},      {"Thursday", 3}, {"Thu", 3},     {"Friday", 4}, {"Fri", 4},
                {"Saturday", 5}, {"Sat", 5},      {"Sunday", 6},  {"Sun", 6},
        };
        const char *t = *p;
        int l = -1;

        for (bool first = true;; first = false) {
                int nr = -1;
                size_t skip = 0;
                // In the table each full name stands before its short form. The other way round,
                // "Mon" would match the start of "Monday" and leave "day" behind as an error.
                for (const auto &d : day_nr) {
                        skip = strlen(d.name);
                        if (strncasecmp(t, d.name, skip) == 0) {
                                nr = d.nr;
                                break;
                        }
                }
                if (nr < 0) {
                        if (first)
                                return 0; // no weekday part
                        return -EINVAL;
                }

                char ch = t[skip];
                if (!IN_SET(ch, '\0', ' ', ',', '-', '.'))
                        return -EINVAL;
                c->weekdays_bits |= 1 << nr;
                t += skip;

                if (l < 0) {
                        if (IN_SET(ch, '\0', ' '))
                                break;
                        if (ch == '.') {
                                if (t[1] != '.')
                                        return -EINVAL;
                                l = nr;
                                t += 2;
                        } else {
                                // A single "-" opens a range as well, so "Mon-Fri" reads like
                                // "Mon..Fri".
                                if (ch == '-')
                                        l = nr;
                                t++;
                        }
                } else {
                        // Ranges do not wrap around the week: "Sat..Mon" is refused and has to be
                        // written as a list.
                        if (l > nr)
                                return -EINVAL;
                        for (int j = l; j <= nr; j++)
                                c->weekdays_bits |= 1 << j;
                        l = -1;
                        if (IN_SET(ch, '\0', ' '))
                                break;
                        // The end of one range cannot begin another, so "Mon..Wed..Fri" fails
                        // here.
                        if (ch != ',')
                                return -EINVAL;
                        t++;
                }

                // A trailing comma is tolerated, but a range without its end, as in "Mon..", is
                // not.
                if (IN_SET(*t, '\0', ' ')) {
                        if (l >= 0)
                                return -EINVAL;
                        break;
                }
        }

        *p = skip_spaces(t);
        return 0;
}

// Returns 1 when an "@" timestamp filled every field and the time part must be skipped.
int parse_calendar_timestamp(const char **p, CalendarSpec *c) {
        const char *t = *p + 1;
        if (!isdigit(static_cast<unsigned char>(*t)))
                return -EINVAL;
        uint64_t value = 0;
        for (; isdigit(static_cast<unsigned char>(*t)); t++) {
                value = value * 10 + static_cast<unsigned>(*t - '0');
                // Tested after every digit, so neither the next multiplication by ten nor the
                // conversion to microseconds below can overflow.
                if (value > UINT64_MAX / USEC_PER_SEC)
                        return -ERANGE;
        }
        if (*t != '\0')
                return -EINVAL;

        struct tm tm;
        if (int r = localtime_or_gmtime_usec(value * USEC_PER_SEC, true, &tm); r < 0)
                return r;
        if (tm.tm_year > INT_MAX - 1900)
                return -ERANGE;

        // Listed in the order of spec_chains. struct tm counts years from 1900 and months from 0,
        // the chains use calendar numbers, and seconds are stored in microseconds.
        const int fields[] = {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour,        tm.tm_min,     tm.tm_sec * static_cast<int>(USEC_PER_SEC)};
        for (size_t i = 0; i < 6; i++)
                if (int r = const_chain(fields[i], spec_chains(c, i)); r < 0)
                        return r;
        c->utc = true;
        *p = t;
        return 1;
}

// Whether the first list is a year, a month or an hour shows only in the separator after it, so
// the lists are parsed first and assigned to their fields once the form is known.
int parse_date(const char **p, CalendarSpec *c) {
        const char *t = *p;

        if (*t == '\0')
                return 0;
        if (*t == '@')
                return parse_calendar_timestamp(p, c);

        OwnedChain first, second, third;
        if (int r = parse_chain(&t, false, first.put()); r < 0)
                return r;
        // *p has not moved, so parse_calendar_time reads the same list again as the hour.
        if (IN_SET(*t, '\0', ':'))
                return 0; // a time only

        if (*t == '~')
                c->end_of_month = true;
        else if (*t != '-')
                return -EINVAL;
        t++;
        if (int r = parse_chain(&t, false, second.put()); r < 0)
                return r;

        // Two parts are month and day, as in "12-25" or "02~01". The year chain stays empty and
        // matches any year.
        if (IN_SET(*t, '\0', ' ')) {
                c->month = TAKE_PTR(first);
                c->day = TAKE_PTR(second);
                *p = skip_spaces(t);
                return 0;
        }

        // "~" may stand only directly before the day, so "2024~02-01" is refused.
        if (c->end_of_month)
                return -EINVAL;
        if (*t == '~')
                c->end_of_month = true;
        else if (*t != '-')
                return -EINVAL;
        t++;
        if (int r = parse_chain(&t, false, third.put()); r < 0)
                return r;
        if (!IN_SET(*t, '\0', ' '))
                return -EINVAL;

        c->year = TAKE_PTR(first);
        c->month = TAKE_PTR(second);
        c->day = TAKE_PTR(third);
        *p = skip_spaces(t);
        return 0;
}

int parse_calendar_time(const char **p, CalendarSpec *c) {
        const char *t = *p;
        OwnedChain h, m, s;

        if (*t == '\0') {
                // No time given means midnight: "Mon" elapses at 00:00:00. Indexes 3 to 5 are
                // hour, minute and microsecond.
                for (size_t i = 3; i < 6; i++)
                        if (int r = const_chain(0, spec_chains(c, i)); r < 0)
                                return r;
                return 0;
        }

        if (int r = parse_chain(&t, false, h.put()); r < 0)
                return r;
        if (*t != ':')
                return -EINVAL;
        t++;
        if (int r = parse_chain(&t, false, m.put()); r < 0)
                return r;

        // "10:30" means second 0, not any second.
        if (*t == '\0') {
                if (int r = const_chain(0, s.put()); r < 0)
                        return r;
        } else {
                if (*t != ':')
                        return -EINVAL;
                t++;
                if (int r = parse_chain(&t, true, s.put()); r < 0)
                        return r;
                if (*t != '\0')
                        return -EINVAL;
        }

        // Handed over only after the whole time was read, so an error leaves these fields as they
        // were.
        c->hour = TAKE_PTR(h);
        c->minute = TAKE_PTR(m);
        c->microsecond = TAKE_PTR(s);
        *p = t;
        return 0;
}

// One row per word. Unused months are 0, and weekdays is a mask as in CalendarSpec, so the 1 of
// "weekly" is Monday.
struct Shorthand {
        const char *word;
        int months[4];
        int day, weekdays;
        bool hour, minute;
};

// months[0] 0: any month; day 0: any day; hour/minute false: any.
constexpr Shorthand shorthands[] = {
        {"minutely", {}, 0, 0, false, false},
        {"hourly", {}, 0, 0, false, true},
        {"daily", {}, 0, 0, true, true},
        {"monthly", {}, 1, 0, true, true},
        {"annually", {1}, 1, 0, true, true},
        {"yearly", {1}, 1, 0, true, true},
        {"anually", {1}, 1, 0, true, true},
        {"weekly", {}, 0, 1, true, true},
        {"quarterly", {1, 4, 7, 10}, 1, 0, true, true},
        {"biannually", {1, 7}, 1, 0, true, true},
        {"bi-annually", {1, 7}, 1, 0, true, true},
        {"semiannually", {1, 7}, 1, 0, true, true},
        {"semi-annually", {1, 7}, 1, 0, true, true},
};

// Returns 1 when the text is a shorthand word.
int parse_shorthand(const char *p, CalendarSpec *c) {
        // The word must be the entire text that remains once the zone is cut off: "daily UTC"
        // works, while "daily 10:00" finds no row and goes on to the normal parser.
        for (const Shorthand &s : shorthands) {
                if (strcasecmp(p, s.word) != 0)
                        continue;
                for (int m : s.months) {
                        if (m == 0)
                                continue;
                        auto *cc = static_cast<CalendarComponent *>(malloc(sizeof(CalendarComponent)));
                        if (!cc)
                                return -ENOMEM;
                        *cc = {m, -1, 0, c->month};
                        c->month = cc;
                }
                if (s.day > 0)
                        if (int r = const_chain(s.day, &c->day); r < 0)
                                return r;
                // A mask of 0 is turned into "any day" by calendar_spec_from_string.
                c->weekdays_bits = s.weekdays;
                if (s.hour)
                        if (int r = const_chain(0, &c->hour); r < 0)
                                return r;
                if (s.minute)
                        if (int r = const_chain(0, &c->minute); r < 0)
                                return r;
                // The second is fixed at 0 for each word, so "minutely" elapses once a minute, on
                // the full minute.
                if (int r = const_chain(0, &c->microsecond); r < 0)
                        return r;
                return 1;
        }
        return 0;
}

// Strips a trailing time zone off text (owned, truncated in place) into c.
int parse_zone_suffix(char *text, CalendarSpec *c) {
        size_t n = strlen(text);
        if (n >= 4 && strcasecmp(text + n - 4, " UTC") == 0) {
                c->utc = true;
                text[n - 4] = '\0';
                return 0;
        }

        // Fills tzname, which the loop below reads.
        tzset();
        for (int j = 0; j <= 1; j++) {
                const char *abbr = tzname[j];
                if (isempty(abbr))
                        continue;
                size_t k = strlen(abbr);
                // The abbreviation must be a separate word with text before it. k < n also keeps
                // the index n - k - 1 from going below zero.
                if (k >= n || strcasecmp(text + n - k, abbr) != 0 || text[n - k - 1] != ' ')
                        continue;
                // tzname[0] is the standard and tzname[1] the daylight saving abbreviation, so j
                // can later serve directly as tm_isdst.
                c->dst = j;
                text[n - k - 1] = '\0';
                return 0;
        }

        // The last word is cut off only if it names a time zone. Otherwise, as with the "10:00" of
        // "Mon 10:00", it stays in the text for the parser.
        char *last = strrchr(text, ' ');
        if (last && verify_timezone(last + 1, LOG_DEBUG) >= 0) {
                c->timezone = strdup(last + 1);
                if (!c->timezone)
                        return -ENOMEM;
                *last = '\0';
        }
        return 0;
}

// Tries a shorthand for the whole text first, then weekdays, date and time in that order. The
// three parsers share p, each leaving it where the next one starts.
int parse_body(const char *p, CalendarSpec *c) {
        if (int r = parse_shorthand(p, c); r != 0)
                return r < 0 ? r : 0;

        if (int r = parse_weekdays(&p, c); r < 0)
                return r;
        int r = parse_date(&p, c);
        if (r < 0)
                return r;
        // A return of 1 from parse_date means that an "@" timestamp has set the time of day too.
        if (r == 0)
                if (r = parse_calendar_time(&p, c); r < 0)
                        return r;
        // Anything left over makes the text invalid.
        return *p == '\0' ? 0 : -EINVAL;
}

} // namespace

CalendarSpec *calendar_spec_free(CalendarSpec *c) {
        if (!c)
                return nullptr;
        // Also handles a partly parsed spec, since the fields start out zeroed and chain_free
        // accepts an empty chain.
        for (size_t i = 0; i < 6; i++)
                chain_free(*spec_chains(c, i));
        free(c->timezone);
        free(c);
        return nullptr;
}

// Accepts a weekday mask of -1, which means any day. Ranges should have gone through
// normalize_chain first: 5..6/3 passes once it has been reduced to 5, but not as written. Seconds
// end at 59.999999, so second 60 is refused.
bool calendar_spec_valid(const CalendarSpec *c) {
        if (!c || c->weekdays_bits > BITS_WEEKDAYS)
                return false;
        return chain_valid(c->year, MIN_YEAR, MAX_YEAR, false) && chain_valid(c->month, 1, 12, false) &&
               chain_valid(c->day, 1, 31, c->end_of_month) && chain_valid(c->hour, 0, 23, false) &&
               chain_valid(c->minute, 0, 59, false) && chain_valid(c->microsecond, 0, 60 * USEC_PER_SEC - 1, false);
}

// Writes weekdays, date, time and zone, with "*" for empty chains: "hourly" becomes "*-*-*
// *:00:00". The weekday part is left out when any day matches.
int calendar_spec_to_string(const CalendarSpec *c, char **ret) {
        MemStream m{};
        MemStreamGuard m_guard{&m};
        FILE *f = memstream_init(&m);
        if (!f)
                return -ENOMEM;

        if (c->weekdays_bits > 0 && c->weekdays_bits <= BITS_WEEKDAYS) {
                format_weekdays(f, c->weekdays_bits);
                fputc(' ', f);
        }
        format_chain(f, 4, c->year, false);
        fputc('-', f);
        format_chain(f, 2, c->month, false);
        fputc(c->end_of_month ? '~' : '-', f);
        format_chain(f, 2, c->day, false);
        fputc(' ', f);
        format_chain(f, 2, c->hour, false);
        fputc(':', f);
        format_chain(f, 2, c->minute, false);
        fputc(':', f);
        format_chain(f, 2, c->microsecond, true);

        if (c->utc)
                fputs(" UTC", f);
        else if (c->timezone) {
                fputc(' ', f);
                fputs(c->timezone, f);
        } else if (IN_SET(c->dst, 0, 1)) {
                // Only 0 or 1 was stored for the abbreviation, so the name comes from the time
                // zone the process uses now.
                tzset();
                if (!isempty(tzname[c->dst])) {
                        fputc(' ', f);
                        fputs(tzname[c->dst], f);
                }
        }

        if (int r = memstream_finalize(&m, ret, nullptr); r < 0)
                return r == -ENOMEM ? r : -ENOMEM;
        return 0;
}

int calendar_spec_from_string(const char *p, CalendarSpec **ret) {
        // parse_zone_suffix shortens its text in place, hence the copy.
        OwnedStr text{strdup(p)};
        if (!text)
                return -ENOMEM;
        // Zeroed chains mean "any value", so a field the text does not mention places no limit.
        OwnedCalendarSpec c{static_cast<CalendarSpec *>(calloc(1, sizeof(CalendarSpec)))};
        if (!c)
                return -ENOMEM;
        // -1 leaves it to the C library whether daylight saving time applies.
        c->dst = -1;

        if (int r = parse_zone_suffix(text.get(), c.get()); r < 0)
                return r;
        if (isempty(text.get()))
                return -EINVAL;
        if (int r = parse_body(text.get(), c.get()); r < 0)
                return r;

        if (c->timezone && streq(c->timezone, "UTC")) {
                free(c->timezone);
                c->timezone = nullptr;
                c->utc = true;
        }
        // No weekdays at all and all seven mean the same, so both are stored as -1 and the search
        // can skip the test.
        if (c->weekdays_bits <= 0 || c->weekdays_bits >= BITS_WEEKDAYS)
                c->weekdays_bits = -1;
        // "~" before "*" does not select a day, so the flag is dropped and the text form shows
        // "-".
        if (!c->day)
                c->end_of_month = false;
        // Has to come before sorting and checking: 99..01 runs backwards until it becomes
        // 1999..2001, and two-digit years lie below MIN_YEAR.
        fix_year(c->year);
        // The result may be ignored because find_matching_component looks through the whole chain
        // and does not need it sorted.
        for (size_t i = 0; i < 6; i++)
                (void) normalize_chain(spec_chains(c.get(), i));
        if (!calendar_spec_valid(c.get()))
                return -EINVAL;

        // Passing NULL for ret just checks the text; the spec is then freed on return.
        if (ret)
                *ret = TAKE_PTR(c);
        return 0;
}

namespace {

// 9999-12-30 23:59:59 UTC: later starts would break down past what the C library handles everywhere.
constexpr usec_t CALENDAR_AFTER_MAX = UINT64_C(253402214399000000);
// Upper bound on the restarts of find_next, so that a spec whose fields never settle ends in an
// error and not in an endless loop.
constexpr int FIND_NEXT_PASSES_MAX = 1000;

using Tm = struct tm;
using TmField = int Tm::*;

// Carries fields that are out of range and fills in tm_wday, both in place. The time itself is not
// needed.
int tm_normalize(struct tm *t, bool utc) {
        return mktime_or_timegm_usec(t, utc, nullptr);
}

// The day of the current month n - 1 days before its last day, or -1 when there is none.
int find_end_of_month(const struct tm *tm, bool utc, int n) {
        struct tm t = *tm;
        // Day 0 of the next month is the last day of this one. In February 2024, n = 1 gives 29
        // and n = 3 gives 27. In April, n = 31 lands in March and yields -1, and so does the -1
        // that stands for "no stop".
        t.tm_mon++;
        t.tm_mday = 1 - n;
        if (tm_normalize(&t, utc) < 0 || t.tm_mon != tm->tm_mon)
                return -1;
        return t.tm_mday;
}

// The smallest value >= *val the chain allows. Returns 1 when that changed *val, 0 when not, -ENOENT for none.
int find_matching_component(const CalendarSpec *spec, const CalendarComponent *c, const struct tm *tm, int *val) {
        if (!c)
                return 0;
        // The field is recognised by its chain pointer, since "from the end" applies to days
        // alone.
        bool end_of_month = spec->end_of_month && c == spec->day;
        // Wider than int, so that start plus many steps cannot overflow before the check against
        // INT_MAX.
        long long best = -1;

        for (; c; c = c->next) {
                long long start = c->start, stop = c->stop, k;
                if (end_of_month) {
                        start = find_end_of_month(tm, spec->utc, c->start);
                        stop = find_end_of_month(tm, spec->utc, c->stop);
                        // Counting from the end reverses the range: ~01..03 in a month of 31 days
                        // gives 31 and 29, which are swapped to run from 29 to 31.
                        if (stop > 0)
                                std::swap(start, stop);
                }
                if (start >= *val)
                        k = start;
                else if (c->repeat > 0) {
                        // Rounds up to the next step: 0/15 at 20 gives 15 * ((20 + 14) / 15) = 30.
                        // Without a stop the result may leave the field, as 0/15 at 50 gives 60;
                        // tm_within_bounds then carries it into the next hour.
                        k = start + c->repeat * ((*val - start + c->repeat - 1) / c->repeat);
                        if (c->stop >= 0 && k > stop)
                                continue;
                } else
                        continue;
                // The smallest candidate wins, whatever the order of the chain.
                if (best < 0 || k < best)
                        best = k;
        }
        if (best < 0 || best > INT_MAX)
                return -ENOENT;
        if (best == *val)
                return 0;
        *val = static_cast<int>(best);
        return 1;
}

// 1 when tm is a real time; 0 when it was carried over to the next real one (stored in tm);
// -EDEADLK when normalizing went backwards; -ERANGE from the year 2200 on.
int tm_within_bounds(struct tm *tm, bool utc) {
        if (tm->tm_year + 1900 >= 2200)
                return -ERANGE;
        struct tm t = *tm;
        if (int r = tm_normalize(&t, utc); r < 0)
                return r;

        const TmField fields[] = {&Tm::tm_year, &Tm::tm_mon, &Tm::tm_mday, &Tm::tm_hour, &Tm::tm_min, &Tm::tm_sec};
        const int first_value[] = {0, 1, 0, 0, 0};
        // The value the next smaller field starts from after a carry. February 30, 2023 normalizes
        // to March 2; the month differs, so the day is set to 1 and the search resumes at March 1
        // without skipping a day.
        for (size_t i = 0; i < 6; i++) {
                int a = t.*fields[i], b = tm->*fields[i];
                if (a == b)
                        continue;
                // Taking over an earlier time would send the search back to where it has already
                // been.
                if (a < b)
                        return -EDEADLK;
                if (i + 1 < 6)
                        t.*fields[i + 1] = first_value[i];
                *tm = t;
                return 0;
        }
        return 1;
}

// Resets the field from and everything smaller to its first value, which is 1 for the day and 0
// for the rest. Needed whenever a larger field moves on, or matches early in the new period would
// be missed.
void clear_below(struct tm *c, int *usec, TmField from) {
        const TmField fields[] = {&Tm::tm_mday, &Tm::tm_hour, &Tm::tm_min, &Tm::tm_sec};
        bool on = false;
        for (auto f : fields) {
                on = on || f == from;
                if (on)
                        c->*f = f == &Tm::tm_mday ? 1 : 0;
        }
        *usec = 0;
}

void next_year(struct tm *c, int *usec) {
        c->tm_year++;
        c->tm_mon = 0;
        clear_below(c, usec, &Tm::tm_mday);
}
void next_month(struct tm *c, int *usec) {
        c->tm_mon++;
        clear_below(c, usec, &Tm::tm_mday);
}
// This and its neighbours may push a field past its end, such as January 32. The normalization at
// the start of the next pass turns that into February 1.
void next_day(struct tm *c, int *usec) {
        c->tm_mday++;
        clear_below(c, usec, &Tm::tm_hour);
}
void next_hour(struct tm *c, int *usec) {
        c->tm_hour++;
        clear_below(c, usec, &Tm::tm_min);
}
void next_minute(struct tm *c, int *usec) {
        c->tm_min++;
        clear_below(c, usec, &Tm::tm_sec);
}

// Settles the fields from the year down to the microsecond, each at the smallest allowed value not
// before the candidate. When a field has no such value, the next larger one is advanced, the
// smaller ones are reset and a new pass starts from the year. The results are written only on
// success.
int find_next(const CalendarSpec *spec, struct tm *tm, int *usec) {
        struct tm c = *tm;
        int tm_usec = *usec;

        for (int pass = 0; pass < FIND_NEXT_PASSES_MAX; pass++) {
                (void) tm_normalize(&c, spec->utc);
                // Normalizing overwrites tm_isdst, so the spec's choice is put back in each pass.
                c.tm_isdst = spec->dst;

                int v = c.tm_year + 1900;
                int r = find_matching_component(spec, spec->year, &c, &v);
                // There is no larger field to advance, so the spec does not elapse any more.
                if (r < 0)
                        return -ENOENT;
                c.tm_year = v - 1900;
                if (r > 0) {
                        c.tm_mon = 0;
                        clear_below(&c, &tm_usec, &Tm::tm_mday);
                }
                if (tm_within_bounds(&c, spec->utc) != 1)
                        return -ENOENT;

                v = c.tm_mon + 1;
                r = find_matching_component(spec, spec->month, &c, &v);
                if (r < 0) {
                        next_year(&c, &tm_usec);
                        continue;
                }
                c.tm_mon = v - 1;
                if (r > 0)
                        clear_below(&c, &tm_usec, &Tm::tm_mday);
                // 0 means that c has already been moved to the next real time, so another pass is
                // enough. On an error the next larger field has to be advanced to get away from
                // this value.
                if (r = tm_within_bounds(&c, spec->utc); r <= 0) {
                        if (r < 0)
                                next_year(&c, &tm_usec);
                        continue;
                }

                v = c.tm_mday;
                // Year and month are settled by now, which find_end_of_month needs to count days
                // from the end.
                r = find_matching_component(spec, spec->day, &c, &v);
                if (r < 0) {
                        next_month(&c, &tm_usec);
                        continue;
                }
                c.tm_mday = v;
                if (r > 0)
                        clear_below(&c, &tm_usec, &Tm::tm_hour);
                if (r = tm_within_bounds(&c, spec->utc); r <= 0) {
                        if (r < 0)
                                next_month(&c, &tm_usec);
                        continue;
                }

                // A wrong weekday moves on by one day only and restarts, because that day may
                // belong to another month or year, whose chains must be checked again.
                if (spec->weekdays_bits >= 0 && spec->weekdays_bits < BITS_WEEKDAYS) {
                        struct tm t = c;
                        // tm_wday counts from Sunday, the mask from Monday.
                        if (tm_normalize(&t, spec->utc) < 0 || !(spec->weekdays_bits & (1 << ((t.tm_wday + 6) % 7)))) {
                                next_day(&c, &tm_usec);
                                continue;
                        }
                }

                v = c.tm_hour;
                r = find_matching_component(spec, spec->hour, &c, &v);
                if (r < 0) {
                        next_day(&c, &tm_usec);
                        continue;
                }
                c.tm_hour = v;
                if (r > 0)
                        clear_below(&c, &tm_usec, &Tm::tm_min);
                if (r = tm_within_bounds(&c, spec->utc); r <= 0) {
                        if (r < 0)
                                next_day(&c, &tm_usec);
                        continue;
                }

                v = c.tm_min;
                r = find_matching_component(spec, spec->minute, &c, &v);
                if (r < 0) {
                        next_hour(&c, &tm_usec);
                        continue;
                }
                c.tm_min = v;
                if (r > 0)
                        clear_below(&c, &tm_usec, &Tm::tm_sec);
                if (r = tm_within_bounds(&c, spec->utc); r <= 0) {
                        if (r < 0)
                                next_hour(&c, &tm_usec);
                        continue;
                }

                // Seconds and microseconds are matched as one number, as the chain stores them: 30
                // s and 250000 give 30250000, which is split up again afterwards.
                v = c.tm_sec * static_cast<int>(USEC_PER_SEC) + tm_usec;
                r = find_matching_component(spec, spec->microsecond, &c, &v);
                if (r < 0) {
                        next_minute(&c, &tm_usec);
                        continue;
                }
                c.tm_sec = v / static_cast<int>(USEC_PER_SEC);
                tm_usec = v % static_cast<int>(USEC_PER_SEC);
                if (r = tm_within_bounds(&c, spec->utc); r <= 0) {
                        if (r < 0)
                                next_minute(&c, &tm_usec);
                        else
                                tm_usec = 0; // the step ran past the minute: its fraction went with it
                        continue;
                }

                *tm = c;
                *usec = tm_usec;
                return 0;
        }

        OwnedStr s;
        (void) calendar_spec_to_string(spec, s.put());
        // The text is for the log only, so failing to build it is tolerated.
        log_warning("Infinite loop in calendar calculation: %s", s ? s.get() : "n/a");
        return -EDEADLK;
}

// Lies in memory shared with the forked child, so it holds plain values and no pointers.
struct SpecNextResult {
        usec_t next;
        int return_value;
};

} // namespace

// Calculates in UTC or in the time zone the process has set; spec->timezone is not looked at here,
// which is left to calendar_spec_next_usec.
int calendar_spec_next_usec_impl(const CalendarSpec *spec, usec_t after, usec_t *ret) {
        if (after > CALENDAR_AFTER_MAX)
                return -EINVAL;

        // The result must be later than after, so the search starts one microsecond on. The check
        // above also keeps this sum from wrapping.
        usec_t from = after + 1;
        struct tm tm;
        if (int r = localtime_or_gmtime_usec(from, spec->utc, &tm); r < 0)
                return r;
        // struct tm has whole seconds only, so the fraction travels separately and is added back
        // at the end.
        int tm_usec = static_cast<int>(from % USEC_PER_SEC);

        if (int r = find_next(spec, &tm, &tm_usec); r < 0)
                return r;
        usec_t t;
        if (int r = mktime_or_timegm_usec(&tm, spec->utc, &t); r < 0)
                return r;
        if (ret)
                *ret = t + static_cast<usec_t>(tm_usec);
        return 0;
}

// Another time zone can be had only by changing TZ, which affects the whole process, so that case
// is calculated in a forked child. The result comes back through a shared mapping, the child's
// errors included.
int calendar_spec_next_usec(const CalendarSpec *spec, usec_t after, usec_t *ret) {
        if (isempty(spec->timezone))
                return calendar_spec_next_usec_impl(spec, after, ret);

        void *p = mmap(nullptr, sizeof(SpecNextResult), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
                return -errno;
        auto *shared = static_cast<SpecNextResult *>(p);
        *shared = {USEC_INFINITY, -EPROTO};
        // The error stored above is what the parent finds if the child ends before writing a
        // result.
        bool unmapped = false;
        // Covers the early returns of the parent. The child leaves through _exit, which runs no
        // destructors.
        ScopeGuard unmap{[&] {
                if (!unmapped) {
                        PROTECT_ERRNO;
                        (void) munmap(p, sizeof(SpecNextResult));
                }
        }};

        pid_t pid;
        int r = safe_fork_full("(vx-calendar)", nullptr, nullptr, 0,
                               FORK_RESET_SIGNALS | FORK_CLOSE_ALL_FDS | FORK_DEATHSIG_SIGKILL, &pid);
        if (r < 0)
                return r;
        if (r == 0) {
                // The leading colon tells the C library that a time zone name follows and not a
                // rule in POSIX notation.
                OwnedStr colon_tz{strjoin(":", spec->timezone)};
                if (!colon_tz || setenv("TZ", colon_tz.get(), 1) < 0) {
                        shared->return_value = colon_tz ? -errno : -ENOMEM;
                        _exit(EXIT_FAILURE);
                }
                tzset();
                // An error of the calculation travels in return_value, so the child still exits
                // successfully.
                shared->return_value = calendar_spec_next_usec_impl(spec, after, &shared->next);
                _exit(EXIT_SUCCESS);
        }

        // Waiting here rather than in the fork helper keeps the child's own error: a failed child has
        // stored it in the record before exiting non-zero.
        r = wait_for_terminate_and_check("(vx-calendar)", pid, static_cast<WaitFlags>(0));
        // Copied out because the mapping goes away before the result is used.
        SpecNextResult result = *shared;
        // Set before the call, so that the guard does not unmap a second time, even if munmap
        // fails.
        unmapped = true;
        if (munmap(p, sizeof(SpecNextResult)) < 0)
                return -errno;
        if (r < 0)
                return r;
        // A child that failed to set TZ has stored the reason. If it left none, the preset -EPROTO
        // is returned.
        if (r > 0)
                return result.return_value < 0 ? result.return_value : -EPROTO;
        if (result.return_value < 0)
                return result.return_value;
        if (ret)
                *ret = result.next;
        return 0;
}
