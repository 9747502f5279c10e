// The message record: header, body parts and container stack, and the internal operations of
// building, sealing, parsing and walking a message.
#pragma once

#include <byteswap.h>
#include <endian.h>
#include <errno.h>
#include <limits.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/uio.h>

#include "bus-creds.h"
#include "owned.h"
#include "vexmora/vx-bus.h"

#define BUS_MESSAGE_NO_REPLY_EXPECTED 0x1
#define BUS_MESSAGE_NO_AUTO_START 0x2
#define BUS_MESSAGE_ALLOW_INTERACTIVE_AUTHORIZATION 0x4

#define BUS_LITTLE_ENDIAN 'l'
#define BUS_BIG_ENDIAN 'B'
#if __BYTE_ORDER == __LITTLE_ENDIAN
#define BUS_NATIVE_ENDIAN BUS_LITTLE_ENDIAN
#define BUS_REVERSE_ENDIAN BUS_BIG_ENDIAN
#else
#define BUS_NATIVE_ENDIAN BUS_BIG_ENDIAN
#define BUS_REVERSE_ENDIAN BUS_LITTLE_ENDIAN
#endif

enum {
        BUS_MESSAGE_HEADER_INVALID = 0,
        BUS_MESSAGE_HEADER_PATH = 1,
        BUS_MESSAGE_HEADER_INTERFACE = 2,
        BUS_MESSAGE_HEADER_MEMBER = 3,
        BUS_MESSAGE_HEADER_ERROR_NAME = 4,
        BUS_MESSAGE_HEADER_REPLY_SERIAL = 5,
        BUS_MESSAGE_HEADER_DESTINATION = 6,
        BUS_MESSAGE_HEADER_SENDER = 7,
        BUS_MESSAGE_HEADER_SIGNATURE = 8,
        BUS_MESSAGE_HEADER_UNIX_FDS = 9,
};

// Containers nested inside one message, counting every level.
#define BUS_CONTAINER_NESTING_MAX 128U
#define BUS_ARRAY_MAX_SIZE UINT32_C(67108864)
#define BUS_MESSAGE_SIZE_MAX UINT32_MAX

// Names the library gives to the messages it makes up itself; refused from the wire.
#define BUS_LOCAL_PATH "/org/freedesktop/DBus/Local"
#define BUS_LOCAL_INTERFACE "org.freedesktop.DBus.Local"
#define BUS_LOCAL_SENDER "org.freedesktop.DBus.Local"
#define BUS_DRIVER_NAME "org.freedesktop.DBus"

struct BusMessageHeader {
        uint8_t endian;
        uint8_t type;
        uint8_t flags;
        uint8_t version;
        uint32_t body_size;
        uint32_t serial;
        uint32_t fields_size;
};
static_assert(sizeof(BusMessageHeader) == 16);
static_assert(offsetof(BusMessageHeader, body_size) == 4 && offsetof(BusMessageHeader, serial) == 8 &&
              offsetof(BusMessageHeader, fields_size) == 12);

struct BusBodyPart {
        BusBodyPart *next;
        void *data;
        void *mmap_begin;
        uint64_t size;
        uint64_t mapped;
        uint64_t allocated;
        uint64_t memfd_start;
        int memfd;
        bool owns_data : 1;
        bool owns_mapping : 1;
        bool sealed : 1;
        bool zero_fill : 1;
};

struct BusMessageContainer {
        char kind; // 'a', 'v', 'r', 'e'; 0 for the body itself
        uint32_t index, saved_index;
        char *signature;
        uint64_t before, begin, end;
        uint32_t *array_size; // arrays: the length word inside the body
        char *peeked_contents;
};

struct vx_bus_message {
        unsigned n_ref;
        unsigned n_queued;
        vx_bus *bus;
        uint64_t reply_cookie;

        const char *path, *interface, *member, *destination, *sender;
        vx_bus_error error;
        vx_bus_creds creds;

        uint64_t monotonic_usec, realtime_usec, seqnum;

        bool sealed : 1;
        bool reply_suppressed : 1;
        bool fds_allowed : 1;
        bool header_owned : 1;
        bool fds_owned : 1;
        bool poisoned : 1;
        bool sensitive : 1;

