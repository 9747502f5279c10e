// PCR reads from a TPM 2.0 behind a memory-mapped FIFO interface, driven from user space through /dev/mem:
// for guests whose kernel has no driver for that interface (Debian's arm64 kernel under qemu's virt machine,
// with its tpm-tis-device).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vxtest {

class TpmTisMmio {
      public:
        // The interface's registers at physical address base (locality 0); ok() tells whether they are mapped.
        explicit TpmTisMmio(uint64_t base) {
                fd_ = open("/dev/mem", O_RDWR | O_SYNC | O_CLOEXEC);
                if (fd_ < 0)
                        return;
                void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(base));
                if (p != MAP_FAILED)
                        regs_ = static_cast<volatile uint8_t *>(p);
        }
        ~TpmTisMmio() {
                if (regs_)
                        munmap(const_cast<uint8_t *>(regs_), kSize);
                if (fd_ >= 0)
                        close(fd_);
        }
        TpmTisMmio(const TpmTisMmio &) = delete;
        TpmTisMmio &operator=(const TpmTisMmio &) = delete;
        bool ok() const { return regs_ != nullptr; }

        // The SHA-256 bank's value of PCR pcr, in hex; "" with why set when the TPM did not give it.
        std::string pcr_sha256(unsigned pcr, std::string *why) {
                // TPM2_PCR_Read of one selection: the SHA-256 bank, a three-byte bitmap.
                std::vector<uint8_t> cmd = {0x80, 0x01, 0, 0, 0, 20, 0, 0, 0x01, 0x7e, 0, 0, 0, 1, 0x00, 0x0b, 3};
                cmd.push_back(0);
                cmd.push_back(0);
                cmd.push_back(0);
                cmd[17 + pcr / 8] = static_cast<uint8_t>(1u << (pcr % 8));
                std::vector<uint8_t> rsp;
                if (!transmit(cmd, &rsp, why))
                        return "";
                // Header (10), update counter (4), the selection echoed (4 + 2 + 1 + 3), digest count (4), size (2).
                constexpr size_t kDigestAt = 10 + 4 + 10 + 4 + 2;
                uint32_t rc = be32(rsp, 6);
                if (rc != 0) {
                        *why = "TPM2_PCR_Read answered " + std::to_string(rc);
                        return "";
                }
                if (rsp.size() < kDigestAt + 32 || be32(rsp, 24) != 1 || rsp[28] != 0 || rsp[29] != 32) {
                        *why = "TPM2_PCR_Read gave no SHA-256 digest";
                        return "";
                }
                std::string hex;
                for (size_t i = 0; i < 32; i++) {
                        static const char digits[] = "0123456789abcdef";
                        hex += digits[rsp[kDigestAt + i] >> 4];
                        hex += digits[rsp[kDigestAt + i] & 15];
                }
                return hex;
        }

      private:
        static constexpr size_t kSize = 0x1000;
        static constexpr size_t kAccess = 0x00, kStatus = 0x18, kFifo = 0x24;
        static constexpr uint8_t kRequestUse = 0x02, kActiveLocality = 0x20, kRegValid = 0x80;
        static constexpr uint8_t kCommandReady = 0x40, kGo = 0x20, kDataAvail = 0x10, kStatusValid = 0x80;

        static uint32_t be32(const std::vector<uint8_t> &b, size_t at) {
                return at + 4 > b.size() ? 0
                                         : (uint32_t{b[at]} << 24) | (uint32_t{b[at + 1]} << 16) |
                                                   (uint32_t{b[at + 2]} << 8) | b[at + 3];
        }
        uint8_t reg(size_t at) const { return regs_[at]; }
        void set(size_t at, uint8_t v) { regs_[at] = v; }
        // Polls until reg(at) has every bit of mask, for up to ten seconds of the emulated machine's time.
        bool wait_bits(size_t at, uint8_t mask) const {
                for (int i = 0; i < 10000; i++) {
                        if ((reg(at) & mask) == mask)
                                return true;
                        struct timespec ms = {0, 1000 * 1000};
                        nanosleep(&ms, nullptr);
                }
                return false;
        }
        bool transmit(const std::vector<uint8_t> &cmd, std::vector<uint8_t> *rsp, std::string *why) {
                set(kAccess, kRequestUse);
                if (!wait_bits(kAccess, kActiveLocality | kRegValid)) {
                        *why = "locality 0 was not granted";
                        return false;
                }
                set(kStatus, kCommandReady);
                if (!wait_bits(kStatus, kCommandReady)) {
                        *why = "the TPM did not become ready";
                        return false;
                }
                for (uint8_t b : cmd)
                        set(kFifo, b);
                set(kStatus, kGo);
                if (!wait_bits(kStatus, kStatusValid | kDataAvail)) {
                        *why = "the TPM did not answer";
                        return false;
                }
                for (size_t i = 0; i < 6; i++)
                        rsp->push_back(reg(kFifo));
                const uint32_t size = be32(*rsp, 2);
                while (rsp->size() < size && rsp->size() < 4096)
                        rsp->push_back(reg(kFifo));
                set(kStatus, kCommandReady);
                set(kAccess, kActiveLocality); // gives the locality up
                if (rsp->size() != size) {
                        *why = "the answer's size " + std::to_string(size) + " is out of bounds";
                        return false;
                }
                return true;
        }

        int fd_ = -1;
        volatile uint8_t *regs_ = nullptr;
};

} // namespace vxtest
