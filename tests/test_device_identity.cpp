// What device a path leads to on POSIX: spellings of one path, links, device nodes, files, the
// libusb interface addresses, and paths that lead nowhere.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/enumerate.h"

namespace {

// A fresh directory with a link to /dev/null, a file, a link and a hard link to that file.
class DeviceIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/pellmar-identity-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
        ASSERT_EQ(::symlink("/dev/null", (dir + "/null").c_str()), 0);
        ASSERT_EQ(::symlink((dir + "/null").c_str(), (dir + "/null2").c_str()), 0);
        std::ofstream(dir + "/file") << "x";
        std::ofstream(dir + "/other") << "x";
        ASSERT_EQ(::symlink("file", (dir + "/file-link").c_str()), 0);
        ASSERT_EQ(::link((dir + "/file").c_str(), (dir + "/file-hard").c_str()), 0);
    }
    void TearDown() override {
        for (const char* entry : {"/null", "/null2", "/file", "/other", "/file-link", "/file-hard"})
            std::remove((dir + entry).c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;
};

TEST_F(DeviceIdentityTest, PathsToOneDeviceShareItsIdentity) {
    using platform::DeviceIdentity;
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"/dev/null", dir + "/null", true},
        {"/dev/null", dir + "/null2", true},  // a link to a link
        {"/dev/null", "//dev/./null", true},
        {dir + "//null", dir + "/../" + dir.substr(5) + "/null", true},
        {"/dev/null", "/dev/zero", false},
        {dir + "/file", dir + "/file-link", true},
        {dir + "/file", dir + "/file-hard", true},
        {dir + "/file", dir + "/other", false},
        {"usb:1-4.2:0", "usb:01-4.2:00", true},
        {"usb:1-4.2:0", "usb:1-04.002:0", true},
        {"usb:1-4.2:0", "usb:1-4.2:1", false},
        {"usb:1-4.2:0", "usb:1-4.3:0", false},
        {"usb:1-4.2:0", "usb:2-4.2:0", false},
        {"usb:nonsense", "usb:other nonsense", false},
        {dir + "/gone", dir + "/gone-too", false},
        {dir + "/gone", dir + "//gone", false},  // nothing to look at: each path is its own
    };
    for (const auto& c : cases) {
        const std::string a = DeviceIdentity(c.a), b = DeviceIdentity(c.b);
        EXPECT_EQ(a == b, c.same) << c.a << " (" << a << ") and " << c.b << " (" << b << ")";
        EXPECT_EQ(a, DeviceIdentity(c.a)) << c.a;  // the same answer every time
    }
    // A path that leads nowhere is never taken for one that does, even when it is spelled as
    // that one's identity.
    EXPECT_NE(DeviceIdentity(DeviceIdentity("/dev/null")), DeviceIdentity("/dev/null"));
    EXPECT_NE(DeviceIdentity(DeviceIdentity(dir + "/file")), DeviceIdentity(dir + "/file"));
}

}  // namespace
