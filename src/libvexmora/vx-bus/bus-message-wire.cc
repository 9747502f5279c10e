// The wire format of a message: growing the header fields and the body, sealing, parsing received
// bytes, and the low-level walkers over fields and body parts.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "bus-internal.h"
#include "bus-message.h"
#include "bus-signature.h"
#include "bus-type.h"
#include "log.h"
#include "memory-util.h"
#include "string-util.h"
#include "unaligned.h"
#include "utf8.h"
#include "vx-bus-private.h"

// Unknown header fields may nest variants as deep as their length allows: bound the walk as the
// readers bound entered containers.
#define SKIP_FIELDS_DEPTH_MAX BUS_CONTAINER_NESTING_MAX

// Goes through memcpy, so p needs no alignment. That matters for the array length words in the
// body, which message_extend_containers rewrites through this function at whatever address they
// ended up.
static inline void store_u32le(void *p, uint32_t u) {
        u = htole32(u);
        memcpy(p, &u, sizeof(u));
}

// The flag is sticky: nothing here clears it. Once it is set, message_extend_fields,
// message_append_part, part_make_space and message_extend_body all refuse to work and sealing
// returns -ESTALE, so a caller may ignore one failed append and still can't seal a message with a
// hole in it.
static void message_poison(vx_bus_message *m) {
        m->poisoned = true;
}

// Moves a pointer that pointed into [old, old + size) to the same offset from new_base.
template <class T>
static void adjust_pointer(T *&p, uintptr_t old, size_t size, void *new_base) {
        // The comparison is done on integers because the old block may already have been freed by
        // realloc. NULL and pointers outside the old range, such as strings stored elsewhere, stay
        // as they are; the end of the range is exclusive.
        uintptr_t v = reinterpret_cast<uintptr_t>(p);
        if (p && v >= old && v < old + size)
                p = reinterpret_cast<T *>(static_cast<uint8_t *>(new_base) + (v - old));
}

// Reserves sz bytes for one header field at the next 8-byte boundary and returns where they start,
// or NULL with the message poisoned. With an old_size of 29 the field starts at 32 and bytes 29 to
// 31 become padding. The call may move the whole header block, so raw pointers into it go stale,
// except for the members adjusted at the end.
void *message_extend_fields(vx_bus_message *m, size_t sz) {
        if (m->poisoned)
                return nullptr;

        size_t old_size = sizeof(BusMessageHeader) + m->header_fields_length;
        size_t start = ALIGN_TO(old_size, 8);
        size_t end = start + sz;
        // The first test catches wraparound of start + sz, the second enforces the size limit.
        // Both poison the message, just as a failed allocation does.
        if (end < start || end > BUS_MESSAGE_SIZE_MAX) {
                message_poison(m);
                return nullptr;
        }
        if (end == old_size)
                return reinterpret_cast<uint8_t *>(m->header) + old_size;

        // The block keeps spare room, so that the fields of one message cost one or two allocations.
        uintptr_t old = reinterpret_cast<uintptr_t>(m->header);
        // Rounding need up to 8 leaves room behind the last field for the padding that
        // vx_bus_message_seal writes there without allocating. An end of 45 gives a need of 48 and
        // a want of 128.
        size_t need = ALIGN_TO(end, 8), want = need < 128 ? 128 : need;
        void *np = m->header;
        // A header that isn't owned must not be passed to realloc, so it is copied into a fresh
        // block. Just the fixed header is copied, which relies on no fields having been added
        // before the first extension.
        if (!m->header_owned) {
                np = malloc(want);
                if (np)
                        memcpy(np, m->header, sizeof(BusMessageHeader));
        } else if (malloc_usable_size(m->header) < need)
                np = realloc(m->header, want > 2 * old_size ? want : 2 * ALIGN_TO(old_size, 8));
        // After a failed realloc the old block is still valid and m->header still points to it, so
        // the message can be released normally.
        if (!np) {
                message_poison(m);
                return nullptr;
        }

        // The gap between two fields must be zero: message_peek_fields rejects a message whose
        // padding holds anything else.
        memset(static_cast<uint8_t *>(np) + old_size, 0, start - old_size);
        m->header = static_cast<BusMessageHeader *>(np);
        // The stored length takes in the padding in front of this field but not any behind it;
        // that gets added by the next extension or by sealing.
        m->header_fields_length = end - sizeof(BusMessageHeader);
        m->header_owned = true;

        // These members may point at strings inside the header block, as handed out by
        // message_append_field_string. A new member that keeps such a pointer has to be added
        // here, or it dangles after the next reallocation.
        adjust_pointer(m->path, old, old_size, np);
        adjust_pointer(m->interface, old, old_size, np);
        adjust_pointer(m->member, old, old_size, np);
        adjust_pointer(m->destination, old, old_size, np);
        adjust_pointer(m->sender, old, old_size, np);
        adjust_pointer(m->error.name, old, old_size, np);

        return static_cast<uint8_t *>(np) + start;
}

