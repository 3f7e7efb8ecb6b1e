// Management packets byte for byte, the identification reply parser and the channel handshake.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "connection/packets.h"
#include "support/scripted_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(const MGMT_PACKET& p) {
    return Bytes(p.data, p.data + p.count);
}

// An identification reply: frame start, byte 4 = marker, texts at 39.
Bytes IdentityReply(const std::string& t1, const std::string& t2, const std::string& t3,
                    std::uint8_t marker = 0x01) {
    Bytes r(39, 0x00);
    r[0] = 0xA5;
    r[4] = marker;
    for (const std::string* t : {&t1, &t2, &t3}) {
        r.push_back(static_cast<std::uint8_t>(t->size()));
        r.insert(r.end(), t->begin(), t->end());
    }
    return r;
}

// Takes `a` by value so callers can pass temporaries; it is used to put noise bytes or further
// frames before or after a reply.
Bytes Concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(Packets, TemplatesAreByteExact) {
    EXPECT_EQ(ToBytes(PKT_PRELUDE_1()),
              (Bytes{0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF, 0xA4, 0x5B, 0x11,
                     0xEE, 0x00, 0xFF, 0x13, 0xEC, 0x2E}));
    EXPECT_EQ(ToBytes(PKT_PRELUDE_2()), (Bytes{0xA5, 0x00, 0x05, 0x40, 0x03, 0x05, 0x00, 0xFF}));
    EXPECT_EQ(ToBytes(PKT_IDENTIFY()), (Bytes{0xA5, 0x00, 0x03, 0x50, 0x01, 0x00}));
    EXPECT_EQ(ToBytes(PKT_CHANNEL_QUERY()), (Bytes{0xA5, 0x00, 0x04, 0x50, 0x02, 0x00, 0xFF}));
    EXPECT_EQ(ToBytes(PKT_CHANNEL_SELECT()),
              (Bytes{0xA5, 0x00, 0x06, 0x40, 0x03, 0x07, 0x00, 0x01, 0x00}));
    EXPECT_EQ(ToBytes(PKT_CHANNEL_SELECT(0x2A))[6], 0x2A);
    // Every frame's length byte counts the bytes after it; the rest of the template is zero.
    for (const MGMT_PACKET& p : {PKT_PRELUDE_1(), PKT_PRELUDE_2(), PKT_IDENTIFY(),
                                 PKT_CHANNEL_QUERY(), PKT_CHANNEL_SELECT()}) {
        EXPECT_EQ(p.count, 3 + p.data[2]);
        // Reading up to index 255 relies on `data` holding at least 256 bytes. ASSERT stops at the
        // first nonzero byte so one bad template does not flood the output.
        for (int i = p.count; i < 256; ++i) ASSERT_EQ(p.data[i], 0);
    }
}

// One row of the parser table. Only the first and third texts are compared, because no case checks
// the second.
struct IdentityCase {
    const char* name;
    Bytes reply;
    bool answered;
    std::string text1, text3;
};

TEST(IdentityParser, TableOfReplies) {
    const Bytes good = IdentityReply("ACME", "ignored", "LX-500");
    // The std::string length constructor keeps the embedded NULs, so text 1 goes out as five bytes
    // with prefix 5. The expected "AB" and "X" show the parser cuts each text at its first NUL.
    Bytes nulInside = IdentityReply(std::string("AB\0CD", 5), "", std::string("X\0", 2));
    // "second frame would answer" shows the first frame decides: its marker 0xFF yields no answer
    // even though a valid frame follows. "no frame start" uses 0x11 filler, which contains no
    // 0xA5.
    const IdentityCase cases[] = {
        {"plain", good, true, "ACME", "LX-500"},
        {"bytes before the frame", Concat({0x00, 0x13, 0x37}, good), true, "ACME", "LX-500"},
        {"byte 4 not 0x01", IdentityReply("A", "", "B", 0x02), false, "", ""},
        {"second frame would answer",
         Concat(IdentityReply("A", "", "B", 0xFF), IdentityReply("C", "", "D")), false, "", ""},
        {"empty texts", IdentityReply("", "", ""), true, "", ""},
        {"NUL inside a text", nulInside, true, "AB", "X"},
        {"no frame start", Bytes(64, 0x11), false, "", ""},
        {"nothing", Bytes{}, false, "", ""},
    };
    for (const auto& c : cases) {
        PRINTER_IDENTITY id = ParseIdentityReply(c.reply.data(), c.reply.size());
        EXPECT_EQ(id.bAnswered, c.answered) << c.name;
        EXPECT_EQ(id.strText1, c.text1) << c.name;
        EXPECT_EQ(id.strText3, c.text3) << c.name;
    }
}

