/*
 * Makes outside text fit for one log line. It walks the text one UTF-8 sequence at a time with
 * utf8Length, copies printable characters as they are, and writes control characters and invalid
 * bytes as \xNN through escape. A cut text is marked with its full size.
 */
#include "common/printable.h"

#include <cstdint>
#include <cstdio>

namespace mp {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 when its first
// byte does not begin one (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF).
std::size_t utf8Length(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
    const std::uint8_t c = b(0);
    if (c < 0x80) return 1;
    // 0xC0 and 0xC1 could only start overlong two-byte forms, so a two-byte sequence starts at
    // 0xC2.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) > 0x8F) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

void escape(std::string& out, std::string_view bytes) {
    for (unsigned char c : bytes) {
        char esc[8];
        // Each byte becomes four characters, for example 0x1b becomes \x1b; esc holds them and the
        // NUL.
        std::snprintf(esc, sizeof esc, "\\x%02x", c);
        out += esc;
    }
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    std::size_t at = 0;
    // The limit is checked only before a sequence starts, so a sequence that begins below the
    // limit is kept whole and may end up to three bytes past it.
    while (at < text.size() && at < limit) {
        const std::string_view rest = text.substr(at);
        const std::size_t n = utf8Length(rest);
        if (n == 0) {
            // Only the first byte is escaped, so a valid sequence right after it is still found.
            escape(out, rest.substr(0, 1));
            at += 1;
            continue;
        }
        const auto c = static_cast<std::uint8_t>(rest[0]);
        const bool control =
            (n == 1 && (c < 0x20 || c == 0x7F)) || (n == 2 && c == 0xC2 && static_cast<std::uint8_t>(rest[1]) < 0xA0);
        if (control)
            escape(out, rest.substr(0, n));
        else
            out.append(rest.substr(0, n));
        at += n;
    }
    if (at < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

}  // namespace mp