// Writes a field as code byte, a one-character signature (length 1, type, NUL), a 32-bit length
// and the string with its NUL. The path "/a" takes 4 + 4 + 2 + 1 = 11 bytes, so the next field
// begins 16 bytes after this one. s has to stay valid while the header block is reallocated, as it
// is copied afterwards.
int message_append_field_string(vx_bus_message *m, uint64_t h, char type, const char *s, const char **ret) {
        size_t l = strlen(s);
        if (l > UINT32_MAX)
                return -EINVAL;

        auto p = static_cast<uint8_t *>(message_extend_fields(m, 4 + 4 + l + 1));
        if (!p)
                return -ENOMEM;
        p[0] = static_cast<uint8_t>(h);
        p[1] = 1;
        p[2] = type;
        p[3] = 0;
        store_u32le(p + 4, l);
        memcpy(p + 8, s, l + 1);
        // The pointer handed back lies inside the header block. It survives later appends only if
        // it is stored in one of the members that message_extend_fields adjusts.
        if (ret)
                *ret = reinterpret_cast<const char *>(p + 8);
        return 0;
}

// A signature value has a one-byte length and needs no alignment, so the text starts at offset 5,
// not at 8 as in a string field.
static int message_append_field_signature(vx_bus_message *m, uint64_t h, const char *s) {
        size_t l = strlen(s);
        if (l > BUS_SIGNATURE_LENGTH_MAX)
                return -EINVAL;

        auto p = static_cast<uint8_t *>(message_extend_fields(m, 4 + 1 + l + 1));
        if (!p)
                return -ENOMEM;
        p[0] = static_cast<uint8_t>(h);
        p[1] = 1;
        p[2] = 'g';
        p[3] = 0;
        p[4] = static_cast<uint8_t>(l);
        memcpy(p + 5, s, l + 1);
        return 0;
}

// The four bytes of code and signature put the value at offset 4 of an 8-aligned field, which is
// the alignment a 32-bit value needs without extra padding.
static int message_append_field_uint32(vx_bus_message *m, uint64_t h, uint32_t x) {
        auto p = static_cast<uint8_t *>(message_extend_fields(m, 4 + 4));
        if (!p)
                return -ENOMEM;
        p[0] = static_cast<uint8_t>(h);
        p[1] = 1;
        p[2] = 'u';
        p[3] = 0;
        store_u32le(p + 4, x);
        return 0;
}

int message_append_reply_cookie(vx_bus_message *m, uint64_t cookie) {
        // Cookies are 64 bits wide in the interface, but the reply serial field holds 32. A larger
        // value is refused, since truncating it would match the reply to the wrong call.
        if (cookie > UINT32_MAX)
                return -EOPNOTSUPP;
        return message_append_field_uint32(m, BUS_MESSAGE_HEADER_REPLY_SERIAL, static_cast<uint32_t>(cookie));
}

// Finishes a built message: appends the fields that depend on the body, fills in the sizes and
// serial, and resets the read position. The refusals up to the signature length check change
// nothing. A later failure comes from message_extend_fields, which poisons the message, so a
// second attempt stops at -ESTALE and can't append the signature field twice.
int vx_bus_message_seal(vx_bus_message *m, uint64_t cookie, uint64_t timeout_usec) {
        assert_return(m, -EINVAL);
        if (m->sealed)
                return -EPERM;
        if (m->n_containers > 0)
                return -EBADMSG;
        if (m->poisoned)
                return -ESTALE;
        if (cookie > UINT32_MAX)
                return -EOPNOTSUPP;

        const char *signature = m->top_container.signature ?: "";
        // If the method declared a reply signature, the reply has to match it exactly; an empty
        // body is compared as "".
        if (m->header->type == VX_BUS_MESSAGE_METHOD_RETURN && m->reply_signature &&
            !streq(signature, m->reply_signature))
                return -ENOMSG;

        if (!isempty(signature)) {
                if (strlen(signature) > BUS_SIGNATURE_LENGTH_MAX)
                        return -EINVAL;
                if (int r = message_append_field_signature(m, BUS_MESSAGE_HEADER_SIGNATURE, signature); r < 0)
                        return r;
        }
        // The signature and the descriptor count are known for certain only once the body is
        // complete, which is why they are the last fields added. A count of zero is expressed by
        // leaving the field out, and message_parse_fields reads it the same way.
        if (m->n_fds > 0)
                if (int r = message_append_field_uint32(m, BUS_MESSAGE_HEADER_UNIX_FDS, m->n_fds); r < 0)
                        return r;

        m->readable_body_length = m->body_length;
        // Built messages are little-endian whatever the host.
        m->header->fields_size = htole32(static_cast<uint32_t>(m->header_fields_length));
        m->header->body_size = htole32(static_cast<uint32_t>(m->body_length));
        m->header->serial = htole32(static_cast<uint32_t>(cookie));
        m->timeout_usec = (m->header->flags & BUS_MESSAGE_NO_REPLY_EXPECTED) ? 0 : timeout_usec;

        size_t l = sizeof(BusMessageHeader) + m->header_fields_length;
        // The padding before the body is part of the block that gets sent, so it is cleared here
        // and doesn't carry leftover heap bytes.
        memset(reinterpret_cast<uint8_t *>(m->header) + l, 0, ALIGN_TO(l, 8) - l);

        m->sealed = true;
        // From here on the message can be read back from its start, with the top container
        // spanning the whole body.
        m->top_container.index = 0;
        m->top_container.end = m->body_length;
        m->rindex = 0;
        return 0;
}

