// libfido2 opened at run time, device checks, discovery and listing, and FIDO2 salts.
#include "fido2-util.h"

#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "alloc-util.h"
#include "dlopen-util.h"
#include "fido2-util-internal.h"
#include "fileio.h"
#include "format-table.h"
#include "log.h"
#include "memory-util.h"
#include "random-util.h"
#include "string-util.h"

decltype(&fido_assert_allow_cred) sym_fido_assert_allow_cred;
decltype(&fido_assert_free) sym_fido_assert_free;
decltype(&fido_assert_hmac_secret_len) sym_fido_assert_hmac_secret_len;
decltype(&fido_assert_hmac_secret_ptr) sym_fido_assert_hmac_secret_ptr;
decltype(&fido_assert_new) sym_fido_assert_new;
decltype(&fido_assert_set_clientdata_hash) sym_fido_assert_set_clientdata_hash;
decltype(&fido_assert_set_extensions) sym_fido_assert_set_extensions;
decltype(&fido_assert_set_hmac_salt) sym_fido_assert_set_hmac_salt;
decltype(&fido_assert_set_rp) sym_fido_assert_set_rp;
decltype(&fido_assert_set_up) sym_fido_assert_set_up;
decltype(&fido_assert_set_uv) sym_fido_assert_set_uv;
decltype(&fido_cbor_info_extensions_len) sym_fido_cbor_info_extensions_len;
decltype(&fido_cbor_info_extensions_ptr) sym_fido_cbor_info_extensions_ptr;
decltype(&fido_cbor_info_free) sym_fido_cbor_info_free;
decltype(&fido_cbor_info_new) sym_fido_cbor_info_new;
decltype(&fido_cbor_info_options_len) sym_fido_cbor_info_options_len;
decltype(&fido_cbor_info_options_name_ptr) sym_fido_cbor_info_options_name_ptr;
decltype(&fido_cbor_info_options_value_ptr) sym_fido_cbor_info_options_value_ptr;
decltype(&fido_cred_free) sym_fido_cred_free;
decltype(&fido_cred_id_len) sym_fido_cred_id_len;
decltype(&fido_cred_id_ptr) sym_fido_cred_id_ptr;
decltype(&fido_cred_new) sym_fido_cred_new;
decltype(&fido_cred_set_clientdata_hash) sym_fido_cred_set_clientdata_hash;
decltype(&fido_cred_set_extensions) sym_fido_cred_set_extensions;
decltype(&fido_cred_set_prot) sym_fido_cred_set_prot;
decltype(&fido_cred_set_rk) sym_fido_cred_set_rk;
decltype(&fido_cred_set_rp) sym_fido_cred_set_rp;
decltype(&fido_cred_set_type) sym_fido_cred_set_type;
decltype(&fido_cred_set_user) sym_fido_cred_set_user;
decltype(&fido_cred_set_uv) sym_fido_cred_set_uv;
decltype(&fido_dev_free) sym_fido_dev_free;
decltype(&fido_dev_get_assert) sym_fido_dev_get_assert;
decltype(&fido_dev_get_cbor_info) sym_fido_dev_get_cbor_info;
decltype(&fido_dev_info_free) sym_fido_dev_info_free;
decltype(&fido_dev_info_manifest) sym_fido_dev_info_manifest;
decltype(&fido_dev_info_manufacturer_string) sym_fido_dev_info_manufacturer_string;
decltype(&fido_dev_info_new) sym_fido_dev_info_new;
decltype(&fido_dev_info_path) sym_fido_dev_info_path;
decltype(&fido_dev_info_product_string) sym_fido_dev_info_product_string;
decltype(&fido_dev_info_ptr) sym_fido_dev_info_ptr;
decltype(&fido_dev_is_fido2) sym_fido_dev_is_fido2;
decltype(&fido_dev_make_cred) sym_fido_dev_make_cred;
decltype(&fido_dev_new) sym_fido_dev_new;
decltype(&fido_dev_open) sym_fido_dev_open;
decltype(&fido_dev_close) sym_fido_dev_close;
decltype(&fido_init) sym_fido_init;
decltype(&fido_set_log_handler) sym_fido_set_log_handler;
decltype(&fido_strerr) sym_fido_strerr;

namespace {

void *fido2_dl = nullptr;

// For the tools' operations: libfido2 loaded and the devices enumerated.
int load_and_enumerate(OwnedFidoDevInfoList &ret, size_t *ret_found, const char *what) {
        if (int r = dlopen_libfido2(); r < 0)
                return log_error_errno(r, "FIDO2 token support is not installed.");
        return fido2_enumerate_devices(ret, ret_found, what);
}

} // namespace

