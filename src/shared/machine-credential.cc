// Credentials for containers and virtual machines: the "--set-credential=" and "--load-credential=" values and
// the list they fill.
#include "machine-credential.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "creds-util.h"
#include "escape.h"
#include "extract-word.h"
#include "fileio.h"
#include "log.h"
#include "memory-util.h"
#include "path-util.h"
#include "string-util.h"

namespace {

// Cuts the id off "ID:REST" (a backslash in the id takes the next character literally) and checks it against
// the context. Returns 0 with the id and the rest, which points into value.
int split_credential(const MachineCredentialContext *context, const char *value, const char *option, char **ret_id,
                     const char **ret_rest) {
        const char *p = value;
        OwnedStr id;
        if (int r = extract_first_word(&p, id.put(), ":", EXTRACT_EMPTY_FIELDS); r < 0)
                return log_error_errno(r, "Failed to parse %s parameter: %m", option);
        // The cursor is NULL when no ":" ended the id.
        if (!p)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Missing value for %s: %s", option, value);
        if (!credential_name_valid(id.get()))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Credential name is not valid: %s", id.get());
        if (machine_credentials_contains(context, id.get()))
                return log_error_errno(SYNTHETIC_ERRNO(EEXIST), "Duplicate credential '%s', refusing.", id.get());

        *ret_id = TAKE_PTR(id);
        *ret_rest = p;
        return 0;
}

int append_credential(MachineCredentialContext *context, OwnedStr &id, OwnedSecret<char> &data, size_t size) {
        if (!GREEDY_REALLOC(&context->credentials, context->n_credentials + 1))
                return log_oom();
        context->credentials[context->n_credentials++] = {TAKE_PTR(id), TAKE_PTR(data), size};
        return 0;
}

} // namespace

int machine_credential_set(MachineCredentialContext *context, const char *cred_string) {
        assert_se(context);
        assert_se(cred_string);

        OwnedStr id;
        const char *value;
        if (int r = split_credential(context, cred_string, "--set-credential=", id.put(), &value); r < 0)
                return r;

        // The content is named by its id only: it may be a secret, and logs are kept.
        OwnedSecret<char> data;
        ssize_t n = cunescape(value, CUNESCAPE_ALLOW_NUL, data.put());
        if (n < 0)
                return log_error_errno(static_cast<int>(n), "Failed to unescape credential data of '%s': %m", id.get());
        return append_credential(context, id, data, static_cast<size_t>(n));
}

int machine_credential_load(MachineCredentialContext *context, const char *cred_path) {
        assert_se(context);
        assert_se(cred_path);

        OwnedStr id;
        const char *source;
        if (int r = split_credential(context, cred_path, "--load-credential=", id.put(), &source); r < 0)
                return r;

        OwnedStr joined;
        const char *path;
        ReadFullFileFlags flags = READ_FULL_FILE_ERASE;
        if (strchr(source, '/') && path_is_valid(source)) {
                path = source;
                flags |= READ_FULL_FILE_CONNECT_SOCKET;
        } else if (credential_name_valid(source)) {
                const char *dir;
                if (int r = get_credentials_dir(&dir); r < 0)
                        return log_error_errno(r, "Credential not available (no credentials passed at all): %s",
                                               source);
                joined.reset(path_join(dir, source));
                if (!joined)
                        return log_oom();
                path = joined.get();
        } else
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Credential source appears to be neither a valid path nor a credential name: %s",
                                       source);

        OwnedSecret<char> data;
        size_t size;
        if (int r = read_full_file_full(AT_FDCWD, path, UINT64_MAX, SIZE_MAX, flags, nullptr, data.put(), &size); r < 0)
                return log_error_errno(r, "Failed to read credential '%s': %m", path);
        return append_credential(context, id, data, size);
}

bool machine_credentials_contains(const MachineCredentialContext *context, const char *id) {
        assert_se(context);
        assert_se(id);

        for (size_t i = 0; i < context->n_credentials; i++)
                if (streq(context->credentials[i].id, id))
                        return true;
        return false;
}

void machine_credential_context_done(MachineCredentialContext *context) {
        assert_se(context);

        for (size_t i = 0; i < context->n_credentials; i++) {
                free(context->credentials[i].id);
                erase_and_free(context->credentials[i].data);
        }
        free(context->credentials);
        *context = {};
}
