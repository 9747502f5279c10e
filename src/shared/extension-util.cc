// Extension release checks.
#include "extension-util.h"

#include <errno.h>
#include <string.h>

#include "architecture.h"
#include "chase.h"
#include "env-util.h"
#include "log.h"
#include "string-util.h"
#include "strv.h"

int extension_release_validate(const char *name, const char *host_os_release_id, const char *host_os_release_version_id,
                               const char *host_api_level, const char *host_extension_scope, char **extension_release,
                               ImageClass image_class) {
        assert_se(name);
        assert_se(!isempty(host_os_release_id));

        if (strv_isempty(extension_release)) {
                log_debug("Extension '%s' carries no release data, ignoring.", name);
                return 0;
        }

        const bool etc = image_class == IMAGE_ETCPACK;
        const char *scope_key = etc ? "ETCPACK_SCOPE" : "LAYERPACK_SCOPE";
        const char *level_key = etc ? "ETCPACK_LEVEL" : "LAYERPACK_LEVEL";

        if (host_extension_scope) {
                OwnedStrv scopes;
                const char *s = strv_env_pairs_get(extension_release, scope_key);
                if (s) {
                        if (strv_split_full(scopes.put(), s, WHITESPACE, ExtractFlags(0)) < 0)
                                return -ENOMEM;
                } else {
                        // An extension that names no scope is meant for full systems and portable services.
                        scopes.reset(strv_new("system", "portable"));
                        if (!scopes)
                                return -ENOMEM;
                }
                if (!strv_contains(scopes.get(), host_extension_scope)) {
                        log_debug("Extension '%s' is not suitable for scope %s, ignoring.", name, host_extension_scope);
                        return 0;
                }
        }

        const char *arch = strv_env_pairs_get(extension_release, "ARCHITECTURE");
        if (!isempty(arch) && !streq(arch, "_any")) {
                const char *host_arch = architecture_to_string(uname_architecture());
                if (!streq_ptr(arch, host_arch)) {
                        log_debug("Extension '%s' is for architecture '%s', but deployed on top of '%s'.", name, arch,
                                  host_arch ?: "unknown");
                        return 0;
                }
        }

        const char *id = strv_env_pairs_get(extension_release, "ID");
        if (isempty(id)) {
                log_debug("Extension '%s' does not contain ID in release file but requested to match '%s' or be "
                          "'_any'",
                          name, host_os_release_id);
                return 0;
        }
        if (streq(id, "_any")) {
                log_debug("Extension '%s' matches '_any' OS.", name);
                return 1;
        }
        if (!streq(id, host_os_release_id)) {
                log_debug("Extension '%s' is for OS '%s', but deployed on top of '%s'.", name, id, host_os_release_id);
                return 0;
        }

        if (isempty(host_os_release_version_id) && isempty(host_api_level)) {
                log_debug("No version info on the host (rolling release?), but ID in %s matched.", name);
                return 1;
        }

        // An API level, where both sides have one, decides alone.
        const char *level = strv_env_pairs_get(extension_release, level_key);
        if (!isempty(host_api_level) && !isempty(level)) {
                if (!streq(level, host_api_level)) {
                        log_debug("Extension '%s' is for API level '%s', but running on API level '%s'", name, level,
                                  host_api_level);
                        return 0;
                }
        } else if (!isempty(host_os_release_version_id)) {
                const char *version_id = strv_env_pairs_get(extension_release, "VERSION_ID");
                if (isempty(version_id)) {
                        log_debug("Extension '%s' does not contain VERSION_ID in release file but requested to match "
                                  "'%s'",
                                  name, host_os_release_version_id);
                        return 0;
                }
                if (!streq(version_id, host_os_release_version_id)) {
                        log_debug("Extension '%s' is for OS '%s', but deployed on top of '%s'.", name, version_id,
                                  host_os_release_version_id);
                        return 0;
                }
        }

        log_debug("Version info of extension '%s' matches host.", name);
        return 1;
}

int parse_env_extension_hierarchies(char ***ret_hierarchies, const char *hierarchy_env) {
        assert_se(ret_hierarchies);
        assert_se(hierarchy_env);

        OwnedStrv l;
        int r = getenv_path_list(hierarchy_env, l.put());
        if (r == -ENXIO) {
                if (streq(hierarchy_env, "VEXMORA_LAYERPACK_HIERARCHIES"))
                        l.reset(strv_new("/usr", "/opt"));
                else if (streq(hierarchy_env, "VEXMORA_ETCPACK_HIERARCHIES"))
                        l.reset(strv_new("/etc"));
                else if (streq(hierarchy_env, "VEXMORA_LAYERPACK_AND_ETCPACK_HIERARCHIES"))
                        l.reset(strv_new("/usr", "/opt", "/etc"));
                else
                        return -ENXIO;
                if (!l)
                        return -ENOMEM;
        } else if (r < 0)
                return r;

        *ret_hierarchies = l.release();
        return 0;
}

int extension_has_forbidden_content(const char *root) {
        int r = chase("/usr/lib/os-release", root, CHASE_PREFIX_ROOT, nullptr, nullptr);
        if (r >= 0) {
                log_debug("Extension contains '/usr/lib/os-release', which is not allowed, refusing.");
                return 1;
        }
        if (r == -ENOENT)
                return 0;
        return log_debug_errno(r, "Failed to determine whether '/usr/lib/os-release' exists in the extension: %m");
}