int fido2_enumerate_devices(OwnedFidoDevInfoList &ret, size_t *ret_found, const char *what) {
        OwnedFidoDevInfoList list{sym_fido_dev_info_new(FIDO2_DEVICES_MAX)};
        if (!list)
                return log_oom();
        size_t found = 0;
        int f = sym_fido_dev_info_manifest(list.get(), FIDO2_DEVICES_MAX, &found);
        if (f != FIDO_OK && f != FIDO_ERR_INTERNAL)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to enumerate %s: %s", what, sym_fido_strerr(f));
        *ret_found = f == FIDO_OK ? found : 0;
        ret = static_cast<OwnedFidoDevInfoList &&>(list);
        return f == FIDO_OK;
}

int fido2_device_info_path(const fido_dev_info_t *list, size_t i, const fido_dev_info_t **ret_entry,
                           const char **ret_path) {
        const fido_dev_info_t *entry = sym_fido_dev_info_ptr(list, i);
        if (!entry)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to get device information for FIDO device %zu.",
                                       i);
        const char *path = sym_fido_dev_info_path(entry);
        if (!path)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to query FIDO device path.");
        if (ret_entry)
                *ret_entry = entry;
        *ret_path = path;
        return 0;
}

int dlopen_libfido2(void) {
        int r = dlopen_many_sym_or_warn_sentinel(
                &fido2_dl, "libfido2.so.1", LOG_DEBUG, DLSYM_ARG(fido_assert_allow_cred), DLSYM_ARG(fido_assert_free),
                DLSYM_ARG(fido_assert_hmac_secret_len), DLSYM_ARG(fido_assert_hmac_secret_ptr),
                DLSYM_ARG(fido_assert_new), DLSYM_ARG(fido_assert_set_clientdata_hash),
                DLSYM_ARG(fido_assert_set_extensions), DLSYM_ARG(fido_assert_set_hmac_salt),
                DLSYM_ARG(fido_assert_set_rp), DLSYM_ARG(fido_assert_set_up), DLSYM_ARG(fido_assert_set_uv),
                DLSYM_ARG(fido_cbor_info_extensions_len), DLSYM_ARG(fido_cbor_info_extensions_ptr),
                DLSYM_ARG(fido_cbor_info_free), DLSYM_ARG(fido_cbor_info_new), DLSYM_ARG(fido_cbor_info_options_len),
                DLSYM_ARG(fido_cbor_info_options_name_ptr), DLSYM_ARG(fido_cbor_info_options_value_ptr),
                DLSYM_ARG(fido_cred_free), DLSYM_ARG(fido_cred_id_len), DLSYM_ARG(fido_cred_id_ptr),
                DLSYM_ARG(fido_cred_new), DLSYM_ARG(fido_cred_set_clientdata_hash), DLSYM_ARG(fido_cred_set_extensions),
                DLSYM_ARG(fido_cred_set_prot), DLSYM_ARG(fido_cred_set_rk), DLSYM_ARG(fido_cred_set_rp),
                DLSYM_ARG(fido_cred_set_type), DLSYM_ARG(fido_cred_set_user), DLSYM_ARG(fido_cred_set_uv),
                DLSYM_ARG(fido_dev_free), DLSYM_ARG(fido_dev_get_assert), DLSYM_ARG(fido_dev_get_cbor_info),
                DLSYM_ARG(fido_dev_info_free), DLSYM_ARG(fido_dev_info_manifest),
                DLSYM_ARG(fido_dev_info_manufacturer_string), DLSYM_ARG(fido_dev_info_new),
                DLSYM_ARG(fido_dev_info_path), DLSYM_ARG(fido_dev_info_product_string), DLSYM_ARG(fido_dev_info_ptr),
                DLSYM_ARG(fido_dev_is_fido2), DLSYM_ARG(fido_dev_make_cred), DLSYM_ARG(fido_dev_new),
                DLSYM_ARG(fido_dev_open), DLSYM_ARG(fido_dev_close), DLSYM_ARG(fido_init),
                DLSYM_ARG(fido_set_log_handler), DLSYM_ARG(fido_strerr), nullptr);
        if (r < 0)
                return r;

        // libfido2's own diagnostics end up in our debug log, and nowhere else.
        sym_fido_init(FIDO_DEBUG);
        sym_fido_set_log_handler(fido_log_propagate_handler);
        return 0;
}

void fido_log_propagate_handler(const char *s) {
        log_debug("libfido2: %s", strempty(s));
}

