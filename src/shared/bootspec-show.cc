// The boot menu shown to a person, each named file checked on the way, and as JSON for programs.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "alloc-util.h"
#include "bootspec.h"
#include "chase.h"
#include "glyph-util.h"
#include "log.h"
#include "path-util.h"
#include "pretty-print.h"
#include "string-util.h"
#include "strv.h"
#include "terminal-util.h"

namespace {

// Continuation lines start below the value: 13 columns of label, ": ".
int indent_embedded_newlines(const char *s, char **ret) {
        // Splits s at newlines and joins the pieces again with padding after each newline, so that
        // an option string with embedded newlines keeps its later lines indented. The caller owns
        // the result, and *ret stays untouched on -ENOMEM.
        OwnedStrv lines;
        if (strv_split_newlines_full(lines.put(), s, ExtractFlags(0)) < 0)
                return -ENOMEM;
        char *joined = strv_join(lines.get(), "\n              ");
        if (!joined)
                return -ENOMEM;
        *ret = joined;
        return 0;
}

// Prints one file line and checks on the spot that p can be reached below root without following
// symlinks. The first failure is kept in *status as a positive errno value, and later ones show
// only in the output: a missing kernel followed by an unreadable initrd leaves ENOENT there. The
// caller must set *status to 0 before the first call.
void boot_entry_file_list(const char *field, const char *root, const char *p, int *status) {
        int r = chase_and_access(p, root, CHASE_PREFIX_ROOT | CHASE_REFUSE_SYMLINKS, F_OK, nullptr);
        // The width pads short labels on the left but does not cut long ones, so
        // "devicetree-overlay" is printed whole and shifts its line to the right. A NULL field
        // gives a blank label without a colon, which marks a further file of the same kind.
        printf("%13s%s %s%s/%s", strempty(field), field ? ":" : " ", ansi_grey(), strempty(root), ansi_normal());
        if (r >= 0) {
                printf("%s\n", p);
                return;
        }
        // %m takes its text from errno, so errno is set after the printf above, which could
        // overwrite it.
        errno = -r;
        printf("%s%s%s (%m)\n", ansi_color(ANSI_HIGHLIGHT_RED), p, ansi_normal());
        if (*status == 0)
                *status = -r;
}

// Calls f with each add-on and a flag that is true for the global ones. The order matters:
// boot_entry_cmdlines appends in this sequence, so global text comes before local text on the
// final command line. global_addons is a pointer and may be NULL, while local_addons is part of
// the entry.
template <class F>
void for_each_addon(const BootEntry *e, F &&f) {
        if (e->global_addons)
                for (size_t i = 0; i < e->global_addons->n_items; i++)
                        f(e->global_addons->items[i], true);
        for (size_t i = 0; i < e->local_addons.n_items; i++)
                f(e->local_addons.items[i], false);
}

// The options joined (NULL without any), and with every add-on's command line after them.
int boot_entry_cmdlines(const BootEntry *e, char **ret_options, char **ret_final) {
        // For options "quiet" and "ro" and one add-on with "debug", the results are "quiet ro" and
        // "quiet ro debug". Both are held in local owners until the end, so a failure frees them
        // and hands out nothing.
        OwnedStr options, final;
        if (!strv_isempty(e->options)) {
                options.reset(strv_join(e->options, " "));
                final.reset(options ? strdup(options.get()) : nullptr);
                // One test covers both failures, because a failed join leaves options empty and
                // final then becomes NULL as well.
                if (!final)
                        return -ENOMEM;
        }
        bool oom = false;
        // The callback has no way to stop the walk, so a failed append is remembered in a flag and
        // turned into an error afterwards. Add-ons without a command line add nothing.
        for_each_addon(e, [&](const BootEntryAddon &a, bool) {
                if (a.cmdline && !strextend_with_separator(inout(final), " ", a.cmdline))
                        oom = true;
        });
        if (oom)
                return -ENOMEM;
        *ret_options = options.release();
        *ret_final = final.release();
        return 0;
}

// Prints the entry's own options, then each add-on with the text it brings, and last the combined
// line if that differs. The return value is 0 or the logged out-of-memory error.
int print_cmdline(const BootEntry *e) {
        OwnedStr options, final, indented;
        if (boot_entry_cmdlines(e, options.put(), final.put()) < 0)
                return log_oom();
        if (options) {
                if (indent_embedded_newlines(options.get(), indented.put()) < 0)
                        return log_oom();
                printf("      options: %s\n", indented.get());
        }
        for_each_addon(e, [&](const BootEntryAddon &a, bool global) {
                printf("  %s: %s\n", global ? "global-addon" : " local-addon", a.location);
                printf("      options: %s%s\n", special_glyph(SPECIAL_GLYPH_TREE_RIGHT), strempty(a.cmdline));
        });
        // final starts as a copy of options and only grows, so a difference means that an add-on
        // contributed and that final is not NULL. Two NULLs compare equal and print nothing.
        if (!streq_ptr(options.get(), final.get())) {
                if (indent_embedded_newlines(final.get(), indented.put()) < 0)
                        return log_oom();
                printf("      cmdline: %s\n", indented.get());
        }
        return 0;
}

// Needs e->path to be set, which show_boot_entry checks before the call.
void print_source(const BootEntry *e) {
        const char *relative = e->root ? path_startswith(e->path, e->root) : nullptr;
        OwnedStr text, link;
        // With root "/efi" and path "/efi/loader/entries/a.conf" the text reads
        // "/efi//loader/entries/a.conf". The first part is grey, and the doubled slash shows where
        // the root ends.
        if (relative)
                text.reset(strjoin(ansi_grey(), e->root, "/", ansi_normal(), "/", relative));
        // A failure here can be ignored, since the printf below falls back from the link to the
        // coloured text and from there to the bare path.
        if (e->type == BOOT_ENTRY_TYPE1)
                (void) terminal_urlify_path(e->path, text.get(), link.put());
        printf("       source: %s (on the %s)\n",
               link   ? link.get()
               : text ? text.get()
                      : e->path,
               boot_entry_source_description_to_string(e->source));
}

// Appends one object to *array. The key that holds the location, "globalAddon" or "localAddon", is
// what tells the two kinds apart for the reader of the JSON.
int json_addon(const BootEntryAddon &a, bool global, vx_json_variant **array) {
        return vx_json_variant_append_arrayb(array, VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR,
                                             global ? "globalAddon" : "localAddon", VX_JSON_BUILD_STRING, a.location,
                                             VX_JSON_BUILD_PAIR, "options", VX_JSON_BUILD_STRING, a.cmdline,
                                             VX_JSON_BUILD_OBJECT_END);
}

} // namespace

