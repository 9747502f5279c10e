// The varlink connection: its record, the wire format, the processing pass, blocking waits and closing.
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>

#include "alloc-util.h"
#include "errno-util.h"
#include "fd-util.h"
#include "glyph-util.h"
#include "io-util.h"
#include "log.h"
#include "memory-util.h"
#include "process-util.h"
#include "socket-util.h"
#include "string-table.h"
#include "string-util.h"
#include "strv.h"
#include "varlink-internal.h"

// Drives one end of a varlink connection as a state machine over NUL-terminated JSON messages that
// may carry file descriptors. Outgoing messages go to the output buffer or, when descriptors are
// involved, through a queue that feeds it; incoming bytes collect in the input buffer, become
// v->current and are dispatched according to v->state. vx_varlink_process does one such step per
// call and reports whether it did, while vx_varlink_wait sleeps until another step may be
// possible. Hangups and expired timeouts pass through pending states, so that the reply callback
// hears of them before vx_varlink_close releases descriptors and buffers.
static const char *const varlink_state_table[_VARLINK_STATE_MAX] = {
        [VARLINK_IDLE_CLIENT] = "idle-client",
        [VARLINK_AWAITING_REPLY] = "awaiting-reply",
        [VARLINK_AWAITING_REPLY_MORE] = "awaiting-reply-more",
        [VARLINK_CALLING] = "calling",
        [VARLINK_CALLED] = "called",
        [VARLINK_COLLECTING] = "collecting",
        [VARLINK_COLLECTING_REPLY] = "collecting-reply",
        [VARLINK_PROCESSING_REPLY] = "processing-reply",
        [VARLINK_IDLE_SERVER] = "idle-server",
        [VARLINK_PROCESSING_METHOD] = "processing-method",
        [VARLINK_PROCESSING_METHOD_MORE] = "processing-method-more",
        [VARLINK_PROCESSING_METHOD_ONEWAY] = "processing-method-oneway",
        [VARLINK_PROCESSED_METHOD] = "processed-method",
        [VARLINK_PENDING_METHOD] = "pending-method",
        [VARLINK_PENDING_METHOD_MORE] = "pending-method-more",
        [VARLINK_PENDING_DISCONNECT] = "pending-disconnect",
        [VARLINK_PENDING_TIMEOUT] = "pending-timeout",
        [VARLINK_PROCESSING_DISCONNECT] = "processing-disconnect",
        [VARLINK_PROCESSING_TIMEOUT] = "processing-timeout",
        [VARLINK_PROCESSING_FAILURE] = "processing-failure",
        [VARLINK_DISCONNECTED] = "disconnected",
};

const char *varlink_state_to_string(VarlinkState s) {
        return string_table_name(varlink_state_table, s);
}

// calloc leaves pointers null and counts zero, so just the fields that need another start value
// are set below. The caller receives the one reference and gives it back with vx_varlink_unref.
int varlink_new(vx_varlink **ret) {
        assert_return(ret, -EINVAL);

        auto v = static_cast<vx_varlink *>(calloc(1, sizeof(vx_varlink)));
        if (!v)
                return -ENOMEM;
        v->n_ref = 1;
        v->state = _VARLINK_STATE_INVALID;
        // Zero is a valid descriptor number, so unset descriptors need a negative value; otherwise
        // clearing a half set up record would close descriptor 0.
        v->input_fd = v->output_fd = v->peer_pidfd = -EBADF;
        v->ucred = (struct ucred){.pid = 0, .uid = static_cast<uid_t>(-1), .gid = static_cast<gid_t>(-1)};
        v->af = -1;
        v->timestamp = USEC_INFINITY;
        v->timeout = VARLINK_DEFAULT_TIMEOUT_USEC;
        *ret = v;
        return 0;
}

void varlink_set_state(vx_varlink *v, VarlinkState state) {
        if (v->state < 0)
                varlink_log(v, "Setting state %s", varlink_state_to_string(state));
        else
                varlink_log(v, "Changing state %s %s %s", varlink_state_to_string(v->state),
                            special_glyph(SPECIAL_GLYPH_ARROW_RIGHT), varlink_state_to_string(state));
        v->state = state;
}

// Gives parameters a uniform shape so that callbacks can count on an object: a missing or JSON
// null value becomes an empty object, an object stays as it is, and a string, number or array
// gives -EINVAL.
int varlink_sanitize_parameters(vx_json_variant **p) {
        if (!*p)
                return vx_json_variant_new_object(p, nullptr, 0);
        if (vx_json_variant_is_null(*p)) {
                vx_json_variant *empty = nullptr;
                // The new object is made before the old reference is dropped, so a failure leaves
                // *p valid and unchanged.
                if (int r = vx_json_variant_new_object(&empty, nullptr, 0); r < 0)
                        return r;
                vx_json_variant_unref(*p);
                *p = empty;
                return 0;
        }
        if (!vx_json_variant_is_object(*p))
                return -EINVAL;
        return 0;
}

// Closes the descriptors still counted in n_fds. Whoever takes them over must set n_fds to 0
// first, as varlink_format_queue does, or they would be closed twice.
static void varlink_json_queue_item_free(VarlinkJsonQueueItem *q) {
        if (!q)
                return;
        vx_json_variant_unref(q->data);
        close_many(q->fds, q->n_fds);
        free(q);
}

// On success the item owns the descriptors and its own reference to m. On failure nothing has been
// taken, so the caller still owns them.
static VarlinkJsonQueueItem *varlink_json_queue_item_new(vx_json_variant *m, const int fds[], size_t n_fds) {
        auto q = static_cast<VarlinkJsonQueueItem *>(
                calloc(1, offsetof(VarlinkJsonQueueItem, fds) + n_fds * sizeof(int)));
        if (!q)
                return nullptr;
        q->data = vx_json_variant_ref(m);
        q->n_fds = n_fds;
        memcpy_safe(q->fds, fds, n_fds * sizeof(int));
        return q;
}

// Ends the handling of one message. Descriptors received with it that are still listed in
// input_fds are closed, so code that wants to keep one has to take it out of the array first.
void varlink_clear_current(vx_varlink *v) {
        v->current = vx_json_variant_unref(v->current);
        v->current_collected = vx_json_variant_unref(v->current_collected);
        v->current_reply_flags = 0;
        v->current_method = nullptr;
        close_many(v->input_fds, v->n_input_fds);
        free(v->input_fds);
        v->input_fds = nullptr;
        v->n_input_fds = 0;
}

