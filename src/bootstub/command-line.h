// The kernel command line: the image's UTF-16 load options converted to UTF-8 within 2047 bytes, never cut
// inside an argument, measured into PCR 9, and the options the stub itself reads applied to StubOptions.
#pragma once

#include <stddef.h>

#include "efi.h"

namespace bootstub {

constexpr size_t COMMAND_LINE_MAX = 2047;

// Applied when the load options are empty, but never passed on to the kernel.
inline constexpr char BUILTIN_COMMAND_LINE[] = "console=ttyAMA0";
inline constexpr CHAR16 BUILTIN_COMMAND_LINE_UTF16[] = u"console=ttyAMA0";

// On success *command_line_out is EfiLoaderData pool the caller frees; empty when the options were.
EFI_STATUS stub_read_command_line(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image, char **command_line_out);
// Null only when the pool is exhausted.
char *load_options_to_utf8(const EFI_LOADED_IMAGE_PROTOCOL *loaded_image);
// Fails only when its working copy cannot be allocated; a null text changes nothing.
EFI_STATUS apply_stub_options(const char *text);
// Terminates the parameter and the value in place; *value_out is null without "=". Returns the next argument.
char *split_next_argument(char *text, char **param_out, char **value_out);
bool option_list_contains(const char *list, const char *item);

} // namespace bootstub
