// The hardware database reader on small database files built here as the compiler lays them out:
// literal and glob matches, which of two entries for one key wins, the search list, and damaged files.
#include <gtest/gtest.h>

#include <endian.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files.h"
#include "hwdb-internal.h"
#include "poisoned.h"
#include "sandbox.h"
#include "temp-dir.h"
#include "vexmora/vx-hwdb.h"

namespace {

struct Entry {
        std::string pattern;
        std::string key; // as stored: a property's key has a leading space
        std::string value;
        std::string file = "test.hwdb";
        uint32_t line = 1;
        uint16_t priority = 0;
};

// Lays entries out as a database: a trie whose single-child chains are folded into prefixes, nodes
// depth first (each followed by its children and values), then the strings.
class HwdbBuilder {
      public:
        uint64_t node_size = sizeof(HwdbFileNode), child_size = sizeof(HwdbFileChild),
                 value_size = sizeof(HwdbFileValueExtended);
        std::vector<std::string> strings_first; // placed at the start of the strings, in this order

        explicit HwdbBuilder(std::vector<Entry> entries) {
                for (auto &e : entries) {
                        Node *n = &root_;
                        for (unsigned char c : e.pattern) {
                                auto &child = n->children[c];
                                if (!child)
                                        child = std::make_unique<Node>();
                                n = child.get();
                        }
                        n->values.push_back(std::move(e));
                }
        }

        std::string build() {
                fold(root_);
                for (const auto &s : strings_first)
                        intern(s);
                uint64_t off = sizeof(HwdbFileHeader);
                place(root_, off);
                strings_base_ = off;

                std::string nodes;
                write(root_, nodes);
                HwdbFileHeader h = {};
                memcpy(h.signature, "KSLPHHRH", 8);
                h.tool_version = htole64(1);
                h.header_size = htole64(sizeof h);
                h.node_size = htole64(node_size);
                h.child_entry_size = htole64(child_size);
                h.value_entry_size = htole64(value_size);
                h.nodes_root_off = htole64(sizeof h);
                h.nodes_len = htole64(nodes.size());
                h.strings_len = htole64(strings_.size());
                h.file_size = htole64(sizeof h + nodes.size() + strings_.size());
                return std::string(reinterpret_cast<const char *>(&h), sizeof h) + nodes + strings_;
        }

      private:
        struct Node {
                std::string prefix;
                std::map<unsigned char, std::unique_ptr<Node>> children;
                std::vector<Entry> values;
                uint64_t off = 0;
        };

        static void fold(Node &n) {
                while (n.values.empty() && n.children.size() == 1) {
                        auto only = std::move(n.children.begin()->second);
                        n.prefix += static_cast<char>(n.children.begin()->first) + only->prefix;
                        n.children = std::move(only->children);
                        n.values = std::move(only->values);
                }
                for (auto &[c, child] : n.children)
                        fold(*child);
        }

        void place(Node &n, uint64_t &off) {
                n.off = off;
                off += node_size + n.children.size() * child_size + n.values.size() * value_size;
                for (auto &[c, child] : n.children)
                        place(*child, off);
        }

        uint64_t intern(const std::string &s) {
                auto [it, added] = string_offs_.try_emplace(s, strings_.size());
                if (added)
                        strings_ += s + '\0';
                return it->second;
        }
        uint64_t string_off(const std::string &s) { return strings_base_ + intern(s); }

        static void put(std::string &out, const void *p, size_t n, uint64_t size) {
                std::string rec(size, '\0');
                memcpy(rec.data(), p, n);
                out += rec;
        }

