// Shared runtimes of units joined by JoinsNamespaceOf=, a unit's runtime bundle, and the "exec-runtime"
// lines of the manager's stream, in sandboxes with private /tmp and /var/tmp.
#include <gtest/gtest.h>

#include <errno.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "context-unit.h"
#include "exec-context.h"
#include "exec-runtime.h"
#include "fd-util.h"
#include "fdset.h"
#include "files.h"
#include "hashmap.h"
#include "log-capture.h"
#include "manager.h"
#include "namespace.h"
#include "sandbox.h"
#include "serialize.h"
#include "string-util.h"
#include "strv.h"
#include "unit-dependency.h"
#include "unit-serialize.h"
#include "unit.h"

using namespace vxtest;

namespace {

// Checks how exec runtimes are made, shared, released and written to the manager's stream, using
// real managers and small service units. in_runtime_sandbox gives each body a manager with private
// temporary directories, and the tests look up shared runtimes in the manager's
// exec_shared_runtime_by_id map. Acquiring takes a reference; dropping the last one by unref keeps
// the directories on disk, while destroy removes them. A runtime read back from a stream starts
// with no reference and is freed by the vacuum unless a unit acquires it first.
constexpr auto kTestRun = ManagerTestRunFlags(MANAGER_TEST_RUN_MINIMAL | MANAGER_TEST_DONT_OPEN_EXECUTOR);

// A context unit whose type also keeps an ExecRuntime, freed with the unit as a real type does.
struct RuntimeUnit {
        // The base has to stay the first member: the done hook casts the Unit pointer straight to
        // RuntimeUnit, which relies on both having the same address.
        ContextUnit base;
        // Generic unit code reaches this pointer through exec_runtime_offset in the type's table.
        // It stays null while the unit has no runtime.
        ExecRuntime *runtime;
};

// Adapts the table of the context unit type to the larger object. The size and the offset belong
// together: without the size, a unit would be allocated too small for the runtime pointer that the
// offset refers to.
class RuntimeUnitType : public ContextUnitType {
      public:
        explicit RuntimeUnitType(UnitType t) : ContextUnitType(t) {
                UnitVTable &v = table();
                v.object_size = sizeof(RuntimeUnit);
                v.exec_runtime_offset = offsetof(RuntimeUnit, runtime);
                // This hook takes the place of the table's previous one, so it has to release the
                // unit's command as well as the runtime.
                v.done = [](Unit *u) {
                        auto *r = reinterpret_cast<RuntimeUnit *>(u);
                        r->runtime = exec_runtime_free(r->runtime);
                        exec_command_done(&r->base.command);
                };
        }
};

RuntimeUnit *make_runtime_unit(Manager *m, const char *name) {
        return vxtest::make_unit<RuntimeUnit>(m, name);
}

// Returns the map's own pointer without taking a reference, or nullptr for an unknown id. The
// result must not be used after a call that may free the runtime.
ExecSharedRuntime *registered(Manager *m, const char *id) {
        return static_cast<ExecSharedRuntime *>(hashmap_get(m->exec_shared_runtime_by_id, id));
}

bool is_dir(const std::string &p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The removal runs in a detached child: wait for it.
bool gone_soon(const std::string &p) {
        // Polls up to 500 times at 10 ms, so about five seconds at the longest. Only ENOENT counts
        // as removed; any other error keeps the loop waiting.
        for (int i = 0; i < 500; i++) {
                if (access(p.c_str(), F_OK) < 0 && errno == ENOENT)
                        return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
}

// The unit type is declared before the manager pointer, so it is in place when manager_new runs
// and still there when the destructor body frees the manager. If manager_new fails, the EXPECT
// records it and the caller's ASSERT on m stops the test.
struct ManagerInSandbox {
        RuntimeUnitType services{UNIT_SERVICE};
        Manager *m = nullptr;
        ManagerInSandbox() { EXPECT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &m), 0); }
        ~ManagerInSandbox() { manager_free(m); }
};

// The /var/tmp mount comes before the manager, so directories made by a test do not land in the
// surrounding file system. The manager is freed at the end of the lambda, still inside the
// sandbox.
void in_runtime_sandbox(const std::function<void(Manager *)> &body) {
        run_in_sandbox({}, [&](Sandbox &) {
                mount_tmpfs("/var/tmp");
                ManagerInSandbox s;
                ASSERT_NE(s.m, nullptr);
                body(s.m);
        });
}

} // namespace

