// Helpers of the system's PAM modules.
#include "pam-util.h"

#include <errno.h>
#include <security/pam_ext.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "alloc-util.h"
#include "log.h"
#include "memory-util.h"
#include "process-util.h"
#include "vx-bus-private.h"

static int pam_log_oom(pam_handle_t *handle) {
        pam_syslog(handle, LOG_ERR, "Out of memory.");
        return PAM_BUF_ERR;
}

int pam_syslog_errno(pam_handle_t *handle, int level, int error, const char *format, ...) {
        int saved = errno;
        errno = error < 0 ? -error : error;
        va_list ap;
        va_start(ap, format);
        pam_vsyslog(handle, level, format, ap);
        va_end(ap);
        errno = saved;
        return error == -ENOMEM ? PAM_BUF_ERR : PAM_SERVICE_ERR;
}

int pam_syslog_pam_error(pam_handle_t *handle, int level, int error, const char *format, ...) {
        static constexpr const char SUFFIX[] = "@PAMERR@";
        size_t n = strlen(format), sl = strlen(SUFFIX);

        va_list ap;
        va_start(ap, format);
        if (n >= sl && strcmp(format + n - sl, SUFFIX) == 0) {
                // PAM's text becomes part of the format, so one that could be read as a conversion is
                // not used.
                const char *text = pam_strerror(handle, error);
                if (!text || strchr(text, '%'))
                        text = "n/a";
                OwnedStr fmt;
                if (asprintf(fmt.put(), "%.*s%s", static_cast<int>(n - sl), format, text) < 0)
                        pam_vsyslog(handle, level, format, ap);
                else
                        pam_vsyslog(handle, level, fmt.get(), ap);
        } else
                pam_vsyslog(handle, level, format, ap);
        va_end(ap);
        return error;
}

void pam_log_setup(void) {
        log_set_open_when_needed(true);
        log_set_target(LOG_TARGET_SYSLOG);
}

int pam_get_item_many_internal(pam_handle_t *handle, ...) {
        va_list ap;
        va_start(ap, handle);
        int r = PAM_SUCCESS;
        for (;;) {
                int type = va_arg(ap, int);
                if (type <= 0)
                        break;
                const void **value = va_arg(ap, const void **);
                assert_se(value);
                r = pam_get_item(handle, type, value);
                if (r == PAM_BAD_ITEM)
                        r = PAM_SUCCESS;
                if (r != PAM_SUCCESS)
                        break;
        }
        va_end(ap);
        return r;
}

namespace {
// The conversation's answer: the text erased, the array freed.
struct ResponseGuard {
        struct pam_response *response = nullptr;
        ~ResponseGuard() {
                if (!response)
                        return;
                erase_and_free(response->resp);
                free(response);
        }
};
} // namespace

int pam_prompt_graceful(pam_handle_t *handle, int style, char **ret_response, const char *fmt, ...) {
        OwnedStr text;
        va_list ap;
        va_start(ap, fmt);
        int k = vasprintf(text.put(), fmt, ap);
        va_end(ap);
        if (k < 0)
                return pam_log_oom(handle);

        const void *item = nullptr;
        int r = pam_get_item(handle, PAM_CONV, &item);
        if (r != PAM_SUCCESS && r != PAM_BAD_ITEM)
                return pam_syslog_pam_error(handle, LOG_DEBUG, r,
                                            "Failed to get conversation function structure: @PAMERR@");
        const struct pam_conv *conv = static_cast<const struct pam_conv *>(item);
        if (!conv || !conv->conv) {
                pam_syslog(handle, LOG_DEBUG, "No conversation function.");
                return PAM_SYSTEM_ERR;
        }

        struct pam_message message = {.msg_style = style, .msg = text.get()};
        const struct pam_message *messages[] = {&message};
        ResponseGuard answer;
        r = conv->conv(1, messages, &answer.response, conv->appdata_ptr);
        if (r != PAM_SUCCESS)
                return pam_syslog_pam_error(handle, LOG_DEBUG, r, "Conversation function failed: @PAMERR@");

        if (ret_response)
                *ret_response = answer.response ? TAKE_PTR(answer.response->resp) : nullptr;
        return PAM_SUCCESS;
}

static char *bus_cache_id(const char *module_name) {
        char *id;
        if (asprintf(&id, "system-bus-%s-%i", module_name, static_cast<int>(getpid_cached())) < 0)
                return nullptr;
        return id;
}

