// The small services' command line: what each option prints and returns, the introspection data of static
// object descriptions, and the manual-page hyperlink of the help text.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "files.h"
#include "pretty-print.h"
#include "sandbox.h"
#include "service-util.h"
#include "temp-dir.h"

namespace {

// Leaves .vtables out, so it is null and the object is described by path and interface alone. It
// is missing from objects[] and is found only by walking the manager's children.
const BusObjectImplementation unit_object = {
        .path = "/org/example/test1/unit",
        .interface = "org.example.test1.Unit",
        .manager = false,
        .children = nullptr,
};
// Ends with a null pointer, as do log_vtables and objects: these arrays carry no length, so a new
// entry must go before the terminator.
const BusObjectImplementation *const manager_children[] = {&unit_object, nullptr};
const BusObjectImplementation manager_object = {
        .path = "/org/example/test1",
        .interface = "org.example.test1.Manager",
        .manager = true,
        .children = manager_children,
};
// The handlers are null because introspection only describes the property and does not read it.
// With flags 0 the expected XML has EmitsChangedSignal "false" and the Privileged annotation, so
// changing the flags changes the text in BusIntrospect.
const vx_bus_vtable log_vtable[] = {
        vx_bus_vtable_start(0),
        vx_bus_vtable_writable_property("LogLevel", "s", nullptr, nullptr, 0, 0),
        vx_bus_vtable_end(),
};
const vx_bus_vtable *const log_vtables[] = {log_vtable, nullptr};
const BusObjectImplementation log_object = {
        .path = "/org/example/LogControl1",
        .interface = "org.example.LogControl1",
        .vtables = log_vtables,
        .manager = false,
        .children = nullptr,
};
// The order matters: BusIntrospect expects the listing to follow this table, with the manager's
// child printed before the log object.
const BusObjectImplementation *const objects[] = {&manager_object, &log_object, nullptr};

// result holds the return value of service_parse_argv(), and out everything it wrote to standard
// output.
struct Outcome {
        int result;
        std::string out;
};

// Runs service_parse_argv() on args in a child with standard output in a file; the outcome comes back
// through another file.
Outcome parse(std::vector<std::string> args, bool with_objects = true) {
        // Created in the parent before the child starts, so that both sides use the same two
        // paths.
        vxtest::TempDir dir("vx-service-util");
        std::string out = dir / "out", result = dir / "result";
        // The child changes its environment and its descriptor 1, which must not reach the test
        // runner or the next parse() call.
        vxtest::run_in_child([&] {
                // Keeps terminal escape sequences out of the help footer, which Options compares
                // as exact plain text.
                ASSERT_EQ(setenv("VEXMORA_URLIFY", "0", 1), 0);
                int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(dup2(fd, STDOUT_FILENO), STDOUT_FILENO);
                // These pointers refer to the strings in args, which is a by-value copy and so may
                // be modified. args must not be resized while argv is in use.
                std::vector<char *> argv;
                for (auto &a : args)
                        argv.push_back(a.data());
                // The null follows the convention of main(): it ends the array but is not counted
                // in the argc passed below, which is args.size().
                argv.push_back(nullptr);
                int r = service_parse_argv("vexmora-testd", "Test service.", with_objects ? objects : nullptr,
                                           static_cast<int>(args.size()), argv.data());
                // Standard output is a regular file here and therefore fully buffered. Without the
                // flush the text could still sit in the buffer when the child ends.
                fflush(stdout);
                vxtest::write_file(result, std::to_string(r));
        });
        // std::stoi reads a leading minus, so negative errno values survive the trip through the
        // file. It throws on text without a number, so a child that stopped before writing its
        // result cannot pass for one that returned 0.
        return {std::stoi(vxtest::read_file(result)), vxtest::read_file(out)};
}

TEST(ServiceParseArgv, Options) {
        // No option at all gives 1 with no output, while the options that print something give 0,
        // so a caller can tell "carry on" from "done".
        Outcome o = parse({"testd"});
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.out, "");

        EXPECT_EQ(parse({"testd", "extra"}).result, -EINVAL);
        EXPECT_EQ(parse({"testd", "--frobnicate"}).result, -EINVAL);

