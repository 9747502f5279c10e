// The PE reader over images that clang and lld-link build (with sections that llvm-objcopy adds) and
// mutations of them; the checksum and Authenticode digest against osslsigncode before and after
// signing with sbsign and osslsigncode; the section digests against openssl dgst.
#include <gtest/gtest.h>

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "digest-peer.h"
#include "fd-util.h"
#include "files.h"
#include "hex.h"
#include "log-capture.h"
#include "pe-binary.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::run_command;

// Every string here is a path to a file in dir, so dir must live as long as any path is used. uki
// gets .osrel, .cmdline and .linux, addon gets .cmdline alone, and names gets near misses of known
// section names.
struct Images {
        vxtest::TempDir dir{"pe-binary"};
        std::string x86_64, aarch64, i686, uki, addon, names, key, cert;
};

// Built once: the compilers and signers take most of the test's time.
const Images &images() {
        static Images images;
        // The initializer of this static runs once, on the first call, and fills the object above
        // through a pointer. It must not call images() itself, nor helpers such as open_bytes() or
        // osslsigncode_value() that do, because that would re-enter an initialization still in
        // progress.
        static Images *im = [] {
                Images *i = &images;
                const vxtest::TempDir &d = i->dir;
                d.file("a.c", "int efi_main(void *h, void *st) { (void) h; (void) st; return 0; }\n"
                              "const char greeting[] = \"hello\";\n");
                auto build = [&](const std::string &target, const std::string &out) {
                        // The redirection travels inside the last path string: / binds tighter
                        // than +, so the shell sees the source path followed by 2>&1.
                        run_command("clang --target=" + target +
                                    " -ffreestanding -nostdlib -fuse-ld=lld -Wl,-subsystem:efi_application"
                                    " -Wl,-entry:efi_main -o " +
                                    d / out + " " + d / "a.c 2>&1");
                        return d / out;
                };
                i->x86_64 = build("x86_64-unknown-windows", "x86_64.efi");
                i->aarch64 = build("aarch64-unknown-windows", "aarch64.efi");
                i->i686 = build("i686-unknown-windows", "i686.efi");
                d.file("osrel", "ID=vexmora\nVERSION_ID=1\n");
                d.file("linux", std::string(3000, 'k'));
                d.file("cmdline", "quiet");
                d.file("eight", "8");
                auto add = [&](const std::string &from, const std::string &out,
                               std::initializer_list<std::pair<const char *, const char *>> sections) {
                        // Every option starts with a space, so the result can be appended straight
                        // after the program name, and one call adds all the sections in list
                        // order.
                        std::string args;
                        for (auto [name, file] : sections)
                                args += std::string(" --add-section ") + name + "=" + d / file +
                                        " --set-section-flags " + name + "=data,readonly";
                        run_command("llvm-objcopy" + args + " " + from + " " + d / out + " 2>&1");
                        return d / out;
                };
                i->uki = add(i->x86_64, "uki.efi", {{".osrel", "osrel"}, {".cmdline", "cmdline"}, {".linux", "linux"}});
                i->addon = add(i->aarch64, "addon.efi", {{".cmdline", "cmdline"}});
                // ".abcdefg" is exactly eight characters and fills the Name field without a
                // terminating NUL. ".linuxX" has ".linux" as a prefix, which a careless comparison
                // would accept as a kernel section.
                i->names =
                        add(i->x86_64, "names.efi", {{".osrel", "osrel"}, {".linuxX", "linux"}, {".abcdefg", "eight"}});
                // The certificate is self-signed, so the same file serves the signers and is the
                // CA file for verification. -nodes leaves the key unencrypted, so no signer stops
                // to ask for a passphrase.
                run_command("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=vexmora-test -days 2 -keyout " +
                            d / "key.pem" + " -out " + d / "cert.pem" + " 2>&1");
                i->key = d / "key.pem";
                i->cert = d / "cert.pem";
                return i;
        }();
        return *im;
}

