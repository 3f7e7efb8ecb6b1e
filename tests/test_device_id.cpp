// Device-ID replies and fields: what any printer may send, including replies that lie about their
// length, never end, or carry control characters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device_id.h"

namespace {

// Builds a reply as a two-byte big-endian length followed by the text bytes. By default the length
// counts the text plus those two bytes, so "MFG:A" gives 0x00 0x07, and an explicit 4000 gives
// 0x0F 0xA0.
std::vector<std::uint8_t> Reply(const std::string& text, int length = -1) {
    const int n = length < 0 ? static_cast<int>(text.size()) + 2 : length;
    std::vector<std::uint8_t> r = {static_cast<std::uint8_t>(n >> 8),
                                   static_cast<std::uint8_t>(n & 0xFF)};
    for (char c : text) r.push_back(static_cast<std::uint8_t>(c));
    return r;
}

std::optional<std::string> FromReply(const std::vector<std::uint8_t>& r) {
    return platform::DeviceIdFromReply(r.data(), r.size());
}

TEST(DeviceIdReply, TextsOfWellFormedAndHostileReplies) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> reply;
        std::optional<std::string> text;
    };
    const std::string id = "MFG:Acme;MDL:Laser 9;";
    // Traced: Reply(id, 2 + 8) declares eight text bytes, so only "MFG:Acme" is taken. A length of
    // 1 or 4000 is not honoured, and the whole text comes back. In the control case the trailing
    // CR LF blanks do not survive, while the inner ones stay.
    std::vector<Case> cases = {
        {"well formed", Reply(id), id},
        {"length larger than the reply", Reply(id, 4000), id},
        {"length shorter: only what it counts", Reply(id, 2 + 8), std::string("MFG:Acme")},
        {"length below its own two bytes", Reply(id, 1), id},
        {"NUL inside ends the text", Reply(std::string("MFG:A\0junk", 10)), std::string("MFG:A")},
        {"control characters become blanks", Reply("MFG:A\x01\x7f;MDL:B\r\n"),
         std::string("MFG:A  ;MDL:B")},
        {"length only", Reply("", 2), std::nullopt},
        {"blanks only", Reply(" \t "), std::nullopt},
        {"one byte", {0x00}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FromReply(c.reply), c.text);
    }
    // A null buffer with a nonzero size yields no text rather than being read.
    EXPECT_EQ(platform::DeviceIdFromReply(nullptr, 10), std::nullopt);
}

TEST(DeviceIdReply, ALongReplyIsCutAtTheLimit) {
    const std::string text(5000, 'x');
    // 0xFFFF exceeds the 5000 bytes actually sent, so all of them are taken and then cut to
    // exactly kMaxDeviceIdChars, which this test thereby requires to be at most 5000.
    auto id = FromReply(Reply(text, 0xFFFF));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), platform::kMaxDeviceIdChars);
}

TEST(DeviceIdFields, UsualKeysAnyCaseFirstOneCounts) {
    struct Case {
        std::string id;
        std::optional<std::string> mfg, mdl, sn;
    };
    // The expected values show keys matched in short or long form and in any case, blanks around
    // keys and values dropped, a value split only at its first colon, an empty value counted as
    // absent, and a last pair without a semicolon still read.
    for (const auto& c : std::vector<Case>{
             {"MFG:Acme;MDL:Laser 9;SN:AC1;", "Acme", "Laser 9", "AC1"},
             {"MANUFACTURER:Acme;MODEL:Laser 9;SERIALNUMBER:Z;", "Acme", "Laser 9", "Z"},
             {"mfg: Acme ; mdl :Laser 9;sern:7", "Acme", "Laser 9", "7"},
             {"MFG:First;MFG:Second;", "First", std::nullopt, std::nullopt},
             {"CMD:PCL,PJL;CLS:PRINTER;", std::nullopt, std::nullopt, std::nullopt},
             {"MFG:;MDL", std::nullopt, std::nullopt, std::nullopt},
             {";;;:::;", std::nullopt, std::nullopt, std::nullopt},
             {"MDL:A:B;", std::nullopt, "A:B", std::nullopt},
             {"", std::nullopt, std::nullopt, std::nullopt},
         }) {
        SCOPED_TRACE(c.id);
        auto f = platform::ParseDeviceId(c.id);
        EXPECT_EQ(f.manufacturer, c.mfg);
        EXPECT_EQ(f.model, c.mdl);
        EXPECT_EQ(f.serial, c.sn);
    }
}

}  // namespace
