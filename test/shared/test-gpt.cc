// Tests of the GPT partition type table and designators, checked against sfdisk's list of types and
// against GPT headers sfdisk writes to image files and 4096-byte-sector loop devices.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "architecture.h"
#include "gpt.h"
#include "loop-image.h"
#include "missing-peer.h"
#include "poisoned.h"
#include "sandbox.h"
#include "string-util.h"
#include "temp-dir.h"

using vxtest::Poisoned;

namespace {

std::string uuid_text(vx_id128_t id) {
        // The text is copied into the returned std::string, so nothing refers to this buffer after
        // the return.
        char buf[VX_ID128_UUID_STRING_MAX];
        return vx_id128_to_uuid_string(id, buf);
}

vx_id128_t uuid_of(const char *text) {
        vx_id128_t id;
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one, hence EXPECT. The input may be the dashed form or 32 plain hex digits; the tests
        // below use both.
        EXPECT_EQ(vx_id128_from_string(text, &id), 0) << text;
        return id;
}

std::string lower(std::string s) {
        // tolower is undefined for negative values other than EOF, so each char goes through
        // unsigned char first. The lowering matters because the UUIDs from sfdisk are later
        // compared as text with those of uuid_text.
        for (char &c : s)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return s;
}

// Scans up to the row with a NULL name that ends the table and returns a pointer into the table,
// or NULL if no row has the name. Callers assert on the result before they use it. Matching by
// name gives the named row itself, whereas gpt_partition_type_from_string gives the first row with
// the same UUID.
const GptPartitionType *row_named(const std::string &name) {
        for (const GptPartitionType *t = gpt_partition_type_table; t->name; t++)
                if (name == t->name)
                        return t;
        return nullptr;
}

TEST(Gpt, InterfaceIsExported) {
        // dlsym searches the dynamic symbols of the running process, so a name that the compiler
        // and linker accept but that is not exported is still reported here.
        for (const char *name : {"gpt_partition_type_table",
                                 "partition_designator_to_string",
                                 "partition_designator_from_string",
                                 "partition_designator_is_versioned",
                                 "partition_verity_of",
                                 "partition_verity_sig_of",
                                 "partition_verity_to_data",
                                 "partition_verity_sig_to_data",
                                 "gpt_partition_type_from_uuid",
                                 "gpt_partition_type_uuid_to_string",
                                 "gpt_partition_type_uuid_to_string_harder",
                                 "gpt_partition_type_uuid_to_arch",
                                 "gpt_partition_type_from_string",
                                 "gpt_partition_type_override_architecture",
                                 "gpt_partition_type_mountpoint_nulstr",
                                 "gpt_partition_type_knows_read_only",
                                 "gpt_partition_type_knows_growfs",
                                 "gpt_partition_type_knows_no_auto",
                                 "gpt_partition_type_has_filesystem",
                                 "gpt_partition_label_valid",
                                 "gpt_header_has_signature"})
                EXPECT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
}

// sfdisk's names for the architectures and roles it lists.
const std::map<std::string, Architecture> sfdisk_archs = {
        {"Alpha", ARCHITECTURE_ALPHA},
        {"ARC", ARCHITECTURE_ARC},
        {"ARM", ARCHITECTURE_ARM},
        {"ARM-64", ARCHITECTURE_ARM64},
        {"IA-64", ARCHITECTURE_IA64},
        {"LoongArch-64", ARCHITECTURE_LOONGARCH64},
        {"MIPS-32 LE", ARCHITECTURE_MIPS_LE},
        {"MIPS-64 LE", ARCHITECTURE_MIPS64_LE},
        {"PPC", ARCHITECTURE_PPC},
        {"PPC64", ARCHITECTURE_PPC64},
        {"PPC64LE", ARCHITECTURE_PPC64_LE},
        {"RISC-V-32", ARCHITECTURE_RISCV32},
        {"RISC-V-64", ARCHITECTURE_RISCV64},
        {"S390", ARCHITECTURE_S390},
        {"S390X", ARCHITECTURE_S390X},
        {"TILE-Gx", ARCHITECTURE_TILEGX},
        {"x86", ARCHITECTURE_X86},
        {"x86-64", ARCHITECTURE_X86_64},
};
// The keys are the part of an sfdisk name before " (", and the architecture in the parentheses is
// looked up in sfdisk_archs. "Linux root (x86-64)" thus yields PARTITION_ROOT and
// ARCHITECTURE_X86_64.
const std::map<std::string, PartitionDesignator> sfdisk_roles = {
        {"Linux root", PARTITION_ROOT},
        {"Linux /usr", PARTITION_USR},
        {"Linux root verity", PARTITION_ROOT_VERITY},
        {"Linux /usr verity", PARTITION_USR_VERITY},
        {"Linux root verity sign.", PARTITION_ROOT_VERITY_SIG},
        {"Linux /usr verity sign.", PARTITION_USR_VERITY_SIG},
};
// These types have no architecture, so sfdisk's whole name is the key and the value is the name
// expected of our row.
const std::map<std::string, std::string> sfdisk_plain = {
        {"EFI System", "esp"},           {"Linux extended boot", "xbootldr"}, {"Linux swap", "swap"},
        {"Linux home", "home"},          {"Linux server data", "srv"},        {"Linux variable data", "var"},
        {"Linux temporary data", "tmp"}, {"Linux user's home", "user-home"},  {"Linux filesystem", "linux-generic"},
};

// Every UUID sfdisk knows for one of our types is in the table with the same role and architecture; the
// ones it lacks are those of the architectures it does not list.
TEST(GptPartitionTypeTable, AgreesWithSfdisk) {
        int status = 0;
        std::string out = vxtest::run_command("sfdisk --label gpt --list-types 2>/dev/null", &status);
        if (status != 0 || out.empty())
                VX_SKIP_MISSING_PEER() << "sfdisk is not installed";

        // Holds the UUIDs whose row was compared. It decides below which rows of the table sfdisk
        // could not confirm.
        std::set<std::string> checked;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
                // A type line has a 36-character UUID, a separator from column 36 and the name
                // from column 38. Headings and blank lines lack this shape. The length test comes
                // first, which keeps line[36] and substr(38) within the string.
                if (line.size() < 38 || line[36] != ' ')
                        continue;
                std::string uuid = lower(line.substr(0, 36)), name = line.substr(38);
                size_t lp = name.find(" (");
                const GptPartitionType t = gpt_partition_type_from_uuid(uuid_of(uuid.c_str()));
                // Plain names are tried first and finish the line, so what follows only deals with
                // names that carry an architecture.
                if (auto plain = sfdisk_plain.find(name); plain != sfdisk_plain.end()) {
                        EXPECT_STREQ(t.name, plain->second.c_str()) << uuid;
                        checked.insert(uuid);
                        continue;
                }
                // A name without " (" is skipped before back() is called, so back() never sees an
                // empty string.
                if (lp == std::string::npos || name.back() != ')')
                        continue;
                auto role = sfdisk_roles.find(name.substr(0, lp));
                // The length leaves out the two characters " (" and the closing ")". For "Linux
                // root (x86-64)", lp is 10 and the size is 19, so 19 - 10 - 3 = 6 characters from
                // position 12 give "x86-64".
                auto arch = sfdisk_archs.find(name.substr(lp + 2, name.size() - lp - 3));
                // sfdisk also lists types outside the two maps. They are passed over without a
                // failure, so it is the count below that notices a name that no longer matches.
                if (role == sfdisk_roles.end() || arch == sfdisk_archs.end())
                        continue;
                EXPECT_EQ(t.designator, role->second) << uuid << " " << name;
                EXPECT_EQ(t.arch, arch->second) << uuid << " " << name;
                checked.insert(uuid);
        }
        // 9 plain types plus 6 roles for each of 18 architectures make 9 + 108 = 117. An entry
        // added to one of the maps changes this number.
        EXPECT_EQ(checked.size(), 117u);

