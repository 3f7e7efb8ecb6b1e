// The emulated printer's management-packet handling and its reply frames.
#include "emu_protocol.h"

#include <algorithm>
#include <array>
#include <sstream>

namespace emu {
namespace {

// The first byte of every known packet and of every reply frame; Feed treats bytes that do not
// start with it as data, not as a packet.
constexpr std::uint8_t kStart = 0xA5;

// A packet the emulator knows; kAny marks a byte that may take any value.
constexpr int kAny = -1;
enum class Kind { Prelude1, Prelude2, Identify, ChannelQuery, ChannelSelect };
struct Known {
    Kind kind;
    std::vector<int> bytes;
};
// Built once, on first use. Each entry holds a whole packet. The single kAny, at index 6 of
// ChannelSelect, is the byte HandlePacket stores as the selected channel.
const std::array<Known, 5>& KnownPackets() {
    static const std::array<Known, 5> known = {{
        {Kind::Prelude1,
         {0xA5, 0x00, 0x10, 0x80, 0xA4, 0x5B, 0xA4, 0x5B, 0x10, 0xEF, 0xA4, 0x5B, 0x11, 0xEE, 0x00,
          0xFF, 0x13, 0xEC, 0x2E}},
        {Kind::Prelude2, {0xA5, 0x00, 0x05, 0x40, 0x03, 0x05, 0x00, 0xFF}},
        {Kind::Identify, {0xA5, 0x00, 0x03, 0x50, 0x01, 0x00}},
        {Kind::ChannelQuery, {0xA5, 0x00, 0x04, 0x50, 0x02, 0x00, 0xFF}},
        {Kind::ChannelSelect, {0xA5, 0x00, 0x06, 0x40, 0x03, 0x07, kAny, 0x01, 0x00}},
    }};
    return known;
}

// Compares only the first n bytes, so it tells whether the pending bytes are a prefix of k; a full
// match also needs n == k.bytes.size().
bool Matches(const Known& k, const std::vector<std::uint8_t>& bytes, std::size_t n) {
    if (n > k.bytes.size())
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (k.bytes[i] != kAny && k.bytes[i] != bytes[i])
            return false;
    return true;
}

// Writes a length byte and then the text, capped at 200 bytes so the length fits in one byte: a
// 300-character text gives 200 followed by its first 200 bytes.
void AppendText(std::vector<std::uint8_t>* v, const std::string& text) {
    std::size_t n = std::min<std::size_t>(text.size(), 200);
    v->push_back(static_cast<std::uint8_t>(n));
    v->insert(v->end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

// The length counts everything after the 3-byte header and is capped at 255.
void SetLength(std::vector<std::uint8_t>* frame) {
    (*frame)[1] = 0;
    (*frame)[2] = static_cast<std::uint8_t>(std::min<std::size_t>(frame->size() - 3, 255));
}

}  // namespace

// The output is cleared first, so a failure can leave a partial list behind. Each comma-separated
// item is "number:name", and the number must fill everything before the colon: "7x:A" fails. An
// empty text gives an empty list and true, while ",1:A" fails because of its empty first item.
bool ParseChannels(const std::string& text, std::vector<Channel>* channels) {
    channels->clear();
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        auto colon = item.find(':');
        if (colon == std::string::npos || colon == 0)
            return false;
        // std::stoi throws on a non-number or an out-of-range value; either case is a malformed
        // list.
        try {
            std::size_t used = 0;
            int number = std::stoi(item.substr(0, colon), &used);
            if (used != colon || number < 0 || number > 255)
                return false;
            std::string name = item.substr(colon + 1);
            if (name.size() > 255)
                return false;
            channels->push_back({static_cast<std::uint8_t>(number), name});
        } catch (const std::exception&) {
            return false;
        }
    }
    return true;
}

// A 39-byte zeroed header, then three length-prefixed texts. With the defaults: 39 + (1+8) + (1+3)
// + (1+7) = 60 bytes, and SetLength writes 57.
std::vector<std::uint8_t> IdentityReply(const std::string& text1, const std::string& text3) {
    std::vector<std::uint8_t> f(39, 0);
    f[0] = kStart;
    f[3] = 0x50;
    f[4] = 0x01;  // an identification answer
    AppendText(&f, text1);
    AppendText(&f, "EMU");  // text 2, which hosts skip
    AppendText(&f, text3);
    SetLength(&f);
    return f;
}

// Byte 6 holds the channel count. Each entry is its number, 14 zero bytes, then the
// length-prefixed name.
std::vector<std::uint8_t> ChannelListReply(const std::vector<Channel>& channels) {
    std::vector<std::uint8_t> f = {
        kStart, 0, 0, 0x50, 0x02, 0x00, static_cast<std::uint8_t>(channels.size())};
    for (const auto& c : channels) {
        f.push_back(c.number);
        f.insert(f.end(), 14, 0);
        AppendText(&f, c.name);
    }
    SetLength(&f);
    return f;
}

std::vector<std::uint8_t> GarbageReply() {
    const std::string junk = "EMULATED GARBAGE, NO FRAME HERE. ";
    return std::vector<std::uint8_t>(junk.begin(), junk.end());
}

// At a boundary, bytes gather in m_pending for as long as they remain a prefix of some known
// packet. A complete packet is handled and cleared, which leaves the session at a boundary so
// another packet may follow at once. A byte that fits no prefix flushes the pending bytes. Away
// from a boundary, bytes go straight to the data output.
void Session::Feed(const std::uint8_t* bytes, std::size_t n, Clock::time_point now, Output* out) {
    if (n == 0)
        return;
    // m_lastByte starts at the clock's epoch, so the first call always counts as coming after an
    // idle gap.
    if (now - m_lastByte >= kIdleGap) {
        FlushPendingAsData(out);
        m_atBoundary = true;
    }
    m_lastByte = now;
    for (std::size_t i = 0; i < n; ++i) {
        if (!m_atBoundary) {
            if (m_identified || m_options.recordAll)
                out->data.push_back(bytes[i]);
            continue;
        }
        m_pending.push_back(bytes[i]);
        if (m_pending[0] != kStart) {
            // Not a packet: print data once the host has identified us, otherwise line noise.
            FlushPendingAsData(out);
            continue;
        }
        bool prefix = false;
        for (const auto& k : KnownPackets()) {
            if (!Matches(k, m_pending, m_pending.size()))
                continue;
            prefix = true;
            // Several packets share a prefix; only a match of full length ends the scan.
            if (m_pending.size() == k.bytes.size()) {
                HandlePacket(now);
                m_pending.clear();
                break;
            }
        }
        // When the host has not identified and recordAll is off, flushing drops the bytes and
        // leaves the session at the boundary, so noise keeps it looking for packets. After an
        // identification, the flushed bytes become data and the boundary ends until the next idle
        // gap.
        if (!prefix)
            FlushPendingAsData(out);
    }
}

void Session::FlushPendingAsData(Output* out) {
    if (m_pending.empty())
        return;
    if (m_identified || m_options.recordAll) {
        out->data.insert(out->data.end(), m_pending.begin(), m_pending.end());
        m_atBoundary = false;
    }
    m_pending.clear();
}

// The same idle check Feed makes, but without bytes: a partial packet held when the host falls
// silent is flushed, and the next bytes are checked again as a possible packet start.
void Session::Tick(Clock::time_point now, Output* out) {
    if (now - m_lastByte >= kIdleGap) {
        FlushPendingAsData(out);
        m_atBoundary = true;
    }
}

// Finds the packet that m_pending matches in full. Prelude packets, and the Prelude1 default, fall
// to the default case and get no reply.
void Session::HandlePacket(Clock::time_point now) {
    Kind kind = Kind::Prelude1;
    for (const auto& k : KnownPackets())
        if (Matches(k, m_pending, m_pending.size()) && m_pending.size() == k.bytes.size())
            kind = k.kind;
    switch (kind) {
        case Kind::Identify: {
            // fetch_add returns the old count, so the first query is 1; with silentQueries 2 the
            // first two queries go unanswered but still mark the session identified.
            int query = m_counters.identifyQueries.fetch_add(1) + 1;
            m_identified = true;
            if (query <= m_options.silentQueries)
                return;
            Queue(m_options.garbage ? GarbageReply()
                                    : IdentityReply(m_options.text1, m_options.text3),
                  now);
            return;
        }
        case Kind::ChannelQuery:
            Queue(m_options.garbage ? GarbageReply() : ChannelListReply(m_options.channels), now);
            return;
        case Kind::ChannelSelect:
            m_counters.channelSelected = m_pending[6];
            m_identified = true;  // a port that has done its handshake takes data next
            return;
        default:
            return;
    }
}

// The reply is split into pieces of ceil(size/pieces), with pieces clamped to 1..reply size. A
// 60-byte reply with replyPieces 4 gives four 15-byte pieces due at +0, +40, +80 and +120 ms after
// the delay. An empty reply queues nothing.
void Session::Queue(std::vector<std::uint8_t> reply, Clock::time_point now) {
    const auto due = now + std::chrono::milliseconds(m_options.replyDelayMs);
    const std::size_t pieces = std::min<std::size_t>(std::max(m_options.replyPieces, 1),
                                                     std::max<std::size_t>(reply.size(), 1));
    const std::size_t size = (reply.size() + pieces - 1) / pieces;
    std::size_t from = 0;
    for (std::size_t i = 0; i < pieces && from < reply.size(); ++i) {
        const std::size_t to = std::min(reply.size(), from + size);
        m_replies.push_back({due + kPieceGap * static_cast<int>(i),
                             std::vector<std::uint8_t>(reply.begin() + static_cast<long>(from),
                                                       reply.begin() + static_cast<long>(to))});
        from = to;
    }
}

std::vector<std::uint8_t> Session::DueReplies(Clock::time_point now) {
    std::vector<std::uint8_t> due;
    auto it = m_replies.begin();
    // Stops at the first piece not yet due, so pieces leave in queue order even when a later
    // entry's time has already come.
    while (it != m_replies.end() && it->due <= now) {
        due.insert(due.end(), it->bytes.begin(), it->bytes.end());
        ++it;
    }
    m_replies.erase(m_replies.begin(), it);
    return due;
}

Session::Clock::time_point Session::NextReplyDue() const {
    return m_replies.empty() ? Clock::time_point::max() : m_replies.front().due;
}

}  // namespace emu
