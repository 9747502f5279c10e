// The device manager's operations on devices: the event form in both directions, property and tag
// editing, sealing and cloning with the database record.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/sysmacros.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device-private.h"
#include "fake-sysfs.h"
#include "files.h"
#include "poisoned.h"
#include "strv.h"
#include "time-util.h"
#include "vexmora/vx-device.h"

namespace {

using namespace std::string_literals;
using vxtest::device_at;
using vxtest::event_device;
using vxtest::event_form;
using vxtest::make_device_dir;
using vxtest::with_fake_sysfs;

// Gives the tests here a smallest usable event to build on: MalformedForms shows that DEVPATH,
// SUBSYSTEM, ACTION and a nonzero SEQNUM can't be left out, and the device number 1:3 comes on
// top. Tests add keys by appending another event_form, which works because each entry carries its
// own NUL. The device made from it is sealed, so tests can state exactly what it knows and what it
// doesn't.
const std::string MEM_NULL = event_form(
        {"DEVPATH=/devices/virtual/mem/null", "SUBSYSTEM=mem", "ACTION=add", "SEQNUM=1", "MAJOR=1", "MINOR=3"});

// Takes the string by value because the parser is handed a writable pointer. The size leaves out
// the terminator that std::string keeps after its data, so a form whose last entry lacks a NUL is
// seen as unterminated.
int from_form(std::string s, vx_device **ret) {
        return device_new_from_nulstr(ret, s.data(), s.size());
}

// Copies by length, since the form has a NUL after each entry and a copy up to the first NUL would
// hold one entry only. If the getter fails, the failure is recorded and the result is an empty
// string instead of a read through null.
std::string nulstr_of(vx_device *d) {
        const char *s = nullptr;
        size_t len = 0;
        EXPECT_EQ(device_get_properties_nulstr(d, &s, &len), 0);
        return s ? std::string(s, len) : "";
}

std::string property(vx_device *d, const char *key) {
        const char *v;
        return vx_device_get_property_value(d, key, &v) == 0 ? v : "<none>";
}

// Walks either the full tag set or the current one. Collecting into a std::set makes comparisons
// independent of the order in which the device hands out tags.
std::set<std::string> tags(vx_device *d, bool current) {
        std::set<std::string> s;
        for (const char *t = current ? vx_device_get_current_tag_first(d) : vx_device_get_tag_first(d); t;
             t = current ? vx_device_get_current_tag_next(d) : vx_device_get_tag_next(d))
                s.insert(t);
        return s;
}

std::set<std::string> devlinks(vx_device *d) {
        std::set<std::string> s;
        for (const char *l = vx_device_get_devlink_first(d); l; l = vx_device_get_devlink_next(d))
                s.insert(l);
        return s;
}

TEST(DeviceEvent, BuffersOfASealedDevice) {
        vx_device *d = nullptr;
        ASSERT_EQ(device_new_aux(&d), 0);
        OwnedDevice device{d};
        ASSERT_EQ(device_set_action(d, VX_DEVICE_ADD), 0);
        ASSERT_EQ(device_amend(d, "SEQNUM", "42"), 0);
        // Action and SEQNUM are put in by hand first; after sealing, the device can give out its
        // event form without a sysfs directory behind it.
        device_seal(d);

        const char *buf;
        size_t len;
        ASSERT_EQ(device_get_properties_nulstr(d, &buf, &len), 0);
        // Each entry counts with its NUL: 24 for the version, 11 for ACTION=add and 10 for
        // SEQNUM=42 make 45. The NUL that ends the whole form is not in the length, which is why
        // the next check reads len + 1 bytes.
        EXPECT_EQ(len, 45u);
        EXPECT_EQ(std::string(buf, len + 1), event_form({"HEVO_DATABASE_VERSION=1", "ACTION=add", "SEQNUM=42"}) + '\0');
        char **strv;
        ASSERT_EQ(device_get_properties_strv(d, &strv), 0);
        ASSERT_EQ(strv_length(strv), 3u);
        // Compares addresses, not text: the vector's elements point into the form's buffer. They
        // are good only as long as that buffer, so the vector has to be fetched again after a
        // property changes.
        EXPECT_EQ(strv[0], buf); // into the buffer
        EXPECT_STREQ(strv[2], "SEQNUM=42");

        // A change rebuilds both; no change keeps them.
        ASSERT_EQ(device_add_property(d, "FOO", "bar"), 0);
        EXPECT_EQ(nulstr_of(d), event_form({"HEVO_DATABASE_VERSION=1", "ACTION=add", "SEQNUM=42", "FOO=bar"}));
        const char *again;
        ASSERT_EQ(device_get_properties_nulstr(d, &again, nullptr), 0);
        // The getter hands out the device's own buffer and not a copy, so the caller must not free
        // it. The length argument may be null, as in the call above.
        EXPECT_EQ(again, device->properties_nulstr);
        ASSERT_EQ(device_get_properties_strv(d, &strv), 0);
        EXPECT_STREQ(strv[3], "FOO=bar");
        EXPECT_EQ(strv[4], nullptr);

        // With no properties at all: the version entry alone.
        vx_device *e = nullptr;
        ASSERT_EQ(device_new_aux(&e), 0);
        OwnedDevice empty{e};
        device_seal(e);
        ASSERT_EQ(device_get_properties_nulstr(e, &buf, &len), 0);
        // HEVO_DATABASE_VERSION=1 has 23 characters, and its NUL makes 24.
        EXPECT_EQ(len, 24u);
}

TEST(DeviceEvent, DeviceFromTheEventForm) {
        OwnedDevice d = event_device(MEM_NULL);
        ASSERT_TRUE(d);
        EXPECT_TRUE(d->sealed);
        const char *s;
        ASSERT_EQ(vx_device_get_syspath(d.get(), &s), 0);
        EXPECT_STREQ(s, "/sys/devices/virtual/mem/null");
        dev_t devnum;
        ASSERT_EQ(vx_device_get_devnum(d.get(), &devnum), 0);
        // The number is put together from the separate MAJOR=1 and MINOR=3 entries.
        EXPECT_EQ(devnum, makedev(1, 3));
        DeviceAction action;
        ASSERT_EQ(vx_device_get_action(d.get(), &action), 0);
        EXPECT_EQ(action, VX_DEVICE_ADD);
        uint64_t seqnum;
        ASSERT_EQ(vx_device_get_seqnum(d.get(), &seqnum), 0);
        EXPECT_EQ(seqnum, 1u);
        ASSERT_EQ(vx_device_get_subsystem(d.get(), &s), 0);
        EXPECT_STREQ(s, "mem");
        // Sealed: nothing is read from sysfs or a record, so what the event did not say is not known.
        EXPECT_EQ(vx_device_get_devname(d.get(), &s), -ENOENT);
        EXPECT_EQ(vx_device_get_is_initialized(d.get()), 0);

        // The same from a vector; texts are cut at their first line end.
        std::vector<std::string> texts = {"DEVPATH=/devices/virtual/mem/null", "SUBSYSTEM=mem", "ACTION=add",
                                          "SEQNUM=7", "FOO=bar\nBAZ=forged"};
        // Holds pointers into texts, so texts must be complete before the first one is taken: a
        // later push_back there could move the strings. The null added at the end is what stops
        // the reader.
        std::vector<char *> strv;
        for (auto &t : texts)
                strv.push_back(t.data());
        strv.push_back(nullptr);
        vx_device *v = nullptr;
        ASSERT_EQ(device_new_from_strv(&v, strv.data()), 0);
        OwnedDevice from_strv{v};
        EXPECT_EQ(property(v, "FOO"), "bar\nBAZ=forged"); // a vector element is taken whole
        // In the NUL-separated form a value ends at its first newline. FOO gets "bar", and the
        // rest is lost instead of turning into a property BAZ of its own.
        OwnedDevice cut = event_device(MEM_NULL + event_form({"FOO=bar\nBAZ=forged"}));
        EXPECT_EQ(property(cut.get(), "FOO"), "bar");
        EXPECT_EQ(property(cut.get(), "BAZ"), "<none>");

        // The event form read back gives the same form.
        OwnedDevice back = event_device(nulstr_of(d.get()));
        ASSERT_TRUE(back);
        // Compares whole strings, so the order of the entries has to survive the round trip as
        // well as their values.
        EXPECT_EQ(nulstr_of(back.get()), nulstr_of(d.get()));
}

TEST(DeviceEvent, MalformedForms) {
        // Lacks only DEVPATH. Cases that put a DEVPATH in front of it are complete but for the
        // fault they name, so an error can't come from some other missing key. The unterminated
        // case appends FOO=bar without event_form, which would have added the NUL.
        const std::string base = event_form({"SUBSYSTEM=mem", "ACTION=add", "SEQNUM=1"});
        struct {
                const char *name;
                std::string form;
        } cases[] = {
                {"no SEQNUM", event_form({"DEVPATH=/devices/x", "SUBSYSTEM=mem", "ACTION=add"})},
                {"SEQNUM=0", event_form({"DEVPATH=/devices/x", "SUBSYSTEM=mem", "ACTION=add", "SEQNUM=0"})},
                {"no ACTION", event_form({"DEVPATH=/devices/x", "SUBSYSTEM=mem", "SEQNUM=1"})},
                {"ACTION not in the table",
                 event_form({"DEVPATH=/devices/x", "SUBSYSTEM=mem", "ACTION=Add", "SEQNUM=1"})},
                {"no DEVPATH", base},
                {"no SUBSYSTEM", event_form({"DEVPATH=/devices/x", "ACTION=add", "SEQNUM=1"})},
                {"an entry without =", event_form({"DEVPATH=/devices/x", "FOO"}) + base},
                {"an unterminated entry", event_form({"DEVPATH=/devices/x"}) + base + "FOO=bar"},
                // Attribute reads, writes and triggers would go wherever DEVPATH points.
                {"DEVPATH climbing out of /sys", event_form({"DEVPATH=/../etc"}) + base},
                {"DEVPATH with ..", event_form({"DEVPATH=/devices/../../run/x"}) + base},
                {"DEVPATH relative", event_form({"DEVPATH=devices/x"}) + base},
                {"DEVPATH with .", event_form({"DEVPATH=/devices/./x"}) + base},
                {"DEVPATH /", event_form({"DEVPATH=/"}) + base},
                {"MAJOR without a number", event_form({"DEVPATH=/devices/x", "MAJOR=x"}) + base},
                {"a tag that names no directory", event_form({"DEVPATH=/devices/x", "TAGS=:../x:"}) + base},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.name);
                vxtest::Poisoned<vx_device *> d;
                // The s suffix makes this a comparison of text; two plain literals would be
                // compared by address. DEVPATH=/ names /sys itself and gives -ENODEV, the other
                // cases give -EINVAL.
                EXPECT_EQ(from_form(c.form, d.put()), c.name == "DEVPATH /"s ? -ENODEV : -EINVAL);
                // On failure the output pointer is not written, so a caller can't count on finding
                // null there.
                EXPECT_TRUE(d.untouched());
        }
}

