// GPT partition types and the partition designators of operating-system images.
#include "gpt.h"

#include <string.h>

#include <span>

#include "alloc-util.h"
#include "log.h"
#include "string-table.h"
#include "string-util.h"
#include "unaligned.h"
#include "utf8.h"

#ifndef SECONDARY_ARCHITECTURE
#error "The partition type table needs a secondary architecture for this target"
#endif

namespace {

// Maps GPT partition type UUIDs to names, architectures and designators, and tells what applies to
// each designator. The UUIDs are written once per architecture in arch_uuids; macros expand them
// at build time into gpt_partition_type_table, where several names may share one UUID. Lookups
// scan that table from the top and take the first match, so the order of its rows decides which
// name and architecture a UUID gets. The row's designator then indexes designator_info for mount
// points and flags. Two checks at the end, of a label and of a raw header, don't use the tables.
// All tables are constants, so lookups need no set-up and no locking.
constexpr const char *const partition_designator_table[] = {
        [PARTITION_ROOT] = "root",
        [PARTITION_USR] = "usr",
        [PARTITION_HOME] = "home",
        [PARTITION_SRV] = "srv",
        [PARTITION_ESP] = "esp",
        [PARTITION_XBOOTLDR] = "xbootldr",
        [PARTITION_SWAP] = "swap",
        [PARTITION_ROOT_VERITY] = "root-verity",
        [PARTITION_USR_VERITY] = "usr-verity",
        [PARTITION_ROOT_VERITY_SIG] = "root-verity-sig",
        [PARTITION_USR_VERITY_SIG] = "usr-verity-sig",
        [PARTITION_TMP] = "tmp",
        [PARTITION_VAR] = "var",
};
// Stops the build when a designator is added at the end of the enum without a name here.
static_assert(ELEMENTSOF(partition_designator_table) == _PARTITION_DESIGNATOR_MAX);

// What holds for a designator as such, not the state of one partition on a disk. The
// gpt_partition_type_knows_*() and gpt_partition_type_has_filesystem() functions read it through
// info_of().
struct DesignatorInfo {
        // Each path carries its own "\0" and the literal adds one more, so the list ends in an
        // empty string. "/efi\0/boot\0" is thus read as "/efi", "/boot", end. Without the written
        // "\0" after the last path, a reader of the list would run past the end of the literal.
        const char *mountpoints; // NUL-separated, or NULL
        // The four flags are set by position in the rows below, so a change of their order here
        // must be made in each row too.
        bool read_only, growfs, no_auto, filesystem;
};

// The ESP is the one row with two candidate paths, and "/boot" is also the path of XBOOTLDR, so a
// path alone doesn't identify a designator. Swap, verity and signature partitions have no path and
// no file system.
constexpr DesignatorInfo designator_info[] = {
        [PARTITION_ROOT] = {"/\0", true, true, true, true},
        [PARTITION_USR] = {"/usr\0", true, true, true, true},
        [PARTITION_HOME] = {"/home\0", true, true, true, true},
        [PARTITION_SRV] = {"/srv\0", true, true, true, true},
        [PARTITION_ESP] = {"/efi\0/boot\0", false, false, false, true},
        [PARTITION_XBOOTLDR] = {"/boot\0", true, true, true, true},
        [PARTITION_SWAP] = {nullptr, false, false, true, false},
        [PARTITION_ROOT_VERITY] = {nullptr, true, false, true, false},
        [PARTITION_USR_VERITY] = {nullptr, true, false, true, false},
        [PARTITION_ROOT_VERITY_SIG] = {nullptr, false, false, false, false},
        [PARTITION_USR_VERITY_SIG] = {nullptr, false, false, false, false},
        [PARTITION_TMP] = {"/var/tmp\0", true, true, true, true},
        [PARTITION_VAR] = {"/var\0", true, true, true, true},
};
// info_of() checks its index against _PARTITION_DESIGNATOR_MAX, not against the array, so the two
// sizes must agree to keep the access in bounds.
static_assert(ELEMENTSOF(designator_info) == _PARTITION_DESIGNATOR_MAX);

// Returns the constant row of d, or NULL for a value outside the enum's range. Callers depend on
// the NULL: user-home, linux-generic and unknown UUIDs all come with
// _PARTITION_DESIGNATOR_INVALID.
const DesignatorInfo *info_of(PartitionDesignator d) {
        if (d < 0 || d >= _PARTITION_DESIGNATOR_MAX)
                return nullptr;
        return &designator_info[d];
}

// Takes lower case only, so "A" stops the build just as "g" does. Being consteval, it can't be
// reached with run-time text.
consteval uint8_t hex_value(char c) {
        if (c >= '0' && c <= '9')
                return static_cast<uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f')
                return static_cast<uint8_t>(c - 'a' + 10);
        __builtin_unreachable(); // a typo in the table stops the build
}

// The UUID text "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, in text byte order.
consteval vx_id128_t uuid(const char (&s)[37]) {
        vx_id128_t id{};
        // n counts bytes written and i characters read; they drift apart because dashes yield no
        // byte. 36 characters less 4 dashes are 32 digits, which fill exactly 16 bytes.
        size_t n = 0;
        for (size_t i = 0; i < 36;) {
                // Dashes must sit at these four places and nowhere else: a dash elsewhere reaches
                // hex_value() and stops the build.
                if (i == 8 || i == 13 || i == 18 || i == 23) {
                        if (s[i] != '-')
                                __builtin_unreachable();
                        i++;
                        continue;
                }
                // Two digits make one byte, high half first: "65" gives 6 << 4 | 5 = 0x65. Bytes
                // stay in the order of the text, whereas a GPT on disk stores the first three UUID
                // fields little-endian, so an id read from disk has to be in text order before it
                // is compared with these.
                id.bytes[n++] = static_cast<uint8_t>(hex_value(s[i]) << 4 | hex_value(s[i + 1]));
                i += 2;
        }
        return id;
}

// The six type UUIDs of one architecture: root, its verity and signature partitions, then usr's.
struct ArchUuids {
        // The key for uuids_of(). One row per architecture is enough, since alternative names such
        // as "arm64" and "aarch64" are made later from the same row.
        Architecture arch;
        // All six have the same type and the rows fill them by position, so two swapped UUIDs
        // would still compile and give partitions the wrong role.
        vx_id128_t root, root_verity, root_verity_sig, usr, usr_verity, usr_verity_sig;
};

// These UUIDs are what is stored on disks, so changing one makes existing partitions of that type
// unrecognised.
constexpr ArchUuids arch_uuids[] = {
        {ARCHITECTURE_ALPHA, uuid("6523f8ae-3eb1-4e2a-a05a-18b695ae656f"), uuid("fc56d9e9-e6e5-4c06-be32-e74407ce09a5"),
         uuid("d46495b7-a053-414f-80f7-700c99921ef8"), uuid("e18cf08c-33ec-4c0d-8246-c6c6fb3da024"),
         uuid("8cce0d25-c0d0-4a44-bd87-46331bf1df67"), uuid("5c6e1c76-076a-457a-a0fe-f3b4cd21ce6e")},
        {ARCHITECTURE_ARC, uuid("d27f46ed-2919-4cb8-bd25-9531f3c16534"), uuid("24b2d975-0f97-4521-afa1-cd531e421b8d"),
         uuid("143a70ba-cbd3-4f06-919f-6c05683a78bc"), uuid("7978a683-6316-4922-bbee-38bff5a2fecc"),
         uuid("fca0598c-d880-4591-8c16-4eda05c7347c"), uuid("94f9a9a1-9971-427a-a400-50cb297f0f35")},
        {ARCHITECTURE_ARM, uuid("69dad710-2ce4-4e3c-b16c-21a1d49abed3"), uuid("7386cdf2-203c-47a9-a498-f2ecce45a2d6"),
         uuid("42b0455f-eb11-491d-98d3-56145ba9d037"), uuid("7d0359a3-02b3-4f0a-865c-654403e70625"),
         uuid("c215d751-7bcd-4649-be90-6627490a4c05"), uuid("d7ff812f-37d1-4902-a810-d76ba57b975a")},
        {ARCHITECTURE_ARM64, uuid("b921b045-1df0-41c3-af44-4c6f280d3fae"), uuid("df3300ce-d69f-4c92-978c-9bfb0f38d820"),
         uuid("6db69de6-29f4-4758-a7a5-962190f00ce3"), uuid("b0e01050-ee5f-4390-949a-9101b17104e9"),
         uuid("6e11a4e7-fbca-4ded-b9e9-e1a512bb664e"), uuid("c23ce4ff-44bd-4b00-b2d4-b41b3419e02a")},
        {ARCHITECTURE_IA64, uuid("993d8d3d-f80e-4225-855a-9daf8ed7ea97"), uuid("86ed10d5-b607-45bb-8957-d350f23d0571"),
         uuid("e98b36ee-32ba-4882-9b12-0ce14655f46a"), uuid("4301d2a6-4e3b-4b2a-bb94-9e0b2c4225ea"),
         uuid("6a491e03-3be7-4545-8e38-83320e0ea880"), uuid("8de58bc2-2a43-460d-b14e-a76e4a17b47f")},
        {ARCHITECTURE_LOONGARCH64, uuid("77055800-792c-4f94-b39a-98c91b762bb6"),
         uuid("f3393b22-e9af-4613-a948-9d3bfbd0c535"), uuid("5afb67eb-ecc8-4f85-ae8e-ac1e7c50e7d0"),
         uuid("e611c702-575c-4cbe-9a46-434fa0bf7e3f"), uuid("f46b2c26-59ae-48f0-9106-c50ed47f673d"),
         uuid("b024f315-d330-444c-8461-44bbde524e99")},
        // The two big-endian MIPS root signature types are the only ones no partitioning tool here lists.
        {ARCHITECTURE_MIPS, uuid("e9434544-6e2c-47cc-bae2-12d6deafb44c"), uuid("7a430799-f711-4c7e-8e5b-1d685bd48607"),
         uuid("382cad8b-b6d1-4d98-94e6-5c8da6cd9b72"), uuid("773b2abc-2a99-4398-8bf5-03baac40d02b"),
         uuid("6e5a1bc8-d223-49b7-bca8-37a5fcceb996"), uuid("97ae158d-f216-497b-8057-f7f905770f54")},
        {ARCHITECTURE_MIPS64, uuid("d113af76-80ef-41b4-bdb6-0cff4d3d4a25"),
         uuid("579536f8-6a33-4055-a95a-df2d5e2c42a8"), uuid("f6b7ba77-3d1e-4b85-9de5-8dfbc1c3c3a1"),
         uuid("57e13958-7331-4365-8e6e-35eeee17c61b"), uuid("81cf9d90-7458-4df4-8dcf-c8a3a404f09b"),
         uuid("05816ce2-dd40-4ac6-a61d-37d32dc1ba7d")},
        {ARCHITECTURE_MIPS_LE, uuid("37c58c8a-d913-4156-a25f-48b1b64e07f0"),
         uuid("d7d150d2-2a04-4a33-8f12-16651205ff7b"), uuid("c919cc1f-4456-4eff-918c-f75e94525ca5"),
         uuid("0f4868e9-9952-4706-979f-3ed3a473e947"), uuid("46b98d8d-b55c-4e8f-aab3-37fca7f80752"),
         uuid("3e23ca0b-a4bc-4b4e-8087-5ab6a26aa8a9")},
        {ARCHITECTURE_MIPS64_LE, uuid("700bda43-7a34-4507-b179-eeb93d7a7ca3"),
         uuid("16b417f8-3e06-4f57-8dd2-9b5232f41aa6"), uuid("904e58ef-5c65-4a31-9c57-6af5fc7c5de7"),
         uuid("c97c1f32-ba06-40b4-9f22-236061b08aa8"), uuid("3c3d61fe-b5f3-414d-bb71-8739a694a4ef"),
         uuid("f2c2c7ee-adcc-4351-b5c6-ee9816b66e16")},
        {ARCHITECTURE_PARISC, uuid("1aacdb3b-5444-4138-bd9e-e5c2239b2346"),
         uuid("d212a430-fbc5-49f9-a983-a7feef2b8d0e"), uuid("15de6170-65d3-431c-916e-b0dcd8393f25"),
         uuid("dc4a4480-6917-4262-a4ec-db9384949f25"), uuid("5843d618-ec37-48d7-9f12-cea8e08768b2"),
         uuid("450dd7d1-3224-45ec-9cf2-a43a346d71ee")},
        {ARCHITECTURE_PPC, uuid("1de3f1ef-fa98-47b5-8dcd-4a860a654d78"), uuid("98cfe649-1588-46dc-b2f0-add147424925"),
         uuid("1b31b5aa-add9-463a-b2ed-bd467fc857e7"), uuid("7d14fec5-cc71-415d-9d6c-06bf0b3c3eaf"),
         uuid("df765d00-270e-49e5-bc75-f47bb2118b09"), uuid("7007891d-d371-4a80-86a4-5cb875b9302e")},
        {ARCHITECTURE_PPC64, uuid("912ade1d-a839-4913-8964-a10eee08fbd2"), uuid("9225a9a3-3c19-4d89-b4f6-eeff88f17631"),
         uuid("f5e2c20c-45b2-4ffa-bce9-2a60737e1aaf"), uuid("2c9739e2-f068-46b3-9fd0-01c5a9afbcca"),
         uuid("bdb528a5-a259-475f-a87d-da53fa736a07"), uuid("0b888863-d7f8-4d9e-9766-239fce4d58af")},
        {ARCHITECTURE_PPC64_LE, uuid("c31c45e6-3f39-412e-80fb-4809c4980599"),
         uuid("906bd944-4589-4aae-a4e4-dd983917446a"), uuid("d4a236e7-e873-4c07-bf1d-bf6cf7f1c3c6"),
         uuid("15bb03af-77e7-4d4a-b12b-c0d084f7491c"), uuid("ee2b9983-21e8-4153-86d9-b6901a54d1ce"),
         uuid("c8bfbd1e-268e-4521-8bba-bf314c399557")},
        {ARCHITECTURE_RISCV32, uuid("60d5a7fe-8e7d-435c-b714-3dd8162144e1"),
         uuid("ae0253be-1167-4007-ac68-43926c14c5de"), uuid("3a112a75-8729-4380-b4cf-764d79934448"),
         uuid("b933fb22-5c3f-4f91-af90-e2bb0fa50702"), uuid("cb1ee4e3-8cd0-4136-a0a4-aa61a32e8730"),
         uuid("c3836a13-3137-45ba-b583-b16c50fe5eb4")},
        {ARCHITECTURE_RISCV64, uuid("72ec70a6-cf74-40e6-bd49-4bda08e8f224"),
         uuid("b6ed5582-440b-4209-b8da-5ff7c419ea3d"), uuid("efe0f087-ea8d-4469-821a-4c2a96a8386a"),
         uuid("beaec34b-8442-439b-a40b-984381ed097d"), uuid("8f1056be-9b05-47c4-81d6-be53128e5b54"),
         uuid("d2f9000a-7a18-453f-b5cd-4d32f77a7b32")},
        {ARCHITECTURE_S390, uuid("08a7acea-624c-4a20-91e8-6e0fa67d23f9"), uuid("7ac63b47-b25c-463b-8df8-b4a94e6c90e1"),
         uuid("3482388e-4254-435a-a241-766a065f9960"), uuid("cd0f869b-d0fb-4ca0-b141-9ea87cc78d66"),
         uuid("b663c618-e7bc-4d6d-90aa-11b756bb1797"), uuid("17440e4f-a8d0-467f-a46e-3912ae6ef2c5")},
        {ARCHITECTURE_S390X, uuid("5eead9a9-fe09-4a1e-a1d7-520d00531306"), uuid("b325bfbe-c7be-4ab8-8357-139e652d2f6b"),
         uuid("c80187a5-73a3-491a-901a-017c3fa953e9"), uuid("8a4f5770-50aa-4ed3-874a-99b710db6fea"),
         uuid("31741cc4-1a2a-4111-a581-e00b447d2d06"), uuid("3f324816-667b-46ae-86ee-9b0c0c6c11b4")},
        {ARCHITECTURE_TILEGX, uuid("c50cdd70-3862-4cc3-90e1-809a8c93ee2c"),
         uuid("966061ec-28e4-4b2e-b4a5-1f0a825a1d84"), uuid("b3671439-97b0-4a53-90f7-2d5a8f3ad47b"),
         uuid("55497029-c7c1-44cc-aa39-815ed1558630"), uuid("2fb4bf56-07fa-42da-8132-6b139f2026ae"),
         uuid("4ede75e2-6ccc-4cc8-b9c7-70334b087510")},
        {ARCHITECTURE_X86, uuid("44479540-f297-41b2-9af7-d131d5f0458a"), uuid("d13c5d3b-b5d1-422a-b29f-9454fdc89d76"),
         uuid("5996fc05-109c-48de-808b-23fa0830b676"), uuid("75250d76-8cc6-458e-bd66-bd47cc81a812"),
         uuid("8f461b0d-14ee-4e81-9aa9-049b6fb97abd"), uuid("974a71c0-de41-43c3-be5d-5c5ccd1ad2c0")},
        {ARCHITECTURE_X86_64, uuid("4f68bce3-e8cd-4db1-96e7-fbcaf984b709"),
         uuid("2c7357ed-ebd2-46d9-aec1-23d437ec2bf5"), uuid("41092b05-9fc8-4523-994f-2def0408b176"),
         uuid("8484680c-9521-48c6-9c11-b0720656f69e"), uuid("77ff5f63-e7b6-4633-acf4-1565b864c0e6"),
         uuid("e7bb33fb-06cf-4e81-8273-e543b413e2e2")},
};

// Runs only at build time, for the macros below. An architecture named there but absent from
// arch_uuids stops the build instead of leaving an empty row.
consteval const ArchUuids &uuids_of(Architecture a) {
        for (const ArchUuids &u : arch_uuids)
                if (u.arch == a)
                        return u;
        __builtin_unreachable(); // an architecture without partition types has no rows
}

} // namespace