// Prints one entry as text. A negative result means that printing was given up, 0 that the files
// named by the entry were found, and a positive errno value that at least one of them failed its
// check although the entry was printed in full. Callers must therefore not treat non-zero as
// fatal.
int show_boot_entry(const BootEntry *e, bool show_as_default, bool show_as_selected, bool show_reported) {
        assert_return(e, -EINVAL);
        int status = 0;

        printf("         type: %s\n", boot_entry_type_description_to_string(e->type));
        printf("        title: %s%s%s", ansi_highlight(), boot_entry_title(e), ansi_normal());
        if (show_as_default)
                printf(" %s(default)%s", ansi_color(ANSI_HIGHLIGHT_GREEN), ansi_normal());
        if (show_as_selected)
                printf(" %s(selected)%s", ansi_color(ANSI_HIGHLIGHT_MAGENTA), ansi_normal());
        // An entry of type BOOT_ENTRY_LOADER is marked absent, and one the loader did not report
        // is marked new. BOOT_ENTRY_AUTO entries are exempt from the second mark.
        if (show_reported) {
                if (e->type == BOOT_ENTRY_LOADER)
                        printf(" %s(reported/absent)%s", ansi_color(ANSI_HIGHLIGHT_RED), ansi_normal());
                else if (!e->reported_by_loader && e->type != BOOT_ENTRY_AUTO)
                        printf(" %s(not reported/new)%s", ansi_color(ANSI_HIGHLIGHT_GREEN), ansi_normal());
        }
        putchar('\n');

        if (e->id) {
                printf("           id: %s", e->id);
                // The second form appears only if a profile suffix was added, for example
                // "foo.efi@1" with "foo.efi" in parentheses.
                if (e->id_without_profile && !streq(e->id, e->id_without_profile))
                        printf(" (without profile: %s)\n", e->id_without_profile);
                else
                        putchar('\n');
        }
        if (e->path)
                print_source(e);
        // UINT_MAX stands for "no counter". The number of tries done is looked at only when
        // tries_left is known, giving "3 left; 1 done" or just "3 left".
        if (e->tries_left != UINT_MAX) {
                printf("        tries: %u left", e->tries_left);
                if (e->tries_done != UINT_MAX)
                        printf("; %u done\n", e->tries_done);
                else
                        putchar('\n');
        }
        // Each format string carries its own padding and must keep exactly one %s, since the loop
        // passes a single value. Fields that are NULL produce no line.
        const struct {
                const char *format, *value;
        } texts[] = {
                {"     sort-key: %s\n", e->sort_key},
                {"      version: %s\n", e->version},
                {"   machine-id: %s\n", e->machine_id},
                {" architecture: %s\n", e->architecture},
        };
        for (const auto &t : texts)
                if (t.value)
                        printf(t.format, t.value);
        if (e->kernel)
                boot_entry_file_list("linux", e->root, e->kernel, &status);
        if (e->efi)
                boot_entry_file_list("efi", e->root, e->efi, &status);
        // Comparing with the start of the list gives the label to the first initrd only; the
        // others get a blank one.
        for (char **i = e->initrd; i && *i; i++)
                boot_entry_file_list(i == e->initrd ? "initrd" : nullptr, e->root, *i, &status);
        // Running out of memory ends the output here, and its negative code takes precedence over
        // a file error already held in status.
        if (int r = print_cmdline(e); r < 0)
                return r;
        if (e->device_tree)
                boot_entry_file_list("devicetree", e->root, e->device_tree, &status);
        for (char **i = e->device_tree_overlay; i && *i; i++)
                boot_entry_file_list(i == e->device_tree_overlay ? "devicetree-overlay" : nullptr, e->root, *i,
                                     &status);
        return status;
}

