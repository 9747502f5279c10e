// The image's SBAT records: the format's own, then the kernel package's; the section is padded to 4 KiB.
        .section .sbat, "a", %progbits
        .ascii "sbat,1,SBAT Version,sbat,1,https://vexmora.invalid/docs/sbat.md\n"
        .ascii "vexmora-linux,1,vexmora,linux,1,mailto:security@vexmora.invalid\n"