std::string read(const std::string &path) {
        return vxtest::read_file(path);
}

// The counter gives each call its own file (m0, m1 and so on), so descriptors from earlier calls
// keep the bytes they were opened on. An open() failure shows only as a negative descriptor in the
// result.
OwnedFd open_bytes(const std::string &bytes) {
        static int n = 0;
        std::string path = images().dir / ("m" + std::to_string(n++));
        vxtest::write_file(path, bytes);
        return OwnedFd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
}

OwnedFd open_file(const std::string &path) {
        return OwnedFd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
}

// Callers name T explicitly where the literal's type would have the wrong width: poke<uint16_t>
// writes two bytes where a plain int would write four and overwrite the next field. memcpy permits
// unaligned offsets; at + sizeof v must lie within b.
template <class T>
void poke(std::string &b, size_t at, T v) {
        memcpy(b.data() + at, &v, sizeof v);
}

template <class T>
T peek(const std::string &b, size_t at) {
        T v;
        memcpy(&v, b.data() + at, sizeof v);
        return v;
}

uint32_t lfanew(const std::string &b) {
        return peek<uint32_t>(b, 0x3C);
}

// File offset of the named section's header.
size_t section_header_at(const std::string &b, const char *name) {
        // From the PE signature at e, the section count is at +6 and the optional header size at
        // +20. The table follows the 24 bytes of signature and file header plus the optional
        // header: with a size of 240 it starts at e + 264, and each entry takes 40 bytes.
        size_t e = lfanew(b), n = peek<uint16_t>(b, e + 6), table = e + 24 + peek<uint16_t>(b, e + 20);
        for (size_t i = 0; i < n; i++)
                if (strncmp(b.data() + table + 40 * i, name, 8) == 0)
                        return table + 40 * i;
        // Throwing ends the test at once, so no mutation can be written at an offset that belongs
        // to no section.
        throw std::runtime_error(std::string("no section ") + name);
}

struct Loaded {
        Owned<DosFileHeader, free> dos;
        Owned<PeHeader, free> pe;
        Owned<PeSectionHeader, free> sections;
};

// The expectations are non-fatal, since gtest's ASSERT macros need a function returning void.
// After a failure the pointers may therefore be null. Headers come first because the section
// loader takes both of them as input.
Loaded load(int fd) {
        Loaded l;
        EXPECT_EQ(pe_load_headers(fd, l.dos.put(), l.pe.put()), 0);
        EXPECT_EQ(pe_load_sections(fd, l.dos.get(), l.pe.get(), l.sections.put()), 0);
        return l;
}

