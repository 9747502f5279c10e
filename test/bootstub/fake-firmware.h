// A firmware for the stub's host tests: a system table whose services keep a ledger of every page and pool,
// configuration tables, variables, protocols by GUID, a console that records what it is given, graphics
// modes, a timer and key events, and copy and fill services that count their calls.
#pragma once

#include <setjmp.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bootstub/efi.h"

namespace vxtest {

using bootstub::EFI_BOOT_SERVICES;
using bootstub::EFI_CONFIGURATION_TABLE;
using bootstub::EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;
using bootstub::EFI_GRAPHICS_OUTPUT_PROTOCOL;
using bootstub::EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;
using bootstub::EFI_GRAPHICS_PIXEL_FORMAT;
using bootstub::EFI_GUID;
using bootstub::EFI_HANDLE;
using bootstub::EFI_INPUT_KEY;
using bootstub::EFI_MEMORY_DESCRIPTOR;
using bootstub::EFI_PIXEL_BITMASK;
using bootstub::EFI_RUNTIME_SERVICES;
using bootstub::EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
using bootstub::EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
using bootstub::EFI_STATUS;
using bootstub::EFI_SYSTEM_TABLE;

struct FakeGraphicsOutput {
        EFI_GRAPHICS_OUTPUT_PROTOCOL protocol;
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE mode;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION current;
        std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes;
        std::set<uint32_t> failing_queries;
        bool fail_set_mode = false;
        std::vector<uint32_t> set_mode_calls;
};

class FakeFirmware {
      public:
        // Installs itself as the stub's system table; the destructor puts the previous one back.
        FakeFirmware();
        ~FakeFirmware();
        FakeFirmware(const FakeFirmware &) = delete;
        FakeFirmware &operator=(const FakeFirmware &) = delete;

        static FakeFirmware &current();

        EFI_SYSTEM_TABLE st = {};
        EFI_BOOT_SERVICES bs = {};
        EFI_RUNTIME_SERVICES rt = {};
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL con_out = {};
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL con_in = {};

        // Pages: every 4 KiB page handed out, with its memory type. AllocateMaxAddress answers the highest
        // free range, moved down by page_skew pages, which makes misaligned answers.
        // The addresses lie in [memory_start, memory_end): a range no test touches, unless back_memory()
        // maps a real one, whose released pages are then poisoned.
        std::map<uint64_t, uint32_t> pages;
        uint64_t memory_start = 0x40000000, memory_end = UINT64_C(0x100000000000);
        void back_memory(size_t bytes);
        bool backed() const { return backing != nullptr; }
        uint64_t page_skew = 0;
        EFI_STATUS fail_allocate_pages = bootstub::EFI_SUCCESS;
        std::vector<uint64_t> page_requests;              // the page counts asked for
        std::vector<uint64_t> max_addresses;              // the ceilings asked for
        std::vector<std::pair<uint64_t, uint64_t>> freed; // address and pages of each FreePages
        uint64_t pages_of_type(uint32_t type) const;

        // Pool: live allocations with their types.
        std::map<void *, std::pair<size_t, uint32_t>> pool;
        // The bytes each FreePool released, as they were: secrets left behind show here.
        std::vector<std::vector<uint8_t>> released;
        EFI_STATUS fail_allocate_pool = bootstub::EFI_SUCCESS;

        // Configuration tables, mirrored into st.ConfigurationTable.
        std::vector<EFI_CONFIGURATION_TABLE> tables;
        EFI_STATUS fail_install_table = bootstub::EFI_SUCCESS;
        void *table(const EFI_GUID &guid) const;
        void add_table(const EFI_GUID &guid, void *table);

        // The memory map GetMemoryMap describes; fail_get_map answers the second (filling) call.
        std::vector<EFI_MEMORY_DESCRIPTOR> memory_map;
        EFI_STATUS size_query_answer = bootstub::EFI_BUFFER_TOO_SMALL;
        EFI_STATUS fail_get_map = bootstub::EFI_SUCCESS;
        uint64_t map_key = 0x1234;

        // Variables by name, with their attributes (7 when not given) and scripted read failures.
        std::map<std::u16string, std::vector<uint8_t>> variables;
        std::map<std::u16string, uint32_t> variable_attributes;
        std::map<std::u16string, EFI_STATUS> failing_variables;
        // SetVariable with no attributes and no data deletes; other writes are refused.
        std::vector<std::u16string> deleted_variables;
        EFI_STATUS fail_set_variable = bootstub::EFI_SUCCESS;

        // Protocols: LocateProtocol by GUID, and per handle for HandleProtocol and LocateHandleBuffer.
        std::vector<std::pair<EFI_GUID, void *>> protocols;
        std::vector<std::pair<EFI_HANDLE, std::vector<std::pair<EFI_GUID, void *>>>> handles;
        void add_protocol(const EFI_GUID &guid, void *interface);
        void add_handle_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface);
        // Each handle's device path, for LocateDevicePath: the longest one that begins the path asked for,
        // among the handles with the protocol.
        std::map<EFI_HANDLE, std::vector<uint8_t>> device_paths;
        // The controllers DisconnectController was asked to release.
        std::vector<EFI_HANDLE> disconnected;