        void write(Node &n, std::string &out) {
                HwdbFileNode f = {};
                f.prefix_off = htole64(n.prefix.empty() ? 0 : string_off(n.prefix));
                f.children_count = static_cast<uint8_t>(n.children.size());
                f.values_count = htole64(n.values.size());
                put(out, &f, sizeof f, node_size);
                for (auto &[c, child] : n.children) {
                        HwdbFileChild ch = {};
                        ch.c = c;
                        ch.child_off = htole64(child->off);
                        put(out, &ch, sizeof ch, child_size);
                }
                for (auto &v : n.values) {
                        HwdbFileValueExtended x = {};
                        x.key_off = htole64(string_off(v.key));
                        x.value_off = htole64(string_off(v.value));
                        x.filename_off = htole64(string_off(v.file));
                        x.line_number = htole32(v.line);
                        x.file_priority = htole16(v.priority);
                        put(out, &x, std::min<uint64_t>(sizeof x, value_size), value_size);
                }
                for (auto &[c, child] : n.children)
                        write(*child, out);
        }

        Node root_;
        std::string strings_;
        std::map<std::string, uint64_t> string_offs_;
        uint64_t strings_base_ = 0;
};

OwnedHwdb open_db(const vxtest::TempDir &dir, const std::string &content) {
        std::string path = dir.file("hwdb.bin", content);
        OwnedHwdb hwdb;
        EXPECT_EQ(vx_hwdb_new_from_path(path.c_str(), hwdb.put()), 0);
        return hwdb;
}

using Properties = std::vector<std::pair<std::string, std::string>>;

// Seeks to modalias and enumerates what it finds, in order.
Properties lookup(vx_hwdb *hwdb, const char *modalias) {
        Properties found;
        EXPECT_EQ(vx_hwdb_seek(hwdb, modalias), 0) << modalias;
        const char *k, *v;
        int r;
        while ((r = vx_hwdb_enumerate(hwdb, &k, &v)) > 0)
                found.emplace_back(k, v);
        EXPECT_EQ(r, 0);
        return found;
}

const std::vector<Entry> usb_entries = {
        {"usb:v1234p5678*", " ID_VENDOR", "Acme"},        {"usb:v1234p5678", " ID_MODEL", "Literal"},
        {"usb:v1234p5678", "HIDDEN", "no leading space"}, {"usb:v1234p567?", " ID_ONE_MORE", "question"},
        {"usb:v1234p56[78]8", " ID_SET", "bracket"},      {"usb:v1234p9999", " ID_MODEL", "Other"},
        {"pci:v*d1", " ID_PCI", "glob in a prefix"},
};

TEST(VxHwdb, LiteralAndGlobMatches) {
        vxtest::TempDir dir("hwdb");
        // Larger records than the fields need, as a later compiler may write: the extra bytes are skipped.
        for (uint64_t extra : {0, 8}) {
                SCOPED_TRACE(extra);
                HwdbBuilder b(usb_entries);
                b.node_size += extra;
                b.child_size += extra;
                b.value_size += extra;
                OwnedHwdb hwdb = open_db(dir, b.build());
                ASSERT_TRUE(hwdb);

                // Globs below a node come before its own values; the key without the space is no property.
                EXPECT_EQ(lookup(hwdb.get(), "usb:v1234p5678"), (Properties{{"ID_SET", "bracket"},
                                                                            {"ID_ONE_MORE", "question"},
                                                                            {"ID_VENDOR", "Acme"},
                                                                            {"ID_MODEL", "Literal"}}));
                EXPECT_EQ(lookup(hwdb.get(), "usb:v1234p5678abc"), (Properties{{"ID_VENDOR", "Acme"}}));
                EXPECT_EQ(lookup(hwdb.get(), "usb:v1234p9999"), (Properties{{"ID_MODEL", "Other"}}));
                // Glob characters in the match string are followed literally too: no entry is taken twice.
                EXPECT_EQ(lookup(hwdb.get(), "usb:v1234p5678*"), (Properties{{"ID_VENDOR", "Acme"}}));
                EXPECT_EQ(lookup(hwdb.get(), "pci:v8086d1"), (Properties{{"ID_PCI", "glob in a prefix"}}));
                EXPECT_EQ(lookup(hwdb.get(), "pci:v8086d2"), Properties{});
                EXPECT_EQ(lookup(hwdb.get(), "usb:v1234"), Properties{});
                EXPECT_EQ(lookup(hwdb.get(), ""), Properties{});

                vxtest::Poisoned<const char *> v;
                EXPECT_EQ(vx_hwdb_get(hwdb.get(), "usb:v1234p5678", "ID_MODEL", v.put()), 0);
                EXPECT_STREQ(v.take(), "Literal");
                for (const char *key : {"HIDDEN", " ID_MODEL", "ID_PCI"}) {
                        EXPECT_EQ(vx_hwdb_get(hwdb.get(), "usb:v1234p5678", key, v.put()), -ENOENT) << key;
                        EXPECT_TRUE(v.untouched());
                }
        }
}

TEST(VxHwdb, EnumerationNeedsAFreshSeek) {
        vxtest::TempDir dir("hwdb");
        OwnedHwdb hwdb = open_db(dir, HwdbBuilder(usb_entries).build());
        ASSERT_TRUE(hwdb);
        const char *k, *v;
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), &k, &v), 0); // nothing sought yet

        ASSERT_EQ(vx_hwdb_seek(hwdb.get(), "usb:v1234p9999"), 0);
        ASSERT_EQ(vx_hwdb_get(hwdb.get(), "usb:v1234p9999", "ID_MODEL", &v), 0);
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), &k, &v), -EAGAIN);
        ASSERT_EQ(vx_hwdb_seek(hwdb.get(), "usb:v1234p9999"), 0);
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), &k, &v), 1);
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), &k, &v), 0);
        // A lookup that finds nothing still replaces the properties.
        EXPECT_EQ(vx_hwdb_get(hwdb.get(), "nothing", "ID_MODEL", &v), -ENOENT);
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), &k, &v), -EAGAIN);

        EXPECT_EQ(vx_hwdb_seek(nullptr, "x"), -EINVAL);
        EXPECT_EQ(vx_hwdb_seek(hwdb.get(), nullptr), -EINVAL);
        EXPECT_EQ(vx_hwdb_get(hwdb.get(), "x", nullptr, &v), -EINVAL);
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), nullptr, &v), -EINVAL);
        EXPECT_EQ(vx_hwdb_ref(nullptr), nullptr);
        EXPECT_EQ(vx_hwdb_unref(vx_hwdb_ref(hwdb.get())), nullptr);
}

