// Verb dispatch of the command-line tools (the first word after the options picks a function), and
// the common verbs that read and change a service's log level and target.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "macro.h"
#include "vexmora/vx-bus.h"

// min_args/max_args without a limit.
#define VERB_ANY UINT32_MAX

typedef enum VerbFlags : uint32_t {
        VERB_DEFAULT = 1 << 0,     // run this verb when no verb is given
        VERB_ONLINE_ONLY = 1 << 1, // skipped in a chroot or offline
} VerbFlags;

// One row of a tool's verb table; the table ends with a row whose dispatch is NULL. The counts include
// the verb itself.
typedef struct Verb {
        const char *verb;
        uint32_t min_args, max_args;
        uint32_t flags; // VerbFlags
        int (*dispatch)(int argc, char *argv[], void *userdata);
} Verb;

#ifdef __cplusplus
FLAGS_OPERATORS(VerbFlags)

extern "C" {
#endif

// The first row named name, or with NULL the first VERB_DEFAULT row; NULL when there is none.
const Verb *verbs_find_verb(const char *name, const Verb verbs[]);
// Runs the verb argv[optind] names with the words from there on and returns its result. optind is 0
// afterwards, so that the verb may parse options of its own. Returns -EINVAL (logged) for an unknown
// or missing verb and a wrong number of arguments, 0 without running an online-only verb in a chroot
// or offline, or -ENOMEM.
int dispatch_verb(int argc, char *argv[], const Verb verbs[], void *userdata);
// $VEXMORA_OFFLINE when it is a boolean, else whether we run in a chroot (false when that cannot be told).
bool running_in_chroot_or_offline(void);

// The "log-level" and "log-target" verbs: with value NULL prints the setting of destination's
// org.freedesktop.LogControl1 object, else sets it. Returns 0, the parse error of a level name (before
// any call), or the bus error; every failure is logged.
int verb_log_control_common(vx_bus *bus, const char *destination, const char *verb, const char *value);

#ifdef __cplusplus
}
#endif
