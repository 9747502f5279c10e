// Unified kernel images and their profiles as boot entries, and the add-ons that extend them.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "alloc-util.h"
#include "bootspec-internal.h"
#include "bootspec.h"
#include "chase.h"
#include "dirent-util.h"
#include "efi-loader.h"
#include "env-file.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "path-util.h"
#include "pe-binary.h"
#include "string-util.h"
#include "strv.h"

namespace {

// Upper limit of 4 MiB (4194304 bytes) passed for each section read, which bounds the memory that
// a size field in an image can claim.
constexpr size_t SECTION_SIZE_MAX = 4U * 1024U * 1024U;
// Ends the profile loop in boot_entries_load_image, so indexes run from 0 to 255 at most.
constexpr unsigned PROFILES_MAX = 256;

// The parsed tables of one PE file. The members own their buffers, and pointers into sections,
// such as the runs found below, are valid only while this object lives.
struct PeImage {
        Owned<DosFileHeader, free> dos;
        Owned<PeHeader, free> pe;
        Owned<PeSectionHeader, free> sections;
        size_t n_sections = 0;
};

// Reads the headers first, because locating the section table needs them. Everything is gathered
// in a local image and moved to ret at the end, so ret is unchanged after an error, which has
// already been logged.
int pe_load_headers_and_sections(int fd, const char *path, PeImage &ret) {
        PeImage img;
        if (int r = pe_load_headers(fd, img.dos.put(), img.pe.put()); r < 0)
                return log_error_errno(r, "Failed to parse PE file '%s': %m", path);
        if (int r = pe_load_sections(fd, img.dos.get(), img.pe.get(), img.sections.put()); r < 0)
                return log_error_errno(r, "Failed to parse PE sections of '%s': %m", path);
        // PE fields are little-endian on disk, so the count is converted before use as a loop
        // limit.
        img.n_sections = le16toh(img.pe.get()->pe.NumberOfSections);
        ret = std::move(img);
        return 0;
}

// Uses the table search on a table of one element, so the name comparison is the same as in the
// other lookups.
bool is_profile_section(const PeSectionHeader *s) {
        return pe_section_table_find(s, 1, ".profile");
}

// The run of profile (UINT_MAX: the base run before the first ".profile"), or NULL when there is none.
const PeSectionHeader *pe_find_profile_section_table(const PeSectionHeader *sections, size_t n, unsigned profile,
                                                     size_t *ret_n) {
        if (n == 0)
                return nullptr;
        size_t start = 0;
        // A run starts at its ".profile" section and reaches to the next one or the end of the
        // table. For .osrel, .linux, .profile, .cmdline, .profile, the base run is the first 2
        // sections, profile 0 is the 2 from index 2, and profile 1 is the single one at index 4.
        if (profile != UINT_MAX) {
                unsigned k = 0;
                // k counts only ".profile" sections, because the increment is evaluated only after
                // the name has matched.
                for (start = 0; start < n; start++)
                        if (is_profile_section(&sections[start]) && k++ == profile)
                                break;
                if (start >= n)
                        return nullptr;
        }
        // The search for the end starts one past the ".profile" that opens the run, as it would
        // otherwise stop there at once. The base run has no such opening section. If the table
        // begins with ".profile", the base run has length 0 though the pointer is not NULL.
        size_t end = start + (profile != UINT_MAX);
        while (end < n && !is_profile_section(&sections[end]))
                end++;
        *ret_n = end - start;
        return &sections[start];
}

// A section of the run with a non-zero size, or NULL.
const PeSectionHeader *find_in_run(const PeSectionHeader *run, size_t n, const char *name) {
        // run may be NULL, as it is for an image without profiles, and the loop then does not
        // start.
        for (size_t i = 0; run && i < n; i++)
                if (pe_section_table_find(&run[i], 1, name) && run[i].VirtualSize != 0)
                        return &run[i];
        return nullptr;
}

// Drops surrounding white space; an empty command line becomes NULL. Returns 1 kept, 0 none, -ENOMEM.
int trim_cmdline(char **cmdline) {
        if (!*cmdline)
                return 0;
        // For "  quiet \n" this points at "quiet \n", and the trailing part is cut at the end of
        // the function.
        const char *skipped = *cmdline + strspn(*cmdline, WHITESPACE);
        if (isempty(skipped)) {
                free(*cmdline);
                *cmdline = nullptr;
                return 0;
        }
        if (skipped != *cmdline) {
                // The owner must be able to free the string, so it cannot simply be pointed past
                // the leading blanks. A copy replaces it, and if that fails the old string is kept
                // intact.
                char *c = strdup(skipped);
                if (!c)
                        return -ENOMEM;
                free(*cmdline);
                *cmdline = c;
        }
        delete_trailing_chars(*cmdline, WHITESPACE);
        return 1;
}

// Section contents as C strings. In a result of pe_find_uki_sections osrel is set, while profile
// and cmdline may be NULL.
struct UkiTexts {
        OwnedStr osrel, profile, cmdline;
};

// The sections of profile p of a native unified kernel image. Returns 1, 0 when p does not exist, or the
// logged error.
int pe_find_uki_sections(int fd, const PeImage &img, unsigned p, UkiTexts &ret) {
        const PeSectionHeader *sections = img.sections.get();
        size_t n_run = 0, n_base = 0;
        const PeSectionHeader *run = pe_find_profile_section_table(sections, img.n_sections, p, &n_run);
        // Profile 0 is accepted without any ".profile" section, so a plain image yields one entry
        // made from the base run. For higher numbers a missing run means that there are no further
        // profiles.
        if (!run && p != 0)
                return 0;
        const PeSectionHeader *base = pe_find_profile_section_table(sections, img.n_sections, UINT_MAX, &n_base);

        UkiTexts t;
        const struct {
                const char *name;
                OwnedStr *text;
        } wanted[] = {{".osrel", &t.osrel}, {".profile", &t.profile}, {".cmdline", &t.cmdline}};
        // The profile's own run is searched first and the base run second, so a profile can bring
        // its own .cmdline and still share the .osrel of the base. A section found in neither
        // leaves its text NULL.
        for (const auto &w : wanted) {
                const PeSectionHeader *s = find_in_run(run, n_run, w.name) ?: find_in_run(base, n_base, w.name);
                if (!s)
                        continue;
                void *data;
                if (int r = pe_read_section_data(fd, s, SECTION_SIZE_MAX, &data, nullptr); r < 0)
                        return log_error_errno(r, "Failed to load contents of section '%s': %m", w.name);
                w.text->reset(static_cast<char *>(data));
        }
        // Without .osrel there would be nothing to derive a title from, so this profile is
        // refused; the caller moves on to the next one.
        if (!t.osrel)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Unified kernel image lacks .osrel data for profile @%u, refusing.", p);
        if (trim_cmdline(inout(t.cmdline)) < 0)
                return log_oom();
        ret = std::move(t);
        return 1;
}

// The keys of an os-release or profile text.
template <class... Args>
int parse_text(const char *text, const char *label, Args... args) {
        // Wraps the string in a read-only stream so that the parser for environment files can be
        // used on it. The const_cast is acceptable because mode "r" does not write to the buffer.
        OwnedFile f{fmemopen_unlocked(const_cast<char *>(text), strlen(text), "r")};
        if (!f)
                return -errno;
        return parse_env_file(f.get(), label, args...);
}

// The os-release fields read from an image. bootspec_pick_name_version_sort_key returns pointers
// into these strings, so the object must outlive their use.
struct OsRelease {
        OwnedStr pretty_name, image_id, name, id, image_version, version, version_id, build_id;
};

// Builds one entry from the file name and the texts of one profile. *ret is written only on
// success, and the caller then owns the entry. The add-ons are not set here;
// boot_entries_load_image attaches them afterwards.
int boot_entry_load_unified(const char *root, BootEntrySource source, const char *path, unsigned profile,
                            const UkiTexts &texts, BootEntry *ret) {
        const char *relative = path_startswith(path, root);
        if (!relative)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Path is not below root: %s", path);

        OsRelease os;
        if (int r = parse_text(texts.osrel.get(), "os-release", "PRETTY_NAME", inout(os.pretty_name), "IMAGE_ID",
                               inout(os.image_id), "NAME", inout(os.name), "ID", inout(os.id), "IMAGE_VERSION",
                               inout(os.image_version), "VERSION", inout(os.version), "VERSION_ID",
                               inout(os.version_id), "BUILD_ID", inout(os.build_id));
            r < 0)
                return log_error_errno(r, "Failed to parse os-release data from unified kernel image %s: %m", path);
        // These three borrow from os and are copied into the entry further down. version and
        // sort_key may be NULL even when the call succeeds.
        const char *name, *version, *sort_key;
        if (!bootspec_pick_name_version_sort_key(os.pretty_name.get(), os.image_id.get(), os.name.get(), os.id.get(),
                                                 os.image_version.get(), os.version.get(), os.version_id.get(),
                                                 os.build_id.get(), &name, &version, &sort_key))
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG),
                                       "Missing fields in os-release data from unified kernel image %s, refusing.",
                                       path);

        OwnedStr profile_id, profile_title;
        if (texts.profile) {
                if (int r = parse_text(texts.profile.get(), "profile", "ID", inout(profile_id), "TITLE",
                                       inout(profile_title));
                    r < 0)
                        return log_error_errno(r, "Failed to parse profile data from unified kernel image '%s': %m",
                                               path);
        }

        OwnedStr fname;
        if (int r = path_extract_filename(path, fname.put()); r < 0)
                return log_error_errno(r, "Failed to extract file name from '%s': %m", path);

        BootEntry e;
        boot_entry_init(&e, BOOT_ENTRY_TYPE2, source);
        // Frees the partly filled entry on each early return below, until release() near the end.
        BootEntryGuard guard{&e};
        // Takes the boot counters out of the file name: "foo+3-1.efi" gives the id "foo.efi" with
        // 3 tries left and 1 done.
        if (int r = boot_filename_extract_tries(fname.get(), &e.id, &e.tries_left, &e.tries_done); r < 0)
                return r;
        if (!efi_loader_entry_name_valid(e.id))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid loader entry name: %s", e.id);

        // A profile with ID "factory" turns "foo.efi" into "foo.efi@factory", and profile 2
        // without an ID gives "foo.efi@2". Profile 0 without an ID gets no suffix, so an image
        // without profiles keeps its plain name.
        OwnedStr id, title;
        if (profile_id)
                id.reset(strjoin(e.id, "@", profile_id.get()));
        else if (profile > 0 && asprintf(id.put(), "%s@%u", e.id, profile) < 0)
                id.reset();
        // id may be empty only if no suffix was wanted; otherwise an empty id means that memory
        // ran out.
        if ((profile_id || profile > 0) && !id)
                return log_oom();
        // The title prefers the profile's TITLE, then its ID, then its number: "Example OS
        // (Factory Reset)", "Example OS (factory)" or "Example OS (@2)". Profile 0 with neither
        // keeps the bare name.
        if (profile_title)
                title.reset(strjoin(name, " (", profile_title.get(), ")"));
        else if (profile_id)
                title.reset(strjoin(name, " (", profile_id.get(), ")"));
        else if (profile > 0) {
                if (asprintf(title.put(), "%s (@%u)", name, profile) < 0)
                        title.reset();
        } else
                title.reset(strdup(name));
        if (!title)
                return log_oom();
        if (id) {
                // The old string moves to id_without_profile rather than being freed, so both
                // names stay owned by the entry. Without a suffix id_without_profile is not set
                // here.
                e.id_without_profile = e.id;
                e.id = id.release();
        }
        e.title = title.release();
        // Built only when both fields are present, for example "exampleos-12".
        if (os.id && os.version_id && !(e.id_old = strjoin(os.id.get(), "-", os.version_id.get())))
                return log_oom();
        e.profile = profile;
        e.path = strdup(path);
        e.root = strdup(root);
        // The path is stored relative to the root with a leading slash: "/efi/EFI/Linux/foo.efi"
        // under "/efi" becomes "/EFI/Linux/foo.efi". The file check in show_boot_entry joins it
        // with e->root again.
        e.kernel = strjoin("/", relative);
        if (!e.path || !e.root || !e.kernel)
                return log_oom();
        if ((sort_key && !(e.sort_key = strdup(sort_key))) || (version && !(e.version = strdup(version))))
                return log_oom();
        if (texts.cmdline && strv_extend(&e.options, texts.cmdline.get()) < 0)
                return log_oom();
        // The struct assignment that follows copies only pointers, so the guard must let go first
        // or the strings would be freed under the caller.
        guard.release();
        *ret = e;
        return 0;
}

