// Objects on a PKCS#11 token: finding certificates, private keys and related objects, reading certificates and
// public keys into OpenSSL, and seeding the kernel's random pool from the token.
#include "pkcs11-util.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <initializer_list>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include <openssl/err.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-pkey.h"
#include "openssl-util.h"
#include "random-util.h"

namespace {

using OwnedAttributes = Owned<CK_ATTRIBUTE, free>;

// Gives NULL for classes it doesn't know, so callers must supply a substitute before printing the
// result.
const char *object_class_to_string(CK_OBJECT_CLASS klass) {
        switch (klass) {
        case CKO_CERTIFICATE:
                return "CKO_CERTIFICATE";
        case CKO_PUBLIC_KEY:
                return "CKO_PUBLIC_KEY";
        case CKO_PRIVATE_KEY:
                return "CKO_PRIVATE_KEY";
        case CKO_SECRET_KEY:
                return "CKO_SECRET_KEY";
        default:
                return nullptr;
        }
}

// A new array: the n attributes, then the extra ones. NULL when out of memory.
CK_ATTRIBUTE *attributes_with(const CK_ATTRIBUTE *attributes, CK_ULONG n, std::initializer_list<CK_ATTRIBUTE> extra) {
        // The copy is shallow: each pValue still points at the caller's memory. Whatever the
        // original and extra attributes point to must outlive the array, and freeing the array
        // frees none of it.
        CK_ATTRIBUTE *a = static_cast<CK_ATTRIBUTE *>(calloc(n + extra.size(), sizeof(CK_ATTRIBUTE)));
        if (!a)
                return nullptr;
        memcpy_safe(a, attributes, n * sizeof(CK_ATTRIBUTE));
        CK_ULONG i = n;
        for (const CK_ATTRIBUTE &e : extra)
                a[i++] = e;
        return a;
}

// The CK_ULONG value of a search attribute; -EINVAL with the message when it has another size.
int attribute_ulong(const CK_ATTRIBUTE &a, const char *size_message, CK_ULONG &ret) {
        // The size is checked before the value is read, since a search attribute carries raw bytes
        // of whatever length its source gave it. A shorter value would otherwise be read past its
        // end.
        if (a.ulValueLen != sizeof(CK_ULONG))
                return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "%s", size_message);
        memcpy(&ret, a.pValue, sizeof ret);
        return 0;
}

// Runs a search for at most max handles, finalising it on every path. Returns the count, or -EIO.
int find_objects(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_ATTRIBUTE *tmpl, CK_ULONG n_tmpl,
                 CK_OBJECT_HANDLE *handles, CK_ULONG max, int level) {
        // If this call fails no search is open, so there is nothing to finalise on that path.
        CK_RV rv = m->C_FindObjectsInit(session, tmpl, n_tmpl);
        if (rv != CKR_OK)
                return log_full_errno(level, SYNTHETIC_ERRNO(EIO), "Failed to initialize object find call: %s",
                                      sym_p11_kit_strerror(rv));

        CK_ULONG n = 0;
        rv = m->C_FindObjects(session, handles, max, &n);
        // Finalising comes before either result is examined. A session can hold only one active
        // search, so one left open would make the next C_FindObjectsInit fail. If both calls fail,
        // the search error is the one reported.
        CK_RV rv2 = m->C_FindObjectsFinal(session);
        if (rv != CKR_OK)
                return log_full_errno(level, SYNTHETIC_ERRNO(EIO), "Failed to find objects: %s",
                                      sym_p11_kit_strerror(rv));
        if (rv2 != CKR_OK)
                return log_full_errno(level, SYNTHETIC_ERRNO(EIO), "Failed to finalize object find call: %s",
                                      sym_p11_kit_strerror(rv2));
        // The count is capped at max, so callers can index handles by it whatever number the token
        // reports.
        return static_cast<int>(std::min(n, max));
}

} // namespace

