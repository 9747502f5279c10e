// The interface every service of the system offers for being pinged, reloaded and tuned.
#include "varlink-idl-define.h"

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
