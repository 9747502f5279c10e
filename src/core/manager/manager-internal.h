// What the engine's files share among themselves.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <sys/socket.h>

#include "macro.h"
#include "unit.h"

// The manager's job table is keyed by the job's id.
inline void *job_key(uint32_t id) {
        return UINT_TO_PTR(id);
}

// A job installed or one that only waits to be merged away.
inline bool unit_has_job(const Unit *u) {
        return u->job || u->nop_job;
}

// Turns a boolean socket option on: 0 or -errno.
inline int enable_option(int fd, int option) {
        int one = 1;
        return setsockopt(fd, SOL_SOCKET, option, &one, sizeof one) < 0 ? -errno : 0;
}