int pkcs11_token_find_x509_certificate(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, P11KitUri *search_uri,
                                       CK_OBJECT_HANDLE *ret_object) {
        assert_se(m);
        assert_se(search_uri);
        assert_se(ret_object);

        if (int r = dlopen_p11kit(); r < 0)
                return r;

        CK_ULONG n_attributes = 0;
        CK_ATTRIBUTE *attributes = sym_p11_kit_uri_get_attributes(search_uri, &n_attributes);
        bool found_class = false, found_type = false;
        // Attributes other than the class and the certificate type are left alone here. They stay
        // in the template and narrow the search.
        for (CK_ULONG i = 0; i < n_attributes; i++) {
                CK_ULONG v = 0;
                switch (attributes[i].type) {
                case CKA_CLASS:
                        if (int r = attribute_ulong(attributes[i], "Invalid PKCS#11 CKA_CLASS attribute size.", v);
                            r < 0)
                                return r;
                        if (v != CKO_CERTIFICATE)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EINVAL),
                                        "Selected PKCS#11 object is not an X.509 certificate, refusing.");
                        // Remembered so that the attribute isn't added to the template a second
                        // time below.
                        found_class = true;
                        break;
                case CKA_CERTIFICATE_TYPE:
                        if (int r = attribute_ulong(attributes[i],
                                                    "Invalid PKCS#11 CKA_CERTIFICATE_TYPE attribute size.", v);
                            r < 0)
                                return r;
                        if (v != CKC_X_509)
                                return log_error_errno(
                                        SYNTHETIC_ERRNO(EINVAL),
                                        "Selected PKCS#11 object is not an X.509 certificate, refusing.");
                        found_type = true;
                        break;
                }
        }

        // The attributes below point at these two locals, which therefore have to stay in scope
        // until find_objects has returned.
        CK_OBJECT_CLASS klass = CKO_CERTIFICATE;
        CK_CERTIFICATE_TYPE type = CKC_X_509;
        const CK_ATTRIBUTE class_attribute = {CKA_CLASS, &klass, sizeof klass};
        const CK_ATTRIBUTE type_attribute = {CKA_CERTIFICATE_TYPE, &type, sizeof type};
        CK_ATTRIBUTE both[] = {class_attribute, type_attribute};

        OwnedAttributes added;
        CK_ATTRIBUTE *tmpl = attributes;
        CK_ULONG n_tmpl = n_attributes;
        // With no attributes in the URI, the two local ones form the whole template and nothing is
        // allocated.
        if (n_attributes == 0) {
                tmpl = both;
                n_tmpl = 2;
        } else if (!found_class || !found_type) {
                // Only what the URI left out is appended. A URI that gives a class and a label
                // lacks the certificate type, so its two attributes become three.
                if (!found_class && !found_type)
                        added.reset(attributes_with(attributes, n_attributes, {class_attribute, type_attribute}));
                else
                        added.reset(attributes_with(attributes, n_attributes,
                                                    {found_class ? type_attribute : class_attribute}));
                if (!added)
                        return log_oom();
                tmpl = added.get();
                // Each negated flag counts as 1 when its attribute was missing and 0 otherwise;
                // with the class present and the type absent, 2 attributes give 2 + 0 + 1 = 3.
                // This must agree with the number appended above.
                n_tmpl = n_attributes + (!found_class) + (!found_type);
        }

        // Two handles are enough to tell a unique match from an ambiguous one: if five
        // certificates match, the search returns 2 and the URI is refused.
        CK_OBJECT_HANDLE handles[2];
        int n = find_objects(m, session, tmpl, n_tmpl, handles, 2, LOG_ERR);
        if (n < 0)
                return n;
        if (n == 0)
                return log_error_errno(SYNTHETIC_ERRNO(ENOENT), "Failed to find selected X509 certificate on token.");
        if (n > 1)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTUNIQ),
                                       "Configured URI matches multiple certificates, refusing.");

        *ret_object = handles[0];
        return 0;
}