// The six rows of one architecture under the names root_name[-verity[-sig]] and usr_name[…].
#define GPT_SEXTET(root_name, usr_name, a)                                                                             \
        {uuids_of(a).root, root_name, a, PARTITION_ROOT},                                                              \
                {uuids_of(a).root_verity, root_name "-verity", a, PARTITION_ROOT_VERITY},                              \
                {uuids_of(a).root_verity_sig, root_name "-verity-sig", a, PARTITION_ROOT_VERITY_SIG},                  \
                {uuids_of(a).usr, usr_name, a, PARTITION_USR},                                                         \
                {uuids_of(a).usr_verity, usr_name "-verity", a, PARTITION_USR_VERITY}, {                               \
                uuids_of(a).usr_verity_sig, usr_name "-verity-sig", a, PARTITION_USR_VERITY_SIG                        \
        }
// The token must be a string literal, as the names are formed by joining literals: "arm" gives
// "root-arm", "root-arm-verity", "root-arm-verity-sig" and the same three for usr.
#define GPT_ARCH(token, a) GPT_SEXTET("root-" token, "usr-" token, a)

// The first name listed for an architecture is the one lookups by UUID report: "arm64" stands
// before "aarch64", so the latter is accepted as input but not given back. The plain "root" and
// "usr" rows and the "-secondary" ones repeat UUIDs from above and must stay below them, or the
// name reported for a UUID would depend on the build target. constinit ensures that the table is
// complete before any code runs. The empty last row, with a NULL name, ends the table.
extern "C" constinit const GptPartitionType gpt_partition_type_table[] = {
        GPT_ARCH("alpha", ARCHITECTURE_ALPHA),
        GPT_ARCH("arc", ARCHITECTURE_ARC),
        GPT_ARCH("arm", ARCHITECTURE_ARM),
        GPT_ARCH("armv7l", ARCHITECTURE_ARM),
        GPT_ARCH("arm64", ARCHITECTURE_ARM64),
        GPT_ARCH("aarch64", ARCHITECTURE_ARM64),
        GPT_ARCH("ia64", ARCHITECTURE_IA64),
        GPT_ARCH("loongarch64", ARCHITECTURE_LOONGARCH64),
        GPT_ARCH("loong64", ARCHITECTURE_LOONGARCH64),
        GPT_ARCH("mips", ARCHITECTURE_MIPS),
        GPT_ARCH("mips64", ARCHITECTURE_MIPS64),
        GPT_ARCH("mips-le", ARCHITECTURE_MIPS_LE),
        GPT_ARCH("mipsel", ARCHITECTURE_MIPS_LE),
        GPT_ARCH("mips64-le", ARCHITECTURE_MIPS64_LE),
        GPT_ARCH("mips64el", ARCHITECTURE_MIPS64_LE),
        GPT_ARCH("parisc", ARCHITECTURE_PARISC),
        GPT_ARCH("hppa", ARCHITECTURE_PARISC),
        GPT_ARCH("ppc", ARCHITECTURE_PPC),
        GPT_ARCH("ppc64", ARCHITECTURE_PPC64),
        GPT_ARCH("ppc64-le", ARCHITECTURE_PPC64_LE),
        GPT_ARCH("ppc64le", ARCHITECTURE_PPC64_LE),
        GPT_ARCH("ppc64el", ARCHITECTURE_PPC64_LE),
        GPT_ARCH("riscv32", ARCHITECTURE_RISCV32),
        GPT_ARCH("riscv64", ARCHITECTURE_RISCV64),
        GPT_ARCH("s390", ARCHITECTURE_S390),
        GPT_ARCH("s390x", ARCHITECTURE_S390X),
        GPT_ARCH("tilegx", ARCHITECTURE_TILEGX),
        GPT_ARCH("x86", ARCHITECTURE_X86),
        GPT_ARCH("i386", ARCHITECTURE_X86),
        GPT_ARCH("i486", ARCHITECTURE_X86),
        GPT_ARCH("i586", ARCHITECTURE_X86),
        GPT_ARCH("i686", ARCHITECTURE_X86),
        GPT_ARCH("x86-64", ARCHITECTURE_X86_64),
        GPT_ARCH("x86_64", ARCHITECTURE_X86_64),
        GPT_ARCH("amd64", ARCHITECTURE_X86_64),
        GPT_SEXTET("root", "usr", NATIVE_ARCHITECTURE),
        GPT_SEXTET("root-secondary", "usr-secondary", SECONDARY_ARCHITECTURE),
        {uuid("c12a7328-f81f-11d2-ba4b-00a0c93ec93b"), "esp", _ARCHITECTURE_INVALID, PARTITION_ESP},
        {uuid("bc13c2ff-59e6-4262-a352-b275fd6f7172"), "xbootldr", _ARCHITECTURE_INVALID, PARTITION_XBOOTLDR},
        {uuid("0657fd6d-a4ab-43c4-84e5-0933c84b4f4f"), "swap", _ARCHITECTURE_INVALID, PARTITION_SWAP},
        {uuid("933ac7e1-2eb4-4f13-b844-0e14e2aef915"), "home", _ARCHITECTURE_INVALID, PARTITION_HOME},
        {uuid("3b8f8425-20e0-4f3b-907f-1a25a76f98e8"), "srv", _ARCHITECTURE_INVALID, PARTITION_SRV},
        {uuid("4d21b016-b534-45c2-a9fb-5c16e091fd2d"), "var", _ARCHITECTURE_INVALID, PARTITION_VAR},
        {uuid("7ec6f557-3bc5-4aca-b293-16ef5df639d1"), "tmp", _ARCHITECTURE_INVALID, PARTITION_TMP},
        {uuid("773f91ef-66d4-49b5-bd83-d683bf40ad16"), "user-home", _ARCHITECTURE_INVALID,
         _PARTITION_DESIGNATOR_INVALID},
        {uuid("0fc63daf-8483-4772-8e79-3d69d8477de4"), "linux-generic", _ARCHITECTURE_INVALID,
         _PARTITION_DESIGNATOR_INVALID},
        {},
};
// 35 names and the 2 native and secondary sets give 37 * 6 = 222 rows; 9 single types and the
// terminator make 232. Adding a name for an architecture raises the number by 6.
static_assert(ELEMENTSOF(gpt_partition_type_table) == 232);

