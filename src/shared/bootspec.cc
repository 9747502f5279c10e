// The boot menu's entries: the entry model, the boot counter of file names, Type #1 entry files and the
// loader's configuration file.
#include "bootspec.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "bootspec-internal.h"
#include "chase.h"
#include "dirent-util.h"
#include "efi-loader.h"
#include "efivars.h"
#include "extract-word.h"
#include "fd-util.h"
#include "fileio.h"
#include "find-esp.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "recurse-dir.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"

namespace {

// The designators tie each name to its enum value, so the order of the lines is free. An enum
// value added without a line here would leave a NULL name in the table.
const char *const boot_entry_type_table[_BOOT_ENTRY_TYPE_MAX] = {
        [BOOT_ENTRY_TYPE1] = "type1",
        [BOOT_ENTRY_TYPE2] = "type2",
        [BOOT_ENTRY_LOADER] = "loader",
        [BOOT_ENTRY_AUTO] = "auto",
};

const char *const boot_entry_type_description_table[_BOOT_ENTRY_TYPE_MAX] = {
        [BOOT_ENTRY_TYPE1] = "Boot Loader Specification Type #1 (.conf)",
        [BOOT_ENTRY_TYPE2] = "Boot Loader Specification Type #2 (UKI, .efi)",
        [BOOT_ENTRY_LOADER] = "Reported by Boot Loader",
        [BOOT_ENTRY_AUTO] = "Automatic",
};

const char *const boot_entry_source_table[_BOOT_ENTRY_SOURCE_MAX] = {
        [BOOT_ENTRY_ESP] = "esp",
        [BOOT_ENTRY_XBOOTLDR] = "xbootldr",
};

const char *const boot_entry_source_description_table[_BOOT_ENTRY_SOURCE_MAX] = {
        [BOOT_ENTRY_ESP] = "EFI System Partition",
        [BOOT_ENTRY_XBOOTLDR] = "Extended Boot Loader Partition",
};

// One counter after "+" or "-": 1 with *p moved past its digits, 0 when there are none, or -ERANGE (logged).
int parse_tries(const char *fname, const char **p, unsigned *ret) {
        // Counting the leading digits first means a sign or a blank is not taken as part of a
        // number. "3-1.conf" gives n = 1, while "-1.conf" gives n = 0 and the caller treats the
        // name as carrying no counter.
        size_t n = strspn(*p, "0123456789");
        if (n == 0)
                return 0;
        // The digits are copied because the number parser needs a string that ends after them, and
        // here a '-' or a dot follows. Base 10 keeps a leading zero from meaning octal, so "010"
        // is ten.
        OwnedStr digits{strndup(*p, n)};
        if (!digits)
                return -ENOMEM;
        unsigned u;
        int r = safe_atou_full(digits.get(), 10, &u);
        // The cap at INT_MAX keeps UINT_MAX free as the marker for "no counter", which
        // boot_entry_init() and the sort order rely on.
        if (r >= 0 && u > INT_MAX)
                r = -ERANGE;
        if (r < 0)
                return log_error_errno(r, "Failed to parse tries counter of filename '%s': %m", fname);
        *ret = u;
        *p += n;
        return 1;
}

// The counter's position: true with the '+' and the last dot when the name carries a well-formed one.
int find_tries(const char *fname, const char **ret_plus, const char **ret_dot, unsigned *ret_left, unsigned *ret_done) {
        // The counter has to sit directly before the last dot, so the search runs backwards from
        // there. In "linux-6.1+3-1.conf" the dot is the one of ".conf" and the plus the last one
        // before it, giving 3 left and 1 done.
        const char *dot = strrchr(fname, '.');
        if (!dot)
                return 0;
        const char *plus = static_cast<const char *>(memrchr(fname, '+', dot - fname));
        if (!plus)
                return 0;
        const char *p = plus + 1;
        // A counter of the form "+3" has no second number, and done then keeps UINT_MAX, which
        // stands for "not given".
        unsigned left, done = UINT_MAX;
        int r = parse_tries(fname, &p, &left);
        if (r <= 0)
                return r;
        if (*p == '-') {
                p++;
                r = parse_tries(fname, &p, &done);
                // A '-' without digits after it, as in "a+3-.conf", yields 0 here. The whole name
                // then counts as having no counter and keeps its "+3-".
                if (r <= 0)
                        return r;
        }
        // Anything left between the numbers and the dot disqualifies the counter: "a+3x.conf"
        // stops at the 'x' and is treated as an ordinary name. The results are written after this
        // test, so a return of 0 leaves them untouched.
        if (p != dot)
                return 0;
        *ret_plus = plus;
        *ret_dot = dot;
        *ret_left = left;
        *ret_done = done;
        return 1;
}

// A path value of an entry file made absolute and simplified: 1 with it, 0 when refused (logged), -ENOMEM.
int mangle_path(const char *fname, unsigned line, const char *field, const char *p, char **ret) {
        // A relative value is taken as relative to the partition's root, so "vmlinuz" becomes
        // "/vmlinuz". An absolute one is duplicated, so both cases own a string that can be
        // simplified in place.
        OwnedStr c{path_is_absolute(p) ? strdup(p) : strjoin("/", p)};
        if (!c)
                return -ENOMEM;
        // This test must come before path_simplify(), which would strip the trailing slash and let
        // a directory-like value pass as a file.
        if (endswith(c.get(), "/")) {
                log_syntax(nullptr, LOG_WARNING, fname, line, 0, "Path in field '%s' has trailing slash, ignoring: %s",
                           field, c.get());
                return 0;
        }
        path_simplify(c.get());
        // Simplifying has already collapsed doubled slashes, so "/a//b" is accepted as "/a/b". A
        // path with "..", such as "/a/../b", is still refused, which keeps accepted values from
        // climbing out of the root they are later joined to.
        if (!path_is_normalized(c.get())) {
                log_syntax(nullptr, LOG_WARNING, fname, line, 0, "Path in field '%s' is not normalized, ignoring: %s",
                           field, c.get());
                return 0;
        }
        *ret = c.release();
        return 1;
}

// Replaces *s with an accepted path value; a refused one leaves it.
int parse_path_one(const char *fname, unsigned line, const char *field, char **s, const char *p) {
        char *c;
        int r = mangle_path(fname, line, field, p, &c);
        if (r <= 0)
                return r;
        // The old value is freed after the new one has been accepted, so a refused line keeps what
        // an earlier line set, and the last accepted line wins.
        free(*s);
        *s = c;
        return 0;
}

// Appends one accepted path to the list; a refused one leaves the list as it was and still returns
// 0, so the file goes on being read. The whole value is a single path, blanks included.
int parse_path_strv(const char *fname, unsigned line, const char *field, char ***s, const char *p) {
        char *c;
        int r = mangle_path(fname, line, field, p, &c);
        if (r <= 0)
                return r;
        // strv_consume() takes over the string even when it fails, so c must not be freed here.
        return strv_consume(s, c);
}

// Splits the value at whitespace and appends the words one by one: "a.dtbo /b.dtbo" adds "/a.dtbo"
// and "/b.dtbo". A refused word is skipped and the ones after it are still read. The cursor p is a
// local copy, so the caller's pointer does not move.
int parse_path_many(const char *fname, unsigned line, const char *field, char ***s, const char *p) {
        for (;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_PLAIN_BACKSLASH);
                if (r < 0)
                        return r;
                if (r == 0)
                        return 0;
                if ((r = parse_path_strv(fname, line, field, s, word.get())) < 0)
                        return r;
        }
}