TEST(PeLoadHeaders, BuiltAndMutatedImages) {
        const std::string good = read(images().x86_64);
        size_t e = lfanew(good);
        // A null logged skips the log check. The directory case works by arithmetic: a PE32+
        // optional header has 112 bytes before its directories, so 15 entries need 112 + 15 * 8 =
        // 232 bytes while the header still declares 240. The magic 0x10C is neither PE32 (0x10B)
        // nor PE32+ (0x20B).
        struct {
                const char *what;
                std::function<void(std::string &)> mutate;
                int r;
                const char *logged;
        } const cases[] = {
                {"as built", [](std::string &) {}, 0, nullptr},
                {"shorter than the DOS header", [](std::string &b) { b.resize(63); }, -EBADMSG,
                 "Short read while reading MZ executable header."},
                {"no MZ", [](std::string &b) { b[0] = 'Z'; }, -EBADMSG, "File lacks MZ executable header."},
                {"e_lfanew past the end", [](std::string &b) { poke<uint32_t>(b, 0x3C, b.size() + 1); }, -EBADMSG,
                 "Short read while reading PE executable header."},
                {"no PE signature", [e](std::string &b) { b[e + 2] = 'X'; }, -EBADMSG,
                 "File lacks PE executable header."},
                {"optional header of 1 byte", [e](std::string &b) { poke<uint16_t>(b, e + 20, 1); }, -EBADMSG,
                 "Optional header size too short for magic."},
                // NumberOfRvaAndSizes lies beyond the 60 bytes read: zero-filled, it cannot match.
                {"optional header under 96 bytes", [e](std::string &b) { poke<uint16_t>(b, e + 20, 60); }, -EBADMSG,
                 "Optional header size mismatch."},
                {"optional header cut off", [e](std::string &b) { b.resize(e + 24 + 100); }, -EBADMSG,
                 "Short read while reading PE executable optional header."},
                {"bad magic", [e](std::string &b) { poke<uint16_t>(b, e + 24, 0x10C); }, -EBADMSG,
                 "Optional header magic invalid."},
                {"15 directories in room for 16", [e](std::string &b) { poke<uint32_t>(b, e + 24 + 108, 15); },
                 -EBADMSG, "Optional header size mismatch."},
        };
        // 112 + 16 * 8 = 240. The mutations above use PE32+ offsets, such as 108 for the directory
        // count, and would hit other fields if the build produced another layout.
        ASSERT_EQ(peek<uint16_t>(good, e + 20), 240); // PE32+ with 16 directories
        for (const auto &c : cases) {
                std::string b = good;
                c.mutate(b);
                OwnedFd fd = open_bytes(b);
                // A nonzero start offset exposes both a read that advances the file position and
                // code that rewinds to 0.
                ASSERT_EQ(lseek(fd.get(), 7, SEEK_SET), 7);
                // These hold a marker value until written, so untouched() can tell that a failing
                // call left its output arguments alone.
                vxtest::Poisoned<DosFileHeader *, free> dos;
                vxtest::Poisoned<PeHeader *, free> pe;
                int r = 0;
                std::string log = vxtest::capture_log([&] { r = pe_load_headers(fd.get(), dos.put(), pe.put()); });
                EXPECT_EQ(r, c.r) << c.what;
                if (c.logged) {
                        EXPECT_LOGGED(log, c.logged) << c.what;
                }
                EXPECT_EQ(lseek(fd.get(), 0, SEEK_CUR), 7) << c.what; // positioned reads only
                // A failed load has no headers to inspect, so the accessor checks below run for
                // the unmodified image only.
                if (r < 0) {
                        EXPECT_TRUE(dos.untouched() && pe.untouched()) << c.what;
                        continue;
                }
                EXPECT_EQ(le32toh(dos.get()->ExeHeader), e);
                EXPECT_TRUE(pe_header_is_64bit(pe.get()));
                // With 16 directories, index 15 is the last valid one and 16 must give null
                // instead of a pointer past the header.
                EXPECT_EQ(pe_header_get_data_directory(pe.get(), 15) != nullptr, true);
                EXPECT_EQ(pe_header_get_data_directory(pe.get(), 16), nullptr);
        }
}

