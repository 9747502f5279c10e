// The device enumerator on a made-up sysfs: the order of the result, the scans of sysfs, of a parent's
// subtree and of the tag index, the filters and the pseudo-devices of subsystems; the default
// initialization filter on a real veth.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>
#include <sys/mount.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "device-enumerator-private.h"
#include "device-private.h"
#include "fake-sysfs.h"
#include "files.h"
#include "sandbox.h"
#include "vexmora/vx-device.h"

namespace {

using vxtest::device_at;
using vxtest::make_device_dir;
using vxtest::make_link;
using vxtest::make_tag_entry;
using vxtest::unverified_device;
using vxtest::with_fake_sysfs;
using vxtest::write_db_record;
using vxtest::write_file;

// The syspaths are spelled out in full because the tests compare them as whole strings. The
// nesting carries meaning: SATA to SDA1 is one chain, each a descendant of the one before, and
// AUDIO starts a second branch under ROOT. The "block" and "sound" components are plain
// directories, not devices, so no constant stands for them.
constexpr const char *ROOT = "/sys/devices/pci0000:00";
constexpr const char *SATA = "/sys/devices/pci0000:00/0000:00:1f.2";
constexpr const char *ATA = "/sys/devices/pci0000:00/0000:00:1f.2/ata1";
constexpr const char *HOST = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0";
constexpr const char *TARGET = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0";
constexpr const char *LUN = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
constexpr const char *SDA = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda";
constexpr const char *SDA1 = "/sys/devices/pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1";
constexpr const char *AUDIO = "/sys/devices/pci0000:00/0000:00:1f.3";
constexpr const char *CARD = "/sys/devices/pci0000:00/0000:00:1f.3/sound/card0";
constexpr const char *PCM = "/sys/devices/pci0000:00/0000:00:1f.3/sound/card0/pcmC0D0p";
constexpr const char *CONTROL = "/sys/devices/pci0000:00/0000:00:1f.3/sound/card0/controlC0";
constexpr const char *LO = "/sys/devices/virtual/net/lo";
constexpr const char *DM = "/sys/devices/virtual/block/dm-0";
constexpr const char *MD = "/sys/devices/virtual/block/md0";

// The listing of a bus or class directory: a link to the device.
void list_in(const std::string &dir, const std::string &syspath) {
        // The link is named after the last component of the syspath: LO listed in /sys/class/net
        // becomes /sys/class/net/lo.
        make_link(syspath, dir + "/" + syspath.substr(syspath.rfind('/') + 1));
}

// A disk behind a SATA controller, a sound card, loopback and two stacked block devices. The root
// device and the ATA port have no subsystem and no bus or class lists them.
void make_tree() {
        // Fifteen devices in all. Two later tests assert that number as 15u, so a device added
        // here changes them as well as the lists of expected paths.
        make_device_dir(ROOT, "");
        make_device_dir(SATA, "DRIVER=ahci\n", "pci");
        make_device_dir(ATA, "");
        make_device_dir(HOST, "DEVTYPE=scsi_host\n", "scsi");
        make_device_dir(TARGET, "DEVTYPE=scsi_target\n", "scsi");
        make_device_dir(LUN, "DEVTYPE=scsi_device\n", "scsi");
        make_device_dir(SDA, "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\n", "block");
        make_device_dir(SDA1, "MAJOR=8\nMINOR=1\nDEVNAME=sda1\nDEVTYPE=partition\n", "block");
        make_device_dir(AUDIO, "", "pci");
        make_device_dir(CARD, "", "sound");
        make_device_dir(PCM, "", "sound");
        make_device_dir(CONTROL, "", "sound");
        make_device_dir(LO, "INTERFACE=lo\nIFINDEX=1\n", "net");
        make_device_dir(DM, "MAJOR=254\nMINOR=0\nDEVNAME=dm-0\nDEVTYPE=disk\n", "block");
        make_device_dir(MD, "MAJOR=9\nMINOR=0\nDEVNAME=md0\nDEVTYPE=disk\n", "block");

        // These listings are what a full scan can start from. A device left out of them turns up
        // only as the ancestor of a listed one, as ROOT and ATA do.
        for (const char *d : {SATA, AUDIO})
                list_in("/sys/bus/pci/devices", d);
        for (const char *d : {HOST, TARGET, LUN})
                list_in("/sys/bus/scsi/devices", d);
        for (const char *d : {SDA, SDA1, DM, MD})
                list_in("/sys/class/block", d);
        for (const char *d : {CARD, PCM, CONTROL})
                list_in("/sys/class/sound", d);
        list_in("/sys/class/net", LO);
        // Only sda gets a link by device number; the partition and the stacked devices have MAJOR
        // and MINOR in their uevent but no entry under /sys/dev.
        make_link(SDA, "/sys/dev/block/8:0");
        // Sparse on purpose for the attribute filters: "removable" exists on the disk alone,
        // "type" on the LUN and the host with different values, and no other device has either.
        write_file(std::string(SDA) + "/removable", "0\n");
        write_file(std::string(LUN) + "/type", "0\n");
        write_file(std::string(HOST) + "/type", "host\n");
}

// A failure is recorded by the expectation and yields an empty string, since building a
// std::string from a null pointer is undefined.
std::string syspath_of(vx_device *d) {
        const char *p = nullptr;
        EXPECT_EQ(vx_device_get_syspath(d, &p), 0);
        return p ? p : "";
}

// Goes through the public cursor, whose first call scans when needed, so the same enumerator can
// be listed again after a change to its filters. The paths are copied, so the result does not
// depend on the enumerator's lifetime.
std::vector<std::string> devices_of(vx_device_enumerator *e) {
        std::vector<std::string> v;
        for (vx_device *d = vx_device_enumerator_get_device_first(e); d; d = vx_device_enumerator_get_device_next(e))
                v.push_back(syspath_of(d));
        return v;
}

// Takes its argument by value, so the caller's list keeps its order. It is for tests that care
// about which devices are listed and not about their sequence.
std::vector<std::string> sorted(std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
}

// With all set, the initialization filter is lifted. Tests that exercise that filter, or whose
// devices pass it anyway, give false.
OwnedDeviceEnumerator new_enumerator(bool all = true) {
        vx_device_enumerator *e = nullptr;
        EXPECT_EQ(vx_device_enumerator_new(&e), 0);
        // The tree starts without database records, so the default filter would hide sda, sda1,
        // dm-0, md0 and lo and leave 10 of the 15 devices.
        if (all) {
                EXPECT_EQ(vx_device_enumerator_allow_uninitialized(e), 1);
        }
        return OwnedDeviceEnumerator{e};
}

// Runs outside the fake sysfs, on devices made from bare paths that need not exist. Each pair is
// one rule of the order, most of them where plain string order would differ or where a careless
// prefix test would go wrong.
TEST(DeviceCompare, SoundCardsAndStackedBlockDevices) {
        struct {
                const char *before, *after;
        } cases[] = {
                // The control device after the card's others, although the path order says otherwise.
                {"/sys/devices/pci0000:00/0000:00:1f.3/sound/card0/pcmC0D0p",
                 "/sys/devices/pci0000:00/0000:00:1f.3/sound/card0/controlC0"},
                {"/sys/devices/pci0000:00/0000:00:1f.3/sound/card0",
                 "/sys/devices/pci0000:00/0000:00:1f.3/sound/card0/controlC0"},
                // Another card is no prefix: card1 and card10 go by path.
                {"/sys/devices/pci0000:00/0000:00:1f.3/sound/card1/controlC1",
                 "/sys/devices/pci0000:00/0000:00:1f.3/sound/card10/pcmC10D0p"},
                {"/sys/devices/pci0000:00/0000:00:1f.3/sound/card1/pcmC1D0p",
                 "/sys/devices/pci0000:00/0000:00:1f.3/sound/card10/controlC10"},
                {"/sys/devices/virtual/net/lo", "/sys/devices/virtual/block/dm-0"},
                {"/sys/devices/virtual/net/lo", "/sys/devices/virtual/block/md0"},
                {"/sys/devices/virtual/block/dm-0", "/sys/devices/virtual/block/md0"},
                {"/sys/devices/pci0000:00", "/sys/devices/pci0000:00/0000:00:1f.2"},
        };
        // Some pairs contradict string order: "block" sorts before "net", yet lo comes before dm-0
        // and md0, and "controlC0" sorts before "pcmC0D0p", yet it comes last in its card.
        for (const auto &c : cases) {
                SCOPED_TRACE(std::string(c.before) + " < " + c.after);
                OwnedDevice a = unverified_device(c.before), b = unverified_device(c.after);
                // Both directions are checked because a comparison that returned a negative number
                // either way would pass the first expectation and still break a sort.
                EXPECT_LT(device_compare(a.get(), b.get()), 0);
                EXPECT_GT(device_compare(b.get(), a.get()), 0);
                EXPECT_EQ(device_compare(a.get(), a.get()), 0);
        }
}

// Sorting algorithms require a strict weak ordering; without one their result is undefined.
// Special rules laid over a path comparison can easily break transitivity, so this checks the
// property directly on a set of awkward neighbours and then through sorting.
TEST(DeviceCompare, StrictWeakOrderingOverRandomPermutations) {
        std::vector<std::string> paths;
        for (const char *card : {"card0", "card1", "card10", "card2"})
                for (const char *dev : {"", "/controlC", "/pcmD0p", "/pcmD0c", "/hwD0", "/controlC/input7"}) {
                        // The card's number is what follows the four letters of "card": "card10"
                        // gives "10".
                        std::string n = std::string(card).substr(4);
                        std::string d = dev;
                        // The number goes at the end of the control device and before the 'D' of
                        // the others: for card10, "/controlC" becomes "/controlC10" and "/pcmD0p"
                        // becomes "/pcmC10D0p". The empty name stands for the card itself, and
                        // "/controlC/input7" takes neither branch and stays as it is.
                        if (d == "/controlC")
                                d += n;
                        else if (d.starts_with("/pcm") || d.starts_with("/hw"))
                                d.insert(d.find('D'), "C" + n);
                        paths.push_back("/sys/devices/pci0000:00/0000:00:1f.3/sound/" + std::string(card) + d);
                }
        // Devices outside the four cards, so that the sound and the stacked block rules also meet
        // unrelated paths. With the 24 sound paths this makes 32, all distinct, which the check
        // for equality below relies on.
        for (const char *p :
             {"/sys/devices/pci0000:00", "/sys/devices/pci0000:00/0000:00:1f.3", "/sys/devices/virtual/block/dm-0",
              "/sys/devices/virtual/block/dm-1", "/sys/devices/virtual/block/md0", "/sys/devices/virtual/block/loop0",
              "/sys/devices/virtual/net/lo", "/sys/devices/platform/sound/card3/controlC3"})
                paths.push_back(p);

        // The owners must outlive the raw pointers, which are what gets compared, shuffled and
        // sorted below.
        std::vector<OwnedDevice> owned;
        std::vector<vx_device *> devices;
        for (const auto &p : paths) {
                owned.push_back(unverified_device(p.c_str()));
                devices.push_back(owned.back().get());
        }

        // Irreflexive, antisymmetric and transitive, with incomparability an equivalence: here, every
        // pair of distinct paths is ordered.
        size_t n = devices.size();
        for (size_t i = 0; i < n; i++) {
                ASSERT_EQ(device_compare(devices[i], devices[i]), 0) << paths[i];
                for (size_t j = 0; j < n; j++) {
                        int ij = device_compare(devices[i], devices[j]), ji = device_compare(devices[j], devices[i]);
                        // Only the signs have to be opposite; the magnitude of the result carries
                        // no meaning.
                        ASSERT_EQ(ij<0, ji> 0) << paths[i] << " " << paths[j];
                        // Zero for two different paths would be a tie, and the order of tied
                        // devices in a listing would then depend on the order in which the scan
                        // found them.
                        ASSERT_EQ(ij == 0, i == j) << paths[i] << " " << paths[j];
                        // The inner loop runs only when i sorts before j. Every k that sorts after
                        // j must then sort after i as well. With 32 paths that is at most 32768
                        // triples, cheap enough to try them all.
                        for (size_t k = 0; ij < 0 && k < n; k++)
                                if (device_compare(devices[j], devices[k]) < 0) {
                                        ASSERT_LT(device_compare(devices[i], devices[k]), 0)
                                                << paths[i] << " " << paths[j] << " " << paths[k];
                                }
                }
        }

        auto less = [](vx_device *a, vx_device *b) { return device_compare(a, b) < 0; };
        std::vector<vx_device *> reference = devices;
        // A stable sort leaves ties in input order, so a tie would show up as a difference between
        // permutations. As there are none, every shuffle has to end in this one sequence.
        std::stable_sort(reference.begin(), reference.end(), less);
        // The fixed seed makes a failing round repeat on the next run with the same standard
        // library.
        std::mt19937 rng(67);
        for (int round = 0; round < 200; round++) {
                // Each round shuffles a fresh copy of the unsorted list, so it does not depend on
                // the sort of the round before.
                std::vector<vx_device *> v = devices;
                std::shuffle(v.begin(), v.end(), rng);
                std::stable_sort(v.begin(), v.end(), less);
                ASSERT_EQ(v, reference) << "round " << round;
        }
}

TEST(DeviceEnumerator, FullScanListsEveryDeviceOnceInOrder) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDeviceEnumerator e = new_enumerator();
                // Parents before children, the root and the port that only ancestry brings in, the
                // card's control device after its others, the stacked block devices last.
                std::vector<std::string> expected = {ROOT,  SATA, ATA, HOST,    TARGET, LUN, SDA, SDA1,
                                                     AUDIO, CARD, PCM, CONTROL, LO,     DM,  MD};
                // Compared unsorted, as the sequence itself is under test. ROOT is an ancestor in
                // both PCI branches and must still appear once.
                EXPECT_EQ(devices_of(e.get()), expected);

