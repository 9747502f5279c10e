// Finding and parsing a unit's file, and the parsers of the [Unit] section.
#include "load-fragment.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "condition.h"
#include "emergency-action.h"
#include "extract-word.h"
#include "fd-util.h"
#include "hostname-util.h"
#include "in-addr-prefix-util.h"
#include "job.h"
#include "list.h"
#include "log.h"
#include "manager.h"
#include "parse-util.h"
#include "reboot-util.h"
#include "selinux-util.h"
#include "set.h"
#include "stat-util.h"
#include "string-util.h"
#include "time-format.h"
#include "unit-name.h"
#include "path-util.h"
#include "unit-dependency.h"
#include "unit-file.h"
#include "unit-printf.h"
#include "strv.h"
#include "unit.h"
#include "user-util.h"

// The unit a parser works for: the table hands it in as userdata.
static Unit *parser_unit(void *userdata) {
        assert(userdata);
        return static_cast<Unit *>(userdata);
}

// The first step of the parsers that take specifiers: 1 with the expanded text in *ret, which the
// caller owns; 0 when the text cannot be expanded, which has been logged; or the out-of-memory
// error. Callers may read *ret only after 1. The parameter quote changes nothing but the message.
int expand_or_warn(const Unit *u, const char *unit, const char *filename, unsigned line, const char *text, size_t as,
                   bool quote, char **ret) {
        // AS_NAME is a marker and no length: it selects the expansion for unit names. Any other
        // value is passed on as the greatest length of the result.
        int r = as == AS_NAME ? unit_name_printf(u, text, ret) : unit_full_printf_full(u, text, as, ret);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           quote ? "Failed to resolve unit specifiers in '%s', ignoring: %m"
                                 : "Failed to resolve unit specifiers in %s, ignoring: %m",
                           text);
                return 0;
        }
        return 1;
}

// Expands the specifiers and leaves the rest to the generic string parser, which thus judges the
// final text and still sees the table's ltype.
DECLARE_CONFIG_PARSER(config_parse_unit_string_printf) {
        const Unit *u = parser_unit(userdata);
        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, rvalue, AS_TEXT, true, k.put()); r <= 0)
                return r;
        return config_parse_string(unit, filename, line, section, section_line, lvalue, ltype, k.get(), data, userdata);
}

// The table's ltype doubles as the "fatal" flag. With it set, a path that cannot be expanded must
// stop the unit rather than be ignored, which is why expand_or_warn, whose answer to that is 0, is
// not used here.
DECLARE_CONFIG_PARSER(config_parse_unit_path_printf) {
        const Unit *u = parser_unit(userdata);
        bool fatal = ltype;
        OwnedStr k;
        int r = unit_full_printf_full(u, rvalue, AS_PATH, k.put());
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, fatal ? LOG_ERR : LOG_WARNING, filename, line, r,
                           "Failed to resolve unit specifiers in '%s'%s: %m", rvalue, fatal ? "" : ", ignoring");
                // -ENOEXEC is the error that unit_load_fragment reports as a fatal one, leaving
                // the unit unable to start.
                return fatal ? -ENOEXEC : 0;
        }
        return config_parse_path(unit, filename, line, section, section_line, lvalue, ltype, k.get(), data, userdata);
}

// The line is expanded as a whole and split afterwards, so a specifier that expands to text with a
// space in it can give more than one word. config_parse_unit_path_strv_printf works the other way
// round.
DECLARE_CONFIG_PARSER(config_parse_unit_strv_printf) {
        const Unit *u = parser_unit(userdata);
        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, rvalue, AS_TEXT, true, k.put()); r <= 0)
                return r;
        return config_parse_strv(unit, filename, line, section, section_line, lvalue, ltype, k.get(), data, userdata);
}