// Our section table against llvm-readobj's, and the kind of each image.
TEST(PeImage, SectionsAndKinds) {
        const Images &im = images();
        // Only the native column depends on the machine the test is built for, hence one set of
        // rows per architecture. The UKI and addon columns stay the same throughout, so kind
        // detection must work on foreign images too.
        struct {
                std::string path;
                bool is_64bit, native, uki, addon;
        } const cases[] = {
#if defined(__x86_64__)
                {im.x86_64, true, true, false, false},
                {im.aarch64, true, false, false, false},
                {im.uki, true, true, true, false},
                {im.addon, true, false, false, true},
#elif defined(__aarch64__)
                {im.x86_64, true, false, false, false},
                {im.aarch64, true, true, false, false},
                {im.uki, true, false, true, false},
                {im.addon, true, true, false, true},
#else
                {im.x86_64, true, false, false, false},
                {im.aarch64, true, false, false, false},
                {im.uki, true, false, true, false},
                {im.addon, true, false, false, true},
#endif
                {im.i686, false, false, false, false},
                {im.names, true, false, false, false}, // .linuxX is no .linux
        };
        for (const auto &c : cases) {
                OwnedFd fd = open_file(c.path);
                Loaded l = load(fd.get());
                // Fatal, because the checks below dereference the header.
                ASSERT_TRUE(l.pe) << c.path;
                EXPECT_EQ(pe_header_is_64bit(l.pe.get()), c.is_64bit) << c.path;
                // The names row sits outside the architecture branches and its native value is
                // only a filler: the image is x86_64, so the true answer varies with the build
                // machine.
                if (c.path != im.names) {
                        EXPECT_EQ(pe_is_native(l.pe.get()), c.native) << c.path;
                }
                EXPECT_EQ(pe_is_uki(l.pe.get(), l.sections.get()), c.uki) << c.path;
                EXPECT_EQ(pe_is_addon(l.pe.get(), l.sections.get()), c.addon) << c.path;

                std::string listing;
                for (size_t i = 0; i < le16toh(l.pe->pe.NumberOfSections); i++) {
                        const PeSectionHeader &s = l.sections.get()[i];
                        char hex[64];
                        // The format copies the peer's notation, with sizes in memory and file
                        // offsets in hex but raw sizes in decimal. A VirtualSize of 5, raw size of
                        // 512 and offset of 0xA00 become "5 512 0xA00", and the prefix "0x" is
                        // added when the line is joined.
                        snprintf(hex, sizeof hex, "%X %u 0x%X\n", le32toh(s.VirtualSize), le32toh(s.SizeOfRawData),
                                 le32toh(s.PointerToRawData));
                        // strnlen stops at 8 because a name that fills the field has no NUL;
                        // reading it as a C string would run into VirtualSize.
                        listing += std::string(reinterpret_cast<const char *>(s.Name),
                                               strnlen(reinterpret_cast<const char *>(s.Name), 8)) +
                                   " 0x" + hex;
                }
                // awk remembers name, virtual size and raw size as they go by and prints a line at
                // PointerToRawData, which comes after them for each section. The whole listing is
                // compared as one string, so section order counts as well.
                std::string peer = run_command("llvm-readobj --sections " + c.path +
                                               " | awk '/Name:/ {n=$2} /VirtualSize:/ {v=$2} /RawDataSize:/ {s=$2}"
                                               " /PointerToRawData:/ {print n, v, s, $2}'");
                EXPECT_EQ(listing, peer) << c.path;
        }

        // Section names match whole 8-byte fields only.
        OwnedFd fd = open_file(im.names);
        Loaded l = load(fd.get());
        size_t n = le16toh(l.pe->pe.NumberOfSections);
        // ".abcdefgh" has nine characters and agrees with the stored name in the first eight, so a
        // lookup that truncates its argument would wrongly find it. The empty name must find
        // nothing.
        struct {
                const char *name;
                bool found;
        } const names[] = {
                {".linux", false},    {".linuxX", true},  {".linuxXY", false}, {".abcdefg", true},
                {".abcdefgh", false}, {".abcdef", false}, {".osrel", true},    {"", false},
        };
        for (const auto &c : names) {
                const PeSectionHeader *s = pe_section_table_find(l.sections.get(), n, c.name);
                EXPECT_EQ(s != nullptr, c.found) << c.name;
                if (s) {
                        EXPECT_EQ(strncmp(reinterpret_cast<const char *>(s->Name), c.name, 8), 0);
                }
        }
        // The header variant takes the section count from the PE header, and must return the very
        // same table entry as the lookup with an explicit count.
        EXPECT_EQ(pe_header_find_section(l.pe.get(), l.sections.get(), ".linuxX"),
                  pe_section_table_find(l.sections.get(), n, ".linuxX"));
}

