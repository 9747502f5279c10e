// A PKCS#11 module whose tokens a test scripts (see pkcs11-scripted.h): slots, PIN state, objects, short output
// buffers and the point form its ECDH accepts.
#include "pkcs11-scripted.h"

#include <string.h>

#include <algorithm>

#include "hex.h"

using vxtest::p11::Object;
using vxtest::p11::Slot;
using vxtest::p11::State;

namespace {

// Plays a PKCS#11 token module from one shared script: a test fills the state it gets from
// vxtest_p11_state(), and the functions in the table from C_GetFunctionList() answer from it. A
// call on a session goes from the handle to the session, from there to its slot by ID, and then to
// the objects of that slot. Logins, derivations and destroyed objects change the script itself, so
// later calls see their effect. Many calls also append a line to state.calls, from which a test
// reads what was asked and in which order.
State state;

// Holds the progress of one session's search and decryption. The slot is kept as an ID and looked
// up again on each use, so the script's slot list may move in memory. A slot must stay listed
// while a session refers to it, because the session calls dereference the result of that lookup.
struct Session {
        CK_SLOT_ID slot;
        std::vector<CK_OBJECT_HANDLE> found;
        // Index in found of the first handle not yet handed out.
        size_t next = 0;
        bool finding = false;
        // CK_INVALID_HANDLE means that no decryption is pending.
        CK_OBJECT_HANDLE decrypt_key = CK_INVALID_HANDLE;
};
// A std::map keeps its elements in place on insertion, so a Session pointer stays good until that
// session is erased.
std::map<CK_SESSION_HANDLE, Session> sessions;
// Starts at 1 because 0 is CK_INVALID_HANDLE. It only counts up, even across C_Finalize, so the
// handle of a closed session is refused and not taken for a newer session.
CK_SESSION_HANDLE next_session = 1;

Slot *find_slot(CK_SLOT_ID id) {
        for (Slot &s : state.slots)
                if (s.id == id)
                        return &s;
        return nullptr;
}

// The pointer is into the map: closing the session or finalising the module ends its life.
Session *find_session(CK_SESSION_HANDLE h) {
        auto i = sessions.find(h);
        return i == sessions.end() ? nullptr : &i->second;
}

Object *find_object(Slot &slot, CK_OBJECT_HANDLE h) {
        for (Object &o : slot.objects)
                if (o.handle == h)
                        return &o;
        return nullptr;
}

// Cryptoki text fields have a fixed width, are filled with blanks and carry no terminating NUL.
// "scripted" in the 16-byte model field gives 8 letters and 8 blanks; text longer than the field
// is cut.
void pad(unsigned char *field, size_t width, const std::string &s) {
        memset(field, ' ', width);
        memcpy(field, s.data(), std::min(width, s.size()));
}

// Derives the PIN warning from the counter and returns one flag at most. With max_tries 3, the
// flags are none at 3 left, COUNT_LOW at 2, FINAL_TRY at 1 and LOCKED at 0. A max_tries of 0 or
// less means that the token does not count tries.
CK_FLAGS pin_flags(const Slot &s) {
        if (s.max_tries <= 0)
                return 0;
        if (s.tries_left <= 0)
                return CKF_USER_PIN_LOCKED;
        // Must come before the COUNT_LOW test, which one remaining try would satisfy as well.
        if (s.tries_left == 1)
                return CKF_USER_PIN_FINAL_TRY;
        return s.tries_left < s.max_tries ? CKF_USER_PIN_COUNT_LOW : 0;
}

// Assigned to a table entry, the template takes its argument types from that entry's function
// pointer, so one body serves all the signatures.
template <class... A>
CK_RV unsupported(A...) {
        return CKR_FUNCTION_NOT_SUPPORTED;
}

// The test opens the module beside p11-kit: both may initialise and finalise it, in any order.
CK_RV initialize(void *) {
        return CKR_OK;
}

// Drops the sessions of whoever uses the module, not just the caller's. Slots, PIN counters,
// objects and the call log are kept.
CK_RV finalize(void *) {
        sessions.clear();
        return CKR_OK;
}

CK_RV get_info(CK_INFO *info) {
        *info = {};
        info->cryptokiVersion = {2, 40};
        pad(info->manufacturerID, sizeof info->manufacturerID, "vexmora tests");
        pad(info->libraryDescription, sizeof info->libraryDescription, "scripted module");
        info->libraryVersion = {1, 0};
        return CKR_OK;
}

// The token-present argument is ignored, so slots without a token are listed too. Both branches
// follow the two-call convention: a null list asks for the count, and a list that is too short is
// refused with the needed count in *count.
CK_RV get_slot_list(CK_BBOOL, CK_SLOT_ID *list, CK_ULONG *count) {
        state.calls.push_back("C_GetSlotList");
        if (state.slots_grow) {
                // The count rises on each call, size queries included. From 0, a query reports 1,
                // a fetch with room for 1 then needs 2, and a retry with room for 2 needs 3. A
                // caller that allocates exactly what it was told never catches up; it needs spare
                // room or a limit on its retries.
                CK_ULONG n = ++state.grown;
                if (!list) {
                        *count = n;
                        return CKR_OK;
                }
                if (*count < n) {
                        *count = n;
                        return CKR_BUFFER_TOO_SMALL;
                }
                // The IDs are made up as 1 to n and need not exist in state.slots.
                for (CK_ULONG i = 0; i < n; i++)
                        list[i] = i + 1;
                *count = n;
                return CKR_OK;
        }
        CK_ULONG n = state.slots.size();
        if (!list) {
                *count = n;
                return CKR_OK;
        }
        // With 2 scripted slots, room for 1 is refused and room for 5 is accepted; *count becomes
        // 2 either way.
        if (*count < n) {
                *count = n;
                return CKR_BUFFER_TOO_SMALL;
        }
        for (CK_ULONG i = 0; i < n; i++)
                list[i] = state.slots[i].id;
        *count = n;
        return CKR_OK;
}

CK_RV get_slot_info(CK_SLOT_ID id, CK_SLOT_INFO *info) {
        Slot *s = find_slot(id);
        if (!s)
                return CKR_SLOT_ID_INVALID;
        *info = {};
        pad(info->slotDescription, sizeof info->slotDescription, "scripted slot " + std::to_string(id));
        pad(info->manufacturerID, sizeof info->manufacturerID, "vexmora tests");
        info->flags = s->slot_flags;
        return CKR_OK;
}

CK_RV get_token_info(CK_SLOT_ID id, CK_TOKEN_INFO *info) {
        Slot *s = find_slot(id);
        if (!s)
                return CKR_SLOT_ID_INVALID;
        // An empty slot still answers C_GetSlotInfo; only calls that need the token are refused.
        if (!(s->slot_flags & CKF_TOKEN_PRESENT))
                return CKR_TOKEN_NOT_PRESENT;
        *info = {};
        pad(info->label, sizeof info->label, s->label);
        pad(info->manufacturerID, sizeof info->manufacturerID, "vexmora tests");
        pad(info->model, sizeof info->model, "scripted");
        pad(info->serialNumber, sizeof info->serialNumber, std::to_string(id));
        // Worked out anew on each call, so a failed login shows in the next token query.
        info->flags = s->token_flags | pin_flags(*s);
        // These limits are only reported; login() does not check a PIN's length against them.
        info->ulMaxPinLen = 64;
        info->ulMinPinLen = 1;
        return CKR_OK;
}

CK_RV get_mechanism_info(CK_SLOT_ID id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO *info) {
        Slot *s = find_slot(id);
        if (!s)
                return CKR_SLOT_ID_INVALID;
        *info = {};
        switch (type) {
        case CKM_ECDH1_DERIVE:
                // The same flags decide in derive_key() which point form is accepted, so what is
                // announced and what is enforced agree.
                info->flags = s->ecdh_flags;
                return CKR_OK;
        case CKM_RSA_PKCS:
                info->flags = CKF_DECRYPT;
                return CKR_OK;
        default:
                return CKR_MECHANISM_INVALID;
        }
}

// Only the slot is remembered. The other flags, such as read-write, are checked by nothing later,
// and the notification callback is dropped.
CK_RV open_session(CK_SLOT_ID id, CK_FLAGS flags, void *, CK_NOTIFY, CK_SESSION_HANDLE *ret) {
        Slot *s = find_slot(id);
        if (!s)
                return CKR_SLOT_ID_INVALID;
        // PKCS#11 requires this flag on every session.
        if (!(flags & CKF_SERIAL_SESSION))
                return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
        if (!(s->slot_flags & CKF_TOKEN_PRESENT))
                return CKR_TOKEN_NOT_PRESENT;
        *ret = next_session++;
        sessions[*ret] = Session{.slot = id};
        return CKR_OK;
}

// An unfinished search or decryption goes with the session. Derived objects belong to the slot and
// stay until C_DestroyObject.
CK_RV close_session(CK_SESSION_HANDLE h) {
        return sessions.erase(h) ? CKR_OK : CKR_SESSION_HANDLE_INVALID;
}

CK_RV get_session_info(CK_SESSION_HANDLE h, CK_SESSION_INFO *info) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        *info = {};
        info->slotID = se->slot;
        // Reports a serial session whatever flags it was opened with; the state field stays 0,
        // also after a login.
        info->flags = CKF_SERIAL_SESSION;
        return CKR_OK;
}

