// Unit files in the search directories: the name map, fragments and aliases, alias and dependency
// link rules, and run-level words.
#include "unit-file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>

#include <initializer_list>
#include <utility>

#include "alloc-util.h"
#include "chase.h"
#include "dirent-util.h"
#include "fd-util.h"
#include "fs-util.h"
#include "glyph-util.h"
#include "hashmap.h"
#include "initrd-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "set.h"
#include "siphash24.h"
#include "special.h"
#include "stat-util.h"
#include "string-util.h"
#include "strv.h"
#include "time-util.h"
#include "unit-name.h"

#include "path-lookup.h"

// Device units are the one type here that may have aliases but may not be templates. A type
// outside the list, such as a mount, has its alias links rejected with -EINVAL in
// unit_validate_alias_symlink_or_warn().
bool unit_type_may_alias(UnitType type) {
        return IN_SET(type, UNIT_SERVICE, UNIT_SOCKET, UNIT_TARGET, UNIT_DEVICE, UNIT_TIMER, UNIT_PATH);
}

bool unit_type_may_template(UnitType type) {
        return IN_SET(type, UNIT_SERVICE, UNIT_SOCKET, UNIT_TARGET, UNIT_TIMER, UNIT_PATH);
}

namespace {

// Values looked at while following aliases before giving up.
constexpr unsigned UNIT_ALIAS_CHAIN_MAX = 8;

// A unit's drop-in or dependency directory, or that of a whole unit type ("service.d").
bool directory_name_is_valid(const char *name) {
        // A name can end in at most one of these suffixes, so the first match settles the answer
        // and the order of the list does not matter.
        for (const char *suffix : {".wants", ".requires", ".upholds", ".d"}) {
                const char *e = endswith(name, suffix);
                if (!e)
                        continue;
                // "foo.service.wants" leaves "foo.service", a unit name, and "service.d" leaves
                // "service", a unit type. When memory runs out the name counts as invalid, so the
                // entry is merely left out of the path cache.
                OwnedStr prefix{strndup(name, e - name)};
                if (!prefix)
                        return false;
                // The type test is not tied to ".d": "service.wants" passes as well.
                return unit_name_is_valid(prefix.get(), UNIT_NAME_ANY) || unit_type_from_string(prefix.get()) >= 0;
        }
        return false;
}

// Follows name through aliases to its fragment path (borrowed from the map). Returns 0; -ENOENT
// when name is no key, -ENXIO when an alias leads nowhere, -ELOOP for too long a chain.
int unit_ids_map_get(Hashmap *unit_ids_map, const char *name, const char **ret_fragment_path) {
        const char *val = static_cast<const char *>(hashmap_get(unit_ids_map, name));
        if (!val)
                return -ENOENT;

        // n counts the values examined, the first included. With a.service → b.service →
        // /etc/systemd/system/b.service, n = 1 sees "b.service" and n = 2 sees the path.
        for (unsigned n = 1;; n++) {
                // The form of a value tells its kind: scan_directory() stores an absolute path for
                // a fragment and a bare unit name for an alias. Any new kind of value would have
                // to keep the two apart.
                if (path_is_absolute(val)) {
                        *ret_fragment_path = val;
                        return 0;
                }
                // This ends cycles such as a.service → b.service → a.service, which two links can
                // form. The eighth value may still be a path; if it is one more alias name, the
                // chain is given up.
                if (n >= UNIT_ALIAS_CHAIN_MAX)
                        return -ELOOP;

                const char *next = static_cast<const char *>(hashmap_get(unit_ids_map, val));
                if (!next) {
                        // An alias to an instance is served by the template's file.
                        if (!unit_name_is_valid(val, UNIT_NAME_INSTANCE))
                                return -ENXIO;
                        OwnedStr t;
                        if (int r = unit_name_template(val, t.put()); r < 0)
                                return log_error_errno(r, "Failed to determine template name for %s: %m", val);
                        next = static_cast<const char *>(hashmap_get(unit_ids_map, t.get()));
                        if (!next)
                                return -ENXIO;
                }
                val = next;
        }
}

// SipHash key of the timestamp hash: any fixed value serves.
constexpr uint8_t timestamp_hash_key[16] = {0x4e, 0x1b, 0xa7, 0x33, 0xd2, 0x09, 0x6c, 0xf1,
                                            0x85, 0x2e, 0x57, 0xc0, 0x9a, 0x64, 0x1d, 0xb8};

// The result depends on the order of the search path, and a missing directory adds nothing to it.
// A directory's time moves when an entry is added, removed or renamed, not when a file is edited
// in place, which suits maps that hold names and paths rather than file contents.
[[maybe_unused]] uint64_t hash_directory_times(char *const *search_path, const char *const *excluded,
                                               size_t n_excluded) {
        SipHash state;
        siphash24_init(&state, timestamp_hash_key);

        for (const char *dir : strv_range(search_path)) {
                bool skip = false;
                // The directories to leave out may be unset, so a null slot is passed over before
                // the comparison.
                for (size_t i = 0; i < n_excluded; i++)
                        if (excluded[i] && path_equal(dir, excluded[i]))
                                skip = true;
                if (skip)
                        continue;

                // stat() follows links, so a search directory that is itself a symlink contributes
                // the time of the directory it points to.
                struct stat st;
                if (stat(dir, &st) < 0) {
                        if (errno != ENOENT)
                                log_debug_errno(errno, "Failed to stat %s, ignoring: %m", dir);
                        continue;
                }
                usec_t mtime = timespec_load(&st.st_mtim);
                siphash24_compress(&mtime, sizeof(mtime), &state);
        }

        return siphash24_finalize(&state);
}

// The search directories and, after each, where it resolves to when that differs, so that links
// into a directory reached through a symlinked path still count as aliases.
int expand_search_path(char *const *search_path, char ***ret) {
        OwnedStrv expanded;
        for (const char *dir : strv_range(search_path)) {
                // Order matters, because the scan keeps the first entry it finds for a name. For
                // the search path /a, /b with /a a link to /c, the list becomes /a, /c, /b.
                if (!strv_contains(expanded.get(), dir) && strv_extend(inout(expanded), dir) < 0)
                        return log_oom();

                OwnedStr resolved;
                // Without flags a path that does not exist gives -ENOENT. The directory's own
                // spelling is already in the list by then, and scan_directory() passes over it
                // quietly.
                int r = chase(dir, nullptr, ChaseFlags(0), resolved.put(), nullptr);
                if (r == -ENOENT)
                        continue;
                if (r == -ENOMEM)
                        return log_oom();
                if (r < 0) {
                        log_warning_errno(r, "Failed to resolve symlink %s, ignoring: %m", dir);
                        continue;
                }
                // For a directory without symlinks in its path, the resolved form equals the entry
                // just added and is dropped here. strv_consume() takes the string over even when
                // it fails, so ownership is given up before the result is known.
                if (!strv_contains(expanded.get(), resolved.get()) &&
                    strv_consume(inout(expanded), TAKE_PTR(resolved)) < 0)
                        return log_oom();
        }
        *ret = TAKE_PTR(expanded);
        return 0;
}

// The path cache gets every entry that a unit or drop-in lookup may later ask about.
int path_cache_add(Set **path_cache, const char *dir, const char *name) {
        OwnedStr p{path_join(dir, name)};
        if (!p)
                return log_oom();
        // The set is created on first use and takes the string over in each case: newly added,
        // already present or failed. Nothing is left to free here.
        int r = set_ensure_consume(path_cache, &path_hash_ops_free, TAKE_PTR(p));
        return r < 0 ? log_oom() : 0;
}

// Whether a non-unit entry belongs in the path cache: a unit directory, or a link to a directory
// under such a name. A relative link text is taken from the directory holding the link.
bool is_unit_directory_entry(int dir_fd, const char *dir, const struct dirent *de) {
        if (!directory_name_is_valid(de->d_name))
                return false;
        if (de->d_type == DT_DIR)
                return true;
        if (de->d_type != DT_LNK)
                return false;

        OwnedStr target;
        if (int r = readlinkat_malloc(dir_fd, de->d_name, target.put()); r < 0) {
                log_warning_errno(r, "Failed to read symlink %s/%s, ignoring: %m", dir, de->d_name);
                return false;
        }
        // Only a positive answer counts, so a dangling link or a failed check leaves the entry
        // out. If the link text is absolute, dir_fd plays no part in the lookup.
        return is_dir_at(dir_fd, target.get(), true) > 0;
}

// Scans one search directory into the maps. Returns 0, or an error that ends the build.
int scan_directory(const char *root_dir, char *const *expanded, const char *dir, Hashmap **ids, Set **path_cache) {
        OwnedDir d{opendir(dir)};
        if (!d) {
                // A search directory that does not exist is normal. Other failures are logged, and
                // 0 is still returned so that the remaining directories get scanned.
                if (errno != ENOENT)
                        log_warning_errno(errno, "Failed to open \"%s\", ignoring: %m", dir);
                return 0;
        }

        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                bool unit_entry = false;
                // Only regular files and links can be units; a directory called "foo.service" is
                // not one. Without a path cache, entries that are not units are dropped before the
                // costlier check that may have to read a link.
                if (IN_SET(de->d_type, DT_REG, DT_LNK) && unit_name_is_valid(de->d_name, UNIT_NAME_ANY))
                        unit_entry = true;
                else if (!path_cache || !is_unit_directory_entry(dirfd(d.get()), dir, de))
                        continue;

                if (path_cache)
                        if (int r = path_cache_add(path_cache, dir, de->d_name); r < 0)
                                return r;
                // The first directory that supplies a name wins, yet a shadowed file has already
                // gone into the path cache. A link rejected below leaves no key behind, so the
                // same name in a later directory can still provide the unit.
                if (!unit_entry || hashmap_contains(*ids, de->d_name))
                        continue;

                OwnedStr dst;
                if (de->d_type == DT_LNK) {
                        // With false, an alias yields the bare name of its target and a linked
                        // file yields the link's own path, which are the two kinds of value
                        // unit_ids_map_get() tells apart. The expanded list is passed so that
                        // targets reached through a symlinked directory are recognised too.
                        int r = unit_file_resolve_symlink(root_dir, expanded, dir, dirfd(d.get()), de->d_name, false,
                                                          dst.put());
                        if (r == -ENOMEM)
                                return r;
                        // A bad link costs only that one entry; running out of memory is what ends
                        // the scan.
                        if (r < 0)
                                continue;
                } else {
                        dst.reset(path_join(dir, de->d_name));
                        if (!dst)
                                return log_oom();
                        log_debug("%s: normal unit file: %s", __func__, dst.get());
                }

                OwnedStr key{strdup(de->d_name)};
                if (!key)
                        return log_oom();
                // Key and value stay owned here until the insertion has succeeded and are released
                // only after it. On failure both are freed on return, and the map holds no pointer
                // to them.
                int r = hashmap_ensure_put(ids, &string_hash_ops_free_free, key.get(), dst.get());
                if (r < 0)
                        return log_warning_errno(r, "Failed to add entry to hashmap (%s%s%s): %m", de->d_name,
                                                 special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), dst.get());
                TAKE_PTR(key);
                TAKE_PTR(dst);
        }
        // A read error ends the loop just as the end of the directory does, so it can only be told
        // apart afterwards. The entries gathered up to then stay in the maps.
        if (entries.error() < 0)
                log_warning_errno(entries.error(), "Failed to read \"%s\", ignoring: %m", dir);
        return 0;
}

