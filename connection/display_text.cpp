// Printable forms of outside texts: escaping, measuring and cutting UTF-8 by characters.
#include "connection/display_text.h"

#include <cstdint>

namespace {

// The length of the well-formed UTF-8 character at text[i], or 0 when the byte there does not
// start one (overlong forms, surrogates and values above U+10FFFF are not well-formed).
std::size_t CharLength(std::string_view text, std::size_t i, std::uint32_t* codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
    const std::uint8_t b0 = byte(0);
    if (b0 < 0x80) {
        *codePoint = b0;
        return 1;
    }
    std::size_t n = 0;
    std::uint32_t cp = 0, min = 0;
    // Lead bytes 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms,
    // and 0xF5 and up would pass U+10FFFF. The lead's payload bits seed cp, and min is the
    // smallest value that needs n bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, cp = b0 & 0x1Fu, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, cp = b0 & 0x0Fu, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, cp = b0 & 0x07u, min = 0x10000;
    } else {
        return 0;
    }
    // A character cut off by the end of the text is not well-formed, so its lead byte is escaped
    // on its own.
    if (text.size() - i < n)
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(k) & 0xC0) != 0x80)
            return 0;
        // Example: E2 82 AC makes cp 0x2, then 0x82, then 0x20AC, which is at least 0x800, so 3 is
        // returned.
        cp = (cp << 6) | (byte(k) & 0x3Fu);
    }
    // Catches the overlong forms that the lead-byte ranges let through: E0 80 80 decodes to 0,
    // which is below 0x800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return n;
}

// Characters that change how the text around them is shown: controls, separators, overrides.
bool Hidden(std::uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void AppendEscaped(std::string* out, std::string_view bytes) {
    static const char kHex[] = "0123456789abcdef";
    for (char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        out->append("\\x");
        out->push_back(kHex[b >> 4]);
        out->push_back(kHex[b & 0x0F]);
    }
}

// The length of the character (or lone byte) at text[i].
std::size_t Step(std::string_view text, std::size_t i) {
    std::uint32_t cp = 0;
    const std::size_t n = CharLength(text, i, &cp);
    // A lone byte counts as one, so every loop over Step advances.
    return n ? n : 1;
}

}  // namespace

std::string DisplayText(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::uint32_t cp = 0;
        const std::size_t n = CharLength(raw, i, &cp);
        // Only the one bad byte is escaped and decoding resumes at the next byte, so a broken
        // character never swallows the valid text after it.
        if (n == 0) {
            AppendEscaped(&out, raw.substr(i, 1));
            ++i;
            continue;
        }
        // A hidden character is escaped byte by byte: U+0085 (C2 85) becomes \xc2\x85.
        if (Hidden(cp))
            AppendEscaped(&out, raw.substr(i, n));
        else
            out.append(raw.substr(i, n));
        i += n;
    }
    return out;
}

std::size_t DisplayWidth(std::string_view utf8) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < utf8.size(); i += Step(utf8, i)) ++chars;
    return chars;
}

std::string CutToChars(std::string_view utf8, std::size_t chars) {
    std::size_t i = 0;
    for (std::size_t c = 0; c < chars && i < utf8.size(); ++c) i += Step(utf8, i);
    return std::string(utf8.substr(0, i));
}

std::string_view CutToBytes(std::string_view text, std::size_t bytes) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = Step(text, i);
        // Example: "a" followed by C3 A9, with bytes 2: at i=1, n=2 and 1+2 exceeds 2, so only "a"
        // is kept.
        if (i + n > bytes)
            break;
        i += n;
    }
    return text.substr(0, i);
}

std::string PadToWidth(std::string_view utf8, std::size_t width) {
    std::string out(utf8);
    const std::size_t have = DisplayWidth(utf8);
    if (have < width)
        out.append(width - have, ' ');
    return out;
}

std::string DisplayTextWithNames(std::string text, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.empty())
            continue;
        const std::string shown = DisplayText(name);
        // The search resumes after the inserted printable form, so its escapes are never searched
        // again, even when that form contains the name itself.
        for (std::size_t at = text.find(name); at != std::string::npos;
             at = text.find(name, at + shown.size()))
            text.replace(at, name.size(), shown);
    }
    std::string out;
    std::size_t start = 0;
    // Each line is made printable without its break, and the break is added back. Breaks that were
    // inside names are already \x0a and stay in their line, and running DisplayText again leaves
    // those escapes unchanged because they are printable ASCII.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out += DisplayText(std::string_view(text).substr(start, end - start)) + "\n";
    return out + DisplayText(std::string_view(text).substr(start));
}
