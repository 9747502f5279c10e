// Catalog source files are compiled into a database of a header, the items sorted by (ID, language)
// and a string area of NUL-terminated texts, which readers map per lookup.
#include "catalog.h"

#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "alloc-util.h"
#include "conf-files.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "mkdir.h"
#include "siphash24.h"
#include "strbuf.h"
#include "string-util.h"
#include "strv.h"
#include "tmpfile-util.h"

const char *const catalog_file_dirs[] = {"/usr/local/lib/vexmora/catalog/", "/usr/lib/vexmora/catalog/", nullptr};

namespace {

constexpr uint8_t CATALOG_SIGNATURE[8] = {'K', 'E', 'R', 'O', 'N', 'J', 'A', 'W'};
constexpr size_t LINE_MAX_BYTES = 1024 * 1024;
constexpr size_t LANGUAGE_MAX = 31;

// A mapped, validated database.
struct Mapping {
        int fd = -EBADF;
        void *p = MAP_FAILED;
        size_t size = 0;
        ~Mapping() {
                if (p != MAP_FAILED)
                        munmap(p, size);
                safe_close(fd);
        }
        const CatalogHeader *header() const { return static_cast<const CatalogHeader *>(p); }
        uint64_t item_size() const { return le64toh(header()->catalog_item_size); }
        uint64_t n_items() const { return le64toh(header()->n_items); }
        // Header and item sizes come from the file and need not keep items aligned: copied out.
        CatalogItem item(uint64_t i) const {
                CatalogItem c;
                memcpy(&c, static_cast<const uint8_t *>(p) + le64toh(header()->header_size) + i * item_size(),
                       sizeof(c));
                return c;
        }
        uint64_t strings_start() const { return le64toh(header()->header_size) + n_items() * item_size(); }
};

int open_mmap(const char *database, Mapping *m) {
        m->fd = open(database, O_RDONLY | O_CLOEXEC);
        if (m->fd < 0)
                return -errno;
        struct stat st;
        if (fstat(m->fd, &st) < 0)
                return -errno;
        if (st.st_size < static_cast<off_t>(sizeof(CatalogHeader)))
                return -EINVAL;
        if (static_cast<uint64_t>(st.st_size) > SIZE_MAX)
                return -EFBIG;
        m->p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, m->fd, 0);
        if (m->p == MAP_FAILED)
                return -errno;
        m->size = static_cast<size_t>(st.st_size);

        const CatalogHeader *h = m->header();
        uint64_t hs = le64toh(h->header_size), is = le64toh(h->catalog_item_size), n = le64toh(h->n_items);
        if (memcmp(h->signature, CATALOG_SIGNATURE, sizeof(CATALOG_SIGNATURE)) != 0 || hs < sizeof(CatalogHeader) ||
            is < sizeof(CatalogItem) || h->incompatible_flags != 0 || n < 1)
                return -EBADMSG;
        // The item table must fit, without the product wrapping around.
        if (hs > m->size || n > (m->size - hs) / is)
                return -EBADMSG;
        return 0;
}

int compare_key(const CatalogItem &a, const vx_id128_t &id, const char *language) {
        int r = memcmp(a.id.bytes, id.bytes, sizeof(id.bytes));
        if (r != 0)
                return r;
        return strncmp(a.language, language, sizeof(a.language));
}

// The text of the item at i. Returns 0, or -EBADMSG when it does not lie in the string area or does
// not end inside the file.
int item_text(const Mapping &m, const CatalogItem &item, const char **ret) {
        uint64_t start = m.strings_start(), off = le64toh(item.offset);
        if (off >= m.size - start)
                return -EBADMSG;
        const char *s = static_cast<const char *>(m.p) + start + off;
        if (!memchr(s, 0, m.size - start - off))
                return -EBADMSG;
        *ret = s;
        return 0;
}

