// A stand-in for libfido2.so.1, written from its public header: scripted keys (fido2-standin.h) in place of
// devices, whose HMAC secret is HMAC-SHA-256 of the salt under a random key of each credential. Every function
// the library under test binds is here, and nothing else of libfido2.
#include "fido2-standin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cstring>
#include <memory>

namespace {

using fido2_standin::AssertCall;
using fido2_standin::Bytes;
using fido2_standin::CredentialCall;
using fido2_standin::Key;
using fido2_standin::State;

// Calls from the library under test act on one State, which the test fills with keys beforehand
// and inspects afterwards. Setters copy their arguments into the opaque objects, and most checking
// waits until fido_dev_get_assert or fido_dev_make_cred finds the key by the path of the open
// device. An answer_ function then decides the result, which is recorded together with the
// request. Constructors and setters can be made to fail by name, while device operations take
// their failures from the key. Counters of live objects and open devices let a test notice what
// was not released.
State &state() {
        static State s;
        return s;
}

// The name must match the string that the function passes for itself, so renaming one means
// changing both. Only one function can be failing at a time.
bool fails(const char *call) {
        return state().failing_call == call;
}

// With duplicate paths the first key wins. The pointer leads into the keys vector and is good only
// until the test adds or removes keys, which is why it is looked up afresh in each call.
Key *find_key(const std::string &path) {
        for (auto &k : state().keys)
                if (k.path == path)
                        return &k;
        return nullptr;
}

void fill_random(uint8_t *p, size_t n) {
        while (n > 0) {
                // getrandom may deliver fewer bytes than asked for, hence the loop; an error ends
                // the process rather than leave part of the buffer unfilled.
                ssize_t l = getrandom(p, n, 0);
                if (l <= 0)
                        abort();
                p += l;
                n -= l;
        }
}

void say(const std::string &what) {
        if (state().log_handler)
                state().log_handler(what.c_str());
}

// A wrong PIN costs a retry; the last one gone, the PIN is blocked for good.
int check_pin(Key &k, const char *pin) {
        if (k.pin.empty())
                return FIDO_ERR_PIN_NOT_SET;
        // Tested before the comparison, so that even the right PIN is refused once the retries are
        // used up.
        if (k.pin_retries == 0)
                return FIDO_ERR_PIN_BLOCKED;
        if (k.pin != pin) {
                // From 8 retries, seven wrong PINs in a row give FIDO_ERR_PIN_INVALID and leave 1;
                // the eighth leaves 0 and gives FIDO_ERR_PIN_BLOCKED.
                k.pin_retries--;
                return k.pin_retries == 0 ? FIDO_ERR_PIN_BLOCKED : FIDO_ERR_PIN_INVALID;
        }
        // A right PIN restores the full 8, even if the test started the key with fewer.
        k.pin_retries = 8;
        return FIDO_OK;
}

// The next forced result, or FIDO_OK to let the key answer.
int scripted(std::deque<int> &script) {
        if (script.empty())
                return FIDO_OK;
        // Each entry serves one call. A script of FIDO_OK, then FIDO_ERR_ACTION_TIMEOUT lets the
        // key answer the first call and makes the second time out.
        int r = script.front();
        script.pop_front();
        return r;
}

} // namespace

// Keeps the path instead of a Key pointer, so a key that the test removes while the device is open
// is simply no longer found.
struct fido_dev {
        std::string path;
        bool open = false;
};

struct fido_assert {
        std::string rp;
        Bytes client_data_hash, salt;
        std::vector<Bytes> allowed;
        int extensions = 0;
        fido_opt_t up = FIDO_OPT_OMIT, uv = FIDO_OPT_OMIT;
        // The bytes in secret mean something only while this is true; the accessors return null
        // and 0 otherwise.
        bool has_secret = false;
        std::array<uint8_t, 32> secret{};
};

struct fido_cred {
        std::string rp_id, rp_name, user_name, user_display_name, user_icon;
        Bytes user_id, client_data_hash, id;
        // A type of 0 means that none was set, and answer_make_credential refuses it.
        int type = 0, extensions = 0, protection = 0;
        fido_opt_t rk = FIDO_OPT_OMIT, uv = FIDO_OPT_OMIT;
};