TEST(PeReadSectionData, TextSizesAndZeroFill) {
        const std::string good = read(images().uki);
        size_t osrel = section_header_at(good, ".osrel");
        // Within a section header, VirtualSize is at +8, SizeOfRawData at +16 and PointerToRawData
        // at +20; the mutations below use all three.
        uint32_t raw = peek<uint32_t>(good, osrel + 16);
        const std::string text = "ID=vexmora\nVERSION_ID=1\n";
        // want_size selects the mode: without a size pointer the data must be text, so a NUL
        // followed by more text is refused while trailing NULs pass. The text is 24 bytes, so a
        // maximum of 23 gives -E2BIG and 24 succeeds. Moving the raw data to 4 bytes before the
        // end of the file leaves too little to read, hence -EIO.
        struct {
                const char *what;
                std::function<void(std::string &)> mutate;
                bool want_size;
                size_t max;
                int r;
                std::string data;
        } const cases[] = {
                {"text", [](std::string &) {}, false, SIZE_MAX, 0, text},
                {"text with trailing NULs", [&](std::string &b) { poke<uint32_t>(b, osrel + 8, text.size() + 9); },
                 false, SIZE_MAX, 0, text + std::string(9, '\0')},
                {"text, NUL, text", [&](std::string &b) { b[peek<uint32_t>(b, osrel + 20) + 3] = '\0'; }, false,
                 SIZE_MAX, -EBADMSG, ""},
                {"binary with its size", [&](std::string &b) { b[peek<uint32_t>(b, osrel + 20) + 3] = '\0'; }, true,
                 SIZE_MAX, 0, text.substr(0, 3) + std::string(1, '\0') + text.substr(4)},
                {"above the maximum", [](std::string &) {}, false, text.size() - 1, -E2BIG, ""},
                {"at the maximum", [](std::string &) {}, false, text.size(), 0, text},
                // In memory the section is zero past its raw data, whatever the file holds there.
                {"larger in memory than in the file", [&](std::string &b) { poke<uint32_t>(b, osrel + 8, raw + 100); },
                 true, SIZE_MAX, 0, text + std::string(raw + 100 - text.size(), '\0')},
                {"raw data past the end of the file",
                 [&](std::string &b) { poke<uint32_t>(b, osrel + 20, b.size() - 4); }, true, SIZE_MAX, -EIO, ""},
        };
        for (const auto &c : cases) {
                std::string b = good;
                c.mutate(b);
                OwnedFd fd = open_bytes(b);
                Loaded l = load(fd.get());
                vxtest::Poisoned<void *, free> data;
                vxtest::Poisoned<size_t> size;
                int r = pe_read_section_data_by_name(fd.get(), l.pe.get(), l.sections.get(), ".osrel", c.max,
                                                     data.put(), c.want_size ? size.put() : nullptr);
                EXPECT_EQ(r, c.r) << c.what;
                if (r < 0) {
                        EXPECT_TRUE(data.untouched() && size.untouched()) << c.what;
                        continue;
                }
                const char *p = static_cast<const char *>(data.get());
                // The buffer carries one NUL beyond the section's data, even when the caller asks
                // for the size and the data is binary.
                EXPECT_EQ(p[c.data.size()], '\0') << c.what;
                // Building the string with an explicit length keeps embedded and trailing NULs in
                // the comparison.
                EXPECT_EQ(std::string(p, c.data.size()), c.data) << c.what;
                if (c.want_size) {
                        EXPECT_EQ(size.get(), c.data.size()) << c.what;
                }
        }

        OwnedFd fd = open_file(images().uki);
        Loaded l = load(fd.get());
        // A missing section is reported as -ENXIO even when both output pointers are null.
        EXPECT_EQ(pe_read_section_data_by_name(fd.get(), l.pe.get(), l.sections.get(), ".splash", SIZE_MAX, nullptr,
                                               nullptr),
                  -ENXIO);
}