TEST(DeviceEvent, TagsLinksAndSpecialKeys) {
        OwnedDevice d = event_device(
                MEM_NULL + event_form({"TAGS=:seat::uaccess:", "CURRENT_TAGS=:seat:", "DEVLINKS=/dev/a /dev/b",
                                       "HEVO_DATABASE_VERSION=1", "DEVUID=0", "DEVGID=5", "DEVMODE=0660", "ID_X=y"}));
        ASSERT_TRUE(d);
        // The empty element between the two colons of :seat::uaccess: is skipped and does not
        // become a tag with no name.
        EXPECT_EQ(tags(d.get(), false), (std::set<std::string>{"seat", "uaccess"}));
        EXPECT_EQ(tags(d.get(), true), (std::set<std::string>{"seat"}));
        EXPECT_EQ(devlinks(d.get()), (std::set<std::string>{"/dev/a", "/dev/b"}));
        // The version is kept in a field of its own and is not offered as a property, unlike ID_X
        // from the same event.
        EXPECT_EQ(d->db_version, 1u);
        EXPECT_EQ(property(d.get(), "HEVO_DATABASE_VERSION"), "<none>");
        EXPECT_EQ(property(d.get(), "ID_X"), "y");
        uid_t uid;
        gid_t gid;
        mode_t mode;
        ASSERT_EQ(device_get_devnode_uid(d.get(), &uid), 0);
        ASSERT_EQ(device_get_devnode_gid(d.get(), &gid), 0);
        ASSERT_EQ(device_get_devnode_mode(d.get(), &mode), 0);
        EXPECT_EQ(uid, 0u);
        EXPECT_EQ(gid, 5u);
        // DEVMODE is read as octal: the text 0660 gives 0660, which is 432 in decimal.
        EXPECT_EQ(mode, 0660u);
        OwnedDevice bare = event_device(MEM_NULL);
        // A missing owner has to be an error of its own, because 0 is a valid answer: it is root,
        // as the device above shows.
        EXPECT_EQ(device_get_devnode_uid(bare.get(), &uid), -ENOENT);

        // A link outside /dev stops the list: those before it stay.
        vx_device *e = nullptr;
        ASSERT_EQ(device_new_aux(&e), 0);
        OwnedDevice partial{e};
        device_seal(e);
        // Amending still works on a sealed device. The error does not undo what was done before
        // it: /dev/a is in, /tmp/x is refused and /dev/b is never reached, so after a failure the
        // device may have changed.
        EXPECT_EQ(device_amend(e, "DEVLINKS", "/dev/a /tmp/x /dev/b"), -EINVAL);
        EXPECT_EQ(devlinks(e), (std::set<std::string>{"/dev/a"}));
        // -1 would turn into the uid_t value that stands for no user. Names such as nobody are not
        // looked up either: only numbers are taken.
        EXPECT_EQ(device_amend(e, "DEVUID", "-1"), -EINVAL);
        EXPECT_EQ(device_amend(e, "DEVGID", "nobody"), -EINVAL);
        EXPECT_EQ(device_amend(e, "USEC_INITIALIZED", "soon"), -EINVAL);
        EXPECT_EQ(device_amend(e, "HEVO_DATABASE_VERSION", "x"), -EINVAL);
}

