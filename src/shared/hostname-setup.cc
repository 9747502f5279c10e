// Host name files, and setting the kernel's host name at boot.
#include "hostname-setup.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <utility>

#include "alloc-util.h"
#include "creds-util.h"
#include "fs-util.h"
#include "initrd-util.h"
#include "proc-cmdline.h"
#include "string-table.h"
#include "vexmora/vx-daemon.h"
#include "fd-util.h"
#include "fileio.h"
#include "hostname-util.h"
#include "log.h"
#include "string-util.h"

// Returns the first line that is neither blank nor a comment. A file without one gives -ENOENT,
// the same as a missing file, so hostname_setup() treats both as "nothing configured". *ret is set
// only on success and belongs to the caller.
int read_etc_hostname_stream(FILE *f, char **ret) {
        assert_se(f);
        assert_se(ret);

        for (;;) {
                OwnedStr line;
                int r = read_stripped_line(f, LONG_LINE_MAX, line.put());
                if (r < 0)
                        return r;
                if (r == 0)
                        return -ENOENT;
                // The line is already stripped, so a "#" behind leading blanks starts a comment
                // too.
                if (isempty(line.get()) || line.get()[0] == '#')
                        continue;

                // Changes the line in place, and before the check, so the name is judged in its
                // cleaned form.
                hostname_cleanup(line.get());
                // Only the first name counts, even when it is broken.
                if (!hostname_is_valid(line.get(), HOSTNAME_ALLOW_TRAILING_DOT))
                        return -EBADMSG;
                *ret = TAKE_PTR(line);
                return 0;
        }
}

// path may be NULL for /etc/hostname.
int read_etc_hostname(const char *path, char **ret) {
        OwnedFile f{fopen(path ?: "/etc/hostname", "re")};
        if (!f)
                return -errno;
        return read_etc_hostname_stream(f.get(), ret);
}

namespace {

// Indexed by HostnameSource: a value added to the enum needs its name here, or its slot stays
// NULL.
const char *const hostname_source_table[_HOSTNAME_SOURCE_MAX] = {
        [HOSTNAME_STATIC] = "static",
        [HOSTNAME_TRANSIENT] = "transient",
        [HOSTNAME_DEFAULT] = "default",
};

// The "system.hostname" credential when it holds a valid name. Returns 1 with it, 0 when there is none.
int acquire_hostname_from_credential(char **ret) {
        OwnedStr data;
        size_t size = 0;
        int r = read_credential_with_decryption("system.hostname", reinterpret_cast<void **>(data.put()), &size);
        // A credential that cannot be read, or below an invalid one, must not stop the boot: both
        // count as none. Running out of memory is the error passed on.
        if (r < 0) {
                log_warning_errno(r, "Failed to read system.hostname credential, ignoring: %m");
                return 0;
        }
        if (r == 0)
                return 0;

        // The credential comes as a size and bytes; the copy adds the final NUL and ends early at
        // a NUL inside the data.
        OwnedStr name{strndup(data.get(), size)};
        if (!name)
                return log_oom();
        if (!hostname_is_valid(name.get(), HOSTNAME_ALLOW_TRAILING_DOT)) {
                log_warning("Hostname specified in system.hostname credential is invalid, ignoring: %s", name.get());
                return 0;
        }
        log_info("Initializing hostname from credential.");
        *ret = TAKE_PTR(name);
        return 1;
}

// Silent while in the initrd. A failed notification is ignored, since the name itself does not
// depend on it.
void notify_hostname(const char *name) {
        if (!in_initrd())
                (void) vx_notifyf(false, "X_VEXMORA_HOSTNAME=%s", name);
}

} // namespace

DEFINE_STRING_TABLE_LOOKUP(hostname_source, HostnameSource, hostname_source_table)

int sethostname_idempotent_full(const char *name, bool really) {
        assert_se(name);

        struct utsname u = {};
        if (uname(&u) < 0)
                return -errno;
        // An unchanged name returns 0 before any attempt to set it. Otherwise the result is 1,
        // also when really is false and the name would merely have changed.
        if (streq(name, u.nodename))
                return 0;
        if (really && sethostname(name, strlen(name)) < 0)
                return -errno;
        return 1;
}

int sethostname_idempotent(const char *name) {
        return sethostname_idempotent_full(name, true);
}

