// Helpers of generator programs.
#include "generator.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc-util.h"
#include "argv-util.h"
#include "cgroup-util.h"
#include "dropin.h"
#include "escape.h"
#include "fd-util.h"
#include "fileio.h"
#include "find-executable.h"
#include "fstab-util.h"
#include "initrd-util.h"
#include "log.h"
#include "mkdir.h"
#include "mountpoint-util.h"
#include "owned.h"
#include "parse-util.h"
#include "path-util.h"
#include "special.h"
#include "string-util.h"
#include "time-format.h"
#include "tmpfile-util.h"
#include "unit-name.h"

namespace {

// The fallback keeps a NULL pointer away from the "%s" in the header lines of the generated files.
const char *program_name(void) {
        return program_invocation_short_name ?: "";
}

// A value as one word of a command line in a unit file: in double quotes with C escapes, "%"
// doubled. Values with control characters are refused: read through the mount table or a set-up
// table they may hold a decoded newline, and none of them is meant to carry one.
int exec_word(const char *value, char **ret) {
        // This test comes before the escaping, which would turn a newline into "\n" and so hide it
        // from the check.
        if (string_has_cc(value, nullptr))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Value contains control characters, refusing: %s",
                                       value);
        // Specifiers are expanded by the service manager when it loads the unit, so "%" is doubled
        // to come out as itself. For example, a"b%c turns into a"b%%c here and is written as
        // "a\"b%%c" in the end.
        OwnedStr doubled{strreplace(value, "%", "%%")};
        if (!doubled)
                return log_oom();
        OwnedStr esc{cescape(doubled.get())};
        if (!esc)
                return log_oom();
        // The quotes are added after the escaping, so they are the only bare ones and the value
        // stays one word even when it is empty or has spaces.
        char *s = strjoin("\"", esc.get(), "\"");
        if (!s)
                return log_oom();
        *ret = s;
        return 0;
}

// Check for values that go into a unit file outside a quoted word, such as a description or
// comment, where a newline would begin a new line of the unit. NULL passes.
int refuse_cc(const char *value) {
        if (value && string_has_cc(value, nullptr))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Value contains control characters, refusing: %s",
                                       value);
        return 0;
}

int unit_name_with_instance(const char *name, const char *instance, char **ret) {
        if (!instance)
                return (*ret = strdup(name)) ? 0 : log_oom();
        int r = unit_name_replace_instance_full(name, instance, false, ret);
        if (r < 0)
                return log_error_errno(r, "Failed to instantiate '%s' for '%s': %m", name, instance);
        return 0;
}

int write_unit_file(const char *dir, const char *unit, const char *text) {
        OwnedFile f;
        if (int r = generator_open_unit_file(dir, nullptr, unit, f.put()); r < 0)
                return r;
        // The text is complete by now and is written with fputs(), so specifiers such as "%i" in
        // it are not taken for a format.
        fputs(text, f.get());
        // Write errors may show up only when the buffer is flushed, so success is reported after
        // this check and not after fputs().
        if (int r = fflush_and_check(f.get()); r < 0)
                return log_error_errno(r, "Failed to write unit %s: %m", unit);
        return 0;
}

// The ".mount" unit of where, and the escaped where as instance (NULL for the root).
int mount_unit_and_instance(const char *where, bool root_has_no_instance, char **ret_unit, char **ret_instance) {
        // For "/home/data" the results are "home-data.mount" and "home-data". Both are built in
        // locals and handed over together, so the outputs stay untouched when the second step
        // fails.
        OwnedStr unit, instance;
        if (int r = unit_name_from_path(where, ".mount", unit.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path '%s': %m", where);
        if (!(root_has_no_instance && (isempty(where) || path_equal(where, "/"))))
                if (int r = unit_name_path_escape(where, instance.put()); r < 0)
                        return log_error_errno(r, "Failed to escape path '%s': %m", where);
        *ret_unit = TAKE_PTR(unit);
        *ret_instance = TAKE_PTR(instance);
        return 0;
}

// quotaon, growfs, pcrfs: the mount unit of where wants the service, ordered before target.
int hook_up_mount_service(const char *dir, const char *where, const char *target, const char *root_unit,
                          const char *template_unit) {
        // The root has a plain service of its own instead of an instance of the template, which is
        // why the instance stays NULL for it and the unit name is then used as it is.
        bool root = isempty(where) || path_equal(where, "/");
        OwnedStr mount, instance;
        if (int r = mount_unit_and_instance(where, true, mount.put(), instance.put()); r < 0)
                return r;
        const char *unit = root ? root_unit : template_unit;
        // The ordering is optional: with a NULL target the service is only pulled in by the mount
        // unit.
        if (target)
                if (int r = generator_add_ordering(dir, target, unit, instance.get()); r < 0)
                        return r;
        // The link points to the installed template, while the instance goes into the name of the
        // link. generator_add_symlink_full() does that split.
        OwnedStr src{strjoin("/usr/lib/vexmora/system/", unit)};
        if (!src)
                return log_oom();
        return generator_add_symlink_full(dir, mount.get(), "wants", src.get(), instance.get());
}

// "/dev/sda1" becomes "dev-sda1.device". The argument has to be a path, because tags such as
// "LABEL=" are not resolved here.
int device_unit(const char *what, char **ret) {
        int r = unit_name_from_path(what, ".device", ret);
        if (r < 0)
                return log_error_errno(r, "Failed to convert device \"%s\" to unit name: %m", what);
        return 0;
}

// Resolves a tag to its path first and then insists on a device path. The mkfs and mkswap set-ups
// start with this, so a source that is no device is refused before any unit is written.
int hevo_node_device(const char *what, char **ret) {
        OwnedStr node{fstab_node_to_hevo_node(what)};
        if (!node)
                return log_oom();
        if (!is_device_path(node.get()))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Cannot format something that is not a device node: %s",
                                       node.get());
        *ret = TAKE_PTR(node);
        return 0;
}

// Cached answer of generator_soft_rebooted(): -1 until the environment has been read, then 0 or 1.
int soft_rebooted = -1;

} // namespace

