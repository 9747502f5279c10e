// The unit's own directories as started services find them: made below their prefixes with owner,
// mode, nesting and links, named in the environment, refused where something else is in the way or a
// symlink would lead elsewhere, kept under "private/" for a dynamic user, and removed at stop.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cgroup-sandbox.h"
#include "files.h"
#include "service-machine.h"

namespace {

constexpr uid_t kNobody = 65534;

// A manager whose state, cache and logs prefixes are tmpfs mounts of the sandbox over the machine's
// /var/lib, /var/cache and /var/log, and whose configuration prefix is /run/config: nothing reaches the
// machine's own. Needs the sandbox's private mount namespace.
struct Machine : vxtest::ServiceMachine {
        Machine() : ServiceMachine(VX_EXECUTOR_PATH) {
                for (const char *p : {"/var/lib", "/var/cache", "/var/log"})
                        vxtest::mount_tmpfs(p);
                vxtest::make_dirs("/run/config", 0755);
                free(m->directory_prefixes[EXEC_DIRECTORY_CONFIGURATION]);
                m->directory_prefixes[EXEC_DIRECTORY_CONFIGURATION] = strdup("/run/config");
        }

        // Loads the oneshot service that runs script (no single quotes) by the shell, its errors dropped,
        // and starts it.
        Service *start(const char *name, const std::string &settings, const std::string &script,
                       ServiceResult want = SERVICE_SUCCESS) {
                Service *s = load(name, "Type=oneshot\nStandardOutput=append:" + out_of(name) + "\n" + settings +
                                                "\nExecStart=/bin/sh -c 'exec 2>/dev/null; echo \"<<\"; " + script +
                                                "; echo \">>\"'\n");
                if (s)
                        run_job(s, JOB_START, want);
                return s;
        }
        void run_job(Service *s, JobType type, ServiceResult want = SERVICE_SUCCESS) {
                ASSERT_EQ(job(s, type), 0);
                run_until([&] { return !s->meta.job; });
                EXPECT_EQ(s->result, want) << log;
        }
        std::string out_of(const char *name) const { return scratch / (std::string(name) + ".out"); }
        // What the scripts of the service's runs printed, without the executor's own lines around them.
        std::string output(const char *name) const {
                std::string all = access(out_of(name).c_str(), F_OK) == 0 ? vxtest::read_file(out_of(name)) : "";
                std::string mine;
                for (size_t at = 0; (at = all.find("<<\n", at)) != std::string::npos;) {
                        at += 3;
                        size_t end = all.find(">>\n", at);
                        mine += all.substr(at, end == std::string::npos ? std::string::npos : end - at);
                }
                return mine;
        }
};

struct Inode {
        uid_t uid;
        gid_t gid;
        mode_t mode;
};

Inode inode(const std::string &path) {
        struct stat st = {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return {st.st_uid, st.st_gid, st.st_mode};
}

std::string link_of(const std::string &path) {
        char buf[PATH_MAX];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

gid_t nobody_gid() {
        const struct passwd *pw = getpwuid(kNobody);
        return pw ? pw->pw_gid : static_cast<gid_t>(-1);
}

// Every kind at once, nested items after their parents, with the unit's user and the modes given whatever
// its UMask=; the process writes where it may and reads the variables.
TEST(DirectoriesStarted, EachKindIsMadeOwnedLinkedAndNamed) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                mc.start("a.service",
                         "User=nobody\n"
                         "UMask=0077\n"
                         "RemainAfterExit=yes\n"
                         "RuntimeDirectory=run run/sub\n"
                         "RuntimeDirectoryMode=0710\n"
                         "StateDirectory=top/state:state-link other\n"
                         "CacheDirectory=cache\n"
                         "CacheDirectoryMode=0700\n"
                         "LogsDirectory=logs:logs-link\n"
                         "ConfigurationDirectory=conf",
                         "echo \"$RUNTIME_DIRECTORY $STATE_DIRECTORY $CACHE_DIRECTORY $LOGS_DIRECTORY "
                         "$CONFIGURATION_DIRECTORY\"; "
                         "touch /run/run/sub/x /var/lib/state-link/x /var/cache/cache/x /var/log/logs-link/x && "
                         "echo written; touch /run/config/conf/x || echo refused");
                EXPECT_EQ(mc.output("a.service"), "/run/run:/run/run/sub /var/lib/other:/var/lib/top/state "
                                                  "/var/cache/cache /var/log/logs /run/config/conf\nwritten\nrefused\n")
                        << mc.log;

                const gid_t g = nobody_gid();
                struct Want {
                        std::string path;
                        uid_t uid;
                        gid_t gid;
                        mode_t mode;
                } const wants[] = {
                        {"/run/run", kNobody, g, 0710},       {"/run/run/sub", kNobody, g, 0710},
                        {"/var/lib/top", 0, 0, 0755},         {"/var/lib/top/state", kNobody, g, 0755},
                        {"/var/lib/other", kNobody, g, 0755}, {"/var/cache/cache", kNobody, g, 0700},
                        {"/var/log/logs", kNobody, g, 0755},  {"/run/config/conf", 0, 0, 0755},
                };
                for (const Want &w : wants) {
                        SCOPED_TRACE(w.path);
                        Inode i = inode(w.path);
                        EXPECT_TRUE(S_ISDIR(i.mode));
                        EXPECT_EQ(i.uid, w.uid);
                        EXPECT_EQ(i.gid, w.gid);
                        EXPECT_EQ(i.mode & 07777, w.mode);
                }
                EXPECT_EQ(link_of("/var/lib/state-link"), "top/state");
                EXPECT_EQ(link_of("/var/log/logs-link"), "logs");
                EXPECT_NE(access("/var/lib/private", F_OK), 0); // only dynamic users need one
        });
}