// 1 with the text of (id, language), 0 when there is none, -EBADMSG.
int search(const Mapping &m, const vx_id128_t &id, const char *language, const char **ret) {
        uint64_t lo = 0, hi = m.n_items();
        while (lo < hi) {
                uint64_t mid = lo + (hi - lo) / 2;
                int c = compare_key(m.item(mid), id, language);
                if (c == 0) {
                        int r = item_text(m, m.item(mid), ret);
                        return r < 0 ? r : 1;
                }
                if (c < 0)
                        lo = mid + 1;
                else
                        hi = mid;
        }
        return 0;
}

int find_id(const Mapping &m, const vx_id128_t &id, const char **ret) {
        const char *loc = setlocale(LC_MESSAGES, nullptr);
        if (!isempty(loc) && !streq(loc, "C") && !streq(loc, "POSIX")) {
                size_t k = strcspn(loc, ".@");
                if (k >= sizeof(CatalogItem::language))
                        log_debug("LC_MESSAGES value too long, ignoring: \"%.*s\"", static_cast<int>(k), loc);
                else {
                        char language[sizeof(CatalogItem::language)] = {};
                        memcpy(language, loc, k);
                        int r = search(m, id, language, ret);
                        if (r != 0)
                                return r;
                        if (char *u = strchr(language, '_')) {
                                *u = 0;
                                r = search(m, id, language, ret);
                                if (r != 0)
                                        return r;
                        }
                }
        }
        return search(m, id, "", ret);
}

// The value of the header line name in text, or NULL.
std::string find_header(const char *s, const char *name, bool *found) {
        *found = false;
        for (;;) {
                if (*s == '\n' || *s == 0)
                        return {};
                if (const char *v = startswith(s, name)) {
                        v += strspn(v, " \t\n\r");
                        *found = true;
                        return std::string(v, strcspn(v, "\n\r"));
                }
                s = strchr(s, '\n');
                if (!s)
                        return {};
                s++;
        }
}

void dump_catalog_entry(FILE *f, const vx_id128_t &id, const char *text, bool oneline) {
        char s[VX_ID128_STRING_MAX];
        vx_id128_to_string(id, s);
        if (oneline) {
                bool a, b;
                std::string defined = find_header(text, "Defined-By:", &a), subject = find_header(text, "Subject:", &b);
                fprintf(f, "%s %s: %s\n", s, a ? defined.c_str() : "n/a", b ? subject.c_str() : "n/a");
        } else
                fprintf(f, "-- %s\n%s\n", s, text);
}

// Where the header block of a text ends: at its first empty line, else after its last newline.
size_t header_end(const std::string &t) {
        for (size_t i = 0; i < t.size(); i++)
                if (t[i] == '\n' && (i == 0 || t[i - 1] == '\n'))
                        return i;
        size_t l = t.rfind('\n');
        return l == std::string::npos ? 0 : l + 1;
}

int finish_item(OrderedHashmap *h, const vx_id128_t &id, const char *language, const std::string &text) {
        CatalogItem key = {};
        key.id = id;
        if (language) {
                size_t l = strlen(language);
                if (l < 2 || l > LANGUAGE_MAX)
                        return -EINVAL;
                memcpy(key.language, language, l);
        }

        void *stored_key = nullptr;
        char *old = static_cast<char *>(ordered_hashmap_get2(h, &key, &stored_key));
        if (!old) {
                Owned<CatalogItem, free> k{static_cast<CatalogItem *>(memdup(&key, sizeof(key)))};
                OwnedStr t{strdup(text.c_str())};
                if (!k || !t)
                        return log_oom();
                int r = ordered_hashmap_put(h, k.get(), t.get());
                if (r < 0)
                        return log_error_errno(r, "Failed to insert catalog item: %m");
                k.release();
                t.release();
                return 0;
        }

        // Headers of the text read later come first and so win; its body replaces the older one.
        std::string o = old;
        size_t nh = header_end(text), oh = header_end(o);
        std::string combined =
                text.substr(0, nh) + o.substr(0, oh) + (nh < text.size() ? text.substr(nh) : o.substr(oh));
        OwnedStr t{strdup(combined.c_str())};
        if (!t)
                return log_oom();
        int r = ordered_hashmap_update(h, stored_key, t.get());
        if (r < 0)
                return log_error_errno(r, "Failed to update catalog item: %m");
        t.release();
        free(old);
        return 0;
}

