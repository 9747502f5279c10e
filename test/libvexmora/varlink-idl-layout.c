/* The interface definitions read from C through the public header: the records' layout, the trailing arrays
 * of a definition the program reaches by symbol, and the shared types as one object. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vexmora/vx-varlink-idl.h"
#include "vexmora/vx-varlink.h"

_Static_assert(sizeof(vx_varlink_field) == 48, "field record");
_Static_assert(offsetof(vx_varlink_field, field_type) == 8, "field_type");
_Static_assert(offsetof(vx_varlink_field, field_flags) == 16, "field_flags");
_Static_assert(offsetof(vx_varlink_field, field_direction) == 24, "field_direction");
_Static_assert(offsetof(vx_varlink_field, symbol) == 32, "symbol");
_Static_assert(offsetof(vx_varlink_field, named_type) == 40, "named_type");
_Static_assert(offsetof(vx_varlink_symbol, symbol_type) == 8, "symbol_type");
_Static_assert(offsetof(vx_varlink_symbol, symbol_flags) == 16, "symbol_flags");
_Static_assert(offsetof(vx_varlink_symbol, fields) == 24, "fields");
_Static_assert(offsetof(vx_varlink_interface, reserved) == 8, "reserved");
_Static_assert(offsetof(vx_varlink_interface, symbols) == 16, "symbols");

#define CHECK(x)                                                                                                       \
        do {                                                                                                           \
                if (!(x)) {                                                                                            \
                        fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #x);                                        \
                        return 1;                                                                                      \
                }                                                                                                      \
        } while (0)

static const vx_varlink_symbol *find(const vx_varlink_interface *i, const char *name) {
        for (const vx_varlink_symbol *const *s = i->symbols; *s; s++)
                if ((*s)->symbol_type < _VX_VARLINK_INTERFACE_COMMENT && strcmp((*s)->name, name) == 0)
                        return *s;
        return NULL;
}

static const vx_varlink_field *find_field(const vx_varlink_symbol *s, const char *name) {
        for (const vx_varlink_field *f = s->fields; f->field_type != _VX_VARLINK_FIELD_TYPE_END_MARKER; f++)
                if (f->field_type != _VX_VARLINK_FIELD_COMMENT && strcmp(f->name, name) == 0)
                        return f;
        return NULL;
}

int main(void) {
        const vx_varlink_interface *service = &vl_interface_org_varlink_service;
        size_t n = 0;

        CHECK(strcmp(service->name, "org.varlink.service") == 0);
        CHECK(service->reserved == 0);
        while (service->symbols[n])
                n++;
        CHECK(n == 8);
        CHECK(strcmp(service->symbols[7]->name, "ExpectedMore") == 0);
        CHECK(service->symbols[7]->symbol_type == VX_VARLINK_ERROR);
        CHECK(service->symbols[7]->fields[0].field_type == _VX_VARLINK_FIELD_TYPE_END_MARKER);

        /* The five outputs of GetInfo and the end marker behind them. */
        const vx_varlink_symbol *info = service->symbols[0];
        const char *outputs[] = {"vendor", "product", "version", "url", "interfaces"};
        CHECK(strcmp(info->name, "GetInfo") == 0 && info->symbol_type == VX_VARLINK_METHOD);
        for (size_t k = 0; k < 5; k++) {
                CHECK(strcmp(info->fields[k].name, outputs[k]) == 0);
                CHECK(info->fields[k].field_type == VX_VARLINK_STRING);
                CHECK(info->fields[k].field_direction == VX_VARLINK_OUTPUT);
        }
        CHECK(info->fields[4].field_flags == VX_VARLINK_ARRAY);
        CHECK(info->fields[5].field_type == _VX_VARLINK_FIELD_TYPE_END_MARKER);

        /* A comment entry is only its three header words; the next entry follows in the list. */
        const vx_varlink_interface *generic = &vl_interface_io_vexmora_service;
        CHECK(generic->symbols[0]->symbol_type == _VX_VARLINK_INTERFACE_COMMENT);
        CHECK(generic->symbols[1]->symbol_type == _VX_VARLINK_SYMBOL_COMMENT);
        CHECK(strcmp(generic->symbols[2]->name, "Ping") == 0);

        /* The shared types, by pointer, in symbol lists and as field targets. */
        const vx_varlink_symbol *oom_method = find(&vl_interface_io_vexmora_oom, "ReportManagedOOMCGroups");
        const vx_varlink_symbol *managed = find(&vl_interface_io_vexmora_ManagedOOM, "SubscribeManagedOOMCGroups");
        CHECK(oom_method && managed);
        CHECK(find(&vl_interface_io_vexmora_oom, "ControlGroup") == &vl_type_ControlGroup);
        CHECK(find(&vl_interface_io_vexmora_ManagedOOM, "ControlGroup") == &vl_type_ControlGroup);
        CHECK(find_field(oom_method, "cgroups")->symbol == &vl_type_ControlGroup);
        CHECK(find_field(managed, "cgroups")->symbol == &vl_type_ControlGroup);
        CHECK(managed->symbol_flags == VX_VARLINK_SUPPORTS_MORE);

        const vx_varlink_symbol *list = find(&vl_interface_io_vexmora_Machine, "List");
        CHECK(list && find_field(list, "leader")->symbol == &vl_type_ProcessId);
        CHECK(find_field(&vl_type_ProcessId, "bootId")->field_type == VX_VARLINK_STRING);
        CHECK(find_field(&vl_type_ResourceRecord, "replacement")[1].field_type == _VX_VARLINK_FIELD_TYPE_END_MARKER);

        /* The text form, from C. */
        char *text = NULL;
        CHECK(vx_varlink_idl_format(&vl_interface_io_vexmora, &text) == 0);
        CHECK(strstr(text, "error System(\n\terrno: int\n)\n") != NULL);
        free(text);
        return 0;
}