// Fields are taken one by one: those before a bad one stay.
DECLARE_CONFIG_PARSER(config_parse_colon_separated_paths) {
        (void) section, (void) section_line, (void) ltype;
        const Unit *u = parser_unit(userdata);
        auto x = static_cast<char ***>(data);
        if (isempty(rvalue)) {
                *x = strv_free(*x);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                // Empty fields are handed out and not skipped. "/a::/b" gives "/a", "" and "/b";
                // the empty one is no absolute path, so reading stops there and the list gains
                // just "/a".
                int r = extract_first_word(&p, word.put(), ":", EXTRACT_EMPTY_FIELDS);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to extract first word, ignoring: %s",
                                   rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                // A field that cannot be expanded ends the line, unlike in config_parse_unit_deps,
                // where only the word itself is lost.
                if (r = expand_or_warn(u, unit, filename, line, word.get(), AS_PATH, true, k.put()); r <= 0)
                        return r;
                if (path_simplify_and_warn(k.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                        return 0;
                // Ownership goes with the call, so nothing here frees the string if the append
                // fails.
                if (strv_consume(x, k.release()) < 0)
                        return log_oom();
        }
}

// Moves a path from /var/run/ to /run/: 1 when it was replaced, 0 when it did not apply, negative
// when out of memory. The string in *path must come from malloc(), as it is freed when replaced,
// and callers must not hold on to the old pointer.
int patch_var_run(const char *unit, const char *filename, unsigned line, const char *lvalue, char **path) {
        assert(path && *path);
        // Gives what follows the prefix: "/var/run/foo/x.sock" leaves "foo/x.sock", which the join
        // turns into "/run/foo/x.sock". A path like "/var/running/x" does not match.
        const char *e = path_startswith(*path, "/var/run/");
        if (!e)
                return 0;
        // The new path is complete before the old one is touched, so running out of memory leaves
        // *path as it was.
        OwnedStr z{path_join("/run/", e)};
        if (!z)
                return log_oom();
        // Must come before the free below, as the message shows the old path next to the new one.
        log_syntax(unit, LOG_NOTICE, filename, line, 0,
                   "%s= references a path below legacy directory /var/run/, updating %s → %s; please update the "
                   "unit file accordingly.",
                   lvalue, *path, z.get());
        free(*path);
        *path = z.release();
        return 1;
}

// Words are taken one by one: those before a bad one stay.
DECLARE_CONFIG_PARSER(config_parse_unit_path_strv_printf) {
        (void) section, (void) section_line, (void) ltype;
        const Unit *u = parser_unit(userdata);
        auto x = static_cast<char ***>(data);
        if (isempty(rvalue)) {
                *x = strv_free(*x);
                return 0;
        }
        for (const char *p = rvalue;;) {
                OwnedStr word, k;
                // Quotes let a path hold spaces. As the split comes before the expansion, a
                // specifier that expands to text with a space still gives one path.
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                if (r == 0)
                        return 0;
                if (r = expand_or_warn(u, unit, filename, line, word.get(), AS_PATH, true, k.put()); r <= 0)
                        return r;
                // The path is checked in its expanded form; one that fails ends the line, and the
                // paths added before it remain in the list.
                if (path_simplify_and_warn(k.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                        return 0;
                if (strv_consume(x, k.release()) < 0)
                        return log_oom();
        }
}

// A name that cannot be resolved or is not valid is fatal: running as another user than asked is worse
// than not running.
DECLARE_CONFIG_PARSER(config_parse_user_group_compat) {
        (void) section, (void) section_line, (void) ltype;
        const Unit *u = parser_unit(userdata);
        auto user = static_cast<char **>(data);
        if (isempty(rvalue)) {
                free_and_clear(*user);
                return 0;
        }
        OwnedStr k;
        // Expanded without expand_or_warn, because a failure has to become -ENOEXEC here and not
        // an ignored line.
        if (int r = unit_full_printf_full(u, rvalue, AS_TEXT, k.put()); r < 0) {
                if (r == -ENOMEM)
                        return log_oom();
                log_syntax(unit, LOG_ERR, filename, line, r, "Failed to resolve unit specifiers in %s: %m", rvalue);
                return -ENOEXEC;
        }
        // Checked after the expansion. The flags admit a numeric ID such as 1000 as well as a
        // name.
        if (!valid_user_group_name(k.get(), VALID_USER_RELAX | VALID_USER_WARN | VALID_USER_ALLOW_NUMERIC)) {
                log_syntax(unit, LOG_ERR, filename, line, 0, "Invalid user/group name or numeric ID: %s", k.get());
                return -ENOEXEC;
        }
        // User and group keys share this parser, and the notice is meant for the user keys alone,
        // hence the look at the key's name. It is only a notice: the value is stored all the same.
        if (strstr(lvalue, "User") && streq(k.get(), NOBODY_USER_NAME))
                log_struct(LOG_NOTICE,
                           LOG_MESSAGE("%s:%u: Special user %s configured, this is not safe!", filename, line, k.get()),
                           LOG_MESSAGE_ID("b480325f9c394a7b802c231e51a2752c"), "%s%s", u->manager->unit_log_field_name,
                           unit, "OFFENDING_USER=%s", k.get(), "CONFIG_FILE=%s", filename, "CONFIG_LINE=%u", line);
        // Replaced only after every check, so the fatal returns above leave the earlier name in
        // the field.
        free(*user);
        *user = k.release();
        return 1;
}

// Tells whether the instance part of a name with specifiers is built from the unit's own instance
// or name plus something more. Such a dependency names a longer instance each time it is expanded.
// In "foo@%i-x.service" the part is "%i-x" and the "i" after the percent sign gives true;
// "foo@%n.service" is true as well, since the full name contains the instance.
bool contains_instance_specifier_superset(const char *s) {
        assert(s);
        const char *p = strchr(s, '@');
        if (!p)
                return false;
        p++;
        const char *dot = strrchr(p, '.');
        size_t n = dot ? static_cast<size_t>(dot - p) : strlen(p);
        // "%i" alone names the same instance again, which is harmless.
        if (n == 2 && memcmp(p, "%i", 2) == 0)
                return false;

        // True while a percent sign waits for its letter. A second one cancels it, so in "%%i" the
        // "i" is plain text and the answer is false.
        bool percent = false;
        for (size_t i = 0; i < n; i++) {
                if (p[i] == '%')
                        percent = !percent;
                else if (percent) {
                        if (strchr("inN", p[i]))
                                return true;
                        // Some other specifier letter: the sequence ends here and the scan goes on
                        // with plain text.
                        percent = false;
                }
        }
        return false;
}

// Guards against a template that depends on ever new instances of itself: with "foo@%i-x.service"
// in its file, foo@a would need foo@a-x, that one foo@a-x-x, and so on without end. Gives 1 when
// this is likely, 0 when not and a negative error when the file lookup fails. Here name is the
// expanded form and format the text as written.
int unit_is_likely_recursive_template_dependency(Unit *u, const char *name, const char *format) {
        assert(u);
        assert(name);
        assert(format);

        // The cheap tests come first: only another instance of the same prefix and unit type can
        // recurse, and other names are let through without a file lookup.
        if (!unit_name_is_valid(name, UNIT_NAME_INSTANCE) || !unit_name_prefix_equal(u->id, name) ||
            unit_name_to_type(name) != u->type)
                return 0;

        Manager *m = u->manager;
        const char *fragment = nullptr;
        if (int r = unit_file_find_fragment(m->unit_file_ids, m->unit_file_names, name, &fragment, nullptr); r < 0)
                return r;
        // A single instance may have a unit file of its own, which need not repeat the dependency.
        // Only a name that leads back to this unit's file can go on for ever.
        if (!fragment || !u->fragment_path || path_compare(fragment, u->fragment_path) != 0)
                return 0;
        // The text as written is tested, because the expanded name no longer shows which part came
        // from a specifier.
        return contains_instance_specifier_superset(format);
}

// Takes each word through the split, the expansion, the recursion test and the adding of the
// dependency whose kind is in ltype. The dependencies go into the unit itself and not through
// data. An empty value has no words, so it changes nothing and is no reset.
DECLARE_CONFIG_PARSER(config_parse_unit_deps) {
        (void) section;
        (void) section_line;
        (void) lvalue;
        (void) data;
        Unit *u = parser_unit(userdata);
        auto d = static_cast<UnitDependency>(ltype);

        // Backslashes and quotes are part of the names: a unit name may hold both escaped.
        for (const char *p = rvalue;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_PLAIN_BACKSLASH);
                if (r == 0)
                        return 0;
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                OwnedStr k;
                r = expand_or_warn(u, unit, filename, line, word.get(), AS_NAME, true, k.put());
                if (r < 0)
                        return r;
                // A word that cannot be expanded costs only itself; the others on the line are
                // still added.
                if (r == 0)
                        continue;
                r = unit_is_likely_recursive_template_dependency(u, k.get(), word.get());
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to determine if '%s' is a recursive dependency, ignoring: %m", k.get());
                        continue;
                }
                // Logged at debug level only, and the unit loads without this one dependency.
                if (r > 0) {
                        log_syntax(unit, LOG_DEBUG, filename, line, 0,
                                   "Dropping dependency %s=%s that likely leads to infinite recursion.",
                                   unit_dependency_to_string(d), word.get());
                        continue;
                }
                r = unit_add_dependency_by_name(u, d, k.get(), true, UNIT_DEPENDENCY_FILE);
                if (r == -ENOMEM)
                        return log_oom();
                // A dependency that cannot be added does not fail the file, so the unit may load
                // with fewer of them than are written.
                if (r < 0)
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to add dependency on %s, ignoring: %m",
                                   k.get());
        }
}

// The table already gives the replacing dependency in ltype, so after the warning the line can be
// parsed as if the new key had been written.
DECLARE_CONFIG_PARSER(config_parse_obsolete_unit_deps) {
        log_syntax(unit, LOG_WARNING, filename, line, 0,
                   "Unit dependency type %s= is obsolete, replacing by %s=, please update your unit file", lvalue,
                   unit_dependency_to_string(static_cast<UnitDependency>(ltype)));
        return config_parse_unit_deps(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data,
                                      userdata);
}

DECLARE_CONFIG_PARSER(config_parse_documentation) {
        auto list = static_cast<char ***>(data);
        assert(list);
        if (isempty(rvalue)) {
                *list = strv_free(*list);
                return 0;
        }
        // The new words join the earlier ones in the same list, so the filter below goes over all
        // of them again; those that passed before pass once more.
        int r = config_parse_unit_strv_printf(unit, filename, line, section, section_line, lvalue, ltype, rvalue, data,
                                              userdata);
        if (r < 0)
                return r;

        // Filtered in place, keeping the order of what is left.
        char **kept = *list;
        // kept marks the next free slot and never gets ahead of i. With "a", a bad entry and "b",
        // the bad one is freed, "b" moves to slot 1 and the terminator goes to slot 2.
        for (char **i = *list; i && *i; i++) {
                if (documentation_url_is_valid(*i))
                        *kept++ = *i;
                else {
                        log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid URL, ignoring: %s", *i);
                        free(*i);
                }
        }
        // Null when there is no list at all, and then there is nothing to terminate.
        if (kept)
                *kept = nullptr;
        return 0;
}

// Both condition parsers: "|" makes a triggering clause, "!" after it a negated one; the string form
// lets whitespace follow either mark.
static int parse_condition(const Unit *u, const char *unit, const char *filename, unsigned line, const char *lvalue,
                           int ltype, const char *rvalue, void *data, bool is_path) {
        auto list = static_cast<Condition **>(data);
        assert(list);

        // Empties the whole list behind data, so it also drops conditions that other keys have put
        // there.
        if (isempty(rvalue)) {
                *list = condition_free_list(*list);
                return 0;
        }

        const char *p = rvalue;
        // The marks are read in this order only. "|!x" gives a negated triggering clause on "x",
        // while "!|x" is a negated one whose parameter is "|x".
        bool trigger = *p == '|';
        if (trigger) {
                p++;
                if (!is_path)
                        p += strspn(p, WHITESPACE);
        }
        bool negate = *p == '!';
        if (negate) {
                p++;
                if (!is_path)
                        p += strspn(p, WHITESPACE);
        }

        OwnedStr parameter;
        // The expansion starts behind the marks, so they are taken from the written text and never
        // from what a specifier expands to.
        if (int r = expand_or_warn(u, unit, filename, line, p, is_path ? AS_PATH : AS_TEXT, !is_path, parameter.put());
            r <= 0)
                return r;
        // Whitespace after a mark was not skipped for a path, so "| /etc" leaves " /etc", which is
        // not absolute and is ignored.
        if (is_path && path_simplify_and_warn(parameter.get(), PATH_CHECK_ABSOLUTE, unit, filename, line, lvalue) < 0)
                return 0;

        Condition *c = condition_new(static_cast<ConditionType>(ltype), parameter.get(), trigger, negate);
        if (!c)
                return log_oom();
        // Goes to the head, so the list runs opposite to the order of the lines.
        list_prepend(list, c);
        return 1;
}

DECLARE_CONFIG_PARSER(config_parse_unit_condition_path) {
        (void) section;
        (void) section_line;
        // The last argument selects the path rules: the length limit of a path, no whitespace
        // after the marks and the test for an absolute path.
        return parse_condition(parser_unit(userdata), unit, filename, line, lvalue, ltype, rvalue, data, true);
}

DECLARE_CONFIG_PARSER(config_parse_unit_condition_string) {
        (void) section;
        (void) section_line;
        return parse_condition(parser_unit(userdata), unit, filename, line, lvalue, ltype, rvalue, data, false);
}

// The mode is stored as an int. The template's type has to match the field, as data does not carry
// one.
DECLARE_CONFIG_PARSER(config_parse_job_mode) {
        (void) section;
        (void) section_line;
        (void) ltype;
        (void) userdata;
        return config_parse_name_table<int, job_mode_from_string>(unit, filename, line, lvalue, rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_collect_mode) {
        (void) section;
        (void) section_line;
        (void) ltype;
        (void) userdata;
        return config_parse_name_table<CollectMode, collect_mode_from_string>(unit, filename, line, lvalue, rvalue,
                                                                              data);
}

// Adds mount dependencies for each path on the line. They go into the unit, not through data, and
// an empty value adds nothing and resets nothing.
DECLARE_CONFIG_PARSER(config_parse_unit_mounts_for) {
        (void) section;
        (void) section_line;
        (void) ltype;
        (void) data;
        Unit *u = parser_unit(userdata);
        // The kind of dependency comes from the key's name and not from ltype, so the table may
        // route here only keys that this lookup knows; another one would fail the assertion.
        UnitMountDependencyType type = unit_mount_dependency_type_from_string(lvalue);
        assert(type >= 0);

        for (const char *p = rvalue;;) {
                OwnedStr word;
                // Quotes are taken off, so a path may hold spaces. Unit names, in
                // config_parse_unit_deps, are split without that.
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == 0)
                        return 0;
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_syntax(unit, LOG_WARNING, filename, line, r, "Invalid syntax, ignoring: %s", rvalue);
                        return 0;
                }
                OwnedStr k;
                r = expand_or_warn(u, unit, filename, line, word.get(), AS_PATH, true, k.put());
                if (r < 0)
                        return r;
                // The word has been logged as ignored; the paths after it are still taken.
                if (r == 0)
                        continue;
                // Brought into its simplest form in place, so the absolute test and the dependency
                // both work on that form.
                path_simplify(k.get());
                if (!path_is_absolute(k.get()))
                        continue;
                r = unit_add_mounts_for(u, k.get(), UNIT_DEPENDENCY_FILE, type);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        log_syntax(unit, LOG_WARNING, filename, line, r,
                                   "Failed to add requested mount '%s', ignoring: %m", k.get());
        }
}

