// Disk images: their LUKS and verity partitions activated as device-mapper devices, shared verity devices
// reused across processes, and root hash signatures checked in userspace when the kernel refuses them.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "alloc-util.h"
#include "ask-password.h"
#include "btrfs-util.h"
#include "conf-files.h"
#include "cryptsetup-util.h"
#include "dissect-image.h"
#include "dm-util.h"
#include "env-util.h"
#include "fd-util.h"
#include "hevo-util.h"
#include "hexdecoct.h"
#include "log.h"
#include "memory-util.h"
#include "openssl-util.h"
#include "path-util.h"
#include "proc-cmdline.h"
#include "string-util.h"
#include "strv.h"
#include "time-format.h"
#include "time-util.h"

namespace {

// Turns the LUKS and verity partitions of a dissected image into device-mapper devices and keeps
// what was activated in a reference-counted DecryptedImage. The main entry walks the partitions
// found, unlocks LUKS with the passphrase, pairs data partitions with their verity partner and
// then probes the file system behind the new node. Both kinds follow one order: make room in the
// list, activate, record, then hand node and descriptor to the partition. Dropping the last
// reference deactivates what was recorded, except for devices already relinquished to the kernel's
// deferred removal.
constexpr unsigned verity_attempts = 10;
// Slept after an attempt that ends in Retry, so ten of them add about 20 ms, not counting the wait
// for a device link.
constexpr usec_t verity_retry_delay = 2 * USEC_PER_MSEC;
constexpr usec_t verity_devlink_timeout_default = 100 * USEC_PER_MSEC;

// A list of strings, each ended by its own NUL; the literal's implicit terminator supplies the
// empty string that ends the list. A new entry therefore needs its explicit NUL too.
constexpr char verity_cert_dirs[] = "/etc/verity.d\0"
                                    "/run/verity.d\0"
                                    "/usr/local/lib/verity.d\0"
                                    "/usr/lib/verity.d\0";

// Retry stands for a passing state, such as a device vanishing between two calls, and tries the
// same name again. Unshare means that the shared name can't serve this caller, so
// verity_partition() falls back to a name of its own. Hard failures are no step: they are returned
// as a negative errno.
enum class VerityStep { Done, Retry, Unshare };

void sleep_monotonic(usec_t t) {
        // Split into whole seconds and the rest in nanoseconds: 2 ms is 2000 µs, which gives 0 s
        // and 2000000 ns.
        struct timespec ts = {static_cast<time_t>(t / USEC_PER_SEC),
                              static_cast<long>((t % USEC_PER_SEC) * NSEC_PER_USEC)};
        // clock_nanosleep() returns the error number instead of setting errno. The time left is
        // written back to ts, so a signal makes the loop sleep the remainder and not the full span
        // again.
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR)
                ;
}

