// The probe kernel's arm64 Image header, with a one-section PE header from which the payload tool takes the
// code size, and its entry: the boot protocol's registers are kept for the check, a stack set up, then C++.
        .section .head, "ax", %progbits
        .globl _head
_head:
        b probe_start                           // code0
        .long 0                                 // code1
        .quad 0                                 // text offset
        .quad __image_size                      // the memory the image needs, its zeroed globals and stack too
        .quad 0xa                               // little-endian, 4 KiB pages, anywhere in memory
        .quad 0, 0, 0
        .ascii "ARM\x64"
        .long pe_header - _head
pe_header:
        .ascii "PE\0\0"
        .short 0xaa64, 1
        .long 0, 0, 0
        .short 0, 0x0206                        // no optional header
        .ascii ".text\0\0\0"
        .long __code_end, 0, __code_end, 0
        .long 0, 0
        .short 0, 0
        .long 0x60000020

        .section .text.probe_start, "ax", %progbits
probe_start:
        adrp x9, __stack_top
        add x9, x9, :lo12:__stack_top
        mov sp, x9
        bl probe_main
1:      wfi
        b 1b

        .section .note.GNU-stack, "", %progbits