// Takes nbytes at the next multiple of align and moves *rindex past them; on failure *rindex is
// unchanged. Offsets count from the first byte after the fixed header. At *rindex 13 with align 8,
// bytes 13 to 15 must be zero and the value starts at 16. With nbytes 0 the call just steps over
// padding.
int message_peek_fields(vx_bus_message *m, size_t *rindex, size_t align, size_t nbytes, void **ret) {
        size_t start = ALIGN_TO(*rindex, align);
        // Comparing nbytes with the space left, not start + nbytes with the length, keeps a huge
        // nbytes from wrapping around and passing.
        if (start == SIZE_MAX || start > m->header_fields_length || nbytes > m->header_fields_length - start)
                return -EBADMSG;

        auto fields = static_cast<uint8_t *>(BUS_MESSAGE_FIELDS(m));
        for (size_t i = *rindex; i < start; i++)
                if (fields[i] != 0)
                        return -EBADMSG;

        *rindex = start + nbytes;
        if (ret)
                *ret = fields + start;
        return 0;
}

// Reads a length, then that many bytes plus a NUL. A NULL validate means a plain UTF-8 check. The
// string returned points into the header block. If a step after the length fails, *ri has already
// moved, so callers give up on the message and don't retry.
int message_peek_field_string(vx_bus_message *m, bool (*validate)(const char *p), size_t *ri, const char **ret) {
        void *q;
        if (int r = message_peek_fields(m, ri, 4, 4, &q); r < 0)
                return r;
        uint32_t l = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q));
        // With a 32-bit size_t, adding one for the NUL would turn this length into 0 and the
        // bounds check would pass.
        if (l == UINT32_MAX)
                return -EBADMSG;
        if (int r = message_peek_fields(m, ri, 1, static_cast<size_t>(l) + 1, &q); r < 0)
                return r;

        auto s = static_cast<const char *>(q);
        // The length and the terminator have to agree: an earlier NUL would make C string
        // functions see a shorter string than the sender declared.
        if (memchr(s, 0, l) || s[l] != 0)
                return -EBADMSG;
        if (validate ? !validate(s) : !utf8_is_valid(s))
                return -EBADMSG;
        if (ret)
                *ret = s;
        return 0;
}

int message_peek_field_signature(vx_bus_message *m, size_t *ri, const char **ret) {
        void *q;
        if (int r = message_peek_fields(m, ri, 1, 1, &q); r < 0)
                return r;
        size_t l = *static_cast<uint8_t *>(q);
        if (l == UINT8_MAX)
                return -EBADMSG;
        if (int r = message_peek_fields(m, ri, 1, l + 1, &q); r < 0)
                return r;

        auto s = static_cast<const char *>(q);
        if (memchr(s, 0, l) || s[l] != 0 || !signature_is_valid(s, true))
                return -EBADMSG;
        if (ret)
                *ret = s;
        return 0;
}

static int skip_fields_depth(vx_bus_message *m, size_t *ri, uint32_t array_size, const char *signature, unsigned depth);

// Skips one value of the complete type at t, of length l.
static int skip_one_field(vx_bus_message *m, size_t *ri, const char *t, size_t l, unsigned depth) {
        // Each nested level has its own copy of the inner signature on the stack, so the depth
        // limit in skip_fields_depth also bounds stack use.
        char inner[BUS_SIGNATURE_LENGTH_MAX + 1];

        switch (*t) {
        case 's':
                return message_peek_field_string(m, nullptr, ri, nullptr);
        case 'o':
                return message_peek_field_string(m, object_path_is_valid, ri, nullptr);
        case 'g':
                return message_peek_field_signature(m, ri, nullptr);
        case 'a': {
                int align = bus_type_get_alignment(t[1]);
                if (align < 0)
                        return align;
                void *q;
                if (int r = message_peek_fields(m, ri, 4, 4, &q); r < 0)
                        return r;
                uint32_t nas = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q));
                if (nas > BUS_ARRAY_MAX_SIZE)
                        return -EBADMSG;
                // The padding up to the first element is present even in an empty array and isn't
                // counted in the array's length. It must be skipped before skip_fields_depth
                // records where the elements begin.
                if (int r = message_peek_fields(m, ri, align, 0, nullptr); r < 0)
                        return r;
                // Drops the leading 'a' to leave the element type: for "a{sv}", l is 5 and inner
                // becomes "{sv}".
                memcpy(inner, t + 1, l - 1);
                inner[l - 1] = 0;
                return skip_fields_depth(m, ri, nas, inner, depth + 1);
        }
        case 'v': {
                const char *s;
                if (int r = message_peek_field_signature(m, ri, &s); r < 0)
                        return r;
                // A variant brings its own signature from the message, so nesting here isn't
                // limited by the outer signature, only by depth.
                return skip_fields_depth(m, ri, UINT32_MAX, s, depth + 1);
        }
        case '(':
        case '{':
                if (int r = message_peek_fields(m, ri, 8, 0, nullptr); r < 0)
                        return r;
                // Drops both brackets: "(su)" has l 4, and inner becomes "su". The contents are
                // then walked once, like a sequence of fields.
                memcpy(inner, t + 1, l - 2);
                inner[l - 2] = 0;
                return skip_fields_depth(m, ri, UINT32_MAX, inner, depth + 1);
        default:
                if (!bus_type_is_basic(*t))
                        return -EBADMSG;
                return message_peek_fields(m, ri, bus_type_get_alignment(*t), bus_type_get_size(*t), nullptr);
        }
}

