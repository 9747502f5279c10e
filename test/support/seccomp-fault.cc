// Seccomp fault injection as a classic BPF program: an architecture check, then one block per fault.
#include "seccomp-fault.h"

#include <cerrno>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vxtest {
namespace {

#if defined(__x86_64__)
// Builds classic BPF filters that match system calls by number and, optionally, one masked
// argument, then installs them for the calling process. A program is an architecture check, one
// block per fault and a final allow; a block that does not match falls to the next, so the first
// match decides. Faults return an errno directly, while the listener variant parks the call until
// serve_seccomp_call() receives it, asks a callback and sends the reply.
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "seccomp fault injection supports x86_64 and arm64"
#endif

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Classic BPF loads 32 bits at a time, so a 64-bit argument is read as two words whose order in
// memory depends on the byte order.
constexpr uint32_t kLowHalf = 0, kHighHalf = 4;
#else
constexpr uint32_t kLowHalf = 4, kHighHalf = 0;
#endif

sock_filter stmt(uint16_t code, uint32_t k) {
        return BPF_STMT(code, k);
}

// jt and jf count the instructions to skip after this one: 0 goes on to the next.
sock_filter jump(uint16_t code, uint32_t k, uint8_t jt, uint8_t jf) {
        return BPF_JUMP(code, k, jt, jf);
}

uint32_t arg_offset(int arg, uint32_t half) {
        return offsetof(struct seccomp_data, args) + arg * sizeof(uint64_t) + half;
}

// One fault: [load nr, compare] [load, mask, compare] × 2 halves, return the action (by default the errno). A
// mismatch jumps past the block's end, to the next block.
void append_block(std::vector<sock_filter> &prog, const SyscallFault &f, uint32_t action = 0) {
        // n is the block's length, from which the jump distances follow. With an argument, the
        // mismatch jumps sit at 1, 4 and 7 and skip 7, 4 and 1 instructions, each landing on 9,
        // the next block's start. Adding an instruction means changing n and i too.
        const uint8_t n = f.arg < 0 ? 3 : 9;
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
        prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(f.nr), 0, n - 2));
        if (f.arg >= 0) {
                uint8_t i = 2;
                for (uint32_t half : {kLowHalf, kHighHalf}) {
                        uint32_t shift = half == kLowHalf ? 0 : 32;
                        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(f.arg, half)));
                        prog.push_back(stmt(BPF_ALU | BPF_AND | BPF_K, static_cast<uint32_t>(f.mask >> shift)));
                        prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(f.value >> shift), 0,
                                            n - (i + 2) - 1));
                        i += 3;
                }
        }
        // 0 stands for "use the fault's errno", so it cannot be passed as an action of its own.
        // With skip the errno is 0, which makes the call return 0 without running.
        if (action == 0)
                action = SECCOMP_RET_ERRNO | (static_cast<uint32_t>(f.error) & SECCOMP_RET_DATA);
        prog.push_back(stmt(BPF_RET | BPF_K, action));
}

void append_arch_check(std::vector<sock_filter> &prog) {
        prog.push_back(stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
        // A match skips the allow below; another architecture takes it, since its call numbers
        // mean different calls.
        prog.push_back(jump(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0));
        prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
}

} // namespace

int install_seccomp_faults(std::initializer_list<SyscallFault> faults) {
        std::vector<sock_filter> prog;
        append_arch_check(prog);
        for (const SyscallFault &f : faults) {
                // A value bit outside the mask could never match: mask 0x0f with value 0x10, for
                // example. Returning here leaves the process unchanged, as nothing has been
                // installed yet.
                if ((f.skip ? f.error != 0 : f.error <= 0 || f.error > 4095) || f.arg < -1 || f.arg > 5 || f.nr < 0 ||
                    (f.value & ~f.mask) != 0)
                        return -EINVAL;
                append_block(prog, f);
        }
        // The last block's mismatch jumps land here, so this return must follow all blocks.
        prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

        struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
        // Without this flag the kernel refuses a filter from a process lacking CAP_SYS_ADMIN. It
        // stays set even if the installation then fails.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
                return -errno;
        // TSYNC puts the filter on all threads or on none; a positive result is the ID of a thread
        // that prevented it.
        long r = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &fprog);
        if (r < 0)
                return -errno;
        if (r > 0) // a thread that could not be synchronised
                return -EBUSY;
        return 0;
}

int install_seccomp_listener(long nr, int arg, uint64_t value) {
        if (nr < 0 || arg < 0 || arg > 5)
                return -EINVAL;
        std::vector<sock_filter> prog;
        append_arch_check(prog);
        // The errno 1 is only a filler: with an explicit action, append_block() does not read it.
        append_block(prog, SyscallFault{nr, 1, arg, UINT64_MAX, value}, SECCOMP_RET_USER_NOTIF);
        prog.push_back(stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

        struct sock_fprog fprog = {static_cast<unsigned short>(prog.size()), prog.data()};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) < 0)
                return -errno;
        // Without TSYNC the filter covers the calling thread and what it starts later; threads
        // already running stay outside it and can serve the listener.
        long fd = syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &fprog);
        if (fd < 0)
                return -errno;
        return static_cast<int>(fd);
}

int serve_seccomp_call(int listener, const std::function<int64_t(const SeccompCall &)> &answer) {
        // The kernel's records may have grown past the headers': it says how large they are.
        struct seccomp_notif_sizes sizes = {};
        if (syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) < 0)
                return -errno;
        // The vectors start zeroed, which the receive ioctl requires of its buffer.
        std::vector<uint8_t> request(std::max<size_t>(sizes.seccomp_notif, sizeof(struct seccomp_notif)));
        std::vector<uint8_t> response(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(struct seccomp_notif_resp)));

        auto *req = reinterpret_cast<struct seccomp_notif *>(request.data());
        for (;;) {
                if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, req) == 0)
                        break;
                if (errno != EINTR)
                        return -errno;
        }
        SeccompCall call{req->data.nr, {}};
        std::copy(std::begin(req->data.args), std::end(req->data.args), call.args.begin());
        // The calling thread stays blocked in the kernel while answer runs.
        int64_t result = answer(call);

        auto *resp = reinterpret_cast<struct seccomp_notif_resp *>(response.data());
        // The id ties the reply to its call; if the caller has died meanwhile, the send fails and
        // that errno is returned.
        resp->id = req->id;
        // Tested first because the marker is itself negative and would otherwise be taken for an
        // errno. The kernel accepts the continue flag only with val and error both 0.
        if (result == kSeccompCallContinue) {
                resp->val = 0;
                resp->error = 0;
                resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        } else {
                // A result of 7 gives val 7 and error 0; -5 gives val 0 and error -5, as the
                // kernel expects the errno negated.
                resp->val = result >= 0 ? result : 0;
                resp->error = result >= 0 ? 0 : static_cast<int32_t>(result);
                resp->flags = 0;
        }
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, resp) < 0)
                return -errno;
        return 0;
}

int answer_seccomp_call(int listener, int64_t result) {
        return serve_seccomp_call(listener, [result](const SeccompCall &) { return result; });
}

} // namespace vxtest
