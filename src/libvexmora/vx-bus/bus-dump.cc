// Message dumps as an indented tree, credentials as text, and pcapng capture blocks.
#include "bus-dump.h"

#include <errno.h>
#include <stdarg.h>
#include <inttypes.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "alloc-util.h"
#include "bus-creds.h"
#include "bus-match.h"
#include "bus-message.h"
#include "bus-type.h"
#include "cap-list.h"
#include "capability-util.h"
#include "escape.h"
#include "fileio.h"
#include "glyph-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"
#include "time-format.h"
#include "time-util.h"

namespace {

// Texts that peers choose reach a terminal: control characters go out as C escapes, anything else
// as it stands.
void fputs_printable(const char *s, FILE *f) {
        if (!string_has_cc(s, nullptr)) {
                fputs(s, f);
                return;
        }
        OwnedStr escaped{cescape(s)};
        fputs(escaped ? escaped.get() : "[unprintable]", f);
}

int make_indent(unsigned level, uint64_t flags, OwnedStr *ret) {
        if ((flags & VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY) && level > 0)
                level--;
        size_t n = level * 8 + ((flags & VX_BUS_MESSAGE_DUMP_WITH_HEADER) ? 2 : 0);
        char *p = static_cast<char *>(malloc(n + 1));
        if (!p)
                return log_oom();
        memset(p, ' ', n);
        p[n] = 0;
        ret->reset(p);
        return 0;
}

const char *type_color(uint8_t type) {
        switch (type) {
        case VX_BUS_MESSAGE_METHOD_ERROR:
                return ansi_color(ANSI_HIGHLIGHT_RED);
        case VX_BUS_MESSAGE_METHOD_RETURN:
                return ansi_color(ANSI_HIGHLIGHT_GREEN);
        case VX_BUS_MESSAGE_SIGNAL:
                return "";
        default:
                return ansi_highlight();
        }
}

void dump_header(vx_bus_message *m, FILE *f) {
        const BusMessageHeader *h = m->header;
        fprintf(f, "%s%s%s Type=%s%s%s  Endian=%c  Flags=%u  Version=%u", type_color(h->type),
                special_glyph_full(SPECIAL_GLYPH_TRIANGULAR_BULLET, false), ansi_normal(), ansi_highlight(),
                bus_message_type_to_string(h->type) ?: "(unknown)", ansi_normal(), h->endian, h->flags, h->version);

        uint32_t serial = BUS_MESSAGE_BSWAP32(m, h->serial);
        if (serial == UINT32_MAX)
                fputs(" Cookie=-1", f);
        else
                fprintf(f, " Cookie=%" PRIu32, serial);
        if (m->reply_cookie != 0)
                fprintf(f, "  ReplyCookie=%" PRIu64, m->reply_cookie);

        char buf[FORMAT_TIMESTAMP_MAX];
        usec_t ts = m->realtime_usec != 0 ? m->realtime_usec : now(CLOCK_REALTIME);
        fprintf(f, "  Timestamp=\"%s\"\n", format_timestamp_style(buf, sizeof buf, ts, TIMESTAMP_US_UTC) ?: "n/a");

        const struct {
                const char *name, *value;
        } addressing[] = {
                {"Sender", m->sender},       {"Destination", m->destination}, {"Path", m->path},
                {"Interface", m->interface}, {"Member", m->member},
        };
        bool any = false;
        for (auto &a : addressing)
                if (a.value) {
                        fprintf(f, "  %s=%s%s%s", a.name, ansi_highlight(), a.value, ansi_normal());
                        any = true;
                }
        if (any)
                fputc('\n', f);

        if (vx_bus_error_is_set(&m->error)) {
                fprintf(f, "  ErrorName=%s%s%s  ErrorMessage=%s\"", ansi_color(ANSI_HIGHLIGHT_RED),
                        m->error.name ?: "n/a", ansi_normal(), ansi_color(ANSI_HIGHLIGHT_RED));
                fputs_printable(m->error.message ?: "n/a", f);
                fprintf(f, "\"%s\n", ansi_normal());
        }

        const struct {
                const char *name;
                uint64_t value;
        } stamps[] = {
                {"Monotonic", m->monotonic_usec},
                {"Realtime", m->realtime_usec},
                {"SequenceNumber", m->seqnum},
        };
        any = false;
        for (auto &s : stamps)
                if (s.value != 0) {
                        fprintf(f, "  %s=%" PRIu64, s.name, s.value);
                        any = true;
                }
        if (any)
                fputc('\n', f);

        bus_creds_dump(&m->creds, f, true);
}

const char *container_name(char type) {
        switch (type) {
        case 'a':
                return "ARRAY";
        case 'v':
                return "VARIANT";
        case BUS_TYPE_STRUCT:
                return "STRUCT";
        default:
                return "DICT_ENTRY";
        }
}

int dump_basic(vx_bus_message *m, char type, const char *prefix, FILE *f) {
        union {
                uint8_t u8;
                int16_t s16;
                uint16_t u16;
                int32_t s32;
                uint32_t u32;
                int64_t s64;
                uint64_t u64;
                double d;
                int i;
                const char *string;
        } v;
        if (int r = vx_bus_message_read_basic(m, type, &v); r < 0)
                return log_error_errno(r, "Failed to get basic: %m");

        // Texts go between quotes, numbers stand alone.
        char buf[64];
        const char *name, *text = buf;
        bool quoted = false;
        switch (type) {
        case 'y':
                name = "BYTE";
                snprintf(buf, sizeof buf, "%u", v.u8);
                break;
        case 'b':
                name = "BOOLEAN";
                text = v.i ? "true" : "false";
                break;
        case 'n':
                name = "INT16";
                snprintf(buf, sizeof buf, "%i", v.s16);
                break;
        case 'q':
                name = "UINT16";
                snprintf(buf, sizeof buf, "%u", v.u16);
                break;
        case 'i':
                name = "INT32";
                snprintf(buf, sizeof buf, "%" PRIi32, v.s32);
                break;
        case 'u':
                name = "UINT32";
                snprintf(buf, sizeof buf, "%" PRIu32, v.u32);
                break;
        case 'x':
                name = "INT64";
                snprintf(buf, sizeof buf, "%" PRIi64, v.s64);
                break;
        case 't':
                name = "UINT64";
                snprintf(buf, sizeof buf, "%" PRIu64, v.u64);
                break;
        case 'd':
                name = "DOUBLE";
                snprintf(buf, sizeof buf, "%g", v.d);
                break;
        case 's':
        case 'o':
        case 'g':
                name = type == 's' ? "STRING" : type == 'o' ? "OBJECT_PATH" : "SIGNATURE";
                text = v.string;
                quoted = true;
                break;
        case 'h':
                name = "UNIX_FD";
                snprintf(buf, sizeof buf, "%i", v.i);
                break;
        default:
                assert_not_reached();
        }

        fprintf(f, "%s%s %s%s", prefix, name, quoted ? "\"" : "", ansi_highlight());
        fputs_printable(text, f);
        fprintf(f, "%s%s;\n", ansi_normal(), quoted ? "\"" : "");
        return 0;
}

} // namespace

