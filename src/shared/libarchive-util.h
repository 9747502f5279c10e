// libarchive, opened at run time: the functions that writing archives needs.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#ifdef __cplusplus
extern "C" {
#endif

extern decltype(&archive_entry_free) sym_archive_entry_free;
extern decltype(&archive_entry_new) sym_archive_entry_new;
extern decltype(&archive_entry_set_ctime) sym_archive_entry_set_ctime;
extern decltype(&archive_entry_set_filetype) sym_archive_entry_set_filetype;
extern decltype(&archive_entry_set_gid) sym_archive_entry_set_gid;
extern decltype(&archive_entry_set_mtime) sym_archive_entry_set_mtime;
extern decltype(&archive_entry_set_pathname) sym_archive_entry_set_pathname;
extern decltype(&archive_entry_set_perm) sym_archive_entry_set_perm;
extern decltype(&archive_entry_set_rdevmajor) sym_archive_entry_set_rdevmajor;
extern decltype(&archive_entry_set_rdevminor) sym_archive_entry_set_rdevminor;
extern decltype(&archive_entry_set_size) sym_archive_entry_set_size;
extern decltype(&archive_entry_set_symlink) sym_archive_entry_set_symlink;
extern decltype(&archive_entry_set_uid) sym_archive_entry_set_uid;
extern decltype(&archive_error_string) sym_archive_error_string;
extern decltype(&archive_write_close) sym_archive_write_close;
extern decltype(&archive_write_data) sym_archive_write_data;
extern decltype(&archive_write_free) sym_archive_write_free;
extern decltype(&archive_write_header) sym_archive_write_header;
extern decltype(&archive_write_new) sym_archive_write_new;
extern decltype(&archive_write_open_FILE) sym_archive_write_open_FILE;
extern decltype(&archive_write_open_fd) sym_archive_write_open_fd;
extern decltype(&archive_write_set_format_filter_by_ext) sym_archive_write_set_format_filter_by_ext;
extern decltype(&archive_write_set_format_gnutar) sym_archive_write_set_format_gnutar;

// Opens libarchive.so.13 once. Returns 1 when this call opened it, 0 when it was open already, -EOPNOTSUPP
// when it is not installed, -ELIBBAD when it lacks a function.
int dlopen_libarchive(void);

#ifdef __cplusplus
}
#endif
