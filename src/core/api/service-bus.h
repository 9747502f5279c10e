// The Service interface of service units.
#pragma once

#include "dissect-image.h"
#include "service.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Its members come with the interface itself; registered on every unit object of the type.
extern const vx_bus_vtable bus_service_vtable[];

// DumpFileDescriptorStore: one (name, mode, device major and minor, inode, rdev major and minor, path,
// status flags) record per stored descriptor, in store order. The send's result, or a negative errno
// with error set.
int bus_service_method_dump_file_descriptor_store(vx_bus_message *message, Service *s, vx_bus_error *error);

// Reads an "a(ss)" list of (partition name, mount options) from message and appends it to *options. When
// format is given, "<partition>:<options>" texts (":" and "\\" in the options backslash-escaped) joined by
// separator are appended to *format, after a separator when it is not empty. Returns 0, or a negative errno
// with error set ("Invalid partition name %s", options holding white space); on error nothing is handed over.
int bus_read_mount_options(vx_bus_message *message, vx_bus_error *error, MountOptions **options, char **format,
                           const char *separator);

} // extern "C"
