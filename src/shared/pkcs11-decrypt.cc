// Recovering a volume key with a private key on a PKCS#11 token (RSA decryption or ECDH), and the token walk
// callback of disk unlocking.
#include "pkcs11-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <openssl/ec.h>

#include <openssl/err.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-util.h"

namespace {

int pkcs11_token_decrypt_data_rsa(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                  const void *encrypted_data, size_t encrypted_data_size, void **ret_decrypted_data,
                                  size_t *ret_decrypted_data_size) {
        CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
        CK_RV rv = m->C_DecryptInit(session, &mechanism, object);
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to initialize decryption on security token: %s",
                                       sym_p11_kit_strerror(rv));

        CK_BYTE *in = static_cast<CK_BYTE *>(const_cast<void *>(encrypted_data));
        CK_ULONG size = encrypted_data_size;
        OwnedSecret<CK_BYTE> buf{static_cast<CK_BYTE *>(malloc(size))};
        if (!buf)
                return log_oom();

        CK_ULONG capacity = size;
        rv = m->C_Decrypt(session, in, encrypted_data_size, buf.get(), &size);
        if (rv == CKR_BUFFER_TOO_SMALL) {
                buf.reset(static_cast<CK_BYTE *>(malloc(std::max<CK_ULONG>(size, 1))));
                if (!buf)
                        return log_oom();
                capacity = size;
                rv = m->C_Decrypt(session, in, encrypted_data_size, buf.get(), &size);
        }
        if (rv == CKR_OK && size > capacity)
                rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to decrypt key on security token: %s",
                                       sym_p11_kit_strerror(rv));

        log_info("Successfully decrypted key with security token.");
        *ret_decrypted_data = buf.release();
        *ret_decrypted_data_size = size;
        return 0;
}

// The EC parameters of the private key, or else of the public key that goes with it.
int ec_params_of_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, OwnedStr &ret,
                     CK_ULONG &ret_size) {
        CK_ATTRIBUTE a = {CKA_EC_PARAMS, nullptr, 0};
        CK_RV rv = m->C_GetAttributeValue(session, object, &a, 1);
        if (!IN_SET(rv, CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID))
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve length of CKA_EC_PARAMS: %s",
                                       sym_p11_kit_strerror(rv));

        const char *read_message = "Failed to retrieve CKA_EC_PARAMS from a private key: %s";
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || rv != CKR_OK) {
                CK_OBJECT_HANDLE public_key;
                if (int r = pkcs11_token_find_related_object(m, session, object, CKO_PUBLIC_KEY, &public_key); r < 0)
                        return log_error_errno(r, "Failed to find a public key for compressing a EC point");
                object = public_key;

                a = {CKA_EC_PARAMS, nullptr, 0};
                rv = m->C_GetAttributeValue(session, object, &a, 1);
                if (!IN_SET(rv, CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID))
                        return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve length of CKA_EC_PARAMS: %s",
                                               sym_p11_kit_strerror(rv));
                if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || rv != CKR_OK)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "The public key does not have CKA_EC_PARAMS");
                read_message = "Failed to retrieve CKA_EC_PARAMS from a public key: %s";
        }

        CK_ULONG size = a.ulValueLen;
        OwnedStr buf{static_cast<char *>(malloc(std::max<CK_ULONG>(size, 1)))};
        if (!buf)
                return log_oom();
        a.pValue = buf.get();
        rv = m->C_GetAttributeValue(session, object, &a, 1);
        if (rv == CKR_OK && a.ulValueLen > size)
                rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), read_message, sym_p11_kit_strerror(rv));

        ret = static_cast<OwnedStr &&>(buf);
        ret_size = a.ulValueLen;
        return 0;
}