int vx_bus_message_dump(vx_bus_message *m, FILE *f, uint64_t flags) {
        assert_return(m, -EINVAL);
        assert_return((flags & ~_VX_BUS_MESSAGE_DUMP_KNOWN_FLAGS) == 0, -EINVAL);
        if (!f)
                f = stdout;

        if (flags & VX_BUS_MESSAGE_DUMP_WITH_HEADER)
                dump_header(m, f);

        bool subtree = flags & VX_BUS_MESSAGE_DUMP_SUBTREE_ONLY;
        if (int r = vx_bus_message_rewind(m, !subtree); r < 0)
                return log_error_errno(r, "Failed to rewind: %m");

        OwnedStr prefix;
        if (!subtree) {
                if (int r = make_indent(0, flags, &prefix); r < 0)
                        return r;
                fprintf(f, "%sMESSAGE \"%s\" {\n", prefix.get(), strempty(vx_bus_message_get_signature(m, true)));
        }

        for (unsigned level = 1;;) {
                char type;
                const char *contents;
                int r = vx_bus_message_peek_type(m, &type, &contents);
                if (r < 0)
                        return log_error_errno(r, "Failed to peek type: %m");

                if (r == 0) {
                        if (level <= 1) {
                                if (subtree)
                                        return 0;
                                if (r = make_indent(0, flags, &prefix); r < 0)
                                        return r;
                                fprintf(f, "%s};\n\n", prefix.get());
                                return 0;
                        }
                        if (r = vx_bus_message_exit_container(m); r < 0)
                                return log_error_errno(r, "Failed to exit container: %m");
                        level--;
                        if (r = make_indent(level, flags, &prefix); r < 0)
                                return r;
                        fprintf(f, "%s};\n", prefix.get());
                        continue;
                }

                if (r = make_indent(level, flags, &prefix); r < 0)
                        return r;

                if (bus_type_is_container(type)) {
                        if (r = vx_bus_message_enter_container(m, type, contents); r < 0)
                                return log_error_errno(r, "Failed to enter container: %m");
                        fprintf(f, "%s%s \"%s\" {\n", prefix.get(), container_name(type), contents);
                        level++;
                        continue;
                }

                if (r = dump_basic(m, type, prefix.get(), f); r < 0)
                        return r;
        }
}