int open_dm_node(const char *node) {
        int fd = open(node, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        return fd < 0 ? -errno : fd;
}

bool dm_node_missing(int r) {
        // These errors say that the node, or the device behind it, isn't there at the moment,
        // which activation or another attempt may cure. A valid descriptor is never negative, so
        // the result of open_dm_node() can be passed in unchecked.
        return IN_SET(r, -ENOENT, -ENXIO, -ENODEV);
}

// Room for one more entry, zero-filled; n_decrypted counts only recorded ones.
int decrypted_image_grow(DecryptedImage *d) {
        // Kept in a local because the old array stays valid, and owned by d, when this fails.
        // Growing twice without recording in between, as the fallback from a shared to a private
        // verity name does, just sizes the same slot again.
        auto *a = static_cast<DecryptedPartition *>(
                reallocarray(d->decrypted, d->n_decrypted + 1, sizeof(DecryptedPartition)));
        if (!a)
                return -ENOMEM;
        a[d->n_decrypted] = {};
        d->decrypted = a;
        return 0;
}

// Takes over cd and name and can't fail, but relies on a successful decrypted_image_grow() since
// the last record; without it the write lands past the array. The split keeps an allocation
// failure from striking between activating a device and noting it down.
void decrypted_image_record(DecryptedImage *d, struct crypt_device *cd, char *name) {
        d->decrypted[d->n_decrypted++] = {cd, name, false};
}

// Takes over node and fd, which must belong to the same device, and releases whatever the
// partition held before.
void partition_use_decrypted(DissectedPartition *p, char *node, int fd) {
        free(p->decrypted_node);
        p->decrypted_node = node;
        safe_close(p->mount_node_fd);
        p->mount_node_fd = fd;
}

int decrypt_partition(DissectedPartition *p, const char *passphrase, DissectImageFlags flags, DecryptedImage *d) {
        if (!p->found || !p->node || !p->fstype || !streq(p->fstype, "crypto_LUKS"))
                return 0;
        // A distinct code, which dissected_image_decrypt_interactively() takes as the cue to ask
        // for a passphrase rather than as a failure.
        if (!passphrase)
                return -ENOKEY;
        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        OwnedStr name, node;
        if (int r = make_dm_name_and_node(p->node, "-decrypted", name.put(), node.put()); r < 0)
                return r;
        // Done before activation, so that running out of memory here leaves no active device
        // behind.
        if (int r = decrypted_image_grow(d); r < 0)
                return r;

        OwnedCryptDevice cd;
        if (int r = sym_crypt_init(cd.put(), p->node); r < 0)
                return log_debug_errno(r, "Failed to initialize dm-crypt: %m");
        (void) cryptsetup_enable_logging(cd.get());
        if (int r = sym_crypt_load(cd.get(), CRYPT_LUKS, nullptr); r < 0)
                return log_debug_errno(r, "Failed to load LUKS metadata: %m");

        uint32_t activate_flags = (FLAGS_SET(flags, DISSECT_IMAGE_RO_DEVICE) ? CRYPT_ACTIVATE_READONLY : 0u) |
                                  (FLAGS_SET(flags, DISSECT_IMAGE_LUKS_DISCARD) ? CRYPT_ACTIVATE_ALLOW_DISCARDS : 0u);
        int r = sym_crypt_activate_by_passphrase(cd.get(), name.get(), CRYPT_ANY_SLOT, passphrase, strlen(passphrase),
                                                 activate_flags);
        // libcryptsetup reports a passphrase that fits no key slot as -EPERM. The translation lets
        // the interactive caller tell a wrong passphrase, worth another prompt, from other errors,
        // which end the loop.
        if (r < 0)
                return log_debug_errno(r == -EPERM ? -EKEYREJECTED : r, "Failed to activate LUKS device: %m");

        // Recorded before the node is opened, so that a failure to open it deactivates the device again.
        decrypted_image_record(d, cd.release(), name.release());
        int fd = open_dm_node(node.get());
        if (fd < 0)
                return log_debug_errno(fd, "Failed to open %s: %m", node.get());
        partition_use_decrypted(p, node.release(), fd);
        return 0;
}

// Decides whether the active device called name is the one this caller would have made: same root
// hash, and signed or unsigned alike. A mismatch gives -EINVAL, which verity_attempt() turns into
// Unshare when sharing. The handle is passed to ret on success only.
int verity_can_reuse(const VeritySettings *verity, const char *name, OwnedCryptDevice *ret) {
        OwnedCryptDevice cd;
        if (int r = sym_crypt_init_by_name(cd.put(), name); r < 0)
                return log_debug_errno(r, "Error opening verity device, crypt_init_by_name failed: %m");
        (void) cryptsetup_enable_logging(cd.get());

        struct crypt_params_verity params = {};
        if (int r = sym_crypt_get_verity_info(cd.get(), &params); r < 0)
                return log_debug_errno(r, "Error opening verity device, crypt_get_verity_info failed: %m");

        // Goes in as the buffer's capacity and comes back as the length of the hash, which is why
        // it is compared again below before memcmp() may rely on it.
        size_t size = verity->root_hash_size;
        OwnedStr existing{static_cast<char *>(malloc(size))};
        if (!existing)
                return -ENOMEM;
        // For a verity device the volume key is its root hash, so this reads the hash the running
        // device was set up with.
        if (int r = sym_crypt_volume_key_get(cd.get(), CRYPT_ANY_SLOT, existing.get(), &size, nullptr, 0); r < 0)
                return log_debug_errno(r, "Error opening verity device, crypt_volume_key_get failed: %m");
        if (size != verity->root_hash_size || memcmp(existing.get(), verity->root_hash, size) != 0)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL),
                                       "Error opening verity device, it already exists but root hashes are different.");
        // Both sides are reduced to a boolean first. A caller with a signature must not get a
        // device activated without one, nor the other way round: signature given and flag clear
        // compares true with false and refuses.
        if (!!verity->root_hash_sig != ((params.flags & CRYPT_VERITY_ROOT_HASH_SIGNATURE) != 0))
                return log_debug_errno(
                        SYNTHETIC_ERRNO(EINVAL),
                        "Error opening verity device, it already exists but signature settings are not the same.");

        *ret = std::move(cd);
        return 0;
}