// Tags and links that are gone leave no property behind in the event form.
TEST(DeviceEvent, EmptiedSetsLeaveNoProperty) {
        OwnedDevice d = event_device(MEM_NULL + event_form({"HEVO_DATABASE_VERSION=1",
                                                            "TAGS=:seat:", "CURRENT_TAGS=:seat:", "DEVLINKS=/dev/a"}));
        ASSERT_TRUE(d);
        // Asking for the form here makes the device build it while the sets are full, so the
        // checks further down also show that an earlier form is not handed out again.
        std::string before = nulstr_of(d.get());
        EXPECT_NE(before.find("TAGS=:seat:"s + '\0'), std::string::npos);
        EXPECT_NE(before.find("CURRENT_TAGS=:seat:"s + '\0'), std::string::npos);
        EXPECT_NE(before.find("DEVLINKS=/dev/a"s + '\0'), std::string::npos);

        // Takes the tag out of the current set only. The full set still lists seat, so the event
        // keeps TAGS while CURRENT_TAGS disappears.
        device_remove_tag(d.get(), "seat");
        EXPECT_EQ(tags(d.get(), false), std::set<std::string>{"seat"});
        EXPECT_EQ(tags(d.get(), true), std::set<std::string>{});
        std::string after = nulstr_of(d.get());
        EXPECT_EQ(after.find("CURRENT_TAGS="), std::string::npos);
        // TAGS= is also the tail of CURRENT_TAGS=. The check before has ruled that entry out, so a
        // match here can only be the TAGS entry itself.
        EXPECT_NE(after.find("TAGS=:seat:"), std::string::npos);

        // Read before the cleanup to have something to compare with: emptying a set must raise its
        // generation just as a change to its members would, or a holder of the old number would
        // not notice.
        uint64_t tags_gen = device_get_tags_generation(d.get()), links_gen = device_get_devlinks_generation(d.get());
        device_cleanup_tags(d.get());
        device_cleanup_devlinks(d.get());
        EXPECT_GT(device_get_tags_generation(d.get()), tags_gen);
        EXPECT_GT(device_get_devlinks_generation(d.get()), links_gen);
        after = nulstr_of(d.get());
        // One search covers both TAGS and CURRENT_TAGS, since the longer name contains the
        // shorter.
        EXPECT_EQ(after.find("TAGS="), std::string::npos);
        EXPECT_EQ(after.find("DEVLINKS="), std::string::npos);
        EXPECT_EQ(property(d.get(), "TAGS"), "<none>");
}