                // Prioritized block devices come first, each with its ancestors.
                ASSERT_EQ(device_enumerator_add_prioritized_subsystem(e.get(), "block"), 1);
                // The return value tells a new entry from a known one: 1 when the subsystem was
                // added, 0 when it was there already. The filter functions below follow the same
                // convention.
                EXPECT_EQ(device_enumerator_add_prioritized_subsystem(e.get(), "block"), 0);
                // The whole chain above sda moves along with it, so a parent still precedes its
                // child. dm-0 and md0 now come before the sound card, but remain last among the
                // block devices.
                expected = {ROOT, SATA, ATA, HOST, TARGET, LUN, SDA, SDA1, DM, MD, AUDIO, CARD, PCM, CONTROL, LO};
                EXPECT_EQ(devices_of(e.get()), expected);

                // The array form, and the private cursor over the same scan.
                size_t n = 0;
                // Returns what the last scan collected, already in order. The count is asserted
                // first, since the index 6 below, SDA after its six ancestors, is only valid in a
                // full list.
                vx_device **all = device_enumerator_get_devices(e.get(), &n);
                ASSERT_EQ(n, expected.size());
                EXPECT_EQ(syspath_of(all[6]), SDA);
                // The private cursor starts over at the first entry, independent of where the
                // public iteration stopped.
                EXPECT_EQ(syspath_of(device_enumerator_get_first(e.get())), ROOT);
                EXPECT_EQ(syspath_of(device_enumerator_get_next(e.get())), SATA);
        });
}

