// The Service interface of service units.
#include "service-bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-message.h"
#include "fd-util.h"
#include "log.h"
#include "string-util.h"

const vx_bus_vtable bus_service_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_end(),
};

int bus_service_method_dump_file_descriptor_store(vx_bus_message *message, Service *s, vx_bus_error *error) {
        Unit *u = &s->meta;
        if (int r = mac_selinux_access_check_internal(message, u->fragment_path, u->access_selinux_context, "status",
                                                      __func__, error);
            r < 0)
                return r;
        if (s->n_fd_store_max == 0 && s->n_fd_store == 0)
                return vx_bus_error_setf(error, "org.freedesktop.vexmora1.FileDescriptorStoreDisabled",
                                         "File descriptor store not enabled for %s.", u->id);
        OwnedBusMessage reply;
        if (int r = vx_bus_message_new_method_return(message, reply.put()); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(reply.get(), 'a', "(suuutuusu)"); r < 0)
                return r;
        for (ServiceFDStore *i = s->fd_store; i; i = i->next) {
                struct stat st;
                if (fstat(i->fd, &st) < 0) {
                        log_debug_errno(errno, "Failed to stat() file descriptor entry '%s', skipping.",
                                        strna(i->fdname));
                        continue;
                }
                int flags = fcntl(i->fd, F_GETFL);
                if (flags < 0) {
                        log_debug_errno(errno, "Failed to issue F_GETFL on file descriptor entry '%s', skipping.",
                                        strna(i->fdname));
                        continue;
                }
                OwnedStr path;
                (void) fd_get_path(i->fd, path.put());
                if (int r = vx_bus_message_append(
                            reply.get(), "(suuutuusu)", i->fdname, static_cast<uint32_t>(st.st_mode),
                            static_cast<uint32_t>(major(st.st_dev)), static_cast<uint32_t>(minor(st.st_dev)),
                            static_cast<uint64_t>(st.st_ino), static_cast<uint32_t>(major(st.st_rdev)),
                            static_cast<uint32_t>(minor(st.st_rdev)), strempty(path.get()),
                            static_cast<uint32_t>(flags & ~O_LARGEFILE));
                    r < 0)
                        return r;
        }
        if (int r = vx_bus_message_close_container(reply.get()); r < 0)
                return r;
        return vx_bus_message_send(reply.get());
}
