// The hardware database compiler: the bytes of a minimal database, round trips through the reader and
// through a second reader in python, the source syntax, the source directories under a root, writing that
// fails, the query, the reload test and the bypass switch.
#include <gtest/gtest.h>

#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "environment.h"
#include "files.h"
#include "hwdb-internal.h"
#include "hwdb-util.h"
#include "log.h"
#include "sandbox.h"
#include "temp-dir.h"

namespace {

using vxtest::TempDir;
using Properties = std::map<std::string, std::string>;

// Both paths are relative because write() puts them below the root; a test that looks for the name
// stored in the database adds the leading slash itself. The closing slash lets a file name be
// appended directly.
constexpr const char kEtcSources[] = "etc/hevo/hwdb.d/";
constexpr const char kUsrSources[] = "usr/lib/hevo/hwdb.d/";

// What the python reader found: one line per value entry (match, key, value, file, line, priority).
struct Walked {
        int status;
        std::vector<std::vector<std::string>> entries;
};

// The path goes into the command line between single quotes, so it must not contain one. The
// status is handed back unchecked: update() expects it to be 0, while parse() uses the entries
// alone.
Walked walk_with_python(const std::string &path) {
        int status;
        std::string out = vxtest::run_command("python3 " VX_TEST_HWDB_CHECK " '" + path + "'", &status);
        Walked w{status, {}};
        size_t pos = 0;
        while (pos < out.size()) {
                size_t nl = out.find('\n', pos);
                // As pos moves to the byte after the newline, an output of two lines gives two
                // entries and the loop ends without an empty third.
                std::string line = out.substr(pos, nl - pos);
                pos = nl + 1;
                std::vector<std::string> fields;
                size_t f = 0;
                // A field is stored when the tab behind it is found, so the last field, which has
                // no tab, is added after the loop. Empty fields are kept: a line of a, tab, tab, b
                // gives three fields, the middle one empty.
                for (size_t tab; (tab = line.find('\t', f)) != std::string::npos; f = tab + 1)
                        fields.push_back(line.substr(f, tab - f));
                fields.push_back(line.substr(f));
                w.entries.push_back(std::move(fields));
        }
        return w;
}

// A root directory with sources below it, compiled into root/etc/hevo/hwdb.bin.
class HwdbRoot {
      public:
        HwdbRoot() : dir_("hwdb") {}

        const std::string &path() const { return dir_.path(); }
        std::string bin() const { return dir_ / "etc/hevo/hwdb.bin"; }

        // Writes root/rel (directories made as needed) and returns its full path.
        std::string write(const std::string &rel, const std::string &content) const {
                std::string p = dir_ / rel;
                // What stands before the last slash is the directory to make: for
                // etc/hevo/hwdb.d/x.hwdb that is etc/hevo/hwdb.d below the root.
                vxtest::make_dirs(p.substr(0, p.rfind('/')));
                vxtest::write_file(p, content);
                return p;
        }

        // hwdb_update(); a database it leaves behind opens in the reader and passes the python reader.
        int update(bool strict = false, bool compat = false) const {
                int r = hwdb_update(path().c_str(), nullptr, strict, compat);
                // The checks do not depend on r, because a failing update can leave a database
                // too: strict mode returns an error and still writes one, and a failed write keeps
                // the old one. The type test leaves out a directory at this path, which
                // NoSourcesRemoveTheOutput sets up.
                if (vxtest::exists(bin()) && S_ISREG(vxtest::lstat_of(bin()).st_mode)) {
                        EXPECT_EQ(vxtest::mode_of(bin()), 0444);
                        OwnedHwdb hwdb;
                        EXPECT_EQ(vx_hwdb_new_from_path(bin().c_str(), hwdb.put()), 0);
                        EXPECT_EQ(walk_with_python(bin()).status, 0);
                }
                return r;
        }

