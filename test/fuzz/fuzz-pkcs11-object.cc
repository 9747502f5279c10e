// Fuzz target for the PKCS#11 key and certificate readers: the input is the attributes of one token object,
// served by an in-process function list as a token would. Each record is an attribute index (one byte, into the
// table below), a length (two bytes, little-endian) and that many value bytes.
#include <stdint.h>

#include <algorithm>
#include <map>
#include <string>

#include "log.h"
#include "pkcs11-scripted.h"
#include "pkcs11-util.h"

namespace {

constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
        CKA_CLASS,           CKA_VALUE,           CKA_KEY_TYPE,  CKA_MODULUS,
        CKA_PUBLIC_EXPONENT, CKA_PUBLIC_KEY_INFO, CKA_EC_PARAMS, CKA_EC_POINT,
};

std::map<CK_ATTRIBUTE_TYPE, std::string> attributes;

CK_RV get_attribute_value(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE *tmpl, CK_ULONG n) {
        return vxtest::p11::serve_attributes(attributes, tmpl, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        static bool loaded = [] {
                log_set_max_level(LOG_CRIT);
                return dlopen_p11kit() >= 0;
        }();
        if (!loaded)
                return 0;

        attributes.clear();
        for (size_t i = 0; i + 3 <= size;) {
                size_t len = data[i + 1] | (static_cast<size_t>(data[i + 2]) << 8);
                CK_ATTRIBUTE_TYPE type = kTypes[data[i] % (sizeof kTypes / sizeof kTypes[0])];
                i += 3;
                len = std::min(len, size - i);
                attributes[type] = std::string(reinterpret_cast<const char *>(data + i), len);
                i += len;
        }

        // Only the one function the readers use: anything else would crash here.
        CK_FUNCTION_LIST m = {};
        m.C_GetAttributeValue = get_attribute_value;

        EVP_PKEY *pkey = nullptr;
        int r = pkcs11_token_read_public_key(&m, 1, 1, &pkey);
        assert_se(r >= 0 ? pkey != nullptr : pkey == nullptr);
        assert_se(r >= 0 || r == -EIO || r == -EINVAL || r == -EOPNOTSUPP || r == -ENOMEM);
        EVP_PKEY_free(pkey);

        X509 *cert = nullptr;
        r = pkcs11_token_read_x509_certificate(&m, 1, 1, &cert);
        assert_se(r >= 0 ? cert != nullptr : cert == nullptr);
        assert_se(r >= 0 || r == -EIO || r == -EBADMSG || r == -ENOMEM);
        X509_free(cert);
        return 0;
}
