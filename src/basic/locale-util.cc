// Locale variables, locale names, the installed locales, and whether the process's output may use UTF-8.
#include "locale-util.h"

#include <errno.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include "alloc-util.h"
#include "dirent-util.h"
#include "env-util.h"
#include "fd-util.h"
#include "hash-funcs.h"
#include "log.h"
#include "path-util.h"
#include "process-util.h"
#include "set.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "utf8.h"

static constexpr const char *const locale_variable_table[] = {
        "LANG",        "LANGUAGE", "LC_CTYPE", "LC_NUMERIC", "LC_TIME",      "LC_COLLATE",     "LC_MONETARY",
        "LC_MESSAGES", "LC_PAPER", "LC_NAME",  "LC_ADDRESS", "LC_TELEPHONE", "LC_MEASUREMENT", "LC_IDENTIFICATION",
};
static_assert(ELEMENTSOF(locale_variable_table) == _VARIABLE_LC_MAX);

DEFINE_STRING_TABLE_LOOKUP(locale_variable, LocaleVariable, locale_variable_table)

void locale_variables_free(char *l[_VARIABLE_LC_MAX]) {
        if (!l)
                return;
        for (int i = 0; i < _VARIABLE_LC_MAX; i++) {
                free(l[i]);
                l[i] = nullptr;
        }
}

void locale_variables_simplify(char *l[_VARIABLE_LC_MAX]) {
        assert_se(l);

        const char *lang = l[VARIABLE_LANG];
        for (int i = VARIABLE_LANG + 1; i < _VARIABLE_LC_MAX; i++)
                if (isempty(l[i]) || (lang && streq(lang, l[i]))) {
                        free(l[i]);
                        l[i] = nullptr;
                }
}

bool locale_is_valid(const char *name) {
        if (isempty(name) || strlen(name) >= 128)
                return false;
        if (!utf8_is_valid(name) || !filename_is_valid(name))
                return false;
        return name[strspn(name, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-@")] == 0;
}

int locale_is_installed(const char *name) {
        if (!locale_is_valid(name))
                return 0;
        if (streq(name, "C") || streq(name, "POSIX"))
                return 1;

        locale_t loc = newlocale(LC_ALL_MASK, name, static_cast<locale_t>(0));
        if (loc == static_cast<locale_t>(0))
                return errno == ENOMEM ? -ENOMEM : 0;
        freelocale(loc);
        return 1;
}

char *normalize_locale(const char *name) {
        assert_se(name);

        const char *e = endswith(name, ".utf8"), *modifier = "";
        if (!e) {
                e = strstr(name, ".utf8@");
                if (!e)
                        return strdup(name);
                modifier = e + STRLEN(".utf8");
        }

        OwnedStr prefix{strndup(name, e - name)};
        if (!prefix)
                return nullptr;
        return strjoin(prefix.get(), ".UTF-8", modifier);
}

namespace {

constexpr uint32_t LOCALE_ARCHIVE_MAGIC = 0xde020109;

// The head of the C library's locale archive, in host byte order.
struct LocaleArchiveHeader {
        uint32_t magic;
        uint32_t serial;
        uint32_t namehash_offset, namehash_used, namehash_size;
        uint32_t string_offset, string_used, string_size;
        uint32_t locrec_offset, locrec_used, locrec_size;
        uint32_t sumhash_offset, sumhash_used, sumhash_size;
};
static_assert(sizeof(LocaleArchiveHeader) == 56);
static_assert(offsetof(LocaleArchiveHeader, namehash_offset) == 8);
static_assert(offsetof(LocaleArchiveHeader, sumhash_size) == 52);

// One slot of the name-hash table; a slot without record is empty.
struct LocaleArchiveNameEntry {
        uint32_t hashval;
        uint32_t name_offset;
        uint32_t locrec_offset;
};
static_assert(sizeof(LocaleArchiveNameEntry) == 12);

int add_locale(Set **locales, const char *name) {
        char *n = normalize_locale(name);
        if (!n)
                return -ENOMEM;
        int r = _set_ensure_consume(locales, &string_hash_ops_free, n);
        return r < 0 ? r : 0;
}

// The names of the archive's locales. Every offset and count comes from the file: each is checked
// against the mapping before anything it points to is read.
int add_locales_from_archive(Set **locales) {
        OwnedFd fd{open("/usr/lib/locale/locale-archive", O_RDONLY | O_NOCTTY | O_CLOEXEC)};
        if (!fd)
                return errno == ENOENT ? 0 : -errno;

        struct stat st;
        if (fstat(fd.get(), &st) < 0)
                return -errno;
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < sizeof(LocaleArchiveHeader))
                return -EBADMSG;
        if (static_cast<uint64_t>(st.st_size) > SIZE_MAX)
                return -EFBIG;

        size_t size = static_cast<size_t>(st.st_size);
        void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p == MAP_FAILED)
                return -errno;
        ScopeGuard unmap{[&] { munmap(p, size); }};
        const uint8_t *base = static_cast<const uint8_t *>(p);

        LocaleArchiveHeader h;
        memcpy(&h, base, sizeof h);
        if (h.magic != LOCALE_ARCHIVE_MAGIC)
                return -EBADMSG;
        const uint32_t tables[][2] = {
                {h.namehash_offset, h.namehash_size},
                {h.string_offset, h.string_size},
                {h.locrec_offset, h.locrec_size},
                {h.sumhash_offset, h.sumhash_size},
        };
        for (const auto &t : tables)
                if (static_cast<uint64_t>(t[0]) + t[1] > size)
                        return -EBADMSG;
        // The name-hash size counts slots, not bytes.
        if (static_cast<uint64_t>(h.namehash_offset) +
                    static_cast<uint64_t>(h.namehash_size) * sizeof(LocaleArchiveNameEntry) >
            size)
                return -EBADMSG;

        for (uint32_t i = 0; i < h.namehash_size; i++) {
                LocaleArchiveNameEntry e;
                memcpy(&e, base + h.namehash_offset + static_cast<size_t>(i) * sizeof e, sizeof e);
                if (e.locrec_offset == 0)
                        continue;
                if (e.locrec_offset >= size || e.name_offset >= size)
                        return -EBADMSG;

                const char *name = reinterpret_cast<const char *>(base + e.name_offset);
                if (!memchr(name, 0, size - e.name_offset)) // the name must end inside the file
                        return -EBADMSG;
                if (!utf8_is_valid(name))
                        continue;
                if (int r = add_locale(locales, name); r < 0)
                        return r;
        }
        return 0;
}

int add_locales_from_directory(Set **locales) {
        OwnedDir d{opendir("/usr/lib/locale")};
        if (!d)
                return errno == ENOENT ? 0 : -errno;

        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                if (de->d_type != DT_DIR || hidden_or_backup_file(de->d_name))
                        continue;
                if (int r = add_locale(locales, de->d_name); r < 0)
                        return r;
        }
        return entries.error();
}

