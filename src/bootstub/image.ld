/* The image's layout: headers in the first page, then .text (code, the payload, read-only data), .sbat and
   .data, each at a file offset equal to its address. The firmware loads .data's first 0x200 bytes and zeroes
   the rest of its 0x400, where the uninitialized globals live. */
ENTRY(efi_pe_entry)

SECTIONS
{
        . = 0;
        .head : { KEEP(*(.head)) }

        . = 0x1000;
        .text : {
                __text_start = .;
                KEEP(*(.text.entry))
                *(.text .text.*)
                __payload_start = .;
                KEEP(*(.payload))
                __payload_end = .;
                *(.rodata .rodata.* .srodata .srodata.*)
                . = ALIGN(0x1000);
                __text_end = .;
        }

        .sbat : {
                __sbat_start = .;
                KEEP(*(.sbat))
                . = __sbat_start + 0x1000;
        }

        .data : {
                __data_start = .;
                *(.data .data.* .got .got.plt)
                . = __data_start + 0x200;
        }
        .bss (NOLOAD) : {
                *(.bss .bss.* COMMON)
        }
        ASSERT(. <= __data_start + 0x400, "the stub's globals exceed 0x400 bytes")

        /DISCARD/ : { *(.comment .note.* .eh_frame .eh_frame_hdr .dynamic .dynsym .dynstr .hash .gnu.hash .interp) }

        __payload_offset = ABSOLUTE(__payload_start);
        __payload_size = ABSOLUTE(__payload_end - __payload_start);
        __text_size = ABSOLUTE(__text_end - __text_start);
        __entry_address = ABSOLUTE(efi_pe_entry);
        __image_size = ABSOLUTE(__data_start + 0x1000);
}
