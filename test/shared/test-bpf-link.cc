// BPF links on the real kernel: a cgroup program built with clang and loaded through libbpf in a cgroup sandbox
// with its own BPF file system, its link handed to an executed child; and the answers without libbpf.
// The cases that depend on what is loaded run in freshly executed probes of this program.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "bpf-link.h"
#include "cgroup-sandbox.h"
#include "fd-util.h"
#include "fdset.h"
#include "files.h"
#include "loaded-library.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

const char kProbeEnv[] = "VX_TEST_BPF_LINK_PROBE";
const char kLinkEnv[] = "VX_TEST_BPF_LINK_SERIALIZED";

bool libbpf_loaded() {
        for (const char *soname : {"libbpf.so.1", "libbpf.so.0"})
                if (void *dl = dlopen(soname, RTLD_NOW | RTLD_NOLOAD)) {
                        dlclose(dl);
                        return true;
                }
        return false;
}

// Executes this program's probe of that name, with extra environment, in the current namespaces; its exit status.
int run_probe(const char *which, const std::string &env_name = "", const std::string &env_value = "",
              int keep_fd = -1) {
        pid_t pid = fork();
        if (pid == 0) {
                setenv(kProbeEnv, which, 1);
                if (!env_name.empty())
                        setenv(env_name.c_str(), env_value.c_str(), 1);
                if (keep_fd >= 0)
                        (void) fcntl(keep_fd, F_SETFD, 0);
                execl("/proc/self/exe", "test-bpf-link", "--gtest_filter=BpfLinkProbe.*", static_cast<char *>(nullptr));
                _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid)
                return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The libbpf calls that only a test makes: opening and loading an object file.
struct Libbpf {
        decltype(&bpf_object__open_file) open_file = nullptr;
        decltype(&bpf_object__load) load = nullptr;
        decltype(&bpf_object__next_program) next_program = nullptr;
        decltype(&bpf_object__close) close = nullptr;

        bool bind() {
                void *dl = dlopen("libbpf.so.1", RTLD_NOW);
                if (!dl)
                        return false;
                open_file = reinterpret_cast<decltype(open_file)>(dlsym(dl, "bpf_object__open_file"));
                load = reinterpret_cast<decltype(load)>(dlsym(dl, "bpf_object__load"));
                next_program = reinterpret_cast<decltype(next_program)>(dlsym(dl, "bpf_object__next_program"));
                close = reinterpret_cast<decltype(close)>(dlsym(dl, "bpf_object__close"));
                return open_file && load && next_program && close;
        }
};

const char kProgram[] = R"(#define SEC(n) __attribute__((section(n), used))
SEC("cgroup_skb/egress") int allow(void *skb) { return 1; }
char _license[] SEC("license") = "GPL";
)";

