// The boot menu: entry files, unified kernel images and add-ons, the loader's configuration, the order of the
// entries, their shown titles and the default entry.
#pragma once

#include <errno.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "macro.h"
#include "set.h"
#include "vexmora/vx-json.h"

typedef enum BootEntryType {
        BOOT_ENTRY_TYPE1,  // an entry file below /loader/entries/
        BOOT_ENTRY_TYPE2,  // a unified kernel image below /EFI/Linux/
        BOOT_ENTRY_LOADER, // reported by the boot loader, no file behind it
        BOOT_ENTRY_AUTO,   // an entry the loader makes by itself
        _BOOT_ENTRY_TYPE_MAX,
        _BOOT_ENTRY_TYPE_INVALID = -EINVAL,
} BootEntryType;

typedef enum BootEntrySource {
        BOOT_ENTRY_ESP,
        BOOT_ENTRY_XBOOTLDR,
        _BOOT_ENTRY_SOURCE_MAX,
        _BOOT_ENTRY_SOURCE_INVALID = -EINVAL,
} BootEntrySource;

typedef struct BootEntryAddon {
        char *location; // relative to where the scan started
        char *cmdline;  // NULL when the add-on's command line is empty
} BootEntryAddon;

typedef struct BootEntryAddons {
        BootEntryAddon *items;
        size_t n_items;
} BootEntryAddons;

typedef struct BootEntry {
        BootEntryType type;
        BootEntrySource source;
        bool reported_by_loader;
        char *id;
        char *id_old;
        char *id_without_profile;
        char *path;
        char *root;
        char *title;
        char *show_title;
        char *sort_key;
        char *version;
        char *machine_id;
        char *architecture;
        char **options;
        BootEntryAddons local_addons;
        const BootEntryAddons *global_addons; // the partition's list, owned by the BootConfig
        char *kernel;
        char *efi;
        char **initrd;
        char *device_tree;
        char **device_tree_overlay;
        unsigned tries_left; // UINT_MAX: no boot counting
        unsigned tries_done; // UINT_MAX: not given
        unsigned profile;
} BootEntry;

typedef struct BootConfig {
        char *default_pattern;
        char *entry_oneshot;
        char *entry_default;
        char *entry_selected;
        BootEntry *entries;
        size_t n_entries;
        BootEntryAddons global_addons[_BOOT_ENTRY_SOURCE_MAX];
        ssize_t default_entry;
        ssize_t selected_entry;
        Set *inodes_seen;
} BootConfig;

// A configuration before loading: empty, with neither default nor selected entry.
#define BOOT_CONFIG_NULL                                                                                               \
        { .default_entry = -1, .selected_entry = -1 }

#ifdef __cplusplus
extern "C" {
#endif

const char *boot_entry_type_to_string(BootEntryType t) _const_;
const char *boot_entry_type_description_to_string(BootEntryType t) _const_;
// -EINVAL for an unknown name.
BootEntryType boot_entry_type_from_string(const char *s) _pure_;
const char *boot_entry_source_to_string(BootEntrySource s) _const_;
const char *boot_entry_source_description_to_string(BootEntrySource s) _const_;

// Splits the boot counter "+LEFT[-DONE]" off a file name before its last dot; without one the name is copied
// and both counts are UINT_MAX. Returns 0, -ERANGE (logged) for a counter above INT_MAX, -ENOMEM.
int boot_filename_extract_tries(const char *fname, char **ret_stripped, unsigned *ret_tries_left,
                                unsigned *ret_tries_done);

// Parses the entry file f (named fname in dir, below root) and appends it. Returns 0, -EINVAL for a bad
// name, -ENOMEM, or the read's error; a failed entry is not added.
int boot_config_load_type1(BootConfig *config, FILE *f, const char *root, BootEntrySource source, const char *dir,
                           const char *fname);
// Reads the loader's configuration from f (path names it in messages). Returns 1, or -ENOMEM and the read's
// errors.
int boot_loader_read_conf(BootConfig *config, FILE *f, const char *path);
void boot_config_free(BootConfig *config);

// Picks the shown name, version and sort key from os-release values (pointers into the inputs). False when
// there is no name; then nothing is written.
bool bootspec_pick_name_version_sort_key(const char *os_pretty_name, const char *os_image_id, const char *os_name,
                                         const char *os_id, const char *os_image_version, const char *os_version,
                                         const char *os_version_id, const char *os_build_id, const char **ret_name,
                                         const char **ret_version, const char **ret_sort_key);

// Loads loader.conf of the ESP and the entries of both partitions (either root may be NULL), then sorts them
// and makes the titles unique. Returns 0 or the first failing step's error.
int boot_config_load(BootConfig *config, const char *esp_path, const char *xbootldr_path);
// As boot_config_load() with the partitions found (or given). Returns 0, -ENOKEY without ESP, or an error.
int boot_config_load_auto(BootConfig *config, const char *override_esp_path, const char *override_xbootldr_path);
// Sorts the entries and makes their titles unique. Returns 0 or -ENOMEM.
int boot_config_finalize(BootConfig *config);
// Reads the loader's variables (unless skipped) and sets default_entry and selected_entry. Returns 0 or
// -ENOMEM.
int boot_config_select_special_entries(BootConfig *config, bool skip_efivars);
// Marks the entries the loader reported and appends those not found on disk. Returns 0 or -ENOMEM.
int boot_config_augment_from_loader(BootConfig *config, char **list, bool only_auto);
// The first entry whose id or id_old equals id, ignoring ASCII case; NULL when there is none.
BootEntry *boot_config_find_entry(BootConfig *config, const char *id);

// Prints the entry on standard output, the files it names checked below its root. Returns 0, the positive errno
// of the first file that could not be found, or -ENOMEM.
int show_boot_entry(const BootEntry *e, bool show_as_default, bool show_as_selected, bool show_reported);
// Entry i as a JSON object. Returns 1, 0 with NULL when there is no entry i, or -ENOMEM.
int boot_entry_to_json(const BootConfig *c, size_t i, vx_json_variant **ret);
// All entries as text (VX_JSON_FORMAT_OFF) or as a JSON array. Returns 0 or a negative errno.
int show_boot_entries(const BootConfig *config, vx_json_format_flags json_format);

#ifdef __cplusplus
}

static inline const char *boot_entry_title(const BootEntry *e) {
        return e->show_title ?: e->title ?: e->id;
}
#endif