// Searches like the certificate lookup but walks the matches one by one, because a key's fitness
// shows only in its attributes. Exactly one usable key must remain: none gives -ENOENT, a second
// one -ENOTUNIQ.
int pkcs11_token_find_private_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, P11KitUri *search_uri,
                                  CK_OBJECT_HANDLE *ret_object) {
        assert_se(m);
        assert_se(search_uri);
        assert_se(ret_object);

        CK_ULONG n_attributes = 0;
        CK_ATTRIBUTE *attributes = sym_p11_kit_uri_get_attributes(search_uri, &n_attributes);
        bool found_class = false;
        for (CK_ULONG i = 0; i < n_attributes; i++) {
                if (attributes[i].type != CKA_CLASS)
                        continue;
                CK_ULONG v = 0;
                if (int r = attribute_ulong(attributes[i], "Invalid PKCS#11 CKA_CLASS attribute size.", v); r < 0)
                        return r;
                // A URI that explicitly names another class is a contradiction and is refused, not
                // overridden.
                if (v != CKO_PRIVATE_KEY)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                               "Selected PKCS#11 object is not a private key, refusing.");
                found_class = true;
        }

        CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
        OwnedAttributes added;
        CK_ATTRIBUTE *tmpl = attributes;
        CK_ULONG n_tmpl = n_attributes;
        if (!found_class) {
                // The added attribute points at klass, which must stay alive as long as the
                // template is in use.
                added.reset(attributes_with(attributes, n_attributes, {{CKA_CLASS, &klass, sizeof klass}}));
                if (!added)
                        return log_oom();
                tmpl = added.get();
                n_tmpl++;
        }

        // The search stays open from here until pkcs11_find_objects_end, so the loop below leaves
        // by break and not by return. Reading attributes in between is allowed, as it doesn't
        // disturb an active search.
        CK_RV rv = m->C_FindObjectsInit(session, tmpl, n_tmpl);
        if (rv != CKR_OK)
                return log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to initialize object find call: %s",
                                       sym_p11_kit_strerror(rv));

        // Keys that cannot do what unlocking needs do not count, so that a signing key beside does not make the
        // choice ambiguous.
        CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
        bool found_two = false;
        int r = 0;
        for (;;) {
                CK_OBJECT_HANDLE candidate;
                // Zero or a negative value ends the walk. The value is kept in r, so an error is
                // still known after the loop.
                r = pkcs11_find_next_object(m, session, &candidate);
                if (r <= 0)
                        break;

                CK_KEY_TYPE key_type = 0;
                // Starting from CK_FALSE means that a value the token doesn't fill in counts as a
                // missing capability.
                CK_BBOOL decrypt = CK_FALSE, derive = CK_FALSE;
                CK_ATTRIBUTE attrs[] = {
                        {CKA_KEY_TYPE, &key_type, sizeof key_type},
                        {CKA_DECRYPT, &decrypt, sizeof decrypt},
                        {CKA_DERIVE, &derive, sizeof derive},
                };
                rv = m->C_GetAttributeValue(session, candidate, attrs, ELEMENTSOF(attrs));
                // CKR_ATTRIBUTE_TYPE_INVALID is no failure here. PKCS#11 still fills in the
                // attributes the key has and marks the others with CK_UNAVAILABLE_INFORMATION as
                // their length, which the checks below look for. An EC key without CKA_DECRYPT can
                // therefore still qualify.
                if (!IN_SET(rv, CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID)) {
                        r = log_error_errno(SYNTHETIC_ERRNO(EIO), "Failed to get attributes of a found private key: %s",
                                            sym_p11_kit_strerror(rv));
                        break;
                }

                // Without a type it is unknown which capability the key needs, so it is skipped
                // and the search goes on.
                if (attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                        log_debug("A found private key does not have CKA_KEY_TYPE, rejecting the key.");
                        continue;
                }
                // An RSA key has to decrypt, while the EC check below asks for derivation. With
                // one RSA key for signing only and one that decrypts, the first is skipped and the
                // second is chosen without ambiguity. Keys of other types pass both checks
                // unfiltered.
                if (key_type == CKK_RSA && (attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION || decrypt == CK_FALSE)) {
                        log_debug("A found private RSA key can't decrypt, rejecting the key.");
                        continue;
                }
                if (key_type == CKK_EC && (attrs[2].ulValueLen == CK_UNAVAILABLE_INFORMATION || derive == CK_FALSE)) {
                        log_debug("A found private EC key can't derive, rejecting the key.");
                        continue;
                }

                // A second usable key already settles that the URI is ambiguous, so further
                // matches needn't be read.
                if (found != CK_INVALID_HANDLE) {
                        found_two = true;
                        break;
                }
                found = candidate;
        }

        // The search is ended before the outcome is judged, so that the not-found and ambiguous
        // returns below don't leave it open on the session. The loop's result is handed over, and
        // a negative result from this call takes precedence over both.
        if (r = pkcs11_find_objects_end(m, session, r); r < 0)
                return r;
        if (found == CK_INVALID_HANDLE)
                return log_error_errno(SYNTHETIC_ERRNO(ENOENT),
                                       "Failed to find selected private key suitable for decryption or derivation on "
                                       "token.");
        if (found_two)
                return log_error_errno(SYNTHETIC_ERRNO(ENOTUNIQ),
                                       "Configured private key URI matches multiple keys, refusing.");

        *ret_object = found;
        return 0;
}