// In a cgroup sandbox (a scratch cgroup as the root of the process's own cgroup namespace) with the BPF file
// system of its mount namespace: the program loaded, and a child cgroup's descriptor. Skips where any of that is
// refused.
void with_program(const std::function<void(struct bpf_program *, int)> &body) {
        if (geteuid() != 0)
                GTEST_SKIP() << "needs root";
        if (system("command -v clang >/dev/null") != 0)
                VX_SKIP_MISSING_PEER() << "clang missing";
        vxtest::run_in_cgroup_sandbox([&] {
                if (mount("bpf", "/sys/fs/bpf", "bpf", 0, "mode=0700") < 0)
                        GTEST_SKIP() << "cannot mount the BPF file system: " << strerror(errno);
                ASSERT_EQ(mkdir("/sys/fs/cgroup/link", 0755), 0) << strerror(errno);

                vxtest::TempDir dir("bpf-link");
                std::string src = dir.path() + "/allow.c", obj_path = dir.path() + "/allow.o";
                vxtest::write_file(src, kProgram);
                int status = -1;
                std::string out =
                        vxtest::run_command("clang -O2 -target bpf -c " + src + " -o " + obj_path + " 2>&1", &status);
                ASSERT_EQ(status, 0) << out;

                ASSERT_EQ(dlopen_bpf(), 0);
                Libbpf lib;
                if (!lib.bind())
                        VX_SKIP_MISSING_PEER() << "libbpf.so.1 missing";
                struct bpf_object *obj = lib.open_file(obj_path.c_str(), nullptr);
                ASSERT_EQ(bpf_get_error_translated(obj), 0);
                if (int r = lib.load(obj); r < 0) {
                        lib.close(obj);
                        GTEST_SKIP() << "cannot load a BPF program: " << strerror(-r);
                }
                OwnedFd cg{open("/sys/fs/cgroup/link", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
                ASSERT_GE(cg.get(), 0);
                body(lib.next_program(obj, nullptr), cg.get());
                lib.close(obj);
        });
}

TEST(BpfLink, FreeingNothingLoadsNothing) {
        EXPECT_EQ(run_probe("free-null"), 0);
}

TEST(BpfLink, WithoutLibbpf) {
        // Debian's library hidden by an empty file: the loader finds no libbpf at all.
        vxtest::SandboxOptions o;
        o.pid_ns = false;
        vxtest::run_in_sandbox(o, [&](vxtest::Sandbox &) {
                void *dl = dlopen("libbpf.so.1", RTLD_NOW);
                ASSERT_NE(dl, nullptr) << dlerror();
                struct link_map *lm = nullptr;
                ASSERT_EQ(dlinfo(dl, RTLD_DI_LINKMAP, &lm), 0);
                std::string path = vxtest::real_path(lm->l_name);
                vxtest::write_file("/tmp/empty", "");
                vxtest::bind_mount("/tmp/empty", path);
                EXPECT_EQ(run_probe("no-libbpf"), 0);
        });
}

TEST(BpfLink, LinkSerializedAndTakenUp) {
        with_program([](struct bpf_program *prog, int cg) {
                EXPECT_TRUE(bpf_can_link_program(prog));

                struct bpf_link *link = sym_bpf_program__attach_cgroup(prog, cg);
                ASSERT_EQ(bpf_get_error_translated(link), 0);

                OwnedFDSet fds{fdset_new()};
                ASSERT_TRUE(fds);
                char *text = nullptr;
                size_t size = 0;
                FILE *f = open_memstream(&text, &size);
                ASSERT_NE(f, nullptr);

                // Nothing to write: no line, no descriptor.
                EXPECT_EQ(bpf_serialize_link(f, fds.get(), "link", nullptr), -ENOENT);
                auto *failed = reinterpret_cast<struct bpf_link *>(static_cast<intptr_t>(-EBADF));
                EXPECT_EQ(bpf_serialize_link(f, fds.get(), "link", failed), -EINVAL);
                fflush(f);
                EXPECT_EQ(size, 0u);
                EXPECT_TRUE(fdset_isempty(fds.get()));

                EXPECT_GE(bpf_serialize_link(f, fds.get(), "link", link), 0);
                fclose(f);
                std::string line = text;
                free(text);
                ASSERT_EQ(fdset_size(fds.get()), 1u);
                int copy = fdset_steal_first(fds.get());
                EXPECT_EQ(line, "link=" + std::to_string(copy) + "\n");

                // The copy outlives the library's link object, as across a re-execution.
                EXPECT_EQ(bpf_link_free(link), nullptr);
                EXPECT_EQ(run_probe("take-link", kLinkEnv, line, copy), 0);
                close(copy);
        });
}

// Only runs in the processes started by run_probe().
TEST(BpfLinkProbe, Probe) {
        const char *which = getenv(kProbeEnv);
        if (!which)
                GTEST_SKIP() << "run by the BpfLink tests";

        if (strcmp(which, "free-null") == 0) {
                ASSERT_FALSE(libbpf_loaded());
                EXPECT_EQ(bpf_link_free(nullptr), nullptr);
                EXPECT_EQ(bpf_ring_buffer_free(nullptr), nullptr);
                EXPECT_FALSE(libbpf_loaded());
        } else if (strcmp(which, "no-libbpf") == 0) {
                // Never looked at without libbpf.
                alignas(16) char not_a_program[64] = {};
                EXPECT_FALSE(bpf_can_link_program(reinterpret_cast<struct bpf_program *>(not_a_program)));
                EXPECT_FALSE(libbpf_loaded());
        } else if (strcmp(which, "take-link") == 0) {
                std::string line = getenv(kLinkEnv) ?: "";
                ASSERT_EQ(line.rfind("link=", 0), 0u) << line;
                int fd = atoi(line.c_str() + 5);
                std::string info = vxtest::read_file("/proc/self/fdinfo/" + std::to_string(fd));
                EXPECT_NE(info.find("link_type:\tcgroup"), std::string::npos) << info;
                EXPECT_NE(info.find("attach_type:\t"), std::string::npos) << info;
        } else
                FAIL() << which;
}

} // namespace