        // The set counts distinct UUIDs, because several rows can share one.
        std::set<std::string> ours, unchecked_archs;
        for (const GptPartitionType *t = gpt_partition_type_table; t->name; t++) {
                std::string u = uuid_text(t->uuid);
                ours.insert(u);
                if (!checked.contains(u))
                        unchecked_archs.insert(architecture_to_string(t->arch));
        }
        // The 117 confirmed UUIDs plus 6 roles for each of the 3 architectures named below give
        // 135.
        EXPECT_EQ(ours.size(), 135u);
        EXPECT_EQ(unchecked_archs, (std::set<std::string>{"mips", "mips64", "parisc"}));
}

TEST(GptPartitionTypeTable, LayoutAndNativeRows) {
        size_t n = 0;
        // The row with the NULL name ends the table and is not counted. n is then its index, which
        // the null UUID check uses.
        while (gpt_partition_type_table[n].name)
                n++;
        // This counts rows, not UUIDs. It exceeds the 135 distinct UUIDs because aliases and the
        // native and secondary rows repeat the UUID of another row.
        EXPECT_EQ(n, 231u);
        EXPECT_TRUE(vx_id128_is_null(gpt_partition_type_table[n].uuid));

        // The native and secondary rows carry the build's own pair, with the UUIDs of its rows.
        std::string native = architecture_to_string(NATIVE_ARCHITECTURE),
                    secondary = architecture_to_string(SECONDARY_ARCHITECTURE);
        // The names are put together at run time, so the same pairs hold for whichever
        // architectures the build has. On x86-64 the first pair is "root" and "root-x86-64".
        const struct {
                std::string generic, specific;
                Architecture arch;
        } pairs[] = {
                {"root", "root-" + native, NATIVE_ARCHITECTURE},
                {"usr-verity-sig", "usr-" + native + "-verity-sig", NATIVE_ARCHITECTURE},
                {"root-secondary", "root-" + secondary, SECONDARY_ARCHITECTURE},
                {"usr-secondary-verity", "usr-" + secondary + "-verity", SECONDARY_ARCHITECTURE},
        };
        for (const auto &p : pairs) {
                const GptPartitionType *g = row_named(p.generic), *s = row_named(p.specific);
                // Stops before the pointers are used if the table lacks either name.
                ASSERT_TRUE(g && s) << p.generic;
                EXPECT_EQ(g->arch, p.arch) << p.generic;
                EXPECT_TRUE(vx_id128_equal(g->uuid, s->uuid)) << p.generic << " vs " << p.specific;
                EXPECT_EQ(g->designator, s->designator) << p.generic;
        }
}

