// A stand-in for the system's NSS module: its block switch appends each call ("1" or "0") to the file
// $VX_TEST_NSS_BLOCK_LOG and returns the negative errno in $VX_TEST_NSS_BLOCK_RESULT (0 when unset).
// Built a second time without the switch.
#include <stdio.h>
#include <stdlib.h>

#if VX_NSS_BLOCK_SWITCH
extern "C" __attribute__((visibility("default"))) int _nss_vexmora_block(bool b) {
        if (const char *log = getenv("VX_TEST_NSS_BLOCK_LOG"))
                if (FILE *f = fopen(log, "ae")) {
                        fputs(b ? "1" : "0", f);
                        fclose(f);
                }
        const char *r = getenv("VX_TEST_NSS_BLOCK_RESULT");
        return r ? atoi(r) : 0;
}
#else
extern "C" __attribute__((visibility("default"))) int _nss_vexmora_other(void) {
        return 0;
}
#endif
