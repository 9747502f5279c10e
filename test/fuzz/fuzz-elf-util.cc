// Fuzz target for the ELF and core analysis, made in the fuzzer's own process (the library's child for each
// file cost nearly all of an input's time, and would hide where a crash happens).
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include "elf-util.h"
#include "fd-util.h"
#include "log.h"
#include "vexmora/vx-json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        log_set_max_level(LOG_CRIT);

        OwnedFd fd{memfd_create("fuzz-elf-util", MFD_CLOEXEC)};
        assert_se(fd);
        assert_se(write(fd.get(), data, size) == static_cast<ssize_t>(size));

        char *text = nullptr;
        vx_json_variant *package = nullptr, *dlopen = nullptr;
        int r = parse_elf_object_in_process(fd.get(), "fuzz", nullptr, &text, &package, &dlopen);
        if (r == -EOPNOTSUPP) // libdw or libelf missing: nothing to exercise
                return 0;
        if (r >= 0)
                assert_se(package);
        free(text);
        vx_json_variant_unref(package);
        vx_json_variant_unref(dlopen);
        return 0;
}
