// Credentials given on the command line of programs that start containers and virtual machines, to pass
// into the guest: "--set-credential=ID:VALUE" and "--load-credential=ID:SOURCE".
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "owned.h"

typedef struct MachineCredential {
        char *id;
        // NUL-terminated beyond size; erased before it is freed.
        void *data;
        size_t size;
} MachineCredential;

// The credentials in the order given; ids are unique.
typedef struct MachineCredentialContext {
        MachineCredential *credentials;
        size_t n_credentials;
} MachineCredentialContext;

#ifdef __cplusplus
extern "C" {
#endif

// Appends the credential of a "--set-credential=" value: an id, ":", then the content with C escapes ("\0"
// included). The value shows in the program's command line to every user: secrets belong in
// "--load-credential=". Returns 0, -EINVAL for a value without ":", an invalid id or a bad escape, -EEXIST for
// an id the context has, or -ENOMEM; every failure is logged and leaves the context unchanged.
int machine_credential_set(MachineCredentialContext *context, const char *cred_string);
// Appends the credential of a "--load-credential=" value: an id, ":", then a path (anything with a "/"; an
// AF_UNIX socket there is connected to and read) or the name of a credential passed to this program. Returns
// 0, -EINVAL for a value without ":", an invalid id or source, -EEXIST for an id the context has, the error
// of the credentials directory (-ENXIO when none was passed), the read error, or -ENOMEM; every failure is
// logged and leaves the context unchanged.
int machine_credential_load(MachineCredentialContext *context, const char *cred_path);
bool machine_credentials_contains(const MachineCredentialContext *context, const char *id);
// Frees every credential, its content erased first, and the array; the context is left empty.
void machine_credential_context_done(MachineCredentialContext *context);

#ifdef __cplusplus
}

// Releases a context in the caller's frame at scope exit:
// MachineCredentialContext ctx{}; MachineCredentialContextGuard g{&ctx};
using MachineCredentialContextGuard = Owned<MachineCredentialContext, machine_credential_context_done>;
#endif