TEST(GptPartitionType, LookupsByNameAndUuid) {
        // A generic name resolves to the first row of its UUID: the architecture's own.
        Poisoned<GptPartitionType> t;
        ASSERT_EQ(gpt_partition_type_from_string("root", t.put()), 0);
        EXPECT_EQ(std::string(t.get().name), std::string("root-") + architecture_to_string(NATIVE_ARCHITECTURE));
        EXPECT_EQ(t.get().designator, PARTITION_ROOT);

        // An unknown name must leave the output as it was; untouched() reports whether anything
        // was written to it.
        Poisoned<GptPartitionType> failed;
        ASSERT_EQ(gpt_partition_type_from_string("aarch64", failed.put()), -EINVAL);
        EXPECT_TRUE(failed.untouched());
        // Names are case-sensitive, and the output pointer may be NULL when the caller only wants
        // to know whether the text is valid.
        EXPECT_EQ(gpt_partition_type_from_string("ROOT", nullptr), -EINVAL);

        // Clears the result of the first lookup, so the values checked next must come from this
        // call.
        t.reset();
        // Text that is a UUID is accepted in place of a name. The generic Linux type has a row and
        // a name but neither an architecture nor a designator, so those two come back as invalid.
        ASSERT_EQ(gpt_partition_type_from_string("0fc63daf-8483-4772-8e79-3d69d8477de4", t.put()), 0);
        EXPECT_STREQ(t.get().name, "linux-generic");
        EXPECT_EQ(t.get().arch, _ARCHITECTURE_INVALID);
        EXPECT_EQ(t.get().designator, _PARTITION_DESIGNATOR_INVALID);

        // An alias name gives the first row of the same UUID.
        ASSERT_EQ(gpt_partition_type_from_string("usr-amd64-verity", t.put()), 0);
        EXPECT_STREQ(t.get().name, "usr-x86-64-verity");

        vx_id128_t arm64_root = uuid_of("b921b045-1df0-41c3-af44-4c6f280d3fae");
        EXPECT_STREQ(gpt_partition_type_uuid_to_string(arm64_root), "root-arm64");
        EXPECT_EQ(gpt_partition_type_uuid_to_arch(arm64_root), ARCHITECTURE_ARM64);

        vx_id128_t unknown = uuid_of("00112233445566778899aabbccddeeff");
        // A lookup by UUID has no error return. For an unknown type it hands back an entry that
        // keeps the UUID asked for, with a NULL name and invalid architecture and designator, so a
        // caller must test the name to tell the two apart.
        GptPartitionType u = gpt_partition_type_from_uuid(unknown);
        EXPECT_TRUE(vx_id128_equal(u.uuid, unknown));
        EXPECT_EQ(u.name, nullptr);
        EXPECT_EQ(u.arch, _ARCHITECTURE_INVALID);
        EXPECT_EQ(u.designator, _PARTITION_DESIGNATOR_INVALID);
        EXPECT_EQ(gpt_partition_type_uuid_to_string(unknown), nullptr);
        EXPECT_EQ(gpt_partition_type_uuid_to_arch(unknown), _ARCHITECTURE_INVALID);
        char buf[VX_ID128_UUID_STRING_MAX];
        // Where the plain variant returns NULL, this one formats the UUID into the caller's
        // buffer. A known type still gives its name, as the next check shows.
        EXPECT_STREQ(gpt_partition_type_uuid_to_string_harder(unknown, buf), "00112233-4455-6677-8899-aabbccddeeff");
        EXPECT_STREQ(gpt_partition_type_uuid_to_string_harder(arm64_root, buf), "root-arm64");
}