// Replies carry no method name, so this list, kept in the order of the calls, is how
// message_method tells which call a reply answers.
int varlink_push_pending_method(vx_varlink *v, const char *method) {
        return strv_extend_with_size(&v->pending_methods, nullptr, method);
}

void varlink_pop_pending_method(vx_varlink *v) {
        if (strv_isempty(v->pending_methods))
                return;
        free(v->pending_methods[0]);
        // The old length equals the number of pointers after the first, counting the terminating
        // NULL: for {a, b, c, NULL} it is 3, and b, c and NULL move down by one.
        memmove(v->pending_methods, v->pending_methods + 1, strv_length(v->pending_methods) * sizeof(char *));
}

// Releases what the connection holds but not the record itself. Fields are reset on the way,
// because this runs from vx_varlink_close and again from the last vx_varlink_unref.
static void varlink_clear(vx_varlink *v) {
        varlink_detach_event_sources(v);
        // Input and output may be the same descriptor. It is then closed once, through input_fd,
        // since a second close could hit an unrelated file opened under that number. The
        // comparison must come before input_fd is reset.
        if (v->output_fd != v->input_fd)
                v->output_fd = safe_close(v->output_fd);
        else
                v->output_fd = -EBADF;
        v->input_fd = safe_close(v->input_fd);
        varlink_clear_current(v);

        // The whole block is wiped, not just the current content, because older messages may have
        // lain before the index or past the present size.
        if (v->input_sensitive && v->input_buffer)
                explicit_bzero_safe(v->input_buffer, malloc_usable_size(v->input_buffer));
        free(v->input_buffer);
        v->input_buffer = nullptr;
        v->input_buffer_index = v->input_buffer_size = v->input_buffer_unscanned = 0;
        if (v->output_buffer_sensitive && v->output_buffer)
                explicit_bzero_safe(v->output_buffer, malloc_usable_size(v->output_buffer));
        free(v->output_buffer);
        v->output_buffer = nullptr;
        v->output_buffer_index = v->output_buffer_size = 0;
        v->output_buffer_sensitive = false;
        free(v->input_control_buffer);
        v->input_control_buffer = nullptr;
        v->input_control_buffer_size = 0;

        close_many(v->output_fds, v->n_output_fds);
        free(v->output_fds);
        v->output_fds = nullptr;
        v->n_output_fds = 0;
        close_many(v->pushed_fds, v->n_pushed_fds);
        free(v->pushed_fds);
        v->pushed_fds = nullptr;
        v->n_pushed_fds = 0;

        // Messages still queued are dropped unsent and their descriptors closed. Code that needs
        // them delivered has to call vx_varlink_flush first.
        while (VarlinkJsonQueueItem *q = v->output_queue) {
                v->output_queue = q->next;
                varlink_json_queue_item_free(q);
        }
        v->output_queue_tail = nullptr;
        v->pending_methods = strv_free(v->pending_methods);

        v->event = vx_event_unref(v->event);
        // exec_pid goes back to 0 so that a second call does not signal a pid that may belong to
        // another process by then.
        if (v->exec_pid > 0) {
                (void) sigterm_wait(v->exec_pid);
                v->exec_pid = 0;
        }
        v->peer_pidfd = safe_close(v->peer_pidfd);
}

vx_varlink *vx_varlink_ref(vx_varlink *v) {
        if (!v)
                return nullptr;
        assert_se(v->n_ref > 0);
        v->n_ref++;
        return v;
}

// Returns null in every case, so callers can write v = vx_varlink_unref(v) and keep no stale
// pointer.
vx_varlink *vx_varlink_unref(vx_varlink *v) {
        if (!v)
                return nullptr;
        assert_se(v->n_ref > 0);
        if (--v->n_ref > 0)
                return nullptr;
        // A connection must be detached from its server before the last reference goes;
        // vx_varlink_close does this through varlink_detach_server.
        assert_se(!v->server);
        varlink_clear(v);
        free(v->description);
        free(v);
        return nullptr;
}

// Returns 1 when it closed the connection and 0 when it was closed already. The record stays valid
// for those who hold references.
int vx_varlink_close(vx_varlink *v) {
        assert_return(v, -EINVAL);
        if (v->state == VARLINK_DISCONNECTED)
                return 0;

        // The state changes first, so a nested vx_varlink_close from a callback returns 0 at once
        // instead of tearing down the same record again.
        varlink_set_state(v, VARLINK_DISCONNECTED);
        // A callback run from here may drop the caller's last reference.
        vx_varlink_ref(v);
        varlink_detach_server(v);
        varlink_clear(v);
        vx_varlink_unref(v);
        return 1;
}

vx_varlink *vx_varlink_close_unref(vx_varlink *v) {
        if (!v)
                return nullptr;
        (void) vx_varlink_close(v);
        return vx_varlink_unref(v);
}

// Blocks until pending output is written or writing fails. The result of the flush is ignored, so
// the connection is closed either way.
vx_varlink *vx_varlink_flush_close_unref(vx_varlink *v) {
        if (!v)
                return nullptr;
        (void) vx_varlink_flush(v);
        return vx_varlink_close_unref(v);
}

// A closed connection counts as idle too, so code that waits for idleness also stops when the peer
// has gone away.
int vx_varlink_is_idle(vx_varlink *v) {
        assert_return(v, -EINVAL);
        return IN_SET(v->state, VARLINK_IDLE_CLIENT, VARLINK_IDLE_SERVER, VARLINK_DISCONNECTED);
}

// ---- Secrets in the debug log ----

// Members of the system's interfaces that carry secrets: the log shows them censored even when the
// sender did not mark them.
struct SecretMember {
        const char *method;
        // True when the secret is in the reply, false when it is in the call.
        bool in_reply;
        const char *path[3]; // below "parameters", ended by NULL
};