DEFINE_STRING_TABLE_LOOKUP(partition_designator, PartitionDesignator, partition_designator_table)

namespace {

// The named rows, without the terminator.
auto named_rows() {
        // The terminator has to stay out because its name is NULL and
        // gpt_partition_type_from_string() hands each name to streq().
        return std::span(gpt_partition_type_table, ELEMENTSOF(gpt_partition_type_table) - 1);
}

// Returns the first row with this UUID, or NULL. The row is part of the constant table, so the
// pointer stays valid and must not be freed.
const GptPartitionType *find_uuid(vx_id128_t id) {
        for (const GptPartitionType &t : named_rows())
                if (vx_id128_equal(t.uuid, id))
                        return &t;
        return nullptr;
}

} // namespace

// True for root and usr together with their verity and signature partitions, whatever the
// architecture. The boot partitions, swap and the data partitions such as home and var give false,
// as does an invalid designator.
bool partition_designator_is_versioned(PartitionDesignator d) {
        switch (d) {
        case PARTITION_ROOT:
        case PARTITION_USR:
        case PARTITION_ROOT_VERITY:
        case PARTITION_USR_VERITY:
        case PARTITION_ROOT_VERITY_SIG:
        case PARTITION_USR_VERITY_SIG:
                return true;
        default:
                return false;
        }
}

