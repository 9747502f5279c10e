// Reading values from a sealed message: basic values, containers, whole arrays, string vectors,
// peeking, skipping, rewinding and argument lists described by a type string.
#include <stdlib.h>
#include <string.h>

#include "bus-internal.h"
#include "bus-message.h"
#include "bus-signature.h"
#include "bus-type.h"
#include "log.h"
#include "string-util.h"
#include "unaligned.h"
#include "strv.h"
#include "utf8.h"

// Reads values back from a sealed message in the order in which they stand. m->rindex marks the
// next byte of the body and the index of the innermost container marks the next type, and a
// successful read moves the two in step. Containers are entered and exited in pairs; skipping,
// argument lists, whole arrays and string vectors are built from these steps. The main reading
// calls return 1 for a value, 0 at the end of an array and a negative error, with -ENXIO for a
// type that is not there and -EBADMSG for malformed data.
#define assert_read_common(m)                                                                                          \
        do {                                                                                                           \
                assert_return(m, -EINVAL);                                                                             \
                assert_return((m)->sealed, -EPERM);                                                                    \
        } while (false)

// A null signature counts as finished, so callers may read c->signature[c->index] once this has
// returned false.
static bool at_end_of_signature(const BusMessageContainer *c) {
        return !c->signature || c->signature[c->index] == 0;
}

// A string of length l + NUL at rindex; the characters checked as UTF-8 ("s") or an object path ("o").
static int peek_body_string(vx_bus_message *m, size_t *ri, char type, const char **ret) {
        // The position moved is the caller's ri, past the length and the characters. m->rindex is
        // not changed here, so a caller working on a copy can drop it on an error. *ret points
        // into the body, not at a copy.
        void *q;
        if (message_peek_body(m, ri, 4, 4, &q) < 0)
                return -EBADMSG;
        uint32_t l = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q));
        // UINT32_MAX is ruled out because l + 1 would wrap to 0 where size_t has 32 bits.
        if (l == UINT32_MAX || message_peek_body(m, ri, 1, static_cast<size_t>(l) + 1, &q) < 0)
                return -EBADMSG;
        auto s = static_cast<const char *>(q);
        // The stated length and the NUL must agree. Four characters "ab", NUL, "c" are refused,
        // since C code would see just "ab".
        if (memchr(s, 0, l) || s[l] != 0)
                return -EBADMSG;
        if (type == 'o' ? !object_path_is_valid(s) : !utf8_is_valid(s))
                return -EBADMSG;
        *ret = s;
        return 0;
}

// Works like peek_body_string(), but with a one-byte length and no alignment. The text must also
// be a valid signature, because callers go on to use it as the type of the value that follows in a
// variant.
static int peek_body_signature(vx_bus_message *m, size_t *ri, const char **ret) {
        void *q;
        if (message_peek_body(m, ri, 1, 1, &q) < 0)
                return -EBADMSG;
        size_t l = *static_cast<uint8_t *>(q);
        if (l == UINT8_MAX || message_peek_body(m, ri, 1, l + 1, &q) < 0)
                return -EBADMSG;
        auto s = static_cast<const char *>(q);
        if (memchr(s, 0, l) || s[l] != 0 || !signature_is_valid(s, true))
                return -EBADMSG;
        *ret = s;
        return 0;
}

