// The kernel installation settings: kernel/install.conf with its drop-ins.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Reads kernel/install.conf below root (NULL: the host) from /etc/, /run/, /usr/local/lib/ and /usr/lib/, or
// install.conf of conf_root, with the drop-ins. Every output may be NULL (NULL where unset). Returns 1 when a
// file was parsed, 0 when there is none, or the error of listing, opening or parsing (nothing handed over).
int load_kernel_install_conf(const char *root, const char *conf_root, char **ret_machine_id, char **ret_boot_root,
                             char **ret_layout, char **ret_initrd_generator, char **ret_uki_generator);

#ifdef __cplusplus
}
#endif
