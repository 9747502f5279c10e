// The verbose, export, JSON and cat output modes and the dispatch of an entry to its mode.
#include <errno.h>
#include <inttypes.h>
#include <string.h>

#include "alloc-util.h"
#include "format-util.h"
#include "journal-def.h"
#include "log.h"
#include "logs-show-internal.h"
#include "logs-show.h"
#include "parse-util.h"
#include "pretty-print.h"
#include "string-util.h"
#include "terminal-util.h"
#include "time-format.h"
#include "utf8.h"
#include "vexmora/vx-json.h"

namespace {

// Times are in microseconds, so this exclusive bound lies about 1141 years after the epoch.
// USEC_INFINITY also falls above it, which lets one comparison reject both absurd and unset times.
constexpr usec_t TIMESTAMP_LIMIT = UINT64_C(1) << 55;

constexpr FormatBytesFlags BLOB_SIZE_FLAGS = FORMAT_BYTES_BINARY | FORMAT_BYTES_TENTHS | FORMAT_BYTES_SUFFIX_B;

// Serves both as the deleter of OwnedJsonData and as the value destructor of the hash table. The
// table's key points into d->name, so freeing the struct also ends the life of its key.
JsonData *json_data_free(JsonData *d) {
        if (!d)
                return nullptr;
        vx_json_variant_unref(d->name);
        vx_json_variant_unref(d->values);
        free(d);
        return nullptr;
}

using OwnedJsonData = Owned<JsonData, json_data_free>;

// Both keys must be NUL-terminated. The hash table needs just zero for equal names, which strcmp()
// gives.
int compare_names(const void *a, const void *b) {
        return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// The cursor, times and sequence number every export and JSON entry starts with.
struct EntryHeader {
        OwnedStr cursor;
        usec_t realtime = 0, monotonic = 0;
        uint64_t seqnum = 0;
        vx_id128_t boot_id = VX_ID128_NULL, seqnum_id = VX_ID128_NULL;
};

// Stops at the first call that fails, having logged it, and leaves the later members at their
// defaults. Callers must therefore not use the header after a negative return. Both callers fetch
// it before they write anything, so a failure here leaves no partial entry in the output.
int get_entry_header(vx_journal *j, EntryHeader *h) {
        if (int r = vx_journal_get_cursor(j, h->cursor.put()); r < 0)
                return log_error_errno(r, "Failed to get cursor: %m");
        if (int r = vx_journal_get_realtime_usec(j, &h->realtime); r < 0)
                return log_error_errno(r, "Failed to get realtime timestamp: %m");
        // The boot ID comes from the same call as the monotonic time, because such a time has a
        // meaning only within its boot.
        if (int r = vx_journal_get_monotonic_usec(j, &h->monotonic, &h->boot_id); r < 0)
                return log_error_errno(r, "Failed to get monotonic timestamp: %m");
        if (int r = vx_journal_get_seqnum(j, &h->seqnum, &h->seqnum_id); r < 0)
                return log_error_errno(r, "Failed to get seqnum: %m");
        return 0;
}

// The position of "=" in a field item whose name is valid (underscore names allowed), else -EINVAL.
ssize_t field_name_length(const void *data, size_t length) {
        // The item is a counted buffer without a promised terminator, so the search is bounded by
        // length. For "MESSAGE=hi" the result is 7; the value then starts at offset 8 and has
        // length - 7 - 1 = 2 bytes.
        const char *eq = static_cast<const char *>(memchr(data, '=', length));
        if (!eq)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid field.");
        size_t n = static_cast<size_t>(eq - static_cast<const char *>(data));
        if (!journal_field_valid(static_cast<const char *>(data), n, true))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid field.");
        return static_cast<ssize_t>(n);
}

} // namespace

// The key destructor is null because keys are borrowed from the name variant inside the value.
// Freeing the value covers both; a key destructor would release the same string twice.
const HashOps json_data_hash_ops_free = {string_hash_func, compare_names, nullptr, typed_free<json_data_free>};

// A null set means no filter, so every name passes, while a set without entries lets no name
// through. The name is copied since the caller passes a piece of "NAME=value" with no terminator
// after the name, and the set looks up C strings. If the heap copy fails, the field counts as not
// selected.
bool field_set_test(Set *fields, const char *name, size_t name_len) {
        if (!fields)
                return true;
        // Names are at most 64 characters by the journal's rules; anything longer is copied to the heap.
        char buf[128];
        OwnedStr heap;
        char *s = buf;
        // strnlen() stops at a NUL that comes before name_len, so the copy below reads no further
        // than the string itself.
        size_t n = strnlen(name, name_len);
        // One byte of buf is kept for the terminator: a 127-byte name still fits, a 128-byte name
        // goes to the heap.
        if (n >= sizeof buf) {
                heap.reset(strndup(name, n));
                if (!heap)
                        return false;
                s = heap.get();
        } else {
                memcpy(buf, name, n);
                buf[n] = 0;
        }
        return set_contains(fields, s);
}

int output_verbose(FILE *f, vx_journal *j, OutputMode /*mode*/, unsigned /*n_columns*/, OutputFlags flags,
                   Set *output_fields, const size_t * /*highlight*/, DualTimestamp * /*previous_display_ts*/,
                   vx_id128_t * /*previous_boot_id*/) {
        // A threshold of 0 asks for the values in full; this mode decides by itself below what is
        // too long to print.
        vx_journal_set_data_threshold(j, 0);

        OwnedStr realtime, monotonic;
        const ParseFieldVec fields[] = {
                PARSE_FIELD_VEC_ENTRY("_SOURCE_REALTIME_TIMESTAMP=", realtime.put(), nullptr),
                PARSE_FIELD_VEC_ENTRY("_SOURCE_MONOTONIC_TIMESTAMP=", monotonic.put(), nullptr),
        };
        // Passing true ends the scan as soon as both targets are set; an entry that lacks one of
        // them is read to its end. An entry that cannot be read is skipped by returning 0, so that
        // one damaged entry does not end the caller's listing.
        if (int r = logs_show_collect_fields(j, fields, ELEMENTSOF(fields), true); r < 0)
                return r == -EBADMSG || r == -EADDRNOTAVAIL ? 0 : r;

        usec_t ts = 0;
        unsigned long long u;
        // The time the sender recorded is preferred to the time the journal received the entry.
        // Text that does not parse, zero and values at or past the limit all fall back to the
        // journal's own time.
        if (realtime && safe_atollu_full(realtime.get(), 10, &u) >= 0 && u > 0 && u < TIMESTAMP_LIMIT)
                ts = u;
        else if (vx_journal_get_realtime_usec(j, &ts) < 0)
                ts = USEC_INFINITY;
        // Collecting the timestamps moved the data position forward. Without this restart the loop
        // below would miss the fields already read.
        vx_journal_restart_data(j);
        vx_journal_restart_unique(j);
        vx_journal_restart_fields(j);
        // Also catches the USEC_INFINITY set above when the journal had no time. Unlike
        // output_short(), which skips such an entry with 0, this mode reports an error to the
        // caller.
        if (ts == 0 || ts >= TIMESTAMP_LIMIT)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "No valid realtime timestamp available");

