// The firmware boot manager's variables: boot options, the boot order, the request to enter the
// firmware setup, the byte order of firmware GUIDs, and whether the firmware measures into a TPM2.
#include "efi-api.h"

#include <dirent.h>
#include <endian.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "alloc-util.h"
#include "dirent-util.h"
#include "efivars.h"
#include "fd-util.h"
#include "fileio.h"
#include "log.h"
#include "path-util.h"
#include "sort-util.h"
#include "stat-util.h"
#include "string-util.h"
#include "utf8.h"

namespace {

constexpr uint32_t LOAD_OPTION_ACTIVE = 1;
constexpr uint8_t MEDIA_DEVICE_PATH = 4, MEDIA_HARDDRIVE_DP = 1, MEDIA_FILEPATH_DP = 4;
constexpr uint8_t END_DEVICE_PATH_TYPE = 0x7F, END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
constexpr uint8_t PARTITION_FORMAT_GPT = 2, SIGNATURE_TYPE_GUID = 2;
constexpr uint64_t EFI_OS_INDICATIONS_BOOT_TO_FW_UI = 1;

// The fixed layouts of a boot option; fields are little-endian and may sit at any alignment.
constexpr size_t OPTION_HEADER_SIZE = 6; // attributes (32-bit), path list length (16-bit)
constexpr size_t NODE_HEADER_SIZE = 4;   // type, sub-type, length (16-bit)
constexpr size_t HARDDRIVE_NODE_SIZE = 42;
constexpr size_t HD_NUMBER = 4, HD_START = 8, HD_SIZE = 16, HD_SIGNATURE = 24, HD_FORMAT = 40, HD_SIGNATURE_TYPE = 41;

constexpr const char *OS_INDICATIONS_PATH = EFIVARFS_PATH EFI_GLOBAL_VARIABLE(OsIndications);

// Process-wide caches: -1 until known.
int cached_firmware_ui_supported = -1;
bool cached_os_indications_valid = false;
struct stat cached_os_indications_stat;
uint64_t cached_os_indications;

template <class T>
T load_le(const uint8_t *p) {
        T v;
        memcpy(&v, p, sizeof v);
        if constexpr (sizeof(T) == 2)
                return le16toh(v);
        else if constexpr (sizeof(T) == 4)
                return le32toh(v);
        else
                return le64toh(v);
}

template <class T>
void store_le(uint8_t *p, T v) {
        if constexpr (sizeof(T) == 2)
                v = htole16(v);
        else if constexpr (sizeof(T) == 4)
                v = htole32(v);
        else if constexpr (sizeof(T) == 8)
                v = htole64(v);
        memcpy(p, &v, sizeof v);
}

// n_units little-endian UTF-16 units at p (any alignment) as UTF-8.
char *utf16le_to_utf8(const uint8_t *p, size_t n_units) {
        Owned<char16_t, free> units{malloc_array<char16_t>(n_units + 1)};
        if (!units)
                return nullptr;
        for (size_t i = 0; i < n_units; i++)
                units.get()[i] = load_le<uint16_t>(p + 2 * i);
        return utf16_to_utf8(units.get(), n_units * sizeof(char16_t));
}

// Text as UTF-16 units with their 0 unit; -EINVAL for invalid UTF-8. Returns the unit count
// without the 0 unit.
ssize_t utf8_to_units(const char *s, Owned<char16_t, free> &ret) {
        if (!utf8_is_valid(s))
                return -EINVAL;
        ret.reset(utf8_to_utf16(s, SIZE_MAX));
        if (!ret)
                return -ENOMEM;
        return static_cast<ssize_t>(char16_strlen(ret.get()));
}

void put_units(uint8_t *p, const char16_t *units, size_t n_units) {
        for (size_t i = 0; i <= n_units; i++)
                store_le<uint16_t>(p + 2 * i, units[i]);
}

using BootOptionName = char[sizeof("Boot0000-" EFI_GLOBAL_VARIABLE_STR)];

void boot_option_name(uint16_t id, BootOptionName &ret) {
        (void) snprintf(ret, sizeof ret, "Boot%04X-" EFI_GLOBAL_VARIABLE_STR, id);
}

// The path of a file path node's body, slashes for backslashes.
int decode_file_path(const uint8_t *body, size_t body_size, char **ret) {
        OwnedStr path{utf16le_to_utf8(body, body_size / 2)};
        if (!path)
                return -ENOMEM;
        string_replace_char(path.get(), '\\', '/');
        *ret = path.release();
        return 0;
}

// Walks the device path list for the GPT partition and the file it names. Nodes that claim more
// bytes than the list holds end the walk: nothing past the list is read.
int decode_device_paths(const uint8_t *list, size_t list_size, vx_id128_t *ret_part_uuid, char **ret_path) {
        vx_id128_t uuid = VX_ID128_NULL;
        OwnedStr path;
        for (size_t at = 0; at < list_size;) {
                if (list_size - at < NODE_HEADER_SIZE)
                        break;
                const uint8_t *node = list + at;
                size_t length = load_le<uint16_t>(node + 2);
                if (length < NODE_HEADER_SIZE || length > list_size - at)
                        break;
                if (node[0] == END_DEVICE_PATH_TYPE && node[1] == END_ENTIRE_DEVICE_PATH_SUBTYPE)
                        break;
                at += length;
                if (node[0] != MEDIA_DEVICE_PATH)
                        continue;

                if (node[1] == MEDIA_HARDDRIVE_DP && ret_part_uuid && length >= HARDDRIVE_NODE_SIZE &&
                    node[HD_FORMAT] == PARTITION_FORMAT_GPT && node[HD_SIGNATURE_TYPE] == SIGNATURE_TYPE_GUID)
                        uuid = efi_guid_to_id128(node + HD_SIGNATURE);
                else if (node[1] == MEDIA_FILEPATH_DP && ret_path && !path)
                        if (int r = decode_file_path(node + NODE_HEADER_SIZE, length - NODE_HEADER_SIZE, path.put());
                            r < 0)
                                return r;
        }
        if (ret_part_uuid)
                *ret_part_uuid = uuid;
        if (ret_path)
                *ret_path = path.release();
        return 0;
}

// OsIndications, re-read only when its efivarfs file changed; a missing variable is 0.
int get_os_indications(uint64_t *ret) {
        if (int r = efi_reboot_to_firmware_supported(); r < 0)
                return r;

        struct stat st;
        if (stat(OS_INDICATIONS_PATH, &st) < 0) {
                if (errno != ENOENT)
                        return -errno;
                *ret = 0;
                return 0;
        }
        if (cached_os_indications_valid && stat_inode_unmodified(&cached_os_indications_stat, &st)) {
                *ret = cached_os_indications;
                return 0;
        }

        OwnedStr value;
        size_t size;
        int r = efi_get_variable(EFI_GLOBAL_VARIABLE(OsIndications), nullptr, reinterpret_cast<void **>(value.put()),
                                 &size);
        if (r == -ENOENT) {
                *ret = 0;
                return 0;
        }
        if (r < 0)
                return r;
        if (size != sizeof(uint64_t))
                return -EINVAL;

        cached_os_indications_stat = st;
        cached_os_indications = load_le<uint64_t>(reinterpret_cast<const uint8_t *>(value.get()));
        cached_os_indications_valid = true;
        *ret = cached_os_indications;
        return 0;
}

bool is_boot_option_file(const char *name, uint16_t *ret) {
        constexpr std::string_view suffix = "-" EFI_GLOBAL_VARIABLE_STR;
        if (strlen(name) != 8 + suffix.size() || !startswith(name, "Boot") || name + 8 != suffix)
                return false;
        uint16_t id = 0;
        for (size_t i = 4; i < 8; i++) {
                char c = name[i];
                if (c >= '0' && c <= '9')
                        id = static_cast<uint16_t>(id << 4 | (c - '0'));
                else if (c >= 'A' && c <= 'F')
                        id = static_cast<uint16_t>(id << 4 | (c - 'A' + 10));
                else
                        return false;
        }
        *ret = id;
        return true;
}

} // namespace

