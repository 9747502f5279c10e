// The build language: values written out as command codes with their arguments, interpreted
// with a stack of levels, one per open container.
#include <net/ethernet.h>
#include <netinet/in.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "alloc-util.h"
#include "env-util.h"
#include "ether-addr-util.h"
#include "in-addr-util.h"
#include "json-internal.h"
#include "json-util.h"
#include "ordered-set.h"
#include "ratelimit.h"
#include "set.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"

namespace {

// Relies on the order of the command codes: a code counts as a value when it lies in one of the
// two ranges or opens an object. Both BEGIN commands count, since a container fills the place of
// one value. A value command added outside these ranges would be refused by placement_ok wherever
// a value is due.
bool is_value_command(int c) {
        return (c >= VX_JSON_BUILD_STRING && c <= VX_JSON_BUILD_ARRAY_BEGIN) || c == VX_JSON_BUILD_OBJECT_BEGIN ||
               (c >= VX_JSON_BUILD_NULL && c <= VX_JSON_BUILD_DEVNUM);
}

// An empty range counts as all zero, so a length of 0 gives true and the callers that test for it
// drop the pair.
bool bytes_are_zero(const void *p, size_t n) {
        const uint8_t *b = static_cast<const uint8_t *>(p);
        for (size_t i = 0; i < n; i++)
                if (b[i] != 0)
                        return false;
        return true;
}

int new_dual_timestamp(vx_json_variant **ret, const DualTimestamp *t) {
        if (!dual_timestamp_is_set(t))
                return vx_json_variant_new_null(ret);
        // The casts matter: the interpreter reads each VX_JSON_BUILD_UNSIGNED argument back as
        // uint64_t, and a variadic call does no conversion to that type by itself.
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "realtime", VX_JSON_BUILD_UNSIGNED,
                             static_cast<uint64_t>(t->realtime), VX_JSON_BUILD_PAIR, "monotonic",
                             VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(t->monotonic), VX_JSON_BUILD_OBJECT_END);
}

// Both fields must be above zero: an interval of 5 with a burst of 0 counts as disabled, and
// new_ratelimit then gives a JSON null.
bool ratelimit_enabled(const RateLimit *rl) {
        return rl->interval > 0 && rl->burst > 0;
}

int new_ratelimit(vx_json_variant **ret, const RateLimit *rl) {
        if (!ratelimit_enabled(rl))
                return vx_json_variant_new_null(ret);
        return vx_json_build(ret, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "intervalUSec",
                             VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(rl->interval), VX_JSON_BUILD_PAIR, "burst",
                             VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(rl->burst), VX_JSON_BUILD_OBJECT_END);
}

// The merged list is a temporary that this function owns, released on every return path once the
// array has been built or has failed.
int new_strv_env_pair(vx_json_variant **ret, char **l) {
        OwnedStrv merged;
        if (int r = strv_env_get_merged(l, merged.put()); r < 0)
                return r;
        return vx_json_variant_new_array_strv(ret, merged.get());
}

int new_string_set(vx_json_variant **ret, Set *s) {
        void **keys = nullptr;
        if (int r = set_dump_sorted(s, &keys, nullptr); r < 0)
                return r;
        int r = vx_json_variant_new_array_strv(ret, reinterpret_cast<char **>(keys));
        // Only the dumped array is freed, not the strings it points to. The result is kept in r
        // first so that the array is freed on failure as well.
        free(keys);
        return r;
}

int new_string_ordered_set(vx_json_variant **ret, OrderedSet *s) {
        // The owner frees the pointer array alone, never the strings in it. A null array is
        // reported as lack of memory.
        Owned<char *, free> l{ordered_set_get_strv(s)};
        if (!l)
                return -ENOMEM;
        return vx_json_variant_new_array_strv(ret, l.get());
}

int new_underscorified(vx_json_variant **ret, const char *s) {
        // The replacement is done in place, so it needs a private copy: "foo-bar-baz" becomes
        // "foo_bar_baz" while the caller's string stays as it was.
        OwnedStr c{strdup(s)};
        if (!c)
                return -ENOMEM;
        string_replace_char(c.get(), '-', '_');
        return vx_json_variant_new_string(ret, c.get());
}