// The role stays and only the architecture changes: root-x86-64 with ARM becomes root-arm, and a
// verity signature type stays one. If no row fits the combination, the type passed in comes back
// unchanged instead of an error.
TEST(GptPartitionType, OverrideArchitecture) {
        const struct {
                const char *from;
                Architecture arch;
                const char *to;
        } cases[] = {
                {"root-x86-64", ARCHITECTURE_ARM, "root-arm"},
                {"usr-x86-64-verity-sig", ARCHITECTURE_ARM64, "usr-arm64-verity-sig"},
                {"root-x86-64", ARCHITECTURE_SPARC, "root-x86-64"}, // no sparc rows: unchanged
                {"home", ARCHITECTURE_ARM, "home"},                 // no per-architecture home
        };
        for (const auto &c : cases) {
                const GptPartitionType *from = row_named(c.from);
                ASSERT_TRUE(from) << c.from;
                EXPECT_STREQ(gpt_partition_type_override_architecture(*from, c.arch).name, c.to) << c.from;
        }
}

TEST(PartitionDesignator, NamesAndRelations) {
        // Designators are numbered from 0 without gaps, and each must survive the trip to its name
        // and back. A new one without a name fails here.
        for (int d = 0; d < _PARTITION_DESIGNATOR_MAX; d++) {
                PartitionDesignator pd = static_cast<PartitionDesignator>(d);
                EXPECT_EQ(partition_designator_from_string(partition_designator_to_string(pd)), pd);
        }
        // The maximum is a count and not a designator, so it has no name.
        EXPECT_EQ(partition_designator_to_string(_PARTITION_DESIGNATOR_MAX), nullptr);
        EXPECT_EQ(partition_designator_from_string("ROOT"), _PARTITION_DESIGNATOR_INVALID);
        // The invalid designator is an accepted argument and simply counts as not versioned.
        EXPECT_FALSE(partition_designator_is_versioned(_PARTITION_DESIGNATOR_INVALID));
        EXPECT_TRUE(partition_designator_is_versioned(PARTITION_USR_VERITY_SIG));
        EXPECT_FALSE(partition_designator_is_versioned(PARTITION_HOME));

        // Each row links a data partition with its verity and signature partitions, and the loop
        // follows the links in both directions.
        const struct {
                PartitionDesignator data, verity, sig;
        } pairs[] = {
                {PARTITION_ROOT, PARTITION_ROOT_VERITY, PARTITION_ROOT_VERITY_SIG},
                {PARTITION_USR, PARTITION_USR_VERITY, PARTITION_USR_VERITY_SIG},
        };
        for (const auto &p : pairs) {
                EXPECT_EQ(partition_verity_of(p.data), p.verity);
                EXPECT_EQ(partition_verity_sig_of(p.data), p.sig);
                EXPECT_EQ(partition_verity_to_data(p.verity), p.data);
                EXPECT_EQ(partition_verity_sig_to_data(p.sig), p.data);
                // The two reverse lookups are not interchangeable: a signature designator is no
                // verity designator, although both belong to the same data partition.
                EXPECT_EQ(partition_verity_to_data(p.sig), _PARTITION_DESIGNATOR_INVALID);
        }
        // A partition without verity has no partner, and a verity partition is not itself data
        // that could have a signature partner.
        EXPECT_EQ(partition_verity_of(PARTITION_HOME), _PARTITION_DESIGNATOR_INVALID);
        EXPECT_EQ(partition_verity_sig_of(PARTITION_ROOT_VERITY), _PARTITION_DESIGNATOR_INVALID);
}

