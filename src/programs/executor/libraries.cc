// The executor's calls into the libraries that only some units' settings need. Linked, they would be
// loaded and relocated on every start (libcrypto alone costs more than the rest of the executor's own
// start-up), so the executor defines their functions itself: the first call into a library opens it
// and binds all of its functions at once, and every call goes on to the library's own function. A
// library that cannot be loaded ends the process with a message that names it.
#include "libraries.h"

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <tuple>

#include <acl/libacl.h>
#include <blkid.h>
#include <libmount.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <seccomp.h>
#include <security/pam_appl.h>
#include <selinux/avc.h>
#include <selinux/label.h>
#include <selinux/selinux.h>
#include <sys/acl.h>
#include <sys/capability.h>

#include "dlopen-util.h"
#include "log.h"
#include "macro.h"

// The libraries' own attributes (warn_unused_result, nonnull) do not belong to the types taken apart here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

namespace {

// Generates, from one list per library, functions that carry the C names of eight libraries and
// load the library behind them on demand. A list is expanded three times: into empty sym_
// pointers, into the loader that fills them, and into the forwarders that callers reach. A
// forwarder first passes through library_need, which consults the library's Library record, then
// calls through its pointer. Signature supplies the types for this from the library headers. A
// failed load is kept in the record and ends the process only when a function of that library is
// called, so executor_open_libraries can try seven of them early.
template <typename F>
struct Signature;
// Matches a plain function type and splits it into its return type and its parameter list. The
// primary template is only declared, so a type that matches neither specialisation stops the build
// instead of giving a wrong forwarder. That includes C variadic functions, whose type ends in an
// ellipsis: they cannot go into the lists and have to be written by hand, as
// seccomp_rule_add_exact is.
template <typename R, typename... A>
struct Signature<R(A...)> {
        using Ret = R;
        // Picks a parameter type by its position, counted from 0. For a function int(char *,
        // long), Arg<0> is char * and Arg<1> is long, while Arg<2> does not compile. The alias is
        // only evaluated where it is used, so a function without parameters, with its empty tuple,
        // is fine as long as nobody asks for an argument.
        template <size_t I>
        using Arg = std::tuple_element_t<I, std::tuple<A...>>;
};
// Since C++17 noexcept is part of a function's type, so a library function declared with it would
// not match the specialisation above. Inheriting from that one gives it the same Ret and Arg.
template <typename R, typename... A>
struct Signature<R(A...) noexcept> : Signature<R(A...)> {};

// Ends the process because a forwarder has no way to report the failure: it must return whatever
// the library's function returns, which is a pointer for BIO_new and nothing at all for BN_free.
// The value r is the negative errno kept by library_open, which the %m in the message turns into
// text. Being noreturn, it lets library_need promise its callers that the slots are usable once it
// returns.
[[noreturn]] void library_missing(const char *soname, int r) {
        log_error_errno(r, "Failed to load %s, which a setting of this unit needs: %m", soname);
        // Leaves at once, without running exit handlers or static destructors and without flushing
        // stdio buffers. The status is the general failure value 1, outside the range that
        // ExecutorExit starts at 200, so it does not tell which set-up step was under way.
        _exit(EXIT_FAILURE);
}

// A library is tried once: where it is taken from must not change with the unit's view of the file system.
struct Library {
        // The run-time name with its ABI number, such as libcrypto.so.3, is what the dynamic
        // loader looks up. The slots have the types of the headers compiled against, so this
        // number and those headers have to belong together.
        const char *soname;
        int (*open)(void **dl); // opens the library and binds all of its slots
        // Doubles as the flag that the library is ready: library_need goes straight on when it is
        // set. It may therefore become non-null only once the slots are filled, or a forwarder
        // would call through a null pointer.
        void *dl = nullptr;
        bool tried = false;
        // Holds the negative errno of the one attempt, or 0. Before that attempt it is 0 too, so
        // it means success only together with tried; reading it through library_open takes care of
        // that.
        int error = 0;
};

// Makes the single attempt to load a library and afterwards repeats its outcome, good or bad,
// without touching the file system again. It returns 0 or a negative errno and leaves the decision
// to the caller: executor_open_libraries drops the result, while library_need ends the process
// over it. A library that could not be loaded early thus stays unavailable, even if its file could
// be found later under the unit's own root.
int library_open(Library &l) {
        if (!l.tried) {
                // Set whatever the outcome, so that a failure uses up the one attempt just as a
                // success does.
                l.tried = true;
                // Folds any positive result of the loader into 0, so that callers only have to
                // tell negative from zero. A result of 1 is stored as 0, and one of -2 stays -2.
                l.error = std::min(l.open(&l.dl), 0);
        }
        return l.error;
}

// Every generated forwarder calls this before it uses its slot. It either returns with the library
// loaded or does not return at all, which is why the forwarders do not check their pointers. It
// has three ways through: already loaded, loaded now by the first call, or failed, now or in an
// earlier attempt, which ends in library_missing.
void library_need(Library &l) {
        // The usual case after the first call: one pointer test is all that a forwarded call costs
        // on top of the indirect call itself.
        if (l.dl)
                return;
        // A failure remembered from executor_open_libraries surfaces here, at the first real use,
        // and not when it happened.
        if (int r = library_open(l); r < 0)
                library_missing(l.soname, r);
}

} // namespace