// A method has one row for each secret member, and format_for_log applies all the rows that match.
// A path can have two steps at most, since the array holds three pointers and the last must be
// NULL.
static const SecretMember secret_members[] = {
        {"io.vexmora.Credentials.Encrypt", false, {"text"}},
        {"io.vexmora.Credentials.Encrypt", false, {"data"}},
        {"io.vexmora.Credentials.Decrypt", true, {"data"}},
        {"io.vexmora.MountFileSystem.MountImage", false, {"password"}},
        {"io.vexmora.UserDatabase.GetUserRecord", true, {"record", "privileged"}},
        {"io.vexmora.UserDatabase.GetUserRecord", true, {"record", "secret"}},
        {"io.vexmora.UserDatabase.GetGroupRecord", true, {"record", "privileged"}},
        {"io.vexmora.UserDatabase.GetGroupRecord", true, {"record", "secret"}},
};

// Replaces the value at path inside the object *o by the censoring text. 1 when replaced.
static int censor_path(vx_json_variant **o, const char *const *path) {
        // Walks down recursively and rebuilds on the way back: for the path record, secret the
        // inner call replaces secret inside record, and the outer call then stores the changed
        // record in *o. A missing or null member gives 0 and leaves *o alone.
        vx_json_variant *child = vx_json_variant_by_key(*o, path[0]);
        if (!child || vx_json_variant_is_null(child))
                return 0;
        if (!path[1])
                return vx_json_variant_set_field_string(o, path[0], "<sensitive data>") < 0 ? -ENOMEM : 1;
        if (!vx_json_variant_is_object(child))
                return 0;
        // child is borrowed from *o, and the inner call may put another object in its place, so it
        // works on a reference of its own.
        OwnedJsonVariant c{vx_json_variant_ref(child)};
        int r = censor_path(inout(c), path + 1);
        if (r <= 0)
                return r;
        if (int q = vx_json_variant_set_field(o, path[0], c.get()); q < 0)
                return q;
        return 1;
}

// The method whose secrets m may hold: its own for a call, else the call it answers.
static const char *message_method(vx_varlink *v, vx_json_variant *m, bool received, bool *ret_reply) {
        if (const char *s = vx_json_variant_string(vx_json_variant_by_key(m, "method"))) {
                *ret_reply = false;
                return s;
        }
        *ret_reply = true;
        // An incoming reply answers the oldest pending call. This relies on varlink_parse_message
        // logging the reply before varlink_dispatch_reply removes the entry. An outgoing reply
        // answers the call in v->current.
        if (received)
                return v->pending_methods ? v->pending_methods[0] : nullptr;
        return v->current ? vx_json_variant_string(vx_json_variant_by_key(v->current, "method")) : nullptr;
}

static int format_for_log(vx_varlink *v, vx_json_variant *m, bool received, char **ret) {
        bool reply;
        const char *method = message_method(v, m, received, &reply);
        // Censoring works through separate references, copy and p, and the parameters are put back
        // into copy just when a value was replaced.
        OwnedJsonVariant copy{vx_json_variant_ref(m)};
        vx_json_variant *parameters = vx_json_variant_by_key(m, "parameters");

        if (method && vx_json_variant_is_object(parameters)) {
                OwnedJsonVariant p{vx_json_variant_ref(parameters)};
                bool changed = false;
                for (const SecretMember &s : secret_members) {
                        if (s.in_reply != reply || !streq(s.method, method))
                                continue;
                        // A failure here gives up the whole log line rather than printing the
                        // message with a secret still in it.
                        int r = censor_path(inout(p), s.path);
                        if (r < 0)
                                return r;
                        changed = changed || r > 0;
                }
                if (changed)
                        if (int r = vx_json_variant_set_field(inout(copy), "parameters", p.get()); r < 0)
                                return r;
        }
        // Besides the table's rows, the flag censors values marked as sensitive, such as those
        // varlink_parse_message marks when input_sensitive is set.
        ssize_t n = vx_json_variant_format(copy.get(), VX_JSON_FORMAT_CENSOR_SENSITIVE, ret);
        return n < 0 ? static_cast<int>(n) : 0;
}

static void log_message(vx_varlink *v, vx_json_variant *m, bool received) {
        OwnedSecret<char> text;
        if (int r = format_for_log(v, m, received, text.put()); r < 0) {
                varlink_log_errno(v, r, "Failed to format message for the log: %m");
                return;
        }
        if (received)
                varlink_log(v, "Received message: %s", text.get());
        else
                varlink_log(v, "Sending message: %s", text.get());
}

// ---- Output ----

static void free_text(char *text, bool sensitive) {
        if (sensitive)
                erase_and_free(text);
        else
                free(text);
}

// Serialises m and appends it to the output buffer. On success text has become the buffer or been
// copied and freed; on failure it is freed and the buffer keeps its former content.
static int varlink_format_json(vx_varlink *v, vx_json_variant *m) {
        char *text = nullptr;
        ssize_t n = vx_json_variant_format(m, 0, &text);
        if (n < 0)
                return static_cast<int>(n);
        bool sensitive = vx_json_variant_is_sensitive_recursive(m);
        assert_se(text[n] == 0);

        // The limit counts unsent bytes together with the new message and its NUL, so a peer that
        // does not read cannot make the buffer grow without end.
        if (v->output_buffer_size + n + 1 > VARLINK_BUFFER_MAX) {
                free_text(text, sensitive);
                return -ENOBUFS;
        }

        if (log_get_max_level() >= LOG_DEBUG)
                log_message(v, m, false);

        // The NUL that ends the text is sent as well, since it marks the end of a message on the
        // wire: {} has n = 2 and takes len = 3 bytes.
        size_t len = static_cast<size_t>(n) + 1;
        // With nothing left to send, text itself becomes the buffer and no copy is needed.
        if (v->output_buffer_size == 0) {
                if (v->output_buffer_sensitive && v->output_buffer)
                        explicit_bzero_safe(v->output_buffer, malloc_usable_size(v->output_buffer));
                free(v->output_buffer);
                v->output_buffer = text;
                v->output_buffer_index = 0;
        } else if (v->output_buffer_index == 0) {
                if (!greedy_realloc(reinterpret_cast<void **>(&v->output_buffer), v->output_buffer_size + len, 1)) {
                        free_text(text, sensitive);
                        return -ENOMEM;
                }
                memcpy(v->output_buffer + v->output_buffer_size, text, len);
                free_text(text, sensitive);
        } else {
                // Sent bytes lie at the front, so the rest moves to a new block without them. With
                // index 10, size 90 and len 20, the block has 110 bytes: the 90 unsent ones, then
                // the new message at offset 90.
                auto b = static_cast<char *>(malloc(v->output_buffer_size + len));
                if (!b) {
                        free_text(text, sensitive);
                        return -ENOMEM;
                }
                memcpy(b, v->output_buffer + v->output_buffer_index, v->output_buffer_size);
                memcpy(b + v->output_buffer_size, text, len);
                free_text(text, sensitive);
                if (v->output_buffer_sensitive)
                        explicit_bzero_safe(v->output_buffer, malloc_usable_size(v->output_buffer));
                free(v->output_buffer);
                v->output_buffer = b;
                v->output_buffer_index = 0;
        }
        v->output_buffer_size += len;
        // The flag is raised here but not lowered, because the buffer may still hold sensitive
        // bytes of an earlier message. varlink_write lowers it once the buffer is empty.
        if (sensitive)
                v->output_buffer_sensitive = true;
        return 0;
}