// Loads the named slice while the unit's own file is still being parsed, because the assignment
// needs the unit object and not just its name. If that fails, the unit keeps the slice it had.
DECLARE_CONFIG_PARSER(config_parse_unit_slice) {
        (void) section;
        (void) section_line;
        (void) lvalue;
        (void) ltype;
        (void) data;
        Unit *u = parser_unit(userdata);

        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, rvalue, AS_NAME, false, k.put()); r <= 0)
                return r;

        vx_bus_error error = {};
        // Frees the bus error on every return, after the message has read it.
        BusErrorGuard error_guard{&error};
        Unit *slice = nullptr;
        // An empty value is no reset: it names no unit, and loading it fails like any bad name.
        int r = manager_load_unit(u->manager, k.get(), nullptr, &error, &slice);
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to load slice unit %s, ignoring: %s", k.get(),
                           bus_error_message(&error, r));
                return 0;
        }
        r = unit_set_slice(u, slice);
        // The slice was loaded but cannot be used for this unit. That is logged and the file goes
        // on, so the unit still loads.
        if (r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to assign slice %s to unit %s, ignoring: %m",
                           slice->id, u->id);
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_job_timeout_sec) {
        (void) section;
        (void) section_line;
        (void) lvalue;
        (void) ltype;
        (void) data;
        Unit *u = parser_unit(userdata);
        usec_t usec;
        // Parsed into a local variable first: a bad value must not disturb either of the two
        // time-outs set below.
        if (int r = parse_sec_fix_0(rvalue, &usec); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse JobTimeoutSec= parameter, ignoring: %s", rvalue);
                return 0;
        }
        // An explicit JobRunningTimeoutSec= keeps its value, whatever comes after it.
        u->job_timeout = usec;
        // With JobTimeoutSec=60 alone both fields become 60 s. With JobRunningTimeoutSec=10 as
        // well, the running time-out is 10 s whichever line comes first: either the flag keeps it
        // here, or the later line overwrites the 60.
        if (!u->job_running_timeout_set)
                u->job_running_timeout = usec;
        return 1;
}

