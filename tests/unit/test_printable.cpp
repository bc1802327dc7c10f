// Outside text made fit for one log line.
#include <gtest/gtest.h>

#include <string>

#include "common/printable.h"

namespace mp {
namespace {

// Control bytes below 0x20, DEL and the C1 controls (encoded C2 80 to C2 9F) become lowercase \xNN
// escapes. So does every byte of an ill-formed sequence. A valid, printable multi-byte character
// is kept whole. After a bad byte, decoding resumes at the next byte, so the following character
// survives.
TEST(Printable, EscapesWhatIsNotPrintableUtf8) {
    const struct {
        const char* name;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text", "pt:j1/mt:cmd/rt:ad", "pt:j1/mt:cmd/rt:ad"},
        {"empty", "", ""},
        {"newline cannot forge a line", "a\nFATA[x] b", "a\\x0aFATA[x] b"},
        {"carriage return, tab, escape", "\r\t\x1b[31m", "\\x0d\\x09\\x1b[31m"},
        {"NUL and DEL", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        {"two-byte character", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"three-byte character", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"four-byte character", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"C1 control (CSI)",
         "\xc2\x9b"
         "31m",
         "\\xc2\\x9b"
         "31m"},
        {"first character after the C1 controls", "\xc2\xa0", "\xc2\xa0"},
        {"Latin-1 byte", "caf\xe9!", "caf\\xe9!"},
        {"lone continuation byte", "\x80x", "\\x80x"},
        {"truncated sequence", "a\xe2\x82", "a\\xe2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"overlong three-byte form", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"0xff", "\xff", "\\xff"},
        {"good text resumes after a bad byte", "\xff\xc3\xa9", "\\xff\xc3\xa9"},
        {"backslash passes", "a\\x41", "a\\x41"},
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.name;
}

// The bound counts input bytes, not output. Past it, the text is cut and the total input size is
// appended. For example, "abcdefg" with bound 6 shows 6 bytes then "(7 bytes)".
TEST(Printable, CutsAtTheBoundAndGivesTheSize) {
    EXPECT_EQ(printable("abcdef", 6), "abcdef");
    EXPECT_EQ(printable("abcdefg", 6), "abcdef... (7 bytes)");
    // A character is never cut: the one that crosses the bound is shown whole.
    EXPECT_EQ(printable("abcde\xc3\xa9xyz", 6), "abcde\xc3\xa9... (10 bytes)");
    // The bound counts the text's own bytes, not the escapes.
    EXPECT_EQ(printable(std::string(10, '\n'), 2), "\\x0a\\x0a... (10 bytes)");

    // Without a bound, kPrintableLimit applies; 1 << 20 is 1048576 bytes.
    const std::string big(1 << 20, 'x');
    const std::string shown = printable(big);
    EXPECT_EQ(shown, std::string(kPrintableLimit, 'x') + "... (1048576 bytes)");
}

}  // namespace
}  // namespace mp
