// Fuzz target for the device tree the boot stub hands the kernel: any bytes as the firmware's tree, copied and
// given "/chosen" with a command line that the input's first byte picks. The firmware's table points at memory
// that holds at least a header and as much as the header's total size says (zeros past the input), which
// the stub is given as the tree's size, as no size, and as the input's own size. Whatever the tree, the stub
// reads only within that memory, writes only within the new tree's allocation, and what it built (when it
// says so) is a tree that libfdt reads.
#include <libfdt.h>
#include <stdint.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "bootstub/device-tree.h"
#include "fake-firmware.h"

namespace bs = bootstub;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1 || size > 1 << 20)
                return 0;
        static const char *const command_lines[] = {"", "root=/dev/vda quiet", "a\"b\\c kaslr-seed=1"};
        const char *command_line = command_lines[data[0] % 3];
        vxtest::FakeFirmware fw;
        std::vector<uint8_t> memory(data + 1, data + size);
        size_t input = memory.size();
        memory.resize(std::max(memory.size(), sizeof(struct fdt_header)));
        size_t total = fdt_totalsize(memory.data());
        if (total > 4 << 20)
                return 0;
        // An exact allocation, so that a read past the memory's end hits the sanitizer's redzone.
        memory.resize(std::max(memory.size(), total));
        memory.shrink_to_fit();
        for (uint64_t given : {static_cast<uint64_t>(total), uint64_t{0}, static_cast<uint64_t>(input)}) {
                if (given != 0 && given < sizeof(struct fdt_header))
                        continue;
                // The new tree's allocation, as the stub gets it: whatever the last input left in it.
                static std::vector<uint8_t> tree(bs::DEVICE_TREE_ALLOCATION);
                if (bs::fill_chosen_node(memory.data(), given, tree.data(), command_line) == bs::EFI_SUCCESS) {
                        if (fdt_check_header(tree.data()) != 0 || fdt_totalsize(tree.data()) > tree.size() ||
                            fdt_path_offset(tree.data(), "/chosen") < 0)
                                abort();
                }
        }
        return 0;
}
