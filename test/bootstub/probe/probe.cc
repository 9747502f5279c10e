// The probe kernel the guest tests boot in place of Linux. It checks the boot protocol's registers (x0 the
// device tree, x1 to x3 zero), prints "/chosen", the configuration tables the system table leads to, the
// first bytes of the initial RAM disk, the TPM event log and the TPM's PCR 9 on the PL011, and powers off
// through PSCI, by the tree's conduit.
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
constexpr Guid TPM_FINAL_EVENTS_TABLE = {0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
// The final events table gives their count, not their size: enough bytes for the few events logged late.
constexpr uint32_t FINAL_EVENTS_SHOWN = 2048;
constexpr Guid ACPI_TABLE = {0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
constexpr Guid TPM_LOG_TABLE = {0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};

bool guid_equal(const Guid &a, const Guid &b) {
        const auto *x = reinterpret_cast<const uint8_t *>(&a), *y = reinterpret_cast<const uint8_t *>(&b);
        for (size_t i = 0; i < sizeof a; i++)
                if (x[i] != y[i])
                        return false;
        return true;
}

// The system table: the count of configuration tables at 104, their array at 112; each entry a GUID and
// a pointer.
void dump(const char *prefix, const uint8_t *p, uint32_t size) {
        for (uint32_t at = 0; at < size; at += 32) {
                puts(prefix), bytes(p + at, size - at < 32 ? size - at : 32);
                puts("\n");
        }
}

// The firmware describes its devices in ACPI only, so the TPM is known by its "TPM2" table; the machine puts
// its one added device, the TPM, at the start of its platform bus.
constexpr uint64_t VIRT_PLATFORM_BUS = 0x0c000000;

uint64_t tpm_from_acpi(const uint8_t *rsdp) {
        const auto *xsdt = *reinterpret_cast<const uint8_t *const *>(rsdp + 24);
        uint32_t length = *reinterpret_cast<const uint32_t *>(xsdt + 4);
        for (uint32_t at = 36; at + 8 <= length; at += 8) {
                const auto *table = *reinterpret_cast<const uint8_t *const *>(xsdt + at);
                if (table[0] == 'T' && table[1] == 'P' && table[2] == 'M' && table[3] == '2')
                        return VIRT_PLATFORM_BUS;
        }
        return 0;
}

uint64_t tables(uint64_t system_table) {
        uint64_t tpm = 0;
        const auto *st = reinterpret_cast<const uint8_t *>(system_table);
        uint64_t count = *reinterpret_cast<const uint64_t *>(st + 104);
        const auto *entries = *reinterpret_cast<const uint8_t *const *>(st + 112);
        for (uint64_t i = 0; i < count; i++) {
                const auto &g = *reinterpret_cast<const Guid *>(entries + 24 * i);
                const auto *table = *reinterpret_cast<const uint8_t *const *>(entries + 24 * i + 16);
                puts("probe: table "), guid(g), puts("\n");
                if (guid_equal(g, ACPI_TABLE))
                        tpm = tpm_from_acpi(table);
                if (guid_equal(g, INITRD_TABLE)) {
                        const auto *initrd = reinterpret_cast<const uint64_t *>(table);
                        uint64_t size = initrd[1];
                        puts("probe: initrd size "), hex(size), puts(" starts ");
                        bytes(reinterpret_cast<const uint8_t *>(initrd[0]), size < 16 ? size : 16);
                        puts("\n");
                }
                // The log's size, the final events' size and its format, then the log itself: in lines of
                // hex for the host to reassemble, as the kernel would, with the events logged after the copy.
                if (guid_equal(g, TPM_LOG_TABLE)) {
                        const auto *header = reinterpret_cast<const uint32_t *>(table);
                        puts("probe: tpm log version "), hex(table[8], 2), puts(" size "), hex(header[0], 8);
                        puts(" preboot "), hex(header[1], 8), puts("\n");
                        dump("probe: tpm log ", table + 9, header[0]);
                }
                if (guid_equal(g, TPM_FINAL_EVENTS_TABLE)) {
                        const auto *header = reinterpret_cast<const uint64_t *>(table);
                        puts("probe: tpm final count "), hex(header[1]), puts("\n");
                        dump("probe: tpm final ", table + 16, FINAL_EVENTS_SHOWN);
                }
        }
        return tpm;
}

// The TPM's FIFO interface, locality 0, driven by polling: just enough for one PCR_Read of SHA-256 PCR 9.
struct Tis {
        uint64_t base;
        volatile uint8_t *reg8(unsigned offset) const { return reinterpret_cast<volatile uint8_t *>(base + offset); }
        bool wait(unsigned offset, uint8_t mask) const {
                for (uint64_t i = 0; i < 100000000; i++)
                        if ((*reg8(offset) & mask) == mask)
                                return true;
                return false;
        }
};
constexpr unsigned TIS_ACCESS = 0x00, TIS_STS = 0x18, TIS_FIFO = 0x24;
constexpr uint8_t ACCESS_REQUEST_USE = 0x02, ACCESS_ACTIVE = 0x20, ACCESS_VALID = 0x80;
constexpr uint8_t STS_VALID = 0x80, STS_READY = 0x40, STS_GO = 0x20, STS_DATA = 0x10;

void read_pcr9(uint64_t base) {
        Tis tis{base};
        static const uint8_t command[] = {0x80, 0x01, 0, 0, 0, 20,   0, 0, 0x01, 0x7e, // PCR_Read, no sessions
                                          0,    0,    0, 1, 0, 0x0b, 3, 0, 0x02, 0};   // SHA-256: PCR 9
        uint8_t response[64] = {};
        *tis.reg8(TIS_ACCESS) = ACCESS_REQUEST_USE;
        if (!tis.wait(TIS_ACCESS, ACCESS_VALID | ACCESS_ACTIVE)) {
                puts("probe: tpm locality 0 not granted\n");
                return;
        }
        *tis.reg8(TIS_STS) = STS_READY;
        bool ok = tis.wait(TIS_STS, STS_READY);
        for (size_t i = 0; ok && i < sizeof command; i++)
                *tis.reg8(TIS_FIFO) = command[i];
        ok = ok && tis.wait(TIS_STS, STS_VALID);
        if (ok)
                *tis.reg8(TIS_STS) = STS_GO;
        ok = ok && tis.wait(TIS_STS, STS_VALID | STS_DATA);
        size_t n = 0;
        while (ok && n < sizeof response && (*tis.reg8(TIS_STS) & (STS_VALID | STS_DATA)) == (STS_VALID | STS_DATA))
                response[n++] = *tis.reg8(TIS_FIFO);
        *tis.reg8(TIS_STS) = STS_READY;
        *tis.reg8(TIS_ACCESS) = ACCESS_ACTIVE;
        // The header, the update counter, the selection (10 bytes), one digest of 32 bytes.
        if (!ok || n != 62 || be32(response + 2) != 62 || be32(response + 6) != 0 || be32(response + 24) != 1 ||
            response[28] != 0 || response[29] != 32) {
                puts("probe: tpm PCR_Read failed: "), bytes(response, n), puts("\n");
                return;
        }
        puts("probe: tpm pcr9 sha256 "), bytes(response + 30, 32), puts("\n");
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
        if (uint64_t tpm = system_table ? tables(system_table) : 0)
                read_pcr9(tpm);
        puts("probe: done\n");

        register uint64_t function asm("x0") = PSCI_SYSTEM_OFF;
        if (hvc)
                asm volatile("hvc #0" : "+r"(function) : : "memory");
        else
                asm volatile("smc #0" : "+r"(function) : : "memory");
        for (;;)
                ;
}
