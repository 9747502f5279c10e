// Fuzz target for JSON dispatch tables and their field callbacks, and for the build language's copy
// of a value.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/uio.h>

#include <string>

#include "json-util.h"
#include "log.h"
#include "pidref.h"
#include "strv.h"
#include "vexmora/vx-json.h"

namespace {

// Callbacks get only an address inside this record, so a member's type must match what its row's
// callback stores. A new member that owns memory or a reference also needs releasing in
// record_done().
struct Record {
        bool b;
        int tristate, sig, ifindex, level;
        int64_t i64;
        int8_t i8;
        uint32_t u32;
        uint8_t u8;
        double real;
        char *str, *user, *path;
        char **strv, **env;
        uid_t uid;
        vx_id128_t id;
        vx_json_variant *any;
        struct iovec bytes, blob;
        struct in_addr addr;
        dev_t dev;
        PidRef pid;
};

// The type is left open, so it is up to the callback to accept or refuse a value of any JSON type.
#define ROW(name, cb, member)                                                                                          \
        { name, _VX_JSON_VARIANT_TYPE_INVALID, cb, offsetof(Record, member), 0 }

// The "typed" row stores nothing: it has no callback and is there for the table's own type check
// and for the mandatory flag, which an input like {"str":"x"} runs into. The empty row ends the
// table.
const vx_json_dispatch_field table[] = {
        ROW("bool", vx_json_dispatch_stdbool, b),
        ROW("tristate", vx_json_dispatch_tristate, tristate),
        ROW("i64", vx_json_dispatch_int64, i64),
        ROW("i8", vx_json_dispatch_int8, i8),
        ROW("u32", vx_json_dispatch_uint32, u32),
        ROW("u8", vx_json_dispatch_uint8, u8),
        ROW("real", vx_json_dispatch_double, real),
        ROW("str", vx_json_dispatch_string, str),
        ROW("strv", vx_json_dispatch_strv, strv),
        ROW("uid", vx_json_dispatch_uid_gid, uid),
        ROW("id", vx_json_dispatch_id128, id),
        ROW("sig", vx_json_dispatch_signal, sig),
        ROW("any", vx_json_dispatch_variant, any),
        ROW("bytes", json_dispatch_byte_array_iovec, bytes),
        ROW("blob", json_dispatch_unbase64_iovec, blob),
        ROW("addr", json_dispatch_in_addr, addr),
        ROW("dev", json_dispatch_devnum, dev),
        ROW("ifindex", json_dispatch_ifindex, ifindex),
        ROW("level", json_dispatch_log_level, level),
        ROW("user", json_dispatch_user_group_name, user),
        ROW("path", json_dispatch_path, path),
        ROW("env", json_dispatch_strv_environment, env),
        ROW("pid", json_dispatch_pidref, pid),
        {"typed", VX_JSON_VARIANT_UNSIGNED, nullptr, 0, VX_JSON_MANDATORY},
        {},
};

// Also runs after a failed dispatch, when only some members may be filled. The untouched ones are
// still null, which these calls accept.
void record_done(Record *r) {
        free(r->str);
        free(r->user);
        free(r->path);
        strv_free(r->strv);
        strv_free(r->env);
        vx_json_variant_unref(r->any);
        free(r->bytes.iov_base);
        free(r->blob.iov_base);
        pidref_done(&r->pid);
}

} // namespace

// A permissive dispatch never fails; any other failure names its field, unless the value was no
// object. The sanitizers see every string, vector, buffer and reference the callbacks stored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size < 1)
                return 0;
        static const vx_json_dispatch_flags flag_sets[] = {
                0,
                VX_JSON_PERMISSIVE,
                VX_JSON_ALLOW_EXTENSIONS | VX_JSON_STRICT,
                VX_JSON_RELAX | VX_JSON_NULLABLE,
        };
        // A first byte of 6 picks index 2, extensions with strict. The divisor has to follow the
        // length of flag_sets.
        vx_json_dispatch_flags flags = flag_sets[data[0] % 4];
        // The copy supplies the terminating NUL the parser needs; a NUL within the input ends the
        // text early.
        const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);

        log_set_max_level(LOG_CRIT);
        OwnedJsonVariant v;
        if (vx_json_parse(text.c_str(), 0, v.put(), nullptr, nullptr) < 0)
                return 0;

        Record rec = {};
        // Zero means empty for the other members, but a process reference has its own null value,
        // which pidref_done() must find if no callback stored one.
        rec.pid = PIDREF_NULL;
        const char *bad = nullptr;
        int r = vx_json_dispatch_full(v.get(), table, nullptr, flags, &rec, &bad);
        assert_se(!(flags & VX_JSON_PERMISSIVE) || r >= 0);
        // -EINVAL passes without a field name, whatever raised it; an error such as -ERANGE must
        // come with one.
        assert_se(r >= 0 || r == -EINVAL || bad);
        record_done(&rec);

        // Wrapping the value makes the builder embed an existing variant: 5 becomes [5], and
        // element 0 is compared with the original.
        OwnedJsonVariant copy;
        assert_se(vx_json_build(copy.put(), VX_JSON_BUILD_ARRAY_BEGIN, VX_JSON_BUILD_VARIANT, v.get(),
                                VX_JSON_BUILD_ARRAY_END) == 0);
        assert_se(vx_json_variant_equal(vx_json_variant_by_index(copy.get(), 0), v.get()));
        return 0;
}