namespace {

void dump_capabilities(vx_bus_creds *c, FILE *f, const char *name, bool terse, int (*has)(vx_bus_creds *, int)) {
        if (has(c, 0) < 0)
                return;

        fprintf(f, "%s%s=%s", terse ? "  " : "", name, terse ? "" : ansi_highlight());
        unsigned n = 0;
        for (int i = 0; i <= cap_last_cap(); i++) {
                if (has(c, i) <= 0)
                        continue;
                if (n > 0)
                        fputc(' ', f);
                // Three names on the first line, four on each further one.
                if (n % 4 == 3)
                        fputs(terse ? "\n          " : "\n        ", f);
                fputs(capability_to_name(i) ?: "n/a", f);
                n++;
        }
        fputc('\n', f);
        if (!terse)
                fputs(ansi_normal(), f);
}

// One field: its own line with the value highlighted, or terse after two spaces on the group's line.
struct CredsPrinter {
        FILE *f;
        bool terse;

        void begin(const char *name) { fprintf(f, "%s%s=%s", terse ? "  " : "", name, terse ? "" : ansi_highlight()); }
        void end() {
                if (!terse)
                        fprintf(f, "%s\n", ansi_normal());
        }
        void field(const char *name, const char *format, ...) _printf_(3, 4) {
                begin(name);
                va_list ap;
                va_start(ap, format);
                vfprintf(f, format, ap);
                va_end(ap);
                end();
        }
        void text(const char *name, const char *value) {
                begin(name);
                fputs_printable(value, f);
                end();
        }
        void words(const char *name, char **l) {
                begin(name);
                bool first = true;
                for (char *w : strv_range(l)) {
                        if (!first)
                                fputc(' ', f);
                        fputs_printable(w, f);
                        first = false;
                }
                end();
        }
        void end_group(bool any) {
                if (terse && any)
                        fputc('\n', f);
        }
        // The text of a getter: printed unless absent, "n/a" when it fails otherwise.
        bool text_unless_absent(vx_bus_creds *c, const char *name, int (*get)(vx_bus_creds *, const char **)) {
                const char *s = nullptr;
                int r = get(c, &s);
                if (r == -ENODATA)
                        return false;
                text(name, r >= 0 ? s : "n/a");
                return true;
        }
};

} // namespace