TEST(GptPartitionType, DesignatorColumns) {
        const GptPartitionType *esp = row_named("esp"), *swap = row_named("swap"), *rv = row_named("root-verity"),
                               *generic = row_named("linux-generic");
        ASSERT_TRUE(esp && swap && rv && generic);

        // The result is a list of NUL-terminated strings closed by an empty one. "/efi" takes 5
        // bytes, so "/boot" starts at m + 5 and the closing empty string at m + 11.
        const char *m = gpt_partition_type_mountpoint_nulstr(*esp);
        ASSERT_TRUE(m);
        EXPECT_STREQ(m, "/efi");
        EXPECT_STREQ(m + strlen(m) + 1, "/boot");
        EXPECT_STREQ(m + strlen(m) + 1 + strlen("/boot") + 1, "");
        // A type without a mount point gives NULL and not an empty list, so callers must test the
        // pointer before walking it.
        EXPECT_EQ(gpt_partition_type_mountpoint_nulstr(*swap), nullptr);
        EXPECT_EQ(gpt_partition_type_mountpoint_nulstr(*generic), nullptr);

        // The flags are independent of each other: root-verity knows read-only but not growfs, and
        // swap knows no-auto although it has no filesystem. The generic type has no designator,
        // and both flags asked of it here are false.
        EXPECT_FALSE(gpt_partition_type_knows_read_only(*esp));
        EXPECT_TRUE(gpt_partition_type_knows_no_auto(*swap));
        EXPECT_FALSE(gpt_partition_type_has_filesystem(*swap));
        EXPECT_TRUE(gpt_partition_type_knows_read_only(*rv));
        EXPECT_FALSE(gpt_partition_type_knows_growfs(*rv));
        EXPECT_FALSE(gpt_partition_type_knows_no_auto(*generic));
        EXPECT_FALSE(gpt_partition_type_has_filesystem(*generic));
}

TEST(GptPartitionLabel, FitsInThirtySixUnits) {
        // 36 of these characters need 72 UTF-16 units and are too long, although their number
        // equals the limit. The first 18, cut at 18 * 4 = 72 bytes, need exactly 36 units and fit.
        std::string astral36;
        for (int i = 0; i < 36; i++)
                astral36 += "\xf0\x9f\x98\x80"; // U+1F600: two UTF-16 units
        const struct {
                std::string label;
                // An int, so that the comparison demands exactly 1 or 0 and a negative error would
                // not pass as true.
                int valid;
        } cases[] = {
                {"", 1},
                {std::string(36, 'a'), 1},
                {std::string(37, 'a'), 0},
                {astral36, 0},
                {astral36.substr(0, 18 * 4), 1},
                {std::string(36, '\xff'), 1}, // undecodable bytes count one unit each
        };
        for (const auto &c : cases)
                EXPECT_EQ(gpt_partition_label_valid(c.label.c_str()), c.valid) << c.label.size();
}

