// User records: the JSON account description, its sections, and loading it into UserRecord.
#pragma once

#include <errno.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "hashmap.h"
#include "log.h"
#include "rlimit-util.h"
#include "vexmora/vx-id128.h"
#include "vexmora/vx-json.h"

// Sections of a record, one bit each.
typedef enum UserRecordMask : uint32_t {
        USER_RECORD_REGULAR = 1u << 0,
        USER_RECORD_SECRET = 1u << 1,
        USER_RECORD_PRIVILEGED = 1u << 2,
        USER_RECORD_PER_MACHINE = 1u << 3,
        USER_RECORD_BINDING = 1u << 4,
        USER_RECORD_STATUS = 1u << 5,
        USER_RECORD_SIGNATURE = 1u << 6,
        _USER_RECORD_MASK_MAX = (1u << 7) - 1,
} UserRecordMask;

// The mask bits live in three shifted copies (require, allow, strip) plus the flags below.
typedef uint32_t UserRecordLoadFlags;
enum : uint32_t {
        USER_RECORD_LOG = 1u << 28,
        USER_RECORD_PERMISSIVE = 1u << 29,
        USER_RECORD_EMPTY_OK = 1u << 30,
};

typedef enum UserStorage
    : int { USER_CLASSIC,
            USER_LUKS,
            USER_DIRECTORY,
            USER_SUBVOLUME,
            USER_FSCRYPT,
            USER_CIFS,
            _USER_STORAGE_MAX,
            _USER_STORAGE_INVALID = -EINVAL,
    } UserStorage;

typedef enum UserDisposition
    : int { USER_INTRINSIC,
            USER_SYSTEM,
            USER_DYNAMIC,
            USER_REGULAR,
            USER_CONTAINER,
            USER_FOREIGN,
            USER_RESERVED,
            _USER_DISPOSITION_MAX,
            _USER_DISPOSITION_INVALID = -EINVAL,
    } UserDisposition;

typedef enum AutoResizeMode
    : int { AUTO_RESIZE_OFF,
            AUTO_RESIZE_GROW,
            AUTO_RESIZE_SHRINK_AND_GROW,
            _AUTO_RESIZE_MODE_MAX,
            _AUTO_RESIZE_MODE_INVALID = -EINVAL,
    } AutoResizeMode;

typedef struct Pkcs11EncryptedKey {
        void *data; // erased on free
        size_t size;
        char *uri;
        char *hashed_password; // erased on free
} Pkcs11EncryptedKey;

typedef struct Fido2HmacCredential {
        void *id;
        size_t size;
} Fido2HmacCredential;

typedef struct Fido2HmacSalt {
        Fido2HmacCredential credential;
        void *salt; // erased on free
        size_t salt_size;
        char *hashed_password;  // erased on free
        int uv, up, client_pin; // tristates
} Fido2HmacSalt;

typedef struct RecoveryKey {
        char *type;
        char *hashed_password; // erased on free
} RecoveryKey;

typedef struct TmpfsLimit {
        uint64_t limit;       // bytes, UINT64_MAX when unset
        uint32_t limit_scale; // fraction of UINT32_MAX, UINT32_MAX when unset
        bool is_set;
} TmpfsLimit;

