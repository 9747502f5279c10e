// The firmware interface the stub speaks: UEFI tables, protocols, GUIDs and status values, in the
// layout the firmware uses, each offset pinned.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace bootstub {

// UEFI's calling convention is the platform's on aarch64; host tests build for x86_64, where the
// firmware calls with the Microsoft convention.
#if defined(__x86_64__)
#define EFIAPI __attribute__((ms_abi))
#else
#define EFIAPI
#endif

using EFI_STATUS = uint64_t;
using EFI_HANDLE = void *;
using EFI_EVENT = void *;
using EFI_PHYSICAL_ADDRESS = uint64_t;
using EFI_TPL = uintptr_t;
using CHAR16 = char16_t;
using BOOLEAN = uint8_t;

static_assert(sizeof(EFI_STATUS) == 8);
static_assert(sizeof(void *) == 8, "the stub runs on 64-bit firmware only");

constexpr EFI_STATUS EFI_ERROR_BIT = UINT64_C(0x8000000000000000);
constexpr EFI_STATUS EFI_SUCCESS = 0;
constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
constexpr EFI_STATUS EFI_TIMEOUT = EFI_ERROR_BIT | 18;

constexpr bool efi_error(EFI_STATUS s) {
        return (s & EFI_ERROR_BIT) != 0;
}

struct EFI_GUID {
        uint32_t data1;
        uint16_t data2;
        uint16_t data3;
        uint8_t data4[8];
};
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, data2) == 4 && offsetof(EFI_GUID, data3) == 6 && offsetof(EFI_GUID, data4) == 8);

constexpr EFI_GUID EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID = {
        0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr EFI_GUID EFI_CONSOLE_OUT_DEVICE_GUID = {
        0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};
constexpr EFI_GUID EFI_TCG2_PROTOCOL_GUID = {
        0x607f766c, 0x7455, 0x42be, {0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f}};
constexpr EFI_GUID EFI_CC_MEASUREMENT_PROTOCOL_GUID = {
        0x96751a3d, 0x72f4, 0x41a6, {0xa7, 0x94, 0xed, 0x5d, 0x0e, 0x67, 0xae, 0x6b}};
constexpr EFI_GUID EFI_TCG2_FINAL_EVENTS_TABLE_GUID = {
        0x1e2ed096, 0x30e2, 0x4254, {0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25}};
constexpr EFI_GUID EFI_CC_FINAL_EVENTS_TABLE_GUID = {
        0xdd4a4648, 0x2de7, 0x4665, {0x96, 0x4d, 0x21, 0xd9, 0xef, 0x5f, 0xb4, 0x46}};
constexpr EFI_GUID EFI_RNG_PROTOCOL_GUID = {
        0x3152bca5, 0xeade, 0x433d, {0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44}};
constexpr EFI_GUID EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID = {
        0xf4560cf6, 0x40ec, 0x4b4a, {0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89}};
constexpr EFI_GUID EFI_SMBIOS_PROTOCOL_GUID = {
        0x03583ff6, 0xcb36, 0x4940, {0x94, 0x7e, 0xb9, 0xb3, 0x9f, 0x4a, 0xfa, 0xf7}};
constexpr EFI_GUID EFI_GLOBAL_VARIABLE_GUID = {
        0x8be4df61, 0x93ca, 0x11d2, {0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c}};
// The first-stage loader's variables.
constexpr EFI_GUID SHIM_LOCK_GUID = {0x605dab50, 0xe046, 0x4300, {0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23}};
constexpr EFI_GUID EFI_RNG_ALGORITHM_RAW = {
        0xe43176d7, 0xb6e8, 0x4827, {0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61}};
// The seed table handed on to the kernel, and the vendor of the "RandomSeed" variable.
constexpr EFI_GUID RANDOM_SEED_TABLE_GUID = {
        0x1ce1e5bc, 0x7ceb, 0x42f2, {0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b}};
constexpr EFI_GUID EFI_PCI_IO_PROTOCOL_GUID = {
        0x4cf5b200, 0x68b8, 0x4ca5, {0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a}};
// The tables the stub installs for the kernel.
constexpr EFI_GUID SCREEN_INFO_TABLE_GUID = {
        0xe03fc20a, 0x85dc, 0x406e, {0xb9, 0x0e, 0x4a, 0xb5, 0x02, 0x37, 0x1d, 0x95}};
constexpr EFI_GUID TPM_EVENT_LOG_TABLE_GUID = {
        0xb7799cb0, 0xeca2, 0x4943, {0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa}};
constexpr EFI_GUID BOOT_MEMORY_MAP_TABLE_GUID = {
        0x800f683f, 0xd08b, 0x423a, {0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4}};

enum EFI_MEMORY_TYPE : uint32_t {
        EfiReservedMemoryType = 0,
        EfiLoaderCode = 1,
        EfiLoaderData = 2,
        EfiBootServicesCode = 3,
        EfiBootServicesData = 4,
        EfiRuntimeServicesCode = 5,
        EfiRuntimeServicesData = 6,
        EfiConventionalMemory = 7,
        EfiUnusableMemory = 8,
        EfiACPIReclaimMemory = 9,
};

enum EFI_ALLOCATE_TYPE : uint32_t {
        AllocateAnyPages = 0,
        AllocateMaxAddress = 1,
        AllocateAddress = 2,
};

enum EFI_TIMER_DELAY : uint32_t {
        TimerCancel = 0,
        TimerPeriodic = 1,
        TimerRelative = 2,
};

enum EFI_LOCATE_SEARCH_TYPE : uint32_t {
        AllHandles = 0,
        ByRegisterNotify = 1,
        ByProtocol = 2,
};

constexpr uint32_t EVT_TIMER = 0x80000000;
constexpr uint64_t EFI_PAGE_SIZE = 4096;

struct EFI_TABLE_HEADER {
        uint64_t Signature;
        uint32_t Revision;
        uint32_t HeaderSize;
        uint32_t CRC32;
        uint32_t Reserved;
};
static_assert(sizeof(EFI_TABLE_HEADER) == 24);
static_assert(offsetof(EFI_TABLE_HEADER, Revision) == 8 && offsetof(EFI_TABLE_HEADER, HeaderSize) == 12 &&
              offsetof(EFI_TABLE_HEADER, CRC32) == 16);

struct EFI_MEMORY_DESCRIPTOR {
        uint32_t Type;
        uint32_t Pad;
        EFI_PHYSICAL_ADDRESS PhysicalStart;
        uint64_t VirtualStart;
        uint64_t NumberOfPages;
        uint64_t Attribute;
};
static_assert(sizeof(EFI_MEMORY_DESCRIPTOR) == 40);
static_assert(offsetof(EFI_MEMORY_DESCRIPTOR, PhysicalStart) == 8 &&
              offsetof(EFI_MEMORY_DESCRIPTOR, VirtualStart) == 16 &&
              offsetof(EFI_MEMORY_DESCRIPTOR, NumberOfPages) == 24 && offsetof(EFI_MEMORY_DESCRIPTOR, Attribute) == 32);

struct EFI_INPUT_KEY {
        uint16_t ScanCode;
        CHAR16 UnicodeChar;
};
static_assert(sizeof(EFI_INPUT_KEY) == 4 && offsetof(EFI_INPUT_KEY, UnicodeChar) == 2);

struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL {
        EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, BOOLEAN extended);
        EFI_STATUS(EFIAPI *ReadKeyStroke)(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self, EFI_INPUT_KEY *key);
        EFI_EVENT WaitForKey;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL) == 24);