// A null p checks the value and steps over it, which vx_bus_message_skip() relies on. Strings are
// handed out as pointers into the message: they are not to be freed, and they last no longer than
// the message.
int vx_bus_message_read_basic(vx_bus_message *m, char type, void *p) {
        assert_read_common(m);
        assert_return(bus_type_is_basic(type), -EINVAL);

        BusMessageContainer *c = message_get_last_container(m);
        // The order of the tests matters. The end of the signature comes first because the type
        // check reads signature[index]. The end of the array comes before the type check, so a
        // loop over elements stops with 0 and not with an error.
        if (at_end_of_signature(c))
                return -ENXIO;
        if (message_end_of_array(m, m->rindex))
                return 0;
        if (c->signature[c->index] != type)
                return -ENXIO;

        // The value is read through a local position, so malformed data leaves m->rindex where it
        // was.
        size_t ri = m->rindex;
        switch (type) {
        case 's':
        case 'o':
        case 'g': {
                const char *s;
                int r = type == 'g' ? peek_body_signature(m, &ri, &s) : peek_body_string(m, &ri, type, &s);
                if (r < 0)
                        return r;
                if (p)
                        *static_cast<const char **>(p) = s;
                break;
        }
        default: {
                int sz = bus_type_get_size(type);
                void *q;
                if (message_peek_body(m, &ri, bus_type_get_alignment(type), sz, &q) < 0)
                        return -EBADMSG;
                switch (type) {
                case 'y':
                        if (p)
                                *static_cast<uint8_t *>(p) = *static_cast<uint8_t *>(q);
                        break;
                case 'n':
                case 'q': {
                        // Signed and unsigned types share this code: the bits are swapped as
                        // unsigned and copied unchanged into the caller's variable.
                        uint16_t u;
                        memcpy(&u, q, 2);
                        u = BUS_MESSAGE_BSWAP16(m, u);
                        if (p)
                                memcpy(p, &u, 2);
                        break;
                }
                case 'b':
                        // No byte swap is needed, since zero looks the same in either byte order.
                        // A non-zero word reads as 1.
                        if (p)
                                *static_cast<int *>(p) = unaligned_read_ne32(q) != 0;
                        break;
                case 'i':
                case 'u': {
                        uint32_t u = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q));
                        if (p)
                                memcpy(p, &u, 4);
                        break;
                }
                case 'h': {
                        // The body holds a position in m->fds, which is checked against n_fds
                        // because it is part of the message data. With two fds, 0 and 1 pass and 2
                        // gives -EBADMSG. The fd handed out still belongs to the message, so the
                        // caller must not close it and has to duplicate it to keep it longer.
                        uint32_t j = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q));
                        if (j >= m->n_fds)
                                return -EBADMSG;
                        if (p)
                                *static_cast<int *>(p) = m->fds[j];
                        break;
                }
                default: { // x, t, d
                        // A double takes the same path as the 64-bit integers: its eight bytes are
                        // swapped as a uint64_t, so they are not handled as a floating-point value
                        // before they are in order.
                        uint64_t u;
                        memcpy(&u, q, 8);
                        u = BUS_MESSAGE_BSWAP64(m, u);
                        if (p)
                                memcpy(p, &u, 8);
                }
                }
        }
        }

        // Position and signature index are moved together, after the value has passed its checks;
        // moving one alone would make the next read take bytes for the wrong type.
        m->rindex = ri;
        container_advance(c, 1);
        return 1;
}

// Replaces the container's cached contents with the n characters at s.
static int set_peeked(BusMessageContainer *c, const char *s, size_t n, const char **ret) {
        // The new copy is made before the old one is freed, so a failed allocation keeps the
        // cached text. Text handed out earlier is gone after the next successful call for this
        // container, or once the container is popped.
        char *p = strndup(s, n);
        if (!p)
                return -ENOMEM;
        free(c->peeked_contents);
        c->peeked_contents = p;
        *ret = p;
        return 0;
}

// Describes the next value without moving past it. At the end of the signature or of an array it
// returns 0 with type 0 and null contents. Basic types have null contents as well, so the type has
// to be looked at to tell the cases apart.
int vx_bus_message_peek_type(vx_bus_message *m, char *type, const char **contents) {
        assert_read_common(m);

        BusMessageContainer *c = message_get_last_container(m);
        if (at_end_of_signature(c) || message_end_of_array(m, m->rindex)) {
                if (type)
                        *type = 0;
                if (contents)
                        *contents = nullptr;
                return 0;
        }

        const char *t = c->signature + c->index;
        char tt;
        const char *cc = nullptr;
        if (bus_type_is_basic(*t))
                tt = *t;
        else if (*t == '(' || *t == '{' || *t == 'a') {
                size_t l;
                if (int r = signature_element_length(t, &l); r < 0)
                        return r;
                tt = *t == 'a' ? 'a' : *t == '(' ? BUS_TYPE_STRUCT : BUS_TYPE_DICT_ENTRY;
                // The brackets are cut off: "a{sv}" with l 5 gives "{sv}", "(si)" with l 4 gives
                // "si". A copy is needed because the contents may end in the middle of
                // c->signature, where no NUL stands.
                if (contents) {
                        int r = *t == 'a' ? set_peeked(c, t + 1, l - 1, &cc) : set_peeked(c, t + 1, l - 2, &cc);
                        if (r < 0)
                                return r;
                }
        } else if (*t == 'v') {
                tt = 'v';
                if (contents) {
                        // The signature says just "v"; what is inside is written in the body. It
                        // is read with a local position, so the variant can still be entered
                        // afterwards, and *contents then points into the body instead of the
                        // cache.
                        size_t ri = m->rindex;
                        if (int r = peek_body_signature(m, &ri, &cc); r < 0)
                                return r;
                }
        } else
                return -EINVAL;

        if (type)
                *type = tt;
        if (contents)
                *contents = cc;
        return 1;
}

