// A scripted user database service (userdb-peer.py) on /run/vexmora/userdb/<name>, inside a sandbox
// whose end ends it, and the calls it got. The test program defines VX_TEST_USERDB_PEER as the
// script's path.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "json-text.h"

namespace vxtest {

struct UserdbPeer {
        std::string name, log;

        UserdbPeer(const std::string &n, const std::string &script) : name(n), log("/tmp/" + n + ".log") {
                make_dirs("/run/vexmora/userdb");
                int p[2];
                EXPECT_EQ(pipe(p), 0);
                pid_t pid = fork();
                if (pid == 0) {
                        dup2(p[1], STDOUT_FILENO);
                        std::string path = "/run/vexmora/userdb/" + name;
                        execlp("python3", "python3", VX_TEST_USERDB_PEER, path.c_str(), script.c_str(), log.c_str(),
                               static_cast<char *>(nullptr));
                        _exit(127);
                }
                close(p[1]);
                std::string line;
                for (char c; line.find('\n') == std::string::npos && read(p[0], &c, 1) == 1;)
                        line += c;
                EXPECT_EQ(line, "ready\n") << name;
                close(p[0]);
        }

        // Parameters of each call, "service" included, as compact text with sorted keys.
        std::vector<std::string> calls() const {
                std::vector<std::string> out;
                if (!exists(log))
                        return out;
                std::string text = read_file(log);
                size_t pos = 0;
                for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
                        OwnedJsonVariant v = json_parse(text.substr(pos, nl - pos).c_str());
                        out.push_back(json_format(vx_json_variant_by_key(v.get(), "parameters")));
                }
                return out;
        }

        // calls() once at least n are logged, or after five seconds: a service logs a call when it has read
        // it, which may come after the client that sent it went on.
        std::vector<std::string> calls_once(size_t n) const {
                std::vector<std::string> out;
                for (int i = 0; i < 500 && (out = calls()).size() < n; i++)
                        usleep(10000);
                return out;
        }
};

} // namespace vxtest