        OwnedStr cursor;
        if (int r = vx_journal_get_cursor(j, cursor.put()); r < 0)
                return log_error_errno(r, "Failed to get cursor: %m");

        bool color = flags & OUTPUT_COLOR;
        const char *underline = color ? ANSI_UNDERLINE_ON : "", *normal = color ? ANSI_NORMAL : "",
                   *grey = color ? ANSI_GREY_256 : "";
        char buf[45];
        // The formatter can return null, in which case a fixed text takes the place of the time
        // and the underline codes are left out with it.
        const char *t =
                format_timestamp_style(buf, sizeof buf, ts, flags & OUTPUT_UTC ? TIMESTAMP_US_UTC : TIMESTAMP_US);
        fprintf(f, "%s%s%s %s[%s]%s\n", t ? underline : "", t ?: "(no timestamp)", t ? normal : "", grey, cursor.get(),
                normal);

        int r;
        const void *data;
        size_t length;
        // A positive result means another item, 0 the end of the entry and a negative value a
        // failure, which is examined after the loop.
        while ((r = vx_journal_enumerate_data(j, &data, &length)) > 0) {
                ssize_t n = field_name_length(data, length);
                if (n < 0)
                        return static_cast<int>(n);
                const char *c = static_cast<const char *>(data);
                if (!field_set_test(output_fields, c, static_cast<size_t>(n)))
                        continue;

                const char *on = "", *off = "";
                // Declared inside the loop body because value may point into it until the field is
                // printed; it is released before the next item.
                OwnedStr urlified;
                // value and valuelen may be swapped for a link below, whereas c, n and length keep
                // describing the item as stored.
                const char *value = c + n + 1;
                size_t valuelen = length - static_cast<size_t>(n) - 1;
                if (color && startswith(c, "MESSAGE=")) {
                        on = ANSI_HIGHLIGHT;
                        off = ANSI_NORMAL;
                } else if (color && startswith(c, "CONFIG_FILE=")) {
                        // The link helper takes a C string, hence the terminated copy. If no link
                        // can be made, the plain value is printed instead; only a failed copy ends
                        // the function.
                        OwnedStr path{strndup(value, valuelen)};
                        if (!path)
                                return log_oom();
                        if (terminal_urlify_path(path.get(), nullptr, urlified.put()) >= 0) {
                                value = urlified.get();
                                valuelen = strlen(value);
                        }
                } else if (color && c[0] == '_') {
                        on = ANSI_GREEN;
                        off = ANSI_NORMAL;
                }

                // The test looks at the stored item and not at value, so the escape bytes of a
                // link made above do not turn a readable path into a blob. OUTPUT_SHOW_ALL skips
                // both the length and the printability test; OUTPUT_FULL_WIDTH lifts just the
                // length limit.
                if ((flags & OUTPUT_SHOW_ALL) ||
                    ((length < PRINT_CHAR_THRESHOLD || (flags & OUTPUT_FULL_WIDTH)) && utf8_is_printable(c, length))) {
                        fprintf(f, "    %s%.*s=", on, static_cast<int>(n), c);
                        // The prefix of n + 5 is four spaces, the name and "=", so later lines of
                        // the value align under the first: for MESSAGE, 4 + 7 + 1 = 12. The flags
                        // passed lack OUTPUT_COLOR, which leaves the colour to the on and off
                        // strings here, and OUTPUT_FULL_WIDTH makes the column count of 0
                        // irrelevant.
                        print_multiline(f, static_cast<unsigned>(n + 5), 0, OUTPUT_FULL_WIDTH, 0, false, value,
                                        valuelen, nullptr);
                        fputs(off, f);
                } else {
                        // The size shown is that of the value alone, without the name and the "=".
                        char bytes[FORMAT_BYTES_MAX];
                        fprintf(f, "    %s%.*s=[%s blob data]%s\n", on, static_cast<int>(n), c,
                                format_bytes_full(bytes, sizeof bytes, length - static_cast<size_t>(n) - 1,
                                                  BLOB_SIZE_FLAGS),
                                off);
                }
        }
        if (r < 0)
                return r;