// What osslsigncode prints after label, lower-case: a checksum or a digest.
std::string osslsigncode_value(const std::string &path, const std::string &label) {
        int status;
        std::string out =
                run_command("osslsigncode verify -in " + path + " -CAfile " + images().cert + " 2>&1", &status);
        // The first match wins, and "PE checksum" is also a part of "Calculated PE checksum", so
        // callers must give the longer label when they want the calculated value.
        size_t at = out.find(label);
        if (at == std::string::npos)
                throw std::runtime_error("osslsigncode printed no " + label + ": " + out);
        std::string v;
        // Starts after the first colon behind the label and keeps only hex digits up to the end of
        // the line, so padding disappears: " : 0001A2B3" becomes "0001a2b3", the form
        // our_checksum() produces.
        for (size_t i = out.find(':', at) + 1; i < out.size() && out[i] != '\n'; i++)
                if (isxdigit(static_cast<unsigned char>(out[i])))
                        v += static_cast<char>(tolower(out[i]));
        return v;
}

std::string our_checksum(const std::string &path) {
        OwnedFd fd = open_file(path);
        uint32_t sum = 0;
        EXPECT_EQ(pe_checksum(fd.get(), &sum), 0) << path;
        // Eight digits and the NUL. Zero padding is needed because the values are compared as
        // strings.
        char hex[9];
        snprintf(hex, sizeof hex, "%08x", sum);
        return hex;
}

std::string our_hash(const std::string &path, const EVP_MD *md) {
        OwnedFd fd = open_file(path);
        void *hash = nullptr;
        size_t size = 0;
        EXPECT_EQ(pe_hash(fd.get(), md, &hash, &size), 0) << path;
        // Takes over the buffer that pe_hash() allocated. If the call failed, hash is still null
        // and the function returns an empty string after the recorded failure.
        Owned<void, free> owner{hash};
        return hash ? vxtest::to_hex({static_cast<const uint8_t *>(hash), size}) : "";
}

TEST(PeDigests, MatchOsslsigncodeBeforeAndAfterSigning) {
        const Images &im = images();
        const vxtest::TempDir &d = im.dir;
        // Data after the sections that is no signature: an unsigned image hashes it, padded to 8 bytes.
        std::string trailing = d.file("trailing.efi", read(im.uki) + "tail!");
        // i686 covers PE32, whose optional header places the directories at other offsets than
        // PE32+.
        for (const std::string &unsigned_path : {im.uki, im.addon, im.i686, trailing})
                for (const char *alg : {"sha256", "sha512"}) {
                        const EVP_MD *md = EVP_get_digestbyname(alg);
                        std::string ours = our_hash(unsigned_path, md);
                        std::string by_ossl = unsigned_path + "." + alg + ".ossl";
                        run_command("osslsigncode sign -h " + std::string(alg) + " -key " + im.key + " -certs " +
                                    im.cert + " -in " + unsigned_path + " -out " + by_ossl + " 2>&1");
                        EXPECT_EQ(ours, osslsigncode_value(by_ossl, "Calculated message digest")) << unsigned_path;
                        // Signing fills in the certificate table entry and appends the table, and
                        // may change the checksum field. The Authenticode digest leaves these out,
                        // so it must be equal before and after.
                        EXPECT_EQ(ours, our_hash(by_ossl, md)) << unsigned_path;
                        EXPECT_EQ(our_checksum(by_ossl), osslsigncode_value(by_ossl, "PE checksum")) << by_ossl;
                }

        for (const std::string &unsigned_path : {im.uki, im.addon}) {
                // For an unsigned image the comparison uses the value osslsigncode computes, not
                // whatever the header's checksum field holds.
                EXPECT_EQ(our_checksum(unsigned_path), osslsigncode_value(unsigned_path, "Calculated PE checksum"));
                std::string by_sb = unsigned_path + ".sb";
                run_command("sbsign --key " + im.key + " --cert " + im.cert + " --output " + by_sb + " " +
                            unsigned_path + " 2>&1");
                std::string ours = our_hash(by_sb, EVP_sha256());
                EXPECT_EQ(ours, osslsigncode_value(by_sb, "Calculated message digest")) << by_sb;
                EXPECT_EQ(ours, our_hash(unsigned_path, EVP_sha256())) << by_sb;
        }
}