vx_id128_t efi_guid_to_id128(const void *guid) {
        assert_se(guid);
        const uint8_t *g = static_cast<const uint8_t *>(guid);
        vx_id128_t id;
        id.bytes[0] = g[3], id.bytes[1] = g[2], id.bytes[2] = g[1], id.bytes[3] = g[0];
        id.bytes[4] = g[5], id.bytes[5] = g[4];
        id.bytes[6] = g[7], id.bytes[7] = g[6];
        memcpy(id.bytes + 8, g + 8, 8);
        return id;
}

void efi_id128_to_guid(vx_id128_t id, void *ret_guid) {
        assert_se(ret_guid);
        uint8_t *g = static_cast<uint8_t *>(ret_guid);
        g[0] = id.bytes[3], g[1] = id.bytes[2], g[2] = id.bytes[1], g[3] = id.bytes[0];
        g[4] = id.bytes[5], g[5] = id.bytes[4];
        g[6] = id.bytes[7], g[7] = id.bytes[6];
        memcpy(g + 8, id.bytes + 8, 8);
}

int efi_get_boot_option(uint16_t id, char **ret_title, vx_id128_t *ret_part_uuid, char **ret_path, bool *ret_active) {
        if (!is_efi_boot())
                return -EOPNOTSUPP;

        BootOptionName name;
        boot_option_name(id, name);
        Owned<uint8_t, free> buf;
        size_t size;
        if (int r = efi_get_variable(name, nullptr, reinterpret_cast<void **>(buf.put()), &size); r < 0)
                return r;
        if (size < OPTION_HEADER_SIZE)
                return -ENOENT;
        const uint8_t *data = buf.get();

        size_t title_end = OPTION_HEADER_SIZE;
        while (title_end + 2 <= size && load_le<uint16_t>(data + title_end) != 0)
                title_end += 2;
        if (title_end + 2 > size)
                return -EINVAL;
        size_t title_size = title_end + 2 - OPTION_HEADER_SIZE;

        OwnedStr title;
        if (ret_title) {
                title.reset(utf16le_to_utf8(data + OPTION_HEADER_SIZE, title_size / 2 - 1));
                if (!title)
                        return -ENOMEM;
        }

        vx_id128_t uuid = VX_ID128_NULL;
        OwnedStr path;
        size_t list_size = load_le<uint16_t>(data + 4);
        if (list_size > 0) {
                size_t list_at = OPTION_HEADER_SIZE + title_size;
                if (list_size > size - list_at)
                        return -EINVAL;
                if (int r = decode_device_paths(data + list_at, list_size, ret_part_uuid ? &uuid : nullptr,
                                                ret_path ? path.put() : nullptr);
                    r < 0)
                        return r;
        }

        if (ret_title)
                *ret_title = title.release();
        if (ret_part_uuid)
                *ret_part_uuid = uuid;
        if (ret_path)
                *ret_path = path.release();
        if (ret_active)
                *ret_active = load_le<uint32_t>(data) & LOAD_OPTION_ACTIVE;
        return 0;
}

