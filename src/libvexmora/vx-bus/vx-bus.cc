// The connection object: creation, reference counting, fork detection and the thread's defaults.
#include "vx-bus-private.h"

#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include "env-util.h"
#include "fd-util.h"
#include "log.h"
#include "memory-util.h"
#include "process-util.h"
#include "random-util.h"
#include "string-util.h"
#include "time-format.h"

static thread_local vx_bus *default_system_bus = nullptr;
static thread_local vx_bus *default_user_bus = nullptr;
static thread_local vx_bus *default_starter_bus = nullptr;

static uint64_t origin_random;
static pthread_once_t origin_once = PTHREAD_ONCE_INIT;

static void origin_id_initialize(void) {
        random_bytes(&origin_random, sizeof(origin_random));
}

static uint64_t origin_id_query(void) {
        assert_se(pthread_once(&origin_once, origin_id_initialize) == 0);
        return static_cast<uint64_t>(getpid_cached()) ^ origin_random;
}

bool bus_origin_changed(vx_bus *bus) {
        return bus->origin_id != origin_id_query();
}

int vx_bus_new(vx_bus **ret) {
        assert_return(ret, -EINVAL);

        auto b = static_cast<vx_bus *>(calloc(1, sizeof(vx_bus)));
        if (!b)
                return -ENOMEM;
        b->n_ref = 1;
        b->state = BUS_UNSET;
        b->protocol_version = 1;
        b->creds_mask = BUS_CREDS_MASK_ALWAYS;
        b->origin_id = origin_id_query();
        *ret = b;
        return 0;
}

// The thread's default-bus variable that VX_BUS_DEFAULT stands for. Without a starter setting
// the user bus is chosen when the caller's cgroup has an owner; that lookup does not exist yet, so
// the system bus is taken.
static vx_bus **bus_choose_default(void) {
        const char *e = secure_getenv("DBUS_STARTER_BUS_TYPE");
        if (e && streq(e, "system"))
                return &default_system_bus;
        if (e && (streq(e, "user") || streq(e, "session")))
                return &default_user_bus;
        if (secure_getenv("DBUS_STARTER_ADDRESS"))
                return &default_starter_bus;
        return &default_system_bus;
}

vx_bus *bus_resolve(vx_bus *bus) {
        if (bus == VX_BUS_DEFAULT)
                return *bus_choose_default();
        if (bus == VX_BUS_DEFAULT_USER)
                return default_user_bus;
        if (bus == VX_BUS_DEFAULT_SYSTEM)
                return default_system_bus;
        return bus;
}

vx_bus *vx_bus_ref(vx_bus *bus) {
        if (!bus || bus_origin_changed(bus))
                return nullptr;
        assert_se(bus->n_ref > 0);
        bus->n_ref++;
        return bus;
}

vx_bus *vx_bus_unref(vx_bus *bus) {
        if (!bus || bus_origin_changed(bus))
                return nullptr;
        assert_se(bus->n_ref > 0);
        if (--bus->n_ref == 0)
                bus_free(bus);
        return nullptr;
}

void bus_free(vx_bus *bus) {
        bus->state = BUS_CLOSED;
        if (bus->default_slot)
                *bus->default_slot = nullptr;
        free(bus->unique_name);
        free(bus->description);
        free(bus);
}

int vx_bus_get_method_call_timeout(vx_bus *bus, uint64_t *ret) {
        assert_return(bus, -EINVAL);
        assert_return(bus = bus_resolve(bus), -ENOPKG);
        assert_return(ret, -EINVAL);

        if (bus->method_call_timeout == 0) {
                usec_t t = 0;
                const char *e = secure_getenv("VEXMORA_BUS_TIMEOUT");
                if (!e || parse_sec(e, &t) < 0 || t == 0)
                        t = BUS_DEFAULT_TIMEOUT_USEC;
                bus->method_call_timeout = t;
        }
        *ret = bus->method_call_timeout;
        return 0;
}

void close_and_munmap(int fd, void *address, size_t size) {
        if (size > 0)
                assert_se(munmap(address, ALIGN_TO(size, page_size())) >= 0);
        safe_close(fd);
}
