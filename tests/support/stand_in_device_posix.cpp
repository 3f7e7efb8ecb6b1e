// The stand-in printer device on POSIX: a pseudo-terminal.
#include <cerrno>

#include "support/pty_device.h"
#include "support/stand_in_device.h"

struct StandInDevice::Impl {
    // The pseudo-terminal is made, and may throw, inside make_unique in StandInDevice's
    // constructor.
    PtyDevice pty;
};

StandInDevice::StandInDevice() : m_impl(std::make_unique<Impl>()) {}
StandInDevice::~StandInDevice() = default;

const std::string& StandInDevice::Path() const {
    return m_impl->pty.Path();
}

void StandInDevice::StartCollecting(long long hangUpAfter) {
    m_impl->pty.StartCollecting(hangUpAfter);
}

bool StandInDevice::WaitForBytes(std::size_t n, std::chrono::milliseconds limit) {
    return m_impl->pty.WaitForBytes(n, limit);
}

std::vector<std::uint8_t> StandInDevice::Received() const {
    return m_impl->pty.Received();
}

int StandInDevice::HangUpError() {
    // EIO is what a writer gets once PtyDevice::HangUp has closed the master.
    return EIO;
}