bool is_blank(char c) {
        return c == ' ' || c == '\t';
}

} // namespace

void catalog_hash_func(const void *p, SipHash *state) {
        const CatalogItem *i = static_cast<const CatalogItem *>(p);
        siphash24_compress(i->id.bytes, sizeof(i->id.bytes), state);
        siphash24_compress(i->language, strnlen(i->language, sizeof(i->language)), state);
}

int catalog_compare_func(const void *a, const void *b) {
        const CatalogItem *i = static_cast<const CatalogItem *>(a), *j = static_cast<const CatalogItem *>(b);
        for (size_t k = 0; k < sizeof(i->id.bytes); k++) {
                if (i->id.bytes[k] < j->id.bytes[k])
                        return -1;
                if (i->id.bytes[k] > j->id.bytes[k])
                        return 1;
        }
        int r = strncmp(i->language, j->language, sizeof(i->language));
        return r < 0 ? -1 : r > 0;
}

const HashOps catalog_hash_ops = {catalog_hash_func, catalog_compare_func, nullptr, nullptr};

int catalog_file_lang(const char *filename, char **ret_lang) {
        const char *end = endswith(filename, ".catalog");
        if (!end)
                return 0;
        size_t n = 0;
        const char *p = end;
        for (;;) {
                if (p == filename)
                        return 0;
                p--;
                if (*p == '/')
                        return 0;
                if (*p == '.')
                        break;
                if (++n > LANGUAGE_MAX)
                        return 0;
        }
        if (n == 0)
                return 0;
        char *l = strndup(p + 1, n);
        if (!l)
                return -ENOMEM;
        *ret_lang = l;
        return 1;
}

int catalog_import_file(OrderedHashmap *h, const char *path) {
        OwnedFile f{fopen(path, "re")};
        if (!f)
                return log_error_errno(errno, "Failed to open file %s: %m", path);

        OwnedStr deflang;
        int r = catalog_file_lang(path, deflang.put());
        if (r < 0)
                log_error_errno(r, "Failed to determine language for file %s: %m", path);
        else if (r > 0 && strlen(deflang.get()) < 2) {
                // Too short to be a language of an entry: the file has none.
                log_debug("File %s has a one-character language, ignoring it.", path);
                deflang.reset();
        } else if (r > 0)
                log_debug("File %s has language %s.", path, deflang.get());

        bool got_id = false, empty_line = true;
        vx_id128_t id = {};
        char language[LANGUAGE_MAX + 1] = {};
        std::string payload;
        unsigned n = 0;

        for (;;) {
                OwnedStr line;
                r = read_line_full(f.get(), LINE_MAX_BYTES + 1, ReadLineFlags(0), line.put());
                if (r < 0)
                        return log_error_errno(r, "Failed to read file %s: %m", path);
                if (r == 0)
                        break;
                n++;
                const char *l = line.get();
                size_t len = strlen(l);

                if (len == 0) {
                        empty_line = true;
                        continue;
                }
                if (l[0] == '#' || l[0] == ';')
                        continue;

                vx_id128_t jd;
                if (empty_line && len >= 35 && l[0] == '-' && l[1] == '-' && is_blank(l[2]) &&
                    (len == 35 || is_blank(l[35]))) {
                        char hex[33];
                        memcpy(hex, l + 3, 32);
                        hex[32] = 0;
                        if (vx_id128_from_string(hex, &jd) >= 0) {
                                if (got_id) {
                                        if (payload.empty())
                                                return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                                       "[%s:%u] No payload text.", path, n);
                                        r = finish_item(h, id, language[0] ? language : deflang.get(), payload);
                                        if (r < 0)
                                                return r;
                                        language[0] = 0;
                                        payload.clear();
                                }

                                if (len > 35) {
                                        std::string t(l + 36);
                                        size_t a = t.find_first_not_of(" \t\n\r"), b = t.find_last_not_of(" \t\n\r");
                                        t = a == std::string::npos ? std::string() : t.substr(a, b - a + 1);
                                        if (!t.empty()) {
                                                if (t.size() < 2)
                                                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                                               "[%s:%u] Language too short.", path, n);
                                                if (t.size() > LANGUAGE_MAX)
                                                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL),
                                                                               "[%s:%u] language too long.", path, n);
                                                if (deflang && t == deflang.get())
                                                        log_warning("[%s:%u] language specified unnecessarily", path,
                                                                    n);
                                                else {
                                                        if (deflang)
                                                                log_warning("[%s:%u] language differs from default for "
                                                                            "file",
                                                                            path, n);
                                                        memcpy(language, t.data(), t.size());
                                                        language[t.size()] = 0;
                                                }
                                        }
                                }
                                got_id = true;
                                empty_line = false;
                                id = jd;
                                continue;
                        }
                }

                if (!got_id)
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "[%s:%u] Got payload before ID.", path, n);
                if (empty_line)
                        payload += '\n';
                payload += l;
                payload += '\n';
                empty_line = false;
        }

        if (got_id) {
                if (payload.empty())
                        return log_error_errno(SYNTHETIC_ERRNO(EINVAL), "[%s:%u] No payload text.", path, n);
                r = finish_item(h, id, language[0] ? language : deflang.get(), payload);
                if (r < 0)
                        return r;
        }
        return 0;
}