// Reads key lines of an entry file or loader.conf, handing each key and value (maybe empty) to apply; its
// failure fails the file. Returns 0 at the end, or the error (logged).
template <class Apply>
int read_config_lines(FILE *f, const char *path, Apply &&apply) {
        // The counter advances for blank lines and comments too, so the numbers in messages match
        // the file.
        for (unsigned line = 1;; line++) {
                OwnedStr buf;
                int r = read_stripped_line(f, LONG_LINE_MAX, buf.put());
                if (r == -ENOBUFS)
                        return log_syntax(nullptr, LOG_ERR, path, line, r, "Line too long.");
                if (r < 0)
                        return log_syntax(nullptr, LOG_ERR, path, line, r, "Error while reading: %m");
                if (r == 0)
                        return 0;
                // The line is already stripped, so an indented '#' also starts a comment. A '#'
                // later in a line belongs to the value.
                if (isempty(buf.get()) || buf.get()[0] == '#')
                        continue;

                const char *p = buf.get();
                OwnedStr key;
                r = extract_first_word(&p, key.put(), WHITESPACE, ExtractFlags(0));
                // A line whose key cannot be split off costs just that line. Read errors above and
                // failures of apply below end the whole file.
                if (r < 0) {
                        log_syntax(nullptr, LOG_WARNING, path, line, r, "Failed to parse, ignoring line: %m");
                        continue;
                }
                if (r == 0) {
                        log_syntax(nullptr, LOG_WARNING, path, line, 0, "Bad syntax, ignoring line.");
                        continue;
                }
                // The cursor is NULL when the key ended the line.
                p = p ? p + strspn(p, WHITESPACE) : "";
                // apply must return 0 for values it merely dislikes, because a negative result
                // makes the caller drop the entire file.
                if ((r = apply(line, key.get(), p)) < 0)
                        return log_syntax(nullptr, LOG_ERR, path, line, r, "Error while parsing: %m");
        }
}