// A close of 0 is for arrays, which have no closing bracket. For the others it rules out a prefix
// match: contents "si" do not fit "(sii)". After l matching characters, t[1 + l] is at worst the
// terminating NUL, so reading it stays inside the string.
static bool signature_at_is(const BusMessageContainer *c, char open, const char *contents, char close) {
        const char *t = c->signature + c->index;
        size_t l = strlen(contents);
        if (t[0] != open || strncmp(t + 1, contents, l) != 0)
                return false;
        return close == 0 || t[1 + l] == close;
}

// Makes the next value the current container: 1 when entered, 0 at the end of an array. If type is
// 0 or contents is null, vx_bus_message_peek_type() supplies what is missing. The checks work on a
// local position, so a refused entry leaves the reading position as it was.
int vx_bus_message_enter_container(vx_bus_message *m, char type, const char *contents) {
        assert_read_common(m);
        assert_return(type != 0 || !contents, -EINVAL);

        if (type == 0 || !contents) {
                char tt;
                const char *cc;
                if (int r = vx_bus_message_peek_type(m, &tt, &cc); r < 0)
                        return r;
                if (type != 0 && type != tt)
                        return -ENXIO;
                type = tt;
                contents = cc;
        }

        // The limit on depth also bounds how far vx_bus_message_skip() recurses into containers,
        // since it enters one per level.
        if (m->n_containers >= BUS_CONTAINER_NESTING_MAX)
                return -EBADMSG;
        if (m->n_containers >= m->containers_allocated) {
                size_t n = m->containers_allocated == 0 ? 4 : 2 * m->containers_allocated;
                auto p = static_cast<BusMessageContainer *>(realloc(m->containers, n * sizeof(BusMessageContainer)));
                if (!p)
                        return -ENOMEM;
                m->containers = p;
                m->containers_allocated = n;
        }

        // Fetched after the array of containers may have been moved by realloc().
        BusMessageContainer *c = message_get_last_container(m);
        if (at_end_of_signature(c))
                return -ENXIO;
        if (message_end_of_array(m, m->rindex))
                return 0;
        // Contents are still null here when the next value is a basic one, which cannot be
        // entered.
        if (!contents)
                return -EINVAL;

        size_t ri = m->rindex;
        uint32_t *array_size = nullptr;
        size_t advance;
        void *q;
        switch (type) {
        case 'a': {
                if (!signature_is_single(contents, true))
                        return -EINVAL;
                if (!signature_at_is(c, 'a', contents, 0))
                        return -ENXIO;
                if (message_peek_body(m, &ri, 4, 4, &q) < 0)
                        return -EBADMSG;
                // The length is capped before it takes part in position arithmetic.
                if (BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(q)) > BUS_ARRAY_MAX_SIZE)
                        return -EBADMSG;
                // Points at the length word in the body. The value stays in the byte order of the
                // message and has to be swapped at each use, as vx_bus_message_exit_container()
                // does.
                array_size = static_cast<uint32_t *>(q);
                // The padding before the first element is skipped even when the array is empty,
                // and it is not part of the length. For "x" with the length word at 0, ri goes to
                // 4 and then to 8, where the elements begin.
                if (message_peek_body(m, &ri, bus_type_get_alignment(contents[0]), 0, nullptr) < 0)
                        return -EBADMSG;
                advance = 1 + strlen(contents);
                break;
        }
        case 'v': {
                if (!signature_is_single(contents, false))
                        return -EINVAL;
                if (c->signature[c->index] != 'v')
                        return -ENXIO;
                const char *s;
                if (int r = peek_body_signature(m, &ri, &s); r < 0)
                        return r;
                // The signature in the body must equal what the caller expects: a variant holding
                // "u" cannot be entered as "s".
                if (!streq(s, contents))
                        return -ENXIO;
                advance = 1;
                break;
        }
        case BUS_TYPE_STRUCT:
                if (isempty(contents) || !signature_is_valid(contents, false))
                        return -EINVAL;
                if (!signature_at_is(c, '(', contents, ')'))
                        return -ENXIO;
                if (message_peek_body(m, &ri, 8, 0, nullptr) < 0)
                        return -EBADMSG;
                advance = strlen(contents) + 2;
                break;
        case BUS_TYPE_DICT_ENTRY:
                if (!signature_is_pair(contents))
                        return -EINVAL;
                if (c->kind != 'a' || !signature_at_is(c, '{', contents, '}'))
                        return -ENXIO;
                if (message_peek_body(m, &ri, 8, 0, nullptr) < 0)
                        return -EBADMSG;
                // The same '{' has to describe the next entry of the array too, so the parent's
                // index stays on it.
                advance = 0;
                break;
        default:
                return -EINVAL;
        }

        char *signature = strdup(contents);
        if (!signature)
                return -ENOMEM;
        // Kept as the way back: vx_bus_message_read_array() restores this index when it backs out
        // of an array.
        c->saved_index = c->index;
        container_advance(c, advance);
        m->containers[m->n_containers++] = BusMessageContainer{
                .kind = type,
                .index = 0,
                .saved_index = 0,
                .signature = signature,
                .before = m->rindex,
                .begin = ri,
                .end = ri,
                .array_size = array_size,
                .peeked_contents = nullptr,
        };
        m->rindex = ri;
        return 1;
}