int efi_add_boot_option(uint16_t id, const char *title, uint32_t part, uint64_t pstart, uint64_t psize,
                        vx_id128_t part_uuid, const char *path) {
        assert_se(title);
        assert_se(path);

        if (!is_efi_boot())
                return -EOPNOTSUPP;

        // Titles and paths are UTF-16 in the firmware: "ü" must stay one character, not two.
        Owned<char16_t, free> title16, path16;
        ssize_t title_units = utf8_to_units(title, title16);
        if (title_units < 0)
                return static_cast<int>(title_units);
        ssize_t path_units = utf8_to_units(path, path16);
        if (path_units < 0)
                return static_cast<int>(path_units);

        size_t t = 2 * (static_cast<size_t>(title_units) + 1), p = 2 * (static_cast<size_t>(path_units) + 1);
        size_t list_size = HARDDRIVE_NODE_SIZE + NODE_HEADER_SIZE + p + NODE_HEADER_SIZE;
        // The list length and the file node length are 16-bit fields.
        if (list_size > UINT16_MAX)
                return -EINVAL;

        size_t size = OPTION_HEADER_SIZE + t + list_size;
        Owned<uint8_t, free> buf{static_cast<uint8_t *>(calloc(1, size))};
        if (!buf)
                return -ENOMEM;
        uint8_t *b = buf.get();

        store_le<uint32_t>(b, LOAD_OPTION_ACTIVE);
        store_le<uint16_t>(b + 4, static_cast<uint16_t>(list_size));
        put_units(b + OPTION_HEADER_SIZE, title16.get(), static_cast<size_t>(title_units));

        uint8_t *hd = b + OPTION_HEADER_SIZE + t;
        hd[0] = MEDIA_DEVICE_PATH;
        hd[1] = MEDIA_HARDDRIVE_DP;
        store_le<uint16_t>(hd + 2, HARDDRIVE_NODE_SIZE);
        store_le<uint32_t>(hd + HD_NUMBER, part);
        store_le<uint64_t>(hd + HD_START, pstart);
        store_le<uint64_t>(hd + HD_SIZE, psize);
        efi_id128_to_guid(part_uuid, hd + HD_SIGNATURE);
        hd[HD_FORMAT] = PARTITION_FORMAT_GPT;
        hd[HD_SIGNATURE_TYPE] = SIGNATURE_TYPE_GUID;

        uint8_t *file = hd + HARDDRIVE_NODE_SIZE;
        file[0] = MEDIA_DEVICE_PATH;
        file[1] = MEDIA_FILEPATH_DP;
        store_le<uint16_t>(file + 2, static_cast<uint16_t>(p + NODE_HEADER_SIZE));
        for (char16_t *u = path16.get(); *u; u++)
                if (*u == '/')
                        *u = '\\';
        put_units(file + NODE_HEADER_SIZE, path16.get(), static_cast<size_t>(path_units));

        uint8_t *end = file + NODE_HEADER_SIZE + p;
        end[0] = END_DEVICE_PATH_TYPE;
        end[1] = END_ENTIRE_DEVICE_PATH_SUBTYPE;
        store_le<uint16_t>(end + 2, NODE_HEADER_SIZE);

        BootOptionName name;
        boot_option_name(id, name);
        return efi_set_variable(name, b, size);
}

