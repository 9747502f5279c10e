// The peer of a connection as a process reference, synchronous calls that log, one answer for a set of
// connections, and servers with the system's own GetInfo strings.
#include <errno.h>
#include <stdarg.h>

#include "alloc-util.h"
#include "build.h"
#include "errno-util.h"
#include "log.h"
#include "string-util.h"
#include "varlink-util.h"

// Adds convenience layers on top of the varlink library. The peer lookup prefers a pidfd and falls
// back to the process ID. The call helpers turn both transport failures and error replies into one
// logged negative errno, with the variadic one building its parameters and handing over to the
// plain one. The functions for sets send the same message to all connections through one loop, and
// servers are created with their info strings already set.
int varlink_get_peer_pidref(vx_varlink *v, PidRef *ret) {
        assert_return(v, -EINVAL);
        assert_return(ret, -EINVAL);

        int fd = vx_varlink_get_peer_pidfd(v);
        if (fd >= 0) {
                if (int r = pidref_set_pidfd(ret, fd); r < 0)
                        return r;
                // 1 tells the caller that the reference came from a pidfd; the fallback below
                // returns 0.
                return 1;
        }
        // -EINVAL and the errors for missing support lead on to the process ID; a different
        // failure is returned as it is.
        if (fd != -EINVAL && !ERRNO_IS_NOT_SUPPORTED(fd))
                return fd;

        pid_t pid;
        if (int r = vx_varlink_get_peer_pid(v, &pid); r < 0)
                return r;
        if (int r = pidref_set_pid(ret, pid); r < 0)
                return r;
        return 0;
}

int varlink_call_and_log(vx_varlink *v, const char *method, vx_json_variant *parameters,
                         vx_json_variant **ret_parameters) {
        assert_return(v, -EINVAL);
        assert_return(method, -EINVAL);

        vx_json_variant *reply = nullptr;
        const char *error_id = nullptr;
        // A result of 0 or more only means that a reply arrived. It may still be an error reply,
        // which shows in error_id.
        int r = vx_varlink_call(v, method, parameters, &reply, &error_id);
        if (r < 0)
                return log_error_errno(r, "Failed to issue %s() varlink call: %m", method);
        if (error_id)
                return log_error_errno(vx_varlink_error_to_errno(error_id, reply),
                                       "Failed to issue %s() varlink call: %s", method, error_id);
        // *ret_parameters is written only on success, so a caller must not read it after a
        // failure. A caller that needs no reply passes null.
        if (ret_parameters)
                *ret_parameters = reply;
        return 0;
}

int varlink_callb_and_log(vx_varlink *v, const char *method, vx_json_variant **ret_parameters, ...) {
        assert_return(v, -EINVAL);
        assert_return(method, -EINVAL);

        OwnedJsonVariant parameters;
        va_list ap;
        va_start(ap, ret_parameters);
        int r = vx_json_buildv(parameters.put(), ap);
        // va_end() has to run on the failure path as well, so it comes before r is checked.
        va_end(ap);
        if (r < 0)
                return log_error_errno(r, "Failed to build JSON message: %m");
        return varlink_call_and_log(v, method, parameters.get(), ret_parameters);
}

// Runs answer on every connection of s; the first failure, or 1.
template <class F>
static int for_each_connection(Set *s, F answer) {
        // A failing connection does not stop the loop, so the others still get their message. With
        // results 0, -EPIPE and -ENOMEM, -EPIPE is returned, because result is no longer positive
        // when the third comes in.
        int result = 1;
        for (auto v : set_items<vx_varlink *>(s)) {
                int r = answer(v);
                if (r < 0 && result > 0)
                        result = r;
        }
        return result;
}

int varlink_many_notifyb(Set *s, ...) {
        // An empty set returns 0 before the message is built, which a caller can tell from the 1
        // returned after sending.
        if (set_isempty(s))
                return 0;
        OwnedJsonVariant parameters;
        va_list ap;
        va_start(ap, s);
        int r = vx_json_buildv(parameters.put(), ap);
        va_end(ap);
        if (r < 0)
                return r;
        return for_each_connection(s, [&](vx_varlink *v) { return vx_varlink_notify(v, parameters.get()); });
}

int varlink_many_reply(Set *s, vx_json_variant *parameters) {
        if (set_isempty(s))
                return 0;
        return for_each_connection(s, [&](vx_varlink *v) { return vx_varlink_reply(v, parameters); });
}

int varlink_many_error(Set *s, const char *error_id, vx_json_variant *parameters) {
        if (set_isempty(s))
                return 0;
        return for_each_connection(s, [&](vx_varlink *v) { return vx_varlink_error(v, error_id, parameters); });
}

// The product string includes the name of the running program, so services built on this helper
// can be told apart: a program called "foo" reports "vexmora (foo)".
int varlink_set_info_vexmora(vx_varlink_server *s) {
        OwnedStr product{strjoin("vexmora (", program_invocation_short_name, ")")};
        if (!product)
                return -ENOMEM;
        return vx_varlink_server_set_info(s, "The vexmora Project", product.get(), PROJECT_VERSION_FULL, PROJECT_URL);
}

int varlink_server_new(vx_varlink_server **ret, vx_varlink_server_flags flags, void *userdata) {
        assert_return(ret, -EINVAL);

        OwnedVarlinkServer s;
        if (int r = vx_varlink_server_new(s.put(), flags); r < 0)
                return log_debug_errno(r, "Failed to allocate varlink server object: %m");
        if (int r = varlink_set_info_vexmora(s.get()); r < 0)
                return log_debug_errno(r, "Failed to configure varlink server object: %m");
        // *ret is set only after all the fallible steps, so it stays untouched on failure while s
        // still owns the server. TAKE_PTR then passes ownership to the caller.
        vx_varlink_server_set_userdata(s.get(), userdata);
        *ret = TAKE_PTR(s);
        return 0;
}