// Goes from data to hash partition; partition_verity_to_data() goes back, and a new pair must be
// added to both. Only root and usr have one. A verity designator passed in gives the invalid
// value, not itself.
PartitionDesignator partition_verity_of(PartitionDesignator d) {
        switch (d) {
        case PARTITION_ROOT:
                return PARTITION_ROOT_VERITY;
        case PARTITION_USR:
                return PARTITION_USR_VERITY;
        default:
                return _PARTITION_DESIGNATOR_INVALID;
        }
}

// Takes the data designator, not the verity one: PARTITION_ROOT gives PARTITION_ROOT_VERITY_SIG,
// but PARTITION_ROOT_VERITY gives the invalid value.
PartitionDesignator partition_verity_sig_of(PartitionDesignator d) {
        switch (d) {
        case PARTITION_ROOT:
                return PARTITION_ROOT_VERITY_SIG;
        case PARTITION_USR:
                return PARTITION_USR_VERITY_SIG;
        default:
                return _PARTITION_DESIGNATOR_INVALID;
        }
}

// A signature designator isn't accepted here; partition_verity_sig_to_data() handles those. A
// caller with an unknown member of the family has to try both.
PartitionDesignator partition_verity_to_data(PartitionDesignator d) {
        switch (d) {
        case PARTITION_ROOT_VERITY:
                return PARTITION_ROOT;
        case PARTITION_USR_VERITY:
                return PARTITION_USR;
        default:
                return _PARTITION_DESIGNATOR_INVALID;
        }
}

