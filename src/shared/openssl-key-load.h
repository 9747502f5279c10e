// Private keys and X.509 certificates from PEM files or OpenSSL providers, with the PIN prompts of token keys
// asked through password prompting.
#pragma once

#include <errno.h>

#include <openssl/evp.h>
#include <openssl/ui.h>
#include <openssl/x509.h>

#include "ask-password.h"

typedef enum KeySourceType {
        OPENSSL_KEY_SOURCE_FILE,
        OPENSSL_KEY_SOURCE_ENGINE,
        OPENSSL_KEY_SOURCE_PROVIDER,
        _OPENSSL_KEY_SOURCE_MAX,
        _OPENSSL_KEY_SOURCE_INVALID = -EINVAL,
} KeySourceType;

typedef enum CertificateSourceType {
        OPENSSL_CERTIFICATE_SOURCE_FILE,
        OPENSSL_CERTIFICATE_SOURCE_PROVIDER,
        _OPENSSL_CERTIFICATE_SOURCE_MAX,
        _OPENSSL_CERTIFICATE_SOURCE_INVALID = -EINVAL,
} CertificateSourceType;

// While it exists, its method is OpenSSL's default UI method, which carries it as extra data 0: every
// OpenSSL prompt of the process is asked through ask_password_auto() with this request. One at a time.
typedef struct OpenSSLAskPasswordUI {
        AskPasswordRequest request; // its strings are borrowed and must outlive the bridge
        UI_METHOD *method;
} OpenSSLAskPasswordUI;

#ifdef __cplusplus
extern "C" {
#endif

// "file" (the source cleared), "engine:<name>" or "provider:<name>"; *source is replaced by a copy of the
// name. Returns 0, -EINVAL for anything else, or -ENOMEM, both logged at error level.
int parse_openssl_key_source_argument(const char *argument, char **private_key_source,
                                      KeySourceType *private_key_source_type);
// The same for "file" and "provider:<name>".
int parse_openssl_certificate_source_argument(const char *argument, char **certificate_source,
                                              CertificateSourceType *certificate_source_type);

// Loads the private key from the PEM file private_key (type file; ret_user_interface is set to NULL) or from
// the store URI private_key through the provider named by private_key_source (type provider), whose PIN
// prompts use request. A provider key comes with the prompt bridge, to be freed after the key's last use.
// Returns 0; -EOPNOTSUPP for the engine type; -EBUSY while another bridge exists; the file reader's errors;
// -EIO for an OpenSSL failure (a key that does not parse, a provider that does not load, nothing found);
// -ENOMEM.
int openssl_load_private_key(KeySourceType private_key_source_type, const char *private_key_source,
                             const char *private_key, const AskPasswordRequest *request, EVP_PKEY **ret_private_key,
                             OpenSSLAskPasswordUI **ret_user_interface);
// Loads a certificate from the PEM file certificate or from the store URI certificate through the provider
// named by certificate_source. Returns 0; the file reader's errors; -EBADMSG for a file that does not parse;
// -EIO for a provider failure; -ENOMEM.
int openssl_load_x509_certificate(CertificateSourceType certificate_source_type, const char *certificate_source,
                                  const char *certificate, X509 **ret);

// Makes OpenSSL's console method the default again and frees the bridge; NULL does nothing. The bridge
// must be the current default method. Returns NULL.
OpenSSLAskPasswordUI *openssl_ask_password_ui_free(OpenSSLAskPasswordUI *ui);

#ifdef __cplusplus
}

#include "owned.h"

using OwnedOpenSSLAskPasswordUI = Owned<OpenSSLAskPasswordUI, openssl_ask_password_ui_free>;
#endif