int do_crypt_activate_verity(struct crypt_device *cd, const char *name, const VeritySettings *verity,
                             DissectImageFlags flags) {
        bool check_signature = false;
        if (verity->root_hash_sig) {
                int r = getenv_bool("VEXMORA_DISSECT_VERITY_SIGNATURE");
                // An unset variable gives -ENXIO, which isn't worth a message.
                if (r < 0 && r != -ENXIO)
                        log_debug_errno(r, "Failed to parse $VEXMORA_DISSECT_VERITY_SIGNATURE");
                // Only an explicit false switches the check off. Unset and unparsable values are
                // both negative, hence nonzero, and leave it on.
                check_signature = r != 0;
        }

        if (check_signature) {
                int r = sym_crypt_activate_by_signed_key(cd, name, static_cast<const char *>(verity->root_hash),
                                                         verity->root_hash_size,
                                                         static_cast<const char *>(verity->root_hash_sig),
                                                         verity->root_hash_sig_size, CRYPT_ACTIVATE_READONLY);
                if (r >= 0)
                        return r;
                log_debug_errno(r,
                                "Validation of dm-verity signature failed via the kernel, trying userspace validation "
                                "instead: %m");
                // Reached after any kernel failure, not just a rejected signature. A positive
                // result goes on to the plain activation below, where the kernel is given the root
                // hash alone.
                int k = validate_signature_userspace(verity, flags);
                if (k < 0)
                        return k;
                // Hands back the kernel's error rather than a new one, because verity_attempt()
                // still has to recognise -EEXIST, -EBUSY, -EINVAL and -ENODEV.
                if (k == 0)
                        return log_debug_errno(r,
                                               "Activation of signed Verity volume worked neither via the kernel nor "
                                               "in userspace, can't activate.");
        }

        return sym_crypt_activate_by_volume_key(cd, name, static_cast<const char *>(verity->root_hash),
                                                verity->root_hash_size, CRYPT_ACTIVATE_READONLY);
}

usec_t verity_devlink_timeout() {
        const char *e = getenv("VEXMORA_DISSECT_VERITY_TIMEOUT_SEC");
        // The variable is read anew for each wait; a value that doesn't parse falls back to the
        // default instead of failing the activation.
        if (!e)
                return verity_devlink_timeout_default;
        usec_t t;
        if (int r = parse_sec(e, &t); r < 0) {
                char buf[FORMAT_TIMESPAN_MAX];
                log_debug_errno(r,
                                "Failed to parse timeout specified in $VEXMORA_DISSECT_VERITY_TIMEOUT_SEC, using the "
                                "default timeout (%s).",
                                format_timespan(buf, sizeof(buf), verity_devlink_timeout_default, USEC_PER_MSEC));
                return verity_devlink_timeout_default;
        }
        return t;
}

// What one attempt found; the descriptor and the reused handle are dropped when an attempt is retried.
struct VerityAttempt {
        OwnedFd fd;
        OwnedCryptDevice existing;
        // Set while a cancelled deferred removal must be scheduled again should this attempt not succeed.
        OwnedDmDeferredRemove restore_deferred_remove;
};

