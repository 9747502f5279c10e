// The stub's messages on the firmware's text console: level markers, the threshold filter, the
// "EFI stub: " prefix, UTF-8 to UTF-16 conversion and the small formatter.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#include "efi.h"

// A message begins with a level marker: 0x01 and the level digit.
#define STUB_ERROR                                                                                                     \
        "\x01"                                                                                                         \
        "3"
#define STUB_WARNING                                                                                                   \
        "\x01"                                                                                                         \
        "4"
#define STUB_INFO                                                                                                      \
        "\x01"                                                                                                         \
        "6"

namespace bootstub {

constexpr size_t PRINT_BUFFER_SIZE = 256;
constexpr size_t CONSOLE_CHUNK_UNITS = 128;

// The bytes the formatter produced, 0 when the message was filtered out, -1 when it was truncated.
int stub_print(const char *format, ...) __attribute__((format(printf, 1, 2)));
void print_utf8(const char *text);
void print_utf16(const CHAR16 *text);
// The marker's character ("0" to "7" or "c"), else 0.
char message_level_char(const char *format);
// Writes at most size bytes including the terminator; returns the length of the full output. "%ls" takes
// UTF-16 text, so the C library's format checking does not apply.
int format_text_v(char *buffer, size_t size, const char *format, va_list args);
int format_text(char *buffer, size_t size, const char *format, ...);

} // namespace bootstub