// Plain data: the dispatch tables store member offsets.
typedef struct UserRecord {
        unsigned n_ref;
        UserRecordMask mask;
        bool incomplete;

        char *user_name;
        char *realm;
        char *user_name_and_realm_auto;
        char **aliases;
        vx_id128_t uuid;

        char *real_name;
        char *email_address;
        char *password_hint; // erased on free
        char *icon_name;
        char *location;
        char *blob_directory;
        Hashmap *blob_manifest; // file name → 32-byte SHA-256

        UserDisposition disposition;
        uint64_t last_change_usec;
        uint64_t last_password_change_usec;

        char *shell;
        mode_t umask;
        char **environment;
        char *time_zone;
        char *preferred_language;
        char **additional_languages;
        int nice_level;

        struct rlimit *resource_limits[_RLIMIT_MAX];

        int locked;
        uint64_t not_before_usec;
        uint64_t not_after_usec;

        UserStorage storage;
        uint64_t disk_size;
        uint64_t disk_size_relative;
        char *skeleton_directory;
        mode_t access_mode;
        AutoResizeMode auto_resize_mode;
        uint64_t rebalance_weight;
        uint64_t tasks_max;
        uint64_t memory_high;
        uint64_t memory_max;
        uint64_t cpu_weight;
        uint64_t io_weight;

        bool nosuid;
        bool nodev;
        bool noexec;

        char **hashed_password;     // erased on free
        char **ssh_authorized_keys; // erased on free
        char **password;            // erased on free
        char **token_pin;           // erased on free

        char *cifs_domain;
        char *cifs_user_name;
        char *cifs_service;
        char *cifs_extra_mount_options;
        char *image_path;
        char *image_path_auto;
        char *home_directory;
        char *home_directory_auto;
        char *fallback_shell;
        char *fallback_home_directory;

        uid_t uid;
        gid_t gid;
        char **member_of;

        char *file_system_type;
        vx_id128_t partition_uuid;
        vx_id128_t luks_uuid;
        vx_id128_t file_system_uuid;
        int luks_discard;
        int luks_offline_discard;
        char *luks_cipher;
        char *luks_cipher_mode;
        uint64_t luks_volume_key_size;
        char *luks_pbkdf_hash_algorithm;
        char *luks_pbkdf_type;
        uint64_t luks_pbkdf_force_iterations;
        uint64_t luks_pbkdf_time_cost_usec;
        uint64_t luks_pbkdf_memory_cost;
        uint64_t luks_pbkdf_parallel_threads;
        uint64_t luks_sector_size;
        char *luks_extra_mount_options;

        uint64_t disk_usage;
        uint64_t disk_free;
        uint64_t disk_ceiling;
        uint64_t disk_floor;
        bool use_fallback;
        char *state;
        char *service;
        int signed_locally;

        uint64_t good_authentication_counter;
        uint64_t bad_authentication_counter;
        uint64_t last_good_authentication_usec;
        uint64_t last_bad_authentication_usec;
        uint64_t ratelimit_begin_usec;
        uint64_t ratelimit_count;
        uint64_t ratelimit_interval_usec;
        uint64_t ratelimit_burst;

        int removable;
        int enforce_password_policy;
        int auto_login;
        int drop_caches;
        char *preferred_session_type;
        char *preferred_session_launcher;
        uint64_t stop_delay_usec;
        int kill_processes;

        uint64_t password_change_min_usec;
        uint64_t password_change_max_usec;
        uint64_t password_change_warn_usec;
        uint64_t password_change_inactive_usec;
        int password_change_now;

        char **pkcs11_token_uri;
        Pkcs11EncryptedKey *pkcs11_encrypted_key;
        size_t n_pkcs11_encrypted_key;
        int pkcs11_protected_authentication_path_permitted;
        Fido2HmacCredential *fido2_hmac_credential;
        size_t n_fido2_hmac_credential;
        Fido2HmacSalt *fido2_hmac_salt;
        size_t n_fido2_hmac_salt;
        int fido2_user_presence_permitted;
        int fido2_user_verification_permitted;
        char **recovery_key_type;
        RecoveryKey *recovery_key;
        size_t n_recovery_key;

        char **capability_bounding_set;
        char **capability_ambient_set;
        char **self_modifiable_fields;
        char **self_modifiable_blobs;
        char **self_modifiable_privileged;

        TmpfsLimit tmp_limit;
        TmpfsLimit dev_shm_limit;

        vx_json_variant *json;
} UserRecord;

// A lookup filter, owned by the caller. The unset values below filter nothing.
typedef struct UserDBMatch {
        char **fuzzy_names;        // NULL or empty: no name filter
        uint64_t disposition_mask; // bit n allows UserDisposition n; 0x7F: all
        uint32_t uid_min;          // also the gid range for group lookups
        uint32_t uid_max;
        vx_id128_t uuid; // all zero: any
} UserDBMatch;

