// Bytes as lowercase hex text, for assertions on binary data.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vxtest {

inline std::string to_hex(std::span<const uint8_t> data) {
        static const char digits[] = "0123456789abcdef";
        std::string s;
        for (uint8_t b : data) {
                s += digits[b >> 4];
                s += digits[b & 15];
        }
        return s;
}

inline std::string to_hex(std::string_view bytes) {
        return to_hex({reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()});
}

} // namespace vxtest
