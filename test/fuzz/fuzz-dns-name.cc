// Fuzz target for DNS names in text and in the wire format.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "alloc-util.h"
#include "dns-name.h"
#include "log.h"
#include "owned.h"

namespace {

// Both sides of a comparison must be hashed under the same key, so it is fixed here: with
// differing keys, two spellings of one name would not hash alike.
uint64_t hash_of(const char *name) {
        static const uint8_t key[16] = {};
        SipHash state;
        siphash24_init(&state, key);
        dns_name_hash_func(name, &state);
        return siphash24_finalize(&state);
}

// A name that normalises is equal to its normal form, which normalises to itself, hashes alike and
// survives the wire format.
void check_text(const char *s) {
        char *n = nullptr;
        int r = dns_name_concat(s, nullptr, DnsLabelFlags(0), &n);
        OwnedStr normal{n};
        assert_se(r == 0 || r == -EINVAL);
        // A null output asks only for the verdict, which must match that of the call that builds
        // the string.
        assert_se(dns_name_concat(s, nullptr, DnsLabelFlags(0), nullptr) == r);
        if (r < 0)
                return;

        assert_se(strlen(normal.get()) <= DNS_LABEL_ESCAPED_MAX * DNS_N_LABELS_MAX);
        OwnedStr again;
        assert_se(dns_name_concat(normal.get(), nullptr, DnsLabelFlags(0), again.put()) == 0);
        assert_se(strcmp(again.get(), normal.get()) == 0);
        assert_se(dns_name_equal(s, normal.get()) == 1);
        assert_se(dns_name_compare_func(s, normal.get()) == 0);
        assert_se(hash_of(s) == hash_of(normal.get()));
        // A name counts as its own suffix and its own prefix.
        assert_se(dns_name_endswith(s, normal.get()) == 1);
        assert_se(dns_name_startswith(s, normal.get()) == 1);
        int labels = dns_name_count_labels(s);
        assert_se(labels >= 0 && labels <= DNS_N_LABELS_MAX);

        uint8_t wire[DNS_WIRE_FORMAT_HOSTNAME_MAX];
        int w = dns_name_to_wire_format(s, wire, sizeof wire, false);
        // Even the root name takes one byte, its zero-length label, so a length of 0 would be
        // wrong.
        assert_se(w > 0 && w <= DNS_WIRE_FORMAT_HOSTNAME_MAX);
        const uint8_t *p = wire;
        size_t left = w;
        OwnedStr back;
        assert_se(dns_name_from_wire_format(&p, &left, back.put()) >= 0);
        // The parser moves p and lowers left, so left == 0 shows it consumed exactly the w bytes
        // written. The text is compared as a name, not with strcmp(), because s need not be in
        // normal form.
        assert_se(left == 0 && dns_name_equal(back.get(), s) == 1);

        int family = AF_UNSPEC;
        InAddrUnion a;
        r = dns_name_address(s, &family, &a);
        // family and a are used only on a positive result; 0 and errors skip the reverse lookup
        // name.
        if (r > 0) {
                OwnedStr reverse;
                assert_se(dns_name_reverse(family, &a, reverse.put()) == 0);
                (void) dns_name_dont_resolve(reverse.get());
        }

        char *name = nullptr, *type = nullptr, *domain = nullptr;
        assert_se(dns_service_split(s, &name, &type, &domain) == 0);
        OwnedStr sn{name}, st{type}, sd{domain};
        // The split must succeed for any name that normalises; a set type is what tells that there
        // is a service to join again.
        if (st) {
                OwnedStr joined;
                assert_se(dns_service_join(name, type, domain, joined.put()) == 0);
                assert_se(dns_name_equal(joined.get(), s) == 1);
        }
}

// Wire input that parses gives text that normalises and goes back to the same bytes.
void check_wire(const uint8_t *data, size_t size) {
        const uint8_t *p = data;
        size_t left = size;
        char *t = nullptr;
        int r = dns_name_from_wire_format(&p, &left, &t);
        OwnedStr text{t};
        if (r < 0) {
                assert_se(IN_SET(r, -EBADMSG, -EMSGSIZE));
                // A failed parse must leave the cursor, the remaining length and the output
                // pointer as they were.
                assert_se(p == data && left == size && !t);
                return;
        }
        // Bytes after the name are allowed: for 03 'f' 'o' 'o' 00 plus two more, size is 7, left
        // is 2 and used is 5, and only those 5 are compared below.
        size_t used = size - left;
        assert_se(p == data + used);
        assert_se(dns_name_concat(text.get(), nullptr, DnsLabelFlags(0), nullptr) == 0);
        uint8_t wire[DNS_WIRE_FORMAT_HOSTNAME_MAX];
        int w = dns_name_to_wire_format(text.get(), wire, sizeof wire, false);
        assert_se(w >= 0 && static_cast<size_t>(w) == used && memcmp(wire, data, used) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size > 4096)
                return 0;
        // data has no terminator, so strnlen() bounds the scan. The text check sees only what
        // precedes the first NUL, while the wire check gets all bytes, zero-length labels
        // included.
        const std::string s(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
        check_text(s.c_str());
        check_wire(data, size);
        return 0;
}
