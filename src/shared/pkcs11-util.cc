// p11-kit opened at run time, PKCS#11 URIs, the identification strings of a token and the slot list of a module.
#include "pkcs11-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "dlopen-util.h"
#include "log.h"
#include "string-util.h"

decltype(&p11_kit_module_get_name) sym_p11_kit_module_get_name;
decltype(&p11_kit_modules_finalize_and_release) sym_p11_kit_modules_finalize_and_release;
decltype(&p11_kit_modules_load_and_initialize) sym_p11_kit_modules_load_and_initialize;
decltype(&p11_kit_strerror) sym_p11_kit_strerror;
decltype(&p11_kit_uri_format) sym_p11_kit_uri_format;
decltype(&p11_kit_uri_free) sym_p11_kit_uri_free;
decltype(&p11_kit_uri_get_attributes) sym_p11_kit_uri_get_attributes;
decltype(&p11_kit_uri_get_attribute) sym_p11_kit_uri_get_attribute;
decltype(&p11_kit_uri_set_attribute) sym_p11_kit_uri_set_attribute;
decltype(&p11_kit_uri_get_module_info) sym_p11_kit_uri_get_module_info;
decltype(&p11_kit_uri_get_slot_info) sym_p11_kit_uri_get_slot_info;
decltype(&p11_kit_uri_get_token_info) sym_p11_kit_uri_get_token_info;
decltype(&p11_kit_uri_match_token_info) sym_p11_kit_uri_match_token_info;
decltype(&p11_kit_uri_message) sym_p11_kit_uri_message;
decltype(&p11_kit_uri_new) sym_p11_kit_uri_new;
decltype(&p11_kit_uri_parse) sym_p11_kit_uri_parse;

int dlopen_p11kit(void) {
        static void *dl = nullptr;
        return dlopen_many_sym_or_warn_sentinel(
                &dl, "libp11-kit.so.0", LOG_DEBUG, DLSYM_ARG(p11_kit_module_get_name),
                DLSYM_ARG(p11_kit_modules_finalize_and_release), DLSYM_ARG(p11_kit_modules_load_and_initialize),
                DLSYM_ARG(p11_kit_strerror), DLSYM_ARG(p11_kit_uri_format), DLSYM_ARG(p11_kit_uri_free),
                DLSYM_ARG(p11_kit_uri_get_attributes), DLSYM_ARG(p11_kit_uri_get_attribute),
                DLSYM_ARG(p11_kit_uri_set_attribute), DLSYM_ARG(p11_kit_uri_get_module_info),
                DLSYM_ARG(p11_kit_uri_get_slot_info), DLSYM_ARG(p11_kit_uri_get_token_info),
                DLSYM_ARG(p11_kit_uri_match_token_info), DLSYM_ARG(p11_kit_uri_message), DLSYM_ARG(p11_kit_uri_new),
                DLSYM_ARG(p11_kit_uri_parse), nullptr);
}

void sym_p11_kit_uri_freep(P11KitUri **p) {
        assert_se(p);
        if (!*p)
                return;
        assert_se(sym_p11_kit_uri_free);
        sym_p11_kit_uri_free(*p);
        *p = nullptr;
}

void sym_p11_kit_modules_finalize_and_releasep(CK_FUNCTION_LIST ***p) {
        assert_se(p);
        if (!*p)
                return;
        assert_se(sym_p11_kit_modules_finalize_and_release);
        sym_p11_kit_modules_finalize_and_release(*p);
        *p = nullptr;
}

int uri_from_string(const char *p, P11KitUri **ret) {
        assert_se(p);
        assert_se(ret);

        if (int r = dlopen_p11kit(); r < 0)
                return r;

        OwnedP11KitUri uri{sym_p11_kit_uri_new()};
        if (!uri)
                return -ENOMEM;
        if (sym_p11_kit_uri_parse(p, P11_KIT_URI_FOR_ANY, uri.get()) != P11_KIT_URI_OK)
                return -EINVAL;

        *ret = TAKE_PTR(uri);
        return 0;
}

namespace {

// A new URI whose record of the kind is a copy of *info.
template <class Info, Info *(*Get)(P11KitUri *)>
P11KitUri *uri_from_info(const Info *info) {
        assert_se(info);

        if (dlopen_p11kit() < 0)
                return nullptr;

        P11KitUri *uri = sym_p11_kit_uri_new();
        if (!uri)
                return nullptr;
        *Get(uri) = *info;
        return uri;
}

CK_INFO *get_module_info(P11KitUri *uri) {
        return sym_p11_kit_uri_get_module_info(uri);
}
CK_SLOT_INFO *get_slot_info(P11KitUri *uri) {
        return sym_p11_kit_uri_get_slot_info(uri);
}
CK_TOKEN_INFO *get_token_info(P11KitUri *uri) {
        return sym_p11_kit_uri_get_token_info(uri);
}

// A fixed-width field, up to its first NUL, without the white space that pads it.
char *token_string(const unsigned char *field, size_t width) {
        char *s = strndup(reinterpret_cast<const char *>(field), width);
        if (!s)
                return nullptr;
        delete_trailing_chars(s, WHITESPACE);
        return s;
}

} // namespace