        if (flags & OUTPUT_CATALOG)
                print_catalog(f, j);
        return 0;
}

// Writes the header lines, then one record per field, then an empty line. Text fields become
// "NAME=value" lines; others use a framed form that carries its own length. The display flags are
// ignored, so nothing is shortened or coloured. It does not return a positive value, as nothing is
// ever ellipsized.
int output_export(FILE *f, vx_journal *j, OutputMode /*mode*/, unsigned /*n_columns*/, OutputFlags /*flags*/,
                  Set *output_fields, const size_t * /*highlight*/, DualTimestamp * /*previous_display_ts*/,
                  vx_id128_t * /*previous_boot_id*/) {
        vx_journal_set_data_threshold(j, 0);

        EntryHeader h;
        if (int r = get_entry_header(j, &h); r < 0)
                return r;

        char bid[VX_ID128_STRING_MAX], sid[VX_ID128_STRING_MAX];
        fprintf(f,
                "__CURSOR=%s\n__REALTIME_TIMESTAMP=%" PRIu64 "\n__MONOTONIC_TIMESTAMP=%" PRIu64 "\n__SEQNUM=%" PRIu64
                "\n__SEQNUM_ID=%s\n_BOOT_ID=%s\n",
                h.cursor.get(), h.realtime, h.monotonic, h.seqnum, vx_id128_to_string(h.seqnum_id, sid),
                vx_id128_to_string(h.boot_id, bid));

        int r;
        const void *data;
        size_t length;
        vx_journal_restart_data(j);
        while ((r = vx_journal_enumerate_data(j, &data, &length)) > 0) {
                const char *c = static_cast<const char *>(data);
                // The header above already wrote _BOOT_ID from the journal's own record, so the
                // stored field would appear twice. The length check comes first because memcmp()
                // would otherwise read past a short item.
                if (length >= strlen("_BOOT_ID=") && memcmp(c, "_BOOT_ID=", strlen("_BOOT_ID=")) == 0)
                        continue;
                ssize_t n = field_name_length(data, length);
                if (n < 0)
                        return static_cast<int>(n);
                if (!field_set_test(output_fields, c, static_cast<size_t>(n)))
                        continue;

                // The text form ends at the line break, so an item that contains one cannot use
                // it: a reader would take the second line for a new field. The false argument
                // makes such items fail the test and take the framed form.
                if (utf8_is_printable_newline(c, length, false)) {
                        fwrite(c, 1, length, f);
                        fputc('\n', f);
                        continue;
                }
                // The framed form is the name, a line break, the value size as 64-bit
                // little-endian, the raw value and a final line break. For MESSAGE with the value
                // "a", line break, "b", the size is 3. The fixed byte order keeps the output
                // readable on machines of another endianness.
                uint64_t le = htole64(length - static_cast<size_t>(n) - 1);
                fwrite(c, 1, static_cast<size_t>(n), f);
                fputc('\n', f);
                fwrite(&le, sizeof le, 1, f);
                fwrite(c + n + 1, 1, length - static_cast<size_t>(n) - 1, f);
                fputc('\n', f);
        }
        if (r == -EBADMSG || r == -EADDRNOTAVAIL)
                return log_debug_errno(r, "Skipping message we can't read: %m"), 0;
        if (r < 0)
                return r;

        // The empty line marks the end of the entry for readers of the stream.
        fputc('\n', f);
        return 0;
}

