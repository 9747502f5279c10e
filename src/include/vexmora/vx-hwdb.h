/* The hardware database: properties of devices looked up by their match strings (module aliases and
 * the like) in the compiled database file, which is mapped, never read into memory. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vx_hwdb vx_hwdb;

/* Opens the first database of "/etc/vexmora/hwdb/hwdb.bin", "/etc/hevo/hwdb.bin",
 * "/usr/lib/vexmora/hwdb/hwdb.bin" and "/usr/lib/hevo/hwdb.bin". Returns 0; -ENOENT when none exists;
 * -EIO for a file too short to hold the header; -EINVAL for a file that is not a database or whose
 * size differs from the one its header records; -ENOMEM; or the error of opening or mapping it. */
int vx_hwdb_new(vx_hwdb **ret);
/* The same for exactly the file at path (-EINVAL for NULL or ""). */
int vx_hwdb_new_from_path(const char *path, vx_hwdb **ret);

vx_hwdb *vx_hwdb_ref(vx_hwdb *hwdb);
/* Releases a reference; the last one unmaps and closes the database. Returns NULL. */
vx_hwdb *vx_hwdb_unref(vx_hwdb *hwdb);

/* Looks modalias up and returns the value of the property key through ret (pointing into the database,
 * valid while hwdb lives). Returns 0, -ENOENT when the matching entries do not set key, -EBADMSG for a
 * damaged database, -ENOMEM, or -EINVAL for a NULL argument. */
int vx_hwdb_get(vx_hwdb *hwdb, const char *modalias, const char *key, const char **ret);
/* Looks modalias up and starts vx_hwdb_enumerate() at the first property. Returns 0 or the errors of
 * vx_hwdb_get() but -ENOENT. */
int vx_hwdb_seek(vx_hwdb *hwdb, const char *modalias);
/* The next property of the last vx_hwdb_seek(): 1 with its name and value (valid while hwdb lives), 0
 * after the last one, -EAGAIN when a lookup since that seek replaced the properties, -EINVAL for a NULL
 * argument. */
int vx_hwdb_enumerate(vx_hwdb *hwdb, const char **key, const char **value);

#ifdef __cplusplus
}

#if __has_include("owned.h")
#include "owned.h"
using OwnedHwdb = Owned<vx_hwdb, vx_hwdb_unref>;
#endif
#endif
