// Kernel image files told apart: gzip and text, PE programs of other kinds, add-ons and unified kernel images that
// clang, lld-link and llvm-objcopy build.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <string>

#include "kernel-image.h"
#include "log-capture.h"
#include "missing-peer.h"
#include "pe-image-builder.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::capture_log;

// Files of several kinds are built in a scratch directory, and inspect_kernel() has to name the
// kind of each and hand out the command line, kernel release and pretty name found inside. The
// images start from one small EFI program and differ only in the sections added to it, so the
// sections alone decide between plain PE, add-on and unified kernel image. str() lets a null
// result be compared and printed like a string. Without clang and lld the tests are skipped.
std::string str(const char *s) {
        return s ? s : "(null)";
}

TEST(InspectKernel, Kinds) {
        vxtest::TempDir d("kernel-image");
        // The second program is linked for the console subsystem. It is no EFI program but still
        // counts as PE.
        if (!vxtest::build_efi_program(d, vxtest::kPeNativeTarget, "efi.efi") ||
            !vxtest::build_efi_program(d, vxtest::kPeNativeTarget, "console.exe", "console"))
                VX_SKIP_MISSING_PEER() << "clang or lld is missing";
        vxtest::run_command("head -c 4096 /dev/zero | gzip -c > " + d / "vmlinuz.gz");
        d.file("text", "#!/bin/sh\necho no kernel\n");
        auto uki = [&](const std::string &out, const std::vector<std::pair<std::string, std::string>> &sections) {
                vxtest::add_pe_sections(d, d / "efi.efi", d / out, sections);
        };
        // PRETTY_NAME wins over NAME, so this image is called "Foo 1".
        uki("uki.efi", {{".osrel", "NAME=Foo\nPRETTY_NAME=\"Foo 1\"\n"},
                        {".cmdline", "root=/dev/vda quiet"},
                        {".uname", "6.1.0-vex"},
                        {".linux", "k"}});
        // Two sections, .osrel and .linux, are enough for a unified kernel image. With no
        // PRETTY_NAME the name falls back to NAME, and when PRETTY_NAME is empty and NAME missing,
        // as in the next image, to "Linux".
        uki("name-only.efi", {{".osrel", "NAME=Foo\n"}, {".linux", "k"}});
        uki("empty-pretty.efi", {{".osrel", "PRETTY_NAME=\n"}, {".linux", "k"}});
        uki("no-osrel.efi", {{".cmdline", "x"}, {".linux", "k"}});
        // Has neither .linux nor .osrel, but a command line, which makes it an add-on.
        uki("addon.efi", {{".cmdline", "debug"}, {".uname", "6.1"}});

        const struct {
                const char *file;
                KernelImageType type;
                const char *cmdline, *uname, *pretty_name;
        } cases[] = {
                {"vmlinuz.gz", KERNEL_IMAGE_TYPE_UNKNOWN, nullptr, nullptr, nullptr},
                {"text", KERNEL_IMAGE_TYPE_UNKNOWN, nullptr, nullptr, nullptr},
                {"console.exe", KERNEL_IMAGE_TYPE_PE, nullptr, nullptr, nullptr},
                {"efi.efi", KERNEL_IMAGE_TYPE_PE, nullptr, nullptr, nullptr},
                {"uki.efi", KERNEL_IMAGE_TYPE_UKI, "root=/dev/vda quiet", "6.1.0-vex", "Foo 1"},
                {"name-only.efi", KERNEL_IMAGE_TYPE_UKI, nullptr, nullptr, "Foo"},
                {"empty-pretty.efi", KERNEL_IMAGE_TYPE_UKI, nullptr, nullptr, "Linux"},
                // Without .osrel it is no unified kernel image.
                {"no-osrel.efi", KERNEL_IMAGE_TYPE_PE, nullptr, nullptr, nullptr},
                {"addon.efi", KERNEL_IMAGE_TYPE_ADDON, "debug", "6.1", nullptr},
        };
        // The files are first opened by name relative to this descriptor, and later in the loop by
        // full path with AT_FDCWD.
        OwnedFd dir{open(d.path().c_str(), O_DIRECTORY | O_CLOEXEC)};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.file);
                KernelImageType type = _KERNEL_IMAGE_TYPE_INVALID;
                // The output variables start out with strings of their own. inspect_kernel() must
                // overwrite them without freeing them, with null where the image has no such
                // value, so the old strings are kept in was and freed here.
                char *cmdline = strdup("x"), *uname = strdup("x"), *pretty_name = strdup("x");
                char *was[] = {cmdline, uname, pretty_name};
                ASSERT_EQ(inspect_kernel(dir.get(), c.file, &type, &cmdline, &uname, &pretty_name), 0);
                for (char *w : was)
                        free(w);
                // Compared as names first, so that a failure prints words and not numbers.
                EXPECT_STREQ(kernel_image_type_to_string(type), kernel_image_type_to_string(c.type));
                EXPECT_EQ(str(cmdline), str(c.cmdline));
                EXPECT_EQ(str(uname), str(c.uname));
                EXPECT_EQ(str(pretty_name), str(c.pretty_name));
                free(cmdline);
                free(uname);
                free(pretty_name);
                // Nothing wanted but the kind.
                EXPECT_EQ(inspect_kernel(AT_FDCWD, (d / c.file).c_str(), &type, nullptr, nullptr, nullptr), 0);
                EXPECT_EQ(type, c.type);
        }
        // A value outside the table gives null, not a read past its end.
        EXPECT_EQ(kernel_image_type_to_string(_KERNEL_IMAGE_TYPE_MAX), nullptr);
}

TEST(InspectKernel, Failures) {
        vxtest::TempDir d("kernel-image");
        if (!vxtest::build_efi_program(d, vxtest::kPeNativeTarget, "efi.efi"))
                VX_SKIP_MISSING_PEER() << "clang or lld is missing";
        // The command line has 16385 bytes, one more than 16 KiB, and is refused with -E2BIG.
        vxtest::add_pe_sections(d, d / "efi.efi", d / "big.efi",
                                {{".osrel", "NAME=Foo\n"}, {".cmdline", std::string(16385, 'x')}, {".linux", "k"}});
        vxtest::Poisoned<KernelImageType> type;
        vxtest::Poisoned<char *, free> cmdline;
        int r;
        std::string log = capture_log([&] {
                r = inspect_kernel(AT_FDCWD, (d / "big.efi").c_str(), type.put(), cmdline.put(), nullptr, nullptr);
        });
        EXPECT_EQ(r, -E2BIG);
        // A failed call writes none of its results, not even the kind, which does not depend on
        // the length of the command line.
        EXPECT_TRUE(type.untouched() && cmdline.untouched());
        // The log must not name the file here; the caller has only the error code to go by.
        EXPECT_EQ(log.find("big.efi"), std::string::npos) << log;
        // The same image asked only for its kind is fine.
        EXPECT_EQ(inspect_kernel(AT_FDCWD, (d / "big.efi").c_str(), type.put(), nullptr, nullptr, nullptr), 0);

        log = capture_log(
                [&] { r = inspect_kernel(AT_FDCWD, (d / "missing").c_str(), type.put(), nullptr, nullptr, nullptr); });
        EXPECT_EQ(r, -ENOENT);
        // A file that cannot be opened is logged with its full path and the text of the error,
        // besides returning -ENOENT.
        EXPECT_LOGGED(log, "Failed to open kernel image file '" + d / "missing" + "': No such file or directory");
}

} // namespace