// Takes ownership of location and cmdline even when it fails, so callers pass released pointers
// and must not free them again. cmdline may be NULL.
int insert_boot_entry_addon(BootEntryAddons *addons, char *location, char *cmdline) {
        OwnedStr l{location}, c{cmdline};
        if (!GREEDY_REALLOC(&addons->items, addons->n_items + 1))
                return -ENOMEM;
        // The strings are released only now that the slot exists; before this point their local
        // owners would free them.
        addons->items[addons->n_items++] = BootEntryAddon{.location = l.release(), .cmdline = c.release()};
        return 0;
}

// Makes a deep copy, so that each profile entry can free its local add-ons independently. A NULL
// command line stays NULL, and *ret is written only when the whole list was copied.
int boot_entry_addons_copy(const BootEntryAddons &from, BootEntryAddons *ret) {
        BootEntryAddons copy{};
        BootEntryAddonsGuard guard{&copy};
        for (size_t i = 0; i < from.n_items; i++) {
                const BootEntryAddon &a = from.items[i];
                OwnedStr l{strdup(a.location)}, c{a.cmdline ? strdup(a.cmdline) : nullptr};
                if (!l || (a.cmdline && !c))
                        return -ENOMEM;
                if (insert_boot_entry_addon(&copy, l.release(), c.release()) < 0)
                        return -ENOMEM;
        }
        guard.release();
        *ret = copy;
        return 0;
}

