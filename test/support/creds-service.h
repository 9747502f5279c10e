// A stand-in credential service on the sandbox's /run: it records each call's parameters and answers with the
// library's own encryption and decryption under the host key, or with a reply it is told to give.
#pragma once

#include <sys/types.h>

namespace vxtest {

// The parameters of the last call, as JSON text.
inline constexpr char kCredsServiceParams[] = "/run/fake-creds.params";
// A reply for the next call in place of the service's own: "error NAME" or "reply JSON".
inline constexpr char kCredsServiceScript[] = "/run/fake-creds.script";

// Forks the service (in a sandbox with $VEXMORA_CREDENTIAL_SECRET set); returns its PID once it listens on
// /run/vexmora/io.vexmora.Credentials, which anyone may connect to.
pid_t start_creds_service();

} // namespace vxtest
