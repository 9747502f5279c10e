// ConfirmSpawn=: the administrator asked on the confirm-spawn console before each command runs.
#pragma once

#include "invocation.h"

namespace executor {

// Created by the answer "c"; while it exists nothing is asked any more.
constexpr const char *kConfirmSpawnDisabled = "/run/vexmora/confirm_spawn_disabled";

// Asks whether the command is to run, when the manager wants it confirmed and confirmation was not
// turned off. Returns true to go on; otherwise the executor ends with *ret_status: EXIT_CONFIRM for
// "n", EXIT_SUCCESS for "s". A console that cannot be asked lets the command run, with a warning.
bool confirm_spawn(const Invocation &inv, int *ret_status);

} // namespace executor