static_assert(offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, ReadKeyStroke) == 8 &&
              offsetof(EFI_SIMPLE_TEXT_INPUT_PROTOCOL, WaitForKey) == 16);

struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL {
        EFI_STATUS(EFIAPI *Reset)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, BOOLEAN extended);
        EFI_STATUS(EFIAPI *OutputString)(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self, const CHAR16 *text);
        void *TestString;
        void *QueryMode;
        void *SetMode;
        void *SetAttribute;
        void *ClearScreen;
        void *SetCursorPosition;
        void *EnableCursor;
        void *Mode;
};
static_assert(sizeof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL) == 80);
static_assert(offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, OutputString) == 8 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, TestString) == 16 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, QueryMode) == 24 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetMode) == 32 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetAttribute) == 40 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, ClearScreen) == 48 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, SetCursorPosition) == 56 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, EnableCursor) == 64 &&
              offsetof(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL, Mode) == 72);

struct EFI_DEVICE_PATH_PROTOCOL;

struct EFI_BOOT_SERVICES {
        EFI_TABLE_HEADER Hdr;
        void *RaiseTPL;
        void *RestoreTPL;
        EFI_STATUS(EFIAPI *AllocatePages)
        (EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, uintptr_t pages, EFI_PHYSICAL_ADDRESS *memory);
        EFI_STATUS(EFIAPI *FreePages)(EFI_PHYSICAL_ADDRESS memory, uintptr_t pages);
        EFI_STATUS(EFIAPI *GetMemoryMap)
        (uintptr_t *map_size, EFI_MEMORY_DESCRIPTOR *map, uintptr_t *map_key, uintptr_t *desc_size,
         uint32_t *desc_version);
        EFI_STATUS(EFIAPI *AllocatePool)(EFI_MEMORY_TYPE pool_type, uintptr_t size, void **buffer);
        EFI_STATUS(EFIAPI *FreePool)(void *buffer);
        EFI_STATUS(EFIAPI *CreateEvent)
        (uint32_t type, EFI_TPL notify_tpl, void *notify_function, void *notify_context, EFI_EVENT *event);
        EFI_STATUS(EFIAPI *SetTimer)(EFI_EVENT event, EFI_TIMER_DELAY type, uint64_t trigger_time);
        EFI_STATUS(EFIAPI *WaitForEvent)(uintptr_t number_of_events, EFI_EVENT *events, uintptr_t *index);
        void *SignalEvent;
        EFI_STATUS(EFIAPI *CloseEvent)(EFI_EVENT event);
        void *CheckEvent;
        EFI_STATUS(EFIAPI *InstallProtocolInterface)
        (EFI_HANDLE *handle, const EFI_GUID *protocol, uint32_t interface_type, void *interface);
        void *ReinstallProtocolInterface;
        void *UninstallProtocolInterface;
        EFI_STATUS(EFIAPI *HandleProtocol)(EFI_HANDLE handle, const EFI_GUID *protocol, void **interface);
        void *Reserved;
        void *RegisterProtocolNotify;
        void *LocateHandle;
        EFI_STATUS(EFIAPI *LocateDevicePath)
        (const EFI_GUID *protocol, EFI_DEVICE_PATH_PROTOCOL **device_path, EFI_HANDLE *device);
        EFI_STATUS(EFIAPI *InstallConfigurationTable)(const EFI_GUID *guid, void *table);
        EFI_STATUS(EFIAPI *LoadImage)
        (BOOLEAN boot_policy, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *path, void *source, uintptr_t size,
         EFI_HANDLE *image);
        EFI_STATUS(EFIAPI *StartImage)(EFI_HANDLE image, uintptr_t *exit_data_size, CHAR16 **exit_data);
        void *Exit;
        void *UnloadImage;
        EFI_STATUS(EFIAPI *ExitBootServices)(EFI_HANDLE image, uintptr_t map_key);
        void *GetNextMonotonicCount;
        EFI_STATUS(EFIAPI *Stall)(uintptr_t microseconds);
        void *SetWatchdogTimer;
        void *ConnectController;
        EFI_STATUS(EFIAPI *DisconnectController)(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child);
        void *OpenProtocol;
        void *CloseProtocol;
        void *OpenProtocolInformation;
        void *ProtocolsPerHandle;
        EFI_STATUS(EFIAPI *LocateHandleBuffer)
        (EFI_LOCATE_SEARCH_TYPE search_type, const EFI_GUID *protocol, void *search_key, uintptr_t *no_handles,
         EFI_HANDLE **buffer);
        EFI_STATUS(EFIAPI *LocateProtocol)(const EFI_GUID *protocol, void *registration, void **interface);
        void *InstallMultipleProtocolInterfaces;
        void *UninstallMultipleProtocolInterfaces;
        void *CalculateCrc32;
        void(EFIAPI *CopyMem)(void *destination, const void *source, uintptr_t length);
        void(EFIAPI *SetMem)(void *buffer, uintptr_t size, uint8_t value);
        void *CreateEventEx;
};
static_assert(sizeof(EFI_BOOT_SERVICES) == 376);
static_assert(offsetof(EFI_BOOT_SERVICES, RaiseTPL) == 24 && offsetof(EFI_BOOT_SERVICES, RestoreTPL) == 32 &&
              offsetof(EFI_BOOT_SERVICES, AllocatePages) == 40 && offsetof(EFI_BOOT_SERVICES, FreePages) == 48 &&
              offsetof(EFI_BOOT_SERVICES, GetMemoryMap) == 56 && offsetof(EFI_BOOT_SERVICES, AllocatePool) == 64 &&
              offsetof(EFI_BOOT_SERVICES, FreePool) == 72 && offsetof(EFI_BOOT_SERVICES, CreateEvent) == 80 &&
              offsetof(EFI_BOOT_SERVICES, SetTimer) == 88 && offsetof(EFI_BOOT_SERVICES, WaitForEvent) == 96 &&
              offsetof(EFI_BOOT_SERVICES, SignalEvent) == 104 && offsetof(EFI_BOOT_SERVICES, CloseEvent) == 112 &&
              offsetof(EFI_BOOT_SERVICES, CheckEvent) == 120 &&
              offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 128 &&
              offsetof(EFI_BOOT_SERVICES, ReinstallProtocolInterface) == 136 &&
              offsetof(EFI_BOOT_SERVICES, UninstallProtocolInterface) == 144 &&
              offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 152 && offsetof(EFI_BOOT_SERVICES, Reserved) == 160 &&
              offsetof(EFI_BOOT_SERVICES, RegisterProtocolNotify) == 168 &&
              offsetof(EFI_BOOT_SERVICES, LocateHandle) == 176 &&
              offsetof(EFI_BOOT_SERVICES, LocateDevicePath) == 184 &&
              offsetof(EFI_BOOT_SERVICES, InstallConfigurationTable) == 192 &&
              offsetof(EFI_BOOT_SERVICES, LoadImage) == 200 && offsetof(EFI_BOOT_SERVICES, StartImage) == 208 &&
              offsetof(EFI_BOOT_SERVICES, Exit) == 216 && offsetof(EFI_BOOT_SERVICES, UnloadImage) == 224 &&
              offsetof(EFI_BOOT_SERVICES, ExitBootServices) == 232 &&
              offsetof(EFI_BOOT_SERVICES, GetNextMonotonicCount) == 240 && offsetof(EFI_BOOT_SERVICES, Stall) == 248 &&
              offsetof(EFI_BOOT_SERVICES, SetWatchdogTimer) == 256 &&
              offsetof(EFI_BOOT_SERVICES, ConnectController) == 264 &&
              offsetof(EFI_BOOT_SERVICES, DisconnectController) == 272 &&
              offsetof(EFI_BOOT_SERVICES, OpenProtocol) == 280 && offsetof(EFI_BOOT_SERVICES, CloseProtocol) == 288 &&
              offsetof(EFI_BOOT_SERVICES, OpenProtocolInformation) == 296 &&
              offsetof(EFI_BOOT_SERVICES, ProtocolsPerHandle) == 304 &&
              offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 312 &&
              offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 320 &&
              offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 328 &&
              offsetof(EFI_BOOT_SERVICES, UninstallMultipleProtocolInterfaces) == 336 &&
              offsetof(EFI_BOOT_SERVICES, CalculateCrc32) == 344 && offsetof(EFI_BOOT_SERVICES, CopyMem) == 352 &&
              offsetof(EFI_BOOT_SERVICES, SetMem) == 360 && offsetof(EFI_BOOT_SERVICES, CreateEventEx) == 368);

