// What the TPM2 tests share: a sandbox with a software TPM, and the scripted TPM of tcti-vxfake.cc.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "sandbox.h"
#include "swtpm.h"
#include "temp-dir.h"
#include "tpm2-context.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define VX_TPM2_TEST_LEAK_CHECK 1
#endif

namespace vxtest {

// Forked test bodies end with _exit(), which skips the sanitizer's leak check: these bodies ask for it themselves,
// so that what the TPM2 code allocates and loses is found there too.
inline void expect_no_leaks() {
#ifdef VX_TPM2_TEST_LEAK_CHECK
        EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "memory leaked, see the report above";
#endif
}

// The TPM2 software stack reports every TPM error it passes on; the tests provoke many. Call it in the forked
// body, before the stack is loaded.
inline void quiet_tss2() {
        setenv("TSS2_LOG", "all+none", 0);
}

// A context on the software TPM of with_swtpm(); a failure to open it fails the test.
inline OwnedTpm2Context open_tpm2(Swtpm &tpm) {
        OwnedTpm2Context c;
        EXPECT_EQ(tpm2_context_new(tpm.device().c_str(), c.put()), 0);
        return c;
}

// Runs body in a sandbox (own network namespace) next to a fresh software TPM.
inline void with_swtpm(const std::function<void(Swtpm &)> &body, Location where = Location::current()) {
        run_in_sandbox(
                {},
                [&](Sandbox &) {
                        quiet_tss2();
                        TempDir state("swtpm");
                        Swtpm tpm(state.path());
                        body(tpm);
                        expect_no_leaks();
                },
                where);
}

// A context on the scripted TPM playing scenario; fails the test when creating it does not give want.
inline OwnedTpm2Context fake_context(const std::string &scenario, int want = 0) {
        OwnedTpm2Context c;
        EXPECT_EQ(tpm2_context_new(("vxfake:" + scenario).c_str(), c.put()), want) << scenario;
        return c;
}

// A variable of the scripted TPM's module, once a context has loaded it.
template <class T>
T *fake_symbol(const char *name) {
        void *dl = dlopen("libtss2-tcti-vxfake.so.0", RTLD_NOW | RTLD_NOLOAD);
        if (!dl)
                return nullptr;
        auto *p = static_cast<T *>(dlsym(dl, name));
        dlclose(dl);
        return p;
}

} // namespace vxtest
