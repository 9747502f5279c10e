// Device events over the uevent netlink socket: the monitor object on its event loop, starting and
// stopping, the kernel filter, receiving kernel uevents and device manager's messages with their
// sender checks, and sending a device to the device manager's group.
#include "device-monitor-private.h"

#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/sockios.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "device-filter.h"
#include "device-private.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "io-util.h"
#include "log-context.h"
#include "log.h"
#include "mountpoint-util.h"
#include "murmur2.h"
#include "owned.h"
#include "set.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "uid-range.h"

struct vx_device_monitor {
        uint32_t n_ref;
        int sock;
        union sockaddr_union local_address;  // the group mask is the MonitorNetlinkGroup
        union sockaddr_union trusted_sender; // port 0: none
        UIDRange *userns_uid_ranges;
        bool userns_uid_ranges_loaded;

        Hashmap *subsystem_filter; // keyed by pointer: one subsystem may have several entries
        Set *tag_filter;
        Hashmap *match_sysattr_filter, *nomatch_sysattr_filter;
        Set *match_parent_filter, *nomatch_parent_filter;
        bool filter_uptodate;

        bool multicast_group_dropped;
        size_t n_multicast_groups; // words of the bit map
        uint32_t *multicast_groups;

        vx_event *event;
        vx_event_source *event_source;
        char *description;
        vx_device_monitor_handler_t callback;
        void *userdata;
};