// Runs in one of two modes. With array_size UINT32_MAX it walks the signature once to its end;
// otherwise it repeats the first type until array_size bytes are used up. For an array of 'u' with
// 8 bytes it reads two values and stops, and with 0 bytes it returns at once. It and
// skip_one_field call each other, adding one to depth for each array, variant, struct or dict
// entry.
static int skip_fields_depth(vx_bus_message *m, size_t *ri, uint32_t array_size, const char *signature,
                             unsigned depth) {
        if (depth > SKIP_FIELDS_DEPTH_MAX)
                return -EBADMSG;

        size_t begin = *ri;
        for (const char *t = signature;;) {
                if (array_size != UINT32_MAX) {
                        if (*ri >= begin + array_size)
                                return 0;
                } else if (*t == 0)
                        return 0;

                size_t l;
                if (signature_element_length(t, &l) < 0)
                        return -EBADMSG;
                if (int r = skip_one_field(m, ri, t, l, depth); r < 0)
                        return r;
                // Inside an array every element has the same type.
                if (array_size == UINT32_MAX)
                        t += l;
        }
}

// On success in signature mode *signature is left at its terminating NUL, since everything it
// described has been consumed. In array mode it isn't moved.
int message_skip_fields(vx_bus_message *m, size_t *ri, uint32_t array_size, const char **signature) {
        int r = skip_fields_depth(m, ri, array_size, *signature, 0);
        if (r >= 0 && array_size == UINT32_MAX)
                *signature += strlen(*signature);
        return r;
}

// Adds an empty part at the end of the body. The first part lives inside the message itself and
// later ones are heap nodes linked through body_end, so code that walks the list has to check
// n_parts before it uses m->body.
BusBodyPart *message_append_part(vx_bus_message *m) {
        if (m->poisoned)
                return nullptr;

        BusBodyPart *part;
        if (m->n_parts == 0) {
                part = &m->body;
                *part = {};
        } else {
                part = static_cast<BusBodyPart *>(calloc(1, sizeof(BusBodyPart)));
                if (!part) {
                        message_poison(m);
                        return nullptr;
                }
                m->body_end->next = part;
        }
        // Zero is a valid descriptor number, so a part without a memfd needs an explicit negative
        // value; bus_body_part_map tests the sign.
        part->memfd = -EBADF;
        m->body_end = part;
        m->n_parts++;
        return part;
}

// Here sz is the new total size of the part, not the amount to add. *q receives the old end of the
// data, where the new bytes go. The data may move, so a caller with pointers into the part must
// adjust them, as message_extend_body does.
int part_make_space(vx_bus_message *m, BusBodyPart *part, size_t sz, void **q) {
        assert_se(!part->sealed);
        if (m->poisoned)
                return -ENOMEM;

        if (part->allocated == 0 || part->allocated < sz) {
                // Doubling keeps a run of small appends from reallocating each time: a request for
                // 40 bytes allocates 80, and the part then grows to 80 without another call.
                size_t n = sz == 0 ? 64 : 2 * sz;
                void *n_data = part->owns_data ? realloc(part->data, n) : malloc(n);
                if (!n_data) {
                        message_poison(m);
                        return -ENOMEM;
                }
                // Borrowed data was not allocated for this part and can't go to realloc. It is
                // copied instead, and from then on the part owns its buffer.
                if (!part->owns_data && part->data && part->size > 0)
                        memcpy(n_data, part->data, part->size);
                part->data = n_data;
                part->allocated = n;
                part->owns_data = true;
        }
        if (q)
                *q = part->data ? static_cast<uint8_t *>(part->data) + part->size : nullptr;
        part->size = sz;
        return 0;
}

