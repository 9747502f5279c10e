// Logging: targets, levels and dispatch.
#include "log.h"