// A tree an earlier owner left becomes the unit's user's, down to its files.
TEST(DirectoriesStarted, AnExistingTreeIsReowned) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                vxtest::make_dirs("/var/lib/old/deep", 0700);
                vxtest::write_file("/var/lib/old/deep/file", "kept");
                for (const char *p : {"/var/lib/old", "/var/lib/old/deep", "/var/lib/old/deep/file"})
                        ASSERT_EQ(chown(p, 4242, 4242), 0);
                mc.start("a.service", "User=nobody\nStateDirectory=old", "cat /var/lib/old/deep/file");
                EXPECT_EQ(mc.output("a.service"), "kept") << mc.log;
                for (const char *p : {"/var/lib/old", "/var/lib/old/deep", "/var/lib/old/deep/file"}) {
                        EXPECT_EQ(inode(p).uid, kNobody) << p;
                        EXPECT_EQ(inode(p).gid, nobody_gid()) << p;
                }
                EXPECT_EQ(inode("/var/lib/old").mode & 07777, 0755u);
        });
}

// Something in an item's way fails the start with that kind's exit status, and a symlink the unit
// could have planted is never followed: what it points at keeps its owner.
TEST(DirectoriesStarted, WhatIsInTheWayFailsTheStart) {
        struct Case {
                const char *name, *setting, *plant;
                bool symlink; // plant a symlink to the victim there, else a file
                int status;
        } const cases[] = {
                {"run.service", "RuntimeDirectory=x", "/run/x", false, 233},
                {"state.service", "StateDirectory=x", "/var/lib/x", false, 238},
                {"cache.service", "CacheDirectory=x/y", "/var/cache/x", false, 239},
                {"logs.service", "LogsDirectory=x", "/var/log/x", false, 240},
                {"conf.service", "ConfigurationDirectory=x", "/run/config/x", false, 241},
                {"final.service", "StateDirectory=link", "/var/lib/link", true, 238},
                {"way.service", "StateDirectory=mine mine/sub/deeper", "/var/lib/mine/sub", true, 238},
                {"outlink.service", "StateDirectory=dir:out", "/var/lib/out", false, 238},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                std::string victim = mc.scratch / "victim";
                vxtest::make_dirs(victim, 0700);
                for (const Case &k : cases) {
                        SCOPED_TRACE(k.name);
                        std::string parent = k.plant;
                        vxtest::make_dirs(parent.substr(0, parent.rfind('/')), 0755);
                        if (k.symlink)
                                ASSERT_EQ(symlink(victim.c_str(), k.plant), 0);
                        else
                                vxtest::write_file(k.plant, "in the way");
                        Service *s = mc.start(k.name, std::string("User=nobody\n") + k.setting, "true",
                                              SERVICE_FAILURE_EXIT_CODE);
                        ASSERT_NE(s, nullptr);
                        EXPECT_EQ(s->main_exec_status.status, k.status) << mc.log;
                        EXPECT_EQ(inode(victim).uid, 0u);
                        EXPECT_EQ(inode(victim).mode & 07777, 0700u);
                }
        });
}

