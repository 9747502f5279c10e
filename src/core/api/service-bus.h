// The Service interface of service units.
#pragma once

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

} // extern "C"