// An enumerator holds one scan at a time, either of devices or of subsystems. A next call
// continues only a scan of its own kind and otherwise returns null, instead of handing out entries
// of the other kind.
TEST(DeviceEnumerator, IterationNeedsItsFirstCall) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDeviceEnumerator e = new_enumerator();
                EXPECT_EQ(vx_device_enumerator_get_device_next(e.get()), nullptr);
                EXPECT_EQ(device_enumerator_get_first(e.get()), nullptr); // nothing scanned yet
                ASSERT_NE(vx_device_enumerator_get_subsystem_first(e.get()), nullptr);
                // The current scan is now one of subsystems, so the device cursor has nothing to
                // continue. The first call on the next line replaces the scan, and then the
                // subsystem cursor is the one that ends.
                EXPECT_EQ(vx_device_enumerator_get_device_next(e.get()), nullptr);
                ASSERT_NE(vx_device_enumerator_get_device_first(e.get()), nullptr);
                EXPECT_EQ(vx_device_enumerator_get_subsystem_next(e.get()), nullptr);
                EXPECT_EQ(vx_device_enumerator_get_device_first(nullptr), nullptr);
        });
}

// Each case installs its filters on a fresh enumerator, checks the return values on the way and
// names the devices that must remain. Ancestors are brought in only if they pass the filters
// themselves, which is why the lists do not start with ROOT.
TEST(DeviceEnumerator, Filters) {
        with_fake_sysfs([] {
                make_tree();
                struct {
                        const char *what;
                        std::function<void(vx_device_enumerator *)> add;
                        std::vector<std::string> listed;
                } cases[] = {
                        {"subsystem glob",
                         [](vx_device_enumerator *e) {
                                 // Takes in "scsi" and "sound". ROOT and ATA have no subsystem to
                                 // match and are left out, and so are the two PCI controllers.
                                 EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e, "s*", true), 1);
                         },
                         {HOST, TARGET, LUN, CARD, PCM, CONTROL}},
                        {"nomatch wins over match",
                         [](vx_device_enumerator *e) {
                                 EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e, "block", true), 1);
                                 // Repeating a pattern returns 0, but the same pattern as an
                                 // exclusion returns 1: matches and exclusions are kept apart.
                                 // "block" is then in both, the exclusion decides, and only the
                                 // "net" device is left.
                                 EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e, "block", true), 0);
                                 EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e, "net", true), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e, "block", false), 1);
                         },
                         {LO}},
                        {"sysname, its ancestors too",
                         [](vx_device_enumerator *e) {
                                 // The LUN is the parent of sda, but its name 0:0:0:0 does not
                                 // match, so the chain above the disk is not listed.
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysname(e, "sda*"), 1);
                         },
                         {SDA, SDA1}},
                        {"nomatch sysname",
                         [](vx_device_enumerator *e) {
                                 EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e, "block", true), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_nomatch_sysname(e, "sda*"), 1);
                         },
                         {DM, MD}},
                        {"an attribute with any value",
                         [](vx_device_enumerator *e) {
                                 // A null value asks only that the attribute exists. The host has
                                 // "host" and the LUN "0"; devices without a "type" file drop out.
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "type", nullptr, true), 1);
                         },
                         {HOST, LUN}},
                        {"a NULL value turns a list into any value",
                         [](vx_device_enumerator *e) {
                                 // On its own, "0" would keep just the LUN. The host in the
                                 // expected list shows that the later null replaces the value and
                                 // is not one more alternative beside it.
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "type", "0", true), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "type", "0", true), 0);
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "type", nullptr, true), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "type", nullptr, true), 0);
                         },
                         {HOST, LUN}},
                        {"an attribute's value, and one to be without",
                         [](vx_device_enumerator *e) {
                                 // The file holds "host" and a newline, and the four-character
                                 // pattern still matches, so the trailing newline is no part of
                                 // the value. Both filters have to hold: the host has a matching
                                 // "type" and no "removable".
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "type", "h?st", true), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_match_sysattr(e, "removable", nullptr, false), 1);
                         },
                         {HOST}},
                        {"a property with a NULL value matches nothing",
                         [](vx_device_enumerator *e) {
                                 // The opposite of the attribute filter above, where null stands
                                 // for any value: here even the devices that do have DEVTYPE are
                                 // dropped.
                                 EXPECT_EQ(vx_device_enumerator_add_match_property(e, "DEVTYPE", nullptr), 1);
                         },
                         {}},
                        {"property globs: some of them",
                         [](vx_device_enumerator *e) {
                                 // Both key and value are globs, and one satisfied pair is enough.
                                 // sda1 passes through DEVTYPE=partition and lo through
                                 // INTERFACE=lo, though neither satisfies the other's pair.
                                 EXPECT_EQ(vx_device_enumerator_add_match_property(e, "DEV*", "partition"), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_match_property(e, "INTERFACE", "l?"), 1);
                         },
                         {SDA1, LO}},
                        {"required properties: all of them",
                         [](vx_device_enumerator *e) {
                                 // Here each pair must hold. sda1 has a DEVNAME containing a "d"
                                 // but is a partition, so the first pair rules it out; the three
                                 // disks satisfy both.
                                 EXPECT_EQ(vx_device_enumerator_add_match_property_required(e, "DEVTYPE", "disk"), 1);
                                 EXPECT_EQ(vx_device_enumerator_add_match_property_required(e, "DEVNAME", "*d*"), 1);
                         },
                         {SDA, DM, MD}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.what);
                        OwnedDeviceEnumerator e = new_enumerator();
                        c.add(e.get());
                        // Sorted on both sides, so the cases may name their devices in any
                        // sequence; the order has its own tests.
                        EXPECT_EQ(sorted(devices_of(e.get())), sorted(c.listed));
                }

                OwnedDeviceEnumerator e = new_enumerator();
                EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e.get(), nullptr, true), -EINVAL);
                EXPECT_EQ(vx_device_enumerator_add_match_sysattr(nullptr, "type", nullptr, true), -EINVAL);
                // A tag names a directory of the tag index: nothing that could leave it.
                for (const char *tag : {"../../data", "a/b", "", ".", "..", "se at"})
                        EXPECT_EQ(vx_device_enumerator_add_match_tag(e.get(), tag), -EINVAL) << tag;
                // Letters, digits, '-' and '_' are accepted, in contrast to the slash, the space
                // and the dot names refused above.
                EXPECT_EQ(vx_device_enumerator_add_match_tag(e.get(), "seat-1_x"), 1);
                // One past the last valid value, so this checks the upper bound of the
                // enumeration.
                EXPECT_EQ(device_enumerator_add_match_is_initialized(e.get(), _MATCH_INITIALIZED_MAX), -EINVAL);
        });
}

