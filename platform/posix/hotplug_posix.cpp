// Hotplug on Linux: a libudev monitor for printer nodes (usbmisc lpN) and USB interfaces of the
// printer class (07, also reached through libusb), read by one thread that an eventfd wakes to
// stop.
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/hotplug.h"
#include "platform/platform.h"

namespace platform {
namespace {

// True only when `text` is not null and begins with `prefix`, so a udev getter that finds nothing
// (null) can be passed straight in and simply gives false.
bool StartsWith(const char* text, const char* prefix) {
    return text && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// A USB interface of the printer class: the kernel's INTERFACE=7/1/2 (class/subclass/protocol
// in decimal), or the interface's class attribute while the device is still there.
bool IsPrinterInterface(udev_device* dev) {
    // Only interfaces count. The monitor's filter already asks for usb_interface, but this keeps
    // the test right on its own.
    const char* type = udev_device_get_devtype(dev);
    if (!type || std::strcmp(type, "usb_interface") != 0)
        return false;
    // The property is tried first because it travels with the event itself, removals included.
    // Matching "7/" takes class 7 with any subclass and protocol: "7/1/2" matches, while "70/1/2"
    // does not, because the slash must follow the single 7.
    if (StartsWith(udev_device_get_property_value(dev, "INTERFACE"), "7/"))
        return true;
    // The sysfs attribute is written as two hex digits, so the printer class reads "07".
    const char* cls = udev_device_get_sysattr_value(dev, "bInterfaceClass");
    return cls && std::strcmp(cls, "07") == 0;
}

// The event for a device the monitor delivered, or false for one that is no printer.
bool Classify(udev_device* dev, HotplugEvent* event) {
    const char* subsystem = udev_device_get_subsystem(dev);
    const char* action = udev_device_get_action(dev);
    // An event without a subsystem or an action cannot be told apart, so it is dropped.
    if (!subsystem || !action)
        return false;
    // A usbmisc node named lp* is a printer node. Its path is the device node, or the sysfs path
    // when udev gives no node.
    if (std::strcmp(subsystem, "usbmisc") == 0 && StartsWith(udev_device_get_sysname(dev), "lp")) {
        const char* node = udev_device_get_devnode(dev);
        event->path = node ? node : udev_device_get_syspath(dev);
    } else if (std::strcmp(subsystem, "usb") == 0 && IsPrinterInterface(dev)) {
        event->path = udev_device_get_syspath(dev);
    } else {
        return false;
    }
    // Only "add" and "remove" are told apart. Every other action udev sends, such as "change",
    // "bind" or "unbind", becomes Changed.
    event->kind = std::strcmp(action, "add") == 0      ? HotplugEvent::Kind::Added
                  : std::strcmp(action, "remove") == 0 ? HotplugEvent::Kind::Removed
                                                       : HotplugEvent::Kind::Changed;
    return true;
}

}  // namespace

// The state of one running watch. Start fills it before the thread starts and Stop destroys it
// after the join, so the loop never sees it half-built or half-freed.
struct CHotplugWatcher::Impl {
    udev* context = nullptr;
    udev_monitor* monitor = nullptr;
    int wake = -1;
    std::thread thread;
    Callback callback;

    // This also releases whatever a failed Open managed to create, since any member that was never
    // set keeps its null or -1.
    ~Impl() {
        if (monitor)
            udev_monitor_unref(monitor);
        if (context)
            udev_unref(context);
        if (wake >= 0)
            ::close(wake);
    }

    bool Open() {
        context = udev_new();
        if (context)
            monitor = udev_monitor_new_from_netlink(context, "udev");
        if (!monitor ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "usbmisc", nullptr) < 0 ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_interface") < 0 ||
            udev_monitor_enable_receiving(monitor) < 0) {
            // libudev does not always leave an errno behind, so ENODEV is reported when errno is
            // 0.
            SetLastError(errno != 0 ? errno : ENODEV);
            return false;
        }
        // Nothing ever reads this eventfd. Stop's write makes it readable for good, and that alone
        // ends the loop.
        wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake < 0) {
            SetLastError(errno);
            return false;
        }
        return true;
    }

    void Loop() {
        const int fd = udev_monitor_get_fd(monitor);
        for (;;) {
            // The loop waits with no time-out: it leaves only through the wake descriptor or a
            // poll error other than EINTR.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            // The wake descriptor is checked before the monitor. Once Stop has written, pending
            // device events are no longer delivered, even when both are ready in the same poll.
            if (fds[1].revents != 0)
                return;
            if (!(fds[0].revents & POLLIN))
                continue;
            udev_device* dev = udev_monitor_receive_device(monitor);
            if (!dev)
                continue;
            HotplugEvent event;
            const bool printer = Classify(dev, &event);
            // The device is released before the callback. The event's path is a std::string copy,
            // so it outlives the udev device.
            udev_device_unref(dev);
            if (printer)
                callback(event);
        }
    }
};

CHotplugWatcher::CHotplugWatcher() = default;

CHotplugWatcher::~CHotplugWatcher() {
    Stop();
}

// When Open fails, `impl` is destroyed here, freeing whatever was partly opened, and LastError()
// keeps the reason. m_impl stays null, so Start may be tried again.
bool CHotplugWatcher::Start(Callback callback) {
    if (m_impl)
        return false;
    auto impl = std::make_unique<Impl>();
    if (!impl->Open())
        return false;
    impl->callback = std::move(callback);
    // The raw pointer stays valid after the move into m_impl because the Impl itself stays on the
    // heap. The callback is set before the thread starts, so Loop always sees it.
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->Loop(); });
    m_impl = std::move(impl);
    return true;
}

void CHotplugWatcher::Stop() {
    if (!m_impl)
        return;
    const std::uint64_t one = 1;
    // The eventfd write is retried only on EINTR. The join then waits for Loop to notice the wake
    // descriptor, and reset() closes the descriptors only after that.
    while (::write(m_impl->wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    m_impl->thread.join();
    m_impl.reset();
}

bool CHotplugWatcher::Running() const {
    return m_impl != nullptr;
}

}  // namespace platform