// Writes one JSON value: null when the data is too long, an array of byte numbers when it cannot
// be a string, else a quoted string. The caller supplies the surrounding syntax. p may be null
// when l is 0.
void json_escape(FILE *f, const char *p, size_t l, OutputFlags flags) {
        assert_se(f);
        assert_se(p || l == 0);

        // The size test comes before the scan of the bytes, so large data is dropped cheaply;
        // OUTPUT_SHOW_ALL turns the limit off.
        if (!(flags & OUTPUT_SHOW_ALL) && l >= JSON_THRESHOLD) {
                fputs("null", f);
                return;
        }

        // Bytes that are not UTF-8 would make the string invalid JSON, so they are numbers in every mode.
        bool as_array = (flags & OUTPUT_SHOW_ALL) ? !utf8_is_valid_n(p, l) : !utf8_is_printable(p, l);
        if (as_array) {
                fputs("[ ", f);
                // The cast to unsigned char keeps bytes above 127 from printing as huge
                // sign-extended numbers: the bytes 0x61 0xff give "[ 97, 255 ]".
                for (size_t i = 0; i < l; i++)
                        fprintf(f, "%s%u", i == 0 ? "" : ", ", static_cast<unsigned char>(p[i]));
                fputs(" ]", f);
                return;
        }

        fputc('"', f);
        for (size_t i = 0; i < l; i++) {
                unsigned char c = static_cast<unsigned char>(p[i]);
                if (IN_SET(c, '"', '\\')) {
                        fputc('\\', f);
                        fputc(c, f);
                } else if (c == '\n')
                        fputs("\\n", f);
                else if (c < 0x20)
                        fprintf(f, "\\u%04x", c);
                else
                        fputc(c, f);
        }
        fputc('"', f);
}