// The reverse of partition_verity_sig_of(). It leads straight to the data partition, without the
// verity partition in between.
PartitionDesignator partition_verity_sig_to_data(PartitionDesignator d) {
        switch (d) {
        case PARTITION_ROOT_VERITY_SIG:
                return PARTITION_ROOT;
        case PARTITION_USR_VERITY_SIG:
                return PARTITION_USR;
        default:
                return _PARTITION_DESIGNATOR_INVALID;
        }
}

// Doesn't fail: an unknown UUID comes back in a type that keeps the id but has a NULL name and
// invalid architecture and designator. Callers must check the name before printing it.
GptPartitionType gpt_partition_type_from_uuid(vx_id128_t id) {
        if (const GptPartitionType *t = find_uuid(id))
                return *t;
        return GptPartitionType{id, nullptr, _ARCHITECTURE_INVALID, _PARTITION_DESIGNATOR_INVALID};
}

// Gives the first name in the table, so on any target a root UUID yields the form with the
// architecture, such as "root-x86-64", and never plain "root". NULL means the UUID isn't listed.
const char *gpt_partition_type_uuid_to_string(vx_id128_t id) {
        const GptPartitionType *t = find_uuid(id);
        return t ? t->name : nullptr;
}

// Like gpt_partition_type_uuid_to_string(), but falls back to the UUID as text. The result is
// either a constant string or text formatted with the caller's buffer, so it must not be freed,
// nor used after the buffer is gone.
const char *gpt_partition_type_uuid_to_string_harder(vx_id128_t id, char buffer[VX_ID128_UUID_STRING_MAX]) {
        // The buffer is required even when the name is found and it stays unused, so a missing one
        // shows up at once and not only with an unknown UUID.
        assert_se(buffer);
        if (const char *s = gpt_partition_type_uuid_to_string(id))
                return s;
        return vx_id128_to_uuid_string(id, buffer);
}