// One attempt at opening, activating or reusing the device name at node; Done with ret->fd open.
int verity_attempt(struct crypt_device *cd, const char *name, const char *node, const VeritySettings *verity,
                   DissectImageFlags flags, bool *activated, VerityAttempt *a, VerityStep *ret) {
        bool shared = FLAGS_SET(flags, DISSECT_IMAGE_SHARED_VERITY);

        // Opening comes first because a device that exists already, typically a shared one, then
        // needs no activation. Only a missing node leads to activating.
        int fd = open_dm_node(node);
        bool activated_now = false;
        if (fd >= 0)
                a->fd.reset(fd);
        else if (!dm_node_missing(fd))
                return log_debug_errno(fd, "Failed to open verity device %s: %m", node);
        else {
                int r = do_crypt_activate_verity(cd, name, verity, flags);
                if (r >= 0) {
                        *activated = activated_now = true;
                } else if (r == -EINVAL && shared) {
                        *ret = VerityStep::Unshare;
                        return 0;
                } else if (r == -ENODEV && shared) {
                        *ret = VerityStep::Retry;
                        // For -EEXIST and -EBUSY neither branch applies: somebody else holds the
                        // name by now, so control falls through to the reuse path below.
                        return 0;
                } else if (!IN_SET(r, -EEXIST, -EBUSY))
                        return log_debug_errno(r, "Failed to activate verity device %s: %m", node);
        }

        // Also true for a device that this very call activated in an earlier attempt, whose node
        // wasn't there yet; it is then checked like any other existing device.
        if (!activated_now) {
                // Has to precede the checks: a device waiting for deferred removal would otherwise
                // disappear as soon as its last user closes it, possibly while it is being
                // examined.
                int r = dm_deferred_remove_cancel(name);
                if (IN_SET(r, -EBUSY, -ENXIO)) {
                        *ret = VerityStep::Retry;
                        return 0;
                }
                if (r < 0)
                        return log_debug_errno(
                                r, "Failed to disable automated deferred removal for verity device %s: %m", node);
                // Positive means that a removal was really pending and got cancelled. From here
                // each early return puts it back through the guard, so a device this caller turns
                // down doesn't stay around for good.
                if (r > 0) {
                        a->restore_deferred_remove.reset(strdup(name));
                        if (!a->restore_deferred_remove)
                                return -ENOMEM;
                }

                // Runs even if the node could be opened, since the name alone doesn't prove that
                // hash and signature setting match.
                r = verity_can_reuse(verity, name, &a->existing);
                if (r == -EINVAL && shared) {
                        *ret = VerityStep::Unshare;
                        return 0;
                }
                if (IN_SET(r, -ENODEV, -EBUSY, -ENOENT)) {
                        *ret = VerityStep::Retry;
                        return 0;
                }
                if (r < 0)
                        return log_debug_errno(r, "Failed to check if existing verity device %s can be reused: %m",
                                               node);

                // The device exists but its node couldn't be opened at the start, so the link may
                // still be on its way. When sharing, a timeout leads to the private name instead
                // of an error.
                if (!a->fd) {
                        r = device_wait_for_devlink(node, "block", verity_devlink_timeout(), nullptr);
                        if (r == -ETIMEDOUT && shared) {
                                *ret = VerityStep::Unshare;
                                return 0;
                        }
                        if (r < 0)
                                return log_debug_errno(r, "Failed to wait device node symlink %s: %m", node);
                }
        }

        // Covers a device activated just now as well as one whose link has only now appeared. If
        // the node is missing even so, the next attempt finds the device and takes the reuse path.
        if (!a->fd) {
                fd = open_dm_node(node);
                if (dm_node_missing(fd)) {
                        *ret = VerityStep::Retry;
                        return 0;
                }
                if (fd < 0)
                        return log_debug_errno(fd, "Failed to open verity device %s: %m", node);
                a->fd.reset(fd);
        }
        *ret = VerityStep::Done;
        return 0;
}

