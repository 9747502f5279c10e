// What the unit-file methods of the manager share: the bodies of their families and the replies built from
// an installation operation's change list.
#pragma once

#include <stdbool.h>
#include <stddef.h>

#include "architecture.h"
#include "install-change.h"
#include "install-link.h"
#include "manager.h"
#include "vexmora/vx-bus.h"

extern "C" {

// The shape of the operations the enable and disable families run.
typedef int (*InstallOperation)(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                                InstallChange **changes, size_t *n_changes);

// Enable, EnableWithFlags, Reenable, Link, Preset and Mask: the file list, then the flags of
// EnableUnitFilesWithFlags (above 7: -EINVAL) or the booleans runtime and force, polkit, the operation.
// carries_install_info: the reply leads with the operation's result as a boolean.
int method_enable_unit_files_generic(vx_bus_message *message, Manager *m, InstallOperation operation,
                                     bool carries_install_info, vx_bus_error *error);
// The three Disable methods and Unmask: as the enable family, but flags may not hold force and the
// others take only runtime.
int method_disable_unit_files_generic(vx_bus_message *message, Manager *m, InstallOperation operation,
                                      bool carries_install_info, vx_bus_error *error);
// unit_file_preset() in full mode, in the shape of the others.
int unit_file_preset_without_mode(RuntimeScope scope, UnitFileFlags flags, const char *root_dir, char **names,
                                  InstallChange **changes, size_t *n_changes);
// Every unit file matching states and patterns (NULL: all) as (path, state) pairs.
int list_unit_files_by_patterns(vx_bus_message *message, Manager *m, vx_bus_error *error, char **states,
                                char **patterns);
// Replies with the changes that are not failures, the boolean first unless carries_install_info is -1;
// a list of failures alone becomes the error of the first. The list is freed in every case.
int reply_install_changes_and_free(vx_bus_message *message, int carries_install_info, InstallChange *changes,
                                   size_t n_changes, vx_bus_error *error);
// The first failed unit of the list as error (the errno alone, with "File %s: %m", where it has no name
// of its own), else result, or -EINVAL when that is not an error. The list is freed.
int install_error(vx_bus_error *error, int result, InstallChange *changes, size_t n_changes);

} // extern "C"