        o = parse({"testd", "--help"});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out, "testd [OPTIONS...]\n\n"
                         "Test service.\n\n"
                         "This program takes no positional arguments.\n\n"
                         "Options:\n"
                         "  -h --help                 Show this help\n"
                         "     --version              Show package version\n"
                         "     --bus-introspect=PATH  Write D-Bus XML introspection data\n"
                         "\nSee the vexmora-testd(8) man page for details.\n");
        // With a null object table there is nothing to introspect, and the help text drops that
        // option.
        o = parse({"testd", "-h"}, false);
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out.find("--bus-introspect"), std::string::npos);

        o = parse({"testd", "--version"});
        EXPECT_EQ(o.result, 0);
        // Only checks that something is printed, so the test does not depend on the version text.
        EXPECT_NE(o.out, "");
}

TEST(ServiceParseArgv, BusIntrospect) {
        Outcome o = parse({"testd", "--bus-introspect=list"});
        EXPECT_EQ(o.result, 0);
        EXPECT_EQ(o.out, "/org/example/test1\torg.example.test1.Manager\n"
                         "/org/example/test1/unit\torg.example.test1.Unit\n"
                         "/org/example/LogControl1\torg.example.LogControl1\n");

        // A pattern that matches neither a path nor an interface is an error, not an empty
        // document.
        EXPECT_EQ(parse({"testd", "--bus-introspect=/org/example/none"}).result, -ENOENT);
        EXPECT_EQ(parse({"testd", "--bus-introspect=org.example.None"}).result, -ENOENT);

        // By interface or by path: the same object, an object manager with one child.
        for (const char *pattern : {"org.example.test1.Manager", "/org/example/test1"}) {
                SCOPED_TRACE(pattern);
                o = parse({"testd", std::string("--bus-introspect=") + pattern});
                EXPECT_EQ(o.result, 0);
                EXPECT_TRUE(o.out.starts_with(
                        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection "
                        "1.0//EN\"\n\"http://www.freedesktop.org/standards/dbus/1.0/"
                        "introspect.dtd\">\n<node>\n <interface name=\"org.freedesktop.DBus.Peer\">\n"))
                        << o.out;
                EXPECT_NE(o.out.find(" <interface name=\"org.freedesktop.DBus.ObjectManager\">\n"), std::string::npos);
                // Children come after the interfaces and are named relative to their parent:
                // /org/example/test1/unit under /org/example/test1 becomes "unit".
                EXPECT_TRUE(o.out.ends_with(" </interface>\n <node name=\"unit\"/>\n</node>\n")) << o.out;
        }
        // The vtables are written as the object's interface, as an untrusted connection would.
        o = parse({"testd", "--bus-introspect=org.example.LogControl1"});
        // This object has manager false and no children, so neither the ObjectManager interface
        // nor a child node may appear.
        EXPECT_EQ(o.out.find("ObjectManager"), std::string::npos);
        EXPECT_EQ(o.out.find("<node name="), std::string::npos);
        EXPECT_TRUE(o.out.ends_with(" <interface name=\"org.example.LogControl1\">\n"
                                    "  <property name=\"LogLevel\" type=\"s\" access=\"readwrite\">\n"
                                    "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
                                    "value=\"false\"/>\n"
                                    "   <annotation name=\"org.freedesktop.vexmora1.Privileged\" value=\"true\"/>\n"
                                    "  </property>\n </interface>\n</node>\n"))
                << o.out;
}

TEST(PrettyPrint, ManualPageLinks) {
        for (const char *urlify : {"1", "0"}) {
                SCOPED_TRACE(urlify);
                // Each setting gets its own process, so neither the variable nor anything
                // remembered about it carries over to the next round.
                vxtest::run_in_child([urlify] {
                        ASSERT_EQ(setenv("VEXMORA_URLIFY", urlify, 1), 0);
                        char *s = nullptr;
                        ASSERT_EQ(terminal_urlify_man("ls", "1", &s), 0);
                        // The linked form is the OSC 8 terminal sequence: the target man:ls(1),
                        // then the visible text, then the same sequence with an empty target to
                        // close the link.
                        EXPECT_STREQ(s, urlify[0] == '1' ? "\033]8;;man:ls(1)\033\\ls(1) man page\033]8;;\033\\"
                                                         : "ls(1) man page");
                        free(s);
                        // The text is empty, so the address must show up in the result whether or
                        // not links are enabled.
                        ASSERT_EQ(terminal_urlify("https://example.org/", "", &s), 0);
                        EXPECT_TRUE(strstr(s, "https://example.org/"));
                        free(s);
                });
        }
}

} // namespace