// Returns 0 without touching anything when the partition isn't the one the verity settings are for
// or lacks its hash data. Otherwise it sets up the hash device once and repeats verity_attempt()
// until that is done, fails hard or runs out of tries.
int verity_partition(PartitionDesignator designator, DissectedPartition *m, DissectedPartition *v,
                     const VeritySettings *verity, DissectImageFlags flags, DecryptedImage *d) {
        if (!verity || !verity->root_hash)
                return 0;
        // A negative designator stands for the root partition, so settings that name none apply to
        // root and to nothing else.
        if (!((verity->designator < 0 && designator == PARTITION_ROOT) || verity->designator == designator))
                return 0;
        if (!m->found || !m->node || !m->fstype)
                return 0;
        // Hash data may come from a separate file; the partition v matters only when no such path
        // is given.
        if (!verity->data_path && !(v->found && v->node && v->fstype && streq(v->fstype, "DM_verity_hash")))
                return 0;

        if (int r = dlopen_cryptsetup(); r < 0)
                return r;

        OwnedStr name, node;
        if (FLAGS_SET(flags, DISSECT_IMAGE_SHARED_VERITY)) {
                // Named after the root hash, so callers with the same hash arrive at the same
                // device: a 32-byte hash gives 64 hex digits followed by "-verity". The private
                // name below comes from the data partition's node instead.
                OwnedStr hex{hexmem(verity->root_hash, verity->root_hash_size)};
                if (!hex)
                        return -ENOMEM;
                if (int r = make_dm_name_and_node(hex.get(), "-verity", name.put(), node.put()); r < 0)
                        return r;
        } else if (int r = make_dm_name_and_node(m->node, "-verity", name.put(), node.put()); r < 0)
                return r;

        OwnedCryptDevice cd;
        if (int r = sym_crypt_init(cd.put(), verity->data_path ?: v->node); r < 0)
                return r;
        (void) cryptsetup_enable_logging(cd.get());
        if (int r = sym_crypt_load(cd.get(), CRYPT_VERITY, nullptr); r < 0)
                return r;
        if (int r = sym_crypt_set_data_device(cd.get(), m->node); r < 0)
                return r;
        if (int r = decrypted_image_grow(d); r < 0)
                return r;

        // A device this call made is left for the kernel to remove should the call fail in the end.
        bool activated = false;
        OwnedDmDeferredRemove made;
        VerityStep step = VerityStep::Retry;
        for (unsigned i = 0; i < verity_attempts && step == VerityStep::Retry; i++) {
                // Lives for one pass only: its end closes the descriptor, frees the reused handle
                // and schedules a cancelled removal again, so the next pass starts empty.
                VerityAttempt a;
                int r = verity_attempt(cd.get(), name.get(), node.get(), verity, flags, &activated, &a, &step);
                // Checked before the result, so the guard is armed even if the attempt that
                // activated the device then failed.
                if (activated && !made) {
                        made.reset(strdup(name.get()));
                        if (!made)
                                return -ENOMEM;
                }
                if (r < 0)
                        return r;
                if (step == VerityStep::Done) {
                        // Deferred removal is scheduled again when the image is relinquished or dropped.
                        free(a.restore_deferred_remove.release());
                        // Only the guards' strings are freed here. Letting the guards run instead
                        // would schedule the device in use for removal.
                        free(made.release());
                        // When a device is reused, the handle opened by its name takes the place
                        // of the one built from the hash data.
                        if (a.existing)
                                cd = std::move(a.existing);
                        decrypted_image_record(d, cd.release(), name.release());
                        partition_use_decrypted(m, node.release(), a.fd.release());
                        return 0;
                }
                if (step == VerityStep::Retry)
                        sleep_monotonic(verity_retry_delay);
        }

        // Taken on Unshare and also when the retries run out. The flag is cleared, so the
        // recursion goes one level deep at most. The guard for a shared device activated here
        // stays armed and fires when this call returns.
        if (FLAGS_SET(flags, DISSECT_IMAGE_SHARED_VERITY)) {
                cd.reset();
                return verity_partition(designator, m, v, verity, flags & ~DISSECT_IMAGE_SHARED_VERITY, d);
        }
        return log_debug_errno(SYNTHETIC_ERRNO(EBUSY), "All attempts to activate verity device %s failed.", name.get());
}

// Owned wants a function with a single argument, while sk_X509_pop_free() also needs the one that
// frees the elements.
void x509_stack_free(STACK_OF(X509) * s) {
        sk_X509_pop_free(s, X509_free);
}

// A certificate that can't be opened or parsed is skipped, so one bad file doesn't disable the
// others. If none loads, the stack stays empty and the later verification finds no signer.
int load_verity_certificates(STACK_OF(X509) * sk, char **files) {
        for (const char *f : strv_range(files)) {
                OwnedFile file{fopen(f, "re")};
                if (!file) {
                        log_debug_errno(errno, "Failed to open '%s', ignoring: %m", f);
                        continue;
                }
                Owned<X509, X509_free> cert{PEM_read_X509(file.get(), nullptr, nullptr, nullptr)};
                if (!cert) {
                        log_debug("Failed to load X509 certificate '%s', ignoring.", f);
                        continue;
                }
                // The stack owns the certificate only once the push has succeeded, so it is
                // released after this line; on failure the local owner still frees it.
                if (sk_X509_push(sk, cert.get()) == 0)
                        return -ENOMEM;
                (void) cert.release();
        }
        return 0;
}

} // namespace