// Finds an object of class klass that shares the prototype's CKA_ID or, if it has none, its
// CKA_LABEL, for instance the public key that belongs to a private key. Failures are logged at
// debug level only, so a caller that needs to tell the user has to do so itself.
int pkcs11_token_find_related_object(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE prototype,
                                     CK_OBJECT_CLASS klass, CK_OBJECT_HANDLE *ret_object) {
        assert_se(m);
        assert_se(ret_object);

        // A null value pointer makes C_GetAttributeValue report only the length, so one call shows
        // both which attributes exist and how much room they need.
        CK_ATTRIBUTE lengths[] = {
                {CKA_ID, nullptr, 0},
                {CKA_LABEL, nullptr, 0},
        };
        CK_RV rv = m->C_GetAttributeValue(session, prototype, lengths, ELEMENTSOF(lengths));
        // An object that lacks one of the two attributes yields CKR_ATTRIBUTE_TYPE_INVALID, yet
        // the length of the other is still valid.
        if (!IN_SET(rv, CKR_OK, CKR_ATTRIBUTE_TYPE_INVALID))
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to retrieve length of attributes: %s",
                                       sym_p11_kit_strerror(rv));

        // The ID is what ties the halves of a key pair together; a label is only the fallback.
        CK_ATTRIBUTE_TYPE by;
        if (lengths[0].ulValueLen != CK_UNAVAILABLE_INFORMATION)
                by = CKA_ID;
        else if (lengths[1].ulValueLen != CK_UNAVAILABLE_INFORMATION)
                by = CKA_LABEL;
        else
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "The prototype does not have CKA_ID or CKA_LABEL");

        CK_ULONG size = by == CKA_ID ? lengths[0].ulValueLen : lengths[1].ulValueLen;
        // At least one byte is requested because malloc(0) may return NULL, which would look like
        // running out of memory.
        OwnedStr buf{static_cast<char *>(malloc(std::max<CK_ULONG>(size, 1)))};
        if (!buf)
                return log_oom_debug();
        // Only the chosen attribute is fetched, so the absence of the other can't fail this call.
        // That is why CKR_OK alone is accepted here.
        CK_ATTRIBUTE a = {by, buf.get(), size};
        rv = m->C_GetAttributeValue(session, prototype, &a, 1);
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO),
                                       by == CKA_ID ? "Failed to retrieve CKA_ID: %s"
                                                    : "Failed to retrieve CKA_LABEL: %s",
                                       sym_p11_kit_strerror(rv));

        // The attribute is copied after the read, so the template carries the length the token
        // reported last. Its value still lies in buf, which must live through the search.
        CK_ATTRIBUTE tmpl[] = {
                {CKA_CLASS, &klass, sizeof klass},
                a,
        };
        CK_OBJECT_HANDLE handles[2];
        int n = find_objects(m, session, tmpl, ELEMENTSOF(tmpl), handles, 2, LOG_DEBUG);
        if (n < 0)
                return n;
        if (n == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(ENOENT), "Failed to find a related object with class %s",
                                       object_class_to_string(klass) ?: "(null)");
        // Unlike the certificate and private key lookups, several matches are tolerated here: the
        // first handle is taken and a warning is logged. Which one comes first is up to the token.
        if (n > 1)
                log_warning("Found multiple related objects with class %s, using the first object.",
                            object_class_to_string(klass) ?: "(null)");

        *ret_object = handles[0];
        return 0;
}

