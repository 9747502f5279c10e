// Tests of the interface definitions the library carries: each is consistent, reads back from its own
// text, and the shared types are one object wherever they are used.
#include <gtest/gtest.h>

#include <string>
#include <syslog.h>

#include "varlink-idl-internal.h"
#include "vexmora/vx-json.h"

namespace {

// One row of expectations for an interface built into the library.
struct Carried {
        const vx_varlink_interface *interface;
        const char *name;
        // The exact number that count_comments() must return. Adding or removing a comment in a
        // definition means changing this number too, unless the comment sits in one of the shared
        // types, which are checked in the SharedTypes test.
        size_t comments;
};

// The table drives the consistency and read-back test, so an interface takes part in it just by
// having a row here. A count of 0 is a real expectation as well: a comment added to such an
// interface fails the test until the row is updated.
const Carried kCarried[] = {
        {&vl_interface_io_vexmora, "io.vexmora", 0},
        {&vl_interface_org_varlink_service, "org.varlink.service", 0},
        {&vl_interface_io_vexmora_service, "io.vexmora.service", 5},
        {&vl_interface_io_vexmora_BootControl, "io.vexmora.BootControl", 21},
        {&vl_interface_io_vexmora_Credentials, "io.vexmora.Credentials", 24},
        {&vl_interface_io_vexmora_Hostname, "io.vexmora.Hostname", 1},
        {&vl_interface_io_vexmora_Import, "io.vexmora.Import", 48},
        {&vl_interface_io_vexmora_Journal, "io.vexmora.Journal", 0},
        {&vl_interface_io_vexmora_Machine, "io.vexmora.Machine", 70},
        {&vl_interface_io_vexmora_MachineImage, "io.vexmora.MachineImage", 39},
        {&vl_interface_io_vexmora_ManagedOOM, "io.vexmora.ManagedOOM", 0},
        {&vl_interface_io_vexmora_MountFileSystem, "io.vexmora.MountFileSystem", 1},
        {&vl_interface_io_vexmora_NamespaceResource, "io.vexmora.NamespaceResource", 0},
        {&vl_interface_io_vexmora_Network, "io.vexmora.Network", 0},
        {&vl_interface_io_vexmora_oom, "io.vexmora.oom", 0},
        {&vl_interface_io_vexmora_PCRExtend, "io.vexmora.PCRExtend", 0},
        {&vl_interface_io_vexmora_Pinseal, "io.vexmora.Pinseal", 0},
        {&vl_interface_io_vexmora_Resolve, "io.vexmora.Resolve", 26},
        {&vl_interface_io_vexmora_Resolve_Monitor, "io.vexmora.Resolve.Monitor", 8},
        {&vl_interface_io_vexmora_layerpack, "io.vexmora.layerpack", 0},
        {&vl_interface_io_vexmora_UserDatabase, "io.vexmora.UserDatabase", 9},
};

// Counts the comment entries in a symbol's own field list, which ends at a marker entry and has no
// stored length. The comparison adds 1 for a comment and 0 for another field. Symbols that the
// fields point to are not entered, so comments inside an inline struct or enum are left out of the
// count.
size_t count_field_comments(const vx_varlink_symbol *s) {
        size_t n = 0;
        for (const vx_varlink_field *f = s->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++)
                n += f->field_type == _VX_VARLINK_FIELD_COMMENT;
        return n;
}

// Interface and symbol comments and the comments of the interface's own symbols; shared types count theirs
// separately.
size_t count_comments(const vx_varlink_interface *i) {
        size_t n = 0;
        // The symbol list ends with a null pointer. Comments on the interface or on a symbol are
        // entries of this list themselves and count as one each, while other symbols contribute
        // the comments among their fields. The shared types are recognised by address and not by
        // name, which works for the library's own definitions but would not for a parsed copy,
        // whose symbols are different objects.
        for (const vx_varlink_symbol *const *s = i->symbols; *s; s++) {
                if ((*s)->symbol_type == _VX_VARLINK_INTERFACE_COMMENT ||
                    (*s)->symbol_type == _VX_VARLINK_SYMBOL_COMMENT)
                        n++;
                else if (!IN_SET(*s, &vl_type_ControlGroup, &vl_type_ProcessId, &vl_type_ResourceKey,
                                 &vl_type_ResourceRecord, &vl_type_Timestamp))
                        n += count_field_comments(*s);
        }
        return n;
}

// Uses the short form of the formatter, without flags or a width. The returned text is allocated
// and is freed once copied; null turns into an empty string, so that a failed call ends in a
// mismatch and not in a crash.
std::string format(const vx_varlink_interface *i) {
        char *s = nullptr;
        EXPECT_EQ(vx_varlink_idl_format(i, &s), 0);
        std::string r = s ?: "";
        free(s);
        return r;
}

// Parses text that is expected to be valid JSON and returns a holder that owns the value. As the
// check is not fatal, a typo in a test's JSON is reported with its text and the test carries on.
OwnedJsonVariant json(const char *text) {
        OwnedJsonVariant v;
        EXPECT_EQ(vx_json_parse(text, 0, v.put(), nullptr, nullptr), 0) << text;
        return v;
}

} // namespace