DecryptedImage *decrypted_image_ref(DecryptedImage *d) {
        if (!d)
                return nullptr;
        assert(d->n_ref > 0 && d->n_ref < UINT_MAX);
        d->n_ref++;
        return d;
}

// Returns null in each case, so that callers can clear their pointer with the result. Clean-up
// goes on past errors, which are only logged, since there is nobody to report them to.
DecryptedImage *decrypted_image_unref(DecryptedImage *d) {
        if (!d)
                return nullptr;
        assert(d->n_ref > 0);
        if (--d->n_ref > 0)
                return nullptr;

        for (size_t i = 0; i < d->n_decrypted; i++) {
                DecryptedPartition &p = d->decrypted[i];
                // Relinquished devices were already scheduled for removal; just their handle and
                // name are freed.
                if (p.name && !p.relinquished) {
                        OwnedStr node{path_join("/dev/mapper", p.name)};
                        // Before the deactivation, while the node still exists, so that btrfs
                        // doesn't keep a record of a device that is about to go.
                        int r = node ? btrfs_forget_device(node.get()) : -ENOMEM;
                        if (r < 0 && r != -ENOENT)
                                log_debug_errno(r, "Failed to forget btrfs device %s, ignoring: %m",
                                                node ? node.get() : p.name);
                        // Deferred, so a device that is still mounted or open isn't an error: the
                        // kernel removes it after the last user is gone. The handle is used here
                        // and must be freed afterwards.
                        r = sym_crypt_deactivate_by_name(p.device, p.name, CRYPT_DEACTIVATE_DEFERRED);
                        if (r < 0)
                                log_debug_errno(r, "Failed to deactivate encrypted partition %s", p.name);
                }
                if (p.device)
                        sym_crypt_free(p.device);
                free(p.name);
        }
        free(d->decrypted);
        free(d);
        return nullptr;
}

// With "/dev/loop0p1" and "-decrypted" the name is "loop0p1-decrypted" and the node is that name
// below the device-mapper directory. Both results are set together at the end, so a failure leaves
// the caller's pointers alone.
int make_dm_name_and_node(const char *original_node, const char *suffix, char **ret_name, char **ret_node) {
        assert_return(original_node, -EINVAL);
        assert_return(suffix, -EINVAL);
        assert_return(ret_name && ret_node, -EINVAL);

        const char *base = strrchr(original_node, '/');
        // A string without a slash is taken whole, as with the hex root hash. One that ends in a
        // slash leaves nothing and is refused.
        base = base ? base + 1 : original_node;
        if (isempty(base))
                return -EINVAL;

        OwnedStr name{strjoin(base, suffix)};
        if (!name)
                return -ENOMEM;
        if (!filename_is_valid(name.get()))
                return -EINVAL;

        // The directory is asked of libcryptsetup, whose symbols are usable only after this call.
        if (int r = dlopen_cryptsetup(); r < 0)
                return r;
        OwnedStr node{path_join(sym_crypt_get_dir(), name.get())};
        if (!node)
                return -ENOMEM;

        *ret_name = name.release();
        *ret_node = node.release();
        return 0;
}

