// Fuzz target for the execution settings of a transient unit set over the bus: each input line is one
// property, a name, a variant signature from the list below and its values, all tab-separated. A checking
// call must change neither the context nor the unit file; the applying call that follows must end in 0,
// 1 or an error, and a bus error is only ever set with an error.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-fuzz.h"
#include "bus-message.h"
#include "exec-bus.h"
#include "log.h"
#include "manager.h"
#include "plain-schedule.h"
#include "scratch-dir.h"
#include "service.h"
#include "string-util.h"
#include "unit.h"

namespace {

// Builds a bus message from each input line and passes it to the execution setters in two passes,
// the first checking all lines and the second applying them. append_value() picks the signature
// and writes the variant, leaving arrays of structures to append_element(); a line whose message
// can't be built is skipped. set() then chooses between the command setter and the context setter.
// One Scratch, with its manager and directory, serves the whole run, while the unit is loaded and
// freed within each input.
struct Scratch {
        std::string dir;
        Manager *m = nullptr;

        Scratch() {
                dir = fuzz::make_scratch_dir("fuzz-exec-bus-set");
                const char *t = dir.c_str();
                assert_se(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m) == 0);
                // The directory has to exist by now: it becomes the manager's place for transient
                // units, which unit_make_transient() relies on later.
                assert_se(free_and_strdup(&m->lookup_paths.transient, t) >= 0);
        }
        // The manager goes first, while its directory still exists. The error_code overload keeps
        // a failed removal from throwing out of the destructor.
        ~Scratch() {
                manager_free(m);
                std::error_code ignored;
                std::filesystem::remove_all(dir, ignored);
        }
};

// The position in this list is part of the input format: a line's second field is taken modulo the
// 20 entries, so 7 and 27 both mean "aay". Reordering or adding entries changes what existing
// inputs mean.
constexpr const char *signatures[] = {"s",     "b",      "t",       "u",           "i",          "as",      "ay",
                                      "aay",   "a(sb)",  "a(ss)",   "a(say)",      "a(bs)",      "a(sasb)", "a(sasas)",
                                      "(bas)", "a(sst)", "a(ssbt)", "a(ssba(ss))", "a(sba(ss))", "(bs)"};

// The fields one element of an array of structures takes (a third one unused by the pairs).
size_t element_fields(const char *element) {
        // The result is the step from one element to the next. The nested "a(ss)" counts as one
        // field, because its whole list sits in a single field split on spaces; "(ssba(ss))"
        // therefore takes four.
        if (streq(element, "(ssbt)") || streq(element, "(ssba(ss))"))
                return 4;
        return 3;
}

// An image's partition options: "partition=options" words split on spaces.
int append_image_options(vx_bus_message *m, const char *text) {
        // The array is opened even for empty text, since the signature demands one; it is then
        // simply empty.
        if (int r = vx_bus_message_open_container(m, 'a', "(ss)"); r < 0)
                return r;
        for (const std::string &w : fuzz::split(text, ' ')) {
                if (w.empty())
                        continue;
                size_t eq = w.find('=');
                // Only the first '=' splits, so "root=a=b" gives "root" and "a=b". Without one,
                // substr() takes the whole word as the partition and the options stay empty.
                std::string partition = w.substr(0, eq), options = eq == std::string::npos ? "" : w.substr(eq + 1);
                if (int r = vx_bus_message_append(m, "(ss)", partition.c_str(), options.c_str()); r < 0)
                        return r;
        }
        return vx_bus_message_close_container(m);
}

// Base 0 also takes hexadecimal and octal, so "0x10" is 16 and "010" is 8. Text without a number
// gives 0 and values out of range are clamped. A negative number wraps when the caller casts it to
// an unsigned type: "-1" becomes the largest value.
int64_t number(const char *s) {
        return strtoll(s, nullptr, 0);
}

