// libcryptsetup opened at run time, its log routed into ours, and the LUKS2 token helpers.
#include "cryptsetup-util.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "dlopen-util.h"
#include "log.h"
#include "parse-util.h"
#include "path-util.h"
#include "stat-util.h"
#include "string-util.h"

decltype(&crypt_activate_by_passphrase) sym_crypt_activate_by_passphrase;
decltype(&crypt_activate_by_signed_key) sym_crypt_activate_by_signed_key;
decltype(&crypt_activate_by_volume_key) sym_crypt_activate_by_volume_key;
decltype(&crypt_deactivate_by_name) sym_crypt_deactivate_by_name;
decltype(&crypt_format) sym_crypt_format;
decltype(&crypt_free) sym_crypt_free;
decltype(&crypt_get_cipher) sym_crypt_get_cipher;
decltype(&crypt_get_cipher_mode) sym_crypt_get_cipher_mode;
decltype(&crypt_get_data_offset) sym_crypt_get_data_offset;
decltype(&crypt_get_device_name) sym_crypt_get_device_name;
decltype(&crypt_get_dir) sym_crypt_get_dir;
decltype(&crypt_get_type) sym_crypt_get_type;
decltype(&crypt_get_uuid) sym_crypt_get_uuid;
decltype(&crypt_get_verity_info) sym_crypt_get_verity_info;
decltype(&crypt_get_volume_key_size) sym_crypt_get_volume_key_size;
decltype(&crypt_header_restore) sym_crypt_header_restore;
decltype(&crypt_init) sym_crypt_init;
decltype(&crypt_init_by_name) sym_crypt_init_by_name;
decltype(&crypt_keyslot_add_by_volume_key) sym_crypt_keyslot_add_by_volume_key;
decltype(&crypt_keyslot_destroy) sym_crypt_keyslot_destroy;
decltype(&crypt_keyslot_max) sym_crypt_keyslot_max;
decltype(&crypt_load) sym_crypt_load;
decltype(&crypt_metadata_locking) sym_crypt_metadata_locking;
decltype(&crypt_reencrypt_init_by_passphrase) sym_crypt_reencrypt_init_by_passphrase;
decltype(&crypt_reencrypt_run) sym_crypt_reencrypt_run;
decltype(&crypt_resize) sym_crypt_resize;
decltype(&crypt_resume_by_volume_key) sym_crypt_resume_by_volume_key;
decltype(&crypt_set_data_device) sym_crypt_set_data_device;
decltype(&crypt_set_data_offset) sym_crypt_set_data_offset;
decltype(&crypt_set_debug_level) sym_crypt_set_debug_level;
decltype(&crypt_set_log_callback) sym_crypt_set_log_callback;
decltype(&crypt_set_metadata_size) sym_crypt_set_metadata_size;
decltype(&crypt_set_pbkdf_type) sym_crypt_set_pbkdf_type;
decltype(&crypt_suspend) sym_crypt_suspend;
decltype(&crypt_token_json_get) sym_crypt_token_json_get;
decltype(&crypt_token_json_set) sym_crypt_token_json_set;
decltype(&crypt_token_max) sym_crypt_token_max;
decltype(&crypt_token_set_external_path) sym_crypt_token_set_external_path;
decltype(&crypt_token_status) sym_crypt_token_status;
decltype(&crypt_volume_key_get) sym_crypt_volume_key_get;
decltype(&crypt_volume_key_keyring) sym_crypt_volume_key_keyring;

namespace {

void *cryptsetup_dl = nullptr;

// Volume keys that are random already gain nothing from a slow derivation.
const struct crypt_pbkdf_type minimal_pbkdf = {
        .type = "pbkdf2",
        .hash = "sha512",
        .time_ms = 0,
        .iterations = 1000,
        .max_memory_kb = 0,
        .parallel_threads = 0,
        .flags = CRYPT_PBKDF_NO_BENCHMARK,
};

// Plug-ins from this directory are loaded into privileged processes: only root may be able to place them.
int check_token_path(const char *path) {
        if (!path_is_absolute(path))
                return -EINVAL;
        struct stat st;
        if (stat(path, &st) < 0)
                return -errno;
        if (int r = stat_verify_directory(&st); r < 0)
                return r;
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)))
                return -EPERM;
        return 0;
}

void set_token_path_from_environment() {
        const char *path = secure_getenv("VEXMORA_CRYPTSETUP_TOKEN_PATH");
        if (!path)
                return;

        int r = check_token_path(path);
        if (r >= 0)
                // Libraries before 2.7 have no such call: they only look in their built-in directory.
                r = sym_crypt_token_set_external_path ? sym_crypt_token_set_external_path(path) : -EOPNOTSUPP;
        if (r < 0)
                log_debug_errno(r, "Failed to set the libcryptsetup external token path to '%s', ignoring: %m", path);
}

int check_token_type(vx_json_variant *v, const char *type) {
        vx_json_variant *t = vx_json_variant_by_key(v, "type");
        if (!t)
                return -EINVAL;
        if (!vx_json_variant_is_string(t) || !streq(vx_json_variant_string(t), type))
                return -EMEDIUMTYPE;
        return 0;
}

} // namespace