int new_iovec(vx_json_variant **ret, const struct iovec *iov, bool hex) {
        // A missing iovec gives an empty string, not a JSON null, in both encodings.
        if (!iov)
                return vx_json_variant_new_string(ret, "");
        return hex ? vx_json_variant_new_hex(ret, iov->iov_base, iov->iov_len)
                   : vx_json_variant_new_base64(ret, iov->iov_base, iov->iov_len);
}

// The value of a value command, its arguments read from ap. Only the literal is made on a
// suppressed level, so that bad text fails there too; a callback's key name is taken from *name.
int read_value(int command, va_list *ap, bool suppressed, const char **name, vx_json_variant **ret) {
        OwnedJsonVariant v;
        int r = 0;

        switch (command) {
        case VX_JSON_BUILD_STRING: {
                const char *s = va_arg(*ap, const char *);
                if (!suppressed)
                        r = vx_json_variant_new_string(v.put(), s);
                break;
        }
        case VX_JSON_BUILD_INTEGER: {
                // The argument must really be 64 bits wide. A plain 5 is passed as an int, which
                // does not match the type read here, so callers have to cast.
                int64_t i = va_arg(*ap, int64_t);
                if (!suppressed)
                        r = vx_json_variant_new_integer(v.put(), i);
                break;
        }
        case VX_JSON_BUILD_UNSIGNED: {
                uint64_t u = va_arg(*ap, uint64_t);
                if (!suppressed)
                        r = vx_json_variant_new_unsigned(v.put(), u);
                break;
        }
        case VX_JSON_BUILD_REAL: {
                double d = va_arg(*ap, double);
                if (!suppressed)
                        r = vx_json_variant_new_real(v.put(), d);
                break;
        }
        case VX_JSON_BUILD_BOOLEAN: {
                // Read as int because a bool passed through "..." is promoted to int.
                int b = va_arg(*ap, int);
                if (!suppressed)
                        r = vx_json_variant_new_boolean(v.put(), b);
                break;
        }
        case VX_JSON_BUILD_NULL:
                if (!suppressed)
                        r = vx_json_variant_new_null(v.put());
                break;
        case VX_JSON_BUILD_VARIANT: {
                vx_json_variant *p = va_arg(*ap, vx_json_variant *);
                // A null pointer is turned into the JSON null because build takes an empty result
                // to mean that there is nothing to append, which would leave an object key without
                // its value.
                if (!suppressed)
                        v.reset(p ? vx_json_variant_ref(p) : JSON_VARIANT_MAGIC_NULL);
                break;
        }
        case VX_JSON_BUILD_VARIANT_ARRAY: {
                vx_json_variant **array = va_arg(*ap, vx_json_variant **);
                size_t n = va_arg(*ap, size_t);
                if (!suppressed)
                        r = vx_json_variant_new_array(v.put(), array, n);
                break;
        }
        case VX_JSON_BUILD_LITERAL: {
                const char *text = va_arg(*ap, const char *);
                if (text)
                        r = vx_json_parse(text, 0, v.put(), nullptr, nullptr);
                else if (!suppressed)
                        r = vx_json_variant_new_null(v.put());
                break;
        }
        case VX_JSON_BUILD_STRV: {
                char **l = va_arg(*ap, char **);
                if (!suppressed)
                        r = vx_json_variant_new_array_strv(v.put(), l);
                break;
        }
        case VX_JSON_BUILD_BASE64:
        case VX_JSON_BUILD_BASE32HEX:
        case VX_JSON_BUILD_HEX:
        case VX_JSON_BUILD_OCTESCAPE:
        case VX_JSON_BUILD_BYTE_ARRAY: {
                const void *p = va_arg(*ap, const void *);
                size_t n = va_arg(*ap, size_t);
                if (suppressed)
                        break;
                r = command == VX_JSON_BUILD_BASE64      ? vx_json_variant_new_base64(v.put(), p, n)
                    : command == VX_JSON_BUILD_BASE32HEX ? vx_json_variant_new_base32hex(v.put(), p, n)
                    : command == VX_JSON_BUILD_HEX       ? vx_json_variant_new_hex(v.put(), p, n)
                    : command == VX_JSON_BUILD_OCTESCAPE ? vx_json_variant_new_octescape(v.put(), p, n)
                                                         : vx_json_variant_new_array_bytes(v.put(), p, n);
                break;
        }
        case VX_JSON_BUILD_ID128:
        case VX_JSON_BUILD_UUID: {
                const vx_id128_t *id = va_arg(*ap, const vx_id128_t *);
                // The id is dereferenced only when the value is wanted, so the pointer is not
                // touched on a suppressed level.
                if (!suppressed)
                        r = command == VX_JSON_BUILD_ID128 ? vx_json_variant_new_id128(v.put(), *id)
                                                           : vx_json_variant_new_uuid(v.put(), *id);
                break;
        }
        case VX_JSON_BUILD_CALLBACK: {
                vx_json_build_callback_t cb = va_arg(*ap, vx_json_build_callback_t);
                void *userdata = va_arg(*ap, void *);
                // A callback that succeeds without producing a value, or a null callback, still
                // has to fill its place and so yields a JSON null. The key is handed out once:
                // after a pair "a" whose value is an array of two callbacks, the first is given
                // "a" and the second nullptr.
                if (!suppressed && cb) {
                        r = cb(v.put(), *name, userdata);
                        if (r >= 0 && !v)
                                v.reset(JSON_VARIANT_MAGIC_NULL);
                } else if (!suppressed)
                        v.reset(JSON_VARIANT_MAGIC_NULL);
                *name = nullptr;
                break;
        }
        case VX_JSON_BUILD_STRV_ENV_PAIR: {
                char **l = va_arg(*ap, char **);
                if (!suppressed)
                        r = new_strv_env_pair(v.put(), l);
                break;
        }
        case VX_JSON_BUILD_IOVEC_BASE64:
        case VX_JSON_BUILD_IOVEC_HEX: {
                const struct iovec *iov = va_arg(*ap, const struct iovec *);
                if (!suppressed)
                        r = new_iovec(v.put(), iov, command == VX_JSON_BUILD_IOVEC_HEX);
                break;
        }
        case VX_JSON_BUILD_HW_ADDR: {
                const HwAddr *a = va_arg(*ap, const HwAddr *);
                if (!suppressed)
                        r = vx_json_variant_new_array_bytes(v.put(), a->bytes, a->length);
                break;
        }
        case VX_JSON_BUILD_STRING_SET: {
                Set *s = va_arg(*ap, Set *);
                if (!suppressed)
                        r = new_string_set(v.put(), s);
                break;
        }
        case VX_JSON_BUILD_STRING_ORDERED_SET: {
                OrderedSet *s = va_arg(*ap, OrderedSet *);
                if (!suppressed)
                        r = new_string_ordered_set(v.put(), s);
                break;
        }
        case VX_JSON_BUILD_STRING_UNDERSCORIFY: {
                const char *s = va_arg(*ap, const char *);
                if (!suppressed)
                        r = new_underscorified(v.put(), s);
                break;
        }
        case VX_JSON_BUILD_DUAL_TIMESTAMP: {
                const DualTimestamp *t = va_arg(*ap, const DualTimestamp *);
                if (!suppressed)
                        r = new_dual_timestamp(v.put(), t);
                break;
        }
        case VX_JSON_BUILD_RATELIMIT: {
                const RateLimit *rl = va_arg(*ap, const RateLimit *);
                if (!suppressed)
                        r = new_ratelimit(v.put(), rl);
                break;
        }
        case VX_JSON_BUILD_TRISTATE: {
                int b = va_arg(*ap, int);
                // Three outcomes from one int: -1 gives null, 0 gives false and 1 gives true.
                if (!suppressed)
                        r = b < 0 ? vx_json_variant_new_null(v.put()) : vx_json_variant_new_boolean(v.put(), b);
                break;
        }
        case VX_JSON_BUILD_PIDREF: {
                PidRef *p = va_arg(*ap, PidRef *);
                if (!suppressed)
                        r = json_variant_new_pidref(v.put(), p);
                break;
        }
        case VX_JSON_BUILD_DEVNUM: {
                dev_t dev = va_arg(*ap, dev_t);
                if (!suppressed)
                        r = json_variant_new_devnum(v.put(), dev);
                break;
        }
        default:
                assert_not_reached();
        }

        if (r < 0)
                return r;
        *ret = TAKE_PTR(v);
        return 0;
}