// One element of an array of structures, from the fields at i.
int append_element(vx_bus_message *m, const char *element, const std::vector<std::string> &fields, size_t i) {
        // The last element of a short line can ask for fields past the end, so field() has to give
        // a usable string for such an index too.
        auto value = [&](size_t k) { return fuzz::field(fields, i + k); };
        if (streq(element, "(sb)"))
                return vx_bus_message_append(m, "(sb)", value(0), static_cast<int>(number(value(1)) != 0));
        if (streq(element, "(ss)"))
                return vx_bus_message_append(m, "(ss)", value(0), value(1));
        if (streq(element, "(bs)"))
                return vx_bus_message_append(m, "(bs)", static_cast<int>(number(value(0)) != 0), value(1));
        if (streq(element, "(sst)"))
                return vx_bus_message_append(m, "(sst)", value(0), value(1), static_cast<uint64_t>(number(value(2))));
        // The arguments are variadic and matched to the signature by position, so each cast must
        // give the width its letter stands for: int for 'b', uint64_t for 't'.
        if (streq(element, "(ssbt)"))
                return vx_bus_message_append(m, "(ssbt)", value(0), value(1), static_cast<int>(number(value(2)) != 0),
                                             static_cast<uint64_t>(number(value(3))));
        if (streq(element, "(ssba(ss))") || streq(element, "(sba(ss))")) {
                // "(sba(ss))" lacks the second string, which moves the flag from field 2 to 1 and
                // the options from field 3 to 2.
                bool ext = streq(element, "(sba(ss))");
                if (int r = vx_bus_message_open_container(m, 'r', ext ? "sba(ss)" : "ssba(ss)"); r < 0)
                        return r;
                int r = ext ? vx_bus_message_append(m, "sb", value(0), static_cast<int>(number(value(1)) != 0))
                            : vx_bus_message_append(m, "ssb", value(0), value(1),
                                                    static_cast<int>(number(value(2)) != 0));
                if (r < 0)
                        return r;
                if (r = append_image_options(m, value(ext ? 2 : 3)); r < 0)
                        return r;
                return vx_bus_message_close_container(m);
        }
        // Three forms get here: "(say)", "(sasb)" and "(sasas)". The container wants its contents
        // without the parentheses, so "(sasb)", 6 characters long, is opened as "sasb".
        if (int r = vx_bus_message_open_container(m, 'r', std::string(element + 1, strlen(element) - 2).c_str()); r < 0)
                return r;
        if (int r = vx_bus_message_append(m, "s", value(0)); r < 0)
                return r;
        if (streq(element, "(say)")) {
                // The bytes are the field's text without its terminating NUL.
                if (int r = vx_bus_message_append_array(m, 'y', value(1), strlen(value(1))); r < 0)
                        return r;
        } else {
                // A command: the argument vector is split on spaces, so is the "Ex" form's flag list.
                for (size_t k : {size_t(1), size_t(2)}) {
                        // In this form field 2 is a flag, not a list; it is appended after the
                        // loop, as the signature puts it behind the array.
                        if (k == 2 && streq(element, "(sasb)"))
                                break;
                        if (int r = vx_bus_message_open_container(m, 'a', "s"); r < 0)
                                return r;
                        // Runs of spaces give empty words, which are dropped; an empty field thus
                        // becomes an empty array.
                        for (const std::string &w : fuzz::split(value(k), ' '))
                                if (!w.empty())
                                        if (int r = vx_bus_message_append(m, "s", w.c_str()); r < 0)
                                                return r;
                        if (int r = vx_bus_message_close_container(m); r < 0)
                                return r;
                }
                if (streq(element, "(sasb)"))
                        if (int r = vx_bus_message_append(m, "b", static_cast<int>(number(value(2)) != 0)); r < 0)
                                return r;
        }
        return vx_bus_message_close_container(m);
}

// Field 0 is the property's name and field 1 the signature's number, so the values start at field
// 2. What is appended must match the chosen signature exactly, down to closing every container
// opened.
int append_value(vx_bus_message *m, const std::vector<std::string> &fields) {
        // The cast comes before the modulo so that a negative number still gives a valid index:
        // "-1" wraps to 2^64 - 1, which leaves 15, "a(sst)". Text that is no number selects entry
        // 0, "s".
        const char *sig = signatures[static_cast<uint64_t>(number(fuzz::field(fields, 1))) % std::size(signatures)];
        auto value = [&](size_t i) { return fuzz::field(fields, 2 + i); };
        // The test keeps the unsigned subtraction from wrapping on a line with fewer than two
        // fields; the loops over n then add nothing.
        size_t n = fields.size() > 2 ? fields.size() - 2 : 0;
        if (int r = vx_bus_message_open_container(m, 'v', sig); r < 0)
                return r;
        int r = 0;
        switch (sig[0]) {
        case 's':
                r = vx_bus_message_append(m, "s", value(0));
                break;
        case 'b':
                r = vx_bus_message_append(m, "b", static_cast<int>(number(value(0)) != 0));
                break;
        case 't':
                r = vx_bus_message_append(m, "t", static_cast<uint64_t>(number(value(0))));
                break;
        case 'u':
                r = vx_bus_message_append(m, "u", static_cast<uint32_t>(number(value(0))));
                break;
        case 'i':
                r = vx_bus_message_append(m, "i", static_cast<int32_t>(number(value(0))));
                break;
        case '(': // a flag and a text, or a flag and a list
                if (streq(sig, "(bs)")) {
                        r = vx_bus_message_append(m, "(bs)", static_cast<int>(number(value(0)) != 0), value(1));
                        break;
                }
                // Each step runs only if the ones before succeeded, so the first error is kept and
                // returned below. The list starts at value 1, as value 0 is the flag, and the two
                // closes end the array and then the structure.
                r = vx_bus_message_open_container(m, 'r', "bas");
                if (r >= 0)
                        r = vx_bus_message_append(m, "b", static_cast<int>(number(value(0)) != 0));
                if (r >= 0)
                        r = vx_bus_message_open_container(m, 'a', "s");
                for (size_t i = 1; r >= 0 && i < n; i++)
                        r = vx_bus_message_append(m, "s", value(i));
                if (r >= 0)
                        r = vx_bus_message_close_container(m);
                if (r >= 0)
                        r = vx_bus_message_close_container(m);
                break;
        default: // the arrays
                if (streq(sig, "ay")) {
                        r = vx_bus_message_append_array(m, 'y', value(0), strlen(value(0)));
                        break;
                }
                // sig + 1 drops the leading 'a' and leaves the element type. In the structure loop
                // i counts values while append_element() wants an index into fields, hence 2 + i:
                // eight values for "a(ssbt)" make elements at fields 2 and 6.
                r = vx_bus_message_open_container(m, 'a', sig + 1);
                if (streq(sig, "as"))
                        for (size_t i = 0; r >= 0 && i < n; i++)
                                r = vx_bus_message_append(m, "s", value(i));
                else if (streq(sig, "aay"))
                        for (size_t i = 0; r >= 0 && i < n; i++)
                                r = vx_bus_message_append_array(m, 'y', value(i), strlen(value(i)));
                else
                        for (size_t i = 0; r >= 0 && i < n; i += element_fields(sig + 1))
                                r = append_element(m, sig + 1, fields, 2 + i);
                if (r >= 0)
                        r = vx_bus_message_close_container(m);
        }
        // The message is left with its containers open here, so the caller must drop it rather
        // than seal it.
        if (r < 0)
                return r;
        return vx_bus_message_close_container(m);
}