// Not exported: a library opened later must bind its calls into itself and its dependencies to their
// own definitions, never to these.
#define VX_EXECUTOR_OWN __attribute__((visibility("hidden")))
// Declares the pointer that a forwarder calls through. Its type comes from the library's header,
// so F(BIO_new, 1) becomes decltype(&BIO_new) sym_BIO_new = nullptr, and a changed prototype is
// followed without an edit here. The address is taken inside decltype, which is never evaluated,
// so this makes no reference to the function. The count n is unused; it is there because all
// expansions of a list share one entry format.
#define VX_EXECUTOR_SLOT(name, n) decltype(&name) sym_##name = nullptr;
// Gives one entry of the loader's argument list. DLSYM_ARG is handed the bare function name and no
// slot, so the sym_ prefix above is part of an agreement with that macro and cannot be changed
// here alone. The comma at the end belongs to the entry: it joins it to the next one, or to the
// nullptr that closes the list.
#define VX_EXECUTOR_DLSYM(name, n) DLSYM_ARG(name),
// Expands a list twice. The first pass declares the slots, which must come first because the
// loader's body refers to them. The second pass names them again in the call that opens the
// library, so a list of cap_dup and cap_free ends up as DLSYM_ARG(cap_dup), DLSYM_ARG(cap_free),
// nullptr. The lambda captures nothing, since the soname is pasted in as a literal, and can
// therefore be stored in the plain function pointer Library::open. The remaining fields of the
// record keep their defaults, meaning not tried yet.
#define VX_EXECUTOR_LOADER(lib, soname, list)                                                                          \
        namespace {                                                                                                    \
        list(VX_EXECUTOR_SLOT) Library lib = {soname, [](void **dl) {                                                  \
                                                      return dlopen_many_sym_or_warn_sentinel(                         \
                                                              dl, soname, LOG_ERR, list(VX_EXECUTOR_DLSYM) nullptr);   \
                                              }};                                                                      \
        }

// Names the type of parameter i as the header declares it. A position beyond the last parameter
// does not compile, which is one half of the check on the counts in the lists: writing 2 for a
// function with a single parameter asks for element 1 of a one-element tuple and stops the build.
#define VX_EXECUTOR_ARG(name, i) Signature<decltype(name)>::Arg<i>
// The digit in a list entry selects one of these macros by token pasting, so it must be a literal
// number. The definition has the library's C name and signature, so callers use it without
// knowing. Inside it, only the sym_ pointer reaches the library; calling the function by its own
// name would call the forwarder again. Returning the call's result works for void functions as
// well, as C++ allows returning a void expression from them, so no separate form is needed.
#define VX_EXECUTOR_FORWARD_0(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name() {                                             \
                library_need(lib);                                                                                     \
                return sym_##name();                                                                                   \
        }
// As an example, F(BIO_free_all, 1) becomes a void function that takes the header's BIO pointer as
// a0, calls library_need(libcrypto) and then sym_BIO_free_all(a0).
#define VX_EXECUTOR_FORWARD_1(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name(VX_EXECUTOR_ARG(name, 0) a0) {                  \
                library_need(lib);                                                                                     \
                return sym_##name(a0);                                                                                 \
        }