int ecc_convert_to_compressed(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              const void *uncompressed_point, size_t uncompressed_point_size, OwnedStr &ret,
                              size_t &ret_size) {
        OwnedStr params;
        CK_ULONG params_size = 0;
        if (int r = ec_params_of_key(m, session, object, params, params_size); r < 0)
                return r;

        const unsigned char *p = reinterpret_cast<const unsigned char *>(params.get());
        OwnedEcGroup group{d2i_ECPKParameters(nullptr, &p, static_cast<long>(params_size))};
        if (!group) {
                ERR_clear_error();
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unable to decode CKA_EC_PARAMS");
        }

        OwnedEcPoint point{EC_POINT_new(group.get())};
        if (!point)
                return log_oom();
        if (EC_POINT_oct2point(group.get(), point.get(), static_cast<const unsigned char *>(uncompressed_point),
                               uncompressed_point_size, nullptr) != 1) {
                ERR_clear_error();
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Unable to decode an uncompressed EC point");
        }

        size_t size = EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED, nullptr, 0, nullptr);
        if (size == 0) {
                ERR_clear_error();
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to determine size of a compressed EC point");
        }
        OwnedStr buf{static_cast<char *>(malloc(size))};
        if (!buf)
                return log_oom();
        if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_COMPRESSED,
                               reinterpret_cast<unsigned char *>(buf.get()), size, nullptr) != size) {
                ERR_clear_error();
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to convert a EC point to compressed format");
        }

        ret = static_cast<OwnedStr &&>(buf);
        ret_size = size;
        return 0;
}

void destroy_shared_secret(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        if (CK_RV rv = m->C_DestroyObject(session, object); rv != CKR_OK)
                log_warning("Failed to destroy a shared secret, ignoring: %s", sym_p11_kit_strerror(rv));
}

int pkcs11_token_decrypt_data_ecc(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                  const void *encrypted_data, size_t encrypted_data_size, void **ret_decrypted_data,
                                  size_t *ret_decrypted_data_size) {
        CK_SESSION_INFO session_info;
        CK_RV rv = m->C_GetSessionInfo(session, &session_info);
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to get information about the PKCS#11 session: %s",
                                       sym_p11_kit_strerror(rv));

        CK_MECHANISM_INFO mechanism_info;
        rv = m->C_GetMechanismInfo(session_info.slotID, CKM_ECDH1_DERIVE, &mechanism_info);
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to get information about CKM_ECDH1_DERIVE: %s",
                                       sym_p11_kit_strerror(rv));

        OwnedStr compressed;
        size_t compressed_size = 0;
        const void *point = encrypted_data;
        size_t point_size = encrypted_data_size;
        if (!(mechanism_info.flags & CKF_EC_UNCOMPRESS)) {
                if (mechanism_info.flags & CKF_EC_COMPRESS) {
                        log_debug("CKM_ECDH1_DERIVE accepts compressed EC points only, trying to convert.");
                        if (int r = ecc_convert_to_compressed(m, session, object, encrypted_data, encrypted_data_size,
                                                              compressed, compressed_size);
                            r < 0)
                                return r;
                        point = compressed.get();
                        point_size = compressed_size;
                } else
                        log_debug("Both CKF_EC_UNCOMPRESS and CKF_EC_COMPRESS are false for CKM_ECDH1_DERIVE, "
                                  "ignoring.");
        }

        CK_ECDH1_DERIVE_PARAMS params = {
                .kdf = CKD_NULL,
                .ulSharedDataLen = 0,
                .pSharedData = nullptr,
                .ulPublicDataLen = point_size,
                .pPublicData = static_cast<CK_BYTE *>(const_cast<void *>(point)),
        };
        CK_MECHANISM mechanism = {CKM_ECDH1_DERIVE, &params, sizeof params};
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_OBJECT_CLASS secret_class = CKO_SECRET_KEY;
        CK_KEY_TYPE secret_type = CKK_GENERIC_SECRET;
        CK_ATTRIBUTE tmpl[] = {
                {CKA_TOKEN, &no, sizeof no},
                {CKA_CLASS, &secret_class, sizeof secret_class},
                {CKA_KEY_TYPE, &secret_type, sizeof secret_type},
                {CKA_SENSITIVE, &no, sizeof no},
                {CKA_EXTRACTABLE, &yes, sizeof yes},
        };

        CK_OBJECT_HANDLE shared_secret_handle;
        rv = m->C_DeriveKey(session, &mechanism, object, tmpl, ELEMENTSOF(tmpl), &shared_secret_handle);
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to derive a shared secret: %s",
                                       sym_p11_kit_strerror(rv));

        CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
        rv = m->C_GetAttributeValue(session, shared_secret_handle, &a, 1);
        if (rv == CKR_OK && a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
                rv = CKR_ATTRIBUTE_TYPE_INVALID;
        if (rv != CKR_OK) {
                destroy_shared_secret(m, session, shared_secret_handle);
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve shared secret length: %s",
                                       sym_p11_kit_strerror(rv));
        }

        CK_ULONG size = a.ulValueLen;
        OwnedSecret<CK_BYTE> buf{static_cast<CK_BYTE *>(malloc(std::max<CK_ULONG>(size, 1)))};
        if (!buf) {
                destroy_shared_secret(m, session, shared_secret_handle);
                return log_oom();
        }
        a.pValue = buf.get();
        rv = m->C_GetAttributeValue(session, shared_secret_handle, &a, 1);
        destroy_shared_secret(m, session, shared_secret_handle);
        if (rv == CKR_OK && a.ulValueLen > size)
                rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve a shared secret: %s",
                                       sym_p11_kit_strerror(rv));

        log_info("Successfully derived key with security token.");
        *ret_decrypted_data = buf.release();
        *ret_decrypted_data_size = a.ulValueLen;
        return 0;
}

} // namespace

