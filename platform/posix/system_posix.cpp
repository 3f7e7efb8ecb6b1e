// POSIX error texts, sleeping and the clock.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/own_errors.h"
#include "platform/platform.h"
#include "platform/posix/usb_libusb.h"

namespace platform {

std::string ErrorText(int code) {
    if (const char* own = OwnErrorText(code))
        return own;
    char buf[1024];
    // GNU strerror_r returns the text, which may or may not be in buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string result = text ? std::string(text) : "Unknown error " + std::to_string(code);
    // A failure of the USB printer backend may say more: who holds the printer, what to do.
    std::string detail = posix::LastErrorDetail(code);
    return detail.empty() ? result : result + ": " + detail;
}

std::string ErrorDetail(int code) {
    return posix::LastErrorDetail(code);
}

bool IsReadNotSupported(int code) {
    return code == EINVAL || code == ENOTSUP || code == EBADF;
}
int TimedOutError() {
    return ETIMEDOUT;
}
bool IsDeviceBusy(int code) {
    return code == EBUSY;
}
bool IsAccessDenied(int code) {
    return code == EACCES || code == EPERM;
}

const char* PrinterAccessHint() {
    return "membership of the lp group, and for printers without a /dev/usb/lp node the udev rule "
           "70-pellmar-usb-printers.rules";
}
char PathListSeparator() {
    return ':';
}

void SleepMs(unsigned milliseconds) {
    timespec ts{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

void SleepUntil(std::chrono::steady_clock::time_point deadline) {
    // steady_clock is CLOCK_MONOTONIC; an absolute wake-up time is not stretched by the time
    // taken between reading the clock and going to sleep, nor by retries after a signal.
    static_assert(std::chrono::steady_clock::is_steady);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
    if (ns.count() <= 0)
        return;
    timespec ts{static_cast<time_t>(ns.count() / 1000000000),
                static_cast<long>(ns.count() % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace platform