int efi_remove_boot_option(uint16_t id) {
        if (!is_efi_boot())
                return -EOPNOTSUPP;
        BootOptionName name;
        boot_option_name(id, name);
        return efi_set_variable(name, nullptr, 0);
}

int efi_get_boot_options(uint16_t **ret_options) {
        assert_se(ret_options);
        if (!is_efi_boot())
                return -EOPNOTSUPP;

        OwnedDir d{opendir(EFIVARFS_PATH ".")};
        if (!d)
                return log_debug_errno(errno, "Failed to open " EFIVARFS_PATH ": %m");

        Owned<uint16_t, free> options;
        size_t n = 0;
        DirEntries entries{d.get()};
        for (struct dirent *de : entries) {
                uint16_t id;
                if (hidden_or_backup_file(de->d_name) || !is_boot_option_file(de->d_name, &id))
                        continue;
                uint16_t *p = options.get();
                if (!GREEDY_REALLOC(&p, n + 1))
                        return -ENOMEM;
                (void) options.release();
                options.reset(p);
                p[n++] = id;
        }
        if (entries.error() < 0)
                return entries.error();

        typed_qsort(options.get(), n, cmp_uint16);
        *ret_options = options.release();
        return static_cast<int>(n);
}

int efi_get_boot_order(uint16_t **ret_order) {
        assert_se(ret_order);
        if (!is_efi_boot())
                return -EOPNOTSUPP;

        Owned<uint16_t, free> order;
        size_t size;
        if (int r = efi_get_variable(EFI_GLOBAL_VARIABLE(BootOrder), nullptr, reinterpret_cast<void **>(order.put()),
                                     &size);
            r < 0)
                return r;
        if (size == 0)
                return -ENOENT;
        if (size % sizeof(uint16_t) != 0 || size / sizeof(uint16_t) > INT_MAX)
                return -EINVAL;
        size_t n = size / sizeof(uint16_t);
        for (size_t i = 0; i < n; i++)
                order.get()[i] = le16toh(order.get()[i]);

        *ret_order = order.release();
        return static_cast<int>(n);
}