// Checks the PIN and keeps the slot's try counter, but records no logged-in state: no other call
// here asks for a login.
CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE, CK_UTF8CHAR *pin, CK_ULONG pin_len) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        Slot &s = *find_slot(se->slot);
        // A null PIN asks the token to collect it on its own pad. This succeeds only if the slot
        // has the protected path flag, and it leaves the try counter alone.
        if (!pin) {
                state.calls.push_back("C_Login pad");
                return (s.token_flags & CKF_PROTECTED_AUTHENTICATION_PATH) ? CKR_OK : CKR_ARGUMENTS_BAD;
        }
        std::string given(reinterpret_cast<const char *>(pin), pin_len);
        // The PIN is logged as given and before any check, so wrong and locked-out attempts show
        // up too.
        state.calls.push_back("C_Login " + given);
        // Comes before the comparison, so a locked token refuses even the right PIN. With
        // max_tries 3, three wrong PINs count 3, 2, 1, 0 and the fourth attempt gets
        // CKR_PIN_LOCKED.
        if (s.max_tries > 0 && s.tries_left <= 0)
                return CKR_PIN_LOCKED;
        if (given == s.pin) {
                // A right PIN restores the full count: after two wrong ones out of 3, the counter
                // goes from 1 back to 3.
                s.tries_left = s.max_tries;
                return CKR_OK;
        }
        if (s.max_tries > 0)
                s.tries_left--;
        return CKR_PIN_INCORRECT;
}