TEST(DeviceEvent, PropertiesForTheDatabase) {
        OwnedDevice d = event_device(MEM_NULL);
        ASSERT_TRUE(d);
        uint64_t gen = device_get_properties_generation(d.get());
        // A key that starts with a dot can be read like any other property but stays out of
        // properties_db, the part meant for the database record.
        ASSERT_EQ(device_add_property(d.get(), ".hidden", "1"), 0);
        ASSERT_EQ(device_add_propertyf(d.get(), "ID_N", "%d-%s", 5, "x"), 0);
        EXPECT_GT(device_get_properties_generation(d.get()), gen);
        EXPECT_EQ(property(d.get(), ".hidden"), "1");
        EXPECT_EQ(property(d.get(), "ID_N"), "5-x");
        EXPECT_FALSE(ordered_hashmap_contains(d->properties_db, ".hidden"));
        EXPECT_TRUE(ordered_hashmap_contains(d->properties_db, "ID_N"));
        // A null format removes the property, from the full set and from properties_db alike.
        ASSERT_EQ(device_add_propertyf(d.get(), "ID_N", nullptr), 0);
        EXPECT_EQ(property(d.get(), "ID_N"), "<none>");
        EXPECT_FALSE(ordered_hashmap_contains(d->properties_db, "ID_N"));

        OwnedDevice old = event_device(MEM_NULL + event_form({"USEC_INITIALIZED=5000000"}));
        // The time of the older device is carried over, so the 5000000 it was first initialized
        // with survives a later event.
        ASSERT_EQ(device_ensure_usec_initialized(d.get(), old.get()), 0);
        EXPECT_EQ(d->usec_initialized, 5000000u);
        usec_t start = now(CLOCK_MONOTONIC);
        OwnedDevice fresh = event_device(MEM_NULL);
        ASSERT_EQ(device_ensure_usec_initialized(fresh.get(), nullptr), 0);
        // Without an older device the current monotonic time is used. The exact value can't be
        // known, so it is held between one clock reading before the call and one after.
        EXPECT_GE(fresh->usec_initialized, start);
        EXPECT_LE(fresh->usec_initialized, now(CLOCK_MONOTONIC));
}

