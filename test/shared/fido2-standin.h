// The security keys that the stand-in libfido2.so.1 of the FIDO2 tests plays: what each offers and answers, and
// what the code under test asked of it. The test reaches the state through fido2_standin_state().
#pragma once

#include <fido.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fido2_standin {

using Bytes = std::vector<uint8_t>;

struct Key {
        std::string path, manufacturer = "Vexmora Test", product = "Scripted Key";
        bool fido2 = true; // false: a U2F-only key
        int open_result = FIDO_OK;
        int cbor_info_result = FIDO_OK;
        std::vector<std::string> extensions{"credProtect", "hmac-secret"};
        std::vector<std::pair<std::string, bool>> options; // in the order the key lists them
        std::vector<int> algorithms{COSE_ES256, COSE_EDDSA};
        std::string pin; // empty: no PIN set
        int pin_retries = 8;
        bool pin_to_make_credential = false;
        bool pin_for_secret = false; // an assertion with the HMAC-secret extension needs the PIN
        // The answer to an assertion with the HMAC-secret extension and user presence off: FIDO_ERR_UP_REQUIRED
        // or FIDO_ERR_UNSUPPORTED_OPTION for a key that insists on a touch.
        int presence_off_result = FIDO_OK;
        bool omit_secret = false; // a successful assertion without the secret
        // Results forced on the next calls, one each; FIDO_OK lets the key answer for itself.
        std::deque<int> assert_script, make_credential_script;
        std::map<Bytes, std::array<uint8_t, 32>> credentials; // ID → the key of its HMAC secret
};

struct AssertCall {
        std::string path;
        std::optional<std::string> pin;
        fido_opt_t up = FIDO_OPT_OMIT, uv = FIDO_OPT_OMIT;
        int extensions = 0;
        std::string rp;
        Bytes salt, client_data_hash;
        std::vector<Bytes> allowed;
        int result = FIDO_OK;
};

struct CredentialCall {
        std::string path;
        std::optional<std::string> pin;
        int type = 0, extensions = 0, protection = 0;
        fido_opt_t rk = FIDO_OPT_OMIT, uv = FIDO_OPT_OMIT;
        std::string rp_id, rp_name, user_name, user_display_name, user_icon;
        Bytes user_id, client_data_hash;
        int result = FIDO_OK;
};

struct State {
        std::vector<Key> keys; // in the order enumeration finds them
        int manifest_result = FIDO_OK;
        size_t manifest_size = 0; // the size of the list last enumerated into
        // This function fails: NULL from a constructor, FIDO_ERR_INTERNAL from the others.
        std::string failing_call;
        int init_flags = -1;
        fido_log_handler_t *log_handler = nullptr;
        std::vector<AssertCall> asserts;
        std::vector<CredentialCall> credentials;
        long live_objects = 0; // devices, assertions, credentials, information records and lists not yet freed
        long open_devices = 0;
};

} // namespace fido2_standin

extern "C" fido2_standin::State *fido2_standin_state(void);
