// Network printer addresses as technicians type them: a dotted IPv4 address, an IPv6 address
// (bare, or in brackets, with an optional zone) or a host name, each optionally followed by a port
// (HOST:PORT, [V6]:PORT). Pure text handling: nothing is looked up here.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

enum class HostKind { IPv4, IPv6, Name };

enum class HostAddressError {
    None,
    Empty,        // no host at all (an empty text, ":9100", "[]")
    Spaces,       // a blank or tab inside the text
    BadPort,      // the port is not a number from 1 to 65535
    BadBrackets,  // unbalanced brackets, brackets around something else than an IPv6 address
    BadIPv6,      // several colons that do not make an IPv6 address
    BadName,      // characters or labels that no host name has
};

struct HostAddress {
    // The host as the resolver takes it: no brackets; an IPv6 address keeps its zone
    // ("fe80::1%eth0").
    std::string host;
    HostKind kind = HostKind::Name;
    // 0 when the text gives no port: the caller's default applies.
    std::uint16_t port = 0;
};

// Parses `text`. On failure *out is left unspecified.
HostAddressError ParseHostAddress(std::string_view text, HostAddress* out);

// What is wrong, for an error message ("the port is not a number from 1 to 65535").
const char* HostAddressErrorText(HostAddressError error);

// The text that ParseHostAddress reads back as `address`: the host alone without a port,
// "host:port" or "[v6]:port" with one.
std::string FormatHostAddress(const HostAddress& address);

// Two spellings of one printer give the same key: names in lower case, IPv6 addresses in one
// canonical form, the default port made explicit ("printer-3:9100", "[::1]:9100").
std::string HostKey(const HostAddress& address, std::uint16_t defaultPort);

// Four decimal numbers from 0 to 255 joined by dots, without leading zeros (which some systems
// take as octal).
bool IsDottedIPv4(std::string_view text);

// An IPv6 address without zone or brackets, into its 16 bytes (network order).
bool ParseIPv6(std::string_view text, std::array<std::uint8_t, 16>* bytes);