struct EFI_RUNTIME_SERVICES {
        EFI_TABLE_HEADER Hdr;
        void *GetTime;
        void *SetTime;
        void *GetWakeupTime;
        void *SetWakeupTime;
        EFI_STATUS(EFIAPI *SetVirtualAddressMap)
        (uintptr_t map_size, uintptr_t desc_size, uint32_t desc_version, EFI_MEMORY_DESCRIPTOR *virtual_map);
        void *ConvertPointer;
        EFI_STATUS(EFIAPI *GetVariable)
        (const CHAR16 *name, const EFI_GUID *vendor, uint32_t *attributes, uintptr_t *data_size, void *data);
        void *GetNextVariableName;
        EFI_STATUS(EFIAPI *SetVariable)
        (const CHAR16 *name, const EFI_GUID *vendor, uint32_t attributes, uintptr_t data_size, const void *data);
        void *GetNextHighMonotonicCount;
        void(EFIAPI *ResetSystem)(uint32_t reset_type, EFI_STATUS status, uintptr_t data_size, const void *data);
        void *UpdateCapsule;
        void *QueryCapsuleCapabilities;
        void *QueryVariableInfo;
};
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 136);
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetTime) == 24 && offsetof(EFI_RUNTIME_SERVICES, SetTime) == 32 &&
              offsetof(EFI_RUNTIME_SERVICES, GetWakeupTime) == 40 &&
              offsetof(EFI_RUNTIME_SERVICES, SetWakeupTime) == 48 &&
              offsetof(EFI_RUNTIME_SERVICES, SetVirtualAddressMap) == 56 &&
              offsetof(EFI_RUNTIME_SERVICES, ConvertPointer) == 64 &&
              offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 72 &&
              offsetof(EFI_RUNTIME_SERVICES, GetNextVariableName) == 80 &&
              offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 88 &&
              offsetof(EFI_RUNTIME_SERVICES, GetNextHighMonotonicCount) == 96 &&
              offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 104 &&
              offsetof(EFI_RUNTIME_SERVICES, UpdateCapsule) == 112 &&
              offsetof(EFI_RUNTIME_SERVICES, QueryCapsuleCapabilities) == 120 &&
              offsetof(EFI_RUNTIME_SERVICES, QueryVariableInfo) == 128);