// The other half of the check on the counts: writing 2 for a function with three parameters leaves
// the call through the slot one argument short, and the build stops. A wrong number in a list
// therefore never becomes a forwarder that drops an argument.
#define VX_EXECUTOR_FORWARD_2(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name(VX_EXECUTOR_ARG(name, 0) a0,                    \
                                                                       VX_EXECUTOR_ARG(name, 1) a1) {                  \
                library_need(lib);                                                                                     \
                return sym_##name(a0, a1);                                                                             \
        }
// Arguments go on unchanged and in order, and nothing is copied or freed on the way, so ownership
// remains as the library defines it. CRYPTO_free uses this form: its pointer is followed by the
// source file and line that the OpenSSL headers add.
#define VX_EXECUTOR_FORWARD_3(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name(                                                \
                VX_EXECUTOR_ARG(name, 0) a0, VX_EXECUTOR_ARG(name, 1) a1, VX_EXECUTOR_ARG(name, 2) a2) {               \
                library_need(lib);                                                                                     \
                return sym_##name(a0, a1, a2);                                                                         \
        }
// Callback parameters and pointers for results need no special care, since their types are taken
// from the header like any other. In pam_start the last argument is such a result pointer, and the
// library writes the new handle straight to the caller's variable.
#define VX_EXECUTOR_FORWARD_4(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name(                                                \
                VX_EXECUTOR_ARG(name, 0) a0, VX_EXECUTOR_ARG(name, 1) a1, VX_EXECUTOR_ARG(name, 2) a2,                 \
                VX_EXECUTOR_ARG(name, 3) a3) {                                                                         \
                library_need(lib);                                                                                     \
                return sym_##name(a0, a1, a2, a3);                                                                     \
        }
// One user of this form is seccomp_rule_add_exact_array, and the hand-written
// seccomp_rule_add_exact relies on that forwarder to have libseccomp loaded.
#define VX_EXECUTOR_FORWARD_5(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name(                                                \
                VX_EXECUTOR_ARG(name, 0) a0, VX_EXECUTOR_ARG(name, 1) a1, VX_EXECUTOR_ARG(name, 2) a2,                 \
                VX_EXECUTOR_ARG(name, 3) a3, VX_EXECUTOR_ARG(name, 4) a4) {                                            \
                library_need(lib);                                                                                     \
                return sym_##name(a0, a1, a2, a3, a4);                                                                 \
        }
// The longest form so far, used by PKCS7_verify alone. A list entry with the number 7 would refer
// to a macro that does not exist, so a function with more parameters needs a further
// VX_EXECUTOR_FORWARD_ macro, in the same pattern, before it can be listed.
#define VX_EXECUTOR_FORWARD_6(lib, name)                                                                               \
        extern "C" VX_EXECUTOR_OWN Signature<decltype(name)>::Ret name(                                                \
                VX_EXECUTOR_ARG(name, 0) a0, VX_EXECUTOR_ARG(name, 1) a1, VX_EXECUTOR_ARG(name, 2) a2,                 \
                VX_EXECUTOR_ARG(name, 3) a3, VX_EXECUTOR_ARG(name, 4) a4, VX_EXECUTOR_ARG(name, 5) a5) {               \
                library_need(lib);                                                                                     \
                return sym_##name(a0, a1, a2, a3, a4, a5);                                                             \
        }

