// Mounting an image through the image-mounting service: the request, and the reply read into a DissectedImage
// whose partitions carry the service's detached mounts.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "alloc-util.h"
#include "dissect-image.h"
#include "fd-util.h"
#include "json-util.h"
#include "log.h"
#include "string-util.h"
#include "vexmora/vx-json.h"
#include "vexmora/vx-varlink.h"

namespace {

constexpr char MOUNT_FILE_SYSTEM_ADDRESS[] = "/run/vexmora/io.vexmora.MountFileSystem";

// An enum member by name, else with every '_' read as '-'; null gives the invalid value.
template <class E, E (*from_string)(const char *)>
int dispatch_enum(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        E *e = static_cast<E *>(userdata);
        // A null is accepted here and not reported: the field ends up negative and the caller
        // decides whether it can do without it. imgattachd_mount_image_reply() rejects a negative
        // designator but stores a negative architecture as it is.
        if (vx_json_variant_is_null(variant)) {
                *e = static_cast<E>(-EINVAL);
                return 0;
        }
        if (!vx_json_variant_is_string(variant))
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "JSON field '%s' is not a string.",
                                json_field_name(name));
        const char *s = vx_json_variant_string(variant);
        E v = from_string(s);
        // The name is tried as sent first, so a table entry that itself holds a '_' still matches.
        // The second try needs a copy because s belongs to the variant and must not be changed.
        if (static_cast<int>(v) < 0) {
                OwnedStr dashed{strdup(s)};
                if (!dashed)
                        return json_log(variant, flags, SYNTHETIC_ERRNO(ENOMEM), "Out of memory.");
                for (char *p = dashed.get(); *p; p++)
                        if (*p == '_')
                                *p = '-';
                v = from_string(dashed.get());
        }
        // The message quotes s and not the dashed copy, so the log shows the value as the service
        // sent it. On this path *e keeps its previous value.
        if (static_cast<int>(v) < 0)
                return json_log(variant, flags, SYNTHETIC_ERRNO(EINVAL), "Value of JSON field '%s' not recognized: %s",
                                json_field_name(name), s);
        *e = v;
        return 0;
}

// One element of the partitions array while it is being parsed. The defaults double as marks for
// "not sent": an optional field that is absent keeps the value given here. The struct owns fstype
// and label until they are moved into the DissectedPartition, so an error return in between frees
// them.
struct PartitionReply {
        PartitionDesignator designator = _PARTITION_DESIGNATOR_INVALID;
        bool writable = false;
        bool growfs = false;
        uint32_t partno = UINT32_MAX;
        Architecture architecture = _ARCHITECTURE_INVALID;
        vx_id128_t uuid = {};
        char *fstype = nullptr;
        char *label = nullptr;
        uint64_t size = UINT64_MAX;
        uint64_t offset = UINT64_MAX;
        // A position among the descriptors that came with the reply, not a descriptor number.
        // UINT32_MAX stands for a partition without a mount.
        uint32_t fsmount_fd_idx = UINT32_MAX;

        PartitionReply() = default;
        // A copy would hold the same two strings and free them a second time.
        PartitionReply(const PartitionReply &) = delete;
        PartitionReply &operator=(const PartitionReply &) = delete;
        ~PartitionReply() {
                free(fstype);
                free(label);
        }
};

// The top-level fields of the reply. partitions and image_policy point into the reply variant and
// are not freed here, so they must not be used after the reply is gone.
struct ImageReply {
        vx_json_variant *partitions = nullptr;
        const char *image_policy = nullptr;
        uint64_t image_size = UINT64_MAX;
        uint32_t sector_size = UINT32_MAX;
        vx_id128_t image_uuid = {};
};

} // namespace

// userdata must point at a PartitionDesignator, since dispatch_enum() writes through it with that
// type. A JSON null returns 0 and leaves a negative designator, so success alone does not make the
// result a valid index into partitions[].
int dispatch_partition_designator(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags,
                                  void *userdata) {
        return dispatch_enum<PartitionDesignator, partition_designator_from_string>(name, variant, flags, userdata);
}

