// Opening optional libraries at run time, and the note section that lists them for ELF tools.
#include "dlopen-util.h"

#include <dlfcn.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <array>

#include "log.h"
#include "owned.h"

namespace {

// dlerror() may have nothing to say; the message must still be printable.
const char *dlerror_text() {
        const char *e = dlerror();
        return e ?: "unknown error";
}

} // namespace

void *safe_dlclose(void *dl) {
        if (!dl)
                return nullptr;
        assert_se(dlclose(dl) == 0);
        return nullptr;
}

int dlsym_many_or_warnv(void *dl, int log_level, va_list ap) {
        for (;;) {
                void *slot = va_arg(ap, void *);
                if (!slot)
                        return 0;
                const char *name = va_arg(ap, const char *);

                (void) dlerror();
                void *p = dlsym(dl, name);
                if (!p)
                        return log_full_errno(log_level, SYNTHETIC_ERRNO(ELIBBAD), "Can't find symbol %s: %s", name,
                                              dlerror_text());
                // The slot is a function pointer object; POSIX guarantees the representations match.
                memcpy(slot, &p, sizeof(p));
        }
}

int dlsym_many_or_warn_sentinel(void *dl, int log_level, ...) {
        va_list ap;
        va_start(ap, log_level);
        int r = dlsym_many_or_warnv(dl, log_level, ap);
        va_end(ap);
        return r;
}

int dlopen_many_sym_or_warn_sentinel(void **dlp, const char *filename, int log_level, ...) {
        assert_se(dlp);
        assert_se(filename);

        if (*dlp)
                return 0;

        // RTLD_NODELETE keeps pointers bound before a later failure callable after dlclose().
        Owned<void, safe_dlclose> dl{dlopen(filename, RTLD_NOW | RTLD_NODELETE)};
        if (!dl)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "%s is not installed: %s", filename,
                                       dlerror_text());

        log_debug("Loaded '%s' via dlopen()", filename);

        va_list ap;
        va_start(ap, log_level);
        int r = dlsym_many_or_warnv(dl.get(), log_level, ap);
        va_end(ap);
        if (r < 0)
                return r;

        *dlp = TAKE_PTR(dl);
        return 1;
}

// The ".note.dlopen" section: one ELF note per optional library, each carrying a JSON description
// ("FDO" owner, type 0x407c0c0a), so that packaging tools can see what may be opened at run time.
namespace {

constexpr uint32_t kNoteTypeDlopen = 0x407c0c0a;

constexpr size_t align4(size_t n) {
        return (n + 3) & ~static_cast<size_t>(3);
}

template <size_t N>
using Bytes = std::array<uint8_t, N>;

template <size_t N>
constexpr void put_le32(Bytes<N> &b, size_t at, uint32_t v) {
        for (size_t i = 0; i < 4; i++)
                b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// One note: name size, descriptor size, type, "FDO\0", then the NUL-terminated JSON padded to 4.
template <size_t J>
constexpr Bytes<16 + align4(J)> make_note(const char (&json)[J]) {
        Bytes<16 + align4(J)> b{};
        put_le32(b, 0, 4);
        put_le32(b, 4, static_cast<uint32_t>(J));
        put_le32(b, 8, kNoteTypeDlopen);
        b[12] = 'F';
        b[13] = 'D';
        b[14] = 'O';
        for (size_t i = 0; i < J; i++)
                b[16 + i] = static_cast<uint8_t>(json[i]);
        return b;
}

template <size_t... N>
constexpr Bytes<(N + ...)> concat(const Bytes<N> &...parts) {
        Bytes<(N + ...)> out{};
        size_t at = 0;
        (
                [&] {
                        for (uint8_t c : parts)
                                out[at++] = c;
                }(),
                ...);
        return out;
}

#define NOTE(feature, description, priority, sonames)                                                                  \
        make_note("[{\"feature\":\"" feature "\",\"description\":\"" description "\",\"priority\":\"" priority         \
                  "\",\"soname\":[" sonames "]}]")

constexpr auto kDlopenNotes = concat(
        NOTE("bpf", "Support firewalling and sandboxing with BPF", "suggested", "\"libbpf.so.1\",\"libbpf.so.0\""),
        NOTE("cryptsetup", "Support for disk encryption, integrity, and authentication", "suggested",
             "\"libcryptsetup.so.12\""),
        NOTE("dw", "Support for backtrace and ELF package metadata decoding from core files", "suggested",
             "\"libdw.so.1\""),
        NOTE("elf", "Support for backtraces and reading ELF package metadata from core files", "suggested",
             "\"libelf.so.1\""),
        NOTE("idn", "Support for internationalized domain names", "suggested", "\"libidn2.so.0\""),
        NOTE("archive", "Support for decompressing archive files", "suggested", "\"libarchive.so.13\""),
        NOTE("fido2", "Support fido2 for encryption and authentication", "suggested", "\"libfido2.so.1\""),
        NOTE("kmod", "Support for loading kernel modules", "recommended", "\"libkmod.so.2\""),
        NOTE("pwquality", "Support for password quality checks", "suggested", "\"libpwquality.so.1\""),
        NOTE("pcre2", "Support for regular expressions", "suggested", "\"libpcre2-8.so.0\""),
        NOTE("p11-kit", "Support for PKCS11 hardware tokens", "suggested", "\"libp11-kit.so.0\""),
        NOTE("tpm", "Support for TPM", "suggested", "\"libtss2-esys.so.0\""),
        NOTE("tpm", "Support for TPM", "suggested", "\"libtss2-rc.so.0\""),
        NOTE("tpm", "Support for TPM", "suggested", "\"libtss2-mu.so.0\""),
        NOTE("lzma", "Support lzma compression in journal and coredump files", "suggested", "\"liblzma.so.5\""),
        NOTE("lz4", "Support lz4 compression in journal and coredump files", "suggested", "\"liblz4.so.1\""),
        NOTE("zstd", "Support zstd compression in journal and coredump files", "recommended", "\"libzstd.so.1\""));

#undef NOTE

// AddressSanitizer would pad the variable with a red zone inside the section, which readers would take for a
// malformed note.
#if defined(__clang__)
#define VX_NOTE_NOT_SANITIZED __attribute__((no_sanitize("address")))
#else
#define VX_NOTE_NOT_SANITIZED
#endif

// Nothing reads it at run time: `used` keeps the compiler from dropping it.
__attribute__((section(".note.dlopen"), used, aligned(4))) VX_NOTE_NOT_SANITIZED const Bytes<kDlopenNotes.size()>
        dlopen_notes_section = kDlopenNotes;

#undef VX_NOTE_NOT_SANITIZED

} // namespace
