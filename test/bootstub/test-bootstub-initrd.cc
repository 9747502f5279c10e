// The initial RAM disk: "initrd=" files read from scratch directories behind a simple file system, names in
// device-path text form, the LoadFile2 provider on the vendor media path, measurement and the table.
#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootstub/firmware.h"
#include "bootstub/initrd.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"
#include "temp-dir.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

constexpr uint64_t NO_LIMIT = UINT64_MAX;
// Only the addresses of these bytes matter: three distinct objects give three distinct handles,
// and their values play no part.
const uint8_t esp_device = 0, other_device = 0, provider_device = 0;
EFI_HANDLE handle_of(const uint8_t &d) {
        return const_cast<uint8_t *>(&d);
}

// What reaches the measurement protocol.
struct Measured {
        // Stands in for the measurement protocol and logs each call, so that a test can compare
        // the measured range with the block named in the table.
        bs::EFI_TCG2_PROTOCOL tcg2 = {};
        std::vector<std::pair<uint64_t, uint64_t>> calls; // data and length
};
// The protocol entry is a plain function pointer, so the lambda put there cannot capture the
// fixture. It reaches the running test's log through this pointer, which SetUp sets and TearDown
// clears.
Measured *measured = nullptr;

// The bytes i * 7 alone would repeat every 256 bytes and hide data misplaced by such a distance.
// The i / 251 term breaks the cycle: byte 256 adds 1792 + 1, which modulo 256 differs from byte 0
// by one.
std::string pattern(size_t n, char seed) {
        std::string s(n, 0);
        for (size_t i = 0; i < n; i++)
                s[i] = static_cast<char>(seed + i * 7 + i / 251);
        return s;
}

// Addresses handed out by the fake firmware can be read directly in the test process. The block
// must still be allocated when this is called.
std::string memory(uint64_t address, uint64_t size) {
        return std::string(reinterpret_cast<const char *>(address), size);
}

// Shared setting of the tests: a fake firmware, one volume backed by a scratch directory, and a
// loaded image whose device is that volume. A test writes files to `esp`, gives the command line
// with set_options, runs the loader and then looks at memory, messages and the installed table.
class BootstubInitrd : public ::testing::Test {
      protected:
        void SetUp() override {
                fw.back_memory(64 << 20);
                init_file_system(esp_fs, esp.path());
                fw.add_handle_protocol(handle_of(esp_device), bs::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                       &esp_fs.protocol);
                // The loaded image names the device it came from, and that handle carries the file
                // system, so plain file names are looked up on this volume.
                image.DeviceHandle = handle_of(esp_device);
                m.tcg2.HashLogExtendEvent = [](bs::EFI_TCG2_PROTOCOL *, uint64_t, uint64_t data, uint64_t length,
                                               bs::EFI_TCG2_EVENT *event) EFIAPI {
                        EXPECT_EQ(uint32_t{event->Header.PcrIndex}, 9u); // packed: compared by value
                        measured->calls.emplace_back(data, length);
                        return bs::EFI_SUCCESS;
                };
                measured = &m;
        }
        void TearDown() override {
                measured = nullptr;
                // Every volume and file the stub opened is closed again, whatever happened.
                EXPECT_EQ(esp_fs.open_handles, 0);
        }
        // The load options, exactly: no terminator unless the text has one, so a read past them shows.
        void set_options(const std::u16string &text) {
                // LoadOptions points into `units`, which therefore has to be a member that
                // outlives the call under test; a second set_options replaces the earlier text.
                // The size is in bytes, two for each unit. Empty text gives a null pointer and
                // size 0.
                units.assign(text.begin(), text.end());
                image.LoadOptions = units.empty() ? nullptr : units.data();
                image.LoadOptionsSize = static_cast<uint32_t>(units.size() * 2);
        }
        // Publishes `provider` by address, so it must live as long as its handle stays registered.
        // The loader can find it by the device path set below, which has to carry the vendor GUID.
        void add_provider(FakeLoadFile2 &provider, std::string data) {
                init_load_file2(provider, std::move(data));
                fw.add_handle_protocol(handle_of(provider_device), bs::EFI_LOAD_FILE2_PROTOCOL_GUID,
                                       &provider.protocol);
                // A vendor node is a 4-byte header followed by a 16-byte GUID. The last two header
                // bytes hold the length 20, low byte first.
                std::vector<uint8_t> vendor = {bs::MEDIA_DEVICE_PATH, bs::MEDIA_VENDOR_DP, 20, 0};
                auto *g = reinterpret_cast<const uint8_t *>(&bs::LINUX_EFI_INITRD_MEDIA_GUID);
                vendor.insert(vendor.end(), g, g + 16);
                fw.device_paths[handle_of(provider_device)] = device_path({vendor});
        }
        std::string console() const {
                std::string s = fw.console_utf8(), out;
                // One line per message, without the prefix.
                for (size_t at = 0; (at = s.find("EFI stub: ", at)) != std::string::npos;) {
                        // The prefix is 10 characters long, so "EFI stub: ERROR: x\r\n" becomes
                        // "ERROR: x\n". If a message lacks its line end, `end` is npos: the rest
                        // of the text is taken and the next search ends the loop.
                        size_t end = s.find("\r\n", at);
                        out += s.substr(at + 10, end - at - 10) + "\n";
                        at = end;
                }
                return out;
        }
        // Gives null when no table is registered under the GUID, which the tests use as proof that
        // nothing was installed.
        const bs::InitrdTable *installed() const {
                return static_cast<const bs::InitrdTable *>(fw.table(bs::LINUX_EFI_INITRD_MEDIA_GUID));
        }