int generator_open_unit_file_full(const char *dir, const char *source, const char *name, FILE **ret_file,
                                  char **ret_final_path, char **ret_temp_path) {
        OwnedFile f;
        OwnedStr final_path, temp_path;

        // In this mode name is not used and may be NULL. The file gets a temporary name in dir,
        // and giving it its final name is left to the caller, who receives the path.
        if (ret_temp_path) {
                if (int r = fopen_temporary_child_at(AT_FDCWD, dir, f.put(), temp_path.put()); r < 0)
                        return log_error_errno(r, "Failed to create temporary unit file in '%s': %m", dir);
                (void) fchmod(fileno(f.get()), 0644);
        } else {
                // Without a temporary file the name is the only way to a path, so it must be
                // given.
                assert_se(name);
                final_path = OwnedStr{path_join(dir, name)};
                if (!final_path)
                        return log_oom();
                // "x" makes the creation fail if the file exists, so one generated unit cannot
                // silently replace another. "e" keeps the descriptor from being inherited by
                // executed programs.
                f = OwnedFile{fopen(final_path.get(), "wxe")};
                if (!f) {
                        // An existing file most likely comes from two entries for the same unit in
                        // the configuration, so the message names the source when it is known. The
                        // error is -EEXIST either way.
                        if (errno == EEXIST && source)
                                return log_error_errno(SYNTHETIC_ERRNO(EEXIST),
                                                       "Failed to create unit file '%s', as it already exists. "
                                                       "Duplicate entry in '%s'?",
                                                       final_path.get(), source);
                        return log_error_errno(errno, "Failed to create unit file '%s': %m", final_path.get());
                }
        }

        // The header is only buffered here. The caller owns the stream afterwards, and has to
        // flush and check it to learn of write errors.
        fprintf(f.get(), "# Automatically generated by %s\n\n", program_name());

        *ret_file = TAKE_PTR(f);
        if (ret_temp_path)
                *ret_temp_path = TAKE_PTR(temp_path);
        // A final path exists only without a temporary file, so a caller asking for both gets NULL
        // for this one.
        if (ret_final_path)
                *ret_final_path = ret_temp_path ? nullptr : TAKE_PTR(final_path);
        return 0;
}

int generator_add_symlink_full(const char *dir, const char *dst, const char *dep_type, const char *src,
                               const char *instance) {
        OwnedStr dn, fn;
        int r = path_extract_directory(src, dn.put());
        // -EDESTADDRREQ means that src is a bare file name. dn then stays NULL, and the link
        // target is made relative below.
        if (r < 0 && r != -EDESTADDRREQ)
                return log_error_errno(r, "Failed to extract directory name from '%s': %m", src);
        r = path_extract_filename(src, fn.put());
        if (r < 0)
                return log_error_errno(r, "Failed to extract file name from '%s': %m", src);
        // The file name helper reports O_DIRECTORY for a path with a trailing slash, which cannot
        // name a unit file.
        if (r == O_DIRECTORY)
                return log_error_errno(SYNTHETIC_ERRNO(EISDIR),
                                       "Expected path to regular file name, but got '%s', refusing.", src);

        OwnedStr link_name;
        // Only the name of the link carries the instance. The target keeps the template's name,
        // since that is the file that exists.
        if (r = unit_name_with_instance(fn.get(), instance, link_name.put()); r < 0)
                return r;

        OwnedStr target, link;
        if (dep_type) {
                target = OwnedStr{path_join(dn ? dn.get() : "..", fn.get())};
                OwnedStr d{strjoin(dst, ".", dep_type)};
                if (!d)
                        return log_oom();
                link = OwnedStr{path_join(dir, d.get(), link_name.get())};
        } else {
                // Without a dependency type, dst is itself the name of the link directly in dir,
                // so a bare src needs no ".." and link_name is not used.
                target = OwnedStr{path_join(dn.get() ?: "", fn.get())};
                link = OwnedStr{path_join(dir, dst)};
        }
        if (!target || !link)
                return log_oom();

        (void) mkdirat_parents_label(AT_FDCWD, link.get(), 0755);
        // An existing link is accepted, so several entries can ask for the same dependency. What
        // that link points to is not checked. Failure to make the parent directory surfaces here
        // too.
        if (symlink(target.get(), link.get()) < 0 && errno != EEXIST)
                return log_error_errno(errno, "Failed to create symlink \"%s\": %m", link.get());
        return 0;
}

