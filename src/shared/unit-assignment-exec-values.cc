// Execution settings whose values have a structure of their own: environment files, credentials, log fields
// and filters, standard streams, bind mounts, temporary file systems, verity data, images and the per-unit
// directories.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include "alloc-util.h"
#include "bus-type.h"
#include "escape.h"
#include "exec-util.h"
#include "hexdecoct.h"
#include "memory-util.h"
#include "path-util.h"
#include "string-util.h"
#include "strv.h"
#include "unit-assignment-internal.h"

namespace {

// Cuts the text before the first ":" off *p; *p is NULL afterwards when there was no ":".
int cut_at_colon(const char **p, char **ret) {
        // EXTRACT_EMPTY_FIELDS lets callers tell "name" from "name:": the first leaves *p NULL,
        // the second leaves it at an empty string. Only the first colon cuts, so "name:a:b" gives
        // "name" and leaves "a:b" in one piece.
        return extract_first_word(p, ret, ":", EXTRACT_EMPTY_FIELDS);
}

// cut_at_colon() for the identifier of a credential setting, logging a failure.
int cut_identifier(const char *field, const char *eq, const char **p, char **ret) {
        // A positive result means an identifier was cut and 0 that there was none; both reach the
        // caller unchanged. A negative one has already been logged here, so callers pass it on
        // without a message of their own.
        int r = cut_at_colon(p, ret);
        if (r == -ENOMEM)
                return log_oom();
        if (r < 0)
                return log_error_errno(r, "Failed to parse %s= parameter: %s", field, eq);
        return r;
}

// Opens (field, signature) and its array of elements.
int open_array(vx_bus_message *m, const char *field, const char *signature) {
        // The signature must start with 'a': skipping that character leaves the element type, so
        // "a(ss)" opens an array of "(ss)". The caller then appends its elements and ends with
        // close_array(). Error paths don't unwind the open containers, so a message that failed
        // halfway must not be added to.
        if (int r = bus_append_open_sv(m, field, signature); r < 0)
                return r;
        if (int r = vx_bus_message_open_container(m, 'a', signature + 1); r < 0)
                return bus_append_message_error(r);
        return 0;
}

int close_array(vx_bus_message *m) {
        // Containers nest, so the array has to be closed before the variant and the (field, value)
        // struct around it.
        if (int r = vx_bus_message_close_container(m); r < 0)
                return bus_append_message_error(r);
        return bus_append_close_sv(m);
}

// One (key, bytes) element in a(say).
int append_key_bytes(vx_bus_message *m, const char *field, const char *key, const void *data, size_t size) {
        if (int r = open_array(m, field, "a(say)"); r < 0)
                return r;
        // The struct is built piece by piece so that the bytes can go in as one buffer with an
        // explicit size, zero bytes included. Once a step fails, the r >= 0 tests skip the rest
        // and the first error is the one reported.
        int r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, "say");
        if (r >= 0)
                r = vx_bus_message_append_basic(m, 's', key);
        if (r >= 0)
                r = vx_bus_message_append_array(m, 'y', data, size);
        if (r >= 0)
                r = vx_bus_message_close_container(m);
        if (r < 0)
                return bus_append_message_error(r);
        return close_array(m);
}

} // namespace

int bus_append_environment_file(vx_bus_message *m, const char *, const char *eq) {
        // The 0u is the element count that the variadic append reads for an array, so an empty
        // value sends an array without elements. Other settings in this file treat an empty value
        // the same way.
        if (isempty(eq))
                return bus_append_sv(m, "EnvironmentFiles", "a(sb)", 0u);
        // "-/etc/env" is sent as ("/etc/env", 1) and "/etc/env" as ("/etc/env", 0). The whole
        // value is one path; it is not split into words.
        bool ignore = eq[0] == '-';
        return bus_append_sv(m, "EnvironmentFiles", "a(sb)", 1u, ignore ? eq + 1 : eq, static_cast<int>(ignore));
}

