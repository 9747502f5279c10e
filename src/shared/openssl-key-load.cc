// Private keys and X.509 certificates from PEM files or OpenSSL providers, with the PIN prompts of token keys
// asked through password prompting.
#include "openssl-key-load.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/store.h>

#include "alloc-util.h"
#include "fileio.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-util.h"
#include "string-util.h"
#include "strv.h"

namespace {

using OwnedUiMethod = Owned<UI_METHOD, UI_destroy_method>;
using OwnedStoreCtx = Owned<OSSL_STORE_CTX, OSSL_STORE_close>;
using OwnedStoreInfo = Owned<OSSL_STORE_INFO, OSSL_STORE_INFO_free>;

// The one bridge of the process, so that a second load cannot replace the default method under the first.
OpenSSLAskPasswordUI *current_bridge = nullptr;

// The text of the first queued OpenSSL error; the queue is drained.
struct FirstOpensslError {
        char text[256] = "No OpenSSL errors.";
        // Meant as a temporary inside a log call: the object, and with it the text, lives until
        // the end of the full expression. Clearing the rest of the queue keeps old errors out of
        // later messages.
        FirstOpensslError() {
                if (unsigned long e = ERR_get_error(); e != 0)
                        ERR_error_string_n(e, text, sizeof text);
                ERR_clear_error();
        }
};

// The type is a plain int so that one parser can serve both enums; the public functions cast it
// back.
struct SourcePrefix {
        const char *prefix; // a trailing ':' takes a name after it; otherwise the argument is only this word
        int type;
};

// The enum values here are zero or positive, which lets parse_source_argument() return them in the
// same int as its negative errors. The file type is 0, so success has to be tested as r >= 0.
constexpr SourcePrefix key_source_prefixes[] = {
        {"file", OPENSSL_KEY_SOURCE_FILE},
        {"engine:", OPENSSL_KEY_SOURCE_ENGINE},
        {"provider:", OPENSSL_KEY_SOURCE_PROVIDER},
};

constexpr SourcePrefix certificate_source_prefixes[] = {
        {"file", OPENSSL_CERTIFICATE_SOURCE_FILE},
        {"provider:", OPENSSL_CERTIFICATE_SOURCE_PROVIDER},
};

// Returns the type and replaces *source, or -EINVAL (not logged) or -ENOMEM (logged).
template <size_t N>
int parse_source_argument(const char *argument, const SourcePrefix (&prefixes)[N], char **source) {
        // With the key table, "provider:foo" skips the first two entries and yields the provider
        // type with the name "foo". "file:foo" matches nothing, since "file" has to be the whole
        // argument.
        for (const SourcePrefix &p : prefixes) {
                size_t l = strlen(p.prefix);
                // Looks at the last character, so a prefix in the tables must not be empty.
                if (p.prefix[l - 1] != ':') {
                        if (!streq(argument, p.prefix))
                                continue;
                        free(*source);
                        *source = nullptr;
                        return p.type;
                }
                const char *name = startswith(argument, p.prefix);
                // "provider:" without a name is treated as no match and ends in -EINVAL, so a
                // provider or engine type comes with a non-empty name.
                if (isempty(name))
                        continue;
                // The copy is made before the old string is freed: when memory runs out, the
                // caller's *source is still valid and unchanged.
                char *copy = strdup(name);
                if (!copy)
                        return log_oom();
                free(*source);
                *source = copy;
                return p.type;
        }
        return -EINVAL;
}

// OpenSSL's console reader expects the terminal its opener sets up; a method of our own never opened it.
int console_read(UI *ui, UI_STRING *uis) {
        const UI_METHOD *console = UI_OpenSSL();
        // The opener reports failure with zero or less. Returning 0 tells OpenSSL that this read
        // failed, and nothing has to be closed.
        if (UI_method_get_opener(console)(ui) <= 0)
                return 0;
        // The result is kept while the console is closed again, so the closer runs after a failed
        // read as well. Each string therefore gets its own open and close.
        int r = UI_method_get_reader(console)(ui, uis);
        (void) UI_method_get_closer(console)(ui);
        return r;
}

// The reader callback of the bridge's method, called by OpenSSL for each string of a dialogue. It
// returns 1 when the string has been dealt with and 0 on failure, which makes the whole prompt
// fail.
int ask_password_ui_read(UI *ui, UI_STRING *uis) {
        // Slot 0 is where ask_password_ui_new() stores the bridge; both places must use the same
        // index.
        auto *bridge = static_cast<const OpenSSLAskPasswordUI *>(UI_method_get_ex_data(UI_get_method(ui), 0));
        // Only plain input prompts are turned into password requests. Other kinds, such as a
        // verification prompt or a yes/no question, go to the console, as does a method that
        // carries no bridge.
        if (UI_get_string_type(uis) != UIT_PROMPT || !bridge)
                return console_read(ui, uis);

        // OpenSSL's prompt, which a token's provider words for its PIN, stands in for the caller's message.
        AskPasswordRequest req = bridge->request;
        // Changes only the local copy, so the bridge keeps the caller's message. OpenSSL owns the
        // prompt string, and it is needed only for the call below.
        req.message = UI_get0_output_string(uis);

        OwnedStrvErase answers;
        // Waits without a time limit. A cached answer is accepted and a new one is put into the
        // cache, so that further prompts for the same request need not ask the user again.
        if (int r = ask_password_auto(&req, USEC_INFINITY, ASK_PASSWORD_ACCEPT_CACHED | ASK_PASSWORD_PUSH_CACHE,
                                      answers.put());
            r < 0) {
                log_error_errno(r, "Failed to query for PIN: %m");
                return 0;
        }
        // The answer is a list, but an OpenSSL prompt takes exactly one string; none or several is
        // a failure, not a choice of the first.
        if (strv_length(answers.get()) != 1) {
                log_error("Expected only a single password/pin.");
                return 0;
        }
        // This call returns 0 on success, unlike the many OpenSSL functions that return 1. It
        // copies the answer into the prompt's own buffer, so the list can be erased on return; an
        // answer outside the prompt's length limits is refused.
        if (UI_set_result(ui, uis, answers.get()[0]) != 0) {
                (void) log_openssl_errors("Failed to set user interface result");
                return 0;
        }
        return 1;
}

// Builds the bridge in an order that leaves no trace on failure: the process-wide state, meaning
// the default method and current_bridge, changes only after the last step that can fail.
int ask_password_ui_new(const AskPasswordRequest *request, OpenSSLAskPasswordUI **ret) {
        if (current_bridge)
                return log_debug_errno(SYNTHETIC_ERRNO(EBUSY), "An ask-password user interface exists already.");

        OwnedUiMethod method{UI_create_method("vexmora-ask-password")};
        if (!method)
                return log_openssl_errors("Failed to initialize openssl user interface");
        // Also a call that returns 0 on success. The opener, writer and closer stay unset, and
        // OpenSSL skips callbacks that are not set.
        if (UI_method_set_reader(method.get(), ask_password_ui_read) != 0)
                return log_openssl_errors("Failed to set openssl user interface reader");

        // Held with plain free() until the end: openssl_ask_password_ui_free() asserts that the
        // method is the default one, which is not yet true, and would destroy the method a second
        // time.
        Owned<OpenSSLAskPasswordUI, free> ui{static_cast<OpenSSLAskPasswordUI *>(malloc(sizeof(OpenSSLAskPasswordUI)))};
        if (!ui)
                return log_oom_debug();
        *ui = {.request = *request, .method = method.get()};
        // Attached before the method becomes the default, so that a failure leaves the default alone.
        if (UI_method_set_ex_data(method.get(), 0, ui.get()) != 1)
                return log_openssl_errors("Failed to set extra data for UI method");
        // From here on the method belongs to the bridge, and openssl_ask_password_ui_free()
        // destroys it.
        UI_set_default_method(TAKE_PTR(method));

        // Must come before TAKE_PTR(), which empties ui.
        current_bridge = ui.get();
        *ret = TAKE_PTR(ui);
        return 0;
}

// Providers we loaded, held for the rest of the process since keys from them need them for every operation;
// released as OpenSSL cleans up, so that its teardown frees them.
struct LoadedProvider {
        OSSL_PROVIDER *provider;
        LoadedProvider *next;
};
LoadedProvider *loaded_providers = nullptr;

// Takes each entry off the list before unloading it. New entries go in at the head, so the
// provider loaded last is unloaded first.
void unload_providers(void) {
        while (LoadedProvider *p = loaded_providers) {
                loaded_providers = p->next;
                (void) OSSL_PROVIDER_unload(p->provider);
                free(p);
        }
}

// Fallbacks are retained, so that loading a provider of a token leaves "default" in place.
int load_provider(const char *name) {
        static bool cleanup_registered = false;

        // A provider that is already available, whether from the OpenSSL configuration or an
        // earlier call, is not loaded again and gets no list entry, so each name is unloaded at
        // most once by this code.
        if (OSSL_PROVIDER_available(nullptr, name))
                return 0;
        // Allocated before the provider is loaded, so that no failure can follow the load and
        // leave a provider that the list does not know.
        Owned<LoadedProvider, free> entry{static_cast<LoadedProvider *>(malloc(sizeof(LoadedProvider)))};
        if (!entry)
                return log_oom_debug();
        OSSL_PROVIDER *provider = OSSL_PROVIDER_try_load(nullptr, name, 1);
        if (!provider)
                return log_openssl_errorsf("Failed to load OpenSSL provider '%s'", name);
        // Registered with the first provider loaded. If registration fails the flag stays false
        // and the next load tries again; the load itself still succeeds.
        if (!cleanup_registered)
                cleanup_registered = OPENSSL_atexit(unload_providers) == 1;
        *entry = {.provider = provider, .next = loaded_providers};
        loaded_providers = entry.release();
        return 0;
}

// The named provider and "default", which an explicitly loaded provider could have displaced.
int load_providers(const char *name) {
        if (int r = load_provider(name); r < 0)
                return r;
        return load_provider("default");
}

// The first object of the expected type behind the URI, prompts going to ui_method.
int store_load_first(const char *uri, const UI_METHOD *ui_method, int expected, const char *filter_step,
                     OwnedStoreInfo &ret) {
        // The two null callbacks and their data mean that objects are not post-processed; prompts
        // go through ui_method alone.
        OwnedStoreCtx store{OSSL_STORE_open(uri, ui_method, nullptr, nullptr, nullptr)};
        if (!store)
                return log_openssl_errorsf("Failed to open OpenSSL store via '%s'", uri);
        // OpenSSL accepts an expected type only before the first load. With it set, the load below
        // passes over objects of other types, such as a certificate stored next to the wanted key.
        if (OSSL_STORE_expect(store.get(), expected) != 1)
                return log_openssl_errors(filter_step);
        // Null stands both for an error and for a store with no matching object, so "nothing
        // found" is reported as a failure too.
        OwnedStoreInfo info{OSSL_STORE_load(store.get())};
        if (!info)
                return log_openssl_errorsf("Failed to load OpenSSL store via '%s'", uri);
        // Moves the object out; the store itself is closed on return, and the object stays valid
        // without it.
        ret = static_cast<OwnedStoreInfo &&>(info);
        return 0;
}

int load_key_from_file(const char *path, EVP_PKEY **ret) {
        // Erased when it goes out of scope, on the error paths as well, since it holds the private
        // key in PEM form.
        OwnedSecret<char> data;
        size_t size;
        // The path may also name a socket, which is then connected to and read until its end. A
        // key file that everyone can access causes a warning, not an error.
        if (int r = read_full_file_full(AT_FDCWD, path, UINT64_MAX, SIZE_MAX,
                                        READ_FULL_FILE_ERASE | READ_FULL_FILE_WARN_WORLD_ACCESSIBLE |
                                                READ_FULL_FILE_CONNECT_SOCKET,
                                        nullptr, data.put(), &size);
            r < 0)
                return log_debug_errno(r, "Failed to read key file '%s': %m", path);

        // The BIO reads the buffer in place: no copy of the key to erase.
        OwnedBio bio{BIO_new_mem_buf(data.get(), static_cast<int>(size))};
        if (!bio)
                return log_oom_debug();
        // No password callback: an encrypted key is asked for through the default UI method.
        EVP_PKEY *key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
        if (!key)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to parse PEM private key: %s",
                                       FirstOpensslError().text);
        *ret = key;
        return 0;
}