int bus_creds_dump(vx_bus_creds *c, FILE *f, bool terse) {
        assert_se(c);
        if (!f)
                f = stdout;
        CredsPrinter p{f, terse};

        pid_t pid, tid, ppid;
        const char *s;
        uid_t u;
        int r_pid = vx_bus_creds_get_pid(c, &pid), r_tid = vx_bus_creds_get_tid(c, &tid),
            r_ppid = vx_bus_creds_get_ppid(c, &ppid), r_tty = vx_bus_creds_get_tty(c, &s);
        if (r_pid >= 0)
                p.field("PID", "%i", pid);
        if (c->mask & VX_BUS_CREDS_PIDFD)
                p.field("PIDFD", "%s", "yes");
        if (r_tid >= 0)
                p.field("TID", "%i", tid);
        if (r_ppid >= 0 && ppid != 0)
                p.field("PPID", "%i", ppid);
        else if (r_ppid == -ENXIO || r_ppid >= 0)
                p.field("PPID", "%s", "n/a");
        if (r_tty >= 0)
                p.text("TTY", s);
        else if (r_tty == -ENXIO)
                p.field("TTY", "%s", "n/a");
        p.end_group(r_pid >= 0 || r_tid >= 0 || r_ppid != -ENODATA || r_tty != -ENODATA);

        const struct {
                const char *name;
                int (*get)(vx_bus_creds *, uid_t *);
        } ids[] = {
                {"UID", vx_bus_creds_get_uid},
                {"EUID", vx_bus_creds_get_euid},
                {"SUID", vx_bus_creds_get_suid},
                {"FSUID", vx_bus_creds_get_fsuid},
                {"OwnerUID", vx_bus_creds_get_owner_uid},
                {"GID", vx_bus_creds_get_gid},
                {"EGID", vx_bus_creds_get_egid},
                {"SGID", vx_bus_creds_get_sgid},
                {"FSGID", vx_bus_creds_get_fsgid},
        };
        bool any = false;
        for (auto &id : ids)
                if (id.get(c, &u) >= 0) {
                        p.field(id.name, "%u", u);
                        any = true;
                }
        const gid_t *gids;
        if (int n = vx_bus_creds_get_supplementary_gids(c, &gids); n >= 0) {
                p.begin("SupplementaryGIDs");
                for (int i = 0; i < n; i++)
                        fprintf(f, "%s%u", i > 0 ? " " : "", gids[i]);
                p.end();
                any = true;
        }
        p.end_group(any);

        any = p.text_unless_absent(c, "Comm", vx_bus_creds_get_comm);
        any |= p.text_unless_absent(c, "TIDComm", vx_bus_creds_get_tid_comm);
        any |= p.text_unless_absent(c, "Exe", vx_bus_creds_get_exe);
        p.end_group(any);

        char **l;
        if (int r = vx_bus_creds_get_cmdline(c, &l); r >= 0)
                p.words("CommandLine", l);
        else if (r != -ENODATA)
                p.field("CommandLine", "%s", "n/a");
        any = false;
        if (vx_bus_creds_get_selinux_context(c, &s) >= 0) {
                p.text("Label", s);
                any = true;
        }
        if (vx_bus_creds_get_description(c, &s) >= 0) {
                p.text("Description", s);
                any = true;
        }
        p.end_group(any);

        any = false;
        if (vx_bus_creds_get_cgroup(c, &s) >= 0) {
                p.text("CGroup", s);
                any = true;
        }
        any |= p.text_unless_absent(c, "Unit", vx_bus_creds_get_unit);
        any |= p.text_unless_absent(c, "Slice", vx_bus_creds_get_slice);
        any |= p.text_unless_absent(c, "UserUnit", vx_bus_creds_get_user_unit);
        any |= p.text_unless_absent(c, "UserSlice", vx_bus_creds_get_user_slice);
        any |= p.text_unless_absent(c, "Session", vx_bus_creds_get_session);
        p.end_group(any);

        any = false;
        uint32_t audit;
        if (int r = vx_bus_creds_get_audit_login_uid(c, &u); r != -ENODATA) {
                if (r >= 0)
                        p.field("AuditLoginUID", "%u", u);
                else
                        p.field("AuditLoginUID", "%s", "n/a");
                any = true;
        }
        if (int r = vx_bus_creds_get_audit_session_id(c, &audit); r != -ENODATA) {
                if (r >= 0)
                        p.field("AuditSessionID", "%" PRIu32, audit);
                else
                        p.field("AuditSessionID", "%s", "n/a");
                any = true;
        }
        p.end_group(any);

        any = false;
        if (vx_bus_creds_get_unique_name(c, &s) >= 0) {
                p.text("UniqueName", s);
                any = true;
        }
        if (vx_bus_creds_get_well_known_names(c, &l) >= 0) {
                p.words("WellKnownNames", l);
                any = true;
        }
        p.end_group(any);

        dump_capabilities(c, f, "EffectiveCapabilities", terse, vx_bus_creds_has_effective_cap);
        dump_capabilities(c, f, "PermittedCapabilities", terse, vx_bus_creds_has_permitted_cap);
        dump_capabilities(c, f, "InheritableCapabilities", terse, vx_bus_creds_has_inheritable_cap);
        dump_capabilities(c, f, "BoundingCapabilities", terse, vx_bus_creds_has_bounding_cap);
        return 0;
}

