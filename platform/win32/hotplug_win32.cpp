// Hotplug on Windows: the watcher's thread compares the interfaces of the USB printer class once
// a second and reports the ones that came and went. (The system's device-interface notifications
// would tell sooner; a comparison works on every version and under Wine, and costs one
// enumeration a second.)
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "platform/enumerate.h"
#include "platform/hotplug.h"

namespace platform {
namespace {

constexpr auto kPollInterval = std::chrono::seconds(1);
constexpr int kUsbPrinterClass = 1;
// Bounds one enumeration, whatever the system reports.
constexpr std::uint32_t kMaxInterfaces = 256;

std::set<std::string> PresentPrinters() {
    std::set<std::string> paths;
    std::string path;
    for (std::uint32_t i = 0;
         i < kMaxInterfaces && GetDeviceInterfacePath(kUsbPrinterClass, i, &path); ++i)
        paths.insert(path);
    return paths;
}

}  // namespace

struct CHotplugWatcher::Impl {
    std::mutex mutex;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
    Callback callback;

    void Loop() {
        std::set<std::string> known = PresentPrinters();
        std::unique_lock lock(mutex);
        while (!cv.wait_for(lock, kPollInterval, [this] { return stop; })) {
            lock.unlock();
            std::set<std::string> now = PresentPrinters();
            for (const auto& path : known)
                if (!now.count(path))
                    callback({HotplugEvent::Kind::Removed, path});
            for (const auto& path : now)
                if (!known.count(path))
                    callback({HotplugEvent::Kind::Added, path});
            known = std::move(now);
            lock.lock();
        }
    }
};

CHotplugWatcher::CHotplugWatcher() = default;

CHotplugWatcher::~CHotplugWatcher() {
    Stop();
}

bool CHotplugWatcher::Start(Callback callback) {
    if (m_impl)
        return false;
    m_impl = std::make_unique<Impl>();
    m_impl->callback = std::move(callback);
    Impl* raw = m_impl.get();
    m_impl->thread = std::thread([raw] { raw->Loop(); });
    return true;
}

void CHotplugWatcher::Stop() {
    if (!m_impl)
        return;
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->stop = true;
    }
    m_impl->cv.notify_all();
    m_impl->thread.join();
    m_impl.reset();
}

bool CHotplugWatcher::Running() const {
    return m_impl != nullptr;
}

}  // namespace platform