// Also frees the cached contents, so text obtained from vx_bus_message_peek_type() inside this
// container ends here. The caller must know that a container is open, as the count is lowered
// without a test.
static void message_pop_container(vx_bus_message *m) {
        BusMessageContainer *c = &m->containers[--m->n_containers];
        free(c->signature);
        free(c->peeked_contents);
}

// Leaves the current container once it has been read completely. The remainder is not skipped:
// unread values give -EBUSY, and the container stays entered.
int vx_bus_message_exit_container(vx_bus_message *m) {
        assert_read_common(m);
        assert_return(m->n_containers > 0, -ENXIO);

        BusMessageContainer *c = message_get_last_container(m);
        if (c->kind == 'a') {
                // An array is finished by position, because its signature does not tell how many
                // elements are left. With begin 8 and length 16, rindex has to be exactly 24.
                if (m->rindex != c->begin + BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(c->array_size)))
                        return -EBUSY;
        } else if (!at_end_of_signature(c))
                return -EBUSY;
        message_pop_container(m);
        return 1;
}

// With complete the question is about the whole message, so inside a container the answer is 0
// even if nothing follows it. Otherwise it is about the current container, where either the last
// member or the last array element has been passed.
int vx_bus_message_at_end(vx_bus_message *m, int complete) {
        assert_read_common(m);

        if (complete && m->n_containers > 0)
                return 0;
        BusMessageContainer *c = complete ? &m->top_container : message_get_last_container(m);
        if (at_end_of_signature(c))
                return 1;
        return c->kind == 'a' && message_end_of_array(m, m->rindex);
}

// With complete, leaves the open containers and returns to the first value; otherwise returns to
// the start of the current container and stays in it. The result tells whether there is a
// signature to read, not whether there are elements: an entered array without elements still gives
// 1.
int vx_bus_message_rewind(vx_bus_message *m, int complete) {
        assert_read_common(m);

        BusMessageContainer *c;
        if (complete) {
                // The containers are popped before the array is freed, since popping reads the
                // strings to free from it.
                while (m->n_containers > 0)
                        message_pop_container(m);
                free(m->containers);
                m->containers = nullptr;
                m->containers_allocated = 0;
                m->rindex = 0;
                c = &m->top_container;
                c->index = 0;
        } else {
                c = message_get_last_container(m);
                c->index = 0;
                m->rindex = c->begin;
        }
        return !isempty(c->signature);
}