int pkcs11_token_decrypt_data(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                              const void *encrypted_data, size_t encrypted_data_size, void **ret_decrypted_data,
                              size_t *ret_decrypted_data_size) {
        assert_se(m);
        assert_se(encrypted_data);
        assert_se(encrypted_data_size > 0);
        assert_se(ret_decrypted_data);
        assert_se(ret_decrypted_data_size);

        CK_KEY_TYPE key_type = 0;
        CK_ATTRIBUTE a = {CKA_KEY_TYPE, &key_type, sizeof key_type};
        if (CK_RV rv = m->C_GetAttributeValue(session, object, &a, 1); rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve private key type");

        switch (key_type) {
        case CKK_RSA:
                return pkcs11_token_decrypt_data_rsa(m, session, object, encrypted_data, encrypted_data_size,
                                                     ret_decrypted_data, ret_decrypted_data_size);
        case CKK_EC:
                return pkcs11_token_decrypt_data_ecc(m, session, object, encrypted_data, encrypted_data_size,
                                                     ret_decrypted_data, ret_decrypted_data_size);
        default:
                return log_error_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported private key type: %lu", key_type);
        }
}

int pkcs11_crypt_device_callback(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_SLOT_ID slot_id,
                                 const CK_SLOT_INFO *slot_info, const CK_TOKEN_INFO *token_info, P11KitUri *uri,
                                 void *userdata) {
        Pkcs11CryptDeviceCallbackData *data = static_cast<Pkcs11CryptDeviceCallbackData *>(userdata);

        assert_se(m);
        assert_se(slot_info);
        assert_se(token_info);
        assert_se(uri);
        assert_se(data);

        if (int r = pkcs11_token_login(m, session, slot_id, token_info, data->friendly_name, "drive-harddisk",
                                       "pkcs11-pin", data->askpw_credential, data->until, data->askpw_flags, nullptr);
            r < 0)
                return r;

        (void) pkcs11_token_acquire_rng(m, session);

        CK_OBJECT_HANDLE object;
        if (int r = pkcs11_token_find_private_key(m, session, uri, &object); r < 0)
                return r;

        void *decrypted = nullptr;
        size_t decrypted_size = 0;
        if (int r = pkcs11_token_decrypt_data(m, session, object, data->encrypted_key, data->encrypted_key_size,
                                              &decrypted, &decrypted_size);
            r < 0)
                return r;

        erase_and_free(data->decrypted_key);
        data->decrypted_key = decrypted;
        data->decrypted_key_size = decrypted_size;
        return 0;
}

void pkcs11_crypt_device_callback_data_release(Pkcs11CryptDeviceCallbackData *data) {
        assert_se(data);

        data->decrypted_key = erase_and_free(data->decrypted_key);
        data->decrypted_key_size = 0;
        if (data->free_encrypted_key) {
                free(data->encrypted_key);
                data->encrypted_key = nullptr;
                data->encrypted_key_size = 0;
        }
}
