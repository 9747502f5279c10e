/* The probe kernel: header, code, read-only data, data, then zeroed globals and its stack. */
ENTRY(_head)
SECTIONS
{
        . = 0;
        .head : { KEEP(*(.head)) }
        .text : { *(.text .text.*) }
        . = ALIGN(16);
        __code_end = .;
        .rodata : { *(.rodata .rodata.*) }
        .data : { *(.data .data.* .got .got.plt) }
        .bss (NOLOAD) : {
                *(.bss .bss.* COMMON)
                . = ALIGN(16);
                . += 0x4000;
                __stack_top = .;
        }
        . = ALIGN(0x1000);
        __image_size = ABSOLUTE(.);
        /DISCARD/ : { *(.comment .note.* .eh_frame .dynamic .dynsym .dynstr .hash .gnu.hash .interp) }
}