        // Console: everything OutputString got, each call as one chunk.
        std::u16string console;
        std::vector<std::u16string> chunks;
        std::string console_utf8() const;

        // Timer and key events: WaitForEvent answers the key when one is queued, else the timer.
        std::vector<EFI_INPUT_KEY> keys;
        EFI_STATUS fail_wait = bootstub::EFI_SUCCESS;
        uint64_t timer_trigger = 0;
        uint32_t timer_type = 0;
        int open_events = 0;
        uint64_t stalled = 0;

        // ExitBootServices answers these in turn (then success) and records each map key; SetVirtualAddressMap
        // keeps the descriptors it was given.
        std::vector<EFI_STATUS> exit_answers;
        std::vector<uint64_t> exit_keys;
        int copy_calls_at_exit = -1; // copy and fill calls when ExitBootServices was first called
        EFI_STATUS virtual_map_answer = bootstub::EFI_SUCCESS;
        std::vector<std::vector<EFI_MEMORY_DESCRIPTOR>> virtual_maps;

        // jump_to_kernel records its arguments and returns to kernel_return, which the test sets with setjmp.
        struct KernelEntry {
                uint64_t base, tree, tree_size;
        };
        std::vector<KernelEntry> kernel_entries;
        jmp_buf *kernel_return = nullptr;

        // Calls of the firmware's CopyMem and SetMem.
        int copy_calls = 0;
        int set_calls = 0;

        void sync_tables();

      private:
        void *backing = nullptr;
        size_t backing_size = 0;
};

// The cache-maintenance instructions the stub ran, in order ("dc civac" with its address), and what the
// processor's cache type and level registers read.
struct FakeCpu {
        uint64_t ctr = 0x84448004;   // 64-byte lines, no IDC
        uint64_t clidr = 0x0a200023; // LoC 2, LoUIS 1, LoUU 1
        std::vector<std::pair<std::string, uint64_t>> calls;
};
FakeCpu &fake_cpu();

// A graphics output with the given modes, the current one being `current`.
void init_graphics_output(FakeGraphicsOutput &gop, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                          uint32_t current, uint64_t frame_buffer = 0x80000000);
EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                               EFI_PIXEL_BITMASK masks = {});

// Device-path nodes, and a whole path: the nodes, then the end node.
std::vector<uint8_t> hard_drive_node(uint32_t partition, const std::string &signature);
std::vector<uint8_t> file_path_node(const std::u16string &path);
std::vector<uint8_t> device_path(std::initializer_list<std::vector<uint8_t>> nodes);

// The text conversion for the hard-drive form "HD(n,...)", optionally followed by "/" and a file path, and for
// a plain file path, which is anything else. A non-empty answer is returned in place of the conversion.
// Results are pool.
struct FakeTextToDevicePath {
        bootstub::EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL protocol;
        std::vector<std::u16string> converted;
        std::vector<uint8_t> answer;
};
void init_text_to_device_path(FakeTextToDevicePath &converter);

// A simple file system over a scratch directory ("\" separates names). Each file is read at most read_chunk
// bytes at a time; zero_reads makes reads succeed with nothing.
struct FakeFileSystem {
        bootstub::EFI_SIMPLE_FILE_SYSTEM_PROTOCOL protocol;
        std::string root;
        EFI_STATUS fail_open_volume = bootstub::EFI_SUCCESS;
        EFI_STATUS fail_get_info = bootstub::EFI_SUCCESS;
        std::map<std::u16string, EFI_STATUS> failing_reads;
        size_t read_chunk = SIZE_MAX;
        bool zero_reads = false;
        std::vector<std::u16string> opened; // every name given to Open
        std::vector<size_t> reads;          // the size of each Read asked for
        int open_handles = 0;               // volumes and files not closed yet
};
void init_file_system(FakeFileSystem &fs, const std::string &root);

// A LoadFile2 provider of data, answering the size query with EFI_BUFFER_TOO_SMALL unless scripted otherwise.
struct FakeLoadFile2 {
        bootstub::EFI_LOAD_FILE2_PROTOCOL protocol;
        std::string data;
        EFI_STATUS size_query_answer = bootstub::EFI_BUFFER_TOO_SMALL;
        EFI_STATUS fail_load = bootstub::EFI_SUCCESS;
        std::vector<std::vector<uint8_t>> paths; // the remaining path of each call, up to its end node
};
void init_load_file2(FakeLoadFile2 &provider, std::string data);

bool operator==(const EFI_GUID &a, const EFI_GUID &b);

} // namespace vxtest