// Returns 0 when there is nothing to activate and 1 when the image now holds a DecryptedImage. On
// failure the local owner drops its reference, which deactivates the devices activated for earlier
// partitions.
int dissected_image_decrypt(DissectedImage *m, const char *passphrase, const VeritySettings *verity,
                            DissectImageFlags flags) {
        assert_return(m, -EINVAL);
        assert(!verity || verity->root_hash || verity->root_hash_size == 0);

        // A very short hash is refused up front, as it also serves to name shared devices.
        if (verity && verity->root_hash && verity->root_hash_size < sizeof(vx_id128_t))
                return -EINVAL;
        if (!m->encrypted && !m->verity_ready)
                return 0;

        auto *raw = static_cast<DecryptedImage *>(calloc(1, sizeof(DecryptedImage)));
        if (!raw)
                return -ENOMEM;
        raw->n_ref = 1;
        OwnedDecryptedImage d{raw};

        for (int i = 0; i < _PARTITION_DESIGNATOR_MAX; i++) {
                auto designator = static_cast<PartitionDesignator>(i);
                DissectedPartition *p = &m->partitions[i];
                if (!p->found)
                        continue;

                if (int r = decrypt_partition(p, passphrase, flags, d.get()); r < 0)
                        return r;

                PartitionDesignator k = partition_verity_of(designator);
                if (k >= 0) {
                        // Unset is negative and so counts as yes: sharing is the default and only
                        // an explicit false leaves the caller's flag as it was.
                        int share = getenv_bool("VEXMORA_VERITY_SHARING");
                        if (share != 0)
                                flags |= DISSECT_IMAGE_SHARED_VERITY;
                        if (int r = verity_partition(designator, p, &m->partitions[k], verity, flags, d.get()); r < 0)
                                return r;
                }

                if (p->mount_node_fd >= 0 && p->decrypted_node && !p->decrypted_fstype) {
                        int r = probe_filesystem_full(p->mount_node_fd, p->decrypted_node, 0, UINT64_MAX,
                                                      &p->decrypted_fstype);
                        // -EUCLEAN is tolerated and leaves decrypted_fstype unset; other probing
                        // errors fail the whole call.
                        if (r < 0 && r != -EUCLEAN)
                                return r;
                }
        }

        m->decrypted_image = d.release();
        return 1;
}

int dissected_image_decrypt_interactively(DissectedImage *m, const char *passphrase, const VeritySettings *verity,
                                          DissectImageFlags flags) {
        OwnedStrvErase answers;
        // Gives three guesses either way. Without a passphrase the first round fails with -ENOKEY
        // and costs no guess, so 3 prompts follow; with one, the first round uses it up and 2
        // prompts remain.
        unsigned prompts = passphrase ? 2 : 3;

        for (;;) {
                int r = dissected_image_decrypt(m, passphrase, verity, flags);
                if (r >= 0)
                        return r;
                if (r == -EKEYREJECTED)
                        log_error_errno(r, "Incorrect passphrase, try again!");
                else if (r != -ENOKEY)
                        return log_error_errno(r, "Failed to decrypt image: %m");

                if (prompts == 0)
                        return log_error_errno(SYNTHETIC_ERRNO(EKEYREJECTED), "Too many retries.");
                prompts--;

                const AskPasswordRequest req = {
                        .message = "Please enter image passphrase:",
                        .keyring = "dissect",
                        .icon = nullptr,
                        .id = "dissect",
                        .credential = "dissect.passphrase",
                };
                // Frees the previous answer, which passphrase may still point into; that is fine
                // only because the attempt using it is over and the pointer is set anew below.
                answers.reset();
                if (int k = ask_password_auto(&req, USEC_INFINITY, AskPasswordFlags{}, answers.put()); k < 0)
                        return log_error_errno(k, "Failed to query for passphrase: %m");
                passphrase = answers.get()[0];
        }
}

// Lets the devices outlive this process's references: the kernel removes each one when its last
// user goes. Marked entries are skipped, so a call that failed halfway can be repeated and
// continues where it stopped.
int dissected_image_relinquish(DissectedImage *m) {
        assert_return(m, -EINVAL);

        if (DecryptedImage *d = m->decrypted_image; d && d->n_decrypted > 0) {
                if (int r = dlopen_cryptsetup(); r < 0)
                        return r;
                for (size_t i = 0; i < d->n_decrypted; i++) {
                        DecryptedPartition &p = d->decrypted[i];
                        if (p.relinquished)
                                continue;
                        if (int r = sym_crypt_deactivate_by_name(nullptr, p.name, CRYPT_DEACTIVATE_DEFERRED); r < 0)
                                return log_debug_errno(r, "Failed to mark %s for auto-removal: %m", p.name);
                        p.relinquished = true;
                }
        }

        // Comes last, so that the loop device is given up only after every device-mapper device on
        // top of it is scheduled for removal.
        if (m->loop)
                loop_device_relinquish(m->loop);
        return 0;
}