// A conditional pair's value, or nothing (NULL) when its condition fails. The key is read by the
// caller.
int read_pair_value(int command, va_list *ap, bool suppressed, const char *name, vx_json_variant **ret) {
        OwnedJsonVariant v;
        int r = 0;

        switch (command) {
        case VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO:
        case VX_JSON_BUILD_PAIR_INTEGER_NON_NEGATIVE: {
                int64_t i = va_arg(*ap, int64_t);
                // The two conditions differ at both ends: 0 is dropped by NON_ZERO and kept by
                // NON_NEGATIVE, while -3 is kept by NON_ZERO and dropped by NON_NEGATIVE.
                if (!suppressed && (command == VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO ? i != 0 : i >= 0))
                        r = vx_json_variant_new_integer(v.put(), i);
                break;
        }
        case VX_JSON_BUILD_PAIR_UNSIGNED_NON_ZERO:
        case VX_JSON_BUILD_PAIR_FINITE_USEC: {
                uint64_t u = va_arg(*ap, uint64_t);
                // For FINITE_USEC only USEC_INFINITY drops the pair, so 0 is written; for NON_ZERO
                // it is 0 that drops it.
                if (!suppressed && (command == VX_JSON_BUILD_PAIR_UNSIGNED_NON_ZERO ? u != 0 : u != USEC_INFINITY))
                        r = vx_json_variant_new_unsigned(v.put(), u);
                break;
        }
        case VX_JSON_BUILD_PAIR_UNSIGNED_NOT_EQUAL: {
                uint64_t u = va_arg(*ap, uint64_t);
                uint64_t other = va_arg(*ap, uint64_t);
                // The second number is only compared, never written: 7 and 0 give the value 7,
                // while 7 and 7 drop the pair.
                if (!suppressed && u != other)
                        r = vx_json_variant_new_unsigned(v.put(), u);
                break;
        }
        case VX_JSON_BUILD_PAIR_STRING_NON_EMPTY: {
                const char *s = va_arg(*ap, const char *);
                if (!suppressed && !isempty(s))
                        r = vx_json_variant_new_string(v.put(), s);
                break;
        }
        case VX_JSON_BUILD_PAIR_STRV_NON_EMPTY:
        case VX_JSON_BUILD_PAIR_STRV_ENV_PAIR_NON_EMPTY: {
                char **l = va_arg(*ap, char **);
                if (suppressed || strv_isempty(l))
                        break;
                r = command == VX_JSON_BUILD_PAIR_STRV_NON_EMPTY ? vx_json_variant_new_array_strv(v.put(), l)
                                                                 : new_strv_env_pair(v.put(), l);
                break;
        }
        case VX_JSON_BUILD_PAIR_VARIANT_NON_NULL: {
                vx_json_variant *p = va_arg(*ap, vx_json_variant *);
                // Both a null pointer and a variant holding JSON null drop the pair, unlike
                // VX_JSON_BUILD_VARIANT, which writes null for a missing variant. The extra
                // reference is for v to own.
                if (!suppressed && p && !vx_json_variant_is_null(p))
                        v.reset(vx_json_variant_ref(p));
                break;
        }
        case VX_JSON_BUILD_PAIR_BYTE_ARRAY_NON_EMPTY:
        case VX_JSON_BUILD_PAIR_BASE64_NON_EMPTY:
        case VX_JSON_BUILD_PAIR_BASE32HEX_NON_EMPTY:
        case VX_JSON_BUILD_PAIR_HEX_NON_EMPTY:
        case VX_JSON_BUILD_PAIR_OCTESCAPE_NON_EMPTY: {
                const void *p = va_arg(*ap, const void *);
                size_t n = va_arg(*ap, size_t);
                // The length alone decides whether the pair is dropped; the pointer is not
                // examined.
                if (suppressed || n == 0)
                        break;
                r = command == VX_JSON_BUILD_PAIR_BASE64_NON_EMPTY      ? vx_json_variant_new_base64(v.put(), p, n)
                    : command == VX_JSON_BUILD_PAIR_BASE32HEX_NON_EMPTY ? vx_json_variant_new_base32hex(v.put(), p, n)
                    : command == VX_JSON_BUILD_PAIR_HEX_NON_EMPTY       ? vx_json_variant_new_hex(v.put(), p, n)
                    : command == VX_JSON_BUILD_PAIR_OCTESCAPE_NON_EMPTY
                            ? vx_json_variant_new_octescape(v.put(), p, n)
                            : vx_json_variant_new_array_bytes(v.put(), p, n);
                break;
        }
        case VX_JSON_BUILD_PAIR_IN4_ADDR_NON_NULL:
        case VX_JSON_BUILD_PAIR_IN6_ADDR_NON_NULL:
        case VX_JSON_BUILD_PAIR_ETHER_ADDR_NON_NULL: {
                const void *a = va_arg(*ap, const void *);
                // The command fixes how many bytes are read, 4 for IPv4, 16 for IPv6 and 6 for
                // Ethernet, so the caller passes no length. An address whose bytes are all zero
                // counts as unset and drops the pair.
                size_t n = command == VX_JSON_BUILD_PAIR_IN4_ADDR_NON_NULL   ? sizeof(struct in_addr)
                           : command == VX_JSON_BUILD_PAIR_IN6_ADDR_NON_NULL ? sizeof(struct in6_addr)
                                                                             : sizeof(struct ether_addr);
                if (!suppressed && a && !bytes_are_zero(a, n))
                        r = vx_json_variant_new_array_bytes(v.put(), a, n);
                break;
        }
        case VX_JSON_BUILD_PAIR_IN_ADDR_NON_NULL: {
                const InAddrUnion *a = va_arg(*ap, const InAddrUnion *);
                int family = va_arg(*ap, int);
                // A family other than AF_INET and AF_INET6 gives size 0, and the pair is then left
                // out without an error.
                size_t n = family == AF_INET    ? sizeof(struct in_addr)
                           : family == AF_INET6 ? sizeof(struct in6_addr)
                                                : 0;
                if (!suppressed && a && n > 0 && !bytes_are_zero(a, n))
                        r = vx_json_variant_new_array_bytes(v.put(), a, n);
                break;
        }
        case VX_JSON_BUILD_PAIR_HW_ADDR_NON_NULL: {
                const HwAddr *a = va_arg(*ap, const HwAddr *);
                if (!suppressed && a && a->length > 0 && !bytes_are_zero(a->bytes, a->length))
                        r = vx_json_variant_new_array_bytes(v.put(), a->bytes, a->length);
                break;
        }
        case VX_JSON_BUILD_PAIR_DUAL_TIMESTAMP_NON_NULL: {
                const DualTimestamp *t = va_arg(*ap, const DualTimestamp *);
                // The test has to come before the helper: new_dual_timestamp answers an unset
                // timestamp with a JSON null, and the pair would then be written with null instead
                // of being dropped.
                if (!suppressed && t && dual_timestamp_is_set(t))
                        r = new_dual_timestamp(v.put(), t);
                break;
        }
        case VX_JSON_BUILD_PAIR_RATELIMIT_ENABLED: {
                const RateLimit *rl = va_arg(*ap, const RateLimit *);
                // Tested here for the same reason as the timestamp: new_ratelimit gives a JSON
                // null for a disabled limit, which would keep the pair.
                if (!suppressed && rl && ratelimit_enabled(rl))
                        r = new_ratelimit(v.put(), rl);
                break;
        }
        case VX_JSON_BUILD_PAIR_CALLBACK_NON_NULL: {
                vx_json_build_callback_t cb = va_arg(*ap, vx_json_build_callback_t);
                void *userdata = va_arg(*ap, void *);
                // The callback can drop its own pair by succeeding and leaving v empty, whereas
                // for VX_JSON_BUILD_CALLBACK the same outcome becomes a JSON null.
                if (!suppressed && cb)
                        r = cb(v.put(), name, userdata);
                break;
        }
        case VX_JSON_BUILD_PAIR_TRISTATE_NON_NULL: {
                int b = va_arg(*ap, int);
                if (!suppressed && b >= 0)
                        r = vx_json_variant_new_boolean(v.put(), b);
                break;
        }
        case VX_JSON_BUILD_PAIR_PIDREF_NON_NULL: {
                PidRef *p = va_arg(*ap, PidRef *);
                if (!suppressed && p && p->pid > 0)
                        r = json_variant_new_pidref(v.put(), p);
                break;
        }
        default:
                assert_not_reached();
        }

        if (r < 0)
                return r;
        *ret = TAKE_PTR(v);
        return 0;
}

