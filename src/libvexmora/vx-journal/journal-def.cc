// Names of the journal's object types and the rule for field names.
#include "journal-def.h"

#include <string.h>

#include "log.h"
#include "string-table.h"

namespace {
// Indexed by ObjectType, so the order has to follow the enum: OBJECT_ENTRY is 3 and finds "entry".
constexpr const char *object_type_table[_OBJECT_TYPE_MAX] = {
        "unused", "data", "field", "entry", "data hash table", "field hash table", "entry array", "tag",
};
} // namespace

extern "C" {

const char *journal_object_type_to_string(ObjectType type) {
        return string_table_name(object_type_table, type);
}

bool journal_field_valid(const char *p, size_t len, bool allow_protected) {
        assert_se(p);
        if (len == SIZE_MAX)
                len = strlen(p);
        if (len == 0 || len > JOURNAL_FIELD_NAME_MAX)
                return false;
        if (p[0] >= '0' && p[0] <= '9')
                return false;
        // One underscore or two makes no difference here: with allow_protected "__X" passes,
        // though field_is_valid() in journal-data.cc refuses it.
        if (p[0] == '_' && !allow_protected)
                return false;
        // With an explicit len, a NUL within the range is refused as well.
        for (size_t i = 0; i < len; i++)
                if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9') || p[i] == '_'))
                        return false;
        return true;
}

} // extern "C"
