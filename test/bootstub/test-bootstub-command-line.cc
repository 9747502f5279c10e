// The command line from the load options: conversion within the limit, the cut at a whole argument, the
// measurement of the raw options, and the options the stub applies to itself.
#include <gtest/gtest.h>

#include <string.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bootstub/command-line.h"
#include "bootstub/measure.h"
#include "bootstub/stub-state.h"
#include "fake-firmware.h"

namespace {

using namespace vxtest;
namespace bs = bootstub;

// Counts what the stub hands to the measurement protocol.
struct Measured {
        bs::EFI_TCG2_PROTOCOL tcg2 = {};
        std::vector<std::pair<const void *, uint64_t>> calls;
};
Measured *measured = nullptr;

struct Options {
        std::vector<char16_t> units; // exactly the options: no terminator unless a row puts one in
        bs::EFI_LOADED_IMAGE_PROTOCOL image = {};

        explicit Options(const std::u16string &text, std::optional<uint32_t> size = {})
            : units(text.begin(), text.end()) {
                image.LoadOptions = units.empty() ? nullptr : units.data();
                image.LoadOptionsSize = size ? *size : static_cast<uint32_t>(units.size() * 2);
        }
};

std::u16string repeat(const std::u16string &s, size_t n) {
        std::u16string out;
        for (size_t i = 0; i < n; i++)
                out += s;
        return out;
}

TEST(BootstubCommandLine, Conversion) {
        struct Row {
                const char *name;
                std::u16string options;
                std::optional<uint32_t> size;
                std::string text;
                std::string message; // empty: no message
        };
        const std::string long_words = [] {
                std::string s = "ab";
                for (int i = 0; i < 681; i++)
                        s += " ab";
                return s;
        }();
        const std::vector<Row> rows = {
                {"plain", u"root=/dev/vda quiet", {}, "root=/dev/vda quiet", ""},
                {"quoted value", u"x=\"a b\" y", {}, "x=\"a b\" y", ""},
                {"words past the limit",
                 repeat(u"ab ", 1000),
                 {},
                 long_words,
                 "ERROR: Command line is too long: truncated to 2045 bytes"},
                {"one long word", repeat(u"a", 3000), {}, "", "ERROR: Command line is too long: truncated to 0 bytes"},
                {"spaces inside quotes are no cut",
                 u"x=\"" + repeat(u"a ", 1100) + u"\"",
                 {},
                 "",
                 "ERROR: Command line is too long: truncated to 0 bytes"},
                {"exactly the limit", repeat(u"a", 2047), {}, std::string(2047, 'a'), ""},
                {"final lone high surrogate", u"ab\xd800", {}, "ab", ""},
                {"lone high surrogate before the terminator", std::u16string(u"ab\xd800") + u'\0', {}, "ab", ""},
                {"lone high surrogate inside", u"a\xd800z", {}, "a\xef\xbf\xbdz", ""},
                {"lone low surrogate", u"a\xdc00z", {}, "a\xef\xbf\xbdz", ""},
                {"surrogate pair and wide units",
                 u"\xd83d\xde00\x00e9\x20ac",
                 {},
                 "\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac",
                 ""},
                {"line feed ends the text", u"abc\ndef", {}, "abc", ""},
                {"terminator ends the text", std::u16string(u"abc\0def", 7), {}, "abc", ""},
                {"size shorter than the units", u"abcdef", 6, "abc", ""},
                {"odd trailing byte ignored", u"abcdef", 7, "abc", ""},
        };
        for (const Row &r : rows) {
                SCOPED_TRACE(r.name);
                FakeFirmware fw;
                Options o(r.options, r.size);
                char *text = bs::load_options_to_utf8(&o.image);
                ASSERT_NE(text, nullptr);
                EXPECT_EQ(std::string(text), r.text);
                EXPECT_EQ(fw.pool.at(text).first, r.text.size() + 1); // counted exactly, allocated once
                EXPECT_EQ(fw.pool.at(text).second, bs::EfiLoaderData);
                std::string console = fw.console_utf8();
                if (r.message.empty())
                        EXPECT_EQ(console, "");
                else
                        EXPECT_EQ(console, "EFI stub: " + r.message + "\r\n");
                fw.bs.FreePool(text);
        }
}

TEST(BootstubCommandLine, MeasuresTheRawOptions) {
        for (uint32_t size : {0u, 1u, 7u, 8u}) {
                SCOPED_TRACE(size);
                FakeFirmware fw;
                Measured m;
                measured = &m;
                m.tcg2.HashLogExtendEvent = [](bs::EFI_TCG2_PROTOCOL *, uint64_t, uint64_t data, uint64_t length,
                                               bs::EFI_TCG2_EVENT *event) EFIAPI {
                        EXPECT_EQ(uint32_t{event->Header.PcrIndex}, 9u); // packed: compared by value
                        measured->calls.emplace_back(reinterpret_cast<const void *>(data), length);
                        return bs::EFI_SUCCESS;
                };
                fw.add_protocol(bs::EFI_TCG2_PROTOCOL_GUID, &m.tcg2);
                Options o(u"abcd", size);
                char *text = bs::load_options_to_utf8(&o.image);
                ASSERT_NE(text, nullptr);
                if (size == 0)
                        EXPECT_TRUE(m.calls.empty());
                else {
                        ASSERT_EQ(m.calls.size(), 1u);
                        EXPECT_EQ(m.calls[0].first, o.units.data());
                        EXPECT_EQ(m.calls[0].second, size); // the raw bytes, an odd one included
                }
                fw.bs.FreePool(text);
                measured = nullptr;
        }
}

TEST(BootstubCommandLine, ReadCommandLine) {
        {
                // Empty options: an empty text that is not measured and carries nothing to the kernel.
                FakeFirmware fw;
                Options o(u"");
                char *text = nullptr;
                ASSERT_EQ(bs::stub_read_command_line(&o.image, &text), bs::EFI_SUCCESS);
                ASSERT_NE(text, nullptr);
                EXPECT_STREQ(text, "");
                EXPECT_EQ(bs::stub_options.log_threshold, bs::DEFAULT_LOG_THRESHOLD);
                fw.bs.FreePool(text);
                EXPECT_TRUE(fw.pool.empty());
        }
        {
                FakeFirmware fw;
                Options o(u"quiet nokaslr");
                char *text = nullptr;
                ASSERT_EQ(bs::stub_read_command_line(&o.image, &text), bs::EFI_SUCCESS);
                EXPECT_STREQ(text, "quiet nokaslr");
                EXPECT_EQ(bs::stub_options.log_threshold, 4);
                EXPECT_TRUE(bs::stub_options.no_kaslr);
                fw.bs.FreePool(text);
                EXPECT_TRUE(fw.pool.empty()); // the parser's copy went back
        }
        {
                FakeFirmware fw;
                fw.fail_allocate_pool = bs::EFI_OUT_OF_RESOURCES;
                Options o(u"quiet");
                char *text = nullptr;
                EXPECT_EQ(bs::stub_read_command_line(&o.image, &text), bs::EFI_OUT_OF_RESOURCES);
                EXPECT_EQ(text, nullptr);
                EXPECT_EQ(fw.console_utf8(), "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n");
        }
}

TEST(BootstubCommandLine, StubOptions) {
        struct Expect {
                int32_t threshold = bs::DEFAULT_LOG_THRESHOLD;
                bool no_kaslr = false, no_initrd = false, no_virtual_map = false, no_soft_reserve = false,
                     quiesce_pci = false;
                uint32_t video = bs::VIDEO_NONE;
        };
        const std::vector<std::pair<const char *, Expect>> rows = {
                {"efi=novamap efi=debug", {.threshold = 10, .no_virtual_map = true}},
                {"efi=nosoftreserve", {.no_soft_reserve = true}},
                {"efi=nosoftreserve efi=debug", {.threshold = 10}},
                {"efi=disable_early_pci_dma", {.quiesce_pci = true}},
                {"efi=disable_early_pci_dma,no_disable_early_pci_dma", {}},
                {"efi=no_disable_early_pci_dma,disable_early_pci_dma", {}},
                {"efi=novamapx,xnovamap,novama efi", {}},
                {"-- nokaslr", {}},
                {"--=x nokaslr", {.no_kaslr = true}},
                {"nokaslr=0", {.no_kaslr = true}},
                {"  root=/dev/vda\tquiet  noinitrd ", {.threshold = 4, .no_initrd = true}},
                {"x=\"a nokaslr\" y", {}},
                {"\"nokaslr\"", {.no_kaslr = true}},
                {"nokaslrx kaslr NOKASLR", {}},
                {"video=efifb:list", {.video = bs::VIDEO_LIST}},
                {"video=vesafb:list video", {}},
        };
        for (const auto &[text, e] : rows) {
                SCOPED_TRACE(text);
                FakeFirmware fw;
                ASSERT_EQ(bs::apply_stub_options(text), bs::EFI_SUCCESS);
                const bs::StubOptions &o = bs::stub_options;
                EXPECT_EQ(o.log_threshold, e.threshold);
                EXPECT_EQ(o.no_kaslr, e.no_kaslr);
                EXPECT_EQ(o.no_initrd, e.no_initrd);
                EXPECT_EQ(o.no_virtual_map, e.no_virtual_map);
                EXPECT_EQ(o.no_soft_reserve, e.no_soft_reserve);
                EXPECT_EQ(o.quiesce_pci, e.quiesce_pci);
                EXPECT_EQ(o.video.kind, e.video);
                EXPECT_TRUE(fw.pool.empty());
        }
        FakeFirmware fw;
        EXPECT_EQ(bs::apply_stub_options(nullptr), bs::EFI_SUCCESS);
        fw.fail_allocate_pool = bs::EFI_OUT_OF_RESOURCES;
        EXPECT_EQ(bs::apply_stub_options("nokaslr"), bs::EFI_OUT_OF_RESOURCES);
        EXPECT_FALSE(bs::stub_options.no_kaslr);
}

TEST(BootstubCommandLine, OnlyTheFirstLimitOfBytesIsParsed) {
        FakeFirmware fw;
        std::string text(bs::COMMAND_LINE_MAX - 1, 'a');
        text += " nokaslr quiet";
        ASSERT_EQ(bs::apply_stub_options(text.c_str()), bs::EFI_SUCCESS);
        EXPECT_FALSE(bs::stub_options.no_kaslr); // cut to "n"
        EXPECT_EQ(bs::stub_options.log_threshold, bs::DEFAULT_LOG_THRESHOLD);
}

TEST(BootstubCommandLine, SplitArguments) {
        using Arg = std::pair<std::string, std::optional<std::string>>;
        const std::vector<std::pair<const char *, std::vector<Arg>>> rows = {
                {"x=\"a b\" y", {{"x", "a b"}, {"y", {}}}},
                {"\"x y\" z", {{"x y", {}}, {"z", {}}}},
                {"a=b=c", {{"a", "b=c"}}},
                {"=a", {{"=a", {}}}},
                {"a= b", {{"a", ""}, {"b", {}}}},
                {"a=\"\"", {{"a", ""}}},
                {"a\t\n b", {{"a", {}}, {"b", {}}}},
        };
        for (const auto &[input, expected] : rows) {
                SCOPED_TRACE(input);
                std::string buffer = input;
                char *pos = buffer.data();
                std::vector<Arg> got;
                while (*pos) {
                        char *param, *value;
                        pos = bs::split_next_argument(pos, &param, &value);
                        got.emplace_back(param, value ? std::optional<std::string>(value) : std::nullopt);
                }
                EXPECT_EQ(got, expected);
        }
}

TEST(BootstubCommandLine, ListMembership) {
        struct Row {
                const char *list, *item;
                bool found;
        };
        for (Row r : {Row{"debug", "debug", true}, Row{"a,debug", "debug", true}, Row{"debug,a", "debug", true},
                      Row{"debugx", "debug", false}, Row{"xdebug", "debug", false}, Row{"deb", "debug", false},
                      Row{"a,,debug", "debug", true}, Row{"", "debug", false}, Row{"a,b,", "debug", false}}) {
                SCOPED_TRACE(std::string(r.list) + " / " + r.item);
                EXPECT_EQ(bs::option_list_contains(r.list, r.item), r.found);
        }
}

} // namespace