// Fetches the DER value in two calls, one for the size and one for the data, and decodes it. On
// success the caller owns the certificate and has to release it with X509_free. On failure
// ret_cert is left untouched.
int pkcs11_token_read_x509_certificate(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                       X509 **ret_cert) {
        assert_se(m);
        assert_se(ret_cert);

        if (int r = dlopen_p11kit(); r < 0)
                return r;

        OwnedStr buf;
        CK_ATTRIBUTE a = {CKA_VALUE, nullptr, 0};
        CK_RV rv = m->C_GetAttributeValue(session, object, &a, 1);
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to read X.509 certificate size off token: %s",
                                       sym_p11_kit_strerror(rv));
        // Covers a token that reports success but marks the value as unavailable. The marker is
        // the largest CK_ULONG and must not reach malloc as a size.
        if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to read X.509 certificate size off token: %s",
                                       sym_p11_kit_strerror(CKR_ATTRIBUTE_TYPE_INVALID));
        CK_ULONG size = a.ulValueLen;
        buf.reset(static_cast<char *>(malloc(std::max<CK_ULONG>(size, 1))));
        if (!buf)
                return log_oom_debug();
        a.pValue = buf.get();
        rv = m->C_GetAttributeValue(session, object, &a, 1);
        // The value may have changed between the two calls. If 1000 bytes were allocated and the
        // token now reports 1200, the length no longer describes the buffer, so the read counts as
        // failed.
        if (rv == CKR_OK && a.ulValueLen > size)
                rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to read X.509 certificate data off token: %s",
                                       sym_p11_kit_strerror(rv));
        // A shorter value is fine, but the decoder has to be given the new length and not the one
        // allocated.
        size = a.ulValueLen;

        // d2i_X509 moves the pointer it is given past what it has parsed. A separate variable
        // takes that change, so buf still frees the address malloc returned.
        const unsigned char *p = reinterpret_cast<const unsigned char *>(buf.get());
        Owned<X509, X509_free> cert{d2i_X509(nullptr, &p, static_cast<long>(size))};
        if (!cert) {
                // OpenSSL keeps errors in a queue per thread. Entries left behind could be
                // mistaken for the failure of a later, unrelated call.
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Failed to parse X.509 certificate.");
        }

        // The name belongs to the certificate and must not be freed. It is needed only for the log
        // message below, yet a certificate whose subject can't be read or formatted is still
        // refused.
        X509_NAME *subject = X509_get_subject_name(cert.get());
        if (!subject)
                return log_debug_errno(SYNTHETIC_ERRNO(EBADMSG), "Failed to acquire X.509 subject name.");
        // With a null buffer OpenSSL allocates the string itself, so it has to be released with
        // OPENSSL_free.
        char *name = X509_NAME_oneline(subject, nullptr, 0);
        if (!name) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to format X.509 subject name as string.");
        }
        log_debug("Using X.509 certificate issued for '%s'.", name);
        OPENSSL_free(name);

        *ret_cert = cert.release();
        return 0;
}

namespace {

// A key of the DER SubjectPublicKeyInfo the object may carry; NULL (logged) when it has none that decodes.
EVP_PKEY *read_public_key_info(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        // The first call asks for the size only. Many tokens don't offer this attribute, and then
        // the caller falls back to the key's separate components.
        CK_ATTRIBUTE a = {CKA_PUBLIC_KEY_INFO, nullptr, 0};
        CK_RV rv = m->C_GetAttributeValue(session, object, &a, 1);
        if (rv != CKR_OK) {
                log_debug("Failed to get size of CKA_PUBLIC_KEY_INFO: %s", sym_p11_kit_strerror(rv));
                return nullptr;
        }
        // Ruling out zero and the unavailable marker also guarantees that the malloc below gets a
        // real, non-zero size.
        if (a.ulValueLen == 0 || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
                log_debug("CKA_PUBLIC_KEY_INFO is empty");
                return nullptr;
        }
        CK_ULONG size = a.ulValueLen;
        OwnedStr buf{static_cast<char *>(malloc(size))};
        if (!buf) {
                log_oom_debug();
                return nullptr;
        }
        a.pValue = buf.get();
        rv = m->C_GetAttributeValue(session, object, &a, 1);
        // A value that grew since the size was asked for no longer fits the buffer and must not be
        // decoded with its new length.
        if (rv == CKR_OK && a.ulValueLen > size)
                rv = CKR_GENERAL_ERROR;
        if (rv != CKR_OK) {
                log_debug("Failed to read CKA_PUBLIC_KEY_INFO: %s", sym_p11_kit_strerror(rv));
                return nullptr;
        }
        const unsigned char *p = reinterpret_cast<const unsigned char *>(buf.get());
        // A failed decode returns NULL and passes through the final return, so the caller sees one
        // result for every failure. On success the key is the caller's to free.
        EVP_PKEY *pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(a.ulValueLen));
        if (!pkey) {
                ERR_clear_error();
                log_debug("Failed to parse CKA_PUBLIC_KEY_INFO");
        }
        return pkey;
}

// Reads the attributes into the buffers their lengths were allocated for; a value longer than its buffer fails.
CK_RV get_attributes_into(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE *attrs,
                          size_t n) {
        // The lengths are saved first because C_GetAttributeValue overwrites them with the sizes
        // it reports, which would destroy the only record of how big the buffers are. Two slots
        // suffice for both callers, which pass two attributes each; the assertion guards that
        // limit.
        CK_ULONG sizes[2];
        assert_se(n <= ELEMENTSOF(sizes));
        for (size_t i = 0; i < n; i++)
                sizes[i] = attrs[i].ulValueLen;
        CK_RV rv = m->C_GetAttributeValue(session, object, attrs, n);
        if (rv != CKR_OK)
                return rv;
        // On success the attributes keep the new lengths, and callers must use those. With a
        // 256-byte buffer, a reported 255 is accepted as it stands while 257 fails.
        for (size_t i = 0; i < n; i++)
                if (attrs[i].ulValueLen > sizes[i])
                        return CKR_GENERAL_ERROR;
        return CKR_OK;
}