// Gathers, for every name that leads to a usable fragment, the unit's own name → all its names.
int build_names_map(const char *root_dir, Hashmap *ids, Hashmap **names) {
        for (auto [key, value] : hashmap_entries<const char *, const char *>(ids)) {
                (void) value;
                const char *fragment;
                // A dangling or endless alias gets no entry among the names, but its key stays in
                // the ids map, where a later lookup reports the error.
                if (unit_ids_map_get(ids, key, &fragment) < 0)
                        continue;

                // The fragment carries the root; the test takes paths inside it.
                const char *inside = fragment;
                // With root /img, the fragment /img/etc/systemd/system/a.service becomes
                // etc/systemd/system/a.service. Left as it is, the root would be applied twice.
                if (!empty_or_root(root_dir)) {
                        const char *below = path_startswith(fragment, root_dir);
                        if (below)
                                inside = below;
                }
                // Zero means a file with content. An empty file, a link to /dev/null and a failed
                // check are all skipped; such a unit gets no list of names, though its fragment
                // can still be found through the ids map.
                if (null_or_empty_path_with_root(inside, root_dir) != 0)
                        continue;

                // The unit's own name is the file name at the end of the chain. If a.service is an
                // alias of b.service, both keys reach the same file, and the list under b.service
                // gets b.service and a.service.
                OwnedStr name;
                if (int r = path_extract_filename(fragment, name.put()); r == -ENOMEM)
                        return log_oom();
                else if (r < 0)
                        continue;

                if (unit_name_is_valid(name.get(), UNIT_NAME_TEMPLATE) && unit_name_is_valid(key, UNIT_NAME_INSTANCE)) {
                        OwnedStr instance;
                        if (int r = unit_name_to_instance(key, instance.put()); r < 0)
                                return log_error_errno(r, "Failed to extract instance part from %s: %m", key);
                        OwnedStr full;
                        if (int r = unit_name_replace_instance_full(name.get(), instance.get(), false, full.put());
                            r < 0) {
                                log_debug_errno(r, "Failed to build alias name (%s + %s), ignoring: %m", name.get(),
                                                instance.get());
                                continue;
                        }
                        name = std::move(full);
                }

                if (int r = _string_strv_hashmap_put(names, name.get(), key); r < 0)
                        return log_warning_errno(r, "Failed to add entry to hashmap (%s%s%s): %m", name.get(),
                                                 special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), key);
        }
        return 0;
}

