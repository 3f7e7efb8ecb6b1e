// Parsing network printer addresses: IPv4, IPv6 (with zone and brackets), host names, ports.
#include "connection/host_address.h"

#include <cstdio>

namespace {

// Applies after IsHostName has removed one trailing dot, so a 253-character name followed by a dot
// still passes.
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Gives -1 for any character that is not a hex digit; ParseGroups rejects a group on a negative
// value.
int HexValue(char c) {
    if (IsDigit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A dotted IPv4 address into its value (host order).
bool ParseDottedIPv4(std::string_view text, std::uint32_t* value) {
    // Each part is read as at most three digits. The address fails on a part over 255, on a
    // leading zero ("01" fails, "0" passes) or on a missing dot, so "1234.0.0.1" stops after "123"
    // and fails on '4' where a dot is needed.
    std::uint32_t result = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned part = 0;
        while (i < text.size() && IsDigit(text[i]) && i - start < 3)
            part = part * 10 + static_cast<unsigned>(text[i++] - '0');
        const std::size_t digits = i - start;
        if (digits == 0 || part > 255 || (digits > 1 && text[start] == '0'))
            return false;
        result = result << 8 | part;
        if (++parts < 4 && (i >= text.size() || text[i++] != '.'))
            return false;
    }
    *value = result;
    // After the fourth part no dot is read, so any text left over, as in "1.2.3.4.5", fails here
    // even though the value was already stored.
    return i == text.size();
}

// Parses colon-separated groups of up to four hex digits (an empty text gives none). When
// `mayEndInIPv4`, the last group may be a dotted IPv4 address, which counts as two groups.
bool ParseGroups(std::string_view text, bool mayEndInIPv4, std::uint16_t* groups, int* count) {
    *count = 0;
    if (text.empty())
        return true;
    for (std::size_t start = 0;;) {
        const std::size_t colon = text.find(':', start);
        const std::string_view group =
            text.substr(start, colon == std::string_view::npos ? colon : colon - start);
        std::uint32_t v4 = 0;
        if (colon == std::string_view::npos && mayEndInIPv4 &&
            group.find('.') != std::string_view::npos) {
            // An IPv4 tail fills two groups, so it needs at most six groups before it.
            if (*count > 6 || !ParseDottedIPv4(group, &v4))
                return false;
            groups[(*count)++] = static_cast<std::uint16_t>(v4 >> 16);
            groups[(*count)++] = static_cast<std::uint16_t>(v4 & 0xFFFF);
            return true;
        }
        // An empty group, as in "1:" or the ":" left from ":::", fails. The count limit keeps
        // writes inside the eight-entry arrays.
        if (group.empty() || group.size() > 4 || *count >= 8)
            return false;
        unsigned value = 0;
        for (char c : group) {
            const int h = HexValue(c);
            if (h < 0)
                return false;
            value = value << 4 | static_cast<unsigned>(h);
        }
        groups[(*count)++] = static_cast<std::uint16_t>(value);
        if (colon == std::string_view::npos)
            return true;
        start = colon + 1;
    }
}

// An interface name or number after '%'.
bool IsZone(std::string_view zone) {
    // Accepts 1 to 64 letters, digits, '.', '-' or '_'; a second '%' therefore fails.
    if (zone.empty() || zone.size() > 64)
        return false;
    for (char c : zone) {
        const bool ok = IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        c == '.' || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// An IPv6 address with an optional zone.
bool IsIPv6WithZone(std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    const std::size_t percent = text.find('%');
    // Without '%', substr(0, npos) below passes the whole text to ParseIPv6.
    if (percent != std::string_view::npos && !IsZone(text.substr(percent + 1)))
        return false;
    return ParseIPv6(text.substr(0, percent), &bytes);
}

bool IsLabelChar(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// A host name: dot-separated labels of letters, digits, '-' and '_', none starting or ending
// with '-'; one trailing dot (a fully qualified name) is allowed.
bool IsHostName(std::string_view name) {
    // The trailing dot is dropped first, so "." alone becomes empty and fails.
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label =
            name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // Labels of digits only are accepted, so text that fails as IPv4 may still pass as a name.
        if (label.empty() || label.size() > kMaxLabelLength || label.front() == '-' ||
            label.back() == '-')
            return false;
        for (char c : label)
            if (!IsLabelChar(c))
                return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

bool ParsePort(std::string_view text, std::uint16_t* port) {
    // Five digits cap the value at 99999, which fits before the range check. Leading zeros are
    // allowed, so "0080" gives 80.
    if (text.empty() || text.size() > 5)
        return false;
    unsigned value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535)
        return false;
    *port = static_cast<std::uint16_t>(value);
    return true;
}

// "[v6]" or "[v6]:port".
HostAddressError ParseBracketed(std::string_view text, HostAddress* out) {
    // The caller has already seen '[' at the start. A second '[' or ']' is rejected.
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || text.find('[', 1) != std::string_view::npos ||
        text.find(']', close + 1) != std::string_view::npos)
        return HostAddressError::BadBrackets;
    const std::string_view inside = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':')
        return HostAddressError::BadBrackets;
    if (inside.empty())
        return HostAddressError::Empty;
    // A rejected inside holding a colon is reported as a bad IPv6 address; one without, as in
    // "[printer]", as a misuse of brackets.
    if (!IsIPv6WithZone(inside))
        return inside.find(':') != std::string_view::npos ? HostAddressError::BadIPv6
                                                          : HostAddressError::BadBrackets;
    out->port = 0;
    // "[::1]:" reaches ParsePort with an empty text and gives BadPort.
    if (!rest.empty() && !ParsePort(rest.substr(1), &out->port))
        return HostAddressError::BadPort;
    out->host = std::string(inside);
    out->kind = HostKind::IPv6;
    return HostAddressError::None;
}

}  // namespace

bool IsDottedIPv4(std::string_view text) {
    std::uint32_t value = 0;
    return ParseDottedIPv4(text, &value);
}

bool ParseIPv6(std::string_view text, std::array<std::uint8_t, 16>* bytes) {
    std::uint16_t head[8] = {}, tail[8] = {};
    int nHead = 0, nTail = 0;
    // The first "::" splits the text. A second one leaves an empty group on its side and fails
    // there.
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) {
        // Without "::", exactly eight groups are needed, the last of which may be a dotted IPv4
        // address.
        if (!ParseGroups(text, true, head, &nHead) || nHead != 8)
            return false;
    } else {
        // Only the tail may end in IPv4. At most seven groups are allowed, because "::" must stand
        // for at least one zero group.
        if (!ParseGroups(text.substr(0, gap), false, head, &nHead) ||
            !ParseGroups(text.substr(gap + 2), true, tail, &nTail) || nHead + nTail > 7)
            return false;
    }
    std::uint16_t groups[8] = {};
    for (int i = 0; i < nHead; ++i) groups[i] = head[i];
    // Head groups go to the front and tail groups to the back, zeros between: "fe80::1" gives
    // fe80,0,0,0,0,0,0,1. Each group is then stored high byte first.
    for (int i = 0; i < nTail; ++i) groups[8 - nTail + i] = tail[i];
    for (int i = 0; i < 8; ++i) {
        (*bytes)[2 * i] = static_cast<std::uint8_t>(groups[i] >> 8);
        (*bytes)[2 * i + 1] = static_cast<std::uint8_t>(groups[i] & 0xFF);
    }
    return true;
}

HostAddressError ParseHostAddress(std::string_view text, HostAddress* out) {
    if (text.empty())
        return HostAddressError::Empty;
    // The checks run in a fixed order: empty, blanks, control characters, then brackets. The first
    // match decides the error.
    for (char c : text)
        if (IsBlank(c))
            return HostAddressError::Spaces;
    // A control character makes no name, whatever else the text holds (brackets, say).
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f')
            return HostAddressError::BadName;
    if (text.front() == '[')
        return ParseBracketed(text, out);
    // Brackets anywhere but at the start are rejected.
    if (text.find_first_of("[]") != std::string_view::npos)
        return HostAddressError::BadBrackets;

    const std::size_t colon = text.find(':');
    // With two colons or more the whole text is IPv6, so "::1" passes with no port.
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        // Two colons or more: an IPv6 address, which can carry no port without brackets.
        if (!IsIPv6WithZone(text))
            return HostAddressError::BadIPv6;
        out->host = std::string(text);
        out->kind = HostKind::IPv6;
        out->port = 0;
        return HostAddressError::None;
    }
    const std::string_view host = text.substr(0, colon);
    out->port = 0;
    // ":9100" has a port but no host.
    if (host.empty())
        return HostAddressError::Empty;
    // The port is checked before the host, so "bad name:0" reports BadPort.
    if (colon != std::string_view::npos && !ParsePort(text.substr(colon + 1), &out->port))
        return HostAddressError::BadPort;
    // IPv4 is tried before a name, since dotted digits would also pass as a name.
    if (IsDottedIPv4(host))
        out->kind = HostKind::IPv4;
    else if (IsHostName(host))
        out->kind = HostKind::Name;
    else
        return HostAddressError::BadName;
    out->host = std::string(host);
    return HostAddressError::None;
}

