// A machine booted through EFI, made up in a sandbox: a tmpfs over /sys stands in for sysfs, its
// efivars directory for efivarfs, and the variables are files with their attribute word first.
#pragma once

#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <string_view>

#include "efivars.h"
#include "files.h"
#include "sandbox.h"

namespace vxtest {

// Runs body as PID 1 of a sandbox that is no container; with efi, /sys/firmware/efi/efivars exists.
// The library's process-wide caches start empty there.
inline void on_efi_machine(const std::function<void()> &body, bool efi = true, Location where = Location::current()) {
        run_in_sandbox(
                {},
                [&](Sandbox &) {
                        setenv("container", "", 1);
                        unsetenv("VEXMORA_FORCE_MEASURE");
                        ASSERT_EQ(mount("tmpfs", "/sys", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
                        if (efi)
                                make_dirs(EFIVARFS_PATH);
                        body();
                },
                where);
}

// Writes the efivarfs file of variable (name, dash, vendor GUID) as a new file: a new inode tells
// the library's caches of it apart even within one tick of the file system's clock.
inline void put_efi_variable(const std::string &variable, std::string_view value, uint32_t attributes = 7) {
        std::string s(reinterpret_cast<const char *>(&attributes), sizeof attributes);
        (void) unlink((EFIVARFS_PATH + variable).c_str());
        write_file(EFIVARFS_PATH + variable, s.append(value));
}

// The value of the variable's efivarfs file without its attribute word.
inline std::string efi_variable_value(const std::string &variable) {
        return read_file(EFIVARFS_PATH + variable).substr(sizeof(uint32_t));
}

// Little-endian UTF-16 bytes of s.
inline std::string utf16le(std::u16string_view s) {
        std::string b;
        for (char16_t c : s) {
                b += static_cast<char>(c & 0xFF);
                b += static_cast<char>(c >> 8);
        }
        return b;
}

} // namespace vxtest