      private:
        TempDir dir_;
};

// The reader's properties of modalias, and the same through hwdb_query(), which must print them all.
Properties lookup(const HwdbRoot &root, const std::string &modalias) {
        OwnedHwdb hwdb;
        EXPECT_EQ(vx_hwdb_new_from_path(root.bin().c_str(), hwdb.put()), 0);
        // EXPECT_EQ records a failure and carries on, so without this return a database that did
        // not open would be used by the seek below.
        if (!hwdb)
                return {};
        Properties found;
        std::string printed;
        EXPECT_EQ(vx_hwdb_seek(hwdb.get(), modalias.c_str()), 0);
        const char *k, *v;
        // The results are gathered twice: found is sorted by key and serves the caller, while
        // printed keeps the order in which the reader hands them out. hwdb_query() is compared
        // with the second, so it has to print the properties in that same order and repeat none.
        while (vx_hwdb_enumerate(hwdb.get(), &k, &v) > 0) {
                found[k] = v;
                printed += std::string(k) + "=" + v + "\n";
        }

        testing::internal::CaptureStdout();
        // The query gets the root and not the path of the database, so it must find
        // etc/hevo/hwdb.bin below it by itself. For a modalias without properties it must still
        // return 0 and print nothing.
        int r = hwdb_query(modalias.c_str(), root.path().c_str());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 0);
        EXPECT_EQ(out, printed);
        return found;
}

// Messages logged while fn runs.
template <class F>
std::string logged(F fn) {
        // The target has to be the console before fn runs, since the capture sees what goes to
        // stderr. It stays set afterwards. Calls must not be nested, as gtest allows one capture
        // of stderr at a time.
        log_set_target(LOG_TARGET_CONSOLE);
        log_open();
        testing::internal::CaptureStderr();
        fn();
        return testing::internal::GetCapturedStderr();
}

// The search resumes one byte after the last hit, so overlapping hits count too: "aa" is found
// twice in "aaa". A result of 0 is how the tests show that a message was not logged.
size_t count(const std::string &haystack, const std::string &needle) {
        size_t n = 0;
        for (size_t p = haystack.find(needle); p != std::string::npos; p = haystack.find(needle, p + 1))
                n++;
        return n;
}

