// Environment set-up for the system's self-test programs.
#include "tests.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "bus-locator.h"
#include "bus-message.h"
#include "bus-wait-for-jobs.h"
#include "cgroup-setup.h"
#include "cgroup-util.h"
#include "env-file.h"
#include "env-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "log.h"
#include "namespace-util.h"
#include "path-util.h"
#include "process-util.h"
#include "random-util.h"
#include "stdio-util.h"
#include "strv.h"
#include "tmpfile-util.h"
#include "vexmora/vx-bus.h"

namespace {

// Prepares the surroundings that test programs run in. The two data directory lookups first call
// load_testdata_env, which fills gaps in the environment from a file beside the executable, and
// then fall back to these installed paths. enter_cgroup does the work for both public cgroup
// functions: it tries allocate_scope, carries on if that fails, and then creates and joins the
// cgroup. The settings file and the answer of ci_environment are each looked up once per process
// and kept in plain static variables without locking.
constexpr const char *TESTDATA_DEFAULT = "/usr/lib/vexmora/tests/testdata";
constexpr const char *CATALOG_DEFAULT = "/usr/lib/vexmora/catalog";
// can_memlock maps, locks and releases this many bytes, so its answer holds for that amount and
// not for larger ones.
constexpr size_t MEMLOCK_PROBE_SIZE = 512 * 1024;

// Set on the first attempt, whether or not that one succeeds.
bool testdata_env_loaded = false;
// All bits set: not decided yet.
const char *const CI_UNKNOWN = reinterpret_cast<const char *>(UINTPTR_MAX);
// NULL is a valid answer (no such service), so "not decided yet" needs a value of its own.
const char *cached_ci_environment = CI_UNKNOWN;

// Settings next to the test programs of a build tree, which the environment always wins over.
void load_testdata_env(void) {
        // A second call must not read the file again, or it would bring back variables that the
        // program has unset in the meantime.
        if (testdata_env_loaded)
                return;
        testdata_env_loaded = true;

        OwnedStr exe, dir;
        // The file is looked up next to the real executable, not in the working directory, so a
        // test can be started from anywhere.
        if (readlinkat_malloc(AT_FDCWD, "/proc/self/exe", exe.put()) < 0 ||
            path_extract_directory(exe.get(), dir.put()) < 0)
                return;
        OwnedStr envpath{path_join(dir.get(), "vexmora-runtest.env")};
        if (!envpath)
                return;

        OwnedStrv pairs;
        // A missing or unreadable file is normal for installed tests and leaves a debug message at
        // most.
        if (int r = load_env_file_pairs(nullptr, envpath.get(), pairs.put()); r < 0) {
                log_debug_errno(r, "Reading %s failed: %m", envpath.get());
                return;
        }
        // The list alternates names and values and ends with NULL: {"A", "1", "B", "2", NULL} sets
        // A and B in two rounds. Testing p[1] as well stops at a name without a value.
        for (char **p = pairs.get(); p && p[0] && p[1]; p += 2)
                (void) setenv(p[0], p[1], /* overwrite= */ 0);
}

// Asks the service manager for a delegated scope holding this process, unless it sits in one already.
int allocate_scope(void) {
        OwnedStr cgroup;
        // Only a positive answer counts: an error reading the attribute proves nothing.
        if (cg_pid_get_path(nullptr, 0, cgroup.put()) >= 0 && cg_is_delegated(cgroup.get()) > 0 &&
            stderr_is_journal()) {
                log_debug("Already running as a unit with delegated cgroup, not allocating a cgroup subroot.");
                return 0;
        }

        // From here on an error is returned to enter_cgroup, which warns and goes on in the
        // present cgroup.
        Owned<vx_bus, vx_bus_unref> bus;
        if (int r = vx_bus_default_system(bus.put()); r < 0)
                return log_error_errno(r, "Failed to connect to system bus: %m");

        // The watcher is created before the call that starts the job, so that a job finishing
        // quickly is not missed.
        OwnedBusWaitForJobs w;
        if (int r = bus_wait_for_jobs_new(bus.get(), w.put()); r < 0)
                return log_error_errno(r, "Could not watch jobs: %m");

        // The random part keeps apart the scopes of several runs of one program, since mode "fail"
        // below does not replace a conflicting job.
        uint64_t id;
        random_bytes(&id, sizeof id);
        char scope[256];
        // snprintf returns the length the full name would have had, so a result of 256 or more
        // means it was cut off. A shortened name would lack the ".scope" ending.
        if (snprintf(scope, sizeof scope, "%s-%" PRIx64 ".scope", program_invocation_short_name, id) >=
            static_cast<int>(sizeof scope))
                return log_error_errno(SYNTHETIC_ERRNO(ENAMETOOLONG), "Failed to create bus message: %m");

        OwnedBusMessage m;
        int r = bus_message_new_method_call(bus.get(), m.put(), bus_vexmora_mgr, "StartTransientUnit");
        // The appends form a chain: after the first failure r stays negative, the later ones are
        // skipped, and one check at the end reports it.
        if (r >= 0)
                r = vx_bus_message_append(m.get(), "ss", scope, "fail");
        // Three properties follow, each a name, a type signature and a value. "au" is an array, so
        // the 1 before the process id is its length, while the 1 after "b" is the boolean itself.
        if (r >= 0)
                r = vx_bus_message_append(m.get(), "a(sv)", 3, "PIDs", "au", 1, static_cast<uint32_t>(getpid()),
                                          "Delegate", "b", 1, "CollectMode", "s", "inactive-or-failed");
        // The method's last argument, an empty list of further units, has to be present for the
        // signature to match.
        if (r >= 0)
                r = vx_bus_message_append(m.get(), "a(sa(sv))", 0);
        if (r < 0)
                return log_error_errno(r, "Failed to create bus message: %m");

        vx_bus_error error = {};
        BusErrorGuard error_guard{&error};
        OwnedBusMessage reply;
        r = vx_bus_call(bus.get(), m.get(), 0, &error, reply.put());
        if (r < 0)
                return log_error_errno(r, "Failed to start transient scope unit: %s", bus_error_message(&error, r));

        // Points into reply, so it is valid only as long as that message lives.
        const char *object;
        if (r = vx_bus_message_read(reply.get(), "o", &object); r < 0)
                return log_error_errno(r, "Failed to parse bus message: %m");

        // The reply to the call merely names the job. Without waiting for it, the process might
        // not be in its scope yet when enter_cgroup asks for its cgroup.
        r = bus_wait_for_jobs_one(w.get(), object, BUS_WAIT_JOBS_REPORT_ERRORS, nullptr);
        return r < 0 ? r : 0;
}

// The order counts: a successful allocate_scope moves the process, so the cgroup path is read
// afterwards.
int enter_cgroup(char **ret_cgroup, bool enter_subroot) {
        if (allocate_scope() < 0)
                log_warning("Couldn't allocate a scope unit for this test, proceeding without.");

        OwnedStr cgroup;
        // Read afresh, because the path seen inside allocate_scope dates from before the move.
        int r = cg_pid_get_path(nullptr, 0, cgroup.put());
        if (IN_SET(r, -ENOMEDIUM, -ENOENT))
                return log_warning_errno(r, "cg_pid_get_path(NULL, 0, ...) failed: %m");
        if (r < 0)
                return r;

        // The new cgroup is named by a random number in hex directly below the current one, for
        // example "/a.scope/1f" for the number 31.
        if (enter_subroot) {
                uint64_t id;
                random_bytes(&id, sizeof id);
                OwnedStr sub;
                if (asprintf(sub.put(), "%s/%" PRIx64, cgroup.get(), id) < 0)
                        return -ENOMEM;
                cgroup.reset(sub.release());
        }

        // Without the list (the system's root out of sight, as in a cgroup namespace of our own) only the
        // unified hierarchy is entered.
        CGroupMask supported;
        if (r = cg_mask_supported(&supported); r < 0) {
                log_debug_errno(r, "Failed to determine supported controllers, ignoring: %m");
                supported = CGroupMask(0);
        }
        // Creation comes before attaching, since a process can only be moved into a cgroup that
        // exists.
        if (r = cg_create_everywhere(supported, _CGROUP_MASK_ALL, cgroup.get()); r < 0)
                return r;
        // Process id 0 stands for the calling process.
        if (r = cg_attach_everywhere(supported, cgroup.get(), 0); r < 0)
                return r;

        // Ownership passes to the caller, who frees the path; without ret_cgroup it is freed here.
        if (ret_cgroup)
                *ret_cgroup = cgroup.release();
        return 0;
}

} // namespace

