// A chained little-endian reader over a response's data bytes.
//
// Every read checks that its bytes lie inside the data before touching them.
// After the first read that would run past the end the reader is failed:
// every later read does nothing and leaves its target unchanged, so a decoder
// is written as one chain per layout and checks ok() once at the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ncp/link/frame.h"

namespace mp::ncp {

// The text rule of attribute values: NUL bytes are trimmed from both ends,
// then space bytes from both ends of what is left, each trim once. Bytes
// inside are kept as they are (no character-set conversion).
std::string trimText(std::string_view raw);

class ByteReader {
public:
    explicit ByteReader(const Bytes& data, std::size_t offset = 0)
        : data_(data.data()), size_(data.size()), pos_(offset), ok_(offset <= data.size()) {}
    ByteReader(Bytes&&, std::size_t = 0) = delete;  // the reader keeps a view: the data must outlive it

    [[nodiscard]] bool ok() const { return ok_; }
    std::size_t position() const { return pos_; }
    std::size_t remaining() const { return ok_ ? size_ - pos_ : 0; }

    ByteReader& skip(std::size_t n) {
        if (take(n)) pos_ += n;
        return *this;
    }
    ByteReader& u8(std::uint8_t& out) {
        if (take(1)) out = data_[pos_++];
        return *this;
    }
    ByteReader& i8(std::int8_t& out) {
        std::uint8_t v = 0;
        if (u8(v).ok_) out = static_cast<std::int8_t>(v);
        return *this;
    }
    ByteReader& boolean(bool& out) {
        std::uint8_t v = 0;
        if (u8(v).ok_) out = v != 0;
        return *this;
    }
    ByteReader& u16(std::uint16_t& out) {
        if (take(2)) {
            out = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
            pos_ += 2;
        }
        return *this;
    }
    ByteReader& i16(std::int16_t& out) {
        std::uint16_t v = 0;
        if (u16(v).ok_) out = static_cast<std::int16_t>(v);
        return *this;
    }
    ByteReader& u32(std::uint32_t& out) {
        if (take(4)) {
            out = static_cast<std::uint32_t>(data_[pos_]) | (static_cast<std::uint32_t>(data_[pos_ + 1]) << 8) |
                  (static_cast<std::uint32_t>(data_[pos_ + 2]) << 16) |
                  (static_cast<std::uint32_t>(data_[pos_ + 3]) << 24);
            pos_ += 4;
        }
        return *this;
    }
    ByteReader& i32(std::int32_t& out) {
        std::uint32_t v = 0;
        if (u32(v).ok_) out = static_cast<std::int32_t>(v);
        return *this;
    }
    ByteReader& u64(std::uint64_t& out) {
        std::uint32_t lo = 0, hi = 0;
        if (!has(8)) return fail();
        u32(lo).u32(hi);
        out = (static_cast<std::uint64_t>(hi) << 32) | lo;
        return *this;
    }
    // A fixed-width text field of `width` bytes, trimmed by trimText.
    ByteReader& text(std::string& out, std::size_t width) {
        if (take(width)) {
            out = trimText(std::string_view(reinterpret_cast<const char*>(data_ + pos_), width));
            pos_ += width;
        }
        return *this;
    }

private:
    bool has(std::size_t n) const { return ok_ && n <= size_ - pos_; }
    bool take(std::size_t n) {
        if (!has(n)) ok_ = false;
        return ok_;
    }
    ByteReader& fail() {
        ok_ = false;
        return *this;
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_;
    bool ok_;
};

inline std::string trimText(std::string_view raw) {
    auto trim = [](std::string_view s, char c) {
        while (!s.empty() && s.front() == c) s.remove_prefix(1);
        while (!s.empty() && s.back() == c) s.remove_suffix(1);
        return s;
    };
    return std::string(trim(trim(raw, '\0'), ' '));
}

}  // namespace mp::ncp