namespace {

constexpr size_t RECEIVE_BUFFER_SIZE = 128 * 1024 * 1024;
constexpr uint32_t MONITOR_MAGIC = 0xfeedcafe;
constexpr char MONITOR_PREFIX[] = "libhevo";
// Shorter than this, an event form cannot name a device.
constexpr size_t MIN_PROPERTIES_LENGTH = 32;
constexpr size_t FILTER_MAX_INSTRUCTIONS = 512;
// Each tag costs six instructions, and the first tag's jump past the others must fit 8 bits.
constexpr size_t FILTER_MAX_TAGS = 43;
static_assert(1 + 6 * (FILTER_MAX_TAGS - 1) <= UINT8_MAX && 1 + 6 * FILTER_MAX_TAGS > UINT8_MAX);

const char *description_of(vx_device_monitor *m) {
        return m && m->description ? m->description : "n/a";
}

#define log_monitor_errno(m, error, fmt, ...)                                                                          \
        log_debug_errno(error, "vx-device-monitor(%s): " fmt, description_of(m), ##__VA_ARGS__)
#define log_monitor(m, fmt, ...) log_debug("vx-device-monitor(%s): " fmt, description_of(m), ##__VA_ARGS__)
#define log_monitor_device_errno(m, device, error, fmt, ...)                                                           \
        log_device_debug_errno(device, error, "vx-device-monitor(%s): " fmt, description_of(m), ##__VA_ARGS__)
#define log_monitor_device(m, device, fmt, ...)                                                                        \
        log_device_debug(device, "vx-device-monitor(%s): " fmt, description_of(m), ##__VA_ARGS__)

bool debug_logging(void) {
        return log_get_max_level() >= LOG_DEBUG;
}

// Only kernel sockets of the initial network namespace see hardware events; worth a word when
// debugging, never a reason to fail.
void check_network_namespace(int sock) {
        OwnedFd netns{ioctl(sock, SIOCGSKNS)};
        if (!netns) {
                log_monitor_errno(nullptr, errno,
                                  "Unable to get network namespace of hevo netlink socket, unable to determine if "
                                  "we are in host netns, ignoring: %m");
                return;
        }
        struct stat a, b;
        if (fstat(netns.get(), &a) < 0) {
                log_monitor_errno(nullptr, errno, "Failed to stat netns of hevo netlink socket: %m");
                return;
        }
        if (stat("/proc/1/ns/net", &b) < 0) {
                if (IN_SET(errno, EACCES, EPERM))
                        log_monitor_errno(nullptr, errno,
                                          "No permission to stat PID1's netns, unable to determine if we are in host "
                                          "netns, ignoring: %m");
                else
                        log_monitor_errno(nullptr, errno, "Failed to stat PID1's netns, ignoring: %m");
                return;
        }
        if (!stat_inode_same(&a, &b))
                log_monitor(nullptr, "Netlink socket we listen on is not from host netns, we won't see device events.");
}

bool sender_uid_is_trusted(vx_device_monitor *m, uid_t uid) {
        if (uid == 0 || uid == getuid() || uid == geteuid())
                return true;
        if (!m->userns_uid_ranges_loaded) {
                if (int r = uid_range_load_userns(nullptr, UID_RANGE_USERNS_INSIDE, &m->userns_uid_ranges); r < 0)
                        log_monitor_errno(m, r,
                                          "Failed to load UID ranges mapped to the current user namespace, ignoring: "
                                          "%m");
                m->userns_uid_ranges_loaded = true;
        }
        // Senders outside our user namespace show up unmapped: a container trusts its host.
        return !uid_range_covers(m->userns_uid_ranges, uid, 1);
}

bool passes_filter(vx_device_monitor *m, vx_device *device) {
        if (!hashmap_isempty(m->subsystem_filter)) {
                bool found = false;
                for (auto [subsystem, devtype] : hashmap_entries<const char *, const char *>(m->subsystem_filter))
                        if (device_in_subsystem(device, subsystem) &&
                            (!devtype || device_is_devtype(device, devtype))) {
                                found = true;
                                break;
                        }
                if (!found)
                        return false;
        }
        if (!set_isempty(m->tag_filter)) {
                bool found = false;
                for (const char *tag : set_items<const char *>(m->tag_filter))
                        if (vx_device_has_tag(device, tag) > 0) {
                                found = true;
                                break;
                        }
                if (!found)
                        return false;
        }
        return device_match_sysattr(device, m->match_sysattr_filter, m->nomatch_sysattr_filter) &&
               device_match_parent(device, m->match_parent_filter, m->nomatch_parent_filter);
}

// Whom the datagram came from: unicast only from the trusted sender, the kernel's group only from the
// kernel, and credentials of a user this namespace may trust. Returns 0 or a synthetic -EAGAIN.
int check_sender(vx_device_monitor *m, const struct sockaddr_nl *snl, struct msghdr *msg) {
        if (snl->nl_groups == MONITOR_NETLINK_GROUP_NONE) {
                if (m->trusted_sender.nl.nl_pid == 0 || snl->nl_pid != m->trusted_sender.nl.nl_pid)
                        return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN), "Unicast netlink message ignored.");
        } else if (snl->nl_groups == MONITOR_NETLINK_GROUP_KERNEL && snl->nl_pid > 0)
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN),
                                         "Multicast kernel netlink message from PID %" PRIu32 " ignored.", snl->nl_pid);

        struct ucred cred;
        if (!cmsg_find_and_copy_data(msg, SOL_SOCKET, SCM_CREDENTIALS, &cred, sizeof(cred)))
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN),
                                         "No sender credentials received, ignoring message.");
        if (!sender_uid_is_trusted(m, cred.uid))
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN), "Sender uid=%u, message ignored.", cred.uid);
        return 0;
}

// Where the event form starts in a datagram that holds a NUL, and whether it is a device manager's
// message (its devices are initialized). Returns 0 or a synthetic -EAGAIN.
int locate_properties(vx_device_monitor *m, const uint8_t *buf, size_t len, size_t *ret_offset, bool *ret_initialized) {
        const char *text = reinterpret_cast<const char *>(buf);
        if (memcmp(buf, MONITOR_PREFIX, sizeof(MONITOR_PREFIX)) == 0) {
                uint32_t magic, offset;
                memcpy(&magic, buf + offsetof(MonitorNetlinkHeader, magic), sizeof(magic));
                memcpy(&offset, buf + offsetof(MonitorNetlinkHeader, properties_offset), sizeof(offset));
                if (magic != htobe32(MONITOR_MAGIC))
                        return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN), "Invalid message signature (%x != %x).",
                                                 magic, htobe32(MONITOR_MAGIC));
                // In 64 bits: an offset near the top of its range must not wrap back into the datagram.
                uint64_t end = static_cast<uint64_t>(offset) + MIN_PROPERTIES_LENGTH;
                if (end > len)
                        return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN),
                                                 "Invalid offset for properties (%" PRIu64 " > %zu).", end, len);
                *ret_offset = offset;
                *ret_initialized = true;
                return 0;
        }

        // A kernel uevent: "action@devpath", then the properties.
        size_t header_len = strlen(text) + 1;
        if (!strstr(text, "@/"))
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN), "Invalid message header.");
        if (len <= header_len)
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN), "Invalid message length.");
        *ret_offset = header_len;
        *ret_initialized = false;
        return 0;
}