        BusMessageHeader *header;
        uint64_t header_fields_length;
        uint64_t body_length;
        uint64_t readable_body_length;

        BusBodyPart body;
        BusBodyPart *body_end;
        unsigned n_parts;

        uint64_t rindex;
        BusBodyPart *cached_part;
        uint64_t cached_part_begin;

        unsigned n_fds;
        int *fds;

        BusMessageContainer top_container;
        BusMessageContainer *containers;
        size_t n_containers;
        size_t containers_allocated;

        struct iovec *iovec;
        struct iovec iovec_inline[2];
        unsigned n_iovec;

        const char *reply_signature;
        uint64_t timeout_usec;
        uint64_t read_seq;
        // The fixed header of a message built here follows the record.
};

using OwnedBusMessage = Owned<vx_bus_message, vx_bus_message_unref>;

// Where the header of a locally built message lives: right behind the record, 8-aligned.
#define BUS_MESSAGE_RECORD_SIZE ((sizeof(vx_bus_message) + 7) & ~static_cast<size_t>(7))

static inline bool BUS_MESSAGE_NEED_BSWAP(const vx_bus_message *m) {
        return m->header->endian != BUS_NATIVE_ENDIAN;
}
static inline uint16_t BUS_MESSAGE_BSWAP16(const vx_bus_message *m, uint16_t u) {
        return BUS_MESSAGE_NEED_BSWAP(m) ? bswap_16(u) : u;
}
static inline uint32_t BUS_MESSAGE_BSWAP32(const vx_bus_message *m, uint32_t u) {
        return BUS_MESSAGE_NEED_BSWAP(m) ? bswap_32(u) : u;
}
static inline uint64_t BUS_MESSAGE_BSWAP64(const vx_bus_message *m, uint64_t u) {
        return BUS_MESSAGE_NEED_BSWAP(m) ? bswap_64(u) : u;
}
static inline uint64_t BUS_MESSAGE_COOKIE(const vx_bus_message *m) {
        return BUS_MESSAGE_BSWAP32(m, m->header->serial);
}
static inline uint64_t BUS_MESSAGE_SIZE(const vx_bus_message *m) {
        return sizeof(BusMessageHeader) + ((m->header_fields_length + 7) & ~UINT64_C(7)) + m->body_length;
}
static inline void *BUS_MESSAGE_FIELDS(const vx_bus_message *m) {
        return reinterpret_cast<uint8_t *>(m->header) + sizeof(BusMessageHeader);
}

static inline BusMessageContainer *message_get_last_container(vx_bus_message *m) {
        return m->n_containers == 0 ? &m->top_container : &m->containers[m->n_containers - 1];
}

// Steps over n characters of the container's signature; an array's element signature is used again
// for every element.
static inline void container_advance(BusMessageContainer *c, size_t n) {
        if (c->kind != 'a')
                c->index += n;
}

// The embedded credentials start out empty, with every id unset.
static inline void message_init_creds(vx_bus_message *m) {
        m->creds.pidfd = -EBADF;
        m->creds.uid = m->creds.euid = m->creds.suid = m->creds.fsuid = UINT32_MAX;
        m->creds.gid = m->creds.egid = m->creds.sgid = m->creds.fsgid = UINT32_MAX;
        m->creds.audit_login_uid = UINT32_MAX;
}

// The walk of vx_bus_message_appendv() and _readv() over their type string: one complete type a step,
// into each container the caller opens and out of it at its end.
class BusTypeWalk {
      public:
        explicit BusTypeWalk(const char *types) : cur_{types, strlen(types), UINT_MAX} {}

        // The current container has no more values: the caller closes it and leaves it, which is false
        // at the end of the whole string.
        bool level_done() const { return cur_.n_array == 0 || (cur_.n_array == UINT_MAX && cur_.n_struct == 0); }
        bool leave() {
                if (n_ == 0)
                        return false;
                cur_ = levels_[--n_];
                return true;
        }

        // The next complete type; an array's element type stands again for each element.
        const char *next() {
                const char *t = cur_.types;
                if (in_array())
                        cur_.n_array--;
                else {
                        cur_.types++;
                        cur_.n_struct--;
                }
                return t;
        }