// Succeeds for any handle, as login() leaves nothing to undo.
CK_RV logout(CK_SESSION_HANDLE) {
        return CKR_OK;
}

// An object matches if it has each template attribute with the same length and bytes. An empty
// template matches every object. Lengths are compared first, so memcmp() stays within the stored
// value.
bool matches(const Object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG n) {
        for (CK_ULONG i = 0; i < n; i++) {
                auto a = o.attributes.find(tmpl[i].type);
                if (a == o.attributes.end() || a->second.size() != tmpl[i].ulValueLen ||
                    memcmp(a->second.data(), tmpl[i].pValue, tmpl[i].ulValueLen) != 0)
                        return false;
        }
        return true;
}

// Collects all matching handles at once, so objects derived or destroyed during the search do not
// change its results.
CK_RV find_objects_init(CK_SESSION_HANDLE h, CK_ATTRIBUTE *tmpl, CK_ULONG n) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        state.calls.push_back("C_FindObjectsInit");
        // A second search must wait for C_FindObjectsFinal. The refusal leaves the running search
        // as it was, but is logged like any other attempt.
        if (se->finding)
                return CKR_OPERATION_ACTIVE;
        se->found.clear();
        se->next = 0;
        se->finding = true;
        for (const Object &o : find_slot(se->slot)->objects)
                if (matches(o, tmpl, n))
                        se->found.push_back(o.handle);
        return CKR_OK;
}

// Hands out the found handles in pages: 3 matches with max 2 come as 2, then 1, then 0. Reaching 0
// does not end the search; C_FindObjectsFinal does.
CK_RV find_objects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE *ret, CK_ULONG max, CK_ULONG *n) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        if (!se->finding)
                return CKR_OPERATION_NOT_INITIALIZED;
        *n = 0;
        while (*n < max && se->next < se->found.size())
                ret[(*n)++] = se->found[se->next++];
        return CKR_OK;
}

CK_RV find_objects_final(CK_SESSION_HANDLE h) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        if (!se->finding)
                return CKR_OPERATION_NOT_INITIALIZED;
        se->finding = false;
        return CKR_OK;
}

CK_RV get_attribute_value(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *tmpl, CK_ULONG n) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        // Only the session's own slot is searched, so a handle from another slot counts only if
        // that slot's number is used here too.
        Object *o = find_object(*find_slot(se->slot), object);
        if (!o)
                return CKR_OBJECT_HANDLE_INVALID;
        return vxtest::p11::serve_attributes(o->attributes, tmpl, n);
}

// Only the key's existence is checked. A second call replaces the pending key and is not refused.
CK_RV decrypt_init(CK_SESSION_HANDLE h, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        if (mechanism->mechanism != CKM_RSA_PKCS)
                return CKR_MECHANISM_INVALID;
        if (!find_object(*find_slot(se->slot), key))
                return CKR_KEY_HANDLE_INVALID;
        se->decrypt_key = key;
        return CKR_OK;
}