[[maybe_unused]] int build_maps(const char *root_dir, char *const *search_path, Hashmap **ret_ids, Hashmap **ret_names,
                                Set **ret_path_cache) {
        OwnedStrv expanded;
        if (int r = expand_search_path(search_path, expanded.put()); r < 0)
                return r;

        OwnedHashmap ids;
        OwnedSet path_cache;
        // The expanded list serves twice: as the directories to scan and as the prefixes that make
        // a link target an alias.
        for (const char *dir : strv_range(expanded.get()))
                if (int r = scan_directory(root_dir, expanded.get(), dir, inout(ids),
                                           ret_path_cache ? inout(path_cache) : nullptr);
                    r < 0)
                        return r;

        // This needs the complete ids map, since an alias found in one directory may lead to a
        // file in a later one.
        OwnedHashmap names;
        if (int r = build_names_map(root_dir, ids.get(), inout(names)); r < 0)
                return r;

        // The old maps are freed only after both new ones are complete. Fragment paths borrowed
        // from the old ids map through unit_file_find_fragment() end here, so a caller must not
        // keep them across a rebuild. The arguments are read as well as written and must hold null
        // or a valid map.
        hashmap_free(*ret_ids);
        *ret_ids = TAKE_PTR(ids);
        hashmap_free(*ret_names);
        *ret_names = TAKE_PTR(names);
        if (ret_path_cache) {
                set_free(*ret_path_cache);
                *ret_path_cache = TAKE_PTR(path_cache);
        }
        return 1;
}

