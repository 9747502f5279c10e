// The dispatch tables of a user record's sections and the release of its token elements, shared by
// the two files of the user record module; not part of the interface.
#pragma once

#include "user-record.h"

namespace user_record_tables {

// Each ends with a row whose name is NULL.
extern const vx_json_dispatch_field *const regular;
extern const vx_json_dispatch_field *const per_machine;
extern const vx_json_dispatch_field *const binding;
extern const vx_json_dispatch_field *const status;

// One of the six top-level keys that are not regular fields.
bool is_section_key(const char *name);

// Free what an element owns, erasing its secrets; not the element itself.
void pkcs11_encrypted_key_done(Pkcs11EncryptedKey *k);
void fido2_hmac_salt_done(Fido2HmacSalt *s);
void recovery_key_done(RecoveryKey *k);

} // namespace user_record_tables

// The last step of building and cloning records: a new record of the Owner type loaded from v.
template <class Owner, auto New, auto Load, class Record>
int record_new_loaded(vx_json_variant *v, UserRecordLoadFlags flags, Record **ret) {
        Owner r{New()};
        if (!r)
                return -ENOMEM;
        if (int k = Load(r.get(), v, flags); k < 0)
                return k;
        *ret = r.release();
        return 0;
}

// The part of a lookup filter that user and group records share: the ID range, the disposition and the
// UUID (the fuzzy names are each record's own).
bool userdb_match_identity(const UserDBMatch *match, uint64_t id, UserDisposition disposition, vx_id128_t uuid);