TEST(PeDigests, RefusedImages) {
        const std::string good = read(images().uki);
        size_t e = lfanew(good);
        // Each image goes to both functions, and only one of them refuses it. The checksum does
        // not interpret the tables that the digest depends on, so it accepts the first four. The
        // odd length is the reverse: the digest pads the tail, while the checksum adds 16-bit
        // words and is left with half a word.
        struct {
                const char *what;
                std::function<void(std::string &)> mutate;
                int hash_r, checksum_r;
                const char *logged;
        } const cases[] = {
                // Four directories need 144 bytes of optional header; the section table moves with it.
                {"no certificate table entry",
                 [e](std::string &b) {
                         // Count and header size change together, or the header loader would
                         // already refuse the mismatch. Four directories are indexes 0 to 3, and
                         // the certificate table is index 4.
                         poke<uint32_t>(b, e + 24 + 108, 4);
                         poke<uint16_t>(b, e + 20, 112 + 4 * 8);
                 },
                 -EBADMSG, 0, "File lacks certificate table."},
                {"SizeOfHeaders before the certificate entry",
                 [e](std::string &b) { poke<uint32_t>(b, e + 24 + 60, e + 170); }, -EBADMSG, 0,
                 "SizeOfHeaders too short."},
                {"a certificate table larger than what follows the sections",
                 [e](std::string &b) {
                         // Sixteen bytes follow the sections but the entry's size field, 4 bytes
                         // into it, claims 17: one byte too many.
                         b += "0123456789abcdef";
                         poke<uint32_t>(b, e + 24 + 112 + 4 * 8 + 4, 17);
                 },
                 -EBADMSG, 0, "No space for certificate table, refusing."},
                {"a section beyond the end of the file",
                 [](std::string &b) { poke<uint32_t>(b, section_header_at(b, ".linux") + 20, b.size()); }, -EBADMSG, 0,
                 "Short read while hashing."},
                {"odd length", [](std::string &b) { b += "x"; }, 0, -EIO, "Short read from PE file"},
        };
        for (const auto &c : cases) {
                std::string b = good;
                c.mutate(b);
                OwnedFd fd = open_bytes(b);
                vxtest::Poisoned<void *, free> hash;
                vxtest::Poisoned<size_t> size;
                int r = 0;
                uint32_t sum;
                // Both calls share one capture because the expected message may come from either
                // of them.
                std::string log = vxtest::capture_log([&] {
                        r = pe_hash(fd.get(), EVP_sha256(), hash.put(), size.put());
                        EXPECT_EQ(pe_checksum(fd.get(), &sum), c.checksum_r) << c.what;
                });
                EXPECT_EQ(r, c.hash_r) << c.what;
                EXPECT_LOGGED(log, c.logged) << c.what;
                if (r < 0) {
                        EXPECT_TRUE(hash.untouched() && size.untouched()) << c.what;
                }
        }

        // A pipe is no image file.
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // The write end stays open, so a read from the empty pipe would block instead of reporting
        // end of file; the descriptor type has to be refused before reading.
        OwnedFd rd{p[0]}, wr{p[1]};
        void *hash;
        size_t size;
        EXPECT_EQ(pe_hash(rd.get(), EVP_sha256(), &hash, &size), -EBADFD);
}