int bus_append_set_credential(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(say)", 0u);

        const char *p = eq;
        OwnedStr key;
        int r = cut_identifier(field, eq, &p, key.put());
        if (r < 0)
                return r;
        // The value has to contain a colon: "db" leaves p NULL and is refused, while "db:" leaves
        // p at an empty string and passes this test.
        if (r == 0 || !p)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Missing argument to %s=.", field);

        // The credential is a secret: the message is erased when released, and so is every copy made here.
        (void) vx_bus_message_sensitive(m);
        // The two settings differ only in how the text after the colon is encoded: base64 for the
        // encrypted one, C escapes for the plain one. Both end up as raw bytes with a length, in
        // the same (key, bytes) element.
        if (streq(field, "SetCredentialEncrypted")) {
                OwnedSecret<void> decoded;
                size_t n;
                if (r = unbase64mem_full(p, SIZE_MAX, /* secure= */ true, decoded.put(), &n); r < 0)
                        return log_error_errno(r, "Failed to base64 decode encrypted credential: %m");
                return append_key_bytes(m, field, key.get(), decoded.get(), n);
        }

        OwnedSecret<char> unescaped;
        // An escaped NUL is acceptable because the result travels with its length n and is not
        // read as a terminated string.
        ssize_t n = cunescape(p, CUNESCAPE_ALLOW_NUL, unescaped.put());
        if (n < 0)
                return log_error_errno(n, "Failed to unescape %s= value: %m", field);
        return append_key_bytes(m, field, key.get(), unescaped.get(), n);
}

// Sends one (identifier, source) pair. "db:/run/db.key" gives ("db", "/run/db.key"); plain "db"
// leaves p NULL after the cut and gives ("db", "db"), as eq is then the identifier itself.
int bus_append_load_credential(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ss)", 0u);

        const char *p = eq;
        OwnedStr key;
        int r = cut_identifier(field, eq, &p, key.put());
        if (r < 0)
                return r;
        // With nothing after the identifier the credential comes from the manager's own of that name.
        return bus_append_sv(m, field, "a(ss)", 1u, key.get(), isempty(p) ? eq : p);
}

int bus_append_import_credential_ex(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ss)", 0u);

        const char *p = eq;
        OwnedStr glob;
        int r = cut_identifier(field, eq, &p, glob.put());
        if (r < 0)
                return r;
        // The second string may be empty here, with no fallback to eq as in
        // bus_append_load_credential(): "db.*:app." gives ("db.*", "app."), and "db.*" gives
        // ("db.*", "").
        return bus_append_sv(m, field, "a(ss)", 1u, glob.get(), strempty(p));
}

int bus_append_log_extra_fields(vx_bus_message *m, const char *, const char *eq) {
        // Each assignment adds one field, sent as a byte array and not as a string, so the bus
        // type puts no demand on its encoding. open_array() opens the outer array and the append
        // below adds the single inner "ay" from the value as it stands.
        if (int r = open_array(m, "LogExtraFields", "aay"); r < 0)
                return r;
        if (int r = vx_bus_message_append_array(m, 'y', eq, strlen(eq)); r < 0)
                return bus_append_message_error(r);
        return close_array(m);
}

int bus_append_log_filter_patterns(vx_bus_message *m, const char *, const char *eq) {
        // The boolean is true for patterns to keep: "~debug" is sent as (0, "debug") and "error"
        // as (1, "error"). The rest of the value is a single pattern, spaces included.
        bool deny = eq[0] == '~';
        return bus_append_sv(m, "LogFilterPatterns", "a(bs)", 1u, static_cast<int>(!deny), deny ? eq + 1 : eq);
}

int bus_append_standard_stream(vx_bus_message *m, const char *field, const char *eq) {
        static const struct {
                const char *prefix, *suffix;
        } kinds[] = {
                {"fd:", "FileDescriptorName"},
                {"file:", "File"},
                {"append:", "FileToAppend"},
                {"truncate:", "FileToTruncate"},
        };
        // A matching prefix moves the value to another property, named after the field plus the
        // suffix: StandardOutput with "file:/tmp/out" is sent as StandardOutputFile with
        // "/tmp/out". A value without one of these prefixes goes out unchanged under the field's
        // own name.
        for (const auto &k : kinds)
                if (const char *rest = startswith(eq, k.prefix)) {
                        OwnedStr name{strjoin(field, k.suffix)};
                        if (!name)
                                return log_oom();
                        return bus_append_sv(m, name.get(), "s", rest);
                }
        return bus_append_sv(m, field, "s", eq);
}

