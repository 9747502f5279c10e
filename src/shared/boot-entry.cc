// The boot entry token: the short text that names this installation's boot entries.
#include "boot-entry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "alloc-util.h"
#include "chase.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "os-util.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"
#include "utf8.h"

namespace {

constexpr size_t TOKEN_LINE_MAX = 255;

const char *const boot_entry_token_type_table[_BOOT_ENTRY_TOKEN_TYPE_MAX] = {
        [BOOT_ENTRY_TOKEN_MACHINE_ID] = "machine-id",
        [BOOT_ENTRY_TOKEN_OS_IMAGE_ID] = "os-image-id",
        [BOOT_ENTRY_TOKEN_OS_ID] = "os-id",
        [BOOT_ENTRY_TOKEN_LITERAL] = "literal",
        [BOOT_ENTRY_TOKEN_AUTO] = "auto",
};

int entry_token_load_one(int rfd, const char *dir, BootEntryTokenType *type, char **token) {
        OwnedStr p{path_join(dir, "entry-token")};
        if (!p)
                return log_oom();
        OwnedFile f;
        int r = chase_and_fopenat_unlocked(rfd, p.get(), CHASE_AT_RESOLVE_IN_ROOT, "re", nullptr, f.put());
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_error_errno(r, "Failed to chase and open '%s': %m", p.get());

        OwnedStr line;
        if ((r = read_line_full(f.get(), TOKEN_LINE_MAX, ReadLineFlags(0), line.put())) < 0)
                return log_error_errno(r, "Failed to read %s: %m", p.get());
        if (isempty(line.get()))
                return 0;
        if (!boot_entry_token_valid(line.get())) {
                log_debug("Invalid entry token specified in %s, ignoring.", p.get());
                return 0;
        }
        free(*token);
        *token = line.release();
        *type = BOOT_ENTRY_TOKEN_LITERAL;
        return 1;
}

int entry_token_from_machine_id(vx_id128_t machine_id, BootEntryTokenType *type, char **token) {
        if (vx_id128_is_null(machine_id))
                return 0;
        char s[VX_ID128_STRING_MAX];
        char *t = strdup(vx_id128_to_string(machine_id, s));
        if (!t)
                return log_oom();
        free(*token);
        *token = t;
        *type = BOOT_ENTRY_TOKEN_MACHINE_ID;
        return 1;
}

int entry_token_from_os_release(int rfd, BootEntryTokenType *type, char **token) {
        OwnedStr image_id, id;
        int r;
        switch (*type) {
        case BOOT_ENTRY_TOKEN_AUTO:
                r = parse_os_release_at(rfd, "IMAGE_ID", inout(image_id), "ID", inout(id));
                break;
        case BOOT_ENTRY_TOKEN_OS_IMAGE_ID:
                r = parse_os_release_at(rfd, "IMAGE_ID", inout(image_id));
                break;
        case BOOT_ENTRY_TOKEN_OS_ID:
                r = parse_os_release_at(rfd, "ID", inout(id));
                break;
        default:
                return -EINVAL;
        }
        if (r == -ENOENT)
                return 0;
        if (r < 0)
                return log_error_errno(r, "Failed to load /etc/os-release: %m");

        for (auto [value, t] :
             {std::pair{&image_id, BOOT_ENTRY_TOKEN_OS_IMAGE_ID}, std::pair{&id, BOOT_ENTRY_TOKEN_OS_ID}})
                if (!isempty(value->get()) && boot_entry_token_valid(value->get())) {
                        free(*token);
                        *token = value->release();
                        *type = t;
                        return 1;
                }
        return 0;
}

} // namespace

const char *boot_entry_token_type_to_string(BootEntryTokenType t) {
        return string_table_name(boot_entry_token_type_table, t);
}

bool boot_entry_token_valid(const char *p) {
        return utf8_is_valid_n(p, SIZE_MAX) && string_is_safe(p) && filename_is_valid(p);
}

int parse_boot_entry_token_type(const char *s, BootEntryTokenType *type, char **token) {
        assert_return(s && type && token, -EINVAL);
        static const struct {
                const char *name;
                BootEntryTokenType type;
        } named[] = {
                {"machine-id", BOOT_ENTRY_TOKEN_MACHINE_ID},
                {"os-image-id", BOOT_ENTRY_TOKEN_OS_IMAGE_ID},
                {"os-id", BOOT_ENTRY_TOKEN_OS_ID},
        };
        for (const auto &n : named)
                if (streq(s, n.name)) {
                        *type = n.type;
                        free(*token);
                        *token = nullptr;
                        return 0;
                }
        const char *literal = startswith(s, "literal:");
        if (!literal)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unexpected parameter for --entry-token=: %s", s);
        if (!boot_entry_token_valid(literal))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Invalid entry token literal is specified for --entry-token=.");
        int r = free_and_strdup(token, literal);
        if (r < 0)
                return log_oom();
        *type = BOOT_ENTRY_TOKEN_LITERAL;
        return r;
}

int boot_entry_token_ensure_at(int rfd, const char *conf_root, vx_id128_t machine_id, bool os_release_first,
                               BootEntryTokenType *type, char **token) {
        assert_return(type && token, -EINVAL);
        if (*token)
                return 0;

        int r;
        switch (*type) {
        case BOOT_ENTRY_TOKEN_MACHINE_ID:
                r = entry_token_from_machine_id(machine_id, type, token);
                if (r == 0)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "No machine ID set.");
                return r;
        case BOOT_ENTRY_TOKEN_OS_IMAGE_ID:
        case BOOT_ENTRY_TOKEN_OS_ID:
                r = entry_token_from_os_release(rfd, type, token);
                if (r == 0)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "%s= field not set in /etc/os-release.",
                                               *type == BOOT_ENTRY_TOKEN_OS_ID ? "ID" : "IMAGE_ID");
                return r;
        case BOOT_ENTRY_TOKEN_AUTO:
                break;
        default:
                return -EINVAL;
        }

        if (conf_root)
                r = entry_token_load_one(rfd, conf_root, type, token);
        else {
                r = entry_token_load_one(rfd, "/etc/kernel", type, token);
                if (r == 0)
                        r = entry_token_load_one(rfd, "/usr/lib/kernel", type, token);
        }
        if (r != 0)
                return r;

        for (int pass = 0; pass < 2; pass++) {
                bool os_release = (pass == 0) == os_release_first;
                r = os_release ? entry_token_from_os_release(rfd, type, token)
                               : entry_token_from_machine_id(machine_id, type, token);
                if (r != 0)
                        return r;
        }
        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                               "No machine ID set, and /etc/os-release carries no ID=/IMAGE_ID= fields.");
}

int boot_entry_token_ensure(const char *root, const char *conf_root, vx_id128_t machine_id, bool os_release_first,
                            BootEntryTokenType *type, char **token) {
        assert_return(type && token, -EINVAL);
        if (*token)
                return 0;
        int fd = open(isempty(root) ? "/" : root, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
                return -errno;
        OwnedFd rfd{fd};
        return boot_entry_token_ensure_at(rfd.get(), conf_root, machine_id, os_release_first, type, token);
}
