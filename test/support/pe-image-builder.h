// EFI executables that clang and lld-link build, and copies of them with sections that llvm-objcopy adds: unified
// kernel images, add-ons and other PE files for the tests of what reads them.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace vxtest {

#if defined(__x86_64__)
inline constexpr const char *kPeNativeTarget = "x86_64-unknown-windows", *kPeForeignTarget = "aarch64-unknown-windows";
#else
inline constexpr const char *kPeNativeTarget = "aarch64-unknown-windows", *kPeForeignTarget = "x86_64-unknown-windows";
#endif

// An empty EFI program (subsystem as lld-link names it) for the target, built in dir as out. False when the
// tools are missing.
inline bool build_efi_program(const TempDir &dir, const std::string &target, const std::string &out,
                              const std::string &subsystem = "efi_application") {
        if (!exists(dir / "efi-main.c"))
                dir.file("efi-main.c", "int efi_main(void *h, void *st) { (void) h; (void) st; return 0; }\n");
        int status = 0;
        run_command("clang --target=" + target + " -ffreestanding -nostdlib -fuse-ld=lld -Wl,-subsystem:" + subsystem +
                            " -Wl,-entry:efi_main -o " + dir / out + " " + dir / "efi-main.c 2>&1",
                    &status);
        return status == 0 && exists(dir / out);
}

// A copy of from with the sections appended in order (a name may repeat), written to the path out.
inline void add_pe_sections(const TempDir &dir, const std::string &from, const std::string &out,
                            const std::vector<std::pair<std::string, std::string>> &sections) {
        static int n = 0;
        std::string args;
        std::vector<std::string> flagged;
        for (const auto &[name, content] : sections) {
                std::string f = dir.file("section-" + std::to_string(n++), content);
                args += " --add-section " + name + "=" + f;
                if (std::find(flagged.begin(), flagged.end(), name) != flagged.end())
                        continue; // llvm-objcopy takes one flag setting per name
                flagged.push_back(name);
                args += " --set-section-flags " + name + "=data,readonly";
        }
        run_command("llvm-objcopy" + args + " " + from + " " + out + " 2>&1");
}

} // namespace vxtest
