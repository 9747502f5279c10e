// DNS domain names: labels, whole names, their order and hashing, suffixes, reverse-lookup names, the
// wire format, service discovery names and internationalised names.
#include "dns-name.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "glyph-util.h"
#include "hexdecoct.h"
#include "idn-util.h"
#include "log.h"
#include "parse-util.h"
#include "string-util.h"
#include "utf8.h"

namespace {

bool ldh_byte(char c) {
        return ascii_isalnum(c) || c == '-';
}

// Whether the dot at p is escaped: an odd run of backslashes in front of it, within the name.
bool dot_escaped(const char *name, const char *p) {
        size_t run = 0;
        while (p > name && p[-1] == '\\') {
                run++;
                p--;
        }
        return run % 2 == 1;
}

bool labels_equal(const char *a, int na, const char *b, int nb) {
        return na == nb && ascii_strcasecmp_n(a, b, na) == 0;
}

// A growing output text of escaped labels.
class NameBuilder {
      public:
        int append_label(const char *escaped, size_t n) {
                size_t need = len_ + (len_ > 0) + n + 1;
                char *p = buf_.release();
                if (!GREEDY_REALLOC(&p, need)) {
                        buf_.reset(p);
                        return -ENOMEM;
                }
                buf_.reset(p);
                if (len_ > 0)
                        buf_.get()[len_++] = '.';
                memcpy(buf_.get() + len_, escaped, n);
                len_ += n;
                buf_.get()[len_] = 0;
                return 0;
        }
        // "" when no label was appended.
        char *take() {
                if (!buf_)
                        return strdup("");
                return buf_.release();
        }
        size_t size() const { return len_; }

