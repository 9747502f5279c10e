// The scripted PKCS#11 module of the tests: tokens whose PIN state, slots, buffers and mechanisms a test sets, for
// what a software token never shows (a PIN pad, a low or final PIN count, a locked PIN, hardware slots, a growing
// slot list, short output buffers, ECDH on compressed points only). Built as a shared library that p11-kit loads
// from a module file and that tests open themselves; both reach the one State below.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkcs11-util.h"

namespace vxtest::p11 {

struct Object {
        CK_OBJECT_HANDLE handle;
        std::map<CK_ATTRIBUTE_TYPE, std::string> attributes; // values as raw bytes
};

struct Slot {
        CK_SLOT_ID id = 1;
        CK_FLAGS slot_flags = CKF_TOKEN_PRESENT | CKF_HW_SLOT;
        std::string label = "scripted";
        CK_FLAGS token_flags = CKF_LOGIN_REQUIRED | CKF_RNG | CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
        std::string pin = "1234";
        // With max_tries > 0 the token counts wrong PINs and reports them: a low count below max_tries, a final try
        // at 1, a locked PIN at 0. With 0 it never counts.
        int max_tries = 0, tries_left = 0;
        CK_FLAGS ecdh_flags = CKF_DERIVE | CKF_EC_UNCOMPRESS;
        std::vector<Object> objects;
};

struct State {
        std::vector<Slot> slots;
        bool slots_grow = false; // every call reports one slot more
        CK_ULONG grown = 0;
        // What the module was asked, one line per call of interest: "C_Login 1234", "C_Login pad",
        // "C_GetSlotList", "C_FindObjectsInit", "C_Decrypt", "C_DeriveKey <hex of the public data>", "C_DestroyObject
        // <handle>", "C_GenerateRandom".
        std::vector<std::string> calls;
        CK_OBJECT_HANDLE next_handle = 1000;
};

// C_GetAttributeValue over an object's attributes, as the standard has it: lengths for a NULL value, a missing
// attribute or a short buffer marked unavailable, CKR_ATTRIBUTE_TYPE_INVALID before CKR_BUFFER_TOO_SMALL.
inline CK_RV serve_attributes(const std::map<CK_ATTRIBUTE_TYPE, std::string> &attributes, CK_ATTRIBUTE *tmpl,
                              CK_ULONG n) {
        CK_RV rv = CKR_OK;
        for (CK_ULONG i = 0; i < n; i++) {
                auto a = attributes.find(tmpl[i].type);
                if (a == attributes.end()) {
                        tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                        rv = CKR_ATTRIBUTE_TYPE_INVALID;
                } else if (!tmpl[i].pValue)
                        tmpl[i].ulValueLen = a->second.size();
                else if (tmpl[i].ulValueLen < a->second.size()) {
                        tmpl[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
                        if (rv == CKR_OK)
                                rv = CKR_BUFFER_TOO_SMALL;
                } else {
                        a->second.copy(static_cast<char *>(tmpl[i].pValue), a->second.size());
                        tmpl[i].ulValueLen = a->second.size();
                }
        }
        return rv;
}

// The bytes of a value, for attribute maps and comparisons.
inline std::string bytes(const void *p, size_t n) {
        return std::string(static_cast<const char *>(p), n);
}

inline std::string ulong_bytes(CK_ULONG v) {
        return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}

inline std::string bool_bytes(bool b) {
        return std::string(1, b ? CK_TRUE : CK_FALSE);
}

} // namespace vxtest::p11

// The module's one state, for the test to set up and read back.
extern "C" vxtest::p11::State *vxtest_p11_state(void);
