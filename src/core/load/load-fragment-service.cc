// The parsers of the [Service] section: the command lines with their prefixes, the service's name
// tables and its time-outs.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "conf-parser.h"
#include "exec-command.h"
#include "extract-word.h"
#include "hashmap.h"
#include "load-fragment.h"
#include "log.h"
#include "namespace.h"
#include "path-util.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "unit-printf.h"
#include "unit.h"
#include "vexmora/vx-bus.h"

namespace {

// Turns the values of service settings into fields and command lists of the loaded service. A
// command line is cut at lone semicolons; each command loses its prefix characters, has its
// specifiers expanded, is checked, and joins the list that ltype selects. Thread-local state
// remembers where those lists end while one parse run lasts. The remaining parsers hand words to
// name-table lookups, or set time-outs and the bus name. A rejected value mostly yields a warning
// and 0, whereas a bad command without the "-" prefix yields -ENOEXEC.
Service *parser_service(void *userdata) {
        auto u = static_cast<Unit *>(userdata);
        assert(u && u->type == UNIT_SERVICE);
        // The cast relies on Unit being the first thing in a Service, and on the type check above:
        // another unit type would be read with the wrong layout.
        return reinterpret_cast<Service *>(u);
}

// Expands the specifiers of one word of a command line; a failure is refused like a failed check.
int exec_expand(const Unit *u, const char *unit, const char *filename, unsigned line, bool ignore, const char *word,
                size_t max_length, char **ret) {
        int r = unit_full_printf_full(u, word, max_length, ret);
        // Running out of memory is handled first because "-" must not turn it into an ignored
        // failure.
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0) {
                log_syntax(unit, ignore ? LOG_WARNING : LOG_ERR, filename, line, r,
                           "Failed to resolve unit specifiers in '%s'%s: %m", word, ignore ? ", ignoring" : "");
                // The result has three meanings: 1 means ret holds the expanded word, 0 means the
                // failure was logged and is ignored, negative means it is fatal. Callers therefore
                // stop on r <= 0 and return r unchanged.
                return ignore ? 0 : -ENOEXEC;
        }
        return 1;
}

// A failed check of one command: fatal unless the command may fail ("-").
int exec_refuse(const char *unit, const char *filename, unsigned line, bool ignore, const char *format,
                const char *what) {
        // LOG_WARNING goes with the result 0 and LOG_ERR with -ENOEXEC, so the log level tells
        // whether the line was fatal. The format needs two %s, first for the ", ignoring" suffix,
        // then for the quoted text.
        log_syntax(unit, ignore ? LOG_WARNING : LOG_ERR, filename, line, 0, format, ignore ? ", ignoring" : "", what);
        return ignore ? 0 : -ENOEXEC;
}

// Reads the prefix characters of word; returns where the executable begins.
const char *exec_prefix(const char *word, ExecCommandFlags *flags, bool *separate_argv0) {
        const char *f = word;
        // Each prefix counts once, in any order; the first character that no branch accepts begins
        // the executable. "-@/bin/sh" sets the ignore flag and separate_argv0 and returns
        // "/bin/sh", while "--x" returns "-x". "+", "!" and "!!" exclude each other: a second "!"
        // swaps NO_SETUID for AMBIENT_MAGIC, and a third one is left in the name.
        for (;; f++) {
                if (*f == '-' && !(*flags & EXEC_COMMAND_IGNORE_FAILURE))
                        *flags |= EXEC_COMMAND_IGNORE_FAILURE;
                else if (*f == '@' && !*separate_argv0)
                        *separate_argv0 = true;
                else if (*f == ':' && !(*flags & EXEC_COMMAND_NO_ENV_EXPAND))
                        *flags |= EXEC_COMMAND_NO_ENV_EXPAND;
                else if (*f == '+' && !(*flags & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_NO_SETUID |
                                                  EXEC_COMMAND_AMBIENT_MAGIC)))
                        *flags |= EXEC_COMMAND_FULLY_PRIVILEGED;
                else if (*f == '!' && !(*flags & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_NO_SETUID |
                                                  EXEC_COMMAND_AMBIENT_MAGIC)))
                        *flags |= EXEC_COMMAND_NO_SETUID;
                else if (*f == '!' && (*flags & EXEC_COMMAND_NO_SETUID) &&
                         !(*flags & (EXEC_COMMAND_FULLY_PRIVILEGED | EXEC_COMMAND_AMBIENT_MAGIC))) {
                        *flags &= ~EXEC_COMMAND_NO_SETUID;
                        *flags |= EXEC_COMMAND_AMBIENT_MAGIC;
                } else
                        return f;
        }
}