// Stores one key and value in the entry. Text and single path keys replace an earlier value, while
// options, initrd and devicetree-overlay collect across lines. Unknown keys, empty values and
// refused paths are skipped with 0; a negative result means lack of memory or a devicetree-overlay
// value that cannot be split.
int boot_entry_apply_line(BootEntry &e, unsigned line, const char *key, const char *value) {
        const char *path = e.path;
        if (isempty(value)) {
                // An empty value is skipped for every key, but for these two it is accepted
                // without a warning.
                if (!streq(key, "options") && !streq(key, "devicetree-overlay"))
                        log_syntax(nullptr, LOG_WARNING, path, line, 0, "Field '%s' without value, ignoring line.",
                                   key);
                return 0;
        }
        static const struct {
                const char *key;
                char *BootEntry::*field;
        } text_keys[] = {
                {"title", &BootEntry::title},
                {"sort-key", &BootEntry::sort_key},
                {"version", &BootEntry::version},
                {"machine-id", &BootEntry::machine_id},
                {"architecture", &BootEntry::architecture},
        };
        // free_and_strdup() reports a changed value with a positive number, which is folded to 0
        // here so that callers see just 0 or an error.
        for (const auto &k : text_keys)
                if (streq(key, k.key))
                        return free_and_strdup(&(e.*k.field), value) < 0 ? -ENOMEM : 0;
        // Each options line becomes its own list element. The value is kept whole, not split into
        // words.
        if (streq(key, "options"))
                return strv_extend(&e.options, value);
        if (streq(key, "linux"))
                return parse_path_one(path, line, key, &e.kernel, value);
        if (streq(key, "efi"))
                return parse_path_one(path, line, key, &e.efi, value);
        if (streq(key, "initrd"))
                return parse_path_strv(path, line, key, &e.initrd, value);
        if (streq(key, "devicetree"))
                return parse_path_one(path, line, key, &e.device_tree, value);
        if (streq(key, "devicetree-overlay"))
                return parse_path_many(path, line, key, &e.device_tree_overlay, value);
        log_syntax(nullptr, LOG_WARNING, path, line, 0, "Unknown line '%s', ignoring.", key);
        return 0;
}

// Builds one entry in a local variable and hands it to *ret once everything has succeeded, so on
// failure *ret is untouched and nothing leaks. The name is checked after the boot counter has been
// removed, because the counter is not part of the identifier.
int boot_entry_load_type1(FILE *f, const char *root, BootEntrySource source, const char *dir, const char *fname,
                          BootEntry *ret) {
        OwnedStr stripped;
        unsigned left, done;
        if (int r = boot_filename_extract_tries(fname, stripped.put(), &left, &done); r < 0)
                return r;
        if (!efi_loader_entry_name_valid(stripped.get()))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid loader entry name: %s", fname);
        // The match ignores case and yields a pointer into the stripped name, which marks where
        // the shorter identifier below ends.
        const char *suffix = endswith_no_case(stripped.get(), ".conf");
        if (!suffix)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid loader entry file suffix: %s", fname);

        BootEntry e;
        boot_entry_init(&e, BOOT_ENTRY_TYPE1, source);
        // From here on an early return frees what the entry has gathered so far. The guard has to
        // be released before the entry is copied out, or its strings would be freed under the
        // copy.
        BootEntryGuard guard{&e};
        // For "linux+3-1.conf" id_old becomes "linux" and id "linux.conf", while path keeps the
        // full name with the counter, since that is the file on disk. id_old is made first because
        // the next line gives the stripped name away.
        e.id_old = strndup(stripped.get(), suffix - stripped.get());
        e.id = stripped.release();
        e.path = path_join(dir, fname);
        // The root is copied because the caller's string may be short-lived:
        // boot_config_load_auto() frees its partition paths when it returns.
        e.root = strdup(root);
        if (!e.id_old || !e.path || !e.root)
                return log_oom();
        e.tries_left = left;
        e.tries_done = done;

        if (int r = read_config_lines(f, e.path,
                                      [&](unsigned line, const char *key, const char *value) {
                                              return boot_entry_apply_line(e, line, key, value);
                                      });
            r < 0)
                return r;
        guard.release();
        *ret = e;
        return 0;
}

} // namespace

// Generates the lookups in both directions, boot_entry_type_to_string() and
// boot_entry_type_from_string(). The other tables are read from value to name alone and use
// string_table_name() directly.
DEFINE_STRING_TABLE_LOOKUP(boot_entry_type, BootEntryType, boot_entry_type_table)

const char *boot_entry_type_description_to_string(BootEntryType t) {
        return string_table_name(boot_entry_type_description_table, t);
}

const char *boot_entry_source_to_string(BootEntrySource s) {
        return string_table_name(boot_entry_source_table, s);
}

const char *boot_entry_source_description_to_string(BootEntrySource s) {
        return string_table_name(boot_entry_source_description_table, s);
}

// Overwrites the entry without freeing anything, so it is meant for fresh storage. The counters
// need UINT_MAX because zeroed ones would mean "no tries left" and push the entry to the end of
// the menu.
void boot_entry_init(BootEntry *e, BootEntryType type, BootEntrySource source) {
        *e = BootEntry{};
        e->type = type;
        e->source = source;
        e->tries_left = UINT_MAX;
        e->tries_done = UINT_MAX;
}