// Each library: the functions the executor calls (name, number of parameters), one slot each, and
// the loader that opens the library once and fills every slot.
#define VX_EXECUTOR_LIBCRYPTO(F)                                                                                       \
        F(BIO_f_buffer, 0)                                                                                             \
        F(BIO_free_all, 1)                                                                                             \
        F(BIO_new, 1)                                                                                                  \
        F(BIO_new_mem_buf, 2)                                                                                          \
        F(BIO_push, 2)                                                                                                 \
        F(BN_bin2bn, 3)                                                                                                \
        F(BN_bn2bin, 2)                                                                                                \
        F(BN_free, 1)                                                                                                  \
        F(BN_num_bits, 1)                                                                                              \
        F(CRYPTO_free, 3)                                                                                              \
        F(EC_GROUP_free, 1)                                                                                            \
        F(EC_GROUP_new_by_curve_name, 1)                                                                               \
        F(EC_POINT_free, 1)                                                                                            \
        F(EC_POINT_new, 1)                                                                                             \
        F(EC_POINT_point2buf, 5)                                                                                       \
        F(EC_POINT_set_affine_coordinates, 5)                                                                          \
        F(ERR_clear_error, 0)                                                                                          \
        F(ERR_error_string, 2)                                                                                         \
        F(ERR_error_string_n, 3)                                                                                       \
        F(ERR_get_error, 0)                                                                                            \
        F(EVP_CIPHER_CTX_ctrl, 4)                                                                                      \
        F(EVP_CIPHER_CTX_free, 1)                                                                                      \
        F(EVP_CIPHER_CTX_new, 0)                                                                                       \
        F(EVP_CIPHER_get_block_size, 1)                                                                                \
        F(EVP_CIPHER_get_key_length, 1)                                                                                \
        F(EVP_DecryptFinal_ex, 3)                                                                                      \
        F(EVP_DecryptInit_ex, 5)                                                                                       \
        F(EVP_DecryptUpdate, 5)                                                                                        \
        F(EVP_DigestFinal_ex, 3)                                                                                       \
        F(EVP_DigestInit_ex, 3)                                                                                        \
        F(EVP_DigestUpdate, 3)                                                                                         \
        F(EVP_MAC_CTX_free, 1)                                                                                         \
        F(EVP_MAC_CTX_get_mac_size, 1)                                                                                 \
        F(EVP_MAC_CTX_new, 1)                                                                                          \
        F(EVP_MAC_fetch, 3)                                                                                            \
        F(EVP_MAC_final, 4)                                                                                            \
        F(EVP_MAC_free, 1)                                                                                             \
        F(EVP_MAC_init, 4)                                                                                             \
        F(EVP_MAC_update, 3)                                                                                           \
        F(EVP_MD_CTX_free, 1)                                                                                          \
        F(EVP_MD_CTX_new, 0)                                                                                           \
        F(EVP_MD_fetch, 3)                                                                                             \
        F(EVP_MD_free, 1)                                                                                              \
        F(EVP_MD_get0_name, 1)                                                                                         \
        F(EVP_MD_get_size, 1)                                                                                          \
        F(EVP_PKEY_CTX_free, 1)                                                                                        \
        F(EVP_PKEY_CTX_new_from_name, 3)                                                                               \
        F(EVP_PKEY_CTX_new_id, 2)                                                                                      \
        F(EVP_PKEY_free, 1)                                                                                            \
        F(EVP_PKEY_fromdata, 4)                                                                                        \
        F(EVP_PKEY_fromdata_init, 1)                                                                                   \
        F(EVP_PKEY_get_base_id, 1)                                                                                     \
        F(EVP_PKEY_get_bn_param, 3)                                                                                    \
        F(EVP_PKEY_get_utf8_string_param, 5)                                                                           \
        F(EVP_aes_256_gcm, 0)                                                                                          \
        F(EVP_sha256, 0)                                                                                               \
        F(OBJ_sn2nid, 1)                                                                                               \
        F(OPENSSL_sk_new_null, 0)                                                                                      \
        F(OPENSSL_sk_pop_free, 2)                                                                                      \
        F(OPENSSL_sk_push, 2)                                                                                          \
        F(OSSL_EC_curve_nid2name, 1)                                                                                   \
        F(OSSL_PARAM_BLD_free, 1)                                                                                      \
        F(OSSL_PARAM_BLD_new, 0)                                                                                       \
        F(OSSL_PARAM_BLD_push_octet_string, 4)                                                                         \
        F(OSSL_PARAM_BLD_push_utf8_string, 4)                                                                          \
        F(OSSL_PARAM_BLD_to_param, 1)                                                                                  \
        F(OSSL_PARAM_construct_BN, 3)                                                                                  \
        F(OSSL_PARAM_construct_end, 0)                                                                                 \
        F(OSSL_PARAM_free, 1)                                                                                          \
        F(PEM_read_PUBKEY, 4)                                                                                          \
        F(PEM_read_X509, 4)                                                                                            \
        F(PKCS7_free, 1)                                                                                               \
        F(PKCS7_verify, 6)                                                                                             \
        F(X509_free, 1)                                                                                                \
        F(d2i_PKCS7, 3)                                                                                                \
        F(i2d_PublicKey, 2)