// The add-on's trimmed command line: 1 with it (maybe NULL), 0 to skip the file (logged where it matters).
int pe_find_addon_sections(int fd, const char *path, char **ret_cmdline) {
        PeImage img;
        if (pe_load_headers_and_sections(fd, path, img) < 0)
                return 0;
        if (!pe_is_addon(img.pe.get(), img.sections.get())) {
                log_error("Parse PE file '%s' is not an add-on.", path);
                return 0;
        }
        // An add-on for another architecture is passed over without a message.
        if (!pe_is_native(img.pe.get()))
                return 0;
        const PeSectionHeader *s = pe_header_find_section(img.pe.get(), img.sections.get(), ".cmdline");
        if (!s)
                return 0;
        void *data;
        if (int r = pe_read_section_data(fd, s, SECTION_SIZE_MAX, &data, nullptr); r < 0) {
                log_error_errno(r, "Failed to load contents of section '.cmdline': %m");
                return 0;
        }
        // Owned from here on, so the trimming can replace or drop the string. A section holding
        // only white space gives the result 1 with NULL: the add-on is still listed but adds no
        // text.
        OwnedStr cmdline{static_cast<char *>(data)};
        if (trim_cmdline(inout(cmdline)) < 0) {
                log_oom();
                return 0;
        }
        *ret_cmdline = cmdline.release();
        return 1;
}