// A filter added after a scan makes the next first call scan again.
TEST(DeviceEnumerator, NewFiltersRescan) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDeviceEnumerator e = new_enumerator();
                // The first listing completes a scan with no filter, so the enumerator holds all
                // 15 devices when the filter is added. Without a new scan the second listing would
                // still show them.
                EXPECT_EQ(devices_of(e.get()).size(), 15u);
                ASSERT_EQ(vx_device_enumerator_add_match_subsystem(e.get(), "net", true), 1);
                EXPECT_EQ(devices_of(e.get()), std::vector<std::string>{LO});
        });
}

TEST(DeviceEnumerator, ParentAndItsSubtree) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDevice sata = device_at(SATA), lun = device_at(LUN);
                OwnedDeviceEnumerator e = new_enumerator();
                ASSERT_EQ(vx_device_enumerator_add_match_parent(e.get(), sata.get()), 1);
                // The parent itself is part of the result and so are all levels below it,
                // including the ATA port that has no subsystem. ROOT above it and the sound card
                // beside it are not.
                EXPECT_EQ(devices_of(e.get()), (std::vector<std::string>{SATA, ATA, HOST, TARGET, LUN, SDA, SDA1}));

                // Replaced by the next parent; the incremental form adds one.
                ASSERT_EQ(vx_device_enumerator_add_match_parent(e.get(), lun.get()), 1);
                EXPECT_EQ(devices_of(e.get()), (std::vector<std::string>{LUN, SDA, SDA1}));
                OwnedDevice card = device_at(CARD);
                // After this, two parents count as alternatives: a device is listed if it lies
                // under the LUN or under the card. Adding the same parent again returns 0.
                ASSERT_EQ(device_enumerator_add_match_parent_incremental(e.get(), card.get()), 1);
                EXPECT_EQ(device_enumerator_add_match_parent_incremental(e.get(), card.get()), 0);
                // The name filter applies on top of the parents. Names beginning with 's' or 'c'
                // stay, so sda, sda1, card0 and controlC0 remain, while the parent 0:0:0:0 itself
                // and pcmC0D0p go.
                ASSERT_EQ(vx_device_enumerator_add_match_sysname(e.get(), "[sc]*"), 1);
                EXPECT_EQ(devices_of(e.get()), (std::vector<std::string>{SDA, SDA1, CARD, CONTROL}));
        });
}

