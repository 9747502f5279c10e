// Conversions between binary data and text: single digits, hexadecimal, base32hex and base64.
#pragma once

#include "macro.h"

#ifdef __cplusplus
extern "C" {
#endif

// The digit helpers below take the low bits of x that one digit holds; the un*char helpers return
// the digit's value, or -EINVAL for a character outside the alphabet.
char octchar(int x) _const_;
int unoctchar(char c) _const_;
char decchar(int x) _const_;
int undecchar(char c) _const_;
char hexchar(int x) _const_;
int unhexchar(char c) _const_;
char base32hexchar(int x) _const_;
int unbase32hexchar(char c) _const_;
char base64char(int x) _const_;
char urlsafe_base64char(int x) _const_;
// Accepts both the standard and the URL-safe alphabet.
int unbase64char(char c) _const_;

#ifdef __cplusplus
}
#endif
