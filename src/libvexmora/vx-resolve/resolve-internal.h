// The resolver's insides shared by the caller's side and the workers: the messages between them and the
// resolver record.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>

#include "vexmora/vx-resolve.h"

namespace vxresolve {

inline constexpr unsigned WORKERS_MAX = 16;
inline constexpr unsigned QUERIES_MAX = 256;
// Every message fits this, in either direction: it is what both sides receive into.
inline constexpr size_t BUFSIZE = 10240;
inline constexpr size_t HOST_NAME_BUF = 1025;
inline constexpr size_t SERVICE_NAME_BUF = 32;
// The names of an answer are refused beyond this, their NUL counted.
inline constexpr uint64_t ANSWER_NAME_MAX = 253;
inline constexpr int SOCKET_BUFFER = 2621440;

enum {
        REQUEST_RECV, // workers read
        REQUEST_SEND, // the caller writes
        RESPONSE_RECV,
        RESPONSE_SEND,
        _FD_MAX,
};

enum : uint32_t {
        REQUEST_ADDRINFO = 0,
        RESPONSE_ADDRINFO = 1,
        REQUEST_NAMEINFO = 2,
        RESPONSE_NAMEINFO = 3,
        REQUEST_EXIT = 4,
        RESPONSE_EXITED = 5,
};

// The messages: host byte order, natural alignment, string lengths counting the NUL (0: absent).
struct RHeader {
        uint32_t type;
        uint32_t id;
        uint64_t length; // of the whole message
};
static_assert(sizeof(RHeader) == 16 && offsetof(RHeader, length) == 8);

struct AddrInfoRequest {
        RHeader header;
        uint8_t hints_valid;
        int32_t ai_flags;
        int32_t ai_family;
        int32_t ai_socktype;
        int32_t ai_protocol;
        uint64_t node_len;
        uint64_t service_len;
        // then the node and the service
};
static_assert(offsetof(AddrInfoRequest, ai_flags) == 20 && offsetof(AddrInfoRequest, ai_protocol) == 32 &&
              offsetof(AddrInfoRequest, node_len) == 40 && offsetof(AddrInfoRequest, service_len) == 48 &&
              sizeof(AddrInfoRequest) == 56);

struct AddrInfoResponse {
        RHeader header;
        int32_t ret;
        int32_t _errno;
        int32_t _h_errno;
        // then one AddrInfoSerialization per result
};
static_assert(offsetof(AddrInfoResponse, ret) == 16 && offsetof(AddrInfoResponse, _h_errno) == 24 &&
              sizeof(AddrInfoResponse) == 32);

struct AddrInfoSerialization {
        int32_t ai_flags;
        int32_t ai_family;
        int32_t ai_socktype;
        int32_t ai_protocol;
        uint64_t ai_addrlen;
        uint64_t canonname_len;
        // then the address and the canonical name
};
static_assert(offsetof(AddrInfoSerialization, ai_addrlen) == 16 && sizeof(AddrInfoSerialization) == 32);

enum : uint8_t {
        NAMEINFO_GET_HOST = 1 << 0,
        NAMEINFO_GET_SERVICE = 1 << 1,
};

struct NameInfoRequest {
        RHeader header;
        int32_t flags;
        uint32_t sockaddr_len;
        uint8_t get;
        // then the socket address
};
static_assert(offsetof(NameInfoRequest, sockaddr_len) == 20 && offsetof(NameInfoRequest, get) == 24 &&
              sizeof(NameInfoRequest) == 32);

struct NameInfoResponse {
        RHeader header;
        uint64_t hostlen;
        uint64_t servlen;
        int32_t ret;
        int32_t _errno;
        int32_t _h_errno;
        // then the host and the service
};
static_assert(offsetof(NameInfoResponse, servlen) == 24 && offsetof(NameInfoResponse, ret) == 32 &&
              offsetof(NameInfoResponse, _h_errno) == 40 && sizeof(NameInfoResponse) == 48);

// A received message, aligned for the records laid over it.
union Packet {
        RHeader header;
        AddrInfoRequest addrinfo_request;
        AddrInfoResponse addrinfo_response;
        NameInfoRequest nameinfo_request;
        NameInfoResponse nameinfo_response;
        uint8_t bytes[BUFSIZE];
};

// Sends the pieces as one datagram, without SIGPIPE. Returns 0 or -errno.
int send_message(int fd, const struct iovec *iov, size_t n);
// The body of every worker thread; its argument is the resolver.
void *worker_main(void *resolve);

} // namespace vxresolve

struct vx_resolve {
        unsigned n_ref;
        std::atomic<bool> dead; // workers stop taking requests once set
        pid_t original_pid;

        int fds[vxresolve::_FD_MAX];
        pthread_t workers[vxresolve::WORKERS_MAX];
        unsigned n_valid_workers;

        unsigned current_id;
        vx_resolve_query *query_array[vxresolve::QUERIES_MAX];
        unsigned n_queries, n_done, n_outstanding;

        vx_event *event;
        vx_event_source *event_source;

        vx_resolve_query *current; // whose handler runs
        vx_resolve_query *queries; // newest first

        vx_resolve **default_resolve_ptr;
        pid_t tid;
};

struct vx_resolve_query {
        unsigned n_ref;
        vx_resolve *resolve; // NULL once disconnected
        uint32_t type;
        bool done;
        bool floating;
        unsigned id;

        int ret, _errno, _h_errno;
        struct addrinfo *addrinfo;
        char *host, *serv;

        union {
                vx_resolve_getaddrinfo_handler_t getaddrinfo_handler;
                vx_resolve_getnameinfo_handler_t getnameinfo_handler;
        };
        void *userdata;
        vx_resolve_destroy_t destroy_callback;

        vx_resolve_query *prev, *next;
};
