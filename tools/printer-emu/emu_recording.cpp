// What the emulated printer received: written to the record file as it comes (so memory stays flat
// however much is sent), kept in memory for tests, the same on every OS.
#include <chrono>
#include <thread>

#include "printer_emulator.h"

namespace emu {

void PrinterEmulator::Record(const std::vector<std::uint8_t>& data) {
    if (data.empty())
        return;
    if (m_record) {
        // Handed to the system at once: every byte received is in the file however the emulator
        // ends, even killed outright.
        std::fwrite(data.data(), 1, data.size(), m_record);
        std::fflush(m_record);
    }
    std::lock_guard lock(m_mutex);
    m_recordedSize += data.size();
    if (m_options.keepInMemory)
        m_recorded.insert(m_recorded.end(), data.begin(), data.end());
}

std::vector<std::uint8_t> PrinterEmulator::Recorded() const {
    std::lock_guard lock(m_mutex);
    return m_recorded;
}

std::size_t PrinterEmulator::RecordedSize() const {
    std::lock_guard lock(m_mutex);
    return m_recordedSize;
}

bool PrinterEmulator::WaitForRecorded(std::size_t n, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (RecordedSize() < n) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace emu