// The tail of each command list that the lines of the file being read appended to: a file of many
// commands then walks none of its lists more than once (config_parse_run()).
struct CommandTails {
        // Starts at 0, the number append_command() takes to mean that no run is active.
        uint64_t run = 0;
        Hashmap *tails = nullptr; // list head's address → its last command
};
// One per thread, so no locking is needed. The map borrows its pointers; the commands belong to
// their lists.
thread_local CommandTails command_tails;

// Returns the address of the map pointer, not the map, because inserting the first entry has to
// allocate the map and store it here.
Hashmap **command_tails_of_run(uint64_t run) {
        if (command_tails.run != run) {
                // Tails of an earlier run may point at commands freed since, so a new run number
                // drops the whole map before anything is looked up. The commands themselves are
                // not freed with it.
                command_tails.tails = hashmap_free(command_tails.tails);
                command_tails.run = run;
        }
        return &command_tails.tails;
}

// Takes ownership of c and puts it at the end of *list, directly behind the remembered tail when
// there is one.
void append_command(ExecCommand **list, ExecCommand *c) {
        uint64_t run = config_parse_run();
        // Outside a run nothing says when remembered tails go stale, so the list is walked.
        if (run == 0)
                return exec_command_append_list(list, c);
        Hashmap **tails = command_tails_of_run(run);
        // An empty list has no last command, so a remembered one is not even looked up.
        auto *tail = *list ? static_cast<ExecCommand *>(hashmap_get(*tails, list)) : nullptr;
        // A tail that has a successor is no longer the end; linking c there would cut off what
        // follows, so the slower walk is taken instead.
        if (tail && !tail->next) {
                c->next = nullptr;
                c->prev = tail;
                tail->next = c;
        } else
                exec_command_append_list(list, c);
        // Without room for it, the next command walks the list.
        if (hashmap_ensure_replace(tails, &trivial_hash_ops, list, c) < 0)
                (void) hashmap_remove(*tails, list);
}

} // namespace