// Returns 1 with a new object in *ret, 0 with NULL when i is past the last entry, or a negative
// error with *ret unchanged. A caller can thus count i upwards until it gets 0.
int boot_entry_to_json(const BootConfig *c, size_t i, vx_json_variant **ret) {
        assert_return(c && ret, -EINVAL);
        if (i >= c->n_entries) {
                *ret = nullptr;
                return 0;
        }
        const BootEntry *e = &c->entries[i];
        OwnedStr options, final;
        if (boot_entry_cmdlines(e, options.put(), final.put()) < 0)
                return log_oom();

        OwnedJsonVariant v;
        // Pairs built with a condition are left out when it is false, so readers see a missing key
        // instead of a placeholder such as UINT_MAX. With default_entry 2, entry 2 gets isDefault
        // true and entry 1 false; with -1 the key is absent. Variadic arguments are not converted
        // to the type the builder reads, hence the explicit widening of the counters to uint64_t.
        int r = vx_json_build(
                v.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "type", VX_JSON_BUILD_STRING,
                boot_entry_type_to_string(e->type), VX_JSON_BUILD_PAIR, "source", VX_JSON_BUILD_STRING,
                boot_entry_source_to_string(e->source), VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->id), "id",
                VX_JSON_BUILD_STRING, e->id, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->path), "path",
                VX_JSON_BUILD_STRING, e->path, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->root), "root",
                VX_JSON_BUILD_STRING, e->root, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->title), "title",
                VX_JSON_BUILD_STRING, e->title, VX_JSON_BUILD_PAIR, "showTitle", VX_JSON_BUILD_STRING,
                boot_entry_title(e), VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->sort_key), "sortKey",
                VX_JSON_BUILD_STRING, e->sort_key, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->version),
                "version", VX_JSON_BUILD_STRING, e->version, VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(!!e->machine_id), "machineId", VX_JSON_BUILD_STRING, e->machine_id,
                VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->architecture), "architecture", VX_JSON_BUILD_STRING,
                e->architecture, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!options), "options",
                VX_JSON_BUILD_STRING, options.get(), VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->kernel),
                "linux", VX_JSON_BUILD_STRING, e->kernel, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->efi),
                "efi", VX_JSON_BUILD_STRING, e->efi, VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(!strv_isempty(e->initrd)), "initrd", VX_JSON_BUILD_STRV, e->initrd,
                VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!e->device_tree), "devicetree", VX_JSON_BUILD_STRING,
                e->device_tree, VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!strv_isempty(e->device_tree_overlay)),
                "devicetreeOverlay", VX_JSON_BUILD_STRV, e->device_tree_overlay, VX_JSON_BUILD_PAIR, "isReported",
                VX_JSON_BUILD_BOOLEAN, static_cast<int>(e->reported_by_loader), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(e->tries_left != UINT_MAX), "triesLeft", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(e->tries_left), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(e->tries_done != UINT_MAX), "triesDone", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(e->tries_done), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(c->default_entry >= 0), "isDefault", VX_JSON_BUILD_BOOLEAN,
                static_cast<int>(static_cast<ssize_t>(i) == c->default_entry), VX_JSON_BUILD_PAIR_CONDITION,
                static_cast<int>(c->selected_entry >= 0), "isSelected", VX_JSON_BUILD_BOOLEAN,
                static_cast<int>(static_cast<ssize_t>(i) == c->selected_entry), VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_oom();

        OwnedJsonVariant addons;
        bool failed = false;
        // The array is collected in the same order as the add-on text in "cmdline". As above, a
        // flag carries the failure out of the callback.
        for_each_addon(e, [&](const BootEntryAddon &a, bool global) {
                if (json_addon(a, global, inout(addons)) < 0)
                        failed = true;
        });
        if (failed)
                return log_oom();
        if (vx_json_variant_set_fieldb(inout(v), "addons", VX_JSON_BUILD_VARIANT, addons.get()) < 0)
                return log_oom();
        // An entry can have "cmdline" without "options", namely when only its add-ons supply text.
        if (final && vx_json_variant_set_fieldb(inout(v), "cmdline", VX_JSON_BUILD_STRING, final.get()) < 0)
                return log_oom();
        *ret = v.release();
        return 1;
}

