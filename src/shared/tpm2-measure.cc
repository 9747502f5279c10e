// Measurements into TPM PCRs, each recorded in the userspace measurement log.
#include "tpm2-measure.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "vexmora/vx-id128.h"
#include "vexmora/vx-json.h"

#include "alloc-util.h"
#include "fd-util.h"
#include "io-util.h"
#include "log.h"
#include "mkdir.h"
#include "strv.h"
#include "sync-util.h"
#include "time-util.h"
#include "tpm2-names.h"
#include "tpm2-pcr.h"

namespace {

constexpr size_t MAX_BANKS = 16;
constexpr mode_t LOG_MODE = 0600;
// LOG_MODE plus the sticky bit (01000). open_log() sets it before the PCR is extended, and
// write_record() goes back to LOG_MODE once the record has been synced.
constexpr mode_t LOG_MODE_IN_PROGRESS = 01600;

// Opens, locks and marks the log for one measurement; -1 when this measurement goes unlogged.
int open_log(const char *path) {
        // Logging is best effort: each failure in this function is logged at debug level and gives
        // -1, and the measurement goes ahead without a record.
        if (int r = mkdirat_parents(AT_FDCWD, path, 0755); r < 0) {
                log_debug_errno(r, "Failed to open TPM log file '%s' for writing, ignoring: %m", path);
                return -1;
        }
        // O_NOFOLLOW refuses a symlink as the last path component. There is no O_APPEND, so the
        // offset starts at 0 and write_record() has to seek before writing.
        OwnedFd fd{open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, LOG_MODE)};
        if (!fd) {
                log_debug_errno(errno, "Failed to open TPM log file '%s' for writing, ignoring: %m", path);
                return -1;
        }
        // Waits until any other holder of the lock is done. The lock belongs to the open
        // descriptor, which tpm2_extend_bytes() keeps until it returns, so extending and recording
        // form one step for everyone using this lock.
        if (flock(fd.get(), LOCK_EX) < 0) {
                log_debug_errno(errno, "Failed to lock TPM log file '%s', ignoring: %m", path);
                return -1;
        }
        // The mode must be read after the lock is taken. Before that, a sticky bit could simply
        // belong to another process in the middle of its measurement, and would be mistaken for an
        // aborted one.
        struct stat st;
        if (fstat(fd.get(), &st) < 0) {
                log_debug_errno(errno, "Failed to fstat TPM log file '%s', ignoring: %m", path);
                return -1;
        }
        if (!S_ISREG(st.st_mode)) {
                log_debug_errno(SYNTHETIC_ERRNO(EBADF), "TPM log file '%s' is not regular, ignoring: %m", path);
                return -1;
        }
        // The sticky bit marks a record that was begun and never finished: the log no longer replays.
        if (st.st_mode & S_ISVTX) {
                log_debug("TPM log file '%s' aborted, ignoring.", path);
                return -1;
        }
        if (fchmod(fd.get(), LOG_MODE_IN_PROGRESS) < 0) {
                log_debug_errno(errno, "Failed to chmod() TPM log file '%s', ignoring: %m", path);
                return -1;
        }
        // Gives the descriptor, and the lock with it, to the caller. The earlier returns close it
        // through OwnedFd, which drops the lock.
        return fd.release();
}