DECLARE_CONFIG_PARSER(config_parse_exec) {
        (void) section;
        (void) section_line;
        (void) lvalue;
        const Unit *u = static_cast<const Unit *>(userdata);
        assert(u);
        auto lists = static_cast<ExecCommand **>(data);
        // data is an array of list heads and ltype the index into it, so one parser serves several
        // settings. The address of the chosen head is also the key in the tail map.
        ExecCommand **list = &lists[ltype];

        // An empty value resets the setting: commands gathered from earlier lines are freed, and
        // the remembered tail goes with them so that the map keeps no pointer to a freed command.
        if (isempty(rvalue)) {
                *list = exec_command_free_list(*list);
                (void) hashmap_remove(*command_tails_of_run(config_parse_run()), list);
                return 0;
        }

        // One pass per command. p moves through rvalue and becomes NULL once the word reader has
        // used it up.
        for (const char *p = rvalue; p;) {
                // Kept for messages, which quote from this command onwards.
                const char *start = p;
                OwnedStr first;
                int r = extract_first_word_and_warn(&p, first.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES, unit,
                                                    filename, line, rvalue);
                if (r == -ENOMEM)
                        return log_oom();
                // Zero means no words are left, as after a trailing ";". A first word that cannot
                // be read ends the line too, but commands already appended stay in the list.
                if (r <= 0)
                        return 0;
                // A semicolon where a command should begin is an empty command and is skipped, as
                // the second one in "/bin/a ; ; /bin/b".
                if (streq(first.get(), ";"))
                        continue;

                ExecCommandFlags flags{};
                bool separate_argv0 = false;
                // Prefixes are read before expansion, so a character that a specifier produces
                // never counts as one.
                const char *raw_exe = exec_prefix(first.get(), &flags, &separate_argv0);
                bool ignore = flags & EXEC_COMMAND_IGNORE_FAILURE;
                OwnedStr expanded;
                // PATH_MAX counts the terminating NUL, hence one less for the text.
                if (r = exec_expand(u, unit, filename, line, ignore, raw_exe, PATH_MAX - 1, expanded.put()); r <= 0)
                        return r;
                const char *exe = expanded.get();

                // Reached by a word of prefixes alone, such as "-", or by specifiers that expand
                // to nothing.
                if (isempty(exe))
                        return exec_refuse(unit, filename, line, ignore, "Empty path in command line%s: %s", start);
                if (!string_is_safe(exe))
                        return exec_refuse(unit, filename, line, ignore,
                                           "Executable path contains special characters%s: %s", exe);
                if (path_implies_directory(exe))
                        return exec_refuse(unit, filename, line, ignore, "Executable path specifies a directory%s: %s",
                                           exe);
                // A bare name is looked up along the executor's search path when the command runs.
                if (path_is_absolute(exe) ? !path_is_valid_full(exe, /* accept_dot_dot= */ true)
                                          : !filename_is_valid(exe))
                        return exec_refuse(unit, filename, line, ignore,
                                           "Neither a valid executable name nor an absolute path%s: %s", exe);

                OwnedStrv argv;
                size_t n_argv = 0; // carried along: a line of many arguments costs linear time
                // Normally the executable is also argv[0]. With "@" the array starts empty and the
                // next word takes that place: "@/bin/sh -sh -c x" runs /bin/sh with the arguments
                // "-sh", "-c", "x".
                if (!separate_argv0 && strv_extend_with_size(inout(argv), &n_argv, exe) < 0)
                        return log_oom();
                bool more = false;
                // The word reader leaves p NULL at the end of the value.
                while (p) {
                        p += strspn(p, WHITESPACE);
                        // Tested on the raw text, before unquoting, so only a bare ";" followed by
                        // whitespace or the end separates commands. In "a;b", ";x" or a quoted ";"
                        // it stays part of an argument.
                        if (p[0] == ';' && (p[1] == 0 || strchr(WHITESPACE, p[1]))) {
                                more = true;
                                p++;
                                p += strspn(p, WHITESPACE); // the next command's messages quote it from its first word
                                break;
                        }
                        const char *arg = nullptr;
                        OwnedStr word;
                        // An escaped semicolon standing alone becomes the argument ";". It has to
                        // be caught before the word reader, which would process the backslash
                        // itself.
                        if (p[0] == '\\' && p[1] == ';' && (p[2] == 0 || strchr(WHITESPACE, p[2]))) {
                                p += 2;
                                arg = ";";
                        } else {
                                r = extract_first_word_and_warn(&p, word.put(), nullptr,
                                                                EXTRACT_UNQUOTE | EXTRACT_C_ESCAPES, unit, filename,
                                                                line, rvalue);
                                if (r == -ENOMEM)
                                        return log_oom();
                                // Unlike an unreadable first word, a broken argument is fatal
                                // unless the command has "-": the command is already known and
                                // must not run with part of its arguments.
                                if (r < 0)
                                        return ignore ? 0 : -ENOEXEC;
                                if (r == 0)
                                        break;
                                // The unexpanded word moves to raw, since word is about to receive
                                // the expanded text and the input must outlive the call.
                                OwnedStr raw{TAKE_PTR(word)};
                                if (r = exec_expand(u, unit, filename, line, ignore, raw.get(), 1024 * 1024,
                                                    word.put());
                                    r <= 0)
                                        return r;
                                arg = word.get();
                        }
                        if (strv_extend_with_size(inout(argv), &n_argv, arg) < 0)
                                return log_oom();
                }
                // Only "@" without a following word gets here, as otherwise argv already holds the
                // executable.
                if (strv_isempty(argv.get()))
                        return exec_refuse(unit, filename, line, ignore,
                                           "Empty executable name or zeroeth argument%s: %s", start);

                // Zeroed memory leaves the links and all fields not set below empty. Until
                // release() the command is freed on each early return.
                OwnedExecCommand c{static_cast<ExecCommand *>(calloc(1, sizeof(ExecCommand)))};
                if (!c)
                        return log_oom();
                c->path = strdup(exe);
                if (!c->path)
                        return log_oom();
                // Runs on the copy and after argv was filled, so "/usr//bin/x" is executed as
                // "/usr/bin/x" while argv[0] keeps the spelling of the unit file.
                path_simplify_full(c->path, PathSimplifyFlags{});
                c->argv = argv.release();
                c->flags = flags;
                append_command(list, c.release());
                // Without a separator the inner loop has consumed the value, so this was the last
                // command.
                if (!more)
                        return 0;
        }
        // Reached when the value ends in a skipped semicolon, for instance when it is just ";".
        return 0;
}