struct EFI_CONFIGURATION_TABLE {
        EFI_GUID VendorGuid;
        void *VendorTable;
};
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24 && offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16);

struct EFI_SYSTEM_TABLE {
        EFI_TABLE_HEADER Hdr;
        const CHAR16 *FirmwareVendor;
        uint32_t FirmwareRevision;
        EFI_HANDLE ConsoleInHandle;
        EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
        EFI_HANDLE ConsoleOutHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
        EFI_HANDLE StandardErrorHandle;
        EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
        EFI_RUNTIME_SERVICES *RuntimeServices;
        EFI_BOOT_SERVICES *BootServices;
        uintptr_t NumberOfTableEntries;
        EFI_CONFIGURATION_TABLE *ConfigurationTable;
};
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);
static_assert(offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24 && offsetof(EFI_SYSTEM_TABLE, FirmwareRevision) == 32 &&
              offsetof(EFI_SYSTEM_TABLE, ConsoleInHandle) == 40 && offsetof(EFI_SYSTEM_TABLE, ConIn) == 48 &&
              offsetof(EFI_SYSTEM_TABLE, ConsoleOutHandle) == 56 && offsetof(EFI_SYSTEM_TABLE, ConOut) == 64 &&
              offsetof(EFI_SYSTEM_TABLE, StandardErrorHandle) == 72 && offsetof(EFI_SYSTEM_TABLE, StdErr) == 80 &&
              offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88 && offsetof(EFI_SYSTEM_TABLE, BootServices) == 96 &&
              offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104 &&
              offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);

