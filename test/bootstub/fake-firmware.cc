// A firmware for the stub's host tests.
#include "fake-firmware.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "bootstub/cpu-cache.h"
#include "bootstub/initrd.h"
#include "bootstub/platform.h"
#include "bootstub/stub-state.h"

namespace vxtest {

using namespace bootstub;

namespace {

// Firmware calls are plain functions with no object of their own, so they find the instance
// through this pointer. The constructor sets it and the destructor clears it.
FakeFirmware *active = nullptr;
EFI_SYSTEM_TABLE *previous = nullptr;

// Lives outside FakeFirmware because the cpu_* functions at the end take no arguments. Each new
// firmware resets it, so the recorded calls belong to one instance.
FakeCpu cpu;

// Dereferences the active instance, so a FakeFirmware must exist whenever the stub calls into the
// table.
FakeFirmware &fw() {
        return FakeFirmware::current();
}

// The map is sorted by page address, so one lookup is enough: the first taken page at or above
// start has to lie at or past the end. For two pages of 4096 bytes at 0x10000, a page at 0x11000
// blocks and one at 0x12000 does not.
bool range_free(uint64_t start, uint64_t n) {
        auto it = fw().pages.lower_bound(start);
        return it == fw().pages.end() || it->first >= start + n * EFI_PAGE_SIZE;
}

EFI_STATUS EFIAPI allocate_pages(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uintptr_t n,
                                 EFI_PHYSICAL_ADDRESS *memory) {
        FakeFirmware &f = fw();
        // Noted before any failure is considered, so tests also see the requests that were
        // refused.
        f.page_requests.push_back(n);
        if (f.fail_allocate_pages != EFI_SUCCESS)
                return f.fail_allocate_pages;
        uint64_t start;
        if (type == AllocateAddress)
                start = *memory;
        else if (type == AllocateMaxAddress) {
                f.max_addresses.push_back(*memory);
                // The given limit is the last usable address, hence the + 1 before rounding down
                // to a page. A limit of 0x1fffff below memory_end gives a top of 0x200000, and two
                // pages without skew then start at 0x1fe000.
                uint64_t top = std::min(*memory + 1, f.memory_end) / EFI_PAGE_SIZE * EFI_PAGE_SIZE;
                // Has to come before the subtraction below, which could otherwise go below zero
                // and wrap to a huge address.
                if (top < f.memory_start + (n + f.page_skew) * EFI_PAGE_SIZE)
                        return EFI_OUT_OF_RESOURCES;
                start = top - (n + f.page_skew) * EFI_PAGE_SIZE;
                // Slides down one page at a time until the block fits between taken pages.
                // page_skew only moves the first try away from the top.
                while (start >= f.memory_start && !range_free(start, n))
                        start -= EFI_PAGE_SIZE;
                if (start < f.memory_start)
                        return EFI_OUT_OF_RESOURCES;
        } else
                return EFI_INVALID_PARAMETER;
        // Matters for AllocateAddress: the search above already yields an aligned, free range.
        if (start % EFI_PAGE_SIZE || !range_free(start, n))
                return EFI_NOT_FOUND;
        // Pages are entered one by one, not as a block, so free_pages can release part of an
        // allocation.
        for (uint64_t i = 0; i < n; i++)
                f.pages[start + i * EFI_PAGE_SIZE] = memory_type;
        *memory = start;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pages(EFI_PHYSICAL_ADDRESS memory, uintptr_t n) {
        FakeFirmware &f = fw();
        // The call is recorded first, then checked in full before anything is erased, so a range
        // with one unknown page leaves the map unchanged.
        f.freed.emplace_back(memory, n);
        for (uint64_t i = 0; i < n; i++)
                if (!f.pages.count(memory + i * EFI_PAGE_SIZE))
                        return EFI_NOT_FOUND;
        for (uint64_t i = 0; i < n; i++)
                f.pages.erase(memory + i * EFI_PAGE_SIZE);
        // Bytes left behind in released memory show, and so does a read of it.
        if (f.backed())
                memset(reinterpret_cast<void *>(memory), 0x5a, n * EFI_PAGE_SIZE);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI get_memory_map(uintptr_t *map_size, EFI_MEMORY_DESCRIPTOR *map, uintptr_t *map_key,
                                 uintptr_t *desc_size, uint32_t *desc_version) {
        FakeFirmware &f = fw();
        size_t need = f.memory_map.size() * sizeof(EFI_MEMORY_DESCRIPTOR);
        *desc_size = sizeof(EFI_MEMORY_DESCRIPTOR);
        *desc_version = 1;
        // A null map is the size query. It answers with size_query_answer, which a test can set,
        // and is not touched by fail_get_map; that one applies to calls with a buffer.
        if (!map) {
                *map_size = need;
                return f.size_query_answer;
        }
        if (f.fail_get_map != EFI_SUCCESS)
                return f.fail_get_map;
        // The needed size is reported back but the key is not written, so a caller cannot go on to
        // ExitBootServices with a key from a call that was too small.
        if (*map_size < need) {
                *map_size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        if (need)
                memcpy(map, f.memory_map.data(), need);
        *map_size = need;
        *map_key = f.map_key;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI allocate_pool(EFI_MEMORY_TYPE type, uintptr_t size, void **buffer) {
        FakeFirmware &f = fw();
        if (f.fail_allocate_pool != EFI_SUCCESS)
                return f.fail_allocate_pool;
        // Garbage in fresh pool shows a record the stub forgot to fill.
        void *p = malloc(size ? size : 1);
        memset(p, 0xa5, size);
        // Size and type are kept per block. free_pool needs the size, and blocks still listed at
        // the end are released by the destructor.
        f.pool[p] = {size, type};
        *buffer = p;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI free_pool(void *buffer) {
        FakeFirmware &f = fw();
        // A pointer that is not in the pool, such as one freed before, is refused and never
        // reaches free().
        auto it = f.pool.find(buffer);
        if (it == f.pool.end())
                return EFI_INVALID_PARAMETER;
        auto *bytes = static_cast<uint8_t *>(buffer);
        // The contents are saved before the block goes, so a test can look at what the stub left
        // in it. The size comes from the map entry, so this also has to precede the erase.
        f.released.emplace_back(bytes, bytes + it->second.first);
        f.pool.erase(it);
        free(buffer);
        return EFI_SUCCESS;
}

struct FakeEvent {
        int id;
};

EFI_STATUS EFIAPI create_event(uint32_t type, EFI_TPL, void *, void *, EFI_EVENT *event) {
        // The type has to be EVT_TIMER exactly; combined with a notify flag it is refused.
        if (type != EVT_TIMER)
                return EFI_INVALID_PARAMETER;
        // Balanced by close_event: a count above zero at the end of a test means that an event was
        // left open.
        fw().open_events++;
        *event = new FakeEvent{1};
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_timer(EFI_EVENT, EFI_TIMER_DELAY type, uint64_t trigger) {
        // Only recorded. No time passes here; wait_for_event decides what fires.
        fw().timer_type = type;
        fw().timer_trigger = trigger;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI wait_for_event(uintptr_t n, EFI_EVENT *events, uintptr_t *index) {
        FakeFirmware &f = fw();
        if (f.fail_wait != EFI_SUCCESS)
                return f.fail_wait;
        // Expects two events with the key event first. With no key queued the answer is index 1,
        // the second event, at once, so a timeout takes no real time.
        if (n != 2 || events[0] != f.con_in.WaitForKey)
                return EFI_INVALID_PARAMETER;
        *index = f.keys.empty() ? 1 : 0;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI close_event(EFI_EVENT event) {
        fw().open_events--;
        delete static_cast<FakeEvent *>(event);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI handle_protocol(EFI_HANDLE handle, const EFI_GUID *guid, void **interface) {
        // Handles are compared by address and GUIDs by content. An unknown handle and a known one
        // without the protocol give the same EFI_UNSUPPORTED.
        for (auto &[h, list] : fw().handles)
                if (h == handle)
                        for (auto &[g, p] : list)
                                if (g == *guid) {
                                        *interface = p;
                                        return EFI_SUCCESS;
                                }
        return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI disconnect_controller(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child) {
        // Only a full disconnect is accepted, with no particular driver or child named.
        if (driver || child)
                return EFI_INVALID_PARAMETER;
        fw().disconnected.push_back(controller);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI install_configuration_table(const EFI_GUID *guid, void *table) {
        FakeFirmware &f = fw();
        if (f.fail_install_table != EFI_SUCCESS)
                return f.fail_install_table;
        // One entry per GUID: a second install with a table replaces the pointer, and one with
        // null removes the entry. Returning right after the erase matters, as the iterator is no
        // longer valid.
        for (auto it = f.tables.begin(); it != f.tables.end(); it++)
                if (it->VendorGuid == *guid) {
                        if (table)
                                it->VendorTable = table;
                        else
                                f.tables.erase(it);
                        f.sync_tables();
                        return EFI_SUCCESS;
                }
        // Removing a table that was never installed is an error, not a quiet success.
        if (!table)
                return EFI_NOT_FOUND;
        f.tables.push_back({*guid, table});
        f.sync_tables();
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI stall(uintptr_t microseconds) {
        fw().stalled += microseconds;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_handle_buffer(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID *guid, void *, uintptr_t *count,
                                       EFI_HANDLE **buffer) {
        if (type != ByProtocol)
                return EFI_INVALID_PARAMETER;
        // Handles are returned in the order they were registered.
        std::vector<EFI_HANDLE> found;
        for (auto &[h, list] : fw().handles)
                for (auto &[g, p] : list)
                        if (g == *guid)
                                found.push_back(h);
        if (found.empty())
                return EFI_NOT_FOUND;
        void *p;
        // The array comes from the tracked pool, so the caller has to give it back with FreePool,
        // and a forgotten one stays visible in pool.
        allocate_pool(EfiBootServicesData, found.size() * sizeof(EFI_HANDLE), &p);
        memcpy(p, found.data(), found.size() * sizeof(EFI_HANDLE));
        *count = found.size();
        *buffer = static_cast<EFI_HANDLE *>(p);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI locate_protocol(const EFI_GUID *guid, void *, void **interface) {
        // Searches only what add_protocol registered; protocols attached to a handle are not found
        // this way.
        for (auto &[g, p] : fw().protocols)
                if (g == *guid) {
                        *interface = p;
                        return EFI_SUCCESS;
                }
        return EFI_NOT_FOUND;
}

void EFIAPI copy_mem(void *dst, const void *src, uintptr_t n) {
        // Counted so that exit_boot_services can note how many copies and fills came before it.
        // memmove is used because CopyMem allows the two ranges to overlap.
        fw().copy_calls++;
        memmove(dst, src, n);
}

void EFIAPI set_mem(void *dst, uintptr_t n, uint8_t value) {
        // Size comes before value here, the reverse of memset.
        fw().set_calls++;
        memset(dst, value, n);
}

EFI_STATUS EFIAPI get_variable(const CHAR16 *name, const EFI_GUID *, uint32_t *attributes, uintptr_t *size,
                               void *data) {
        // Looked up first, so a test can make a variable fail whether or not it exists. The vendor
        // GUID is ignored: names alone tell variables apart.
        if (auto failing = fw().failing_variables.find(name); failing != fw().failing_variables.end())
                return failing->second;
        auto it = fw().variables.find(name);
        if (it == fw().variables.end())
                return EFI_NOT_FOUND;
        // The needed size goes back to the caller, who can then retry with a larger buffer, as
        // with GetMemoryMap.
        if (*size < it->second.size()) {
                *size = it->second.size();
                return EFI_BUFFER_TOO_SMALL;
        }
        if (!it->second.empty())
                memcpy(data, it->second.data(), it->second.size());
        *size = it->second.size();
        if (attributes) {
                // A variable without attributes of its own reports 7.
                auto a = fw().variable_attributes.find(name);
                *attributes = a == fw().variable_attributes.end() ? 7 : a->second;
        }
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI set_variable(const CHAR16 *name, const EFI_GUID *, uint32_t attributes, uintptr_t size,
                               const void *) {
        FakeFirmware &f = fw();
        if (f.fail_set_variable != EFI_SUCCESS)
                return f.fail_set_variable;
        // Only deletion is supported, which is zero attributes together with zero size. Anything
        // that would store data is refused.
        if (attributes != 0 || size != 0)
                return EFI_INVALID_PARAMETER;
        if (!f.variables.erase(name))
                return EFI_NOT_FOUND;
        f.deleted_variables.push_back(name);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, const CHAR16 *text) {
        std::u16string s(text);
        // chunks keeps the text of each call apart, while console joins it all.
        fw().chunks.push_back(s);
        fw().console += s;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *key) {
        // Shares its queue with wait_for_event: as long as a key is left there the wait reports
        // index 0, and each read takes one from the front.
        if (fw().keys.empty())
                return EFI_NOT_READY;
        *key = fw().keys.front();
        fw().keys.erase(fw().keys.begin());
        return EFI_SUCCESS;
}

// The stub passes back only the protocol pointer, and this map leads from it to the fake. at() in
// gop_of throws for a pointer that init_graphics_output never registered.
std::map<EFI_GRAPHICS_OUTPUT_PROTOCOL *, FakeGraphicsOutput *> graphics_outputs;

FakeGraphicsOutput *gop_of(EFI_GRAPHICS_OUTPUT_PROTOCOL *p) {
        return graphics_outputs.at(p);
}

EFI_STATUS EFIAPI gop_query_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode, uintptr_t *size,
                                 EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info) {
        FakeGraphicsOutput *g = gop_of(self);
        // Modes listed in failing_queries leave gaps in an otherwise valid range, so a caller has
        // to go on after a failure to see the later modes.
        if (mode >= g->modes.size() || g->failing_queries.count(mode))
                return EFI_INVALID_PARAMETER;
        void *p;
        allocate_pool(EfiBootServicesData, sizeof **info, &p);
        memcpy(p, &g->modes[mode], sizeof **info);
        *size = sizeof **info;
        *info = static_cast<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *>(p);
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI gop_set_mode(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode) {
        FakeGraphicsOutput *g = gop_of(self);
        // Recorded even when the mode is then refused.
        g->set_mode_calls.push_back(mode);
        if (g->fail_set_mode || mode >= g->modes.size())
                return EFI_UNSUPPORTED;
        g->mode.Mode = mode;
        // mode.Info points at current, so this copy is what makes the new mode visible through the
        // protocol.
        g->current = g->modes[mode];
        return EFI_SUCCESS;
}

// The length is 16 bits, low byte first, and includes the four-byte header: bytes 4 and 1 mean 4 +
// 256 = 260.
size_t node_length(const uint8_t *node) {
        return node[2] | static_cast<size_t>(node[3]) << 8;
}

bool is_end_node(const uint8_t *node) {
        return node[0] == END_DEVICE_PATH_TYPE;
}

// The bytes of a path up to (without) its end node.
size_t path_length(const uint8_t *path) {
        size_t n = 0;
        // The path needs an end node and no node may have length 0, or the walk would not finish.
        // A 42-byte disk node followed by an 8-byte file node gives 50.
        while (!is_end_node(path + n))
                n += node_length(path + n);
        return n;
}

bool handle_has(EFI_HANDLE handle, const EFI_GUID &guid) {
        for (auto &[h, list] : fw().handles)
                if (h == handle)
                        for (auto &[g, p] : list)
                                if (g == guid)
                                        return true;
        return false;
}

EFI_STATUS EFIAPI locate_device_path(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path, EFI_HANDLE *device) {
        auto *asked = reinterpret_cast<const uint8_t *>(*path);
        size_t asked_length = path_length(asked);
        EFI_HANDLE best = nullptr;
        size_t best_length = 0;
        for (auto &[handle, bytes] : fw().device_paths) {
                size_t n = path_length(bytes.data());
                // Looks for the longest registered path that starts the asked one and whose handle
                // has the protocol. The length test comes first and keeps memcmp within the asked
                // path. For a 42-byte disk path and an asked one of 50 bytes, the caller gets the
                // remainder from offset 42, the file node.
                if (n <= asked_length && (best == nullptr || n > best_length) && memcmp(bytes.data(), asked, n) == 0 &&
                    handle_has(handle, *guid)) {
                        best = handle;
                        best_length = n;
                }
        }
        if (!best)
                return EFI_NOT_FOUND;
        *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(asked + best_length));
        *device = best;
        return EFI_SUCCESS;
}

void *pool_copy(const std::vector<uint8_t> &bytes) {
        void *p = nullptr;
        allocate_pool(EfiBootServicesData, bytes.size(), &p);
        memcpy(p, bytes.data(), bytes.size());
        return p;
}

// ConvertTextToDevicePath gets no protocol pointer, so the function cannot tell which converter
// was called and takes the first entry. init_text_to_device_path clears the map to keep it at one.
std::map<EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL *, FakeTextToDevicePath *> converters;

EFI_DEVICE_PATH_PROTOCOL *EFIAPI convert_text_to_device_path(const CHAR16 *text) {
        FakeTextToDevicePath *c = converters.begin()->second; // one converter at a time
        std::u16string t(text);
        c->converted.push_back(t);
        // A prepared answer is copied as it stands, with no end node added, so it has to bring its
        // own.
        if (!c->answer.empty())
                return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool_copy(c->answer));
        std::vector<uint8_t> bytes;
        // rfind from position 0 tests the prefix only. "HD(1,GPT,x)/a.efi" becomes a disk node
        // followed by a file node for "a.efi"; other text becomes a single file node.
        if (t.rfind(u"HD(", 0) == 0 && t.find(u')') != std::u16string::npos) {
                size_t close = t.find(u')');
                std::string args;
                for (size_t i = 3; i < close; i++)
                        args += static_cast<char>(t[i]);
                // strtoul stops at the first comma, so "1,GPT,x" gives partition 1, while the
                // whole argument text serves as the signature.
                bytes = hard_drive_node(static_cast<uint32_t>(strtoul(args.c_str(), nullptr, 10)), args);
                if (close + 1 < t.size() && t[close + 1] == u'/') {
                        auto file = file_path_node(t.substr(close + 2));
                        bytes.insert(bytes.end(), file.begin(), file.end());
                }
        } else
                bytes = file_path_node(t);
        bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
        return static_cast<EFI_DEVICE_PATH_PROTOCOL *>(pool_copy(bytes));
}

// One per open handle, each with its own position, so two handles to the same file read
// independently.
struct FakeFile {
        EFI_FILE_PROTOCOL protocol;
        FakeFileSystem *fs;
        std::u16string name;
        std::string content;
        bool directory;
        size_t position = 0;
};

std::map<EFI_FILE_PROTOCOL *, FakeFile *> open_files;
std::map<EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, FakeFileSystem *> file_systems;
std::map<EFI_LOAD_FILE2_PROTOCOL *, FakeLoadFile2 *> load_file2_providers;

FakeFile *file_of(EFI_FILE_PROTOCOL *p) {
        return open_files.at(p);
}

EFI_STATUS EFIAPI file_close(EFI_FILE_PROTOCOL *self) {
        FakeFile *f = file_of(self);
        // The count lives in the file system and is lowered while f still exists. self points into
        // f and must not be used after the delete.
        f->fs->open_handles--;
        open_files.erase(self);
        delete f;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_read(EFI_FILE_PROTOCOL *self, uintptr_t *size, void *buffer) {
        FakeFile *f = file_of(self);
        f->fs->reads.push_back(*size);
        if (auto it = f->fs->failing_reads.find(f->name); it != f->fs->failing_reads.end())
                return it->second;
        // A request for 100 bytes with 30 left and a chunk of 16 returns 16, then 14, then 0.
        // Short reads are successes, so the caller has to loop.
        size_t n = std::min({static_cast<size_t>(*size), f->content.size() - f->position, f->fs->read_chunk});
        // Success with no bytes although some are left, for testing that a read loop gives up.
        if (f->fs->zero_reads)
                n = 0;
        memcpy(buffer, f->content.data() + f->position, n);
        f->position += n;
        *size = n;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI file_get_info(EFI_FILE_PROTOCOL *self, const EFI_GUID *type, uintptr_t *size, void *buffer) {
        FakeFile *f = file_of(self);
        if (!(*type == EFI_FILE_INFO_ID))
                return EFI_UNSUPPORTED;
        if (f->fs->fail_get_info != EFI_SUCCESS)
                return f->fs->fail_get_info;
        // Without a backslash rfind gives npos, and npos + 1 wraps to 0, so the whole name is
        // kept. "a\b.efi" gives "b.efi".
        std::u16string base = f->name.substr(f->name.rfind(u'\\') + 1);
        size_t need = sizeof(EFI_FILE_INFO) + (base.size() + 1) * sizeof(CHAR16);
        if (*size < need) {
                *size = need;
                return EFI_BUFFER_TOO_SMALL;
        }
        auto *info = static_cast<EFI_FILE_INFO *>(buffer);
        *info = {};
        info->Size = need;
        info->FileSize = f->content.size();
        // Rounded up to whole 512-byte units: 513 bytes take 1024.
        info->PhysicalSize = (f->content.size() + 511) / 512 * 512;
        info->Attribute = f->directory ? 0x10 : 0;
        memcpy(info->FileName, base.c_str(), (base.size() + 1) * sizeof(CHAR16));
        *size = need;
        return EFI_SUCCESS;
}

// Declared ahead because new_file stores this function and the function itself calls new_file.
EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, uint64_t mode,
                            uint64_t attributes);

FakeFile *new_file(FakeFileSystem *fs, const std::u16string &name, std::string content, bool directory) {
        auto *f = new FakeFile{{}, fs, name, std::move(content), directory};
        f->protocol.Revision = 0x10000;
        f->protocol.Open = file_open;
        f->protocol.Close = file_close;
        f->protocol.Read = file_read;
        f->protocol.GetInfo = file_get_info;
        // Each handle made here, the volume root included, has to be closed through file_close to
        // bring the count back down.
        fs->open_handles++;
        open_files[&f->protocol] = f;
        return f;
}

EFI_STATUS EFIAPI file_open(EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **out, const CHAR16 *name, uint64_t mode,
                            uint64_t attributes) {
        FakeFile *dir = file_of(self);
        FakeFileSystem *fs = dir->fs;
        std::u16string n(name);
        fs->opened.push_back(n);
        if (mode != EFI_FILE_MODE_READ || attributes != 0 || !dir->directory)
                return EFI_INVALID_PARAMETER;
        // Names are resolved from the root, whichever directory handle was used to open them. The
        // root already ends in a slash.
        std::string host = fs->root;
        for (char16_t c : n)
                host += c == u'\\' ? '/' : c < 0x80 ? static_cast<char>(c) : '?';
        struct stat st;
        if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                *out = &new_file(fs, n, "", true)->protocol;
                return EFI_SUCCESS;
        }
        std::ifstream in(host, std::ios::binary);
        if (!in)
                return EFI_NOT_FOUND;
        // The whole file is read now; later changes on the host do not reach this handle.
        std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        *out = &new_file(fs, n, std::move(content), false)->protocol;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI open_volume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root) {
        FakeFileSystem *fs = file_systems.at(self);
        if (fs->fail_open_volume != EFI_SUCCESS)
                return fs->fail_open_volume;
        *root = &new_file(fs, u"", "", true)->protocol;
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI load_file2(EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *path, BOOLEAN boot_policy,
                             uintptr_t *size, void *buffer) {
        FakeLoadFile2 *p = load_file2_providers.at(self);
        auto *bytes = reinterpret_cast<const uint8_t *>(path);
        // Stored without its end node, and before any refusal, so tests see every path that was
        // asked for.
        p->paths.emplace_back(bytes, bytes + path_length(bytes));
        if (boot_policy)
                return EFI_UNSUPPORTED;
        // A null buffer or a short one gets the size and the adjustable size_query_answer.
        // fail_load is reached only with a buffer that is large enough.
        if (!buffer || *size < p->data.size()) {
                *size = p->data.size();
                return p->size_query_answer;
        }
        if (p->fail_load != EFI_SUCCESS)
                return p->fail_load;
        memcpy(buffer, p->data.data(), p->data.size());
        *size = p->data.size();
        return EFI_SUCCESS;
}

EFI_STATUS EFIAPI exit_boot_services(EFI_HANDLE, uintptr_t key) {
        FakeFirmware &f = fw();
        // Taken at the first call only, so a test can compare it with the later totals and see
        // whether CopyMem or SetMem was used after that.
        if (f.exit_keys.empty())
                f.copy_calls_at_exit = f.copy_calls + f.set_calls;
        f.exit_keys.push_back(key);
        // Scripted answers go first, one per call, and then the key decides. With one answer
        // given, the first call returns it and the second succeeds only with the current map key.
        if (f.exit_answers.size() >= f.exit_keys.size())
                return f.exit_answers[f.exit_keys.size() - 1];
        return key == f.map_key ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI set_virtual_address_map(uintptr_t size, uintptr_t desc_size, uint32_t, EFI_MEMORY_DESCRIPTOR *map) {
        FakeFirmware &f = fw();
        std::vector<EFI_MEMORY_DESCRIPTOR> copy;
        // Steps by the caller's descriptor size, not by sizeof, as the two may differ. An
        // incomplete descriptor at the end is left out: 100 bytes in steps of 48 give offsets 0
        // and 48.
        for (uintptr_t off = 0; off + desc_size <= size; off += desc_size)
                copy.push_back(*reinterpret_cast<EFI_MEMORY_DESCRIPTOR *>(reinterpret_cast<uint8_t *>(map) + off));
        f.virtual_maps.push_back(copy);
        return f.virtual_map_answer;
}

} // namespace

bool operator==(const EFI_GUID &a, const EFI_GUID &b) {
        return memcmp(&a, &b, sizeof a) == 0;
}

FakeFirmware::FakeFirmware() {
        // Checked before anything is changed, so the instance already active keeps working after
        // the throw.
        if (active)
                throw std::logic_error("one fake firmware at a time");
        active = this;
        cpu = {};
        bs.AllocatePages = allocate_pages;
        bs.FreePages = free_pages;
        bs.GetMemoryMap = get_memory_map;
        bs.AllocatePool = vxtest::allocate_pool;
        bs.FreePool = free_pool;
        bs.CreateEvent = create_event;
        bs.SetTimer = set_timer;
        bs.WaitForEvent = wait_for_event;
        bs.CloseEvent = close_event;
        bs.HandleProtocol = handle_protocol;
        bs.DisconnectController = disconnect_controller;
        bs.InstallConfigurationTable = install_configuration_table;
        bs.Stall = stall;
        bs.LocateHandleBuffer = locate_handle_buffer;
        bs.LocateDevicePath = locate_device_path;
        bs.LocateProtocol = locate_protocol;
        bs.CopyMem = copy_mem;
        bs.SetMem = set_mem;
        bs.ExitBootServices = exit_boot_services;
        rt.SetVirtualAddressMap = set_virtual_address_map;
        rt.GetVariable = get_variable;
        rt.SetVariable = set_variable;
        con_out.OutputString = output_string;
        con_in.ReadKeyStroke = read_key_stroke;
        // Just a distinct address for wait_for_event to compare with; it is never used as a
        // FakeEvent.
        con_in.WaitForKey = &con_in;
        st.BootServices = &bs;
        st.RuntimeServices = &rt;
        st.ConOut = &con_out;
        st.ConIn = &con_in;
        // The stub's globals are saved or reset from here on, so options, caches and flags from
        // one test do not reach the next. The destructor puts the old table back.
        previous = stub_system_table;
        stub_system_table = &st;
        stub_options = StubOptions{.log_threshold = DEFAULT_LOG_THRESHOLD};
        secure_boot_state_cache = SECURE_BOOT_UNSET;
        text_to_device_path = nullptr;
        stub_exiting_boot_services = false;
}

FakeFirmware::~FakeFirmware() {
        stub_system_table = previous;
        stub_exiting_boot_services = false;
        // Blocks the stub did not free are released here without a complaint; a test that cares
        // has to look at pool itself.
        for (auto &[p, _] : pool)
                free(p);
        if (backing)
                munmap(backing, backing_size);
        active = nullptr;
}

// Makes the page addresses real memory that can be read and written. Call it before any pages are
// allocated, since it moves memory_start and memory_end.
void FakeFirmware::back_memory(size_t bytes) {
        backing = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (backing == MAP_FAILED)
                throw std::runtime_error("cannot map the fake firmware's memory");
        backing_size = bytes;
        memory_start = reinterpret_cast<uint64_t>(backing);
        memory_end = memory_start + bytes;
}

std::vector<uint8_t> hard_drive_node(uint32_t partition, const std::string &signature) {
        std::vector<uint8_t> node(42);
        node[0] = MEDIA_DEVICE_PATH;
        node[1] = MEDIA_HARDDRIVE_DP;
        node[2] = 42;
        memcpy(&node[4], &partition, 4);
        // A signature under 16 bytes is padded with the zeros already there, and a longer one is
        // cut. The start and size fields of the node stay zero.
        memcpy(&node[24], signature.data(), std::min<size_t>(signature.size(), 16));
        node[40] = 2; // GPT
        node[41] = 2; // GUID signature
        return node;
}

std::vector<uint8_t> file_path_node(const std::u16string &path) {
        // Four header bytes plus the text and its NUL at two bytes each: "a.efi" takes 4 + 6 * 2 =
        // 16. The result has to fit the 16-bit length field.
        size_t length = 4 + (path.size() + 1) * 2;
        std::vector<uint8_t> node(length);
        node[0] = MEDIA_DEVICE_PATH;
        node[1] = MEDIA_FILEPATH_DP;
        node[2] = static_cast<uint8_t>(length);
        node[3] = static_cast<uint8_t>(length >> 8);
        memcpy(&node[4], path.c_str(), (path.size() + 1) * 2);
        return node;
}

// Adds the one end node itself. An end node among the arguments would make path_length stop early.
std::vector<uint8_t> device_path(std::initializer_list<std::vector<uint8_t>> nodes) {
        std::vector<uint8_t> bytes;
        for (auto &n : nodes)
                bytes.insert(bytes.end(), n.begin(), n.end());
        bytes.insert(bytes.end(), {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0});
        return bytes;
}

void init_text_to_device_path(FakeTextToDevicePath &converter) {
        converter.protocol = {};
        converter.protocol.ConvertTextToDevicePath = convert_text_to_device_path;
        converters.clear();
        converters[&converter.protocol] = &converter;
}

void init_file_system(FakeFileSystem &fs, const std::string &root) {
        fs.protocol = {};
        fs.protocol.Revision = 0x10000;
        fs.protocol.OpenVolume = open_volume;
        // The slash lets file_open append a name directly. The map keeps only a pointer, so the
        // fake has to outlive its use by the stub.
        fs.root = root + "/";
        file_systems[&fs.protocol] = &fs;
}

void init_load_file2(FakeLoadFile2 &provider, std::string data) {
        provider.protocol.LoadFile = load_file2;
        load_file2_providers[&provider.protocol] = &provider;
        provider.data = std::move(data);
}

FakeCpu &fake_cpu() {
        return cpu;
}

FakeFirmware &FakeFirmware::current() {
        return *active;
}

uint64_t FakeFirmware::pages_of_type(uint32_t type) const {
        uint64_t n = 0;
        for (auto &[_, t] : pages)
                n += t == type;
        return n;
}

void *FakeFirmware::table(const EFI_GUID &guid) const {
        for (auto &t : tables)
                if (t.VendorGuid == guid)
                        return t.VendorTable;
        return nullptr;
}

void FakeFirmware::add_table(const EFI_GUID &guid, void *t) {
        // Appends without looking for the GUID, unlike install_configuration_table. With
        // duplicates, table() returns the first.
        tables.push_back({guid, t});
        sync_tables();
}

void FakeFirmware::sync_tables() {
        // Has to follow each change to tables: the vector may move its storage when it grows, and
        // the system table holds the bare pointer and count.
        st.ConfigurationTable = tables.data();
        st.NumberOfTableEntries = tables.size();
}

void FakeFirmware::add_protocol(const EFI_GUID &guid, void *interface) {
        protocols.emplace_back(guid, interface);
}

void FakeFirmware::add_handle_protocol(EFI_HANDLE handle, const EFI_GUID &guid, void *interface) {
        for (auto &[h, list] : handles)
                if (h == handle) {
                        list.emplace_back(guid, interface);
                        return;
                }
        handles.push_back({handle, {{guid, interface}}});
}

std::string FakeFirmware::console_utf8() const {
        std::string s;
        for (char16_t c : console) {
                // Beyond ASCII one unit is no longer one byte, so this throws instead of returning
                // a wrong text.
                if (c >= 0x80)
                        throw std::logic_error("console_utf8() takes ASCII only");
                s += static_cast<char>(c);
        }
        return s;
}

void init_graphics_output(FakeGraphicsOutput &gop, std::vector<EFI_GRAPHICS_OUTPUT_MODE_INFORMATION> modes,
                          uint32_t current, uint64_t frame_buffer) {
        gop.modes = std::move(modes);
        gop.current = gop.modes.at(current);
        gop.mode = {};
        gop.mode.MaxMode = static_cast<uint32_t>(gop.modes.size());
        gop.mode.Mode = current;
        // Points into gop itself, so the fake must stay where it is after this call.
        gop.mode.Info = &gop.current;
        gop.mode.SizeOfInfo = sizeof gop.current;
        gop.mode.FrameBufferBase = frame_buffer;
        gop.protocol = {};
        gop.protocol.QueryMode = gop_query_mode;
        gop.protocol.SetMode = gop_set_mode;
        gop.protocol.Mode = &gop.mode;
        graphics_outputs[&gop.protocol] = &gop;
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION mode_info(uint32_t width, uint32_t height, EFI_GRAPHICS_PIXEL_FORMAT format,
                                               EFI_PIXEL_BITMASK masks) {
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION info = {};
        info.HorizontalResolution = width;
        info.VerticalResolution = height;
        info.PixelFormat = format;
        info.PixelInformation = masks;
        // Equal to the width, so the rows carry no padding.
        info.PixelsPerScanLine = width;
        return info;
}

} // namespace vxtest

// The cache-maintenance instructions of the image, recorded, and the jump into the kernel, which comes back
// to the test instead.
extern "C" {
[[noreturn]] void jump_to_kernel(uint64_t kernel_base, uint64_t tree, uint64_t tree_size) {
        vxtest::FakeFirmware &f = vxtest::FakeFirmware::current();
        f.kernel_entries.push_back({kernel_base, tree, tree_size});
        // The function must not return, so without a jump target set by the test it can only
        // abort. The entry is recorded before either way out.
        if (!f.kernel_return)
                abort();
        longjmp(*f.kernel_return, 1);
}
uint64_t cpu_read_ctr_el0() {
        // All cpu_* functions append to one list, which keeps the order across different
        // instructions. The address is 0 for those that take none.
        vxtest::cpu.calls.emplace_back("mrs ctr_el0", 0);
        return vxtest::cpu.ctr;
}
uint64_t cpu_read_clidr_el1() {
        vxtest::cpu.calls.emplace_back("mrs clidr_el1", 0);
        return vxtest::cpu.clidr;
}
void cpu_dc_civac(uint64_t address) {
        vxtest::cpu.calls.emplace_back("dc civac", address);
}
void cpu_ic_ialluis() {
        vxtest::cpu.calls.emplace_back("ic ialluis", 0);
}
void cpu_dsb_ish() {
        vxtest::cpu.calls.emplace_back("dsb ish", 0);
}
void cpu_isb() {
        vxtest::cpu.calls.emplace_back("isb", 0);
}
}
