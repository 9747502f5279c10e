// What the families of unit settings share inside the library: the row tables they are written as, and the
// steps of building one "(sv)" entry.
#pragma once

#include <stddef.h>

#include "log.h"
#include "nulstr-util.h"
#include "unit-assignment.h"

typedef int (*AssignmentEncoder)(vx_bus_message *m, const char *field, const char *eq);

// One row of a family: the names it takes (NUL-separated, or NULL when match decides) and their encoder.
struct AssignmentRow {
        const char *names;
        bool (*match)(const char *field);
        AssignmentEncoder encode;
};

// The encoder of the first row that takes field, or 0 when none does.
template <size_t N>
static inline int bus_append_from_rows(const AssignmentRow (&rows)[N], vx_bus_message *m, const char *field,
                                       const char *eq) {
        for (const AssignmentRow &row : rows)
                if (row.names ? nulstr_get(row.names, field) != nullptr : row.match(field))
                        return row.encode(m, field, eq);
        return 0;
}

// Logs that the message could not be extended; returns r.
int bus_append_message_error(int r);

// Appends (field, signature: args…) with vx_bus_message_append(); 1 or the logged error.
template <class... Args>
static inline int bus_append_sv(vx_bus_message *m, const char *field, const char *signature, Args... args) {
        if (int r = vx_bus_message_append(m, "(sv)", field, signature, args...); r < 0)
                return bus_append_message_error(r);
        return 1;
}

// (field, as): words cut at whitespace, quotes removed.
static inline int bus_append_words(vx_bus_message *m, const char *field, const char *eq) {
        return bus_append_strv(m, field, eq, EXTRACT_UNQUOTE);
}

// (field, as): no element for an empty value, else one holding the whole value.
int bus_append_whole_value_list(vx_bus_message *m, const char *field, const char *eq);

// Open a "(sv)" up to the variant's contents, and close it again; 0/1 or the logged error.
int bus_append_open_sv(vx_bus_message *m, const char *field, const char *signature);
int bus_append_close_sv(vx_bus_message *m);

// (field, "(bas)"): words, an allow list, or a deny list after a leading "~".
int bus_append_filter_list(vx_bus_message *m, const char *field, const char *eq);

// The name with its final "Sec" replaced by "USec", or NULL after logging that memory ran out.
char *bus_append_usec_name(const char *field);

typedef struct CPUSet CPUSet;
// (field, ay) of the set in its bus form; what names the set in the message of a failure.
int bus_append_cpu_set(vx_bus_message *m, const char *field, const CPUSet *set, const char *what);

// The execution settings with values of their own structure.
int bus_append_environment_file(vx_bus_message *m, const char *field, const char *eq);
int bus_append_set_credential(vx_bus_message *m, const char *field, const char *eq);
int bus_append_load_credential(vx_bus_message *m, const char *field, const char *eq);
int bus_append_import_credential_ex(vx_bus_message *m, const char *field, const char *eq);
int bus_append_log_extra_fields(vx_bus_message *m, const char *field, const char *eq);
int bus_append_log_filter_patterns(vx_bus_message *m, const char *field, const char *eq);
int bus_append_standard_stream(vx_bus_message *m, const char *field, const char *eq);
int bus_append_standard_input_text(vx_bus_message *m, const char *field, const char *eq);
int bus_append_standard_input_data(vx_bus_message *m, const char *field, const char *eq);
int bus_append_bind_paths(vx_bus_message *m, const char *field, const char *eq);
int bus_append_temporary_file_system(vx_bus_message *m, const char *field, const char *eq);
int bus_append_root_hash(vx_bus_message *m, const char *field, const char *eq);
int bus_append_root_hash_signature(vx_bus_message *m, const char *field, const char *eq);
int bus_append_root_image_options(vx_bus_message *m, const char *field, const char *eq);
int bus_append_images(vx_bus_message *m, const char *field, const char *eq);
int bus_append_exec_directories(vx_bus_message *m, const char *field, const char *eq);
