// CRC-16/XMODEM (poly 0x1021, init 0, no reflection, no final XOR), kept
// apart from the host's implementation so the two check each other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp::chip {

inline std::uint16_t crc16Xmodem(const std::uint8_t* data, std::size_t len) {
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < len; ++i) {
        crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit)
            crc =
                (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

}  // namespace mp::chip
