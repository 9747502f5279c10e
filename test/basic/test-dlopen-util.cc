// Tests for opening optional libraries at run time and for the note section that lists them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "dlopen-util.h"
#include "files.h"
#include "log-listeners.h"
#include "log.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using StubOne = int (*)(void);
using StubTwo = int (*)(int);

// Messages of the records that are not the loader's own "Loaded …" line.
std::vector<vxtest::JournalRecord> drain_except_loaded(vxtest::JournalListener &journal) {
        // rfind with start position 0 can match only at the beginning, so it works as a test for
        // the prefix. A record without a MESSAGE counts as an empty text and is kept.
        std::vector<vxtest::JournalRecord> out;
        for (auto &r : journal.drain())
                if (r.get("MESSAGE").value_or("").rfind("Loaded '", 0) != 0)
                        out.push_back(std::move(r));
        return out;
}

} // namespace

// The return value tells the two successes apart: 1 when this call loaded the library, 0 when the
// handle was already set.
TEST(DlopenManySym, BindsAllThenNothingMore) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                void *dl = nullptr;
                vxtest::Poisoned<StubOne> one;
                vxtest::Poisoned<StubTwo> two;
                // The arguments after the log level are pairs of a slot and a symbol name, and the
                // final nullptr marks the end of the list.
                ASSERT_EQ(dlopen_many_sym_or_warn_sentinel(&dl, VX_TEST_DLOPEN_STUB, LOG_ERR, one.put(), "stub_one",
                                                           two.put(), "stub_two", nullptr),
                          1);
                ASSERT_NE(dl, nullptr);
                // The first pair of parentheses fetches the bound pointer, the second calls it.
                // The stubs have known results, so this also shows that each slot got its own
                // symbol.
                EXPECT_EQ(one.get()(), 1);
                EXPECT_EQ(two.get()(21), 42);
                // Priority 7 is LOG_DEBUG although LOG_ERR was passed: the level given by the
                // caller doesn't apply to the success message.
                EXPECT_TRUE(vxtest::logged(journal, std::string("Loaded '") + VX_TEST_DLOPEN_STUB + "' via dlopen()",
                                           {{"PRIORITY", "7"}}));

                // Loaded already: nothing is looked up again, nothing logged.
                void *before = dl;
                // Poisons the slot again, so that untouched() below speaks of the second call and
                // not of the first.
                one.reset();
                EXPECT_EQ(dlopen_many_sym_or_warn_sentinel(&dl, VX_TEST_DLOPEN_STUB, LOG_ERR, one.put(), "stub_one",
                                                           nullptr),
                          0);
                EXPECT_EQ(dl, before);
                EXPECT_TRUE(one.untouched());
                EXPECT_TRUE(journal.drain().empty());

                // A list without pairs binds nothing and succeeds.
                void *dl2 = nullptr;
                EXPECT_EQ(dlopen_many_sym_or_warn_sentinel(&dl2, VX_TEST_DLOPEN_STUB, LOG_ERR, nullptr), 1);
                EXPECT_NE(dl2, nullptr);
        });
}

// Symbols are bound in list order up to the first one that is missing. Slots before it keep their
// values, slots after it are not written, and the caller's handle stays null, so the library still
// counts as not loaded.
TEST(DlopenManySym, MissingSymbolKeepsEarlierSlots) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                void *dl = nullptr;
                vxtest::Poisoned<StubOne> one, three;
                vxtest::Poisoned<StubTwo> two, four;
                // The fourth pair asks for stub_two, which does exist. Its slot staying untouched
                // shows that binding stopped at stub_three and didn't just skip it.
                EXPECT_EQ(dlopen_many_sym_or_warn_sentinel(&dl, VX_TEST_DLOPEN_STUB, LOG_WARNING, one.put(), "stub_one",
                                                           two.put(), "stub_two", three.put(), "stub_three", four.put(),
                                                           "stub_two", nullptr),
                          -ELIBBAD);
                EXPECT_EQ(dl, nullptr);
                EXPECT_TRUE(three.untouched());
                EXPECT_TRUE(four.untouched());
                // The library was closed, but stays mapped: what was bound is still callable.
                ASSERT_FALSE(one.untouched());
                ASSERT_FALSE(two.untouched());
                EXPECT_EQ(one.get()(), 1);
                EXPECT_EQ(two.get()(4), 8);

                // The library itself did open before the symbol was missed, so a "Loaded" line may
                // be in the journal too and is left out of the count.
                auto records = drain_except_loaded(journal);
                ASSERT_EQ(records.size(), 1u);
                std::string msg = records[0].get("MESSAGE").value_or("");
                EXPECT_EQ(msg.rfind("Can't find symbol stub_three: ", 0), 0u) << msg;
                // 4 is LOG_WARNING, the level passed in: a missing symbol is reported as loudly as
                // the caller asked.
                EXPECT_EQ(records[0].get("PRIORITY"), "4");
                EXPECT_FALSE(records[0].get("ERRNO").has_value());
        });
}

