// Symbolic names of errno values: number-to-name table and the name dictionary.
#include "errno-list.h"

#include <array>
#include <errno.h>

#include "log.h"
#include "perfect-hash.h"

namespace {

struct ErrnoName {
        const char *name;
        int value;
};

// The values come from the C library, so that an architecture with its own numbering gets
// its own table. Aliases follow the names they alias: the first name of a number is the one
// errno_to_name() gives.
// clang-format off
#define E(e) ErrnoName{#e, (e)}
// clang-format on
constexpr ErrnoName errno_names[] = {
        E(EPERM),
        E(ENOENT),
        E(ESRCH),
        E(EINTR),
        E(EIO),
        E(ENXIO),
        E(E2BIG),
        E(ENOEXEC),
        E(EBADF),
        E(ECHILD),
        E(EAGAIN),
        E(ENOMEM),
        E(EACCES),
        E(EFAULT),
        E(ENOTBLK),
        E(EBUSY),
        E(EEXIST),
        E(EXDEV),
        E(ENODEV),
        E(ENOTDIR),
        E(EISDIR),
        E(EINVAL),
        E(ENFILE),
        E(EMFILE),
        E(ENOTTY),
        E(ETXTBSY),
        E(EFBIG),
        E(ENOSPC),
        E(ESPIPE),
        E(EROFS),
        E(EMLINK),
        E(EPIPE),
        E(EDOM),
        E(ERANGE),
        E(EDEADLK),
        E(ENAMETOOLONG),
        E(ENOLCK),
        E(ENOSYS),
        E(ENOTEMPTY),
        E(ELOOP),
        E(ENOMSG),
        E(EIDRM),
        E(ECHRNG),
        E(EL2NSYNC),
        E(EL3HLT),
        E(EL3RST),
        E(ELNRNG),
        E(EUNATCH),
        E(ENOCSI),
        E(EL2HLT),
        E(EBADE),
        E(EBADR),
        E(EXFULL),
        E(ENOANO),
        E(EBADRQC),
        E(EBADSLT),
        E(EBFONT),
        E(ENOSTR),
        E(ENODATA),
        E(ETIME),
        E(ENOSR),
        E(ENONET),
        E(ENOPKG),
        E(EREMOTE),
        E(ENOLINK),
        E(EADV),
        E(ESRMNT),
        E(ECOMM),
        E(EPROTO),
        E(EMULTIHOP),
        E(EDOTDOT),
        E(EBADMSG),
        E(EOVERFLOW),
        E(ENOTUNIQ),
        E(EBADFD),
        E(EREMCHG),
        E(ELIBACC),
        E(ELIBBAD),
        E(ELIBSCN),
        E(ELIBMAX),
        E(ELIBEXEC),
        E(EILSEQ),
        E(ERESTART),
        E(ESTRPIPE),
        E(EUSERS),
        E(ENOTSOCK),
        E(EDESTADDRREQ),
        E(EMSGSIZE),
        E(EPROTOTYPE),
        E(ENOPROTOOPT),
        E(EPROTONOSUPPORT),
        E(ESOCKTNOSUPPORT),
        E(EOPNOTSUPP),
        E(EPFNOSUPPORT),
        E(EAFNOSUPPORT),
        E(EADDRINUSE),
        E(EADDRNOTAVAIL),
        E(ENETDOWN),
        E(ENETUNREACH),
        E(ENETRESET),
        E(ECONNABORTED),
        E(ECONNRESET),
        E(ENOBUFS),
        E(EISCONN),
        E(ENOTCONN),
        E(ESHUTDOWN),
        E(ETOOMANYREFS),
        E(ETIMEDOUT),
        E(ECONNREFUSED),
        E(EHOSTDOWN),
        E(EHOSTUNREACH),
        E(EALREADY),
        E(EINPROGRESS),
        E(ESTALE),
        E(EUCLEAN),
        E(ENOTNAM),
        E(ENAVAIL),
        E(EISNAM),
        E(EREMOTEIO),
        E(EDQUOT),
        E(ENOMEDIUM),
        E(EMEDIUMTYPE),
        E(ECANCELED),
        E(ENOKEY),
        E(EKEYEXPIRED),
        E(EKEYREVOKED),
        E(EKEYREJECTED),
        E(EOWNERDEAD),
        E(ENOTRECOVERABLE),
        E(ERFKILL),
        E(EHWPOISON),
        E(EWOULDBLOCK),
        E(EDEADLOCK),
        E(ENOTSUP),
};
#undef E

constexpr int errno_max = [] {
        int m = 0;
        for (const ErrnoName &e : errno_names)
                m = e.value > m ? e.value : m;
        return m;
}();

constexpr auto errno_name_table = [] {
        std::array<const char *, errno_max + 1> t{};
        for (const ErrnoName &e : errno_names)
                if (!t[e.value])
                        t[e.value] = e.name;
        return t;
}();

constexpr PerfectHash<std::size(errno_names), PerfectHashCase::Ascii> errno_dictionary{
        perfect_hash_keys(errno_names, &ErrnoName::name)};
static_assert(errno_dictionary.found(), "no perfect hash for the errno names");

} // namespace

const char *errno_to_name(int error) {
        // Negated in unsigned arithmetic: INT_MIN has no positive int.
        unsigned u = error < 0 ? 0U - static_cast<unsigned>(error) : static_cast<unsigned>(error);
        if (u >= errno_name_table.size())
                return nullptr;
        return errno_name_table[u];
}

int errno_from_name(const char *name) {
        assert_se(name);

        ssize_t i = errno_dictionary.find(name);
        if (i < 0)
                return -EINVAL;
        return errno_names[i].value;
}