// Once a message waits in the queue, later ones must line up behind it even without descriptors,
// or they would overtake it.
int varlink_enqueue_json(vx_varlink *v, vx_json_variant *m) {
        if (v->n_pushed_fds == 0 && !v->output_queue)
                return varlink_format_json(v, m);

        VarlinkJsonQueueItem *q = varlink_json_queue_item_new(m, v->pushed_fds, v->n_pushed_fds);
        if (!q)
                return -ENOMEM;
        // The queue item owns the descriptors now. Without this reset they would also go out with
        // the next message and be closed twice; the array itself is kept for reuse.
        v->n_pushed_fds = 0;
        q->previous = v->output_queue_tail;
        if (v->output_queue_tail)
                v->output_queue_tail->next = q;
        else
                v->output_queue = q;
        v->output_queue_tail = q;
        return 0;
}

// Moves queued messages into the output buffer. A message with descriptors waits until the bytes of
// every earlier message are out: descriptors travel with the first byte of a write, so they must not
// ride along with a predecessor's bytes, or the peer gives them to that message.
static int varlink_format_queue(vx_varlink *v) {
        while (VarlinkJsonQueueItem *q = v->output_queue) {
                // output_fds holds the set of one message, so the next message has to wait until
                // that set has been sent.
                if (v->n_output_fds > 0)
                        break;
                if (q->n_fds > 0 && v->output_buffer_size > 0)
                        break;

                int *fds = nullptr;
                if (q->n_fds > 0) {
                        // Copied before formatting, so that a failure of either step leaves the
                        // queue item whole and the message can be tried again.
                        fds = static_cast<int *>(memdup(q->fds, q->n_fds * sizeof(int)));
                        if (!fds)
                                return -ENOMEM;
                }
                if (int r = varlink_format_json(v, q->data); r < 0) {
                        free(fds);
                        return r;
                }
                free(v->output_fds);
                v->output_fds = fds;
                v->n_output_fds = q->n_fds;
                // The descriptors now belong to output_fds. With the count at 0, freeing the item
                // below does not close them.
                q->n_fds = 0;

                v->output_queue = q->next;
                if (v->output_queue)
                        v->output_queue->previous = nullptr;
                else
                        v->output_queue_tail = nullptr;
                varlink_json_queue_item_free(q);
        }
        return 0;
}

