// Build information (version banner, feature list) and finding the helper programs the library starts.
#include "build.h"

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <atomic>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <unistd.h>

#include "alloc-util.h"
#include "extract-word.h"
#include "fd-util.h"
#include "log.h"
#include "owned.h"
#include "path-util.h"
#include "process-util.h"
#include "string-util.h"
#include "terminal-util.h"

const char vexmora_features[] =
        "+PAM +AUDIT +SELINUX -APPARMOR +IMA +IPE +SMACK +SECCOMP -GCRYPT -GNUTLS +OPENSSL +ACL +BLKID +CURL "
        "+ELFUTILS +FIDO2 +IDN2 -IDN -IPTC +KMOD +LIBCRYPTSETUP +LIBCRYPTSETUP_PLUGINS +LIBFDISK +PCRE2 "
        "+PWQUALITY +P11KIT -QRENCODE +TPM2 +BZIP2 +LZ4 +XZ +ZLIB +ZSTD +BPF_FRAMEWORK +BTF +XKBCOMMON +UTMP "
        "+SYSVINIT +LIBARCHIVE";

// The color sequences of the feature words: a bold sign, then the plain color for the name.

// The feature words with "+" words green and "-" words red. Returns 0, the split's error or -ENOMEM.
static int colorize_features(char **ret) {
        OwnedStr s;
        for (const char *p = vexmora_features;;) {
                OwnedStr w;
                int r = extract_first_word(&p, w.put(), nullptr, ExtractFlags(0));
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                const char *sep = s ? " " : "";
                char *t;
                if (w.get()[0] == '+')
                        t = strextend(inout(s), sep, ANSI_HIGHLIGHT_GREEN "+" ANSI_GREEN, w.get() + 1, ANSI_NORMAL);
                else if (w.get()[0] == '-')
                        t = strextend(inout(s), sep, ANSI_HIGHLIGHT_RED "-" ANSI_RED, w.get() + 1, ANSI_NORMAL);
                else
                        t = strextend(inout(s), sep, w.get());
                if (!t)
                        return -ENOMEM;
        }

        if (!s) {
                s.reset(strdup(""));
                if (!s)
                        return -ENOMEM;
        }
        *ret = TAKE_PTR(s);
        return 0;
}

int version(void) {
        bool color = get_color_mode() != COLOR_OFF;

        OwnedStr colored;
        if (color) {
                int r = colorize_features(colored.put());
                if (r == -ENOMEM)
                        log_oom_internal(LOG_WARNING, PROJECT_FILE, __LINE__, __func__);
                else if (r < 0)
                        log_warning_errno(r, "Cannot split features string, ignoring: %m");
        }

        printf("%svexmora %i%s (%s)\n%s\n", color ? ANSI_HIGHLIGHT : "", PROJECT_VERSION, color ? ANSI_NORMAL : "",
               PROJECT_VERSION_FULL, colored ? colored.get() : vexmora_features);
        return 0;
}

// The run path of the running program, from its dynamic section; NULL when it has none. Returns 0,
// or -ENOTRECOVERABLE when the program headers can't be understood.
static int own_run_path(const char **ret) {
        unsigned long phdr = getauxval(AT_PHDR), phnum = getauxval(AT_PHNUM), phent = getauxval(AT_PHENT);
        if (phdr == 0 || phnum == 0 || phent < sizeof(ElfW(Phdr)))
                return -ENOTRECOVERABLE;

        uintptr_t bias = 0;
        const ElfW(Phdr) *self = nullptr, *dynamic = nullptr;
        for (unsigned long i = 0; i < phnum; i++) {
                auto *h = reinterpret_cast<const ElfW(Phdr) *>(phdr + i * phent);
                if (h->p_type == PT_PHDR) {
                        if (self || h->p_vaddr > phdr)
                                return -ENOTRECOVERABLE;
                        self = h;
                        bias = phdr - h->p_vaddr;
                } else if (h->p_type == PT_DYNAMIC)
                        dynamic = h;
        }
        if (!self || !dynamic)
                return -ENOTRECOVERABLE;

        uintptr_t strtab = 0, runpath = 0, rpath = 0;
        bool have_runpath = false, have_rpath = false;
        for (auto *d = reinterpret_cast<const ElfW(Dyn) *>(bias + dynamic->p_vaddr); d->d_tag != DT_NULL; d++)
                switch (d->d_tag) {
                case DT_STRTAB:
                        strtab = d->d_un.d_ptr;
                        break;
                case DT_RUNPATH:
                        runpath = d->d_un.d_val;
                        have_runpath = true;
                        break;
                case DT_RPATH:
                        rpath = d->d_un.d_val;
                        have_rpath = true;
                        break;
                }
        if (strtab == 0)
                return -ENOTRECOVERABLE;
        // Some dynamic linkers relocate these entries in place, others leave them as file addresses.
        if (strtab < bias)
                strtab += bias;

        if (have_runpath)
                *ret = reinterpret_cast<const char *>(strtab + runpath);
        else if (have_rpath)
                *ret = reinterpret_cast<const char *>(strtab + rpath);
        else
                *ret = nullptr;
        return 0;
}