// Returns 1 if the signature is valid, 0 if userspace checking is disabled or doesn't accept it,
// and a negative errno if it couldn't be carried out. The flag, the environment and the kernel
// command line can each veto it.
int validate_signature_userspace(const VeritySettings *verity, DissectImageFlags flags) {
        assert_return(verity && verity->root_hash && verity->root_hash_sig, -EINVAL);

        if (!FLAGS_SET(flags, DISSECT_IMAGE_USERSPACE_VERITY_OK)) {
                log_debug("Userspace dm-verity signature authentication disabled via flag.");
                return 0;
        }

        int r = secure_getenv_bool("VEXMORA_ALLOW_USERSPACE_VERITY");
        // Unset counts as permission, whereas a value that can't be parsed refuses.
        if (r < 0 && r != -ENXIO) {
                log_debug_errno(r, "Failed to parse $VEXMORA_ALLOW_USERSPACE_VERITY environment variable, refusing "
                                   "userspace dm-verity signature authentication.");
                return 0;
        }
        if (r == 0) {
                log_debug("Userspace dm-verity signature authentication disabled via $VEXMORA_ALLOW_USERSPACE_VERITY "
                          "environment variable.");
                return 0;
        }

        bool allowed = true;
        if (r = proc_cmdline_get_bool("vexmora.allow_userspace_verity", PROC_CMDLINE_TRUE_WHEN_MISSING, &allowed);
            r < 0) {
                log_debug_errno(r,
                                "Failed to parse vexmora.allow_userspace_verity= kernel command line option, refusing "
                                "userspace dm-verity signature authentication.");
                return 0;
        }
        if (!allowed) {
                log_debug("Userspace dm-verity signature authentication disabled via vexmora.allow_userspace_verity= "
                          "kernel command line variable.");
                return 0;
        }

        OwnedStrv certs;
        if (r = conf_files_list_nulstr(certs.put(), ".crt", nullptr, CONF_FILES_ACCEPT_REGULAR | CONF_FILES_SKIP_MASKED,
                                       verity_cert_dirs);
            r < 0)
                return log_debug_errno(r, "Failed to enumerate certificates: %m");
        if (strv_isempty(certs.get())) {
                log_debug("No userspace dm-verity certificates found.");
                return 0;
        }

        // d2i_PKCS7() advances the pointer it is given, so it gets a local copy and the settings
        // keep theirs.
        const auto *der = static_cast<const unsigned char *>(verity->root_hash_sig);
        Owned<PKCS7, PKCS7_free> p7{d2i_PKCS7(nullptr, &der, static_cast<long>(verity->root_hash_sig_size))};
        if (!p7)
                return log_debug_errno(SYNTHETIC_ERRNO(EINVAL), "Failed to parse PKCS7 DER signature data.");

        // The signature covers the hash as hex text, not its raw bytes: 0x12 0x34 is checked as
        // the four characters "1234".
        OwnedStr hex{hexmem(verity->root_hash, verity->root_hash_size)};
        if (!hex)
                return -ENOMEM;

        Owned<STACK_OF(X509), x509_stack_free> sk{sk_X509_new_null()};
        if (!sk)
                return -ENOMEM;
        if (r = load_verity_certificates(sk.get(), certs.get()); r < 0)
                return r;

        // The content is read through a buffering filter: PKCS7_verify() copies a bare memory source into one
        // of its own, which libcrypto 3.0 loses when the signature's structure is broken.
        Owned<BIO, BIO_free_all> bio{BIO_new(BIO_f_buffer())};
        if (!bio)
                return -ENOMEM;
        // This source refers to hex without copying it, so hex must outlive the chain; being
        // declared earlier, it is destroyed later.
        BIO *content = BIO_new_mem_buf(hex.get(), static_cast<int>(strlen(hex.get())));
        if (!content)
                return -ENOMEM;
        // From here freeing bio frees the source too, which therefore gets no owner of its own.
        BIO_push(bio.get(), content);

        // NOINTERN looks for the signer among the loaded certificates only, and NOVERIFY skips the
        // chain check, as those certificates are trusted by being installed. The two belong
        // together: without the first, a signature could bring its own certificate and pass.
        if (PKCS7_verify(p7.get(), sk.get(), nullptr, bio.get(), nullptr, PKCS7_NOINTERN | PKCS7_NOVERIFY) != 1) {
                char err[256];
                ERR_error_string_n(ERR_get_error(), err, sizeof(err));
                log_debug("Userspace PKCS#7 validation failed: %s", err);
                return 0;
        }
        log_debug("Userspace PKCS#7 validation succeeded.");
        return 1;
}