// Enters the container whose complete type starts at t (of length k) with its own contents.
static int enter_by_type(vx_bus_message *m, const char *t, size_t k) {
        char contents[BUS_SIGNATURE_LENGTH_MAX + 1];
        // The limit leaves room for the contents and a NUL. vx_bus_message_skip() depends on it
        // too, as it copies k - 1 characters into a buffer of the same size after this call.
        if (k > BUS_SIGNATURE_LENGTH_MAX + 1)
                return -EINVAL;
        // An array drops just its 'a', the others drop both brackets: "(si)" has k 4, which leaves
        // the 2 characters "si".
        size_t n = *t == 'a' ? k - 1 : k - 2;
        memcpy(contents, t + 1, n);
        contents[n] = 0;
        char type = *t == 'a' ? 'a' : *t == '(' ? BUS_TYPE_STRUCT : BUS_TYPE_DICT_ENTRY;
        return vx_bus_message_enter_container(m, type, contents);
}

// Steps over the values named in types, or over the next single value if types is null. It
// recurses into containers and then onwards along the string: for "sas" it reads the string,
// enters the array, skips each "s", exits, and ends on the empty rest. Values are checked as in a
// normal read. Returns 0 for an empty type string or at the end of an array.
int vx_bus_message_skip(vx_bus_message *m, const char *types) {
        assert_read_common(m);

        // Declared outside the branch because types may point into it for the rest of the call.
        char buf[BUS_SIGNATURE_LENGTH_MAX + 1];
        if (!types) {
                BusMessageContainer *c = message_get_last_container(m);
                if (at_end_of_signature(c))
                        return -ENXIO;
                if (message_end_of_array(m, m->rindex))
                        return 0;
                size_t l;
                if (int r = signature_element_length(c->signature + c->index, &l); r < 0)
                        return r;
                if (l > BUS_SIGNATURE_LENGTH_MAX)
                        return -EINVAL;
                memcpy(buf, c->signature + c->index, l);
                buf[l] = 0;
                types = buf;
        }
        if (*types == 0)
                return 0;

        size_t k;
        if (bus_type_is_basic(*types)) {
                int r = vx_bus_message_read_basic(m, *types, nullptr);
                // The 0 for the end of an array is passed up, and the element loop below stops on
                // it.
                if (r <= 0)
                        return r;
                k = 1;
        } else if (*types == 'v') {
                char type;
                const char *contents;
                // What a variant holds is known from the body alone, so its type is peeked first,
                // and the variant is then entered and skipped with that text.
                int r = vx_bus_message_peek_type(m, &type, &contents);
                if (r <= 0)
                        return r;
                if (type != 'v')
                        return -ENXIO;
                char inner[BUS_SIGNATURE_LENGTH_MAX + 1];
                strncpy(inner, contents, sizeof(inner) - 1);
                inner[sizeof(inner) - 1] = 0;
                if (r = vx_bus_message_enter_container(m, 'v', inner); r <= 0)
                        return r;
                if (r = vx_bus_message_skip(m, inner); r < 0)
                        return r;
                if (r = vx_bus_message_exit_container(m); r < 0)
                        return r;
                k = 1;
        } else if (*types == '(' || *types == '{' || *types == 'a') {
                if (int r = signature_element_length(types, &k); r < 0)
                        return r;
                int r = enter_by_type(m, types, k);
                if (r <= 0)
                        return r;
                if (*types == 'a') {
                        char element[BUS_SIGNATURE_LENGTH_MAX + 1];
                        memcpy(element, types + 1, k - 1);
                        element[k - 1] = 0;
                        // Runs until a read inside reports the end of the array with 0, so an
                        // empty array leaves after one call. The position is then at the end of
                        // the elements, as vx_bus_message_exit_container() requires.
                        do
                                r = vx_bus_message_skip(m, element);
                        while (r > 0);
                        if (r < 0)
                                return r;
                } else {
                        // This text belongs to the container just entered. Deeper containers may
                        // move the array of containers but not this string, which is freed by the
                        // exit below.
                        const char *members = message_get_last_container(m)->signature;
                        if (r = vx_bus_message_skip(m, members); r < 0)
                                return r;
                }
                if (r = vx_bus_message_exit_container(m); r < 0)
                        return r;
        } else
                return -EINVAL;

        // A 0 from the rest of the string is not passed on, because this call has already skipped
        // a value.
        if (int r = vx_bus_message_skip(m, types + k); r < 0)
                return r;
        return 1;
}

