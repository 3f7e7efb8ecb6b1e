// Network printer addresses as typed: IPv4, IPv6 with zones and brackets, host names, port
// overrides, and the texts that are none of these.
#include <gtest/gtest.h>

#include "connection/host_address.h"

namespace {

// One accepted text with its expected host, kind and port; port 0 means the text gave none.
struct Good {
    const char* text;
    const char* host;
    HostKind kind;
    std::uint16_t port;
};

// Brackets are stripped from the host while zones and letter case are kept. Ports are read as
// decimal, so "09100" gives 9100. The last three entries are numeric but not four plain decimal
// octets of at most 255, so they are kind Name, not IPv4.
TEST(HostAddress, ParsesEveryKindWithAndWithoutPort) {
    const Good cases[] = {
        {"192.168.1.20", "192.168.1.20", HostKind::IPv4, 0},
        {"192.168.1.20:9101", "192.168.1.20", HostKind::IPv4, 9101},
        {"0.0.0.0", "0.0.0.0", HostKind::IPv4, 0},
        {"255.255.255.255:65535", "255.255.255.255", HostKind::IPv4, 65535},
        {"::1", "::1", HostKind::IPv6, 0},
        {"::", "::", HostKind::IPv6, 0},
        {"[::1]", "::1", HostKind::IPv6, 0},
        {"[::1]:9100", "::1", HostKind::IPv6, 9100},
        {"fe80::1%eth0", "fe80::1%eth0", HostKind::IPv6, 0},
        {"[fe80::1%eth0]", "fe80::1%eth0", HostKind::IPv6, 0},
        {"[fe80::1%12]:631", "fe80::1%12", HostKind::IPv6, 631},
        {"2001:db8:0:0:0:0:0:7", "2001:db8:0:0:0:0:0:7", HostKind::IPv6, 0},
        {"2001:DB8::A:7", "2001:DB8::A:7", HostKind::IPv6, 0},
        {"::ffff:10.0.0.1", "::ffff:10.0.0.1", HostKind::IPv6, 0},
        {"[64:ff9b::192.0.2.33]:9100", "64:ff9b::192.0.2.33", HostKind::IPv6, 9100},
        {"1::", "1::", HostKind::IPv6, 0},
        {"printer-3", "printer-3", HostKind::Name, 0},
        {"printer-3:9100", "printer-3", HostKind::Name, 9100},
        {"Acme-Laser9.floor2.example.com.", "Acme-Laser9.floor2.example.com.", HostKind::Name, 0},
        {"print_srv.local:09100", "print_srv.local", HostKind::Name, 9100},
        // Other numeric spellings go to the resolver, which reads them as the system always has.
        {"127.1", "127.1", HostKind::Name, 0},
        {"010.0.0.1", "010.0.0.1", HostKind::Name, 0},
        {"300.1.1.1", "300.1.1.1", HostKind::Name, 0},
    };
    // Every case parses into a fresh HostAddress, so no field is left over from a previous case.
    for (const auto& c : cases) {
        HostAddress a;
        ASSERT_EQ(ParseHostAddress(c.text, &a), HostAddressError::None) << c.text;
        EXPECT_EQ(a.host, c.host) << c.text;
        EXPECT_EQ(a.kind, c.kind) << c.text;
        EXPECT_EQ(a.port, c.port) << c.text;
    }
}

TEST(HostAddress, RefusesWhatIsNoHost) {
    const std::pair<const char*, HostAddressError> cases[] = {
        {"", HostAddressError::Empty},
        {":9100", HostAddressError::Empty},
        {"[]", HostAddressError::Empty},
        {"[]:9100", HostAddressError::Empty},
        {"acme printer", HostAddressError::Spaces},
        {" 10.0.0.1", HostAddressError::Spaces},
        {"10.0.0.1\t", HostAddressError::Spaces},
        {"printer:", HostAddressError::BadPort},
        {"printer:0", HostAddressError::BadPort},
        {"printer:65536", HostAddressError::BadPort},
        {"printer:123456", HostAddressError::BadPort},
        {"printer:91a0", HostAddressError::BadPort},
        {"printer:-1", HostAddressError::BadPort},
        {"[::1]:", HostAddressError::BadPort},
        {"[::1]:99999", HostAddressError::BadPort},
        {"[::1", HostAddressError::BadBrackets},
        {"::1]", HostAddressError::BadBrackets},
        {"[::1]9100", HostAddressError::BadBrackets},
        {"[10.0.0.1]:9100", HostAddressError::BadBrackets},
        {"[printer]", HostAddressError::BadBrackets},
        {"[[::1]]", HostAddressError::BadBrackets},
        {"[fe80::g]", HostAddressError::BadIPv6},
        {"::1::2", HostAddressError::BadIPv6},
        {":::", HostAddressError::BadIPv6},
        {"1:2:3:4:5:6:7", HostAddressError::BadIPv6},
        {"1:2:3:4:5:6:7:8:9", HostAddressError::BadIPv6},
        {"1:2:3:4:5:6:7::8", HostAddressError::BadIPv6},
        {"12345::1", HostAddressError::BadIPv6},
        {"fe80::1%", HostAddressError::BadIPv6},
        {"fe80::1%e th0", HostAddressError::Spaces},
        {"::ffff:10.0.0.256", HostAddressError::BadIPv6},
        {"printer:9100:1", HostAddressError::BadIPv6},
        {"-printer", HostAddressError::BadName},
        {"printer-.lan", HostAddressError::BadName},
        {"printer..lan", HostAddressError::BadName},
        {".printer", HostAddressError::BadName},
        {"printer/2", HostAddressError::BadName},
        {"pr\xc3\xbc"
         "fer",
         HostAddressError::BadName},
        {"printer%eth0", HostAddressError::BadName},
        {"printer\x01", HostAddressError::BadName},
        {"printer\x1b]0;x\x07.example", HostAddressError::BadName},
        {"[::1\x7f]", HostAddressError::BadName},
        {"a.b@c", HostAddressError::BadName},
    };
    // Besides the error kind, every error must have a non-empty text for the user.
    for (const auto& [text, error] : cases) {
        HostAddress a;
        EXPECT_EQ(ParseHostAddress(text, &a), error) << '"' << text << '"';
        EXPECT_STRNE(HostAddressErrorText(error), "") << text;
    }
}

// A label may have at most 63 characters and a name at most 253. Here 3 × 63 + 61 + 3 dots = 253,
// which is accepted.
TEST(HostAddress, NameAndLabelLengthLimits) {
    const std::string label63(63, 'a');
    const std::string name253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    HostAddress a;
    EXPECT_EQ(ParseHostAddress(label63, &a), HostAddressError::None);
    EXPECT_EQ(ParseHostAddress(label63 + "a", &a), HostAddressError::BadName);
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_EQ(ParseHostAddress(name253, &a), HostAddressError::None);
    // One trailing dot is not counted, so 254 characters ending in "." pass, while a 254th letter
    // fails.
    EXPECT_EQ(ParseHostAddress(name253 + ".", &a), HostAddressError::None);
    EXPECT_EQ(ParseHostAddress(name253 + "b", &a), HostAddressError::BadName);
}

// Formatting then parsing again must give the same host and port, which needs brackets for IPv6
// with a port and for zones.
TEST(HostAddress, FormatReadsBackAndKeysMatchSpellingsOfOnePrinter) {
    for (const char* text :
         {"10.0.0.1", "10.0.0.1:9101", "[::1]:9100", "::1", "printer:80", "[fe80::1%eth0]:9100"}) {
        HostAddress a, b;
        ASSERT_EQ(ParseHostAddress(text, &a), HostAddressError::None) << text;
        ASSERT_EQ(ParseHostAddress(FormatHostAddress(a), &b), HostAddressError::None) << text;
        EXPECT_EQ(b.host, a.host);
        EXPECT_EQ(b.port, a.port);
    }
    // Keys use 9100 as the port when the text gives none. Host names compare without case, IPv6
    // hosts by value, and a zone or a different port makes a different key.
    auto key = [](const char* text) {
        HostAddress a;
        EXPECT_EQ(ParseHostAddress(text, &a), HostAddressError::None) << text;
        return HostKey(a, 9100);
    };
    EXPECT_EQ(key("Printer-3.LAN"), key("printer-3.lan:9100"));
    EXPECT_EQ(key("10.0.0.1"), key("10.0.0.1:9100"));
    EXPECT_NE(key("10.0.0.1"), key("10.0.0.1:9101"));
    EXPECT_EQ(key("::1"), key("[0:0:0:0:0:0:0:1]:9100"));
    EXPECT_EQ(key("2001:DB8::1"), key("2001:db8:0::1"));
    EXPECT_NE(key("fe80::1%eth0"), key("fe80::1%eth1"));
    EXPECT_NE(key("10.0.0.1"), key("10.0.0.10"));
}

// Bytes come out in network order, two per group, with "::" filled by zeros.
TEST(HostAddress, IPv6Bytes) {
    std::array<std::uint8_t, 16> b{};
    ASSERT_TRUE(ParseIPv6("2001:db8::ff00:42:8329", &b));
    const std::array<std::uint8_t, 16> expected = {0x20, 0x01, 0x0d, 0xb8, 0,    0,    0,    0,
                                                   0,    0,    0xff, 0x00, 0x00, 0x42, 0x83, 0x29};
    EXPECT_EQ(b, expected);
    // A trailing dotted IPv4 part fills the last four bytes, and "::ffff:" puts 0xff in bytes 10
    // and 11.
    ASSERT_TRUE(ParseIPv6("::ffff:192.0.2.1", &b));
    EXPECT_EQ(b[10], 0xff);
    EXPECT_EQ(b[12], 192);
    EXPECT_EQ(b[15], 1);
    // A dotted IPv4 part counts as two groups: 7 groups + 2 = 9 is refused, and 6 + 2 = 8 is
    // accepted.
    EXPECT_FALSE(ParseIPv6("1:2:3:4:5:6:7:1.2.3.4", &b));  // nine groups' worth
    EXPECT_TRUE(ParseIPv6("1:2:3:4:5:6:1.2.3.4", &b));
}

}  // namespace
