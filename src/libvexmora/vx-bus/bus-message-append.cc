// Appending values to a message body: basic values, containers, arrays and strings from memory,
// vectors and memfds, and argument lists described by a type string.
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-internal.h"
#include "bus-message.h"
#include "bus-signature.h"
#include "bus-type.h"
#include "fd-util.h"
#include "log.h"
#include "memfd-util.h"
#include "string-util.h"
#include "utf8.h"

// Writes values into the body of a message that is not yet sealed. Each value is first checked
// against the signature of the innermost open container: inside a container it must match the type
// expected next, while at the top level the signature grows to take it. Containers are kept on the
// m->containers stack between open and close, and the array, string and memfd calls build on these
// steps. vx_bus_message_appendv() drives them from a type string. Once m->poisoned is set, as
// after a failed allocation, appends answer -ESTALE, since body and signature may no longer agree.
#define assert_append_common(m)                                                                                        \
        do {                                                                                                           \
                assert_return(m, -EINVAL);                                                                             \
                assert_return(!(m)->sealed, -EPERM);                                                                   \
        } while (false)

// The top container's signature grows with every value, so it keeps spare room rather than
// reallocate per character. Only called while index stands at its end.
static int top_signature_append(vx_bus_message *m, const char *s, size_t n) {
        // The end of the text is taken from index rather than strlen(), so the new characters land
        // exactly where container_advance() will later step over them.
        BusMessageContainer *c = &m->top_container;
        size_t len = c->index;
        size_t need = len + n + 1;
        // The size of the block is asked from malloc_usable_size() instead of being stored. With
        // index 31 and n 1, need is 33; a block with fewer usable bytes is replaced by one of 66,
        // and the next appends find room.
        if (!c->signature || malloc_usable_size(c->signature) < need) {
                size_t want = need < 32 ? 32 : 2 * need;
                auto p = static_cast<char *>(realloc(c->signature, want));
                if (!p) {
                        // realloc() leaves the old block alone on failure, so the signature stays
                        // readable and owned by the container; the message is just marked unusable
                        // for further appends.
                        m->poisoned = true;
                        return -ENOMEM;
                }
                if (!c->signature)
                        p[0] = 0;
                c->signature = p;
        }
        memcpy(c->signature + len, s, n);
        c->signature[len + n] = 0;
        return 0;
}

// The innermost container must expect s (n characters) next; only the body itself may grow.
static int container_expect(vx_bus_message *m, BusMessageContainer *c, const char *s, size_t n) {
        // A character standing at index means the type is already fixed, so the value has to match
        // it. In a struct with contents "si" and index 1, "i" is accepted and "u" gives -ENXIO.
        if (c->signature && c->signature[c->index] != 0) {
                if (strncmp(c->signature + c->index, s, n) != 0)
                        return -ENXIO;
                return 0;
        }
        // Kind 0 is the body itself. Another kind of container that has reached the end of its
        // signature is full.
        if (c->kind != 0)
                return -ENXIO;
        return top_signature_append(m, s, n);
}

// Places a duplicate of fd in the slot m->fds[m->n_fds] but leaves n_fds alone. The caller raises
// n_fds once the body holds the index. Until then the slot does not count and the caller owns the
// duplicate through ret_copy, so an error in between closes it exactly once.
static int message_store_fd(vx_bus_message *m, int fd, int *ret_copy) {
        if (fd < 0)
                return -EINVAL;
        if (!m->fds_allowed)
                return -EOPNOTSUPP;
        // The duplicate is close-on-exec and numbered 3 or higher, so it cannot land on stdin,
        // stdout or stderr. The caller keeps its own fd and may close it after the append.
        OwnedFd copy{fcntl(fd, F_DUPFD_CLOEXEC, 3)};
        if (!copy)
                return -errno;
        auto f = static_cast<int *>(realloc(m->fds, sizeof(int) * (m->n_fds + 1)));
        if (!f) {
                m->poisoned = true;
                return -ENOMEM;
        }
        m->fds = f;
        m->fds[m->n_fds] = copy.get();
        m->fds_owned = true;
        *ret_copy = TAKE_FD(copy);
        return 0;
}

