// Conversions between binary data and text: single digits, hexadecimal, base32hex and base64.
#include "hexdecoct.h"

#include <errno.h>

char octchar(int x) {
        return (char) ('0' + (x & 7));
}

int unoctchar(char c) {
        if (c >= '0' && c <= '7')
                return c - '0';
        return -EINVAL;
}

char decchar(int x) {
        // x % 10 is negative for negative x: keep the digit in range.
        int d = x % 10;
        return (char) ('0' + (d < 0 ? -d : d));
}

int undecchar(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        return -EINVAL;
}

char hexchar(int x) {
        static const char table[] = "0123456789abcdef";
        return table[x & 15];
}

int unhexchar(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
        return -EINVAL;
}

char base32hexchar(int x) {
        static const char table[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
        return table[x & 31];
}

int unbase32hexchar(char c) {
        if (c >= '0' && c <= '9')
                return c - '0';
        if (c >= 'A' && c <= 'V')
                return c - 'A' + 10;
        return -EINVAL;
}

char base64char(int x) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        return table[x & 63];
}

char urlsafe_base64char(int x) {
        static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        return table[x & 63];
}

int unbase64char(char c) {
        if (c >= 'A' && c <= 'Z')
                return c - 'A';
        if (c >= 'a' && c <= 'z')
                return c - 'a' + 26;
        if (c >= '0' && c <= '9')
                return c - '0' + 52;
        if (c == '+' || c == '-')
                return 62;
        if (c == '/' || c == '_')
                return 63;
        return -EINVAL;
}
