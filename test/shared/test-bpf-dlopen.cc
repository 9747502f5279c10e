// The run-time binding of libbpf: Debian's libbpf.so.1, a libbpf.so.0 in its place, or neither. Each case runs
// in a fresh process, since a loaded library stays loaded.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bpf-dlopen.h"
#include "loaded-library.h"
#include "log-listeners.h"
#include "log.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::library_of;
using vxtest::real_path;

// Carries the case, "stub" or "none", from run_probe() across fork and exec into
// BpfDlopenProbe.Probe, which skips itself when the variable is unset, as in an ordinary run of
// the whole program. For those two cases the binding happens in the executed process: its slot
// checks come back as an exit status, its log messages through the journal listener of the process
// that started it. The Debian case binds in its own test and reads the journal directly.
const char kProbeEnv[] = "VX_TEST_BPF_DLOPEN";

// Pairs a symbol's name, used in failure traces, with the present value of its sym_ pointer. The
// value is copied when the list is built, so a list has to be built again after another
// dlopen_bpf().
#define SLOT(name) std::pair<const char *, void *>(#name, reinterpret_cast<void *>(sym_##name))

// Read after dlopen_bpf(): the slots every libbpf fills, and those of one major version only.
std::vector<std::pair<const char *, void *>> common_slots() {
        return {
                SLOT(bpf_link__destroy),
                SLOT(bpf_link__fd),
                SLOT(bpf_link__open),
                SLOT(bpf_link__pin),
                SLOT(bpf_map__fd),
                SLOT(bpf_map__name),
                SLOT(bpf_map__set_inner_map_fd),
                SLOT(bpf_map__set_max_entries),
                SLOT(bpf_map__set_pin_path),
                SLOT(bpf_map_delete_elem),
                SLOT(bpf_map_get_fd_by_id),
                SLOT(bpf_map_lookup_elem),
                SLOT(bpf_map_update_elem),
                SLOT(bpf_object__attach_skeleton),
                SLOT(bpf_object__destroy_skeleton),
                SLOT(bpf_object__detach_skeleton),
                SLOT(bpf_object__load_skeleton),
                SLOT(bpf_object__name),
                SLOT(bpf_object__open_skeleton),
                SLOT(bpf_object__pin_maps),
                SLOT(bpf_program__attach),
                SLOT(bpf_program__attach_cgroup),
                SLOT(bpf_program__attach_lsm),
                SLOT(bpf_program__name),
                SLOT(libbpf_get_error),
                SLOT(libbpf_set_print),
                SLOT(ring_buffer__epoll_fd),
                SLOT(ring_buffer__free),
                SLOT(ring_buffer__new),
                SLOT(ring_buffer__poll),
        };
}
// With libbpf.so.0 bound these have to stay null; v0_slots() is the reverse, null with
// libbpf.so.1.
std::vector<std::pair<const char *, void *>> v1_slots() {
        return {SLOT(bpf_map_create), SLOT(libbpf_probe_bpf_prog_type), SLOT(bpf_object__next_map)};
}
std::vector<std::pair<const char *, void *>> v0_slots() {
        return {SLOT(bpf_create_map), SLOT(bpf_probe_prog_type)};
}

#undef SLOT

// An empty library name asks for null slots. Otherwise a slot must be set and point into exactly
// that file, so a function of the same name found in another library fails as well.
void expect_slots(const std::vector<std::pair<const char *, void *>> &slots, const std::string &library) {
        for (auto &[name, f] : slots) {
                SCOPED_TRACE(name);
                if (library.empty()) {
                        EXPECT_EQ(f, nullptr);
                        continue;
                }
                // Ends this function at the first null slot, since library_of() needs an address
                // to look up; the calling test goes on.
                ASSERT_NE(f, nullptr);
                EXPECT_EQ(library_of(f), library);
        }
}

// Draining also consumes the records that do not match, so a call sees just what was logged since
// the previous one. That is why the second binding in DebianLibbpf yields one message and not two.
// Priority "7" is LOG_DEBUG.
std::vector<std::string> messages(vxtest::JournalListener &journal, const std::string &containing) {
        std::vector<std::string> found;
        for (auto &r : journal.drain()) {
                std::string msg = r.get("MESSAGE").value_or("");
                if (msg.find(containing) == std::string::npos)
                        continue;
                EXPECT_EQ(r.get("PRIORITY"), "7") << msg;
                found.push_back(msg);
        }
        return found;
}

// Loads the library to learn which file it is, so call it only in a process that is about to hide it.
std::string installed_path(const char *soname) {
        // The handle is not closed, so the library stays mapped in this process.
        void *dl = dlopen(soname, RTLD_NOW);
        if (!dl)
                throw std::runtime_error(dlerror());
        struct link_map *lm = nullptr;
        if (dlinfo(dl, RTLD_DI_LINKMAP, &lm) < 0)
                throw std::runtime_error(dlerror());
        // The link map names the file as the loader found it, often a symbolic link; the resolved
        // path is what library_of() results are compared with and what an empty file can be
        // mounted over.
        return real_path(lm->l_name);
}