TEST(SharedRuntimeTest, WhatTheContextAsksFor) {
        // The directories are left out only when both /tmp and /var/tmp are inaccessible. "/var"
        // covers /var/tmp, and a leading "-" or "+" does not prevent the match. With "/tmp" alone
        // blocked, both directories are still made. The result is 1 even where the directories are
        // left out, because the context still asked for a shared runtime.
        struct Case {
                const char *name;
                PrivateTmp tmp;
                bool network;
                std::vector<std::string> inaccessible;
                int result;
                bool dirs, netns;
        };
        const Case cases[] = {
                {"connected tmp", PRIVATE_TMP_CONNECTED, false, {}, 1, true, false},
                {"tmp and var inaccessible", PRIVATE_TMP_CONNECTED, false, {"-/tmp", "/var"}, 1, false, false},
                {"tmp and var/tmp inaccessible", PRIVATE_TMP_CONNECTED, false, {"/tmp", "+/var/tmp"}, 1, false, false},
                {"only tmp inaccessible", PRIVATE_TMP_CONNECTED, false, {"/tmp"}, 1, true, false},
                {"network alone", PRIVATE_TMP_NO, true, {}, 1, false, true},
                {"nothing", PRIVATE_TMP_NO, false, {}, 0, false, false},
        };
        for (const Case &c : cases)
                in_runtime_sandbox([&](Manager *m) {
                        SCOPED_TRACE(c.name);
                        ExecContext ctx;
                        exec_context_init(&ctx);
                        ctx.private_tmp = c.tmp;
                        ctx.private_network = c.network;
                        for (const std::string &p : c.inaccessible)
                                ASSERT_GE(strv_extend(&ctx.inaccessible_paths, p.c_str()), 0);

                        ExecSharedRuntime *rt = nullptr;
                        ASSERT_EQ(exec_shared_runtime_acquire(m, &ctx, "a.service", true, &rt), c.result);
                        // The context is released before the result is examined, so the early
                        // return below needs no cleanup and the checks rest on what the runtime
                        // itself holds.
                        exec_context_done(&ctx);
                        if (c.result == 0) {
                                EXPECT_EQ(rt, nullptr);
                                EXPECT_EQ(registered(m, "a.service"), nullptr);
                                return;
                        }
                        ASSERT_NE(rt, nullptr);
                        EXPECT_EQ(registered(m, "a.service"), rt);
                        EXPECT_EQ(rt->n_ref, 1U);
                        EXPECT_EQ(rt->tmp_dir != nullptr, c.dirs);
                        EXPECT_EQ(rt->var_tmp_dir != nullptr, c.dirs);
                        EXPECT_EQ(rt->netns_storage_socket[0] >= 0 && rt->netns_storage_socket[1] >= 0, c.netns);
                        // No case asks for a private IPC namespace, so this socket pair has to
                        // stay at its negative, unopened value.
                        EXPECT_LT(rt->ipcns_storage_socket[0], 0);
                        // Copied because the unref below frees the runtime together with its
                        // strings, while the path is still needed to check the disk afterwards.
                        std::string t = rt->tmp_dir ? rt->tmp_dir : "";
                        if (c.dirs) {
                                EXPECT_TRUE(is_dir(t));
                        }
                        // The last plain reference keeps the directories on disk.
                        EXPECT_EQ(exec_shared_runtime_unref(rt), nullptr);
                        EXPECT_EQ(registered(m, "a.service"), nullptr);
                        if (c.dirs) {
                                EXPECT_TRUE(is_dir(t));
                        }

                        // Without create nothing is made.
                        EXPECT_EQ(exec_shared_runtime_acquire(m, nullptr, "a.service", false, &rt), 0);
                        // rt still held the address of the freed runtime before this call, so the
                        // check also shows that a result of 0 overwrites the output.
                        EXPECT_EQ(rt, nullptr);
                });
}

