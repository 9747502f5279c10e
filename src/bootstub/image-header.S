// The image's first page: the compressed-kernel header, then the PE headers the firmware loads it by, sized
// by the symbols of image.ld. The entry records where the payload lies and calls stub_entry. Every file
// offset equals its address, so the image needs no relocation.
//
// Built with -DVX_PAYLOAD_FILE="path" (the gzip member make-payload.py wrote) and -DVX_KERNEL_CODE_SIZE=n.

        .section .head, "a", %progbits
image_head:
        .ascii "MZ"
        .short 0
        .ascii "zimg"
        .long __payload_offset
        .long __payload_size
        .quad 0
        .ascii "gzip"
        .fill 28, 1, 0
        .long 0x818223cd
        .long pe_header - image_head

pe_header:
        .ascii "PE\0\0"
        .short 0xaa64                           // machine: Arm64
        .short 3                                // sections
        .long 0                                 // time stamp
        .long 0                                 // symbol table
        .long 0                                 // symbols
        .short section_table - optional_header
        .short 0x0206                           // executable, line numbers and debug information stripped

optional_header:
        .short 0x20b                            // PE32+
        .byte 0, 0                              // linker version
        .long __text_size                       // size of code
        .long 0x400                             // size of initialized data
        .long 0                                 // size of uninitialized data
        .long __entry_address
        .long 0x1000                            // base of code
        .quad 0                                 // image base
        .long 0x1000                            // section alignment
        .long 0x200                             // file alignment
        .short 0, 0                             // operating-system version
        .short 3, 0                             // image version
        .short 0, 0                             // subsystem version
        .long 0
        .long __image_size
        .long 0x1000                            // size of headers
        .long 0                                 // checksum
        .short 10                               // EFI application
        .short 0x0100                           // NX-compatible
        .quad 0, 0, 0, 0                        // stack and heap
        .long 0                                 // loader flags
        .long 6                                 // data directories
        .fill 6 * 8, 1, 0                       // none but the certificate table, which signing fills

section_table:
        .ascii ".text\0\0\0"
        .long __text_size, 0x1000, __text_size, 0x1000
        .long 0, 0
        .short 0, 0
        .long 0x60000020                        // code, execute, read

        .ascii ".sbat\0\0\0"
        .long 0x1000, __sbat_start, 0x1000, __sbat_start
        .long 0, 0
        .short 0, 0
        .long 0x42000040                        // initialized data, discardable, read

        .ascii ".data\0\0\0"
        .long 0x400, __data_start, 0x200, __data_start
        .long 0, 0
        .short 0, 0
        .long 0xc0000040                        // initialized data, read, write

// The firmware's call: x0 the image handle, x1 the system table, left as they are for stub_entry.
        .section .text.entry, "ax", %progbits
        .globl efi_pe_entry
        .hidden efi_pe_entry
        .type efi_pe_entry, %function
        .p2align 2
efi_pe_entry:
        adrp x2, _ZN8bootstub12stub_payloadE
        add x2, x2, :lo12:_ZN8bootstub12stub_payloadE
        adrp x3, __payload_start
        add x3, x3, :lo12:__payload_start
        str x3, [x2]                            // data
        adrp x4, __payload_end
        add x4, x4, :lo12:__payload_end
        sub x4, x4, x3
        str x4, [x2, #8]                        // size
        adrp x3, kernel_code_size
        ldr w3, [x3, :lo12:kernel_code_size]
        str x3, [x2, #16]                       // code size
        b stub_entry
        .size efi_pe_entry, . - efi_pe_entry

// The compressed kernel follows the code in .text.
        .section .payload, "a", %progbits
        .incbin VX_PAYLOAD_FILE

        .section .rodata.kernel_code_size, "a", %progbits
        .p2align 2
kernel_code_size:
        .long VX_KERNEL_CODE_SIZE

        .section .note.GNU-stack, "", %progbits
