// Readers and writers of recurring bus message fields.
#include "bus-message-util.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bus-error.h"
#include "copy.h"
#include "log.h"
#include "resolve-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The records read so far, freed unless handed out.
struct DnsServers {
        // The destructor frees the first n entries of array, so n must count just the slots that
        // hold a finished record. A slot that was allocated but never filled must stay outside the
        // count.
        InAddrFull **array = nullptr;
        size_t n = 0;
        ~DnsServers() { in_addr_full_array_free(array, n); }
};

} // namespace

// The result tells three cases apart: 1 for a real id, 0 for the null id, negative for a failed
// read or a wrong size. A caller that treats 0 as an error would refuse an empty array, which is a
// valid way to send no id.
int bus_message_read_id128(vx_bus_message *m, vx_id128_t *ret) {
        assert_return(m, -EINVAL);
        const void *a;
        size_t sz;
        if (int r = vx_bus_message_read_array(m, 'y', &a, &sz); r < 0)
                return r;
        // Starts zeroed because an empty array copies nothing into it: with sz 0 the zeroed id
        // itself is the result and the function returns 0. With sz 15 the function fails before
        // ret is written.
        vx_id128_t id = {};
        if (sz == 16)
                memcpy(id.bytes, a, 16);
        else if (sz != 0)
                return -EINVAL;
        if (ret)
                *ret = id;
        return !vx_id128_is_null(id);
}

int bus_message_read_ifindex(vx_bus_message *message, vx_bus_error *error, int *ret) {
        assert_return(message, -EINVAL);
        assert_return(ret, -EINVAL);
        // A fixed 32-bit local matches the wire type 'i'. The value goes to *ret only after the
        // range check, so after a refusal the caller's variable still holds what it held before.
        int32_t ifindex;
        if (int r = vx_bus_message_read_basic(message, 'i', &ifindex); r < 0)
                return r;
        if (ifindex <= 0)
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Invalid interface index");
        *ret = ifindex;
        return 0;
}

int bus_message_read_family(vx_bus_message *message, vx_bus_error *error, int *ret) {
        assert_return(message, -EINVAL);
        assert_return(ret, -EINVAL);
        int32_t family;
        if (int r = vx_bus_message_read_basic(message, 'i', &family); r < 0)
                return r;
        // bus_message_read_in_addr_auto() derives the expected address size from this value, so
        // nothing but the two families that have such a size may get through.
        if (!IN_SET(family, AF_INET, AF_INET6))
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Unknown address family %i", family);
        *ret = family;
        return 0;
}

int bus_message_read_in_addr_auto(vx_bus_message *message, vx_bus_error *error, int *ret_family,
                                  InAddrUnion *ret_addr) {
        assert_return(message, -EINVAL);
        int family;
        if (int r = bus_message_read_family(message, error, &family); r < 0)
                return r;
        const void *d;
        size_t sz;
        if (int r = vx_bus_message_read_array(message, 'y', &d, &sz); r < 0)
                return r;
        // This check must stay ahead of the copy below, which takes its length from the message.
        // AF_INET needs 4 bytes and AF_INET6 needs 16, so an AF_INET entry carrying 16 bytes is
        // refused even though it would fit the union.
        if (sz != FAMILY_ADDRESS_SIZE(family))
                return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Invalid address size");
        if (ret_family)
                *ret_family = family;
        if (ret_addr) {
                *ret_addr = InAddrUnion{};
                // The length is the size already matched to the family, so an AF_INET address
                // writes the first 4 bytes of the union.
                memcpy(ret_addr, d, sz);
        }
        return 0;
}

// Works element by element through bus_message_read_in_addr_auto() and hands out the list only
// when the whole array was read. One bad entry fails the call, and the servers destructor then
// frees the records collected before it.
int bus_message_read_dns_servers(vx_bus_message *message, vx_bus_error *error, bool extended, InAddrFull ***ret_dns,
                                 size_t *ret_n_dns) {
        assert_return(message, -EINVAL);
        assert_return(ret_dns, -EINVAL);
        assert_return(ret_n_dns, -EINVAL);

        // The contents of a struct are named without parentheses when entering it, whereas the
        // array's element type is named with them, so the two signatures have to be changed
        // together.
        const char *contents = extended ? "iayqs" : "iay";
        if (int r = vx_bus_message_enter_container(message, 'a', extended ? "(iayqs)" : "(iay)"); r < 0)
                return r;
        DnsServers servers;
        for (;;) {
                int r = vx_bus_message_enter_container(message, 'r', contents);
                if (r < 0)
                        return r;
                // Entering a struct gives 0 once the array has no more elements. An empty array
                // therefore ends here on the first pass, with n 0.
                if (r == 0)
                        break;
                int family;
                InAddrUnion a;
                if (r = bus_message_read_in_addr_auto(message, error, &family, &a); r < 0)
                        return r;
                if (!dns_server_address_valid(family, &a))
                        return vx_bus_error_set_const(error, BUS_ERROR_INVALID_ARGS, "Invalid DNS server address");
                // The short form carries neither field, so these defaults let both forms share the
                // constructor call below.
                uint16_t port = 0;
                const char *server_name = nullptr;
                if (extended) {
                        if (r = vx_bus_message_read(message, "qs", &port, &server_name); r < 0)
                                return r;
                        // Folding 53 and 853 into 0 leaves only unusual ports in the record: 853
                        // becomes 0, while 5353 is kept.
                        if (IN_SET(port, 53, 853))
                                port = 0;
                }
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                // The slot is made before the record and counted after it. If in_addr_full_new()
                // fails, n does not yet include the unfilled slot and the destructor leaves it
                // alone.
                if (!GREEDY_REALLOC(&servers.array, servers.n + 1))
                        return -ENOMEM;
                if (r = in_addr_full_new(family, &a, port, 0, server_name, &servers.array[servers.n]); r < 0)
                        return r;
                servers.n++;
        }
        *ret_dns = TAKE_PTR(servers.array);
        *ret_n_dns = servers.n;
        // The array now belongs to the caller and servers.array is null, so the count has to go to
        // 0 with it before the destructor runs.
        servers.n = 0;
        return 0;
}