// Adds one candidate name of a unit. For an instance, a template name stands for the instance of
// that template, unless that instance has a file of its own and is thus another unit.
int add_name(Hashmap *unit_ids_map, const char *unit_name, const char *fragment_basename, UnitNameFlags name_type,
             const char *instance, Set **names, const char *candidate) {
        // Declared outside the block because candidate may point into it until the name has been
        // added at the end.
        OwnedStr inst;
        if (name_type == UNIT_NAME_INSTANCE && unit_name_is_valid(candidate, UNIT_NAME_TEMPLATE)) {
                if (int r = unit_name_replace_instance_full(candidate, instance, false, inst.put()); r < 0)
                        return log_debug_errno(r, "Cannot build instance name %s + %s: %m", candidate, instance);

                const char *inst_fragment = nullptr;
                // -ENOENT and -ENXIO only say that the instance has no file, in which case the
                // name can still belong to this unit.
                int r = unit_ids_map_get(unit_ids_map, inst.get(), &inst_fragment);
                if (r < 0 && !IN_SET(r, -ENOENT, -ENXIO))
                        return log_debug_errno(r, "Cannot find instance fragment %s: %m", inst.get());
                if (inst_fragment) {
                        const char *b = last_path_component(inst_fragment);
                        if (!fragment_basename || !streq(b, fragment_basename)) {
                                log_debug("Instance %s has fragment %s and is not an alias of %s.", inst.get(),
                                          inst_fragment, unit_name);
                                return 0;
                        }
                }
                candidate = inst.get();
        }

        int r = set_put_strdup(names, candidate);
        if (r < 0)
                return r;
        // A result of 0 means the name was already in the set, so a name met in both passes of
        // unit_file_find_fragment() is logged once.
        if (r > 0 && !streq(unit_name, candidate))
                log_debug("Unit %s has alias %s.", unit_name, candidate);
        return 0;
}

