// Fuzz target for device-ID replies: the reply-to-text step and the field parser, on any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/device_id.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto id = platform::DeviceIdFromReply(data, size)) {
        if (id->size() > platform::kMaxDeviceIdChars)
            std::abort();
        for (char c : *id)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                std::abort();  // control characters never reach a caller
        (void)platform::ParseDeviceId(*id);
    }
    // The parser also takes any text at all.
    (void)platform::ParseDeviceId(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