int monitor_io_handler(vx_event_source *, int, uint32_t, void *userdata) {
        auto *m = static_cast<vx_device_monitor *>(userdata);
        OwnedDevice device;
        if (vx_device_monitor_receive(m, device.put()) <= 0)
                return 0;
        LogContextRef context{log_context_enabled() ? log_context_new_strv_consume(device_make_log_fields(device.get()))
                                                    : nullptr};
        if (!m->callback)
                return 0;
        return m->callback(m, device.get(), m->userdata);
}

// The classic BPF program of the kernel filter, at most FILTER_MAX_INSTRUCTIONS long.
class FilterProgram {
      public:
        bool stmt(uint16_t code, uint32_t k) { return add(code, 0, 0, k); }
        bool jump(uint16_t code, uint32_t k, size_t jt, size_t jf) {
                if (jt > UINT8_MAX || jf > UINT8_MAX)
                        return false;
                return add(code, static_cast<uint8_t>(jt), static_cast<uint8_t>(jf), k);
        }
        bool load_word(size_t offset) { return stmt(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(offset)); }
        bool accept() { return stmt(BPF_RET | BPF_K, UINT32_MAX); }
        bool drop() { return stmt(BPF_RET | BPF_K, 0); }
        size_t size() const { return n_; }
        struct sock_fprog fprog() {
                return {static_cast<unsigned short>(n_), ins_};
        }

      private:
        bool add(uint16_t code, uint8_t jt, uint8_t jf, uint32_t k) {
                if (n_ >= FILTER_MAX_INSTRUCTIONS)
                        return false;
                ins_[n_++] = {code, jt, jf, k};
                return true;
        }
        struct sock_filter ins_[FILTER_MAX_INSTRUCTIONS];
        size_t n_ = 0;
};

// Passes when the device carries one of the tags by its bloom words (false positives possible).
bool build_tag_block(FilterProgram &p, Set *tags) {
        size_t n_tags = set_size(tags), k = 0;
        for (const char *tag : set_items<const char *>(tags)) {
                uint64_t bloom = string_bloom64(tag);
                uint32_t hi = bloom >> 32, lo = bloom & UINT32_MAX;
                size_t rest = 6 * (n_tags - 1 - k++);
                if (!p.load_word(offsetof(MonitorNetlinkHeader, tag_bloom_high)) ||
                    !p.stmt(BPF_ALU | BPF_AND | BPF_K, hi) || !p.jump(BPF_JMP | BPF_JEQ | BPF_K, hi, 0, 3) ||
                    !p.load_word(offsetof(MonitorNetlinkHeader, tag_bloom_low)) ||
                    !p.stmt(BPF_ALU | BPF_AND | BPF_K, lo) || !p.jump(BPF_JMP | BPF_JEQ | BPF_K, lo, 1 + rest, 0))
                        return false;
        }
        return p.drop();
}

