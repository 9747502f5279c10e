// The cache-maintenance instructions the stub needs once the kernel's code is in place.
        .macro cpu_function name
        .section .text.\name, "ax", %progbits
        .globl \name
        .hidden \name
        .type \name, %function
        .p2align 2
\name:
        .endm

        cpu_function cpu_read_ctr_el0
        mrs x0, ctr_el0
        ret
        .size cpu_read_ctr_el0, . - cpu_read_ctr_el0

        cpu_function cpu_read_clidr_el1
        mrs x0, clidr_el1
        ret
        .size cpu_read_clidr_el1, . - cpu_read_clidr_el1

        cpu_function cpu_dc_civac
        dc civac, x0
        ret
        .size cpu_dc_civac, . - cpu_dc_civac

        cpu_function cpu_ic_ialluis
        ic ialluis
        ret
        .size cpu_ic_ialluis, . - cpu_ic_ialluis

        cpu_function cpu_dsb_ish
        dsb ish
        ret
        .size cpu_dsb_ish, . - cpu_dsb_ish

        cpu_function cpu_isb
        isb
        ret
        .size cpu_isb, . - cpu_isb

        .section .note.GNU-stack, "", %progbits