P11KitUri *uri_from_module_info(const CK_INFO *info) {
        return uri_from_info<CK_INFO, get_module_info>(info);
}

P11KitUri *uri_from_slot_info(const CK_SLOT_INFO *slot_info) {
        return uri_from_info<CK_SLOT_INFO, get_slot_info>(slot_info);
}

P11KitUri *uri_from_token_info(const CK_TOKEN_INFO *token_info) {
        return uri_from_info<CK_TOKEN_INFO, get_token_info>(token_info);
}

bool pkcs11_uri_valid(const char *uri) {
        if (isempty(uri))
                return false;
        const char *p = startswith(uri, "pkcs11:");
        if (!p || *p == '\0')
                return false;
        return p[strspn(p, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.~/-_?;&%=")] == '\0';
}

char *pkcs11_token_label(const CK_TOKEN_INFO *token_info) {
        assert_se(token_info);
        return token_string(token_info->label, sizeof token_info->label);
}

char *pkcs11_token_manufacturer_id(const CK_TOKEN_INFO *token_info) {
        assert_se(token_info);
        return token_string(token_info->manufacturerID, sizeof token_info->manufacturerID);
}

char *pkcs11_token_model(const CK_TOKEN_INFO *token_info) {
        assert_se(token_info);
        return token_string(token_info->model, sizeof token_info->model);
}

CK_RV pkcs11_get_slot_list_malloc(CK_FUNCTION_LIST *m, CK_SLOT_ID **ret_slotids, CK_ULONG *ret_n_slotids) {
        assert_se(m);
        assert_se(ret_slotids);
        assert_se(ret_n_slotids);

        // The list may grow between asking for its size and fetching it: ask again, a bounded number of times.
        for (unsigned tries = 0; tries < 16; tries++) {
                CK_ULONG n = 0;
                if (CK_RV rv = m->C_GetSlotList(CK_FALSE, nullptr, &n); rv != CKR_OK)
                        return rv;
                if (n == 0) {
                        *ret_slotids = nullptr;
                        *ret_n_slotids = 0;
                        return CKR_OK;
                }
                if (n > SIZE_MAX / sizeof(CK_SLOT_ID))
                        return CKR_HOST_MEMORY;

                OwnedStr buf{static_cast<char *>(malloc(n * sizeof(CK_SLOT_ID)))};
                if (!buf)
                        return CKR_HOST_MEMORY;
                CK_SLOT_ID *ids = reinterpret_cast<CK_SLOT_ID *>(buf.get());
                CK_RV rv = m->C_GetSlotList(CK_FALSE, ids, &n);
                if (rv == CKR_OK) {
                        *ret_slotids = reinterpret_cast<CK_SLOT_ID *>(buf.release());
                        *ret_n_slotids = n;
                        return CKR_OK;
                }
                if (rv != CKR_BUFFER_TOO_SMALL)
                        return rv;
        }
        return CKR_BUFFER_TOO_SMALL;
}

int pkcs11_token_uri_string(const CK_TOKEN_INFO *token_info, char **ret) {
        assert_se(token_info);
        assert_se(ret);

        OwnedP11KitUri uri{uri_from_token_info(token_info)};
        if (!uri)
                return log_oom();
        if (int uri_result = sym_p11_kit_uri_format(uri.get(), P11_KIT_URI_FOR_ANY, ret); uri_result != P11_KIT_URI_OK)
                return log_warning_errno(SYNTHETIC_ERRNO(EAGAIN), "Failed to format slot URI: %s",
                                         sym_p11_kit_uri_message(uri_result));
        return 0;
}

int pkcs11_find_next_object(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE *ret) {
        CK_ULONG n = 0;
        if (CK_RV rv = m->C_FindObjects(session, ret, 1, &n); rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to find objects: %s", sym_p11_kit_strerror(rv));
        return n > 0;
}

int pkcs11_find_objects_end(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, int r) {
        CK_RV rv = m->C_FindObjectsFinal(session);
        if (r < 0)
                return r;
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to finalize object find call: %s",
                                       sym_p11_kit_strerror(rv));
        return 0;
}