#define USER_DISPOSITION_MASK_ALL ((UINT64_C(1) << _USER_DISPOSITION_MAX) - 1)
#ifdef __cplusplus
extern "C" {
#endif

const char *user_storage_to_string(UserStorage t) _const_;
UserStorage user_storage_from_string(const char *s) _pure_;
const char *user_disposition_to_string(UserDisposition t) _const_;
UserDisposition user_disposition_from_string(const char *s) _pure_;
const char *auto_resize_mode_to_string(AutoResizeMode m) _const_;
AutoResizeMode auto_resize_mode_from_string(const char *s) _pure_;

// Validators that other programs' dispatch tables use too.
int json_dispatch_realm(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_gecos(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata);
int json_dispatch_user_disposition(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                   void *userdata);
// Appends the names to the char ** list at userdata, skipping those it holds already.
int json_dispatch_user_group_list(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata);
// A valid file name of ASCII letters, digits and "-._~", not starting with ".".
bool suitable_blob_filename(const char *name) _pure_;

// Every member unset, one reference; NULL when out of memory.
UserRecord *user_record_new(void);
UserRecord *user_record_ref(UserRecord *h);
// Erases the secrets when the last reference goes. Returns NULL.
UserRecord *user_record_unref(UserRecord *h);
void user_record_unrefp(UserRecord **h);

// Checks v's sections against the require/allow bits of load_flags and removes the strip ones.
// Returns 0 with a new reference in *ret_variant (and the sections found in *ret_mask), -EBADMSG for
// a section missing, not allowed or an empty record, -EINVAL for nothing allowed or everything
// stripped, -ENOMEM.
int user_group_record_mangle(vx_json_variant *v, UserRecordLoadFlags load_flags, vx_json_variant **ret_variant,
                             UserRecordMask *ret_mask);
// Loads v into the empty record h (loading twice is a programming error). Returns 0, the masking
// errors, a field's error (-EADDRNOTAVAIL for an unknown key in a per-machine, binding or status
// object, -ENXIO for a missing mandatory one), or the machine ID's error when a binding or status
// section needs it. A failure leaves h partly filled, to be released.
int user_record_load(UserRecord *h, vx_json_variant *v, UserRecordLoadFlags load_flags);
// Builds the JSON with the vx_json_build() language and loads it with every section allowed.
int user_record_build(UserRecord **ret, ...);
// A new record loaded from h's JSON with flags.
int user_record_clone(UserRecord *h, UserRecordLoadFlags flags, UserRecord **ret);

// 1 when the per-machine entry applies here, 0 if not, or the error reading the machine ID or host
// name (a host name that is unset is no match). flags only choose the log level.
int per_machine_match(vx_json_variant *entry, vx_json_dispatch_flags flags);
// Dispatches each entry of v's "perMachine" array that applies here through table into userdata: 0, or
// the first error (an array that is not one of objects: -EINVAL).
int per_machine_dispatch(vx_json_variant *v, const vx_json_dispatch_field table[], vx_json_dispatch_flags flags,
                         void *userdata);
int per_machine_id_match(vx_json_variant *ids, vx_json_dispatch_flags flags);
int per_machine_hostname_match(vx_json_variant *hns, vx_json_dispatch_flags flags);

// The default image path of storage for the qualified name: 1 with the path, 0 with NULL for
// storage without an image (classic, cifs), -ENOMEM.
int user_record_build_image_path(UserStorage storage, const char *user_name_and_realm, char **ret);

// Effective values the loader derives from.
UserStorage user_record_storage(UserRecord *h) _pure_;
bool user_record_is_root(const UserRecord *h) _pure_;
bool user_record_is_nobody(const UserRecord *h) _pure_;
// The disposition member, else the one the uid implies; -EINVAL without a valid uid.
UserDisposition user_record_disposition(UserRecord *h) _pure_;

// Effective values: the member when set, else the default or what other members imply.
const char *user_record_user_name_and_realm(UserRecord *h) _pure_;
const char *user_record_real_name(UserRecord *h) _pure_;
const char *user_record_cifs_user_name(UserRecord *h) _pure_;
const char *user_record_file_system_type(UserRecord *h) _pure_;
const char *user_record_skeleton_directory(UserRecord *h) _pure_;
mode_t user_record_access_mode(UserRecord *h) _pure_;
unsigned long user_record_mount_flags(UserRecord *h) _pure_;
const char *user_record_luks_cipher(UserRecord *h) _pure_;
const char *user_record_luks_cipher_mode(UserRecord *h) _pure_;
uint64_t user_record_luks_volume_key_size(UserRecord *h) _pure_;
const char *user_record_luks_pbkdf_type(UserRecord *h) _pure_;
const char *user_record_luks_pbkdf_hash_algorithm(UserRecord *h) _pure_;
uint64_t user_record_luks_pbkdf_force_iterations(UserRecord *h) _pure_;
uint64_t user_record_luks_pbkdf_time_cost_usec(UserRecord *h) _pure_;
uint64_t user_record_luks_pbkdf_memory_cost(UserRecord *h) _pure_;
uint64_t user_record_luks_pbkdf_parallel_threads(UserRecord *h) _pure_;
uint64_t user_record_luks_sector_size(UserRecord *h) _pure_;
bool user_record_luks_discard(UserRecord *h) _pure_;
bool user_record_luks_offline_discard(UserRecord *h) _pure_;
uint64_t user_record_ratelimit_interval_usec(UserRecord *h) _pure_;
uint64_t user_record_ratelimit_burst(UserRecord *h) _pure_;
bool user_record_can_authenticate(UserRecord *h) _pure_;
bool user_record_drop_caches(UserRecord *h) _pure_;
AutoResizeMode user_record_auto_resize_mode(UserRecord *h) _pure_;
uint64_t user_record_rebalance_weight(UserRecord *h) _pure_;
// 1 or 0; -1 when the storage says nothing (unset or classic).
int user_record_removable(UserRecord *h) _pure_;
const char *user_record_image_path(UserRecord *h) _pure_;
const char *user_record_home_directory(UserRecord *h) _pure_;
const char *user_record_shell(UserRecord *h) _pure_;
gid_t user_record_gid(UserRecord *h) _pure_;
uint32_t user_record_tmp_limit_scale(UserRecord *h) _pure_;
uint32_t user_record_dev_shm_limit_scale(UserRecord *h) _pure_;
// NULL: nothing may be changed.
char **user_record_self_modifiable_fields(UserRecord *h) _pure_;
char **user_record_self_modifiable_blobs(UserRecord *h) _pure_;
char **user_record_self_modifiable_privileged(UserRecord *h) _pure_;
uint64_t user_record_capability_bounding_set(UserRecord *h);
uint64_t user_record_capability_ambient_set(UserRecord *h);
// preferredLanguage, then additionalLanguages without repeats; NULL when both are empty.
int user_record_languages(UserRecord *h, char ***ret);

// 0 when a login may proceed: -ENOLCK locked, -EL2HLT not yet valid, -EL3HLT expired, -ESTALE a
// record changed in the future.
int user_record_test_blocked(UserRecord *h);
// 0, or why the password must or cannot change: -EKEYREVOKED, -ENETDOWN, -ESTALE, -EROFS,
// -EKEYREJECTED, -EOWNERDEAD, -EKEYEXPIRED.
int user_record_test_password_change_required(UserRecord *h);
// CLOCK_REALTIME µs of the next permitted attempt: 0 at once, UINT64_MAX when nothing is known.
uint64_t user_record_ratelimit_next_try(UserRecord *h);

bool userdb_match_is_set(const UserDBMatch *match) _pure_;
bool user_record_match(UserRecord *u, const UserDBMatch *match);
// Any candidate (NULL ones skipped) containing a search string or, for search strings of 5 or more
// characters, within edit distance 2 of it, ignoring ASCII case. Out of memory counts as no match.
bool user_name_fuzzy_match(const char *names[], size_t n_names, char **matches);
bool user_record_matches_user_name(const UserRecord *u, const char *name);
bool user_record_compatible(UserRecord *a, UserRecord *b);
int user_record_compare_last_change(UserRecord *a, UserRecord *b);
bool user_record_equal(UserRecord *a, UserRecord *b);
// Equal once every section outside mask is removed from both; or a clone's error.
int user_record_masked_equal(UserRecord *a, UserRecord *b, UserRecordMask mask);

// 1 when incoming differs from current only in what the user may change himself (as current's lists
// say), 0 when not, or a negative errno.
int user_record_self_changes_allowed(UserRecord *current, UserRecord *incoming);

// The "dispositionMask" of a lookup filter into the uint64_t at userdata.
int json_dispatch_dispositions_mask(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                    void *userdata);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedUserRecord = Owned<UserRecord, user_record_unref>;

static inline UserRecordLoadFlags USER_RECORD_REQUIRE(uint32_t m) {
        assert_se((m & ~_USER_RECORD_MASK_MAX) == 0);
        return m << 7;
}
static inline UserRecordLoadFlags USER_RECORD_ALLOW(uint32_t m) {
        assert_se((m & ~_USER_RECORD_MASK_MAX) == 0);
        return m << 14;
}
static inline UserRecordLoadFlags USER_RECORD_STRIP(uint32_t m) {
        assert_se((m & ~_USER_RECORD_MASK_MAX) == 0);
        return m << 21;
}
#endif
