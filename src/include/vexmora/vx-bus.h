/* The message bus library: names and their validity, with the error and credential parts. */
#pragma once

#include "vexmora/vx-bus-creds.h"
#include "vexmora/vx-bus-error.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Each returns 1 when the name is valid, 0 when not, -EINVAL for NULL. */
int vx_bus_object_path_is_valid(const char *p);
int vx_bus_interface_name_is_valid(const char *p);
int vx_bus_member_name_is_valid(const char *p);
/* Unique (":1.42") and well-known ("org.example") bus names. */
int vx_bus_service_name_is_valid(const char *p);

#ifdef __cplusplus
}
#endif