        FakeFirmware fw;
        TempDir esp{"vx-bootstub-esp"};
        FakeFileSystem esp_fs;
        bs::EFI_LOADED_IMAGE_PROTOCOL image = {};
        std::vector<char16_t> units;
        Measured m;
};

// Loads the files named in each option text and checks which names were opened, how often memory
// was requested and what the final block holds. The rows share one firmware, so each releases its
// block before the next one counts pages.
TEST_F(BootstubInitrd, FilesFromOptions) {
        const std::string a = pattern(70000, 'a'), b = pattern(5000, 'b'), big = pattern(70000, 'c');
        esp.file("a.img", a);
        esp.file("b.img", b);
        esp.file("big.img", big);
        esp.file("empty.img", "");
        make_dir(esp / "sub");
        esp.file("sub/c.img", "cc");
        const std::u16string long_name(300, u'x');
        // The file name has exactly 255 characters, so the 300-unit name in the options finds it
        // only after being cut to that length.
        esp.file(std::string(255, 'x'), "long");
        struct Row {
                const char *name;
                std::u16string options;
                std::string content;
                std::vector<std::u16string> opened;
                size_t blocks; // allocations of the block
        };
        // Blocks are rounded up to 64 KiB. For a.img, 70000 bytes take 131072, and 5000 more still
        // fit. With big.img the total is 140000, which needs a second, larger block. Starting with
        // b.img, 65536 bytes are too few for 75000, so that order takes two blocks as well. The
        // count 25 in the terminator row is 12 + 1 + 12 units, needed because a plain literal
        // would end at the embedded zero.
        const std::vector<Row> rows = {
                {"two files back to back", u"initrd=\\a.img initrd=/b.img", a + b, {u"a.img", u"b.img"}, 1},
                {"the block grows past its rounding",
                 u"initrd=a.img initrd=big.img",
                 a + big,
                 {u"a.img", u"big.img"},
                 2},
                {"slashes become backslashes", u"initrd=//sub/c.img", "cc", {u"sub\\c.img"}, 1},
                {"inside another word", u"xinitrd=b.img", b, {u"b.img"}, 1},
                {"a line feed ends the name", u"initrd=b.img\nc", b, {u"b.img"}, 1},
                {"a terminator ends the name",
                 std::u16string(u"initrd=b.img\0initrd=a.img", 25),
                 b + a,
                 {u"b.img", u"a.img"},
                 2},
                {"an empty file first", u"initrd=empty.img initrd=b.img", b, {u"empty.img", u"b.img"}, 1},
                {"names are cut at 255 units", u"initrd=" + long_name, "long", {long_name.substr(0, 255)}, 1},
                {"the name is read only up to the options' size", u"quiet initrd=b.im", "", {u"b.im"}, 0},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                set_options(r.options);
                esp_fs.opened.clear();
                // Requests add up over the rows, so the count before the call is kept and the
                // difference compared.
                size_t requests = fw.page_requests.size();
                uint64_t base = 0, size = 0;
                // The 14 is the length of the option name in bytes: seven units of two bytes,
                // without the terminator.
                EFI_STATUS s = bs::load_files_from_options(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size);
                EXPECT_EQ(esp_fs.opened, r.opened);
                EXPECT_EQ(fw.page_requests.size() - requests, r.blocks);
                // This picks out the row whose name ends at "b.im". Reading one unit too many
                // could find b.img, so failing to open the shorter name is the correct result.
                if (r.content.empty() && r.blocks == 0) {
                        EXPECT_EQ(s, bs::EFI_NOT_FOUND);
                        EXPECT_EQ(console(), "ERROR: Failed to open file: b.im\n");
                        fw.console.clear();
                        continue;
                }
                ASSERT_EQ(s, bs::EFI_SUCCESS);
                EXPECT_EQ(size, r.content.size());
                EXPECT_EQ(memory(base, size), r.content);
                // Only the final block is held.
                EXPECT_EQ(fw.pages.size(), (size + 0xffff) / 0x10000 * 16);
                // The size comes first and the base second. The byte size is enough to give back
                // the whole rounded block: 75000 bytes stand for 32 pages of 4 KiB.
                bs::release_pages(size, base);
                EXPECT_EQ(console(), "");
        }
}