// Makes src start after dst by a drop-in for src, without pulling dst in. The caller needs a
// separate symlink for that.
int generator_add_ordering(const char *dir, const char *src, const char *dst, const char *instance) {
        OwnedStr instantiated;
        if (int r = unit_name_with_instance(dst, instance, instantiated.put()); r < 0)
                return r;

        // The name of the other unit is part of the file name, so src can collect one such drop-in
        // for each unit it waits for.
        OwnedStr p{strjoin(dir, "/", src, ".d/50-order-", instantiated.get(), ".conf")};
        if (!p)
                return log_oom();
        (void) mkdirat_parents_label(AT_FDCWD, p.get(), 0755);

        // Creation is exclusive, so a given pair of units can be ordered once per output
        // directory. A repeated call fails with -EEXIST.
        OwnedFile f{fopen(p.get(), "wxe")};
        if (!f)
                return log_error_errno(errno, "Failed to create '%s': %m", p.get());
        fprintf(f.get(), "# Automatically generated by %s\n\n[Unit]\n%s=%s\n", program_name(), "After",
                instantiated.get());
        if (int r = fflush_and_check(f.get()); r < 0)
                return log_error_errno(r, "Failed to write drop-in '%s': %m", p.get());
        return 0;
}

int generator_enable_remount_fs_service(const char *dir) {
        return generator_add_symlink_full(dir, SPECIAL_LOCAL_FS_TARGET, "wants",
                                          "/usr/lib/vexmora/system/vexmora-remount-fs.service", nullptr);
}

int write_fsck_sysroot_service(const char *unit, const char *dir, const char *what, const char *extra_after) {
        // The device goes into the description as well as the command line, so it is checked
        // before anything else is done with it.
        if (int r = refuse_cc(what); r < 0)
                return r;
        OwnedStr device, desc, arg;
        if (int r = device_unit(what, device.put()); r < 0)
                return r;
        // The description is no quoted word: doubling "%" is enough there, while the command line
        // takes the form from exec_word().
        if (!(desc = OwnedStr{strreplace(what, "%", "%%")}))
                return log_oom();
        if (int r = exec_word(what, arg.put()); r < 0)
                return r;

        OwnedFile f;
        if (int r = generator_open_unit_file(dir, nullptr, unit, f.put()); r < 0)
                return r;
        // The numbered arguments let the device unit appear twice, in BindsTo= and After=. With
        // extra_after set, a space separates it from local-fs-pre.target; when it is NULL or
        // empty, both it and the space vanish and the line begins with local-fs-pre.target.
        fprintf(f.get(),
                "[Unit]\n"
                "Description=File System Check on %1$s\n"
                "Documentation=man:%2$s(8)\n"
                "\n"
                "DefaultDependencies=no\n"
                "BindsTo=%3$s\n"
                "Conflicts=shutdown.target\n"
                "After=%4$s%5$slocal-fs-pre.target %3$s\n"
                "Before=shutdown.target\n"
                "\n"
                "[Service]\n"
                "Type=oneshot\n"
                "RemainAfterExit=yes\n"
                "ExecStart=/usr/lib/vexmora/vexmora-fsck %6$s\n"
                "TimeoutSec=infinity\n",
                desc.get(), unit, device.get(), strempty(extra_after), isempty(extra_after) ? "" : " ", arg.get());
        if (int r = fflush_and_check(f.get()); r < 0)
                return log_error_errno(r, "Failed to write unit %s: %m", unit);
        return 0;
}