// Frees the items and resets the list to empty, so a second call finds nothing left to free. The
// list structure itself belongs to the caller.
void boot_entry_addons_done(BootEntryAddons *addons) {
        for (size_t i = 0; i < addons->n_items; i++) {
                free(addons->items[i].location);
                free(addons->items[i].cmdline);
        }
        free(addons->items);
        *addons = BootEntryAddons{};
}

// Releases what the entry owns and clears it. A new owned string or list in BootEntry must be
// added to the loops here. global_addons is left alone because it is borrowed.
void boot_entry_free(BootEntry *e) {
        for (char **s :
             {&e->id, &e->id_old, &e->id_without_profile, &e->path, &e->root, &e->title, &e->show_title, &e->sort_key,
              &e->version, &e->machine_id, &e->architecture, &e->kernel, &e->efi, &e->device_tree})
                free(*s);
        for (char **l : {e->options, e->initrd, e->device_tree_overlay})
                strv_free(l);
        boot_entry_addons_done(&e->local_addons);
        *e = BootEntry{};
}

// Frees everything the configuration owns and puts it back to BOOT_CONFIG_NULL, so it can be
// loaded again. Pointers to its entries are invalid afterwards.
void boot_config_free(BootConfig *config) {
        free(config->default_pattern);
        free(config->entry_oneshot);
        free(config->entry_default);
        free(config->entry_selected);
        for (size_t i = 0; i < config->n_entries; i++)
                boot_entry_free(&config->entries[i]);
        free(config->entries);
        for (BootEntryAddons &a : config->global_addons)
                boot_entry_addons_done(&a);
        set_free(config->inodes_seen);
        *config = BOOT_CONFIG_NULL;
}

int boot_filename_extract_tries(const char *fname, char **ret_stripped, unsigned *ret_tries_left,
                                unsigned *ret_tries_done) {
        // All outputs are required, and they are written together at the end, so after an error
        // the caller's variables still hold their former values.
        assert_return(fname && ret_stripped && ret_tries_left && ret_tries_done, -EINVAL);
        const char *plus, *dot;
        unsigned left = UINT_MAX, done = UINT_MAX;
        int r = find_tries(fname, &plus, &dot, &left, &done);
        if (r < 0)
                return r;
        OwnedStr stripped;
        if (r > 0) {
                // Joins the part before the plus with the part from the last dot on:
                // "linux+3-1.conf" is put together from "linux" and ".conf".
                stripped.reset(strndup(fname, plus - fname));
                if (stripped && !strextend(inout(stripped), dot))
                        return -ENOMEM;
        } else
                stripped.reset(strdup(fname));
        if (!stripped)
                return -ENOMEM;
        *ret_stripped = stripped.release();
        *ret_tries_left = r > 0 ? left : UINT_MAX;
        *ret_tries_done = r > 0 ? done : UINT_MAX;
        return 0;
}

int boot_config_load_type1(BootConfig *config, FILE *f, const char *root, BootEntrySource source, const char *dir,
                           const char *fname) {
        assert_return(config && f && root && dir && fname, -EINVAL);
        // The slot is reserved first, but n_entries grows only after parsing has succeeded. A
        // failed file leaves an unused slot outside the count, which later code does not read or
        // free.
        if (!GREEDY_REALLOC(&config->entries, config->n_entries + 1))
                return log_oom();
        BootEntry *e = &config->entries[config->n_entries];
        if (int r = boot_entry_load_type1(f, root, source, dir, fname, e); r < 0)
                return r;
        // This points into the configuration itself, not into the entries array, so growing or
        // sorting the array does not disturb it. Copying the BootConfig elsewhere would leave the
        // entries pointing at the old one.
        e->global_addons = &config->global_addons[source];
        config->n_entries++;
        return 0;
}

// Returns 1 for a regular file met for the first time, 0 for one to skip, or a negative error. The
// file counts as seen from then on, even if parsing it fails later.
int config_check_inode_relevant_and_unseen(BootConfig *config, int fd, const char *fname) {
        struct stat st;
        // The check works on the open descriptor, not on the name, so it describes the very file
        // that is read afterwards even if the name is replaced meanwhile.
        if (fstat(fd, &st) < 0)
                return log_error_errno(errno, "Failed to stat('%s'): %m", fname);
        if (!S_ISREG(st.st_mode)) {
                log_debug("File '%s' is not a regular file, ignoring.", fname);
                return 0;
        }
        // The same file can turn up under two names, or through both partition roots. Its first
        // appearance wins.
        if (set_contains(config->inodes_seen, &st)) {
                log_debug("Inode '%s' already seen before, ignoring.", fname);
                return 0;
        }
        // st lives on the stack, so the set needs its own copy. set_ensure_consume() takes that
        // copy over on failure as well, which is why nothing is freed below.
        auto *copy = static_cast<struct stat *>(memdup(&st, sizeof st));
        if (!copy)
                return log_oom();
        if (set_ensure_consume(&config->inodes_seen, &inode_hash_ops, copy) < 0)
                return log_oom();
        return 1;
}

