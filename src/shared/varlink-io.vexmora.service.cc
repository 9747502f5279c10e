// The interface every service of the system offers for being pinged, reloaded and tuned, and the two
// of its methods that the library implements.
#include <unistd.h>

#include "json-util.h"
#include "log.h"
#include "varlink-idl-define.h"
#include "varlink-io.vexmora.service.h"

using namespace varlink_define;

namespace {

constexpr auto about = interface_comment("Generic calls that every service of the system implements.");
constexpr auto ping_doc = symbol_comment("Does nothing and replies at once: tells whether the service is alive.");
constexpr auto Ping = method("Ping");
constexpr auto reload_doc = symbol_comment("Reloads the service's configuration.");
constexpr auto Reload = method("Reload");
constexpr auto log_level_doc = symbol_comment("Sets the maximum level of the messages the service logs.");
constexpr auto SetLogLevel =
        method("SetLogLevel", comment("The syslog level, from 0 (emergency) to 7 (debug)."), input("level", Int));

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_service, "io.vexmora.service", about, ping_doc, Ping, reload_doc,
                         Reload, log_level_doc, SetLogLevel);

int varlink_method_ping(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        assert_return(link, -EINVAL);
        if (vx_json_variant_elements(parameters) > 0)
                return vx_varlink_error_invalid_parameter(link, parameters);
        log_debug("Received io.vexmora.service.Ping");
        return vx_varlink_reply(link, nullptr);
}

int varlink_method_set_log_level(vx_varlink *link, vx_json_variant *parameters, vx_varlink_method_flags, void *) {
        static const vx_json_dispatch_field table[] = {
                {"level", _VX_JSON_VARIANT_TYPE_INVALID, json_dispatch_log_level, 0, VX_JSON_MANDATORY},
                {},
        };
        assert_return(link, -EINVAL);

        // Key and value of the one member.
        if (vx_json_variant_elements(parameters) != 2)
                return vx_varlink_error_invalid_parameter(link, parameters);
        int level = -1;
        if (int r = vx_varlink_dispatch(link, parameters, table, &level); r != 0)
                return r;

        uid_t uid;
        if (int r = vx_varlink_get_peer_uid(link, &uid); r < 0)
                return r;
        if (uid != 0 && uid != getuid())
                return vx_varlink_error(link, "org.varlink.service.PermissionDenied", nullptr);

        log_debug("Received io.vexmora.service.SetLogLevel(%i)", level);
        log_set_max_level(level);
        return vx_varlink_reply(link, nullptr);
}