// Returns 1 when bytes were written or the peer was found gone, 0 when there was nothing to do or
// the socket is full, and a negative errno otherwise. A message may need several calls to go out.
static int varlink_write(vx_varlink *v) {
        if (!varlink_state_is_alive(v->state) || v->connecting || v->write_disconnected)
                return 0;
        if (int r = varlink_format_queue(v); r < 0)
                return r;
        if (v->output_buffer_size == 0)
                return 0;

        const char *p = v->output_buffer + v->output_buffer_index;
        size_t size = v->output_buffer_size;
        ssize_t n;
        if (v->n_output_fds > 0) {
                struct iovec iov = {.iov_base = const_cast<char *>(p), .iov_len = size};
                size_t space = CMSG_SPACE(sizeof(int) * v->n_output_fds);
                Owned<void, free> control{calloc(1, space)};
                if (!control)
                        return -ENOMEM;
                struct msghdr mh = {};
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = control.get();
                mh.msg_controllen = space;
                // CMSG_FIRSTHDR reads msg_control and msg_controllen, so both have to be set
                // before it.
                struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
                c->cmsg_level = SOL_SOCKET;
                c->cmsg_type = SCM_RIGHTS;
                c->cmsg_len = CMSG_LEN(sizeof(int) * v->n_output_fds);
                memcpy(CMSG_DATA(c), v->output_fds, sizeof(int) * v->n_output_fds);
                // MSG_NOSIGNAL turns a closed peer into EPIPE, handled below, instead of a SIGPIPE
                // that ends the process by default.
                n = sendmsg(v->output_fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
                n = -1;
                if (!v->prefer_write) {
                        n = send(v->output_fd, p, size, MSG_DONTWAIT | MSG_NOSIGNAL);
                        // The descriptor is not a socket, for example a pipe. Remembering this
                        // lets later calls go straight to write.
                        if (n < 0 && errno == ENOTSOCK)
                                v->prefer_write = true;
                }
                if (v->prefer_write)
                        n = write(v->output_fd, p, size);
        }
        if (n < 0) {
                // The socket is full. Buffer and descriptors stay as they are for the next
                // attempt.
                if (errno == EAGAIN)
                        return 0;
                if (ERRNO_IS_DISCONNECT(errno)) {
                        // Not returned as an error: replies sent before the peer went away may
                        // still be readable, and varlink_test_disconnect decides when to give up.
                        v->write_disconnected = true;
                        return 1;
                }
                return -errno;
        }

        // Wipes just the n bytes that were sent, and must do so before the index moves past them.
        if (v->output_buffer_sensitive)
                explicit_bzero_safe(v->output_buffer + v->output_buffer_index, n);
        // After a partial write the rest stays in place: with 100 bytes waiting and 40 sent, the
        // size becomes 60 and the index moves on by 40.
        v->output_buffer_size -= n;
        if (v->output_buffer_size == 0) {
                v->output_buffer_index = 0;
                v->output_buffer_sensitive = false;
        } else
                v->output_buffer_index += n;

        // The descriptors went out with the first byte, so even after a partial write they must
        // not be sent again. The local copies are closed and the remaining bytes follow without
        // them.
        close_many(v->output_fds, v->n_output_fds);
        v->n_output_fds = 0;
        // Each successful write restarts the period that varlink_test_timeout measures.
        v->timestamp = now(CLOCK_MONOTONIC);
        return 1;
}

// ---- Input ----

static int varlink_read(vx_varlink *v) {
        // Reads nothing until v->current is finished and the buffered bytes have been scanned.
        // Descriptors land in the one input_fds array, so reading ahead could mix those of the
        // next message with the current ones.
        if (!IN_SET(v->state, VARLINK_AWAITING_REPLY, VARLINK_AWAITING_REPLY_MORE, VARLINK_CALLING, VARLINK_COLLECTING,
                    VARLINK_IDLE_SERVER) ||
            v->connecting || v->current || v->input_buffer_unscanned > 0 || v->read_disconnected)
                return 0;
        // The buffered bytes have been scanned without finding a NUL, so a single message exceeds
        // the limit.
        if (v->input_buffer_size >= VARLINK_BUFFER_MAX)
                return -ENOBUFS;

        size_t capacity = v->input_buffer ? malloc_usable_size(v->input_buffer) : 0;
        if (capacity <= v->input_buffer_index + v->input_buffer_size) {
                size_t add = std::min<size_t>(VARLINK_READ_SIZE, VARLINK_BUFFER_MAX - v->input_buffer_size);
                if (v->input_buffer_index == 0) {
                        if (!greedy_realloc(reinterpret_cast<void **>(&v->input_buffer), v->input_buffer_size + add, 1))
                                return -ENOMEM;
                } else {
                        // Parsed messages lie at the front, so the unparsed bytes move to the
                        // start of a new block and the old space is not carried along.
                        auto b = static_cast<char *>(malloc(v->input_buffer_size + add));
                        if (!b)
                                return -ENOMEM;
                        memcpy_safe(b, v->input_buffer + v->input_buffer_index, v->input_buffer_size);
                        if (v->input_sensitive)
                                explicit_bzero_safe(v->input_buffer, malloc_usable_size(v->input_buffer));
                        free(v->input_buffer);
                        v->input_buffer = b;
                        v->input_buffer_index = 0;
                }
                // The allocator may hand out more than was asked for, and the read below uses that
                // room too.
                capacity = malloc_usable_size(v->input_buffer);
        }

        char *p = v->input_buffer + v->input_buffer_index + v->input_buffer_size;
        size_t room = capacity - v->input_buffer_index - v->input_buffer_size;
        struct msghdr mh = {};
        struct iovec iov = {.iov_base = p, .iov_len = room};
        ssize_t n;
        if (v->allow_fd_passing_input) {
                if (!v->input_control_buffer) {
                        v->input_control_buffer_size = CMSG_SPACE(sizeof(int) * 16384);
                        v->input_control_buffer = malloc(v->input_control_buffer_size);
                        if (!v->input_control_buffer)
                                return -ENOMEM;
                }
                mh.msg_iov = &iov;
                mh.msg_iovlen = 1;
                mh.msg_control = v->input_control_buffer;
                mh.msg_controllen = v->input_control_buffer_size;
                n = recvmsg_safe(v->input_fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        } else {
                n = -1;
                if (!v->prefer_read) {
                        n = recv(v->input_fd, p, room, MSG_DONTWAIT);
                        if (n < 0 && errno == ENOTSOCK)
                                v->prefer_read = true;
                }
                if (v->prefer_read)
                        n = read(v->input_fd, p, room);
                // recvmsg_safe returns a negative errno, so the results of recv and read are
                // brought to the same form for the checks below.
                if (n < 0)
                        n = -errno;
        }
        if (n < 0) {
                if (IN_SET(n, -EAGAIN, -EINTR))
                        return 0;
                if (ERRNO_IS_DISCONNECT(n)) {
                        v->read_disconnected = true;
                        return 1;
                }
                return static_cast<int>(n);
        }

        struct cmsghdr *c = v->allow_fd_passing_input
                                    ? cmsg_find(&mh, SOL_SOCKET, SCM_RIGHTS, static_cast<socklen_t>(-1))
                                    : nullptr;
        int *fds = c ? reinterpret_cast<int *>(CMSG_DATA(c)) : nullptr;
        // The header's own length is taken off first: where CMSG_LEN(0) is 16, a cmsg_len of 28
        // leaves 12 bytes, which is 3 descriptors.
        size_t n_fds = c ? (c->cmsg_len - CMSG_LEN(0)) / sizeof(int) : 0;

        // Zero bytes mean that the peer has finished sending. Output may still be deliverable, so
        // just the read side is marked.
        if (n == 0) {
                close_many(fds, n_fds);
                v->read_disconnected = true;
                return 1;
        }
        // Until the memcpy below, nothing else knows of the received descriptors, so each error
        // path has to close them or they would leak.
        if (n_fds > 0) {
                // Descriptors belong to the message whose first byte they arrive with. Here part
                // of a message is already buffered, so they cannot be assigned to one.
                if (v->input_buffer_size != 0) {
                        close_many(fds, n_fds);
                        return -EPROTO;
                }
                if (v->n_input_fds + n_fds > INT_MAX) {
                        close_many(fds, n_fds);
                        return -EBADF;
                }
                if (!greedy_realloc(reinterpret_cast<void **>(&v->input_fds), v->n_input_fds + n_fds, sizeof(int))) {
                        close_many(fds, n_fds);
                        return -ENOMEM;
                }
                memcpy(v->input_fds + v->n_input_fds, fds, n_fds * sizeof(int));
                v->n_input_fds += n_fds;
        }

        v->input_buffer_size += n;
        v->input_buffer_unscanned += n;
        return 1;
}

// Turns the first complete message in the buffer into v->current and returns 1. Returns 0 when a
// message is still being handled or the closing NUL has not arrived.
static int varlink_parse_message(vx_varlink *v) {
        if (v->current || v->input_buffer_unscanned == 0)
                return 0;
        assert_se(v->input_buffer_unscanned <= v->input_buffer_size);

        char *begin = v->input_buffer + v->input_buffer_index;
        // Skips what an earlier call searched: if 100 bytes held no NUL and 50 more arrived, size
        // is 150, unscanned is 50 and the search starts at begin + 100.
        char *scan = begin + v->input_buffer_size - v->input_buffer_unscanned;
        auto e = static_cast<char *>(memchr(scan, 0, v->input_buffer_unscanned));
        if (!e) {
                // Zero lets varlink_read fetch more input; it refuses while unscanned bytes
                // remain.
                v->input_buffer_unscanned = 0;
                return 0;
        }
        size_t sz = e - begin + 1;

        int r = vx_json_parse(begin, 0, &v->current, nullptr, nullptr);
        // Wiped before the result is looked at, so the text of a message that fails to parse is
        // covered too.
        if (v->input_sensitive)
                explicit_bzero_safe(begin, sz);
        if (r < 0) {
                // After broken JSON the start of the next message cannot be relied on, so all
                // buffered input is dropped. The error makes vx_varlink_process give up the
                // connection.
                v->input_buffer_index = v->input_buffer_size = v->input_buffer_unscanned = 0;
                return varlink_log_errno(v, r, "Failed to parse JSON: %m");
        }

        // Must come before log_message, whose output is censored by this mark.
        if (v->input_sensitive)
                (void) vx_json_variant_sensitive(vx_json_variant_by_key(v->current, "parameters"));

        if (log_get_max_level() >= LOG_DEBUG)
                log_message(v, v->current, true);

        // sz includes the NUL. With 150 bytes buffered and sz = 120, 30 bytes remain and the index
        // moves on by 120.
        v->input_buffer_size -= sz;
        if (v->input_buffer_size == 0)
                v->input_buffer_index = 0;
        else
                v->input_buffer_index += sz;
        // The bytes after the NUL have not been searched yet and may hold another complete
        // message, which must be found without waiting for new input.
        v->input_buffer_unscanned = v->input_buffer_size;
        return 1;
}

// ---- Dispatching replies and local errors ----

void varlink_dispatch_local_error(vx_varlink *v, const char *error) {
        if (!v->reply_callback)
                return;
        // The LOCAL flag lets the callback tell an error raised on this side from one the peer
        // sent. There are no parameters to pass.
        int r = v->reply_callback(v, nullptr, error, VX_VARLINK_REPLY_ERROR | VX_VARLINK_REPLY_LOCAL, v->userdata);
        if (r < 0)
                varlink_log_errno(v, r, "Reply callback returned error, ignoring: %m");
}

// Ends the connection after a protocol violation. The callback runs before the close, while the
// connection still has its descriptors.
void varlink_fail(vx_varlink *v) {
        varlink_set_state(v, VARLINK_PROCESSING_FAILURE);
        varlink_dispatch_local_error(v, "io.vexmora.Protocol");
        vx_varlink_close(v);
}

// Checks the members of a reply; its parameters (a borrowed value or NULL), error name and flags.
static bool reply_is_valid(vx_varlink *v, vx_json_variant *m, vx_json_variant **ret_parameters, const char **ret_error,
                           vx_varlink_reply_flags *ret_flags) {
        if (!vx_json_variant_is_object(m))
                return false;

        vx_json_variant *parameters = nullptr;
        const char *error = nullptr;
        bool seen_parameters = false, seen_error = false, continues = false;
        size_t n = vx_json_variant_elements(m);
        // The elements of an object alternate between key and value, so with n = 4 the keys are at
        // 0 and 2.
        for (size_t i = 0; i < n; i += 2) {
                const char *k = vx_json_variant_string(vx_json_variant_by_index(m, i));
                vx_json_variant *e = vx_json_variant_by_index(m, i + 1);
                // A second parameters or error member, a wrong type or an unknown member makes the
                // whole reply invalid.
                if (k && streq(k, "parameters")) {
                        if (seen_parameters || !(vx_json_variant_is_object(e) || vx_json_variant_is_null(e)))
                                return false;
                        seen_parameters = true;
                        parameters = e;
                } else if (k && streq(k, "error")) {
                        if (seen_error || !vx_json_variant_is_string(e))
                                return false;
                        seen_error = true;
                        // Borrowed from m, so the string lasts as long as v->current holds the
                        // message. For this reason varlink_dispatch_reply clears the message after
                        // the callback, not before.
                        error = vx_json_variant_string(e);
                } else if (k && streq(k, "continues")) {
                        if (continues || !vx_json_variant_is_boolean(e))
                                return false;
                        continues = vx_json_variant_boolean(e);
                } else
                        return false;
        }

        // Checked after the loop because members may come in any order. An error ends the call, so
        // it cannot announce more replies, and further replies are accepted just in the two states
        // that expect several.
        if (continues && (error || !IN_SET(v->state, VARLINK_AWAITING_REPLY_MORE, VARLINK_COLLECTING)))
                return false;

        *ret_parameters = parameters;
        *ret_error = error;
        *ret_flags = (error ? VX_VARLINK_REPLY_ERROR : 0) | (continues ? VX_VARLINK_REPLY_CONTINUES : 0);
        return true;
}

// In the two awaiting states the reply goes to the callback here. When calling or collecting, it
// stays in v->current and the state change announces it to the code waiting there.
static int varlink_dispatch_reply(vx_varlink *v) {
        if (!varlink_state_awaits_reply(v->state) || !v->current)
                return 0;
        assert_se(v->n_pending > 0);

        vx_json_variant *parameters;
        const char *error;
        vx_varlink_reply_flags flags;
        if (!reply_is_valid(v, v->current, &parameters, &error, &flags)) {
                varlink_log(v, "Received invalid reply, refusing.");
                varlink_fail(v);
                return 1;
        }
        // Sanitising may replace the value, so it works on its own reference and not on the one
        // borrowed from v->current.
        OwnedJsonVariant p{vx_json_variant_ref(parameters)};
        if (int r = varlink_sanitize_parameters(inout(p)); r < 0) {
                varlink_fail(v);
                return 1;
        }
        v->current_reply_flags = flags;
        // More replies to the same call follow one with continues set, so the name stays at the
        // head of the list until the last of them.
        if (!(flags & VX_VARLINK_REPLY_CONTINUES))
                varlink_pop_pending_method(v);

        if (IN_SET(v->state, VARLINK_AWAITING_REPLY, VARLINK_AWAITING_REPLY_MORE)) {
                varlink_set_state(v, VARLINK_PROCESSING_REPLY);
                if (v->reply_callback) {
                        int r = v->reply_callback(v, p.get(), error, flags, v->userdata);
                        if (r < 0)
                                varlink_log_errno(v, r, "Reply callback returned error, ignoring: %m");
                }
                varlink_clear_current(v);
                // The callback may have closed the connection or changed its state in another way,
                // and that must not be overwritten.
                if (v->state == VARLINK_PROCESSING_REPLY) {
                        if (flags & VX_VARLINK_REPLY_CONTINUES)
                                varlink_set_state(v, VARLINK_AWAITING_REPLY_MORE);
                        else {
                                // With two calls pending, the first final reply leaves n_pending
                                // at 1 and the state returns to awaiting; the second brings it to
                                // 0 and the client is idle.
                                v->n_pending--;
                                varlink_set_state(v, v->n_pending > 0 ? VARLINK_AWAITING_REPLY : VARLINK_IDLE_CLIENT);
                        }
                }
        } else if (v->state == VARLINK_COLLECTING)
                varlink_set_state(v, VARLINK_COLLECTING_REPLY);
        else
                varlink_set_state(v, VARLINK_CALLED);
        return 1;
}

// ---- Disconnects and timeouts ----

static int varlink_test_disconnect(vx_varlink *v) {
        if (!varlink_state_is_alive(v->state) || v->connecting)
                return 0;
        // Output that can still be delivered goes first, even when the peer has stopped sending.
        if (v->output_buffer_size > 0 && !v->write_disconnected)
                return 0;

        // The cases in order: both directions are down; input is needed but will not come; the
        // peer of an idle client is gone, which may show as POLLHUP alone if nothing is written; a
        // method is pending, but the peer hung up and nothing more can go out. A closed read side
        // alone does not end a connection with a method pending, so its reply can still be sent.
        bool gone = (v->read_disconnected && v->write_disconnected) ||
                    (IN_SET(v->state, VARLINK_AWAITING_REPLY, VARLINK_AWAITING_REPLY_MORE, VARLINK_CALLING,
                            VARLINK_COLLECTING, VARLINK_IDLE_SERVER) &&
                     v->read_disconnected) ||
                    (v->state == VARLINK_IDLE_CLIENT && (v->write_disconnected || v->got_pollhup)) ||
                    (IN_SET(v->state, VARLINK_PENDING_METHOD, VARLINK_PENDING_METHOD_MORE) && v->got_pollhup &&
                     (v->output_buffer_size == 0 || v->write_disconnected));
        if (!gone)
                return 0;
        varlink_set_state(v, VARLINK_PENDING_DISCONNECT);
        return 1;
}

// If the callback closes the connection itself, the vx_varlink_close below finds it disconnected
// and returns at once.
static int varlink_dispatch_disconnect(vx_varlink *v) {
        if (v->state != VARLINK_PENDING_DISCONNECT)
                return 0;
        varlink_set_state(v, VARLINK_PROCESSING_DISCONNECT);
        varlink_dispatch_local_error(v, "io.vexmora.Disconnected");
        vx_varlink_close(v);
        return 1;
}

static int varlink_test_timeout(vx_varlink *v) {
        if (!varlink_state_awaits_reply(v->state) || v->timeout == USEC_INFINITY)
                return 0;
        // With timestamp at 10 s and a timeout of 5 s, nothing happens until the monotonic clock
        // reaches 15 s.
        if (now(CLOCK_MONOTONIC) < usec_add(v->timestamp, v->timeout))
                return 0;
        varlink_set_state(v, VARLINK_PENDING_TIMEOUT);
        return 1;
}

static int varlink_dispatch_timeout(vx_varlink *v) {
        if (v->state != VARLINK_PENDING_TIMEOUT)
                return 0;
        varlink_set_state(v, VARLINK_PROCESSING_TIMEOUT);
        varlink_dispatch_local_error(v, "io.vexmora.TimedOut");
        vx_varlink_close(v);
        return 1;
}

// ---- The processing pass ----

int vx_varlink_process(vx_varlink *v) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);

        // A callback run in this pass may drop the last outside reference; this one keeps v usable
        // until the return.
        OwnedVarlink hold{vx_varlink_ref(v)};

        // A step runs just when those before it returned 0, so a pass does one piece of work at
        // most. A positive result tells the caller to call again, 0 that it may wait.
        int r = varlink_write(v);
        if (r < 0)
                varlink_log_errno(v, r, "Write failed: %m");
        if (r == 0)
                r = varlink_dispatch_reply(v);
        if (r == 0) {
                r = varlink_dispatch_method(v);
                if (r < 0)
                        varlink_log_errno(v, r, "Method dispatch failed: %m");
        }
        // Parsing comes after dispatching, since it needs an empty v->current, and before reading,
        // since varlink_read refuses while unscanned bytes remain.
        if (r == 0) {
                r = varlink_parse_message(v);
                if (r < 0)
                        varlink_log_errno(v, r, "Message parsing failed: %m");
        }
        if (r == 0) {
                r = varlink_read(v);
                if (r < 0)
                        varlink_log_errno(v, r, "Read failed: %m");
        }
        if (r == 0)
                r = varlink_test_disconnect(v);
        if (r == 0)
                r = varlink_dispatch_disconnect(v);
        // The timeout is tested late, so a reply that has already arrived is handled before the
        // call can expire.
        if (r == 0)
                r = varlink_test_timeout(v);
        if (r == 0)
                r = varlink_dispatch_timeout(v);

        // Messages already buffered do not make the descriptor readable, so after progress the
        // deferred source has to bring on the next pass. With nothing left to do it is switched
        // off, or the event loop would spin.
        if (r >= 0 && v->defer_event_source) {
                int q = vx_event_source_set_enabled(v->defer_event_source, r > 0 ? VX_EVENT_ON : VX_EVENT_OFF);
                if (q < 0)
                        r = varlink_log_errno(v, q, "Failed to enable deferred event source: %m");
        }
        if (r < 0) {
                // An error on a live connection does not close it at once: the pending state lets
                // varlink_dispatch_disconnect inform the callback first.
                if (varlink_state_is_alive(v->state))
                        varlink_set_state(v, VARLINK_PENDING_DISCONNECT);
                else
                        vx_varlink_close(v);
        }
        return r;
}

