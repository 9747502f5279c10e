// Waiting for the jobs a tool queued in the service manager, and telling the user how they ended.
#pragma once

#include "macro.h"
#include "vexmora/vx-bus.h"

typedef struct BusWaitForJobs BusWaitForJobs;

typedef enum WaitJobsFlags : unsigned {
        BUS_WAIT_JOBS_REPORT_ERRORS = 1 << 0,  // failed jobs logged at error level
        BUS_WAIT_JOBS_REPORT_SUCCESS = 1 << 1, // finished and skipped jobs logged at info level
} WaitJobsFlags;

#ifdef __cplusplus
FLAGS_OPERATORS(WaitJobsFlags)

extern "C" {
#endif

// Watches bus for the manager's JobRemoved and for the end of the connection. Returns 0, -ENOMEM, or
// the error of requesting a match.
int bus_wait_for_jobs_new(vx_bus *bus, BusWaitForJobs **ret);
BusWaitForJobs *bus_wait_for_jobs_free(BusWaitForJobs *d);
// Adds a job's object path: 1, 0 when it was there already, -ENOMEM.
int bus_wait_for_jobs_add(BusWaitForJobs *d, const char *path);
// Waits until every added job is removed. Returns 0 when all were done or skipped, else the errno of
// the first one that was not (-ECANCELED, -ETIME, -EIO, …), or the logged error of waiting.
// extra_args are the tool's own options, repeated in the commands of the hints.
int bus_wait_for_jobs(BusWaitForJobs *d, WaitJobsFlags flags, char **extra_args);
// Adds one job and waits for it.
int bus_wait_for_jobs_one(BusWaitForJobs *d, const char *path, WaitJobsFlags flags, char **extra_args);

#ifdef __cplusplus
}

#include "owned.h"
using OwnedBusWaitForJobs = Owned<BusWaitForJobs, bus_wait_for_jobs_free>;
#endif