TEST(BpfDlopen, DebianLibbpf) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                ASSERT_EQ(dlopen_bpf(), 0);
                // dlopen_bpf() has loaded the library already, so this only asks the loader for
                // its path and cannot be what filled the slots.
                std::string library = installed_path("libbpf.so.1");
                expect_slots(common_slots(), library);
                expect_slots(v1_slots(), library);
                expect_slots(v0_slots(), "");
                EXPECT_EQ(messages(journal, "via dlopen()"),
                          std::vector<std::string>{"Loaded 'libbpf.so.1' via dlopen()"});

                // Every call binds again.
                ASSERT_EQ(dlopen_bpf(), 0);
                EXPECT_EQ(messages(journal, "via dlopen()").size(), 1u);

                // libbpf's warnings end up in the debug log.
                EXPECT_EQ(sym_bpf_link__open("/nonexistent"), nullptr);
                std::vector<std::string> warned = messages(journal, "/nonexistent");
                ASSERT_EQ(warned.size(), 1u);
                EXPECT_NE(warned[0].find("libbpf: "), std::string::npos) << warned[0];
        });
}

TEST(BpfDlopen, ErrorTranslated) {
        vxtest::run_in_child([] {
                ASSERT_EQ(dlopen_bpf(), 0);
                // The address of a real object stands for a successful result. The other rows are
                // error numbers cast to pointers: -524 must come out as -EOPNOTSUPP, the other two
                // unchanged.
                int object = 0;
                struct {
                        const void *ptr;
                        int r;
                } table[] = {
                        {reinterpret_cast<const void *>(-524L), -EOPNOTSUPP},
                        {reinterpret_cast<const void *>(static_cast<long>(-ENOENT)), -ENOENT},
                        {reinterpret_cast<const void *>(static_cast<long>(-EOPNOTSUPP)), -EOPNOTSUPP},
                        {&object, 0},
                };
                for (auto &t : table)
                        EXPECT_EQ(bpf_get_error_translated(t.ptr), t.r) << t.ptr;
        });
}

// Debian's library hidden by an empty file (and, for "stub", a libbpf.so.0 on the executed probe's library
// path): the probe checks what it gets.
void run_probe(const char *which) {
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                // The path has to be learned before the mount below: afterwards the loader would
                // find the empty file under this name.
                std::string path = installed_path("libbpf.so.1");
                ASSERT_FALSE(path.empty());
                vxtest::write_file("/tmp/empty", "");
                vxtest::bind_mount("/tmp/empty", path);
                vxtest::JournalListener journal;

                // The library is now mapped in this process, and a forked child inherits that.
                // Only the exec gives the probe an address space in which the loader must search
                // again.
                pid_t pid = fork();
                ASSERT_GE(pid, 0);
                if (pid == 0) {
                        setenv(kProbeEnv, which, 1);
                        // The loader reads LD_LIBRARY_PATH when a program starts, so it has to be
                        // set before the exec.
                        if (strcmp(which, "stub") == 0)
                                setenv("LD_LIBRARY_PATH", VX_TEST_LIBBPF_STUB_DIR, 1);
                        execl("/proc/self/exe", "test-bpf-dlopen", "--gtest_filter=BpfDlopenProbe.*", (char *) nullptr);
                        // Reached only if the exec failed; 127 then fails the exit status check in
                        // the parent.
                        _exit(127);
                }
                int status = 0;
                ASSERT_EQ(waitpid(pid, &status, 0), pid);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

                std::vector<std::string> loaded, missing;
                for (auto &r : journal.drain()) {
                        std::string msg = r.get("MESSAGE").value_or("");
                        if (msg.find("via dlopen()") != std::string::npos)
                                loaded.push_back(msg);
                        // Matches the start of the message only, because what follows the colon is
                        // the reason and may vary.
                        if (msg.rfind("neither libbpf.so.1 nor libbpf.so.0 are installed: ", 0) == 0) {
                                missing.push_back(msg);
                                EXPECT_EQ(r.get("PRIORITY"), "7");
                                EXPECT_FALSE(r.get("ERRNO").has_value());
                        }
                }
                if (strcmp(which, "stub") == 0) {
                        EXPECT_EQ(loaded, std::vector<std::string>{"Loaded 'libbpf.so.0' via dlopen()"});
                        EXPECT_TRUE(missing.empty());
                } else {
                        // A failed binding must report itself exactly once and must not claim a
                        // load.
                        EXPECT_TRUE(loaded.empty());
                        EXPECT_EQ(missing.size(), 1u);
                }
        });
}

TEST(BpfDlopen, OnlyLibbpf0) {
        run_probe("stub");
}

TEST(BpfDlopen, NoLibbpf) {
        run_probe("none");
}

// Only runs in the process started by run_probe(), which logs to the journal socket of its sandbox.
TEST(BpfDlopenProbe, Probe) {
        const char *which = getenv(kProbeEnv);
        if (!which)
                GTEST_SKIP() << "run by BpfDlopen.OnlyLibbpf0 and BpfDlopen.NoLibbpf";

        // The executed process starts with fresh log settings. The messages that run_probe()
        // counts are at debug level, so the maximum level has to be raised before dlopen_bpf()
        // runs.
        log_set_target_and_open(LOG_TARGET_JOURNAL);
        log_set_max_level(LOG_DEBUG);

        if (strcmp(which, "none") == 0) {
                EXPECT_EQ(dlopen_bpf(), -EOPNOTSUPP);
                expect_slots(common_slots(), "");
                return;
        }

        ASSERT_EQ(dlopen_bpf(), 0);
        std::string stub = real_path(VX_TEST_LIBBPF_STUB_DIR "/libbpf.so.0");
        expect_slots(common_slots(), stub);
        expect_slots(v0_slots(), stub);
        expect_slots(v1_slots(), "");
        // Calls through the slot instead of just comparing its address: the answer 4242 has to
        // come from the stub.
        EXPECT_EQ(sym_bpf_create_map(BPF_MAP_TYPE_ARRAY, 4, 4, 1, 0), 4242);
}

} // namespace
