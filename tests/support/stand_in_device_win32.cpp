// The stand-in printer device on Windows: a named pipe whose server reads nothing until the test
// starts collecting.
#include <windows.h>

#include "support/pipe_device.h"
#include "support/stand_in_device.h"

struct StandInDevice::Impl {
    PipeDevice pipe{PipeDevice::Responder{}, /*paused=*/true};
};

StandInDevice::StandInDevice() : m_impl(std::make_unique<Impl>()) {}
StandInDevice::~StandInDevice() = default;

const std::string& StandInDevice::Path() const {
    return m_impl->pipe.Path();
}

void StandInDevice::StartCollecting(long long hangUpAfter) {
    m_impl->pipe.HangUpAfter(hangUpAfter);
    m_impl->pipe.Resume();
}

bool StandInDevice::WaitForBytes(std::size_t n, std::chrono::milliseconds limit) {
    return m_impl->pipe.WaitForBytes(n, limit);
}

std::vector<std::uint8_t> StandInDevice::Received() const {
    return m_impl->pipe.Received();
}

int StandInDevice::HangUpError() {
    return ERROR_PIPE_NOT_CONNECTED;
}