TEST(IdentityParser, ReplyCutAtEveryLengthIsNoAnswerUntilWhole) {
    // `whole` is 39 + 5 + 3 + 7 = 54 bytes, so every strict prefix, from 0 to 53 bytes including
    // the empty one, must parse as no answer.
    const Bytes whole = IdentityReply("ACME", "xy", "LX-500");
    for (std::size_t n = 0; n < whole.size(); ++n) {
        // The cast gives the iterator offset a signed type.
        Bytes cut(whole.begin(), whole.begin() + static_cast<long>(n));
        EXPECT_FALSE(ParseIdentityReply(cut.data(), cut.size()).bAnswered) << "cut at " << n;
    }
    EXPECT_TRUE(ParseIdentityReply(whole.data(), whole.size()).bAnswered);
}

TEST(IdentityExchange, WritesThreePacketsAndReadsOnceWithBound) {
    ScriptedDevice dev;
    // One read step holds the whole reply, so exactly one read should happen, bounded by
    // kIdentifyReplyTimeoutMs.
    dev.reads.push_back({IdentityReply("ACME", "", "LX-500")});
    PRINTER_IDENTITY id = QueryPrinterIdentity(dev);
    EXPECT_TRUE(id.bAnswered);
    // Joining the texts checks both with one expectation; the empty second text is not part of the
    // result.
    EXPECT_EQ(id.strText1 + " " + id.strText3, "ACME LX-500");
    ASSERT_EQ(dev.writes.size(), 3u);
    EXPECT_EQ(dev.writes[0], ToBytes(PKT_PRELUDE_1()));
    EXPECT_EQ(dev.writes[1], ToBytes(PKT_PRELUDE_2()));
    EXPECT_EQ(dev.writes[2], ToBytes(PKT_IDENTIFY()));
    EXPECT_EQ(dev.readTimeouts, std::vector<int>{kIdentifyReplyTimeoutMs});
}

TEST(IdentityExchange, FailuresAreNoAnswer) {
    ScriptedDevice silent;  // nothing arrives within the bound
    EXPECT_FALSE(QueryPrinterIdentity(silent).bAnswered);

    ScriptedDevice oneWay;  // a printer that only takes data refuses reads
    // A read step with no bytes whose `true` makes the read fail.
    oneWay.reads.push_back({{}, true, 22});
    EXPECT_FALSE(QueryPrinterIdentity(oneWay).bAnswered);

    ScriptedDevice refusesWrites;  // writes are not examined; the read still decides
    refusesWrites.failWrites = true;
    refusesWrites.reads.push_back({IdentityReply("A", "", "B")});
    EXPECT_TRUE(QueryPrinterIdentity(refusesWrites).bAnswered);

    // With no device at all the query yields no answer instead of failing some other way.
    EXPECT_FALSE(QueryPrinterIdentity(platform::kInvalidHandle).bAnswered);
}

