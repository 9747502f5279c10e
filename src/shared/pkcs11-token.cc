// The walk over every PKCS#11 module, slot and token p11-kit knows, and its uses: choosing a token, acquiring a
// public key and listing the tokens.
#include "pkcs11-util.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/err.h>

#include "alloc-util.h"
#include "format-table.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-util.h"

namespace {

int token_process(CK_FUNCTION_LIST *m, CK_SLOT_ID slotid, const CK_SLOT_INFO *slot_info,
                  const CK_TOKEN_INFO *token_info, P11KitUri *search_uri, Pkcs11FindTokenCallback callback,
                  void *userdata) {
        OwnedStr token_label{pkcs11_token_label(token_info)};
        if (!token_label)
                return log_oom();

        CK_SESSION_HANDLE session;
        CK_RV rv = m->C_OpenSession(slotid, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK && !(token_info->flags & CKF_TOKEN_INITIALIZED)) {
                // Software tokens keep a free slot with a token never set up: it is no reason to give up on
                // the tokens after it.
                log_warning("Failed to create session for uninitialized security token '%s', ignoring: %s",
                            token_label.get(), sym_p11_kit_strerror(rv));
                return -EAGAIN;
        }
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to create session for security token '%s': %s",
                                       token_label.get(), sym_p11_kit_strerror(rv));

        int r = callback ? callback(m, session, slotid, slot_info, token_info, search_uri, userdata) : 1;

        rv = m->C_CloseSession(session);
        if (rv != CKR_OK)
                log_warning("Failed to close session on PKCS#11 token, ignoring: %s", sym_p11_kit_strerror(rv));
        return r;
}

int slot_process(CK_FUNCTION_LIST *m, CK_SLOT_ID slotid, P11KitUri *search_uri, Pkcs11FindTokenCallback callback,
                 void *userdata) {
        CK_SLOT_INFO slot_info;
        CK_RV rv = m->C_GetSlotInfo(slotid, &slot_info);
        if (rv != CKR_OK) {
                log_warning("Failed to acquire slot info for slot %lu, ignoring slot: %s", slotid,
                            sym_p11_kit_strerror(rv));
                return -EAGAIN;
        }

        OwnedP11KitUri slot_uri{uri_from_slot_info(&slot_info)};
        if (!slot_uri)
                return log_oom();
        if (log_get_max_level() >= LOG_DEBUG) {
                OwnedStr text;
                if (int uri_result = sym_p11_kit_uri_format(slot_uri.get(), P11_KIT_URI_FOR_ANY, text.put());
                    uri_result != P11_KIT_URI_OK) {
                        log_warning("Failed to format slot URI, ignoring slot: %s",
                                    sym_p11_kit_uri_message(uri_result));
                        return -EAGAIN;
                }
                log_debug("Found slot with URI %s", text.get());
        }

        CK_TOKEN_INFO token_info;
        rv = m->C_GetTokenInfo(slotid, &token_info);
        if (rv == CKR_TOKEN_NOT_PRESENT) {
                log_debug("Token not present in slot, ignoring.");
                return -EAGAIN;
        }
        if (rv != CKR_OK) {
                log_warning("Failed to acquire token info for slot %lu, ignoring slot: %s", slotid,
                            sym_p11_kit_strerror(rv));
                return -EAGAIN;
        }

        OwnedStr token_uri_string;
        if (int r = pkcs11_token_uri_string(&token_info, token_uri_string.put()); r < 0)
                return r;

        if (search_uri && !sym_p11_kit_uri_match_token_info(search_uri, &token_info)) {
                log_debug("Found non-matching token with URI %s.", token_uri_string.get());
                return -EAGAIN;
        }
        log_debug("Found matching token with URI %s.", token_uri_string.get());

        return token_process(m, slotid, &slot_info, &token_info, search_uri, callback, userdata);
}