int efi_set_boot_order(const uint16_t *order, size_t n) {
        assert_se(order || n == 0);
        if (!is_efi_boot())
                return -EOPNOTSUPP;
        if (n > SIZE_MAX / sizeof(uint16_t))
                return -EINVAL;

        Owned<uint8_t, free> buf{static_cast<uint8_t *>(malloc(std::max<size_t>(n * sizeof(uint16_t), 1)))};
        if (!buf)
                return -ENOMEM;
        for (size_t i = 0; i < n; i++)
                store_le<uint16_t>(buf.get() + 2 * i, order[i]);
        return efi_set_variable(EFI_GLOBAL_VARIABLE(BootOrder), buf.get(), n * sizeof(uint16_t));
}

int efi_reboot_to_firmware_supported(void) {
        if (cached_firmware_ui_supported >= 0)
                return cached_firmware_ui_supported ? 0 : -EOPNOTSUPP;

        if (!is_efi_boot()) {
                cached_firmware_ui_supported = false;
                return -EOPNOTSUPP;
        }

        OwnedStr value;
        size_t size;
        int r = efi_get_variable(EFI_GLOBAL_VARIABLE(OsIndicationsSupported), nullptr,
                                 reinterpret_cast<void **>(value.put()), &size);
        if (r == -ENOENT) {
                cached_firmware_ui_supported = false;
                return -EOPNOTSUPP;
        }
        if (r < 0)
                return r;
        if (size != sizeof(uint64_t))
                return -EINVAL;

        bool supported =
                load_le<uint64_t>(reinterpret_cast<const uint8_t *>(value.get())) & EFI_OS_INDICATIONS_BOOT_TO_FW_UI;
        cached_firmware_ui_supported = supported;
        return supported ? 0 : -EOPNOTSUPP;
}

int efi_get_reboot_to_firmware(void) {
        uint64_t b;
        if (int r = get_os_indications(&b); r < 0)
                return r;
        return (b & EFI_OS_INDICATIONS_BOOT_TO_FW_UI) != 0;
}

int efi_set_reboot_to_firmware(bool value) {
        uint64_t b;
        if (int r = get_os_indications(&b); r < 0)
                return r;

        uint64_t n = value ? b | EFI_OS_INDICATIONS_BOOT_TO_FW_UI : b & ~EFI_OS_INDICATIONS_BOOT_TO_FW_UI;
        if (n == b)
                return 0;
        uint8_t buf[sizeof n];
        store_le<uint64_t>(buf, n);
        // Our own write may leave the file's stat data as they were within one clock tick.
        cached_os_indications_valid = false;
        return efi_set_variable(EFI_GLOBAL_VARIABLE(OsIndications), buf, sizeof buf);
}

bool efi_has_tpm2(void) {
        static int cache = -1;
        if (cache >= 0)
                return cache;

        if (!is_efi_boot())
                return (cache = false);

        if (access("/sys/firmware/acpi/tables/TPM2", F_OK) >= 0)
                return (cache = true);
        if (errno != ENOENT)
                log_debug_errno(
                        errno, "Unable to test whether /sys/firmware/acpi/tables/TPM2 exists, assuming it doesn't: %m");

        if (access("/sys/kernel/security/tpm0/binary_bios_measurements", F_OK) < 0) {
                if (errno != ENOENT)
                        log_debug_errno(errno,
                                        "Unable to test whether /sys/kernel/security/tpm0/binary_bios_measurements "
                                        "exists, assuming it doesn't: %m");
                return (cache = false);
        }

        OwnedStr major;
        int r = read_virtual_file("/sys/class/tpm/tpm0/tpm_version_major", SIZE_MAX, major.put(), nullptr);
        if (r < 0) {
                log_debug_errno(r, "Unable to read /sys/class/tpm/tpm0/tpm_version_major, assuming TPM does not "
                                   "qualify as TPM2: %m");
                return (cache = false);
        }
        return (cache = streq(strstrip(major.get()), "2"));
}