int load_key_from_provider(const char *provider, const char *uri, const OpenSSLAskPasswordUI *ui, EVP_PKEY **ret) {
        if (int r = load_providers(provider); r < 0)
                return r;
        // The store asks only the UI method it is given, never the default one.
        OwnedStoreInfo info;
        // The bridge's method is passed explicitly, so the PIN prompt of the provider reaches
        // ask_password_ui_read().
        if (int r = store_load_first(uri, ui->method, OSSL_STORE_INFO_PKEY, "Failed to filter store by private keys",
                                     info);
            r < 0)
                return r;
        // The "get1" form returns a reference of its own, so the key outlives info, which is freed
        // on return. The caller has to free the key.
        EVP_PKEY *key = OSSL_STORE_INFO_get1_PKEY(info.get());
        if (!key)
                return log_openssl_errorsf("Failed to load private key via '%s'", uri);
        *ret = key;
        return 0;
}

int load_key_with_bridge(KeySourceType type, const char *source, const char *uri, const AskPasswordRequest *request,
                         EVP_PKEY **ret_key, OpenSSLAskPasswordUI **ret_ui) {
        // Owns the bridge until success. Any error return below frees it, which restores the
        // console method as the default and allows a later attempt to create a new bridge.
        OwnedOpenSSLAskPasswordUI ui;
        if (int r = ask_password_ui_new(request, ui.put()); r < 0)
                return log_debug_errno(r, "Failed to allocate ask-password user interface: %m");

        // Keys are never loaded from engines.
        if (type == OPENSSL_KEY_SOURCE_ENGINE)
                return -EOPNOTSUPP;
        // Loaded into a local variable so that both results are stored together, after the last
        // step that can fail.
        EVP_PKEY *key = nullptr;
        if (int r = load_key_from_provider(source, uri, ui.get(), &key); r < 0)
                return r;
        *ret_key = key;
        *ret_ui = TAKE_PTR(ui);
        return 0;
}

