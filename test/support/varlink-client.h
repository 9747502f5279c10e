// The varlink client of the server tests (varlink-client.py), run against a server that an event loop
// of the test serves meanwhile.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "vexmora/vx-event.h"
#include "vexmora/vx-varlink.h"

namespace vxtest {

struct VarlinkClientOptions {
        std::optional<uid_t> uid; // connect as this uid (and gid)
        bool pipeline = false;    // send every call before reading a reply
};

// Runs the client with the calls (JSON texts) against address while e runs, until the client has
// exited; returns the lines it printed: each reply in compact form, "EOF" where the connection ended.
std::vector<std::string> run_varlink_client(vx_event *e, const std::string &address,
                                            const std::vector<std::string> &calls,
                                            const VarlinkClientOptions &options = {});

// The same against the newest listening socket of a server with an address, in the loop the server
// is attached to, and on until the server has no connection left.
std::vector<std::string> run_varlink_client(vx_varlink_server *s, const std::vector<std::string> &calls,
                                            const VarlinkClientOptions &options = {});

} // namespace vxtest
