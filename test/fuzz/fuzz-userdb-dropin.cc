// Fuzz target for the user and group records of drop-in files as load_user() and load_group() read them:
// the input up to its first NUL is the record's file, the rest its privileged companion, both in a
// scratch directory, loaded by name and by number, with and without the companion.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "fd-util.h"
#include "group-record.h"
#include "log.h"
#include "scratch-dir.h"
#include "user-record.h"
#include "userdb-dropin.h"
#include "user-util.h"
#include "userdb.h"

// Each input becomes four files per record kind, the record under a name and under a number plus a
// companion for each, and is then loaded four times. A failed load is accepted, but one that
// returns 0 must yield a record matching the name or number asked for. The scratch directory is
// static, so it outlives the call and later inputs reuse the same file names.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 65536)
                return 0;
        log_set_max_level(LOG_CRIT);
        static fuzz::ScratchDir scratch("fuzz-userdb-dropin");
        const std::string input(reinterpret_cast<const char *>(data), size);
        size_t nul = input.find('\0');
        // Without a NUL, find() gives npos, so the whole input becomes the record and the
        // companion is empty. The bytes "{}", NUL, "x" give main "{}" and companion "x".
        std::string main = input.substr(0, nul), companion = nul == std::string::npos ? "" : input.substr(nul + 1);

        for (const char *suffix : {".user", ".group"}) {
                bool user = strcmp(suffix, ".user") == 0;
                std::string by_name = scratch.put(std::string("fuzz") + suffix, main, 0600);
                std::string by_id = scratch.put(std::string("4711") + suffix, main, 0600);
                // Written even when empty, so that a previous input's companion is not what this
                // one loads.
                for (const char *n : {"fuzz", "4711"})
                        scratch.put(std::string(n) + suffix + "-privileged", companion, 0600);
                for (UserDBFlags flags : {UserDBFlags(0), UserDBFlags(USERDB_NO_SHADOW)}) {
                        if (user) {
                                UserRecord *u = nullptr;
                                if (load_user(nullptr, by_name.c_str(), "fuzz", UID_INVALID, flags, &u) == 0)
                                        assert_se(user_record_matches_user_name(u, "fuzz"));
                                user_record_unref(u);
                                // The released record must not stay in u: if the next load fails
                                // without storing one, the unref after it would release the old
                                // record twice.
                                u = nullptr;
                                if (load_user(nullptr, by_id.c_str(), nullptr, 4711, flags, &u) == 0)
                                        assert_se(u->uid == 4711);
                                user_record_unref(u);
                        } else {
                                GroupRecord *g = nullptr;
                                if (load_group(nullptr, by_name.c_str(), "fuzz", GID_INVALID, flags, &g) == 0)
                                        assert_se(group_record_matches_group_name(g, "fuzz"));
                                group_record_unref(g);
                                g = nullptr;
                                if (load_group(nullptr, by_id.c_str(), nullptr, 4711, flags, &g) == 0)
                                        assert_se(g->gid == 4711);
                                group_record_unref(g);
                        }
                }
        }
        return 0;
}
