// What the firmware test starts in place of the stub, inside the real PE layout: it reports on the console
// what the layout gave it (the payload record the entry filled, an initialized and a zeroed global) and
// powers the machine off.
#include <stdint.h>

#include "bootstub/efi.h"

namespace bootstub {
struct KernelPayload {
        const uint8_t *data;
        uint64_t size;
        uint64_t code_size;
};
[[gnu::visibility("hidden")]] constinit KernelPayload stub_payload = {};
} // namespace bootstub

using namespace bootstub;

[[gnu::visibility("hidden")]] constinit uint32_t standin_marker = 0x5eed5eed;
[[gnu::visibility("hidden")]] constinit uint8_t standin_zeroed[0x100] = {};

namespace {

void print(EFI_SYSTEM_TABLE *st, const char *text) {
        CHAR16 line[128];
        size_t n = 0;
        while (*text && n < 127)
                line[n++] = static_cast<unsigned char>(*text++);
        line[n] = 0;
        st->ConOut->OutputString(st->ConOut, line);
}

void print_number(EFI_SYSTEM_TABLE *st, uint64_t v) {
        char digits[24];
        int n = 23;
        digits[n] = 0;
        do {
                digits[--n] = static_cast<char>('0' + v % 10);
                v /= 10;
        } while (v);
        print(st, digits + n);
}

} // namespace

extern "C" EFI_STATUS EFIAPI stub_entry([[maybe_unused]] EFI_HANDLE image, EFI_SYSTEM_TABLE *st) {
        const KernelPayload &p = stub_payload;
        bool zeroed = true;
        for (uint8_t b : standin_zeroed)
                zeroed &= b == 0;
        print(st, "\r\nvx-layout: payload ");
        print_number(st, p.size);
        print(st, " bytes, code ");
        print_number(st, p.code_size);
        print(st, p.data && p.size >= 4 && p.data[0] == 0x1f && p.data[1] == 0x8b ? ", gzip" : ", no gzip");
        print(st, standin_marker == 0x5eed5eed ? ", data" : ", no data");
        print(st, zeroed ? ", zeroed" : ", not zeroed");
        print(st, "\r\n");
#ifdef VX_STANDIN_RETURNS
        // Started by the test loader: show the load options it passed and hand a failure back to it.
        print(st, "vx-layout: options \"");
        EFI_GUID guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
        void *li = nullptr;
        if (!efi_error(st->BootServices->HandleProtocol(image, &guid, &li))) {
                auto *loaded = static_cast<EFI_LOADED_IMAGE_PROTOCOL *>(li);
                auto *units = static_cast<const CHAR16 *>(loaded->LoadOptions);
                char text[128];
                size_t n = 0;
                for (size_t i = 0; units && i < loaded->LoadOptionsSize / 2 && n < sizeof text - 1; i++)
                        text[n++] = units[i] < 0x80 ? static_cast<char>(units[i]) : '?';
                text[n] = 0;
                print(st, text);
        }
        print(st, "\"\r\n");
        return EFI_LOAD_ERROR;
#else
        st->RuntimeServices->ResetSystem(EfiResetShutdown, EFI_SUCCESS, 0, nullptr);
        return EFI_SUCCESS;
#endif
}