namespace {

constexpr uint32_t PCAPNG_SECTION_HEADER = 0x0A0D0D0A;
constexpr uint32_t PCAPNG_INTERFACE_DESCRIPTION = 1;
constexpr uint32_t PCAPNG_ENHANCED_PACKET = 6;
constexpr uint32_t PCAPNG_BYTE_ORDER_MAGIC = 0x1A2B3C4D;
constexpr uint16_t PCAPNG_LINKTYPE_DBUS = 231;
constexpr uint16_t PCAPNG_OPT_END = 0, PCAPNG_SHB_OS = 3, PCAPNG_SHB_USERAPPL = 4;

struct PcapngSectionHeader {
        uint32_t block_type;
        uint32_t block_length;
        uint32_t byte_order_magic;
        uint16_t major;
        uint16_t minor;
        uint64_t section_length;
};
static_assert(sizeof(PcapngSectionHeader) == 24 && offsetof(PcapngSectionHeader, section_length) == 16);

struct PcapngInterfaceDescription {
        uint32_t block_type;
        uint32_t block_length;
        uint16_t link_type;
        uint16_t reserved;
        uint32_t snaplen;
        uint32_t block_length_again;
};
static_assert(sizeof(PcapngInterfaceDescription) == 20 && offsetof(PcapngInterfaceDescription, snaplen) == 12);

struct PcapngEnhancedPacket {
        uint32_t block_type;
        uint32_t block_length;
        uint32_t interface_id;
        uint32_t timestamp_high;
        uint32_t timestamp_low;
        uint32_t captured_length;
        uint32_t original_length;
};
static_assert(sizeof(PcapngEnhancedPacket) == 28 && offsetof(PcapngEnhancedPacket, original_length) == 24);

size_t option_size(const char *data) {
        return data ? 4 + ALIGN_TO(std::min(strlen(data), static_cast<size_t>(UINT16_MAX)), 4) : 0;
}

void write_padding(size_t n, FILE *f) {
        static const uint8_t zeroes[8] = {};
        while (n > 0) {
                size_t k = std::min(n, sizeof zeroes);
                fwrite(zeroes, 1, k, f);
                n -= k;
        }
}

void pcapng_putopt(FILE *f, uint16_t code, const void *data, size_t len) {
        len = std::min(len, static_cast<size_t>(UINT16_MAX));
        uint16_t head[2] = {code, static_cast<uint16_t>(len)};
        fwrite(head, 1, sizeof head, f);
        if (len == 0)
                return;
        fwrite(data, 1, len, f);
        write_padding(ALIGN_TO(len, 4) - len, f);
}

} // namespace

