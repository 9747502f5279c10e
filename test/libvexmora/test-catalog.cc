// The message catalog: source syntax, merging, the database layout, lookups with language fallbacks,
// databases that lie about their sizes, listing, and catalog texts through the reader.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc-util.h"
#include "catalog.h"
#include "files.h"
#include "journal-reader.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::capture_log;
using vxtest::TempDir;

// 32 hex digits each. ID1 begins with byte 00 and ID2 with fc, so ID1 sorts first; the golden
// database and the listing tests rely on that order.
constexpr const char *ID1 = "0027229ca0644181a76c4e92458afaa1";
constexpr const char *ID2 = "fc2e22bc6ee647b6b90729ab34a250b1";

// A string that does not parse is recorded as a failure here but does not stop the caller, so pass
// only well-formed IDs.
vx_id128_t id_of(const char *s) {
        vx_id128_t id;
        EXPECT_EQ(vx_id128_from_string(s, &id), 0);
        return id;
}

// Key and value of an item are separate heap blocks, so both are stolen and freed before the table
// itself goes.
void free_items(OrderedHashmap *h) {
        for (;;) {
                void *k = nullptr;
                void *v = hashmap_steal_first_key_and_value(h, &k);
                // Only a null key together with a null value means the table is empty; an item
                // with just one of them still has something to free.
                if (!v && !k)
                        break;
                free(k);
                free(v);
        }
        ordered_hashmap_free(h);
}

// "id/lang" → text of every item of the file.
std::map<std::string, std::string> import(const std::string &path, int *r, std::string *log) {
        // The table compares keys by catalog_hash_ops, so two headers with the same ID and
        // language land on one item.
        OrderedHashmap *h = ordered_hashmap_new(&catalog_hash_ops);
        *log = capture_log([&] { *r = catalog_import_file(h, path.c_str()); });
        std::map<std::string, std::string> m;
        // An item without a language has an empty language string and so gets a key that ends in
        // the slash, such as "0027…faa1/".
        for (auto [key, text] : hashmap_entries<const CatalogItem *, const char *>(h)) {
                char s[VX_ID128_STRING_MAX];
                m[std::string(vx_id128_to_string(key->id, s)) + "/" + key->language] = text;
        }
        // m holds copies of IDs, languages and texts, so the table and everything it owns can be
        // released before m is returned.
        free_items(h);
        return m;
}

// The language is what stands between the last two dots of the base name: "foo.de.catalog" gives
// "de", while "a.de/foo.catalog" gives none because that dot belongs to the directory. The result
// is 1 with a language and 0 without; an unsuitable name is not an error.
TEST(Catalog, FileLanguage) {
        // 31 characters are the longest language accepted: with the terminating NUL they fill the
        // 32-byte language field of a database item.
        const std::string l31(31, 'x'), l32(32, 'x');
        const struct {
                std::string name;
                int r;
                const char *lang;
        } rows[] = {
                {"foo.de.catalog", 1, "de"},
                {"/a/b/foo.de_DE.catalog", 1, "de_DE"},
                {"foo.catalog", 0, nullptr},
                {"foo." + l31 + ".catalog", 1, l31.c_str()},
                {"foo." + l32 + ".catalog", 0, nullptr},
                {"de.catalog", 0, nullptr},
                {".de.catalog", 1, "de"},
                {"foo..catalog", 0, nullptr},
                {"a.de/foo.catalog", 0, nullptr},
                {"foo.de.txt", 0, nullptr},
        };
        for (auto &row : rows) {
                // Starts as null so that free() below is valid for the rows that yield no
                // language.
                char *lang = nullptr;
                EXPECT_EQ(catalog_file_lang(row.name.c_str(), &lang), row.r) << row.name;
                if (row.lang) {
                        EXPECT_STREQ(lang, row.lang);
                }
                free(lang);
        }
}

