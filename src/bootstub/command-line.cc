#include "command-line.h"

#include "console.h"
#include "firmware.h"
#include "graphics.h"
#include "measure.h"
#include "memory-string.h"
#include "stub-state.h"

namespace bootstub {

namespace {

constexpr uint32_t REPLACEMENT_CHARACTER = 0xfffd;

bool is_space(char c) {
        return (char_class(static_cast<unsigned char>(c)) & CHAR_SPACE) != 0;
}

bool is_high_surrogate(uint32_t u) {
        return u >= 0xd800 && u <= 0xdbff;
}

bool is_low_surrogate(uint32_t u) {
        return u >= 0xdc00 && u <= 0xdfff;
}

bool ends_text(CHAR16 u) {
        return u == 0 || u == u'\n';
}

// The UTF-8 length of the options, cut at the last white space outside quotes when it passes the limit.
size_t count_utf8(const CHAR16 *units, size_t count) {
        size_t length = 0, safe = 0;
        bool quoted = false;
        for (size_t i = 0; i < count && !ends_text(units[i]); i++) {
                uint32_t u = units[i];
                if (u == '"') {
                        quoted = !quoted;
                        length++;
                } else if (u < 0x80) {
                        if (!quoted && is_space(static_cast<char>(u)))
                                safe = length;
                        length++;
                } else if (u < 0x800)
                        length += 2;
                else if (is_high_surrogate(u)) {
                        if (i + 1 < count && is_low_surrogate(units[i + 1])) {
                                length += 4;
                                i++;
                        } else if (i + 1 < count && !ends_text(units[i + 1]))
                                length += 3;
                        // A high surrogate that ends the text is dropped.
                } else
                        length += 3;
                if (length > COMMAND_LINE_MAX) {
                        stub_print(STUB_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
                                   static_cast<int>(safe));
                        return safe;
                }
        }
        return length;
}

// Writes the counted bytes, never reading past the options: they need not end in a NUL.
void write_utf8(const CHAR16 *units, size_t count, char *out, size_t length) {
        size_t used = 0;
        for (size_t i = 0; i < count && !ends_text(units[i]);) {
                uint32_t c = units[i++];
                if (is_high_surrogate(c) && i < count && is_low_surrogate(units[i]))
                        c = 0x10000 + ((c - 0xd800) << 10) + (units[i++] - 0xdc00);
                else if (is_high_surrogate(c) || is_low_surrogate(c))
                        c = REPLACEMENT_CHARACTER;
                size_t need = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
                if (need > length - used)
                        break;
                auto *p = reinterpret_cast<unsigned char *>(out + used);
                if (need == 1)
                        p[0] = static_cast<unsigned char>(c);
                else if (need == 2) {
                        p[0] = static_cast<unsigned char>(0xc0 | (c >> 6));
                        p[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
                } else if (need == 3) {
                        p[0] = static_cast<unsigned char>(0xe0 | (c >> 12));
                        p[1] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
                        p[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
                } else {
                        p[0] = static_cast<unsigned char>(0xf0 | (c >> 18));
                        p[1] = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3f));
                        p[2] = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3f));
                        p[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
                }
                used += need;
        }
        out[used] = 0;
}

void apply_efi_list(const char *list) {
        StubOptions &o = stub_options;
        if (option_list_contains(list, "novamap"))
                o.no_virtual_map = true;
        o.no_soft_reserve = option_list_contains(list, "nosoftreserve");
        if (option_list_contains(list, "disable_early_pci_dma"))
                o.quiesce_pci = true;
        if (option_list_contains(list, "no_disable_early_pci_dma"))
                o.quiesce_pci = false;
        if (option_list_contains(list, "debug"))
                o.log_threshold = 10;
}

} // namespace