const char* HostAddressErrorText(HostAddressError error) {
    switch (error) {
        case HostAddressError::None:
            return "no error";
        case HostAddressError::Empty:
            return "there is no host name or address";
        case HostAddressError::Spaces:
            return "a host name or address cannot contain spaces";
        case HostAddressError::BadPort:
            return "the port is not a number from 1 to 65535";
        case HostAddressError::BadBrackets:
            return "brackets hold an IPv6 address, optionally followed by :PORT";
        case HostAddressError::BadIPv6:
            return "not an IPv6 address (write a port after one as [ADDRESS]:PORT)";
        case HostAddressError::BadName:
            return "not a host name or IPv4 address";
    }
    // Reached only for a value outside the listed cases.
    return "not a host";
}

std::string FormatHostAddress(const HostAddress& address) {
    // A port of 0 means none, and the host is returned alone.
    if (address.port == 0)
        return address.host;
    const std::string port = std::to_string(address.port);
    // Brackets keep the port's colon apart from the address's own colons.
    if (address.kind == HostKind::IPv6)
        return "[" + address.host + "]:" + port;
    return address.host + ":" + port;
}

// Builds a key under which equal hosts compare equal. A missing port takes `defaultPort`, so
// "printer" and "PRINTER:9100" match when it is 9100.
std::string HostKey(const HostAddress& address, std::uint16_t defaultPort) {
    HostAddress key = address;
    if (key.port == 0)
        key.port = defaultPort;
    if (address.kind == HostKind::IPv6) {
        const std::size_t percent = address.host.find('%');
        std::array<std::uint8_t, 16> bytes{};
        // The zone is cut off before parsing. If the address does not parse, the host stays as
        // written.
        if (ParseIPv6(std::string_view(address.host).substr(0, percent), &bytes)) {
            char text[48];
            std::string canonical;
            // Writes all eight groups in lowercase hex without leading zeros or "::".
            // "FE80::0001%eth0" becomes "fe80:0:0:0:0:0:0:1%eth0", with the zone kept in its own
            // case.
            for (int i = 0; i < 8; ++i) {
                std::snprintf(text, sizeof text, i ? ":%x" : "%x",
                              bytes[2 * i] << 8 | bytes[2 * i + 1]);
                canonical += text;
            }
            if (percent != std::string::npos)
                canonical += address.host.substr(percent);
            key.host = canonical;
        }
    } else {
        // Names and IPv4 text are lowercased in ASCII only.
        for (char& c : key.host)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
    }
    return FormatHostAddress(key);
}
