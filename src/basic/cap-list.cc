// Capability names and the text forms of capability sets.
#include "cap-list.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <linux/capability.h>

#include "alloc-util.h"
#include "capability-util.h"
#include "extract-word.h"
#include "log.h"
#include "parse-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"

// The kernel's numbering, fixed here so that names do not depend on the headers we build against.
static constexpr const char *const capability_names[] = {
        "cap_chown",
        "cap_dac_override",
        "cap_dac_read_search",
        "cap_fowner",
        "cap_fsetid",
        "cap_kill",
        "cap_setgid",
        "cap_setuid",
        "cap_setpcap",
        "cap_linux_immutable",
        "cap_net_bind_service",
        "cap_net_broadcast",
        "cap_net_admin",
        "cap_net_raw",
        "cap_ipc_lock",
        "cap_ipc_owner",
        "cap_sys_module",
        "cap_sys_rawio",
        "cap_sys_chroot",
        "cap_sys_ptrace",
        "cap_sys_pacct",
        "cap_sys_admin",
        "cap_sys_boot",
        "cap_sys_nice",
        "cap_sys_resource",
        "cap_sys_time",
        "cap_sys_tty_config",
        "cap_mknod",
        "cap_lease",
        "cap_audit_write",
        "cap_audit_control",
        "cap_setfcap",
        "cap_mac_override",
        "cap_mac_admin",
        "cap_syslog",
        "cap_wake_alarm",
        "cap_block_suspend",
        "cap_audit_read",
        "cap_perfmon",
        "cap_bpf",
        "cap_checkpoint_restore",
};
static_assert(ELEMENTSOF(capability_names) == 41);
static_assert(CAP_SYS_ADMIN == 21 && CAP_AUDIT_READ == 37);

int capability_list_length(void) {
        return static_cast<int>(ELEMENTSOF(capability_names));
}

const char *capability_to_name(int cap) {
        return string_table_name(capability_names, cap);
}

const char *capability_to_string(int cap, char *buf) {
        if (static_cast<unsigned>(cap) > CAP_LIMIT)
                return nullptr;
        if (const char *name = capability_to_name(cap))
                return name;
        snprintf(buf, 8, "0x%x", static_cast<unsigned>(cap));
        return buf;
}

int capability_from_name(const char *name) {
        int i;
        if (safe_atoi(name, &i) >= 0)
                return i >= 0 && i <= CAP_LIMIT ? i : -EINVAL;

        size_t l = strlen(name);
        for (size_t c = 0; c < ELEMENTSOF(capability_names); c++)
                if (ascii_strcasecmp_nn(name, l, capability_names[c], strlen(capability_names[c])) == 0)
                        return static_cast<int>(c);
        return -EINVAL;
}

int capability_set_from_string(const char *s, uint64_t *ret) {
        uint64_t set = 0;
        bool all_known = true;

        for (const char *p = s;;) {
                OwnedStr word;
                int r = extract_first_word(&p, word.put(), nullptr, EXTRACT_UNQUOTE | EXTRACT_LENIENT);
                if (r < 0)
                        return r;
                if (r == 0)
                        break;

                int cap = capability_from_name(word.get());
                if (cap < 0) {
                        log_debug_errno(cap, "Failed to parse capability '%s', ignoring: %m", word.get());
                        all_known = false;
                        continue;
                }
                set |= UINT64_C(1) << cap;
        }

        if (ret)
                *ret = set;
        return all_known;
}

int capability_set_to_strv(uint64_t set, char ***ret) {
        OwnedStrv l;
        size_t n = 0;
        int last = cap_last_cap();

        for (int cap = 0; cap <= last; cap++) {
                if (!(set & (UINT64_C(1) << cap)))
                        continue;
                char buf[8];
                if (int r = strv_extend_with_size(inout(l), &n, capability_to_string(cap, buf)); r < 0)
                        return r;
        }

        *ret = TAKE_PTR(l);
        return 0;
}

int capability_set_to_string(uint64_t set, char **ret) {
        OwnedStrv l;
        if (int r = capability_set_to_strv(set, l.put()); r < 0)
                return r;

        char *s = strv_join(l.get(), " ");
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}

int capability_set_to_string_negative(uint64_t set, char **ret) {
        OwnedStr plain, complement;
        if (int r = capability_set_to_string(set, plain.put()); r < 0)
                return r;
        if (int r = capability_set_to_string(~set & all_capabilities(), complement.put()); r < 0)
                return r;

        if (strlen(complement.get()) + 1 >= strlen(plain.get())) {
                *ret = TAKE_PTR(plain);
                return 0;
        }

        char *s = strjoin("~", complement.get());
        if (!s)
                return -ENOMEM;
        *ret = s;
        return 0;
}