// The loader has to come before the forwarders, because their bodies name both the libcrypto
// record and the slots declared here. The same order holds for each library below. Entries must be
// real functions and not the convenience macros of the headers: code that uses OPENSSL_free needs
// CRYPTO_free in the list, as that is what the macro calls. To use another function of a library,
// add it to the list with its number of parameters; the slot, the lookup and the forwarder follow
// from that one entry.
VX_EXECUTOR_LOADER(libcrypto, "libcrypto.so.3", VX_EXECUTOR_LIBCRYPTO)
#define VX_EXECUTOR_FORWARD_LIBCRYPTO(name, n) VX_EXECUTOR_FORWARD_##n(libcrypto, name)
VX_EXECUTOR_LIBCRYPTO(VX_EXECUTOR_FORWARD_LIBCRYPTO)

#define VX_EXECUTOR_LIBMOUNT(F)                                                                                        \
        F(mnt_free_iter, 1)                                                                                            \
        F(mnt_free_table, 1)                                                                                           \
        F(mnt_fs_get_fstype, 1)                                                                                        \
        F(mnt_fs_get_id, 1)                                                                                            \
        F(mnt_fs_get_options, 1)                                                                                       \
        F(mnt_fs_get_source, 1)                                                                                        \
        F(mnt_fs_get_target, 1)                                                                                        \
        F(mnt_fs_get_vfs_options, 1)                                                                                   \
        F(mnt_get_builtin_optmap, 1)                                                                                   \
        F(mnt_init_debug, 1)                                                                                           \
        F(mnt_monitor_enable_kernel, 2)                                                                                \
        F(mnt_monitor_enable_userspace, 3)                                                                             \
        F(mnt_monitor_get_fd, 1)                                                                                       \
        F(mnt_monitor_next_change, 3)                                                                                  \
        F(mnt_new_iter, 1)                                                                                             \
        F(mnt_new_monitor, 0)                                                                                          \
        F(mnt_new_table, 0)                                                                                            \
        F(mnt_optstr_get_flags, 3)                                                                                     \
        F(mnt_table_find_target, 3)                                                                                    \
        F(mnt_table_next_fs, 3)                                                                                        \
        F(mnt_table_parse_file, 2)                                                                                     \
        F(mnt_table_parse_mtab, 2)                                                                                     \
        F(mnt_table_parse_stream, 3)                                                                                   \
        F(mnt_unref_monitor, 1)

VX_EXECUTOR_LOADER(libmount, "libmount.so.1", VX_EXECUTOR_LIBMOUNT)
#define VX_EXECUTOR_FORWARD_LIBMOUNT(name, n) VX_EXECUTOR_FORWARD_##n(libmount, name)
VX_EXECUTOR_LIBMOUNT(VX_EXECUTOR_FORWARD_LIBMOUNT)

#define VX_EXECUTOR_LIBBLKID(F)                                                                                        \
        F(blkid_do_safeprobe, 1)                                                                                       \
        F(blkid_free_probe, 1)                                                                                         \
        F(blkid_new_probe, 0)                                                                                          \
        F(blkid_partition_get_flags, 1)                                                                                \
        F(blkid_partition_get_name, 1)                                                                                 \
        F(blkid_partition_get_partno, 1)                                                                               \
        F(blkid_partition_get_size, 1)                                                                                 \
        F(blkid_partition_get_start, 1)                                                                                \
        F(blkid_partition_get_type, 1)                                                                                 \
        F(blkid_partition_get_type_string, 1)                                                                          \
        F(blkid_partition_get_uuid, 1)                                                                                 \
        F(blkid_partlist_get_partition, 2)                                                                             \
        F(blkid_partlist_numof_partitions, 1)                                                                          \
        F(blkid_probe_enable_partitions, 2)                                                                            \
        F(blkid_probe_enable_superblocks, 2)                                                                           \
        F(blkid_probe_get_partitions, 1)                                                                               \
        F(blkid_probe_lookup_value, 4)                                                                                 \
        F(blkid_probe_set_device, 4)                                                                                   \
        F(blkid_probe_set_partitions_flags, 2)                                                                         \
        F(blkid_probe_set_sectorsize, 2)                                                                               \
        F(blkid_probe_set_superblocks_flags, 2)

VX_EXECUTOR_LOADER(libblkid, "libblkid.so.1", VX_EXECUTOR_LIBBLKID)
#define VX_EXECUTOR_FORWARD_LIBBLKID(name, n) VX_EXECUTOR_FORWARD_##n(libblkid, name)
VX_EXECUTOR_LIBBLKID(VX_EXECUTOR_FORWARD_LIBBLKID)