// Adds one value under a name. The first value creates a JsonData with a one-element array, and
// later values with the same name are appended to it, so repeated fields keep all their values in
// the order they arrive. A size of SIZE_MAX says that value is a C string.
int update_json_data(Hashmap *h, OutputFlags flags, const char *name, const void *value, size_t size) {
        assert_se(h);
        assert_se(name);

        if (size == SIZE_MAX)
                size = strlen(static_cast<const char *>(value));

        OwnedJsonVariant v;
        int r;
        // The sum is the length of the whole "NAME=value" item, the quantity output_json() limits
        // with its data threshold. An item that reaches the limit may have been cut, so it becomes
        // null instead of passing a partial value off as complete.
        if (!(flags & OUTPUT_SHOW_ALL) && strlen(name) + 1 + size >= JSON_THRESHOLD)
                r = vx_json_variant_new_null(v.put());
        else if (utf8_is_printable(static_cast<const char *>(value), size))
                r = vx_json_variant_new_stringn(v.put(), static_cast<const char *>(value), size);
        else
                r = vx_json_variant_new_array_bytes(v.put(), value, size);
        if (r < 0)
                return log_error_errno(r, "Failed to allocate JSON data: %m");

        if (JsonData *d = static_cast<JsonData *>(hashmap_get(h, name))) {
                if ((r = vx_json_variant_append_array(&d->values, v.get())) < 0)
                        return log_error_errno(r, "Failed to append JSON value into array: %m");
                return 0;
        }

        // Zeroed memory matters here: if a step below fails, the deleter finds null in the members
        // not yet set instead of garbage.
        OwnedJsonData d{static_cast<JsonData *>(calloc(1, sizeof(JsonData)))};
        if (!d)
                return log_oom();
        if ((r = vx_json_variant_new_string(&d->name, name)) < 0)
                return log_error_errno(r, "Failed to allocate JSON name variant: %m");
        vx_json_variant *one = v.get();
        if ((r = vx_json_variant_new_array(&d->values, &one, 1)) < 0)
                return log_error_errno(r, "Failed to create JSON value array: %m");
        // The key is the string inside d->name, not a copy, so it stays valid exactly as long as
        // the entry it leads to. The name must not be replaced while d is in the table.
        if ((r = hashmap_put(h, vx_json_variant_string(d->name), d.get())) < 0)
                return log_error_errno(r, "Failed to insert JSON data into hashmap: %m");
        // From here the table owns d. Releasing it earlier would leak it when the insertion fails;
        // not releasing it would free it twice.
        d.release();
        return 0;
}

int update_json_data_split(Hashmap *h, OutputFlags flags, Set *output_fields, const void *data, size_t size) {
        assert_se(h);
        assert_se(data || size == 0);

        const char *c = static_cast<const char *>(data);
        // output_json() adds _BOOT_ID from the entry header, so taking the stored field too would
        // turn it into an array of two values.
        if (size >= strlen("_BOOT_ID=") && memcmp(c, "_BOOT_ID=", strlen("_BOOT_ID=")) == 0)
                return 0;

        // The search for "=" covers at most JSON_THRESHOLD bytes. An item without one in that
        // range is passed over without an error, whereas field_name_length() rejects it.
        const char *eq = static_cast<const char *>(memchr(c, '=', size < JSON_THRESHOLD ? size : JSON_THRESHOLD));
        if (!eq)
                return 0;
        size_t n = static_cast<size_t>(eq - c);
        if (!journal_field_valid(c, n, true))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid field.");

        if (!field_set_test(output_fields, c, n))
                return 0;

        OwnedStr name{strndup(c, n)};
        if (!name)
                return log_oom();
        return update_json_data(h, flags, name.get(), eq + 1, size - n - 1);
}