// Works in a fixed order: match or extend the signature, write the bytes, then advance the index.
// For strings and signatures *stored points at the first character, behind the length. That place
// lies in the body and is good only until the body grows again.
int message_append_basic(vx_bus_message *m, char type, const void *p, const void **stored) {
        assert_append_common(m);
        assert_return(bus_type_is_basic(type), -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        BusMessageContainer *c = message_get_last_container(m);
        if (int r = container_expect(m, c, &type, 1); r < 0)
                return r;

        uint8_t *a;
        const void *written;
        switch (type) {
        case 's':
        case 'o': {
                const char *s = static_cast<const char *>(p);
                // For 's' a null pointer is let through and becomes an empty string below; for 'o'
                // the path check decides, without such an exception.
                if (type == 'o' ? !object_path_is_valid(s) : (s && !utf8_is_valid(s)))
                        return -EINVAL;
                if (!s)
                        s = "";
                size_t l = strlen(s);
                // The length is written as 32 bits, so a longer string could not be described by
                // its prefix.
                if (l > UINT32_MAX)
                        return -EINVAL;
                // The alignment of 4 is for the length word. The size covers that word, the
                // characters and the NUL: "abc" takes 4 + 3 + 1 = 8 bytes and starts with 03 00 00
                // 00, as the NUL is not counted in the length.
                a = static_cast<uint8_t *>(message_extend_body(m, 4, 4 + l + 1));
                if (!a)
                        return -ENOMEM;
                uint32_t u = htole32(static_cast<uint32_t>(l));
                memcpy(a, &u, 4);
                memcpy(a + 4, s, l + 1);
                written = a + 4;
                break;
        }
        case 'g': {
                const char *s = static_cast<const char *>(p) ?: "";
                if (!signature_is_valid(s, true))
                        return -EINVAL;
                size_t l = strlen(s);
                // Unlike a string, a signature has a one-byte length and needs no alignment: "as"
                // becomes 02 'a' 's' 00, four bytes.
                a = static_cast<uint8_t *>(message_extend_body(m, 1, 1 + l + 1));
                if (!a)
                        return -ENOMEM;
                a[0] = static_cast<uint8_t>(l);
                memcpy(a + 1, s, l + 1);
                written = a + 1;
                break;
        }
        case 'b': {
                // A boolean takes 32 bits in the body and is written as 0 or 1, so an int such as
                // 5 is folded to 1. A null p writes false.
                uint32_t u = htole32(p && *static_cast<const int *>(p) != 0 ? 1 : 0);
                a = static_cast<uint8_t *>(message_extend_body(m, 4, 4));
                if (!a)
                        return -ENOMEM;
                memcpy(a, &u, 4);
                written = a;
                break;
        }
        case 'h': {
                if (!p)
                        return -EINVAL;
                // Holds the duplicate until its index has been written. If extending the body
                // fails, the destructor closes it while n_fds still leaves the slot out.
                OwnedFd copy;
                if (int r = message_store_fd(m, *static_cast<const int *>(p), copy.put()); r < 0)
                        return r;
                a = static_cast<uint8_t *>(message_extend_body(m, 4, 4));
                if (!a)
                        return -ENOMEM;
                // The body carries the position in the fd array, not the fd number: the first fd
                // is written as 0, the second as 1. That is why n_fds is read before it is raised.
                uint32_t u = htole32(m->n_fds);
                memcpy(a, &u, 4);
                m->n_fds++;
                (void) TAKE_FD(copy);
                written = a;
                break;
        }
        default: {
                if (!p)
                        return -EINVAL;
                int sz = bus_type_get_size(type);
                a = static_cast<uint8_t *>(message_extend_body(m, bus_type_get_alignment(type), sz));
                if (!a)
                        return -ENOMEM;
#if __BYTE_ORDER == __BIG_ENDIAN
                // Built messages are little-endian.
                for (int i = 0; i < sz; i++)
                        a[i] = static_cast<const uint8_t *>(p)[sz - 1 - i];
#else
                memcpy(a, p, sz);
#endif
                written = a;
        }
        }

        if (stored)
                *stored = written;
        // The index moves last, so a failed write leaves the container expecting the same type.
        container_advance(c, 1);
        return 0;
}

int vx_bus_message_append_basic(vx_bus_message *m, char type, const void *p) {
        return message_append_basic(m, type, p, nullptr);
}

// Makes sure that a slot for one more container exists, without using it. Capacity goes 4, 8, 16
// and so on. The array may move, so a pointer into it taken before this call must be fetched
// again.
static int message_push_container(vx_bus_message *m) {
        if (m->n_containers < m->containers_allocated)
                return 0;
        size_t n = m->containers_allocated == 0 ? 4 : 2 * m->containers_allocated;
        auto c = static_cast<BusMessageContainer *>(realloc(m->containers, n * sizeof(BusMessageContainer)));
        if (!c) {
                m->poisoned = true;
                return -ENOMEM;
        }
        m->containers = c;
        m->containers_allocated = n;
        return 0;
}

// Writes the 32-bit length word and pads to the place of the first element. The caller pushes the
// container after this returns, so the padding is not counted in the array's length, which covers
// elements alone. On success *array_size points at the word inside the body.
static int open_array(vx_bus_message *m, BusMessageContainer *c, const char *contents, uint32_t **array_size) {
        if (!signature_is_single(contents, true))
                return -EINVAL;
        size_t l = strlen(contents);
        if (c->signature && c->signature[c->index] != 0) {
                // Both the 'a' and the contents must stand at index. Where "a{sv}" is expected,
                // contents "{sv}" match and "{ss}" give -ENXIO.
                if (c->signature[c->index] != 'a' || strncmp(c->signature + c->index + 1, contents, l) != 0)
                        return -ENXIO;
        } else {
                if (c->kind != 0)
                        return -ENXIO;
                char buf[BUS_SIGNATURE_LENGTH_MAX + 2];
                if (l > BUS_SIGNATURE_LENGTH_MAX)
                        return -EINVAL;
                buf[0] = 'a';
                memcpy(buf + 1, contents, l);
                if (int r = top_signature_append(m, buf, l + 1); r < 0)
                        return r;
        }

        // The first character decides the alignment of an element. For "x" it is 8, so a length
        // word at offset 0 is followed by four bytes of padding and the elements start at 8.
        int alignment = bus_type_get_alignment(contents[0]);
        auto a = static_cast<uint8_t *>(message_extend_body(m, 4, 4));
        if (!a)
                return -ENOMEM;
        // Padding may move the part's memory: find the length word again from its part.
        BusBodyPart *part = m->body_end;
        size_t offset = a - static_cast<uint8_t *>(part->data);
        if (!message_extend_body(m, alignment, 0))
                return -ENOMEM;
        a = static_cast<uint8_t *>(part->data) + offset;
        // Starting from zero makes an array that is closed without elements correct as it stands.
        memset(a, 0, 4);
        *array_size = reinterpret_cast<uint32_t *>(a);
        container_advance(c, l + 1);
        return 0;
}

// Writes the signature of the contents into the body in front of the value, as length byte,
// characters and NUL: contents "s" give 01 's' 00. The enclosing signature sees just "v", which is
// why the index moves by one whatever the contents are.
static int open_variant(vx_bus_message *m, BusMessageContainer *c, const char *contents) {
        // A variant holds exactly one complete type: "ii" is refused, "(ii)" is accepted.
        if (!signature_is_single(contents, false))
                return -EINVAL;
        if (int r = container_expect(m, c, "v", 1); r < 0)
                return r;
        size_t l = strlen(contents);
        auto a = static_cast<uint8_t *>(message_extend_body(m, 1, l + 2));
        if (!a)
                return -ENOMEM;
        a[0] = static_cast<uint8_t>(l);
        memcpy(a + 1, contents, l + 1);
        container_advance(c, 1);
        return 0;
}

// A struct puts no length into the body, just padding to 8 bytes. Its extent follows from the
// signature, where the parentheses mark it.
static int open_struct(vx_bus_message *m, BusMessageContainer *c, const char *contents) {
        // An empty struct is no type at all: it would make the signature invalid.
        if (isempty(contents) || !signature_is_valid(contents, false))
                return -EINVAL;
        size_t l = strlen(contents);
        // The closing parenthesis is compared as well, because the contents alone could match a
        // prefix: where "(sii)" is expected, "si" fits the first members but is followed by 'i'.
        if (c->signature && c->signature[c->index] != 0) {
                if (c->signature[c->index] != '(' || strncmp(c->signature + c->index + 1, contents, l) != 0 ||
                    c->signature[c->index + 1 + l] != ')')
                        return -ENXIO;
        } else {
                if (c->kind != 0)
                        return -ENXIO;
                char buf[BUS_SIGNATURE_LENGTH_MAX + 3];
                buf[0] = '(';
                memcpy(buf + 1, contents, l);
                buf[l + 1] = ')';
                if (int r = top_signature_append(m, buf, l + 2); r < 0)
                        return r;
        }
        if (!message_extend_body(m, 8, 0))
                return -ENOMEM;
        // Both parentheses count, so "(si)" moves the index by 4.
        container_advance(c, l + 2);
        return 0;
}

// An entry exists only as the element of an array, so nothing is added to a signature here: the
// array must have been opened with the braces in its contents. The index is not advanced, since
// the next entry is matched against the same characters.
static int open_dict_entry(vx_bus_message *m, BusMessageContainer *c, const char *contents) {
        if (!signature_is_pair(contents))
                return -EINVAL;
        if (c->kind != 'a' || !c->signature)
                return -ENXIO;
        size_t l = strlen(contents);
        if (c->signature[c->index] != '{' || strncmp(c->signature + c->index + 1, contents, l) != 0 ||
            c->signature[c->index + 1 + l] != '}')
                return -ENXIO;
        if (!message_extend_body(m, 8, 0))
                return -ENOMEM;
        return 0;
}

// Opens a container into which the following values go until the matching close. The slot and the
// copy of contents are obtained before the body is touched, so the push at the end cannot fail
// after bytes have been written.
int vx_bus_message_open_container(vx_bus_message *m, char type, const char *contents) {
        assert_append_common(m);
        assert_return(contents, -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        if (int r = message_push_container(m); r < 0)
                return r;
        OwnedStr signature{strdup(contents)};
        if (!signature) {
                m->poisoned = true;
                return -ENOMEM;
        }

        // Fetched after message_push_container(), which may have moved the array of containers.
        BusMessageContainer *c = message_get_last_container(m);
        c->saved_index = c->index;
        uint64_t before = m->body_length;
        uint32_t *array_size = nullptr;

        int r;
        switch (type) {
        case 'a':
                r = open_array(m, c, contents, &array_size);
                break;
        case 'v':
                r = open_variant(m, c, contents);
                break;
        case BUS_TYPE_STRUCT:
                r = open_struct(m, c, contents);
                break;
        case BUS_TYPE_DICT_ENTRY:
                r = open_dict_entry(m, c, contents);
                break;
        default:
                r = -EINVAL;
        }
        if (r < 0)
                return r;

        // begin is taken after the length word and padding, before from ahead of them: an array of
        // "x" opened at offset 0 has before 0 and begin 8. The copy of contents now belongs to the
        // container; on the error returns above, OwnedStr frees it.
        m->containers[m->n_containers++] = BusMessageContainer{
                .kind = type,
                .index = 0,
                .saved_index = 0,
                .signature = TAKE_PTR(signature),
                .before = before,
                .begin = m->body_length,
                .end = 0,
                .array_size = array_size,
                .peeked_contents = nullptr,
        };
        return 0;
}

// Drops the innermost container and frees its strings, which makes its parent current again.
// Nothing is written to the body, and the slot stays allocated for the next container.
int vx_bus_message_close_container(vx_bus_message *m) {
        assert_append_common(m);
        assert_return(m->n_containers > 0, -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        BusMessageContainer *c = message_get_last_container(m);
        // A struct, dict entry or variant must have received its full contents. An array may be
        // closed after any number of elements, even none, because its signature describes one
        // element and not how many there are.
        if (c->kind != 'a' && c->signature[c->index] != 0)
                return -EINVAL;
        free(c->signature);
        free(c->peeked_contents);
        m->n_containers--;
        return 0;
}

// Reserves a string of size characters and hands out the place to fill. The length and the NUL are
// written here; the caller writes exactly size characters, none of them NUL, and does so before
// the next append, which may move the memory.
int vx_bus_message_append_string_space(vx_bus_message *m, size_t size, char **s) {
        assert_return(m, -EINVAL);
        assert_return(s, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(!m->poisoned, -ESTALE);
        if (size > UINT32_MAX)
                return -EINVAL;

        BusMessageContainer *c = message_get_last_container(m);
        if (int r = container_expect(m, c, "s", 1); r < 0)
                return r;
        auto a = static_cast<uint8_t *>(message_extend_body(m, 4, 4 + size + 1));
        if (!a)
                return -ENOMEM;
        uint32_t u = htole32(static_cast<uint32_t>(size));
        memcpy(a, &u, 4);
        a[4 + size] = 0;
        container_advance(c, 1);
        *s = reinterpret_cast<char *>(a + 4);
        return 0;
}

// Joins the pieces into one string: pieces of 3 and 4 bytes give a string of length 7. The sizes
// are summed first because the length stands in front of the characters.
int vx_bus_message_append_string_iovec(vx_bus_message *m, const struct iovec *iov, unsigned n) {
        assert_append_common(m);
        assert_return(iov || n == 0, -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        size_t size = 0;
        for (unsigned i = 0; i < n; i++)
                size += iov[i].iov_len;
        char *p;
        if (int r = vx_bus_message_append_string_space(m, size, &p); r < 0)
                return r;
        for (unsigned i = 0; i < n; i++) {
                // A piece without a base pointer just reserves room. It is filled with spaces,
                // since a zero byte within a string would end it early.
                if (iov[i].iov_base)
                        memcpy(p, iov[i].iov_base, iov[i].iov_len);
                else
                        memset(p, ' ', iov[i].iov_len);
                p += iov[i].iov_len;
        }
        return 0;
}

// Reserves a whole array of fixed-size elements by opening, extending and closing it. The size is
// in bytes: three 'u' elements are 12, while 10 is refused as no multiple of 4. The caller must
// fill the memory before the next append.
int vx_bus_message_append_array_space(vx_bus_message *m, char type, size_t size, void **ptr) {
        assert_append_common(m);
        // Booleans are kept out because raw memory could hold ints other than 0 and 1, which
        // message_append_basic() would have folded.
        assert_return(bus_type_is_trivial(type) && type != 'b', -EINVAL);
        assert_return(ptr || size == 0, -EINVAL);
        assert_return(size % bus_type_get_size(type) == 0, -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        const char contents[2] = {type, 0};
        if (int r = vx_bus_message_open_container(m, 'a', contents); r < 0)
                return r;
        // The body is extended while the container is still open, so these bytes count towards the
        // length of the array.
        void *a = message_extend_body(m, bus_type_get_alignment(type), size);
        if (!a)
                return -ENOMEM;
        if (int r = vx_bus_message_close_container(m); r < 0)
                return r;
        if (ptr)
                *ptr = a;
        return 0;
}

int vx_bus_message_append_array(vx_bus_message *m, char type, const void *ptr, size_t size) {
        assert_append_common(m);
        assert_return(bus_type_is_trivial(type), -EINVAL);
        assert_return(ptr || size == 0, -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        void *p;
        if (int r = vx_bus_message_append_array_space(m, type, size, &p); r < 0)
                return r;
        // An empty array may come with a null ptr, and memcpy() must not be given null even for
        // zero bytes.
        if (size > 0)
                memcpy(p, ptr, size);
        return 0;
}

// Gathers the pieces as vx_bus_message_append_string_iovec() does. The total has to be a multiple
// of the element size, but a single piece need not be, so one 'u' may be split over two pieces.
int vx_bus_message_append_array_iovec(vx_bus_message *m, char type, const struct iovec *iov, unsigned n) {
        assert_append_common(m);
        assert_return(bus_type_is_trivial(type), -EINVAL);
        assert_return(iov || n == 0, -EINVAL);
        assert_return(!m->poisoned, -ESTALE);

        size_t size = 0;
        for (unsigned i = 0; i < n; i++)
                size += iov[i].iov_len;
        void *v;
        if (int r = vx_bus_message_append_array_space(m, type, size, &v); r < 0)
                return r;
        auto p = static_cast<uint8_t *>(v);
        for (unsigned i = 0; i < n; i++) {
                // Room without a base pointer becomes zero elements, an ordinary value in an array
                // of numbers.
                if (iov[i].iov_base)
                        memcpy(p, iov[i].iov_base, iov[i].iov_len);
                else
                        memset(p, 0, iov[i].iov_len);
                p += iov[i].iov_len;
        }
        return 0;
}

// Seals the memfd, takes a copy of it and picks the range: offset 0 and size UINT64_MAX is the whole
// file. Returns the copy.
static int memfd_prepare(int memfd, uint64_t offset, uint64_t *size) {
        // Sealing again would fail once the seals are sealed: a memfd appended before, or made
        // sealed by its creator, is taken as it is.
        int sealed = memfd_get_sealed(memfd);
        if (sealed < 0)
                return sealed;
        if (sealed == 0)
                if (int r = memfd_set_sealed(memfd); r < 0)
                        return r;
        // Just the descriptor is duplicated. Both refer to the same file, so large contents are
        // not copied.
        OwnedFd copy{fcntl(memfd, F_DUPFD_CLOEXEC, 3)};
        if (!copy)
                return -errno;
        // The size is measured after sealing, so a later change of the file cannot make the range
        // check below untrue.
        uint64_t real_size;
        if (int r = memfd_get_size(copy.get(), &real_size); r < 0)
                return r;
        // An offset above 0 with size UINT64_MAX does not mean the rest of the file: it goes to
        // the range check and is refused. That check subtracts instead of adding, so it cannot
        // wrap: with 100 bytes, offset 90 and size 20, the 10 bytes left are too few and the
        // answer is -EMSGSIZE.
        if (offset == 0 && *size == UINT64_MAX) {
                if (real_size == 0)
                        return -EINVAL;
                *size = real_size;
        } else if (offset > real_size || real_size - offset < *size)
                return -EMSGSIZE;
        return TAKE_FD(copy);
}

// Adds a body part that refers to a range of the memfd instead of holding bytes. The part takes fd
// over on success; on an error it stays with the caller, whose OwnedFd closes it.
static int message_append_memfd_part(vx_bus_message *m, int fd, uint64_t offset, uint64_t size) {
        BusBodyPart *part = message_append_part(m);
        if (!part)
                return -ENOMEM;
        // The part has already been added here, so a body over the limit poisons the message
        // instead of being undone.
        if (m->body_length + size > BUS_MESSAGE_SIZE_MAX) {
                m->poisoned = true;
                return -ENOMEM;
        }
        part->memfd = fd;
        part->memfd_start = offset;
        part->size = size;
        part->sealed = true;
        m->body_length += size;
        // These bytes do not pass through message_extend_body(), so the open containers are told
        // of the growth here.
        message_extend_containers(m, size);
        return 0;
}

int vx_bus_message_append_string_memfd(vx_bus_message *m, int memfd, uint64_t offset, uint64_t size) {
        assert_return(m, -EINVAL);
        assert_return(memfd >= 0, -EBADF);
        // A string has at least its NUL, so zero is no possible size. This also keeps size - 1
        // below from wrapping.
        assert_return(size > 0, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(!m->poisoned, -ESTALE);

        int fd = memfd_prepare(memfd, offset, &size);
        if (fd < 0)
                return fd;
        OwnedFd copy{fd};
        // Tested after memfd_prepare(), which may have replaced size with that of the whole file.
        if (size > UINT32_MAX)
                return -EINVAL;

        BusMessageContainer *c = message_get_last_container(m);
        if (int r = container_expect(m, c, "s", 1); r < 0)
                return r;
        auto a = static_cast<uint8_t *>(message_extend_body(m, 4, 4));
        if (!a)
                return -ENOMEM;
        // The range holds the characters and the final NUL.
        uint32_t u = htole32(static_cast<uint32_t>(size - 1));
        memcpy(a, &u, 4);
        if (int r = message_append_memfd_part(m, copy.get(), offset, size); r < 0)
                return r;
        // The body part owns the duplicate from here on, so copy must give it up without closing
        // it.
        TAKE_FD(copy);
        container_advance(c, 1);
        return 0;
}

int vx_bus_message_append_array_memfd(vx_bus_message *m, char type, int memfd, uint64_t offset, uint64_t size) {
        assert_return(m, -EINVAL);
        assert_return(memfd >= 0, -EBADF);
        assert_return(bus_type_is_trivial(type), -EINVAL);
        assert_return(size > 0, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(!m->poisoned, -ESTALE);

        int fd = memfd_prepare(memfd, offset, &size);
        if (fd < 0)
                return fd;
        OwnedFd copy{fd};
        int align = bus_type_get_alignment(type), sz = bus_type_get_size(type);
        // The range has to start at an aligned offset and hold whole elements: for 'u', offset 4
        // with size 12 passes, while offset 2 or size 10 does not. The upper bound keeps the size
        // within the 32-bit length word.
        if (offset % align != 0 || size % sz != 0 || size >= (UINT64_C(1) << 32))
                return -EINVAL;

        const char contents[2] = {type, 0};
        if (int r = vx_bus_message_open_container(m, 'a', contents); r < 0)
                return r;
        if (!message_extend_body(m, align, 0))
                return -ENOMEM;
        // Runs between open and close, so that message_extend_containers() still finds the array
        // among the open containers.
        if (int r = message_append_memfd_part(m, copy.get(), offset, size); r < 0)
                return r;
        TAKE_FD(copy);
        return vx_bus_message_close_container(m);
}

// Appends the strings up to the null entry as one array. A null vector gives an empty array, just
// like a vector without strings.
int vx_bus_message_append_strv(vx_bus_message *m, char **l) {
        assert_append_common(m);
        assert_return(!m->poisoned, -ESTALE);

        if (int r = vx_bus_message_open_container(m, 'a', "s"); r < 0)
                return r;
        for (char **s = l; s && *s; s++)
                if (int r = vx_bus_message_append_basic(m, 's', *s); r < 0)
                        return r;
        return vx_bus_message_close_container(m);
}

// The contents of the container whose complete type starts at t: the element type for "a", the
// members for "(" and "{". Returns the length of the whole complete type.
static int container_contents(const char *t, char *buf, size_t *ret_len) {
        // k counts the whole type: "a{sv}" has k 5 and yields "{sv}", "(ii)" has k 4 and yields
        // "ii". The limit on k means that at most BUS_SIGNATURE_LENGTH_MAX characters and a NUL
        // are written, and buf must have room for them.
        size_t k;
        if (signature_element_length(t, &k) < 0 || k > BUS_SIGNATURE_LENGTH_MAX + 1)
                return -EINVAL;
        if (*t == 'a') {
                memcpy(buf, t + 1, k - 1);
                buf[k - 1] = 0;
        } else {
                memcpy(buf, t + 1, k - 2);
                buf[k - 2] = 0;
        }
        *ret_len = k;
        return 0;
}

// Turns a nested type string into a flat loop. The walk keeps the levels of the type string and
// the message keeps the open containers, and the two must open and close in step. For "as" with
// the arguments 2, "a", "b", the array is opened, two strings are appended, and the finished level
// closes it. Returns 1 on success. An error returns at once, with earlier values and open
// containers left in place.
int vx_bus_message_appendv(vx_bus_message *m, const char *types, va_list ap) {
        assert_return(m, -EINVAL);
        assert_return(types, -EINVAL);
        assert_return(!m->sealed, -EPERM);
        assert_return(!m->poisoned, -ESTALE);

        BusTypeWalk walk(types);
        for (;;) {
                // Tested before a type is taken, so an array with count 0 is closed again without
                // fetching arguments for elements.
                if (walk.level_done()) {
                        if (!walk.leave())
                                return 1;
                        if (int r = vx_bus_message_close_container(m); r < 0)
                                return r;
                        continue;
                }

                const char *t = walk.next();

                int r;
                switch (*t) {
                case 'y': {
                        // Types narrower than int are promoted to int in a variable argument list,
                        // so they are fetched as int and cut back.
                        uint8_t x = static_cast<uint8_t>(va_arg(ap, int));
                        r = vx_bus_message_append_basic(m, *t, &x);
                        break;
                }
                case 'n':
                case 'q': {
                        uint16_t x = static_cast<uint16_t>(va_arg(ap, int));
                        r = vx_bus_message_append_basic(m, *t, &x);
                        break;
                }
                // These four share one 32-bit fetch. The type letter passed along makes
                // message_append_basic() fold a boolean or duplicate an fd.
                case 'b':
                case 'h':
                case 'i':
                case 'u': {
                        uint32_t x = va_arg(ap, uint32_t);
                        r = vx_bus_message_append_basic(m, *t, &x);
                        break;
                }
                case 'x':
                case 't': {
                        uint64_t x = va_arg(ap, uint64_t);
                        r = vx_bus_message_append_basic(m, *t, &x);
                        break;
                }
                case 'd': {
                        double x = va_arg(ap, double);
                        r = vx_bus_message_append_basic(m, *t, &x);
                        break;
                }
                case 's':
                case 'o':
                case 'g':
                        r = vx_bus_message_append_basic(m, *t, va_arg(ap, const char *));
                        break;
                // A variant takes its contents as an extra type string ahead of the values: "v"
                // with the arguments "u", 7 appends a variant that holds 7.
                case 'v': {
                        const char *contents = va_arg(ap, const char *);
                        if (!contents)
                                return -EINVAL;
                        if (r = vx_bus_message_open_container(m, 'v', contents); r < 0)
                                return r;
                        r = walk.enter_variant(contents);
                        break;
                }
                case 'a':
                case '(':
                case '{': {
                        char contents[BUS_SIGNATURE_LENGTH_MAX + 1];
                        size_t k;
                        if (r = container_contents(t, contents, &k); r < 0)
                                return r;
                        // Signatures write structs and dict entries with brackets, while the
                        // container calls take type codes, so the character is translated.
                        char type = *t == 'a' ? 'a' : *t == '(' ? BUS_TYPE_STRUCT : BUS_TYPE_DICT_ENTRY;
                        if (r = vx_bus_message_open_container(m, type, contents); r < 0)
                                return r;
                        // An array takes a count argument, and the conditional operator fetches it
                        // for arrays alone. Fetching one for a struct would shift the arguments
                        // that follow.
                        r = walk.enter_container(t, k, type == 'a' ? va_arg(ap, unsigned) : UINT_MAX);
                        break;
                }
                default:
                        return -EINVAL;
                }
                if (r < 0)
                        return r;
        }
}

int vx_bus_message_append(vx_bus_message *m, const char *types, ...) {
        va_list ap;
        va_start(ap, types);
        // The result is kept until va_end() has run, which must happen on errors too.
        int r = vx_bus_message_appendv(m, types, ap);
        va_end(ap);
        return r;
}
