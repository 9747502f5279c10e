// Fuzz target for the reader of serialized BPF attachments: what it accepts it must write back the same way.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "alloc-util.h"
#include "bpf-program.h"
#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "set.h"
#include "string-util.h"

namespace {

// The seeds name descriptors 200 and 201: stand-ins for program descriptors, at numbers nothing else takes.
OwnedFDSet descriptors() {
        OwnedFDSet fds{fdset_new()};
        assert_se(fds);
        OwnedFd null{open("/dev/null", O_RDONLY | O_CLOEXEC)};
        assert_se(null);
        for (int n : {200, 201}) {
                int fd = fcntl(null.get(), F_DUPFD_CLOEXEC, n);
                assert_se(fd >= 0);
                assert_se(fdset_put(fds.get(), fd) >= 0);
        }
        return fds;
}

// Freeing would detach from the fuzzed path: forget the attachment, as serializing does.
void release(BPFProgram *p) {
        free(p->attached_path);
        p->attached_path = nullptr;
        bpf_program_free(p);
}

void check_round_trip(BPFProgram *p) {
        std::string path = p->attached_path;
        int type = p->attached_type;
        // The separator before the path is any run of whitespace, and escaping leaves blanks as they are: a
        // path that starts with one (never a cgroup's, which is absolute) loses it on the way.
        if (!path.empty() && strchr(WHITESPACE, path[0]))
                return;

        OwnedFDSet fds{fdset_new()};
        assert_se(fds);
        char *buf = nullptr;
        size_t size = 0;
        FILE *f = open_memstream(&buf, &size);
        assert_se(f);
        int r = bpf_program_serialize_attachment(f, fds.get(), "k", p);
        assert_se(fclose(f) == 0);
        OwnedStr text{buf};
        if (r < 0) // longer than a line once escaped
                return;
        assert_se(size > 3 && text.get()[size - 1] == '\n');
        text.get()[size - 1] = 0;

        BPFProgram *again = nullptr;
        assert_se(bpf_program_deserialize_attachment(text.get() + 2, fds.get(), &again) == 0);
        assert_se(path == again->attached_path);
        assert_se(again->attached_type == type);
        release(again);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);
        std::string value(reinterpret_cast<const char *>(data), size);
        if (value.find('\0') != std::string::npos)
                return 0;

        OwnedFDSet fds = descriptors();
        BPFProgram *p = nullptr;
        if (bpf_program_deserialize_attachment(value.c_str(), fds.get(), &p) >= 0) {
                assert_se(p && p->attached_path && p->kernel_fd >= 0);
                assert_se(!fdset_contains(fds.get(), p->kernel_fd));
                check_round_trip(p);
                release(p);
        }

        fds.reset();
        fds = descriptors();
        Set *set = nullptr;
        if (bpf_program_deserialize_attachment_set(value.c_str(), fds.get(), &set) >= 0) {
                assert_se(set_size(set) == 1);
                release(static_cast<BPFProgram *>(set_steal_first(set)));
        } else
                assert_se(!set);
        set_free(set);
        return 0;
}
