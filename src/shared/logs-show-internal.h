// What the files of logs-show share.
#pragma once

#include "logs-show.h"

// Restarts the current entry's data and passes every field item to parse_fieldv(); with
// stop_when_found, stops once every row has a value. Returns 0, or a negative errno: unreadable
// entries (-EBADMSG, -EADDRNOTAVAIL) are logged at debug level, other errors at error level.
int logs_show_collect_fields(vx_journal *j, const ParseFieldVec *fields, size_t n_fields, bool stop_when_found);