void varlink_handle_revents(vx_varlink *v, uint32_t revents) {
        // While connecting, a wakeup concerns the connection attempt. POLLHUP ends the wait as
        // well, and a failed attempt then shows up in the next read or write.
        if (v->connecting) {
                if (revents & (POLLOUT | POLLHUP)) {
                        varlink_log(v, "Asynchronous connection completed.");
                        v->connecting = false;
                }
                return;
        }
        if (revents & POLLHUP) {
                varlink_log(v, "Got POLLHUP from socket.");
                v->got_pollhup = true;
        }
}

// ---- Polling and blocking ----

int vx_varlink_get_events(vx_varlink *v) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);

        if (v->connecting)
                return EPOLLOUT;
        int events = 0;
        // Matches the conditions at the top of varlink_read. Polling for input that it would
        // refuse to take would wake the caller again and again without progress.
        if (!v->read_disconnected &&
            IN_SET(v->state, VARLINK_AWAITING_REPLY, VARLINK_AWAITING_REPLY_MORE, VARLINK_CALLING, VARLINK_COLLECTING,
                   VARLINK_IDLE_SERVER) &&
            !v->current && v->input_buffer_unscanned == 0)
                events |= EPOLLIN;
        if (!v->write_disconnected && (v->output_queue || v->output_buffer_size > 0))
                events |= EPOLLOUT;
        return events;
}