int load_certificate_from_file(const char *path, X509 **ret) {
        // A certificate is public, so this buffer is not erased and the read below does not warn
        // about access rights, unlike in load_key_from_file().
        OwnedStr data;
        size_t size;
        if (int r = read_full_file_full(AT_FDCWD, path, UINT64_MAX, SIZE_MAX, READ_FULL_FILE_CONNECT_SOCKET, nullptr,
                                        data.put(), &size);
            r < 0)
                return log_debug_errno(r, "Failed to read certificate file '%s': %m", path);

        OwnedBio bio{BIO_new_mem_buf(data.get(), static_cast<int>(size))};
        if (!bio)
                return log_oom_debug();
        // Reads the first certificate of the file; in a file that holds a chain, the ones after it
        // are ignored.
        X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
        if (!cert)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Failed to parse X.509 certificate: %s",
                                       FirstOpensslError().text);
        *ret = cert;
        return 0;
}

int load_certificate_from_provider(const char *provider, const char *uri, X509 **ret) {
        if (int r = load_providers(provider); r < 0)
                return r;
        // The store asks only the UI method it is given: the default one, a bridge while one exists.
        OwnedStoreInfo info;
        if (int r = store_load_first(uri, UI_get_default_method(), OSSL_STORE_INFO_CERT,
                                     "Failed to filter store by X.509 certificates", info);
            r < 0)
                return r;
        // As with keys, this takes a reference of its own that survives the freeing of info and
        // passes to the caller.
        X509 *cert = OSSL_STORE_INFO_get1_CERT(info.get());
        if (!cert)
                return log_openssl_errorsf("Failed to load certificate via '%s'", uri);
        *ret = cert;
        return 0;
}

} // namespace