namespace {

void free_items(OrderedHashmap *h) {
        for (;;) {
                void *k = nullptr;
                void *v = hashmap_steal_first_key_and_value(h, &k);
                if (!v && !k)
                        break;
                free(k);
                free(v);
        }
        ordered_hashmap_free(h);
}

using OwnedItems = Owned<OrderedHashmap, free_items>;

int write_catalog(const char *database, const StrBuf *sb, const CatalogItem *items, size_t n) {
        int r = mkdirat_parents(AT_FDCWD, database, 0755);
        if (r < 0)
                return log_error_errno(r, "Failed to create parent directories of %s: %m", database);

        FILE *raw = nullptr;
        OwnedStr tmp;
        r = fopen_temporary_at(AT_FDCWD, database, &raw, tmp.put());
        if (r < 0)
                return log_error_errno(r, "Failed to open database for writing: %s: %m", database);
        OwnedFile f{raw};

        CatalogHeader header = {};
        memcpy(header.signature, CATALOG_SIGNATURE, sizeof(CATALOG_SIGNATURE));
        header.header_size = htole64(sizeof(CatalogHeader));
        header.catalog_item_size = htole64(sizeof(CatalogItem));
        header.n_items = htole64(n);

        if (fwrite(&header, sizeof(header), 1, f.get()) != 1)
                r = log_error_errno(SYNTHETIC_ERRNO(EIO), "%s: failed to write header.", tmp.get());
        else if (fwrite(items, sizeof(CatalogItem), n, f.get()) != n)
                r = log_error_errno(SYNTHETIC_ERRNO(EIO), "%s: failed to write database.", tmp.get());
        else if (fwrite(sb->buf, 1, sb->len, f.get()) != sb->len)
                r = log_error_errno(SYNTHETIC_ERRNO(EIO), "%s: failed to write strings.", tmp.get());
        else if ((r = fflush_and_check(f.get())) < 0)
                log_error_errno(r, "%s: failed to write database: %m", tmp.get());
        else if (fchmod(fileno(f.get()), 0644) < 0)
                r = log_error_errno(errno, "%s: failed to write database: %m", tmp.get());
        else if (rename(tmp.get(), database) < 0)
                r = log_error_errno(errno, "rename (%s -> %s) failed: %m", tmp.get(), database);
        if (r < 0) {
                (void) unlink(tmp.get());
                return r;
        }
        return static_cast<int>(ftell(f.get()));
}

} // namespace

