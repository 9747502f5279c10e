// The interface of extending a TPM PCR with a measurement.
#include "varlink-idl-define.h"

using namespace varlink_define;

namespace {

constexpr auto Extend =
        method("Extend", input("pcr", Int), input("text", nullable(String)), input("data", nullable(String)));

} // namespace

VARLINK_DEFINE_INTERFACE(vl_interface_io_vexmora_PCRExtend, "io.vexmora.PCRExtend", Extend);
