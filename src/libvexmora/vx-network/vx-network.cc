// Queries of the network daemon's state files, read afresh on every call, and the links monitor.
#include "vexmora/vx-network.h"

#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "env-file.h"
#include "extract-word.h"
#include "fd-util.h"
#include "inotify-util.h"
#include "log.h"
#include "parse-util.h"
#include "stdio-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Answers questions about the network by reading single keys from text files under
// /run/vexmora/netif, and signals changes through an inotify descriptor. The system and link
// getters pick a file and a key; read_key fetches the text, and the helpers around it turn that
// into a string, a list, a boolean or interface numbers. Nothing is cached, so two calls in a row
// may see different versions of a file. A monitor is made by vx_network_monitor_new, polled
// through its descriptor, flushed after a wakeup and released with vx_network_monitor_unref.
constexpr const char system_state_file[] = "/run/vexmora/netif/state";

// The path of a link's state file. The buffer fits the prefix and any positive int.
struct LinkPath {
        // The prefix takes 25 characters, the longest positive int (2147483647) 10 and the
        // terminating NUL one, 36 bytes in all. A longer prefix needs a larger array.
        char path[37];
        explicit LinkPath(int ifindex) { xsprintf(path, "/run/vexmora/netif/links/%i", ifindex); }
};

// One key of a state file: -ENODATA when absent or empty, the read's error otherwise (-ENOENT
// for a missing file).
int read_key(const char *path, const char *key, OwnedStr &ret) {
        OwnedStr s;
        if (int r = parse_env_file(nullptr, path, key, s.put()); r < 0)
                return r;
        if (isempty(s.get()))
                return -ENODATA;
        // Assigned only after the emptiness test, so the caller's string keeps its old value on
        // every error.
        ret = std::move(s);
        return 0;
}

// The caller owns the string it gets; *ret is written on success alone.
int get_string(const char *path, const char *key, char **ret) {
        assert_return(ret, -EINVAL);

        OwnedStr s;
        if (int r = read_key(path, key, s); r < 0)
                return r;
        *ret = TAKE_PTR(s);
        return 0;
}

int get_strv(const char *path, const char *key, char ***ret) {
        assert_return(ret, -EINVAL);

        OwnedStr s;
        if (int r = read_key(path, key, s); r < 0)
                return r;
        OwnedStrv l;
        if (int r = strv_split_full(l.put(), s.get(), nullptr, EXTRACT_PLAIN_BACKSLASH); r < 0)
                return r;
        // Duplicates go before the count is taken, so the words x, y, x return 2 and the number
        // matches the list handed out.
        strv_uniq(l.get());
        size_t n = strv_length(l.get());
        *ret = TAKE_PTR(l);
        return static_cast<int>(n);
}

// The index is checked before LinkPath is built, because its buffer is sized for positive numbers.
// The temporary LinkPath lives until the whole call has returned, so its path member can be passed
// down.
int link_get_string(int ifindex, const char *key, char **ret) {
        assert_return(ifindex > 0, -EINVAL);
        return get_string(LinkPath(ifindex).path, key, ret);
}

int link_get_strv(int ifindex, const char *key, char ***ret) {
        assert_return(ifindex > 0, -EINVAL);
        return get_strv(LinkPath(ifindex).path, key, ret);
}

// Splits at colons, unlike get_strv, keeps duplicates and returns 0 instead of a count.
int link_get_dropins(int ifindex, const char *key, char ***ret) {
        assert_return(ifindex > 0, -EINVAL);
        assert_return(ret, -EINVAL);

        OwnedStr s;
        if (int r = read_key(LinkPath(ifindex).path, key, s); r < 0)
                return r;
        OwnedStrv l;
        if (int r = strv_split_full(l.put(), s.get(), ":", EXTRACT_C_ESCAPES); r < 0)
                return r;
        *ret = TAKE_PTR(l);
        return 0;
}

// Yes, no and failure share one int. Callers must test for a negative value first, since a bare
// truth test would take -ENODATA for yes.
int link_get_boolean(int ifindex, const char *key) {
        assert_return(ifindex > 0, -EINVAL);

        OwnedStr s;
        if (int r = read_key(LinkPath(ifindex).path, key, s); r < 0)
                return r;
        return parse_boolean(s.get());
}