TEST(SharedRuntimeTest, JoinedUnitsShareOneRuntime) {
        in_runtime_sandbox([](Manager *m) {
                RuntimeUnit *a = make_runtime_unit(m, "a.service");
                RuntimeUnit *b = make_runtime_unit(m, "b.service");
                RuntimeUnit *c = make_runtime_unit(m, "c.service");
                ASSERT_TRUE(a && b && c);
                for (RuntimeUnit *u : {a, b, c})
                        u->base.exec.private_tmp = PRIVATE_TMP_CONNECTED;
                // c joins b, which joins a: the runtime is found through the chain.
                ASSERT_GE(unit_add_dependency(&b->base.meta, UNIT_JOINS_NAMESPACE_OF, &a->base.meta, false,
                                              UNIT_DEPENDENCY_FILE),
                          0);
                ASSERT_GE(unit_add_dependency(&c->base.meta, UNIT_JOINS_NAMESPACE_OF, &b->base.meta, false,
                                              UNIT_DEPENDENCY_FILE),
                          0);
                ASSERT_EQ(unit_setup_exec_runtime(&a->base.meta), 0);
                ASSERT_NE(a->runtime, nullptr);
                ExecSharedRuntime *shared = a->runtime->shared;
                ASSERT_NE(shared, nullptr);
                // The runtime is registered under the name of the unit that was set up first, not
                // of the one that joins later.
                EXPECT_STREQ(shared->id, "a.service");

                ASSERT_EQ(unit_setup_exec_runtime(&c->base.meta), 0);
                ASSERT_NE(c->runtime, nullptr);
                // b was not set up and has no runtime of its own; it serves as a link in the
                // search. The two references therefore belong to a and c.
                EXPECT_EQ(c->runtime->shared, shared);
                EXPECT_EQ(shared->n_ref, 2U);
                // Made once: a second call changes nothing.
                ExecRuntime *first = c->runtime;
                // A repeated setup returns 0 as well, but it must neither replace the unit's
                // runtime nor take another reference; a leaked reference would keep the
                // directories from being removed at the end.
                ASSERT_EQ(unit_setup_exec_runtime(&c->base.meta), 0);
                EXPECT_EQ(c->runtime, first);
                EXPECT_EQ(shared->n_ref, 2U);
                EXPECT_EQ(hashmap_size(m->exec_shared_runtime_by_id), 1U);

                // The last destroy below frees the shared object, so both paths are copied while
                // it is alive.
                std::string t = shared->tmp_dir, v = shared->var_tmp_dir;
                // c still holds a reference, so destroying a's runtime only lowers the count from
                // 2 to 1 and both directories must survive.
                a->runtime = exec_runtime_destroy(a->runtime);
                EXPECT_EQ(shared->n_ref, 1U);
                EXPECT_TRUE(is_dir(t));
                EXPECT_TRUE(is_dir(v));
                // This drops the last reference, and by destroy rather than unref, so the
                // directories have to go from the disk as well as the entry from the map.
                c->runtime = exec_runtime_destroy(c->runtime);
                EXPECT_TRUE(gone_soon(t)) << t;
                EXPECT_TRUE(gone_soon(v)) << v;
                EXPECT_EQ(hashmap_size(m->exec_shared_runtime_by_id), 0U);
        });
}

