// Builders of single eBPF instructions in the kernel's 8-byte encoding, for the programs the manager
// writes by hand. All are constant expressions, so a program's fixed blocks can be tables.
#pragma once

#include <linux/bpf.h>
#include <stdint.h>

namespace bpf_insn_build {

constexpr struct bpf_insn make(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
        struct bpf_insn i = {};
        i.code = code;
        i.dst_reg = dst & 0xf;
        i.src_reg = src & 0xf;
        i.off = off;
        i.imm = imm;
        return i;
}

// dst = src (64 bits)
constexpr struct bpf_insn mov64_reg(uint8_t dst, uint8_t src) {
        return make(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0);
}
// wdst = wsrc
constexpr struct bpf_insn mov32_reg(uint8_t dst, uint8_t src) {
        return make(BPF_ALU | BPF_MOV | BPF_X, dst, src, 0, 0);
}
constexpr struct bpf_insn mov64_imm(uint8_t dst, int32_t imm) {
        return make(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, imm);
}
constexpr struct bpf_insn mov32_imm(uint8_t dst, int32_t imm) {
        return make(BPF_ALU | BPF_MOV | BPF_K, dst, 0, 0, imm);
}
// op is BPF_ADD, BPF_AND, BPF_OR, BPF_RSH …
constexpr struct bpf_insn alu64_imm(uint8_t op, uint8_t dst, int32_t imm) {
        return make(BPF_ALU64 | op | BPF_K, dst, 0, 0, imm);
}
constexpr struct bpf_insn alu32_imm(uint8_t op, uint8_t dst, int32_t imm) {
        return make(BPF_ALU | op | BPF_K, dst, 0, 0, imm);
}
// dst = *(size *)(src + off); size is BPF_W, BPF_H, BPF_B or BPF_DW
constexpr struct bpf_insn ldx_mem(uint8_t size, uint8_t dst, uint8_t src, int16_t off) {
        return make(BPF_LDX | size | BPF_MEM, dst, src, off, 0);
}
// *(size *)(dst + off) = src
constexpr struct bpf_insn stx_mem(uint8_t size, uint8_t dst, uint8_t src, int16_t off) {
        return make(BPF_STX | size | BPF_MEM, dst, src, off, 0);
}
// *(size *)(dst + off) = imm
constexpr struct bpf_insn st_mem(uint8_t size, uint8_t dst, int16_t off, int32_t imm) {
        return make(BPF_ST | size | BPF_MEM, dst, 0, off, imm);
}
// *(u64 *)(dst + off) += src, atomically
constexpr struct bpf_insn atomic_add64(uint8_t dst, uint8_t src, int16_t off) {
        return make(BPF_STX | BPF_DW | BPF_ATOMIC, dst, src, off, BPF_ADD);
}
// if (dst op imm) skip off instructions; op is BPF_JEQ, BPF_JNE …
constexpr struct bpf_insn jmp_imm(uint8_t op, uint8_t dst, int32_t imm, int16_t off) {
        return make(BPF_JMP | op | BPF_K, dst, 0, off, imm);
}
constexpr struct bpf_insn jmp_reg(uint8_t op, uint8_t dst, uint8_t src, int16_t off) {
        return make(BPF_JMP | op | BPF_X, dst, src, off, 0);
}
constexpr struct bpf_insn jmp_a(int16_t off) {
        return make(BPF_JMP | BPF_JA, 0, 0, off, 0);
}
constexpr struct bpf_insn call(int32_t func) {
        return make(BPF_JMP | BPF_CALL, 0, 0, 0, func);
}
constexpr struct bpf_insn exit_insn() {
        return make(BPF_JMP | BPF_EXIT, 0, 0, 0, 0);
}
// The first slot of a map reference load into dst; the second slot is ld_imm64_high().
constexpr struct bpf_insn ld_map_fd(uint8_t dst, int32_t fd) {
        return make(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd);
}
constexpr struct bpf_insn ld_imm64_high() {
        return make(0, 0, 0, 0, 0);
}

} // namespace bpf_insn_build
