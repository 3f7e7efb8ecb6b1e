// Fuzz target: the display forms of outside texts. Whatever the bytes, the shown text holds no
// control byte, is well-formed UTF-8 (escaping it again changes nothing), and cutting never
// reaches past the text or ends inside a character.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/display_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string shown = DisplayText(raw);
    for (char c : shown) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F)
            std::abort();
    }
    if (DisplayText(shown) != shown)
        std::abort();
    const std::size_t width = DisplayWidth(shown);
    if (width > shown.size())
        std::abort();
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, width / 2, width, width + 1}) {
        const std::string cut = CutToChars(shown, n);
        if (DisplayWidth(cut) != (n < width ? n : width) || shown.compare(0, cut.size(), cut) != 0)
            std::abort();
        if (DisplayText(cut) != cut)
            std::abort();  // a cut of well-formed text is well-formed
    }
    for (std::size_t bytes : {std::size_t{0}, size / 2, std::size_t{49}, size}) {
        const auto kept = CutToBytes(raw, bytes);
        if (kept.size() > bytes || kept.size() > raw.size())
            std::abort();
    }
    return 0;
}