// 1: runs from a build tree, 0: does not, INT_MIN: not yet determined, negative: the cached error.
// Racing first calls compute the same value.
static std::atomic<int> build_dir_answer{INT_MIN};

int get_build_exec_dir(char **ret) {
        int answer = build_dir_answer.load(std::memory_order_relaxed);
        if (answer == INT_MIN) {
                const char *rp = nullptr;
                int r = own_run_path(&rp);
                answer = r < 0 ? r : rp && startswith(rp, "$ORIGIN/") ? 1 : 0;
                build_dir_answer.store(answer, std::memory_order_relaxed);
        }
        if (answer < 0)
                return answer;
        if (answer == 0)
                return -ENOEXEC;

        OwnedStr exe;
        if (int r = get_process_exe(0, exe.put()); r < 0) {
                build_dir_answer.store(r, std::memory_order_relaxed);
                return r;
        }
        return path_extract_directory(exe.get(), ret);
}

int find_environment_binary(const char *name, const char **ret) {
        assert_se(name);
        assert_se(ret);

        OwnedStr var{strjoin(name, "_PATH")};
        if (!var)
                return -ENOMEM;
        ascii_strupper(var.get());
        string_replace_char(var.get(), '-', '_');

        const char *e = secure_getenv(var.get());
        if (!e)
                return -ENXIO;
        *ret = e;
        return 0;
}

int find_build_dir_binary(const char *fn, char **ret) {
        assert_se(fn);
        assert_se(ret);

        OwnedStr dir;
        if (int r = get_build_exec_dir(dir.put()); r < 0)
                return r;
        char *p = path_join(dir.get(), fn);
        if (!p)
                return -ENOMEM;
        *ret = p;
        return 0;
}

// The candidates for helper program path in order: the override alone if set, else the build-tree
// copy (when running from one), then path itself. try_one returns >= 0 to stop.
template <class F>
static int for_each_callout_candidate(const char *path, F try_one) {
        assert_se(path);

        if (endswith(path, "/"))
                return -EISDIR;

        OwnedStr fn;
        if (int r = path_extract_filename(path, fn.put()); r < 0)
                return r;

        const char *override;
        int r = find_environment_binary(fn.get(), &override);
        if (r >= 0)
                return try_one(override);
        if (r != -ENXIO)
                return r;

        OwnedStr np;
        r = find_build_dir_binary(fn.get(), np.put());
        if (r == -ENOMEM)
                return r;
        if (r >= 0) {
                r = try_one(np.get());
                if (r >= 0)
                        return r;
        }

        return try_one(path);
}

int invoke_callout_binary(const char *path, char *const argv[]) {
        return for_each_callout_candidate(path, [argv](const char *p) {
                execv(p, argv);
                return -errno;
        });
}

int pin_callout_binary(const char *path) {
        return for_each_callout_candidate(path, [](const char *p) {
                int fd = open(p, O_PATH | O_CLOEXEC);
                return fd < 0 ? -errno : fd_move_above_stdio(fd);
        });
}