// Adds the names of the unit known as name to names.
int add_names(Hashmap *unit_ids_map, Hashmap *unit_name_map, const char *unit_name, const char *fragment_basename,
              UnitNameFlags name_type, const char *instance, Set **names, const char *name) {
        // A template's own name is not added directly. It comes from the alias list, because
        // build_names_map() files a template with a usable fragment under its own name too.
        if (name_type != UNIT_NAME_TEMPLATE)
                if (int r = add_name(unit_ids_map, unit_name, fragment_basename, name_type, instance, names, name);
                    r < 0)
                        return r;

        char **aliases = static_cast<char **>(hashmap_get(unit_name_map, name));
        for (const char *alias : strv_range(aliases))
                if (int r = add_name(unit_ids_map, unit_name, fragment_basename, name_type, instance, names, alias);
                    r < 0)
                        return r;
        return 0;
}

} // namespace

int unit_symlink_name_compatible(const char *symlink, const char *target, bool instance_propagation) {
        // Equal template names are held back here because their answer depends on
        // instance_propagation, which is looked at last.
        if (streq(symlink, target) && !unit_name_is_valid(symlink, UNIT_NAME_TEMPLATE))
                return 1;

        OwnedStr t;
        int r = unit_name_template(symlink, t.put());
        if (r == -EINVAL)
                return 0; // not a template or instance: only an exact match will do
        if (r < 0)
                return r;

        if (!streq(t.get(), target))
                return 0;
        // An instance may come from its template; a template link carries the template only when
        // instances are propagated through it.
        return unit_name_is_valid(symlink, UNIT_NAME_INSTANCE) || instance_propagation;
}

// Only the last components of the two paths are compared; the disk is not consulted. The order of
// the checks decides which error a link with several problems gets: the type comes first, so a
// mount unit linked to its own name yields -EINVAL and not -ELOOP.
int unit_validate_alias_symlink_or_warn(int log_level, const char *filename, const char *target) {
        OwnedStr src, dst;
        if (int r = path_extract_filename(filename, src.put()); r < 0)
                return r;
        if (int r = path_extract_filename(target, dst.put()); r < 0)
                return r;

        OwnedStr src_instance, dst_instance;
        // The result is a negative error or else the class of the name: plain, instance or
        // template. The checks below compare these classes.
        int src_type = unit_name_to_instance(src.get(), src_instance.put());
        if (src_type < 0)
                return log_full_errno(log_level, src_type, "%s: not a valid unit name \"%s\": %m", filename, src.get());

        UnitType type = unit_name_to_type(src.get());
        if (!unit_type_may_alias(type))
                return log_full_errno(log_level, SYNTHETIC_ERRNO(EINVAL),
                                      "%s: symlinks are not allowed for units of this type, rejecting.", filename);
        // Among the types that pass the alias check, only a device can fail here, for instance
        // with the link foo@.device.
        if (src_type != UNIT_NAME_PLAIN && !unit_type_may_template(type))
                return log_full_errno(log_level, SYNTHETIC_ERRNO(EINVAL),
                                      "%s: templates not allowed for %s units, rejecting.", filename,
                                      unit_type_to_string(type));

        // A link such as /etc/systemd/system/a.service → /usr/lib/systemd/system/a.service adds no
        // name. The error makes scan_directory() skip it, so the file in the later directory
        // supplies the unit. It is logged at debug level whatever log_level says.
        if (streq(src.get(), dst.get()))
                return log_debug_errno(SYNTHETIC_ERRNO(ELOOP), "%s: unit self-alias: %s → %s, ignoring.", filename,
                                       src.get(), dst.get());

        int dst_type = unit_name_to_instance(dst.get(), dst_instance.put());
        // -EINVAL is kept for problems with the link's own name or type, so a target with an
        // unusable name is turned into -EXDEV.
        if (dst_type == -EINVAL) {
                log_full_errno(log_level, dst_type, "%s points to \"%s\" which is not a valid unit name: %m", filename,
                               dst.get());
                return -EXDEV;
        }
        if (dst_type < 0)
                return dst_type;

        if (src_type == UNIT_NAME_INSTANCE && dst_type == UNIT_NAME_INSTANCE) {
                if (!streq(src_instance.get(), dst_instance.get()))
                        return log_full_errno(log_level, SYNTHETIC_ERRNO(EXDEV),
                                              "%s: unit symlink target \"%s\" instance name doesn't match, rejecting.",
                                              filename, dst.get());
        } else if (src_type != dst_type && !(src_type == UNIT_NAME_INSTANCE && dst_type == UNIT_NAME_TEMPLATE))
                return log_full_errno(log_level, SYNTHETIC_ERRNO(EXDEV),
                                      "%s: symlink target name type \"%s\" does not match source, rejecting.", filename,
                                      dst.get());

        if (unit_name_to_type(dst.get()) != type)
                return log_full_errno(log_level, SYNTHETIC_ERRNO(EXDEV),
                                      "%s: symlink target \"%s\" has incompatible suffix, rejecting.", filename,
                                      dst.get());
        return 0;
}