        // Into a variant of the given contents.
        int enter_variant(const char *contents) { return push({contents, strlen(contents), UINT_MAX}); }
        // Into the container whose complete type of length k next() gave as t, an array of n_elements.
        int enter_container(const char *t, size_t k, unsigned n_elements) {
                if (!in_array()) {
                        cur_.types += k - 1;
                        cur_.n_struct -= k - 1;
                }
                return push(*t == 'a' ? Level{t + 1, k - 1, n_elements} : Level{t + 1, k - 2, UINT_MAX});
        }

      private:
        // Where a level stands, what is left of it, and the elements left when it is an array's
        // (UINT_MAX outside arrays).
        struct Level {
                const char *types;
                size_t n_struct;
                unsigned n_array;
        };

        bool in_array() const { return cur_.n_array != UINT_MAX; }
        int push(const Level &l) {
                if (n_ >= BUS_CONTAINER_NESTING_MAX)
                        return -EINVAL;
                levels_[n_++] = cur_;
                cur_ = l;
                return 0;
        }

        Level cur_;
        Level levels_[BUS_CONTAINER_NESTING_MAX];
        unsigned n_ = 0;
};

#ifdef __cplusplus
extern "C" {
#endif

// Wire format: header fields and body storage.
void *message_extend_fields(vx_bus_message *m, size_t sz);
int message_append_field_string(vx_bus_message *m, uint64_t h, char type, const char *s, const char **ret);
int message_append_reply_cookie(vx_bus_message *m, uint64_t cookie);
int bus_message_from_malloc(vx_bus *bus, void *buffer, size_t length, int *fds, size_t n_fds, const char *label,
                            vx_bus_message **ret);
int message_peek_fields(vx_bus_message *m, size_t *rindex, size_t align, size_t nbytes, void **ret);
int message_peek_field_string(vx_bus_message *m, bool (*validate)(const char *p), size_t *ri, const char **ret);
int message_peek_field_signature(vx_bus_message *m, size_t *ri, const char **ret);
// Skips values of signature in the header fields; array_size is the byte length of the enclosing
// array, or UINT32_MAX to skip the whole signature once.
int message_skip_fields(vx_bus_message *m, size_t *ri, uint32_t array_size, const char **signature);
BusBodyPart *message_append_part(vx_bus_message *m);
int part_make_space(vx_bus_message *m, BusBodyPart *part, size_t sz, void **q);
void *message_extend_body(vx_bus_message *m, size_t align, size_t sz);
void message_extend_containers(vx_bus_message *m, size_t expand);
int bus_body_part_map(BusBodyPart *part);
void bus_body_part_unmap(BusBodyPart *part);
BusBodyPart *find_part(vx_bus_message *m, size_t index, size_t sz, void **p);
int message_peek_body(vx_bus_message *m, size_t *rindex, size_t align, size_t nbytes, void **ret);
bool message_end_of_array(vx_bus_message *m, size_t index);
int bus_message_get_blob(vx_bus_message *m, void **buffer, size_t *sz);

// Construction.
void message_free(vx_bus_message *m);
vx_bus_message *bus_message_ref_queued(vx_bus_message *m, vx_bus *bus);
vx_bus_message *bus_message_unref_queued(vx_bus_message *m, vx_bus *bus);
int bus_message_new_synthetic_error(vx_bus *bus, uint64_t cookie, const vx_bus_error *e, vx_bus_message **ret);
// An error reply to the peer's call of cookie, of which nothing else is known (it could not be read): to be
// sent on a direct connection, where no destination is needed. 0, -ENOMEM.
int bus_message_new_error_to_cookie(vx_bus *bus, uint64_t cookie, const vx_bus_error *e, vx_bus_message **ret);
int bus_message_set_sender_local(vx_bus *bus, vx_bus_message *m);
int bus_message_set_sender_driver(vx_bus *bus, vx_bus_message *m);
int bus_message_remarshal(vx_bus *bus, vx_bus_message **m);
char **bus_message_make_log_fields(vx_bus_message *m);

// Appending and reading.
int message_append_basic(vx_bus_message *m, char type, const void *p, const void **stored);
int bus_message_get_arg(vx_bus_message *m, unsigned i, const char **str);
int bus_message_get_arg_strv(vx_bus_message *m, unsigned i, char ***strv);

#ifdef __cplusplus
}
#endif
