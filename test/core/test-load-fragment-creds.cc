// The credential parsers: sequences of values with the tables and the configuration log they leave, and
// a unit file whose messages must never hold a credential's data.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "exec-context.h"
#include "exec-credential.h"
#include "hashmap.h"
#include "load-fragment.h"
#include "log-listeners.h"
#include "logged-units.h"
#include "manager.h"
#include "scratch-units.h"
#include "service-machine.h"
#include "cgroup-sandbox.h"
#include "set.h"
#include "string-util.h"
#include "unit.h"

namespace {

using vxtest::JournalListener;
using vxtest::JournalRecord;

// Every test starts from an a.service that is already loaded. That unit gives the specifiers their
// values in the cases below: "%N" becomes "a" and "%n" becomes "a.service".
struct CredsTest : vxtest::LoggedUnitsTest {
        CredsTest() : LoggedUnitsTest("vx-creds") {}

        void SetUp() override {
                LoggedUnitsTest::SetUp();
                put("a.service", "[Service]\nExecStart=/bin/true\n");
                // A fatal failure in SetUp makes gtest skip the test body, so the tests use u
                // without checking it again.
                u = load("a.service");
                ASSERT_NE(u, nullptr);
        }

        // One line of a.service's file "f.conf", line 7; the key picks the parser and its ltype.
        int call(const char *key, const std::string &value, ExecContext *c) const {
                // The prefix alone decides: "Set" and "Load" each cover the plain and the
                // Encrypted key, and any other key, misspelled ones included, goes to the import
                // parser.
                ConfigParserCallback parser = startswith(key, "Set")    ? config_parse_set_credential
                                              : startswith(key, "Load") ? config_parse_load_credential
                                                                        : config_parse_import_credential;
                // The plain and the Encrypted key share a parser, and ltype tells it which one it
                // has: "SetCredentialEncrypted" gives 1, "SetCredential" gives 0.
                int ltype = endswith(key, "Encrypted") ? 1 : 0;
                // The context is the data the parser fills and u is the unit it expands specifiers
                // for. The text ends at its first NUL, so a case that needs a NUL in the data
                // writes it as an escape.
                return parser("a.service", "f.conf", 7, "Service", 1, key, ltype, value.c_str(), c, u);
        }