// userdata must point at an Architecture. The second lookup helps with names such as "x86_64",
// which is retried as "x86-64" when the first form is not known.
int dispatch_architecture(const char *name, vx_json_variant *variant, vx_json_dispatch_flags flags, void *userdata) {
        return dispatch_enum<Architecture, architecture_from_string>(name, variant, flags, userdata);
}

// Turns a MountImage() reply into a new DissectedImage. vl is the connection the reply came over
// and serves only to take descriptors out of it; with a null vl, a reply that names a descriptor
// fails with -EBADF. *ret is written only on success and then belongs to the caller; until that
// point di holds the half-built image.
int imgattachd_mount_image_reply(vx_varlink *vl, const char *image, vx_json_variant *reply, DissectedImage **ret) {
        assert_se(image);
        assert_se(reply);
        assert_se(ret);

        static const vx_json_dispatch_field image_fields[] = {
                {"partitions", VX_JSON_VARIANT_ARRAY, vx_json_dispatch_variant_noref, offsetof(ImageReply, partitions),
                 VX_JSON_MANDATORY},
                {"imagePolicy", VX_JSON_VARIANT_STRING, vx_json_dispatch_const_string,
                 offsetof(ImageReply, image_policy), 0},
                {"imageSize", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint64, offsetof(ImageReply, image_size),
                 VX_JSON_MANDATORY},
                {"sectorSize", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint32, offsetof(ImageReply, sector_size),
                 VX_JSON_MANDATORY},
                {"imageUuid", VX_JSON_VARIANT_STRING, vx_json_dispatch_id128, offsetof(ImageReply, image_uuid), 0},
                {},
        };
        ImageReply p;
        // Fields that the table does not list are let through, so a service that sends more than
        // this client knows can still be used.
        if (int r = vx_json_dispatch(reply, image_fields, VX_JSON_ALLOW_EXTENSIONS, &p); r < 0)
                return log_error_errno(r, "Failed to parse MountImage() reply: %m");
        log_debug("Effective image policy: %s", p.image_policy ?: "n/a");

        // The designator has to be present but may be null; such a null passes the dispatch and is
        // turned down by the range check in the loop. The architecture may be missing or null, and
        // neither is an error.
        static const vx_json_dispatch_field partition_fields[] = {
                {"designator", VX_JSON_VARIANT_STRING, dispatch_partition_designator,
                 offsetof(PartitionReply, designator), VX_JSON_MANDATORY | VX_JSON_NULLABLE},
                {"writable", VX_JSON_VARIANT_BOOLEAN, vx_json_dispatch_stdbool, offsetof(PartitionReply, writable),
                 VX_JSON_MANDATORY},
                {"growFileSystem", VX_JSON_VARIANT_BOOLEAN, vx_json_dispatch_stdbool, offsetof(PartitionReply, growfs),
                 VX_JSON_MANDATORY},
                {"partitionNumber", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint32, offsetof(PartitionReply, partno),
                 0},
                {"architecture", VX_JSON_VARIANT_STRING, dispatch_architecture, offsetof(PartitionReply, architecture),
                 VX_JSON_NULLABLE},
                {"partitionUuid", VX_JSON_VARIANT_STRING, vx_json_dispatch_id128, offsetof(PartitionReply, uuid), 0},
                {"fileSystemType", VX_JSON_VARIANT_STRING, vx_json_dispatch_string, offsetof(PartitionReply, fstype),
                 VX_JSON_MANDATORY},
                {"partitionLabel", VX_JSON_VARIANT_STRING, vx_json_dispatch_string, offsetof(PartitionReply, label), 0},
                {"size", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint64, offsetof(PartitionReply, size),
                 VX_JSON_MANDATORY},
                {"offset", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint64, offsetof(PartitionReply, offset),
                 VX_JSON_MANDATORY},
                {"mountFileDescriptor", VX_JSON_VARIANT_UNSIGNED, vx_json_dispatch_uint32,
                 offsetof(PartitionReply, fsmount_fd_idx), VX_JSON_MANDATORY},
                {},
        };

        OwnedDissectedImage di;
        for (size_t i = 0, n = vx_json_variant_elements(p.partitions); i < n; i++) {
                vx_json_variant *e = vx_json_variant_by_index(p.partitions, i);
                // Declared inside the loop so that each element starts from the defaults. With one
                // shared object, a partition without a label or number could show those of the
                // partition before it.
                PartitionReply pp;
                if (int r = vx_json_dispatch(e, partition_fields, VX_JSON_ALLOW_EXTENSIONS, &pp); r < 0)
                        return log_error_errno(r, "Failed to parse partition data: %m");
                // A null designator names no partition to store it as.
                if (pp.designator < 0 || pp.designator >= _PARTITION_DESIGNATOR_MAX)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Partition data without a designator.");

                // The descriptor is taken before the slot is known to be free. Holding it in an
                // OwnedFd closes it on the error returns below; only release() at the end hands it
                // to the image.
                OwnedFd fsmount_fd;
                if (pp.fsmount_fd_idx != UINT32_MAX) {
                        int fd = vl ? vx_varlink_take_fd(vl, pp.fsmount_fd_idx) : -EBADF;
                        if (fd < 0)
                                return fd;
                        fsmount_fd.reset(fd);
                }

                // The image is allocated with the first usable partition, so a di that is still
                // empty after the loop shows that the array had no elements.
                if (!di) {
                        if (int r = dissected_image_new(image, di.put()); r < 0)
                                return log_error_errno(r, "Failed to allocated new dissected image structure: %m");
                }
                DissectedPartition *dp = &di.get()->partitions[pp.designator];
                // There is one slot for each designator. Filling it twice would lose the strings
                // and the mount descriptor of the first entry, so a second entry for the same
                // designator ends the parse.
                if (dp->found)
                        return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "Duplicate partition data for '%s'.",
                                               partition_designator_to_string(pp.designator));
                dp->found = true;
                dp->rw = pp.writable;
                dp->growfs = pp.growfs;
                // The image uses a signed number with -1 for "unknown": an absent number is
                // UINT32_MAX here and becomes -1, while 2 stays 2.
                dp->partno = pp.partno == UINT32_MAX ? -1 : static_cast<int>(pp.partno);
                dp->architecture = pp.architecture;
                dp->uuid = pp.uuid;
                // Both strings change owner. TAKE_PTR leaves null behind, so the destructor of pp
                // has nothing to free.
                dp->fstype = TAKE_PTR(pp.fstype);
                dp->label = TAKE_PTR(pp.label);
                dp->size = pp.size;
                dp->offset = pp.offset;
                // The client has no open block device for the partition, only the detached mount.
                // mount_partition() therefore leaves out the type tests, fsck and the choice of
                // options and just attaches fsmount_fd.
                dp->mount_node_fd = -EBADF;
                dp->fsmount_fd = fsmount_fd.release();
        }

        // A reply without partitions leaves nothing to hand out.
        if (!di)
                return log_error_errno(SYNTHETIC_ERRNO(EBADMSG), "MountImage() reply names no partitions.");

        di.get()->image_size = p.image_size;
        di.get()->sector_size = p.sector_size;
        di.get()->image_uuid = p.image_uuid;
        *ret = di.release();
        return 0;
}