namespace {

// Splits bytes into reads at the given offsets.
std::deque<ScriptedDevice::ReadStep> Pieces(const Bytes& whole, std::vector<std::size_t> cuts) {
    // `cuts` must be ascending and no larger than `whole.size()`. The size is appended so the last
    // piece carries the tail, and equal cuts give an empty read. For example, cuts {3} on 10 bytes
    // give reads of 3 and 7 bytes.
    std::deque<ScriptedDevice::ReadStep> reads;
    std::size_t from = 0;
    cuts.push_back(whole.size());
    for (std::size_t to : cuts) {
        reads.push_back({Bytes(whole.begin() + static_cast<long>(from),
                               whole.begin() + static_cast<long>(to))});
        from = to;
    }
    return reads;
}

}  // namespace

TEST(IdentityExchange, ReplyInPiecesIsJoinedWithinTheOneBound) {
    // Layout: noise at 0–1, frame start at 2, marker at 6, text 1's length at 41 and "Acme" at
    // 42–45, text 2's length at 46 and "rev" at 47–49, text 3's length at 50 and "Laser 9" at
    // 51–57.
    const Bytes whole = Concat({0x00, 0x13}, IdentityReply("Acme", "rev", "Laser 9"));
    struct Case {
        const char* what;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {"noise, then the frame", {2}},   {"start byte alone", {3}},
        {"cut before the marker", {5}},   {"cut inside the header", {20}},
        {"cut inside text 1", {43}},      {"cut inside the skipped text 2", {47}},
        {"cut just before text 3", {49}}, {"many small pieces", {1, 4, 9, 30, 41, 44, 48, 50, 52}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice dev;
        dev.reads = Pieces(whole, c.cuts);
        const std::size_t pieces = dev.reads.size();
        PRINTER_IDENTITY id = QueryPrinterIdentity(dev);
        EXPECT_TRUE(id.bAnswered);
        EXPECT_EQ(id.strText1 + " " + id.strText3, "Acme Laser 9");
        // One read per piece and none after the last shows the exchange stops as soon as the frame
        // is whole.
        EXPECT_EQ(dev.readTimeouts.size(), pieces);  // no read after the frame was whole
        ASSERT_FALSE(dev.readTimeouts.empty());
        EXPECT_EQ(dev.readTimeouts.front(), kIdentifyReplyTimeoutMs);
        // Later reads get no more than the first one's full bound, so the pieces share one
        // deadline instead of each getting a fresh one.
        for (int t : dev.readTimeouts) EXPECT_LE(t, kIdentifyReplyTimeoutMs);
    }
}

TEST(IdentityExchange, PiecesStopAtTheFirstThatDecides) {
    // A frame that is no answer is known as soon as its marker is in: no further read.
    ScriptedDevice refused;
    // The pieces are [0,3), [3,6) and [6,end). The marker at byte 4 arrives with the second read,
    // which already decides "no answer", so the third piece is never read.
    refused.reads = Pieces(IdentityReply("A", "", "B", 0xFF), {3, 6});
    EXPECT_FALSE(QueryPrinterIdentity(refused).bAnswered);
    EXPECT_EQ(refused.reads.size(), 1u);

    // A frame whose rest never comes is no answer; a failed read ends the reply too.
    ScriptedDevice partial;
    partial.reads = Pieces(IdentityReply("Acme", "", "Laser 9"), {30});
    // Dropping the tail leaves only the first 30 bytes, which end inside the header, and after
    // that no reads are scripted.
    partial.reads.pop_back();
    EXPECT_FALSE(QueryPrinterIdentity(partial).bAnswered);
    ScriptedDevice failing;
    failing.reads = Pieces(IdentityReply("Acme", "", "Laser 9"), {30});
    // The tail is replaced by a failing read step instead of being dropped.
    failing.reads.back() = {{}, true, 5};
    EXPECT_FALSE(QueryPrinterIdentity(failing).bAnswered);

    // The frame's announced length is waited for even when the texts are in.
    Bytes longer = IdentityReply("Acme", "", "Laser 9");
    // 39 + 5 + 1 + 8 = 53 bytes plus 4 padding makes 57, so byte 2 becomes 54. The cut at 53
    // delivers the texts whole in the first read, and the second read must still be taken for the
    // announced length.
    longer.resize(longer.size() + 4, 0x00);
    longer[2] = static_cast<std::uint8_t>(longer.size() - 3);
    ScriptedDevice announced;
    announced.reads = Pieces(longer, {longer.size() - 4});
    EXPECT_TRUE(QueryPrinterIdentity(announced).bAnswered);
    EXPECT_TRUE(announced.reads.empty());
}

TEST(IdentityExchange, WholenessMatchesTheParserAtEveryCut) {
    const Bytes whole = IdentityReply("Acme", "xy", "Laser 9");
    // `n` runs up to and including the full size, so the one whole case is compared too.
    for (std::size_t n = 0; n <= whole.size(); ++n) {
        const bool wholeSoFar = IdentityReplyWhole(whole.data(), n);
        EXPECT_EQ(wholeSoFar, n == whole.size()) << "cut at " << n;
        EXPECT_EQ(ParseIdentityReply(whole.data(), n).bAnswered, wholeSoFar) << "cut at " << n;
    }
}

// ---- Channel handshake ----

namespace {

Bytes Entry(std::uint8_t channel, const std::string& name) {
    // Each entry has a 16-byte fixed part with the channel at byte 0 and the name length at byte
    // 15, followed by the name. Entry(7, "IPDS") is 20 bytes.
    Bytes e(16, 0x00);
    e[0] = channel;
    e[15] = static_cast<std::uint8_t>(name.size());
    e.insert(e.end(), name.begin(), name.end());
    return e;
}

Bytes ChannelList(const std::vector<Bytes>& entries, int count = -1) {
    // The header is 7 bytes: start 0xA5, marker 0x01 at byte 4 and the entry count at byte 6. A
    // nonnegative `count` overrides the count so it can disagree with the entries.
    Bytes f{
        0xA5,
        0x00,
        0x00,
        0x00,
        0x01,
        0x00,
        static_cast<std::uint8_t>(count < 0 ? entries.size() : static_cast<std::size_t>(count))};
    for (const auto& e : entries) f = Concat(f, e);
    f[2] = static_cast<std::uint8_t>(f.size() - 3);
    return f;
}

Bytes SkipFrame(std::uint8_t marker, std::uint8_t length) {
    Bytes f{0xA5, 0x00, length, 0x00, marker};
    // The frame is 3 + `length` bytes with the marker at byte 4, so a length below 2 would cut the
    // marker off.
    f.resize(3 + length, 0x00);
    return f;
}

std::uint8_t Handshake(ScriptedDevice& dev, std::atomic<std::int32_t>& nChannel,
                       int timeoutMs = 200) {
    return RunChannelHandshake(dev, &nChannel, timeoutMs);
}

}  // namespace

struct HandshakeCase {
    const char* name;
    std::vector<Bytes> reads;
    std::uint8_t channel;
};

TEST(ChannelHandshake, TableOfReplies) {
    const Bytes ipds = ChannelList({Entry(3, "PCL"), Entry(7, "IPDS"), Entry(9, "IPDS2")});
    // 0x01 0x04 in the length field: skipped by 3 + 4 = 7 bytes, the high byte is not consulted.
    Bytes odd{0xA5, 0x01, 0x04, 0x00, 0xF0, 0x00, 0x00};
    const HandshakeCase cases[] = {
        {"exact IPDS", {ipds}, 7},
        {"name that goes on", {ChannelList({Entry(4, "IPDS-PAGE")})}, 4},
        {"lower case", {ChannelList({Entry(4, "ipds")})}, 0},
        {"three characters", {ChannelList({Entry(4, "IPD")})}, 0},
        {"letters after the first character", {ChannelList({Entry(4, "XIPDS")})}, 0},
        {"first match wins", {ChannelList({Entry(5, "IPDS"), Entry(6, "IPDS")})}, 5},
        {"bytes before the frame", {Concat({0x01, 0x02}, ipds)}, 7},
        {"frames to skip ahead of the list",
         {Concat(Concat(SkipFrame(0xFF, 2), SkipFrame(0xF0, 5)), ipds)},
         7},
        {"length 0x01 0x04 skipped by 7", {Concat(odd, ipds)}, 7},
        {"list in a later read", {Bytes{}, SkipFrame(0xFF, 3), Bytes{0x00, 0x00}, ipds}, 7},
        {"no entries", {ChannelList({}, 0)}, 0},
        {"entry cut short ends the walk", {Bytes(ipds.begin(), ipds.begin() + 30)}, 0},
    };
    for (const auto& c : cases) {
        ScriptedDevice dev;
        for (const auto& r : c.reads) dev.reads.push_back({r});
        std::atomic<std::int32_t> nChannel{99};
        EXPECT_EQ(Handshake(dev, nChannel), c.channel) << c.name;
        EXPECT_EQ(nChannel.load(), c.channel ? c.channel : 99) << c.name;
        ASSERT_EQ(dev.writes.size(), 4u) << c.name;
        EXPECT_EQ(dev.writes[0], ToBytes(PKT_PRELUDE_1()));
        EXPECT_EQ(dev.writes[1], ToBytes(PKT_PRELUDE_2()));
        EXPECT_EQ(dev.writes[2], ToBytes(PKT_CHANNEL_QUERY()));
        // The select packet is written in every case, with channel 0 when nothing matched.
        EXPECT_EQ(dev.writes[3], ToBytes(PKT_CHANNEL_SELECT(c.channel))) << c.name;
    }
}

TEST(ChannelHandshake, ListInPiecesIsJoined) {
    const Bytes ipds = ChannelList({Entry(3, "PCL"), Entry(7, "IPDS"), Entry(9, "IPDS2")});
    const Bytes skipThenList = Concat(SkipFrame(0xFF, 6), ipds);
    struct Case {
        const char* what;
        Bytes bytes;
        std::vector<std::size_t> cuts;
    };
    const Case cases[] = {
        {"cut before the marker", ipds, {3}},
        {"cut before the count", ipds, {6}},
        {"cut inside the first entry", ipds, {12}},
        {"cut inside the matching name", ipds, {7 + 19 + 18}},
        {"cut inside a frame to skip", skipThenList, {5}},
        {"byte by byte", ipds, {1, 2, 3, 4, 5, 6, 7, 8, 20, 30, 40, 45}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedDevice dev;
        dev.reads = Pieces(c.bytes, c.cuts);
        std::atomic<std::int32_t> nChannel{99};
        // The longer 2000 ms bound leaves room for the twelve-cut case.
        EXPECT_EQ(Handshake(dev, nChannel, 2000), 7);
        EXPECT_EQ(nChannel.load(), 7);
        ASSERT_EQ(dev.writes.size(), 4u);
        EXPECT_EQ(dev.writes[3], ToBytes(PKT_CHANNEL_SELECT(7)));
    }
}

TEST(ChannelHandshake, GivesUpWithChannelZeroWhenNoListComes) {
    ScriptedDevice dev;
    // After this skip frame the reads run dry, so the handshake waits out its 100 ms, writes
    // select(0) and leaves nChannel at 42.
    dev.reads.push_back({SkipFrame(0xFF, 3)});
    std::atomic<std::int32_t> nChannel{42};
    EXPECT_EQ(Handshake(dev, nChannel, 100), 0);
    EXPECT_EQ(nChannel.load(), 42);
    ASSERT_EQ(dev.writes.size(), 4u);
    EXPECT_EQ(dev.writes[3], ToBytes(PKT_CHANNEL_SELECT(0)));
}