bool build_subsystem_block(FilterProgram &p, Hashmap *subsystems) {
        for (auto [subsystem, devtype] : hashmap_entries<const char *, const char *>(subsystems)) {
                uint32_t hs = MurmurHash2(subsystem, static_cast<int>(strlen(subsystem)), 0);
                bool ok;
                if (!devtype)
                        ok = p.load_word(offsetof(MonitorNetlinkHeader, subsystem_hash)) &&
                             p.jump(BPF_JMP | BPF_JEQ | BPF_K, hs, 0, 1) && p.accept();
                else {
                        uint32_t hd = MurmurHash2(devtype, static_cast<int>(strlen(devtype)), 0);
                        ok = p.load_word(offsetof(MonitorNetlinkHeader, subsystem_hash)) &&
                             p.jump(BPF_JMP | BPF_JEQ | BPF_K, hs, 0, 3) &&
                             p.load_word(offsetof(MonitorNetlinkHeader, devtype_hash)) &&
                             p.jump(BPF_JMP | BPF_JEQ | BPF_K, hd, 0, 1) && p.accept();
                }
                // Room for the drop and the final accept.
                if (!ok || p.size() + 1 >= FILTER_MAX_INSTRUCTIONS)
                        return false;
        }
        return p.drop();
}

int join_saved_groups(vx_device_monitor *m) {
        for (size_t i = 0; i < m->n_multicast_groups; i++)
                for (unsigned j = 0; j < 32; j++) {
                        if (!(m->multicast_groups[i] & (UINT32_C(1) << j)))
                                continue;
                        int group = static_cast<int>(32 * i + j + 1);
                        if (setsockopt(m->sock, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof(group)) < 0)
                                return -errno;
                }
        return 0;
}

int drop_groups(vx_device_monitor *m) {
        free(m->multicast_groups);
        m->multicast_groups = nullptr;
        m->n_multicast_groups = 0;

        size_t len = 0;
        uint32_t *groups = nullptr;
        int r = netlink_socket_get_multicast_groups(m->sock, &len, &groups);
        if (r < 0 && r != -ENOPROTOOPT)
                return r;
        m->multicast_groups = groups;
        m->n_multicast_groups = r < 0 ? 0 : len / sizeof(uint32_t);
        m->multicast_group_dropped = true;

        for (size_t i = 0; i < m->n_multicast_groups; i++)
                for (unsigned j = 0; j < 32; j++) {
                        if (!(m->multicast_groups[i] & (UINT32_C(1) << j)))
                                continue;
                        int group = static_cast<int>(32 * i + j + 1);
                        if (setsockopt(m->sock, SOL_NETLINK, NETLINK_DROP_MEMBERSHIP, &group, sizeof(group)) < 0)
                                return -errno;
                }
        return 0;
}

} // namespace

uint64_t string_bloom64(const char *str) {
        uint32_t h = MurmurHash2(str, static_cast<int>(strlen(str)), 0);
        return (UINT64_C(1) << (h & 63)) | (UINT64_C(1) << ((h >> 6) & 63)) | (UINT64_C(1) << ((h >> 12) & 63)) |
               (UINT64_C(1) << ((h >> 18) & 63));
}

int device_monitor_new_full(vx_device_monitor **ret, MonitorNetlinkGroup group, int fd) {
        assert_return(ret, -EINVAL);
        assert_se(group >= 0 && group < _MONITOR_NETLINK_GROUP_MAX);

        if (group == MONITOR_NETLINK_GROUP_HEVO && access("/run/hevo/control", F_OK) < 0 && errno == ENOENT &&
            dev_is_devtmpfs() <= 0) {
                // Nobody would send: listening would only wait forever.
                log_monitor(nullptr, "The hevo service seems not to be active, disabling the monitor.");
                group = MONITOR_NETLINK_GROUP_NONE;
        }

        OwnedFd created;
        if (fd < 0) {
                created.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT));
                if (!created)
                        return log_monitor_errno(nullptr, errno, "Failed to create socket: %m");
        }
        int sock = fd >= 0 ? fd : created.get();

        union sockaddr_union address = {};
        address.nl.nl_family = AF_NETLINK;
        address.nl.nl_groups = group;
        if (fd < 0) {
                int on = 1;
                if (setsockopt(sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) < 0)
                        return log_monitor_errno(nullptr, errno, "Failed to set socket option SO_PASSCRED: %m");
                if (bind(sock, &address.sa, sizeof(address.nl)) < 0)
                        return log_monitor_errno(nullptr, errno, "Failed to bind monitoring socket: %m");
        }

        union sockaddr_union own = {};
        socklen_t own_len = sizeof(own);
        if (getsockname(sock, &own.sa, &own_len) < 0)
                return log_monitor_errno(nullptr, errno, "Failed to set netlink address: %m");
        address.nl.nl_pid = own.nl.nl_pid;

        if (debug_logging())
                check_network_namespace(sock);

        auto *m = static_cast<vx_device_monitor *>(calloc(1, sizeof(vx_device_monitor)));
        if (!m)
                return -ENOMEM;
        m->n_ref = 1;
        m->sock = fd >= 0 ? fd : TAKE_FD(created);
        m->local_address = address;

        if (fd < 0)
                if (int r = vx_device_monitor_set_receive_buffer_size(m, RECEIVE_BUFFER_SIZE); r < 0)
                        log_monitor_errno(m, r, "Failed to increase receive buffer size, ignoring: %m");

        *ret = m;
        return 0;
}

