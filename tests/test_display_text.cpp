// Outside texts made fit to show: escaping controls and broken UTF-8, measuring and cutting by
// characters.
#include <gtest/gtest.h>

#include <string>

#include "connection/display_text.h"

namespace {

struct EscapeCase {
    const char* what;
    std::string raw;
    std::string shown;
};

TEST(DisplayText, EscapesWhatWouldDriveTheTerminal) {
    // Each byte of a control, a C1 code, a line separator, a bidi override, or a malformed or
    // overlong sequence becomes its own lowercase \xNN, so three-byte U+2028 turns into three
    // escapes. Well-formed UTF-8 up to U+10FFFF passes, and a backslash is not doubled.
    const EscapeCase cases[] = {
        {"plain", "Acme Laser 9", "Acme Laser 9"},
        {"empty", "", ""},
        {"accents and CJK pass", "Caf\xc3\xa9 \xe6\x89\x93\xe5\x8d\xb0 \xf0\x9f\x96\xa8",
         "Caf\xc3\xa9 \xe6\x89\x93\xe5\x8d\xb0 \xf0\x9f\x96\xa8"},
        {"escape sequence", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
        {"forged line", "Laser\r\nSent 5 bytes", "Laser\\x0d\\x0aSent 5 bytes"},
        {"NUL and tab", std::string("a\0b\tc", 5), "a\\x00b\\x09c"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 as UTF-8 (CSI)",
         "a\xc2\x9b"
         "2J",
         "a\\xc2\\x9b2J"},
        {"C1 as a lone byte",
         "a\x9b"
         "2J",
         "a\\x9b2J"},
        {"line separator", "a\xe2\x80\xa8z", "a\\xe2\\x80\\xa8z"},
        {"bidi override", "a\xe2\x80\xaez", "a\\xe2\\x80\\xaez"},
        {"latin-1 byte", "Caf\xe9", "Caf\\xe9"},
        {"cut character at the end", "ab\xe2\x82", "ab\\xe2\\x82"},
        {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
        {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"continuation alone", "\x80x", "\\x80x"},
        {"highest code point passes", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"backslash kept", "a\\x1b", "a\\x1b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string shown = DisplayText(c.raw);
        EXPECT_EQ(shown, c.shown);
        // Bytes of 0x80 and up are allowed here because valid UTF-8 passes through; only C0
        // controls and DEL must be gone.
        for (char ch : shown) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << "control byte left: " << int(b);
        }
        // Escaped output is printable ASCII plus valid UTF-8, so a second pass must change
        // nothing.
        EXPECT_EQ(DisplayText(shown), shown);  // nothing left to escape
    }
}

struct WidthCase {
    std::string text;
    std::size_t chars;
};

// Width counts code points, and each stray or incomplete-sequence byte as one, so "a\xe2\x82"
// measures 3.
TEST(DisplayText, WidthCountsCharactersNotBytes) {
    const WidthCase cases[] = {
        {"", 0},
        {"Acme", 4},
        {"Caf\xc3\xa9", 4},
        {"\xe2\x82\xac\xe2\x82\xac", 2},
        {"\xf0\x9f\x96\xa8!", 2},
        {"\xe9\xff", 2},  // stray bytes count one each
        {"a\xe2\x82", 3},
    };
    for (const auto& c : cases) EXPECT_EQ(DisplayWidth(c.text), c.chars) << c.text;
    // "Café" is 4 characters in 5 bytes, so padding to 6 adds two spaces; a text already wider is
    // returned uncut.
    EXPECT_EQ(PadToWidth("Caf\xc3\xa9", 6), "Caf\xc3\xa9  ");
    EXPECT_EQ(PadToWidth("Acme Laser", 4), "Acme Laser");
}

TEST(DisplayText, CutsNeverSplitACharacter) {
    // The characters end at bytes 1, 3, 6, 10 and 11.
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x96\xa8z";  // a é € 🖨 z
    // Indexed by character count; 5 and 6 both give the whole text, which holds only five
    // characters.
    const char* byChars[] = {"",
                             "a",
                             "a\xc3\xa9",
                             "a\xc3\xa9\xe2\x82\xac",
                             "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x96\xa8",
                             text.c_str(),
                             text.c_str()};
    for (std::size_t n = 0; n < std::size(byChars); ++n)
        EXPECT_EQ(CutToChars(text, n), byChars[n]) << n;

    // By bytes: the cut falls back to the last whole character.
    const std::size_t ends[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11};
    for (std::size_t bytes = 0; bytes < std::size(ends); ++bytes)
        EXPECT_EQ(CutToBytes(text, bytes).size(), ends[bytes]) << bytes;
    EXPECT_EQ(CutToBytes("ab\xff\xfe", 3), "ab\xff");  // stray bytes are cut one by one
}

}  // namespace