// Builds the key from its modulus and public exponent, which PKCS#11 delivers as big-endian
// integers. It returns 0 with a key the caller owns, or a negative errno.
int read_rsa_public_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, EVP_PKEY **ret) {
        CK_ATTRIBUTE attrs[] = {
                {CKA_MODULUS, nullptr, 0},
                {CKA_PUBLIC_EXPONENT, nullptr, 0},
        };
        CK_RV rv = m->C_GetAttributeValue(session, object, attrs, ELEMENTSOF(attrs));
        // Both attributes are essential to an RSA public key, so a partial answer is an error
        // here, unlike in the lookups that tolerate a missing attribute.
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO),
                                       "Failed to get size of attributes of an RSA public key: %s",
                                       sym_p11_kit_strerror(rv));
        // Checking both lengths here keeps zero and the unavailable marker away from the
        // allocations below.
        if (attrs[0].ulValueLen == 0 || attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "An RSA public key has empty CKA_MODULUS.");
        if (attrs[1].ulValueLen == 0 || attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "An RSA public key has empty CKA_PUBLIC_EXPONENT.");

        OwnedStr n{static_cast<char *>(malloc(attrs[0].ulValueLen))};
        OwnedStr e{static_cast<char *>(malloc(attrs[1].ulValueLen))};
        if (!n || !e)
                return log_oom_debug();
        attrs[0].pValue = n.get();
        attrs[1].pValue = e.get();
        rv = get_attributes_into(m, session, object, attrs, ELEMENTSOF(attrs));
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to get attributes of an RSA public key: %s",
                                       sym_p11_kit_strerror(rv));
        // The second read may report shorter values than the first, down to nothing, so the
        // earlier check on the sizes doesn't cover this.
        if (attrs[0].ulValueLen == 0 || attrs[1].ulValueLen == 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "An RSA public key has empty components.");

        if (int r = rsa_pkey_from_n_e(n.get(), attrs[0].ulValueLen, e.get(), attrs[1].ulValueLen, ret); r < 0)
                return log_debug_errno(r, "Failed to create an EVP_PKEY from RSA parameters.");
        return 0;
}

// An unsigned integer in the machine's byte order, as big as the number needs.
int bn_to_native(const BIGNUM *bn, OwnedStr &ret, size_t &ret_size) {
        // Rounds the bit count up to whole bytes: 521 bits become (521 + 7) / 8 = 66 bytes. The
        // number zero has 0 bits and yields size 0, which is why the allocation below asks for at
        // least one byte.
        size_t size = (static_cast<size_t>(BN_num_bits(bn)) + 7) / 8;
        OwnedStr buf{static_cast<char *>(malloc(std::max<CK_ULONG>(size, 1)))};
        if (!buf)
                return log_oom_debug();
        // OSSL_PARAM integers are in the machine's byte order, so on a little-endian machine the
        // lowest byte comes first. This differs from the big-endian form that PKCS#11 and DER use.
        if (BN_bn2nativepad(bn, reinterpret_cast<unsigned char *>(buf.get()), static_cast<int>(size)) < 0) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to store EC parameters in native byte order.");
        }
        // The outputs are set only once the conversion has succeeded, so a failure leaves the
        // caller's buffer and size as they were.
        ret = static_cast<OwnedStr &&>(buf);
        ret_size = size;
        return 0;
}