// Walks the entry directory of one partition and appends each usable file to the configuration. A
// single bad file is skipped; an unreadable directory, a failing fstat() or lack of memory ends
// the scan.
int boot_entries_find_type1(BootConfig *config, const char *root, BootEntrySource source) {
        OwnedStr dir;
        int k = chase_and_open("/loader/entries", root, CHASE_PREFIX_ROOT | CHASE_REFUSE_SYMLINKS,
                               O_DIRECTORY | O_CLOEXEC, dir.put());
        // A partition without an entry directory is normal and simply adds nothing.
        if (k == -ENOENT)
                return 0;
        if (k < 0)
                return log_error_errno(k, "Failed to open '%s/%s': %m", root, "/loader/entries");
        OwnedFd dfd{k};

        Owned<DirEntryArray, free> des;
        if (int r = readdir_all(dfd.get(), RECURSE_DIR_FLAG_NO_HIDDEN, des.put()); r < 0)
                return log_error_errno(r, "Failed to read directory '%s': %m", dir.get());

        for (size_t i = 0; i < des.get()->n_entries; i++) {
                const struct dirent *de = des.get()->entries[i];
                if (!dirent_is_file(de) || !endswith_no_case(de->d_name, ".conf"))
                        continue;
                // O_NOFOLLOW makes a symlink put in place of the listed file fail to open, and
                // that file is then skipped with a warning.
                OwnedFd fd{openat(dfd.get(), de->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY)};
                if (fd.get() < 0) {
                        log_warning_errno(errno, "Failed to open %s/%s, ignoring: %m", dir.get(), de->d_name);
                        continue;
                }
                int r = config_check_inode_relevant_and_unseen(config, fd.get(), de->d_name);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                // The stream takes over the descriptor, so from here on closing the stream closes
                // the file.
                OwnedFile f{take_fdopen(fd, "re")};
                if (!f)
                        return log_oom();
                r = boot_config_load_type1(config, f.get(), root, source, dir.get(), de->d_name);
                // Other errors have already been logged and affect this file alone, so the loop
                // carries on. Lack of memory would hit the next files too and ends the scan.
                if (r == -ENOMEM)
                        return log_oom();
        }
        return 0;
}

int boot_loader_read_conf(BootConfig *config, FILE *f, const char *path) {
        assert_return(config && f && path, -EINVAL);
        int r = read_config_lines(f, path, [&](unsigned line, const char *key, const char *value) {
                if (isempty(value)) {
                        log_syntax(nullptr, LOG_WARNING, path, line, 0, "Field '%s' without value, ignoring line.",
                                   key);
                        return 0;
                }
                // The default pattern is the one setting stored; a later default line replaces an
                // earlier one.
                if (streq(key, "default"))
                        return free_and_strdup(&config->default_pattern, value) < 0 ? -ENOMEM : 0;
                // These keys are valid in the file but have no use here. They are listed so that
                // they do not draw the warning about unknown lines.
                if (!strv_contains(STRV_MAKE("timeout", "editor", "auto-entries", "auto-firmware", "auto-poweroff",
                                             "auto-reboot", "beep", "reboot-for-bitlocker", "secure-boot-enroll",
                                             "console-mode"),
                                   key))
                        log_syntax(nullptr, LOG_WARNING, path, line, 0, "Unknown line '%s', ignoring.", key);
                return 0;
        });
        return r < 0 ? r : 1;
}

// Returns 1 when the file was read, 0 when it does not exist, or a negative error. A missing file
// is thus no failure and leaves default_pattern as it was.
int boot_loader_read_conf_path(BootConfig *config, const char *root, const char *path) {
        OwnedStr full;
        OwnedFile f;
        int r = chase_and_fopen_unlocked(path, root, CHASE_PREFIX_ROOT | CHASE_REFUSE_SYMLINKS, "re", full.put(),
                                         f.put());
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_error_errno(r, "Failed to open '%s/%s': %m", root, path);
        return boot_loader_read_conf(config, f.get(), full.get());
}