void fido_dev_free_wrapper(fido_dev_t **d) {
        if (!d || !*d)
                return;
        (void) sym_fido_dev_close(*d);
        sym_fido_dev_free(d);
}

int fido2_open_device(const char *path, OwnedFidoDev &ret) {
        OwnedFidoDev d{sym_fido_dev_new()};
        if (!d)
                return log_oom();
        if (int f = sym_fido_dev_open(d.get(), path); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to open FIDO2 device %s: %s", path,
                                       sym_fido_strerr(f));
        ret = static_cast<OwnedFidoDev &&>(d);
        return 0;
}

int verify_features(fido_dev_t *d, const char *path, int log_level, bool *ret_has_rk, bool *ret_has_client_pin,
                    bool *ret_has_up, bool *ret_has_uv) {
        assert_se(d);
        assert_se(path);

        if (!sym_fido_dev_is_fido2(d))
                return log_full_errno(log_level, SYNTHETIC_ERRNO(ENODEV), "Specified device %s is not a FIDO2 device.",
                                      path);

        OwnedFidoCborInfo di{sym_fido_cbor_info_new()};
        if (!di)
                return log_oom();
        if (int f = sym_fido_dev_get_cbor_info(d, di.get()); f != FIDO_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to get CBOR device info for %s: %s", path,
                                       sym_fido_strerr(f));

        bool has_hmac_secret = false;
        char **e = sym_fido_cbor_info_extensions_ptr(di.get());
        for (size_t i = 0, n = sym_fido_cbor_info_extensions_len(di.get()); i < n; i++) {
                log_debug("FIDO2 device implements extension: %s", e[i]);
                if (streq(e[i], "hmac-secret"))
                        has_hmac_secret = true;
        }

        // Unlisted options are off, except user presence, which a key offers unless it says otherwise.
        bool has_rk = false, has_client_pin = false, has_up = true, has_uv = false;
        char **o = sym_fido_cbor_info_options_name_ptr(di.get());
        const bool *v = sym_fido_cbor_info_options_value_ptr(di.get());
        for (size_t i = 0, n = sym_fido_cbor_info_options_len(di.get()); i < n; i++) {
                log_debug("FIDO2 device implements option %s: %s", o[i], yes_no(v[i]));
                if (streq(o[i], "rk"))
                        has_rk = v[i];
                else if (streq(o[i], "clientPin"))
                        has_client_pin = v[i];
                else if (streq(o[i], "up"))
                        has_up = v[i];
                else if (streq(o[i], "uv"))
                        has_uv = v[i];
        }

        if (!has_hmac_secret)
                return log_full_errno(log_level, SYNTHETIC_ERRNO(ENODEV),
                                      "Specified device %s is a FIDO2 device, but does not support the required "
                                      "HMAC-SECRET extension.",
                                      path);

        log_debug("Has rk ('Resident Key') support: %s\n"
                  "Has clientPin support: %s\n"
                  "Has up ('User Presence') support: %s\n"
                  "Has uv ('User Verification') support: %s\n",
                  yes_no(has_rk), yes_no(has_client_pin), yes_no(has_up), yes_no(has_uv));

        if (ret_has_rk)
                *ret_has_rk = has_rk;
        if (ret_has_client_pin)
                *ret_has_client_pin = has_client_pin;
        if (ret_has_up)
                *ret_has_up = has_up;
        if (ret_has_uv)
                *ret_has_uv = has_uv;
        return 0;
}

int check_device_is_fido2_with_hmac_secret(const char *path) {
        // Callers may come here first: the library's slots are empty until it is loaded.
        if (int r = dlopen_libfido2(); r < 0)
                return log_debug_errno(r, "FIDO2 support is not installed: %m");
        OwnedFidoDev d;
        if (int r = fido2_open_device(path, d); r < 0)
                return r;
        int r = verify_features(d.get(), path, LOG_DEBUG, nullptr, nullptr, nullptr, nullptr);
        if (r == -ENODEV)
                return 0;
        if (r < 0)
                return r;
        return 1;
}

int fido2_find_device_auto(char **ret) {
        assert_se(ret);

        OwnedFidoDevInfoList di;
        size_t found;
        if (int r = load_and_enumerate(di, &found, "FIDO devices"); r < 0)
                return r;
        if (found == 0)
                return log_error_errno(SYNTHETIC_ERRNO(ENODEV), "No FIDO devices found.");
        if (found > 1)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTUNIQ), "More than one FIDO device found.");

        const fido_dev_info_t *entry;
        const char *path;
        if (int r = fido2_device_info_path(di.get(), 0, &entry, &path); r < 0)
                return r;

        int r = check_device_is_fido2_with_hmac_secret(path);
        if (r < 0)
                return r;
        if (r == 0)
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                       "FIDO device discovered does not implement FIDO2 with 'hmac-secret' extension.");

        char *copy = strdup(path);
        if (!copy)
                return log_oom();
        *ret = copy;
        return 0;
}