// The add-ons in dir below dir_fd, which acts as the root; root names it in messages.
int boot_entries_find_unified_addons(BootConfig *config, int dir_fd, const char *dir, const char *root,
                                     BootEntryAddons *ret) {
        OwnedStr resolved;
        OwnedDir d;
        int r = chase_and_opendirat(dir_fd, dir, CHASE_AT_RESOLVE_IN_ROOT | CHASE_REFUSE_SYMLINKS, resolved.put(),
                                    d.put());
        // A missing directory is the normal case of having no add-ons, and ret keeps what it held.
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_error_errno(r, "Failed to open '%s/%s': %m", root, dir);

        // Collected in a local list, so an error in the middle of the directory frees the partial
        // result and leaves ret as it was.
        BootEntryAddons addons{};
        BootEntryAddonsGuard guard{&addons};
        for (;;) {
                // readdir returns NULL both at the end and on error, and only errno tells them
                // apart, so it has to be cleared before each call.
                errno = 0;
                struct dirent *de = readdir_ensure_type(d.get());
                if (!de) {
                        if (errno != 0)
                                return log_error_errno(errno, "Failed to read %s: %m", resolved.get());
                        break;
                }
                if (hidden_or_backup_file(de->d_name) || !dirent_is_file(de) ||
                    !endswith_no_case(de->d_name, ".addon.efi"))
                        continue;
                // O_NOFOLLOW rejects a symlink put in place of the file, and O_NONBLOCK keeps the
                // open from hanging should the name turn out to be a FIFO.
                OwnedFd fd{
                        openat(dirfd(d.get()), de->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY)};
                if (fd.get() < 0) {
                        log_warning_errno(errno, "Failed to open %s/%s, ignoring: %m", resolved.get(), de->d_name);
                        continue;
                }
                r = config_check_inode_relevant_and_unseen(config, fd.get(), de->d_name);
                // A negative result ends the whole scan, while 0 only skips this file.
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                OwnedStr location{path_join(resolved.get(), de->d_name)};
                if (!location)
                        return log_oom();
                char *cmdline = nullptr;
                if (pe_find_addon_sections(fd.get(), location.get(), &cmdline) <= 0)
                        continue;
                // The callee owns both strings from here, also on failure, so nothing has to be
                // freed in the error branch.
                if (insert_boot_entry_addon(&addons, location.release(), cmdline) < 0)
                        return log_oom();
        }
        guard.release();
        // Frees the previous contents of ret before they are overwritten, which also means that
        // ret must hold a valid, possibly empty, list on entry.
        boot_entry_addons_done(ret);
        *ret = addons;
        return 0;
}