namespace {

// Used as the path of entries that are known from the boot loader's list and have no file of their
// own.
#define LOADER_ENTRIES_PATH "/sys/firmware/efi/efivars/" EFI_LOADER_VARIABLE(LoaderEntries)

// NULL equals nothing, not even another NULL. boot_config_find_entry() depends on this, as entries
// added from the loader's list have no id_old.
bool ascii_caseeq(const char *a, const char *b) {
        return a && b && ascii_strcasecmp_nn(a, strlen(a), b, strlen(b)) == 0;
}

// Menu order: a negative result puts a first. Entries equal in all that the menu shows tie on the profile
// numbers and then on the counters, so the order is a strict weak one.
int boot_entry_compare(const BootEntry *a, const BootEntry *b) {
        // Entries whose tries are used up go last, before any other criterion. With a at 0 and b
        // at 3 tries left this compares 1 with 0, which is positive, so b comes first.
        if (int r = CMP(a->tries_left == 0, b->tries_left == 0); r != 0)
                return r;
        // Entries with a sort key come before those without. Past this point either both have one
        // or neither has, and the latter skip straight to the identifiers.
        if (int r = CMP(!a->sort_key, !b->sort_key); r != 0)
                return r;
        if (a->sort_key && b->sort_key) {
                if (int r = strcmp(a->sort_key, b->sort_key); r != 0)
                        return r;
                // Machine identifiers sort upwards, with an entry lacking one placed before an
                // entry that has it. Handling the mixed case explicitly keeps the order consistent
                // for std::sort.
                if (a->machine_id && b->machine_id) {
                        if (int r = strcmp(a->machine_id, b->machine_id); r != 0)
                                return r;
                } else if (int r = CMP(!!a->machine_id, !!b->machine_id); r != 0)
                        return r;
                // The negation puts newer versions first: 6.10 compares greater than 6.9, the
                // result becomes negative, and 6.10 leads.
                if (int r = -strverscmp_improved(a->version, b->version); r != 0)
                        return r;
        }
        // The identifier without its profile part is preferred, so profiles of one image tie here
        // and are then ordered upwards by profile number.
        if (int r = -strverscmp_improved(a->id_without_profile ?: a->id, b->id_without_profile ?: b->id); r != 0)
                return r;
        if (int r = CMP(a->profile, b->profile); r != 0)
                return r;
        // More tries left first, then fewer done; no counter counts as the most left.
        if (int r = CMP(b->tries_left, a->tries_left); r != 0)
                return r;
        // Two files can share an identifier and differ in the counter alone, since the counter is
        // stripped from it. With equal tries left, "+3-1" goes before "+3-2", and a plain "+3"
        // comes last because its done count is UINT_MAX.
        return CMP(a->tries_done, b->tries_done);
}

// Marks every entry whose shown title another entry shares; true when any is marked.
bool find_nonunique(const BootEntry *entries, size_t n, bool *marked) {
        bool any = false;
        std::fill(marked, marked + n, false);
        for (size_t i = 0; i < n; i++)
                for (size_t j = i + 1; j < n; j++)
                        if (streq(boot_entry_title(&entries[i]), boot_entry_title(&entries[j]))) {
                                // Both ends of a pair are marked, so with three equal titles all
                                // three get a suffix, not just the later ones.
                                marked[i] = marked[j] = true;
                                any = true;
                        }
        return any;
}

// Adds suffixes in rounds, and just to titles that still clash. Two entries titled "Linux" with
// versions 6.1 and 6.2 become "Linux (6.1)" and "Linux (6.2)" and the next round stops. If both
// had 6.1, the machine identifier would be appended as well.
int boot_entries_uniquify(BootEntry *entries, size_t n) {
        if (n == 0)
                return 0;
        Owned<bool, free> marked{malloc_array<bool>(n)};
        if (!marked)
                return log_oom();
        // Distinguish by version, then machine ID, then identifier.
        for (auto field : {&BootEntry::version, &BootEntry::machine_id, &BootEntry::id}) {
                // The marks are computed anew for each field, because the suffixes of the previous
                // round may have settled some clashes.
                if (!find_nonunique(entries, n, marked.get()))
                        return 0;
                for (size_t i = 0; i < n; i++) {
                        BootEntry &e = entries[i];
                        // An entry without this field keeps its title; it may still become
                        // distinct because the others gain a suffix.
                        if (!marked.get()[i] || !(e.*field))
                                continue;
                        char *t;
                        if (asprintf(&t, "%s (%s)", boot_entry_title(&e), e.*field) < 0)
                                return log_error_errno(SYNTHETIC_ERRNO(ENOMEM), "Failed to uniquify boot entries: %m");
                        // The old shown title is freed after formatting, since boot_entry_title()
                        // may have returned that very string. title itself stays unchanged.
                        free(e.show_title);
                        e.show_title = t;
                }
        }
        return 0;
}

// The index of the entry that pattern names, or -1.
ssize_t boot_config_find(const BootConfig *config, const char *pattern) {
        // Among patterns starting with '@' just "@saved" is understood, in any case. It stands for
        // the entry recorded as last selected and finds nothing when there is no such record.
        if (pattern[0] == '@') {
                if (!ascii_caseeq(pattern, "@saved") || !config->entry_selected)
                        return -1;
                pattern = config->entry_selected;
        }
        // The pattern is a shell glob matched without regard to case against the full id, so
        // "linux" does not match "linux.conf" but "linux*" does. The first match in array order
        // wins, which after sorting is the topmost in the menu.
        for (size_t i = 0; i < config->n_entries; i++)
                if (fnmatch(pattern, config->entries[i].id, FNM_CASEFOLD) == 0)
                        return static_cast<ssize_t>(i);
        return -1;
}

int boot_load_efi_entry_pointers(BootConfig *config) {
        const struct {
                const char *variable, *name;
                char **field;
        } vars[] = {
                {EFI_LOADER_VARIABLE(LoaderEntryOneShot), "LoaderEntryOneShot", &config->entry_oneshot},
                {EFI_LOADER_VARIABLE(LoaderEntryDefault), "LoaderEntryDefault", &config->entry_default},
                {EFI_LOADER_VARIABLE(LoaderEntrySelected), "LoaderEntrySelected", &config->entry_selected},
        };
        // A variable that is not set, or that cannot be read, leaves its field as it was. Lack of
        // memory is the one error that stops the loop.
        for (const auto &v : vars) {
                char *s;
                int r = efi_get_variable_string(v.variable, &s);
                if (r == -ENOMEM)
                        return log_oom();
                if (IN_SET(r, -ENOENT, -ENODATA))
                        continue;
                if (r < 0) {
                        log_warning_errno(r, "Failed to read EFI variable \"%s\", ignoring: %m", v.name);
                        continue;
                }
                free(*v.field);
                *v.field = s;
        }
        return 0;
}

void boot_entries_select_default(BootConfig *config) {
        if (config->n_entries == 0) {
                config->default_entry = -1;
                log_debug("Found no default boot entry :(");
                return;
        }
        // The order of the rules is their precedence: the one-time choice, then the stored
        // default, then the pattern from the configuration file. A rule whose pattern matches no
        // entry falls through to the next.
        const struct {
                const char *pattern, *source;
        } rules[] = {
                {config->entry_oneshot, "LoaderEntryOneShot"},
                {config->entry_default, "LoaderEntryDefault"},
                {config->default_pattern, nullptr},
        };
        for (const auto &rule : rules) {
                if (!rule.pattern)
                        continue;
                ssize_t i = boot_config_find(config, rule.pattern);
                if (i < 0)
                        continue;
                config->default_entry = i;
                if (rule.source)
                        log_debug("Found default: id \"%s\" is matched by %s", config->entries[i].id, rule.source);
                else
                        log_debug("Found default: id \"%s\" is matched by pattern \"%s\"", config->entries[i].id,
                                  rule.pattern);
                return;
        }
        // With no rule matching, the first entry is taken, which is the top of the menu once the
        // entries are sorted.
        config->default_entry = 0;
        log_debug("Found default: first entry \"%s\"", config->entries[0].id);
}

// Titles for the loader's well-known automatic entries, matched exactly. For other identifiers
// NULL is returned and the entry is shown by its id.
const char *auto_entry_title(const char *id) {
        static const struct {
                const char *id, *title;
        } titles[] = {
                {"auto-osx", "macOS"},
                {"auto-windows", "Windows Boot Manager"},
                {"auto-efi-shell", "EFI Shell"},
                {"auto-efi-default", "EFI Default Loader"},
                {"auto-poweroff", "Power Off The System"},
                {"auto-reboot", "Reboot The System"},
                {"auto-reboot-to-firmware-setup", "Reboot Into Firmware Interface"},
        };
        for (const auto &t : titles)
                if (streq(id, t.id))
                        return t.title;
        return nullptr;
}

} // namespace