// A header counts only at the start or after an empty line; right after text it is text itself.
// Lines starting with # or ; are dropped, a run of empty lines shrinks to one and those at the end
// vanish, so "A", comment, empty lines, "B" becomes "A\n\nB\n". A header's own language wins over
// that of the file name, and each header needs a text.
TEST(Catalog, SourceSyntax) {
        // "-- " plus 32 digits makes 35 characters. Cutting one digit leaves a line that is no
        // header, so it is taken as text standing before any ID.
        const std::string h35 = std::string("-- ") + ID1, h34 = h35.substr(0, 34);
        const struct {
                const char *name;
                std::string file, text;
                int r;
                std::map<std::string, std::string> items;
                // Null leaves the log unchecked; it does not demand silence. Rows that succeed may
                // name a message too, since the language warnings do not fail the import.
                const char *logged;
        } rows[] = {
                {"35 characters",
                 "x.catalog",
                 h35 + "\nSubject: a\n\nBody\n",
                 0,
                 {{std::string(ID1) + "/", "Subject: a\n\nBody\n"}},
                 nullptr},
                {"34 characters is text", "x.catalog", h34 + "\nSubject: a\n", -EINVAL, {}, "Got payload before ID."},
                {"comments inside a text",
                 "x.catalog",
                 h35 + "\n# c\nA\n; c\n\n\n# c\n\nB\n\n\n",
                 0,
                 {{std::string(ID1) + "/", "A\n\nB\n"}},
                 nullptr},
                {"header after text is text",
                 "x.catalog",
                 h35 + "\nA\n-- " + ID2 + "\n",
                 0,
                 {{std::string(ID1) + "/", "A\n-- " + std::string(ID2) + "\n"}},
                 nullptr},
                {"two entries",
                 "x.catalog",
                 h35 + "\nA\n\n-- " + ID2 + " de \nB\n",
                 0,
                 {{std::string(ID1) + "/", "A\n"}, {std::string(ID2) + "/de", "B\n"}},
                 nullptr},
                {"file language",
                 "x.fr.catalog",
                 h35 + "\nA\n\n-- " + ID2 + " de\nB\n",
                 0,
                 {{std::string(ID1) + "/fr", "A\n"}, {std::string(ID2) + "/de", "B\n"}},
                 "language differs from default for file"},
                {"language named again",
                 "x.fr.catalog",
                 h35 + " fr\nA\n",
                 0,
                 {{std::string(ID1) + "/fr", "A\n"}},
                 "language specified unnecessarily"},
                {"one-character file language",
                 "x.y.catalog",
                 h35 + "\nA\n",
                 0,
                 {{std::string(ID1) + "/", "A\n"}},
                 nullptr},
                {"no payload", "x.catalog", h35 + "\n\n-- " + ID2 + "\nB\n", -EINVAL, {}, "No payload text."},
                {"no payload at the end", "x.catalog", h35 + "\n", -EINVAL, {}, "No payload text."},
                {"language too short", "x.catalog", h35 + " d\nA\n", -EINVAL, {}, "Language too short."},
                {"language too long",
                 "x.catalog",
                 h35 + " " + std::string(32, 'l') + "\nA\n",
                 -EINVAL,
                 {},
                 "language too long."},
                {"CR line ends", "x.catalog", h35 + "\r\nA\r\n", 0, {{std::string(ID1) + "/", "A\n"}}, nullptr},
        };
        for (auto &row : rows) {
                SCOPED_TRACE(row.name);
                TempDir dir("catalog");
                // The file name is part of the input, as the default language comes from it:
                // "x.fr.catalog" gives fr, while the single character in "x.y.catalog" is too
                // short and gives none.
                const std::string path = dir / row.file;
                vxtest::write_file(path, row.text);
                int r;
                std::string log;
                auto items = import(path, &r, &log);
                EXPECT_EQ(r, row.r);
                // After a syntax error the table may hold whatever was read before it, so items
                // are compared only on success.
                if (r == 0) {
                        EXPECT_EQ(items, row.items);
                }
                if (row.logged) {
                        EXPECT_LOGGED(log, row.logged);
                }
        }
}

// Reads the database's header fields and its items.
struct Database {
        std::string raw;
        // Copies the bytes out because the string's buffer promises no alignment at an arbitrary
        // offset, then converts from the little-endian order of the file.
        uint64_t u64(size_t at) const {
                uint64_t v;
                memcpy(&v, raw.data() + at, 8);
                return le64toh(v);
        }
};