// The link text is made an absolute path, resolved below root_dir and then classed by location
// alone: below a directory of search_path it is an alias and must pass the name check, anywhere
// else it is a linked unit file. *ret_destination is written only on success and then belongs to
// the caller.
int unit_file_resolve_symlink(const char *root_dir, char *const *search_path, const char *dir, int dirfd,
                              const char *filename, bool resolve_destination_target, char **ret_destination) {
        assert_se(filename);
        assert_se(ret_destination);
        assert_se(dirfd >= 0 || dirfd == AT_FDCWD);

        // Without a directory, filename is the link's absolute path.
        OwnedStr split_dir, split_name;
        if (!dir) {
                assert_se(path_is_absolute(filename));
                int r = path_extract_directory(filename, split_dir.put());
                if (r < 0)
                        return r;
                r = path_extract_filename(filename, split_name.put());
                if (r < 0)
                        return r;
                // path_extract_filename() reports a trailing slash by returning O_DIRECTORY, which
                // is not an error code and needs its own test.
                if (r == O_DIRECTORY)
                        return log_warning_errno(SYNTHETIC_ERRNO(EISDIR),
                                                 "Unexpected path to a directory \"%s\", refusing.", filename);
        }

        OwnedStr target;
        if (int r = readlinkat_malloc(dirfd, filename, target.put()); r < 0)
                return log_warning_errno(r, "Failed to read symlink %s%s%s: %m", strempty(dir), dir ? "/" : "",
                                         filename);
        // The parts replace the arguments only after the link has been read, because that read
        // needs the full absolute path; dirfd has no effect on it.
        if (!dir) {
                dir = split_dir.get();
                filename = split_name.get();
        }

        OwnedStr joined;
        // Link text is written from the point of view of the root: with root_dir /img, a target
        // /usr/lib/a.service means /img/usr/lib/a.service. Relative text is joined to dir, which
        // already carries the root.
        if (!path_is_absolute(target.get()))
                joined.reset(path_join(dir, target.get()));
        else if (root_dir)
                joined.reset(path_join(root_dir, target.get()));
        else
                joined = std::move(target);
        if (!joined)
                return -ENOMEM;

        OwnedStr simplified;
        // CHASE_NONEXISTENT lets a link be classed even when its target is missing.
        // CHASE_NOFOLLOW_LAST stops at the next link: with a.service → b.service → c.service,
        // a.service resolves to b.service, and unit_ids_map_get() walks the rest.
        int r = chase(joined.get(), root_dir, CHASE_NONEXISTENT | CHASE_NOFOLLOW_LAST, simplified.put(), nullptr);
        if (r < 0)
                return log_warning_errno(r, "Failed to resolve symlink %s/%s pointing to %s: %m", dir, filename,
                                         joined.get());

        OwnedStr dst;
        // tail is what remains below the matching directory: "b.service" for a direct entry,
        // "sub/b.service" for one deeper down, which is accepted with a warning.
        const char *tail = path_startswith_strv(simplified.get(), search_path);
        if (tail) {
                if (r = unit_validate_alias_symlink_or_warn(LOG_NOTICE, filename, simplified.get()); r < 0)
                        return r;
                if (strchr(tail, '/'))
                        log_warning("Suspicious symlink %s/%s %s %s, treating as alias.", dir, filename,
                                    special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), simplified.get());
                if (resolve_destination_target)
                        dst = std::move(simplified);
                else if (r = path_extract_filename(simplified.get(), dst.put()); r < 0)
                        return r;
                *ret_destination = TAKE_PTR(dst);
                return 0;
        }

        log_debug("Linked unit file: %s/%s %s %s", dir, filename, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                  simplified.get());
        if (resolve_destination_target)
                dst = std::move(simplified);
        else {
                // A linked file keeps the name of its link: /etc/systemd/system/a.service →
                // /opt/b.service remains a.service. A link to /dev/null ends up here too, since
                // its target lies in no search directory, and build_names_map() sorts it out
                // later.
                dst.reset(path_join(dir, filename));
                if (!dst)
                        return -ENOMEM;
        }
        *ret_destination = TAKE_PTR(dst);
        return 1;
}