TEST_F(BootstubInitrd, NoFilesNamed) {
        esp.file("a.img", "a");
        struct Row {
                const char *name;
                std::u16string options;
        };
        // Empty options search the built-in command line, which names none; an empty name opens the volume's
        // root, which holds no bytes.
        for (const Row &r :
             std::vector<Row>{{"empty options", u""}, {"no option", u"quiet"}, {"empty name", u"initrd="}}) {
                SCOPED_TRACE(r.name);
                set_options(r.options);
                uint64_t base = 1, size = 1;
                // EFI_NOT_READY means that there was nothing to load and differs from
                // EFI_NOT_FOUND, which a named but missing file gives. load_initial_ramdisk relies
                // on the difference to turn the first into success.
                EXPECT_EQ(bs::load_files_from_options(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
                          bs::EFI_NOT_READY);
                EXPECT_TRUE(fw.pages.empty());
        }
        fw.console.clear();
        // With no place to store the size, the call is refused as a bad parameter even though
        // these options name no file.
        set_options(u"quiet");
        uint64_t base = 0;
        EXPECT_EQ(bs::load_files_from_options(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, nullptr),
                  bs::EFI_INVALID_PARAMETER);
        // No RAM disk is no failure: no table, no message.
        EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, NO_LIMIT, nullptr), bs::EFI_SUCCESS);
        EXPECT_EQ(installed(), nullptr);
        EXPECT_EQ(console(), "");
}

