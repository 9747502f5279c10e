// Transient unit files and the drop-ins of property changes, written into scratch directories that stand
// in for the manager's transient and control directories, and read back with the ini parser.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "conf-parser.h"
#include "files.h"
#include "hashmap.h"
#include "manager.h"
#include "scripted-unit.h"
#include "set.h"
#include "strv.h"
#include "temp-dir.h"
#include "time-util.h"
#include "unit-file.h"
#include "unit.h"

namespace {

using Assignment = std::tuple<std::string, std::string, std::string>; // section, key, value

int record(const char *, const char *, unsigned, const char *section, unsigned, const char *lvalue, int,
           const char *rvalue, void *, void *userdata) {
        static_cast<std::vector<Assignment> *>(userdata)->emplace_back(section ? section : "", lvalue, rvalue);
        return 0;
}

int any_key(const void *, const char *, const char *, ConfigParserCallback *ret_func, int *ret_ltype, void **ret_data,
            void *) {
        *ret_func = record;
        *ret_ltype = 0;
        *ret_data = nullptr;
        return 1;
}

// Every assignment of the files, in order, as the unit loader's parser sees them.
std::vector<Assignment> read_back(const std::vector<std::string> &paths) {
        std::vector<Assignment> out;
        for (const std::string &p : paths) {
                FILE *f = fopen(p.c_str(), "re");
                EXPECT_NE(f, nullptr) << p;
                if (!f)
                        continue;
                EXPECT_GE(config_parse(nullptr, p.c_str(), f, "Unit\0Service\0", any_key, nullptr, CONFIG_PARSE_WARN,
                                       &out, nullptr),
                          0);
                fclose(f);
        }
        return out;
}

void set_path(char *&field, const std::string &p) {
        free(field);
        field = strdup(p.c_str());
        ASSERT_NE(field, nullptr);
}

struct UnitTransientTest : testing::Test {
        vxtest::ScriptedUnitType services{UNIT_SERVICE};
        vxtest::ScriptedUnitType targets{UNIT_TARGET};
        vxtest::ScriptedUnitType devices{UNIT_DEVICE};
        vxtest::TempDir dir{"unit-transient"};
        Manager *m = nullptr;

        void SetUp() override {
                services.table().can_transient = true;
                services.table().private_section = "Service";
                targets.table().can_transient = true;
                devices.table().can_transient = false;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                // Nothing may reach the machine's own directories.
                LookupPaths &lp = m->lookup_paths;
                set_path(lp.transient, dir / "transient");
                set_path(lp.persistent_control, dir / "control");
                set_path(lp.runtime_control, dir / "run-control");
        }
        void TearDown() override { manager_free(m); }