constexpr EFI_GUID EFI_LOADED_IMAGE_PROTOCOL_GUID = {
        0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};

struct EFI_LOADED_IMAGE_PROTOCOL {
        uint32_t Revision;
        EFI_HANDLE ParentHandle;
        EFI_SYSTEM_TABLE *SystemTable;
        EFI_HANDLE DeviceHandle;
        void *FilePath;
        void *Reserved;
        uint32_t LoadOptionsSize;
        void *LoadOptions;
        void *ImageBase;
        uint64_t ImageSize;
        uint32_t ImageCodeType;
        uint32_t ImageDataType;
        EFI_STATUS(EFIAPI *Unload)(EFI_HANDLE image);
};
static_assert(sizeof(EFI_LOADED_IMAGE_PROTOCOL) == 96);
static_assert(offsetof(EFI_LOADED_IMAGE_PROTOCOL, ParentHandle) == 8 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, DeviceHandle) == 24 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, FilePath) == 32 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptionsSize) == 48 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, LoadOptions) == 56 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageBase) == 64 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageSize) == 72 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, ImageCodeType) == 80 &&
              offsetof(EFI_LOADED_IMAGE_PROTOCOL, Unload) == 88);

// Memory descriptor attributes.
constexpr uint64_t EFI_MEMORY_XP = 0x4000;
constexpr uint64_t EFI_MEMORY_MORE_RELIABLE = 0x10000;
constexpr uint64_t EFI_MEMORY_RO = 0x20000;
constexpr uint64_t EFI_MEMORY_SP = 0x40000;
constexpr uint64_t EFI_MEMORY_HOT_PLUGGABLE = 0x100000;
constexpr uint64_t EFI_MEMORY_RUNTIME = UINT64_C(1) << 63;

// The firmware's flattened device tree.
constexpr EFI_GUID DEVICE_TREE_GUID = {0xb1b621d5, 0xf19c, 0x41a5, {0x83, 0x0b, 0xd9, 0x15, 0x2c, 0x69, 0xaa, 0xe0}};

struct EFI_RNG_PROTOCOL {
        EFI_STATUS(EFIAPI *GetInfo)(EFI_RNG_PROTOCOL *self, uintptr_t *list_size, EFI_GUID *list);
        EFI_STATUS(EFIAPI *GetRNG)
        (EFI_RNG_PROTOCOL *self, const EFI_GUID *algorithm, uintptr_t length, uint8_t *value);
};
static_assert(sizeof(EFI_RNG_PROTOCOL) == 16 && offsetof(EFI_RNG_PROTOCOL, GetRNG) == 8);

struct EFI_MEMORY_ATTRIBUTE_PROTOCOL {
        EFI_STATUS(EFIAPI *GetMemoryAttributes)
        (EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t *attributes);
        EFI_STATUS(EFIAPI *SetMemoryAttributes)
        (EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes);
        EFI_STATUS(EFIAPI *ClearMemoryAttributes)
        (EFI_MEMORY_ATTRIBUTE_PROTOCOL *self, EFI_PHYSICAL_ADDRESS base, uint64_t length, uint64_t attributes);
};
static_assert(sizeof(EFI_MEMORY_ATTRIBUTE_PROTOCOL) == 24 &&
              offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, SetMemoryAttributes) == 8 &&
              offsetof(EFI_MEMORY_ATTRIBUTE_PROTOCOL, ClearMemoryAttributes) == 16);