int bus_pcap_header(size_t snaplen, const char *os, const char *app, FILE *f) {
        assert_se(snaplen > 0);
        assert_se(static_cast<size_t>(static_cast<uint32_t>(snaplen)) == snaplen);
        if (!f)
                f = stdout;

        uint32_t length = static_cast<uint32_t>(24 + option_size(os) + option_size(app) + 4 + 4);
        PcapngSectionHeader shb = {
                .block_type = PCAPNG_SECTION_HEADER,
                .block_length = length,
                .byte_order_magic = PCAPNG_BYTE_ORDER_MAGIC,
                .major = 1,
                .minor = 0,
                .section_length = UINT64_MAX,
        };
        fwrite(&shb, 1, sizeof shb, f);
        if (os)
                pcapng_putopt(f, PCAPNG_SHB_OS, os, strlen(os));
        if (app)
                pcapng_putopt(f, PCAPNG_SHB_USERAPPL, app, strlen(app));
        pcapng_putopt(f, PCAPNG_OPT_END, nullptr, 0);
        fwrite(&length, 1, sizeof length, f);

        PcapngInterfaceDescription idb = {
                .block_type = PCAPNG_INTERFACE_DESCRIPTION,
                .block_length = sizeof(PcapngInterfaceDescription),
                .link_type = PCAPNG_LINKTYPE_DBUS,
                .reserved = 0,
                .snaplen = static_cast<uint32_t>(snaplen),
                .block_length_again = sizeof(PcapngInterfaceDescription),
        };
        fwrite(&idb, 1, sizeof idb, f);
        return fflush_and_check(f);
}

int bus_message_pcap_frame(vx_bus_message *m, size_t snaplen, FILE *f) {
        assert_se(m);
        assert_se(snaplen > 0);
        assert_se(static_cast<size_t>(static_cast<uint32_t>(snaplen)) == snaplen);
        if (!f)
                f = stdout;

        usec_t ts = m->realtime_usec != 0 ? m->realtime_usec : now(CLOCK_REALTIME);
        uint64_t size = BUS_MESSAGE_SIZE(m);
        size_t caplen = static_cast<size_t>(std::min(size, static_cast<uint64_t>(snaplen)));
        uint32_t length = static_cast<uint32_t>(32 + ALIGN_TO(caplen, 4));
        PcapngEnhancedPacket epb = {
                .block_type = PCAPNG_ENHANCED_PACKET,
                .block_length = length,
                .interface_id = 0,
                .timestamp_high = static_cast<uint32_t>(ts >> 32),
                .timestamp_low = static_cast<uint32_t>(ts),
                .captured_length = static_cast<uint32_t>(caplen),
                .original_length = static_cast<uint32_t>(size),
        };
        fwrite(&epb, 1, sizeof epb, f);

        size_t left = caplen;
        size_t n = std::min(left, sizeof(BusMessageHeader) + ALIGN_TO(m->header_fields_length, 8));
        fwrite(m->header, 1, n, f);
        left -= n;
        for (BusBodyPart *part = m->n_parts > 0 ? &m->body : nullptr; part && left > 0; part = part->next) {
                n = static_cast<size_t>(std::min(static_cast<uint64_t>(left), part->size));
                // A part that cannot be mapped still takes its room, so the frame keeps its lengths.
                if (bus_body_part_map(part) >= 0 && part->data)
                        fwrite(part->data, 1, n, f);
                else
                        write_padding(n, f);
                left -= n;
        }
        write_padding(ALIGN_TO(caplen, 4) - caplen, f);
        fwrite(&length, 1, sizeof length, f);
        return fflush_and_check(f);
}
