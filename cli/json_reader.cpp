// A small, strict JSON reader for one object per line, with a bound on nesting.
#include "cli/json_reader.h"

#include <charconv>

namespace cli {
namespace {

// Nesting bound: Object passes depth 1 to each member's value and Nested refuses depth 32, so a
// member's value may hold at most 31 levels of objects or arrays. This keeps the recursion of
// Value and Nested bounded on any line.
constexpr int kMaxDepth = 32;

// Reads one object from the front of m_text, with m_pos as the cursor. Every Take, TakeWord and
// scan only moves m_pos forward, and a refusal at any step makes Object return nothing, so a
// partly read object is never handed out.
class Reader {
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    // Each round reads a name, a colon and a value, then goes on while a comma follows. "{}" is
    // accepted. "{,}" and a trailing comma as in {"a":1,} are refused, because String needs a
    // quote where the next name should be.
    std::optional<JsonObject> Object() {
        JsonObject members;
        SkipBlanks();
        if (!Take('{'))
            return std::nullopt;
        SkipBlanks();
        if (!Take('}')) {
            do {
                std::string name;
                JsonScalar value;
                SkipBlanks();
                if (!String(&name) || (SkipBlanks(), !Take(':')) || !Value(&value, 1))
                    return std::nullopt;
                // A member given twice is refused: which one counts would be a guess.
                if (!members.emplace(std::move(name), std::move(value)).second)
                    return std::nullopt;
                SkipBlanks();
            } while (Take(','));
            if (!Take('}'))
                return std::nullopt;
        }
        SkipBlanks();
        // Anything but blanks after the closing brace refuses the whole line, e.g. "{} {}".
        if (m_pos != m_text.size())
            return std::nullopt;
        return members;
    }

private:
    bool AtEnd() const { return m_pos >= m_text.size(); }
    char Peek() const { return AtEnd() ? '\0' : m_text[m_pos]; }
    // Peek gives '\0' at the end, so the AtEnd test keeps Take('\0') from succeeding past the
    // text.
    bool Take(char c) {
        if (Peek() != c || AtEnd())
            return false;
        ++m_pos;
        return true;
    }
    // substr stops at the end of the text, so a word cut short there compares unequal and nothing
    // is taken.
    bool TakeWord(std::string_view word) {
        if (m_text.substr(m_pos, word.size()) != word)
            return false;
        m_pos += word.size();
        return true;
    }
    void SkipBlanks() {
        while (!AtEnd() && (Peek() == ' ' || Peek() == '\t' || Peek() == '\r' || Peek() == '\n'))
            ++m_pos;
    }

    // A container is recorded as Other and its content is only checked. Anything that is not a
    // string, a container, true, false or null is tried as a number, so a stray letter fails in
    // Number.
    bool Value(JsonScalar* out, int depth) {
        SkipBlanks();
        const char c = Peek();
        if (c == '"') {
            out->kind = JsonScalar::Kind::String;
            return String(&out->text);
        }
        if (c == '{' || c == '[') {
            out->kind = JsonScalar::Kind::Other;
            return Nested(depth);
        }
        const bool isTrue = TakeWord("true");
        if (isTrue || TakeWord("false")) {
            out->kind = JsonScalar::Kind::Bool;
            out->boolean = isTrue;
            return true;
        }
        if (TakeWord("null")) {
            out->kind = JsonScalar::Kind::Null;
            return true;
        }
        out->kind = JsonScalar::Kind::Number;
        return Number(&out->number);
    }

    // An object or array inside the line: checked and skipped.
    bool Nested(int depth) {
        if (depth >= kMaxDepth)
            return false;
        // The opening character picks the closing one. In an object each element is a name, a
        // colon and a value; in an array it is a value alone. Names inside nested containers are
        // read and dropped, so only top-level names are checked for duplicates.
        const char close = Peek() == '{' ? '}' : ']';
        const bool isObject = close == '}';
        ++m_pos;
        SkipBlanks();
        if (Take(close))
            return true;
        do {
            JsonScalar ignored;
            std::string name;
            SkipBlanks();
            if (isObject && (!String(&name) || (SkipBlanks(), !Take(':'))))
                return false;
            if (!Value(&ignored, depth + 1))
                return false;
            SkipBlanks();
        } while (Take(','));
        return Take(close);
    }

    // The JSON grammar is checked by hand first: an optional minus, the integer part, an optional
    // fraction, then an optional exponent. from_chars then only converts text already known to be
    // a JSON number, and it still refuses a value out of double's range such as 1e999. "01" stops
    // after the 0, and Object then refuses the line at the 1.
    bool Number(double* out) {
        const std::size_t start = m_pos;
        Take('-');
        // One zero, or digits that do not start with one.
        if (!Take('0') && !(Peek() >= '1' && Peek() <= '9' && Digits()))
            return false;
        if (Take('.') && !Digits())
            return false;
        if (Take('e') || Take('E')) {
            if (!Take('+'))
                Take('-');
            if (!Digits())
                return false;
        }
        const auto* first = m_text.data() + start;
        return std::from_chars(first, m_text.data() + m_pos, *out).ec == std::errc();
    }
    // True only when at least one digit was taken, so "1." and "1e" fail.
    bool Digits() {
        const std::size_t start = m_pos;
        while (Peek() >= '0' && Peek() <= '9' && !AtEnd()) ++m_pos;
        return m_pos > start;
    }

    // Bytes at or above 0x80 are copied as they are. Bytes below 0x20 are refused, and so is text
    // that ends before the closing quote.
    bool String(std::string* out) {
        out->clear();
        if (!Take('"'))
            return false;
        while (!AtEnd()) {
            const char c = m_text[m_pos++];
            if (c == '"')
                return true;
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            // The end is tested first so that Escape may read the byte after the backslash.
            if (AtEnd() || !Escape(out))
                return false;
        }
        return false;
    }

    bool Escape(std::string* out) {
        const char c = m_text[m_pos++];
        static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
        if (const auto i = kFrom.find(c); i != std::string_view::npos) {
            *out += kTo[i];
            return true;
        }
        if (c != 'u')
            return false;
        unsigned code = 0;
        if (!Hex4(&code))
            return false;
        if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            if (!TakeWord("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        AppendUtf8(code, out);
        return true;
    }
    bool Hex4(unsigned* code) {
        // The length test keeps the read inside the text. from_chars must end exactly four
        // characters on, so "12G4" or a shorter run is refused.
        if (m_pos + 4 > m_text.size())
            return false;
        const auto* first = m_text.data() + m_pos;
        auto [end, ec] = std::from_chars(first, first + 4, *code, 16);
        if (ec != std::errc() || end != first + 4 || m_text[m_pos] == '-' || m_text[m_pos] == '+')
            return false;
        m_pos += 4;
        return true;
    }
    // Encodes by range into one to four bytes. For example, 0xE9 is below 0x800 and gives 0xC3
    // 0xA9.
    static void AppendUtf8(unsigned code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | code >> 6);
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | code >> 12);
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | code >> 18);
            *out += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            *out += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // A view only: the text must outlive the Reader, which lives only within ParseJsonObject.
    std::string_view m_text;
    std::size_t m_pos = 0;
};

}  // namespace

// A fresh Reader per call, so no position carries over from one line to the next.
std::optional<JsonObject> ParseJsonObject(std::string_view text) {
    return Reader(text).Object();
}

}  // namespace cli
