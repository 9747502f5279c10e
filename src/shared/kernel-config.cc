// The kernel installation settings: kernel/install.conf with its drop-ins.
#include "kernel-config.h"

#include <errno.h>
#include <stdlib.h>

#include <utility>

#include "alloc-util.h"
#include "conf-parser.h"
#include "hashmap.h"
#include "log.h"
#include "path-util.h"

int load_kernel_install_conf(const char *root, const char *conf_root, char **ret_machine_id, char **ret_boot_root,
                             char **ret_layout, char **ret_initrd_generator, char **ret_uki_generator) {
        OwnedStr machine_id, boot_root, layout, initrd_generator, uki_generator;
        const ConfigTableItem items[] = {
                {nullptr, "MACHINE_ID", config_parse_string, 0, inout(machine_id)},
                {nullptr, "BOOT_ROOT", config_parse_string, 0, inout(boot_root)},
                {nullptr, "layout", config_parse_string, 0, inout(layout)},
                {nullptr, "initrd_generator", config_parse_string, 0, inout(initrd_generator)},
                {nullptr, "uki_generator", config_parse_string, 0, inout(uki_generator)},
                {},
        };

        OwnedHashmap stats;
        int r;
        if (conf_root) {
                OwnedStr conf{path_join(conf_root, "install.conf")};
                if (!conf)
                        return log_oom();
                const char *files[] = {conf.get(), nullptr};
                const char *dirs[] = {conf_root, nullptr};
                r = config_parse_many(files, dirs, "install.conf.d", nullptr, nullptr, config_item_table_lookup, items,
                                      CONFIG_PARSE_WARN, nullptr, stats.put(), nullptr);
        } else
                r = config_parse_standard_file_with_dropins_full(root, "kernel/install.conf", nullptr,
                                                                 config_item_table_lookup, items, CONFIG_PARSE_WARN,
                                                                 nullptr, stats.put(), nullptr);
        if (r < 0 && r != -ENOENT)
                return r;

        for (auto [ret, value] : {std::pair{ret_machine_id, &machine_id}, std::pair{ret_boot_root, &boot_root},
                                  std::pair{ret_layout, &layout}, std::pair{ret_initrd_generator, &initrd_generator},
                                  std::pair{ret_uki_generator, &uki_generator}})
                if (ret)
                        *ret = value->release();
        return r >= 0 && hashmap_size(stats.get()) > 0;
}