DECLARE_CONFIG_PARSER(config_parse_job_running_timeout_sec) {
        (void) section;
        (void) section_line;
        (void) lvalue;
        (void) ltype;
        (void) data;
        Unit *u = parser_unit(userdata);
        usec_t usec;
        if (int r = parse_sec_fix_0(rvalue, &usec); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r,
                           "Failed to parse JobRunningTimeoutSec= parameter, ignoring: %s", rvalue);
                return 0;
        }
        u->job_running_timeout = usec;
        // Raised only after a good value, so a bad JobRunningTimeoutSec= line does not keep
        // JobTimeoutSec= from setting the field.
        u->job_running_timeout_set = true;
        return 1;
}

// The boolean form of a job mode: yes is stored as JOB_ISOLATE and no as JOB_REPLACE. A "no"
// therefore writes a mode as well and overrides what the field held before.
DECLARE_CONFIG_PARSER(config_parse_job_mode_isolate) {
        (void) section;
        (void) section_line;
        (void) ltype;
        (void) userdata;
        auto mode = static_cast<int *>(data);
        int r = parse_boolean(rvalue);
        if (r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse boolean, ignoring: %s", rvalue);
                return 0;
        }
        // Comes after the parse, so a line with a bad value gets the parse warning alone.
        log_notice("%s is deprecated. Please use OnFailureJobMode= instead", lvalue);
        *mode = r ? JOB_ISOLATE : JOB_REPLACE;
        return 0;
}