// Two entries setting KEY on one pattern, the first as given, the second with the case's origin.
TEST(VxHwdb, WhichOfTwoEntriesWins) {
        struct {
                const char *what;
                Entry second;
                bool extended;
                const char *winner;
        } cases[] = {
                {"higher priority", {"m", " KEY", "second", "b.hwdb", 1, 20}, true, "second"},
                {"lower priority", {"m", " KEY", "second", "b.hwdb", 99, 5}, true, "first"},
                {"same priority, smaller line", {"m", " KEY", "second", "b.hwdb", 9, 10}, true, "first"},
                {"same priority, larger line", {"m", " KEY", "second", "b.hwdb", 11, 10}, true, "second"},
                {"no priority, later file", {"m", " KEY", "second", "z.hwdb", 1, 0}, true, "second"},
                {"no priority, earlier file", {"m", " KEY", "second", "a.hwdb", 99, 0}, true, "first"},
                {"plain entries: the later", {"m", " KEY", "second", "b.hwdb", 1, 5}, false, "second"},
        };
        vxtest::TempDir dir("hwdb");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                Entry first = {"m", " KEY", "first", "m.hwdb", 10, 10};
                if (c.second.priority == 0)
                        first.priority = 0;
                HwdbBuilder b({{"m", " BEFORE", "x"}, first, c.second, {"m", " AFTER", "y"}});
                b.strings_first = {"a.hwdb", "m.hwdb", "z.hwdb"}; // file names ordered by offset
                if (!c.extended)
                        b.value_size = sizeof(HwdbFileValue);
                OwnedHwdb hwdb = open_db(dir, b.build());
                ASSERT_TRUE(hwdb);
                // The key keeps its first place whichever entry wins.
                EXPECT_EQ(lookup(hwdb.get(), "m"), (Properties{{"BEFORE", "x"}, {"KEY", c.winner}, {"AFTER", "y"}}));
        }
}