int vx_varlink_get_timeout(vx_varlink *v, uint64_t *ret) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);

        // The result is a point on the monotonic clock, not a duration. The return value tells
        // whether a deadline applies.
        if (varlink_state_awaits_reply(v->state) && v->timeout != USEC_INFINITY) {
                if (ret)
                        *ret = usec_add(v->timestamp, v->timeout);
                return 1;
        }
        if (ret)
                *ret = USEC_INFINITY;
        return 0;
}

int vx_varlink_get_fd(vx_varlink *v) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);
        if (v->input_fd != v->output_fd)
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBADF), "Separate file descriptors for input/output set.");
        if (v->input_fd < 0)
                return varlink_log_errno(v, SYNTHETIC_ERRNO(EBADF), "No valid fd.");
        return v->input_fd;
}

// Sleeps until a descriptor is ready, the connection's deadline passes or the given timeout ends.
// 1 asks the caller to run vx_varlink_process again, 0 means that time ran out.
int vx_varlink_wait(vx_varlink *v, uint64_t timeout) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);

        uint64_t deadline;
        int r = vx_varlink_get_timeout(v, &deadline);
        if (r < 0)
                return r;
        usec_t t = USEC_INFINITY;
        if (r > 0) {
                usec_t n = now(CLOCK_MONOTONIC);
                // A deadline already past gives 0, as the unsigned subtraction would wrap to a
                // huge value. With 2 s left and a timeout argument of 5 s, t ends up as 2 s.
                t = deadline > n ? deadline - n : 0;
        }
        t = std::min<usec_t>(t, timeout);

        int events = vx_varlink_get_events(v);
        if (events < 0)
                return events;

        // Zeroed so that fds[1].revents reads as 0 below when just one entry is used.
        struct pollfd fds[2] = {};
        size_t n_fds;
        if (v->input_fd == v->output_fd) {
                fds[0] = (struct pollfd){.fd = v->input_fd, .events = static_cast<short>(events)};
                n_fds = 1;
        } else {
                fds[0] = (struct pollfd){.fd = v->input_fd, .events = static_cast<short>(events & POLLIN)};
                fds[1] = (struct pollfd){.fd = v->output_fd, .events = static_cast<short>(events & POLLOUT)};
                n_fds = 2;
        }

        r = ppoll_usec(fds, n_fds, t);
        if (IN_SET(r, -EINTR, -EAGAIN))
                return 1;
        if (r <= 0)
                return r;
        varlink_handle_revents(v, fds[0].revents | fds[1].revents);
        return 1;
}