std::string dump(const ExecContext *c) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        assert_se(f);
        exec_context_dump(c, f, "");
        // Buffer and size are final only once the stream is closed, so they are read after this,
        // and the buffer is then ours to free.
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

// One call of the setter the name belongs to.
int set(Unit *u, const char *name, vx_bus_message *m, UnitWriteFlags flags, vx_bus_error *error) {
        // The two excluded names share the prefix but are path settings of the context, not
        // commands. All other "Exec" names fill the same start command list, whatever follows the
        // prefix.
        if (startswith(name, "Exec") && !streq(name, "ExecPaths") && !streq(name, "ExecSearchPath"))
                return bus_set_transient_exec_command(u, name, &SERVICE(u)->exec_command[SERVICE_EXEC_START], m,
                                                      UnitWriteFlags(flags | UNIT_PRIVATE), error);
        return bus_exec_context_set_transient_property(u, unit_get_exec_context(u), name, m, flags, error);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        // Built on the first input and kept until the process exits, so later inputs don't pay for
        // a new manager.
        static Scratch scratch;
        vx_bus *bus = fuzz::unconnected_bus();

        // A unit of its own each time, so that what one input applied never hides what the next one changes.
        Unit *u = nullptr;
        assert_se(manager_load_unit(scratch.m, "fuzz.service", nullptr, nullptr, &u) == 0);
        assert_se(unit_make_transient(u) == 0);
        ExecContext *c = unit_get_exec_context(u);

        // Every line checked first, which changes nothing (the context's dump, taken once around them all, is
        // what it was, and nothing is written); then every line applied.
        std::vector<std::string> lines =
                fuzz::split(std::string_view(reinterpret_cast<const char *>(data), size), '\n');
        std::string before = dump(c);
        // The passes can't be merged into one loop over the lines: applying a line changes the
        // context, and the dump taken before would no longer be a fair comparison for the lines
        // checked after it.
        for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                for (const std::string &line : lines) {
                        std::vector<std::string> fields = fuzz::split(line, '\t');
                        const char *name = fuzz::field(fields, 0);
                        OwnedBusMessage m;
                        assert_se(vx_bus_message_new_method_call(bus, m.put(), nullptr, "/", "io.vexmora.Fuzz",
                                                                 "Set") == 0);
                        if (append_value(m.get(), fields) < 0)
                                continue; // text that is no valid string: not a message anyone can send
                        // A message has to be sealed before it can be read. Entering the variant
                        // leaves the read position at the value itself, which is where the setters
                        // expect it.
                        assert_se(vx_bus_message_seal(m.get(), 1, 0) == 0);
                        assert_se(vx_bus_message_enter_container(m.get(), 'v', nullptr) > 0);

                        fflush(u->transient_file);
                        // Taken anew for each line, so a write during checking is caught at the
                        // line that caused it; the context is compared only after the whole pass.
                        long written = ftell(u->transient_file);
                        vx_bus_error error = {};
                        BusErrorGuard error_guard{&error};
                        int r = set(u, name, m.get(), flags, &error);
                        assert_se(r <= 1);
                        // This holds in one direction only: a setter may fail without filling in
                        // the bus error.
                        if (vx_bus_error_is_set(&error))
                                assert_se(r < 0);
                        if (flags == 0) {
                                fflush(u->transient_file);
                                assert_se(ftell(u->transient_file) == written);
                        }
                }
                if (flags == 0)
                        assert_se(dump(c) == before);
        }
        // The next input loads a unit of the same name from the same manager, so this one's file
        // and the unit itself must be gone by then; the file goes first, as that call still needs
        // the unit.
        unit_remove_transient(u);
        unit_free(u);
        return 0;
}
