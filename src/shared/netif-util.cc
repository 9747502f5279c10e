// Network interface helpers of the naming family: persistent names, identifiers and MAC addresses
// hashed from the machine ID, address checks, name shortening and the carrier test.
#include "netif-util.h"

#include <endian.h>
#include <errno.h>
#include <linux/if.h>
#include <linux/if_arp.h>
#include <stdarg.h>
#include <string.h>

#include <initializer_list>

#include "arphrd-util.h"
#include "device-private.h"
#include "hexdecoct.h"
#include "log.h"
#include "memory-util.h"
#include "naming-scheme.h"
#include "siphash24.h"
#include "vexmora/vx-id128.h"

namespace {

// The keys of the two hashes. Neither is a secret, and both must stay as they are: every program of the
// system derives the same identifiers, MAC addresses and shortened names from them, so a change renames
// interfaces and moves their addresses.
constexpr uint8_t identifier_hash_key[16] = {
        0x96, 0xe2, 0x14, 0x64, 0x40, 0x6c, 0x78, 0xfb, 0x8c, 0x66, 0xe6, 0xbe, 0xa9, 0x87, 0x5f, 0x8a,
};
constexpr uint8_t shorten_ifname_hash_key[16] = {
        0xf1, 0x8a, 0xb2, 0x94, 0x6b, 0x33, 0x41, 0x9f, 0x57, 0x05, 0x37, 0x3d, 0xef, 0xcd, 0x5b, 0x59,
};

constexpr const char *persistent_name_properties[] = {
        "ID_NET_NAME_ONBOARD",
        "ID_NET_NAME_SLOT",
        "ID_NET_NAME_PATH",
        "ID_NET_NAME_MAC",
};

// The machine ID, then name, under key.
int hash_machine_and_name(const char *name, const uint8_t key[16], SipHash *state) {
        vx_id128_t machine;
        if (int r = vx_id128_get_machine(&machine); r < 0)
                return r;
        siphash24_init(state, key);
        siphash24_compress(machine.bytes, sizeof(machine.bytes), state);
        siphash24_compress(name, strlen(name), state);
        return 0;
}

// Messages about an address to set: only a configured one is worth a warning.
_printf_(3, 4) void log_address(const char *ifname, bool is_static, const char *format, ...) {
        if (!is_static)
                return;
        va_list ap;
        va_start(ap, format);
        log_object_internalv(LOG_WARNING, 0, PROJECT_FILE, __LINE__, __func__, nullptr, nullptr,
                             ifname ? "INTERFACE=" : nullptr, ifname, format, ap);
        va_end(ap);
}

} // namespace

const char *net_get_persistent_name(vx_device *device) {
        assert_se(device);

        for (const char *key : persistent_name_properties) {
                const char *name;
                if (vx_device_get_property_value(device, key, &name) >= 0)
                        return name;
        }
        return nullptr;
}

int net_get_unique_predictable_data_from_name(const char *name, const uint8_t key[16], uint64_t *ret) {
        assert_se(name);
        assert_se(key);
        assert_se(ret);

        SipHash state;
        if (int r = hash_machine_and_name(name, key, &state); r < 0)
                return r;
        *ret = siphash24_finalize(&state);
        return 0;
}

int net_get_unique_predictable_data(vx_device *device, bool use_sysname, uint64_t *ret) {
        assert_se(device);
        assert_se(ret);

        const char *name = net_get_persistent_name(device);
        if (!name && use_sysname)
                (void) vx_device_get_sysname(device, &name);
        if (!name)
                return log_device_debug_errno(device, SYNTHETIC_ERRNO(ENODATA),
                                              "No stable identifying information found");

        log_device_debug(device, "Using \"%s\" as stable identifying information", name);
        return net_get_unique_predictable_data_from_name(name, identifier_hash_key, ret);
}

int net_generate_mac(const char *machine_name, struct ether_addr *mac, const uint8_t hash_key[16], uint64_t idx) {
        assert_se(machine_name);
        assert_se(mac);
        assert_se(hash_key);

        SipHash state;
        if (int r = hash_machine_and_name(machine_name, hash_key, &state); r < 0)
                return r;
        if (idx != 0)
                siphash24_compress(&idx, sizeof(idx), &state);
        uint64_t result = htole64(siphash24_finalize(&state));

        memcpy(mac->ether_addr_octet, &result, ETH_ALEN);
        ether_addr_mark_random(mac);
        return 0;
}

