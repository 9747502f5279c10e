// The Service interface of service units.
#include "service-bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "access-check.h"
#include "alloc-util.h"
#include "bus-error.h"
#include "bus-message.h"
#include "escape.h"
#include "fd-util.h"
#include "gpt.h"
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

int bus_read_mount_options(vx_bus_message *message, vx_bus_error *error, MountOptions **options, char **format,
                           const char *separator) {
        assert(message);
        assert(options);
        assert(separator);
        if (int r = vx_bus_message_enter_container(message, 'a', "(ss)"); r < 0)
                return r;
        std::string text;
        OwnedMountOptions read;
        const char *partition, *mount_options;
        int r;
        while ((r = vx_bus_message_read(message, "(ss)", &partition, &mount_options)) > 0) {
                if (mount_options[strcspn(mount_options, " \t\n\r")] != '\0')
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                 "Invalid mount options string, contains whitespace character(s): %s",
                                                 mount_options);
                PartitionDesignator d = partition_designator_from_string(partition);
                if (d < 0)
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Invalid partition name %s", partition);
                OwnedStr escaped{shell_escape(mount_options, ":")};
                if (!escaped)
                        return -ENOMEM;
                if (!text.empty())
                        text += separator;
                text += std::string(partition) + ":" + escaped.get();
                MountOptions *list = read.release();
                r = mount_options_append(&list, d, mount_options);
                read.reset(list);
                if (r < 0)
                        return r;
        }
        if (r < 0)
                return r;
        if (r = vx_bus_message_exit_container(message); r < 0)
                return r;
        if (!read)
                return 0;
        if (format) {
                std::string joined = strempty(*format);
                if (!joined.empty())
                        joined += separator;
                joined += text;
                if (int k = free_and_strdup(format, joined.c_str()); k < 0)
                        return k;
        }
        // The new nodes go after the caller's own.
        MountOptions *added = read.release();
        if (!*options) {
                *options = added;
                return 0;
        }
        MountOptions *tail = *options;
        while (tail->next)
                tail = tail->next;
        tail->next = added;
        added->prev = tail;
        return 0;
}
