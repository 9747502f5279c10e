// The hand-over to the kernel: x0 = kernel base, x1 = device tree, x2 = its size (not passed on). The
// kernel's boot protocol wants the tree in x0 and x1 to x3 zero; the firmware's mapping and caches stay.
        .section .text.jump_to_kernel, "ax", %progbits
        .globl jump_to_kernel
        .hidden jump_to_kernel
        .type jump_to_kernel, %function
        .p2align 2
jump_to_kernel:
        mov x4, x0
        mov x0, x1
        mov x1, xzr
        mov x2, xzr
        mov x3, xzr
        br x4
        .size jump_to_kernel, . - jump_to_kernel

        .section .note.GNU-stack, "", %progbits