// Tags: the tag index lists devices carrying any of them; the ancestors must carry all.
TEST(DeviceEnumerator, TagsAreAlternativesInTheIndexAndAllRequiredAbove) {
        with_fake_sysfs([] {
                make_tree();
                const struct {
                        const char *id, *tags;
                } records[] = {
                        {"+pci:0000:00:1f.3", "G:seat\n"},
                        {"+sound:card0", "G:seat\nG:uaccess\n"},
                        {"+sound:controlC0", "G:uaccess\n"},
                        {"+sound:pcmC0D0p", "G:seat\nG:uaccess\n"},
                };
                // Keeps the two sources of tags in step: the database record lists a device's
                // tags, and the index has an entry for the device under each of them.
                for (const auto &r : records) {
                        write_db_record(r.id, r.tags);
                        for (const char *tag : {"seat", "uaccess"})
                                if (strstr(r.tags, tag))
                                        make_tag_entry(tag, r.id);
                }
                // Neither this entry nor the hidden one may fail the scan or appear in the result.
                make_tag_entry("seat", "+sound:gone"); // a device that went away
                make_tag_entry("seat", ".hidden");

                // The default initialization filter can stay on here, as the sound and PCI devices
                // have neither a device number nor an interface index.
                OwnedDeviceEnumerator e = new_enumerator(false);
                ASSERT_EQ(vx_device_enumerator_add_match_tag(e.get(), "seat"), 1);
                ASSERT_EQ(vx_device_enumerator_add_match_tag(e.get(), "uaccess"), 1);
                // The controller carries only "seat" and the control device only "uaccess", and
                // both are listed, so one tag is enough for a device found in the index. ROOT has
                // no tags and is not brought in as an ancestor.
                EXPECT_EQ(devices_of(e.get()), (std::vector<std::string>{AUDIO, CARD, PCM, CONTROL}));

                // The parent walk asks for both tags: the card has them, the controller one. A parent
                // filter that lists nothing gives an empty scan to collect into.
                OwnedDeviceEnumerator walk = new_enumerator(false);
                ASSERT_EQ(vx_device_enumerator_add_match_tag(walk.get(), "seat"), 1);
                ASSERT_EQ(vx_device_enumerator_add_match_tag(walk.get(), "uaccess"), 1);
                OwnedDevice lo = device_at(LO), pcm = device_at(PCM);
                // Loopback carries neither tag and has nothing below it, so the scan succeeds with
                // an empty result. The scan must run first, as the calls below add to the one in
                // place.
                ASSERT_EQ(vx_device_enumerator_add_match_parent(walk.get(), lo.get()), 1);
                ASSERT_EQ(device_enumerator_scan_devices(walk.get()), 0);
                // Walks up from pcmC0D0p without adding that device itself: card0 has both tags
                // and is collected, the controller lacks "uaccess" and is not. The return value is
                // 0 although a device was added.
                EXPECT_EQ(device_enumerator_add_parent_devices(walk.get(), pcm.get()), 0);
                // Adds just the one device, 1 the first time and 0 when it is already collected,
                // so it cannot appear twice in the list.
                EXPECT_EQ(device_enumerator_add_device(walk.get(), pcm.get()), 1);
                EXPECT_EQ(device_enumerator_add_device(walk.get(), pcm.get()), 0);
                std::vector<std::string> collected;
                // The private cursor does not scan by itself, so it shows exactly what was
                // collected by hand. The card comes out before its child.
                for (vx_device *d = device_enumerator_get_first(walk.get()); d;
                     d = device_enumerator_get_next(walk.get()))
                        collected.push_back(syspath_of(d));
                EXPECT_EQ(collected, (std::vector<std::string>{CARD, PCM}));
        });
}