// The invalid value has two meanings: the UUID is unknown, or its type isn't tied to an
// architecture, as with esp or home.
Architecture gpt_partition_type_uuid_to_arch(vx_id128_t id) {
        const GptPartitionType *t = find_uuid(id);
        return t ? t->arch : _ARCHITECTURE_INVALID;
}

// Accepts a name from the table or a UUID as text. Returns 0, or the negative error of the UUID
// parser, in which case *ret is left alone. A well-formed UUID that isn't listed is a success and
// yields a type without a name.
int gpt_partition_type_from_string(const char *s, GptPartitionType *ret) {
        assert_se(s);

        vx_id128_t id = VX_ID128_NULL;
        bool named = false;
        for (const GptPartitionType &t : named_rows())
                if (streq(s, t.name)) {
                        id = t.uuid;
                        named = true;
                        break;
                }
        if (!named)
                if (int r = vx_id128_from_string(s, &id); r < 0)
                        return r;

        // The row found by name isn't returned itself; looking its UUID up again replaces aliases
        // by the first name. "root-amd64" thus gives a type named "root-x86-64". ret may be NULL
        // to only check the string.
        if (ret)
                *ret = gpt_partition_type_from_uuid(id);
        return 0;
}

// Finds the same role on another architecture: "root-arm64-verity" with ARCHITECTURE_X86_64 gives
// "root-x86-64-verity". Types without an architecture, and architectures without rows, return the
// type unchanged, so a caller that needs the change must compare the result's arch.
GptPartitionType gpt_partition_type_override_architecture(GptPartitionType type, Architecture arch) {
        // Types such as user-home have neither designator nor architecture. A search for the
        // invalid architecture would match that row for every unknown type and replace its UUID.
        assert_se(arch >= 0);
        for (const GptPartitionType &t : named_rows())
                if (t.designator == type.designator && t.arch == arch)
                        return t;
        return type;
}