int catalog_update(const char *database, const char *root, const char *const *dirs) {
        OwnedItems h{ordered_hashmap_new(&catalog_hash_ops)};
        OwnedStrBuf sb{strbuf_new()};
        if (!h || !sb)
                return log_oom();

        OwnedStrv files;
        int r = conf_files_list_strv(files.put(), ".catalog", root, ConfFilesFlags(0), dirs);
        if (r < 0)
                return log_error_errno(r, "Failed to get catalog files: %m");

        for (char **p = files.get(); p && *p; p++) {
                log_debug("Reading file '%s'", *p);
                r = catalog_import_file(h.get(), *p);
                if (r < 0)
                        return log_error_errno(r, "Failed to import file '%s': %m", *p);
        }

        size_t n = ordered_hashmap_size(h.get());
        if (n == 0) {
                log_info("No items in catalog.");
                return 0;
        }
        log_debug("Found %zu items in catalog.", n);

        Owned<CatalogItem, free> items{malloc_array<CatalogItem>(n)};
        if (!items)
                return log_oom();
        size_t k = 0;
        for (auto [key, text] : hashmap_entries<const CatalogItem *, const char *>(h.get())) {
                ssize_t off = strbuf_add_string(sb.get(), text);
                if (off < 0)
                        return log_oom();
                items.get()[k] = *key;
                items.get()[k].offset = htole64(static_cast<uint64_t>(off));
                k++;
        }
        std::sort(items.get(), items.get() + n,
                  [](const CatalogItem &a, const CatalogItem &b) { return catalog_compare_func(&a, &b) < 0; });
        strbuf_complete(sb.get());

        r = write_catalog(database, sb.get(), items.get(), n);
        if (r < 0)
                return log_error_errno(r, "Failed to write %s: %m", database);
        log_debug("%s: wrote %zu items, with %zu bytes of strings, %i total size.", database, n, sb->len, r);
        return 0;
}

int catalog_get(const char *database, vx_id128_t id, char **ret_text) {
        Mapping m;
        int r = open_mmap(database, &m);
        if (r < 0)
                return r;
        const char *s = nullptr;
        r = find_id(m, id, &s);
        if (r < 0)
                return r;
        if (r == 0)
                return -ENOENT;
        char *t = strdup(s);
        if (!t)
                return -ENOMEM;
        *ret_text = t;
        return 0;
}

int catalog_list(FILE *f, const char *database, bool oneline) {
        Mapping m;
        int r = open_mmap(database, &m);
        if (r < 0)
                return r;
        for (uint64_t i = 0; i < m.n_items(); i++) {
                CatalogItem item = m.item(i);
                if (i > 0 && memcmp(m.item(i - 1).id.bytes, item.id.bytes, sizeof(item.id.bytes)) == 0)
                        continue;
                const char *s = nullptr;
                r = find_id(m, item.id, &s);
                if (r < 0)
                        return r;
                // Only entries of other languages: show the first of them rather than nothing.
                if (r == 0 && (r = item_text(m, item, &s)) < 0)
                        return r;
                dump_catalog_entry(f, item.id, s, oneline);
        }
        return 0;
}

int catalog_list_items(FILE *f, const char *database, bool oneline, char **items) {
        int first = 0;
        for (char **p = items; p && *p; p++) {
                vx_id128_t id;
                int r = vx_id128_from_string(*p, &id);
                if (r < 0) {
                        log_error_errno(r, "Failed to parse id128 '%s': %m", *p);
                        if (first == 0)
                                first = r;
                        continue;
                }
                OwnedStr text;
                r = catalog_get(database, id, text.put());
                if (r < 0) {
                        log_full_errno(r == -ENOENT ? LOG_NOTICE : LOG_ERR, r,
                                       "Failed to retrieve catalog entry for '%s': %m", *p);
                        if (first == 0)
                                first = r;
                        continue;
                }
                dump_catalog_entry(f, id, text.get(), oneline);
        }
        return first;
}
