// Whether an extension image suits the running system, and which hierarchies extensions may overlay.
#pragma once

#include "os-util.h"

#ifdef __cplusplus
extern "C" {
#endif

// Compares an extension's release pairs (alternating keys and values, as load_extension_release_pairs()
// gives them) with the host's ID, VERSION_ID and API level (both optional). etcpack images are read under
// the ETCPACK_* keys, all others under LAYERPACK_*. A scope, when given, must be one the extension
// declares ("system" and "portable" when it declares none). Returns 1 when the extension suits the host,
// 0 when not (the reason logged at debug), -ENOMEM.
int extension_release_validate(const char *name, const char *host_os_release_id, const char *host_os_release_version_id,
                               const char *host_api_level, const char *host_extension_scope, char **extension_release,
                               ImageClass image_class);

// The hierarchies listed in the environment variable (":"-separated absolute paths, the root refused);
// when it is unset, the defaults of the three known variables, -ENXIO for any other. Returns 0 or -errno.
int parse_env_extension_hierarchies(char ***ret_hierarchies, const char *hierarchy_env);

// 1 when the extension mounted at root carries an os-release file of its own (not allowed), 0 when not,
// or -errno.
int extension_has_forbidden_content(const char *root);

#ifdef __cplusplus
}
#endif
