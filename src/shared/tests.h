// What the system's self-test programs use to set up their environment: data directories, a private
// runtime directory, logging, capability probes, the automation service they run under, and a cgroup
// of their own.
#pragma once

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// A fresh private runtime directory, also set as $XDG_RUNTIME_DIR; the path (caller frees), or NULL
// when it cannot be made.
char *setup_fake_runtime_dir(void);
// Whether the process may lock memory.
bool can_memlock(void);

// $VEXMORA_CATALOG_DIR or the installed catalog directory; ends the process (status 1) when it does
// not exist.
const char *get_catalog_dir(void);
// The test data directory ($VEXMORA_TEST_DATA or the installed one) joined with suffix. Returns 0,
// -errno when the directory is not accessible, or -ENOMEM.
int get_testdata_dir(const char *suffix, char **ret);
bool slow_tests_enabled(void);
// The automation service the process runs under ("github-actions", "unknown", …), or NULL; decided
// once per process.
const char *ci_environment(void);

void test_setup_logging(int level);
// Creates a file from the "XXXXXX" template (rewritten in place) holding contents. Returns 0 or -errno
// (-EIO for a short write).
int write_tmpfile(char *pattern, const char *contents);
// Whether the process may make mount namespaces.
bool have_namespaces(void);

// Moves the process into a cgroup of its own (asking the service manager for a delegated scope first
// when it is not already in one): a fresh sub-cgroup of its cgroup, or that cgroup itself. ret_cgroup
// (optional) gets the path. Returns 0, -ENOMEDIUM or -ENOENT when the process's cgroup is unknown, or
// the errors of creating and entering the cgroup.
int enter_cgroup_subroot(char **ret_cgroup);
int enter_cgroup_root(char **ret_cgroup);

#ifdef __cplusplus
}
#endif