// Appends the lowest byte first, whatever the byte order of the machine: 257 with size 8 becomes
// the bytes 1, 1 and six zeros. The size must not exceed 8, as a shift by 64 bits is undefined.
void put_le(std::string &s, uint64_t v, size_t size) {
        for (size_t i = 0; i < size; i++)
                s += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Compares the whole file with one put together by hand, so a change in the layout, in the order
// of the nodes or in the order of the strings fails here even if both readers can still follow it.
TEST(HwdbUpdate, MinimalRecordBytes) {
        for (bool compat : {false, true}) {
                SCOPED_TRACE(compat);
                HwdbRoot root;
                root.write(std::string(kEtcSources) + "x.hwdb", "abc\n K=1\n");
                const std::string source = "/" + std::string(kEtcSources) + "x.hwdb"; // as named below the root
                ASSERT_EQ(root.update(false, compat), 0);

                // The child of 'a' first, then the root; then the strings in the order they were added.
                uint64_t value_size = compat ? 16 : 32, child = 80, root_off = child + 24 + value_size,
                         strings = root_off + 24 + 16;
                // The empty string is at offset 0, "bc" at 1, " K" at 4, "1" at 7 and the source
                // name, if there is one, at 9. The length 9 must be given because the literal
                // contains zero bytes, and the zero before the 1 is written with three octal
                // digits so that the 1 is not read as part of it. In the full format the root is
                // at 80 + 24 + 32 = 136 and the strings start at 136 + 24 + 16 = 176; with compat
                // these are 120 and 160.
                std::string area = std::string("\0bc\0 K\0001\0", 9);
                if (!compat)
                        area += source + '\0';

                std::string want = "KSLPHHRH";
                // Eight bytes of signature and nine numbers of eight bytes make the 80 bytes after
                // which the first node starts. Among the numbers are the size of the whole file,
                // the sizes of header, node, child entry and value entry, the offset of the root,
                // and the lengths of the node and string areas.
                for (uint64_t v : {uint64_t{257}, strings + area.size(), uint64_t{80}, uint64_t{24}, uint64_t{16},
                                   value_size, root_off, strings - 80, uint64_t{area.size()}})
                        put_le(want, v, 8);
                // Node "bc" with its one value entry.
                put_le(want, strings + 1, 8);
                // First the number of children, then the number of values: none and one here, one
                // and none for the root below.
                put_le(want, 0, 8);
                put_le(want, 1, 8);
                // The key is stored with its leading space, so it points at " K" and not at the K.
                put_le(want, strings + 4, 8);
                put_le(want, strings + 7, 8);
                if (!compat) {
                        // These fields add 8 + 4 + 2 + 2 = 16 bytes and so make up the difference
                        // between the entry sizes 16 and 32.
                        put_le(want, strings + 9, 8);
                        put_le(want, 2, 4); // line
                        put_le(want, 1, 2); // priority
                        put_le(want, 0, 2);
                }
                // The root: empty prefix, one child under 'a', no values.
                put_le(want, strings, 8);
                put_le(want, 1, 8);
                put_le(want, 0, 8);
                want += 'a';
                // Seven zero bytes after the child's byte bring the offset that follows to a
                // multiple of eight and the child entry to 16 bytes.
                put_le(want, 0, 7);
                put_le(want, child, 8);
                want += area;

                EXPECT_EQ(vxtest::read_file(root.bin()), want);
        }
}

// A printable byte that neither ends a line nor starts a comment or a glob, for the i-th child.
std::string child_byte(unsigned i) {
        std::string usable;
        // The range holds 223 bytes and five of them are left out, so 218 remain for the 200 that
        // are needed. They are taken in rising order: child 0 is "!", child 1 is the double quote,
        // and child 2 is "$" because "#" is skipped.
        for (unsigned c = 0x21; c <= 0xff && usable.size() < 200; c++)
                if (!strchr("#*?[\x7f", static_cast<int>(c)))
                        usable += static_cast<char>(c);
        return usable.substr(i, 1);
}

// The matches share the "n" and differ in the byte after it, which puts 200 children below one
// node, more than a signed byte can count. Record i carries K=i, so a lookup that ends at the
// wrong child shows which one it took.
std::string many_children_source() {
        std::string s;
        for (unsigned i = 0; i < 200; i++)
                s += "n" + child_byte(i) + "\n K=" + std::to_string(i) + "\n\n";
        return s;
}

struct RoundTrip {
        const char *what;
        std::vector<std::pair<std::string, std::string>> sources; // path below the root → content
        // The expected map is complete: a property too many fails as well as a missing one, and an
        // empty map says that nothing may match.
        std::vector<std::pair<std::string, Properties>> lookups;
        bool compat_too = true; // the entries of compat mode carry no priority and line to decide between them
};

std::vector<RoundTrip> round_trips() {
        // With 3000 bytes the tail exceeds the buffer named in the last case. There the long glob
        // is expected not to match while "a*" still does; the literal of the same length is found.
        std::string long_tail(3000, 'x');
        std::vector<RoundTrip> t = {
                {"wildcards",
                 {{std::string(kEtcSources) + "a.hwdb", "usb:v1234p*\n ID_VENDOR=Acme\n\n"
                                                        "usb:v1234p56?8\n ID_QUESTION=yes\n\n"
                                                        "usb:v1234p[0-4]*\n ID_RANGE=low\n\n"
                                                        "pci:v00008086*\npci:v000010DE*\n ID_GPU=1\n"}},
                 {{"usb:v1234p5678", {{"ID_VENDOR", "Acme"}, {"ID_QUESTION", "yes"}}},
                  {"usb:v1234p1000", {{"ID_VENDOR", "Acme"}, {"ID_RANGE", "low"}}},
                  {"pci:v000010DEd1", {{"ID_GPU", "1"}}},
                  {"pci:v00008086", {{"ID_GPU", "1"}}},
                  {"usb:v9999", {}}}},
                {"one key in two files: the later name wins, whatever its directory",
                 {{std::string(kUsrSources) + "20-vendor.hwdb", "m\n K=vendor\n"},
                  {std::string(kEtcSources) + "10-local.hwdb", "m\n K=local\n L=local\n"},
                  {std::string(kEtcSources) + "30-last.hwdb", "n\n K=etc\n"},
                  {std::string(kUsrSources) + "25-before.hwdb", "n\n K=usr\n"}},
                 {{"m", {{"K", "vendor"}, {"L", "local"}}}, {"n", {{"K", "etc"}}}}},
                {"priority before line",
                 {{std::string(kEtcSources) + "a.hwdb", std::string(20, '\n') + "m*\n K=a, line 22\n"},
                  {std::string(kEtcSources) + "b.hwdb", "m\n K=b, line 2\n"}},
                 {{"m", {{"K", "b, line 2"}}}, {"mm", {{"K", "a, line 22"}}}},
                 false},
                {"one file: the later line",
                 {{std::string(kEtcSources) + "a.hwdb",
                   "x\n K=literal\n\nx*\n K=glob\n\ny*\n K=glob\n\ny\n K=literal\n"}},
                 {{"x", {{"K", "glob"}}}, {"y", {{"K", "literal"}}}},
                 false},
                {"match bytes above 0x7f",
                 {{std::string(kEtcSources) + "a.hwdb", "usb:\x80z\n K=80\n\nusb:\xffz\n K=ff\n\nusb:\x7ez\n "
                                                        "K=7e\n\nusb:az\n K=61\n\nusb:\xc3\xa9*\n K=c3a9\n"}},
                 {{"usb:\x80z", {{"K", "80"}}},
                  {"usb:\xffz", {{"K", "ff"}}},
                  {"usb:\x7ez", {{"K", "7e"}}},
                  {"usb:az", {{"K", "61"}}},
                  {"usb:\xc3\xa9t\xe9", {{"K", "c3a9"}}},
                  {"usb:\x81z", {}}}},
                {"a node with 200 children", {{std::string(kEtcSources) + "a.hwdb", many_children_source()}}, {}},
                {"patterns past the reader's 2048-byte pattern buffer",
                 {{std::string(kEtcSources) + "a.hwdb",
                   "a*" + long_tail + "\n LONG_GLOB=1\n\na*\n SHORT_GLOB=1\n\nb" + long_tail + "\n LONG_LITERAL=1\n"}},
                 {{"a" + long_tail, {{"SHORT_GLOB", "1"}}}, {"b" + long_tail, {{"LONG_LITERAL", "1"}}}}},
        };
        // Index 5 is the case with 200 children, counted from 0, and its lookups are empty until
        // here. A case inserted before it must move this index along.
        for (unsigned i = 0; i < 200; i++)
                t[5].lookups.push_back({"n" + child_byte(i), {{"K", std::to_string(i)}}});
        return t;
}

// Each case gets a new root in each format, so no source or database of an earlier run can answer
// a lookup.
TEST(HwdbUpdate, RoundTrips) {
        for (const auto &c : round_trips())
                for (bool compat : {false, true}) {
                        if (compat && !c.compat_too)
                                continue;
                        SCOPED_TRACE(std::string(c.what) + (compat ? " (compat)" : ""));
                        HwdbRoot root;
                        for (const auto &[path, content] : c.sources)
                                root.write(path, content);
                        ASSERT_EQ(root.update(false, compat), 0);
                        // The failure message cuts the modalias to 40 bytes, because the long
                        // patterns run to more than 3000.
                        for (const auto &[modalias, want] : c.lookups)
                                EXPECT_EQ(lookup(root, modalias), want) << modalias.substr(0, 40);
                }
}

// The python reader's entries (match, key, value, line) of a database compiled from one source, and what
// was logged.
struct Parsed {
        int r;
        // Four of the six fields: parse() checks the file and the priority itself, as they are the
        // same for every entry of a single source.
        std::vector<std::vector<std::string>> entries;
        std::string log;
};

Parsed parse(const std::string &content, bool strict = false) {
        HwdbRoot root;
        root.write(std::string(kEtcSources) + "s.hwdb", content);
        const std::string source = "/" + std::string(kEtcSources) + "s.hwdb"; // as named below the root
        Parsed p;
        // The lambda stores the result, since logged() returns the messages. The readers that
        // update() starts run inside the capture too, so what they write to stderr is part of the
        // log.
        p.log = logged([&] { p.r = root.update(strict); });
        for (auto e : walk_with_python(root.bin()).entries) {
                // With one source, each entry must name that file and have priority 1; what is
                // left to compare is match, key, value and, from field 4, the line.
                EXPECT_EQ(e.size(), 6u);
                EXPECT_EQ(e[3], source);
                EXPECT_EQ(e[5], "1");
                p.entries.push_back({e[0], e[1], e[2], e[4]});
        }
        return p;
}

TEST(HwdbUpdate, SourceSyntax) {
        using Entries = std::vector<std::vector<std::string>>;
        struct {
                const char *what;
                std::string source;
                // Compared as a list, so the order counts as well. Keys keep exactly one leading
                // space, however many the source has: "  ID_VENDOR" is expected as " ID_VENDOR".
                Entries entries;
                std::vector<std::pair<std::string, size_t>> messages; // text → times logged
        } cases[] = {
                {"a property before any match",
                 " K=1\nm\n L=2\n",
                 {{"m", " L", "2", "3"}},
                 {{"s.hwdb:1: Match expected but got indented property \" K=1\", ignoring line.", 1}}},
                {"a match after a property drops the rest of the record",
                 "a\n K=1\nb\n L=2\n\nc\n M=3\n",
                 {{"a", " K", "1", "2"}, {"c", " M", "3", "7"}},
                 {{"s.hwdb:3: Property or empty line expected, got \"b\", ignoring record.", 1},
                  {"s.hwdb:4: Match expected but got indented property \" L=2\", ignoring line.", 1}}},
                {"several matches share the properties",
                 "a\nb\n K=1\n L=2\n",
                 {{"a", " K", "1", "3"}, {"a", " L", "2", "4"}, {"b", " K", "1", "3"}, {"b", " L", "2", "4"}},
                 {}},
                {"a tab-indented line is a match", "\tm\n K=1\n", {{"\\x09m", " K", "1", "2"}}, {}},
                {"\"#\" cuts values and matches; comment lines stay inside a record",
                 "m # the match\n# a comment\n K=a#b\n\t# not a comment line\n",
                 {{"m", " K", "a", "3"}},
                 {{"Match expected", 0}}},
                {"trailing white space and CRLF line ends",
                 "m \t\r\n K=1 \r\n L=x y\r\n",
                 {{"m", " K", "1", "2"}, {"m", " L", "x y", "3"}},
                 {}},
                {"two leading spaces, \"=\" in a value, the same key twice",
                 "m\n  ID_VENDOR=Acme\n K=a=b\n K=c\n",
                 {{"m", " ID_VENDOR", "Acme", "2"}, {"m", " K", "c", "4"}},
                 {}},
                {"properties without \"=\" or key",
                 "m\n K\n =v\n L=1\n",
                 {{"m", " L", "1", "4"}},
                 {{"s.hwdb:2: Key-value pair expected but got \" K\", ignoring.", 1},
                  {"s.hwdb:3: Empty key in \" =v\", ignoring.", 1}}},
                {"a record without properties before an empty line",
                 "a\n\nb\n K=1\n",
                 {{"b", " K", "1", "4"}},
                 {{"s.hwdb:2: Property expected, ignoring record with no properties.", 1}}},
                {"a record without properties at the end of the file, warned once",
                 "x\n K=1\n\na\nb",
                 {{"x", " K", "1", "2"}},
                 {{"Property expected, ignoring record with no properties.", 1}}},
                {"an empty file", "", {}, {{"expected", 0}}},
        };
        for (const auto &c : cases) {
                SCOPED_TRACE(c.what);
                Parsed p = parse(c.source);
                // Malformed lines are logged and skipped, and the compilation still returns 0;
                // what was sound around them must be in the database.
                EXPECT_EQ(p.r, 0);
                EXPECT_EQ(p.entries, c.entries);
                // The number must be exact, so a warning given twice fails just as one that is
                // absent.
                for (const auto &[text, n] : c.messages)
                        EXPECT_EQ(count(p.log, text), n) << text << "\n" << p.log;
        }
}

TEST(HwdbUpdate, LineLimit) {
        // 1 MiB with the line end: the longest line there may be. One byte more ends the file.
        std::string longest(1024 * 1024 - 1 - strlen(" K="), 'v'), too_long(1024 * 1024, 'y');
        HwdbRoot root;
        // Three bytes of " K=", 1048572 times "v" and the newline are 1048576 bytes, exactly 1
        // MiB.
        root.write(std::string(kEtcSources) + "a.hwdb", "m\n K=" + longest + "\n");
        // The line of 1048576 times "y" is one byte over with its newline. The record before it is
        // kept, the property after it is not read, and c.hwdb is compiled as usual.
        root.write(std::string(kEtcSources) + "b.hwdb", "n\n K=before\n\n" + too_long + "\n L=after\n");
        root.write(std::string(kEtcSources) + "c.hwdb", "o\n K=next file\n");
        EXPECT_EQ(root.update(false), 0);
        EXPECT_EQ(lookup(root, "m"), (Properties{{"K", longest}}));
        EXPECT_EQ(lookup(root, "n"), (Properties{{"K", "before"}}));
        EXPECT_EQ(lookup(root, "o"), (Properties{{"K", "next file"}}));
        // The same sources now give an error, as strict mode reports the overlong line that was
        // passed over above.
        EXPECT_EQ(root.update(true), -ENOBUFS);
}

TEST(HwdbUpdate, SourcesBelowTheRoot) {
        HwdbRoot root;
        // /etc hides the vendor file of the same name entirely.
        root.write(std::string(kEtcSources) + "50-x.hwdb", "m\n K=etc\n");
        // V stands in this file alone, so it would appear in the lookup if the two files of this
        // name were merged.
        root.write(std::string(kUsrSources) + "50-x.hwdb", "m\n K=usr\n V=usr only\n");
        root.write(std::string(kUsrSources) + "60-y.hwdb", "m\n L=y\n");
        // Only ".hwdb" files, and no hidden ones.
        root.write(std::string(kUsrSources) + "70-z.conf", "m\n K=conf\n");
        root.write(std::string(kUsrSources) + ".80-hidden.hwdb", "m\n K=hidden\n");
        ASSERT_EQ(root.update(), 0);
        // L comes from 60-y.hwdb, which has no namesake in /etc. Had 70-z.conf been read, its
        // later name would have turned K into "conf".
        EXPECT_EQ(lookup(root, "m"), (Properties{{"K", "etc"}, {"L", "y"}}));

        // The database names its sources as the system sees them, without the root.
        std::string bin = vxtest::read_file(root.bin());
        EXPECT_NE(bin.find("/" + std::string(kEtcSources) + "50-x.hwdb"), std::string::npos);
        EXPECT_EQ(bin.find(root.path()), std::string::npos);

        // Another output directory below the same root.
        ASSERT_EQ(hwdb_update(root.path().c_str(), "/usr/lib/hevo", false, false), 0);
        OwnedHwdb hwdb;
        // The output directory was given as an absolute path, but the database is expected below
        // the root.
        ASSERT_EQ(vx_hwdb_new_from_path((root.path() + "/usr/lib/hevo/hwdb.bin").c_str(), hwdb.put()), 0);
        EXPECT_EQ(vxtest::mode_of(root.path() + "/usr/lib/hevo/hwdb.bin"), 0444);
}

TEST(HwdbUpdate, NoSourcesRemoveTheOutput) {
        HwdbRoot root;
        std::string source = root.write(std::string(kEtcSources) + "a.hwdb", "m\n K=1\n");
        ASSERT_EQ(root.update(), 0);
        ASSERT_TRUE(vxtest::exists(root.bin()));
        ASSERT_EQ(unlink(source.c_str()), 0);

        // The first run without sources removes the stale database and says so; the second finds
        // nothing to remove and logs another message. Both count as success.
        std::string log = logged([&] { EXPECT_EQ(root.update(), 0); });
        EXPECT_FALSE(vxtest::exists(root.bin()));
        EXPECT_EQ(count(log, "No hwdb files found, compiled hwdb database " + root.bin() + " removed."), 1u) << log;
        log = logged([&] { EXPECT_EQ(root.update(), 0); });
        EXPECT_EQ(count(log, "No hwdb files found, skipping."), 1u) << log;

        // What cannot be removed is an error.
        vxtest::make_dirs(root.bin() + "/x");
        // The path of the database is now a directory, so it cannot be unlinked. The checks inside
        // update() pass over it because it is not a regular file.
        EXPECT_EQ(root.update(), -EISDIR);
}

TEST(HwdbUpdate, StrictModeReportsUnreadableSources) {
        HwdbRoot root;
        root.write(std::string(kEtcSources) + "a.hwdb", "m\n K=1\n");
        vxtest::make_dirs(root.path() + "/" + kEtcSources + "b.hwdb"); // listed, but cannot be read
        root.write(std::string(kEtcSources) + "c.hwdb", "n\n K=2\n");
        EXPECT_EQ(root.update(false), 0);
        EXPECT_EQ(lookup(root, "m"), (Properties{{"K", "1"}}));
        // Without this, the database of the lenient run would still be there and the lookups below
        // could not show that the strict run wrote one.
        ASSERT_EQ(unlink(root.bin().c_str()), 0);

        // The error does not stop the compilation: a.hwdb and c.hwdb, on both sides of the
        // unreadable entry, must be in the new database.
        EXPECT_EQ(root.update(true), -EISDIR);
        EXPECT_EQ(lookup(root, "m"), (Properties{{"K", "1"}}));
        EXPECT_EQ(lookup(root, "n"), (Properties{{"K", "2"}}));
}

TEST(HwdbUpdate, FailedWriteKeepsTheOldFile) {
        vxtest::run_in_sandbox({.pid_ns = false, .net_ns = false, .uts_ns = false}, [](vxtest::Sandbox &) {
                HwdbRoot root;
                std::string out = root.path() + "/etc/hevo";
                vxtest::make_dirs(out);
                // A file system of 64 KiB over the output directory makes the write run out of
                // space for real. The sources lie under usr/lib, outside it, and do not use up its
                // room.
                ASSERT_EQ(mount("tmpfs", out.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
                root.write(std::string(kUsrSources) + "a.hwdb", "m\n K=old\n");
                ASSERT_EQ(root.update(), 0);
                std::string old = vxtest::read_file(root.bin());

                std::string big;
                // Even without the strings this is too much: 2000 records need a value entry of 32
                // bytes and a node of 24 each, 112000 bytes against 65536.
                for (int i = 0; i < 2000; i++)
                        big += "m" + std::to_string(i) + "\n K=" + std::string(100, 'v') + "\n\n";
                root.write(std::string(kUsrSources) + "b.hwdb", big);
                std::string log = logged([&] { EXPECT_EQ(root.update(), -ENOSPC); });
                EXPECT_EQ(count(log, "Failed to write database " + root.bin() + ": No space left on device"), 1u)
                        << log;
                EXPECT_EQ(vxtest::read_file(root.bin()), old);
                // An unfinished file left beside the database would show up here as a second name.
                EXPECT_EQ(vxtest::entries(out), std::vector<std::string>{"hwdb.bin"});
        });
}

TEST(HwdbQuery, ErrorsOfOpeningAndLookingUp) {
        HwdbRoot root;
        testing::internal::CaptureStdout();
        // A database that does not exist is an error of its own, and nothing may reach stdout.
        EXPECT_EQ(hwdb_query("m", root.path().c_str()), -ENOENT);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

        root.write(std::string(kEtcSources) + "a.hwdb", "m*\n K=1\n");
        ASSERT_EQ(root.update(), 0);
        EXPECT_EQ(lookup(root, "nothing"), Properties{});

        // A damaged trie is an error, not a modalias without properties.
        std::string db = vxtest::read_file(root.bin());
        uint64_t root_off;
        // The offset is copied out of the bytes with memcpy, as the string's buffer need not be
        // aligned for a 64-bit read, and converted from little endian below.
        memcpy(&root_off, db.data() + offsetof(HwdbFileHeader, nodes_root_off), sizeof root_off);
        uint64_t bad = htole64(UINT64_MAX);
        // The child entries follow directly after their node, so this is the offset stored in the
        // root's first child, the one for "m". UINT64_MAX points outside any file, and the query
        // for "mm" has to go through it.
        size_t child = le64toh(root_off) + sizeof(HwdbFileNode) + offsetof(HwdbFileChild, child_off);
        memcpy(db.data() + child, &bad, sizeof bad);
        // The database has mode 0444, so an unprivileged user could not open it for writing; the
        // damaged copy is written as a new file.
        ASSERT_EQ(unlink(root.bin().c_str()), 0);
        vxtest::write_file(root.bin(), db);
        testing::internal::CaptureStdout();
        EXPECT_EQ(hwdb_query("mm", root.path().c_str()), -EBADMSG);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(HwdbShouldReload, ReplacedAndDeleted) {
        EXPECT_FALSE(hwdb_should_reload(nullptr));
        // The calls below pass no root and use the system's own paths under /etc and /usr, hence a
        // sandbox with a root of its own.
        vxtest::run_in_sandbox({.pid_ns = false, .net_ns = false, .pivot_root = true}, [](vxtest::Sandbox &) {
                vxtest::make_dirs("/usr/lib/hevo/hwdb.d");
                vxtest::write_file("/usr/lib/hevo/hwdb.d/a.hwdb", "m\n K=1\n");
                ASSERT_EQ(hwdb_update(nullptr, nullptr, false, false), 0);
                // An old time stamp, so that the replacement's differs whatever the clock's granularity.
                const struct timespec old[2] = {{1000, 5}, {1000, 5}};
                // This must come before the reader opens the file, so that the handle remembers
                // the old time.
                ASSERT_EQ(utimensat(AT_FDCWD, "/etc/hevo/hwdb.bin", old, 0), 0);

                OwnedHwdb hwdb;
                ASSERT_EQ(vx_hwdb_new(hwdb.put()), 0);
                EXPECT_FALSE(hwdb_should_reload(hwdb.get()));
                testing::internal::CaptureStdout();
                EXPECT_EQ(hwdb_query("m", nullptr), 0);
                EXPECT_EQ(testing::internal::GetCapturedStdout(), "K=1\n");

                // Replacing 1 by 2 leaves the size of the database as it was, so the size cannot
                // give the change away.
                vxtest::write_file("/usr/lib/hevo/hwdb.d/a.hwdb", "m\n K=2\n");
                ASSERT_EQ(hwdb_update(nullptr, nullptr, false, false), 0);
                EXPECT_TRUE(hwdb_should_reload(hwdb.get()));
                // The answer belongs to the handle: one opened after the replacement is up to date
                // again.
                ASSERT_EQ(vx_hwdb_new(hwdb.put()), 0);
                EXPECT_FALSE(hwdb_should_reload(hwdb.get()));

                ASSERT_EQ(unlink("/etc/hevo/hwdb.bin"), 0);
                // A database that has gone counts as changed, not as an error.
                EXPECT_TRUE(hwdb_should_reload(hwdb.get()));
        });
}

TEST(HwdbBypass, Environment) {
        struct {
                // A null pointer stands for an unset variable. "maybe" is no boolean and must have
                // the same effect: no bypass.
                const char *value;
                bool bypass;
        } cases[] = {{nullptr, false}, {"1", true}, {"yes", true}, {"0", false}, {"no", false}, {"maybe", false}};
        for (const auto &c : cases) {
                SCOPED_TRACE(c.value ? c.value : "(unset)");
                // Each value is set in a child process, so it does not reach the next case or the
                // other tests.
                vxtest::run_in_child([&] {
                        vxtest::set_environment({"VEXMORA_HWDB_UPDATE_BYPASS"},
                                                {{"VEXMORA_HWDB_UPDATE_BYPASS", c.value}});
                        EXPECT_EQ(hwdb_bypass(), c.bypass);
                });
        }
}

} // namespace