// Returns 0 with a plain copy of a valid name, 1 with a shortened one, or -EDOM when shortening
// did not help. The caller frees *ret.
int shorten_overlong(const char *name, char **ret) {
        assert_se(name);
        assert_se(ret);

        OwnedStr s{strdup(name)};
        if (!s)
                return -ENOMEM;
        if (hostname_is_valid(s.get(), static_cast<ValidHostnameFlags>(0))) {
                *ret = TAKE_PTR(s);
                return 0;
        }

        // First the domain goes, then whatever exceeds HOST_NAME_MAX (64 on Linux): a 70-character
        // label followed by ".example.org" loses the domain and then its last 6 characters.
        // "host." becomes "host" here, because the check above allows no trailing dot.
        if (char *dot = strchr(s.get(), '.'))
                *dot = '\0';
        if (strlen(s.get()) > HOST_NAME_MAX)
                s.get()[HOST_NAME_MAX] = '\0';
        // Checked again because shortening mends only the length and a trailing domain, not
        // forbidden characters.
        if (!hostname_is_valid(s.get(), static_cast<ValidHostnameFlags>(0)))
                return -EDOM;
        *ret = TAKE_PTR(s);
        return 1;
}

int hostname_update_source_hint(const char *name, HostnameSource source) {
        // The hint tells a configured name from the default one that merely looks the same.
        if (source == HOSTNAME_DEFAULT) {
                // Replaced atomically, so a reader sees either the old content or the complete new
                // name.
                int r = write_string_file_full(AT_FDCWD, "/run/vexmora/default-hostname", name,
                                               WRITE_STRING_FILE_CREATE | WRITE_STRING_FILE_ATOMIC, nullptr, nullptr);
                if (r < 0)
                        log_warning_errno(r, "Failed to create \"/run/vexmora/default-hostname\", ignoring: %m");
                return r;
        }
        // Any other source removes the hint, or a name configured later would still pass for the
        // default.
        return unlink_or_warn("/run/vexmora/default-hostname");
}

// Tries the kernel command line, /etc/hostname, the credential, the name already set and the
// default, in that order; each step runs only while name is still empty. With really false neither
// the host name nor the hint changes, but the notification is still sent.
int hostname_setup(bool really) {
        OwnedStr name;
        HostnameSource source = HOSTNAME_DEFAULT;
        // Only steers a message: a file that could not be used for another reason has already been
        // warned about.
        bool enoent = false;

        OwnedStr cmdline;
        int r = proc_cmdline_get_key("vexmora.hostname", ProcCmdlineFlags{}, cmdline.put());
        if (r < 0)
                log_warning_errno(r, "Failed to retrieve system hostname from kernel command line, ignoring: %m");
        else if (r > 0 && cmdline) {
                // An invalid name leaves name empty, so the search goes on with /etc/hostname.
                if (hostname_is_valid(cmdline.get(), HOSTNAME_ALLOW_TRAILING_DOT)) {
                        name = std::move(cmdline);
                        source = HOSTNAME_TRANSIENT;
                } else
                        log_warning("Hostname specified on kernel command line is invalid, ignoring: %s",
                                    cmdline.get());
        }

        if (!name) {
                r = read_etc_hostname(nullptr, name.put());
                if (r == -ENOENT)
                        enoent = true;
                else if (r < 0)
                        log_warning_errno(r, "Failed to read configured hostname, ignoring: %m");
                else
                        source = HOSTNAME_STATIC;
        }

        if (!name) {
                r = acquire_hostname_from_credential(name.put());
                if (r < 0)
                        return r;
                if (r > 0)
                        source = HOSTNAME_TRANSIENT;
        }

        if (!name) {
                // A container manager may have named us already: that name stays.
                OwnedStr existing;
                // "localhost" counts as an existing name as well. This path returns early, so the
                // host name and the hint stay as they are.
                r = gethostname_full(GETHOSTNAME_ALLOW_LOCALHOST, existing.put());
                if (r == -ENOMEM)
                        return log_oom();
                if (r >= 0) {
                        log_debug("No hostname configured, leaving existing hostname <%s> in place.", existing.get());
                        notify_hostname(existing.get());
                        return 0;
                }

                if (enoent)
                        log_info("No hostname configured, using default hostname.");
                name.reset(get_default_hostname());
                if (!name)
                        return log_oom();
                source = HOSTNAME_DEFAULT;
        }

        r = sethostname_idempotent_full(name.get(), really);
        if (r < 0)
                return log_warning_errno(r, "Failed to set hostname to <%s>: %m", name.get());
        if (r == 0)
                log_debug("Hostname was already set to <%s>.", name.get());
        else
                log_info("Hostname %s to <%s>.", really ? "set" : "would have been set", name.get());
        // A failure is only logged by the helper, because the host name is already in place by
        // then.
        if (really)
                (void) hostname_update_source_hint(name.get(), source);
        notify_hostname(name.get());
        return 0;
}