int bus_append_standard_input_text(vx_bus_message *m, const char *, const char *eq) {
        OwnedStr text;
        // No flag for NUL is given, unlike for credentials: strextend() below works on a
        // terminated string, so an embedded NUL would put the newline in the wrong place and make
        // n + 1 wrong. For "hi", n is 2 and the three bytes "hi\n" are sent.
        ssize_t n = cunescape(eq, CUnescapeFlags(0), text.put());
        if (n < 0)
                return log_error_errno(n, "Failed to unescape text '%s': %m", eq);
        // The text goes in as lines, the last one ended too.
        if (!strextend(inout(text), "\n"))
                return log_oom();
        return bus_append_byte_array(m, "StandardInputText", text.get(), n + 1);
}

int bus_append_standard_input_data(vx_bus_message *m, const char *, const char *eq) {
        Owned<void, free> data;
        size_t n;
        // The decoded bytes are sent exactly as they are, without the newline that
        // StandardInputText gets, so binary input arrives unchanged.
        if (int r = unbase64mem_full(eq, SIZE_MAX, /* secure= */ false, data.put(), &n); r < 0)
                return log_error_errno(r, "Failed to decode base64 data '%s': %m", eq);
        return bus_append_byte_array(m, "StandardInputData", data.get(), n);
}

namespace {

// A colon and whitespace both end a word, so one extraction call reads either the next field of a
// mount or the next mount. Which of the two follows is found by looking at the separator that was
// consumed.
constexpr char bind_separators[] = ":" WHITESPACE;
constexpr ExtractFlags bind_flags = EXTRACT_UNQUOTE | EXTRACT_EMPTY_FIELDS;

// The flags of one bind mount from its options word.
int bind_mount_flags(const char **p, const char *eq, uint64_t *ret) {
        OwnedStr options;
        // Null separators mean whitespace here, so the options run up to the next mount and *p is
        // left at its start. Colons inside them don't split, which makes a fourth field part of an
        // unknown option.
        if (int r = extract_first_word(p, options.put(), nullptr, EXTRACT_UNQUOTE); r < 0)
                return log_error_errno(r, "Failed to parse argument: %m");
        // Recursive is the default: an empty options field gives the same MS_REC as "rbind", and
        // only "norbind" clears it. Exactly one option word is accepted, not a comma-separated
        // list.
        if (isempty(options.get()) || streq(options.get(), "rbind"))
                *ret = MS_REC;
        else if (streq(options.get(), "norbind"))
                *ret = 0;
        else
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unknown options: %s", eq);
        return 0;
}

// Every "[-]source[:destination[:options]]" of the value as (source, destination, ignore missing, flags).
int append_bind_mounts(vx_bus_message *m, const char *eq) {
        // For "/a:/b:norbind /c" the first round sends ("/a", "/b", 0, 0). The second finds no
        // colon after "/c", so the source doubles as the destination and ("/c", "/c", 0, MS_REC)
        // is sent.
        for (const char *p = eq;;) {
                OwnedStr source, destination;
                int r = extract_first_word(&p, source.put(), bind_separators, bind_flags);
                if (r < 0)
                        return log_error_errno(r, "Failed to parse argument: %m");
                if (r == 0)
                        return 1;

                // s only points into source, which keeps owning the string; stepping over the "-"
                // must not change the owned pointer. The default destination is s too, so it
                // doesn't carry the "-".
                const char *s = source.get();
                bool ignore_enoent = s[0] == '-';
                if (ignore_enoent)
                        s++;

                // This has to be a 64-bit variable because the variadic append reads 64 bits for
                // "t"; passing the int constant MS_REC directly would not match.
                uint64_t flags = MS_REC;
                // After an extraction p stands just behind the separator that ended the word, so
                // p[-1] tells a colon, with more fields to come, from whitespace, which ends the
                // mount. p is NULL at the end of the value and must be tested first.
                if (p && p[-1] == ':') {
                        r = extract_first_word(&p, destination.put(), bind_separators, bind_flags);
                        if (r < 0)
                                return log_error_errno(r, "Failed to parse argument: %m");
                        if (r == 0)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Missing argument after ':': %s", eq);
                        if (p && p[-1] == ':')
                                if (r = bind_mount_flags(&p, eq, &flags); r < 0)
                                        return r;
                }

                if (r = vx_bus_message_append(m, "(ssbt)", s, destination ? destination.get() : s,
                                              static_cast<int>(ignore_enoent), flags);
                    r < 0)
                        return bus_append_message_error(r);
        }
}

} // namespace