int net_verify_hardware_address(const char *ifname, bool is_static, uint16_t iftype, const HwAddr *ib_hw_addr,
                                HwAddr *new_hw_addr) {
        assert_se(new_hw_addr);

        if (new_hw_addr->length == 0)
                return 0;

        size_t expected = arphrd_to_hw_addr_len(iftype);
        if (new_hw_addr->length != expected) {
                log_address(ifname, is_static,
                            "Specified MAC address with invalid length (%zu, expected %zu), refusing.",
                            new_hw_addr->length, expected);
                return -EINVAL;
        }

        if (iftype == ARPHRD_ETHER) {
                uint8_t *a = new_hw_addr->bytes;
                if (memeqbyte(0x00, a, ETH_ALEN)) {
                        log_address(ifname, is_static, "Specified MAC address is null, refusing.");
                        return -EINVAL;
                }
                if (memeqbyte(0xff, a, ETH_ALEN)) {
                        log_address(ifname, is_static, "Specified MAC address is broadcast, refusing.");
                        return -EINVAL;
                }
                if (a[0] & 0x01) {
                        log_address(ifname, is_static,
                                    "Specified MAC address has the multicast bit set, clearing the bit.");
                        a[0] &= ~0x01;
                }
                // A configured address is used as given; one we made up must say so.
                if (!is_static)
                        a[0] |= 0x02;
                return 0;
        }

        if (iftype == ARPHRD_INFINIBAND) {
                // Only the last 8 bytes of an InfiniBand address belong to the port.
                assert_se(ib_hw_addr);
                assert_se(ib_hw_addr->length == 20);
                uint8_t *a = new_hw_addr->infiniband;
                if (!memeqbyte(0, a, 12) && memcmp(a, ib_hw_addr->infiniband, 12) != 0)
                        log_address(ifname, is_static,
                                    "Only the last 8 bytes of the InifniBand MAC address can be changed, ignoring "
                                    "the first 12 bytes.");
                if (memeqbyte(0, a + 12, 8)) {
                        log_address(ifname, is_static,
                                    "The last 8 bytes of the InfiniBand MAC address cannot be null, refusing.");
                        return -EINVAL;
                }
                memcpy(a, ib_hw_addr->infiniband, 12);
                return 0;
        }

        const char *name = arphrd_to_name(iftype);
        log_address(ifname, is_static, "Unsupported interface type %s%u to set MAC address, refusing.", name ?: "n/a",
                    iftype);
        return -EINVAL;
}

int net_shorten_ifname(char *ifname, bool check_naming_scheme) {
        assert_se(ifname);

        if (strlen(ifname) < IFNAMSIZ)
                return 0;

        char new_ifname[IFNAMSIZ];
        if (check_naming_scheme && !(naming_scheme()->flags & NAMING_HASH_OVERLONG_NAMES)) {
                memcpy(new_ifname, ifname, IFNAMSIZ - 1);
                new_ifname[IFNAMSIZ - 1] = '\0';
        } else {
                uint64_t h = siphash24(ifname, strlen(ifname), shorten_ifname_hash_key);
                memcpy(new_ifname, ifname, IFNAMSIZ - 5);
                size_t i = IFNAMSIZ - 5;
                for (unsigned shift : {18, 12, 6, 0})
                        new_ifname[i++] = urlsafe_base64char(static_cast<int>((h >> shift) & 0x3f));
                new_ifname[i] = '\0';
        }

        log_warning("Network interface name '%s' has been changed to '%s' to fit length constraints.", ifname,
                    new_ifname);
        strcpy(ifname, new_ifname);
        return 1;
}

bool netif_has_carrier(uint8_t operstate, unsigned flags) {
        if (operstate == IF_OPER_UP)
                return true;
        if (operstate != IF_OPER_UNKNOWN)
                return false;
        // Drivers that do not report an operational state: the flags tell.
        return (flags & (IFF_LOWER_UP | IFF_RUNNING | IFF_DORMANT)) == (IFF_LOWER_UP | IFF_RUNNING);
}