// The list is constant and ends in an empty string; the first path is "/efi" for the ESP. NULL,
// not an empty list, stands for types without a mount point and for those without a designator.
const char *gpt_partition_type_mountpoint_nulstr(GptPartitionType type) {
        const DesignatorInfo *i = info_of(type.designator);
        return i ? i->mountpoints : nullptr;
}

// True also for the root and usr verity partitions, but not for their signatures, the ESP or swap.
// As in the three functions below, a type without a designator gives false.
bool gpt_partition_type_knows_read_only(GptPartitionType type) {
        const DesignatorInfo *i = info_of(type.designator);
        return i && i->read_only;
}

// Verity partitions differ here from the read-only case: they have no file system that could be
// grown.
bool gpt_partition_type_knows_growfs(GptPartitionType type) {
        const DesignatorInfo *i = info_of(type.designator);
        return i && i->growfs;
}

// Swap is true here although the two functions above say false for it, and the ESP is false in all
// three.
bool gpt_partition_type_knows_no_auto(GptPartitionType type) {
        const DesignatorInfo *i = info_of(type.designator);
        return i && i->no_auto;
}

// False means that the type doesn't imply a file system, not that the partition has none:
// linux-generic gives false because it has no designator.
bool gpt_partition_type_has_filesystem(GptPartitionType type) {
        const DesignatorInfo *i = info_of(type.designator);
        return i && i->filesystem;
}