// Builds an array that ends with 0 and returns the count without that terminator: the words 2 and
// 5 give {2, 5, 0} and 2. One bad number fails the whole call. With no words at all the result is
// 0 and *ret is NULL, so go by the count before reading the array.
int link_get_ifindexes(int ifindex, const char *key, int **ret) {
        assert_return(ifindex > 0, -EINVAL);
        assert_return(ret, -EINVAL);

        OwnedStr s;
        if (int r = read_key(LinkPath(ifindex).path, key, s); r < 0)
                return r;

        Owned<int, free> ifis;
        size_t n = 0;
        for (const char *p = s.get();;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                int ifi = parse_ifindex(word.get());
                if (ifi < 0)
                        return ifi;
                // One more for the terminating 0.
                int *a = static_cast<int *>(reallocarray(ifis.get(), n + 2, sizeof(int)));
                // When reallocarray fails it leaves the old array alone, and ifis still owns and
                // frees it.
                if (!a)
                        return -ENOMEM;
                (void) TAKE_PTR(ifis);
                // The old pointer had to be let go first: reallocarray may already have freed that
                // block, and reset would free it again.
                ifis.reset(a);
                a[n++] = ifi;
                a[n] = 0;
        }

        *ret = TAKE_PTR(ifis);
        return static_cast<int>(n);
}

// The monitor handle is the inotify descriptor plus one, so that descriptor 0 is no NULL handle.
vx_network_monitor *fd_to_monitor(int fd) {
        // Descriptor 0 becomes handle 1 and descriptor 7 becomes handle 8. The value is not an
        // address and must never be dereferenced.
        return reinterpret_cast<vx_network_monitor *>(static_cast<uintptr_t>(fd) + 1);
}
int monitor_to_fd(vx_network_monitor *m) {
        // Undoes fd_to_monitor. NULL has no descriptor behind it, so the callers test for it
        // first.
        return static_cast<int>(reinterpret_cast<uintptr_t>(m) - 1);
}

// Watches the links directory, or the nearest parent below /run/vexmora for it to appear. Returns the
// watch descriptor or -errno.
int monitor_add_inotify_watch(int fd) {
        // Files moved into the directory or deleted from it raise events; a file rewritten in
        // place does not.
        int wd = inotify_add_watch(fd, "/run/vexmora/netif/links/", IN_DELETE | IN_MOVED_TO);
        if (wd >= 0)
                return wd;
        // Only a missing directory moves the search one level up. Other errors, such as a reached
        // watch limit, end it.
        if (errno != ENOENT)
                return -errno;

        // When a directory is created in here, its event carries IN_ISDIR, the bit
        // vx_network_monitor_flush looks for.
        wd = inotify_add_watch(fd, "/run/vexmora/netif/", IN_CREATE | IN_ISDIR);
        if (wd >= 0)
                return wd;
        if (errno != ENOENT)
                return -errno;

        wd = inotify_add_watch(fd, "/run/vexmora/", IN_CREATE | IN_ISDIR);
        if (wd >= 0)
                return wd;
        // -ENOENT here means that even /run/vexmora is missing, and then no monitor can be made.
        return -errno;
}

} // namespace

// The text is handed out as the file has it, without a check against the known state names.
int vx_network_get_operational_state(char **state) {
        return get_string(system_state_file, "OPER_STATE", state);
}
int vx_network_get_carrier_state(char **state) {
        return get_string(system_state_file, "CARRIER_STATE", state);
}
int vx_network_get_address_state(char **state) {
        return get_string(system_state_file, "ADDRESS_STATE", state);
}
int vx_network_get_ipv4_address_state(char **state) {
        return get_string(system_state_file, "IPV4_ADDRESS_STATE", state);
}
int vx_network_get_ipv6_address_state(char **state) {
        return get_string(system_state_file, "IPV6_ADDRESS_STATE", state);
}
int vx_network_get_online_state(char **state) {
        return get_string(system_state_file, "ONLINE_STATE", state);
}
// The result is the number of distinct entries. A missing or empty key gives -ENODATA, not 0.
int vx_network_get_dns(char ***ret) {
        return get_strv(system_state_file, "DNS", ret);
}
int vx_network_get_ntp(char ***ret) {
        return get_strv(system_state_file, "NTP", ret);
}
int vx_network_get_search_domains(char ***ret) {
        return get_strv(system_state_file, "DOMAINS", ret);
}
int vx_network_get_route_domains(char ***ret) {
        return get_strv(system_state_file, "ROUTE_DOMAINS", ret);
}

