// pellmar-cli flash --wait: the option's forms, and a printer that never comes ends the wait at
// its limit with a clear error.
#include <gtest/gtest.h>

#include "cli/child_process.h"
#include "support/temp_file.h"

namespace {

using namespace std::chrono_literals;

TEST(CliFlashWait, NoPrinterWithinTheLimitIsATimeOut) {
    TempFile file(PatternBytes(100));
    // No printer: no devices to find here (the test's own device list is empty).
    auto r = RunCli({"flash", file.Path(), "--wait=1", "--printer", "Acme Laser 9"},
                    {{"PELLMAR_DEVICES", ""}}, 30s);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    EXPECT_NE(r.err.find("no printer named \"Acme Laser 9\" was plugged in within 1 s"),
              std::string::npos)
        << r.err;
}

TEST(CliFlashWait, ADeviceFoundButNotListedIsNamedBeforeTheWait) {
    // A device that is there but cannot be used (here one that takes no query) is said before
    // the wait, and the time-out points at it: the technician is not sent to the cable.
    TempFile file(PatternBytes(100));
    auto r = RunCli({"flash", file.Path(), "--wait=1", "--device", "/dev/full"},
                    {{"PELLMAR_DEVICES", ""}}, 30s);
    EXPECT_EQ(r.exitCode, 3) << r.err;
    const auto note = r.err.find("/dev/full was not listed");
    const auto waiting = r.err.find("waiting for");
    ASSERT_NE(note, std::string::npos) << r.err;
    ASSERT_NE(waiting, std::string::npos) << r.err;
    EXPECT_LT(note, waiting) << r.err;
    EXPECT_NE(r.err.find("found but not listed are named above"), std::string::npos) << r.err;
}

TEST(CliFlashWait, BadForms) {
    TempFile file(PatternBytes(100));
    for (const char* form : {"--wait=0", "--wait=x", "--wait="}) {
        auto r = RunCli({"flash", file.Path(), form});
        EXPECT_EQ(r.exitCode, 2) << form << ": " << r.err;
        EXPECT_NE(r.err.find("--wait=SECONDS takes"), std::string::npos) << r.err;
    }
    auto twice = RunCli({"flash", file.Path(), "--wait", "--wait=3"});
    EXPECT_EQ(twice.exitCode, 2);
    EXPECT_NE(twice.err.find("more than once"), std::string::npos) << twice.err;
}

}  // namespace
