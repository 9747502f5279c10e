// libarchive, opened at run time.
#include "libarchive-util.h"

#include <syslog.h>

#include "dlopen-util.h"

decltype(&archive_entry_free) sym_archive_entry_free;
decltype(&archive_entry_new) sym_archive_entry_new;
decltype(&archive_entry_set_ctime) sym_archive_entry_set_ctime;
decltype(&archive_entry_set_filetype) sym_archive_entry_set_filetype;
decltype(&archive_entry_set_gid) sym_archive_entry_set_gid;
decltype(&archive_entry_set_mtime) sym_archive_entry_set_mtime;
decltype(&archive_entry_set_pathname) sym_archive_entry_set_pathname;
decltype(&archive_entry_set_perm) sym_archive_entry_set_perm;
decltype(&archive_entry_set_rdevmajor) sym_archive_entry_set_rdevmajor;
decltype(&archive_entry_set_rdevminor) sym_archive_entry_set_rdevminor;
decltype(&archive_entry_set_size) sym_archive_entry_set_size;
decltype(&archive_entry_set_symlink) sym_archive_entry_set_symlink;
decltype(&archive_entry_set_uid) sym_archive_entry_set_uid;
decltype(&archive_error_string) sym_archive_error_string;
decltype(&archive_write_close) sym_archive_write_close;
decltype(&archive_write_data) sym_archive_write_data;
decltype(&archive_write_free) sym_archive_write_free;
decltype(&archive_write_header) sym_archive_write_header;
decltype(&archive_write_new) sym_archive_write_new;
decltype(&archive_write_open_FILE) sym_archive_write_open_FILE;
decltype(&archive_write_open_fd) sym_archive_write_open_fd;
decltype(&archive_write_set_format_filter_by_ext) sym_archive_write_set_format_filter_by_ext;
decltype(&archive_write_set_format_gnutar) sym_archive_write_set_format_gnutar;

namespace {
void *libarchive_dl = nullptr;
}

int dlopen_libarchive(void) {
        return dlopen_many_sym_or_warn_sentinel(
                &libarchive_dl, "libarchive.so.13", LOG_DEBUG, DLSYM_ARG(archive_entry_free),
                DLSYM_ARG(archive_entry_new), DLSYM_ARG(archive_entry_set_ctime), DLSYM_ARG(archive_entry_set_filetype),
                DLSYM_ARG(archive_entry_set_gid), DLSYM_ARG(archive_entry_set_mtime),
                DLSYM_ARG(archive_entry_set_pathname), DLSYM_ARG(archive_entry_set_perm),
                DLSYM_ARG(archive_entry_set_rdevmajor), DLSYM_ARG(archive_entry_set_rdevminor),
                DLSYM_ARG(archive_entry_set_size), DLSYM_ARG(archive_entry_set_symlink),
                DLSYM_ARG(archive_entry_set_uid), DLSYM_ARG(archive_error_string), DLSYM_ARG(archive_write_close),
                DLSYM_ARG(archive_write_data), DLSYM_ARG(archive_write_free), DLSYM_ARG(archive_write_header),
                DLSYM_ARG(archive_write_new), DLSYM_ARG(archive_write_open_FILE), DLSYM_ARG(archive_write_open_fd),
                DLSYM_ARG(archive_write_set_format_filter_by_ext), DLSYM_ARG(archive_write_set_format_gnutar),
                static_cast<void *>(nullptr));
}