        Unit *unit(const char *name) {
                Unit *u = vxtest::make_unit<Unit>(m, name);
                if (u)
                        u->load_state = UNIT_LOADED;
                return u;
        }
        Unit *transient(const char *name) {
                Unit *u = unit(name);
                EXPECT_TRUE(u);
                if (u) {
                        EXPECT_EQ(unit_make_transient(u), 0);
                }
                return u;
        }
        static std::string finished(Unit *u) {
                EXPECT_EQ(unit_load(u), 0);
                return vxtest::read_file(u->fragment_path);
        }
};

constexpr char transient_line[] =
        "# This is a transient unit file, created programmatically via the vexmora API. Do not edit.\n";
constexpr char drop_in_lines[] = "# This is a drop-in unit file extension, created via \"vexctl set-property\"\n"
                                 "# or an equivalent operation. Do not edit.\n";

TEST_F(UnitTransientTest, TransientFileOpensSectionsOnlyWhenTheSectionChanges) {
        umask(0077); // the file is readable by all whatever the caller's umask
        Unit *u = transient("web.service");
        umask(0022);
        ASSERT_TRUE(u);
        EXPECT_TRUE(u->transient);
        EXPECT_EQ(u->load_state, UNIT_STUB);
        EXPECT_EQ(std::string(u->fragment_path), dir / "transient/web.service");
        EXPECT_TRUE(u->in_gc_queue);

        const UnitWriteFlags rt = UNIT_RUNTIME, priv = UNIT_RUNTIME | UNIT_PRIVATE;
        ASSERT_EQ(unit_write_setting(u, priv, "ExecStart", "ExecStart=/bin/true"), 0);
        ASSERT_EQ(unit_write_setting(u, priv, "Type", "Type=oneshot\n"), 0);
        ASSERT_EQ(unit_write_settingf(u, rt, "Description", "Description=%s %d", "web", 1), 0);
        ASSERT_EQ(unit_write_setting(u, rt, "After", "After=a.target"), 0);
        ASSERT_EQ(unit_write_setting(u, priv, "User", "User=web"), 0);
        // A checking call writes nothing.
        ASSERT_EQ(unit_write_setting(u, UNIT_PRIVATE, "Group", "Group=web"), 0);

        const usec_t before = now(CLOCK_REALTIME);
        EXPECT_EQ(finished(u), std::string(transient_line) + "[Service]\nExecStart=/bin/true\nType=oneshot\n"
                                                             "\n[Unit]\nDescription=web 1\nAfter=a.target\n"
                                                             "\n[Service]\nUser=web\n");
        EXPECT_EQ(u->transient_file, nullptr);
        EXPECT_GE(u->fragment_mtime, before);
        struct stat st;
        ASSERT_EQ(stat(u->fragment_path, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0644u);

        // After loading, settings go to drop-ins in the transient directory, whatever the flags.
        ASSERT_EQ(unit_write_setting(u, UNIT_PERSISTENT, "Description", "Description=later"), 0);
        std::string drop_in = dir / "transient/web.service.d/50-Description.conf";
        EXPECT_EQ(vxtest::read_file(drop_in), std::string(drop_in_lines) + "[Unit]\nDescription=later\n");
        EXPECT_EQ(read_back({u->fragment_path, drop_in}),
                  (std::vector<Assignment>{{"Service", "ExecStart", "/bin/true"},
                                           {"Service", "Type", "oneshot"},
                                           {"Unit", "Description", "web 1"},
                                           {"Unit", "After", "a.target"},
                                           {"Service", "User", "web"},
                                           {"Unit", "Description", "later"}}));
}

TEST_F(UnitTransientTest, MakingTransientIsRefusedOrRestartsTheUnit) {
        Unit *dev = unit("dev-sda.device");
        ASSERT_TRUE(dev);
        EXPECT_EQ(unit_make_transient(dev), -EOPNOTSUPP);
        EXPECT_FALSE(dev->transient);
        EXPECT_EQ(access((dir / "transient/dev-sda.device").c_str(), F_OK), -1);

        // A private setting needs a type with its own section.
        Unit *t = transient("t.target");
        ASSERT_TRUE(t);
        EXPECT_EQ(unit_write_setting(t, UNIT_RUNTIME | UNIT_PRIVATE, "X", "X=1"), -EINVAL);

        // A second call starts the file again, forgetting the files the unit was loaded from.
        ASSERT_EQ(unit_write_setting(t, UNIT_RUNTIME, "Description", "Description=first"), 0);
        ASSERT_EQ(strv_extend(&t->dropin_paths, "/x/t.target.d/a.conf"), 0);
        t->source_path = strdup("/x/source");
        t->load_error = -EIO;
        ASSERT_EQ(unit_make_transient(t), 0);
        EXPECT_EQ(t->source_path, nullptr);
        EXPECT_EQ(t->dropin_paths, nullptr);
        EXPECT_EQ(t->load_error, 0);
        ASSERT_EQ(unit_write_setting(t, UNIT_RUNTIME, "Description", "Description=second"), 0);
        EXPECT_EQ(finished(t), std::string(transient_line) + "[Unit]\nDescription=second\n");
}

TEST_F(UnitTransientTest, EscapingFollowsTheFlags) {
        struct Case {
                const char *in;
                UnitWriteFlags flags;
                const char *want;
        } cases[] = {
                {"a$b%c", UnitWriteFlags(0), "a$b%c"},
                {"a$b%c", UNIT_ESCAPE_SPECIFIERS, "a$b%%c"},
                {"a$b%c", UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_EXEC_SYNTAX_ENV, "a$$b%%c"},
                {"say \"hi\" \\", UNIT_ESCAPE_EXEC_SYNTAX, "say \\\"hi\\\" \\\\"},
                {"$\"", UNIT_ESCAPE_EXEC_SYNTAX_ENV, "$$\\\""},
                {"a\nb\t\"", UNIT_ESCAPE_C, "a\\nb\\t\\\""},
                {"%\n", UNIT_ESCAPE_SPECIFIERS | UNIT_ESCAPE_C, "%%\\n"},
        };
        for (const Case &c : cases) {
                SCOPED_TRACE(c.in);
                char *buf = nullptr;
                const char *out = unit_escape_setting(c.in, c.flags, &buf);
                ASSERT_NE(out, nullptr);
                EXPECT_STREQ(out, c.want);
                // Unchanged text is handed back as it is, with nothing to free.
                EXPECT_EQ(buf == nullptr, out == c.in);
                free(buf);
        }

        char *l[] = {const_cast<char *>("x"), const_cast<char *>("y z"), nullptr};
        char *joined = unit_concat_strv(l, UnitWriteFlags(0));
        EXPECT_STREQ(joined, "\"x\" \"y z\"");
        free(joined);
        char *quoted[] = {const_cast<char *>("a\"b"), nullptr};
        joined = unit_concat_strv(quoted, UNIT_ESCAPE_EXEC_SYNTAX);
        EXPECT_STREQ(joined, "\"a\\\"b\"");
        free(joined);
        joined = unit_concat_strv(nullptr, UnitWriteFlags(0));
        EXPECT_STREQ(joined, "");
        free(joined);
}

TEST_F(UnitTransientTest, PropertyChangesBecomeDropInsOfTheirOwn) {
        Unit *u = unit("foo.service");
        ASSERT_TRUE(u);
        const usec_t before = now(CLOCK_REALTIME);
        ASSERT_EQ(unit_write_setting(u, UNIT_PERSISTENT | UNIT_PRIVATE, "CPUWeight", "CPUWeight=50"), 0);
        std::string cpu = dir / "control/foo.service.d/50-CPUWeight.conf";
        EXPECT_EQ(vxtest::read_file(cpu), std::string(drop_in_lines) + "[Service]\nCPUWeight=50\n");
        EXPECT_GE(u->dropin_mtime, before);

        // Each write replaces the file; persistent wins over runtime; runtime alone goes below the
        // runtime control directory.
        ASSERT_EQ(unit_write_setting(u, UNIT_PERSISTENT | UNIT_RUNTIME | UNIT_PRIVATE, "CPUWeight", "CPUWeight=70"), 0);
        EXPECT_EQ(vxtest::read_file(cpu), std::string(drop_in_lines) + "[Service]\nCPUWeight=70\n");
        ASSERT_EQ(unit_write_setting(u, UNIT_RUNTIME, "Description", "Description=Foo"), 0);
        std::string desc = dir / "run-control/foo.service.d/50-Description.conf";
        EXPECT_EQ(vxtest::read_file(desc), std::string(drop_in_lines) + "[Unit]\nDescription=Foo\n");

        // Each file is recorded once.
        std::vector<std::string> paths;
        for (char *const *i = u->dropin_paths; i && *i; i++)
                paths.emplace_back(*i);
        EXPECT_EQ(paths, (std::vector<std::string>{cpu, desc}));

        EXPECT_EQ(read_back(paths),
                  (std::vector<Assignment>{{"Service", "CPUWeight", "70"}, {"Unit", "Description", "Foo"}}));

        // A name that makes no file name is refused.
        EXPECT_EQ(unit_write_setting(u, UNIT_RUNTIME, "", "X=1"), -EINVAL);
}

TEST_F(UnitTransientTest, TextThatWouldEndTheLineIsRefusedUnlessCEscaped) {
        Unit *u = unit("foo.service");
        Unit *t = transient("bar.service");
        ASSERT_TRUE(u && t);
        const char *injection = "Description=x\n[Service]\nExecStartPre=/bin/sh -c id";
        for (const char *text : {injection, "Description=a\rb", "Description=\x1b[1m", "Description=\x7f",
                                 "Description=a\tb", "Description=x\n\n"}) {
                SCOPED_TRACE(text);
                for (UnitWriteFlags f : {UnitWriteFlags(0), UNIT_ESCAPE_SPECIFIERS, UNIT_ESCAPE_EXEC_SYNTAX})
                        for (Unit *w : {u, t})
                                EXPECT_EQ(unit_write_setting(w, UNIT_PERSISTENT | f, "Description", text), -EINVAL);
                EXPECT_EQ(unit_write_settingf(u, UNIT_RUNTIME, "Description", "%s", text), -EINVAL);
        }
        // A final backslash would join the next line, and the reader drops a line that is not UTF-8;
        // the exec-syntax escape makes both safe.
        for (const char *text : {"Description=x\\", "Description=x\\\\\\\n", "Description=\xff"}) {
                SCOPED_TRACE(text);
                for (Unit *w : {u, t})
                        EXPECT_EQ(unit_write_setting(w, UNIT_PERSISTENT | UNIT_ESCAPE_SPECIFIERS, "Description", text),
                                  -EINVAL);
        }
        EXPECT_EQ(access((dir / "control/foo.service.d").c_str(), F_OK), -1);
        EXPECT_EQ(access((dir / "run-control/foo.service.d").c_str(), F_OK), -1);
        EXPECT_EQ(u->dropin_paths, nullptr);

        // C-escaped, the same text stays one setting, in the transient file and in a drop-in.
        ASSERT_EQ(unit_write_setting(t, UNIT_RUNTIME | UNIT_ESCAPE_C, "Description", injection), 0);
        ASSERT_EQ(unit_write_setting(u, UNIT_PERSISTENT | UNIT_ESCAPE_C, "Description", injection), 0);
        const std::string want = "x\\n[Service]\\nExecStartPre=/bin/sh -c id";
        EXPECT_EQ(finished(t), std::string(transient_line) + "[Unit]\nDescription=" + want + "\n");
        EXPECT_EQ(read_back({t->fragment_path, u->dropin_paths[0]}),
                  (std::vector<Assignment>{{"Unit", "Description", want}, {"Unit", "Description", want}}));
}

// A list setting goes out whole, reset line first, so that the drop-in replacing its predecessor keeps
// every entry; only lines that all assign the first line's key are taken that way.
TEST_F(UnitTransientTest, SeveralLinesOfOneKeyAreOneSetting) {
        Unit *u = unit("foo.service");
        Unit *t = transient("bar.service");
        ASSERT_TRUE(u && t);
        const char *list = "DeviceAllow=\nDeviceAllow=/dev/null rwm\nDeviceAllow=char-pts rw\n";
        for (const char *text : {
                     "DeviceAllow=\nDevicePolicy=closed",
                     "DeviceAllow=\n[Service]\nDeviceAllow=/dev/null",
                     "[Service]\nDeviceAllow=/dev/null",
                     "DeviceAllow=\n#DeviceAllow=/dev/null",
                     "DeviceAllow=\n\nDeviceAllow=/dev/null",
                     "DeviceAllow=\n DeviceAllow=/dev/null",
                     "DeviceAllow=\nDeviceAllowX=/dev/null",
                     "DeviceAllow=/dev/null\\\nDeviceAllow=x",
                     "DeviceAllow=\nDeviceAllow=\x1b[1m",
                     "DeviceAllow=\nDeviceAllow=\xff",
                     "=\n=x",
             }) {
                SCOPED_TRACE(text);
                for (Unit *w : {u, t})
                        EXPECT_EQ(unit_write_setting(w, UNIT_PERSISTENT | UNIT_PRIVATE, "DeviceAllow", text), -EINVAL);
        }
        // The exec-syntax escapes keep to one line.
        for (UnitWriteFlags f : {UNIT_ESCAPE_EXEC_SYNTAX, UNIT_ESCAPE_EXEC_SYNTAX_ENV})
                EXPECT_EQ(unit_write_setting(u, UNIT_PERSISTENT | UNIT_PRIVATE | f, "DeviceAllow", list), -EINVAL);
        EXPECT_EQ(u->dropin_paths, nullptr);

        ASSERT_EQ(unit_write_setting(t, UNIT_RUNTIME | UNIT_PRIVATE, "DeviceAllow", list), 0);
        ASSERT_EQ(unit_write_setting(u, UNIT_PERSISTENT | UNIT_PRIVATE | UNIT_ESCAPE_SPECIFIERS, "DeviceAllow",
                                     "DeviceAllow=\nDeviceAllow=/dev/%i r"),
                  0);
        EXPECT_EQ(finished(t), std::string(transient_line) + "[Service]\n" + list);
        EXPECT_EQ(vxtest::read_file(u->dropin_paths[0]),
                  std::string(drop_in_lines) + "[Service]\nDeviceAllow=\nDeviceAllow=/dev/%%i r\n");
        EXPECT_EQ(read_back({t->fragment_path, u->dropin_paths[0]}),
                  (std::vector<Assignment>{{"Service", "DeviceAllow", ""},
                                           {"Service", "DeviceAllow", "/dev/null rwm"},
                                           {"Service", "DeviceAllow", "char-pts rw"},
                                           {"Service", "DeviceAllow", ""},
                                           {"Service", "DeviceAllow", "/dev/%%i r"}}));
}

TEST_F(UnitTransientTest, RemovingATransientUnitTakesItsFilesAlong) {
        Unit *u = transient("gone.service");
        ASSERT_TRUE(u);
        ASSERT_EQ(unit_write_setting(u, UNIT_RUNTIME, "Description", "Description=x"), 0);
        ASSERT_EQ(unit_load(u), 0);
        ASSERT_EQ(set_put_strdup(&m->unit_file_paths, "/elsewhere"), 1);
        ASSERT_EQ(unit_write_setting(u, UNIT_RUNTIME, "After", "After=a.target"), 0);
        std::string unit_dir = dir / "transient/gone.service.d";
        EXPECT_TRUE(set_contains(m->unit_file_paths, unit_dir.c_str()));
        // A drop-in elsewhere is not the transient unit's to remove.
        vxtest::make_dirs(dir / "control/gone.service.d");
        std::string foreign = dir.file("control/gone.service.d/x.conf", "[Unit]\n");
        ASSERT_EQ(strv_extend(&u->dropin_paths, foreign.c_str()), 0);

        // The unit file maps know the file until it goes.
        char **search = strv_new((dir / "transient").c_str());
        ASSERT_NE(search, nullptr);
        strv_free(m->lookup_paths.search_path);
        m->lookup_paths.search_path = search;
        ASSERT_GE(unit_file_build_name_map(&m->lookup_paths, &m->unit_dirs_timestamp_hash, &m->unit_file_ids,
                                           &m->unit_file_names, nullptr),
                  0);
        EXPECT_NE(hashmap_get(m->unit_file_ids, "gone.service"), nullptr);

        std::string fragment = u->fragment_path;
        unit_remove_transient(u);
        EXPECT_EQ(hashmap_get(m->unit_file_ids, "gone.service"), nullptr);
        EXPECT_EQ(access(fragment.c_str(), F_OK), -1);
        EXPECT_EQ(access(unit_dir.c_str(), F_OK), -1);
        EXPECT_FALSE(set_contains(m->unit_file_paths, unit_dir.c_str()));
        EXPECT_EQ(access(foreign.c_str(), F_OK), 0);

        // A unit that is not transient keeps its files.
        Unit *plain = unit("plain.service");
        ASSERT_TRUE(plain);
        std::string f = dir.file("plain.service", "[Unit]\n");
        plain->fragment_path = strdup(f.c_str());
        unit_remove_transient(plain);
        EXPECT_EQ(access(f.c_str(), F_OK), 0);
}

} // namespace