// Reads along a type string, with the walk and the containers of the message moving in step. An
// array takes its number of elements from the caller, and it has to match: for "as" with count 2,
// a third string in the message makes the exit fail with -EBUSY, and a missing second one gives
// -ENXIO.
int vx_bus_message_readv(vx_bus_message *m, const char *types, va_list ap) {
        assert_read_common(m);
        assert_return(types, -EINVAL);

        if (*types == 0)
                return 0;

        BusTypeWalk walk(types);
        bool processed = false;
        // The end of an array ends the whole read: nothing when it was the first value.
        auto ended = [&processed]() { return processed ? -ENXIO : 0; };

        for (;;) {
                // A finished level is left before the next type is taken. Leaving the container of
                // the message here is what detects elements or members that were not read.
                if (walk.level_done()) {
                        if (!walk.leave())
                                return 1;
                        if (int r = vx_bus_message_exit_container(m); r < 0)
                                return r;
                        continue;
                }

                const char *t = walk.next();

                int r;
                if (bus_type_is_basic(*t)) {
                        // The argument is the place to store the value. A null pointer checks the
                        // value and steps over it.
                        r = vx_bus_message_read_basic(m, *t, va_arg(ap, void *));
                        if (r == 0)
                                return ended();
                        if (r < 0)
                                return r;
                } else if (*t == 'v') {
                        // The caller names the expected contents of the variant, and entering
                        // fails if the message holds something else. The places for the contents
                        // follow as further arguments.
                        const char *contents = va_arg(ap, const char *);
                        if (!contents)
                                return -EINVAL;
                        r = vx_bus_message_enter_container(m, 'v', contents);
                        if (r == 0)
                                return ended();
                        if (r < 0)
                                return r;
                        if (r = walk.enter_variant(contents); r < 0)
                                return r;
                } else if (*t == 'a' || *t == '(' || *t == '{') {
                        size_t k;
                        if (signature_element_length(t, &k) < 0)
                                return -EINVAL;
                        r = enter_by_type(m, t, k);
                        if (r == 0)
                                return ended();
                        if (r < 0)
                                return r;
                        // Arrays alone carry a count argument, placed ahead of the pointers for
                        // their elements. Fetching it for a struct would take the pointer of its
                        // first member.
                        if (r = walk.enter_container(t, k, *t == 'a' ? va_arg(ap, unsigned) : UINT_MAX); r < 0)
                                return r;
                } else
                        return -EINVAL;
                // From here on the end of an array is an error: earlier values may already be
                // stored with the caller, so a plain 0 would hide a partial read.
                processed = true;
        }
}

int vx_bus_message_read(vx_bus_message *m, const char *types, ...) {
        va_list ap;
        va_start(ap, types);
        int r = vx_bus_message_readv(m, types, ap);
        va_end(ap);
        return r;
}