// Each row breaks one step of the load, from opening the volume to reading the second file.
// Whatever the step, the status must come back unchanged, be printed after the specific message,
// and leave no pages, table or open file behind.
TEST_F(BootstubInitrd, FileFailuresReleaseEverything) {
        esp.file("a.img", pattern(70000, 'a'));
        esp.file("b.img", pattern(100, 'b'));
        struct Row {
                const char *name;
                std::u16string options;
                // Plants the row's fault in the shared fakes. Being a plain function pointer, it
                // accepts only lambdas without captures, so both fakes are passed in.
                void (*script)(FakeFirmware &, FakeFileSystem &);
                EFI_STATUS status;
                std::string messages;
        };
        auto none = [](FakeFirmware &, FakeFileSystem &) {};
        // In the first two rows a.img is already in memory when the second file fails, so its
        // block has to be released as well. A read that returns nothing while bytes remain must be
        // an error, since repeating it would never finish.
        const std::vector<Row> rows = {
                {"a missing second file", u"initrd=a.img initrd=missing.img", none, bs::EFI_NOT_FOUND,
                 "ERROR: Failed to open file: missing.img\n"},
                {"a failing read", u"initrd=a.img initrd=b.img",
                 [](FakeFirmware &, FakeFileSystem &fs) { fs.failing_reads[u"b.img"] = bs::EFI_DEVICE_ERROR; },
                 bs::EFI_DEVICE_ERROR, "ERROR: Failed to read file\n"},
                {"a read of nothing while bytes remain", u"initrd=a.img",
                 [](FakeFirmware &, FakeFileSystem &fs) { fs.zero_reads = true; }, bs::EFI_LOAD_ERROR,
                 "ERROR: Failed to read file\n"},
                {"no file information", u"initrd=a.img",
                 [](FakeFirmware &, FakeFileSystem &fs) { fs.fail_get_info = bs::EFI_DEVICE_ERROR; },
                 bs::EFI_DEVICE_ERROR, "ERROR: Failed to get file info\n"},
                {"no memory for the block", u"initrd=a.img",
                 [](FakeFirmware &f, FakeFileSystem &) { f.fail_allocate_pages = bs::EFI_OUT_OF_RESOURCES; },
                 bs::EFI_OUT_OF_RESOURCES, "ERROR: Failed to allocate memory for files\n"},
                {"the volume does not open", u"initrd=a.img",
                 [](FakeFirmware &, FakeFileSystem &fs) { fs.fail_open_volume = bs::EFI_DEVICE_ERROR; },
                 bs::EFI_DEVICE_ERROR, "ERROR: Failed to open volume\n"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.console.clear();
                // The fakes are shared by the rows, so the earlier row's fault is undone before
                // the next one is planted.
                fw.fail_allocate_pages = bs::EFI_SUCCESS;
                esp_fs.failing_reads.clear();
                esp_fs.zero_reads = false;
                esp_fs.fail_get_info = esp_fs.fail_open_volume = bs::EFI_SUCCESS;
                r.script(fw, esp_fs);
                set_options(r.options);
                EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, NO_LIMIT, nullptr), r.status);
                char code[64];
                snprintf(code, sizeof code, "ERROR: Failed to load initrd: 0x%llx\n",
                         static_cast<unsigned long long>(r.status));
                EXPECT_EQ(console(), r.messages + code);
                EXPECT_TRUE(fw.pages.empty());
                EXPECT_EQ(installed(), nullptr);
                EXPECT_EQ(esp_fs.open_handles, 0);
        }
        // A device without a file system: reported, then taken as no RAM disk at all.
        fw.console.clear();
        // With the handles gone, the image's device no longer offers a file system. The loader
        // prints its message but still returns success, unlike a volume that exists and fails to
        // open.
        fw.handles.clear();
        set_options(u"initrd=a.img");
        EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, NO_LIMIT, nullptr), bs::EFI_SUCCESS);
        EXPECT_EQ(console(), "ERROR: Failed to handle fs_proto\n");
        EXPECT_EQ(installed(), nullptr);
}

TEST_F(BootstubInitrd, ReadsInChunksBelowTheLimits) {
        const std::string a = pattern(10000, 'a');
        esp.file("a.img", a);
        // Every read now yields at most 4096 bytes, so the loader has to go on from where it
        // stopped: it asks for 10000, then 10000 - 4096 = 5904, then 1808.
        esp_fs.read_chunk = 4096;
        set_options(u"initrd=a.img");
        // Nothing fits below the soft limit: the hard one is tried next.
        const uint64_t soft = fw.memory_start + 0x1000, hard = fw.memory_end - 1;
        uint64_t base = 0, size = 0;
        ASSERT_EQ(bs::load_files_from_options(&image, u"initrd=", 14, soft, hard, &base, &size), bs::EFI_SUCCESS);
        // Each limit as the allocation asks for it: the last byte of its last whole 64 KiB.
        auto asked = [](uint64_t limit) { return (limit + 1) / 0x10000 * 0x10000 - 1; };
        // Limits are inclusive and cut down to whole 64 KiB units: a limit of 0x12345 would be
        // asked for as 0xffff. The soft limit lies just above the start of memory, so no whole
        // unit fits below it and a second request with the hard limit follows.
        EXPECT_EQ(fw.max_addresses, (std::vector<uint64_t>{asked(soft), asked(hard)}));
        EXPECT_EQ(esp_fs.reads, (std::vector<size_t>{10000, 5904, 1808}));
        EXPECT_EQ(memory(base, size), a);
        bs::release_pages(size, base);
        // Equal limits: one try.
        fw.max_addresses.clear();
        ASSERT_EQ(bs::load_files_from_options(&image, u"initrd=", 14, hard, hard, &base, &size), bs::EFI_SUCCESS);
        EXPECT_EQ(fw.max_addresses, (std::vector<uint64_t>{asked(hard)}));
        bs::release_pages(size, base);
}