// Adds the new bytes to the length word of each open array. Outer arrays count the bytes of inner
// ones, so appending 4 bytes inside an array within an array raises both lengths by 4. Containers
// without a length word are skipped.
void message_extend_containers(vx_bus_message *m, size_t expand) {
        if (expand == 0)
                return;
        for (size_t i = 0; i < m->n_containers; i++)
                if (m->containers[i].array_size) {
                        uint32_t *a = m->containers[i].array_size;
                        store_u32le(a, unaligned_read_le32(a) + static_cast<uint32_t>(expand));
                }
}

// Makes room for sz bytes at the next multiple of align in the body and returns their position. It
// grows the last part where it can and otherwise starts a new one. Each NULL return leaves the
// message poisoned, so a padding part added before the failure can't end up in a sealed message.
void *message_extend_body(vx_bus_message *m, size_t align, size_t sz) {
        assert_se(!m->sealed);
        if (m->poisoned)
                return nullptr;

        size_t start = ALIGN_TO(m->body_length, align);
        size_t end = start + sz;
        if (start == SIZE_MAX || end < start || end > BUS_MESSAGE_SIZE_MAX) {
                message_poison(m);
                return nullptr;
        }
        size_t padding = start - m->body_length;
        size_t added = padding + sz;
        if (added == 0)
                // Nothing to write: any non-NULL position will do.
                return reinterpret_cast<void *>(align);

        BusBodyPart *part = m->n_parts > 0 ? m->body_end : nullptr;
        uint8_t *p;
        // Alignment counts from the start of the body, while the part measures from its own start,
        // so both must ask for the same padding. If a part begins at body offset 4 and holds 4
        // bytes, aligning to 8 needs 0 bytes by the body but 4 by the part, and a new part is
        // begun.
        if (part && !part->sealed && ALIGN_TO(part->size, align) - part->size == padding) {
                // Address and size are saved first, because part_make_space changes both and the
                // adjustment below needs the old range.
                uintptr_t old = reinterpret_cast<uintptr_t>(part->data);
                size_t old_size = part->size;
                void *q;
                if (part_make_space(m, part, ALIGN_TO(part->size, align) + sz, &q) < 0)
                        return nullptr;
                memset(q, 0, padding);
                p = static_cast<uint8_t *>(q) + padding;

                if (old && reinterpret_cast<uintptr_t>(part->data) != old) {
                        // Open arrays keep pointers to their length words inside this buffer. They
                        // must be corrected before message_extend_containers writes through them.
                        for (size_t i = 0; i < m->n_containers; i++)
                                adjust_pointer(m->containers[i].array_size, old, old_size, part->data);
                        adjust_pointer(m->error.message, old, old_size, part->data);
                }
        } else {
                // The padding becomes a part of its own, with a size but no buffer, so that the
                // new data part starts exactly on the aligned offset.
                if (padding > 0) {
                        BusBodyPart *z = message_append_part(m);
                        if (!z)
                                return nullptr;
                        z->zero_fill = true;
                        z->sealed = true;
                        z->size = padding;
                }
                part = message_append_part(m);
                if (!part)
                        return nullptr;
                void *q;
                if (part_make_space(m, part, sz, &q) < 0)
                        return nullptr;
                p = static_cast<uint8_t *>(q);
        }

        m->body_length = end;
        message_extend_containers(m, added);
        return p;
}