// With a dynamic user the directories live in "private/", which only root may enter, the public name a
// symlink to them; the process reaches its own through that name though /var/lib is read-only for it,
// and sees no other unit's. A directory from a run without a dynamic user moves in with what it holds,
// and back out for a run without one.
TEST(DirectoriesStarted, DynamicUserKeepsThemPrivate) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                vxtest::make_dirs("/var/lib/dyn", 0755);
                vxtest::write_file("/var/lib/dyn/kept", "from before\n");
                vxtest::make_dirs("/var/lib/private/other", 0755);
                mc.start("dyn.service", "DynamicUser=yes\nStateDirectory=dyn\nCacheDirectory=dyn",
                         "cat \"$STATE_DIRECTORY/kept\"; "
                         "touch \"$STATE_DIRECTORY/new\" \"$CACHE_DIRECTORY/new\" && echo written; "
                         "ls /var/lib/private; touch /var/lib/x || echo read-only");
                EXPECT_EQ(mc.output("dyn.service"), "from before\nwritten\ndyn\nread-only\n") << mc.log;
                for (const char *prefix : {"/var/lib", "/var/cache"}) {
                        std::string p = prefix;
                        SCOPED_TRACE(p);
                        EXPECT_EQ(link_of(p + "/dyn"), "private/dyn");
                        Inode priv = inode(p + "/private"), dir = inode(p + "/private/dyn");
                        EXPECT_EQ(priv.uid, 0u);
                        EXPECT_EQ(priv.mode & 07777, 0700u);
                        EXPECT_NE(dir.uid, 0u);
                        EXPECT_EQ(inode(p + "/private/dyn/new").uid, dir.uid);
                }
                EXPECT_EQ(vxtest::read_file("/var/lib/private/dyn/kept"), "from before\n");

                // Without a dynamic user again, the directory moves back in place of the link.
                mc.start("plain.service", "User=nobody\nStateDirectory=dyn", "cat /var/lib/dyn/kept");
                EXPECT_EQ(mc.output("plain.service"), "from before\n") << mc.log;
                EXPECT_TRUE(S_ISDIR(inode("/var/lib/dyn").mode));
                EXPECT_EQ(inode("/var/lib/dyn/new").uid, kNobody);
                EXPECT_NE(access("/var/lib/private/dyn", F_OK), 0);
        });
}

// ":ro" makes the item read-only for the process, which still finds it.
TEST(DirectoriesStarted, ReadOnlyFlagMountsTheItemReadOnly) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                mc.start("a.service", "StateDirectory=ro::ro rw",
                         "touch /var/lib/rw/x && echo rw; test -d /var/lib/ro && touch /var/lib/ro/x || echo ro");
                EXPECT_EQ(mc.output("a.service"), "rw\nro\n") << mc.log;
                EXPECT_EQ(access("/var/lib/ro/x", F_OK), -1);
        });
}

// A root of the unit's own gets the directories at the same places, their links made again there, and
// a dynamic user's public name leads to its directory there too.
TEST(DirectoriesStarted, OwnRootSeesTheDirectoriesAndLinks) {
        vxtest::run_in_cgroup_sandbox([] {
                Machine mc;
                std::string root = mc.scratch / "root";
                vxtest::make_dirs(root + "/usr", 0755);
                for (const char *l : {"bin", "lib", "lib64"})
                        ASSERT_EQ(symlink((std::string("usr/") + l).c_str(), (root + "/" + l).c_str()), 0);
                mc.start("dyn.service",
                         "RootDirectory=" + root +
                                 "\nBindReadOnlyPaths=/usr\nDynamicUser=yes\n"
                                 "StateDirectory=st:st-link\nLogsDirectory=lg",
                         "touch /var/lib/st-link/x /var/log/lg/y && echo written; readlink /var/lib/st-link "
                         "/var/lib/st");
                EXPECT_EQ(mc.output("dyn.service"), "written\nst\nprivate/st\n") << mc.log;
                EXPECT_EQ(access("/var/lib/private/st/x", F_OK), 0);
                EXPECT_EQ(access("/var/log/private/lg/y", F_OK), 0);
        });
}

