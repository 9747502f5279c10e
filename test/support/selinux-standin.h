// The SELinux stand-in: a library that the SELinux tests preload over libselinux. It plays the kernel's part
// (enabled, enforcing, the status page, process and creation contexts) as a test scripts it and fails chosen
// calls with chosen errnos; the label database and the file contexts (real extended attributes) are
// libselinux's own. It logs every call.
#pragma once

#ifdef __cplusplus
#include <string>
#include <vector>
#endif

// Shared by the stand-in and the tests: the test writes the script, the stand-in its log.
struct SelinuxStandin {
        int enabled;     // is_selinux_enabled()
        int enforce;     // security_getenforce() and selinux_status_getenforce()
        int status_open; // selinux_status_open(): 0, 1 (netlink fallback), or -1 failing with status_errno
        int status_errno;
        int policyload;               // selinux_status_policyload(); -1 fails with EINVAL
        char our_context[256];        // getcon_raw()
        char peer_context[256];       // getpeercon_raw()
        unsigned short process_class; // string_to_security_class("process")
        char fscreate[256];           // the file creation context as last set, "" when reset
        char sockcreate[256];         // the socket creation context
        struct {
                char function[64];
                int error;
        } faults[8];       // the named function fails with error
        char calls[16384]; // every call, each "name" or "name(argument)" followed by ";"
        // The access-vector cache: selinux_check_access() refuses the permissions named here (each
        // followed by one blank) with deny_errno; a refusal is audited as the library would, through
        // the audit callback (a buffer of audit_buffer bytes, 0 for 256, its text kept in audit_text)
        // and an AVC message to the log callback.
        char deny[256];
        int deny_errno;
        unsigned audit_buffer;
        char audit_text[1024];
        // getsockopt(SO_PEERSEC) on any socket, as the kernel gives a peer's label; "" leaves it to
        // the kernel.
        char peer_label[256];
};

#ifdef __cplusplus
extern "C" {
#endif
// The stand-in's one instance; defined only by the stand-in library.
struct SelinuxStandin *vx_selinux_standin(void);
#ifdef __cplusplus
}

namespace vxtest {

// Called first thing in main(): unless the stand-in is loaded, executes the program again with it preloaded
// (behind the sanitizer runtime, which must come first). Once loaded, LD_PRELOAD is dropped again, so that
// what the tests run does not get it.
void preload_selinux_standin(char **argv, const char *library);

// The instance (the stand-in must be loaded).
SelinuxStandin &selinux_standin();
// Makes function fail with error from now on.
void selinux_standin_fail(const char *function, int error);
// The calls logged since the last call of this, each "name" or "name(argument)".
std::vector<std::string> selinux_standin_calls();

} // namespace vxtest
#endif