// Makes the data of a part readable, and does nothing if it already is. An empty part keeps a NULL
// data pointer and still counts as success.
int bus_body_part_map(BusBodyPart *part) {
        static const uint8_t zeroes[8] = {};

        if (part->data || part->size == 0)
                return 0;
        // Short runs of zeros, such as alignment padding, share one static array and need no page
        // mapping. The array is const, so the data of such a part must not be written to.
        if (part->zero_fill && part->size < 8 && part->memfd < 0) {
                part->data = const_cast<uint8_t *>(zeroes);
                return 0;
        }

        size_t ps = page_size();
        // mmap takes only page-aligned offsets, so the mapping starts earlier and data skips the
        // difference. With 4096-byte pages, a memfd_start of 5000 and a size of 4000, shift is
        // 904, offset is 4096 and psz is 4904 rounded up to 8192.
        uint64_t shift = part->memfd_start % ps;
        uint64_t offset = part->memfd_start - shift;
        if (part->size > UINT64_MAX - shift - ps)
                return -EFBIG;
        uint64_t psz = ALIGN_TO(part->size + shift, ps);

        void *p;
        if (part->memfd >= 0)
                p = mmap(nullptr, psz, PROT_READ, MAP_PRIVATE, part->memfd, static_cast<off_t>(offset));
        else if (part->zero_fill)
                p = mmap(nullptr, psz, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        else
                return -EINVAL;
        if (p == MAP_FAILED)
                return -errno;

        // The length and start of the mapping are kept apart from data, because munmap needs the
        // page-aligned values and not the shifted pointer.
        part->mapped = psz;
        part->mmap_begin = p;
        part->data = static_cast<uint8_t *>(p) + shift;
        part->owns_mapping = true;
        return 0;
}

// Applies only to memfd mappings the part owns; others stay in place. Clearing data lets a later
// bus_body_part_map map the part again.
void bus_body_part_unmap(BusBodyPart *part) {
        if (part->memfd < 0 || !part->mmap_begin || !part->owns_mapping)
                return;
        assert_se(munmap(part->mmap_begin, part->mapped) == 0);
        part->mmap_begin = nullptr;
        part->data = nullptr;
        part->mapped = 0;
        part->owns_mapping = false;
}

// Finds the part that holds all of [index, index + sz) and maps it. A range that crosses from one
// part into the next gives NULL: with parts of 4 and 8 bytes, index 4 with sz 4 lands in the
// second, while index 2 with sz 4 fails. Callers check the range against the body length first, so
// index + sz doesn't wrap.
BusBodyPart *find_part(vx_bus_message *m, size_t index, size_t sz, void **p) {
        if (m->n_parts == 0) {
                // An empty body still has the zero-length range at its start.
                if (index != 0 || sz != 0)
                        return nullptr;
                *p = nullptr;
                return &m->body;
        }

        BusBodyPart *part;
        size_t begin;
        // Reads mostly move forward, so the search resumes at the part found last. An index before
        // that part starts again from the head, as the list has no backward links.
        if (m->cached_part && index >= m->cached_part_begin) {
                part = m->cached_part;
                begin = m->cached_part_begin;
        } else {
                part = &m->body;
                begin = 0;
        }

        while (begin + part->size < index + sz) {
                if (index < begin + part->size || !part->next)
                        return nullptr;
                begin += part->size;
                part = part->next;
        }
        if (index < begin)
                return nullptr;
        if (bus_body_part_map(part) < 0)
                return nullptr;

        m->cached_part = part;
        m->cached_part_begin = begin;
        *p = part->data ? static_cast<uint8_t *>(part->data) + (index - begin) : nullptr;
        return part;
}

// The counterpart of message_peek_fields for the body, where the bytes may be spread over several
// parts. Padding and value are looked up separately, because message_extend_body may have put them
// in different parts. *rindex moves only on success.
int message_peek_body(vx_bus_message *m, size_t *rindex, size_t align, size_t nbytes, void **ret) {
        size_t start = ALIGN_TO(*rindex, align);
        if (start == SIZE_MAX || start > m->readable_body_length || nbytes > m->readable_body_length - start)
                return -EBADMSG;

        void *q;
        if (start > *rindex) {
                size_t padding = start - *rindex;
                if (!find_part(m, *rindex, padding, &q))
                        return -EBADMSG;
                if (q)
                        for (size_t i = 0; i < padding; i++)
                                if (static_cast<uint8_t *>(q)[i] != 0)
                                        return -EBADMSG;
        }

        // A zero-length read may yield a NULL pointer, for example in an empty body, so NULL is an
        // error only when bytes were asked for.
        if (!find_part(m, start, nbytes, &q) || (nbytes > 0 && !q))
                return -EBADMSG;

        *rindex = start + nbytes;
        if (ret)
                *ret = q;
        return 0;
}

bool message_end_of_array(vx_bus_message *m, size_t index) {
        BusMessageContainer *c = message_get_last_container(m);
        if (c->kind != 'a')
                return false;
        // The length word is in the byte order of the message, so it is swapped if needed before
        // it is added to the start of the elements.
        return index >= c->begin + BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(c->array_size));
}

// Returns the message as one malloc'd buffer that the caller must free. *buffer and *sz are set
// only on success.
int bus_message_get_blob(vx_bus_message *m, void **buffer, size_t *sz) {
        size_t total = BUS_MESSAGE_SIZE(m);
        auto p = static_cast<uint8_t *>(malloc(total ?: 1));
        if (!p)
                return -ENOMEM;

        // The fixed header and the fields are one block, so a single copy takes both, together
        // with the padding that brings the body to an 8-byte boundary.
        size_t fl = ALIGN_TO(sizeof(BusMessageHeader) + m->header_fields_length, 8);
        memcpy(p, m->header, fl);
        size_t e = fl;
        for (BusBodyPart *part = m->n_parts > 0 ? &m->body : nullptr; part; part = part->next) {
                if (part->size > 0)
                        memcpy(p + e, part->data, part->size);
                e += part->size;
        }
        assert_se(e == total);
        *buffer = p;
        *sz = total;
        return 0;
}

static bool is_object_path(const char *p) {
        return object_path_is_valid(p);
}
// Serves error names as well, since they follow the same syntax as interface names.
static bool is_interface_name(const char *p) {
        return interface_name_is_valid(p);
}
static bool is_member_name(const char *p) {
        return member_name_is_valid(p);
}
static bool is_service_name(const char *p) {
        return service_name_is_valid(p);
}