// ID2 without a language occurs in both files. b.catalog gives it only a header, so the body of
// a.catalog survives under the joined headers, the newer one first. The four distinct pairs of ID
// and language are then checked byte by byte in the database.
TEST(Catalog, MergeAndGoldenDatabase) {
        TempDir dir("catalog");
        // Only src is created below, so the update itself has to make db/sub.
        const std::string src = dir / "src", db = dir / "db/sub/database";
        vxtest::make_dirs(src);
        // b.catalog is read after a.catalog: its headers come first, and its body replaces a's.
        vxtest::write_file(src + "/a.catalog", std::string("-- ") + ID2 +
                                                       "\nSubject: old\nDefined-By: a\n\nBody A\n\n-- " + ID1 +
                                                       "\nSubject: x\n\nLong tail\n");
        vxtest::write_file(src + "/b.catalog", std::string("-- ") + ID2 + "\nSubject: new\n\n-- " + ID1 +
                                                       " de\ntail\n\n-- " + ID2 + " de\nSubject: b only\n\nBody B\n");
        // Has no .catalog suffix and must be passed over: reading it would fail the update with
        // text before any ID.
        vxtest::write_file(src + "/c.txt", "not a catalog\n");
        const char *dirs[] = {src.c_str(), nullptr};
        ASSERT_EQ(catalog_update(db.c_str(), nullptr, dirs), 0);

        Database d{vxtest::read_file(db)};
        // A 40-byte header and four items of 56 bytes make 264. This is an assertion because the
        // reads below index into that range without further checks.
        ASSERT_GE(d.raw.size(), 40U + 4 * 56);
        EXPECT_EQ(d.raw.substr(0, 8), "KERONJAW");
        EXPECT_EQ(d.u64(8), 0U) << "both flag words";
        EXPECT_EQ(d.u64(16), 40U);
        EXPECT_EQ(d.u64(24), 4U);
        EXPECT_EQ(d.u64(32), 56U);
        // Sorted by ID bytes, then language with none first.
        const std::vector<std::pair<std::string, std::string>> order = {{ID1, ""}, {ID1, "de"}, {ID2, ""}, {ID2, "de"}};
        // The string table follows the last item directly, and the text offsets count from here,
        // not from the start of the file.
        const size_t strings = 40 + 4 * 56;
        // The leading NUL makes offset 0 an empty string, so real texts start at 1 or later.
        EXPECT_EQ(d.raw[strings], '\0');
        std::map<std::string, uint64_t> offsets;
        for (size_t i = 0; i < order.size(); i++) {
                const char *item = d.raw.data() + 40 + i * 56;
                vx_id128_t id;
                memcpy(&id, item, 16);
                char s[VX_ID128_STRING_MAX];
                EXPECT_EQ(vx_id128_to_string(id, s), order[i].first);
                EXPECT_EQ(std::string(item + 16), order[i].second);
                // Within an item the ID takes 16 bytes and the language 32, which puts the text
                // offset at 48 and the item's end at 56.
                uint64_t off = d.u64(40 + i * 56 + 48);
                offsets[order[i].first + "/" + order[i].second] = off;
                EXPECT_LT(strings + off, d.raw.size());
        }
        EXPECT_EQ(std::string(d.raw.data() + strings + offsets[std::string(ID2) + "/"]),
                  "Subject: new\nSubject: old\nDefined-By: a\n\nBody A\n");
        // "tail\n" is the end of "…Long tail\n": stored once.
        EXPECT_EQ(std::string(d.raw.data() + strings + offsets[std::string(ID1) + "/de"]), "tail\n");
        // The skipped part, "Subject: x\n\nLong ", is 17 bytes, so the German text starts 17 bytes
        // into the longer one and shares its terminating NUL.
        EXPECT_EQ(offsets[std::string(ID1) + "/de"], offsets[std::string(ID1) + "/"] + strlen("Subject: x\n\nLong "));

        char *t = nullptr;
        ASSERT_EQ(catalog_get(db.c_str(), id_of(ID1), &t), 0);
        EXPECT_STREQ(t, "Subject: x\n\nLong tail\n");
        free(t);
        EXPECT_EQ(catalog_get(db.c_str(), id_of("00000000000000000000000000000001"), &t), -ENOENT);

        // Nothing to compile leaves the database alone.
        const std::string empty = dir / "empty";
        vxtest::make_dirs(empty);
        const char *none[] = {empty.c_str(), nullptr};
        EXPECT_EQ(catalog_update(db.c_str(), nullptr, none), 0);
        EXPECT_EQ(vxtest::read_file(db), d.raw);

        // A syntax error writes nothing either.
        vxtest::write_file(empty + "/bad.catalog", "text before an id\n");
        // The same directory list as before, which now finds bad.catalog.
        EXPECT_EQ(catalog_update(db.c_str(), nullptr, none), -EINVAL);
        EXPECT_EQ(vxtest::read_file(db), d.raw);
}