        Unit *u = nullptr;
};

// A line and what it logs: nothing, or one warning starting with this text.
struct Step {
        // The key is handed to call(), so it selects the parser as well as appearing in the trace
        // of a failure.
        const char *key;
        std::string value;
        const char *message = nullptr;
};

// id → (bytes, encrypted) for set credentials, (source, encrypted) for load credentials.
using Entries = std::map<std::string, std::pair<std::string, bool>>;
using Imports = std::vector<std::pair<std::string, std::string>>; // glob, new name ("" for none)

// Copies the table into a sorted map, so that a comparison does not depend on the hash table's
// iteration order and the result outlives the context.
Entries set_entries(const ExecContext &c) {
        Entries e;
        // The length comes from size and not from a terminator: "foo:\x00bar" has to come back as
        // four bytes, the first of them NUL.
        for (auto *sc : hashmap_values<ExecSetCredential *>(c.set_credentials))
                e[sc->id] = {std::string(static_cast<const char *>(sc->data), sc->size), sc->encrypted};
        return e;
}

// For a line without a source, such as "LoadCredential=foo", the path holds the credential's own
// name, so the expected pair is {"foo", false} under "foo".
Entries load_entries(const ExecContext &c) {
        Entries e;
        for (auto *lc : hashmap_values<ExecLoadCredential *>(c.load_credentials))
                e[lc->id] = {lc->path, lc->encrypted};
        return e;
}

// Stays a vector, because the order in which the globs were given is part of what is checked.
Imports import_entries(const ExecContext &c) {
        Imports v;
        // A missing new name is a null pointer, which must not reach a std::string, so it becomes
        // "". Glob and new name together make an entry: "a*" and "a*:b" are both kept, while a
        // second "a*" adds nothing.
        for (auto *ic : ordered_set_items<ExecImportCredential *>(c.import_credentials))
                v.emplace_back(ic->glob, ic->rename ?: "");
        return v;
}

// With 256 characters the name already fails while its specifiers are expanded, so the case
// expects that message and not the one about an invalid name.
const std::string kLongId(256, 'a');

// Each sequence starts from an empty context.
TEST_F(CredsTest, ValuesBuildTheTables) {
        // A case gives the complete contents of the three tables after its last step. An empty
        // table is therefore a claim too: the steps left nothing there.
        struct Case {
                // The steps share one context and run in order, which is how replacing an entry
                // and clearing a table are tested.
                std::vector<Step> steps;
                Entries set, load;
                Imports imports;
        } cases[] = {
                // Set credentials: further colons and escaped NULs are data; the data is never expanded.
                {{{"SetCredential", "foo:a:b"}}, {{"foo", {"a:b", false}}}, {}, {}},
                {{{"SetCredential", "foo:\\x00bar"}}, {{"foo", {std::string("\0bar", 4), false}}}, {}, {}},
                {{{"SetCredential", "%N:%n"}}, {{"a", {"%n", false}}}, {}, {}},
                {{{"SetCredential", "foo:", "Invalid syntax, ignoring: foo:"}}, {}, {}, {}},
                {{{"SetCredential", "foo", "Invalid syntax, ignoring: foo"}}, {}, {}, {}},
                {{{"SetCredential", ":x", "Invalid syntax, ignoring: :x"}}, {}, {}, {}},
                {{{"SetCredential", "a/b:x", "Credential name \"a/b\" not valid, ignoring."}}, {}, {}, {}},
                {{{"SetCredential", "%z:x", "Failed to resolve unit specifiers in \"%z\", ignoring: "}}, {}, {}, {}},
                {{{"SetCredential", kLongId + ":x", "Failed to resolve unit specifiers in \"aaaa"}}, {}, {}, {}},
                {{{"SetCredential", "foo:\\q", "Can't unescape \"foo\", ignoring: "}}, {}, {}, {}},
                {{{"SetCredentialEncrypted", "foo:!!!", "Encrypted credential data not valid Base64 data, ignoring: "}},
                 {},
                 {},
                 {}},
                {{{"SetCredentialEncrypted", "foo:aGVs bG8="}}, {{"foo", {"hello", true}}}, {}, {}},
                // One table for both keys: the later key sets the flag, an empty value of either drops all.
                {{{"SetCredential", "foo:x"}, {"SetCredentialEncrypted", "foo:aGVsbG8="}},
                 {{"foo", {"hello", true}}},
                 {},
                 {}},
                {{{"SetCredentialEncrypted", "foo:aGVsbG8="}, {"SetCredential", "foo:y"}, {"SetCredential", "bar:z"}},
                 {{"foo", {"y", false}}, {"bar", {"z", false}}},
                 {},
                 {}},
                {{{"SetCredential", "foo:x"}, {"SetCredentialEncrypted", "bar:aGVsbG8="}, {"SetCredential", ""}},
                 {},
                 {},
                 {}},

                // Load credentials: a source is an absolute normalized path or a credential name.
                {{{"LoadCredential", "foo"}}, {}, {{"foo", {"foo", false}}}, {}},
                {{{"LoadCredential", "foo:"}}, {}, {{"foo", {"foo", false}}}, {}},
                {{{"LoadCredentialEncrypted", "foo:/run/%N.cred"}}, {}, {{"foo", {"/run/a.cred", true}}}, {}},
                {{{"LoadCredential", "foo:other"}}, {}, {{"foo", {"other", false}}}, {}},
                {{{"LoadCredential", "foo:/etc/../x", "Credential source \"/etc/../x\" not valid, ignoring."}},
                 {},
                 {},
                 {}},
                {{{"LoadCredential", "foo:bar:baz", "Credential source \"bar:baz\" not valid, ignoring."}}, {}, {}, {}},
                {{{"LoadCredential", ":/x", "Invalid syntax, ignoring: :/x"}}, {}, {}, {}},
                {{{"LoadCredential", "..:/x", "Credential name \"..\" not valid, ignoring."}}, {}, {}, {}},
                {{{"LoadCredential", "foo:/%z", "Failed to resolve unit specifiers in \"/%z\", ignoring: "}},
                 {},
                 {},
                 {}},
                {{{"LoadCredential", "foo:/x"}, {"LoadCredentialEncrypted", "foo:/y"}, {"LoadCredential", "bar"}},
                 {},
                 {{"foo", {"/y", true}}, {"bar", {"bar", false}}},
                 {}},
                // Each key's empty value clears only its own table.
                {{{"SetCredential", "s:x"},
                  {"LoadCredential", "l"},
                  {"ImportCredential", "i"},
                  {"LoadCredentialEncrypted", ""}},
                 {{"s", {"x", false}}},
                 {},
                 {{"i", ""}}},
                {{{"LoadCredential", "l"}, {"ImportCredential", "i"}, {"ImportCredential", ""}},
                 {},
                 {{"l", {"l", false}}},
                 {}},

                // Import credentials: one trailing "*" at most; the new name is taken as written.
                {{{"ImportCredential", "a*"},
                  {"ImportCredential", "a*:b"},
                  {"ImportCredential", "*"},
                  {"ImportCredential", "a*"}},
                 {},
                 {},
                 {{"a*", ""}, {"a*", "b"}, {"*", ""}}},
                {{{"ImportCredential", "%N.*:"}}, {}, {}, {{"a.*", ""}}},
                {{{"ImportCredential", "a*b", "Credential name or glob \"a*b\" not valid, ignoring."}}, {}, {}, {}},
                {{{"ImportCredential", "a?", "Credential name or glob \"a?\" not valid, ignoring."}}, {}, {}, {}},
                {{{"ImportCredential", "a*:%n"}}, {}, {}, {{"a*", "%n"}}},
                {{{"ImportCredential", "a*:b/c", "Credential name \"b/c\" not valid, ignoring."}}, {}, {}, {}},
                {{{"ImportCredential", "a:b:c", "Credential name \"b:c\" not valid, ignoring."}}, {}, {}, {}},
                {{{"ImportCredential", ":b", "Invalid syntax, ignoring: :b"}}, {}, {}, {}},
        };
        // One listener serves the whole table of cases, so the log has to be drained after each
        // step; otherwise a record would be counted against a later line.
        in_journal([&](JournalListener &journal) {
                for (const Case &k : cases) {
                        // A new context for each case keeps entries of one sequence from showing
                        // up in the next.
                        ExecContext c;
                        exec_context_init(&c);
                        for (const Step &step : k.steps) {
                                SCOPED_TRACE(std::string(step.key) + "=" + step.value);
                                // Rejected values return 0 as well: a bad line costs a warning and
                                // its own entry, but does not stop the load of the file.
                                EXPECT_EQ(call(step.key, step.value, &c), 0);
                                std::vector<JournalRecord> logged = journal.drain();
                                // The streamed text is evaluated when the check fails, and then
                                // the vector has at least one record. Calling front() outside the
                                // failure message would be undefined for the usual empty log.
                                if (!step.message)
                                        EXPECT_TRUE(logged.empty()) << logged.front().get("MESSAGE").value_or("");
                                else {
                                        // The number of records is checked apart from the text, so
                                        // a line that logs its warning and something else fails
                                        // here.
                                        EXPECT_EQ(logged.size(), 1u);
                                        // "f.conf", 7 and "a.service" repeat what call() passes to
                                        // the parser, so they must change together. "4" is the
                                        // syslog priority for a warning.
                                        EXPECT_TRUE(vxtest::config_logged(logged, "f.conf", 7, step.message, "4",
                                                                          "a.service"));
                                }
                        }
                        // The traces of the single steps end with the loop body, so the table
                        // checks need their own. It names the last line of the sequence.
                        SCOPED_TRACE(std::string(k.steps.back().key) + "=" + k.steps.back().value);
                        // For example, "s:x", "l" and "i" set through the three kinds of key,
                        // followed by an empty LoadCredentialEncrypted, leave "s" and "i" in their
                        // tables and the load table empty.
                        EXPECT_EQ(set_entries(c), k.set);
                        EXPECT_EQ(load_entries(c), k.load);
                        EXPECT_EQ(import_entries(c), k.imports);
                        // The helpers have copied what they return, so the context can be released
                        // here; it must not be released before the three comparisons read it.
                        exec_context_done(&c);
                }
        });
}

// Drop-ins add to and replace the fragment's entries, and no message of the load shows a credential's
// data.
TEST_F(CredsTest, UnitFileKeepsDataOutOfTheLog) {
        put("b.service", "[Service]\n"                           // 1
                         "ExecStart=/bin/true\n"                 // 2
                         "SetCredential=foo:sekrit-one\n"        // 3
                         "SetCredentialEncrypted=bar:sekrit!!\n" // 4
                         "SetCredential=baz:sekrit\\q\n"         // 5
                         "LoadCredential=cred:/etc/cred\n"       // 6
                         "ImportCredential=imp.*\n");            // 7
        // The drop-in is applied after the fragment and uses the ids "foo" and "cred" again, so
        // both entries are replaced, flag included. Without a source, "cred" now loads from the
        // name "cred" and no longer from /etc/cred.
        put("b.service.d/x.conf", "[Service]\n"
                                  "SetCredentialEncrypted=foo:c2VjcmV0\n" // "secret"
                                  "LoadCredentialEncrypted=cred\n");
        // A line that is not UTF-8 fails the load; its message names the key.
        put("c.service", "[Service]\nExecStart=/bin/true\nSetCredential=bad:sekrit-\xff\n");
        // Here blanks surround the equals sign; the message must still name the key and leave out
        // the value.
        put("d.service", "[Service]\nExecStart=/bin/true\nSetCredentialEncrypted = bad:sekrit-\xfe\n");
        in_journal([&](JournalListener &journal) {
                Unit *b = load_logged(journal, "b.service");
                ASSERT_NE(b, nullptr);
                EXPECT_EQ(b->load_state, UNIT_LOADED);
                EXPECT_TRUE(config_logged("b.service", 4, "Encrypted credential data not valid Base64 data"));
                EXPECT_TRUE(config_logged("b.service", 5, "Can't unescape \"baz\", ignoring: "));
                // Taken before the loop loads more units. The loop appends the records of
                // c.service and d.service, so the search for the marker covers the three loads.
                std::vector<JournalRecord> all = records;
                for (const char *key : {"SetCredential", "SetCredentialEncrypted"}) {
                        std::string name = streq(key, "SetCredential") ? "c.service" : "d.service";
                        ASSERT_NE(load_logged(journal, name.c_str()), nullptr);
                        EXPECT_TRUE(config_logged(
                                name, 3, std::string("String is not UTF-8 clean, ignoring assignment: ") + key));
                        all.insert(all.end(), records.begin(), records.end());
                }
                // A record without a MESSAGE counts as empty text and passes.
                for (const JournalRecord &r : all)
                        EXPECT_EQ(r.get("MESSAGE").value_or("").find("sekrit"), std::string::npos)
                                << r.get("MESSAGE").value_or("");
                const ExecContext &c = *unit_get_exec_context(b);
                // "bar" and "baz" are missing because their data could not be decoded, and "foo"
                // holds the drop-in's bytes: c2VjcmV0 decodes to "secret".
                EXPECT_EQ(set_entries(c), (Entries{{"foo", {"secret", true}}}));
                EXPECT_EQ(load_entries(c), (Entries{{"cred", {"cred", true}}}));
                // The drop-in has no ImportCredential line, so the fragment's glob remains.
                EXPECT_EQ(import_entries(c), (Imports{{"imp.*", ""}}));
        });
}

struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {}
};