// Writes the dependencies of a mount on its file system check into the open unit file f, and
// creates the check service or link in dir where needed. A check that cannot apply is no error: it
// returns 0 and adds nothing.
int generator_write_fsck_deps(FILE *f, const char *dir, const char *what, const char *where, const char *fstype) {
        if (in_initrd() && (path_equal(where, "/") || path_equal(where, "/usr"))) {
                log_debug("Skipping fsck for %s in initrd.", where);
                return 0;
        }
        if (!is_device_path(what)) {
                log_warning("Checking was requested for \"%s\", but it is not a device.", what);
                return 0;
        }

        if (!isempty(fstype) && !streq(fstype, "auto")) {
                // Only a definite "no such checker" (0) ends the function here. When the lookup
                // itself fails, the dependency is still written, so a check that was asked for is
                // not dropped because of that.
                int r = fsck_exists_for_fstype(fstype);
                if (r < 0)
                        log_warning_errno(r,
                                          "Checking was requested for %s, but couldn't detect if fsck.%s may be used, "
                                          "proceeding: %m",
                                          what, fstype);
                else if (r == 0) {
                        log_debug("Checking was requested for %s, but fsck.%s does not exist.", what, fstype);
                        return 0;
                }
        } else {
                // With no type or "auto" the specific checker is not known yet, so it only matters
                // whether there is a general fsck command.
                int r = fsck_exists();
                if (r < 0)
                        log_warning_errno(r,
                                          "Checking was requested for %s, but couldn't detect if the fsck command may "
                                          "be used, proceeding: %m",
                                          what);
                else if (r == 0) {
                        log_debug("Checking was requested for %s, but the fsck command does not exist.", what);
                        return 0;
                }
        }

        // The root file system is checked by a fixed service that local-fs.target pulls in.
        // Nothing is written to f in this case.
        if (path_equal(where, "/")) {
                OwnedStr lnk{path_join(dir, "local-fs.target.wants/vexmora-fsck-root.service")};
                if (!lnk)
                        return log_oom();
                (void) mkdirat_parents_label(AT_FDCWD, lnk.get(), 0755);
                if (symlink("/usr/lib/vexmora/system/vexmora-fsck-root.service", lnk.get()) < 0)
                        return log_error_errno(errno, "Failed to create symlink %s: %m", lnk.get());
                return 0;
        }

        OwnedStr fsck;
        const char *kind = "Requires";
        // The two file systems that the initrd prepares for the later system get services with
        // fixed names, generated here with the device filled in. Other mounts use an instance of
        // the vexmora-fsck template named after the device.
        if (in_initrd() && path_equal(where, "/sysroot")) {
                if (int r = write_fsck_sysroot_service(SPECIAL_FSCK_ROOT_SERVICE, dir, what,
                                                       SPECIAL_INITRD_ROOT_DEVICE_TARGET);
                    r < 0)
                        return r;
                fsck = OwnedStr{strdup(SPECIAL_FSCK_ROOT_SERVICE)};
        } else if (in_initrd() && path_equal(where, "/sysusr/usr")) {
                if (int r = write_fsck_sysroot_service(SPECIAL_FSCK_USR_SERVICE, dir, what, nullptr); r < 0)
                        return r;
                fsck = OwnedStr{strdup(SPECIAL_FSCK_USR_SERVICE)};
        } else {
                if (int r = unit_name_from_path_instance("vexmora-fsck", what, ".service", fsck.put()); r < 0)
                        return log_error_errno(r, "Failed to create fsck service name: %m");
                // Wants= is weaker than Requires=: if the check of /usr fails, the mount is still
                // attempted.
                if (path_equal(where, "/usr"))
                        kind = "Wants";
        }
        if (!fsck)
                return log_oom();

        // The requirement alone sets no order, so After= is needed to keep the mount from starting
        // while the check is running.
        fprintf(f, "%1$s=%2$s\nAfter=%2$s\n", kind, fsck.get());
        return 0;
}

