// Device-ID replies and fields: the same on every OS.
#include "platform/device_id.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace platform {
namespace {

// Turns a raw device-ID reply into trimmed, printable text and picks the manufacturer, model and
// serial out of its semicolon-separated key:value items. Trim removes only spaces and tabs at
// either end, and Upper folds ASCII case so that keys match in any case.
std::string Trim(const std::string& text) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    std::size_t b = 0, e = text.size();
    while (b < e && blank(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && blank(static_cast<unsigned char>(text[e - 1]))) --e;
    return text.substr(b, e - b);
}

std::string Upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::optional<std::string> DeviceIdFromReply(const std::uint8_t* reply, std::size_t n) {
    // With two bytes or fewer there is at most the length field and no text byte.
    if (!reply || n <= 2)
        return std::nullopt;
    // Big-endian: bytes 0x00 0x0C give 12, which counts these two bytes, so 10 bytes of text
    // follow.
    std::size_t length = static_cast<std::size_t>(reply[0]) << 8 | reply[1];
    // The length counts its own two bytes; a field that claims more than came takes what came,
    // and one below 2 is taken as a printer that counted only the text.
    if (length < 2)
        length = n;
    length = std::min(length, n);
    // After the clamps length is at least 2 (n > 2), so length - 2 cannot wrap; e.g. n = 8 with a
    // claimed 300 keeps 6 text bytes.
    std::size_t chars = std::min(length - 2, kMaxDeviceIdChars);
    const std::uint8_t* text = reply + 2;
    if (const void* nul = std::memchr(text, 0, chars))
        chars = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - text);
    std::string id(reinterpret_cast<const char*>(text), chars);
    for (char& c : id) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F)
            c = ' ';
    }
    // Done after the replacement, so control characters at either end go too.
    id = Trim(id);
    if (id.empty())
        return std::nullopt;
    return id;
}

DeviceIdFields ParseDeviceId(const std::string& deviceId) {
    DeviceIdFields fields;
    std::size_t pos = 0;
    while (pos < deviceId.size()) {
        std::size_t end = deviceId.find(';', pos);
        if (end == std::string::npos)
            end = deviceId.size();
        const std::string item = deviceId.substr(pos, end - pos);
        // On the last item end is the size, so pos passes it and the loop ends.
        pos = end + 1;
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string key = Upper(Trim(item.substr(0, colon)));
        const std::string value = Trim(item.substr(colon + 1));
        std::optional<std::string>* field = nullptr;
        if (key == "MFG" || key == "MANUFACTURER")
            field = &fields.manufacturer;
        else if (key == "MDL" || key == "MODEL")
            field = &fields.model;
        else if (key == "SN" || key == "SERN" || key == "SERIALNUMBER")
            field = &fields.serial;
        // The first non-empty value wins: "MFG:;MFG:Acme" gives Acme.
        if (field && !*field && !value.empty())
            *field = value;
    }
    return fields;
}

}  // namespace platform
