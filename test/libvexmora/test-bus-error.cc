// Bus errors: setters, copies and moves, the conversions between error names and errno, and the maps.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>

#include "bus-error.h"
#include "errno-list.h"
#include "sandbox.h"

namespace {

// An error freed at the end of the scope, as callers hold them.
struct Error : vx_bus_error {
        Error() : vx_bus_error{} {}
        ~Error() { vx_bus_error_free(this); }
};

int errno_of(const char *name) {
        return -vx_bus_error_set(nullptr, name, nullptr);
}

TEST(BusError, NameToErrno) {
        struct {
                const char *name;
                int error;
        } cases[] = {
                {"org.freedesktop.DBus.Error.AccessDenied", EACCES},
                {"org.freedesktop.DBus.Error.FileNotFound", ENOENT},
                {"org.freedesktop.vexmora1.NoSuchUnit", ENOENT},
                {"org.freedesktop.vexmora1.BadUnitSetting", ENOEXEC},
                {"org.freedesktop.resolve1.DnsError.BADCOOKIE", EBADR},
                // The last row of the first map and one behind its end marker: the walk crosses maps.
                {"org.freedesktop.refresher1.NoCandidate", EALREADY},
                {"org.freedesktop.DBus.Error.ObjectPathInUse", EBUSY},
                // A generic failure and a missing home are not a refusal and not an existing object.
                {"org.freedesktop.DBus.Error.Failed", EIO},
                {"org.freedesktop.home1.NoSuchHome", ENOENT},
                {"System.Error.ENOEXEC", ENOEXEC},
                {"System.Error.EWOULDBLOCK", EAGAIN},
                {"System.Error.NOTANERRNO", EIO},
                {"System.Error.", EIO},
                {"org.example.Unknown", EIO},
                {"", EIO},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                EXPECT_EQ(errno_of(c.name), c.error);
                Error e;
                EXPECT_EQ(vx_bus_error_set_const(&e, c.name, nullptr), -c.error);
                EXPECT_EQ(vx_bus_error_get_errno(&e), c.error);
        }
        EXPECT_EQ(vx_bus_error_get_errno(nullptr), 0);
        Error empty;
        EXPECT_EQ(vx_bus_error_get_errno(&empty), 0);
}

TEST(BusError, ErrnoRoundTrip) {
        // Every errno that leaves as an error reply comes back as itself, unless it shares a
        // name with another errno; none comes back as a refusal it was not.
        for (int error = 1; error < 4096; error++) {
                SCOPED_TRACE(error);
                Error e;
                ASSERT_EQ(vx_bus_error_set_errno(&e, -error), -error);
                ASSERT_TRUE(vx_bus_error_is_set(&e));
                int back = vx_bus_error_get_errno(&e);
                if (errno_to_name(error) && !IN_SET(error, EPERM, ETIME, ENETRESET, ECONNABORTED)) {
                        EXPECT_EQ(back, error) << e.name;
                }
                if (!errno_to_name(error)) {
                        EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.Failed");
                        EXPECT_EQ(back, EIO);
                }
        }
}

TEST(BusError, SetErrno) {
        {
                Error e;
                EXPECT_EQ(vx_bus_error_set_errno(&e, -ENOENT), -ENOENT);
                EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.FileNotFound");
                EXPECT_STREQ(e.message, strerror(ENOENT)); // the C library's text, not the table's
        }
        {
                Error e;
                EXPECT_EQ(vx_bus_error_set_errno(&e, ENOEXEC), -ENOEXEC);
                EXPECT_STREQ(e.name, "System.Error.ENOEXEC");
                EXPECT_STREQ(e.message, strerror(ENOEXEC));
                EXPECT_EQ(e.need_free, 1);
        }
        {
                // The text is written into a buffer: the constant name becomes the error's own.
                ASSERT_EQ(errno_to_name(4000), nullptr);
                Error e;
                EXPECT_EQ(vx_bus_error_set_errno(&e, 4000), -4000);
                EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.Failed");
                EXPECT_STREQ(e.message, "Unknown error 4000");
                EXPECT_EQ(e.need_free, 1);
        }
        Error e;
        EXPECT_EQ(vx_bus_error_set_errno(&e, 0), 0);
        EXPECT_FALSE(vx_bus_error_is_set(&e));
        EXPECT_EQ(vx_bus_error_set_errno(nullptr, -EIO), -EIO);

        ASSERT_EQ(vx_bus_error_set_const(&e, "a.b", nullptr), -EIO);
        EXPECT_EQ(vx_bus_error_set_errno(&e, EIO), -EINVAL);
        EXPECT_STREQ(e.name, "a.b");
}

TEST(BusError, SetErrnoFormatted) {
        {
                Error e;
                errno = EXDEV;
                EXPECT_EQ(vx_bus_error_set_errnof(&e, EIO, "Reading %s failed: %m", "x"), -EIO);
                EXPECT_EQ(errno, EXDEV);
                EXPECT_STREQ(e.name, "org.freedesktop.DBus.Error.IOError");
                EXPECT_EQ(std::string(e.message), std::string("Reading x failed: ") + strerror(EIO));
                EXPECT_EQ(e.need_free, 1);
        }
        {
                Error e;
                EXPECT_EQ(vx_bus_error_set_errnof(&e, -ENOEXEC, nullptr), -ENOEXEC);
                EXPECT_STREQ(e.message, strerror(ENOEXEC));
        }
        Error e;
        EXPECT_EQ(vx_bus_error_set_errnof(&e, 0, "x"), 0);
        EXPECT_FALSE(vx_bus_error_is_set(&e));
        EXPECT_EQ(vx_bus_error_set_errnof(nullptr, ENOENT, "x"), -ENOENT);
}

TEST(BusError, Setters) {
        Error e;
        EXPECT_EQ(vx_bus_error_set(&e, nullptr, "text"), 0);
        EXPECT_FALSE(bus_error_is_dirty(&e));
        EXPECT_EQ(vx_bus_error_set(nullptr, "org.freedesktop.DBus.Error.AccessDenied", nullptr), -EACCES);

        EXPECT_EQ(vx_bus_error_setf(&e, "org.freedesktop.vexmora1.NoSuchUnit", "Unit %s not found.", "a.service"),
                  -ENOENT);
        EXPECT_STREQ(e.message, "Unit a.service not found.");
        EXPECT_EQ(e.need_free, 1);

        // A dirty error is refused and left alone.
        EXPECT_EQ(vx_bus_error_set(&e, "a.b", "x"), -EINVAL);
        EXPECT_EQ(vx_bus_error_set_const(&e, "a.b", "x"), -EINVAL);
        EXPECT_STREQ(e.name, "org.freedesktop.vexmora1.NoSuchUnit");
        vx_bus_error stray = {nullptr, nullptr, 1};
        EXPECT_EQ(vx_bus_error_set(&stray, "a.b", nullptr), -EINVAL);

        vx_bus_error_free(&e);
        EXPECT_FALSE(bus_error_is_dirty(&e));
        EXPECT_EQ(vx_bus_error_setf(&e, "a.b", nullptr), -EIO);
        EXPECT_EQ(e.message, nullptr);
}

TEST(BusError, CopyAndMove) {
        // Strings borrowed from a message are duplicated, so the copy outlives it.
        std::string name = "org.freedesktop.DBus.Error.InvalidArgs", text = "bad";
        vx_bus_error borrowed = {name.c_str(), text.c_str(), -1};
        Error copy;
        EXPECT_EQ(vx_bus_error_copy(&copy, &borrowed), -EINVAL);
        name.assign(name.size(), 'x');
        EXPECT_STREQ(copy.name, "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_STREQ(copy.message, "bad");
        EXPECT_EQ(copy.need_free, 1);

        // Constant strings are shared.
        static const char cname[] = "org.freedesktop.DBus.Error.NoMemory";
        vx_bus_error constant = {cname, nullptr, 0};
        Error shared;
        EXPECT_EQ(vx_bus_error_copy(&shared, &constant), -ENOMEM);
        EXPECT_EQ(shared.name, cname);
        EXPECT_EQ(shared.need_free, 0);

        Error untouched;
        EXPECT_EQ(vx_bus_error_copy(&untouched, nullptr), 0);
        EXPECT_EQ(vx_bus_error_copy(&shared, &copy), -EINVAL);

        Error moved;
        const char *owned = copy.name;
        EXPECT_EQ(vx_bus_error_move(&moved, &copy), -EINVAL);
        EXPECT_EQ(moved.name, owned);
        EXPECT_FALSE(bus_error_is_dirty(&copy));
        // An empty source empties the destination, which is overwritten unchecked.
        vx_bus_error_free(&moved);
        moved.name = cname;
        EXPECT_EQ(vx_bus_error_move(&moved, &copy), 0);
        EXPECT_FALSE(bus_error_is_dirty(&moved));

        ASSERT_EQ(vx_bus_error_set(&copy, "a.b", "c"), -EIO);
        EXPECT_EQ(vx_bus_error_move(nullptr, &copy), -EIO); // frees it: the sanitizer sees no leak
        EXPECT_FALSE(bus_error_is_dirty(&copy));
}

TEST(BusError, Names) {
        Error e;
        EXPECT_EQ(vx_bus_error_has_name(&e, nullptr), 1);
        EXPECT_EQ(vx_bus_error_has_name(nullptr, nullptr), 0);
        EXPECT_EQ(vx_bus_error_has_names_sentinel(nullptr, "a.b", nullptr), 0);
        EXPECT_EQ(vx_bus_error_has_names_sentinel(&e, "a.b", nullptr), 0);

        ASSERT_EQ(vx_bus_error_set_const(&e, "a.b", nullptr), -EIO);
        EXPECT_EQ(vx_bus_error_has_name(&e, "a.b"), 1);
        EXPECT_EQ(vx_bus_error_has_name(&e, nullptr), 0);
        EXPECT_EQ(vx_bus_error_has_names_sentinel(&e, "x.y", "a.b", nullptr), 1);
        EXPECT_EQ(vx_bus_error_has_names_sentinel(&e, "x.y", nullptr), 0);
}

TEST(BusError, MessageForLogs) {
        char buf[1024];
        Error e;
        ASSERT_EQ(vx_bus_error_set_const(&e, "org.freedesktop.DBus.Error.AccessDenied", "Go away"), -EACCES);
        EXPECT_STREQ(_bus_error_message(&e, EACCES, buf), "Access denied");
        vx_bus_error_free(&e);
        ASSERT_EQ(vx_bus_error_set_const(&e, "a.b", "Text"), -EIO);
        EXPECT_STREQ(_bus_error_message(&e, EIO, buf), "Text");
        EXPECT_STREQ(_bus_error_message(nullptr, -ENOENT, buf), strerror(ENOENT));
}

// Maps registered at run time stay for the process: each case runs in a child.
TEST(BusErrorMaps, RegisteredMapsOverrideInOrder) {
        vxtest::run_in_child([] {
                static const BusErrorMap first[] = {
                        {"org.example.Busy", EBUSY},
                        {"org.freedesktop.DBus.Error.Failed", ECANCELED},
                        BUS_ERROR_MAP_END,
                };
                static const BusErrorMap second[] = {
                        {"org.example.Busy", ENOSPC},
                        {"org.example.Other", EXDEV},
                        BUS_ERROR_MAP_END,
                };
                EXPECT_EQ(errno_of("org.example.Busy"), EIO);
                EXPECT_EQ(vx_bus_error_add_map(first), 1);
                EXPECT_EQ(vx_bus_error_add_map(first), 0);
                EXPECT_EQ(vx_bus_error_add_map(second), 1);
                EXPECT_EQ(errno_of("org.example.Busy"), EBUSY);
                EXPECT_EQ(errno_of("org.example.Other"), EXDEV);
                EXPECT_EQ(errno_of("org.freedesktop.DBus.Error.Failed"), ECANCELED);
                // The errno names are not looked up in maps.
                EXPECT_EQ(errno_of("System.Error.ENOENT"), ENOENT);
        });
}

TEST(BusErrorMaps, MalformedMapsAreRefused) {
        vxtest::run_in_child([] {
                static const BusErrorMap zero[] = {{"a.b", 0}, BUS_ERROR_MAP_END};
                static const BusErrorMap negative[] = {{"a.b", -EIO}, BUS_ERROR_MAP_END};
                static const BusErrorMap unterminated[] = {{"a.b", EIO}, {nullptr, 0}};
                EXPECT_EQ(vx_bus_error_add_map(nullptr), -EINVAL);
                EXPECT_EQ(vx_bus_error_add_map(zero), -EINVAL);
                EXPECT_EQ(vx_bus_error_add_map(negative), -EINVAL);
                EXPECT_EQ(vx_bus_error_add_map(unterminated), -EINVAL);
                EXPECT_EQ(errno_of("a.b"), EIO);
        });
}

TEST(BusErrorMaps, SectionHoldsBothMapsBackToBack) {
        // Rows up to the end marker: 133 and 34.
        size_t common = 0, standard = 0;
        while (bus_common_errors[common].name)
                common++;
        while (bus_standard_errors[standard].name)
                standard++;
        EXPECT_EQ(common, 133u);
        EXPECT_EQ(standard, 34u);
        EXPECT_EQ(bus_common_errors[common].code, BUS_ERROR_MAP_END_CODE);
        EXPECT_EQ(bus_standard_errors[standard].code, BUS_ERROR_MAP_END_CODE);

        // The library's own section, not the copies an executable may hold of the exported maps.
        Dl_info info;
        ASSERT_NE(dladdr(reinterpret_cast<void *>(vx_bus_error_set), &info), 0);
        std::string library = info.dli_fname;
        std::istringstream sections(vxtest::run_command("readelf -S -W " + library));
        std::string line;
        unsigned long address = 0;
        bool found = false;
        while (std::getline(sections, line)) {
                size_t at = line.find(BUS_ERROR_MAP_SECTION);
                if (at == std::string::npos)
                        continue;
                std::istringstream fields(line.substr(at));
                std::string name, type, offset, size;
                fields >> name >> type >> std::hex >> address >> offset >> size;
                EXPECT_EQ(strtoul(size.c_str(), nullptr, 16), 2704u) << line;
                found = true;
        }
        ASSERT_TRUE(found);

        // The common errors first, the standard ones right behind their end marker.
        std::istringstream symbols(vxtest::run_command("readelf -s -W --dyn-syms " + library));
        unsigned long common_at = 0, standard_at = 0;
        while (std::getline(symbols, line)) {
                std::istringstream fields(line);
                std::string number, value, rest;
                fields >> number >> value;
                if (line.find(" bus_common_errors@") != std::string::npos)
                        common_at = strtoul(value.c_str(), nullptr, 16);
                if (line.find(" bus_standard_errors@") != std::string::npos)
                        standard_at = strtoul(value.c_str(), nullptr, 16);
        }
        EXPECT_EQ(common_at, address);
        EXPECT_EQ(standard_at, address + (common + 1) * sizeof(BusErrorMap));
        EXPECT_TRUE(found);
}

} // namespace