TEST(SharedRuntimeTest, JoinerTakesTheRuntimeOfTheUnitThatHasOne) {
        in_runtime_sandbox([](Manager *m) {
                RuntimeUnit *a = make_runtime_unit(m, "a.service");
                RuntimeUnit *b = make_runtime_unit(m, "b.service");
                RuntimeUnit *c = make_runtime_unit(m, "c.service");
                ASSERT_TRUE(a && b && c);
                for (RuntimeUnit *u : {a, b, c})
                        u->base.exec.private_tmp = PRIVATE_TMP_CONNECTED;
                // c joins a, which has none, and b, which has one: b's is shared, none is made for a or c.
                for (RuntimeUnit *other : {a, b})
                        ASSERT_GE(unit_add_dependency(&c->base.meta, UNIT_JOINS_NAMESPACE_OF, &other->base.meta, false,
                                                      UNIT_DEPENDENCY_FILE),
                                  0);
                // b has to be set up before c, since c can only share a runtime that exists
                // already. With a still without one, the search must go on past it to b.
                ASSERT_EQ(unit_setup_exec_runtime(&b->base.meta), 0);
                ASSERT_NE(b->runtime, nullptr);
                ASSERT_EQ(unit_setup_exec_runtime(&c->base.meta), 0);
                ASSERT_NE(c->runtime, nullptr);
                EXPECT_EQ(c->runtime->shared, b->runtime->shared);
                EXPECT_EQ(b->runtime->shared->n_ref, 2U);
                // One entry for three units: neither a nor c has been registered under its own
                // name.
                EXPECT_EQ(hashmap_size(m->exec_shared_runtime_by_id), 1U);
                EXPECT_EQ(unit_get_exec_runtime(&c->base.meta), c->runtime);
                EXPECT_EQ(unit_get_exec_runtime(&a->base.meta), nullptr);
        });
}

TEST(SharedRuntimeTest, UnitWithoutNeedsKeepsNoRuntime) {
        in_runtime_sandbox([](Manager *m) {
                RuntimeUnit *a = make_runtime_unit(m, "plain.service");
                ASSERT_NE(a, nullptr);
                // Needing no runtime is not an error: the setup reports 0 and leaves the unit's
                // pointer null.
                ASSERT_EQ(unit_setup_exec_runtime(&a->base.meta), 0);
                EXPECT_EQ(a->runtime, nullptr);

                // RootEphemeral= without an image or directory needs no copy either.
                a->base.exec.root_ephemeral = true;
                // The bogus address is there to be overwritten. It shows that the call stores
                // nullptr when it has nothing to make.
                ExecRuntime *rt = reinterpret_cast<ExecRuntime *>(0x1);
                EXPECT_EQ(exec_runtime_make(&a->base.meta, &a->base.exec, nullptr, nullptr, &rt), 0);
                EXPECT_EQ(rt, nullptr);
        });
}

TEST(SharedRuntimeTest, EphemeralCopyGetsARandomNameAndSocketPair) {
        in_runtime_sandbox([](Manager *m) {
                // The ephemeral trees are placed below /var/lib, so it gets its own tmpfs before
                // the runtime is made.
                mount_tmpfs("/var/lib");
                RuntimeUnit *a = make_runtime_unit(m, "eph.service");
                ASSERT_NE(a, nullptr);
                a->base.exec.root_ephemeral = true;
                // The root directory is only a string here and the test does not create it. That
                // is enough, because making the runtime picks a name and copies nothing.
                ASSERT_GE(free_and_strdup(&a->base.exec.root_directory, "/srv/root"), 0);
                ExecRuntime *rt = nullptr;
                ASSERT_EQ(exec_runtime_make(&a->base.meta, &a->base.exec, nullptr, nullptr, &rt), 1);
                ASSERT_NE(rt, nullptr);
                // Copied since exec_runtime_clear resets the field before the test ends.
                std::string p = rt->ephemeral_copy;
                EXPECT_EQ(p.rfind("/var/lib/vexmora/ephemeral-trees/.#eph.service", 0), 0U) << p;
                // The name is the unit's name followed by a random part of 16 characters, so its
                // length is fixed while its end is not. The check before it, rfind from position
                // 0, tests for a prefix.
                EXPECT_EQ(p.size(), strlen("/var/lib/vexmora/ephemeral-trees/.#eph.service") + 16) << p;
                EXPECT_FALSE(exists(p)); // only a name until the executor makes it
                EXPECT_TRUE(is_dir("/var/lib/vexmora/ephemeral-trees"));
                // Close-on-exec keeps the storage socket from leaking into programs started by the
                // process.
                EXPECT_TRUE(fd_is_cloexec(rt->ephemeral_storage_socket[0]));
                // The executor's release leaves a runtime without its ephemeral parts.
                exec_runtime_clear(rt);
                EXPECT_EQ(rt->ephemeral_copy, nullptr);
                EXPECT_LT(rt->ephemeral_storage_socket[0], 0);
                exec_runtime_free(rt);
        });
}