TEST(DlopenManySym, MissingLibraryEveryTime) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                void *dl = nullptr;
                vxtest::Poisoned<StubOne> one;
                // The second round shows that a failure is not remembered: with dl still null the
                // library is tried again, with the same result and a new message.
                for (int i = 0; i < 2; i++) {
                        EXPECT_EQ(dlopen_many_sym_or_warn_sentinel(&dl, "libvexmora-absent.so.0", LOG_ERR, one.put(),
                                                                   "stub_one", nullptr),
                                  -EOPNOTSUPP);
                        EXPECT_EQ(dl, nullptr);
                        EXPECT_TRUE(one.untouched());
                        auto records = journal.drain();
                        ASSERT_EQ(records.size(), 1u);
                        std::string msg = records[0].get("MESSAGE").value_or("");
                        EXPECT_EQ(msg.rfind("libvexmora-absent.so.0 is not installed: ", 0), 0u) << msg;
                        // A library that is not installed is logged at debug level even though
                        // LOG_ERR was passed, unlike a missing symbol, which uses the caller's
                        // level.
                        EXPECT_EQ(records[0].get("PRIORITY"), "7");
                        EXPECT_FALSE(records[0].get("ERRNO").has_value());
                }
        });
}

// This variant works on a handle that the caller has opened. It returns 0 on success, as there is
// no fresh load to report, and on failure it leaves the handle open.
TEST(DlsymMany, BindsFromCallersHandle) {
        vxtest::with_journal([](vxtest::JournalListener &journal) {
                void *dl = dlopen(VX_TEST_DLOPEN_STUB, RTLD_NOW);
                ASSERT_NE(dl, nullptr) << dlerror();
                vxtest::Poisoned<StubOne> one;
                vxtest::Poisoned<StubTwo> two;
                EXPECT_EQ(dlsym_many_or_warn_sentinel(dl, LOG_DEBUG, one.put(), "stub_one", two.put(), "stub_two",
                                                      nullptr),
                          0);
                EXPECT_EQ(one.get()(), 1);
                EXPECT_EQ(two.get()(5), 10);
                EXPECT_EQ(dlsym_many_or_warn_sentinel(dl, LOG_DEBUG, nullptr), 0);

                // Pairs after the failing one are not looked at.
                one.reset();
                two.reset();
                // The failing pair comes first and the good one second, so neither slot may be
                // written.
                EXPECT_EQ(dlsym_many_or_warn_sentinel(dl, LOG_NOTICE, one.put(), "stub_three", two.put(), "stub_two",
                                                      nullptr),
                          -ELIBBAD);
                EXPECT_TRUE(one.untouched());
                EXPECT_TRUE(two.untouched());
                auto records = journal.drain();
                // The journal is drained here for the first time, so the single record also shows
                // that the successful calls above logged nothing.
                ASSERT_EQ(records.size(), 1u);
                EXPECT_EQ(records[0].get("PRIORITY"), "5");
                // The handle belongs to the caller: still open.
                EXPECT_NE(dlsym(dl, "stub_one"), nullptr);
                // Returns null also for an open handle, so a caller can close a handle and clear
                // its variable in one assignment.
                EXPECT_EQ(safe_dlclose(dl), nullptr);
                EXPECT_EQ(safe_dlclose(nullptr), nullptr);
        });
}