// The char pointers lead into the strings of the two name vectors, so those must not change once
// the pointers are taken. The values are a plain bool array because vector<bool> has no bool
// pointer to hand out.
struct fido_cbor_info {
        std::vector<std::string> extension_names, option_names;
        std::vector<char *> extensions, options;
        std::unique_ptr<bool[]> values;
};

struct fido_dev_info {
        std::string path, manufacturer, product;
};

namespace {

// A forced failure returns before the count goes up, so live_objects covers only what the caller
// has to free.
template <class T>
T *make(const char *call) {
        if (fails(call))
                return nullptr;
        state().live_objects++;
        return new T();
}

// Accepts null and an already freed handle. Clearing the caller's pointer keeps a second call from
// lowering the count again.
template <class T>
void destroy(T **p) {
        if (!p || !*p)
                return;
        delete *p;
        *p = nullptr;
        state().live_objects--;
}

std::string text(const char *s) {
        return s ? s : "";
}

// A null pointer gives an empty vector whatever n says, so passing null to a setter clears the
// field.
Bytes bytes(const unsigned char *p, size_t n) {
        return p ? Bytes(p, p + n) : Bytes();
}

int answer_assert(Key &k, fido_assert_t *a, const char *pin) {
        // A forced result comes before every check: it costs no PIN retry and applies even to an
        // incomplete request.
        if (int r = scripted(k.assert_script); r != FIDO_OK)
                return r;
        // 32 bytes is the length of a SHA-256 digest, which is what the client data hash has to
        // be.
        if (a->rp.empty() || a->client_data_hash.size() != 32 || a->allowed.empty())
                return FIDO_ERR_INVALID_ARGUMENT;

        bool for_secret = a->extensions & FIDO_EXT_HMAC_SECRET;
        // A PIN that is passed is checked even if the key doesn't ask for one, so a key without a
        // PIN answers FIDO_ERR_PIN_NOT_SET. This precedes the credential search, so a wrong PIN
        // costs a retry even for an unknown credential.
        if (pin) {
                if (int r = check_pin(k, pin); r != FIDO_OK)
                        return r;
        } else if (for_secret && k.pin_for_secret)
                return FIDO_ERR_PIN_REQUIRED;

        const std::array<uint8_t, 32> *hmac_key = nullptr;
        // The first ID in the caller's order that this key holds decides which HMAC key is used.
        for (const auto &id : a->allowed)
                if (auto i = k.credentials.find(id); i != k.credentials.end()) {
                        hmac_key = &i->second;
                        break;
                }
        if (!hmac_key)
                return FIDO_ERR_NO_CREDENTIALS;

        // Applies only to presence explicitly off, not to FIDO_OPT_OMIT. As it follows the search,
        // a key lacking the credential says FIDO_ERR_NO_CREDENTIALS and not that it wants a touch.
        if (for_secret && a->up == FIDO_OPT_FALSE && k.presence_off_result != FIDO_OK)
                return k.presence_off_result;

        // With omit_secret the salt isn't checked either, and the assertion succeeds with
        // has_secret still false.
        if (for_secret && !k.omit_secret) {
                if (a->salt.size() != 32)
                        return FIDO_ERR_INVALID_ARGUMENT;
                unsigned len = 0;
                // The same credential and salt give the same secret each time, so a secret
                // obtained once can be derived again later.
                if (!HMAC(EVP_sha256(), hmac_key->data(), hmac_key->size(), a->salt.data(), a->salt.size(),
                          a->secret.data(), &len) ||
                    len != a->secret.size())
                        return FIDO_ERR_INTERNAL;
                a->has_secret = true;
        }
        return FIDO_OK;
}

int answer_make_credential(Key &k, fido_cred_t *c, const char *pin) {
        if (int r = scripted(k.make_credential_script); r != FIDO_OK)
                return r;
        if (c->rp_id.empty() || c->user_id.empty() || c->client_data_hash.size() != 32 || c->type == 0)
                return FIDO_ERR_INVALID_ARGUMENT;
        bool known = false;
        // The setter accepts COSE_RS256, but the default key lists only COSE_ES256 and COSE_EDDSA,
        // so such a request passes the setter and fails here.
        for (int alg : k.algorithms)
                known = known || alg == c->type;
        if (!known)
                return FIDO_ERR_UNSUPPORTED_ALGORITHM;
        if (pin) {
                if (int r = check_pin(k, pin); r != FIDO_OK)
                        return r;
        } else if (k.pin_to_make_credential)
                return FIDO_ERR_PIN_REQUIRED;

        Bytes id(48);
        fill_random(id.data(), id.size());
        std::array<uint8_t, 32> hmac_key;
        fill_random(hmac_key.data(), hmac_key.size());
        // Stored only after all checks have passed, so a refused request leaves the key's
        // credentials as they were. A later assertion finds the HMAC key under this ID.
        k.credentials[id] = hmac_key;
        c->id = id;
        return FIDO_OK;
}

} // namespace