TEST(SharedRuntimeSerializeTest, LinesRoundTrip) {
        in_runtime_sandbox([](Manager *m) {
                ExecContext ctx;
                exec_context_init(&ctx);
                ctx.private_tmp = PRIVATE_TMP_CONNECTED;
                ctx.private_network = true;
                ExecSharedRuntime *rt = nullptr;
                ASSERT_EQ(exec_shared_runtime_acquire(m, &ctx, "rt.service", true, &rt), 1);
                exec_context_done(&ctx);

                OwnedFDSet fds{fdset_new()};
                ASSERT_TRUE(fds);
                int r = -1;
                std::string text =
                        written_to_stream([&](FILE *f) { return exec_shared_runtime_serialize(m, f, fds.get()); }, &r);
                ASSERT_EQ(r, 0);
                int n0 = -1, n1 = -1;
                // The directory names are random, so the expected text is built from the runtime
                // itself. The descriptor numbers cannot be foreseen and are parsed from the rest
                // of the line.
                std::string expect_prefix = std::string("exec-runtime=rt.service tmp-dir=") + rt->tmp_dir +
                                            " var-tmp-dir=" + rt->var_tmp_dir + " netns-socket-0=";
                ASSERT_EQ(text.rfind(expect_prefix, 0), 0U) << text;
                ASSERT_EQ(sscanf(text.c_str() + expect_prefix.size(), "%d netns-socket-1=%d\n", &n0, &n1), 2) << text;
                EXPECT_EQ(text.back(), '\n');
                // The numbers in the text mean something only together with the descriptor set, so
                // both have to be in it, and the size of 2 shows that nothing else was added.
                EXPECT_TRUE(fdset_contains(fds.get(), n0));
                EXPECT_TRUE(fdset_contains(fds.get(), n1));
                EXPECT_EQ(fdset_size(fds.get()), 2U);

                // Read back into a fresh manager: the same directories, the descriptors out of the set.
                Manager *n = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &n), 0);
                // The reader gets the value alone, so the key with its "=" and the final newline
                // are cut off.
                std::string value = text.substr(strlen("exec-runtime="));
                value.pop_back();
                EXPECT_EQ(exec_shared_runtime_deserialize_one(n, value.c_str(), fds.get()), 0);
                ExecSharedRuntime *back = registered(n, "rt.service");
                ASSERT_NE(back, nullptr);
                // Reading a line back registers the runtime without a holder; a unit has to
                // acquire it before the vacuum runs.
                EXPECT_EQ(back->n_ref, 0U);
                EXPECT_STREQ(back->tmp_dir, rt->tmp_dir);
                EXPECT_STREQ(back->var_tmp_dir, rt->var_tmp_dir);
                EXPECT_EQ(back->netns_storage_socket[0], n0);
                EXPECT_EQ(back->netns_storage_socket[1], n1);
                // The runtime took both descriptors out of the set and now owns them. Leaving them
                // in would have two owners closing the same numbers.
                EXPECT_EQ(fdset_size(fds.get()), 0U);

                // The same id again is refused and logged.
                std::string log = capture_log([&] {
                        EXPECT_EQ(exec_shared_runtime_deserialize_one(n, "rt.service tmp-dir=/a var-tmp-dir=/b",
                                                                      fds.get()),
                                  -EEXIST);
                });
                EXPECT_NE(log.find("Failed to add exec-runtime: "), std::string::npos) << log;
                EXPECT_EQ(registered(n, "rt.service"), back);

                // Nobody claimed it: the vacuum frees it and the directories stay.
                std::string t = back->tmp_dir;
                exec_shared_runtime_vacuum(n);
                EXPECT_EQ(registered(n, "rt.service"), nullptr);
                EXPECT_TRUE(is_dir(t));
                manager_free(n);
                // Drops the reference taken at the start of the test through destroy, so the
                // directories are removed as well; the first manager still has the runtime
                // registered until then.
                exec_shared_runtime_destroy(rt);
        });
}