// Hands out an array of fixed-size elements as one pointer into the body, without copying, so it
// lasts no longer than the message. The size is in bytes: three 'u' elements give 12. At the end
// of an enclosing array the result is 0 with a null pointer.
int vx_bus_message_read_array(vx_bus_message *m, char type, const void **ptr, size_t *size) {
        assert_read_common(m);
        assert_return(bus_type_is_trivial(type), -EINVAL);
        assert_return(ptr, -EINVAL);
        assert_return(size, -EINVAL);
        // The elements are handed out as they lie in the body, so their byte order must already be
        // that of the host.
        assert_return(!BUS_MESSAGE_NEED_BSWAP(m), -EOPNOTSUPP);

        const char contents[2] = {type, 0};
        int r = vx_bus_message_enter_container(m, 'a', contents);
        if (r < 0)
                return r;
        if (r == 0) {
                *ptr = nullptr;
                *size = 0;
                return 0;
        }

        BusMessageContainer *c = message_get_last_container(m);
        size_t align = bus_type_get_alignment(type);
        size_t sz = BUS_MESSAGE_BSWAP32(m, unaligned_read_ne32(c->array_size));
        void *p;
        if (sz == 0)
                // Nothing to point at, but callers tell an empty array from none by the pointer.
                p = reinterpret_cast<void *>(align);
        else
                r = message_peek_body(m, &m->rindex, align, sz, &p);
        // The peek above moved m->rindex itself past the elements, which is what the exit tests
        // for. An empty array needs no move, as begin is already its end.
        if (r >= 0)
                r = vx_bus_message_exit_container(m);
        if (r < 0) {
                // Undoes the entry. before is read first, because c is given up by the pop. A
                // failed exit has not popped the container, so it is popped once here. Restoring
                // saved_index puts the parent back on the type of the array, and the same value
                // can be read again in another way.
                m->rindex = c->before;
                message_pop_container(m);
                BusMessageContainer *e = message_get_last_container(m);
                e->index = e->saved_index;
                return r;
        }

        *ptr = p;
        *size = sz;
        return 1;
}

// Adds the strings of an array of 's', 'o' or 'g' to the vector in *l. Strings added before an
// error stay there, so a caller that wants all or nothing passes a vector of its own, as
// vx_bus_message_read_strv() does.
int vx_bus_message_read_strv_extend(vx_bus_message *m, char ***l) {
        assert_se(m);
        assert_se(l);

        char type;
        const char *contents;
        int r = vx_bus_message_peek_type(m, &type, &contents);
        if (r < 0)
                return r;
        // strchr() also finds the terminating NUL of "sog", so an empty contents string needs its
        // own test. The last test allows exactly one letter.
        if (r == 0 || type != 'a' || !contents || !strchr("sog", contents[0]) || contents[0] == 0 || contents[1] != 0)
                return -ENXIO;
        // The letter is copied because contents may lie in the cache of the container, while it is
        // needed for the whole loop.
        char element[2] = {contents[0], 0};
        if (r = vx_bus_message_enter_container(m, 'a', element); r <= 0)
                return r;
        // The length is carried along: a client's million names cost a million steps, not their square.
        size_t n = strv_length(*l);
        for (;;) {
                const char *s;
                // The same letter is read each time, since one element type serves the whole
                // array. The 0 that ends the loop leaves the position where the exit expects it.
                r = vx_bus_message_read_basic(m, element[0], &s);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;
                if (r = strv_extend_with_size(l, &n, s); r < 0)
                        return r;
        }
        if (r = vx_bus_message_exit_container(m); r < 0)
                return r;
        return 1;
}

// Gives the caller a new vector, which the caller then owns. Whatever *l held before is
// overwritten without being freed.
int vx_bus_message_read_strv(vx_bus_message *m, char ***l) {
        assert_read_common(m);
        assert_return(l, -EINVAL);

        // Tested here because vx_bus_message_read_strv_extend() answers -ENXIO at the end of an
        // enclosing array, where this call reports 0.
        if (message_end_of_array(m, m->rindex))
                return 0;
        // Collects into a local vector, so *l is left alone on an error and the strings read so
        // far are freed.
        OwnedStrv strv;
        int r = vx_bus_message_read_strv_extend(m, inout(strv));
        if (r <= 0)
                return r;
        // An empty array still gives a vector.
        if (!strv) {
                // One zeroed pointer is a vector with just its terminating null entry.
                strv = OwnedStrv{static_cast<char **>(calloc(1, sizeof(char *)))};
                if (!strv)
                        return -ENOMEM;
        }
        *l = TAKE_PTR(strv);
        return 1;
}