// Builds the object in three steps: the header values and the fields go into a hash table that
// merges repeated names, the table is flattened into name and value pairs, and the resulting
// object is dumped in the format chosen by mode. Since writing starts with the dump, an entry that
// turns out to be unreadable leaves nothing behind in the output.
int output_json(FILE *f, vx_journal *j, OutputMode mode, unsigned /*n_columns*/, OutputFlags flags, Set *output_fields,
                const size_t * /*highlight*/, DualTimestamp * /*previous_display_ts*/,
                vx_id128_t * /*previous_boot_id*/) {
        vx_journal_set_data_threshold(j, flags & OUTPUT_SHOW_ALL ? 0 : JSON_THRESHOLD);

        EntryHeader eh;
        if (int r = get_entry_header(j, &eh); r < 0)
                return r;

        Owned<Hashmap, hashmap_free<Hashmap>> h{hashmap_new(&json_data_hash_ops_free)};
        if (!h)
                return log_oom();

        char num[DECIMAL_STR_MAX(uint64_t)], id[VX_ID128_STRING_MAX];
        int r;
        // The header values go straight to update_json_data() and so bypass output_fields: they
        // appear whatever fields the caller selected.
        if ((r = update_json_data(h.get(), flags, "__CURSOR", eh.cursor.get(), SIZE_MAX)) < 0)
                return r;
        snprintf(num, sizeof num, "%" PRIu64, eh.realtime);
        if ((r = update_json_data(h.get(), flags, "__REALTIME_TIMESTAMP", num, SIZE_MAX)) < 0)
                return r;
        snprintf(num, sizeof num, "%" PRIu64, eh.monotonic);
        if ((r = update_json_data(h.get(), flags, "__MONOTONIC_TIMESTAMP", num, SIZE_MAX)) < 0)
                return r;
        if ((r = update_json_data(h.get(), flags, "_BOOT_ID", vx_id128_to_string(eh.boot_id, id), SIZE_MAX)) < 0)
                return r;
        snprintf(num, sizeof num, "%" PRIu64, eh.seqnum);
        if ((r = update_json_data(h.get(), flags, "__SEQNUM", num, SIZE_MAX)) < 0)
                return r;
        if ((r = update_json_data(h.get(), flags, "__SEQNUM_ID", vx_id128_to_string(eh.seqnum_id, id), SIZE_MAX)) < 0)
                return r;

        const void *data;
        size_t size;
        vx_journal_restart_data(j);
        // The inner assignment reuses r, but a negative value returns at once, and the loop
        // condition overwrites anything else. After the loop r is therefore the result of the
        // enumeration.
        while ((r = vx_journal_enumerate_data(j, &data, &size)) > 0)
                if ((r = update_json_data_split(h.get(), flags, output_fields, data, size)) < 0)
                        return r;
        if (r == -EBADMSG || r == -EADDRNOTAVAIL)
                return log_debug_errno(r, "Skipping message we can't read: %m"), 0;
        if (r < 0)
                return log_error_errno(r, "Failed to read journal: %m");

        size_t n = hashmap_size(h.get());
        // Two slots per table entry, one for the name and one for the value. The pointers are
        // borrowed from the table, which is why plain free() is enough. The header values mean
        // that n is not zero.
        Owned<vx_json_variant *, free> array{malloc_array<vx_json_variant *>(n * 2)};
        if (!array)
                return log_oom();
        size_t k = 0;
        // A name with one value is unwrapped, others keep the array: one MESSAGE gives
        // "MESSAGE":"a", two give "MESSAGE":["a","b"]. The order of the members follows the hash
        // table, so consumers cannot rely on it.
        for (auto [key, d] : hashmap_entries<const char *, JsonData *>(h.get())) {
                array.get()[k++] = d->name;
                array.get()[k++] =
                        vx_json_variant_elements(d->values) == 1 ? vx_json_variant_by_index(d->values, 0) : d->values;
        }

        OwnedJsonVariant o;
        if ((r = vx_json_variant_new_object(o.put(), array.get(), k)) < 0)
                return log_error_errno(r, "Failed to allocate JSON object: %m");

        vx_json_format_flags jf = output_mode_to_json_format_flags(mode);
        if (flags & OUTPUT_COLOR)
                jf |= VX_JSON_FORMAT_COLOR;
        return vx_json_variant_dump(o.get(), jf, f, nullptr);
}

// Prints the bare value of one field and a line break. A field the entry lacks prints nothing, not
// even an empty line, and counts as success.
int output_cat_field(FILE *f, vx_journal *j, OutputFlags flags, int prio, const char *field,
                     const size_t highlight[2]) {
        const char *on = "", *off = "", *hl = "";
        if (flags & OUTPUT_COLOR)
                get_log_colors(prio, &on, &off, &hl);

        const void *data;
        size_t l;
        int r = vx_journal_get_data(j, field, &data, &l);
        if (r == -EBADMSG || r == -EADDRNOTAVAIL)
                return log_debug_errno(r, "Skipping message we can't read: %m"), 0;
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_error_errno(r, "Failed to get data: %m");

        // The data comes back as "FIELD=value", so the name and the "=" are skipped: 8 bytes for
        // MESSAGE.
        size_t fl = strlen(field) + 1;
        assert_se(l >= fl);
        const char *v = static_cast<const char *>(data) + fl;
        size_t vl = l - fl;

        if (!(flags & OUTPUT_COLOR))
                fwrite(v, 1, vl, f);
        else if (highlight) {
                // The two offsets count bytes of the value, the end being exclusive. With {2, 4}
                // the value "abcdef" is written as "ab" in the line colour, "cd" highlighted and
                // "ef" in the line colour again. The assertion keeps the three lengths from
                // wrapping around.
                assert_se(highlight[0] <= highlight[1] && highlight[1] <= vl);
                fputs(on, f);
                fwrite(v, 1, highlight[0], f);
                fputs(hl, f);
                fwrite(v + highlight[0], 1, highlight[1] - highlight[0], f);
                fputs(on, f);
                fwrite(v + highlight[1], 1, vl - highlight[1], f);
                fputs(off, f);
        } else {
                fputs(on, f);
                fwrite(v, 1, vl, f);
                fputs(off, f);
        }
        fputc('\n', f);
        return 0;
}

