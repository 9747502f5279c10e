// What the targets that read a manager's serialized state share: the state read into a fresh manager
// from a serialization file, as after a re-execution, and written out again.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>

#include "fd-util.h"
#include "fdset.h"
#include "log.h"
#include "manager.h"
#include "serialize.h"

namespace fuzz {

// The stream is head, then the input; n_fds descriptors are there for "socket-fd=", "notify-fd=" and the
// like to find.
inline void deserialize_and_serialize(Manager *m, const char *head, const uint8_t *data, size_t size, unsigned n_fds) {
        FILE *f = nullptr;
        assert_se(open_serialization_file("fuzz-state", &f) == 0);
        OwnedFile in{f};
        assert_se(fputs(head, f) >= 0);
        assert_se(fwrite(data, 1, size, f) == size);
        rewind(f);

        OwnedFDSet fds{fdset_new()};
        assert_se(fds);
        for (unsigned i = 0; i < n_fds; i++)
                assert_se(fdset_consume(fds.get(), open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0);

        (void) manager_deserialize(m, f, fds.get());
        assert_se(m->n_reloading == 0);
        // Overrides read back act on the process: undo them for the next input.
        manager_restore_original_log_level(m);
        manager_restore_original_log_target(m);
        log_set_max_level(LOG_CRIT);

        FILE *o = nullptr;
        assert_se(manager_open_serialization(m, &o) == 0);
        OwnedFile out{o};
        OwnedFDSet out_fds{fdset_new()};
        assert_se(out_fds);
        assert_se(manager_serialize(m, o, out_fds.get(), false) == 0);
}

} // namespace fuzz