char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image) {
        uint32_t size = loaded_image->LoadOptionsSize;
        const auto *units = static_cast<const CHAR16 *>(loaded_image->LoadOptions);
        if (size != 0)
                measure_tagged_data(loaded_image->LoadOptions, size, EVENT_LOAD_OPTIONS);
        size_t count = units ? size / 2 : 0;
        size_t length = count_utf8(units, count);
        void *p = nullptr;
        if (efi_error(allocate_pool(EfiLoaderData, length + 1, &p)))
                return nullptr;
        auto *text = static_cast<char *>(p);
        write_utf8(units, count, text, length);
        return text;
}

char *split_next_argument(char *text, char **param_out, char **value_out) {
        bool in_quotes = false, quoted = false;
        if (*text == '"') {
                text++;
                in_quotes = quoted = true;
        }
        size_t stop = 0, split = 0;
        for (; text[stop] != 0; stop++) {
                if (!in_quotes && is_space(text[stop]))
                        break;
                if (split == 0 && stop != 0 && text[stop] == '=')
                        split = stop;
                if (text[stop] == '"')
                        in_quotes = !in_quotes;
        }
        *param_out = text;
        *value_out = nullptr;
        if (split != 0) {
                text[split] = 0;
                char *value = text + split + 1;
                if (*value == '"') {
                        value++;
                        if (text[stop - 1] == '"')
                                text[stop - 1] = 0;
                }
                *value_out = value;
        }
        if (quoted && stop != 0 && text[stop - 1] == '"')
                text[stop - 1] = 0;
        char *next = text + stop;
        if (*next != 0)
                *next++ = 0;
        return const_cast<char *>(skip_whitespace(next));
}

bool option_list_contains(const char *list, const char *item) {
        size_t n = strlen(item);
        while (*list != 0) {
                if (strncmp(list, item, n) == 0 && (list[n] == ',' || list[n] == 0))
                        return true;
                const char *comma = static_cast<const char *>(memchr(list, ',', strlen(list)));
                if (!comma)
                        return false;
                list = comma + 1;
        }
        return false;
}

EFI_STATUS apply_stub_options(const char *text) {
        if (!text)
                return EFI_SUCCESS;
        size_t length = strnlen(text, COMMAND_LINE_MAX);
        void *p = nullptr;
        if (EFI_STATUS s = allocate_pool(EfiLoaderData, length + 1, &p); efi_error(s))
                return s;
        auto *copy = static_cast<char *>(p);
        memmove(copy, text, length);
        copy[length] = 0;

        char *pos = const_cast<char *>(skip_whitespace(copy));
        while (*pos != 0) {
                char *param, *value;
                pos = split_next_argument(pos, &param, &value);
                if (!value && strcmp(param, "--") == 0)
                        break;
                if (strcmp(param, "nokaslr") == 0)
                        stub_options.no_kaslr = true;
                else if (strcmp(param, "quiet") == 0)
                        stub_options.log_threshold = 4;
                else if (strcmp(param, "noinitrd") == 0)
                        stub_options.no_initrd = true;
                else if (value && strcmp(param, "efi") == 0)
                        apply_efi_list(value);
                else if (value && strcmp(param, "video") == 0 && has_prefix(value, "efifb:"))
                        parse_video_request(value + 6);
        }
        boot_services()->FreePool(copy);
        return EFI_SUCCESS;
}

EFI_STATUS stub_read_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line_out) {
        char *text = load_options_to_utf8(loaded_image);
        if (!text) {
                stub_print(STUB_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
                return EFI_OUT_OF_RESOURCES;
        }
        if (EFI_STATUS s = apply_stub_options(text); efi_error(s)) {
                stub_print(STUB_ERROR "ERROR: Failed to parse EFI load options\n");
                boot_services()->FreePool(text);
                return s;
        }
        if (text[0] == 0)
                if (EFI_STATUS s = apply_stub_options(BUILTIN_COMMAND_LINE); efi_error(s)) {
                        stub_print(STUB_ERROR "ERROR: Failed to parse built-in command line\n");
                        boot_services()->FreePool(text);
                        return s;
                }
        *command_line_out = text;
        return EFI_SUCCESS;
}

} // namespace bootstub
