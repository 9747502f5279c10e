// The interface of the TPM event log and the local PCR policy.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto ReadEventLog = method_requires_more("ReadEventLog", output("record", Object));
constexpr auto MakePolicy = method("MakePolicy", input("force", nullable(Bool)));
constexpr auto RemovePolicy = method("RemovePolicy");
constexpr auto NoChange = error("NoChange");

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_Pinseal, "io.vexmora.Pinseal", ReadEventLog, MakePolicy, RemovePolicy,
                         NoChange);