#define VX_EXECUTOR_LIBSELINUX(F)                                                                                      \
        F(avc_open, 2)                                                                                                 \
        F(fgetfilecon_raw, 2)                                                                                          \
        F(freecon, 1)                                                                                                  \
        F(getcon_raw, 1)                                                                                               \
        F(getfilecon_raw, 2)                                                                                           \
        F(is_selinux_enabled, 0)                                                                                       \
        F(security_compute_create_raw, 4)                                                                              \
        F(security_getenforce, 0)                                                                                      \
        F(selabel_close, 1)                                                                                            \
        F(selabel_lookup_raw, 4)                                                                                       \
        F(selabel_open, 3)                                                                                             \
        F(selinux_check_access, 5)                                                                                     \
        F(selinux_set_callback, 2)                                                                                     \
        F(selinux_status_close, 0)                                                                                     \
        F(selinux_status_getenforce, 0)                                                                                \
        F(selinux_status_open, 1)                                                                                      \
        F(selinux_status_policyload, 0)                                                                                \
        F(setfilecon_raw, 2)                                                                                           \
        F(setfscreatecon_raw, 1)                                                                                       \
        F(setsockcreatecon, 1)                                                                                         \
        F(setsockcreatecon_raw, 1)                                                                                     \
        F(string_to_security_class, 1)

VX_EXECUTOR_LOADER(libselinux, "libselinux.so.1", VX_EXECUTOR_LIBSELINUX)
#define VX_EXECUTOR_FORWARD_LIBSELINUX(name, n) VX_EXECUTOR_FORWARD_##n(libselinux, name)
VX_EXECUTOR_LIBSELINUX(VX_EXECUTOR_FORWARD_LIBSELINUX)

#define VX_EXECUTOR_LIBSECCOMP(F)                                                                                      \
        F(seccomp_api_get, 0)                                                                                          \
        F(seccomp_arch_add, 2)                                                                                         \
        F(seccomp_arch_native, 0)                                                                                      \
        F(seccomp_arch_remove, 2)                                                                                      \
        F(seccomp_attr_set, 3)                                                                                         \
        F(seccomp_init, 1)                                                                                             \
        F(seccomp_load, 1)                                                                                             \
        F(seccomp_release, 1)                                                                                          \
        F(seccomp_rule_add_exact_array, 5)                                                                             \
        F(seccomp_syscall_resolve_name, 1)                                                                             \
        F(seccomp_syscall_resolve_num_arch, 2)

VX_EXECUTOR_LOADER(libseccomp, "libseccomp.so.2", VX_EXECUTOR_LIBSECCOMP)
#define VX_EXECUTOR_FORWARD_LIBSECCOMP(name, n) VX_EXECUTOR_FORWARD_##n(libseccomp, name)
VX_EXECUTOR_LIBSECCOMP(VX_EXECUTOR_FORWARD_LIBSECCOMP)

#define VX_EXECUTOR_LIBACL(F)                                                                                          \
        F(acl_add_perm, 2)                                                                                             \
        F(acl_calc_mask, 1)                                                                                            \
        F(acl_create_entry, 2)                                                                                         \
        F(acl_delete_perm, 2)                                                                                          \
        F(acl_free, 1)                                                                                                 \
        F(acl_get_entry, 3)                                                                                            \
        F(acl_get_fd, 1)                                                                                               \
        F(acl_get_perm, 2)                                                                                             \
        F(acl_get_permset, 2)                                                                                          \
        F(acl_get_qualifier, 1)                                                                                        \
        F(acl_get_tag_type, 2)                                                                                         \
        F(acl_set_fd, 2)                                                                                               \
        F(acl_set_permset, 2)                                                                                          \
        F(acl_set_qualifier, 2)                                                                                        \
        F(acl_set_tag_type, 2)

VX_EXECUTOR_LOADER(libacl, "libacl.so.1", VX_EXECUTOR_LIBACL)
#define VX_EXECUTOR_FORWARD_LIBACL(name, n) VX_EXECUTOR_FORWARD_##n(libacl, name)
VX_EXECUTOR_LIBACL(VX_EXECUTOR_FORWARD_LIBACL)

