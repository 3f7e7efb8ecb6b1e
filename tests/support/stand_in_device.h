// A stand-in printer device for tests on every OS: a path that the code under test opens like a
// printer device, what arrives there, a device that takes nothing (a stalled printer) and one that
// goes away. A pseudo-terminal on POSIX, a named pipe on Windows.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class StandInDevice {
public:
    StandInDevice();
    ~StandInDevice();
    StandInDevice(const StandInDevice&) = delete;
    StandInDevice& operator=(const StandInDevice&) = delete;

    const std::string& Path() const;

    // Starts taking bytes. Until then the device takes nothing once its buffer is full, as a
    // stalled printer does. With hangUpAfter >= 0 the device goes away once that many bytes have
    // arrived, and the writer's next write fails with HangUpError().
    void StartCollecting(long long hangUpAfter = -1);
    // Waits until at least n bytes arrived, at most `limit`.
    bool WaitForBytes(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    std::vector<std::uint8_t> Received() const;

    // The system's error code for a write to a device that went away.
    static int HangUpError();

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
