// Fuzz target for the printer reply parsers: any bytes a device sends must parse without reading
// outside the reply, an answer's texts must fit their length bytes, and a reply judged whole must
// parse as it would with more bytes to come.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "connection/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PRINTER_IDENTITY id = ParseIdentityReply(data, size);
    if (id.bAnswered && (id.strText1.size() > 255 || id.strText3.size() > 255))
        std::abort();
    if (!id.bAnswered && (!id.strText1.empty() || !id.strText3.empty()))
        std::abort();
    // A frame judged whole that carries the answer marker is an answer: waiting for more could
    // change nothing.
    if (IdentityReplyWhole(data, size) && !id.bAnswered) {
        const void* start = std::memchr(data, 0xA5, size);
        const auto* f = static_cast<const std::uint8_t*>(start);
        if (f && f[4] == 0x01)
            std::abort();
    }
    auto list = FindChannelList(data, size);
    // A channel list found whole means no frame is left waiting for its rest.
    if (list && !list->bCutShort && !list->bMatched && list->channel != 0)
        std::abort();
    (void)ChannelReplyPending(data, size);
    return 0;
}