#define VX_EXECUTOR_LIBCAP(F)                                                                                          \
        F(cap_compare, 2)                                                                                              \
        F(cap_dup, 1)                                                                                                  \
        F(cap_free, 1)                                                                                                 \
        F(cap_get_flag, 4)                                                                                             \
        F(cap_get_proc, 0)                                                                                             \
        F(cap_set_flag, 5)                                                                                             \
        F(cap_set_proc, 1)

VX_EXECUTOR_LOADER(libcap, "libcap.so.2", VX_EXECUTOR_LIBCAP)
#define VX_EXECUTOR_FORWARD_LIBCAP(name, n) VX_EXECUTOR_FORWARD_##n(libcap, name)
VX_EXECUTOR_LIBCAP(VX_EXECUTOR_FORWARD_LIBCAP)

// PAMName= alone needs it, and calls it before the unit's mount namespace is set up.
#define VX_EXECUTOR_LIBPAM(F)                                                                                          \
        F(pam_acct_mgmt, 2)                                                                                            \
        F(pam_close_session, 2)                                                                                        \
        F(pam_end, 2)                                                                                                  \
        F(pam_getenvlist, 1)                                                                                           \
        F(pam_open_session, 2)                                                                                         \
        F(pam_set_item, 3)                                                                                             \
        F(pam_setcred, 2)                                                                                              \
        F(pam_start, 4)                                                                                                \
        F(pam_strerror, 2)

VX_EXECUTOR_LOADER(libpam, "libpam.so.0", VX_EXECUTOR_LIBPAM)
#define VX_EXECUTOR_FORWARD_LIBPAM(name, n) VX_EXECUTOR_FORWARD_##n(libpam, name)
VX_EXECUTOR_LIBPAM(VX_EXECUTOR_FORWARD_LIBPAM)

// The variadic form is the array form with the comparisons spelled out; a rule compares at most six arguments.
extern "C" VX_EXECUTOR_OWN int seccomp_rule_add_exact(scmp_filter_ctx ctx, uint32_t action, int syscall,
                                                      unsigned arg_cnt, ...) {
        // Left uninitialised, as only the first arg_cnt elements are filled and the same count is
        // passed on with the array.
        struct scmp_arg_cmp args[6];
        // Has to come before the arguments are read: a count of 7 would write past the end of the
        // array. It returns -EINVAL, in the negative errno style of libseccomp, without loading
        // the library. The count is unsigned, so there is no negative case to check, and 6 is
        // still accepted.
        if (arg_cnt > ELEMENTSOF(args))
                return -EINVAL;
        va_list ap;
        va_start(ap, arg_cnt);
        // Each comparison is passed by value as a whole struct, which is what the SCMP_A0 to
        // SCMP_A5 and SCMP_CMP macros produce, and the type named in va_arg must be exactly that
        // one. Reading them in turn keeps the caller's order. With a count of 0 the loop does not
        // run, and the rule matches the system call whatever its arguments are.
        for (unsigned i = 0; i < arg_cnt; i++)
                args[i] = va_arg(ap, struct scmp_arg_cmp);
        va_end(ap);
        // Calls the forwarder generated above and not a slot, so library_need runs there and this
        // function needs neither a list entry nor a check of its own. C offers no way to hand a
        // variable argument list on to another variadic function, which is why the call goes to
        // the array form. Its result is returned as it is.
        return seccomp_rule_add_exact_array(ctx, action, syscall, arg_cnt, args);
}

// Loads the libraries ahead of use, for a start whose later steps will see a different file
// system. It has to run while the host's files are still in view: a library first needed after the
// switch would otherwise be looked up in the unit's root, where it may be absent or a different
// build. Calling it is optional for correctness of the forwarders themselves, which load on first
// use anyway, and calling it twice does nothing more, because each record allows one attempt.
void executor_open_libraries(void) {
        // Failures are dropped on purpose, since at this point it is not known whether the unit
        // will use the library. If libacl cannot be loaded, its record keeps the error, the other
        // six are still tried, and the process ends only if one of the acl_ functions is called
        // later. libpam is left out because its calls come before the mount namespace is set up,
        // so its first use finds the host's files by itself. A new library that is used after that
        // point belongs in this list.
        for (Library *l : {&libcrypto, &libmount, &libblkid, &libselinux, &libseccomp, &libacl, &libcap})
                (void) library_open(*l);
}