// Has the service mount the image at path and returns the result in *ret. The order on the
// connection matters: descriptor passing is enabled before anything is pushed, the pushes come
// before the call that refers to them, and the reply is parsed while vl is alive because its
// descriptors are taken from there. userns_fd may be negative and image_policy null; the matching
// request field is then left out.
int imgattachd_mount_image(const char *path, int userns_fd, const ImagePolicy *image_policy, DissectImageFlags flags,
                           DissectedImage **ret) {
        assert_se(path);
        assert_se(ret);

        OwnedVarlink vl;
        if (int r = vx_varlink_connect_address(vl.put(), MOUNT_FILE_SYSTEM_ADDRESS); r < 0)
                return log_error_errno(r, "Failed to connect to imgattachd: %m");
        if (int r = vx_varlink_set_allow_fd_passing_input(vl.get(), true); r < 0)
                return log_error_errno(r, "Failed to enable varlink fd passing for read: %m");
        if (int r = vx_varlink_set_allow_fd_passing_output(vl.get(), true); r < 0)
                return log_error_errno(r, "Failed to enable varlink fd passing for write: %m");

        OwnedFd image_fd{open(path, O_RDONLY | O_CLOEXEC)};
        if (!image_fd)
                return log_error_errno(errno, "Failed to open '%s': %m", path);
        // The order of the pushes fixes the numbers used in the request: the image goes first and
        // is index 0, the user namespace second and is index 1. Duplicates are pushed, so image_fd
        // can close on return and userns_fd stays with the caller.
        if (int r = vx_varlink_push_dup_fd(vl.get(), image_fd.get()); r < 0)
                return log_error_errno(r, "Failed to push image fd into varlink connection: %m");
        if (userns_fd >= 0) {
                if (int r = vx_varlink_push_dup_fd(vl.get(), userns_fd); r < 0)
                        return log_error_errno(r, "Failed to push image fd into varlink connection: %m");
        }

        // Without a policy ps stays null, and the condition on !!ps below drops imagePolicy from
        // the request.
        OwnedStr ps;
        if (image_policy) {
                if (int r = image_policy_to_string(image_policy, false, ps.put()); r < 0)
                        return log_error_errno(r, "Failed format image policy to string: %m");
        }

        OwnedJsonVariant params;
        // A conditional pair takes a flag ahead of its name and is left out when that flag is 0.
        // Variadic arguments are not converted to the type the callee reads, hence the casts to
        // int and the UINT64_C constants for the two descriptor indices.
        int r = vx_json_build(
                params.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "imageFileDescriptor",
                VX_JSON_BUILD_UNSIGNED, UINT64_C(0), VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(userns_fd >= 0),
                "userNamespaceFileDescriptor", VX_JSON_BUILD_UNSIGNED, UINT64_C(1), VX_JSON_BUILD_PAIR, "readOnly",
                VX_JSON_BUILD_BOOLEAN, static_cast<int>(!!(flags & DISSECT_IMAGE_RO_MOUNT)), VX_JSON_BUILD_PAIR,
                "growFileSystems", VX_JSON_BUILD_BOOLEAN, static_cast<int>(!!(flags & DISSECT_IMAGE_GROW_FS)),
                VX_JSON_BUILD_PAIR_CONDITION, static_cast<int>(!!ps), "imagePolicy", VX_JSON_BUILD_STRING, ps.get(),
                VX_JSON_BUILD_PAIR, "allowInteractiveAuthentication", VX_JSON_BUILD_BOOLEAN,
                static_cast<int>(!!(flags & DISSECT_IMAGE_INTERACTIVE_AUTH)), VX_JSON_BUILD_OBJECT_END);
        if (r < 0)
                return log_oom();

        vx_json_variant *reply = nullptr;
        const char *error_id = nullptr;
        if (r = vx_varlink_call(vl.get(), "io.vexmora.MountFileSystem.MountImage", params.get(), &reply, &error_id);
            r < 0)
                return log_error_errno(r, "Failed to call MountImage() varlink call: %m");
        // A negative r means that the call itself failed. An error_id means that the service
        // answered with an error, and reply then belongs to that error and not to a mounted image,
        // so it must not reach the parser.
        if (!isempty(error_id))
                return log_error_errno(vx_varlink_error_to_errno(error_id, reply),
                                       "Failed to call MountImage() varlink call: %s", error_id);

        return imgattachd_mount_image_reply(vl.get(), path, reply, ret);
}
