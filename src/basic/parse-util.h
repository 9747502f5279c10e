// Strict text-to-number conversions: integers, sizes, percentages, ports, ranges and the boolean words.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "macro.h"

// The number base (0 for automatic, or 2 to 16) in the low bits, refusal flags above.
typedef enum SafeAtoFlags {
        SAFE_ATO_NO_LEADING_SPACE = 0x10000000U,
        SAFE_ATO_NO_LEADING_ZERO = 0x20000000U,
        SAFE_ATO_NO_SIGN = 0x40000000U,
} SafeAtoFlags;

// The base of a base-and-flags value.
#define SAFE_ATO_MASK_FLAGS(base) ((base) &0x8fffffffU)

#ifdef __cplusplus
extern "C" {
#endif

// Every parser here takes the whole string (trailing characters are an error) and writes its
// output only on success. Malformed text gives -EINVAL, a number outside the allowed range
// -ERANGE. Outputs called optional may be NULL; NULL text is an assertion failure unless said.

// 1 for "1", "yes", "y", "true", "t", "on", 0 for "0", "no", "n", "false", "f", "off" (any ASCII
// case); -EINVAL for anything else and for NULL.
int parse_boolean(const char *v) _pure_;
// Stores -1 for NULL, "" or the optional word third (exact case), else parse_boolean()'s 0 or 1.
// Returns 0 or -EINVAL. ret is optional.
int parse_tristate_full(const char *v, const char *third, int *ret);

// The whole of s as a number in the base of base_and_flags (0: automatic, with the prefixes "0x",
// "0o", "0b" and a leading "0" for octal). Returns 0, -EINVAL for malformed text, -ERANGE for a
// negative or too large number. ret is optional. A base above 16 is an assertion failure.
int safe_atou_full(const char *s, unsigned base_and_flags, unsigned *ret);
int safe_atollu_full(const char *s, unsigned base_and_flags, unsigned long long *ret);
// As safe_atou_full(), narrowed: -ERANGE outside min..max, 0..255 and 0..65535 respectively.
int safe_atou_bounded(const char *s, unsigned min, unsigned max, unsigned *ret);
int safe_atou8_full(const char *s, unsigned base_and_flags, uint8_t *ret);
int safe_atou16_full(const char *s, unsigned base_and_flags, uint16_t *ret);

// The whole of s as a signed number: leading whitespace skipped, automatic base with the same
// prefixes. Returns 0, -EINVAL for malformed text, -ERANGE outside the type. ret is optional.
int safe_atoi(const char *s, int *ret);
int safe_atolli(const char *s, long long *ret);
// As safe_atolli() in the given base (0: automatic, or 2 to 16).
int safe_atolli_full(const char *s, unsigned base, long long *ret);
int safe_atoi16(const char *s, int16_t *ret);
// A floating-point number in the "C" locale, whatever the process's locale. Returns 0, -EINVAL,
// -ERANGE when it over- or underflows. ret is optional.
int safe_atod(const char *s, double *ret);

// A process ID, 1..2147483647. Returns 0, -EINVAL for malformed text, -ERANGE outside the range
// (0 included). ret is optional.
int parse_pid(const char *s, pid_t *ret);
// An octal access mode up to 07777, no sign. ret is optional.
int parse_mode(const char *s, mode_t *ret);
// A nice level, -20..19.
int parse_nice(const char *s, int *ret);
// An OOM score adjustment, -1000..1000. ret is required.
int parse_oom_score_adjust(const char *s, int *ret);
// An MTU as a size with binary suffixes: at most 2^32-1, at least 68 for AF_INET and 1280 for AF_INET6.
int parse_mtu(int family, const char *s, uint32_t *ret);
// Returns the interface index, or -EINVAL for 0 and negative numbers.
int parse_ifindex(const char *s);
// Returns the descriptor number, or -EBADF for negative numbers.
int parse_fd(const char *s);
// A port, 1..65535, with no leading whitespace; 0 gives -EINVAL.
int parse_ip_port(const char *s, uint16_t *ret);
// "N" (both bounds N) or "N-M"; the order is not checked. Both outputs are required.
int parse_range(const char *s, unsigned *lower, unsigned *upper);
// A port or range of ports, low <= high; -EINVAL also for port 0 unless allow_zero.
int parse_ip_port_range(const char *s, uint16_t *low, uint16_t *high, bool allow_zero);
// Returns the (positive) error number of a name such as "EPERM" or of a number 0..4095;
// -ERANGE for other numbers, -EINVAL for other text.
int parse_errno(const char *t);
// A sector size: a power of two, 512..4096. Logs its failures. ret is required.
int parse_sector_size(const char *t, uint64_t *ret);
// Whether s is a valid packet-filter table or set name: a letter, then letters, digits, ".", "/",
// "\" or "_", 31 bytes at most.
bool nft_identifier_valid(const char *s) _pure_;
// Reads the digits at *p as a fraction with digits decimal places ("5" with 3 places is 500),
// rounding by the first digit beyond them; all further digits are skipped. The result may reach
// 10^digits: the caller carries. Returns 0 with *p after the digits, or -EINVAL when *p doesn't
// start with a digit. digits above 9 is an assertion failure.
int parse_fractional_part_u(const char **p, size_t digits, unsigned *res);

// A byte size: a sum of terms like "1.5G 512M", each with one of the suffixes E, P, T, G, M, K, B
// (in decreasing order, each at most once; only the last term may go without). base is 1000 or
// 1024. Returns 0, -EINVAL for malformed text, -ERANGE when the sum exceeds 2^64-1.
int parse_size(const char *t, uint64_t base, uint64_t *size);

// Percentages, returned as values: "N%"; per mille: "N‰", "N%" or "N.D%"; per ten thousand:
// "N‱", "N‰", "N.D‰", "N%", "N.D%" or "N.DD%". Negative numbers give -ERANGE, and so do values
// above 100, 1000 and 10000 for the bounded forms.
int parse_percent_unbounded(const char *p);
int parse_percent(const char *p);
int parse_permille_unbounded(const char *p);
int parse_permille(const char *p);
int parse_permyriad_unbounded(const char *p);
int parse_permyriad(const char *p);

// A load average with two decimals ("0.50") as a fixed-point value with 11 fraction bits.
// Returns 0, -EINVAL without ".", -ERANGE for an integer part beyond 53 bits or three decimals.
int parse_loadavg_fixed_point(const char *s, uint64_t *ret);
// The fixed-point value of i + f/100. Returns 0, or -ERANGE for i beyond 53 bits or f >= 100.
int store_loadavg_fixed_point(unsigned long long i, unsigned long long f, uint64_t *ret);

static inline int safe_atou(const char *s, unsigned *ret) {
        return safe_atou_full(s, 0, ret);
}
static inline int safe_atollu(const char *s, unsigned long long *ret) {
        return safe_atollu_full(s, 0, ret);
}
static inline int safe_atou8(const char *s, uint8_t *ret) {
        return safe_atou8_full(s, 0, ret);
}
static inline int safe_atou16(const char *s, uint16_t *ret) {
        return safe_atou16_full(s, 0, ret);
}
static inline int parse_tristate(const char *v, int *ret) {
        return parse_tristate_full(v, NULL, ret);
}

#ifdef __cplusplus
}
#endif