int vx_device_monitor_new(vx_device_monitor **ret) {
        return device_monitor_new_full(ret, MONITOR_NETLINK_GROUP_HEVO, -EBADF);
}

vx_device_monitor *vx_device_monitor_ref(vx_device_monitor *m) {
        if (m)
                m->n_ref++;
        return m;
}

vx_device_monitor *vx_device_monitor_unref(vx_device_monitor *m) {
        if (!m || --m->n_ref > 0)
                return nullptr;
        (void) vx_device_monitor_detach_event(m);
        safe_close(m->sock);
        uid_range_free(m->userns_uid_ranges);
        free(m->description);
        hashmap_free(m->subsystem_filter);
        set_free(m->tag_filter);
        hashmap_free(m->match_sysattr_filter);
        hashmap_free(m->nomatch_sysattr_filter);
        set_free(m->match_parent_filter);
        set_free(m->nomatch_parent_filter);
        free(m->multicast_groups);
        free(m);
        return nullptr;
}

int vx_device_monitor_attach_event(vx_device_monitor *m, vx_event *event) {
        assert_return(m, -EINVAL);
        if (m->event)
                return -EBUSY;
        if (event) {
                m->event = vx_event_ref(event);
                return 0;
        }
        int r = vx_event_default(&m->event);
        return r < 0 ? r : 0;
}

int vx_device_monitor_detach_event(vx_device_monitor *m) {
        assert_return(m, -EINVAL);
        m->event_source = vx_event_source_disable_unref(m->event_source);
        m->event = vx_event_unref(m->event);
        return 0;
}

vx_event *vx_device_monitor_get_event(vx_device_monitor *m) {
        assert_return(m, nullptr);
        return m->event;
}

vx_event_source *vx_device_monitor_get_event_source(vx_device_monitor *m) {
        assert_return(m, nullptr);
        return m->event_source;
}