// The "plaintext" is the ciphertext twice: always longer than the buffer a caller sizes after the ciphertext.
CK_RV decrypt(CK_SESSION_HANDLE h, CK_BYTE *in, CK_ULONG in_len, CK_BYTE *out, CK_ULONG *out_len) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        if (se->decrypt_key == CK_INVALID_HANDLE)
                return CKR_OPERATION_NOT_INITIALIZED;
        state.calls.push_back("C_Decrypt");
        // A 256-byte ciphertext needs 512 bytes, so a 256-byte buffer is refused once and the
        // retry with 512 succeeds.
        CK_ULONG need = 2 * in_len;
        if (!out) {
                *out_len = need;
                return CKR_OK;
        }
        if (*out_len < need) {
                *out_len = need;
                return CKR_BUFFER_TOO_SMALL;
        }
        memcpy(out, in, in_len);
        memcpy(out + in_len, in, in_len);
        *out_len = need;
        // Cleared only on success. A size query or a buffer that is too small keeps the key, so
        // the caller can repeat C_Decrypt without another C_DecryptInit.
        se->decrypt_key = CK_INVALID_HANDLE;
        return CKR_OK;
}

// The "shared secret" is "secret:" and the public data as given, so a test sees which form of the point came.
CK_RV derive_key(CK_SESSION_HANDLE h, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE base, CK_ATTRIBUTE *tmpl, CK_ULONG n,
                 CK_OBJECT_HANDLE *ret) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        // The size is checked before the parameter is read as CK_ECDH1_DERIVE_PARAMS below.
        if (mechanism->mechanism != CKM_ECDH1_DERIVE || mechanism->ulParameterLen != sizeof(CK_ECDH1_DERIVE_PARAMS))
                return CKR_MECHANISM_PARAM_INVALID;
        Slot &s = *find_slot(se->slot);
        if (!find_object(s, base))
                return CKR_KEY_HANDLE_INVALID;
        const auto *p = static_cast<const CK_ECDH1_DERIVE_PARAMS *>(mechanism->pParameter);
        // Logged before the point form is judged, so a test sees refused attempts as well as the
        // retry in the other form.
        state.calls.push_back("C_DeriveKey " + vxtest::to_hex({p->pPublicData, p->ulPublicDataLen}));

        // A point in the form the mechanism does not take is refused, as a token would.
        bool compressed = p->ulPublicDataLen > 0 && (p->pPublicData[0] == 2 || p->pPublicData[0] == 3);
        // Refuses only when the slot announces compressed points and not uncompressed ones. A
        // point starting with 4 then fails and one starting with 2 or 3 passes; with both flags or
        // neither, any form passes.
        if (!(s.ecdh_flags & CKF_EC_UNCOMPRESS) && (s.ecdh_flags & CKF_EC_COMPRESS) && !compressed)
                return CKR_MECHANISM_PARAM_INVALID;

        Object o{.handle = state.next_handle++, .attributes = {}};
        for (CK_ULONG i = 0; i < n; i++)
                o.attributes[tmpl[i].type] = std::string(static_cast<const char *>(tmpl[i].pValue), tmpl[i].ulValueLen);
        // Set after the template is copied, so it replaces a CKA_VALUE given there. A 33-byte
        // point gives 7 + 33 = 40 bytes, whatever length the template asks for.
        o.attributes[CKA_VALUE] =
                "secret:" + std::string(reinterpret_cast<const char *>(p->pPublicData), p->ulPublicDataLen);
        *ret = o.handle;
        // The object lives in the slot's script, so other sessions on that slot find it too.
        s.objects.push_back(std::move(o));
        return CKR_OK;
}

CK_RV destroy_object(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE object) {
        Session *se = find_session(h);
        if (!se)
                return CKR_SESSION_HANDLE_INVALID;
        // Logged before the lookup, so an attempt on an unknown handle is visible.
        state.calls.push_back("C_DestroyObject " + std::to_string(object));
        auto &objects = find_slot(se->slot)->objects;
        auto i = std::find_if(objects.begin(), objects.end(), [&](const Object &o) { return o.handle == object; });
        if (i == objects.end())
                return CKR_OBJECT_HANDLE_INVALID;
        objects.erase(i);
        return CKR_OK;
}

CK_RV generate_random(CK_SESSION_HANDLE h, CK_BYTE *out, CK_ULONG n) {
        if (!find_session(h))
                return CKR_SESSION_HANDLE_INVALID;
        state.calls.push_back("C_GenerateRandom");
        // Every byte is the same, so a test can recognise output that came from the token.
        memset(out, 0x5a, n);
        return CKR_OK;
}

