// PKCS#11 test fixtures: the scripted module opened in the test process, a sandbox in which p11-kit sees only the
// module files the test writes, and softhsm2 tokens kept in the sandbox and filled with pkcs11-tool and openssl.
#pragma once

#include <functional>
#include <string>

#include "pkcs11-scripted.h"
#include "sandbox.h"

namespace vxtest {

// The scripted module, opened by this process (p11-kit, loading the same file, shares its state), with p11-kit
// loaded as in a token walk. Its state is reset on construction: one slot as Slot's defaults describe.
class ScriptedPkcs11 {
      public:
        ScriptedPkcs11();
        ~ScriptedPkcs11();
        ScriptedPkcs11(const ScriptedPkcs11 &) = delete;
        ScriptedPkcs11 &operator=(const ScriptedPkcs11 &) = delete;

        static const char *path();
        CK_FUNCTION_LIST *m() const { return m_; }
        p11::State &state() const { return *state_; }
        p11::Slot &slot(size_t i = 0) const { return state_->slots.at(i); }
        // A session on the slot, closed by the destructor of the module's state only: tests are short.
        CK_SESSION_HANDLE open(CK_SLOT_ID id = 1) const;
        CK_TOKEN_INFO token_info(CK_SLOT_ID id = 1) const;

      private:
        void *dl_ = nullptr;
        CK_FUNCTION_LIST *m_ = nullptr;
        p11::State *state_ = nullptr;
};

// Runs body in a sandbox in which p11-kit finds no configuration and no module but those add_p11_module() writes,
// with a fresh session keyring, $HOME in the scratch root, standard input on /dev/null and no credentials.
void in_pkcs11_sandbox(const std::function<void(Sandbox &)> &body, Location where = Location::current());

// Inside in_pkcs11_sandbox(): a p11-kit module file for the library.
void add_p11_module(const std::string &name, const std::string &library);

// softhsm2, inside in_pkcs11_sandbox(): its configuration and tokens in the scratch root, its module registered.
class SoftHsm {
      public:
        static constexpr const char *kPin = "123456";
        static constexpr const char *kSoPin = "12345678";

        explicit SoftHsm(const Sandbox &sb);

        static const char *library();
        // A new token in the first free slot.
        void init_token(const std::string &label) const;
        // pkcs11-tool on the token, logged in with kPin; returns its output, throws when it fails.
        std::string tool(const std::string &label, const std::string &args) const;
        // Writes a DER file (a key or certificate made with openssl) to the token as an object of the type.
        void write_object(const std::string &label, const std::string &der_path, const std::string &type,
                          const std::string &id, const std::string &object_label) const;
        // The directory for the test's files.
        const std::string &dir() const { return dir_; }

      private:
        std::string dir_;
};

} // namespace vxtest