int boot_config_load(BootConfig *config, const char *esp_path, const char *xbootldr_path) {
        assert_return(config, -EINVAL);
        // The loader's configuration is read from the ESP alone; the other partition contributes
        // just entries and add-ons.
        if (esp_path)
                if (int r = boot_loader_read_conf_path(config, esp_path, "/loader/loader.conf"); r < 0)
                        return r;
        const struct {
                const char *root;
                BootEntrySource source;
        } partitions[] = {{esp_path, BOOT_ENTRY_ESP}, {xbootldr_path, BOOT_ENTRY_XBOOTLDR}};
        // The ESP goes first, so a file reachable through both roots is recorded as belonging to
        // it. A NULL root skips that partition.
        for (const auto &p : partitions) {
                if (!p.root)
                        continue;
                if (int r = boot_entries_find_type1(config, p.root, p.source); r < 0)
                        return r;
                if (int r = boot_entries_find_unified(config, p.root, p.source); r < 0)
                        return r;
                // The entries loaded above already point to this slot of the configuration.
                // Filling it after them is fine because the slot's address does not change.
                if (int r = boot_entries_find_unified_global_addons(config, p.root, &config->global_addons[p.source]);
                    r < 0)
                        return r;
        }
        return boot_config_finalize(config);
}

int boot_config_load_auto(BootConfig *config, const char *override_esp_path, const char *override_xbootldr_path) {
        assert_return(config, -EINVAL);
        if (!override_esp_path && !override_xbootldr_path) {
                // When this directory exists and no path was given, it takes the place of the ESP
                // and no partitions are searched.
                if (access("/run/boot-loader-entries/", F_OK) >= 0)
                        return boot_config_load(config, "/run/boot-loader-entries/", nullptr);
                if (errno != ENOENT)
                        return log_error_errno(errno,
                                               "Failed to determine whether /run/boot-loader-entries/ exists: %m");
        }

        OwnedStr esp, xbootldr;
        // 0 means that no device number is known, so the comparison below does not take two
        // unknown partitions for the same one.
        dev_t esp_devid = 0, xbootldr_devid = 0;
        if (int r = find_esp_and_warn(nullptr, override_esp_path, 0, esp.put(), nullptr, nullptr, nullptr, nullptr,
                                      &esp_devid);
            r < 0)
                return r;
        int r = find_xbootldr_and_warn(nullptr, override_xbootldr_path, 0, xbootldr.put(), nullptr, &xbootldr_devid);
        // -ENOKEY means there is no extended partition, which is optional; its path then stays
        // NULL and is skipped when loading. A missing ESP, by contrast, is returned as an error
        // above.
        if (r < 0 && r != -ENOKEY)
                return r;
        // The same partition seen twice is loaded as the ESP only.
        if (r >= 0 && esp_devid != 0 && esp_devid == xbootldr_devid)
                xbootldr.reset();
        return boot_config_load(config, esp.get(), xbootldr.get());
}

