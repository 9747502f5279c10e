// OEM strings structures from a made-up /sys/firmware/dmi, and the hardware IDs against Python's hashlib and uuid.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>

#include <string>

#include "files.h"
#include "hex.h"
#include "poisoned.h"
#include "sandbox.h"
#include "smbios11.h"

namespace {

using vxtest::run_command;

TEST(ReadSmbios11Field, Structures) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                setenv("container", "", 1);
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                const struct {
                        std::string raw;
                        int r;
                        std::string data;
                } cases[] = {
                        {std::string("\x0b\x05\x34\x12\x02"
                                     "a\0b\0\0",
                                     10),
                         0, std::string("a\0b\0\0", 5)},
                        {std::string("\x0b\x05\x00\x00\x00", 5), 0, ""},
                        {std::string("\x0b\x05\x00\x00", 4), -EBADMSG, ""},
                        {std::string("\x01\x05\x00\x00\x01"
                                     "a\0\0",
                                     8),
                         -EBADMSG, ""},
                        {std::string("\x0b\x06\x00\x00\x01"
                                     "a\0\0",
                                     8),
                         -EBADMSG, ""},
                };
                for (size_t i = 0; i < std::size(cases); i++) {
                        std::string dir = "/sys/firmware/dmi/entries/11-" + std::to_string(i);
                        vxtest::make_dirs(dir);
                        vxtest::write_file(dir + "/raw", cases[i].raw);
                }
                for (size_t i = 0; i < std::size(cases); i++) {
                        SCOPED_TRACE(i);
                        vxtest::Poisoned<char *, free> data;
                        vxtest::Poisoned<size_t> size;
                        ASSERT_EQ(read_smbios11_field(i, 1024 * 1024, data.put(), size.put()), cases[i].r);
                        if (cases[i].r < 0) {
                                EXPECT_TRUE(data.untouched() && size.untouched());
                                continue;
                        }
                        ASSERT_EQ(size.get(), cases[i].data.size());
                        EXPECT_EQ(std::string(data.get(), size.get()), cases[i].data);
                        EXPECT_EQ(data.get()[size.get()], '\0');
                }
                char *data;
                size_t size;
                EXPECT_EQ(read_smbios11_field(std::size(cases), 1024, &data, &size), -ENOENT) << "the end";
        });
}

TEST(ReadSmbios11Field, NoneInAContainer) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                setenv("container", "lxc", 1);
                ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                vxtest::make_dirs("/sys/firmware/dmi/entries/11-0");
                vxtest::write_file("/sys/firmware/dmi/entries/11-0/raw", std::string("\x0b\x05\x00\x00\x01"
                                                                                     "a\0\0",
                                                                                     8));
                char *data;
                size_t size;
                EXPECT_EQ(read_smbios11_field(0, 1024, &data, &size), -ENOENT);
        });
}

// The scheme's name-based UUIDs as Python computes them, printed as the bytes of the firmware GUID.
std::string peer_chids(const std::u16string (&fields)[_CHID_SMBIOS_FIELDS_MAX]) {
        std::string args;
        for (const std::u16string &f : fields) {
                std::string hex;
                for (char16_t c : f) {
                        char b[5];
                        snprintf(b, sizeof b, "%04x", static_cast<unsigned>(c));
                        hex += b;
                }
                args += " '" + hex + "'";
        }
        return run_command("python3 -c '\n"
                           "import hashlib, sys, uuid\n"
                           "fields = [bytes.fromhex(h).decode(\"utf-16-be\") for h in sys.argv[1:]]\n"
                           "masks = [0, 0, 0, 0x3f, 0x0f, 0x07, 0x39, 0x09, 0x35, 0x05, 0x33, 0x03, 0, 0x31, 0]\n"
                           "ns = uuid.UUID(\"70ffd812-4c7f-4c7d-0000-000000000000\").bytes\n"
                           "for m in masks:\n"
                           "    if not m:\n"
                           "        print(\"00\" * 16); continue\n"
                           "    name = \"&\".join(f for i, f in enumerate(fields) if m & (1 << i))\n"
                           "    d = bytearray(hashlib.sha1(ns + name.encode(\"utf-16-le\")).digest()[:16])\n"
                           "    d[6] = (d[6] & 0x0f) | 0x50; d[8] = (d[8] & 0x3f) | 0x80\n"
                           "    print(uuid.UUID(bytes=bytes(d)).bytes_le.hex())\n"
                           "'" +
                           args);
}

TEST(ChidCalculate, MatchesHashlib) {
        const std::u16string inputs[][_CHID_SMBIOS_FIELDS_MAX] = {
                {u"Vexmora Ltd.", u"Boards", u"V1", u"SKU-9", u"Vexmora", u"Base 2"},
                {u"M", u"", u"P", u"", u"", u""},
                {u"Müller GmbH", u"Ωmega", u"Πρo", u"x", u"y", u"z"},
        };
        for (const auto &fields : inputs) {
                const char16_t *p[_CHID_SMBIOS_FIELDS_MAX];
                for (size_t i = 0; i < _CHID_SMBIOS_FIELDS_MAX; i++)
                        p[i] = fields[i].c_str();
                vx_id128_t chids[CHID_TYPES_MAX];
                chid_calculate(p, chids);
                std::string ours;
                for (const vx_id128_t &c : chids)
                        ours += vxtest::to_hex(std::span<const uint8_t>(c.bytes, sizeof c.bytes)) + "\n";
                EXPECT_EQ(ours, peer_chids(fields));
                for (size_t v : {0, 1, 2, 12, 14})
                        EXPECT_TRUE(vx_id128_is_null(chids[v])) << v;
                // Version 5: the high nibble of the third group, stored little-endian in bytes 6 and 7.
                EXPECT_EQ(chids[9].bytes[7] >> 4, 5);
        }
}

} // namespace