TEST(DeviceEnumerator, SubsystemsDriversAndModules) {
        with_fake_sysfs([] {
                make_tree();
                // The buses themselves need no setup here, because listing the devices in
                // make_tree already created their directories. Creating "parameters" creates the
                // module directory above it.
                vxtest::make_dirs("/sys/bus/pci/drivers/ahci");
                vxtest::make_dirs("/sys/bus/scsi/drivers/sd");
                vxtest::make_dirs("/sys/module/usbcore/parameters");
                OwnedDeviceEnumerator e = new_enumerator();
                std::vector<std::string> listed;
                for (vx_device *d = vx_device_enumerator_get_subsystem_first(e.get()); d;
                     d = vx_device_enumerator_get_subsystem_next(e.get())) {
                        const char *subsystem = nullptr;
                        EXPECT_EQ(vx_device_get_subsystem(d, &subsystem), 0);
                        // Path and subsystem are joined into one string, so that the comparison
                        // also pins which pseudo-subsystem each entry reports: "subsystem" for a
                        // bus, "drivers" for a driver, "module" for a module.
                        listed.push_back(syspath_of(d) + " " + (subsystem ? subsystem : ""));
                }
                EXPECT_EQ(sorted(listed), (std::vector<std::string>{
                                                  "/sys/bus/pci subsystem",
                                                  "/sys/bus/pci/drivers/ahci drivers",
                                                  "/sys/bus/scsi subsystem",
                                                  "/sys/bus/scsi/drivers/sd drivers",
                                                  "/sys/module/usbcore module",
                                          }));

                OwnedDeviceEnumerator modules = new_enumerator();
                // The pseudo-subsystem names work as filters like real ones, so buses and drivers
                // drop out and the module is the only entry.
                ASSERT_EQ(vx_device_enumerator_add_match_subsystem(modules.get(), "module", true), 1);
                ASSERT_EQ(device_enumerator_scan_subsystems(modules.get()), 0);
                EXPECT_EQ(syspath_of(device_enumerator_get_first(modules.get())), "/sys/module/usbcore");
                EXPECT_EQ(device_enumerator_get_next(modules.get()), nullptr);

                // Devices and subsystems together.
                OwnedDeviceEnumerator both = new_enumerator();
                ASSERT_EQ(device_enumerator_scan_devices_and_subsystems(both.get()), 0);
                size_t n = 0;
                ASSERT_NE(device_enumerator_get_devices(both.get(), &n), nullptr);
                // The 15 devices of the tree and the 5 entries listed above, in one scan.
                EXPECT_EQ(n, 15u + 5u);
        });
}