// The interpreter's levels; whatever is left on them is released with them.
class BuildStack {
      public:
        BuildStack() = default;
        // Copying is ruled out because the destructor releases the frames and frees their array;
        // two copies would do so twice.
        BuildStack(const BuildStack &) = delete;
        BuildStack &operator=(const BuildStack &) = delete;
        ~BuildStack() {
                for (size_t i = 0; i < n_; i++)
                        json_stack_release(frames_ + i);
                free(frames_);
        }

        // Needs at least one level. The pointer holds only until the next push, which may move the
        // whole array.
        JsonStackFrame *top() { return frames_ + n_ - 1; }
        size_t size() const { return n_; }

        int push(JsonExpect expect, size_t n_suppress) {
                if (!GREEDY_REALLOC(&frames_, n_ + 1))
                        return -ENOMEM;
                // The whole frame is assigned, so the members not named start out zero. That
                // matters because the slot may be fresh memory or may still hold the fields of a
                // popped level.
                frames_[n_++] = JsonStackFrame{.expect = expect, .n_suppress = n_suppress};
                return 0;
        }
        void pop() {
                // The elements are released before the count drops, because a later push
                // overwrites the slot without looking at what it held.
                json_stack_release(top());
                n_--;
        }

      private:
        JsonStackFrame *frames_ = nullptr;
        size_t n_ = 0;
};