// Reads the primary header that sfdisk wrote for sector size `sector` and checks it and its mutations.
void check_header(int image_fd, unsigned sector) {
        uint8_t header[512];
        // The primary header is in LBA 1, so its byte offset equals the sector size. 512 bytes are
        // enough to hold the header fields for either sector size.
        ASSERT_EQ(pread(image_fd, header, sizeof header, sector), static_cast<ssize_t>(sizeof header));
        // The unmodified header has to be accepted first; otherwise the rejections below would
        // prove nothing about the changed fields.
        EXPECT_TRUE(gpt_header_has_signature(header)) << sector;

        // Each entry overwrites four bytes of a good header. Numbers are little-endian, so {0,
        // 0x10, 0, 0} is 0x1000 = 4096 and {1, 0x10, 0, 0} is 4097. Header sizes from 92 to 4096
        // are accepted, both ends included, whatever the sector size. The checksum is not
        // recomputed after a change, so the accepted size 4096 also shows that the function does
        // not verify it.
        const struct {
                const char *what;
                size_t offset;
                uint8_t bytes[4];
                bool valid;
        } mutations[] = {
                {"size 92", 12, {92, 0, 0, 0}, true},
                {"size 4096", 12, {0, 0x10, 0, 0}, true},
                {"size 91", 12, {91, 0, 0, 0}, false},
                {"size 4097", 12, {1, 0x10, 0, 0}, false},
                {"own LBA 2 (a backup header)", 24, {2, 0, 0, 0}, false},
                {"revision 2.0", 8, {0, 0, 2, 0}, false},
                {"signature", 0, {'E', 'F', 'I', 'X'}, false},
        };
        for (const auto &m : mutations) {
                uint8_t h[512];
                // Starts again from the header as read, so each case differs from it in one field
                // only.
                memcpy(h, header, sizeof h);
                memcpy(h + m.offset, m.bytes, sizeof m.bytes);
                EXPECT_EQ(gpt_header_has_signature(h), m.valid) << sector << ": " << m.what;
        }
        // Where sfdisk put no header (LBA 1 of the other sector size) there is none.
        uint8_t other[512];
        // With 512-byte sectors, offset 4096 falls in the partition entry array; with 4096-byte
        // sectors, offset 512 is still inside LBA 0. Neither place begins with a GPT signature.
        ASSERT_EQ(pread(image_fd, other, sizeof other, sector == 512 ? 4096 : 512), static_cast<ssize_t>(sizeof other));
        EXPECT_FALSE(gpt_header_has_signature(other)) << sector;
}

TEST(GptHeader, WrittenBySfdiskOnFileAnd4096ByteDevice) {
        vxtest::TempDir dir("test-gpt");
        vxtest::FsImage img;
        // The helper returns an empty string on success and otherwise the reason, which becomes
        // the skip message.
        std::string why = vxtest::make_partitioned_image(
                dir / "img", 8 << 20, "gpt", {{2048, 4096, "type=0fc63daf-8483-4772-8e79-3d69d8477de4"}}, img);
        if (!why.empty())
                VX_SKIP_MISSING_PEER() << why;
        // A fatal failure inside check_header only leaves that function. The wrapper makes it end
        // this test as well.
        ASSERT_NO_FATAL_FAILURE(check_header(img.image.get(), 512));

        // The second half needs a device because sfdisk takes the sector size from it. The image
        // starts out blank, so the header found later can only come from the sfdisk run below.
        vxtest::FsImage blank;
        ASSERT_EQ(vxtest::make_blank_image(dir / "blank", 8 << 20, blank), "");
        vxtest::run_in_sandbox({}, [&](vxtest::Sandbox &) {
                std::string node;
                OwnedFd loop;
                ASSERT_NO_FATAL_FAILURE(vxtest::attach_fs_image(blank, node, loop, 0, 4096));
                // The helper can return without a fatal failure and without a device; the
                // remaining steps are then left out.
                if (!loop)
                        return;
                // The numbers are in sectors of 4096 bytes: the partition starts at 256 * 4096 = 1
                // MiB and is 512 * 4096 = 2 MiB long, which fits in the 8 MiB image.
                vxtest::write_file("/tmp/script", "label: gpt\nstart=256, size=512, type=linux\n");
                int status = 0;
                std::string out = vxtest::run_command("sfdisk -q " + node + " </tmp/script 2>&1", &status);
                ASSERT_EQ(status, 0) << out;
                // sfdisk writes through the loop device, while check_header reads the backing
                // file. The sync pushes the device's cached blocks down to that file, without
                // which the read could still find the blank contents.
                ASSERT_EQ(fsync(loop.get()), 0);
                ASSERT_NO_FATAL_FAILURE(check_header(blank.image.get(), 4096));
        });
}

} // namespace
