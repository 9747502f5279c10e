// The execution-context section of the executor state stream: one constant table of keys drives
// both the writer (in table order) and the reader.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdio.h>

typedef struct ExecContext ExecContext;

// When a key of the section is written.
typedef enum ExecSerializeWhen {
        EXEC_SERIALIZE_ALWAYS,
        EXEC_SERIALIZE_WHEN_SET,
        EXEC_SERIALIZE_WHEN_TRUE,
        EXEC_SERIALIZE_PER_ENTRY,
} ExecSerializeWhen;

typedef struct ExecContextKey {
        const char *key; // a key ending in "-" is a prefix: the rest of the key names an item
        ExecSerializeWhen when;
        int (*write)(FILE *f, const char *key, const ExecContext *c);
        // suffix is the rest of a prefix key ("" for a whole key).
        int (*read)(ExecContext *c, const char *suffix, const char *value);
} ExecContextKey;

#ifdef __cplusplus
extern "C" {
#endif

// The section's keys in writer order.
const ExecContextKey *exec_context_keys(size_t *ret_n);

// Writes the section and its closing empty line; a NULL context writes nothing. 0 or the first
// item's error.
int exec_context_serialize(const ExecContext *c, FILE *f);
// Reads the section up to its end into c; NULL returns at once. 0 or the first failing line's error.
int exec_context_deserialize(ExecContext *c, FILE *f);
// The "exec-context-std-output-…"/"exec-context-std-error-…" item of descriptor fd (1 or 2).
int serialize_std_out_err(const ExecContext *c, FILE *f, int fd);
// key=yes when b, nothing otherwise.
int serialize_bool_elide(FILE *f, const char *key, bool b);
// The largest SetCredential= or SetCredentialEncrypted= value, in bytes, that the section can carry for
// the credential id: its line holds the id and the value in Base64 within the stream's line limit.
size_t exec_context_set_credential_max_size(const char *id);

#ifdef __cplusplus
}
#endif
