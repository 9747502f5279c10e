/* Varlink interface definitions: the records an interface is described with, its text form, and the
 * interface definitions the library carries. */
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The records below are a fixed layout of 64-bit words, so that definitions compiled into one program
 * are read by another: every enumeration is stored as a signed or unsigned 64-bit value. */

enum vx_varlink_symbol_type {
        VX_VARLINK_ENUM_TYPE,
        VX_VARLINK_STRUCT_TYPE,
        VX_VARLINK_METHOD,
        VX_VARLINK_ERROR,
        _VX_VARLINK_INTERFACE_COMMENT, /* text in the name, about the interface */
        _VX_VARLINK_SYMBOL_COMMENT,    /* text in the name, about the symbol that follows */
        _VX_VARLINK_SYMBOL_TYPE_MAX,
        _VX_VARLINK_SYMBOL_TYPE_INVALID = -EINVAL,
};

/* Bits of a method's symbol_flags. */
enum {
        VX_VARLINK_SUPPORTS_MORE = 1u << 0, /* the call accepts the "more" flag */
        VX_VARLINK_REQUIRES_MORE = 1u << 1, /* the call must carry it */
};

enum vx_varlink_field_type {
        _VX_VARLINK_FIELD_TYPE_END_MARKER, /* ends a symbol's field array */
        VX_VARLINK_STRUCT,                 /* inline anonymous struct, in symbol */
        VX_VARLINK_ENUM,                   /* inline anonymous enum, in symbol */
        VX_VARLINK_NAMED_TYPE,             /* named_type, and its symbol once resolved */
        VX_VARLINK_BOOL,
        VX_VARLINK_INT,
        VX_VARLINK_FLOAT,
        VX_VARLINK_STRING,
        VX_VARLINK_OBJECT,
        VX_VARLINK_ENUM_VALUE,
        _VX_VARLINK_FIELD_COMMENT, /* text in the name, about the field that follows */
        _VX_VARLINK_FIELD_TYPE_MAX,
        _VX_VARLINK_FIELD_TYPE_INVALID = -EINVAL,
};

/* Bits of field_flags. */
enum {
        VX_VARLINK_ARRAY = 1u << 0,    /* a JSON array of the type */
        VX_VARLINK_MAP = 1u << 1,      /* a JSON object with string keys and values of the type */
        VX_VARLINK_NULLABLE = 1u << 2, /* null or absent allowed */
};

enum vx_varlink_field_direction {
        VX_VARLINK_REGULAR, /* struct, error and enum members */
        VX_VARLINK_INPUT,   /* method parameter */
        VX_VARLINK_OUTPUT,  /* method result */
        _VX_VARLINK_FIELD_DIRECTION_MAX,
        _VX_VARLINK_FIELD_DIRECTION_INVALID = -EINVAL,
};

typedef struct vx_varlink_symbol vx_varlink_symbol;

typedef struct vx_varlink_field {
        const char *name;
        int64_t field_type;      /* enum vx_varlink_field_type */
        uint64_t field_flags;    /* VX_VARLINK_ARRAY, VX_VARLINK_MAP, VX_VARLINK_NULLABLE */
        int64_t field_direction; /* enum vx_varlink_field_direction */
        /* Inline struct or enum: owned by the field. Named type: the type's symbol, borrowed. */
        const vx_varlink_symbol *symbol;
        const char *named_type;
} vx_varlink_field;

/* Comment symbols of constant definitions end after symbol_flags. */
struct vx_varlink_symbol {
        const char *name;          /* NULL for an inline struct or enum */
        int64_t symbol_type;       /* enum vx_varlink_symbol_type */
        uint64_t symbol_flags;     /* VX_VARLINK_SUPPORTS_MORE, VX_VARLINK_REQUIRES_MORE */
        vx_varlink_field fields[]; /* ended by a field of type _VX_VARLINK_FIELD_TYPE_END_MARKER */
};

typedef struct vx_varlink_interface {
        const char *name;
        uint64_t reserved;                  /* always 0 */
        const vx_varlink_symbol *symbols[]; /* in definition order, ended by NULL */
} vx_varlink_interface;

/* Bits of the format flags. */
typedef unsigned vx_varlink_idl_format_flags;
enum {
        VX_VARLINK_IDL_FORMAT_COLOR = 1u << 0,      /* always colored */
        VX_VARLINK_IDL_FORMAT_COLOR_AUTO = 1u << 1, /* colored unless the terminal's color mode is off */
};

/* Writes the interface as interface definition text to f (NULL: standard output), comments broken
 * to cols columns (SIZE_MAX: never). Returns 0, -EINVAL for a NULL interface, -ENOMEM, or the error of
 * breaking a comment. */
int vx_varlink_idl_dump(FILE *f, const vx_varlink_interface *interface, vx_varlink_idl_format_flags flags, size_t cols);
/* The same text as a new string in *ret; *ret is untouched on failure. */
int vx_varlink_idl_format_full(const vx_varlink_interface *interface, vx_varlink_idl_format_flags flags, size_t cols,
                               char **ret);
/* Plain, with comments as they are. */
int vx_varlink_idl_format(const vx_varlink_interface *interface, char **ret);

/* The interface definitions of the system. Symbol lists hold the shared types by pointer, and fields
 * naming a shared type point at the same object. */
extern const vx_varlink_interface vl_interface_io_vexmora;
extern const vx_varlink_interface vl_interface_org_varlink_service;
extern const vx_varlink_interface vl_interface_io_vexmora_service;
extern const vx_varlink_interface vl_interface_io_vexmora_BootControl;
extern const vx_varlink_interface vl_interface_io_vexmora_Credentials;
extern const vx_varlink_interface vl_interface_io_vexmora_Hostname;
extern const vx_varlink_interface vl_interface_io_vexmora_Import;
extern const vx_varlink_interface vl_interface_io_vexmora_Journal;
extern const vx_varlink_interface vl_interface_io_vexmora_Machine;
extern const vx_varlink_interface vl_interface_io_vexmora_MachineImage;
extern const vx_varlink_interface vl_interface_io_vexmora_ManagedOOM;
extern const vx_varlink_interface vl_interface_io_vexmora_MountFileSystem;
extern const vx_varlink_interface vl_interface_io_vexmora_NamespaceResource;
extern const vx_varlink_interface vl_interface_io_vexmora_Network;
extern const vx_varlink_interface vl_interface_io_vexmora_oom;
extern const vx_varlink_interface vl_interface_io_vexmora_PCRExtend;
extern const vx_varlink_interface vl_interface_io_vexmora_Pinseal;
extern const vx_varlink_interface vl_interface_io_vexmora_Resolve;
extern const vx_varlink_interface vl_interface_io_vexmora_Resolve_Monitor;
extern const vx_varlink_interface vl_interface_io_vexmora_layerpack;
extern const vx_varlink_interface vl_interface_io_vexmora_UserDatabase;

extern const vx_varlink_symbol vl_type_ControlGroup;
extern const vx_varlink_symbol vl_type_ProcessId;
extern const vx_varlink_symbol vl_type_ResourceKey;
extern const vx_varlink_symbol vl_type_ResourceRecord;
extern const vx_varlink_symbol vl_type_Timestamp;

#ifdef __cplusplus
}
#endif
