// Credentials handed to services: names and the directories they are found in.
#include "creds-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "path-util.h"

bool credential_name_valid(const char *s) {
        if (!filename_is_valid(s) || strlen(s) > 255 || strchr(s, ':'))
                return false;
        for (const char *p = s; *p; p++)
                if (*p < ' ' || *p > '~')
                        return false;
        return true;
}

static int get_credentials_dir_internal(const char *envvar, const char **ret) {
        // Not from the environment of a set-id program: its caller chose it.
        const char *e = secure_getenv(envvar);
        if (!e)
                return -ENXIO;
        if (!path_is_absolute(e) || !path_is_normalized(e))
                return -EINVAL;
        *ret = e;
        return 0;
}

int get_credentials_dir(const char **ret) {
        return get_credentials_dir_internal("CREDENTIALS_DIRECTORY", ret);
}

int get_encrypted_credentials_dir(const char **ret) {
        return get_credentials_dir_internal("ENCRYPTED_CREDENTIALS_DIRECTORY", ret);
}