// Every profile of one image. The headers and the local add-ons are read once for all profiles: a file that is
// no PE image is reported once, and each profile entry gets the image's add-ons.
int boot_entries_load_image(BootConfig *config, const char *root, BootEntrySource source, int dir_fd, const char *dir,
                            const char *fname, int fd) {
        OwnedStr path{path_join(dir, fname)};
        if (!path)
                return log_oom();
        PeImage img;
        if (pe_load_headers_and_sections(fd, path.get(), img) < 0)
                return 0;
        // Unusable images return 0 rather than an error, so that one bad file does not stop
        // boot_entries_find_unified from reading the rest.
        if (!pe_is_uki(img.pe.get(), img.sections.get())) {
                log_error("Parsed PE file '%s' is not a UKI.", path.get());
                return 0;
        }
        if (!pe_is_native(img.pe.get()))
                return 0;

        BootEntryAddons local{};
        BootEntryAddonsGuard guard{&local};
        bool local_read = false;
        for (unsigned p = 0; p < PROFILES_MAX; p++) {
                UkiTexts texts;
                int r = pe_find_uki_sections(fd, img, p, texts);
                // Profiles are numbered without gaps, so the first number not found ends the loop.
                // A negative result concerns just this profile, and later ones are still tried.
                if (r == 0)
                        break;
                if (r < 0)
                        continue;
                if (!GREEDY_REALLOC(&config->entries, config->n_entries + 1))
                        return log_oom();
                // The new entry is built in the slot behind the last counted one and becomes
                // visible only when n_entries is raised. The pointer must not be kept across
                // rounds, because the next GREEDY_REALLOC may move the array.
                BootEntry *e = &config->entries[config->n_entries];
                if (boot_entry_load_unified(root, source, path.get(), p, texts, e) < 0)
                        continue;
                // Created only after the load has succeeded, since before that the slot holds no
                // entry that could be freed.
                BootEntryGuard entry_guard{e};
                if (!local_read) {
                        // For "foo.efi" the directory is "foo.efi.extra.d" beside the image,
                        // looked up with dir_fd as the root. A failure is not fatal: the entry
                        // then goes without local add-ons.
                        OwnedStr extra{strjoin(fname, ".extra.d")};
                        if (extra)
                                (void) boot_entries_find_unified_addons(config, dir_fd, extra.get(), dir, &local);
                        // Set whether or not the read worked, so a failing directory is not tried
                        // and reported again for each profile.
                        local_read = true;
                }
                if (boot_entry_addons_copy(local, &e->local_addons) < 0)
                        return log_oom();
                // Points at the list in config instead of copying it, so entries of the same
                // source share it. The list must stay in place for as long as the entries are
                // used.
                e->global_addons = &config->global_addons[source];
                config->n_entries++;
                (void) entry_guard.release();
        }
        return 0;
}

} // namespace