// A database written by hand: items of item_size bytes (the text offsets follow), then the strings.
std::string handmade(uint64_t item_size, const std::vector<std::pair<std::string, std::string>> &keys,
                     const std::vector<uint64_t> &offsets, const std::string &strings, uint64_t n_items = 0) {
        // Writes the 40-byte header in order: signature, two zero flag words, header size, item
        // count, item size. offsets runs parallel to keys and needs an entry for each.
        std::string s = "KERONJAW";
        auto le = [&](uint64_t v, size_t n) {
                for (size_t i = 0; i < n; i++)
                        s += static_cast<char>((v >> (8 * i)) & 0xff);
        };
        le(0, 8);
        le(40, 8);
        // Zero stands for the true number of keys; another value makes the header lie about the
        // table that follows.
        le(n_items ? n_items : keys.size(), 8);
        le(item_size, 8);
        for (size_t i = 0; i < keys.size(); i++) {
                vx_id128_t id = id_of(keys[i].first.c_str());
                s.append(reinterpret_cast<const char *>(id.bytes), 16);
                std::string lang = keys[i].second;
                lang.resize(32, '\0');
                s += lang;
                le(offsets[i], 8);
                // Fills items larger than 56 bytes, eight P's for a size of 64. item_size must be
                // at least 56, as the subtraction is unsigned and would wrap; the row with a
                // smaller size therefore patches the finished header instead.
                s.append(item_size - 56, 'P');
        }
        return s + strings;
}

// The lookup is for ID2, the second item, so the row with 64-byte items succeeds only if the
// reader steps by the size in the header. A count of 2^61 times 56 is 7 * 2^64, which wraps to 0
// and would pass a plain multiplication. The patched bytes are 32, the item size made 48, and 12,
// the second flag word.
TEST(Catalog, DatabaseChecks) {
        TempDir dir("catalog");
        const std::string db = dir / "database";
        // The length is explicit because of the embedded NULs. "one" is at offset 1 and "two" at
        // 5; offset 9 is the first one past the end.
        const std::string strings = std::string("\0one\0two\0", 9);
        const auto keys = std::vector<std::pair<std::string, std::string>>{{ID1, ""}, {ID2, ""}};
        const struct {
                const char *name;
                std::string data;
                int r;
                const char *text;
        } rows[] = {
                {"item size 64", handmade(64, keys, {1, 5}, strings), 0, "two"},
                {"item size 56", handmade(56, keys, {1, 5}, strings), 0, "two"},
                {"short file", "KERONJAW", -EINVAL, nullptr},
                {"item table past the end", handmade(56, keys, {1, 5}, strings, 3), -EBADMSG, nullptr},
                {"item count times size wraps", handmade(56, keys, {1, 5}, strings, UINT64_C(1) << 61), -EBADMSG,
                 nullptr},
                {"item size too small", handmade(56, keys, {1, 5}, strings).replace(32, 1, 1, '\x30'), -EBADMSG,
                 nullptr},
                {"text offset outside", handmade(56, keys, {1, 9}, strings), -EBADMSG, nullptr},
                {"text not ending", handmade(56, keys, {1, 5}, std::string("\0one\0two", 8)), -EBADMSG, nullptr},
                {"incompatible flags", handmade(56, keys, {1, 5}, strings).replace(12, 1, 1, '\x01'), -EBADMSG,
                 nullptr},
                {"bad signature", "X" + handmade(56, keys, {1, 5}, strings).substr(1), -EBADMSG, nullptr},
        };
        for (auto &row : rows) {
                SCOPED_TRACE(row.name);
                vxtest::write_file(db, row.data);
                char *t = nullptr;
                EXPECT_EQ(catalog_get(db.c_str(), id_of(ID2), &t), row.r);
                if (row.text) {
                        EXPECT_STREQ(t, row.text);
                }
                free(t);
        }
}