static PamBusData *pam_bus_data_free(PamBusData *d) {
        if (!d)
                return nullptr;
        vx_bus_flush_close_unref(d->bus);
        free(d->cache_id);
        free(d);
        return nullptr;
}
using OwnedPamBusData = Owned<PamBusData, pam_bus_data_free>;

void pam_bus_data_destroy(pam_handle_t *handle, void *data, int error_status) {
        PamBusData *d = static_cast<PamBusData *>(data);
        if (!d)
                return;
        // A child forked during the session ends with PAM_DATA_SILENT; the connection is its parent's.
        if ((error_status & PAM_DATA_SILENT) && d->bus && bus_origin_changed(d->bus))
                pam_syslog(handle, LOG_DEBUG,
                           "Warning: cannot close vx-bus connection (%s) after fork when it was opened before the "
                           "fork.",
                           d->cache_id);
        pam_bus_data_free(d);
}

void pam_cleanup_free(pam_handle_t *, void *data, int) {
        free(data);
}

static int get_bus_data(pam_handle_t *handle, const char *key, PamBusData **ret) {
        const void *data = nullptr;
        int r = pam_get_data(handle, key, &data);
        if (r == PAM_NO_MODULE_DATA)
                data = nullptr;
        else if (r != PAM_SUCCESS)
                return pam_syslog_pam_error(handle, LOG_ERR, r, "Failed to get bus connection: @PAMERR@");
        // A released entry stays in PAM's list with no data.
        *ret = static_cast<PamBusData *>(const_cast<void *>(data));
        return PAM_SUCCESS;
}

int pam_get_bus_data(pam_handle_t *handle, const char *module_name, PamBusData **ret) {
        OwnedStr key{bus_cache_id(module_name)};
        if (!key)
                return pam_log_oom(handle);
        return get_bus_data(handle, key.get(), ret);
}

int pam_acquire_bus_connection(pam_handle_t *handle, const char *module_name, bool debug, vx_bus **ret_bus,
                               PamBusData **ret_data) {
        OwnedStr key{bus_cache_id(module_name)};
        if (!key)
                return pam_log_oom(handle);

        PamBusData *d = nullptr;
        int r = get_bus_data(handle, key.get(), &d);
        if (r != PAM_SUCCESS)
                return r;

        if (!d) {
                OwnedPamBusData fresh{static_cast<PamBusData *>(calloc(1, sizeof(PamBusData)))};
                if (!fresh)
                        return pam_log_oom(handle);
                fresh->pam_handle = handle;
                fresh->cache_id = key.release();

                int k = vx_bus_open_system(&fresh->bus);
                if (k < 0)
                        return pam_syslog_errno(handle, LOG_ERR, k, "Failed to connect to system bus: %m");

                r = pam_set_data(handle, fresh->cache_id, fresh.get(), pam_bus_data_destroy);
                if (r != PAM_SUCCESS)
                        return pam_syslog_pam_error(handle, LOG_ERR, r, "Failed to set PAM bus data: @PAMERR@");
                d = fresh.release();
                if (debug)
                        pam_syslog(handle, LOG_DEBUG, "New vx-bus connection (%s) opened.", d->cache_id);
        }

        *ret_bus = vx_bus_ref(d->bus);
        if (ret_data)
                *ret_data = d;
        return PAM_SUCCESS;
}

int pam_release_bus_connection(pam_handle_t *handle, const char *module_name) {
        OwnedStr key{bus_cache_id(module_name)};
        if (!key)
                return pam_log_oom(handle);
        int r = pam_set_data(handle, key.get(), nullptr, nullptr);
        if (r != PAM_SUCCESS)
                return pam_syslog_pam_error(handle, LOG_ERR, r, "Failed to release PAM user record data: @PAMERR@");
        return PAM_SUCCESS;
}

void pam_bus_data_disconnectp(PamBusData **data) {
        PamBusData *d = *data;
        if (!d)
                return;
        // PAM frees the entry (and its key) while it replaces it; the handle is read first.
        pam_handle_t *handle = d->pam_handle;
        int r = pam_set_data(handle, d->cache_id, nullptr, nullptr);
        if (r != PAM_SUCCESS)
                pam_syslog_pam_error(handle, LOG_ERR, r, "Failed to release PAM user record data, ignoring: @PAMERR@");
        *data = nullptr;
}