// Blocks without a time limit until queue and buffer are empty. Returns 1 if something was
// written, 0 if there was nothing to send, and -ECONNRESET when the peer is gone with output left
// over.
int vx_varlink_flush(vx_varlink *v) {
        assert_return(v, -EINVAL);
        NOT_CONNECTED(v);

        bool wrote = false;
        for (;;) {
                if (!v->output_queue && v->output_buffer_size == 0)
                        return wrote;
                if (v->write_disconnected)
                        return -ECONNRESET;
                int r = varlink_write(v);
                if (r < 0)
                        return r;
                if (r > 0) {
                        wrote = true;
                        continue;
                }
                r = fd_wait_for_event(v->output_fd, POLLOUT, USEC_INFINITY);
                if (IN_SET(r, -EAGAIN, -EINTR))
                        continue;
                if (r < 0)
                        return varlink_log_errno(v, r, "Poll failed on fd: %m");
                // varlink_write also returns 0 while connecting. Passing on the wakeup clears that
                // flag, so the next round can write.
                varlink_handle_revents(v, r);
        }
}

// ---- Accessors ----

void *vx_varlink_set_userdata(vx_varlink *v, void *userdata) {
        assert_return(v, nullptr);
        // The old pointer goes back to the caller, who may have to release it; neither closing nor
        // the last unref frees userdata.
        void *old = v->userdata;
        v->userdata = userdata;
        return old;
}

void *vx_varlink_get_userdata(vx_varlink *v) {
        assert_return(v, nullptr);
        return v->userdata;
}

int vx_varlink_set_description(vx_varlink *v, const char *description) {
        assert_return(v, -EINVAL);
        return free_and_strdup(&v->description, description);
}

const char *vx_varlink_get_description(vx_varlink *v) {
        assert_return(v, nullptr);
        return v->description;
}

// The pointer is borrowed: no reference is taken for the caller.
vx_varlink_server *vx_varlink_get_server(vx_varlink *v) {
        assert_return(v, nullptr);
        return v->server;
}

// Zero is refused because a call would expire at once. USEC_INFINITY switches the timeout off, as
// varlink_test_timeout and vx_varlink_get_timeout check for it.
int vx_varlink_set_relative_timeout(vx_varlink *v, uint64_t usec) {
        assert_return(v, -EINVAL);
        assert_return(usec > 0, -EINVAL);
        v->timeout = usec;
        return 0;
}

// From now on message text is wiped from the input buffer after parsing and received parameters
// are marked sensitive, so this has to be set before secrets can arrive.
int vx_varlink_set_input_sensitive(vx_varlink *v) {
        assert_return(v, -EINVAL);
        v->input_sensitive = true;
        return 0;
}