// Without a unit name the caller is the manager's own configuration, which gives its scope in ltype.
DECLARE_CONFIG_PARSER(config_parse_emergency_action) {
        (void) section;
        (void) section_line;
        auto action = static_cast<EmergencyAction *>(data);
        assert(action);
        // userdata is cast to a unit only when there is a unit name; for the manager's own
        // configuration it must not be taken for one.
        RuntimeScope scope = unit ? parser_unit(userdata)->manager->scope : static_cast<RuntimeScope>(ltype);

        int r = parse_emergency_action(rvalue, scope, action);
        // The action exists but is not to be had in this scope, which deserves a message other
        // than the one for an unknown word.
        if (r == -EOPNOTSUPP)
                log_syntax(unit, LOG_WARNING, filename, line, r, "%s= specified as %s mode action, ignoring: %s",
                           lvalue, runtime_scope_to_string(scope), rvalue);
        else if (r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s=, ignoring: %s", lvalue, rvalue);
        // Returned for every outcome, so a bad action never fails the file.
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_reboot_parameter) {
        (void) ltype;
        const Unit *u = parser_unit(userdata);
        OwnedStr k;
        if (int r = expand_or_warn(u, unit, filename, line, rvalue, AS_TEXT, true, k.put()); r <= 0)
                return r;
        // The expanded text is what gets checked, as a specifier may bring in what the written
        // value does not show.
        if (!reboot_parameter_is_valid(k.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid reboot parameter '%s', ignoring.", k.get());
                return 0;
        }
        // The generic parser is given 0 in place of this key's own ltype.
        return config_parse_string(unit, filename, line, section, section_line, lvalue, 0, k.get(), data, userdata);
}

// The status is an int so that -1, which no process can exit with, may stand for "not set".
DECLARE_CONFIG_PARSER(config_parse_exit_status) {
        (void) section;
        (void) section_line;
        (void) lvalue;
        (void) ltype;
        (void) userdata;
        auto status = static_cast<int *>(data);
        assert(status);
        if (isempty(rvalue)) {
                *status = -1;
                return 0;
        }
        uint8_t v;
        // The 8-bit target limits the value to 0 to 255, so 256 is refused. The base is fixed at
        // 10: "010" means ten and not eight.
        if (int r = safe_atou8_full(rvalue, 10, &v); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse exit status '%s', ignoring: %m",
                           rvalue);
                return 0;
        }
        *status = v;
        return 0;
}

// Folds the units of the other names into u, making preferred (when set) its main name. A name whose
// unit cannot be folded into u gets u folded into it instead, and the rest of the names follow there.
static int merge_by_names(Unit *u, Set *names, const char *preferred) {
        for (;;) {
                // The name leaves the set and is owned here, so the set shrinks with every round
                // and no name is handled twice, not even across the recursion below.
                OwnedStr name{static_cast<char *>(set_steal_first(names))};
                if (!name)
                        return 0;
                if (int r = unit_merge_by_name(u, name.get()); r < 0) {
                        // The merge may have failed because another unit already holds the name.
                        // If there is no such unit, the failure has some other cause and is
                        // returned.
                        Unit *other = manager_get_unit(u->manager, name.get());
                        if (!other)
                                return r;
                        if (r = unit_merge(other, u); r < 0)
                                return r;
                        // From here on the other unit is the one that lives on, so nothing more
                        // may be done with u. It keeps its own main name, hence no preferred one
                        // is passed.
                        return merge_by_names(other, names, nullptr);
                }
                // The name can be chosen only after it has been merged into u. The result is
                // ignored: at worst the unit keeps the main name it had.
                if (preferred && streq(preferred, name.get()))
                        (void) unit_choose_id(u, name.get());
        }
}

// The fragment's label, for the bus access checks; none without SELinux or when it cannot be read.
static int record_access_label(Unit *u, FILE *f, const char *fragment) {
        OwnedStr label;
        if (mac_selinux_use()) {
                char *con = nullptr;
                // Read through the open descriptor and not the path, so the label belongs to the
                // very file that is parsed, even if the path has been replaced meanwhile.
                if (fgetfilecon_raw(fileno(f), &con) < 0)
                        log_unit_warning_errno(u, errno, "Failed to read SELinux context of '%s', ignoring: %m",
                                               fragment);
                else {
                        // libselinux allocates the label and wants it back through freecon(). The
                        // copy makes it a plain string that free() can release later.
                        label.reset(strdup(con));
                        freecon(con);
                        if (!label)
                                return -ENOMEM;
                }
        }
        // Done also when no label was found, so one from an earlier load does not linger.
        free(u->access_selinux_context);
        u->access_selinux_context = label.release();
        return 0;
}

// The main name a fragment gives its unit: its file name, a template taking the unit's instance.
static int preferred_name(Unit *u, const char *fragment, char **ret) {
        OwnedStr name;
        if (int r = path_extract_filename(fragment, name.put()); r < 0)
                return log_debug_errno(r, "Failed to extract filename from fragment '%s': %m", fragment);
        if (unit_name_is_valid(name.get(), UNIT_NAME_TEMPLATE)) {
                OwnedStr id;
                if (int r = unit_name_replace_instance_full(name.get(), u->instance, false, id.put()); r < 0)
                        return log_debug_errno(r, "Failed to build id (%s + %s): %m", name.get(), u->instance);
                name = std::move(id);
        }
        *ret = TAKE_PTR(name);
        return 0;
}

// Finds the unit's file, parses it and then folds the file's other names into the unit. When there
// is no file the load state stays UNIT_STUB, which tells the caller that nothing was loaded. The
// merge comes last and may fold u into another unit, so a caller must not assume afterwards that u
// is still the unit in charge.
int unit_load_fragment(Unit *u) {
        assert(u);
        assert(u->load_state == UNIT_STUB);
        assert(u->id);

        // A transient unit is not looked up on disk: it counts as loaded at once and has no file
        // label.
        if (u->transient) {
                free(u->access_selinux_context);
                u->access_selinux_context = nullptr;
                u->load_state = UNIT_LOADED;
                return 0;
        }

        Manager *m = u->manager;
        // The rebuild looks at the directories itself: only a pass that has seen them skips it.
        if (!manager_unit_dirs_seen_in_pass(m)) {
                if (int r = unit_file_build_name_map(&m->lookup_paths, &m->unit_dirs_timestamp_hash, &m->unit_file_ids,
                                                     &m->unit_file_names, &m->unit_file_paths);
                    r < 0)
                        return log_error_errno(r, "Failed to rebuild name map: %m");
                // Noted only after the rebuild has succeeded, so a failed one is tried again for
                // the next unit.
                manager_unit_dirs_seen(m);
        }

        // Borrowed from the lookup and never freed here; the unit gets a copy of its own below.
        const char *fragment = nullptr;
        Owned<Set, set_free> names;
        // -ENOENT is no failure: fragment stays null, and the next test deals with a unit that has
        // no file.
        if (int r = unit_file_find_fragment(m->unit_file_ids, m->unit_file_names, u->id, &fragment, names.put());
            r < 0 && r != -ENOENT)
                return r;
        if (!fragment)
                return merge_by_names(u, names.get(), u->id);

        // One open serves the masking test, the label, the modification time and the parse.
        OwnedFile f{fopen(fragment, "re")};
        if (!f)
                return log_unit_notice_errno(u, errno, "Failed to open %s: %m", fragment);
        // The parser reads whole blocks itself: a stdio buffer would only cost its own fstat() and a copy.
        (void) setvbuf(f.get(), nullptr, _IONBF, 0);
        struct stat st;
        if (fstat(fileno(f.get()), &st) < 0)
                return -errno;
        // The name map's path: a linked unit file is known by its link, never by where it points.
        if (free_and_strdup(&u->fragment_path, fragment) < 0)
                return -ENOMEM;

        // An empty file, or a link to /dev/null, masks the unit. A perpetual unit cannot be masked
        // and counts as loaded without settings. Neither case has anything to parse, so the
        // modification time and the label are cleared.
        if (null_or_empty(&st)) {
                u->load_state = u->perpetual ? UNIT_LOADED : UNIT_MASKED;
                u->fragment_mtime = 0;
                free(u->access_selinux_context);
                u->access_selinux_context = nullptr;
        } else {
                if (int r = record_access_label(u, f.get(), fragment); r < 0)
                        return r;
                // Loaded before the parse, so that a fatal directive leaves a bad setting, not a missing file.
                u->load_state = UNIT_LOADED;
                u->fragment_mtime = timespec_load(&st.st_mtim);
                // The unit is passed as userdata, which is how parser_unit gets it back in each
                // parser. The section list comes from the unit's type, so a file is read against
                // the sections that its type allows.
                int r = config_parse_stream(u->id, fragment, f.get(), &st, UNIT_VTABLE(u)->sections,
                                            config_item_perf_lookup, config_perf_table(load_fragment_gperf_lookup),
                                            ConfigParseFlags(0), u);
                // A parser such as config_parse_user_group_compat has found a value the unit must
                // not run without. This only adds a message; the error itself is returned by the
                // next test, like any other.
                if (r == -ENOEXEC)
                        log_unit_notice_errno(u, r, "Unit configuration has fatal error, unit will not be started.");
                if (r < 0)
                        return r;
        }
        // Closed here, so that the descriptor is not held open during the merges.
        f.reset();

        OwnedStr preferred;
        if (int r = preferred_name(u, fragment, preferred.put()); r < 0)
                return r;
        // When a unit was asked for as b.service and its file is a.service, the name a.service is
        // among those merged and becomes the main one, with b.service left as an alias.
        return merge_by_names(u, names.get(), preferred.get());
}

// Makes the named unit the one that this unit triggers. What was set is read back from the
// dependencies and not from a field, so the first good assignment wins and later ones are ignored
// with a warning.
DECLARE_CONFIG_PARSER(config_parse_trigger_unit) {
        (void) section, (void) section_line, (void) lvalue, (void) ltype, (void) data;
        assert(filename && rvalue && userdata);
        Unit *u = static_cast<Unit *>(userdata);

        if (unit_has_dependency(u, UNIT_ATOM_TRIGGERS, nullptr)) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Multiple units to trigger specified, ignoring: %s",
                           rvalue);
                return 0;
        }

        OwnedStr p;
        int r = expand_or_warn(u, unit, filename, line, rvalue, AS_NAME, false, p.put());
        if (r <= 0)
                return r;
        // Looks at the suffix alone: a name that ends in no known unit type is refused before any
        // dependency is made.
        if (unit_name_to_type(p.get()) < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Unit type not valid, ignoring: %s", rvalue);
                return 0;
        }
        // Compares with all names the unit has at this point, aliases included, and not just with
        // its main one.
        if (unit_has_name(u, p.get())) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Units cannot trigger themselves, ignoring: %s",
                           rvalue);
                return 0;
        }

        // Besides the trigger itself this orders the unit before the one it starts.
        r = unit_add_two_dependencies_by_name(u, UNIT_BEFORE, UNIT_TRIGGERS, p.get(), /* add_reference= */ true,
                                              UNIT_DEPENDENCY_FILE);
        if (r == -ENOMEM)
                return log_oom();
        // The line is lost but the file goes on; as no trigger was recorded, a later line may
        // still name one.
        if (r < 0)
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to add trigger on %s, ignoring: %m", p.get());
        return 0;
}
