// The steps of loading a boot menu that its modules share: C++ linkage, so they stay inside the library.
#pragma once

#include "bootspec.h"
#include "owned.h"

// An empty entry of the given kind, both counters UINT_MAX.
void boot_entry_init(BootEntry *e, BootEntryType type, BootEntrySource source);
void boot_entry_free(BootEntry *e);
void boot_entry_addons_done(BootEntryAddons *addons);

// 1 for a regular file not seen before (now recorded), 0 to skip it, or the logged error of fstat().
int config_check_inode_relevant_and_unseen(BootConfig *config, int fd, const char *fname);
// The Type #1 entries of root's /loader/entries/. Returns 0, -ENOMEM, or the errors of opening and reading it.
int boot_entries_find_type1(BootConfig *config, const char *root, BootEntrySource source);
// 0 when root/path does not exist, else as boot_loader_read_conf(), or the open's error.
int boot_loader_read_conf_path(BootConfig *config, const char *root, const char *path);

// The unified kernel images of root's /EFI/Linux/. Returns 0, -ENOMEM, or the errors of opening and reading it.
int boot_entries_find_unified(BootConfig *config, const char *root, BootEntrySource source);
// The add-ons of root's /loader/addons/ into ret. Returns 0, -ENOMEM, or the errors of opening and reading it.
int boot_entries_find_unified_global_addons(BootConfig *config, const char *root, BootEntryAddons *ret);

// Releases a boot entry in the caller's frame at scope exit: BootEntryGuard g{&x};
using BootEntryGuard = Owned<BootEntry, boot_entry_free>;

// Releases an add-on list in the caller's frame at scope exit: BootEntryAddonsGuard g{&x};
using BootEntryAddonsGuard = Owned<BootEntryAddons, boot_entry_addons_done>;