int module_process(CK_FUNCTION_LIST *m, P11KitUri *search_uri, Pkcs11FindTokenCallback callback, void *userdata) {
        OwnedStr name{sym_p11_kit_module_get_name(m)};
        if (!name)
                return log_oom();
        log_debug("Trying PKCS#11 module %s.", name.get());

        CK_INFO info;
        CK_RV rv = m->C_GetInfo(&info);
        if (rv != CKR_OK) {
                log_warning("Failed to get info on PKCS#11 module, ignoring module: %s", sym_p11_kit_strerror(rv));
                return -EAGAIN;
        }

        OwnedP11KitUri module_uri{uri_from_module_info(&info)};
        if (!module_uri)
                return log_oom();
        OwnedStr module_uri_string;
        if (int uri_result = sym_p11_kit_uri_format(module_uri.get(), P11_KIT_URI_FOR_ANY, module_uri_string.put());
            uri_result != P11_KIT_URI_OK) {
                log_warning("Failed to format module URI, ignoring module: %s", sym_p11_kit_uri_message(uri_result));
                return -EAGAIN;
        }
        log_debug("Found module with URI %s", module_uri_string.get());

        OwnedStr slots;
        CK_ULONG n_slots = 0;
        rv = pkcs11_get_slot_list_malloc(m, reinterpret_cast<CK_SLOT_ID **>(slots.put()), &n_slots);
        if (rv != CKR_OK) {
                log_warning("Failed to get slot list, ignoring module: %s", sym_p11_kit_strerror(rv));
                return -EAGAIN;
        }
        if (n_slots == 0) {
                log_debug("This module has no slots? Ignoring module.");
                return -EAGAIN;
        }

        const CK_SLOT_ID *ids = reinterpret_cast<const CK_SLOT_ID *>(slots.get());
        int r = -EAGAIN;
        for (CK_ULONG k = 0; k < n_slots && r == -EAGAIN; k++)
                r = slot_process(m, ids[k], search_uri, callback, userdata);
        return r;
}

} // namespace

int pkcs11_find_token(const char *pkcs11_uri, Pkcs11FindTokenCallback callback, void *userdata) {
        if (int r = dlopen_p11kit(); r < 0)
                return r;

        OwnedP11KitUri search_uri;
        if (pkcs11_uri)
                if (int r = uri_from_string(pkcs11_uri, search_uri.put()); r < 0)
                        return log_error_errno(r, "Failed to parse PKCS#11 URI '%s': %m", pkcs11_uri);

        CK_FUNCTION_LIST **modules = sym_p11_kit_modules_load_and_initialize(0);
        if (!modules)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to initialize pkcs11 modules");

        int r = -EAGAIN;
        for (CK_FUNCTION_LIST **i = modules; *i && r == -EAGAIN; i++)
                r = module_process(*i, search_uri.get(), callback, userdata);

        sym_p11_kit_modules_finalize_and_releasep(&modules);
        return r;
}

int auto_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id, const CK_SLOT_INFO *slot_info,
                  const CK_TOKEN_INFO *token_info, P11KitUri *uri, void *userdata) {
        char **t = static_cast<char **>(userdata);

        assert_se(slot_info);
        assert_se(token_info);
        assert_se(t);
        (void) m;
        (void) session;
        (void) slot_id;
        (void) uri;

        if (!FLAGS_SET(token_info->flags, CKF_RNG | CKF_LOGIN_REQUIRED))
                return -EAGAIN;

        if (*t)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTUNIQ), "More than one suitable PKCS#11 token found.");

        // Passing over what cannot be formatted, as the walk does.
        if (int r = pkcs11_token_uri_string(token_info, t); r < 0)
                return r;
        return 0;
}

int pkcs11_find_token_auto(char **ret) {
        assert_se(ret);

        OwnedStr t;
        int r = pkcs11_find_token(nullptr, auto_callback, t.put());
        if (r == -EAGAIN)
                return log_error_errno(SYNTHETIC_ERRNO(ENODEV), "No suitable PKCS#11 tokens found.");
        if (r < 0)
                return r;

        *ret = t.release();
        return 0;
}