bool lookup_paths_timestamp_hash_same(const LookupPaths *lp, uint64_t timestamp_hash, uint64_t *ret_new_hash) {
        assert_se(lp);

        // The manager writes these itself and knows when they change.
        const char *const excluded[] = {lp->generator, lp->generator_early,    lp->generator_late,
                                        lp->transient, lp->persistent_control, lp->runtime_control};
        // The fresh hash is handed out even when it differs, so that unit_file_build_name_map()
        // can store the value that was taken before its scan.
        uint64_t h = hash_directory_times(lp->search_path, excluded, ELEMENTSOF(excluded));
        if (ret_new_hash)
                *ret_new_hash = h;
        if (h == timestamp_hash)
                return true;
        log_debug("Modification times have changed, need to update cache.");
        return false;
}

int unit_file_build_name_map(const LookupPaths *lp, uint64_t *cache_timestamp_hash, Hashmap **unit_ids_map,
                             Hashmap **unit_names_map, Set **path_cache) {
        assert_se(lp);
        assert_se(unit_ids_map);
        assert_se(unit_names_map);

        uint64_t new_hash = 0;
        // The hash is taken before the scan. If a directory changes during the scan, the next call
        // sees a different hash and builds again; hashing afterwards could hide such a change.
        if (cache_timestamp_hash && lookup_paths_timestamp_hash_same(lp, *cache_timestamp_hash, &new_hash))
                return 0;

        int r = build_maps(lp->root_dir, lp->search_path, unit_ids_map, unit_names_map, path_cache);
        if (r < 0)
                return r;
        // Stored only after a successful build, so a failed one is tried again at the next call.
        // Without a hash to compare, each call rebuilds.
        if (cache_timestamp_hash)
                *cache_timestamp_hash = new_hash;
        return r;
}

int unit_file_remove_from_name_map(const LookupPaths *lp, uint64_t *cache_timestamp_hash, Hashmap **unit_ids_map,
                                   Hashmap **unit_names_map, Set **path_cache, const char *path) {
        assert_se(path);

        int r = unit_file_build_name_map(lp, cache_timestamp_hash, unit_ids_map, unit_names_map, path_cache);
        // A result of 1 means that the directories were just scanned anew, so the maps already
        // reflect the disk and no entry has to be taken out by hand. Removal by hand matters for
        // directories left out of the hash, where a deleted file does not show as a change.
        if (r != 0)
                return r;

        OwnedStr name;
        r = path_extract_filename(path, name.put());
        if (r < 0)
                return log_warning_errno(r, "Failed to extract file name from '%s': %m", path);

        void *key = nullptr;
        // The map owns both strings, and taking an entry out hands both back, so value and key are
        // freed separately. If the name is absent, both are null and nothing happens.
        free(hashmap_remove2(*unit_ids_map, name.get(), &key));
        free(key);
        // Only the unit's own name leaves its list. Aliases of it stay in the ids map and then
        // generally end in -ENXIO when followed.
        string_strv_hashmap_remove(*unit_names_map, name.get(), name.get());
        if (path_cache && *path_cache)
                free(set_remove(*path_cache, path));
        return 0;
}