// Without a database record a device with a device number or an interface index is hidden by
// default; one without either is listed.
TEST(DeviceEnumerator, DefaultInitializationFilter) {
        with_fake_sysfs([] {
                make_tree();
                OwnedDeviceEnumerator e = new_enumerator(false);
                // Hidden are the four block devices, for their device numbers, and lo, for its
                // interface index. The SCSI devices have a DEVTYPE but no number, so they are
                // listed.
                EXPECT_EQ(sorted(devices_of(e.get())),
                          sorted({ROOT, SATA, ATA, HOST, TARGET, LUN, AUDIO, CARD, PCM, CONTROL}));

                // The names of the records are device ids: "b8:0" belongs to the block device 8:0,
                // which is sda, and "n1" to interface index 1, which is lo. From here on these two
                // count as initialized.
                write_db_record("b8:0", "I:1\n");
                write_db_record("n1", "I:1\n");
                // The first two cases split the tree, 2 devices with a record and 13 without. The
                // default is neither of them: it leaves out only sda1, dm-0 and md0, which have a
                // number but no record, and lists the other 12.
                struct {
                        MatchInitialized type;
                        std::vector<std::string> listed;
                } cases[] = {
                        {MATCH_INITIALIZED_YES, {SDA, LO}},
                        {MATCH_INITIALIZED_NO,
                         {ROOT, SATA, ATA, HOST, TARGET, LUN, SDA1, AUDIO, CARD, PCM, CONTROL, DM, MD}},
                        {MATCH_INITIALIZED_DEFAULT,
                         {ROOT, SATA, ATA, HOST, TARGET, LUN, SDA, AUDIO, CARD, PCM, CONTROL, LO}},
                };
                for (const auto &c : cases) {
                        SCOPED_TRACE(c.type);
                        OwnedDeviceEnumerator f = new_enumerator(false);
                        ASSERT_EQ(device_enumerator_add_match_is_initialized(f.get(), c.type), 1);
                        EXPECT_EQ(sorted(devices_of(f.get())), sorted(c.listed));
                }
        });
}