// Takes over the caller's reference on success only. On failure the caller still owns v, which is
// why build gives up its owner after the call and not before.
int frame_append(JsonStackFrame *f, vx_json_variant *v) {
        if (!GREEDY_REALLOC(&f->elements, f->n_elements + 1))
                return -ENOMEM;
        f->elements[f->n_elements++] = v;
        return 0;
}

// A value fills the place the level waited for.
void frame_advance(JsonStackFrame *f) {
        // The bottom level takes exactly one value and is then finished. An array level matches
        // neither branch, since it accepts values until its END command.
        if (f->expect == EXPECT_TOPLEVEL)
                f->expect = EXPECT_END;
        else if (f->expect == EXPECT_OBJECT_VALUE)
                f->expect = EXPECT_OBJECT_KEY;
}

// Checks the order of commands before any of their arguments is read. After OBJECT_BEGIN and PAIR
// "a" the level waits for a value, so an OBJECT_END is refused, and so is a value given where a
// key is due.
bool placement_ok(int command, JsonExpect expect) {
        if (is_value_command(command))
                return IN_SET(expect, EXPECT_TOPLEVEL, EXPECT_OBJECT_VALUE, EXPECT_ARRAY_ELEMENT);
        if (command == VX_JSON_BUILD_ARRAY_END)
                return expect == EXPECT_ARRAY_ELEMENT;
        // What is left at this point is the pair commands and OBJECT_END, and both belong where
        // the next key could start.
        return expect == EXPECT_OBJECT_KEY;
}