static int message_parse_string_field(vx_bus_message *m, size_t *ri, const char *signature, char type,
                                      bool (*validate)(const char *), const char **field) {
        // A pointer that is already set means the field occurred before, and duplicates are
        // refused. The signature must be exactly the one expected character; an empty one fails
        // the first comparison.
        if (*field || signature[0] != type || signature[1] != 0)
                return -EBADMSG;
        return message_peek_field_string(m, validate, ri, field);
}

// Duplicates are tracked by a separate flag, because a value of 0 can't be told apart from a field
// that never came.
static int message_parse_u32_field(vx_bus_message *m, size_t *ri, const char *signature, bool *seen, uint32_t *ret) {
        if (*seen || !streq(signature, "u"))
                return -EBADMSG;
        void *q;
        if (int r = message_peek_fields(m, ri, 4, 4, &q); r < 0)
                return r;
        *seen = true;
        *ret = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q));
        return 0;
}

// Walks the header fields, each an 8-aligned code byte, a signature and a value, then checks that
// the set of fields suits the message type. The strings it stores point into the received buffer,
// apart from the body signature, which is duplicated.
static int message_parse_fields(vx_bus_message *m) {
        bool seen_reply_serial = false, seen_unix_fds = false, seen_signature = false;
        uint32_t unix_fds = 0;

        for (size_t ri = 0; ri < m->header_fields_length;) {
                void *q;
                const char *signature;
                if (int r = message_peek_fields(m, &ri, 8, 1, &q); r < 0)
                        return r;
                uint8_t code = *static_cast<uint8_t *>(q);
                if (int r = message_peek_field_signature(m, &ri, &signature); r < 0)
                        return r;

                int r;
                switch (code) {
                case BUS_MESSAGE_HEADER_INVALID:
                        return -EBADMSG;
                case BUS_MESSAGE_HEADER_PATH:
                        r = message_parse_string_field(m, &ri, signature, 'o', is_object_path, &m->path);
                        break;
                case BUS_MESSAGE_HEADER_INTERFACE:
                        r = message_parse_string_field(m, &ri, signature, 's', is_interface_name, &m->interface);
                        break;
                case BUS_MESSAGE_HEADER_MEMBER:
                        r = message_parse_string_field(m, &ri, signature, 's', is_member_name, &m->member);
                        break;
                case BUS_MESSAGE_HEADER_ERROR_NAME:
                        r = message_parse_string_field(m, &ri, signature, 's', is_interface_name, &m->error.name);
                        if (r >= 0)
                                m->error.need_free = -1;
                        break;
                case BUS_MESSAGE_HEADER_DESTINATION:
                        r = message_parse_string_field(m, &ri, signature, 's', is_service_name, &m->destination);
                        break;
                case BUS_MESSAGE_HEADER_SENDER:
                        r = message_parse_string_field(m, &ri, signature, 's', is_service_name, &m->sender);
                        if (r >= 0 && m->sender[0] == ':' && m->bus->bus_client) {
                                // The name is borrowed from the header, not copied. The mask bit
                                // is set only if the bus asked for this credential.
                                m->creds.unique_name = const_cast<char *>(m->sender);
                                m->creds.mask |= m->bus->creds_mask & VX_BUS_CREDS_UNIQUE_NAME;
                        }
                        break;
                case BUS_MESSAGE_HEADER_REPLY_SERIAL: {
                        uint32_t serial;
                        r = message_parse_u32_field(m, &ri, signature, &seen_reply_serial, &serial);
                        // Zero is refused because the checks further down use a reply_cookie of 0
                        // to mean that the field is absent.
                        if (r >= 0 && serial == 0)
                                return -EBADMSG;
                        m->reply_cookie = serial;
                        break;
                }
                case BUS_MESSAGE_HEADER_SIGNATURE: {
                        if (seen_signature || !streq(signature, "g"))
                                return -EBADMSG;
                        const char *s;
                        if (r = message_peek_field_signature(m, &ri, &s); r < 0)
                                return r;
                        seen_signature = true;
                        m->top_container.signature = strdup(s);
                        if (!m->top_container.signature)
                                return -ENOMEM;
                        break;
                }
                case BUS_MESSAGE_HEADER_UNIX_FDS:
                        r = message_parse_u32_field(m, &ri, signature, &seen_unix_fds, &unix_fds);
                        break;
                default:
                        // An unknown field isn't an error, but its value must be walked to find
                        // where the next one starts. A malformed value still fails the message.
                        r = message_skip_fields(m, &ri, UINT32_MAX, &signature);
                }
                if (r < 0)
                        return r;
        }

        // A missing field counts as 0, so descriptors that arrive without a matching count are
        // refused, and so is a count without descriptors.
        if (unix_fds != m->n_fds)
                return -EBADMSG;

        // A type other than these four passes without any required fields.
        switch (m->header->type) {
        case VX_BUS_MESSAGE_METHOD_CALL:
                if (!m->path || !m->member || m->reply_cookie != 0)
                        return -EBADMSG;
                break;
        case VX_BUS_MESSAGE_METHOD_RETURN:
                if (m->reply_cookie == 0)
                        return -EBADMSG;
                break;
        case VX_BUS_MESSAGE_METHOD_ERROR:
                if (m->reply_cookie == 0 || !m->error.name)
                        return -EBADMSG;
                break;
        case VX_BUS_MESSAGE_SIGNAL:
                if (!m->path || !m->interface || !m->member || m->reply_cookie != 0)
                        return -EBADMSG;
                break;
        }

        // These names are reserved for messages made locally, so one that arrives over the wire
        // under any of them is refused.
        if ((m->path && streq(m->path, BUS_LOCAL_PATH)) || (m->interface && streq(m->interface, BUS_LOCAL_INTERFACE)) ||
            (m->sender && streq(m->sender, BUS_LOCAL_SENDER)))
                return -EBADMSG;
        return 0;
}