// At stop the runtime directory and its link go unless RuntimeDirectoryPreserve= keeps them: "restart"
// keeps them across a restart only, "yes" for good.
TEST(DirectoriesStarted, RuntimeDirectoryGoesAtStopUnlessPreserved) {
        struct Case {
                const char *preserve;
                bool kept_across_restart, kept_after_stop;
        } const cases[] = {
                {"no", false, false},
                {"restart", true, false},
                {"yes", true, true},
        };
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                for (const Case &k : cases) {
                        SCOPED_TRACE(k.preserve);
                        std::string name = std::string(k.preserve) + ".service",
                                    dir = std::string("/run/") + k.preserve;
                        Service *s = mc.start(name.c_str(),
                                              std::string("RemainAfterExit=yes\nRuntimeDirectory=") + k.preserve + ":" +
                                                      k.preserve + "-link\nRuntimeDirectoryPreserve=" + k.preserve,
                                              "test -e \"$RUNTIME_DIRECTORY/mark\" && echo kept; "
                                              "touch \"$RUNTIME_DIRECTORY/mark\"");
                        ASSERT_NE(s, nullptr);
                        mc.run_job(s, JOB_RESTART);
                        EXPECT_EQ(s->state, SERVICE_EXITED) << mc.log;
                        EXPECT_EQ(mc.output(name.c_str()), k.kept_across_restart ? "kept\n" : "") << mc.log;
                        mc.run_job(s, JOB_STOP);
                        EXPECT_EQ(s->state, SERVICE_DEAD) << mc.log;
                        // What the manager's loop does after its event sources.
                        mc.call([&] { manager_dispatch_release_resources_queue(mc.m); });
                        struct stat st;
                        EXPECT_EQ(lstat(dir.c_str(), &st) == 0, k.kept_after_stop);
                        EXPECT_EQ(lstat((dir + "-link").c_str(), &st) == 0, k.kept_after_stop);
                }
        });
}

// A dynamic user's runtime directory kept across restarts lives under "private/" with its public link;
// once the unit is down for good both go, and the unit starts again, also where the name is to be a
// plain directory.
TEST(DirectoriesStarted, DynamicUserRuntimeDirectoryKeptAcrossRestartsStartsAgain) {
        vxtest::run_in_cgroup_sandbox([&] {
                Machine mc;
                Service *s = mc.start("dynrun.service",
                                      "RemainAfterExit=yes\nDynamicUser=yes\nRuntimeDirectory=dynrun\n"
                                      "RuntimeDirectoryPreserve=restart",
                                      "test -e \"$RUNTIME_DIRECTORY/mark\" && echo kept; "
                                      "touch \"$RUNTIME_DIRECTORY/mark\" && echo written");
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(link_of("/run/dynrun"), "private/dynrun");
                mc.run_job(s, JOB_RESTART);
                EXPECT_EQ(s->state, SERVICE_EXITED) << mc.log;
                mc.run_job(s, JOB_STOP);
                mc.call([&] { manager_dispatch_release_resources_queue(mc.m); });
                struct stat st;
                EXPECT_NE(lstat("/run/private/dynrun", &st), 0);
                EXPECT_NE(lstat("/run/dynrun", &st), 0);
                mc.run_job(s, JOB_START);
                EXPECT_EQ(s->state, SERVICE_EXITED) << mc.log;
                EXPECT_EQ(mc.output("dynrun.service"), "written\nkept\nwritten\nwritten\n") << mc.log;
                mc.run_job(s, JOB_STOP);
                mc.call([&] { manager_dispatch_release_resources_queue(mc.m); });

                // The same name for a unit whose runtime directory is not kept, which has it in place.
                Service *other =
                        mc.start("other.service", "RemainAfterExit=yes\nDynamicUser=yes\nRuntimeDirectory=dynrun",
                                 "touch \"$RUNTIME_DIRECTORY/mark\" && echo written");
                ASSERT_NE(other, nullptr);
                EXPECT_EQ(other->state, SERVICE_EXITED) << mc.log;
                EXPECT_EQ(mc.output("other.service"), "written\n") << mc.log;

                // Such a link left behind (by a manager that stopped before removing it) gives way too.
                ASSERT_EQ(symlink("private/left", "/run/left"), 0);
                Service *left = mc.start("left.service", "RemainAfterExit=yes\nDynamicUser=yes\nRuntimeDirectory=left",
                                         "touch \"$RUNTIME_DIRECTORY/mark\" && echo written");
                ASSERT_NE(left, nullptr);
                EXPECT_EQ(mc.output("left.service"), "written\n") << mc.log;
                EXPECT_TRUE(S_ISDIR(inode("/run/left").mode));
        });
}

} // namespace