TEST(VarlinkIdlInterfaces, ConsistentAndReadBackFromTheirText) {
        for (const Carried &c : kCarried) {
                // Adds the interface's name to failures inside the loop, which would otherwise
                // point at the same line for every row.
                SCOPED_TRACE(c.name);
                EXPECT_STREQ(c.interface->name, c.name);
                // The reserved member has to stay zero in the definitions.
                EXPECT_EQ(c.interface->reserved, 0u);
                EXPECT_EQ(varlink_idl_consistent(c.interface, LOG_ERR), 0);
                EXPECT_EQ(count_comments(c.interface), c.comments);

                // The text is the common ground for the comparison. The parsed interface has
                // symbols of its own, so its pointers can never equal the library's, but both must
                // produce the same text.
                std::string text = format(c.interface);
                OwnedVarlinkInterface parsed;
                // This check is fatal because the lines after it use the parsed interface. A
                // failure ends the whole test, so later rows of the table are then not checked.
                ASSERT_EQ(varlink_idl_parse(text.c_str(), nullptr, nullptr, parsed.put()), 0) << text;
                // Passing the check again shows that references between types were linked anew
                // from their names in the text.
                EXPECT_EQ(varlink_idl_consistent(parsed.get(), LOG_ERR), 0);
                EXPECT_EQ(format(parsed.get()), text);
        }
}

TEST(VarlinkIdlInterfaces, SharedTypes) {
        // The comment counts of the shared types are pinned here because count_comments() leaves
        // them out. Both places have to change together when a shared type is added: the list in
        // count_comments() and this table.
        struct {
                const vx_varlink_symbol *type;
                const char *name;
                size_t comments;
        } shared[] = {
                {&vl_type_ControlGroup, "ControlGroup", 0}, {&vl_type_ProcessId, "ProcessId", 3},
                {&vl_type_ResourceKey, "ResourceKey", 3},   {&vl_type_ResourceRecord, "ResourceRecord", 0},
                {&vl_type_Timestamp, "Timestamp", 2},
        };
        for (const auto &s : shared) {
                EXPECT_STREQ(s.type->name, s.name);
                EXPECT_EQ(s.type->symbol_type, VX_VARLINK_STRUCT_TYPE);
                EXPECT_EQ(count_field_comments(s.type), s.comments) << s.name;
        }

        // One object serves both interfaces, in their symbol lists and as the target of their fields.
        for (const vx_varlink_interface *i : {&vl_interface_io_vexmora_ManagedOOM, &vl_interface_io_vexmora_oom}) {
                // Compares addresses, so a second definition of ControlGroup with the same name
                // and fields would fail.
                EXPECT_EQ(varlink_idl_find_symbol(i, VX_VARLINK_STRUCT_TYPE, "ControlGroup"), &vl_type_ControlGroup);
                // The two interfaces offer different methods that both carry a "cgroups" field, so
                // the method name is chosen by interface.
                const vx_varlink_symbol *m = varlink_idl_find_symbol(
                        i, VX_VARLINK_METHOD,
                        i == &vl_interface_io_vexmora_oom ? "ReportManagedOOMCGroups" : "SubscribeManagedOOMCGroups");
                ASSERT_TRUE(m);
                // A field of a named type points straight at the type's symbol. It must be the
                // object from the interface's symbol list, since a definition whose field leads to
                // a type outside its list is not consistent.
                EXPECT_EQ(varlink_idl_find_field(m, "cgroups")->symbol, &vl_type_ControlGroup);
        }
        EXPECT_EQ(varlink_idl_find_field(&vl_type_ResourceRecord, "key")->symbol, &vl_type_ResourceKey);

        // The boot ID travels as 32 hexadecimal digits.
        OwnedJsonVariant with_boot_id = json(R"({"pid":1,"pidfdId":2,"bootId":"0123456789abcdef0123456789abcdef"})");
        // A number where the type wants a string. This object also leaves out pidfdId, yet the
        // expected error is the one for a wrong type and the reported field is bootId, so leaving
        // out pidfdId is not what gets refused.
        OwnedJsonVariant numeric_boot_id = json(R"({"pid":1,"bootId":5})");
        const char *bad = nullptr;
        // A value that fits gives 1, not 0. Validation as a regular struct, without a call
        // direction, is used because ProcessId is a type and not a method.
        EXPECT_EQ(varlink_idl_validate_symbol(&vl_type_ProcessId, with_boot_id.get(), VX_VARLINK_REGULAR, &bad), 1);
        EXPECT_EQ(varlink_idl_validate_symbol(&vl_type_ProcessId, numeric_boot_id.get(), VX_VARLINK_REGULAR, &bad),
                  -EMEDIUMTYPE);
        EXPECT_STREQ(bad, "bootId");
}