// Decodes the curve and the point from their DER forms, then hands both to OpenSSL as a parameter
// list. A curve known by name is passed by that name; any other is spelled out through its field,
// generator, order and coefficients.
int read_ec_public_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, EVP_PKEY **ret) {
        CK_ATTRIBUTE attrs[] = {
                {CKA_EC_PARAMS, nullptr, 0},
                {CKA_EC_POINT, nullptr, 0},
        };
        CK_RV rv = m->C_GetAttributeValue(session, object, attrs, ELEMENTSOF(attrs));
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to get size of attributes of an EC public key: %s",
                                       sym_p11_kit_strerror(rv));
        if (attrs[0].ulValueLen == 0 || attrs[0].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "An EC public key has empty CKA_EC_PARAMS.");
        if (attrs[1].ulValueLen == 0 || attrs[1].ulValueLen == CK_UNAVAILABLE_INFORMATION)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "An EC public key has empty CKA_EC_POINT.");

        OwnedStr params{static_cast<char *>(malloc(attrs[0].ulValueLen))};
        OwnedStr point{static_cast<char *>(malloc(attrs[1].ulValueLen))};
        if (!params || !point)
                return log_oom_debug();
        attrs[0].pValue = params.get();
        attrs[1].pValue = point.get();
        rv = get_attributes_into(m, session, object, attrs, ELEMENTSOF(attrs));
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to get attributes of an EC public key: %s",
                                       sym_p11_kit_strerror(rv));

        // A moving pointer is used because each decoder advances it; params and point keep the
        // addresses they have to free.
        const unsigned char *p = reinterpret_cast<const unsigned char *>(params.get());
        // The parameters may name a curve or describe one in full. Decoding into a group handles
        // both forms, and the code below asks the group which case it has.
        OwnedEcGroup group{d2i_ECPKParameters(nullptr, &p, static_cast<long>(attrs[0].ulValueLen))};
        if (!group) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unable to decode CKA_EC_PARAMS.");
        }
        p = reinterpret_cast<const unsigned char *>(point.get());
        // PKCS#11 wraps the point in a DER OCTET STRING, while OpenSSL wants the bare point. For
        // an uncompressed point on a 256-bit curve the attribute has 67 bytes: a 2-byte header and
        // the 65 bytes that octet then holds.
        Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> octet{
                d2i_ASN1_OCTET_STRING(nullptr, &p, static_cast<long>(attrs[1].ulValueLen))};
        if (!octet) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Unable to decode CKA_EC_POINT.");
        }

        OwnedEvpPkeyCtx ctx{EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)};
        if (!ctx) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to create an EVP_PKEY_CTX for EC.");
        }
        if (EVP_PKEY_fromdata_init(ctx.get()) != 1) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to init an EVP_PKEY_CTX for EC.");
        }

        // The longer, explicit branch fills eight entries: the public key, field type, generator,
        // four numbers and the end marker. Whoever adds a parameter has to check this size.
        OSSL_PARAM ossl_params[9];
        size_t i = 0;
        // The parameter stores a pointer and not a copy, so octet must stay alive until
        // EVP_PKEY_fromdata has run.
        ossl_params[i++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, octet->data,
                                                             static_cast<size_t>(octet->length));

        // Declared outside the branch below on purpose: the parameters point into these buffers,
        // which would be freed before EVP_PKEY_fromdata if they were local to the block. One
        // buffer is kept for each of the four numbers.
        OwnedStr generator, native[4];
        int nid = EC_GROUP_get_curve_name(group.get());
        // A group with a known name needs just that name, from which OpenSSL derives all other
        // curve parameters. NID_undef means that the group carries no name and has to be described
        // in full.
        if (nid != NID_undef) {
                const char *name = OSSL_EC_curve_nid2name(nid);
                // A size of 0 makes OpenSSL take the string's length itself. The cast only
                // satisfies the signature.
                ossl_params[i++] =
                        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char *>(name), 0);
        } else {
                const char *field_type = EC_GROUP_get_field_type(group.get()) == NID_X9_62_prime_field
                                                 ? "prime-field"
                                                 : "characteristic-two-field";
                ossl_params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_FIELD_TYPE,
                                                                    const_cast<char *>(field_type), 0);

                // The generator is owned by the group and may be absent. That case is folded into
                // size 0 and reported by the same error as a failed size query.
                const EC_POINT *g = EC_GROUP_get0_generator(group.get());
                // Without a buffer the function returns just the size needed. An uncompressed
                // point is one format byte and two coordinates, so a 256-bit field gives 1 + 2 *
                // 32 = 65 bytes.
                size_t g_size =
                        g ? EC_POINT_point2oct(group.get(), g, POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr) : 0;
                if (g_size == 0) {
                        ERR_clear_error();
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to determine size of a EC generator.");
                }
                generator.reset(static_cast<char *>(malloc(g_size)));
                if (!generator)
                        return log_oom_debug();
                // Anything but the size computed before means the encoding failed, as the function
                // returns 0 on error.
                if (EC_POINT_point2oct(group.get(), g, POINT_CONVERSION_UNCOMPRESSED,
                                       reinterpret_cast<unsigned char *>(generator.get()), g_size, nullptr) != g_size) {
                        ERR_clear_error();
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO),
                                               "Failed to convert a EC generator to octet string.");
                }
                ossl_params[i++] =
                        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_EC_GENERATOR, generator.get(), g_size);

                OwnedBignum bp{BN_new()}, ba{BN_new()}, bb{BN_new()};
                if (!bp || !ba || !bb)
                        return log_oom_debug();
                // The order is a pointer into the group and isn't freed here, whereas the field
                // and the two coefficients are written into numbers this function owns.
                const BIGNUM *order = EC_GROUP_get0_order(group.get());
                if (!order || EC_GROUP_get_curve(group.get(), bp.get(), ba.get(), bb.get(), nullptr) != 1) {
                        ERR_clear_error();
                        return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to extract EC parameters from EC_GROUP.");
                }
                // Values and names are matched by index, so the two arrays have to be kept in the
                // same order.
                const BIGNUM *values[4] = {order, bp.get(), ba.get(), bb.get()};
                const char *names[4] = {OSSL_PKEY_PARAM_EC_ORDER, OSSL_PKEY_PARAM_EC_P, OSSL_PKEY_PARAM_EC_A,
                                        OSSL_PKEY_PARAM_EC_B};
                for (size_t k = 0; k < 4; k++) {
                        size_t size = 0;
                        if (int r = bn_to_native(values[k], native[k], size); r < 0)
                                return r;
                        // The size belongs to this one number, because bn_to_native strips leading
                        // zero bytes: a small coefficient takes fewer bytes than the order.
                        ossl_params[i++] = OSSL_PARAM_construct_BN(
                                names[k], reinterpret_cast<unsigned char *>(native[k].get()), size);
                }
        }
        // OpenSSL reads the list up to this marker, so it has to follow the last entry in use,
        // whichever branch ran.
        ossl_params[i] = OSSL_PARAM_construct_end();

        EVP_PKEY *pkey = nullptr;
        // The new key holds its own copy of the data, so the buffers behind the parameters may go
        // when the function returns.
        if (EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, ossl_params) != 1) {
                ERR_clear_error();
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to create EVP_PKEY from EC parameters.");
        }
        *ret = pkey;
        return 0;
}

} // namespace