int parse_openssl_key_source_argument(const char *argument, char **private_key_source,
                                      KeySourceType *private_key_source_type) {
        assert_se(argument);
        assert_se(private_key_source);
        assert_se(private_key_source_type);

        int r = parse_source_argument(argument, key_source_prefixes, private_key_source);
        // The parser logs only lack of memory. An invalid argument is logged here, where it is
        // known to be a key source; other errors are passed on without a second message.
        if (r == -EINVAL)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid private key source '%s'", argument);
        if (r < 0)
                return r;
        *private_key_source_type = static_cast<KeySourceType>(r);
        return 0;
}

// Its table has no engine entry, so "engine:foo" is refused here although the key variant accepts
// it.
int parse_openssl_certificate_source_argument(const char *argument, char **certificate_source,
                                              CertificateSourceType *certificate_source_type) {
        assert_se(argument);
        assert_se(certificate_source);
        assert_se(certificate_source_type);

        int r = parse_source_argument(argument, certificate_source_prefixes, certificate_source);
        if (r == -EINVAL)
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "Invalid certificate source '%s'", argument);
        if (r < 0)
                return r;
        *certificate_source_type = static_cast<CertificateSourceType>(r);
        return 0;
}

// Chooses the loader by type. The request must be given even for a file, where it is not used: a
// passphrase prompt for an encrypted file goes to whatever UI method is the default at that time.
int openssl_load_private_key(KeySourceType private_key_source_type, const char *private_key_source,
                             const char *private_key, const AskPasswordRequest *request, EVP_PKEY **ret_private_key,
                             OpenSSLAskPasswordUI **ret_user_interface) {
        assert_se(private_key);
        assert_se(request);
        assert_se(ret_private_key);
        assert_se(ret_user_interface);

        switch (private_key_source_type) {
        case OPENSSL_KEY_SOURCE_FILE:
                if (int r = load_key_from_file(private_key, ret_private_key); r < 0)
                        return r;
                *ret_user_interface = nullptr;
                return 0;
        case OPENSSL_KEY_SOURCE_ENGINE:
        case OPENSSL_KEY_SOURCE_PROVIDER:
                // The source is the provider name and is required here. For a file it may be null,
                // as parse_openssl_key_source_argument() leaves it.
                assert_se(private_key_source);
                if (int r = load_key_with_bridge(private_key_source_type, private_key_source, private_key, request,
                                                 ret_private_key, ret_user_interface);
                    r < 0)
                        return log_debug_errno(r, "Failed to load key '%s' from OpenSSL private key source %s: %m",
                                               private_key, private_key_source);
                return 0;
        default:
                assert_not_reached();
        }
}