      private:
        OwnedStr buf_;
        size_t len_ = 0;
};

// The positions of the start of each label and of the end of the last one. Returns the number of
// labels, or -EINVAL (more than 127 labels too).
int dns_name_build_suffix_table(const char *name, const char *table[DNS_N_LABELS_MAX + 1]) {
        const char *p = name;
        int n = 0;
        for (;;) {
                if (n > DNS_N_LABELS_MAX)
                        return -EINVAL;
                table[n] = p;
                int r = dns_label_unescape(&p, nullptr, DNS_LABEL_MAX + 1, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        return n;
                n++;
        }
}

// The leftmost label position of name from which the rest equals suffix: 1 with it, 0, or an error.
int find_suffix_start(const char *name, const char *suffix, const char **ret) {
        const char *p = name;
        for (;;) {
                int r = dns_name_equal(p, suffix);
                if (r < 0)
                        return r;
                if (r > 0) {
                        if (ret)
                                *ret = p;
                        return 1;
                }
                r = dns_label_unescape(&p, nullptr, DNS_LABEL_MAX + 1, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
        }
}

// "_", a letter, then letters, digits and "-".
bool srv_type_label_is_valid(const char *label, size_t n) {
        if (n < 2 || label[0] != '_')
                return false;
        if (!((label[1] >= 'a' && label[1] <= 'z') || (label[1] >= 'A' && label[1] <= 'Z')))
                return false;
        for (size_t i = 2; i < n; i++)
                if (!ldh_byte(label[i]))
                        return false;
        return true;
}

bool dns_service_name_label_is_valid(const char *label, size_t n) {
        if (memchr(label, 0, n))
                return false;
        OwnedStr s{strndup(label, n)};
        return s && dns_service_name_is_valid(s.get());
}

} // namespace

int dns_label_unescape(const char **name, char *dest, size_t size, DnsLabelFlags flags) {
        assert_se(name);
        assert_se(*name);

        bool ldh = flags & DNS_LABEL_STRICT_LDH, keep_dot = flags & DNS_LABEL_KEEP_FINAL_DOT;
        const char *p = *name;
        size_t room = size > 0 ? size - 1 : 0;
        int n = 0;
        char last = 0;

        for (;;) {
                if (*p == 0) {
                        if (ldh && last == '-')
                                return -EINVAL;
                        break;
                }
                if (*p == '.') {
                        if (ldh && last == '-')
                                return -EINVAL;
                        if (p[1] == 0) {
                                if (keep_dot) {
                                        if (n == 0)
                                                return -EINVAL;
                                } else
                                        p++;
                                break;
                        }
                        p++;
                        if (n == 0)
                                return -EINVAL;
                        if (*p == '.' && !keep_dot)
                                return -EINVAL;
                        break;
                }

                if (n >= DNS_LABEL_MAX)
                        return -EINVAL;
                if (room == 0)
                        return -ENOBUFS;

                char c;
                if (*p == '\\') {
                        if ((flags & DNS_LABEL_REFUSE_ESCAPES) || p[1] == 0)
                                return -EINVAL;
                        if (IN_SET(p[1], '.', '\\')) {
                                if (ldh)
                                        return -EINVAL;
                                c = p[1];
                                p += 2;
                        } else if (ascii_isdigit(p[1])) {
                                if (!ascii_isdigit(p[2]) || !ascii_isdigit(p[3]))
                                        return -EINVAL;
                                unsigned v = (p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0');
                                if (v > 255)
                                        return -EINVAL;
                                c = static_cast<char>(v);
                                if (ldh && !ldh_byte(c))
                                        return -EINVAL;
                                p += 4;
                        } else
                                return -EINVAL;
                } else {
                        c = *p;
                        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                                return -EINVAL;
                        if (ldh && (!ldh_byte(c) || (c == '-' && n == 0)))
                                return -EINVAL;
                        p++;
                }

                if (dest)
                        dest[n] = c;
                n++;
                room--;
                last = c;
        }

        if (dest && size > 0)
                dest[n] = 0;
        *name = p;
        return n;
}

int dns_label_unescape_suffix(const char *name, const char **label_terminal, char *dest, size_t size) {
        assert_se(name);
        assert_se(label_terminal);
        assert_se(dest);

        const char *terminal = *label_terminal;
        if (!terminal) {
                if (size > 0)
                        dest[0] = 0;
                return 0;
        }
        assert_se(IN_SET(*terminal, 0, '.'));

        // A trailing dot belongs to no label; an escaped one ends the last label's text.
        if (*terminal == 0 && terminal > name && terminal[-1] == '.' && !dot_escaped(name, terminal - 1))
                terminal--;

        const char *start = nullptr;
        for (const char *p = terminal; p > name;) {
                p--;
                if (*p == '.' && !dot_escaped(name, p)) {
                        start = p;
                        break;
                }
        }

        const char *text = start ? start + 1 : name;
        int r = dns_label_unescape(&text, dest, size, DnsLabelFlags(0));
        if (r < 0)
                return r;

        *label_terminal = start;
        return r;
}

int dns_label_escape(const char *p, size_t l, char *dest, size_t size) {
        assert_se(p);
        assert_se(dest);

        if (l < 1 || l > DNS_LABEL_MAX)
                return -EINVAL;
        if (size < 1)
                return -ENOBUFS;

        char *q = dest;
        for (size_t i = 0; i < l; i++) {
                unsigned char c = p[i];
                if (c == '.' || c == '\\') {
                        if (size < 3)
                                return -ENOBUFS;
                        *q++ = '\\';
                        *q++ = c;
                        size -= 2;
                } else if (ascii_isalnum(c) || c == '-' || c == '_') {
                        if (size < 2)
                                return -ENOBUFS;
                        *q++ = c;
                        size--;
                } else {
                        if (size < 5)
                                return -ENOBUFS;
                        *q++ = '\\';
                        *q++ = '0' + c / 100;
                        *q++ = '0' + c / 10 % 10;
                        *q++ = '0' + c % 10;
                        size -= 4;
                }
        }
        *q = 0;
        return q - dest;
}

int dns_label_escape_new(const char *p, size_t l, char **ret) {
        assert_se(p);
        assert_se(ret);

        if (l < 1 || l > DNS_LABEL_MAX)
                return -EINVAL;
        OwnedStr s{static_cast<char *>(malloc(DNS_LABEL_ESCAPED_MAX))};
        if (!s)
                return -ENOMEM;
        int r = dns_label_escape(p, l, s.get(), DNS_LABEL_ESCAPED_MAX);
        if (r < 0)
                return r;
        *ret = TAKE_PTR(s);
        return r;
}

int dns_name_concat(const char *a, const char *b, DnsLabelFlags flags, char **ret) {
        if (!a) {
                a = b;
                b = nullptr;
        }

        NameBuilder out;
        size_t total = 0;
        bool first = true;
        while (a) {
                char label[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape(&a, label, sizeof label, flags);
                if (r < 0)
                        return r;
                if (r == 0) {
                        if (*a)
                                return -EINVAL;
                        a = b;
                        b = nullptr;
                        continue;
                }

                total += r + !first;
                first = false;
                // Checked as the name grows, so that a long text costs no more than the limit.
                if (total > DNS_HOSTNAME_MAX)
                        return -EINVAL;

                char escaped[DNS_LABEL_ESCAPED_MAX];
                int k = dns_label_escape(label, r, escaped, sizeof escaped);
                if (k < 0)
                        return k;
                if (ret)
                        if (int q = out.append_label(escaped, k); q < 0)
                                return q;
        }

        if (!ret)
                return 0;
        char *s = total == 0 ? strdup(".") : out.take();
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int dns_name_equal(const char *x, const char *y) {
        assert_se(x);
        assert_se(y);

        for (;;) {
                char la[DNS_LABEL_MAX + 1], lb[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape(&x, la, sizeof la, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                int q = dns_label_unescape(&y, lb, sizeof lb, DnsLabelFlags(0));
                if (q < 0)
                        return q;
                if (!labels_equal(la, r, lb, q))
                        return 0;
                if (r == 0)
                        return 1;
        }
}

int dns_name_equal_skip(const char *a, unsigned n, const char *b) {
        assert_se(a);
        assert_se(b);

        int r = dns_name_skip(a, n, &a);
        if (r <= 0)
                return r;
        return dns_name_equal(a, b);
}

int dns_name_endswith(const char *name, const char *suffix) {
        assert_se(name);
        assert_se(suffix);
        return find_suffix_start(name, suffix, nullptr);
}

int dns_name_startswith(const char *name, const char *prefix) {
        assert_se(name);
        assert_se(prefix);

        for (;;) {
                char lp[DNS_LABEL_MAX + 1], ln[DNS_LABEL_MAX + 1];
                int q = dns_label_unescape(&prefix, lp, sizeof lp, DnsLabelFlags(0));
                if (q < 0)
                        return q;
                if (q == 0)
                        return 1;
                int r = dns_label_unescape(&name, ln, sizeof ln, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                if (!labels_equal(lp, q, ln, r))
                        return 0;
        }
}

int dns_name_compare_func(const char *a, const char *b) {
        assert_se(a);
        assert_se(b);

        const char *ta = a + strlen(a), *tb = b + strlen(b);
        for (;;) {
                if (!ta && !tb)
                        return 0;
                char la[DNS_LABEL_MAX + 1], lb[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape_suffix(a, &ta, la, sizeof la);
                int q = r < 0 ? r : dns_label_unescape_suffix(b, &tb, lb, sizeof lb);
                if (r < 0 || q < 0)
                        return strcmp(a, b);
                if (int k = ascii_strcasecmp_nn(la, r, lb, q); k != 0)
                        return k;
        }
}

void dns_name_hash_func(const char *name, SipHash *state) {
        assert_se(name);
        assert_se(state);

        for (;;) {
                const char *at = name;
                char label[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape(&name, label, sizeof label, DnsLabelFlags(0));
                if (r < 0) {
                        string_hash_func(at, state);
                        return;
                }
                ascii_strlower_n(label, r);
                // The label's bytes and its NUL; the root's NUL alone ends the name.
                siphash24_compress(label, r + 1, state);
                if (r == 0)
                        return;
        }
}

bool dns_name_between(const char *a, const char *b, const char *c) {
        // Wraps like the ring of names an authenticated-denial record chain forms.
        if (dns_name_compare_func(a, c) < 0)
                return dns_name_compare_func(a, b) < 0 && dns_name_compare_func(b, c) < 0;
        return dns_name_compare_func(b, c) < 0 || dns_name_compare_func(a, b) < 0;
}

const HashOps dns_name_hash_ops = {typed_hash<dns_name_hash_func>, typed_compare<dns_name_compare_func>, nullptr,
                                   nullptr};
const HashOps dns_name_hash_ops_free = {typed_hash<dns_name_hash_func>, typed_compare<dns_name_compare_func>,
                                        typed_free<free>, nullptr};

int dns_name_change_suffix(const char *name, const char *old_suffix, const char *new_suffix, char **ret) {
        assert_se(name);
        assert_se(old_suffix);
        assert_se(new_suffix);
        assert_se(ret);

        const char *at = nullptr;
        int r = find_suffix_start(name, old_suffix, &at);
        if (r < 0)
                return r;
        if (r == 0) {
                *ret = nullptr;
                return 0;
        }

        OwnedStr prefix{strndup(name, at - name)};
        if (!prefix)
                return -ENOMEM;
        if (r = dns_name_concat(prefix.get(), new_suffix, DnsLabelFlags(0), ret); r < 0)
                return r;
        return 1;
}

int dns_name_common_suffix(const char *a, const char *b, const char **ret) {
        assert_se(a);
        assert_se(b);
        assert_se(ret);

        const char *ta[DNS_N_LABELS_MAX + 1], *tb[DNS_N_LABELS_MAX + 1];
        int na = dns_name_build_suffix_table(a, ta);
        if (na < 0)
                return na;
        int nb = dns_name_build_suffix_table(b, tb);
        if (nb < 0)
                return nb;

        int k = na < nb ? na : nb;
        for (int i = 1; i <= k; i++) {
                const char *x = ta[na - i], *y = tb[nb - i];
                char lx[DNS_LABEL_MAX + 1], ly[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape(&x, lx, sizeof lx, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                int q = dns_label_unescape(&y, ly, sizeof ly, DnsLabelFlags(0));
                if (q < 0)
                        return q;
                if (!labels_equal(lx, r, ly, q)) {
                        *ret = ta[na - i + 1];
                        return 0;
                }
        }
        *ret = ta[na - k];
        return 0;
}

int dns_name_suffix(const char *name, unsigned n, const char **ret) {
        assert_se(name);
        assert_se(ret);

        const char *table[DNS_N_LABELS_MAX + 1];
        int count = dns_name_build_suffix_table(name, table);
        if (count < 0)
                return count;
        if (static_cast<unsigned>(count) < n)
                return -EINVAL;
        *ret = table[count - n];
        return count - n;
}

int dns_name_skip(const char *a, unsigned n, const char **ret) {
        assert_se(a);
        assert_se(ret);

        for (; n > 0; n--) {
                int r = dns_label_unescape(&a, nullptr, DNS_LABEL_MAX + 1, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                if (r == 0) {
                        *ret = "";
                        return 0;
                }
        }
        *ret = a;
        return 1;
}

int dns_name_count_labels(const char *name) {
        assert_se(name);

        const char *table[DNS_N_LABELS_MAX + 1];
        return dns_name_build_suffix_table(name, table);
}

int dns_name_dot_suffixed(const char *name) {
        assert_se(name);

        const char *p = name;
        for (;;) {
                if (p[0] == '.' && p[1] == 0)
                        return 1;
                if (*p == 0)
                        return 0;
                int r = dns_label_unescape(&p, nullptr, DNS_LABEL_MAX + 1, DNS_LABEL_KEEP_FINAL_DOT);
                if (r < 0)
                        return r;
        }
}

bool dns_name_is_root(const char *name) {
        assert_se(name);
        return streq(name, ".") || streq(name, "");
}

bool dns_name_is_single_label(const char *name) {
        assert_se(name);

        int r = dns_label_unescape(&name, nullptr, DNS_LABEL_MAX + 1, DnsLabelFlags(0));
        if (r <= 0)
                return false;
        return dns_name_is_root(name);
}

bool dns_name_dont_resolve(const char *name) {
        assert_se(name);

        // A failing test counts as false.
        return dns_name_endswith(name, "0.in-addr.arpa") > 0 ||
               dns_name_equal(name, "255.255.255.255.in-addr.arpa") > 0 ||
               dns_name_equal(name, "0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa") > 0 ||
               dns_name_endswith(name, "invalid") > 0 || dns_name_endswith(name, "alt") > 0;
}

int dns_name_is_valid_or_address(const char *name) {
        if (isempty(name))
                return 0;

        int family;
        InAddrUnion a;
        if (in_addr_from_string_auto(name, &family, &a) >= 0)
                return 1;

        int r = dns_name_concat(name, nullptr, DnsLabelFlags(0), nullptr);
        if (r == -EINVAL)
                return 0;
        if (r < 0)
                return r;
        return 1;
}

int dns_name_reverse(int family, const InAddrUnion *a, char **ret) {
        assert_se(a);
        assert_se(ret);

        char *s = nullptr;
        if (family == AF_INET) {
                const uint8_t *b = reinterpret_cast<const uint8_t *>(&a->in.s_addr);
                if (asprintf(&s, "%u.%u.%u.%u.in-addr.arpa", b[3], b[2], b[1], b[0]) < 0)
                        return -ENOMEM;
        } else if (family == AF_INET6) {
                s = static_cast<char *>(malloc(16 * 4 + sizeof "ip6.arpa"));
                if (!s)
                        return -ENOMEM;
                char *p = s;
                for (int i = 15; i >= 0; i--) {
                        uint8_t byte = a->in6.s6_addr[i];
                        *p++ = hexchar(byte & 0xf);
                        *p++ = '.';
                        *p++ = hexchar(byte >> 4);
                        *p++ = '.';
                }
                strcpy(p, "ip6.arpa");
        } else
                return -EAFNOSUPPORT;

        *ret = s;
        return 0;
}

namespace {

// One label that must be a single hex digit. Returns the digit, 0 at the end of the name
// (through *end), or a negative errno.
int read_nibble(const char **p, bool *end) {
        char label[DNS_LABEL_MAX + 1];
        int r = dns_label_unescape(p, label, sizeof label, DnsLabelFlags(0));
        if (r < 0)
                return r;
        *end = r == 0;
        if (r == 0)
                return 0;
        if (r != 1)
                return -EINVAL;
        return unhexchar(label[0]);
}

} // namespace

int dns_name_address(const char *name, int *ret_family, InAddrUnion *ret_address) {
        assert_se(name);
        assert_se(ret_family);
        assert_se(ret_address);

        const char *p = name;
        int r = dns_name_endswith(name, "in-addr.arpa");
        if (r < 0)
                return r;
        if (r > 0) {
                uint8_t b[4];
                for (int i = 3; i >= 0; i--) {
                        char label[DNS_LABEL_MAX + 1];
                        r = dns_label_unescape(&p, label, sizeof label, DnsLabelFlags(0));
                        if (r < 0)
                                return r;
                        if (r < 1 || r > 3)
                                return -EINVAL;
                        if (r = safe_atou8_full(label, 0, &b[i]); r < 0)
                                return r;
                }
                r = dns_name_equal(p, "in-addr.arpa");
                if (r <= 0)
                        return r;
                *ret_family = AF_INET;
                memset(ret_address, 0, sizeof(*ret_address));
                memcpy(&ret_address->in.s_addr, b, 4);
                return 1;
        }

        r = dns_name_endswith(name, "ip6.arpa");
        if (r < 0)
                return r;
        if (r > 0) {
                struct in6_addr a = {};
                for (int i = 15; i >= 0; i--) {
                        bool end = false;
                        int lo = read_nibble(&p, &end);
                        if (lo < 0 || end)
                                return lo;
                        int hi = read_nibble(&p, &end);
                        if (hi < 0 || end)
                                return hi;
                        a.s6_addr[i] = static_cast<uint8_t>(hi << 4 | lo);
                }
                r = dns_name_equal(p, "ip6.arpa");
                if (r <= 0)
                        return r;
                *ret_family = AF_INET6;
                memset(ret_address, 0, sizeof(*ret_address));
                ret_address->in6 = a;
                return 1;
        }

        *ret_family = AF_UNSPEC;
        memset(ret_address, 0, sizeof(*ret_address));
        return 0;
}

int dns_name_to_wire_format(const char *domain, uint8_t *buffer, size_t size, bool canonical) {
        assert_se(domain);
        assert_se(buffer);

        size_t n = 0;
        for (;;) {
                char label[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape(&domain, label, sizeof label, DnsLabelFlags(0));
                if (r < 0)
                        return r;
                if (n + 1 + r > size)
                        return -ENOBUFS;
                buffer[n++] = r;
                memcpy(buffer + n, label, r);
                if (canonical)
                        ascii_strlower_n(reinterpret_cast<char *>(buffer + n), r);
                n += r;
                if (r == 0)
                        break;
        }
        if (n > DNS_WIRE_FORMAT_HOSTNAME_MAX)
                return -EINVAL;
        return n;
}

int dns_name_from_wire_format(const uint8_t **data, size_t *length, char **ret) {
        assert_se(data);
        assert_se(length);
        assert_se(*data || *length == 0);
        assert_se(ret);

        if (*length == 0)
                return -EBADMSG;

        const uint8_t *p = *data;
        size_t left = *length, consumed = 0;
        NameBuilder out;
        for (;;) {
                // The whole name, its final zero byte included, fits in 255 bytes.
                if (consumed >= DNS_WIRE_FORMAT_HOSTNAME_MAX)
                        return -EMSGSIZE;
                if (left == 0)
                        return -EBADMSG;
                uint8_t c = *p++;
                left--;
                consumed++;
                if (c == 0)
                        break;
                if (c > DNS_LABEL_MAX)
                        return -EBADMSG;
                if (c > left)
                        return -EMSGSIZE;

                char escaped[DNS_LABEL_ESCAPED_MAX];
                int k = dns_label_escape(reinterpret_cast<const char *>(p), c, escaped, sizeof escaped);
                if (k < 0)
                        return k;
                if (int r = out.append_label(escaped, k); r < 0)
                        return r;
                p += c;
                left -= c;
                consumed += c;
        }

        size_t n = out.size();
        char *s = out.take();
        if (!s)
                return -ENOMEM;
        *ret = s;
        *data = p;
        *length = left;
        return n;
}

bool dns_srv_type_is_valid(const char *name) {
        if (!name)
                return false;

        unsigned c = 0;
        for (;;) {
                char label[DNS_LABEL_MAX + 1];
                int r = dns_label_unescape(&name, label, sizeof label, DnsLabelFlags(0));
                if (r < 0)
                        return false;
                if (r == 0)
                        return c == 2;
                if (c >= 2 || !srv_type_label_is_valid(label, r))
                        return false;
                c++;
        }
}

bool dnssd_srv_type_is_valid(const char *name) {
        return dns_srv_type_is_valid(name) &&
               (dns_name_endswith(name, "_tcp") > 0 || dns_name_endswith(name, "_udp") > 0);
}

bool dns_service_name_is_valid(const char *name) {
        if (!name || !utf8_is_valid(name) || string_has_cc(name, nullptr))
                return false;
        size_t n = strlen(name);
        return n >= 1 && n <= DNS_LABEL_MAX;
}

bool dns_subtype_name_is_valid(const char *name) {
        return dns_service_name_is_valid(name);
}

int dns_service_join(const char *name, const char *type, const char *domain, char **ret) {
        assert_se(ret);

        if (!dns_srv_type_is_valid(type))
                return -EINVAL;
        if (!name)
                return dns_name_concat(type, domain, DnsLabelFlags(0), ret);
        if (!dns_service_name_is_valid(name))
                return -EINVAL;

        char escaped[DNS_LABEL_ESCAPED_MAX];
        int r = dns_label_escape(name, strlen(name), escaped, sizeof escaped);
        if (r < 0)
                return r;
        OwnedStr rest;
        if (r = dns_name_concat(type, domain, DnsLabelFlags(0), rest.put()); r < 0)
                return r;
        return dns_name_concat(escaped, rest.get(), DnsLabelFlags(0), ret);
}

int dns_service_split(const char *joined, char **ret_name, char **ret_type, char **ret_domain) {
        assert_se(joined);

        char a[DNS_LABEL_MAX + 1], b[DNS_LABEL_MAX + 1], c[DNS_LABEL_MAX + 1];
        const char *p = joined, *domain = joined;
        OwnedStr name, type;

        int an = dns_label_unescape(&p, a, sizeof a, DnsLabelFlags(0));
        if (an < 0)
                return an;
        if (an > 0) {
                int bn = dns_label_unescape(&p, b, sizeof b, DnsLabelFlags(0));
                if (bn < 0)
                        return bn;
                if (bn > 0 && srv_type_label_is_valid(b, bn)) {
                        const char *after_second = p;
                        int cn = dns_label_unescape(&p, c, sizeof c, DnsLabelFlags(0));
                        if (cn < 0)
                                return cn;
                        if (cn > 0 && srv_type_label_is_valid(c, cn)) {
                                if (dns_service_name_label_is_valid(a, an)) {
                                        name.reset(strndup(a, an));
                                        type.reset(strjoin(b, ".", c));
                                        if (!name || !type)
                                                return -ENOMEM;
                                        domain = p;
                                }
                        } else if (srv_type_label_is_valid(a, an)) {
                                type.reset(strjoin(a, ".", b));
                                if (!type)
                                        return -ENOMEM;
                                domain = after_second;
                        }
                }
        }

        OwnedStr d;
        if (int r = dns_name_concat(domain, nullptr, DnsLabelFlags(0), d.put()); r < 0)
                return r;

        if (ret_domain)
                *ret_domain = TAKE_PTR(d);
        if (ret_type)
                *ret_type = TAKE_PTR(type);
        if (ret_name)
                *ret_name = TAKE_PTR(name);
        return 0;
}

int dns_name_apply_idna(const char *name, char **ret) {
        assert_se(name);
        assert_se(ret);

        int r = dlopen_idn();
        if (r == -EOPNOTSUPP) {
                *ret = nullptr;
                return 0;
        }
        if (r < 0)
                return r;

        OwnedStr t;
        const uint8_t *in = reinterpret_cast<const uint8_t *>(name);
        uint8_t *out = nullptr;
        r = sym_idn2_lookup_u8(in, &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (r == IDN2_DISALLOWED) {
                free(out);
                out = nullptr;
                r = sym_idn2_lookup_u8(in, &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
        }
        t.reset(reinterpret_cast<char *>(out));
        if (r != IDN2_OK) {
                log_debug("idn2_lookup_u8(\"%s\") failed: %d/%s", name, r, sym_idn2_strerror(r));
                if (r == IDN2_2HYPHEN) {
                        *ret = nullptr;
                        return 0;
                }
                if (IN_SET(r, IDN2_TOO_BIG_DOMAIN, IDN2_TOO_BIG_LABEL))
                        return -ENOSPC;
                return -EINVAL;
        }
        log_debug("idn2_lookup_u8: %s %s %s", name, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), t.get());

        if (startswith(name, "xn--")) {
                *ret = TAKE_PTR(t);
                return 1;
        }

        char *back_raw = nullptr;
        r = sym_idn2_to_unicode_8z8z(t.get(), &back_raw, 0);
        OwnedStr back{back_raw};
        if (r != IDN2_OK) {
                log_debug("idn2_to_unicode_8z8z(\"%s\") failed: %d/%s", t.get(), r, sym_idn2_strerror(r));
                *ret = nullptr;
                return 0;
        }
        if (!streq(back.get(), name)) {
                log_debug("idn2 roundtrip failed: \"%s\" %s \"%s\" %s \"%s\", ignoring.", name,
                          special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), t.get(), special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                          back.get());
                *ret = nullptr;
                return 0;
        }

        *ret = TAKE_PTR(t);
        return 1;
}