// A name may be the text form of a device path. If its volume is found, the file is opened there;
// otherwise the text is used as a file name on the stub's own volume.
TEST_F(BootstubInitrd, DevicePathText) {
        TempDir other("vx-bootstub-volume");
        FakeFileSystem other_fs;
        init_file_system(other_fs, other.path());
        fw.add_handle_protocol(handle_of(other_device), bs::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &other_fs.protocol);
        fw.device_paths[handle_of(other_device)] = device_path({hard_drive_node(2, "2,GPT,volume")});
        FakeTextToDevicePath converter;
        init_text_to_device_path(converter);
        fw.add_protocol(bs::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID, &converter.protocol);
        // Both volumes hold an x.img with different content, so the loaded bytes tell which volume
        // was read.
        other.file("x.img", "on the other volume");
        esp.file("x.img", "on the stub's volume");

        struct Row {
                const char *name;
                std::u16string options;
                std::vector<uint8_t> answer;
                EFI_STATUS status;
                std::string content;
                std::vector<std::u16string> other_opened, esp_opened;
                std::string message;
        };
        // In the first row the slash separates the volume from the file, and "\x.img" is opened on
        // the other volume. The unknown volume HD(3,...) matches no handle, so the whole text,
        // with its slash turned into a backslash, is tried on the stub's volume. A path that stops
        // after the volume leads to the end node, type 7f and subtype ff, where a file path was
        // expected.
        const std::vector<Row> rows = {
                {"a hard-drive path opens its volume",
                 u"initrd=HD(2,GPT,volume)/\\x.img",
                 {},
                 bs::EFI_SUCCESS,
                 "on the other volume",
                 {u"\\x.img"},
                 {},
                 ""},
                {"a plain name opens the stub's volume",
                 u"initrd=x.img",
                 {},
                 bs::EFI_SUCCESS,
                 "on the stub's volume",
                 {},
                 {u"x.img"},
                 ""},
                {"an unknown volume falls back as well",
                 u"initrd=HD(3,GPT,elsewhere)/x.img",
                 {},
                 bs::EFI_NOT_FOUND,
                 "",
                 {},
                 {u"HD(3,GPT,elsewhere)\\x.img"},
                 "ERROR: Failed to open file: HD(3,GPT,elsewhere)\\x.img\n"},
                {"a volume without a file path",
                 u"initrd=HD(2,GPT,volume)",
                 {},
                 bs::EFI_LOAD_ERROR,
                 "",
                 {},
                 {},
                 "WARNING: Unexpected device path node type: (7f, ff)\n"},
                // A conversion may give a longer path than the text: the name area keeps 255 units and its end.
                {"a file path longer than the name area",
                 u"initrd=HD(2,GPT,volume)/y",
                 device_path({hard_drive_node(2, "2,GPT,volume"), file_path_node(std::u16string(300, u'y'))}),
                 bs::EFI_NOT_FOUND,
                 "",
                 {std::u16string(255, u'y')},
                 {},
                 "ERROR: Failed to open file: yyyy"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                fw.console.clear();
                // An empty answer leaves the conversion of the text to the fake; a filled one
                // replaces the result.
                converter.answer = r.answer;
                other_fs.opened.clear();
                esp_fs.opened.clear();
                set_options(r.options);
                uint64_t base = 0, size = 0;
                EXPECT_EQ(bs::load_files_from_options(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
                          r.status);
                EXPECT_EQ(other_fs.opened, r.other_opened);
                EXPECT_EQ(esp_fs.opened, r.esp_opened);
                // A long name makes the message longer than the console's line: its start is enough.
                EXPECT_EQ(console().substr(0, r.message.size()), r.message);
                // An empty expected message matches any output in the prefix check above, so this
                // line is what proves that nothing was printed.
                EXPECT_EQ(console().empty(), r.message.empty());
                if (r.status == bs::EFI_SUCCESS) {
                        EXPECT_EQ(memory(base, size), r.content);
                        bs::release_pages(size, base);
                }
                // TearDown counts open handles on the stub's volume alone, so the second volume is
                // checked here.
                EXPECT_EQ(other_fs.open_handles, 0);
                // The converted paths were released.
                EXPECT_TRUE(fw.pool.empty());
        }
        // The protocol is looked up once.
        fw.protocols.clear();
        // The last row left its overlong path as the fixed answer, which would replace this
        // conversion too. The load then succeeds although the protocol is no longer published, so
        // it works with the pointer found earlier.
        converter.answer.clear();
        set_options(u"initrd=HD(2,GPT,volume)/\\x.img");
        uint64_t base = 0, size = 0;
        EXPECT_EQ(bs::load_files_from_options(&image, u"initrd=", 14, NO_LIMIT, NO_LIMIT, &base, &size),
                  bs::EFI_SUCCESS);
        EXPECT_EQ(memory(base, size), "on the other volume");
        bs::release_pages(size, base);
}

// The options name an existing file throughout, yet no row may open it: once a provider is present
// it decides the outcome, even when it fails.
TEST_F(BootstubInitrd, MediaPathProvider) {
        esp.file("a.img", "from a file");
        set_options(u"initrd=a.img");
        const std::string data = pattern(100000, 'r');
        struct Row {
                const char *name;
                std::string data;
                // `size_answer` is the status for the first call, which asks how large the data
                // is, and `load_failure` the status for the real read. EFI_BUFFER_TOO_SMALL is the
                // one expected answer to the size query; plain success there counts as a failed
                // load. A device error during the read also reaches the caller as EFI_LOAD_ERROR.
                EFI_STATUS size_answer, load_failure;
                bool measurer;
                EFI_STATUS status;
                std::string messages;
        };
        const std::vector<Row> rows = {
                {"measured", data, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_SUCCESS, true, bs::EFI_SUCCESS,
                 "Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path\nMeasured initrd data into PCR 9\n"},
                {"no measurement protocol", data, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_SUCCESS, false, bs::EFI_SUCCESS,
                 "Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path\n"},
                {"zero length", "", bs::EFI_BUFFER_TOO_SMALL, bs::EFI_SUCCESS, true, bs::EFI_SUCCESS,
                 "Loaded initrd from LINUX_EFI_INITRD_MEDIA_GUID device path\n"},
                {"a failing read, no fallback to files", data, bs::EFI_BUFFER_TOO_SMALL, bs::EFI_DEVICE_ERROR, true,
                 bs::EFI_LOAD_ERROR, "ERROR: Failed to load initrd: 0x8000000000000001\n"},
                {"an odd answer to the size query", data, bs::EFI_SUCCESS, bs::EFI_SUCCESS, true, bs::EFI_LOAD_ERROR,
                 "ERROR: Failed to load initrd: 0x8000000000000001\n"},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware &f = FakeFirmware::current();
                f.console.clear();
                f.protocols.clear();
                // The provider of the previous row is gone by now, so its handle must be dropped
                // before the loader searches again. That removes the file system as well, which is
                // therefore registered anew.
                f.handles.clear();
                f.add_handle_protocol(handle_of(esp_device), bs::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID,
                                      &esp_fs.protocol);
                m.calls.clear();
                if (r.measurer)
                        f.add_protocol(bs::EFI_TCG2_PROTOCOL_GUID, &m.tcg2);
                FakeLoadFile2 provider;
                add_provider(provider, r.data);
                provider.size_query_answer = r.size_answer;
                provider.fail_load = r.load_failure;
                // Raises the threshold so that the informational "Loaded" and "Measured" lines are
                // printed along with the errors.
                bs::stub_options.log_threshold = 7;
                bs::InitrdTable *table = nullptr;
                EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, 0x7fffffffffff, &table), r.status);
                EXPECT_EQ(console(), r.messages);
                EXPECT_TRUE(esp_fs.opened.empty());
                // The remaining path handed to LoadFile is the end node alone.
                for (auto &p : provider.paths)
                        EXPECT_TRUE(p.empty());
                if (r.status != bs::EFI_SUCCESS) {
                        EXPECT_EQ(table, nullptr);
                        EXPECT_EQ(installed(), nullptr);
                        EXPECT_TRUE(f.pages.empty());
                        continue;
                }
                // The hard limit is already the last byte of a 64 KiB unit, so it is passed on
                // unchanged.
                EXPECT_EQ(f.max_addresses.back(), 0x7fffffffffffu);
                ASSERT_EQ(installed(), table);
                EXPECT_EQ(f.pool.at(table), std::make_pair(sizeof(bs::InitrdTable), uint32_t{bs::EfiLoaderData}));
                // Zero-length data still counts as a RAM disk: the table is installed with size 0,
                // but nothing is measured.
                EXPECT_EQ(table->size, r.data.size());
                EXPECT_EQ(memory(table->base, table->size), r.data);
                if (r.measurer && !r.data.empty())
                        EXPECT_EQ(m.calls, (std::vector<std::pair<uint64_t, uint64_t>>{{table->base, table->size}}));
                else
                        EXPECT_TRUE(m.calls.empty());
                bs::release_pages(table->size, table->base);
                // Installing a null pointer removes the entry. It happens before the table's
                // memory is freed, so the firmware does not keep a pointer to freed memory, and
                // later rows can expect no table and no pages.
                f.bs.InstallConfigurationTable(&bs::LINUX_EFI_INITRD_MEDIA_GUID, nullptr);
                f.bs.FreePool(table);
        }
}

