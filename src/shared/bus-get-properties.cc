// Property getters and setters shared by the system's vtables.
#include "bus-get-properties.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "alloc-util.h"
#include "bus-message-util.h"
#include "log.h"
#include "pidref.h"
#include "rlimit-util.h"
#include "set.h"
#include "string-util.h"
#include "vexmora/vx-id128.h"

int bus_property_get_bool(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                          vx_bus_error *) {
        int b = *static_cast<bool *>(userdata);
        return vx_bus_message_append_basic(reply, 'b', &b);
}

int bus_property_set_bool(vx_bus *, const char *, const char *, const char *, vx_bus_message *value, void *userdata,
                          vx_bus_error *) {
        int b;
        if (int r = vx_bus_message_read_basic(value, 'b', &b); r < 0)
                return r;
        *static_cast<bool *>(userdata) = b;
        return 0;
}

int bus_property_get_tristate(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                              vx_bus_error *) {
        int b = *static_cast<int *>(userdata) > 0;
        return vx_bus_message_append_basic(reply, 'b', &b);
}

int bus_property_get_id128(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                           vx_bus_error *) {
        const vx_id128_t *id = static_cast<const vx_id128_t *>(userdata);
        return vx_bus_message_append_array(reply, 'y', id->bytes, vx_id128_is_null(*id) ? 0 : sizeof(id->bytes));
}

int bus_property_get_rlimit(vx_bus *, const char *, const char *, const char *property, vx_bus_message *reply,
                            void *userdata, vx_bus_error *) {
        const char *resource = startswith(property, "Limit");
        assert_se(resource);
        const char *soft_suffix = endswith(resource, "Soft");
        bool soft = soft_suffix;

        const struct rlimit *rl = *static_cast<struct rlimit **>(userdata);
        struct rlimit own;
        if (!rl) {
                OwnedStr name{strndup(resource, soft ? static_cast<size_t>(soft_suffix - resource) : strlen(resource))};
                if (!name)
                        return -ENOMEM;
                int z = rlimit_from_string(name.get());
                assert_se(z >= 0);
                if (getrlimit(z, &own) < 0)
                        return -errno;
                rl = &own;
        }
        uint64_t u = soft ? rl->rlim_cur : rl->rlim_max;
        return vx_bus_message_append_basic(reply, 't', &u);
}

int bus_property_get_string_set(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply,
                                void *userdata, vx_bus_error *) {
        return bus_message_append_string_set(reply, *static_cast<Set **>(userdata));
}

int bus_property_get_pidref(vx_bus *, const char *, const char *, const char *, vx_bus_message *reply, void *userdata,
                            vx_bus_error *) {
        const PidRef *p = static_cast<const PidRef *>(userdata);
        uint32_t pid = pidref_is_set(p) ? static_cast<uint32_t>(p->pid) : 0;
        return vx_bus_message_append_basic(reply, 'u', &pid);
}