constexpr uint32_t EFI_VARIABLE_NON_VOLATILE = 0x1;
constexpr uint32_t EfiResetShutdown = 2;

struct EFI_SMBIOS_TABLE_HEADER {
        uint8_t Type;
        uint8_t Length;
        uint16_t Handle;
};
static_assert(sizeof(EFI_SMBIOS_TABLE_HEADER) == 4);

struct EFI_SMBIOS_PROTOCOL {
        void *Add;
        void *UpdateString;
        void *Remove;
        EFI_STATUS(EFIAPI *GetNext)
        (EFI_SMBIOS_PROTOCOL *self, uint16_t *handle, uint8_t *type, EFI_SMBIOS_TABLE_HEADER **record,
         EFI_HANDLE *producer);
        uint8_t MajorVersion;
        uint8_t MinorVersion;
};
static_assert(sizeof(EFI_SMBIOS_PROTOCOL) == 40 && offsetof(EFI_SMBIOS_PROTOCOL, GetNext) == 24 &&
              offsetof(EFI_SMBIOS_PROTOCOL, MajorVersion) == 32);

enum EFI_PCI_IO_PROTOCOL_WIDTH : uint32_t {
        EfiPciIoWidthUint8 = 0,
        EfiPciIoWidthUint16 = 1,
        EfiPciIoWidthUint32 = 2,
};

struct EFI_PCI_IO_PROTOCOL;
using EFI_PCI_IO_PROTOCOL_CONFIG = EFI_STATUS(EFIAPI *)(EFI_PCI_IO_PROTOCOL *self, EFI_PCI_IO_PROTOCOL_WIDTH width,
                                                        uint32_t offset, uintptr_t count, void *buffer);

struct EFI_PCI_IO_PROTOCOL {
        void *PollMem;
        void *PollIo;
        void *MemRead;
        void *MemWrite;
        void *IoRead;
        void *IoWrite;
        EFI_PCI_IO_PROTOCOL_CONFIG PciRead;
        EFI_PCI_IO_PROTOCOL_CONFIG PciWrite;
        void *CopyMem;
        void *Map;
        void *Unmap;
        void *AllocateBuffer;
        void *FreeBuffer;
        void *Flush;
        EFI_STATUS(EFIAPI *GetLocation)
        (EFI_PCI_IO_PROTOCOL *self, uintptr_t *segment, uintptr_t *bus, uintptr_t *device, uintptr_t *function);
        void *Attributes;
        void *GetBarAttributes;
        void *SetBarAttributes;
        uint64_t RomSize;
        void *RomImage;
};
static_assert(sizeof(EFI_PCI_IO_PROTOCOL) == 160);
static_assert(offsetof(EFI_PCI_IO_PROTOCOL, PciRead) == 48 && offsetof(EFI_PCI_IO_PROTOCOL, PciWrite) == 56 &&
              offsetof(EFI_PCI_IO_PROTOCOL, GetLocation) == 112 && offsetof(EFI_PCI_IO_PROTOCOL, RomSize) == 144);

// A device path is a run of variable-length nodes ending with the end-of-path node.
struct EFI_DEVICE_PATH_PROTOCOL {
        uint8_t Type;
        uint8_t SubType;
        uint8_t Length[2];
};
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4 && alignof(EFI_DEVICE_PATH_PROTOCOL) == 1);

constexpr uint8_t MEDIA_DEVICE_PATH = 4;
constexpr uint8_t MEDIA_HARDDRIVE_DP = 1;
constexpr uint8_t MEDIA_VENDOR_DP = 3;
constexpr uint8_t MEDIA_FILEPATH_DP = 4;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7f;
constexpr uint8_t END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xff;

constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
        0x09576e91, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_LOAD_FILE2_PROTOCOL_GUID = {
        0x4006c0c1, 0xfcb3, 0x403e, {0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d}};
constexpr EFI_GUID EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = {
        0x05c99a21, 0xc70f, 0x4ad2, {0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e}};
constexpr EFI_GUID EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
        0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr EFI_GUID EFI_FILE_INFO_ID = {0x09576e92, 0x6d3f, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
// The initial RAM disk's table and the vendor media path of whoever provides it through LoadFile2.
constexpr EFI_GUID LINUX_EFI_INITRD_MEDIA_GUID = {
        0x5568e427, 0x68fc, 0x4f3d, {0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68}};

struct EFI_LOAD_FILE2_PROTOCOL {
        EFI_STATUS(EFIAPI *LoadFile)
        (EFI_LOAD_FILE2_PROTOCOL *self, EFI_DEVICE_PATH_PROTOCOL *file_path, BOOLEAN boot_policy,
         uintptr_t *buffer_size, void *buffer);
};
static_assert(sizeof(EFI_LOAD_FILE2_PROTOCOL) == 8);

struct EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL {
        EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDeviceNode)(const CHAR16 *text);
        EFI_DEVICE_PATH_PROTOCOL *(EFIAPI *ConvertTextToDevicePath)(const CHAR16 *text);
};
static_assert(sizeof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL) == 16 &&
              offsetof(EFI_DEVICE_PATH_FROM_TEXT_PROTOCOL, ConvertTextToDevicePath) == 8);