// The lookup goes from the full locale to its language to the entry without one: ID1 has all
// three, ID2 lacks de_DE and id3 has only the last. The C locale goes straight to the entry
// without a language, and the French text is never chosen.
TEST(Catalog, LanguageFallbacks) {
        TempDir dir("catalog");
        int status = 0;
        // Compiled into the temporary directory so that the test does not depend on which locales
        // the system has installed, only on their sources.
        vxtest::run_command("localedef -i de_DE -f UTF-8 " + dir.path() + "/de_DE.UTF-8 2>&1", &status);
        if (status != 0)
                VX_SKIP_MISSING_PEER() << "cannot compile the de_DE locale";

        const std::string src = dir / "src", db = dir / "database";
        vxtest::make_dirs(src);
        const std::string id3 = "11112222333344445555666677778888";
        vxtest::write_file(src + "/x.catalog", std::string("-- ") + ID1 + " de_DE\nde_DE\n\n-- " + ID1 +
                                                       " de\nde\n\n-- " + ID1 + "\nnone\n\n-- " + ID2 +
                                                       " de\nde\n\n-- " + ID2 + "\nnone\n\n-- " + id3 +
                                                       "\nnone\n\n-- " + ID1 + " fr\nfr\n");
        const char *dirs[] = {src.c_str(), nullptr};
        ASSERT_EQ(catalog_update(db.c_str(), nullptr, dirs), 0);

        const struct {
                const char *locale;
                const char *id;
                const char *text;
        } rows[] = {
                {"de_DE.UTF-8", ID1, "de_DE\n"},
                {"de_DE.UTF-8", ID2, "de\n"},
                {"de_DE.UTF-8", id3.c_str(), "none\n"},
                {"C", ID1, "none\n"},
                {"C", ID2, "none\n"},
        };
        for (auto &row : rows)
                vxtest::run_in_child([&] {
                        // Must precede setlocale(), which searches this directory for the locale.
                        // Both change the whole process, hence a child for each row.
                        ASSERT_EQ(setenv("LOCPATH", dir.path().c_str(), 1), 0);
                        ASSERT_TRUE(setlocale(LC_MESSAGES, row.locale)) << row.locale;
                        char *t = nullptr;
                        ASSERT_EQ(catalog_get(db.c_str(), id_of(row.id), &t), 0);
                        EXPECT_STREQ(t, row.text) << row.locale << " " << row.id;
                        free(t);
                });
}