int fido2_have_device(const char *device) {
        if (int r = dlopen_libfido2(); r < 0)
                return log_error_errno(r, "FIDO2 support is not installed.");

        if (device) {
                if (access(device, F_OK) >= 0)
                        return 1;
                if (errno == ENOENT)
                        return 0;
                return log_error_errno(errno, "Failed to determine whether device '%s' exists: %m", device);
        }

        OwnedFidoDevInfoList di;
        size_t found;
        if (int r = fido2_enumerate_devices(di, &found, "FIDO2 devices"); r < 0)
                return r;
        return static_cast<int>(found);
}

int fido2_list_devices(void) {
        OwnedFidoDevInfoList di;
        size_t found;
        if (int r = load_and_enumerate(di, &found, "FIDO2 devices"); r < 0)
                return r;
        if (found == 0) {
                log_info("No FIDO2 devices found.");
                return 0;
        }

        OwnedTable t{table_new("path", "manufacturer", "product", "compatible")};
        if (!t)
                return log_oom();

        for (size_t i = 0; i < found; i++) {
                const fido_dev_info_t *entry;
                const char *path;
                int r = fido2_device_info_path(di.get(), i, &entry, &path);
                if (r < 0)
                        return r;
                if ((r = check_device_is_fido2_with_hmac_secret(path)) < 0)
                        return r;
                if ((r = table_add_many(t.get(), TABLE_PATH, path, TABLE_STRING,
                                        sym_fido_dev_info_manufacturer_string(entry), TABLE_STRING,
                                        sym_fido_dev_info_product_string(entry), TABLE_BOOLEAN, r > 0)) < 0)
                        return log_error_errno(r, "Failed to add cells to table: %m");
        }

        if (int r = table_print(t.get(), stdout); r < 0)
                return log_error_errno(r, "Failed to show device table: %m");
        return 0;
}

int parse_fido2_algorithm(const char *s, int *ret) {
        static const struct {
                const char *name;
                int cose;
        } algorithms[] = {
                {"es256", COSE_ES256},
                {"rs256", COSE_RS256},
                {"eddsa", COSE_EDDSA},
        };
        for (const auto &a : algorithms)
                if (streq_ptr(s, a.name)) {
                        if (ret)
                                *ret = a.cose;
                        return 0;
                }
        return -EINVAL;
}

int fido2_generate_salt(struct iovec *ret_salt) {
        assert_se(ret_salt);
        if (int r = crypto_random_bytes_allocate_iovec(FIDO2_SALT_SIZE, ret_salt); r < 0)
                return log_error_errno(r, "Failed to generate FIDO2 salt: %m");
        return 0;
}

int fido2_read_salt_file(const char *filename, uint64_t offset, const char *client, const char *node,
                         struct iovec *ret_salt) {
        assert_se(filename);
        assert_se(client);
        assert_se(node);
        assert_se(ret_salt);

        // A random name lets the socket's server tell who is asking for which salt.
        uint64_t id;
        random_bytes(&id, sizeof(id));
        OwnedStr bind_name;
        if (asprintf(bind_name.put(), "@%" PRIx64 "/%s-fido2-salt/%s", id, client, node) < 0)
                return log_oom();

        OwnedSecret<char> salt;
        size_t size = 0;
        int r = read_full_file_full(AT_FDCWD, filename, offset == 0 ? UINT64_MAX : offset, FIDO2_SALT_SIZE,
                                    READ_FULL_FILE_ERASE | READ_FULL_FILE_WARN_WORLD_ACCESSIBLE |
                                            READ_FULL_FILE_CONNECT_SOCKET | READ_FULL_FILE_FAIL_WHEN_LARGER,
                                    bind_name.get(), salt.put(), &size);
        if (r == -E2BIG)
                return log_error_errno(r, "FIDO2 salt file must contain exactly %u bytes.", FIDO2_SALT_SIZE);
        if (r < 0)
                return log_error_errno(r, "Reading FIDO2 salt file '%s' failed: %m", filename);
        if (size != FIDO2_SALT_SIZE)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "FIDO2 salt file must contain exactly %u bytes.",
                                       FIDO2_SALT_SIZE);

        *ret_salt = {.iov_base = salt.release(), .iov_len = size};
        return 0;
}