// Appends one JSON record for a PCR that has already been extended. It returns nothing because the
// measurement can't be undone; an early return leaves the sticky bit set, so later calls to
// open_log() see that the log no longer matches the PCRs.
void write_record(int fd, unsigned pcr_index, const TPML_DIGEST_VALUES &values, int event_type,
                  const char *description) {
        OwnedJsonVariant digests;
        for (uint32_t i = 0; i < values.count; i++) {
                // One object per bank, for example {"hashAlg": …, "digest": …} with 32 bytes of
                // digest for SHA-256. The digest union is larger than most digests, so the length
                // has to come from the algorithm.
                const TPMT_HA &ha = values.digests[i];
                int size = tpm2_hash_alg_to_size(ha.hashAlg);
                int r = vx_json_variant_append_arrayb(
                        inout(digests), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "hashAlg", VX_JSON_BUILD_STRING,
                        tpm2_hash_alg_to_string(ha.hashAlg), VX_JSON_BUILD_PAIR, "digest", VX_JSON_BUILD_HEX,
                        &ha.digest, static_cast<size_t>(size), VX_JSON_BUILD_OBJECT_END);
                if (r < 0) {
                        log_debug_errno(r, "Failed to append digest object to JSON array: %m");
                        return;
                }
        }

        // CLOCK_BOOTTIME starts again at every boot, so the timestamp below means something only
        // together with the ID of the boot it was taken in.
        vx_id128_t boot_id;
        if (int r = vx_id128_get_boot(&boot_id); r < 0) {
                log_debug_errno(r, "Failed to acquire boot ID: %m");
                return;
        }

        OwnedJsonVariant record;
        // A NULL description and a negative event_type leave out "string" and "eventType"; the
        // remaining fields are present in every record.
        int r = vx_json_build(
                record.put(), VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR, "pcr", VX_JSON_BUILD_UNSIGNED,
                static_cast<uint64_t>(pcr_index), VX_JSON_BUILD_PAIR, "digests", VX_JSON_BUILD_VARIANT, digests.get(),
                VX_JSON_BUILD_PAIR, "content_type", VX_JSON_BUILD_STRING, "vexmora", VX_JSON_BUILD_PAIR, "content",
                VX_JSON_BUILD_OBJECT_BEGIN, VX_JSON_BUILD_PAIR_CONDITION, description != nullptr, "string",
                VX_JSON_BUILD_STRING, description, VX_JSON_BUILD_PAIR, "bootId", VX_JSON_BUILD_ID128, &boot_id,
                VX_JSON_BUILD_PAIR, "timestamp", VX_JSON_BUILD_UNSIGNED, static_cast<uint64_t>(now(CLOCK_BOOTTIME)),
                VX_JSON_BUILD_PAIR_CONDITION, event_type >= 0, "eventType", VX_JSON_BUILD_STRING,
                tpm2_userspace_event_type_to_string(event_type), VX_JSON_BUILD_OBJECT_END, VX_JSON_BUILD_OBJECT_END);
        if (r < 0) {
                log_debug_errno(r, "Failed to build log record JSON: %m");
                return;
        }

        Owned<char, free> text;
        if (r = static_cast<int>(vx_json_variant_format(record.get(), VX_JSON_FORMAT_SEQ, text.put())); r < 0) {
                log_debug_errno(r, "Failed to format JSON: %m");
                return;
        }
        // Moves past the existing records, since the descriptor was opened at offset 0 and a write
        // there would overwrite the oldest ones. The lock keeps other cooperating writers from
        // moving the end in the meantime.
        if (lseek(fd, 0, SEEK_END) < 0) {
                log_debug_errno(errno, "Failed to seek to end of JSON log: %m");
                return;
        }
        if (r = loop_write(fd, text.get(), strlen(text.get())); r < 0) {
                log_debug_errno(r, "Failed to write JSON data to log: %m");
                return;
        }
        // The data must reach the disk before the mark is removed. In the opposite order, a crash
        // could leave a truncated record in a file whose mode says it is complete.
        if (fsync(fd) < 0) {
                log_debug_errno(errno, "Failed to sync JSON data: %m");
                return;
        }
        if (fchmod(fd, LOG_MODE) < 0) {
                log_debug_errno(errno, "Failed to chmod() TPM log file, ignoring: %m");
                return;
        }
        // Makes the mode change durable too. A failure here is only logged, as the record itself
        // was synced above.
        if (r = fsync_full(fd); r < 0)
                log_debug_errno(r, "Failed to sync JSON log: %m");
}

} // namespace