// The setup state is stored under the key ADMIN_STATE.
int vx_network_link_get_setup_state(int ifindex, char **state) {
        return link_get_string(ifindex, "ADMIN_STATE", state);
}
int vx_network_link_get_network_file(int ifindex, char **filename) {
        return link_get_string(ifindex, "NETWORK_FILE", filename);
}
int vx_network_link_get_netdev_file(int ifindex, char **filename) {
        return link_get_string(ifindex, "NETDEV_FILE", filename);
}
int vx_network_link_get_operational_state(int ifindex, char **state) {
        return link_get_string(ifindex, "OPER_STATE", state);
}
int vx_network_link_get_required_family_for_online(int ifindex, char **state) {
        return link_get_string(ifindex, "REQUIRED_FAMILY_FOR_ONLINE", state);
}
int vx_network_link_get_required_operstate_for_online(int ifindex, char **state) {
        return link_get_string(ifindex, "REQUIRED_OPER_STATE_FOR_ONLINE", state);
}
int vx_network_link_get_carrier_state(int ifindex, char **state) {
        return link_get_string(ifindex, "CARRIER_STATE", state);
}
int vx_network_link_get_address_state(int ifindex, char **state) {
        return link_get_string(ifindex, "ADDRESS_STATE", state);
}
int vx_network_link_get_ipv4_address_state(int ifindex, char **state) {
        return link_get_string(ifindex, "IPV4_ADDRESS_STATE", state);
}
int vx_network_link_get_ipv6_address_state(int ifindex, char **state) {
        return link_get_string(ifindex, "IPV6_ADDRESS_STATE", state);
}
int vx_network_link_get_online_state(int ifindex, char **state) {
        return link_get_string(ifindex, "ONLINE_STATE", state);
}
int vx_network_link_get_activation_policy(int ifindex, char **policy) {
        return link_get_string(ifindex, "ACTIVATION_POLICY", policy);
}
int vx_network_link_get_dhcp6_client_iaid_string(int ifindex, char **iaid) {
        return link_get_string(ifindex, "DHCP6_CLIENT_IAID", iaid);
}
int vx_network_link_get_dhcp6_client_duid_string(int ifindex, char **duid) {
        return link_get_string(ifindex, "DHCP6_CLIENT_DUID", duid);
}
int vx_network_link_get_llmnr(int ifindex, char **llmnr) {
        return link_get_string(ifindex, "LLMNR", llmnr);
}
int vx_network_link_get_mdns(int ifindex, char **mdns) {
        return link_get_string(ifindex, "MDNS", mdns);
}
int vx_network_link_get_dns_over_tls(int ifindex, char **dns_over_tls) {
        return link_get_string(ifindex, "DNS_OVER_TLS", dns_over_tls);
}
int vx_network_link_get_dnssec(int ifindex, char **dnssec) {
        return link_get_string(ifindex, "DNSSEC", dnssec);
}
int vx_network_link_get_captive_portal(int ifindex, char **captive_portal) {
        return link_get_string(ifindex, "CAPTIVE_PORTAL", captive_portal);
}

// Success is 0, not the number of files, so walk the list to its NULL end.
int vx_network_link_get_network_file_dropins(int ifindex, char ***filenames) {
        return link_get_dropins(ifindex, "NETWORK_FILE_DROPINS", filenames);
}
int vx_network_link_get_netdev_file_dropins(int ifindex, char ***filenames) {
        return link_get_dropins(ifindex, "NETDEV_FILE_DROPINS", filenames);
}

// A file without the key gives -ENODATA, and the caller has to pick its own default.
int vx_network_link_get_required_for_online(int ifindex) {
        return link_get_boolean(ifindex, "REQUIRED_FOR_ONLINE");
}
int vx_network_link_get_dns_default_route(int ifindex) {
        return link_get_boolean(ifindex, "DNS_DEFAULT_ROUTE");
}

int vx_network_link_get_dnssec_negative_trust_anchors(int ifindex, char ***nta) {
        return link_get_strv(ifindex, "DNSSEC_NTA", nta);
}
int vx_network_link_get_dns(int ifindex, char ***ret) {
        return link_get_strv(ifindex, "DNS", ret);
}
int vx_network_link_get_ntp(int ifindex, char ***ret) {
        return link_get_strv(ifindex, "NTP", ret);
}
int vx_network_link_get_sip(int ifindex, char ***ret) {
        return link_get_strv(ifindex, "SIP", ret);
}
int vx_network_link_get_search_domains(int ifindex, char ***domains) {
        return link_get_strv(ifindex, "DOMAINS", domains);
}
int vx_network_link_get_route_domains(int ifindex, char ***domains) {
        return link_get_strv(ifindex, "ROUTE_DOMAINS", domains);
}