TEST(VarlinkIdlInterfaces, ServiceDescription) {
        // The full text is spelled out, so a renamed, reordered or retyped member shows up here.
        // Two errors use the word "interface" as a field name, as does GetInterfaceDescription,
        // and the read-back test above relies on the parser accepting the keyword in that place.
        // PermissionDenied and ExpectedMore have no parameters and stay on one line.
        EXPECT_EQ(format(&vl_interface_org_varlink_service), "interface org.varlink.service\n"
                                                             "\n"
                                                             "method GetInfo() -> (\n"
                                                             "\tvendor: string,\n"
                                                             "\tproduct: string,\n"
                                                             "\tversion: string,\n"
                                                             "\turl: string,\n"
                                                             "\tinterfaces: []string\n"
                                                             ")\n"
                                                             "\n"
                                                             "method GetInterfaceDescription(\n"
                                                             "\tinterface: string\n"
                                                             ") -> (\n"
                                                             "\tdescription: string\n"
                                                             ")\n"
                                                             "\n"
                                                             "error InterfaceNotFound(\n"
                                                             "\tinterface: string\n"
                                                             ")\n"
                                                             "\n"
                                                             "error MethodNotFound(\n"
                                                             "\tmethod: string\n"
                                                             ")\n"
                                                             "\n"
                                                             "error MethodNotImplemented(\n"
                                                             "\tmethod: string\n"
                                                             ")\n"
                                                             "\n"
                                                             "error InvalidParameter(\n"
                                                             "\tparameter: string\n"
                                                             ")\n"
                                                             "\n"
                                                             "error PermissionDenied()\n"
                                                             "\n"
                                                             "error ExpectedMore()\n");
}

TEST(VarlinkIdlInterfaces, MoreFlags) {
        // The same empty parameters serve for the three calls below, so their results differ
        // through the method and the flags alone.
        OwnedJsonVariant empty = json("{}");
        const vx_varlink_symbol *list_entries =
                varlink_idl_find_symbol(&vl_interface_io_vexmora_BootControl, VX_VARLINK_METHOD, "ListBootEntries");
        const vx_varlink_symbol *list_machines =
                varlink_idl_find_symbol(&vl_interface_io_vexmora_Machine, VX_VARLINK_METHOD, "List");
        // Stops the test before the lookups are used if one of the methods was not found.
        ASSERT_TRUE(list_entries && list_machines);

        // ListBootEntries insists on the "more" flag: without it the call is refused with -EBADE,
        // although the same parameters are accepted on the next line.
        EXPECT_EQ(varlink_idl_validate_method_call(list_entries, empty.get(), 0, nullptr), -EBADE);
        EXPECT_EQ(varlink_idl_validate_method_call(list_entries, empty.get(), VX_VARLINK_METHOD_MORE, nullptr), 1);
        // List takes a plain call. The result 1 also shows that it has no required input, as {}
        // would otherwise be refused.
        EXPECT_EQ(varlink_idl_validate_method_call(list_machines, empty.get(), 0, nullptr), 1);
}