int bus_append_bind_paths(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ssbt)", 0u);
        if (int r = open_array(m, field, "a(ssbt)"); r < 0)
                return r;
        if (int r = append_bind_mounts(m, eq); r < 0)
                return r;
        return close_array(m);
}

int bus_append_temporary_file_system(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ss)", 0u);
        if (int r = open_array(m, field, "a(ss)"); r < 0)
                return r;
        // Two levels of splitting: whitespace separates the mounts, then the first colon separates
        // path from options. "/run:size=10M,mode=755 /tmp" sends ("/run", "size=10M,mode=755") and
        // ("/tmp", "").
        for (const char *p = eq;;) {
                OwnedStr word, path;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r < 0)
                        return log_error_errno(r, "Failed to parse argument: %m");
                if (r == 0)
                        break;
                // A quoted empty word counts as a word, so r is positive although there is no path
                // in it.
                if (isempty(word.get()))
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse argument: %s", strempty(p));

                const char *w = word.get();
                if (r = cut_at_colon(&w, path.put()); r < 0)
                        return log_error_errno(r, "Failed to parse argument: %m");
                if (r = vx_bus_message_append(m, "(ss)", path.get(), strempty(w)); r < 0)
                        return bus_append_message_error(r);
        }
        return close_array(m);
}

int bus_append_root_hash(vx_bus_message *m, const char *, const char *eq) {
        // No hexadecimal digit is a slash, so the first character is enough to tell a path from a
        // hash. The two go to different properties.
        if (eq[0] == '/')
                return bus_append_sv(m, "RootHashPath", "s", eq);

        Owned<void, free> hash;
        size_t n;
        if (int r = unhexmem_full(eq, SIZE_MAX, /* secure= */ false, hash.put(), &n); r < 0)
                return log_error_errno(r, "Failed to decode RootHash= '%s': %m", eq);
        // n counts decoded bytes, so at least 32 hexadecimal digits are needed: "abcd" decodes to
        // 2 bytes and is refused. An empty value falls under the same limit.
        if (n < 16)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "RootHash= '%s' is too short.", eq);
        return bus_append_byte_array(m, "RootHash", hash.get(), n);
}

int bus_append_root_hash_signature(vx_bus_message *m, const char *, const char *eq) {
        if (eq[0] == '/')
                return bus_append_sv(m, "RootHashSignaturePath", "s", eq);

        // The prefix is required because a slash is also a base64 digit: bare base64 text could
        // start with one and be taken for a path by the test above.
        const char *encoded = startswith(eq, "base64:");
        if (!encoded)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Failed to decode RootHashSignature= '%s', not a path but doesn't start with "
                                       "'base64:'.",
                                       eq);
        Owned<void, free> signature;
        size_t n;
        if (int r = unbase64mem_full(encoded, SIZE_MAX, /* secure= */ false, signature.put(), &n); r < 0)
                return log_error_errno(r, "Failed to decode RootHashSignature= '%s': %m", eq);
        return bus_append_byte_array(m, "RootHashSignature", signature.get(), n);
}

int bus_append_root_image_options(vx_bus_message *m, const char *field, const char *eq) {
        if (isempty(eq))
                return bus_append_sv(m, field, "a(ss)", 0u);

        OwnedStrv pairs;
        // The whole value is split before the array is opened, so a parse error leaves the message
        // without a half-built entry.
        if (int r = strv_split_colon_pairs(pairs.put(), eq); r < 0)
                return log_error_errno(r, "Failed to parse argument: %m");

        if (int r = open_array(m, field, "a(ss)"); r < 0)
                return r;
        // The list is flat, with a partition and its options in turn. "ro" alone comes as ("ro",
        // "") and is sent as ("root", "ro"); "usr:ro" is sent as ("usr", "ro").
        for (char **i = pairs.get(); i[0] && i[1]; i += 2) {
                // Options without a partition name are the root partition's.
                int r = isempty(i[1]) ? vx_bus_message_append(m, "(ss)", "root", i[0])
                                      : vx_bus_message_append(m, "(ss)", i[0], i[1]);
                if (r < 0)
                        return bus_append_message_error(r);
        }
        return close_array(m);
}