// Declared early because make_list() stores its address, while its body needs the finished table.
CK_RV get_function_list(CK_FUNCTION_LIST **ret);

// The structure starts out uninitialised, so each function entry must be assigned here: one left
// out would hold an indeterminate pointer.
CK_FUNCTION_LIST make_list() {
        CK_FUNCTION_LIST l;
        l.version = {2, 40};
#define UNSUPPORTED(name) l.name = unsupported
        l.C_Initialize = initialize;
        l.C_Finalize = finalize;
        l.C_GetInfo = get_info;
        l.C_GetFunctionList = get_function_list;
        l.C_GetSlotList = get_slot_list;
        l.C_GetSlotInfo = get_slot_info;
        l.C_GetTokenInfo = get_token_info;
        UNSUPPORTED(C_GetMechanismList);
        l.C_GetMechanismInfo = get_mechanism_info;
        UNSUPPORTED(C_InitToken);
        UNSUPPORTED(C_InitPIN);
        UNSUPPORTED(C_SetPIN);
        l.C_OpenSession = open_session;
        l.C_CloseSession = close_session;
        UNSUPPORTED(C_CloseAllSessions);
        l.C_GetSessionInfo = get_session_info;
        UNSUPPORTED(C_GetOperationState);
        UNSUPPORTED(C_SetOperationState);
        l.C_Login = login;
        l.C_Logout = logout;
        UNSUPPORTED(C_CreateObject);
        UNSUPPORTED(C_CopyObject);
        l.C_DestroyObject = destroy_object;
        UNSUPPORTED(C_GetObjectSize);
        l.C_GetAttributeValue = get_attribute_value;
        UNSUPPORTED(C_SetAttributeValue);
        l.C_FindObjectsInit = find_objects_init;
        l.C_FindObjects = find_objects;
        l.C_FindObjectsFinal = find_objects_final;
        UNSUPPORTED(C_EncryptInit);
        UNSUPPORTED(C_Encrypt);
        UNSUPPORTED(C_EncryptUpdate);
        UNSUPPORTED(C_EncryptFinal);
        l.C_DecryptInit = decrypt_init;
        l.C_Decrypt = decrypt;
        UNSUPPORTED(C_DecryptUpdate);
        UNSUPPORTED(C_DecryptFinal);
        UNSUPPORTED(C_DigestInit);
        UNSUPPORTED(C_Digest);
        UNSUPPORTED(C_DigestUpdate);
        UNSUPPORTED(C_DigestKey);
        UNSUPPORTED(C_DigestFinal);
        UNSUPPORTED(C_SignInit);
        UNSUPPORTED(C_Sign);
        UNSUPPORTED(C_SignUpdate);
        UNSUPPORTED(C_SignFinal);
        UNSUPPORTED(C_SignRecoverInit);
        UNSUPPORTED(C_SignRecover);
        UNSUPPORTED(C_VerifyInit);
        UNSUPPORTED(C_Verify);
        UNSUPPORTED(C_VerifyUpdate);
        UNSUPPORTED(C_VerifyFinal);
        UNSUPPORTED(C_VerifyRecoverInit);
        UNSUPPORTED(C_VerifyRecover);
        UNSUPPORTED(C_DigestEncryptUpdate);
        UNSUPPORTED(C_DecryptDigestUpdate);
        UNSUPPORTED(C_SignEncryptUpdate);
        UNSUPPORTED(C_DecryptVerifyUpdate);
        UNSUPPORTED(C_GenerateKey);
        UNSUPPORTED(C_GenerateKeyPair);
        UNSUPPORTED(C_WrapKey);
        UNSUPPORTED(C_UnwrapKey);
        l.C_DeriveKey = derive_key;
        UNSUPPORTED(C_SeedRandom);
        l.C_GenerateRandom = generate_random;
        UNSUPPORTED(C_GetFunctionStatus);
        UNSUPPORTED(C_CancelFunction);
        UNSUPPORTED(C_WaitForSlotEvent);
#undef UNSUPPORTED
        return l;
}

// Filled while the module is being loaded, so it is complete before a caller can look up
// C_GetFunctionList.
CK_FUNCTION_LIST function_list = make_list();

CK_RV get_function_list(CK_FUNCTION_LIST **ret) {
        *ret = &function_list;
        return CKR_OK;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST **ret) {
        return get_function_list(ret);
}

// Returns the live state, not a copy: a change by the test applies from the next call on. The
// pointer is good while the module stays loaded.
extern "C" __attribute__((visibility("default"))) State *vxtest_p11_state(void) {
        return &state;
}