bool bootspec_pick_name_version_sort_key(const char *os_pretty_name, const char *os_image_id, const char *os_name,
                                         const char *os_id, const char *os_image_version, const char *os_version,
                                         const char *os_version_id, const char *os_build_id, const char **ret_name,
                                         const char **ret_version, const char **ret_sort_key) {
        // The first field that is not NULL wins, in order of preference. With only NAME and ID
        // set, the name is NAME and the sort key is ID. The results point into the arguments, so
        // nothing is to be freed.
        const char *name = os_pretty_name ?: os_image_id ?: os_name ?: os_id;
        // Only a missing name makes the call fail, and the outputs are then left unwritten.
        // Version and sort key may come back as NULL, and a caller may pass NULL for outputs it
        // does not need.
        if (!name)
                return false;
        if (ret_name)
                *ret_name = name;
        if (ret_version)
                *ret_version = os_image_version ?: os_version ?: os_version_id ?: os_build_id;
        if (ret_sort_key)
                *ret_sort_key = os_image_id ?: os_id;
        return true;
}

// Scans /EFI/Linux/ below root and appends an entry to config for each usable profile of each
// image. A missing directory counts as success, and entries added before an error stay in config.
int boot_entries_find_unified(BootConfig *config, const char *root, BootEntrySource source) {
        OwnedStr dir;
        OwnedDir d;
        int r = chase_and_opendir("/EFI/Linux/", root, CHASE_PREFIX_ROOT | CHASE_REFUSE_SYMLINKS, dir.put(), d.put());
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_error_errno(r, "Failed to open '%s/%s': %m", root, "/EFI/Linux/");

        for (;;) {
                errno = 0;
                struct dirent *de = readdir_ensure_type(d.get());
                if (!de) {
                        if (errno != 0)
                                return log_error_errno(errno, "Failed to read %s: %m", dir.get());
                        return 0;
                }
                if (hidden_or_backup_file(de->d_name) || !dirent_is_file(de) || !endswith_no_case(de->d_name, ".efi"))
                        continue;
                // Opened relative to the directory handle, so the file comes from the directory
                // being listed even if its path changes meanwhile.
                OwnedFd fd{
                        openat(dirfd(d.get()), de->d_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY)};
                if (fd.get() < 0) {
                        log_warning_errno(errno, "Failed to open %s/%s, ignoring: %m", dir.get(), de->d_name);
                        continue;
                }
                r = config_check_inode_relevant_and_unseen(config, fd.get(), de->d_name);
                // As with the add-ons, an error here stops the scan and 0 skips the file.
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                if ((r = boot_entries_load_image(config, root, source, dirfd(d.get()), dir.get(), de->d_name,
                                                 fd.get())) < 0)
                        return r;
        }
}

int boot_entries_find_unified_global_addons(BootConfig *config, const char *root, BootEntryAddons *ret) {
        // Opens the root itself as a directory, which then serves as the root for the lookup of
        // "/loader/addons/". On failure the call returns a negative errno value and not -1, so it
        // can be compared and logged directly.
        int fd = chase_and_open(root, nullptr, CHASE_REFUSE_SYMLINKS, O_DIRECTORY | O_CLOEXEC, nullptr);
        if (fd == -ENOENT)
                return 0;
        if (fd < 0)
                return log_error_errno(fd, "Failed to open '%s/%s': %m", root, "/loader/addons/");
        OwnedFd rfd{fd};
        return boot_entries_find_unified_addons(config, rfd.get(), "/loader/addons/", root, ret);
}