TEST(SharedRuntimeSerializeTest, PartsArePositional) {
        in_runtime_sandbox([](Manager *m) {
                OwnedFDSet fds{fdset_new()};
                ASSERT_TRUE(fds);
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
                ASSERT_GE(fdset_put(fds.get(), pair[0]), 0);
                ASSERT_GE(fdset_put(fds.get(), pair[1]), 0);

                // Optional parts may be missing: without socket fields the runtime is registered
                // with its pairs at their negative initial values.
                EXPECT_EQ(exec_shared_runtime_deserialize_one(m, "foo.service tmp-dir=/t var-tmp-dir=/v", fds.get()),
                          0);
                ExecSharedRuntime *foo = registered(m, "foo.service");
                ASSERT_NE(foo, nullptr);
                EXPECT_STREQ(foo->tmp_dir, "/t");
                EXPECT_STREQ(foo->var_tmp_dir, "/v");
                EXPECT_LT(foo->netns_storage_socket[0], 0);
                EXPECT_LT(foo->ipcns_storage_socket[0], 0);

                // A directory after a socket is out of order: the parse ends at the socket.
                std::string v = "bar.service netns-socket-0=" + std::to_string(pair[0]) + " tmp-dir=/x";
                EXPECT_EQ(exec_shared_runtime_deserialize_one(m, v.c_str(), fds.get()), 0);
                ExecSharedRuntime *bar = registered(m, "bar.service");
                ASSERT_NE(bar, nullptr);
                EXPECT_EQ(bar->netns_storage_socket[0], pair[0]);
                EXPECT_EQ(bar->tmp_dir, nullptr);
                EXPECT_EQ(bar->var_tmp_dir, nullptr);

                // A bare id registers an empty runtime; a descriptor not in the set is the line's error.
                EXPECT_EQ(exec_shared_runtime_deserialize_one(m, "baz.service", fds.get()), 0);
                EXPECT_NE(registered(m, "baz.service"), nullptr);
                // The sandbox process did not put 999 into the set, so the line fails as a whole
                // and no partly filled runtime stays registered under its id.
                EXPECT_LT(exec_shared_runtime_deserialize_one(m, "qux.service netns-socket-0=999", fds.get()), 0);
                EXPECT_EQ(registered(m, "qux.service"), nullptr);
                // foo, bar and baz have no references, so all three are freed. pair[1] was not
                // named by any line and must still be in the set, unlike pair[0], which bar took.
                exec_shared_runtime_vacuum(m);
                EXPECT_EQ(hashmap_size(m->exec_shared_runtime_by_id), 0U);
                EXPECT_TRUE(fdset_contains(fds.get(), pair[1]));
        });
}

TEST(SharedRuntimeSerializeTest, ManagerStreamCarriesRuntimesAcrossAReload) {
        in_runtime_sandbox([](Manager *m) {
                RuntimeUnit *a = make_runtime_unit(m, "kept.service");
                ASSERT_NE(a, nullptr);
                a->base.exec.private_tmp = PRIVATE_TMP_CONNECTED;
                ASSERT_EQ(unit_setup_exec_runtime(&a->base.meta), 0);
                ASSERT_NE(a->runtime, nullptr);
                // The comparison happens after the runtime was written and read back, and a copy
                // does not depend on how long the first manager keeps its object.
                std::string t = a->runtime->shared->tmp_dir;

                FILE *f = nullptr;
                ASSERT_EQ(manager_open_serialization(m, &f), 0);
                OwnedFile owned{f};
                OwnedFDSet fds{fdset_new()};
                ASSERT_EQ(manager_serialize(m, f, fds.get(), false), 0);
                // Writing leaves the position at the end of the stream; without the rewind the
                // second manager would read nothing.
                rewind(f);

                Manager *n = nullptr;
                ASSERT_EQ(manager_new(RUNTIME_SCOPE_SYSTEM, kTestRun, &n), 0);
                ASSERT_EQ(manager_deserialize(n, f, fds.get()), 0);
                ExecSharedRuntime *back = registered(n, "kept.service");
                ASSERT_NE(back, nullptr);
                EXPECT_STREQ(back->tmp_dir, t.c_str());
                // The unit of the new manager claims it by its name.
                ExecSharedRuntime *claimed = nullptr;
                // With no context and create false, the call can only find an existing runtime by
                // its id. The result 1 shows that it was found, and the reference it takes is what
                // protects it from the vacuum below.
                EXPECT_EQ(exec_shared_runtime_acquire(n, nullptr, "kept.service", false, &claimed), 1);
                EXPECT_EQ(claimed, back);
                exec_shared_runtime_vacuum(n);
                EXPECT_EQ(registered(n, "kept.service"), back);
                // The reference is given back by unref, not by destroy: the first manager's unit
                // still has a runtime with the same directories.
                exec_shared_runtime_unref(claimed);
                manager_free(n);
        });
}