// Sorting moves entries within the array, so entry pointers and indices taken earlier no longer
// fit. It therefore has to run before default_entry and selected_entry are set.
int boot_config_finalize(BootConfig *config) {
        assert_return(config, -EINVAL);
        if (config->n_entries > 1)
                std::sort(config->entries, config->entries + config->n_entries,
                          [](const BootEntry &a, const BootEntry &b) { return boot_entry_compare(&a, &b) < 0; });
        return boot_entries_uniquify(config->entries, config->n_entries);
}

int boot_config_select_special_entries(BootConfig *config, bool skip_efivars) {
        assert_return(config, -EINVAL);
        // The variables must be read before the default is chosen, because two of its rules and
        // "@saved" use them. Entries from the loader's list can be chosen only if they were added
        // before this call.
        if (!skip_efivars && is_efi_boot())
                if (int r = boot_load_efi_entry_pointers(config); r < 0)
                        return r;
        boot_entries_select_default(config);
        // The selected entry is looked up independently of the default and becomes -1 when nothing
        // was recorded or the recorded entry is gone.
        config->selected_entry =
                config->entry_selected && config->n_entries > 0 ? boot_config_find(config, config->entry_selected) : -1;
        return 0;
}

int boot_config_augment_from_loader(BootConfig *config, char **list, bool only_auto) {
        // Added entries belong to no scanned partition but still get a valid, empty list. It is
        // static so that it outlives the entries pointing to it.
        static const BootEntryAddons no_addons = {};
        assert_return(config, -EINVAL);
        for (char *id : strv_range(list)) {
                // The lookup also covers entries appended earlier in this loop, so an identifier
                // listed twice is added once. The pointer found must not be kept, as a later
                // append may move the array.
                if (BootEntry *found = boot_config_find_entry(config, id)) {
                        found->reported_by_loader = true;
                        continue;
                }
                bool is_auto = startswith(id, "auto-");
                if (only_auto && !is_auto)
                        continue;
                // Room is made before the entry is built, so storing it at the end cannot fail.
                // New entries go after the existing ones, which leaves earlier indices valid but
                // the array unsorted until boot_config_finalize() runs.
                if (!GREEDY_REALLOC(&config->entries, config->n_entries + 1))
                        return log_oom();
                BootEntry e;
                boot_entry_init(&e, is_auto ? BOOT_ENTRY_AUTO : BOOT_ENTRY_LOADER, BOOT_ENTRY_ESP);
                BootEntryGuard guard{&e};
                e.reported_by_loader = true;
                e.global_addons = &no_addons;
                e.id = strdup(id);
                e.path = strdup(LOADER_ENTRIES_PATH);
                const char *title = auto_entry_title(id);
                if (title)
                        e.title = strdup(title);
                if (!e.id || !e.path || (title && !e.title))
                        return log_oom();
                // The plain copy hands the strings to the array, and releasing the guard
                // afterwards keeps them from being freed here.
                config->entries[config->n_entries++] = e;
                (void) guard.release();
        }
        return 0;
}

BootEntry *boot_config_find_entry(BootConfig *config, const char *id) {
        assert_return(config && id, nullptr);
        // Accepting id_old too lets "linux" and "linux.conf" find the same entry. The comparison
        // is literal, unlike the glob match in boot_config_find().
        for (size_t i = 0; i < config->n_entries; i++)
                if (ascii_caseeq(config->entries[i].id, id) || ascii_caseeq(config->entries[i].id_old, id))
                        return &config->entries[i];
        return nullptr;
}