// Writes the whole menu to stdout, either as text or as one JSON array, depending on the
// VX_JSON_FORMAT_OFF bit.
int show_boot_entries(const BootConfig *config, vx_json_format_flags json_format) {
        assert_return(config, -EINVAL);
        if (json_format & VX_JSON_FORMAT_OFF) {
                for (size_t i = 0; i < config->n_entries; i++) {
                        // The index is cast to a signed type to match default_entry and
                        // selected_entry, where a negative value means there is no such entry.
                        int r = show_boot_entry(&config->entries[i], static_cast<ssize_t>(i) == config->default_entry,
                                                static_cast<ssize_t>(i) == config->selected_entry, true);
                        // A positive result, such as ENOENT for a missing kernel, is passed over
                        // on purpose: the entry has been printed and the remaining ones should
                        // still follow.
                        if (r < 0)
                                return r;
                        if (i + 1 < config->n_entries)
                                putchar('\n');
                }
                return 0;
        }

        OwnedJsonVariant array;
        for (size_t i = 0; i < config->n_entries; i++) {
                OwnedJsonVariant v;
                // i is below n_entries here, so the 0 case cannot occur and v holds an object on
                // success.
                if (int r = boot_entry_to_json(config, i, v.put()); r < 0)
                        return r;
                if (vx_json_variant_append_array(inout(array), v.get()) < 0)
                        return log_oom();
        }
        // Without entries array is still NULL, and the added flag makes the output an empty array,
        // so that programs can parse it.
        return vx_json_variant_dump(array.get(), json_format | VX_JSON_FORMAT_EMPTY_ARRAY, stdout, nullptr);
}