int output_cat(FILE *f, vx_journal *j, OutputMode /*mode*/, unsigned /*n_columns*/, OutputFlags flags,
               Set *output_fields, const size_t highlight[2], DualTimestamp * /*previous_display_ts*/,
               vx_id128_t * /*previous_boot_id*/) {
        vx_journal_set_data_threshold(j, 0);

        // This level picks the colour when the entry has no usable PRIORITY.
        int prio = 6;
        if (flags & OUTPUT_COLOR) {
                const void *data;
                size_t l;
                int r = vx_journal_get_data(j, "PRIORITY", &data, &l);
                if (r == -EBADMSG || r == -EADDRNOTAVAIL)
                        return log_debug_errno(r, "Skipping message we can't read: %m"), 0;
                if (r < 0 && r != -ENOENT)
                        return log_error_errno(r, "Failed to get data: %m");
                const char *c = static_cast<const char *>(data);
                // "PRIORITY=" takes 9 bytes, so a valid item is exactly 10 long with its digit at
                // index 9. The test of r must come first, as data and l are not set when the field
                // is missing.
                if (r == 0 && l == 10 && c[9] >= '0' && c[9] <= '7')
                        prio = c[9] - '0';
        }

        if (set_isempty(output_fields))
                return output_cat_field(f, j, flags, prio, "MESSAGE", highlight);

        // The highlight offsets refer to the message text and would mark arbitrary bytes in
        // another field. A missing field returns 0 and the loop goes on; the first error ends it.
        for (const char *field : set_items<const char *>(output_fields))
                if (int r = output_cat_field(f, j, flags, prio, field, streq(field, "MESSAGE") ? highlight : nullptr);
                    r != 0)
                        return r;
        return 0;
}

namespace {

using Formatter = int (*)(FILE *, vx_journal *, OutputMode, unsigned, OutputFlags, Set *, const size_t *,
                          DualTimestamp *, vx_id128_t *);

// Indexed by OutputMode, so the order must follow the enumeration: slots 8 and 9 are verbose and
// export, 10 to 13 JSON, 14 cat, and the rest the short family.
constexpr Formatter output_funcs[] = {
        output_short, output_short, output_short,   output_short,  output_short, output_short,
        output_short, output_short, output_verbose, output_export, output_json,  output_json,
        output_json,  output_json,  output_cat,     output_short,
};

// Catches a mode added without a table entry, but not entries in the wrong order.
static_assert(ELEMENTSOF(output_funcs) == _OUTPUT_MODE_MAX);

} // namespace

// Hands the entry to the formatter of its mode. The two previous_ pointers carry state from one
// entry to the next, so a caller passes the same objects for a whole listing.
int show_journal_entry(FILE *f, vx_journal *j, OutputMode mode, unsigned n_columns, OutputFlags flags,
                       Set *output_fields, const size_t highlight[2], bool *ellipsized,
                       DualTimestamp *previous_display_ts, vx_id128_t *previous_boot_id) {
        // The mode is used as an array index below, so a value outside the table must stop here.
        assert_se(mode >= 0 && mode < _OUTPUT_MODE_MAX);
        assert_se(previous_display_ts);
        assert_se(previous_boot_id);

        // Zero columns means the caller has no preference, and the terminal's width is used.
        if (n_columns == 0)
                n_columns = columns();

        int r = output_funcs[mode](f, j, mode, n_columns, flags, output_fields, highlight, previous_display_ts,
                                   previous_boot_id);
        // A positive result says that something was shortened. The flag is set but not cleared
        // here, so a caller can pass the same variable for many entries and learn whether any of
        // them was cut.
        if (r > 0 && ellipsized)
                *ellipsized = true;
        return r;
}
