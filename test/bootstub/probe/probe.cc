// The probe kernel the guest tests boot in place of Linux. It checks the boot protocol's registers (x0 the
// device tree, x1 to x3 zero), prints "/chosen", the configuration tables the system table leads to and the
// first bytes of the initial RAM disk on the PL011, and powers off through PSCI, by the tree's conduit.
#include <stddef.h>
#include <stdint.h>

namespace {

constexpr uint32_t FDT_MAGIC = 0xd00dfeed, BEGIN_NODE = 1, END_NODE = 2, PROP = 3, NOP = 4;
constexpr uint64_t PSCI_SYSTEM_OFF = 0x84000008;

uint64_t uart_base = 0x09000000; // the virt machine's, until the tree says

volatile uint32_t *uart_register(unsigned offset) {
        return reinterpret_cast<volatile uint32_t *>(uart_base + offset);
}

uint32_t be32(const uint8_t *p) {
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | p[3];
}

uint64_t be64(const uint8_t *p) {
        return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4);
}

bool same(const char *a, const char *b) {
        while (*a && *a == *b)
                a++, b++;
        return *a == *b;
}

bool starts(const char *s, const char *prefix) {
        while (*prefix && *s == *prefix)
                s++, prefix++;
        return *prefix == 0;
}

void put(char c) {
        while (*uart_register(0x18) & 0x20) // transmit FIFO full
                ;
        *uart_register(0) = static_cast<uint8_t>(c);
}

void puts(const char *s) {
        while (*s) {
                if (*s == '\n')
                        put('\r');
                put(*s++);
        }
}

void hex(uint64_t v, int digits = 16) {
        for (int i = digits - 1; i >= 0; i--)
                put("0123456789abcdef"[(v >> (4 * i)) & 15]);
}

void bytes(const uint8_t *p, size_t n) {
        for (size_t i = 0; i < n; i++)
                hex(p[i], 2);
}

struct Tree {
        const uint8_t *base, *structs;
        const char *strings;
};

// Calls fn(path-depth node name, property name, value, length) for every property, in order.
template <typename Fn>
void walk(const Tree &t, Fn fn) {
        const uint8_t *p = t.structs;
        const char *node[8] = {};
        int depth = -1;
        for (;;) {
                uint32_t token = be32(p);
                p += 4;
                if (token == BEGIN_NODE) {
                        const char *name = reinterpret_cast<const char *>(p);
                        size_t n = 0;
                        while (name[n])
                                n++;
                        p += (n + 4) & ~size_t{3};
                        if (++depth < 8)
                                node[depth] = name;
                } else if (token == END_NODE)
                        depth--;
                else if (token == PROP) {
                        uint32_t len = be32(p), name_offset = be32(p + 4);
                        const uint8_t *value = p + 8;
                        p += 8 + ((len + 3) & ~uint32_t{3});
                        fn(depth, depth >= 0 && depth < 8 ? node[depth] : "", t.strings + name_offset, value, len);
                } else if (token != NOP)
                        return;
        }
}

bool printable(const uint8_t *v, uint32_t len) {
        if (len == 0 || v[len - 1] != 0)
                return false;
        for (uint32_t i = 0; i + 1 < len; i++)
                if (v[i] < 0x20 || v[i] > 0x7e)
                        return false;
        return true;
}

struct Guid {
        uint32_t a;
        uint16_t b, c;
        uint8_t d[8];
};

void guid(const Guid &g) {
        hex(g.a, 8), put('-'), hex(g.b, 4), put('-'), hex(g.c, 4), put('-'), bytes(g.d, 2), put('-'), bytes(g.d + 2, 6);
}

constexpr Guid INITRD_TABLE = {0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

bool guid_equal(const Guid &a, const Guid &b) {
        const auto *x = reinterpret_cast<const uint8_t *>(&a), *y = reinterpret_cast<const uint8_t *>(&b);
        for (size_t i = 0; i < sizeof a; i++)
                if (x[i] != y[i])
                        return false;
        return true;
}

// The system table: the count of configuration tables at 104, their array at 112; each entry a GUID and
// a pointer.
void tables(uint64_t system_table) {
        const auto *st = reinterpret_cast<const uint8_t *>(system_table);
        uint64_t count = *reinterpret_cast<const uint64_t *>(st + 104);
        const auto *entries = *reinterpret_cast<const uint8_t *const *>(st + 112);
        for (uint64_t i = 0; i < count; i++) {
                const auto &g = *reinterpret_cast<const Guid *>(entries + 24 * i);
                const auto *table = *reinterpret_cast<const uint8_t *const *>(entries + 24 * i + 16);
                puts("probe: table "), guid(g), puts("\n");
                if (guid_equal(g, INITRD_TABLE)) {
                        const auto *initrd = reinterpret_cast<const uint64_t *>(table);
                        uint64_t size = initrd[1];
                        puts("probe: initrd size "), hex(size), puts(" starts ");
                        bytes(reinterpret_cast<const uint8_t *>(initrd[0]), size < 16 ? size : 16);
                        puts("\n");
                }
        }
}

} // namespace

// The Image's first byte, where the loader placed it; hidden, so that it is reached PC-relative.
extern "C" __attribute__((visibility("hidden"))) const uint8_t _head[];

extern "C" [[noreturn]] void probe_main(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
        const auto *fdt = reinterpret_cast<const uint8_t *>(x0);
        bool tree = fdt && be32(fdt) == FDT_MAGIC;
        // The UART first, from the tree when it names one, so that the report reaches the console.
        Tree t = {};
        if (tree) {
                t = {fdt, fdt + be32(fdt + 8), reinterpret_cast<const char *>(fdt + be32(fdt + 12))};
                walk(t, [](int depth, const char *node, const char *name, const uint8_t *value, uint32_t len) {
                        if (depth == 1 && starts(node, "pl011@") && same(name, "reg") && len >= 8)
                                uart_base = be64(value);
                });
        }
        puts("probe: x0 "), puts(tree ? "is a device tree" : "is no device tree");
        puts(x1 == 0 && x2 == 0 && x3 == 0 ? ", x1-x3 zero\n" : ", x1-x3 not zero\n");
        if (!tree)
                for (;;)
                        ;
        auto entry = reinterpret_cast<uint64_t>(_head);
        puts("probe: entry "), hex(entry), puts(entry % 0x200000 == 0 ? ", 2 MiB aligned\n" : "\n");

        uint64_t system_table = 0;
        bool hvc = true;
        walk(t, [&](int depth, const char *node, const char *name, const uint8_t *value, uint32_t len) {
                if (depth == 1 && same(node, "chosen")) {
                        puts("probe: chosen "), puts(name), puts(" = ");
                        if (printable(value, len))
                                put('"'), puts(reinterpret_cast<const char *>(value)), put('"');
                        else
                                put('<'), bytes(value, len), put('>');
                        puts("\n");
                        if (same(name, "linux,uefi-system-table") && len == 8)
                                system_table = be64(value);
                }
                if (depth == 1 && same(node, "psci") && same(name, "method"))
                        hvc = same(reinterpret_cast<const char *>(value), "hvc");
        });
        if (system_table)
                tables(system_table);
        puts("probe: done\n");

        register uint64_t function asm("x0") = PSCI_SYSTEM_OFF;
        if (hvc)
                asm volatile("hvc #0" : "+r"(function) : : "memory");
        else
                asm volatile("smc #0" : "+r"(function) : : "memory");
        for (;;)
                ;
}
