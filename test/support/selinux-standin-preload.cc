// Loading the SELinux stand-in into a test program, and the tests' access to it.
#include "selinux-standin.h"

#include <dlfcn.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace vxtest {

namespace {

const char kTriedEnv[] = "VX_TEST_SELINUX_STANDIN_PRELOADED";

// A nonzero return ends dl_iterate_phdr(), so the first match is kept; with no such library
// loaded, the string stays empty.
int find_sanitizer_runtime(struct dl_phdr_info *info, size_t, void *data) {
        const char *name = info->dlpi_name;
        if (name && (strstr(name, "libasan.so") || strstr(name, "libclang_rt.asan"))) {
                *static_cast<std::string *>(data) = name;
                return 1;
        }
        return 0;
}

} // namespace

void preload_selinux_standin(char **argv, const char *library) {
        if (dlsym(RTLD_DEFAULT, "vx_selinux_standin")) {
                unsetenv("LD_PRELOAD");
                unsetenv(kTriedEnv);
                return;
        }
        // The variable is set but the symbol is absent, so the preload had no effect; without this
        // check the program would execute itself forever.
        if (getenv(kTriedEnv)) {
                fprintf(stderr, "%s: the SELinux stand-in %s did not load\n", argv[0], library);
                exit(EXIT_FAILURE);
        }

        std::string preload;
        dl_iterate_phdr(find_sanitizer_runtime, &preload);
        if (!preload.empty())
                preload += " ";
        preload += library;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        setenv(kTriedEnv, "1", 1);
        // execv() passes on the environment just changed, and /proc/self/exe finds the binary even
        // when argv[0] was looked up through PATH.
        execv("/proc/self/exe", argv);
        fprintf(stderr, "%s: cannot execute itself again: %m\n", argv[0]);
        exit(EXIT_FAILURE);
}

SelinuxStandin &selinux_standin() {
        auto get = reinterpret_cast<SelinuxStandin *(*) ()>(dlsym(RTLD_DEFAULT, "vx_selinux_standin"));
        if (!get)
                throw std::runtime_error("the SELinux stand-in is not loaded");
        return *get();
}

void selinux_standin_fail(const char *function, int error) {
        // An empty name marks a free slot. Slots fill from the front, so a repeated function
        // reaches its own slot first and only its error changes.
        for (auto &f : selinux_standin().faults)
                if (!f.function[0] || strcmp(f.function, function) == 0) {
                        snprintf(f.function, sizeof(f.function), "%s", function);
                        f.error = error;
                        return;
                }
        throw std::runtime_error("too many SELinux stand-in faults");
}

std::vector<std::string> selinux_standin_calls() {
        SelinuxStandin &s = selinux_standin();
        std::vector<std::string> calls;
        std::string all = s.calls;
        // Empties the log for the next call, hence the copy taken first. From "a;b(x);" the loop
        // makes "a" and "b(x)".
        s.calls[0] = 0;
        for (size_t at = 0, end; (end = all.find(';', at)) != std::string::npos; at = end + 1)
                calls.push_back(all.substr(at, end - at));
        return calls;
}

} // namespace vxtest