DECLARE_CONFIG_PARSER(config_parse_service_type) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        // The enum type and its lookup function are template arguments; the name-table parsers
        // below differ in nothing else. The target field arrives through data, so the service
        // itself is not needed.
        return config_parse_name_table<ServiceType, service_type_from_string>(unit, filename, line, lvalue, rvalue,
                                                                              data);
}

DECLARE_CONFIG_PARSER(config_parse_service_exit_type) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return config_parse_name_table<ServiceExitType, service_exit_type_from_string>(unit, filename, line, lvalue,
                                                                                       rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_service_restart) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return config_parse_name_table<ServiceRestart, service_restart_from_string>(unit, filename, line, lvalue,
                                                                                    rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_service_restart_mode) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return config_parse_name_table<ServiceRestartMode, service_restart_mode_from_string>(unit, filename, line,
                                                                                             lvalue, rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_service_timeout_failure_mode) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return config_parse_name_table<ServiceTimeoutFailureMode, service_timeout_failure_mode_from_string>(
                unit, filename, line, lvalue, rvalue, data);
}

DECLARE_CONFIG_PARSER(config_parse_notify_access) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return config_parse_name_table<NotifyAccess, notify_access_from_string>(unit, filename, line, lvalue, rvalue,
                                                                                data);
}

DECLARE_CONFIG_PARSER(config_parse_private_pids) {
        (void) section, (void) section_line, (void) ltype, (void) userdata;
        return config_parse_name_table<PrivatePIDs, private_pids_from_string>(unit, filename, line, lvalue, rvalue,
                                                                              data);
}

// TimeoutSec= sets the stop time-out too; 0 means no time-out. A start time-out given here is kept by
// the load's completion.
DECLARE_CONFIG_PARSER(config_parse_service_timeout) {
        (void) section, (void) section_line, (void) ltype, (void) data;
        // Works on the service rather than on data because one setting may change two time-outs
        // and a flag.
        Service *s = parser_service(userdata);
        usec_t usec;
        if (int r = parse_sec_fix_0(rvalue, &usec); r < 0) {
                log_syntax(unit, LOG_WARNING, filename, line, r, "Failed to parse %s= parameter, ignoring: %s", lvalue,
                           rvalue);
                // Returns before any field is written, so an earlier valid value stays in force.
                return 0;
        }
        s->timeout_start_usec = usec;
        s->start_timeout_defined = true;
        // The setting's name decides: "TimeoutSec=30" stores 30000000 µs as both start and stop
        // time-out, any other name handled here changes the start time-out alone.
        if (streq(lvalue, "TimeoutSec"))
                s->timeout_stop_usec = usec;
        return 0;
}

// An unset abort time-out goes back to the stop time-out; a bad value leaves the flag as it was.
DECLARE_CONFIG_PARSER(config_parse_service_timeout_abort) {
        (void) data;
        Service *s = parser_service(userdata);
        int r = config_parse_timeout_abort(unit, filename, line, section, section_line, lvalue, ltype, rvalue,
                                           &s->timeout_abort_usec, userdata);
        // A result that is not negative doubles as the flag: 0 marks the abort time-out as unset,
        // a positive one as set.
        if (r >= 0)
                s->timeout_abort_set = r;
        return 0;
}

// An empty value is no bus name either, and is ignored like any other invalid one.
DECLARE_CONFIG_PARSER(config_parse_bus_name) {
        const Unit *u = static_cast<const Unit *>(userdata);
        assert(u);
        OwnedStr k;
        int r = expand_or_warn(u, unit, filename, line, rvalue, 255, false, k.put()); // the longest bus name
        // Negative is a hard error; 0 means the value was dropped and the field keeps what it had.
        if (r <= 0)
                return r;
        // Checked after expansion, because specifiers can supply part of the name. An error from
        // the check counts as invalid too.
        if (vx_bus_service_name_is_valid(k.get()) <= 0) {
                log_syntax(unit, LOG_WARNING, filename, line, 0, "Invalid bus name, ignoring: %s", k.get());
                return 0;
        }
        // Passes on the expanded name instead of rvalue, so the stored text is exactly the one
        // that was checked.
        return config_parse_string(unit, filename, line, section, section_line, lvalue, ltype, k.get(), data, userdata);
}
