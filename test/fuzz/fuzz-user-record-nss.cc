// Fuzz target for the conversion of account database entries: the input is read as passwd, shadow,
// group and gshadow lines by the C library's own parsers, and every entry is converted.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "log.h"
#include "user-record-nss.h"

namespace {

FILE *open_input(const uint8_t *data, size_t size) {
        return fmemopen(const_cast<uint8_t *>(data), size, "r");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
        if (size == 0 || size > 16384)
                return 0;
        log_set_max_level(LOG_CRIT);

        if (FILE *f = open_input(data, size)) {
                while (struct passwd *pw = fgetpwent(f)) {
                        // With a shadow entry of the same name, the time fields taken from the uid.
                        struct spwd sp = {};
                        sp.sp_namp = pw->pw_name;
                        sp.sp_pwdp = pw->pw_passwd;
                        sp.sp_expire = sp.sp_lstchg = static_cast<long>(pw->pw_uid) - 2;
                        sp.sp_min = sp.sp_max = sp.sp_warn = sp.sp_inact = static_cast<long>(pw->pw_gid) - 1;
                        (void) nss_passwd_to_user_record(pw, nullptr, nullptr);
                        (void) nss_passwd_to_user_record(pw, &sp, nullptr);
                }
                fclose(f);
        }
        if (FILE *f = open_input(data, size)) {
                while (struct spwd *sp = fgetspent(f)) {
                        struct passwd pw = {};
                        pw.pw_name = sp->sp_namp;
                        (void) nss_passwd_to_user_record(&pw, sp, nullptr);
                }
                fclose(f);
        }
        if (FILE *f = open_input(data, size)) {
                while (struct group *gr = fgetgrent(f)) {
                        struct sgrp sg = {};
                        sg.sg_namp = gr->gr_name;
                        sg.sg_passwd = gr->gr_passwd;
                        sg.sg_mem = gr->gr_mem;
                        sg.sg_adm = gr->gr_mem;
                        (void) nss_group_to_group_record(gr, nullptr, nullptr);
                        (void) nss_group_to_group_record(gr, &sg, nullptr);
                }
                fclose(f);
        }
        if (FILE *f = open_input(data, size)) {
                while (struct sgrp *sg = fgetsgent(f)) {
                        struct group gr = {};
                        gr.gr_name = sg->sg_namp;
                        (void) nss_group_to_group_record(&gr, sg, nullptr);
                }
                fclose(f);
        }
        return 0;
}