// Each section as llvm-objcopy cuts it out and llvm-readobj shows its bytes, laid out to VirtualSize.
std::vector<uint8_t> section_by_peer(const std::string &path, const char *name, uint32_t virtual_size) {
        std::string cut = path + ".cut";
        run_command(std::string("llvm-objcopy --only-section=") + name + " " + path + " " + cut + " 2>&1");
        // "      0010: 4F4E5F49 443D310A      |ON_ID=1.|" lines between "SectionData (" and "    )".
        std::string dump =
                run_command("llvm-readobj --sections --section-data " + cut +
                            " | sed -n '/SectionData (/,/^    )/{/: /p}' | sed -e 's/^[^:]*://' -e 's/|.*//'");
        std::vector<uint8_t> bytes;
        std::string digits;
        // sed has already removed the offset before the colon and the ASCII column after the bar;
        // both can contain hex digits that would otherwise be taken for data.
        for (char c : dump)
                if (isxdigit(static_cast<unsigned char>(c)))
                        digits += c;
        for (size_t i = 0; i + 1 < digits.size(); i += 2)
                bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
        // Works in both directions: it cuts off file padding when the raw data is longer than
        // VirtualSize, and adds zeroes when it is shorter.
        bytes.resize(virtual_size, 0);
        return bytes;
}

TEST(UkiHash, MatchesOpensslOverEachSection) {
        std::string b = read(images().uki);
        // Larger in memory than in the file: the digest covers the zeroes.
        size_t cmdline = section_header_at(b, ".cmdline");
        // The size in memory becomes the raw size plus 700, so at least the last 700 bytes hashed
        // exist in no part of the file.
        poke<uint32_t>(b, cmdline + 8, peek<uint32_t>(b, cmdline + 16) + 700);
        std::string path = images().dir.file("uki-grown.efi", b);

        OwnedFd fd = open_file(path);
        void *hashes[_UNIFIED_SECTION_MAX];
        size_t size = 0;
        ASSERT_EQ(uki_hash(fd.get(), EVP_sha256(), hashes, &size), 0);
        EXPECT_EQ(size, 32u);
        for (size_t i = 0; i < _UNIFIED_SECTION_MAX; i++) {
                // Takes ownership before any check, so each digest is freed at the end of its
                // iteration. The array keeps the stale pointers afterwards.
                Owned<void, free> h{hashes[i]};
                const char *name = unified_sections[i];
                // Sections absent from the image must yield a null entry, not the digest of empty
                // data.
                if (!IN_SET(i, UNIFIED_SECTION_LINUX, UNIFIED_SECTION_OSREL, UNIFIED_SECTION_CMDLINE)) {
                        EXPECT_EQ(h.get(), nullptr) << name;
                        continue;
                }
                ASSERT_NE(h.get(), nullptr) << name;
                // Read from the modified bytes, so .cmdline is compared at its grown size.
                uint32_t virtual_size = peek<uint32_t>(b, section_header_at(b, name) + 8);
                EXPECT_EQ(vxtest::to_hex({static_cast<const uint8_t *>(h.get()), size}),
                          vxtest::openssl_dgst("-sha256", section_by_peer(path, name, virtual_size)))
                        << name;
        }
        // The name table has a terminating null after its _UNIFIED_SECTION_MAX entries, so it can
        // also be walked as a null-terminated list.
        EXPECT_EQ(unified_sections[_UNIFIED_SECTION_MAX], nullptr);
        EXPECT_STREQ(unified_sections[UNIFIED_SECTION_HWIDS], ".hwids");

        // A second .linux: the .rdata section renamed.
        memcpy(b.data() + section_header_at(b, ".rdata"), ".linux\0\0", 8);
        OwnedFd dup = open_bytes(b);
        vxtest::Poisoned<size_t> dup_size;
        int r = 0;
        // hashes is passed again only as an output argument. Its old entries were freed in the
        // loop above, so nothing may read or free them after this failing call.
        std::string log = vxtest::capture_log([&] { r = uki_hash(dup.get(), EVP_sha256(), hashes, dup_size.put()); });
        EXPECT_EQ(r, -EBADMSG);
        EXPECT_LOGGED(log, "Duplicate section");
        EXPECT_TRUE(dup_size.untouched());
}

} // namespace