bool locale_is_utf8_name(const char *name) {
        return endswith(name, "UTF-8") || strstr(name, ".UTF-8@");
}

} // namespace

int get_locales(char ***ret) {
        assert_se(ret);

        OwnedSetFree locales;
        if (int r = add_locales_from_archive(inout(locales)); r < 0)
                return r;
        if (int r = add_locales_from_directory(inout(locales)); r < 0)
                return r;

        int all = getenv_bool("VEXMORA_LIST_NON_UTF8_LOCALES");
        if (all == -EINVAL) {
                log_debug("Failed to parse $VEXMORA_LIST_NON_UTF8_LOCALES as boolean");
                all = true;
        }

        OwnedStrv l;
        for (const char *name : set_items<const char *>(locales.get())) {
                if (all <= 0 && !locale_is_utf8_name(name))
                        continue;
                int r = locale_is_installed(name);
                if (r < 0)
                        return r;
                if (r == 0)
                        continue;
                if (strv_extend(inout(l), name) < 0)
                        return -ENOMEM;
        }

        if (!l) {
                l.reset(static_cast<char **>(calloc(1, sizeof(char *))));
                if (!l)
                        return -ENOMEM;
        }
        *ret = strv_sort(TAKE_PTR(l));
        return 0;
}

namespace {

int cached_locale_utf8 = -1;

bool detect_locale_utf8() {
        int r = secure_getenv_bool("VEXMORA_UTF8");
        if (r >= 0)
                return r;
        if (r != -ENXIO)
                log_debug_errno(r, "Failed to parse $VEXMORA_UTF8, ignoring: %m");

        // setlocale() is not thread-safe: other threads answer without loading the locale.
        if (!is_main_thread())
                return true;
        if (!setlocale(LC_ALL, ""))
                return true;

        const char *set = nl_langinfo(CODESET);
        if (!set || streq(set, "UTF-8"))
                return true;

        // The C locale chosen by default, with no locale asked for, doesn't stand in the way of UTF-8.
        const char *t = setlocale(LC_CTYPE, nullptr);
        return t && (streq(t, "C") || streq(t, "POSIX")) && !getenv("LC_ALL") && !getenv("LC_CTYPE") && !getenv("LANG");
}

} // namespace

bool is_locale_utf8(void) {
        if (cached_locale_utf8 < 0)
                cached_locale_utf8 = detect_locale_utf8();
        return cached_locale_utf8;
}