TEST(Catalog, Listing) {
        TempDir dir("catalog");
        const std::string src = dir / "src", db = dir / "database";
        vxtest::make_dirs(src);
        // ID2 has only a foreign-language entry.
        vxtest::write_file(src + "/x.catalog", std::string("-- ") + ID1 +
                                                       "\nSubject: one\nDefined-By: me\n\nBody\n\n-- " + ID2 +
                                                       " fr\nSubject: deux\n");
        const char *dirs[] = {src.c_str(), nullptr};
        ASSERT_EQ(catalog_update(db.c_str(), nullptr, dirs), 0);

        // The short form is ID, Defined-By and Subject on one line, with n/a for a header the text
        // lacks.
        std::string out = vxtest::printed([&] { return catalog_list(stdout, db.c_str(), true); });
        EXPECT_EQ(out, std::string(ID1) + " me: one\n" + ID2 + " n/a: deux\n");
        // The long form writes entries back in source syntax with an empty line after each, but
        // the header leaves out the language: the fr of ID2 does not appear.
        out = vxtest::printed([&] { return catalog_list(stdout, db.c_str(), false); });
        EXPECT_EQ(out, std::string("-- ") + ID1 + "\nSubject: one\nDefined-By: me\n\nBody\n\n-- " + ID2 +
                               "\nSubject: deux\n\n");

        // Arrays rather than literals, since the list takes pointers to non-const char.
        char bad[] = "not-an-id", good[] = "0027229ca0644181a76c4e92458afaa1";
        char *list[] = {bad, good, nullptr};
        int r = 0;
        out = vxtest::printed([&] { return catalog_list_items(stdout, db.c_str(), true, list); }, &r);
        // The bad ID comes first on purpose: its error is returned in the end, yet the good one
        // after it is still printed.
        EXPECT_EQ(r, -EINVAL);
        EXPECT_EQ(out, std::string(ID1) + " me: one\n");
}

// @UNIT@ is replaced by the entry's field of that name; @MISSING@ has no such field and leaves its
// bare name.
TEST(Catalog, TextOfTheCurrentEntry) {
        TempDir dir("catalog");
        const std::string src = dir / "src", db = dir / "database", path = dir / "a.journal";
        vxtest::make_dirs(src);
        vxtest::write_file(src + "/x.catalog",
                           std::string("-- ") + ID1 + "\nSubject: @UNIT@ failed\n\n@UNIT@ said @MISSING@.\n");
        const char *dirs[] = {src.c_str(), nullptr};
        ASSERT_EQ(catalog_update(db.c_str(), nullptr, dirs), 0);

        vxtest::run_in_child([&] {
                // Points the lookup at this test's database; set in a child so that the variable
                // does not reach other tests.
                ASSERT_EQ(setenv("VEXMORA_CATALOG", db.c_str(), 1), 0);
                // Declared before the file so that it is destroyed after it, as the file is opened
                // with a pointer to this cache.
                OwnedMMapCache cache{mmap_cache_new()};
                OwnedJournalFile f;
                ASSERT_EQ(journal_file_open(-EBADF, path.c_str(), O_RDWR | O_CREAT, JOURNAL_COMPRESS, 0644, UINT64_MAX,
                                            nullptr, cache.get(), nullptr, f.put()),
                          0);
                // Any ID would do as the boot ID; the catalog here has no entry for ID2.
                const vx_id128_t boot = id_of(ID2);
                for (std::vector<std::string> e :
                     {std::vector<std::string>{std::string("MESSAGE_ID=") + ID1, "UNIT=a.service"},
                      std::vector<std::string>{"MESSAGE=no id"}}) {
                        // The vectors point into the strings of e, which therefore have to stay
                        // unchanged until the append returns.
                        std::vector<iovec> iov;
                        for (std::string &x : e)
                                iov.push_back({x.data(), x.size()});
                        DualTimestamp ts = {1000, 10};
                        ASSERT_EQ(journal_file_append_entry(f.get(), &ts, &boot, iov.data(), iov.size(), nullptr,
                                                            nullptr, nullptr, nullptr),
                                  0);
                }
                const char *paths[] = {path.c_str(), nullptr};
                vx_journal *j = nullptr;
                ASSERT_EQ(vx_journal_open_files(&j, paths, 0), 0);
                ASSERT_EQ(vx_journal_next(j), 1);
                char *t = nullptr;
                ASSERT_EQ(vx_journal_get_catalog(j, &t), 0);
                EXPECT_STREQ(t, "Subject: a.service failed\n\na.service said MISSING.\n");
                free(t);
                // The second entry carries no MESSAGE_ID, so there is nothing to look up.
                ASSERT_EQ(vx_journal_next(j), 1);
                EXPECT_EQ(vx_journal_get_catalog(j, &t), -ENOENT);
                vx_journal_close(j);
                // ID1 is in the database, so it is the null result pointer that is refused.
                EXPECT_EQ(vx_journal_get_catalog_for_message_id(id_of(ID1), nullptr), -EINVAL);
        });
}

} // namespace