// Returns 1 when the label fits, 0 when it is too long and -ENOMEM when the conversion yields
// nothing, so the result must not be used as a plain bool. The empty label is valid.
int gpt_partition_label_valid(const char *s) {
        assert_se(s);
        Owned<char16_t, free> u{utf8_to_utf16(s, SIZE_MAX)};
        if (!u)
                return -ENOMEM;
        size_t n = 0;
        // Counts UTF-16 units, not characters, because the name field of a GPT entry holds 36 of
        // them. A character outside the basic plane takes two, so 18 such characters fit and 19,
        // with 38 units, don't. Counting stops at 37, which is enough to know the label is too
        // long.
        while (u.get()[n] != 0 && n <= 36)
                n++;
        // Exactly 36 units are allowed, as the field needs no terminator when it is full.
        return n <= 36;
}

// Checks whether the bytes look like a primary GPT header. The buffer must hold at least 32 bytes,
// since the last field read starts at 24 and is 8 long. The checksums aren't part of the test.
bool gpt_header_has_signature(const void *header) {
        assert_se(header);
        const uint8_t *h = static_cast<const uint8_t *>(header);
        if (memcmp(h, "EFI PART", 8) != 0)
                return false;
        // Revision 1.0, with the major number in the upper 16 bits. The fields are little-endian
        // and the buffer may have any alignment, hence the unaligned_read helpers.
        if (unaligned_read_le32(h + 8) != UINT32_C(0x00010000))
                return false;
        uint32_t size = unaligned_read_le32(h + 12);
        // The fields defined for the header take up 92 bytes, so a smaller size can't be right.
        // The upper bound keeps the size a caller may read from this field later to at most 4096.
        if (size < 92 || size > 4096)
                return false;
        // The header states its own block number, which is 1 for the primary one. The backup at
        // the end of the disk has another number and gives false, even when it is intact.
        return unaligned_read_le64(h + 24) == 1;
}