// Strings are written in the set's own iteration order, so readers should not attach meaning to
// their position. After an error the array is still open in m, and the message is not complete
// enough to send.
int bus_message_append_string_set(vx_bus_message *m, Set *set) {
        assert_return(m, -EINVAL);
        if (int r = vx_bus_message_open_container(m, 'a', "s"); r < 0)
                return r;
        for (const char *s : set_items<const char *>(set))
                if (int r = vx_bus_message_append_basic(m, 's', s); r < 0)
                        return r;
        return vx_bus_message_close_container(m);
}

int bus_message_append_strv_key_value(vx_bus_message *m, char **l) {
        assert_return(m, -EINVAL);
        if (int r = vx_bus_message_open_container(m, 'a', "{ss}"); r < 0)
                return r;
        // k[0] is tested before k[1], so the terminator is never stepped over. For {"a", "1", "b",
        // NULL} the first pass writes a=1, and the second stops at the missing value, dropping
        // "b". A null l gives an empty dictionary.
        for (char *const *k = l; k && k[0] && k[1]; k += 2)
                if (int r = vx_bus_message_append(m, "{ss}", k[0], k[1]); r < 0)
                        return r;
        return vx_bus_message_close_container(m);
}

int bus_message_dump_string(vx_bus_message *message) {
        assert_return(message, -EINVAL);
        const char *s;
        if (int r = vx_bus_message_read_basic(message, 's', &s); r < 0)
                return log_error_errno(r, "Failed to parse bus message: %m");
        // No newline is added, so the output is exactly the string that was sent.
        fputs(s, stdout);
        return 0;
}

int bus_message_dump_fd(vx_bus_message *message) {
        assert_return(message, -EINVAL);
        int fd;
        if (int r = vx_bus_message_read_basic(message, 'h', &fd); r < 0)
                return log_error_errno(r, "Failed to parse bus message: %m");
        // The copy below writes straight to the descriptor and bypasses stdio. Without the flush,
        // text printed earlier but still buffered would come out after the copied contents.
        fflush(stdout);
        if (int r = copy_bytes_full(fd, STDOUT_FILENO, UINT64_MAX, CopyFlags{}, nullptr, nullptr, nullptr, nullptr);
            r < 0)
                return log_error_errno(r, "Failed to dump contents in received file descriptor: %m");
        return 0;
}

int bus_message_read_strv_bounded(vx_bus_message *m, const char *what, size_t max, size_t max_bytes,
                                  vx_bus_error *error, char ***ret) {
        assert_return(m, -EINVAL);
        assert_return(what, -EINVAL);
        assert_return(ret, -EINVAL);

        if (int r = vx_bus_message_enter_container(m, 'a', "s"); r < 0)
                return r;
        // Owns the strings gathered so far, so a refusal or a read error halfway frees them, and
        // *ret is written only on success.
        OwnedStrv l;
        size_t n = 0, bytes = 0;
        for (;;) {
                const char *s;
                int r = vx_bus_message_read_basic(m, 's', &s);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                // Tested after a string was read but before it is stored, so exactly max strings
                // pass. With max 2 the third string arrives while n is 2 and is refused.
                if (n >= max)
                        return vx_bus_error_setf(error, BUS_ERROR_LIMITS_EXCEEDED,
                                                 "Too many %s (more than %zu), refusing.", what, max);
                // Counts text without the terminating zero bytes. With max_bytes 10, strings of 6
                // and 4 bytes pass at exactly 10, while 6 and 5 make 11 and are refused.
                bytes += strlen(s);
                if (max_bytes != SIZE_MAX && bytes > max_bytes)
                        return vx_bus_error_setf(error, BUS_ERROR_LIMITS_EXCEEDED,
                                                 "Too long %s (more than %zu bytes in all), refusing.", what,
                                                 max_bytes);
                // The helper keeps n up to date, and the limit check above relies on that count.
                if (r = strv_extend_with_size(inout(l), &n, s); r < 0)
                        return r;
        }
        // Leaves the array so that the caller can go on with the argument after it. On the error
        // paths above the array stays entered.
        if (int r = vx_bus_message_exit_container(m); r < 0)
                return r;
        // An empty array still gives a vector, as vx_bus_message_read_strv() makes one.
        if (!l && !(l = OwnedStrv{static_cast<char **>(calloc(1, sizeof(char *)))}))
                return -ENOMEM;
        *ret = l.release();
        return 0;
}