// For OBJECT_BEGIN, PAIR "a", UNSIGNED 5, OBJECT_END: the first command marks the bottom level as
// filled and pushes an object level, the next two append the key and the number there, and the
// last turns those two elements into an object, pops, and appends it to the bottom level.
// Returning early at any point is fine for cleanup, as the stack and the owners release what they
// hold.
int build(vx_json_variant **ret, va_list *ap) {
        BuildStack stack;
        if (int r = stack.push(EXPECT_TOPLEVEL, 0); r < 0)
                return r;
        const char *name = nullptr;

        for (;;) {
                // Fetched anew in each round, since a push in the previous one may have moved the
                // frames.
                JsonStackFrame *cur = stack.top();
                // Checked before the next argument is read, so the command list needs no
                // terminator: it ends with the outermost value, and nothing behind that is
                // consumed.
                if (cur->expect == EXPECT_END)
                        break;

                int command = va_arg(*ap, int);
                // Nothing tells how many arguments an unknown code has: reading on would be guesswork.
                if (command < 0 || command >= _VX_JSON_BUILD_COMMAND_MAX)
                        return -EINVAL;
                if (!placement_ok(command, cur->expect))
                        return -EINVAL;

                // Taken before the switch, because a failed condition changes n_suppress there.
                // For an END command it describes the level being closed, not its parent.
                bool suppressed = cur->n_suppress != 0;
                OwnedJsonVariant add, add_more;
                // How many elements of the level the command stands for: 1 for a key or a value, 2
                // for a conditional pair that carries both.
                size_t n_counted = 1;

                switch (command) {
                case VX_JSON_BUILD_ARRAY_BEGIN:
                case VX_JSON_BUILD_OBJECT_BEGIN: {
                        // The parent is advanced before the push, as cur may dangle afterwards.
                        // When the container closes, the parent is already in the right state.
                        frame_advance(cur);
                        // SIZE_MAX marks a level where everything is skipped whatever its length.
                        // It is never counted down, and levels opened inside inherit it. A skipped
                        // container still has to be walked command by command to consume its
                        // arguments.
                        if (int r = stack.push(command == VX_JSON_BUILD_ARRAY_BEGIN ? EXPECT_ARRAY_ELEMENT
                                                                                    : EXPECT_OBJECT_KEY,
                                               suppressed ? SIZE_MAX : 0);
                            r < 0)
                                return r;
                        // Passes over the count at the end of the loop: a container counts as one
                        // element of its parent, and that is done when its END command arrives.
                        continue;
                }
                case VX_JSON_BUILD_ARRAY_END:
                case VX_JSON_BUILD_OBJECT_END: {
                        // Holds because placement_ok refuses END commands on the bottom level,
                        // which never waits for an array element or an object key.
                        assert_se(stack.size() > 1);
                        if (!suppressed) {
                                int r = command == VX_JSON_BUILD_ARRAY_END
                                                ? vx_json_variant_new_array(add.put(), cur->elements, cur->n_elements)
                                                : vx_json_variant_new_object(add.put(), cur->elements, cur->n_elements);
                                if (r < 0)
                                        return r;
                        }
                        // Popping releases the elements, so the container has to be built first.
                        // With cur set to the parent, the code below appends the container there
                        // and counts it there.
                        stack.pop();
                        cur = stack.top();
                        break;
                }
                case VX_JSON_BUILD_PAIR:
                case VX_JSON_BUILD_PAIR_CONDITION: {
                        // PAIR has no condition argument, and the short circuit keeps one from
                        // being read for it. For PAIR_CONDITION the condition comes before the
                        // key.
                        bool condition = command == VX_JSON_BUILD_PAIR || va_arg(*ap, int) != 0;
                        name = va_arg(*ap, const char *);
                        // A failed condition skips two elements, key and value. The count goes
                        // from 0 to 2, drops to 1 at the end of this round, and reaches 0 after
                        // the value, so the next pair is written again. A level at SIZE_MAX is
                        // left alone, since adding 2 would wrap it round to 1.
                        if (!condition && cur->n_suppress != SIZE_MAX)
                                cur->n_suppress += 2;
                        if (condition && !suppressed)
                                if (int r = vx_json_variant_new_string(add.put(), name); r < 0)
                                        return r;
                        // A value must follow even when the condition failed; it is read and then
                        // skipped.
                        cur->expect = EXPECT_OBJECT_VALUE;
                        break;
                }
                default:
                        // This comparison relies on the conditional pair commands having the
                        // highest codes. Their key is read first and their value after it, within
                        // a single round.
                        if (command >= VX_JSON_BUILD_PAIR_INTEGER_NON_ZERO) {
                                const char *key = va_arg(*ap, const char *);
                                if (int r = read_pair_value(command, ap, suppressed, key, add_more.put()); r < 0)
                                        return r;
                                // The key is made only once there is a value, so an object level
                                // never receives one without the other.
                                if (add_more)
                                        if (int r = vx_json_variant_new_string(add.put(), key); r < 0)
                                                return r;
                                n_counted = 2;
                                break;
                        }
                        if (int r = read_value(command, ap, suppressed, &name, add.put()); r < 0)
                                return r;
                        frame_advance(cur);
                        break;
                }

                // The count is tested again, although most suppressed values are already empty,
                // because a literal is parsed even when suppressed and has to be dropped here.
                // After an END command this looks at the parent's count.
                if (add && cur->n_suppress == 0) {
                        if (int r = frame_append(cur, add.get()); r < 0)
                                return r;
                        TAKE_PTR(add);
                        // If this second append fails, the key already on the level is released
                        // together with the stack.
                        if (add_more) {
                                if (int r = frame_append(cur, add_more.get()); r < 0)
                                        return r;
                                TAKE_PTR(add_more);
                        }
                }
                // The minimum keeps a count of 0 at 0; a plain subtraction would wrap around and
                // suppress the rest of the level.
                if (cur->n_suppress != SIZE_MAX)
                        cur->n_suppress -= std::min(cur->n_suppress, n_counted);
        }

        // Only the bottom level can reach EXPECT_END, and it is looked at again only once all
        // levels above it are popped.
        assert_se(stack.size() == 1);
        JsonStackFrame *top = stack.top();
        // The bottom level is never suppressed and takes a single value. The result gets a
        // reference of its own, because the one in elements goes away with the stack on return.
        assert_se(top->n_elements == 1);
        *ret = vx_json_variant_ref(top->elements[0]);
        return 0;
}

} // namespace