TEST(VxHwdb, OpeningRefusesWhatIsNoDatabase) {
        vxtest::TempDir dir("hwdb");
        std::string good = HwdbBuilder(usb_entries).build();
        std::string wrong_sig = good, wrong_size = good, no_room = good;
        wrong_sig[0] = 'X';
        uint64_t size = htole64(good.size() + 1);
        memcpy(wrong_size.data() + offsetof(HwdbFileHeader, file_size), &size, sizeof size);
        uint64_t tiny = htole64(8);
        memcpy(no_room.data() + offsetof(HwdbFileHeader, node_size), &tiny, sizeof tiny);
        struct {
                const char *what;
                std::string content;
                int r;
        } cases[] = {
                {"79 bytes", good.substr(0, 79), -EIO},
                {"empty", "", -EIO},
                {"the header alone, size and all", std::string(good.substr(0, 16)) + std::string(64, '\0'), -EINVAL},
                {"wrong signature", wrong_sig, -EINVAL},
                {"size differs", wrong_size, -EINVAL},
                {"nodes smaller than their fields", no_room, -EINVAL},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                std::string path = dir.file("hwdb.bin", c.content);
                vxtest::Poisoned<vx_hwdb *> hwdb;
                EXPECT_EQ(vx_hwdb_new_from_path(path.c_str(), hwdb.put()), c.r);
                EXPECT_TRUE(hwdb.untouched());
        }
        vxtest::Poisoned<vx_hwdb *> hwdb;
        EXPECT_EQ(vx_hwdb_new_from_path((dir / "missing").c_str(), hwdb.put()), -ENOENT);
        EXPECT_EQ(vx_hwdb_new_from_path("", hwdb.put()), -EINVAL);
        EXPECT_EQ(vx_hwdb_new_from_path(nullptr, hwdb.put()), -EINVAL);
        EXPECT_TRUE(hwdb.untouched());
}

TEST(VxHwdb, SearchList) {
        vxtest::run_in_sandbox({.pid_ns = false, .net_ns = false, .pivot_root = true}, [](vxtest::Sandbox &) {
                vxtest::Poisoned<vx_hwdb *> none;
                EXPECT_EQ(vx_hwdb_new(none.put()), -ENOENT);
                EXPECT_TRUE(none.untouched());

                for (const char *dir : {"/usr/lib/vexmora/hwdb", "/usr/lib/hevo"}) {
                        vxtest::make_dirs(dir);
                        vxtest::write_file(std::string(dir) + "/hwdb.bin", HwdbBuilder({{"m", " FROM", dir}}).build());
                }
                OwnedHwdb hwdb;
                ASSERT_EQ(vx_hwdb_new(hwdb.put()), 0);
                const char *v;
                ASSERT_EQ(vx_hwdb_get(hwdb.get(), "m", "FROM", &v), 0);
                EXPECT_STREQ(v, "/usr/lib/vexmora/hwdb");

                // Anything but a missing file ends the search.
                vxtest::make_dirs("/etc/hevo");
                ASSERT_EQ(symlink("hwdb.bin", "/etc/hevo/hwdb.bin"), 0);
                EXPECT_EQ(vx_hwdb_new(none.put()), -ELOOP);
                EXPECT_TRUE(none.untouched());
        });
}