constexpr uint64_t EFI_FILE_MODE_READ = 1;

struct EFI_FILE_PROTOCOL {
        uint64_t Revision;
        EFI_STATUS(EFIAPI *Open)
        (EFI_FILE_PROTOCOL *self, EFI_FILE_PROTOCOL **new_handle, const CHAR16 *name, uint64_t mode,
         uint64_t attributes);
        EFI_STATUS(EFIAPI *Close)(EFI_FILE_PROTOCOL *self);
        void *Delete;
        EFI_STATUS(EFIAPI *Read)(EFI_FILE_PROTOCOL *self, uintptr_t *buffer_size, void *buffer);
        void *Write;
        void *GetPosition;
        void *SetPosition;
        EFI_STATUS(EFIAPI *GetInfo)
        (EFI_FILE_PROTOCOL *self, const EFI_GUID *information_type, uintptr_t *buffer_size, void *buffer);
        void *SetInfo;
        void *Flush;
};
static_assert(sizeof(EFI_FILE_PROTOCOL) == 88);
static_assert(offsetof(EFI_FILE_PROTOCOL, Open) == 8 && offsetof(EFI_FILE_PROTOCOL, Close) == 16 &&
              offsetof(EFI_FILE_PROTOCOL, Read) == 32 && offsetof(EFI_FILE_PROTOCOL, GetInfo) == 64 &&
              offsetof(EFI_FILE_PROTOCOL, Flush) == 80);

struct EFI_SIMPLE_FILE_SYSTEM_PROTOCOL {
        uint64_t Revision;
        EFI_STATUS(EFIAPI *OpenVolume)(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *self, EFI_FILE_PROTOCOL **root);
};
static_assert(sizeof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL) == 16 &&
              offsetof(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, OpenVolume) == 8);

struct EFI_TIME {
        uint16_t Year;
        uint8_t Month, Day, Hour, Minute, Second, Pad1;
        uint32_t Nanosecond;
        int16_t TimeZone;
        uint8_t Daylight, Pad2;
};
static_assert(sizeof(EFI_TIME) == 16);

struct EFI_FILE_INFO {
        uint64_t Size;
        uint64_t FileSize;
        uint64_t PhysicalSize;
        EFI_TIME CreateTime;
        EFI_TIME LastAccessTime;
        EFI_TIME ModificationTime;
        uint64_t Attribute;
        CHAR16 FileName[];
};
static_assert(sizeof(EFI_FILE_INFO) == 80 && offsetof(EFI_FILE_INFO, FileSize) == 8 &&
              offsetof(EFI_FILE_INFO, CreateTime) == 24 && offsetof(EFI_FILE_INFO, Attribute) == 72);

enum EFI_GRAPHICS_PIXEL_FORMAT : uint32_t {
        PixelRedGreenBlueReserved8BitPerColor = 0,
        PixelBlueGreenRedReserved8BitPerColor = 1,
        PixelBitMask = 2,
        PixelBltOnly = 3,
};

struct EFI_PIXEL_BITMASK {
        uint32_t RedMask;
        uint32_t GreenMask;
        uint32_t BlueMask;
        uint32_t ReservedMask;
};
static_assert(sizeof(EFI_PIXEL_BITMASK) == 16);

struct EFI_GRAPHICS_OUTPUT_MODE_INFORMATION {
        uint32_t Version;
        uint32_t HorizontalResolution;
        uint32_t VerticalResolution;
        EFI_GRAPHICS_PIXEL_FORMAT PixelFormat;
        EFI_PIXEL_BITMASK PixelInformation;
        uint32_t PixelsPerScanLine;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, HorizontalResolution) == 4 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, VerticalResolution) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelFormat) == 12 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelInformation) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE {
        uint32_t MaxMode;
        uint32_t Mode;
        EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info;
        uintptr_t SizeOfInfo;
        EFI_PHYSICAL_ADDRESS FrameBufferBase;
        uintptr_t FrameBufferSize;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 40);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Mode) == 4 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, Info) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, SizeOfInfo) == 16 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 24 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 32);