// The template is a local array that mkdtemp rewrites in place, so the caller gets a copy of it.
char *setup_fake_runtime_dir(void) {
        char t[] = "/tmp/fake-xdg-runtime-XXXXXX";
        if (!mkdtemp(t))
                return nullptr;
        if (setenv("XDG_RUNTIME_DIR", t, 1) < 0)
                return nullptr;
        return strdup(t);
}

bool can_memlock(void) {
        void *p = mmap(nullptr, MEMLOCK_PROBE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
                return false;
        // Tries the real thing instead of reading the limit, so privileges and memory already
        // locked count too.
        bool b = mlock(p, MEMLOCK_PROBE_SIZE) >= 0;
        if (b)
                (void) munlock(p, MEMLOCK_PROBE_SIZE);
        (void) munmap(p, MEMLOCK_PROBE_SIZE);
        return b;
}

// The result belongs to the environment or is a constant; callers must not free it.
const char *get_catalog_dir(void) {
        load_testdata_env();

        const char *env = getenv("VEXMORA_CATALOG_DIR");
        if (!env)
                env = CATALOG_DEFAULT;
        if (access(env, F_OK) < 0) {
                fprintf(stderr, "ERROR: $VEXMORA_CATALOG_DIR directory [%s] does not exist\n", env);
                exit(EXIT_FAILURE);
        }
        return env;
}

// On success *ret is a new string that the caller frees; on failure it is not written.
int get_testdata_dir(const char *suffix, char **ret) {
        assert_se(ret);
        load_testdata_env();

        const char *dir = getenv("VEXMORA_TEST_DATA");
        if (!dir)
                dir = TESTDATA_DEFAULT;
        // Only the directory itself is checked; the joined path need not exist.
        if (access(dir, F_OK) < 0)
                return log_error_errno(errno, "ERROR: $VEXMORA_TEST_DATA directory [%s] not accessible: %m", dir);

        char *p = path_join(dir, suffix);
        if (!p)
                return log_oom();
        *ret = p;
        return 0;
}

// A variable that is unset (-ENXIO) quietly means no, one that cannot be parsed means no with a
// warning.
bool slow_tests_enabled(void) {
        int r = getenv_bool("VEXMORA_SLOW_TESTS");
        if (r >= 0)
                return r;
        if (r != -ENXIO)
                log_warning_errno(r, "Cannot parse $VEXMORA_SLOW_TESTS, ignoring.");
        return false;
}

const char *ci_environment(void) {
        if (cached_ci_environment != CI_UNKNOWN)
                return cached_ci_environment;

        // Goes from the most specific hint to the most general. Services commonly set CI besides
        // their own variable, so testing it earlier would give "unknown" for them.
        auto decide = []() -> const char * {
                const char *citype = getenv("CITYPE");
                // An explicit CITYPE is returned as it stands and overrides detection; an empty
                // one counts as unset. The cached pointer then leads into the environment, so
                // CITYPE has to stay unchanged afterwards.
                if (citype && citype[0])
                        return citype;
                if (getenv_bool("TRAVIS") > 0)
                        return "travis";
                if (getenv_bool("SEMAPHORE") > 0)
                        return "semaphore";
                if (getenv_bool("GITHUB_ACTIONS") > 0)
                        return "github-actions";
                // Here the mere presence of a variable counts, as these hold values other than
                // booleans.
                if (getenv("AUTOPKGTEST_ARTIFACTS") || getenv("AUTOPKGTEST_TMP"))
                        return "autopkgtest";
                if (getenv("SALSA_CI_IMAGES"))
                        return "salsa-ci";
                // The second name is misspelt as the services set it.
                static const char *const vars[] = {"CI", "CONTINOUS_INTEGRATION"};
                for (const char *var : vars) {
                        int r = getenv_bool(var);
                        if (r > 0)
                                return "unknown";
                        // An explicit "no" in CI ends the search, so the second name is not
                        // consulted; an unset or unreadable value moves on to it.
                        if (r == 0)
                                return nullptr;
                }
                return nullptr;
        };
        cached_ci_environment = decide();
        return cached_ci_environment;
}

// Failed assert_return checks become fatal, so a test stops at a wrong call that would otherwise
// just return an error.
void test_setup_logging(int level) {
        log_set_assert_return_is_critical(true);
        log_set_max_level(level);
        log_setup();
}

// The pattern must be a writable array, not a string literal. The file is closed but not deleted
// on return, and also remains after a failed write; removing it is up to the caller.
int write_tmpfile(char *pattern, const char *contents) {
        assert_se(pattern);
        assert_se(contents);

        int r = mkostemp_safe(pattern);
        if (r < 0)
                return r;
        OwnedFd fd{r};

        size_t n = strlen(contents);
        ssize_t k = write(fd.get(), contents, n);
        if (k < 0)
                return -errno;
        if (static_cast<size_t>(k) != n)
                return -EIO;
        return 0;
}

bool have_namespaces(void) {
        // The attempt happens in a child, because a success would move the process itself into a
        // new mount namespace for good.
        pid_t pid = fork();
        if (pid < 0)
                return false;
        // _exit keeps the child from running the parent's exit handlers and flushing its copied
        // stdio buffers a second time.
        if (pid == 0)
                _exit(detach_mount_namespace() < 0 ? EXIT_FAILURE : EXIT_SUCCESS);

        int r = wait_for_terminate_and_check("(have-namespaces)", pid, WaitFlags(0));
        // A negative result, from a failed wait or a child that died abnormally, also counts as
        // no.
        return r == EXIT_SUCCESS;
}

int enter_cgroup_subroot(char **ret_cgroup) {
        return enter_cgroup(ret_cgroup, true);
}

int enter_cgroup_root(char **ret_cgroup) {
        return enter_cgroup(ret_cgroup, false);
}
