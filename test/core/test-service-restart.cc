// Service timeouts and restarts: the timer's action per state, the running deadline, the restart
// decision and delay as tables, and the end of a run and the queued restart on a real manager.
#include <gtest/gtest.h>

#include "service.h"

namespace {} // namespace