int vx_json_buildv(vx_json_variant **ret, va_list ap) {
        assert_return(ret, -EINVAL);

        // A copy that helpers can read through a pointer, whatever va_list is on this architecture.
        va_list aq;
        // The caller's ap is not advanced, and ending it stays the caller's task. On platforms
        // where va_list is an array type, the parameter ap is really a pointer, so &ap would not
        // have the type that build expects.
        va_copy(aq, ap);
        int r = build(ret, &aq);
        va_end(aq);
        return r;
}

// Also used from inside the interpreter: the timestamp and rate limit helpers build their small
// objects through a nested call with its own stack.
int vx_json_build(vx_json_variant **ret, ...) {
        va_list ap;
        va_start(ap, ret);
        int r = vx_json_buildv(ret, ap);
        va_end(ap);
        return r;
}

// The commands must form one complete value. It is built in full before *v is touched, so a bad
// command list or a failed allocation while building leaves *v unchanged.
int vx_json_variant_set_fieldb(vx_json_variant **v, const char *field, ...) {
        OwnedJsonVariant w;
        va_list ap;
        va_start(ap, field);
        int r = vx_json_buildv(w.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return vx_json_variant_set_field(v, field, w.get());
}

int vx_json_variant_merge_objectb(vx_json_variant **v, ...) {
        OwnedJsonVariant w;
        va_list ap;
        va_start(ap, v);
        int r = vx_json_buildv(w.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        // Reached only when the build succeeded; w keeps its own reference until the function
        // returns, whatever the merge reports.
        return vx_json_variant_merge_object(v, w.get());
}

// The commands describe a single element. To append several, call it once for each, since reading
// stops after the first complete value.
int vx_json_variant_append_arrayb(vx_json_variant **v, ...) {
        OwnedJsonVariant w;
        va_list ap;
        va_start(ap, v);
        int r = vx_json_buildv(w.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return vx_json_variant_append_array(v, w.get());
}