namespace {

constexpr ExtractFlags image_field_flags = EXTRACT_C_ESCAPES | EXTRACT_ESCAPED_SEPARATORS;

// The "partition:options" pairs after an image, as a(ss); a lone last field is the root partition's.
int append_image_options(vx_bus_message *m, const char *field, const char *eq, const char **q) {
        // The array is opened even when no options follow, since the surrounding struct's
        // signature needs it in that place. *q stands where append_image() stopped: after
        // "/img:/mnt", the rest "root:ro:usr:nosuid" gives ("root", "ro") and ("usr", "nosuid"),
        // while a rest of just "ro" gives ("root", "ro").
        if (int r = vx_bus_message_open_container(m, 'a', "(ss)"); r < 0)
                return bus_append_message_error(r);
        for (;;) {
                OwnedStr partition, options;
                int r = extract_many_words(q, ":", image_field_flags, partition.put(), options.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to parse %s= property: %s", field, eq);
                if (r == 0)
                        break;
                r = r == 1 ? vx_bus_message_append(m, "(ss)", "root", partition.get())
                           : vx_bus_message_append(m, "(ss)", partition.get(), options.get());
                if (r < 0)
                        return bus_append_message_error(r);
                if (!options)
                        break;
        }
        if (int r = vx_bus_message_close_container(m); r < 0)
                return bus_append_message_error(r);
        return 0;
}

// One "[-]source[:destination][:partition:options…]" word as an element of the image array.
int append_image(vx_bus_message *m, const char *field, const char *eq, const char *word) {
        bool mount = streq(field, "MountImages");
        const char *q = word;
        OwnedStr source, destination;
        // MountImages takes two fields before the options and ExtensionImages one. In "/x.raw:ro"
        // the "ro" is therefore an option for ExtensionImages but the destination for MountImages.
        int r = mount ? extract_many_words(&q, ":", image_field_flags, source.put(), destination.put())
                      : extract_first_word(&q, source.put(), ":", image_field_flags);
        if (r < 0)
                return log_error_errno(r, "Failed to parse %s= property: %s", field, eq);
        // A word without any field adds no element. This is decided before the struct is opened,
        // so nothing has to be undone.
        if (r == 0)
                return 0;
        if (mount && isempty(destination.get()))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Missing argument after ':': %s", eq);

        const char *s = source.get();
        bool ignore_enoent = s[0] == '-';
        if (ignore_enoent)
                s++;

        // append_basic() takes the value by address and reads a bus boolean as an int, so the
        // address of a one-byte bool would not do.
        int b = ignore_enoent;
        // The signature and the appends below must agree in order and type, and both must match
        // the element type in bus_append_images().
        r = vx_bus_message_open_container(m, BUS_TYPE_STRUCT, mount ? "ssba(ss)" : "sba(ss)");
        if (r >= 0)
                r = vx_bus_message_append_basic(m, 's', s);
        if (r >= 0 && mount)
                r = vx_bus_message_append_basic(m, 's', destination.get());
        if (r >= 0)
                r = vx_bus_message_append_basic(m, 'b', &b);
        if (r < 0)
                return bus_append_message_error(r);
        if (r = append_image_options(m, field, eq, &q); r < 0)
                return r;
        if (r = vx_bus_message_close_container(m); r < 0)
                return bus_append_message_error(r);
        return 0;
}

} // namespace

int bus_append_images(vx_bus_message *m, const char *field, const char *eq) {
        const char *signature = streq(field, "MountImages") ? "a(ssba(ss))" : "a(sba(ss))";
        if (isempty(eq))
                return bus_append_sv(m, field, signature, 0u);

        if (int r = open_array(m, field, signature); r < 0)
                return r;
        for (const char *p = eq;;) {
                OwnedStr word;
                // Backslashes are kept in this pass because append_image() splits the word again:
                // an escaped colon has to reach it still escaped, or it would be taken for a
                // separator.
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return log_error_errno(r, "Failed to parse %s= property: %s", field, eq);
                if (r == 0)
                        break;
                if (r = append_image(m, field, eq, word.get()); r < 0)
                        return r;
        }
        return close_array(m);
}

namespace {

// The three kinds of directory entries that carry a destination or flags, in the order they are sent.
struct DirectoryLinks {
        // Each list is flat, path and destination in turn, and owns its strings. A list that was
        // never added to stays null.
        OwnedStrv to_destination, to_destination_ro, read_only; // pairs (path, destination)
};

int append_directory_links(vx_bus_message *m, const char *field, const DirectoryLinks &links) {
        // Links go to a property of their own, such as StateDirectorySymlink for StateDirectory,
        // because the elements of the plain property are single strings with no room for a
        // destination or flags.
        OwnedStr name{strjoin(field, "Symlink")};
        if (!name)
                return log_oom();
        if (int r = open_array(m, name.get(), "a(sst)"); r < 0)
                return r;
        const struct {
                char **pairs;
                uint64_t flags;
        } lists[] = {
                {links.to_destination.get(), 0},
                {links.to_destination_ro.get(), EXEC_DIRECTORY_READ_ONLY},
                {links.read_only.get(), EXEC_DIRECTORY_READ_ONLY},
        };
        // The loop ends at a null pointer, not at an empty string, so the "" destinations in
        // read_only are sent like others.
        for (const auto &l : lists)
                for (char **i = l.pairs; i && i[0] && i[1]; i += 2)
                        if (int r = vx_bus_message_append(m, "(sst)", i[0], i[1], l.flags); r < 0)
                                return bus_append_message_error(r);
        return close_array(m);
}

} // namespace

int bus_append_exec_directories(vx_bus_message *m, const char *field, const char *eq) {
        assert_se(streq(field, "StateDirectory") || streq(field, "RuntimeDirectory") ||
                  streq(field, "CacheDirectory") || streq(field, "LogsDirectory"));

        // Entries are sorted into lists first, since they go to two properties and only one array
        // can be open at a time. "foo bar:baz" sends "foo" under the field and ("bar", "baz", 0)
        // under its Symlink property. Order is kept within a kind but not between kinds.
        OwnedStrv plain;
        DirectoryLinks links;
        for (const char *p = eq;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE);
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0)
                        return log_error_errno(r, "Failed to parse argument: %m");
                if (r == 0)
                        break;