TEST_F(BootstubInitrd, TableAndSwitches) {
        esp.file("a.img", "ramdisk");
        FakeLoadFile2 provider;
        add_provider(provider, "from the provider");
        // noinitrd wins over the provider, and over its own "initrd=1".
        set_options(u"noinitrd=1");
        bs::stub_options.no_initrd = true;
        EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, NO_LIMIT, nullptr), bs::EFI_SUCCESS);
        // The provider was not asked at all, not even for its size.
        EXPECT_TRUE(provider.paths.empty());
        EXPECT_TRUE(esp_fs.opened.empty());
        EXPECT_EQ(installed(), nullptr);
        bs::stub_options.no_initrd = false;

        // Files: the table gives the block; a table that cannot be installed takes the block with it.
        fw.handles.clear();
        fw.device_paths.clear();
        fw.add_handle_protocol(handle_of(esp_device), bs::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &esp_fs.protocol);
        set_options(u"initrd=a.img");
        bs::stub_options.log_threshold = 7;
        bs::InitrdTable *table = nullptr;
        EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, NO_LIMIT, &table), bs::EFI_SUCCESS);
        EXPECT_EQ(console(), "Loaded initrd from command line option\n");
        ASSERT_EQ(installed(), table);
        EXPECT_EQ(memory(table->base, table->size), "ramdisk");
        // Seven bytes still take a whole 64 KiB block, which is 16 pages of 4 KiB.
        EXPECT_EQ(fw.pages_of_type(bs::EfiLoaderData), 16u);
        bs::release_pages(table->size, table->base);
        fw.bs.InstallConfigurationTable(&bs::LINUX_EFI_INITRD_MEDIA_GUID, nullptr);
        fw.bs.FreePool(table);

        // Both faults strike after the file has been loaded, as the "Loaded" message before the
        // error shows. With no table to describe it the block is of no use to anyone, so it is
        // released, and so is the table's memory when only its installation fails.
        for (int failing : {0, 1}) {
                SCOPED_TRACE(failing ? "install fails" : "pool fails");
                fw.console.clear();
                if (failing)
                        fw.fail_install_table = bs::EFI_OUT_OF_RESOURCES;
                else
                        fw.fail_allocate_pool = bs::EFI_OUT_OF_RESOURCES;
                EXPECT_EQ(bs::load_initial_ramdisk(&image, NO_LIMIT, NO_LIMIT, nullptr), bs::EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(console(), "Loaded initrd from command line option\nERROR: Failed to load initrd: "
                                     "0x8000000000000009\n");
                EXPECT_TRUE(fw.pages.empty());
                EXPECT_TRUE(fw.pool.empty());
                // Both faults are cleared so that the second pass meets just its own.
                fw.fail_install_table = fw.fail_allocate_pool = bs::EFI_SUCCESS;
        }
        // Without the loaded image there are no options to name files.
        fw.console.clear();
        // The image supplies both the options and the device. With null there is no file to look
        // for, and the provider's handle is gone, so this counts as having no RAM disk.
        EXPECT_EQ(bs::load_initial_ramdisk(nullptr, NO_LIMIT, NO_LIMIT, nullptr), bs::EFI_SUCCESS);
        EXPECT_EQ(console(), "");
}

} // namespace