int pkcs11_acquire_public_key_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id,
                                       const CK_SLOT_INFO *slot_info, const CK_TOKEN_INFO *token_info, P11KitUri *uri,
                                       void *userdata) {
        Pkcs11AcquirePublicKeyData *data = static_cast<Pkcs11AcquirePublicKeyData *>(userdata);

        assert_se(m);
        assert_se(slot_info);
        assert_se(token_info);
        assert_se(uri);
        assert_se(data);

        OwnedSecret<char> pin_used;
        if (int r = pkcs11_token_login(m, session, slot_id, token_info, data->askpw_friendly_name, data->askpw_icon,
                                       "pkcs11-pin", data->askpw_credential, USEC_INFINITY, data->askpw_flags,
                                       pin_used.put());
            r < 0)
                return r;

        CK_ULONG n_attributes = 0;
        CK_ATTRIBUTE *attributes = sym_p11_kit_uri_get_attributes(uri, &n_attributes);
        for (CK_ULONG i = 0; i < n_attributes; i++) {
                CK_ULONG v = 0;
                switch (attributes[i].type) {
                case CKA_CLASS:
                        if (attributes[i].ulValueLen != sizeof v)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "Invalid PKCS#11 CKA_CLASS attribute size.");
                        memcpy(&v, attributes[i].pValue, sizeof v);
                        if (!IN_SET(v, CKO_CERTIFICATE, CKO_PUBLIC_KEY))
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "Selected PKCS#11 object is not a public key or certificate, "
                                                       "refusing.");
                        break;
                case CKA_CERTIFICATE_TYPE:
                        if (attributes[i].ulValueLen != sizeof v)
                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                       "Invalid PKCS#11 CKA_CERTIFICATE_TYPE attribute size.");
                        memcpy(&v, attributes[i].pValue, sizeof v);
                        if (v != CKC_X_509)
                                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP),
                                                       "Selected PKCS#11 object is not an X.509 certificate, "
                                                       "refusing.");
                        break;
                }
        }

        CK_RV rv = m->C_FindObjectsInit(session, attributes, n_attributes);
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to initialize object find call: %s",
                                       sym_p11_kit_strerror(rv));

        CK_OBJECT_HANDLE public_key = CK_INVALID_HANDLE, certificate = CK_INVALID_HANDLE;
        unsigned n_public_keys = 0, n_certificates = 0;
        int r = 0;
        while (n_public_keys < 2 && n_certificates < 2) {
                CK_OBJECT_HANDLE candidate;
                r = pkcs11_find_next_object(m, session, &candidate);
                if (r <= 0)
                        break;

                CK_OBJECT_CLASS klass = 0;
                CK_CERTIFICATE_TYPE type = 0;
                CK_ATTRIBUTE attrs[] = {
                        {CKA_CLASS, &klass, sizeof klass},
                        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                };
                rv = m->C_GetAttributeValue(session, candidate, attrs, ELEMENTSOF(attrs));
                if (!IN_SET(rv, CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID)) {
                        r = log_error_errno(SYNTHETIC_ERRNO(EIO),
                                            "Failed to get attributes of a selected candidate: %s",
                                            sym_p11_kit_strerror(rv));
                        break;
                }
                if (attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                        log_debug("Failed to get CKA_CLASS of a selected candidate");
                        continue;
                }
                if (klass == CKO_PUBLIC_KEY) {
                        if (n_public_keys++ == 0)
                                public_key = candidate;
                        continue;
                }
                if (klass != CKO_CERTIFICATE)
                        continue;
                if (attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                        log_debug("Failed to get CKA_CERTIFICATE_TYPE of a selected candidate");
                        continue;
                }
                if (type != CKC_X_509)
                        continue;
                if (n_certificates++ == 0)
                        certificate = candidate;
        }

        if (r = pkcs11_find_objects_end(m, session, r); r < 0)
                return r;

        if (n_public_keys == 0 && n_certificates == 0)
                return log_error_errno(SYNTHETIC_ERRNO(ENOENT),
                                       "Failed to find selected public key or X.509 certificate.");
        if (n_public_keys > 1)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTUNIQ),
                                       "Provided URI matches multiple public keys, refusing.");
        if (n_certificates > 1)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTUNIQ),
                                       "Provided URI matches multiple certificates, refusing.");

        OwnedEvpPkey pkey;
        if (n_public_keys > 0) {
                r = pkcs11_token_read_public_key(m, session, public_key, pkey.put());
                if (r < 0 && n_certificates == 0)
                        return log_error_errno(r, "Failed to read a found public key.");
        }
        if (!pkey) {
                Owned<X509, X509_free> cert;
                r = pkcs11_token_read_x509_certificate(m, session, certificate, cert.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read a found X.509 certificate.");
                pkey.reset(X509_get_pubkey(cert.get()));
                if (!pkey) {
                        ERR_clear_error();
                        return log_error_errno(SYNTHETIC_ERRNO(EIO),
                                               "Failed to extract public key from X.509 certificate.");
                }
        }

        (void) pkcs11_token_acquire_rng(m, session);

        erase_and_free(data->pin_used);
        data->pin_used = pin_used.release();
        EVP_PKEY_free(data->pkey);
        data->pkey = pkey.release();
        return 0;
}