// Hashes the data once per bank, marks the log, extends the PCR, then writes the record. With a
// secret, the digest is an HMAC keyed by it instead of a plain hash. Returns 0 once the PCR has
// been extended, whether or not the record could be written.
int tpm2_extend_bytes(Tpm2Context *c, char **banks, unsigned pcr_index, const void *data, size_t data_size,
                      const void *secret, size_t secret_size, int event_type, const char *description) {
        assert_se(c);
        assert_se(data || data_size == 0);
        assert_se(secret || secret_size == 0);

        // SIZE_MAX means "NUL-terminated string, measure up to the terminator", so "abc" counts as
        // 3 bytes. The assertions above have already ruled out a null pointer with this length.
        if (data_size == SIZE_MAX)
                data_size = strlen(static_cast<const char *>(data));
        if (secret_size == SIZE_MAX)
                secret_size = strlen(static_cast<const char *>(secret));

        if (pcr_index >= TPM2_PCRS_MAX)
                return log_debug_errno(SYNTHETIC_ERRNO(EOPNOTSUPP), "Can't measure into unsupported PCR %u, refusing.",
                                       pcr_index);
        // With no banks there is nothing to extend: this is success, and neither the log nor the
        // TPM is touched.
        if (strv_length(banks) == 0)
                return 0;

        TPML_DIGEST_VALUES values = {};
        for (char **bank = banks; *bank; bank++) {
                const EVP_MD *md = EVP_get_digestbyname(*bank);
                assert_se(md);

                // Checked before values.digests is indexed with count. A seventeenth bank fails
                // here, before the PCR or the log has been changed.
                if (values.count >= MAX_BANKS)
                        return log_debug_errno(SYNTHETIC_ERRNO(E2BIG), "Too many banks selected.");
                // Both hash calls below write straight into the digest union and are given no
                // output size, so a digest that doesn't fit must be refused first.
                if (static_cast<size_t>(EVP_MD_get_size(md)) > sizeof(TPMU_HA))
                        return log_debug_errno(SYNTHETIC_ERRNO(E2BIG), "Hash result too large for TPM2.");
                // Looks up OpenSSL's own name for the digest rather than the caller's spelling, so
                // an alias that OpenSSL accepts still maps to the TPM algorithm.
                int alg = tpm2_hash_alg_from_string(EVP_MD_get0_name(md));
                if (alg < 0)
                        return log_debug_errno(alg, "Can't map hash name to TPM2.");

                TPMT_HA &ha = values.digests[values.count];
                ha.hashAlg = static_cast<TPMI_ALG_HASH>(alg);
                auto *out = reinterpret_cast<unsigned char *>(&ha.digest);
                // The pointer decides, not the length: a non-null secret of length 0 still gives
                // an HMAC, which differs from the plain hash of the same data.
                if (secret) {
                        // The key may be empty; HMAC() takes a NULL key as "no key".
                        static const unsigned char empty = 0;
                        if (!HMAC(md, secret_size > 0 ? secret : &empty, static_cast<int>(secret_size),
                                  static_cast<const unsigned char *>(data), data_size, out, nullptr))
                                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE),
                                                       "Failed to calculate HMAC of data to measure.");
                } else if (EVP_Digest(data, data_size, out, nullptr, md, nullptr) != 1)
                        return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to hash data to measure.");
                values.count++;
        }

        const char *path = tpm2_userspace_log_path();
        // Opened before the extend so that the in-progress mark is set by the time the PCR
        // changes. If the process dies between the two steps, the mark shows that the log may lack
        // a record. A result of -1 just means no record is written.
        OwnedFd log_fd{open_log(path)};

        // One command carries the digests for all the banks in values, each going to the same PCR
        // index in its own bank. The PCR handles are consecutive, so PCR 11 is ESYS_TR_PCR0 + 11.
        TSS2_RC rc = sym_Esys_PCR_Extend(c->esys, ESYS_TR_PCR0 + pcr_index, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                         ESYS_TR_NONE, &values);
        if (rc != TSS2_RC_SUCCESS) {
                // A TPM that answered with an error left the PCR as it was, so the log still replays: drop the
                // mark. When the answer never came the PCR is unknown, and the mark stays.
                if (log_fd && (rc & TSS2_RC_LAYER_MASK) == TSS2_TPM_RC_LAYER)
                        (void) fchmod(log_fd.get(), LOG_MODE);
                return log_debug_errno(SYNTHETIC_ERRNO(ENOTRECOVERABLE), "Failed to measure into PCR %u: %s", pcr_index,
                                       sym_Tss2_RC_Decode(rc));
        }

        // The lock is released when log_fd is closed on return, so the record is finished before
        // the next user of the lock can begin.
        if (log_fd)
                write_record(log_fd.get(), pcr_index, values, event_type, description);
        return 0;
}
