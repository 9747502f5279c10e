// A transient unit's root image, its verity data and the images mounted beside it, set over the bus.
#include <errno.h>
#include <stdlib.h>

#include "hexdecoct.h"
#include "service-bus.h"

#include "exec-bus-set-internal.h"

namespace exec_bus_set {

namespace {

// The root image's partition options ("a(ss)"), appended to the stored ones.
int set_root_image_options(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags,
                           vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        MountOptions *read = nullptr;
        OwnedStr text;
        if (int r = bus_read_mount_options(message, error, &read, text.put(), " "); r < 0)
                return r;
        OwnedMountOptions added{read};
        if (text)
                if (int r = bus_setter_check_text(name, text.get(), flags, error); r < 0)
                        return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (!added) {
                c->root_image_options = mount_options_free_all(c->root_image_options);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        MountOptions *add = added.release();
        list_join(&c->root_image_options, &add);
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, text.get());
        return 1;
}

// RootHash= and RootHashSignature= take bytes or a path; each form drops the other.
struct VerityField {
        void *ExecContext::*bytes;
        size_t ExecContext::*size;
        char *ExecContext::*path;
};
constexpr VerityField kRootHash = {&ExecContext::root_hash, &ExecContext::root_hash_size, &ExecContext::root_hash_path};
constexpr VerityField kRootHashSig = {&ExecContext::root_hash_sig, &ExecContext::root_hash_sig_size,
                                      &ExecContext::root_hash_sig_path};

void drop_verity_bytes(ExecContext *c, const VerityField &f) {
        free(c->*f.bytes);
        c->*f.bytes = nullptr;
        c->*f.size = 0;
}

template <bool Signature>
int set_verity_bytes(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *) {
        ExecContext *c = unit_get_exec_context(u);
        const VerityField &f = Signature ? kRootHashSig : kRootHash;
        const void *data;
        size_t n;
        if (int r = vx_bus_message_read_array(message, 'y', &data, &n); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        if (n == 0) {
                drop_verity_bytes(c, f);
                free_and_clear(c->*f.path);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        OwnedStr text;
        if (Signature) {
                if (base64mem(data, n, text.put()) < 0)
                        return -ENOMEM;
        } else {
                text.reset(hexmem(data, n));
                if (!text)
                        return -ENOMEM;
        }
        void *copy = memdup(data, n);
        if (!copy)
                return -ENOMEM;
        drop_verity_bytes(c, f);
        c->*f.bytes = copy;
        c->*f.size = n;
        free_and_clear(c->*f.path);
        bus_setter_write_settingf(u, flags, name, Signature ? "%s=base64:%s" : "%s=%s", name, text.get());
        return 1;
}

template <bool Signature>
int set_verity_path(Unit *u, const char *, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const VerityField &f = Signature ? kRootHashSig : kRootHash;
        int r = bus_set_transient_path(u, Signature ? "RootHashSignature" : "RootHash", &(c->*f.path), message, flags,
                                       error);
        if (r > 0 && unit_write_flags_is_applying(flags))
                drop_verity_bytes(c, f);
        return r;
}

struct MountImageList {
        MountImage *images = nullptr;
        size_t n = 0;
        ~MountImageList() { mount_image_free_many(images, &n); }
};

// Every entry is read and checked before any is stored, and they all go on one line.
template <bool Extension>
int set_images(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *entry = Extension ? "sba(ss)" : "ssba(ss)";
        if (int r = vx_bus_message_enter_container(message, 'a', Extension ? "(sba(ss))" : "(ssba(ss))"); r < 0)
                return r;
        OwnedStr text;
        MountImageList collected;
        int r;
        while ((r = vx_bus_message_enter_container(message, 'r', entry)) > 0) {
                const char *source, *destination = nullptr;
                int ignore_enoent;
                r = Extension ? vx_bus_message_read(message, "sb", &source, &ignore_enoent)
                              : vx_bus_message_read(message, "ssb", &source, &destination, &ignore_enoent);
                if (r < 0)
                        return r;
                if (!path_is_absolute(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Source path %s is not absolute.",
                                                 source);
                if (!path_is_normalized(source))
                        return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Source path %s is not normalized.",
                                                 source);
                if (!Extension) {
                        if (!path_is_absolute(destination))
                                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                         "Destination path %s is not absolute.", destination);
                        if (!path_is_normalized(destination))
                                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS,
                                                         "Destination path %s is not normalized.", destination);
                }
                if (!strextend_with_separator(inout(text), " ", ignore_enoent ? "-" : ""))
                        return -ENOMEM;
                if (r = extend_field(inout(text), nullptr, source); r < 0)
                        return r;
                if (!Extension)
                        if (r = extend_field(inout(text), ":", destination); r < 0)
                                return r;
                MountOptions *options = nullptr;
                if (r = bus_read_mount_options(message, error, &options, nullptr, ":"); r < 0)
                        return r;
                OwnedMountOptions owned{options};
                for (const MountOptions *o = options; o; o = o->next) {
                        if (r = extend_field(inout(text), ":", partition_designator_to_string(o->designator)); r < 0)
                                return r;
                        if (r = extend_field(inout(text), ":", strempty(o->options)); r < 0)
                                return r;
                }
                if (r = vx_bus_message_exit_container(message); r < 0)
                        return r;
                MountImage image = {};
                image.source = const_cast<char *>(source);
                image.destination = const_cast<char *>(destination);
                image.mount_options = options;
                image.ignore_enoent = ignore_enoent;
                image.type = Extension ? MOUNT_IMAGE_EXTENSION : MOUNT_IMAGE_DISCRETE;
                if (r = mount_image_add(&collected.images, &collected.n, &image); r < 0)
                        return r;
        }
        if (r = bus_setter_end_array(message, r); r < 0)
                return r;
        if (!unit_write_flags_is_applying(flags))
                return 1;
        MountImage *&images = Extension ? c->extension_images : c->mount_images;
        size_t &n = Extension ? c->n_extension_images : c->n_mount_images;
        if (collected.n == 0) {
                images = mount_image_free_many(images, &n);
                bus_setter_write_settingf(u, flags, name, "%s=", name);
                return 1;
        }
        for (size_t i = 0; i < collected.n; i++)
                if (int k = mount_image_add(&images, &n, &collected.images[i]); k < 0)
                        return k;
        // The fields carry their own escapes: a C escape of the whole line would double them.
        bus_setter_write_settingf(u, UnitWriteFlags(flags | UNIT_ESCAPE_SPECIFIERS), name, "%s=%s", name, text.get());
        return 1;
}

template <ImagePolicy *ExecContext::*Member>
int set_image_policy(Unit *u, const char *name, vx_bus_message *message, UnitWriteFlags flags, vx_bus_error *error) {
        ExecContext *c = unit_get_exec_context(u);
        const char *s;
        if (int r = vx_bus_message_read(message, "s", &s); r < 0)
                return r;
        Owned<ImagePolicy, free> policy;
        if (int r = image_policy_from_string(s, policy.put()); r < 0) {
                if (r == -ENOMEM)
                        return r;
                return vx_bus_error_setf(error, BUS_ERROR_INVALID_ARGS, "Failed to parse image policy string: %s", s);
        }
        if (!unit_write_flags_is_applying(flags))
                return 1;
        OwnedStr text;
        if (int r = image_policy_to_string(policy.get(), true, text.put()); r < 0)
                return r;
        free(c->*Member);
        c->*Member = policy.release();
        bus_setter_write_settingf(u, flags, name, "%s=%s", name, text.get());
        return 1;
}

const BusPropertySetter images_rows[] = {
        {"RootEphemeral", MEMBER(root_ephemeral, bus_set_transient_bool)},
        {"RootImage", MEMBER(root_image, bus_set_transient_path)},
        {"RootVerity", MEMBER(root_verity, bus_set_transient_path)},
        {"RootImageOptions", set_root_image_options},
        {"RootHash", set_verity_bytes<false>},
        {"RootHashPath", set_verity_path<false>},
        {"RootHashSignature", set_verity_bytes<true>},
        {"RootHashSignaturePath", set_verity_path<true>},
        {"MountImages", set_images<false>},
        {"ExtensionImages", set_images<true>},
        {"RootImagePolicy", set_image_policy<&ExecContext::root_image_policy>},
        {"MountImagePolicy", set_image_policy<&ExecContext::mount_image_policy>},
        {"ExtensionImagePolicy", set_image_policy<&ExecContext::extension_image_policy>},
};

} // namespace

const BusPropertySetterTable images_setters{images_rows, false};

} // namespace exec_bus_set