TEST(DeviceEvent, CloneWithDatabase) {
        with_fake_sysfs([] {
                make_device_dir("/sys/devices/virtual/block/sda", "MAJOR=8\nMINOR=0\nDEVNAME=sda\nDEVTYPE=disk\n",
                                "block");
                vxtest::make_dirs("/run/hevo/data");
                // The record's name comes from the kind of node and its number: b for a block
                // device, then 8:0 as in the uevent file above.
                vxtest::write_file("/run/hevo/data/b8:0", "E:ID_FS_TYPE=ext4\nG:seat\nQ:seat\nV:1\n");
                OwnedDevice sda = device_at("/sys/devices/virtual/block/sda");
                ASSERT_EQ(vx_device_get_devname(sda.get(), nullptr), 0); // read the uevent file

                vxtest::Poisoned<vx_device *> ret;
                ASSERT_EQ(device_clone_with_db(sda.get(), ret.put()), 0);
                // take() hands the new reference to the owner; the clone has to be released
                // separately from its source.
                OwnedDevice clone{ret.take()};
                EXPECT_TRUE(clone->sealed);
                EXPECT_STREQ(clone->syspath, "/sys/devices/virtual/block/sda");
                dev_t devnum;
                ASSERT_EQ(vx_device_get_devnum(clone.get(), &devnum), 0);
                EXPECT_EQ(devnum, makedev(8, 0));
                // The uevent file says only sda; the property holds the full path under /dev.
                EXPECT_EQ(property(clone.get(), "DEVNAME"), "/dev/sda");
                EXPECT_EQ(property(clone.get(), "DEVTYPE"), "disk");
                EXPECT_EQ(property(clone.get(), "ID_FS_TYPE"), "ext4");
                EXPECT_EQ(tags(clone.get(), true), std::set<std::string>{"seat"});
                EXPECT_EQ(vx_device_get_is_initialized(clone.get()), 1);

                // A record that appears later is not read into the sealed clone.
                vxtest::write_file("/run/hevo/data/b8:0", "E:ID_FS_TYPE=xfs\nV:1\n");
                EXPECT_EQ(property(clone.get(), "ID_FS_TYPE"), "ext4");

                // A source whose path was never checked is no way around the DEVPATH check.
                vx_device *raw = nullptr;
                ASSERT_EQ(device_new_aux(&raw), 0);
                OwnedDevice unchecked{raw};
                raw->syspath = strdup("/sys/devices/../../run/x"); // as no setter would take it
                ASSERT_TRUE(raw->syspath);
                // devpath is no string of its own but points into syspath, past the four
                // characters of /sys. It reads /devices/../../run/x, the same path MalformedForms
                // sees refused with -EINVAL.
                raw->devpath = raw->syspath + strlen("/sys");
                EXPECT_EQ(device_clone_with_db(raw, ret.put()), -EINVAL);
                EXPECT_TRUE(ret.untouched());
        });
}

// The driver link is still looked up in sysfs: a made-up one, without it.
TEST(DeviceEvent, LogFieldsOfAnEvent) {
        with_fake_sysfs([] {
                OwnedDevice d = event_device(MEM_NULL);
                ASSERT_TRUE(d);
                OwnedStrv fields{device_make_log_fields(d.get())};
                // Compares the complete list, so an extra field, such as one for a driver, or a
                // changed order would fail here too.
                EXPECT_EQ(std::vector<std::string>(fields.get(), fields.get() + strv_length(fields.get())),
                          (std::vector<std::string>{"SYSPATH=/sys/devices/virtual/mem/null", "SUBSYSTEM=mem",
                                                    "DEVPATH=/devices/virtual/mem/null", "SYSNAME=null", "DEVNUM=1:3",
                                                    "ACTION=add", "SEQNUM=1"}));
        });
}

} // namespace