// What the started process finds in its credentials directory: the bytes the lines gave, the loaded one
// from a file, and the directory's name in the environment.
TEST(CredentialsStarted, ServiceReadsItsCredentials) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                // As on a booted system: the directory the set-up moves into place reaches the manager's view.
                ASSERT_EQ(mount(nullptr, "/run", nullptr, MS_SHARED, nullptr), 0);
                // The paths are made before the unit text, which has both of them written into it.
                std::string src = mc.scratch / "src", out = mc.scratch / "out";
                // The file has no newline at its end; the echo after each cat in the script
                // separates the outputs.
                vxtest::write_file(src, "from a file");
                // The escape \x20 reaches the unit file as written and is decoded by the
                // SetCredential parser, giving "one two". The script's final ls shows that the
                // directory holds these two credentials and no other visible file.
                Service *s =
                        mc.load("a.service", "Type=oneshot\n"
                                             "SetCredential=plain:one\\x20two\n"
                                             "LoadCredential=loaded:" +
                                                     src + "\nStandardOutput=truncate:" + out +
                                                     "\nExecStart=/bin/sh -c 'cd \"$CREDENTIALS_DIRECTORY\" && pwd && "
                                                     "cat plain; echo; cat loaded; echo; ls'\n");
                ASSERT_NE(s, nullptr);
                ASSERT_EQ(mc.job(s, JOB_START), 0);
                // The start job of a oneshot service lasts until its command has exited, so once
                // the job is gone the output file is complete.
                mc.run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->result, SERVICE_SUCCESS) << mc.log;
                // The executor's own debug lines come first: at this level it logs to the streams it set up.
                EXPECT_TRUE(vxtest::read_file(out).ends_with(
                        "\n/run/credentials/a.service\none two\nfrom a file\nloaded\nplain\n"))
                        << vxtest::read_file(out) << mc.log;
        });
}

} // namespace
