// Watching for USB printers that are plugged in or removed: a watcher that calls back whenever a
// printer node or a USB printer interface comes or goes. It says that something changed and
// where; finding out which printers are there now is discovery's job.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {

struct HotplugEvent {
    enum class Kind { Added, Removed, Changed };
    Kind kind = Kind::Changed;
    // What came or went: a printer node (/dev/usb/lp0), a USB printer interface (its sysfs path
    // on Linux), or a device interface path on Windows.
    std::string path;
};

class CHotplugWatcher {
public:
    using Callback = std::function<void(const HotplugEvent&)>;

    CHotplugWatcher();
    // Stops the watching.
    ~CHotplugWatcher();
    CHotplugWatcher(const CHotplugWatcher&) = delete;
    CHotplugWatcher& operator=(const CHotplugWatcher&) = delete;

    // Starts watching. `callback` runs on the watcher's own thread, one event at a time. False
    // when the system's notifications cannot be had (LastError() tells why) or the watcher runs
    // already.
    bool Start(Callback callback);

    // Ends the watching and joins the watcher's thread: no callback runs once it has returned.
    // Never call it from the callback itself.
    void Stop();

    bool Running() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace platform