namespace {

// What one note should say. The texts are compared by index, so the table has to list the notes in
// the order in which they appear in the section.
struct NoteRow {
        const char *feature, *description, *priority;
        // A note may name several libraries, as "bpf" does with two. The order counts here as
        // well.
        std::vector<std::string> sonames;
};

// Libraries that belong to the same feature can also have a note each: "tpm" appears three times
// with the same texts and a different soname.
const NoteRow kNotes[] = {
        {"bpf", "Support firewalling and sandboxing with BPF", "suggested", {"libbpf.so.1", "libbpf.so.0"}},
        {"cryptsetup",
         "Support for disk encryption, integrity, and authentication",
         "suggested",
         {"libcryptsetup.so.12"}},
        {"dw", "Support for backtrace and ELF package metadata decoding from core files", "suggested", {"libdw.so.1"}},
        {"elf",
         "Support for backtraces and reading ELF package metadata from core files",
         "suggested",
         {"libelf.so.1"}},
        {"idn", "Support for internationalized domain names", "suggested", {"libidn2.so.0"}},
        {"archive", "Support for decompressing archive files", "suggested", {"libarchive.so.13"}},
        {"fido2", "Support fido2 for encryption and authentication", "suggested", {"libfido2.so.1"}},
        {"kmod", "Support for loading kernel modules", "recommended", {"libkmod.so.2"}},
        {"pwquality", "Support for password quality checks", "suggested", {"libpwquality.so.1"}},
        {"pcre2", "Support for regular expressions", "suggested", {"libpcre2-8.so.0"}},
        {"p11-kit", "Support for PKCS11 hardware tokens", "suggested", {"libp11-kit.so.0"}},
        {"tpm", "Support for TPM", "suggested", {"libtss2-esys.so.0"}},
        {"tpm", "Support for TPM", "suggested", {"libtss2-rc.so.0"}},
        {"tpm", "Support for TPM", "suggested", {"libtss2-mu.so.0"}},
        {"lzma", "Support lzma compression in journal and coredump files", "suggested", {"liblzma.so.5"}},
        {"lz4", "Support lz4 compression in journal and coredump files", "suggested", {"liblz4.so.1"}},
        {"zstd", "Support zstd compression in journal and coredump files", "recommended", {"libzstd.so.1"}},
};

// Each byte goes through uint8_t first, because a plain char may be signed and a value from 0x80
// up would then spread ones over the higher bits. The bytes 0a 0c 7c 40 give 0x407c0c0a. There is
// no bounds check, so the caller makes sure that four bytes are left.
uint32_t le32(const std::string &s, size_t at) {
        return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
               uint32_t(uint8_t(s[at + 3])) << 24;
}

// The section's header and bytes, found by name in the library file.
struct Section {
        Elf64_Shdr header;
        std::string bytes;
};

// Walks the section header table of the file image. A section's name is stored as an offset into a
// string table, which is itself a section, found through e_shstrndx.
Section find_section(const std::string &elf, const std::string &name) {
        // The size is tested first, so the magic and class bytes are read only if a whole header
        // is there.
        if (elf.size() < sizeof(Elf64_Ehdr) || elf.compare(0, SELFMAG, ELFMAG) != 0 || elf[EI_CLASS] != ELFCLASS64)
                throw std::runtime_error("not a 64-bit ELF file");
        Elf64_Ehdr eh;
        memcpy(&eh, elf.data(), sizeof(eh));
        auto shdr = [&](size_t i) {
                Elf64_Shdr sh;
                // Copied out because the string's buffer need not be aligned for the struct. The
                // step between headers is the e_shentsize given by the file, not the size of the
                // struct.
                memcpy(&sh, elf.data() + eh.e_shoff + i * eh.e_shentsize, sizeof(sh));
                return sh;
        };
        Elf64_Shdr strtab = shdr(eh.e_shstrndx);
        for (size_t i = 0; i < eh.e_shnum; i++) {
                Elf64_Shdr sh = shdr(i);
                if (strcmp(elf.data() + strtab.sh_offset + sh.sh_name, name.c_str()) == 0)
                        return {sh, elf.substr(sh.sh_offset, sh.sh_size)};
        }
        throw std::runtime_error("no section " + name);
}

} // namespace