// Prefers the complete encoded key and otherwise assembles it from the attributes for its type. On
// success the caller owns the key and frees it with EVP_PKEY_free.
int pkcs11_token_read_public_key(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                 EVP_PKEY **ret_pkey) {
        assert_se(m);
        assert_se(ret_pkey);

        // Any failure in here, even a value that doesn't parse, is only logged and leads to the
        // fallback below. It never decides the result of this function.
        if (EVP_PKEY *pkey = read_public_key_info(m, session, object)) {
                *ret_pkey = pkey;
                return 0;
        }

        CK_KEY_TYPE key_type = 0;
        CK_ATTRIBUTE a = {CKA_KEY_TYPE, &key_type, sizeof key_type};
        CK_RV rv = m->C_GetAttributeValue(session, object, &a, 1);
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EIO), "Failed to get CKA_KEY_TYPE of a public key: %s",
                                       sym_p11_kit_strerror(rv));

        switch (key_type) {
        case CKK_RSA:
                return read_rsa_public_key(m, session, object, ret_pkey);
        case CKK_EC:
                return read_ec_public_key(m, session, object, ret_pkey);
        // Only RSA and EC keys can be assembled from their components. A key of another type still
        // works if the token offered CKA_PUBLIC_KEY_INFO and OpenSSL could decode it above.
        default:
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Unsupported type of public key: %lu", key_type);
        }
}

// Has the token generate random bytes and writes them to the kernel. Each failure is logged at
// debug level and returned, so the caller decides whether it matters.
int pkcs11_token_acquire_rng(CK_FUNCTION_LIST *m, CK_SESSION_HANDLE session) {
        assert_se(m);

        if (int r = dlopen_p11kit(); r < 0)
                return r;

        // This one size governs the allocation, the request to the token and the write, so they
        // can't disagree.
        size_t rps = random_pool_size();
        OwnedSecret<void> buffer{malloc(rps)};
        if (!buffer)
                return log_oom_debug();

        CK_RV rv = m->C_GenerateRandom(session, static_cast<CK_BYTE *>(buffer.get()), rps);
        // Every token error is returned as -EOPNOTSUPP, including a device fault as well as a
        // missing generator. The precise cause appears only in the log message.
        if (rv != CKR_OK)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Failed to generate RNG data on security token: %s",
                                       sym_p11_kit_strerror(rv));

        if (int r = random_write_entropy(-EBADF, buffer.get(), rps, false); r < 0)
                return log_debug_errno(r, "Failed to write PKCS#11 acquired random data to /dev/urandom: %m");

        log_debug("Successfully written %zu bytes random data acquired via PKCS#11 to kernel random pool.", rps);
        return 0;
}