int vx_device_monitor_start(vx_device_monitor *m, vx_device_monitor_handler_t callback, void *userdata) {
        assert_return(m, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;

        if (!m->event)
                if (int r = vx_device_monitor_attach_event(m, nullptr); r < 0)
                        return r;
        if (int r = vx_device_monitor_filter_update(m); r < 0)
                return log_monitor_errno(m, r, "Failed to update filter: %m");
        m->callback = callback;
        m->userdata = userdata;

        if (m->event_source) {
                if (vx_event_source_get_enabled(m->event_source, nullptr) == 0) {
                        // What came before the stop is stale by now.
                        (void) flush_fd(m->sock);
                        if (m->multicast_group_dropped) {
                                if (int r = join_saved_groups(m); r < 0)
                                        return r;
                                m->multicast_group_dropped = false;
                        }
                }
                return vx_event_source_set_enabled(m->event_source, VX_EVENT_ON);
        }

        if (int r = vx_event_add_io(m->event, &m->event_source, m->sock, EPOLLIN, monitor_io_handler, m); r < 0)
                return r;
        (void) vx_event_source_set_description(m->event_source, m->description ? m->description : "vx-device-monitor");
        return 0;
}

int vx_device_monitor_stop(vx_device_monitor *m) {
        assert_return(m, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;
        // Leaving the groups keeps the kernel from queueing what nobody will read.
        if (!m->multicast_group_dropped)
                if (int r = drop_groups(m); r < 0)
                        return r;
        return vx_event_source_set_enabled(m->event_source, VX_EVENT_OFF);
}

int vx_device_monitor_is_running(vx_device_monitor *m) {
        if (!m || !m->event_source)
                return 0;
        return vx_event_source_get_enabled(m->event_source, nullptr) > 0;
}

int vx_device_monitor_get_fd(vx_device_monitor *m) {
        assert_return(m, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;
        return m->sock;
}

int vx_device_monitor_get_events(vx_device_monitor *m) {
        assert_return(m, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;
        return EPOLLIN;
}

int vx_device_monitor_get_timeout(vx_device_monitor *m, uint64_t *ret) {
        assert_return(m, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;
        if (ret)
                *ret = USEC_INFINITY;
        return 0;
}

int vx_device_monitor_set_description(vx_device_monitor *m, const char *description) {
        assert_return(m, -EINVAL);
        if (streq_ptr(m->description, description))
                return 0;
        char *copy = nullptr;
        if (description && !(copy = strdup(description)))
                return -ENOMEM;
        free(m->description);
        m->description = copy;
        if (m->event_source)
                (void) vx_event_source_set_description(m->event_source, description);
        return 1;
}

int vx_device_monitor_get_description(vx_device_monitor *m, const char **ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        *ret = m->description;
        return 0;
}

int vx_device_monitor_set_receive_buffer_size(vx_device_monitor *m, size_t size) {
        assert_return(m, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;
        return fd_set_rcvbuf(m->sock, size, false);
}

int vx_device_monitor_filter_add_match_subsystem_devtype(vx_device_monitor *m, const char *subsystem,
                                                         const char *devtype) {
        assert_return(m, -EINVAL);
        assert_return(subsystem, -EINVAL);

        OwnedStr s{strdup(subsystem)}, d;
        if (!s || (devtype && !(d = OwnedStr{strdup(devtype)})))
                return -ENOMEM;
        if (int r = hashmap_ensure_put(&m->subsystem_filter, &trivial_hash_ops_free_free, s.get(), d.get()); r < 0)
                return r;
        TAKE_PTR(s);
        TAKE_PTR(d);
        m->filter_uptodate = false;
        return 1;
}

int vx_device_monitor_filter_add_match_tag(vx_device_monitor *m, const char *tag) {
        assert_return(m, -EINVAL);
        assert_return(tag, -EINVAL);
        int r = set_put_strdup(&m->tag_filter, tag);
        if (r > 0)
                m->filter_uptodate = false;
        return r;
}

int vx_device_monitor_filter_add_match_sysattr(vx_device_monitor *m, const char *sysattr, const char *value,
                                               int match) {
        assert_return(m, -EINVAL);
        assert_return(sysattr, -EINVAL);
        return update_match_strv(match ? &m->match_sysattr_filter : &m->nomatch_sysattr_filter, sysattr, value, true);
}

int vx_device_monitor_filter_add_match_parent(vx_device_monitor *m, vx_device *device, int match) {
        assert_return(m, -EINVAL);
        assert_return(device, -EINVAL);
        const char *syspath;
        if (int r = vx_device_get_syspath(device, &syspath); r < 0)
                return r;
        return set_put_strdup(match ? &m->match_parent_filter : &m->nomatch_parent_filter, syspath);
}

int vx_device_monitor_filter_update(vx_device_monitor *m) {
        assert_return(m, -EINVAL);
        if (m->filter_uptodate)
                return 0;
        // Kernel uevents carry no hashes; with nothing to filter, a filter attached earlier stays.
        if (m->local_address.nl.nl_groups == MONITOR_NETLINK_GROUP_KERNEL ||
            (hashmap_isempty(m->subsystem_filter) && set_isempty(m->tag_filter))) {
                m->filter_uptodate = true;
                return 0;
        }
        if (set_size(m->tag_filter) > FILTER_MAX_TAGS)
                return -E2BIG;

        FilterProgram program;
        // A message without the magic, such as a kernel uevent, is not filtered.
        bool ok = program.load_word(offsetof(MonitorNetlinkHeader, magic)) &&
                  program.jump(BPF_JMP | BPF_JEQ | BPF_K, MONITOR_MAGIC, 1, 0) && program.accept();
        if (ok && !set_isempty(m->tag_filter))
                ok = build_tag_block(program, m->tag_filter);
        if (ok && !hashmap_isempty(m->subsystem_filter))
                ok = build_subsystem_block(program, m->subsystem_filter);
        if (!ok || !program.accept())
                return -E2BIG;

        struct sock_fprog fprog = program.fprog();
        if (setsockopt(m->sock, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof(fprog)) < 0)
                return -errno;
        m->filter_uptodate = true;
        return 0;
}

int vx_device_monitor_filter_remove(vx_device_monitor *m) {
        assert_return(m, -EINVAL);

        m->subsystem_filter = hashmap_free(m->subsystem_filter);
        m->tag_filter = set_free(m->tag_filter);
        m->match_sysattr_filter = hashmap_free(m->match_sysattr_filter);
        m->nomatch_sysattr_filter = hashmap_free(m->nomatch_sysattr_filter);
        m->match_parent_filter = set_free(m->match_parent_filter);
        m->nomatch_parent_filter = set_free(m->nomatch_parent_filter);

        // The kernel says ENOENT when no filter is attached: nothing to remove is no failure.
        int dummy = 0;
        if (setsockopt(m->sock, SOL_SOCKET, SO_DETACH_FILTER, &dummy, sizeof(dummy)) < 0 && errno != ENOENT)
                return -errno;
        m->filter_uptodate = true;
        return 0;
}

int vx_device_monitor_receive(vx_device_monitor *m, vx_device **ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        if (m->sock < 0)
                return -ESTALE;

        int size = next_datagram_size_fd(m->sock);
        if (size < 0) {
                if (IN_SET(size, -EAGAIN, -EINTR))
                        return size;
                return log_monitor_errno(m, size, "Failed to get the received message size: %m");
        }

        // On the heap whatever the size: the sender chooses it. Room for the fixed header and a
        // final NUL keeps every read below inside the buffer.
        size_t room = std::max(static_cast<size_t>(size), sizeof(MonitorNetlinkHeader)) + 1;
        Owned<uint8_t, free> buf{static_cast<uint8_t *>(calloc(room, 1))};
        if (!buf)
                return -ENOMEM;

        union sockaddr_union snl = {};
        struct iovec iov = {buf.get(), static_cast<size_t>(size)};
        alignas(struct cmsghdr) uint8_t control[CMSG_SPACE(sizeof(struct ucred))];
        struct msghdr msg = {};
        msg.msg_name = &snl;
        msg.msg_namelen = sizeof(snl);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);

        ssize_t len = recvmsg_safe(m->sock, &msg, 0);
        if (len < 0) {
                if (IN_SET(len, -EAGAIN, -EINTR))
                        return static_cast<int>(len);
                const char *why = len == -ECHRNG   ? "got truncated control data"
                                  : len == -EXFULL ? "got truncated payload data"
                                                   : strerror(static_cast<int>(-len));
                return log_monitor_errno(m, static_cast<int>(len), "Failed to receive message: %s", why);
        }
        if (static_cast<size_t>(len) < MIN_PROPERTIES_LENGTH)
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EINVAL), "Invalid message length (%zi), ignoring message.",
                                         len);

        if (int r = check_sender(m, &snl.nl, &msg); r < 0)
                return r;
        if (!memchr(buf.get(), 0, len))
                return log_monitor_errno(m, SYNTHETIC_ERRNO(EAGAIN), "Received message without NUL, ignoring message.");

        size_t offset = 0;
        bool initialized = false;
        if (int r = locate_properties(m, buf.get(), static_cast<size_t>(len), &offset, &initialized); r < 0)
                return r;

        OwnedDevice device;
        if (int r = device_new_from_nulstr(device.put(), reinterpret_cast<char *>(buf.get()) + offset, len - offset);
            r < 0)
                return log_monitor_errno(m, r, "Failed to create device from received message: %m");
        if (initialized)
                device_set_is_initialized(device.get());

        if (!passes_filter(m, device.get())) {
                log_monitor_device(m, device.get(), "Received device does not pass filter, ignoring.");
                *ret = nullptr;
                return 0;
        }
        *ret = TAKE_PTR(device);
        return 1;
}

ssize_t device_monitor_send(vx_device_monitor *m, const union sockaddr_union *destination, vx_device *device) {
        assert_return(m, -EINVAL);
        assert_return(device, -EINVAL);

        const char *properties;
        size_t properties_len;
        if (int r = device_get_properties_nulstr(device, &properties, &properties_len); r < 0)
                return log_monitor_device_errno(m, device, r, "Failed to get device properties: %m");
        if (properties_len < MIN_PROPERTIES_LENGTH)
                return log_monitor_device_errno(m, device, SYNTHETIC_ERRNO(EINVAL),
                                                "Length of device property nulstr is too small to contain valid "
                                                "device information.");

        const char *subsystem, *devtype = nullptr;
        if (int r = vx_device_get_subsystem(device, &subsystem); r < 0)
                return log_monitor_device_errno(m, device, r, "Failed to get device subsystem: %m");
        (void) vx_device_get_devtype(device, &devtype);

        uint64_t bloom = 0;
        for (const char *tag = vx_device_get_tag_first(device); tag; tag = vx_device_get_tag_next(device))
                bloom |= string_bloom64(tag);

        MonitorNetlinkHeader header = {};
        memcpy(header.prefix, MONITOR_PREFIX, sizeof(MONITOR_PREFIX));
        header.magic = htobe32(MONITOR_MAGIC);
        header.header_size = sizeof(MonitorNetlinkHeader);
        header.properties_offset = sizeof(MonitorNetlinkHeader);
        header.properties_length = static_cast<uint32_t>(properties_len);
        header.subsystem_hash = htobe32(MurmurHash2(subsystem, static_cast<int>(strlen(subsystem)), 0));
        if (devtype)
                header.devtype_hash = htobe32(MurmurHash2(devtype, static_cast<int>(strlen(devtype)), 0));
        header.tag_bloom_high = htobe32(static_cast<uint32_t>(bloom >> 32));
        header.tag_bloom_low = htobe32(static_cast<uint32_t>(bloom & UINT32_MAX));

        union sockaddr_union group = {};
        group.nl.nl_family = AF_NETLINK;
        group.nl.nl_groups = MONITOR_NETLINK_GROUP_HEVO;

        struct iovec iov[2] = {{&header, sizeof(header)}, {const_cast<char *>(properties), properties_len}};
        struct msghdr msg = {};
        msg.msg_name = const_cast<union sockaddr_union *>(destination ? destination : &group);
        msg.msg_namelen = sizeof(struct sockaddr_nl);
        msg.msg_iov = iov;
        msg.msg_iovlen = 2;

        ssize_t count = sendmsg(m->sock, &msg, 0);
        if (count < 0) {
                if (!destination && errno == ECONNREFUSED) {
                        log_monitor_device(m, device, "Passed to netlink monitor.");
                        return 0;
                }
                return log_monitor_device_errno(m, device, errno, "Failed to send device to netlink monitor: %m");
        }
        log_monitor_device(m, device, "Passed %zi byte to netlink monitor.", count);
        return count;
}

int device_monitor_allow_unicast_sender(vx_device_monitor *m, vx_device_monitor *sender) {
        assert_return(m, -EINVAL);
        assert_return(sender, -EINVAL);
        m->trusted_sender = sender->local_address;
        return 0;
}

int device_monitor_get_address(vx_device_monitor *m, union sockaddr_union *ret) {
        assert_return(m, -EINVAL);
        assert_return(ret, -EINVAL);
        *ret = m->local_address;
        return 0;
}