extern "C" {

// The C linkage gives it a plain symbol name, by which dlsym can find it.
State *fido2_standin_state(void) {
        return &state();
}

void fido_init(int flags) {
        // The field starts at -1, so a test can tell a call with flags 0 from no call at all.
        state().init_flags = flags;
}

void fido_set_log_handler(fido_log_handler_t *handler) {
        state().log_handler = handler;
}

const char *fido_strerr(int n) {
        switch (n) {
        case FIDO_OK:
                // libfido2 has both FIDO_OK and FIDO_ERR_SUCCESS for 0, and the text uses the
                // latter.
                return "FIDO_ERR_SUCCESS";
        case FIDO_ERR_UNSUPPORTED_ALGORITHM:
                return "FIDO_ERR_UNSUPPORTED_ALGORITHM";
        case FIDO_ERR_UNSUPPORTED_OPTION:
                return "FIDO_ERR_UNSUPPORTED_OPTION";
        case FIDO_ERR_NO_CREDENTIALS:
                return "FIDO_ERR_NO_CREDENTIALS";
        case FIDO_ERR_PIN_INVALID:
                return "FIDO_ERR_PIN_INVALID";
        case FIDO_ERR_PIN_BLOCKED:
                return "FIDO_ERR_PIN_BLOCKED";
        case FIDO_ERR_PIN_AUTH_BLOCKED:
                return "FIDO_ERR_PIN_AUTH_BLOCKED";
        case FIDO_ERR_PIN_NOT_SET:
                return "FIDO_ERR_PIN_NOT_SET";
        case FIDO_ERR_PIN_REQUIRED:
                return "FIDO_ERR_PIN_REQUIRED";
        case FIDO_ERR_ACTION_TIMEOUT:
                return "FIDO_ERR_ACTION_TIMEOUT";
        case FIDO_ERR_UP_REQUIRED:
                return "FIDO_ERR_UP_REQUIRED";
        case FIDO_ERR_UV_BLOCKED:
                return "FIDO_ERR_UV_BLOCKED";
        case FIDO_ERR_RX:
                return "FIDO_ERR_RX";
        case FIDO_ERR_INVALID_ARGUMENT:
                return "FIDO_ERR_INVALID_ARGUMENT";
        case FIDO_ERR_INTERNAL:
                return "FIDO_ERR_INTERNAL";
        default:
                return "FIDO_ERR_UNKNOWN";
        }
}

// ---- Enumeration ----

fido_dev_info_t *fido_dev_info_new(size_t n) {
        if (fails("fido_dev_info_new"))
                return nullptr;
        // The whole array counts as one live object whatever n is, matching the single decrement
        // in fido_dev_info_free.
        state().live_objects++;
        return new fido_dev_info_t[n];
}

void fido_dev_info_free(fido_dev_info_t **list, size_t) {
        if (!list || !*list)
                return;
        delete[] * list;
        *list = nullptr;
        state().live_objects--;
}

int fido_dev_info_manifest(fido_dev_info_t *list, size_t ilen, size_t *olen) {
        State &s = state();
        // Noted before the forced result is looked at, so the size is known for a failed
        // enumeration too.
        s.manifest_size = ilen;
        *olen = 0;
        if (s.manifest_result != FIDO_OK)
                return s.manifest_result;
        for (const auto &k : s.keys) {
                // Surplus keys are dropped without an error: with three keys and room for two,
                // *olen ends at 2 and the result is FIDO_OK.
                if (*olen == ilen)
                        break;
                list[*olen] = {k.path, k.manufacturer, k.product};
                ++*olen;
        }
        return FIDO_OK;
}

const fido_dev_info_t *fido_dev_info_ptr(const fido_dev_info_t *list, size_t i) {
        return &list[i];
}

// The string belongs to the list and goes away with fido_dev_info_free; the two functions below
// work the same way.
const char *fido_dev_info_path(const fido_dev_info_t *di) {
        return di->path.c_str();
}

const char *fido_dev_info_manufacturer_string(const fido_dev_info_t *di) {
        return di->manufacturer.c_str();
}

const char *fido_dev_info_product_string(const fido_dev_info_t *di) {
        return di->product.c_str();
}

// ---- Devices ----

fido_dev_t *fido_dev_new(void) {
        return make<fido_dev_t>("fido_dev_new");
}

void fido_dev_free(fido_dev_t **d) {
        destroy(d);
}

int fido_dev_open(fido_dev_t *d, const char *path) {
        // Logged before the path is looked up, so failed attempts reach the handler as well.
        say(std::string("opening ") + text(path));
        Key *k = find_key(text(path));
        if (!k)
                return FIDO_ERR_RX;
        if (k->open_result != FIDO_OK)
                return k->open_result;
        // Reached only on success; after a failure the device stays closed and the operations on
        // it are refused.
        d->path = path;
        d->open = true;
        state().open_devices++;
        return FIDO_OK;
}

int fido_dev_close(fido_dev_t *d) {
        // A second close is an error and leaves the counter alone. Freeing a device doesn't close
        // it, so a forgotten close remains visible in open_devices.
        if (!d->open)
                return FIDO_ERR_INVALID_ARGUMENT;
        d->open = false;
        state().open_devices--;
        return FIDO_OK;
}

bool fido_dev_is_fido2(const fido_dev_t *d) {
        Key *k = d->open ? find_key(d->path) : nullptr;
        return k && k->fido2;
}

fido_cbor_info_t *fido_cbor_info_new(void) {
        return make<fido_cbor_info_t>("fido_cbor_info_new");
}

void fido_cbor_info_free(fido_cbor_info_t **ci) {
        destroy(ci);
}

int fido_dev_get_cbor_info(fido_dev_t *d, fido_cbor_info_t *ci) {
        Key *k = d->open ? find_key(d->path) : nullptr;
        if (!k)
                return FIDO_ERR_INVALID_ARGUMENT;
        if (k->cbor_info_result != FIDO_OK)
                return k->cbor_info_result;
        ci->extension_names = k->extensions;
        ci->option_names.clear();
        ci->values = std::make_unique<bool[]>(k->options.size());
        for (size_t i = 0; i < k->options.size(); i++) {
                ci->option_names.push_back(k->options[i].first);
                ci->values[i] = k->options[i].second;
        }
        // The pointers are taken only after the name vectors are complete, because a growing
        // vector may move its strings, and short strings keep their characters inside the object.
        // Clearing first lets the same record be filled again.
        ci->extensions.clear();
        for (auto &e : ci->extension_names)
                ci->extensions.push_back(e.data());
        ci->options.clear();
        for (auto &o : ci->option_names)
                ci->options.push_back(o.data());
        return FIDO_OK;
}

// The API hands out char ** even from a const object, hence the cast. No null entry ends the
// array, so the caller needs the length.
char **fido_cbor_info_extensions_ptr(const fido_cbor_info_t *ci) {
        return const_cast<char **>(ci->extensions.data());
}

size_t fido_cbor_info_extensions_len(const fido_cbor_info_t *ci) {
        return ci->extensions.size();
}

char **fido_cbor_info_options_name_ptr(const fido_cbor_info_t *ci) {
        return const_cast<char **>(ci->options.data());
}

// Entry i belongs to name i of fido_cbor_info_options_name_ptr, as both are filled in one loop.
const bool *fido_cbor_info_options_value_ptr(const fido_cbor_info_t *ci) {
        return ci->values.get();
}

size_t fido_cbor_info_options_len(const fido_cbor_info_t *ci) {
        return ci->options.size();
}

// ---- Assertions ----

fido_assert_t *fido_assert_new(void) {
        return make<fido_assert_t>("fido_assert_new");
}

void fido_assert_free(fido_assert_t **a) {
        destroy(a);
}

int fido_assert_set_rp(fido_assert_t *a, const char *id) {
        if (fails("fido_assert_set_rp") || !id)
                return FIDO_ERR_INTERNAL;
        a->rp = id;
        return FIDO_OK;
}

int fido_assert_set_clientdata_hash(fido_assert_t *a, const unsigned char *p, size_t n) {
        if (fails("fido_assert_set_clientdata_hash"))
                return FIDO_ERR_INTERNAL;
        a->client_data_hash = bytes(p, n);
        return FIDO_OK;
}

int fido_assert_allow_cred(fido_assert_t *a, const unsigned char *p, size_t n) {
        if (fails("fido_assert_allow_cred") || !p || n == 0)
                return FIDO_ERR_INTERNAL;
        // Calls add up rather than replace, and their order is the order of the search in
        // answer_assert.
        a->allowed.push_back(bytes(p, n));
        return FIDO_OK;
}

int fido_assert_set_extensions(fido_assert_t *a, int ext) {
        if (fails("fido_assert_set_extensions"))
                return FIDO_ERR_INTERNAL;
        a->extensions = ext;
        return FIDO_OK;
}

int fido_assert_set_hmac_salt(fido_assert_t *a, const unsigned char *p, size_t n) {
        if (fails("fido_assert_set_hmac_salt"))
                return FIDO_ERR_INTERNAL;
        // Any length is taken here. A 16-byte salt is refused only by fido_dev_get_assert, and
        // only if the secret is requested.
        a->salt = bytes(p, n);
        return FIDO_OK;
}

int fido_assert_set_up(fido_assert_t *a, fido_opt_t up) {
        if (fails("fido_assert_set_up"))
                return FIDO_ERR_INTERNAL;
        a->up = up;
        return FIDO_OK;
}

// The value is recorded for the test but doesn't influence the key's answer.
int fido_assert_set_uv(fido_assert_t *a, fido_opt_t uv) {
        if (fails("fido_assert_set_uv"))
                return FIDO_ERR_INTERNAL;
        a->uv = uv;
        return FIDO_OK;
}

int fido_dev_get_assert(fido_dev_t *d, fido_assert_t *a, const char *pin) {
        Key *k = d->open ? find_key(d->path) : nullptr;
        if (!k)
                return FIDO_ERR_INVALID_ARGUMENT;
        // An assertion may be used for several attempts; without this, a failed one would still
        // show the secret of the one before.
        a->has_secret = false;
        // Positional, so the order must follow the members of AssertCall. A null PIN becomes
        // nullopt, which keeps it distinct from an empty one.
        AssertCall call{d->path,       pin ? std::optional<std::string>(pin) : std::nullopt,
                        a->up,         a->uv,
                        a->extensions, a->rp,
                        a->salt,       a->client_data_hash,
                        a->allowed,    FIDO_OK};
        call.result = answer_assert(*k, a, pin);
        // Failures are recorded too, so a test can follow a sequence of retries. Only a closed
        // device or a missing key leaves no record.
        state().asserts.push_back(call);
        return call.result;
}

// There is one statement at most, so any index but 0 yields null.
const unsigned char *fido_assert_hmac_secret_ptr(const fido_assert_t *a, size_t i) {
        return i == 0 && a->has_secret ? a->secret.data() : nullptr;
}

size_t fido_assert_hmac_secret_len(const fido_assert_t *a, size_t i) {
        return i == 0 && a->has_secret ? a->secret.size() : 0;
}

// ---- Credentials ----

fido_cred_t *fido_cred_new(void) {
        return make<fido_cred_t>("fido_cred_new");
}

void fido_cred_free(fido_cred_t **c) {
        destroy(c);
}

int fido_cred_set_rp(fido_cred_t *c, const char *id, const char *name) {
        if (fails("fido_cred_set_rp") || !id)
                return FIDO_ERR_INTERNAL;
        c->rp_id = id;
        c->rp_name = text(name);
        return FIDO_OK;
}

int fido_cred_set_type(fido_cred_t *c, int type) {
        if (fails("fido_cred_set_type") || (type != COSE_ES256 && type != COSE_RS256 && type != COSE_EDDSA))
                return FIDO_ERR_INVALID_ARGUMENT;
        c->type = type;
        return FIDO_OK;
}

int fido_cred_set_user(fido_cred_t *c, const unsigned char *id, size_t n, const char *name, const char *display_name,
                       const char *icon) {
        // The ID is required, whereas null names are stored as empty strings.
        if (fails("fido_cred_set_user") || !id || n == 0)
                return FIDO_ERR_INVALID_ARGUMENT;
        c->user_id = bytes(id, n);
        c->user_name = text(name);
        c->user_display_name = text(display_name);
        c->user_icon = text(icon);
        return FIDO_OK;
}

int fido_cred_set_clientdata_hash(fido_cred_t *c, const unsigned char *p, size_t n) {
        if (fails("fido_cred_set_clientdata_hash"))
                return FIDO_ERR_INTERNAL;
        c->client_data_hash = bytes(p, n);
        return FIDO_OK;
}

int fido_cred_set_extensions(fido_cred_t *c, int ext) {
        if (fails("fido_cred_set_extensions"))
                return FIDO_ERR_INTERNAL;
        c->extensions = ext;
        return FIDO_OK;
}

// Like the extensions, rk and uv of a credential, this is only recorded; answer_make_credential
// doesn't look at it.
int fido_cred_set_prot(fido_cred_t *c, int prot) {
        if (fails("fido_cred_set_prot"))
                return FIDO_ERR_INTERNAL;
        c->protection = prot;
        return FIDO_OK;
}

int fido_cred_set_rk(fido_cred_t *c, fido_opt_t rk) {
        if (fails("fido_cred_set_rk"))
                return FIDO_ERR_INTERNAL;
        c->rk = rk;
        return FIDO_OK;
}

int fido_cred_set_uv(fido_cred_t *c, fido_opt_t uv) {
        if (fails("fido_cred_set_uv"))
                return FIDO_ERR_INTERNAL;
        c->uv = uv;
        return FIDO_OK;
}

int fido_dev_make_cred(fido_dev_t *d, fido_cred_t *c, const char *pin) {
        Key *k = d->open ? find_key(d->path) : nullptr;
        if (!k)
                return FIDO_ERR_INVALID_ARGUMENT;
        // Drops the ID of an earlier attempt, so that after a failure the accessors give null and
        // 0.
        c->id.clear();
        CredentialCall call;
        call.path = d->path;
        // Without a PIN the optional stays empty, so the test can tell that none was passed.
        if (pin)
                call.pin = pin;
        call.type = c->type;
        call.extensions = c->extensions;
        call.protection = c->protection;
        call.rk = c->rk;
        call.uv = c->uv;
        call.rp_id = c->rp_id;
        call.rp_name = c->rp_name;
        call.user_name = c->user_name;
        call.user_display_name = c->user_display_name;
        call.user_icon = c->user_icon;
        call.user_id = c->user_id;
        call.client_data_hash = c->client_data_hash;
        call.result = answer_make_credential(*k, c, pin);
        state().credentials.push_back(call);
        return call.result;
}

const unsigned char *fido_cred_id_ptr(const fido_cred_t *c) {
        return c->id.empty() ? nullptr : c->id.data();
}

size_t fido_cred_id_len(const fido_cred_t *c) {
        return c->id.size();
}

} // extern "C"
