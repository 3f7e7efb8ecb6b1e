// The hotplug watcher on Windows: it starts, reports nothing while the USB printers stay as they
// are, refuses a second start, and stops, joining its thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/hotplug.h"

namespace {

TEST(Win32Hotplug, StartsStaysQuietAndStops) {
    platform::CHotplugWatcher watcher;
    std::atomic<int> events{0};
    ASSERT_TRUE(watcher.Start([&](const platform::HotplugEvent&) { ++events; }));
    EXPECT_TRUE(watcher.Running());
    EXPECT_FALSE(watcher.Start([](const platform::HotplugEvent&) {}));
    // Two comparisons of an unchanged set of printers.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    watcher.Stop();
    EXPECT_FALSE(watcher.Running());
    EXPECT_EQ(events.load(), 0);
    // It can watch again.
    ASSERT_TRUE(watcher.Start([&](const platform::HotplugEvent&) { ++events; }));
}

}  // namespace