// Wraps a received buffer in a message without copying it. On success the message takes over the
// buffer and the descriptors; on failure they remain with the caller. The label is copied.
int bus_message_from_malloc(vx_bus *bus, void *buffer, size_t length, int *fds, size_t n_fds, const char *label,
                            vx_bus_message **ret) {
        assert_se(bus);
        assert_se(buffer || length == 0);
        assert_se(fds || n_fds == 0);
        assert_se(ret);

        if (length < sizeof(BusMessageHeader))
                return -EBADMSG;
        auto h = static_cast<BusMessageHeader *>(buffer);
        if ((h->version != 1 && h->version != 2) || h->type == 0 ||
            (h->endian != BUS_LITTLE_ENDIAN && h->endian != BUS_BIG_ENDIAN))
                return -EBADMSG;
        if (n_fds > UINT_MAX)
                return -EBADMSG;

        size_t label_sz = label ? strlen(label) + 1 : 0;
        // The label is stored right behind the record in the same allocation, so it lives exactly
        // as long as the message and needs no separate free.
        auto m = static_cast<vx_bus_message *>(calloc(1, BUS_MESSAGE_RECORD_SIZE + label_sz));
        if (!m)
                return -ENOMEM;
        m->sealed = true;
        m->header = h;
        m->body.memfd = -EBADF;
        message_init_creds(m);
        m->n_ref = 1;
        m->bus = vx_bus_ref(bus);
        OwnedBusMessage owner{m};

        if (BUS_MESSAGE_COOKIE(m) == 0)
                return -EBADMSG;
        // The sizes are widened to 64 bits so that rounding up to 8 can't wrap. The body must fill
        // the rest exactly: with 24 bytes after the fixed header and a fields_size of 13, the
        // fields take 16 and body_size has to be 8.
        uint64_t fields_size = BUS_MESSAGE_BSWAP32(m, h->fields_size);
        uint64_t body_size = BUS_MESSAGE_BSWAP32(m, h->body_size);
        uint64_t fields_padded = ALIGN_TO(fields_size, 8);
        if (fields_padded > length - sizeof(BusMessageHeader) ||
            body_size != length - sizeof(BusMessageHeader) - fields_padded)
                return -EBADMSG;
        m->header_fields_length = fields_size;
        m->body_length = m->readable_body_length = body_size;

        m->fds = fds;
        m->n_fds = static_cast<unsigned>(n_fds);
        if (label) {
                char *copy = reinterpret_cast<char *>(m) + BUS_MESSAGE_RECORD_SIZE;
                memcpy(copy, label, label_sz);
                m->creds.label = copy;
                m->creds.mask |= VX_BUS_CREDS_SELINUX_CONTEXT;
        }

        // The body is a single sealed part that borrows from the buffer. Without a body n_parts
        // stays 0, a case that find_part handles on its own.
        if (body_size > 0) {
                m->body.data = static_cast<uint8_t *>(buffer) + sizeof(BusMessageHeader) + fields_padded;
                m->body.size = body_size;
                m->body.sealed = true;
                m->body_end = &m->body;
                m->n_parts = 1;
        }
        m->iovec = m->iovec_inline;
        m->iovec_inline[0] = {.iov_base = buffer, .iov_len = length};
        m->n_iovec = 1;

        if (int r = message_parse_fields(m); r < 0) {
                // The caller keeps the buffer, the descriptors and the label on every refusal.
                m->fds = nullptr;
                m->n_fds = 0;
                m->creds.label = nullptr;
                return r;
        }

        // This has to follow message_parse_fields, which supplies the signature of the top
        // container; the error text is read only once both signature and end are in place.
        m->top_container.end = body_size;
        if (m->header->type == VX_BUS_MESSAGE_METHOD_ERROR)
                // A missing or malformed text leaves the error without one.
                (void) vx_bus_message_read_basic(m, 's', &m->error.message);

        // Ownership is taken last, when nothing can fail any more. Setting it earlier would let
        // the cleanup of a refused message release what the caller still holds.
        m->header_owned = true;
        m->fds_owned = true;
        *ret = TAKE_PTR(owner);
        return 0;
}