                const char *q = word.get();
                OwnedStr path, destination, flags_text;
                // Empty fields must be kept: in "path::flags" the middle one says that there is no
                // destination, and if the two colons counted as one separator, the flags would be
                // taken for it.
                r = extract_many_words(&q, ":", EXTRACT_UNQUOTE | EXTRACT_EMPTY_FIELDS, path.put(), destination.put(),
                                       flags_text.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r <= 0)
                        return log_error_errno(r < 0 ? r : SYNTHETIC_ERRNO(EINVAL), "Failed to parse argument: %m");

                path_simplify_full(path.get(), PathSimplifyFlags(0));
                bool has_destination = !isempty(destination.get());
                if (has_destination)
                        path_simplify_full(destination.get(), PathSimplifyFlags(0));
                int flags = exec_directory_flags_from_string(flags_text.get());
                if (flags < 0)
                        return log_error_errno(flags, "Failed to parse flags: %s", flags_text.get());
                bool read_only = flags & EXEC_DIRECTORY_READ_ONLY;

                if (!has_destination && !read_only)
                        r = strv_consume(inout(plain), TAKE_PTR(path));
                else if (!has_destination) {
                        // The list holds pairs and owns its strings, so a missing destination
                        // needs an allocated empty string as a placeholder. Without it, the next
                        // path would become this one's destination.
                        OwnedStr none{strdup("")};
                        r = none ? strv_consume_pair(inout(links.read_only), TAKE_PTR(path), TAKE_PTR(none)) : -ENOMEM;
                } else
                        r = strv_consume_pair(inout(read_only ? links.to_destination_ro : links.to_destination),
                                              TAKE_PTR(path), TAKE_PTR(destination));
                if (r < 0)
                        return log_oom();
        }

        // Each property is sent only if it has entries, so a value made up of links alone doesn't
        // send an empty plain list.
        if (!strv_isempty(plain.get())) {
                if (int r = bus_append_open_sv(m, field, "as"); r < 0)
                        return r;
                if (int r = vx_bus_message_append_strv(m, plain.get()); r < 0)
                        return bus_append_message_error(r);
                if (int r = bus_append_close_sv(m); r < 0)
                        return r;
        }
        if (links.to_destination || links.to_destination_ro || links.read_only)
                return append_directory_links(m, field, links);
        return 1;
}