// Checks the default filter against sysfs as the kernel provides it. The sandbox is needed because
// the test mounts a file system and creates network interfaces.
TEST(DeviceEnumerator, UninitializedVethIsHiddenByDefault) {
        vxtest::run_in_sandbox({}, [](vxtest::Sandbox &) {
                // Sysfs mounted here shows this namespace's interfaces.
                ASSERT_EQ(mount("sysfs", "/sys", "sysfs", 0, nullptr), 0) << strerror(errno);
                vxtest::run_command("ip link add vxenum0 type veth peer name vxenum1");

                // Builds a new enumerator on each call, so the second listing sees the record
                // written in between. The name pattern keeps other interfaces of the namespace,
                // such as loopback, out of the comparison.
                auto net_devices = [] {
                        OwnedDeviceEnumerator e = new_enumerator(false);
                        EXPECT_EQ(vx_device_enumerator_add_match_subsystem(e.get(), "net", true), 1);
                        EXPECT_EQ(vx_device_enumerator_add_match_sysname(e.get(), "vxenum*"), 1);
                        std::vector<std::string> names;
                        for (vx_device *d = vx_device_enumerator_get_device_first(e.get()); d;
                             d = vx_device_enumerator_get_device_next(e.get())) {
                                const char *name;
                                EXPECT_EQ(vx_device_get_sysname(d, &name), 0);
                                names.push_back(name);
                        }
                        return sorted(names);
                };
                EXPECT_EQ(net_devices(), std::vector<std::string>{});

                OwnedDevice veth = device_at("/sys/class/net/vxenum0");
                const char *id;
                // The id is asked for and not written out, because the kernel picks the interface
                // index of the veth, unlike the fixed index 1 of loopback in the fake tree.
                ASSERT_EQ(vx_device_get_device_id(veth.get(), &id), 0);
                write_db_record(id, "I:1\n");
                // Only vxenum0 has a record now. Its peer matches the same filters but stays
                // hidden, so each device is judged by its own record.
                EXPECT_EQ(net_devices(), std::vector<std::string>{"vxenum0"});
        });
}

} // namespace