int generator_write_device_deps(const char *dir, const char *what, const char *where, const char *opts) {
        // Extrinsic mounts are not managed like ordinary entries, so their devices get no network
        // dependencies. A NULL where skips this test.
        if (where && fstab_is_extrinsic(where, opts))
                return 0;
        // Only the match counts here, so the quick scan is used. NULL opts give 0 and the function
        // ends without a drop-in.
        int r = fstab_filter_options(opts, "_netdev\0", nullptr, nullptr, nullptr, nullptr);
        if (r < 0)
                return log_warning_errno(r, "Failed to parse fstab options: %m");
        if (r == 0)
                return 0;

        OwnedStr node{fstab_node_to_hevo_node(what)};
        if (!node)
                return log_oom();
        // A network share such as "server:/export" has no device unit to extend, so it is left
        // alone.
        if (!is_device_path(node.get()))
                return 0;

        OwnedStr unit;
        if (r = unit_name_from_path(node.get(), ".device", unit.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path \"%s\": %m", node.get());
        // The drop-in is attached to the device and not to the mount. Waiting for the device thus
        // includes waiting for the network that makes it appear.
        return write_drop_in_format(dir, unit.get(), 50, "netdev-dependencies",
                                    "# Automatically generated by %s\n\n"
                                    "[Unit]\n"
                                    "After=network-online.target network.target\n"
                                    "Wants=network-online.target\n",
                                    program_name());
}

// what goes straight into a unit name and must already be a path. A tag has to be resolved by the
// caller with fstab_node_to_hevo_node().
int generator_write_initrd_root_device_deps(const char *dir, const char *what) {
        OwnedStr unit;
        if (int r = unit_name_from_path(what, ".device", unit.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path \"%s\": %m", what);
        return write_drop_in_format(dir, SPECIAL_INITRD_ROOT_DEVICE_TARGET, 50, "root-device",
                                    "# Automatically generated by %s\n\n[Unit]\nRequires=%s\nAfter=%s", program_name(),
                                    unit.get(), unit.get());
}

int generator_write_timeouts(const char *dir, const char *what, const char *where, const char *opts,
                             char **ret_filtered) {
        OwnedStr timeout;
        // For "ro,x-vexmora.device-timeout=30s,noauto" this gives "30s" and the filtered list
        // "ro,noauto". The older spelling contains "=" in its name, so in
        // "comment=vexmora.device-timeout=30s" the value starts after the second one.
        int r = fstab_filter_options(opts, "comment=vexmora.device-timeout\0x-vexmora.device-timeout\0", nullptr,
                                     timeout.put(), nullptr, ret_filtered);
        // The outputs are untouched on this path although 0 is returned, so the caller should
        // initialise *ret_filtered beforehand.
        if (r < 0) {
                log_warning_errno(r, "Failed to parse fstab options, ignoring: %m");
                return 0;
        }
        if (r == 0)
                return 0;

        usec_t u;
        // timeout is NULL for a bare option. The parsed number serves only as a check, since the
        // text itself is written below. A bad value is dropped with a warning and the mount goes
        // on without it.
        if (!timeout || parse_sec_fix_0(timeout.get(), &u) < 0) {
                log_warning("Failed to parse timeout for %s, ignoring: %s", where, strempty(timeout.get()));
                return 0;
        }

        OwnedStr node{fstab_node_to_hevo_node(what)};
        if (!node)
                return log_oom();
        // The filtered list has already been handed out at this point, so the option is gone from
        // it even if no drop-in is written.
        if (!is_device_path(node.get())) {
                log_warning("x-vexmora.device-timeout ignored for %s", what);
                return 0;
        }
        // The options are copied into a comment line: a newline in them would start unit lines.
        if (r = refuse_cc(opts); r < 0)
                return r;

        OwnedStr unit;
        if (r = unit_name_from_path(node.get(), ".device", unit.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path: %m");
        return write_drop_in_format(dir, unit.get(), 50, "device-timeout",
                                    "# Automatically generated by %s\n# from supplied options \"%s\"\n\n"
                                    "[Unit]\nJobRunningTimeoutSec=%s",
                                    program_name(), opts, timeout.get());
}

// Adds an ordering line for a source below /dev/ to the open unit file. Tags are not resolved
// here, so "UUID=" sources add nothing.
int generator_write_blockdev_dependency(FILE *f, const char *what) {
        if (!path_startswith_full(what, "/dev/", PathPrefixFlags(0)))
                return 0;
        OwnedStr escaped;
        if (int r = unit_name_path_escape(what, escaped.put()); r < 0)
                return log_error_errno(r, "Failed to escape device node path %s: %m", what);
        // "/dev/mapper/home" gives "blockdev@dev-mapper-home.target", which is the target that the
        // cryptsetup and veritysetup units for "home" place themselves before.
        fprintf(f, "After=blockdev@%s.target\n", escaped.get());
        return 0;
}

int generator_hook_up_mkswap(const char *dir, const char *what) {
        OwnedStr node, unit, swap, arg, text;
        // Unit names, the command word and the text are all prepared before the first write, so an
        // error in any of them leaves no unit file behind.
        if (int r = hevo_node_device(what, node.put()); r < 0)
                return r;
        if (int r = unit_name_from_path_instance("vexmora-mkswap", node.get(), ".service", unit.put()); r < 0)
                return log_error_errno(r, "Failed to make unit instance name from path \"%s\": %m", node.get());
        if (int r = unit_name_from_path(what, ".swap", swap.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path \"%s\": %m", what);
        if (int r = exec_word(node.get(), arg.put()); r < 0)
                return r;

        // "%%i" and "%%f" come out of asprintf() as "%i" and "%f", for the service manager to
        // expand. The device is passed as an argument, so the "%%" that exec_word() put into it
        // stays doubled.
        if (asprintf(text.put(),
                     "[Unit]\n"
                     "Description=Make Swap on %%f\n"
                     "Documentation=man:vexmora-mkswap@.service(8)\n"
                     "\n"
                     "DefaultDependencies=no\n"
                     "BindsTo=%%i.device\n"
                     "After=%%i.device\n"
                     "Before=%s\n"
                     "Conflicts=shutdown.target\n"
                     "Before=shutdown.target\n"
                     "\n"
                     "[Service]\n"
                     "Type=oneshot\n"
                     "RemainAfterExit=yes\n"
                     "ExecStart=/usr/lib/vexmora/vexmora-makefs swap %s\n"
                     "TimeoutSec=infinity\n",
                     swap.get(), arg.get()) < 0)
                return log_oom();
        if (int r = write_unit_file(dir, unit.get(), text.get()); r < 0)
                return r;
        // unit has no directory part, so the link in the ".requires" directory points to "../" and
        // the service file just written.
        return generator_add_symlink(dir, swap.get(), "requires", unit.get());
}

// Unlike the check, which can do without a type, formatting needs a definite one: an empty type or
// "auto" is refused with -EINVAL.
int generator_hook_up_mkfs(const char *dir, const char *what, const char *where, const char *type) {
        OwnedStr node, unit, mount, arg, type_arg, fsck_unit, text;
        if (int r = hevo_node_device(what, node.put()); r < 0)
                return r;
        if (isempty(type) || streq(type, "auto"))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Cannot format partition %s, filesystem type is not specified", node.get());
        if (int r = unit_name_from_path_instance("vexmora-makefs", node.get(), ".service", unit.put()); r < 0)
                return log_error_errno(r, "Failed to make unit instance name from path \"%s\": %m", node.get());

        // The formatting has to finish before the check starts, so this choice must name the same
        // service that generator_write_fsck_deps() picks for where. The single "%i" survives
        // because the string is an argument and not part of the format.
        const char *fsck = in_initrd() && path_equal(where, "/sysroot")      ? SPECIAL_FSCK_ROOT_SERVICE
                           : in_initrd() && path_equal(where, "/sysusr/usr") ? SPECIAL_FSCK_USR_SERVICE
                                                                             : "vexmora-fsck@%i.service";
        if (int r = unit_name_from_path(where, ".mount", mount.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path \"%s\": %m", where);
        // The type is quoted like the device, as both end up as words of the same command line.
        if (int r = exec_word(type, type_arg.put()); r < 0)
                return r;
        if (int r = exec_word(node.get(), arg.put()); r < 0)
                return r;

        if (asprintf(text.put(),
                     "[Unit]\n"
                     "Description=Make File System on %%f\n"
                     "Documentation=man:vexmora-makefs@.service(8)\n"
                     "\n"
                     "DefaultDependencies=no\n"
                     "BindsTo=%%i.device\n"
                     "After=%%i.device\n"
                     "Before=%s %s\n"
                     "Conflicts=shutdown.target\n"
                     "Before=shutdown.target\n"
                     "\n"
                     "[Service]\n"
                     "Type=oneshot\n"
                     "RemainAfterExit=yes\n"
                     "ExecStart=/usr/lib/vexmora/vexmora-makefs %s %s\n"
                     "TimeoutSec=infinity\n",
                     fsck, mount.get(), type_arg.get(), arg.get()) < 0)
                return log_oom();
        if (int r = write_unit_file(dir, unit.get(), text.get()); r < 0)
                return r;
        // The mount requires the service, so a failed formatting keeps the file system from being
        // mounted. The order between the two comes from Before= in the service.
        return generator_add_symlink(dir, mount.get(), "requires", unit.get());
}

// Returns 1 when the check was hooked up, 0 when the file system keeps its quotas itself, and a
// negative error otherwise. -EOPNOTSUPP, for an unknown or unsuitable type, is logged as a warning
// only.
int generator_hook_up_quotacheck(const char *dir, const char *what, const char *where, const char *target,
                                 const char *fstype) {
        if (isempty(fstype) || streq(fstype, "auto"))
                return log_warning_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                         "Couldn't determine filesystem type for %s, quota cannot be activated", what);
        if (fstype_has_internal_quota(fstype)) {
                log_debug("%s handles quotas internally, skipping quotacheck/quotaon setup for %s", fstype, what);
                return 0;
        }
        if (!fstype_needs_quota(fstype))
                return log_warning_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                         "Quota was requested for %s, but not supported, ignoring: %s", what, fstype);

        // The root uses a service without an instance, pulled in by the local file systems target.
        // The target argument plays no part in this case.
        if (path_equal(where, "/")) {
                if (int r = generator_add_symlink(dir, SPECIAL_LOCAL_FS_TARGET, "wants",
                                                  "/usr/lib/vexmora/system/vexmora-quotacheck-root.service");
                    r < 0)
                        return r;
                return 1;
        }

        OwnedStr instance, mount;
        if (int r = unit_name_path_escape(where, instance.put()); r < 0)
                return log_error_errno(r, "Failed to escape path '%s': %m", where);
        // target gets a drop-in that makes it wait for this instance, so quotas are checked by the
        // time it is reached.
        if (target)
                if (int r = generator_add_ordering(dir, target, SPECIAL_QUOTACHECK_SERVICE, instance.get()); r < 0)
                        return r;
        if (int r = unit_name_from_path(where, ".mount", mount.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path '%s': %m", where);
        if (int r = generator_add_symlink_full(dir, mount.get(), "wants",
                                               "/usr/lib/vexmora/system/vexmora-quotacheck@.service", instance.get());
            r < 0)
                return r;
        return 1;
}

// Does not look at the file system type; generator_hook_up_quotacheck() does, and its result of 1
// tells the caller that quotas apply.
int generator_hook_up_quotaon(const char *dir, const char *where, const char *target) {
        if (path_equal(where, "/"))
                return generator_add_symlink(dir, SPECIAL_LOCAL_FS_TARGET, "wants",
                                             "/usr/lib/vexmora/system/quotaon-root.service");

        OwnedStr instance, mount;
        if (int r = unit_name_path_escape(where, instance.put()); r < 0)
                return log_error_errno(r, "Failed to escape path '%s': %m", where);
        // The ordering drop-in is written before the link, so a failure here leaves the mount unit
        // without the dependency.
        if (target)
                if (int r = generator_add_ordering(dir, target, SPECIAL_QUOTAON_SERVICE, instance.get()); r < 0)
                        return r;
        if (int r = unit_name_from_path(where, ".mount", mount.put()); r < 0)
                return log_error_errno(r, "Failed to make unit name from path '%s': %m", where);
        return generator_add_symlink_full(dir, mount.get(), "wants", "/usr/lib/vexmora/system/quotaon@.service",
                                          instance.get());
}

// The root case differs from that of the quota services: the root variant is wanted by the mount
// unit of "/" and not by the local file systems target, and target is honoured for it too.
int generator_hook_up_growfs(const char *dir, const char *where, const char *target) {
        return hook_up_mount_service(dir, where, target, SPECIAL_GROWFS_ROOT_SERVICE, SPECIAL_GROWFS_SERVICE);
}

// Follows the same path as generator_hook_up_growfs() with another pair of services.
int generator_hook_up_pcrfs(const char *dir, const char *where, const char *target) {
        return hook_up_mount_service(dir, where, target, SPECIAL_PCRFS_ROOT_SERVICE, SPECIAL_PCRFS_SERVICE);
}

int generator_write_cryptsetup_unit_section(FILE *f, const char *source) {
        // "%I" and "%i" are meant for the service manager, and fputs() passes them through
        // unchanged. Only the SourcePath= line goes through a format.
        fputs("[Unit]\n"
              "Description=Cryptography Setup for %I\n"
              "Documentation=man:crypttab(5) man:vexmora-cryptsetup-generator(8) "
              "man:vexmora-cryptsetup@.service(8)\n",
              f);
        if (source)
                fprintf(f, "SourcePath=%s\n", source);
        // No new section header follows, so [Unit] is still open on return. Further dependencies
        // have to be written to f before generator_write_cryptsetup_service_section() starts
        // [Service].
        fputs("\n"
              "DefaultDependencies=no\n"
              "After=cryptsetup-pre.target vexmora-hevod-kernel.socket vexmora-hevod.service "
              "vexmora-tpm2-setup-early.service\n"
              "Before=blockdev@dev-mapper-%i.target\n"
              "Wants=blockdev@dev-mapper-%i.target\n"
              "IgnoreOnIsolate=true\n",
              f);
        return 0;
}

// Counterpart of generator_write_cryptsetup_unit_section() under the same rule: it must come
// first, and it leaves [Unit] open for more lines.
int generator_write_veritysetup_unit_section(FILE *f, const char *source) {
        fputs("[Unit]\n"
              "Description=Integrity Protection Setup for %I\n"
              "Documentation=man:veritytab(5) man:vexmora-veritysetup-generator(8) "
              "man:vexmora-veritysetup@.service(8)\n",
              f);
        if (source)
                fprintf(f, "SourcePath=%s\n", source);
        // Both the order before the blockdev target and the wish for it are needed: Before= alone
        // would have no effect if nothing else started that target.
        fputs("DefaultDependencies=no\n"
              "IgnoreOnIsolate=true\n"
              "After=veritysetup-pre.target vexmora-hevod-kernel.socket vexmora-hevod.service\n"
              "Before=blockdev@dev-mapper-%i.target\n"
              "Wants=blockdev@dev-mapper-%i.target\n",
              f);
        return 0;
}

int generator_write_cryptsetup_service_section(FILE *f, const char *name, const char *what, const char *key_file,
                                               const char *options) {
        // All words are prepared before the first byte of the section is written, so a refused
        // value leaves f as it was.
        OwnedStr n, w, k, o;
        if (int r = exec_word(name, n.put()); r < 0)
                return r;
        if (int r = exec_word(what, w.put()); r < 0)
                return r;
        // The arguments are told apart by position. A missing key file becomes the empty word "",
        // since leaving it out would move the options into its place: attach "home" "/dev/sda2" ""
        // "".
        if (int r = exec_word(strempty(key_file), k.put()); r < 0)
                return r;
        if (int r = exec_word(strempty(options), o.put()); r < 0)
                return r;

        // The name appears twice, because the detach command needs only the volume that attach has
        // set up. RemainAfterExit= keeps the service active in between, so that stopping it runs
        // the detach.
        fprintf(f,
                "\n"
                "[Service]\n"
                "Type=oneshot\n"
                "RemainAfterExit=yes\n"
                "TimeoutSec=infinity\n"
                "KeyringMode=shared\n"
                "OOMScoreAdjust=500\n"
                "ImportCredential=cryptsetup.*\n"
                "ExecStart=/usr/bin/vexmora-cryptsetup attach %s %s %s %s\n"
                "ExecStop=/usr/bin/vexmora-cryptsetup detach %s\n",
                n.get(), w.get(), k.get(), o.get(), n.get());
        return 0;
}

int generator_write_veritysetup_service_section(FILE *f, const char *name, const char *data_what, const char *hash_what,
                                                const char *roothash, const char *options) {
        if (!roothash)
                return log_oom();
        // The words follow the order of the command line: name, data device, hash device, root
        // hash, options. Only the options may be NULL here.
        OwnedStr n, d, h, rh, o;
        if (int r = exec_word(name, n.put()); r < 0)
                return r;
        if (int r = exec_word(data_what, d.put()); r < 0)
                return r;
        if (int r = exec_word(hash_what, h.put()); r < 0)
                return r;
        if (int r = exec_word(roothash, rh.put()); r < 0)
                return r;
        if (int r = exec_word(strempty(options), o.put()); r < 0)
                return r;

        // The volume name is used again for detaching, so both commands carry the identical quoted
        // word.
        fprintf(f,
                "\n"
                "[Service]\n"
                "Type=oneshot\n"
                "RemainAfterExit=yes\n"
                "ExecStart=/usr/lib/vexmora/vexmora-veritysetup attach %s %s %s %s %s\n"
                "ExecStop=/usr/lib/vexmora/vexmora-veritysetup detach %s\n",
                n.get(), d.get(), h.get(), rh.get(), o.get(), n.get());
        return 0;
}

void log_setup_generator(void) {
        // The restriction on IPC is set before log_open() below, so no socket is opened that it
        // forbids. -ENXIO means that the process's control group belongs to no user, which
        // separates the system manager from a user's.
        if (invoked_by_vexmora()) {
                // A generator of the system manager must not wait on the journal or syslog sockets, whose
                // services are not up yet.
                if (cg_pid_get_owner_uid(0, nullptr) == -ENXIO)
                        log_set_prohibit_ipc(true);
                log_set_target(LOG_TARGET_JOURNAL_OR_KMSG);
        } else
                log_set_target(LOG_TARGET_AUTO);
        // Read after the defaults above, so settings from the environment take precedence over
        // them.
        log_parse_environment();
        (void) log_open();
}

bool generator_soft_rebooted(void) {
        if (soft_rebooted >= 0)
                return soft_rebooted;

        // The result is settled on the first call and kept, so a later change of the environment
        // has no effect. An unset variable counts as no soft reboot.
        const char *e = secure_getenv("VEXMORA_SOFT_REBOOTS_COUNT");
        if (!e)
                return (soft_rebooted = false);

        unsigned u;
        // Base 0 lets the prefix choose the number base, so "2" and "0x2" mean the same. Text that
        // does not parse is treated like an unset variable and is cached as well.
        int r = safe_atou_full(e, 0, &u);
        if (r < 0) {
                log_debug_errno(r, "Failed to parse $VEXMORA_SOFT_REBOOTS_COUNT, assuming the system hasn't "
                                   "soft-rebooted: %m");
                return (soft_rebooted = false);
        }
        // Only the fact matters and not the count: "0" gives false, "1" and "3" both give true.
        return (soft_rebooted = u > 0);
}