// The array comes from malloc memory and is the caller's to free; the result counts the entries
// before the closing 0.
int vx_network_link_get_carrier_bound_to(int ifindex, int **ifindexes) {
        return link_get_ifindexes(ifindex, "CARRIER_BOUND_TO", ifindexes);
}
int vx_network_link_get_carrier_bound_by(int ifindex, int **ifindexes) {
        return link_get_ifindexes(ifindex, "CARRIER_BOUND_BY", ifindexes);
}

// Pass NULL for st to learn only whether the link has a state file; buf then takes the data, which
// is thrown away.
int vx_network_link_get_stat(int ifindex, struct stat *st) {
        assert_return(ifindex > 0, -EINVAL);

        struct stat buf;
        if (stat(LinkPath(ifindex).path, st ? st : &buf) < 0)
                return -errno;
        return 0;
}

// NULL and "links" are the accepted categories, and both lead to the same watches.
int vx_network_monitor_new(vx_network_monitor **ret, const char *category) {
        assert_return(ret, -EINVAL);

        if (category && !streq(category, "links"))
                return -EINVAL;

        // IN_NONBLOCK makes the read in vx_network_monitor_flush return at once when no event
        // waits. IN_CLOEXEC keeps the descriptor out of programs executed later.
        OwnedFd fd{inotify_init1(IN_NONBLOCK | IN_CLOEXEC)};
        if (!fd)
                return -errno;
        if (int r = monitor_add_inotify_watch(fd.get()); r < 0)
                return r;

        *ret = fd_to_monitor(TAKE_FD(fd));
        return 0;
}

// Closing the descriptor also ends its watches. There is no reference count, so one call finishes
// the handle and it must not be used again. The NULL returned can be assigned to the caller's
// variable.
vx_network_monitor *vx_network_monitor_unref(vx_network_monitor *m) {
        if (m)
                (void) close(monitor_to_fd(m));
        return nullptr;
}

// Takes waiting events off the queue and, while the links directory does not exist yet, moves the
// watch closer to it. One call reads one buffer; events that do not fit stay queued and keep the
// descriptor readable.
int vx_network_monitor_flush(vx_network_monitor *m) {
        assert_return(m, -EINVAL);

        int fd = monitor_to_fd(m);
        union inotify_event_buffer buffer;
        ssize_t l = read(fd, &buffer, sizeof buffer);
        if (l < 0) {
                // An empty queue or an interrupted read is no failure; events still queued show up
                // at the next poll.
                if (IN_SET(errno, EAGAIN, EINTR))
                        return 0;
                return -errno;
        }

        for (struct inotify_event *e : inotify_events(&buffer, static_cast<size_t>(l), LOG_DEBUG)) {
                // Events for plain files lack this bit, and taking them off the queue was all they
                // needed.
                if (!(e->mask & IN_ISDIR))
                        continue;

                // A directory on the way to the links directory appeared: watch the deepest one there is.
                int wd = monitor_add_inotify_watch(fd);
                if (wd < 0)
                        return wd;
                // The kernel returns the same watch descriptor for a directory that is already
                // watched, so equal numbers mean nothing deeper was found and the watch must stay.
                // If netif was watch 1 and links is now watch 2, watch 1 is dropped.
                if (wd != e->wd && inotify_rm_watch(fd, e->wd) < 0)
                        return -errno;
        }
        return 0;
}

// The descriptor still belongs to the monitor: poll it, but leave the closing to
// vx_network_monitor_unref.
int vx_network_monitor_get_fd(vx_network_monitor *m) {
        assert_return(m, -EINVAL);
        return monitor_to_fd(m);
}

// An inotify descriptor signals by becoming readable, so the poll mask is the same for every
// monitor.
int vx_network_monitor_get_events(vx_network_monitor *m) {
        assert_return(m, -EINVAL);
        return POLLIN;
}

// The monitor has no work tied to time, so it reports the largest value and the descriptor alone
// wakes the caller.
int vx_network_monitor_get_timeout(vx_network_monitor *m, uint64_t *timeout_usec) {
        assert_return(m, -EINVAL);
        assert_return(timeout_usec, -EINVAL);

        *timeout_usec = UINT64_MAX;
        return 0;
}
