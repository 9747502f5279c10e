// Change lists of the installation operations and their printers.
#include "install-change.h"

#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "bus-common-errors.h"
#include "glyph-util.h"
#include "log.h"
#include "path-util.h"
#include "string-table.h"
#include "string-util.h"

int install_changes_add(InstallChange **changes, size_t *n_changes, int type, const char *path, const char *source) {
        assert_se(!changes == !n_changes);
        assert_se(INSTALL_CHANGE_TYPE_VALID(type));
        assert_se(path);

        if (!changes)
                return type;

        OwnedStr p{strdup(path)}, s;
        if (!p)
                return -ENOMEM;
        if (source) {
                s.reset(strdup(source));
                if (!s)
                        return -ENOMEM;
        }
        if (!GREEDY_REALLOC(changes, *n_changes + 1))
                return -ENOMEM;

        path_simplify_full(p.get(), PathSimplifyFlags(0));
        if (s)
                path_simplify_full(s.get(), PathSimplifyFlags(0));
        (*changes)[(*n_changes)++] = {type, p.release(), s.release()};
        return type;
}

void install_changes_free(InstallChange *changes, size_t n_changes) {
        assert_se(changes || n_changes == 0);

        for (size_t i = 0; i < n_changes; i++) {
                free(changes[i].path);
                free(changes[i].source);
        }
        free(changes);
}

static const char *const install_change_type_table[_INSTALL_CHANGE_TYPE_MAX] = {
        "symlink",
        "unlink",
        "masked",
        "masked by generator",
        "dangling",
        "destination not present",
        "auxiliary unit failed",
};

DEFINE_STRING_TABLE_LOOKUP(install_change_type, InstallChangeType, install_change_type_table)

int install_change_dump_error(const InstallChange *change, char **ret_errmsg, const char **ret_bus_error) {
        assert_se(change);
        assert_se(change->path);
        assert_se(change->type < 0);
        assert_se(ret_errmsg);

        const char *bus_error = BUS_ERROR_BAD_UNIT_SETTING;
        char *m = nullptr;
        switch (change->type) {
        case -EEXIST:
                m = change->source
                            ? strjoin("File '", change->path, "' already exists and is a symlink to ", change->source)
                            : strjoin("File '", change->path, "' already exists");
                bus_error = BUS_ERROR_UNIT_EXISTS;
                break;
        case -ERFKILL:
                m = strjoin("Unit ", change->path, " is masked");
                bus_error = BUS_ERROR_UNIT_MASKED;
                break;
        case -EADDRNOTAVAIL:
                m = strjoin("Unit ", change->path, " is transient or generated");
                bus_error = BUS_ERROR_UNIT_GENERATED;
                break;
        case -ETXTBSY:
                m = strjoin("File '", change->path, "' is under the vexmora unit hierarchy already");
                bus_error = BUS_ERROR_UNIT_BAD_PATH;
                break;
        case -EBADSLT:
                m = strjoin("Invalid specifier in unit ", change->path);
                break;
        case -EIDRM:
                m = strjoin("Refusing to operate on template unit ", strempty(change->source),
                            " when destination unit ", change->path, " is a non-template unit");
                break;
        case -EUCLEAN:
                m = strjoin("Invalid unit name ", change->path);
                break;
        case -ELOOP:
                m = strjoin("Refusing to operate on linked unit file ", change->path);
                bus_error = BUS_ERROR_UNIT_LINKED;
                break;
        case -EXDEV:
                m = change->source ? strjoin("Cannot alias ", change->source, " as ", change->path)
                                   : strjoin("Invalid unit reference ", change->path);
                break;
        case -ENOENT:
                m = strjoin("Unit ", change->path, " does not exist");
                bus_error = BUS_ERROR_NO_SUCH_UNIT;
                break;
        case -ENOLINK:
                m = strjoin("Unit ", change->path, " is an unresolvable alias");
                bus_error = BUS_ERROR_NO_SUCH_UNIT;
                break;
        case -EUNATCH:
                m = strjoin("Cannot resolve specifiers in unit ", change->path);
                break;
        default:
                return change->type;
        }
        if (!m)
                return -ENOMEM;

        *ret_errmsg = m;
        if (ret_bus_error)
                *ret_bus_error = bus_error;
        return 0;
}

void install_changes_dump(int error, const char *verb, const InstallChange *changes, size_t n_changes, bool quiet) {
        assert_se(verb || error >= 0);

        bool error_logged = false;
        for (size_t i = 0; i < n_changes; i++) {
                const InstallChange &c = changes[i];
                if (c.type < 0) {
                        assert_se(verb);
                        OwnedStr m;
                        int r = install_change_dump_error(&c, m.put(), nullptr);
                        if (r == -ENOMEM) {
                                log_oom();
                                return;
                        }
                        if (r < 0)
                                log_error_errno(c.type, "Failed to %s unit %s: %m", verb, c.path);
                        else
                                log_error_errno(c.type, "Failed to %s unit: %s", verb, m.get());
                        error_logged = true;
                        continue;
                }
                if (quiet)
                        continue;

                switch (c.type) {
                case INSTALL_CHANGE_SYMLINK:
                        log_info("Created symlink '%s' %s '%s'.", c.path, special_glyph(SPECIAL_GLYPH_ARROW_RIGHT),
                                 strempty(c.source));
                        break;
                case INSTALL_CHANGE_UNLINK:
                        log_info("Removed '%s'.", c.path);
                        break;
                case INSTALL_CHANGE_IS_MASKED:
                        log_info("Unit %s is masked, ignoring.", c.path);
                        break;
                case INSTALL_CHANGE_IS_MASKED_GENERATOR:
                        log_info("Unit %s is masked via a generator and cannot be unmasked, skipping.", c.path);
                        break;
                case INSTALL_CHANGE_IS_DANGLING:
                        log_info("Unit %s is an alias to a non-existent unit, ignoring.", c.path);
                        break;
                case INSTALL_CHANGE_DESTINATION_NOT_PRESENT:
                        log_warning("Unit %s is added as a dependency to a non-existent unit %s.", strempty(c.source),
                                    c.path);
                        break;
                case INSTALL_CHANGE_AUXILIARY_FAILED:
                        log_warning("Failed to enable auxiliary unit %s, ignoring.", c.path);
                        break;
                default:
                        assert_not_reached();
                }
        }

        if (error < 0 && !error_logged)
                log_error_errno(error, "Failed to %s unit: %m.", verb);
}