int unit_file_find_fragment(Hashmap *unit_ids_map, Hashmap *unit_name_map, const char *unit_name,
                            const char **ret_fragment_path, Set **ret_names) {
        assert_se(unit_name);
        assert_se(ret_fragment_path);

        OwnedStr instance;
        int r = unit_name_to_instance(unit_name, instance.put());
        if (r < 0)
                return r;
        UnitNameFlags name_type = UnitNameFlags(r);

        OwnedSet names;
        // The fragment is not known yet in this first pass, so null is passed for its name. It
        // collects the unit's own name and the aliases filed directly under it.
        if (ret_names)
                if (r = add_names(unit_ids_map, unit_name_map, unit_name, nullptr, name_type, instance.get(),
                                  inout(names), unit_name);
                    r < 0)
                        return r;

        const char *fragment = nullptr;
        r = unit_ids_map_get(unit_ids_map, unit_name, &fragment);
        // Having no file is no error for the caller: the function then returns 0 with a null
        // fragment. Only problems such as an endless chain end the lookup.
        if (r < 0 && !IN_SET(r, -ENOENT, -ENXIO))
                return log_debug_errno(r, "Cannot load unit %s: %m", unit_name);

        if (!fragment && name_type == UNIT_NAME_INSTANCE) {
                OwnedStr t;
                if (r = unit_name_template(unit_name, t.put()); r < 0)
                        return log_debug_errno(r, "Failed to determine template name: %m");
                r = unit_ids_map_get(unit_ids_map, t.get(), &fragment);
                if (r < 0 && !IN_SET(r, -ENOENT, -ENXIO))
                        return log_debug_errno(r, "Cannot load template %s: %m", t.get());
        }

        if (fragment && ret_names) {
                const char *fragment_basename = last_path_component(fragment);
                if (!streq(fragment_basename, unit_name))
                        if (r = add_names(unit_ids_map, unit_name_map, unit_name, fragment_basename, name_type,
                                          instance.get(), inout(names), fragment_basename);
                            r < 0)
                                return r;
        }

        *ret_fragment_path = fragment;
        if (ret_names)
                *ret_names = TAKE_PTR(names);
        return 0;
}

const char *runlevel_to_target(const char *word) {
        // Words are compared whole and with regard to case, which is why both "s" and "S" are
        // listed.
        static const struct {
                const char *word;
                const char *target;
        } table[] =
                {
                        {"emergency", SPECIAL_EMERGENCY_TARGET},
                        {"-b", SPECIAL_EMERGENCY_TARGET},
                        {"rescue", SPECIAL_RESCUE_TARGET},
                        {"single", SPECIAL_RESCUE_TARGET},
                        {"-s", SPECIAL_RESCUE_TARGET},
                        {"s", SPECIAL_RESCUE_TARGET},
                        {"S", SPECIAL_RESCUE_TARGET},
                        {"1", SPECIAL_RESCUE_TARGET},
                        {"2", SPECIAL_MULTI_USER_TARGET},
                        {"3", SPECIAL_MULTI_USER_TARGET},
                        {"4", SPECIAL_MULTI_USER_TARGET},
                        {"5", SPECIAL_GRAPHICAL_TARGET},
                },
          initrd_table[] = {
                  {"emergency", SPECIAL_EMERGENCY_TARGET},
                  {"rescue", SPECIAL_RESCUE_TARGET},
          };

        if (!word)
                return nullptr;

        // In the initrd only words with the prefix count: "rd.rescue" is cut to "rescue" and
        // found, while plain "rescue" and "rd.3" give null. Outside the initrd the prefix is not
        // removed, so "rd.rescue" matches nothing.
        if (in_initrd()) {
                word = startswith(word, "rd.");
                if (!word)
                        return nullptr;
                for (const auto &e : initrd_table)
                        if (streq(word, e.word))
                                return e.target;
                return nullptr;
        }

        for (const auto &e : table)
                if (streq(word, e.word))
                        return e.target;
        return nullptr;
}