// Damaged databases give an error, never a read outside the file or a walk without end.
TEST(VxHwdb, DamagedFiles) {
        std::string good = HwdbBuilder(usb_entries).build();
        auto set64 = [](std::string s, size_t off, uint64_t v) {
                v = htole64(v);
                memcpy(s.data() + off, &v, sizeof v);
                return s;
        };
        constexpr size_t root = sizeof(HwdbFileHeader), first_child = root + sizeof(HwdbFileNode);
        // One byte more at the end, a string without its NUL.
        std::string unterminated = set64(good + "x", offsetof(HwdbFileHeader, file_size), good.size() + 1);
        struct {
                const char *what;
                std::string content;
        } cases[] = {
                {"root beyond the end", set64(good, offsetof(HwdbFileHeader, nodes_root_off), good.size())},
                {"root inside the header", set64(good, offsetof(HwdbFileHeader, nodes_root_off), 8)},
                {"root's record cut by the end",
                 set64(good, offsetof(HwdbFileHeader, nodes_root_off), good.size() - 4)},
                {"prefix beyond the end", set64(good, root + offsetof(HwdbFileNode, prefix_off), UINT64_MAX)},
                {"prefix without its NUL", set64(unterminated, root + offsetof(HwdbFileNode, prefix_off), good.size())},
                {"values past the end", set64(good, root + offsetof(HwdbFileNode, values_count), UINT64_MAX / 2)},
                {"child beyond the end", set64(good, first_child + offsetof(HwdbFileChild, child_off), UINT64_MAX)},
                {"child is its parent", set64(good, first_child + offsetof(HwdbFileChild, child_off), root)},
        };
        vxtest::TempDir dir("hwdb");
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                OwnedHwdb hwdb = open_db(dir, c.content);
                ASSERT_TRUE(hwdb);
                for (const char *modalias : {"usb:v1234p5678", "pci:v1d1", "usb:v1234p9999"}) {
                        int r = vx_hwdb_seek(hwdb.get(), modalias);
                        EXPECT_TRUE(r == 0 || r == -EBADMSG) << modalias << ": " << r;
                }
        }

        // A failed seek leaves nothing to enumerate.
        OwnedHwdb hwdb = open_db(dir, cases[0].content);
        ASSERT_TRUE(hwdb);
        const char *k, *v;
        EXPECT_EQ(vx_hwdb_seek(hwdb.get(), "usb:v1234p5678"), -EBADMSG);
        EXPECT_EQ(vx_hwdb_enumerate(hwdb.get(), &k, &v), -EAGAIN);
}

// A glob subtree that points back at itself ends the lookup with an error.
TEST(VxHwdb, CyclesEnd) {
        std::string db = HwdbBuilder({{"a*b", " K", "v"}, {"a*c", " K", "w"}}).build();
        // The root holds the prefix "a*" and the children 'b' and 'c': point 'c' back at the root.
        constexpr size_t root = sizeof(HwdbFileHeader), c_child = root + sizeof(HwdbFileNode) + sizeof(HwdbFileChild) +
                                                                  offsetof(HwdbFileChild, child_off);
        ASSERT_EQ(db[c_child - offsetof(HwdbFileChild, child_off)], 'c');
        uint64_t v = htole64(root);
        memcpy(db.data() + c_child, &v, sizeof v);
        vxtest::TempDir dir("hwdb");
        OwnedHwdb hwdb = open_db(dir, db);
        ASSERT_TRUE(hwdb);
        EXPECT_EQ(vx_hwdb_seek(hwdb.get(), "axb"), -EBADMSG);
}

// A pattern longer than the matcher's buffer is skipped; shorter ones still match.
TEST(VxHwdb, OverlongGlobIsSkipped) {
        std::string tail(3000, 'x');
        HwdbBuilder b({{"a*" + tail, " LONG", "1"}, {"a*", " SHORT", "2"}});
        vxtest::TempDir dir("hwdb");
        OwnedHwdb hwdb = open_db(dir, b.build());
        ASSERT_TRUE(hwdb);
        EXPECT_EQ(lookup(hwdb.get(), ("a" + tail).c_str()), (Properties{{"SHORT", "2"}}));
}

} // namespace