// The notes are checked in three ways: byte by byte against the ELF layout and the table, through
// a separate JSON parser, and through the listing of readelf.
TEST(DlopenNotes, SectionListsEveryLibrary) {
        std::string elf = vxtest::read_file(VX_TEST_SHARED_LIBRARY);
        Section s = find_section(elf, ".note.dlopen");
        EXPECT_EQ(s.header.sh_type, uint32_t(SHT_NOTE));
        // SHF_ALLOC means that the section becomes part of the loaded image and is not just data
        // in the file.
        EXPECT_TRUE(s.header.sh_flags & SHF_ALLOC);
        EXPECT_EQ(s.header.sh_addralign, 4u);

        std::vector<std::string> texts;
        // No step in the loop header, as notes vary in length. Each has three 4-byte words, a
        // 4-byte name and then the description, so the text starts 16 bytes in.
        for (size_t at = 0; at < s.bytes.size();) {
                // Fatal, because the reads that follow would otherwise run past the end of the
                // section.
                ASSERT_LE(at + 16, s.bytes.size());
                uint32_t namesz = le32(s.bytes, at), descsz = le32(s.bytes, at + 4), type = le32(s.bytes, at + 8);
                EXPECT_EQ(namesz, 4u);
                EXPECT_EQ(type, 0x407c0c0au);
                // The length is given explicitly, since the string would otherwise end before the
                // NUL, which namesz counts too.
                EXPECT_EQ(s.bytes.compare(at + 12, 4, std::string("FDO\0", 4)), 0);
                ASSERT_LE(at + 16 + descsz, s.bytes.size());
                std::string desc = s.bytes.substr(at + 16, descsz);
                ASSERT_FALSE(desc.empty());
                EXPECT_EQ(desc.back(), '\0');
                // strlen stops at the first NUL, so the sizes agree only if the terminator is the
                // single NUL in the text.
                EXPECT_EQ(strlen(desc.c_str()) + 1, desc.size());
                // Rounds up to the 4-byte alignment: 101 becomes 104, and 104 stays 104. descsz
                // itself doesn't include the padding, so the step to the next note must.
                size_t padded = (descsz + 3) & ~3u;
                for (size_t i = descsz; i < padded; i++)
                        EXPECT_EQ(s.bytes[at + 16 + i], '\0');
                texts.push_back(desc.c_str());
                at += 16 + padded;
        }

        // Fatal, because the loop below uses the same index for both lists.
        ASSERT_EQ(texts.size(), std::size(kNotes));
        for (size_t i = 0; i < texts.size(); i++) {
                const NoteRow &n = kNotes[i];
                std::string sonames;
                // Joins the quoted names with commas, for "bpf" as "libbpf.so.1","libbpf.so.0".
                for (auto &so : n.sonames)
                        sonames += (sonames.empty() ? "\"" : ",\"") + so + "\"";
                // An exact comparison, so extra spaces or another order of the members would fail
                // as well.
                EXPECT_EQ(texts[i], std::string("[{\"feature\":\"") + n.feature + "\",\"description\":\"" +
                                            n.description + "\",\"priority\":\"" + n.priority + "\",\"soname\":[" +
                                            sonames + "]}]");
        }

        // Another parser agrees: each text is a one-object JSON array with the members in order.
        vxtest::TempDir dir("dlopen-notes");
        // One text per line, because the script parses its input line by line.
        std::string notes;
        for (auto &t : texts)
                notes += t + "\n";
        vxtest::write_file(dir / "notes", notes);
        // object_pairs_hook=list keeps the members as a list of pairs, so their order and any
        // repeated key stay visible. A failed assert ends the script early, and the missing lines
        // then show up in the comparison with the expected output.
        std::string parsed = vxtest::run_command(
                "python3 -c '\n"
                "import json, sys\n"
                "for line in open(sys.argv[1]):\n"
                "    v = json.loads(line, object_pairs_hook=list)\n"
                "    assert isinstance(v, list) and len(v) == 1, v\n"
                "    keys = [k for k, _ in v[0]]\n"
                "    assert keys == [\"feature\", \"description\", \"priority\", \"soname\"], keys\n"
                "    d = dict(v[0])\n"
                "    assert d[\"priority\"] in (\"suggested\", \"recommended\")\n"
                "    print(d[\"feature\"], \" \".join(d[\"soname\"]))\n"
                "' " +
                dir / "notes");
        // Rebuilds from the table what the script prints, for example "bpf libbpf.so.1
        // libbpf.so.0" for the first row.
        std::string expected;
        for (auto &n : kNotes) {
                expected += n.feature;
                for (auto &so : n.sonames)
                        expected += " " + so;
                expected += "\n";
        }
        EXPECT_EQ(parsed, expected);

        // The binary tools see them as notes of the section too. Older readelf releases show the note
        // type as unknown and exit with 1 for it, so only the listing counts.
        int status;
        std::string shown =
                vxtest::run_command(std::string("readelf -n -W ") + VX_TEST_SHARED_LIBRARY + " 2>&1", &status);
        // The search starts at this section's heading, so notes with the same owner name in
        // sections listed earlier are not counted.
        size_t pos = shown.find("Displaying notes found in: .note.dlopen");
        ASSERT_NE(pos, std::string::npos) << shown;
        size_t count = 0;
        // Each note is listed with its owner name FDO, so the number of matches is the number of
        // notes. Moving on by 3 steps over the match just found.
        for (size_t p = shown.find("FDO", pos); p != std::string::npos; p = shown.find("FDO", p + 3))
                count++;
        EXPECT_EQ(count, std::size(kNotes));
}