// Compares the next value with a type, with contents or with both, and does not move past it. The
// result is 1 for a match and 0 for a mismatch or when no value is left.
int vx_bus_message_verify_type(vx_bus_message *m, char type, const char *contents) {
        assert_read_common(m);
        assert_return(type == 0 || bus_type_is_valid(type), -EINVAL);
        assert_return(!contents || signature_is_valid(contents, true), -EINVAL);
        // Contents belong to container types, so "s" as contents of a 'u' is refused. Type 0 with
        // contents accepts whichever container holds them.
        assert_return(!contents || type == 0 || bus_type_is_container(type), -EINVAL);
        assert_return(type != 0 || contents, -EINVAL);

        char t;
        const char *c;
        int r = vx_bus_message_peek_type(m, &t, &c);
        if (r <= 0)
                return r;
        if (type != 0 && type != t)
                return 0;
        if (!contents)
                return 1;
        // A basic value has null contents, which match no string.
        return c && streq(contents, c);
}

// The text belongs to the message. That of an entered container is freed when it is exited, and
// that of the body may move while values are still being appended. A container or body without a
// signature gives an empty string, not null.
const char *vx_bus_message_get_signature(vx_bus_message *m, int complete) {
        if (!m)
                return nullptr;
        BusMessageContainer *c = complete ? &m->top_container : message_get_last_container(m);
        return c->signature ?: "";
}

// Judged by the signature of the body and not by its size. There is no test for sealing, so it
// also answers while a message is being built.
int vx_bus_message_is_empty(vx_bus_message *m) {
        assert_return(m, -EINVAL);
        return isempty(m->top_container.signature);
}

// A null signature counts as the empty one on either side, so passing null asks whether the
// message has no values. The comparison covers the whole body signature, whatever container is
// entered.
int vx_bus_message_has_signature(vx_bus_message *m, const char *signature) {
        assert_return(m, -EINVAL);
        return streq(m->top_container.signature ?: "", signature ?: "");
}

static bool is_string_like(char type, const char *contents) {
        if (type == 's' || type == 'o' || type == 'g')
                return true;
        // The contents must be a single letter: "as" qualifies, while "a{ss}" fails on its first
        // character. As strchr() finds the NUL too, empty contents are excluded by hand.
        return type == 'a' && contents && strchr("sog", contents[0]) && contents[0] != 0 && contents[1] == 0;
}

// Rewinds and walks the top-level values up to position i, all of them string-like.
static int message_seek_arg(vx_bus_message *m, unsigned i, char *ret_type) {
        (void) vx_bus_message_rewind(m, true);
        // Argument i is reached only across string-like values. With the signature "sis", 0 works,
        // but 2 gives -ENXIO because the 'i' at position 1 stops the walk. On success the message
        // stands in front of the argument, still unread. An earlier reading position and entered
        // containers are lost.
        for (unsigned j = 0;; j++) {
                char type;
                const char *contents;
                int r = vx_bus_message_peek_type(m, &type, &contents);
                if (r < 0)
                        return r;
                if (r == 0 || !is_string_like(type, contents))
                        return -ENXIO;
                if (j == i) {
                        *ret_type = type;
                        return 0;
                }
                if (r = vx_bus_message_skip(m, nullptr); r < 0)
                        return r;
        }
}

// Reads argument i, counted from 0, as a single string. *str points into the message. An array at
// that place gives -ENXIO, as does a message with too few arguments.
int bus_message_get_arg(vx_bus_message *m, unsigned i, const char **str) {
        assert_se(m);
        assert_se(str);

        char type;
        if (int r = message_seek_arg(m, i, &type); r < 0)
                return r;
        if (type == 'a')
                return -ENXIO;
        return vx_bus_message_read_basic(m, type, str);
}

// The counterpart for arrays of strings: a single string at position i gives -ENXIO. Unlike the
// text from bus_message_get_arg(), the vector belongs to the caller.
int bus_message_get_arg_strv(vx_bus_message *m, unsigned i, char ***strv) {
        assert_se(m);
        assert_se(strv);

        char type;
        if (int r = message_seek_arg(m, i, &type); r < 0)
                return r;
        if (type != 'a')
                return -ENXIO;
        return vx_bus_message_read_strv(m, strv);
}