int pkcs11_acquire_public_key(const char *uri, const char *askpw_friendly_name, const char *askpw_icon,
                              const char *askpw_credential, AskPasswordFlags askpw_flags, EVP_PKEY **ret_pkey,
                              char **ret_pin_used) {
        assert_se(uri);
        assert_se(ret_pkey);

        Pkcs11AcquirePublicKeyData data = {
                .pin_used = nullptr,
                .pkey = nullptr,
                .askpw_friendly_name = askpw_friendly_name,
                .askpw_icon = askpw_icon,
                .askpw_credential = askpw_credential,
                .askpw_flags = askpw_flags,
        };
        int r = pkcs11_find_token(uri, pkcs11_acquire_public_key_callback, &data);
        OwnedSecret<char> pin_used{data.pin_used};
        OwnedEvpPkey pkey{data.pkey};
        if (r == -EAGAIN)
                return log_error_errno(SYNTHETIC_ERRNO(ENXIO), "Specified PKCS#11 token with URI '%s' not found.", uri);
        if (r < 0)
                return r;

        *ret_pkey = pkey.release();
        if (ret_pin_used)
                *ret_pin_used = pin_used.release();
        return 0;
}

int list_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id, const CK_SLOT_INFO *slot_info,
                  const CK_TOKEN_INFO *token_info, P11KitUri *uri, void *userdata) {
        Table *t = static_cast<Table *>(userdata);

        assert_se(slot_info);
        assert_se(token_info);
        assert_se(t);
        (void) m;
        (void) session;
        (void) slot_id;
        (void) uri;

        // Software tokens are left out: only a device someone plugged in is worth offering.
        if (!FLAGS_SET(slot_info->flags, CKF_TOKEN_PRESENT | CKF_HW_SLOT))
                return -EAGAIN;

        OwnedStr label{pkcs11_token_label(token_info)};
        OwnedStr manufacturer{pkcs11_token_manufacturer_id(token_info)};
        OwnedStr model{pkcs11_token_model(token_info)};
        if (!label || !manufacturer || !model)
                return log_oom();

        OwnedStr token_uri_string;
        if (int r = pkcs11_token_uri_string(token_info, token_uri_string.put()); r < 0)
                return r;

        if (int r = table_add_many(t, TABLE_STRING, token_uri_string.get(), TABLE_STRING, label.get(), TABLE_STRING,
                                   manufacturer.get(), TABLE_STRING, model.get());
            r < 0)
                return log_error_errno(r, "Failed to add cells to table: %m");

        return -EAGAIN;
}

int pkcs11_list_tokens(void) {
        OwnedTable t{table_new("uri", "label", "manufacturer", "model")};
        if (!t)
                return log_oom();

        int r = pkcs11_find_token(nullptr, list_callback, t.get());
        if (r < 0 && r != -EAGAIN)
                return r;

        if (table_get_rows(t.get()) <= 1) {
                log_info("No suitable PKCS#11 tokens found.");
                return 0;
        }

        if (int k = table_print(t.get(), stdout); k < 0)
                return log_error_errno(k, "Failed to show device table: %m");
        return 0;
}
