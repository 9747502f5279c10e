// What the system's PAM modules share: logging to PAM's syslog, fetching items, prompting through the
// conversation and one cached system bus connection per module and process.
#pragma once

#include <security/pam_modules.h>
#include <stdbool.h>

#include "macro.h"
#include "vexmora/vx-bus.h"

#ifdef __cplusplus
extern "C" {
#endif

// A module's cached system bus connection, stored as PAM data under cache_id.
typedef struct PamBusData {
        vx_bus *bus; // one reference
        pam_handle_t *pam_handle;
        char *cache_id; // "system-bus-<module>-<pid>"
} PamBusData;

// Logs format at level with errno set to -error (or error) for "%m". PAM_BUF_ERR for -ENOMEM, else
// PAM_SERVICE_ERR.
int pam_syslog_errno(pam_handle_t *handle, int level, int error, const char *format, ...) _printf_(4, 5);
// Logs format at level, a trailing "@PAMERR@" replaced by PAM's text for error ("n/a" when that text
// holds a "%"). Returns error.
int pam_syslog_pam_error(pam_handle_t *handle, int level, int error, const char *format, ...) _printf_(4, 5);

// Sends the library's own logging to syslog, opened for each message.
void pam_log_setup(void);

// Pairs of item type and place for the item, ended by a type of 0 or below. An item PAM does not know
// leaves its place as it was; another failure is returned at once.
int pam_get_item_many_internal(pam_handle_t *handle, ...);

// Asks through the conversation with one message of style. The response (NULL when none) goes to
// *ret_response for the caller to free, or is erased. PAM_SYSTEM_ERR without a conversation, the
// conversation's own error, or PAM_BUF_ERR.
int pam_prompt_graceful(pam_handle_t *handle, int style, char **ret_response, const char *fmt, ...) _printf_(4, 5);

// A new reference to the module's cached system bus connection of this process, opened first when
// there is none; ret_data (optional) is the cache entry, still owned by PAM.
int pam_acquire_bus_connection(pam_handle_t *handle, const char *module_name, bool debug, vx_bus **ret_bus,
                               PamBusData **ret_data);
// The cache entry or NULL.
int pam_get_bus_data(pam_handle_t *handle, const char *module_name, PamBusData **ret);
// Drops the cache entry, closing its connection.
int pam_release_bus_connection(pam_handle_t *handle, const char *module_name);
// Scope clean-up: drops *data from its handle's cache, failures ignored.
void pam_bus_data_disconnectp(PamBusData **data);

// PAM clean-up callbacks: the cache entry (its connection flushed and closed in the process that
// opened it), and plain malloc'd data.
void pam_bus_data_destroy(pam_handle_t *handle, void *data, int error_status);
void pam_cleanup_free(pam_handle_t *handle, void *data, int error_status);

#ifdef __cplusplus
}
#endif