struct EFI_GRAPHICS_OUTPUT_PROTOCOL {
        EFI_STATUS(EFIAPI *QueryMode)
        (EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode, uintptr_t *size_of_info,
         EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **info);
        EFI_STATUS(EFIAPI *SetMode)(EFI_GRAPHICS_OUTPUT_PROTOCOL *self, uint32_t mode);
        void *Blt;
        EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode;
};
static_assert(sizeof(EFI_GRAPHICS_OUTPUT_PROTOCOL) == 32);
static_assert(offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, SetMode) == 8 &&
              offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Blt) == 16 && offsetof(EFI_GRAPHICS_OUTPUT_PROTOCOL, Mode) == 24);

// The event record both measurement protocols take: a packed header after the size, then the event data.
struct [[gnu::packed]] EFI_TCG2_EVENT_HEADER {
        uint32_t HeaderSize;
        uint16_t HeaderVersion;
        uint32_t PcrIndex;
        uint32_t EventType;
};
static_assert(sizeof(EFI_TCG2_EVENT_HEADER) == 14);
static_assert(offsetof(EFI_TCG2_EVENT_HEADER, HeaderVersion) == 4 && offsetof(EFI_TCG2_EVENT_HEADER, PcrIndex) == 6 &&
              offsetof(EFI_TCG2_EVENT_HEADER, EventType) == 10);

struct [[gnu::packed]] EFI_TCG2_EVENT {
        uint32_t Size;
        EFI_TCG2_EVENT_HEADER Header;
        uint8_t Event[];
};
static_assert(sizeof(EFI_TCG2_EVENT) == 18 && offsetof(EFI_TCG2_EVENT, Header) == 4 &&
              offsetof(EFI_TCG2_EVENT, Event) == 18);

using EFI_TCG2_EVENT_LOG_FORMAT = uint32_t;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 = 1;
constexpr EFI_TCG2_EVENT_LOG_FORMAT EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 = 2;

struct EFI_TCG2_PROTOCOL {
        void *GetCapability;
        EFI_STATUS(EFIAPI *GetEventLog)
        (EFI_TCG2_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *log_location,
         EFI_PHYSICAL_ADDRESS *log_last_entry, BOOLEAN *log_truncated);
        EFI_STATUS(EFIAPI *HashLogExtendEvent)
        (EFI_TCG2_PROTOCOL *self, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t data_len, EFI_TCG2_EVENT *event);
        void *SubmitCommand;
        void *GetActivePcrBanks;
        void *SetActivePcrBanks;
        void *GetResultOfSetActivePcrBanks;
};
static_assert(sizeof(EFI_TCG2_PROTOCOL) == 56);
static_assert(offsetof(EFI_TCG2_PROTOCOL, GetEventLog) == 8 && offsetof(EFI_TCG2_PROTOCOL, HashLogExtendEvent) == 16 &&
              offsetof(EFI_TCG2_PROTOCOL, SubmitCommand) == 24 &&
              offsetof(EFI_TCG2_PROTOCOL, GetActivePcrBanks) == 32 &&
              offsetof(EFI_TCG2_PROTOCOL, SetActivePcrBanks) == 40 &&
              offsetof(EFI_TCG2_PROTOCOL, GetResultOfSetActivePcrBanks) == 48);

// The confidential-computing protocol takes the same record, with a measurement-register index in place of the PCR.
struct EFI_CC_MEASUREMENT_PROTOCOL {
        void *GetCapability;
        EFI_STATUS(EFIAPI *HashLogExtendEvent)
        (EFI_CC_MEASUREMENT_PROTOCOL *self, uint64_t flags, EFI_PHYSICAL_ADDRESS data, uint64_t data_len,
         EFI_TCG2_EVENT *event);
        EFI_STATUS(EFIAPI *MapPcrToMrIndex)(EFI_CC_MEASUREMENT_PROTOCOL *self, uint32_t pcr, uint32_t *mr_index);
        EFI_STATUS(EFIAPI *GetEventLog)
        (EFI_CC_MEASUREMENT_PROTOCOL *self, EFI_TCG2_EVENT_LOG_FORMAT format, EFI_PHYSICAL_ADDRESS *log_location,
         EFI_PHYSICAL_ADDRESS *log_last_entry, BOOLEAN *log_truncated);
};
static_assert(sizeof(EFI_CC_MEASUREMENT_PROTOCOL) == 32);
static_assert(offsetof(EFI_CC_MEASUREMENT_PROTOCOL, HashLogExtendEvent) == 8 &&
              offsetof(EFI_CC_MEASUREMENT_PROTOCOL, MapPcrToMrIndex) == 16 &&
              offsetof(EFI_CC_MEASUREMENT_PROTOCOL, GetEventLog) == 24);

} // namespace bootstub