int dlopen_cryptsetup(void) {
        int r = dlopen_many_sym_or_warn_sentinel(
                &cryptsetup_dl, "libcryptsetup.so.12", LOG_DEBUG, DLSYM_ARG(crypt_activate_by_passphrase),
                DLSYM_ARG(crypt_activate_by_signed_key), DLSYM_ARG(crypt_activate_by_volume_key),
                DLSYM_ARG(crypt_deactivate_by_name), DLSYM_ARG(crypt_format), DLSYM_ARG(crypt_free),
                DLSYM_ARG(crypt_get_cipher), DLSYM_ARG(crypt_get_cipher_mode), DLSYM_ARG(crypt_get_data_offset),
                DLSYM_ARG(crypt_get_device_name), DLSYM_ARG(crypt_get_dir), DLSYM_ARG(crypt_get_type),
                DLSYM_ARG(crypt_get_uuid), DLSYM_ARG(crypt_get_verity_info), DLSYM_ARG(crypt_get_volume_key_size),
                DLSYM_ARG(crypt_header_restore), DLSYM_ARG(crypt_init), DLSYM_ARG(crypt_init_by_name),
                DLSYM_ARG(crypt_keyslot_add_by_volume_key), DLSYM_ARG(crypt_keyslot_destroy),
                DLSYM_ARG(crypt_keyslot_max), DLSYM_ARG(crypt_load), DLSYM_ARG(crypt_metadata_locking),
                DLSYM_ARG(crypt_reencrypt_init_by_passphrase), DLSYM_ARG(crypt_reencrypt_run), DLSYM_ARG(crypt_resize),
                DLSYM_ARG(crypt_resume_by_volume_key), DLSYM_ARG(crypt_set_data_device),
                DLSYM_ARG(crypt_set_data_offset), DLSYM_ARG(crypt_set_debug_level), DLSYM_ARG(crypt_set_log_callback),
                DLSYM_ARG(crypt_set_metadata_size), DLSYM_ARG(crypt_set_pbkdf_type), DLSYM_ARG(crypt_suspend),
                DLSYM_ARG(crypt_token_json_get), DLSYM_ARG(crypt_token_json_set), DLSYM_ARG(crypt_token_max),
                DLSYM_ARG(crypt_token_status), DLSYM_ARG(crypt_volume_key_get), DLSYM_ARG(crypt_volume_key_keyring),
                nullptr);
        if (r <= 0)
                return r;

        if (dlsym_many_or_warn_sentinel(cryptsetup_dl, LOG_DEBUG, DLSYM_ARG(crypt_token_set_external_path), nullptr) <
            0)
                log_debug("libcryptsetup too old, does not include crypt_token_set_external_path.");

        (void) cryptsetup_enable_logging(nullptr);
        set_token_path_from_environment();
        return 1;
}

int cryptsetup_enable_logging(struct crypt_device *cd) {
        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        sym_crypt_set_log_callback(cd, cryptsetup_log_glue, nullptr);
        sym_crypt_set_debug_level(log_get_max_level() >= LOG_DEBUG ? CRYPT_DEBUG_ALL : CRYPT_DEBUG_NONE);
        return 0;
}

void cryptsetup_log_glue(int level, const char *msg, void * /*usrptr*/) {
        int priority;
        switch (level) {
        case CRYPT_LOG_NORMAL:
                priority = LOG_NOTICE;
                break;
        case CRYPT_LOG_ERROR:
                priority = LOG_ERR;
                break;
        case CRYPT_LOG_VERBOSE:
                priority = LOG_INFO;
                break;
        case CRYPT_LOG_DEBUG:
                priority = LOG_DEBUG;
                break;
        default:
                log_error("Unknown libcryptsetup log level: %d", level);
                priority = LOG_ERR;
        }

        log_full(priority, "%s", msg);
}

int cryptsetup_set_minimal_pbkdf(struct crypt_device *cd) {
        if (int r = dlopen_cryptsetup(); r < 0)
                return r;
        return sym_crypt_set_pbkdf_type(cd, &minimal_pbkdf);
}

int cryptsetup_get_token_as_json(struct crypt_device *cd, int idx, const char *verify_type, vx_json_variant **ret) {
        assert_se(cd);

        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        const char *text;
        if (int r = sym_crypt_token_json_get(cd, idx, &text); r < 0)
                return r;

        OwnedJsonVariant v;
        if (int r = vx_json_parse(text, 0, v.put(), nullptr, nullptr); r < 0)
                return r;

        if (verify_type)
                if (int r = check_token_type(v.get(), verify_type); r < 0)
                        return r;

        if (ret)
                *ret = TAKE_PTR(v);
        return 0;
}

int cryptsetup_add_token_json(struct crypt_device *cd, vx_json_variant *v) {
        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        OwnedStr text;
        if (ssize_t r = vx_json_variant_format(v, 0, text.put()); r < 0)
                return log_debug_errno(r, "Failed to format token data for LUKS: %m");

        log_debug("Adding token text <%s>", text.get());

        if (int r = sym_crypt_token_json_set(cd, CRYPT_ANY_TOKEN, text.get()); r < 0)
                return log_debug_errno(r, "Failed to write token data to LUKS: %m");
        return 0;
}

int cryptsetup_get_keyslot_from_token(vx_json_variant *v) {
        vx_json_variant *keyslots = vx_json_variant_by_key(v, "keyslots");
        if (!keyslots)
                return -ENOENT;
        if (!vx_json_variant_is_array(keyslots) || vx_json_variant_elements(keyslots) != 1)
                return -EMEDIUMTYPE;

        vx_json_variant *slot = vx_json_variant_by_index(keyslots, 0);
        if (!vx_json_variant_is_string(slot))
                return -EMEDIUMTYPE;

        // Decimal only: "010" is slot 10.
        long long keyslot;
        if (int r = safe_atolli_full(vx_json_variant_string(slot), 10, &keyslot); r < 0)
                return r;
        if (keyslot < 0)
                return -EINVAL;
        if (keyslot > INT_MAX)
                return -ERANGE;
        return static_cast<int>(keyslot);
}