int openssl_load_x509_certificate(CertificateSourceType certificate_source_type, const char *certificate_source,
                                  const char *certificate, X509 **ret) {
        assert_se(certificate);
        assert_se(ret);

        // The loaders write *ret only on success, so a failure leaves the caller's value as it
        // was.
        int r;
        switch (certificate_source_type) {
        case OPENSSL_CERTIFICATE_SOURCE_FILE:
                r = load_certificate_from_file(certificate, ret);
                break;
        case OPENSSL_CERTIFICATE_SOURCE_PROVIDER:
                assert_se(certificate_source);
                r = load_certificate_from_provider(certificate_source, certificate, ret);
                break;
        default:
                assert_not_reached();
        }
        // For a file the source is usually null, and the message then shows "none" in its place.
        if (r < 0)
                return log_debug_errno(r, "Failed to load certificate '%s' from OpenSSL certificate source %s: %m",
                                       certificate, certificate_source ?: "none");
        return 0;
}

OpenSSLAskPasswordUI *openssl_ask_password_ui_free(OpenSSLAskPasswordUI *ui) {
        if (!ui)
                return nullptr;

        // Aborts if something else has become the default method in the meantime, because the
        // reset below would silently remove it.
        assert_se(UI_get_default_method() == ui->method);
        // The default has to change before the method is destroyed; otherwise the next OpenSSL
        // prompt would use freed memory.
        UI_set_default_method(UI_OpenSSL());
        UI_destroy_method(ui->method);
        // Lets ask_password_ui_new() succeed again; until then it returns -EBUSY. The strings of
        // the request are borrowed and are not freed here.
        current_bridge = nullptr;
        free(ui);
        return nullptr;
}
