// Execution settings of a transient unit set over the bus: the lines written and the values stored, the
// refusals (the same in checking and applying calls), checking calls that change nothing, and the lines
// read back by the loader after a reload.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <seccomp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/personality.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bus-error.h"
#include "bus-message.h"
#include "bus-settings.h"
#include "alloc-util.h"
#include "cgroup-sandbox.h"
#include "cpu-set-util.h"
#include "dissect-image.h"
#include "exec-bus.h"
#include "files.h"
#include "hashmap.h"
#include "image-policy.h"
#include "manager-bus-client.h"
#include "manager-bus.h"
#include "manager.h"
#include "missing-peer.h"
#include "dbus-broker.h"
#include "ordered-set.h"
#include "set.h"
#include "process-util.h"
#include "service.h"
#include "string-util.h"
#include "strv.h"
#include "temp-dir.h"
#include "unit-search-path.h"
#include "unit-set-properties.h"
#include "unit.h"
#include "vx-bus-private.h"

namespace {

using vxtest::boolean;
using vxtest::bytes;
using vxtest::custom;
using vxtest::i32;
using vxtest::Prop;
using vxtest::str;
using vxtest::strv;
using vxtest::u32;
using vxtest::u64;
using vxtest::value_of;

Prop pairs(const char *name, const char *element, std::vector<std::pair<std::string, std::string>> l) {
        return custom(name, std::string("a") + element, [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', element), 0);
                for (const auto &[a, b] : l) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'r',
                                                                std::string(element + 1, strlen(element) - 2).c_str()),
                                  0);
                        ASSERT_GE(vx_bus_message_append(m, "s", a.c_str()), 0);
                        if (element[2] == 's') {
                                ASSERT_GE(vx_bus_message_append(m, "s", b.c_str()), 0);
                        } else if (element[2] == 'b') {
                                ASSERT_GE(vx_bus_message_append(m, "b", static_cast<int>(b == "1")), 0);
                        } else {
                                ASSERT_GE(vx_bus_message_append_array(m, 'y', b.data(), b.size()), 0);
                        }
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}
Prop fields(const char *name, std::vector<std::string> l) {
        return custom(name, "aay", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "ay"), 0);
                for (const std::string &f : l)
                        ASSERT_GE(vx_bus_message_append_array(m, 'y', f.data(), f.size()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}
Prop patterns(const char *name, std::vector<std::pair<bool, std::string>> l) {
        return custom(name, "a(bs)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(bs)"), 0);
                for (const auto &[allow, p] : l)
                        ASSERT_GE(vx_bus_message_append(m, "(bs)", static_cast<int>(allow), p.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}
struct Cmd {
        std::string path;
        std::vector<std::string> argv;
        std::vector<std::string> flags; // the "Ex" form's names; for the plain form "ignore" sets the bit
};
Prop commands(const char *name, std::vector<Cmd> l) {
        bool ex = endswith(name, "Ex");
        return custom(name, ex ? "a(sasas)" : "a(sasb)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', ex ? "(sasas)" : "(sasb)"), 0);
                for (const Cmd &c : l) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'r', ex ? "sasas" : "sasb"), 0);
                        ASSERT_GE(vx_bus_message_append(m, "s", c.path.c_str()), 0);
                        for (const auto *v : {&c.argv, &c.flags}) {
                                if (v == &c.flags && !ex)
                                        break;
                                ASSERT_GE(vx_bus_message_open_container(m, 'a', "s"), 0);
                                for (const std::string &a : *v)
                                        ASSERT_GE(vx_bus_message_append(m, "s", a.c_str()), 0);
                                ASSERT_GE(vx_bus_message_close_container(m), 0);
                        }
                        if (!ex) {
                                ASSERT_GE(vx_bus_message_append(m, "b", static_cast<int>(!c.flags.empty())), 0);
                        }
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

// "(bas)": an allow flag and a list; "(bs)": an ignore flag and a text.
Prop flagged(const char *name, bool flag, std::vector<std::string> l) {
        return custom(name, "(bas)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'r', "bas"), 0);
                ASSERT_GE(vx_bus_message_append(m, "b", static_cast<int>(flag)), 0);
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "s"), 0);
                for (const std::string &s : l)
                        ASSERT_GE(vx_bus_message_append(m, "s", s.c_str()), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}
Prop labeled(const char *name, bool flag, const char *s) {
        return custom(name, "(bs)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_append(m, "(bs)", static_cast<int>(flag), s), 0);
        });
}
struct Link {
        std::string path, symlink;
        uint64_t flags;
};
Prop symlinks(const char *name, std::vector<Link> l) {
        return custom(name, "a(sst)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(sst)"), 0);
                for (const Link &k : l)
                        ASSERT_GE(vx_bus_message_append(m, "(sst)", k.path.c_str(), k.symlink.c_str(), k.flags), 0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}
struct Bind {
        std::string source, destination;
        bool ignore;
        uint64_t flags;
};
Prop binds(const char *name, std::vector<Bind> l) {
        return custom(name, "a(ssbt)", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', "(ssbt)"), 0);
                for (const Bind &b : l)
                        ASSERT_GE(vx_bus_message_append(m, "(ssbt)", b.source.c_str(), b.destination.c_str(),
                                                        static_cast<int>(b.ignore), b.flags),
                                  0);
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}
struct Image {
        std::string source, destination; // no destination for extension images
        bool ignore;
        std::vector<std::pair<std::string, std::string>> options;
};
Prop images(const char *name, std::vector<Image> l) {
        bool ext = streq(name, "ExtensionImages");
        return custom(name, ext ? "a(sba(ss))" : "a(ssba(ss))", [=](vx_bus_message *m) {
                ASSERT_GE(vx_bus_message_open_container(m, 'a', ext ? "(sba(ss))" : "(ssba(ss))"), 0);
                for (const Image &i : l) {
                        ASSERT_GE(vx_bus_message_open_container(m, 'r', ext ? "sba(ss)" : "ssba(ss)"), 0);
                        ASSERT_GE(vx_bus_message_append(m, "s", i.source.c_str()), 0);
                        if (!ext) {
                                ASSERT_GE(vx_bus_message_append(m, "s", i.destination.c_str()), 0);
                        }
                        ASSERT_GE(vx_bus_message_append(m, "b", static_cast<int>(i.ignore)), 0);
                        ASSERT_GE(vx_bus_message_open_container(m, 'a', "(ss)"), 0);
                        for (const auto &[p, o] : i.options)
                                ASSERT_GE(vx_bus_message_append(m, "(ss)", p.c_str(), o.c_str()), 0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                        ASSERT_GE(vx_bus_message_close_container(m), 0);
                }
                ASSERT_GE(vx_bus_message_close_container(m), 0);
        });
}

std::string dump(const ExecContext *c) {
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        exec_context_dump(c, f, "");
        fclose(f);
        std::string s(buf, size);
        free(buf);
        return s;
}

struct Machine : vxtest::SettingsMachine {
        Machine() : SettingsMachine("exec-bus-set") {}

        // One property through the dispatcher: its result, and on failure the error's text.
        static int set(Unit *u, const Prop &p, UnitWriteFlags flags = UNIT_RUNTIME, std::string *err = nullptr) {
                return set_one(
                        [u](const char *name, vx_bus_message *m, UnitWriteFlags f, vx_bus_error *e) {
                                return bus_exec_context_set_transient_property(u, unit_get_exec_context(u), name, m, f,
                                                                               e);
                        },
                        p, flags, err);
        }
};

struct Written {
        Prop prop;
        std::string lines; // what the call appends to the file
        std::function<void(const ExecContext *)> check = nullptr;
};

// In order on one unit being created: each call appends exactly its lines, and stores what it should.
TEST(ExecSetProperties, LinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        ExecContext *c = unit_get_exec_context(u);
        const std::vector<Written> rows = {
                {boolean("NoNewPrivileges", true), "NoNewPrivileges=yes\n",
                 [](const ExecContext *e) { EXPECT_TRUE(e->no_new_privileges); }},
                {boolean("PrivateMounts", false), "PrivateMounts=no\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->private_mounts, 0); }},
                {str("SyslogIdentifier", "box 100%"), "SyslogIdentifier=box 100%%\n"},
                {str("User", "daemon"), "User=daemon\n"},
                {u32("TTYRows", 40), "TTYRows=40\n"},
                {u32("UMask", 027), "UMask=0027\n"},
                {u32("StateDirectoryMode", 0700), "StateDirectoryMode=0700\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->directories[EXEC_DIRECTORY_STATE].mode, 0700u); }},
                {u64("LogRateLimitIntervalUSec", 1500), "LogRateLimitIntervalSec=1.500ms\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->log_ratelimit.interval, 1500u); }},
                {str("StandardOutput", "journal+console"), "StandardOutput=journal+console\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->std_output, EXEC_OUTPUT_JOURNAL_AND_CONSOLE); }},
                {str("RuntimeDirectoryPreserve", "yes"), "RuntimeDirectoryPreserve=yes\n"},
                {str("ProtectSystem", "true"), "ProtectSystem=true\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->protect_system, PROTECT_SYSTEM_YES); }},
                {str("PrivateTmpEx", "true"), "PrivateTmp=connected\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->private_tmp, PRIVATE_TMP_CONNECTED); }},
                {str("PrivateTmpEx", "disconnected"), "PrivateTmp=disconnected\n"},
                {boolean("PrivateTmp", true), "PrivateTmp=yes\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->private_tmp, PRIVATE_TMP_CONNECTED); }},
                {str("PrivateUsersEx", "false"), "PrivateUsers=no\n"},
                {str("PrivatePIDs", "yes"), "PrivatePIDs=yes\n"},
                {i32("Nice", 19), "Nice=19\n", [](const ExecContext *e) { EXPECT_TRUE(e->nice_set); }},
                {i32("OOMScoreAdjust", -1000), "OOMScoreAdjust=-1000\n"},
                {u64("CoredumpFilter", 0x33), "CoredumpFilter=0x33\n"},
                {i32("CPUSchedulingPriority", 50), "CPUSchedulingPriority=50\n"},
                {i32("CPUSchedulingPolicy", 5), "CPUSchedulingPolicy=idle\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->cpu_sched_priority, 0) << "clamped for idle"; }},
                {i32("IOSchedulingClass", 0), "IOSchedulingClass=none\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->ioprio, 0x4004); }},
                {i32("IOSchedulingPriority", 3), "IOSchedulingPriority=3\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->ioprio, 0x4003); }},
                {i32("SyslogFacility", 4), "SyslogFacility=4\n"},
                {i32("SyslogLevel", 2), "SyslogLevel=2\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->syslog_priority, (4 << 3) | 2); }},
                {i32("LogLevelMax", 7), "LogLevelMax=7\n"},
                {i32("SecureBits", 0x11), "SecureBits=keep-caps noroot\n"},
                {i32("SecureBits", 0), "SecureBits=\n"},
                {u64("CapabilityBoundingSet", (1ULL << 0) | (1ULL << 12)),
                 "CapabilityBoundingSet=cap_chown cap_net_admin\n"},
                {u64("MountFlags", 0), "MountFlags=\n"},
                {u64("MountFlags", 524288), "MountFlags=slave\n"},
                {i32("NUMAPolicy", 2), "NUMAPolicy=bind\n"},
                {u64("LimitNOFILESoft", 1024), "LimitNOFILE=1024\n",
                 [](const ExecContext *e) {
                         ASSERT_NE(e->rlimit[RLIMIT_NOFILE], nullptr);
                         EXPECT_EQ(e->rlimit[RLIMIT_NOFILE]->rlim_max, 1024u);
                 }},
                {u64("LimitNOFILE", 4096), "LimitNOFILE=1024:4096\n"},
                {u64("LimitCORE", UINT64_MAX), "LimitCORE=infinity\n"},
                {str("WorkingDirectory", "-/srv//data/"), "WorkingDirectory=-/srv/data\n",
                 [](const ExecContext *e) {
                         EXPECT_STREQ(e->working_directory, "/srv/data");
                         EXPECT_TRUE(e->working_directory_missing_ok);
                 }},
                {str("WorkingDirectory", "-~"), "WorkingDirectory=-~\n",
                 [](const ExecContext *e) {
                         EXPECT_EQ(e->working_directory, nullptr);
                         EXPECT_TRUE(e->working_directory_home);
                 }},
                {str("WorkingDirectory", ""), "WorkingDirectory=\n",
                 [](const ExecContext *e) {
                         EXPECT_FALSE(e->working_directory_home || e->working_directory_missing_ok);
                 }},
                {strv("SupplementaryGroups", {"wheel", "", "adm"}), "SupplementaryGroups=wheel adm\n"},
                {strv("SupplementaryGroups", {"adm", "users"}), "SupplementaryGroups=wheel adm users\n"},
                {strv("SupplementaryGroups", {}), "SupplementaryGroups=\n",
                 [](const ExecContext *e) { EXPECT_TRUE(strv_isempty(e->supplementary_groups)); }},
                {bytes("CPUAffinity", {0x03}), "CPUAffinity=0 1\n"},
                {bytes("CPUAffinity", {0x10}), "CPUAffinity=4\n",
                 [](const ExecContext *e) {
                         OwnedStr s{cpu_set_to_string(&e->cpu_set)};
                         EXPECT_STREQ(s.get(), "0 1 4");
                 }},
                {boolean("CPUAffinityFromNUMA", true), "CPUAffinity=numa\n"},
                {boolean("CPUAffinityFromNUMA", false), "CPUAffinity=\nCPUAffinity=0 1 4\n"},
                {bytes("NUMAMask", {}), "NUMAMask=\n"},
                {str("SELinuxContext", "system_u:system_r:box_t"), "SELinuxContext=system_u:system_r:box_t\n"},
                {str("Personality", personality_to_string(PER_LINUX)),
                 std::string("Personality=") + personality_to_string(PER_LINUX) + "\n"},
        };
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                std::string before = Machine::transient_file(u);
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                // The section header comes with the first line.
                std::string header = before.find("[Service]\n") == std::string::npos ? "[Service]\n" : "";
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                if (w.check)
                        w.check(c);
        }
}

// The environment, credential, stream and log-list settings, in order on one unit being created.
TEST(ExecSetProperties, EnvironmentCredentialsStreamsAndLogLists) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        ExecContext *c = unit_get_exec_context(u);
        auto env = [](const ExecContext *e) { return std::string(OwnedStr{strv_join(e->environment, " ")}.get()); };
        const std::vector<Written> rows = {
                {strv("Environment", {"A=1"}), "Environment=\"A=1\"\n"},
                {strv("Environment", {"A=2", "B=3 %x"}), "Environment=\"A=2\" \"B=3 %%x\"\n",
                 [&](const ExecContext *e) { EXPECT_EQ(env(e), "A=2 B=3 %x"); }},
                {strv("Environment", {}), "Environment=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->environment, nullptr); }},
                {strv("PassEnvironment", {"TERM", "LANG"}), "PassEnvironment=\"TERM\" \"LANG\"\n"},
                {strv("PassEnvironment", {"TERM"}), "PassEnvironment=\"TERM\"\n",
                 [](const ExecContext *e) { EXPECT_EQ(strv_length(e->pass_environment), 2u); }},
                {strv("UnsetEnvironment", {"X", "Y=1"}), "UnsetEnvironment=\"X\" \"Y=1\"\n"},
                {pairs("EnvironmentFiles", "(sb)", {{"/etc/b", "0"}}), "EnvironmentFile=\nEnvironmentFile=/etc/b\n"},
                {pairs("EnvironmentFiles", "(sb)", {{"/etc/a%", "1"}}),
                 "EnvironmentFile=\nEnvironmentFile=/etc/b\nEnvironmentFile=-/etc/a%%\n",
                 [](const ExecContext *e) { EXPECT_EQ(strv_length(e->environment_files), 2u); }},
                {pairs("LoadCredential", "(ss)", {{"key", "/etc/box/key"}, {"tok", "host.token"}}),
                 "LoadCredential=key:/etc/box/key\nLoadCredential=tok:host.token\n"},
                {pairs("ImportCredentialEx", "(ss)", {{"foo*", ""}, {"bar", "baz"}}),
                 "ImportCredential=foo*\nImportCredential=bar:baz\n"},
                {strv("ImportCredential", {"qux"}), "ImportCredential=qux\n"},
                {pairs("ImportCredentialEx", "(ss)", {}), "ImportCredential=\n",
                 [](const ExecContext *e) { EXPECT_EQ(ordered_set_size(e->import_credentials), 0u); }},
                {pairs("SetCredential", "(say)", {{"pw", std::string("se\ncret", 7)}}), "SetCredential=pw:se\\ncret\n"},
                {pairs("SetCredential", "(say)", {{"p%w", "x"}}), "SetCredential=p%%w:x\n"},
                {pairs("SetCredentialEncrypted", "(say)", {{"sealed", "\x01\x02\xff"}}),
                 "SetCredentialEncrypted=sealed:AQL/\n"},
                {pairs("SetCredentialEncrypted", "(say)", {}), "SetCredentialEncrypted=\n",
                 [](const ExecContext *e) { EXPECT_EQ(hashmap_size(e->set_credentials), 0u) << "the plain ones too"; }},
                {str("StandardOutputFileDescriptorName", ""), "StandardOutput=fd:stdout\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->std_output, EXEC_OUTPUT_NAMED_FD); }},
                {str("StandardErrorFileDescriptorName", "log"), "StandardError=fd:log\n"},
                {str("StandardInputFile", "/srv/in"), "StandardInput=file:/srv/in\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->std_input, EXEC_INPUT_FILE); }},
                {str("StandardOutputFileToAppend", "/var/log/box"), "StandardOutput=append:/var/log/box\n",
                 [](const ExecContext *e) {
                         EXPECT_EQ(e->std_output, EXEC_OUTPUT_FILE_APPEND);
                         EXPECT_STREQ(e->stdio_file[STDOUT_FILENO], "/var/log/box");
                 }},
                {str("StandardErrorFileToTruncate", "/var/log/err"), "StandardError=truncate:/var/log/err\n"},
                {bytes("StandardInputData", {'h', 'i'}), "StandardInputData=aGk=\n"},
                {bytes("StandardInputData", {'!'}), "StandardInputData=IQ==\n",
                 [](const ExecContext *e) {
                         EXPECT_EQ(std::string(static_cast<char *>(e->stdin_data), e->stdin_data_size), "hi!");
                 }},
                {fields("LogExtraFields", {"BOX=1", "NOTE=a\tb \"%\""}),
                 "LogExtraFields=\"BOX=1\"\nLogExtraFields=\"NOTE=a\\tb \\\"%%\\\"\"\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->n_log_extra_fields, 2u); }},
                {fields("LogExtraFields", {}), "LogExtraFields=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->n_log_extra_fields, 0u); }},
                {patterns("LogFilterPatterns", {{false, "debug"}, {true, ""}}), "LogFilterPatterns=~debug\n",
                 [](const ExecContext *e) {
                         EXPECT_EQ(set_size(e->log_filter_denied_patterns), 1u);
                         EXPECT_EQ(set_size(e->log_filter_allowed_patterns), 0u);
                 }},
                {str("LogNamespace", "box"), "LogNamespace=box\n"},
        };
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                std::string before = Machine::transient_file(u);
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                std::string header = before.find("[Service]\n") == std::string::npos ? "[Service]\n" : "";
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                if (w.check)
                        w.check(c);
        }
}

std::string repeat(const std::string &s, int n) {
        std::string out;
        for (int i = 0; i < n; i++)
                out += s;
        return out;
}
std::string strv_join_str(char *const *l) {
        return OwnedStr{strv_join(l, " ")}.get();
}

// A system call's key in the filter and log maps.
void *syscall_key(const char *name) {
        return INT_TO_PTR(seccomp_syscall_resolve_name(name) + 1);
}

// The sandboxing settings, in order on one unit being created.
TEST(ExecSetProperties, SandboxLinesAndStoredValues) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        ExecContext *c = unit_get_exec_context(u);
        const std::vector<uint8_t> hash(32, 0xab);
        const std::vector<Written> rows = {
                {binds("BindPaths", {{"/a", "/b", true, 16384}}), "BindPaths=-/a:/b:rbind\n"},
                {binds("BindReadOnlyPaths", {{"/c", "/d", false, 0}}), "BindReadOnlyPaths=/c:/d:norbind\n",
                 [](const ExecContext *e) {
                         ASSERT_EQ(e->n_bind_mounts, 2u);
                         EXPECT_TRUE(e->bind_mounts[0].recursive && e->bind_mounts[0].ignore_enoent);
                         EXPECT_FALSE(e->bind_mounts[0].read_only);
                         EXPECT_TRUE(e->bind_mounts[1].read_only);
                 }},
                {binds("BindReadOnlyPaths", {}), "BindReadOnlyPaths=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->n_bind_mounts, 0u) << "BindPaths' entry too"; }},
                // The loader splits at ":" and blanks: escaped, they stay in the path.
                {binds("BindPaths", {{"/srv/a b:c", "/mnt/x'y", false, 0}}),
                 "BindPaths=/srv/a\\ b\\:c:/mnt/x\\'y:norbind\n"},
                {strv("ReadOnlyPaths", {"-+/x//y"}), "ReadOnlyPaths=\"-+/x/y\"\n",
                 [](const ExecContext *e) { EXPECT_EQ(strv_join_str(e->read_only_paths), "-+/x/y"); }},
                {strv("ReadOnlyDirectories", {"-+/x/y", "/z%"}), "ReadOnlyDirectories=\"/z%%\"\n",
                 [](const ExecContext *e) { EXPECT_EQ(strv_join_str(e->read_only_paths), "-+/x/y /z%"); }},
                {strv("InaccessibleDirectories", {"/i"}), "InaccessibleDirectories=\"/i\"\n",
                 [](const ExecContext *e) { EXPECT_EQ(strv_join_str(e->inaccessible_paths), "/i"); }},
                {strv("ExtensionDirectories", {"/ext"}), "ExtensionDirectories=\"/ext\"\n"},
                {strv("ExecPaths", {}), "ExecPaths=\n"},
                {strv("ExecSearchPath", {"/bin"}), "ExecSearchPath=\nExecSearchPath=/bin\n"},
                {strv("ExecSearchPath", {"/sbin", "/bin"}), "ExecSearchPath=\nExecSearchPath=/bin:/sbin\n"},
                {strv("StateDirectory", {"privatex", "a/b"}), "StateDirectory=privatex a/b\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->directories[EXEC_DIRECTORY_STATE].n_items, 2u); }},
                {u32("RuntimeDirectoryMode", 0700), "RuntimeDirectoryMode=0700\n"},
                {strv("RuntimeDirectory", {"run"}), "RuntimeDirectory=run\n"},
                {strv("LogsDirectory", {"a:b", "c d'\\%"}), "LogsDirectory=a\\:b c\\x20d\\x27\\\\%%\n"},
                {strv("RuntimeDirectory", {}), "RuntimeDirectory=\n",
                 [](const ExecContext *e) {
                         EXPECT_EQ(e->directories[EXEC_DIRECTORY_RUNTIME].n_items, 0u);
                         EXPECT_EQ(e->directories[EXEC_DIRECTORY_RUNTIME].mode, 0755u);
                 }},
                {symlinks("CacheDirectorySymlink", {{"foo", "", 1}}), "CacheDirectory=foo::ro\n",
                 [](const ExecContext *e) {
                         const ExecDirectory &d = e->directories[EXEC_DIRECTORY_CACHE];
                         ASSERT_EQ(d.n_items, 1u);
                         EXPECT_EQ(d.items[0].flags, EXEC_DIRECTORY_READ_ONLY);
                         EXPECT_TRUE(strv_isempty(d.items[0].symlinks));
                 }},
                {symlinks("CacheDirectorySymlink", {{"a:b", "c", 0}, {"foo", "bar", 0}}),
                 "CacheDirectory=a\\:b:c\nCacheDirectory=foo:bar\n",
                 [](const ExecContext *e) {
                         const ExecDirectory &d = e->directories[EXEC_DIRECTORY_CACHE];
                         ASSERT_EQ(d.n_items, 2u) << "foo merged";
                         EXPECT_STREQ(d.items[0].path, "a:b");
                         EXPECT_EQ(strv_join_str(d.items[1].symlinks), "bar");
                         EXPECT_EQ(d.items[1].flags, EXEC_DIRECTORY_READ_ONLY);
                 }},
                {symlinks("LogsDirectorySymlink", {}), ""},
                {pairs("TemporaryFileSystem", "(ss)", {{"/tmp/t", "size=1M"}, {"/tmp/u", ""}}),
                 "TemporaryFileSystem=/tmp/t:size=1M\nTemporaryFileSystem=/tmp/u:\n"},
                {images("MountImages", {{"/a.raw", "/mnt/a", true, {{"root", "ro"}, {"usr", "nosuid"}}},
                                        {"/b c.raw", "/mnt/b", false, {}}}),
                 "MountImages=-/a.raw:/mnt/a:root:ro:usr:nosuid /b\\x20c.raw:/mnt/b\n",
                 [](const ExecContext *e) {
                         ASSERT_EQ(e->n_mount_images, 2u);
                         EXPECT_STREQ(e->mount_images[1].source, "/b c.raw");
                         EXPECT_STREQ(mount_options_from_designator(e->mount_images[0].mount_options, PARTITION_USR),
                                      "nosuid");
                 }},
                {images("ExtensionImages", {{"/e.raw", "", false, {{"root", "x\\:y"}}}}),
                 "ExtensionImages=/e.raw:root:x\\\\\\:y\n",
                 [](const ExecContext *e) {
                         ASSERT_EQ(e->n_extension_images, 1u);
                         EXPECT_EQ(e->extension_images[0].type, MOUNT_IMAGE_EXTENSION);
                 }},
                {images("MountImages", {}), "MountImages=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->n_mount_images, 0u); }},
                {pairs("RootImageOptions", "(ss)", {{"root", "ro"}, {"usr", "nosuid,x:y"}}),
                 "RootImageOptions=root:ro usr:nosuid,x\\:y\n",
                 [](const ExecContext *e) {
                         EXPECT_STREQ(mount_options_from_designator(e->root_image_options, PARTITION_USR),
                                      "nosuid,x:y");
                 }},
                {bytes("RootHash", hash), "RootHash=" + repeat("ab", 32) + "\n"},
                {str("RootHashPath", "/h.roothash"), "RootHash=/h.roothash\n",
                 [](const ExecContext *e) {
                         EXPECT_EQ(e->root_hash, nullptr);
                         EXPECT_EQ(e->root_hash_size, 0u);
                         EXPECT_STREQ(e->root_hash_path, "/h.roothash");
                 }},
                {bytes("RootHashSignature", {1, 2, 3}), "RootHashSignature=base64:AQID\n"},
                {str("RootHashSignaturePath", "/h.sig"), "RootHashSignature=/h.sig\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->root_hash_sig, nullptr); }},
                {bytes("RootHash", {}), "RootHash=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->root_hash_path, nullptr); }},
                {str("RootImagePolicy", "usr=absent:root=signed+verity"),
                 "RootImagePolicy=root=verity+signed:usr=absent\n",
                 [](const ExecContext *e) { EXPECT_NE(e->root_image_policy, nullptr); }},
                {flagged("SystemCallFilter", true, {"read"}), "SystemCallFilter=read\n",
                 [](const ExecContext *e) {
                         EXPECT_TRUE(e->syscall_allow_list);
                         EXPECT_TRUE(hashmap_contains(e->syscall_filter, syscall_key("read")));
                         EXPECT_TRUE(hashmap_contains(e->syscall_filter, syscall_key("exit_group"))) << "@default";
                 }},
                {flagged("SystemCallFilter", false, {"read", "no_such_call"}), "SystemCallFilter=~read\n",
                 [](const ExecContext *e) { EXPECT_FALSE(hashmap_contains(e->syscall_filter, syscall_key("read"))); }},
                {flagged("SystemCallFilter", true, {}), "SystemCallFilter=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->syscall_filter, nullptr); }},
                // A table made of names that all resolve to nothing still comes back after a reload.
                {flagged("SystemCallFilter", false, {"no_such_call"}), "SystemCallFilter=~\n",
                 [](const ExecContext *e) {
                         EXPECT_NE(e->syscall_filter, nullptr);
                         EXPECT_EQ(hashmap_size(e->syscall_filter), 0u);
                 }},
                {flagged("SystemCallFilter", false, {"no_such_call"}), ""},
                {flagged("SystemCallFilter", true, {}), "SystemCallFilter=\n"},
                {flagged("SystemCallFilter", false, {"write:EPERM", "@mount", "kill:kill"}),
                 "SystemCallFilter=~write:EPERM @mount kill:kill\n",
                 [](const ExecContext *e) {
                         EXPECT_FALSE(e->syscall_allow_list);
                         EXPECT_EQ(PTR_TO_INT(hashmap_get(e->syscall_filter, syscall_key("write"))), EPERM);
                         EXPECT_TRUE(hashmap_contains(e->syscall_filter, syscall_key("umount2")));
                 }},
                {flagged("SystemCallFilter", false, {"read:4000"}), "SystemCallFilter=~read:4000\n"},
                {flagged("SystemCallLog", true, {"write", "@nothing-here"}), "SystemCallLog=write\n",
                 [](const ExecContext *e) {
                         EXPECT_TRUE(e->syscall_log_allow_list);
                         EXPECT_EQ(hashmap_size(e->syscall_log), 1u);
                 }},
                {strv("SystemCallArchitectures", {"native"}), "SystemCallArchitectures=native\n",
                 [](const ExecContext *e) { EXPECT_TRUE(set_contains(e->syscall_archs, UINT_TO_PTR(1))); }},
                {i32("SystemCallErrorNumber", 2147483646), "SystemCallErrorNumber=kill\n"},
                {i32("SystemCallErrorNumber", 13), "SystemCallErrorNumber=13\n"},
                {flagged("RestrictAddressFamilies", true, {}), "RestrictAddressFamilies=none\n",
                 [](const ExecContext *e) {
                         EXPECT_TRUE(e->address_families_allow_list);
                         EXPECT_TRUE(set_isempty(e->address_families));
                 }},
                {flagged("RestrictAddressFamilies", false, {}), "RestrictAddressFamilies=\n",
                 [](const ExecContext *e) { EXPECT_FALSE(e->address_families_allow_list); }},
                {flagged("RestrictAddressFamilies", true, {"AF_INET", "AF_UNIX"}),
                 "RestrictAddressFamilies=AF_INET AF_UNIX\n"},
                {flagged("RestrictAddressFamilies", false, {"AF_INET"}), "RestrictAddressFamilies=~AF_INET\n",
                 [](const ExecContext *e) {
                         EXPECT_TRUE(e->address_families_allow_list);
                         EXPECT_EQ(set_size(e->address_families), 1u);
                         EXPECT_TRUE(set_contains(e->address_families, INT_TO_PTR(AF_UNIX)));
                 }},
                {flagged("RestrictFileSystems", true, {"ext4", "tmpfs"}), "RestrictFileSystems=ext4 tmpfs\n",
                 [](const ExecContext *e) {
                         EXPECT_TRUE(e->restrict_filesystems_allow_list);
                         EXPECT_EQ(set_size(e->restrict_filesystems), 2u);
                 }},
                {flagged("RestrictFileSystems", false, {"tmpfs"}), "RestrictFileSystems=~tmpfs\n",
                 [](const ExecContext *e) { EXPECT_EQ(set_size(e->restrict_filesystems), 1u); }},
                {labeled("AppArmorProfile", true, "box"), "AppArmorProfile=-box\n",
                 [](const ExecContext *e) { EXPECT_TRUE(e->apparmor_profile_ignore); }},
                {labeled("SmackProcessLabel", false, "box%"), "SmackProcessLabel=box%%\n"},
                {labeled("SmackProcessLabel", false, ""), "SmackProcessLabel=\n",
                 [](const ExecContext *e) { EXPECT_EQ(e->smack_process_label, nullptr); }},
        };
        for (const Written &w : rows) {
                SCOPED_TRACE(w.prop.name + " → " + w.lines);
                std::string before = Machine::transient_file(u);
                ASSERT_EQ(Machine::set(u, w.prop), 1);
                std::string after = Machine::transient_file(u);
                ASSERT_EQ(after.compare(0, before.size(), before), 0);
                std::string header =
                        before.find("[Service]\n") == std::string::npos && !w.lines.empty() ? "[Service]\n" : "";
                EXPECT_EQ(after.substr(before.size()), header + w.lines);
                if (w.check)
                        w.check(c);
        }
}

// A file that holds an inline secret is its owner's alone, the transient file as much as a drop-in. As a
// secret may follow, the transient file is its owner's from the start, a new file that no reader of an
// earlier one reads on into, and everyone's once complete without a secret.
TEST(ExecSetProperties, CredentialLinesGoToAFileOfTheOwnersAlone) {
        Machine t;
        vxtest::make_dirs(t.dir / "transient");
        vxtest::write_file(t.dir / "transient/box.service", "earlier\n");
        OwnedFd earlier{open((t.dir / "transient/box.service").c_str(), O_RDONLY | O_CLOEXEC)};
        ASSERT_TRUE(earlier);
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        struct stat st;
        ASSERT_EQ(Machine::set(u, str("LogNamespace", "box")), 1);
        ASSERT_EQ(stat(u->fragment_path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        ASSERT_EQ(Machine::set(u, pairs("SetCredential", "(say)", {{"pw", "secret"}})), 1);
        ASSERT_EQ(unit_flush_transient_file(u), 0);
        ASSERT_EQ(stat(u->fragment_path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        char buf[64] = {};
        EXPECT_EQ(read(earlier.get(), buf, sizeof buf - 1), 8);
        EXPECT_STREQ(buf, "earlier\n");

        Unit *plain = t.creating("plain.service");
        ASSERT_NE(plain, nullptr);
        ASSERT_EQ(Machine::set(plain, str("LogNamespace", "box")), 1);
        ASSERT_EQ(unit_flush_transient_file(plain), 0);
        ASSERT_EQ(stat(plain->fragment_path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);

        // A loaded transient unit gets drop-ins: the writer takes the mode.
        Unit *v = t.creating("drop.service");
        ASSERT_NE(v, nullptr);
        // Its file written and closed, as loading it leaves it.
        ASSERT_EQ(fclose(v->transient_file), 0);
        v->transient_file = nullptr;
        ASSERT_EQ(unit_write_setting_mode(v, UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE), "SetCredential",
                                          "SetCredential=pw:secret", 0600),
                  0);
        ASSERT_EQ(stat((t.dir / "transient/drop.service.d/50-SetCredential.conf").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Input data stops at 64 MiB in all; the call that would pass it fails and changes nothing.
TEST(ExecSetProperties, StandardInputDataStopsAt64MiB) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        ExecContext *c = unit_get_exec_context(u);
        ASSERT_EQ(Machine::set(u, bytes("StandardInputData", std::vector<uint8_t>(40 << 20, 'x'))), 1);
        std::string file = Machine::transient_file(u);
        std::string err;
        EXPECT_EQ(Machine::set(u, bytes("StandardInputData", std::vector<uint8_t>(30 << 20, 'y')), UNIT_RUNTIME, &err),
                  -E2BIG);
        EXPECT_EQ(err, "");
        EXPECT_EQ(c->stdin_data_size, size_t(40) << 20);
        EXPECT_EQ(Machine::transient_file(u), file);
}

// Command lines: the reset line, then every command of the list with its prefixes and escapes.
TEST(ExecSetProperties, CommandLines) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        ExecCommand **start = &SERVICE(u)->exec_command[SERVICE_EXEC_START];
        auto set = [&](const Prop &p, UnitWriteFlags flags = UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE),
                       std::string *err = nullptr) {
                OwnedBusMessage msg = value_of(p);
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                std::string before = Machine::transient_file(u);
                int r = bus_set_transient_exec_command(u, p.name.c_str(), start, msg.get(), flags, &e);
                if (err)
                        *err = e.message ? e.message : "";
                std::string after = Machine::transient_file(u);
                return std::make_pair(r, after.substr(before.size()));
        };
        auto [r, lines] = set(commands("ExecStartEx", {{"/bin/true", {"true"}, {"ignore-failure", "privileged"}}}));
        EXPECT_EQ(r, 1);
        EXPECT_EQ(lines, "[Service]\nExecStart=\nExecStart=-+@/bin/true \"true\"\n");
        std::tie(r, lines) = set(commands("ExecStart", {{"/bin/echo", {"/bin/echo", "$HOME", "50%"}, {}}}));
        EXPECT_EQ(lines, "ExecStart=\nExecStart=-+@/bin/true \"true\"\nExecStart=\"/bin/echo\" \"$$HOME\" \"50%%\"\n");
        std::tie(r, lines) = set(commands("ExecStartEx", {{"/bin//sh", {"sh", "$X"}, {"no-env-expand", "no-setuid"}}}));
        EXPECT_NE(lines.find("ExecStart=:!@/bin/sh \"sh\" \"$X\"\n"), std::string::npos) << lines;
        ASSERT_NE(*start, nullptr);
        EXPECT_STREQ((*start)->next->next->path, "/bin/sh");

        // A checking call reads and checks, and changes nothing.
        std::tie(r, lines) = set(commands("ExecStart", {{"/bin/x", {"x"}, {}}}), UnitWriteFlags(0));
        EXPECT_EQ(r, 1);
        EXPECT_EQ(lines, "");
        std::string err;
        std::tie(r, lines) = set(commands("ExecStart", {{"bin/x", {"x"}, {}}}), UnitWriteFlags(0), &err);
        EXPECT_EQ(r, -EINVAL);
        EXPECT_EQ(err, "\"bin/x\" is neither a valid executable name nor an absolute path");
        std::tie(r, lines) = set(commands("ExecStart", {{"/bin/x", {}, {}}}), UNIT_RUNTIME, &err);
        EXPECT_EQ(err, "\"ExecStart\" argv cannot be empty");
        std::tie(r, lines) = set(commands("ExecStartEx", {{"/bin/x", {"x"}, {"sometimes"}}}));
        EXPECT_EQ(r, -EINVAL) << "an unknown flag name";
        EXPECT_EQ(lines, "");

        std::tie(r, lines) = set(commands("ExecStart", {}));
        EXPECT_EQ(r, 1);
        EXPECT_EQ(lines, "ExecStart=\n");
        EXPECT_EQ(*start, nullptr);
}

struct Refused {
        Prop prop;
        const char *text;
};

// The same refusal in a checking and an applying call, with nothing stored or written.
TEST(ExecSetProperties, RefusalsAreTheSameWhenCheckingAndApplying) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        const std::vector<Refused> rows = {
                {i32("Nice", 20), "Invalid Nice value: 20"},
                {i32("Nice", -21), "Invalid Nice value: -21"},
                {i32("CPUSchedulingPolicy", 4), "Invalid CPU scheduling policy: 4"},
                {i32("CPUSchedulingPriority", 100), "Invalid CPU scheduling priority: 100"},
                {i32("IOSchedulingClass", 4), "Invalid IO scheduling class: 4"},
                {i32("IOSchedulingPriority", 8), "Invalid IO scheduling priority: 8"},
                {i32("OOMScoreAdjust", 1001), "OOM score adjust value out of range"},
                {i32("SyslogLevel", 8), "Log level value out of range"},
                {i32("SyslogFacility", 128), "Log facility value out of range"},
                {i32("LogLevelMax", -1), "Invalid LogLevelMax setting: -1"},
                {i32("SecureBits", 256), "Invalid SecureBits setting: 256"},
                {i32("NUMAPolicy", 5), "Invalid NUMAPolicy value: 5"},
                {u64("MountFlags", 1), "Invalid MountFlags setting: 1"},
                {str("WorkingDirectory", "srv"), "WorkingDirectory= expects an absolute path or '~'"},
                {str("WorkingDirectory", "/srv/../x"), "WorkingDirectory= expects a normalized path or '~'"},
                {strv("SupplementaryGroups", {"ok", "a:b"}), "Invalid supplementary group names"},
                {str("StandardInput", "keyboard"), "Invalid StandardInput setting: keyboard"},
                {str("PrivateTmpEx", "maybe"), "Invalid PrivateTmpEx setting: maybe"},
                {str("Personality", "sparc"), "Invalid Personality setting: sparc"},
                {str("RootDirectory", "srv"), "Invalid RootDirectory setting: srv"},
                {str("User", "a:b"), "Invalid User setting: a:b"},
                {str("SELinuxContext", "-x"), "Invalid SELinuxContext setting: -x"},
                {str("SyslogIdentifier", "a\nb"), "Invalid SyslogIdentifier setting: control character in value"},
                {strv("Environment", {"A=1", "A=2"}), "Invalid environment block."},
                {strv("Environment", {"A"}), "Invalid environment block."},
                {strv("UnsetEnvironment", {"1X"}), "Invalid UnsetEnvironment= list."},
                {strv("PassEnvironment", {"A=1"}), "Invalid PassEnvironment= block."},
                {pairs("EnvironmentFiles", "(sb)", {{"etc/a", "0"}}), "Path etc/a is not absolute."},
                {pairs("SetCredential", "(say)", {{"a/b", "x"}}), "Credential ID is invalid: a/b"},
                // More than the executor's state stream can carry on one line.
                {pairs("SetCredentialEncrypted", "(say)", {{"big", std::string(786403, 'x')}}),
                 "Credential big holds 786403 bytes, more than the 786402 a unit's processes can be given."},
                {pairs("LoadCredential", "(ss)", {{"k", "/a/../b"}}), "Credential source is invalid: /a/../b"},
                {pairs("ImportCredentialEx", "(ss)", {{"a/*", ""}}), "Credential name or glob is invalid: a/*"},
                {pairs("ImportCredentialEx", "(ss)", {{"a*", "b/c"}}), "Credential name is invalid: b/c"},
                {str("StandardInputFileDescriptorName", "a:b"), "Invalid file descriptor name"},
                {str("StandardOutputFile", "log"), "Path log is not absolute"},
                {str("StandardErrorFileToAppend", "/a/./b"), "Path /a/./b is not normalized"},
                {fields("LogExtraFields", {std::string("A=1\0", 4)}), "Journal field contains zero byte"},
                {fields("LogExtraFields", {"A"}), "Journal field contains no '=' character"},
                {fields("LogExtraFields", {"_PID=1"}), "Journal field invalid"},
                {fields("LogExtraFields", {"A=\xff"}), "Journal field is not valid UTF-8"},
                {str("LogNamespace", "a/b"), "Log namespace name not valid"},
                {binds("BindPaths", {{"/a", "/b", false, 1}}), "Unknown mount flags."},
                {binds("BindPaths", {{"a", "/b", false, 0}}), "Source path a is not absolute."},
                {binds("BindReadOnlyPaths", {{"/a", "b", false, 0}}), "Destination path b is not absolute."},
                {binds("BindPaths", {{"/a\nBindPaths=/", "/b", false, 0}}),
                 "Invalid BindPaths setting: control character in value"},
                {strv("ReadOnlyPaths", {"/ok", "+-/x"}), "Invalid ReadOnlyPaths"},
                {strv("InaccessiblePaths", {"/a\n"}), "Invalid InaccessiblePaths setting: control character in value"},
                {strv("ExecSearchPath", {"/a:/b"}), "Invalid ExecSearchPath"},
                {strv("ExecSearchPath", {"/a/../b"}), "Invalid ExecSearchPath"},
                {strv("ExecSearchPath", {"/a\nb"}), "Invalid ExecSearchPath setting: control character in value"},
                {strv("StateDirectory", {"private/x"}), "StateDirectory= path can't be 'private': private/x"},
                {strv("LogsDirectory", {"/abs"}), "LogsDirectory= path is absolute: /abs"},
                {strv("CacheDirectory", {"a/../b"}), "CacheDirectory= path is not normalized: a/../b"},
                {symlinks("RuntimeDirectorySymlink", {{"a", "", 2}}), "Invalid 'flags' parameter '2'"},
                {symlinks("RuntimeDirectorySymlink", {{"/a", "", 0}}), "Source path /a is absolute."},
                {symlinks("StateDirectorySymlink", {{"a//b", "", 0}}), "Source path a//b is not normalized."},
                {symlinks("LogsDirectorySymlink", {{"a", "/b", 0}}), "Destination path /b is absolute."},
                {symlinks("LogsDirectorySymlink", {{"a", "../b", 0}}), "Destination path ../b is not normalized."},
                {pairs("TemporaryFileSystem", "(ss)", {{"tmp", ""}}), "Mount point tmp is not absolute."},
                {pairs("TemporaryFileSystem", "(ss)", {{"/tmp", "mode=0755\nUser=root"}}),
                 "Invalid TemporaryFileSystem setting: control character in value"},
                {images("MountImages", {{"/a.raw", "mnt", false, {}}}), "Destination path mnt is not absolute."},
                {images("MountImages", {{"/a//b.raw", "/mnt", false, {}}}), "Source path /a//b.raw is not normalized."},
                {images("ExtensionImages", {{"e.raw", "", false, {}}}), "Source path e.raw is not absolute."},
                {images("MountImages", {{"/a.raw", "/mnt", false, {{"root", "ro,x y"}}}}),
                 "Invalid mount options string, contains whitespace character(s): ro,x y"},
                {images("MountImages", {{"/a.raw", "/mnt", false, {{"bogus", "ro"}}}}), "Invalid partition name bogus"},
                {pairs("RootImageOptions", "(ss)", {{"root", "a\tb"}}),
                 "Invalid mount options string, contains whitespace character(s): a\tb"},
                {str("MountImagePolicy", "root=nonsense"), "Failed to parse image policy string: root=nonsense"},
                {flagged("SystemCallFilter", true, {"read", "write:EPERM"}),
                 "Invalid SystemCallFilter setting: write:EPERM"},
                {flagged("SystemCallFilter", false, {"write:ENOTANERRNO"}),
                 "Invalid SystemCallFilter setting: write:ENOTANERRNO"},
                {flagged("RestrictAddressFamilies", true, {"AF_UNIX", "AF_NOPE"}),
                 "Invalid RestrictAddressFamilies setting: AF_NOPE"},
                {flagged("RestrictFileSystems", true, {"ext4\n"}),
                 "Invalid RestrictFileSystems setting: control character in value"},
                {strv("SystemCallArchitectures", {"native", "vax"}), "Invalid SystemCallArchitectures setting: vax"},
                {i32("SystemCallErrorNumber", 0), "Invalid SystemCallErrorNumber setting: 0"},
                {i32("SystemCallErrorNumber", 4096), "Invalid SystemCallErrorNumber setting: 4096"},
                {labeled("AppArmorProfile", false, "a\nb"),
                 "Invalid AppArmorProfile setting: control character in value"},
        };
        ExecContext *c = unit_get_exec_context(u);
        std::string file = Machine::transient_file(u), state = dump(c);
        for (const Refused &row : rows) {
                SCOPED_TRACE(row.prop.name);
                for (UnitWriteFlags flags : {UnitWriteFlags(0), UNIT_RUNTIME}) {
                        std::string err;
                        EXPECT_EQ(Machine::set(u, row.prop, flags, &err), -EINVAL);
                        EXPECT_EQ(err, row.text);
                }
        }
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(c), state);
}

// Names not taken: the caller answers them as read-only, and the message stays unread.
TEST(ExecSetProperties, NamesNotTaken) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        for (const char *name :
             {"LimitFOO", "LimitFOOSoft", "Limit", "LimitSoft", "LimitNOFILENOFILENOFILENOFILENOFILENOFILESoft",
              "SyslogPriority", "SameProcessGroup", "TimeoutCleanUSec", "Capabilities", "IOScheduling", "nice"}) {
                SCOPED_TRACE(name);
                OwnedBusMessage msg = value_of(u64(name, 1));
                vx_bus_error e = {};
                BusErrorGuard e_guard{&e};
                EXPECT_EQ(bus_exec_context_set_transient_property(u, unit_get_exec_context(u), name, msg.get(),
                                                                  UNIT_RUNTIME, &e),
                          0);
                EXPECT_FALSE(vx_bus_error_is_set(&e));
                char type;
                EXPECT_EQ(vx_bus_message_peek_type(msg.get(), &type, nullptr), 1);
                EXPECT_EQ(type, 't');
        }
}

// What the dump leaves out or shows in hash order, in a fixed order.
std::string sorted_entries(const Hashmap *h) {
        std::vector<std::string> l;
        for (auto [key, value] : hashmap_entries(h))
                l.push_back(std::to_string(PTR_TO_INT(key)) + ":" + std::to_string(PTR_TO_INT(value)));
        std::sort(l.begin(), l.end());
        std::string out;
        for (const std::string &x : l)
                out += x + " ";
        return out;
}
std::string sorted_items(const Set *set) {
        std::vector<long> l;
        for (void *k : set_items(set))
                l.push_back(PTR_TO_INT(k));
        std::sort(l.begin(), l.end());
        std::string out;
        for (long x : l)
                out += std::to_string(x) + " ";
        return out;
}
std::string policy_of(const ImagePolicy *p) {
        OwnedStr s;
        if (p) {
                EXPECT_EQ(image_policy_to_string(p, true, s.put()), 0);
        }
        return strempty(s.get());
}
std::string sandbox_state(const ExecContext *e) {
        std::string d = dump(e), out;
        // The filter's line lists the calls in hash order; the sorted entries below stand for it.
        for (size_t at = 0; at < d.size();) {
                size_t end = d.find('\n', at);
                std::string line = d.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
                if (!startswith(line.c_str(), "SystemCallFilter:"))
                        out += line;
                at = end == std::string::npos ? d.size() : end + 1;
        }
        std::string options;
        for (const MountOptions *o = e->root_image_options; o; o = o->next)
                options +=
                        std::string(partition_designator_to_string(o->designator)) + "=" + strempty(o->options) + " ";
        OwnedStr cpus{cpu_set_to_string(&e->cpu_set)}, nodes{cpu_set_to_string(&e->numa_policy.nodes)};
        return out + "filter " + std::to_string(e->syscall_allow_list) + " " + sorted_entries(e->syscall_filter) +
               "\nlog " + std::to_string(e->syscall_log_allow_list) + " " + sorted_entries(e->syscall_log) +
               "\nfamilies " + std::to_string(e->address_families_allow_list) + " " +
               sorted_items(e->address_families) + "\npolicies " + policy_of(e->root_image_policy) + " " +
               policy_of(e->mount_image_policy) + " " + policy_of(e->extension_image_policy) + "\nroot options " +
               options + "\ncpus " + strempty(cpus.get()) + " nodes " + strempty(nodes.get()) + " caps " +
               std::to_string(e->capability_bounding_set) + " " + std::to_string(e->capability_ambient_set) +
               " namespaces " + std::to_string(e->restrict_namespaces) + " selinux " + strempty(e->selinux_context) +
               " smack " + strempty(e->smack_process_label) + std::to_string(e->smack_process_label_ignore) +
               "\ncredentials " + std::to_string(hashmap_size(e->set_credentials)) + " " +
               std::to_string(ordered_set_size(e->import_credentials)) + " log namespace " +
               strempty(e->log_namespace) + "\n";
}

// The settings a round trip covers: the loader reads each of their lines back.
std::vector<Prop> reloadable_settings() {
        return {
                boolean("IgnoreSIGPIPE", false),
                boolean("NoNewPrivileges", true),
                boolean("PrivateDevices", true),
                boolean("SyslogLevelPrefix", false),
                boolean("LockPersonality", true),
                boolean("DynamicUser", true),
                boolean("MemoryKSM", true),
                boolean("MountAPIVFS", false),
                str("SyslogIdentifier", "box 100%"),
                str("PAMName", "login"),
                str("UtmpIdentifier", "bx"),
                str("User", "daemon"),
                str("Group", "adm"),
                str("RootDirectory", "/srv/root"),
                str("TTYPath", "/dev/tty9"),
                u32("UMask", 027),
                u32("RuntimeDirectoryMode", 0750),
                u32("LogRateLimitBurst", 12),
                u64("LogRateLimitIntervalUSec", 1500),
                str("StandardInput", "tty"),
                str("StandardError", "kmsg"),
                str("UtmpMode", "user"),
                str("ProtectSystem", "strict"),
                str("ProtectHome", "read-only"),
                str("KeyringMode", "private"),
                str("ProtectProc", "invisible"),
                str("ProcSubset", "pid"),
                str("RuntimeDirectoryPreserve", "restart"),
                str("PrivateTmpEx", "disconnected"),
                str("PrivatePIDs", "yes"),
                str("Personality", personality_to_string(PER_LINUX)),
                i32("SyslogFacility", 4),
                i32("SyslogLevel", 2),
                i32("LogLevelMax", 5),
                u64("TimerSlackNSec", 70000),
                i32("SecureBits", 0x11),
                u64("MountFlags", 524288),
                i32("NUMAPolicy", 3),
                u64("LimitNOFILESoft", 1024),
                u64("LimitNOFILE", 4096),
                u64("LimitCORE", UINT64_MAX),
                strv("Environment", {"A=1", "B=two words %x"}),
                strv("PassEnvironment", {"TERM"}),
                strv("UnsetEnvironment", {"X", "Y=1"}),
                pairs("EnvironmentFiles", "(sb)", {{"/etc/box", "1"}, {"/etc/box2", "0"}}),
                pairs("LoadCredential", "(ss)", {{"key", "/etc/box/key"}}),
                str("StandardOutputFileToAppend", "/var/log/box"),
                str("StandardErrorFileDescriptorName", "log"),
                bytes("StandardInputData", {'h', 'i', '\n'}),
                // Process, identity and logging settings.
                str("WorkingDirectory", "-/srv/data"),
                strv("SupplementaryGroups", {"adm", "wheel"}),
                i32("Nice", 5),
                i32("OOMScoreAdjust", -500),
                u64("CoredumpFilter", 0x33),
                i32("CPUSchedulingPolicy", 2),
                i32("CPUSchedulingPriority", 10),
                i32("IOSchedulingClass", 2),
                i32("IOSchedulingPriority", 3),
                bytes("CPUAffinity", {0x05}),
                bytes("NUMAMask", {0x01}),
                u32("TTYRows", 40),
                u32("TTYColumns", 120),
                u64("CapabilityBoundingSet", (1ULL << 0) | (1ULL << 12)),
                u64("AmbientCapabilities", 1ULL << 10),
                u64("RestrictNamespaces", 0x40000000 | 0x04000000),
                str("SELinuxContext", "system_u:system_r:box_t"),
                fields("LogExtraFields", {"BOX=1", "NOTE=a b\tc \"q\" 5%"}),
                patterns("LogFilterPatterns", {{false, "debug"}, {true, "info"}}),
                str("LogNamespace", "box"),
                pairs("SetCredential", "(say)", {{"pw", std::string("se\ncret", 7)}}),
                pairs("SetCredentialEncrypted", "(say)", {{"sealed", "\x01\x02\xff"}}),
                pairs("ImportCredentialEx", "(ss)", {{"foo*", ""}, {"bar", "baz"}}),
                // Sandboxing.
                binds("BindPaths", {{"/srv/a b:c", "/mnt/x", true, 16384}}),
                binds("BindReadOnlyPaths", {{"/c", "/d'q", false, 0}}),
                strv("ReadOnlyPaths", {"-+/x//y", "/z%"}),
                strv("ReadWritePaths", {"/rw"}),
                strv("InaccessibleDirectories", {"-/i"}),
                strv("ExecPaths", {"/e"}),
                strv("NoExecPaths", {"/ne"}),
                strv("ExtensionDirectories", {"/ext"}),
                strv("ExecSearchPath", {"/bin"}),
                strv("ExecSearchPath", {"/sbin", "/bin"}),
                strv("StateDirectory", {"privatex", "a/b"}),
                strv("CacheDirectory", {"c"}),
                symlinks("CacheDirectorySymlink", {{"a:b", "c", 0}, {"foo", "", 1}}),
                symlinks("LogsDirectorySymlink", {{"log", "l1", 0}, {"log", "l2", 1}}),
                pairs("TemporaryFileSystem", "(ss)", {{"/tmp/t", "size=1M"}, {"/tmp/u", ""}}),
                // Blanks, quotes and the field separator in names read back as they were.
                strv("RuntimeDirectory", {"a b", "c:d", "e\"f", "g\\h"}),
                symlinks("StateDirectorySymlink", {{"s p", "l k", 0}, {"m:n", "o'p", 1}}),
                strv("InaccessiblePaths", {"-/p q", "/r:s", "/t\"u"}),
                pairs("TemporaryFileSystem", "(ss)", {{"/v w:x", "size=2M"}, {"/y z", ""}}),
                images("MountImages", {{"/a.raw", "/mnt/a", true, {{"root", "ro"}, {"usr", "nosuid"}}},
                                       {"/b c.raw", "/mnt/b", false, {}}}),
                images("ExtensionImages", {{"/e.raw", "", false, {{"root", "x:y\\z"}}}}),
                pairs("RootImageOptions", "(ss)", {{"root", "ro"}, {"usr", "nosuid,x:y"}}),
                bytes("RootHash", std::vector<uint8_t>(32, 0xab)),
                bytes("RootHashSignature", {1, 2, 3}),
                str("RootImagePolicy", "usr=absent:root=signed+verity"),
                str("MountImagePolicy", "root=verity"),
                flagged("SystemCallFilter", true, {"read", "write", "execve"}),
                flagged("SystemCallFilter", false, {"execve"}),
                flagged("SystemCallLog", false, {"write", "@mount"}),
                strv("SystemCallArchitectures", {"native"}),
                i32("SystemCallErrorNumber", 2147483646),
                flagged("RestrictAddressFamilies", true, {"AF_INET", "AF_UNIX"}),
                flagged("RestrictAddressFamilies", false, {"AF_INET"}),
                flagged("RestrictFileSystems", true, {"ext4", "tmpfs"}),
                labeled("SmackProcessLabel", true, "box"),
        };
}

// Every line written reads back as the value stored: the context before and after a reload is the same.
TEST(ExecSetProperties, RoundTripThroughAReload) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine t;
                Unit *u = t.creating("box.service");
                ASSERT_NE(u, nullptr);
                for (const Prop &p : reloadable_settings())
                        ASSERT_EQ(Machine::set(u, p), 1) << p.name;
                ExecCommand **start = &SERVICE(u)->exec_command[SERVICE_EXEC_START];
                for (const Prop &p :
                     {commands("ExecStartEx", {{"/bin/true", {"true", "100%"}, {"ignore-failure", "privileged"}}}),
                      commands("ExecStartPostEx", {{"/bin/echo", {"/bin/echo", "\"q\""}, {"no-env-expand"}}})}) {
                        OwnedBusMessage msg = value_of(p);
                        ExecCommand **list =
                                &SERVICE(u)->exec_command[p.name == "ExecStartEx" ? SERVICE_EXEC_START
                                                                                  : SERVICE_EXEC_START_POST];
                        ASSERT_EQ(bus_set_transient_exec_command(u, p.name.c_str(), list, msg.get(),
                                                                 UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE), nullptr),
                                  1);
                }
                auto commands_of = [](const ExecCommand *c) {
                        std::string s;
                        for (; c; c = c->next)
                                s += std::string(c->path) + "|" + OwnedStr{strv_join(c->argv, "|")}.get() + "|" +
                                     std::to_string(c->flags) + "\n";
                        return s;
                };
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(t.m);
                ASSERT_EQ(u->load_state, UNIT_LOADED) << Machine::transient_file(u);
                // The dump leaves some settings out, and shows times to the millisecond.
                auto state = [](const ExecContext *e) {
                        return sandbox_state(e) + std::to_string(e->no_new_privileges) +
                               std::to_string(e->syslog_level_prefix) + strempty(e->syslog_identifier) + "/" +
                               std::to_string(e->mount_propagation_flag) + "/" + std::to_string(e->utmp_mode) + "/" +
                               std::to_string(e->log_ratelimit.interval) + "/" + std::to_string(e->mount_apivfs) + "/" +
                               std::to_string(e->private_pids) + "\n" + OwnedStr{strv_join(e->environment, "|")}.get() +
                               "\n" + OwnedStr{strv_join(e->pass_environment, "|")}.get() + "\n" +
                               OwnedStr{strv_join(e->unset_environment, "|")}.get() + "\n" +
                               OwnedStr{strv_join(e->environment_files, "|")}.get() + "\n" +
                               strempty(e->stdio_file[STDOUT_FILENO]) + "/" + strempty(e->stdio_fdname[STDERR_FILENO]) +
                               "/" + std::string(static_cast<char *>(e->stdin_data), e->stdin_data_size) + "/" +
                               std::to_string(hashmap_size(e->load_credentials)) + "\n";
                };
                std::string before = state(unit_get_exec_context(u)) + commands_of(*start) +
                                     commands_of(SERVICE(u)->exec_command[SERVICE_EXEC_START_POST]);
                EXPECT_NE(before.find("/bin/true|true|100%|3\n/bin/echo|/bin/echo|\"q\"|16\n"), std::string::npos)
                        << before;
                EXPECT_NE(before.find("10box 100%/524288/2/1500/0/"), std::string::npos) << before;

                t.m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(t.m), 0);
                t.m->objective = MANAGER_OK;
                Unit *v = manager_get_unit(t.m, "box.service");
                ASSERT_NE(v, nullptr);
                ASSERT_EQ(v->load_state, UNIT_LOADED);
                EXPECT_EQ(state(unit_get_exec_context(v)) + commands_of(SERVICE(v)->exec_command[SERVICE_EXEC_START]) +
                                  commands_of(SERVICE(v)->exec_command[SERVICE_EXEC_START_POST]),
                          before)
                        << Machine::transient_file(v);
        });
}

// A checking call of every setting takes the value and changes nothing.
TEST(ExecSetProperties, CheckingCallsChangeNothing) {
        Machine t;
        Unit *u = t.creating("box.service");
        ASSERT_NE(u, nullptr);
        ExecContext *c = unit_get_exec_context(u);
        std::string file = Machine::transient_file(u), state = dump(c);
        std::vector<Prop> props = reloadable_settings();
        for (const Prop &p :
             {bytes("CPUAffinity", {3}), boolean("CPUAffinityFromNUMA", true), str("WorkingDirectory", "-/srv"),
              strv("SupplementaryGroups", {"adm"}), i32("Nice", 5), i32("IOSchedulingClass", 1),
              i32("CPUSchedulingPolicy", 1), u64("CapabilityBoundingSet", 1), u64("RestrictNamespaces", 0)})
                props.push_back(p);
        for (const Prop &p : props)
                EXPECT_EQ(Machine::set(u, p, UnitWriteFlags(0)), 1) << p.name;
        EXPECT_EQ(Machine::transient_file(u), file);
        EXPECT_EQ(dump(c), state);
        EXPECT_FALSE(c->nice_set || c->ioprio_set || c->cpu_sched_set);
}

} // namespace

namespace {

// The sandboxing settings as a bus client reads them, before and after a reload: set on a transient
// service of a user manager, read with python3-dbus over the manager's private socket.
TEST(ExecSetProperties, ClientsReadTheSameAfterAReload) {
        if (!vxtest::DbusBroker::available())
                VX_SKIP_MISSING_PEER() << "dbus-daemon is not installed";
        vxtest::run_in_cgroup_sandbox([] {
                vxtest::TempDir dir{"exec-bus-set-client"};
                setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
                Manager *m = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_USER,
                                      ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR),
                                      &m),
                          0);
                struct Freed {
                        Manager *m;
                        ~Freed() { manager_free(m); }
                } freed{m};
                ASSERT_EQ(mkdir((dir / "transient").c_str(), 0755), 0);
                ASSERT_EQ(vxtest::set_unit_search_path(m, dir / "transient"), 0);
                free(m->lookup_paths.transient);
                m->lookup_paths.transient = strdup((dir / "transient").c_str());
                Unit *u = nullptr;
                ASSERT_EQ(manager_load_unit(m, "box.service", nullptr, nullptr, &u), 0);
                ASSERT_EQ(unit_make_transient(u), 0);
                const std::vector<Prop> props = {
                        binds("BindPaths", {{"/srv/a b:c", "/mnt/x", true, 16384}}),
                        binds("BindReadOnlyPaths", {{"/c", "/d'q", false, 0}}),
                        strv("ReadOnlyPaths", {"-+/x//y"}),
                        strv("ExecSearchPath", {"/bin"}),
                        strv("ExecSearchPath", {"/sbin"}),
                        symlinks("CacheDirectorySymlink", {{"a:b", "c", 0}, {"foo", "", 1}}),
                        pairs("TemporaryFileSystem", "(ss)", {{"/tmp/t", "size=1M"}}),
                        images("MountImages", {{"/a b.raw", "/mnt/a", true, {{"root", "ro"}, {"usr", "x:y"}}}}),
                        images("ExtensionImages", {{"/e.raw", "", false, {}}}),
                        pairs("RootImageOptions", "(ss)", {{"usr", "nosuid"}}),
                        bytes("RootHash", std::vector<uint8_t>(32, 0xab)),
                        str("RootHashSignaturePath", "/h.sig"),
                        str("MountImagePolicy", "root=verity"),
                        flagged("SystemCallFilter", false, {"write:EPERM", "reboot"}),
                        flagged("SystemCallLog", true, {"read"}),
                        strv("SystemCallArchitectures", {"native"}),
                        i32("SystemCallErrorNumber", 2147483646),
                        flagged("RestrictAddressFamilies", true, {"AF_UNIX", "AF_INET"}),
                        flagged("RestrictAddressFamilies", false, {"AF_INET"}),
                        flagged("RestrictFileSystems", false, {"tmpfs"}),
                        labeled("SmackProcessLabel", true, "box"),
                };
                for (const Prop &p : props)
                        ASSERT_EQ(Machine::set(u, p), 1) << p.name;
                OwnedBusMessage start = value_of(commands("ExecStart", {{"/bin/true", {"true"}, {}}}));
                ASSERT_EQ(bus_set_transient_exec_command(u, "ExecStart", &SERVICE(u)->exec_command[SERVICE_EXEC_START],
                                                         start.get(), UnitWriteFlags(UNIT_RUNTIME | UNIT_PRIVATE),
                                                         nullptr),
                          1);
                unit_add_to_load_queue(u);
                manager_dispatch_load_queue(m);
                ASSERT_EQ(u->load_state, UNIT_LOADED);
                ASSERT_EQ(bus_init_private(m), 0);
                auto read_all = [&] {
                        std::string s;
                        for (const char *name : {"BindPaths",
                                                 "BindReadOnlyPaths",
                                                 "ReadOnlyPaths",
                                                 "ExecSearchPath",
                                                 "CacheDirectorySymlink",
                                                 "CacheDirectory",
                                                 "TemporaryFileSystem",
                                                 "MountImages",
                                                 "ExtensionImages",
                                                 "RootImageOptions",
                                                 "RootHash",
                                                 "RootHashSignaturePath",
                                                 "MountImagePolicy",
                                                 "SystemCallFilter",
                                                 "SystemCallLog",
                                                 "SystemCallArchitectures",
                                                 "SystemCallErrorNumber",
                                                 "RestrictAddressFamilies",
                                                 "RestrictFileSystems",
                                                 "SmackProcessLabel"})
                                s += vxtest::run_while_serving(m->event_loop,
                                                               vxtest::manager_bus_client("") +
                                                                       " unix:path=" + dir / "vexmora/private" +
                                                                       " /org/freedesktop/vexmora1/unit/box_2eservice "
                                                                       "org.freedesktop.DBus.Properties Get "
                                                                       "s:org.freedesktop.vexmora1.Service s:" +
                                                                       name);
                        return s;
                };
                std::string before = read_all();
                for (const char *shows :
                     {"[[\"/srv/a b:c\", \"/mnt/x\", true, 16384]]", "[\"/bin\", \"/sbin\"]", "[[\"a:b\", \"c\", 0]",
                      "[[\"/a b.raw\", \"/mnt/a\", true, [[\"root\", \"ro\"], [\"usr\", \"x:y\"]]]]",
                      "[true, [\"AF_UNIX\"]]", "\"/h.sig\"", "[false, [\"tmpfs\"]]"})
                        EXPECT_NE(before.find(shows), std::string::npos) << shows << "\n" << before;
                m->objective = MANAGER_RELOAD;
                ASSERT_EQ(manager_reload(m), 0);
                m->objective = MANAGER_OK;
                ASSERT_EQ(manager_get_unit(m, "box.service")->load_state, UNIT_LOADED);
                EXPECT_EQ(read_all(), before);
        });
}

} // namespace
