// Fuzz target for the state readers: a stream read line by line, each value handed to the reader of its key.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "fdset.h"
#include "fileio.h"
#include "log.h"
#include "owned.h"
#include "pidref.h"
#include "ratelimit.h"
#include "serialize.h"
#include "strv.h"

namespace {

// An accepted escaped value, written and read again, is the same string.
void check_strv_round_trip(const char *value) {
        // Refused values end here. An accepted one must leave at least one string in the list, as
        // element 0 is read unchecked below.
        OwnedStrv l;
        if (deserialize_strv(value, inout(l)) < 0)
                return;
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        assert_se(f);
        int r = serialize_item_escaped(f, "k", l.get()[0]);
        // The stream sets buf and size reliably only once flushed or closed, so closing comes
        // before either is used. The buffer then needs freeing even when writing failed, hence the
        // owner ahead of the early return.
        assert_se(fclose(f) == 0);
        OwnedStr text{buf};
        if (r < 0) // longer than a line once escaped
                return;
        // "k=", the value, "\n".
        std::string written(text.get() + 2, size - 3);
        // For "k=ab\n" size is 5: skipping 2 bytes and taking size - 3 = 2 leaves "ab", without
        // key or newline.
        OwnedStrv again;
        assert_se(deserialize_strv(written.c_str(), inout(again)) == 0);
        assert_se(strcmp(again.get()[0], l.get()[0]) == 0);
}

// Keys not listed here are ignored. Where a result is discarded, the reader only has to get
// through the value.
void dispatch(FDSet *fds, const std::string &key, const char *value) {
        if (key == "usec") {
                usec_t u;
                (void) deserialize_usec(value, &u);
        } else if (key == "dual") {
                DualTimestamp t;
                (void) deserialize_dual_timestamp(value, &t);
        } else if (key == "rl") {
                RateLimit rl = {.interval = 1000, .burst = 5};
                deserialize_ratelimit(&rl, "rl", value);
        } else if (key == "strv")
                check_strv_round_trip(value);
        else if (key == "env") {
                OwnedStrv env;
                (void) deserialize_environment(value, inout(env));
        } else if (key == "fd") {
                int fd = deserialize_fd(fds, value);
                assert_se(fd < 0); // the set is empty
        } else if (key == "fds") {
                int out[4];
                (void) deserialize_fd_many(fds, value, 2, out);
        } else if (key == "pidref") {
                PidRef p = PIDREF_NULL;
                // The reference is released only after a successful read.
                if (deserialize_pidref(fds, value, &p) >= 0)
                        pidref_done(&p);
        }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        // fmemopen() may fail for a zero size, which would trip the assertion on the stream.
        if (size == 0)
                return 0;
        log_set_max_level(LOG_CRIT);

        std::string text(reinterpret_cast<const char *>(data), size);
        FILE *f = fmemopen(text.data(), text.size(), "r");
        assert_se(f);
        // The stream reads from text's own buffer. Being declared later, the owner closes it
        // before text is destroyed.
        OwnedFile owned{f};
        OwnedFDSet fds{fdset_new()};
        assert_se(fds);

        for (;;) {
                char *l = nullptr;
                int r = deserialize_read_line(f, &l);
                if (r < 0)
                        break;
                if (r == 0) {
                        // Zero alone does not end the loop: unless the stream is at its end,
                        // reading goes on with the next line.
                        if (feof(f))
                                break;
                        continue;
                }
                OwnedStr line{l};
                const char *eq = strchr(l, '=');
                // The split is at the first "=", so "strv=a=b" gives key "strv" and value "a=b",
                // and a line without one gets an empty value. The value points into the line,
                // which its owner keeps alive during the dispatch.
                std::string key = eq ? std::string(l, eq - l) : std::string(l);
                dispatch(fds.get(), key, eq ? eq + 1 : "");
        }
        return 0;
}
