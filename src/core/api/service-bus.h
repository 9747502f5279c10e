// The Service interface of service units: its properties, the live-mount and descriptor-store methods,
// and the settings a transient service takes.
#pragma once

#include "dissect-image.h"
#include "service.h"
#include "vexmora/vx-bus-vtable.h"
#include "vexmora/vx-bus.h"

extern "C" {

// Registered on every unit object of the type, read from the Service; no property is writable.
extern const vx_bus_vtable bus_service_vtable[];

// BindMount ("ssbb") and MountImage ("ssbba(ss)") into the running service's mount namespace. 1 without a
// reply when the mount was scheduled (the unit answers once it is done) or polkit is asked, or -errno with
// error set.
int bus_service_method_bind_mount(vx_bus_message *message, Unit *u, vx_bus_error *error);
int bus_service_method_mount_image(vx_bus_message *message, Unit *u, vx_bus_error *error);
int bus_service_method_mount(vx_bus_message *message, Unit *u, vx_bus_error *error, bool image);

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

// The type's set-bus-property operation (flags: UnitWriteFlags): the resource-control settings on any
// service; the service, execution and kill settings only while a transient service is being created. 1
// when taken, 0 when not (the message left unread), or -errno with error set.
int bus_service_set_property(Unit *u, const char *name, vx_bus_message *message, int flags, vx_bus_error *error);

} // extern "C"