TEST(SharedRuntimeSerializeTest, OlderUnitKeys) {
        in_runtime_sandbox([](Manager *m) {
                RuntimeUnit *a = make_runtime_unit(m, "old.service");
                ASSERT_NE(a, nullptr);
                Unit *u = &a->base.meta;
                // The set starts empty, so the descriptor numbers tried first cannot be found in
                // it. The compat reader answers 0 for a value it did not take and 1 for one it
                // stored.
                OwnedFDSet fds{fdset_new()};
                ASSERT_TRUE(fds);

                // A descriptor that is not in the set drops the value and leaves nothing registered.
                EXPECT_EQ(exec_shared_runtime_deserialize_compat(u, "netns-socket-0", "77", fds.get()), 0);
                EXPECT_EQ(registered(m, "old.service"), nullptr);
                EXPECT_EQ(exec_shared_runtime_deserialize_compat(u, "ipcns-socket-0", "3", fds.get()), 0);
                EXPECT_EQ(registered(m, "old.service"), nullptr);

                // The older keys arrive one by one. The first one that is usable creates the
                // runtime under the unit's name, and the later ones must fill in the same object,
                // as the comparison with rt below confirms.
                EXPECT_EQ(exec_shared_runtime_deserialize_compat(u, "tmp-dir", "/t", fds.get()), 1);
                ExecSharedRuntime *rt = registered(m, "old.service");
                ASSERT_NE(rt, nullptr);
                EXPECT_EQ(rt->manager, m);
                EXPECT_EQ(exec_shared_runtime_deserialize_compat(u, "var-tmp-dir", "/v", fds.get()), 1);
                int pair[2];
                ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
                ASSERT_GE(fdset_put(fds.get(), pair[0]), 0);
                ASSERT_GE(fdset_put(fds.get(), pair[1]), 0);
                // Only the second socket of the pair is handed over. The descriptor leaves the set
                // for slot 1, while pair[0] stays in the set for the section read below.
                EXPECT_EQ(exec_shared_runtime_deserialize_compat(u, "netns-socket-1", std::to_string(pair[1]).c_str(),
                                                                 fds.get()),
                          1);
                EXPECT_EQ(registered(m, "old.service"), rt);
                EXPECT_STREQ(rt->tmp_dir, "/t");
                EXPECT_STREQ(rt->var_tmp_dir, "/v");
                EXPECT_EQ(rt->netns_storage_socket[1], pair[1]);

                // Through the unit's own section as an older manager wrote it.
                RuntimeUnit *b = make_runtime_unit(m, "older.service");
                ASSERT_NE(b, nullptr);
                // The empty line at the end closes the unit's section. pair[0] can be named here
                // because the calls above did not take it from the set.
                std::string section =
                        "tmp-dir=/ot\nvar-tmp-dir=/ov\nnetns-socket-0=" + std::to_string(pair[0]) + "\n\n";
                // The stream reads from the string's own buffer, so section must stay alive and
                // unchanged until fclose.
                FILE *f = fmemopen(section.data(), section.size(), "r");
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(unit_deserialize_state(&b->base.meta, f, fds.get()), 0);
                fclose(f);
                ExecSharedRuntime *older = registered(m, "older.service");
                ASSERT_NE(older, nullptr);
                EXPECT_STREQ(older->tmp_dir, "/ot");
                EXPECT_STREQ(older->var_tmp_dir, "/ov");
                EXPECT_EQ(older->netns_storage_socket[0], pair[0]);
                // No unit acquired the two runtimes, so they are freed here along with the
                // descriptors they took over.
                exec_shared_runtime_vacuum(m);
        });
}
