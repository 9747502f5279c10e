/* Varlink: the flags that calls and replies carry, and the interface definitions they are checked
 * against. */
#pragma once

#include "vexmora/vx-varlink-idl.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of a method call. */
typedef unsigned vx_varlink_method_flags;
enum {
        VX_VARLINK_METHOD_ONEWAY = 1u << 0, /* no reply wanted */
        VX_VARLINK_METHOD_MORE = 1u << 1,   /* replies may continue */
};

/* Bits of a reply. */
typedef unsigned vx_varlink_reply_flags;
enum {
        VX_VARLINK_REPLY_ERROR = 1u << 0,     /* the reply is an error */
        VX_VARLINK_REPLY_CONTINUES = 1u << 1, /* more replies follow */
        VX_VARLINK_REPLY_LOCAL = 1u << 2,     /* the error was made here, not received */
};

#ifdef __cplusplus
}
#endif
